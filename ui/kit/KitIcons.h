#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The kit's shared drawing routines: cutout frames, section rules, the divider ornament,
    path icons, stepper fields, arc strokes and the header emblem. Each takes the component
    it draws for, so its colours follow that component's instance colour and dimming. */
namespace nalvo::nalvoui
{
struct IconState
{
    bool active = true;
    bool enabled = true;
    bool highlighted = false;
    bool down = false;
};

struct StepperFieldLayout
{
    juce::Rectangle<int> bounds, leftArrow, text, rightArrow;
};

/** Icon kinds for `drawIcon`. */
enum IconKind
{
    gearIcon = 0,
    saveIcon = 1,
    undoIcon = 2,
    redoIcon = 3
};

/** The recessed well behind value fields; a plain background fill when cutout frames are off. */
void drawCutoutFrame (const juce::Component* component, juce::Graphics& g, juce::Rectangle<float> area, bool horizontal);

/** A titled rule through the middle of the area, with an ornament each side of the title. */
void drawSectionFrame (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> area,
                       const juce::String& title, float alpha);

/** The divider ornament of dialogs and headers: a centred diamond and ring between two rules. */
void drawInsetFrame (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> area, int inset, float alpha);

/** A path icon (IconKind) in a square of 0.62 of the area's smaller side; other kinds draw nothing. */
void drawIcon (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> area, int kind, IconState state);

/** The icon's square inside an area. */
juce::Rectangle<float> iconBox (juce::Rectangle<int> area);

StepperFieldLayout stepperFieldLayout (juce::Rectangle<int> bounds, bool compact);

void drawStepperField (const juce::Component* component, juce::Graphics& g, const StepperFieldLayout& layout,
                       const juce::String& text, const juce::Font& font, bool active, bool framed);

/** Strokes an arc (radians clockwise from 12 o'clock) with rounded ends. */
void strokeArc (juce::Graphics& g, juce::Point<float> centre, float radius, float fromAngle, float toAngle, float width);

/** The product's word mark, centred and scaled to fit a 420 x 82 design box into the area. */
void drawHeaderEmblem (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> area, float alpha);

/** The emblem's placement: scale s and the transform from design units into the area. */
juce::AffineTransform headerEmblemTransform (juce::Rectangle<int> area);
} // namespace nalvo::nalvoui
