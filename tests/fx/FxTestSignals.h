#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/fx/FxCommon.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

namespace nalvo::fx
{
/** Kernel names in test parameters. */
inline std::ostream& operator<< (std::ostream& os, Kernel k)
{
    return os << (k == Kernel::avx2 ? "AVX2" : k == Kernel::sse2 ? "SSE2" : "reference");
}
} // namespace nalvo::fx

// Test signals and measurements shared by the effect unit tests.
namespace nalvo::test
{
using Channels = std::vector<std::vector<float>>;

inline Channels silence (int numChannels, int length)
{
    return Channels (static_cast<size_t> (numChannels), std::vector<float> (static_cast<size_t> (length), 0.0f));
}

inline std::vector<float> sine (double frequency, float amplitude, int count, double sampleRate)
{
    std::vector<float> v ((size_t) count);
    for (int i = 0; i < count; ++i)
        v[(size_t) i] = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / sampleRate);
    return v;
}

/** Uniform white noise in [-amplitude, amplitude], the same for the same seed. */
inline std::vector<float> noise (int count, int seed, float amplitude = 1.0f)
{
    juce::Random random (seed);
    std::vector<float> v ((size_t) count);
    for (auto& x : v)
        x = amplitude * (random.nextFloat() * 2.0f - 1.0f);
    return v;
}

inline float peakOf (const std::vector<float>& v, int start, int end)
{
    float peak = 0.0f;
    for (int i = start; i < end; ++i)
        peak = std::max (peak, std::abs (v[(size_t) i]));
    return peak;
}

/** Share of the energy below (lowPart) or above a frequency, split by a one-pole filter. */
inline double bandShare (const std::vector<float>& x, int from, int to, float hz, bool lowPart, double sampleRate)
{
    const double c = 1.0 - std::exp (-2.0 * juce::MathConstants<double>::pi * hz / sampleRate);
    double lp = 0.0, part = 0.0, total = 0.0;

    for (int i = from; i < to; ++i)
    {
        const double v = x[(size_t) i];
        lp += (v - lp) * c;
        const double p = lowPart ? lp : v - lp;
        part += p * p;
        total += v * v;
    }

    return part / total;
}

/** Runs `seconds` of stereo silence through `runInBlocks (left, right)`, one second per call;
    returns the loudest sample of the last second. */
template <typename RunInBlocks>
float peakOfLastSilentSecond (int seconds, double sampleRate, RunInBlocks&& runInBlocks)
{
    std::vector<float> left ((size_t) sampleRate), right ((size_t) sampleRate);
    for (int second = 0; second < seconds; ++second)
    {
        std::fill (left.begin(), left.end(), 0.0f);
        std::fill (right.begin(), right.end(), 0.0f);
        runInBlocks (left, right);
    }
    return std::max (peakOf (left, 0, (int) sampleRate), peakOf (right, 0, (int) sampleRate));
}

/** Hands `process` the channels as buffer views of at most `blockSize` samples, in order. */
template <typename Process>
void inBlocks (Channels& channels, int blockSize, Process&& process)
{
    const int length = static_cast<int> (channels[0].size());
    std::vector<float*> pointers (channels.size());

    for (int start = 0; start < length; start += blockSize)
    {
        const int n = std::min (blockSize, length - start);

        for (size_t c = 0; c < channels.size(); ++c)
            pointers[c] = channels[c].data() + start;

        juce::AudioBuffer<float> view (pointers.data(), static_cast<int> (pointers.size()), n);
        process (view);
    }
}

/** Steady-state gain at one frequency in dB: a stereo sine through `runInBlocks (left, right)`,
    settled for half a second, then measured by correlation with sine and cosine over whole periods. */
template <typename RunInBlocks>
double measuredGainDb (double frequency, float amplitude, double sampleRate, RunInBlocks&& runInBlocks)
{
    constexpr double pi = juce::MathConstants<double>::pi;
    const int settle = (int) (0.5 * sampleRate);
    const int periods = std::max (1, (int) std::round (0.5 * frequency));
    const int measure = (int) std::round (periods * sampleRate / frequency);

    auto left = sine (frequency, amplitude, settle + measure, sampleRate);
    auto right = left;
    runInBlocks (left, right);

    double s = 0.0, c = 0.0;
    for (int i = settle; i < settle + measure; ++i)
    {
        const double phase = 2.0 * pi * frequency * i / sampleRate;
        s += left[(size_t) i] * std::sin (phase);
        c += left[(size_t) i] * std::cos (phase);
    }
    return 20.0 * std::log10 (2.0 * std::sqrt (s * s + c * c) / measure / amplitude);
}
} // namespace nalvo::test
