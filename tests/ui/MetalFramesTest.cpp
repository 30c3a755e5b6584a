/*
 * Checks how metal frames and layer state plates are built and drawn, from the frame outlines and
 * the cached frame image to the solo pulse and the glow strengths. Numeric results are compared
 * directly, while drawing is judged by rendering into images that are then tested for being blank,
 * equal or close. Frames depend on a module-wide switch and on the current theme, so the fixture
 * turns the switch on before a test and restores both afterwards. The last test joins the pieces:
 * a plate split around its pulse and composed on a canvas has to match the plate drawn in one go.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "ui/kit/LiveCanvas.h"
#include "ui/kit/MetalFrames.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
using namespace nalvoui;

constexpr float pi = juce::MathConstants<float>::pi;

juce::Image blankImage (int w = 80, int h = 80)
{
    // The image is cleared on creation and kept in plain memory with the software renderer, so
    // pixel comparisons do not depend on the platform's graphics backend.
    return juce::Image (juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
}

using test::isBlank;
using test::samePixels;

/** Restores the module-wide values the tests change. */
struct MetalFramesTest : ::testing::Test
{
    void SetUp() override { metalFramesEnabled = true; }

    void TearDown() override
    {
        metalFramesEnabled = framesWere;
        // Puts back amber after a test that switched the palette, since the theme would otherwise
        // carry over into later tests.
        applyThemePalette (ThemeId::amber);
    }

    // Initialised while the fixture is constructed, which is before SetUp() turns the switch on,
    // so it holds the earlier value.
    const bool framesWere = metalFramesEnabled;

    juce::Component component;
    // An open segment between radii 20 and 30, centred in the 80 x 80 test image so that no part
    // of it is cut off.
    MetalFrameGeometry ring = makeRingSegmentFrame ({ 40.0f, 40.0f }, 20.0f, 30.0f, 0.2f, 1.4f, false);
};

TEST_F (MetalFramesTest, RingSegmentGeometry)
{
    const juce::Point<float> centre (40.0f, 40.0f);
    const auto open = makeRingSegmentFrame (centre, 20.0f, 30.0f, 0.0f, pi / 2.0f, false);

    // Caps run from the inner to the outer radius, at the start angle (12 o'clock) then the end (3 o'clock).
    ASSERT_EQ (open.caps.size(), 2u);
    EXPECT_NEAR (open.caps[0].getStartX(), 40.0f, 1.0e-4f);
    EXPECT_NEAR (open.caps[0].getStartY(), 20.0f, 1.0e-4f);
    EXPECT_NEAR (open.caps[0].getEndY(), 10.0f, 1.0e-4f);
    EXPECT_NEAR (open.caps[1].getStartX(), 60.0f, 1.0e-4f);
    EXPECT_NEAR (open.caps[1].getEndX(), 70.0f, 1.0e-4f);
    EXPECT_NEAR (open.caps[1].getEndY(), 40.0f, 1.0e-4f);

    // The body is the quarter annulus clockwise from 12 to 3 o'clock.
    EXPECT_TRUE (open.outline.contains (40.0f + 25.0f * std::sin (0.7f), 40.0f - 25.0f * std::cos (0.7f)));
    EXPECT_FALSE (open.outline.contains (40.0f - 25.0f * std::sin (0.7f), 40.0f - 25.0f * std::cos (0.7f)));
    // This point is about 7.1 from the centre, well within the inner radius of 20.
    EXPECT_FALSE (open.outline.contains (45.0f, 35.0f)); // inside the inner radius
    EXPECT_TRUE (open.recess.isEmpty());
    EXPECT_FALSE (open.outerEdge.isEmpty());
    EXPECT_FALSE (open.innerBevel.isEmpty());

    const auto full = makeRingSegmentFrame (centre, 20.0f, 30.0f, 0.0f, 2.0f * pi, true);
    EXPECT_TRUE (full.caps.empty());
    // Points at radius 25 below and to the left of the centre show that the band goes all the way
    // round, and the centre itself must stay a hole.
    EXPECT_TRUE (full.outline.contains (40.0f, 65.0f));
    EXPECT_TRUE (full.outline.contains (15.0f, 40.0f));
    EXPECT_FALSE (full.outline.contains (40.0f, 40.0f));
}

