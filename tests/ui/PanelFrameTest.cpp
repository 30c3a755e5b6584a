/*
 * Drives the kit's sliders with synthetic mouse events and checks the values, gestures and menu
 * answers that follow. SliderFixture scales its slider to one unit per pixel, so an expected value
 * can be read straight from the drag distance. A press made by drag stays open: dragOn carries it
 * further and release ends it. wheelChange reports what one wheel event did to the value, and
 * GestureCounter shows whether a change came as a proper drag gesture. The last test covers a
 * panel's name and a look and feel that paints nothing.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "ui/kit/PanelFrame.h"

namespace nalvo
{
namespace
{
using test::leftButton;
using test::mouseEvent;

// Both sets carry the left button flag beside the key, because ValueSlider ignores a press without
// that flag whatever keys are held.
const juce::ModifierKeys shiftLeft { juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::shiftModifier };
const juce::ModifierKeys ctrlLeft { juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier };

/** A vertical drag slider 0..1000 over 1000 pixels: one pixel is one unit. */
template <typename SliderType>
struct SliderFixture
{
    SliderFixture()
    {
        slider.setSliderStyle (juce::Slider::RotaryVerticalDrag);
        slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        // An interval of 0 means no snapping, so a fine drag can end on a fraction of a unit.
        slider.setRange (0.0, 1000.0, 0.0);
        // JUCE takes this as the number of pixels that cross the full range, so the component's
        // height of 200 has no part in the scale.
        slider.setMouseDragSensitivity (1000);
        slider.setBounds (0, 0, 20, 200);
        slider.setValue (500.0, juce::dontSendNotification);
    }

    /** Presses at (10, 100) and drags upward by `pixels` in steps, with `mods`. */
    void drag (float pixels, juce::ModifierKeys mods, int steps = 10)
    {
        slider.mouseDown (mouseEvent (slider, { 10.0f, 100.0f }, mods));
        dragOn (pixels, mods, steps, 0.0f);
    }

    // `from` is the distance this press has already covered, since positions are absolute. With
    // from 40, pixels 50 and 5 steps the mouse visits y = 50, 40, 30, 20 and 10. A `from` that is
    // too small would send the mouse backwards first.
    void dragOn (float pixels, juce::ModifierKeys mods, int steps, float from)
    {
        for (int i = 1; i <= steps; ++i)
            slider.mouseDrag (mouseEvent (slider, { 10.0f, 100.0f - from - pixels * (float) i / (float) steps }, mods));
    }

    void release (juce::ModifierKeys mods = leftButton)
    {
        // The button goes up at the press point, not where the drag ended, so a value read
        // afterwards also shows that letting go moves nothing.
        slider.mouseUp (mouseEvent (slider, { 10.0f, 100.0f }, mods));
    }

    SliderType slider;
};

TEST (FineTuneSliderTest, ShiftDragMovesOneTenth)
{
    SliderFixture<FineTuneSlider> plain;
    plain.drag (10.0f, leftButton);
    plain.release();

    SliderFixture<FineTuneSlider> fine;
    fine.drag (100.0f, shiftLeft);
    fine.release();

    EXPECT_NEAR (plain.slider.getValue(), 510.0, 1e-6);
    // 100 pixels at a tenth of the speed are 10 units, so both sliders end near 510.
    EXPECT_NEAR (fine.slider.getValue(), plain.slider.getValue(), 1e-3);
}

TEST (FineTuneSliderTest, ShiftMidwayContinuesWithoutAJump)
{
    SliderFixture<FineTuneSlider> f;
    f.drag (40.0f, leftButton, 4);
    EXPECT_NEAR (f.slider.getValue(), 540.0, 1e-6);

    // The mouse goes on another 50 pixels with Shift held: only 5 more units.
    f.dragOn (50.0f, shiftLeft, 5, 40.0f);
    // 540 + 50 / 10 = 545. If the fine rate were applied to the whole way since the press, the
    // value would fall back to 500 + 90 / 10 = 509.
    EXPECT_NEAR (f.slider.getValue(), 545.0, 1e-3);

    // Releasing Shift continues at full speed from there.
    f.dragOn (10.0f, leftButton, 1, 90.0f);
    // 545 + 10 = 555, although the mouse is now 100 pixels from the press. The 45 units not gained
    // during the fine part must not be caught up.
    EXPECT_NEAR (f.slider.getValue(), 555.0, 1e-3);
    f.release();
}

