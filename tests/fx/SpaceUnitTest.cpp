#include "engine/fx/FxCommon.h"
#include "engine/fx/SpaceUnit.h"

#include "FxTestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <ostream>
#include <string>
#include <limits>
#include <vector>

using namespace nalvo;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 480;

struct Settings
{
    bool enabled = true;
    float size = 0.65f;
    float colour = 0.0f;
    float mix = 1.0f;
    float duck = 0.0f;
};

using test::Channels;
using test::silence;

void apply (SpaceUnit& unit, const Settings& s)
{
    unit.setParameters (s.enabled, s.size, s.colour, s.mix, s.duck);
}

/** Runs the signal through the unit in blocks, setting the parameters before each block as the
    processor does; the output replaces the input. */
void run (SpaceUnit& unit, const Settings& s, Channels& channels)
{
    test::inBlocks (channels, blockSize, [&] (juce::AudioBuffer<float>& view)
    {
        apply (unit, s);
        unit.process (view);
    });
}

Channels noise (int numChannels, int length, float level, int seed)
{
    juce::Random random (seed);
    auto x = silence (numChannels, length);

    for (auto& c : x)
        for (auto& v : c)
            v = level * (random.nextFloat() * 2.0f - 1.0f);

    return x;
}

/** A prepared unit that has taken the settings and let its glides and mix settle. */
void settle (SpaceUnit& unit, const Settings& s)
{
    unit.prepare (rate);
    auto quiet = silence (2, static_cast<int> (0.5 * rate));
    run (unit, s, quiet);
    unit.clear();
}

/** check (unit, settings) on a settled unit at default settings, on each kernel width this
    CPU runs. */
template <typename Check>
void onEveryKernelWidth (Check&& check)
{
    for (const bool wide : { false, true })
    {
        if (wide && ! cpuRunsAvx2Fma())
            continue;
        SCOPED_TRACE (wide ? "eight lanes" : "four lanes");
        Settings s;
        SpaceUnit unit;
        unit.useWideKernels (wide);
        settle (unit, s);
        check (unit, s);
    }
}

float peak (const Channels& x, int from, int to)
{
    float p = 0.0f;

    for (const auto& c : x)
        for (int i = from; i < to; ++i)
            p = std::max (p, std::abs (c[(size_t) i]));

    return p;
}

/** Reverberation time from the energy decay curve (backward integration) of the tail after a
    noise burst: the slope between -5 dB and -35 dB, extrapolated to 60 dB. */
double measureDecaySeconds (const Settings& s, double tailSeconds)
{
    SpaceUnit unit;
    settle (unit, s);

    auto burst = noise (2, static_cast<int> (0.3 * rate), 0.5f, 5);
    run (unit, s, burst);

    auto tail = silence (2, static_cast<int> (tailSeconds * rate));
    run (unit, s, tail);

    const size_t n = tail[0].size();
    std::vector<double> decay (n);
    double sum = 0.0;

    for (size_t i = n; i-- > 0;)
    {
        sum += (double) tail[0][i] * tail[0][i] + (double) tail[1][i] * tail[1][i];
        decay[i] = sum;
    }

    // Least-squares line through the decay curve in dB between -5 and -35 dB.
    double st = 0, sd = 0, stt = 0, std_ = 0;
    int count = 0;

    for (size_t i = 0; i < n; i += 16)
    {
        const double db = 10.0 * std::log10 (decay[i] / decay[0]);

        if (db > -5.0 || db < -35.0)
            continue;

        const double t = (double) i / rate;
        st += t; sd += db; stt += t * t; std_ += t * db;
        ++count;
    }

    const double slope = (count * std_ - st * sd) / (count * stt - st * st);
    return -60.0 / slope;
}
} // namespace

//==============================================================================
TEST (SpaceUnit, LoopGainAndTailForSize)
{
    EXPECT_NEAR (SpaceUnit::loopGainForSize (0.0f), 0.71264f, 1.0e-4f);
    EXPECT_NEAR (SpaceUnit::loopGainForSize (1.0f), 0.78254f, 1.0e-4f);
    EXPECT_NEAR (SpaceUnit::tailForSize (0.0f), 9.39495, 1.0e-3);
    EXPECT_NEAR (SpaceUnit::tailForSize (1.0f), 76.7806, 1.0e-3);
    EXPECT_NEAR (SpaceUnit::tailForSize (7.0f), SpaceUnit::tailForSize (1.0f), 1.0e-9);
    EXPECT_TRUE (std::isfinite (SpaceUnit::tailForSize (std::numeric_limits<float>::quiet_NaN())));
}

