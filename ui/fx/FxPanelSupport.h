#pragma once

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

namespace nalvo::fxui
{
/** Writes pending parameter values into the tree, which closes the previous undo step, and
    opens a new step with this name (when the tree has an undo manager). */
void beginNamedEdit (juce::AudioProcessorValueTreeState& parameters, const juce::String& name);

/** Gives the step that is about to record its first change this name again. A parameter
    attachment opens an unnamed transaction when its gesture begins, so a name chosen before
    the gesture has to be restored once the gesture is open. */
void renamePendingEdit (juce::AudioProcessorValueTreeState& parameters, const juce::String& name);

/** The alpha rounded to 1/255, set only when it changes. */
void setAlphaIfChanged (juce::Component& component, float alpha);

/** The effect card behind a panel's controls: (x, 6, width, 132), filled and outlined. */
void paintEffectCard (juce::Graphics& g, float x, float width);

/** Attachments by parameter id; null when the tree has no such parameter, which leaves the
    control unattached. Each records its edits on the tree's undo manager. */
std::unique_ptr<juce::SliderParameterAttachment> attachSlider (juce::AudioProcessorValueTreeState& parameters,
                                                               const juce::String& id, juce::Slider& slider);
std::unique_ptr<juce::ButtonParameterAttachment> attachButton (juce::AudioProcessorValueTreeState& parameters,
                                                               const juce::String& id, juce::Button& button);
std::unique_ptr<juce::ComboBoxParameterAttachment> attachComboBox (juce::AudioProcessorValueTreeState& parameters,
                                                                   const juce::String& id, juce::ComboBox& box);
} // namespace nalvo::fxui
