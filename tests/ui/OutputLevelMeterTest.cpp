/*
 * Drives a level meter through synthetic mouse, wheel and key events and checks the values it
 * writes to its two sliders and its enable button. The meter has an output and a compressor role,
 * which differ in gain units, scale and track layout. Each change by the user is expected to be
 * one slider gesture: a drag start, the meter's callback, the value changes, then a drag end.
 * `GestureLog` counts these steps and `MeterFixture` wires one log to each slider. Level decay and
 * clip display depend on the millisecond times passed in, so those tests need no waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "KitTestSupport.h"
#include "plugin/params/ParameterRange.h"
#include "ui/editor/OutputLevelMeter.h"

namespace nalvo
{
namespace
{
using namespace test;
using Role = OutputLevelMeter::Role;

/** Records the gestures of a slider and whether the meter's callback ran only once each had
    begun (the attachment opens its unnamed step as the drag begins; the callback names it). */
struct GestureLog : juce::Slider::Listener
{
    explicit GestureLog (juce::Slider& s) : slider (s) { slider.addListener (this); }
    ~GestureLog() override { slider.removeListener (this); }

    void sliderValueChanged (juce::Slider*) override {}
    void sliderDragStarted (juce::Slider*) override { ++begins; }
    void sliderDragEnded (juce::Slider*) override { ++ends; }

    // Called from the meter's gesture callback. The result latches: one early or late call leaves
    // it false for good.
    void callback()
    {
        ++callbacks;
        // Needs a begin for this very callback and a gesture still open. A callback ahead of the
        // first begin gives callbacks = 1 with begins = 0 and fails.
        callbackAfterEveryBegin = callbackAfterEveryBegin && begins >= callbacks && begins > ends;
    }

    juce::Slider& slider;
    int begins = 0, ends = 0, callbacks = 0;
    bool callbackAfterEveryBegin = true;
};

struct MeterFixture
{
    explicit MeterFixture (Role role, int h = 120) : meter (std::make_unique<OutputLevelMeter> (role))
    {
        meter->setSize (20, h);
        // The callbacks capture `this`, so a fixture must stay where it was constructed.
        meter->onGainGestureStart = [this] { gain.callback(); };
        meter->onCeilingGestureStart = [this] { ceiling.callback(); };
    }

    // Near the right edge of the 20 pixel wide meter, where the ceiling handle is grabbed. The
    // position is read anew on each call because the handle moves with the value.
    juce::Point<float> onCeiling() const { return { 18.0f, meter->getGeometry().ceilingY }; }

    void press (juce::Point<float> p, juce::ModifierKeys mods = leftButton, int clicks = 1)
    {
        meter->mouseDown (mouseEvent (*meter, p, mods, juce::Time::getCurrentTime(), clicks));
    }

    void drag (juce::Point<float> p, juce::ModifierKeys mods = leftButton) { meter->mouseDrag (mouseEvent (*meter, p, mods)); }
    void release (juce::Point<float> p) { meter->mouseUp (mouseEvent (*meter, p, {})); }

    void wheel (juce::Point<float> p, float d, juce::ModifierKeys mods = {}, bool inertial = false)
    {
        // Value-initialised, so the horizontal delta and the flags not set below are zero.
        juce::MouseWheelDetails details {};
        details.deltaY = d;
        details.isInertial = inertial;
        meter->mouseWheelMove (mouseEvent (*meter, p, mods), details);
    }

    std::unique_ptr<OutputLevelMeter> meter;
    // The logs must follow the meter in declaration order: they bind to its sliders on
    // construction and unregister from them before it is destroyed.
    GestureLog gain { meter->gainSlider };
    GestureLog ceiling { meter->ceilingSlider };
};

struct OutputLevelMeterTest : ::testing::Test
{
    // Menus close asynchronously, so the pump finishes that work before the next test looks for an
    // open menu.
    ~OutputLevelMeterTest() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }
};

