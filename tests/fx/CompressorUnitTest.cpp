#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <ostream>
#include <string>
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

// The compressor sample by sample, written plainly in double from its definition: the reference the
// unit's run-at-a-time kernels must follow within float rounding. It takes the same settings as the
// unit (and glides them over the same 20 ms), and stays enabled.
class ReferenceCompressor
{
public:
    explicit ReferenceCompressor (double rate) : sampleRate (rate), window ((int) std::lround (0.02 * rate))
    {
        for (auto* v : { &inputGain, &makeUpGain, &thresholdDb, &slope, &attack, &fastRelease, &slowRelease, &glueMix })
            v->reset ((int) std::floor (0.02 * rate));
        held.assign ((size_t) window, 0.0);
    }

    void set (const Settings& s, bool settle)
    {
        const double sl = 1.0 - 1.0 / std::max ((double) s.ratio, 1.0);
        const double att = std::max ((double) s.attackMs, 0.001), rel = std::max ((double) s.releaseMs, 1.0);
        const double knee = s.model == CompressorUnit::glue ? 12.0 : 6.0;
        const auto setValue = [settle] (juce::SmoothedValue<float>& v, double x) {
            settle ? v.setCurrentAndTargetValue ((float) x) : v.setTargetValue ((float) x);
        };
        setValue (thresholdDb, s.thresholdDb);
        setValue (slope, sl);
        setValue (attack, std::exp (-1.0 / (att * sampleRate * 0.001)));
        setValue (fastRelease, std::exp (-1.0 / (rel * 0.5 * sampleRate * 0.001)));
        setValue (slowRelease, std::exp (-1.0 / (rel * 2.0 * sampleRate * 0.001)));
        setValue (glueMix, s.model == CompressorUnit::glue ? 1.0 : 0.0);
        inputGain.setTargetValue (std::pow (10.0f, s.inputDb * 0.05f));   // as the unit: in float
        if (settle)
            inputGain.setCurrentAndTargetValue (inputGain.getTargetValue());
        setValue (makeUpGain, s.autoMakeUp ? std::pow (10.0, 0.5 * reduction (-(double) s.thresholdDb, sl, knee) / 20.0) : 1.0);
    }

    void process (float* left, float* right, int n)
    {
        const double rmsC = std::exp (-1.0 / (sampleRate * 0.02)), averageC = std::exp (-1.0 / (sampleRate * 0.15));
        const double finalC = std::exp (-1.0 / (sampleRate * 0.001));

        for (int i = 0; i < n; ++i)
        {
            const double gi = inputGain.getNextValue(), threshold = thresholdDb.getNextValue(), sl = slope.getNextValue();
            const double a = attack.getNextValue(), rf = fastRelease.getNextValue(), rs = slowRelease.getNextValue();
            const double glue = glueMix.getNextValue(), makeUp = makeUpGain.getNextValue();
            const double x0 = (double) (left[i] * (float) gi), x1 = right != nullptr ? (double) (right[i] * (float) gi) : 0.0;

            ms0 = x0 * x0 + (ms0 - x0 * x0) * rmsC;
            ms1 = x1 * x1 + (ms1 - x1 * x1) * rmsC;
            const double rms = std::sqrt (2.0 * std::max (ms0, ms1));
            held[(size_t) (position++ % window)] = std::max (std::abs (x0), std::abs (x1));
            const double peak = *std::max_element (held.begin(), held.end());

            const double g[2] = { reduction (20.0 * std::log10 (std::max (peak, 1e-10)) - threshold, sl, 6.0),
                                  reduction (20.0 * std::log10 (std::max (rms, 1e-10)) - threshold, sl, 12.0) };
            for (int p = 0; p < 2; ++p)
            {
                auto& st = paths[p];
                st.average = g[p] + (st.average - g[p]) * averageC;
                const double q = std::clamp (st.average / std::max (0.1, st.release), 0.0, 1.0);
                st.release = std::max (g[p], g[p] + (st.release - g[p]) * (rf + (rs - rf) * q));
                st.attack = st.release + (st.attack - st.release) * a;
                st.final = st.attack + (st.final - st.attack) * finalC;
            }

            const double r = paths[0].final + (paths[1].final - paths[0].final) * glue;
            const double gain = r >= 100.0 ? 0.0 : std::pow (10.0, -r / 20.0);
            left[i] = (float) (x0 * makeUp * gain);
            if (right != nullptr)
                right[i] = (float) (x1 * makeUp * gain);
        }
    }

private:
    static double reduction (double over, double slope, double knee)
    {
        return over >= 0.5 * knee ? slope * over : slope * std::pow (std::max (over + 0.5 * knee, 0.0), 2.0) / (2.0 * knee);
    }

