/*
 * Drives the shape editor with synthetic mouse events against a real processor and checks what
 * arrives in the modulation model and on the undo stack. Positions are given in curve coordinates
 * and turned into pixels by the view itself. A drag only changes a preview inside the view; the
 * release writes it to the model as one undo step, so the tests read results from the model. One
 * fixture edits a shape source, the other the rotated probability editor of the random source in
 * slot 6. Both clear the undo history after their setup, so the step lists hold only what the test
 * did.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>

#include "KitTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "support/AllocationCounter.h"
#include "support/TestEnvironment.h"
#include "ui/modulation/ShapeModulationView.h"

namespace nalvo
{
namespace
{
using namespace test;

// Left button with ctrl held: in a point drag it switches grid snapping off, in step mode it asks
// for a bend instead of drawing.
const juce::ModifierKeys ctrlLeft { juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier };

// Builds a curve from points given as x, y, bend, handle. The count is set to 0 first so that the
// list fills the array from the start, whatever a default curve holds. The list must fit into the
// array, and resetSparePoints has to come last because it needs the final count.
ShapeCurve curveOf (std::initializer_list<ShapeCurvePoint> points)
{
    ShapeCurve curve;
    curve.count = 0;

    for (const auto& p : points)
        curve.points[(size_t) curve.count++] = p;

    curve.resetSparePoints (curve.count);
    return curve;
}

/** A real processor with a shape source in a user slot, selected, and a 300 x 200 shape view:
    its plot is x 13..287, y 26..176 (150 high). */
struct ShapeViewTest : ::testing::Test
{
    ShapeViewTest()
    {
        // The slot comes from the model, so tests use this member and no fixed number. The
        // dereference relies on a free slot, which a new processor has.
        slot = *model.addModulator ((int) ModulatorKind::shape);
        selection.setSelectedSource (slot);
        view = std::make_unique<ShapeModulationView> (model, selection, environment.folder().getChildFile ("library"), false);
        view->setBounds (0, 0, 300, 200);
        // Setup must not count as a step, or every comparison with steps() would be off.
        undoManager.clearUndoHistory();
    }

