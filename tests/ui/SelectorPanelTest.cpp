/*
 * Drives a six-slot dial panel with synthetic mouse events, frame times and display snapshots,
 * then checks its geometry, callbacks, light levels and pixels. The fixture gives each test a new
 * panel of fixed size and logs what the panel reports, so a test loads layers, makes a gesture and
 * compares the logs. Gestures report a selection through onLayerSelected, while setSelectedLayer
 * changes it in silence. The lights follow the millisecond times passed to flashLayer and
 * updateFrame, so the timing tests need no waiting.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "PictureTestSupport.h"
#include "ui/editor/SelectorPanel.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
using namespace test;

/** The panel at its place in the performance view: 296 x 219 with 15 extra layout pixels. */
struct SelectorPanelTest : ::testing::Test
{
    SelectorPanelTest()
    {
        // The extra height counts in the layout although the bounds stay 219 high: 219 + 15 = 234,
        // which puts the dial centre at y = 117 and not at 109.5.
        panel.setExtraHeight (15);
        panel.setBounds (0, 0, 296, 219);
        panel.onLayerSelected = [this] (int layer) { selected.push_back (layer); };
        panel.onLayerAction = [this] (int layer, LayerAction action) { actions.push_back ({ layer, action }); };
        panel.onLayerContextMenu = [this] (int layer, juce::Component& c)
        {
            menus.push_back (layer);
            menuAnchor = &c;
        };
    }

    // Replaces both layer inputs, so a second call in a test also puts omitted states and missing
    // flags back to zero. Missing comes last here, but setLoadedLayers takes it second.
    void load (std::array<bool, 6> loaded, std::array<int, 6> states = {}, std::array<bool, 6> missing = {})
    {
        panel.setLoadedLayers (loaded, missing);
        panel.setLayerStates (states);
    }

    void pressSlot (int slot, juce::ModifierKeys mods)
    {
        const auto p = panel.slotCentre (slot);
        panel.mouseDown (gestureEvent (panel, p, mods, p));
    }

    // Sends one drag event and no press, so the caller must press first unless it tests that very
    // omission. dy is the whole distance from the press point, negative for up, not a step from
    // the previous drag.
    void dragFromSlot (int slot, float dy)
    {
        const auto p = panel.slotCentre (slot);
        panel.mouseDrag (gestureEvent (panel, p + juce::Point<float> (0.0f, dy), leftButton, p, 1, true));
    }

    SelectorPanel panel;
    std::vector<int> selected, menus;
    std::vector<std::pair<int, LayerAction>> actions;
    juce::Component* menuAnchor = nullptr;
};

TEST_F (SelectorPanelTest, ConstructionNamesTheControlsAndAddsThem)
{
    EXPECT_EQ (panel.getName(), "Material selection and playback state");
    EXPECT_EQ (panel.name, "SelectorPanel");
    EXPECT_EQ (panel.selectorSlider.getName(), "Material selector");
    EXPECT_EQ (panel.selectorSlider.getLabel(), "Conduit");
    EXPECT_EQ (panel.randomnessSlider.getName(), "Material selection randomness");
    EXPECT_EQ (panel.droneButton.getLabel(), "Drone");
    EXPECT_EQ (panel.getIndexOfChildComponent (&panel.droneButton), 0);
    EXPECT_EQ (panel.getIndexOfChildComponent (&panel.selectorSlider), 1);
    EXPECT_EQ (panel.getIndexOfChildComponent (&panel.randomnessSlider), 2);
    EXPECT_EQ (panel.selectorSlider.getTooltip(), "Select the material used for new grains.");
    EXPECT_EQ (panel.getSelectedLayer(), 0);
}

// The numbers follow from c = 0.185 x 226 = 41.81. The selector is a square of 2 x 53.81 = 107.62,
// rounded to 108. The randomness slider keeps 4 pixels inside its strip: 174 + 4 = 178 and 45 - 8
// = 37.
TEST_F (SelectorPanelTest, TheDialAndControlsArePlacedFromThePanelSize)
{
    const auto d = panel.getDialGeometry();
    EXPECT_FLOAT_EQ (d.cx, 148.0f);
    EXPECT_FLOAT_EQ (d.cy, 117.0f);
    EXPECT_FLOAT_EQ (d.c, 0.185f * 226.0f);

    const int side = juce::roundToInt (2.0f * (d.c + 12.0f));
    EXPECT_EQ (panel.selectorSlider.getBounds(), juce::Rectangle<int> (side, side).withCentre ({ 148, 117 }));
    // Hh = 234, y0 = 174, hh = 219 - 174 = 45, w = 190.
    EXPECT_EQ (panel.randomnessSlider.getBounds(), juce::Rectangle<int> (87, 178, 122, 37));
    EXPECT_EQ (panel.droneButton.getBounds(), juce::Rectangle<int> (4, 164, 25, 25));

    panel.setBounds (0, 0, 4, 4);
    EXPECT_EQ (panel.randomnessSlider.getWidth(), 0) << "a tiny panel gives empty controls, not negative ones";
    EXPECT_EQ (panel.getDialGeometry().c, 0.0f);
}

