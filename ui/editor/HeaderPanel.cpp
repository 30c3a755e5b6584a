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

void HeaderPanel::WingToggle::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto area = getLocalBounds().toFloat();

    if (area.isEmpty())
        return;

    // Two chevrons pointing the way the control panel will move: right (folding it away)
    // while it is shown, left (unfolding it) while it is hidden.
    const bool shown = getToggleState();
    const float alpha = down ? 1.0f : (highlighted ? 0.85f : 0.6f);
    const float size = juce::jmin (area.getWidth(), area.getHeight());
    const float halfHeight = size * 0.3f;
    const float depth = size * 0.22f;
    const auto centre = area.getCentre();

    juce::Path chevrons;

    for (float offset : { -size * 0.14f, size * 0.14f })
    {
        const float tipX = centre.x + offset + (shown ? depth : -depth) * 0.5f;
        const float tailX = tipX + (shown ? -depth : depth);
        chevrons.startNewSubPath (tailX, centre.y - halfHeight);
        chevrons.lineTo (tipX, centre.y);
        chevrons.lineTo (tailX, centre.y + halfHeight);
    }

    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withMultipliedAlpha (alpha));
    g.strokePath (chevrons, juce::PathStrokeType (1.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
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
    const int strip = juce::jmin (h, 20);

    ornament.setBounds ((w - 24) / 2, h - strip, 24, strip);
    wingToggle.setBounds (1, h - strip + 2, 20, juce::jmax (0, strip - 4));
}

void HeaderPanel::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    const int strip = juce::jmin (h, 20);

    nalvoui::drawHeaderEmblem (this, g, { 18, 9, juce::jmax (0, w - 36), 40 }, 0.95f);
    nalvoui::drawInsetFrame (this, g, { 24, h - strip, juce::jmax (0, w - 48), strip }, 4, 0.35f);
}
} // namespace nalvo
