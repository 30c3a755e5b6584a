/*
 * Plays mouse and wheel gestures on a range strip and checks what they write to the modulation
 * model, the parameter and the undo history. A gesture goes through press, drag and release in
 * that order, since the press stores the x that the other two pass on as the press point. Tests
 * that set up a route clear the history afterwards, so the undo steps they count come from the
 * gesture alone. The model does not update the strip by itself here: tests call a refresh or set a
 * source first. The last tests feed live values from a display table and paint the moving marker.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ParameterHost.h"
#include "ui/modulation/ModulationRangeControl.h"

namespace nalvo
{
namespace
{
using namespace test;

/** A range strip 100 wide for slot 6 (the default random modulator) on target 13,
    "fracture_magnify": maximum depth and unit 2, no wrap. The parameter sits at 0.5, so the
    base marker is at x 50 and one modulation unit spans half the scale. */
struct RangeControlTest : ::testing::Test
{
    static constexpr ModulationTarget target = 13;
    static constexpr float y = 10.0f;

    // The history is cleared last, because setting the parameter must not count as a step in the
    // tests. The handle is dereferenced unchecked, which relies on slot 6 being filled in the
    // default state.
    RangeControlTest()
    {
        parameter().setValueNotifyingHost (0.5f);
        control.setBounds (0, 0, 100, 20);
        control.setSource (*model.getHandle (6));
        undoManager.clearUndoHistory();
    }

    juce::RangedAudioParameter& parameter() { return host.parameter ("fracture_magnify"); }
    ModulationAssignment route() const { return { 6, target }; }

    // Writes to the model directly, so the strip has to be refreshed before a press can find the
    // new ends. Clearing the history afterwards keeps this setup out of the step counts.
    void setRoute (ModulationRange range)
    {
        model.setRange (route(), range);
        control.refresh();
        undoManager.clearUndoHistory();
    }

    // Remembers x as the press point for the drag and release that follow, so a drag without a
    // press would use an old one.
    void press (float x, juce::ModifierKeys mods = left, int clicks = 1)
    {
        pressX = x;
        control.mouseDown (gestureEvent (control, { x, y }, mods, { x, y }, clicks));
    }

    void drag (float x, float toY = y, juce::ModifierKeys mods = left)
    {
        control.mouseDrag (gestureEvent (control, { x, toY }, mods, { pressX, y }, 1, true));
    }

    // Reports the press position even after a drag. The expected values hold only if the release
    // does not move anything itself.
    void release() { control.mouseUp (gestureEvent (control, { pressX, y }, none, { pressX, y })); }

    // Takes the strip as an argument because one test turns the wheel over a second strip on
    // another target.
    void wheel (float deltaY, juce::ModifierKeys mods, ModulationRangeControl& c)
    {
        c.mouseWheelMove (gestureEvent (c, { 50.0f, y }, mods, { 50.0f, y }, 1, false, nextWheelTime()),
                          wheelDetails (deltaY));
    }

    juce::StringArray steps() const { return undoManager.getUndoDescriptions(); }

    ParameterHost host;
    juce::UndoManager& undoManager = host.undoManager;
    ModulationModel model { host.parameters, host.undoManager };
    // Declared after the host and the model that it refers to, so it is destroyed before them.
    ModulationRangeControl control { host.parameters, model, target };
    float pressX = 0.0f;
};

// With 4 px free on both sides of 100, the scale is x = 4 + value * 92, so 0.5 lies at 4 + 46 =
// 50. Positions in the margins clamp: x 2 gives 0 and x 99 gives 1.
TEST_F (RangeControlTest, TheScaleKeepsFourPixelsFreeAtEachEnd)
{
    struct Case
    {
        float value, x;
    };

    for (const auto& c : { Case { 0.0f, 4.0f }, Case { 0.5f, 50.0f }, Case { 1.0f, 96.0f } })
    {
        EXPECT_FLOAT_EQ (control.xForValue (c.value), c.x);
        EXPECT_FLOAT_EQ (control.valueForX (c.x), c.value);
    }

    EXPECT_EQ (control.valueForX (2.0f), 0.0f);
    EXPECT_EQ (control.valueForX (99.0f), 1.0f);
}

