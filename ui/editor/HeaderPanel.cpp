/*
 * Turns mouse gestures in the header's bottom strip into three callbacks and paints the emblem and
 * frame behind them. The constructor connects the two child buttons to lambdas that look up the
 * callback at click time, so a callback may be set or replaced after construction. Nothing flows
 * back from a click: the chevron turns only when setControlPanelShown is called.
 */
#include "ui/editor/HeaderPanel.h"

#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
HeaderPanel::ColourOrnamentButton::ColourOrnamentButton() : ContextButton<juce::Button> ("Instance colour ornament")
{
    setWantsKeyboardFocus (false);
}

//==============================================================================
HeaderPanel::WingToggle::WingToggle() : juce::Button ("Show/hide control panel")
{
    setClickingTogglesState (false);
    setWantsKeyboardFocus (false);
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
}

juce::Path HeaderPanel::WingToggle::chevronPath (float width, float height, bool shown)
{
    // One chevron pointing the way the control panel will move: right (folding it away) while
    // it is shown, left (unfolding it) while it is hidden.
    const float cx = width * 0.5f, cy = height * 0.5f;
    // The sign of d mirrors the chevron about the centre. For a 20 by 16 button, shown gives the
    // points (7, 3), (13, 8), (7, 13) with the tip on the right; hidden swaps 7 and 13.
    const float d = shown ? 3.0f : -3.0f;
    juce::Path chevron;
    chevron.startNewSubPath (cx - d, cy - 5.0f);
    chevron.lineTo (cx + d, cy);
    chevron.lineTo (cx - d, cy + 5.0f);
    return chevron;
}

void HeaderPanel::WingToggle::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    if (g.isClipEmpty())
        return;

    const bool lit = highlighted || down || hasKeyboardFocus (false);
    g.setColour (nalvoui::accentColourFor (this, lit ? nalvoui::accentBright : nalvoui::accent));
    g.strokePath (chevronPath ((float) getWidth(), (float) getHeight(), getToggleState()),
                  juce::PathStrokeType (1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

//==============================================================================
HeaderPanel::HeaderPanel() : PanelFrame ("HeaderPanel")
{
    ornament.onClick = [this]
    {
        if (onNewInstanceColour)
            onNewInstanceColour();
    };
    ornament.onContextMenu = [this] (const juce::MouseEvent&)
    {
        if (onClearInstanceColour)
            onClearInstanceColour();
    };
    addAndMakeVisible (ornament);

    wingToggle.onClick = [this]
    {
        if (onToggleControlPanel)
            onToggleControlPanel();
    };
    addAndMakeVisible (wingToggle);

    setControlPanelShown (true);
}

void HeaderPanel::setControlPanelShown (bool shown)
{
    wingToggle.setToggleState (shown, juce::dontSendNotification);
    wingToggle.setTooltip (shown ? "Hide control panel" : "Show control panel");
}

void HeaderPanel::resized()
{
    const int w = getWidth(), h = getHeight();
    // The strip gives way when the panel is lower than 20, so nothing starts above the top edge.
    // paint() computes the same strip and must stay in step, or the frame leaves its buttons.
    const int strip = juce::jmin (h, 20);

    ornament.setBounds ((w - 24) / 2, h - strip, 24, strip);
    wingToggle.setBounds (1, h - strip + 2, 20, juce::jmax (0, strip - 4));
}

void HeaderPanel::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    const int strip = juce::jmin (h, 20);

    // A panel narrower than the margins gets an empty rectangle instead of a negative width.
    nalvoui::drawHeaderEmblem (this, g, { 18, 9, juce::jmax (0, w - 36), 40 }, 0.95f);
    nalvoui::drawInsetFrame (this, g, { 24, h - strip, juce::jmax (0, w - 48), strip }, 4, 0.35f);
}
} // namespace nalvo
