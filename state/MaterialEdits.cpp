// The layer edits of the editor and the workbench. File loads go through the preparation
// pipeline; everything that needs no decoding builds a request and commits it at once, so every
// slot change supersedes older work and becomes one named undo step.
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "state/LibraryRoots.h"
#include "state/MaterialUndoAction.h"

namespace nalvo
{
namespace
{
    bool validLayer (int index) noexcept { return index >= 0 && index < NalvoAudioProcessor::numLayers; }

    std::array<bool, NalvoAudioProcessor::numLayers> onlyLayer (int layer)
    {
        std::array<bool, NalvoAudioProcessor::numLayers> targets {};
        targets[(size_t) layer] = true;
        return targets;
    }

    bool sameFile (const juce::File& a, const juce::File& b)
    {
        return a.getFullPathName().equalsIgnoreCase (b.getFullPathName());
    }
} // namespace

void NalvoAudioProcessor::loadMaterialFilesAsync (int firstLayer, const juce::Array<juce::File>& files,
                                                 PreparationCompletion completion)
{
    if (! validLayer (firstLayer) || files.isEmpty())
    {
        if (completion)
            completion (PreparationResult::failed, "No valid material target or files.");
        return;
    }

    // One file per layer from the first one on, wrapping from 5 to 0; files beyond six are ignored.
    const auto count = std::min (files.size(), numLayers);
    std::array<bool, numLayers> targets {};
    juce::Array<juce::File> used;
    for (int k = 0; k < count; ++k)
    {
        targets[(size_t) ((firstLayer + k) % numLayers)] = true;
        used.add (files.getReference (k));
    }

    auto request = beginMaterialRequest (targets);
    request.undoName = files.size() == 1 ? "Load Material" : "Load Materials";

    enqueuePreparation (request,
                        [this, request, used, firstLayer] { return prepareFiles (request, used, firstLayer); },
                        std::move (completion));
}

bool NalvoAudioProcessor::changeMaterialState (int layer, int playbackState, juce::String& error)
{
    const juce::ScopedLock sl (stateLock);
    if (! validLayer (layer) || ! materialSlots[(size_t) layer].isOccupied())
    {
        error = "No material in this slot.";
        return false;
    }

    MaterialStateSnapshot scope;
    scope.included = onlyLayer (layer);
    const auto before = captureMaterialState (scope);

    // A load still decoding would commit over the new states; it is dropped and reports superseded.
    supersedePreparations();
    setPlaybackState (layer, playbackState);
    const auto after = captureMaterialState (scope);

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        flushPendingHistoryClear();
        flushParameterValues();
        undoManager.beginNewTransaction ("Change Material State");
        undoManager.perform (new MaterialUndoAction (*this, before, after));
        undoManager.beginNewTransaction();
    }
    else
    {
        clearUndoHistory();
    }

    return true;
}

bool NalvoAudioProcessor::copyMaterial (int layer, juce::String& error)
{
    const juce::ScopedLock sl (stateLock);
    if (! validLayer (layer) || ! materialSlots[(size_t) layer].isLoaded())
    {
        error = "No loaded material to copy.";
        return false;
    }

    materialClipboard = materialSlots[(size_t) layer];
    return true;
}

bool NalvoAudioProcessor::pasteMaterial (int layer, juce::String& error)
{
    const juce::ScopedLock sl (stateLock);
    if (! validLayer (layer) || ! materialClipboard.has_value())
    {
        error = "No copied material or invalid layer.";
        return false;
    }

    PreparedChange change;
    static_cast<MaterialRequest&> (change) = beginMaterialRequest (onlyLayer (layer));
    change.undoName = "Paste Material";

    // The material arrives; how the target layer plays and whether it is fragment-locked stay.
    auto& target = change.slots[(size_t) layer];
    auto pasted = *materialClipboard;
    pasted.playbackState = target.playbackState;
    pasted.markers.fragmentLocked = target.markers.fragmentLocked;
    target = std::move (pasted);

    const auto result = commitPreparedChange (change);
    error = change.error;
    return result == PreparationResult::applied;
}

bool NalvoAudioProcessor::copyLayer (int layer, juce::String& error)
{
    const juce::ScopedLock sl (stateLock);
    if (! validLayer (layer) || ! materialSlots[(size_t) layer].isLoaded())
    {
        error = "No loaded layer to copy.";
        return false;
    }

    layerClipboard = LayerClipboard { materialSlots[(size_t) layer], captureLayerParameters (layer),
                                      modulationModel.copyLayerModulation (layer) };
    return true;
}

