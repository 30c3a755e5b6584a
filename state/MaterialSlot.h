#pragma once

#include <array>
#include <memory>
#include <set>

#include <juce_data_structures/juce_data_structures.h>

#include "engine/PreparedMaterial.h"
#include "state/MaterialMarkers.h"

namespace nalvo
{
/** One layer index 0..5, passed by value between the editor, the workbench and the processor.
    Receivers ignore indices of 6 and above. */
struct LayerId
{
    int index = 0;

    bool isValid() const noexcept { return index >= 0 && index < 6; }
    bool operator== (const LayerId& other) const noexcept { return index == other.index; }
    bool operator!= (const LayerId& other) const noexcept { return index != other.index; }
};

/** The number of per-layer parameters that travel with a layer (start .. fragment). */
inline constexpr int numLayerParameters = 14;

/** One layer's material state, held by the processor (six of them). */
struct MaterialSlot
{
    /** Playback states of a layer; a layer sounds when normal or solo. Above 3 reads as normal. */
    enum PlaybackState : int { normal = 0, bypassed = 1, muted = 2, solo = 3 };

    std::shared_ptr<const PreparedMaterial> material;
    /** Shared with every copy of the slot (undo steps, clipboards), so a repoint reaches them all. */
    std::shared_ptr<juce::File> sourceFile;
    juce::String displayName;
    int playbackState = normal;
    bool hasReference = false;
    juce::String libraryKey;
    juce::String path;
    domain::MaterialMarkerState markers;

    bool isLoaded() const noexcept { return material != nullptr; }
    bool isOccupied() const noexcept { return isLoaded() || hasReference; }
    bool isMissing() const noexcept { return hasReference && ! isLoaded(); }
    /** The layer may sound: loaded, and normal or solo. */
    bool isAudible() const noexcept { return isLoaded() && (playbackState == normal || playbackState == solo); }
    /** The material's asset, or none. */
    domain::MaterialAsset::Ptr getAsset() const noexcept { return material != nullptr ? material->asset : nullptr; }
};

/** What the undo manager is told one loaded slot costs (bytes of its material's data). */
std::int64_t materialCostInUnits (const MaterialSlot& slot);

/** The material cost of what an undo step really holds: a material kept by several of its slots,
    or by both its before and after pictures, is counted once. */
class MaterialCostTally
{
public:
    void add (const MaterialSlot& slot);
    std::int64_t getTotal() const noexcept { return total; }

private:
    std::set<const PreparedMaterial*> counted;
    std::int64_t total = 0;
};

/** The processor's copy of one whole layer: a loaded slot, its 14 parameter values and the
    "layerModulation" tree of the routes that target it. */
struct LayerClipboard
{
    MaterialSlot slot;
    std::array<float, numLayerParameters> parameters {};
    juce::ValueTree layerModulation;
};

/** A read-only picture of one slot for the editor, the workbench and the dialogs. */
struct MaterialSlotView
{
    std::shared_ptr<const PreparedMaterial> material;
    juce::String displayName;
    int playbackState = MaterialSlot::normal;
    bool preparing = false;
    int revision = 0;
    bool missing = false;
    juce::File sourceFile;
    domain::MaterialMarkerState markers;
};

/** A layer's 14 parameter values (start .. fragment); applied only when present. */
struct LayerParameterBlock
{
    std::array<float, numLayerParameters> values {};
    bool present = false;
};

/** The slot contents a request concerns, and what a material undo step stores twice. */
struct MaterialStateSnapshot
{
    std::array<MaterialSlot, 6> slots {};
    std::array<bool, 6> included {};
    /** The playback state of every slot, included or not. */
    std::array<int, 6> playbackStates {};
    std::array<LayerParameterBlock, 6> layerParameters {};
    /** Per layer a "layerModulation" tree; applied only when valid. */
    std::array<juce::ValueTree, 6> layerModulation {};

    /** Adds the included slots to the tally. */
    void addMaterialsTo (MaterialCostTally& tally) const;
    /** The cost of the included slots' materials, each distinct one once. */
    std::int64_t getSizeInUnits() const;
};

/** The presentation of the loaded preset: its file, the fingerprint of its clean state and its name. */
struct PresetPresentation
{
    juce::File file;
    juce::String cleanFingerprint;
    juce::String name;
};
} // namespace nalvo