TEST_F (RangeControlTest, ConstructionNamesTheStripAndShowsTheTarget)
{
    EXPECT_EQ (control.getName(), ModulationModel::getTargetInfo (target).displayName + " modulation range");
    EXPECT_TRUE (control.getTooltip().startsWith ("Base value and modulation depth."));
    EXPECT_FLOAT_EQ (control.getDisplay().baseValue, 0.5f);
    EXPECT_TRUE (control.getDisplay().otherRanges.empty());
}

// 56 is 6 px from the marker at 50 and still grabs it. The value moves by the distance dragged, 10
// / 92, or about 0.109, and does not jump to the pointer: x 66 itself would stand for about 0.674.
// The host must see one begin and one end, which form one undo step, and no route may appear.
TEST_F (RangeControlTest, APressNearTheBaseMarkerDragsTheParameterAsOneGesture)
{
    GestureCounter gestures (parameter());
    press (56.0f);
    ASSERT_TRUE (control.isBaseDragActive());
    drag (66.0f);
    release();

    EXPECT_NEAR (parameter().getValue(), 0.5f + 10.0f / 92.0f, 1.0e-4f);
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);
    EXPECT_FALSE (control.isBaseDragActive());
    EXPECT_FALSE (model.hasAssignment (route()));
    EXPECT_EQ (steps().size(), 1);
}

TEST_F (RangeControlTest, APressFurtherAwayMovesTheNearerEndToThePointer)
{
    setRoute ({ 0.0f, 0.5f });   // unipolar: 0.5 .. 0.75 on the scale
    // One pixel further than the press in the base marker test, this no longer grabs the marker.
    // The end goes to the pointer at once: x 57 is 0.576 on the scale, and the 0.076 above the
    // base times the unit 2 gives an amount of about 0.152.
    press (57.0f);
    EXPECT_FALSE (control.isBaseDragActive());
    EXPECT_NEAR (model.getAmount (route()), (control.valueForX (57.0f) - 0.5f) * 2.0f, 1.0e-4f);

    drag (78.0f);
    release();
    EXPECT_NEAR (model.getAmount (route()), (control.valueForX (78.0f) - 0.5f) * 2.0f, 1.0e-4f);
    // The jump on the press and the later move belong to one edit and undo together.
    EXPECT_EQ (steps(), juce::StringArray ("Edit Modulation"));
}

// The end lies at 4 + 0.75 * 92 = 73. A Shift press at 80 must not pull it there, hence the exact
// comparison. Dragging 10 px then moves it by 1 px to 74, an amount of about 0.522.
TEST_F (RangeControlTest, AShiftPressKeepsTheEndAndTheDragMovesItAtATenth)
{
    setRoute ({ 0.0f, 0.5f });
    const float endX = control.xForValue (0.75f);

    press (80.0f, shiftLeft);
    EXPECT_EQ (model.getAmount (route()), 0.5f);

    drag (90.0f, y, shiftLeft);
    release();
    EXPECT_NEAR (model.getAmount (route()), (control.valueForX (endX + 1.0f) - 0.5f) * 2.0f, 1.0e-4f);
}

TEST_F (RangeControlTest, ACtrlPressNearABipolarEndMovesOnlyThatEnd)
{
    setRoute ({ -0.4f, 0.4f });   // 0.3 .. 0.7 on the scale
    const float endX = control.xForValue (0.7f);

    // The press is 2 px beside the end, and that offset is kept: 10 px of movement put the end at
    // endX + 10, not under the pointer at endX + 12. The lower end stays at -0.4, where scaling
    // the depth would have moved both.
    press (endX + 2.0f, ctrlLeft);
    drag (endX + 12.0f, y, ctrlLeft);
    release();

    const auto range = model.getRange (route());
    EXPECT_FLOAT_EQ (range.min, -0.4f);
    EXPECT_NEAR (range.max, (control.valueForX (endX + 10.0f) - 0.5f) * 2.0f, 1.0e-4f);
}

