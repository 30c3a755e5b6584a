/*
 * Drives three small settings widgets, a value field, a shape picker and an action button, with
 * made-up mouse and wheel events and checks what they change. The value field has two targets:
 * plain gestures edit its own slider value, while Ctrl and Alt gestures go through the hooks of a
 * modulation binding. RecordingHooks plays that binding by logging calls and keeping a depth that
 * the field can read back. Tests install the hooks before a gesture, or leave them out to see the
 * unbound behaviour. The tests that choose from an open menu also pump the message loop, because
 * the choice is handled later.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "support/ParameterHost.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/SettingWidgets.h"

namespace nalvo
{
namespace
{
using RangeMode = ModulationControlView::RangeMode;

using test::altLeft;
using test::ctrlLeft;
using test::ctrlOnly;
using test::ctrlShift;
using test::ctrlShiftLeft;
using test::left;
using test::right;

using test::gestureEvent;
using test::wheelDetails;

/** The framework slider ignores a wheel event with a time it has seen. */
juce::MouseEvent wheelEvent (juce::Component& c, juce::ModifierKeys mods)
{
    // The new time per call makes several wheel events in one test count as separate events.
    return test::gestureEvent (c, { 10, 10 }, mods, { 10, 10 }, 1, false, test::nextWheelTime());
}

/** Hooks that record their calls, as a binding fills them. */
struct RecordingHooks
{
    // The hooks capture this object, so it has to stay alive for as long as the view may call
    // them.
    void install (ModulationControlView& view)
    {
        // Logs the request without changing mode; a test sets mode by hand to give the binding's
        // answer.
        view.setRangeMode = [this] (RangeMode m) { modes.push_back (m); };
        // Stores the depth as well as logging it, so getRange returns what was set last.
        view.setRange = [this] (float x) { amounts.push_back (x); amount = x; };
        // Counted apart from setRange, so a test can tell a reset from a depth of zero being
        // written.
        view.resetRange = [this] { ++resets; amount = 0.0f; };
        view.beginDrag = [this] { ++begins; };
        view.endDrag = [this] { ++ends; };
        view.getRange = [this] { return amount; };
        view.menu = [] (StylizedMenu& m) { m.addItem (2, "Reset Mod Range"); m.addItem (7, "Route 7"); };
        // Returns the function that will take the chosen id, so the handler is fetched before the
        // answer is known.
        view.captureMenuCommand = [this] { return std::function<void (int)> ([this] (int id) { chosen.push_back (id); }); };
        view.getRangeMode = [this] { return mode; };
    }

    std::vector<RangeMode> modes;
    std::vector<float> amounts;
    std::vector<int> chosen;
    int resets = 0, begins = 0, ends = 0;
    float amount = 0.2f;
    RangeMode mode = RangeMode::unipolar;
};

struct SettingValueTest : ::testing::Test
{
    SettingValueTest()
    {
        field.setBounds (0, 0, 60, 30);
        field.setNormalisableRange ({ 0.0, 1.0 });
        field.setValue (0.5, juce::dontSendNotification);
        // The default 0.25 differs from the start value 0.5, which separates a return to the
        // default from a value left alone.
        field.setDoubleClickReturnValue (true, 0.25);
        field.setVisible (true);
    }

    // Called by the tests themselves and not by the constructor, so a test that skips it works on
    // an unbound field.
    void bind (float maxDepth = 1.0f, float depthScale = 1.0f)
    {
        hooks.install (field);
        field.setModulationRange (maxDepth, depthScale);
    }

    /** A press at (30, 15), drags to the given heights, release at the last one. */
    void gesture (juce::ModifierKeys mods, std::initializer_list<float> ys)
    {
        const juce::Point<float> down (30.0f, 15.0f);
        field.mouseDown (gestureEvent (field, down, mods, down));
        auto at = down;

        for (float y : ys)
        {
            at = { 30.0f, y };
            field.mouseDrag (gestureEvent (field, at, mods, down, 1, true));
        }

        // An empty list makes a plain click: no drag event is sent and the release is marked as
        // not dragged.
        field.mouseUp (gestureEvent (field, at, mods, down, 1, ys.size() > 0));
    }

    NalvoSettingValue field { "Rate" };
    RecordingHooks hooks;
};

