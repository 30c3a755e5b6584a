/*
 * Checks the engine's pure maths helpers and the zero-crossing search against results worked out
 * by hand. Most tests run a small table of cases through one function, with rows picked for the
 * edges: ends of ranges, wrap points, NaN, empty input and counts of zero. Where a wrap, a clamp
 * or an unchanged value must be exact, the comparison is exact; elsewhere a tolerance is used. The
 * tests share no state: each builds its own snapshots, markers and buffers, with two small
 * builders for marker lists and zeroed offsets.
 */
#include "engine/EngineMath.h"
#include "engine/EngineSnapshots.h"
#include "engine/ZeroCrossings.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace nalvo
{
namespace
{
    // The float just under 1 (1 - 2^-24). Wraps that promise a result below 1 are compared with it
    // exactly, because a tiny negative input would otherwise round up to 1.0f.
    constexpr float largestBelowOne = 0.99999994f;

    // Appends the positions in the order given, without sorting or checking them against
    // maxMarkers, so callers list few and in ascending order. The other fields keep their
    // defaults.
    domain::MaterialMarkerSnapshot markersAt (std::initializer_list<double> positions)
    {
        domain::MaterialMarkerSnapshot markers;
        for (double p : positions)
            markers.positions[(size_t) markers.count++] = p;
        return markers;
    }

    std::array<float, EngineMath::numTargets> noOffsets() { return {}; }
} // namespace

TEST (EngineMath, IntervalAndDensityMaps)
{
    // The rows fit straight lines between points at 0, 0.25, 0.5, 0.75 and 1. At 0.125 the
    // interval is halfway between 2000 and 500, so 1250; at 0.875 the density is halfway between 4
    // and 64, so 34. Inputs outside 0..1 give the value of the nearer end.
    struct Case { float v; double interval; double density; };
    const Case cases[] {
        { 0.0f, 2000.0, 0.25 }, { 0.125f, 1250.0, 0.375 }, { 0.25f, 500.0, 0.5 }, { 0.5f, 125.0, 1.0 },
        { 0.75f, 50.0, 4.0 },   { 0.875f, 35.0, 34.0 },    { 1.0f, 20.0, 64.0 },
        { -2.0f, 2000.0, 0.25 }, { 3.0f, 20.0, 64.0 },
    };

    for (const auto& c : cases)
    {
        EXPECT_NEAR (EngineMath::freeIntervalMs (c.v), c.interval, 1.0e-9) << c.v;
        EXPECT_NEAR (EngineMath::densityForValue (c.v), c.density, 1.0e-9) << c.v;
    }

    // NaN has to land on a usable interval; it counts as 0 and gives the longest one.
    EXPECT_EQ (EngineMath::freeIntervalMs (std::numeric_limits<float>::quiet_NaN()), 2000.0);
}

TEST (EngineMath, DivisionAndStepIndices)
{
    // Indices run from 1 to 15, never 0, and values outside 0..1 take the end entries. The map is
    // not even: the lower half covers 1 to 6, the upper half 6 to 15.
    const std::pair<float, int> divisions[] { { 0.0f, 1 }, { 0.08f, 1 }, { 0.09f, 2 }, { 0.5f, 6 },
                                              { 0.75f, 12 }, { 1.0f, 15 }, { 5.0f, 15 }, { -1.0f, 1 } };
    for (auto [v, index] : divisions)
        EXPECT_EQ (EngineMath::syncDivisionIndex (v), index) << v;

    // The rows fit rounding the wrapped position times n - 1. With n = 5, 0.124 * 4 = 0.496 gives
    // 0 and 0.125 * 4 = 0.5 gives 1; -0.25 wraps to 0.75 and gives 3. Exactly 1.0 is not wrapped
    // to 0 but picks the last step, and n = 0 gives 0.
    struct Step { double position; int n; int index; };
    const Step steps[] { { 1.25, 5, 1 }, { 0.5, 1, 0 }, { 0.5, 0, 0 }, { 1.0, 5, 4 },
                         { -0.25, 5, 3 }, { 0.124, 5, 0 }, { 0.125, 5, 1 }, { 0.999, 3, 2 } };
    for (const auto& s : steps)
        EXPECT_EQ (EngineMath::stepIndex (s.position, s.n), s.index) << s.position << " of " << s.n;
}

TEST (EngineMath, MarkerSegmentInsideTheWindow)
{
    const auto markers = markersAt ({ 0.1, 0.3, 0.5, 0.7, 0.9 });

    // Window [0.3, 0.8): 0.3 is inside (first marker >= start), 0.9 is not.
    auto first = EngineMath::markerSegmentAt (markers, 0.0, 0.3, 0.8);
    // 0.3, 0.5 and 0.7 are counted. The index is relative to the window, so marker 0.3 is 0 here
    // although it is second in the list.
    EXPECT_EQ (first.count, 3);
    EXPECT_EQ (first.index, 0);
    EXPECT_EQ (first.start, 0.3);
    EXPECT_EQ (first.position, 0.3);
    EXPECT_EQ (first.end, 0.5);

    auto last = EngineMath::markerSegmentAt (markers, 1.0, 0.3, 0.8);
    EXPECT_EQ (last.index, 2);
    EXPECT_EQ (last.start, 0.7);
    EXPECT_EQ (last.end, 0.8);   // the last segment ends at the window's end

    // A marker exactly at the window's end is outside.
    EXPECT_EQ (EngineMath::markerSegmentAt (markers, 0.5, 0.2, 0.7).count, 2);

    // No marker in the window, disabled markers, no markers: the window itself.
    auto disabled = markers;
    // The positions and the count stay filled, so only the flag can cause the fallback below.
    disabled.enabled = false;

    // The first window lies between the markers 0.3 and 0.5 and contains neither. Index -1 with
    // count 0 is the sign for "no segment"; the position is then interpolated over the window,
    // here 0.31 + 0.18 * 0.5 = 0.4.
    for (const auto& [set, start, end] : { std::tuple { markers, 0.31, 0.49 }, std::tuple { disabled, 0.0, 1.0 },
                                           std::tuple { domain::MaterialMarkerSnapshot {}, 0.0, 1.0 } })
    {
        const auto segment = EngineMath::markerSegmentAt (set, 0.5, start, end);
        EXPECT_EQ (segment.index, -1);
        EXPECT_EQ (segment.count, 0);
        EXPECT_DOUBLE_EQ (segment.position, start + (end - start) * 0.5);
        EXPECT_EQ (segment.start, start);
        EXPECT_EQ (segment.end, end);
    }

    // A hostile count never reads past the positions.
    auto broken = markers;
    broken.count = 100000;
    const auto clamped = EngineMath::markerSegmentAt (broken, 0.5, 0.0, 1.0);
    // Only the limits are checked, because the slots after the fifth marker were never set by this
    // test. The next check also holds for the fallback, where -1 is less than 0.
    EXPECT_LE (clamped.count, domain::MaterialMarkerSnapshot::maxMarkers);
    EXPECT_LT (clamped.index, clamped.count);
}

TEST (EngineMath, FragmentRegion)
{
    // Without markers: the reversed window in samples, the fractional position.
    auto plain = EngineMath::fragmentRegion (nullptr, 1.25f, 0.6, 0.2, 1000.0, 48.0);
    // The bounds 0.6 and 0.2 are swapped before scaling by 1000 samples, and 1.25 keeps only its
    // fraction.
    EXPECT_DOUBLE_EQ (plain.start, 200.0);
    EXPECT_DOUBLE_EQ (plain.end, 600.0);
    EXPECT_FLOAT_EQ (plain.position, 0.25f);
    EXPECT_EQ (plain.index, -1);

    // Short windows are widened to the minimum length, but not past the material.
    auto narrow = EngineMath::fragmentRegion (nullptr, 0.0f, 0.5, 0.51, 1000.0, 48.0);
    // The window covers samples 500 to 510, shorter than the minimum of 48, so the end moves to
    // 500 + 48.
    EXPECT_DOUBLE_EQ (narrow.end, 548.0);
    auto atEnd = EngineMath::fragmentRegion (nullptr, 0.0f, 0.99, 0.995, 1000.0, 48.0);
    // 990 + 48 would pass the material's 1000 samples. The end stops there and the start is not
    // moved back, so a region can be shorter than the minimum.
    EXPECT_DOUBLE_EQ (atEnd.start, 990.0);
    EXPECT_DOUBLE_EQ (atEnd.end, 1000.0);

    // A tiny negative position wraps to just below 1, never to 1.
    EXPECT_EQ (EngineMath::fragmentRegion (nullptr, -1.0e-9f, 0.0, 1.0, 1000.0, 48.0).position, largestBelowOne);

    // With markers: the chosen segment in whole samples, read from its start.
    const auto markers = markersAt ({ 0.25, 0.5, 0.75 });
    auto segment = EngineMath::fragmentRegion (&markers, 0.5f, 0.0, 1.0, 1001.0, 48.0);
    EXPECT_EQ (segment.index, 1);
    EXPECT_EQ (segment.count, 3);
    // Edges are rounded inwards: 500.5 becomes 501 and 750.75 becomes 750, so no sample outside
    // the segment is read. The 1e-6 keeps a product that is a whole number but for rounding error
    // from skipping to the next sample.
    EXPECT_DOUBLE_EQ (segment.start, std::ceil (0.5 * 1001.0 - 1.0e-6));
    EXPECT_DOUBLE_EQ (segment.end, std::floor (0.75 * 1001.0 + 1.0e-6));
    // The position was used up in choosing the segment, so playback begins at the segment's start.
    EXPECT_EQ (segment.position, 0.0f);

    // A position above 1 selects with its wrapped value (1.25 -> 0.25 of three markers -> 1).
    EXPECT_EQ (EngineMath::fragmentRegion (&markers, 1.25f, 0.0, 1.0, 1000.0, 48.0).index, 1);

    // Markers that miss the window leave the widened plain region, with the count 0.
    auto missed = EngineMath::fragmentRegion (&markers, 0.0f, 0.3, 0.31, 1000.0, 48.0);
    EXPECT_EQ (missed.index, -1);
    EXPECT_DOUBLE_EQ (missed.end, 348.0);
}

TEST (EngineMath, LayerChoiceAndFixedSources)
{
    // The value is spread over the enabled layers only. With layers 2 and 5 on, the switch is at
    // 0.5, and the disabled layers take up no share of the range.
    const bool twoAndFive[6] { false, false, true, false, false, true };
    EXPECT_EQ (EngineMath::pickEnabledLayer (1.0f, twoAndFive), 5);
    EXPECT_EQ (EngineMath::pickEnabledLayer (0.0f, twoAndFive), 2);
    EXPECT_EQ (EngineMath::pickEnabledLayer (0.49f, twoAndFive), 2);
    EXPECT_EQ (EngineMath::pickEnabledLayer (0.5f, twoAndFive), 5);
    EXPECT_EQ (EngineMath::pickEnabledLayer (-4.0f, twoAndFive), 2);

    // With nothing to choose from the result is -1, which callers must test before using it as an
    // index.
    const bool none[6] {};
    EXPECT_EQ (EngineMath::pickEnabledLayer (0.5f, none), -1);

    const bool all[6] { true, true, true, true, true, true };
    EXPECT_EQ (EngineMath::pickEnabledLayer (0.999f, all), 5);
    EXPECT_EQ (EngineMath::pickEnabledLayer (0.17f, all), 1);

    // Kinds 2 to 7 map to kind - 2. Those on either side have no fixed source and give -1.
    const std::pair<int, int> kinds[] { { 0, -1 }, { 1, -1 }, { 2, 0 }, { 5, 3 }, { 7, 5 }, { 8, -1 }, { -1, -1 } };
    for (auto [kind, index] : kinds)
        EXPECT_EQ (EngineMath::fixedSourceIndex (kind), index) << kind;
}

TEST (EngineMath, OffsetPhase)
{
    // Loop 0 holds at the end, 1 wraps at 1 and 2 runs there and back with a period of 2. Degrees
    // are a share of the whole period, so 90 adds 0.25 in the first two modes but 0.5 in
    // ping-pong. Degrees that are not finite count as 0.
    struct Case { double phase; int loop; float degrees; float expected; };
    const Case cases[] {
        { 0.9, 0, 180.0f, 1.0f },       // loop off holds the end
        { 0.25, 0, 90.0f, 0.5f },
        { 0.75, 2, 90.0f, 0.75f },      // ping-pong: 0.75 + 0.5 = 1.25 folds to 0.75
        { 0.5, 2, 0.0f, 0.5f },
        { 1.5, 2, 0.0f, 0.5f },
        { 1.9, 2, 90.0f, 0.4f },        // 2.4 wraps to 0.4
        { 0.75, 1, 90.0f, 0.0f },       // exactly 1 wraps to 0
        { 0.5, 1, 270.0f, 0.25f },
        { 0.5, 1, 360.0f, 0.5f },       // 360 counts as 0
        { 0.5, 1, 720.0f, 0.5f },       // clamped to 360, so also 0
        { 0.5, 1, -90.0f, 0.5f },       // clamped to 0
        { 0.5, 1, std::numeric_limits<float>::quiet_NaN(), 0.5f },
        { 0.5, 1, std::numeric_limits<float>::infinity(), 0.5f },
        { 3.25, 1, 0.0f, 0.25f },
        { 1.0 - 1.0e-12, 1, 0.0f, 0.0f },  // rounds to 1 as float
    };

    for (const auto& c : cases)
        EXPECT_NEAR (EngineMath::offsetPhase (c.phase, c.loop, c.degrees), c.expected, 1.0e-6f)
            << "phase " << c.phase << " loop " << c.loop << " degrees " << c.degrees;

    // The upper limits differ by mode: a held phase and the turning point of ping-pong may be
    // exactly 1, while a looping phase must stay below it.
    for (double phase = 0.0; phase < 3.0; phase += 0.01)
    {
        EXPECT_LE (EngineMath::offsetPhase (phase, 0, 300.0f), 1.0f);
        const float on = EngineMath::offsetPhase (phase, 1, 300.0f);
        EXPECT_TRUE (on >= 0.0f && on < 1.0f) << phase;
        const float pingPong = EngineMath::offsetPhase (phase, 2, 300.0f);
        EXPECT_TRUE (pingPong >= 0.0f && pingPong <= 1.0f) << phase;
    }
}

TEST (EngineMath, WrapPhaseEqualsRemainderPlusPeriod)
{
    // The floor-based wrap must give exactly what fmod with a negative remainder moved up by the
    // period gives, including where that sum rounds to the period itself.
    const auto reference = [] (double v, double period)
    {
        // fmod keeps the sign of v, so -0.25 with period 1 leaves -0.25, which moves up to 0.75.
        const double r = std::fmod (v, period);
        return r < 0.0 ? r + period : r;
    };

    const double denormal = std::numeric_limits<double>::denorm_min();
    // Covers whole and halfway turns, magnitudes where doubles no longer hold a fraction,
    // denormals and the neighbours of the wrap points. An odd number above 2^52 must still leave 1
    // for period 2.
    const double values[] {
        0.0, 0.25, 0.999999999, 1.0, 1.5, 2.0, 2.0000000001, 3.75, 1.0e6 + 0.125, 123456789.987654321,
        std::ldexp (1.0, 52) + 1.0, std::ldexp (1.0, 60), 1.0e300,
        -1.0e-300, -1.0e-17, -denormal, -0.25, -1.0, -1.5, -2.0, -7.3, -1.0e6 - 0.375, -1.0e300,
        denormal, std::nextafter (1.0, 0.0), std::nextafter (2.0, 0.0), std::nextafter (-1.0, 0.0),
    };

    for (const double period : { 1.0, 2.0 })
    {
        for (const double v : values)
        {
            const double wrapped = EngineMath::wrapPhase (v, period);
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of a zero result, such as the
            // one fmod gives for -1.0, is not fixed here.
            EXPECT_EQ (wrapped, reference (v, period)) << "v " << v << " period " << period;
            // The upper limit is inclusive because -1e-17 + 1.0 rounds to 1.0. Callers that need a
            // result below the period must handle that case themselves.
            EXPECT_TRUE (wrapped >= 0.0 && wrapped <= period) << "v " << v << " period " << period;
        }

        // A sweep over many turns in both directions.
        for (int i = -4000; i <= 4000; ++i)
        {
            // The small extra term shifts the values off a regular grid. The sweep reaches about
            // 55 turns each way for period 1 and half as many for period 2.
            const double v = (double) i * 0.0137 + 1.0e-9 * (double) (i % 7);
            EXPECT_EQ (EngineMath::wrapPhase (v, period), reference (v, period)) << "v " << v << " period " << period;
        }
    }
}

TEST (EngineMath, OffsetPosition)
{
    // The result is not confined to 0..1: 2.1 here and -0.25 below are returned as they are.
    EXPECT_FLOAT_EQ (EngineMath::offsetPosition (1.5f, 0.9f, 0.1f, 0.5f), 2.1f);
    EXPECT_FLOAT_EQ (EngineMath::offsetPosition (0.5f, -3.0f, 0.0f, 0.5f), 0.0f);
    EXPECT_FLOAT_EQ (EngineMath::offsetPosition (-1.0f, 0.25f, -0.5f, 0.0f), -0.25f);
}

TEST (EngineMath, ModulatedFracture)
{
    EngineParameterSnapshot snapshot;
    snapshot.fractureProbe = 0.2f;
    snapshot.fractureMagnify = 0.9f;
    snapshot.fractureFragment = -0.5f;
    snapshot.fracturePitch = 10.0f;
    snapshot.fracturePan = 0.0f;
    snapshot.fractureFadeIn = 0.3f;
    snapshot.fractureFadeOut = 0.4f;
    snapshot.fractureShape = 2;

    // The array is indexed by modulation target: 12 to 15 are the fracture's probe, magnify,
    // fragment and pitch, and 70 is its pan.
    auto offsets = noOffsets();
    offsets[12] = 0.3f;    // probe moves by the offset itself
    offsets[13] = 0.5f;    // clamped at 1
    offsets[14] = 0.25f;
    offsets[15] = 20.0f;   // semitones, clamped at 24
    offsets[70] = 0.25f;   // pan moves by twice the offset

    const auto fv = EngineMath::modulatedFracture (snapshot, offsets.data());
    EXPECT_NEAR (fv.probe, 0.5f, 1.0e-6f);
    EXPECT_NEAR (fv.magnify, 1.0f, 1.0e-6f);
    EXPECT_NEAR (fv.fragment, -0.25f, 1.0e-6f);
    // 10 + 20 = 30 semitones, cut to 24.
    EXPECT_NEAR (fv.pitch, 24.0f, 1.0e-5f);
    EXPECT_NEAR (fv.pan, 0.5f, 1.0e-6f);
    // The fades and the shape are copied from the snapshot, hence the exact comparison.
    EXPECT_EQ (fv.fadeIn, 0.3f);
    EXPECT_EQ (fv.fadeOut, 0.4f);
    EXPECT_EQ (fv.shape, 2);

    // The temporary array lives until the end of this full statement, so the pointer is valid
    // during the call. It must not be kept afterwards.
    const auto unmodulated = EngineMath::modulatedFracture (snapshot, noOffsets().data());
    EXPECT_NEAR (unmodulated.probe, 0.2f, 1.0e-6f);
    EXPECT_NEAR (unmodulated.pitch, 10.0f, 1.0e-5f);
}

TEST (EngineMath, FractureFromItsUnmovedValuesIsTheSame)
{
    // Only targets with a nonzero offset are converted again; the rest must keep their bits.
    EngineParameterSnapshot snapshot;
    snapshot.fractureProbe = 0.37f;
    snapshot.fractureMagnify = -0.81f;
    snapshot.fractureFragment = 0.13f;
    snapshot.fracturePitch = -7.3f;
    snapshot.fracturePan = 0.61f;
    snapshot.fractureFadeIn = 0.3f;
    snapshot.fractureShape = 4;
    // A null offsets pointer means no modulation. This result is the starting point for the
    // three-argument overload below.
    const auto unmoved = EngineMath::modulatedFracture (snapshot, nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case { int target; float offset; };
    // Covers no offsets, each target alone, negative zero (which compares equal to zero and so
    // counts as unmoved), non-finite offsets and all five targets together with some out of range.
    // Both overloads must treat each of them alike.
    const std::vector<std::vector<Case>> cases {
        {},
        { { 12, 0.21f } }, { { 13, -0.4f } }, { { 14, 0.7f } }, { { 15, 3.3f } }, { { 70, -0.2f } },
        { { 12, -0.0f }, { 15, -0.0f } },
        { { 12, nan }, { 13, inf }, { 14, -inf } },
        { { 12, 0.1f }, { 13, 0.2f }, { 14, -0.3f }, { 15, 30.0f }, { 70, 0.9f } },
    };

    for (size_t i = 0; i < cases.size(); ++i)
    {
        auto offsets = noOffsets();

        for (const auto& c : cases[i])
            offsets[(size_t) c.target] = c.offset;

        const auto full = EngineMath::modulatedFracture (snapshot, offsets.data());
        const auto quick = EngineMath::modulatedFracture (unmoved, snapshot, offsets.data());
        // The byte comparison reports no values, so the case index in the trace is what identifies
        // a failing row.
        SCOPED_TRACE (i);
        // Compares bits rather than values: 0.0 and -0.0 differ, and identical NaNs match. It
        // covers the whole object, so padding bytes in FractureValues would be compared too.
        EXPECT_EQ (std::memcmp (&full, &quick, sizeof (FractureValues)), 0);
    }
}

TEST (EngineMath, FractureOffsetsOnLayerValues)
{
    FractureValues fv;
    fv.probe = 0.25f;
    fv.magnify = -0.5f;
    fv.pitch = 12.0f;
    fv.fragment = 0.5f;

    // Works on normalised values. Pitch spans 48 semitones from -24 to 24, so 12 adds 0.25 to
    // parameter 2. Fragment moves parameter 8 by a share of the remaining distance: 0.6 + 0.4 *
    // 0.5 = 0.8. Parameter 3 has no fracture counterpart here and is unchanged.
    EXPECT_FLOAT_EQ (EngineMath::applyFractureOffset (0, 0.5f, fv), 0.75f);
    EXPECT_FLOAT_EQ (EngineMath::applyFractureOffset (1, 0.25f, fv), -0.25f);   // not clamped
    EXPECT_FLOAT_EQ (EngineMath::applyFractureOffset (2, 0.5f, fv), 0.75f);
    EXPECT_FLOAT_EQ (EngineMath::applyFractureOffset (8, 0.6f, fv), 0.8f);      // towards 1
    EXPECT_FLOAT_EQ (EngineMath::applyFractureOffset (3, 0.4f, fv), 0.4f);

    fv.fragment = -3.0f;   // clamped to -1: all the way to 0
    EXPECT_FLOAT_EQ (EngineMath::applyFractureOffset (8, 0.6f, fv), 0.0f);

    fv.fragment = 0.0f;
    // This one takes the parameter's own unit: a tune of 0 semitones is 0.5 normalised, and the
    // pitch of 12 makes it 0.75.
    EXPECT_FLOAT_EQ (EngineMath::normalisedWithFracture (0, 0.5f, fv), 0.75f);
    EXPECT_NEAR (EngineMath::normalisedWithFracture (2, 0.0f, fv), 0.75f, 1.0e-6f);
}

TEST (EngineMath, ModulatedNormalisedWrapsOrClamps)
{
    const FractureValues none;

    // Probe wraps, never reaching 1.
    EXPECT_NEAR (EngineMath::modulatedNormalised (0, 0.9f, none, 0.3f), 0.2f, 1.0e-6f);
    // -1e-9 wraps to 1 - 1e-9, which a float rounds to 1, so the result must be brought down to
    // the largest value below it. The next line shows the other side: a sum of exactly 1 becomes
    // 0.
    EXPECT_EQ (EngineMath::modulatedNormalised (0, 0.0f, none, -1.0e-9f), largestBelowOne);
    EXPECT_EQ (EngineMath::modulatedNormalised (0, 0.5f, none, 0.5f), 0.0f);

    // Tune: fracture pitch and the offset both in semitones; clamped.
    FractureValues up;
    up.pitch = 12.0f;
    // 0 + 12 + 6 = 18 semitones, and (18 + 24) / 48 = 0.875.
    EXPECT_FLOAT_EQ (EngineMath::modulatedNormalised (2, 0.0f, up, 6.0f), 0.875f);
    EXPECT_EQ (EngineMath::modulatedNormalised (2, 0.0f, up, 24.0f), 1.0f);
    EXPECT_EQ (EngineMath::modulatedNormalised (3, 0.0f, none, -5.0f), 0.0f);
    // A NaN offset leaves the parameter where it was, and the value 0 sits at 0.5 in normalised
    // form.
    EXPECT_EQ (EngineMath::modulatedNormalised (3, 0.0f, none, std::numeric_limits<float>::quiet_NaN()), 0.5f);

    EXPECT_NEAR (EngineMath::modulatedValue (2, 0.0f, up, 6.0f), 18.0f, 1.0e-4f);
    EXPECT_EQ (EngineMath::modulatedValue (5, 2.0f, none, 0.25f), 3.0f);   // stepped window shape

    // An unmodulated fragment keeps its exact value; only clamped.
    EXPECT_EQ (EngineMath::modulatedValue (8, 158.11388f, none, 0.0f), 158.11388f);
    EXPECT_EQ (EngineMath::modulatedValue (8, 9000.0f, none, 0.0f), 5000.0f);
    EXPECT_EQ (EngineMath::modulatedValue (8, 1.0f, none, 0.0f), 5.0f);
    // The fragment scale is logarithmic: half of the range from 5 to 5000 is 5 * sqrt (1000),
    // about 158.11.
    EXPECT_NEAR (EngineMath::modulatedValue (8, 5.0f, none, 0.5f), 158.11388f, 0.01f);
}

TEST (EngineMath, WrapIntoRegion)
{
    // The region is half open, so 140 in 100 + 40 returns to 100, and 90 lies 10 before the start
    // and lands on 130. A length of 0 gives the start rather than a division by zero. In the last
    // row the wrapped remainder would round up to 40, the excluded end, so 0 is expected.
    struct Case { double position, start, length, expected; };
    const Case cases[] {
        { 150.0, 100.0, 40.0, 110.0 }, { 90.0, 100.0, 40.0, 130.0 }, { 140.0, 100.0, 40.0, 100.0 },
        { 120.5, 100.0, 40.0, 120.5 }, { 500.0, 100.0, 1.0, 100.0 }, { 500.0, 100.0, 0.0, 100.0 },
        { -1.0e-300, 0.0, 40.0, 0.0 },
    };

    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (EngineMath::wrapIntoRegion (c.position, c.start, c.length), c.expected)
            << c.position << " in " << c.start << "+" << c.length;

    // The result always lies inside the region.
    for (double p = -1000.0; p < 1000.0; p += 7.3)
    {
        const double r = EngineMath::wrapIntoRegion (p, 10.0, 33.0);
        EXPECT_TRUE (r >= 10.0 && r < 43.0) << p;
    }
}

TEST (EngineMath, ReadInterpolated)
{
    juce::AudioBuffer<float> stereo (2, 8);
    for (int i = 0; i < 8; ++i)
    {
        // Squares make a tap from the wrong sample visible, as neighbouring values differ by a
        // different amount at each step.
        stereo.setSample (0, i, (float) (i * i));
        stereo.setSample (1, i, (float) i);   // a line: Catmull-Rom reproduces it exactly
    }

    auto atSample = EngineMath::readInterpolated (stereo, 3.0, 0.0, 8.0);
    EXPECT_FLOAT_EQ (atSample.left, 9.0f);
    EXPECT_FLOAT_EQ (atSample.right, 3.0f);
    EXPECT_FLOAT_EQ (EngineMath::readInterpolated (stereo, 2.25, 0.0, 8.0).right, 2.25f);

    // Region [0, 4): at position 2.5 the tap beyond the region repeats sample 3.
    const float a = 1.0f, b = 4.0f, c = 9.0f, d = 9.0f, t = 0.5f;
    const float expected = b + t * (0.5f * (c - a) + t * (a - 2.5f * b + 2.0f * c - 0.5f * d + t * (1.5f * (b - c) + 0.5f * (d - a))));
    EXPECT_FLOAT_EQ (EngineMath::readInterpolated (stereo, 2.5, 0.0, 4.0).left, expected);

    // At and past the region's last sample the value is that sample.
    EXPECT_FLOAT_EQ (EngineMath::readInterpolated (stereo, 3.0, 0.0, 4.0).left, 9.0f);
    EXPECT_FLOAT_EQ (EngineMath::readInterpolated (stereo, 6.0, 0.0, 4.0).left, 9.0f);
    // Before the region: its first sample.
    EXPECT_FLOAT_EQ (EngineMath::readInterpolated (stereo, 0.0, 2.0, 3.0).left, 4.0f);
    // A region running past the buffer stops at its end.
    EXPECT_FLOAT_EQ (EngineMath::readInterpolated (stereo, 100.0, 5.0, 50.0).left, 49.0f);
    // A broken position reads the region's first sample.
    EXPECT_FLOAT_EQ (EngineMath::readInterpolated (stereo, std::numeric_limits<double>::quiet_NaN(), 2.0, 3.0).left, 4.0f);

    juce::AudioBuffer<float> mono (1, 4);
    for (int i = 0; i < 4; ++i)
        mono.setSample (0, i, (float) i * 0.5f);
    // A single channel feeds both sides, so left and right must be identical.
    const auto both = EngineMath::readInterpolated (mono, 1.5, 0.0, 4.0);
    EXPECT_FLOAT_EQ (both.left, 0.75f);
    EXPECT_EQ (both.left, both.right);

    // A buffer without channels or samples must give silence without being read.
    juce::AudioBuffer<float> empty;
    const auto silent = EngineMath::readInterpolated (empty, 1.0, 0.0, 4.0);
    EXPECT_EQ (silent.left, 0.0f);
    EXPECT_EQ (silent.right, 0.0f);
}

TEST (EngineMath, TargetBaseValues)
{
    EngineParameterSnapshot s;
    for (int l = 0; l < 6; ++l)
    {
        const auto f = (float) l;
        // Each field gets its own decimals and each layer its own whole number, so a wrong value
        // shows which field or layer was read by mistake.
        s.probe[(size_t) l] = 0.01f + f;
        s.magnify[(size_t) l] = 0.02f + f;
        s.tune[(size_t) l] = 0.03f + f;
        s.layers[(size_t) l].pan = 0.04f + f;
        s.layers[(size_t) l].direction = 0.05f + f;
        s.layers[(size_t) l].shape = 1 + l;
        s.layers[(size_t) l].fadeIn = 0.07f + f;
        s.layers[(size_t) l].fadeOut = 0.08f + f;
        s.layers[(size_t) l].fragmentMs = 0.09f + f;
        s.gain[(size_t) l] = 0.10f + f;
    }
    s.fractureProbe = 0.5f;
    s.fractureMagnify = 0.6f;
    s.fractureFragment = 0.7f;
    s.fracturePitch = 8.0f;
    s.materialSelector = 0.11f;
    s.density = 0.12f;
    s.character = 0.13f;
    s.fracturePan = 0.14f;
    s.fractureWidth = 1.5f;

    // Targets 0 to 11 alternate probe and magnify by layer; 16 to 63 hold eight values per layer.
    // Target 47 is 16 + 3 * 8 + 7, the gain of layer 3, so 3.10. Targets 64, 66, 72 and 113 have
    // no base value and give 0.
    struct Case { int target; int layer; float expected; };
    const Case cases[] {
        { 0, 0, 0.01f },  { 1, 0, 0.02f },  { 10, 5, 5.01f }, { 11, 5, 5.02f },
        { 12, -1, 0.5f }, { 13, -1, 0.6f }, { 14, -1, 0.7f }, { 15, -1, 8.0f },
        { 16, 0, 0.03f }, { 17, 0, 0.04f }, { 18, 0, 0.05f }, { 19, 0, 1.0f },
        { 20, 0, 0.07f }, { 21, 0, 0.08f }, { 22, 0, 0.09f }, { 23, 0, 0.10f },
        { 40, 3, 3.03f }, { 59, 5, 6.0f },  { 63, 5, 5.10f },
        { 2, -1, 1.01f }, { 47, 99, 3.10f },   // no usable layer given: the target's own
        { 64, -1, 0.0f }, { 66, -1, 0.0f }, { 67, -1, 0.11f }, { 68, -1, 0.12f }, { 69, -1, 0.13f },
        { 70, -1, 0.14f }, { 71, -1, 1.5f }, { 72, -1, 0.0f }, { 113, -1, 0.0f },
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (EngineMath::targetBaseValue (c.target, s, c.layer), c.expected) << "target " << c.target;
}

TEST (EngineMath, LayerMarkerSetReset)
{
    LayerMarkerSet set;
    // Layer 3 is changed in its positions, count and both flags, so a reset that skips one of them
    // fails. Note that enabled must return to true, not to false.
    set.layers[3] = markersAt ({ 0.2, 0.4 });
    set.layers[3].enabled = false;
    set.layers[3].fragmentLock = true;
    set.reset();

    for (const auto& layer : set.layers)
    {
        EXPECT_EQ (layer.count, 0);
        EXPECT_TRUE (layer.enabled);
        EXPECT_FALSE (layer.fragmentLock);
        EXPECT_EQ (layer.positions[0], 0.0);
        EXPECT_EQ (layer.positions[1], 0.0);
    }
}

TEST (ZeroCrossings, NearestPrefersTheLaterOnATie)
{
    // The arguments of nearest are the wanted frame, the lowest and highest allowed frame, and the
    // greatest distance. At 150 both crossings are 50 away and the later wins; at 149 it is 49
    // against 51. The limits are inclusive: 49 is enough to reach 100 from 149. -1 means none was
    // found.
    ZeroCrossings crossings { { 100, 200 } };
    EXPECT_EQ (crossings.nearest (150, 0, 1000, 128), 200);
    EXPECT_EQ (crossings.nearest (149, 0, 1000, 128), 100);
    EXPECT_EQ (crossings.nearest (151, 0, 1000, 128), 200);
    EXPECT_EQ (crossings.nearest (100, 0, 1000, 128), 100);
    EXPECT_EQ (crossings.nearest (500, 0, 1000, 1000), 200);   // only a crossing before
    EXPECT_EQ (crossings.nearest (10, 0, 1000, 128), 100);     // only a crossing after

    // The window limits both the distance and the allowed range.
    EXPECT_EQ (crossings.nearest (150, 0, 1000, 40), -1);
    EXPECT_EQ (crossings.nearest (149, 0, 1000, 49), 100);
    EXPECT_EQ (crossings.nearest (150, 0, 199, 128), 100);
    EXPECT_EQ (crossings.nearest (150, 101, 1000, 128), 200);
    EXPECT_EQ (crossings.nearest (150, 101, 199, 128), -1);

    // Extreme arguments do not overflow the window.
    EXPECT_EQ (crossings.nearest (std::numeric_limits<int>::max(), 0, std::numeric_limits<int>::max(),
                                  std::numeric_limits<int>::max()), 200);

    EXPECT_EQ (ZeroCrossings {}.nearest (150, 0, 1000, 128), -1);
}

TEST (ZeroCrossings, FindListsSignChangesOfTheMono)
{
    juce::AudioBuffer<float> buffer (2, 6);
    const float left[] { 0.0f, 0.0f, 0.5f, -0.2f, 0.0f, 0.3f };
    for (int i = 0; i < 6; ++i)
    {
        // The left channel alone stays positive throughout, so a search of that channel instead of
        // the mean would find nothing.
        buffer.setSample (0, i, left[i] + 0.25f);   // the channels differ, their mean is left[i]
        buffer.setSample (1, i, left[i] - 0.25f);
    }

    const auto found = findZeroCrossings (buffer, {});
    // A crossing is listed at the first frame on the new side. Zero counts with the negative side:
    // 0 to 0.5 is a crossing at frame 2, while -0.2 to 0 at frame 4 is not.
    EXPECT_EQ (found.frames, (std::vector<std::int32_t> { 2, 3, 5 }));

    // Channels that cancel each other never cross.
    juce::AudioBuffer<float> cancelling (2, 4);
    // Each channel changes sign at every step, but their mean is exactly 0 throughout.
    for (int i = 0; i < 4; ++i)
    {
        cancelling.setSample (0, i, i % 2 == 0 ? 0.5f : -0.5f);
        cancelling.setSample (1, i, i % 2 == 0 ? -0.5f : 0.5f);
    }
    EXPECT_TRUE (findZeroCrossings (cancelling, {}).empty());

    // One frame has no predecessor to compare with, so there can be no crossing.
    juce::AudioBuffer<float> single (1, 1);
    single.setSample (0, 0, 1.0f);
    EXPECT_TRUE (findZeroCrossings (single, {}).empty());
}

TEST (ZeroCrossings, CancelEmptiesTheResult)
{
    // The sign flips every 50 frames, which makes 4000 runs and 3999 crossings between them. The
    // length exceeds three polling intervals of 65536 frames but not four.
    juce::AudioBuffer<float> buffer (1, 200000);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (0, i, i % 100 < 50 ? 1.0f : -1.0f);

    int polls = 0;
    const auto full = findZeroCrossings (buffer, [&polls] { ++polls; return false; });
    EXPECT_EQ (polls, 3);   // frames 65536, 131072, 196608
    EXPECT_EQ (full.size(), 3999);

    // The frames must be strictly ascending, with no duplicates.
    for (size_t i = 1; i < full.frames.size(); ++i)
        ASSERT_LT (full.frames[i - 1], full.frames[i]);

    polls = 0;
    // The second poll asks to stop. The crossings found up to then are discarded, so a cancelled
    // search cannot be mistaken for a partial result, and the callback is not called again.
    const auto cancelled = findZeroCrossings (buffer, [&polls] { return ++polls == 2; });
    EXPECT_TRUE (cancelled.empty());
    EXPECT_EQ (polls, 2);
}
} // namespace nalvo
