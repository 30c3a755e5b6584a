#include "state/MaterialUndoAction.h"

namespace nalvo
{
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

std::int64_t MaterialStateSnapshot::getSizeInUnits() const
{
    std::int64_t total = 0;
    for (size_t i = 0; i < slots.size(); ++i)
        if (included[i])
            total += materialCostInUnits (slots[i]);
    return total;
}

NalvoAudioProcessor::MaterialUndoAction::MaterialUndoAction (NalvoAudioProcessor& owner, MaterialStateSnapshot beforeState,
                                                             MaterialStateSnapshot afterState)
    : processor (owner), before (std::move (beforeState)), after (std::move (afterState))
{
}

NalvoAudioProcessor::MaterialUndoAction::~MaterialUndoAction() = default;

bool NalvoAudioProcessor::MaterialUndoAction::perform()
{
    const juce::ScopedLock sl (processor.stateLock);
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

int NalvoAudioProcessor::MaterialUndoAction::getSizeInUnits()
{
    const auto total = after.getSizeInUnits() + before.getSizeInUnits() + (std::int64_t) sizeof (*this);
    return (int) std::min (total, maximumSizeInUnits);
}
} // namespace nalvo
