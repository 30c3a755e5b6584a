/*
 * Samples the window shapes into one table and hands out runs of them by grain length. The
 * constructor fills the table; find matches a grain's shape and progress step to an entry, extends
 * that entry's run to the ages asked for and returns a pointer into it. Since a look-up may write,
 * calls to find must not overlap.
 */
#include "engine/GrainWindowTable.h"

#include <cmath>

namespace nalvo
{
GrainWindowTable::GrainWindowTable() noexcept
{
    buildGrainWindowTable (values.data());
}

void buildGrainWindowTable (float* table) noexcept
{
    constexpr int n = GrainWindowTable::numPoints;
    constexpr float twoPi = 6.28318530718f;

    std::fill (table, table + GrainWindowTable::numShapes * n, 0.0f);

    for (int i = 0; i < n; ++i)
    {
        const float x = (float) i / (float) GrainWindowTable::lastPoint;
        // With a deviation of 0.2 the Gaussian ends above zero: x = 0 gives g = -2.5 and about
        // 0.044.
        const float g = (x - 0.5f) / 0.2f;

        table[0 * n + i] = 1.0f;
        table[1 * n + i] = std::exp (-0.5f * g * g);
        table[2 * n + i] = 1.0f - x;
        table[3 * n + i] = 0.5f - 0.5f * std::cos (twoPi * x);
        table[4 * n + i] = 1.0f - std::abs (2.0f * x - 1.0f);
        table[5 * n + i] = x;
    }
}

const float* GrainWindowRuns::find (const float* window, int shape, double progressStep, double age, int count) noexcept
{
    // Negated so that NaN fails too; the integer cast is then reached only by ages in range.
    if (! (age >= 0.0 && age + (double) count <= (double) maxAges) || age != (double) (std::int32_t) age || count < 1)
        return nullptr;

    const auto first = (std::int32_t) age;
    const std::int32_t end = first + count;
    // The window pointer is no part of the key, so one object must serve a single table.
    const auto holds = [shape, progressStep] (const Entry& e) { return e.shape == shape && e.progressStep == progressStep; };
    Entry* entry = nullptr;

    // Grains of one length tend to follow each other: the entry found last is tried first.
    if (holds (entries[(std::size_t) lastFound]))
        entry = &entries[(std::size_t) lastFound];
    else
        for (auto& e : entries)
            if (holds (e))
                entry = &e;

    ++useClock;

    if (entry == nullptr)
    {
        if (first >= youngAge)
            return nullptr;

        // A free entry, else the least recently used one when it has been idle long enough.
        for (auto& e : entries)
        {
            if (e.shape < 0)
            {
                entry = &e;
                break;
            }

            if (entry == nullptr || useClock - e.lastUse > useClock - entry->lastUse)
                entry = &e;
        }

        if (entry->shape >= 0 && useClock - entry->lastUse < idleFinds)
            return nullptr;

        *entry = { progressStep, shape, 0, 0 };
    }
    else if (first > entry->filled + youngAge)
    {
        return nullptr;
    }

    entry->lastUse = useClock;
    lastFound = (std::int32_t) (entry - entries.data());
    float* run = values.data() + (std::size_t) (entry - entries.data()) * maxAges;

    // Starts at filled, not first, so that no gap is left: filled 100, age 300 and count 64 write
    // ages 100 to 363.
    for (std::int32_t a = entry->filled; a < end; ++a)
        run[a] = window[grainWindowPoint ((double) a, progressStep)];

    entry->filled = std::max (entry->filled, end);
    return run + first;
}
} // namespace nalvo
