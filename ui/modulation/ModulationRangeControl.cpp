/*
 * Turns pointer gestures on a horizontal strip into edits of a parameter or of one route's range,
 * and draws the result. Painting and hit testing read one cached display, which after construction
 * is replaced in refresh() alone, so an edit becomes visible once refresh() has run. A press opens
 * either a parameter gesture or a range edit, dragging feeds the open one, and finishDrag() closes
 * it. It therefore runs before a new press, a change of source and destruction. The live marker is
 * separate state, filled from the published table.
 */
#include "ui/modulation/ModulationRangeControl.h"

#include <cmath>

#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
    const juce::String editModulationName { "Edit Modulation" };

    constexpr float stripInset = 4.0f;
    constexpr float baseGrabDistance = 6.0f;
    constexpr float handleGrabDistance = 8.0f;
    // A vertical Ctrl-drag adds this share of the target's maximum depth per pixel, so about 83
    // pixels cover the full depth from 0.
    constexpr float depthPerPixel = 0.012f;
    constexpr float wheelStep = 0.02f;
    constexpr float fineFactor = 0.1f;

    // Two empty handles count as equal, and the has_value() comparison comes first so that an
    // empty optional is not dereferenced.
    bool sameHandle (const std::optional<ModulatorHandle>& a, const std::optional<ModulatorHandle>& b) noexcept
    {
        return a.has_value() == b.has_value() && (! a.has_value() || *a == *b);
    }

    // Rounds to steps of 1/512 so that tiny movements compare equal in updateLiveValue() and cause
    // no repaint: 0.3 becomes 154/512, about 0.3008.
    float snapToLiveStep (float value) noexcept { return std::round (value * 512.0f) / 512.0f; }
} // namespace

ModulationRangeControl::ModulationRangeControl (juce::AudioProcessorValueTreeState& parametersToUse,
                                                ModulationModel& modelToUse, ModulationTarget targetToShow)
    : model (modelToUse),
      parameters (parametersToUse),
      target (targetToShow)
{
    setName (ModulationModel::getTargetInfo (target).displayName + " modulation range");
    setTooltip ("Base value and modulation depth. Ctrl-drag a bipolar handle to offset its centre. Shift or Command "
                "fine-tunes the drag; combine with Ctrl for fine offset adjustment.");

    targetSubscription = model.getNotifications().subscribeTarget (target, [this] (const auto& change)
                                                                   { refresh (change); });

    source = model.getHandle (0);
    display = ModulationRangeModel::build (model, target, assignment(), false);
}

ModulationRangeControl::~ModulationRangeControl()
{
    // The subscription goes first because its callback captures this: nothing finishDrag()
    // triggers can then call refresh() on a control being destroyed.
    targetSubscription.reset();
    finishDrag();
    baseAttachment.reset();
}

//==============================================================================
void ModulationRangeControl::setSource (domain::ModulatorId slot, std::optional<ModulatorHandle> handle)
{
    // The handle is compared as well as the slot, so a slot that now holds a modulator with
    // another handle still counts as a change.
    if (slot == sourceSlot && sameHandle (handle, source))
        return;

    finishDrag();
    source = handle;
    sourceSlot = slot;
    // The old source's position means nothing for the new one; the marker stays hidden until
    // updateLiveValue() finds a matching record.
    liveValue.reset();
    refresh();
}

void ModulationRangeControl::setSource (ModulatorHandle handle)
{
    setSource (handle.id, handle);
}