// 10 px * 0.012 * 2 gives the 0.24 expected here, and 0.024 with Shift. A unipolar range scales
// even when the press is 1 px from its end at x 73, whereas a bipolar end that close would be
// grabbed.
TEST_F (RangeControlTest, ACtrlDragElsewhereScalesTheDepthVertically)
{
    struct Case
    {
        const char* name;
        ModulationRange route;
        float pressAtX;
        juce::ModifierKeys mods;
        float expectedAmount;
    };

    // 10 px up adds 0.012 of the maximum depth (2) per pixel; Shift a tenth of that.
    const Case cases[] = {
        { "bipolar, far from the ends", { -0.4f, 0.4f }, 90.0f, ctrlLeft, 0.4f + 0.24f },
        { "unipolar, next to an end", { 0.0f, 0.5f }, 74.0f, ctrlLeft, 0.5f + 0.24f },
        { "fine", { 0.0f, 0.5f }, 74.0f, ctrlShiftLeft, 0.5f + 0.024f },
    };

    for (const auto& c : cases)
    {
        setRoute (c.route);
        press (c.pressAtX, c.mods);
        drag (c.pressAtX + 30.0f, y, c.mods);   // sideways movement does not change the depth
        EXPECT_NEAR (model.getAmount (route()), c.route.max, 1.0e-5f) << c.name;
        drag (c.pressAtX, y - 10.0f, c.mods);
        release();
        EXPECT_NEAR (model.getAmount (route()), c.expectedAmount, 1.0e-4f) << c.name;
        // The sideways move, the upward move and the release still make a single step.
        EXPECT_EQ (steps().size(), 1) << c.name;
    }
}

TEST_F (RangeControlTest, ACtrlDoubleClickClearsTheRangeInOneStep)
{
    setRoute ({ 0.0f, 0.5f });
    // The first Ctrl click opens an edit and closes it without a change, which must not leave a
    // step. The one step counted below is the clearing by the second press.
    press (74.0f, ctrlLeft);
    release();
    press (74.0f, ctrlLeft, 2);
    release();

    EXPECT_EQ (model.getRange (route()), (ModulationRange { 0.0f, 0.0f }));
    EXPECT_EQ (steps(), juce::StringArray ("Edit Modulation"));
}

TEST_F (RangeControlTest, AltClickSwitchesThePolarity)
{
    setRoute ({ 0.0f, 0.5f });
    // x 20 is well away from both the base marker and the range, so the Alt click does not need to
    // hit either of them.
    press (20.0f, altLeft);
    release();

    EXPECT_FALSE (model.isUnipolar (route()));
    EXPECT_EQ (steps(), juce::StringArray ("Change Modulation Polarity"));
}

TEST_F (RangeControlTest, CtrlWheelStepsTheDepthByTheUnit)
{
    constexpr ModulationTarget pitch = 15;   // semitone unit 48
    ModulationRangeControl pitchControl (host.parameters, model, pitch);
    pitchControl.setBounds (0, 0, 100, 20);
    pitchControl.setSource (*model.getHandle (6));
    model.setRange ({ 6, pitch }, { 0.0f, 2.0f });
    undoManager.clearUndoHistory();

    // A full wheel step is 0.02 of the unit 48, which is 0.96. With Shift it is a tenth, 0.096, so
    // the depth goes from 2 to 2.96 and then to 2.864. The two turns stay separate undo steps, and
    // a turn without Ctrl adds none.
    wheel (1.0f, ctrlOnly, pitchControl);
    EXPECT_NEAR (model.getAmount ({ 6, pitch }), 2.96f, 1.0e-4f);
    wheel (-1.0f, ctrlShift, pitchControl);
    EXPECT_NEAR (model.getAmount ({ 6, pitch }), 2.864f, 1.0e-4f);
    EXPECT_EQ (steps().size(), 2);

    wheel (1.0f, none, pitchControl);
    EXPECT_EQ (steps().size(), 2);
}

