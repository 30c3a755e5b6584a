/*
 * Implements the round effect toggle, which doubles as a drag handle, and the labelled LED toggle,
 * along with the lamp and glyph drawing they use. The effect toggle passes presses to
 * ContextButton until the mouse has moved far enough, then reports to onDrag and onDragEnd
 * instead. The LED button computes a position and a style and hands both to drawActivityLed, which
 * layers circles from litLedLamp when lit. Glyphs are stroked from paths that are parsed once and
 * kept.
 */
#include "ui/kit/EffectButtons.h"

#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
// These indices differ from the effect ids in FxPanel: Delay is 1 here and 2 there, Space is 2
// here and 3 there.
juce::String effectName (int effectIndex)
{
    switch (effectIndex)
    {
        case 0: return "Filter";
        case 1: return "Delay";
        default: return "Space";
    }
}

// Colour::withAlpha expects 0..1, and the computed alphas can leave that range when a style
// carries a large hover value.
juce::Colour clampedAlpha (juce::Colour colour, float alpha)
{
    return colour.withAlpha (juce::jlimit (0.0f, 1.0f, alpha));
}
} // namespace

NalvoEffectGlyphToggleButton::NalvoEffectGlyphToggleButton (int index)
    : ContextButton<juce::ToggleButton> (effectName (index)), effectIndex (index)
{
    setTooltip (effectName (index) + ": enable or bypass effect.");
    // ToggleButton would then flip on each completed click, which is why a drag has to leave the
    // pressed state before release.
    setClickingTogglesState (true);
    setWantsKeyboardFocus (false);
    // Clicking the toggle leaves the keyboard focus where it was.
    setMouseClickGrabsKeyboardFocus (false);
}

void NalvoEffectGlyphToggleButton::mouseDown (const juce::MouseEvent& e)
{
    // Clears a drag whose release never arrived, so that a new press starts as a plain click.
    dragging = false;
    ContextButton::mouseDown (e);
}

void NalvoEffectGlyphToggleButton::mouseDrag (const juce::MouseEvent& e)
{
    // The 5 pixel threshold applies only to the start: 4 pixels is still a click, 5 begins the
    // drag, and moving back to 2 continues it. Without an onDrag handler the button behaves as an
    // ordinary toggle.
    const bool reorder = onDrag && e.mods.isLeftButtonDown() && (dragging || e.getDistanceFromDragStart() >= 5);

    if (! reorder)
    {
        ContextButton::mouseDrag (e);
        return;
    }

    // Back to normal, so that the release does not toggle.
    dragging = true;
    setState (juce::Button::buttonNormal);
    onDrag (e);
}

void NalvoEffectGlyphToggleButton::mouseUp (const juce::MouseEvent& e)
{
    if (dragging)
    {
        // Cleared before the callback runs, so the button is already out of the drag when the
        // owner reacts.
        dragging = false;
        setState (juce::Button::buttonNormal);

        if (onDragEnd)
            onDragEnd (e);
    }

    // Runs after a drag too, because ContextButton resets its right-click flag here. The normal
    // state set above means the base sees no press to complete.
    ContextButton::mouseUp (e);
}

void NalvoEffectGlyphToggleButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    using namespace nalvoui;
    // The circles share one centre. For a 34 pixel button w is 32, so the shadow spans 2..32, the
    // outer ring 1.5..32.5, the inner ring 6..28 and the glyph 7..27, all around 17.
    const float w = (float) juce::jmax (getWidth() - 2, 0);
    const float h = (float) juce::jmax (getHeight() - 2, 0);
    const bool on = getToggleState();

    const auto m = accentColourFor (this, on ? accent : accentDim);
    // Pressing dims a lit glyph to 0.72, below its resting 0.84; when off, only hover changes the
    // strength.
    const float strength = on ? (down ? 0.72f : highlighted ? 0.96f : 0.84f) : (highlighted ? 0.34f : 0.22f);
    const auto n = neutralColourFor (this, nalvoui::text);

    g.setColour (shadow.withAlpha (on ? 0.24f : 0.16f));
    g.fillEllipse (2.0f, 2.0f, juce::jmax (w - 2.0f, 0.0f), juce::jmax (h - 2.0f, 0.0f));

    g.setColour (m.withAlpha (on ? 0.62f : 0.28f));
    g.drawEllipse (1.5f, 1.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), 1.0f);

    g.setColour (m.withAlpha (on ? 0.25f : 0.14f));
    g.drawEllipse (6.0f, 6.0f, juce::jmax (w - 10.0f, 0.0f), juce::jmax (h - 10.0f, 0.0f), 0.8f);

    // As on the layer plates: the glyph at the strength, its detail in text at 0.78 of it.
    const auto detail = n.withAlpha (0.78f * strength);
    drawEffectGlyph (g, effectIndex, { 7.0f, 7.0f, juce::jmax (w - 12.0f, 0.0f), juce::jmax (h - 12.0f, 0.0f) },
                     { m.withAlpha (strength), detail, detail });
}

