/*
 * Lets the user edit the selected modulator's curve: a shape over one cycle, or, in probability
 * mode, a value distribution drawn on its side. Selection changes and model notifications meet in
 * refreshFromModel, which copies the model's state into the local shape and settings used for hit
 * testing and painting. Pointer gestures turn pixels into curve coordinates and write back through
 * the model between a begin and an end call. An open gesture is marked by editHandle, or
 * gridEditHandle for the grid field, so its end call is made once. Painting keeps a static layer
 * for frame, grid and curve, and adds the moving position markers on top.
 */
#include "ui/modulation/ShapeModulationView.h"

#include <cmath>

#include "modulation/ModulationTargetCatalog.h"
#include "ui/kit/NalvoModalDialog.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
    // Pick distances in pixels. They are larger than the drawn marks (points are dots of radius
    // 2.5, bend handles reach 3 pixels from their centre), so small marks are still easy to grab.
    constexpr float pointRadius = 7.0f;
    constexpr float handleRadius = 6.0f;
    // Presses this far outside the plot still count, so that points lying exactly on the border
    // can be grabbed from either side.
    constexpr float plotMargin = 7.0f;

    // The grid field works in positions within gridTable, while the settings hold the grid value
    // itself. A grid that is not in the table shows as position 3, the same position the field's
    // reset gesture returns to.
    int gridPositionOf (int grid) noexcept
    {
        for (int i = 0; i < (int) ShapeModulationView::gridTable.size(); ++i)
            if (ShapeModulationView::gridTable[(size_t) i] == grid)
                return i;

        return 3;
    }

    // Two end points at level 0.5 with no bend give a level line, so every value is equally
    // likely. The points past the count are reset as well, as in the other edits here that change
    // the count.
    ShapeCurve flatCurve() noexcept
    {
        ShapeCurve curve;
        curve.points[0] = { 0.0f, 0.5f, 0.0f, 0.5f };
        curve.points[1] = { 1.0f, 0.5f, 0.0f, 0.5f };
        curve.count = 2;
        curve.resetSparePoints (2);
        return curve;
    }
} // namespace

ShapeModulationView::ShapeModulationView (ModulationModel& modelToUse, ModulationSelection& selectionToUse,
                                          juce::File libraryRoot, bool isProbabilityMode)
    : probabilityMode (isProbabilityMode),
      model (modelToUse),
      selection (selectionToUse),
      library (std::move (libraryRoot))
{
    shape.makeDefault();
    dragStartShape.makeDefault();
    previewShape.makeDefault();
    cachedShape.makeDefault();

    setName (probabilityMode ? "Random probability editor" : "Shape editor");

    presetSelector.setTooltip ("Choose or manage shapes.");
    presetSelector.onMenuRequested = [this] { showPresetMenu(); };
    presetSelector.onStep = [this] (int steps) { stepPreset (steps); };
    addChildComponent (presetSelector);
    presetSelector.setVisible (! probabilityMode);

    if (probabilityMode)
    {
        resetButton.setValueText ("RESET");
        resetButton.setTooltip ("Restore equal probability for all values.");
        resetButton.onClick = [this] { resetProbability(); };
        addAndMakeVisible (resetButton);
    }

    drawButton.setValueText ("CURVE");
    drawButton.setTooltip ("Curve editing or grid-based step editing.");
    drawButton.onClick = [this] { toggleDrawMode(); };
    addAndMakeVisible (drawButton);

    // The range counts positions 0 to 4 in gridTable, not grid values; gridValueChanged does the
    // translation back.
    gridField.juce::Slider::setRange (0.0, 4.0, 1.0);
    gridField.setMouseDragSensitivity (96);
    // The modifier argument makes a plain Alt-click reset the field too, besides the double click.
    gridField.setDoubleClickReturnValue (true, 3.0, juce::ModifierKeys::altModifier);
    gridField.textFromValueFunction = [] (double value)
    {
        const auto position = std::clamp ((int) std::lround (value), 0, 4);
        return position == 0 ? juce::String ("OFF") : "1/" + juce::String (gridTable[(size_t) position]);
    };
    gridField.setValue (3.0, juce::dontSendNotification);
    gridField.setTooltip (probabilityMode ? "Value bands across the full random range; draws remain continuous."
                                          : "Time subdivisions within one shape cycle.");
    gridField.onDragStart = [this] { gridDragStarted(); };
    gridField.onValueChange = [this] { gridValueChanged(); };
    gridField.onDragEnd = [this] { gridDragEnded(); };
    addAndMakeVisible (gridField);

    // The button row is only 16 high: a caption stacked over its value would cut the value off.
    resetButton.inlineLabel = true;
    drawButton.inlineLabel = true;
    gridField.inlineLabel = true;

    library.refresh();

    // Done last because selectedSourceChanged runs refreshFromModel, which sets text and values on
    // the controls built above. The explicit call picks up a selection that was made before this
    // view began to listen.
    selection.addListener (this);
    selectedSourceChanged();
}

// An edit still open is closed while the model reference and the handles are intact. The
// subscription's callback captures this view, so it is released here together with the selection
// listener.
ShapeModulationView::~ShapeModulationView()
{
    cancelEdit();

    // A grid drag still open when the view goes must close its undo step too.
    if (gridEditHandle.has_value())
    {
        gridEditHandle.reset();
        model.endModulatorEdit();
    }

    sourceSubscription.reset();
    selection.removeListener (this);
    fileChooser.reset();
}

