#pragma once

#include <array>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/ContextButton.h"
#include "ui/kit/MetalFrames.h"
#include "ui/kit/NalvoControlKnobBase.h"

namespace nalvo
{
/** The enable/bypass switch of an effect unit: a round plate with the effect's glyph. With
    onDrag set it can also be dragged (the effect panels reorder the chain that way); a drag
    past 5 pixels never toggles. */
class NalvoEffectGlyphToggleButton : public ContextButton<juce::ToggleButton>
{
public:
    /** 0 filter, 1 delay, 2 space, 3 equaliser, 4 compressor; other values draw no glyph. */
    explicit NalvoEffectGlyphToggleButton (int effectIndex);

    /** Every drag event of a reorder drag, then its release. */
    std::function<void (const juce::MouseEvent&)> onDrag;
    std::function<void (const juce::MouseEvent&)> onDragEnd;

    int getEffectIndex() const noexcept { return effectIndex; }
    bool isReorderDragging() const noexcept { return dragging; }

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    const int effectIndex;
    bool dragging = false;
};

/** The parameters of the LED painter. */
struct ActivityLedStyle
{
    float level = 0.0f; // 0..1, clamped when drawn
    float hover = 0.0f;
    bool dimWhenOff = false;
    bool armed = false;
};

/** A small labelled toggle with an LED: layout 0 puts the label on top and the LED below the
    centre, layout 1 the LED at the left and the label to its right. */
class NalvoActivityLedButton : public ContextButton<juce::ToggleButton>
{
public:
    explicit NalvoActivityLedButton (const juce::String& label);

    void setLayout (int newLayout);
    void setTextRole (nalvoui::TextRoleId newTextRole);
    void setLedRadius (float newLedRadius);

    int getLayout() const noexcept { return layout; }
    nalvoui::TextRoleId getTextRole() const noexcept { return textRole; }
    float getLedRadius() const noexcept { return ledRadius; }
    const juce::String& getLabel() const noexcept { return label; }

    juce::Point<float> getLedPosition() const;
    /** The LED as painted: lit only while on and enabled (with every parent). */
    ActivityLedStyle getLedStyle (bool highlighted, bool down) const;

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    juce::String label;
    int layout = 0;
    nalvoui::TextRoleId textRole = nalvoui::TextRoleId::microLabel;
    float ledRadius = 4.0f;
};

namespace nalvoui
{
/** One circle of an LED's picture, centred on the LED. */
struct LedCircle
{
    float radius = 0.0f;
    juce::Colour colour;
};

/** The glow layers a lit LED of radius r adds over its body at a level (0..1, clamped), in
    drawing order. */
std::array<LedCircle, 4> litLedLamp (const juce::Component& component, float level, float radius);

/** An LED of radius r at a centre: halo, body and, when lit, the glow layers. */
void drawActivityLed (const juce::Component& component, juce::Graphics& g, juce::Point<float> centre,
                      const ActivityLedStyle& style, float radius);

/** One of the five effect glyphs on the layer glyph artboard; other indices draw nothing. */
void drawEffectGlyph (juce::Graphics& g, int effectIndex, juce::Rectangle<float> area, const GlyphColours& colours);
} // namespace nalvoui
} // namespace nalvo
