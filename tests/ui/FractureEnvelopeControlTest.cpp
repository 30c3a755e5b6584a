/*
 * Feeds made-up mouse, wheel and menu input to an envelope control and checks the hidden sliders
 * and combo box that hold its values, plus the gestures the host hears. The control maps a point
 * to a zone; a press on a fade zone opens a gesture on that slider, drags move the value, and
 * release or endDrag closes it. The fixture attaches those hidden widgets to parameters, so an
 * edit travels from control to widget to parameter. Teardown has an order too: the drag ends
 * first, then the attachments go, then the control.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "support/ParameterHost.h"
#include "ui/editor/FractureEnvelopeControl.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
using namespace test;
using Zone = FractureEnvelopeControl::DragZone;

/** A 98 x 32 control attached to the real parameters as the editor attaches it. */
struct FractureEnvelopeControlTest : ::testing::Test
{
    FractureEnvelopeControlTest() { control->setSize (98, 32); }

    // The body runs before the members are destroyed, so a menu left open is dismissed and its
    // answer delivered while the host still exists.
    ~FractureEnvelopeControlTest() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    void press (juce::Point<float> p, juce::ModifierKeys mods = leftButton)
    {
        control->mouseDown (mouseEvent (*control, p, mods));
    }

    void drag (juce::Point<float> p, juce::ModifierKeys mods = leftButton)
    {
        control->mouseDrag (mouseEvent (*control, p, mods));
    }

    void release (juce::Point<float> p, juce::ModifierKeys mods = {})
    {
        control->mouseUp (mouseEvent (*control, p, mods));
    }

    // A juce::Slider ignores a wheel event stamped with the same time as the one before, so each
    // call moves the clock on by 50 ms and two calls in a row count as two.
    void wheel (juce::Point<float> p, float deltaY, juce::ModifierKeys mods = {}, bool inertial = false)
    {
        juce::MouseWheelDetails details {};
        details.deltaY = deltaY;
        details.isInertial = inertial;
        wheelTime += juce::RelativeTime::milliseconds (50);
        control->mouseWheelMove (mouseEvent (*control, p, mods, wheelTime), details);
    }

    /** What the editor does when it closes: end the drag, drop the attachments, then the control. */
    void closeAsTheOwnerDoes()
    {
        // The attachment passes the end of a drag to the host, so the drag has to end while the
        // attachments are alive. They in turn refer to the control's widgets and must go before
        // it.
        control->endDrag();
        attachments.reset();
        control.reset();
    }

    // Declaration order is a dependency order here: the attachments need the host and the control
    // at construction, and reverse destruction drops them before either.
    ParameterHost host;
    std::unique_ptr<FractureEnvelopeControl> control = std::make_unique<FractureEnvelopeControl>();

    struct Attachments
    {
        Attachments (ParameterHost& h, FractureEnvelopeControl& c)
            : fadeIn (h.parameter ("fracture_fade_in"), c.fadeInSlider),
              fadeOut (h.parameter ("fracture_fade_out"), c.fadeOutSlider),
              shape (h.parameter ("fracture_shape"), c.shapeBox)
        {
        }

        juce::SliderParameterAttachment fadeIn, fadeOut;
        juce::ComboBoxParameterAttachment shape;
    };
    std::unique_ptr<Attachments> attachments = std::make_unique<Attachments> (host, *control);
    // The counters watch the host's parameters and not the control, so they can still be read
    // after closeAsTheOwnerDoes.
    GestureCounter fadeInGestures { host.parameter ("fracture_fade_in") };
    GestureCounter fadeOutGestures { host.parameter ("fracture_fade_out") };
    juce::Time wheelTime = juce::Time::getCurrentTime();

    // In the 98 x 32 control: a point on the left slope, one on the right, the middle.
    const juce::Point<float> leftSlope { 16.0f, 8.0f };
    const juce::Point<float> rightSlope { 82.0f, 8.0f };
    const juce::Point<float> middle { 49.0f, 10.0f };
};

