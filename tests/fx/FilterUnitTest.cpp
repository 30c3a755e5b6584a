/*
 * Tests FilterUnit as a whole: its frequency response, its limits on settings, its switches
 * between models, and its behaviour on long, empty, non-finite or silent input. The helpers bring
 * a unit to rest at given settings and run stereo buffers through it in place, block by block.
 * Many tests compare two units that differ in one respect, such as block size or history, and ask
 * for exactly equal samples; others compare the fast kernels with the reference kernel within a
 * tolerance. A unit carries state from call to call, so the order of the helper calls is part of
 * each test.
 */
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "support/AllocationCounter.h"

#include "engine/fx/FilterUnit.h"

#include "FxTestSignals.h"

namespace nalvo
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double pi = 3.14159265358979323846;

using test::noise;
using test::peakOf;

// The defaults describe a 12 dB low-pass at 1 kHz in model 0, with the lowest Q of the resonance
// range; a test changes only what it is about.
struct Settings
{
    bool enabled = true;
    int model = 0;
    int mode = FilterUnit::lowPass;
    bool slope24 = false;
    float cutoff = 1000.0f;
    float resonance = 0.0f;
    float drive = 1.0f;
};

void apply (FilterUnit& unit, const Settings& s)
{
    unit.setParameters (s.enabled, s.model, s.mode, s.slope24, s.cutoff, s.resonance, s.drive);
}

// Takes its argument by value, so the caller's settings keep their model.
Settings clean (Settings s)
{
    s.model = 0;
    return s;
}

// Brings a unit to rest at the given settings. They are applied before and after prepare, and
// reset comes last, so that a test starts at its settings rather than on the way to them. Units
// compared for exact equality must start through the same sequence.
void prepare (FilterUnit& unit, const Settings& s, int maxBlock = blockSize)
{
    apply (unit, s);
    unit.prepare ({ sampleRate, (juce::uint32) maxBlock, 2 }, s.model);
    apply (unit, s);
    unit.reset();
}

// Filters count samples from start on in place, so the buffers hold output afterwards. Both need
// at least start + count samples; a count of 0 makes an empty block.
void run (FilterUnit& unit, std::vector<float>& left, std::vector<float>& right, int start, int count)
{
    float* channels[2] = { left.data() + start, right.data() + start };
    unit.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) count));
}

// The last call is shorter when size does not divide the length. The length is taken from left
// alone, so right must be at least as long.
void runInBlocks (FilterUnit& unit, std::vector<float>& left, std::vector<float>& right, int size = blockSize)
{
    for (int start = 0; start < (int) left.size(); start += size)
        run (unit, left, right, start, std::min (size, (int) left.size() - start));
}

// The unit is captured by reference and keeps its state after the measurement, so a second
// measurement on it would not start from rest.
double measuredGainDb (FilterUnit& unit, double frequency, float amplitude = 0.25f)
{
    return test::measuredGainDb (frequency, amplitude, sampleRate, [&] (auto& left, auto& right) { runInBlocks (unit, left, right); });
}

// The analogue second-order sections at the bilinear-warped frequency; band-pass at unity peak.
double analogueGainDb (int mode, bool slope24, double q, double cutoff, double frequency)
{
    // Frequency relative to the cutoff after the bilinear transform's warping. It is exactly 1 at
    // the cutoff, and about 0.25 for 250 Hz against 1000 Hz, where warping hardly matters yet.
    const double w = std::tan (pi * frequency / sampleRate) / std::tan (pi * cutoff / sampleRate);
    auto section = [&] (double sectionQ)
    {
        const std::complex<double> s (0.0, w);
        // At w = 1 the terms s * s and 1 cancel and leave j / Q. The low-pass and high-pass gains
        // there equal Q, which is -3 dB at 0.707, and the band-pass gain is 1 whatever the Q.
        const auto denominator = s * s + s / sectionQ + 1.0;
        if (mode == FilterUnit::highPass)
            return std::abs (s * s / denominator);
        if (mode == FilterUnit::bandPass)
            return std::abs (s / sectionQ / denominator);
        return std::abs (1.0 / denominator);
    };
    // Sections in series multiply their magnitudes. For the 24 dB low-pass at its cutoff with
    // resonance 0.5, that is 2.91 * 0.707 = 2.06, or about 6.3 dB. Only the first section follows
    // the resonance.
    double magnitude = section (q);
    if (slope24)
        magnitude *= section (1.0 / std::sqrt (2.0));
    return 20.0 * std::log10 (magnitude);
}