TEST_F (RangeControlTest, GesturesOfARemovedSourceAndRightPressesAreIgnored)
{
    const auto slot = *model.addModulatorOfType (0);
    model.setRange ({ slot, target }, { 0.0f, 0.5f });
    control.setSource (*model.getHandle (slot));
    // The strip is not told about the removal and keeps a handle whose modulator is gone. Clearing
    // the history afterwards means that a step found at the end must come from one of the
    // gestures.
    model.removeModulator (slot);
    undoManager.clearUndoHistory();

    for (auto mods : { left, ctrlLeft, altLeft })
    {
        press (57.0f, mods);
        // Moves sideways and upwards at once, so an end drag and a vertical depth drag would both
        // show up.
        drag (80.0f, y - 20.0f, mods);
        release();
    }

    wheel (1.0f, ctrlOnly, control);
    control.setSource (*model.getHandle (6));
    press (57.0f, right);
    drag (80.0f, y, right);
    release();

    EXPECT_FALSE (undoManager.canUndo());
    EXPECT_EQ (parameter().getValue(), 0.5f);
}

// The Ctrl press opens an edit before the pointer has moved. Setting the same source again must
// keep that edit open and report nothing, while another source has to close it first, so that the
// rest of the drag cannot reach the new route. The count of 1 belongs to the second call alone.
TEST_F (RangeControlTest, ANewSourceFinishesTheDragAndTheSameOneChangesNothing)
{
    setRoute ({ 0.0f, 0.5f });
    int displayChanges = 0;
    control.onDisplayChanged = [&] { ++displayChanges; };

    press (80.0f, ctrlLeft);
    control.setSource (*model.getHandle (6));
    EXPECT_TRUE (control.isRangeEditOpen());

    control.setSource (*model.getHandle (0));
    EXPECT_FALSE (control.isRangeEditOpen());
    EXPECT_EQ (control.getSourceSlot(), 0);
    EXPECT_FALSE (control.getDisplay().hasAssignment);
    EXPECT_EQ (displayChanges, 1);
}

TEST_F (RangeControlTest, ChangeRecordsOfOtherSlotsAreIgnoredAndParameterMovesReBase)
{
    model.setRange ({ 0, target }, { 0.0f, 1.0f });
    ModulationNotifications::Change other { ModulationNotifications::Change::routeChanged, { 0 } };
    // The record names slot 0 only, so the strip for slot 6 leaves its display as it was, although
    // the model now holds another route on this target.
    control.refresh (other);
    EXPECT_TRUE (control.getDisplay().otherRanges.empty());
    EXPECT_FALSE (control.getDisplay().hasAssignment);

    model.setRange (route(), { 0.0f, 0.5f });
    control.refresh (ModulationNotifications::Change { ModulationNotifications::Change::routeChanged, { 6 } });
    EXPECT_TRUE (control.getDisplay().hasAssignment);

    // The route is unchanged, but its end moves with the base: 0.25 + 0.5 / 2 = 0.5. The record
    // lists no slots and must still be handled.
    parameter().setValueNotifyingHost (0.25f);
    control.refresh (ModulationNotifications::Change { ModulationNotifications::Change::parameterValue, {} });
    EXPECT_FLOAT_EQ (control.getDisplay().baseValue, 0.25f);
    EXPECT_FLOAT_EQ (control.getDisplay().rangeEnd, 0.5f);
}