//==============================================================================
NalvoActivityLedButton::NalvoActivityLedButton (const juce::String& labelText)
    : ContextButton<juce::ToggleButton> (labelText), label (labelText)
{
    setClickingTogglesState (true);
}

// Layout 1 puts the label to the right of the LED; any other value puts it above.
void NalvoActivityLedButton::setLayout (int newLayout)
{
    layout = newLayout;
    repaint();
}

void NalvoActivityLedButton::setTextRole (nalvoui::TextRoleId newTextRole)
{
    textRole = newTextRole;
    repaint();
}

// Affects positions in layout 1 only; the lamp itself is drawn with a fixed radius.
void NalvoActivityLedButton::setLedRadius (float newLedRadius)
{
    ledRadius = newLedRadius;
    repaint();
}

// Without a label the LED sits in the centre whatever the layout. With a 40 by 30 button the
// centre is (20, 15), and a label above moves the LED down to (20, 21).
juce::Point<float> NalvoActivityLedButton::getLedPosition() const
{
    const float cx = (float) juce::jmax (getWidth() - 2, 0) / 2.0f + 1.0f;
    const float cy = (float) juce::jmax (getHeight() - 2, 0) / 2.0f + 1.0f;

    if (label.isEmpty())
        return { cx, cy };

    if (layout == 1)
        return { ledRadius + 1.0f, cy };

    return { cx, cy + 6.0f };
}

// A disabled button shows an unlit LED even if its toggle state is on. Keyboard focus brightens it
// as the mouse does, from 0.12 to 0.32.
ActivityLedStyle NalvoActivityLedButton::getLedStyle (bool highlighted, bool down) const
{
    const bool on = getToggleState() && isEnabled();
    const bool hovered = highlighted || down || hasKeyboardFocus (false);
    return { on ? 1.0f : 0.0f, hovered ? 0.32f : 0.12f, ! on, on };
}

void NalvoActivityLedButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    using namespace nalvoui;
    const float w = (float) juce::jmax (getWidth() - 2, 0);
    const float h = (float) juce::jmax (getHeight() - 2, 0);
    const auto led = getLedPosition();

    if (label.isNotEmpty())
    {
        juce::Rectangle<float> box;

        if (layout == 1)
        {
            // Limiting lw to w keeps the label box from getting a negative width on a very narrow
            // button.
            const float lw = juce::jmin (w, ledRadius + 6.0f);
            box = { lw + 1.0f, 1.0f, w - lw, h };
        }
        else
        {
            // The box is tied to the LED, so the two move together: an LED at y = 21 puts the text
            // at 7..16.
            box = { 1.0f, led.y - 14.0f, w, 9.0f };
        }

        g.setFont (textRoleFont (textRole));
        // A text colour set on this button itself wins; otherwise the label follows the accent at
        // 0.72.
        g.setColour (isColourSpecified (juce::ToggleButton::textColourId)
                         ? neutralColourFor (this, findColour (juce::ToggleButton::textColourId))
                         : accentColourFor (this, accent).withAlpha (0.72f));
        g.drawFittedText (label.toUpperCase(), box.toNearestInt(), juce::Justification::centred, 1);
    }

    drawActivityLed (*this, g, led, getLedStyle (highlighted, down), 2.0f);
}