TEST (SpaceUnit, TailDecaysAtTheSetReverberationTime)
{
    struct Case { float size; double rt60; };
    const Case cases[] = { { 0.0f, 3.0 }, { 0.5f, 10.247 }, { 1.0f, 35.0 } };

    for (const auto& c : cases)
    {
        Settings s;
        s.size = c.size;
        EXPECT_NEAR (measureDecaySeconds (s, c.rt60 * 1.3), c.rt60, c.rt60 * 0.1) << "size " << c.size;
    }
}

TEST (SpaceUnit, ColourDarkensOrThinsTheTail)
{
    // The second second of the tail after a short burst.
    const auto tail = [] (float colour)
    {
        Settings s;
        s.size = 0.3f;
        s.colour = colour;
        SpaceUnit unit;
        settle (unit, s);

        auto x = noise (2, 4800, 0.5f, 14);
        for (auto& c : x)
            c.resize (static_cast<size_t> (2 * rate), 0.0f);
        run (unit, s, x);
        return x;
    };

    const auto dark = tail (-1.0f), neutral = tail (0.0f), thin = tail (1.0f);
    const int from = static_cast<int> (rate), to = static_cast<int> (2 * rate);

    EXPECT_LT (test::bandShare (dark[0], from, to, 4000.0f, false, rate),
               0.5 * test::bandShare (neutral[0], from, to, 4000.0f, false, rate));
    EXPECT_LT (test::bandShare (thin[0], from, to, 200.0f, true, rate),
               0.5 * test::bandShare (neutral[0], from, to, 200.0f, true, rate));
}

TEST (SpaceUnit, ColourSoundsTheSameWhicheverColoursCameBefore)
{
    // Colours on both sides of 0 and back: each filter must end where the last colour puts it,
    // whichever of the two the colours in between moved.
    for (const std::initializer_list<float> path : { std::initializer_list<float> { -0.6f, 0.4f },
                                                     { 0.7f, -0.6f, 0.4f },
                                                     { 0.8f, -0.3f, 0.0f, 0.4f },
                                                     { -1.0f, 1.0f, -0.2f } })
    {
        const float last = *(path.end() - 1);
        SCOPED_TRACE (testing::Message() << "path of " << path.size() << " to " << last);
        Settings s;
        s.colour = last;
        SpaceUnit direct, moved;
        settle (direct, s);
        settle (moved, s);
        for (const float colour : path)
            moved.setParameters (true, s.size, colour, s.mix, s.duck);

        // Long enough for the second return of the shortest line (0.53 s at this size): the
        // filters are in the feedback.
        auto x = noise (2, 9600, 0.5f, 21);
        for (auto& c : x)
            c.resize (static_cast<size_t> (1.3 * rate), 0.0f);
        auto y = x;
        run (direct, s, x);
        run (moved, s, y);
        EXPECT_EQ (x, y);
    }
}

TEST (SpaceUnit, RunningTailFollowsTheSettings)
{
    SpaceUnit unit;
    unit.prepare (rate);
    EXPECT_EQ (unit.getTailSeconds(), 0.0);

    Settings s;
    s.size = 1.0f;
    settle (unit, s);
    apply (unit, s);
    EXPECT_NEAR (unit.getTailSeconds(), SpaceUnit::tailForSize (1.0f), 0.01);

    s.enabled = false;
    s.size = 0.0f;
    apply (unit, s);
    EXPECT_NEAR (unit.getTailSeconds(), SpaceUnit::tailForSize (1.0f), 0.01);
}

TEST (SpaceUnit, RunningTailFollowsTheLinesAsTheyGlideToANewSize)
{
    // The tail is recomputed only when something moved it: it must still follow each glide
    // step down to the new size's tail, in short calls and in long ones.
    for (const int callLength : { 32, 512 })
    {
        SpaceUnit unit;
        Settings s;
        s.size = 1.0f;
        settle (unit, s);
        const int settledLength = static_cast<int> (0.05 * rate);
        Channels noise { test::noise (settledLength, 5, 0.3f), test::noise (settledLength, 6, 0.3f) };
        run (unit, s, noise);
        ASSERT_NEAR (unit.getTailSeconds(), SpaceUnit::tailForSize (1.0f), 0.01) << callLength;

        s.size = 0.0f;
        const auto runFor = [&] (double seconds) {
            const int length = static_cast<int> (seconds * rate);
            Channels signal { test::noise (length, 7, 0.3f), test::noise (length, 8, 0.3f) };
            test::inBlocks (signal, callLength, [&] (juce::AudioBuffer<float>& view) {
                apply (unit, s);
                unit.process (view);
            });
        };
        runFor (0.1);
        const double gliding = unit.getTailSeconds();
        EXPECT_LT (gliding, SpaceUnit::tailForSize (1.0f) - 0.5) << callLength;
        EXPECT_GT (gliding, SpaceUnit::tailForSize (0.0f) + 0.5) << callLength;

        runFor (3.0);
        EXPECT_NEAR (unit.getTailSeconds(), SpaceUnit::tailForSize (0.0f), 0.01) << callLength;
    }
}

