/*
 * Turns plain rectangles, text and state flags into vector drawing on the caller's Graphics. The
 * layout helpers work out geometry without painting, and the painters then draw from it, so a
 * caller can ask where an icon, a stepper arrow or the emblem will lie without drawing it. Theme
 * colours go through the per-component lookups first and usually take their alpha last. The icon
 * outlines are the only state kept between calls: they are parsed on first use, shared by all
 * components and copied before being transformed. Ornaments and icons are painted with whatever
 * colour was set last, so the order of the setColour calls matters.
 */
#include "ui/kit/KitIcons.h"

#include "ui/kit/NalvoTheme.h"

namespace nalvo::nalvoui
{
namespace
{
// Gear in a 1024 box (outline 64..960): a band 64 wide following a toothed outline, and a ring
// between radius 128 and 192 around the centre.
const char* const gearPathText =
    "M380.5 130 L423 64 L601 64 L643.5 130 L777 207.1 L855.5 210.9 L944.5 365.1 L908.6 434.9 L908.6 589.1 "
    "L944.5 658.9 L855.5 813.1 L777 816.9 L643.5 894 L601 960 L423 960 L380.5 894 L247 816.9 L168.5 813.1 "
    "L79.5 658.9 L115.4 589.1 L115.4 434.9 L79.5 365.1 L168.5 210.9 L247 207.1 Z "
    "M288.9 255.4 L216.6 253.1 L140.1 385.7 L178.2 447.1 L178.2 576.9 L140.1 638.3 L216.6 770.9 L288.9 768.6 "
    "L401.3 833.5 L435.5 897.2 L588.5 897.2 L622.7 833.5 L735.1 768.6 L807.4 770.9 L883.9 638.3 L845.8 576.9 "
    "L845.8 447.1 L883.9 385.7 L807.4 253.1 L735.1 255.4 L622.7 190.5 L588.5 126.8 L435.5 126.8 L401.3 190.5 Z "
    "M704 512 A192 192 0 1 1 320 512 A192 192 0 1 1 704 512 Z "
    "M640 512 A128 128 0 1 0 384 512 A128 128 0 1 0 640 512 Z";

// Floppy disk in a 32 box: rounded square edge, the shutter frame hanging from the top and the
// label frame standing on the bottom.
const char* const savePathText =
    "M6 4 L26 4 A2 2 0 0 1 28 6 L28 26 A2 2 0 0 1 26 28 L6 28 A2 2 0 0 1 4 26 L4 6 A2 2 0 0 1 6 4 Z "
    "M6 6 L6 26 L26 26 L26 6 Z "
    "M8 6 L10 6 L10 14 L22 14 L22 6 L24 6 L24 16 L8 16 Z "
    "M12 26 L12 20 L24 20 L24 26 L22 26 L22 22 L14 22 L14 26 Z";

// History arrow in a 76 box: a clockwise band around (38, 41.2) from the upper left to the
// lower right, with the arrowhead at its start pointing to the lower left.
const char* const historyPathText =
    "M24.8 29.8 A17.4 17.4 0 1 1 50.3 53.5 L46.4 49.6 A11.9 11.9 0 1 0 29 33.4 Z "
    "M20.6 38 L20.6 26.5 L21.8 26.5 L32.1 36.8 L32.1 38 Z";

// Parsing and rounding happen once, when the function-local static is first reached; later calls
// return the same object. The corner radius of 18 is in units of the 1024 box, so it shrinks with
// the icon.
const juce::Path& gearPath()
{
    static const juce::Path path = juce::Drawable::parseSVGPath (gearPathText).createPathWithRoundedCorners (18.0f);
    return path;
}

const juce::Path& savePath()
{
    static const juce::Path path = juce::Drawable::parseSVGPath (savePathText);
    return path;
}

const juce::Path& historyPath()
{
    static const juce::Path path = juce::Drawable::parseSVGPath (historyPathText);
    return path;
}

// The pointer refers to a static path, so callers must neither delete nor modify it. Undo and redo
// share one outline, and drawIcon mirrors it for redo. The kind is a plain int, so values outside
// the enum can arrive here and give null.
const juce::Path* iconPath (int kind)
{
    switch (kind)
    {
        case gearIcon: return &gearPath();
        case saveIcon: return &savePath();
        case undoIcon:
        case redoIcon: return &historyPath();
        default: return nullptr;
    }
}

// Draws in the colour already set on g. `corner` is the distance from the centre to a tip, not a
// side length: with 6, the diamond's edges pass about 4.2 from the centre, so a ring of diameter 6
// fits inside without touching them.
void strokeOrnament (juce::Graphics& g, juce::Point<float> centre, float corner, float diamondWidth, float ringDiameter,
                     float ringWidth)
{
    juce::Path diamond;
    diamond.startNewSubPath (centre.x, centre.y - corner);
    diamond.lineTo (centre.x + corner, centre.y);
    diamond.lineTo (centre.x, centre.y + corner);
    diamond.lineTo (centre.x - corner, centre.y);
    diamond.closeSubPath();
    g.strokePath (diamond, juce::PathStrokeType (diamondWidth, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));

    const float r = ringDiameter / 2.0f;
    g.drawEllipse (centre.x - r, centre.y - r, ringDiameter, ringDiameter, ringWidth);
}
} // namespace

//==============================================================================
void drawCutoutFrame (const juce::Component* component, juce::Graphics& g, juce::Rectangle<float> area, bool horizontal)
{
    // The gradients set below replace the context's fill. Saving the state gives the caller its
    // own colour back on every way out, including the early returns.
    juce::Graphics::ScopedSaveState saved (g);

    if (! cutoutFramesEnabled)
    {
        g.setColour (background);
        g.fillRect (area);
        return;
    }

    // The frame is inset by 0.7 on each side, so the 0.65 wide outline, which is centred on its
    // edge, stays inside the area instead of being clipped. Clamping at 0 keeps a tiny area from
    // giving a negative size.
    const float W = juce::jmax (area.getWidth() - 1.4f, 0.0f);
    const float H = juce::jmax (area.getHeight() - 1.4f, 0.0f);
    const float X = area.getX() + 0.7f;
    const float Y = area.getY() + 0.7f;
    const juce::Rectangle<float> frame (X, Y, W, H);
    const juce::Rectangle<float> rim (X + 1.0f, Y + 1.0f, juce::jmax (W - 2.0f, 0.0f), juce::jmax (H - 2.0f, 0.0f));

    // The rim lies one more unit inside the frame, so an area of 3.4 or less in either direction
    // draws nothing at all, not even the fill.
    if (rim.getWidth() <= 0.0f || rim.getHeight() <= 0.0f)
        return;

    // The fill and the inner rim shade along the primary axis, the outer rim light along the
    // other. With `horizontal` false, as the stepper field passes it, the fill runs top to bottom
    // and the rim light left to right.
    const juce::Point<float> horizontalStart (X, Y + H / 2.0f), horizontalEnd (X + W, Y + H / 2.0f);
    const juce::Point<float> verticalStart (X + W / 2.0f, Y), verticalEnd (X + W / 2.0f, Y + H);
    const auto primaryStart = horizontal ? horizontalStart : verticalStart;
    const auto primaryEnd = horizontal ? horizontalEnd : verticalEnd;
    const auto crossStart = horizontal ? verticalStart : horizontalStart;
    const auto crossEnd = horizontal ? verticalEnd : horizontalEnd;

    g.setGradientFill (juce::ColourGradient (shadow.interpolatedWith (background, 0.3f), primaryStart,
                                             background.darker (0.35f), primaryEnd, false));
    g.fillRoundedRectangle (frame, 1.0f);

    const auto light = accentColourFor (component, neutralLight);
    // The casts to uint8 select the 0..255 alpha overload rather than the 0..1 float one. The
    // stops are symmetrical: 31 at both ends, 9 at 0.18 and 0.82, and 6 in the middle, so the
    // outline is strongest at its ends and nearly vanishes between them.
    juce::ColourGradient rimLight (light.withAlpha ((juce::uint8) 31), crossStart, light.withAlpha ((juce::uint8) 31),
                                   crossEnd, false);
    rimLight.addColour (0.18, light.withAlpha ((juce::uint8) 9));
    rimLight.addColour (0.5, light.withAlpha ((juce::uint8) 6));
    rimLight.addColour (0.82, light.withAlpha ((juce::uint8) 9));
    g.setGradientFill (rimLight);
    g.drawRoundedRectangle (frame, 1.0f, 0.65f);

    // The inner rim goes from a dark edge at the start to a faint light one at the end, which
    // makes the well look sunken.
    g.setGradientFill (juce::ColourGradient (shadow.withAlpha ((juce::uint8) 204), primaryStart,
                                             light.withAlpha ((juce::uint8) 17), primaryEnd, false));
    g.drawRoundedRectangle (rim, 0.5f, 0.65f);
}

void drawSectionFrame (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> area,
                       const juce::String& title, float alpha)
{
    const float X = (float) area.getX() + 4.0f;
    const float W = (float) juce::jmax (area.getWidth() - 8, 0);
    const float Hh = (float) juce::jmax (area.getHeight(), 0);
    const float cx = X + W / 2.0f;
    const float cy = (float) area.getY() + Hh / 2.0f;
    // The title's width is estimated at 5 units a character, not measured. 12 characters give 60,
    // while 40 would give 200 and are held at 170, leaving drawFittedText to squeeze the text into
    // that width.
    const float l = (float) juce::jlimit (10, 170, 5 * title.length());

    const auto colour = accentColourFor (component, accent);
    g.setColour (colour.withAlpha (alpha));
    // Each rule stops 36 short of the title box, and the ornament sits in the middle of that gap.
    // For an area 300 wide at x 0 and a title box of 60, the rules cover 4..84 and 216..296, the
    // ornaments sit at 102 and 198, and the text fills 120..180.
    g.drawLine (X, cy, cx - l / 2.0f - 36.0f, cy, 0.8f);
    g.drawLine (cx + l / 2.0f + 36.0f, cy, X + W, cy, 0.8f);
    strokeOrnament (g, { cx - l / 2.0f - 18.0f, cy }, 6.0f, 0.8f, 6.0f, 0.65f);
    strokeOrnament (g, { cx + l / 2.0f + 18.0f, cy }, 6.0f, 0.8f, 6.0f, 0.65f);

    // `alpha` fades only the rules and ornaments; the title keeps 0.86 so that it stays readable
    // beside a faint rule.
    g.setColour (colour.withAlpha (0.86f));
    g.setFont (juce::Font (10.0f, juce::Font::bold));
    g.drawFittedText (title, juce::roundToInt (cx - l / 2.0f), area.getY(), juce::roundToInt (l), juce::roundToInt (Hh),
                      juce::Justification::centred, 1);
}

void drawInsetFrame (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> area, int inset, float alpha)
{
    // The inset is taken off both sides. An area 200 wide at x 0 with inset 10 gives rules over
    // 10..88 and 112..190 around a centre of 100. The ornament's tips reach 7 from the centre,
    // leaving 5 clear before each rule.
    const float m = (float) juce::jmax (area.getWidth() - 2 * inset, 0);
    const float X = (float) (area.getX() + inset);
    const float t = X + m / 2.0f;
    const float o = (float) area.getY() + (float) juce::jmax (area.getHeight(), 0) / 2.0f;

    g.setColour (accentColourFor (component, accent).withAlpha (alpha));
    g.drawLine (X, o, t - 12.0f, o, 0.8f);
    g.drawLine (t + 12.0f, o, X + m, o, 0.8f);
    strokeOrnament (g, { t, o }, 7.0f, 0.9f, 7.5f, 0.7f);
}

juce::Rectangle<float> iconBox (juce::Rectangle<int> area)
{
    // A 40 x 24 area gives a square of 14.88. The centre is taken in floats, so the icon is not
    // shifted by rounding in areas of odd size.
    const float d = 0.62f * (float) juce::jmin (area.getWidth(), area.getHeight());
    return juce::Rectangle<float> (d, d).withCentre (area.toFloat().getCentre());
}

void drawIcon (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> area, int kind, IconState state)
{
    const auto* source = iconPath (kind);

    if (source == nullptr)
        return;

    const auto box = iconBox (area);

    if (box.isEmpty())
        return;

    // The source is the shared static path, so the transforms must work on a copy; otherwise each
    // paint would alter the icon for later ones.
    auto path = *source;
    path.applyTransform (path.getTransformToScaleToFit (box, true));

    // Mirroring about the box's own centre turns the undo arrow into redo without moving it. It
    // has to come after the fit, since the pivot is in target coordinates.
    if (kind == redoIcon)
        path.applyTransform (juce::AffineTransform::scale (-1.0f, 1.0f, box.getCentreX(), box.getCentreY()));

    juce::Colour colour;

    // Both flags are needed for the accent colour; if either is missing, hover and press have no
    // effect. Hover or press raises the alpha from 0.85 to 1, and a press also brightens the
    // colour.
    if (state.active && state.enabled)
    {
        colour = accentColourFor (component, accent).withAlpha (state.highlighted || state.down ? 1.0f : 0.85f);

        if (state.down)
            colour = colour.brighter (0.18f);
    }
    else
    {
        colour = neutralColourFor (component, text.withAlpha (0.3f));
    }

    g.setColour (colour);
    // The holes rely on the outlines' directions: outer edges run clockwise and inner edges the
    // other way. In the gear the count is 1 in the toothed band, 0 inside it, 1 in the ring and 0
    // in the hub. The redo mirror reverses all directions together, so the holes remain.
    path.setUsingNonZeroWinding (true);
    g.fillPath (path);
}

//==============================================================================
StepperFieldLayout stepperFieldLayout (juce::Rectangle<int> bounds, bool compact)
{
    const int x = bounds.getX(), y = bounds.getY();
    const int Hh = juce::jmax (bounds.getHeight(), 0);
    const int W = juce::jmax (bounds.getWidth() - 4, 0);
    const int f = compact ? 11 : 16;
    // The left arrow takes its width first, the right arrow what is left, and the text the
    // remainder, so no width goes negative. A width of 100 gives 16, 64 and 16 within margins of
    // 2; a width of 24 gives 16, 0 and 4.
    const int a1 = juce::jmin (W, f);
    const int a2 = juce::jmin (W - a1, f);

    return { bounds,
             { x + 2, y, a1, Hh },
             { x + a1 + 2, y, W - a1 - a2, Hh },
             { x + W - a2 + 2, y, a2, Hh } };
}

void drawStepperField (const juce::Component* component, juce::Graphics& g, const StepperFieldLayout& layout,
                       const juce::String& label, const juce::Font& font, bool active, bool framed)
{
    const auto bounds = layout.bounds.toFloat();

    // The flag is tested here as well because drawCutoutFrame would fall back to a bare fill; this
    // way the field still gets an outline when cutout frames are off.
    if (framed && cutoutFramesEnabled)
        drawCutoutFrame (component, g, bounds, false);
    else
        fillAndOutline (g, bounds, true, true, outline);

    g.setFont (font);
    g.setColour (neutralColourFor (component, text.withAlpha (active ? 0.68f : 0.32f)));
    g.drawFittedText (label, layout.text.getX() + 2, layout.text.getY(), juce::jmax (layout.text.getWidth() - 4, 0),
                      juce::jmax (layout.text.getHeight(), 0), juce::Justification::centred, 1);

    g.setColour (active ? accentColourFor (component, accent).withAlpha (0.92f)
                        : accentColourFor (component, accentDim).withAlpha (0.5f));
    // The arrows are ordinary characters in the font set for the label, so changing that font
    // resizes them too.
    g.drawText ("<", layout.leftArrow, juce::Justification::centred, false);
    g.drawText (">", layout.rightArrow, juce::Justification::centred, false);
}

void strokeArc (juce::Graphics& g, juce::Point<float> centre, float radius, float fromAngle, float toAngle, float width)
{
    // Building and stroking a path costs far more than this test, so nothing is built when no part
    // of the context would be painted.
    if (g.getClipBounds().isEmpty())
        return;

    juce::Path arc;
    arc.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, fromAngle, toAngle, true);

