/*
 * Passes display values from the engine to the editor through atomics. A layer's latest grain goes
 * out field by field, with a counter raised last. Modulation values take a stricter path: set
 * changes a plain working record and marks its target, publish copies marked records between two
 * sequence steps, and read discards a copy whose sequence moved. Nothing given to set reaches a
 * reader until publish runs. The working records and dirty bits are not atomic, so set, publish
 * and reset must share one thread.
 */
#include "engine/EngineSnapshots.h"

#include <bit>

namespace nalvo
{
void LayerTriggerInfo::record (const LayerTrigger& trigger) noexcept
{
    position.store (trigger.position, std::memory_order_relaxed);
    regionPosition.store (trigger.regionPosition, std::memory_order_relaxed);
    direction.store (trigger.direction, std::memory_order_relaxed);
    pan.store (trigger.pan, std::memory_order_relaxed);
    rate.store (trigger.rate, std::memory_order_relaxed);
    lengthMs.store (trigger.lengthMs, std::memory_order_relaxed);
    level.store (trigger.level, std::memory_order_relaxed);
    triggerCount.fetch_add (1, std::memory_order_release);
}

// The count is not part of the result. A caller that wants the fields of a newly counted grain
// must load triggerCount with acquire before calling this.
LayerTrigger LayerTriggerInfo::read() const noexcept
{
    LayerTrigger trigger;
    trigger.position = position.load (std::memory_order_relaxed);
    trigger.regionPosition = regionPosition.load (std::memory_order_relaxed);
    trigger.direction = direction.load (std::memory_order_relaxed);
    trigger.pan = pan.load (std::memory_order_relaxed);
    trigger.rate = rate.load (std::memory_order_relaxed);
    trigger.lengthMs = lengthMs.load (std::memory_order_relaxed);
    trigger.level = level.load (std::memory_order_relaxed);
    return trigger;
}

// Only position marks the absence of a grain; the other fields keep the last grain's values. The
// count drops to 0 here, so a reader should look for a changed count, not a larger one.
void LayerTriggerInfo::resetForMaterialChange() noexcept
{
    position.store (-1.0f, std::memory_order_relaxed);
    triggerCount.store (0, std::memory_order_release);
}

//==============================================================================
namespace
{
    constexpr std::uint16_t allSlotsMask = (1u << ModulationDisplayValues::numSlots) - 1u;
}

bool ModulationDisplayValues::Record::operator== (const Record& other) const noexcept
{
    return modulated == other.modulated && base == other.base && sourceMask == other.sourceMask
        && complete == other.complete && contribution == other.contribution
        && sourceRestartCount == other.sourceRestartCount;
}

void ModulationDisplayValues::set (int target, const Record& record) noexcept
{
    if (target < 0 || target >= numTargets)
        return;

    Record stored = record;
    stored.sourceMask &= allSlotsMask;
    // The flag only has meaning in a reader's copy. Forcing it here keeps a caller's value from
    // making two equal records differ.
    stored.complete = true;

    if (stored.sourceMask == 0)
        stored.modulated = -1.0f;

    // Only masked pairs are published; clearing the rest keeps the comparison meaningful.
    for (int slot = 0; slot < numSlots; ++slot)
    {
        if ((stored.sourceMask & (1u << slot)) == 0)
        {
            stored.contribution[(size_t) slot] = 0.0f;
            stored.sourceRestartCount[(size_t) slot] = 0;
        }
    }

    auto& current = records[(size_t) target];

    if (stored != current)
    {
        current = stored;
        markDirty (target);
    }
}

void ModulationDisplayValues::markDirty (int target) noexcept
{
    // The upper part of the index picks the word and the low six bits the bit: target 70 is word
    // 1, bit 6.
    dirty[(size_t) (target >> 6)] |= std::uint64_t { 1 } << (target & 63);
}

void ModulationDisplayValues::publish() noexcept
{
    for (size_t word = 0; word < dirty.size(); ++word)
    {
        while (dirty[word] != 0)
        {
            const int bit = std::countr_zero (dirty[word]);
            // Clears the lowest set bit, the one just found, so 1100 becomes 1000 and the loop
            // ends once the word is 0.
            dirty[word] &= dirty[word] - 1;
            const int target = (int) word * 64 + bit;

            // Two words hold 128 bits, so bits 50 to 63 of the second word match no target.
            if (target >= numTargets)
                continue;

            const auto& record = records[(size_t) target];
            auto& out = published[(size_t) target];

            // Odd while writing. Each payload store is a release, so a reader that sees any new
            // payload value also sees the odd count when it checks again.
            out.sequence.fetch_add (1, std::memory_order_relaxed);
            out.modulated.store (record.modulated, std::memory_order_release);
            out.base.store (record.base, std::memory_order_release);
            out.sourceMask.store (record.sourceMask, std::memory_order_release);

            for (int slot = 0; slot < numSlots; ++slot)
            {
                // Pairs outside the mask keep older published values; read skips them by the same
                // mask.
                if ((record.sourceMask & (1u << slot)) != 0)
                {
                    out.pairs[(size_t) slot].contribution.store (record.contribution[(size_t) slot], std::memory_order_release);
                    out.pairs[(size_t) slot].sourceRestartCount.store (record.sourceRestartCount[(size_t) slot], std::memory_order_release);
                }
            }

            // Makes the count even again, for example 4, 5, then 6. Release order means a reader
            // that acquires 6 also sees the payload stored before it.
            out.sequence.fetch_add (1, std::memory_order_release);
        }
    }
}

void ModulationDisplayValues::reset() noexcept
{
    records.fill (Record {});

    // The records were overwritten without going through set, so nothing has marked them, and the
    // published side may still hold older values.
    for (int target = 0; target < numTargets; ++target)
        markDirty (target);

    publish();
}

ModulationDisplayValues::Record ModulationDisplayValues::read (int target) const noexcept
{
    Record copy;

    if (target < 0 || target >= numTargets)
    {
        copy.complete = false;
        return copy;
    }

    const auto& in = published[(size_t) target];
    const auto before = in.sequence.load (std::memory_order_acquire);

    if ((before & 1) != 0)
    {
        copy.complete = false;
        return copy;
    }

    copy.modulated = in.modulated.load (std::memory_order_acquire);
    copy.base = in.base.load (std::memory_order_acquire);
    copy.sourceMask = (std::uint16_t) (in.sourceMask.load (std::memory_order_acquire) & allSlotsMask);

    for (int slot = 0; slot < numSlots; ++slot)
    {
        if ((copy.sourceMask & (1u << slot)) != 0)
        {
            copy.contribution[(size_t) slot] = in.pairs[(size_t) slot].contribution.load (std::memory_order_acquire);
            copy.sourceRestartCount[(size_t) slot] = in.pairs[(size_t) slot].sourceRestartCount.load (std::memory_order_acquire);
        }
    }

    // Catches a write that began after the first check, even one already finished: 4 has then
    // become 5 or 6. The acquire loads above keep this load from moving ahead of them.
    if (in.sequence.load (std::memory_order_acquire) != before)
    {
        copy = Record {};
        copy.complete = false;
    }

    return copy;
}

void ModulationDisplayValues::readAll (std::array<Record, numTargets>& destination) const noexcept
{
    // Each record is checked on its own, so the array can mix several publishes, and complete must
    // be tested per entry.
    for (int target = 0; target < numTargets; ++target)
        destination[(size_t) target] = read (target);
}
} // namespace nalvo
