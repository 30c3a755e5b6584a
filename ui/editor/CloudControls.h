#pragma once

#include <array>
#include <functional>
#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/PanelFrame.h"

/** Small controls of the performance view: the tick slider of the macro axes and the drift,
    the macro name plate and the draggable dot of the grain cloud. Their owners place them,
    bind them to parameters and set their callbacks. Message thread only. */
namespace nalvo
{
/** A linear slider drawn as a row of short ticks that brighten around the thumb. */
class CloudTickSlider : public ValueSlider
{
public:
    /** The slider's own look: ticks and thumb, no text box. */
    class Style : public juce::LookAndFeel_V4
    {
    public:
        void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                               float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
        juce::Slider::SliderLayout getSliderLayout (juce::Slider&) override;

        /** Ticks for a track length: one every 4 pixels, at least one interval. */
        static int tickCount (float trackLength) noexcept;
        /** A tick's opacity at track fraction h with the thumb at fraction f; enabledFactor is
            1, or 0.4 for a disabled slider. */
        static float tickAlpha (float h, float thumbFraction, float enabledFactor) noexcept;
        static bool isVerticalStyle (juce::Slider::SliderStyle) noexcept;
        static bool isHorizontalStyle (juce::Slider::SliderStyle) noexcept;

        bool drawsCutoutFrame = true;
    };

    CloudTickSlider (juce::String name, juce::Slider::SliderStyle sliderStyle);
    ~CloudTickSlider() override;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    /** Ends a drag that is still open, so the host sees its gesture end; the owner runs it
        before the slider or its attachment goes, and the destructor runs it too. */
    void endPendingDrag();

    bool hasLastMouseDown() const noexcept { return lastMouseDown.has_value(); }
    bool isDragArmed() const noexcept { return dragArmed; }

    /** Called on a plain left press, before the slider handles it. */
    std::function<void (const juce::MouseEvent&)> onPress;

    Style style;

private:
    // The press that started the current gesture; empty between gestures.
    std::optional<juce::MouseEvent> lastMouseDown;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CloudTickSlider)
};

//==============================================================================
/** The name plate of a macro on the grain cloud panel: a tag ("X", "Y", "M1", "M2") and the
    macro's name, which a double click edits (upper case, at most 10 characters). */
class CloudMacroMarker : public juce::Component
{
public:
    static constexpr int maxNameLength = 10;

    CloudMacroMarker();
    ~CloudMacroMarker() override;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void resized() override;
    void paint (juce::Graphics&) override;

    /** The plate's font: default typeface, 7 high, plain. */
    static juce::Font markerFont();

    /** Limits a macro name editor to 10 characters and keeps its text in upper case; the
        macro controls of the modulation editor use it too. */
    static void limitNameEditor (juce::TextEditor&);

    juce::String macroTag;
    juce::Label label;
    std::function<void (const juce::MouseEvent&)> onPress;
    bool selected = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CloudMacroMarker)
};

//==============================================================================
/** The draggable dot of the grain cloud view. A left press opens a gesture on both macro
    sliders; a drag moves the point over the view's area inset by 5 % of its smaller side
    (a tenth as far with Shift) and sets "Macro X" to its x and "Macro Y" to 1 minus its y,
    each clamped to 0..1; the release ends both gestures. */
class CloudXYHandle : public juce::Component
{
public:
    /** The view that owns the handle: its area, its two macro sliders and the open drag
        notification of each. The view ends the notifications (`endMacroDragNotifications`)
        while the sliders still exist, before it or they are destroyed. */
    class Owner
    {
    public:
        virtual ~Owner() = default;

        /** The component whose bounds the point moves over (the view itself). */
        virtual juce::Component& getCloudArea() = 0;
        /** "Macro X" for axis 0, "Macro Y" for axis 1; null when there is none. */
        virtual juce::Slider* getMacroSlider (int axis) = 0;

        /** Ends each open notification, which ends that slider's gesture, and clears it. */
        void endMacroDragNotifications();
        bool hasMacroDragNotification (int axis) const noexcept;

        std::array<std::optional<juce::Slider::ScopedDragNotification>, 2> macroDragNotifications;
    };

    explicit CloudXYHandle (Owner& owner);

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    /** The area the point moves over: the view's bounds inset by 5 % of their smaller side. */
    static juce::Rectangle<float> dragArea (juce::Rectangle<float> viewBounds) noexcept;

    /** The proportion 0..1 of a position along one side of the drag area. */
    static float proportionAlong (float position, float start, float length) noexcept;

private:
    Owner& view;
    juce::Point<float> pressOffset, lastPosition, draggedPoint;   // view coordinates

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CloudXYHandle)
};
} // namespace nalvo