void ModulationRangeControl::refresh (std::optional<ModulationNotifications::Change> change)
{
    ModulationDisplay next;

    // A change that concerns only another source falls through to the return below, because this
    // display is built without the other routes.
    if (! change.has_value() || (change->flags & ModulationNotifications::Change::everything) != 0
        || change->hasSource (sourceSlot))
    {
        next = ModulationRangeModel::build (model, target, assignment(), false);
    }
    else if ((change->flags & ModulationNotifications::Change::parameterValue) != 0)
    {
        // Shifts a copy of the cached geometry instead of reading the route again. With a unit of
        // 1 and a range of -0.2 to 0.2, moving the base from 0.5 to 0.6 moves the ends from 0.3
        // and 0.7 to 0.4 and 0.8.
        next = display;
        ModulationRangeModel::setBaseValue (next, model.getBaseValue (target));
    }
    else
    {
        return;
    }

    if (next == display)
        return;

    // Stored before the callback, so that a listener calling getDisplay() gets the new geometry.
    display = std::move (next);

    if (onDisplayChanged)
        onDisplayChanged();

    repaint();
}

void ModulationRangeControl::updateLiveValue (const ModulationDisplayTable& table)
{
    // The slot is used below as an array index and a shift count, so a value outside the table
    // must leave here.
    if (sourceSlot < 0 || sourceSlot >= numModulatorSlots)
        return;

    const auto config = model.getModulatorConfig (sourceSlot);
    const auto& record = table[target];
    const bool valid = sourceIsValid();
    const bool routeShown = display.hasAssignment && ! display.inactive;

    // A copy that overlapped the engine's write says nothing new: keep what is shown.
    if (! record.valid && valid && config.inUse && ! config.bypassed && routeShown)
        return;

    // Stays empty unless every condition below holds, which removes the marker. The mask bit shows
    // that this slot contributed (slot 3 tests bit value 8), and the stamp must equal the config's
    // restartCount, so a record from a different count is not shown.
    std::optional<float> next;

    if (record.valid && record.modulated >= 0.0f && (record.sourceMask & (1u << (unsigned) sourceSlot)) != 0
        && valid && config.inUse && (std::int32_t) config.restartCount == record.sourceStamp[(size_t) sourceSlot]
        && routeShown)
    {
        const auto& range = display.targetRange;
        // Contributions are in modulation units, and dividing by the scale makes them normalised:
        // 6 at a scale of 24 adds 0.25 to the base. The fallback of 1 avoids a division by zero.
        const float unit = range.offsetScale > 0.0f ? range.offsetScale : 1.0f;
        next = snapToLiveStep (range.wrapOrClamp (record.contribution[(size_t) sourceSlot] / unit + display.baseValue));
    }

    if (next == liveValue)
        return;

    liveValue = next;
    repaint();
}

void ModulationRangeControl::finishDrag()
{
    // Does nothing when no gesture is open, so callers need not check. The gesture ends before its
    // attachment is destroyed, and copyState() is called for its side effect of flushing parameter
    // values into the value tree without waiting for JUCE's timer.
    if (baseAttachment != nullptr)
    {
        baseAttachment->endGesture();
        (void) parameters.copyState();
        baseAttachment.reset();
    }

    if (rangeEditOpen)
    {
        // The edit must be closed before its undo step is examined; a press that changed nothing
        // should leave no step behind.
        model.endAssignmentEdit();
        discardEmptyUndoStep (parameters.undoManager);
        rangeEditOpen = false;
    }
}

//==============================================================================
bool ModulationRangeControl::sourceIsValid() const
{
    return source.has_value() && model.isValid (*source);
}

float ModulationRangeControl::span() const noexcept
{
    // At least 1 because valueForX() divides by it, and a strip not yet laid out has no width. A
    // width of 208 gives 200, so the value 0.25 lies at x = 54.
    return juce::jmax ((float) getWidth() - 2.0f * stripInset, 1.0f);
}

float ModulationRangeControl::xForValue (float value) const noexcept
{
    return span() * value + stripInset;
}

float ModulationRangeControl::valueForX (float x) const noexcept
{
    return juce::jlimit (0.0f, 1.0f, (x - stripInset) / span());
}

juce::RangedAudioParameter* ModulationRangeControl::targetParameter() const
{
    // Null when the parameter ID is unknown to the state, so callers check the result.
    return parameters.getParameter (ModulationModel::getTargetInfo (target).parameterId);
}