TEST_F (SettingValueTest, Construction)
{
    EXPECT_EQ (field.getName(), "Rate");
    EXPECT_EQ (field.getLabel(), "Rate");
    EXPECT_EQ (field.getSliderStyle(), juce::Slider::RotaryVerticalDrag);
    EXPECT_EQ (field.getTextBoxPosition(), juce::Slider::NoTextBox);
    EXPECT_EQ (field.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::UpDownResizeCursor));
    EXPECT_FALSE (field.isBound());
    EXPECT_EQ (&field.getComponent(), &field);
}

// The full range of 0 to 1 takes 180 pixels. 45 pixels up add 45 / 180 = 0.25 to the 0.5 at the
// start, and the later 90 pixels down take 0.5 from 0.75.
TEST_F (SettingValueTest, PlainDragEditsTheValueOver180Pixels)
{
    gesture (left, { 15.0f - 45.0f });
    EXPECT_NEAR (field.getValue(), 0.75, 1.0e-6);

    // Bound or not, a plain drag stays a value edit.
    bind();
    gesture (left, { 15.0f + 90.0f });
    EXPECT_NEAR (field.getValue(), 0.25, 1.0e-6);
    EXPECT_TRUE (hooks.amounts.empty());
    EXPECT_EQ (hooks.begins, 0);
}

// One Ctrl drag: the depth limit, the depth at the press, the heights the pointer passes and the
// depth reported last.
struct DepthDragCase
{
    float maxDepth, start;
    juce::ModifierKeys mods;
    std::vector<float> ys; // press at 15
    float expected;
};

TEST_F (SettingValueTest, CtrlDragEditsTheDepth)
{
    // The depth moves by 0.012 x maxDepth per pixel, so 50 pixels give 0.6 in the first row. In
    // the third, 10, 10 and 30 pixels add 0.12, 0.12 and 0.36 to 0.2. In the last, 100 pixels down
    // would be -0.6 and stop at -0.5, then 50 back add 0.3 for -0.2. Travel beyond the limit is
    // not stored, or the result would be -0.3.
    const DepthDragCase cases[] = {
        { 1.0f, 0.0f, ctrlLeft, { -35.0f }, 0.6f },                // 50 px up
        { 1.0f, 0.0f, ctrlShiftLeft, { -35.0f }, 0.06f },          // a tenth with Shift
        { 1.0f, 0.2f, ctrlLeft, { 5.0f, -5.0f, -35.0f }, 0.8f },   // steps accumulate
        { 1.0f, 0.5f, ctrlLeft, { -85.0f }, 1.0f },                // clamped to +maxDepth
        { 2.0f, 0.0f, ctrlLeft, { 115.0f }, -2.0f },               // and to -maxDepth
        { 0.5f, 0.0f, ctrlLeft, { 115.0f, 65.0f }, -0.2f },        // back from the clamp
    };

    for (const auto& c : cases)
    {
        // A new recorder per row starts its counts at zero, so the begin and end checks speak for
        // this row alone.
        RecordingHooks h;
        h.install (field);
        h.amount = c.start;
        field.setModulationRange (c.maxDepth, 1.0f);

        const juce::Point<float> down (30.0f, 15.0f);
        field.mouseDown (gestureEvent (field, down, c.mods, down));
        // The depth drag is active from the press on, before the pointer has moved.
        EXPECT_TRUE (field.isModulationDragActive());

        for (float y : c.ys)
            field.mouseDrag (gestureEvent (field, { 30.0f, y }, c.mods, down, 1, true));

        field.mouseUp (gestureEvent (field, { 30.0f, c.ys.back() }, c.mods, down, 1, true));

        ASSERT_FALSE (h.amounts.empty());
        EXPECT_NEAR (h.amounts.back(), c.expected, 1.0e-5f) << c.maxDepth << " " << c.start;
        EXPECT_EQ (h.begins, 1);
        EXPECT_EQ (h.ends, 1);
        EXPECT_FALSE (field.isModulationDragActive());
        EXPECT_DOUBLE_EQ (field.getValue(), 0.5);
    }
}

// Ctrl is kept for the depth: without a binding the drag is swallowed and does not fall back to a
// value edit.
TEST_F (SettingValueTest, CtrlDragOnAnUnboundFieldDoesNothing)
{
    gesture (ctrlLeft, { -35.0f });
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);
    EXPECT_FALSE (field.isModulationDragActive());
}

