#include "ui/modulation/ModulationTargetHighlight.h"

#include <cmath>

#include "ui/kit/NalvoTheme.h"
#include "ui/kit/PanelFrame.h"
#include "ui/modulation/ModulationTargetBinding.h"

namespace nalvo
{
const juce::Identifier modulationDiscoveryTargetIndexProperty { "modulationDiscoveryTargetIndex" };

namespace
{
    /** A stored target index, read without trusting the var's type: only whole numbers 0..113. */
    std::optional<ModulationTarget> readTargetIndex (const juce::var& value)
    {
        double number = 0.0;

        if (value.isInt() || value.isInt64())
            number = (double) (juce::int64) value;
        else if (value.isDouble())
            number = (double) value;
        else
            return std::nullopt;

        if (! std::isfinite (number) || number != std::floor (number) || number < 0.0
            || number >= (double) EngineMath::numTargets)
            return std::nullopt;

        return (ModulationTarget) number;
    }

    bool isModEnginePanel (const juce::Component& component)
    {
        const auto* panel = dynamic_cast<const PanelFrame*> (&component);
        return panel != nullptr && panel->name == "ModEnginePanel";
    }

    juce::Colour mutedColour (juce::Colour colour)
    {
        return colour.interpolatedWith (nalvoui::discoveryMutedGrey, 0.86f).withAlpha (colour.getAlpha());
    }
} // namespace

ModulationTargetHighlight::ModulationTargetHighlight (ModulationModel& modelToUse, ModulationSelection& selectionToUse)
    : model (modelToUse),
      selection (selectionToUse)
{
    setVisible (false);
    setInterceptsMouseClicks (false, false);

    selection.addListener (this);
    globalSubscription = model.getNotifications().subscribeGlobal ([this] (const auto&) { scheduleReapply(); });
    subscribeSource();
}

ModulationTargetHighlight::~ModulationTargetHighlight()
{
    cancelPendingUpdate();
    globalSubscription.reset();
    sourceSubscription.reset();
    selection.removeListener (this);
    restore();
    detachFromHost();
}

//==============================================================================
void ModulationTargetHighlight::attachTo (juce::Component& newHost)
{
    detachFromHost();
    host = &newHost;
    newHost.addMouseListener (this, true);
    newHost.addComponentListener (this);
}

void ModulationTargetHighlight::detachFromHost()
{
    if (auto* current = host.getComponent())
    {
        current->removeMouseListener (this);
        current->removeComponentListener (this);
    }

    host = nullptr;
}

void ModulationTargetHighlight::subscribeSource()
{
    sourceSubscription.reset();

    if (const auto source = selection.getSelectedSource(); source.has_value() && *source >= 0 && *source < numModulatorSlots)
        sourceSubscription = model.getNotifications().subscribeSource (*source, [this] (const auto&) { scheduleReapply(); });
}

void ModulationTargetHighlight::selectedSourceChanged()
{
    subscribeSource();
    scheduleReapply();
}

void ModulationTargetHighlight::componentChildrenChanged (juce::Component&)
{
    scheduleReapply();
}

void ModulationTargetHighlight::scheduleReapply()
{
    if (shown)
        triggerAsyncUpdate();
}

void ModulationTargetHighlight::handleAsyncUpdate()
{
    if (shown)
        applyHighlight();
}

void ModulationTargetHighlight::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isCtrlDown())
        clickSuppressed = true;

    hideHighlight();
}

//==============================================================================
std::optional<ModulationTarget> ModulationTargetHighlight::targetOf (const juce::Component& component)
{
    const auto& props = component.getProperties();

    if (const auto* bound = props.getVarPointer (modulationTargetIndexProperty))
        return readTargetIndex (*bound);

    if (const auto* standIn = props.getVarPointer (modulationDiscoveryTargetIndexProperty))
        return readTargetIndex (*standIn);

    return std::nullopt;
}

void ModulationTargetHighlight::applyHighlight()
{
    restore();

    auto* root = host.getComponent();

    if (root == nullptr)
        return;

    // Without a selected source the empty configuration accepts nothing.
    domain::ModulatorConfig config;

    if (const auto source = selection.getSelectedSource(); source.has_value() && *source >= 0 && *source < numModulatorSlots)
        config = model.getModulatorConfig (*source);

    markMuted (*root, true);
    markTargets (*root, config, false);
    root->repaint();
}

void ModulationTargetHighlight::hideHighlight()
{
    if (! shown)
        return;

    shown = false;
    cancelPendingUpdate();
    restore();
    setVisible (false);

    if (auto* root = host.getComponent())
        root->repaint();
}

void ModulationTargetHighlight::markMuted (juce::Component& component, bool muted)
{
    auto& props = component.getProperties();
    HighlightEntry entry { &component, props.contains (nalvoui::discoveryMutedProperty), {} };

    if (entry.hadProperty)
        entry.previousValue = props[nalvoui::discoveryMutedProperty];

    mutedComponents.push_back (std::move (entry));
    props.set (nalvoui::discoveryMutedProperty, muted);
}

void ModulationTargetHighlight::markTargets (juce::Component& component, const domain::ModulatorConfig& config,
                                             bool insideLit)
{
    if (&component == this)
        return;

    bool lit = isModEnginePanel (component);

    if (! lit && config.inUse)
        if (const auto target = targetOf (component))
            lit = ModulationModel::getTargetInfo (*target).accepts (config);

    if (lit)
    {
        markMuted (component, false);
        insideLit = true;
    }
    else if (! insideLit)
    {
        if (auto* label = dynamic_cast<juce::Label*> (&component))
        {
            const bool hadOwn = label->isColourSpecified (juce::Label::textColourId);
            const auto current = label->findColour (juce::Label::textColourId);
            const auto muted = mutedColour (current);
            recolouredLabels.push_back ({ label, hadOwn, current, muted });
            label->setColour (juce::Label::textColourId, muted);
        }
    }

    for (auto* child : component.getChildren())
        markTargets (*child, config, insideLit);
}

void ModulationTargetHighlight::restore()
{
    // Newest first: a component marked twice (a lit host) gets back its value from before both.
    for (auto it = mutedComponents.rbegin(); it != mutedComponents.rend(); ++it)
    {
        const auto& entry = *it;

        if (auto* component = entry.component.getComponent())
        {
            if (entry.hadProperty)
                component->getProperties().set (nalvoui::discoveryMutedProperty, entry.previousValue);
            else
                component->getProperties().remove (nalvoui::discoveryMutedProperty);
        }
    }

    mutedComponents.clear();

    for (auto it = recolouredLabels.rbegin(); it != recolouredLabels.rend(); ++it)
    {
        const auto& entry = *it;

        // A label whose owner gave it a new colour meanwhile (a press that selected its macro)
        // keeps that colour: only the dimming is taken back.
        auto* label = entry.label.getComponent();

        if (label != nullptr && label->findColour (juce::Label::textColourId) == entry.mutedColour)
        {
            if (entry.hadOwnColour)
                label->setColour (juce::Label::textColourId, entry.previousColour);
            else
                label->removeColour (juce::Label::textColourId);
        }
    }

    recolouredLabels.clear();
}
} // namespace nalvo