//==============================================================================
void ShapeModulationView::selectedSourceChanged()
{
    cancelEdit();
    sourceSubscription.reset();
    selectedSource.reset();
    livePosition.reset();
    repaint();

    const auto wantedKind = probabilityMode ? ModulatorKind::random : ModulatorKind::shape;

    if (const auto slot = selection.getSelectedSource(); slot.has_value() && *slot >= 0 && *slot < numModulatorSlots)
    {
        const auto config = model.getModulatorConfig (*slot);

        if (config.inUse && config.kind == wantedKind)
        {
            // The handle, not just the slot number, is kept, so that isValid can tell when the
            // slot no longer holds the same modulator.
            selectedSource = model.getHandle (*slot);
            sourceSubscription = model.getNotifications().subscribeSource (*slot, [this] (const ModulationNotifications::Change& change)
            {
                if ((change.flags & (ModulationNotifications::Change::modulatorSettings
                                     | ModulationNotifications::Change::everything)) != 0)
                    refreshFromModel();
            });
        }
    }

    refreshFromModel();
}

// Empty when nothing is selected or the handle has gone stale, so callers need not check validity
// separately before reading the configuration.
std::optional<domain::ModulatorConfig> ShapeModulationView::selectedConfig() const
{
    if (! selectedSource.has_value() || ! model.isValid (*selectedSource))
        return std::nullopt;

    return model.getModulatorConfig (selectedSource->id);
}

// The guard for code that dereferences selectedSource: a true result means the handle exists, is
// valid and has the kind for this mode.
bool ShapeModulationView::canEdit() const
{
    const auto config = selectedConfig();
    return config.has_value() && config->kind == (probabilityMode ? ModulatorKind::random : ModulatorKind::shape);
}

// Ends a gesture rather than undoing it. Bends and steps already sent to the model are not taken
// back here; only a point drag's preview, which has not been sent yet, is dropped. Calling it with
// nothing open is harmless, because the model's edit is ended only when editHandle is set.
void ShapeModulationView::cancelEdit()
{
    if (editHandle.has_value())
    {
        editHandle.reset();
        model.endModulatorEdit();
    }

    dragMode = DragMode::none;
    dragIndex = -1;

    if (previewActive)
    {
        previewActive = false;
        repaint();
    }
}

void ShapeModulationView::refreshFromModel()
{
    // The slot was reused while selected. The edit on the old modulator is closed, then the same
    // slot gets a fresh handle; canEdit below checks the kind again, since the new modulator may
    // be a different one.
    if (selectedSource.has_value() && ! model.isValid (*selectedSource))
    {
        cancelEdit();
        selectedSource = model.getHandle (selectedSource->id);
    }

    const bool editable = canEdit();
    ShapeTimingSettings newSettings;
    juce::String newName;

    if (editable)
    {
        newSettings = model.getModulatorConfig (selectedSource->id).shape;
        newName = model.getShapeName (selectedSource->id);
    }

    // Compared before the members are overwritten, so a notification that leaves curve, grid and
    // step as they were costs no repaint.
    const bool changed = newSettings.curve != shape || newSettings.grid != settings.grid || newSettings.step != settings.step;
    const bool nameChanged = newName != shapeName;

    settings = newSettings;
    shape = newSettings.curve;
    shapeName = newName;

    // While the user drags the field, its own value leads. Setting it from the model in the middle
    // of a drag would work against the pointer; gridDragEnded clears the handle and then
    // refreshes, which brings both together again.
    if (! gridEditHandle.has_value())
        gridField.setValue ((double) gridPositionOf (settings.grid), juce::dontSendNotification);

    drawButton.setValueText (settings.step ? "STEP" : "CURVE");

    if (changed)
        repaint();

    if (nameChanged)
        presetSelector.setText (shapeName, false);

    presetSelector.setEnabled (editable);
}

//==============================================================================
// Geometry.

juce::Point<float> ShapeModulationView::curveToScreen (float x, float y) const noexcept
{
    if (probabilityMode)
        return { x0 + (plotW / 2.0f) * y, y0 + plotH - plotH * x };

    return { x0 + plotW * x, y0 + plotH - plotH * y };
}

// Inverse of curveToScreen for the position axis, clamped to 0..1 so a pointer outside the plot
// lands on its edge. Snapping rounds to the nearest grid line: with grid 16, 0.30 gives 4.8,
// rounded to 5, so 0.3125. The minimum length of 1 avoids dividing by zero when the plot has no
// size.
float ShapeModulationView::positionAlong (juce::Point<float> p, bool snap) const noexcept
{
    float v = probabilityMode ? (y0 + plotH - p.y) / std::max (plotH, 1.0f) : (p.x - x0) / std::max (plotW, 1.0f);
    v = std::clamp (v, 0.0f, 1.0f);

    if (snap && settings.grid > 0)
        v = std::round (v * (float) settings.grid) / (float) settings.grid;

    return v;
}

// Inverse of curveToScreen for the level axis. The halved width in probability mode must match the
// one used there, or points would drift away from the pointer.
float ShapeModulationView::levelAt (juce::Point<float> p) const noexcept
{
    const float v = probabilityMode ? (p.x - x0) / std::max (plotW / 2.0f, 1.0f) : (y0 + plotH - p.y) / std::max (plotH, 1.0f);
    return std::clamp (v, 0.0f, 1.0f);
}

// Control point of the segment that starts at point i, so i + 1 must be a valid point. The handle
// places it along the segment and the bend offsets it from the mean level. From (0, 0) to (0.5, 1)
// with handle 0.5 and bend 0.2 it lies at (0.25, 0.7).
juce::Point<float> ShapeModulationView::bendHandleOf (const ShapeCurve& curve, int i) noexcept
{
    const auto& a = curve.points[(size_t) i];
    const auto& b = curve.points[(size_t) i + 1];
    return { a.x + (b.x - a.x) * a.handle, (a.y + b.y) / 2.0f + a.bend };
}

