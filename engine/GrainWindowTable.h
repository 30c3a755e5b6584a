#pragma once

#include <algorithm>
#include <array>

namespace nalvo
{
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
