/*
 * Ties the compressor's knobs, buttons and meter handles to host parameters. The constructor wires
 * callbacks first, then creates the attachments that push the stored values into the controls, and
 * finally adds modulation bindings if both a model and a selection were given. After that, changes
 * arrive through the attachments: the ratio slider refreshes its text, and the enable toggle dims
 * the controls. The destructor undoes the wiring while the controls and attachments still exist.
 */
#include "ui/fx/FxCompressorPanel.h"

#include "plugin/params/ParameterIds.h"
#include "ui/fx/FxPanelSupport.h"
#include "ui/modulation/ModulationTargetHighlight.h"

namespace nalvo
{
namespace
{
const juce::String thresholdStepName { "Adjust Compressor Threshold" };
const juce::String inputStepName { "Adjust Compressor Input" };
} // namespace

FX_Limiter::FX_Limiter (juce::AudioProcessorValueTreeState& tree, ModulationModel* model, ModulationSelection* selection)
    : parameters (tree)
{
    setName ("FX compressor");
    enableToggle.setName ("Compressor enable");
    enableToggle.setTooltip ("Enable the FX compressor. Final output protection is controlled separately at the output meter.");
    ratioKnob.slider.setTooltip ("Compression ratio.");
    attackKnob.slider.setTooltip ("Gain-envelope attack in milliseconds. A separate 1 ms smoothing stage rounds very fast "
                                  "attacks; normal compression also averages 20 ms of signal energy.");
    releaseKnob.slider.setTooltip ("Nominal recovery in milliseconds. Brief peaks recover faster; sustained compression "
                                   "releases more slowly.");
    peakButton.setTooltip ("Enable Peak for transient-sensitive compression. Off uses the normal averaged-energy "
                           "compression with a broader knee. Both are stereo linked. Enable the separate output "
                           "limiter for peak protection.");
    autoButton.setTooltip ("Automatic makeup gain. Off applies compression without makeup.");

    for (auto* knob : { &ratioKnob, &attackKnob, &releaseKnob })
    {
        knob->setSizeClass (0);
        knob->setPlacement (4);
        addAndMakeVisible (*knob);
    }
    ratioKnob.setLabelPosition (2);

    // Set before ratioAttachment exists, so the attachment's first update can already refresh the
    // readout. Host automation reaches the text by the same path.
    ratioKnob.slider.onValueChange = [this] { updateRatioText(); };

    addAndMakeVisible (ratioReadout);
    ratioReadout.getProperties().set (modulationDiscoveryTargetIndexProperty, (int) ratioTarget);

    addAndMakeVisible (enableToggle);
    addAndMakeVisible (autoButton);
    addAndMakeVisible (peakButton);
    addAndMakeVisible (meter);
    // The state callback is used because it also fires when the attachment changes the toggle, not
    // just on a user's click. It fires on hover too, which merely repeats the dimming.
    enableToggle.addListener (this);

    enableAttachment = fxui::attachButton (parameters, params::ids::fx_limiter_enabled, enableToggle);
    // Without an undo manager: the meter names the step of its switch (see OutputLevelMeter).
    if (auto* enabled = parameters.getParameter (params::ids::fx_limiter_enabled))
        meterEnableAttachment = std::make_unique<juce::ButtonParameterAttachment> (*enabled, meter.enableButton);
    thresholdAttachment = fxui::attachSlider (parameters, params::ids::fx_limiter_threshold, meter.ceilingSlider);
    inputAttachment = fxui::attachSlider (parameters, params::ids::fx_compressor_input, meter.gainSlider);
    releaseAttachment = fxui::attachSlider (parameters, params::ids::fx_limiter_release, releaseKnob.slider);
    ratioAttachment = fxui::attachSlider (parameters, params::ids::fx_limiter_ratio, ratioKnob.slider);
    attackAttachment = fxui::attachSlider (parameters, params::ids::fx_limiter_attack, attackKnob.slider);
    autoAttachment = fxui::attachButton (parameters, params::ids::fx_compressor_auto_gain, autoButton);

    // A ButtonParameterAttachment would write 1 for a lit button, but here a lit button must write
    // 0. A plain ParameterAttachment does the inverted mapping in both directions.
    if (auto* mode = parameters.getParameter (params::ids::fx_compressor_mode))
    {
        // Mode 0 is Peak: the button is on exactly then.
        modeAttachment = std::make_unique<juce::ParameterAttachment> (
            *mode, [this] (float value) { peakButton.setToggleState (juce::roundToInt (value) == 0, juce::dontSendNotification); },
            parameters.undoManager);
        peakButton.onClick = [this]
        {
            // Writes begin, value and end as one gesture: lit gives 0, unlit gives 1.
            if (modeAttachment != nullptr)
                modeAttachment->setValueAsCompleteGesture (peakButton.getToggleState() ? 0.0f : 1.0f);
        };
        // A ParameterAttachment does not report the current value by itself. Without this call the
        // button would keep its default look until the mode next changed.
        modeAttachment->sendInitialUpdate();
    }

    meter.onGainGestureStart = [this] { beginInputEdit(); };
    meter.onCeilingGestureStart = [this] { beginThresholdEdit(); };

    if (model != nullptr && selection != nullptr)
    {
        const std::pair<NalvoModulationKnob*, ModulationTarget> targets[] {
            { &ratioKnob, ratioTarget }, { &attackKnob, attackTarget }, { &releaseKnob, releaseTarget }
        };

        for (const auto& [knob, target] : targets)
            bindings.push_back (std::make_unique<ModulationTargetBinding> (parameters, *model, *selection, *knob, target));
    }

    updateEnabledAlpha();
    updateRatioText();
}

// Members outlive the destructor body, so the attachments are still there while open gestures end.
// The bindings refer to the knobs and go before those gestures are closed.
FX_Limiter::~FX_Limiter()
{
    enableToggle.removeListener (this);
    bindings.clear();
    meter.endGestures();

    for (auto* knob : { &releaseKnob, &attackKnob, &ratioKnob })
        knob->endGestures();
}

// Leaves the enable toggle and the meter at their own opacity, so the unit's switch stays clearly
// visible while the rest is dimmed.
void FX_Limiter::updateEnabledAlpha()
{
    const float a = enableToggle.getToggleState() ? 1.0f : 0.34f;

    for (auto* c : std::initializer_list<juce::Component*> { &ratioKnob, &attackKnob, &releaseKnob, &ratioReadout,
                                                             &autoButton, &peakButton })
        fxui::setAlphaIfChanged (*c, a);
}

void FX_Limiter::updateRatioText()
{
    // One decimal is kept even for whole ratios: 4 reads "4.0:1".
    ratioReadout.setText (juce::String (ratioKnob.slider.getValue(), 1) + ":1");
}

void FX_Limiter::beginThresholdEdit()
{
    fxui::beginNamedEdit (parameters, thresholdStepName);
}

void FX_Limiter::beginInputEdit()
{
    fxui::beginNamedEdit (parameters, inputStepName);
}

void FX_Limiter::buttonStateChanged (juce::Button*)
{
    updateEnabledAlpha();
    repaint();
}

void FX_Limiter::paint (juce::Graphics& g)
{
    fxui::paintEffectCard (g, 1.0f, (float) (getWidth() - 2));
}

// The left column has fixed x positions and the right column hangs from the width, so extra width
// opens up the middle. The attack and release boxes share four rows, 88 to 92.
void FX_Limiter::resized()
{
    const int w = getWidth();

    enableToggle.setBounds (w / 2 - 17, 121, 34, 34);
    ratioKnob.setBounds (10, 10, 32, 30);
    ratioReadout.setBounds (4, 40, 44, 11);
    attackKnob.setBounds (10, 52, 32, 40);
    releaseKnob.setBounds (10, 88, 32, 40);
    peakButton.setBounds (w - 39, 8, 34, 22);
    meter.setBounds (w - 34, 33, 24, 68);
    autoButton.setBounds (w - 39, 106, 34, 22);
}
} // namespace nalvo
