/*
 * Sizes a panel to several widths and checks where its eight children land, how they are set up
 * and what the panel draws itself. Expected positions are partly literal tables and partly worked
 * out from children already laid out, so the rows are checked relative to one another. No
 * parameter is attached, so the knobs show their bare construction settings. Because setSize lays
 * the children out at once, bounds can be read right after it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KitTestSupport.h"
#include "ui/editor/FractureEnginePanel.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
TEST (FractureEnginePanelTest, BuildsTheControlsInOrderWithTheirSettings)
{
    FractureEnginePanel panel;
    EXPECT_EQ (panel.name, "FractureEnginePanel");

    const juce::Component* expectedOrder[] { &panel.schedulerControls, &panel.envelopeControl, &panel.directionControl,
                                             &panel.probeKnob,         &panel.magnifyKnob,     &panel.fragmentKnob,
                                             &panel.unifiedButton,     &panel.pitchKnob };
    // Stops here on a wrong count, because getChildComponent gives null past the end and the loop
    // dereferences it. The order matters beyond the list: JUCE paints children from first to last.
    ASSERT_EQ (panel.getNumChildComponents(), 8);

    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (panel.getChildComponent (i), expectedOrder[i]) << i;
        EXPECT_TRUE (panel.getChildComponent (i)->isVisible()) << i;
    }

    struct KnobCase
    {
        NalvoModulationKnob& knob;
        const char* label;
        const char* tooltipStart;
    };

    const KnobCase knobs[] { { panel.probeKnob, "Probe", "Shift every material's Probe position." },
                             { panel.magnifyKnob, "Mag", "Offset every material's magnification." },
                             { panel.fragmentKnob, "Fragment", "Fragment: centre keeps each material's grain duration." },
                             { panel.pitchKnob, "Pitch", "Offset every material's pitch in semitones." } };

    for (const auto& k : knobs)
    {
        EXPECT_EQ (k.knob.getLabel(), k.label);
        EXPECT_EQ (k.knob.getArcMode(), 1);
        EXPECT_EQ (k.knob.getSizeClass(), 1);
        EXPECT_FALSE (k.knob.getPreviewValue().has_value());
        EXPECT_TRUE (k.knob.slider.getTooltip().startsWith (k.tooltipStart)) << k.label;
    }

    EXPECT_EQ (panel.unifiedButton.getLabel(), "UNI");
    EXPECT_EQ (panel.unifiedButton.getName(), "Unified");
    EXPECT_EQ (panel.unifiedButton.getLayout(), 1);
    EXPECT_EQ (panel.unifiedButton.findColour (juce::ToggleButton::textColourId), nalvoui::text.withAlpha (0.68f));
    EXPECT_TRUE (panel.unifiedButton.getTooltip().startsWith ("Fragment mode: off = Individual"));
}

TEST (FractureEnginePanelTest, CentreColumnWidthsFollowThePanelWidth)
{
    struct Case
    {
        int w;
        juce::Rectangle<int> scheduler;
        int envelopeX, envelopeW, directionX, directionW;
    };

    // The scheduler block is centred: at 296 its x is (296 - 164) / 2 = 66, and at 431 it is (431
    // - 220) / 2 = 105.5, cut to 105. The envelope takes 33 percent of the width, so 431 gives
    // 142.23, rounded to 142. The direction control stays at 100 up to 431 and reaches 110 at 800.
    const Case cases[] {
        { 296, { 66, 22, 164, 64 }, 99, 98, 98, 100 },
        { 431, { 105, 22, 220, 64 }, 144, 142, 165, 100 },
        { 600, { 190, 22, 220, 64 }, 201, 198, 249, 102 },
        { 800, { 290, 22, 220, 64 }, 268, 264, 345, 110 },
        { 200, { 18, 22, 164, 64 }, 67, 66, 50, 100 },
    };

    FractureEnginePanel panel;

    for (const auto& c : cases)
    {
        panel.setSize (c.w, 200);
        EXPECT_EQ (panel.schedulerControls.getBounds(), c.scheduler) << c.w;
        EXPECT_EQ (panel.schedulerControls.knobSpread, (float) c.scheduler.getWidth() / 2.0f - 30.0f) << c.w;
        // With the scheduler ending at 22 + 64 = 86, the envelope starts at 88 and ends at 120,
        // and the direction control starts at 121.
        EXPECT_EQ (panel.envelopeControl.getBounds(),
                   juce::Rectangle<int> (c.envelopeX, panel.schedulerControls.getBottom() + 2, c.envelopeW, 32))
            << c.w;
        EXPECT_EQ (panel.directionControl.getBounds(),
                   juce::Rectangle<int> (c.directionX, panel.envelopeControl.getBottom() + 1, c.directionW, 32))
            << c.w;
    }
}

TEST (FractureEnginePanelTest, KnobsLandOnTheirRowsAndUniSitsUnderFragment)
{
    FractureEnginePanel panel;

    for (int w : { 200, 296, 431, 700 })
    {
        panel.setSize (w, 200);
        // dialCentreOf answers in the coordinates of the knob's parent, so the density dial needs
        // the scheduler block's y added before it compares with the panel's own knobs.
        const float y1 = FractureEnginePanel::dialCentreOf (panel.schedulerControls.densityKnob).y
                         + (float) panel.schedulerControls.getY();
        const float y2 = (float) panel.directionControl.getY()
                         + panel.directionControl.slider.getBounds().toFloat().getCentreY();
        // The outer knobs' distance from the edge. At 431 it is 105 - 35 = 70; at 296 the
        // difference is 31, so the floor of 34 applies.
        const float g = (float) juce::jmax (34, panel.schedulerControls.getX() - 35);

        const auto probe = FractureEnginePanel::dialCentreOf (panel.probeKnob);
        const auto fragment = FractureEnginePanel::dialCentreOf (panel.fragmentKnob);
        const auto mag = FractureEnginePanel::dialCentreOf (panel.magnifyKnob);
        const auto pitch = FractureEnginePanel::dialCentreOf (panel.pitchKnob);

        EXPECT_NEAR (probe.x, g, 0.5f) << w;
        EXPECT_NEAR (probe.y, y1, 0.5f) << w;
        EXPECT_NEAR (fragment.x, (float) w - g, 0.5f) << w;
        EXPECT_NEAR (mag.x, g + 0.1f * (float) w, 0.5f) << w;
        EXPECT_NEAR (mag.y, y2, 0.5f) << w;
        EXPECT_NEAR (pitch.x, (float) w - g - 0.1f * (float) w, 0.5f) << w;
        EXPECT_GE (probe.x, 33.5f) << w;
        EXPECT_LE (fragment.x, (float) w - 33.5f) << w;
        EXPECT_EQ (panel.probeKnob.getWidth(), 60);
        EXPECT_EQ (panel.probeKnob.getHeight(), 62);

        const auto& uni = panel.unifiedButton;
        EXPECT_EQ (uni.getHeight(), 13);
        EXPECT_EQ (uni.getWidth(), (int) std::ceil (nalvoui::captionFont().getStringWidthFloat ("UNI")) + 15);
        // The button is placed by its LED, not by its middle: the LED centre sits on the fragment
        // dial's x, rounded to a whole pixel.
        EXPECT_NEAR ((float) uni.getX() + uni.getLedPosition().x, (float) juce::roundToInt (fragment.x), 0.01f) << w;
        EXPECT_EQ (uni.getY(), panel.fragmentKnob.getY() + panel.fragmentKnob.getValueTextBounds().getBottom() - 1) << w;
    }
}

TEST (FractureEnginePanelTest, PaintsConnectorsAtAnySize)
{
    FractureEnginePanel panel;

    for (auto size : { juce::Point<int> (296, 200), juce::Point<int> (40, 20), juce::Point<int> (0, 0) })
    {
        panel.setSize (size.x, size.y);
        juce::Image image (juce::Image::ARGB, juce::jmax (size.x, 1), juce::jmax (size.y, 1), true);
        juce::Graphics g (image);
        panel.paintEntireComponent (g, false);
    }

    // The left column runs down to the grain cloud at x = 13.5.
    panel.setSize (296, 200);
    juce::Image image (juce::Image::ARGB, 296, 200, true);
    {
        juce::Graphics g (image);
        panel.paint (g);
    }
    // Two neighbouring columns are added up because an antialiased line may be shared between
    // them. The right connector mirrors the left at 296 - 13.5 = 282.5.
    EXPECT_GT (image.getPixelAt (13, 190).getAlpha() + image.getPixelAt (14, 190).getAlpha(), 0);
    EXPECT_GT (image.getPixelAt (282, 190).getAlpha() + image.getPixelAt (283, 190).getAlpha(), 0);
}
} // namespace
} // namespace nalvo
