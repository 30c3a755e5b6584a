// Renders the instrument's embedded pictures: the front plate, the panel overlay, the
// grain-cloud reticle and the five tutorial pages. Everything is drawn here from plain
// shapes and text, at twice the editor's design size.
//
//   nalvo_make_images <resources/images folder>

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <iostream>

using namespace juce;

namespace
{
// These are opaque 0xAARRGGBB values. Drawing code lowers opacity with withAlpha where it wants a
// tint, so a change to accent here recolours the arcs, curves, lit outlines and page numbers in
// all five tutorial pages at once. The reticle uses plain white and takes nothing from this
// palette.
const Colour background { 0xff0a0b0b };
const Colour plateTop { 0xff1a1b1a };
const Colour plateBottom { 0xff0d0e0e };
const Colour well { 0xff0b0c0c };
const Colour outline { 0xff3a3c3c };
const Colour text { 0xffbebcb3 };
const Colour textDim { 0xff7f7d75 };
const Colour accent { 0xffb77729 };

// Sizes are in design units. pixelScale turns them into pixels, so the plate and overlay come out
// at 914 * 2 = 1828 by 685 * 2 = 1370.
constexpr float designWidth = 914.0f;
constexpr float designHeight = 685.0f;
constexpr float pixelScale = 2.0f;

// The two panels leave a 9-unit margin on the plate's sides, top and bottom: 609 + 296 = 905 and
// 914 - 9 = 905. Between them lies an 18-unit gutter from x = 591 to x = 609. makeFrontPlate
// centres the name and screws in it, and makeOverlay shades exactly the outer margin, so a change
// here affects both pictures.
const Rectangle<float> controlPanel { 9.0f, 9.0f, 582.0f, 667.0f };
const Rectangle<float> performancePanel { 609.0f, 9.0f, 296.0f, 667.0f };

// Replaces any existing file with the image as a PNG. A failure is reported on stderr and returned
// as false rather than ending the run, so main can go on to the other pictures and still set the
// exit code.
bool savePng (const Image& image, const File& file)
{
    // The result is not checked here: if the folder could not be made, opening the stream below
    // fails and is reported there.
    file.getParentDirectory().createDirectory();
    // FileOutputStream opens an existing file at its end and appends. Without this deletion first,
    // a second run would add the new PNG after the old data instead of replacing it.
    file.deleteFile();
    FileOutputStream out (file);

    // The test for an open stream comes first, so nothing is encoded into a stream that failed to
    // open.
    if (! out.openedOk() || ! PNGImageFormat().writeImageToStream (image, out))
    {
        std::cerr << "could not write " << file.getFullPathName() << "\n";
        return false;
    }

    std::cout << file.getFileName() << ": " << image.getWidth() << " x " << image.getHeight() << "\n";
    return true;
}

// No typeface is named, so JUCE's default sans-serif is used. Text shapes and widths can therefore
// differ between machines that render the pictures.
Font uiFont (float height, bool bold = false)
{
    return Font (height, bold ? Font::bold : Font::plain);
}

// Paints from back to front: a soft shadow slightly larger and lower than the head, the head lit
// from the upper left, a thin rim, then the slot. slotAngle is in radians.
void drawScrew (Graphics& g, Point<float> centre, float radius, float slotAngle)
{
    const auto r = Rectangle<float> (radius * 2.0f, radius * 2.0f).withCentre (centre);
    g.setColour (Colours::black.withAlpha (0.55f));
    g.fillEllipse (r.expanded (0.8f).translated (0.0f, 0.6f));
    g.setGradientFill (ColourGradient (Colour (0xff55574f), r.getX(), r.getY(), Colour (0xff1c1d1b), r.getRight(),
                                       r.getBottom(), false));
    g.fillEllipse (r);
    g.setColour (Colours::white.withAlpha (0.12f));
    g.drawEllipse (r.reduced (0.4f), 0.5f);

    Path slot;
    // The slot is built around the origin, not around centre, so that the rotation below turns it
    // on its own middle. For a radius of 4.2 it is about 6.0 long and 1.1 thick.
    slot.addRoundedRectangle (-radius * 0.72f, -radius * 0.13f, radius * 1.44f, radius * 0.26f, radius * 0.1f);
    g.setColour (Colour (0xff0b0b0a));
    // Rotation has to come before translation. The other way round, the slot would swing about the
    // image's origin and land away from the screw.
    g.fillPath (slot, AffineTransform::rotation (slotAngle).translated (centre));
}

// Paints a recessed panel in layers, each covering part of the one before, so the order matters.
// The dark surround reaches 2.5 units outside area; callers need that much room around it. The two
// panels on the plate keep 18 - 5 = 13 units clear between their surrounds.
void drawWell (Graphics& g, Rectangle<float> area)
{
    constexpr float corner = 5.0f;
    g.setColour (Colours::black.withAlpha (0.5f));
    // The larger corner radius keeps the surround's curve roughly parallel to the well's own
    // corner.
    g.fillRoundedRectangle (area.expanded (2.5f), corner + 2.0f);
    g.setColour (Colours::white.withAlpha (0.05f));
    g.drawRoundedRectangle (area.expanded (2.0f).translated (0.0f, 0.5f), corner + 2.0f, 0.6f);
    g.setColour (well);
    g.fillRoundedRectangle (area, corner);

    // Light falls from above: a shaded upper lip, a faint lower rim.
    g.setGradientFill (ColourGradient (Colours::black.withAlpha (0.45f), 0.0f, area.getY(),
                                       Colours::transparentBlack, 0.0f, area.getY() + 10.0f, false));
    // The whole well is filled, yet only its top 10 units darken: past its end point the gradient
    // stays transparent. Filling the full rounded shape keeps the shading inside the upper
    // corners.
    g.fillRoundedRectangle (area, corner);
    g.setColour (Colours::white.withAlpha (0.045f));
    g.drawRoundedRectangle (area.reduced (0.5f), corner, 0.6f);
}

//==============================================================================
Image makeFrontPlate()
{
    // RGB is enough because the plate is opaque everywhere; the overlay and the reticle need ARGB
    // to keep their transparency.
    Image image (Image::RGB, (int) (designWidth * pixelScale), (int) (designHeight * pixelScale), true);
    Graphics g (image);
    // From here on all coordinates are design units, and a width of 0.5 is one pixel in the saved
    // image.
    g.addTransform (AffineTransform::scale (pixelScale));

    g.setGradientFill (ColourGradient (plateTop, 0.0f, 0.0f, plateBottom, 0.0f, designHeight, false));
    g.fillRect (0.0f, 0.0f, designWidth, designHeight);

    // A faint horizontal grain, like brushed metal seen from a distance.
    for (float y = 1.0f; y < designHeight; y += 2.0f)
    {
        // y takes the odd values 1, 3, 5, 7 and so on, so the remainder cycles through 1, 3, 5.
        // Only the remainder 1 is below 1.5, which makes every third line the brighter one.
        g.setColour (Colours::white.withAlpha (std::fmod (y, 6.0f) < 1.5f ? 0.018f : 0.008f));
        g.fillRect (0.0f, y, designWidth, 0.5f);
    }

    g.setColour (Colours::white.withAlpha (0.09f));
    g.fillRect (0.0f, 0.0f, designWidth, 0.5f);
    g.setColour (Colours::black.withAlpha (0.6f));
    // The border is one unit wide and lies inside the plate, so it also tints the half-unit
    // highlight just drawn along the top edge.
    g.drawRect (Rectangle<float> (0.0f, 0.0f, designWidth, designHeight), 1.0f);

    drawWell (g, controlPanel);
    drawWell (g, performancePanel);

    // The gutter between the panels carries the name, engraved, and two screws.
    const float gutterX = (controlPanel.getRight() + performancePanel.getX()) * 0.5f;
    // gutterX is (591 + 609) / 2 = 600. The screws sit 22 units from the top and bottom edges,
    // with different slot angles so that they don't look like copies.
    drawScrew (g, { gutterX, 22.0f }, 4.2f, 0.6f);
    drawScrew (g, { gutterX, designHeight - 22.0f }, 4.2f, -0.9f);

    // The name is laid out as glyphs at the origin and turned into a path, because its true bounds
    // are needed to centre it and because the same shape is filled twice for the engraving.
    GlyphArrangement name;
    name.addLineOfText (uiFont (8.5f, true).withExtraKerningFactor (0.6f), "NALVO", 0.0f, 0.0f);
    const auto nameBounds = name.getBoundingBox (0, -1, true);
    // Each step applies after the one before: the text's centre moves to the origin, turns a
    // quarter turn anticlockwise so that it reads upwards, then moves to the middle of the gutter.
    // Centring first is what keeps the rotation from shifting it.
    const auto place = AffineTransform::translation (-nameBounds.getCentreX(), -nameBounds.getCentreY())
                           .rotated (-MathConstants<float>::halfPi)
                           .translated (gutterX, designHeight * 0.5f);
    Path namePath;
    name.createPath (namePath);
    g.setColour (Colours::white.withAlpha (0.07f));
    // The offset is added after the rotation, so the light copy falls down and to the right on the
    // plate, whatever the text's direction. The dark copy then covers all but a thin lit edge,
    // which reads as engraved.
    g.fillPath (namePath, place.translated (0.5f, 0.5f));
    g.setColour (Colour (0xff050505).withAlpha (0.85f));
    g.fillPath (namePath, place);

    // Two short grooves, from 42 to 78 and from 607 to 643, between the screws and the name. Each
    // is a dark line with a half-unit light line along its right side.
    for (float y : { 60.0f, designHeight - 60.0f })
    {
        g.setColour (Colours::black.withAlpha (0.5f));
        g.fillRect (gutterX - 0.5f, y - 18.0f, 1.0f, 36.0f);
        g.setColour (Colours::white.withAlpha (0.05f));
        g.fillRect (gutterX + 0.5f, y - 18.0f, 0.5f, 36.0f);
    }

    return image;
}

Image makeOverlay()
{
    // Starts fully transparent, and what is not painted stays so. This image lies over other
    // graphics, so the alpha channel must survive into the PNG.
    Image image (Image::ARGB, (int) (designWidth * pixelScale), (int) (designHeight * pixelScale), true);
    Graphics g (image);
    g.addTransform (AffineTransform::scale (pixelScale));

    // Only the rims: a glint on each panel's top edge, a shade on its bottom edge, and a
    // darkening towards the window's border. The panels' faces stay clear.
    for (auto panel : { controlPanel, performancePanel })
    {
        // Both ends have zero alpha, so the glint fades out before the panel's rounded corners;
        // the 6-unit inset serves the same end. The two stops below put the brightest point at 35
        // % of the width, making the light lean to the left.
        auto glint = ColourGradient (Colours::white.withAlpha (0.0f), panel.getX() + 6.0f, 0.0f,
                                     Colours::white.withAlpha (0.0f), panel.getRight() - 6.0f, 0.0f, false);
        glint.addColour (0.35, Colours::white.withAlpha (0.10f));
        glint.addColour (0.65, Colours::white.withAlpha (0.06f));
        g.setGradientFill (glint);
        g.fillRect (panel.getX() + 6.0f, panel.getY(), panel.getWidth() - 12.0f, 0.6f);

        g.setColour (Colours::black.withAlpha (0.35f));
        g.fillRect (panel.getX() + 6.0f, panel.getBottom() - 0.6f, panel.getWidth() - 12.0f, 0.6f);
    }

    // This matches the 9-unit margin around the panels, so the side and bottom shades reach zero
    // exactly at the panels' edges. The top edge gets no shade.
    const float edge = 9.0f;
    const auto shade = Colours::black.withAlpha (0.35f);
    g.setGradientFill (ColourGradient (shade, 0.0f, 0.0f, Colours::transparentBlack, edge, 0.0f, false));
    g.fillRect (0.0f, 0.0f, edge, designHeight);
    g.setGradientFill (ColourGradient (shade, designWidth, 0.0f, Colours::transparentBlack, designWidth - edge, 0.0f, false));
    g.fillRect (designWidth - edge, 0.0f, edge, designHeight);
    g.setGradientFill (ColourGradient (shade, 0.0f, designHeight, Colours::transparentBlack, 0.0f, designHeight - edge, false));
    // This strip runs the full width and overlaps both side strips, so the two lower corners are
    // darkened twice.
    g.fillRect (0.0f, designHeight - edge, designWidth, edge);

    return image;
}

Image makeReticle()
{
    // Unlike the other pictures, this one is drawn directly in pixels, with no scaling transform.
    // The centre is 280 and half the pad is 252, so the pad's square runs from 28 to 532: a 5 %
    // inset on each side. If the view's inset changes, the 0.45 below has to change with it.
    constexpr int size = 560;
    Image image (Image::ARGB, size, size, true);
    Graphics g (image);

    const float c = size * 0.5f;
    const float pad = size * 0.45f; // half the pad: the view insets its pad by 5 %

    for (int ring = 1; ring <= 4; ++ring)
    {
        // The radii are 63, 126, 189 and 252, the last touching the sides of the pad's square.
        // Opacity falls outwards from 0.46 to 0.19.
        const float r = pad * (float) ring / 4.0f;
        g.setColour (Colours::white.withAlpha (0.55f - 0.09f * (float) ring));
        g.drawEllipse (c - r, c - r, r * 2.0f, r * 2.0f, ring == 4 ? 1.2f : 1.6f);
    }

    // Crosshair with a gap around the centre, and ticks along both axes.
    g.setColour (Colours::white.withAlpha (0.42f));
    // The gap is about 20 pixels on each side of the centre. Each of the four bars is shortened by
    // it, so they run from the pad's edge to the gap and leave the centre mark free.
    const float gap = pad * 0.08f;
    g.fillRect (c - pad, c - 0.75f, pad - gap, 1.5f);
    g.fillRect (c + gap, c - 0.75f, pad - gap, 1.5f);
    g.fillRect (c - 0.75f, c - pad, 1.5f, pad - gap);
    g.fillRect (c - 0.75f, c + gap, 1.5f, pad - gap);

    // The step is 252 / 16 = 15.75 pixels. Every fourth tick is longer and brighter and falls on a
    // ring, for example i = 4 at 63 pixels. The remainder test also holds for negative i, and i =
    // 0 is skipped to keep the centre open.
    for (int i = -16; i <= 16; ++i)
    {
        if (i == 0)
            continue;

        const float offset = pad * (float) i / 16.0f;
        const float length = (i % 4 == 0) ? 9.0f : 4.5f;
        g.setColour (Colours::white.withAlpha ((i % 4 == 0) ? 0.6f : 0.35f));
        g.fillRect (c + offset - 0.75f, c - length * 0.5f, 1.5f, length);
        g.fillRect (c - length * 0.5f, c + offset - 0.75f, length, 1.5f);
    }

    // A sparse dot grid and corner brackets mark the pad's square.
    g.setColour (Colours::white.withAlpha (0.22f));

    // Nine by nine dots, 63 pixels apart, from edge to edge of the pad. Subtracting 1.3, half the
    // dot's size, centres each dot on its grid point.
    for (int ix = 0; ix <= 8; ++ix)
        for (int iy = 0; iy <= 8; ++iy)
            g.fillEllipse (c - pad + pad * (float) ix / 4.0f - 1.3f, c - pad + pad * (float) iy / 4.0f - 1.3f, 2.6f, 2.6f);

    g.setColour (Colours::white.withAlpha (0.7f));
    const float arm = pad * 0.14f;

    for (float sx : { -1.0f, 1.0f })
        for (float sy : { -1.0f, 1.0f })
        {
            const Point<float> corner { c + sx * pad, c + sy * pad };
            // Subtracting the sign times the arm makes both lines point inwards from whichever
            // corner is drawn. With sx = -1 the corner is at x = 28 and the arm ends at about 63.
            g.drawLine (corner.x, corner.y, corner.x - sx * arm, corner.y, 2.0f);
            g.drawLine (corner.x, corner.y, corner.x, corner.y - sy * arm, 2.0f);
        }

    g.setColour (Colours::white.withAlpha (0.8f));
    g.drawEllipse (c - 3.0f, c - 3.0f, 6.0f, 6.0f, 1.5f);
    return image;
}

//==============================================================================
// Tutorial pages: 812 x 424 design units, text on the left, a drawing on the right.
constexpr float pageWidth = 812.0f;
constexpr float pageHeight = 424.0f;
// The text column spans x = 34 to 364 and the drawing 396 to 778, which leaves 34 units free at
// the page's right as at its left. Both are 356 units high.
const Rectangle<float> pageTextArea { 34.0f, 34.0f, 330.0f, pageHeight - 68.0f };
const Rectangle<float> pageDrawingArea { 396.0f, 34.0f, pageWidth - 430.0f, pageHeight - 68.0f };

// value, rangeStart and rangeEnd are fractions from 0 to 1 and are not clamped. A negative
// rangeStart, the default, means no modulation range is drawn. Only rangeStart is tested, so a
// caller that gives it must give rangeEnd too.
void drawKnob (Graphics& g, Point<float> centre, float radius, float value, const String& label,
               float rangeStart = -1.0f, float rangeEnd = -1.0f)
{
    constexpr float start = -MathConstants<float>::pi * 0.75f;
    constexpr float end = MathConstants<float>::pi * 0.75f;
    // Angles follow Path's arc convention: zero at twelve o'clock, growing clockwise. The travel
    // is 270 degrees, from -135 to 135, so 0.5 points straight up and 0.45 gives -13.5 degrees.
    const auto angleOf = [] (float v) { return start + (end - start) * v; };

    Path track;
    track.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, start, end, true);
    g.setColour (outline);
    g.strokePath (track, PathStrokeType (2.0f, PathStrokeType::curved, PathStrokeType::rounded));

