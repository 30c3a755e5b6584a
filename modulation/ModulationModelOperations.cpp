// The undoable edits of routes and modulators. Each takes the model lock and holds a commit
// guard; a bracketed one starts its named undo step only once its precondition holds, so a
// refused edit neither records a step nor leaves a name behind for the next, unrelated change.

#include "modulation/ModulationModel.h"

#include <algorithm>
#include <cmath>

namespace nalvo
{
namespace ids = ModulationTreeIds;
using Format = ModulationStateFormat;

namespace
{
    // Slots from here up are the ones addModulator searches and removeModulator accepts. The fixed
    // slots below it can be neither filled nor emptied by these edits.
    constexpr int firstUserSlot = numFixedModulatorSlots;
    // renameModulator refuses these two slots.
    constexpr int keySlot = 4, velocitySlot = 5;

    // std::clamp passes NaN through, because its comparisons all fail, so writeRange needs this
    // before clamping. An infinite bound also becomes 0 rather than the depth limit.
    float finiteOrZero (float value) noexcept { return std::isfinite (value) ? value : 0.0f; }

    // The value rules take a value that is not finite as a missing one.
    std::optional<float> finite (float value) noexcept
    {
        return std::isfinite (value) ? std::optional<float> (value) : std::nullopt;
    }

    juce::String shapeTriggerText (int trigger)
    {
        // Out-of-range numbers fall back to "off".
        return trigger == 1 ? "note" : trigger == 2 ? "grain" : "off";
    }

    juce::String randomTriggerText (int trigger)
    {
        return trigger == 0 ? "grain" : trigger == 1 ? "note" : "cyclic";
    }

    juce::String loopText (int loop)
    {
        // Only 0 and 2 are told apart; other numbers count as plain looping.
        return loop == 0 ? "off" : loop == 2 ? "pingpong" : "on";
    }

