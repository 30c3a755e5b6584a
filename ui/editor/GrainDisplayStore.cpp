#include "ui/editor/GrainDisplayStore.h"

#include <algorithm>

namespace nalvo
{
namespace
{
constexpr double fadeInOffsetSeconds = 0.025;   // a new grain starts partly visible
constexpr double fadeInSeconds = 0.08;
constexpr double holdSeconds = 0.045;           // full opacity after the last sighting
constexpr double fadeOutSeconds = 0.14;
} // namespace

GrainDisplayStore::Slot& GrainDisplayStore::slotFor (std::uint64_t grainId, double nowSeconds, int& hint) noexcept
{
    // Snapshots list their grains in much the same order frame after frame: the slot the same
    // place of the last one took is tried first, before the whole search.
    if (hint >= 0 && hint < numSlots && slots[(size_t) hint].grain.grainId == grainId)
        return slots[(size_t) hint];

    for (int i = 0; i < numSlots; ++i)
        if (slots[(size_t) i].grain.grainId == grainId)
        {
            hint = i;
            return slots[(size_t) i];
        }

    // The grain seen longest ago gives way; free slots (time 0) first, the lowest index among equals.
    auto* oldest = &slots[0];

    for (auto& slot : slots)
        if (slot.lastSeenTime < oldest->lastSeenTime)
            oldest = &slot;

    *oldest = Slot {};
    oldest->bornTime = nowSeconds;
    hint = (int) (oldest - slots.data());
    return *oldest;
}

void GrainDisplayStore::update (const GrainDisplaySnapshot& snapshot, double t) noexcept
{
    layerDisplay = snapshot.layers;

    // The same snapshot is merged once; NaN never compares equal and so counts as new.
    if (snapshot.timeSeconds != lastSnapshotTime)
    {
        lastSnapshotTime = snapshot.timeSeconds;
        const int n = std::clamp ((int) snapshot.count, 0, GrainDisplaySnapshot::maxGrains);

        for (int i = 0; i < n; ++i)
        {
            const auto& grain = snapshot.grains[(size_t) i];

            // Id 0 is no grain: it would only be cleared below, but could first evict a real one.
            if (grain.grainId == 0)
                continue;

            auto& slot = slotFor (grain.grainId, t, slotHints[(size_t) i]);
            slot.grain = grain;
            slot.lastSeenTime = t;
        }
    }

    for (auto& slot : slots)
    {
        if (! slot.inUse())
        {
            slot.alpha = 0.0f;
            continue;
        }

        const double fadeIn = std::clamp ((t - slot.bornTime + fadeInOffsetSeconds) / fadeInSeconds, 0.0, 1.0);
        const double fadeOut = std::clamp (1.0 - std::max (0.0, t - slot.lastSeenTime - holdSeconds) / fadeOutSeconds, 0.0, 1.0);
        slot.alpha = (float) fadeIn * maximumAlpha * (float) fadeOut;

        if (slot.alpha == 0.0f)
            slot = Slot {};
    }
}

//==============================================================================
const ModulationDisplayTable::Entry& ModulationDisplayTable::operator[] (int target) const noexcept
{
    static const Entry outOfRange = []
    {
        Entry e;
        e.valid = false;
        return e;
    }();

    return target >= 0 && target < numTargets ? entries[(size_t) target] : outOfRange;
}

ModulationDisplayTable readModulationDisplayTable (const ModulationDisplayValues& source) noexcept
{
    ModulationDisplayTable table;

    for (int target = 0; target < ModulationDisplayTable::numTargets; ++target)
    {
        // The record's own read brackets the copy with its sequence counter (acquire before,
        // re-check after) and hands back defaults marked incomplete when it was torn.
        const auto record = source.read (target);
        auto& entry = table.entries[(size_t) target];

        if (! record.complete)
        {
            entry = ModulationDisplayTable::Entry {};
            entry.valid = false;
            continue;
        }

        entry.modulated = record.modulated;
        entry.base = record.base;
        entry.sourceMask = record.sourceMask;

        for (int k = 0; k < ModulationDisplayTable::numSlots; ++k)
        {
            if ((record.sourceMask & (1u << k)) != 0)
            {
                entry.contribution[(size_t) k] = record.contribution[(size_t) k];
                entry.sourceStamp[(size_t) k] = record.sourceRestartCount[(size_t) k];
            }
        }
    }

    return table;
}
} // namespace nalvo
