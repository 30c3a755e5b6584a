#pragma once

// What the processor benchmarks share: a processor at 48 kHz with 512-sample blocks whose six
// layers play one 10 s stereo WAV, and the real-value setter of its parameters.
#include <algorithm>
#include <ctime>
#include <memory>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include "plugin/NalvoAudioProcessor.h"

namespace nalvo::bench
{
inline constexpr double processorRate = 48000.0;
inline constexpr int processorBlock = 512;

inline juce::File writeTestMaterial (const juce::File& file)
{
    // 10 s of stereo sine plus noise.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), processorRate, 2, 24, {}, 0));
    juce::AudioBuffer<float> buffer (2, (int) (10 * processorRate));
    juce::Random random (3);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, 0.6f * (float) std::sin (0.05 * i * (ch + 1)) + 0.2f * (random.nextFloat() - 0.5f));
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    return file;
}

inline void setReal (NalvoAudioProcessor& p, const juce::String& id, float v)
{
    auto* parameter = p.getParameterState().getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (v));
}

inline float getReal (NalvoAudioProcessor& p, const juce::String& id)
{
    auto* parameter = p.getParameterState().getParameter (id);
    return parameter->convertFrom0to1 (parameter->getValue());
}

// Thread CPU time, so that a busy machine preempting the benchmark does not count as its cost.
inline double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

/** Note-ons of count notes from the first, then 100 blocks so that the pool fills. */
inline void holdNotes (NalvoAudioProcessor& p, juce::AudioBuffer<float>& buffer, int first, int count)
{
    juce::MidiBuffer midi;
    for (int note = first; note < first + count; ++note)
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
    p.processBlock (buffer, midi);
    midi.clear();
    for (int i = 0; i < 100; ++i)
        p.processBlock (buffer, midi);
}

struct BlockTimes
{
    double total = 0.0, longest = 0.0;   // thread CPU seconds
};

/** One block without events per benchmark iteration, each timed in thread CPU time. */
template <typename BenchmarkState>
BlockTimes timeBlocks (BenchmarkState& state, NalvoAudioProcessor& p, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    BlockTimes times;

    for (auto _ : state)
    {
        const double start = threadCpuSeconds();
        p.processBlock (buffer, midi);
        const double spent = threadCpuSeconds() - start;
        times.total += spent;
        times.longest = std::max (times.longest, spent);
    }

    return times;
}

/** A prepared processor whose six layers hold the test material. */
struct LoadedProcessor
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::File file = writeTestMaterial (juce::File::createTempFile (".wav"));
    std::unique_ptr<NalvoAudioProcessor> processor = std::make_unique<NalvoAudioProcessor>();

    LoadedProcessor()
    {
        processor->prepareToPlay (processorRate, processorBlock);

        int loaded = 0;
        for (int layer = 0; layer < 6; ++layer)
            processor->loadMaterialFilesAsync (layer, { file }, [&] (NalvoAudioProcessor::PreparationResult, const juce::String&) { ++loaded; });
        while (loaded < 6)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    ~LoadedProcessor()
    {
        processor = nullptr;
        file.deleteFile();
    }
};
} // namespace nalvo::bench
