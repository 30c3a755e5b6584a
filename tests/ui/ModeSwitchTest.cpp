/*
 * Checks a four-choice switch by handing mouse and wheel events straight to its handlers and
 * reading back the selected index, then checks a text display by painting it into an image and
 * looking at pixels. The mouse tests run synchronously through the fixture's helpers, with a fresh
 * switch on index 0 per test. The menu test has to pump the message loop instead, because the menu
 * opens and answers later. The style test changes a global drawing flag, so it puts the old value
 * back for the tests after it.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoModeSwitch.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/NalvoValueDisplayKnob.h"

namespace nalvo
{
namespace
{
using namespace test;

/** A switch 80 wide: left arrow zone x < 13, right arrow zone x >= 67. */
struct ModeSwitchTest : ::testing::Test
{
    ModeSwitchTest() { modeSwitch.setSize (80, 18); }

    // The members outlive this body, so the switch still exists while the pumped messages run.
    // Dismissing first lets a menu's late answer arrive here and not during the next test.
    ~ModeSwitchTest() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    // Press and release share one position, so the switch sees no movement. The release drops the
    // button flags but keeps modifiers such as Ctrl, and y 9 is the middle of the 18 pixel height.
    void click (float x, juce::ModifierKeys mods = left)
    {
        const juce::Point<float> at { x, 9.0f };
        modeSwitch.mouseDown (gestureEvent (modeSwitch, at, mods, at));
        modeSwitch.mouseUp (gestureEvent (modeSwitch, at, mods.withoutMouseButtons(), at));
    }

    /** Presses in the middle and drags by (dx, dy) in one move, then optionally releases. */
    void drag (float dx, float dy, bool releaseAfter = true)
    {
        const juce::Point<float> at { 40.0f, 9.0f };
        const auto to = at + juce::Point<float> (dx, dy);
        modeSwitch.mouseDown (gestureEvent (modeSwitch, at, left, at));
        // The move and the release both carry the original press point, so the distance dragged is
        // exactly (dx, dy).
        modeSwitch.mouseDrag (gestureEvent (modeSwitch, to, left, at, 1, true));

        if (releaseAfter)
            modeSwitch.mouseUp (gestureEvent (modeSwitch, to, none, at, 1, true));
    }

    void wheel (float deltaY, float deltaX = 0.0f, bool inertial = false, bool reversed = false)
    {
        const juce::Point<float> at { 40.0f, 9.0f };
        modeSwitch.mouseWheelMove (gestureEvent (modeSwitch, at, none, at), wheelDetails (deltaY, deltaX, inertial, reversed));
    }

    int index() const { return modeSwitch.getSelectedIndex(); }

    // The expected numbers depend on there being four choices: one step back from index 0 gives 3,
    // and five steps on gives 1.
    NalvoModeSwitch modeSwitch { "Timing", { "Free", "Sync", "Dotted", "Triplet" } };
};

TEST_F (ModeSwitchTest, StartsOnTheFirstChoiceWithTheHiddenBox)
{
    EXPECT_EQ (index(), 0);
    EXPECT_EQ (modeSwitch.getName(), "Timing");
    EXPECT_EQ (modeSwitch.choiceBox.getName(), "Timing");
    EXPECT_FALSE (modeSwitch.choiceBox.isVisible());
    EXPECT_EQ (modeSwitch.choiceBox.getBounds(), modeSwitch.getLocalBounds());
    // Box item IDs run one above the index, as JUCE keeps ID 0 for "nothing selected".
    EXPECT_EQ (modeSwitch.choiceBox.getItemId (3), 4);
}

TEST_F (ModeSwitchTest, ArrowsStepAndWrap)
{
    click (5.0f);
    EXPECT_EQ (index(), 3) << "left arrow on the first choice selects the last";
    click (70.0f);
    EXPECT_EQ (index(), 0) << "right arrow on the last selects the first";
    // These two clicks probe the zone edges: 12.9 still belongs to the left arrow, and 67.0 is the
    // first x of the right one.
    click (12.9f);
    EXPECT_EQ (index(), 3);
    click (67.0f);
    EXPECT_EQ (index(), 0);
}

TEST_F (ModeSwitchTest, ClickInTheMiddleAdvancesByOne)
{
    click (40.0f);
    EXPECT_EQ (index(), 1);
    // The left arrow zone has just ended at 13.0. If this still counted as the arrow, index 1
    // would go back to 0 and not on to 2.
    click (13.0f);
    EXPECT_EQ (index(), 2);
}

