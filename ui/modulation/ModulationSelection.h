#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <juce_core/juce_core.h>

#include "modulation/ModulationRecords.h"

namespace nalvo
{
/** The editor's one modulation selection: the selected source slot and the focused target.

    It knows nothing of the model; it holds two optional values and tells its listeners, in the
    order they joined, when they change. Notifications are synchronous, so a listener that
    changes the selection starts a nested pass at once. Listeners may join and leave during a
    pass: one that leaves is not called afterwards, one that joins is first called in the next
    pass, and nobody else is skipped or called twice. Message thread only. */
class ModulationSelection
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;

        virtual void selectedSourceChanged() {}
        virtual void focusedTargetChanged() {}
        /** A source and a target were chosen together, even when neither changed. */
        virtual void assignmentSelected() {}
    };

    /** The first user modulator slot is selected; no target is focused yet. */
    ModulationSelection() = default;

    std::optional<domain::ModulatorId> getSelectedSource() const noexcept { return selectedSource; }
    std::optional<ModulationTarget> getFocusedTarget() const noexcept { return focusedTarget; }

    /** Stores the slot (or none) and notifies, when it differs from the stored one. */
    void setSelectedSource (std::optional<domain::ModulatorId> source);
    /** Focuses the target and notifies, when it is not the focused one. There is no way back to
        no focus. */
    void setFocusedTarget (ModulationTarget target);
    /** Selects the assignment's source, then focuses its target (each notifying on change), then
        always sends `assignmentSelected`. */
    void setFocus (ModulationAssignment assignment);

    /** A listener already in the list, or a null one, is not added. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

private:
    /** Passes under way keep their position and end here, so removals can correct them. */
    struct Pass
    {
        std::size_t next = 0;
        std::size_t end = 0;
    };

    /** Shared with every pass under way, so it outlives a pass whatever its listeners do. */
    struct Storage
    {
        std::vector<Listener*> listeners;
        std::vector<Pass*> passes;
    };

    void notifyListeners (void (Listener::*callback)());

    std::shared_ptr<Storage> listeners;
    std::optional<ModulationTarget> focusedTarget;
    std::optional<domain::ModulatorId> selectedSource { numFixedModulatorSlots };

    JUCE_DECLARE_NON_COPYABLE (ModulationSelection)
};
} // namespace nalvo
