/*
 * Tests the grain cloud's controls: a slider drawn as ticks, a handle that drags two such sliders
 * at once, and a marker with an editable macro name. Mouse handlers are mostly called directly
 * with made-up events; one marker test goes through a real window to check routing. In the
 * fixtures, attachments bind the sliders to host parameters, and gesture counters record what a
 * host would see. The recurring rule is that each begun gesture ends exactly once, whether by
 * release, by an explicit end or by destruction.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "ui/editor/CloudControls.h"

namespace nalvo
{
namespace
{
using namespace test;

//==============================================================================
// The tick slider.

TEST (CloudTickSliderTest, IsATextlessUnitSliderInItsOwnLook)
{
    CloudTickSlider slider ("Macro X", juce::Slider::LinearHorizontal);
    EXPECT_EQ (slider.getName(), "Macro X");
    EXPECT_EQ (slider.getTitle(), "Macro X");
    EXPECT_EQ (slider.getSliderStyle(), juce::Slider::LinearHorizontal);
    EXPECT_EQ (slider.getTextBoxPosition(), juce::Slider::NoTextBox);
    EXPECT_EQ (slider.getMinimum(), 0.0);
    EXPECT_EQ (slider.getMaximum(), 1.0);
    // An interval of 0 means continuous values, without snapping to steps.
    EXPECT_EQ (slider.getInterval(), 0.0);
    EXPECT_TRUE (slider.isDoubleClickReturnEnabled());
    EXPECT_EQ (slider.getDoubleClickReturnValue(), 0.0);
    EXPECT_TRUE (slider.getWantsKeyboardFocus());
    // Compares addresses: the look must be this slider's own style member, not a shared or default
    // one.
    EXPECT_EQ (&slider.getLookAndFeel(), &slider.style);
    EXPECT_TRUE (slider.style.drawsCutoutFrame);
}

TEST (CloudTickSliderTest, LayoutLeavesTwoPixelsAtEachEndOfTheTrack)
{
    struct Case { juce::Slider::SliderStyle style; int w, h; juce::Rectangle<int> expected; };
    using S = juce::Slider;

    // Two pixels go at each end along the track only, so 100 becomes 96 and the other side keeps
    // its full size. A rotary slider has no such track and keeps everything. At a length of 3, 3 -
    // 4 would be negative, so the expected length is 0.
    const Case cases[] {
        { S::LinearHorizontal, 100, 20, { 2, 0, 96, 20 } },
        { S::LinearBar, 100, 20, { 2, 0, 96, 20 } },
        { S::TwoValueHorizontal, 100, 20, { 2, 0, 96, 20 } },
        { S::ThreeValueHorizontal, 100, 20, { 2, 0, 96, 20 } },
        { S::LinearVertical, 20, 100, { 0, 2, 20, 96 } },
        { S::LinearBarVertical, 20, 100, { 0, 2, 20, 96 } },
        { S::TwoValueVertical, 20, 100, { 0, 2, 20, 96 } },
        { S::ThreeValueVertical, 20, 100, { 0, 2, 20, 96 } },
        { S::RotaryVerticalDrag, 30, 40, { 0, 0, 30, 40 } },
        { S::LinearHorizontal, 3, 20, { 2, 0, 0, 20 } },
        { S::LinearVertical, 20, 3, { 0, 2, 20, 0 } },
    };

    for (const auto& c : cases)
    {
        CloudTickSlider slider ("Probe", c.style);
        slider.setSize (c.w, c.h);
        const auto layout = slider.style.getSliderLayout (slider);
        EXPECT_EQ (layout.sliderBounds, c.expected) << "style " << (int) c.style << " " << c.w << " x " << c.h;
        EXPECT_TRUE (layout.textBoxBounds.isEmpty());
    }
}

TEST (CloudTickSliderTest, OneTickEveryFourPixels)
{
    // The result counts the gaps, not the ticks: 96 / 4 = 24 gaps lie between 25 ticks. A track
    // too short for one gap still gets one, and so two ticks.
    EXPECT_EQ (CloudTickSlider::Style::tickCount (96.0f), 24) << "25 ticks on a slider 100 wide";
    EXPECT_EQ (CloudTickSlider::Style::tickCount (2.0f), 1) << "two ticks on a slider 6 wide";
    EXPECT_EQ (CloudTickSlider::Style::tickCount (0.0f), 1);
}

TEST (CloudTickSliderTest, TicksBrightenSteeplyNearTheThumb)
{
    using Style = CloudTickSlider::Style;
    // The expected values fit (0.05 + (1 - d)^5 * (0.8 + 0.2 * min (t, 1 - t))) * brightness, with
    // t the first argument and d its distance from the second. For t = 0 and d = 0.3: 0.7^5 =
    // 0.16807, times 0.8 is 0.134456, plus 0.05 is 0.184456.
    EXPECT_NEAR (Style::tickAlpha (0.3f, 0.3f, 1.0f), 0.91f, 1.0e-5f);
    EXPECT_NEAR (Style::tickAlpha (0.0f, 0.3f, 1.0f), 0.184456f, 1.0e-5f);
    EXPECT_NEAR (Style::tickAlpha (1.0f, 0.3f, 1.0f), 0.051944f, 1.0e-5f);
    EXPECT_NEAR (Style::tickAlpha (0.5f, 0.5f, 1.0f), 0.95f, 1.0e-5f);
    EXPECT_NEAR (Style::tickAlpha (0.3f, 0.3f, 0.4f), 0.364f, 1.0e-5f) << "a disabled slider at 0.4";
    // A distance of 2 makes 1 - d negative; it counts as 0, which leaves the base of 0.05.
    EXPECT_NEAR (Style::tickAlpha (0.0f, 2.0f, 1.0f), 0.05f, 1.0e-6f) << "proximity never goes below 0";
}

/** The brightest alpha drawn in a column of an image. */
float brightestIn (const juce::Image& image, int x)
{
    float best = 0.0f;

    for (int y = 0; y < image.getHeight(); ++y)
        best = juce::jmax (best, image.getPixelAt (x, y).getFloatAlpha());

    return best;
}