//==============================================================================
TEST_F (RangeControlTest, TheLiveMarkerShowsOnlyThisRowsSource)
{
    setRoute ({ 0.0f, 0.5f });
    model.setRange ({ 0, target }, { 0.0f, 1.0f });
    ModulationRangeControl otherRow (host.parameters, model, target);
    otherRow.setSource (*model.getHandle (0));

    ModulationDisplayTable::Entry entry;
    // This is the sum of both sources, 0.5 + (0.2 + 0.6) / 2. Neither row may show it: the markers
    // belong at 0.6 and 0.8.
    entry.modulated = 0.9f;
    entry.contribution[6] = 0.2f;
    entry.contribution[0] = 0.6f;
    // The stamp has to equal the modulator's current restart count, or the contribution counts as
    // stale. The mask has one bit per slot, here for 6 and 0.
    entry.sourceStamp[6] = (std::int32_t) model.getModulatorConfig (6).restartCount;
    entry.sourceStamp[0] = (std::int32_t) model.getModulatorConfig (0).restartCount;
    entry.sourceMask = (1u << 6) | 1u;

    control.updateLiveValue (displayTableWith (target, entry));
    otherRow.updateLiveValue (displayTableWith (target, entry));
    // Each row: its own contribution over the unit 2, from the base 0.5, in steps of 1/512.
    EXPECT_EQ (control.getLiveValue(), std::optional<float> (std::round (0.6f * 512.0f) / 512.0f));
    EXPECT_EQ (otherRow.getLiveValue(), std::optional<float> (std::round (0.8f * 512.0f) / 512.0f));

    // A torn copy keeps the marker; a stale configuration removes it.
    auto torn = entry;
    torn.valid = false;
    control.updateLiveValue (displayTableWith (target, torn));
    EXPECT_TRUE (control.getLiveValue().has_value());

    auto stale = entry;
    stale.sourceStamp[6] += 1;
    control.updateLiveValue (displayTableWith (target, stale));
    EXPECT_FALSE (control.getLiveValue().has_value());

    // A bypassed route shows no marker.
    model.setAssignmentBypassed (route(), true);
    // The strip learns of the bypass through this refresh. The table entry is the valid one again,
    // so the bypass alone keeps the marker from coming back.
    control.refresh();
    control.updateLiveValue (displayTableWith (target, entry));
    EXPECT_FALSE (control.getLiveValue().has_value());
}

// The live marker moves with every display frame: painting it must not touch the heap, and a
// moved marker must leave nothing behind.
TEST_F (RangeControlTest, TheLiveMarkerPaintsWithoutTheHeap)
{
    setRoute ({ 0.0f, 1.0f });
    ModulationDisplayTable::Entry entry;
    entry.sourceStamp[6] = (std::int32_t) model.getModulatorConfig (6).restartCount;
    entry.sourceMask = 1u << 6;
    entry.modulated = 0.5f;

    for (const float scale : { 1.0f, 2.0f })
    {
        juce::Image image (juce::Image::ARGB, (int) (100 * scale), (int) (20 * scale), true);
        const auto paintWith = [&] (float contribution)
        {
            entry.contribution[6] = contribution;
            control.updateLiveValue (displayTableWith (target, entry));
            image.clear (image.getBounds());
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale (scale));
            // The count covers the paint call alone. Clearing the image and creating the graphics
            // context happen outside it and may allocate.
            return countAllocations ([&] { control.paint (g); });
        };
        // Reads a pixel 1.5 px above the middle line, where the picture is empty unless the dot is
        // there. It dereferences the live value, so a marker must be showing.
        const auto dotAt = [&] { return image.getPixelAt ((int) (control.xForValue (*control.getLiveValue()) * scale),
                                                          (int) (y * scale - 1.5f * scale)); };

        paintWith (0.6f);   // the first paint at a size may size the canvas
        EXPECT_EQ (paintWith (0.6f), 0) << scale;
        ASSERT_TRUE (control.getLiveValue().has_value());
        const auto first = dotAt();
        const auto firstX = control.xForValue (*control.getLiveValue());
        EXPECT_GT (first.getAlpha(), 0) << "the dot at " << scale;

        // The contribution flips from 0.6 to -0.6, which moves the marker from about 0.8 to 0.2,
        // or from x 78 to x 22. That is far enough for the two dots not to overlap.
        EXPECT_EQ (paintWith (-0.6f), 0) << scale;
        EXPECT_GT (dotAt().getAlpha(), 0);
        // The image was cleared before this paint, so an old dot could return only from something
        // the strip itself had kept.
        EXPECT_EQ (image.getPixelAt ((int) (firstX * scale), (int) (y * scale - 1.5f * scale)).getAlpha(), 0)
            << "the old dot stayed at " << scale;
    }
}
} // namespace
} // namespace nalvo