TEST_F (SettingValueTest, DisabledFieldTakesNoDepthGestures)
{
    bind();
    juce::Component parent;
    parent.addAndMakeVisible (field);
    // The field's own enabled flag is left alone. JUCE reports a component as disabled when its
    // parent is, and that must be enough to stop the gestures.
    parent.setEnabled (false);

    gesture (ctrlLeft, { -35.0f });
    gesture (altLeft, {});
    field.mouseWheelMove (wheelEvent (field, ctrlOnly), wheelDetails (1.0f));
    EXPECT_TRUE (hooks.amounts.empty());
    EXPECT_TRUE (hooks.modes.empty());
    EXPECT_EQ (hooks.begins, 0);
    // The field outlives this local parent, so it is detached first.
    parent.removeChildComponent (&field);
}

TEST_F (SettingValueTest, AltClickSwitchesThePolarity)
{
    bind();
    // The click asks for the opposite of what getRangeMode answers, so bipolar here leads to a
    // request for unipolar.
    hooks.mode = RangeMode::bipolar;
    gesture (altLeft, {});
    hooks.mode = RangeMode::unipolar; // also the answer without a route
    gesture (altLeft, {});
    EXPECT_EQ (hooks.modes, (std::vector<RangeMode> { RangeMode::unipolar, RangeMode::bipolar }));
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);

    // Without the mode hooks the click does nothing else either.
    field.getRangeMode = nullptr;
    // Taken as a plain drag, these 50 pixels would change the value by 50 / 180 = 0.28.
    gesture (altLeft, { -35.0f });
    EXPECT_EQ (hooks.modes.size(), 2u);
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);
}

// The reset goes to the resetRange hook when there is one, and otherwise writes a depth of 0
// through setRange. The events go straight to mouseDoubleClick, with no presses before them.
TEST_F (SettingValueTest, CtrlDoubleClickResetsTheRange)
{
    const juce::Point<float> at (30.0f, 15.0f);

    // Unbound: nothing, and no return to the default either.
    field.mouseDoubleClick (gestureEvent (field, at, ctrlLeft, at, 2));
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);

    bind();
    field.mouseDoubleClick (gestureEvent (field, at, ctrlLeft, at, 2));
    EXPECT_EQ (hooks.resets, 1);
    EXPECT_TRUE (hooks.amounts.empty());

    field.resetRange = nullptr;
    field.mouseDoubleClick (gestureEvent (field, at, ctrlLeft, at, 2));
    EXPECT_EQ (hooks.amounts, (std::vector<float> { 0.0f }));

    // Alt double-click is ignored; a plain one returns to the default.
    field.mouseDoubleClick (gestureEvent (field, at, altLeft, at, 2));
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);
    field.mouseDoubleClick (gestureEvent (field, at, left, at, 2));
    EXPECT_DOUBLE_EQ (field.getValue(), 0.25);
}

TEST_F (SettingValueTest, CtrlWheelStepsTheDepth)
{
    bind (1.0f, 2.0f);
    hooks.amount = 0.0f;

    // The upward turn takes the depth from 0 to 0.04. With Shift the step is a tenth of that,
    // 0.004, so an equal turn downward leaves 0.036.
    field.mouseWheelMove (wheelEvent (field, ctrlOnly), wheelDetails (0.3f));
    field.mouseWheelMove (wheelEvent (field, ctrlShift), wheelDetails (-0.3f));
    field.mouseWheelMove (wheelEvent (field, ctrlOnly), wheelDetails (0.0f, 1.0f));            // horizontal only
    field.mouseWheelMove (wheelEvent (field, ctrlOnly), wheelDetails (1.0f, 0.0f, true));      // inertial
    field.mouseWheelMove (wheelEvent (field, ctrlLeft), wheelDetails (1.0f));                  // a button held
    // Two entries from five events show that the last three turns were dropped.
    ASSERT_EQ (hooks.amounts.size(), 2u);
    EXPECT_NEAR (hooks.amounts[0], 0.04f, 1.0e-6f);
    EXPECT_NEAR (hooks.amounts[1], 0.036f, 1.0e-6f);
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);

    // Just 0.01 is left below the maximum depth of 1, so the step is cut short there.
    hooks.amount = 0.99f;
    field.mouseWheelMove (wheelEvent (field, ctrlOnly), wheelDetails (1.0f));
    EXPECT_FLOAT_EQ (hooks.amounts.back(), 1.0f);
}

