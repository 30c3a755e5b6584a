#pragma once

#include <algorithm>
#include <array>
#include <cmath>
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

    /** The curve's value at x (clamped to 0..1). Expects a sanitised curve; audio-thread safe.
        Inline: shape sources read it for every grain at every modulation step. */
    float evaluate (float x) const noexcept
    {
        const int n = std::clamp ((int) count, 1, maxPoints);

        if (n == 1)
            return points[0].y;

        x = std::isnan (x) ? 0.0f : std::clamp (x, 0.0f, 1.0f);
        const int i = segmentAt (x, n);

        if (i >= n - 1)
            return points[(size_t) i].y;

        const auto& p0 = points[(size_t) i];
        const auto& p1 = points[(size_t) i + 1];
        const float dx = p1.x - p0.x;
        float t = dx > 0.0f ? std::clamp ((x - p0.x) / dx, 0.0f, 1.0f) : 1.0f;

        // The handle moves the control point sideways: solve the Bezier's x for its parameter.
        if (p0.handle != 0.5f && t > 0.0f && t < 1.0f)
            t = warpedParameter (t, p0.handle);

        const float y = p0.y + (p1.y - p0.y) * t + 2.0f * t * (1.0f - t) * p0.bend;
        return std::clamp (y, 0.0f, 1.0f);
    }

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

private:
    /** The segment start for x in 0..1 among n >= 2 points: the last point whose x is <= x, so
        at a vertical step the later point of the pair is chosen. */
    int segmentAt (float x, int n) const noexcept
    {
        if (n > 8)
            return upperSegmentAt (x, n);

        int i = 0;

        for (int j = 1; j < n && points[(size_t) j].x <= x; ++j)
            i = j;

        return i;
    }

    int upperSegmentAt (float x, int n) const noexcept;
    static float warpedParameter (float t, float handle) noexcept;
};
} // namespace nalvo