// The distance is divided by 11 and rounded to the nearest step: 5 / 11 gives 0, 6 / 11 gives 1,
// 16 / 11 gives 1 and 17 / 11 gives 2. Right and up go forwards, so 6 px down is one step back,
// from 0 to 3. The larger axis alone accounts for the two diagonal cases.
TEST_F (ModeSwitchTest, DragMovesOneChoicePerElevenPixels)
{
    struct Case { float dx, dy; int expected; };
    const Case cases[] = {
        { 5.0f, 0.0f, 0 },  { 6.0f, 0.0f, 1 },  { 16.0f, 0.0f, 1 }, { 17.0f, 0.0f, 2 },
        { 0.0f, -6.0f, 1 }, { 0.0f, 6.0f, 3 },  { -17.0f, 2.0f, 2 }, { 3.0f, -28.0f, 3 },
        { 50.0f, 0.0f, 1 }, // five choices on: wraps around four
    };

    for (const auto& c : cases)
    {
        // A drag counts from the current choice, so without this reset one case would shift the
        // result of the next.
        modeSwitch.selectIndex (0);
        drag (c.dx, c.dy);
        EXPECT_EQ (index(), c.expected) << "drag " << c.dx << ", " << c.dy;
    }
}

TEST_F (ModeSwitchTest, AReleaseAfterADragDoesNotAdvanceAgain)
{
    drag (2.0f, 0.0f);  // moved, though not far enough for a step
    EXPECT_EQ (index(), 0);
    // The step is taken during the move, while the button is still down. The release sent
    // separately below ends in the middle zone, where a plain click would have advanced to 2.
    drag (6.0f, 0.0f, false);
    EXPECT_EQ (index(), 1);
    modeSwitch.mouseUp (gestureEvent (modeSwitch, { 46.0f, 9.0f }, none, { 40.0f, 9.0f }, 1, true));
    EXPECT_EQ (index(), 1);
}

TEST_F (ModeSwitchTest, AClickReleasedOutsideDoesNotAdvance)
{
    const juce::Point<float> at { 40.0f, 9.0f };
    modeSwitch.mouseDown (gestureEvent (modeSwitch, at, left, at));
    // The press was valid, but y 40 lies below the 18 pixel high switch, so the release cancels
    // the click.
    modeSwitch.mouseUp (gestureEvent (modeSwitch, { 40.0f, 40.0f }, none, at));
    EXPECT_EQ (index(), 0);
}

// One event moves one choice whatever its size: 0.2 and 0.3 both count as a single step. The
// reversed flag turns a positive delta into a step back, here from 1 to 0.
TEST_F (ModeSwitchTest, WheelStepsEitherAxisAndHonoursReversal)
{
    wheel (0.2f);
    EXPECT_EQ (index(), 1);
    wheel (-0.2f);
    EXPECT_EQ (index(), 0);
    wheel (0.0f, 0.3f);
    EXPECT_EQ (index(), 1) << "horizontal movement steps when there is no vertical one";
    wheel (0.2f, 0.0f, false, true);
    EXPECT_EQ (index(), 0);
    wheel (0.2f, 0.0f, true);
    EXPECT_EQ (index(), 0) << "inertial events are ignored";
}

TEST_F (ModeSwitchTest, CtrlOtherButtonsAndDisabledAreIgnored)
{
    click (70.0f, ctrlLeft);
    EXPECT_EQ (index(), 0);

    juce::Component parent;
    // Disabling the parent leaves the switch's own flag set, so this checks the inherited state.
    // The parent is a local and goes away before the fixture's switch, which it does not own.
    parent.addAndMakeVisible (modeSwitch);
    parent.setEnabled (false);
    click (70.0f);
    wheel (0.5f);
    EXPECT_EQ (index(), 0);
}

// Out-of-range indices wrap here too: -1 selects the last of three choices and 3 selects the
// first. The parameter is read with no message pumping in between, so the hidden box has to notify
// its attachment synchronously.
TEST_F (ModeSwitchTest, AnAttachedChoiceParameterFollowsAtOnce)
{
    ParameterHost host ({ knobTestLayout() });
    NalvoModeSwitch modeParam ("Mode", { "Loop", "Once", "Hold" });
    juce::ComboBoxParameterAttachment attachment (host.parameter ("mode"), modeParam.choiceBox);
    modeParam.setSize (80, 18);
    modeParam.selectIndex (-1);
    EXPECT_EQ (host.parameter ("mode").getCurrentValueAsText(), "Hold");
    modeParam.selectIndex (3);
    EXPECT_EQ (host.parameter ("mode").getCurrentValueAsText(), "Loop");
}

TEST_F (ModeSwitchTest, RightClickMenuSelectsTheChosenChoice)
{
    const juce::Point<float> at { 40.0f, 9.0f };
    modeSwitch.mouseDown (gestureEvent (modeSwitch, at, right, at));
    EXPECT_EQ (index(), 0) << "the right button only opens the menu";
    // The menu appears asynchronously, and so does its answer, hence a wait before choosing and
    // another before reading the index. Item 3 counts from one and therefore selects index 2.
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    ASSERT_TRUE (chooseOpenMenuItem (3));
    pumpMessagesUntil ([this] { return index() != 0; });
    EXPECT_EQ (index(), 2);
}

