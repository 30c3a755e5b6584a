/*
 * Checks the kit's drawing helpers in two ways. Placement functions are compared with exact
 * rectangles and points, while painting is judged by the pixels left in an image that starts out
 * transparent. The component passed as owner is never shown; it only accompanies the draw calls.
 * Frame drawing also depends on a global switch, which the fixture turns back on after each test.
 */
#include <gtest/gtest.h>

#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
using namespace nalvoui;

// Looks at alpha only, so the image must have been created cleared for the answer to mean
// anything.
bool isBlank (const juce::Image& image)
{
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() != 0)
                return false;

    return true;
}

/** Restores the module-wide switch the tests change. */
struct KitIconsTest : ::testing::Test
{
    // TearDown runs even after a fatal assertion, so a failed test cannot leave frames switched
    // off for the next one.
    void TearDown() override { cutoutFramesEnabled = true; }
};

struct StepperCase
{
    juce::Rectangle<int> bounds;
    bool compact;
    juce::Rectangle<int> left, text, right;
};

TEST_F (KitIconsTest, StepperFieldLayout)
{
    // Two pixels are taken off each side, then the arrows get 16 pixels each, or 11 when compact,
    // and the text gets the rest: 100 - 4 - 2 * 16 = 64, or 74 compact. In a 20 wide field the
    // left arrow uses all 16 remaining pixels. Negative sizes come out as 0, though the given
    // bounds are kept as they are.
    const StepperCase cases[] = {
        { { 10, 5, 100, 20 }, false, { 12, 5, 16, 20 }, { 28, 5, 64, 20 }, { 92, 5, 16, 20 } },
        { { 10, 5, 100, 20 }, true, { 12, 5, 11, 20 }, { 23, 5, 74, 20 }, { 97, 5, 11, 20 } },
        { { 0, 0, 20, 14 }, false, { 2, 0, 16, 14 }, { 18, 0, 0, 14 }, { 18, 0, 0, 14 } }, // no room for the right arrow
        { { 0, 0, 2, -3 }, false, { 2, 0, 0, 0 }, { 2, 0, 0, 0 }, { 2, 0, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        const auto layout = stepperFieldLayout (c.bounds, c.compact);
        EXPECT_EQ (layout.bounds, c.bounds);
        EXPECT_EQ (layout.leftArrow, c.left) << c.bounds.toString();
        EXPECT_EQ (layout.text, c.text) << c.bounds.toString();
        EXPECT_EQ (layout.rightArrow, c.right) << c.bounds.toString();
    }
}

TEST_F (KitIconsTest, IconBoxAndEmblemPlacement)
{
    const auto box = iconBox ({ 0, 0, 100, 40 });
    // The square follows the shorter side: 0.62 * 40 = 24.8.
    EXPECT_FLOAT_EQ (box.getWidth(), 24.8f);
    EXPECT_FLOAT_EQ (box.getHeight(), 24.8f);
    EXPECT_EQ (box.getCentre(), juce::Point<float> (50.0f, 20.0f));

    // The design point (195, 36) lands on the area's centre at scale min(h / 82, w / 420).
    const auto full = headerEmblemTransform ({ 0, 0, 420, 82 });
    EXPECT_FLOAT_EQ (full.mat00, 1.0f);
    EXPECT_EQ (juce::Point<float> (195.0f, 36.0f).transformedBy (full), juce::Point<float> (210.0f, 41.0f));

    // Here the width limits the scale: min(82 / 82, 210 / 420) = 0.5. The centre is (100 + 105, 10
    // + 41) = (205, 51).
    const auto half = headerEmblemTransform ({ 100, 10, 210, 82 });
    EXPECT_FLOAT_EQ (half.mat00, 0.5f);
    EXPECT_EQ (juce::Point<float> (195.0f, 36.0f).transformedBy (half), juce::Point<float> (205.0f, 51.0f));
}

TEST_F (KitIconsTest, IconsFillTheirBoxAndUnknownKindsDrawNothing)
{
    juce::Component owner;

    for (int kind = 0; kind < 4; ++kind)
    {
        juce::Image image (juce::Image::ARGB, 100, 40, true);
        juce::Graphics g (image);
        drawIcon (&owner, g, { 0, 0, 100, 40 }, kind, { true, true, kind == 1, kind == 2 });
        EXPECT_FALSE (isBlank (image)) << kind;
        // Nothing outside the centred 24.8 square.
        EXPECT_EQ (image.getPixelAt (10, 20).getAlpha(), 0) << kind;
        EXPECT_EQ (image.getPixelAt (90, 20).getAlpha(), 0) << kind;
    }

    for (int kind : { -1, 4 })
    {
        juce::Image image (juce::Image::ARGB, 40, 40, true);
        juce::Graphics g (image);
        drawIcon (&owner, g, { 0, 0, 40, 40 }, kind, {});
        EXPECT_TRUE (isBlank (image)) << kind;
    }
}

TEST_F (KitIconsTest, TinyCutoutFramesDrawNothingAndTheSwitchGivesAPlainFill)
{
    juce::Component owner;

    // Each size is tried once as the width and once as the height, since either one being too
    // small must stop the drawing.
    for (float size : { 3.4f, 2.0f })
    {
        juce::Image image (juce::Image::ARGB, 20, 20, true);
        juce::Graphics g (image);
        drawCutoutFrame (&owner, g, { 2.0f, 2.0f, size, 14.0f }, true);
        drawCutoutFrame (&owner, g, { 2.0f, 2.0f, 14.0f, size }, false);
        EXPECT_TRUE (isBlank (image)) << size;
    }

    juce::Image framed (juce::Image::ARGB, 40, 20, true);
    {
        juce::Graphics g (framed);
        drawCutoutFrame (&owner, g, { 0.0f, 0.0f, 40.0f, 20.0f }, true);
    }
    // An ordinary size does draw, so the blank results above come from the small size and not from
    // a helper that never paints.
    EXPECT_FALSE (isBlank (framed));

    cutoutFramesEnabled = false;
    juce::Image plain (juce::Image::ARGB, 4, 4, true);
    {
        juce::Graphics g (plain);
        drawCutoutFrame (&owner, g, { 0.0f, 0.0f, 2.0f, 2.0f }, true); // even a tiny one is filled
    }
    EXPECT_EQ (plain.getPixelAt (0, 0).getARGB(), background.getARGB());
}

TEST_F (KitIconsTest, OtherDrawingPaintsWithoutFailing)
{
    juce::Component owner;
    owner.getProperties().set (instanceColourProperty, 4);
    owner.getProperties().set (discoveryMutedProperty, true);

    juce::Image image (juce::Image::ARGB, 420, 120, true);
    juce::Graphics g (image);

    // A run over awkward input: empty and overlong titles, an empty area, an inset of 42 in a
    // width of 50, a zero radius and a zero width. Nothing is compared until the end.
    drawSectionFrame (&owner, g, { 0, 0, 420, 20 }, "", 0.8f);
    drawSectionFrame (&owner, g, { 0, 20, 420, 20 }, juce::String::repeatedString ("LONG ", 8), 0.8f);
    drawSectionFrame (&owner, g, { 0, 0, 0, 0 }, "X", 1.0f);
    drawInsetFrame (&owner, g, { 0, 40, 420, 16 }, 42, 0.3f);
    drawInsetFrame (&owner, g, { 0, 40, 50, 16 }, 42, 0.3f); // inset beyond half the width

    for (bool framed : { true, false })
    {
        cutoutFramesEnabled = framed;
        drawStepperField (&owner, g, stepperFieldLayout ({ 0, 60, 120, 18 }, false), "CLOUD", juce::Font (9.0f), true, true);
        // This field leaves 16 pixels after its side insets, less than the 22 that two compact
        // arrows want.
        drawStepperField (&owner, g, stepperFieldLayout ({ 0, 80, 20, 18 }, true), "X", juce::Font (9.0f), false, framed);
    }

    // Sweeps 1.5 pi and passes 2 pi on the way, so the end angle is larger than one full turn.
    strokeArc (g, { 50.0f, 50.0f }, 20.0f, juce::MathConstants<float>::pi * 1.25f, juce::MathConstants<float>::pi * 2.75f, 2.0f);
    strokeArc (g, { 50.0f, 50.0f }, 0.0f, 0.0f, 0.0f, 2.0f);
    drawHeaderEmblem (&owner, g, { 0, 0, 420, 82 }, 1.0f);
    drawHeaderEmblem (&owner, g, { 0, 0, 0, 82 }, 1.0f);
    // All the calls share one image, so this shows that something was drawn but not which call
    // drew it.
    EXPECT_FALSE (isBlank (image));
}
} // namespace
} // namespace nalvo
