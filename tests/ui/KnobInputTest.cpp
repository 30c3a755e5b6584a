/*
 * Feeds hand-built mouse events straight into a knob's slider and checks what comes out: the
 * value, the gestures the host sees and the calls made to modulation hooks. A test normally
 * presses, drags and releases in that order, since the drag distance is measured from the press
 * point. The shared fixture connects a knob to a real parameter, and two derived fixtures cover a
 * knob edited through hooks and one that edits its own range sliders. Menus answer asynchronously,
 * so the tests that choose an item pump the message loop until the effect shows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "ui/kit/NalvoControlKnobContinuous.h"
#include "ui/kit/NalvoModulationKnob.h"

namespace nalvo
{
namespace
{
using namespace test;

// Used as both the press position and the base of each drag offset, so the distance dragged is
// exactly the offset.
constexpr juce::Point<float> pressAt { 50.0f, 50.0f };

/** A knob of either kind on the "amount" parameter (0..1, default 0.25) at its preferred size. */
template <typename Knob>
struct KnobFixture : ::testing::Test
{
    // Order matters: the attachment first gives the slider the parameter's range and default, then
    // 0.5 moves it off that default so a reset to 0.25 is visible. The counter comes last and so
    // records nothing of the set-up.
    KnobFixture()
    {
        knob->setBounds (knob->getPreferredSize());
        attachment = std::make_unique<juce::SliderParameterAttachment> (host.parameter ("amount"), knob->slider);
        knob->slider.setValue (0.5, juce::sendNotificationSync);
        gestures = std::make_unique<GestureCounter> (host.parameter ("amount"));
    }

    // This body runs before the members are destroyed, so menus close and queued callbacks are
    // delivered while the knob still exists.
    ~KnobFixture() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    double value() const { return knob->slider.getValue(); }

    void press (juce::ModifierKeys mods, int clicks = 1)
    {
        knob->slider.mouseDown (gestureEvent (knob->slider, pressAt, mods, pressAt, clicks));
    }

    /** Drags upward by `pixels` from the press point, in steps. */
    void dragUp (float pixels, juce::ModifierKeys mods, int steps = 5)
    {
        // Offsets count from the press point, not from the previous event: 25 pixels in 5 steps
        // arrive as 5, 10, 15, 20 and 25. Y grows downwards, hence the subtraction. A second call
        // with the same distance and one step repeats the last position, so it reports no
        // movement.
        for (int i = 1; i <= steps; ++i)
            knob->slider.mouseDrag (gestureEvent (knob->slider, pressAt - juce::Point<float> (0.0f, pixels * (float) i / (float) steps),
                                                  mods, pressAt, 1, true));
    }

    void release (juce::ModifierKeys mods = left)
    {
        // The button flags are removed because the button is already up when the event arrives.
        // The position returns to the press point, but no drag event goes with it, so the edited
        // value stays.
        knob->slider.mouseUp (gestureEvent (knob->slider, pressAt, mods.withoutMouseButtons(), pressAt));
    }

    void wheel (float deltaY, juce::ModifierKeys mods = none, bool inertial = false, float deltaX = 0.0f)
    {
        knob->slider.mouseWheelMove (gestureEvent (knob->slider, pressAt, mods, pressAt, 1, false, nextWheelTime()),
                                     wheelDetails (deltaY, deltaX, inertial));
    }

    // Members are destroyed in reverse order, and each depends on those above it: the counter and
    // the attachment detach first, then the knob goes, and the host that owns the parameter goes
    // last.
    ParameterHost host { knobTestLayout() };
    std::unique_ptr<Knob> knob = makeKnob();
    std::unique_ptr<juce::SliderParameterAttachment> attachment;
    std::unique_ptr<GestureCounter> gestures;

    static std::unique_ptr<Knob> makeKnob()
    {
        // The two constructors take different arguments, so the unused branch must be discarded at
        // compile time to let the template build for both types.
        if constexpr (std::is_same_v<Knob, NalvoModulationKnob>)
            return std::make_unique<Knob> ("Amount", 0);
        else
            return std::make_unique<Knob> ("Amount");
    }
};

using ContinuousKnobTest = KnobFixture<NalvoControlKnobContinuous>;
using ModulationKnobInputTest = KnobFixture<NalvoModulationKnob>;

