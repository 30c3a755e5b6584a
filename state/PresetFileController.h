#pragma once

#include "plugin/NalvoAudioProcessor.h"

namespace nalvo
{
/** Preset files in the library: saving the live state, importing, repairing references after a
    relocation, reading a file into the processor, and finding the start-up preset.

    Saving, importing and repairing work on copies of state trees: the processor's state and undo
    history stay as they are, except that a save repoints the processor's material sources to the
    bank copies and sets the presentation, and a repair sets the presentation. Every file is
    written to a temporary file that then replaces the target. Message thread. */
class PresetFileController
{
public:
    explicit PresetFileController (NalvoAudioProcessor& processor);

    /** Writes the live state as a ".nvpreset" file, copying outside materials into the bank.
        On success `message` is empty or lists the materials that could not be brought along. */
    bool savePreset (const juce::File& target, juce::String& message);

    /** The file savePreset writes for a chosen one: the name with the ".nvpreset" extension. */
    static juce::File saveTargetFor (const juce::File& chosen);

    /** Writes the canonical form of a preset file from elsewhere to the destination, named after it. */
    bool importPreset (const juce::File& source, const juce::File& destination, juce::String& message);

    /** Points the relocated layers' references of the preset file at their new files, provided the
        file still holds the references recorded when the relocation began. Called with or without
        the processor's state lock held. */
    bool repairPreset (const juce::File& presetFile, const juce::ValueTree& recordedState,
                       const NalvoAudioProcessor::RelocationList& relocated, juce::String& message);

    /** Reads a preset file and applies it synchronously, without an undo step. */
    bool loadPresetFile (const juce::File& file, juce::String& error);

    /** The first ".nvpreset" below the factory root in natural path order, or the empty file. */
    juce::File findStartupPreset() const;

    /** The fingerprint of the state this controller last saved; empty before the first save. */
    const juce::String& getLastSavedFingerprint() const noexcept { return lastSavedFingerprint; }

private:
    NalvoAudioProcessor& processor;
    juce::String lastSavedFingerprint;
};
} // namespace nalvo