//==============================================================================
void ModulationRangeControl::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isLeftButtonDown() || ! sourceIsValid())
        return;

    finishDrag();

    // Returns with neither gesture open, so dragging on after an Alt-click has no effect.
    if (e.mods.isAltDown())
    {
        model.setUnipolar (assignment(), ! model.isUnipolar (assignment()));
        repaint();
        return;
    }

    // pressPosition stays fixed, lastPosition follows the raw pointer and dragPosition collects
    // the scaled movement.
    pressPosition = lastPosition = dragPosition = e.position;
    depthDrag = e.mods.isCtrlDown();
    centreDrag = false;

    // The base marker is tested before the handles and wins where they overlap; holding Ctrl skips
    // it, so a depth drag can start there.
    if (! depthDrag && std::abs (e.position.x - xForValue (display.baseValue)) <= baseGrabDistance)
    {
        auto* parameter = targetParameter();

        if (parameter == nullptr)
            return;

        // Drag offsets are added to this normalised value. The flush comes before beginGesture(),
        // which starts a new undo transaction, so earlier pending changes stay out of the drag's
        // step.
        startBaseValue = parameter->getValue();
        (void) parameters.copyState();
        baseAttachment = std::make_unique<juce::ParameterAttachment> (*parameter, [] (float) {}, parameters.undoManager);
        baseAttachment->beginGesture();
        return;
    }

    // The route, its amount and its inversion are captured once, so the whole drag works on the
    // same route from the same starting point.
    dragAssignment = assignment();
    rangeEditOpen = true;
    model.beginAssignmentEdit (editModulationName);
    startAmount = model.getAmount (dragAssignment);
    dragInverted = model.isInverted (dragAssignment);

    const float v = valueForX (e.position.x);
    // Takes the nearer end: with ends at 0.3 and 0.7, a press at 0.6 takes 0.7. A tie goes to
    // rangeEnd, which also decides when both ends coincide.
    dragMaxEnd = std::abs (v - display.rangeStart) >= std::abs (v - display.rangeEnd);
    const float grabbedEnd = dragMaxEnd ? display.rangeEnd : display.rangeStart;

    if (depthDrag && ! model.isUnipolar (dragAssignment)
        && std::abs (v - grabbedEnd) * span() <= handleGrabDistance)
    {
        // Continuing from the handle rather than the pointer keeps a grab that is a few pixels off
        // from making the end jump.
        centreDrag = true;
        dragPosition.x = xForValue (grabbedEnd);
    }
    else if (e.mods.isShiftDown() && ! depthDrag)
    {
        // A fine drag starts from the handle, not from the pointer.
        dragPosition.x = xForValue (grabbedEnd);
    }

    if (depthDrag)
    {
        // A Ctrl double-click collapses the range to zero inside the edit already open, so it
        // belongs to the same undo step.
        if (e.getNumberOfClicks() >= 2)
        {
            model.setRange (dragAssignment, { 0.0f, 0.0f });
            repaint();
        }

        return;
    }

    // Without Shift the nearer end jumps to the pointer at once, however far away it is; with
    // Shift it waits for movement.
    if (! e.mods.isShiftDown())
    {
        model.dragRangeHandle (dragAssignment, dragMaxEnd, v, dragInverted, false);
        repaint();
    }
}

