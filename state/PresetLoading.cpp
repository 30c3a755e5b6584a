// Stored states becoming the instrument's state: preset files (one undo step each), host restores
// and the start-up preset (no undo step), and the init preset. All share one preparation, which
// validates the tree and decodes its materials, and one commit, which installs everything.
#include "plugin/NalvoAudioProcessor.h"

#include "plugin/params/ParameterIds.h"
#include "state/LibraryRoots.h"
#include "state/MaterialReferences.h"
#include "state/PresetUndoAction.h"
#include "state/PresetValidation.h"
#include "state/UntrustedXml.h"

namespace nalvo
{
namespace
{
    // loadPresetFileAsync accepts only this kind, while hostStateKind makes preparePreset read the
    // colour and presentation stored beside the canonical tree.
    constexpr const char* presetKind = "nalvo-preset";
    constexpr const char* hostStateKind = "host-state";
    const juce::Identifier instanceAppearanceType ("instanceAppearance");
    const juce::Identifier presetPresentationType ("presetPresentation");
    const juce::Identifier colourIdProperty ("colourId");
    const juce::Identifier fileProperty ("file");
    const juce::Identifier cleanFingerprintProperty ("cleanFingerprint");

    // A preset load or reset replaces the whole instrument, so its request covers every slot.
    constexpr std::array<bool, NalvoAudioProcessor::numLayers> allSlots { true, true, true, true, true, true };

    bool onMessageThread() { return juce::MessageManager::existsAndIsCurrentThread(); }

    // Copies just the request part and leaves the result fields at their defaults, so a failed
    // preparation can return the change with nothing but an error added.
    NalvoAudioProcessor::PreparedChange changeFromRequest (const NalvoAudioProcessor::MaterialRequest& request)
    {
        NalvoAudioProcessor::PreparedChange change;
        static_cast<NalvoAudioProcessor::MaterialRequest&> (change) = request;
        return change;
    }

    // The starting point of each preparation: a slot that is never filled in from the tree stays
    // empty but still has a display name.
    std::array<MaterialSlot, NalvoAudioProcessor::numLayers> emptySlots()
    {
        std::array<MaterialSlot, NalvoAudioProcessor::numLayers> slots {};
        for (auto& slot : slots)
            slot.displayName = emptySlotDisplayName;
        return slots;
    }

    /** The parameter list of a canonical tree: the tree without its slots and modulation. */
    juce::ValueTree parameterListOf (const juce::ValueTree& canonical)
    {
        // A ValueTree is a handle to shared data, so the removals must work on a deep copy;
        // otherwise the canonical tree would lose its slots and modulation before they are
        // installed.
        auto list = canonical.createCopy();
        list.removeChild (list.getChildWithName (MaterialTreeIds::materials), nullptr);
        list.removeChild (list.getChildWithName (StateTreeIds::modulation), nullptr);
        return list;
    }