    if (arc.isEmpty())
        return;

    g.strokePath (arc, juce::PathStrokeType (width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

//==============================================================================
juce::AffineTransform headerEmblemTransform (juce::Rectangle<int> area)
{
    const float w = (float) area.getWidth(), h = (float) area.getHeight();
    // The tighter of the two ratios wins, so the emblem never outgrows the area. The design point
    // (195, 36) lands on the area's centre: for 840 x 164 at the origin the scale is 2 and the
    // offset (30, 10), which puts the first letter's corner (12, 12) at (54, 34).
    const float s = juce::jmin (h / 82.0f, w / 420.0f);
    return juce::AffineTransform::scale (s).translated ((float) area.getX() + w / 2.0f - 195.0f * s,
                                                        (float) area.getY() + h / 2.0f - 36.0f * s);
}

void drawHeaderEmblem (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> area, float alpha)
{
    if (area.getWidth() <= 0 || area.getHeight() <= 0)
        return;

    // Stroke widths and dot radii are scaled by hand, so this must stay the same formula as in
    // headerEmblemTransform, or the line weight would drift from the letter size.
    const float s = juce::jmin ((float) area.getHeight() / 82.0f, (float) area.getWidth() / 420.0f);
    const auto transform = headerEmblemTransform (area);

    const auto main = accentColourFor (component, accent).withAlpha (alpha);
    const auto highlight = neutralColourFor (component, textDim.withAlpha (0.74f * alpha));
    const auto dim = accentColourFor (component, accentDim);
    const auto under = dim.withAlpha (0.62f * alpha);
    const auto axis = dim.withAlpha (0.36f * alpha);
    // `main` already carries the caller's alpha, so this multiplies it to 0.45 of that instead of
    // setting it afresh.
    const auto faint = main.withMultipliedAlpha (0.45f);

    const auto stroke = [&] (const juce::Path& path, float width, juce::Colour colour)
    {
        // The path is transformed before it is stroked, so the width needs its own factor s.
        // Colours are layered by call order: the axis goes first and the dots last.
        auto p = path;
        p.applyTransform (transform);
        g.setColour (colour);
        g.strokePath (p, juce::PathStrokeType (width * s, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    };

    const auto line = [] (std::initializer_list<juce::Point<float>> points)
    {
        juce::Path p;
        bool first = true;

        for (auto point : points)
        {
            if (first)
                p.startNewSubPath (point);
            else
                p.lineTo (point);

            first = false;
        }

        return p;
    };

    // Only the centre goes through the transform; the radius is just scaled, which suffices
    // because the scale is uniform.
    const auto dot = [&] (juce::Point<float> centre, float radius, juce::Colour colour)
    {
        const auto c = centre.transformedBy (transform);
        g.setColour (colour);
        g.fillEllipse (c.x - radius * s, c.y - radius * s, 2.0f * radius * s, 2.0f * radius * s);
    };

    // Axis line behind the letters.
    stroke (line ({ { -12.0f, 36.0f }, { 400.0f, 36.0f } }), 1.0f, axis);

    // Letters on a 48-unit cap height from y 12 to 60: N A L V O.
    const auto n = line ({ { 12.0f, 60.0f }, { 12.0f, 12.0f }, { 64.0f, 60.0f }, { 64.0f, 12.0f } });
    const auto a = line ({ { 90.0f, 60.0f }, { 118.0f, 12.0f }, { 146.0f, 60.0f } });
    const auto aBar = line ({ { 102.0f, 42.0f }, { 134.0f, 42.0f } });
    const auto l = line ({ { 172.0f, 12.0f }, { 172.0f, 60.0f }, { 214.0f, 60.0f } });
    const auto v = line ({ { 238.0f, 12.0f }, { 266.0f, 60.0f }, { 294.0f, 12.0f } });
    juce::Path o;
    o.addEllipse (320.0f, 12.0f, 60.0f, 48.0f);

    // The list holds pointers so that the paths are not copied into it.
    for (const juce::Path* letter : std::initializer_list<const juce::Path*> { &n, &a, &aBar, &l, &v, &o })
        stroke (*letter, 8.2f, main);

    // Inner highlights along each main stroke.
    stroke (line ({ { 14.2f, 56.0f }, { 14.2f, 18.0f } }), 1.2f, highlight);
    // The highlights lie 2.2 off the stroke's centre line, as with 61.8 against 64, which is
    // within its half width of 4.1, so they look like reflections on the letter.
    stroke (line ({ { 61.8f, 54.0f }, { 61.8f, 16.0f } }), 1.2f, highlight);
    stroke (line ({ { 95.0f, 56.0f }, { 117.0f, 18.0f } }), 1.1f, highlight);
    stroke (line ({ { 174.2f, 16.0f }, { 174.2f, 57.0f } }), 1.2f, highlight);
    stroke (line ({ { 243.0f, 16.0f }, { 264.0f, 52.0f } }), 1.1f, highlight);
    juce::Path oInner;
    // The radii are 4 smaller than the letter's 30 and 24, and the negative angles lie
    // anticlockwise from 12 o'clock, so this lights the left side only.
    oInner.addCentredArc (350.0f, 36.0f, 26.0f, 20.0f, 0.0f, -2.4f, -0.6f, true);
    stroke (oInner, 0.95f, highlight);
    stroke (line ({ { 106.0f, 44.2f }, { 130.0f, 44.2f } }), 1.0f, faint);

    // Under-strokes below the baseline.
    stroke (line ({ { 12.0f, 70.0f }, { 146.0f, 70.0f } }), 1.9f, under);
    stroke (line ({ { 172.0f, 70.0f }, { 380.0f, 70.0f } }), 1.9f, under);

    // Dots at the stroke ends.
    dot ({ 12.0f, 12.0f }, 4.0f, main);
    dot ({ 64.0f, 60.0f }, 3.6f, main);
    dot ({ 214.0f, 60.0f }, 3.6f, main);
    dot ({ 266.0f, 60.0f }, 3.2f, main);
    // This one marks the centre of the last letter, not a stroke end.
    dot ({ 350.0f, 36.0f }, 3.2f, main);
}
} // namespace nalvo::nalvoui
