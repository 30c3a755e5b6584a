#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/fx/EqUnit.h"
#include "ui/kit/EffectButtons.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/kit/NalvoValueDisplayKnob.h"
#include "ui/modulation/ModulationTargetBinding.h"

namespace nalvo
{
/** The three-band EQ's panel: the response of the whole EQ as a curve with one point per band,
    the band LEDs, the Shelf toggle and the selected band's frequency, gain and Q knobs. A point
    is dragged for frequency and gain, the wheel sets Q and a double-click enables or bypasses
    the band. The curve uses the engine's own band coefficients, so it shows what is heard.
    Message thread only, except `parameterChanged`: host automation calls it on the audio
    thread, where it only raises a flag (posting a message from there could lock or allocate)
    that the owner's periodic `refreshIfChangedElsewhere` picks up; a timer of the panel's own
    would wake the message thread for it even while nothing plays. */
class FX_Eq : public juce::Component,
              public juce::AudioProcessorValueTreeState::Listener
{
public:
    /** The response view. Its gestures go to the owner. */
    class Curve : public juce::Component, public juce::TooltipClient
    {
    public:
        explicit Curve (FX_Eq& owner);

        void rebuildResponse();
        juce::Point<float> pointForBand (int band) const;
        /** The combined response of the three bands at a frequency, never below -120 dB. */
        double magnitudeDb (double frequency) const;

        const juce::Path& getResponsePath() const noexcept { return responsePath; }

        void paint (juce::Graphics&) override;
        void mouseDown (const juce::MouseEvent&) override;
        void mouseDrag (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;
        void mouseDoubleClick (const juce::MouseEvent&) override;
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
        juce::String getTooltip() override;

    private:
        double currentSampleRate() const;

        FX_Eq& owner;
        juce::Path responsePath;
        std::array<EqUnit::Coefficients, EqSettings::numBands> coefficients {};
        double sampleRate = 0.0;
    };

    /** Modulation targets of the frequency, gain and Q knobs, per band. */
    static constexpr std::array<std::array<ModulationTarget, 3>, 3> bandTargets { {
        { 77, 78, 79 }, { 82, 83, 84 }, { 86, 87, 88 } } };

    FX_Eq (juce::AudioProcessorValueTreeState& parameters, ModulationModel* model, ModulationSelection* selection);
    ~FX_Eq() override;

    void selectBand (int band);
    int getSelectedBand() const noexcept { return selectedBand; }
    void refresh();
    EqSettings readBands() const;

    void parameterChanged (const juce::String& parameterId, float newValue) override;
    /** Refreshes when a change arrived off the message thread since the last call. */
    void refreshIfChangedElsewhere();

    void beginKnobEdit();
    int findBandAt (juce::Point<float> position, bool cycle) const;
    void beginBandGesture (juce::Point<float> position);
    void endBandGesture();
    void toggleBandAt (juce::Point<float> position);
    void adjustQAt (juce::Point<float> position, float amount);

    bool isBandGestureOpen() const noexcept { return frequencyDrag != nullptr; }
    bool isGainGestureOpen() const noexcept { return gainDrag != nullptr; }

    void paint (juce::Graphics&) override;
    void resized() override;

    juce::AudioProcessorValueTreeState& parameters;
    ModulationModel* const model;
    ModulationSelection* const selection;

    NalvoEffectGlyphToggleButton enableToggle { 3 };
    std::array<NalvoActivityLedButton, 3> bandLeds { NalvoActivityLedButton ("1"), NalvoActivityLedButton ("2"),
                                                     NalvoActivityLedButton ("3") };
    NalvoActivityLedButton shelfToggle { "Shelf" };
    NalvoModulationKnob frequencyKnob { "EQ Frequency", 0 };
    NalvoModulationKnob qKnob { "EQ Q", 0 };
    NalvoModulationKnob gainKnob { "EQ Gain", 1 };
    NalvoValueDisplayKnob frequencyReadout { "EQ Frequency value" };
    NalvoValueDisplayKnob gainReadout { "EQ Gain value" };
    NalvoValueDisplayKnob qReadout { "EQ Q value" };
    Curve curve { *this };

private:
    friend class Curve;

    std::array<std::atomic<float>*, 3> frequencyValues {}, gainValues {}, qValues {}, shelfValues {}, bandEnabledValues {};
    std::atomic<float>* eqEnabledValue = nullptr;

    std::unique_ptr<juce::SliderParameterAttachment> frequencyAttachment, gainAttachment, qAttachment;
    std::unique_ptr<juce::ButtonParameterAttachment> enableAttachment, shelfAttachment;
    std::array<std::unique_ptr<juce::ButtonParameterAttachment>, 3> bandLedAttachments;
    std::vector<juce::String> listenedParameterIds;
    std::unique_ptr<juce::Slider::ScopedDragNotification> frequencyDrag, gainDrag;
    int selectedBand = 0;
    float dragStartFrequency = 0.0f, dragStartGain = 0.0f;
    juce::Point<float> dragStartPosition;
    // Set while this panel opens a knob gesture of its own, whose step it names itself.
    bool openingNamedGesture = false;
    std::atomic<bool> changedElsewhere { false };

    float valueOf (const std::atomic<float>* value, float fallback) const noexcept;
    bool eqEnabled() const noexcept;
    void curveDrag (const juce::MouseEvent&);

public:
    std::vector<std::unique_ptr<ModulationTargetBinding>> bindings;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FX_Eq)
};
} // namespace nalvo