TEST_F (SettingValueTest, PlainWheelEditsTheValueOnlyWithoutButtons)
{
    // The field is unbound here, and Ctrl still keeps the wheel away from the value.
    field.mouseWheelMove (wheelEvent (field, ctrlOnly), wheelDetails (1.0f));
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);
    field.mouseWheelMove (wheelEvent (field, left), wheelDetails (1.0f));
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);
    field.mouseWheelMove (wheelEvent (field, {}), wheelDetails (1.0f, 0.0f, true));
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);
    field.mouseWheelMove (wheelEvent (field, {}), wheelDetails (1.0f));
    // Checks the direction and not the size of the step. It comes last because the checks above
    // need the value at 0.5.
    EXPECT_GT (field.getValue(), 0.5);
}

TEST_F (SettingValueTest, StopDragEndsTheDepthDragOnce)
{
    bind();
    const juce::Point<float> down (30.0f, 15.0f);
    field.mouseDown (gestureEvent (field, down, ctrlLeft, down));
    field.stopDrag();
    // The second call finds no drag to end, so begin and end calls stay paired.
    field.stopDrag();
    EXPECT_EQ (hooks.ends, 1);
    EXPECT_FALSE (field.isModulationDragActive());

    // The release after it ends nothing more and edits nothing.
    field.mouseDrag (gestureEvent (field, { 30, -20 }, ctrlLeft, down, 1, true));
    field.mouseUp (gestureEvent (field, { 30, -20 }, ctrlLeft, down, 1, true));
    EXPECT_EQ (hooks.ends, 1);
    EXPECT_TRUE (hooks.amounts.empty());
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);
}

TEST (SettingValueLifetimeTest, DestroyingTheFieldMidDepthDragEndsIt)
{
    // Declared before the field, so the hooks still exist when the field's destructor calls them.
    RecordingHooks hooks;
    auto field = std::make_unique<NalvoSettingValue> ("Rate");
    field->setSize (60, 30);
    hooks.install (*field);
    field->mouseDown (gestureEvent (*field, { 30, 15 }, ctrlLeft, { 30, 15 }));
    // No release can reach a deleted field, so the destructor has to close the open drag itself.
    field.reset();
    EXPECT_EQ (hooks.begins, 1);
    EXPECT_EQ (hooks.ends, 1);
}

// Turns a menu into one string per entry, such as "Route 7:7", with a bar for a separator, so a
// test can compare a whole menu at once. Entries of sub-menus are not followed.
juce::StringArray textsOf (const juce::PopupMenu& menu)
{
    juce::StringArray texts;
    juce::PopupMenu::MenuItemIterator it (menu);

    while (it.next())
        texts.add (it.getItem().isSeparator ? "|" : it.getItem().text + ":" + juce::String (it.getItem().itemID));

    return texts;
}

TEST_F (SettingValueTest, BoundMenuRunsTheCapturedCommand)
{
    bind();
    // Id 1 and the separator come from the field; the items after them come from the menu hook, in
    // the order it added them.
    EXPECT_EQ (textsOf (field.makeModulationMenu()), juce::StringArray ({ "Reset Value:1", "|", "Reset Mod Range:2",
                                                                         "Route 7:7" }));

    // On the desktop the field has a window for the menu to open against; it is taken off again at
    // the end.
    field.addToDesktop (0);
    field.mouseDown (gestureEvent (field, { 30, 15 }, right, { 30, 15 }));
    field.mouseUp (gestureEvent (field, { 30, 15 }, right, { 30, 15 }));
    ASSERT_NE (test::findOpenMenu(), nullptr);
    EXPECT_TRUE (hooks.amounts.empty());

    // "Reset Value" goes to the binding's handler like its other items; the value is its business.
    ASSERT_TRUE (test::chooseOpenMenuItem (1));
    // The choice comes back through the message loop, so the log stays empty until messages are
    // pumped.
    test::pumpMessagesUntil ([&] { return ! hooks.chosen.empty(); });
    EXPECT_EQ (hooks.chosen, (std::vector<int> { 1 }));
    EXPECT_DOUBLE_EQ (field.getValue(), 0.5);
    field.removeFromDesktop();
}