TEST_F (OutputLevelMeterTest, EachRoleBuildsItsControls)
{
    OutputLevelMeter output (Role::Output);
    EXPECT_EQ (output.getName(), "Stereo output level, gain and dynamics threshold");
    EXPECT_EQ (output.gainSlider.getName(), "Output gain");
    EXPECT_EQ (output.ceilingSlider.getName(), "Output limiter ceiling");
    EXPECT_EQ (output.enableButton.getName(), "Output limiter enable");
    // The output gain is linear, and its maximum is +6 dB: 10^(6/20) = 1.99526. The compressor
    // gain below is held in decibels directly.
    EXPECT_NEAR (output.gainSlider.getMaximum(), 1.9952620267868042, 1e-12);
    EXPECT_EQ (output.gainSlider.getValue(), 1.0);
    EXPECT_EQ (output.ceilingSlider.getValue(), -1.0);
    EXPECT_TRUE (output.enableButton.isVisible());
    // The slider holds the value and the gestures, while the mouse is handled by the meter itself.
    EXPECT_FALSE (output.gainSlider.isVisible());
    EXPECT_TRUE (output.getWantsKeyboardFocus());
    output.setSize (20, 100);
    EXPECT_EQ (output.enableButton.getBounds(), juce::Rectangle<int> (0, 0, 20, 14));

    OutputLevelMeter compressor (Role::Compressor);
    EXPECT_EQ (compressor.getName(), "Compressor input, threshold and gain reduction");
    EXPECT_EQ (compressor.gainSlider.getName(), "Compressor input gain");
    EXPECT_EQ (compressor.ceilingSlider.getName(), "Compressor threshold");
    EXPECT_EQ (compressor.enableButton.getName(), "Compressor meter enable");
    EXPECT_EQ (compressor.gainSlider.getMinimum(), -24.0);
    EXPECT_EQ (compressor.gainSlider.getMaximum(), 24.0);
    EXPECT_EQ (compressor.gainSlider.getValue(), 0.0);
    EXPECT_FALSE (compressor.enableButton.isVisible());
    EXPECT_EQ (compressor.enableButton.getTooltip(),
               "Enable final output peak protection, independently of the FX compressor.");
}

// Both roles spend the lower three quarters on -60 to 0 dB, so -30 dB sits at 0.375. The top
// quarter reaches +6 dB for the output and +24 dB for the compressor, which puts +3 and +12 dB
// alike at 0.875.
TEST_F (OutputLevelMeterTest, DecibelScaleOfBothRoles)
{
    struct Case
    {
        Role role;
        float db, position;
    };

    const Case cases[] {
        { Role::Output, 0.0f, 0.75f },      { Role::Output, -60.0f, 0.0f },      { Role::Output, 6.0f, 1.0f },
        { Role::Output, -30.0f, 0.375f },   { Role::Output, 3.0f, 0.875f },      { Role::Compressor, 0.0f, 0.75f },
        { Role::Compressor, -60.0f, 0.0f }, { Role::Compressor, 24.0f, 1.0f },   { Role::Compressor, 12.0f, 0.875f },
        { Role::Compressor, -30.0f, 0.375f },
    };

    for (const auto& c : cases)
    {
        EXPECT_NEAR (OutputLevelMeter::decibelsToPosition (c.role, c.db), c.position, 1e-4f) << c.db;
        EXPECT_NEAR (OutputLevelMeter::positionToDecibels (c.role, c.position), c.db, 1e-3f) << c.position;
    }

    // Levels beyond either end are clamped to the track.
    EXPECT_EQ (OutputLevelMeter::decibelsToPosition (Role::Compressor, -90.0f), 0.0f);
    EXPECT_EQ (OutputLevelMeter::decibelsToPosition (Role::Compressor, 48.0f), 1.0f);
    // Far below the scale, the output role agrees with the parameter mapping of zero gain.
    EXPECT_EQ (OutputLevelMeter::decibelsToPosition (Role::Output, -200.0f), params::gainToNormalised (0.0f));
}

TEST_F (OutputLevelMeterTest, TrackCollapsesOnShortMetersAndDragsStayFinite)
{
    // The output track loses 18 pixels of height and the compressor track 6, as the 40 pixel
    // meters below show with 22 and 34. These heights therefore leave a length of exactly zero,
    // where dividing a mouse offset by it would give infinity or NaN.
    for (auto [role, h] : { std::pair { Role::Output, 18 }, std::pair { Role::Compressor, 6 } })
    {
        MeterFixture f (role, h);
        EXPECT_EQ (f.meter->getGeometry().trackLength, 0.0f);
        f.press ({ 4.0f, 2.0f });
        f.drag ({ 4.0f, 1.0f });
        f.release ({ 4.0f, 1.0f });
        EXPECT_TRUE (std::isfinite (f.meter->gainSlider.getValue()));
        EXPECT_TRUE (std::isfinite (f.meter->ceilingSlider.getValue()));

        juce::Image image (juce::Image::ARGB, 20, juce::jmax (h, 1), true);
        juce::Graphics g (image);
        // Painting has to cope with the empty track as well.
        f.meter->paintEntireComponent (g, false);
    }

    MeterFixture tall (Role::Output, 40);
    EXPECT_EQ (tall.meter->getGeometry().trackTop, 16.0f);
    EXPECT_EQ (tall.meter->getGeometry().trackLength, 22.0f);
    MeterFixture compressor (Role::Compressor, 40);
    EXPECT_EQ (compressor.meter->getGeometry().trackTop, 4.0f);
    EXPECT_EQ (compressor.meter->getGeometry().trackLength, 34.0f);
}

