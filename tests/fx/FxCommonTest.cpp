/*
 * Checks the fast maths, gain, peak-hold and smoothing helpers in nalvo::fx against slower
 * references: the standard library, a plain maximum over a deque, juce::SmoothedValue, or
 * additions done one by one. Approximations are held to an error bound, plus exact values at
 * chosen points. Wide kernels and run-at-a-time calls must instead give the same results as the
 * one-value path, so the choice of kernel or run length cannot change a result. AVX2 checks are
 * passed over on a CPU that cannot run them. Random input comes from fixed seeds, so a failure can
 * be repeated.
 */
#include "engine/fx/FxCommon.h"

#include <gtest/gtest.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <vector>

using namespace nalvo;

namespace
{
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
} // namespace

TEST (FxCommon, FastTanhFollowsTanhAndStaysBounded)
{
    // Largest absolute error over about 400,000 points. The bound and the odd symmetry are
    // asserted inside the loop, so a failure names the x that caused it.
    double worst = 0.0;

    for (double x = -20.0; x <= 20.0; x += 1.0e-4)
    {
        const auto xf = (float) x;
        const float y = fx::fastTanh (xf);
        worst = std::max (worst, std::abs ((double) y - std::tanh ((double) xf)));
        ASSERT_LE (std::abs (y), 1.0f) << "x " << xf;
        ASSERT_EQ (fx::fastTanh (-xf), -y) << "x " << xf;
    }

    EXPECT_LT (worst, 5.0e-7);
    EXPECT_EQ (fx::fastTanh (0.0f), 0.0f);
    EXPECT_NEAR (fx::fastTanh (1.0e-20f), 1.0e-20f, 1.0e-26f);   // no loss of tiny values
    EXPECT_EQ (fx::fastTanh (infinity), 1.0f);
    EXPECT_EQ (fx::fastTanh (-infinity), -1.0f);
    // The absolute value leaves the sign open: a NaN may come out as 1 or -1, but never as a NaN.
    EXPECT_EQ (std::abs (fx::fastTanh (notANumber)), 1.0f);             // clamped like an infinity
}

#if NALVO_FX_AVX2
// The target attribute lets this one function use 256-bit intrinsics even if the rest of the file
// is built without AVX2. Callers must therefore check the CPU first.
__attribute__ ((target ("avx2"))) void fastTanhOfEight (const float* x, float* y)
{
    _mm256_storeu_ps (y, fx::fastTanh (_mm256_loadu_ps (x)));
}
#endif

TEST (FxCommon, FastTanhOfFourAndEightValuesIsTheScalarOneToTheBit)
{
    std::vector<float> x;
    for (double v = -9.0; v <= 9.0; v += 3.7e-4)
        x.push_back ((float) v);
    // The sweep yields 48,649 values and these make 48,657, so the loop below appends seven copies
    // of 0.5 to reach 48,664, a multiple of eight. Without the padding the last eight-wide load
    // would read past the end.
    x.insert (x.end(), { infinity, -infinity, notANumber, 0.0f, -0.0f, 1.0e-30f, 7.9053111f, -7.9053111f });
    while (x.size() % 8 != 0)
        x.push_back (0.5f);

    // Comparing bytes tells -0 from 0 and lets a NaN equal itself if its bits agree; == would do
    // neither.
    const auto same = [] (float a, float b) { return std::memcmp (&a, &b, sizeof a) == 0; };
    std::vector<float> y (8);
    for (size_t i = 0; i < x.size(); i += 8)
    {
        for (size_t k = 0; k < 8; k += 4)
            _mm_storeu_ps (y.data() + k, fx::fastTanh (_mm_loadu_ps (x.data() + i + k)));
        for (size_t k = 0; k < 8; ++k)
            ASSERT_TRUE (same (y[k], fx::fastTanh (x[i + k]))) << "four wide, x " << x[i + k];

#if NALVO_FX_AVX2
        // The four-wide check has already run for this group, so a CPU without AVX2 and FMA still
        // tests that path over the whole input.
        if (! fx::cpuRunsAvx2Fma())
            continue;
        fastTanhOfEight (x.data() + i, y.data());
        for (size_t k = 0; k < 8; ++k)
            ASSERT_TRUE (same (y[k], fx::fastTanh (x[i + k]))) << "eight wide, x " << x[i + k];
#endif
    }
}