TEST (SpaceUnit, UnitsAtTheSameRateSoundTheSame)
{
    Settings s;
    SpaceUnit a, b;
    settle (a, s);
    settle (b, s);

    auto x = noise (2, 24000, 0.5f, 9);
    auto y = x;
    run (a, s, x);
    run (b, s, y);
    EXPECT_EQ (x, y);
}

TEST (SpaceUnit, RateOfZeroOrBelowRunsAt44100Hz)
{
    const auto render = [] (double prepareRate)
    {
        Settings s;
        SpaceUnit unit;
        unit.prepare (prepareRate);
        apply (unit, s);
        unit.clear();

        auto x = noise (2, 44100, 0.5f, 15);
        run (unit, s, x);
        return x;
    };

    const auto expected = render (44100.0);
    EXPECT_GT (peak (expected, 0, 44100), 0.1f);

    for (const double badRate : { 0.0, -1.0 })
        EXPECT_EQ (render (badRate), expected) << "rate " << badRate;
}

TEST (SpaceUnit, MonoBufferFeedsTheLeftChannelOnly)
{
    // A mono buffer behaves as a stereo one whose right input is silent, on channel 0.
    Settings s;
    s.mix = 0.6f;
    s.duck = 0.5f;
    SpaceUnit mono, stereo;
    settle (mono, s);
    settle (stereo, s);

    auto m = noise (1, 24000, 0.5f, 4);
    auto st = silence (2, 24000);
    st[0] = m[0];
    run (mono, s, m);
    run (stereo, s, st);

    EXPECT_EQ (m[0], st[0]);
}

TEST (SpaceUnit, DuckLowersTheReverbWhileTheInputIsLoud)
{
    // An input of constant magnitude 0.125 holds the follower at 0.125: 24 dB x 0.5 = 12 dB.
    Settings plain;
    Settings ducked = plain;
    ducked.duck = 1.0f;
    SpaceUnit a, b;
    settle (a, plain);
    settle (b, ducked);

    auto x = noise (2, 48000, 1.0f, 2);
    for (auto& c : x)
        for (auto& v : c)
            v = v < 0.0f ? -0.125f : 0.125f;

    auto y = x;
    run (a, plain, x);
    run (b, ducked, y);

    const float expected = std::pow (10.0f, -12.0f / 20.0f);

    int compared = 0;

    for (int i = 24000; i < 48000; i += 97)
    {
        if (std::abs (x[0][(size_t) i]) > 1.0e-3f)
        {
            ASSERT_NEAR (y[0][(size_t) i] / x[0][(size_t) i], expected, 1.0e-3f) << "sample " << i;
            ++compared;
        }
    }

    EXPECT_GT (compared, 100);

    // After 1.5 s of silence (six release time constants) the reverb is back to full level.
    auto quietA = silence (2, static_cast<int> (1.5 * rate));
    auto quietB = quietA;
    run (a, plain, quietA);
    run (b, ducked, quietB);

    const size_t last = quietA[0].size() - 1;
    EXPECT_NEAR (quietB[0][last] / quietA[0][last], 1.0f, 0.01f);
}

TEST (SpaceUnit, OffLeavesAudioAloneAndFreezesTheTail)
{
    Settings s;
    SpaceUnit unit, reference;
    settle (unit, s);
    settle (reference, s);

    auto burst = noise (2, 9600, 0.5f, 8);
    auto burstCopy = burst;
    run (unit, s, burst);
    run (reference, s, burstCopy);

    Settings off = s;
    off.enabled = false;
    auto fade = silence (2, 960); // the 20 ms switch fade
    run (unit, off, fade);

    auto x = noise (2, 24000, 0.5f, 1);
    const auto input = x;
    run (unit, off, x);
    EXPECT_EQ (x, input);

    // Back on, the tail continues from where it stopped (the reference ran the fade without a pause).
    auto fadeCopy = silence (2, 960);
    run (reference, off, fadeCopy);
    // The shortest network line is 525 ms at this size: the tail is heard only after it.
    auto after = silence (2, 48000);
    auto afterReference = after;
    run (unit, s, after);
    run (reference, s, afterReference);
    EXPECT_EQ (after, afterReference);
    EXPECT_GT (peak (after, 0, 48000), 1.0e-3f);
}

