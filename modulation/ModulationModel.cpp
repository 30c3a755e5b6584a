// The model core: construction, the tree listener that keeps the mirror, the commit that hands
// the mirror to the audio thread, stored states and layer copy and paste.

#include "modulation/ModulationModel.h"

#include "modulation/LayerModulationFormat.h"

#include <algorithm>
#include <cmath>

namespace nalvo
{
namespace ids = ModulationTreeIds;
using Format = ModulationStateFormat;

namespace
{
    // One place for each pair of slot and target. The queued flag of a cell keeps it from being
    // queued twice, so the queue never outgrows this reserve.
    constexpr size_t pendingCapacity = (size_t) numModulatorSlots * (size_t) EngineMath::numTargets;
    // The step in rebuildDistribution, 0.001953125, is 1 / 512 and has to change together with
    // this count. The cdf table needs one entry more than this.
    constexpr int distributionSamples = 512;

    /** The node changes of one layer paste: for every source it touched, its children before and
        after. Undo and redo restore the recorded child lists (the same node objects in the same
        order), so the actions around it in the history keep pointing at live nodes and indices. */
    class LayerPasteAction : public juce::UndoableAction
    {
    public:
        // The handles keep removed nodes alive, so that a later undo can put back the very same
        // objects.
        struct SourceChildren
        {
            juce::ValueTree source;
            std::vector<juce::ValueTree> before, after;
        };

        explicit LayerPasteAction (std::vector<SourceChildren> changedSources)
            : sources (std::move (changedSources))
        {
        }

        // The paste is already in the tree when the action is handed to the undo manager.
        bool perform() override
        {
            // UndoManager calls perform() as soon as it is given the action. Restoring at that
            // point would fail, since the children already match the after list and not the before
            // list.
            if (firstPerform)
            {
                firstPerform = false;
                return true;
            }

            return restore (&SourceChildren::before, &SourceChildren::after);
        }

        bool undo() override { return restore (&SourceChildren::after, &SourceChildren::before); }

        int getSizeInUnits() override
        {
            // Counts the lists and their handles but not the contents of the nodes. The undo
            // manager uses the result to limit the size of its history.
            size_t handles = 0;
            for (const auto& s : sources)
                handles += s.before.size() + s.after.size();
            return (int) (sizeof (*this) + sources.size() * sizeof (SourceChildren) + handles * sizeof (juce::ValueTree));
        }

    private:
        using List = std::vector<juce::ValueTree> SourceChildren::*;

        static bool holds (const juce::ValueTree& source, const std::vector<juce::ValueTree>& children)
        {
            // Comparing two ValueTrees compares the node they refer to, so a different node with
            // equal properties does not count as a match.
            if (source.getNumChildren() != (int) children.size())
                return false;

            for (size_t i = 0; i < children.size(); ++i)
                if (source.getChild ((int) i) != children[i])
                    return false;

            return true;
        }

        // Refuses (and so drops the history) when the tree is not as this step left it.
        bool restore (List expected, List wanted)
        {
            // All sources are checked before the first one is touched, so a refusal leaves every
            // one of them unchanged.
            for (const auto& s : sources)
                if (! holds (s.source, s.*expected))
                    return false;

            for (auto& s : sources)
            {
                const auto& children = s.*wanted;

                // Walking backwards keeps the remaining indices valid. No undo manager is passed
                // here or below, as these edits are themselves the undo or redo step.
                for (int i = s.source.getNumChildren(); --i >= 0;)
                    if (std::find (children.begin(), children.end(), s.source.getChild (i)) == children.end())
                        s.source.removeChild (i, nullptr);

                // The nodes that stayed keep their relative order, so filling the gaps from the
                // front is enough. With A, B, C before and A, C, N after the paste, undo first
                // removes N, then finds C at index 1 and inserts B there, which gives A, B, C
                // again.
                for (size_t i = 0; i < children.size(); ++i)
                    if (s.source.getChild ((int) i) != children[i])
                        s.source.addChild (children[i], (int) i, nullptr);
            }

            return true;
        }

