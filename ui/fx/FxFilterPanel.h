#pragma once

#include <array>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "ui/kit/EffectButtons.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/modulation/ModulationTargetBinding.h"

namespace nalvo
{
/** The filter's mode (HP, BP, LP) and slope (12, 24) as two rows of LED indicators. The values
    live in two hidden combo boxes that the owner attaches to the parameters; a press or drag in
    a row picks the option at that height, a right click offers the row as a menu. */
class FX_FilterModeComponent : public juce::Component
{
public:
    FX_FilterModeComponent();
    ~FX_FilterModeComponent() override;

    void updateButtons();
    /** Picks the row's option nearest to the height y, between its first and last LED. */
    void selectAt (juce::ComboBox& box, int y);

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    juce::ComboBox modeBox { "Filter Mode" };
    juce::ComboBox slopeBox { "Filter Slope" };

private:
    juce::ComboBox* rowAt (juce::Point<int> position);

    juce::ComboBox* draggedBox = nullptr;

public:
    /** HP, BP, LP, 12, 24. */
    std::array<std::unique_ptr<NalvoActivityLedButton>, 5> optionButtons;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FX_FilterModeComponent)
};

/** The filter unit's panel: enable toggle, cutoff, resonance and drive knobs, the mode and slope
    selector and the "Drive" button that picks the Dirty (on) or Clean model. Message thread only. */
class FX_Filter : public juce::Component, public juce::Button::Listener
{
public:
    static constexpr ModulationTarget cutoffTarget = 64, resonanceTarget = 65, driveTarget = 66;

    FX_Filter (juce::AudioProcessorValueTreeState& parameters, ModulationModel* model, ModulationSelection* selection);
    ~FX_Filter() override;

    void updateEnabledAlpha();

    void buttonClicked (juce::Button*) override {}
    void buttonStateChanged (juce::Button*) override;

    void paint (juce::Graphics&) override;
    void resized() override;

    NalvoEffectGlyphToggleButton enableToggle { 0 };
    NalvoModulationKnob cutoffKnob { "Cutoff", 0 };
    NalvoModulationKnob resonanceKnob { "Res", 0 };
    NalvoModulationKnob driveKnob { "Drive", 0 };
    FX_FilterModeComponent modeSelector;
    NalvoActivityLedButton driveButton { "Drive" };

private:
    std::unique_ptr<juce::ButtonParameterAttachment> enableAttachment;
    std::unique_ptr<juce::SliderParameterAttachment> cutoffAttachment, resonanceAttachment, driveAttachment;
    std::unique_ptr<juce::ComboBoxParameterAttachment> modeAttachment, slopeAttachment;
    std::unique_ptr<juce::ButtonParameterAttachment> modelAttachment;

public:
    std::vector<std::unique_ptr<ModulationTargetBinding>> bindings;

private:
    int columnWidth() const noexcept { return juce::jmin (getWidth(), 100); }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FX_Filter)
};
} // namespace nalvo