TEST_F (ContinuousKnobTest, DragEditsTheValueInOneGesture)
{
    press (left);
    dragUp (25.0f, left);
    // Checked before the release to show that five drag events share one gesture that is still
    // open.
    EXPECT_EQ (gestures->begins, 1);
    EXPECT_EQ (gestures->ends, 0);
    release();
    EXPECT_NEAR (value(), 0.6, 1.0e-6) << "250 pixels span the whole range";
    EXPECT_EQ (gestures->begins, 1);
    EXPECT_EQ (gestures->ends, 1);
}

TEST_F (ContinuousKnobTest, ShiftDragMovesOneTenth)
{
    press (shiftLeft);
    // 100 / 250 is 0.4 of the range, and a tenth of that moves 0.5 to 0.54.
    dragUp (100.0f, shiftLeft);
    release (shiftLeft);
    EXPECT_NEAR (value(), 0.54, 1.0e-6);
}

TEST_F (ContinuousKnobTest, RightButtonOpensTheMenuAndNeverDrags)
{
    press (right);
    dragUp (40.0f, right);
    release (right);
    EXPECT_DOUBLE_EQ (value(), 0.5);
    EXPECT_EQ (gestures->begins, 0);
    EXPECT_NE (findOpenMenu(), nullptr);
}

TEST_F (ContinuousKnobTest, ResetValueFromTheMenuIsOneGesture)
{
    press (right);
    release (right);
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    ASSERT_TRUE (chooseOpenMenuItem (1));
    // The menu's answer arrives through the message loop, so the test waits for the value to leave
    // 0.5 before it checks the result.
    pumpMessagesUntil ([this] { return value() != 0.5; });
    EXPECT_DOUBLE_EQ (value(), 0.25);
    EXPECT_EQ (gestures->begins, 1);
    EXPECT_EQ (gestures->ends, 1);
}

TEST_F (ContinuousKnobTest, MenuAnswersForAGoneKnobAreIgnored)
{
    // A safe pointer turns null when its component is deleted. This imitates a menu that is still
    // open when the knob goes away.
    juce::Component::SafePointer<NalvoControlKnobBase> gone (knob.get());
    attachment.reset();   // an owner drops the attachment before the control
    knob.reset();
    NalvoControlKnobBase::applyControlMenuResult (gone, 1); // must not crash
    EXPECT_EQ (gestures->begins, 0);
}

TEST_F (ContinuousKnobTest, CtrlAndAltGesturesDoNothingOnAPlainKnob)
{
    press (ctrlLeft);
    dragUp (40.0f, ctrlLeft);
    release (ctrlLeft);
    press (altLeft);
    release (altLeft);
    EXPECT_DOUBLE_EQ (value(), 0.5);
    EXPECT_EQ (gestures->begins, 0);
}

TEST_F (ContinuousKnobTest, DoubleClickResetsUnlessCtrlOrAltIsHeld)
{
    // Ctrl, Alt and the right button must each block the reset, and one check after all three is
    // enough because any reset would leave 0.25.
    knob->slider.mouseDoubleClick (gestureEvent (knob->slider, pressAt, ctrlLeft, pressAt, 2));
    knob->slider.mouseDoubleClick (gestureEvent (knob->slider, pressAt, altLeft, pressAt, 2));
    knob->slider.mouseDoubleClick (gestureEvent (knob->slider, pressAt, right, pressAt, 2));
    EXPECT_DOUBLE_EQ (value(), 0.5);

    knob->slider.mouseDoubleClick (gestureEvent (knob->slider, pressAt, left, pressAt, 2));
    EXPECT_DOUBLE_EQ (value(), 0.25);
    EXPECT_EQ (gestures->begins, 1);
    EXPECT_EQ (gestures->ends, 1);
}

TEST_F (ContinuousKnobTest, DoubleClickOnADisabledKnobDoesNothing)
{
    knob->setEnabled (false);
    knob->slider.mouseDoubleClick (gestureEvent (knob->slider, pressAt, left, pressAt, 2));
    EXPECT_DOUBLE_EQ (value(), 0.5);
}