TEST_F (MetalFramesTest, GeometryEqualityIsExact)
{
    const auto again = makeRingSegmentFrame ({ 40.0f, 40.0f }, 20.0f, 30.0f, 0.2f, 1.4f, false);
    EXPECT_EQ (ring, again);

    // The outer radius differs by 0.0001, which a comparison with a tolerance could accept. The
    // cache uses the geometry in its key, so even this must count as a change.
    auto nudged = makeRingSegmentFrame ({ 40.0f, 40.0f }, 20.0f, 30.0001f, 0.2f, 1.4f, false);
    EXPECT_NE (ring, nudged);

    auto winding = again;
    // The path keeps its points and only its fill rule changes, yet it can fill differently, so
    // equality has to include the rule.
    winding.outline.setUsingNonZeroWinding (false);
    EXPECT_NE (ring, winding);

    auto capless = again;
    capless.caps.pop_back();
    EXPECT_NE (ring, capless);

    MetalFrameStyle style;
    EXPECT_EQ (style, metalFrameStyle);
    style.shadowOffsetY = 3;
    EXPECT_NE (style, metalFrameStyle);
}

TEST_F (MetalFramesTest, FrameArtFollowsTheSwitch)
{
    auto on = blankImage();
    {
        juce::Graphics g (on);
        drawMetalFrame (&component, g, ring);
    }
    EXPECT_FALSE (isBlank (on));

    metalFramesEnabled = false;
    auto off = blankImage();
    {
        juce::Graphics g (off);
        drawMetalFrame (&component, g, ring);
        drawMetalFrameShadow (&component, g, ring.outline);
    }
    // The frame and the shadow were both drawn into this image, so it proves that each of them
    // obeys the switch.
    EXPECT_TRUE (isBlank (off));

    // An empty recess shades nothing; a real one does.
    metalFramesEnabled = true;
    auto recess = blankImage();
    {
        juce::Graphics g (recess);
        drawMetalFrameShadow (&component, g, {});
        EXPECT_TRUE (isBlank (recess));
        juce::Path hollow;
        hollow.addEllipse (10.0f, 10.0f, 30.0f, 20.0f);
        drawMetalFrameShadow (&component, g, hollow);
    }
    EXPECT_FALSE (isBlank (recess));

    // A full ring has no caps, so no side faces or cap strokes; it still draws.
    auto full = blankImage();
    {
        juce::Graphics g (full);
        drawMetalFrame (&component, g, makeRingSegmentFrame ({ 40.0f, 40.0f }, 20.0f, 30.0f, 0.0f, 2.0f * pi, true));
    }
    EXPECT_FALSE (isBlank (full));
}

TEST_F (MetalFramesTest, LightGradientRunsFromUpperLeft)
{
    const auto gradient = lightGradient ({ 0.0f, 0.0f, 100.0f, 50.0f }, 45.0f, juce::Colours::red, juce::Colours::blue);
    // Half the extent of the rectangle along the 45 degree light: 0.7071 x (50 + 100) / 2 = 53.03.
    // The ends then lie 37.5 from the centre on each axis, at x 12.5 and 87.5, so the gradient
    // just spans the opposite corners.
    const float half = (std::sqrt (0.5f) * 50.0f + std::sqrt (0.5f) * 100.0f) / 2.0f;
    EXPECT_NEAR (gradient.point1.x, 50.0f - half * std::sqrt (0.5f), 1.0e-3f);
    EXPECT_NEAR (gradient.point1.y, 25.0f - half * std::sqrt (0.5f), 1.0e-3f);
    EXPECT_NEAR (gradient.point2.x, 50.0f + half * std::sqrt (0.5f), 1.0e-3f);
    EXPECT_EQ (gradient.getColourAtPosition (0.0), juce::Colours::red);
    EXPECT_EQ (gradient.getColourAtPosition (1.0), juce::Colours::blue);
}

/** Draws the cache into a target at a scale and returns the image's pixel storage, which
    identifies a redraw. */
struct CacheProbe
{
    MetalFrameCache cache;
    juce::Image target = blankImage (160, 160);

    const juce::ImagePixelData* draw (const juce::Component& c, juce::Rectangle<int> area, const MetalFrameGeometry& geo,
                                      float scale = 1.0f)
    {
        juce::Graphics g (target);
        // The cache is given no scale argument; it has to read the scale from the transform of the
        // graphics context.
        g.addTransform (juce::AffineTransform::scale (scale));
        cache.draw (c, g, area, geo);
        return cache.image.getPixelData();
    }
};