TEST (SpaceUnit, NonFiniteInputDoesNotStick)
{
    onEveryKernelWidth ([] (SpaceUnit& unit, const Settings& s) {
    auto x = noise (2, 48000, 0.3f, 6);
    x[0][1000] = std::numeric_limits<float>::quiet_NaN();
    x[1][1001] = std::numeric_limits<float>::infinity();
    x[0][1002] = -std::numeric_limits<float>::infinity();
    run (unit, s, x);

    for (const auto& c : x)
        for (const float v : c)
            ASSERT_TRUE (std::isfinite (v));

    EXPECT_GT (peak (x, 40000, 48000), 1.0e-2f);
    });
}

TEST (SpaceUnit, InputsNearTheFloatLimitRestartTheNetwork)
{
    onEveryKernelWidth ([] (SpaceUnit& unit, const Settings& s) {
    auto x = noise (2, 9600, 3.0e38f, 12);
    run (unit, s, x);
    auto y = noise (2, 48000, 0.3f, 13);
    run (unit, s, y);

    for (const auto* c : { &x, &y })
        for (const auto& channel : *c)
            for (const float v : channel)
                ASSERT_TRUE (std::isfinite (v));

    EXPECT_GT (peak (y, 40000, 48000), 1.0e-2f);
    EXPECT_LT (peak (y, 40000, 48000), 10.0f);
    });
}

namespace
{
/** render (wide, callLength) on each kernel width this CPU runs, in calls of each length,
    against one call of the whole signal: every sample must be the same to the bit. */
template <typename Render>
void expectTheSameWhateverTheCallLength (Render&& render, int length, std::initializer_list<int> callLengths)
{
    for (const bool wide : { false, true })
    {
        if (wide && ! cpuRunsAvx2Fma())
            continue;

        const auto whole = render (wide, length);
        for (const int callLength : callLengths)
            EXPECT_EQ (render (wide, callLength), whole) << "call length " << callLength << (wide ? ", eight lanes" : ", four lanes");
    }
}
} // namespace

TEST (SpaceUnit, LoudInputSoundsTheSameWhateverTheCallLength)
{
    // Loud enough that within a block some samples saturate on the curve and some near 0, each
    // by its own values: no sample may depend on the blocks it falls in.
    Settings s;
    s.size = 0.0f;
    expectTheSameWhateverTheCallLength ([&] (bool wide, int callLength) {
        SpaceUnit unit;
        unit.useWideKernels (wide);
        settle (unit, s);
        auto x = noise (2, 24000, 8.0f, 16);
        for (size_t i = 0; i < x[0].size(); ++i)
            x[1][i] *= (float) (i % 7000) / 7000.0f;
        test::inBlocks (x, callLength, [&] (juce::AudioBuffer<float>& b) { apply (unit, s); unit.process (b); });
        return x;
    }, 24000, { 1, 37, 512 });
}

TEST (SpaceUnit, LinesShorterThanARunSoundTheSameWhateverTheCallLength)
{
    // At these rates the shortest line is 18 or 36 samples, so a long call's runs are cut where
    // they would read what they write, and later parts read the earlier parts' writes. The mix
    // glides at the start and ends within a run, whose later samples must take the same gains
    // as in a run that begins after the glide.
    for (const double lowRate : { 200.0, 400.0 })
    {
        SCOPED_TRACE (lowRate);
        expectTheSameWhateverTheCallLength ([&] (bool wide, int callLength) {
            SpaceUnit unit;
            unit.useWideKernels (wide);
            unit.prepare (lowRate);
            unit.setParameters (true, 0.0f, -0.4f, 0.3f, 0.6f);
            unit.setParameters (true, 0.0f, -0.4f, 0.7f, 0.6f);
            auto x = noise (2, 4000, 0.4f, 3);
            test::inBlocks (x, callLength, [&] (juce::AudioBuffer<float>& b) { unit.process (b); });
            return x;
        }, 4000, { 1, 17, 37, 512 });
    }
}

TEST (SpaceUnit, GlidingLinesSoundTheSameWhateverTheCallLength)
{
    // A size jump makes every line glide for most of a second. Eight-lane runs read a gliding
    // line eight samples at a time and the rest one by one, so each sample must read the same
    // wherever a call begins; at 400 Hz the glide also passes the lines' ends (2.6 s).
    for (const double glideRate : { 48000.0, 400.0 })
    {
        SCOPED_TRACE (glideRate);
        const int length = static_cast<int> (1.5 * glideRate);
        expectTheSameWhateverTheCallLength ([&] (bool wide, int callLength) {
            SpaceUnit unit;
            unit.useWideKernels (wide);
            unit.prepare (glideRate);
            unit.setParameters (true, 0.2f, 0.3f, 0.6f, 0.4f);
            auto before = noise (2, static_cast<int> (2.4 * glideRate), 0.4f, 8);
            test::inBlocks (before, 480, [&] (juce::AudioBuffer<float>& b) { unit.process (b); });

            unit.setParameters (true, 0.9f, 0.3f, 0.6f, 0.4f);
            auto x = noise (2, length, 0.4f, 9);
            test::inBlocks (x, callLength, [&] (juce::AudioBuffer<float>& b) { unit.process (b); });
            return x;
        }, length, { 1, 13, 37, 512 });
    }
}