TEST_F (ContinuousKnobTest, WheelStepsAndShiftStepsOneTenth)
{
    wheel (0.1f);
    // Only the direction and the ratio to the Shift step are checked, so the size of a plain step
    // may change without breaking this test.
    const double plain = value() - 0.5;
    EXPECT_GT (plain, 0.0);
    EXPECT_EQ (gestures->begins, 1);
    EXPECT_EQ (gestures->ends, 1);

    // Both steps start from the same value, which keeps the two differences comparable.
    knob->slider.setValue (0.5, juce::sendNotificationSync);
    wheel (0.1f, shiftOnly);
    EXPECT_NEAR (value() - 0.5, plain * 0.1, 1.0e-6);
}

TEST_F (ContinuousKnobTest, WheelWithAButtonHeldOrInertialChangesNothing)
{
    wheel (0.5f, left);
    // Inertial events continue after the fingers have left a trackpad, so they must not go on
    // editing.
    wheel (0.5f, none, true);
    EXPECT_DOUBLE_EQ (value(), 0.5);
    EXPECT_EQ (gestures->begins, 0);
}

TEST_F (ContinuousKnobTest, SingleStepKnobStaysAtTheMinimum)
{
    knob->setStepCount (1);
    press (left);
    dragUp (60.0f, left);
    release();
    // With one position, 0 is the only value allowed, so the drag writes the minimum instead of
    // leaving 0.5.
    EXPECT_DOUBLE_EQ (value(), 0.0);

    wheel (1.0f);
    EXPECT_DOUBLE_EQ (value(), 0.0);
}

TEST_F (ContinuousKnobTest, SteppedKnobSnapsDragsAndWheelStepsOnePosition)
{
    // Three steps allow 0, 0.5 and 1. The drag below reaches 0.5 + 30 / 250 = 0.62, and 0.62 * 2 =
    // 1.24 rounds to 1, which is 0.5 again.
    knob->setStepCount (3);
    press (left);
    dragUp (30.0f, left); // 0.5 + 0.12 snaps back to the middle position
    release();
    EXPECT_DOUBLE_EQ (value(), 0.5);

    const int before = gestures->begins;
    // On a stepped knob only the sign of the wheel movement counts. A movement of 0.01 goes up a
    // whole position, another at the top stays at 1, and -3 comes down just one position.
    wheel (0.01f);
    EXPECT_DOUBLE_EQ (value(), 1.0);
    EXPECT_EQ (gestures->begins, before + 1);
    EXPECT_EQ (gestures->ends, before + 1);
    wheel (0.01f);
    EXPECT_DOUBLE_EQ (value(), 1.0);
    wheel (-3.0f);
    EXPECT_DOUBLE_EQ (value(), 0.5);
}

TEST_F (ContinuousKnobTest, EndGesturesClosesAnOpenDragOnce)
{
    press (left);
    dragUp (10.0f, left);
    ASSERT_EQ (gestures->begins, 1);
    knob->endGestures(); // what a panel does before it drops the attachment
    EXPECT_EQ (gestures->ends, 1);
    // The button is still down when the gesture is closed from outside, so the late release and a
    // second call must both find nothing left to end.
    release();
    knob->endGestures();
    EXPECT_EQ (gestures->ends, 1);
    EXPECT_EQ (gestures->begins, 1);
}

TEST_F (ContinuousKnobTest, SliderGestureEndsWhenTheKnobGoesWhileAttached)
{
    // A listener of the slider (not the parameter attachment) sees the drag end before the knob dies.
    struct DragWatcher : juce::Slider::Listener
    {
        void sliderValueChanged (juce::Slider*) override {}
        void sliderDragStarted (juce::Slider*) override { ++started; }
        void sliderDragEnded (juce::Slider*) override { ++ended; }
        int started = 0, ended = 0;
    } watcher;

    // With the attachment gone, the watcher alone shows whether the slider reported the end of its
    // drag.
    attachment.reset();
    knob->slider.addListener (&watcher);
    press (left);
    dragUp (10.0f, left);
    ASSERT_EQ (watcher.started, 1);
    // No release is sent, so the end notification has to come from the knob's own teardown.
    knob.reset();
    EXPECT_EQ (watcher.ended, 1);
}