// Decides whether a segment gets a visible, grabbable handle; painting and hit testing both ask
// here so they agree. Vertical segments and segments with default bend and handle have none. In
// step mode a level segment without bend has none either, even if its handle is off centre.
bool ShapeModulationView::isCurvedSegment (const ShapeCurve& curve, int i) const noexcept
{
    if (i < 0 || i + 1 >= curve.count)
        return false;

    const auto& a = curve.points[(size_t) i];
    const auto& b = curve.points[(size_t) i + 1];

    if (a.x == b.x || (a.bend == 0.0f && a.handle == 0.5f))
        return false;

    return ! (settings.step && a.y == b.y && a.bend == 0.0f);
}

// Picks the nearest point within reach, not the first one, because the two points of a vertical
// edge share a position and can lie close together. On an equal distance the earlier point wins.
int ShapeModulationView::findPointAt (juce::Point<float> p) const
{
    int found = -1;
    float best = pointRadius;

    for (int i = 0; i < shape.count; ++i)
    {
        const auto& point = shape.points[(size_t) i];
        const float distance = curveToScreen (point.x, point.y).getDistanceFrom (p);

        if (distance < best)
        {
            best = distance;
            found = i;
        }
    }

    return found;
}

int ShapeModulationView::findBendHandleAt (juce::Point<float> p) const
{
    const auto& curve = previewActive ? previewShape : shape;

    for (int i = 0; i + 1 < curve.count; ++i)
    {
        if (! isCurvedSegment (curve, i))
            continue;

        const auto handle = bendHandleOf (curve, i);

        if (curveToScreen (handle.x, handle.y).getDistanceFrom (p) < handleRadius)
            return i;
    }

    return -1;
}

// Finds the segment under the pointer so it can be bent without hitting its handle. Distance is
// measured along the level axis only. Points are in order, so one segment at most contains the
// position, and the search ends there even if the curve is too far away. Vertical segments never
// match because both comparisons are strict.
int ShapeModulationView::findSegmentAt (juce::Point<float> p) const
{
    const float a = positionAlong (p, false);

    for (int i = 0; i + 1 < shape.count; ++i)
    {
        if (! (shape.points[(size_t) i].x < a && a < shape.points[(size_t) i + 1].x))
            continue;

        const auto onCurve = curveToScreen (a, shape.evaluate (a));
        const float distance = probabilityMode ? std::abs (onCurve.x - p.x) : std::abs (onCurve.y - p.y);
        return distance < pointRadius ? i : -1;
    }

    return -1;
}

bool ShapeModulationView::insidePlot (juce::Point<float> p, float margin) const noexcept
{
    return p.x >= x0 - margin && p.x <= x0 + plotW + margin && p.y >= y0 - margin && p.y <= y0 + plotH + margin;
}

//==============================================================================
// Step drawing.

bool ShapeModulationView::setStepValue (ShapeCurve& curve, float u, float value, int grid)
{
    if (grid <= 0)
        return false;

    // Clamped because u = 1 would otherwise give cell number grid, one past the last.
    const int k = std::clamp ((int) std::floor ((float) grid * u), 0, grid - 1);
    const float a = (float) k / (float) grid;
    const float b = (float) (k + 1) / (float) grid;

    // The evaluated levels serve when no point lies on the edge. On a vertical edge two points
    // share the position: the first at a is where the curve arrives from the left, and the last at
    // b is where it goes on to the right, so those replace the evaluated values.
    float before = curve.evaluate (a);
    float after = curve.evaluate (b);
    ShapeCurvePoint atB { b, after, 0.0f, 0.5f };
    bool beforeFound = false;

    for (int i = 0; i < curve.count; ++i)
    {
        const auto& point = curve.points[(size_t) i];

        // Exact comparison works for points snapped to this grid, since they come from the same
        // division of a whole number by the grid.
        if (point.x == a && ! beforeFound)
        {
            before = point.y;
            beforeFound = true;
        }

        // The last point at b is the one the curve continues from.
        if (point.x == b)
        {
            atB = point;
            after = point.y;
        }
    }

    // Built aside so that a result that does not fit leaves the curve unchanged. The counter keeps
    // rising even when the list is full, so the check against maxPoints sees the true number.
    std::array<ShapeCurvePoint, ShapeCurve::maxPoints + 8> list {};
    int n = 0;
    auto add = [&] (ShapeCurvePoint point)
    {
        if (n < (int) list.size())
            list[(size_t) n] = point;

        ++n;
    };

    for (int i = 0; i < curve.count; ++i)
        if (curve.points[(size_t) i].x < a)
            add (curve.points[(size_t) i]);

    // The arrival point is needed only for a jump at the left edge. At position 0 nothing comes
    // before it, and with equal levels a second point would be a duplicate.
    if (a > 0.0f && before != value)
        add ({ a, before, 0.0f, 0.5f });

    add ({ a, value, 0.0f, 0.5f });

    // When the curve goes on from b at the same level, one point is enough, and it takes over the
    // old bend and handle because those describe the segment to its right.
    if (b < 1.0f && after == value)
        add ({ b, value, atB.bend, atB.handle });
    else
        add ({ b, value, 0.0f, 0.5f });

    if (b < 1.0f && after != value)
        add ({ b, after, 0.0f, 0.5f });

    for (int i = 0; i < curve.count; ++i)
        if (curve.points[(size_t) i].x > b)
            add (curve.points[(size_t) i]);

    if (n > ShapeCurve::maxPoints)
        return false;

    for (int i = 0; i < n; ++i)
        curve.points[(size_t) i] = list[(size_t) i];

    curve.count = n;
    curve.resetSparePoints (n);
    curve.sanitise();
    return true;
}