TEST (SpaceUnit, NonFiniteSettingsKeepThePreviousOnes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Settings good;
    good.duck = 0.3f;
    Settings bad { true, nan, nan, nan, nan };

    SpaceUnit a, b;
    settle (a, good);
    settle (b, good);

    auto x = noise (2, 24000, 0.5f, 3);
    auto y = x;
    run (a, good, x);
    run (b, bad, y);

    EXPECT_EQ (x, y);
    EXPECT_TRUE (std::isfinite (b.getTailSeconds()));
}

TEST (SpaceUnit, DenseTailDecaysToSilence)
{
    // Sizes up to the default (RT60 14.8 s); the largest size has a 35 s decay time and is,
    // by design, only about 100 dB down after 60 s.
    for (const float size : { 0.0f, 0.65f })
    {
        Settings s;
        s.size = size;
        SpaceUnit unit;
        settle (unit, s);

        auto dense = noise (2, 96000, 1.0f, 10);
        run (unit, s, dense);

        auto tail = silence (2, static_cast<int> (60 * rate));
        run (unit, s, tail);

        const int lastSecond = static_cast<int> (59 * rate);
        EXPECT_LT (peak (tail, lastSecond, (int) tail[0].size()), 1.0e-5f) << "size " << size;
    }
}

#if NALVO_FX_SSE2
TEST (SpaceUnit, SaturationPolynomialNearZeroIsTheQuotientWithinFloatRounding)
{
    // Against the rational function fastTanh evaluates, taken in double: over the polynomial's
    // whole range in steps finer than the float spacing near its end, and at tiny values.
    const auto rational = [] (double x) {
        double p = 0.0, q = 0.0;
        for (const float c : fx::tanhNumerator)
            p = p * x * x + c;
        for (const float c : fx::tanhDenominator)
            q = q * x * x + c;
        return x * p / q;
    };
    const auto steps = [&] (float x) {
        const float y = _mm_cvtss_f32 (fx::fastTanhNearZero (_mm_set1_ps (x)));
        EXPECT_EQ (_mm_cvtss_f32 (fx::fastTanhNearZero (_mm_set1_ps (-x))), -y) << "x " << x;
        const double expected = rational (x);
        const double spacing = std::nextafter ((float) std::abs (expected), 1.0f) - (float) std::abs (expected);
        return std::abs (y - expected) / spacing;
    };

    double worst = 0.0;
    for (double x = 0.0; x < fx::tanhNearZeroLimit; x += 1.5e-8)
        worst = std::max (worst, steps ((float) x));
    for (const float tiny : { 1.0e-38f, 3.0e-30f, 1.0e-12f, 2.5e-6f })
        worst = std::max (worst, steps (tiny));

    // fastTanh's own quotient in float is up to three steps from it.
    EXPECT_LE (worst, 2.0);
    EXPECT_EQ (_mm_cvtss_f32 (fx::fastTanhNearZero (_mm_set1_ps (0.0f))), 0.0f);
}
#endif

//==============================================================================
namespace
{
/** The space sample by sample, written plainly from its definition: the reference the unit's
    run-at-a-time kernels must follow within float rounding. The diffusion lines take the
    lengths and polarities a prepared DiffusionStage draws; the rest is restated here. It starts
    settled on the settings it is made with, as a unit that took them before prepare(). */
class ReferenceSpace
{
public:
    ReferenceSpace (double newSampleRate, const Settings& s) : sampleRate (newSampleRate)
    {
        float longestMs = 42.0f;
        for (int k = 0; k < SpaceUnit::numStages; ++k)
        {
            DiffusionStage stage;
            stage.prepare (sampleRate, longestMs, 1000u + 97u * (unsigned int) k);
            longestMs *= 0.55f;
            for (int i = 0; i < 8; ++i)
            {
                stages[k][i].delay = std::max (0, stage.lengths[i] - 2);
                stages[k][i].ring.assign ((size_t) stages[k][i].delay + 1, 0.0f);
                stages[k][i].gain = stage.polarity[i] * 0.35355338f;
            }
        }

        for (auto& line : lines)
            line.assign ((size_t) (sampleRate * 2.5999999046325684), 0.0f);
        glide = (float) (1.0 - std::exp (-1.0 / (0.07 * sampleRate)));
        attack = std::exp (-1.0 / (0.005 * sampleRate));
        release = std::exp (-1.0 / (0.25 * sampleRate));
        duck.reset ((int) std::floor (0.02 * sampleRate));
        mix.reset ((int) std::floor (0.02 * sampleRate));

        set (s);
        std::copy (std::begin (delayTarget), std::end (delayTarget), std::begin (delay));
        loopGain = loopGainTarget;
        duck.setCurrentAndTargetValue (duck.getTargetValue());
        mix.setCurrentAndTargetValue (mix.getTargetValue());
    }

