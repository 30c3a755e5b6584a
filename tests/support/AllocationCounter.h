#pragma once

// Counts heap allocations made on the calling thread while armed. Linking this header's
// companion source replaces the global operator new for the whole test program.
namespace nalvo::test
{
struct AllocationCounter
{
    /** Starts counting allocations of this thread from zero. */
    static void arm() noexcept;
    /** Stops counting and returns what was counted since arm(). */
    static long disarm() noexcept;
};

/** Counts the allocations made by f on this thread. */
template <typename Fn>
long countAllocations (Fn&& f)
{
    AllocationCounter::arm();
    f();
    return AllocationCounter::disarm();
}
} // namespace nalvo::test