TEST_F (SelectorPanelTest, SlotsLieOnTheSweepAndAreFoundWithinTwentyPixels)
{
    const auto d = panel.getDialGeometry();
    // r = 41.81 + 66 = 107.81, so slot 0 lies 107.81 x 0.7071 = 76.23 pixels left of and below the
    // centre.
    const float r = d.c + 66.0f;
    const auto slot0 = panel.slotCentre (0);
    EXPECT_NEAR (slot0.x, d.cx - r * std::sqrt (0.5f), 1.0e-3f) << "slot 0 sits at the lower left";
    EXPECT_NEAR (slot0.y, d.cy + r * std::sqrt (0.5f), 1.0e-3f);
    EXPECT_NEAR (SelectorPanel::slotAngle (5) - SelectorPanel::slotAngle (0), 1.5f * juce::MathConstants<float>::pi, 1.0e-5f);

    for (int k = 0; k < 6; ++k)
    {
        EXPECT_EQ (panel.slotAt (panel.slotCentre (k)), k);
        // A hit at 19.5 pixels and the miss at 20.5 below bracket the hit radius; -1 is the answer
        // for no slot.
        EXPECT_EQ (panel.slotAt (panel.slotCentre (k) + juce::Point<float> (19.5f, 0.0f)), k);
    }

    EXPECT_EQ (panel.slotAt (panel.slotCentre (2) + juce::Point<float> (0.0f, 20.5f)), -1);
    EXPECT_EQ (panel.slotAt ({ d.cx, d.cy }), -1);
}

TEST_F (SelectorPanelTest, TheSelectorPicksAmongLoadedPlayingLayers)
{
    struct Case
    {
        std::array<bool, 6> loaded;
        // State 1 takes a bypassed layer out of the choice. In the solo row, 3 marks the solo
        // layer and 2 the layers it silences.
        std::array<int, 6> states;
        // The value 0 to 1 spans the playing layers, not the six slots. With 1, 3 and 4 loaded,
        // 0.0 gives 1, 0.5 gives the middle one, 3, and 1.0 gives 4. With 0 and 2 left, 0.6 falls
        // on the second, 2.
        double value;
        int expected;
    };

    const std::array<Case, 6> cases { {
        { { false, true, false, true, true, false }, {}, 0.5, 3 },
        { { false, true, false, true, true, false }, {}, 0.0, 1 },
        { { false, true, false, true, true, false }, {}, 1.0, 4 },
        { {}, {}, 0.7, 0 },                                               // nothing enabled: slot 0
        { { true, true, true, false, false, false }, { 0, 1, 0, 0, 0, 0 }, 0.6, 2 }, // bypassed layer 1 skipped
        { { true, true, true, false, false, false }, { 2, 3, 2, 0, 0, 0 }, 0.0, 1 }, // only the solo layer plays
    } };

    for (const auto& c : cases)
    {
        load (c.loaded, c.states);
        // No notification goes out, so currentLayer has to work from the slider's present value
        // and not from a change callback.
        panel.selectorSlider.setValue (c.value, juce::dontSendNotification);
        EXPECT_EQ (panel.currentLayer(), c.expected) << "value " << c.value;
    }
}

// A drag counts its steps from the pressed slot, not from the slot selected last. After the press
// on 5, 50 pixels up are two steps: (5 + 2) mod 6 = 1. With 1 selected, 30 pixels down still start
// at 5 and give 4; counted from 1 they would give 0.
TEST_F (SelectorPanelTest, APlainPressSelectsTheSlotAndDraggingUpStepsOnWrapping)
{
    pressSlot (5, leftButton);
    EXPECT_EQ (selected, std::vector<int> { 5 });

    dragFromSlot (5, -50.0f);
    EXPECT_EQ (panel.getSelectedLayer(), 1) << "50 pixels up are two slots on from 5";
    dragFromSlot (5, -50.0f);
    EXPECT_EQ (selected, (std::vector<int> { 5, 1 })) << "the same slot again is no new selection";
    dragFromSlot (5, 30.0f);
    EXPECT_EQ (panel.getSelectedLayer(), 4);

    panel.mouseUp (gestureEvent (panel, panel.slotCentre (5), {}, panel.slotCentre (5)));
    dragFromSlot (5, -80.0f);
    EXPECT_EQ (panel.getSelectedLayer(), 4) << "after the release a drag does nothing";
}