    struct Path
    {
        double average = 0.0, release = 0.0, attack = 0.0, final = 0.0;
    };

    double sampleRate;
    int window;
    long long position = 0;
    std::vector<double> held;
    double ms0 = 0.0, ms1 = 0.0;
    Path paths[2];
    juce::SmoothedValue<float> inputGain, makeUpGain, thresholdDb, slope, attack, fastRelease, slowRelease, glueMix;
};

// The largest difference in dB between the gains two outputs of the same input received.
double largestGainDifferenceDb (const std::vector<float>& out, const std::vector<float>& reference)
{
    double worst = 0.0;
    for (size_t i = 0; i < out.size(); ++i)
        if (std::abs (reference[i]) > 1e-30f)
            worst = std::max (worst, std::abs (20.0 * std::log10 ((double) out[i] / (double) reference[i])));
    return worst;
}

// Each kernel width this CPU runs: false the two-wide kernels, true the four-wide ones.
std::vector<bool> kernelWidths()
{
    if (CompressorUnit::canRunWide())
        return { false, true };
    return { false };
}

// How the unit's detectors run, and how far in dB of gain they may be from the reference.
struct DetectorMode
{
    const char* name;
    bool grouped, decimated;
    double toleranceDb;   // for the grouped modes; the per-sample one is held to float rounding
};

constexpr DetectorMode detectorModes[] = { { "per sample", false, false, 0.0 },
                                           { "grouped release", true, false, 0.01 },
                                           { "decimated", true, true, 0.05 } };

struct ReferenceCase
{
    const char* name;
    int model;
    bool stereo;
    bool gliding;   // settings moved every 32 samples, the model switched every 0.3 s
    bool thresholdAlone = false;   // only the threshold moved, at every chunk (as a modulator does)
};

std::ostream& operator<< (std::ostream& os, const ReferenceCase& c)
{
    return os << c.name;
}

class FollowsTheReference : public ::testing::TestWithParam<ReferenceCase> {};

