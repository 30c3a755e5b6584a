/*
 * Weighs the materials an undo step keeps alive and swaps whole slot pictures in and out of the
 * processor. Both pictures feed one tally at construction; perform and undo then work under the
 * state lock. Consecutive steps that change no material can be folded into one.
 */
#include "state/MaterialUndoAction.h"

namespace nalvo
{
// An empty slot costs nothing. Two channels of 1000 samples, no zero crossings, 100 minima, 100
// maxima and 10 onsets give 4 * (20 + 2000 + 200 + 40) = 9040.
std::int64_t materialCostInUnits (const MaterialSlot& slot)
{
    if (! slot.isLoaded())
        return 0;

    const auto& material = *slot.material;
    std::int64_t count = 20;
    if (material.asset != nullptr)
        count += (std::int64_t) material.asset->buffer.getNumChannels() * material.asset->buffer.getNumSamples()
                 + material.asset->zeroCrossings.size();
    count += (std::int64_t) material.overviewMinimum.size() + (std::int64_t) material.overviewMaximum.size();
    count += 4 * (std::int64_t) material.onsets.size();
    return 4 * count;
}

void MaterialCostTally::add (const MaterialSlot& slot)
{
    // The insert fails for a pointer already counted, so layers sharing one material pay for it
    // once.
    if (slot.isLoaded() && counted.insert (slot.material.get()).second)
        total += materialCostInUnits (slot);
}

void MaterialStateSnapshot::addMaterialsTo (MaterialCostTally& tally) const
{
    for (size_t i = 0; i < slots.size(); ++i)
        if (included[i])
            tally.add (slots[i]);
}

std::int64_t MaterialStateSnapshot::getSizeInUnits() const
{
    MaterialCostTally tally;
    addMaterialsTo (tally);
    return tally.getTotal();
}

NalvoAudioProcessor::MaterialUndoAction::MaterialUndoAction (NalvoAudioProcessor& owner, MaterialStateSnapshot beforeState,
                                                             MaterialStateSnapshot afterState)
    : processor (owner), before (std::move (beforeState)), after (std::move (afterState))
{
    MaterialCostTally tally;
    before.addMaterialsTo (tally);
    after.addMaterialsTo (tally);
    // Clamped while still 64 bits wide, so the narrowing to int cannot wrap.
    sizeInUnits = (int) std::min (tally.getTotal() + (std::int64_t) sizeof (*this), maximumSizeInUnits);
}

NalvoAudioProcessor::MaterialUndoAction::~MaterialUndoAction() = default;

bool NalvoAudioProcessor::MaterialUndoAction::perform()
{
    const juce::ScopedLock sl (processor.stateLock);
    // The first perform is exempt because it commits a new edit; only a redo belongs to the
    // history being cleared.
    if (! firstPerform && processor.historyClearPending)
        return false;

    // A redo cancels whatever is still preparing; the first perform is the commit itself.
    processor.applyMaterialState (after, ! firstPerform);
    firstPerform = false;
    return true;
}

bool NalvoAudioProcessor::MaterialUndoAction::undo()
{
    const juce::ScopedLock sl (processor.stateLock);
    if (processor.historyClearPending)
        return false;

    processor.applyMaterialState (before, true);
    return true;
}

bool NalvoAudioProcessor::MaterialUndoAction::keepsMaterials() const noexcept
{
    // Compares pointers, not contents: a reloaded copy of the same file counts as a change.
    for (size_t i = 0; i < before.slots.size(); ++i)
        if (before.included[i] && before.slots[i].material != after.slots[i].material)
            return false;
    return before.included == after.included;
}

juce::UndoableAction* NalvoAudioProcessor::MaterialUndoAction::createCoalescedAction (juce::UndoableAction* next)
{
    // Successive edits that keep the layers' materials (the moves of one marker drag) become one
    // step from the first picture to the last, so a drag costs its material once.
    auto* later = dynamic_cast<MaterialUndoAction*> (next);
    if (later == nullptr || &later->processor != &processor || ! keepsMaterials() || ! later->keepsMaterials()
        || later->before.included != after.included)
        return nullptr;

    // The later step must start from the very materials this one ended with.
    for (size_t i = 0; i < after.slots.size(); ++i)
        if (after.included[i] && after.slots[i].material != later->before.slots[i].material)
            return nullptr;

    auto* merged = new MaterialUndoAction (processor, before, later->after);
    // Both edits have already been performed, so the next perform of the merged step is a redo.
    merged->firstPerform = false;
    return merged;
}
} // namespace nalvo
