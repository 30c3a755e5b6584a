#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/NalvoModeSwitch.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/kit/NalvoValueDisplayKnob.h"

namespace nalvo
{
/** The grain-scheduler block of the fracture engine panel: "Density" and "Character" knobs,
    the mode switch (CLOCK, CLOUD, CHAIN, WEAVE, SINGLE), the clock timing switch (HZ, NOTE,
    TRIP, DOT) and a readout under each knob in the units of the current mode.

    The four parameters behind the switches live in hidden controls that the editor attaches
    (`modeBox` "scheduler_mode", `quantizeBox` "scheduler_quantize", `syncToggle`
    "spawn_sync_mode", `singleToggle` "scheduler_single"); the visible switches are derived
    from them, and a switch change writes them back at once. The editor also attaches the knobs'
    sliders and binds the knobs to their modulation targets. Message thread only. */
class SchedulerControls : public juce::Component, public juce::SettableTooltipClient
{
public:
    static constexpr int densityTarget = 68;
    static constexpr int characterTarget = 69;

    SchedulerControls();
    ~SchedulerControls() override;

    /** Re-derives the switches, readouts, enabled and alpha states from the hidden controls
        and the knobs. */
    void refresh();

    /** The note-division menu of the density readout; only for a synced clock. */
    void showQuantizeMenu();

    /** The readout texts for a mode (0 CLOCK .. 3 WEAVE), sync, quantise index and value. */
    static juce::String densityText (int mode, bool sync, int quantizeIndex, float density);
    static juce::String characterText (float character);

    void resized() override;
    void paint (juce::Graphics&) override;

    NalvoModulationKnob densityKnob { "Density", 0 };
    NalvoModulationKnob characterKnob { "Character", 0 };
    juce::ComboBox modeBox;
    juce::ComboBox quantizeBox;
    juce::ToggleButton syncToggle;
    juce::ToggleButton singleToggle;
    NalvoModeSwitch modeSwitch { "Scheduler Mode", { "CLOCK", "CLOUD", "CHAIN", "WEAVE", "SINGLE" } };
    NalvoModeSwitch timingSwitch { "Scheduler Timing", { "HZ", "NOTE", "TRIP", "DOT" } };
    NalvoValueDisplayKnob densityValue { "Density value" };
    NalvoValueDisplayKnob characterValue { "Character value" };
    float knobSpread = 56.0f;

private:
    void modeSwitchChanged();
    void timingSwitchChanged();
    void setUpKnob (NalvoModulationKnob&, const juce::String& tooltip);

    bool updating = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SchedulerControls)
};
} // namespace nalvo
