#include "ui/modulation/ModulationTargetBinding.h"

#include <cmath>

#include "engine/EngineMath.h"
#include "ui/kit/NalvoControlKnobBase.h"
#include "ui/modulation/ModulationRangeModel.h"

namespace nalvo
{
const juce::Identifier modulationTargetIndexProperty { "modulationTargetIndex" };

namespace
{
    const juce::String editModulationName { "Edit Modulation" };
    const juce::String resetRangeName { "Reset Mod Range" };

    bool slotBitSet (std::uint16_t mask, int slot) noexcept { return (mask & (1u << (unsigned) slot)) != 0; }

    /** One "Reset Mod Range" step: the route's range becomes 0..0. A missing route stays
        missing rather than appearing as an empty one. */
    void resetRouteRange (ModulationModel& model, ModulationAssignment assignment, juce::UndoManager* undoManager)
    {
        if (! model.hasAssignment (assignment))
            return;

        model.beginAssignmentEdit (resetRangeName);
        model.setRange (assignment, { 0.0f, 0.0f });
        model.endAssignmentEdit();
        discardEmptyUndoStep (undoManager);
    }

    /** The parameter back to its default as one complete host gesture and its own undo step. */
    void resetParameterToDefault (juce::AudioProcessorValueTreeState& parameters, ModulationTarget target)
    {
        auto* parameter = parameters.getParameter (ModulationModel::getTargetInfo (target).parameterId);

        if (parameter == nullptr)
            return;

        (void) parameters.copyState();

        {
            juce::ParameterAttachment attachment (*parameter, [] (float) {}, parameters.undoManager);
            attachment.setValueAsCompleteGesture (parameter->convertFrom0to1 (parameter->getDefaultValue()));
        }

        (void) parameters.copyState();
    }
} // namespace

void discardEmptyUndoStep (juce::UndoManager* undoManager)
{
    if (undoManager != nullptr && undoManager->getNumActionsInCurrentTransaction() == 0)
        undoManager->beginNewTransaction();
}

//==============================================================================
ModulationTargetBinding::ModulationTargetBinding (juce::AudioProcessorValueTreeState& parametersToUse,
                                                  ModulationModel& modelToUse, ModulationSelection& selectionToUse,
                                                  ModulationControlView& viewToBind, ModulationTarget targetToBind)
    : parameters (parametersToUse),
      model (modelToUse),
      selection (selectionToUse),
      view (viewToBind),
      target (targetToBind)
{
    auto& component = view.getComponent();
    component.addMouseListener (this, true);

    targetSubscription = model.getNotifications().subscribeTarget (target, [this] (const auto& change)
                                                                   { handleTargetChange (change); });
    globalSubscription = model.getNotifications().subscribeGlobal ([this] (const auto& change)
                                                                   { handleGlobalChange (change); });
    selection.addListener (this);

    view.setModulationRange (ModulationModel::getTargetInfo (target).maxDepth,
                             modulationTargetSpecs[(size_t) target].range.offsetScale);
    component.getProperties().set (modulationTargetIndexProperty, (int) target);

    view.setRangeMode = [this] (ModulationControlView::RangeMode mode) { setRangeMode (mode); };
    view.setRange = [this] (float amount) { setRangeAmount (amount); };
    view.resetRange = [this] { resetRange(); };
    view.beginDrag = [this] { beginRangeDrag(); };
    view.endDrag = [this] { endRangeDrag(); };
    view.getRange = [this] { return getRangeAmount(); };
    view.menu = [this] (StylizedMenu& menu) { addMenuItems (menu); };
    view.captureMenuCommand = [this] { return captureMenuCommand(); };
    view.getRangeMode = [this] { return getRangeMode(); };

    refreshAssignments();
}

ModulationTargetBinding::~ModulationTargetBinding()
{
    // The widget ends its drag through the end-drag hook, which closes the undo step.
    view.stopDrag();

    auto& component = view.getComponent();
    component.removeMouseListener (this);

    if (isDragOpen())
        endRangeDrag();

    view.setPreviewValue (std::nullopt);
    targetSubscription.reset();
    globalSubscription.reset();
    selection.removeListener (this);

    view.setRange = nullptr;
    view.setRangeMode = nullptr;
    view.resetRange = nullptr;
    view.beginDrag = nullptr;
    view.endDrag = nullptr;
    view.getRange = nullptr;
    view.menu = nullptr;
    component.getProperties().remove (modulationTargetIndexProperty);
    view.getRangeMode = nullptr;
    view.captureMenuCommand = nullptr;
    view.clearDisplay();
    component.repaint();
}

//==============================================================================
std::optional<ModulationAssignment> ModulationTargetBinding::currentAssignment() const
{
    if (isDragOpen())
    {
        if (dragSource.has_value() && model.isValid (*dragSource))
            return dragAssignment;

        return std::nullopt;
    }

    const auto source = selection.getSelectedSource();

    if (! source.has_value() || *source < 0 || *source >= numModulatorSlots || ! model.getHandle (*source).has_value())
        return std::nullopt;

    const ModulationAssignment assignment { *source, target };
    return model.canModulate (assignment) ? std::optional<ModulationAssignment> (assignment) : std::nullopt;
}

void ModulationTargetBinding::focusTarget()
{
    selection.setFocusedTarget (target);
}

void ModulationTargetBinding::focusForGesture()
{
    if (const auto source = selection.getSelectedSource())
        selection.setFocus ({ *source, target });
    else
        selection.setFocusedTarget (target);
}

void ModulationTargetBinding::mouseDown (const juce::MouseEvent&)
{
    focusForGesture();
}

void ModulationTargetBinding::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&)
{
    focusForGesture();
}

