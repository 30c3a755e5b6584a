/*
 * Tests GrainCloudView in two halves that share one fixture. The first drives the XY dot: events
 * sent to the handle move two plain sliders, whose drag starts and ends land in a log that shows
 * order and pairing. The second feeds triggers into the fixed ring of sprites and asks
 * spriteShapeAt() for the geometry at a chosen time. Most of these tests pass the clock in as a
 * number, so results do not depend on when they run. A last test paints the view into an image.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "support/AllocationCounter.h"
#include "ui/editor/GrainCloudView.h"

namespace nalvo
{
namespace
{
using namespace test;

constexpr float pi = juce::MathConstants<float>::pi;

/** Records the drag gestures of the macro sliders in the order they arrive. */
struct GestureLog : juce::Slider::Listener
{
    void sliderValueChanged (juce::Slider*) override {}
    // Names are stored as text, so the log stays readable after the view is gone and shows how the
    // X and Y gestures nest.
    void sliderDragStarted (juce::Slider* s) override { events.push_back ("start " + s->getName().toStdString()); }
    void sliderDragEnded (juce::Slider* s) override { events.push_back ("end " + s->getName().toStdString()); }
    std::vector<std::string> events;
};

/** A view of the grain cloud panel's size on two plain 0..1 sliders at 0.5. */
struct GrainCloudViewTest : ::testing::Test
{
    // The sliders get their range, value and listener before the view is built on them. The
    // initial value is set without notification, so the log starts empty.
    GrainCloudViewTest()
    {
        for (auto* s : { &x, &y })
        {
            s->setRange (0.0, 1.0);
            s->setValue (0.5, juce::dontSendNotification);
            s->addListener (&log);
        }

        x.setName ("X");
        y.setName ("Y");
        view = std::make_unique<GrainCloudView> (x, y);
        view->setBounds (0, 0, 248, 157);
    }

    ~GrainCloudViewTest() override
    {
        // The view goes first: it works on the sliders, and closing its open gestures still
        // reaches the log. The log is then taken off by hand because, as the later member, it is
        // destroyed before the sliders.
        view.reset();
        x.removeListener (&log);
        y.removeListener (&log);
    }

    // Builds an event for the handle from points in view coordinates. The handle moves with the
    // dot, so its position is read anew for each event: with the handle at x 115, view x 124
    // becomes 9. The press point is shifted by the same origin, which keeps the distance between
    // the two points right.
    juce::MouseEvent handleEvent (juce::Point<float> viewPoint, juce::ModifierKeys mods, juce::Point<float> pressPoint, bool dragged)
    {
        auto& h = view->getHandle();
        const auto origin = h.getPosition().toFloat();
        return gestureEvent (h, viewPoint - origin, mods, pressPoint - origin, 1, dragged);
    }

    void press (juce::Point<float> at, juce::ModifierKeys mods = leftButton)
    {
        // Kept so that later drags report the same press point; dragTo() does not change it.
        downAt = at;
        view->getHandle().mouseDown (handleEvent (at, mods, at, false));
    }

    void dragTo (juce::Point<float> at, juce::ModifierKeys mods = leftButton)
    {
        view->getHandle().mouseDrag (handleEvent (at, mods, downAt, true));
    }

    // Reported at the press point instead of the last drag point, so values that stay put
    // afterwards show that letting go does not move the dot.
    void release() { view->getHandle().mouseUp (handleEvent (downAt, {}, downAt, false)); }

    // Sets the fields that most tests vary; layer, rate, gain and length keep the defaults of
    // Trigger.
    static GrainCloudView::Trigger trigger (float position, float pan = 0.0f, int ordinal = 0, int count = 1, int direction = 1)
    {
        GrainCloudView::Trigger t;
        t.position = position;
        t.pan = pan;
        t.ordinal = ordinal;
        t.layerCount = count;
        t.direction = direction;
        return t;
    }

    /** A live sprite made from a trigger, at time 0. */
    GrainCloudView::TriggerSprite spriteFor (const GrainCloudView::Trigger& t)
    {
        view->addTrigger (t, 0.0);
        // The newest sprite sits one slot before the next free one. Adding numSprites first keeps
        // the index from going negative: with 384 slots and next at 0, (0 + 384 - 1) % 384 is 383.
        // The sprite is returned as a copy, so later triggers cannot change it.
        return view->getSprites()[(size_t) ((view->getNextSprite() + GrainCloudView::numSprites - 1) % GrainCloudView::numSprites)];
    }

    juce::Slider x, y;
    GestureLog log;
    std::unique_ptr<GrainCloudView> view;
    juce::Point<float> downAt;
};

