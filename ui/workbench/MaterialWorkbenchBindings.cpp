/*
 * Ties the workbench's controls to the parameters and modulation targets of one layer at a time,
 * and computes the probe and magnify spans the waveform shows. Binding a layer drops the previous
 * layer's attachments and subscriptions, builds new ones and then reports a change; later
 * modulation notifications report through the same callback. A listener can answer by asking for
 * the probe view, which is worked out from the model on each call. Resets and loop changes write
 * parameters directly, flushing before and after so that each edit stays apart in the undo
 * history.
 */
#include "ui/workbench/MaterialWorkbenchBindings.h"

#include "modulation/ModulationTargetCatalog.h"
#include "plugin/params/ParameterIds.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/kit/SettingWidgets.h"
#include "ui/modulation/ModulationTargetBinding.h"

namespace nalvo
{
namespace
{
/** Closes pending parameter values into the current undo step. */
void flush (juce::AudioProcessorValueTreeState& parameters) { juce::ignoreUnused (parameters.copyState()); }

// Numbers 0 and 1 sit in pairs below 16, the others in blocks of eight from 16 up. Layer 1 thus
// has number 1 at 3 and number 9 at 16 + 8 + 7 = 31. The pairs stay clear of the blocks for layers
// 0 to 7.
constexpr ModulationTarget layerTarget (int layer, int number)
{
    return number < 2 ? 2 * layer + number : 16 + 8 * layer + (number - 2);
}
} // namespace

MaterialWorkbenchBindings::MaterialWorkbenchBindings (juce::AudioProcessorValueTreeState& p, ModulationModel& m,
                                                      ModulationSelection& s)
    : model (m), selection (s), parameters (p)
{
}

MaterialWorkbenchBindings::~MaterialWorkbenchBindings()
{
    playStyleAttachment.reset();
    sliderAttachments.clear();
    modulationBindings.clear();
    globalSubscription.reset();
    targetSubscriptions.clear();
}

void MaterialWorkbenchBindings::bind (LayerId newLayer, const Controls& controls)
{
    // The old subscriptions go before the layer index changes, so a notification cannot reach the
    // callback while the bindings are half rebuilt.
    for (auto& s : targetSubscriptions)
        s.reset();
    targetSubscriptions.clear();
    globalSubscription.reset();

    layer = newLayer.index;
    bound = true;

    modulationBindings.clear();
    playStyleAttachment.reset();
    sliderAttachments.clear();

    const auto idOf = [this] (const char* suffix) { return params::materialParameterId (layer, suffix); };
    // The binding keeps working on the control it is given, so the controls must outlive this
    // object or the next bind. A null control is skipped.
    const auto addBinding = [this] (ModulationControlView* view, ModulationTarget target)
    {
        if (view != nullptr)
            modulationBindings.push_back (std::make_unique<ModulationTargetBinding> (parameters, model, selection, *view, target));
    };
    const auto attach = [this, &idOf] (juce::Slider* slider, const char* suffix)
    {
        if (slider != nullptr)
            sliderAttachments.push_back (
                std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (parameters, idOf (suffix), *slider));
    };

    addBinding (controls.probe, layerTarget (layer, 0));
    addBinding (controls.magnify, layerTarget (layer, 1));

    attach (controls.start, "start");
    attach (controls.end, "end");
    attach (controls.probe != nullptr ? &controls.probe->slider : nullptr, "probe");
    attach (controls.magnify != nullptr ? &controls.magnify->slider : nullptr, "magnify");

    const std::pair<NalvoSettingValue*, const char*> fields[] {
        { controls.gain, "gain" },       { controls.fragment, "fragment" }, { controls.tune, "tune" },
        { controls.root, "root" },       { controls.shape, "shape" },       { controls.fadeIn, "fade_in" },
        { controls.fadeOut, "fade_out" }, { controls.pan, "pan" },          { controls.direction, "direction" },
    };
    for (const auto& [field, suffix] : fields)
    {
        if (field == nullptr)
            continue;
        attach (field, suffix);
        // The id is copied, so the callback stays with the layer bound here until another bind
        // replaces it. The parameter tree is held by reference and must outlive the field.
        field->resetCallback = [&tree = parameters, id = idOf (suffix)] { resetParameterToDefault (tree, id); };
    }

    // These numbers are the second argument of layerTarget and must match its numbering: gain on
    // layer 0 becomes 16 + 7 = 23. Root has a slider attachment but no modulation target.
    const std::pair<NalvoSettingValue*, int> modulated[] {
        { controls.gain, 9 }, { controls.fragment, 8 }, { controls.tune, 2 },   { controls.pan, 3 },
        { controls.direction, 4 }, { controls.shape, 5 }, { controls.fadeIn, 6 }, { controls.fadeOut, 7 },
    };
    for (const auto& [field, number] : modulated)
        addBinding (field, layerTarget (layer, number));

    // The attachment selects an item by the parameter's position among the items, so the box must
    // be filled before this.
    if (controls.playStyle != nullptr)
        playStyleAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (
            parameters, idOf ("play_style"), *controls.playStyle);

    auto& hub = model.getNotifications();
    const auto notify = [this] (const ModulationNotifications::Change&)
    {
        if (onChanged)
            onChanged();
    };
    // The global probe is watched too because getProbeView adds it to the layer's own probe.
    for (auto target : { layerTarget (layer, 0), layerTarget (layer, 1), modulationTargets::globalProbe })
        targetSubscriptions.push_back (hub.subscribeTarget (target, notify));
    globalSubscription = hub.subscribeGlobal (notify);

    // Reported last, when the new layer is fully bound and can be read.
    if (onChanged)
        onChanged();
}

void MaterialWorkbenchBindings::resetParameterToDefault (juce::AudioProcessorValueTreeState& parameters, const juce::String& id)
{
    // Values still pending from earlier edits go into the undo step they belong to, before the
    // attachment's gesture begins a new one.
    flush (parameters);
    auto* parameter = parameters.getParameter (id);
    if (parameter == nullptr)
        return;
    {
        juce::ParameterAttachment attachment (*parameter, [] (float) {}, parameters.undoManager);
        // The default is stored normalised, while the attachment expects a value in the
        // parameter's own range.
        const auto value = parameter->convertFrom0to1 (juce::jlimit (0.0f, 1.0f, parameter->getDefaultValue()));
        attachment.setValueAsCompleteGesture (value);
        flush (parameters);
    }
}

void MaterialWorkbenchBindings::setLoopMode (LayerId target, int mode)
{
    // The cast turns a negative mode into a huge number, so one comparison leaves just 0, 1 and 2.
    if ((unsigned int) mode > 2u)
        return;
    flush (parameters);
    if (parameters.undoManager != nullptr)
        parameters.undoManager->beginNewTransaction ("Change Material Loop");
    auto* parameter = parameters.getParameter (params::materialParameterId (target.index, "play_style"));
    if (parameter == nullptr)
        return;
    // No undo manager is passed, since the gesture would otherwise begin a second, unnamed
    // transaction after the named one.
    juce::ParameterAttachment attachment (*parameter, [] (float) {}, nullptr);
    attachment.setValueAsCompleteGesture ((float) mode);
    flush (parameters);
}

void MaterialWorkbenchBindings::applyDisplayValues (const ModulationDisplayTable& table)
{
    for (auto& binding : modulationBindings)
        binding->applyDisplayValues (table);
}

// Starts from the base value and adds the reach of every assignment that is active, so several
// assignments widen the span together. The ends are not clamped and may leave 0 to 1. An
// out-of-range target gives the default result.
MaterialWorkbenchBindings::ModulatedRange MaterialWorkbenchBindings::getModulatedRange (int target) const
{
    ModulatedRange result;
    if (target < 0 || target >= EngineMath::numTargets)
        return result;
    result.base = model.getBaseValue (target);
    result.low = result.high = result.base;
    const float interval = modulationTargetSpecs[(size_t) target].range.offsetScale;
    for (const auto& assignment : model.getAssignmentsForTarget (target))
    {
        if (model.isAssignmentBypassed (assignment) || model.getModulatorConfig (assignment.source).bypassed
            || ! model.canModulate (assignment))
            continue;
        const auto range = model.getRange (assignment);
        // Division by the target's offset scale brings the offset into the units of the base. With
        // a scale of 2, a range of -1 to 1 around a base of 0.5 gives 0 to 1.
        result.low += range.min / interval;
        result.high += range.max / interval;
    }
    return result;
}

MaterialWaveformWindow::ProbeView MaterialWorkbenchBindings::getProbeView() const
{
    MaterialWaveformWindow::ProbeView view;
    if (! bound)
        return view;
    const auto probe = getModulatedRange (layerTarget (layer, 0));
    const auto global = getModulatedRange (modulationTargets::globalProbe);
    // Maps the global probe to a signed shift in which 0.5 means none. A layer probe of 0.5 with a
    // global value of 0.75 gives a live value of 0.5 + 0.5 = 1. The sum is left unclamped, unlike
    // the magnify values below.
    const auto offset = [] (float x) { return 2.0f * juce::jlimit (0.0f, 1.0f, x) - 1.0f; };
    view.base = probe.base;
    view.live = probe.base + offset (global.base);
    view.liveLow = probe.low + offset (global.low);
    view.liveHigh = probe.high + offset (global.high);
    const auto magnify = getModulatedRange (layerTarget (layer, 1));
    view.magnify = juce::jlimit (0.0f, 1.0f, magnify.base);
    view.magnifyLow = juce::jlimit (0.0f, 1.0f, magnify.low);
    view.magnifyHigh = juce::jlimit (0.0f, 1.0f, magnify.high);
    return view;
}
} // namespace nalvo
