/*
 * Checks the delay against worked-out sample positions, levels and tail times, from its line and
 * filter formulas up to the whole unit. A typical unit test settles a unit on some settings, sends
 * an impulse, noise or ramp through it in place, then measures where and how strongly the echoes
 * appear. The unit carries its lines, gliding times and switch fade from one run to the next, so
 * the order of runs within a test matters. Consecutive runs on one unit are continuous audio,
 * while preparing it belongs at the start. Inputs are random only through fixed seeds, so failures
 * repeat.
 */
#include "engine/fx/DelayUnit.h"

#include "FxTestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace nalvo;

namespace
{
using test::bandShare;
using test::peakOf;
using test::silence;

constexpr double rate = 48000.0;
constexpr int blockSize = 500;

// The defaults describe the simplest echo: a quarter note at 120 BPM is 0.5 s, or 24000 samples at
// 48 kHz, and the free times of 500 ms give the same delay. With a full mix and no feedback an
// impulse comes back once, at its own height, and the dry signal is absent. Tests that expect
// 24000 or 1.0 rely on these values.
struct Settings
{
    bool enabled = true;
    int leftDivision = 3;  // "1/4"
    int rightDivision = 3;
    bool pingPong = false;
    float feedback = 0.0f;
    float tone = 0.0f;
    float mix = 1.0f;
    double tempo = 120.0;
    bool sync = true;
    float leftMs = 500.0f;
    float rightMs = 500.0f;
};

void apply (DelayUnit& unit, const Settings& s)
{
    unit.setParameters (s.enabled, s.leftDivision, s.rightDivision, s.pingPong, s.feedback, s.tone,
                        s.mix, s.tempo, s.sync, s.leftMs, s.rightMs);
}

/** Runs the signal through the unit in blocks, setting the parameters before each block as the
    processor does; the output replaces the input. */
void run (DelayUnit& unit, const Settings& s, test::Channels& channels)
{
    // The view refers to the channels' own storage, so processing overwrites the samples passed
    // in. Keep a copy beforehand if a test needs to compare with the input.
    test::inBlocks (channels, blockSize, [&] (juce::AudioBuffer<float>& view)
    {
        apply (unit, s);
        unit.process (view);
    });
}

/** A prepared unit that has taken the settings and let its delays and mix settle. */
void settle (DelayUnit& unit, const Settings& s)
{
    // One second is ample for a glide of 0.18 % per sample: 0.9982 to the power of 48000 leaves
    // about e^-86 of the distance. The silence also means that later echoes come from the test's
    // own input. The rate is fixed at 48 kHz, so a test of another rate has to prepare and settle
    // its unit itself.
    unit.prepare (rate);
    auto quiet = silence (2, static_cast<int> (rate));
    run (unit, s, quiet);
}

int loudestIndex (const std::vector<float>& x, int from, int to)
{
    // The range excludes its end. The strict comparison below keeps the earliest of equal peaks,
    // and an empty or silent range returns its start, so a result equal to the start does not by
    // itself prove that there was a peak.
    int best = from;

    for (int i = from; i < to; ++i)
        if (std::abs (x[(size_t) i]) > std::abs (x[(size_t) best]))
            best = i;

    return best;
}

double energy (const std::vector<float>& x, int from, int to)
{
    // Summing in double keeps the squares of very quiet samples, which matters where one side's
    // energy is held below a billionth of the other's.
    double e = 0.0;

    for (int i = from; i < to; ++i)
        e += (double) x[(size_t) i] * x[(size_t) i];

    return e;
}
} // namespace

