#pragma once

#include <array>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/SettingWidgets.h"

namespace nalvo
{
/** The thin bar above the grain cloud that shows and edits the output width (upper row of 33
    LEDs, a spread around the centre) and the output pan (lower row, a lit position), with the
    modulation ranges of each under its row.

    The values live in the grain cloud panel's two hidden sliders, which the editor attaches to
    the host parameters; a horizontal drag in a half sets that half's slider inside one host
    gesture. Each half also holds an invisible rail that a modulation binding drives: Ctrl, Alt
    and right-button gestures go to the rail, plain ones pass through to the bar. Message
    thread only. */
class GrainCloudPanWidthBar : public juce::Component, private juce::Slider::Listener
{
public:
    enum class Zone : int
    {
        None = 0,
        Pan = 1,
        Width = 2
    };

    static constexpr int panTarget = 70;
    static constexpr int widthTarget = 71;
    static constexpr double panResetValue = 0.0;
    static constexpr double widthResetValue = 1.0;
    static constexpr int ledCount = 33;

    /** The invisible modulatable field of one half. It paints nothing; its display and preview
        repaint the bar. Its own slider value is unused. */
    class RailControl : public NalvoSettingValue
    {
    public:
        RailControl (GrainCloudPanWidthBar& ownerBar, Zone railKind, const juce::String& name);

        bool hitTest (int x, int y) override;
        void mouseDown (const juce::MouseEvent&) override;
        void mouseDrag (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;
        void mouseDoubleClick (const juce::MouseEvent&) override;
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
        void paint (juce::Graphics&) override {}

        void displayChanged() override { owner.repaint(); }
        void previewChanged (std::optional<float>) override { owner.repaint(); }

        GrainCloudPanWidthBar& owner;
        const Zone kind;
        bool modifierPress = false;
    };

    /** The inner rectangle and the values as painted: the live value when the rail has one. */
    struct RailGeometry
    {
        juce::Rectangle<float> inner;
        float pan = 0.0f;
        float widthProportion = 0.0f;
    };

    struct Led
    {
        float x = 0.0f, radius = 0.0f, alpha = 0.0f;
        bool marked = false;
    };

    GrainCloudPanWidthBar (juce::Slider& panSlider, juce::Slider& widthSlider);
    ~GrainCloudPanWidthBar() override;

    RailGeometry railGeometry() const;
    Zone zoneAt (juce::Point<float> position) const;

    /** The 33 LEDs of a row, i = -16..16 left to right, for a value (pan -1..1 or width
        proportion 0..1) over a row of the given x and width. */
    static std::array<Led, ledCount> railLeds (Zone kind, float value, float x, float w);

    Zone getDragZone() const noexcept { return dragZone; }
    bool isDragNotificationOpen() const noexcept { return dragNotification != nullptr; }

    /** Ends an open value drag and any modulation drag of the rails; run before the
        attachments go. */
    void endGestures();

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

    juce::Slider& panSlider;
    juce::Slider& widthSlider;
    RailControl widthRail { *this, Zone::Width, "Cloud Width" };
    RailControl panRail { *this, Zone::Pan, "Cloud Pan" };

private:
    void sliderValueChanged (juce::Slider*) override { repaint(); }

    juce::Slider& sliderFor (Zone zone) noexcept { return zone == Zone::Pan ? panSlider : widthSlider; }
    void endValueDrag();
    /** Sets a slider inside one complete host gesture. */
    static void setInOneGesture (juce::Slider& slider, double value);
    void drawRail (juce::Graphics&, const RailControl& rail, const RailGeometry& geometry) const;

    std::unique_ptr<juce::Slider::ScopedDragNotification> dragNotification;
    Zone dragZone = Zone::None;
    double dragStartValue = 0.0;
    float dragStartX = 0.0f;
    float widthSide = 1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GrainCloudPanWidthBar)
};
} // namespace nalvo
