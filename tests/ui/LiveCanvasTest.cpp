/*
 * Compares LiveCanvas with JUCE's software renderer pixel by pixel. A typical case gives a canvas
 * and a reference image the same ground, draws the same shape into both, one through the canvas
 * and one through juce::Graphics or a plain pixel loop, and measures the difference. Curves and
 * lines get a tolerance, since the two antialias differently, while the cases about blending
 * single pixels demand equality. The later cases check how a finished canvas reaches a target:
 * inside the clip, opaque or partly clear, without allocating, and by way of the framework where
 * direct writing is not possible.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "support/AllocationCounter.h"
#include "ui/kit/LiveCanvas.h"

namespace nalvo::test
{
namespace
{
const juce::Colour ground { 0xff0a0b0b };
const juce::Colour ink { 0xffd9a040 };

struct PixelDifference
{
    int largest = 0;
    double inkShift = 0.0;   // summed difference in red, in whole pixels of ink over the ground
};

// The two measures catch different errors: largest is the worst single channel, and inkShift is a
// signed sum, which stays near zero when ink has merely moved a little. A pixel that is full ink
// in a and ground in b adds (217 - 10) / 207 = 1. Alpha is not compared, and b must be at least as
// large as a.
PixelDifference differenceOf (const juce::Image& a, const juce::Image& b)
{
    PixelDifference d;
    const double full = (double) ink.getRed() - (double) ground.getRed();

    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            d.largest = juce::jmax (d.largest, std::abs (p.getRed() - q.getRed()), std::abs (p.getGreen() - q.getGreen()),
                                    std::abs (p.getBlue() - q.getBlue()));
            d.inkShift += ((double) p.getRed() - (double) q.getRed()) / full;
        }

    return d;
}

juce::Image groundImage (int w, int h)
{
    // The software image type is named explicitly so that JUCE's own renderer, not the platform's,
    // draws the references. The pixels start uninitialised, and the clear below sets them all.
    juce::Image image (juce::Image::ARGB, w, h, false, juce::SoftwareImageType());
    image.clear (image.getBounds(), ground);
    return image;
}

/** A canvas of 40 x 30 units at `scale`, filled with the ground. */
LiveCanvas groundCanvas (float scale)
{
    LiveCanvas canvas;
    canvas.prepare (40, 30, scale);
    canvas.copyFrom (groundImage (canvas.getImage().getWidth(), canvas.getImage().getHeight()));
    return canvas;
}

// One shape to draw, with the sign of width choosing which: above 0 a line, 0 a disc or ring,
// below 0 a rounded box. "range end" is a box at (20.1, 7) of 2.8 x 6 with corners of 1, and "thin
// ring" has radius 14.5 and an outline of 0.9. Coordinates are in canvas units, before the scale.
struct FillCase
{
    const char* name;
    float scale;
    juce::Point<float> a, b;   // circle: centre and (radius, outline width or 0 for a disc); line: the two ends; box: position and size
    float width;               // 0 for a circle, below 0 for a box with corners of -width
    float alpha;
};