// Fills every cell between the last pointer position and this one, since fast movement skips cells
// between two events. With grid 16 and a move from 0.10 to 0.30, cells 1 to 4 are written. Their
// levels follow the straight line of the pointer.
void ShapeModulationView::drawStepsTo (juce::Point<float> p)
{
    const int grid = settings.grid;

    if (grid <= 0)
        return;

    const float from = positionAlong (lastDrawPosition, false);
    const float to = positionAlong (p, false);
    // The minimum puts position 1.0 into the last cell.
    const auto cellOf = [grid] (float v) { return std::min ((int) ((float) grid * v), grid - 1); };
    const int target = cellOf (to);
    const int direction = target >= cellOf (from) ? 1 : -1;
    auto working = shape;

    for (int cell = cellOf (from);; cell += direction)
    {
        const float u = ((float) cell + 0.5f) / (float) grid;
        // Share of the way from the last position at which the cell's centre is reached: cell 2 in
        // a move from 0.10 to 0.30 has its centre at 0.15625, so 0.28. The clamp covers a first
        // cell whose centre lies behind the starting point, and equal positions avoid a division
        // by zero.
        const float k = from == to ? 1.0f : std::clamp ((u - from) / (to - from), 0.0f, 1.0f);
        const float value = cell == target ? levelAt (p) : levelAt (lastDrawPosition + (p - lastDrawPosition) * k);

        // The target cell takes the pointer's exact level and ends the loop. A curve that is full
        // ends it early, keeping the cells written so far.
        if (! setStepValue (working, u, value, grid) || cell == target)
            break;
    }

    applyLiveEdit (working);
    lastDrawPosition = p;
}

// Sends a change while the gesture is still open, so many calls share one begin and end. The shape
// is read back from the model, so the view shows what the model holds rather than what was sent.
void ShapeModulationView::applyLiveEdit (ShapeCurve& curve)
{
    if (! editHandle.has_value())
        return;

    model.setShape (editHandle->id, curve, "Custom");
    shape = model.getModulatorConfig (editHandle->id).shape.curve;

    if (shapeName != "Custom")
    {
        shapeName = "Custom";
        presetSelector.setText (shapeName, false);
    }

    repaint();
}

//==============================================================================
// Pointer.

void ShapeModulationView::mouseDown (const juce::MouseEvent& e)
{
    if (! canEdit() || ! e.mods.isLeftButtonDown() || e.mods.isRightButtonDown() || ! insidePlot (e.position, plotMargin))
        return;

    cancelEdit();

    DragMode mode = DragMode::none;
    int index = -1;

    if (const int point = findPointAt (e.position); point >= 0)
    {
        mode = DragMode::point;
        index = point;
    }
    else if (const int handle = findBendHandleAt (e.position); handle >= 0)
    {
        mode = DragMode::bend;
        index = handle;
    }
    else if (! settings.step || settings.grid == 0 || e.mods.isCtrlDown())
    {
        if (const int segment = findSegmentAt (e.position); segment >= 0)
        {
            mode = DragMode::bend;
            index = segment;
        }
    }
    else
    {
        mode = DragMode::draw;
    }

    if (mode == DragMode::none)
        return;

    dragMode = mode;
    dragIndex = index;
    editHandle = selectedSource;
    // Point and bend drags start again from this copy on each movement, so errors do not add up
    // and moving back restores what was there.
    dragStartShape = shape;
    pressPosition = e.position;
    lastDrawPosition = e.position;
    model.beginModulatorEdit (probabilityMode ? "Edit Probability" : "Edit Shape");

    // A press without movement must already set the cell under the pointer.
    if (mode == DragMode::draw)
        drawStepsTo (e.position);
}

void ShapeModulationView::mouseDrag (const juce::MouseEvent& e)
{
    if (dragMode == DragMode::none)
        return;

    // The modulator may vanish during a drag; its slot could then hold another one, so the gesture
    // ends instead of writing there.
    if (! editHandle.has_value() || ! model.isValid (*editHandle))
    {
        cancelEdit();
        return;
    }

    if (dragMode == DragMode::draw)
    {
        drawStepsTo (e.position);
        return;
    }

    auto curve = dragStartShape;
    const int n = curve.count;

    // A point drag stays a local preview until the button is released. Points passed over are left
    // out of the preview, but they come back when the point is dragged back, because the start
    // copy still has them.
    if (dragMode == DragMode::point && dragIndex >= 0 && dragIndex < n)
    {
        const float oldX = curve.points[(size_t) dragIndex].x;
        auto dragged = curve.points[(size_t) dragIndex];

        // End points keep their positions, so the curve goes on covering the full range; only
        // their level changes.
        if (dragIndex > 0 && dragIndex < n - 1)
            dragged.x = positionAlong (e.position, ! e.mods.isCtrlDown());

        dragged.y = levelAt (e.position);

        const float lo = std::min (oldX, dragged.x);
        const float hi = std::max (oldX, dragged.x);
        ShapeCurve result = curve;
        int count = 0;

        for (int i = 0; i < n; ++i)
        {
            const auto& point = curve.points[(size_t) i];

            // Dropping the points strictly between the old and new position keeps the order
            // intact. Moving from 0.25 to 0.75 removes a point at 0.5 but keeps one at exactly
            // 0.75, which then forms a vertical edge. The first and last points are kept in any
            // case.
            if (i == dragIndex)
                result.points[(size_t) count++] = dragged;
            else if (i == 0 || i == n - 1 || ! (point.x > lo && point.x < hi))
                result.points[(size_t) count++] = point;
        }

        result.count = count;
        result.resetSparePoints (count);
        result.sanitise();
        previewShape = result;
        previewActive = true;
        // The extra 5 pixels cover the rings of radius 4 around end points on the plot border.
        repaint (getPlotArea().expanded (5.0f).getSmallestIntegerContainer());
        return;
    }

    if (dragMode == DragMode::bend && dragIndex >= 0 && dragIndex + 1 < n)
    {
        auto& a = curve.points[(size_t) dragIndex];
        const auto& b = curve.points[(size_t) dragIndex + 1];
        const float span = b.x - a.x;
        const float along = probabilityMode ? pressPosition.y - e.position.y : e.position.x - pressPosition.x;
        const float length = probabilityMode ? plotH : plotW;

        // The handle is a fraction of the segment, so pixels are divided by the segment's length
        // on screen. With a span of 0.25 on a 400 pixel plot, 10 pixels shift it by 0.1. A
        // vertical segment has no length and is left out.
        if (span > 0.0f && length > 0.0f)
            a.handle = std::clamp (a.handle + along / (span * length), 0.0f, 1.0f);

        const float levelSpan = probabilityMode ? plotW / 2.0f : plotH;
        const float level = levelSpan > 0.0f ? (probabilityMode ? (e.position.x - pressPosition.x) : (pressPosition.y - e.position.y)) / levelSpan
                                             : 0.0f;
        const float middle = (a.y + b.y) / 2.0f;
        // Limits the control point's level, not the bend itself, to 0..1. With a middle of 0.75
        // the bend can run from -0.75 to 0.25.
        a.bend = std::clamp (middle + a.bend + level, 0.0f, 1.0f) - middle;
        applyLiveEdit (curve);
    }
}

