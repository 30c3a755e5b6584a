/*
 * Drives the EQ panel and its response curve through parameters, mouse gestures and knobs, then
 * checks the parameter values, undo step names and control states that result. The fixture starts
 * each test from a flat response, with bands at 80, 1000 and 8000 Hz, and an empty undo history,
 * so the steps a test reads are its own. Gestures are given in curve coordinates: press() must
 * come before drag() and release(), which reuse its position. Bands are numbered from 0 in code
 * but from 1 in the texts shown to the user.
 */
#include <gtest/gtest.h>

#include <thread>

#include "FxTestSupport.h"
#include "plugin/params/ParameterIds.h"
#include "ui/fx/FxEqPanel.h"
#include "ui/modulation/ModulationTargetHighlight.h"

namespace nalvo
{
namespace
{
using namespace test;

/** The EQ panel at its chain width: the curve is 84 x 42, its plot 76 x 34 from (4, 4), so
    0 dB lies at y = 21 and x = 4 + 76 ln(f / 20) / ln(1000). */
struct EqPanelTest : ::testing::Test, FxFixture
{
    EqPanelTest()
    {
        set (params::ids::fx_eq_enabled, 1.0f);
        setBand (0, 80.0f, 0.0f, 0.71f, true, true);
        setBand (1, 1000.0f, 0.0f, 1.0f, true, true);
        setBand (2, 8000.0f, 0.0f, 0.71f, true, true);
        panel.setBounds (0, 26, 114, 156);
        (void) parameters.copyState();
        // Cleared last, because copyState() first writes pending parameter values into the state,
        // and those setup changes must not remain as undo steps.
        undoManager.clearUndoHistory();
    }

    void setBand (int b, float frequency, float gain, float q, bool enabled, bool shelf)
    {
        set (params::eqBandFrequencyId (b), frequency);
        set (params::eqBandGainId (b), gain);
        set (params::eqBandQId (b), q);
        set (params::eqBandEnabledId (b), enabled ? 1.0f : 0.0f);
        // Band 1 has no shelf setting to write, so the shelf argument is ignored for it.
        if (b != 1)
            set (params::eqBandShelfId (b), shelf ? 1.0f : 0.0f);
    }

    // The axis is logarithmic: 20 Hz is at x = 4, 1000 Hz at about 47 and 20000 Hz at 80. Equal
    // distances are equal frequency ratios.
    static float xFor (float frequency) { return 4.0f + 76.0f * std::log (frequency / 20.0f) / std::log (1000.0f); }

    void press (juce::Point<float> p, juce::ModifierKeys mods = leftButton)
    {
        // Later events of the gesture must carry this as their mouse-down position, since drags
        // are measured from it.
        pressedAt = p;
        curve().mouseDown (gestureEvent (curve(), p, mods, p));
    }
    void drag (juce::Point<float> p, juce::ModifierKeys mods = leftButton)
    {
        curve().mouseDrag (gestureEvent (curve(), p, mods, pressedAt, 1, true));
    }
    void release (juce::Point<float> p) { curve().mouseUp (gestureEvent (curve(), p, {}, pressedAt, 1, true)); }
    void doubleClick (juce::Point<float> p)
    {
        // Sends the full sequence of a real double click. The first press and release run as an
        // ordinary click, so they may already select a band before the double click is handled.
        curve().mouseDown (gestureEvent (curve(), p, leftButton, p, 1));
        curve().mouseUp (gestureEvent (curve(), p, {}, p, 1));
        curve().mouseDown (gestureEvent (curve(), p, leftButton, p, 2));
        curve().mouseDoubleClick (gestureEvent (curve(), p, leftButton, p, 2));
        curve().mouseUp (gestureEvent (curve(), p, {}, p, 2));
    }

    FX_Eq::Curve& curve() { return panel.curve; }