        std::vector<SourceChildren> sources;
        bool firstPerform = true;
    };

    std::vector<juce::ValueTree> childrenOf (const juce::ValueTree& node)
    {
        // Collects handles and not copies; LayerPasteAction depends on the identity of the nodes.
        std::vector<juce::ValueTree> children;
        children.reserve ((size_t) node.getNumChildren());

        for (const auto& child : node)
            children.push_back (child);

        return children;
    }
} // namespace

//==============================================================================
ModulationModel::ScopedCommit::ScopedCommit (ModulationModel& m)
    : model (m), lockHolder (m.lock)
{
    // The lock is already held here, so it guards the depth as well. Edits nest on one thread
    // because the lock is re-entrant, and only the outermost one publishes.
    ++model.editDepth;
}

ModulationModel::ScopedCommit::~ScopedCommit()
{
    // This body runs before the lockHolder member is destroyed, so the commit still happens under
    // the lock.
    if (--model.editDepth == 0)
        model.finishOutermostEdit();
}

//==============================================================================
ModulationModel::ModulationModel (juce::AudioProcessorValueTreeState& p, juce::UndoManager& um)
    : parameters (p), undoManager (&um), state (ids::modulation)
{
    stagingBank.reset();

    // A source has at most one live route per target, so inserting into these lists during a
    // commit does not reallocate.
    for (auto& list : sourceRoutes)
        list.reserve ((size_t) EngineMath::numTargets);

    const auto& catalogue = getTargetCatalogue();
    parameterObservers.reserve (catalogue.size());

    for (const auto& info : catalogue)
    {
        // Null where the parameter does not exist or is not a ranged one.
        targetParameters[(size_t) info.target] = dynamic_cast<juce::RangedAudioParameter*> (parameters.getParameter (info.parameterId));
        targetByParameterId.emplace (info.parameterId.toStdString(), info.target);
        parameterObservers.push_back (std::make_unique<ParameterObserver> (parameters, &notifications, info.parameterId, info.target));
    }

    pendingAssignments.reserve (pendingCapacity);

    // The undo manager's change message is what completes a commit that was deferred during undo
    // or redo. The reset comes last because it already publishes a bank and sends notifications,
    // for which the members above must be set up.
    undoManager->addChangeListener (this);
    resetToDefault();
}

ModulationModel::~ModulationModel()
{
    // The listeners are detached first, so that no callback reaches the model while its members
    // are being destroyed.
    undoManager->removeChangeListener (this);
    state.removeListener (this);
    parameterObservers.clear();
}

//==============================================================================
const std::array<ModulationTargetInfo, EngineMath::numTargets>& ModulationModel::getTargetCatalogue()
{
    return getModulationTargetCatalogue();
}

const ModulationTargetInfo& ModulationModel::getTargetInfo (ModulationTarget target)
{
    return getModulationTargetInfo (target);
}

float ModulationModel::getMaxDepth (ModulationTarget target) noexcept
{
    return getModulationTargetMaxDepth (target);
}

//==============================================================================
// Hand-over.

void ModulationModel::queueAssignment (ModulationAssignment a, std::int32_t flags)
{
    auto& cell = cellFor (a);
    // Flags add up until the commit, which reads the cell's final values. Several changes to one
    // route in a single edit therefore cause one bank update and one notification carrying all
    // their flags.
    cell.dirty |= flags;

    if (! cell.queued)
    {
        cell.queued = true;
        pendingAssignments.push_back (a);
    }
}

void ModulationModel::finishOutermostEdit()
{
    // A step being replayed arrives one tree change at a time; publishing each would hand the
    // audio thread half-undone states.
    if (undoManager->isPerformingUndoRedo())
    {
        commitDeferred = true;
        return;
    }

    commitDeferred = false;
    commitToEngine();
}

void ModulationModel::changeListenerCallback (juce::ChangeBroadcaster*)
{
    const juce::ScopedLock sl (lock);

    // The undo manager also sends this message after ordinary actions, when nothing is deferred.
    // If an edit is still open, its own end publishes. Otherwise an empty edit is opened, and its
    // end goes through finishOutermostEdit, which defers again should another step be replaying by
    // then.
    if (commitDeferred && editDepth == 0)
    {
        const ScopedCommit batch (*this);
    }
}

void ModulationModel::commitToEngine()
{
    bool applied = false;

    // The queue is emptied from the back. Each cell is in it once and carries its final values, so
    // the order does not affect the ranges and masks in the bank.
    while (! pendingAssignments.empty())
    {
        const auto a = pendingAssignments.back();
        pendingAssignments.pop_back();
        applyRouteToBank (a);
        applied = true;
    }

    bool recordsChanged = false;

    for (int s = 0; s < numModulatorSlots; ++s)
    {
        auto& record = records[(size_t) s];

        if (record.dirty == 0)
            continue;

        // Settings are not queued like routes; the dirty flags of each slot tell whether its
        // config has to be copied.
        stagingBank.slots[(size_t) s].config = record.config;

        if ((record.dirty & slotAssignedOrFreed) != 0)
            notifications.notifyStructureChanged();

        notifications.notifySourceChanged (s);
        record.dirty = 0;
        recordsChanged = true;
    }

    // An edit that changed nothing in the mirror publishes no bank.
    if (! applied && ! recordsChanged)
        return;

    // Counted before the copy below, so that the published bank carries the new number.
    ++stagingBank.publishCount;

    // The writer slot is the scratch copy: evolution-mode sources drive only grain-level
    // targets, but the staging bank keeps their other routes for when evolution is switched off.
    auto& out = bankBuffer.writeSlot();
    out = stagingBank;

    for (auto& slot : out.slots)
    {
        if (! slot.config.evolution.enabled)
            continue;

        // Only the published copy loses these bits. When evolution is switched off, the next copy
        // of the staging bank has the routes back without reading the tree again.
        for (int t = 0; t < EngineMath::numTargets; ++t)
            if (! modulationTargetSpecs[(size_t) t].grainLevel)
                slot.activeMask.clear (t);
    }

    bankBuffer.publish();
    publicationCount.fetch_add (1, std::memory_order_acq_rel);
}

void ModulationModel::applyRouteToBank (ModulationAssignment a)
{
    auto& cell = cellFor (a);
    // Cleared along with the flags, so that a later change can queue this cell again.
    cell.queued = false;
    const auto flags = cell.dirty;
    cell.dirty = 0;

    const bool present = cell.route.isValid();
    // Here live means that the lists below contain the route. A route added and removed within one
    // edit is absent both times, and one removed and added again is present both times; neither
    // counts as structural or touches the lists.
    const bool structural = present != cell.live;

    if (structural)
    {
        cell.live = present;
        auto& bySource = sourceRoutes[(size_t) a.source];
        auto& byTarget = targetRoutes[(size_t) a.target];

        if (present)
        {
            // The source's list stays sorted by target, whereas the target's list grows in the
            // order in which routes are applied.
            bySource.insert (std::upper_bound (bySource.begin(), bySource.end(), a, ModulationAssignment::lessByTarget), a);
            byTarget.push_back (a);
        }
        else
        {
            bySource.erase (std::remove (bySource.begin(), bySource.end(), a), bySource.end());
            byTarget.erase (std::remove (byTarget.begin(), byTarget.end(), a), byTarget.end());
        }
    }

    auto& slot = stagingBank.slots[(size_t) a.source];
    // A bypassed route is treated as absent in the bank, with a default range and a cleared bit.
    // The cell keeps its min and max, so ending the bypass brings them back.
    const bool active = present && ! cell.bypassed;
    slot.ranges[(size_t) a.target] = active ? ModulationRange { cell.min, cell.max } : ModulationRange {};
    slot.activeMask.assign (a.target, active);
    slot.invertedMask.assign (a.target, cell.inverted);

    notifications.notifyRouteChanged (a.target, a, structural, flags);
}

//==============================================================================
// Tree listening.

std::optional<domain::ModulatorId> ModulationModel::slotOfAttachedSource (const juce::ValueTree& source) const
{
    // A source taken out of the state no longer has it as parent, so changes below a detached
    // source are ignored.
    if (! source.hasType (ids::source) || source.getParent() != state)
        return {};

    const auto slot = readSourceId (source);

    // A second node claiming a slot that another node holds never reaches the mirror.
    if (! slot || records[(size_t) *slot].node != source)
        return {};

    return slot;
}

std::optional<ModulationTarget> ModulationModel::findTarget (const juce::ValueTree& route) const
{
    const auto found = targetByParameterId.find (Format::readTextProperty (route, ids::target).toStdString());

    // A missing or unknown target text is not in the map. The range check guards the arrays that
    // are indexed by the result.
    if (found == targetByParameterId.end() || found->second < 0 || found->second >= EngineMath::numTargets)
        return {};

    return found->second;
}

std::optional<ModulationAssignment> ModulationModel::resolveRoute (const juce::ValueTree& node) const
{
    if (! node.hasType (ids::route))
        return {};

    const auto slot = slotOfAttachedSource (node.getParent());
    if (! slot)
        return {};

    const auto target = findTarget (node);
    if (! target)
        return {};

    return ModulationAssignment { *slot, *target };
}

juce::ValueTree ModulationModel::findRouteNode (domain::ModulatorId slot, ModulationTarget target) const
{
    // The first match in tree order. Callers use it when a node leaves its cell: a further route
    // to the same target then takes over, and an invalid result empties the cell.
    for (const auto& child : records[(size_t) slot].node)
        if (child.hasType (ids::route))
            if (const auto t = findTarget (child); t && *t == target)
                return child;

    return {};
}

void ModulationModel::valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier& property)
{
    const ScopedCommit batch (*this);

    if (node.hasType (ids::source))
    {
        // The curve is not reread here unless the source's kind changed, as its points report
        // their own changes below.
        if (const auto slot = slotOfAttachedSource (node))
            readSource (*slot, node, false, false);

        return;
    }

    if (node.hasType (ids::shape) || node.hasType (ids::point))
    {
        // A shape sits directly under its source, a point one level deeper.
        const auto source = node.hasType (ids::shape) ? node.getParent() : node.getParent().getParent();

        if (const auto slot = slotOfAttachedSource (source))
            readSource (*slot, source, false, true);

        return;
    }

    if (! node.hasType (ids::route))
        return;

    const auto slot = slotOfAttachedSource (node.getParent());
    if (! slot)
        return;

    // A route whose "target" was rewritten leaves the cell of its old target.
    for (int t = 0; t < EngineMath::numTargets; ++t)
    {
        const ModulationAssignment old { *slot, t };
        // If a route moves from target 5 to 9, cell 5 gets another route to 5 or becomes empty
        // here, and cell 9 takes the node further down, provided no other route holds it.
        if (cellFor (old).route == node && findTarget (node) != std::optional<ModulationTarget> (t))
            readRoute (old, findRouteNode (*slot, t), routeAddedOrRemoved);
    }

    if (const auto a = resolveRoute (node))
    {
        auto& cell = cellFor (*a);

        if (cell.route != node && cell.route.isValid())
            return;   // a duplicate route to a target that already has one

        // The flags only tell what the notification reports; readRoute rereads every value of the
        // route in any case. A node that the cell did not hold before counts as added.
        const auto flags = property == ids::bypassed ? routeBypassedChanged
                         : property == ids::inverted ? routeInvertedChanged
                         : property == ids::unipolar ? routeUnipolarChanged
                         : cell.route == node        ? routeValueChanged
                                                     : routeAddedOrRemoved;
        readRoute (*a, node, flags);
    }
}