TEST (CloudTickSliderTest, ADisabledParentDimsTheDrawing)
{
    juce::Component parent;
    CloudTickSlider slider ("Direction", juce::Slider::LinearHorizontal);
    // Without the frame, the sampled column is judged by its tick alone.
    slider.style.drawsCutoutFrame = false;
    parent.addAndMakeVisible (slider);
    slider.setBounds (0, 0, 100, 20);
    slider.setValue (0.5);

    const auto render = [&slider]
    {
        juce::Image image (juce::Image::ARGB, 100, 20, true);
        juce::Graphics g (image);
        // false makes JUCE apply the component's own alpha level too, so dimming done that way
        // would also show in the image.
        slider.paintEntireComponent (g, false);
        return image;
    };

    const auto lit = render();
    // Only the parent is disabled. JUCE's isEnabled() also asks the parents, so the slider has to
    // draw as disabled without its own flag being touched.
    parent.setEnabled (false);
    const auto dimmed = render();

    // The thumb sits at x = 50; the tick at 2 + 4 * 2 = 10 is far from it.
    EXPECT_NEAR (brightestIn (dimmed, 10), 0.4f * brightestIn (lit, 10), 0.03f);
    // Without this, a column with nothing drawn would pass the ratio check above as 0 against 0.
    EXPECT_GT (brightestIn (lit, 10), 0.0f);
}

/** A unit parameter tree with the two macro axes, as the grain cloud binds them. */
juce::AudioProcessorValueTreeState::ParameterLayout macroLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    // Both parameters start at 0.5, the value that the tests below take as the untouched state.
    for (auto* id : { "grain_cloud_x", "grain_cloud_y" })
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, id,
                                                                 juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f));
    return layout;
}

struct TickSliderGestureTest : ::testing::Test
{
    // 104 less two pixels at each end leaves a track of 100, from x = 2 to x = 102. A press at x
    // therefore means (x - 2) / 100: 52 is 0.5 and 77 is 0.75.
    TickSliderGestureTest() { slider->setSize (104, 20); }

