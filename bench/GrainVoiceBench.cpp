// Cost of rendering grains: 128 live grains of 100 ms (Hann window, wrap loop) over a 10 s stereo
// material at 48 kHz, at playback rates 1.19 (+3 semitones), 8 and 32. The "per_grain_sample"
// counter is the time per grain per output sample. "Tiles" renders each grain a tile at a time
// through GrainVoice::render (64 samples, or 512 as the engine's tiles of steady grains do); "Samples" walks sample by sample over all grains with
// GrainVoice::renderSample, the order of a loop that interleaves grains sample by sample. The
// second argument 1 swaps the material for a 0.5 s one that stays in the core's own caches, which
// separates the arithmetic from the memory traffic; 2 plays 40-frame wrap-loop regions, where
// every sample is an edge sample.
//
// Run with --benchmark_repetitions=10 and read the "_min" rows on a machine shared with other work.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/GrainVoice.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int materialFrames = 480000;        // 10 s
constexpr int cachedMaterialFrames = 24000;   // 0.5 s
constexpr int numGrains = 128;
constexpr double grainLength = 4800.0;   // 100 ms
constexpr int blockSize = 512;
constexpr bool audible[6] { true, true, true, true, true, true };

nalvo::domain::MaterialAsset::Ptr makeMaterial (int frames)
{
    nalvo::domain::MaterialAsset::Ptr material (new nalvo::domain::MaterialAsset());
    material->buffer.setSize (2, frames);
    material->sampleRate = sampleRate;
    juce::Random random (3);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            material->buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

    return material;
}

struct GrainPool
{
    GrainPool (double rate, int numFrames, bool tiny = false)
        : material (makeMaterial (numFrames)), frames (numFrames), playbackRate (rate), tinyRegions (tiny)
    {
        table.runs = runs.get();   // as the engine renders

        for (int i = 0; i < numGrains; ++i)
        {
            spawn (voices[(size_t) i]);
            // Spread the ages so that grains end at different times.
            voices[(size_t) i].age = (double) (i * (int) grainLength / numGrains);
            voices[(size_t) i].progress = voices[(size_t) i].progressAt (voices[(size_t) i].age);
        }
    }

    void spawn (nalvo::GrainVoice& v)
    {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const double position = (double) ((seed >> 33) % (std::uint64_t) (frames - 1));

        v = nalvo::GrainVoice {};
        v.alive = true;
        v.layer = 0;
        v.material = material;
        v.regionStart = 0.0;
        v.regionLength = (double) frames;
        v.readPosition = position;

        if (tinyRegions)
        {
            // A 40-frame wrap loop: every sample folds and blends across the loop edge.
            v.regionStart = position < 100.0 ? 100.0 : position - 50.0;
            v.regionLength = 40.0;
            v.readPosition = v.regionStart + 10.0;
            v.shortCrossfade = true;
            v.fadeInSamples = 400.0;
            v.fadeOutSamples = 800.0;
        }

        v.rate = v.baseRate = playbackRate;
        v.playStyle = 1;
        v.windowShape = 3;
        v.endAge = v.nominalLength = grainLength;
        v.panLeftGain = v.panRightGain = 0.5f;
    }

    nalvo::domain::MaterialAsset::Ptr material;
    int frames;
    nalvo::GrainWindowTable table;
    std::unique_ptr<nalvo::GrainWindowRuns> runs = std::make_unique<nalvo::GrainWindowRuns>();
    std::array<nalvo::GrainVoice, numGrains> voices;
    double playbackRate;
    bool tinyRegions;
    std::uint64_t seed = 1;
};

double rateOf (const benchmark::State& state) { return (double) state.range (0) / 10000.0; }
int framesOf (const benchmark::State& state) { return state.range (1) == 1 ? cachedMaterialFrames : materialFrames; }
bool tinyOf (const benchmark::State& state) { return state.range (1) == 2; }

void reportPerGrainSample (benchmark::State& state)
{
    state.counters["per_grain_sample"] = benchmark::Counter ((double) state.iterations() * numGrains * blockSize,
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GrainTiles (benchmark::State& state)
{
    GrainPool pool (rateOf (state), framesOf (state), tinyOf (state));
    std::vector<float> left (blockSize), right (blockSize);
    const int tileSize = (int) state.range (2);

    for (auto _ : state)
    {
        std::fill (left.begin(), left.end(), 0.0f);
        std::fill (right.begin(), right.end(), 0.0f);

        for (auto& v : pool.voices)
        {
            for (int start = 0; start < blockSize;)
            {
                const int n = std::min (tileSize, blockSize - start);
                const auto result = v.render (left.data() + start, right.data() + start, n, pool.table, audible);

                if (! result.ended())
                {
                    start += n;
                    continue;
                }

                // Keep the pool full: the slot starts a new grain in the next sample.
                pool.spawn (v);
                start += result.endOffset + 1;
            }
        }

        benchmark::DoNotOptimize (left.data());
        benchmark::DoNotOptimize (right.data());
    }

    reportPerGrainSample (state);
}

void BM_GrainSamples (benchmark::State& state)
{
    GrainPool pool (rateOf (state), framesOf (state), tinyOf (state));
    std::vector<float> left (blockSize), right (blockSize);

    for (auto _ : state)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            float l = 0.0f, r = 0.0f;

            for (auto& v : pool.voices)
                if (! v.renderSample (l, r, pool.table, audible))
                    pool.spawn (v);

            left[(size_t) i] = l;
            right[(size_t) i] = r;
        }

        benchmark::DoNotOptimize (left.data());
        benchmark::DoNotOptimize (right.data());
    }

    reportPerGrainSample (state);
}

// On a shared machine the fastest of several repetitions (--benchmark_repetitions) is the figure
// least disturbed by other work.
double fastest (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); }

// Rates x 10000: +3 semitones, 8 and 32; then 0 for the 10 s material, 1 for the cached one, 2 for
// 40-frame wrap-loop regions with fades, the costliest grains (every sample an edge sample); then
// the tile length.
BENCHMARK (BM_GrainTiles)->ArgsProduct ({ { 11892, 80000, 320000 }, { 0, 1, 2 }, { 64, 512 } })->ComputeStatistics ("min", fastest);
BENCHMARK (BM_GrainSamples)->ArgsProduct ({ { 11892, 80000, 320000 }, { 0, 1 } })->ComputeStatistics ("min", fastest);
} // namespace