TEST (FxCommon, FastExp2AndDecibelsToGainAreWithinFloatPrecision)
{
    double worst = 0.0;

    // Results across this range are normal floats, from 2^-126 up to about 2^127, so a relative
    // error is meaningful throughout.
    for (double x = -126.0; x <= 127.0; x += 1.0e-3)
    {
        const auto xf = (float) x;
        const double exact = std::exp2 ((double) xf);
        worst = std::max (worst, std::abs (fx::fastExp2 (xf) - exact) / exact);
    }

    EXPECT_LT (worst, 3.0e-7);
    EXPECT_EQ (fx::fastExp2 (0.0f), 1.0f);
    EXPECT_EQ (fx::fastExp2 (-3.0f), 0.125f);

    // Near -100 dB the float exponent itself carries about 1e-6 of error, in pow as here.
    for (const float db : { -99.9f, -24.0f, -12.0f, -0.5f, 0.0f, 6.0f, 24.0f })
        EXPECT_NEAR (fx::fastDecibelsToGain (db) / fx::decibelsToGain (db), 1.0f, 1.0e-6f) << db << " dB";

    // From -100 dB down the gain is exactly zero, not merely small: -99.9 dB still gives about
    // 1.01e-5, while -100 dB gives 0 instead of 1e-5.
    EXPECT_EQ (fx::fastDecibelsToGain (-100.0f), 0.0f);
    EXPECT_EQ (fx::fastDecibelsToGain (-300.0f), 0.0f);
}