class LiveCanvasFillTest : public ::testing::TestWithParam<FillCase>
{
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them distinct.
// "dot at 200 %" becomes "dot_at_200__". A capital letter would be dropped, so case names should
// stay in lower case.
std::string fillCaseName (const ::testing::TestParamInfo<FillCase>& param)
{
    auto name = juce::String (param.param.name).replaceCharacters (" %-", "___");
    return name.retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789_").toStdString();
}

// The canvas's own antialiasing stands in for JUCE's path fills on the live displays, so it
// must put the same ink in the same place: a shift by half a pixel, a wrong scale or a wrong
// blend moves whole edges.
TEST_P (LiveCanvasFillTest, FillsMatchTheFrameworksPathFills)
{
    const auto c = GetParam();
    auto canvas = groundCanvas (c.scale);
    auto reference = groundImage (canvas.getImage().getWidth(), canvas.getImage().getHeight());
    const auto colour = ink.withAlpha (c.alpha);
    juce::Path path;

    if (c.width < 0.0f)
    {
        const juce::Rectangle<float> box (c.a.x, c.a.y, c.b.x, c.b.y);
        canvas.fillRoundedRect (box, -c.width, colour);
        path.addRoundedRectangle (box, -c.width);
    }
    else if (c.width == 0.0f)
    {
        const float r = c.b.x, outline = c.b.y;
        path.addEllipse (c.a.x - r, c.a.y - r, 2.0f * r, 2.0f * r);

        if (outline > 0.0f)
        {
            // The outline is centred on the radius, half inside and half outside: the wide ring, 9
            // with an outline of 8, runs from 5 to 13. In "ring closing to a disc", 2 with an
            // outline of 4, the inner radius reaches 0 and no hole is left.
            canvas.fillRing (c.a, r - 0.5f * outline, r + 0.5f * outline, colour);
            juce::PathStrokeType (outline).createStrokedPath (path, juce::Path (path));
        }
        else
        {
            canvas.fillCircle (c.a, r, colour);
        }
    }
    else
    {
        canvas.fillLine (c.a, c.b, c.width, colour);
        path.addLineSegment ({ c.a, c.b }, c.width);
    }

    {
        juce::Graphics g (reference);
        g.addTransform (juce::AffineTransform::scale (c.scale));
        g.setColour (colour);
        g.fillPath (path);
    }

    const auto d = differenceOf (canvas.getImage(), reference);
    EXPECT_LE (d.largest, 32) << c.name;
    // The net ink may differ in proportion to the shape's size in pixels, hence the scale squared.
    // The flat line is 32 wide, so 0.05 * 32 + 0.5 = 2.1 pixels of ink are allowed out of about
    // 32. The 0.5 gives tiny shapes some room for rounding.
    EXPECT_LE (std::abs (d.inkShift), 0.05 * c.alpha * c.scale * c.scale * path.getBounds().getWidth() + 0.5) << c.name;
}

// Many positions lie off the pixel grid, so that edges cut through pixels. The steep tail is
// thinner than one pixel, and the edge-crossing tail starts left of the canvas and ends below it,
// which exercises the clipping at two borders.
INSTANTIATE_TEST_SUITE_P (Shapes, LiveCanvasFillTest,
                          ::testing::Values (FillCase { "small dot", 1.0f, { 10.3f, 12.6f }, { 0.8f, 0.0f }, 0.0f, 1.0f },
                                             FillCase { "dot", 1.0f, { 20.0f, 15.0f }, { 3.5f, 0.0f }, 0.0f, 1.0f },
                                             FillCase { "dot at 200 %", 2.0f, { 20.25f, 14.5f }, { 3.5f, 0.0f }, 0.0f, 0.6f },
                                             FillCase { "head at 150 %", 1.5f, { 7.7f, 20.1f }, { 4.6f, 0.0f }, 0.0f, 1.0f },
                                             FillCase { "flat line", 1.0f, { 3.0f, 10.5f }, { 35.0f, 10.5f }, 1.0f, 1.0f },
                                             FillCase { "steep thin tail", 1.0f, { 12.2f, 2.0f }, { 15.9f, 27.0f }, 0.4f, 0.5f },
                                             FillCase { "diagonal tail at 200 %", 2.0f, { 2.0f, 3.0f }, { 30.0f, 25.0f }, 1.6f, 0.22f },
                                             FillCase { "edge-crossing tail", 1.0f, { -6.0f, 20.0f }, { 8.0f, 33.0f }, 1.2f, 1.0f },
                                             FillCase { "range end", 1.0f, { 20.1f, 7.0f }, { 2.8f, 6.0f }, -1.0f, 1.0f },
                                             FillCase { "range end at 200 %", 2.0f, { 20.35f, 6.9f }, { 2.8f, 6.0f }, -1.0f, 0.7f },
                                             FillCase { "rounded box at 200 %", 2.0f, { 3.3f, 4.6f }, { 20.0f, 12.0f }, -4.0f, 0.7f },
                                             FillCase { "thin ring", 1.0f, { 20.0f, 15.0f }, { 14.5f, 0.9f }, 0.0f, 1.0f },
                                             FillCase { "ring at 200 %", 2.0f, { 19.6f, 15.3f }, { 11.0f, 1.25f }, 0.0f, 0.8f },
                                             FillCase { "wide ring", 1.0f, { 20.2f, 14.7f }, { 9.0f, 8.0f }, 0.0f, 0.5f },
                                             FillCase { "ring closing to a disc", 1.5f, { 20.0f, 15.0f }, { 2.0f, 4.0f }, 0.0f, 1.0f }),
                          fillCaseName);

// The grain marks and keys are rectangles: the framework fills them without paths, by each
// pixel's covered share, and the canvas must match that to the rounding.
TEST (LiveCanvasRect, RectanglesMatchTheFrameworksRectangleFills)
{
    // The tolerance of 3 levels, against 32 for the path fills, leaves room only for rounding. The
    // third area, 0.3 x 0.4, lies inside one pixel at scale 1 and covers 12 % of it; the fourth
    // runs over the left, right and bottom edges.
    for (const float scale : { 1.0f, 2.0f })
        for (const auto& area : { juce::Rectangle<float> { 10.3f, 4.6f, 1.5f, 20.2f }, juce::Rectangle<float> { 2.0f, 3.0f, 30.0f, 1.0f },
                                  juce::Rectangle<float> { 20.1f, 7.45f, 0.3f, 0.4f }, juce::Rectangle<float> { -3.0f, 25.5f, 50.0f, 9.0f } })
        {
            auto canvas = groundCanvas (scale);
            auto reference = groundImage (canvas.getImage().getWidth(), canvas.getImage().getHeight());
            canvas.fillRect (area, ink.withAlpha (0.8f));
            {
                juce::Graphics g (reference);
                g.addTransform (juce::AffineTransform::scale (scale));
                g.setColour (ink.withAlpha (0.8f));
                g.fillRect (area);
            }
            EXPECT_LE (differenceOf (canvas.getImage(), reference).largest, 3) << area.toString() << " at " << scale;
        }
}

/** A rectangle blended pixel by pixel at its covered shares, into pixels of `image`. */
void blendRectangleByPixel (juce::Image& image, juce::Rectangle<float> r, juce::Colour colour)
{
    // There is no clipping here, so the rectangle must lie within the image, and the cast below
    // needs ARGB pixels.
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readWrite);
    const auto pixel = colour.getPixelARGB();

