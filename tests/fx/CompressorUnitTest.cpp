#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "support/AllocationCounter.h"

#include "engine/fx/CompressorUnit.h"

#include "FxTestSignals.h"

namespace nalvo
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
// 1 kHz at 48 kHz: every 48th sample lands exactly on the crest.
constexpr double toneHz = 1000.0;

using test::noise;
using test::peakOf;

struct Settings
{
    bool enabled = true;
    float inputDb = 0.0f;
    float thresholdDb = -20.0f;
    float ratio = 4.0f;
    float attackMs = 1.0f;
    float releaseMs = 50.0f;
    bool autoMakeUp = false;
    int model = CompressorUnit::peak;
};

void apply (CompressorUnit& unit, const Settings& s)
{
    unit.setParameters (s.enabled, s.inputDb, s.thresholdDb, s.ratio, s.attackMs, s.releaseMs, s.autoMakeUp, s.model);
}

void prepare (CompressorUnit& unit, const Settings& s, double rate = sampleRate)
{
    apply (unit, s);
    unit.prepare (rate);
}

// Processes in blocks; returns the largest gain-reduction reading of the blocks from `from` on.
float run (CompressorUnit& unit, std::vector<float>& left, std::vector<float>& right, bool metering = true, int from = 0)
{
    float meter = 0.0f;
    for (int start = 0; start < (int) left.size(); start += blockSize)
    {
        const int n = std::min (blockSize, (int) left.size() - start);
        float* channels[2] = { left.data() + start, right.data() + start };
        unit.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) n), metering);
        if (start >= from)
            meter = std::max (meter, unit.getGainReductionDb());
    }
    return meter;
}

struct CurveCase
{
    int model;
    float ratio;
    float levelDb;       // sine peak
    double reductionDb;  // expected static reduction
};

std::ostream& operator<< (std::ostream& os, const CurveCase& c)
{
    return os << (c.model == CompressorUnit::glue ? "Glue" : "Peak") << " ratio " << c.ratio << " at " << c.levelDb << " dB";
}

class StaticCurve : public ::testing::TestWithParam<CurveCase> {};

TEST_P (StaticCurve, SettledReductionFollowsThresholdRatioAndKnee)
{
    const auto c = GetParam();
    Settings s;
    s.model = c.model;
    s.ratio = c.ratio;
    CompressorUnit unit;
    prepare (unit, s);

    const float amplitude = std::pow (10.0f, c.levelDb / 20.0f);
    const int total = (int) (2.0 * sampleRate);
    const int tail = total - (int) (0.1 * sampleRate);
    auto left = test::sine (toneHz, amplitude, total, sampleRate), right = left;
    const float meter = run (unit, left, right, true, tail);

    const double outDb = 20.0 * std::log10 (peakOf (left, tail, total) / amplitude);
    EXPECT_NEAR (-outDb, c.reductionDb, 0.1);
    EXPECT_NEAR (meter, c.reductionDb, 0.1);
}

// Threshold -20 dB, ratio 4 (slope 0.75): knee 6 dB for Peak, 12 dB for Glue.
INSTANTIATE_TEST_SUITE_P (
    CompressorUnit, StaticCurve,
    ::testing::Values (CurveCase { CompressorUnit::peak, 4.0f, -30.0f, 0.0 },
                       CurveCase { CompressorUnit::peak, 4.0f, -22.0f, 0.0625 },
                       CurveCase { CompressorUnit::peak, 4.0f, -20.0f, 0.5625 },
                       CurveCase { CompressorUnit::peak, 4.0f, -18.0f, 1.5625 },
                       CurveCase { CompressorUnit::peak, 4.0f, -10.0f, 7.5 },
                       CurveCase { CompressorUnit::peak, 4.0f, 0.0f, 15.0 },
                       CurveCase { CompressorUnit::glue, 4.0f, -30.0f, 0.0 },
                       CurveCase { CompressorUnit::glue, 4.0f, -20.0f, 1.125 },
                       CurveCase { CompressorUnit::glue, 4.0f, -16.0f, 3.125 },
                       CurveCase { CompressorUnit::glue, 4.0f, -6.0f, 10.5 },
                       // A ratio below 1 is 1: no compression.
                       CurveCase { CompressorUnit::peak, 0.5f, 0.0f, 0.0 }));

