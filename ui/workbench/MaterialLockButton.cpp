/*
 * Draws a small round toggle from plain ellipses and leaves the on/off state to juce::Button,
 * which flips it on a click and repaints. paintButton reads that state, the hover flag and the
 * enabled state of the whole parent chain, and keeps nothing of its own between paints.
 */
#include "ui/workbench/MaterialLockButton.h"

#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
bool enabledWithParents (const juce::Component& c)
{
    for (auto* p = &c; p != nullptr; p = p->getParentComponent())
        if (! p->isEnabled())
            return false;
    return true;
}

juce::uint8 alphaOf (float a) { return (juce::uint8) juce::roundToInt (a * 255.0f); }
} // namespace

MaterialLockButton::MaterialLockButton (const juce::String& name) : juce::Button (name)
{
    setClickingTogglesState (true);
}

void MaterialLockButton::paintButton (juce::Graphics& g, bool highlighted, bool)
{
    const auto a = nalvoui::accentColourFor (this, nalvoui::accent);
    const juce::Rectangle<float> r ((float) getWidth() / 2.0f - 2.5f, (float) getHeight() / 2.0f - 2.5f, 5.0f, 5.0f);
    const bool enabled = enabledWithParents (*this);

    if (getToggleState())
    {
        if (enabled)
        {
            // The glow is 8 px wide around the 5 px dot, so it starts 1.5 px further left and up
            // to share its centre.
            g.setColour (a.withAlpha ((juce::uint8) 33));
            g.fillEllipse (r.getX() - 1.5f, r.getY() - 1.5f, 8.0f, 8.0f);
        }
        g.setColour (a.withAlpha (alphaOf (enabled ? 0.95f : 0.2f)));
        g.fillEllipse (r);
    }
    else
    {
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 204));
        g.fillEllipse (r);
    }

    const auto outlineAlpha = ! enabled ? alphaOf (0.2f) : (highlighted ? (juce::uint8) 255 : alphaOf (0.5f));
    g.setColour (a.withAlpha (outlineAlpha));
    g.drawEllipse (r, 0.7f);
}
} // namespace nalvo