    for (int y = (int) std::floor (r.getY()); y < (int) std::ceil (r.getBottom()); ++y)
        for (int x = (int) std::floor (r.getX()); x < (int) std::ceil (r.getRight()); ++x)
        {
            // The part of the rectangle inside this pixel. For a rectangle from x = 10.25 to 10.55
            // that starts at y = 2.5, pixel (10, 2) gets 0.3 * 0.5 = 0.15, and the level is 0.15 *
            // 255 + 0.5 = 38.75, cut to 38.
            const float width = juce::jmin (r.getRight(), (float) x + 1.0f) - juce::jmax (r.getX(), (float) x);
            const float height = juce::jmin (r.getBottom(), (float) y + 1.0f) - juce::jmax (r.getY(), (float) y);
            const int level = juce::jmin (255, (int) (width * height * 255.0f + 0.5f));
            auto& target = *reinterpret_cast<juce::PixelARGB*> (pixels.getPixelPointer (x, y));

            if (level >= 255)
                target.blend (pixel);
            else if (level > 0)
                target.blend (pixel, (juce::uint32) level);
        }
}

// Narrow rectangles (grain marks) blend a row's pixels as a group: they must give exactly the
// blend of each pixel at its share, next to the canvas's right edge too.
TEST (LiveCanvasRect, NarrowRectanglesBlendEachPixelAtItsShare)
{
    const juce::Rectangle<float> areas[] { { 10.25f, 2.5f, 0.3f, 20.0f }, { 10.3f, 4.6f, 1.5f, 20.2f }, { 5.0f, 3.0f, 2.0f, 7.75f },
                                           { 7.6f, 1.2f, 2.5f, 26.1f },   { 20.5f, 0.0f, 3.0f, 30.0f }, { 38.4f, 6.5f, 1.5f, 12.0f },
                                           { 2.0f, 9.3f, 17.5f, 2.0f } };

    for (const auto& area : areas)
        for (const float alpha : { 0.55f, 1.0f })
        {
            auto canvas = groundCanvas (1.0f);
            const auto colour = ink.withAlpha (alpha);
            // A ground of every shade, so that each channel's rounding shows.
            auto reference = canvas.getImage().createCopy();
            // Both images get the same pattern, but they must not share pixels: copying a
            // juce::Image only adds a reference to the same data, hence createCopy() above. Red
            // and green climb to 234 and 232, while x * y passes 255 and wraps in blue.
            for (auto* image : { &canvas.getImage(), &reference })
                for (int y = 0; y < 30; ++y)
                    for (int x = 0; x < 40; ++x)
                        image->setPixelAt (x, y, juce::Colour ((juce::uint8) (x * 6), (juce::uint8) (y * 8), (juce::uint8) (x * y)));

            canvas.fillRect (area, colour);
            blendRectangleByPixel (reference, area, colour);

            for (int y = 0; y < 30; ++y)
                for (int x = 0; x < 40; ++x)
                    ASSERT_EQ (canvas.getImage().getPixelAt (x, y).getARGB(), reference.getPixelAt (x, y).getARGB())
                        << area.toString() << " alpha " << alpha << " at " << x << ", " << y;
        }
}