TEST_F (OutputLevelMeterTest, PeaksDecayClipForOneSecondAndBadInputCountsAsSilence)
{
    OutputLevelMeter meter (Role::Output);
    meter.setLevels (1.0f, 0.5f, 0.0f, 1000.0);
    EXPECT_EQ (meter.getLeftLevel(), 1.0f);
    // The clip set at 1000 ms lasts until 2000 ms. The other channel peaked at 0.5 and never
    // clipped.
    EXPECT_TRUE (meter.isClipShown (0, 1999.0));
    EXPECT_FALSE (meter.isClipShown (0, 2000.5));
    EXPECT_FALSE (meter.isClipShown (1, 1001.0));

    meter.setLevels (0.0f, 0.0f, 0.0f, 2000.0); // 18 dB down after one second
    EXPECT_NEAR (meter.getRightLevel(), 0.5f * std::pow (10.0f, -18.0f / 20.0f), 1e-5f);

    // Seven seconds pass but only 18 dB are taken off, which makes 36 dB in total with the step
    // before.
    meter.setLevels (0.0f, 0.0f, 0.0f, 9000.0); // a long gap decays by at most one second's worth
    EXPECT_NEAR (meter.getRightLevel(), 0.5f * std::pow (10.0f, -36.0f / 20.0f), 1e-5f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    OutputLevelMeter fresh (Role::Output);
    // NaN, negative and infinite levels all count as zero. Were one stored, it would spoil every
    // later decay step, and infinity would also light the clip display.
    fresh.setLevels (nan, -1.0f, nan, 0.0);
    fresh.setLevels (inf, 0.00005f, inf, 10.0);
    EXPECT_EQ (fresh.getLeftLevel(), 0.0f);
    EXPECT_EQ (fresh.getRightLevel(), 0.0f); // below the silence floor
    EXPECT_FALSE (fresh.isClipShown (0, 11.0));
    EXPECT_EQ (fresh.getShownReduction(), 0.0f);
}

TEST_F (OutputLevelMeterTest, ReductionFallsAt36DbPerSecondOnlyWhileEnabled)
{
    OutputLevelMeter meter (Role::Output);
    meter.setLevels (0.0f, 0.0f, 10.0f, 0.0);
    EXPECT_EQ (meter.getShownReduction(), 0.0f); // the limiter is off

    // Notifies synchronously, so the meter has heard of the change before the next levels arrive.
    meter.enableButton.setToggleState (true, juce::sendNotificationSync);
    meter.setLevels (0.0f, 0.0f, 10.0f, 100.0);
    EXPECT_EQ (meter.getShownReduction(), 10.0f);
    meter.setLevels (0.0f, 0.0f, 0.0f, 200.0);
    // 100 ms at 36 dB per second takes off 3.6 dB.
    EXPECT_NEAR (meter.getShownReduction(), 10.0f - 3.6f, 1e-4f);
    meter.setLevels (0.0f, 0.0f, 500.0f, 300.0);
    // The shown reduction is capped at 120 dB.
    EXPECT_EQ (meter.getShownReduction(), 120.0f);

    // Switching the limiter off clears the bar at once.
    meter.enableButton.setToggleState (false, juce::sendNotificationSync);
    // No new levels are needed for this; the switch itself clears the value.
    EXPECT_EQ (meter.getShownReduction(), 0.0f);
}

TEST_F (OutputLevelMeterTest, CeilingDragDownEnablesTheUnitAndUpDoesNotDisable)
{
    MeterFixture f (Role::Output);
    const auto start = f.onCeiling();
    // Stops here otherwise, since a press off the handle would open a gain gesture and the rest
    // would test the wrong slider.
    ASSERT_TRUE (f.meter->isOverCeilingHandle (start));
    f.press (start);
    EXPECT_TRUE (f.meter->isCeilingGestureOpen());
    EXPECT_TRUE (f.meter->isCeilingSelected());

    // The unit starts disabled, so lowering the ceiling from -1 dB is what switches it on.
    f.drag (start + juce::Point<float> (0.0f, 10.0f));
    EXPECT_LT (f.meter->ceilingSlider.getValue(), -1.0);
    EXPECT_TRUE (f.meter->enableButton.getToggleState());

    // Measured from the press point, 30 pixels up overshoots and the value stops at 0 dB.
    f.drag (start - juce::Point<float> (0.0f, 30.0f));
    EXPECT_EQ (f.meter->ceilingSlider.getValue(), 0.0);
    EXPECT_TRUE (f.meter->enableButton.getToggleState());
    f.release (start);

    // Press, two drags and release form a single gesture, and the gain slider takes no part.
    EXPECT_EQ (f.ceiling.begins, 1);
    EXPECT_EQ (f.ceiling.ends, 1);
    EXPECT_TRUE (f.ceiling.callbackAfterEveryBegin);
    EXPECT_EQ (f.gain.begins, 0);
}

TEST_F (OutputLevelMeterTest, GainPressJumpsWhenAwayFromTheHandleAndShiftDragsFine)
{
    MeterFixture f (Role::Output);
    const auto geometry = f.meter->getGeometry();
    const float bottom = geometry.trackTop + geometry.trackLength;
    // A quarter of the way up the track, far from the gain handle, which rests at 0.75 for 0 dB.
    const juce::Point<float> low (4.0f, bottom - 0.25f * geometry.trackLength);

    f.press (low);
    EXPECT_NEAR (f.meter->getGainPosition(), 0.25f, 1e-3f);
    EXPECT_FALSE (f.meter->isCeilingSelected());
    // Shift scales the movement by a fifth: a tenth of the track moves the position by 0.02.
    f.drag (low - juce::Point<float> (0.0f, 0.1f * geometry.trackLength), leftButton.withFlags (juce::ModifierKeys::shiftModifier));
    EXPECT_NEAR (f.meter->getGainPosition(), 0.25f + 0.02f, 1e-3f);
    f.release (low);
    EXPECT_TRUE (f.gain.callbackAfterEveryBegin);

    // A press on the handle itself keeps the value until the mouse moves.
    const float before = f.meter->getGainPosition();
    // Three pixels off the centre still hits the handle, so the value must not jump to the
    // pointer.
    f.press ({ 10.0f, f.meter->getGeometry().gainCentreY + 3.0f });
    EXPECT_EQ (f.meter->getGainPosition(), before);
    // Released far from the handle: letting go applies no position of its own.
    f.release ({ 10.0f, 0.0f });

    // A drag without an open gesture does nothing.
    f.drag ({ 10.0f, 0.0f });
    EXPECT_EQ (f.meter->getGainPosition(), before);
    EXPECT_EQ (f.gain.begins, f.gain.ends);
}

TEST_F (OutputLevelMeterTest, CompressorGainDraggedToTheTopAsksForItsMaximum)
{
    MeterFixture f (Role::Compressor);
    const auto centre = juce::Point<float> (10.0f, f.meter->getGeometry().gainCentreY);
    ASSERT_FALSE (f.meter->isOverCeilingHandle (centre));
    f.press (centre);
    // Overshoots the top by far. The value must be exactly the maximum, with no rounding error
    // from converting the position.
    f.drag (centre - juce::Point<float> (0.0f, 500.0f));
    EXPECT_EQ (f.meter->gainSlider.getValue(), 24.0);
    f.release (centre);
}

TEST_F (OutputLevelMeterTest, DoubleClickResetsAndHomeActsOnTheLastHandle)
{
    MeterFixture f (Role::Output);
    // Setting a value directly opens no gesture, so the counts below come from the double click
    // alone.
    f.meter->ceilingSlider.setValue (-6.0);
    f.meter->gainSlider.setValue (0.5);

    // The second click resets the value and closes its gesture within the press, without waiting
    // for a release. The reset goes to 0 dB, not to the initial -1 dB.
    f.press (f.onCeiling(), leftButton, 2);
    EXPECT_EQ (f.meter->ceilingSlider.getValue(), 0.0);
    EXPECT_FALSE (f.meter->isCeilingGestureOpen());
    EXPECT_EQ (f.ceiling.begins, 1);
    EXPECT_EQ (f.ceiling.ends, 1);

    f.meter->ceilingSlider.setValue (-3.0);
    // Home follows the handle used last, here the ceiling, and leaves the gain at 0.5.
    EXPECT_TRUE (f.meter->keyPressed (juce::KeyPress (juce::KeyPress::homeKey)));
    EXPECT_EQ (f.meter->ceilingSlider.getValue(), 0.0);
    EXPECT_EQ (f.meter->gainSlider.getValue(), 0.5);

    // Away from the ceiling handle a double click resets the gain instead of jumping to the
    // pointer, and Home then follows the gain.
    f.press ({ 4.0f, 30.0f }, leftButton, 2);
    EXPECT_EQ (f.meter->gainSlider.getValue(), 1.0);
    f.meter->gainSlider.setValue (0.5);
    f.meter->keyPressed (juce::KeyPress (juce::KeyPress::homeKey));
    EXPECT_EQ (f.meter->gainSlider.getValue(), 1.0);
    // An unused key is reported as not handled, so it can travel on to other components.
    EXPECT_FALSE (f.meter->keyPressed (juce::KeyPress ('a')));
}

TEST_F (OutputLevelMeterTest, WheelAndKeysStepTheirHandleInSingleGestures)
{
    MeterFixture f (Role::Output);
    f.meter->ceilingSlider.setValue (-10.0);
    // A wheel delta of 1 is worth 3 dB, or 0.6 dB with Shift, which leads from -10 to -7 and then
    // -6.4. Each turn is a complete gesture.
    f.wheel (f.onCeiling(), 1.0f);
    EXPECT_NEAR (f.meter->ceilingSlider.getValue(), -7.0, 1e-9);
    f.wheel (f.onCeiling(), 1.0f, juce::ModifierKeys::shiftModifier);
    EXPECT_NEAR (f.meter->ceilingSlider.getValue(), -6.4, 1e-9);
    EXPECT_EQ (f.ceiling.begins, 2);
    EXPECT_EQ (f.ceiling.ends, 2);

    const juce::Point<float> elsewhere (4.0f, 110.0f);
    f.wheel (elsewhere, 1.0f);
    EXPECT_NEAR (f.meter->gainSlider.getValue(), std::pow (10.0, 3.0 / 20.0), 1e-4);
    // Inertial scrolling, turning with a button held and a zero delta are all ignored, and none
    // may open a gesture.
    f.wheel (elsewhere, 1.0f, {}, true);
    f.wheel (elsewhere, 1.0f, leftButton);
    f.wheel (elsewhere, 0.0f);
    EXPECT_NEAR (f.meter->gainSlider.getValue(), std::pow (10.0, 3.0 / 20.0), 1e-4);
    EXPECT_EQ (f.gain.begins, 1);

    // Keys act on the gain (last gesture): 0.3 dB a step for the output gain, Shift or not.
    f.meter->gainSlider.setValue (1.0);
    f.meter->keyPressed (juce::KeyPress (juce::KeyPress::upKey));
    EXPECT_NEAR (f.meter->gainSlider.getValue(), std::pow (10.0, 0.3 / 20.0), 1e-4);
    // Shift leaves the output step at 0.3 dB, so one step down undoes the step up exactly.
    f.meter->keyPressed (juce::KeyPress (juce::KeyPress::downKey, juce::ModifierKeys::shiftModifier, 0));
    EXPECT_NEAR (f.meter->gainSlider.getValue(), 1.0, 1e-4);
    EXPECT_EQ (f.gain.begins, 3);
    EXPECT_EQ (f.gain.ends, 3);

    // Before any gesture the keys act on the gain. The compressor steps by 0.5 dB, or by 0.1 dB
    // with Shift.
    MeterFixture c (Role::Compressor);
    c.meter->keyPressed (juce::KeyPress (juce::KeyPress::upKey));
    EXPECT_NEAR (c.meter->gainSlider.getValue(), 0.5, 1e-9);
    c.meter->keyPressed (juce::KeyPress (juce::KeyPress::upKey, juce::ModifierKeys::shiftModifier, 0));
    EXPECT_NEAR (c.meter->gainSlider.getValue(), 0.6, 1e-9);
    // One turn down from 0.6 dB: 0.6 - 3 = -2.4.
    c.wheel ({ 4.0f, 100.0f }, -1.0f);
    EXPECT_NEAR (c.meter->gainSlider.getValue(), -2.4, 1e-9);
}

TEST_F (OutputLevelMeterTest, ContextMenuItemsAndResults)
{
    MeterFixture f (Role::Output);
    const auto menu = f.meter->buildContextMenu();
    juce::StringArray texts;

    // Flattens each item to its id, text and a star if ticked, so one comparison covers the order
    // as well. The ids are those passed to the result handler below.
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        texts.add (juce::String (it.getItem().itemID) + " " + it.getItem().text + (it.getItem().isTicked ? " *" : ""));

    EXPECT_EQ (texts, juce::StringArray ({ "1 Reset output gain to 0 dB", "2 Reset output ceiling to 0 dBFS",
                                           "3 Output limiter" }));

    f.meter->handleContextMenuResult (3);
    EXPECT_TRUE (f.meter->enableButton.getToggleState());
    // Toggling the limiter is announced through the ceiling callback, as a ceiling drag is.
    EXPECT_EQ (f.ceiling.callbacks, 1);
    f.meter->gainSlider.setValue (0.3);
    f.meter->handleContextMenuResult (1);
    EXPECT_EQ (f.meter->gainSlider.getValue(), 1.0);
    f.meter->handleContextMenuResult (2);
    EXPECT_EQ (f.meter->ceilingSlider.getValue(), 0.0);
    // Zero is what a menu returns when dismissed without a choice; it must change nothing.
    f.meter->handleContextMenuResult (0);
    EXPECT_TRUE (f.meter->enableButton.getToggleState());

    OutputLevelMeter compressor (Role::Compressor);
    // Set silently, as the tick is taken from the button's state when the menu is built.
    compressor.enableButton.setToggleState (true, juce::dontSendNotification);
    juce::StringArray compressorTexts;
    const auto compressorMenu = compressor.buildContextMenu();

    for (juce::PopupMenu::MenuItemIterator it (compressorMenu); it.next();)
        compressorTexts.add (it.getItem().text + (it.getItem().isTicked ? " *" : ""));

    EXPECT_EQ (compressorTexts, juce::StringArray ({ "Reset input gain to 0 dB", "Reset compressor threshold to 0 dBFS",
                                                     "FX compressor *" }));
}

TEST_F (OutputLevelMeterTest, RightClickShowsTheMenuAndALateAnswerIsDropped)
{
    // Held by pointer so that it can be destroyed while its menu is still open.
    auto meter = std::make_unique<OutputLevelMeter> (Role::Output);
    meter->setSize (20, 120);
    meter->mouseDown (mouseEvent (*meter, { 4.0f, 50.0f }, rightButton));
    EXPECT_FALSE (meter->isGainGestureOpen());
    // The menu opens asynchronously, so it has to be awaited before the meter is deleted.
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    ASSERT_NE (findOpenMenu(), nullptr);
    meter.reset();
    // The answer arrives after the meter is gone and must not touch it. Getting past the pump
    // without a crash is the actual check.
    ASSERT_TRUE (chooseOpenMenuItem (3));
    pumpMessages();
    SUCCEED();
}

TEST_F (OutputLevelMeterTest, TooltipsDescribeTheCurrentValues)
{
    OutputLevelMeter output (Role::Output);
    EXPECT_TRUE (output.getTooltip().startsWith (
        "Output +0.0 dB. Output ceiling -1.0 dBFS (limiter bypassed). Gain reduction 0.0 dB. L/R peaks after final protection."));
    output.enableButton.setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (output.getTooltip().contains (" (limiter on). "));
    EXPECT_TRUE (output.getTooltip().endsWith ("Home resets it to 0 dB."));

    OutputLevelMeter compressor (Role::Compressor);
    compressor.gainSlider.setValue (3.5);
    // The compressor value carries no plus sign, unlike the output gain above.
    EXPECT_TRUE (compressor.getTooltip().startsWith ("Compressor input 3.5 dB. Threshold -1.0 dBFS. Gain reduction 0.0 dB. "));
    EXPECT_TRUE (compressor.getTooltip().endsWith ("The output limiter is independent."));
}

TEST_F (OutputLevelMeterTest, EndGesturesClosesAnOpenDrag)
{
    MeterFixture f (Role::Output);
    f.press ({ 4.0f, 100.0f });
    EXPECT_TRUE (f.meter->isGainGestureOpen());
    // Closes the drag without a mouse release, and the slider must still see a matching end.
    f.meter->endGestures();
    EXPECT_FALSE (f.meter->isGainGestureOpen());
    EXPECT_EQ (f.gain.begins, 1);
    EXPECT_EQ (f.gain.ends, 1);
}
} // namespace
} // namespace nalvo