    ~ShapeViewTest() override
    {
        // The view goes first, because it works on the model and the selection; messages still
        // waiting then run without it.
        view.reset();
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    // Curve x and y run from 0 to 1, with y upwards. Values outside that range are allowed and
    // give points outside the plot.
    juce::Point<float> at (float x, float y) const { return view->curveToScreen (x, y); }

    void press (juce::Point<float> p, juce::ModifierKeys mods = leftButton) { view->mouseDown (mouseEvent (*view, p, mods)); }
    void drag (juce::Point<float> p, juce::ModifierKeys mods = leftButton) { view->mouseDrag (mouseEvent (*view, p, mods)); }
    void release (juce::Point<float> p) { view->mouseUp (mouseEvent (*view, p, juce::ModifierKeys())); }

    // Moves in four equal steps so that the view sees positions in between, as with a real mouse.
    // From x 1.5/8 to 5.5/8 the moves land on 2.5/8, 3.5/8, 4.5/8 and 5.5/8. The last move is
    // already at the target, so the release adds no movement.
    void gesture (juce::Point<float> from, juce::Point<float> to, juce::ModifierKeys mods = leftButton)
    {
        press (from, mods);
        for (int i = 1; i <= 4; ++i)
            drag (from + (to - from) * ((float) i / 4.0f), mods);
        release (to);
    }

    // Sends only the double-click event with a click count of 2, without the presses and releases
    // that a real one brings along.
    void doubleClick (juce::Point<float> p, juce::ModifierKeys mods = leftButton)
    {
        view->mouseDoubleClick (mouseEvent (*view, p, mods, juce::Time::getCurrentTime(), 2));
    }

    // Brings model and view to a known state. The timing is read after the curve has been stored,
    // so the copy written back already holds the new curve and only grid and step change. A grid
    // of 0 means off. The history is cleared last, because both writes may leave steps behind.
    void setCurve (ShapeCurve curve, int grid = 16, bool step = false)
    {
        model.setShape (slot, curve, "Test");
        auto timing = model.getModulatorConfig (slot).shape;
        timing.grid = grid;
        timing.step = step;
        model.setShapeTiming (slot, timing);
        view->refreshFromModel();
        undoManager.clearUndoHistory();
    }

    // Reads the model afresh on each call, but hands out a reference to one shared member. A later
    // call overwrites what an earlier reference shows, so a test that needs the old curve must
    // copy it.
    const ShapeCurve& stored() { return storedCopy = model.getModulatorConfig (slot).shape.curve; }
    // JUCE lists the newest step first.
    juce::StringArray steps() const { return undoManager.getUndoDescriptions(); }

    // Declaration order matters: the environment is set up before the processor and torn down
    // after it, and the two references below need the processor to exist.
    ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    ModulationModel& model = processor.getModulationModel();
    juce::UndoManager& undoManager = processor.getUndoManager();
    ModulationSelection selection;
    domain::ModulatorId slot = -1;
    std::unique_ptr<ShapeModulationView> view;
    ShapeCurve storedCopy;
};

TEST_F (ShapeViewTest, EditsOnlyASelectedShapeSource)
{
    EXPECT_TRUE (view->canEdit());
    EXPECT_EQ (view->getName(), "Shape editor");

    selection.setSelectedSource (6);   // the default random source
    EXPECT_FALSE (view->canEdit());
    EXPECT_FALSE (view->getPresetSelector().isEnabled());

    // A gesture that would move the first point of a shape source; here it must leave no undo
    // step.
    press (at (0.0f, 0.0f));
    drag (at (0.0f, 1.0f));
    release (at (0.0f, 1.0f));
    EXPECT_EQ (steps().size(), 0);
}

TEST_F (ShapeViewTest, EndPointsMoveOnlyVerticallyAndThePreviewIsWrittenOnRelease)
{
    // The first point is dragged sideways as well as up. Only the 0.8 may arrive; x has to stay 0,
    // since the curve must cover the full range from 0 to 1.
    press (at (0.0f, 0.0f));
    drag (at (0.4f, 0.8f));

    EXPECT_TRUE (view->isPreviewActive());
    EXPECT_EQ (stored().points[0].y, 0.0f) << "nothing is written before release";
    release (at (0.4f, 0.8f));

    EXPECT_EQ (stored().points[0].x, 0.0f);
    EXPECT_NEAR (stored().points[0].y, 0.8f, 0.01f);
    EXPECT_EQ (model.getShapeName (slot), "Custom");
    // Press, drag and release together make one step, however many moves came between.
    EXPECT_EQ (steps(), juce::StringArray ("Edit Shape"));

    // The last point sits at index 1, as a new source holds only the two end points. The tolerance
    // of 0.01 is about 1.5 pixels on a plot 150 high.
    gesture (at (1.0f, 1.0f), at (0.6f, 0.3f));
    EXPECT_EQ (stored().points[1].x, 1.0f);
    EXPECT_NEAR (stored().points[1].y, 0.3f, 0.01f);
}

TEST_F (ShapeViewTest, InteriorPointSnapsToTheGridUnlessCtrlAndDeletesNeighboursItPasses)
{
    const auto base = curveOf ({ { 0.0f, 0.0f, 0.0f, 0.5f }, { 0.25f, 0.5f, 0.0f, 0.5f }, { 0.5f, 0.2f, 0.0f, 0.5f },
                                 { 0.75f, 0.7f, 0.0f, 0.5f }, { 1.0f, 1.0f, 0.0f, 0.5f } });
    setCurve (base, 16);

    // 0.83 * 16 = 13.28, so x snaps to 13/16 = 0.8125. On the way the point passes its neighbours
    // at 0.5 and 0.75, which are deleted: 5 - 2 = 3 points.
    gesture (at (0.25f, 0.5f), at (0.83f, 0.4f));
    ASSERT_EQ (stored().count, 3);
    EXPECT_FLOAT_EQ (stored().points[1].x, 13.0f / 16.0f);
    EXPECT_NEAR (stored().points[1].y, 0.4f, 0.01f) << "y is never snapped";

    setCurve (base, 16);
    // With ctrl, x stays at 0.33. That is 5.28 grid cells, so the second check proves that it lies
    // on no grid line. No neighbour is passed, and the count stays 5.
    gesture (at (0.25f, 0.5f), at (0.33f, 0.5f), ctrlLeft);
    ASSERT_EQ (stored().count, 5);
    EXPECT_NEAR (stored().points[1].x, 0.33f, 0.005f);
    EXPECT_NE (stored().points[1].x * 16.0f, std::round (stored().points[1].x * 16.0f));

    // Onto the exact x of a neighbour: both stay.
    setCurve (base, 4);
    // 0.5 is a line of the grid of 4 and also the x of the next point. Reaching a neighbour is not
    // passing it, and two points at one x form a vertical jump.
    gesture (at (0.25f, 0.5f), at (0.5f, 0.9f));
    ASSERT_EQ (stored().count, 5);
    EXPECT_EQ (stored().points[1].x, 0.5f);
    EXPECT_EQ (stored().points[2].x, 0.5f);
}

TEST_F (ShapeViewTest, DoubleClickAddsRoundedUpRemovesInteriorAndKeepsEndPoints)
{
    setCurve (ShapeCurve {}.makeDefault(), 4);

    // With a grid of 4, 0.51 is 2.04 cells and goes up to 3, which is 0.75. Rounding to the
    // nearest line would give 0.5, so the position tells the two apart.
    doubleClick (at (0.51f, 0.51f));
    ASSERT_EQ (stored().count, 3);
    EXPECT_EQ (stored().points[1].x, 0.75f);
    EXPECT_NEAR (stored().points[1].y, 0.51f, 0.01f);
    EXPECT_EQ (steps(), juce::StringArray ("Add Shape Point"));

    undoManager.clearUndoHistory();
    doubleClick (at (0.0f, 0.0f));
    doubleClick (at (1.0f, 1.0f));
    EXPECT_EQ (stored().count, 3);
    EXPECT_EQ (steps().size(), 0) << "end points cannot be removed";

    // The stored y is used because the click has to hit the point itself; elsewhere a double-click
    // would add one.
    doubleClick (at (0.75f, stored().points[1].y));
    EXPECT_EQ (stored().count, 2);
    EXPECT_EQ (steps(), juce::StringArray ("Remove Shape Point"));
}

TEST_F (ShapeViewTest, DoubleClickRefusesAThirdPointAtOneX)
{
    // The two points at 0.5 already form a jump from 0.2 to 0.8. A third at the same x would have
    // no part in the curve's outline, so the click must change nothing.
    setCurve (curveOf ({ { 0.0f, 0.0f, 0.0f, 0.5f }, { 0.5f, 0.2f, 0.0f, 0.5f }, { 0.5f, 0.8f, 0.0f, 0.5f },
                         { 1.0f, 1.0f, 0.0f, 0.5f } }),
              4);

    // 0.4 * 4 = 1.6, which goes up to 2, the line at 0.5.
    doubleClick (at (0.4f, 0.5f));   // rounds up onto x 0.5
    EXPECT_EQ (stored().count, 4);
    EXPECT_EQ (steps().size(), 0);
}

TEST_F (ShapeViewTest, BendDragKeepsTheHandleInsideTheBandAndDoubleClickResetsIt)
{
    setCurve (curveOf ({ { 0.0f, 0.0f, 0.0f, 0.5f }, { 1.0f, 1.0f, 0.0f, 0.5f } }), 0);

    // The straight line from 0 to 1 has its middle at 0.5. A bend shifts that middle, so 0.5 is
    // the most it can take before the handle leaves the band, however far the mouse goes.
    gesture (at (0.5f, 0.5f), at (0.5f, 2.0f));   // far above the plot
    // A copy, not a reference, because stored() is called again after the reset.
    const auto bent = stored();
    EXPECT_FLOAT_EQ (bent.points[0].bend, 0.5f) << "middle 0.5 + bend stays at most 1";
    EXPECT_EQ (steps(), juce::StringArray ("Edit Shape"));

    // Index 0 names the segment between points 0 and 1. Its handle has moved with the bend, so the
    // click position has to be worked out from the bent curve.
    const auto handle = ShapeModulationView::bendHandleOf (bent, 0);
    undoManager.clearUndoHistory();
    doubleClick (at (handle.x, handle.y));
    // The neutral state is a bend of 0 with the handle in the middle at 0.5; the reset has to
    // restore both.
    EXPECT_EQ (stored().points[0].bend, 0.0f);
    EXPECT_EQ (stored().points[0].handle, 0.5f);
    EXPECT_EQ (steps(), juce::StringArray ("Reset Shape Bend"));
}

TEST_F (ShapeViewTest, StepDrawingAcrossFiveCellsIsOneUndoStep)
{
    setCurve (ShapeCurve {}.makeDefault(), 8, true);

    // Cells 1..5 of 8, drawn at level 0.9.
    gesture (at (1.5f / 8.0f, 0.9f), at (5.5f / 8.0f, 0.9f));
    EXPECT_EQ (steps(), juce::StringArray ("Edit Shape"));

    const auto& curve = stored();
    // Samples the centre of each cell, away from the jumps at the cell edges where a value would
    // be ambiguous.
    for (int cell = 1; cell <= 5; ++cell)
        EXPECT_NEAR (curve.evaluate (((float) cell + 0.5f) / 8.0f), 0.9f, 0.01f) << "cell " << cell;

    EXPECT_NEAR (curve.evaluate (0.5f / 8.0f), 0.5f / 8.0f, 0.01f) << "cells outside the stroke keep the ramp";
    EXPECT_NEAR (curve.evaluate (7.5f / 8.0f), 7.5f / 8.0f, 0.01f);
}

TEST_F (ShapeViewTest, CtrlInStepModeTurnsThePressIntoABendDragOrNothing)
{
    setCurve (ShapeCurve {}.makeDefault(), 8, true);

    // The ramp has the value 0.2 at x 0.2, so a press at 0.9 is 0.7 away from it and grabs
    // nothing. It must not fall back to drawing a step either. The mode is read while the button
    // is still down.
    press (at (0.2f, 0.9f), ctrlLeft);   // away from the curve
    EXPECT_EQ (view->getDragMode(), ShapeModulationView::DragMode::none);
    release (at (0.2f, 0.9f));

    press (at (0.3f, 0.3f), ctrlLeft);   // on the ramp
    EXPECT_EQ (view->getDragMode(), ShapeModulationView::DragMode::bend);
    release (at (0.3f, 0.3f));
}

TEST_F (ShapeViewTest, SetStepValueWritesAFlatStepAndRefusesMoreThan64Points)
{
    auto ramp = ShapeCurve {}.makeDefault();
    // Works on a plain curve without view or model. Arguments are curve, x, level and grid: 0.3 *
    // 4 = 1.2 selects cell 1. The checks at 0.2 and 0.6 lie just outside it and still find the
    // ramp.
    ASSERT_TRUE (ShapeModulationView::setStepValue (ramp, 0.3f, 0.8f, 4));   // cell 0.25..0.5
    EXPECT_NEAR (ramp.evaluate (0.3f), 0.8f, 1e-4f);
    EXPECT_NEAR (ramp.evaluate (0.49f), 0.8f, 1e-4f);
    EXPECT_NEAR (ramp.evaluate (0.2f), 0.2f, 1e-4f);
    EXPECT_NEAR (ramp.evaluate (0.6f), 0.6f, 1e-4f);

    auto copy = ramp;
    // A grid of 0 has no cells, so there is nothing to write and the call reports false.
    EXPECT_FALSE (ShapeModulationView::setStepValue (copy, 0.3f, 0.1f, 0));

    // 62 points below 0.62 and the end point: a step in the empty cell 0.625..0.75 would need 67.
    ShapeCurve dense;
    dense.count = 0;
    // Places points at x 0.00 to 0.61, all left of the cell under test, so none of them would be
    // replaced by the step. With the end point that makes 63, and the four points of a new step
    // lead to 67, above the limit of 64.
    for (int i = 0; i < 62; ++i)
        dense.points[(size_t) dense.count++] = { (float) i / 100.0f, 0.3f, 0.0f, 0.5f };
    dense.points[(size_t) dense.count++] = { 1.0f, 1.0f, 0.0f, 0.5f };
    const auto before = dense;
    EXPECT_FALSE (ShapeModulationView::setStepValue (dense, 0.7f, 0.9f, 8));
    // A refusal has to leave the curve exactly as it was, not half edited.
    EXPECT_EQ (dense, before);
}

TEST_F (ShapeViewTest, DrawSwitchToStepWithGridOffTurnsTheGridTo16)
{
    setCurve (ShapeCurve {}.makeDefault(), 0, false);

    // triggerClick only posts the click, so the model changes later, once messages have run.
    view->getDrawButton().triggerClick();
    pumpMessagesUntil ([this] { return model.getModulatorConfig (slot).shape.step; });
    view->refreshFromModel();

    EXPECT_TRUE (model.getModulatorConfig (slot).shape.step);
    EXPECT_EQ (model.getModulatorConfig (slot).shape.grid, 16);
    EXPECT_EQ (view->getDrawButton().getValueText(), "STEP");
    // Step drawing needs cells, so an absent grid is replaced by 16. Both changes share one step,
    // and a single undo takes them back together.
    EXPECT_EQ (steps(), juce::StringArray ("Change Shape Drawing"));
}

TEST_F (ShapeViewTest, GridFieldWritesItsTableEntryAsOneStep)
{
    // The field's value is a position in a table of grids, not the grid itself: 0 is off, 1 is 4,
    // 3 is 16 and 4 is 32.
    auto& field = view->getGridField();
    EXPECT_EQ (field.getTextFromValue (0.0), "OFF");
    EXPECT_EQ (field.getTextFromValue (4.0), "1/32");

    // The synchronous notification runs the field's handler before the next line, so no pump is
    // needed.
    field.setValue (1.0, juce::sendNotificationSync);
    EXPECT_EQ (model.getModulatorConfig (slot).shape.grid, 4);
    EXPECT_EQ (steps(), juce::StringArray ("Change Shape Grid"));
}

TEST_F (ShapeViewTest, AGridDragIsOneStepAndKeepsTheFieldWhereTheUserHasIt)
{
    auto& field = view->getGridField();
    // The drag callbacks are called by hand around two value changes. They mark what belongs
    // together; both changes have to end up in the same undo step.
    field.onDragStart();
    field.setValue (2.0, juce::sendNotificationSync);
    field.setValue (4.0, juce::sendNotificationSync);
    // The model is written during the drag, and its answer must not push the field away from the
    // value the user is holding.
    EXPECT_EQ (field.getValue(), 4.0);
    field.onDragEnd();

    EXPECT_EQ (model.getModulatorConfig (slot).shape.grid, 32);
    EXPECT_EQ (steps(), juce::StringArray ("Change Shape Grid"));

    // One undo goes from 32 straight back to the grid of 16 that was there before the drag,
    // skipping the value in between. 16 is table position 3.
    undoManager.undo();
    pumpMessages();
    view->refreshFromModel();
    EXPECT_EQ (model.getModulatorConfig (slot).shape.grid, 16);
    EXPECT_EQ (field.getValue(), 3.0);
}

TEST_F (ShapeViewTest, ARemovedSourceEndsTheGestureWithoutWriting)
{
    press (at (0.0f, 0.0f));
    drag (at (0.0f, 0.5f));
    // The source disappears between two moves of the same drag. The next move has to notice this
    // and drop the preview, so that the release finds nothing left to write.
    model.removeModulator (slot);
    drag (at (0.0f, 0.9f));

    EXPECT_FALSE (view->isPreviewActive());
    EXPECT_EQ (view->getDragMode(), ShapeModulationView::DragMode::none);
    release (at (0.0f, 0.9f));
    EXPECT_FALSE (view->canEdit());
}

TEST_F (ShapeViewTest, LiveMarkerFollowsOnlyTheCurrentConfiguration)
{
    // The marker is shown only if the report carries the same restart count as the model. A report
    // from the audio side can lag behind an edit, and its position would then belong to another
    // curve.
    const auto revision = (std::int32_t) model.getModulatorConfig (slot).restartCount;
    ModulatorDisplaySnapshot::Entry entry;
    entry.position = 0.25f;
    entry.restartCount = revision;

    view->setLiveValue (entry);
    ASSERT_TRUE (view->getLivePosition().has_value());
    EXPECT_EQ (*view->getLivePosition(), 0.25f);

    entry.restartCount = revision + 1;
    view->setLiveValue (entry);
    EXPECT_FALSE (view->getLivePosition().has_value()) << "an older configuration's report";

    entry.restartCount = revision;
    model.setModulatorBypassed (slot, true);
    view->setLiveValue (entry);
    EXPECT_FALSE (view->getLivePosition().has_value());

    model.setModulatorBypassed (slot, false);
    // The count is read again after the bypass changes, so that it matches in any case and the NaN
    // position is the only reason left to refuse the entry.
    entry.restartCount = (std::int32_t) model.getModulatorConfig (slot).restartCount;
    entry.position = std::numeric_limits<float>::quiet_NaN();
    view->setLiveValue (entry);
    EXPECT_FALSE (view->getLivePosition().has_value());
}

TEST_F (ShapeViewTest, GrainIndicatorShowsOnlyGrainsOfTheCurrentEvolvingConfiguration)
{
    auto evolution = model.getModulatorConfig (slot).evolution;
    evolution.enabled = true;
    model.setEvolutionSettings (slot, evolution);
    // Read after the evolution settings are stored, since an edit may advance the count.
    const auto revision = (std::int32_t) model.getModulatorConfig (slot).restartCount;

    GrainDisplayStore store;
    // One grain in an arbitrary display slot. Its phase and restart count are arrays indexed by
    // modulator slot, so the entry for this source is the one that matters.
    store.slots[3].grain.grainId = 9;
    store.slots[3].grain.layer = 0;
    store.slots[3].alpha = 0.5f;
    store.slots[3].grain.shapePhase[(size_t) slot] = 0.4f;
    // Wrong by one at first: a visible grain that started under another configuration must not be
    // shown. The test then corrects the count, and at the end makes the grain fully transparent,
    // which hides it again.
    store.slots[3].grain.sourceRestartCount[(size_t) slot] = revision + 1;

    view->updateGrainIndicator (store.slots);
    EXPECT_FALSE (view->areGrainsShown());

    store.slots[3].grain.sourceRestartCount[(size_t) slot] = revision;
    view->updateGrainIndicator (store.slots);
    EXPECT_TRUE (view->areGrainsShown());

    store.slots[3].alpha = 0.0f;
    view->updateGrainIndicator (store.slots);
    EXPECT_FALSE (view->areGrainsShown());
}

// The markers move with every display frame, so painting them must not touch the heap, and
// they must still show over the cached frame and curve.
TEST_F (ShapeViewTest, LiveMarkerAndGrainPositionsPaintWithoutTheHeap)
{
    const auto revision = (std::int32_t) model.getModulatorConfig (slot).restartCount;
    GrainDisplayStore store;

    // The first pass shows only the live marker; the second switches evolution on and adds a grain
    // at the same position.
    for (const bool grains : { false, true })
    {
        if (grains)
        {
            auto evolution = model.getModulatorConfig (slot).evolution;
            evolution.enabled = true;
            model.setEvolutionSettings (slot, evolution);
            store.slots[3].grain.grainId = 9;
            store.slots[3].alpha = 1.0f;
            store.slots[3].grain.sourceRestartCount[(size_t) slot]
                = (std::int32_t) model.getModulatorConfig (slot).restartCount;
        }

        // Each scale gets its own image, so the cached layer has to fit both 300 x 200 and 600 x
        // 400 pixels.
        for (const float scale : { 1.0f, 2.0f })
        {
            juce::Image image (juce::Image::ARGB, (int) (300 * scale), (int) (200 * scale), true);
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale (scale));
            // Reads the pixel where a marker would stand, 3 units below the top of the plot and
            // therefore clear of the ramp at 0.3 and 0.7. With the plot starting at (13, 26) and
            // 274 wide, position 0.3 is pixel (95, 29) at scale 1 and (190, 58) at scale 2.
            const auto markerPixel = [&] (float position)
            {
                const auto plot = view->getPlotArea();
                return image.getPixelAt ((int) ((plot.getX() + plot.getWidth() * position) * scale),
                                         (int) ((plot.getY() + 3.0f) * scale));
            };

            // Moves the live marker and the grain together. NaN hides both: the view refuses it as
            // a live value, and the grain's alpha becomes 0. The grain's phase is set to 0 in that
            // case, so that NaN never enters the store.
            const auto show = [&] (float position)
            {
                ModulatorDisplaySnapshot::Entry entry;
                entry.position = position;
                entry.restartCount = revision;
                view->setLiveValue (entry);
                store.slots[3].alpha = std::isfinite (position) ? 1.0f : 0.0f;
                store.slots[3].grain.shapePhase[(size_t) slot] = std::isfinite (position) ? position : 0.0f;
                view->updateGrainIndicator (store.slots);
            };

            // Without a marker, the first paint at this size draws the layer.
            show (std::numeric_limits<float>::quiet_NaN());
            // This paint may allocate while it fills the cache, so it stays outside the counted
            // ones. The colours taken next are the background to compare with.
            view->paint (g);
            const std::array<juce::Colour, 2> plain { markerPixel (0.3f), markerPixel (0.7f) };

            // Goes to 0.3, then 0.7, then back. Each round checks that the marker shows at its new
            // place and that the other place has its plain colour again, which proves that the
            // cached layer covers the marker painted before.
            for (const int shown : { 0, 1, 0 })
            {
                show (shown == 0 ? 0.3f : 0.7f);
                EXPECT_EQ (countAllocations ([&] { view->paint (g); }), 0) << grains << " at " << scale;
                EXPECT_NE (markerPixel (shown == 0 ? 0.3f : 0.7f), plain[(size_t) shown]) << "no marker; grains " << grains;
                EXPECT_EQ (markerPixel (shown == 0 ? 0.7f : 0.3f), plain[(size_t) (1 - shown)]) << "the last marker stayed";
            }
        }
    }
}