    if (rangeStart >= 0.0f)
    {
        Path range;
        // The range arc lies 4.5 units outside the value arc, so that the two can overlap in angle
        // and both stay visible.
        range.addCentredArc (centre.x, centre.y, radius + 4.5f, radius + 4.5f, 0.0f, angleOf (rangeStart),
                             angleOf (rangeEnd), true);
        g.setColour (accent.withAlpha (0.55f));
        g.strokePath (range, PathStrokeType (3.0f, PathStrokeType::curved, PathStrokeType::rounded));
    }

    Path valueArc;
    valueArc.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, start, angleOf (value), true);
    g.setColour (accent);
    g.strokePath (valueArc, PathStrokeType (2.0f, PathStrokeType::curved, PathStrokeType::rounded));

    // The knob's body is smaller than the arc's radius, leaving a ring of background between them.
    const float body = radius * 0.74f;
    g.setColour (Colours::black.withAlpha (0.6f));
    g.fillEllipse (centre.x - body, centre.y - body + 1.5f, body * 2.0f, body * 2.0f);
    g.setGradientFill (ColourGradient (Colour (0xff2b2c2a), centre.x, centre.y - body, Colour (0xff121312), centre.x,
                                       centre.y + body, false));
    g.fillEllipse (centre.x - body, centre.y - body, body * 2.0f, body * 2.0f);
    g.setColour (Colours::white.withAlpha (0.08f));
    g.drawEllipse (centre.x - body, centre.y - body, body * 2.0f, body * 2.0f, 0.8f);

    const float a = angleOf (value);
    // With zero at the top and y growing downwards, x takes the sine and y the negated cosine. At
    // value 0 both are about -0.71, which puts the pointer at the lower left, in line with the
    // start of the track.
    const Point<float> tip { centre.x + std::sin (a) * body * 0.8f, centre.y - std::cos (a) * body * 0.8f };
    const Point<float> root { centre.x + std::sin (a) * body * 0.3f, centre.y - std::cos (a) * body * 0.3f };
    g.setColour (text);
    g.drawLine ({ root, tip }, 2.0f);

    g.setColour (textDim);
    g.setFont (uiFont (9.0f, true).withExtraKerningFactor (0.08f));
    g.drawText (label, Rectangle<float> (centre.x - 50.0f, centre.y + radius + 6.0f, 100.0f, 12.0f),
                Justification::centred);
}

