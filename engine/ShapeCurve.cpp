/*
 * Repairs shape curves and supplies the out-of-line parts of evaluate. sanitise establishes what
 * evaluate relies on: at least two points, x ascending from exactly 0 to exactly 1, and bends in
 * range. evaluate then finds a segment, through upperSegmentAt above eight points, and
 * warpedParameter turns the position within it into the Bezier parameter when the handle is off
 * centre.
 */
#include "engine/ShapeCurve.h"

#include <algorithm>
#include <cmath>

namespace nalvo
{
namespace
{
    constexpr ShapeCurvePoint neutralPoint { 0.0f, 0.0f, 0.0f, 0.5f };

    float finiteClamped (float value, float fallback, float low, float high) noexcept
    {
        // An infinite value takes the fallback, not the nearer limit.
        if (! std::isfinite (value))
            return fallback;

        return std::clamp (value, low, high);
    }
} // namespace

int ShapeCurve::upperSegmentAt (float x, int n) const noexcept
{
    // The first point whose x is greater than the input, minus one.
    const auto* first = points.data();
    const auto* upper = std::upper_bound (first, first + n, x,
                                          [] (float value, const ShapeCurvePoint& p) { return value < p.x; });
    return upper == first ? 0 : (int) (upper - first) - 1;
}

float ShapeCurve::warpedParameter (float t, float handle) noexcept
{
    // Solves (1 - 2h)s^2 + 2hs = t in a form that never divides by 1 - 2h, which is 0 at handle
    // 0.5. Handle 0 and t = 0.25 give 0.5 / (1 + 0) = 0.5. t must be above 0, since handle 0 would
    // then give 0 / 0.
    const float h2 = 2.0f * handle;
    return 2.0f * t / (std::sqrt (std::max (0.0f, (1.0f - h2) * 4.0f * t + h2 * h2)) + h2);
}

void ShapeCurve::sanitise()
{
    count = std::clamp ((int) count, 2, maxPoints);
    const int n = count;

    for (int i = 0; i < n; ++i)
    {
        auto& p = points[(size_t) i];
        p.x = finiteClamped (p.x, 0.0f, 0.0f, 1.0f);
        p.y = finiteClamped (p.y, 0.0f, 0.0f, 1.0f);
        p.bend = finiteClamped (p.bend, 0.0f, -1.0f, 1.0f);
        p.handle = finiteClamped (p.handle, 0.5f, 0.0f, 1.0f);
    }

    // Stable, so points sharing an x keep their order and a step keeps its direction.
    std::stable_sort (points.begin(), points.begin() + n,
                      [] (const ShapeCurvePoint& a, const ShapeCurvePoint& b) { return a.x < b.x; });

    points[0].x = 0.0f;
    points[(size_t) n - 1].x = 1.0f;

    // Collapse runs of equal x: keep first and last when they make a step, else the last alone.
    std::array<ShapeCurvePoint, maxPoints> kept {};
    int keptCount = 0;

    for (int runStart = 0; runStart < n;)
    {
        int runEnd = runStart;

        while (runEnd + 1 < n && points[(size_t) runEnd + 1].x == points[(size_t) runStart].x)
            ++runEnd;

        const auto& first = points[(size_t) runStart];
        const auto& last = points[(size_t) runEnd];

        // Heights 0.2, 0.9, 0.6 at one x become 0.2 and 0.6.
        if (runEnd > runStart && first.y != last.y)
            kept[(size_t) keptCount++] = first;

        kept[(size_t) keptCount++] = last;
        runStart = runEnd + 1;
    }

    points = kept;
    count = keptCount;

    // Keep each segment's control height inside 0..1.
    for (int i = 0; i + 1 < keptCount; ++i)
    {
        auto& p = points[(size_t) i];
        const float middle = (p.y + points[(size_t) i + 1].y) * 0.5f;
        // Needs the collapsed list, as the limits depend on the next kept point: heights 0.8 and 1
        // allow bends from -0.9 to 0.1.
        p.bend = std::clamp (p.bend, -middle, 1.0f - middle);
    }

    auto& lastPoint = points[(size_t) keptCount - 1];
    lastPoint.bend = 0.0f;
    lastPoint.handle = 0.5f;

    resetSparePoints (keptCount);
}

ShapeCurve& ShapeCurve::makeDefault() noexcept
{
    points[0] = { 0.0f, 0.0f, 0.0f, 0.5f };
    points[1] = { 1.0f, 1.0f, 0.0f, 0.5f };
    resetSparePoints (2);
    count = 2;
    return *this;
}

void ShapeCurve::resetSparePoints (int firstSpare) noexcept
{
    const int begin = std::clamp (firstSpare, 0, maxPoints);
    const int end = std::min (begin + maxPoints - 2, maxPoints);

    for (int i = begin; i < end; ++i)
        points[(size_t) i] = neutralPoint;
}

bool ShapeCurve::operator== (const ShapeCurve& other) const noexcept
{
    // Spare slots count too, so equal-looking curves match only once those are reset.
    return count == other.count && points == other.points;
}
} // namespace nalvo