TEST_F (FractureEnvelopeControlTest, HiddenControlsAreConfiguredAndNeverChildren)
{
    EXPECT_EQ (control->getName(), "Fracture envelope");
    EXPECT_EQ (control->getNumChildComponents(), 0);
    EXPECT_EQ (control->fadeInSlider.getName(), "Global Fade In");
    EXPECT_EQ (control->fadeOutSlider.getName(), "Global Fade Out");
    EXPECT_EQ (control->shapeBox.getName(), "Global Shape");

    for (auto* s : { &control->fadeInSlider, &control->fadeOutSlider })
    {
        EXPECT_EQ (s->getMinimum(), 0.0);
        EXPECT_EQ (s->getMaximum(), 1.0);
        EXPECT_NEAR (s->getInterval(), 0.0001, 1e-7);
        EXPECT_EQ (s->getDoubleClickReturnValue(), 0.0);
    }

    const char* names[] { "Square", "Gaussian", "Falling Saw", "Hann", "Triangle", "Rising Saw" };
    ASSERT_EQ (control->shapeBox.getNumItems(), 6);

    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (control->shapeBox.getItemText (i), names[i]);
        EXPECT_EQ (control->shapeBox.getItemId (i), i + 1);
    }
}

TEST_F (FractureEnvelopeControlTest, GeometryOfA98By32Control)
{
    const auto box = control->envelopeBounds();
    EXPECT_NEAR (box.getX(), 10.32f, 1e-4f);
    EXPECT_EQ (box.getY(), 1.0f);
    EXPECT_NEAR (box.getWidth(), 77.36f, 1e-4f);
    EXPECT_EQ (box.getHeight(), 18.0f);

    const auto zone = control->shapeZoneBounds();
    // The zone leaves 18 pixels on either side of the box: 10.32 + 18 = 28.32 and 77.36 - 36 =
    // 41.36.
    EXPECT_NEAR (zone.getX(), 28.32f, 1e-4f);
    EXPECT_NEAR (zone.getWidth(), 41.36f, 1e-4f);

    const auto travel = control->fadeTravel();
    EXPECT_NEAR (travel.minimum, 3.6f, 1e-4f);
    EXPECT_NEAR (travel.maximum, 24.68f, 1e-4f);

    // Half the fade is half the travel, (3.6 + 24.68) / 2 = 14.14, and the box's x of 10.32 added
    // to it gives the boundary at 24.46. The handle is as tall as its distance from the box edge.
    control->fadeInSlider.setValue (0.5);
    EXPECT_NEAR (control->fadeBoundary (true), 24.46f, 1e-3f);
    EXPECT_NEAR (control->fadeHandleBounds (true).getHeight(), 14.14f, 1e-3f);
}

TEST_F (FractureEnvelopeControlTest, ZonesUnderPoints)
{
    struct Case
    {
        juce::Point<float> p;
        Zone zone;
    };

    // Box x 10.32..87.68, height 18; the shape's hot strip is x 36..62.
    const Case cases[] {
        { { 5.0f, 8.0f }, Zone::None },      // left of the box
        { { 90.0f, 8.0f }, Zone::None },     // right of the box
        { { 49.0f, -3.0f }, Zone::None },    // above the widened box
        { { 30.0f, 23.0f }, Zone::None },    // below it
        { { 49.0f, 10.0f }, Zone::Shape },
        { { 36.0f, 1.0f }, Zone::Shape },
        { { 35.9f, 10.0f }, Zone::FadeIn },  // just left of the hot strip, above the slope line
        { { 16.0f, 8.0f }, Zone::FadeIn },
        { { 82.0f, 8.0f }, Zone::FadeOut },
        { { 12.0f, 15.0f }, Zone::None },    // the empty corner well below the slope
        { { 11.0f, 8.5f }, Zone::FadeIn },   // below the slope but inside the grown handle (fade 0: x 13.92, 3.6 high)
        { { 11.0f, 9.0f }, Zone::None },     // just below the grown handle
        { { 49.0f, -1.0f }, Zone::FadeOut }, // above the shape strip, on the right half
    };

    // Both fades are still 0 here, which the two handle cases rely on. The pairs 36.0 and 35.9,
    // and 8.5 and 9.0, stand close on either side of an edge.
    for (const auto& c : cases)
        EXPECT_EQ (control->hitZone (c.p), c.zone) << c.p.x << ", " << c.p.y;
}