// Shared frame for the tutorial drawings. lit changes just the outline colour, to mark the
// selected or dragged item.
void drawBox (Graphics& g, Rectangle<float> area, bool lit = false)
{
    g.setColour (Colours::black.withAlpha (0.5f));
    g.fillRoundedRectangle (area.translated (0.0f, 2.0f), 4.0f);
    g.setGradientFill (ColourGradient (Colour (0xff181918), 0.0f, area.getY(), Colour (0xff0f1010), 0.0f,
                                       area.getBottom(), false));
    g.fillRoundedRectangle (area, 4.0f);
    g.setColour (lit ? accent.withAlpha (0.9f) : outline);
    // A stroke is centred on its path, so shrinking the box by half the line's width keeps the
    // outline inside area.
    g.drawRoundedRectangle (area.reduced (0.5f), 4.0f, 1.0f);
}

// Leaves its own colour and font set on g. Code that draws other text or shapes after a caption
// has to set both again, as the pages below do.
void drawCaption (Graphics& g, const String& caption, Rectangle<float> area, Colour colour = textDim,
                  Justification justification = Justification::centred)
{
    g.setColour (colour);
    g.setFont (uiFont (9.0f, true).withExtraKerningFactor (0.1f));
    g.drawText (caption, area, justification);
}