TEST_F (SelectorPanelTest, ThePressOutsideTheSlotsDoesNothing)
{
    // x = 148 + 200 = 348 lies past the right edge at 296. The drag that follows names slot 0 as
    // its press point, yet nothing moves: the slot that counts is the one found in mouseDown.
    const auto d = panel.getDialGeometry();
    panel.mouseDown (gestureEvent (panel, { d.cx + 200.0f, 5.0f }, leftButton, { d.cx + 200.0f, 5.0f }));
    dragFromSlot (0, -100.0f);
    EXPECT_TRUE (selected.empty());
}

TEST_F (SelectorPanelTest, TheWheelOverASlotStepsTheSelectionWithWrapAround)
{
    panel.setSelectedLayer (5);
    EXPECT_TRUE (selected.empty()) << "the editor's own selection is not reported back";

    // The pointer rests on slot 2, but the step starts from the selected slot 5. The slot under
    // the pointer decides just whether the wheel counts.
    const auto over = panel.slotCentre (2);
    panel.mouseWheelMove (mouseEvent (panel, over, {}), wheelDetails (0.1f));
    EXPECT_EQ (panel.getSelectedLayer(), 0);
    panel.mouseWheelMove (mouseEvent (panel, over, {}), wheelDetails (-0.1f));
    EXPECT_EQ (panel.getSelectedLayer(), 5);

    panel.mouseWheelMove (mouseEvent (panel, over, {}), wheelDetails (0.1f, 0.0f, true));
    panel.mouseWheelMove (mouseEvent (panel, over, {}), wheelDetails (0.0f, 0.3f));
    panel.mouseWheelMove (mouseEvent (panel, { 1.0f, 1.0f }, {}), wheelDetails (0.1f));
    EXPECT_EQ (panel.getSelectedLayer(), 5) << "inertial, horizontal and off-slot wheel moves are ignored";
    EXPECT_EQ (selected, (std::vector<int> { 0, 5 }));
}

TEST_F (SelectorPanelTest, ModifiedClicksAskForLayerCommandsOnlyForSlotsWithMaterial)
{
    load ({ false, true, false, false, false, false }, {}, { false, false, true, false, false, false });
    const juce::ModifierKeys shift (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::shiftModifier);
    const juce::ModifierKeys ctrl (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier);

    pressSlot (0, shift);
    EXPECT_TRUE (actions.empty()) << "an empty slot has nothing to bypass";
    pressSlot (1, ctrl);
    pressSlot (2, shift);
    ASSERT_EQ (actions.size(), 2u);
    EXPECT_EQ (actions[0], std::make_pair (1, LayerAction::solo));
    EXPECT_EQ (actions[1], std::make_pair (2, LayerAction::bypass)) << "a missing material can still be bypassed";
    EXPECT_TRUE (selected.empty()) << "modified clicks do not select";

    // Slot 3 is empty and the menu is still requested, unlike the bypass refused for the empty
    // slot 0.
    pressSlot (3, rightButton);
    EXPECT_EQ (menus, std::vector<int> { 3 });
    EXPECT_EQ (menuAnchor, &panel);
}

