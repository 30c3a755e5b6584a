#pragma once

// What the benchmarks over the whole processor share: a material file and real parameter values.
#include <cmath>

#include <juce_audio_formats/juce_audio_formats.h>

#include "plugin/NalvoAudioProcessor.h"

namespace nalvo::bench
{
// 10 s of stereo sine plus noise at the rate given, written as a 24-bit WAV file.
inline juce::File writeMaterial (const juce::File& file, double rate)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 2, 24, {}, 0));
    juce::AudioBuffer<float> buffer (2, (int) (10 * rate));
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
} // namespace nalvo::bench
