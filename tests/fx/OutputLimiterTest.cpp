/*
 * Drives the limiter with synthetic stereo buffers and checks the samples, the ceiling gain and
 * the meter reading it gives back. Signals come from seeded noise or constants and are then
 * processed in place, so a buffer holds the input before the call and the output after it. Most
 * expected values follow from the static curve and the timing: a 6 dB knee centred on the ceiling,
 * a 20 ms hold and a 100 ms release. Dividing an output sample by its constant input recovers the
 * gain at that sample.
 */
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "support/AllocationCounter.h"

#include "engine/fx/OutputLimiter.h"

namespace nalvo
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double pi = 3.14159265358979323846;
// 960 samples at 48 kHz, the count after which a held peak lets go.
const int holdLength = (int) std::lround (0.02 * sampleRate);

void prepare (OutputLimiter& limiter, float ceilingDb)
{
    limiter.setCeiling (ceilingDb);
    limiter.prepare (sampleRate);
}

// Processes the whole buffer in place, in consecutive blocks. size must be above 0, or start never
// advances.
void run (OutputLimiter& limiter, juce::AudioBuffer<float>& buffer, bool metering = true, int size = blockSize)
{
    for (int start = 0; start < buffer.getNumSamples(); start += size)
    {
        // The last block takes what is left: 48000 samples in blocks of 37 end with one of 11.
        const int n = std::min (size, buffer.getNumSamples() - start);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, n);
        limiter.process (view, metering);
    }
}

// Loud noise with sparse spikes up to +12 dB over full scale.
juce::AudioBuffer<float> denseMaterial (int count, float gain, int seed)
{
    // The same seed gives the same samples. Channel 0 is drawn completely before channel 1, so the
    // two channels differ.
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (2, count);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < count; ++i)
        {
            float x = gain * (random.nextFloat() * 2.0f - 1.0f);
            // On average one sample in 500 becomes a spike, about 96 per channel in 48000. With a
            // gain of 2 the noise stays within 2 and the spikes within 8.
            if (random.nextInt (500) == 0)
                x *= 4.0f;
            buffer.setSample (ch, i, x);
        }
    return buffer;
}

juce::AudioBuffer<float> constant (float value, int count)
{
    juce::AudioBuffer<float> buffer (2, count);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, count);
    return buffer;
}

// Largest magnitude over all channels in [start, end), or 0 for an empty range. A NaN never wins
// the comparison in std::max, so it goes unnoticed here and needs its own check.
float peakOf (const juce::AudioBuffer<float>& buffer, int start, int end)
{
    float peak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = start; i < end; ++i)
            peak = std::max (peak, std::abs (buffer.getSample (ch, i)));
    return peak;
}

// Each of the 15 pairs of ceiling and block size gets a fresh limiter and its own seed. The bound
// is the limiter's own float gain with no tolerance, so even one rounding step above it fails.
TEST (OutputLimiter, NoSampleEverExceedsTheCeiling)
{
    const float gain = std::pow (10.0f, 6.0f / 20.0f);   // +6 dB over full scale
    int seed = 1;
    for (float ceilingDb : { 0.0f, -0.1f, -1.0f, -6.0f, -23.9f })
    {
        for (int size : { 1, 37, 512 })
        {
            OutputLimiter limiter;
            prepare (limiter, ceilingDb);
            auto buffer = denseMaterial (48000, gain, seed++);
            run (limiter, buffer, true, size);

            const float ceiling = limiter.getCeilingGain();
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    ASSERT_LE (std::abs (buffer.getSample (ch, i)), ceiling)
                        << "ceiling " << ceilingDb << " dB, blocks of " << size << ", sample " << i;
        }
    }
}

TEST (OutputLimiter, FullScaleSineComesOutJustBelowTheCeiling)
{
    OutputLimiter limiter;
    prepare (limiter, -1.0f);
    juce::AudioBuffer<float> buffer (2, 48000);
    for (int i = 0; i < 48000; ++i)
        buffer.setSample (0, i, (float) std::sin (2.0 * pi * 1000.0 * i / sampleRate));
    buffer.copyFrom (1, 0, buffer, 0, 0, 48000);
    run (limiter, buffer);

    // Only the second half counts, after the start has settled. A cycle is 48 samples, so the
    // sine's crest falls on a sample. The knee takes 1.33 dB off it, giving about 0.858, between
    // the 0.85 bound and the ceiling's 0.891.
    const float peak = peakOf (buffer, 24000, 48000);
    EXPECT_LE (peak, std::pow (10.0f, -1.0f / 20.0f));
    EXPECT_GT (peak, 0.85f);
}