// Noise stepping between loud, quiet and silent, through the unit and the reference in chunks:
// every output sample within float rounding of the reference, with each kernel width. The unit
// takes the decibels of the mean square instead of its root and reorders the mean-square and
// release recursions, which moves results by double rounding only.
TEST_P (FollowsTheReference, WithinFloatRounding)
{
    const auto c = GetParam();
    Settings start;
    start.model = c.model;
    start.thresholdDb = -24.0f;
    start.ratio = 6.0f;
    start.attackMs = 3.0f;
    start.releaseMs = 80.0f;
    start.autoMakeUp = true;
    start.inputDb = 3.0f;

    const int total = (int) (2.5 * sampleRate);
    auto left = noise (total, 21), right = noise (total, 22);
    // Steps of 0.1 s between loud, quiet and silent, with a sustained loud half second: the
    // releases after short and long loud parts are heard on the quiet steps.
    constexpr float levels[] = { 1.0f, 0.01f, 0.3f, 0.0f, 0.05f, 0.7f, 0.002f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.02f, 0.1f };
    for (int i = 0; i < total; ++i)
    {
        const float level = levels[(size_t) (i / 4800) % std::size (levels)];
        left[(size_t) i] *= level;
        right[(size_t) i] *= level;
    }

    // Chunks of several lengths, so that every kernel width's remainders run; the settings
    // move at each chunk while gliding.
    const auto inChunks = [&] (auto&& process) {
        constexpr int lengths[] = { 32, 7, 30, 1, 45, 64, 2 };
        Settings s = start;
        for (int begin = 0, k = 0; begin < total; ++k)
        {
            const int n = std::min (lengths[k % (int) std::size (lengths)], total - begin);
            if (c.gliding)
            {
                const double t = begin / sampleRate;
                s.thresholdDb = (float) (-24.0 + 12.0 * std::sin (2.0 * t));
                s.ratio = (float) (4.0 + 3.0 * std::sin (3.0 * t));
                s.attackMs = (float) (5.0 + 4.0 * std::sin (5.0 * t));
                s.releaseMs = (float) (150.0 + 120.0 * std::sin (1.3 * t));
                s.inputDb = (float) (6.0 * std::sin (0.7 * t));
                s.model = ((begin / 14400) % 2 == 0) ? c.model : 1 - c.model;
            }
            else if (c.thresholdAlone)
            {
                s.thresholdDb = (float) (-24.0 + 12.0 * std::sin (2.0 * begin / sampleRate));
            }
            process (s, begin, n);
            begin += n;
        }
    };

    auto refLeft = left, refRight = right;
    ReferenceCompressor reference (sampleRate);
    reference.set (start, true);
    inChunks ([&] (const Settings& s, int begin, int n) {
        reference.set (s, false);
        reference.process (refLeft.data() + begin, c.stereo ? refRight.data() + begin : nullptr, n);
    });

    // The per-sample detectors within float rounding; the grouped release within 0.01 dB and the
    // decimated detector (the default) within its tolerance, also while the release time glides
    // across the grouping's limit.
    for (const auto mode : detectorModes)
    {
    const bool grouped = mode.grouped;
    std::vector<std::vector<float>> outputs;
    for (const bool wide : { false, true })   // each kernel width this CPU runs
    {
        if (wide && ! CompressorUnit::canRunWide())
            continue;

        CompressorUnit unit;
        unit.useWideKernels (wide);
        unit.useGroupedRelease (mode.grouped);
        unit.useDecimatedDetector (mode.decimated);
        prepare (unit, start);
        auto l = left, r = right;
        inChunks ([&] (const Settings& s, int begin, int n) {
            apply (unit, s);
            float* channels[2] = { l.data() + begin, r.data() + begin };
            unit.process (juce::dsp::AudioBlock<float> (channels, c.stereo ? 2 : 1, (size_t) n), false);
        });

        // The dry/wet crossfade rounds at the input's level: 1e-6 (8 float steps) of the larger
        // of the input and the output.
        const auto tolerance = [] (float in, float out) { return 1e-6f * std::max (std::abs (in), std::abs (out)); };
        if (grouped)
        {
            EXPECT_LT (largestGainDifferenceDb (l, refLeft), mode.toleranceDb) << mode.name << ", wide " << wide;
            if (c.stereo)
            {
                EXPECT_LT (largestGainDifferenceDb (r, refRight), mode.toleranceDb) << mode.name << ", wide " << wide;
            }
            outputs.push_back (l);
            continue;
        }
        for (size_t i = 0; i < (size_t) total; ++i)
        {
            ASSERT_NEAR (l[i], refLeft[i], tolerance (left[i], refLeft[i])) << "sample " << i << ", wide " << wide;
            if (c.stereo)
            {
                ASSERT_NEAR (r[i], refRight[i], tolerance (right[i], refRight[i])) << "sample " << i << ", wide " << wide;
            }
        }
        outputs.push_back (l);
    }

    // The widths do the same operations, so they agree to the bit.
    for (const auto& output : outputs)
        EXPECT_EQ (output, outputs.front());
    }
}

INSTANTIATE_TEST_SUITE_P (CompressorUnit, FollowsTheReference,
                          ::testing::Values (ReferenceCase { "PeakStereo", CompressorUnit::peak, true, false },
                                             ReferenceCase { "GlueStereo", CompressorUnit::glue, true, false },
                                             ReferenceCase { "GlueMono", CompressorUnit::glue, false, false },
                                             ReferenceCase { "PeakStereoGliding", CompressorUnit::peak, true, true },
                                             ReferenceCase { "GlueMonoGliding", CompressorUnit::glue, false, true },
                                             ReferenceCase { "PeakStereoThresholdAlone", CompressorUnit::peak, true, false, true },
                                             ReferenceCase { "GlueStereoThresholdAlone", CompressorUnit::glue, true, false, true }),
                          [] (const auto& param) { return std::string (param.param.name); });

struct GroupedCase
{
    const char* name;
    float releaseMs;
    float attackMs;
    float ratio;
    int model;
    bool clicks;   // isolated decaying clicks instead of stepped noise
};