//==============================================================================
TEST (DelayLine, ReadsWholeAndFractionalDelaysWithinItsLimits)
{
    DelayLine line;
    line.resize (100);

    // After these 130 writes a delay of d reads 130 - d. A delay of 10.25 therefore lies a quarter
    // of the way from 120 to 119, giving 119.75, and 30.5 lies between 100 and 99, which sit on
    // either side of the wrap.
    for (int i = 0; i < 130; ++i)
        line.write ((float) i); // wraps once; the newest sample, 129, is one sample behind

    struct Case { double delay; float expected; };
    const Case cases[] = {
        { 1.0, 129.0f }, { 10.0, 120.0f }, { 10.25, 119.75f }, { 30.5, 99.5f },  // across the wrap
        { 0.3, 129.0f },                                                         // at least 1
        { 98.0, 32.0f }, { 500.0, 32.0f },                                       // at most size - 2
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (line.read (c.delay), c.expected) << "delay " << c.delay;

    // Whole-sample reads keep the same limits as fractional ones: 0 is raised to 1 and 500 is
    // lowered to 98.
    EXPECT_FLOAT_EQ (line.readWhole (10), 120.0f);
    EXPECT_FLOAT_EQ (line.readWhole (0), 129.0f);
    EXPECT_FLOAT_EQ (line.readWhole (500), 32.0f);

    line.clear();
    EXPECT_EQ (line.read (10.5), 0.0f);

    // A line that was never resized has no storage, so writing must do nothing and both kinds of
    // read must return silence.
    DelayLine empty;
    empty.write (1.0f);
    EXPECT_EQ (empty.read (5.0), 0.0f);
    EXPECT_EQ (empty.readWhole (5), 0.0f);
}

TEST (DelayLine, KeepsSubSampleResolutionOnALongLine)
{
    // A 36.1 s line at 48 kHz; near its end a single-precision read position would be
    // quantised to 1/8 sample, so a gliding delay would step.
    const int size = static_cast<int> (rate * DelayUnit::lineSeconds);
    DelayLine line;
    line.resize (size);

    // Stopping ten samples short of the end avoids a wrap and leaves the write position, and with
    // it the read position, near its highest value, where coarse rounding would show most.
    for (int i = 0; i < size - 10; ++i)
        line.write ((float) (i % 1000)); // a ramp of small values, exact in float

    // The newest sample (index size - 11) holds (size - 11) % 1000; step back along the ramp.
    const int newest = (size - 11) % 1000;

    for (const double fraction : { 0.1, 0.3, 0.55, 0.9 })
    {
        // Halving in integers keeps both neighbours of the read point well away from the ramp's
        // jump from 999 to 0. For newest = 789 and a fraction of 0.1 the delay is 395.1 and the
        // expected value 394.9. Rounding that position to an eighth would be wrong by 0.025, far
        // beyond the tolerance.
        const double delay = 1.0 + newest / 2 + fraction; // stays on the same ramp segment
        const double expected = newest - (delay - 1.0);
        EXPECT_NEAR (line.read (delay), expected, 1.0e-3) << "fraction " << fraction;
    }
}

TEST (OnePoleCoefficients, FollowTheirFormulasAndFrequencyLimits)
{
    // The expected numbers follow 1 - exp(-2 pi f / rate) for the low-pass and exp(-2 pi f / rate)
    // for the high-pass. The last two cases ask for frequencies outside the limits and must give
    // the coefficient of the limit itself: 21600 Hz in place of 30000, and 20 Hz in place of 5.
    EXPECT_NEAR (onePoleLowPassCoefficient (1250.0f, 48000.0f), 0.15093932f, 1.0e-6f);
    EXPECT_NEAR (onePoleHighPassCoefficient (900.0f, 48000.0f), 0.88886517f, 1.0e-6f);
    EXPECT_NEAR (onePoleLowPassCoefficient (30000.0f, 48000.0f), 0.94083549f, 1.0e-6f); // 0.45 x rate
    EXPECT_NEAR (onePoleHighPassCoefficient (5.0f, 48000.0f), 0.99738543f, 1.0e-6f);   // 20 Hz
}

TEST (FeedbackTailTime, CountsRepeatsUntilMinus80Db)
{
    // The count is the number of feedback passes needed to fall to 1/10000, rounded up, plus one
    // for the first echo. At 0.5 that is 13.3 passes, so 14 + 1 = 15 delays of 0.6 s, or 9 s. At
    // 0.92 it is 111 + 1 = 112 delays. Zero or negative feedback leaves the single echo.
    struct Case { double delay, feedback, expected; };
    const Case cases[] = {
        { 0.6, 0.5, 9.0 }, { 0.6, 0.0, 0.6 }, { 0.6, -0.3, 0.6 }, { 36.1, 0.92, 4043.2 },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (domain::feedbackTailTime (c.delay, c.feedback), c.expected, 1.0e-9)
            << c.delay << " s at " << c.feedback;

    // At a gain of 1 or more the repeats never decay, so the tail is infinite. Callers that need a
    // finite time must limit the feedback first.
    EXPECT_TRUE (std::isinf (domain::feedbackTailTime (0.6, 1.0)));
    EXPECT_TRUE (std::isinf (domain::feedbackTailTime (0.6, 1.5)));
}

TEST (DelayUnit, DivisionBeatsCoverStraightDottedAndTriplet)
{
    // The indices form three runs of seven with the same note values: 0 to 6 straight, 7 to 13
    // dotted (times 1.5) and 14 to 20 triplet (times 2/3). Index 6 is 0.125 beats, so 13 gives
    // 0.1875 and 20 gives 0.0833. Indices outside 0 to 20 take the nearest end.
    EXPECT_FLOAT_EQ (DelayUnit::divisionBeats (0), 8.0f);
    EXPECT_FLOAT_EQ (DelayUnit::divisionBeats (3), 1.0f);
    EXPECT_FLOAT_EQ (DelayUnit::divisionBeats (7), 12.0f);
    EXPECT_FLOAT_EQ (DelayUnit::divisionBeats (13), 0.1875f);
    EXPECT_FLOAT_EQ (DelayUnit::divisionBeats (14), 5.3333335f);
    EXPECT_FLOAT_EQ (DelayUnit::divisionBeats (20), 0.083333336f);
    EXPECT_FLOAT_EQ (DelayUnit::divisionBeats (99), DelayUnit::divisionBeats (20));
    EXPECT_FLOAT_EQ (DelayUnit::divisionBeats (-4), DelayUnit::divisionBeats (0));
}

// The longer side decides, with 0.1 s added before the repeats are counted. Feedback is limited to
// 0.92 first, so a request of 1.0 yields 112 delays and not infinity. In the free-time case, 5.1 s
// at feedback 0.35 needs 9 + 1 = 10 delays, hence 51 s.
TEST (DelayUnit, TailForSettings)
{
    // "2/1D" at 20 BPM: 36 s, the longest line content, at the feedback limit.
    EXPECT_NEAR (DelayUnit::tailForSettings (7, 0, 1.0f, 20.0, true, 5.0f, 5.0f), 112 * 36.1, 1.0e-6);
    // 1/4 at 120 BPM: 0.5 s + 0.1 s at feedback 0.5.
    EXPECT_NEAR (DelayUnit::tailForSettings (3, 4, 0.5f, 120.0, true, 0.0f, 0.0f), 9.0, 1.0e-9);
    // Free times: the larger, limited to 5 s.
    EXPECT_NEAR (DelayUnit::tailForSettings (3, 3, 0.35f, 120.0, false, 10000.0f, 20.0f), 51.0, 1.0e-9);
    // A NaN host tempo does not turn the estimate into NaN.
    EXPECT_TRUE (std::isfinite (DelayUnit::tailForSettings (3, 3, 0.5f, std::numeric_limits<double>::quiet_NaN(), true, 500.0f, 500.0f)));
}

TEST (DelayUnit, RunningTailFollowsTheSettings)
{
    DelayUnit unit;
    unit.prepare (rate);
    EXPECT_EQ (unit.getTailSeconds(), 0.0);

    Settings s;
    s.feedback = 0.5f;
    settle (unit, s);
    EXPECT_NEAR (unit.getTailSeconds(), 9.0, 1.0e-6);

    // Switched off the estimate stays where it was.
    s.enabled = false;
    // If the estimate were worked out again at feedback 0.9 it would need 89 delays of 0.6 s,
    // about 53 s, so a wrong update could not pass for the old 9 s.
    s.feedback = 0.9f;
    apply (unit, s);
    EXPECT_NEAR (unit.getTailSeconds(), 9.0, 1.0e-6);
}

TEST (DelayUnit, ImpulseArrivesAtTheSyncedTimeInEachChannel)
{
    Settings s;
    s.leftDivision = 3;  // 1/4 at 120 BPM: 0.5 s
    s.rightDivision = 4; // 1/8: 0.25 s
    DelayUnit unit;
    settle (unit, s);

    auto io = silence (2, 40000);
    // The impulses start at different positions and the sides have different delays, so swapped
    // channels or times would move the peaks. The quiet ranges below include samples 100 and 200,
    // which also proves that a full mix removes the dry impulses.
    io[0][100] = 1.0f;
    io[1][200] = 1.0f;
    run (unit, s, io);

    EXPECT_EQ (loudestIndex (io[0], 0, 40000), 100 + 24000);
    EXPECT_NEAR (io[0][100 + 24000], 1.0f, 1.0e-5f);
    EXPECT_EQ (loudestIndex (io[1], 0, 40000), 200 + 12000);
    EXPECT_NEAR (io[1][200 + 12000], 1.0f, 1.0e-5f);
    // No feedback: one echo each, nothing crosses between the sides.
    EXPECT_LT (peakOf (io[0], 0, 24000) + peakOf (io[0], 24101, 40000), 1.0e-6f);
    EXPECT_LT (peakOf (io[1], 0, 12000) + peakOf (io[1], 12201, 40000), 1.0e-6f);
}

TEST (DelayUnit, FreeTimesAreLimitedTo5To5000Ms)
{
    // At 48 samples per millisecond the lower limit of 5 ms is 240 samples and the upper limit of
    // 5000 ms is 240000, so the 250000-sample buffer still holds the longest echo.
    struct Case { float ms; int expectedSamples; };
    const Case cases[] = { { 1.0f, 240 }, { 20.0f, 960 }, { 9000.0f, 240000 } };

    for (const auto& c : cases)
    {
        Settings s;
        s.sync = false;
        s.leftMs = s.rightMs = c.ms;
        DelayUnit unit;
        settle (unit, s);

        auto io = silence (2, 250000);
        io[0][0] = 1.0f;
        run (unit, s, io);
        EXPECT_EQ (loudestIndex (io[0], 0, 250000), c.expectedSamples) << c.ms << " ms";
    }
}

TEST (DelayUnit, LinkedSidesEchoTogetherAtTheLeftTime)
{
    // While linked the processor hands the left division and time to both sides.
    for (const bool sync : { true, false })
    {
        Settings s;
        s.sync = sync;
        // A 1/16 at 120 BPM and a free time of 125 ms are both 6000 samples, so one expected
        // position serves both modes.
        s.leftDivision = s.rightDivision = 5; // 1/16: 0.125 s
        s.leftMs = s.rightMs = 125.0f;
        s.feedback = 0.4f;
        DelayUnit unit;
        settle (unit, s);

        auto io = silence (2, 20000);
        io[0][0] = io[1][0] = 0.5f;
        run (unit, s, io);

        EXPECT_EQ (loudestIndex (io[0], 0, 20000), 6000) << "sync " << sync;
        // This compares every sample exactly, not within a tolerance: equal input and equal
        // settings must take the two sides through identical arithmetic.
        EXPECT_EQ (io[0], io[1]) << "sync " << sync;
    }
}

TEST (DelayUnit, PingPongAlternatesStartingOnTheLeft)
{
    // The mono sum enters on the left, so an input on either side starts there.
    for (const int inputChannel : { 0, 1 })
    {
        Settings s;
        s.pingPong = true;
        s.feedback = 0.6f;
        s.leftDivision = s.rightDivision = 4; // 0.25 s = 12000 samples
        DelayUnit unit;
        settle (unit, s);

        auto io = silence (2, 12000 * 5 + 1000);
        io[(size_t) inputChannel][0] = 1.0f;
        run (unit, s, io);

        // Starting from infinity lets the first repeat pass the decay check; after that each
        // repeat must be weaker than the one before.
        double previous = std::numeric_limits<double>::infinity();

        for (int repeat = 1; repeat <= 4; ++repeat)
        {
            // The window opens 10 samples before the echo is due and stays open for 200 after it,
            // because filtering in the loop can spread a repeat over several samples. Energy over
            // the window captures that spread, which a single peak would miss.
            const int from = repeat * 12000 - 10, to = repeat * 12000 + 200;
            const size_t loud = repeat % 2 == 1 ? 0 : 1;
            const double here = energy (io[loud], from, to);
            const double other = energy (io[1 - loud], from, to);

            EXPECT_GT (here, 1.0e-4) << "repeat " << repeat << " input " << inputChannel;
            EXPECT_LT (other, here * 1.0e-9) << "repeat " << repeat << " input " << inputChannel;
            EXPECT_LT (here, previous) << "repeat " << repeat;
            previous = here;
        }
    }
}

TEST (DelayUnit, TimeChangeGlidesByPointOneEightPercentPerSample)
{
    // With a ramp as input and no feedback the output tells the delay of every sample.
    Settings s;
    s.feedback = 0.0f;
    DelayUnit unit;
    unit.prepare (rate);

    // A ramp delayed by D samples reads (n - D) * slope, so D = n - output / slope. This slope
    // keeps values below 1, where a float step is worth less than 0.01 samples of delay, well
    // inside the 0.05 allowed. The first 60000 samples exceed the longest delay used, 48000, so
    // after the change every read lands on the ramp.
    constexpr int change = 60000, length = 90000;
    constexpr float slope = 1.0e-5f;
    std::vector<std::vector<float>> io (2, std::vector<float> (length));

    for (int i = 0; i < length; ++i)
        io[0][(size_t) i] = io[1][(size_t) i] = (float) i * slope;

    auto before = std::vector<std::vector<float>> { { io[0].begin(), io[0].begin() + change },
                                                    { io[1].begin(), io[1].begin() + change } };
    run (unit, s, before); // settles at 0.5 s

    s.leftDivision = s.rightDivision = 2; // 1/2: 1 s
    // The second part continues the ramp exactly where the first stopped, and the unit is not
    // prepared again, so the line holds one unbroken ramp across the change.
    auto after = std::vector<std::vector<float>> { { io[0].begin() + change, io[0].end() },
                                                   { io[1].begin() + change, io[1].end() } };
    run (unit, s, after);

    double expected = 24000.0;

    for (int k = 0; k < length - change; ++k)
    {
        // The step comes before the comparison because the first sample after the change has
        // already moved: 24000 + 24000 * 0.0018 = 24043.2.
        expected += (48000.0 - expected) * 0.0018;
        const double measured = (change + k) - after[0][(size_t) k] / slope;
        ASSERT_NEAR (measured, expected, 0.05) << "sample " << k;
    }
}

TEST (DelayUnit, FeedbackAboveTheLimitActsAsTheLimitAndStaysBounded)
{
    Settings limit;
    limit.feedback = 0.92f;
    limit.leftDivision = limit.rightDivision = 6; // 1/32
    Settings over = limit;
    over.feedback = 1.0f;

    DelayUnit a, b;
    settle (a, limit);
    settle (b, over);

    juce::Random random (7);
    auto x = silence (2, 96000);

    // Noise of up to 4 drives the loop far into saturation, so the bound checked at the end has to
    // come from the unit and not from a modest input.
    for (int i = 0; i < 48000; ++i)
        x[0][(size_t) i] = x[1][(size_t) i] = 4.0f * (random.nextFloat() * 2.0f - 1.0f);

    // The copy must be taken before the first run overwrites x, so that both units hear the same
    // noise.
    auto y = x;
    run (a, limit, x);
    run (b, over, y);

    EXPECT_EQ (x, y);
    // Once the last input has passed the line (1/32 = 3000 samples) only saturated repeats remain.
    EXPECT_LE (peakOf (x[0], 48000 + 3100, 96000), 1.0f);
}

TEST (DelayUnit, ToneDarkensOrThinsTheRepeats)
{
    // The third repeat has passed the tone filters twice.
    const auto thirdRepeat = [] (float tone)
    {
        Settings s;
        s.tone = tone;
        s.feedback = 0.8f;
        s.leftDivision = s.rightDivision = 5; // 6000 samples
        DelayUnit unit;
        settle (unit, s);

        auto io = silence (2, 6000 * 4);
        io[0][0] = 1.0f;
        run (unit, s, io);
        // The buffer ends at 24000, just before the fourth repeat, so the part returned from 10
        // samples ahead of 18000 holds the third repeat.
        return std::vector<float> (io[0].begin() + 3 * 6000 - 10, io[0].end());
    };

    const auto dark = thirdRepeat (-1.0f), neutral = thirdRepeat (0.0f), thin = thirdRepeat (1.0f);
    const int n = (int) neutral.size();

    // Each extreme has to fall below half the neutral value in its band, so a tone control with a
    // barely measurable effect would fail.
    EXPECT_LT (bandShare (dark, 0, n, 4000.0f, false, rate), 0.5 * bandShare (neutral, 0, n, 4000.0f, false, rate));
    EXPECT_LT (bandShare (thin, 0, n, 200.0f, true, rate), 0.5 * bandShare (neutral, 0, n, 200.0f, true, rate));
}

TEST (DelayUnit, RateOfZeroOrBelowRunsAt44100Hz)
{
    // NaN needs its own case because a plain check for zero or below is false for it. The expected
    // 22050 is 0.5 s at 44100 Hz; a fallback to 48 kHz would give 24000.
    for (const double badRate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN() })
    {
        Settings s;
        DelayUnit unit;
        unit.prepare (badRate);
        auto quiet = silence (2, 44100);
        run (unit, s, quiet);

        auto io = silence (2, 30000);
        io[1][0] = 1.0f;
        run (unit, s, io);
        EXPECT_EQ (loudestIndex (io[1], 0, 30000), 22050) << "rate " << badRate;
    }
}

TEST (DelayUnit, MonoBufferUsesTheLeftChannel)
{
    Settings s;
    DelayUnit unit;
    settle (unit, s);

    // The unit was settled with two channels, so this also covers a change to a mono buffer
    // between calls.
    auto io = silence (1, 30000);
    io[0][10] = 1.0f;
    run (unit, s, io);

    EXPECT_EQ (loudestIndex (io[0], 0, 30000), 24010);
    EXPECT_NEAR (io[0][24010], 1.0f, 1.0e-5f);
}

TEST (DelayUnit, OffLeavesAudioAloneAndKeepsTheLinesForLater)
{
    Settings s;
    DelayUnit unit;
    settle (unit, s);

    // An impulse goes in, then the unit is switched off 0.1 s later, before the echo.
    auto first = silence (2, 4800);
    first[0][0] = 1.0f;
    run (unit, s, first);

    s.enabled = false;
    // 20 ms is 960 samples, so the fade ends within this run and the following one can be compared
    // bit for bit.
    auto fade = silence (2, 1000); // the 20 ms switch fade
    run (unit, s, fade);

    juce::Random random (3);
    auto off = silence (2, 48000);
    for (auto& c : off)
        for (auto& v : c)
            v = random.nextFloat() - 0.5f;
    const auto input = off;
    run (unit, s, off);
    EXPECT_EQ (off, input);

    // Switched on again, the echo still due plays from where the line was frozen.
    s.enabled = true;
    auto after = silence (2, 30000);
    run (unit, s, after);
    // The line moved on by 4800 + 1000 samples before it froze, leaving 24000 - 5800 = 18200 to
    // go. Had it kept running through the 48000 samples while off, the echo would be long past.
    EXPECT_EQ (loudestIndex (after[0], 0, 30000), 24000 - 4800 - 1000);
    EXPECT_NEAR (peakOf (after[0], 0, 30000), 1.0f, 1.0e-4f);
}

TEST (DelayUnit, NonFiniteInputDoesNotStick)
{
    Settings s;
    s.feedback = 0.9f;
    s.mix = 0.5f;
    DelayUnit unit;
    settle (unit, s);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The bad samples hit both channels, close together, and include both signs of infinity. The
    // healthy impulse at 5000 follows within the same delay time and shows whether the unit
    // recovered.
    auto io = silence (2, 60000);
    io[0][100] = nan;
    io[1][101] = inf;
    io[0][102] = -inf;
    io[0][5000] = 1.0f;
    run (unit, s, io);

    for (const auto& c : io)
        for (const float v : c)
            ASSERT_TRUE (std::isfinite (v));

    // The range leaves out the dry impulse at 5000 but covers 24100 to 24102, where the bad
    // samples would echo, so anything put in their place must be weaker than the healthy echo.
    EXPECT_EQ (loudestIndex (io[0], 20000, 40000), 5000 + 24000);
    EXPECT_GT (std::abs (io[0][5000 + 24000]), 0.5f);
}

TEST (DelayUnit, InputsNearTheFloatLimitDoNotPoisonTheLoop)
{
    Settings s;
    s.feedback = 0.9f;
    s.mix = 0.5f;
    s.leftDivision = s.rightDivision = 6; // 3000 samples
    DelayUnit unit;
    settle (unit, s);

    juce::Random random (21);
    auto io = silence (2, 48000);
    // Two such samples can add up to 6e38, beyond the largest float of about 3.4e38, so sums in
    // the loop may overflow although each input is finite. The burst lasts exactly one delay, 3000
    // samples.
    for (int i = 0; i < 3000; ++i)
        for (auto& c : io)
            c[(size_t) i] = 3.0e38f * (random.nextFloat() * 2.0f - 1.0f);
    run (unit, s, io);

    for (const auto& c : io)
        for (const float v : c)
            ASSERT_TRUE (std::isfinite (v));

    // After its first repeat the huge block circulates only as saturated, decaying repeats.
    EXPECT_LE (peakOf (io[0], 6100, 48000), 1.5f);
    // From the second repeat, starting at 6000, to the one at 45000 the signal makes 13 more
    // passes. At 0.9 each that leaves about a quarter, so the limit of one half has room to spare.
    EXPECT_LT (peakOf (io[0], 45000, 48000), 0.5f * peakOf (io[0], 6100, 9000));
}

TEST (DelayUnit, NonFiniteSettingsKeepThePreviousOnes)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr float nanF = std::numeric_limits<float>::quiet_NaN();

    // Lambdas without captures convert to this plain function pointer. They can still use nan and
    // nanF because constexpr locals need no capture when just their value is read.
    struct Case { const char* name; bool sync; void (*spoil) (Settings&); };
    const Case cases[] = {
        { "tempo NaN", true, [] (Settings& s) { s.tempo = nan; } },
        { "tempo infinite", true, [] (Settings& s) { s.tempo = std::numeric_limits<double>::infinity(); } },
        { "feedback NaN", true, [] (Settings& s) { s.feedback = nanF; } },
        { "tone NaN", true, [] (Settings& s) { s.tone = nanF; } },
        { "mix NaN", true, [] (Settings& s) { s.mix = nanF; } },
        { "free time NaN", false, [] (Settings& s) { s.leftMs = s.rightMs = nanF; } },
    };

    for (const auto& c : cases)
    {
        Settings good;
        good.feedback = 0.5f;
        good.sync = c.sync;
        DelayUnit unit;
        settle (unit, good);

        // The unit has already taken the good settings, and one field is then spoiled, so a
        // failure points to the handling of that field. The free-time case turns sync off because
        // the millisecond values set the delay in that mode.
        Settings bad = good;
        c.spoil (bad);

        auto io = silence (2, 40000);
        io[0][0] = 1.0f;
        run (unit, bad, io);

        for (const float v : io[0])
            ASSERT_TRUE (std::isfinite (v)) << c.name;

        // The echo at 24000 shows that the earlier time is still in force, whether it came from
        // the tempo or the free time, and its full height shows that the mix is too.
        EXPECT_EQ (loudestIndex (io[0], 0, 40000), 24000) << c.name;
        EXPECT_NEAR (io[0][24000], 1.0f, 1.0e-4f) << c.name;
        EXPECT_TRUE (std::isfinite (unit.getTailSeconds())) << c.name;
    }
}