void drawArrow (Graphics& g, Point<float> from, Point<float> to, Colour colour, float thickness = 1.4f)
{
    Path arrow;
    // The arrowhead's width and length are both five times the line's thickness, 7 units at the
    // default 1.4, so the head scales with the line.
    arrow.addArrow ({ from, to }, thickness, thickness * 5.0f, thickness * 5.0f);
    g.setColour (colour);
    g.fillPath (arrow);
}

// Builds the parts common to all tutorial pages, then hands the right-hand area to drawing. The
// callback runs before this function returns, on the same scaled Graphics, so it works in design
// units. It must not be empty, since calling an empty std::function throws.
Image makePage (int number, const String& title, const String& body,
                const std::function<void (Graphics&, Rectangle<float>)>& drawing)
{
    Image image (Image::RGB, (int) (pageWidth * pixelScale), (int) (pageHeight * pixelScale), true);
    Graphics g (image);
    g.addTransform (AffineTransform::scale (pixelScale));

    g.setGradientFill (ColourGradient (Colour (0xff141514), 0.0f, 0.0f, background, 0.0f, pageHeight, false));
    g.fillRect (0.0f, 0.0f, pageWidth, pageHeight);
    g.setColour (outline.withAlpha (0.7f));
    g.drawRoundedRectangle (Rectangle<float> (0.5f, 0.5f, pageWidth - 1.0f, pageHeight - 1.0f), 6.0f, 1.0f);

    // A working copy that each removeFromTop below shortens, so the order of these calls is the
    // order down the page. Number, title, rule and spacing take 14 + 6 + 32 + 22 = 74 units and
    // leave 282 of the 356 for the body.
    auto column = pageTextArea;
    // Page 1 reads "01 / 05". The total is fixed text and has to be edited by hand if the number
    // of pages changes.
    drawCaption (g, String (number).paddedLeft ('0', 2) + " / 05", column.removeFromTop (14.0f), accent,
                 Justification::centredLeft);
    column.removeFromTop (6.0f);

    g.setColour (text);
    g.setFont (uiFont (24.0f, true));
    g.drawText (title, column.removeFromTop (32.0f), Justification::centredLeft);

    g.setColour (accent);
    // Drawn before its space is taken from the column: the rule sits 6 units below the title,
    // inside the 22 units removed next.
    g.fillRect (column.getX(), column.getY() + 6.0f, 36.0f, 2.0f);
    column.removeFromTop (22.0f);

    AttributedString paragraphs;
    paragraphs.setWordWrap (AttributedString::byWord);
    paragraphs.setLineSpacing (4.0f);
    paragraphs.append (body, uiFont (13.5f), text.withAlpha (0.92f));
    TextLayout layout;
    // Only the width limits the layout. A longer body wraps onto more lines and nothing shrinks it
    // to fit the remaining 282 units, so look at the page after lengthening its text.
    layout.createLayout (paragraphs, column.getWidth());
    layout.draw (g, column);

    g.setColour (outline.withAlpha (0.6f));
    // The divider stands at x = 378, between the text column's end at 364 and the drawing's start
    // at 396.
    g.fillRect (pageDrawingArea.getX() - 18.0f, pageDrawingArea.getY(), 1.0f, pageDrawingArea.getHeight());

    drawing (g, pageDrawingArea);
    return image;
}

