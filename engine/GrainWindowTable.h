#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace nalvo
{
class GrainWindowRuns;

/** The grain window shapes, each sampled at 2048 points over x = i / 2047:
    0 square (flat), 1 Gaussian, 2 falling saw, 3 Hann (the default), 4 triangle, 5 rising saw.
    Built once by its owner (the engine, or the editor's shape previews), then only read. */
struct GrainWindowTable
{
    static constexpr int numShapes = 6;
    static constexpr int numPoints = 2048;
    static constexpr int lastPoint = numPoints - 1;

    /** Builds the table. */
    GrainWindowTable() noexcept;

    /** The 2048 points of a shape already clamped to 0..5. */
    const float* shape (int shapeIndex) const noexcept { return values.data() + shapeIndex * numPoints; }

    /** Zeros after the last shape, so that a vector load of eight points from any point stays inside. */
    static constexpr int padding = 8;

    std::array<float, numShapes * numPoints + padding> values {};

    /** Where the steady mix keeps window runs of this table, or nullptr. Set by an owner that
        renders with the table on one thread only (the engine, for its audio thread). */
    GrainWindowRuns* runs = nullptr;
};

/** The window point of age a of a grain whose progress steps by progressStep (1 / its length):
    the point the steady mix reads, which the product with the step picks (never the quotient). */
inline std::int32_t grainWindowPoint (double a, double progressStep) noexcept
{
    const float x = (float) std::min (a * progressStep, 1.0);
    return (std::int32_t) (x * (float) GrainWindowTable::lastPoint);
}

/** The window values of a few grain lengths at every age, so that grains of one length share
    the look-ups instead of each doing them for every sample. Each length's values are filled
    lazily up to the oldest age asked for. A length not held takes an entry no grain has asked
    for lately, and only for a grain still young; a grain far past an entry's filled ages is
    turned away. So no call fills more than about youngAge values beyond its own run, and
    grains of more lengths than entries do not keep evicting each other: those turned away
    compute their window as before. No allocation after construction; one thread only. */
class GrainWindowRuns
{
public:
    static constexpr int numEntries = 8;
    static constexpr int maxAges = 1 << 15;       // the longest grain held, samples
    static constexpr int youngAge = 1024;         // how far a call may fill ahead of its run
    static constexpr std::uint32_t idleFinds = 256;   // an entry unused for this many finds may be taken

    /** The window values of ages age .. age + count - 1 of a grain of the shape's window (shape
        0..5, window its points) and progress step, or nullptr when they are not held: the age
        not a whole number or the run past maxAges; the length not held and the grain too old or
        every entry in use; the grain too far past the ages filled. */
    const float* find (const float* window, int shape, double progressStep, double age, int count) noexcept;

private:
    struct Entry
    {
        double progressStep = 0.0;
        std::int32_t shape = -1;
        std::int32_t filled = 0;        // ages 0 .. filled - 1 hold their values
        std::uint32_t lastUse = 0;
    };

    std::array<Entry, numEntries> entries {};
    std::array<float, (std::size_t) numEntries * maxAges> values {};
    std::uint32_t useClock = 0;
    std::int32_t lastFound = 0;
};

/** Zeroes a table of 6 x 2048 floats and fills it with the six shapes, in single precision. */
void buildGrainWindowTable (float* table) noexcept;

/** 0 below 0 (and for NaN), 1 above 1, else x^2 (3 - 2x). */
inline float smoothstep (float x) noexcept
{
    // Two plain selects, so that they compile to max and min instructions without branches.
    x = x > 0.0f ? x : 0.0f;
    x = x < 1.0f ? x : 1.0f;
    return x * x * (3.0f - 2.0f * x);
}

/** The window point at x (0..1) of a shape: shape clamped to 0..5, x truncated to a point, no
    interpolation. x below 0 (or NaN) reads point 0, x above 1 point 2047. */
inline float grainWindowValue (const float* table, int shape, float x) noexcept
{
    shape = std::clamp (shape, 0, GrainWindowTable::numShapes - 1);
    int index = 0;

    if (x > 0.0f)
        index = std::clamp ((int) (std::min (x, 1.0f) * (float) GrainWindowTable::lastPoint),
                            0, GrainWindowTable::lastPoint);

    return table[shape * GrainWindowTable::numPoints + index];
}

inline float grainWindowValue (const GrainWindowTable& table, int shape, float x) noexcept
{
    return grainWindowValue (table.values.data(), shape, x);
}
} // namespace nalvo
