/*
 * Paints bevelled metal ring frames and round state plates with their glyphs. makeRingSegmentFrame
 * builds a frame's paths, and MetalFrameCache::draw renders them through drawMetalFrame into an
 * image that it reuses until its key changes. State plates are painted directly: drawStateGlow
 * draws a whole plate, or the parts below and above a pulse that drawStateGlowPulse puts on a
 * LiveCanvas. Both routes take pulse colours, rim widths and insets from the same helpers, so a
 * split plate matches a whole one. Glyph paths are parsed on first use and kept for later paints.
 */
#include "ui/kit/MetalFrames.h"

#include <cmath>

#include "ui/kit/LiveCanvas.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
// Part of the key of MetalFrameCache, so the floats are compared exactly. A style field that
// affects the drawing but is left out here would let the cache keep showing an image made with its
// old value.
bool MetalFrameStyle::operator== (const MetalFrameStyle& o) const noexcept
{
    return depth == o.depth && lineWidth == o.lineWidth && lightAngle == o.lightAngle
           && baseBrightness == o.baseBrightness && outerEdgeAlpha == o.outerEdgeAlpha
           && innerEdgeAlpha == o.innerEdgeAlpha && bevelAlpha == o.bevelAlpha && shadowOpacity == o.shadowOpacity
           && shadowRadius == o.shadowRadius && shadowOffsetX == o.shadowOffsetX && shadowOffsetY == o.shadowOffsetY
           && accentMix == o.accentMix && whiteMix == o.whiteMix && recessAccentAlpha == o.recessAccentAlpha
           && segmentGap == o.segmentGap;
}

bool MetalFrameGeometry::operator== (const MetalFrameGeometry& o) const noexcept
{
    // juce::Path compares its winding rule and its element data exactly.
    return outline == o.outline && outerEdge == o.outerEdge && innerEdge == o.innerEdge && outerBevel == o.outerBevel
           && innerBevel == o.innerBevel && recess == o.recess && caps == o.caps;
}

