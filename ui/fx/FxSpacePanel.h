#pragma once

#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "ui/kit/EffectButtons.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/modulation/ModulationTargetBinding.h"

namespace nalvo
{
/** The panel of the "Space" reverb: enable toggle and the Size, Color, Mix and Duck knobs,
    each a modulation target when a model and selection are given. Message thread only. */
class FX_Space : public juce::Component, public juce::Button::Listener
{
public:
    static constexpr ModulationTarget sizeTarget = 100, colorTarget = 101, mixTarget = 102, duckTarget = 113;

    FX_Space (juce::AudioProcessorValueTreeState& parameters, ModulationModel* model, ModulationSelection* selection);
    ~FX_Space() override;

    void updateEnabledAlpha();

    void buttonClicked (juce::Button*) override {}
    void buttonStateChanged (juce::Button*) override;

    void paint (juce::Graphics&) override;
    void resized() override;

    NalvoEffectGlyphToggleButton enableToggle { 2 };
    NalvoModulationKnob sizeKnob { "Size", 0 };
    NalvoModulationKnob colorKnob { "Color", 1 };
    NalvoModulationKnob mixKnob { "Mix", 0 };
    NalvoModulationKnob duckKnob { "Duck", 0 };

private:
    std::unique_ptr<juce::ButtonParameterAttachment> enableAttachment;
    std::unique_ptr<juce::SliderParameterAttachment> sizeAttachment, colorAttachment, mixAttachment, duckAttachment;

public:
    std::vector<std::unique_ptr<ModulationTargetBinding>> bindings;

private:
    int cardWidth() const noexcept { return juce::jmin (getWidth(), 92); }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FX_Space)
};
} // namespace nalvo