    void set (const Settings& s)
    {
        const float size = std::clamp (s.size, 0.0f, 1.0f), colour = std::clamp (s.colour, -1.0f, 1.0f);
        const auto r = (float) sampleRate;
        for (int k = 0; k < 8; ++k)
            delayTarget[k] = std::clamp ((size * 670.0f + 90.0f) * ratios[k] * 0.001f * r, 1.0f, (float) lines[k].size() - 2.0f);
        loopGainTarget = SpaceUnit::loopGainForSize (size);
        lowPass = onePoleLowPassCoefficient (18000.0f - 16850.0f * std::clamp (-colour, 0.0f, 1.0f), r);
        highPass = onePoleHighPassCoefficient (20.0f + 930.0f * std::clamp (colour, 0.0f, 1.0f), r);
        duck.setTargetValue (std::clamp (s.duck, 0.0f, 1.0f));
        mix.setTargetValue (s.enabled ? std::clamp (s.mix, 0.0f, 1.0f) : 0.0f);
    }

    void process (float* left, float* right, int n)
    {
        constexpr float h = 0.35355338f;
        for (int j = 0; j < n; ++j)
        {
            const float inL = left[j], inR = right != nullptr ? right[j] : 0.0f;
            const double level = std::max (std::abs (inL), std::abs (inR));
            envelope = level + (envelope - level) * (level > envelope ? attack : release);
            const auto duckDb = (float) (duck.getNextValue() * 24.0 * envelope / (envelope + 0.125));
            const double duckGain = std::pow (10.0, -duckDb / 20.0);
            const double m = mix.getNextValue() * 1.5707963267948966;

            float v[8];
            for (int k = 0; k < 8; ++k)
                v[k] = ((k & 1) == 0 ? h : -h) * inL + ((k & 2) == 0 ? h : -h) * inR;

            for (auto& stage : stages)
            {
                for (int i = 0; i < 8; ++i)
                {
                    auto& line = stage[i];
                    line.ring[(size_t) position % line.ring.size()] = v[i];
                    v[i] = line.ring[((size_t) position + line.ring.size() - (size_t) line.delay) % line.ring.size()];
                }
                for (int span = 1; span < 8; span *= 2)
                    for (int i = 0; i < 8; ++i)
                        if ((i & span) == 0)
                        {
                            const float a = v[i], b = v[i + span];
                            v[i] = a + b;
                            v[i + span] = a - b;
                        }
                for (int i = 0; i < 8; ++i)
                    v[i] *= stage[i].gain;
            }

            float y[8], sum = 0.0f;
            for (int k = 0; k < 8; ++k)
            {
                delay[k] += (delayTarget[k] - delay[k]) * glide;
                const int back = (int) std::ceil (delay[k]);
                const auto size = (int) lines[k].size();
                const int i0 = (int) ((position - back) % size + size) % size, i1 = (i0 + 1) % size;
                y[k] = lines[k][(size_t) i0] + ((float) back - delay[k]) * (lines[k][(size_t) i1] - lines[k][(size_t) i0]);
                sum += y[k];
            }
            loopGain += (loopGainTarget - loopGain) * glide;

            for (int k = 0; k < 8; ++k)
            {
                lowState[k] += (sum * 0.25f - y[k] - lowState[k]) * lowPass;
                float x = lowState[k];
                if (highPass > 1.0e-4f)
                    x = highOut[k] = (lowState[k] + highOut[k] - highIn[k]) * highPass;
                highIn[k] = lowState[k];
                lines[k][(size_t) (position % (long long) lines[k].size())] = fx::fastTanh (x * loopGain) + v[k];
            }
            ++position;

            const double wet = std::sin (m) * duckGain;
            left[j] = (float) (inL * std::cos (m) + (y[0] - y[2] + y[4] - y[6]) * 0.28f * wet);
            if (right != nullptr)
                right[j] = (float) (inR * std::cos (m) + (y[1] - y[3] + y[5] - y[7]) * 0.28f * wet);
        }
    }

private:
    static constexpr float ratios[8] = { 1.0f, 1.137f, 1.291f, 1.467f, 1.669f, 1.899f, 2.159f, 2.456f };

    struct DiffusionLine
    {
        std::vector<float> ring;
        int delay = 0;
        float gain = 0.0f;
    };