void ShapeModulationView::mouseUp (const juce::MouseEvent&)
{
    // The preview is written while the edit begun in mouseDown is still open. cancelEdit then
    // closes it and discards the preview, so this order must stay.
    if (previewActive && editHandle.has_value() && model.isValid (*editHandle))
        model.setShape (editHandle->id, previewShape, "Custom");

    cancelEdit();
    refreshFromModel();
}

// On a point it removes the point, on a bend handle it straightens the segment, and elsewhere it
// adds a point or, in step mode with a grid, sets one cell. An open gesture is closed first,
// because writeShape opens an edit of its own.
void ShapeModulationView::mouseDoubleClick (const juce::MouseEvent& e)
{
    cancelEdit();

    if (! canEdit() || ! e.mods.isLeftButtonDown() || e.mods.isRightButtonDown() || ! insidePlot (e.position, plotMargin))
        return;

    auto curve = shape;
    juce::String undoName;

    if (const int point = findPointAt (e.position); point >= 0)
    {
        // The end points hold the curve's range at 0 and 1 and cannot be removed.
        if (point == 0 || point == curve.count - 1)
            return;

        for (int i = point; i + 1 < curve.count; ++i)
            curve.points[(size_t) i] = curve.points[(size_t) i + 1];

        --curve.count;
        curve.resetSparePoints (curve.count);
        undoName = "Remove Shape Point";
    }
    else if (const int handle = findBendHandleAt (e.position); handle >= 0)
    {
        curve.points[(size_t) handle].bend = 0.0f;
        curve.points[(size_t) handle].handle = 0.5f;
        undoName = "Reset Shape Bend";
    }
    else
    {
        undoName = "Add Shape Point";
        float x = positionAlong (e.position, false);
        const float y = levelAt (e.position);
        const int grid = settings.grid;

        if (! settings.step || grid == 0 || e.mods.isCtrlDown())
        {
            // Snaps to the grid line at or to the right of the pointer: with grid 8, 0.30 becomes
            // 0.375. Ctrl places the point freely.
            if (grid > 0 && ! e.mods.isCtrlDown())
                x = std::min (1.0f, std::ceil ((float) grid * x) / (float) grid);

            int atX = 0;

            for (int i = 0; i < curve.count; ++i)
                atX += curve.points[(size_t) i].x == x ? 1 : 0;

            // Two points at one position form a vertical edge, and a third is refused. The
            // capacity is tested before the shift below, which writes one place past the current
            // count.
            if (curve.count >= ShapeCurve::maxPoints || atX >= 2)
                return;

            int insertAt = 0;

            while (insertAt < curve.count && curve.points[(size_t) insertAt].x <= x)
                ++insertAt;

            // A point added at position 1 goes before the last point, so the end point stays last.
            if (x >= 1.0f)
                insertAt = curve.count - 1;

            for (int i = curve.count; i > insertAt; --i)
                curve.points[(size_t) i] = curve.points[(size_t) i - 1];

            curve.points[(size_t) insertAt] = { x, y, 0.0f, 0.5f };
            ++curve.count;
        }
        else if (! setStepValue (curve, x, y, grid))
        {
            return;
        }
    }

    writeShape (undoName, curve);
}

// One complete edit for changes that happen at once. The caller must have checked canEdit, since
// selectedSource is used without a test.
void ShapeModulationView::writeShape (const juce::String& undoName, ShapeCurve& curve)
{
    model.beginModulatorEdit (undoName);
    model.setShape (selectedSource->id, curve, "Custom");
    model.endModulatorEdit();
    refreshFromModel();
}

// In probability mode only the left half of the plot takes the mouse, so clicks elsewhere pass
// through to what lies behind. The bottom 24 pixels are included because a parent that rejects a
// click hides its children from it too, and the button row starts 19 pixels above the bottom.
bool ShapeModulationView::hitTest (int x, int y)
{
    if (! probabilityMode)
        return true;

    const auto fx = (float) x, fy = (float) y;

    if (fx >= x0 - plotMargin && fx <= x0 + plotW / 2.0f && fy >= y0 - plotMargin && fy <= y0 + plotH + plotMargin)
        return true;

    return y >= getHeight() - 24;
}

