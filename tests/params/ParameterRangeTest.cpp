/*
 * Checks the mapping between plain parameter values and normalised positions from 0 to 1, with one
 * shared set of ranges that covers the curve types. Most tests run a table of inputs and expected
 * results through a single loop, so a new case is normally just a new row. Further tests send
 * values through both directions, because the two conversions must stay inverses of each other.
 * The later tests cover wrapping of modulated positions, decibel gain steps, the range chosen for
 * a value kind, the decoding of effect orders and the ranges handed to the framework's parameters.
 */
#include "plugin/params/ParameterRange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace nalvo;
using params::ParameterRange;
using params::RangeCurve;

namespace
{
// The fields run minimum, maximum, offsetScale, curve, skew, wraps. The ranges below are
// positional too, so a new field in the middle of ParameterRange would shift their meaning.
constexpr ParameterRange linearBipolar { -1.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 };
constexpr ParameterRange eqFrequency { 20.0f, 20000.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 };
constexpr ParameterRange attack { 0.001f, 100.0f, 1.0f, RangeCurve::power, 0.3f, 0 };
constexpr ParameterRange steppedUnit { 0.0f, 1.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 };
constexpr ParameterRange steppedShape { 0.0f, 5.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 };
constexpr ParameterRange fragment { 5.0f, 5000.0f, 1.0f, RangeCurve::fragmentLog, 1.0f, 0 };
constexpr ParameterRange gain { 0.0f, params::gainMaximum, 1.0f, RangeCurve::gainCurve, 1.0f, 0 };
constexpr ParameterRange toggle { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 };
constexpr ParameterRange wrapping { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 1 };

// The tolerance is relative for large values and has a floor of 2e-6 near zero. For an expected
// 20000 it allows 0.04, while for an expected 0 a purely relative bound would allow nothing.
void expectClose (float expected, float actual, const char* what)
{
    EXPECT_NEAR (actual, expected, std::max (2.0e-6f, std::abs (expected) * 2.0e-6f)) << what;
}

// Finds the order by stepping from the sorted start one permutation at a time, which makes it an
// independent reference for the direct decoding. Rank 0 returns the start itself, and rank 120
// would wrap round to it again.
std::array<int, 5> permutationAt (int rank)
{
    std::array<int, 5> order { 0, 1, 2, 3, 4 };
    for (int i = 0; i < rank; ++i)
        std::next_permutation (order.begin(), order.end());
    return order;
}
} // namespace

// Covers positions outside 0 to 1 as well, which are expected to land on the nearer end of the
// range.
TEST (ParameterRange, FromNormalisedExamples)
{
    struct Case { const char* what; ParameterRange range; float x; float value; };
    // The logarithmic middle is the geometric mean: the square root of 20 * 20000 is 632.456. The
    // power curve raises the position to 1 / skew, so 0.5 becomes 0.5^(1 / 0.3) = 0.0992 of the
    // span. Stepped curves round ties to the even neighbour: 0.5 * 5 = 2.5 gives 2, but 0.7 * 5 =
    // 3.5 gives 4. The toggle differs, since exactly one half already counts as on.
    const Case cases[] = {
        { "linear 0.25", linearBipolar, 0.25f, -0.5f },
        { "linear below", linearBipolar, -0.5f, -1.0f },
        { "linear above", linearBipolar, 1.5f, 1.0f },
        { "log 0", eqFrequency, 0.0f, 20.0f },
        { "log middle", eqFrequency, 0.5f, 632.45553f },
        { "log 1", eqFrequency, 1.0f, 20000.0f },
        { "power middle", attack, 0.5f, 0.001f + 99.999f * 0.09921257f },
        { "power 1", attack, 1.0f, 100.0f },
        { "stepped tie to even 0", steppedUnit, 0.5f, 0.0f },
        { "stepped tie to even 2", steppedShape, 0.5f, 2.0f },
        { "stepped tie to even 4", steppedShape, 0.7f, 4.0f },
        { "stepped nearest", steppedShape, 0.62f, 3.0f },
        { "fragment below", fragment, -0.5f, 5.0f },
        { "fragment above", fragment, 1.5f, 5000.0f },
        { "fragment middle", fragment, 0.5f, 158.11388f },
        { "fragment third", fragment, 1.0f / 3.0f, 50.0f },
        { "gain 0 dB", gain, 0.75f, 1.0f },
        { "gain silence", gain, 0.0f, 0.0f },
        { "toggle at half", toggle, 0.5f, 1.0f },
        { "toggle below half", toggle, 0.4999f, 0.0f },
        { "toggle below", toggle, -3.0f, 0.0f },
    };

    for (const auto& c : cases)
        expectClose (c.value, c.range.fromNormalised (c.x), c.what);
}

