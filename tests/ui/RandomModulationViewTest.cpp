/*
 * Feeds hand-made draw records into the view and checks what its ring keeps, where the plot places
 * them and what gets painted. appendDraw turns a record's engine time into view time by the last
 * pair given to advanceClock, which also lets old records expire. A record is kept only if its
 * serial equals the slot's restart count, so tests stamp records with revision() at the moment of
 * appending. Changes to the model clear the ring through resetHistoryIfConfigChanged or through
 * the model's notification timer.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KitTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "support/AllocationCounter.h"
#include "support/TestEnvironment.h"
#include "ui/modulation/RandomModulationView.h"

namespace nalvo
{
namespace
{
using namespace test;

constexpr domain::ModulatorId randomSlot = 6;
constexpr ModulationTarget target = 13;   // "fracture_magnify"

/** The default random source (slot 6) routed to one target, selected and focused, under a
    300 x 200 view: its plot is (24, 17, 267, 155). The view's clock is at 100 s, the engine's
    at 10 s. */
struct RandomViewTest : ::testing::Test
{
    RandomViewTest()
    {
        model.addAssignment ({ randomSlot, target });
        selection.setSelectedSource (randomSlot);
        selection.setFocusedTarget (target);
        view = std::make_unique<RandomModulationView> (model, selection);
        view->setBounds (0, 0, 300, 200);
        // Pairs the two clocks: until the next call an engine time t is the view time t + 90.
        view->advanceClock (10.0, 100.0);
    }

    ~RandomViewTest() override
    {
        // The view goes first, so that messages still queued are delivered while the processor and
        // the environment exist.
        view.reset();
        pumpMessages();
    }

    RandomDrawRecord draw (double engineTime, float value, std::uint32_t serial) const
    {
        RandomDrawRecord record;
        record.time = engineTime;
        record.slot = randomSlot;
        record.serial = serial;
        record.targetMask.set (target);
        record.values[(size_t) target] = value;
        return record;
    }

    // Read afresh for each record and not stored, because a record with any other serial is
    // dropped.
    std::uint32_t revision() const { return model.getModulatorConfig (randomSlot).restartCount; }
    std::uint64_t stored() const { return view->getRing (randomSlot).count; }

    void setTrigger (int trigger, float smooth)
    {
        auto settings = model.getModulatorConfig (randomSlot).random;
        settings.trigger = trigger;
        settings.smooth = smooth;
        model.setRandomSettings (randomSlot, settings);
        // Runs the check at once, so a test need not wait for the model's notification.
        view->resetHistoryIfConfigChanged (randomSlot);
    }

    juce::Image render()
    {
        juce::Image image (juce::Image::ARGB, 300, 200, true);
        juce::Graphics g (image);
        // Paints the child components too, unlike a direct call of paint.
        view->paintEntireComponent (g, false);
        return image;
    }

    // The order of these members matters: the environment stands before the processor is built and
    // outlasts it, and `model` refers into the processor.
    ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    ModulationModel& model = processor.getModulationModel();
    ModulationSelection selection;
    std::unique_ptr<RandomModulationView> view;
};

TEST_F (RandomViewTest, EngineTimesAreCarriedOntoTheViewsClockAndNeverPastNow)
{
    view->appendDraw (draw (9.5, 0.2f, revision()), 100.0);
    view->appendDraw (draw (10.5, 0.4f, revision()), 100.0);   // rendered after the last anchor
    ASSERT_EQ (stored(), 2u);

    const auto& ring = view->getRing (randomSlot);
    EXPECT_DOUBLE_EQ (ring.oldest (0).time, 99.5);
    // 10.5 would become 100.5, which is later than the view's now, so it is held at 100.
    EXPECT_DOUBLE_EQ (ring.oldest (1).time, 100.0);
    EXPECT_FLOAT_EQ (view->xForTime (ring.oldest (1).time), 24.0f + 267.0f) << "drawn on the right edge";
    // Half a second old in a window of two seconds: 1 - 0.5 / 2 = 0.75 of the width.
    EXPECT_FLOAT_EQ (view->xForTime (ring.oldest (0).time), 24.0f + 267.0f * 0.75f);
}