namespace nalvoui
{
const MetalFrameStyle metalFrameStyle {};

namespace
{
juce::PathStrokeType roundStroke (float width)
{
    return juce::PathStrokeType (width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
}

// Angles run clockwise from twelve o'clock, as in Path::addCentredArc, so the points meet the ends
// of its arcs: angle 0 gives (x, y - radius) and pi / 2 gives (x + radius, y).
juce::Point<float> polar (juce::Point<float> centre, float radius, float angle)
{
    return { centre.x + radius * std::sin (angle), centre.y - radius * std::cos (angle) };
}

juce::Path arcPath (juce::Point<float> centre, float radius, float from, float to)
{
    juce::Path p;
    // The last argument starts a new sub-path; without it the arc would be joined by a line to the
    // path's current position.
    p.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, from, to, true);
    return p;
}

// Checked before gradients and strokes are built, since building a stroke is wasted work when
// nothing of it can show.
bool nothingToDraw (juce::Graphics& g, const juce::Path& path)
{
    return path.isEmpty() || g.isClipEmpty();
}

void strokeWithGradient (juce::Graphics& g, const juce::Path& path, float width, juce::ColourGradient gradient)
{
    if (nothingToDraw (g, path))
        return;

    g.setGradientFill (std::move (gradient));
    g.strokePath (path, roundStroke (width));
}
} // namespace

// Returns a linear gradient across the area's centre, with colour1 on the side the angle points
// away from and colour2 on the side it points to. With y running down, 0 degrees goes left to
// right and 90 goes top to bottom.
juce::ColourGradient lightGradient (juce::Rectangle<float> area, float lightAngleDegrees, juce::Colour colour1,
                                    juce::Colour colour2)
{
    const float theta = juce::degreesToRadians (lightAngleDegrees);
    // Half the extent of the rectangle projected on the light direction, so the end colours fall
    // on its outermost corners or edges at every angle. For 100 x 40, 0 degrees gives 50, 90
    // degrees gives 20 and 45 degrees gives about 49.5.
    const float half = (std::abs (std::sin (theta)) * area.getHeight() + std::abs (std::cos (theta)) * area.getWidth())
                       / 2.0f;
    const auto c = area.getCentre();
    const juce::Point<float> d (half * std::cos (theta), half * std::sin (theta));
    return juce::ColourGradient (colour1, c - d, colour2, c + d, false);
}

// Builds the paths in the caller's coordinates with angles in radians. The recess is left empty,
// and drawMetalFrame then draws none unless the caller fills it in.
MetalFrameGeometry makeRingSegmentFrame (juce::Point<float> centre, float innerRadius, float outerRadius,
                                         float startAngle, float endAngle, bool fullRing)
{
    MetalFrameGeometry geometry;

    auto& body = geometry.outline;
    // One closed contour: out along the outer arc, across to the inner radius at endAngle, back
    // along the inner arc and shut at startAngle. The inner arc must run backwards and continue
    // the sub-path (false), or the band would not be a single outline.
    body.addCentredArc (centre.x, centre.y, outerRadius, outerRadius, 0.0f, startAngle, endAngle, true);
    body.lineTo (polar (centre, innerRadius, endAngle));
    body.addCentredArc (centre.x, centre.y, innerRadius, innerRadius, 0.0f, endAngle, startAngle, false);
    body.closeSubPath();

    // The edge lines sit 0.3 and the bevels 1.6 inside the metal. Radii 30 and 50 give edges at
    // 30.3 and 49.7 and bevels at 31.6 and 48.4.
    geometry.outerEdge = arcPath (centre, outerRadius - 0.3f, startAngle, endAngle);
    geometry.innerEdge = arcPath (centre, innerRadius + 0.3f, startAngle, endAngle);
    geometry.outerBevel = arcPath (centre, outerRadius - 1.6f, startAngle, endAngle);
    geometry.innerBevel = arcPath (centre, innerRadius + 1.6f, startAngle, endAngle);

    // A full ring has no open ends, so it gets no caps; otherwise a side face and a highlight
    // would appear at the seam where the arcs meet.
    if (! fullRing)
        for (float angle : { startAngle, endAngle })
            geometry.caps.emplace_back (polar (centre, innerRadius, angle), polar (centre, outerRadius, angle));

    return geometry;
}

// Paints from back to front: drop shadow, lip, end faces, body, recess, then the fine lines
// clipped to the body. Each step covers part of the one before, so the order matters. The shadow
// and lip reach outside the outline, and the caller's area has to leave room for them.
void drawMetalFrame (const juce::Component* component, juce::Graphics& g, const MetalFrameGeometry& geometry)
{
    if (! metalFramesEnabled || geometry.outline.isEmpty())
        return;

    const auto& s = metalFrameStyle;
    const auto bounds = geometry.outline.getBounds();
    // Every gradient of the body uses the bounds of the whole outline, so highlights on separate
    // edges line up as if lit by one source.
    const auto light = [&] (juce::Colour c1, juce::Colour c2) { return lightGradient (bounds, s.lightAngle, c1, c2); };

    // The neutral colour is pulled towards the accent first and then towards white, so whiteMix
    // also thins out the accent already mixed in.
    const auto m = accentColourFor (component, neutralLight)
                       .interpolatedWith (accentColourFor (component, accent), s.accentMix)
                       .interpolatedWith (white, s.whiteMix);
    // Only the brightness is scaled, keeping hue and saturation; the cap at 1 keeps a
    // baseBrightness above 1 within the range Colour expects.
    const juce::Colour base (m.getHue(), m.getSaturation(), juce::jmin (m.getBrightness() * s.baseBrightness, 1.0f),
                             m.getAlpha());

    // A DropShadow needs a radius above zero, hence the minimum of 1.
    if (! g.isClipEmpty())
        juce::DropShadow (shadow.withAlpha (s.shadowOpacity), juce::jmax (s.shadowRadius, 1),
                          { s.shadowOffsetX, s.shadowOffsetY })
            .drawForPath (g, geometry.outline);

    // The lip: the body's dark underside, seen below it.
    g.setColour (shadow.withAlpha ((juce::uint8) 242));
    // The same outline moved down by the depth. The body is filled over it later, leaving just the
    // strip that sticks out below.
    g.fillPath (geometry.outline, juce::AffineTransform::translation (0.0f, s.depth));

    // Joins each open end to the lip with a four-sided face. A cap from (10, 20) to (30, 20) with
    // depth 4 gives corners (10, 20), (30, 20), (30, 24) and (10, 24); a vertical cap gives a face
    // without area, since the shift is vertical too.
    for (const auto& cap : geometry.caps)
    {
        const auto p1 = cap.getStart(), p2 = cap.getEnd();
        const juce::Point<float> down (0.0f, s.depth);
        juce::Path face;
        face.startNewSubPath (p1);
        face.lineTo (p2);
        face.lineTo (p2 + down);
        face.lineTo (p1 + down);
        face.closeSubPath();
        g.setGradientFill (juce::ColourGradient (base.darker (1.7f), p1, shadow, p2 + down, false));
        g.fillPath (face);
    }

    // darker (n) multiplies the colour channels by 1 / (1 + n), so the stops run 0.4, 0.25, 0.125,
    // 0.33, 0.11 and 0.17 of the base. The rise in the middle, between two darker bands, makes the
    // face read as polished metal.
    auto faceGradient = light (base.darker (1.5f), base.darker (5.0f));
    faceGradient.addColour (0.16, base.darker (3.0f));
    faceGradient.addColour (0.38, base.darker (7.0f));
    faceGradient.addColour (0.52, base.darker (2.0f));
    faceGradient.addColour (0.69, base.darker (8.0f));
    g.setGradientFill (faceGradient);
    g.fillPath (geometry.outline);

    // Comes before the clip and the edge lines, so those lines stay visible over the recess.
    drawMetalFrameShadow (component, g, geometry.recess);

    // The clip cuts off the half of a stroke that would spill past the metal; the saved state
    // gives the caller its own clip back on return.
    juce::Graphics::ScopedSaveState saved (g);
    g.reduceClipRegion (geometry.outline);

    strokeWithGradient (g, geometry.outerEdge, s.lineWidth,
                        light (base.brighter (0.2f).withAlpha (s.outerEdgeAlpha), shadow.withAlpha ((juce::uint8) 230)));
    // Dark and light are swapped against the outer edge: where the outer rim catches the light,
    // the inner rim lies in shadow, which gives the band its thickness.
    strokeWithGradient (g, geometry.innerEdge, s.lineWidth * 0.9f,
                        light (shadow.withAlpha ((juce::uint8) 242), base.withAlpha (s.innerEdgeAlpha)));

    if (! nothingToDraw (g, geometry.outerBevel))
    {
        g.setColour (shadow.withAlpha ((juce::uint8) 166));
        g.strokePath (geometry.outerBevel, roundStroke (s.lineWidth * 0.65f));
    }

    strokeWithGradient (g, geometry.innerBevel, s.lineWidth * 0.55f,
                        light (base.withAlpha (s.bevelAlpha), base.withAlpha ((juce::uint8) 8)));

    g.setColour (base.withAlpha (s.innerEdgeAlpha));

    // These lines lie exactly on the outline's ends, so the clip leaves about half of their width,
    // on the metal side.
    for (const auto& cap : geometry.caps)
    {
        juce::Path line;
        line.startNewSubPath (cap.getStart());
        line.lineTo (cap.getEnd());
        g.strokePath (line, roundStroke (s.lineWidth * 0.8f));
    }
}

// Darkens a sunken shape and rims it, using the shape's own bounds for the light. It checks the
// switch and the path itself because it can be called without drawMetalFrame. The rim is centred
// on the shape's edge and so reaches 0.4 line widths outside it.
void drawMetalFrameShadow (const juce::Component* component, juce::Graphics& g, const juce::Path& shape)
{
    if (! metalFramesEnabled || nothingToDraw (g, shape))
        return;

    const auto& s = metalFrameStyle;
    const auto bounds = shape.getBounds();

    g.setGradientFill (lightGradient (bounds, s.lightAngle, shadow, frameDark.darker (0.45f)));
    g.fillPath (shape);

    strokeWithGradient (g, shape, s.lineWidth * 0.8f,
                        lightGradient (bounds, s.lightAngle, shadow.withAlpha ((juce::uint8) 242),
                                       accentColourFor (component, accent).withAlpha (s.recessAccentAlpha)));
}
} // namespace nalvoui

