/*
 * Checks the equaliser's sound, coefficients and edge cases at 48 kHz. Most tests put a unit into
 * a settled state, push vectors through it in place in blocks of 256, and look at the samples that
 * come back. The gain tests measure one frequency and compare it with a biquad response worked out
 * here, independently of the unit. The coefficient tests call the static functions and process no
 * audio. The rest change settings after settling, so that fades and glides run, or feed in broken
 * samples, settings and sample rates. Because a unit keeps its filter state between calls, a fresh
 * one is built for each case.
 */
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "support/AllocationCounter.h"

#include "engine/fx/EqUnit.h"

#include "FxTestSignals.h"

namespace nalvo
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr double pi = 3.14159265358979323846;
// 20 ms at 48 kHz is 960 samples. The fade tests count from the first sample processed after a
// settings change.
const int fadeLength = (int) std::floor (0.02 * sampleRate);

using test::noise;
using test::peakOf;

// The sample rate has to be handed over before the settings, so prepare comes first. Tests that
// want a fade or glide must call setParameters afterwards, since settling again would put the new
// settings in force directly.
void settle (EqUnit& unit, const EqSettings& settings, bool enabled = true)
{
    unit.prepare (sampleRate);
    unit.settle (enabled, settings);
}

// Processes in place from start to the end of left. The length comes from left alone, so right
// must be at least as long.
void runInBlocks (EqUnit& unit, std::vector<float>& left, std::vector<float>& right, int start = 0)
{
    // The last block may be short: 48000 samples make 187 full blocks and one of 128.
    for (int i = start; i < (int) left.size(); i += blockSize)
        unit.process (left.data() + i, right.data() + i, std::min (blockSize, (int) left.size() - i));
}

double measuredGainDb (EqUnit& unit, double frequency)
{
    return test::measuredGainDb (frequency, 0.25f, sampleRate, [&] (auto& left, auto& right) { runInBlocks (unit, left, right); });
}

// In the response cases the low band runs as lowShelf or highPass, the middle one as peak, and the
// high one as highShelf or lowPass.
enum class Kind { peak, lowShelf, highShelf, highPass, lowPass };

// The cookbook biquads (R. Bristow-Johnson), evaluated on the unit circle.
double cookbookGainDb (Kind kind, double f0, double gainDb, double q, double frequency)
{
    // The square root of the linear gain, because the boost is split between numerator and
    // denominator. For +12 dB a is about 1.995, and a peak filter reaches a * a, about 3.98, at
    // its centre.
    const double a = std::pow (10.0, gainDb / 40.0);
    const double w0 = 2.0 * pi * f0 / sampleRate;
    const double cs = std::cos (w0);
    // Sets the bandwidth: a higher Q gives a smaller alpha and a narrower filter. 1000 Hz at Q 1
    // gives about 0.065.
    const double alpha = std::sin (w0) / (2.0 * q);
    const double sq = 2.0 * std::sqrt (a) * alpha;
    // Left unset because each case below assigns all six; a new case must do the same.
    double b0, b1, b2, a0, a1, a2;

    switch (kind)
    {
        case Kind::peak:
            b0 = 1 + alpha * a; b1 = -2 * cs; b2 = 1 - alpha * a;
            a0 = 1 + alpha / a; a1 = -2 * cs; a2 = 1 - alpha / a;
            break;
        case Kind::lowShelf:
            // At 0 Hz the numerator sums to a * a times the denominator, so the full gain applies
            // there, and it falls back to 1 towards Nyquist. The high shelf is the mirror image.
            b0 = a * ((a + 1) - (a - 1) * cs + sq); b1 = 2 * a * ((a - 1) - (a + 1) * cs); b2 = a * ((a + 1) - (a - 1) * cs - sq);
            a0 = (a + 1) + (a - 1) * cs + sq; a1 = -2 * ((a - 1) + (a + 1) * cs); a2 = (a + 1) + (a - 1) * cs - sq;
            break;
        case Kind::highShelf:
            b0 = a * ((a + 1) + (a - 1) * cs + sq); b1 = -2 * a * ((a - 1) + (a + 1) * cs); b2 = a * ((a + 1) + (a - 1) * cs - sq);
            a0 = (a + 1) - (a - 1) * cs + sq; a1 = 2 * ((a - 1) - (a + 1) * cs); a2 = (a + 1) - (a - 1) * cs - sq;
            break;
        case Kind::highPass:
            // The cuts never use a, so the gain plays no part. The numerator sums to zero at 0 Hz,
            // and at f0 the response equals Q: 0.7071 gives about -3 dB.
            b0 = (1 + cs) / 2; b1 = -(1 + cs); b2 = (1 + cs) / 2;
            a0 = 1 + alpha; a1 = -2 * cs; a2 = 1 - alpha;
            break;
        case Kind::lowPass:
        // Shares the low-pass branch so that the coefficients are set on each path through the
        // switch.
        default:
            b0 = (1 - cs) / 2; b1 = 1 - cs; b2 = (1 - cs) / 2;
            a0 = 1 + alpha; a1 = -2 * cs; a2 = 1 - alpha;
            break;
    }

    // A delay of one sample at this frequency, as a unit vector turned backwards; its square is a
    // delay of two.
    const auto z1 = std::polar (1.0, -2.0 * pi * frequency / sampleRate);
    const auto z2 = z1 * z1;
    // The coefficients need no division by a0 first, as it would cancel in the ratio.
    return 20.0 * std::log10 (std::abs ((b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2)));
}