std::ostream& operator<< (std::ostream& os, const GroupedCase& c)
{
    return os << c.name;
}

class GroupedRelease : public ::testing::TestWithParam<GroupedCase> {};

// The grouped release and the decimated detector against the per-sample reference, on the
// material where the release's rate and the held reductions move most: loud parts ending
// abruptly (the release starts from a deep reduction), bursts from silence, and isolated clicks
// (a fast attack, then a long release from the click's level). Every sample's gain within the
// mode's tolerance of the reference, for each kernel width; releases just long enough to be
// grouped and long ones, fast and slow attacks, low and high ratios.
TEST_P (GroupedRelease, StaysWithinItsToleranceOfThePerSampleDetectors)
{
    const auto c = GetParam();
    Settings s;
    s.model = c.model;
    s.thresholdDb = -30.0f;
    s.ratio = c.ratio;
    s.attackMs = c.attackMs;
    s.releaseMs = c.releaseMs;

    const int total = (int) (3.0 * sampleRate);
    auto left = noise (total, 31), right = noise (total, 32);
    juce::Random random (5);
    for (int i = 0, nextClick = 0; i < total; ++i)
    {
        float level;
        if (c.clicks)
        {
            if (i == nextClick)
                nextClick += 2000 + random.nextInt (20000);
            level = std::exp (-(float) (i - (nextClick - 2000)) / 30.0f) + 0.001f;
        }
        else
        {
            constexpr float levels[] = { 1.0f, 0.001f, 0.3f, 0.0f, 0.05f, 1.0f, 1.0f, 0.0001f, 0.5f, 0.01f };
            level = levels[(size_t) (i / 3000) % std::size (levels)];
        }
        left[(size_t) i] *= level;
        right[(size_t) i] *= level;
    }

    auto refLeft = left, refRight = right;
    ReferenceCompressor reference (sampleRate);
    reference.set (s, true);
    reference.process (refLeft.data(), refRight.data(), total);

    for (const auto mode : detectorModes)
    for (const bool wide : { false, true })
    {
        if ((wide && ! CompressorUnit::canRunWide()) || ! mode.grouped)
            continue;

        CompressorUnit unit;
        unit.useWideKernels (wide);
        unit.useDecimatedDetector (mode.decimated);
        prepare (unit, s);
        auto l = left, r = right;
        run (unit, l, r, false);

        EXPECT_LT (largestGainDifferenceDb (l, refLeft), mode.toleranceDb) << mode.name << ", wide " << wide;
        EXPECT_LT (largestGainDifferenceDb (r, refRight), mode.toleranceDb) << mode.name << ", wide " << wide;
    }
}

INSTANTIATE_TEST_SUITE_P (CompressorUnit, GroupedRelease,
                          ::testing::Values (GroupedCase { "ShortestGroupedPeak", 50.0f, 0.1f, 20.0f, CompressorUnit::peak, false },
                                             GroupedCase { "ShortestGroupedGlue", 50.0f, 1.0f, 20.0f, CompressorUnit::glue, false },
                                             GroupedCase { "ShortestGroupedClicks", 50.0f, 0.01f, 50.0f, CompressorUnit::peak, true },
                                             GroupedCase { "MediumSlowAttack", 120.0f, 50.0f, 4.0f, CompressorUnit::peak, false },
                                             GroupedCase { "MediumClicksGlue", 120.0f, 0.1f, 8.0f, CompressorUnit::glue, true },
                                             GroupedCase { "LongLowRatio", 2000.0f, 5.0f, 1.5f, CompressorUnit::glue, false },
                                             GroupedCase { "LongClicks", 2000.0f, 0.01f, 20.0f, CompressorUnit::peak, true }),
                          [] (const auto& param) { return std::string (param.param.name); });