bool NalvoAudioProcessor::pasteLayer (int layer, juce::String& error)
{
    const juce::ScopedLock sl (stateLock);
    if (! validLayer (layer) || ! layerClipboard.has_value())
    {
        error = "No copied layer or invalid layer.";
        return false;
    }

    PreparedChange change;
    static_cast<MaterialRequest&> (change) = beginMaterialRequest (onlyLayer (layer));
    change.undoName = "Paste Layer";

    auto& target = change.slots[(size_t) layer];
    auto pasted = layerClipboard->slot;
    pasted.playbackState = target.playbackState;
    target = std::move (pasted);
    change.layerParameters[(size_t) layer] = { layerClipboard->parameters, true };
    change.layerModulation[(size_t) layer] = layerClipboard->layerModulation.createCopy();

    const auto result = commitPreparedChange (change);
    error = change.error;
    return result == PreparationResult::applied;
}

bool NalvoAudioProcessor::clearMaterial (int layer, juce::String& error)
{
    const juce::ScopedLock sl (stateLock);
    if (! validLayer (layer))
    {
        error = "Invalid material index.";
        return false;
    }

    PreparedChange change;
    static_cast<MaterialRequest&> (change) = beginMaterialRequest (onlyLayer (layer));
    change.undoName = "Clear Material";
    change.slots[(size_t) layer] = MaterialSlot {};
    change.slots[(size_t) layer].displayName = "Drop sample";

    const auto result = commitPreparedChange (change);
    error = change.error;
    return result == PreparationResult::applied;
}

bool NalvoAudioProcessor::editMaterialMarkers (int layer, const domain::MaterialMarkerState& markers,
                                               const std::shared_ptr<const PreparedMaterial>& material, bool newTransaction)
{
    const juce::ScopedLock sl (stateLock);

    // The workbench may have edited a material that has been replaced or is being replaced.
    if (! validLayer (layer) || ! juce::MessageManager::existsAndIsCurrentThread() || material == nullptr
        || materialSlots[(size_t) layer].material != material || slotBusy[(size_t) layer])
        return false;

    domain::MaterialMarkerState canonical;
    if (! domain::readMaterialMarkers (domain::writeMaterialMarkers (markers), canonical))
        return false;

    const auto& current = materialSlots[(size_t) layer].markers;

    // Switching markers on must leave the layer something to play inside its start..end window.
    if (canonical.enabled && ! current.enabled)
    {
        const auto values = captureLayerParameters (layer);
        const auto lo = (double) std::min (values[0], values[1]);
        const auto hi = (double) std::max (values[0], values[1]);
        const auto snapshot = domain::makeMarkerSnapshot (canonical);

        bool anyInside = false;
        for (int i = 0; i < snapshot.count; ++i)
            anyInside = anyInside || (snapshot.positions[(size_t) i] >= lo && snapshot.positions[(size_t) i] < hi);

        if (! anyInside)
            return false;
    }

    if (canonical == current)
        return true;

    flushPendingHistoryClear();
    flushParameterValues();

    MaterialStateSnapshot scope;
    scope.included = onlyLayer (layer);
    const auto before = captureMaterialState (scope);
    auto after = before;
    after.slots[(size_t) layer].markers = canonical;

    // Without a new transaction the step joins the open one, such as a workbench drag's.
    if (newTransaction)
        undoManager.beginNewTransaction ("Edit Material Markers");

    return undoManager.perform (new MaterialUndoAction (*this, before, after));
}

bool NalvoAudioProcessor::saveMaterialToLibrary (int layer, juce::String& error)
{
    juce::File source;
    {
        const juce::ScopedLock sl (stateLock);
        const auto* slot = validLayer (layer) ? &materialSlots[(size_t) layer] : nullptr;
        if (slot == nullptr || ! slot->isLoaded() || slot->sourceFile == nullptr || *slot->sourceFile == juce::File())
        {
            error = "No loaded material to save.";
            return false;
        }

        source = *slot->sourceFile;
    }

    // A slow copy must not block the editor's reads of the slots.
    const auto copy = domain::addMaterialToLibrary (source, error);
    if (copy == juce::File() || ! copy.existsAsFile())
        return false;

    replaceMaterialSource (source, copy);
    return true;
}

void NalvoAudioProcessor::replaceMaterialSource (const juce::File& from, const juce::File& to)
{
    const juce::ScopedLock sl (stateLock);

    // The file object is shared with the undo steps and clipboards holding the same slot, so
    // they all refer to the copy from now on. Matches are found first: slots sharing one file
    // object would no longer match once it has been changed.
    std::vector<MaterialSlot*> users;
    const auto collect = [&] (MaterialSlot& slot)
    {
        if (slot.isLoaded() && slot.sourceFile != nullptr && sameFile (*slot.sourceFile, from))
            users.push_back (&slot);
    };

    for (auto& slot : materialSlots)
        collect (slot);

    if (materialClipboard.has_value())
        collect (*materialClipboard);

    if (layerClipboard.has_value())
        collect (layerClipboard->slot);

    for (auto* slot : users)
    {
        *slot->sourceFile = to;
        slot->displayName = to.getFileName();
    }

    ++presentationRevision;
    ++materialStateRevision;
}
} // namespace nalvo
