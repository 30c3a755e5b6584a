#pragma once

#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/ModulationControlView.h"
#include "ui/kit/NalvoControlKnobBase.h"

/** Painting of the knob faces: label, cached drop shadow, cap and pointer, the continuous
    knob's value ring and the modulation knob's rings. Every theme colour is resolved for the
    painted component. Angles are radians clockwise from 12 o'clock. */
namespace nalvo::nalvoui
{
inline const juce::Colour knobCapTop { 0xff373835 };
inline const juce::Colour knobCapUpper { 0xff1d1e1d };
inline const juce::Colour knobCapLower { 0xff0f1010 };
inline const juce::Colour knobCapBottom { 0xff0a0b0b };

/** The sweep runs from 7:30 to 4:30; 12 o'clock is 2 pi. */
inline constexpr float knobSweepStart = 1.25f * juce::MathConstants<float>::pi;
inline constexpr float knobSweepEnd = 2.75f * juce::MathConstants<float>::pi;
inline constexpr float knobTopAngle = 2.0f * juce::MathConstants<float>::pi;

/** The angle of a normalised position. Arc mode 0: the plain sweep. Arc mode 1: split at 12
    o'clock, positions below the centre on the left half and above it on the right. */
float angleForPosition (float position, int arcMode, float arcCentre) noexcept;

/** A big knob is a large or a medium one. */
inline bool isBigKnob (const KnobGeometry& geometry) noexcept { return geometry.isLarge || geometry.isMedium; }

void drawKnobLabel (juce::Graphics&, const juce::Component& knob, juce::Rectangle<int> labelBounds,
                    const juce::String& label, bool bigKnob);

/** Composites the cached shadow, rendering it first when the diameter or the context's
    physical pixel scale changed. Nothing without a diameter or with knob shadows off. */
void drawKnobShadow (juce::Graphics&, const KnobGeometry&, KnobShadowCache& cache);

/** Rim, body, rings, hub and the pointer at the given angle. */
void drawKnobCap (juce::Graphics&, const juce::Component& knob, const KnobGeometry&, float pointerAngle);

/** The continuous knob's ring from the sweep start to the value angle. */
void drawValueRing (juce::Graphics&, const juce::Component& knob, const KnobGeometry&, float valueAngle);

/** What the modulation knob's dial shows. */
struct ModulationDialState
{
    float shownValue = 0.0f;            // stepped, unmodulated
    std::optional<float> previewValue;  // live modulated position, when known
    const ModulationDisplay* display = nullptr; // the binding's ranges; null draws the own range
    float ownLow = 0.0f, ownHigh = 0.0f;        // own range, depth units
    float depthScale = 1.0f;
    bool unipolar = false;
    int arcMode = 0;
    float arcCentre = 0.5f;
};

void drawModulationDial (juce::Graphics&, const juce::Component& knob, const KnobGeometry&, const ModulationDialState&);
} // namespace nalvo::nalvoui