//==============================================================================
/** Hooks that record their calls, as a binding would fill them. */
struct RecordingHooks
{
    // The lambdas capture this object, so it has to stay alive and in place while the view may
    // call them. The shared log keeps the order of the calls, and the amounts keep the values that
    // "set" received.
    void install (ModulationControlView& view)
    {
        view.setRangeMode = [this] (ModulationControlView::RangeMode m) { calls.push_back ("mode " + std::to_string ((int) m)); mode = m; };
        view.setRange = [this] (float x) { calls.push_back ("set"); amounts.push_back (x); amount = x; };
        view.resetRange = [this] { calls.push_back ("reset"); amount = 0.0f; };
        view.beginDrag = [this] { calls.push_back ("begin"); };
        view.endDrag = [this] { calls.push_back ("end"); };
        // Returns what was last written, so a new gesture continues from the result of the one
        // before.
        view.getRange = [this] { calls.push_back ("get"); return amount; };
        view.menu = [this] (StylizedMenu& m) { calls.push_back ("menu"); m.addItem (2, "Reset Mod Range"); m.addItem (7, "Route 7"); };
        // Called once to obtain a handler, which receives the chosen id later. The log therefore
        // shows when the handler was taken, and the chosen list shows what it was given.
        view.captureMenuCommand = [this]
        {
            calls.push_back ("capture");
            return std::function<void (int)> ([this] (int id) { chosen.push_back (id); });
        };
        view.getRangeMode = [this] { calls.push_back ("getMode"); return mode; };
    }

    int count (const std::string& name) const { return (int) std::count (calls.begin(), calls.end(), name); }

    std::vector<std::string> calls;
    std::vector<float> amounts;
    std::vector<int> chosen;
    float amount = 0.2f;
    ModulationControlView::RangeMode mode = ModulationControlView::RangeMode::unipolar;
};

struct BoundKnobTest : ModulationKnobInputTest
{
    BoundKnobTest()
    {
        hooks.install (*knob);
        // The first number limits the depth and the second multiplies the wheel step. 48 makes
        // that factor plain in the wheel test.
        knob->setModulationRange (1.0f, 48.0f);
    }

    RecordingHooks hooks;
};

TEST_F (BoundKnobTest, CtrlDragGoesToTheHooksWithBeginAndEndPaired)
{
    press (ctrlLeft);
    ASSERT_GE (hooks.calls.size(), 2u);
    EXPECT_EQ (hooks.calls[0], "begin");
    // The start depth is read after "begin", so the edit builds on the binding's current value and
    // not on one the knob remembers.
    EXPECT_EQ (hooks.calls[1], "get");
    EXPECT_TRUE (knob->isRangeGestureActive());

    dragUp (10.0f, ctrlLeft, 1);
    // Each pixel adds 0.012, so ten pixels take 0.2 to 0.32.
    EXPECT_NEAR (hooks.amounts.back(), 0.2f + 10 * 0.012f, 1.0e-5f);
    // Shift goes down halfway through the drag. Depth builds up from event to event, so the
    // distance already covered keeps its full rate. Recalculating it from the press point at a
    // tenth would jump to 0.212.
    dragUp (10.0f, ctrlShiftLeft, 1); // no movement since the last step
    EXPECT_NEAR (hooks.amounts.back(), 0.32f, 1.0e-5f);

    release (ctrlLeft);
    EXPECT_EQ (hooks.count ("begin"), 1);
    EXPECT_EQ (hooks.count ("end"), 1);
    EXPECT_EQ (hooks.calls.back(), "end");
    EXPECT_FALSE (knob->isRangeGestureActive());
    EXPECT_DOUBLE_EQ (value(), 0.5) << "a Ctrl-drag never moves the value";
    EXPECT_EQ (gestures->begins, 0);
}

TEST_F (BoundKnobTest, ShiftCtrlDragIsOneTenthAndDepthIsClamped)
{
    press (ctrlShiftLeft);
    dragUp (50.0f, ctrlShiftLeft, 1);
    // With Shift a pixel adds 0.0012, so 50 pixels give 0.26. The next drag would add 400 * 0.012
    // = 4.8 and is held at the limit of 1.
    EXPECT_NEAR (hooks.amounts.back(), 0.2f + 50 * 0.0012f, 1.0e-5f);
    release (ctrlLeft);

    press (ctrlLeft);
    dragUp (400.0f, ctrlLeft, 1);
    EXPECT_FLOAT_EQ (hooks.amounts.back(), 1.0f);
    release (ctrlLeft);
}

