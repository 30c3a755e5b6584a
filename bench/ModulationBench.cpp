// Cost of modulation in the grain engine. W1 is the full pool of bench_GrainEngineBench (128 grains
// over 6 layers, 48 kHz, 512-sample blocks, +3 semitones, 100 ms grains in Cloud mode); it runs
// unmodulated, with 8 clocked global sources and with 8 evolving sources on the grain-level
// targets (tune, pan, gain of every layer and the fracture pitch). The spawn storm (32 notes,
// 5 ms grains) runs unmodulated and with 8 per-grain random sources, unlinked, on all grain-level
// targets. "Runtime" times ModulationRuntime::evaluateGrain alone for a grain with 8 evolving
// sources, as the engine calls it (every 16 samples of the grain's age).
//
// Counters: ns_per_grain_sample (thread CPU time over grains x samples), us_per_spawn (thread CPU
// time of the whole render over grains started). Run with --benchmark_repetitions=10 on a shared
// machine and read the fastest and the median. Where time is too noisy, compare instruction
// counts of the render alone:
//   valgrind --tool=callgrind --toggle-collect='nalvo::GrainEngine::renderBlock*'
//            --toggle-collect='nalvo::GrainEngine::applyBlockSnapshot*' bench_ModulationBench
//            --benchmark_filter='BM_W1/2' --benchmark_min_time=0.01
// and divide the total by the blocks rendered (the warm-up ones included) and the grains.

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


// The grain-level targets: every layer's tune, pan and gain, and the fracture pitch.
std::vector<int> grainLevelTargets()
{
    std::vector<int> targets { 15 };

    for (int layer = 0; layer < numLayers; ++layer)
        for (const int lane : { 0, 1, 3 })
            targets.push_back (ModulationRuntime::laneTarget (layer, lane));

    return targets;
}

void routeGrainLevel (ModulatorSlot& slot)
{
    for (const int t : grainLevelTargets())
    {
        const float depth = t == 15 || (t - 16) % 8 == 0 ? 3.0f : 0.2f;   // semitones, or normalised
        slot.activeMask.set (t);
        slot.ranges[(size_t) t] = { -depth, depth };
    }
}

enum class Modulation { none, globalSources, evolving, perGrainRandom };

// Eight sources in the user slots 6..13.
void fillBank (ModulatorSlotBank& bank, Modulation kind)
{
    bank.reset();
    bank.publishCount = 1;

    if (kind == Modulation::none)
        return;

    for (int i = 0; i < 8; ++i)
    {
        auto& slot = bank.slots[(size_t) (6 + i)];
        auto& config = slot.config;
        config.inUse = true;
        config.kind = i % 2 == 0 ? ModulatorKind::shape : ModulatorKind::random;
        config.shape.hz = 0.5f + (float) i;
        config.random.hz = 2.0f + (float) i;
        config.random.smooth = i % 4 == 1 ? 0.5f : 0.0f;

        switch (kind)
        {
            case Modulation::globalSources:
                config.shape.trigger = 0;    // LFO
                config.random.trigger = 2;   // sample and hold
                break;
            case Modulation::evolving:
                config.evolution.enabled = true;
                config.evolution.advance = i % 4 == 3 ? 1 : 0;
                config.evolution.grainLength = i % 4 == 0;
                config.evolution.wraps = 2;
                break;
            case Modulation::perGrainRandom:
                config.kind = ModulatorKind::random;
                config.random.trigger = 0;
                config.random.linked = false;
                break;
            case Modulation::none:
                break;
        }

        routeGrainLevel (slot);
    }
}


std::unique_ptr<ModulatorSlotBank> bankFor (Modulation kind)
{
    auto bank = std::make_unique<ModulatorSlotBank>();
    fillBank (*bank, kind);
    return bank;
}

// W1 with the modulation of the argument (0 none, 1 global sources, 2 evolving).
void runW1 (benchmark::State& state, bool displayOn)
{
    const auto modulation = (Modulation) state.range (0);
    Workload w (100.0f, 3.0f, bankFor (modulation).get());
    w.engine->displayEnabled.store (displayOn);

    for (int i = 0; i < 8; ++i)
        w.engine->noteOn (60, 0.8f, 1 + i);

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
void BM_W1 (benchmark::State& state) { runW1 (state, false); }
BENCHMARK (BM_W1)->Arg ((int) Modulation::none)->Arg ((int) Modulation::globalSources)->Arg ((int) Modulation::evolving)
                 ->Unit (benchmark::kMicrosecond);

// The same with the editor's display on: evolving grains render one evaluation at a time.
void BM_W1Display (benchmark::State& state) { runW1 (state, true); }
BENCHMARK (BM_W1Display)->Arg ((int) Modulation::none)->Arg ((int) Modulation::evolving)->Unit (benchmark::kMicrosecond);

// The spawn storm, unmodulated (0) or with 8 per-grain random sources (3).
void BM_SpawnStorm (benchmark::State& state)
{
    Workload w (5.0f, 3.0f, bankFor ((Modulation) state.range (0)).get());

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

    const double elapsed = cpuNanoseconds() - start;
    const double started = (double) (w.spawns() - before);
    state.counters["us_per_spawn"] = elapsed * 1.0e-3 / started;
    state.counters["spawns_per_block"] = started / (double) state.iterations();
}
BENCHMARK (BM_SpawnStorm)->Arg ((int) Modulation::none)->Arg ((int) Modulation::perGrainRandom)->Unit (benchmark::kMicrosecond);

// The runtime's own share of an evolving grain: evaluateGrain every 16 samples for 128 grains,
// each with 8 evolving sources, per grain-sample.
void BM_RuntimeEvaluateGrain (benchmark::State& state)
{
    auto bank = std::make_unique<ModulatorSlotBank>();
    fillBank (*bank, Modulation::evolving);
    auto runtime = std::make_unique<ModulationRuntime>();
    runtime->onBankChanged (*bank);

    auto grains = std::make_unique<std::array<GrainVoice, 128>>();

    for (int i = 0; i < 128; ++i)
    {
        auto& g = (*grains)[(size_t) i];
        g.layer = i % numLayers;
        g.nominalLength = g.endAge = 4800.0;
        runtime->initGrainState (g, *bank, g.layer);
        g.age = (double) ((i * 37) % 4800);
    }

    double grainSamples = 0.0;
    const double t0 = cpuNanoseconds();

    for (auto _ : state)
    {
        for (int step = 0; step < blockSize / 16; ++step)
        {
            for (auto& g : *grains)
            {
                benchmark::DoNotOptimize (runtime->evaluateGrain (g, *bank, g.layer, g.age, rate, 120.0));
                g.age += 16.0;
            }
        }

        grainSamples += 128.0 * blockSize;
    }

    state.counters["ns_per_grain_sample"] = (cpuNanoseconds() - t0) / grainSamples;
}
BENCHMARK (BM_RuntimeEvaluateGrain)->Unit (benchmark::kMicrosecond);
} // namespace

