#pragma once

#include <array>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/PanelFrame.h"

namespace nalvo
{
namespace nalvoui
{
/** One of the kit's named text styles: the default typeface at a height, bold or plain. */
struct TextRole
{
    const char* key;
    const char* displayName;
    float height;
    bool bold;
};

inline constexpr int textRoleCount = 19;

/** Indices into `textRoles`. */
enum class TextRoleId : int
{
    settingsCaption = 0,
    settingsValue,
    inlineValue,
    knobLabel,
    compactKnobLabel,
    microLabel,
    sectionHeading,
    menuText,
    libraryItemText,
    tooltipText,
    buttonLabel,
    panelHeading,
    dialogHeading,
    dialogBody,
    dialogEmphasis,
    waveformHint,
    waveformEmphasis,
    statusHeadline,
    statusBody
};

inline constexpr std::array<TextRole, textRoleCount> textRoles { {
    { "settingsCaption", "Settings / caption", 7.0f, false },
    { "settingsValue", "Settings / value", 10.0f, true },
    { "inlineValue", "Inline value", 10.0f, true },
    { "knobLabel", "Knob label", 10.0f, true },
    { "compactKnobLabel", "Compact knob label", 8.0f, true },
    { "microLabel", "Micro label", 7.0f, true },
    { "sectionHeading", "Section heading", 10.0f, true },
    { "menuText", "Menu text", 10.0f, false },
    { "libraryItemText", "Library item", 12.0f, false },
    { "tooltipText", "Tooltip", 10.0f, false },
    { "buttonLabel", "Button label", 10.0f, true },
    { "panelHeading", "Panel heading", 11.0f, true },
    { "dialogHeading", "Dialog heading", 12.0f, true },
    { "dialogBody", "Dialog body", 13.0f, false },
    { "dialogEmphasis", "Dialog emphasis", 13.0f, true },
    { "waveformHint", "Waveform hint", 13.0f, false },
    { "waveformEmphasis", "Waveform emphasis", 13.0f, true },
    { "statusHeadline", "Status headline", 24.0f, true },
    { "statusBody", "Status body", 14.0f, false },
} };

inline constexpr bool isValidTextRole (int index) noexcept { return index >= 0 && index < textRoleCount; }

/** The role's font; an index outside 0..18 is a programming error and falls back to row 0. */
juce::Font textRoleFont (int index);
inline juce::Font textRoleFont (TextRoleId id) { return textRoleFont (static_cast<int> (id)); }
} // namespace nalvoui

/** A knob's layout as every knob drawing routine reads it, in component coordinates. */
struct KnobGeometry
{
    juce::Rectangle<float> contentBox;
    juce::Rectangle<float> dialBox;
    juce::Point<float> centre;
    float diameter = 0.0f;
    float radius = 0.0f;
    float ringRadius = 0.0f;
    bool isLarge = false;  // size class 2
    bool isMedium = false; // size class 1
};

namespace nalvoui
{
/** The knob's drop shadow, rendered once per dial diameter and physical pixel scale. */
struct KnobShadowCache
{
    juce::Image image;
    float diameter = 0.0f;
    float scale = 0.0f;
};
} // namespace nalvoui

/** The circular knob: a custom-drawn dial with an optional label strip, whose input is taken
    by a transparent rotary slider over the dial. The base owns the layout, the geometry that
    all knob drawing reads, the label, the cached drop shadow, the routing of gestures between
    the slider and the subclass, and the "Reset Value" menu. Owners attach a parameter to
    `slider`. Message thread only. */
class NalvoControlKnobBase : public juce::Component, private juce::Slider::Listener
{
public:
    /** The input slider. A press starts at most one of the two gestures; the release clears both. */
    class PrimarySlider : public FineTuneSlider
    {
    public:
        explicit PrimarySlider (NalvoControlKnobBase& ownerKnob) : owner (ownerKnob) {}