// The opposite direction, where values outside the range are expected to clamp to 0 or 1. The case
// 1.0 on the logarithmic range lies below its minimum of 20 and must not give a negative position.
TEST (ParameterRange, ToNormalisedExamples)
{
    struct Case { const char* what; ParameterRange range; float value; float x; };
    // On the logarithmic range 2000 is 100 times the minimum and the whole span is a factor of
    // 1000, so the position is log 100 / log 1000 = 2/3. The power curve uses the skew itself as
    // exponent here, the reverse of 1 / skew in the other direction.
    const Case cases[] = {
        { "linear centre", linearBipolar, 0.0f, 0.5f },
        { "linear below", linearBipolar, -5.0f, 0.0f },
        { "linear above", linearBipolar, 5.0f, 1.0f },
        { "log 2000", eqFrequency, 2000.0f, 2.0f / 3.0f },
        { "log below", eqFrequency, 1.0f, 0.0f },
        { "log above", eqFrequency, 1.0e6f, 1.0f },
        { "power", attack, 50.0f, std::pow ((50.0f - 0.001f) / 99.999f, 0.3f) },
        { "stepped", steppedShape, 2.0f, 0.4f },
        { "fragment middle", fragment, 158.11388f, 0.5f },
        { "fragment below", fragment, 1.0f, 0.0f },
        { "gain 0 dB", gain, 1.0f, 0.75f },
        { "gain above", gain, 4.0f, 1.0f },
        { "toggle on", toggle, 1.0f, 1.0f },
    };

    for (const auto& c : cases)
        expectClose (c.x, c.range.toNormalised (c.value), c.what);

    // The ends of the fragment curve are exact.
    EXPECT_EQ (fragment.toNormalised (5.0f), 0.0f);
    EXPECT_EQ (fragment.toNormalised (5000.0f), 1.0f);
}

// Goes from position to value and back, then from that value to a value again, so that an error in
// either direction shows. Stepped and toggle curves can't take part, as many positions share one
// value there.
TEST (ParameterRange, ContinuousCurvesRoundTrip)
{
    const ParameterRange ranges[] = {
        linearBipolar,
        eqFrequency,
        { 0.25f, 12.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 },
        attack,
        { 1.0f, 1000.0f, 1.0f, RangeCurve::power, 0.4f, 0 },
        fragment,
        gain,
    };

    for (const auto& range : ranges)
    {
        SCOPED_TRACE ((int) range.curve);

        // Walks 1/40 to 39/40 and leaves out both ends, which the example tables cover.
        for (int i = 1; i < 40; ++i)
        {
            const float x = (float) i / 40.0f;
            const float value = range.fromNormalised (x);
            EXPECT_NEAR (range.toNormalised (value), x, 1.0e-5f) << x;
            // The tolerance scales with the value, so it is zero for the bipolar range at x = 0.5,
            // where the value is 0 and has to come back exactly.
            EXPECT_NEAR (range.fromNormalised (range.toNormalised (value)), value, std::abs (value) * 1.0e-4f) << x;
        }
    }
}

TEST (ParameterRange, SteppedAndToggleRoundTripTheirWholeValues)
{
    const ParameterRange ranges[] = {
        steppedShape,
        { 0.0f, 20.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 },
        { 0.0f, 119.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 },
        toggle,
    };

    // Whole values must return exactly, not just closely. A position such as k / 119 is rarely
    // exact in float, and it is the rounding on the way back that restores k.
    for (const auto& range : ranges)
        for (int k = (int) range.minimum; k <= (int) range.maximum; ++k)
            EXPECT_EQ (range.fromNormalised (range.toNormalised ((float) k)), (float) k) << k << " of " << range.maximum;
}