TEST (OutputLimiter, HoldsTheGainFor20MsThenReleasesWithA100MsTimeConstant)
{
    OutputLimiter limiter;
    prepare (limiter, -1.0f);
    auto loud = constant (1.0f, 4800);
    run (limiter, loud);
    // Full scale is 1 dB over the ceiling: inside the 6 dB knee, (1 + 3)^2 / 12 dB of reduction.
    const float reduced = std::pow (10.0f, -(16.0f / 12.0f) / 20.0f);
    EXPECT_NEAR (loud.getSample (0, 4799), reduced, 1e-4f);

    // Five time constants: the remaining reduction is 0.142 * exp(-5), about 0.001, which fits the
    // 2e-3 tolerance at the end.
    const int release = 5 * 4800;
    auto quiet = constant (0.1f, holdLength + release);
    run (limiter, quiet);

    // Index 958 is still inside the hold that the last loud sample started, so the gain has not
    // begun to rise.
    EXPECT_NEAR (quiet.getSample (0, holdLength - 2) / 0.1f, reduced, 1e-4f);
    const float afterOneTimeConstant = 1.0f - (1.0f - reduced) * std::exp (-1.0f);
    EXPECT_NEAR (quiet.getSample (0, holdLength + 4800) / 0.1f, afterOneTimeConstant, 2e-3f);
    EXPECT_NEAR (quiet.getSample (0, holdLength + release - 1) / 0.1f, 1.0f, 2e-3f);
}

TEST (OutputLimiter, ACeilingAtOrBelowMinus100DbIsSilence)
{
    for (float ceilingDb : { -100.0f, -120.0f, -std::numeric_limits<float>::infinity() })
    {
        OutputLimiter limiter;
        prepare (limiter, ceilingDb);
        EXPECT_EQ (limiter.getCeilingGain(), 0.0f);

        auto buffer = denseMaterial (9600, 2.0f, 7);
        run (limiter, buffer);
        EXPECT_EQ (peakOf (buffer, 0, 9600), 0.0f) << ceilingDb;
    }
}

TEST (OutputLimiter, MeterReportsTheLargestReductionOfAudibleSamplesOnly)
{
    OutputLimiter limiter;
    prepare (limiter, -1.0f);

    auto loud = constant (1.0f, blockSize);
    limiter.process (loud, true);
    EXPECT_NEAR (limiter.getGainReductionDb(), 16.0f / 12.0f, 1e-3f);

    // This block renews the hold, so the 512 silent samples that follow lie wholly within its 960.
    // Without metering the reading must drop to 0, not keep the previous 1.33 dB.
    auto again = constant (1.0f, blockSize);
    limiter.process (again, false);
    EXPECT_EQ (limiter.getGainReductionDb(), 0.0f);

    // The gain is still down (hold), but silent samples do not count.
    auto silent = constant (0.0f, blockSize);
    limiter.process (silent, true);
    EXPECT_EQ (limiter.getGainReductionDb(), 0.0f);
}

TEST (OutputLimiter, RestartForgetsTheHeldPeak)
{
    OutputLimiter limiter;
    prepare (limiter, -6.0f);
    auto loud = constant (1.0f, blockSize);
    limiter.process (loud, true);

    limiter.restart();
    EXPECT_EQ (limiter.getGainReductionDb(), 0.0f);
    auto quiet = constant (0.1f, blockSize);
    limiter.process (quiet, true);
    // The quiet block is shorter than the hold, so a peak surviving restart() would lower every
    // sample of it. Exact equality demands a gain of exactly 1 from the first sample to the last.
    EXPECT_EQ (quiet.getSample (0, 0), 0.1f);
    EXPECT_EQ (quiet.getSample (1, blockSize - 1), 0.1f);
}

// Quiet passages below the knee take a shorter path than limited ones; what the gain did before
// must carry into them, and what the knee does after a ceiling change must reach them at once.
TEST (OutputLimiter, AQuietPassageKeepsTheGainOfTheLimitingBeforeIt)
{
    OutputLimiter limiter;
    prepare (limiter, -1.0f);
    auto loud = constant (2.0f, 24000);
    run (limiter, loud);

    auto quiet = constant (0.1f, 96000);
    // Blocks of 333 do not divide the 960-sample hold, so it ends inside the third block, not on a
    // boundary.
    run (limiter, quiet, true, 333);
    const auto gainAt = [&] (double seconds) { return quiet.getSample (1, (int) (seconds * sampleRate)) / 0.1f; };

    // Held for 20 ms, then released with a 100 ms time constant from about -7 dB, rising all along.
    EXPECT_NEAR (gainAt (0.01), limiter.getCeilingGain() / 2.0f, 1.0e-3f);
    // One time constant after the hold: 1 - 0.554 * exp(-1), about 0.796.
    EXPECT_NEAR (gainAt (0.12), 1.0f - (1.0f - limiter.getCeilingGain() / 2.0f) * std::exp (-1.0f), 0.01f);
    for (int i = 1; i < quiet.getNumSamples(); ++i)
        ASSERT_GE (quiet.getSample (0, i), quiet.getSample (0, i - 1)) << i;
    // The release in float comes to rest a few float steps of c short of 1 (about -0.001 dB) and
    // stays there.
    EXPECT_NEAR (gainAt (1.9), 1.0f, 1.0e-3f);
    EXPECT_EQ (gainAt (1.9), gainAt (1.5));
}

