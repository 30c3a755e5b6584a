// The preset-level state as one value: the presentation of the loaded preset, the pending notices,
// snapshots that a preset undo step swaps, and fingerprints that make states comparable.
#include "state/PresetSnapshots.h"

#include "state/PresetUndoAction.h"
#include "state/PresetValidation.h"

namespace nalvo
{
namespace
{
    std::int64_t utf8Length (const juce::String& text) { return (std::int64_t) text.getNumBytesAsUTF8(); }
} // namespace

// An invalid tree gives an empty text, which preparePreset reads as having no usable fingerprint.
juce::String fingerprintOf (const juce::ValueTree& canonicalState)
{
    return canonicalState.isValid() ? canonicalState.toXmlString() : juce::String();
}

std::int64_t PresetStateSnapshot::getTextSizeInUnits() const
{
    // Both trees are written out as XML just to be measured, so this costs more than a plain
    // getter.
    return utf8Length (parameters.toXmlString()) + utf8Length (modulation.toXmlString())
         + utf8Length (presentation.cleanFingerprint) + utf8Length (missingMediaNotice);
}

std::int64_t PresetStateSnapshot::getSizeInUnits() const
{
    MaterialCostTally tally;
    for (const auto& slot : slots)
        tally.add (slot);
    return getTextSizeInUnits() + tally.getTotal();
}

//==============================================================================
void NalvoAudioProcessor::setPresetPresentation (const juce::File& file, const juce::String& cleanFingerprint,
                                                 const juce::String& name)
{
    const juce::ScopedLock sl (stateLock);
    presetPresentation.file = file;
    presetPresentation.cleanFingerprint = cleanFingerprint;
    // An explicit name wins, then the file's name, then the init name. With no name given,
    // "Dusk.nvpreset" shows as "Dusk".
    presetPresentation.name = name.isNotEmpty()        ? name
                            : file != juce::File() ? file.getFileNameWithoutExtension()
                                                   : juce::String (initPresetName);
    // Counts calls, not differences: setting the same presentation again also raises it.
    ++presentationRevision;
}

PresetPresentation NalvoAudioProcessor::getPresetPresentation() const
{
    const juce::ScopedLock sl (stateLock);
    return presetPresentation;
}

juce::String NalvoAudioProcessor::takeMissingMediaNotice()
{
    const juce::ScopedLock sl (stateLock);
    // Reads and empties the notice under one lock, so each notice is handed out once.
    return std::exchange (missingMediaNotice, {});
}

juce::String NalvoAudioProcessor::takeRecoveryNotice()
{
    const juce::ScopedLock sl (stateLock);
    return std::exchange (recoveryNotice, {});
}

//==============================================================================
PresetStateSnapshot NalvoAudioProcessor::capturePresetSnapshot()
{
    const juce::ScopedLock sl (stateLock);
    PresetStateSnapshot snapshot;
    snapshot.parameters = captureParameterList();
    {
        // Taken inside stateLock and only while the tree is fetched. Code that needs both locks
        // must take them in this order, or two threads could block each other.
        const juce::ScopedLock ml (modulationModel.getLock());
        snapshot.modulation = modulationModel.getState();
    }
    snapshot.slots = materialSlots;
    snapshot.presentation = presetPresentation;
    snapshot.missingMediaNotice = missingMediaNotice;
    snapshot.recoveryNotice = recoveryNotice;
    return snapshot;
}

void NalvoAudioProcessor::applyPresetSnapshot (const PresetStateSnapshot& snapshot, bool supersedeFirst)
{
    const juce::ScopedLock sl (stateLock);

    // Undo and redo outdate running preparations, which would otherwise land on top of the state
    // brought back. The first perform skips this, as it belongs to a load that is itself being
    // committed.
    if (supersedeFirst)
        supersedePreparations();

    applyParameterList (snapshot.parameters, true);
    modulationModel.rebuildFromState (snapshot.modulation);

    materialSlots = snapshot.slots;
    // Raised on undo as well, never set back, so a revision number does not come to stand for two
    // different contents.
    for (auto& revision : slotRevisions)
        ++revision;
    publishMaterialsToEngine();

    setPresetPresentation (snapshot.presentation.file, snapshot.presentation.cleanFingerprint, snapshot.presentation.name);
    // Set directly, so undo also brings back a notice that was pending when the snapshot was
    // taken, and drops one that came with the undone load.
    missingMediaNotice = snapshot.missingMediaNotice;
    recoveryNotice = snapshot.recoveryNotice;
}

//==============================================================================
juce::String NalvoAudioProcessor::createStateFingerprint()
{
    // Compared as text with createTreeFingerprint, so createStateTree and validatePresetState must
    // agree on the order of nodes and properties as well as on values.
    return fingerprintOf (createStateTree());
}

juce::String NalvoAudioProcessor::createTreeFingerprint (const juce::ValueTree& state) const
{
    juce::String ignored;
    // Validates first, so an old schema and its migrated form give the same text. A refused state
    // gives an empty one, and its message is dropped.
    return fingerprintOf (validatePresetState (state, ignored));
}

//==============================================================================
NalvoAudioProcessor::PresetUndoAction::PresetUndoAction (NalvoAudioProcessor& owner, PresetStateSnapshot beforeState,
                                                         PresetStateSnapshot afterState)
    : processor (owner), before (std::move (beforeState)), after (std::move (afterState))
{
    // One tally spans both snapshots, which is why getSizeInUnits is not simply added twice: a
    // material costing 1000 that sits in both counts 1000, not 2000.
    MaterialCostTally tally;
    for (const auto* snapshot : { &before, &after })
        for (const auto& slot : snapshot->slots)
            tally.add (slot);

    const auto total = before.getTextSizeInUnits() + after.getTextSizeInUnits() + tally.getTotal() + (std::int64_t) sizeof (*this);
    // The sum is formed in 64 bits and limited before the cast. A total of 3000000000 is reported
    // as 536870911; four such steps add up to 2147483644, which still fits an int.
    sizeInUnits = (int) std::min (total, maximumSizeInUnits);
}

NalvoAudioProcessor::PresetUndoAction::~PresetUndoAction() = default;

bool NalvoAudioProcessor::PresetUndoAction::perform()
{
    const juce::ScopedLock sl (processor.stateLock);
    // Checked under the same lock that covers the install, so a clear cannot become pending in
    // between under that lock. Returning false tells the undo manager that nothing was done.
    if (processor.historyClearPending)
        return false;

    processor.applyPresetSnapshot (after, ! firstPerform);

    if (firstPerform)
    {
        // A redo returns exactly to the state this load produced, and right after the load the
        // preset counts as clean.
        after.parameters = processor.captureParameterList();
        // Taken from the live state because parameters may hold slightly different values from
        // those in the file; comparing with the file's text could make a fresh preset look edited.
        after.presentation.cleanFingerprint = processor.createStateFingerprint();
        processor.setPresetPresentation (after.presentation.file, after.presentation.cleanFingerprint,
                                         after.presentation.name);
        firstPerform = false;
    }

    return true;
}

bool NalvoAudioProcessor::PresetUndoAction::undo()
{
    const juce::ScopedLock sl (processor.stateLock);
    if (processor.historyClearPending)
        return false;

    // The before state needs no correction like the one in perform, since it was captured from the
    // live state.
    processor.applyPresetSnapshot (before, true);
    return true;
}
} // namespace nalvo