struct ResponseCase
{
    int mode;
    bool slope24;
    float resonance;
    double frequency;
};

// GoogleTest prints the parameter of a failing case through this operator.
std::ostream& operator<< (std::ostream& os, const ResponseCase& c)
{
    return os << "mode " << c.mode << (c.slope24 ? " 24 dB" : " 12 dB") << " resonance " << c.resonance
              << " at " << c.frequency << " Hz";
}

class CleanResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P (CleanResponse, MatchesTheAnalogueSections)
{
    const auto c = GetParam();
    Settings s;
    s.mode = c.mode;
    s.slope24 = c.slope24;
    s.resonance = c.resonance;
    FilterUnit unit;
    prepare (unit, s);

    // The same resonance law as the unit is expected to use, in double: 0 gives a Q of 0.707 and 1
    // gives 12. An error in that law would show most at the cutoff, where the low-pass gain is
    // proportional to Q.
    const double q = 0.70710677 * std::pow (16.970564, (double) c.resonance);
    EXPECT_NEAR (measuredGainDb (unit, c.frequency), analogueGainDb (c.mode, c.slope24, q, s.cutoff, c.frequency), 0.1);
}

INSTANTIATE_TEST_SUITE_P (
    FilterUnit, CleanResponse,
    ::testing::Values (ResponseCase { FilterUnit::lowPass, false, 0.0f, 250.0 },
                       ResponseCase { FilterUnit::lowPass, false, 0.0f, 1000.0 },
                       ResponseCase { FilterUnit::lowPass, false, 0.0f, 4000.0 },
                       ResponseCase { FilterUnit::lowPass, true, 0.5f, 1000.0 },
                       ResponseCase { FilterUnit::lowPass, true, 0.5f, 2500.0 },
                       ResponseCase { FilterUnit::highPass, false, 0.0f, 250.0 },
                       ResponseCase { FilterUnit::highPass, true, 0.3f, 600.0 },
                       ResponseCase { FilterUnit::highPass, true, 0.3f, 5000.0 },
                       // Band-pass is unity at the centre even at full resonance (Q 12).
                       ResponseCase { FilterUnit::bandPass, false, 1.0f, 1000.0 },
                       ResponseCase { FilterUnit::bandPass, false, 1.0f, 1100.0 },
                       ResponseCase { FilterUnit::bandPass, true, 1.0f, 1000.0 },
                       ResponseCase { FilterUnit::bandPass, true, 0.0f, 3000.0 }));

struct LadderCase
{
    int mode;
    double passFrequency;
    double stopFrequency;
};

std::ostream& operator<< (std::ostream& os, const LadderCase& c)
{
    return os << "ladder mode " << c.mode << " pass " << c.passFrequency << " Hz, stop " << c.stopFrequency << " Hz";
}

// Checks model 1 loosely, by one frequency well inside the pass band and one far outside it,
// rather than against a formula. With the cutoff at 1000 Hz, the stop frequencies 8000 and 125 Hz
// both lie three octaves away.
class LadderResponse : public ::testing::TestWithParam<LadderCase> {};

TEST_P (LadderResponse, PassesItsBandAndStopsTheOther)
{
    const auto c = GetParam();
    Settings s;
    s.model = 1;
    s.mode = c.mode;
    s.slope24 = true;
    s.resonance = 0.0f;

    // One unit for each measurement, so that the second does not start with the state left by the
    // first.
    FilterUnit pass, stop;
    prepare (pass, s);
    prepare (stop, s);
    EXPECT_NEAR (measuredGainDb (pass, c.passFrequency, 0.05f), 0.0, 1.5);
    EXPECT_LT (measuredGainDb (stop, c.stopFrequency, 0.05f), -30.0);
}