//==============================================================================
void drawModulationPage (Graphics& g, Rectangle<float> area)
{
    // The picture tells one story from left to right: a selected modulator and its wave, a dashed
    // route, and the knob it moves. The positions of the route and the arrow derive from engine
    // and knob, so they follow if either is moved.
    auto engine = Rectangle<float> (area.getX() + 4.0f, area.getY() + 28.0f, 200.0f, 150.0f);
    drawBox (g, engine);
    drawCaption (g, "MOD ENGINE", engine.withHeight (0.0f).translated (0.0f, -12.0f).withHeight (12.0f), textDim,
                 Justification::centredLeft);

    // reduced returns a copy, so taking the strip from it leaves engine whole for the code below.
    // Three tabs of 58 units use 174 of the 180 available; the first is drawn as selected.
    auto tabs = engine.reduced (10.0f).removeFromTop (20.0f);
    const char* names[] = { "LFO 1", "ENV 1", "RND 1" };

    for (int i = 0; i < 3; ++i)
    {
        auto tab = tabs.removeFromLeft (58.0f).reduced (2.0f, 0.0f);
        g.setColour (i == 0 ? accent.withAlpha (0.18f) : Colours::transparentBlack);
        g.fillRoundedRectangle (tab, 3.0f);
        g.setColour (i == 0 ? accent : outline);
        g.drawRoundedRectangle (tab.reduced (0.5f), 3.0f, 1.0f);
        drawCaption (g, names[i], tab, i == 0 ? accent : textDim);
    }

    auto wave = engine.reduced (14.0f).withTrimmedTop (30.0f);
    g.setColour (outline.withAlpha (0.5f));
    g.fillRect (wave.getX(), wave.getCentreY(), wave.getWidth(), 0.6f);

    Path sine;
    for (int i = 0; i <= 160; ++i)
    {
        const float t = (float) i / 160.0f;
        // One and a half cycles across the width. The sine is subtracted because y grows
        // downwards, and 0.42 of the height keeps the peaks inside the wave area, which allows 0.5
        // either way.
        const Point<float> p { wave.getX() + t * wave.getWidth(),
                               wave.getCentreY() - std::sin (t * MathConstants<float>::twoPi * 1.5f) * wave.getHeight() * 0.42f };
        i == 0 ? sine.startNewSubPath (p) : sine.lineTo (p);
    }
    // The same path is stroked twice: wide and faint first, then narrow and solid, which gives the
    // line its glow.
    g.setColour (accent.withAlpha (0.25f));
    g.strokePath (sine, PathStrokeType (5.0f, PathStrokeType::curved, PathStrokeType::rounded));
    g.setColour (accent);
    g.strokePath (sine, PathStrokeType (1.6f, PathStrokeType::curved, PathStrokeType::rounded));

    const Point<float> knob { area.getRight() - 70.0f, area.getY() + 104.0f };
    // The value 0.45 lies inside the range 0.25 to 0.8, so the outer arc shows room to move on
    // both sides of the pointer.
    drawKnob (g, knob, 34.0f, 0.45f, "CUTOFF", 0.25f, 0.8f);

    Path route;
    route.startNewSubPath (engine.getRight() + 4.0f, engine.getCentreY() + 8.0f);
    route.cubicTo (engine.getRight() + 40.0f, engine.getCentreY() + 60.0f, knob.x - 80.0f, knob.y + 50.0f,
                   knob.x - 46.0f, knob.y + 12.0f);
    Path dashed;
    const float dashes[] = { 4.0f, 3.0f };
    // createDashedStroke returns the outline of the dashes, here 4 on and 3 off, as a shape. That
    // is why the result is filled and not stroked; the dashed borders on the later pages work the
    // same way.
    PathStrokeType (1.3f).createDashedStroke (dashed, route, dashes, 2);
    g.setColour (accent.withAlpha (0.8f));
    g.fillPath (dashed);
    // A separate short arrow gives the dashed route its head. It ends 2 units beyond the curve's
    // end, so the tip stays in front of the last dash.
    drawArrow (g, { knob.x - 52.0f, knob.y + 20.0f }, { knob.x - 44.0f, knob.y + 10.0f }, accent.withAlpha (0.8f));

    auto hint = Rectangle<float> (area.getX() + 4.0f, area.getBottom() - 86.0f, area.getWidth() - 8.0f, 64.0f);
    drawBox (g, hint);
    auto keys = hint.reduced (14.0f, 0.0f);
    // Removing the key's width and then 12 more units from keys leaves the rest of the row as the
    // area for the hint's text.
    auto key = keys.removeFromLeft (54.0f).withSizeKeepingCentre (54.0f, 26.0f);
    g.setColour (Colour (0xff1c1d1c));
    g.fillRoundedRectangle (key, 4.0f);
    g.setColour (text.withAlpha (0.7f));
    g.drawRoundedRectangle (key.reduced (0.5f), 4.0f, 1.0f);
    drawCaption (g, "CTRL", key, text);
    keys.removeFromLeft (12.0f);
    g.setColour (text);
    g.setFont (uiFont (12.0f));
    g.drawText ("+ drag a knob: set the modulation range", keys, Justification::centredLeft);
}