TEST (FineTuneSliderTest, CtrlDragIsNeverAVelocityDrag)
{
    SliderFixture<FineTuneSlider> plain, ctrl;
    plain.drag (30.0f, leftButton);
    ctrl.drag (30.0f, ctrlLeft);
    EXPECT_NEAR (ctrl.slider.getValue(), plain.slider.getValue(), 1e-6);
    // A JUCE slider by default swaps into velocity mode while Ctrl is held, and the value would
    // then depend on the speed of the mouse.
    EXPECT_FALSE (ctrl.slider.getVelocityModeIsSwappable());
}

double wheelChange (juce::Slider& slider, juce::ModifierKeys mods, bool inertial = false)
{
    // JUCE's slider skips a wheel event with the same time as the last one it handled, so each
    // call needs a new time. The counter is static so that it keeps rising across calls and tests.
    static juce::int64 tick = 1000;
    const double before = slider.getValue();
    juce::MouseWheelDetails wheel { 0.0f, 0.2f, false, false, inertial };
    slider.mouseWheelMove (mouseEvent (slider, { 10.0f, 10.0f }, mods, juce::Time (++tick)), wheel);
    return slider.getValue() - before;
}

TEST (FineTuneSliderTest, ShiftWheelStepsOneTenth)
{
    SliderFixture<FineTuneSlider> f;
    const double plainStep = wheelChange (f.slider, {});
    const double fineStep = wheelChange (f.slider, juce::ModifierKeys::shiftModifier);
    // Without this check two dead wheel events would pass the comparison below as 0 and 0.
    ASSERT_GT (plainStep, 0.0);
    // The fine step starts from a higher value than the plain one. They can be compared because
    // the range is linear and a step has the same size anywhere on it.
    EXPECT_NEAR (fineStep, plainStep / 10.0, plainStep * 1e-4);
}

struct GestureCounter : juce::Slider::Listener
{
    void sliderValueChanged (juce::Slider*) override { ++changes; }
    void sliderDragStarted (juce::Slider*) override { ++starts; }
    void sliderDragEnded (juce::Slider*) override { ++ends; }
    int changes = 0, starts = 0, ends = 0;
};

TEST (ValueSliderTest, OnlyAPlainLeftClickDrags)
{
    SliderFixture<ValueSlider> f;
    GestureCounter counter;
    f.slider.addListener (&counter);

    f.drag (30.0f, ctrlLeft);
    f.release (ctrlLeft);
    EXPECT_DOUBLE_EQ (f.slider.getValue(), 500.0);
    EXPECT_EQ (counter.starts, 0);

    // A left press without the left button flag (another button) does nothing either.
    f.drag (30.0f, juce::ModifierKeys (juce::ModifierKeys::middleButtonModifier));
    f.release (juce::ModifierKeys (juce::ModifierKeys::middleButtonModifier));
    EXPECT_DOUBLE_EQ (f.slider.getValue(), 500.0);

    f.drag (30.0f, leftButton);
    f.release();
    EXPECT_NEAR (f.slider.getValue(), 530.0, 1e-6);
    EXPECT_EQ (counter.starts, 1);
    EXPECT_EQ (counter.ends, 1);

    // After the release a stray drag does nothing.
    f.dragOn (20.0f, leftButton, 2, 30.0f);
    EXPECT_NEAR (f.slider.getValue(), 530.0, 1e-6);
    // The counter is declared after the fixture and is destroyed first, so it has to leave the
    // listener list here.
    f.slider.removeListener (&counter);
}

TEST (ValueSliderTest, WheelIsLeftAloneWithCtrlInertiaOrAHeldButton)
{
    SliderFixture<ValueSlider> f;
    EXPECT_EQ (wheelChange (f.slider, juce::ModifierKeys::ctrlModifier), 0.0);
    EXPECT_EQ (wheelChange (f.slider, {}, true), 0.0);
    EXPECT_EQ (wheelChange (f.slider, leftButton), 0.0);
    // The plain turn shows that this event does move the slider, so the zeros above come from the
    // modifiers and the inertia flag.
    EXPECT_GT (wheelChange (f.slider, {}), 0.0);
}

