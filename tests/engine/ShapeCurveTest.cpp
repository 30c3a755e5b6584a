/*
 * Checks how a curve made of points, bends and handles is repaired by sanitise() and read by
 * evaluate(). A typical test builds a raw curve with curveOf(), repairs it, then compares stored
 * points or sampled values. expectRepaired() gathers the conditions that must hold after a repair,
 * and the tests with oversized and random input run it on their results.
 */
#include "engine/ShapeCurve.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <limits>
#include <vector>

namespace nalvo
{
namespace
{
    // Sets count to the full list size but copies no more than maxPoints entries, so a longer list
    // leaves count above what was stored. Nothing is sorted or clamped here; that is left to
    // sanitise().
    ShapeCurve curveOf (const std::vector<ShapeCurvePoint>& points)
    {
        ShapeCurve curve;
        curve.count = (int) points.size();

        for (size_t i = 0; i < points.size() && i < ShapeCurve::maxPoints; ++i)
            curve.points[i] = points[i];

        return curve;
    }

    // Every property evaluate() and equality rely on after a repair.
    void expectRepaired (const ShapeCurve& curve)
    {
        // Both bounds are fatal because count indexes the array below, at n - 1 and at i + 1. A
        // fatal check leaves only this helper, so the calling test carries on.
        ASSERT_GE (curve.count, 2);
        ASSERT_LE (curve.count, ShapeCurve::maxPoints);
        const int n = curve.count;

        EXPECT_EQ (curve.points[0].x, 0.0f);
        EXPECT_EQ (curve.points[(size_t) n - 1].x, 1.0f);
        // The last point starts no segment, so its bend and handle are held at fixed values rather
        // than left to differ between otherwise equal curves.
        EXPECT_EQ (curve.points[(size_t) n - 1].bend, 0.0f);
        EXPECT_EQ (curve.points[(size_t) n - 1].handle, 0.5f);

        for (int i = 0; i < n; ++i)
        {
            const auto& p = curve.points[(size_t) i];
            // Comparisons with NaN are false, so these range checks reject NaN too.
            EXPECT_TRUE (p.x >= 0.0f && p.x <= 1.0f) << "point " << i;
            EXPECT_TRUE (p.y >= 0.0f && p.y <= 1.0f) << "point " << i;
            EXPECT_TRUE (p.bend >= -1.0f && p.bend <= 1.0f) << "point " << i;
            EXPECT_TRUE (p.handle >= 0.0f && p.handle <= 1.0f) << "point " << i;
        }

        for (int i = 0; i + 1 < n; ++i)
        {
            const auto& a = curve.points[(size_t) i];
            const auto& b = curve.points[(size_t) i + 1];
            EXPECT_LE (a.x, b.x) << "segment " << i;

            if (a.x == b.x)
            {
                // Two points may share an x to form a vertical step, but only with different
                // heights. A third point at that x would lie inside the step.
                EXPECT_NE (a.y, b.y) << "step " << i;

                if (i + 2 < n)
                {
                    EXPECT_NE (b.x, curve.points[(size_t) i + 2].x) << "three points share x at " << i;
                }
            }

            // The middle control height is the mean of the two ends plus the bend. With it and
            // both ends in 0 to 1, a quadratic Bezier cannot leave that range. The small margin
            // absorbs float rounding.
            const float control = (a.y + b.y) * 0.5f + a.bend;
            EXPECT_GE (control, -1.0e-6f) << "segment " << i;
            EXPECT_LE (control, 1.0f + 1.0e-6f) << "segment " << i;
        }

        for (int i = n; i < ShapeCurve::maxPoints; ++i)
            EXPECT_EQ (curve.points[(size_t) i], (ShapeCurvePoint { 0.0f, 0.0f, 0.0f, 0.5f })) << "spare " << i;
    }
} // namespace

TEST (ShapeCurve, DefaultIsTheRisingRamp)
{
    ShapeCurve curve;
    EXPECT_EQ (curve.count, 2);

    for (float x : { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f })
        EXPECT_FLOAT_EQ (curve.evaluate (x), x);

    // Outside 0 to 1 the curve holds its end values instead of extending the ramp.
    EXPECT_EQ (curve.evaluate (-3.0f), 0.0f);
    EXPECT_EQ (curve.evaluate (7.0f), 1.0f);

    // makeDefault restores a used curve completely, spare slots included.
    auto used = curveOf ({ { 0.0f, 0.3f, 0.2f, 0.1f }, { 0.4f, 0.9f, 0.0f, 0.5f }, { 1.0f, 0.0f, 0.0f, 0.5f } });
    used.makeDefault();
    EXPECT_EQ (used, ShapeCurve {});
}

TEST (ShapeCurve, BendIsKeptInsideTheControlRange)
{
    // Both ends sit at 0.2, so a bend of 0.5 puts the control at 0.7, which is legal. Halfway
    // along, the value is 0.25 * 0.2 + 0.5 * 0.7 + 0.25 * 0.2 = 0.45.
    auto curve = curveOf ({ { 0.0f, 0.2f, 0.5f, 0.5f }, { 1.0f, 0.2f, 0.0f, 0.5f } });
    curve.sanitise();
    EXPECT_FLOAT_EQ (curve.points[0].bend, 0.5f);
    EXPECT_FLOAT_EQ (curve.evaluate (0.5f), 0.45f);

    // A bend of 0.9 would lift the control to 1.1, so it is cut to 0.8. Likewise -0.9 below is
    // raised to -0.2, where the control is 0.
    curve.points[0].bend = 0.9f;
    curve.sanitise();
    EXPECT_FLOAT_EQ (curve.points[0].bend, 0.8f);

    curve.points[0].bend = -0.9f;
    curve.sanitise();
    EXPECT_FLOAT_EQ (curve.points[0].bend, -0.2f);
}

TEST (ShapeCurve, VerticalStepTakesTheLaterPointOnBothSearchPaths)
{
    // Short curve: linear scan.
    auto shortCurve = curveOf ({ { 0.0f, 0.0f, 0.0f, 0.5f }, { 0.5f, 0.0f, 0.0f, 0.5f },
                                 { 0.5f, 1.0f, 0.0f, 0.5f }, { 1.0f, 1.0f, 0.0f, 0.5f } });
    shortCurve.sanitise();
    ASSERT_EQ (shortCurve.count, 4);
    EXPECT_EQ (shortCurve.evaluate (0.5f), 1.0f);
    EXPECT_EQ (shortCurve.evaluate (0.49f), 0.0f);

    // More than eight points: binary search, same answers.
    std::vector<ShapeCurvePoint> points;
    // 0.1f * 5 rounds to exactly 0.5f, so the sixth point shares its x with the one pushed next
    // and the two form the step. The list ends up with 12 points.
    for (int i = 0; i <= 5; ++i)
        points.push_back ({ 0.1f * (float) i, 0.0f, 0.0f, 0.5f });
    points.push_back ({ 0.5f, 1.0f, 0.0f, 0.5f });
    for (int i = 6; i <= 10; ++i)
        points.push_back ({ 0.1f * (float) i, 1.0f, 0.0f, 0.5f });

    auto longCurve = curveOf (points);
    longCurve.sanitise();
    ASSERT_GT (longCurve.count, 8);
    EXPECT_EQ (longCurve.evaluate (0.5f), 1.0f);
    EXPECT_EQ (longCurve.evaluate (0.49f), 0.0f);
    EXPECT_EQ (longCurve.evaluate (1.0f), 1.0f);

    // The step 0.0625 is a power of two, so the sums are exact and x lands on 0.5 itself.
    for (float x = 0.0f; x <= 1.0f; x += 0.0625f)
    {
        const float expected = x >= 0.5f ? 1.0f : 0.0f;
        EXPECT_EQ (longCurve.evaluate (x), expected) << x;
    }
}

TEST (ShapeCurve, HandleWarpsTimeOnly)
{
    auto curve = curveOf ({ { 0.0f, 0.0f, 0.0f, 0.0f }, { 1.0f, 1.0f, 0.0f, 0.5f } });
    curve.sanitise();

    // handle 0: s = sqrt (t)
    for (float x : { 0.04f, 0.25f, 0.64f })
        EXPECT_NEAR (curve.evaluate (x), std::sqrt (x), 1.0e-6f);

    EXPECT_EQ (curve.evaluate (0.0f), 0.0f);
    EXPECT_EQ (curve.evaluate (1.0f), 1.0f);

    // The warp solves the Bezier's x: with handle h the point at parameter s lies at
    // x = 2 s (1 - s) h + s^2, so evaluating there returns y = s on a straight ramp.
    curve.points[0].handle = 0.8f;
    for (float s : { 0.2f, 0.5f, 0.9f })
    {
        // For s = 0.5 this gives x = 0.4 + 0.25 = 0.65, where the curve must read 0.5.
        const float x = 2.0f * s * (1.0f - s) * 0.8f + s * s;
        EXPECT_NEAR (curve.evaluate (x), s, 1.0e-5f) << s;
    }
}

TEST (ShapeCurve, SanitiseRepairsCountsAndRuns)
{
    ShapeCurve empty;
    empty.points[0] = { 0.4f, 0.3f, 0.0f, 0.5f };
    empty.points[1] = { 0.6f, 0.7f, 0.0f, 0.5f };
    empty.count = 0;
    empty.sanitise();
    ASSERT_EQ (empty.count, 2);
    EXPECT_EQ (empty.points[0].x, 0.0f);
    EXPECT_EQ (empty.points[1].x, 1.0f);

    // Count 100 uses the first 64 slots.
    ShapeCurve many;
    // Dividing by 63 spreads the 64 points from exactly 0 to 1 with no shared x, so there is no
    // run to merge and none may be lost.
    for (int i = 0; i < ShapeCurve::maxPoints; ++i)
        many.points[(size_t) i] = { (float) i / 63.0f, 0.5f, 0.0f, 0.5f };
    many.count = 100;
    many.sanitise();
    EXPECT_EQ (many.count, 64);
    expectRepaired (many);

    // A run with equal ends collapses to its last point; with different ends keeps both ends.
    auto same = curveOf ({ { 0.0f, 0.0f, 0.0f, 0.5f }, { 0.3f, 0.1f, 0.0f, 0.5f }, { 0.3f, 0.5f, 0.0f, 0.5f },
                           { 0.3f, 0.1f, 0.0f, 0.5f }, { 1.0f, 1.0f, 0.0f, 0.5f } });
    same.sanitise();
    ASSERT_EQ (same.count, 3);
    EXPECT_EQ (same.points[1].x, 0.3f);
    EXPECT_EQ (same.points[1].y, 0.1f);

    auto step = curveOf ({ { 0.0f, 0.0f, 0.0f, 0.5f }, { 0.3f, 0.1f, 0.0f, 0.5f }, { 0.3f, 0.5f, 0.0f, 0.5f },
                           { 0.3f, 0.9f, 0.0f, 0.5f }, { 1.0f, 1.0f, 0.0f, 0.5f } });
    // The run at 0.3 has heights 0.1, 0.5 and 0.9. Only the middle one goes, so five points become
    // four.
    step.sanitise();
    ASSERT_EQ (step.count, 4);
    EXPECT_EQ (step.points[1].y, 0.1f);
    EXPECT_EQ (step.points[2].y, 0.9f);
    expectRepaired (step);
}

TEST (ShapeCurve, SortIsStableForEqualX)
{
    // The two points at 0.5 must keep their listed order. Swapped, the step would turn round and
    // evaluate (0.5) would give 0.2, since the later point wins.
    auto curve = curveOf ({ { 1.0f, 1.0f, 0.0f, 0.5f }, { 0.5f, 0.2f, 0.0f, 0.5f },
                            { 0.0f, 0.0f, 0.0f, 0.5f }, { 0.5f, 0.8f, 0.0f, 0.5f } });
    curve.sanitise();
    ASSERT_EQ (curve.count, 4);
    EXPECT_EQ (curve.points[1].y, 0.2f);
    EXPECT_EQ (curve.points[2].y, 0.8f);
    EXPECT_FLOAT_EQ (curve.evaluate (0.5f), 0.8f);
}

TEST (ShapeCurve, HostilePointListsAreRepaired)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* name;
        ShapeCurve curve;
    };

    std::vector<Case> cases;

    {
        ShapeCurve c;
        c.count = 5;
        for (int i = 0; i < 5; ++i)
            c.points[(size_t) i] = { nan, nan, nan, nan };
        cases.push_back ({ "all NaN", c });
    }
    {
        ShapeCurve c = curveOf ({ { inf, -inf, inf, -inf }, { -inf, inf, -inf, inf }, { 0.5f, nan, 3.0f, 9.0f } });
        cases.push_back ({ "infinities", c });
    }
    {
        ShapeCurve c = curveOf ({ { 0.9f, 0.1f, 0.7f, 0.2f }, { 0.2f, 0.9f, -0.7f, 0.9f }, { 0.6f, 0.5f, 1.0f, 0.0f },
                                  { 0.1f, 0.0f, -1.0f, 1.0f }, { 0.4f, 1.0f, 0.3f, 0.3f } });
        cases.push_back ({ "unsorted", c });
    }
    {
        ShapeCurve c;
        for (auto& p : c.points)
            p = { 0.5f, 0.5f, 0.9f, 0.5f };
        // All slots are alike, so the repair has one distinct point to work from while a curve
        // needs two.
        c.count = 1000;
        cases.push_back ({ "1000 points, all at one x", c });
    }
    {
        ShapeCurve c;
        c.count = -7;
        cases.push_back ({ "negative count", c });
    }
    {
        // The fixed seed makes a failing random case repeat on the next run.
        juce::Random random (1234);
        for (int k = 0; k < 50; ++k)
        {
            ShapeCurve c;
            // The upper end is exclusive, so counts run from -5 to 999. Every slot is filled
            // whatever the count, which leaves stale values for the repair to clear when the count
            // is small.
            c.count = random.nextInt ({ -5, 1000 });
            for (auto& p : c.points)
            {
                // Values well outside the ranges, a few exact duplicates and NaNs.
                const auto wild = [&random] { return random.nextInt (10) == 0 ? nan : random.nextFloat() * 4.0f - 1.5f; };
                // About half the x values fall on 0, 0.25, 0.5, 0.75 or 1, which makes runs of
                // equal x common. The other values lie between -1.5 and 2.5 or are NaN.
                p = { random.nextBool() ? 0.25f * (float) random.nextInt (5) : wild(), wild(), wild(), wild() };
            }
            cases.push_back ({ "random", c });
        }
    }

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.curve.sanitise();
        expectRepaired (c.curve);

        for (float x = 0.0f; x <= 1.0f; x += 0.01f)
        {
            const float y = c.curve.evaluate (x);
            ASSERT_TRUE (y >= 0.0f && y <= 1.0f) << "x " << x << " gives " << y;
        }

        // A repaired curve is a fixed point of the repair.
        auto again = c.curve;
        again.sanitise();
        EXPECT_EQ (again, c.curve);
    }
}

TEST (ShapeCurve, EqualityCoversSpareSlotsAndNaN)
{
    ShapeCurve a, b;
    EXPECT_EQ (a, b);

    b.points[40].y = 0.25f;   // a stale spare slot makes the curves differ
    EXPECT_NE (a, b);

    b = a;
    // The slots all match here, so count alone must make the difference.
    b.count = 3;
    EXPECT_NE (a, b);

    ShapeCurve withNaN;
    // NaN is unequal to itself, so a curve holding one differs even from its own copy.
    withNaN.points[0].bend = std::numeric_limits<float>::quiet_NaN();
    const auto copy = withNaN;
    EXPECT_NE (withNaN, copy);
}
} // namespace nalvo
