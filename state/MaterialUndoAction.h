#pragma once

#include "plugin/NalvoAudioProcessor.h"

namespace nalvo
{
/** One slot edit as an undo step: installs `after` on perform and `before` on undo. Within one
    transaction, successive edits that keep the layers' materials merge into one. Refuses to run
    while a history clear is pending, since that history is about to go. */
class NalvoAudioProcessor::MaterialUndoAction : public juce::UndoableAction
{
public:
    MaterialUndoAction (NalvoAudioProcessor& owner, MaterialStateSnapshot before, MaterialStateSnapshot after);
    ~MaterialUndoAction() override;

    bool perform() override;
    bool undo() override;
    /** What the step holds: each distinct material of either picture once. Fixed at construction,
        as the undo manager needs the same answer each time it asks. */
    int getSizeInUnits() override { return sizeInUnits; }
    juce::UndoableAction* createCoalescedAction (juce::UndoableAction* next) override;

    /** The largest size reported, so one huge step cannot overflow the manager's count. */
    static constexpr std::int64_t maximumSizeInUnits = (std::int64_t (1) << 29) - 1;

private:
    NalvoAudioProcessor& processor;
    MaterialStateSnapshot before, after;
    bool firstPerform = true;
    int sizeInUnits = 0;

    bool keepsMaterials() const noexcept;
};
} // namespace nalvo