// With no choices there is nothing to wrap around, so the index stays at -1 even for a press on
// the right arrow. The painting has no assertion: it only has to finish.
TEST_F (ModeSwitchTest, EmptyChoiceListDoesNothing)
{
    NalvoModeSwitch empty ("Empty", {});
    empty.setSize (80, 18);
    empty.selectIndex (1);
    const juce::Point<float> at { 70.0f, 9.0f };
    empty.mouseDown (gestureEvent (empty, at, left, at));
    EXPECT_EQ (empty.getSelectedIndex(), -1);

    juce::Image image (juce::Image::ARGB, 80, 18, true);
    juce::Graphics g (image);
    empty.paintEntireComponent (g, false);
}

TEST_F (ModeSwitchTest, PaintsInEveryStyle)
{
    const bool savedCutout = nalvoui::cutoutFramesEnabled;
    const auto textBox = nalvoui::stepperFieldLayout (modeSwitch.getLocalBounds(), true).text;

    // The brightest pixel of the choice's text box: its text.
    const auto textBrightness = [this, textBox]
    {
        juce::Image image (juce::Image::ARGB, 80, 18, true);
        {
            // The inner scope ends the graphics context before the pixels are read, so that
            // drawing is complete by then.
            juce::Graphics g (image);
            modeSwitch.paintEntireComponent (g, false);
        }

        float brightest = 0.0f;
        for (int y = textBox.getY(); y < textBox.getBottom(); ++y)
            for (int x = textBox.getX(); x < textBox.getRight(); ++x)
                if (const auto pixel = image.getPixelAt (x, y); pixel.getAlpha() > 0)
                    brightest = juce::jmax (brightest, pixel.getBrightness() * pixel.getFloatAlpha());
        return brightest;
    };

    for (bool cutout : { false, true })
    {
        // The flag is global and outlives this test. The checks in the loop are EXPECTs, which do
        // not leave the function on failure, so the restore at the end is still reached.
        nalvoui::cutoutFramesEnabled = cutout;
        modeSwitch.setCutoutStyle (cutout);
        modeSwitch.setActive (true);
        const float active = textBrightness();
        modeSwitch.setActive (false);
        const float inactive = textBrightness();

        EXPECT_GT (active, 0.4f) << "the choice is readable, cutout " << cutout;
        EXPECT_LT (inactive, active) << "an inactive switch is dimmed, cutout " << cutout;
    }

    nalvoui::cutoutFramesEnabled = savedCutout;
}

//==============================================================================
juce::Image paintDisplay (NalvoValueDisplayKnob& display)
{
    // The image starts fully transparent, so a pixel with alpha above zero was painted by the
    // display.
    juce::Image image (juce::Image::ARGB, display.getWidth(), display.getHeight(), true);
    juce::Graphics g (image);
    display.paintEntireComponent (g, false);
    return image;
}

TEST (ValueDisplayTest, WithoutAFrameOnlyTheTextIsPainted)
{
    NalvoValueDisplayKnob display ("Rate");
    display.setSize (60, 16);
    display.setText ("1/16");
    EXPECT_EQ (display.getText(), "1/16");

    EXPECT_GT (paintDisplay (display).getPixelAt (3, 8).getAlpha(), 0) << "the framed box fills its area";

    // The same pixel (3, 8) is filled with the frame and empty without it, which shows that it
    // lies outside the text and tests the frame alone.
    display.setFrameVisible (false);
    const auto bare = paintDisplay (display);
    EXPECT_EQ (bare.getPixelAt (3, 8).getAlpha(), 0);
    EXPECT_EQ (bare.getPixelAt (1, 1).getAlpha(), 0);

    display.setFrameVisible (true);
    display.setCutoutStyle (true);
    paintDisplay (display);
}

TEST (ValueDisplayTest, RightClickCallsBackAndOtherClicksDoNothing)
{
    NalvoValueDisplayKnob display ("Rate");
    display.setSize (60, 16);
    const juce::Point<float> at { 10.0f, 8.0f };
    display.mouseDown (gestureEvent (display, at, right, at)); // no callback set: nothing

    int calls = 0;
    // The weights tell the two buttons apart: a right press adds 1 and another press adds 100, so
    // a left click that got through would make the total 101.
    display.onRightClick = [&calls] (const juce::MouseEvent& e) { calls += e.mods.isRightButtonDown() ? 1 : 100; };
    display.mouseDown (gestureEvent (display, at, left, at));
    display.mouseDown (gestureEvent (display, at, right, at));
    EXPECT_EQ (calls, 1);
}
} // namespace
} // namespace nalvo