INSTANTIATE_TEST_SUITE_P (FilterUnit, LadderResponse,
                          ::testing::Values (LadderCase { FilterUnit::lowPass, 100.0, 8000.0 },
                                             LadderCase { FilterUnit::highPass, 12000.0, 125.0 }));

TEST (FilterUnit, CleanCutoffIsLimitedToTenHertzAndBelowNyquist)
{
    // Pairs of a requested cutoff and the one it must act as. The upper limit is 0.49 * 48000 =
    // 23520 Hz, just under Nyquist at 24000.
    const std::pair<float, float> sameAs[] = { { 5.0f, 10.0f },
                                               { 30000.0f, (float) (0.49 * sampleRate) } };
    for (auto [asked, used] : sameAs)
    {
        Settings a, b;
        a.cutoff = asked;
        b.cutoff = used;
        FilterUnit unitA, unitB;
        prepare (unitA, a);
        prepare (unitB, b);

        auto leftA = noise (4096, 1), rightA = noise (4096, 2);
        auto leftB = leftA, rightB = rightA;
        runInBlocks (unitA, leftA, rightA);
        runInBlocks (unitB, leftB, rightB);
        // Exact equality is right here: once the cutoff is limited, both units must do the same
        // arithmetic on the same samples.
        EXPECT_EQ (leftA, leftB) << asked;
        EXPECT_EQ (rightA, rightB) << asked;
    }
}

TEST (FilterUnit, LongBlocksRunInChunksOfTheMaximumBlockSize)
{
    // One unit gets whole 1000-sample blocks, the other the same audio in blocks of its
    // capacity, with a model switch on the way: the chunk-wise decisions must agree.
    Settings s;
    s.mode = FilterUnit::bandPass;
    s.slope24 = true;
    s.resonance = 0.6f;
    FilterUnit whole, pieces;
    // The prepared maximum is 64 samples, so each 1000-sample call below far exceeds it.
    prepare (whole, s, 64);
    prepare (pieces, s, 64);

    auto leftA = noise (6000, 3), rightA = noise (6000, 4);
    auto leftB = leftA, rightB = rightA;

    for (int start = 0; start < 6000; start += 1000)
    {
        // Settings change only at multiples of 1000. The cutoff rises by 500 Hz each time, from
        // 300 to 2800, and the model changes at sample 2000, where the cutoff becomes 1300 Hz.
        s.model = start >= 2000 ? 1 : 0;
        s.cutoff = 300.0f + (float) start * 0.5f;
        apply (whole, s);
        apply (pieces, s);
        run (whole, leftA, rightA, start, 1000);
        // 1000 samples make 15 pieces of 64 and one of 40. The pieces start afresh at each
        // settings change, which is how the long call must divide its block for the outputs to be
        // equal.
        for (int i = start; i < start + 1000; i += 64)
            run (pieces, leftB, rightB, i, std::min (64, start + 1000 - i));
    }

    EXPECT_EQ (leftA, leftB);
    EXPECT_EQ (rightA, rightB);
}

TEST (FilterUnit, AnEmptyBlockChangesNothing)
{
    Settings s;
    // Resonance makes the state ring on, so a state disturbed by the empty call would be heard in
    // the next block.
    s.resonance = 0.8f;
    FilterUnit a, b;
    prepare (a, s);
    prepare (b, s);

    auto leftA = noise (2048, 5), rightA = noise (2048, 6);
    auto leftB = leftA, rightB = rightA;
    run (a, leftA, rightA, 0, 1024);
    run (b, leftB, rightB, 0, 1024);
    // Only unit a gets the empty block, between two halves that both units process alike.
    run (a, leftA, rightA, 1024, 0);
    run (a, leftA, rightA, 1024, 1024);
    run (b, leftB, rightB, 1024, 1024);
    EXPECT_EQ (leftA, leftB);
}

