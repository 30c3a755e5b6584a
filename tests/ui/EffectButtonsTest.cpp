/*
 * Tests the effect glyph button, the activity LED button and the functions that draw their glyphs
 * and lamps. Behaviour tests hand made-up mouse events straight to a button's handlers, then read
 * its toggle state and what its drag callbacks recorded. Drawing tests render into transparent
 * images, so blank means nothing was drawn, and compare pixels between variants. The glyph gesture
 * tests rely on the fixture to put a real window under the pointer first, and assert that it
 * worked before they start.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "ui/kit/EffectButtons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
using test::isBlank;
using test::samePixels;

/** A left-button event pressed at `downAt`, now at `at`. */
juce::MouseEvent event (juce::Component& c, juce::Point<float> at, juce::Point<float> downAt, bool dragged = false)
{
    return test::gestureEvent (c, at, test::left, downAt, 1, dragged);
}

/** A glyph button in a desktop window with the pointer resting on it, as during a real click:
    the framework button only counts a press as a click while the mouse is over it. */
struct GlyphButtonTest : ::testing::Test
{
    GlyphButtonTest()
    {
        // Order matters here: the peer used below exists only once the button is on the desktop.
        // With its corner at (100, 100), the screen point (120, 120) is the local point (20, 20),
        // which is also where gesture() presses.
        button.setBounds (100, 100, 40, 40);
        button.addToDesktop (0);
        button.setVisible (true);

        // The pointer is put on the button and its arrival reported through the window's peer,
        // as the system would, so the test does not wait for the display's own motion events.
        juce::Desktop::setMousePosition ({ 120, 120 });

        if (auto* peer = button.getPeer())
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, { 20.0f, 20.0f }, {},
                                    juce::MouseInputSource::defaultPressure,
                                    juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis());
    }

    /** Press at (20, 20), drag by the offsets, release at the last one. */
    void gesture (std::initializer_list<juce::Point<float>> offsets)
    {
        const juce::Point<float> down (20.0f, 20.0f);
        button.mouseDown (event (button, down, down));
        // Each offset is taken from the press point, not from the previous one. With no offsets,
        // the release lands where the press did and is flagged as not dragged, which makes a plain
        // click.
        auto at = down;

        for (auto o : offsets)
        {
            at = down + o;
            button.mouseDrag (event (button, at, down, true));
        }

        button.mouseUp (event (button, at, down, offsets.size() > 0));
    }

    NalvoEffectGlyphToggleButton button { 1 };
    int drags = 0, ends = 0;
};

TEST_F (GlyphButtonTest, NamesTooltipsAndFocus)
{
    struct Case
    {
        int index;
        const char* name;
    };

    // Only 0 and 1 have names of their own. The other indices tried, including the negative one,
    // fall back to "Space".
    for (const auto& c : { Case { 0, "Filter" }, Case { 1, "Delay" }, Case { 2, "Space" }, Case { 4, "Space" },
                           Case { -1, "Space" } })
    {
        NalvoEffectGlyphToggleButton b (c.index);
        EXPECT_EQ (b.getName(), c.name);
        EXPECT_EQ (b.getTooltip(), juce::String (c.name) + ": enable or bypass effect.");
        EXPECT_FALSE (b.getWantsKeyboardFocus());
        EXPECT_TRUE (b.getClickingTogglesState());
    }
}

TEST_F (GlyphButtonTest, ClickAndShortDragToggle)
{
    ASSERT_TRUE (button.isMouseOver());
    button.onDrag = [this] (const juce::MouseEvent&) { ++drags; };
    button.onDragEnd = [this] (const juce::MouseEvent&) { ++ends; };

    gesture ({});
    EXPECT_TRUE (button.getToggleState());

    // Under 5 pixels the drag is the button's own.
    gesture ({ { 2, 1 }, { 3, 2 } });
    // The farthest offset, (3, 2), is about 3.6 pixels away and rounds to 4. The gesture therefore
    // still counts as a click and turns the state left on by the first click off again.
    EXPECT_FALSE (button.getToggleState());
    EXPECT_EQ (drags, 0);
    EXPECT_EQ (ends, 0);
}

TEST_F (GlyphButtonTest, ReorderDragNeverToggles)
{
    ASSERT_TRUE (button.isMouseOver());
    std::vector<juce::Point<float>> dragged;
    button.onDrag = [&dragged] (const juce::MouseEvent& e) { dragged.push_back (e.position); };
    button.onDragEnd = [this] (const juce::MouseEvent&) { ++ends; };

    // The threshold is 5 pixels of rounded distance; once passed, every event goes to onDrag.
    gesture ({ { 2, 2 }, { 3, 4 }, { 1, 1 }, { 30, 0 } });
    // (2, 2) is about 2.8 pixels away, rounds to 3 and is not reported. (3, 4) is exactly 5 and
    // starts the reorder; (1, 1) is then reported too, because the drag stays a reorder even when
    // it comes back near the press point. The recorded positions are 20 plus each offset.
    EXPECT_FALSE (button.getToggleState());
    EXPECT_EQ (dragged, (std::vector<juce::Point<float>> { { 23, 24 }, { 21, 21 }, { 50, 20 } }));
    EXPECT_EQ (ends, 1);
    EXPECT_FALSE (button.isReorderDragging());

    // The next press starts afresh.
    gesture ({});
    EXPECT_TRUE (button.getToggleState());
    EXPECT_EQ (ends, 1);
}