TEST (DelayUnit, DenseTailDecaysToSilence)
{
    struct Case { float feedback; int division; bool pingPong; float tone; };
    const Case cases[] = { { 0.92f, 5, false, 0.0f }, { 0.35f, 6, true, -1.0f }, { 0.8f, 4, false, 1.0f } };

    for (const auto& c : cases)
    {
        Settings s;
        s.feedback = c.feedback;
        s.leftDivision = c.division;
        // Adding 7 selects the dotted form of the same note, so the sides differ: division 5 gives
        // 6000 samples on the left and 9000 on the right.
        s.rightDivision = c.division + 7; // the dotted one
        s.pingPong = c.pingPong;
        s.tone = c.tone;
        s.mix = 0.7f;
        DelayUnit unit;
        settle (unit, s);

        juce::Random random (11);
        auto dense = silence (2, 96000);
        for (auto& ch : dense)
            for (auto& v : ch)
                v = random.nextFloat() * 2.0f - 1.0f;
        run (unit, s, dense);

        auto tail = silence (2, static_cast<int> (60 * rate));
        run (unit, s, tail);

        // The slowest case makes about 320 passes of 9000 samples in a minute, and 0.92 to that
        // power is around 1e-12. A level still above 1e-5 in the last second would therefore mean
        // that something keeps circulating.
        const int lastSecond = static_cast<int> (59 * rate);
        EXPECT_LT (std::max (peakOf (tail[0], lastSecond, (int) tail[0].size()), peakOf (tail[1], lastSecond, (int) tail[1].size())),
                   1.0e-5f)
            << "feedback " << c.feedback;
    }
}