TEST (FilterUnit, SwitchingToDirtyClearsTheLadderAndCrossfadesOverTwentyMilliseconds)
{
    Settings dirty;
    dirty.model = 1;
    dirty.slope24 = true;
    dirty.resonance = 0.4f;
    dirty.cutoff = 800.0f;
    Settings clean = dirty;
    clean.model = 0;

    // The switching unit has heard Dirty before, so its ladder already holds these settings.
    FilterUnit switching, reference;
    prepare (switching, dirty);
    prepare (reference, dirty);

    // One second in Clean is far longer than the fade, so the first switch has ended and the
    // ladder has stood unused before Dirty returns.
    auto left = noise (48000, 7), right = noise (48000, 8);
    apply (switching, clean);
    runInBlocks (switching, left, right);

    apply (switching, dirty);
    reference.reset();   // a freshly cleared ladder, as the incoming model must be

    // 0.02 * 48000 = 960 samples; the buffers below hold the fade and three more times its length.
    const int fade = (int) std::floor (0.02 * sampleRate);
    auto leftA = noise (4 * fade, 9), rightA = noise (4 * fade, 10);
    auto leftB = leftA, rightB = rightA;
    runInBlocks (switching, leftA, rightA);
    runInBlocks (reference, leftB, rightB);

    // The outgoing Clean signal must be heard during the fade, or the switch would be a hard cut.
    // The last 60 samples are left out, so the difference has to appear before Clean has nearly
    // faded away.
    float differenceDuringFade = 0.0f;
    for (int i = 0; i < fade - 60; ++i)
        differenceDuringFade = std::max (differenceDuringFade, std::abs (leftA[(size_t) i] - leftB[(size_t) i]));
    EXPECT_GT (differenceDuringFade, 1e-3f);

    // From sample 960 on the outputs must be identical. That needs Clean's share to be exactly
    // zero, and the ladder to have run from a cleared state since the first sample of the fade, as
    // the reference did.
    for (int i = fade; i < 4 * fade; ++i)
        ASSERT_EQ (leftA[(size_t) i], leftB[(size_t) i]) << "sample " << i;
}

TEST (FilterUnit, WhileDisabledTheModelIsTakenAtOnce)
{
    Settings dirty;
    dirty.model = 1;
    dirty.resonance = 0.5f;
    Settings disabledClean = dirty;
    disabledClean.model = 0;
    disabledClean.enabled = false;
    Settings disabledDirty = dirty;
    disabledDirty.enabled = false;

    FilterUnit switched, reference;
    prepare (switched, dirty);
    prepare (reference, dirty);

    // Clean is heard for a while (the ladder is not run meanwhile), then Dirty comes back while
    // switched off: no fade may mix the state-variable output in.
    apply (switched, disabledClean);
    // Each model change is made in a disabled call, and the enabled call after it only turns the
    // unit on again. Without the disabled step this would be an ordinary switch with a crossfade.
    apply (switched, clean (dirty));
    auto warmLeft = noise (2048, 11), warmRight = noise (2048, 12);
    runInBlocks (switched, warmLeft, warmRight);
    apply (switched, disabledDirty);
    apply (switched, dirty);

    auto leftA = noise (2048, 13), rightA = noise (2048, 14);
    auto leftB = leftA, rightB = rightA;
    runInBlocks (switched, leftA, rightA);
    runInBlocks (reference, leftB, rightB);
    // Equality must hold from the first sample: no fade, and a ladder in the same state as one
    // just prepared.
    EXPECT_EQ (leftA, leftB);
}

TEST (FilterUnit, RecoversFromNonFiniteInput)
{
    for (int model : { 0, 1 })
    {
        Settings s;
        s.model = model;
        s.slope24 = true;
        s.resonance = 0.9f;
        FilterUnit unit;
        prepare (unit, s);

        auto left = noise (8 * blockSize, 13), right = noise (8 * blockSize, 14);
        // The bad values fall in different blocks and channels: sample 100 is in the first block,
        // and sample 700 in the second, which covers 512 to 1023.
        left[100] = std::numeric_limits<float>::quiet_NaN();
        right[700] = std::numeric_limits<float>::infinity();
        runInBlocks (unit, left, right);

        for (size_t i = 0; i < left.size(); ++i)
        {
            ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << "model " << model << " sample " << i;
        }
        // Finite output alone could be lasting silence. The last two blocks, samples 3072 to 4095,
        // must carry signal again, well after both bad values.
        EXPECT_GT (peakOf (left, 6 * blockSize, 8 * blockSize), 0.01f) << "model " << model;
        EXPECT_GT (peakOf (right, 6 * blockSize, 8 * blockSize), 0.01f) << "model " << model;
    }
}