// Without a binding the same id 1 is handled by the slider itself, which returns to its
// double-click value of 0.25. With no hooks to log the answer, the test waits for the value to
// change.
TEST_F (SettingValueTest, UnboundMenuIsTheValueSliderOne)
{
    field.addToDesktop (0);
    field.mouseDown (gestureEvent (field, { 30, 15 }, right, { 30, 15 }));
    ASSERT_TRUE (test::chooseOpenMenuItem (1));
    test::pumpMessagesUntil ([&] { return field.getValue() != 0.5; });
    EXPECT_DOUBLE_EQ (field.getValue(), 0.25);
    field.removeFromDesktop();
}

// Passes menu results straight to the static function, with no menu open. Result 0, which JUCE
// gives for a menu closed without a choice, is dropped, and 3 reaches the handler while the field
// lives. After the reset the safe pointer is null, so 2 is dropped too, with or without a handler.
TEST (SettingValueMenuTest, AnswerForAGoneFieldIsIgnored)
{
    std::vector<int> chosen;
    const std::function<void (int)> handler = [&chosen] (int id) { chosen.push_back (id); };
    auto field = std::make_unique<NalvoSettingValue> ("Rate");
    juce::Component::SafePointer<NalvoSettingValue> safe (field.get());

    NalvoSettingValue::applyModulationMenuResult (safe, handler, 0);
    NalvoSettingValue::applyModulationMenuResult (safe, handler, 3);
    field.reset();
    NalvoSettingValue::applyModulationMenuResult (safe, handler, 2);
    NalvoSettingValue::applyModulationMenuResult (safe, {}, 2);
    EXPECT_EQ (chosen, (std::vector<int> { 3 }));
}

//==============================================================================
struct SettingShapeTest : ::testing::Test
{
    SettingShapeTest()
    {
        shape.setBounds (0, 0, 40, 30);
        // Whole steps from 0 to 5 give six shapes, so the wrap comes after index 5.
        shape.setNormalisableRange ({ 0.0, 5.0, 1.0 });
        shape.setVisible (true);
    }

    // The pointer stays in place even when dragged is true; what differs is the flag on the
    // release.
    void click (juce::ModifierKeys mods, bool dragged = false)
    {
        const juce::Point<float> at (20.0f, 15.0f);
        shape.mouseDown (gestureEvent (shape, at, mods, at));
        shape.mouseUp (gestureEvent (shape, at, mods, at, 1, dragged));
    }

    NalvoSettingShape shape;
};

TEST_F (SettingShapeTest, ClickAdvancesAndWraps)
{
    EXPECT_EQ (shape.getName(), "Shape");
    EXPECT_EQ (shape.getTooltip(), "Grain lifetime amplitude window. OFF leaves gain unchanged; fades still apply.");

    std::vector<int> shown;

    // From 0 and 2 a click goes one on, to 1 and 3; from the last shape, 5, it goes back to 0.
    for (double start : { 0.0, 2.0, 5.0 })
    {
        shape.setValue (start, juce::dontSendNotification);
        click (left);
        shown.push_back (shape.getShapeIndex());
    }

    EXPECT_EQ (shown, (std::vector<int> { 1, 3, 0 }));
}

TEST_F (SettingShapeTest, OnlyAPlainUnmovedClickAdvances)
{
    shape.setValue (2.0, juce::dontSendNotification);
    click (left, true);
    click (ctrlLeft);
    click (altLeft);
    click (right);
    // Closes the menu a right click can open and handles its messages, so no late answer changes
    // the index after the check.
    juce::PopupMenu::dismissAllActiveMenus();
    test::pumpMessages();
    EXPECT_EQ (shape.getShapeIndex(), 2);

    shape.setEnabled (false);
    click (left);
    EXPECT_EQ (shape.getShapeIndex(), 2);
}