TEST_F (MetalFramesTest, CacheRedrawsOnlyWhenItsKeyChanges)
{
    CacheProbe probe;
    const juce::Rectangle<int> area (5, 5, 70, 70);

    const auto* first = probe.draw (component, area, ring);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (probe.cache.image.getWidth(), 70);
    EXPECT_FALSE (isBlank (probe.target));

    // Same key: the image is blitted, not redrawn.
    EXPECT_EQ (probe.draw (component, area, ring), first);

    // Physical pixel scale: an image at ceil(size x scale).
    const auto* scaled = probe.draw (component, area, ring, 1.5f);
    EXPECT_NE (scaled, first);
    // 70 x 1.5 = 105 pixels, so the cached image keeps full detail at that display scale.
    EXPECT_EQ (probe.cache.image.getWidth(), 105);
    EXPECT_FLOAT_EQ (probe.cache.scale, 1.5f);
    EXPECT_EQ (probe.draw (component, area, ring, 1.5f), scaled);

    // Below 1 the scale counts as 1.
    const auto* small = probe.draw (component, area, ring, 0.5f);
    EXPECT_EQ (probe.cache.image.getWidth(), 70);
    // 0.5 and 0.75 both count as 1, so moving between them must reuse the image.
    EXPECT_EQ (probe.draw (component, area, ring, 0.75f), small);

    // The geometry stays in component coordinates while the area moves by a pixel, so the frame
    // lands elsewhere inside the image and the old one cannot be reused.
    const auto* moved = probe.draw (component, area.translated (1, 0), ring);
    EXPECT_NE (moved, small);

    const auto other = makeRingSegmentFrame ({ 40.0f, 40.0f }, 18.0f, 30.0f, 0.2f, 1.4f, false);
    const auto* reshaped = probe.draw (component, area.translated (1, 0), other);
    EXPECT_NE (reshaped, moved);
    EXPECT_EQ (probe.cache.geometry, other);
}

TEST_F (MetalFramesTest, CacheRedrawsForInstanceColourAndTheme)
{
    juce::Component editor;
    editor.addChildComponent (component);
    CacheProbe probe;
    const juce::Rectangle<int> area (0, 0, 80, 80);

    const auto* plain = probe.draw (component, area, ring);
    const auto plainAccent = probe.cache.keyColours[0];

    // The colour index is set on the parent, not on the drawn component, so the cache has to
    // notice a value that is looked up through the component's parents.
    editor.getProperties().set (instanceColourProperty, 3);
    const auto* tinted = probe.draw (component, area, ring);
    EXPECT_NE (tinted, plain);
    EXPECT_NE (probe.cache.keyColours[0], plainAccent);
    EXPECT_EQ (probe.draw (component, area, ring), tinted);

    applyThemePalette (ThemeId::emerald);
    const auto* themed = probe.draw (component, area, ring);
    EXPECT_NE (themed, tinted);
    EXPECT_EQ (probe.draw (component, area, ring), themed);

    // The fixture's component outlives this local parent, so it is detached before the parent
    // goes.
    editor.removeChildComponent (&component);
}

TEST_F (MetalFramesTest, CacheDrawsNothingWhileFramesAreOffAndKeepsItsImage)
{
    CacheProbe probe;
    const auto* drawn = probe.draw (component, { 0, 0, 80, 80 }, ring);

    metalFramesEnabled = false;
    // A fresh target replaces the one that already shows the frame, so anything found on it comes
    // from the draw below.
    probe.target = blankImage (160, 160);
    // The larger area would force a redraw if frames were on. Off, the call returns early and the
    // cached image stays in place.
    EXPECT_EQ (probe.draw (component, { 0, 0, 90, 90 }, ring), drawn);
    EXPECT_TRUE (isBlank (probe.target));

    // An empty area never creates an image.
    metalFramesEnabled = true;
    CacheProbe empty;
    EXPECT_EQ (empty.draw (component, { 0, 0, 0, 40 }, ring), nullptr);
    EXPECT_TRUE (isBlank (empty.target));
}

TEST_F (MetalFramesTest, SoloPulse)
{
    const float period = 2.0f * pi / 0.009f; // about 698 ms
    EXPECT_NEAR (period, 698.13f, 0.01f);

    // The pulse follows a sine around 0.5: it starts at the middle, peaks after a quarter period
    // (about 175 ms) and reaches zero after three quarters (about 524 ms).
    EXPECT_FLOAT_EQ (soloPulse (0.0), 0.5f);
    EXPECT_NEAR (soloPulse (period / 4.0f), 1.0f, 1.0e-5f);
    EXPECT_NEAR (soloPulse (period * 3.0f / 4.0f), 0.0f, 1.0e-5f);
    EXPECT_NEAR (soloPulse (1000.0 + period), soloPulse (1000.0), 1.0e-4f);

    // Hours into a session the pulse stays inside 0..1.
    for (double ms : { 3.6e6, 3.6e7, 8.64e7 + 123.456 })
    {
        const float p = soloPulse (ms);
        EXPECT_GE (p, 0.0f);
        EXPECT_LE (p, 1.0f);
    }
}