bool ModulationModel::rereadShapeOf (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    // A shape added to or removed from a source, or a point of a source's shape: the source's curve changed.
    const auto source = parent.hasType (ids::source) && child.hasType (ids::shape) ? parent
                      : parent.hasType (ids::shape) && child.hasType (ids::point) ? parent.getParent()
                                                                                   : juce::ValueTree();
    if (! source.isValid())
        return false;

    if (const auto slot = slotOfAttachedSource (source))
        readSource (*slot, source, false, true);

    // True even if the source holds no slot, since the change was then still one of a shape and
    // the caller has no route to look for.
    return true;
}

void ModulationModel::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    const ScopedCommit batch (*this);

    if (parent == state && child.hasType (ids::source))
    {
        const auto slot = readSourceId (child);
        if (! slot)
            return;

        // A node that displaces another one from its slot takes none of the old routes along.
        if (records[(size_t) *slot].node.isValid())
            clearSlotRoutes (*slot);

        // This has to precede the loop, because resolveRoute accepts a route only when the slot's
        // record already holds its source node. The first route to each target gets the cell.
        readSource (*slot, child, true, false);

        for (const auto& route : child)
            if (const auto a = resolveRoute (route); a && ! cellFor (*a).route.isValid())
                readRoute (*a, route, routeAddedOrRemoved);

        return;
    }

    if (rereadShapeOf (parent, child))
        return;

    if (const auto a = resolveRoute (child))
        readRoute (*a, child, routeAddedOrRemoved);
}