TEST_F (SettingShapeTest, ClickIsOneHostGesture)
{
    test::ParameterHost host ([]
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "shape", 1 }, "Shape", 0, 5, 3));
        return layout;
    }());
    // The attachment brings the parameter's 3 to the slider, which is why the click ends at 4.
    // Declared after the host, it is destroyed first, while the parameters it listens to still
    // exist.
    juce::AudioProcessorValueTreeState::SliderAttachment attachment (host.parameters, "shape", shape);

    auto& parameter = host.parameter ("shape");
    test::GestureCounter counter (parameter);
    click (left);

    EXPECT_EQ (shape.getShapeIndex(), 4);
    // The parameter stores its value scaled to 0 to 1, here 4 / 5 = 0.8, and convertFrom0to1 turns
    // that back into 4.
    EXPECT_EQ ((int) parameter.convertFrom0to1 (parameter.getValue()), 4);
    EXPECT_EQ (counter.begins, 1);
    EXPECT_EQ (counter.ends, 1);
}

TEST_F (SettingShapeTest, HorizontalWheelDoesNothing)
{
    shape.setValue (2.0, juce::dontSendNotification);
    shape.mouseWheelMove (wheelEvent (shape, {}), wheelDetails (0.0f, 1.0f));
    EXPECT_DOUBLE_EQ (shape.getValue(), 2.0);
    // The vertical turn is the counter-check: the widget does take the wheel, so the first event
    // was ignored for its direction.
    shape.mouseWheelMove (wheelEvent (shape, {}), wheelDetails (1.0f));
    EXPECT_GT (shape.getValue(), 2.0);
}

// Finds the columns with a pixel that is not fully transparent, in rows fromRow to toRow - 1 and
// left of belowColumn. The result is half open: ink in columns 4 to 25 gives 4 to 26. Without ink
// the range is empty and starts at the image width, which fails the caller's check on the start.
juce::Range<int> inkColumns (const juce::Image& image, int fromRow, int toRow, int belowColumn)
{
    int lo = image.getWidth(), hi = -1;

    for (int y = fromRow; y < toRow; ++y)
        for (int x = 0; x < belowColumn; ++x)
            if (image.getPixelAt (x, y).getAlpha() > 0)
            {
                lo = juce::jmin (lo, x);
                hi = juce::jmax (hi, x);
            }

    return { lo, hi + 1 };
}

TEST_F (SettingShapeTest, PictureIsAtMost22PixelsWideUnderTheCaption)
{
    // A 22 pixel picture centred in 30 leaves 4 on either side, so the ink should run from 4 to
    // 26. The checks allow one pixel either way for soft edges.
    shape.setSize (30, 24);
    shape.setValue (3.0, juce::dontSendNotification);
    juce::Image image (juce::Image::ARGB, 30, 24, true);
    {
        juce::Graphics g (image);
        shape.paint (g);
    }

    // Rows of the picture (12.5 .. 19.5), left of the separator at x = 29.
    const auto columns = inkColumns (image, 13, 20, 29);
    EXPECT_GE (columns.getStart(), 3);
    EXPECT_LE (columns.getStart(), 5);
    EXPECT_GE (columns.getEnd(), 25);
    EXPECT_LE (columns.getEnd(), 27);
}

TEST (GrainWindowShapeTest, PathFollowsTheWindowTable)
{
    const juce::Rectangle<float> area (4.0f, 12.5f, 22.0f, 7.0f);

    // The flat window runs along the top; the Hann window peaks in the middle and ends at the base.
    const auto flat = nalvoui::grainWindowShapePath (area, 0);
    EXPECT_NEAR (flat.getBounds().getY(), 12.5f, 1.0e-4f);
    EXPECT_NEAR (flat.getBounds().getWidth(), 22.0f, 1.0e-4f);
    EXPECT_TRUE (flat.contains (15.0f, 16.0f));

    const auto hann = nalvoui::grainWindowShapePath (area, 3);
    EXPECT_NEAR (hann.getBounds().getY(), 12.5f, 0.05f);
    // At x = 5 the Hann window is 1 / 22 of the way in and stands at 0.5 x (1 - cos (2 pi / 22)) =
    // 0.02. That is 0.14 pixels above the base at 19.5, so y = 13 lies far outside.
    EXPECT_FALSE (hann.contains (5.0f, 13.0f));
    EXPECT_TRUE (hann.contains (15.0f, 16.0f));

    // Out-of-range shapes clamp.
    EXPECT_EQ (nalvoui::grainWindowShapePath (area, 9), nalvoui::grainWindowShapePath (area, 5));
    EXPECT_EQ (nalvoui::grainWindowShapePath (area, -2), flat);
}