    // Halves away from zero.
    float roundToWholeTurn (float value) noexcept { return std::round (value); }
} // namespace

//==============================================================================
// Undo brackets.

void ModulationModel::flushParameterValues()
{
    // Copying the parameter state writes pending parameter values into the parameter tree under
    // its own lock, so moves made before a gesture stay in the previous undo step.
    (void) parameters.copyState();
}

// The lock is re-entrant, so edits that already hold a ScopedCommit can call this. The flush has
// to come before the new transaction: the other way round, earlier parameter moves would be undone
// together with this edit.
void ModulationModel::beginAssignmentEdit (const juce::String& undoName)
{
    const juce::ScopedLock sl (lock);
    flushParameterValues();
    undoManager->beginNewTransaction (undoName);
}

// The flush puts parameter values changed during the gesture into the step that is still open. No
// new transaction starts here, so a later undoable write joins the same step until the next begin
// call.
void ModulationModel::endAssignmentEdit()
{
    const juce::ScopedLock sl (lock);
    flushParameterValues();
}

void ModulationModel::beginModulatorEdit (const juce::String& undoName)
{
    beginAssignmentEdit (undoName);
}

void ModulationModel::endModulatorEdit()
{
    endAssignmentEdit();
}

//==============================================================================
// Route steps.

juce::ValueTree ModulationModel::getOrCreateRoute (ModulationAssignment a)
{
    // An invalid tree tells writeRange that there is nothing to write to.
    if (! canModulate (a))
        return {};

    // Reusing the mirrored node keeps an assignment to a single route.
    if (const auto& existing = cellFor (a).route; existing.isValid())
        return existing;

    juce::ValueTree route (ids::route);
    // The node is still detached, so its initial properties bypass the undo manager. The append
    // below is the only recorded action, and undoing it takes the whole route away.
    route.setProperty (ids::target, getTargetInfo (a.target).parameterId, nullptr);
    route.setProperty (ids::min, 0.0, nullptr);
    route.setProperty (ids::max, 0.0, nullptr);
    route.setProperty (ids::unipolar, true, nullptr);
    route.setProperty (ids::inverted, false, nullptr);
    route.setProperty (ids::bypassed, false, nullptr);

    // The tree listener fills the cell during this call, so callers can use cellFor (a).route as
    // soon as it returns.
    records[(size_t) a.source].node.appendChild (route, undoManager);
    return route;
}

// Creates the route if needed, then stores the two ends limited to the target's depth and in
// ascending order. With depth 1, the ends 0.3 and -2 are stored as min -1 and max 0.3. Polarity
// and inversion are left to the caller, and a range of 0 to 0 keeps the route.
void ModulationModel::writeRange (ModulationAssignment a, float lo, float hi)
{
    auto route = getOrCreateRoute (a);
    if (! route.isValid())
        return;

    const auto depth = getMaxDepth (a.target);
    lo = std::clamp (finiteOrZero (lo), -depth, depth);
    hi = std::clamp (finiteOrZero (hi), -depth, depth);

    // Between these two writes the mirror pairs the new min with the old max. The caller's
    // ScopedCommit keeps that mixture from being published.
    route.setProperty (ids::min, (double) std::min (lo, hi), undoManager);
    route.setProperty (ids::max, (double) std::max (lo, hi), undoManager);
}

void ModulationModel::removeRoute (ModulationAssignment a)
{
    // This is a copy, not a reference: the removal makes the listener update the cell while the
    // node is still in use.
    const auto route = cellFor (a).route;

    if (route.isValid())
        records[(size_t) a.source].node.removeChild (route, undoManager);
}

//==============================================================================
// Route edits.

void ModulationModel::addAssignment (ModulationAssignment a)
{
    const ScopedCommit batch (*this);

    if (! canModulate (a) || hasAssignment (a))
        return;

    beginAssignmentEdit ("Add Modulation Target");
    // The new route has the range 0 to 0.
    getOrCreateRoute (a);
    endAssignmentEdit();
}

void ModulationModel::addAssignmentWithDefaultRange (ModulationAssignment a)
{
    const ScopedCommit batch (*this);

    if (! canModulate (a) || hasAssignment (a))
        return;

    beginAssignmentEdit ("Add Modulation Target");
    // setRange creates the route on the way. A maximum depth of 1 gives 0 to 0.5, which stays
    // unipolar.
    setRange (a, { 0.0f, 0.5f * getMaxDepth (a.target) });
    endAssignmentEdit();
}

void ModulationModel::removeAssignment (ModulationAssignment a)
{
    const ScopedCommit batch (*this);

    if (! hasAssignment (a))
        return;

    beginAssignmentEdit ("Remove Modulation Target");
    removeRoute (a);
    endAssignmentEdit();
}

void ModulationModel::clearTargetModulation (ModulationTarget target, const std::vector<ModulatorHandle>& handles)
{
    const ScopedCommit batch (*this);

    // The routes are gathered first, so the undo step opens only when there is something to
    // remove.
    std::vector<ModulationAssignment> doomed;

    for (const auto& handle : handles)
    {
        const ModulationAssignment a { handle.id, target };

        // Handles that are no longer valid, missing routes and repeated handles are skipped, so
        // each route is removed once.
        if (isValid (handle) && hasAssignment (a) && std::find (doomed.begin(), doomed.end(), a) == doomed.end())
            doomed.push_back (a);
    }

    // Nothing to clear: no step, and no step name left pending either.
    if (doomed.empty())
        return;

    beginAssignmentEdit ("Clear All Target Modulation");

    for (const auto& a : doomed)
        removeRoute (a);
}

void ModulationModel::setAssignmentBypassed (ModulationAssignment a, bool bypassed)
{
    const ScopedCommit batch (*this);

    if (! hasAssignment (a) || bypassed == isAssignmentBypassed (a))
        return;

    beginAssignmentEdit ("Bypass Modulation Assignment");
    // Only the flag changes; the route keeps its range and polarity for when the bypass ends.
    cellFor (a).route.setProperty (ids::bypassed, bypassed, undoManager);
    endAssignmentEdit();
}

void ModulationModel::centerRange (ModulationAssignment a)
{
    const ScopedCommit batch (*this);

    if (! hasAssignment (a) || isUnipolar (a))
        return;

    const auto range = getRange (a);
    if (range.min == -range.max)
        return;

    // The width is kept and only the centre moves to 0: -0.2 to 0.6 has a half-width of 0.4 and
    // becomes -0.4 to 0.4.
    const auto half = (range.max - range.min) * 0.5f;
    beginAssignmentEdit ("Center Modulation Range");
    writeRange (a, -half, half);
    endAssignmentEdit();
}

void ModulationModel::setUnipolar (ModulationAssignment a, bool unipolar)
{
    const ScopedCommit batch (*this);

    // A missing route answers unipolar, so asking for unipolar does nothing there, while asking
    // for bipolar creates the route.
    if (! canModulate (a) || unipolar == isUnipolar (a))
        return;

    // Taken before any write, so the new range is built from the old amount. An amount of -0.5
    // becomes -0.5 to 0 when unipolar and -0.5 to 0.5 when bipolar, inverted in both cases.
    const auto x = getAmount (a);

    beginAssignmentEdit ("Change Modulation Polarity");
    getOrCreateRoute (a).setProperty (ids::unipolar, unipolar, undoManager);

    if (unipolar)
        writeRange (a, std::min (x, 0.0f), std::max (x, 0.0f));
    else
        writeRange (a, -std::abs (x), std::abs (x));

    // Zero has no sign, so the stored inversion is kept.
    if (x != 0.0f)
        cellFor (a).route.setProperty (ids::inverted, x < 0.0f, undoManager);

    endAssignmentEdit();
}

void ModulationModel::switchRange (ModulationAssignment a)
{
    const ScopedCommit batch (*this);

    if (! hasAssignment (a))
        return;

    // Both values are read before the writes, which change the cell at once.
    const auto wasInverted = isInverted (a);
    const auto range = getRange (a);

    beginAssignmentEdit ("Switch Modulation Range");
    // Mirrors the range around 0: 0.1 to 0.4 becomes -0.4 to -0.1. A symmetric range keeps its
    // ends and only its inversion flips, and a second switch restores the first state.
    writeRange (a, -range.max, -range.min);
    cellFor (a).route.setProperty (ids::inverted, ! wasInverted, undoManager);
    endAssignmentEdit();
}

void ModulationModel::setAmount (ModulationAssignment a, float amount)
{
    const ScopedCommit batch (*this);

    // Setting 0 on an assignment without a route does not create one.
    if (! canModulate (a) || (! hasAssignment (a) && amount == 0.0f))
        return;

    const auto depth = getMaxDepth (a.target);
    const auto g = std::clamp (finiteOrZero (amount), -depth, depth);
    const auto& cell = cellFor (a);

    if (cell.unipolar)
    {
        // One end stays at 0 and the sign picks the side: -0.3 gives -0.3 to 0. A missing route
        // also comes this way, since an empty cell is unipolar.
        writeRange (a, std::min (g, 0.0f), std::max (g, 0.0f));
    }
    else
    {
        // The centre stays; the half-width never drops below the centre's distance from 0, so
        // the range keeps spanning 0.
        const auto centre = (cell.min + cell.max) * 0.5f;
        // With depth 1 and centre 0.2, an amount of 0.5 gives -0.3 to 0.7, and 0.1 is raised to
        // 0.2, giving 0 to 0.4. An amount of 0.95 is cut to 0.8, giving -0.6 to 1; without that
        // cut writeRange would clamp one end only and shift the centre.
        const auto half = std::abs (centre) > std::abs (g) ? std::abs (centre)
                                                           : std::min (std::abs (g), depth - std::abs (centre));
        writeRange (a, centre - half, centre + half);
    }

    if (g != 0.0f)
        cellFor (a).route.setProperty (ids::inverted, g < 0.0f, undoManager);
}

void ModulationModel::setRange (ModulationAssignment a, ModulationRange range)
{
    const ScopedCommit batch (*this);

    if (! canModulate (a))
        return;

    writeRange (a, range.min, range.max);

    // Read after writeRange, so the cell already holds the clamped and sorted ends rather than the
    // caller's values.
    auto& cell = cellFor (a);

    // Only a range with ends strictly on both sides of 0 is bipolar: -0.2 to 0.4 is, 0 to 0.4 is
    // not. A range of 0 to 0 says nothing about polarity and leaves it alone.
    if (cell.route.isValid() && (cell.min != 0.0f || cell.max != 0.0f))
        cell.route.setProperty (ids::unipolar, ! (cell.min < 0.0f && cell.max > 0.0f), undoManager);
}

// Turns a handle position on the target's own scale into a modulation offset and passes it to
// setAmount or writeRange. Unipolar routes ignore the handle and inversion arguments, because the
// side of the base value decides the sign.
void ModulationModel::dragRangeHandle (ModulationAssignment a, bool upperHandle, float position, bool inverted, bool moveOneEnd)
{
    const ScopedCommit batch (*this);

    const auto base = getBaseValue (a.target);
    const auto& spec = modulationTargetSpecs[(size_t) a.target];
    const auto scale = spec.range.offsetScale;
    const auto& cell = cellFor (a);

    if (spec.range.wraps)
    {
        // Continue on the turn where the handle is, so a drag across the wrap point is smooth.
        const auto handle = base + (upperHandle ? cell.max : cell.min) / scale;
        // With base 0.9, max 0.2 and scale 1 the upper handle is at 1.1. A position of 0.15 is
        // moved up one turn to 1.15, so the offset is 0.25 and not -0.75.
        position += roundToWholeTurn (handle - position);
    }

    const auto g = (position - base) * scale;

    if (cell.unipolar)
    {
        setAmount (a, g);
    }
    else if (! moveOneEnd)
    {
        const auto fromCentre = g - (cell.min + cell.max) * 0.5f;
        // Outward movement counts as positive for both handles. For -0.3 to 0.5, the centre is
        // 0.1; the upper handle at 0.6 or the lower one at -0.4 both give 0.5, hence -0.4 to 0.6.
        // The inverted factor keeps an inverted route inverted, since setAmount derives that flag
        // from the sign; dragging past the centre flips it.
        setAmount (a, fromCentre * (upperHandle ? 1.0f : -1.0f) * (inverted ? -1.0f : 1.0f));
    }
    else if (upperHandle)
    {
        // The dragged end stops at 0 and the other end stays. Polarity is not rewritten, so a
        // route dragged to 0 remains bipolar.
        writeRange (a, cell.min, std::max (g, 0.0f));
    }
    else
    {
        writeRange (a, std::min (g, 0.0f), cell.max);
    }
}

//==============================================================================
// Modulator edits.

std::optional<domain::ModulatorId> ModulationModel::addModulator (int kind)
{
    const ScopedCommit batch (*this);

    if (kind < 0 || kind >= numModulatorKinds)
        return {};

    // Fixed kinds map straight to their slot, kind 2 to slot 0 and kind 7 to slot 5. Nothing is
    // written and no undo step opens.
    if (kind >= (int) ModulatorKind::macroX)
        return kind - 2;

    for (int slot = firstUserSlot; slot < numModulatorSlots; ++slot)
    {
        if (records[(size_t) slot].config.inUse)
            continue;

        beginModulatorEdit (kind == (int) ModulatorKind::shape ? "Add Shape Module" : "Add Random Module");
        // The listener updates the slot's record during the append, so addModulatorOfType can read
        // the new settings right afterwards.
        state.appendChild (createDefaultSource (slot, (ModulatorKind) kind), undoManager);
        return slot;
    }

    // All user slots are taken; no step has been opened.
    return {};
}

std::optional<domain::ModulatorId> ModulationModel::addModulatorOfType (int type)
{
    // This outer guard delays publishing until the type's own settings are written, so the audio
    // thread never gets the plain default source in between.
    const ScopedCommit batch (*this);

    if (type < 0 || type > 11)
        return {};

    // Types 6 to 11 become kinds 2 to 7.
    if (type >= 6)
        return addModulator (type - 4);

    const bool isShape = type == 0 || type == 1 || type == 4;
    const auto slot = addModulator (isShape ? (int) ModulatorKind::shape : (int) ModulatorKind::random);

    if (! slot)
        return {};

    // Starting from the default settings means the switch below has to name only the differences.
    auto config = getModulatorConfig (*slot);

    switch (type)
    {
        case 1: config.shape.trigger = 1; config.shape.loop = 0; break;   // envelope
        case 3: config.random.trigger = 2; break;                          // sample and hold
        case 4: config.shape.loop = 0; break;                              // evolving shape
        default: break;
    }

    // These setters open no step of their own, so their writes join the one addModulator began and
    // a single undo removes the finished modulator.
    if (isShape)
        setShapeTiming (*slot, config.shape);
    else
        setRandomSettings (*slot, config.random);

    config.evolution.enabled = type == 4 || type == 5;
    setEvolutionSettings (*slot, config.evolution);
    return slot;
}

void ModulationModel::removeModulator (domain::ModulatorId slot)
{
    const ScopedCommit batch (*this);

    // The range test comes first because slot is used as an array index right after it.
    if (slot < firstUserSlot || slot >= numModulatorSlots || ! records[(size_t) slot].node.isValid())
        return;

    beginModulatorEdit ("Remove Modulator");
    // Routes are children of the source node, so they leave with it and return with it on undo.
    state.removeChild (records[(size_t) slot].node, undoManager);
}

void ModulationModel::renameModulator (domain::ModulatorId slot, const juce::String& name)
{
    const ScopedCommit batch (*this);

    if (slot == keySlot || slot == velocitySlot || ! isInUse (slot))
        return;

    auto node = records[(size_t) slot].node;
    // The comparison below uses the cleaned text, so a name that differs only in what cleaning
    // changes opens no step.
    const auto cleaned = Format::validName (name);

    // The same name again would write nothing; it must not open a step either.
    if (node.hasProperty (ids::name) && node.getProperty (ids::name).toString() == cleaned)
        return;

    beginModulatorEdit ("Rename Modulator");
    node.setProperty (ids::name, cleaned, undoManager);
    endModulatorEdit();
}

void ModulationModel::setModulatorBypassed (domain::ModulatorId slot, bool bypassed)
{
    const ScopedCommit batch (*this);

    if (! isInUse (slot) || records[(size_t) slot].config.bypassed == bypassed)
        return;

    beginModulatorEdit ("Bypass Modulator");
    records[(size_t) slot].node.setProperty (ids::bypassed, bypassed, undoManager);
    endModulatorEdit();
}

void ModulationModel::setRandomLinked (domain::ModulatorId slot, bool linked)
{
    const ScopedCommit batch (*this);

    if (! slotHasKind (slot, { ModulatorKind::random }) || records[(size_t) slot].config.random.linked == linked)
        return;

    beginModulatorEdit ("Change Random Link");
    records[(size_t) slot].node.setProperty (ids::linked, linked, undoManager);
}

void ModulationModel::setShapeTiming (domain::ModulatorId slot, const domain::ShapeSettings& settings)
{
    const ScopedCommit batch (*this);

    if (! slotHasKind (slot, { ModulatorKind::random, ModulatorKind::shape }))
        return;

    auto node = records[(size_t) slot].node;
    const auto grid = Format::validGrid (settings.grid);

    // Both kinds store their trigger under the same property but with different words. A random
    // source is therefore skipped here, or a shape word such as "off" would replace its own;
    // setRandomSettings writes those values.
    if (records[(size_t) slot].config.kind == ModulatorKind::shape)
    {
        node.setProperty (ids::trigger, shapeTriggerText (settings.trigger), undoManager);
        node.setProperty (ids::sync, settings.sync, undoManager);
        node.setProperty (ids::hz, (double) Format::validHz (finite (settings.hz)), undoManager);
        node.setProperty (ids::phase, (double) Format::validPhase (finite (settings.phase)), undoManager);
        node.setProperty (ids::division, std::clamp (settings.division, 0, 18), undoManager);
        node.setProperty (ids::loop, loopText (settings.loop), undoManager);
    }

    // A random source's probability shape has a grid too.
    node.setProperty (ids::grid, grid, undoManager);
    node.setProperty (ids::step, settings.step, undoManager);
}

void ModulationModel::setRandomSettings (domain::ModulatorId slot, const domain::RandomSettings& settings)
{
    const ScopedCommit batch (*this);

    if (! slotHasKind (slot, { ModulatorKind::random }))
        return;

    auto node = records[(size_t) slot].node;
    node.setProperty (ids::trigger, randomTriggerText (settings.trigger), undoManager);
    node.setProperty (ids::linked, settings.linked, undoManager);
    node.setProperty (ids::sync, settings.sync, undoManager);
    node.setProperty (ids::hz, (double) Format::validHz (finite (settings.hz)), undoManager);
    node.setProperty (ids::division, std::clamp (settings.division, 0, 18), undoManager);
    node.setProperty (ids::smooth, (double) Format::validSmooth (finite (settings.smooth)), undoManager);
}

void ModulationModel::setEvolutionSettings (domain::ModulatorId slot, const domain::EvolutionSettings& settings)
{
    const ScopedCommit batch (*this);

    if (! slotHasKind (slot, { ModulatorKind::random, ModulatorKind::shape }))
        return;

    auto node = records[(size_t) slot].node;
    node.setProperty (ids::evolution, settings.enabled, undoManager);
    // Any number other than 1 is stored as "lifetime".
    node.setProperty (ids::advance, settings.advance == 1 ? "wrap" : "lifetime", undoManager);
    node.setProperty (ids::grainLength, settings.grainLength, undoManager);
    node.setProperty (ids::wraps, std::clamp (settings.wraps, 1, 128), undoManager);
}

void ModulationModel::setShape (domain::ModulatorId slot, ShapeCurve& curve, const juce::String& name)
{
    const ScopedCommit batch (*this);

    if (! slotHasKind (slot, { ModulatorKind::random, ModulatorKind::shape }))
        return;

    // Sanitising before the comparison matters: a raw curve could differ from the stored one only
    // in details that are about to be corrected, and would then be written again.
    curve.sanitise();

    if (curve == records[(size_t) slot].config.shape.curve && name == getShapeName (slot))
        return;

    auto node = records[(size_t) slot].node;

    // The old shape node is replaced, not edited, so the source keeps one shape child. Both
    // actions go through the undo manager, and the commit guard hides the moment without a shape.
    if (const auto existing = node.getChildWithName (ids::shape); existing.isValid())
        node.removeChild (existing, undoManager);

    node.appendChild (domain::createShapeTree (curve, name), undoManager);
}

void ModulationModel::setShapeLibraryKey (domain::ModulatorId slot, const juce::String& key)
{
    const ScopedCommit batch (*this);

    if (! slotHasKind (slot, { ModulatorKind::shape }))
        return;

    records[(size_t) slot].node.setProperty (ids::shapeLibraryKey, key, undoManager);
}

//==============================================================================
// Modulator queries.

juce::String ModulationModel::getShapeName (domain::ModulatorId slot) const
{
    const juce::ScopedLock sl (lock);
    const auto name = Format::readTextProperty (records[(size_t) slot].node.getChildWithName (ids::shape), ids::name);
    // A source without a shape node, or with an unnamed one, reports this name.
    return name.isNotEmpty() ? name : juce::String ("Rise");
}

juce::String ModulationModel::getShapeLibraryKey (domain::ModulatorId slot) const
{
    const juce::ScopedLock sl (lock);
    return Format::readTextProperty (records[(size_t) slot].node, ids::shapeLibraryKey);
}

bool ModulationModel::isRandomLinked (domain::ModulatorId slot) const
{
    return getModulatorConfig (slot).random.linked;
}
} // namespace nalvo
