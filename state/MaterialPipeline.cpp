// The six material slots and the pipeline every change of them goes through: a request is begun
// under the state lock, prepared on the worker pool and committed on the message thread as one
// undo step, unless a newer request took one of its slots meanwhile.
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "state/LibraryRoots.h"
#include "state/MaterialUndoAction.h"

namespace nalvo
{
namespace
{
    bool onMessageThread() { return juce::MessageManager::existsAndIsCurrentThread(); }

    bool validLayer (int index) noexcept { return index >= 0 && index < NalvoAudioProcessor::numLayers; }

    NalvoAudioProcessor::PreparedChange changeFromRequest (const NalvoAudioProcessor::MaterialRequest& request)
    {
        NalvoAudioProcessor::PreparedChange change;
        // Assigning through the base class copies just the request part; the fields a change adds
        // keep their defaults.
        static_cast<NalvoAudioProcessor::MaterialRequest&> (change) = request;
        return change;
    }

    /** The prepare function's change, or a failed copy of the request when it threw. */
    NalvoAudioProcessor::PreparedChange prepareOrFail (const NalvoAudioProcessor::MaterialRequest& request,
                                                       const NalvoAudioProcessor::PrepareFunction& prepare)
    {
        try
        {
            return prepare();
        }
        catch (const std::exception&)
        {
            // The failed change keeps the request's targets and generations, which
            // commitPreparedChange needs to clear the busy flags of those slots.
            auto change = changeFromRequest (request);
            change.error = "Unable to prepare material; the current sound is unchanged.";
            return change;
        }
    }