// A release that steps back and forth across the shortest grouped one: the groups change between
// the per-sample and the grouped detectors many times, and each change must go on from the
// states the other left, for each model, mode and kernel width.
TEST (CompressorUnit, ReleaseSteppingAcrossTheGroupingLimitFollowsTheReference)
{
    const int total = (int) (2.0 * sampleRate);
    auto left = noise (total, 41), right = noise (total, 42);
    for (int i = 0; i < total; ++i)
    {
        constexpr float levels[] = { 1.0f, 0.05f, 0.4f, 0.0f, 0.8f, 0.01f };
        const float level = levels[(size_t) (i / 2000) % std::size (levels)];
        left[(size_t) i] *= level;
        right[(size_t) i] *= level;
    }
    constexpr int chunk = 37;   // the steps land inside groups
    const auto settingsAt = [] (int model, int begin) {
        Settings s;
        s.model = model;
        s.thresholdDb = -30.0f;
        s.ratio = 8.0f;
        s.attackMs = 2.0f;
        s.releaseMs = (begin / 5000) % 2 == 0 ? 30.0f : 120.0f;
        return s;
    };

    for (const int model : { CompressorUnit::peak, CompressorUnit::glue })
    {
        auto refLeft = left, refRight = right;
        ReferenceCompressor reference (sampleRate);
        reference.set (settingsAt (model, 0), true);
        for (int begin = 0; begin < total; begin += chunk)
        {
            reference.set (settingsAt (model, begin), false);
            reference.process (refLeft.data() + begin, refRight.data() + begin, std::min (chunk, total - begin));
        }

        for (const auto mode : detectorModes)
        for (const bool wide : kernelWidths())
        {
            if (! mode.grouped)
                continue;
            CompressorUnit unit;
            unit.useWideKernels (wide);
            unit.useDecimatedDetector (mode.decimated);
            prepare (unit, settingsAt (model, 0));
            auto l = left, r = right;
            for (int begin = 0; begin < total; begin += chunk)
            {
                apply (unit, settingsAt (model, begin));
                float* channels[2] = { l.data() + begin, r.data() + begin };
                unit.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) std::min (chunk, total - begin)), false);
            }
            EXPECT_LT (largestGainDifferenceDb (l, refLeft), mode.toleranceDb) << "model " << model << ", " << mode.name << ", wide " << wide;
            EXPECT_LT (largestGainDifferenceDb (r, refRight), mode.toleranceDb) << "model " << model << ", " << mode.name << ", wide " << wide;
        }
    }
}

// Noise in bursts (50 ms loud, 50 ms 26 dB softer) through a unit given `first` for every block
// of the first second and `then` for every block of the two after it, as the processor gives its
// settings for every chunk.
std::vector<float> runSwitched (const Settings& first, const Settings& then)
{
    const int length = 3 * (int) sampleRate;
    auto left = noise (length, 11, 0.5f), right = noise (length, 12, 0.5f);
    for (int i = 0; i < length; ++i)
    {
        const float gate = (i / 2400) % 2 == 0 ? 1.0f : 0.05f;
        left[(size_t) i] *= gate;
        right[(size_t) i] *= gate;
    }
    CompressorUnit unit;
    prepare (unit, first);
    for (int start = 0; start < length; start += blockSize)
    {
        apply (unit, start < (int) sampleRate ? first : then);
        float* channels[2] = { left.data() + start, right.data() + start };
        unit.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) std::min (blockSize, length - start)), true);
    }
    return left;
}

struct ChangeCase
{
    const char* name;
    Settings then;
};

std::ostream& operator<< (std::ostream& os, const ChangeCase& c) { return os << c.name; }

class SettingChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P (SettingChange, TakesEffectAsIfGivenFromTheStart)
{
    // Settings repeated block after block are skipped; each one changed alone must still reach
    // the unit: two seconds after the change the output is the one of a unit given it throughout.
    const Settings base;
    const auto switched = runSwitched (base, GetParam().then);
    const auto throughout = runSwitched (GetParam().then, GetParam().then);
    const auto unchanged = runSwitched (base, base);
    double fromStart = 0.0, fromBase = 0.0;
    for (size_t i = switched.size() - 12000; i < switched.size(); ++i)
    {
        fromStart = std::max (fromStart, (double) std::abs (switched[i] - throughout[i]));
        fromBase = std::max (fromBase, (double) std::abs (throughout[i] - unchanged[i]));
    }
    EXPECT_LT (fromStart, 1e-3);
    EXPECT_GT (fromBase, 1e-2);
}

Settings changed (void (*change) (Settings&))
{
    Settings s;
    change (s);
    return s;
}