    ~TickSliderGestureTest() override
    {
        // A right press may leave a menu open. It is closed and its messages are run here, while
        // the slider still exists, since members are destroyed after this body.
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    void press (float x, juce::ModifierKeys mods = left)
    {
        // Kept because the later drag and release events must carry the position where the press
        // began.
        downAt = { x, 10.0f };
        slider->mouseDown (gestureEvent (*slider, downAt, mods, downAt));
    }

    void dragTo (float x, juce::ModifierKeys mods = left)
    {
        slider->mouseDrag (gestureEvent (*slider, { x, 10.0f }, mods, downAt, 1, true));
    }

    void release (float x)
    {
        slider->mouseUp (gestureEvent (*slider, { x, 10.0f }, none, downAt, 1, true));
    }

    ParameterHost host { macroLayout() };
    // Declared before the attachment, which refers to it: members are destroyed in reverse order,
    // so the attachment goes first and the host, declared above both, goes last.
    std::unique_ptr<CloudTickSlider> slider = std::make_unique<CloudTickSlider> ("Macro X", juce::Slider::LinearHorizontal);
    std::unique_ptr<juce::SliderParameterAttachment> attachment =
        std::make_unique<juce::SliderParameterAttachment> (host.parameter ("grain_cloud_x"), *slider);
    GestureCounter gestures { host.parameter ("grain_cloud_x") };
    juce::Point<float> downAt;
};

TEST_F (TickSliderGestureTest, APlainLeftPressCallsOnPressBeforeTheSliderMoves)
{
    std::vector<double> valuesAtPress;
    slider->onPress = [&] (const juce::MouseEvent& e)
    {
        EXPECT_TRUE (e.mods.isLeftButtonDown());
        // Records the value at the moment of the callback. It must still be the default, although
        // the same press then moves the slider to about (80 - 2) / 100 = 0.78.
        valuesAtPress.push_back (slider->getValue());
    };

    press (80.0f);
    ASSERT_EQ (valuesAtPress.size(), 1u);
    EXPECT_EQ (valuesAtPress[0], 0.5);
    EXPECT_GT (slider->getValue(), 0.5) << "the slider then handles the press";
    release (80.0f);

    press (20.0f, right);
    EXPECT_EQ (valuesAtPress.size(), 1u) << "a right press only offers the menu";
    slider->mouseUp (gestureEvent (*slider, downAt, none, downAt));
}

TEST_F (TickSliderGestureTest, ADragIsOneHostGestureAndTheReleaseForgetsThePress)
{
    // The thumb already stands at 52, so the press itself changes no value and the drag alone
    // brings the 0.75.
    press (52.0f);
    EXPECT_TRUE (slider->hasLastMouseDown());
    EXPECT_TRUE (slider->isDragArmed());
    dragTo (77.0f);
    EXPECT_NEAR (host.parameter ("grain_cloud_x").getValue(), 0.75f, 0.01f);
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 0);

    release (77.0f);
    EXPECT_EQ (gestures.ends, 1);
    EXPECT_FALSE (slider->hasLastMouseDown());
    EXPECT_FALSE (slider->isDragArmed());

    // Ending again after the release must be harmless, because an owner may call this without
    // knowing whether a drag is still open.
    slider->endPendingDrag();
    EXPECT_EQ (gestures.ends, 1) << "nothing is left to end";
}

TEST_F (TickSliderGestureTest, EndingAPendingDragEndsItsGestureOnce)
{
    press (52.0f);
    dragTo (30.0f);
    // Stands for an interruption in the middle of a drag: the gesture has to end here, as the real
    // release may come late or not at all.
    slider->endPendingDrag();
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);
    EXPECT_FALSE (slider->hasLastMouseDown());

    // The release that follows, and the destructor, end nothing more.
    release (30.0f);
    // The attachment refers to the slider and so has to go before it.
    attachment.reset();
    slider.reset();
    EXPECT_EQ (gestures.ends, 1);
}