// An outline built of pieces is blended once, like one path: where its pieces overlap, a
// translucent stroke must not turn darker.
TEST (LiveCanvasShape, OverlappingPiecesBlendOnceLikeOnePath)
{
    for (const float scale : { 1.0f, 2.0f })
    {
        auto canvas = groundCanvas (scale);
        auto reference = groundImage (canvas.getImage().getWidth(), canvas.getImage().getHeight());
        const auto colour = ink.withAlpha (0.35f);
        const std::array<juce::Line<float>, 3> pieces { juce::Line<float> { 2.0f, 10.0f, 20.0f, 10.0f },
                                                        juce::Line<float> { 19.0f, 10.0f, 19.0f, 25.0f },
                                                        juce::Line<float> { 10.0f, 3.0f, 30.0f, 20.0f } };
        juce::Path outline;
        // Until fillShape() the lines only add to one common coverage. The black they are given
        // does not show in the result; the colour that counts is the one passed to fillShape().
        canvas.beginShape();

        for (const auto& piece : pieces)
        {
            canvas.fillLine (piece.getStart(), piece.getEnd(), 2.0f, juce::Colours::black);
            outline.addLineSegment (piece, 2.0f);
        }

        canvas.fillShape (colour);
        outline.setUsingNonZeroWinding (true);
        {
            juce::Graphics g (reference);
            g.addTransform (juce::AffineTransform::scale (scale));
            g.setColour (colour);
            g.fillPath (outline);
        }

        // After this overall comparison, the single pixel tested lies where the first line, y 9 to
        // 11, meets the second, x 18 to 20. One blend at 35 % gives a red of 10 + 0.35 * 207,
        // about 82, and two would give about 130, far beyond the tolerance of 2.
        EXPECT_LE (differenceOf (canvas.getImage(), reference).largest, 24) << scale;
        // Inside the crossing of the first two pieces, one blend of the colour.
        EXPECT_NEAR (canvas.getImage().getPixelAt ((int) (19.5f * scale), (int) (10.0f * scale)).getRed(),
                     reference.getPixelAt ((int) (19.5f * scale), (int) (10.0f * scale)).getRed(), 2) << scale;
    }
}

//==============================================================================
struct TargetCase
{
    const char* name;
    juce::Image::PixelFormat format;
    float scale;
    // True covers the canvas with the ground first. False leaves it clear around the shapes, and
    // then findClearTiles() runs between the last fill and draw().
    bool opaque;
};

class LiveCanvasDrawTest : public ::testing::TestWithParam<TargetCase>
{
};

std::string targetCaseName (const ::testing::TestParamInfo<TargetCase>& param) { return param.param.name; }