    void logUnavailableMedia (const juce::String& notice)
    {
        if (notice.isNotEmpty())
            juce::Logger::writeToLog ("State loaded with unavailable samples:\n" + notice);
    }
} // namespace

//==============================================================================
void NalvoAudioProcessor::loadPresetFileAsync (const juce::File& file, PreparationCompletion completion)
{
    auto request = beginMaterialRequest (allSlots);
    // Together with being on the message thread, this flag is what makes installPresetState record
    // an undo step.
    request.recordPresetUndo = true;

    // Reading and parsing happen inside the job, not in this call. Request and file are captured
    // by value, so the job does not depend on this call's locals.
    enqueuePreparation (request, [this, request, file]
    {
        const auto xml = parseUntrustedXml (file);
        // The root tag and kind are checked here because preparePreset does not refuse a state for
        // its kind.
        if (xml != nullptr && xml->getTagName() == StateTreeIds::root.toString()
            && xml->getStringAttribute (StateTreeIds::kind) == presetKind)
            return preparePreset (request, juce::ValueTree::fromXml (*xml), file);

        auto change = changeFromRequest (request);
        change.error = "Preset file is invalid.";
        return change;
    }, std::move (completion));
}

bool NalvoAudioProcessor::applyPresetState (const juce::ValueTree& state, const juce::File& file, juce::String& error)
{
    // Leaves recordPresetUndo as the request came, unlike loadPresetFileAsync. An empty file tells
    // preparePreset that the state may be a host state.
    const auto request = beginMaterialRequest (allSlots);
    return runPreparation (request, [this, request, state, file] { return preparePreset (request, state, file); }, error);
}

//==============================================================================
NalvoAudioProcessor::PreparedChange NalvoAudioProcessor::preparePreset (const MaterialRequest& request,
                                                                       const juce::ValueTree& state,
                                                                       const juce::File& file)
{
    // The request travels inside the change, so isRequestCurrent can be asked about the change
    // itself while samples load.
    auto change = changeFromRequest (request);
    const auto canonical = validatePresetState (state, change.error);
    // A refused state returns with the validator's message and no tree. No sample has been read
    // yet.
    if (! canonical.isValid())
        return change;

    change.stateTree = canonical;
    change.file = file;

    // What a host state carries beyond the canonical tree is read from the input itself.
    if (file == juce::File() && state.getProperty (StateTreeIds::kind).toString() == hostStateKind)
    {
        const auto appearance = state.getChildWithName (instanceAppearanceType);
        auto colour = readStoredInt (appearance.getProperty (StateTreeIds::version), -1) == 1
                        ? readStoredInt (appearance.getProperty (colourIdProperty), -1)
                        : -1;
        // Colours 0 to 7 are kept; 8 or an unreadable value becomes -1. The flag below is set even
        // then, so a host state without a colour resets the instance's colour instead of leaving
        // the old one.
        change.instanceColour = colour >= 0 && colour <= 7 ? colour : -1;
        change.hasInstanceColour = true;

        const auto presentation = state.getChildWithName (presetPresentationType);
        if (readStoredInt (presentation.getProperty (StateTreeIds::version), -1) == 1)
        {
            // The stored fingerprint is re-canonicalised: a state that validation now migrates
            // still reads clean when the restored state equals it.
            juce::String fingerprint;
            // The fingerprint is itself a state written as XML. If it does not parse or does not
            // validate, it stays empty, the stored presentation is dropped, and installPresetState
            // takes the live state as the clean one.
            if (const auto xml = parseUntrustedXml (presentation.getProperty (cleanFingerprintProperty).toString()))
                fingerprint = createTreeFingerprint (juce::ValueTree::fromXml (*xml));

            if (fingerprint.isNotEmpty())
            {
                // The file becomes the target of Save and of repairs: a project names one only
                // inside a library root, anything else leaves Save to ask where.
                PresetPresentation restored;
                const auto keyFile = domain::fileForLibraryKey (presentation.getProperty (MaterialTreeIds::libraryKey).toString());
                const auto path = presentation.getProperty (fileProperty).toString();
                // The library key wins over the path, but only for an existing file with the
                // preset extension. The path only has to lie inside a library root. If neither
                // fits, the file stays empty while name and fingerprint are still restored.
                if (keyFile != juce::File() && keyFile.existsAsFile() && keyFile.hasFileExtension ("nvpreset"))
                    restored.file = keyFile;
                else if (juce::File::isAbsolutePath (path) && domain::libraryKeyForFile (juce::File (path)).isNotEmpty())
                    restored.file = juce::File (path);

                restored.cleanFingerprint = fingerprint;
                restored.name = presentation.getProperty (StateTreeIds::name).toString();
                change.presentation = restored;
            }
        }
    }

    change.slots = emptySlots();
    // Captures the change by reference, so it must not outlive this function. It is asked between
    // slots and, negated, passed to the loader as its cancel test.
    const auto stillCurrent = [this, &change] { return isRequestCurrent (change); };

    for (const auto& node : canonical.getChildWithName (MaterialTreeIds::materials))
    {
        if (! stillCurrent())
            break;

        MaterialSlot slot;
        // A node that yields no slot leaves the empty one set above in place.
        if (! readMaterialNode (node, slot))
            continue;

        // Needs no range check: validation writes the indexes 0 to 5 itself, each once.
        const auto index = (int) node.getProperty (MaterialTreeIds::index);
        const auto source = slot.sourceFile != nullptr ? *slot.sourceFile : juce::File();
        juce::String loadError;

        // A failed allocation or other exception costs only this slot; the remaining slots are
        // still loaded.
        try
        {
            slot.material = PreparedMaterial::loadFromFile (source, loadError, [&stillCurrent] { return ! stillCurrent(); });
        }
        catch (const std::exception&)
        {
            slot.material = nullptr;
            loadError = "Not enough memory or unable to prepare material.";
        }

        // Stored before the result is examined, so a slot whose sample failed still keeps its name
        // and source file.
        change.slots[(size_t) index] = slot;
        if (slot.material != nullptr)
            continue;

        // A superseded load also ends without material. Leaving here keeps it from being reported
        // as a missing sample.
        if (! stillCurrent())
            break;

        // Missing media never fail a load: the slot keeps its reference and the notice lists it.
        if (loadError.isEmpty())
            loadError = "Invalid sample data.";

        if (change.notice.isNotEmpty())
            change.notice << "\n";
        // Slot numbers are shown from 1: a failure at index 2 reads "Material 3", followed by its
        // reference on the next line.
        change.notice << "Material " << (index + 1) << " (" << slot.displayName << "): " << loadError << "\n"
                      << materialReferenceText (node);
    }

    return change;
}

//==============================================================================
NalvoAudioProcessor::PreparationResult NalvoAudioProcessor::installPresetState (PreparedChange& change)
{
    // Held for the whole install, so that others taking this lock never see new parameters with
    // old slots. The lock is re-entrant, which the helpers below rely on when they take it again.
    const juce::ScopedLock sl (stateLock);
    const auto& tree = change.stateTree;
    const auto parameterList = parameterListOf (tree);

    if (change.recordPresetUndo && onMessageThread())
    {
        // PresetUndoAction::perform refuses to run while a history clear is pending, so the clear
        // has to be carried out first. Both flushes also come before the snapshot that undo will
        // return to.
        flushPendingHistoryClear();
        flushParameterValues();

        auto before = capturePresetSnapshot();
        PresetStateSnapshot after;
        after.parameters = parameterList;
        after.modulation = ModulationModel::normaliseState (tree.getChildWithName (StateTreeIds::modulation));
        after.slots = change.slots;
        after.presentation.file = change.file;
        // Provisional: the first perform replaces it with the fingerprint of the state as it was
        // really installed.
        after.presentation.cleanFingerprint = createTreeFingerprint (tree);
        after.presentation.name = change.file == juce::File() ? juce::String (initPresetName)
                                                              : change.file.getFileNameWithoutExtension();
        after.missingMediaNotice = change.notice;

        // Built before the snapshots are moved into the action, because the name is no longer
        // dependable after that. A file "Dusk.nvpreset" gives "Load Preset Dusk".
        const auto stepName = "Load Preset " + after.presentation.name;
        undoManager.beginNewTransaction (stepName);
        // The undo manager takes ownership of the action and runs its perform at once, so the
        // preset is already installed when this returns true.
        const auto performed = undoManager.perform (new PresetUndoAction (*this, std::move (before), std::move (after)));
        if (performed && stepName.isNotEmpty())
            undoManager.setCurrentTransactionName (stepName);
        // Closes the step, so that the next edit does not join the preset load and get undone with
        // it.
        undoManager.beginNewTransaction();

        if (! performed)
        {
            change.error = "The preset history step could not be restored.";
            return PreparationResult::failed;
        }

        logUnavailableMedia (change.notice);
        return PreparationResult::applied;
    }

    // Host restore, start-up preset, anything committed off the message thread: no undo step.
    if (onMessageThread())
        adoptParameterTree (parameterList);
    else
        applyParameterList (parameterList, false);

    modulationModel.replaceState (tree.getChildWithName (StateTreeIds::modulation));

    materialSlots = change.slots;
    // Every slot was replaced, even if by equal content, so a revision remembered from before this
    // load must no longer match.
    for (auto& revision : slotRevisions)
        ++revision;
    publishMaterialsToEngine();
    // Older undo steps describe changes to the state that was just replaced and would not fit the
    // new one.
    clearUndoHistory();

    if (change.hasInstanceColour)
        instanceColourId = change.instanceColour;

    // A restored fingerprint is kept even if the live state differs, so a project saved with
    // unsaved edits still shows them. Without one, the live state counts as clean; this must
    // therefore follow the installing of parameters, modulation and slots, which
    // createStateFingerprint reads.
    if (change.presentation.has_value())
        setPresetPresentation (change.presentation->file, change.presentation->cleanFingerprint, change.presentation->name);
    else
        setPresetPresentation (change.file, createStateFingerprint(), {});

    missingMediaNotice = change.notice;
    recoveryNotice.clear();
    logUnavailableMedia (change.notice);
    return PreparationResult::applied;
}

//==============================================================================
void NalvoAudioProcessor::resetToInitPreset()
{
    if (onMessageThread())
    {
        // The tree holds only parameters. Validation adds six empty slots and a normalised
        // modulation tree, and without a kind no host data is read.
        juce::ValueTree init (StateTreeIds::root);
        init.setProperty (StateTreeIds::version, presetSchemaVersion, nullptr);

        for (auto* p : getParameters())
        {
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            {
                // Default values are normalised from 0 to 1, while stored trees hold real values.
                // On a linear range from 20 to 220, a default of 0.5 is stored as 120.
                const auto value = ranged->convertFrom0to1 (juce::jlimit (0.0f, 1.0f, ranged->getDefaultValue()));
                juce::ValueTree param (StateTreeIds::param);
                param.setProperty (StateTreeIds::id, ranged->getParameterID(), nullptr);
                param.setProperty (StateTreeIds::value, (double) ranged->getNormalisableRange().snapToLegalValue (value), nullptr);
                init.appendChild (param, nullptr);
            }
        }

        auto request = beginMaterialRequest (allSlots);
        request.recordPresetUndo = true;
        // Takes the same route as a preset file, so a reset can be undone. The empty file makes
        // the step carry the init preset's name.
        auto change = preparePreset (request, init, {});
        if (commitPreparedChange (change) != PreparationResult::applied)
            juce::Logger::writeToLog ("Init restore failed: " + change.error);
        return;
    }

    const juce::ScopedLock sl (stateLock);
    // Done before anything is reset, so a preparation already under way counts as outdated and
    // does not bring its material back afterwards.
    supersedePreparations();

    materialSlots = emptySlots();
    missingMediaNotice.clear();
    recoveryNotice.clear();
    for (auto& revision : slotRevisions)
        ++revision;

    // The earlier value is put back afterwards instead of false, so a reset inside a running
    // restore does not end that restore's flag.
    const auto wasApplying = stateRestoreActive.exchange (true);
    for (auto* p : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            ranged->setValueNotifyingHost (ranged->getDefaultValue());
    rememberAppliedParameters();
    stateRestoreActive = wasApplying;

    modulationModel.resetToDefault();
    publishMaterialsToEngine();
    clearUndoHistory();
    // Comes last because the fingerprint is taken from the live state, which has to be fully reset
    // by then.
    setPresetPresentation ({}, createStateFingerprint(), {});
}

//==============================================================================
bool NalvoAudioProcessor::hasMissingMedia() const
{
    const juce::ScopedLock sl (stateLock);
    for (const auto& slot : materialSlots)
    {
        if (slot.isMissing())
            return true;

        // Material that is still in memory also counts as missing once its file is gone: it plays
        // now, but could not be loaded again from that path.
        if (slot.isLoaded()
            && (slot.sourceFile == nullptr || slot.sourceFile->getFullPathName().isEmpty() || ! slot.sourceFile->existsAsFile()))
            return true;
    }

    return false;
}

bool NalvoAudioProcessor::hasMaterial (int slot) const
{
    return getMaterialSlot (slot).isLoaded();
}
} // namespace nalvo
