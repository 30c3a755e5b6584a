// Cost of the filter, EQ, delay, compressor and output limiter at 48 kHz: the "per_sample" counter is the
// time per stereo sample, on 512-sample blocks of loud noise.

#include <algorithm>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/fx/CompressorUnit.h"
#include "engine/fx/DelayUnit.h"
#include "engine/fx/EqUnit.h"
#include "engine/fx/FilterUnit.h"
#include "engine/fx/OutputLimiter.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// A second of stereo noise, replayed block by block so the data stays in cache but is not silent.
struct Material
{
    Material()
    {
        juce::Random random (42);
        buffer.setSize (2, (int) sampleRate);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
        work.setSize (2, blockSize);
    }

    // The next block, copied into the work buffer.
    juce::AudioBuffer<float>& next (float gain = 1.0f)
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::copyWithMultiply (work.getWritePointer (ch), buffer.getReadPointer (ch, position),
                                                           gain, blockSize);
        position = (position + blockSize) % (buffer.getNumSamples() - blockSize);
        return work;
    }

    juce::AudioBuffer<float> buffer, work;
    int position = 0;
};

// The machine is shared: with --benchmark_repetitions the "min" row is the figure to compare.
double minimum (const std::vector<double>& v)
{
    return *std::min_element (v.begin(), v.end());
}

