#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace nalvo
{
/** The modulation setup, kept as the undoable "modulation" tree and handed to the audio thread. */
class ModulationModel
{
public:
    ModulationModel (juce::AudioProcessorValueTreeState& parameters, juce::UndoManager& undoManager);

private:
    juce::AudioProcessorValueTreeState& parameters;
    juce::UndoManager& undoManager;

    JUCE_DECLARE_NON_COPYABLE (ModulationModel)
};
} // namespace nalvo
