#pragma once

#include <optional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "modulation/ModulationModel.h"
#include "ui/modulation/ModulationSelection.h"

namespace nalvo
{
/** Set on components that stand for a target without a binding (int). A component's own
    "modulationTargetIndex" wins over it. */
extern const juce::Identifier modulationDiscoveryTargetIndexProperty;   // "modulationDiscoveryTargetIndex"

/** The discovery highlight: dims every part of the host (the editor) that the selected source
    cannot modulate, leaving the Mod Engine panel and every possible target of the source lit.

    It marks components with "nalvoModulationDiscoveryMuted" (true on the host, false on lit
    subtrees) for the theme's colour lookups, recolours labels directly, and puts every change
    back when hidden. The editor's timer decides when to show it and sets `shown`; any mouse
    press in the host hides it. While shown, model changes, a new selected source and children
    added to or removed from the host re-mark it once per message-loop turn. It draws nothing and
    takes no clicks. Message thread only. */
class ModulationTargetHighlight : public juce::Component,
                                  public ModulationSelection::Listener,
                                  private juce::AsyncUpdater,
                                  private juce::ComponentListener
{
public:
    struct HighlightEntry
    {
        juce::Component::SafePointer<juce::Component> component;
        bool hadProperty = false;
        juce::var previousValue;
    };

    struct LabelEntry
    {
        juce::Component::SafePointer<juce::Label> label;
        bool hadOwnColour = false;
        juce::Colour previousColour;
        /** The dimmed colour the highlight gave the label. */
        juce::Colour mutedColour;
    };

    ModulationTargetHighlight (ModulationModel& model, ModulationSelection& selection);
    ~ModulationTargetHighlight() override;

    /** Marks this component's tree from now on and hides the highlight on any press inside it. */
    void attachTo (juce::Component& host);
    juce::Component* getHost() const noexcept { return host.getComponent(); }

    /** Puts back any earlier marking, then dims the host and lights the source's targets. */
    void applyHighlight();
    /** When shown: puts every change back, hides the component and repaints the host. */
    void hideHighlight();

    /** Follows the selected source's changes (none without a selected source). */
    void subscribeSource();

    /** The target a component stands for: its valid "modulationTargetIndex", else its valid
        "modulationDiscoveryTargetIndex". */
    static std::optional<ModulationTarget> targetOf (const juce::Component& component);

    // ModulationSelection::Listener
    void selectedSourceChanged() override;

    // As mouse listener of the host: a press anywhere hides the highlight.
    void mouseDown (const juce::MouseEvent&) override;

    /** Fields the editor's trigger reads and writes. */
    double ctrlHeldSince = -1.0;
    bool shown = false;
    bool clickSuppressed = false;

private:
    void handleAsyncUpdate() override;
    void componentChildrenChanged (juce::Component&) override;
    void scheduleReapply();
    void detachFromHost();
    void restore();
    void markMuted (juce::Component& component, bool muted);
    void markTargets (juce::Component& component, const domain::ModulatorConfig& config, bool insideLit);

    ModulationModel& model;
    ModulationSelection& selection;
    juce::Component::SafePointer<juce::Component> host;
    ModulationNotifications::Subscription globalSubscription;
    ModulationNotifications::Subscription sourceSubscription;
    std::vector<HighlightEntry> mutedComponents;
    std::vector<LabelEntry> recolouredLabels;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModulationTargetHighlight)
};
} // namespace nalvo