void ModulationTargetBinding::selectedSourceChanged()
{
    refreshAssignments();
}

//==============================================================================
void ModulationTargetBinding::beginRangeDrag()
{
    if (isDragOpen())
        return;

    const auto assignment = currentAssignment();

    if (! assignment.has_value())
        return;

    focusTarget();
    dragAssignment = assignment;
    dragSource = model.getHandle (assignment->source);
    model.beginAssignmentEdit (editModulationName);
}

void ModulationTargetBinding::endRangeDrag()
{
    if (! isDragOpen())
        return;

    model.endAssignmentEdit();
    discardEmptyUndoStep (parameters.undoManager);
    dragAssignment.reset();
    dragSource.reset();
    refreshAssignments();
}

void ModulationTargetBinding::setRangeAmount (float amount)
{
    const auto assignment = currentAssignment();

    if (! assignment.has_value())
        return;

    focusTarget();

    if (isDragOpen())
    {
        model.setAmount (*assignment, amount);
        return;
    }

    model.beginAssignmentEdit (editModulationName);
    model.setAmount (*assignment, amount);
    model.endAssignmentEdit();
    discardEmptyUndoStep (parameters.undoManager);
}

void ModulationTargetBinding::resetRange()
{
    const auto assignment = currentAssignment();

    if (! assignment.has_value())
        return;

    // Inside a drag (a Ctrl double-click) the reset joins the drag's step.
    if (isDragOpen())
    {
        if (model.hasAssignment (*assignment))
            model.setRange (*assignment, { 0.0f, 0.0f });

        return;
    }

    resetRouteRange (model, *assignment, parameters.undoManager);
}

void ModulationTargetBinding::setRangeMode (ModulationControlView::RangeMode mode)
{
    if (const auto assignment = currentAssignment())
        model.setUnipolar (*assignment, mode == ModulationControlView::RangeMode::unipolar);
}

float ModulationTargetBinding::getRangeAmount() const
{
    const auto assignment = currentAssignment();
    return assignment.has_value() ? model.getAmount (*assignment) : 0.0f;
}

ModulationControlView::RangeMode ModulationTargetBinding::getRangeMode() const
{
    const auto assignment = currentAssignment();

    if (assignment.has_value() && ! model.isUnipolar (*assignment))
        return ModulationControlView::RangeMode::bipolar;

    return ModulationControlView::RangeMode::unipolar;
}

//==============================================================================
void ModulationTargetBinding::refreshAssignments()
{
    view.setDisplay (ModulationRangeModel::build (model, target, currentAssignment(), true));

    assignedSources = 0;

    for (const auto& assignment : model.getAssignmentsForTarget (target))
    {
        if (model.isAssignmentBypassed (assignment) || model.getModulatorConfig (assignment.source).bypassed)
            continue;

        if (model.canModulate (assignment))
            assignedSources = (std::uint16_t) (assignedSources | (1u << (unsigned) assignment.source));
    }

    updateLiveModulation (lastValues);
}

void ModulationTargetBinding::handleTargetChange (const ModulationNotifications::Change& change)
{
    // Only the parameter moved: re-base the stored display instead of asking the model again.
    if (change.flags == ModulationNotifications::Change::parameterValue && view.getDisplay().has_value())
    {
        auto display = *view.getDisplay();
        ModulationRangeModel::setBaseValue (display, model.getBaseValue (target));
        view.setDisplay (std::move (display));
        updateLiveModulation (lastValues);
        return;
    }

    refreshAssignments();
}

void ModulationTargetBinding::handleGlobalChange (const ModulationNotifications::Change&)
{
    // The dragged modulator was removed or replaced: the drag ends and closes its step.
    if (dragSource.has_value() && ! model.isValid (*dragSource))
    {
        view.stopDrag();

        if (isDragOpen())
            endRangeDrag();
    }

    refreshAssignments();
}

void ModulationTargetBinding::applyDisplayValues (const ModulationDisplayTable& table)
{
    const auto& record = table[target];

    if (record.valid)
        lastValues = record;

    updateLiveModulation (lastValues);
}

