#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace nalvo
{
class NalvoAudioProcessor;

/** The editor window. */
class NalvoAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    static constexpr int designWidth = 914;
    static constexpr int designHeight = 685;

    explicit NalvoAudioProcessorEditor (NalvoAudioProcessor&);
    ~NalvoAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;

private:
    NalvoAudioProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoAudioProcessorEditor)
};
} // namespace nalvo