TEST (CompressorUnit, AutoMakeUpIsHalfTheFullScaleReduction)
{
    // Threshold -24, ratio 4: full scale is reduced by 18 dB; make-up +9 dB for both models.
    for (int model : { CompressorUnit::peak, CompressorUnit::glue })
    {
        Settings s;
        s.model = model;
        s.thresholdDb = -24.0f;
        s.autoMakeUp = true;
        CompressorUnit unit;
        prepare (unit, s);

        const float amplitude = 0.001f;   // -60 dB: far below the threshold
        auto left = test::sine (toneHz, amplitude, 9600, sampleRate), right = left;
        run (unit, left, right);
        EXPECT_NEAR (20.0 * std::log10 (peakOf (left, 4800, 9600) / amplitude), 9.0, 0.01) << "model " << model;
    }
}

TEST (CompressorUnit, SwitchedOffPassesTheAudioAndMetersTheInput)
{
    Settings s;
    s.enabled = false;
    s.inputDb = 6.0f;
    s.thresholdDb = -24.0f;
    s.autoMakeUp = true;
    CompressorUnit unit;
    prepare (unit, s);

    const auto input = noise (blockSize, 1, 0.5f);
    auto left = input, right = noise (blockSize, 2, 0.25f);
    run (unit, left, right);

    EXPECT_EQ (left, input);
    const float gain = std::pow (10.0f, 6.0f / 20.0f);
    EXPECT_FLOAT_EQ (unit.getInputPeak (0), peakOf (input, 0, blockSize) * gain);
    EXPECT_FLOAT_EQ (unit.getInputPeak (1), peakOf (right, 0, blockSize) * gain);
    EXPECT_EQ (unit.getGainReductionDb(), 0.0f);
}

TEST (CompressorUnit, ReleaseIsFasterAfterAShortBurstThanAfterASustainedLoudPart)
{
    auto recoverySamples = [] (int loudSamples)
    {
        Settings s;
        s.releaseMs = 200.0f;
        CompressorUnit unit;
        prepare (unit, s);

        auto loudLeft = test::sine (toneHz, 1.0f, loudSamples, sampleRate), loudRight = loudLeft;
        run (unit, loudLeft, loudRight);

        // A quiet tone keeps the meter reading while the reduction falls back.
        auto quiet = test::sine (toneHz, 0.01f, blockSize, sampleRate);
        for (int block = 0; block < 2000; ++block)
        {
            auto left = quiet, right = quiet;
            if (run (unit, left, right) < 1.0f)
                return block * blockSize;
        }
        return -1;
    };

    const int afterBurst = recoverySamples ((int) (0.01 * sampleRate));
    const int afterSustained = recoverySamples ((int) (2.0 * sampleRate));
    ASSERT_GT (afterBurst, 0);
    ASSERT_GT (afterSustained, 0);
    EXPECT_GT (afterSustained * 4, afterBurst * 5);   // about 1.5 times as long
}

TEST (CompressorUnit, ModelChangeCrossfadesTheDetectors)
{
    // At the threshold the two knees reduce differently: 0.5625 dB (Peak) against 1.125 dB (Glue).
    Settings s;
    CompressorUnit unit;
    prepare (unit, s);
    auto left = test::sine (toneHz, 0.1f, (int) sampleRate, sampleRate), right = left;
    const float peakReduction = run (unit, left, right, true, (int) sampleRate - 4800);

    s.model = CompressorUnit::glue;
    apply (unit, s);
    std::vector<float> readings;
    auto tone = test::sine (toneHz, 0.1f, 48, sampleRate);
    for (int i = 0; i < 40; ++i)
    {
        auto l = tone, r = tone;
        float* channels[2] = { l.data(), r.data() };
        unit.process (juce::dsp::AudioBlock<float> (channels, 2, 48), true);
        readings.push_back (unit.getGainReductionDb());
    }

    EXPECT_NEAR (peakReduction, 0.5625, 0.05);
    EXPECT_NEAR (readings.front(), peakReduction, 0.05);
    EXPECT_GT (readings[10], peakReduction + 0.15f);   // about 10 ms in: on the way
    EXPECT_LT (readings[10], readings.back() - 0.15f);
    EXPECT_NEAR (readings.back(), 1.125, 0.05);        // the Glue curve
}

