#pragma once

#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "ui/editor/OutputLevelMeter.h"
#include "ui/kit/EffectButtons.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/kit/NalvoValueDisplayKnob.h"
#include "ui/modulation/ModulationTargetBinding.h"

namespace nalvo
{
/** The compressor unit's panel: enable toggle, ratio, attack and release knobs with a ratio
    readout, the compressor meter whose handles set the input gain and threshold, and the
    "Auto" (make-up gain) and "Peak" (model) buttons. Message thread only. */
class FX_Limiter : public juce::Component, public juce::Button::Listener
{
public:
    static constexpr ModulationTarget ratioTarget = 106, attackTarget = 107, releaseTarget = 108;

    FX_Limiter (juce::AudioProcessorValueTreeState& parameters, ModulationModel* model, ModulationSelection* selection);
    ~FX_Limiter() override;

    void updateEnabledAlpha();
    void updateRatioText();
    void beginThresholdEdit();
    void beginInputEdit();

    void buttonClicked (juce::Button*) override {}
    void buttonStateChanged (juce::Button*) override;

    void paint (juce::Graphics&) override;
    void resized() override;

    NalvoEffectGlyphToggleButton enableToggle { 4 };
    NalvoModulationKnob ratioKnob { "Ratio", 0 };
    NalvoValueDisplayKnob ratioReadout { "Ratio value" };
    NalvoModulationKnob attackKnob { "Atk", 0 };
    NalvoModulationKnob releaseKnob { "Rel", 0 };
    OutputLevelMeter meter { OutputLevelMeter::Role::Compressor };
    NalvoActivityLedButton autoButton { "Auto" };
    NalvoActivityLedButton peakButton { "Peak" };

private:
    juce::AudioProcessorValueTreeState& parameters;
    std::unique_ptr<juce::ParameterAttachment> modeAttachment;
    std::unique_ptr<juce::ButtonParameterAttachment> enableAttachment, autoAttachment, meterEnableAttachment;
    std::unique_ptr<juce::SliderParameterAttachment> thresholdAttachment, ratioAttachment, attackAttachment,
        releaseAttachment, inputAttachment;

public:
    std::vector<std::unique_ptr<ModulationTargetBinding>> bindings;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FX_Limiter)
};
} // namespace nalvo