// The fast kernels tell the unit whether they wrote any non-finite value, so that a clean chunk
// skips the scan. A NaN, an Inf or an overflow anywhere in a call (its first samples, which the
// second stage meets only at the call's end, the four-sample steps, the steps left over, the last
// ones), settled or gliding, stereo or mono, in every mode and with each kernel: never in the
// output, and the output that of the reference kernel, which scans every chunk.
TEST (FilterUnit, EveryKernelSilencesANonFiniteValueWhereverItFalls)
{
    constexpr int calls = 12;
    // Finite, but close to the largest float of about 3.4e38, so the filter's own sums can
    // overflow although the input passes a finiteness check.
    constexpr float huge = 3.0e38f;
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), huge };
    // Renders 12 equal calls with one bad value at sample at. Noise and settings are repeatable,
    // so two renders with the same arguments differ only by the kernel.
    const auto render = [&] (fx::Kernel kernel, const Settings& s, int callLength, bool glide, bool mono, float value, int at) {
        FilterUnit unit;
        prepare (unit, s);
        unit.useKernel (kernel);
        auto left = noise (callLength * calls, 21), right = noise (callLength * calls, 22);
        (mono || at % 2 == 0 ? left : right)[(size_t) at] = value;
        for (int c = 0; c < calls; ++c)
        {
            // The target alternates between 400 and 9000 Hz on every call. A call is far shorter
            // than the 240-sample glide, so the cutoff is still moving at each call's end.
            if (glide)
                unit.setParameters (true, 0, s.mode, s.slope24, c % 2 == 0 ? 400.0f : 9000.0f, s.resonance, 1.0f);
            float* channels[2] = { left.data() + c * callLength, right.data() + c * callLength };
            // With one channel the block covers only left; right stays the noise it was filled
            // with.
            unit.process (juce::dsp::AudioBlock<float> (channels, mono ? 1u : 2u, (size_t) callLength));
        }
        return std::make_pair (left, right);
    };

    for (const auto kernel : { fx::Kernel::sse2, fx::Kernel::avx2 })
    {
        // A kernel this CPU cannot run is skipped, as another one would run in its place.
        if (fx::availableKernel (kernel) != kernel)
            continue;
        // The positions aim at the edges of the second call. With calls of 37 it covers samples 37
        // to 73, and the positions are 0, 2, 40, 69, 73 and 74: the last two are its final sample
        // and the first of the third call.
        for (const int mode : { (int) FilterUnit::lowPass, (int) FilterUnit::bandPass, (int) FilterUnit::highPass })
            for (const bool slope24 : { false, true })
                for (const bool glide : { false, true })
                    for (const float value : bad)
                        for (const int callLength : { 37, 32 })   // with steps left over and without
                        for (const int at : { 0, 2, callLength + 3, 2 * callLength - 5, 2 * callLength - 1, 2 * callLength })
                        {
                            Settings s;
                            s.mode = mode;
                            s.slope24 = slope24;
                            s.resonance = 0.8f;
                            // One position is run in mono, and there the value must go to left
                            // whatever its parity: with calls of 32 it is sample 35, which would
                            // go to right in stereo. Odd positions in stereo are what bring bad
                            // values into the right channel.
                            const bool mono = at == callLength + 3;
                            const auto [left, right] = render (kernel, s, callLength, glide, mono, value, at);
                            const auto [refLeft, refRight] = render (fx::Kernel::reference, s, callLength, glide, mono, value, at);
                            const auto where = [&] (size_t i) {
                                return testing::Message() << "kernel " << (int) kernel << " mode " << mode << " slope24 " << slope24
                                                          << " glide " << glide << " value " << value << " calls of " << callLength
                                                          << " at " << at << ", sample " << i;
                            };
                            for (size_t i = 0; i < left.size(); ++i)
                            {
                                ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << where (i);
                                // An overflow may come a sample sooner in one form than the other.
                                if (value != huge)
                                {
                                    // The kernels round differently, so values are compared within
                                    // a tolerance. This also demands that both silence the same
                                    // samples and resume from the same state.
                                    ASSERT_NEAR (left[i], refLeft[i], 2.0e-5f) << where (i);
                                    ASSERT_NEAR (right[i], refRight[i], 2.0e-5f) << where (i);
                                }
                            }
                            // The last two calls must have signal again. The latest bad sample
                            // lies in the third call, so seven whole calls pass in between.
                            EXPECT_GT (peakOf (left, callLength * (calls - 2), callLength * calls), 0.01f) << where (0);
                            EXPECT_GT (peakOf (right, callLength * (calls - 2), callLength * calls), 0.01f) << where (0);
                        }
    }
}

