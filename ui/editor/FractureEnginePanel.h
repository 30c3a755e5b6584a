#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/editor/FractureDirectionControl.h"
#include "ui/editor/FractureEnvelopeControl.h"
#include "ui/editor/SchedulerControls.h"
#include "ui/kit/EffectButtons.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/kit/PanelFrame.h"

namespace nalvo
{
/** The global grain-shaping section of the performance view: the scheduler controls, the
    envelope control and the "DRIFT" control down the centre, the "Probe" and "Mag" offsets on
    the left, "Fragment" and "Pitch" with the "UNI" toggle on the right, and connector lines
    that wire them to the centre column and down into the grain cloud panel.

    The editor attaches every control to its host parameter and binds the four knobs to their
    modulation targets; the panel only builds and places them. Message thread only. */
class FractureEnginePanel : public PanelFrame
{
public:
    static constexpr int probeTarget = 12;
    static constexpr int magnifyTarget = 13;
    static constexpr int fragmentTarget = 14;
    static constexpr int pitchTarget = 15;

    FractureEnginePanel();

    void paint (juce::Graphics&) override;
    void resized() override;

    /** The dial centre of a child knob, in panel coordinates. */
    static juce::Point<float> dialCentreOf (const NalvoControlKnobBase& knob);

    SchedulerControls schedulerControls;
    NalvoModulationKnob probeKnob { "Probe", 1 };
    NalvoModulationKnob magnifyKnob { "Mag", 1 };
    NalvoModulationKnob fragmentKnob { "Fragment", 1 };
    NalvoActivityLedButton unifiedButton { "UNI" };
    FractureEnvelopeControl envelopeControl;
    NalvoModulationKnob pitchKnob { "Pitch", 1 };
    FractureDirectionControl directionControl;

private:
    void placeKnob (NalvoModulationKnob& knob, juce::Point<float> dialCentre);
    float directionSliderCentreY() const;
    float unifiedLedY() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FractureEnginePanel)
};
} // namespace nalvo