TEST_F (FractureEnvelopeControlTest, PlainPressJumpsAndShiftPressFineTunesFromTheCurrentValue)
{
    const auto travel = control->fadeTravel();
    const float bx = control->envelopeBounds().getX();
    // The inverse of fadeBoundary for the left side: x = 16 gives (16 - 10.32 - 3.6) / 21.08,
    // about 0.099.
    const auto expectedAt = [&] (float x) { return (x - bx - travel.minimum) / (travel.maximum - travel.minimum); };

    press (leftSlope);
    EXPECT_NEAR (control->fadeInSlider.getValue(), expectedAt (leftSlope.x), 1e-3);
    EXPECT_EQ (fadeInGestures.begins, 1);
    EXPECT_EQ (fadeInGestures.ends, 0);
    release (leftSlope);
    EXPECT_EQ (fadeInGestures.ends, 1);

    control->fadeInSlider.setValue (0.5);
    const auto shift = leftButton.withFlags (juce::ModifierKeys::shiftModifier);
    press (leftSlope, shift);
    EXPECT_NEAR (control->fadeInSlider.getValue(), 0.5, 1e-3);

    // With Shift a drag runs at a tenth of the speed: ten pixels count as one, 1 / 21.08 or about
    // 0.047, added to the value held at the press.
    drag (leftSlope + juce::Point<float> (10.0f, 0.0f), shift);
    EXPECT_NEAR (control->fadeInSlider.getValue(), 0.5 + 1.0 / (travel.maximum - travel.minimum), 1e-3);
    release (leftSlope);
    EXPECT_EQ (control->getDragZone(), Zone::None);
    EXPECT_FALSE (control->isDragNotificationOpen());
}

TEST_F (FractureEnvelopeControlTest, FadeOutDragsInwardToGrowAndClamps)
{
    press (rightSlope);
    const double atPress = control->fadeOutSlider.getValue();
    drag (rightSlope - juce::Point<float> (10.0f, 0.0f));
    EXPECT_GT (control->fadeOutSlider.getValue(), atPress);
    // 200 pixels is far more than the 21.08 of travel, so this drag and the next run into both
    // ends, and the exact comparisons hold because the value is clamped there. All three drags
    // belong to the one gesture counted below.
    drag (rightSlope - juce::Point<float> (200.0f, 0.0f));
    EXPECT_EQ (control->fadeOutSlider.getValue(), 1.0);
    drag (rightSlope + juce::Point<float> (200.0f, 0.0f));
    EXPECT_EQ (control->fadeOutSlider.getValue(), 0.0);
    release (rightSlope);

    EXPECT_EQ (fadeOutGestures.begins, 1);
    EXPECT_EQ (fadeOutGestures.ends, 1);
    EXPECT_EQ (fadeInGestures.begins, 0);
}

TEST_F (FractureEnvelopeControlTest, EndDragClosesAnOpenGestureOnce)
{
    press (leftSlope);
    EXPECT_TRUE (control->isDragNotificationOpen());
    control->endDrag();
    EXPECT_EQ (fadeInGestures.ends, 1);
    EXPECT_EQ (control->getDragZone(), Zone::None);

    // A drag after the gesture was ended moves nothing.
    const double value = control->fadeInSlider.getValue();
    drag (leftSlope + juce::Point<float> (20.0f, 0.0f));
    EXPECT_EQ (control->fadeInSlider.getValue(), value);

    // Closed mid-drag in the owner's order, the host hears the end once.
    press (rightSlope);
    closeAsTheOwnerDoes();
    EXPECT_EQ (fadeOutGestures.begins, 1);
    EXPECT_EQ (fadeOutGestures.ends, 1);
}

TEST_F (FractureEnvelopeControlTest, CtrlAndOtherButtonsStartNothing)
{
    press (leftSlope, leftButton.withFlags (juce::ModifierKeys::ctrlModifier));
    press (leftSlope, juce::ModifierKeys (juce::ModifierKeys::middleButtonModifier));
    EXPECT_EQ (control->getDragZone(), Zone::None);
    EXPECT_EQ (control->fadeInSlider.getValue(), 0.0);
    EXPECT_EQ (fadeInGestures.begins, 0);
}

