#pragma once

#include <array>
#include <cstdint>

#include "engine/EngineSnapshots.h"

namespace nalvo
{
/** One remembered grain of the grain display store. */
struct GrainDisplaySlot
{
    GrainDisplayEntry grain { 0, -1 };   // grain id 0 and layer -1 while the slot is free
    float alpha = 0.0f;                  // display opacity 0..0.55
    double bornTime = 0.0;               // seconds: when the slot was taken for this grain
    double lastSeenTime = 0.0;           // seconds: the last merge whose snapshot held the grain

    bool inUse() const noexcept { return grain.grainId != 0; }
};

/** The editor's memory of the engine's grains. Grains start and end between frames, so each
    snapshot is merged into 256 remembered slots that fade in when a grain is first seen and
    fade out after it is gone, instead of being drawn as it comes. Plain data; message thread
    only. The waveform window and the shape view read the slots between updates. */
struct GrainDisplayStore
{
    using Slot = GrainDisplaySlot;

    static constexpr int numSlots = 256;
    static constexpr float maximumAlpha = 0.55f;

    /** Once per frame with the newest snapshot and the high-resolution clock in seconds:
        copies the layer records, merges the snapshot's grains when it is a new one, and
        recomputes every slot's opacity, freeing the slots that faded out. No allocation. */
    void update (const GrainDisplaySnapshot& snapshot, double nowSeconds) noexcept;

    std::array<Slot, numSlots> slots {};
    double lastSnapshotTime = -1.0;
    std::array<LayerProbeDisplay, GrainDisplaySnapshot::numLayers> layerDisplay {};

private:
    /** The slot holding a grain, else the one it takes; `hint` is tried first and then set. */
    Slot& slotFor (std::uint64_t grainId, double nowSeconds, int& hint) noexcept;

    std::array<int, GrainDisplaySnapshot::maxGrains> slotHints {};
};

/** One frame's copy of the engine's live modulation values, one entry per modulation target.
    An entry whose record the engine was rewriting during the copy is marked invalid for that
    frame and holds the defaults. */
struct ModulationDisplayTable
{
    static constexpr int numTargets = ModulationDisplayValues::numTargets;
    static constexpr int numSlots = ModulationDisplayValues::numSlots;

    struct Entry
    {
        float modulated = -1.0f;   // normalised modulated value as published; -1 when no modulator drives it
        float base = 0.0f;         // normalised base value as published
        std::array<float, numSlots> contribution {};          // per source slot, 0 outside the mask
        std::array<std::int32_t, numSlots> sourceStamp {};    // the slot modulator's restart count at computation
        std::uint16_t sourceMask = 0;                         // bit k: source slot k contributes
        bool valid = true;                                    // false when the copy overlapped a rewrite
    };

    /** The entry of a target 0..113; any other index gets an invalid default entry. */
    const Entry& operator[] (int target) const noexcept;

    std::array<Entry, numTargets> entries {};
};

/** Copies every target's published record without waiting: a record seen odd or changed
    during its copy becomes an invalid default entry, never a retry. Message thread, once per
    frame, while the audio thread keeps publishing. */
ModulationDisplayTable readModulationDisplayTable (const ModulationDisplayValues& source) noexcept;
} // namespace nalvo
