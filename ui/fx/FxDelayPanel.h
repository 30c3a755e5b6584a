#pragma once

#include <array>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "ui/kit/EffectButtons.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/kit/NalvoValueDisplayKnob.h"
#include "ui/modulation/ModulationTargetBinding.h"

namespace nalvo
{
/** The stereo delay's panel. The two time knobs edit the tempo divisions while Sync is on and
    the free millisecond times while it is off, and are rebound (attachments, readouts,
    modulation targets) when Sync changes. While Link is on the processor copies one side's time
    to the other; the panel holds both parameters in one host gesture and names the step.
    Message thread only. */
class FX_Delay : public juce::Component, public juce::Button::Listener
{
public:
    static constexpr ModulationTarget feedbackTarget = 96, toneTarget = 97, mixTarget = 98;
    static constexpr ModulationTarget divisionTargetLeft = 92, divisionTargetRight = 93;
    static constexpr ModulationTarget millisecondTargetLeft = 111, millisecondTargetRight = 112;
    static constexpr std::array<int, 12> millisecondPresets { 5, 10, 15, 20, 30, 50, 100, 250, 500, 1000, 2500, 5000 };

    FX_Delay (juce::AudioProcessorValueTreeState& parameters, ModulationModel* model, ModulationSelection* selection);
    ~FX_Delay() override;

    void updateEnabledAlpha();
    void bindTimeKnobs();
    void updateTimeTexts();
    void beginLinkedGesture (bool otherSideIsRight);
    void endLinkedGesture();
    void showTimeMenu (bool left);
    /** The time menu's items for one side as they would be offered now. */
    juce::PopupMenu createTimeMenu (bool left) const;
    /** What a time-menu answer does, for a menu built while Sync was `menuSync`. */
    static void applyTimeMenuResult (juce::Component::SafePointer<FX_Delay> panel, bool left, bool menuSync, int result);

    static juce::String formatMilliseconds (double milliseconds);

    bool isLinkedGestureOpen() const noexcept { return linkedGestureParameter != nullptr; }

    void buttonClicked (juce::Button*) override {}
    void buttonStateChanged (juce::Button*) override;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    juce::AudioProcessorValueTreeState& parameters;
    ModulationModel* model;
    ModulationSelection* selection;
    bool boundSync = false;
    bool timesBound = false;

public:
    juce::StringArray divisionNames;

private:
    juce::RangedAudioParameter* linkedGestureParameter = nullptr;

public:
    NalvoEffectGlyphToggleButton enableToggle { 1 };
    NalvoModulationKnob timeKnobLeft { "Delay L", 0 };
    NalvoModulationKnob timeKnobRight { "Delay R", 0 };
    NalvoValueDisplayKnob timeReadoutLeft { "Delay L value" };
    NalvoValueDisplayKnob timeReadoutRight { "Delay R value" };
    NalvoActivityLedButton linkButton { "Link" };
    NalvoActivityLedButton syncButton { "Sync" };
    NalvoActivityLedButton pingButton { "Ping" };
    NalvoModulationKnob feedbackKnob { "FB", 0 };
    NalvoModulationKnob toneKnob { "Tone", 1 };
    NalvoModulationKnob mixKnob { "Mix", 0 };

private:
    std::unique_ptr<juce::ButtonParameterAttachment> enableAttachment;
    std::unique_ptr<juce::SliderParameterAttachment> timeAttachmentLeft, timeAttachmentRight;
    std::unique_ptr<juce::ButtonParameterAttachment> linkAttachment, syncAttachment, pingAttachment;
    std::unique_ptr<juce::SliderParameterAttachment> feedbackAttachment, toneAttachment, mixAttachment;

public:
    std::vector<std::unique_ptr<ModulationTargetBinding>> bindings;
    /** Left, right. */
    std::array<std::unique_ptr<ModulationTargetBinding>, 2> timeBindings;

private:
    int centreX() const noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FX_Delay)
};
} // namespace nalvo
