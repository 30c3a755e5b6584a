#include "ui/editor/NalvoAudioProcessorEditor.h"

#include "plugin/NalvoAudioProcessor.h"

namespace nalvo
{
NalvoAudioProcessorEditor::NalvoAudioProcessorEditor (NalvoAudioProcessor& p)
    : juce::AudioProcessorEditor (p), processor (p)
{
    processor.setMeteringActive (true);
    processor.getEngine().displayEnabled = true;
    setSize (designWidth, designHeight);
}

NalvoAudioProcessorEditor::~NalvoAudioProcessorEditor()
{
    processor.setMeteringActive (false);
    processor.getEngine().displayEnabled = false;
}

void NalvoAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff15171a));
}
} // namespace nalvo
