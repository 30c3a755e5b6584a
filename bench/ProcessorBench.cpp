// Real-time factor of whole blocks through the processor: a full grain pool over six layers,
// 32 held notes, 48 kHz, 512-sample blocks, optionally with every effect unit on; the longest
// block in thread CPU time as a share of its deadline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "bench/ProcessorBenchRig.h"
#include "plugin/params/ParameterIds.h"

namespace
{
using namespace nalvo;
using namespace nalvo::bench;

constexpr double rate = processorRate;
constexpr int block = processorBlock;

void runProcessor (benchmark::State& state, bool effects)
{
    LoadedProcessor loaded;
    auto& processor = *loaded.processor;

    // Cloud at full density with 100 ms grains at +3 semitones keeps the pool full.
    setReal (processor, params::ids::scheduler_mode, 1.0f);
    setReal (processor, params::ids::fracture_density, 1.0f);
    setReal (processor, params::ids::fracture_pitch, 3.0f);
    for (int layer = 0; layer < 6; ++layer)
        setReal (processor, params::materialFragmentId (layer), 100.0f);
    if (effects)
        for (auto* id : { params::ids::fx_ladder_enabled, params::ids::fx_eq_enabled, params::ids::fx_delay_enabled,
                          params::ids::fx_space_enabled, params::ids::fx_limiter_enabled, params::ids::output_limiter_enabled })
            setReal (processor, id, 1.0f);

    juce::AudioBuffer<float> buffer (2, block);
    holdNotes (processor, buffer, 40, 32);
    const auto times = timeBlocks (state, processor, buffer);

    // Seconds of audio made per second of processing, and the longest block against its deadline.
    const double deadline = (double) block / rate;
    state.counters["realtime_factor"] = deadline * (double) state.iterations() / times.total;
    state.counters["longest_block_pct"] = 100.0 * times.longest / deadline;
}

void BM_ProcessBlock (benchmark::State& state) { runProcessor (state, false); }
void BM_ProcessBlockWithEffects (benchmark::State& state) { runProcessor (state, true); }

BENCHMARK (BM_ProcessBlock)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ProcessBlockWithEffects)->Unit (benchmark::kMicrosecond);
// A minute of playing (5625 blocks) with every effect on.
BENCHMARK (BM_ProcessBlockWithEffects)->Name ("BM_MinuteWithEffects")->Iterations (5625)->Unit (benchmark::kMicrosecond);
} // namespace