// The f0, gainDb and q fields describe the expected filter after limiting, so they differ from set
// where the case goes beyond a limit.
struct ResponseCase
{
    int band;
    EqSettings::Band set;   // what the unit is given
    Kind kind;              // what it should run
    double f0, gainDb, q;
    double frequency;
};

// GoogleTest prints a failing case through this operator. Bands are numbered from 1 here and from
// 0 in the code.
std::ostream& operator<< (std::ostream& os, const ResponseCase& c)
{
    return os << "band " << c.band + 1 << " set " << c.set.frequency << " Hz " << c.set.gainDb << " dB Q " << c.set.q
              << (c.set.shelf ? " shelf" : " cut") << ", at " << c.frequency << " Hz";
}

class EqResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P (EqResponse, MatchesTheCookbookFilter)
{
    const auto c = GetParam();
    EqSettings settings;   // the other bands are flat shelves and a flat bell
    settings.bands[(size_t) c.band] = c.set;

    EqUnit unit;
    settle (unit, settings);
    // 0.05 dB is about 0.6 % in amplitude.
    EXPECT_NEAR (measuredGainDb (unit, c.frequency), cookbookGainDb (c.kind, c.f0, c.gainDb, c.q, c.frequency), 0.05);
}

// Points on the flanks check the width as well as the gain. The two Q limits need them: a bell has
// its full 12 dB at the centre whatever its Q, so only 1030 Hz or 250 Hz can tell 20 from 12 or
// 0.1 from 0.25. A new case must keep its band in order with the default frequencies of the
// others, or the unit will move it.
INSTANTIATE_TEST_SUITE_P (
    EqUnit, EqResponse,
    ::testing::Values (
        ResponseCase { 1, { 1000.0f, 12.0f, 1.0f, true, true }, Kind::peak, 1000.0, 12.0, 1.0, 1000.0 },
        ResponseCase { 1, { 1000.0f, 12.0f, 1.0f, true, true }, Kind::peak, 1000.0, 12.0, 1.0, 450.0 },
        ResponseCase { 1, { 2000.0f, -9.0f, 4.0f, true, true }, Kind::peak, 2000.0, -9.0, 4.0, 2150.0 },
        ResponseCase { 0, { 200.0f, 9.0f, 0.70710677f, true, true }, Kind::lowShelf, 200.0, 9.0, 0.70710677, 30.0 },
        ResponseCase { 0, { 200.0f, 9.0f, 0.70710677f, true, true }, Kind::lowShelf, 200.0, 9.0, 0.70710677, 200.0 },
        ResponseCase { 2, { 5000.0f, -6.0f, 0.70710677f, true, true }, Kind::highShelf, 5000.0, -6.0, 0.70710677, 15000.0 },
        ResponseCase { 2, { 5000.0f, -6.0f, 0.70710677f, true, true }, Kind::highShelf, 5000.0, -6.0, 0.70710677, 2500.0 },
        // Cut filters ignore the gain.
        ResponseCase { 0, { 300.0f, 18.0f, 0.70710677f, false, true }, Kind::highPass, 300.0, 0.0, 0.70710677, 100.0 },
        ResponseCase { 0, { 300.0f, 18.0f, 0.70710677f, false, true }, Kind::highPass, 300.0, 0.0, 0.70710677, 300.0 },
        ResponseCase { 2, { 8000.0f, -18.0f, 2.0f, false, true }, Kind::lowPass, 8000.0, 0.0, 2.0, 8000.0 },
        ResponseCase { 2, { 8000.0f, -18.0f, 2.0f, false, true }, Kind::lowPass, 8000.0, 0.0, 2.0, 16000.0 },
        // Limits: 20 kHz, +-18 dB, Q 0.25..12.
        ResponseCase { 1, { 30000.0f, 6.0f, 1.0f, true, true }, Kind::peak, 20000.0, 6.0, 1.0, 20000.0 },
        ResponseCase { 1, { 1000.0f, 24.0f, 1.0f, true, true }, Kind::peak, 1000.0, 18.0, 1.0, 1000.0 },
        ResponseCase { 1, { 1000.0f, 12.0f, 20.0f, true, true }, Kind::peak, 1000.0, 12.0, 12.0, 1030.0 },
        ResponseCase { 1, { 1000.0f, 12.0f, 0.1f, true, true }, Kind::peak, 1000.0, 12.0, 0.25, 250.0 }));