// draw() writes into the target's pixels itself: it must land where drawImage would, only
// inside the clip, in RGB and ARGB targets, and without the heap.
TEST_P (LiveCanvasDrawTest, DrawingPutsThePixelsWhereTheFrameworkWouldInsideTheClipOnly)
{
    const auto c = GetParam();
    LiveCanvas canvas;
    canvas.prepare (40, 30, c.scale);
    canvas.opaque = c.opaque;

    if (c.opaque)
        canvas.copyFrom (groundImage (canvas.getImage().getWidth(), canvas.getImage().getHeight()));

    canvas.fillCircle ({ 12.0f, 11.0f }, 6.0f, ink);
    canvas.fillLine ({ 2.0f, 28.0f }, { 38.0f, 4.0f }, 3.0f, ink.withAlpha (0.5f));

    if (! c.opaque)
        canvas.findClearTiles();

    // Builds the same target, transform and clip for both ways of drawing, so that the drawing
    // call is the only difference. The target is 70 x 50 units and the canvas covers 13 to 53 by 9
    // to 39 of it, which leaves a border where stray pixels would show.
    const auto targetWith = [&] (auto&& drawCanvas)
    {
        juce::Image target (c.format, (int) (70 * c.scale), (int) (50 * c.scale), false, juce::SoftwareImageType());
        target.clear (target.getBounds(), juce::Colour (0xff203040));
        juce::Graphics g (target);
        g.addTransform (juce::AffineTransform::scale (c.scale));
        // Set after the scale, so the offset is in units: pixel (26, 18) at scale 2.
        g.setOrigin ({ 13, 9 });
        // A hole in the clip, as an opaque sibling over the display leaves one.
        g.excludeClipRegion ({ 20, 5, 8, 12 });
        drawCanvas (g);
        return target;
    };

    // Starting from -1, the count fails the test if the drawing did not run. Only draw() itself is
    // counted; making the target and its context may allocate.
    long allocations = -1;
    const auto direct = targetWith ([&] (juce::Graphics& g) { allocations = countAllocations ([&] { canvas.draw (g); }); });
    const auto expected = targetWith ([&] (juce::Graphics& g)
    {
        g.drawImageTransformed (canvas.getImage(), juce::AffineTransform::scale (1.0f / c.scale));
    });

    EXPECT_EQ (allocations, 0) << c.name;
    EXPECT_LE (differenceOf (direct, expected).largest, 1) << c.name;
    // The hole kept the target's colour.
    const auto hole = direct.getPixelAt ((int) (36.0f * c.scale), (int) (15.0f * c.scale));
    // (36, 15) in target units is (23, 6) from the canvas origin, inside the hole of 20 to 28 by 5
    // to 17. On an opaque canvas the ground would have covered it, so finding the clear colour's
    // 0x20 and 0x40 shows that the clip was kept.
    EXPECT_EQ (hole.getRed(), 0x20) << c.name;
    EXPECT_EQ (hole.getBlue(), 0x40) << c.name;
}

INSTANTIATE_TEST_SUITE_P (Targets, LiveCanvasDrawTest,
                          ::testing::Values (TargetCase { "argb_opaque", juce::Image::ARGB, 1.0f, true },
                                             TargetCase { "rgb_opaque", juce::Image::RGB, 1.0f, true },
                                             TargetCase { "argb_opaque_200", juce::Image::ARGB, 2.0f, true },
                                             TargetCase { "rgb_clear_200", juce::Image::RGB, 2.0f, false },
                                             TargetCase { "argb_clear", juce::Image::ARGB, 1.0f, false }),
                          targetCaseName);

