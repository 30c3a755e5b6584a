#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace nalvo
{
/** Lock-free hand-over of whole records between exactly one writer thread and exactly one
    reader thread. Neither side ever waits.

    The writer fills its private slot and publishes it; the reader takes the newest published
    slot when one is fresh. state holds the newest slot's index in bits 0..1 and the fresh flag
    4; writeIndex, readIndex and that index are always 0, 1 and 2 in some order.

    Only trivially copyable records may cross: a copy is a block move, and nothing reference
    counted can be duplicated or released on the wrong thread. Records that own shared objects
    need another hand-over that keeps their counts right.
*/
template <typename T>
class TripleBuffer
{
    static_assert (std::is_trivially_copyable_v<T>,
                   "TripleBuffer only carries trivially copyable records");
    static_assert (std::is_default_constructible_v<T>,
                   "TripleBuffer slots start default-constructed");

public:
    TripleBuffer() = default;

    /** Writer: the private slot to fill in place before publish(). */
    T& writeSlot() noexcept { return slots[(size_t) writeIndex]; }

    /** Writer: makes the private slot the newest one and takes back another free slot.
        The exchange is a full barrier, so the slot's contents are visible before its index. */
    void publish() noexcept
    {
        const auto previous = state.exchange (writeIndex | freshFlag, std::memory_order_seq_cst);
        writeIndex = previous & indexMask;
    }

    /** Writer: copies value into the private slot and publishes it. */
    void push (const T& value) noexcept
    {
        writeSlot() = value;
        publish();
    }

    /** Reader: takes the newest slot when something fresh was published and returns the
        reader's slot. The reference stays valid until the reader's next call. */
    const T& latest() noexcept
    {
        if ((state.load (std::memory_order_acquire) & freshFlag) != 0)
            readIndex = state.exchange (readIndex, std::memory_order_seq_cst) & indexMask;

        return slots[(size_t) readIndex];
    }

private:
    static constexpr std::int32_t indexMask = 3;
    static constexpr std::int32_t freshFlag = 4;

    std::array<T, 3> slots {};
    std::int32_t writeIndex = 0;   // writer only
    std::int32_t readIndex = 1;    // reader only
    std::atomic<std::int32_t> state { 2 };

    TripleBuffer (const TripleBuffer&) = delete;
    TripleBuffer& operator= (const TripleBuffer&) = delete;
};
} // namespace nalvo