TEST (FilterUnit, NonFiniteSettingsNeverReachTheOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int model : { 0, 1 })
    {
        FilterUnit unit;
        Settings s;
        s.model = model;
        prepare (unit, s);
        // Cutoff, resonance and drive are all NaN here and all infinite in the second run, which
        // also changes mode and slope and filters the first run's output in place.
        unit.setParameters (true, model, FilterUnit::lowPass, true, nan, nan, nan);
        auto left = noise (4 * blockSize, 15), right = noise (4 * blockSize, 16);
        runInBlocks (unit, left, right);
        unit.setParameters (true, model, FilterUnit::bandPass, false, inf, inf, inf);
        runInBlocks (unit, left, right);

        for (size_t i = 0; i < left.size(); ++i)
            ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << "model " << model << " sample " << i;
        EXPECT_GT (peakOf (left, 0, (int) left.size()), 0.0f);
    }
}

TEST (FilterUnit, AMissingSampleRateStillGivesFiniteOutput)
{
    // NaN stands beside zero and a negative rate because each ordered comparison with it is false:
    // a check such as rate <= 0 would not catch it.
    for (double rate : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN() })
    {
        for (int model : { 0, 1 })
        {
            FilterUnit unit;
            unit.prepare ({ rate, (juce::uint32) blockSize, 2 }, model);
            unit.setParameters (true, model, FilterUnit::bandPass, true, 1000.0f, 0.7f, 2.0f);
            auto left = noise (4 * blockSize, 21), right = noise (4 * blockSize, 22);
            runInBlocks (unit, left, right);
            for (size_t i = 0; i < left.size(); ++i)
                ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << "rate " << rate << " model " << model;
            EXPECT_GT (peakOf (left, 0, (int) left.size()), 0.01f);
        }
    }
}

TEST (FilterUnit, DecaysToSilenceAfterDenseInput)
{
    for (int model : { 0, 1 })
    {
        Settings s;
        s.model = model;
        // Settings that ring long. At 60 Hz with a Q of 12, a Clean section's envelope falls by a
        // factor of e in about Q / (pi * f) = 0.064 s, so a tail still above the limit much later
        // would be sustained by the filter itself.
        s.mode = FilterUnit::bandPass;
        s.slope24 = true;
        s.resonance = 1.0f;
        s.cutoff = 60.0f;
        s.drive = 8.0f;
        FilterUnit unit;
        prepare (unit, s);

        auto left = noise ((int) sampleRate, 17), right = noise ((int) sampleRate, 18);
        runInBlocks (unit, left, right);

        const float tail = test::peakOfLastSilentSecond (60, sampleRate, [&] (auto& l, auto& r) { runInBlocks (unit, l, r); });
        EXPECT_LE (tail, 1e-5f) << "model " << model;
    }
}

TEST (FilterUnit, ProcessingDoesNotAllocate)
{
    Settings s;
    s.slope24 = true;
    FilterUnit unit;
    prepare (unit, s);
    // Buffers and unit are made before the counter is armed, since vectors allocate; only apply
    // and run fall inside the counted stretch.
    auto left = noise (4 * blockSize, 19), right = noise (4 * blockSize, 20);

    test::AllocationCounter::arm();
    for (int start = 0; start < 4 * blockSize; start += blockSize)
    {
        // The model runs 0, 1, 0, 1 over the four blocks. A block of 512 samples is shorter than
        // the 960-sample fade, so later switches arrive while a fade is still running, and cutoff
        // and drive change on each block too.
        s.model = (start / blockSize) % 2;
        s.cutoff *= 1.5f;
        s.drive += 1.0f;
        apply (unit, s);
        run (unit, left, right, start, blockSize);
    }
    EXPECT_EQ (test::AllocationCounter::disarm(), 0);
}