TEST_F (GlyphButtonTest, WithoutOnDragALongDragIsAPlainButtonDrag)
{
    ASSERT_TRUE (button.isMouseOver());
    // Only the end callback is set. A 10 pixel drag is well past the threshold, yet with no onDrag
    // it must not become a reorder, so the release toggles and onDragEnd stays silent.
    button.onDragEnd = [this] (const juce::MouseEvent&) { ++ends; };
    gesture ({ { 10, 0 }, { 12, 3 } });
    EXPECT_TRUE (button.getToggleState());
    EXPECT_EQ (ends, 0);
}

juce::Image glyphImage (int index)
{
    juce::Image image (juce::Image::ARGB, 74, 74, true);
    juce::Graphics g (image);
    nalvoui::drawEffectGlyph (g, index, { 0.0f, 0.0f, 74.0f, 74.0f },
                              { juce::Colours::orange, juce::Colours::white, juce::Colours::grey });
    return image;
}

TEST (EffectGlyphTest, FiveGlyphsAndNothingElse)
{
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_FALSE (isBlank (glyphImage (i))) << i;

        // Starting at i + 1 compares each pair once and never a glyph with itself.
        for (int j = i + 1; j < 5; ++j)
            EXPECT_FALSE (samePixels (glyphImage (i), glyphImage (j))) << i << " " << j;
    }

    EXPECT_TRUE (isBlank (glyphImage (5)));
    EXPECT_TRUE (isBlank (glyphImage (-1)));
}

TEST (EffectGlyphTest, ButtonWithoutAGlyphStillDrawsItsPlate)
{
    // Index 7 has no glyph, so any opaque pixel there comes from the plate. The pixel read below
    // is near the top edge, halfway across the 40 pixel width.
    for (int index : { 0, 7 })
        for (bool on : { false, true })
        {
            NalvoEffectGlyphToggleButton b (index);
            b.setSize (40, 40);
            b.setToggleState (on, juce::dontSendNotification);
            juce::Image image (juce::Image::ARGB, 40, 40, true);
            juce::Graphics g (image);
            b.paintButton (g, on, false);
            EXPECT_GT (image.getPixelAt (20, 2).getAlpha(), 0) << index; // the rim
        }

    // At 1 x 1 there is no room left for insets or a glyph. Nothing is asserted: the test passes
    // if painting completes.
    NalvoEffectGlyphToggleButton tiny (3);
    tiny.setSize (1, 1);
    juce::Image image (juce::Image::ARGB, 4, 4, true);
    juce::Graphics g (image);
    tiny.paintButton (g, true, true);
}

//==============================================================================
struct LedCase
{
    juce::String label;
    int layout;
    float ledRadius;
    juce::Point<float> expected;
};

TEST (ActivityLedButtonTest, LedPosition)
{
    // In a 42 x 32 button the centre is (21, 16). Layout 0 with a label puts the LED 6 pixels
    // below it. Layout 1 puts it at x = 1 + radius, so 4 gives 5 and 6.5 gives 7.5. Without a
    // label there is nothing to make room for and both layouts use the centre.
    const LedCase cases[] = {
        { "Sync", 0, 4.0f, { 21.0f, 22.0f } },  // below the centre
        { "Sync", 1, 4.0f, { 5.0f, 16.0f } },   // at the left
        { "Sync", 1, 6.5f, { 7.5f, 16.0f } },
        { "", 0, 4.0f, { 21.0f, 16.0f } },      // centred without a label
        { "", 1, 4.0f, { 21.0f, 16.0f } },
    };

    for (const auto& c : cases)
    {
        NalvoActivityLedButton b (c.label);
        b.setSize (42, 32);
        b.setLayout (c.layout);
        b.setLedRadius (c.ledRadius);
        EXPECT_EQ (b.getLedPosition(), c.expected) << c.label << " " << c.layout;
    }

    NalvoActivityLedButton unsized ("Loop");
    // Empty bounds do not follow the sum for sized buttons, which would give (0, 6) here.
    EXPECT_EQ (unsized.getLedPosition(), juce::Point<float> (1.0f, 7.0f));
}

TEST (ActivityLedButtonTest, DefaultsAndToggling)
{
    NalvoActivityLedButton b ("Loop");
    EXPECT_EQ (b.getName(), "Loop");
    EXPECT_EQ (b.getLabel(), "Loop");
    EXPECT_EQ (b.getLayout(), 0);
    EXPECT_EQ (b.getTextRole(), nalvoui::TextRoleId::microLabel);
    EXPECT_FLOAT_EQ (b.getLedRadius(), 4.0f);

    b.setSize (40, 30);
    b.setVisible (true);
    // Unlike the glyph button, this one toggles with no window and no pointer placed over it.
    b.mouseDown (event (b, { 5, 5 }, { 5, 5 }));
    b.mouseUp (event (b, { 5, 5 }, { 5, 5 }));
    EXPECT_TRUE (b.getToggleState());
}

