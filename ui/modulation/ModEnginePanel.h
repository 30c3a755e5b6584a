#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "modulation/ModulationModel.h"
#include "state/MaterialSlot.h"
#include "ui/editor/GrainDisplayStore.h"
#include "ui/kit/PanelFrame.h"
#include "ui/kit/SettingWidgets.h"
#include "ui/kit/StylizedMenu.h"
#include "ui/modulation/MacroModulationView.h"
#include "ui/modulation/ModulationSelection.h"
#include "ui/modulation/RandomModulationView.h"
#include "ui/modulation/ShapeModulationView.h"

namespace nalvo
{
/** The "Mod Engine" section of the control panel: one tab per modulator in use (the six fixed
    sources share the first) with a "+" to add one, the selected source's editor on the left
    (the macro view for a fixed source, else the shape or random view above a row of setting
    fields) and, on the right, the assignment list in its TARGETS or SOURCES view with an add
    button at its foot.

    The panel follows the editor's ModulationSelection and the model's change hub, and changes
    the modulation only through the model's undoable operations. Message thread only. */
class ModEnginePanel : public PanelFrame,
                       public ModulationSelection::Listener
{
public:
    class ModuleTab;
    class AssignmentRow;

    /** Themed scroll bars, tab-style view buttons and outlined buttons. Buttons carrying the
        property "modulationTab" = true are drawn as tabs. */
    class PanelLookAndFeel : public NalvoScrollBarLookAndFeel
    {
    public:
        void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                                   bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
        void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted,
                             bool shouldDrawButtonAsDown) override;
    };

    /** The component property that marks tab-style buttons. */
    static const juce::Identifier modulationTabProperty;

    ModEnginePanel (juce::AudioProcessorValueTreeState& parameters, ModulationModel& model,
                    ModulationSelection& selection);
    ~ModEnginePanel() override;

    /** Selects a slot 0..13 that is in use and shows its targets; anything else is ignored. */
    void selectSource (int slot);
    /** 0 = TARGETS, 1 = SOURCES. */
    void setView (int newView);
    int getView() const noexcept { return view; }

    /** Frame refresh: the live modulation values go to the rows scrolled into view. */
    void updateLiveValues (const ModulationDisplayTable& values);

    ShapeModulationView& getShapeView() noexcept { return shapeView; }
    RandomModulationView& getRandomView() noexcept { return randomView; }
    MacroModulationView& getMacroView() noexcept { return macroView; }

    const std::vector<std::unique_ptr<AssignmentRow>>& getRows() const noexcept { return rows; }
    const std::vector<std::unique_ptr<ModuleTab>>& getTabs() const noexcept { return tabs; }
    juce::Viewport& getRowViewport() noexcept { return rowViewport; }
    juce::Rectangle<int> getAssignmentColumn() const noexcept { return assignmentColumn; }
    juce::Rectangle<int> getSettingsRowArea() const noexcept { return settingsRowArea; }
    juce::Rectangle<int> getSourceViewArea() const noexcept { return sourceViewArea; }
    int getLastFixedSlot() const noexcept { return lastFixedSlot; }

    /** The hint drawn over an empty list, by view and focus. */
    juce::String getEmptyListHint() const;
    /** The header of the SOURCES view: the focused target's name or "NO PARAMETER SELECTED". */
    juce::String getFocusedTargetTitle() const;

    // ModulationSelection::Listener
    void selectedSourceChanged() override;
    void focusedTargetChanged() override;
    void assignmentSelected() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;

    /** Called by a row's "Select" item with the target's layer; may be empty. */
    std::function<void (LayerId)> onLayerSelectionRequest;

    /** While true a change of the selected source keeps the current view (set by rows). */
    bool preserveViewOnSelection = false;