void ModulationRangeControl::mouseDrag (const juce::MouseEvent& e)
{
    const float scale = e.mods.isShiftDown() ? fineFactor : 1.0f;
    // Scaling each movement separately lets Shift change mid-drag without a jump: 10 pixels plain
    // and 10 with Shift add up to 11.
    dragPosition += (e.position - lastPosition) * scale;
    lastPosition = e.position;

    if (baseAttachment != nullptr)
    {
        if (auto* parameter = targetParameter())
        {
            // Measured from the press, so 20 pixels on a span of 200 take 0.5 to 0.6. The
            // attachment expects a real parameter value, hence the conversion and snapping
            // afterwards.
            const float value = juce::jlimit (0.0f, 1.0f, (dragPosition.x - pressPosition.x) / span() + startBaseValue);
            const auto& range = parameter->getNormalisableRange();
            baseAttachment->setValueAsPartOfGesture (range.snapToLegalValue (range.convertFrom0to1 (value)));
        }

        return;
    }

    // The source can become invalid during a drag; edits then stop, while the open step still
    // waits for finishDrag().
    if (! rangeEditOpen || ! sourceIsValid())
        return;

    // In the depth branch y grows downwards, so moving up raises the amount: 10 pixels add 0.12 of
    // the maximum depth.
    if (centreDrag)
        model.dragRangeHandle (dragAssignment, dragMaxEnd, valueForX (dragPosition.x), dragInverted, true);
    else if (depthDrag)
        model.setAmount (dragAssignment, (pressPosition.y - dragPosition.y) * ModulationModel::getMaxDepth (target)
                                                 * depthPerPixel + startAmount);
    else
        model.dragRangeHandle (dragAssignment, dragMaxEnd, valueForX (dragPosition.x), dragInverted, false);

    repaint();
}

void ModulationRangeControl::mouseUp (const juce::MouseEvent&)
{
    finishDrag();
}

void ModulationRangeControl::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (! e.mods.isCtrlDown())
    {
        juce::Component::mouseWheelMove (e, wheel);
        return;
    }

    // Inertial events would keep stepping after the fingers have left, and a step during a drag
    // would open a second edit inside the first.
    if (wheel.isInertial || wheel.deltaY == 0.0f || baseAttachment != nullptr || rangeEditOpen || ! sourceIsValid())
        return;

    // Only the sign of deltaY counts, so each event is one step: 0.48 at a scale of 24, or 0.048
    // with Shift.
    float step = (wheel.deltaY > 0.0f ? wheelStep : -wheelStep) * display.targetRange.offsetScale;

    if (e.mods.isShiftDown())
        step *= fineFactor;

    model.beginAssignmentEdit (editModulationName);
    model.setAmount (assignment(), model.getAmount (assignment()) + step);
    model.endAssignmentEdit();
    discardEmptyUndoStep (parameters.undoManager);
    repaint();
}

//==============================================================================
void ModulationRangeControl::paint (juce::Graphics& g)
{
    // The live dot moves with every display frame: the strip is drawn into a canvas of its
    // own and blended, which keeps the frame off the heap.
    canvas.prepare (getWidth(), getHeight(), LiveCanvas::scaleOf (g));
    const auto clip = g.getClipBounds();
    canvas.clear (clip);

    const float centreY = (float) getHeight() * 0.5f;
    const float left = stripInset;
    const float right = span() + stripInset;
    canvas.fillLine ({ left, centreY }, { right, centreY }, 0.8f,
                     nalvoui::accentColourFor (this, nalvoui::accentDim.withAlpha ((juce::uint8) 128)));

    const auto rangeColour = nalvoui::accentColourFor (this, display.inverted ? nalvoui::modulationDark
                                                                              : nalvoui::modulation);

    // A wrapping range may come in two pieces. The handles, base marker and live dot follow in
    // that order, so each lies over what was drawn before.
    for (const auto& [start, end] : display.ownSegments)
        canvas.fillLine ({ xForValue (start), centreY }, { xForValue (end), centreY }, 1.5f, rangeColour);

    for (const float end : { display.rangeStart, display.rangeEnd })
        canvas.fillRoundedRect (juce::Rectangle<float> (2.8f, 6.0f).withCentre ({ xForValue (end), centreY }), 1.0f, rangeColour);

    const float baseX = xForValue (display.baseValue);
    canvas.fillLine ({ baseX, centreY - 5.0f }, { baseX, centreY + 5.0f }, 1.0f, nalvoui::accentColourFor (this, nalvoui::accent));

    if (liveValue.has_value())
        canvas.fillCircle ({ xForValue (*liveValue), centreY }, 2.0f, nalvoui::accentColourFor (this, nalvoui::accentBright));

    canvas.draw (g);
}
} // namespace nalvo