    FX_Eq panel { parameters, &model, &selection };
    juce::Point<float> pressedAt;
};

TEST_F (EqPanelTest, TheCurveShowsTheEnginesBands)
{
    // Everything bypassed: flat at 0 dB.
    for (int b = 0; b < 3; ++b)
        set (params::eqBandEnabledId (b), 0.0f);

    for (const double f : { 20.0, 1000.0, 19000.0 })
        EXPECT_NEAR (curve().magnitudeDb (f), 0.0, 1.0e-9) << f;

    EXPECT_FLOAT_EQ (curve().getResponsePath().getBounds().getHeight(), 0.0f);
    // The plot starts at y = 4 and is 34 high, so its middle is 4 + 17 = 21.
    EXPECT_FLOAT_EQ (curve().getResponsePath().getBounds().getY(), 21.0f);

    // A bell of +6 dB peaks at its own frequency and leaves far frequencies alone.
    setBand (1, 1000.0f, 6.0f, 1.0f, true, true);
    EXPECT_NEAR (curve().magnitudeDb (1000.0), 6.0, 0.01);
    EXPECT_NEAR (curve().magnitudeDb (20.0), 0.0, 0.1);

    // A Butterworth high-pass is 3 dB down at its cutoff and falls 12 dB per octave below it.
    set (params::eqBandEnabledId (1), 0.0f);
    setBand (0, 1000.0f, 0.0f, 0.7071f, true, false);
    // At Q 0.7071 the gain at the cutoff equals Q, and 20 log10(0.7071) is -3.01 dB. The next
    // check compares 125 with 250 Hz, one octave well below the cutoff.
    EXPECT_NEAR (curve().magnitudeDb (1000.0), -3.01, 0.05);
    EXPECT_NEAR (curve().magnitudeDb (125.0) - curve().magnitudeDb (250.0), -12.0, 0.5);

    // Gains beyond the plot are drawn at its edge; the floor is -120 dB.
    EXPECT_GE (curve().magnitudeDb (20.0), -120.0);
    // At 20 Hz this filter is about 68 dB down (40 log10 50), far outside the 18 dB the plot
    // shows. The path must therefore reach the bottom edge, 4 + 34 = 38.
    EXPECT_GE (curve().getResponsePath().getBounds().getBottom(), 38.0f - 0.01f);
}

TEST_F (EqPanelTest, APointSitsOnTheCombinedCurve)
{
    setBand (1, 1000.0f, 6.0f, 1.0f, true, true);
    setBand (2, 1200.0f, -12.0f, 0.71f, true, true);
    const auto p = curve().pointForBand (1);
    // The plot spans 36 dB over 34 pixels, so +6 dB alone would lie at about y = 15.3. The
    // neighbouring cut lowers the sum at 1000 Hz, and the last check asks for at least one pixel
    // of difference.
    const float expectedY = 21.0f - (float) juce::jlimit (-18.0, 18.0, curve().magnitudeDb (1000.0)) / 36.0f * 34.0f;

    EXPECT_NEAR (p.x, xFor (1000.0f), 1.0e-3f);
    EXPECT_NEAR (p.y, expectedY, 1.0e-3f);
    EXPECT_GT (p.y, 21.0f - 6.0f / 36.0f * 34.0f + 1.0f) << "the shelf below pulls the bell's point down";
}

TEST_F (EqPanelTest, BandTwoIsAlwaysABellAndPassBandsHaveNoGain)
{
    panel.selectBand (1);
    EXPECT_FALSE (panel.shelfToggle.isEnabled());
    EXPECT_FALSE (panel.shelfToggle.getToggleState());
    EXPECT_EQ (alphaByte (panel.shelfToggle), std::round (0.18f * 255.0f));
    EXPECT_EQ (panel.shelfToggle.getTooltip(), "Band 2 is always Bell");
    EXPECT_TRUE (panel.gainKnob.isEnabled());

    panel.selectBand (0);
    // Switching the shelf off makes band 0 a high-pass, and the panel must follow the parameter
    // change at once.
    set (params::eqBandShelfId (0), 0.0f);
    EXPECT_FALSE (panel.gainKnob.isEnabled());
    EXPECT_EQ (alphaByte (panel.gainKnob), std::round (0.18f * 255.0f));
    EXPECT_EQ (alphaByte (panel.gainReadout), std::round (0.18f * 255.0f));
    EXPECT_EQ (panel.shelfToggle.getTooltip(), "On: Low Shelf. Off: 12 dB/oct HP");

    // A drag of the high-pass moves its frequency only.
    press ({ xFor (80.0f), curve().pointForBand (0).y });
    EXPECT_TRUE (panel.isBandGestureOpen());
    EXPECT_FALSE (panel.isGainGestureOpen());
    // Going up to y = 0 would raise the gain of a shelf, so the zero gain below is a real check.
    // Ten pixels to the right is a factor of 1000^(10/76), about 2.5, which puts 80 Hz near 199.
    drag ({ xFor (80.0f) + 10.0f, 0.0f });
    release ({ xFor (80.0f) + 10.0f, 0.0f });
    EXPECT_GT (get (params::eqBandFrequencyId (0)), 150.0f);
    EXPECT_EQ (get (params::eqBandGainId (0)), 0.0f);
}

TEST_F (EqPanelTest, ADragIsOneNamedStepAndBandsCannotCross)
{
    press ({ xFor (1000.0f), 21.0f });
    EXPECT_EQ (panel.getSelectedBand(), 1);
    // The knob's range is bounded by the neighbours' frequencies, 80 and 8000 Hz.
    EXPECT_NEAR (panel.frequencyKnob.slider.getMinimum(), 80.0, 0.01);
    EXPECT_NEAR (panel.frequencyKnob.slider.getMaximum(), 8000.0, 0.01);

    // 60 pixels to the right of 1000 Hz is beyond the end of the plot, so the frequency stops at
    // the upper neighbour.
    drag ({ xFor (1000.0f) + 60.0f, 21.0f - 17.0f });
    release ({ xFor (1000.0f) + 60.0f, 4.0f });

    EXPECT_NEAR (get (params::eqBandFrequencyId (1)), 8000.0f, 0.01f);
    // 17 px of the 34 px plot, times 36 dB: +18.
    EXPECT_NEAR (get (params::eqBandGainId (1)), 18.0f, 0.05f);
    EXPECT_EQ (steps(), juce::StringArray ("Shape EQ Band"));

    // One undo has to restore both frequency and gain, as the whole drag is a single step.
    undoManager.undo();
    EXPECT_NEAR (get (params::eqBandFrequencyId (1)), 1000.0f, 0.5f);
    EXPECT_EQ (get (params::eqBandGainId (1)), 0.0f);
}

TEST_F (EqPanelTest, NeighboursThatMeetLockTheFrequencyKnob)
{
    setBand (0, 1000.0f, 0.0f, 0.71f, true, true);
    setBand (2, 1000.0f, 0.0f, 0.71f, true, true);
    panel.selectBand (1);
    // With both neighbours at 1000 Hz the allowed range is empty, which a slider cannot use. The
    // knob is disabled and its slider goes back to the full range until the neighbours part again.
    EXPECT_FALSE (panel.frequencyKnob.isEnabled());
    EXPECT_NEAR (panel.frequencyKnob.slider.getMinimum(), 20.0, 0.01);
    EXPECT_NEAR (panel.frequencyKnob.slider.getMaximum(), 20000.0, 0.01);

    set (params::eqBandFrequencyId (2), 4000.0f);
    EXPECT_TRUE (panel.frequencyKnob.isEnabled());
    EXPECT_NEAR (panel.frequencyKnob.slider.getMaximum(), 4000.0, 0.01);
}

TEST_F (EqPanelTest, ShiftScalesTheTravelOfBothAxes)
{
    press ({ xFor (1000.0f), 21.0f });
    drag ({ xFor (1000.0f) + 10.0f, 21.0f - 10.0f }, leftButton.withFlags (juce::ModifierKeys::shiftModifier));
    // The release position is far away on purpose: only drag events move the band, so it must have
    // no effect.
    release ({ 0.0f, 0.0f });

    // With shift held, 10 pixels count as 2. That gives about 1199 Hz and a gain of about +2.1 dB.
    EXPECT_NEAR (get (params::eqBandFrequencyId (1)), 1000.0f * std::pow (1000.0f, 2.0f / 76.0f), 1.0f);
    EXPECT_NEAR (get (params::eqBandGainId (1)), 2.0f / 34.0f * 36.0f, 0.06f);
}

TEST_F (EqPanelTest, APressFarFromEveryPointPicksTheNearestBandAndDragsRelatively)
{
    // Band 2's point is near (70, 21), about 18 pixels away. The band must not jump to the
    // pointer: only the movement after the press counts, and as x does not change, neither does
    // the frequency.
    press ({ 79.0f, 37.0f });
    EXPECT_EQ (panel.getSelectedBand(), 2);
    drag ({ 79.0f, 37.0f - 8.5f });
    release ({ 79.0f, 28.5f });
    EXPECT_NEAR (get (params::eqBandFrequencyId (2)), 8000.0f, 0.01f);
    // A shelf moves twice as far: 8.5 / 34 x 36 x 2.
    EXPECT_NEAR (get (params::eqBandGainId (2)), 18.0f, 0.05f);
}

TEST_F (EqPanelTest, TheWheelSetsTheQOfTheNearestBand)
{
    curve().mouseWheelMove (gestureEvent (curve(), { xFor (8000.0f), 21.0f }, {}, { 0, 0 }), wheelDetails (0.25f));
    EXPECT_EQ (panel.getSelectedBand(), 2);
    // The exponent is twice the wheel delta, so 0.25 multiplies Q by the square root of 2, from
    // 0.71 to about 1.0.
    EXPECT_NEAR (get (params::eqBandQId (2)), 0.71f * std::pow (2.0f, 0.5f), 0.01f);
    EXPECT_EQ (steps(), juce::StringArray ("Adjust EQ Q"));

    // Inertial steps and steps with a button held are ignored.
    curve().mouseWheelMove (gestureEvent (curve(), { xFor (8000.0f), 21.0f }, {}, { 0, 0 }), wheelDetails (0.25f, 0.0f, true));
    curve().mouseWheelMove (gestureEvent (curve(), { xFor (8000.0f), 21.0f }, leftButton, { 0, 0 }), wheelDetails (0.25f));
    EXPECT_EQ (steps().size(), 1);
}

TEST_F (EqPanelTest, ADoubleClickOnAPointEnablesOrBypassesItsBandOnly)
{
    doubleClick ({ xFor (1000.0f), 21.0f });
    EXPECT_EQ (get (params::eqBandEnabledId (1)), 0.0f);
    EXPECT_FALSE (panel.bandLeds[1].getToggleState());
    EXPECT_EQ (steps()[0], "Bypass EQ Band");

    doubleClick ({ xFor (1000.0f), 21.0f });
    EXPECT_EQ (get (params::eqBandEnabledId (1)), 1.0f);
    // The newest step comes first in the list, so index 0 is the second double click.
    EXPECT_EQ (steps()[0], "Enable EQ Band");

    // 10 px from every point: the first click selects the nearest band, nothing is switched.
    undoManager.clearUndoHistory();
    doubleClick ({ xFor (8000.0f), 21.0f - 10.0f });
    EXPECT_EQ (panel.getSelectedBand(), 2);
    EXPECT_EQ (get (params::eqBandEnabledId (2)), 1.0f);
    EXPECT_TRUE (steps().isEmpty());
}

TEST_F (EqPanelTest, ClickingPointsOnTopOfEachOtherCyclesThroughThem)
{
    // Band 1 now lies exactly on band 2, so distance alone cannot choose between them. Each click
    // moves on from the selected band: 1 to 2, then back to 1.
    setBand (1, 8000.0f, 0.0f, 1.0f, true, true);
    panel.selectBand (1);

    const juce::Point<float> p { xFor (8000.0f), 21.0f };
    press (p);
    release (p);
    EXPECT_EQ (panel.getSelectedBand(), 2);
    press (p);
    release (p);
    EXPECT_EQ (panel.getSelectedBand(), 1);
}

TEST_F (EqPanelTest, AKnobDragIsOneAdjustEqBandStep)
{
    {
        // The drag ends when this object leaves the inner scope, so the gesture is closed before
        // the steps are read.
        juce::Slider::ScopedDragNotification gesture (panel.qKnob.slider);
        panel.qKnob.slider.setValue (2.0, juce::sendNotificationSync);
    }

    EXPECT_EQ (steps(), juce::StringArray ("Adjust EQ Band"));
}

TEST_F (EqPanelTest, ReadoutsDimmingAndTooltip)
{
    struct Case
    {
        float frequency, gain, q;
        const char *f, *g, *qText;
    };

    panel.selectBand (2);
    // Frequencies show no decimals, gains one and Q two. A positive gain carries a plus sign, but
    // zero has no sign.
    for (const auto& c : { Case { 20000.0f, 18.0f, 12.0f, "20000", "+18.0", "12.00" },
                           Case { 8000.0f, -18.0f, 0.71f, "8000", "-18.0", "0.71" },
                           Case { 8000.0f, 0.0f, 1.0f, "8000", "0.0", "1.00" } })
    {
        setBand (2, c.frequency, c.gain, c.q, true, true);
        EXPECT_EQ (panel.frequencyReadout.getText(), c.f);
        EXPECT_EQ (panel.gainReadout.getText(), c.g);
        EXPECT_EQ (panel.qReadout.getText(), c.qText);
    }

    panel.selectBand (0);
    EXPECT_TRUE (curve().getTooltip().startsWith ("Band 1: Low Shelf (on). Select points to edit;"));

    set (params::ids::fx_eq_enabled, 0.0f);
    // Switching the whole EQ off dims its controls without disabling any band: the LEDs go to 0.6
    // x 255 = 153, the knobs further, to 0.38.
    for (auto& led : panel.bandLeds)
        EXPECT_EQ (alphaByte (led), 153.0f);
    EXPECT_EQ (alphaByte (panel.frequencyKnob), std::round (0.38f * 255.0f));
}

TEST_F (EqPanelTest, AnAutomationChangeFromAnotherThreadArrivesOnTheMessageThread)
{
    panel.selectBand (1);
    const auto before = panel.gainReadout.getText();
    std::thread host ([this] { set (params::eqBandGainId (1), -6.0f); });
    // Joining first makes sure the value has been written before the checks, so an unchanged
    // readout cannot be down to timing.
    host.join();

    // The other thread touched no component; the owner's next check shows the change, once.
    EXPECT_EQ (panel.gainReadout.getText(), before);
    panel.refreshIfChangedElsewhere();
    EXPECT_EQ (panel.gainReadout.getText(), "-6.0");
    EXPECT_NEAR (curve().magnitudeDb (1000.0), -6.0, 0.01);

    // This marker text would be overwritten by any refresh, so its survival shows that the earlier
    // call used up the pending change.
    panel.gainReadout.setText ("stale");
    panel.refreshIfChangedElsewhere();
    EXPECT_EQ (panel.gainReadout.getText(), "stale") << "no change is pending any more";
}

TEST_F (EqPanelTest, TheSelectedBandsKnobsAreItsModulationTargets)
{
    for (int b = 0; b < 3; ++b)
    {
        panel.selectBand (b);
        // Asserted, not just expected, because the loop below indexes three bindings. Their order
        // is frequency, gain, Q, and they must point at the newly selected band.
        ASSERT_EQ (panel.bindings.size(), 3u);
        const juce::String ids[] { params::eqBandFrequencyId (b), params::eqBandGainId (b), params::eqBandQId (b) };

        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ (getModulationTargetInfo (panel.bindings[i]->getTarget()).parameterId, ids[i]) << b << " " << i;

        // The readouts stand for the same targets in the discovery highlight.
        EXPECT_EQ ((int) panel.gainReadout.getProperties()[modulationDiscoveryTargetIndexProperty],
                   (int) panel.bindings[1]->getTarget());
    }

    // Without a modulation model and selection the panel still works but creates no bindings.
    FX_Eq plain { parameters, nullptr, nullptr };
    EXPECT_TRUE (plain.bindings.empty());
}
} // namespace
} // namespace nalvo