TEST_F (GrainCloudViewTest, TheDotSitsOnThePadAtTheSlidersProportions)
{
    const float i = GrainCloudView::padInset (248.0f, 157.0f);
    // The inset is 7.85 px here, which leaves a pad of 232.3 by 141.3 px.
    EXPECT_FLOAT_EQ (i, 0.05f * 157.0f);
    const float padW = 248.0f - 2.0f * i, padH = 157.0f - 2.0f * i;

    EXPECT_EQ (view->getHandle().getName(), "Cloud XY handle");
    EXPECT_EQ (view->getHandle().getWidth(), 18);
    // Y is measured up from the pad's bottom because screen y grows downwards. At 0.5 the dot's x
    // is 7.85 + 116.15 = 124. Both coordinates are rounded to whole pixels.
    EXPECT_EQ (view->dotCentre(), juce::Point<float> ((float) juce::roundToInt (i + 0.5f * padW),
                                                      (float) juce::roundToInt (i + padH - 0.5f * padH)));

    x.setValue (0.0, juce::sendNotificationSync);
    y.setValue (1.0, juce::sendNotificationSync);
    EXPECT_EQ (view->dotCentre(), juce::Point<float> ((float) juce::roundToInt (i), (float) juce::roundToInt (i)))
        << "X 0 and Y 1 put the dot at the top left of the pad";

    // Value 1 in a range of 0 to 4 is proportion 0.25, so x is 7.85 + 58.075, which rounds to 66.
    x.setRange (0.0, 4.0);
    x.setValue (1.0, juce::sendNotificationSync);
    EXPECT_EQ (view->dotCentre().x, (float) juce::roundToInt (i + 0.25f * padW)) << "the proportion, not the value, places the dot";
}

TEST_F (GrainCloudViewTest, DraggingTheDotMovesBothSlidersInOneGesture)
{
    // The offset shows up in the tolerances below: if the dot jumped to the pointer, 3 px of 232.3
    // would be an error of 0.013 in X and 2 px of 141.3 one of 0.014 in Y, both beyond 0.01.
    const auto start = view->dotCentre() + juce::Point<float> (3.0f, -2.0f);   // off-centre grab
    press (start);
    EXPECT_EQ (log.events, (std::vector<std::string> { "start X", "start Y" }));
    EXPECT_TRUE (view->isHandleGestureOpen (0) && view->isHandleGestureOpen (1));

    const auto pad = view->padBounds();
    // A quarter of the pad to the right takes X from 0.5 to 0.75; a tenth of it upwards, a
    // negative y, takes Y from 0.5 to 0.6.
    dragTo (start + juce::Point<float> (pad.getWidth() * 0.25f, -pad.getHeight() * 0.1f));
    EXPECT_NEAR (x.getValue(), 0.75, 0.01);
    EXPECT_NEAR (y.getValue(), 0.6, 0.01);

    release();
    // The gestures nest: X opens first and closes last.
    EXPECT_EQ (log.events, (std::vector<std::string> { "start X", "start Y", "end Y", "end X" }));
    EXPECT_FALSE (view->isHandleGestureOpen (0) || view->isHandleGestureOpen (1));

    dragTo (start);
    EXPECT_NEAR (x.getValue(), 0.75, 0.01) << "a drag without an open gesture does nothing";
}

TEST_F (GrainCloudViewTest, ShiftDragsATenthAsFarAndThePadEdgesClampWithoutLosingTheGrab)
{
    const auto start = view->dotCentre();
    const auto pad = view->padBounds();
    press (start);

    const juce::ModifierKeys shiftLeft (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::shiftModifier);
    // With shift, 100 px of pointer travel count as 10, so X goes to about 0.5 + 10 / 232.3 =
    // 0.543.
    dragTo (start + juce::Point<float> (100.0f, 0.0f), shiftLeft);
    EXPECT_NEAR (x.getValue(), 0.5 + 10.0 / pad.getWidth(), 0.005);

    // Shift released: the dot continues from where it is at full speed.
    dragTo (start + juce::Point<float> (110.0f, 0.0f));
    // Only the last 10 px are at full speed, giving 10 + 10 = 20. Scaling the whole distance from
    // the press would make the dot jump to 110 px when shift is let go.
    EXPECT_NEAR (x.getValue(), 0.5 + 20.0 / pad.getWidth(), 0.005);

    // The value stops at the edge while the travelled distance runs on: 20 + 4890 = 4910 px in X.
    // Going back takes off the same 4890 and lands on 20 again. Adding up clamped positions would
    // lose that.
    dragTo (start + juce::Point<float> (5000.0f, 5000.0f));
    EXPECT_EQ (x.getValue(), 1.0);
    EXPECT_EQ (y.getValue(), 0.0);

    dragTo (start + juce::Point<float> (110.0f, 0.0f));
    EXPECT_NEAR (x.getValue(), 0.5 + 20.0 / pad.getWidth(), 0.005) << "coming back returns to the same place";
    EXPECT_NEAR (y.getValue(), 0.5, 0.005);
    release();
}