TEST_F (TickSliderGestureTest, APressThatStartedNoDragLeavesNothingToEnd)
{
    // Alt returns to the double-click value (the parameter's default) without dragging.
    slider->setValue (0.9);
    press (10.0f, altLeft);
    EXPECT_EQ (slider->getValue(), 0.5);
    EXPECT_TRUE (slider->hasLastMouseDown());
    // Taken as a starting point, not assumed to be 0: setting the value and resetting it may have
    // made gestures of their own, and only a further end would be wrong.
    const int endsBefore = gestures.ends;
    slider->endPendingDrag();
    EXPECT_FALSE (slider->hasLastMouseDown());
    EXPECT_EQ (gestures.ends, endsBefore);
}

/** Counts the framework's drag notifications of a slider; outlives it. */
struct DragCounter : juce::Slider::Listener
{
    void sliderValueChanged (juce::Slider*) override {}
    void sliderDragStarted (juce::Slider*) override { ++started; }
    void sliderDragEnded (juce::Slider*) override { ++ended; }
    int started = 0, ended = 0;
};

TEST (CloudTickSliderTest, DestroyingTheSliderMidDragEndsTheDragExactlyOnce)
{
    // Declared before the slider so that it is still alive when the slider's destructor notifies
    // it; for the same reason it need not be removed as a listener.
    DragCounter counter;
    auto slider = std::make_unique<CloudTickSlider> ("Macro X", juce::Slider::LinearHorizontal);
    slider->setSize (104, 20);
    slider->addListener (&counter);
    const juce::Point<float> at { 52.0f, 10.0f };
    slider->mouseDown (gestureEvent (*slider, at, left, at));
    slider->mouseDrag (gestureEvent (*slider, { 60.0f, 10.0f }, left, at, 1, true));
    ASSERT_EQ (counter.started, 1);

    // No release ever comes, so the destructor has to end the drag itself, while its listeners are
    // still registered.
    slider.reset();
    EXPECT_EQ (counter.ended, 1);
}

//==============================================================================
// The XY handle.

/** A grain cloud view stand-in: 200 x 100 (drag area (5, 5, 190, 90)), the handle 10 x 10
    centred on (100, 50), both macro sliders bound to parameters. */
struct TestCloudView : juce::Component, CloudXYHandle::Owner
{
    TestCloudView()
    {
        setSize (200, 100);
        addAndMakeVisible (handle);
        // The handle's centre (100, 50) lies at (100 - 5) / 190 = 0.5 and (50 - 5) / 90 = 0.5 of
        // the drag area, in agreement with the parameters' default.
        handle.setBounds (95, 45, 10, 10);
    }

    // Must happen in this body: by the time the Owner base is destroyed, the sliders and the
    // getMacroSlider() override are already gone.
    ~TestCloudView() override { endMacroDragNotifications(); }

    juce::Component& getCloudArea() override { return *this; }
    juce::Slider* getMacroSlider (int axis) override { return axis == 0 ? &macroX : &macroY; }

    CloudTickSlider macroX { "Macro X", juce::Slider::LinearHorizontal };
    CloudTickSlider macroY { "Macro Y", juce::Slider::LinearVertical };
    CloudXYHandle handle { *this };
};

struct XYHandleTest : ::testing::Test
{
    /** Presses at a point of the handle (its own coordinates). */
    void press (juce::Point<float> at, juce::ModifierKeys mods = left)
    {
        downAt = at;
        view.handle.mouseDown (gestureEvent (view.handle, at, mods, at));
    }

    void dragBy (float dx, float dy, juce::ModifierKeys mods = left)
    {
        // Steps add up over the whole test, and press() does not reset them. The event's position
        // is the press point plus this sum.
        current = current + juce::Point<float> (dx, dy);
        view.handle.mouseDrag (gestureEvent (view.handle, downAt + current, mods, downAt, 1, true));
    }

    void release() { view.handle.mouseUp (gestureEvent (view.handle, downAt + current, none, downAt, 1, true)); }

    float x() { return host.parameter ("grain_cloud_x").getValue(); }
    float y() { return host.parameter ("grain_cloud_y").getValue(); }