TEST_F (FractureEnvelopeControlTest, ShapeDragStepsEveryTwelvePixelsAndClamps)
{
    control->shapeBox.setSelectedItemIndex (1); // Gaussian
    press (middle);
    EXPECT_EQ (control->getDragZone(), Zone::Shape);

    // Up is towards later items: 36 / 12 = 3 steps from index 1 gives 4, Triangle. The 120-pixel
    // drags ask for ten steps, which would leave the list, so they stop at index 5 and index 0.
    drag (middle - juce::Point<float> (0.0f, 36.0f));
    EXPECT_EQ (control->shapeBox.getText(), "Triangle");
    drag (middle - juce::Point<float> (0.0f, 120.0f));
    EXPECT_EQ (control->shapeBox.getText(), "Rising Saw");
    drag (middle + juce::Point<float> (0.0f, 120.0f));
    EXPECT_EQ (control->shapeBox.getText(), "Square");
    release (middle);

    // A shape drag never holds a fade gesture open.
    EXPECT_EQ (fadeInGestures.begins + fadeOutGestures.begins, 0);
    // The parameter stores a normalised value; convertFrom0to1 turns it back into the item index,
    // 0 for Square.
    EXPECT_EQ (juce::roundToInt (host.parameter ("fracture_shape").convertFrom0to1 (
                  host.parameter ("fracture_shape").getValue())),
              0);
}

TEST_F (FractureEnvelopeControlTest, WheelOverTheMiddleStepsShapesUnlessHeldOrCtrl)
{
    wheel (middle, 0.1f);
    EXPECT_EQ (control->shapeBox.getSelectedItemIndex(), 1);
    // One step down returns to index 0 and the other has nowhere to go, so the list does not wrap
    // round.
    wheel (middle, -0.1f);
    wheel (middle, -0.1f);
    EXPECT_EQ (control->shapeBox.getSelectedItemIndex(), 0);

    wheel (middle, 0.1f, juce::ModifierKeys (juce::ModifierKeys::ctrlModifier));
    wheel (middle, 0.1f, leftButton);
    wheel (middle, 0.1f, {}, true);
    EXPECT_EQ (control->shapeBox.getSelectedItemIndex(), 0);

    // A JUCE component counts as disabled when its parent is, so the wheel is refused without
    // touching the control's own flag.
    juce::Component parent;
    parent.addAndMakeVisible (*control);
    parent.setEnabled (false);
    wheel (middle, 0.1f);
    EXPECT_EQ (control->shapeBox.getSelectedItemIndex(), 0);
    parent.removeChildComponent (control.get());
}

TEST_F (FractureEnvelopeControlTest, WheelOverASideGoesToThatFadeAndShiftSlowsIt)
{
    wheel (leftSlope, 0.5f);
    const double full = control->fadeInSlider.getValue();
    EXPECT_GT (full, 0.0);
    EXPECT_EQ (control->fadeOutSlider.getValue(), 0.0);
    EXPECT_EQ (fadeInGestures.begins, 1);
    EXPECT_EQ (fadeInGestures.ends, 1);

    control->fadeInSlider.setValue (0.0);
    wheel (leftSlope, 0.5f, juce::ModifierKeys (juce::ModifierKeys::shiftModifier));
    EXPECT_GT (control->fadeInSlider.getValue(), 0.0);
    EXPECT_LT (control->fadeInSlider.getValue(), full * 0.5);

    wheel (rightSlope, 0.5f);
    EXPECT_GT (control->fadeOutSlider.getValue(), 0.0);
}

TEST_F (FractureEnvelopeControlTest, ResetEnvelopeFromTheMenuIsTwoGesturesAndSquare)
{
    control->fadeInSlider.setValue (0.4);
    control->fadeOutSlider.setValue (0.7);
    control->shapeBox.setSelectedItemIndex (3);
    // Cleared after the setup so that the counts below belong to the menu command alone.
    fadeInGestures.begins = fadeInGestures.ends = fadeOutGestures.begins = fadeOutGestures.ends = 0;

    press (leftSlope, rightButton);
    EXPECT_EQ (control->getDragZone(), Zone::None);
    EXPECT_NEAR (control->fadeInSlider.getValue(), 0.4, 1e-6); // the right click itself changes nothing
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    ASSERT_TRUE (chooseOpenMenuItem (1));
    // The menu answers through the message loop, so the change arrives some time after the choice.
    pumpMessagesUntil ([this] { return control->fadeInSlider.getValue() == 0.0; });

    EXPECT_EQ (control->fadeInSlider.getValue(), 0.0);
    EXPECT_EQ (control->fadeOutSlider.getValue(), 0.0);
    EXPECT_EQ (control->shapeBox.getText(), "Square");
    EXPECT_EQ (fadeInGestures.begins, 1);
    EXPECT_EQ (fadeInGestures.ends, 1);
    EXPECT_EQ (fadeOutGestures.begins, 1);
    EXPECT_EQ (fadeOutGestures.ends, 1);
}