TEST_F (ShapeViewTest, PaintsWithoutASource)
{
    // With nothing selected there is no configuration to read, so the paint has to manage without
    // one.
    selection.setSelectedSource (std::nullopt);
    juce::Image image (juce::Image::ARGB, 300, 200, true);
    juce::Graphics g (image);
    view->paintEntireComponent (g, false);
    EXPECT_FALSE (view->canEdit());
}

/** The probability editor over the default random source in slot 6. */
struct ProbabilityViewTest : ::testing::Test
{
    ProbabilityViewTest()
    {
        // A ramp puts the first point at value 0, a known spot for the drag test. The last
        // constructor argument, true here, selects the probability editor.
        auto ramp = ShapeCurve {}.makeDefault();
        model.setShape (6, ramp, "Ramp");
        selection.setSelectedSource (6);
        view = std::make_unique<ShapeModulationView> (model, selection, environment.folder().getChildFile ("library"), true);
        view->setBounds (0, 0, 300, 200);
        undoManager.clearUndoHistory();
    }

    ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    ModulationModel& model = processor.getModulationModel();
    juce::UndoManager& undoManager = processor.getUndoManager();
    ModulationSelection selection;
    std::unique_ptr<ShapeModulationView> view;
};

TEST_F (ProbabilityViewTest, ClicksRightOfTheCurvePassThroughToTheHistory)
{
    EXPECT_EQ (view->getName(), "Random probability editor");
    EXPECT_FALSE (view->getPresetSelector().isVisible());
    EXPECT_TRUE (view->canEdit());

    // Plot (24, 17, 267, 155); the curve takes its left half.
    EXPECT_TRUE (view->hitTest (30, 100));
    EXPECT_TRUE (view->hitTest (150, 100));
    EXPECT_FALSE (view->hitTest (200, 100));
    EXPECT_FALSE (view->hitTest (280, 40));
    EXPECT_TRUE (view->hitTest (280, 190)) << "the button row";
}

