/*
 * Checks the state a modulatable control keeps: the display it was given, the preview value and
 * the hooks a binding can fill. A bare view that counts its notifications covers the rules of the
 * shared base, above all that an unchanged value is not announced again. A real knob then shows
 * how a display sets its range and polarity, what gestures do when no hook is set, and that the
 * various display states can be painted. The tests share no state beyond the sample display, which
 * is built anew for each call.
 */
#include <gtest/gtest.h>

#include "KnobTestSupport.h"
#include "ui/kit/NalvoModulationKnob.h"

namespace nalvo
{
namespace
{
using namespace test;

/** The least modulatable widget: counts the notifications it gets. */
struct CountingView : juce::Component, ModulationControlView
{
    // The view is its own component, so it needs no separate widget.
    juce::Component& getComponent() override { return *this; }
    void stopDrag() override { ++stops; }
    void setModulationRange (float, float) override {}
    void displayChanged() override { ++displayChanges; }
    // Stores cleared previews as well, so the list shows both the number and the order of the
    // notifications.
    void previewChanged (std::optional<float> value) override { previews.push_back (value); }

    int stops = 0, displayChanges = 0;
    std::vector<std::optional<float>> previews;
};

// The fields agree with each other: the range runs from -0.2 to 0.2 around the base 0.5, which
// gives the segment 0.3 to 0.7. The other route's 0.0 to 0.4 gives 0.5 to 0.9 in the same way.
// Tests that change one field get a display that differs in that field alone.
ModulationDisplay routedDisplay()
{
    ModulationDisplay d;
    d.baseValue = 0.5f;
    d.rangeMinimum = -0.2f;
    d.rangeMaximum = 0.2f;
    d.rangeStart = 0.3f;
    d.rangeEnd = 0.7f;
    d.hasAssignment = true;
    d.ownSegments = { { 0.3f, 0.7f } };
    d.otherRanges = { { 0.0f, 0.4f } };
    d.otherSegments = { { 0.5f, 0.9f } };
    return d;
}

TEST (ModulationControlViewTest, AViewStartsEmpty)
{
    CountingView view;
    EXPECT_FALSE (view.getDisplay().has_value());
    EXPECT_EQ (view.getDisplayRevision(), 0);
    EXPECT_FALSE (view.getPreviewValue().has_value());
    // The hooks are joined with "or", so a single one that is set from the start fails the check.
    EXPECT_FALSE (view.setRange || view.setRangeMode || view.resetRange || view.beginDrag || view.endDrag
                  || view.getRange || view.menu || view.captureMenuCommand || view.getRangeMode);
}

// The value is limited to 0..1, multiplied by 512 and rounded: 0.50049 gives 256.25 and so 256 /
// 512, while 0.5010 gives 256.51 and so 257 / 512. The last case lands exactly on 0.5, which
// rounding to even would turn into 0.
TEST (ModulationControlViewTest, PreviewIsClampedAndSnappedTo512ths)
{
    struct Case { float pushed, stored; };
    const Case cases[] = {
        { 1.7f, 1.0f }, { -0.2f, 0.0f }, { 0.50049f, 0.5f }, { 0.5010f, 257.0f / 512.0f },
        { 1.0f / 1024.0f, 1.0f / 512.0f }, // halves away from zero
    };

    for (const auto& c : cases)
    {
        CountingView view;
        view.setPreviewValue (c.pushed);
        ASSERT_TRUE (view.getPreviewValue().has_value());
        EXPECT_FLOAT_EQ (*view.getPreviewValue(), c.stored) << c.pushed;
    }
}

TEST (ModulationControlViewTest, PreviewNotifiesOnlyOnChange)
{
    CountingView view;
    view.setPreviewValue (std::nullopt);
    EXPECT_TRUE (view.previews.empty()) << "empty after empty";

    view.setPreviewValue (0.25f);
    view.setPreviewValue (0.25f);
    // 0.2501 * 512 is 128.05 and snaps to 128, the same step as 0.25. The comparison therefore has
    // to use the snapped value, not the pushed one.
    view.setPreviewValue (0.2501f); // within 1/512
    ASSERT_EQ (view.previews.size(), 1u);

    view.setPreviewValue (std::nullopt);
    ASSERT_EQ (view.previews.size(), 2u);
    EXPECT_FALSE (view.previews.back().has_value());
}

TEST (ModulationControlViewTest, NonFinitePreviewCountsAsNone)
{
    CountingView view;
    view.setPreviewValue (0.5f);
    // NaN is unequal even to itself, so storing it would make each repeat look like a change.
    // Treated as no preview, the first NaN clears 0.5 and the second finds nothing to clear, which
    // leaves two notifications.
    view.setPreviewValue (std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE (view.getPreviewValue().has_value());
    view.setPreviewValue (std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ (view.previews.size(), 2u);
}

// A repeated equal display must not raise the revision or notify. The later displays build on one
// another and differ in one detail each: a segment end, a field of the nested target range, then
// the length of a list. That makes four changes, counting the first display.
TEST (ModulationControlViewTest, EqualDisplayIsIgnoredAndAnyDifferenceCounts)
{
    CountingView view;
    view.setDisplay (routedDisplay());
    EXPECT_EQ (view.getDisplayRevision(), 1);
    EXPECT_EQ (view.displayChanges, 1);

    view.setDisplay (routedDisplay());
    EXPECT_EQ (view.getDisplayRevision(), 1);
    EXPECT_EQ (view.displayChanges, 1);

    auto segmentEnd = routedDisplay();
    segmentEnd.ownSegments[0].second = 0.71f;
    view.setDisplay (segmentEnd);
    EXPECT_EQ (view.getDisplayRevision(), 2);

    auto range = segmentEnd;
    range.targetRange.wraps = 1;
    view.setDisplay (range);
    EXPECT_EQ (view.getDisplayRevision(), 3);

    auto other = range;
    other.otherSegments.push_back ({ 0.0f, 0.1f });
    view.setDisplay (other);
    EXPECT_EQ (view.getDisplayRevision(), 4);
    EXPECT_EQ (view.displayChanges, 4);
    EXPECT_EQ (view.getDisplay()->otherSegments.size(), 2u);

    view.clearDisplay();
    EXPECT_FALSE (view.getDisplay().has_value());
}

TEST (ModulationControlViewTest, DisplayEquality)
{
    EXPECT_EQ (ModulationDisplay {}, ModulationDisplay {});
    auto flag = ModulationDisplay {};
    flag.inverted = true;
    EXPECT_NE (flag, ModulationDisplay {});
    auto scale = ModulationDisplay {};
    scale.depthScale = 48.0f;
    EXPECT_NE (scale, ModulationDisplay {});
}

TEST (ModulationControlViewTest, KnobTakesTheDisplaysRangeAndPolarity)
{
    NalvoModulationKnob knob ("Pan", 1);
    knob.setBounds (knob.getPreferredSize());
    knob.setModulationRange (1.0f, 2.0f);
    // The second argument is the depth scale, while the first limits the two range sliders, to -1
    // and 1 here.
    EXPECT_FLOAT_EQ (knob.getDepthScale(), 2.0f);
    EXPECT_DOUBLE_EQ (knob.getLowSlider().getMinimum(), -1.0);
    EXPECT_DOUBLE_EQ (knob.getHighSlider().getMaximum(), 1.0);

    auto display = routedDisplay();
    // The flag decides the polarity, not the numbers: the range below reaches under zero, yet the
    // knob has to report unipolar.
    display.bipolar = false;
    display.rangeMinimum = -0.1f;
    display.rangeMaximum = 0.6f;
    knob.setDisplay (display);
    EXPECT_FLOAT_EQ ((float) knob.getLowSlider().getValue(), -0.1f);
    EXPECT_FLOAT_EQ ((float) knob.getHighSlider().getValue(), 0.6f);
    EXPECT_EQ (knob.getPolarity(), ModulationControlView::RangeMode::unipolar);
}

TEST (ModulationControlViewTest, UnboundKnobFallsBackToItsOwnRange)
{
    // Hooks that a binding emptied again: every gesture edits the knob's own range.
    NalvoModulationKnob knob ("Depth", 0);
    knob.setBounds (knob.getPreferredSize());
    knob.setModulationRange (1.0f, 1.0f);
    const juce::Point<float> at { 50.0f, 50.0f };

    // The events go to the inner slider, which is where the knob receives its gestures.
    knob.slider.mouseDown (gestureEvent (knob.slider, at, ctrlLeft, at));
    knob.slider.mouseDrag (gestureEvent (knob.slider, at - juce::Point<float> (0.0f, 20.0f), ctrlLeft, at, 1, true));
    knob.slider.mouseUp (gestureEvent (knob.slider, at, none, at));
    // 20 px upwards at 0.012 of the maximum depth 1 per pixel gives 0.24.
    EXPECT_NEAR (knob.getHighSlider().getValue(), 0.24, 1.0e-4);

    // The last argument is the click count: a Ctrl press that is the second of a double click
    // resets the depth to zero.
    knob.slider.mouseDown (gestureEvent (knob.slider, at, ctrlLeft, at, 2));
    knob.slider.mouseUp (gestureEvent (knob.slider, at, none, at));
    EXPECT_DOUBLE_EQ (knob.getHighSlider().getValue(), 0.0);
}

// Nothing is asserted about the picture. The test passes when painting gets through each of these
// states without failing.
TEST (ModulationControlViewTest, PaintsEveryDisplayState)
{
    NalvoModulationKnob knob ("Pitch", 1);
    knob.setBounds (knob.getPreferredSize());
    knob.slider.setRange (-24.0, 24.0);
    // Zero is the middle of -24 to 24, or 0.5 on the 0..1 scale, which is why the preview 0.5
    // further down falls on the centre.
    knob.setArcCentreValue (0.0f);
    knob.setModulationRange (1.0f, 48.0f);

    auto paint = [&knob]
    {
        juce::Image image (juce::Image::ARGB, knob.getWidth(), knob.getHeight(), true);
        juce::Graphics g (image);
        knob.paintEntireComponent (g, false);
    };

    // Own range reaching past the end of the dial: both ends clamp.
    knob.slider.setValue (24.0, juce::sendNotificationSync);
    knob.setDepth (0.5f);
    paint();

    for (bool inverted : { false, true })
        for (bool inactive : { false, true })
        {
            auto display = routedDisplay();
            display.inverted = inverted;
            display.inactive = inactive;
            // A range that wraps leaves the scale at 1.0 and comes back in at 0.0, so it is drawn
            // as two separate arcs.
            display.ownSegments = { { 0.0f, 0.1f }, { 0.8f, 1.0f } }; // a wrapping range in two pieces
            knob.setDisplay (display);
            paint();
        }

    knob.setPreviewValue (0.5f); // on the centre: no value arc
    paint();
    knob.setPreviewValue (0.1f);
    paint();
    knob.clearDisplay();
    paint();
}
} // namespace
} // namespace nalvo
