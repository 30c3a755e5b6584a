#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "modulation/ModulationModel.h"
#include "modulation/ModulationNotifications.h"
#include "state/MaterialSlot.h"
#include "ui/workbench/MaterialWaveformWindow.h"

namespace nalvo
{
class ModulationSelection;
struct ModulationDisplayTable;
class ModulationTargetBinding;
class NalvoModulationKnob;
class NalvoSettingValue;

/** Connects the workbench's controls to one layer's 14 parameters and 10 modulation targets.
    Every `bind` throws away what was made for the previous layer. Also sets the play style as
    one named undo step, resets a field to its default and computes what the waveform window
    draws of the probe and magnify. Message thread only. */
class MaterialWorkbenchBindings
{
public:
    struct Controls
    {
        juce::Slider* start = nullptr;
        juce::Slider* end = nullptr;
        NalvoModulationKnob* probe = nullptr;
        NalvoModulationKnob* magnify = nullptr;
        NalvoSettingValue* gain = nullptr;
        NalvoSettingValue* fragment = nullptr;
        NalvoSettingValue* tune = nullptr;
        NalvoSettingValue* root = nullptr;
        NalvoSettingValue* shape = nullptr;
        NalvoSettingValue* fadeIn = nullptr;
        NalvoSettingValue* fadeOut = nullptr;
        NalvoSettingValue* pan = nullptr;
        NalvoSettingValue* direction = nullptr;
        juce::ComboBox* playStyle = nullptr;
    };

    /** (base, low, high) in normalised units. */
    struct ModulatedRange
    {
        float base = 0.0f, low = 0.0f, high = 0.0f;
    };

    MaterialWorkbenchBindings (juce::AudioProcessorValueTreeState& parameters, ModulationModel& model,
                               ModulationSelection& selection);
    ~MaterialWorkbenchBindings();

    /** Told after a bind and whenever the layer's probe or magnify modulation, the global probe
        or the global modulation state changes. */
    std::function<void()> onChanged;

    void bind (LayerId layer, const Controls& controls);
    /** 0 one shot, 1 wrap loop, 2 ping-pong loop as the undo step "Change Material Loop"; other modes do nothing. */
    void setLoopMode (LayerId layer, int mode);
    MaterialWaveformWindow::ProbeView getProbeView() const;
    ModulatedRange getModulatedRange (int target) const;
    /** This frame's live modulation values, for every binding of the bound layer. */
    void applyDisplayValues (const ModulationDisplayTable& table);

    /** Returns the parameter to its default as one gesture; nothing when it already holds it. */
    static void resetParameterToDefault (juce::AudioProcessorValueTreeState& parameters, const juce::String& id);

    int getLayer() const noexcept { return layer; }
    bool isBound() const noexcept { return bound; }
    const std::vector<std::unique_ptr<ModulationTargetBinding>>& getModulationBindings() const noexcept { return modulationBindings; }
    size_t getSliderAttachmentCount() const noexcept { return sliderAttachments.size(); }
    bool hasPlayStyleAttachment() const noexcept { return playStyleAttachment != nullptr; }

private:
    int layer = 0;
    bool bound = false;
    std::vector<ModulationNotifications::Subscription> targetSubscriptions;
    ModulationNotifications::Subscription globalSubscription;
    ModulationModel& model;
    ModulationSelection& selection;
    std::vector<std::unique_ptr<ModulationTargetBinding>> modulationBindings;
    juce::AudioProcessorValueTreeState& parameters;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> sliderAttachments;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> playStyleAttachment;
};
} // namespace nalvo