void drawWorkbenchPage (Graphics& g, Rectangle<float> area)
{
    auto layers = Rectangle<float> (area.getX() + 4.0f, area.getY() + 20.0f, area.getWidth() - 8.0f, 30.0f);
    drawCaption (g, "LAYERS", layers.translated (0.0f, -16.0f).withHeight (12.0f), textDim, Justification::centredLeft);
    // Six equal cells share the row, about 62 units each; the inset of 3 on each side then
    // separates the buttons.
    const float cell = layers.getWidth() / 6.0f;

    for (int i = 0; i < 6; ++i)
    {
        auto button = Rectangle<float> (layers.getX() + cell * (float) i, layers.getY(), cell, layers.getHeight()).reduced (3.0f, 0.0f);
        // Layer 2 stands for the selected layer, with a lit outline, accent number and
        // full-strength dot. The dots of the other first four layers are dimmed and the last two
        // are grey.
        drawBox (g, button, i == 1);
        drawCaption (g, String (i + 1), button, i == 1 ? accent : textDim);
        g.setColour (i < 4 ? accent.withAlpha (i == 1 ? 1.0f : 0.35f) : outline);
        g.fillEllipse (button.getRight() - 9.0f, button.getY() + 5.0f, 4.0f, 4.0f);
    }

    auto view = Rectangle<float> (area.getX() + 4.0f, area.getY() + 76.0f, area.getWidth() - 8.0f, 170.0f);
    drawBox (g, view);
    auto waveArea = view.reduced (10.0f, 22.0f);
    // Fractions of the waveform's width. The tinted band, the bar colours, the START and END lines
    // and the markers all use this pair, so they stay aligned when it changes.
    const float regionStart = 0.22f, regionEnd = 0.74f;

    g.setColour (accent.withAlpha (0.07f));
    g.fillRect (waveArea.getX() + waveArea.getWidth() * regionStart, view.getY() + 1.0f,
                waveArea.getWidth() * (regionEnd - regionStart), view.getHeight() - 2.0f);

    // A fixed seed gives the same bars on every run, so the picture does not change unless the
    // code does. Adding or removing a nextFloat call in the loop changes the bars that follow.
    Random random (1234);
    const int bars = 150;

    for (int i = 0; i < bars; ++i)
    {
        const float t = (float) i / (float) (bars - 1);
        // The remainder restarts at t = 0, 0.25, 0.5 and 0.75, giving four hits that each decay
        // from 1. Halfway to the next one the value is exp (-2.5), about 0.08.
        const float hit = std::exp (-std::fmod (t * 4.0f, 1.0f) * 5.0f);
        // The floor of 0.12 keeps quiet bars visible, and the top is 0.12 + 0.75 = 0.87, so no bar
        // leaves the wave area.
        const float level = 0.12f + 0.75f * hit * (0.55f + 0.45f * random.nextFloat());
        const float x = waveArea.getX() + t * waveArea.getWidth();
        const float h = level * waveArea.getHeight() * 0.5f;
        const bool inside = t >= regionStart && t <= regionEnd;
        g.setColour (inside ? accent.withAlpha (0.9f) : textDim.withAlpha (0.45f));
        g.fillRect (x - 0.6f, waveArea.getCentreY() - h, 1.2f, h * 2.0f);
    }

    for (auto [position, label] : { std::pair { regionStart, "START" }, std::pair { regionEnd, "END" } })
    {
        const float x = waveArea.getX() + waveArea.getWidth() * position;
        g.setColour (text);
        g.fillRect (x - 0.75f, view.getY() + 4.0f, 1.5f, view.getHeight() - 8.0f);
        drawCaption (g, label, Rectangle<float> (x - 30.0f, view.getBottom() + 4.0f, 60.0f, 12.0f), text);
    }

    for (float marker : { 0.25f, 0.5f, 0.75f })
    {
        // Markers are placed as fractions of the trimmed region, not of the whole wave: 0.25 lands
        // at 0.22 + 0.52 * 0.25 = 0.35 of the width.
        const float x = waveArea.getX() + waveArea.getWidth() * (regionStart + (regionEnd - regionStart) * marker);
        Path flag;
        flag.addTriangle (x - 4.0f, view.getY() + 6.0f, x + 4.0f, view.getY() + 6.0f, x, view.getY() + 12.0f);
        g.setColour (accent);
        g.fillPath (flag);
        g.setColour (accent.withAlpha (0.4f));
        // The line starts at the flag's lower tip, 12 units down, and stops 6 units above the
        // view's bottom.
        g.fillRect (x - 0.4f, view.getY() + 12.0f, 0.8f, view.getHeight() - 18.0f);
    }

    auto drop = Rectangle<float> (area.getX() + 4.0f, area.getBottom() - 50.0f, area.getWidth() - 8.0f, 40.0f);
    Path border;
    border.addRoundedRectangle (drop.reduced (0.5f), 5.0f);
    Path dashed;
    const float dashes[] = { 5.0f, 4.0f };
    PathStrokeType (1.0f).createDashedStroke (dashed, border, dashes, 2);
    g.setColour (textDim.withAlpha (0.8f));
    g.fillPath (dashed);
    g.setColour (text);
    g.setFont (uiFont (12.0f));
    g.drawText ("Drop WAV, AIFF, FLAC, MP3 or Ogg files here", drop, Justification::centred);
}

void drawFracturePage (Graphics& g, Rectangle<float> area)
{
    const float top = area.getY() + 40.0f;
    const char* labels[] = { "PROBE", "MAG", "FRAGMENT", "PITCH" };
    // Matches labels by index; the loop below reads four of each.
    const float values[] = { 0.35f, 0.6f, 0.45f, 0.5f };

    // The centres fall at 12.5, 37.5, 62.5 and 87.5 % of the width, the middles of four equal
    // columns.
    for (int i = 0; i < 4; ++i)
        drawKnob (g, { area.getX() + area.getWidth() * (0.125f + 0.25f * (float) i), top + 20.0f }, 26.0f, values[i], labels[i]);

    auto timeline = Rectangle<float> (area.getX() + 4.0f, area.getY() + 130.0f, area.getWidth() - 8.0f, 170.0f);
    drawBox (g, timeline);
    drawCaption (g, "GRAINS", timeline.translated (0.0f, -16.0f).withHeight (12.0f), textDim, Justification::centredLeft);

    auto lane = timeline.reduced (12.0f, 16.0f);
    g.setColour (outline.withAlpha (0.6f));
    g.fillRect (lane.getX(), lane.getBottom(), lane.getWidth(), 0.8f);

    // Seeded for a repeatable picture. Each grain takes three numbers, for width, height and skew,
    // in that order; reordering them would redraw all the grains.
    Random random (99);

    for (int i = 0; i < 14; ++i)
    {
        const float width = lane.getWidth() * (0.12f + 0.1f * random.nextFloat());
        // Spreading the free space, lane width minus grain width, over i / 13 puts the first grain
        // flush left and the last flush right, with none outside the lane. The 13 is the grain
        // count less one and must follow it.
        const float x = lane.getX() + (lane.getWidth() - width) * (float) i / 13.0f;
        const float height = lane.getHeight() * (0.45f + 0.5f * random.nextFloat());
        // Stays between 0.3 and 0.7, so neither division in the shape below can be by zero.
        const float skew = 0.3f + 0.4f * random.nextFloat();

        Path window;
        window.startNewSubPath (x, lane.getBottom());
        for (int s = 1; s <= 40; ++s)
        {
            const float t = (float) s / 40.0f;
            // Two half cosines joined at the peak: the first rises from 0 to 1 as t reaches skew,
            // the second falls back to 0 at t = 1. Both give 1 where they meet, so the outline has
            // no step.
            const float shape = t < skew ? 0.5f - 0.5f * std::cos (MathConstants<float>::pi * t / skew)
                                         : 0.5f + 0.5f * std::cos (MathConstants<float>::pi * (t - skew) / (1.0f - skew));
            window.lineTo (x + t * width, lane.getBottom() - shape * height);
        }
        window.closeSubPath();

        // i % 3 cycles the strength through 0.35, 0.6 and 0.85, which keeps overlapping neighbours
        // apart.
        const float alpha = 0.35f + 0.5f * (float) (i % 3) / 2.0f;
        g.setColour (accent.withAlpha (alpha * 0.16f));
        g.fillPath (window);
        g.setColour (accent.withAlpha (alpha));
        g.strokePath (window, PathStrokeType (1.1f));
    }

    drawCaption (g, "length = FRAGMENT      pitch = PITCH      place = PROBE x MAG",
                 Rectangle<float> (area.getX(), timeline.getBottom() + 10.0f, area.getWidth(), 14.0f));
}