void ModulationModel::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    const ScopedCommit batch (*this);

    if (parent == state && child.hasType (ids::source))
    {
        // The slot is read from the node itself, since a removed child has already lost its parent
        // and slotOfAttachedSource would give nothing.
        const auto slot = readSourceId (child);

        if (slot && records[(size_t) *slot].node == child)
        {
            readSource (*slot, {}, true, false);
            clearSlotRoutes (*slot);
        }

        return;
    }

    if (rereadShapeOf (parent, child))
        return;

    if (! child.hasType (ids::route))
        return;

    const auto slot = slotOfAttachedSource (parent);
    const auto target = findTarget (child);

    // Only the route that holds the cell matters; removing an ignored duplicate changes nothing.
    // The removed node is no longer among the children, so the search cannot find it again.
    if (slot && target && cellFor ({ *slot, *target }).route == child)
        readRoute ({ *slot, *target }, findRouteNode (*slot, *target), routeAddedOrRemoved);
}

void ModulationModel::clearSlotRoutes (domain::ModulatorId slot)
{
    // Every cell that holds a route, also one added in the still open edit and not yet live.
    for (int t = 0; t < EngineMath::numTargets; ++t)
    {
        const ModulationAssignment a { slot, t };
        const auto& cell = cellFor (a);

        // Reading an invalid node empties the cell and queues it. The route lists and the bank
        // follow at the commit.
        if (cell.route.isValid() || cell.live)
            readRoute (a, {}, routeAddedOrRemoved);
    }
}