// A wrapping range keeps the fractional part of the position, while any other range stops at 0 or
// 1.
TEST (ParameterRange, WrapOrClamp)
{
    struct Case { ParameterRange range; float in; float out; };
    // A full turn belongs to the start, so 1.0 wraps to 0. For -1e-9 the sum 1 - 1e-9 would round
    // to 1.0f, so the expected result is the largest float below 1.
    const Case cases[] = {
        { wrapping, 1.25f, 0.25f },
        { wrapping, -0.25f, 0.75f },
        { wrapping, 1.0f, 0.0f },
        { wrapping, 0.5f, 0.5f },
        { wrapping, 3.75f, 0.75f },
        { wrapping, -1.0e-9f, std::nextafter (1.0f, 0.0f) },
        { linearBipolar, 1.25f, 1.0f },
        { linearBipolar, -0.25f, 0.0f },
        { linearBipolar, 0.3f, 0.3f },
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (c.range.wrapOrClamp (c.in), c.out) << c.in << (c.range.wraps ? " wrapping" : " clamped");

    // Sweeps three turns to either side, because a wrapped position has to stay strictly below 1.
    for (float x = -3.0f; x < 3.0f; x += 0.001f)
        EXPECT_LT (wrapping.wrapOrClamp (x), 1.0f) << x;
}

TEST (ParameterRange, ModulationOffsetOfAPitchMovesBySemitones)
{
    // Offsets are divided by offsetScale before they reach the normalised position.
    const auto pitch = params::rangeForValueKind (params::ValueKind::pitch);
    // Semitone 3 in a range of -24 to 24 sits at 27 / 48 = 0.5625. Twelve semitones add 12 / 48 =
    // 0.25, and 0.8125 * 48 - 24 gives 15.
    const float moved = pitch.fromNormalised (pitch.wrapOrClamp (pitch.toNormalised (3.0f) + 12.0f / pitch.offsetScale));
    EXPECT_NEAR (moved, 15.0f, 1.0e-4f);

    // The probe position wraps instead of stopping at the end: 0.8 + 0.5 = 1.3 becomes 0.3.
    const auto probe = params::rangeForValueKind (params::ValueKind::probe);
    EXPECT_NEAR (probe.fromNormalised (probe.wrapOrClamp (probe.toNormalised (0.8f) + 0.5f)), 0.3f, 1.0e-6f);
}

TEST (GainCurve, NormalisedToGain)
{
    struct Case { float x; float gain; };
    // The curve has two slopes in decibels. From 0 to 0.75 it climbs from -60 dB to 0 dB, so 0.5
    // is -20 dB or 0.1. From 0.75 to 1 it climbs only 6 dB, so 0.875 is +3 dB or 1.4125.
    const Case cases[] = {
        { -1.0f, 0.0f }, { 0.25f, 0.01f }, { 0.5f, 0.1f },
        { 0.875f, 1.4125375f }, { 1.0f, 1.995262f }, { 2.0f, 1.995262f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (params::normalisedToGain (c.x), c.gain, c.gain * 1.0e-5f) << c.x;

    // Silence and unity gain must be exact, because a tiny residue would leave a sound at zero or
    // colour the neutral setting.
    EXPECT_EQ (params::normalisedToGain (0.0f), 0.0f);
    EXPECT_EQ (params::normalisedToGain (0.75f), 1.0f);
}

TEST (GainCurve, GainToNormalised)
{
    struct Case { float gain; float x; };
    // Gains of 2 and 10 exceed the maximum of about 1.9953, which is +6 dB, and so stop at
    // position 1.
    const Case cases[] = {
        { 1.0f, 0.75f }, { 0.1f, 0.5f }, { 0.01f, 0.25f }, { 2.0f, 1.0f }, { 10.0f, 1.0f },
        { std::pow (10.0f, 0.3f), 1.0f }, { std::pow (10.0f, 0.15f), 0.875f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (params::gainToNormalised (c.gain), c.x, 1.0e-6f) << c.gain;

    // A gain of 0.001 is -60 dB, the floor of the curve. It and everything below it, zero and
    // negative gains included, maps to exactly 0, so no logarithm of such a gain may reach the
    // result.
    for (const float silent : { 0.001f, 0.0005f, 0.0f, -1.0f })
        EXPECT_EQ (params::gainToNormalised (silent), 0.0f) << silent;

    // Starts at 1, since position 0 is covered by the silent gains above, and crosses the bend at
    // 0.75.
    for (int i = 1; i <= 100; ++i)
    {
        const float x = (float) i / 100.0f;
        EXPECT_NEAR (params::gainToNormalised (params::normalisedToGain (x)), x, 2.0e-6f) << x;
    }
}

TEST (GainCurve, StepGainDecibels)
{
    struct Case { float gain; float steps; float result; };
    // One step is 3 dB, and fractions count: 0.1 steps are 0.3 dB. Silence is treated as -60 dB,
    // so one step up from it reaches -57 dB. A result at or below -60 dB falls back to zero: 0.01
    // is -40 dB, and seven steps down lead to -61 dB.
    const Case cases[] = {
        { 1.0f, 1.0f, 1.4125375f },
        { 1.0f, 3.0f, std::pow (10.0f, 0.3f) },
        { 0.0f, 1.0f, std::pow (10.0f, -57.0f / 20.0f) },
        { 1.0f, -1.0f, 0.70794576f },
        { 1.0f, 0.1f, std::pow (10.0f, 0.015f) },
        { params::gainMaximum, 5.0f, std::pow (10.0f, 0.3f) }, // capped at +6 dB
        { 0.0f, -1.0f, 0.0f },
        { 0.0f, 0.0f, 0.0f },                                   // exactly -60 dB is silence
        { 0.01f, -7.0f, 0.0f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (params::stepGainDecibels (c.gain, c.steps), c.result, c.result * 1.0e-5f)
            << c.gain << " by " << c.steps;

    EXPECT_EQ (params::stepGainDecibels (0.0f, 0.0f), 0.0f);
}

TEST (ValueKinds, RangeForEachKind)
{
    struct Case { int kind; ParameterRange expected; };
    // Kind 0 is the only row that wraps, and kind 2 the only one with an offset scale other than
    // 1. The unknown numbers 42 and -1 must fall back to a plain linear range from 0 to 1 without
    // wrapping.
    const Case cases[] = {
        { 0, { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 1 } },
        { 1, { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
        { 2, { -24.0f, 24.0f, 48.0f, RangeCurve::linear, 1.0f, 0 } },
        { 3, { -1.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
        { 4, { 0.0f, 1.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 } },
        { 5, { 0.0f, 5.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 } },
        { 6, { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
        { 7, { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
        { 8, { 5.0f, 5000.0f, 1.0f, RangeCurve::fragmentLog, 1.0f, 0 } },
        { 9, { 0.0f, 1.995262f, 1.0f, RangeCurve::gainCurve, 1.0f, 0 } },
        { 42, { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
        { -1, { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    };

    for (const auto& c : cases)
    {
        const auto r = params::rangeForValueKind (c.kind);
        SCOPED_TRACE (c.kind);
        EXPECT_EQ (r.minimum, c.expected.minimum);
        EXPECT_EQ (r.maximum, c.expected.maximum);
        EXPECT_EQ (r.offsetScale, c.expected.offsetScale);
        EXPECT_EQ (r.curve, c.expected.curve);
        EXPECT_EQ (r.skew, c.expected.skew);
        EXPECT_EQ (r.wraps, c.expected.wraps);
    }

    // Fails the build, not the test run, if the lookup can no longer be evaluated at compile time.
    static_assert (params::rangeForValueKind (params::ValueKind::fragment).curve == RangeCurve::fragmentLog);
}

TEST (FxChainOrder, EveryIndexIsADistinctPermutationInLexicographicOrder)
{
    // Five slots have 5! = 120 orders, so a set of that size at the end proves that no two indices
    // share an order.
    std::set<std::array<int, 5>> seen;

    for (int index = 0; index < params::fxChainOrderCount; ++index)
    {
        const auto order = params::decodeFxChainOrder (index);
        auto sorted = order;
        std::sort (sorted.begin(), sorted.end());

        // Sorting must give back 0 to 4, which shows that no slot is missing or repeated.
        EXPECT_EQ (sorted, (std::array<int, 5> { 0, 1, 2, 3, 4 })) << index;
        EXPECT_EQ (order, permutationAt (index)) << index;
        seen.insert (order);
    }

    EXPECT_EQ (seen.size(), 120u);
}

TEST (FxChainOrder, Examples)
{
    struct Case { int index; std::array<int, 5> order; };
    // The index reads as factorial digits, each picking one of the slots still left. For 118 = 4 *
    // 24 + 3 * 6 + 2 * 2 + 0 the picks are 4, 3 and 2, and then 0 and 1 remain in order. Indices
    // outside 0 to 119 clamp to the first or last order.
    const Case cases[] = {
        { 0, { 0, 1, 2, 3, 4 } },
        { 1, { 0, 1, 2, 4, 3 } },
        { 2, { 0, 1, 3, 2, 4 } },
        { 6, { 0, 2, 1, 3, 4 } },
        { 24, { 1, 0, 2, 3, 4 } },
        { 48, { 2, 0, 1, 3, 4 } },
        { 96, { 4, 0, 1, 2, 3 } },
        { 118, { 4, 3, 2, 0, 1 } },
        { 119, { 4, 3, 2, 1, 0 } },
        { -3, { 0, 1, 2, 3, 4 } },
        { 120, { 4, 3, 2, 1, 0 } },
        { 500, { 4, 3, 2, 1, 0 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (params::decodeFxChainOrder (c.index), c.order) << c.index;
}

// Snapping only clamps to the ends here; a gain inside the range, such as 0.5, stays as it is.
TEST (CustomRanges, GainRange)
{
    const auto range = params::gainRange();
    EXPECT_EQ (range.start, 0.0f);
    EXPECT_EQ (range.end, 1.995262f);
    EXPECT_EQ (range.convertFrom0to1 (0.75f), 1.0f);
    EXPECT_EQ (range.convertTo0to1 (1.0f), 0.75f);
    EXPECT_NEAR (range.convertFrom0to1 (0.5f), 0.1f, 1.0e-6f);
    EXPECT_EQ (range.snapToLegalValue (3.0f), 1.995262f);
    EXPECT_EQ (range.snapToLegalValue (-1.0f), 0.0f);
    EXPECT_EQ (range.snapToLegalValue (0.5f), 0.5f);
}

TEST (CustomRanges, CutoffRange)
{
    const auto range = params::cutoffRange();
    EXPECT_EQ (range.start, 20.0f);
    EXPECT_EQ (range.end, 18000.0f);
    // Logarithmic middle: the square root of 20 * 18000 is 600.
    EXPECT_NEAR (range.convertFrom0to1 (0.5f), 600.0f, 1.0e-2f);
    EXPECT_NEAR (range.convertTo0to1 (20.0f), 0.0f, 1.0e-7f);
    EXPECT_NEAR (range.convertTo0to1 (18000.0f), 1.0f, 1.0e-7f);
    EXPECT_EQ (range.convertTo0to1 (5.0f), 0.0f);
}

TEST (CustomRanges, FragmentRange)
{
    const auto range = params::fragmentRange();
    EXPECT_EQ (range.start, 5.0f);
    EXPECT_EQ (range.end, 5000.0f);
    EXPECT_NEAR (range.convertFrom0to1 (0.5f), 158.11388f, 1.0e-3f);
    EXPECT_NEAR (range.convertTo0to1 (158.11388f), 0.5f, 1.0e-6f);
    EXPECT_EQ (range.snapToLegalValue (6000.0f), 5000.0f);
    EXPECT_EQ (range.snapToLegalValue (1.0f), 5.0f);
    // Fragment lengths have no step, so a fractional value inside the range survives snapping.
    EXPECT_EQ (range.snapToLegalValue (123.25f), 123.25f);
}

TEST (CustomRanges, LimiterReleaseRange)
{
    const auto range = params::limiterReleaseRange();
    EXPECT_EQ (range.start, 1.0f);
    EXPECT_EQ (range.end, 1000.0f);
    EXPECT_EQ (range.convertFrom0to1 (0.0f), 1.0f);
    EXPECT_EQ (range.convertFrom0to1 (1.0f), 1000.0f);
    // The conversion also rounds to whole numbers: 1 + 999 * 0.5^2.5 is 177.6, which becomes 178.
    EXPECT_EQ (range.convertFrom0to1 (0.5f), 178.0f);
    EXPECT_NEAR (range.convertTo0to1 (100.0f), std::pow (99.0 / 999.0, 0.4), 1.0e-7);
    EXPECT_EQ (range.convertTo0to1 (0.0f), 0.0f); // below the start: no root of a negative number
    // Ties go up here, unlike on the stepped curves, where 100.5 would round to the even 100.
    EXPECT_EQ (range.snapToLegalValue (100.5f), 101.0f);
    EXPECT_EQ (range.snapToLegalValue (100.49f), 100.0f);
    EXPECT_EQ (range.snapToLegalValue (0.0f), 1.0f);
    EXPECT_EQ (range.snapToLegalValue (2000.0f), 1000.0f);
}

TEST (CustomRanges, FloatAttributesUseTheGivenText)
{
    juce::AudioParameterFloat floatParameter ({ "p", 1 }, "P", { 0.0f, 1.0f }, 0.5f, params::floatAttributes (params::percentText));
    juce::AudioProcessorParameter& parameter = floatParameter;
    // Since the range is 0 to 1, the normalised 0.25 is also the value that percentText receives.
    EXPECT_EQ (parameter.getText (0.25f, 3), juce::String ("25.0%")); // the length limit is not applied
    EXPECT_EQ (parameter.getCurrentValueAsText(), juce::String ("50.0%"));
}
