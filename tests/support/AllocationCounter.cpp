/*
 * Replaces global operator new and delete with versions over malloc and free that can count. The
 * plain and array forms go through allocate, the aligned ones through allocateAligned, and both
 * raise the calling thread's counter between arm() and disarm(); frees are not counted.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <algorithm>
#include <new>

namespace
{
// Thread-local, so other threads' allocations stay out of the count and no lock is needed.
thread_local bool armed = false;
thread_local long counted = 0;

void* allocate (std::size_t size)
{
    if (armed)
        ++counted;
    // malloc (0) may return null, which would pass for a failure, so an empty request asks for one
    // byte.
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

namespace nalvo::test
{
void AllocationCounter::arm() noexcept
{
    counted = 0;
    armed = true;
}

long AllocationCounter::disarm() noexcept
{
    armed = false;
    return counted;
}
} // namespace nalvo::test

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // An exception leaving a noexcept function would end the program.
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

namespace
{
void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (armed)
        ++counted;
    const auto a = std::max ((std::size_t) alignment, sizeof (void*));
    // aligned_alloc wants a multiple of the alignment: 20 bytes at 16 become (20 + 15) / 16 * 16 =
    // 32.
    const auto rounded = (size + a - 1) / a * a;
    if (auto* p = std::aligned_alloc (a, rounded == 0 ? a : rounded))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