TEST_F (ProbabilityViewTest, RotatedDragAndResetAreNamedProbabilitySteps)
{
    // The value axis runs upwards: the first point (value 0) sits at the bottom.
    const auto bottom = view->curveToScreen (0.0f, 0.0f);
    // The axes are swapped here: curve x runs upwards and curve y to the right, so (0, 0) is the
    // lower left corner of the plot.
    EXPECT_EQ (bottom, juce::Point<float> (24.0f, 172.0f));

    view->mouseDown (mouseEvent (*view, bottom, leftButton));
    view->mouseDrag (mouseEvent (*view, bottom + juce::Point<float> (100.0f, 0.0f), leftButton));
    view->mouseUp (mouseEvent (*view, bottom + juce::Point<float> (100.0f, 0.0f), juce::ModifierKeys()));
    // A value of 1 is half the plot width, 267 / 2 = 133.5 pixels, so moving 100 pixels to the
    // right gives about 0.749.
    EXPECT_NEAR (model.getModulatorConfig (6).shape.curve.points[0].y, 100.0f / 133.5f, 0.01f);
    EXPECT_EQ (undoManager.getUndoDescriptions(), juce::StringArray ("Edit Probability"));

    view->getResetButton().triggerClick();
    // The click is posted, so the test waits for its effect. Comparing for exactly 0.5 works
    // because the reset assigns that value and the dragged one is far from it.
    pumpMessagesUntil ([this] { return model.getModulatorConfig (6).shape.curve.points[0].y == 0.5f; });
    const auto flat = model.getModulatorConfig (6).shape.curve;
    EXPECT_EQ (flat.count, 2);
    EXPECT_EQ (flat.points[0].y, 0.5f);
    EXPECT_EQ (flat.points[1].y, 0.5f);
    EXPECT_EQ (model.getShapeName (6), "Probability");
    // Index 0 is the newest step; the earlier edit stays behind it in the list.
    EXPECT_EQ (undoManager.getUndoDescriptions()[0], "Reset Probability");
}
} // namespace
} // namespace nalvo