TEST_F (BoundKnobTest, CtrlDoubleClickResetsAndTheDragContinuesFromZero)
{
    // The second click resets through its own hook without a "set", and the gesture stays open.
    // The drag must then start from 0 and reach 0.12. Starting from the old 0.2 would give 0.32.
    press (ctrlLeft, 2);
    EXPECT_EQ (hooks.count ("reset"), 1);
    EXPECT_EQ (hooks.count ("set"), 0);
    dragUp (10.0f, ctrlLeft, 1);
    EXPECT_NEAR (hooks.amounts.back(), 0.12f, 1.0e-5f);
    release (ctrlLeft);
    EXPECT_EQ (hooks.count ("end"), 1);
    EXPECT_FALSE (knob->getReadout().isVisible());
}

TEST_F (BoundKnobTest, RightButtonWithCtrlStartsNoRangeEdit)
{
    press (ctrlRight);
    dragUp (20.0f, ctrlRight);
    release (ctrlRight);
    EXPECT_EQ (hooks.count ("begin"), 0);
    EXPECT_EQ (hooks.count ("set"), 0);
}

TEST_F (BoundKnobTest, StopDragEndsTheGestureOnce)
{
    press (ctrlLeft);
    knob->stopDrag();
    EXPECT_EQ (hooks.count ("end"), 1);
    const auto setsBefore = hooks.count ("set");
    // The button is still held, but the gesture is over, so further movement must not write and
    // the release must not send a second "end".
    dragUp (20.0f, ctrlLeft);
    release (ctrlLeft);
    EXPECT_EQ (hooks.count ("set"), setsBefore);
    EXPECT_EQ (hooks.count ("end"), 1);
}

TEST_F (BoundKnobTest, DestroyingTheKnobMidCtrlDragEndsIt)
{
    press (ctrlLeft);
    attachment.reset();   // an owner drops the attachment before the control
    // The hooks belong to the fixture and outlive this call, so the knob can still report "end"
    // while it is being destroyed.
    knob.reset();
    EXPECT_EQ (hooks.count ("end"), 1);
}

TEST_F (BoundKnobTest, CtrlWheelIsOneBracketedStepOfTheDepthScale)
{
    wheel (0.3f, ctrlOnly);
    // Compares the whole log, so an extra call or a different order fails too.
    EXPECT_EQ (hooks.calls, (std::vector<std::string> { "begin", "get", "set", "end" }));
    // One wheel event is one step whatever its size: 0.02 * 48 = 0.96, and the 0.3 plays no part.
    // With Shift the step is 0.002 * 48 = 0.096, which takes 0.2 down to 0.104.
    EXPECT_NEAR (hooks.amounts.back(), 0.2f + 0.02f * 48.0f, 1.0e-4f);

    hooks.calls.clear();
    // The first step changed the stored amount, so it is put back before the next one is measured.
    hooks.amount = 0.2f;
    wheel (-0.3f, ctrlShift);
    EXPECT_NEAR (hooks.amounts.back(), 0.2f - 0.002f * 48.0f, 1.0e-4f);

    hooks.calls.clear();
    // All of the movement is horizontal, so not even an empty begin and end pair may reach the
    // hooks.
    wheel (0.0f, ctrlOnly, false, 0.4f);
    EXPECT_TRUE (hooks.calls.empty()) << "no vertical movement: nothing";
    EXPECT_DOUBLE_EQ (value(), 0.5);
}

TEST_F (BoundKnobTest, AltClickSwitchesPolarityThroughTheHook)
{
    press (altLeft);
    release (altLeft);
    // The recorder starts as unipolar, so the first click asks for the other mode, which is 0. The
    // next click asks for 1 again, and that check comes before the release, so the switch happens
    // on the press.
    EXPECT_EQ (hooks.calls, (std::vector<std::string> { "getMode", "mode 0" }));

    hooks.calls.clear();
    press (altLeft);
    EXPECT_EQ (hooks.calls.back(), "mode 1");
    release (altLeft);
    EXPECT_DOUBLE_EQ (value(), 0.5);
}

