// Cost of the grain engine: a full pool of 128 grains per grain-sample at playback rates 1.19
// (+3 semitones), 8 and 32, and the cost of starting grains, in a spawn storm (Cloud mode at
// full density, 5 ms fragments, 32 held notes) and one spawn at a time.

#include "bench/EngineBenchRig.h"
#include "engine/GrainEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

using namespace nalvo;

namespace
{
using namespace nalvo::bench;


// W1 and W2: the pool kept full by eight notes in Cloud mode at full density; 100 ms grains.
// The first argument is the total transposition in semitones: +3, +36 (rate 8), +60 (rate 32);
// the second the mix path (0 the one chosen for this CPU, 1 SSE2). "grains" is the number of
// grains alive at the start of a block, on average.
void BM_FullPool (benchmark::State& state)
{
    struct RestorePath
    {
        GrainVoice::MixPath chosen = GrainVoice::getMixPath();
        ~RestorePath() { GrainVoice::setMixPath (chosen); }
    } restore;

    if (state.range (1) == 1)
        GrainVoice::setMixPath (GrainVoice::MixPath::sse2);

    const int semitones = (int) state.range (0);
    const float tune = (float) std::min (semitones, 24);
    const int note = 60 + semitones - (int) tune;
    Workload w (100.0f, tune);

    for (int i = 0; i < 8; ++i)
        w.engine->noteOn (note, 0.8f, 1 + i);

    for (int i = 0; i < 40; ++i)
    {
        w.scatter();
        w.block();
    }

    double grainSamples = 0.0;
    const double start = cpuNanoseconds();

    for (auto _ : state)
    {
        w.scatter();
        grainSamples += (double) w.engine->getScheduler().getActiveCount() * blockSize;
        w.block();
        benchmark::DoNotOptimize (w.buffer.getReadPointer (0));
    }

    state.counters["ns_per_grain_sample"] = (cpuNanoseconds() - start) / grainSamples;
    state.counters["grains"] = grainSamples / ((double) state.iterations() * blockSize);
}
BENCHMARK (BM_FullPool)->ArgsProduct ({ { 3, 36, 60 }, { 0, 1 } })->Unit (benchmark::kMicrosecond);

// W3: 32 held notes in Cloud mode at full density with 5 ms grains: the pool is refilled as fast
// as grains end. Reports the whole render's time per started grain.
void BM_SpawnStorm (benchmark::State& state)
{
    Workload w (5.0f, 3.0f);

    for (int i = 0; i < 32; ++i)
        w.engine->noteOn (40 + i, 0.8f, 1 + i % 16);

    for (int i = 0; i < 20; ++i)
        w.block();

    const auto before = w.spawns();
    const double start = cpuNanoseconds();

    for (auto _ : state)
    {
        w.scatter();
        w.block();
        benchmark::DoNotOptimize (w.buffer.getReadPointer (0));
    }

    const double elapsed = (cpuNanoseconds() - start);
    const double started = (double) (w.spawns() - before);
    state.counters["us_per_spawn"] = elapsed * 1.0e-3 / started;
    state.counters["spawns_per_block"] = started / (double) state.iterations();
}
BENCHMARK (BM_SpawnStorm)->Unit (benchmark::kMicrosecond);

// One grain start by itself (layer choice, region, zero-crossing fits, pitch, fades, pan),
// into a pool slot the scheduler does not track.
void BM_SpawnGrain (benchmark::State& state)
{
    Workload w (5.0f, 3.0f);
    w.snapshot.magnify = { 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f };   // short windows: the crossing fits run
    w.snapshot.layers[0].fadeIn = 0.01f;
    w.block();

    NoteVoice voice;
    voice.note = 64;
    voice.channel = 1;
    voice.velocity = 0.8f;
    voice.active = true;
    int slot = 0;
    const double start = cpuNanoseconds();

    for (auto _ : state)
    {
        benchmark::DoNotOptimize (w.engine->spawnGrain (voice, slot));
        slot = (slot + 1) % GrainEngine::poolSize;
    }

    state.counters["us_per_spawn"] = (cpuNanoseconds() - start) * 1.0e-3 / (double) state.iterations();
}
BENCHMARK (BM_SpawnGrain);
} // namespace