// A stage at rest keeps its coefficients from call to call while its cutoff and Q stay; they
// must follow a change of mode or slope at the same cutoff, and a glide that comes back to where
// it started. Calls of 32 samples, as a modulated chain makes them, against the reference loop.
TEST (FilterUnit, CoefficientsAtRestFollowEveryChangeOfModeSlopeAndSetting)
{
    struct Segment
    {
        int mode;
        bool slope24;
        float cutoff, resonance;
    };
    const Segment segments[] = {
        { FilterUnit::lowPass, true, 1000.0f, 0.3f },
        { FilterUnit::highPass, true, 1000.0f, 0.3f },    // the same stages, another output
        { FilterUnit::bandPass, true, 1000.0f, 0.3f },
        { FilterUnit::highPass, false, 1000.0f, 0.3f },
        { FilterUnit::highPass, false, 3000.0f, 0.3f },
        { FilterUnit::highPass, false, 1000.0f, 0.3f },   // back where the stages rested before
        { FilterUnit::lowPass, true, 1000.0f, 0.8f },
        { FilterUnit::lowPass, true, 1000.0f, 0.3f },
    };
    // A segment is 50 calls. The 240-sample glide ends within the first eight, which leaves many
    // calls at rest for coefficients to be kept and reused.
    constexpr int segmentLength = 1600, call = 32;
    const int total = segmentLength * (int) std::size (segments);

    const auto render = [&] (fx::Kernel kernel) {
        FilterUnit unit;
        unit.useKernel (kernel);
        Settings s;
        s.mode = segments[0].mode, s.slope24 = segments[0].slope24, s.cutoff = segments[0].cutoff, s.resonance = segments[0].resonance;
        prepare (unit, s);
        std::vector<std::vector<float>> x { noise (total, 21), noise (total, 22) };
        for (int start = 0; start < total; start += call)
        {
            // Settings are applied before every call, even when unchanged: repeating them must
            // neither disturb a stage at rest nor hide a real change at a segment's first call.
            const auto& g = segments[start / segmentLength];
            s.mode = g.mode, s.slope24 = g.slope24, s.cutoff = g.cutoff, s.resonance = g.resonance;
            apply (unit, s);
            run (unit, x[0], x[1], start, call);
        }
        return x;
    };

    const auto reference = render (fx::Kernel::reference);
    for (const auto kernel : { fx::Kernel::sse2, fx::Kernel::avx2 })
    {
        const auto output = render (kernel);
        for (int k = 0; k < (int) std::size (segments); ++k)
        {
            const int from = k * segmentLength;
            // The peak is taken for each segment because levels differ with mode and Q; a loud
            // segment would otherwise loosen the limit for a quiet one. A peak of 0.5 allows a
            // difference of about 3.8e-6.
            const float peak = std::max (peakOf (reference[0], from, from + segmentLength), peakOf (reference[1], from, from + segmentLength));
            // The limit scales with the peak, so the comparison means something only if the
            // reference has signal here.
            ASSERT_GT (peak, 0.01f) << "segment " << k;
            double difference = 0.0;
            for (size_t ch = 0; ch < 2; ++ch)
                for (int i = from; i < from + segmentLength; ++i)
                    difference = std::max (difference, (double) std::abs (output[ch][(size_t) i] - reference[ch][(size_t) i]));
            // Within 2^-17 of the segment's peak, as the kernels are in FilterKernelTest.
            EXPECT_LE (difference, std::ldexp (peak, -17)) << "segment " << k << (kernel == fx::Kernel::avx2 ? " AVX2" : " SSE2");
        }
    }
}
} // namespace
} // namespace nalvo