    ParameterHost host { macroLayout() };
    TestCloudView view;
    // Both attachments come after the view that holds their sliders, and are therefore destroyed
    // before it.
    juce::SliderParameterAttachment xAttachment { host.parameter ("grain_cloud_x"), view.macroX };
    juce::SliderParameterAttachment yAttachment { host.parameter ("grain_cloud_y"), view.macroY };
    GestureCounter xGestures { host.parameter ("grain_cloud_x") };
    GestureCounter yGestures { host.parameter ("grain_cloud_y") };
    juce::Point<float> downAt, current;
};

TEST_F (XYHandleTest, IsNamedForTheCloud)
{
    EXPECT_EQ (view.handle.getName(), "Cloud XY handle");
}

TEST_F (XYHandleTest, DragAreaIsInsetByFivePercentOfTheSmallerSide)
{
    // Five percent of 100 is 5 on each side, giving 190 x 90; five percent of 40 is 2, giving 36 x
    // 396. Using the smaller side keeps the margin the same in both directions.
    EXPECT_EQ (CloudXYHandle::dragArea ({ 0.0f, 0.0f, 200.0f, 100.0f }), juce::Rectangle<float> (5.0f, 5.0f, 190.0f, 90.0f));
    EXPECT_EQ (CloudXYHandle::dragArea ({ 0.0f, 0.0f, 40.0f, 400.0f }), juce::Rectangle<float> (2.0f, 2.0f, 36.0f, 396.0f));
    EXPECT_EQ (CloudXYHandle::proportionAlong (3.0f, 5.0f, 0.0f), 0.0f) << "an empty area gives 0, not a NaN";
}

TEST_F (XYHandleTest, ADragMovesBothMacrosOneGestureEach)
{
    press ({ 5.0f, 5.0f });
    // The gestures open on the press, before anything moves, on both axes even if the drag then
    // follows only one.
    EXPECT_EQ (xGestures.begins, 1);
    EXPECT_EQ (yGestures.begins, 1);
    EXPECT_TRUE (view.hasMacroDragNotification (0));
    EXPECT_TRUE (view.hasMacroDragNotification (1));
    EXPECT_EQ (x(), 0.5f) << "a press alone moves nothing";

    dragBy (19.0f, -18.0f);   // the centre to (119, 32): 114 / 190 across, 27 / 90 down
    EXPECT_NEAR (x(), 0.6f, 1.0e-5f);
    // 27 / 90 = 0.3 from the top, and the axis is flipped, so the value is 1 - 0.3 = 0.7.
    EXPECT_NEAR (y(), 0.7f, 1.0e-5f) << "Macro Y grows upward";

    release();
    EXPECT_EQ (xGestures.ends, 1);
    EXPECT_EQ (yGestures.ends, 1);
    EXPECT_FALSE (view.hasMacroDragNotification (0));
    EXPECT_FALSE (view.hasMacroDragNotification (1));
}

TEST_F (XYHandleTest, ThePressOffsetFromTheCentreCausesNoJump)
{
    press ({ 8.0f, 2.0f });   // 3 right of and 3 above the centre
    // The centre goes from 100 to 119, so x is 114 / 190 = 0.6. If the handle jumped to the
    // pointer, it would be at 122 and x would be about 0.616.
    dragBy (19.0f, 0.0f);
    EXPECT_NEAR (x(), 0.6f, 1.0e-5f);
    EXPECT_NEAR (y(), 0.5f, 1.0e-5f);
    release();
}

TEST_F (XYHandleTest, ShiftMovesOneTenthAsFarAndMayChangeMidDrag)
{
    press ({ 5.0f, 5.0f });
    dragBy (38.0f, 0.0f, shiftLeft);   // 3.8 pixels
    EXPECT_NEAR (x(), (100.0f + 3.8f - 5.0f) / 190.0f, 1.0e-5f);

    // Each step is scaled by the modifier it was made with. Applying full speed to the whole
    // movement of 57 pixels would make the handle jump when Shift is let go.
    dragBy (19.0f, 0.0f);              // then 19 at full speed
    EXPECT_NEAR (x(), (100.0f + 3.8f + 19.0f - 5.0f) / 190.0f, 1.0e-5f);
    release();
}