void ModulationTargetBinding::updateLiveModulation (ModulationDisplayRecord record)
{
    bool usable = record.modulated >= 0.0f && record.sourceMask != 0;

    for (int slot = 0; usable && slot < numModulatorSlots; ++slot)
    {
        if (! slotBitSet (record.sourceMask, slot))
            continue;

        const auto config = model.getModulatorConfig (slot);
        usable = config.inUse && ! config.bypassed
              && (std::int32_t) config.restartCount == record.sourceStamp[(size_t) slot];
    }

    // Bits beyond the 14 slots name no source this binding can account for.
    const bool explained = (record.sourceMask & ~assignedSources) == 0;

    if (! usable || ! explained)
    {
        lastValues = ModulationDisplayRecord {};
        view.setPreviewValue (std::nullopt);
        return;
    }

    float value = record.modulated;
    const auto& range = modulationTargetSpecs[(size_t) target].range;

    if (range.wraps != 0)
    {
        // The published value is clamped by the engine; a wrapping target shows where it wraps to.
        float position = model.getBaseValue (target);

        for (int slot = 0; slot < numModulatorSlots; ++slot)
            if (slotBitSet (record.sourceMask, slot))
                position += record.contribution[(size_t) slot] / range.offsetScale;

        const auto* knob = dynamic_cast<const NalvoControlKnobBase*> (&view.getComponent());
        const int steps = knob != nullptr ? knob->getStepCount() : 0;

        if (steps > 0)
            value = steps < 2 ? 0.0f : (float) EngineMath::stepIndex (position, steps) / (float) (steps - 1);
        else
            value = range.wrapOrClamp (position);
    }

    view.setPreviewValue (value);
}

//==============================================================================
void ModulationTargetBinding::addMenuItems (StylizedMenu& menu) const
{
    StylizedMenu addMenu;
    const auto selected = selection.getSelectedSource();

    for (const auto slot : model.getActiveModulators())
    {
        const ModulationAssignment assignment { slot, target };
        const bool exists = model.hasAssignment (assignment);

        if (! exists && ! model.canModulate (assignment))
            continue;

        const int base = 100 + 10 * slot;
        const auto name = model.getModulatorName (slot);

        if (exists)
        {
            StylizedMenu sub;
            sub.addItem (base + 0, "Bypass", true, model.isAssignmentBypassed (assignment));
            sub.addItem (base + 1, "Select", true, selected == slot);
            sub.addItem (base + 3, "Reset Mod Range");
            sub.addItem (base + 2, "Clear");
            sub.addItem (base + 5, "Center Range", ! model.isUnipolar (assignment));
            menu.addSubMenu (name, sub);
        }
        else
        {
            addMenu.addItem (base + 4, name);
        }
    }

    if (addMenu.getNumItems() > 0)
        menu.addSubMenu ("Add Mod", addMenu);

    menu.addItem (1000, "Clear All Mods", ! model.getAssignmentsForTarget (target).empty());
}

std::function<void (int)> ModulationTargetBinding::captureMenuCommand() const
{
    MenuCommand command;
    command.model = &model;
    command.parameters = &parameters;
    command.selection = &selection;
    command.target = target;
    command.assignment = currentAssignment();

    for (const auto slot : model.getActiveModulators())
    {
        if (const auto handle = model.getHandle (slot))
        {
            command.handles[(size_t) slot] = handle;
            command.activeHandles.push_back (*handle);
        }
    }

    return [command] (int id) { command (id); };
}

void ModulationTargetBinding::MenuCommand::operator() (int id) const
{
    if (id == 0 || model == nullptr || parameters == nullptr || selection == nullptr)
        return;

    selection->setFocusedTarget (target);

    auto handleIsValid = [this] (int slot)
    {
        if (slot < 0 || slot >= numModulatorSlots)
            return false;

        const auto& handle = handles[(size_t) slot];
        return handle.has_value() && model->isValid (*handle);
    };

    if (id == 1000)
    {
        model->clearTargetModulation (target, activeHandles);
        return;
    }

    if (id == 1)
    {
        resetParameterToDefault (*parameters, target);
        return;
    }

    if (id == 2 || id == 3)
    {
        if (! assignment.has_value() || ! handleIsValid (assignment->source))
            return;

        if (id == 2)
            resetRouteRange (*model, *assignment, parameters->undoManager);
        else
            model->setUnipolar (*assignment, ! model->isUnipolar (*assignment));

        return;
    }

    if (id < 100 || id >= 100 + 10 * numModulatorSlots)
        return;

    const int slot = (id - 100) / 10;

    if (! handleIsValid (slot))
        return;

    const ModulationAssignment routed { slot, target };

    switch ((id - 100) % 10)
    {
        case 0: model->setAssignmentBypassed (routed, ! model->isAssignmentBypassed (routed)); break;
        case 1: selection->setFocus (routed); break;
        case 2: model->removeAssignment (routed); break;
        case 3: resetRouteRange (*model, routed, parameters->undoManager); break;
        case 4:
            // One step "Add Modulation Target" with the range 0 to half the maximum depth; the
            // model holds its lock and defers the commit until the step is complete.
            model->addAssignmentWithDefaultRange (routed);
            selection->setFocus (routed);
            break;
        case 5: model->centerRange (routed); break;
        default: break;
    }
}
} // namespace nalvo