TEST_F (BoundKnobTest, MenuShowsResetValueASeparatorAndTheBindingsItems)
{
    auto menu = knob->createControlMenu();
    std::vector<std::pair<int, juce::String>> items;
    // A separator is listed as -1, which keeps its place in the comparison apart from the real
    // ids.
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        items.emplace_back (it.getItem().isSeparator ? -1 : it.getItem().itemID, it.getItem().text);

    const std::vector<std::pair<int, juce::String>> expected { { 1, "Reset Value" }, { -1, "" }, { 2, "Reset Mod Range" }, { 7, "Route 7" } };
    EXPECT_EQ (items, expected);
}

TEST_F (BoundKnobTest, CapturedHandlerTakesEveryAnswer)
{
    press (right);
    release (right);
    EXPECT_EQ (hooks.count ("capture"), 1) << "the handler is taken when the menu opens";
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    ASSERT_TRUE (chooseOpenMenuItem (1));
    // Waits for the recorded answer and not for a value change, because the captured handler
    // replaces the knob's own reset and the value stays at 0.5.
    pumpMessagesUntil ([this] { return ! hooks.chosen.empty(); });
    EXPECT_EQ (hooks.chosen, std::vector<int> { 1 });
    EXPECT_DOUBLE_EQ (value(), 0.5) << "the binding's handler decides what id 1 does";
}

TEST_F (BoundKnobTest, MenuAnswerZeroOrAfterTheKnobIsGoneDoesNothing)
{
    auto handler = [this] (int id) { hooks.chosen.push_back (id); };
    // A popup menu reports 0 when it is dismissed without a choice, so the handler must not run
    // even though the knob still exists.
    NalvoModulationKnob::applyControlMenuResult (knob.get(), 0, handler);
    juce::Component::SafePointer<NalvoModulationKnob> gone (knob.get());
    attachment.reset();
    knob.reset();
    NalvoModulationKnob::applyControlMenuResult (gone, 3, handler);
    EXPECT_TRUE (hooks.chosen.empty());
}

//==============================================================================
/** No binding: the knob edits its own range sliders. */
struct OwnRangeKnobTest : ModulationKnobInputTest
{
    // A limit and a scale of 1 keep depths and wheel steps at their plain size.
    OwnRangeKnobTest() { knob->setModulationRange (1.0f, 1.0f); }

    float low() const { return (float) knob->getLowSlider().getValue(); }
    float high() const { return (float) knob->getHighSlider().getValue(); }
};

TEST_F (OwnRangeKnobTest, BipolarDepthIsSymmetricAndCollapsesWhenNegative)
{
    EXPECT_FLOAT_EQ (knob->getMaxRange(), 1.0f);
    knob->setDepth (0.4f);
    EXPECT_FLOAT_EQ (low(), -0.4f);
    EXPECT_FLOAT_EQ (high(), 0.4f);
    EXPECT_FLOAT_EQ (knob->getDepth(), 0.4f);

    // In bipolar mode the depth is a width on both sides of the value, so a negative one closes
    // both sides to 0 and does not swap them.
    knob->setDepth (-0.3f);
    EXPECT_FLOAT_EQ (low(), 0.0f);
    EXPECT_FLOAT_EQ (high(), 0.0f);

    knob->setDepth (5.0f);
    EXPECT_FLOAT_EQ (high(), 1.0f);
}

// The size of the depth survives each switch, but its sign does not. Unipolar -0.3 uses only the
// low side, bipolar mirrors it to -0.3 and 0.3, and going back to unipolar gives 0.3 on the high
// side.
TEST_F (OwnRangeKnobTest, PolaritySwitchesKeepTheDepth)
{
    knob->setPolarity (ModulationControlView::RangeMode::unipolar);
    knob->setDepth (-0.3f);
    EXPECT_FLOAT_EQ (low(), -0.3f);
    EXPECT_FLOAT_EQ (high(), 0.0f);
    EXPECT_FLOAT_EQ (knob->getDepth(), -0.3f);

    knob->setPolarity (ModulationControlView::RangeMode::bipolar);
    EXPECT_FLOAT_EQ (low(), -0.3f);
    EXPECT_FLOAT_EQ (high(), 0.3f);

    knob->setPolarity (ModulationControlView::RangeMode::unipolar);
    EXPECT_FLOAT_EQ (low(), 0.0f);
    EXPECT_FLOAT_EQ (high(), 0.3f);
}