TEST (FxCommon, FastDecibelsMatchesTwentyLog10)
{
    double worst = 0.0;

    for (double e = -10.0; e <= 10.0; e += 1.0e-4)
    {
        // The sine factor moves x between 0.63 and 1.37 times the power of ten, which varies the
        // mantissas beyond a smooth sweep. The error is taken in dB, not relative, because the
        // exact result passes through 0 at x = 1.
        const double x = std::pow (10.0, e) * (1.0 + 0.37 * std::sin (e * 91.0));
        worst = std::max (worst, std::abs (fx::fastDecibels (x) - 20.0 * std::log10 (x)));
    }

    EXPECT_LT (worst, 1.0e-9);
    EXPECT_EQ (fx::fastDecibels (1.0), 0.0);
    EXPECT_EQ (fx::fastDecibels (std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
    EXPECT_TRUE (std::isnan (fx::fastDecibels (std::numeric_limits<double>::quiet_NaN())));
}

TEST (FxCommon, EqualPowerGainsAreCosineAndSineOfTheQuarterTurn)
{
    for (int i = 0; i <= 1000; ++i)
    {
        const float mix = (float) i / 1000.0f;
        const auto gains = fx::equalPowerGains (mix);
        // A mix of 0 to 1 maps to 0 to pi/2. At 0.5 both gains are about 0.7071, so their squares
        // add up to 1.
        const double angle = (double) mix * 1.5707963267948966;
        ASSERT_NEAR (gains.dry, std::cos (angle), 2.0e-7) << "mix " << mix;
        ASSERT_NEAR (gains.wet, std::sin (angle), 2.0e-7) << "mix " << mix;
    }

    EXPECT_EQ (fx::equalPowerGains (0.0f).dry, 1.0f);
    EXPECT_EQ (fx::equalPowerGains (0.0f).wet, 0.0f);
}

TEST (FxCommon, GlidingEqualPowerGainsAreTheSameToTheBitWithEveryKernel)
{
    // A fade over 1001 samples (odd, so that the wide kernel's remainder runs) from 0 to 1.
    for (const auto kernel : { fx::Kernel::sse2, fx::Kernel::avx2 })
    {
        // A kernel this CPU lacks resolves to a different one, so testing it here would only
        // repeat another kernel's run.
        if (fx::availableKernel (kernel) != kernel)
            continue;

        juce::SmoothedValue<float> mix (0.0f);
        // The length has to be set before the target, because reset also jumps to the current
        // target and would cancel a glide under way. With 1000 steps the mix reaches 1 at index
        // 999, and index 1000 holds it there.
        mix.reset (1000);
        mix.setTargetValue (1.0f);
        std::vector<float> scratch (1001), dry (1001), wet (1001);
        fx::glideEqualPowerGains (mix, scratch.data(), dry.data(), wet.data(), 1001, kernel);

        for (size_t j = 0; j < scratch.size(); ++j)
        {
            // The scratch buffer holds the mix used for each sample, so the expected gains are
            // computed from exactly the same input as the kernel's.
            const auto gains = fx::equalPowerGains (scratch[j]);
            ASSERT_EQ (dry[j], gains.dry) << "sample " << j;
            ASSERT_EQ (wet[j], gains.wet) << "sample " << j;
        }
        EXPECT_EQ (wet.back(), fx::equalPowerGains (1.0f).wet);
    }
}

TEST (FxCommon, PeakHoldIsTheMaximumOfTheLastWindowValues)
{
    // Windows whose ring is and is not a power of two, against the plain maximum.
    for (const int window : { 1, 2, 5, 7, 960 })
    {
        fx::PeakHold<double> hold;
        hold.allocate (window);
        std::deque<double> last;
        std::mt19937 random (42);
        std::uniform_real_distribution<double> value (0.0, 1.0);

        std::vector<double> values, held;
        for (int i = 0; i < 5000; ++i)
        {
            // Runs of falling values fill the ring; equal values must not pile up.
            // Floats, so that a run of them read as floats gives the same maxima.
            const double p = (float) (i % 500 < 250 ? value (random) : (i % 3 == 0 ? 0.5 : 1.0 - (i % 500) * 0.001));
            // Popping after the push keeps the newest `window` values, the current one included.
            // With a window of 2, pushing 0.9, 0.3, 0.2 must give 0.9, 0.9, 0.3.
            last.push_back (p);
            if ((int) last.size() > window)
                last.pop_front();

            values.push_back (p);
            held.push_back (hold.push (p));
            // Exact equality is fair here, since a maximum picks one of its inputs and involves no
            // rounding.
            ASSERT_EQ (held.back(), *std::max_element (last.begin(), last.end())) << "window " << window << " step " << i;
        }

        // The same values in runs of several lengths, some across a block's end, read as doubles
        // and as floats, with each kernel width this CPU runs: the same maxima.
        const std::vector<float> floatValues (values.begin(), values.end());
        for (const auto kernel : { fx::Kernel::sse2, fx::Kernel::avx2 })
        {
            if (fx::availableKernel (kernel) != kernel)
                continue;
            // Both objects live through all the runs of one kernel, so the window has to carry
            // over from one pushRun to the next.
            fx::PeakHold<double> runs, floatRuns;
            runs.allocate (window);
            floatRuns.allocate (window);
            std::vector<double> runHeld (values.size()), floatRunHeld (values.size());
            constexpr int lengths[] = { 1, 64, 3, 961, 17, 960, 2 };
            for (size_t from = 0, k = 0; from < values.size(); ++k)
            {
                // The seven lengths add up to 2008. Two full rounds cover 4016 values, then 1, 64
                // and 3 follow, and the last run is cut from 961 to the 916 values left.
                const int n = std::min (lengths[k % std::size (lengths)], (int) (values.size() - from));
                runs.pushRun (values.data() + from, runHeld.data() + from, n, kernel);
                floatRuns.pushRun (floatValues.data() + from, floatRunHeld.data() + from, n, kernel);
                from += (size_t) n;
            }
            EXPECT_EQ (runHeld, held) << "window " << window << ", kernel " << (int) kernel;
            EXPECT_EQ (floatRunHeld, held) << "window " << window << ", kernel " << (int) kernel;
        }

        // The last values pushed were about 0.5, so for windows above 1 a result of 0.25 shows
        // that clear dropped them.
        hold.clear();
        EXPECT_EQ (hold.push (0.25), 0.25);
    }

    // Without allocate, the first push must hand back its own input.
    fx::PeakHold<float> unallocated;
    EXPECT_EQ (unallocated.push (0.75f), 0.75f);
}

namespace
{
template <bool multiplicative, typename Juce>
void expectSmootherStepsAsJuce()
{
    // A random script of every call, long and short glides, retargets mid-glide, a target equal
    // to the current one, no glide length at all; every value compared to the bit.
    std::mt19937 random (multiplicative ? 7u : 3u);
    // A multiplicative glide moves by a ratio and cannot reach or cross zero, so its values stay
    // positive; the linear one also covers negative values and sign changes.
    std::uniform_real_distribution<float> value (multiplicative ? 20.0f : -3.0f, multiplicative ? 18000.0f : 3.0f);
    std::uniform_int_distribution<int> pick (0, 9), length (0, 90);
    Juce reference (multiplicative ? 1000.0f : 0.5f);
    fx::Smoother<multiplicative> ours (multiplicative ? 1000.0f : 0.5f);
    reference.reset (40);
    ours.reset (40);
    const auto same = [] (float a, float b) { return std::memcmp (&a, &b, sizeof (float)) == 0; };
    // Lengths are at most 90, so any fill fits.
    float out[96];

    for (int op = 0; op < 20000; ++op)
    {
        const int n = length (random);
        switch (pick (random))
        {
            // A third of the possible lengths become zero steps: 30 gives 0, while 31 stays 31.
            case 0: { const int steps = n % 3 == 0 ? 0 : n; reference.reset (steps); ours.reset (steps); break; }
            case 1: { const float v = value (random); reference.setCurrentAndTargetValue (v); ours.setCurrentAndTargetValue (v); break; }
            case 2: case 3: { const float v = n % 5 == 0 ? reference.getTargetValue() : value (random);
                              reference.setTargetValue (v); ours.setTargetValue (v); break; }
            case 4: ASSERT_TRUE (same (reference.skip (n), ours.skip (n))) << op; break;
            case 5: case 6:
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE (same (reference.getNextValue(), ours.getNextValue())) << op << " " << i;
                break;
            default:
                // The whole run is filled at once while the reference steps value by value. Both
                // advance by n, which keeps them aligned for the next operation.
                ours.fill (out, n);
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE (same (reference.getNextValue(), out[i])) << op << " " << i;
                break;
        }
        // State is compared after each operation, so a mismatch shows up at the operation that
        // caused it and not many steps later.
        ASSERT_TRUE (same (reference.getCurrentValue(), ours.getCurrentValue())) << op;
        ASSERT_TRUE (same (reference.getTargetValue(), ours.getTargetValue())) << op;
        ASSERT_EQ (reference.isSmoothing(), ours.isSmoothing()) << op;
    }
}
} // namespace

TEST (FxCommon, SmootherStepsAsJuceSmoothedValueToTheBit)
{
    // The flag and the JUCE type must describe the same kind of glide. A failed ASSERT leaves only
    // the helper, so the second call still runs.
    expectSmootherStepsAsJuce<false, juce::SmoothedValue<float>>();
    expectSmootherStepsAsJuce<true, juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative>>();
}

// The glide's additions filled at once must round as the additions one after another do: runs
// that start on, end on or cross a power of two, steps that round a tie to even, steps below
// half a float step, signs, values near the smallest normals.
TEST (FxCommon, AddStepsRoundsAsOneAdditionAfterAnother)
{
    const float u1 = std::ldexp (1.0f, -23);   // the float step just above 1
    struct Case
    {
        float value, step;
    };
    // Two cases traced: 1.5 plus half a step is a tie that rounds back to the even 1.5, so the
    // value never moves. From 1 downwards floats lie half a step apart, so 1 - 0.3 * u1 rounds to
    // 1 - 0.5 * u1, and the glide falls faster than its nominal step.
    const Case cases[] = {
        { 1.0f, u1 * 3.0f },               { 1.0f + u1, -u1 * 0.25f },   { 1.0f + 4.0f * u1, -u1 },
        { 1.5f, u1 * 0.5f },               { 1.5f + u1, u1 * 1.5f },     { 1.5f, -u1 * 2.5f },
        { 1.9999f, 1.0e-5f },              { 0.5f + 0.25f * u1, -0.001f }, { -1.25f, 0.0173f },
        { -0.01f, 0.001f },                { 0.3f, u1 * 0.49f },          { 0.3f, -u1 * 0.51f },
        { 1.0f + 2.0f * u1, -u1 * 1.4f },  { 1.0f, -u1 * 0.3f },          { 2.0e-38f, 1.0e-40f },            { 1.0e-30f, -3.0e-32f },       { 0.0f, 0.01f },
    };
    const auto same = [] (float a, float b) { return std::memcmp (&a, &b, sizeof (float)) == 0; };

    for (const auto& c : cases)
        for (const int n : { 1, 2, 7, 64 })
        {
            // Sized for the longest n in the loop above.
            float out[64];
            const float last = fx::addSteps (c.value, c.step, out, n);
            float v = c.value;
            for (int i = 0; i < n; ++i)
            {
                // The sum is rounded to float at every addition. Computing value + i * step
                // instead would round once and give different bits.
                v += c.step;
                ASSERT_TRUE (same (v, out[i])) << c.value << " + " << c.step << " x " << i + 1 << ": " << out[i] << " for " << v;
            }
            EXPECT_TRUE (same (v, last)) << c.value << " + " << c.step << " x " << n;
        }
}