TEST_F (GrainCloudViewTest, OnlyALeftPressOnTheDotDrags)
{
    // The right press must not open a gesture, so the left-button drag that follows has nothing to
    // move.
    press (view->dotCentre(), rightButton);
    EXPECT_TRUE (log.events.empty());
    dragTo (view->dotCentre() + juce::Point<float> (40.0f, 0.0f));
    EXPECT_EQ (x.getValue(), 0.5);

    view->mouseDown (mouseEvent (*view, { 10.0f, 10.0f }, leftButton));
    view->mouseUp (mouseEvent (*view, { 10.0f, 10.0f }, {}));
    EXPECT_EQ (x.getValue(), 0.5) << "clicking the view outside the dot changes nothing";
    EXPECT_EQ (y.getValue(), 0.5);
}

TEST_F (GrainCloudViewTest, ASecondPressAndTheDestructorCloseOpenGestures)
{
    press (view->dotCentre());
    // No release came in between. The open pair is ended before a new one starts, so the sliders
    // never see two starts in a row.
    press (view->dotCentre());
    EXPECT_EQ (log.events, (std::vector<std::string> { "start X", "start Y", "end Y", "end X", "start X", "start Y" }));

    // Destroying the view in the middle of a drag must still end both gestures, as the sliders
    // live on. The log is still attached and takes the last two events.
    view.reset();
    EXPECT_EQ (log.events.size(), 8u);
    EXPECT_EQ (log.events[6], "end Y");
    EXPECT_EQ (log.events[7], "end X");
}

TEST_F (GrainCloudViewTest, TriggersAreClampedAndLiveByTheirLength)
{
    struct Case
    {
        float lengthMs;
        float expectedLength;
        float expectedLife;
    };

    // Length is kept within 20 to 5000 ms, and life is not proportional to it: a 20 ms grain is
    // still shown for 220 ms, a 5000 ms one for only 1600 ms. The third case lies between the
    // limits, so its length passes unchanged.
    for (const auto& c : { Case { 10.0f, 20.0f, 220.0f }, Case { 9000.0f, 5000.0f, 1600.0f }, Case { 1000.0f, 1000.0f, 620.0f } })
    {
        auto t = trigger (0.5f);
        t.lengthMs = c.lengthMs;
        const auto s = spriteFor (t);
        EXPECT_EQ (s.lengthMs, c.expectedLength);
        EXPECT_FLOAT_EQ (s.lifeMs, c.expectedLife);
    }

    GrainCloudView::Trigger wild;
    wild.layer = 4;
    wild.layerCount = 0;
    wild.ordinal = 7;
    wild.position = 1.5f;
    wild.pan = -3.0f;
    wild.rate = 100.0f;
    wild.gain = 9.0f;
    wild.direction = -5;
    const auto s = spriteFor (wild);
    // The count is raised to 1 before the ordinal is limited by it, since an ordinal must stay
    // below the count: with one layer only 0 is left.
    EXPECT_EQ (s.layerCount, 1);
    EXPECT_EQ (s.ordinal, 0);
    EXPECT_EQ (s.position, 1.0f);
    EXPECT_EQ (s.pan, -1.0f);
    EXPECT_EQ (s.rate, 64.0f);
    EXPECT_EQ (s.gain, 2.0f);
    EXPECT_EQ (s.direction, -1);
    EXPECT_TRUE (s.alive);
    // The seed is built from the limited position 1 and pan -1, from layer + 1 = 5, and from the
    // slot number after the add. This is the fourth trigger, so that term is 0.73 * 4 = 2.92 and
    // the seed is 1126.57. The slot term gives equal triggers in different slots different seeds.
    EXPECT_FLOAT_EQ (s.seed, 1.0f * 31.91f + 5.0f * 97.17f - 13.11f + 619.0f + 0.73f * (float) view->getNextSprite());
}

