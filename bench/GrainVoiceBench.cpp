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
#include <cmath>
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

// Ramps as an evaluation of evolution sources leaves them: rate, gain and pan all moving toward
// new targets over the next 16 samples, along a slow sweep worked out once, so that every
// interval ramps and the sweep itself costs next to nothing.
struct RampTargets
{
    static constexpr int count = 64;
    std::array<double, count> rate {};
    std::array<float, count> gain {}, pan {}, panLeft {}, panRight {};

    RampTargets()
    {
        for (int i = 0; i < count; ++i)
        {
            const double phase = 6.283185307179586 * i / count;
            rate[(size_t) i] = 1.0 + 0.05 * std::sin (phase);
            gain[(size_t) i] = 0.7f + 0.2f * (float) std::sin (3.0 * phase);
            pan[(size_t) i] = 0.4f * (float) std::sin (2.0 * phase);
            panLeft[(size_t) i] = std::cos ((pan[(size_t) i] + 1.0f) * 0.785398163f);
            panRight[(size_t) i] = std::sin ((pan[(size_t) i] + 1.0f) * 0.785398163f);
        }
    }

    void rampLikeAnEvaluation (nalvo::GrainVoice& v) const noexcept
    {
        constexpr int n = nalvo::GrainVoice::modulationInterval;
        const auto i = (size_t) (((std::int64_t) v.age / n) % count);
        v.rateStep = (rate[i] - v.rateRatio) / n;
        v.gainStep = (gain[i] - v.gain) / (float) n;
        v.panTarget = pan[i];
        v.panLeftTarget = panLeft[i];
        v.panRightTarget = panRight[i];
        v.panStep = (v.panTarget - v.pan) / (float) n;
        v.panLeftStep = (v.panLeftTarget - v.panLeft) / (float) n;
        v.panRightStep = (v.panRightTarget - v.panRight) / (float) n;
        v.rateRampLeft = v.gainRampLeft = v.panRampLeft = n;
        v.wrapsSeen = v.wrapCount;
    }
};

// Evolving grains' render alone: the pool's grains with every ramp moving, each played from one
// evaluation to the next through GrainVoice::renderNextRun in tiles of 512, as the engine steps
// them; the evaluations themselves are left out (RampTargets stands in for them). The
// first argument is the mix path (0 SSE2, 1 AVX2, where the CPU has it), the second the ramp path
// (0 exact per-sample sums, 1 closed form).
void BM_EvolvingRuns (benchmark::State& state)
{
    const auto initialMix = nalvo::GrainVoice::getMixPath();
    const auto initialRamps = nalvo::GrainVoice::getRampPath();
    const auto mix = state.range (0) == 1 ? nalvo::GrainVoice::MixPath::avx2 : nalvo::GrainVoice::MixPath::sse2;

    if (! nalvo::GrainVoice::mixPathAvailable (mix))
    {
        state.SkipWithError ("this CPU lacks the mix path");
        return;
    }

    nalvo::GrainVoice::setMixPath (mix);
    nalvo::GrainVoice::setRampPath (state.range (1) == 1 ? nalvo::GrainVoice::RampPath::closedForm
                                                          : nalvo::GrainVoice::RampPath::exact);
    GrainPool pool (1.19, materialFrames);
    const RampTargets targets;
    std::vector<float> left (blockSize), right (blockSize);

    const auto evolve = [] (nalvo::GrainVoice& v)
    {
        v.evolutionMask = 1;
        v.pitchEvolves = true;
        v.velocity = 0.9f;
        v.updateModulation (true, sampleRate, [] { return nalvo::GrainLaneOffsets {}; });
    };

    for (auto& v : pool.voices)
        evolve (v);

    for (auto _ : state)
    {
        std::fill (left.begin(), left.end(), 0.0f);
        std::fill (right.begin(), right.end(), 0.0f);

        for (auto& v : pool.voices)
        {
            for (int start = 0; start < blockSize;)
            {
                if (v.hasEnded())
                {
                    pool.spawn (v);
                    evolve (v);
                }

                if (v.wrapCount != v.wrapsSeen || (std::int64_t) v.age % nalvo::GrainVoice::modulationInterval == 0)
                    targets.rampLikeAnEvaluation (v);

                v.stepModulation();
                start += v.renderNextRun (left.data() + start, right.data() + start, blockSize - start, pool.table, audible).length;
            }
        }

        benchmark::DoNotOptimize (left.data());
        benchmark::DoNotOptimize (right.data());
    }

    reportPerGrainSample (state);
    nalvo::GrainVoice::setMixPath (initialMix);
    nalvo::GrainVoice::setRampPath (initialRamps);
}

// On a shared machine the fastest of several repetitions (--benchmark_repetitions) is the figure
// least disturbed by other work.
double fastest (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); }

// Rates x 10000: +3 semitones, 8 and 32; then 0 for the 10 s material, 1 for the cached one, 2 for
// 40-frame wrap-loop regions with fades, the costliest grains (every sample an edge sample); then
// the tile length.
BENCHMARK (BM_GrainTiles)->ArgsProduct ({ { 11892, 80000, 320000 }, { 0, 1, 2 }, { 64, 512 } })->ComputeStatistics ("min", fastest);
BENCHMARK (BM_GrainSamples)->ArgsProduct ({ { 11892, 80000, 320000 }, { 0, 1 } })->ComputeStatistics ("min", fastest);
BENCHMARK (BM_EvolvingRuns)->ArgsProduct ({ { 0, 1 }, { 0, 1 } })->ComputeStatistics ("min", fastest);
} // namespace