TEST (OutputLimiter, ALowerCeilingReachesTheHeldPeakOfAQuietPassage)
{
    OutputLimiter limiter;
    prepare (limiter, 0.0f);
    auto before = constant (0.48f, 48000);
    run (limiter, before);
    EXPECT_EQ (before.getSample (0, 47999), 0.48f);   // well below the knee of 0 dB

    // At -6 dB the knee starts at -9 dB (0.355). The input falls below it, but 0.48 is held for
    // 20 ms and lies on the knee, 0.6 dB down: the gain falls at once, then returns.
    limiter.setCeiling (-6.0f);
    auto after = constant (0.3f, 24000);
    run (limiter, after, true, 100);
    EXPECT_LT (after.getSample (0, 0), 0.3f * 0.97f);
    // Sample 900 still lies within the 960-sample hold, several blocks after the ceiling changed.
    EXPECT_LT (after.getSample (1, 900), 0.3f * 0.97f);
    EXPECT_NEAR (after.getSample (1, 23999), 0.3f, 1.0e-3f);
}

TEST (OutputLimiter, NonFiniteInputNeverReachesTheHost)
{
    OutputLimiter limiter;
    prepare (limiter, -1.0f);
    auto buffer = denseMaterial (8 * blockSize, 0.5f, 9);
    buffer.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (1, 900, std::numeric_limits<float>::infinity());
    buffer.setSample (0, 901, -std::numeric_limits<float>::infinity());
    limiter.setCeiling (std::numeric_limits<float>::quiet_NaN());   // ignored
    run (limiter, buffer);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i))) << ch << " " << i;
    // The ceiling gain is read after the NaN was passed to setCeiling(), so this also fails if
    // that value was taken over.
    EXPECT_LE (peakOf (buffer, 0, 8 * blockSize), limiter.getCeilingGain());
    // The last two blocks begin over 40 ms after the last infinity. An infinite peak still held
    // there would keep the gain near 0 and the noise under 0.3.
    EXPECT_GT (peakOf (buffer, 6 * blockSize, 8 * blockSize), 0.3f);
}

TEST (OutputLimiter, SilenceAfterDenseInputIsSilent)
{
    OutputLimiter limiter;
    prepare (limiter, -1.0f);
    auto dense = denseMaterial (48000, 2.0f, 11);
    run (limiter, dense);

    auto silence = constant (0.0f, 48000);
    for (int second = 0; second < 60; ++second)
    {
        // run() overwrites the buffer, so without clearing, each pass would feed the previous
        // output back in as input.
        silence.clear();
        run (limiter, silence);
    }
    EXPECT_EQ (peakOf (silence, 0, 48000), 0.0f);
    EXPECT_EQ (limiter.getGainReductionDb(), 0.0f);
}

TEST (OutputLimiter, UnpreparedOrOddRatesStaySafe)
{
    OutputLimiter unprepared;
    auto untouched = constant (2.0f, 64);
    unprepared.process (untouched, true);
    // Before prepare() the audio passes through unchanged, even at twice full scale.
    EXPECT_EQ (untouched.getSample (0, 63), 2.0f);

    for (double rate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN() })
    {
        OutputLimiter limiter;
        limiter.setCeiling (-1.0f);
        limiter.prepare (rate);
        auto buffer = denseMaterial (4096, 2.0f, 13);
        run (limiter, buffer);
        for (int i = 0; i < 4096; ++i)
            ASSERT_LE (std::abs (buffer.getSample (0, i)), limiter.getCeilingGain()) << rate;
    }
}

TEST (OutputLimiter, ProcessingDoesNotAllocate)
{
    OutputLimiter limiter;
    prepare (limiter, -1.0f);
    auto buffer = denseMaterial (8 * blockSize, 2.0f, 15);

    // Counting starts once the buffer exists, because building it allocates. The views made in
    // run() refer to its samples and do not copy them.
    test::AllocationCounter::arm();
    limiter.setCeiling (-3.0f);
    limiter.restart();
    run (limiter, buffer);
    EXPECT_EQ (test::AllocationCounter::disarm(), 0);
}
} // namespace
} // namespace nalvo