    // Lets go of the prepared audio but keeps the targets, generations and completion, so the
    // change can still pass through the commit and report that it was superseded.
    void dropPreparedSlots (NalvoAudioProcessor::PreparedChange& change)
    {
        for (auto& slot : change.slots)
            slot = MaterialSlot {};
    }
} // namespace

//==============================================================================
// Slots and views.

MaterialSlot NalvoAudioProcessor::getMaterialSlot (int index) const
{
    const juce::ScopedLock sl (stateLock);
    if (! validLayer (index))
        return {};

    // The caller reads its copy without the lock, while a repoint may change the shared file object.
    auto copy = materialSlots[(size_t) index];
    if (copy.sourceFile != nullptr)
        copy.sourceFile = std::make_shared<juce::File> (*copy.sourceFile);
    return copy;
}

MaterialSlotView NalvoAudioProcessor::getMaterialSlotView (int index) const
{
    const juce::ScopedLock sl (stateLock);
    if (! validLayer (index))
        return {};

    const auto& slot = materialSlots[(size_t) index];
    MaterialSlotView view;
    view.material = slot.material;
    view.displayName = slot.displayName;
    view.playbackState = slot.playbackState;
    view.preparing = slotBusy[(size_t) index];
    view.revision = slotRevisions[(size_t) index];
    view.missing = slot.isMissing();
    // This takes stateLock again on the same thread, which juce::CriticalSection allows. Many
    // methods here call each other with the lock held.
    view.sourceFile = getMaterialSourceFile (index);
    view.markers = slot.markers;
    return view;
}

std::array<MaterialSlotView, NalvoAudioProcessor::numLayers> NalvoAudioProcessor::getMaterialSlotViews() const
{
    // Held across the whole loop, so the views show one state; otherwise a commit could land
    // between two slots.
    const juce::ScopedLock sl (stateLock);
    std::array<MaterialSlotView, numLayers> views;
    for (int i = 0; i < numLayers; ++i)
        views[(size_t) i] = getMaterialSlotView (i);
    return views;
}

juce::File NalvoAudioProcessor::getMaterialSourceFile (int index) const
{
    const juce::ScopedLock sl (stateLock);
    if (! validLayer (index))
        return {};

    const auto& slot = materialSlots[(size_t) index];
    // The file object wins over the stored reference because replaceMaterialSource repoints it
    // when a material is saved to the library.
    if (slot.sourceFile != nullptr && *slot.sourceFile != juce::File())
        return *slot.sourceFile;

    if (! slot.hasReference)
        return {};

    // The key resolves against the current library roots and is preferred to the stored path. As
    // existence is not checked, a well-formed key wins even when its file is gone.
    if (auto keyed = domain::fileForLibraryKey (slot.libraryKey); keyed != juce::File())
        return keyed;

    // juce::File must not be built from a relative path, so such a path counts as no file.
    return juce::File::isAbsolutePath (slot.path) ? juce::File (slot.path) : juce::File();
}

int NalvoAudioProcessor::getPlaybackState (int index) const
{
    const juce::ScopedLock sl (stateLock);
    return validLayer (index) && materialSlots[(size_t) index].isOccupied() ? materialSlots[(size_t) index].playbackState : 0;
}

bool NalvoAudioProcessor::hasMaterialClipboard() const
{
    const juce::ScopedLock sl (stateLock);
    return materialClipboard.has_value();
}

bool NalvoAudioProcessor::hasLayerClipboard() const
{
    const juce::ScopedLock sl (stateLock);
    return layerClipboard.has_value();
}

void NalvoAudioProcessor::resetMaterialClipboard()
{
    const juce::ScopedLock sl (stateLock);
    materialClipboard.reset();
}

void NalvoAudioProcessor::resetLayerClipboard()
{
    const juce::ScopedLock sl (stateLock);
    layerClipboard.reset();
}

std::array<float, numLayerParameters> NalvoAudioProcessor::captureLayerParameters (int layer) const
{
    std::array<float, numLayerParameters> values {};
    if (! validLayer (layer))
        return values;

    const juce::ScopedLock sl (stateLock);
    // Values are in each parameter's own range, not 0..1, and entry k belongs to suffix k.
    // editMaterialMarkers reads entries 0 and 1 as the ends of the layer's window, so the order of
    // the suffixes matters. An unknown id leaves 0.
    for (size_t k = 0; k < values.size(); ++k)
        if (auto* raw = parameters.getRawParameterValue (params::materialParameterId (layer, params::materialParameterSuffixes[k])))
            values[k] = raw->load();
    return values;
}

void NalvoAudioProcessor::setLayerParameters (int layer, const std::array<float, numLayerParameters>& values)
{
    if (! validLayer (layer))
        return;

    const juce::ScopedLock sl (stateLock);
    for (size_t k = 0; k < values.size(); ++k)
        if (auto* p = parameters.getParameter (params::materialParameterId (layer, params::materialParameterSuffixes[k])))
            p->setValueNotifyingHost (p->convertTo0to1 (values[k]));
}

bool NalvoAudioProcessor::setPlaybackState (int index, int state)
{
    // Expects a valid index and stateLock held by the caller, as in changeMaterialState; neither
    // is checked. A state outside 0..3 is treated as normal.
    if (state < 0 || state > 3)
        state = MaterialSlot::normal;

    // Copied before anything is written, since the branches below depend on the state the layer is
    // leaving.
    const auto old = materialSlots[(size_t) index].playbackState;
    auto& target = materialSlots[(size_t) index].playbackState;

    // Nothing records who set a mute, so this also releases layers the user muted by hand.
    // Bypassed layers stay as they are.
    const auto releaseMutes = [this]
    {
        for (auto& slot : materialSlots)
            if (slot.isOccupied() && slot.playbackState == MaterialSlot::muted)
                slot.playbackState = MaterialSlot::normal;
    };

    // Choosing solo on the soloed layer switches solo off.
    if (state == MaterialSlot::solo && old == MaterialSlot::solo)
    {
        releaseMutes();
        target = MaterialSlot::normal;
    }
    else if (state == MaterialSlot::solo)
    {
        // Solo is exclusive: every other occupied layer not bypassed by the user is muted.
        for (int k = 0; k < numLayers; ++k)
        {
            auto& slot = materialSlots[(size_t) k];
            if (! slot.isOccupied())
                continue;

            // With layers 0 normal, 1 bypassed and 2 normal, solo on 2 gives muted, bypassed,
            // solo.
            if (k == index)
                slot.playbackState = MaterialSlot::solo;
            else if (slot.playbackState != MaterialSlot::bypassed)
                slot.playbackState = MaterialSlot::muted;
        }
    }
    else
    {
        bool otherSolo = false;
        for (int k = 0; k < numLayers; ++k)
            otherSolo = otherSolo || (k != index && materialSlots[(size_t) k].isOccupied()
                                      && materialSlots[(size_t) k].playbackState == MaterialSlot::solo);

        // While another layer is soloed, a layer asked to play normally has to wait as muted;
        // releaseMutes brings it back when that solo ends.
        target = state == MaterialSlot::normal && otherSolo ? (int) MaterialSlot::muted : state;

        if (old == MaterialSlot::solo)
            releaseMutes();
    }

    // Published once after the slots are settled, so the engine gets no half-changed solo state.
    publishMaterialsToEngine();
    return true;
}

EngineLayerSet NalvoAudioProcessor::makeEngineLayerSet (const std::array<MaterialSlot, numLayers>& slots)
{
    EngineLayerSet set;
    for (size_t i = 0; i < (size_t) numLayers; ++i)
    {
        const auto& slot = slots[i];
        set.materials[i] = slot.getAsset();
        // Without an asset a layer is inaudible whatever its playback state says.
        set.audible[i] = set.materials[i] != nullptr && slot.isAudible();
        // Published whether or not markers are enabled: the engine reads the flag.
        set.markers.layers[i] = domain::makeMarkerSnapshot (slot.markers);
    }
    return set;
}

void NalvoAudioProcessor::publishMaterialsToEngine()
{
    // The lock spans building the set and handing it over, so two publishing threads cannot leave
    // the engine with the older one.
    const juce::ScopedLock sl (stateLock);
    engine.setLayers (makeEngineLayerSet (materialSlots));
    ++materialStateRevision;
    ++presentationRevision;
}

//==============================================================================
// Requests.

NalvoAudioProcessor::MaterialRequest NalvoAudioProcessor::beginMaterialRequest (const std::array<bool, numLayers>& targets)
{
    MaterialRequest request;
    request.included = targets;

    const juce::ScopedLock sl (stateLock);
    for (size_t i = 0; i < (size_t) numLayers; ++i)
    {
        if (! targets[i])
            continue;

        // The new generation makes older requests for this slot stale. With the slot at 4, request
        // A gets 5 and a later request B gets 6; A's commit then finds 5 against 6 and is
        // superseded.
        request.generations[i] = ++slotGenerations[i];
        slotBusy[i] = true;
        // The request starts from a copy of the current slot, so whatever the preparation does not
        // replace, such as the playback state, is carried over.
        request.slots[i] = materialSlots[i];
    }

    // Must follow the raised generations, or the queued changes just overtaken would still look
    // current.
    releaseObsoleteQueuedChanges();
    ++materialStateRevision;
    return request;
}

bool NalvoAudioProcessor::isRequestCurrent (const MaterialRequest& request) const
{
    const juce::ScopedLock sl (stateLock);
    // Shutdown makes every request stale, which also cancels a load in progress through the
    // callback in prepareFiles.
    if (shuttingDown.load())
        return false;

    // One overtaken slot makes the whole request stale, so a load of several files is never
    // committed in part.
    for (size_t i = 0; i < (size_t) numLayers; ++i)
        if (request.included[i] && request.generations[i] != slotGenerations[i])
            return false;

    return true;
}

void NalvoAudioProcessor::releaseObsoleteQueuedChanges()
{
    const juce::ScopedLock sl (stateLock);
    // Stale changes stay in the queue without their audio, because their completions still have to
    // be called.
    for (auto& change : finishedChanges)
        if (! isRequestCurrent (change))
            dropPreparedSlots (change);
}

void NalvoAudioProcessor::supersedePreparations()
{
    const juce::ScopedLock sl (stateLock);
    // Covers all layers, not just the one being edited, so every preparation under way is dropped.
    for (auto& generation : slotGenerations)
        ++generation;

    // Cleared here because a stale change no longer matches its slots' generations, so its commit
    // will leave the busy flags alone.
    slotBusy.fill (false);

    for (auto& change : finishedChanges)
        dropPreparedSlots (change);

    ++materialStateRevision;
}

void NalvoAudioProcessor::enqueuePreparation (const MaterialRequest& request, PrepareFunction prepare,
                                              PreparationCompletion completion)
{
    // The job keeps a plain pointer to the processor, so it must have ended before the processor
    // is destroyed.
    workerPool.addJob ([this, request, prepare = std::move (prepare), completion = std::move (completion)]() mutable
    {
        auto change = prepareOrFail (request, prepare);
        change.completion = std::move (completion);

        {
            const juce::ScopedLock sl (stateLock);
            // During shutdown the change is discarded and its completion is not called.
            if (shuttingDown.load())
                return;

            // Check and push share one lock. A request begun afterwards finds this change in the
            // queue and releases its audio there.
            if (! isRequestCurrent (change))
                dropPreparedSlots (change);

            finishedChanges.push_back (std::move (change));
        }

        // Several triggers may merge into one callback, which is why handleAsyncUpdate takes the
        // whole queue.
        triggerAsyncUpdate();
    });
}

bool NalvoAudioProcessor::runPreparation (const MaterialRequest& request, PrepareFunction prepare, juce::String& message)
{
    // Prepared in place: queued on the one worker it would wait behind whatever job runs there
    // (a folder search may take seconds).
    auto change = prepareOrFail (request, prepare);
    const auto outcome = commitPreparedChange (change);
    message = change.error.isNotEmpty() ? change.error : change.notice;

    // Replaces whatever the cancelled preparation left in the message.
    if (outcome == PreparationResult::superseded)
        message = "Material edit superseded by a newer request.";

    return outcome == PreparationResult::applied;
}

NalvoAudioProcessor::PreparedChange NalvoAudioProcessor::prepareFiles (const MaterialRequest& request,
                                                                      const juce::Array<juce::File>& files, int firstSlot)
{
    auto change = changeFromRequest (request);
    const auto count = std::min (files.size(), numLayers);
    const auto cancelled = [this, &request] { return ! isRequestCurrent (request); };

    for (int k = 0; k < count; ++k)
    {
        // Stopping early leaves a partly filled change, which does no harm: its request is stale,
        // so the commit rejects it as a whole.
        if (cancelled())
            break;

        const auto& file = files.getReference (k);
        // The second modulo keeps the index in range for a negative start: with 6 layers, first
        // slot -1 gives 5, while first slot 4 and k = 3 give 1.
        auto& slot = change.slots[(size_t) (((firstSlot + k) % numLayers + numLayers) % numLayers)];

        std::shared_ptr<const PreparedMaterial> material;
        try
        {
            material = PreparedMaterial::loadFromFile (file, change.error, cancelled);
        }
        catch (const std::exception&)
        {
            change.error = "Not enough memory or unable to prepare material.";
        }

        // A cancelled load also returns no material, but that is not an error of the file.
        if (material == nullptr && change.error.isEmpty() && ! cancelled())
            change.error = "Invalid sample data.";

        slot.material = std::move (material);
        // A new file object is needed: the slot copy shares its old one with the live slot and
        // undo steps, and writing to it would change those too.
        slot.sourceFile = std::make_shared<juce::File> (file);
        slot.displayName = file.getFileName();
        // Marker positions belong to the old material, so they return to the defaults; only the
        // fragment lock stays with the layer.
        const auto fragmentLocked = slot.markers.fragmentLocked;
        slot.markers = {};
        slot.markers.fragmentLocked = fragmentLocked;

        // The first error ends the loop, and the commit then fails the whole change, including
        // files that loaded well.
        if (change.error.isNotEmpty())
            break;
    }

    return change;
}

//==============================================================================
// Commit.

NalvoAudioProcessor::PreparationResult NalvoAudioProcessor::commitPreparedChange (PreparedChange& change)
{
    const juce::ScopedLock sl (stateLock);
    const auto current = isRequestCurrent (change);

    // Done for failed and superseded changes too. A slot taken by a newer request has another
    // generation and stays busy until that one is committed.
    for (size_t i = 0; i < (size_t) numLayers; ++i)
        if (change.included[i] && change.generations[i] == slotGenerations[i])
            slotBusy[i] = false;

    ++materialStateRevision;

    if (! current)
        return PreparationResult::superseded;

    if (change.error.isNotEmpty())
        return PreparationResult::failed;

    // A change that carries a state tree is a whole preset and takes its own path.
    if (change.stateTree.isValid())
        return installPresetState (change);

    const auto messageThread = onMessageThread();
    if (messageThread)
        flushPendingHistoryClear();

    // Captured now rather than taken from the request, because playback states, parameters and
    // modulation may have changed during the preparation.
    const auto before = captureMaterialState (change);
    MaterialStateSnapshot after = change;
    after.playbackStates = before.playbackStates;

    bool anySolo = false;
    // Looks at the slots as they are before the change, so a solo layer that this change clears
    // still counts.
    for (const auto& slot : materialSlots)
        anySolo = anySolo || (slot.isOccupied() && slot.playbackState == MaterialSlot::solo);

    for (size_t i = 0; i < (size_t) numLayers; ++i)
    {
        if (! change.included[i])
            continue;

        auto& slot = after.slots[i];
        // A layer that was empty takes the solo state of the others; a cleared solo releases them.
        if (! before.slots[i].isOccupied() && slot.isLoaded())
            slot.playbackState = anySolo ? MaterialSlot::muted : MaterialSlot::normal;

        // applyMaterialState takes the playback states from this array and overwrites those in the
        // slots, so the two must agree.
        after.playbackStates[i] = slot.playbackState;

        if (! slot.isLoaded() && before.playbackStates[i] == MaterialSlot::solo)
            for (auto& state : after.playbackStates)
                if (state == MaterialSlot::muted)
                    state = MaterialSlot::normal;
    }

    if (messageThread)
    {
        flushParameterValues();
        // Without a new transaction the change joins the undo step that is already open.
        if (change.newTransaction)
            undoManager.beginNewTransaction (change.undoName);

        if (undoManager.perform (new MaterialUndoAction (*this, before, after)) && change.undoName.isNotEmpty())
            undoManager.setCurrentTransactionName (change.undoName);

        // Later edits form steps of their own.
        flushParameterValues();
        undoManager.beginNewTransaction();
    }
    else
    {
        // Off the message thread no undo step is recorded, so the older steps no longer lead to
        // the present state and are cleared. Passing false lets preparations for other layers go
        // on.
        applyMaterialState (after, false);
        clearUndoHistory();
    }

    return PreparationResult::applied;
}

void NalvoAudioProcessor::handleAsyncUpdate()
{
    flushPendingHistoryClear();

    std::vector<PreparedChange> changes;
    {
        const juce::ScopedLock sl (stateLock);
        // Swapping empties the queue under a short lock. Completions then run without it and may
        // begin new requests, whose results go to the fresh queue rather than the list being
        // walked.
        changes.swap (finishedChanges);
    }

    for (auto& change : changes)
    {
        // Tested before each change, since shutdown may begin in between; the remaining
        // completions are then not called.
        if (shuttingDown.load())
            return;

        const auto result = commitPreparedChange (change);
        if (change.completion)
            change.completion (result, change.error.isNotEmpty() ? change.error : change.notice);
    }
}

void NalvoAudioProcessor::commitFinishedPreparations()
{
    // Runs a pending handleAsyncUpdate at once instead of waiting for the message loop, and does
    // nothing when none is pending. Meant for the message thread.
    handleUpdateNowIfNeeded();
}

MaterialStateSnapshot NalvoAudioProcessor::captureMaterialState (const MaterialStateSnapshot& request) const
{
    MaterialStateSnapshot snapshot;
    snapshot.included = request.included;

    const juce::ScopedLock sl (stateLock);
    for (size_t i = 0; i < (size_t) numLayers; ++i)
    {
        // Recorded for untargeted layers too, because a solo change on one layer alters the states
        // of others.
        snapshot.playbackStates[i] = materialSlots[i].playbackState;
        if (! request.included[i])
            continue;

        snapshot.slots[i] = materialSlots[i];
        // The request serves only as a mask here: its parameters and modulation say what to
        // capture, while the values come from the live state. An edit without them thus leaves
        // both out of its undo step.
        if (request.layerParameters[i].present)
            snapshot.layerParameters[i] = { captureLayerParameters ((int) i), true };
        if (request.layerModulation[i].isValid())
            snapshot.layerModulation[i] = modulationModel.copyLayerModulation ((int) i);
    }

    return snapshot;
}

void NalvoAudioProcessor::applyMaterialState (const MaterialStateSnapshot& snapshot, bool supersedeFirst)
{
    const juce::ScopedLock sl (stateLock);
    // Makes running preparations stale first, so none of them can later commit over the state
    // applied here.
    if (supersedeFirst)
        supersedePreparations();

    for (size_t i = 0; i < (size_t) numLayers; ++i)
    {
        if (! snapshot.included[i])
            continue;

        const auto previous = materialSlots[i].material;
        auto& slot = materialSlots[i];
        slot = snapshot.slots[i];

        // The source may have been repointed into the library since the snapshot was taken.
        if (slot.isLoaded() && slot.sourceFile != nullptr && *slot.sourceFile != juce::File())
            slot.displayName = slot.sourceFile->getFileName();

        // Rises only when the material itself is another one; a marker edit leaves it alone.
        if (slot.material != previous)
            ++slotRevisions[i];

        if (snapshot.layerParameters[i].present)
            setLayerParameters ((int) i, snapshot.layerParameters[i].values);

        if (snapshot.layerModulation[i].isValid())
            modulationModel.pasteLayerModulation ((int) i, snapshot.layerModulation[i]);
    }

    // A second pass over all layers, targeted or not, once the slots are in place, since occupancy
    // decides whether a state is kept. Empty layers and values outside 0..3 get 0.
    for (size_t i = 0; i < (size_t) numLayers; ++i)
    {
        const auto state = snapshot.playbackStates[i];
        materialSlots[i].playbackState = materialSlots[i].isOccupied() && state >= 0 && state <= 3 ? state : 0;
    }

    publishMaterialsToEngine();
}

//==============================================================================
// Undo history.

void NalvoAudioProcessor::flushParameterValues()
{
    // Copying the state writes pending parameter values into the tree, so moves made before an
    // edit stay in the step before it.
    (void) parameters.copyState();
}

void NalvoAudioProcessor::clearUndoHistory()
{
    const juce::ScopedLock sl (stateLock);
    if (onMessageThread())
    {
        // Pending parameter moves are written first so that the clear removes them too; otherwise
        // they would turn up later as a step of their own.
        flushParameterValues();
        undoManager.clearUndoHistory();
        historyClearPending = false;
        return;
    }

    // The undo manager is left to the message thread, so other threads only set the flag and ask
    // for a callback.
    historyClearPending = true;
    triggerAsyncUpdate();
}

void NalvoAudioProcessor::flushPendingHistoryClear()
{
    // On another thread the flag stays set until a later call on the message thread.
    if (! onMessageThread())
        return;

    const juce::ScopedLock sl (stateLock);
    if (! historyClearPending)
        return;

    flushParameterValues();
    undoManager.clearUndoHistory();
    historyClearPending = false;
}

bool NalvoAudioProcessor::isHistoryClearPending() const
{
    const juce::ScopedLock sl (stateLock);
    return historyClearPending;
}

juce::UndoManager& NalvoAudioProcessor::getUndoManager()
{
    // On the message thread the caller thus gets no steps that are already due to be cleared.
    flushPendingHistoryClear();
    return undoManager;
}

void NalvoAudioProcessor::beginNamedUndoStep (const juce::String& name)
{
    // A clear asked for by another thread goes first, or it would take the new step with it.
    flushPendingHistoryClear();
    flushParameterValues();
    undoManager.beginNewTransaction (name);
}

void NalvoAudioProcessor::GestureEndFlush::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int)
{
    // Writes the value at the end of a drag into the tree, so that it belongs to the undo step
    // open at that time. During undo or redo this would interfere with the history's own replay.
    if (juce::MessageManager::existsAndIsCurrentThread() && ! processor.undoManager.isPerformingUndoRedo())
        processor.flushParameterValues();
}
} // namespace nalvo