void drawGrainCloudPage (Graphics& g, Rectangle<float> area)
{
    // Leaves 40 units of height for the axis caption and 90 of width for the knobs and the
    // vertical caption. Here that is the smaller of 316 and 292, so the width decides.
    const float side = juce::jmin (area.getHeight() - 40.0f, area.getWidth() - 90.0f);
    auto pad = Rectangle<float> (area.getX() + 20.0f, area.getY() + 8.0f, side, side);
    drawBox (g, pad);

    const auto c = pad.getCentre();
    // The same share of the side as in makeReticle, with four rings again, so this page resembles
    // the real pad.
    const float r = side * 0.45f;

    for (int ring = 1; ring <= 4; ++ring)
    {
        const float rr = r * (float) ring / 4.0f;
        g.setColour (accent.withAlpha (0.16f));
        g.drawEllipse (c.x - rr, c.y - rr, rr * 2.0f, rr * 2.0f, 0.8f);
    }

    g.setColour (accent.withAlpha (0.2f));
    g.fillRect (c.x - r, c.y - 0.4f, r * 2.0f, 0.8f);
    g.fillRect (c.x - 0.4f, c.y - r, 0.8f, r * 2.0f);

    Random random (7);

    for (int i = 0; i < 70; ++i)
    {
        const float angle = random.nextFloat() * MathConstants<float>::twoPi;
        // The square root spreads the points evenly over the disc's area; a plain random radius
        // would crowd them at the centre. The factor 0.95 leaves room for the largest grain, of
        // radius 3, inside the outer ring.
        const float distance = r * std::sqrt (random.nextFloat()) * 0.95f;
        const float size = 2.0f + random.nextFloat() * 4.0f;
        g.setColour (accent.withAlpha (0.15f + 0.6f * random.nextFloat()));
        g.fillEllipse (c.x + std::cos (angle) * distance - size * 0.5f, c.y + std::sin (angle) * distance - size * 0.5f,
                       size, size);
    }

    const Point<float> dot { pad.getX() + pad.getWidth() * 0.64f, pad.getY() + pad.getHeight() * 0.36f };
    // The largest halo comes first and the smaller ones go on top, with radii 17, 13 and 9, so the
    // glow builds up towards the dot.
    for (int halo = 3; halo >= 1; --halo)
    {
        const float hr = 5.0f + 4.0f * (float) halo;
        g.setColour (accent.withAlpha (0.08f * (float) (4 - halo)));
        g.fillEllipse (dot.x - hr, dot.y - hr, hr * 2.0f, hr * 2.0f);
    }
    g.setColour (accent);
    g.fillEllipse (dot.x - 5.5f, dot.y - 5.5f, 11.0f, 11.0f);
    g.setColour (Colours::white.withAlpha (0.8f));
    g.drawEllipse (dot.x - 5.5f, dot.y - 5.5f, 11.0f, 11.0f, 1.0f);

    g.setColour (textDim.withAlpha (0.7f));
    // Guide lines run from the dot to the pad's lower and left edges, where the axis captions
    // stand. They start 8 units from the dot's centre and stop 4 short of the edge.
    g.fillRect (dot.x - 0.4f, dot.y + 8.0f, 0.8f, pad.getBottom() - dot.y - 12.0f);
    g.fillRect (pad.getX() + 4.0f, dot.y - 0.4f, dot.x - pad.getX() - 12.0f, 0.8f);

    drawCaption (g, "MACRO X", Rectangle<float> (pad.getX(), pad.getBottom() + 6.0f, pad.getWidth(), 12.0f));
    // Saving the state confines the rotation to this caption. Without the restore below, the two
    // knobs would be drawn rotated as well.
    g.saveState();
    g.addTransform (AffineTransform::rotation (-MathConstants<float>::halfPi, pad.getX() - 10.0f, pad.getCentreY()));
    // The text box is centred on the pivot of the rotation, so turning it gives an upright strip
    // as long as the pad, just to its left.
    drawCaption (g, "MACRO Y", Rectangle<float> (pad.getX() - 10.0f - pad.getHeight() * 0.5f, pad.getCentreY() - 6.0f,
                                                 pad.getHeight(), 12.0f));
    g.restoreState();

    // Halfway between the pad's right edge and the area's, so the knobs stay centred in the space
    // left over.
    const float knobX = pad.getRight() + (area.getRight() - pad.getRight()) * 0.5f;
    drawKnob (g, { knobX, pad.getY() + pad.getHeight() * 0.28f }, 24.0f, 0.3f, "M1");
    drawKnob (g, { knobX, pad.getY() + pad.getHeight() * 0.72f }, 24.0f, 0.7f, "M2");
}

