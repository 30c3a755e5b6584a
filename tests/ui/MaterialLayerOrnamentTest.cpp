/*
 * Feeds mouse and wheel events straight into the layer ornament's handlers and checks the layer it
 * ends on and the callbacks it makes. A fixture records those callbacks in two lists, one for
 * layer changes and one for requested actions. The lock button tests stand apart from that
 * fixture: one checks the order of toggle and click handler, the others paint the button alone and
 * read single pixels.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/workbench/MaterialLayerOrnament.h"
#include "ui/workbench/MaterialLockButton.h"

namespace nalvo
{
namespace
{
using test::leftButton;
using test::mouseEvent;

struct Ornament : ::testing::Test
{
    Ornament()
    {
        ornament.setBounds (0, 0, 34, 34);
        ornament.onLayerChanged = [this] (int l) { changes.push_back (l); };
        ornament.onLayerAction = [this] (int l, juce::ModifierKeys m) { actions.emplace_back (l, m); };
    }

    void wheel (float deltaY, bool inertial = false)
    {
        // Zeroes the other fields, so only the vertical delta and the inertia flag matter.
        juce::MouseWheelDetails w {};
        w.deltaY = deltaY;
        w.isInertial = inertial;
        ornament.mouseWheelMove (mouseEvent (ornament, { 17, 17 }, {}), w);
    }

    // Plays a whole press, move and release from the centre; a negative dy moves up.
    void drag (float dy)
    {
        const juce::Point<float> press { 17.0f, 17.0f };
        const auto time = juce::Time::getCurrentTime();
        ornament.mouseDown (mouseEvent (ornament, press, leftButton, time));
        const auto at = press.translated (0, dy);
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        // Built in full because a drag event needs the press position besides the current one;
        // their difference is the distance dragged.
        ornament.mouseDrag (juce::MouseEvent (source, at, leftButton, juce::MouseInputSource::defaultPressure,
                                              juce::MouseInputSource::defaultOrientation,
                                              juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                              juce::MouseInputSource::defaultTiltY, &ornament, &ornament, time, press, time, 1,
                                              false));
        ornament.mouseUp (mouseEvent (ornament, press.translated (0, dy), leftButton, time));
    }

    MaterialLayerOrnament ornament;
    std::vector<int> changes;
    std::vector<std::pair<int, juce::ModifierKeys>> actions;
};

TEST_F (Ornament, WheelStepsWrapAroundTheSixLayers)
{
    // A delta of 0.2 already counts as a full step: down from layer 0 wraps to 5, and up from
    // there returns to 0.
    wheel (-0.2f);
    EXPECT_EQ (ornament.getLayer(), 5);
    wheel (0.2f);
    EXPECT_EQ (ornament.getLayer(), 0);
    EXPECT_EQ (changes, (std::vector<int> { 5, 0 }));
}

TEST_F (Ornament, InertialOrFlatWheelEventsChangeNothing)
{
    // This delta would be large enough to step, so only the inertia flag can hold it back.
    wheel (0.5f, true);
    wheel (0.0f);
    EXPECT_EQ (ornament.getLayer(), 0);
    EXPECT_TRUE (changes.empty());
}

TEST_F (Ornament, VerticalDragStepsOneLayerPer24Pixels)
{
    struct Case
    {
        int start;
        float dy;
        int expected;
    };
    // Dragging up raises the layer. 23 pixels fall short of a step; 49 down make two whole steps,
    // from 0 over 5 to 4; 24 up from 5 wraps to 0.
    for (const auto& c : { Case { 2, -23.0f, 2 }, Case { 2, 23.0f, 2 }, Case { 2, -24.0f, 3 }, Case { 0, 49.0f, 4 },
                           Case { 5, -24.0f, 0 } })
    {
        ornament.setLayer (c.start);
        // Drops anything recorded while the start layer was set, so the list holds the drag's
        // callbacks alone.
        changes.clear();
        drag (c.dy);
        EXPECT_EQ (ornament.getLayer(), c.expected) << "from " << c.start << " by " << c.dy;
        EXPECT_EQ (changes.empty(), c.expected == c.start);
    }
}

TEST_F (Ornament, ModifiedOrRightClicksAskForALayerActionAndStartNoDrag)
{
    ornament.setLayer (3);
    for (const auto mods : { juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::shiftModifier),
                             juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier),
                             juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier) })
    {
        ornament.mouseDown (mouseEvent (ornament, { 17, 17 }, mods));
        // Asked before the release, which would end a drag anyway.
        EXPECT_FALSE (ornament.isDragging());
        ornament.mouseUp (mouseEvent (ornament, { 17, 17 }, mods));
    }
    // Three clicks give three entries, so press and release together ask only once. The entries
    // keep the order of the modifiers above.
    ASSERT_EQ (actions.size(), 3u);
    EXPECT_TRUE (actions[0].second.isShiftDown());
    EXPECT_TRUE (actions[1].second.isCtrlDown());
    EXPECT_TRUE (actions[2].second.isRightButtonDown());
    for (const auto& a : actions)
        EXPECT_EQ (a.first, 3);
}

TEST_F (Ornament, WheelDuringADragIsIgnoredAndSetLayerRejectsBadValues)
{
    ornament.mouseDown (mouseEvent (ornament, { 17, 17 }, leftButton));
    ASSERT_TRUE (ornament.isDragging());
    // Outside a drag this delta would change the layer.
    wheel (1.0f);
    EXPECT_EQ (ornament.getLayer(), 0);
    ornament.mouseUp (mouseEvent (ornament, { 17, 17 }, leftButton));

    ornament.setLayer (6);
    // Wrapping -1 would land on layer 5, so staying at 0 shows that the value is refused.
    ornament.setLayer (-1);
    EXPECT_EQ (ornament.getLayer(), 0);
    // A press without movement, the ignored wheel and the refused values all stay silent.
    EXPECT_TRUE (changes.empty());
}

/** The lock drawn alone into a transparent image, as the pixel at (x, y) shows it. */
juce::Colour lockPixel (MaterialLockButton& lock, int x, int y)
{
    juce::Image image (juce::Image::ARGB, 20, 20, true);
    {
        juce::Graphics g (image);
        // Painted as neither hovered nor pressed, so only the toggle and enabled states shape the
        // pixel.
        lock.paintButton (g, false, false);
    }
    return image.getPixelAt (x, y);
}