void reportPerSample (benchmark::State& state)
{
    state.counters["per_sample"] = benchmark::Counter ((double) state.iterations() * blockSize,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FilterClean (benchmark::State& state)
{
    const bool sweeping = state.range (0) != 0;
    nalvo::FilterUnit unit;
    unit.useKernel ((nalvo::fx::Kernel) state.range (1));
    unit.prepare ({ sampleRate, (juce::uint32) blockSize, 2 }, 0);
    unit.setParameters (true, 0, nalvo::FilterUnit::lowPass, true, 1200.0f, 0.5f, 1.0f);
    unit.reset();
    Material material;
    float cutoff = 1200.0f;

    for (auto _ : state)
    {
        if (sweeping)
        {
            cutoff = cutoff > 8000.0f ? 200.0f : cutoff * 1.05f;   // glides every sample
            unit.setParameters (true, 0, nalvo::FilterUnit::lowPass, true, cutoff, 0.5f, 1.0f);
        }
        unit.process (juce::dsp::AudioBlock<float> (material.next()));
        benchmark::DoNotOptimize (material.work.getReadPointer (0));
    }
    reportPerSample (state);
}
BENCHMARK (BM_FilterClean)
    ->ComputeStatistics ("min", minimum)
    ->ArgsProduct ({ { 0, 1 }, { (int) nalvo::fx::Kernel::reference, (int) nalvo::fx::Kernel::sse2, (int) nalvo::fx::Kernel::avx2 } })
    ->ArgNames ({ "sweeping", "kernel" });

void BM_FilterDirty (benchmark::State& state)
{
    nalvo::FilterUnit unit;
    unit.prepare ({ sampleRate, (juce::uint32) blockSize, 2 }, 1);
    unit.setParameters (true, 1, nalvo::FilterUnit::lowPass, true, 1200.0f, 0.5f, 3.0f);
    unit.reset();
    Material material;

    for (auto _ : state)
    {
        unit.process (juce::dsp::AudioBlock<float> (material.next()));
        benchmark::DoNotOptimize (material.work.getReadPointer (0));
    }
    reportPerSample (state);
}
BENCHMARK (BM_FilterDirty)->ComputeStatistics ("min", minimum);

void BM_FilterModelCrossfade (benchmark::State& state)
{
    // Both models running: a model switch every 20 ms keeps the crossfade going.
    nalvo::FilterUnit unit;
    unit.prepare ({ sampleRate, (juce::uint32) blockSize, 2 }, 0);
    Material material;
    int block = 0;

    for (auto _ : state)
    {
        const int model = (block++ / 2) % 2;
        unit.setParameters (true, model, nalvo::FilterUnit::bandPass, true, 900.0f, 0.7f, 2.0f);
        unit.process (juce::dsp::AudioBlock<float> (material.next()));
        benchmark::DoNotOptimize (material.work.getReadPointer (0));
    }
    reportPerSample (state);
}
BENCHMARK (BM_FilterModelCrossfade)->ComputeStatistics ("min", minimum);

void BM_Eq (benchmark::State& state)
{
    const bool gliding = state.range (0) != 0;
    nalvo::EqSettings settings;
    settings.bands[0] = { 120.0f, 6.0f, 0.70710677f, true, true };
    settings.bands[1] = { 1500.0f, -4.0f, 2.0f, true, true };
    settings.bands[2] = { 9000.0f, 3.0f, 0.70710677f, true, true };
    nalvo::EqUnit unit;
    unit.prepare (sampleRate);
    unit.settle (true, settings);
    Material material;

    for (auto _ : state)
    {
        if (gliding)
        {
            // Every band keeps gliding, so coefficients are recomputed every 16 samples.
            auto& f = settings.bands[1].frequency;
            f = f > 8000.0f ? 300.0f : f * 1.1f;
            settings.bands[0].gainDb = -settings.bands[0].gainDb;
            settings.bands[2].q = settings.bands[2].q > 2.0f ? 0.5f : settings.bands[2].q * 1.2f;
            unit.setParameters (true, settings);
        }
        auto& work = material.next();
        unit.process (work.getWritePointer (0), work.getWritePointer (1), blockSize);
        benchmark::DoNotOptimize (work.getReadPointer (0));
    }
    reportPerSample (state);
}
BENCHMARK (BM_Eq)->ComputeStatistics ("min", minimum)->Arg (0)->Arg (1)->ArgName ("gliding");

void BM_Delay (benchmark::State& state)
{
    const bool gliding = state.range (0) != 0;
    nalvo::DelayUnit unit;
    unit.prepare (sampleRate);
    unit.setParameters (true, 7, 7, true, 0.6f, 0.2f, 0.4f, 120.0, false, 350.0f, 420.0f);
    unit.clear();
    Material material;
    int block = 0;

    for (auto _ : state)
    {
        if (gliding)
        {
            // The times and the mix move every block, as a modulator moves them.
            const float t = (float) (++block % 64);
            unit.setParameters (true, 7, 7, true, 0.6f, 0.2f, 0.3f + 0.003f * t, 120.0, false, 300.0f + t, 400.0f - t);
        }
        unit.process (material.next());
        benchmark::DoNotOptimize (material.work.getReadPointer (0));
    }
    reportPerSample (state);
}
BENCHMARK (BM_Delay)->ComputeStatistics ("min", minimum)->Arg (0)->Arg (1)->ArgName ("gliding");

void BM_Compressor (benchmark::State& state)
{
    const int model = (int) state.range (0);
    // detector: 0 per sample, 1 the grouped release, 2 the decimated detector (the default).
    const auto detector = state.range (1);
    nalvo::CompressorUnit unit;
    unit.useGroupedRelease (detector != 0);
    unit.useDecimatedDetector (detector == 2);
    unit.setParameters (true, 6.0f, -18.0f, 4.0f, 5.0f, 120.0f, true, model);
    unit.prepare (sampleRate);
    Material material;

    for (auto _ : state)
    {
        unit.process (juce::dsp::AudioBlock<float> (material.next()), true);
        benchmark::DoNotOptimize (material.work.getReadPointer (0));
    }
    reportPerSample (state);
}
BENCHMARK (BM_Compressor)->ComputeStatistics ("min", minimum)->ArgsProduct ({ { nalvo::CompressorUnit::peak, nalvo::CompressorUnit::glue }, { 2, 1, 0 } })->ArgNames ({ "model", "detector" });

// The compressor as a modulated chain drives it: calls of 32 samples, the threshold moved before
// each (a slow sweep read from a table made before the timing), on noise at -12 dB. This is the
// per-call cost: the set-up of a call, the glides' rows and the reductions the moving threshold
// asks for again.
void BM_CompressorModulated (benchmark::State& state)
{
    constexpr int chunk = 32;
    nalvo::CompressorUnit unit;
    unit.setParameters (true, 3.0f, -18.0f, 4.0f, 5.0f, 120.0f, true, nalvo::CompressorUnit::glue);
    unit.prepare (sampleRate);
    Material material;
    std::vector<float> thresholds (4096);
    for (size_t k = 0; k < thresholds.size(); ++k)
        thresholds[k] = -18.0f + 6.0f * (float) std::sin (2.0 * 3.141592653589793 * (double) k / (double) thresholds.size());
    size_t k = 0;

    for (auto _ : state)
    {
        auto& buffer = material.next (0.25f);
        for (int start = 0; start < blockSize; start += chunk, k = (k + 1) % thresholds.size())
        {
            unit.setParameters (true, 3.0f, thresholds[k], 4.0f, 5.0f, 120.0f, true, nalvo::CompressorUnit::glue);
            unit.process (juce::dsp::AudioBlock<float> (buffer).getSubBlock ((size_t) start, (size_t) chunk), true);
        }
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    reportPerSample (state);
}
BENCHMARK (BM_CompressorModulated)->ComputeStatistics ("min", minimum);

void BM_OutputLimiter (benchmark::State& state)
{
    // +6 dB over full scale (limiting all the time), or -20 dB (below the knee).
    const float gain = state.range (0) != 0 ? 2.0f : 0.1f;
    nalvo::OutputLimiter limiter;
    limiter.setCeiling (-1.0f);
    limiter.prepare (sampleRate);
    Material material;

    for (auto _ : state)
    {
        limiter.process (material.next (gain), true);
        benchmark::DoNotOptimize (material.work.getReadPointer (0));
    }
    reportPerSample (state);
}
BENCHMARK (BM_OutputLimiter)->ComputeStatistics ("min", minimum)->Arg (1)->Arg (0)->ArgName ("limiting");
} // namespace