//==============================================================================
// Readers.

void ModulationModel::readRoute (ModulationAssignment a, const juce::ValueTree& route, std::int32_t flags)
{
    auto& cell = cellFor (a);
    const auto values = Format::readRouteValues (route, a.target);

    // Only the cell is written here. The staging bank is updated when the queue is applied, so a
    // half-finished edit never shows in it.
    cell.route = route;
    cell.min = values.range.min;
    cell.max = values.range.max;
    cell.unipolar = values.unipolar;
    cell.inverted = values.inverted;
    cell.bypassed = values.bypassed;

    queueAssignment (a, flags);
}

void ModulationModel::readSource (domain::ModulatorId slot, const juce::ValueTree& node, bool slotAssigned, bool reloadShape)
{
    auto& record = records[(size_t) slot];
    // A reference and not a copy: every comparison with the old settings has to come before
    // record.config is overwritten below.
    const auto& old = record.config;

    auto next = Format::readSourceSettings (node);

    if (node.isValid())
    {
        // Any other change of settings keeps the old curve and table, which saves reading the
        // points and sampling the curve again. A change of kind to random rereads the curve and so
        // rebuilds the table as well.
        const bool rereadCurve = slotAssigned || reloadShape || next.kind != old.kind;
        next.shape.curve = rereadCurve ? Format::readSourceCurve (node, next.kind) : old.shape.curve;

        if (next.kind == ModulatorKind::random && rereadCurve)
            rebuildDistribution (next.random.distribution, next.shape.curve);
        else
            next.random.distribution = old.random.distribution;
    }

    // The slot keeps this value through every reread, whatever the node's settings say.
    next.staticValue = old.staticValue;

    // Only the trigger of the new kind is compared; a change to the other kind's trigger does not
    // restart anything.
    const bool triggerChanged = next.kind == ModulatorKind::shape ? next.shape.trigger != old.shape.trigger
                                                                  : next.random.trigger != old.random.trigger;
    const bool restart = slotAssigned || next.kind != old.kind
                      || next.evolution.enabled != old.evolution.enabled || triggerChanged;
    // The count goes up by one for a restart and is otherwise carried over, so an edit that merely
    // changes a setting such as the bypass leaves it as it was.
    next.restartCount = old.restartCount + (restart ? 1u : 0u);

    const bool routesAffected = next.evolution.enabled != old.evolution.enabled || next.bypassed != old.bypassed;

    if (slotAssigned)
    {
        // Goes up when the slot is given a node and also when it is freed.
        ++record.generation;
        record.dirty |= slotAssignedOrFreed;
    }

    record.node = node;
    record.config = next;
    // Has to follow the assignment above, which would overwrite it.
    record.config.inUse = node.isValid();

    // Evolution and bypass change the effect of routes whose own cells stay the same, so their
    // targets are notified here. The list holds live routes only; queued ones are reported when
    // they are applied.
    if (routesAffected)
        for (const auto& a : sourceRoutes[(size_t) slot])
            notifications.notifyTargetChanged (a.target, slot,
                                               ModulationNotifications::Change::routeChanged
                                                   | ModulationNotifications::Change::modulatorSettings);

    record.dirty |= settingsChanged;
}

