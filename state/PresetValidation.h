#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "state/MaterialReferences.h"

namespace nalvo
{
/** Node and property names of the state tree's root and parameter list. */
namespace StateTreeIds
{
    inline const juce::Identifier root { "PARAMETERS" };
    inline const juce::Identifier param { "PARAM" };
    inline const juce::Identifier id { "id" };
    inline const juce::Identifier value { "value" };
    inline const juce::Identifier version { "version" };
    inline const juce::Identifier kind { "kind" };
    inline const juce::Identifier name { "name" };
    inline const juce::Identifier modulation { "modulation" };
} // namespace StateTreeIds

/** The schema this build writes. */
inline constexpr int presetSchemaVersion = 19;

namespace PresetValidationMessages
{
    inline constexpr const char* invalidState = "Preset state is invalid.";
    inline constexpr const char* invalidParameter = "Invalid or duplicate parameter: ";
    inline constexpr const char* invalidSlot = "Invalid or duplicate material slot.";
    inline constexpr const char* invalidMarkers = "Invalid material markers.";
    inline constexpr const char* invalidModulation = "Invalid modulation state.";
    inline constexpr const char* invalidModulator = "Invalid or duplicate modulator.";
    inline constexpr const char* duplicateMacroAxis = "Duplicate macro axis.";
    inline constexpr const char* invalidTarget = "Invalid or duplicate modulation target: ";

    juce::String unsupportedVersion();
} // namespace PresetValidationMessages

/** The canonical form of any stored state tree, or an invalid tree with `error` set to the one
    message that names the first structural fault. Older schemas are migrated on a copy; the input
    is never changed. Values out of range are limited, missing parameters take their defaults,
    missing "materials" or "modulation" give empty slots and the default setup, and everything the
    format does not define is dropped. Reads only its arguments: no lock is taken. */
juce::ValueTree validatePresetState (const juce::ValueTree& state,
                                     const juce::AudioProcessorValueTreeState& parameters,
                                     juce::String& error);
} // namespace nalvo