//==============================================================================
// Buttons and fields.

void ShapeModulationView::resetProbability()
{
    if (! canEdit())
        return;

    auto curve = flatCurve();
    model.beginModulatorEdit ("Reset Probability");
    model.setShape (selectedSource->id, curve, "Probability");
    model.endModulatorEdit();
}

void ShapeModulationView::toggleDrawMode()
{
    if (! canEdit())
        return;

    auto copy = settings;
    copy.step = ! copy.step;

    // Step drawing needs cells. With grid 0, mouseDown would go on treating presses as curve
    // edits, so switching to steps also picks a grid.
    if (copy.step && copy.grid == 0)
        copy.grid = 16;

    model.beginModulatorEdit ("Change Shape Drawing");
    model.setShapeTiming (selectedSource->id, copy);
    model.endModulatorEdit();
}

// Opens one edit for the whole drag and remembers the source it began on, so later values go to
// that source even if the selection changes in the meantime.
void ShapeModulationView::gridDragStarted()
{
    if (! canEdit() || gridEditHandle.has_value())
        return;

    gridEditHandle = selectedSource;
    model.beginModulatorEdit ("Change Shape Grid");
}

// Serves two cases. During a drag the edit is already open and only the value is sent. A change
// without a drag, such as typing or a reset, gets its own begin and end. The timing is read fresh
// from the model so that only the grid differs.
void ShapeModulationView::gridValueChanged()
{
    const auto handle = gridEditHandle.has_value() ? gridEditHandle : selectedSource;

    if (! handle.has_value() || ! model.isValid (*handle))
        return;

    auto timing = model.getModulatorConfig (handle->id).shape;
    timing.grid = gridTable[(size_t) std::clamp ((int) std::lround (gridField.getValue()), 0, 4)];

    if (gridEditHandle.has_value())
    {
        model.setShapeTiming (handle->id, timing);
        return;
    }

    model.beginModulatorEdit ("Change Shape Grid");
    model.setShapeTiming (handle->id, timing);
    model.endModulatorEdit();
}

void ShapeModulationView::gridDragEnded()
{
    if (gridEditHandle.has_value())
    {
        gridEditHandle.reset();
        model.endModulatorEdit();
    }

    refreshFromModel();
}

//==============================================================================
// Live position and grains.

void ShapeModulationView::setLiveValue (const ModulatorDisplaySnapshot::Entry& entry)
{
    std::optional<float> marker;

    // The marker is shown only if the snapshot belongs to the current run: a differing restart
    // count means it was taken before the last restart or after a newer one. With evolution
    // enabled there is no single position, and the grain markers are drawn instead. A position
    // that is not finite or lies outside 0..1 gives no marker.
    if (const auto config = selectedConfig(); config.has_value() && config->kind == ModulatorKind::shape && ! probabilityMode
                                              && ! config->bypassed
                                              && ! config->evolution.enabled
                                              && (std::uint32_t) entry.restartCount == config->restartCount
                                              && std::isfinite (entry.position) && entry.position >= 0.0f
                                              && entry.position <= 1.0f)
        marker = entry.position;

    if (marker == livePosition)
        return;

    // Both strips are needed: the old one to erase the marker, the new one to draw it. Either may
    // be empty.
    repaintLiveMarker (livePosition);
    livePosition = marker;
    repaintLiveMarker (livePosition);
}

void ShapeModulationView::repaintLiveMarker (std::optional<float> position)
{
    if (! position.has_value() || plotW <= 0.0f || plotH <= 0.0f)
        return;

    // 4 pixels on each side cover the marker's line and its dot of radius 3.
    repaint (juce::Rectangle<float> (x0 + plotW * *position - 4.0f, y0 - 4.0f, 8.0f, plotH + 8.0f).getSmallestIntegerContainer());
}

// Decides which grains are marked for the selected source. If a focused target belongs to a layer,
// grains of other layers are left out; a target with a negative layer puts no limit on them. The
// grain must also carry the current restart count and a phase that is not negative.
bool ShapeModulationView::qualifies (const GrainDisplaySlot& slot, const domain::ModulatorConfig& config) const
{
    if (config.bypassed || slot.alpha <= 0.0f || ! selectedSource.has_value())
        return false;

    const auto id = (size_t) selectedSource->id;

    if (const auto target = selection.getFocusedTarget(); target.has_value() && *target >= 0 && *target < EngineMath::numTargets)
        if (const int layer = modulationTargetSpecs[(size_t) *target].layer; layer >= 0 && slot.grain.layer != layer)
            return false;

    return (std::uint32_t) slot.grain.sourceRestartCount[id] == config.restartCount && slot.grain.shapePhase[id] >= 0.0f;
}

void ShapeModulationView::updateGrainIndicator (const std::array<GrainDisplaySlot, GrainDisplayStore::numSlots>& entries)
{
    // Only the address is kept and paint reads through it later, so the caller's array must
    // outlive its use by this view.
    grains = &entries;

    if (! canEdit())
        return;

    const auto config = model.getModulatorConfig (selectedSource->id);

    if (! config.evolution.enabled)
        return;

    bool any = false;

    for (const auto& slot : entries)
        if (qualifies (slot, config))
        {
            any = true;
            break;
        }

    // grainsShown adds one more repaint after the last grain has gone, which clears its marker.
    if (any || grainsShown)
        repaint (getPlotArea().expanded (4.0f).getSmallestIntegerContainer());

    grainsShown = any;
}

//==============================================================================
// Painting.