// A canvas's translucent pixels are blended by wide integer code where the target has 4-byte
// pixels: every alpha, in runs that start and end anywhere, must give exactly what the
// framework's own pixel blend gives, in the target's alpha too.
TEST (LiveCanvasDraw, BlendsEachPixelExactlyAsTheFrameworkDoes)
{
    // A width of 37 is no multiple of 4 or 8, so a loop that handles pixels in such groups is left
    // with a remainder in each row.
    constexpr int w = 37, h = 11;
    LiveCanvas canvas;
    canvas.prepare (w, h, 1.0f);
    {
        const juce::Image::BitmapData pixels (canvas.getImage(), juce::Image::BitmapData::writeOnly);

        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                const int k = y * w + x;
                // Row 2 opaque, row 5 clear, the rest every alpha in turn.
                const int alpha = y == 2 ? 255 : y == 5 ? 0 : (k * 7) % 256;
                // Keeps each colour channel at or below alpha, as premultiplied pixels require: k
                // = 10 gives alpha 70, and the first channel is 130 % 71 = 59.
                const auto channel = [alpha, k] (int m) { return (juce::uint8) ((k * m) % (alpha + 1)); };
                *reinterpret_cast<juce::PixelARGB*> (pixels.getPixelPointer (x, y))
                    = juce::PixelARGB ((juce::uint8) alpha, channel (13), channel (29), channel (53));
            }
    }

    for (const auto format : { juce::Image::ARGB, juce::Image::RGB })
    {
        const auto patterned = [format]
        {
            // The target is larger by 9 and 4, so with the origin at (3, 2) a border is left on
            // all sides. Under the canvas, columns 3 to 39, an ARGB target has alpha 137 to 245,
            // so the blending of the target's own alpha is tested; an RGB target stores none and
            // gets opaque colours.
            juce::Image target (format, w + 9, h + 4, false, juce::SoftwareImageType());
            const juce::Image::BitmapData pixels (target, juce::Image::BitmapData::writeOnly);

            for (int y = 0; y < target.getHeight(); ++y)
                for (int x = 0; x < target.getWidth(); ++x)
                    pixels.setPixelColour (x, y, juce::Colour ((juce::uint8) (x * 41), (juce::uint8) (y * 67), (juce::uint8) (x * y),
                                                               (juce::uint8) (format == juce::Image::ARGB ? 128 + x * 3 : 255)));
            return target;
        };

        auto drawn = patterned(), expected = patterned();
        {
            juce::Graphics g (drawn);
            g.setOrigin ({ 3, 2 });
            canvas.draw (g);
        }
        {
            const juce::Image::BitmapData from (canvas.getImage(), juce::Image::BitmapData::readOnly);
            const juce::Image::BitmapData to (expected, juce::Image::BitmapData::readWrite);

            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                {
                    const auto& s = *reinterpret_cast<const juce::PixelARGB*> (from.getPixelPointer (x, y));

                    if (s.getAlpha() == 0)
                        continue;

                    if (format == juce::Image::ARGB)
                        reinterpret_cast<juce::PixelARGB*> (to.getPixelPointer (x + 3, y + 2))->blend (s);
                    else
                        reinterpret_cast<juce::PixelRGB*> (to.getPixelPointer (x + 3, y + 2))->blend (s);
                }
        }

        // Runs over the whole target, so a write outside the canvas's area fails as well.
        for (int y = 0; y < drawn.getHeight(); ++y)
            for (int x = 0; x < drawn.getWidth(); ++x)
                ASSERT_EQ (drawn.getPixelAt (x, y).getARGB(), expected.getPixelAt (x, y).getARGB())
                    << (format == juce::Image::ARGB ? "ARGB" : "RGB") << " at " << x << ", " << y;
    }
}

// A cached picture blended at a pixel offset must land where drawImage puts it, weighted as
// drawImage weights it by the colour last set.
TEST (LiveCanvasDraw, PicturesBlendWhereAndAsDrawImageWould)
{
    auto picture = LiveCanvas();
    picture.prepare (30, 20, 2.0f);
    picture.fillCircle ({ 12.0f, 9.0f }, 7.0f, ink.withAlpha (0.7f));
    picture.fillRect ({ 3.0f, 14.0f, 20.0f, 3.0f }, ink);

    for (const auto format : { juce::Image::ARGB, juce::Image::RGB })
        for (const float colourAlpha : { 1.0f, 0.5f })
        {
            const auto targetWith = [&] (auto&& drawPicture)
            {
                juce::Image target (format, 120, 90, false, juce::SoftwareImageType());
                target.clear (target.getBounds(), juce::Colour (0xff203040));
                juce::Graphics g (target);
                g.addTransform (juce::AffineTransform::scale (2.0f));
                g.setOrigin ({ 4, 3 });
                g.excludeClipRegion ({ 10, 5, 6, 4 });
                g.setColour (juce::Colours::white.withAlpha (colourAlpha));
                drawPicture (g);
                return target;
            };

            const auto direct = targetWith ([&] (juce::Graphics& g)
            {
                // blendPictureInto() may decline by returning false, and the caller then draws the
                // picture itself. Had it already blended something by then, the translucent disc
                // would come out too strong and the comparison would fail.
                if (! LiveCanvas::blendPictureInto (g, picture.getImage(), 2.0f, { 7, 5 }))
                    g.drawImageTransformed (picture.getImage(), juce::AffineTransform::translation (7.0f, 5.0f).scaled (0.5f));
            });
            const auto expected = targetWith ([&] (juce::Graphics& g)
            {
                // The translation is in the picture's pixels and is then halved to 3.5 by 2.5
                // units. With the origin at (4, 3) and a scale of 2, the corner lands on 2 * (4 +
                // 3.5) = 15 by 2 * (3 + 2.5) = 11, a whole pixel, so picture and target pixels
                // line up.
                g.drawImageTransformed (picture.getImage(), juce::AffineTransform::translation (7.0f, 5.0f).scaled (0.5f));
            });

            EXPECT_EQ (differenceOf (direct, expected).largest, 0) << format << " at colour alpha " << colourAlpha;
        }
}

