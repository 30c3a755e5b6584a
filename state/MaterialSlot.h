#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace nalvo
{
/** One layer's material state, held by the processor (six of them). */
struct MaterialSlot
{
    juce::String displayName;
};

/** The processor's copy of one layer: its slot and its layer tree. */
struct LayerClipboard
{
    MaterialSlot slot;
    juce::ValueTree layer;
};

/** The presentation of the loaded preset: its file, the fingerprint of its clean state and its name. */
struct PresetPresentation
{
    juce::File file;
    juce::String cleanFingerprint;
    juce::String name;
};
} // namespace nalvo