TEST_F (GrainCloudViewTest, TheRingOverwritesTheOldestSlotWithoutAllocating)
{
    const auto allocations = countAllocations ([this]
    {
        // Exactly one full round of the ring, so the next slot is back at 0. The sprites live in
        // fixed storage, and adding one must not touch the heap.
        for (int k = 0; k < GrainCloudView::numSprites; ++k)
            view->addTrigger (trigger (0.1f), 1000.0);
    });
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (view->getNextSprite(), 0);

    auto t = trigger (0.9f);
    t.layer = 3;
    // Only 1 ms after the first round, far less than a sprite's life, so slot 0 is certainly still
    // alive when it is overwritten.
    view->addTrigger (t, 1001.0);
    EXPECT_EQ (view->getSprites()[0].layer, 3) << "the 385th trigger reuses slot 0 while it is still alive";
    EXPECT_EQ (view->getSprites()[0].bornMs, 1001.0);
    EXPECT_EQ (view->getNextSprite(), 1);
}

TEST_F (GrainCloudViewTest, ExpiredSpritesAreRetiredAndNotDrawn)
{
    auto t = trigger (0.5f);
    t.lengthMs = 10.0f;   // life 220 ms
    view->addTrigger (t, 0.0);
    t.lengthMs = 5000.0f; // life 1600 ms
    view->addTrigger (t, 0.0);

    // A reference into the view, so the `alive` flags below show what retiring did.
    const auto& sprites = view->getSprites();
    EXPECT_TRUE (GrainCloudView::spriteShapeAt (sprites[0], 100.0, 248.0f, 157.0f, {}).visible);
    // Life includes its start and excludes its end: at an age of exactly 220 ms the sprite is
    // already gone.
    EXPECT_FALSE (GrainCloudView::spriteShapeAt (sprites[0], 220.0, 248.0f, 157.0f, {}).visible);
    EXPECT_FALSE (GrainCloudView::spriteShapeAt (sprites[0], -1.0, 248.0f, 157.0f, {}).visible) << "born in the future";

    // The result tells whether any sprite is still alive, not whether one was retired: both calls
    // retire one, but only the first leaves another living.
    EXPECT_TRUE (view->retireExpiredSprites (220.0));
    EXPECT_FALSE (sprites[0].alive);
    EXPECT_TRUE (sprites[1].alive);
    EXPECT_FALSE (view->retireExpiredSprites (1600.0));
    EXPECT_FALSE (sprites[1].alive);
}

TEST_F (GrainCloudViewTest, EachLoadedLayerFliesInItsOwnSector)
{
    const float w = 248.0f, h = 157.0f;
    // Turns a shape's angle into degrees clockwise from the top. Screen y points down, so angles
    // already grow clockwise from the right, and a quarter turn moves zero to the top. Adding 720
    // before fmod keeps negative angles positive: -pi gives -90 + 720 = 630, then 270, which is
    // left.
    const auto clockwiseFromTop = [] (float angle)
    {
        float degrees = juce::radiansToDegrees (angle + pi / 2.0f);
        return std::fmod (degrees + 720.0f, 360.0f);
    };

    // One loaded layer: the start position goes round the whole circle.
    const auto right = GrainCloudView::spriteShapeAt (spriteFor (trigger (0.25f)), 100.0, w, h, { 124.0f, 79.0f });
    const auto left = GrainCloudView::spriteShapeAt (spriteFor (trigger (0.75f)), 100.0, w, h, { 124.0f, 79.0f });
    EXPECT_GT (right.end.x, w) << "position 0.25 flies out to the right";
    EXPECT_NEAR (right.end.y, h / 2.0f, 1.0f);
    EXPECT_LT (left.end.x, 0.0f) << "position 0.75 to the left";

    // Three loaded layers: the second one keeps between 129.6 and 230.4 degrees.
    for (float position : { 0.0f, 0.3f, 1.0f })
        for (float pan : { -1.0f, 0.0f, 1.0f })
        {
            // Three layers share the circle in sectors of 120 degrees, so ordinal 1 owns 120 to
            // 240. The limits leave 9.6 degrees free on each side, a visible gap between
            // neighbours. The extremes of position and pan together must not cross it.
            const auto shape = GrainCloudView::spriteShapeAt (spriteFor (trigger (position, pan, 1, 3)), 100.0, w, h, {});
            const float a = clockwiseFromTop (shape.angle);
            EXPECT_GE (a, 129.6f - 1.0e-3f) << position << " " << pan;
            EXPECT_LE (a, 230.4f + 1.0e-3f) << position << " " << pan;
        }
}

