/*
 * Keeps the source settings of the panel in step with the selected source and writes edits of
 * those settings back to the model. updateSourceSettings reads the source's config, derives a few
 * flags from it and sets each field's visibility, enabled state and text from them. In the other
 * direction, configureSourceValue wires a slider field so that a whole drag is one undo step, and
 * editSourceConfig makes a single change in a step of its own; both write through writeConfig. The
 * drag handles tie the two directions together: while one is set, the refresh leaves that field's
 * value alone.
 */
#include "ui/modulation/ModEnginePanel.h"

#include "ui/modulation/ModulatorTabs.h"

namespace nalvo
{
const juce::StringArray& ModEnginePanel::divisionNames()
{
    // The position in this list is the stored division number. The 19 names match the 0 to 18
    // range and the clamp used for rateField, so all three must change together.
    static const juce::StringArray names { "4 BARS", "2 BARS", "1/1",   "1/2",  "1/2D",  "1/2T", "1/4",
                                           "1/4D",   "1/4T",   "1/8",   "1/8D", "1/8T",  "1/16", "1/16D",
                                           "1/16T",  "1/32",   "1/32T", "1/64", "1/64T" };
    return names;
}

namespace
{
    bool isFixedKind (ModulatorKind kind) noexcept
    {
        // Defined by exclusion, so a newly added kind counts as fixed and gets no setting fields
        // until it is named here.
        return kind != ModulatorKind::random && kind != ModulatorKind::shape;
    }

