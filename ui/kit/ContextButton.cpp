/*
 * Draws the dialog text button and the undo/redo button; their mouse handling comes from
 * ContextButton.
 */
#include "ui/kit/ContextButton.h"

#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
// The base is initialised before label, so name is still intact when it is passed there. The label
// is a separate copy: a later setButtonText does not change the text that paintButton draws.
NalvoActionButton::NalvoActionButton (juce::String name) : ContextButton<juce::Button> (name), label (std::move (name))
{
    setClickingTogglesState (false);
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
}

void NalvoActionButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const bool enabled = isEnabled();
    const float e = enabled ? 1.0f : 0.35f;
    // Keyboard focus looks the same as hover, and a disabled button shows neither.
    const bool hover = enabled && (highlighted || hasKeyboardFocus (false));
    const bool pressed = enabled && down;

    const float w = (float) getWidth(), h = (float) getHeight();
    // The 0.7 inset keeps the 0.6 wide outline, which extends 0.3 beyond the plate, inside the
    // component.
    const juce::Rectangle<float> plate (0.7f, 0.7f, juce::jmax (w - 1.4f, 0.0f), juce::jmax (h - 1.4f, 0.0f));
    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);

    g.setColour (nalvoui::shadow.withAlpha (0.3f * e));
    g.fillRoundedRectangle (plate, 3.0f);

    if (hover || pressed)
    {
        g.setColour (accent.withAlpha (pressed ? 0.1f : 0.05f));
        g.fillRoundedRectangle (plate, 3.0f);
    }

    // Disabling scales the resting outline from 0.18 to 0.18 * 0.35 = 0.063.
    g.setColour (accent.withAlpha ((hover || pressed ? 0.42f : 0.18f) * e));
    g.drawRoundedRectangle (plate, 3.0f, 0.6f);

    g.setColour (nalvoui::text.withAlpha ((hover ? 1.0f : 0.9f) * e));
    g.setFont (juce::Font (13.0f, juce::Font::plain));
    g.drawFittedText (label, 5, 0, juce::jmax (getWidth() - 10, 0), juce::jmax (getHeight(), 0),
                      juce::Justification::centred, 1);
}

//==============================================================================
NalvoHistoryButton::NalvoHistoryButton (int kindToUse)
    : ContextButton<juce::Button> (kindToUse != 0 ? "Redo" : "Undo"), kind (kindToUse)
{
    setWantsKeyboardFocus (false);
}

void NalvoHistoryButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const bool enabled = isEnabled();
    // The same non-zero test picks the name in the constructor, so icon and name agree.
    nalvoui::drawIcon (this, g, getLocalBounds(), kind != 0 ? nalvoui::redoIcon : nalvoui::undoIcon,
                       { enabled, enabled, highlighted, down });
}
} // namespace nalvo