struct AlphaCase
{
    int state;
    bool hasMaterial, hovered;
    float pulse;
    StateGlowAlphas expected;
};

TEST_F (MetalFramesTest, StateGlowAlphas)
{
    // In state 3 the glyph follows 0.5 + 0.5 x pulse, so a pulse of 0.5 gives 0.75. States 1 and 2
    // and an empty layer share one dim set that ignores hovering; hovering brightens a loaded
    // layer in state 0.
    const AlphaCase cases[] = {
        { 3, true, false, 0.0f, { 0.5f, 0.5f, 0.2f } },
        { 3, true, true, 1.0f, { 1.0f, 0.86f, 0.3f } },
        { 3, false, true, 0.5f, { 0.75f, 0.28f, 0.14f } }, // solo without material: dim but pulsing
        { 1, true, true, 0.0f, { 0.34f, 0.28f, 0.14f } },
        { 2, true, false, 0.0f, { 0.34f, 0.28f, 0.14f } },
        { 0, false, false, 0.0f, { 0.34f, 0.28f, 0.14f } },
        { 0, true, false, 0.0f, { 0.7f, 0.42f, 0.2f } },
        { 0, true, true, 0.0f, { 0.95f, 0.68f, 0.3f } },
    };

    for (const auto& c : cases)
    {
        const auto a = stateGlowAlphas (c.state, c.hasMaterial, c.hovered, c.pulse);
        SCOPED_TRACE (juce::String (c.state) + (c.hasMaterial ? " material" : " empty") + (c.hovered ? " hovered" : ""));
        EXPECT_FLOAT_EQ (a.glyph, c.expected.glyph);
        EXPECT_FLOAT_EQ (a.rim, c.expected.rim);
        EXPECT_FLOAT_EQ (a.innerRing, c.expected.innerRing);
    }
}

// Fixes state 0 with material and no hover, selection or drop, so two results can differ only
// through the layer or the missing flag.
juce::Image glow (const juce::Component& c, int layer, bool missing)
{
    auto image = blankImage (60, 60);
    juce::Graphics g (image);
    drawStateGlow (&c, g, { 5.0f, 5.0f, 50.0f, 50.0f }, layer, 0, true, false, false, false, missing);
    return image;
}

juce::Image glyph (int index)
{
    auto image = blankImage (60, 60);
    juce::Graphics g (image);
    drawLayerGlyph (g, index, { 0.0f, 0.0f, 60.0f, 60.0f },
                    { juce::Colours::orange, juce::Colours::white, juce::Colours::grey });
    return image;
}

TEST_F (MetalFramesTest, GlyphChoice)
{
    // Out-of-range indices clamp; each of the six glyphs is its own drawing.
    EXPECT_TRUE (samePixels (glyph (7), glyph (5)));
    EXPECT_TRUE (samePixels (glyph (-1), glyph (0)));

    for (int i = 0; i < 6; ++i)
    {
        EXPECT_FALSE (isBlank (glyph (i))) << i;

        // Starting at i + 1 compares each pair once, 15 pairs for the six glyphs.
        for (int j = i + 1; j < 6; ++j)
            EXPECT_FALSE (samePixels (glyph (i), glyph (j))) << i << " " << j;
    }

    // Missing material shows the alert mark whatever the layer.
    EXPECT_TRUE (samePixels (glow (component, 0, true), glow (component, 4, true)));
    EXPECT_FALSE (samePixels (glow (component, 0, false), glow (component, 4, false)));
    EXPECT_FALSE (samePixels (glow (component, 0, true), glow (component, 0, false)));
    EXPECT_FALSE (alertGlyphPath().isEmpty());
    EXPECT_TRUE (juce::Rectangle<float> (0.0f, 0.0f, 24.0f, 24.0f).contains (alertGlyphPath().getBounds()));
}

