#pragma once

#include "plugin/NalvoAudioProcessor.h"

namespace nalvo
{
/** A preset load as one undo step: installs `after` on perform and `before` on undo. Refuses to
    run while a history clear is pending, since that history is about to go. */
class NalvoAudioProcessor::PresetUndoAction : public juce::UndoableAction
{
public:
    PresetUndoAction (NalvoAudioProcessor& owner, PresetStateSnapshot before, PresetStateSnapshot after);
    ~PresetUndoAction() override;

    bool perform() override;
    bool undo() override;
    int getSizeInUnits() override { return sizeInUnits; }

    /** The largest size reported, so one huge step cannot overflow the manager's count. */
    static constexpr std::int64_t maximumSizeInUnits = (std::int64_t (1) << 29) - 1;

private:
    NalvoAudioProcessor& processor;
    PresetStateSnapshot before, after;
    int sizeInUnits = 0;
    bool firstPerform = true;
};
} // namespace nalvo