TEST_F (XYHandleTest, ThePointIsClampedToTheArea)
{
    press ({ 5.0f, 5.0f });
    // The dragged point goes to (-400, 550), outside the area on both axes, and the values stop at
    // the ends; y is 0 at the bottom.
    dragBy (-500.0f, 500.0f);
    EXPECT_EQ (x(), 0.0f);
    EXPECT_EQ (y(), 0.0f);

    // Coming back from outside moves from the dragged point, not from the clamped one.
    dragBy (495.0f, -500.0f);
    EXPECT_NEAR (x(), 90.0f / 190.0f, 1.0e-5f);
    EXPECT_NEAR (y(), 0.5f, 1.0e-5f);

    dragBy (1000.0f, -1000.0f);
    EXPECT_EQ (x(), 1.0f);
    EXPECT_EQ (y(), 1.0f);
    release();
}

TEST_F (XYHandleTest, ASecondPressEndsTheOpenGesturesBeforeItBeginsNewOnes)
{
    press ({ 5.0f, 5.0f });
    // No release came in between, as when one is lost. The open pair must end before the new one
    // begins, or a host would see nested gestures.
    press ({ 5.0f, 5.0f });
    EXPECT_EQ (xGestures.begins, 2);
    EXPECT_EQ (xGestures.ends, 1);
    EXPECT_EQ (yGestures.begins, 2);
    EXPECT_EQ (yGestures.ends, 1);
    release();
    EXPECT_EQ (xGestures.ends, 2);
    EXPECT_EQ (yGestures.ends, 2);
}

TEST_F (XYHandleTest, WithoutAPressOrWithTheRightButtonNothingMoves)
{
    dragBy (40.0f, 40.0f);
    EXPECT_EQ (x(), 0.5f);

    press ({ 5.0f, 5.0f }, right);
    // A right press opens no gesture, and without one the drag that follows must leave both values
    // alone.
    EXPECT_EQ (xGestures.begins, 0);
    dragBy (40.0f, 40.0f, right);
    EXPECT_EQ (x(), 0.5f);
    EXPECT_EQ (y(), 0.5f);
}

TEST_F (XYHandleTest, TheViewEndsAnOpenGestureWhenItIsTornDown)
{
    press ({ 5.0f, 5.0f });
    dragBy (10.0f, 0.0f);
    view.endMacroDragNotifications();
    EXPECT_EQ (xGestures.ends, 1);
    EXPECT_EQ (yGestures.ends, 1);

    dragBy (10.0f, 0.0f);
    const float afterEnd = x();
    dragBy (10.0f, 0.0f);
    EXPECT_EQ (x(), afterEnd) << "a drag needs both gestures open";
    // The gestures were already ended by the view, so the release that still arrives must not end
    // them a second time.
    release();
    EXPECT_EQ (xGestures.ends, 1);
}

//==============================================================================
// The macro marker.

TEST (CloudMacroMarkerTest, TheNameStartsAfterTheTag)
{
    CloudMacroMarker marker;
    marker.macroTag = "M1";
    marker.setSize (80, 12);
    marker.resized();
    const int t = (int) std::ceil (CloudMacroMarker::markerFont().getStringWidthFloat ("M1:"));
    // The tag's width t is rounded up and followed by a gap of 3; the label then stops 8 pixels
    // before the right edge, which gives 80 - (t + 3) - 8.
    EXPECT_EQ (marker.label.getBounds(), juce::Rectangle<int> (t + 3, 0, 80 - t - 11, 12));

    marker.setSize (t + 5, 12);
    // t + 5 - t - 11 is -6, so the width has to be held at 0.
    EXPECT_EQ (marker.label.getWidth(), 0);
}

TEST (CloudMacroMarkerTest, OnlyALeftPressPicksTheMacro)
{
    CloudMacroMarker marker;
    marker.setSize (80, 12);
    int presses = 0;
    marker.onPress = [&presses] (const juce::MouseEvent&) { ++presses; };

    marker.mouseDown (mouseEvent (marker, { 4.0f, 6.0f }, rightButton));
    EXPECT_EQ (presses, 0);
    marker.mouseDown (mouseEvent (marker, { 4.0f, 6.0f }, leftButton));
    EXPECT_EQ (presses, 1);
}

