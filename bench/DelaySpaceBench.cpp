// Cost of the delay and space units per stereo sample at 48 kHz, and whether a tail decaying
// through silence (into the denormal range) costs more than a loud signal.

#include "engine/fx/DelayUnit.h"
#include "engine/fx/SpaceUnit.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

using namespace nalvo;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

void fillNoise (juce::AudioBuffer<float>& buffer, juce::Random& random, float level)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, level * (random.nextFloat() * 2.0f - 1.0f));
}

double minimum (const std::vector<double>& v)
{
    return *std::min_element (v.begin(), v.end());
}

benchmark::Counter perSample (double samplesPerIteration)
{
    return benchmark::Counter (samplesPerIteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// "2/1D" at 20 BPM: 36 s, the longest synced time.
void setLongestDelay (DelayUnit& unit, float feedback, bool pingPong)
{
    unit.setParameters (true, 7, 7, pingPong, feedback, 0.3f, 0.5f, 20.0, true, 500.0f, 500.0f);
}

void setDecayingDelay (DelayUnit& unit)
{
    // 1/16 at 120 BPM with the default feedback: the repeats reach the denormal range in seconds.
    unit.setParameters (true, 5, 12, false, 0.35f, 0.0f, 0.5f, 120.0, true, 500.0f, 500.0f);
}

void setSpace (SpaceUnit& unit, float size)
{
    unit.setParameters (true, size, 0.0f, 0.5f, 0.3f);
}

void BM_DelayLongestSyncedTime (benchmark::State& state)
{
    DelayUnit unit;
    unit.prepare (rate);
    const bool pingPong = state.range (0) != 0;
    setLongestDelay (unit, 0.8f, pingPong);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::Random random (1);

    for (auto _ : state)
    {
        state.PauseTiming();
        fillNoise (buffer, random, 0.5f);
        state.ResumeTiming();

        setLongestDelay (unit, 0.8f, pingPong);
        unit.process (buffer);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    state.counters["per_stereo_sample"] = perSample (blockSize);
}

// Full size on the kernel width the argument names; set before prepare, so that the lines
// start at their lengths instead of gliding there.
void prepareFullSize (SpaceUnit& unit, const benchmark::State& state)
{
    unit.useWideKernels (state.range (0) != 0);
    setSpace (unit, 1.0f);
    unit.prepare (rate);
}

void BM_SpaceFullSize (benchmark::State& state)
{
    SpaceUnit unit;
    prepareFullSize (unit, state);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::Random random (2);

    for (auto _ : state)
    {
        state.PauseTiming();
        fillNoise (buffer, random, 0.5f);
        state.ResumeTiming();

        setSpace (unit, 1.0f);
        unit.process (buffer);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    state.counters["per_stereo_sample"] = perSample (blockSize);
}

/** Full size in 32-sample chunks with colour, mix and duck moving every chunk, as a modulated
    effect chain drives it; with moveSize, the size too (0.75 .. 1), so that the lines always glide. */
template <bool moveSize>
void runSpaceModulated (benchmark::State& state)
{
    SpaceUnit unit;
    prepareFullSize (unit, state);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::Random random (4);
    constexpr int chunk = 32;
    long long position = 0;

    for (auto _ : state)
    {
        state.PauseTiming();
        fillNoise (buffer, random, 0.5f);
        state.ResumeTiming();

        for (int start = 0; start < blockSize; start += chunk, position += chunk)
        {
            const auto t = static_cast<double> (position) / rate;
            const float size = moveSize ? static_cast<float> (0.875 + 0.125 * std::sin (0.7 * t)) : 1.0f;
            unit.setParameters (true, size, static_cast<float> (0.2 * std::sin (0.9 * t)),
                                static_cast<float> (0.4 + 0.1 * std::sin (1.6 * t)), static_cast<float> (0.3 + 0.2 * std::sin (3.8 * t)));
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, start, chunk);
            unit.process (view);
        }
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    state.counters["per_stereo_sample"] = perSample (blockSize);
}

void BM_SpaceModulated (benchmark::State& state)
{
    runSpaceModulated<false> (state);
}

void BM_SpaceSizeModulated (benchmark::State& state)
{
    runSpaceModulated<true> (state);
}

/** 2 s of dense noise (untimed), then 60 s of silence in blocks; reports the cost of the first,
    the last and the slowest second of the silence. */
template <typename Unit, typename Set>
void runSilenceAfterTail (benchmark::State& state, Set&& set)
{
    constexpr int seconds = 60;
    const int blocksPerSecond = static_cast<int> (rate) / blockSize;
    const int samplesPerSecond = blocksPerSecond * blockSize;

    juce::AudioBuffer<float> buffer (2, blockSize);
    std::vector<double> secondCost (seconds);
    double first = 0.0, last = 0.0, slowest = 0.0;

    for (auto _ : state)
    {
        state.PauseTiming();
        Unit unit;
        unit.prepare (rate);
        juce::Random random (3);

        for (int b = 0; b < 2 * blocksPerSecond; ++b)
        {
            fillNoise (buffer, random, 1.0f);
            set (unit);
            unit.process (buffer);
        }
        state.ResumeTiming();

        for (int s = 0; s < seconds; ++s)
        {
            const auto start = std::chrono::steady_clock::now();

            for (int b = 0; b < blocksPerSecond; ++b)
            {
                buffer.clear();
                set (unit);
                unit.process (buffer);
            }

            secondCost[(size_t) s] = std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - start).count()
                                   / samplesPerSecond;
        }

        first += secondCost.front();
        last += secondCost.back();
        slowest += *std::max_element (secondCost.begin(), secondCost.end());
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    const auto runs = static_cast<double> (state.iterations());
    state.counters["per_stereo_sample"] = perSample (static_cast<double> (seconds) * samplesPerSecond);
    state.counters["first_s_ns"] = first / runs;
    state.counters["last_s_ns"] = last / runs;
    state.counters["slowest_s_ns"] = slowest / runs;
}

void BM_DelaySilenceAfterDenseTail (benchmark::State& state)
{
    runSilenceAfterTail<DelayUnit> (state, [] (DelayUnit& unit) { setDecayingDelay (unit); });
}

void BM_SpaceSilenceAfterDenseTail (benchmark::State& state)
{
    const float size = static_cast<float> (state.range (0)) / 100.0f;
    runSilenceAfterTail<SpaceUnit> (state, [size] (SpaceUnit& unit) { setSpace (unit, size); });
}
} // namespace

BENCHMARK (BM_DelayLongestSyncedTime)->ArgName ("pingPong")->Arg (0)->Arg (1);
// The machine is shared: with --benchmark_repetitions the "min" row is the figure to compare.
// eightLanes:0 is the baseline path any x86-64 runs; 1 the AVX2 one where the CPU has it.
BENCHMARK (BM_SpaceFullSize)->ComputeStatistics ("min", minimum)->ArgName ("eightLanes")->Arg (1)->Arg (0);
BENCHMARK (BM_SpaceModulated)->ComputeStatistics ("min", minimum)->ArgName ("eightLanes")->Arg (1)->Arg (0);
BENCHMARK (BM_SpaceSizeModulated)->ComputeStatistics ("min", minimum)->ArgName ("eightLanes")->Arg (1)->Arg (0);
BENCHMARK (BM_DelaySilenceAfterDenseTail)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_SpaceSilenceAfterDenseTail)->ArgName ("size%")->Arg (0)->Arg (100)->Unit (benchmark::kMillisecond)->Iterations (2);
