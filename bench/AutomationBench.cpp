// The worst blocks of the whole processor. BM_RandomAutomation plays ten minutes (56,250 blocks
// of 512 samples at 48 kHz) with four random changes of the 161 parameters per block and random
// notes, up to 32 held, and counts the blocks whose thread CPU time exceeds half their deadline;
// it prints the settings of the slowest blocks. BM_WorstSettings repeats the costliest settings
// that run met, BM_WeaveDense a dense Weave setting with many notes. Run on a quiet machine for the counts: preemption does not
// count (CPU time), but a busy machine slows every block through its shared caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/ProcessorBenchRig.h"
#include "plugin/params/ParameterIds.h"

namespace
{
using namespace nalvo;
using namespace nalvo::bench;

constexpr double deadline = (double) processorBlock / processorRate;

struct SlowBlock
{
    double seconds = 0.0;
    int block = 0, held = 0;
    float mode = 0.0f, density = 0.0f, character = 0.0f, pitch = 0.0f;
};

/** The automation of the run: four random parameter changes per block and, one block in
    eight, a note on or off at a random offset, up to 32 held. The same seed gives the same
    settings and notes at every block, whatever the processor makes of them. */
struct RandomAutomation
{
    juce::Random random { 11 };
    std::vector<int> held;

    void step (const juce::Array<juce::AudioProcessorParameter*>& parameters, juce::MidiBuffer& midi)
    {
        for (int change = 0; change < 4; ++change)
            parameters[random.nextInt (parameters.size())]->setValueNotifyingHost (random.nextFloat());

        midi.clear();

        if (random.nextInt (8) != 0)
            return;

        if (! held.empty() && (held.size() >= 32 || random.nextBool()))
        {
            const auto at = (size_t) random.nextInt ((int) held.size());
            midi.addEvent (juce::MidiMessage::noteOff (1, held[at]), random.nextInt (processorBlock));
            held.erase (held.begin() + (std::ptrdiff_t) at);
            return;
        }

        const int note = 36 + random.nextInt (60);

        if (std::find (held.begin(), held.end(), note) == held.end())
        {
            midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) (20 + random.nextInt (100))),
                           random.nextInt (processorBlock));
            held.push_back (note);
        }
    }
};

void BM_RandomAutomation (benchmark::State& state)
{
    LoadedProcessor loaded;
    auto& processor = *loaded.processor;
    const auto& parameters = processor.getParameters();
    juce::AudioBuffer<float> buffer (2, processorBlock);
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        const int blocks = (int) state.range (0);
        RandomAutomation automation;
        std::vector<SlowBlock> slowest;
        int overHalf = 0;
        double total = 0.0;

        for (int b = 0; b < blocks; ++b)
        {
            automation.step (parameters, midi);
            const double start = threadCpuSeconds();
            processor.processBlock (buffer, midi);
            const double spent = threadCpuSeconds() - start;
            total += spent;

            if (spent > 0.5 * deadline)
                ++overHalf;

            if (slowest.size() < 10 || spent > slowest.back().seconds)
            {
                SlowBlock slow { spent, b, (int) automation.held.size(), getReal (processor, params::ids::scheduler_mode),
                                 getReal (processor, params::ids::fracture_density),
                                 getReal (processor, params::ids::scheduler_character),
                                 getReal (processor, params::ids::fracture_pitch) };
                slowest.push_back (slow);
                std::sort (slowest.begin(), slowest.end(), [] (auto& a, auto& c) { return a.seconds > c.seconds; });

                if (slowest.size() > 10)
                    slowest.pop_back();
            }
        }

        for (const auto& s : slowest)
            std::fprintf (stderr, "block %6d  %6.2f ms  mode %.0f  density %.2f  character %.2f  pitch %+.1f  held %d\n",
                          s.block, s.seconds * 1.0e3, s.mode, s.density, s.character, s.pitch, s.held);

        state.counters["blocks_over_half_deadline"] = (double) overHalf;
        state.counters["worst_block_ms"] = slowest.empty() ? 0.0 : slowest.front().seconds * 1.0e3;
        state.counters["realtime_factor"] = deadline * blocks / total;
    }
}
BENCHMARK (BM_RandomAutomation)->Arg (56250)->Iterations (1)->Unit (benchmark::kMillisecond);

// The costliest settings the run met, held: the automation replayed up to the block given, then
// that block's settings and notes repeated. At block 10768 (Cloud, density 0.89, pitch +19.7
// semitones, 6 notes) most grains play 40-frame wrap loops at rates up to 73, so that nearly every
// sample folds and blends across the loop edge; at 1250 (Weave, density 0.91, pitch -23, 8
// notes) they creep through the edge blend of such loops; 29296 is the worst after the blend
// runs (Weave, density 0.91, pitch -6.6, 7 notes); 40676 the worst once short loops ran in
// vector lanes (Cloud, density 0.87, pitch -2.1, 12 notes).
void BM_WorstSettings (benchmark::State& state)
{
    LoadedProcessor loaded;
    auto& processor = *loaded.processor;
    const auto& parameters = processor.getParameters();
    juce::AudioBuffer<float> buffer (2, processorBlock);
    juce::MidiBuffer midi;
    RandomAutomation automation;

    for (int b = 0; b <= (int) state.range (0); ++b)
    {
        automation.step (parameters, midi);
        processor.processBlock (buffer, midi);
    }

    state.counters["longest_block_pct"] = 100.0 * timeBlocks (state, processor, buffer).longest / deadline;
}
BENCHMARK (BM_WorstSettings)->Arg (10768)->Arg (1250)->Arg (29296)->Arg (40676)->Unit (benchmark::kMicrosecond);

// The settings named as a bad case before: Weave at density 0.8, character 0.75, pitch +18
// semitones, 26 held notes.
void BM_WeaveDense (benchmark::State& state)
{
    LoadedProcessor loaded;
    auto& processor = *loaded.processor;
    setReal (processor, params::ids::scheduler_mode, 3.0f);
    setReal (processor, params::ids::fracture_density, 0.8f);
    setReal (processor, params::ids::scheduler_character, 0.75f);
    setReal (processor, params::ids::fracture_pitch, 18.0f);

    juce::AudioBuffer<float> buffer (2, processorBlock);
    holdNotes (processor, buffer, 40, 26);
    state.counters["longest_block_pct"] = 100.0 * timeBlocks (state, processor, buffer).longest / deadline;
}
BENCHMARK (BM_WeaveDense)->Unit (benchmark::kMicrosecond);
} // namespace
