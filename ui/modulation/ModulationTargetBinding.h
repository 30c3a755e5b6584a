#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "modulation/ModulationModel.h"
#include "ui/kit/ModulationControlView.h"
#include "ui/editor/GrainDisplayStore.h"
#include "ui/kit/StylizedMenu.h"
#include "ui/modulation/ModulationSelection.h"

namespace nalvo
{
/** Set on a bound widget's component: the target index (int). The discovery highlight reads it. */
extern const juce::Identifier modulationTargetIndexProperty;   // "modulationTargetIndex"

/** One target's live values in the editor's per-frame copy. */
using ModulationDisplayRecord = ModulationDisplayTable::Entry;

/** Ties one modulatable widget to one modulation target.

    The widget's own gestures (Ctrl-drag, Ctrl-wheel, Alt-click, the context menu) arrive through
    the hooks it fills, and become undoable edits of the route from the selected source to the
    target; a whole drag is one undo step "Edit Modulation", and a drag keeps editing the source
    it started with. The binding feeds the widget its range display and the live value. The
    owner destroys the binding before the widget. Message thread only. */
class ModulationTargetBinding : public ModulationSelection::Listener,
                                public juce::MouseListener
{
public:
    /** What a context menu acts on: the state when it opened, re-checked when it answers. */
    struct MenuCommand
    {
        ModulationModel* model = nullptr;
        juce::AudioProcessorValueTreeState* parameters = nullptr;
        ModulationSelection* selection = nullptr;
        ModulationTarget target = 0;
        std::optional<ModulationAssignment> assignment;
        std::array<std::optional<ModulatorHandle>, numModulatorSlots> handles {};
        std::vector<ModulatorHandle> activeHandles;

        /** Runs a chosen menu id; 0 (dismissed) does nothing. */
        void operator() (int id) const;
    };

    ModulationTargetBinding (juce::AudioProcessorValueTreeState& parameters, ModulationModel& model,
                             ModulationSelection& selection, ModulationControlView& view, ModulationTarget target);
    ~ModulationTargetBinding() override;

    ModulationTarget getTarget() const noexcept { return target; }

    /** The route the widget edits: the one a drag started with while it lasts, else the selected
        source's route to this target when that source is in use and may drive it. */
    std::optional<ModulationAssignment> currentAssignment() const;

    /** Rebuilds the display from the model, recounts the sources that drive the target and
        redraws the live value. */
    void refreshAssignments();
    /** This frame's published values; an incomplete copy keeps the previous record. */
    void applyDisplayValues (const ModulationDisplayTable& table);
    /** Shows the record's live value, or hides it unless this binding's routes explain it. */
    void updateLiveModulation (ModulationDisplayRecord record);

    /** The modulation items of the widget's context menu, after its own "Reset Value". */
    void addMenuItems (StylizedMenu& menu) const;
    /** The handler of a context menu opened now. */
    std::function<void (int)> captureMenuCommand() const;

    bool isDragOpen() const noexcept { return dragAssignment.has_value(); }

    // ModulationSelection::Listener
    void selectedSourceChanged() override;

    // juce::MouseListener: a press or wheel step on the widget focuses its target.
    void mouseDown (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

private:
    void focusTarget();
    void focusForGesture();
    void handleTargetChange (const ModulationNotifications::Change& change);
    void handleGlobalChange (const ModulationNotifications::Change& change);

    // Hooks.
    void beginRangeDrag();
    void endRangeDrag();
    void setRangeAmount (float amount);
    void resetRange();
    void setRangeMode (ModulationControlView::RangeMode mode);
    float getRangeAmount() const;
    ModulationControlView::RangeMode getRangeMode() const;

    ModulationNotifications::Subscription targetSubscription;
    ModulationNotifications::Subscription globalSubscription;
    juce::AudioProcessorValueTreeState& parameters;
    ModulationModel& model;
    ModulationSelection& selection;
    ModulationControlView& view;
    const ModulationTarget target;
    std::uint16_t assignedSources = 0;
    ModulationDisplayRecord lastValues {};
    std::optional<ModulationAssignment> dragAssignment;
    std::optional<ModulatorHandle> dragSource;

    JUCE_DECLARE_NON_COPYABLE (ModulationTargetBinding)
};

/** After a bracketed edit: when it recorded nothing, drops the step name it began, so the name
    does not label the next, unrelated change. */
void discardEmptyUndoStep (juce::UndoManager* undoManager);
} // namespace nalvo
