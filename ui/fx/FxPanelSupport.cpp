/*
 * Holds the helpers that the effect panels share for undo naming, dimming, the card background and
 * parameter attachments. They keep no state of their own: the tree, its undo manager and the
 * controls all belong to the caller.
 */
#include "ui/fx/FxPanelSupport.h"

#include "ui/kit/NalvoTheme.h"

namespace nalvo::fxui
{
void beginNamedEdit (juce::AudioProcessorValueTreeState& parameters, const juce::String& name)
{
    (void) parameters.copyState();

    if (parameters.undoManager != nullptr)
        parameters.undoManager->beginNewTransaction (name);
}

// Changes only the name of the current transaction, so it has to run after the gesture has opened
// one.
void renamePendingEdit (juce::AudioProcessorValueTreeState& parameters, const juce::String& name)
{
    if (parameters.undoManager != nullptr)
        parameters.undoManager->setCurrentTransactionName (name);
}

void setAlphaIfChanged (juce::Component& component, float alpha)
{
    // A component stores its alpha in 8 bits, so an unrounded value would differ from getAlpha
    // each time. For example 0.34 becomes 87 / 255, which compares equal on the next call and
    // triggers no further repaint.
    const float rounded = (float) juce::roundToInt (juce::jlimit (0.0f, 1.0f, alpha) * 255.0f) / 255.0f;

    if (component.getAlpha() != rounded)
        component.setAlpha (rounded);
}

void paintEffectCard (juce::Graphics& g, float x, float width)
{
    nalvoui::fillAndOutline (g, { x, 6.0f, juce::jmax (width, 0.0f), 132.0f }, true, true, nalvoui::outline);
}

// The caller owns the attachment and must destroy it before the slider it refers to. Creating it
// already moves the slider to the parameter's current value.
std::unique_ptr<juce::SliderParameterAttachment> attachSlider (juce::AudioProcessorValueTreeState& parameters,
                                                               const juce::String& id, juce::Slider& slider)
{
    if (auto* parameter = parameters.getParameter (id))
        return std::make_unique<juce::SliderParameterAttachment> (*parameter, slider, parameters.undoManager);

    return nullptr;
}

// The button takes the parameter's state during this call, so listeners added earlier can be
// notified before it returns.
std::unique_ptr<juce::ButtonParameterAttachment> attachButton (juce::AudioProcessorValueTreeState& parameters,
                                                               const juce::String& id, juce::Button& button)
{
    if (auto* parameter = parameters.getParameter (id))
        return std::make_unique<juce::ButtonParameterAttachment> (*parameter, button, parameters.undoManager);

    return nullptr;
}

std::unique_ptr<juce::ComboBoxParameterAttachment> attachComboBox (juce::AudioProcessorValueTreeState& parameters,
                                                                   const juce::String& id, juce::ComboBox& box)
{
    if (auto* parameter = parameters.getParameter (id))
        return std::make_unique<juce::ComboBoxParameterAttachment> (*parameter, box, parameters.undoManager);

    return nullptr;
}
} // namespace nalvo::fxui