TEST_F (FractureEnvelopeControlTest, MenuAnswerAfterTheControlIsGoneIsIgnored)
{
    juce::Component::SafePointer<juce::Component> watch (control.get());
    press (leftSlope, rightButton);
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    // The menu outlives the control, so its answer comes back when there is nothing left to reset;
    // the SafePointer turning null confirms that the control was really deleted.
    closeAsTheOwnerDoes();
    ASSERT_TRUE (chooseOpenMenuItem (1));
    pumpMessages();
    EXPECT_EQ (watch.getComponent(), nullptr);
    EXPECT_EQ (fadeInGestures.begins, 0);
}

TEST_F (FractureEnvelopeControlTest, NarrowControlHasNoFadeTravelAndIgnoresFadeDrags)
{
    control->setSize (34, 32);
    const auto travel = control->fadeTravel();
    EXPECT_LE (travel.maximum, travel.minimum);

    const auto box = control->envelopeBounds();
    const juce::Point<float> left { box.getX() + 1.0f, 2.0f };
    // The point must still hit a fade zone, otherwise the unchanged value would say nothing about
    // the missing travel.
    ASSERT_EQ (control->hitZone (left), Zone::FadeIn);
    press (left);
    drag (left + juce::Point<float> (5.0f, 0.0f));
    release (left);
    EXPECT_EQ (control->fadeInSlider.getValue(), 0.0);
}

TEST (ShrinkPathTest, MovesEverySideInwardOrEmptiesThePath)
{
    juce::Path square;
    square.addRectangle (10.0f, 20.0f, 10.0f, 10.0f);

    // Half of the 10-pixel side is 5, so moving each side in by 5 leaves no area. An amount of 1
    // leaves 8, and -1.6 grows the side to 13.2.
    EXPECT_TRUE (nalvoui::shrinkPath (square, 5.0f).isEmpty());
    EXPECT_TRUE (nalvoui::shrinkPath (square, 7.0f).isEmpty());
    EXPECT_EQ (nalvoui::shrinkPath (square, 1.0f).getBounds(), juce::Rectangle<float> (11.0f, 21.0f, 8.0f, 8.0f));
    const auto grown = nalvoui::shrinkPath (square, -1.6f).getBounds();
    EXPECT_NEAR (grown.getX(), 8.4f, 1e-4f);
    EXPECT_NEAR (grown.getY(), 18.4f, 1e-4f);
    EXPECT_NEAR (grown.getWidth(), 13.2f, 1e-4f);
    EXPECT_NEAR (grown.getHeight(), 13.2f, 1e-4f);

    // A line has bounds without height, and the result is empty even for a negative amount, which
    // made the square larger.
    juce::Path flat;
    flat.startNewSubPath (0.0f, 5.0f);
    flat.lineTo (10.0f, 5.0f);
    EXPECT_TRUE (nalvoui::shrinkPath (flat, -1.0f).isEmpty());
}

TEST_F (FractureEnvelopeControlTest, PaintsAtAnySizeWithAndWithoutMetalFrames)
{
    for (bool metal : { false, true })
    {
        // This switch is a global, so it is turned off again after the loop, before the pixel
        // check and the tests that follow.
        nalvoui::metalFramesEnabled = metal;

        for (auto size : { juce::Point<int> (98, 32), juce::Point<int> (10, 5), juce::Point<int> (0, 0) })
        {
            control->setSize (size.x, size.y);
            juce::Image image (juce::Image::ARGB, juce::jmax (size.x, 1), juce::jmax (size.y, 1), true);
            juce::Graphics g (image);
            control->paintEntireComponent (g, false);
        }
    }

    nalvoui::metalFramesEnabled = false;

    // The fade bar is drawn at its boundary.
    control->setSize (98, 32);
    // At 0.5 the boundary is x = 24.46, which is why pixel column 24 is read.
    control->fadeInSlider.setValue (0.5);
    juce::Image image (juce::Image::ARGB, 98, 32, true);
    {
        juce::Graphics g (image);
        control->paint (g);
    }
    EXPECT_GT (image.getPixelAt (24, 5).getAlpha(), 100);
}
} // namespace
} // namespace nalvo