TEST (EqUnit, FrequenciesAreLimitedToTwentyHertzAndBelowNyquist)
{
    // At 32 kHz the 0.45 x sample rate limit (14.4 kHz) lies below 20 kHz.
    for (int j = 0; j < 3; ++j)
    {
        for (bool shelf : { true, false })
        {
            // 19 kHz lies below the fixed 20 kHz limit, so only the limit that follows the sample
            // rate can bring it down to 14.4 kHz.
            const EqSettings::Band high { 19000.0f, 6.0f, 1.0f, shelf, true }, limitHigh { 14400.0f, 6.0f, 1.0f, shelf, true };
            const EqSettings::Band low { 5.0f, 6.0f, 1.0f, shelf, true }, limitLow { 20.0f, 6.0f, 1.0f, shelf, true };
            // Exact equality is right here: once limited, both bands hold the same numbers and go
            // through the same arithmetic.
            EXPECT_EQ (EqUnit::computeCoefficients (j, high, 32000.0), EqUnit::computeCoefficients (j, limitHigh, 32000.0)) << j;
            EXPECT_EQ (EqUnit::computeCoefficients (j, low, 32000.0), EqUnit::computeCoefficients (j, limitLow, 32000.0)) << j;
        }
    }
}

TEST (EqUnit, CoefficientsMatchJuceFiltersOverTheWholeRange)
{
    // Frequencies from 20 Hz to the 0.45 x sample rate limit (beyond it they clamp), Q from
    // 0.25 to 12 and gains of +-18 dB, on a log grid, at the sample rates a host may run. Every
    // normalised coefficient lies within 1e-14 of JUCE's, scaled by the coefficient's size, in
    // the plain series and in each fast kernel's shorter chains alike.
    std::vector<fx::Kernel> kernels;
    // availableKernel gives back a different kernel when the CPU lacks the one asked for, so this
    // keeps only those that can really run.
    for (const auto kernel : { fx::Kernel::reference, fx::Kernel::sse2, fx::Kernel::avx2 })
        if (fx::availableKernel (kernel) == kernel)
            kernels.push_back (kernel);
    double worst = 0.0;
    for (double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        // The grid comes to about 3.4 million filters for each kernel, so finer steps soon cost
        // running time.
        for (int fi = 0; fi <= 120; ++fi)
        {
            // Steps by equal ratios from 20 Hz up. std::min stops rounding in the power from
            // overshooting the limit at the last step.
            const float f = (float) std::min (0.45 * rate, 20.0 * std::pow (0.45 * rate / 20.0, fi / 120.0));
            for (int qi = 0; qi <= 24; ++qi)
            {
                // 0.25 * 48 is 12, so qi runs over the whole Q range in equal ratios; the
                // midpoint, qi = 12, is about 1.73.
                const float q = (float) (0.25 * std::pow (48.0, qi / 24.0));
                for (int gi = 0; gi <= 36; ++gi)
                {
                    // Whole decibels from -18 to 18, with the flat case at gi = 18.
                    const float g = (float) (gi - 18);
                    for (int j = 0; j < 3; ++j)
                    {
                        for (bool shelf : { true, false })
                        {
                            const EqSettings::Band band { f, g, q, shelf, true };
                            const auto reference = EqUnit::juceCoefficients (j, band, rate);
                            for (const auto kernel : kernels)
                            {
                                const auto fast = EqUnit::kernelCoefficients (kernel, j, band, rate);
                                for (size_t k = 0; k < fast.size(); ++k)
                                {
                                    // Absolute below 1 and relative above it: a coefficient of
                                    // 0.001 may be off by 1e-14, one of 4 by 4e-14. Dividing by
                                    // the tiny value itself would blow up harmless rounding.
                                    const double error = std::abs (fast[k] - reference[k]) / std::max (1.0, std::abs (reference[k]));
                                    worst = std::max (worst, error);
                                    ASSERT_LE (error, 1e-14) << "kernel " << (int) kernel << " band " << j << " shelf " << shelf << " rate "
                                                             << rate << " f " << f << " q " << q << " g " << g << " coefficient " << k;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    char text[32];
    std::snprintf (text, sizeof (text), "%.3g", worst);
    // Reached only when each check passed, since a failed ASSERT leaves the test at once.
    RecordProperty ("worstScaledError", text);
}

// Frequencies in band order: low, middle, high.
struct OrderCase
{
    float in[3];
    float out[3];
};

TEST (EqSettings, SanitiseOrdersAndLimitsTheFrequencies)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The middle band wins a conflict. It is limited to 20 Hz to 20 kHz, then bounds its
    // neighbours: with 80, 30000, 8000 it becomes 20000 and lifts the high band to 20000, and with
    // 5000, 1000, 8000 the low band drops to 1000. NaN falls back to 80, 1000 and 8000.
    const OrderCase cases[] = {
        { { 80.0f, 1000.0f, 8000.0f }, { 80.0f, 1000.0f, 8000.0f } },
        { { 10.0f, 1000.0f, 8000.0f }, { 20.0f, 1000.0f, 8000.0f } },
        { { 5000.0f, 1000.0f, 8000.0f }, { 1000.0f, 1000.0f, 8000.0f } },
        { { 80.0f, 1000.0f, 500.0f }, { 80.0f, 1000.0f, 1000.0f } },
        { { 80.0f, 30000.0f, 8000.0f }, { 80.0f, 20000.0f, 20000.0f } },
        { { 80.0f, 5.0f, 8000.0f }, { 20.0f, 20.0f, 8000.0f } },
        { { 80.0f, 1000.0f, 40000.0f }, { 80.0f, 1000.0f, 20000.0f } },
        { { nan, nan, nan }, { 80.0f, 1000.0f, 8000.0f } },
    };

    for (const auto& c : cases)
    {
        EqSettings s;
        for (int j = 0; j < 3; ++j)
            s.bands[(size_t) j].frequency = c.in[j];
        const auto result = s.sanitise();
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ (result.bands[(size_t) j].frequency, c.out[j]) << c.in[0] << " " << c.in[1] << " " << c.in[2];
    }
}

TEST (EqUnit, BandsSetOutOfOrderAreHeardInOrder)
{
    // The middle band stays at its default of 1000 Hz, so the low band set to 5000 Hz must come
    // down to 1000 Hz, which is what ordered asks for directly.
    EqSettings crossed, ordered;
    crossed.bands[0] = { 5000.0f, 12.0f, 0.70710677f, true, true };
    ordered.bands[0] = { 1000.0f, 12.0f, 0.70710677f, true, true };

    EqUnit a, b;
    settle (a, crossed);
    settle (b, ordered);
    auto leftA = noise (4096, 1), rightA = noise (4096, 2);
    // Copied before either unit runs, because processing overwrites its input.
    auto leftB = leftA, rightB = rightA;
    runInBlocks (a, leftA, rightA);
    runInBlocks (b, leftB, rightB);
    EXPECT_EQ (leftA, leftB);
    EXPECT_EQ (rightA, rightB);
}

TEST (EqUnit, ShelfToCutChangeCrossfadesOverTwentyMilliseconds)
{
    // 100 Hz under a +12 dB low shelf at 200 Hz is loud; under a 200 Hz high-pass it is quiet.
    EqSettings shelf;
    shelf.bands[0] = { 200.0f, 12.0f, 0.70710677f, true, true };
    // Only the type differs, so no frequency glide mixes with the crossfade. The high-pass ignores
    // the 12 dB it inherits.
    auto cut = shelf;
    cut.bands[0].shelf = false;

    EqUnit unit;
    settle (unit, shelf);
    constexpr float amplitude = 0.1f;
    const int lead = (int) sampleRate / 2;
    auto left = test::sine (100.0, amplitude, lead + 6 * fadeLength, sampleRate), right = left;

    for (int i = 0; i < lead; i += blockSize)
        unit.process (left.data() + i, right.data() + i, blockSize);
    // 960 samples hold two periods of 100 Hz, so the window is sure to contain a peak.
    EXPECT_GT (peakOf (left, lead - 960, lead), 3.0f * amplitude);

    unit.setParameters (true, cut);
    runInBlocks (unit, left, right, lead);

    // Still mostly the shelf 5 ms in; the high-pass alone from 40 ms on.
    EXPECT_GT (peakOf (left, lead, lead + fadeLength / 4), 2.5f * amplitude);
    // A second-order high-pass at 200 Hz passes about 0.24 of a 100 Hz tone, so 0.35 leaves some
    // room but not enough for a remnant of the shelf.
    EXPECT_LT (peakOf (left, lead + 2 * fadeLength, lead + 6 * fadeLength), 0.35f * amplitude);
}

TEST (EqUnit, DisabledBandsAndUnitPassTheInputUnchangedAfterTheirFade)
{
    EqSettings loud;
    loud.bands[0] = { 100.0f, 18.0f, 2.0f, true, true };
    loud.bands[1] = { 1000.0f, -18.0f, 4.0f, true, true };
    loud.bands[2] = { 6000.0f, 18.0f, 1.0f, false, true };
    auto bandsOff = loud;
    for (auto& band : bandsOff.bands)
        band.enabled = false;

    // Two ways to silence the filters: each band switched off under a running unit, or the unit
    // switched off with its bands still on.
    struct Case { bool unitEnabled; const EqSettings* settings; };
    for (auto c : { Case { true, &bandsOff }, Case { false, &loud } })
    {
        EqUnit unit;
        settle (unit, loud);
        unit.setParameters (c.unitEnabled, *c.settings);

        const auto input = noise (4 * fadeLength, 3);
        auto left = input, right = noise (4 * fadeLength, 4);
        runInBlocks (unit, left, right);

        int differing = 0;
        // More than half of the first 959 samples must still be filtered, which an instant switch
        // to the input would fail.
        for (int i = 0; i < fadeLength - 1; ++i)
            differing += left[(size_t) i] != input[(size_t) i] ? 1 : 0;
        EXPECT_GT (differing, fadeLength / 2) << "unit enabled " << c.unitEnabled;

        // From sample 960 on the match must be exact, so a filter left running at a mix of almost
        // zero would fail.
        for (int i = fadeLength; i < 4 * fadeLength; ++i)
            ASSERT_EQ (left[(size_t) i], input[(size_t) i]) << "unit enabled " << c.unitEnabled << ", sample " << i;
        // Only the unit's own switch brings it to rest. With just the bands off it passes the
        // input through but does not count as resting.
        EXPECT_EQ (unit.isResting(), ! c.unitEnabled);
    }
}

TEST (EqUnit, SettlingSwitchedOffMarksTheUnitSkipped)
{
    EqUnit unit;
    settle (unit, EqSettings {}, false);
    // Both flags must be right straight after settling, with no process call in between.
    EXPECT_TRUE (unit.skipped);
    EXPECT_TRUE (unit.isResting());

    unit.settle (true, EqSettings {});
    EXPECT_FALSE (unit.skipped);
    EXPECT_FALSE (unit.isResting());
}

TEST (EqUnit, RecoversFromNonFiniteInput)
{
    EqSettings settings;
    settings.bands[0] = { 80.0f, 12.0f, 4.0f, true, true };
    settings.bands[1] = { 1000.0f, 9.0f, 8.0f, true, true };
    settings.bands[2] = { 9000.0f, 0.0f, 0.70710677f, false, true };
    EqUnit unit;
    settle (unit, settings);

    auto left = noise (16 * blockSize, 5), right = noise (16 * blockSize, 6);
    // The bad samples fall in the second block of one channel and the fifth of the other. In a
    // recursive filter a NaN kept in the state would spoil each later sample.
    left[300] = std::numeric_limits<float>::quiet_NaN();
    right[1100] = -std::numeric_limits<float>::infinity();
    runInBlocks (unit, left, right);

    for (size_t i = 0; i < left.size(); ++i)
        ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << "sample " << i;
    // Finite output alone could also mean a unit that went silent for good, so the last four
    // blocks must still carry signal.
    EXPECT_GT (peakOf (left, 12 * blockSize, 16 * blockSize), 0.01f);
    EXPECT_GT (peakOf (right, 12 * blockSize, 16 * blockSize), 0.01f);
}

// Wherever a bad sample falls in a call, in either channel (the check runs eight samples at a
// time, then one by one), and also where a finite sample overflows under a boost.
TEST (EqUnit, NonFiniteOutputIsSilencedWhereverItFallsInACall)
{
    EqSettings settings;
    settings.bands[0] = { 80.0f, 18.0f, 0.70710677f, true, true };
    settings.bands[1] = { 1000.0f, 18.0f, 1.0f, true, true };
    settings.bands[2] = { 9000.0f, 18.0f, 0.70710677f, true, true };
    // 3.0e38 is finite, just under the float maximum of about 3.4e38, and overflows once boosted.
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 3.0e38f };

    // Lengths 1 and 7 never fill a group of eight, 8 fills exactly one, 13 leaves five samples
    // over and 32 makes four groups.
    for (const int length : { 1, 7, 8, 13, 32 })
        for (int position = 0; position < length; ++position)
            for (int channel = 0; channel < 2; ++channel)
                for (const float value : bad)
                {
                    EqUnit unit;
                    settle (unit, settings);
                    std::vector<float> left ((size_t) length, 0.25f), right ((size_t) length, -0.25f);
                    (channel == 0 ? left : right)[(size_t) position] = value;
                    unit.process (left.data(), right.data(), length);
                    for (int i = 0; i < length; ++i)
                        ASSERT_TRUE (std::isfinite (left[(size_t) i]) && std::isfinite (right[(size_t) i]))
                            << "length " << length << ", value " << value << " at " << position << " in channel " << channel
                            << ": sample " << i;

                    // The filters restart clean.
                    std::fill (left.begin(), left.end(), 0.25f);
                    std::fill (right.begin(), right.end(), -0.25f);
                    // A second call with good input shows whether anything bad stayed in the
                    // filter state after the first.
                    unit.process (left.data(), right.data(), length);
                    for (int i = 0; i < length; ++i)
                        ASSERT_TRUE (std::isfinite (left[(size_t) i]) && std::isfinite (right[(size_t) i]));
                }
}

TEST (EqUnit, NonFiniteSettingsNeverReachTheOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EqSettings broken;
    broken.bands[0] = { nan, inf, nan, true, true };
    broken.bands[1] = { inf, nan, inf, true, true };
    broken.bands[2] = { -inf, -inf, -inf, false, true };

    EqUnit unit;
    // Starts from good settings, so the broken ones arrive as a change on a running unit.
    settle (unit, EqSettings {});
    unit.setParameters (true, broken);
    auto left = noise (8 * blockSize, 7), right = noise (8 * blockSize, 8);
    runInBlocks (unit, left, right);

    for (size_t i = 0; i < left.size(); ++i)
        ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << "sample " << i;
    EXPECT_GT (peakOf (left, 4 * blockSize, 8 * blockSize), 0.01f);

    // Here the broken bands go straight to the coefficient function, together with a sample rate
    // of zero, so it has to cope without sanitise being called first.
    for (int j = 0; j < 3; ++j)
        for (double c : EqUnit::computeCoefficients (j, broken.bands[(size_t) j], 0.0))
            EXPECT_TRUE (std::isfinite (c)) << "band " << j + 1;
}

TEST (EqUnit, AMissingSampleRateStillGivesFiniteOutput)
{
    EqSettings settings;
    settings.bands[0].shelf = false;
    settings.bands[1].gainDb = 12.0f;
    settings.bands[2].shelf = false;
    // NaN needs its own case because it compares false with everything, so a test such as rate <=
    // 0 would let it through.
    for (double rate : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN() })
    {
        EqUnit unit;
        unit.prepare (rate);
        unit.settle (true, settings);
        auto left = noise (4 * blockSize, 13), right = noise (4 * blockSize, 14);
        runInBlocks (unit, left, right);
        for (size_t i = 0; i < left.size(); ++i)
            ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << "rate " << rate;
        EXPECT_GT (peakOf (left, 0, (int) left.size()), 0.01f);
    }
}

TEST (EqUnit, DecaysToSilenceAfterDenseInput)
{
    EqSettings ringing;
    // Low frequencies with a high Q ring the longest, which makes this the slowest decay the
    // limits come close to.
    ringing.bands[0] = { 20.0f, 18.0f, 12.0f, true, true };
    ringing.bands[1] = { 25.0f, 18.0f, 12.0f, true, true };
    ringing.bands[2] = { 30.0f, 18.0f, 12.0f, false, true };
    EqUnit unit;
    settle (unit, ringing);

    auto left = noise ((int) sampleRate, 9), right = noise ((int) sampleRate, 10);
    runInBlocks (unit, left, right);

    // The same unit carries on from the noise, so its ringing state is what has to die away. The
    // bound of 1e-5 is -100 dB relative to full scale.
    const float tail = test::peakOfLastSilentSecond (60, sampleRate, [&] (auto& l, auto& r) { runInBlocks (unit, l, r); });
    EXPECT_LE (tail, 1e-5f);
}

TEST (EqUnit, ProcessingDoesNotAllocate)
{
    EqUnit unit;
    settle (unit, EqSettings {});
    // Allocated before the counter is armed, so the buffers don't count.
    auto left = noise (8 * blockSize, 11), right = noise (8 * blockSize, 12);

    test::AllocationCounter::arm();
    for (int i = 0; i < 8 * blockSize; i += blockSize)
    {
        EqSettings s;
        // Flipping the type every 256 samples asks for a new crossfade well before the 960-sample
        // fade can end.
        s.bands[0].shelf = (i / blockSize) % 2 == 0;
        // Climbs to 17.92 dB in the last block, just inside the 18 dB limit.
        s.bands[1].gainDb = (float) i * 0.01f;
        s.bands[2].frequency = 2000.0f + (float) i;
        unit.setParameters (true, s);
        unit.process (left.data() + i, right.data() + i, blockSize);
    }
    EXPECT_EQ (test::AllocationCounter::disarm(), 0);
}
} // namespace
} // namespace nalvo
