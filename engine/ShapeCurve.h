#pragma once

#include <array>
#include <cstdint>

namespace nalvo
{
/** One point of a drawable shape curve. */
struct ShapeCurvePoint
{
    float x = 0.0f;        // 0..1
    float y = 0.0f;        // 0..1
    float bend = 0.0f;     // -1..1: lifts or lowers the middle of the segment that starts here
    float handle = 0.5f;   // 0..1: time warp of that segment; 0.5 is straight-timed

    bool operator== (const ShapeCurvePoint& other) const noexcept
    {
        return x == other.x && y == other.y && bend == other.bend && handle == other.handle;
    }

    bool operator!= (const ShapeCurvePoint& other) const noexcept { return ! (*this == other); }
};

/** The curve of a shape modulator or of a random modulator's probability shape.

    A plain fixed-size value: copied by value and safe to hand to the audio thread.
    Each segment is a quadratic Bezier whose control point sits at
    x[i] + handle[i] * (x[i+1] - x[i]) and (y[i] + y[i+1]) / 2 + bend[i].

    A default-constructed curve is the rising ramp that makeDefault() writes.
*/
struct ShapeCurve
{
    static constexpr int maxPoints = 64;

    std::array<ShapeCurvePoint, maxPoints> points { { { 0.0f, 0.0f, 0.0f, 0.5f },
                                                      { 1.0f, 1.0f, 0.0f, 0.5f } } };
    std::int32_t count = 2;

    /** The curve's value at x (clamped to 0..1). Expects a sanitised curve; audio-thread safe. */
    float evaluate (float x) const noexcept;

    /** Repairs the curve in place: finite clamped values, x ascending from 0 to 1, at most two
        points per x, bends kept inside 0..1, spare slots reset. Message thread only. */
    void sanitise();

    /** Makes this the rising ramp (0, 0) to (1, 1) with spare slots reset; returns *this. */
    ShapeCurve& makeDefault() noexcept;

    /** Writes the neutral point {0, 0, 0, 0.5} into the 62 slots starting at firstSpare
        (never past the last slot). */
    void resetSparePoints (int firstSpare) noexcept;

    /** All 64 slots and the count equal (float equality, so NaN never matches). */
    bool operator== (const ShapeCurve& other) const noexcept;
    bool operator!= (const ShapeCurve& other) const noexcept { return ! (*this == other); }
};
} // namespace nalvo