// A colour through a mask of every level, in areas that start and end anywhere, must give
// exactly the framework's blend of the colour at each pixel's level.
TEST (LiveCanvasMask, BlendsTheColourAtEachMaskLevelAsTheFrameworkDoes)
{
    constexpr int w = 23, h = 12;
    juce::Image mask (juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    juce::Image base (juce::Image::ARGB, w, h, false, juce::SoftwareImageType());

    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            // Rows 3 and 8 are all clear; elsewhere every level in turn, now and then full.
            const int level = y == 3 || y == 8 ? 0 : (x + y * w) * 11 % 256;
            // The level is carried in the mask's alpha. The base gets alpha 200 to 222, so the
            // blend has to get the target's alpha right too.
            mask.setPixelAt (x, y, juce::Colours::white.withAlpha ((juce::uint8) level));
            base.setPixelAt (x, y, juce::Colour ((juce::uint8) (x * 11), (juce::uint8) (y * 21), (juce::uint8) (x * y), (juce::uint8) (200 + x)));
        }

    // Each colour goes through the whole mask, an inner area, and one from x = 21 to 26 that runs
    // past the right edge at 23, where only columns 21 and 22 may change.
    for (const auto colour : { ink, ink.withAlpha (0.34f), juce::Colour (0xfffefdfc) })
        for (const auto area : { juce::Rectangle<int> (0, 0, w, h), juce::Rectangle<int> (3, 1, 13, 9), juce::Rectangle<int> (21, 0, 5, 12) })
        {
            auto drawn = base.createCopy(), expected = base.createCopy();
            {
                const juce::Image::BitmapData to (drawn, juce::Image::BitmapData::readWrite);
                const juce::Image::BitmapData levels (mask, juce::Image::BitmapData::readOnly);
                LiveCanvas::blendThroughMask (to, levels, area, colour);
            }
            {
                const juce::Image::BitmapData to (expected, juce::Image::BitmapData::readWrite);
                const juce::Image::BitmapData levels (mask, juce::Image::BitmapData::readOnly);

                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        if (const auto level = levels.getPixelColour (x, y).getAlpha(); level > 0 && area.contains (x, y))
                            reinterpret_cast<juce::PixelARGB*> (to.getPixelPointer (x, y))->blend (colour.getPixelARGB(), level);
            }

            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ (drawn.getPixelAt (x, y).getARGB(), expected.getPixelAt (x, y).getARGB())
                        << colour.toString() << " in " << area.toString() << " at " << x << ", " << y;
        }
}

TEST (LiveCanvasDraw, AContextItCannotWriteIntoGetsTheImageDrawn)
{
    auto canvas = groundCanvas (1.0f);
    canvas.fillCircle ({ 20.0f, 15.0f }, 8.0f, ink);

    // A path clip and a half-pixel origin both make draw() hand the image to the framework.
    for (const bool pathClip : { true, false })
    {
        juce::Image target (juce::Image::ARGB, 60, 50, true, juce::SoftwareImageType());
        {
            juce::Graphics g (target);

            if (pathClip)
            {
                juce::Path p;
                p.addEllipse (0.0f, 0.0f, 60.0f, 50.0f);
                g.reduceClipRegion (p);
            }
            else
            {
                // Half a pixel off, canvas pixels no longer line up with target pixels, so they
                // cannot be written one to one.
                g.addTransform (juce::AffineTransform::translation (0.5f, 0.0f));
            }

            g.setOrigin ({ 5, 5 });
            canvas.draw (g);
        }

        // With the origin at (5, 5), pixel (25, 20) is the centre of the disc at (20, 15), far
        // enough from its edge for the half-pixel shift not to matter. Pixel (12, 30) is canvas
        // (7, 25), plain ground inside the elliptical clip; the target started clear, so its alpha
        // of 255 can only come from the canvas.
        EXPECT_EQ (target.getPixelAt (25, 20).getRed(), ink.getRed()) << pathClip;
        EXPECT_EQ (target.getPixelAt (12, 30).getAlpha(), 255) << pathClip;
    }
}
} // namespace
} // namespace nalvo::test