// A light stays full for 90 ms, then falls along a smoothstep curve to zero at 220 ms, or at the
// grain's own length if that is longer. For the 50 ms grain the fall takes 130 ms, so its midpoint
// is 90 + 65 = 155 ms after the flash.
TEST_F (SelectorPanelTest, AFlashHoldsAtLeast220MillisecondsAndFallsSmoothly)
{
    load ({ true, false, false, false, false, false });
    panel.flashLayer (0, 50.0, 1000.0);
    EXPECT_EQ (panel.getLedLevel (0), 1.0f);

    panel.updateFrame (1090.0);
    EXPECT_EQ (panel.getLedLevel (0), 1.0f) << "full for 90 ms";
    panel.updateFrame (1155.0);
    EXPECT_NEAR (panel.getLedLevel (0), 0.5f, 1.0e-4f) << "half way down at the midpoint of the fall";
    panel.updateFrame (1219.0);
    EXPECT_GT (panel.getLedLevel (0), 0.0f);
    panel.updateFrame (1220.0);
    EXPECT_EQ (panel.getLedLevel (0), 0.0f);
    EXPECT_FALSE (panel.updateFrame (1300.0)) << "a dark panel without solo does not repaint";

    panel.flashLayer (0, 1000.0, 2000.0);
    panel.updateFrame (2500.0);
    // 500 ms after the flash, 410 of the 1000 - 90 = 910 ms of fall have passed, so e is 0.45 and
    // the level about 0.57. A 220 ms flash would be dark by then.
    const float e = 410.0f / 910.0f;
    EXPECT_NEAR (panel.getLedLevel (0), 1.0f - e * e * (3.0f - 2.0f * e), 1.0e-5f);
    EXPECT_GT (panel.getLedLevel (0), 0.3f) << "a long grain holds longer";

    panel.flashLayer (7, 50.0, 0.0);
    panel.flashLayer (-1, 50.0, 0.0);   // ignored
}

// No light is flashed here, so the repaint request comes from the solo state alone. The second
// load has a bypassed layer, state 1, which asks for no frames.
TEST_F (SelectorPanelTest, ASoloLayerKeepsThePanelRepaintingEveryFrame)
{
    load ({ true, true, false, false, false, false }, { 2, 3, 0, 0, 0, 0 });
    EXPECT_TRUE (panel.updateFrame (10.0));
    EXPECT_TRUE (panel.updateFrame (20.0));

    load ({ true, true, false, false, false, false }, { 0, 1, 0, 0, 0, 0 });
    EXPECT_FALSE (panel.updateFrame (30.0));
}

TEST_F (SelectorPanelTest, TheSchedulerArcShowsOnePulsePerIntervalAndIsDarkInSingleMode)
{
    SchedulerDisplaySnapshot snapshot;
    snapshot.character = 0.5f;
    snapshot.barSeconds = 2.0;
    // 2 s / 0.125 s gives 16 pulses over 91 dots, one every 5.6875 dots.
    snapshot.intervalSeconds = 2.0 / 16.0;
    snapshot.scatterSeconds = 0.0;

    const auto dots = SelectorPanel::schedulerDotsFor (snapshot);
    float sum = 0.0f;

    for (int i = 0; i < 91; ++i)
    {
        const float v = dots[(size_t) i];
        EXPECT_GE (v, 0.0f);
        EXPECT_LE (v, 1.0f);
        sum += v;

        if (v <= 0.0f)
            continue;

        // Each lit dot holds the start of a pulse (one every 91 / 16 dots, 0.55 of a dot wide).
        bool nearPulse = false;

        // A pulse may straddle two dots. Pulse 1 runs from 5.6875 to 6.2375, so it lights dots 5
        // and 6.
        for (int k = 0; k < 16; ++k)
        {
            const double start = k * 91.0 / 16.0;
            nearPulse = nearPulse || (i >= (int) std::floor (start) && i <= (int) std::floor (start + 0.55));
        }

        EXPECT_TRUE (nearPulse) << i;
    }

    // Splitting a pulse between dots must keep its total: at character 0.5 its shares add up to 1.
    EXPECT_NEAR (sum, 16.0f, 1.0e-3f) << "sixteen whole pulses over the bar";
    EXPECT_EQ (dots[1], 0.0f);
    EXPECT_NEAR (dots[0], 1.0f, 1.0e-5f) << "a pulse fully inside a dot at character 0.5 shows at full strength";

    snapshot.character = 0.25f;
    EXPECT_NEAR (SelectorPanel::schedulerDotsFor (snapshot)[0], 0.5f, 1.0e-5f);

    snapshot.single = true;
    for (float v : SelectorPanel::schedulerDotsFor (snapshot))
        EXPECT_EQ (v, 0.0f);

    // Zero lengths invite a division by zero, so this asks for finite values in range and leaves
    // the pattern itself open.
    SchedulerDisplaySnapshot degenerate;
    degenerate.intervalSeconds = 0.0;
    degenerate.barSeconds = 0.0;
    degenerate.scatterSeconds = -3.0;
    for (float v : SelectorPanel::schedulerDotsFor (degenerate))
        EXPECT_TRUE (std::isfinite (v) && v >= 0.0f && v <= 1.0f);

    panel.setSchedulerDisplay (SchedulerDisplaySnapshot {});
    EXPECT_EQ (panel.getSchedulerDots(), SelectorPanel::schedulerDotsFor (SchedulerDisplaySnapshot {}));
}

