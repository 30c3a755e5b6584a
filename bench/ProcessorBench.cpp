// Real-time factor of whole blocks through the processor: a full grain pool over six layers,
// 48 kHz, 512-sample blocks, optionally with every effect unit on.
#include <benchmark/benchmark.h>

#include <cmath>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"

#include "ProcessorBenchRig.h"

namespace
{
using namespace nalvo;
using bench::setReal;

constexpr double rate = 48000.0;
constexpr int block = 512;

void runProcessor (benchmark::State& state, bool effects)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto file = bench::writeMaterial (juce::File::createTempFile (".wav"), rate);

    NalvoAudioProcessor processor;
    processor.prepareToPlay (rate, block);

    int loaded = 0;
    for (int layer = 0; layer < 6; ++layer)
        processor.loadMaterialFilesAsync (layer, { file }, [&] (NalvoAudioProcessor::PreparationResult, const juce::String&) { ++loaded; });
    while (loaded < 6)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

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
    juce::MidiBuffer midi;
    for (int note = 0; note < 32; ++note)
        midi.addEvent (juce::MidiMessage::noteOn (1, 40 + note, (juce::uint8) 100), 0);
    processor.processBlock (buffer, midi);
    for (int i = 0; i < 100; ++i)
        processor.processBlock (buffer, midi);

    for (auto _ : state)
    {
        midi.clear();
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    // Seconds of audio made per second of processing.
    state.counters["realtime_factor"] = benchmark::Counter ((double) block / rate, benchmark::Counter::kIsIterationInvariantRate);
    file.deleteFile();
}

void BM_ProcessBlock (benchmark::State& state) { runProcessor (state, false); }
void BM_ProcessBlockWithEffects (benchmark::State& state) { runProcessor (state, true); }

BENCHMARK (BM_ProcessBlock)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ProcessBlockWithEffects)->Unit (benchmark::kMicrosecond);
} // namespace