TEST_F (GrainCloudViewTest, ForwardGrainsLeaveTheDotAndReversedOnesArriveAtIt)
{
    const float w = 248.0f, h = 157.0f;
    const juce::Point<float> dot (124.0f, 79.0f);
    const auto forward = spriteFor (trigger (0.25f, 0.0f, 0, 1, 1));
    const auto reversed = spriteFor (trigger (0.25f, 0.0f, 0, 1, -1));
    const float life = forward.lifeMs;

    // Sampled just inside both ends of the life, since a sprite at its full age is no longer
    // visible.
    const auto fEarly = GrainCloudView::spriteShapeAt (forward, 0.001, w, h, dot);
    const auto fLate = GrainCloudView::spriteShapeAt (forward, life - 0.001, w, h, dot);
    EXPECT_LT (fEarly.head.getDistanceFrom (dot), 0.1f);
    EXPECT_GT (fLate.head.x, w) << "ends beyond the rim";

    const auto rEarly = GrainCloudView::spriteShapeAt (reversed, 0.001, w, h, dot);
    const auto rLate = GrainCloudView::spriteShapeAt (reversed, life - 0.001, w, h, dot);
    EXPECT_GT (rEarly.head.x, w) << "comes in from beyond the rim";
    EXPECT_LT (rLate.head.getDistanceFrom (dot), 0.1f);

    const auto middle = GrainCloudView::spriteShapeAt (forward, life / 2.0, w, h, dot);
    EXPECT_GT (middle.intensity, fEarly.intensity) << "the envelope peaks mid-life";
    EXPECT_GT (middle.headRadius, fEarly.headRadius) << "a forward head grows as it flies";
    // The same holds for the path as a whole: halfway along, a forward tail is still nearer to the
    // dot it left.
    EXPECT_LT (middle.tail.getDistanceFrom (dot), middle.head.getDistanceFrom (dot)) << "the tail trails the head";
}

TEST_F (GrainCloudViewTest, ThePlaybackRateBendsThePath)
{
    const float w = 248.0f, h = 157.0f;
    // The largest bend in this view: 0.43 * 157 * 0.34, about 22.95 px.
    const float fullBend = 0.43f * h * 0.34f;

    // Measures how far the curve's control point lies off the straight line from start to end. The
    // sign gives the side: for a path to the right, positive is down the screen.
    const auto offsetFor = [&] (float rate)
    {
        auto t = trigger (0.25f);
        t.rate = rate;
        const auto shape = GrainCloudView::spriteShapeAt (spriteFor (t), 10.0, w, h, { 124.0f, 79.0f });
        const auto mid = (shape.start + shape.end) * 0.5f;
        const auto along = (shape.end - shape.start) / shape.start.getDistanceFrom (shape.end);
        const auto off = shape.control - mid;
        return off.x * -along.y + off.y * along.x;   // signed distance along the perpendicular
    };

    EXPECT_NEAR (offsetFor (1.0f), 0.0f, 1.0e-3f);
    EXPECT_NEAR (offsetFor (4.0f), fullBend, 1.0e-2f);
    // The bend follows octaves, not the plain rate: 4 is two octaves up and 0.25 two down, so they
    // bend equally far to opposite sides. Rate 64 is six octaves up and is held at the same limit.
    EXPECT_NEAR (offsetFor (0.25f), -fullBend, 1.0e-2f);
    EXPECT_NEAR (offsetFor (64.0f), fullBend, 1.0e-2f) << "two octaves are the full bend";
}

TEST_F (GrainCloudViewTest, HashValuesStayInTheUnitInterval)
{
    // Negative and fractional inputs are included because a fraction taken by cutting towards zero
    // would come out negative for them.
    for (float v : { -1000.0f, -3.7f, 0.0f, 2.0f, 619.5f, 123456.0f })
    {
        const float r = GrainCloudView::hash01 (v);
        EXPECT_GE (r, 0.0f);
        EXPECT_LE (r, 1.0f);
    }
}

TEST_F (GrainCloudViewTest, PaintingShowsTheDotAndTheSprites)
{
    // Spreads 50 sprites over positions 0 to 0.98, three layers and both directions, so one paint
    // runs through forward and reversed shapes in all three sectors.
    for (int k = 0; k < 50; ++k)
        view->addTrigger (trigger ((float) k / 50.0f, 0.0f, k % 3, 3, k % 2 == 0 ? 1 : -1));

    juce::Image image (juce::Image::ARGB, 248, 157, true);
    {
        juce::Graphics g (image);
        view->paintEntireComponent (g, false);
    }

    const auto dot = view->dotCentre();
    EXPECT_GT (image.getPixelAt ((int) dot.x, (int) dot.y).getBrightness(), 0.6f) << "the handle's dot";
    // The corner lies outside the pad, which starts 7.85 px in, so the background has to cover the
    // whole view and not only the pad.
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 255) << "the view is opaque";

    // A second frame reuses the scaled reticle and does not fail.
    juce::Graphics g (image);
    view->paintEntireComponent (g, false);
}
} // namespace
} // namespace nalvo