// Paints the panel whole, then clears one area of a copy and paints that area again under a clip.
// A differing pixel means that some drawing step depends on the clip.
TEST_F (SelectorPanelTest, APaintOfPartOfThePanelDrawsItAsAWholePaintDoes)
{
    // Lit lights and pulsing scheduler dots, for the areas below to cut through.
    load ({ true, true, true, false, false, false });

    for (int k : { 0, 1, 2 })
        panel.flashLayer (k, 300.0);

    SchedulerDisplaySnapshot pulses;
    pulses.character = 0.5f;
    pulses.barSeconds = 2.0;
    pulses.intervalSeconds = 2.0 / 16.0;
    pulses.scatterSeconds = 0.03;
    panel.setSchedulerDisplay (pulses);

    std::vector<juce::Rectangle<int>> areas;

    for (int k = 0; k < SelectorPanel::numSlots; ++k)
        areas.push_back (panel.slotRepaintArea (k));

    // Thin strips, 9 pixels apart, cut the panel in both directions. Rows from at = 225 on lie
    // below the 219 pixel height and touch nothing.
    for (int at = 0; at < 296; at += 9)
    {
        areas.push_back ({ 0, at, 296, 3 });
        areas.push_back ({ at, 0, 2, 219 });
    }

    for (const int scale : { 1, 2 })
    {
        const auto paint = [&] (juce::Image& image, std::optional<juce::Rectangle<int>> area)
        {
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale ((float) scale));

            // The clip is set after the transform, so the area is in panel units. The clear below
            // works on image pixels and therefore needs area * scale.
            if (area)
                g.reduceClipRegion (*area);

            panel.paintEntireComponent (g, false);
        };

        juce::Image whole (juce::Image::ARGB, 296 * scale, 219 * scale, true);
        paint (whole, std::nullopt);

        for (const auto& area : areas)
        {
            // As the window does, the area is cleared before it is drawn again.
            auto part = whole.createCopy();
            // JUCE images share their pixels when copied by value; without createCopy this clear
            // would also wipe the reference picture.
            part.clear (area * scale);
            paint (part, area);
            EXPECT_EQ (compare (part, whole, part.getBounds()).largest, 0) << area.toString() << " at " << scale;
        }
    }
}

TEST_F (SelectorPanelTest, TheRandomnessSliderFeedsTheChaosMeter)
{
    // The synchronous notification runs the slider's callback before the next line reads the
    // proportion.
    panel.randomnessSlider.setValue (0.25, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (panel.getRandomnessProportion(), 0.25f);
    panel.randomnessSlider.setValue (1.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (panel.getRandomnessProportion(), 1.0f);
}

TEST_F (SelectorPanelTest, PaintingDrawsTheDialWithAndWithoutMetalFrames)
{
    load ({ true, true, false, true, false, false }, { 0, 1, 0, 3, 0, 0 }, { false, false, true, false, false, false });
    panel.flashLayer (0, 300.0);
    panel.setDropHover ({ false, false, false, false, true, false });
    ModulationDisplay display;
    display.hasAssignment = true;
    display.ownSegments = { { 0.1f, 0.8f } };
    display.otherSegments = { { 0.4f, 0.45f } };
    panel.selectorSlider.setDisplay (display);
    panel.selectorSlider.setPreviewValue (0.6f);

    // This global outlives the test, so its value is saved here and put back after the loop.
    const bool previous = nalvoui::metalFramesEnabled;

    for (bool metal : { true, false })
    {
        nalvoui::metalFramesEnabled = metal;
        juce::Image image (juce::Image::ARGB, 296, 219, true);
        juce::Graphics g (image);
        panel.paintEntireComponent (g, false);

        // The needle points from the hub toward slot 0 (the current layer at value 0).
        const auto d = panel.getDialGeometry();
        // 0.3 x 107.81 = 32.3 pixels from the centre is still inside c = 41.81; the pixel read is
        // (125, 140).
        const auto onNeedle = juce::Point<float> (d.cx, d.cy) + (panel.slotCentre (0) - juce::Point<float> (d.cx, d.cy)) * 0.3f;
        EXPECT_GT (image.getPixelAt (juce::roundToInt (onNeedle.x), juce::roundToInt (onNeedle.y)).getBrightness(), 0.5f) << metal;
    }

    nalvoui::metalFramesEnabled = previous;
}
} // namespace
} // namespace nalvo