INSTANTIATE_TEST_SUITE_P (
    CompressorUnit, SettingChange,
    ::testing::Values (ChangeCase { "switchedOff", changed ([] (Settings& s) { s.enabled = false; }) },
                       ChangeCase { "input", changed ([] (Settings& s) { s.inputDb = 6.0f; }) },
                       ChangeCase { "threshold", changed ([] (Settings& s) { s.thresholdDb = -30.0f; }) },
                       ChangeCase { "ratio", changed ([] (Settings& s) { s.ratio = 10.0f; }) },
                       ChangeCase { "attack", changed ([] (Settings& s) { s.attackMs = 30.0f; }) },
                       ChangeCase { "release", changed ([] (Settings& s) { s.releaseMs = 5.0f; }) },
                       ChangeCase { "autoMakeUp", changed ([] (Settings& s) { s.autoMakeUp = true; }) },
                       ChangeCase { "model", changed ([] (Settings& s) { s.model = CompressorUnit::glue; }) }));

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

TEST (CompressorUnit, SwitchedOnMetersTheInputPeakAndTheLargestReductionOfTheCall)
{
    // Calls of odd lengths (so that every width's remainder is metered), the right channel
    // quieter, a silent stretch that must not count, and a loud last sample.
    Settings s;
    s.inputDb = 3.0f;
    s.thresholdDb = -30.0f;
    s.attackMs = 0.1f;
    CompressorUnit unit;
    prepare (unit, s);
    const float gain = std::pow (10.0f, 3.0f / 20.0f);

    auto left = noise (4800, 3, 0.5f), right = noise (4800, 4, 0.1f);
    for (int i = 2000; i < 2600; ++i)
        left[(size_t) i] = right[(size_t) i] = 0.0f;
    left.back() = -0.9f;

    const auto input = left;
    for (int start = 0, k = 0; start < (int) left.size(); ++k)
    {
        const int n = std::min (k % 2 == 0 ? 333 : 7, (int) left.size() - start);
        float* channels[2] = { left.data() + start, right.data() + start };
        const auto inRight = std::vector<float> (right.begin() + start, right.begin() + start + n);
        unit.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) n), true);

        ASSERT_EQ (unit.getInputPeak (0), peakOf (input, start, start + n) * gain) << "call at " << start;
        ASSERT_EQ (unit.getInputPeak (1), peakOf (inRight, 0, n) * gain) << "call at " << start;

        // Without make-up the output is the gained input times the gain of the reduction.
        double largest = 0.0;
        for (int i = start; i < start + n; ++i)
            if (input[(size_t) i] != 0.0f)
                largest = std::max (largest, -20.0 * std::log10 ((double) left[(size_t) i] / ((double) input[(size_t) i] * gain)));
        ASSERT_NEAR (unit.getGainReductionDb(), largest, 1e-4) << "call at " << start;
        start += n;
    }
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

TEST (CompressorUnit, GlidingAttackAndReleaseSoundTheSameWhateverTheCallLength)
{
    // The settings move every 64 samples, so the attack and release coefficients glide nearly
    // all the time and now and then rest; each 64 samples are cut into calls of different
    // lengths, which must not change a single output sample on any width.
    const int total = 30000;
    const auto input = [&] {
        auto x = noise (total, 61);
        for (int i = 0; i < total; ++i)
            x[(size_t) i] *= (i / 3000) % 2 == 0 ? 1.0f : 0.03f;
        return x;
    }();
    const auto render = [&] (bool wide, int callLength) {
        CompressorUnit unit;
        unit.useWideKernels (wide);
        Settings s;
        s.thresholdDb = -30.0f;
        s.releaseMs = 120.0f;
        prepare (unit, s);
        auto l = input, r = input;
        for (int begin = 0; begin < total; begin += 64)
        {
            s.attackMs = (begin / 64) % 9 < 6 ? 1.0f + (float) ((begin / 64) % 9) : 3.0f;
            s.releaseMs = (begin / 64) % 13 < 9 ? 60.0f + 10.0f * (float) ((begin / 64) % 13) : 120.0f;
            apply (unit, s);
            for (int at = begin; at < std::min (total, begin + 64); at += callLength)
            {
                const int n = std::min ({ callLength, total - at, begin + 64 - at });
                float* channels[2] = { l.data() + at, r.data() + at };
                unit.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) n), false);
            }
        }
        return l;
    };
    for (const bool wide : kernelWidths())
    {
        const auto whole = render (wide, 64);
        EXPECT_EQ (render (wide, 1), whole) << "wide " << wide;
        EXPECT_EQ (render (wide, 7), whole) << "wide " << wide;
    }
}

