#pragma once

#include <memory>

#include <juce_data_structures/juce_data_structures.h>

#include "engine/PreparedMaterial.h"
#include "state/MaterialMarkers.h"

namespace nalvo
{
/** One layer's material state, held by the processor (six of them). */
struct MaterialSlot
{
    /** Playback states of a layer; a layer sounds when normal or solo. */
    enum PlaybackState : int { normal = 0, bypassed = 1, muted = 2, solo = 3 };

    std::shared_ptr<const PreparedMaterial> material;
    std::shared_ptr<juce::File> sourceFile;
    juce::String displayName;
    int playbackState = normal;
    bool hasReference = false;
    juce::String libraryKey;
    juce::String path;
    domain::MaterialMarkerState markers;

    bool isLoaded() const noexcept { return material != nullptr && material->asset != nullptr; }
    /** The layer may sound: loaded, and normal or solo. */
    bool isAudible() const noexcept { return isLoaded() && (playbackState == normal || playbackState == solo); }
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