#if NALVO_FX_SSE2
// The delay's flush scope: it must set both bits for its call and give back the register as it
// found it (its control bits: the exception flags are sticky), whether a caller set them before
// (then it writes nothing) or not.
TEST (DelayFlushScope, SetsFlushToZeroForItsScopeAndRestoresTheRegister)
{
    const unsigned original = _mm_getcsr();
    // The three starting states have neither bit set, both set, and just denormals-are-zero
    // (0x0040) set. The last catches a scope that skips its work when it finds one bit already on.
    for (const unsigned before : { original & ~0x8040u, original | 0x8040u, (original & ~0x8040u) | 0x0040u })
    {
        _mm_setcsr (before);
        {
            const fx::ScopedFlushDenormals scope;
            EXPECT_EQ (_mm_getcsr() & 0x8040u, 0x8040u) << std::hex << before;
            // The volatile variables make the multiplication happen at run time, inside the scope.
            // Half of the smallest normal float is denormal, so the result is zero only while
            // flushing is active.
            volatile float tiny = std::numeric_limits<float>::min();
            volatile float half = 0.5f;
            EXPECT_EQ (tiny * half, 0.0f) << std::hex << before;   // a denormal result flushes
        }
        // The low six bits are the exception flags, which the multiplication above may have
        // raised, so they are masked out on both sides.
        EXPECT_EQ (_mm_getcsr() & ~0x3fu, before & ~0x3fu) << std::hex << before;
    }
    // The register belongs to the thread, so leaving it changed would alter the arithmetic of
    // tests that run later. The checks above use EXPECT, which lets a failing test still reach
    // this line.
    _mm_setcsr (original);
}
#endif