    /** What the fields show while no source in use is selected. */
    domain::ModulatorConfig noSourceConfig()
    {
        domain::ModulatorConfig config;
        config.kind = ModulatorKind::random;
        return config;
    }
} // namespace

void ModEnginePanel::updateSourceSettings()
{
    const auto slot = selection.getSelectedSource();
    // A selected slot may no longer hold a source, so the model is asked for a handle before the
    // config is read.
    const bool valid = slot.has_value() && model.getHandle (*slot).has_value();
    const auto config = valid ? model.getModulatorConfig (*slot) : noSourceConfig();

    const bool fixed = valid && isFixedKind (config.kind);
    const bool shape = valid && config.kind == ModulatorKind::shape;
    const bool evo = valid && config.evolution.enabled;
    const bool wrap = evo && config.evolution.advance == 1;
    // Tells whether time plays a part at all: a random source with trigger 1 (NOTE) and evolution
    // off has no use for rate or smoothing, while trigger 2 (CYCLIC) has.
    const bool timed = valid && (shape || config.random.trigger == 2 || evo);
    // Narrower than timed: a shape evolving over the grain's length is timed, yet its rate field
    // is disabled because the grain sets the duration.
    const bool rateActive = timed && ! wrap && ! (shape && evo && config.evolution.grainLength);

    if (fixed)
        lastFixedSlot = *slot;

    // The tab with id 0 stands for all fixed sources together. Toggling without notification keeps
    // this refresh from acting like a click on a tab.
    for (auto& tab : tabs)
        tab->setToggleState (tab->handle.id == 0 ? fixed : (valid && *slot == tab->handle.id), juce::dontSendNotification);

    refreshTabs();

    bool visibilityChanged = false;
    // Records whether anything really appeared or vanished, so that the layout is redone just in
    // that case.
    const auto show = [&visibilityChanged] (juce::Component& c, bool visible)
    {
        if (c.isVisible() != visible)
        {
            c.setVisible (visible);
            visibilityChanged = true;
        }
    };

    show (macroView, fixed);
    macroView.refreshSelection();

    addAssignmentButton.setEnabled (view == 0 ? valid : selection.getFocusedTarget().has_value());

    juce::Component* const settingControls[] = { &modeField,  &linkField,  &unitsField,  &rateField, &loopField,
                                                 &phaseField, &smoothField, &advanceField, &lengthField, &wrapsField };

    if (fixed)
    {
        for (auto* c : settingControls)
            show (*c, false);

        show (randomView, false);
        show (shapeView, false);

        if (visibilityChanged)
            resized();

        repaint (sourceViewArea);
        return;
    }

    // Without a valid source shape is false, so the random layout is shown with its fields
    // disabled.
    show (modeField, true);
    show (linkField, ! shape);
    show (unitsField, true);
    show (rateField, true);
    show (loopField, shape);
    show (phaseField, shape);
    show (smoothField, ! shape);
    show (advanceField, true);
    show (lengthField, shape);
    show (wrapsField, true);
    show (randomView, ! shape);
    show (shapeView, shape);

    modeField.setEnabled (valid);
    linkField.setEnabled (valid && ! shape);
    unitsField.setEnabled (rateActive);
    rateField.setEnabled (rateActive);
    loopField.setEnabled (shape);
    phaseField.setEnabled (shape);
    smoothField.setEnabled (valid && ! shape && timed);
    advanceField.setEnabled (evo);
    lengthField.setEnabled (evo && shape && ! wrap);
    wrapsField.setEnabled (wrap);

    // Both lists are indexed by the trigger value, but in a different order: 2 is GRAIN BIRTH for
    // a shape and CYCLIC for a random source. The clamp keeps an unexpected value inside the list.
    static const char* const shapeModes[] = { "FREE", "NOTE", "GRAIN BIRTH" };
    static const char* const randomModes[] = { "GRAIN BIRTH", "NOTE", "CYCLIC" };

    if (! valid)
        modeField.setValueText ("-");
    else if (evo)
        modeField.setValueText ("EVO");
    else if (shape)
        modeField.setValueText (shapeModes[juce::jlimit (0, 2, (int) config.shape.trigger)]);
    else
        modeField.setValueText (randomModes[juce::jlimit (0, 2, (int) config.random.trigger)]);

    modeField.setTooltip ("Grain Birth captures a value. EVO continues independently inside each grain.");

    linkField.setValueText (! valid ? "-" : (config.random.linked ? "ON" : "OFF"));

    const bool sync = shape ? config.shape.sync : config.random.sync;
    unitsField.setValueText (sync ? "BPM" : "HZ");

    static const char* const loopModes[] = { "OFF", "ON", "PING/PONG" };
    loopField.setValueText (loopModes[juce::jlimit (0, 2, (int) config.shape.loop)]);
    advanceField.setValueText (wrap ? "WRAP" : "LIFETIME");
    lengthField.setValueText (config.evolution.grainLength ? "GRAIN" : "TIME");

    // A field being dragged keeps its own value, so that a refresh during the drag does not move
    // the slider under the mouse.
    if (! wrapsDrag.has_value())
        wrapsField.setValue (config.evolution.wraps, juce::dontSendNotification);

    if (! phaseDrag.has_value())
        phaseField.setValue (config.shape.phase, juce::dontSendNotification);

    // The model holds a fraction and the field a percentage: 0.25 shows as 25.
    if (! smoothDrag.has_value())
        smoothField.setValue (config.random.smooth * 100.0, juce::dontSendNotification);

    if (! rateDrag.has_value())
    {
        // The range must be switched before setValue, which clamps: 25 Hz put into the 0 to 18
        // division range would end up as 18.
        if (sync != rateSynced)
        {
            rateSynced = sync;

            if (sync)
            {
                rateField.juce::Slider::setRange (0.0, 18.0, 1.0);
                rateField.setSkewFactor (1.0);
            }
            else
            {
                rateField.juce::Slider::setRange (0.01, 40.0, 0.01);
                // A skew below 1 gives the low rates more of the slider's travel.
                rateField.setSkewFactor (0.45);
            }
        }

        if (sync)
            rateField.textFromValueFunction = [] (double v) { return divisionNames()[juce::jlimit (0, 18, juce::roundToInt (v))]; };
        else
            rateField.textFromValueFunction = [] (double v) { return juce::String (v, 2) + " Hz"; };

        const auto value = sync ? (double) (shape ? config.shape.division : config.random.division)
                                : (double) (shape ? config.shape.hz : config.random.hz);
        rateField.setValue (value, juce::dontSendNotification);
        // Needed when the number stays the same and just the unit changes: 4 must turn from "1/2D"
        // into "4.00 Hz", and setValue does not renew the text for an equal value.
        rateField.updateText();
        rateField.repaint();
    }

    if (visibilityChanged)
        resized();
}

void ModEnginePanel::writeConfig (domain::ModulatorId slot, const domain::ModulatorConfig& config)
{
    // Callers pass a complete config with one setting altered and have already opened the edit, so
    // the two writes here share one undo step.
    if (config.kind == ModulatorKind::shape)
        model.setShapeTiming (slot, config.shape);
    else
        model.setRandomSettings (slot, config.random);

    model.setEvolutionSettings (slot, config.evolution);
}

void ModEnginePanel::configureSourceValue (NalvoSettingValue& field, std::optional<ModulatorHandle>& dragHandle,
                                           const juce::String& undoName, ValueSetter setter)
{
    // The callbacks run long after this call, so they keep the addresses of the field and its drag
    // handle; both must outlive them.
    auto* f = &field;
    auto* drag = &dragHandle;

    field.onDragStart = [this, drag, undoName]
    {
        // With no source selected the handle stays empty and no edit is opened, so onDragEnd has
        // none to close.
        if (const auto handle = selectedHandle())
        {
            *drag = *handle;
            model.beginModulatorEdit (undoName);
        }
    };

    field.onValueChange = [this, f, drag, undoName, setter]
    {
        // During a drag the source it started on wins, even if the selection changes meanwhile.
        const auto handle = drag->has_value() ? *drag : selectedHandle();

        if (! handle.has_value() || ! model.isValid (*handle))
            return;

        // Read afresh for each change, so that the other settings are written back with their
        // current values.
        auto config = model.getModulatorConfig (handle->id);
        setter (config, f->getValue());

        // The drag's edit is already open and ends in onDragEnd. A change without a drag, such as
        // typed text, gets its own step below.
        if (drag->has_value())
        {
            writeConfig (handle->id, config);
            return;
        }

        model.beginModulatorEdit (undoName);
        writeConfig (handle->id, config);
        model.endModulatorEdit();
    };

    field.onDragEnd = [this, drag]
    {
        if (drag->has_value())
            model.endModulatorEdit();

        // Must be cleared before the refresh, which would otherwise still skip this field.
        drag->reset();
        updateSourceSettings();
    };
}

void ModEnginePanel::editSourceConfig (const juce::String& undoName, const ConfigChange& change)
{
    const auto handle = selectedHandle();

    if (! handle.has_value())
        return;

    auto config = model.getModulatorConfig (handle->id);
    change (config);

    model.beginModulatorEdit (undoName);
    writeConfig (handle->id, config);
    model.endModulatorEdit();
}
} // namespace nalvo