TEST (CompressorUnit, MetersReadTheSameOnEveryWidthAndCallLength)
{
    // Each call's input peaks are the largest |x| x input gain of that call's samples (the gain at
    // rest), and its reduction reading is the same on every width, stereo and mono.
    const int total = (int) sampleRate;
    auto left = noise (total, 51), right = noise (total, 52);
    for (int i = 0; i < total; ++i)
    {
        const float level = (i / 1500) % 3 == 0 ? 1.0f : ((i / 1500) % 3 == 1 ? 0.02f : 0.0f);
        left[(size_t) i] *= level;
        right[(size_t) i] *= 0.5f * level;
    }
    Settings s;
    s.inputDb = 6.0f;
    s.thresholdDb = -30.0f;
    const float inputGain = fx::decibelsToGain (s.inputDb);

    for (const bool stereo : { true, false })
    {
        std::vector<std::vector<float>> readings;
        for (const bool wide : kernelWidths())
        {
            CompressorUnit unit;
            unit.useWideKernels (wide);
            prepare (unit, s);
            auto l = left, r = right;
            std::vector<float> reading;
            for (int begin = 0, k = 0; begin < total; ++k)
            {
                const int n = std::min (1 + (k * 37) % 70, total - begin);
                float largest[2] = {};
                for (int i = begin; i < begin + n; ++i)
                {
                    largest[0] = std::max (largest[0], std::abs (l[(size_t) i] * inputGain));
                    largest[1] = std::max (largest[1], stereo ? std::abs (r[(size_t) i] * inputGain) : 0.0f);
                }
                float* channels[2] = { l.data() + begin, r.data() + begin };
                unit.process (juce::dsp::AudioBlock<float> (channels, stereo ? 2 : 1, (size_t) n), true);
                ASSERT_EQ (unit.getInputPeak (0), largest[0]) << "sample " << begin << ", wide " << wide;
                ASSERT_EQ (unit.getInputPeak (1), largest[1]) << "sample " << begin << ", wide " << wide;
                reading.push_back (unit.getGainReductionDb());
                begin += n;
            }
            EXPECT_GT (*std::max_element (reading.begin(), reading.end()), 10.0f);
            readings.push_back (reading);
        }
        for (const auto& reading : readings)
            EXPECT_EQ (reading, readings.front()) << "stereo " << stereo;
    }
}

TEST (CompressorUnit, ReductionsPastTheSilenceFloorMuteTheOutputAlikeOnEveryWidth)
{
    // A tone that swells from -40 to 0 dBFS and back, against settings that take 65 to 104 dB
    // off it, so the reduction crosses the -100 dB floor many times, at every place in a kernel's
    // group of samples as the call lengths vary.
    Settings s;
    s.inputDb = 40.0f;
    s.thresholdDb = -66.0f;
    s.ratio = 50.0f;
    s.attackMs = 0.01f;
    const int total = (int) sampleRate;
    std::vector<float> tone ((size_t) total);
    for (int i = 0; i < total; ++i)
    {
        const double swellDb = -20.0 - 20.0 * std::cos (2.0 * M_PI * 3.1 * i / sampleRate);
        tone[(size_t) i] = (float) (std::pow (10.0, swellDb / 20.0) * std::sin (2.0 * M_PI * toneHz * 1.01 * i / sampleRate));
    }

    std::vector<std::vector<float>> outputs;
    for (const bool wide : { false, true })
    {
        if (wide && ! CompressorUnit::canRunWide())
            continue;
        CompressorUnit unit;
        unit.useWideKernels (wide);
        prepare (unit, s);
        auto l = tone, r = tone;
        constexpr int lengths[] = { 64, 37, 8, 13, 1, 50, 3 };
        int start = 0;
        for (size_t k = 0; start < total; ++k)
        {
            const int n = std::min (lengths[k % std::size (lengths)], total - start);
            float* channels[2] = { l.data() + start, r.data() + start };
            unit.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) n), false);
            start += n;
        }

        int muted = 0, heard = 0;
        for (int i = (int) (0.05 * sampleRate); i < total; ++i)
            if (tone[(size_t) i] != 0.0f)
                ++(l[(size_t) i] == 0.0f ? muted : heard);
        EXPECT_GT (muted, total / 10) << "wide " << wide;
        EXPECT_GT (heard, total / 10) << "wide " << wide;
        outputs.push_back (l);
    }

    for (const auto& output : outputs)
        EXPECT_EQ (output, outputs.front());
}

