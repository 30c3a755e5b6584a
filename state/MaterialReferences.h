#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include "state/MaterialMarkers.h"
#include "state/MaterialSlot.h"

namespace nalvo
{
/** Node and property names of the stored material references and markers. */
namespace MaterialTreeIds
{
    inline const juce::Identifier materials { "materials" };
    inline const juce::Identifier material { "material" };
    inline const juce::Identifier index { "index" };
    inline const juce::Identifier path { "path" };
    inline const juce::Identifier displayName { "displayName" };
    inline const juce::Identifier libraryKey { "libraryKey" };
    inline const juce::Identifier loaded { "loaded" };
    inline const juce::Identifier playbackState { "playbackState" };

    inline const juce::Identifier markers { "markers" };
    inline const juce::Identifier version { "version" };
    inline const juce::Identifier threshold { "threshold" };
    inline const juce::Identifier minimumLengthMs { "minimumLengthMs" };
    inline const juce::Identifier enabled { "enabled" };
    inline const juce::Identifier fragmentLocked { "fragmentLocked" };
    inline const juce::Identifier point { "point" };
    inline const juce::Identifier suppressed { "suppressed" };
    inline const juce::Identifier position { "position" };
    inline const juce::Identifier automatic { "automatic" };
} // namespace MaterialTreeIds

/** The display name of a layer without material. */
inline constexpr const char* emptySlotDisplayName = "Drop sample";

/** The strict reading of a stored number: the value as trimmed text must hold at least one digit,
    be a number as a whole and be finite. Text such as "", ".", "inf", "nan" or "3ms" is refused. */
bool parseFiniteNumber (const juce::var& value, double& result);

/** The stored value as an int by the framework's conversions, except that a double outside the
    int range saturates (and a non-finite one gives fallback) instead of being undefined. */
int readStoredInt (const juce::var& value, int fallback);

namespace domain
{
    /** The stored marker limits. */
    inline constexpr int maxStoredMarkers = 512;
    inline constexpr double minStoredMinimumLengthMs = 25.0;
    inline constexpr double maxStoredMinimumLengthMs = 1000.0;

    /** No points, nothing suppressed, threshold 1, 25 ms, enabled, not fragment-locked. */
    bool isDefaultMarkerState (const MaterialMarkerState& state) noexcept;

    // writeMaterialMarkers and readMaterialMarkers (MaterialMarkers.h) are defined with the
    // reference format: readMaterialMarkers returns the points sorted and the suppressed positions
    // sorted without repeats.
} // namespace domain

/** The "material" node that stores one slot. */
juce::ValueTree createMaterialNode (int index, const MaterialSlot& slot);

/** Reads a canonical "material" node into `slot` (its reference, name, playback state and markers;
    no material). False, leaving `slot` untouched, when the node holds no loaded slot 0..5. */
bool readMaterialNode (const juce::ValueTree& node, MaterialSlot& slot);

/** The reference shown in messages: the library key when there is one, else the path. */
juce::String materialReferenceText (const juce::ValueTree& node);

/** The file a node refers to, for saving and importing: the key's file when it exists as a file,
    else the absolute path, else no file. */
juce::File resolveMaterialFile (const juce::ValueTree& node);

/** As resolveMaterialFile, but the key's file must also have a material extension; for loading. */
juce::File resolveMaterialAudioFile (const juce::ValueTree& node);
} // namespace nalvo