TEST (CloudMacroMarkerTest, APressOnTheNameReachesTheMarker)
{
    CloudMacroMarker marker;
    marker.macroTag = "X";
    marker.setSize (80, 12);
    // A window peer is needed so that JUCE itself finds the component under the mouse. Calling
    // mouseDown on the marker, as the test above does, would not show whether the label swallows
    // the press.
    marker.addToDesktop (0);
    marker.setVisible (true);
    int presses = 0;
    marker.onPress = [&presses] (const juce::MouseEvent&) { ++presses; };

    auto* peer = marker.getPeer();
    ASSERT_NE (peer, nullptr);
    // The marker is the window's top component, so the label's bounds within it serve as window
    // coordinates.
    const auto onName = marker.label.getBounds().getCentre().toFloat();
    const auto time = juce::Time::getMillisecondCounter();
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, onName, leftButton,
                            juce::MouseInputSource::defaultPressure, 0.0f, time);
    // The same place with no button held, one millisecond later, is the release that completes the
    // click.
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, onName, {},
                            juce::MouseInputSource::defaultPressure, 0.0f, time + 1);
    EXPECT_EQ (presses, 1);
    EXPECT_EQ (marker.label.getCurrentTextEditor(), nullptr) << "a single click does not edit";
}

TEST (CloudMacroMarkerTest, ADoubleClickOpensTheLimitedNameEditor)
{
    CloudMacroMarker marker;
    marker.setSize (80, 12);
    marker.mouseDoubleClick (mouseEvent (marker, { 4.0f, 6.0f }, rightButton));
    EXPECT_EQ (marker.label.getCurrentTextEditor(), nullptr);

    marker.mouseDoubleClick (mouseEvent (marker, { 4.0f, 6.0f }, leftButton));
    auto* editor = marker.label.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    // A callback being set is the sign that the editor was given its name limit when it opened.
    EXPECT_TRUE (editor->onTextChange != nullptr);
    // true discards the editor's contents instead of taking them over as the name.
    marker.label.hideEditor (true);
}

/** Types one character into an editor as a key press would, and lets its change callback run. */
void type (juce::TextEditor& editor, juce::juce_wchar c)
{
    editor.insertTextAtCaret (juce::String::charToString (c));
    // JUCE's text editor reports changes through the message loop. Without pumping after each
    // character, the callback would not yet have run when the next one arrives.
    pumpMessages (3);
}

TEST (CloudMacroMarkerTest, TypedNamesBecomeUpperCaseAndStopAtTenCharacters)
{
    juce::TextEditor editor;
    CloudMacroMarker::limitNameEditor (editor);

    for (auto c : juce::String ("abcdefghijkl"))
        type (editor, c);

    // Twelve letters are typed and the last two, k and l, are dropped.
    EXPECT_EQ (editor.getText(), "ABCDEFGHIJ");
}

TEST (CloudMacroMarkerTest, UpperCasingKeepsTheCaret)
{
    juce::TextEditor editor;
    CloudMacroMarker::limitNameEditor (editor);
    editor.setText ("AB", false);
    // Puts the caret between A and B. A callback that replaces the whole text could move the
    // caret, so the position after the new X is checked as well as the text.
    editor.setCaretPosition (1);
    type (editor, 'x');
    EXPECT_EQ (editor.getText(), "AXB");
    EXPECT_EQ (editor.getCaretPosition(), 2);
}

TEST (CloudMacroMarkerTest, TheChangeCallbackOutlivingItsEditorDoesNothing)
{
    auto editor = std::make_unique<juce::TextEditor>();
    CloudMacroMarker::limitNameEditor (*editor);
    // Copied out, because the editor's own function object is destroyed with it. This plays a
    // change notification that arrives too late.
    auto callback = editor->onTextChange;
    editor.reset();
    callback();   // must not touch the deleted editor
    SUCCEED();
}
} // namespace
} // namespace nalvo