struct SparseCase
{
    const char* name;
    bool soundLeft, soundRight;   // which channels carry sound; the others stay silent
    bool stereo;
    bool clicks;                  // single loud samples among zeros instead of noise
};

std::ostream& operator<< (std::ostream& os, const SparseCase& c)
{
    return os << c.name;
}

class SparseSound : public ::testing::TestWithParam<SparseCase> {};

// Sound in one channel only, or single loud samples far apart among zeros, in calls that often
// hold no sound at all: whatever is heard takes its gain, within the tolerance of each detector
// mode, on each kernel width. A call or run that looks silent while one channel, or one sample
// of it, is not would pass that sample at unity gain, about 20 dB too loud here.
TEST_P (SparseSound, IsCompressedWhereverItIs)
{
    const auto c = GetParam();
    Settings s;
    s.model = CompressorUnit::peak;
    s.thresholdDb = -30.0f;
    s.ratio = 8.0f;
    s.attackMs = 0.1f;
    s.releaseMs = 120.0f;

    const int total = (int) sampleRate;
    const auto material = [&] (bool sound, int seed) {
        std::vector<float> x ((size_t) total, 0.0f);
        if (! sound)
            return x;
        if (! c.clicks)
            return noise (total, seed);
        juce::Random random (seed);
        for (int i = random.nextInt (300); i < total; i += 300 + random.nextInt (400))
            x[(size_t) i] = random.nextBool() ? 0.9f : -0.9f;
        return x;
    };
    const auto left = material (c.soundLeft, 41), right = material (c.soundRight, 42);

    auto refLeft = left, refRight = right;
    ReferenceCompressor reference (sampleRate);
    reference.set (s, true);
    reference.process (refLeft.data(), c.stereo ? refRight.data() : nullptr, total);

    for (const auto mode : detectorModes)
    for (const bool wide : kernelWidths())
    {
        CompressorUnit unit;
        unit.useWideKernels (wide);
        unit.useGroupedRelease (mode.grouped);
        unit.useDecimatedDetector (mode.decimated);
        prepare (unit, s);
        auto l = left, r = right;
        constexpr int lengths[] = { 300, 7, 64, 1, 256, 45, 3 };
        for (int start = 0, k = 0; start < total; ++k)
        {
            const int n = std::min (lengths[k % (int) std::size (lengths)], total - start);
            float* channels[2] = { l.data() + start, r.data() + start };
            unit.process (juce::dsp::AudioBlock<float> (channels, c.stereo ? 2 : 1, (size_t) n), true);
            start += n;
        }
        // The per-sample detectors are held to float rounding elsewhere; here 0.001 dB covers it.
        const double tolerance = mode.grouped ? mode.toleranceDb : 0.001;
        const auto check = [&] (const std::vector<float>& out, const std::vector<float>& in, const std::vector<float>& ref, bool sound) {
            if (sound)
                EXPECT_LT (largestGainDifferenceDb (out, ref), tolerance) << mode.name << ", wide " << wide;
            else
                EXPECT_EQ (out, in) << mode.name << ", wide " << wide;   // silence stays silence
        };
        check (l, left, refLeft, c.soundLeft);
        if (c.stereo)
            check (r, right, refRight, c.soundRight);
    }
}

INSTANTIATE_TEST_SUITE_P (CompressorUnit, SparseSound,
                          ::testing::Values (SparseCase { "RightAlone", false, true, true, false },
                                             SparseCase { "LeftAlone", true, false, true, false },
                                             SparseCase { "ClicksRightAlone", false, true, true, true },
                                             SparseCase { "ClicksLeftAlone", true, false, true, true },
                                             SparseCase { "ClicksBoth", true, true, true, true },
                                             SparseCase { "ClicksMono", true, false, false, true }),
                          [] (const auto& param) { return std::string (param.param.name); });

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