void ShapeModulationView::paint (juce::Graphics& g)
{
    // The frame, grid and curve change with an edit, the size or the theme; the positions
    // move with every frame, so they are blended into a copy of that layer in the canvas.
    const auto& curve = previewActive ? previewShape : shape;
    const std::array<juce::Colour, 3> colours { nalvoui::accentColourFor (this, nalvoui::accentDim),
                                                nalvoui::accentColourFor (this, nalvoui::accent),
                                                nalvoui::accentColourFor (this, nalvoui::modulation) };
    const bool resized = canvas.prepare (getWidth(), getHeight(), LiveCanvas::scaleOf (g));

    if (resized || ! staticLayer.isValid() || curve != layerShape || getPlotArea() != layerPlotArea
        || settings.grid != layerGrid || colours != layerColours)
    {
        canvas.drawLayer (staticLayer, [this, &curve] (juce::Graphics& lg) { paintStaticLayer (lg, curve); });
        layerShape = curve;
        layerPlotArea = getPlotArea();
        layerGrid = settings.grid;
        layerColours = colours;
    }

    // Copying the static layer over the canvas also wipes the markers of the previous frame, so
    // they need no erasing of their own.
    canvas.copyFrom (staticLayer, g.getClipBounds());

    if (! probabilityMode && plotW > 0.0f && plotH > 0.0f)
        paintPositions();

    canvas.draw (g);
}

void ShapeModulationView::paintStaticLayer (juce::Graphics& g, const ShapeCurve& curve)
{
    if (! probabilityMode)
        nalvoui::fillAndOutline (g, getLocalBounds().toFloat(), true, true, nalvoui::outline);

    if (plotW <= 0.0f || plotH <= 0.0f)
        return;

    const auto secondary = nalvoui::accentColourFor (this, nalvoui::accentDim).withMultipliedAlpha (0.22f);
    // Without a grid, eight divisions are drawn as a visual guide only; snapping stays off because
    // settings.grid is still 0.
    const int n = settings.grid > 0 ? settings.grid : 8;
    g.setColour (secondary);

    if (! probabilityMode)
    {
        for (int i = 0; i <= n; ++i)
            g.fillRect ((float) juce::roundToInt (x0 + (float) i * plotW / (float) n), y0, 1.0f, plotH);

        for (int i = 0; i <= 4; ++i)
            g.fillRect (x0, (float) juce::roundToInt (y0 + (float) i * plotH / 4.0f), plotW, 1.0f);
    }
    else
    {
        // Position runs upwards here, so the grid becomes horizontal lines counted from the
        // bottom, over the half width that the curve uses.
        for (int i = 0; i <= n; ++i)
            g.fillRect (x0, (float) juce::roundToInt (y0 + plotH - (float) i * plotH / (float) n), plotW / 2.0f, 1.0f);
    }

    paintCurve (g, curve);
}

void ShapeModulationView::paintCurve (juce::Graphics& g, const ShapeCurve& curve)
{
    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);
    const auto highlight = nalvoui::accentColourFor (this, nalvoui::modulation);
    const int n = std::clamp ((int) curve.count, 1, ShapeCurve::maxPoints);

    // Building the path is separate from painting it, so a redraw for new colours or another grid
    // reuses it. The test for an empty path forces the first build, even if the curve equals the
    // default in cachedShape.
    if (curvePath.isEmpty() || curve != cachedShape || getPlotArea() != cachedPlotArea)
    {
        curvePath.clear();
        const auto start = curveToScreen (curve.points[0].x, curve.points[0].y);
        curvePath.startNewSubPath (start);

        for (int i = 0; i + 1 < n; ++i)
        {
            const auto& a = curve.points[(size_t) i];
            const auto& b = curve.points[(size_t) i + 1];
            const auto end = curveToScreen (b.x, b.y);

            if (a.x != b.x)
            {
                const auto handle = bendHandleOf (curve, i);
                // The bend handle is the control point of a quadratic curve, so the line is pulled
                // towards it without passing through it. A vertical segment is a plain line.
                curvePath.quadraticTo (curveToScreen (handle.x, handle.y), end);
            }
            else
            {
                curvePath.lineTo (end);
            }
        }

        curveFillPath = curvePath;

        if (probabilityMode)
        {
            // The curve ends at the top, so the outline goes to the left edge, down to the bottom
            // and back to the start, enclosing the area between the edge and the curve.
            curveFillPath.lineTo (x0, y0);
            curveFillPath.lineTo (x0, y0 + plotH);
            curveFillPath.closeSubPath();
        }

        cachedShape = curve;
        cachedPlotArea = getPlotArea();
    }

    juce::Graphics::ScopedSaveState saved (g);

    if (probabilityMode)
    {
        // Keeps the drawing inside the half width, with 5 pixels of room above and below for the
        // rings at the end points.
        g.reduceClipRegion (juce::Rectangle<float> (x0, y0 - 5.0f, plotW / 2.0f, plotH + 10.0f).getSmallestIntegerContainer());
        g.setColour (accent.withAlpha (18.0f / 255.0f));
        g.fillPath (curveFillPath);
    }

    g.setColour (probabilityMode ? accent.withMultipliedAlpha (0.65f) : accent);
    g.strokePath (curvePath, juce::PathStrokeType (1.4f));

    for (int i = 0; i + 1 < n; ++i)
    {
        if (! isCurvedSegment (curve, i))
            continue;

        const auto& a = curve.points[(size_t) i];
        const auto& b = curve.points[(size_t) i + 1];
        const auto handleInCurve = bendHandleOf (curve, i);
        const auto handle = curveToScreen (handleInCurve.x, handleInCurve.y);
        g.setColour (highlight.withAlpha (56.0f / 255.0f));
        g.drawLine (juce::Line<float> (curveToScreen (a.x, a.y), handle), 0.6f);
        g.drawLine (juce::Line<float> (handle, curveToScreen (b.x, b.y)), 0.6f);

        g.setColour (highlight.withAlpha (178.0f / 255.0f));
        const juce::Point<float> top { handle.x, handle.y - 3.0f }, right { handle.x + 3.0f, handle.y },
            bottom { handle.x, handle.y + 3.0f }, left { handle.x - 3.0f, handle.y };
        g.drawLine ({ top, right }, 0.8f);
        g.drawLine ({ right, bottom }, 0.8f);
        g.drawLine ({ bottom, left }, 0.8f);
        g.drawLine ({ left, top }, 0.8f);
    }

    g.setColour (accent);

    for (int i = 0; i < n; ++i)
    {
        const auto p = curveToScreen (curve.points[(size_t) i].x, curve.points[(size_t) i].y);
        g.fillEllipse (p.x - 2.5f, p.y - 2.5f, 5.0f, 5.0f);

        // The ring marks the two points that cannot be removed or moved along the position axis.
        if (i == 0 || i == n - 1)
            g.drawEllipse (p.x - 4.0f, p.y - 4.0f, 8.0f, 8.0f, 0.6f);
    }
}