TEST (ActivityLedButtonTest, LedIsLitOnlyWhileOnAndEnabled)
{
    juce::Component parent;
    NalvoActivityLedButton b ("Loop");
    parent.addAndMakeVisible (b);

    // Off, with neither argument set, gives the weakest hover. Further down, either argument alone
    // is enough to raise it to 0.32.
    auto style = b.getLedStyle (false, false);
    EXPECT_FLOAT_EQ (style.level, 0.0f);
    EXPECT_TRUE (style.dimWhenOff);
    EXPECT_FALSE (style.armed);
    EXPECT_FLOAT_EQ (style.hover, 0.12f);

    b.setToggleState (true, juce::dontSendNotification);
    style = b.getLedStyle (true, false);
    EXPECT_FLOAT_EQ (style.level, 1.0f);
    EXPECT_FALSE (style.dimWhenOff);
    EXPECT_TRUE (style.armed);
    EXPECT_FLOAT_EQ (style.hover, 0.32f);
    EXPECT_FLOAT_EQ (b.getLedStyle (false, true).hover, 0.32f);

    // On but disabled through a parent: dark.
    parent.setEnabled (false);
    // The toggle state is still on here, so the style has to follow the effective enabled state,
    // which includes the parents, and not the toggle alone.
    style = b.getLedStyle (false, false);
    EXPECT_FLOAT_EQ (style.level, 0.0f);
    EXPECT_TRUE (style.dimWhenOff);
    EXPECT_FALSE (style.armed);
}

juce::Image ledImage (const juce::Component& c, ActivityLedStyle style)
{
    // A new transparent image for each call means two results can differ only through the style.
    // The LED has radius 4 at the centre, which leaves 8 pixels on each side for its glow.
    juce::Image image (juce::Image::ARGB, 24, 24, true);
    juce::Graphics g (image);
    nalvoui::drawActivityLed (c, g, { 12.0f, 12.0f }, style, 4.0f);
    return image;
}

TEST (ActivityLedTest, LevelsBelowTheThresholdAreUnlit)
{
    // The braced values are level, hover, dimWhenOff and armed, in that order. The last pair below
    // shows that dimming wins: with dimWhenOff set, armed changes nothing.
    juce::Component c;

    // Below 0.02 the lamp layers are skipped; an armed, non-dimmed LED shows its ready glow instead.
    EXPECT_TRUE (samePixels (ledImage (c, { 0.015f, 0.3f, false, false }), ledImage (c, { 0.0f, 0.3f, false, false })));
    EXPECT_FALSE (samePixels (ledImage (c, { 0.03f, 0.3f, false, false }), ledImage (c, { 0.0f, 0.3f, false, false })));
    EXPECT_FALSE (samePixels (ledImage (c, { 0.0f, 0.3f, false, true }), ledImage (c, { 0.0f, 0.3f, false, false })));
    EXPECT_TRUE (samePixels (ledImage (c, { 0.0f, 0.3f, true, true }), ledImage (c, { 0.0f, 0.3f, true, false })));

    // Out-of-range levels and hovers are clamped, not undefined.
    EXPECT_TRUE (samePixels (ledImage (c, { 7.0f, 0.2f, false, true }), ledImage (c, { 1.0f, 0.2f, false, true })));
    // A level of -1 must still draw the unlit lamp, so the image cannot be blank.
    EXPECT_FALSE (isBlank (ledImage (c, { -1.0f, 40.0f, true, false })));
}

TEST (ActivityLedButtonTest, EveryVariantPaints)
{
    // All variants paint over one another in this single image. The check at the end shows only
    // that something was drawn; the loops are there to run every combination through the paint
    // code.
    juce::Image image (juce::Image::ARGB, 80, 40, true);
    juce::Graphics g (image);

    for (const juce::String label : { "", "Quantize", "A label far too long for the box" })
        for (int layout : { 0, 1 })
            for (int role : { 0, 5, 18 })
            {
                NalvoActivityLedButton b (label);
                b.setSize (layout == 1 ? 80 : 30, layout == 1 ? 14 : 30);
                b.setLayout (layout);
                b.setTextRole ((nalvoui::TextRoleId) role);

                if (role == 18)
                    b.setColour (juce::ToggleButton::textColourId, juce::Colours::lightblue);

                // The three bits cover all eight states: 1 is highlighted, 2 is pressed and 4 is
                // toggled on. For example, 5 paints a button that is on and highlighted but not
                // pressed.
                for (int flags = 0; flags < 8; ++flags)
                {
                    b.setToggleState (flags & 4, juce::dontSendNotification);
                    b.paintButton (g, flags & 1, flags & 2);
                }
            }

    NalvoActivityLedButton zero ("Zero");
    zero.setSize (0, 0);
    zero.paintButton (g, true, true);
    EXPECT_FALSE (isBlank (image));
}
} // namespace
} // namespace nalvo
