/*
 * Checks one slider between two arrows, from the table of its layout to the host gesture that a
 * press opens. The static layoutFor is tested alone on several sizes, and one setSize then shows
 * that the live control uses the same numbers. Painting is judged by whether pixels in a cleared
 * image gained alpha. The last test ties the slider to a parameter and needs a fixed order: press,
 * endPendingDrag, then the attachment and the control go out of scope.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "ui/editor/FractureDirectionControl.h"

namespace nalvo
{
namespace
{
TEST (FractureDirectionControlTest, IsOneHorizontalTickSliderWithoutAFrame)
{
    FractureDirectionControl control;
    EXPECT_EQ (control.getName(), "Fracture direction");
    EXPECT_EQ (control.slider.getName(), "Direction");
    EXPECT_EQ (control.slider.getSliderStyle(), juce::Slider::LinearHorizontal);
    EXPECT_FALSE (control.slider.style.drawsCutoutFrame);
    EXPECT_EQ (control.slider.getTooltip(),
               "Probability of inverting a new grain's direction: zero at the left, full at the right. Double-click to reset.");
    ASSERT_EQ (control.getNumChildComponents(), 1);
    EXPECT_EQ (control.getChildComponent (0), &control.slider);
    EXPECT_TRUE (control.slider.isVisible());
}

TEST (FractureDirectionControlTest, TheSliderLiesBetweenTheArrowColumns)
{
    struct Case
    {
        int w, h;
        juce::Rectangle<int> slider, leftArrow, rightArrow, caption;
    };

    // At width 100 the slider covers x 17 to 83, two pixels short of the right arrow, which runs
    // from 85 to 97. At width 34 the two 17-pixel margins use up the whole width, so the slider's
    // width is 0. In the smaller cases sizes stop at 0 and never turn negative.
    const Case cases[] {
        { 100, 40, { 17, 0, 66, 29 }, { 3, 0, 12, 29 }, { 85, 0, 12, 29 }, { 0, 24, 100, 10 } },
        { 34, 40, { 17, 0, 0, 29 }, { 3, 0, 12, 29 }, { 19, 0, 12, 29 }, { 0, 24, 34, 10 } },
        { 20, 40, { 17, 0, 0, 29 }, { 3, 0, 12, 29 }, { 15, 0, 2, 29 }, { 0, 24, 20, 10 } },
        { 6, 40, { 5, 0, 0, 29 }, { 3, 0, 0, 29 }, { 3, 0, 0, 29 }, { 0, 24, 6, 10 } },
        { 0, 0, { 5, 0, 0, 0 }, { 3, 0, 0, 0 }, { 3, 0, 0, 0 }, { 0, 9, 0, 10 } },
        { 100, 11, { 17, 0, 66, 0 }, { 3, 0, 12, 0 }, { 85, 0, 12, 0 }, { 0, 9, 100, 10 } },
    };

    for (const auto& c : cases)
    {
        const auto layout = FractureDirectionControl::layoutFor (c.w, c.h);
        EXPECT_EQ (layout.slider, c.slider) << c.w << " x " << c.h;
        EXPECT_EQ (layout.leftArrow, c.leftArrow) << c.w << " x " << c.h;
        EXPECT_EQ (layout.rightArrow, c.rightArrow) << c.w << " x " << c.h;
        EXPECT_EQ (layout.caption, c.caption) << c.w << " x " << c.h;
    }

    FractureDirectionControl control;
    control.setSize (100, 40);
    EXPECT_EQ (control.slider.getBounds(), juce::Rectangle<int> (17, 0, 66, 29));
}

TEST (FractureDirectionControlTest, PaintsTheArrowsAndCaptionAtAnySize)
{
    FractureDirectionControl control;

    for (auto size : { juce::Point<int> (100, 40), juce::Point<int> (30, 8), juce::Point<int> (1, 1) })
    {
        control.setSize (size.x, size.y);
        juce::Image image (juce::Image::ARGB, juce::jmax (size.x, 1), juce::jmax (size.y, 1), true);
        juce::Graphics g (image);
        control.paintEntireComponent (g, false);
    }

    // Something is drawn in the left arrow's box and under the slider.
    control.setSize (100, 40);
    juce::Image image (juce::Image::ARGB, 100, 40, true);
    {
        juce::Graphics g (image);
        // Calls paint alone, so the slider is not drawn and ink on the track could come only from
        // the control itself.
        control.paint (g);
    }

    const auto inked = [&image] (juce::Rectangle<int> area)
    {
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt (x, y).getAlpha() > 0)
                    return true;

        return false;
    };

    EXPECT_TRUE (inked ({ 3, 0, 12, 29 }));
    EXPECT_TRUE (inked ({ 85, 0, 12, 29 }));
    EXPECT_TRUE (inked ({ 0, 24, 100, 10 }));
    EXPECT_FALSE (inked ({ 20, 0, 60, 20 })) << "the control leaves the track to its slider";
}

TEST (FractureDirectionControlTest, ItsDragIsOneHostGestureThatEndsBeforeTheControlGoes)
{
    test::ParameterHost host;
    auto& drift = host.parameter ("fracture_drift");
    test::GestureCounter gestures (drift);

    {
        FractureDirectionControl control;
        control.setSize (100, 40);
        juce::SliderParameterAttachment attachment (drift, control.slider);

        // The slider is 66 wide with its track 62 from x = 2: a press at 33 is the middle.
        const juce::Point<float> at { 33.0f, 14.0f };
        // The point is in the slider's own coordinates: (33 - 2) / 62 = 0.5. The tolerance of 0.02
        // is a little over one pixel of track.
        control.slider.mouseDown (test::gestureEvent (control.slider, at, test::left, at));
        EXPECT_NEAR (drift.getValue(), 0.5f, 0.02f);
        EXPECT_EQ (gestures.begins, 1);

        // As the performance view does before its controls are destroyed.
        control.slider.endPendingDrag();
    }

    // Read after both objects are destroyed, so a second end sent during teardown would show up as
    // 2.
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);
}
} // namespace
} // namespace nalvo