// Draws either one marker for each qualifying grain or the single live position, never both. These
// go straight into the canvas after the static layer, so they can move without redrawing the
// curve.
void ShapeModulationView::paintPositions()
{
    const auto highlight = nalvoui::accentColourFor (this, nalvoui::modulation);
    const auto config = canEdit() ? model.getModulatorConfig (selectedSource->id) : domain::ModulatorConfig {};

    if (config.evolution.enabled && ! config.bypassed && grains != nullptr)
    {
        // The highest grain id counts as the newest. It has to be found in a pass of its own
        // before drawing, because the slots are not assumed to be in order.
        std::uint64_t newest = 0;

        for (const auto& slot : *grains)
            if (qualifies (slot, config))
                newest = std::max (newest, slot.grain.grainId);

        const auto id = (size_t) selectedSource->id;

        for (const auto& slot : *grains)
        {
            if (! qualifies (slot, config))
                continue;

            const float p = std::clamp (slot.grain.shapePhase[id], 0.0f, 1.0f);
            const auto colour = slot.grain.grainId == newest ? highlight : nalvoui::textDim;
            const float x = x0 + plotW * p;
            canvas.fillLine ({ x, y0 }, { x, y0 + plotH }, 1.6f, colour.withAlpha (0.6f * slot.alpha));
            canvas.fillCircle (curveToScreen (p, shape.evaluate (p)), 2.5f, colour.withAlpha (slot.alpha));
        }

        return;
    }

    if (livePosition.has_value())
    {
        const float x = x0 + plotW * *livePosition;
        canvas.fillLine ({ x, y0 }, { x, y0 + plotH }, 1.6f, highlight.withAlpha (89.0f / 255.0f));
        canvas.fillCircle (curveToScreen (*livePosition, shape.evaluate (*livePosition)), 3.0f,
                           highlight.withAlpha (166.0f / 255.0f));
    }
}

// Gives height to the selector first, then to the button row, and the rest to the plot. At 300 by
// 120 in shape mode, s is 18 and b is 16, the row starts at 101, and the plot runs from 26 to 96.
// The maximum with 0 keeps the limited sizes from going negative in a tiny view.
void ShapeModulationView::resized()
{
    const int width = getWidth(), height = getHeight();
    const int c = std::max (width - 10, 0);
    const int r = std::max (height - 6, 0);
    const int s = std::min (r, 18);
    presetSelector.setBounds (5, 3, c, s);

    const int b = std::min (r - s, 16);
    const int rowY = 3 + s + (r - s - b);
    const int drawWidth = std::max (std::min (c - 6, 83), 0);
    // The row is filled from the right: the draw button ends at c + 2, the grid field sits against
    // its left side, and the reset button takes what remains.
    const int drawX = c + 2 - drawWidth;
    drawButton.setBounds (drawX, rowY, drawWidth, b);
    const int gridWidth = std::max (std::min (70, drawX - 8), 0);
    gridField.setBounds (drawX - gridWidth, rowY, gridWidth, b);

    if (probabilityMode)
        resetButton.setBounds (8, rowY, std::max (drawX - gridWidth - 8, 0), b);

    if (probabilityMode)
    {
        x0 = 24.0f;
        y0 = 17.0f;
        plotW = (float) std::max (std::max (width - 24, 0) - 9, 0);
        plotH = (float) std::max (std::max (height - 17, 0) - 28, 0);
    }
    else
    {
        x0 = 13.0f;
        y0 = (float) (s + 8);
        plotW = (float) std::max (width - 26, 0);
        plotH = (float) std::max (r - s - b - 10, 0);
    }

    repaint();
}

void ShapeModulationView::showError (const juce::String& title, const juce::String& message)
{
    NalvoModalDialog::showAsync (*this, title, message, { "OK" }, {});
}

// For work that finishes after control has returned to the message loop. A SafePointer becomes
// null once the view is deleted, and the handle must still be both selected and valid. A null
// result means the work should be dropped, as it would otherwise reach a different modulator.
ShapeModulationView* ShapeModulationView::stillEditing (juce::Component::SafePointer<ShapeModulationView> view,
                                                        ModulatorHandle handle)
{
    auto* v = view.getComponent();

    if (v == nullptr || ! v->selectedSource.has_value() || *v->selectedSource != handle || ! v->model.isValid (handle))
        return nullptr;

    return v;
}
} // namespace nalvo