    double sampleRate;
    DiffusionLine stages[SpaceUnit::numStages][8];
    std::vector<float> lines[8];
    long long position = 0;
    float delay[8] {}, delayTarget[8] {}, lowState[8] {}, highOut[8] {}, highIn[8] {};
    float loopGain = 0.0f, loopGainTarget = 0.0f, glide = 0.0f, lowPass = 0.0f, highPass = 0.0f;
    double envelope = 0.0, attack = 0.0, release = 0.0;
    juce::SmoothedValue<float> duck, mix;
};

struct ReferenceCase
{
    const char* name;
    bool stereo;
    bool modulated;   // size, colour, mix and duck moved every 32 samples
    float colour;
    float duck = 0.3f;
};

std::ostream& operator<< (std::ostream& os, const ReferenceCase& c)
{
    return os << c.name;
}

class SpaceFollowsTheReference : public ::testing::TestWithParam<ReferenceCase> {};
} // namespace

namespace
{
// Noise bursts and the tails after them, through the unit and the reference in 32-sample chunks.
// The reverb sums eight lines, so its output passes near 0 often: each sample must lie within
// 2e-6 of the largest reference output (about 16 float steps at that level).
void compareWithReference (const ReferenceCase& c, bool wide)
{
    Settings s;
    s.size = 0.8f;
    s.colour = c.colour;
    s.mix = 0.5f;
    s.duck = c.duck;

    SpaceUnit unit;
    unit.useWideKernels (wide);
    apply (unit, s);
    unit.prepare (rate);
    ReferenceSpace reference (rate, s);

    const int total = (int) (1.5 * rate);
    auto x = noise (2, total, 0.5f, 31);
    for (int i = 0; i < total; ++i)
        if ((i / 9600) % 3 != 0)
            x[0][(size_t) i] = x[1][(size_t) i] = 0.0f;
    auto expected = x;

    constexpr int chunk = 32;
    for (int start = 0; start < total; start += chunk)
    {
        if (c.modulated)
        {
            const double t = start / rate;
            s.size = (float) (0.6 + 0.4 * std::sin (1.7 * t));
            s.colour = (float) (c.colour + 0.3 * std::sin (2.3 * t));
            s.mix = (float) (0.5 + 0.3 * std::sin (3.1 * t));
            s.duck = (float) (0.5 + 0.5 * std::sin (4.3 * t));
        }
        apply (unit, s);
        reference.set (s);

        float* channels[2] = { x[0].data() + start, x[1].data() + start };
        juce::AudioBuffer<float> view (channels, c.stereo ? 2 : 1, chunk);
        unit.process (view);
        reference.process (expected[0].data() + start, c.stereo ? expected[1].data() + start : nullptr, chunk);
    }

    const float tolerance = 2.0e-6f * peak (expected, 0, total);
    float worst = 0.0f;
    for (int ch = 0; ch < (c.stereo ? 2 : 1); ++ch)
        for (int i = 0; i < total; ++i)
            worst = std::max (worst, std::abs (x[(size_t) ch][(size_t) i] - expected[(size_t) ch][(size_t) i]));
    EXPECT_LE (worst, tolerance) << "largest output " << peak (expected, 0, total) << (wide ? ", eight lanes" : ", four lanes");
}

} // namespace

TEST_P (SpaceFollowsTheReference, WithinFloatRounding)
{
    // Each kernel width this CPU runs.
    for (const bool wide : { false, true })
        if (! wide || cpuRunsAvx2Fma())
            compareWithReference (GetParam(), wide);
}

INSTANTIATE_TEST_SUITE_P (SpaceUnit, SpaceFollowsTheReference,
                          ::testing::Values (ReferenceCase { "Stereo", true, false, 0.0f },
                                             ReferenceCase { "StereoBright", true, false, 0.6f },
                                             ReferenceCase { "MonoDark", false, false, -0.6f },
                                             ReferenceCase { "StereoNoDuck", true, false, 0.0f, 0.0f },
                                             ReferenceCase { "StereoModulated", true, true, 0.2f },
                                             ReferenceCase { "MonoModulatedDark", false, true, -0.5f }),
                          [] (const auto& param) { return std::string (param.param.name); });