        void mouseDown (const juce::MouseEvent&) override;
        void mouseDrag (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;
        void mouseDoubleClick (const juce::MouseEvent&) override;
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
        double snapValue (double attemptedValue, DragMode) override;

        bool isModulationGestureActive() const noexcept { return modulationGestureActive; }
        bool isSliderGestureActive() const noexcept { return sliderGestureActive; }

        /** Ends a plain value drag that is still open, so the host sees its gesture end. */
        void endSliderGesture();

    private:
        NalvoControlKnobBase& owner;
        bool modulationGestureActive = false;
        bool sliderGestureActive = false;
    };

    /** One row of the size table. */
    struct SizeRow
    {
        int width, height;
        float dialFactor, ringGap;
        int labelHeight;
        nalvoui::TextRoleId labelRole;
    };

    /** Size class 0 small, 1 medium, 2 large; any other value takes the "other" row. */
    static SizeRow sizeRowFor (int sizeClass) noexcept;

    /** The shown position of a normalised value for a step count: 0 for one step, the nearest
        of n evenly spaced positions for n >= 2, else unchanged. */
    static float steppedPosition (float normalised, int stepCount) noexcept;

    explicit NalvoControlKnobBase (juce::String label);
    ~NalvoControlKnobBase() override;

    void setLabel (const juce::String& newLabel);
    const juce::String& getLabel() const noexcept { return label; }

    void setStepCount (int n);
    int getStepCount() const noexcept { return stepCount; }

    void setSizeClass (int newSizeClass);
    void setLabelPosition (int newLabelPosition);
    void setPlacement (int newPlacement);
    int getSizeClass() const noexcept { return sizeClass; }
    int getLabelPosition() const noexcept { return labelPosition; }
    int getPlacement() const noexcept { return placement; }

    juce::Rectangle<int> getContentBounds() const;
    KnobGeometry getKnobGeometry() const;
    /** The label strip; empty without a label. */
    juce::Rectangle<int> getValueTextBounds() const;
    int getLabelHeight() const noexcept;
    juce::Rectangle<int> getPreferredSize() const noexcept;

    float getNormalisedValue() const noexcept { return normalisedValue; }
    /** The stepped normalised value every `valueToAngle` starts from. */
    float getShownValue() const noexcept { return steppedPosition (normalisedValue, stepCount); }

    const nalvoui::KnobShadowCache& getShadowCache() const noexcept { return shadowCache; }

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Ends every gesture the host has been told of (a plain value drag here). Owners call it
        before they drop the parameter attachment; the destructor calls it too. */
    virtual void endGestures();

    /** Returns the slider to its double-click value inside one host gesture. */
    void resetValueToDefault();

    /** What the "Reset Value" menu does with its answer. */
    static void applyControlMenuResult (juce::Component::SafePointer<NalvoControlKnobBase> knob, int result);

private:
    juce::String label;
    int stepCount = 0;
    InvisibleSliderLookAndFeel sliderLook;

public:
    PrimarySlider slider { *this };

    /** The angle of the shown value, radians clockwise from 12 o'clock. */
    virtual float valueToAngle() = 0;
    virtual bool isSplitAngle (float angle) { juce::ignoreUnused (angle); return false; }

protected:
    virtual void drawDial (juce::Graphics&, const KnobGeometry&) = 0;
    /** Answers whether a Ctrl press starts a modulation gesture. */
    virtual bool beginModulationGesture (const juce::MouseEvent&) { return false; }
    virtual void continueModulationGesture (const juce::MouseEvent&) {}
    virtual void endModulationGesture (const juce::MouseEvent&) {}
    virtual void modulationWheel (float deltaY, bool shiftDown) { juce::ignoreUnused (deltaY, shiftDown); }
    virtual void altClick (const juce::MouseEvent&) {}
    virtual void showControlMenu();

private:
    void sliderValueChanged (juce::Slider*) override;
    float sliderProportion();

    float normalisedValue = 0.0f;
    nalvoui::KnobShadowCache shadowCache;
    int sizeClass = 2;
    int placement = 4;
    int labelPosition = 1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoControlKnobBase)
};
} // namespace nalvo