// Draws the frame from the cached image, rebuilding it first if anything it depends on has
// changed. newArea is in the component's coordinates and crops the result, so it must enclose the
// shadow and lip as well as the outline.
void MetalFrameCache::draw (const juce::Component& component, juce::Graphics& g, juce::Rectangle<int> newArea,
                            const MetalFrameGeometry& newGeometry)
{
    using namespace nalvoui;

    if (! metalFramesEnabled || newArea.getWidth() <= 0 || newArea.getHeight() <= 0)
        return;

    // Never below 1, so a view scaled down shrinks a full-size image instead of caching a coarse
    // one.
    const float newScale = juce::jmax (g.getInternalContext().getPhysicalPixelScaleFactor(), 1.0f);
    // The colours drawMetalFrame and drawMetalFrameShadow read. A further colour used there has to
    // be added here, or a theme change would leave the old image in place.
    const std::array<juce::Colour, 5> colours { accentColourFor (&component, accent),
                                                accentColourFor (&component, neutralLight), frameDark, shadow, white };

    if (! image.isValid() || newArea != area || newScale != scale || newGeometry != geometry
        || metalFrameStyle != style || colours != keyColours)
    {
        // Rounded up so a fractional size keeps its last column and row: 101 units at scale 1.5
        // need 151.5 pixels and get 152.
        const int w = (int) std::ceil ((float) newArea.getWidth() * newScale);
        const int h = (int) std::ceil ((float) newArea.getHeight() * newScale);
        juce::Image fresh (juce::Image::ARGB, w, h, true, juce::SoftwareImageType());

        {
            juce::Graphics ig (fresh);
            // Maps the area's top left to pixel (0, 0), so the geometry needs no shifting. With
            // the area at (10, 20) and scale 2, the point (15, 20) lands on pixel (10, 0).
            ig.addTransform (juce::AffineTransform (newScale, 0.0f, (float) -newArea.getX() * newScale, 0.0f, newScale,
                                                    (float) -newArea.getY() * newScale));
            drawMetalFrame (&component, ig, newGeometry);
        }

        // The key is stored together with the image it describes; updating one without the other
        // would make the comparison above accept a stale picture.
        image = fresh;
        area = newArea;
        scale = newScale;
        geometry = newGeometry;
        style = metalFrameStyle;
        keyColours = colours;
    }

    // The inverse of the transform used for rendering: at scale 2 and area (10, 20), pixel (10, 0)
    // returns to (15, 20).
    if (! g.isClipEmpty())
        g.drawImageTransformed (image, juce::AffineTransform (1.0f / scale, 0.0f, (float) area.getX(), 0.0f,
                                                              1.0f / scale, (float) area.getY()));
}