TEST_F (OwnRangeKnobTest, CtrlDragEditsTheOwnRangeInsideDragNotifications)
{
    press (ctrlLeft);
    // Both sliders have to stay inside a drag notification from press to release, so that a
    // listener can treat all the changes as one edit.
    EXPECT_TRUE (knob->getLowSlider().isDragNotificationActive());
    EXPECT_TRUE (knob->getHighSlider().isDragNotificationActive());
    // Two events of 5 pixels add 0.06 each. The total of 0.12 appears mirrored on the low side,
    // and the readout shows both ends.
    dragUp (10.0f, ctrlLeft, 2);
    EXPECT_NEAR (high(), 0.12f, 1.0e-4f);
    EXPECT_NEAR (low(), -0.12f, 1.0e-4f);
    EXPECT_TRUE (knob->getReadout().isVisible());
    EXPECT_EQ (knob->getReadout().getText(), "-0.12 / 0.12");

    release (ctrlLeft);
    EXPECT_FALSE (knob->getLowSlider().isDragNotificationActive());
    EXPECT_FALSE (knob->getHighSlider().isDragNotificationActive());
    EXPECT_FALSE (knob->getReadout().isVisible());
    EXPECT_DOUBLE_EQ (value(), 0.5);
}

TEST_F (OwnRangeKnobTest, AltClickAndMenuCommandsEditTheOwnRange)
{
    knob->setDepth (0.4f);
    press (altLeft);
    release (altLeft);
    EXPECT_EQ (knob->getPolarity(), ModulationControlView::RangeMode::unipolar);
    EXPECT_FLOAT_EQ (high(), 0.4f);
    EXPECT_FLOAT_EQ (low(), 0.0f);
    EXPECT_FALSE (knob->getHighSlider().isDragNotificationActive());

    // An empty handler leaves the answer to the knob itself: 3 switches the polarity, 2 clears the
    // range and 1 resets the value.
    NalvoModulationKnob::applyControlMenuResult (knob.get(), 3, {});
    EXPECT_EQ (knob->getPolarity(), ModulationControlView::RangeMode::bipolar);
    NalvoModulationKnob::applyControlMenuResult (knob.get(), 2, {});
    EXPECT_FLOAT_EQ (high(), 0.0f);
    NalvoModulationKnob::applyControlMenuResult (knob.get(), 1, {});
    EXPECT_DOUBLE_EQ (value(), 0.25);
    // The single gesture belongs to the value reset, so the range edits before it never reached
    // the host parameter.
    EXPECT_EQ (gestures->begins, 1);
    EXPECT_EQ (gestures->ends, 1);
}

TEST_F (OwnRangeKnobTest, MenuWithoutABindingHasTheThreeFixedItems)
{
    auto menu = knob->createControlMenu();
    std::vector<std::pair<int, juce::String>> items;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        items.emplace_back (it.getItem().isSeparator ? -1 : it.getItem().itemID, it.getItem().text);

    // Without a binding there is no separator, and ids 2 and 3 are the knob's own commands, the
    // same ones it carries out when the handler is empty.
    const std::vector<std::pair<int, juce::String>> expected { { 1, "Reset Value" }, { 2, "Reset Mod range" }, { 3, "Switch mod uni/bi" } };
    EXPECT_EQ (items, expected);
}

TEST_F (OwnRangeKnobTest, CtrlWheelStepsTheOwnDepth)
{
    wheel (1.0f, ctrlOnly);
    // The step is 0.02 times a scale of 1, and Shift then adds 0.002, which makes 0.022.
    EXPECT_NEAR (high(), 0.02f, 1.0e-4f);
    wheel (1.0f, ctrlShift);
    EXPECT_NEAR (high(), 0.022f, 1.0e-4f);
    EXPECT_FALSE (knob->getHighSlider().isDragNotificationActive());
}
} // namespace
} // namespace nalvo
