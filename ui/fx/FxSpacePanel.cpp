/*
 * Connects the reverb controls to their parameters and shows whether the effect is on by dimming
 * the knobs. The constructor sets up the knobs, attaches them and then adds the modulation
 * bindings. Toggle changes arrive in buttonStateChanged, which updates the alpha and repaints.
 * Painting and layout share cardWidth, so the card and the controls stay centred together.
 */
#include "ui/fx/FxSpacePanel.h"

#include "plugin/params/ParameterIds.h"
#include "ui/fx/FxPanelSupport.h"

namespace nalvo
{
FX_Space::FX_Space (juce::AudioProcessorValueTreeState& parameters, ModulationModel* model, ModulationSelection* selection)
{
    colorKnob.setArcCentreValue (0.0f);
    colorKnob.slider.setTooltip ("Reverb tone.");
    mixKnob.slider.setTooltip ("Balance of dry sound and reverb.");
    duckKnob.slider.setTooltip ("Duck the wet reverb while its input is strong, then let the tail return. 0% is off; "
                                "higher values increase ducking. Dry sound is unaffected.");

    sizeKnob.setSizeClass (1);
    for (auto* knob : { &colorKnob, &mixKnob, &duckKnob })
        knob->setSizeClass (0);
    for (auto* knob : { &sizeKnob, &colorKnob, &mixKnob, &duckKnob })
        knob->setPlacement (4);

    addAndMakeVisible (enableToggle);
    for (auto* knob : { &sizeKnob, &colorKnob, &mixKnob, &duckKnob })
        addAndMakeVisible (*knob);

    enableToggle.addListener (this);

    enableAttachment = fxui::attachButton (parameters, params::ids::fx_space_enabled, enableToggle);
    sizeAttachment = fxui::attachSlider (parameters, params::ids::fx_space_size, sizeKnob.slider);
    colorAttachment = fxui::attachSlider (parameters, params::ids::fx_space_color, colorKnob.slider);
    mixAttachment = fxui::attachSlider (parameters, params::ids::fx_space_mix, mixKnob.slider);
    duckAttachment = fxui::attachSlider (parameters, params::ids::fx_space_duck, duckKnob.slider);

    // A binding needs both objects; without either one the knobs still edit their parameters but
    // take no modulation.
    if (model != nullptr && selection != nullptr)
    {
        const std::pair<NalvoModulationKnob*, ModulationTarget> targets[] {
            { &sizeKnob, sizeTarget }, { &colorKnob, colorTarget }, { &mixKnob, mixTarget }, { &duckKnob, duckTarget }
        };

        for (const auto& [knob, target] : targets)
            bindings.push_back (std::make_unique<ModulationTargetBinding> (parameters, *model, *selection, *knob, target));
    }

    // Needed even after attaching: a toggle that starts off and stays off sends no change, and the
    // knobs would remain at full alpha.
    updateEnabledAlpha();
}

FX_Space::~FX_Space()
{
    enableToggle.removeListener (this);
    // The bindings were given the knobs by reference, so they go first. The attachments are still
    // alive while the gestures end, since members are destroyed only after this body.
    bindings.clear();

    for (auto* knob : { &duckKnob, &mixKnob, &colorKnob, &sizeKnob })
        knob->endGestures();
}

// A bypassed effect only looks dimmed: the knobs are not disabled and can still be adjusted.
void FX_Space::updateEnabledAlpha()
{
    const float alpha = enableToggle.getToggleState() ? 1.0f : 0.34f;

    for (auto* knob : { &sizeKnob, &colorKnob, &mixKnob, &duckKnob })
        fxui::setAlphaIfChanged (*knob, alpha);
}

// Also called for hover and press changes, where the alpha is unchanged and only the repaint takes
// effect.
void FX_Space::buttonStateChanged (juce::Button*)
{
    updateEnabledAlpha();
    repaint();
}

void FX_Space::paint (juce::Graphics& g)
{
    // Does not cause endless repainting, because setAlphaIfChanged skips an alpha that is already
    // set.
    updateEnabledAlpha();
    const int cw = cardWidth();
    fxui::paintEffectCard (g, (float) ((getWidth() - cw) / 2 + 1), (float) juce::jmax (0, cw - 2));
}

void FX_Space::resized()
{
    const int cw = cardWidth();
    const int left = (getWidth() - cw) / 2;
    // At a width of 92, cx is 46 and the small knobs span 3..35, 30..62 and 57..89. Neighbours
    // overlap by 5 pixels, and the duck knob, added last, lies on top.
    const int cx = left + cw / 2;

    enableToggle.setBounds (cx - 17, 121, 34, 34);
    sizeKnob.setBounds (left + 4, 11, juce::jmax (0, cw - 8), 64);
    colorKnob.setBounds (cx - 43, 86, 32, 40);
    duckKnob.setBounds (cx - 16, 81, 32, 40);
    mixKnob.setBounds (cx + 11, 86, 32, 40);
}
} // namespace nalvo