void ModulationModel::rebuildDistribution (domain::RandomDistribution& distribution, const ShapeCurve& curve)
{
    auto& cdf = distribution.cdf;
    // The sum runs in double precision, as 512 additions in float would gather rounding error.
    double sum = 0.0;
    float smallest = 1.0f, largest = 0.0f;

    cdf[0] = 0.0f;

    for (int j = 0; j < distributionSamples; ++j)
    {
        // Samples lie in the middle of each step, from 0.5 / 512 to 511.5 / 512. For a curve that
        // rises straight from 0 to 1 the sum is 256 and entry 256 is 64, which becomes 0.25 after
        // the division below.
        const auto v = curve.evaluate ((float) ((j + 0.5) * 0.001953125));
        sum += (double) v;
        cdf[(size_t) j + 1] = (float) sum;
        smallest = std::min (smallest, v);
        largest = std::max (largest, v);
    }

    // A curve without area cannot be normalised, and a flat one weights all positions equally. The
    // table is then left with raw sums, so uniform has to be checked before cdf is used.
    if (sum <= 0.0 || smallest == largest)
    {
        distribution.uniform = true;
        return;
    }

    distribution.uniform = false;

    for (auto& entry : cdf)
        entry = (float) ((double) entry / sum);

    // Set exactly, because rounding in the division could leave the last entry slightly off 1.
    cdf[(size_t) distributionSamples] = 1.0f;
}

//==============================================================================
// Stored states.

juce::ValueTree ModulationModel::normaliseState (const juce::ValueTree& stored)
{
    return Format::normaliseState (stored);
}

juce::ValueTree ModulationModel::createDefaultSource (int slot, ModulatorKind kind)
{
    return Format::createDefaultSource (slot, kind);
}

int ModulationModel::migrateSourceSlot (int storedSlot, int version) noexcept
{
    return Format::migrateSourceSlot (storedSlot, version);
}