    /** The panel's menus and what their answers do. The answers hold a weak reference to the
        panel and the handles captured when the menu opened, and do nothing once either is gone. */
    using SafePanel = juce::Component::SafePointer<ModEnginePanel>;
    using SlotHandles = std::array<std::optional<ModulatorHandle>, numModulatorSlots>;

    StylizedMenu makeAddModuleMenu() const;
    static void applyAddModuleResult (SafePanel panel, int result);
    StylizedMenu makeModuleMenu (ModulatorHandle handle) const;
    static void applyModuleMenuResult (SafePanel panel, ModulatorHandle handle, int result);
    /** TARGETS view: the targets the source may still be routed to, by group. */
    StylizedMenu makeAddTargetMenu (ModulatorHandle source) const;
    static void applyAddTargetResult (SafePanel panel, ModulatorHandle source, int result);
    /** SOURCES view: every slot in use; the handles captured for them are stored in `handles`. */
    StylizedMenu makeAddSourceMenu (ModulationTarget target, SlotHandles& handles) const;
    static void applyAddSourceResult (SafePanel panel, const SlotHandles& handles, ModulationTarget target, int result);

    /** Tempo-division names by index 0..18. */
    static const juce::StringArray& divisionNames();

private:
    using ValueSetter = std::function<void (domain::ModulatorConfig&, double)>;
    using ConfigChange = std::function<void (domain::ModulatorConfig&)>;

    // Tabs and the module menu.
    void reconcileTabs();
    void refreshTabs();
    void addModule();
    void moduleMenu (ModulatorHandle handle);
    void renameModule (ModulatorHandle handle);
    int tabSlot (const ModuleTab& tab) const noexcept;

    // Source settings.
    void updateSourceSettings();
    void configureSourceValue (NalvoSettingValue& field, std::optional<ModulatorHandle>& dragHandle,
                               const juce::String& undoName, ValueSetter setter);
    void editSourceConfig (const juce::String& undoName, const ConfigChange& change);
    void writeConfig (domain::ModulatorId slot, const domain::ModulatorConfig& config);
    void layoutSettingsRow (int top, int freeH, int rowH, int leftW);

    // Assignment list.
    void addAssignment();
    void rebuildRows();
    void layoutRows();
    void updateRowHighlight (bool scroll);

    void subscribeSource();
    void subscribeTarget();

    std::optional<ModulatorHandle> selectedHandle() const;

    PanelLookAndFeel lookAndFeel;
    ModulationNotifications::Subscription sourceSubscription;
    ModulationNotifications::Subscription targetSubscription;
    ModulationNotifications::Subscription globalSubscription;
    ModulationModel& model;
    juce::AudioProcessorValueTreeState& parameters;
    ModulationSelection& selection;
    std::vector<std::unique_ptr<ModuleTab>> tabs;
    juce::TextButton addModulatorButton { "+" };
    juce::TextButton targetsButton { "TARGETS" };
    juce::TextButton sourcesButton { "SOURCES" };
    int view = 0;
    NalvoSettingAction modeField { "Mode" }, linkField { "Link" }, addAssignmentButton { "Add Target" },
        unitsField { "Units" }, loopField { "Loop" }, advanceField { "Advance" }, lengthField { "Length" };
    NalvoSettingValue wrapsField { "Wraps" }, rateField { "Rate" }, phaseField { "Phase" }, smoothField { "Smooth" };
    MacroModulationView macroView;
    int lastFixedSlot = 0;
    std::optional<ModulatorHandle> rateDrag, phaseDrag, smoothDrag, wrapsDrag;
    bool rateSynced = false;
    RandomModulationView randomView;
    ShapeModulationView shapeView;
    juce::Viewport rowViewport;
    juce::Component rowContainer;
    std::vector<std::unique_ptr<AssignmentRow>> rows;
    juce::Rectangle<int> sourceViewArea, assignmentColumn, settingsRowArea, bodyArea;

    JUCE_DECLARE_NON_COPYABLE (ModEnginePanel)
};
} // namespace nalvo