namespace nalvoui
{
// Swings between 0 and 1, starting at 0.5, with a period of 2 pi / 0.009, about 698 ms.
float soloPulse (double milliseconds) noexcept
{
    return 0.5f + 0.5f * std::sin ((float) milliseconds * 0.009f);
}

StateGlowAlphas stateGlowAlphas (int playbackState, bool hasMaterial, bool hovered, float pulse) noexcept
{
    const bool solo = playbackState == 3;
    // States 1 and 2 dim the plate, as does a lack of material. In state 3 only the lack of
    // material can make this true.
    const bool dim = ! hasMaterial || playbackState == 1 || playbackState == 2;

    if (solo)
        return dim ? StateGlowAlphas { 0.5f + 0.5f * pulse, 0.28f, 0.14f }
                   : StateGlowAlphas { 0.5f + 0.5f * pulse, 0.5f + 0.36f * pulse, hovered ? 0.3f : 0.2f };

    // Hovering changes nothing on a dim plate.
    if (dim)
        return { 0.34f, 0.28f, 0.14f };

    return { hovered ? 0.95f : 0.7f, hovered ? 0.68f : 0.42f, hovered ? 0.3f : 0.2f };
}

// Returns strokes already converted to an outline, to be filled rather than stroked. Scaling it to
// a box therefore scales its line thickness too.
const juce::Path& alertGlyphPath()
{
    static const juce::Path path = []
    {
        const auto hexagon = juce::Drawable::parseSVGPath (
            "M12 7.75V13 "
            "M21.08 8.58003V15.42C21.08 16.54 20.48 17.58 19.51 18.15 "
            "L13.57 21.58C12.6 22.14 11.4 22.14 10.42 21.58L4.47998 18.15 "
            "C3.50998 17.59 2.90997 16.55 2.90997 15.42V8.58003 "
            "C2.90997 7.46003 3.50998 6.41999 4.47998 5.84999L10.42 2.42 "
            "C11.39 1.86 12.59 1.86 13.57 2.42L19.51 5.84999 "
            "C20.48 6.41999 21.08 7.45003 21.08 8.58003Z");
        // A line only 0.1 long; the round caps of its 2.0 wide stroke turn it into a dot.
        const auto dot = juce::Drawable::parseSVGPath ("M12 16.2V16.2999");

        juce::Path mark, dotMark;
        roundStroke (1.5f).createStrokedPath (mark, hexagon);
        roundStroke (2.0f).createStrokedPath (dotMark, dot);
        mark.addPath (dotMark);
        return mark;
    }();

    return path;
}

juce::AffineTransform glyphArtboardTransform (juce::Rectangle<float> area)
{
    const float u = juce::jmin (area.getWidth(), area.getHeight()) / 74.0f;
    const auto c = area.getCentre();
    return juce::AffineTransform::translation (-71.0f, -66.0f).scaled (u).translated (c.x, c.y);
}

void drawGlyphParts (juce::Graphics& g, juce::Rectangle<float> area, std::initializer_list<GlyphRing> rings,
                     std::initializer_list<GlyphPass> passes, std::initializer_list<GlyphDot> dots)
{
    // The same factor as in glyphArtboardTransform, needed separately because radii and stroke
    // widths do not pass through the transform. The two must stay equal.
    const float u = juce::jmin (area.getWidth(), area.getHeight()) / 74.0f;

    if (u <= 0.0f)
        return;

    const auto toArea = glyphArtboardTransform (area);
    const auto map = [&] (float x, float y) { return juce::Point<float> (x, y).transformedBy (toArea); };

    for (const auto& ring : rings)
    {
        const auto c = map (ring.x, ring.y);
        const float r = ring.radius * u;
        g.setColour (ring.colour);
        g.drawEllipse (c.x - r, c.y - r, 2.0f * r, 2.0f * r, ring.width * u);
    }

    for (const auto& pass : passes)
    {
        if (pass.path.isEmpty())
            continue;

        g.setColour (pass.colour);
        // strokePath transforms the path before stroking it, so the width has to be scaled by
        // hand: 7.2 at a factor of 0.5 is 3.6.
        g.strokePath (pass.path, roundStroke (pass.width * u), toArea);
    }

    for (const auto& dot : dots)
    {
        const auto c = map (dot.x, dot.y);
        const float r = dot.radius * u;
        g.setColour (dot.colour);
        g.fillEllipse (c.x - r, c.y - r, 2.0f * r, 2.0f * r);
    }
}

void drawLayerGlyph (juce::Graphics& g, int glyph, juce::Rectangle<float> area, const GlyphColours& colours)
{
    // Entries of thick and thin with the same index belong to one glyph. Entry 1 is empty because
    // that glyph's heavy stroke is a circle, passed as a ring below; drawGlyphParts skips empty
    // paths.
    static const std::array<juce::Path, 6> thick {
        juce::Drawable::parseSVGPath ("M46,83 C59,43 83,43 96,83"),
        juce::Path(),
        juce::Drawable::parseSVGPath ("M49,43 C64,57 78,57 93,43 M49,89 C64,75 78,75 93,89"),
        juce::Drawable::parseSVGPath ("M47,49 C60,38 82,38 95,49 C84,62 58,62 47,49"),
        juce::Drawable::parseSVGPath ("M51,88 C59,61 77,43 95,38"),
        juce::Drawable::parseSVGPath ("M71,35 L97,80 L45,80 Z"),
    };
    static const std::array<juce::Path, 6> thin {
        juce::Drawable::parseSVGPath ("M52,53 C65,73 77,73 90,53"),
        juce::Drawable::parseSVGPath ("M53,66 C62,54 80,54 89,66"),
        juce::Drawable::parseSVGPath ("M48,66 L94,66"),
        juce::Drawable::parseSVGPath ("M47,83 C60,94 82,94 95,83 C84,70 58,70 47,83"),
        juce::Drawable::parseSVGPath ("M48,60 C65,67 81,63 94,50"),
        juce::Drawable::parseSVGPath ("M56,56 C64,64 78,64 86,56"),
    };

    // Keeps the array lookups in range: -1 draws glyph 0 and 9 draws glyph 5, which is the default
    // case.
    glyph = juce::jlimit (0, 5, glyph);
    const auto bright = colours.stroke.brighter (0.22f);
    const auto dot = colours.dot;
    const GlyphPass strokes { thick[(size_t) glyph], 7.2f, colours.stroke };
    const GlyphPass details { thin[(size_t) glyph], 1.8f, colours.detail };

    switch (glyph)
    {
        case 0:
            drawGlyphParts (g, area, {}, { strokes, details },
                            { { 46, 83, 3.584f, bright }, { 96, 83, 3.584f, bright }, { 71, 46, 2.912f, dot } });
            break;
        case 1:
            drawGlyphParts (g, area, { { 71, 66, 27, 7.2f, colours.stroke } }, { strokes, details },
                            { { 71, 39, 3.584f, bright }, { 71, 66, 2.912f, dot } });
            break;
        case 2:
            drawGlyphParts (g, area, {}, { strokes, details }, { { 71, 43, 3.472f, bright }, { 71, 89, 3.472f, bright } });
            break;
        case 3:
            drawGlyphParts (g, area, {}, { strokes, details },
                            { { 71, 66, 3.584f, bright }, { 71, 49, 2.8f, dot }, { 71, 83, 2.8f, dot } });
            break;
        case 4:
            drawGlyphParts (g, area, {}, { strokes, details },
                            { { 51, 88, 3.472f, bright }, { 95, 38, 3.472f, bright }, { 48, 60, 2.8f, dot } });
            break;
        default:
            // Multiplies the alpha the dot colour already has, so the ring fades with the glyph:
            // 0.5 becomes 0.34.
            drawGlyphParts (g, area, { { 71, 66, 35, 1.8f, dot.withAlpha (dot.getFloatAlpha() * 0.68f) } },
                            { strokes, details }, { { 71, 91, 3.584f, bright } });
            break;
    }

}

namespace
{
/** The colours of what the solo pulse changes: the solo fill and the two rims. */
struct StateGlowPulseColours
{
    juce::Colour soloFill, rim, innerRing;
};

// Used by both drawStateGlow and drawStateGlowPulse so their colours cannot drift apart. The
// fill's alpha runs from 0.1 to 0.32 as the pulse goes from 0 to 1; it is drawn only in state 3.
StateGlowPulseColours stateGlowPulseColours (const juce::Component* component, int playbackState, bool hasMaterial,
                                             bool hovered, float pulse)
{
    const bool dim = ! hasMaterial || playbackState == 1 || playbackState == 2;
    const auto alphas = stateGlowAlphas (playbackState, hasMaterial, hovered, pulse);
    return { accentColourFor (component, accent).withAlpha (0.1f + 0.22f * pulse),
             accentColourFor (component, dim ? accentDim : accent).withAlpha (alphas.rim),
             accentColourFor (component, accentDim).withAlpha (alphas.innerRing) };
}

float rimWidth (bool hovered) noexcept
{
    return hovered ? 1.25f : 0.9f;
}

constexpr float innerRingInset = 5.0f, innerRingWidth = 0.7f, haloOutset = 3.0f;
} // namespace

// Reads the clock only in state 3, so a plate in any other state looks the same at every repaint.
void drawStateGlow (const juce::Component* component, juce::Graphics& g, juce::Rectangle<float> area, int layerIndex,
                    int playbackState, bool hasMaterial, bool hovered, bool selected, bool dropTarget, bool missing)
{
    drawStateGlow (component, g, area, layerIndex, playbackState, hasMaterial, hovered, selected, dropTarget, missing,
                   playbackState == 3 ? soloPulse (juce::Time::getMillisecondCounterHiRes()) : 0.0f);
}

// For a split plate, belowPulse gives the shadow and halo, and abovePulse gives the glyph or alert
// mark. Outside state 3 drawStateGlowPulse draws nothing, so the rims then come with abovePulse.
void drawStateGlow (const juce::Component* component, juce::Graphics& g, juce::Rectangle<float> area, int layerIndex,
                    int playbackState, bool hasMaterial, bool hovered, bool selected, bool dropTarget, bool missing,
                    float pulse, StateGlowParts parts)
{
    const bool solo = playbackState == 3;
    // A pulse passed in for another state must not affect the colours.
    pulse = solo ? pulse : 0.0f;
    const bool dim = ! hasMaterial || playbackState == 1 || playbackState == 2;
    const auto main = accentColourFor (component, dim ? accentDim : accent);
    const auto alphas = stateGlowAlphas (playbackState, hasMaterial, hovered, pulse);
    const auto pulseColours = stateGlowPulseColours (component, playbackState, hasMaterial, hovered, pulse);

    const float x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();

    if (parts != StateGlowParts::abovePulse)
    {
        g.setColour (shadow.withAlpha (hovered ? 0.24f : 0.14f));
        g.fillEllipse (x + 1.0f, y + 1.0f, juce::jmax (w - 2.0f, 0.0f), juce::jmax (h - 2.0f, 0.0f));
    }

    const auto halo = area.expanded (haloOutset);

    if ((selected || dropTarget) && parts != StateGlowParts::abovePulse)
    {
        const auto haloColour = accentColourFor (component, dropTarget ? neutralLight : accent);

        // Builds a soft glow from stacked strokes of width 8, 6, 4 and 2 with alpha 0.035 to 0.14,
        // strongest at the centre line. The widest reaches 4 beyond the halo and so 7 beyond the
        // area, which a repaint has to cover.
        for (int i = 1; i <= 4; ++i)
        {
            g.setColour (haloColour.withAlpha (0.035f * (float) i));
            g.drawEllipse (halo, 2.0f * (float) (5 - i));
        }

        g.setColour (accentColourFor (component, dropTarget ? neutralLight : accentBright).withAlpha ((juce::uint8) 242));
        g.drawEllipse (halo, 1.5f);
    }

    if (parts == StateGlowParts::belowPulse)
        return;

    // A pulsing plate's fill and rims come from drawStateGlowPulse when the parts are split.
    if (parts == StateGlowParts::all || ! solo)
    {
        if (solo)
        {
            g.setColour (pulseColours.soloFill);
            g.fillEllipse (halo);
        }

        g.setColour (pulseColours.rim);
        // The half-unit inset keeps most of the rim inside the area; at the hovered width of 1.25
        // it still reaches 0.125 outside.
        g.drawEllipse (x + 0.5f, y + 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), rimWidth (hovered));

        g.setColour (pulseColours.innerRing);
        g.drawEllipse (x + innerRingInset, y + innerRingInset, juce::jmax (w - 2.0f * innerRingInset, 0.0f),
                       juce::jmax (h - 2.0f * innerRingInset, 0.0f), innerRingWidth);
    }