TEST_F (RandomViewTest, DrawsLeaveTwoSecondsAfterTheyWereMade)
{
    view->appendDraw (draw (10.0, 0.2f, revision()), 100.0);
    view->advanceClock (11.0, 101.0);
    EXPECT_EQ (stored(), 1u);

    // Only the view's clock moves on here. The draw sits at 100, and an age of exactly two seconds
    // already removes it.
    view->advanceClock (11.0, 102.0);
    EXPECT_EQ (stored(), 0u);

    // Engine time 11 is now paired with 102, so 8.0 becomes 99.0, three seconds old on arrival.
    view->appendDraw (draw (8.0, 0.2f, revision()), 102.0);
    EXPECT_EQ (stored(), 0u) << "already older than the window";
}

TEST_F (RandomViewTest, RecordsOfAnotherConfigurationOrABypassedSourceAreDropped)
{
    view->appendDraw (draw (10.0, 0.2f, revision() + 1), 100.0);
    EXPECT_EQ (stored(), 0u);

    view->appendDraw (draw (10.0, 0.2f, revision()), 100.0);
    EXPECT_EQ (stored(), 1u);

    model.setModulatorBypassed (randomSlot, true);
    view->appendDraw (draw (10.0, 0.3f, revision()), 100.0);
    EXPECT_EQ (stored(), 0u) << "bypassing empties the ring and drops new records";

    RandomDrawRecord foreign = draw (10.0, 0.2f, 0);
    foreign.slot = 14;
    view->appendDraw (foreign, 100.0);   // ignored, not out of bounds
}

TEST_F (RandomViewTest, ChangingTheTriggerOrTurningEvolutionOnClearsTheHistory)
{
    view->appendDraw (draw (10.0, 0.2f, revision()), 100.0);
    setTrigger (2, 0.0f);
    EXPECT_EQ (stored(), 0u);

    view->appendDraw (draw (10.0, 0.2f, revision()), 100.0);
    ASSERT_EQ (stored(), 1u);
    auto evolution = model.getModulatorConfig (randomSlot).evolution;
    evolution.enabled = true;
    model.setEvolutionSettings (randomSlot, evolution);
    // Called by hand, since no message loop runs here to fire the timer.
    model.getNotifications().timerCallback();   // the subscription checks the slot
    EXPECT_EQ (stored(), 0u);
}

TEST_F (RandomViewTest, TheRingKeepsTheNewest512)
{
    // The draws land between 99.0 and 99.6, well inside the window, so only the ring's capacity
    // can remove any.
    for (int i = 0; i < 600; ++i)
        view->appendDraw (draw (9.0 + i * 0.001, (float) i / 600.0f, revision()), 100.0);

    const auto& ring = view->getRing (randomSlot);
    EXPECT_EQ (ring.count, 512u);
    // 600 - 512 = 88 draws were overwritten, so the oldest one left is number 88.
    EXPECT_FLOAT_EQ (ring.oldest (0).record.values[(size_t) target], 88.0f / 600.0f);
    EXPECT_FLOAT_EQ (ring.oldest (511).record.values[(size_t) target], 599.0f / 600.0f);
}

TEST_F (RandomViewTest, UnipolarRoutesPlotTheMagnitude)
{
    model.setUnipolar ({ randomSlot, target }, true);
    // The sign is dropped: 0.6 of the height above the bottom, y = 79. As a bipolar value below,
    // -0.6 maps to (-0.6 + 1) / 2 = 0.2 of the height, y = 141, and NaN falls back to the middle.
    EXPECT_FLOAT_EQ (view->yForValue (-0.6f, true), 17.0f + 155.0f - 0.6f * 155.0f);
    EXPECT_FLOAT_EQ (view->yForValue (-0.6f, false), 17.0f + 155.0f - 0.2f * 155.0f);
    EXPECT_FLOAT_EQ (view->yForValue (std::numeric_limits<float>::quiet_NaN(), false), 17.0f + 155.0f / 2.0f);
}

