#pragma once

#include <array>

#include <juce_data_structures/juce_data_structures.h>

#include "state/MaterialSlot.h"

namespace nalvo
{
/** The display name of the state without a preset file. */
inline constexpr const char* initPresetName = "INIT MATERIAL STUDY";

/** One complete preset-level state, as a preset undo step keeps it before and after. */
struct PresetStateSnapshot
{
    /** A parameter list: "PARAMETERS" with one "PARAM" per host parameter. */
    juce::ValueTree parameters;
    /** A "modulation" tree, shared with whoever handed it over (not a copy). */
    juce::ValueTree modulation;
    /** Copies of the six slots; they share material and source-file objects with the originals. */
    std::array<MaterialSlot, 6> slots {};
    PresetPresentation presentation;
    juce::String missingMediaNotice;
    juce::String recoveryNotice;

    /** What the undo manager is told the snapshot costs: its texts and its materials, each
        distinct material once. */
    std::int64_t getSizeInUnits() const;
    std::int64_t getTextSizeInUnits() const;
};

/** A state tree's XML text in the framework's default format: the text two states are compared by. */
juce::String fingerprintOf (const juce::ValueTree& canonicalState);
} // namespace nalvo