void ModulationModel::rebuildFromState (const juce::ValueTree& canonical)
{
    const ScopedCommit batch (*this);

    // The listener is off while the tree is exchanged and read, so the mirror is filled only by
    // the loops below. The assignment shares the given node and does not copy it.
    state.removeListener (this);
    state = canonical;

    for (auto& list : sourceRoutes)
        list.clear();

    for (auto& list : targetRoutes)
        list.clear();

    // The queue and the cells' queued flags must be reset together: a cell still marked as queued
    // but missing from the queue would not be queued again.
    pendingAssignments.clear();

    for (int s = 0; s < numModulatorSlots; ++s)
    {
        for (auto& cell : cells[(size_t) s])
            cell = RouteCell {};

        readSource (s, {}, true, false);

        // Every cell is queued, also those that stay empty, so that ranges and mask bits of the
        // previous state disappear from the staging bank. This fills the queue exactly to its
        // reserved capacity.
        for (int t = 0; t < EngineMath::numTargets; ++t)
            queueAssignment ({ s, t }, routeAddedOrRemoved);
    }

    std::array<bool, numModulatorSlots> assigned {};

    for (const auto& source : state)
    {
        if (! source.hasType (ids::source))
            continue;

        const auto slot = readSourceId (source);
        // The first node that claims a slot gets it, and later ones are passed over along with
        // their routes.
        if (! slot || assigned[(size_t) *slot])
            continue;

        assigned[(size_t) *slot] = true;
        readSource (*slot, source, true, false);

        for (const auto& route : source)
            if (const auto a = resolveRoute (route); a && ! cellFor (*a).route.isValid())
                readRoute (*a, route, routeAddedOrRemoved);
    }

    state.addListener (this);

    // One publication for the whole state; a state adopted inside a replayed undo step waits
    // for the end of that step like every other change of it.
    if (undoManager->isPerformingUndoRedo())
        commitDeferred = true;
    else
        commitToEngine();

    notifications.notifyEverythingChanged();
}

void ModulationModel::replaceState (const juce::ValueTree& stored)
{
    const juce::ScopedLock sl (lock);
    rebuildFromState (normaliseState (stored));
}

void ModulationModel::resetToDefault()
{
    replaceState ({});
}

juce::ValueTree ModulationModel::getState() const
{
    const juce::ScopedLock sl (lock);
    // The returned handle refers to the live tree, so edits made through it reach the listener.
    // The lock covers only the making of the handle.
    return state;
}

juce::ValueTree ModulationModel::getCanonicalState() const
{
    const juce::ScopedLock sl (lock);
    return normaliseState (state);
}

//==============================================================================
// Layer copy and paste.

juce::ValueTree ModulationModel::copyLayerModulation (int layer) const
{
    const juce::ScopedLock sl (lock);
    return LayerModulationFormat::copyLayerRoutes (state, layer);
}

void ModulationModel::pasteLayerModulation (int layer, const juce::ValueTree& stored)
{
    const ScopedCommit batch (*this);

    // A step being replayed restores the route nodes of its paste itself.
    if (layer < 0 || layer >= EngineMath::numLayers || undoManager->isPerformingUndoRedo())
        return;

    // Recorded before the paste, since the paste edits the tree without an undo manager and these
    // lists are the only trace of the earlier children.
    std::vector<LayerPasteAction::SourceChildren> sources;

    for (const auto& child : state)
        if (child.hasType (ids::source))
            sources.push_back ({ child, childrenOf (child), {} });

    // Each removal and addition reaches the tree listener and updates the cells at once, but the
    // open batch delays the publication until the whole layer is done.
    LayerModulationFormat::pasteLayerRoutes (state, layer, stored);

    std::vector<LayerPasteAction::SourceChildren> changed;

    for (auto& s : sources)
    {
        s.after = childrenOf (s.source);
        // The lists are compared by node. Replacing a route by one with equal values is therefore
        // still a change and becomes part of the undo step.
        if (s.after != s.before)
            changed.push_back (std::move (s));
    }

    // The undo manager takes ownership of the action. A paste that changed no source adds no step
    // to the history.
    if (! changed.empty())
        undoManager->perform (new LayerPasteAction (std::move (changed)));
}
} // namespace nalvo