namespace
{
// The evaluation side of W1's evolving grains alone, on one path of the evaluations ahead (0 one
// lane at a time, 1 SSE2, 2 AVX2; a path this CPU does not run is skipped): 128 grains of 100 ms,
// each with the 8 evolving sources of BM_W1/2, have their evaluations of a tile of 512 samples made
// ahead and take them all, as the engine does; a grain whose evaluations might draw (and one at
// its end, started again) evaluates on its own. Per grain-sample.
void BM_EvaluationsAhead (benchmark::State& state)
{
    const auto path = (GrainEvolutionPath) state.range (0);

    if (! ModulatorKinds::evolutionPathAvailable (path))
    {
        state.SkipWithError ("this CPU does not run the path");
        return;
    }

    const auto before = ModulatorKinds::getEvolutionPath();
    ModulatorKinds::setEvolutionPath (path);

    auto bank = std::make_unique<ModulatorSlotBank>();
    fillBank (*bank, Modulation::evolving);
    auto runtime = std::make_unique<ModulationRuntime>();
    runtime->onBankChanged (*bank);
    auto grains = std::make_unique<std::array<GrainVoice, 128>>();
    auto batch = std::make_unique<GrainEvolutionLanes>();
    constexpr double length = 4800.0;

    std::array<double, 128> nextAge {};   // of each grain's next evaluation

    const auto start = [&] (int i, int layer)
    {
        auto& g = (*grains)[(size_t) i];
        g.layer = layer;
        g.nominalLength = g.endAge = length;
        runtime->initGrainState (g, *bank, g.layer);
        runtime->evaluateGrain (g, *bank, g.layer, 0.0, rate, 120.0);
        nextAge[(size_t) i] = 16.0;
    };

    for (int i = 0; i < 128; ++i)
    {
        auto& g = (*grains)[(size_t) i];
        start (i, i % numLayers);

        // Ages spread over the grains' lives and the 16 phases of their evaluations.
        for (const double age = (double) ((i * 37) % 4800); nextAge[(size_t) i] <= age; nextAge[(size_t) i] += 16.0)
            runtime->evaluateGrain (g, *bank, g.layer, nextAge[(size_t) i], rate, 120.0);
    }

    constexpr int stepsPerTile = blockSize / 16;
    std::array<std::int16_t, 128> laneOf {};
    double grainSamples = 0.0;
    const double t0 = cpuNanoseconds();

    for (auto _ : state)
    {
        batch->count = 0;

        for (int i = 0; i < 128; ++i)
        {
            const double first = nextAge[(size_t) i];
            const int steps = std::min (stepsPerTile, (int) std::ceil ((length - first) / 16.0));
            laneOf[(size_t) i] = -1;

            if (runtime->addGrainAhead (*batch, batch->count, (*grains)[(size_t) i], (*grains)[(size_t) i].layer, first, steps,
                                        rate, 120.0))
                laneOf[(size_t) i] = (std::int16_t) batch->count++;
        }

        runtime->evaluateGrainsAhead (*batch, *bank, 0);

        for (int i = 0; i < 128; ++i)
        {
            auto& g = (*grains)[(size_t) i];
            int taken = 0;

            if (const int lane = laneOf[(size_t) i]; lane >= 0)
            {
                for (; taken < batch->lanes[(size_t) lane].steps; ++taken)
                    benchmark::DoNotOptimize (runtime->takeGrainAhead (*batch, lane, taken, g));

                runtime->settleGrainAhead (*batch, lane, taken, g, *bank);
                nextAge[(size_t) i] += 16.0 * taken;
            }

            // The rest of the tile on its own: where a draw may be due, and a grain started again at its end.
            for (; taken < stepsPerTile; ++taken)
            {
                if (nextAge[(size_t) i] >= length)
                {
                    start (i, g.layer);
                    break;
                }

                benchmark::DoNotOptimize (runtime->evaluateGrain (g, *bank, g.layer, nextAge[(size_t) i], rate, 120.0));
                nextAge[(size_t) i] += 16.0;
            }
        }

        grainSamples += 128.0 * blockSize;
    }

    state.counters["ns_per_grain_sample"] = (cpuNanoseconds() - t0) / grainSamples;
    ModulatorKinds::setEvolutionPath (before);
}
BENCHMARK (BM_EvaluationsAhead)->Arg ((int) GrainEvolutionPath::scalar)->Arg ((int) GrainEvolutionPath::sse2)
                               ->Arg ((int) GrainEvolutionPath::avx2)->Unit (benchmark::kMicrosecond);
} // namespace