    if (missing)
    {
        const juce::Rectangle<float> box (x + 6.0f, y + 6.0f, juce::jmax (w - 12.0f, 0.0f), juce::jmax (h - 12.0f, 0.0f));

        // Plates of 12 units or less leave no room for the mark, and fitting a path into an empty
        // box would give no usable scale.
        if (box.isEmpty())
            return;

        const auto& alert = alertGlyphPath();
        g.setColour (white.withAlpha ((juce::uint8) 242));
        g.fillPath (alert, alert.getTransformToScaleToFit (box, true, juce::Justification::centred));
        return;
    }

    // Details and dots share 0.78 of the glyph's alpha, so they stay fainter than its main stroke
    // in every state.
    const auto glyphColour = text.withAlpha (0.78f * alphas.glyph);
    drawLayerGlyph (g, layerIndex, area.reduced (hovered ? 6.0f : 6.5f),
                    { main.withAlpha (alphas.glyph), glyphColour, glyphColour });
}

// Draws on the canvas what drawStateGlow leaves out of a split plate in state 3. The radius comes
// from the width alone, so the area should be square. As fillRing forms its own shape, this must
// not be called between beginShape and fillShape.
void drawStateGlowPulse (const juce::Component* component, LiveCanvas& canvas, juce::Rectangle<float> area,
                         int playbackState, bool hasMaterial, bool hovered, float pulse)
{
    if (playbackState != 3)
        return;

    const auto colours = stateGlowPulseColours (component, playbackState, hasMaterial, hovered, pulse);
    const auto centre = area.getCentre();
    const float radius = 0.5f * area.getWidth();
    // Matches the insets of the ellipses in drawStateGlow. For a hovered 40-unit plate the fill's
    // radius is 23, the rim spans 18.875 to 20.125 and the inner ring 14.65 to 15.35.
    const float rim = juce::jmax (radius - 0.5f, 0.0f), inner = juce::jmax (radius - innerRingInset, 0.0f);
    canvas.fillCircle (centre, radius + haloOutset, colours.soloFill);
    canvas.fillRing (centre, rim - 0.5f * rimWidth (hovered), rim + 0.5f * rimWidth (hovered), colours.rim);
    canvas.fillRing (centre, inner - 0.5f * innerRingWidth, inner + 0.5f * innerRingWidth, colours.innerRing);
}
} // namespace nalvoui
} // namespace nalvo