TEST (MaterialLock, ClickFlipsTheToggleBeforeTheHandlerRuns)
{
    MaterialLockButton lock ("Probe Marker Lock");
    bool seen = false;
    lock.onClick = [&] { seen = lock.getToggleState(); };
    lock.triggerClick();
    // A triggered click arrives through the message queue, so the handler runs only while messages
    // are pumped.
    test::pumpMessagesUntil ([&] { return seen; });
    EXPECT_TRUE (seen);
}

TEST (MaterialLock, DisabledOnLockHasNoGlowAndADimDot)
{
    MaterialLockButton lock ("Fragment Length Lock");
    lock.setBounds (0, 0, 20, 20);
    lock.setToggleState (true, juce::dontSendNotification);

    // Read while the lock is still enabled, as proof that this pixel has a glow to lose.
    const auto glowEnabled = lockPixel (lock, 7, 7);   // inside the glow, outside the dot
    lock.setEnabled (false);
    const auto centre = lockPixel (lock, 10, 10);
    const auto glowDisabled = lockPixel (lock, 7, 7);

    EXPECT_GT (glowEnabled.getAlpha(), 0);
    EXPECT_EQ (glowDisabled.getAlpha(), 0);
    // An alpha of 51 is 20 % of 255, so the dot stays faintly visible after the glow is gone.
    EXPECT_NEAR (centre.getAlpha(), 51, 3);
}

TEST (MaterialLock, OffLockIsADarkDot)
{
    MaterialLockButton lock ("Probe Marker Lock");
    lock.setBounds (0, 0, 20, 20);
    const auto centre = lockPixel (lock, 10, 10);
    // A new lock starts off. Its dot covers 80 % (204 of 255) and is almost black.
    EXPECT_NEAR (centre.getAlpha(), 204, 3);
    EXPECT_LT (centre.getBrightness(), 0.05f);
}
} // namespace
} // namespace nalvo