TEST_F (MetalFramesTest, StateGlowPaintsEveryCase)
{
    auto image = blankImage (60, 60);
    juce::Graphics g (image);

    // Covers a normal plate, one too small for its rings and an empty one, with layers one below
    // and two above the valid range. The five flag bits give 32 combinations, 3456 draws in total;
    // the aim is to get through them without an assertion.
    for (const auto area : { juce::Rectangle<float> (5, 5, 50, 50), juce::Rectangle<float> (0, 0, 4, 4),
                             juce::Rectangle<float> (10, 10, 0, 0) })
        for (int layer = -1; layer <= 7; ++layer)
            for (int state = 0; state <= 3; ++state)
                for (int flags = 0; flags < 32; ++flags)
                    drawStateGlow (&component, g, area, layer, state, flags & 1, flags & 2, flags & 4, flags & 8,
                                   flags & 16);

    EXPECT_FALSE (isBlank (image));
}

// A pulsing plate composed from its layers below and above the pulse, with the pulse on a
// canvas in between, must look like the plate drawn at once at that pulse: a part left out,
// drawn twice or on the wrong side of the pulse shows as a ring of wrong pixels.
TEST_F (MetalFramesTest, ASplitPlateComposesToTheWholeOne)
{
    struct Case
    {
        int state;
        bool loaded, hovered, selected, dropTarget, missing;
        float pulse, scale;
    };
    // The state 3 rows cover low, high and zero pulses at both scales. The last two rows use other
    // states, for which the split must hold just as well.
    const Case cases[] {
        { 3, true, true, true, false, false, 1.0f, 1.0f },  { 3, true, false, false, false, false, 0.3f, 2.0f },
        { 3, false, true, false, true, false, 0.7f, 1.0f }, { 3, true, true, true, false, true, 0.0f, 2.0f },
        { 0, true, true, true, false, false, 0.5f, 1.0f },  { 1, true, false, true, true, false, 0.5f, 2.0f },
    };
    // Leaves a margin of 8 on each side of the 50 x 50 canvas for light that spreads beyond the
    // plate.
    const juce::Rectangle<float> area (8.0f, 8.0f, 34.0f, 34.0f);

    for (const auto& c : cases)
    {
        const auto draw = [&] (juce::Graphics& g, StateGlowParts parts)
        { drawStateGlow (&component, g, area, 2, c.state, c.loaded, c.hovered, c.selected, c.dropTarget, c.missing, c.pulse, parts); };

        LiveCanvas canvas;
        canvas.prepare (50, 50, c.scale);
        juce::Image below, above, whole;
        canvas.drawLayer (below, [&] (juce::Graphics& g) { draw (g, StateGlowParts::belowPulse); });
        canvas.drawLayer (above, [&] (juce::Graphics& g) { draw (g, StateGlowParts::abovePulse); });
        canvas.drawLayer (whole, [&] (juce::Graphics& g) { draw (g, StateGlowParts::all); });
        // The order matters: the lower layer is copied and so replaces what the canvas held, the
        // pulse is drawn over it, and the upper layer is blended last so that the pulse stays
        // beneath it.
        canvas.copyFrom (below);
        drawStateGlowPulse (&component, canvas, area, c.state, c.loaded, c.hovered, c.pulse);
        canvas.blendFrom (above, { 0, 0, 50, 50 });

        // Edges differ by the two antialiasers; a ring moved by half a pixel costs several
        // levels a pixel on average, a part left out up to full strength.
        int largest = 0;
        double total = 0.0;
        for (int y = 0; y < whole.getHeight(); ++y)
            for (int x = 0; x < whole.getWidth(); ++x)
            {
                // Premultiplied, as they reach the screen.
                const auto p = canvas.getImage().getPixelAt (x, y).getPixelARGB(), q = whole.getPixelAt (x, y).getPixelARGB();
                // The channels are compared as signed integers, and the worst of the four stands
                // for the pixel, so an error in one colour is not averaged away.
                const int d = juce::jmax (std::abs (p.getAlpha() - q.getAlpha()), std::abs (p.getRed() - q.getRed()),
                                          std::abs (p.getGreen() - q.getGreen()), std::abs (p.getBlue() - q.getBlue()));
                largest = juce::jmax (largest, d);
                total += d;
            }

        // Two limits work together: 24 of 255 levels for a single pixel tolerates edge smoothing,
        // while a mean of 1 level catches a faint error spread over a whole ring. At scale 1 that
        // mean allows a total of 2500 over 50 x 50 pixels.
        EXPECT_LE (largest, 24) << "state " << c.state << " pulse " << c.pulse << " at " << c.scale;
        EXPECT_LE (total / (double) (whole.getWidth() * whole.getHeight()), 1.0)
            << "state " << c.state << " pulse " << c.pulse << " at " << c.scale;
    }
}
} // namespace
} // namespace nalvo
