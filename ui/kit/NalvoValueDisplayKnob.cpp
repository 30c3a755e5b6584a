/*
 * Draws a short text centred in an optional frame and passes right-button presses to a callback.
 * The setters repaint only on a real change, so they can be called repeatedly at little cost.
 */
#include "ui/kit/NalvoValueDisplayKnob.h"

#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
NalvoValueDisplayKnob::NalvoValueDisplayKnob (juce::String name)
{
    setName (name);
}

void NalvoValueDisplayKnob::setText (const juce::String& newText)
{
    if (newText == text)
        return;

    text = newText;
    repaint();
}

void NalvoValueDisplayKnob::setFrameVisible (bool shouldBeVisible)
{
    if (frameVisible == shouldBeVisible)
        return;

    frameVisible = shouldBeVisible;
    repaint();
}

void NalvoValueDisplayKnob::setCutoutStyle (bool shouldUseCutout)
{
    if (cutoutStyle == shouldUseCutout)
        return;

    cutoutStyle = shouldUseCutout;
    repaint();
}

void NalvoValueDisplayKnob::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();

    if (frameVisible)
    {
        const juce::Rectangle<float> area (0.0f, 0.0f, (float) w, (float) h);

        // The cutout needs both this knob's style and the global switch; otherwise the plain frame
        // is drawn.
        if (cutoutStyle && nalvoui::cutoutFramesEnabled)
            nalvoui::drawCutoutFrame (this, g, area, false);
        else
            nalvoui::fillAndOutline (g, area, true, true, nalvoui::outline);
    }

    g.setFont (juce::Font (10.0f, juce::Font::bold));
    // Alpha is set after dimming, so muted text is equally translucent.
    g.setColour (nalvoui::neutralColourFor (this, nalvoui::text).withAlpha (0.68f));
    g.drawFittedText (text, 2, 0, juce::jmax (w - 4, 0), juce::jmax (h, 0), juce::Justification::centred, 1);
}

void NalvoValueDisplayKnob::mouseDown (const juce::MouseEvent& e)
{
    // The callback is tested first because calling an empty std::function throws.
    if (e.mods.isRightButtonDown() && onRightClick)
        onRightClick (e);
}
} // namespace nalvo