//==============================================================================
TEST (SettingActionTest, ValueTextAndColour)
{
    NalvoSettingAction action ("Mode");
    EXPECT_EQ (action.getName(), "Mode");
    EXPECT_EQ (action.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::PointingHandCursor));

    action.setValueText ("LOOP");
    EXPECT_EQ (action.getValueText(), "LOOP");
    EXPECT_EQ (action.getButtonText(), "LOOP");

    // The colour has three sources in rising order: the accent, a colour set under valueColourId,
    // and colourProvider, which wins over both.
    EXPECT_EQ (action.getValueColour(), nalvoui::accentColourFor (&action, nalvoui::accent));
    action.setColour (NalvoSettingAction::valueColourId, juce::Colours::red);
    EXPECT_EQ (action.getValueColour(), juce::Colours::red);
    action.colourProvider = [] { return juce::Colours::green; };
    EXPECT_EQ (action.getValueColour(), juce::Colours::green);

    int clicks = 0;
    action.onClick = [&clicks] { ++clicks; };
    // Sized and shown first, so that the press at (10, 10) falls on a visible button.
    action.setSize (60, 30);
    action.setVisible (true);
    action.mouseDown (gestureEvent (action, { 10, 10 }, left, { 10, 10 }));
    action.mouseUp (gestureEvent (action, { 10, 10 }, left, { 10, 10 }));
    EXPECT_EQ (clicks, 1);
}

// Makes no check on the pixels: the test passes when 3 sizes x 8 variants get through their paint
// calls.
TEST (SettingWidgetsPaintTest, EveryVariantPaints)
{
    juce::Image image (juce::Image::ARGB, 120, 40, true);
    juce::Graphics g (image);

    RecordingHooks hooks;
    NalvoSettingValue value ("Density");
    value.setNormalisableRange ({ 0.0, 1.0 });
    value.setValue (0.3);

    ModulationDisplay shown;
    shown.baseValue = 0.3f;
    shown.hasAssignment = true;
    shown.ownSegments = { { 0.3f, 0.7f } };
    shown.otherSegments = { { 0.0f, 0.1f }, { 0.9f, 1.0f } };

    NalvoSettingShape shape;
    shape.setNormalisableRange ({ 0.0, 5.0, 1.0 });
    NalvoSettingAction action ("Chooser");
    action.setValueText ("A long value that does not fit");

    // A roomy field, one too small for its text and an empty one, where little or nothing is left
    // to draw in.
    for (const auto size : { juce::Rectangle<int> (0, 0, 120, 40), juce::Rectangle<int> (0, 0, 3, 2),
                             juce::Rectangle<int> () })
        for (int variant = 0; variant < 8; ++variant)
        {
            // The three low bits are separate switches. Variant 5, binary 101, is inline and
            // enabled but not compact.
            const bool inlineLabel = variant & 1, compact = variant & 2, enabled = variant & 4;
            value.setBounds (size);
            value.inlineLabel = inlineLabel;
            value.labelReserve = compact ? 10 : 0;
            value.setEnabled (enabled);

            // Nothing removes the hooks again, so variants 0 to 2 of the first size are the
            // unbound ones and the value field stays bound from here on.
            if (variant == 3)
            {
                hooks.install (value);
                value.setDisplay (shown);
                value.setPreviewValue (0.6f);
                shape.setDisplay (shown);
            }

            value.paint (g);

            shape.setBounds (size);
            // Keeps the index within 0 to 5; variants 6 and 7 paint shapes 0 and 1 again.
            shape.setValue (variant % 6);
            shape.setEnabled (enabled);
            shape.paint (g);

            action.setBounds (size);
            action.compact = compact;
            action.inlineLabel = inlineLabel;
            action.setEnabled (enabled);
            // The two lowest bits serve a second time, as the button's highlighted and pressed
            // flags.
            action.paintButton (g, variant & 1, variant & 2);

            nalvoui::drawSettingField (&action, g, size, "Label", "Value", enabled, true, compact, {}, inlineLabel, 200);
            // variant - 1 runs from -1 to 6, one past either end of the six shapes, so
            // out-of-range shapes are painted too.
            nalvoui::drawGrainWindowShape (&action, g, size.toFloat(), variant - 1, enabled);
        }
}
} // namespace
} // namespace nalvo