TEST_F (RandomViewTest, CyclicUnsmoothedTracesAreStaircases)
{
    struct Case
    {
        float smooth;
        bool staircase;
    };

    // The expected heights below are bipolar, so the route must be bipolar too.
    model.setUnipolar ({ randomSlot, target }, false);

    for (const auto& c : { Case { 0.0f, true }, Case { 0.5f, false } })
    {
        // Trigger 0 comes first because the second pass starts with trigger 2 already set, and
        // setting it again would be no trigger change.
        setTrigger (0, c.smooth);   // a trigger change empties the ring
        setTrigger (2, c.smooth);
        ASSERT_EQ (stored(), 0u);
        // Taken with the same settings as the traced picture, so that the two differ by the trace
        // alone.
        const auto empty = render();
        view->appendDraw (draw (9.0, 0.8f, revision()), 100.0);
        view->appendDraw (draw (9.6, 0.2f, revision()), 100.0);
        const auto traced = render();
        ASSERT_EQ (stored(), 2u);
        ASSERT_EQ (model.getModulatorConfig (randomSlot).random.trigger, 2);

        const auto& ring = view->getRing (randomSlot);
        const float x1 = view->xForTime (ring.oldest (0).time), x2 = view->xForTime (ring.oldest (1).time);
        const float y1 = view->yForValue (0.8f, false), y2 = view->yForValue (0.2f, false);
        const auto changed = [&] (float x, float y)
        { return empty.getPixelAt (juce::roundToInt (x), juce::roundToInt (y)) != traced.getPixelAt (juce::roundToInt (x), juce::roundToInt (y)); };

        // The draws lie at x = 157.5 and 237.6. Halfway between them a staircase is still at the
        // first height, while a smoothed trace has left it and passes through the middle height.
        EXPECT_EQ (changed ((x1 + x2) / 2.0f, y1), c.staircase) << "smooth " << c.smooth;
        EXPECT_EQ (changed ((x1 + x2) / 2.0f, (y1 + y2) / 2.0f), ! c.staircase) << "smooth " << c.smooth;
        EXPECT_TRUE (changed (x2 + 1.0f, y2)) << "the newest draw's dot";
    }
}

// The traces move with every display frame: painting them, as dots or as lines, must not
// touch the heap once the first paint at a size drew the frame.
TEST_F (RandomViewTest, TracesPaintWithoutTheHeap)
{
    struct Case
    {
        int trigger;
        float smooth;
    };

    for (const auto& c : { Case { 0, 0.0f }, Case { 2, 0.0f }, Case { 2, 0.5f } })
    {
        setTrigger (c.trigger == 0 ? 2 : 0, c.smooth);   // a trigger change empties the ring
        setTrigger (c.trigger, c.smooth);

        // The draws span 8.5 to 10.06, so the oldest is 1.5 s old and the last two are held at the
        // present.
        for (int i = 0; i < 40; ++i)
            view->appendDraw (draw (8.5 + i * 0.04, (float) (i % 7) / 7.0f, revision()), 100.0);

        for (const float scale : { 1.0f, 2.0f })
        {
            juce::Image image (juce::Image::ARGB, (int) (300 * scale), (int) (200 * scale), true);
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale (scale));
            // Not counted, because the first paint at each scale may allocate.
            view->paint (g);
            EXPECT_EQ (countAllocations ([&] { view->paint (g); }), 0) << "trigger " << c.trigger << " smooth " << c.smooth;
        }
    }
}

TEST_F (RandomViewTest, ClicksRightOfTheProbabilityCurveReachTheHistory)
{
    // JUCE finds no component at a point while the view is hidden.
    view->setVisible (true);
    // Both points lie inside the plot. The probability editor overlaps it, but must leave the
    // mouse to the view away from its curve.
    EXPECT_EQ (view->getComponentAt (250, 100), view.get());
    EXPECT_EQ (view->getComponentAt (40, 100), &view->getProbabilityEditor());
}
} // namespace
} // namespace nalvo