void drawConduitPage (Graphics& g, Rectangle<float> area)
{
    const char* units[] = { "FILTER", "EQ", "DELAY", "SPACE", "COMP" };
    const float boxWidth = 56.0f, boxHeight = 46.0f;
    // What remains of the width after five boxes is split over the four spaces between them: (382
    // - 8 - 280) / 4 = 23.5 units.
    const float gap = (area.getWidth() - 8.0f - 5.0f * boxWidth) / 4.0f;
    const float y = area.getY() + 80.0f;

    for (int i = 0; i < 5; ++i)
    {
        auto box = Rectangle<float> (area.getX() + 4.0f + (boxWidth + gap) * (float) i, y, boxWidth, boxHeight);

        // Comes before the dragged unit's branch, whose continue would otherwise skip the arrow
        // that leaves its empty place. With 3 units free at both ends the arrow is 17.5 long.
        if (i < 4)
            drawArrow (g, { box.getRight() + 3.0f, box.getCentreY() }, { box.getRight() + gap - 3.0f, box.getCentreY() },
                       outline.brighter (0.4f));

        if (i == 2)
        {
            // The unit being dragged: lifted out of the chain, its place shown dashed.
            Path slot;
            slot.addRoundedRectangle (box.reduced (0.5f), 4.0f);
            Path dashed;
            const float dashes[] = { 3.0f, 3.0f };
            PathStrokeType (1.0f).createDashedStroke (dashed, slot, dashes, 2);
            g.setColour (textDim.withAlpha (0.7f));
            g.fillPath (dashed);

            auto lifted = box.translated (18.0f, -44.0f);
            // An extra, deeper shadow below the one drawBox adds, to make the unit look raised
            // above the chain.
            g.setColour (Colours::black.withAlpha (0.45f));
            g.fillRoundedRectangle (lifted.translated (3.0f, 6.0f), 5.0f);
            drawBox (g, lifted, true);
            drawCaption (g, units[i], lifted, accent);
            continue;
        }

        drawBox (g, box);
        drawCaption (g, units[i], box, text);
    }

    auto output = Rectangle<float> (area.getX() + 4.0f, y + 110.0f, area.getWidth() - 8.0f, 70.0f);
    drawBox (g, output);
    // removeFromTop also shortens output by 26 units, so the frame has to be drawn before this
    // call and the meter area taken after it.
    drawCaption (g, "WIDTH + PAN   >   OUTPUT GAIN   >   LIMITER", output.removeFromTop (26.0f), textDim);

    auto meter = output.reduced (16.0f, 12.0f);

    for (int channel = 0; channel < 2; ++channel)
    {
        // The first bar takes half of the meter's height and the second all of what is left, which
        // is the same amount, so the bars are equal.
        auto bar = meter.removeFromTop (meter.getHeight() * (channel == 0 ? 0.5f : 1.0f)).reduced (0.0f, 2.0f);
        g.setColour (Colour (0xff050606));
        g.fillRoundedRectangle (bar, 2.0f);
        const float level = channel == 0 ? 0.72f : 0.64f;
        // The gradient spans the whole bar, not just the filled part, so the lower level ends in a
        // darker tone than the higher one.
        g.setGradientFill (ColourGradient (accent.darker (0.6f), bar.getX(), 0.0f, accent.brighter (0.3f), bar.getRight(), 0.0f, false));
        g.fillRoundedRectangle (bar.withWidth (bar.getWidth() * level), 2.0f);
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: nalvo_make_images <resources/images folder>\n";
        return 1;
    }

    // A relative argument is resolved against the current folder; an absolute path is used as it
    // is.
    const File root (File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const auto panel = root.getChildFile ("panel");
    const auto tutorial = root.getChildFile ("tutorial");
    // Combined with &=, which does not short-circuit. All the pictures are attempted even after
    // one fails, and any failure makes the exit code 1.
    bool ok = true;

    // The file name carries the pixel size as plain text, so it does not follow a change to the
    // design size or pixelScale.
    ok &= savePng (makeFrontPlate(), panel.getChildFile ("nalvo_dual_metal_frontplate_1828x1370_2.png"));

    // Rendered once and saved under two names, so both layers hold the same picture.
    const auto overlay = makeOverlay();
    ok &= savePng (overlay, panel.getChildFile ("nalvo_overlay_layer_2.png"));
    ok &= savePng (overlay, panel.getChildFile ("nalvo_overlay_layer_4.png"));
    ok &= savePng (makeReticle(), panel.getChildFile ("grain_cloud_reticle_alpha.png"));

    // The page number and the number in the file name are given separately and have to be kept in
    // step. A blank line in the body, written as two newlines, separates its paragraphs.
    ok &= savePng (makePage (1, "Modulation",
                             "Pick a modulator in the Mod Engine, then hold Ctrl and drag any knob to set how far "
                             "the modulator moves it.\n\nThe Targets list shows where the selected modulator goes; "
                             "Sources lists what moves the last knob you touched. Hold Shift for fine steps.",
                             drawModulationPage),
                   tutorial.getChildFile ("01-modulation.png"));
    ok &= savePng (makePage (2, "Material Workbench",
                             "Drop an audio file on a layer, or choose one from the library. Each of the six layers "
                             "plays its own material.\n\nDrag Start and End to trim the region that grains are taken "
                             "from, and place markers to tie fragments to the sound's own hits.",
                             drawWorkbenchPage),
                   tutorial.getChildFile ("02-workbench.png"));
    ok &= savePng (makePage (3, "Fracture Engine",
                             "Probe moves the magnified region through the trimmed material; Magnify zooms in on a "
                             "smaller part of it.\n\nFragment sets how long each grain lasts and Pitch shifts it in "
                             "semitones. These controls offset every layer at once.",
                             drawFracturePage),
                   tutorial.getChildFile ("03-fracture.png"));
    ok &= savePng (makePage (4, "Grain Cloud",
                             "Drag the dot to move Macro X and Macro Y together; M1 and M2 are two more macros for "
                             "your own routings.\n\nEvery new grain flashes in the cloud, placed by its layer, "
                             "position and pan, so you can see the texture you play.",
                             drawGrainCloudPage),
                   tutorial.getChildFile ("04-grain-cloud.png"));
    ok &= savePng (makePage (5, "Conduit",
                             "The effects run as one chain: Filter, EQ, Delay, Space and Compressor.\n\nDrag a unit "
                             "to a new place to change the order; the change fades through without a click. Width, "
                             "pan, output gain and the limiter follow the chain.",
                             drawConduitPage),
                   tutorial.getChildFile ("05-conduit.png"));

    return ok ? 0 : 1;
}