//==============================================================================
namespace nalvoui
{
// Returns the circles from back to front, widest first, so they must be drawn in array order.
// Sizes scale from a lamp of radius 4.1 with a glow of 9: r = 2 gives f = 4.39, an outer halo of
// 6.37 and a highlight of 0.92. The outer halo fades in along a smoothstep, 0.08 at half level and
// 0.16 at full, while the other layers keep some opacity even at level 0.
std::array<LedCircle, 4> litLedLamp (const juce::Component& component, float level, float r)
{
    const float c = juce::jlimit (0.0f, 1.0f, level);
    const float f = 9.0f * r / 4.1f;
    const auto lamp = accentColourFor (&component, accent);
    const auto whiteColour = accentColourFor (&component, white);

    return { { { 1.45f * f, clampedAlpha (lamp, (3.0f - 2.0f * c) * c * c * 0.16f) },
               { f, clampedAlpha (lamp, 0.2f * c + 0.18f) },
               { r, accentColourFor (&component, accentBright).interpolatedWith (whiteColour, 0.85f * c)
                        .withAlpha ((juce::uint8) 240) },
               { 0.46f * r, clampedAlpha (whiteColour, 0.34f * c + 0.2f) } } };
}

void drawActivityLed (const juce::Component& component, juce::Graphics& g, juce::Point<float> centre,
                      const ActivityLedStyle& style, float r)
{
    const float c = juce::jlimit (0.0f, 1.0f, style.level);
    // The lamp layers are visible even at level 0, so without this cutoff an LED that is off would
    // look lit.
    const bool lit = c > 0.02f;
    const float f = 9.0f * r / 4.1f;
    const float haloRadius = 7.0f * r / 4.1f;

    const auto circle = [&] (juce::Colour colour, float radius)
    {
        g.setColour (colour);
        g.fillEllipse (centre.x - radius, centre.y - radius, 2.0f * radius, 2.0f * radius);
    };

    // The faint halo and the disc are drawn in each state; the lit layers or the armed glow go on
    // top of them.
    circle (clampedAlpha (accentColourFor (&component, lit || ! style.dimWhenOff ? accent : accentDim),
                          style.hover * 0.07f),
            haloRadius);
    circle (clampedAlpha (accentColourFor (&component, style.dimWhenOff ? accentDim : accentBright), style.hover), r);

    if (lit)
    {
        for (const auto& layer : litLedLamp (component, c, r))
            circle (layer.colour, layer.radius);
    }
    else if (! style.dimWhenOff && style.armed)
    {
        // An unlit but armed LED gets only a weak glow, about 0.06 at a hover value of 0.12.
        circle (clampedAlpha (accentColourFor (&component, accent), style.hover * 0.08f + 0.05f), f);
    }
}

void drawEffectGlyph (juce::Graphics& g, int effectIndex, juce::Rectangle<float> area, const GlyphColours& colours)
{
    // The index selects from both path arrays below, so it has to be within 0..4.
    if (effectIndex < 0 || effectIndex > 4)
        return;

    // Parsed on the first call and reused, since this runs while painting. Both arrays follow the
    // same index order, and the dots below use the same coordinates.
    static const std::array<juce::Path, 5> thick {
        juce::Drawable::parseSVGPath ("M38,48 L61,48 L78,69 L98,82"),
        juce::Drawable::parseSVGPath ("M32,64 C40,50 52,50 60,64 C68,78 80,78 88,64"),
        juce::Drawable::parseSVGPath ("M33,80 C45,38 97,38 109,80"),
        juce::Drawable::parseSVGPath ("M37,55 L53,55 M63,76 L79,76 M89,47 L105,47"),
        juce::Drawable::parseSVGPath ("M35,35 C48,35 49,54 61,54 L81,54 C93,54 94,35 107,35 "
                                      "M35,97 C48,97 49,78 61,78 L81,78 C93,78 94,97 107,97"),
    };
    static const std::array<juce::Path, 5> thin {
        juce::Drawable::parseSVGPath ("M39,86 L99,86 M69,39 L69,90 M45,63 L96,63"),
        juce::Drawable::parseSVGPath ("M52,57 C60,45 71,45 79,57 C87,69 98,69 106,57 "
                                      "M54,76 C62,64 73,64 81,76 C89,88 100,88 108,76 M71,42 L71,88 M92,48 L92,82"),
        juce::Drawable::parseSVGPath ("M44,73 C56,54 86,54 98,73 M57,72 C64,65 78,65 85,72 M71,28 L71,82"),
        juce::Drawable::parseSVGPath ("M45,36 L45,92 M71,36 L71,92 M97,36 L97,92"),
        juce::Drawable::parseSVGPath ("M35,66 L107,66 M71,29 L71,45 M65,39 L71,45 L77,39 "
                                      "M71,103 L71,87 M65,93 L71,87 L77,93"),
    };

    const auto bright = colours.stroke.brighter (0.22f);
    const auto dot = colours.dot;
    const GlyphPass strokes { thick[(size_t) effectIndex], 7.2f, colours.stroke };
    const GlyphPass details { thin[(size_t) effectIndex], 1.8f, colours.detail };

    // Passes are painted in the order listed, normally with the thin details over the thick
    // strokes.
    switch (effectIndex)
    {
        case 0:
            drawGlyphParts (g, area, {}, { strokes, details }, { { 69, 59, 3.36f, bright } });
            break;
        case 1:
            // The bright dots mark the ends of the thick wave, the other two the right-hand ends
            // of the thin waves.
            drawGlyphParts (g, area, {}, { strokes, details },
                            { { 32, 64, 3.36f, bright }, { 88, 64, 2.912f, bright }, { 106, 57, 2.464f, dot },
                              { 108, 76, 2.24f, dot } });
            break;
        case 2:
            // The outer dots sit on the two ends of the thick arc, at (33, 80) and (109, 80).
            drawGlyphParts (g, area, {}, { strokes, details },
                            { { 71, 58, 3.36f, bright }, { 33, 80, 2.688f, dot }, { 109, 80, 2.688f, dot } });
            break;
        case 3:
            // The fader caps sit on top of their rails.
            drawGlyphParts (g, area, {}, { details, strokes }, {});
            break;
        // Only index 4 gets here, because of the range check above; its dots close the two ends of
        // the horizontal line at y = 66.
        default:
            drawGlyphParts (g, area, {}, { strokes, details },
                            { { 35, 66, 2.688f, colours.stroke }, { 107, 66, 2.688f, dot } });
            break;
    }
}
} // namespace nalvoui
} // namespace nalvo