TEST (CompressorUnit, SingleChannelBufferUsesChannelZeroOnly)
{
    Settings s;
    s.model = CompressorUnit::glue;
    CompressorUnit mono, stereo;
    prepare (mono, s);
    prepare (stereo, s);

    auto monoLeft = noise (4096, 3), stereoLeft = monoLeft;
    std::vector<float> silentRight (4096, 0.0f);
    for (int start = 0; start < 4096; start += blockSize)
    {
        float* one[1] = { monoLeft.data() + start };
        mono.process (juce::dsp::AudioBlock<float> (one, 1, blockSize), true);
        float* two[2] = { stereoLeft.data() + start, silentRight.data() + start };
        stereo.process (juce::dsp::AudioBlock<float> (two, 2, blockSize), true);
    }
    EXPECT_EQ (monoLeft, stereoLeft);
}

TEST (CompressorUnit, RecoversFromNonFiniteInput)
{
    for (int model : { CompressorUnit::peak, CompressorUnit::glue })
    {
        Settings s;
        s.model = model;
        CompressorUnit unit;
        prepare (unit, s);

        auto left = noise (32 * blockSize, 4, 0.5f), right = noise (32 * blockSize, 5, 0.5f);
        left[500] = std::numeric_limits<float>::quiet_NaN();
        right[1500] = std::numeric_limits<float>::infinity();
        run (unit, left, right);

        for (size_t i = 0; i < left.size(); ++i)
            ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << "model " << model << " sample " << i;
        EXPECT_GT (peakOf (left, 24 * blockSize, 32 * blockSize), 0.05f);
        EXPECT_TRUE (std::isfinite (unit.getGainReductionDb()));
    }
}

TEST (CompressorUnit, NonFiniteSettingsOrRateNeverReachTheOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (double rate : { sampleRate, 0.0, -1.0 })
    {
        Settings s;
        CompressorUnit unit;
        prepare (unit, s, rate);
        unit.setParameters (true, nan, nan, nan, nan, nan, true, CompressorUnit::glue);

        auto left = noise (8 * blockSize, 6), right = noise (8 * blockSize, 7);
        run (unit, left, right);
        for (size_t i = 0; i < left.size(); ++i)
            ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << "rate " << rate << " sample " << i;
        EXPECT_GT (peakOf (left, 4 * blockSize, 8 * blockSize), 0.05f) << "rate " << rate;
    }
}

TEST (CompressorUnit, SilenceAfterDenseInputIsSilent)
{
    Settings s;
    s.thresholdDb = -24.0f;
    s.ratio = 20.0f;
    s.autoMakeUp = true;
    s.inputDb = 24.0f;
    CompressorUnit unit;
    prepare (unit, s);

    auto left = noise ((int) sampleRate, 8), right = noise ((int) sampleRate, 9);
    run (unit, left, right);

    const float tail = test::peakOfLastSilentSecond (60, sampleRate, [&] (auto& l, auto& r) { run (unit, l, r); });
    EXPECT_LE (tail, 1e-5f);
    EXPECT_EQ (unit.getGainReductionDb(), 0.0f);   // silent samples do not count
}

TEST (CompressorUnit, ProcessingDoesNotAllocate)
{
    Settings s;
    CompressorUnit unit;
    prepare (unit, s);
    auto left = noise (8 * blockSize, 10), right = noise (8 * blockSize, 11);

    test::AllocationCounter::arm();
    for (int start = 0; start < 8 * blockSize; start += blockSize)
    {
        s.model = (start / blockSize) % 2;
        s.enabled = start < 6 * blockSize;
        s.thresholdDb -= 1.0f;
        apply (unit, s);
        float* channels[2] = { left.data() + start, right.data() + start };
        unit.process (juce::dsp::AudioBlock<float> (channels, 2, blockSize), true);
    }
    EXPECT_EQ (test::AllocationCounter::disarm(), 0);
}
} // namespace
} // namespace nalvo
