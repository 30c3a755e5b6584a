/*
 * Draws a value ring whose end angle follows the shown value linearly, except that a one-step
 * control stays at the sweep's start.
 */
#include "ui/kit/NalvoControlKnobContinuous.h"

#include "ui/kit/KnobFace.h"

namespace nalvo
{
void NalvoControlKnobContinuous::drawDial (juce::Graphics& g, const KnobGeometry& geometry)
{
    nalvoui::drawValueRing (g, *this, geometry, valueToAngle());
}

float NalvoControlKnobContinuous::valueToAngle()
{
    if (getStepCount() == 1)
        return nalvoui::knobSweepStart;

    return nalvoui::knobSweepStart + getShownValue() * 1.5f * juce::MathConstants<float>::pi;
}
} // namespace nalvo
