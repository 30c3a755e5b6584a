#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nalvo::fx
{
/** Parameter glides and switch crossfades of the effect units. */
inline constexpr double smoothingSeconds = 0.02;

/** Levels at or below this are silence. */
inline constexpr float silenceDb = -100.0f;

/** 10^(dB / 20), or exactly 0 at -100 dB or below (and for NaN). */
inline float decibelsToGain (float db) noexcept
{
    return db > silenceDb ? std::pow (10.0f, db * 0.05f) : 0.0f;
}

/** The rate the units compute with. A rate of 0, below 0 or NaN would turn coefficients into NaN
    or Inf, so it falls back to 44.1 kHz; positive rates below 1 Hz count as 1 Hz. */
inline double safeSampleRate (double sampleRate) noexcept
{
    if (! std::isfinite (sampleRate) || sampleRate <= 0.0)
        return 44100.0;
    return sampleRate < 1.0 ? 1.0 : sampleRate;
}

/** The value itself when finite, else the fallback. */
inline float finiteOr (float value, float fallback) noexcept
{
    return std::isfinite (value) ? value : fallback;
}

/** True for Inf and NaN, by the exponent bits, so loops over it vectorise under any math flags. */
inline bool isNonFinite (float x) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

/** Replaces every Inf or NaN sample by 0; returns whether there was one. */
inline bool sanitiseSamples (float* samples, int count) noexcept
{
    std::uint32_t any = 0;
    for (int i = 0; i < count; ++i)
        any |= isNonFinite (samples[i]) ? 1u : 0u;

    if (any == 0)
        return false;

    for (int i = 0; i < count; ++i)
        if (isNonFinite (samples[i]))
            samples[i] = 0.0f;
    return true;
}

/** Sliding maximum over the last `window` values (a monotonic ring of window + 1 entries, amortised
    constant work per value). Allocates only in allocate. */
template <typename Value>
class PeakHold
{
public:
    void allocate (int windowLength)
    {
        window = (std::uint64_t) (windowLength < 1 ? 1 : windowLength);
        entries.assign ((size_t) window + 1, Entry {});
        clear();
    }

    void clear() noexcept
    {
        head = 0;
        count = 0;
        counter = 0;
    }

    bool isAllocated() const noexcept { return entries.size() > 1; }

    /** Adds p and returns the largest value of the last window values; p itself when unallocated. */
    Value push (Value p) noexcept
    {
        const size_t size = entries.size();
        if (size <= 1)
            return p;

        if (count > 0 && counter - entries[head].index >= window)
        {
            head = head + 1 == size ? 0 : head + 1;
            --count;
        }

        while (count > 0 && p >= entries[wrap (head + count - 1)].value)
            --count;

        entries[wrap (head + count)] = { p, counter };
        ++counter;
        ++count;
        return entries[head].value;
    }

private:
    struct Entry
    {
        Value value {};
        std::uint64_t index = 0;
    };

    size_t wrap (size_t position) const noexcept { return position >= entries.size() ? position - entries.size() : position; }

    std::vector<Entry> entries;
    size_t head = 0;
    size_t count = 0;
    std::uint64_t counter = 0;
    std::uint64_t window = 1;
};
} // namespace nalvo::fx
