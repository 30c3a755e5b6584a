/*
 * Exercises a bar of two stacked rails, width above and pan below, that edits two sliders bound to
 * real parameters. A press picks the zone by its height and opens a host gesture, drags change
 * that zone's slider step by step, and the release closes the gesture; counters on both parameters
 * check that begins and ends match. The rails are child components that catch the mouse first:
 * they pass plain presses to the bar and handle right clicks, the wheel and Ctrl drags themselves.
 * Other tests cover the LED rows, live values, painting and destruction in mid-drag.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "support/ParameterHost.h"
#include "ui/editor/GrainCloudPanWidthBar.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
using namespace test;
using Zone = GrainCloudPanWidthBar::Zone;

juce::ModifierKeys with (juce::ModifierKeys base, int flags) { return base.withFlags (flags); }

/** A 240 x 20 bar over the two hidden sliders, attached to the real parameters. */
struct GrainCloudPanWidthBarTest : ::testing::Test
{
    GrainCloudPanWidthBarTest()
    {
        panSlider.setRange (-1.0, 1.0);
        widthSlider.setRange (0.0, 2.0);
        bar->setSize (240, 20);
        bar->setVisible (true); // hit tests find only visible components
    }

    ~GrainCloudPanWidthBarTest() override
    {
        // Menus close asynchronously, so the messages are pumped while the bar and sliders still
        // exist.
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    void press (juce::Point<float> p, juce::ModifierKeys mods = leftButton)
    {
        bar->mouseDown (mouseEvent (*bar, p, mods));
    }

    void drag (juce::Point<float> p, juce::ModifierKeys mods = leftButton)
    {
        bar->mouseDrag (mouseEvent (*bar, p, mods));
    }

    void release (juce::Point<float> p) { bar->mouseUp (mouseEvent (*bar, p, {})); }

    /** An event on a rail, at a point given in bar coordinates. */
    juce::MouseEvent railEvent (GrainCloudPanWidthBar::RailControl& rail, juce::Point<float> inBar,
                                juce::ModifierKeys mods, int clicks = 1)
    {
        // The pan rail starts halfway down, so (120, 15) on the bar is (120, 5) on that rail.
        return mouseEvent (rail, rail.getLocalPoint (bar.get(), inBar), mods, juce::Time::getCurrentTime(), clicks);
    }

    ParameterHost host;
    juce::Slider panSlider, widthSlider;
    // Held by pointer so that a test can destroy it early. It comes after the sliders it refers to
    // and is therefore destroyed before them.
    std::unique_ptr<GrainCloudPanWidthBar> bar = std::make_unique<GrainCloudPanWidthBar> (panSlider, widthSlider);
    juce::SliderParameterAttachment panAttachment { host.parameter ("fracture_pan"), panSlider };
    juce::SliderParameterAttachment widthAttachment { host.parameter ("fracture_width"), widthSlider };
    GestureCounter panGestures { host.parameter ("fracture_pan") };
    GestureCounter widthGestures { host.parameter ("fracture_width") };

    const juce::Point<float> lowerCentre { 120.0f, 15.0f };
    const juce::Point<float> upperLeft { 60.0f, 5.0f };
};

TEST_F (GrainCloudPanWidthBarTest, RailsSplitTheBarAndTakeOnlyTheirHalf)
{
    EXPECT_EQ (bar->getName(), "Cloud Pan/Width");
    EXPECT_EQ (bar->widthRail.getName(), "Cloud Width");
    EXPECT_EQ (bar->panRail.getName(), "Cloud Pan");
    ASSERT_EQ (bar->getNumChildComponents(), 2);
    EXPECT_EQ (bar->getChildComponent (0), &bar->widthRail);
    EXPECT_TRUE (bar->widthRail.getTooltip().startsWith ("Output width:"));
    EXPECT_TRUE (bar->panRail.getTooltip().startsWith ("Output pan:"));

    bar->setSize (240, 21);
    EXPECT_EQ (bar->widthRail.getBounds(), juce::Rectangle<int> (0, 0, 240, 10));
    // An odd height gives its spare row to the lower rail: 21 splits into 10 and 11.
    EXPECT_EQ (bar->panRail.getBounds(), juce::Rectangle<int> (0, 10, 240, 11));

    EXPECT_EQ (bar->getComponentAt (10, 3), &bar->widthRail);
    EXPECT_EQ (bar->getComponentAt (10, 12), &bar->panRail);
    // The -1 is in the rail's own coordinates and falls in the width half, which the pan rail
    // leaves alone.
    EXPECT_FALSE (bar->panRail.hitTest (10, -1));
    EXPECT_EQ (bar->zoneAt ({ 10.0f, 9.9f }), Zone::Width);
    EXPECT_EQ (bar->zoneAt ({ 10.0f, 10.0f }), Zone::Pan);
    EXPECT_EQ (bar->zoneAt ({ 241.0f, 10.0f }), Zone::None);
}

TEST_F (GrainCloudPanWidthBarTest, PanDragIsIncrementalAndShiftSlowsItTenfold)
{
    press (lowerCentre);
    // The usable width is 240 less 2 at each end, so half of it, 118 px, covers a pan change of 1
    // and 59 px give 0.5.
    drag (lowerCentre + juce::Point<float> (59.0f, 0.0f));
    EXPECT_NEAR (panSlider.getValue(), 0.5, 1e-4);

    const auto shift = with (leftButton, juce::ModifierKeys::shiftModifier);
    // Each event adds the distance since the last one: 59 px more at a tenth of the speed add
    // 0.05. Measuring from the press instead would rescale the whole drag and make the value jump
    // when Shift goes down.
    drag (lowerCentre + juce::Point<float> (118.0f, 0.0f), shift);
    EXPECT_NEAR (panSlider.getValue(), 0.55, 1e-4);

    drag (lowerCentre + juce::Point<float> (500.0f, 0.0f));
    EXPECT_EQ (panSlider.getValue(), 1.0);
    release (lowerCentre);

    EXPECT_EQ (panGestures.begins, 1);
    EXPECT_EQ (panGestures.ends, 1);
    EXPECT_EQ (widthGestures.begins, 0);
    EXPECT_EQ (bar->getDragZone(), Zone::None);
}

TEST_F (GrainCloudPanWidthBarTest, WidthDragOutwardWidensOnEitherSide)
{
    widthSlider.setValue (1.0);
    press (upperLeft);
    drag (upperLeft - juce::Point<float> (29.5f, 0.0f)); // a quarter of the half width, outward
    // 29.5 / 118 of the range of 2 adds 0.5.
    EXPECT_NEAR (widthSlider.getValue(), 1.5, 1e-4);
    // The pointer ends right of the centre, yet the whole move counts as inward, because the side
    // it started from sets the direction.
    drag (upperLeft + juce::Point<float> (200.0f, 0.0f)); // inward, toward mono
    EXPECT_EQ (widthSlider.getValue(), 0.0);
    release (upperLeft);

    const juce::Point<float> upperRight { 180.0f, 5.0f };
    press (upperRight);
    drag (upperRight + juce::Point<float> (118.0f, 0.0f)); // a half width outward: 0 to 2
    EXPECT_NEAR (widthSlider.getValue(), 2.0, 1e-4);
    release (upperRight);

    EXPECT_EQ (widthGestures.begins, 2);
    EXPECT_EQ (widthGestures.ends, 2);
}

TEST_F (GrainCloudPanWidthBarTest, PlainPressesOnTheRailsReachTheBar)
{
    bar->panRail.mouseDown (railEvent (bar->panRail, lowerCentre, leftButton));
    EXPECT_EQ (bar->getDragZone(), Zone::Pan);
    bar->panRail.mouseDrag (railEvent (bar->panRail, lowerCentre + juce::Point<float> (59.0f, 0.0f), leftButton));
    EXPECT_NEAR (panSlider.getValue(), 0.5, 1e-4);
    bar->panRail.mouseUp (railEvent (bar->panRail, lowerCentre, {}));
    EXPECT_FALSE (bar->isDragNotificationOpen());
    EXPECT_EQ (panGestures.ends, 1);
}

TEST_F (GrainCloudPanWidthBarTest, RightClickOnTheUpperHalfOpensTheRailMenuWithoutAValueDrag)
{
    ASSERT_EQ (bar->getComponentAt (upperLeft.toInt()), &bar->widthRail);
    bar->widthRail.mouseDown (railEvent (bar->widthRail, upperLeft, rightButton));
    EXPECT_TRUE (bar->widthRail.modifierPress);
    EXPECT_EQ (bar->getDragZone(), Zone::None);
    // The menu opens asynchronously, so it exists only after messages have run.
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    EXPECT_NE (findOpenMenu(), nullptr);
    EXPECT_EQ (widthGestures.begins, 0);

    // A right press straight on the bar starts nothing either.
    press (upperLeft, rightButton);
    EXPECT_EQ (bar->getDragZone(), Zone::None);

    // The unbound menu's "Reset value" resets the width itself, in one gesture.
    widthSlider.setValue (1.7);
    widthGestures.begins = widthGestures.ends = 0;
    ASSERT_TRUE (chooseOpenMenuItem (1));
    // The choice also arrives by message; the wait ends when the width is back at 1.
    pumpMessagesUntil ([this] { return widthSlider.getValue() == 1.0; });
    EXPECT_EQ (widthSlider.getValue(), 1.0);
    EXPECT_EQ (widthGestures.begins, 1);
    EXPECT_EQ (widthGestures.ends, 1);
}

TEST_F (GrainCloudPanWidthBarTest, DoubleClickResetsThatHalfInOneGesture)
{
    panSlider.setValue (0.7);
    widthSlider.setValue (0.2);
    panGestures.begins = panGestures.ends = widthGestures.begins = widthGestures.ends = 0;

    // As a real double-click arrives: press, release, press, double-click, release.
    press (lowerCentre);
    release (lowerCentre);
    press (lowerCentre);
    bar->mouseDoubleClick (mouseEvent (*bar, lowerCentre, leftButton, juce::Time::getCurrentTime(), 2));
    // The second press has opened a gesture; the double click has to close it, and the release
    // after it must not close it again.
    EXPECT_FALSE (bar->isDragNotificationOpen());
    release (lowerCentre);
    EXPECT_EQ (panSlider.getValue(), 0.0);
    // Compared with each other and not with 1, since both presses open gestures of their own.
    EXPECT_EQ (panGestures.begins, panGestures.ends);

    bar->widthRail.mouseDoubleClick (railEvent (bar->widthRail, upperLeft, leftButton, 2));
    EXPECT_EQ (widthSlider.getValue(), 1.0);
    EXPECT_EQ (widthGestures.begins, 1);
    EXPECT_EQ (widthGestures.ends, 1);

    // Ctrl double-click is the modulation reset, never a value reset.
    widthSlider.setValue (0.2);
    bar->mouseDoubleClick (mouseEvent (*bar, upperLeft, with (leftButton, juce::ModifierKeys::ctrlModifier)));
    EXPECT_NEAR (widthSlider.getValue(), 0.2, 1e-4);
}

TEST_F (GrainCloudPanWidthBarTest, RailWheelStepsItsSliderInOneGesture)
{
    juce::MouseWheelDetails wheel {};
    wheel.deltaY = 0.1f;
    bar->panRail.mouseWheelMove (railEvent (bar->panRail, lowerCentre, {}), wheel);
    // Range 2 x delta 0.1 x 0.15 per unit gives 0.03; Shift below takes a tenth of that, 0.003.
    EXPECT_NEAR (panSlider.getValue(), 2.0 * 0.1 * 0.15, 1e-4);
    EXPECT_EQ (panGestures.begins, 1);
    EXPECT_EQ (panGestures.ends, 1);

    bar->panRail.mouseWheelMove (railEvent (bar->panRail, lowerCentre, juce::ModifierKeys::shiftModifier), wheel);
    EXPECT_NEAR (panSlider.getValue(), 0.03 + 0.003, 1e-4);

    // Horizontal only when there is no vertical movement; nothing for no movement.
    juce::MouseWheelDetails sideways {};
    sideways.deltaX = -1.0f;
    bar->widthRail.mouseWheelMove (railEvent (bar->widthRail, upperLeft, {}), sideways);
    EXPECT_NEAR (widthSlider.getValue(), 1.0 - 0.3, 1e-4);
    bar->widthRail.mouseWheelMove (railEvent (bar->widthRail, upperLeft, {}), juce::MouseWheelDetails {});
    // The empty event must not open a gesture, so the count stays at that of the sideways step.
    EXPECT_EQ (widthGestures.begins, 1);

    // Held buttons, inertial events and Ctrl on an unbound rail leave the value alone.
    const double before = panSlider.getValue();
    bar->panRail.mouseWheelMove (railEvent (bar->panRail, lowerCentre, leftButton), wheel);
    auto inertial = wheel;
    inertial.isInertial = true;
    bar->panRail.mouseWheelMove (railEvent (bar->panRail, lowerCentre, {}), inertial);
    bar->panRail.mouseWheelMove (railEvent (bar->panRail, lowerCentre, juce::ModifierKeys::ctrlModifier), wheel);
    EXPECT_EQ (panSlider.getValue(), before);
}

TEST_F (GrainCloudPanWidthBarTest, CtrlDragOnARailEditsTheDepthThroughItsHooks)
{
    auto& rail = bar->panRail;
    float depth = 0.0f;
    int begins = 0, ends = 0;
    rail.setModulationRange (1.0f, 1.0f);
    rail.beginDrag = [&] { ++begins; };
    rail.endDrag = [&] { ++ends; };
    // The hooks keep the depth in a local variable, so the drag can be checked without a
    // modulation model.
    rail.ModulationControlView::getRange = [&] { return depth; };
    rail.ModulationControlView::setRange = [&] (float d) { depth = d; };

    const auto ctrl = with (leftButton, juce::ModifierKeys::ctrlModifier);
    rail.mouseDown (railEvent (rail, lowerCentre, ctrl));
    EXPECT_EQ (begins, 1);
    rail.mouseDrag (railEvent (rail, lowerCentre - juce::Point<float> (0.0f, 10.0f), ctrl));
    // Ten pixels upward add 0.12, or 0.012 per pixel; the pan slider stays at 0 because Ctrl
    // routes the drag to the depth alone.
    EXPECT_NEAR (depth, 0.12f, 1e-5f);
    EXPECT_EQ (bar->getDragZone(), Zone::None);
    EXPECT_EQ (panSlider.getValue(), 0.0);

    // Ending the gestures (the editor going away) ends the depth drag too.
    bar->endGestures();
    EXPECT_EQ (ends, 1);
    rail.mouseUp (railEvent (rail, lowerCentre, {}));
    // The late release finds no open drag and must not end it twice.
    EXPECT_EQ (ends, 1);
    EXPECT_FALSE (rail.modifierPress);

    // Ctrl double-click resets the depth: resetRange when set, else a depth of 0.
    depth = 0.5f;
    rail.mouseDoubleClick (railEvent (rail, lowerCentre, ctrl, 2));
    EXPECT_EQ (depth, 0.0f);
    int resets = 0;
    rail.resetRange = [&] { ++resets; };
    depth = 0.5f;
    rail.mouseDoubleClick (railEvent (rail, lowerCentre, ctrl, 2));
    EXPECT_EQ (resets, 1);
    // This resetRange only counts, so an unchanged depth proves that setRange was not called as
    // well.
    EXPECT_EQ (depth, 0.5f);
}

TEST_F (GrainCloudPanWidthBarTest, LedRowsForPanAndWidth)
{
    // Turns LED indices into offsets from the centre: index 16 is 0, the ends are -16 and 16.
    const auto markedOf = [] (const std::array<GrainCloudPanWidthBar::Led, 33>& leds)
    {
        std::vector<int> marked;

        for (int i = 0; i < 33; ++i)
            if (leds[(size_t) i].marked)
                marked.push_back (i - 16);

        return marked;
    };

    // Left edge 2 and width 236 put the centre LED at 2 + 118 = 120, with 236 / 32 = 7.375 px
    // between neighbours.
    const auto centred = GrainCloudPanWidthBar::railLeds (Zone::Pan, 0.0f, 2.0f, 236.0f);
    EXPECT_EQ (markedOf (centred), std::vector<int> { 0 });
    EXPECT_EQ (centred[16].radius, 1.75f);
    EXPECT_EQ (centred[15].radius, 1.25f);
    EXPECT_NEAR (centred[16].alpha, 0.8f + 0.1f + 0.05f, 1e-5f);
    EXPECT_NEAR (centred[16].x, 120.0f, 1e-4f);
    EXPECT_EQ (markedOf (GrainCloudPanWidthBar::railLeds (Zone::Pan, 1.0f, 2.0f, 236.0f)), std::vector<int> { 16 });
    EXPECT_EQ (markedOf (GrainCloudPanWidthBar::railLeds (Zone::Pan, 5.0f, 2.0f, 236.0f)), std::vector<int> { 16 });

    const auto half = GrainCloudPanWidthBar::railLeds (Zone::Width, 0.5f, 2.0f, 236.0f);
    // A proportion of 0.5 puts the edges 0.5 x 16 = 8 LEDs to either side of the centre.
    EXPECT_EQ (markedOf (half), (std::vector<int> { -8, 8 }));

    for (int i = -16; i <= 16; ++i)
    {
        // Brightest at the two edge LEDs, slightly dimmer between them, a faint glow one step
        // outside and nearly dark beyond.
        const float expected = std::abs (i) == 8 ? 0.96f : std::abs (i) < 8 ? 0.88f : std::abs (i) == 9 ? 0.25f : 0.08f;
        EXPECT_EQ (half[(size_t) (i + 16)].alpha, expected) << i;
    }

    const auto mono = GrainCloudPanWidthBar::railLeds (Zone::Width, 0.0f, 2.0f, 236.0f);
    // Even at zero width the edges stay one LED off the centre, so they remain a pair. The centre
    // counts as inside, and index 14, offset -2, is the glow just outside.
    EXPECT_EQ (markedOf (mono), (std::vector<int> { -1, 1 }));
    EXPECT_EQ (mono[16].alpha, 0.88f);
    EXPECT_EQ (mono[14].alpha, 0.25f);
}

TEST_F (GrainCloudPanWidthBarTest, LiveValuesReplaceTheParameterValues)
{
    panSlider.setValue (-0.5);
    widthSlider.setValue (0.5);
    auto geometry = bar->railGeometry();
    EXPECT_EQ (geometry.inner, juce::Rectangle<float> (2.0f, 2.0f, 236.0f, 16.0f));
    EXPECT_NEAR (geometry.pan, -0.5f, 1e-4f);
    EXPECT_NEAR (geometry.widthProportion, 0.25f, 1e-4f);

    bar->panRail.setPreviewValue (0.75f);
    bar->widthRail.setPreviewValue (1.0f);
    geometry = bar->railGeometry();
    // Preview values are normalised from 0 to 1, so 0.75 is a pan of 2 x 0.75 - 1 = 0.5 and the
    // slider's -0.5 is passed over.
    EXPECT_NEAR (geometry.pan, 0.5f, 1e-4f);
    EXPECT_NEAR (geometry.widthProportion, 1.0f, 1e-4f);

    bar->panRail.setPreviewValue (std::nullopt);
    EXPECT_NEAR (bar->railGeometry().pan, -0.5f, 1e-4f);
}

TEST_F (GrainCloudPanWidthBarTest, NarrowBarIgnoresDragsAndDestructionEndsAnOpenGesture)
{
    // The 2 px insets leave no usable width at 4 px, so there is no scale to turn pixels into pan
    // and the drag is ignored.
    bar->setSize (4, 20);
    press ({ 2.0f, 15.0f });
    drag ({ 3.0f, 15.0f });
    EXPECT_EQ (panSlider.getValue(), 0.0);
    release ({ 2.0f, 15.0f });

    bar->setSize (240, 20);
    press (lowerCentre);
    // The press on the narrow bar already counted as one gesture.
    EXPECT_EQ (panGestures.begins, 2);
    bar.reset();
    EXPECT_EQ (panGestures.ends, 2);
    panSlider.setValue (0.3); // the bar has left the slider's listeners
}

TEST_F (GrainCloudPanWidthBarTest, PaintsWithAndWithoutModulationDisplays)
{
    ModulationDisplay display;
    display.hasAssignment = true;
    display.ownSegments = { { 0.4f, 0.8f } };
    display.otherSegments = { { 0.1f, 0.3f } };
    bar->panRail.setDisplay (display);
    bar->widthRail.setDisplay (display);

    // The two small sizes leave no room inside the insets. The image is kept at 1 px or more per
    // side, as it can't be empty.
    for (auto size : { juce::Point<int> (240, 20), juce::Point<int> (3, 1), juce::Point<int> (0, 0) })
    {
        bar->setSize (size.x, size.y);
        juce::Image image (juce::Image::ARGB, juce::jmax (size.x, 1), juce::jmax (size.y, 1), true);
        juce::Graphics g (image);
        bar->paintEntireComponent (g, false);
    }

    // The marked centre LED of the pan row is lit.
    bar->setSize (240, 20);
    juce::Image image (juce::Image::ARGB, 240, 20, true);
    {
        juce::Graphics g (image);
        bar->paint (g);
    }
    const auto bg = nalvoui::background;
    // At pan 0 the centre LED sits at x = 120 in the lower half.
    EXPECT_NE (image.getPixelAt (120, 13), bg);
}
} // namespace
} // namespace nalvo
