#pragma once

#include "engine/EngineMath.h"
#include "modulation/ModulationRecords.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace nalvo
{
/** One flash of a source on its targets, for the editor. */
struct ModulationActivityEvent
{
    std::uint64_t sequence = 0;   // running count, assigned when the event is offered
    double time = 0.0;            // seconds of the engine clock
    std::int32_t layer = -1;      // -1 for all layers
    std::int32_t slot = 0;
    std::uint32_t serial = 0;     // the slot's restartCount
    ModulationTargetMask targetMask;
    std::array<float, EngineMath::numTargets> values {};   // per masked target: contribution / largest range end, -1..1
};

static_assert (std::is_trivially_copyable_v<ModulationActivityEvent>);

/** A single-producer, single-consumer ring of activity events: the audio thread offers, the
    editor's frame refresh drains. Neither side waits; a full ring drops the new event.

    Each index is written by one side only: the producer publishes a filled slot with a release
    store of writeIndex, the consumer hands a read slot back with a release store of readIndex,
    and each side reads the other's index with acquire. clear() is the producer's: it cannot move
    the consumer's index, so it marks every event offered so far as stale and the consumer skips
    those. */
class ModulationActivityQueue
{
public:
    static constexpr std::uint32_t capacity = 1025;   // holds at most 1024 events
    static constexpr int maxDrainPerCall = 1024;

    ModulationActivityQueue() = default;

    //==============================================================================
    // Producer (audio thread).

    /** Numbers the event and appends it; false (the event dropped) when the ring is full. */
    bool push (ModulationActivityEvent& event) noexcept
    {
        event.sequence = nextSequence++;
        const auto w = writeIndex.load (std::memory_order_relaxed);
        const auto next = w + 1 == capacity ? 0u : w + 1;

        if (next == readIndex.load (std::memory_order_acquire))
            return false;

        slots[w] = event;
        writeIndex.store (next, std::memory_order_release);
        return true;
    }

    /** Every event offered so far becomes stale: the consumer will not see it. */
    void clear() noexcept { firstLiveSequence.store (nextSequence, std::memory_order_release); }

    /** The sequence number the next offered event will carry. */
    std::uint64_t getNextSequence() const noexcept { return nextSequence; }

    //==============================================================================
    // Consumer (the editor's frame refresh).

    /** The oldest live event, or false when there is none. */
    bool pop (ModulationActivityEvent& out) noexcept
    {
        const auto stale = firstLiveSequence.load (std::memory_order_acquire);

        for (;;)
        {
            const auto r = readIndex.load (std::memory_order_relaxed);

            if (r == writeIndex.load (std::memory_order_acquire))
                return false;

            const bool live = slots[r].sequence >= stale;

            if (live)
                out = slots[r];

            readIndex.store (r + 1 == capacity ? 0u : r + 1, std::memory_order_release);

            if (live)
                return true;
        }
    }

    /** Hands up to maxEvents live events to fn (const ModulationActivityEvent&), oldest first;
        returns how many. */
    template <typename Fn>
    int drain (Fn&& fn, int maxEvents = maxDrainPerCall) noexcept (noexcept (fn (std::declval<const ModulationActivityEvent&>())))
    {
        const auto stale = firstLiveSequence.load (std::memory_order_acquire);
        int delivered = 0;

        while (delivered < maxEvents)
        {
            const auto r = readIndex.load (std::memory_order_relaxed);

            if (r == writeIndex.load (std::memory_order_acquire))
                break;

            if (slots[r].sequence >= stale)
            {
                fn (static_cast<const ModulationActivityEvent&> (slots[r]));
                ++delivered;
            }

            readIndex.store (r + 1 == capacity ? 0u : r + 1, std::memory_order_release);
        }

        return delivered;
    }

private:
    std::array<ModulationActivityEvent, capacity> slots {};
    alignas (64) std::atomic<std::uint32_t> writeIndex { 0 };          // producer writes
    alignas (64) std::atomic<std::uint32_t> readIndex { 0 };           // consumer writes
    alignas (64) std::atomic<std::uint64_t> firstLiveSequence { 0 };   // producer writes
    std::uint64_t nextSequence = 0;                                    // producer only

    ModulationActivityQueue (const ModulationActivityQueue&) = delete;
    ModulationActivityQueue& operator= (const ModulationActivityQueue&) = delete;
};
} // namespace nalvo