TEST (ValueSliderTest, DoubleClickIgnoredWithCtrlOrRightButton)
{
    SliderFixture<ValueSlider> f;
    f.slider.setDoubleClickReturnValue (true, 100.0);

    f.slider.mouseDoubleClick (mouseEvent (f.slider, { 5.0f, 5.0f }, ctrlLeft));
    f.slider.mouseDoubleClick (mouseEvent (f.slider, { 5.0f, 5.0f }, test::rightButton));
    EXPECT_DOUBLE_EQ (f.slider.getValue(), 500.0);

    f.slider.mouseDoubleClick (mouseEvent (f.slider, { 5.0f, 5.0f }, leftButton));
    EXPECT_DOUBLE_EQ (f.slider.getValue(), 100.0);
}

TEST (ValueSliderTest, ResetChoiceIsOneGestureOrTheCallback)
{
    SliderFixture<ValueSlider> f;
    f.slider.setDoubleClickReturnValue (true, 250.0);
    GestureCounter counter;
    f.slider.addListener (&counter);
    // applyResetChoice is static and reaches the slider through a SafePointer, because a menu
    // answers later and the slider may be gone by then.
    juce::Component::SafePointer<ValueSlider> safe (&f.slider);

    ValueSlider::applyResetChoice (safe, {}, 0); // dismissed
    EXPECT_DOUBLE_EQ (f.slider.getValue(), 500.0);

    ValueSlider::applyResetChoice (safe, {}, 1);
    EXPECT_DOUBLE_EQ (f.slider.getValue(), 250.0);
    EXPECT_EQ (counter.starts, 1);
    EXPECT_EQ (counter.ends, 1);
    EXPECT_EQ (counter.changes, 1);

    int resets = 0;
    f.slider.setValue (500.0, juce::dontSendNotification);
    // A callback takes the place of the reset: it runs once and the value stays at 500 instead of
    // going to 250.
    ValueSlider::applyResetChoice (safe, [&resets] { ++resets; }, 1);
    EXPECT_EQ (resets, 1);
    EXPECT_DOUBLE_EQ (f.slider.getValue(), 500.0);
    f.slider.removeListener (&counter);
}

TEST (ValueSliderTest, RightClickMenuResetsLaterAndNotAfterDeletion)
{
    auto holder = std::make_unique<SliderFixture<ValueSlider>>();
    auto& slider = holder->slider;
    slider.setDoubleClickReturnValue (true, 250.0);
    slider.addToDesktop (0);
    slider.setVisible (true);

    slider.mouseDown (mouseEvent (slider, { 5.0f, 5.0f }, test::rightButton));
    EXPECT_DOUBLE_EQ (slider.getValue(), 500.0); // a right click never drags
    ASSERT_TRUE (test::chooseOpenMenuItem (1));
    // The menu's answer arrives through the message loop, so the value is not yet 250 when the
    // item has been chosen.
    test::pumpMessagesUntil ([&] { return slider.getValue() == 250.0; });
    EXPECT_DOUBLE_EQ (slider.getValue(), 250.0);

    // Delete the slider while its menu is open: choosing the item touches nothing.
    int resets = 0;
    slider.resetCallback = [&resets] { ++resets; };
    slider.mouseDown (mouseEvent (slider, { 5.0f, 5.0f }, test::rightButton));
    ASSERT_NE (test::findOpenMenu(), nullptr);
    // `slider` dangles from here on and must not be used again; only the open menu remains.
    holder.reset();
    ASSERT_TRUE (test::chooseOpenMenuItem (1));
    test::pumpMessages();
    juce::PopupMenu::dismissAllActiveMenus();
    test::pumpMessages();
    EXPECT_EQ (resets, 0);
}

TEST (PanelFrameTest, KeepsItsSectionName)
{
    PanelFrame panel ("FX Section");
    EXPECT_EQ (panel.name, "FX Section");
    // The section name lives in `name` alone and is not passed on as the JUCE component name.
    EXPECT_TRUE (panel.getName().isEmpty());

    juce::Slider slider (juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    InvisibleSliderLookAndFeel invisible;
    slider.setLookAndFeel (&invisible);
    slider.setBounds (0, 0, 40, 40);
    const auto image = slider.createComponentSnapshot (slider.getLocalBounds());
    // `invisible` is destroyed before the slider, and JUCE requires that no component still uses a
    // look and feel at that point.
    slider.setLookAndFeel (nullptr);

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_EQ (image.getPixelAt (x, y).getAlpha(), 0);
}
} // namespace
} // namespace nalvo
