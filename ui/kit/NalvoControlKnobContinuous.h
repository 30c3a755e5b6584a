#pragma once

#include "ui/kit/NalvoControlKnobBase.h"

namespace nalvo
{
/** The knob of a plain parameter: a value ring over the fixed sweep, no modulation gestures. */
class NalvoControlKnobContinuous : public NalvoControlKnobBase
{
public:
    explicit NalvoControlKnobContinuous (juce::String knobLabel) : NalvoControlKnobBase (std::move (knobLabel)) {}

    float valueToAngle() override;

protected:
    void drawDial (juce::Graphics&, const KnobGeometry&) override;
};
} // namespace nalvo
