#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/TripleBuffer.h"
#include "modulation/ModulationRecords.h"

namespace nalvo
{
/** The modulation setup, kept as the undoable "modulation" tree and handed to the audio thread. */
class ModulationModel
{
public:
    ModulationModel (juce::AudioProcessorValueTreeState& parameters, juce::UndoManager& undoManager);

    /** Audio thread: the newest published bank (the reader keeps its slot until fresher data arrives). */
    const ModulatorSlotBank& takeNewestBank() noexcept { return bankBuffer.latest(); }

    /** The hand-over the audio thread reads; the model is its only writer. */
    TripleBuffer<ModulatorSlotBank>& getBankBuffer() noexcept { return bankBuffer; }

private:
    juce::AudioProcessorValueTreeState& parameters;
    juce::UndoManager& undoManager;
    TripleBuffer<ModulatorSlotBank> bankBuffer;

    JUCE_DECLARE_NON_COPYABLE (ModulationModel)
};
} // namespace nalvo