//==============================================================================
namespace
{
/** A scene for the unit's fast arithmetic against its reference arithmetic: a noise burst, the
    tail after it, the settings held or moved every 32-sample chunk. */
struct ArithmeticCase
{
    const char* name;
    bool stereo;
    float size;
    float burstLevel;
    double burstSeconds, tailSeconds;
    bool modulated;    // colour, mix and duck moved every chunk
    bool sizeSteps;    // size jumps every 0.4 s, so the line lengths and the loop gain glide
};

std::ostream& operator<< (std::ostream& os, const ArithmeticCase& c)
{
    return os << c.name;
}

Channels renderArithmeticCase (const ArithmeticCase& c, bool wide, bool referenceArithmetic)
{
    Settings s;
    s.size = c.size;
    s.colour = 0.2f;
    s.mix = 0.5f;
    s.duck = 0.4f;

    SpaceUnit unit;
    unit.useWideKernels (wide);
    unit.useReferenceArithmetic (referenceArithmetic);
    apply (unit, s);
    unit.prepare (rate);

    const int burst = (int) (c.burstSeconds * rate);
    const int total = burst + (int) (c.tailSeconds * rate);
    auto x = noise (c.stereo ? 2 : 1, burst, c.burstLevel, 21);
    for (auto& channel : x)
        channel.resize ((size_t) total, 0.0f);

    constexpr float steps[] = { 0.0f, 1.0f, 0.3f, 0.8f };
    constexpr int chunk = 32;
    for (int start = 0; start < total; start += chunk)
    {
        const double t = start / rate;
        if (c.modulated)
        {
            s.colour = (float) (0.7 * std::sin (2.3 * t));
            s.mix = (float) (0.5 + 0.3 * std::sin (3.1 * t));
            s.duck = (float) (0.5 + 0.5 * std::sin (4.3 * t));
        }
        if (c.sizeSteps)
            s.size = steps[(int) (t / 0.4) % 4];
        apply (unit, s);

        std::vector<float*> pointers;
        for (auto& channel : x)
            pointers.push_back (channel.data() + start);
        juce::AudioBuffer<float> view (pointers.data(), (int) pointers.size(), std::min (chunk, total - start));
        unit.process (view);
    }

    return x;
}

class SpaceArithmeticFollowsTheReference : public ::testing::TestWithParam<ArithmeticCase> {};
} // namespace

// The reference arithmetic is the earlier formulation (a division in each saturation, the
// follower's select between its coefficients); the fast one may differ from it by
// float rounding only. The rounding differences recirculate in the network and are amplified by
// its long decay, so each sample must lie within 2e-6 of the largest reference output (about 16
// float steps at that level; the differences seen are below 4e-7); a saturation without its
// Newton step, for one, is twenty times beyond that.
TEST_P (SpaceArithmeticFollowsTheReference, OnEveryKernelWidth)
{
    const auto& c = GetParam();
    const auto expected = renderArithmeticCase (c, false, true);
    const float largest = peak (expected, 0, (int) expected[0].size());
    ASSERT_GT (largest, 0.05f);

    for (const bool wide : { false, true })
    {
        if (wide && ! cpuRunsAvx2Fma())
            continue;

        const auto x = renderArithmeticCase (c, wide, false);
        float worst = 0.0f;
        for (size_t ch = 0; ch < x.size(); ++ch)
            for (size_t i = 0; i < x[ch].size(); ++i)
                worst = std::max (worst, std::abs (x[ch][i] - expected[ch][i]));
        EXPECT_LE (worst, 2.0e-6f * largest) << (wide ? "eight lanes" : "four lanes") << ", largest output " << largest;

        // The tail dies away the same way: no subnormal sample, and silence at the end.
        const int lastSecond = (int) x[0].size() - (int) rate;
        for (const auto& channel : x)
            for (const float v : channel)
                ASSERT_NE (std::fpclassify (v), FP_SUBNORMAL) << (wide ? "eight lanes" : "four lanes");
        EXPECT_LE (peak (x, lastSecond, (int) x[0].size()), std::max (1.0e-5f, 2.0f * peak (expected, lastSecond, (int) x[0].size())))
            << (wide ? "eight lanes" : "four lanes");
    }
}

INSTANTIATE_TEST_SUITE_P (SpaceUnit, SpaceArithmeticFollowsTheReference,
                          ::testing::Values (ArithmeticCase { "LongTailFullSize", true, 1.0f, 0.5f, 0.5, 20.0, false, false },
                                             ArithmeticCase { "SizeSteps", true, 0.5f, 0.5f, 1.0, 2.0, false, true },
                                             ArithmeticCase { "Modulated", true, 0.7f, 0.5f, 1.0, 3.0, true, false },
                                             ArithmeticCase { "MonoModulatedSizeSteps", false, 0.5f, 0.5f, 1.0, 2.0, true, true },
                                             ArithmeticCase { "SilenceAfterDenseTail", true, 0.0f, 1.0f, 2.0, 30.0, false, false },
                                             // Loud enough for the saturation's curve and limit.
                                             ArithmeticCase { "LoudBurst", true, 0.5f, 8.0f, 1.0, 2.0, true, false }),
                          [] (const auto& param) { return std::string (param.param.name); });

