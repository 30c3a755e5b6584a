#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/MetalFrames.h"

namespace nalvo
{
namespace nalvoui
{
/** The path scaled about its bounds so that each side moves inward by `inset` (outward for a
    negative one); empty when nothing would be left. */
juce::Path shrinkPath (juce::Path path, float inset);
} // namespace nalvoui

/** The global grain envelope: fade-in, fade-out and window shape, drawn as a trapezoid whose
    slanted sides are the fades with the shape picture in the middle. Dragging or scrolling a
    side moves that fade, dragging the middle vertically or scrolling it steps the shape, and
    a right click offers "Reset envelope".

    The values live in three hidden controls that the editor attaches to the host parameters;
    they are never shown. Every fade drag holds the fade slider's host gesture open from press
    to release. Message thread only. */
class FractureEnvelopeControl : public juce::Component,
                                public juce::SettableTooltipClient,
                                private juce::Slider::Listener,
                                private juce::ComboBox::Listener
{
public:
    enum class DragZone : int
    {
        None = 0,
        FadeIn = 1,
        FadeOut = 2,
        Shape = 3
    };

    /** The smallest and largest offset of a fade boundary from its box edge. */
    struct FadeTravel
    {
        float minimum = 0.0f, maximum = 0.0f;

        float offsetFor (double value) const noexcept { return minimum + (float) value * (maximum - minimum); }
    };

    FractureEnvelopeControl();
    ~FractureEnvelopeControl() override;

    juce::Rectangle<float> envelopeBounds() const noexcept;
    juce::Rectangle<float> shapeZoneBounds() const noexcept;
    FadeTravel fadeTravel() const noexcept;
    /** The x of a fade's boundary for its current value. */
    float fadeBoundary (bool fadeIn) const noexcept;
    juce::Rectangle<float> fadeHandleBounds (bool fadeIn) const noexcept;
    DragZone hitZone (juce::Point<float> position) const noexcept;
    juce::Path makeEnvelopeOutline() const;

    DragZone getDragZone() const noexcept { return dragZone; }
    bool isDragNotificationOpen() const noexcept { return dragNotification != nullptr; }

    /** Closes an open fade gesture; the owner runs it before the attachments go. */
    void endDrag();
    /** Both fades back to 0, each as one complete host gesture, then "Square". */
    void resetEnvelope();

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    juce::Slider fadeInSlider;
    juce::Slider fadeOutSlider;
    juce::ComboBox shapeBox;

private:
    void sliderValueChanged (juce::Slider*) override { repaint(); }
    void comboBoxChanged (juce::ComboBox*) override { repaint(); }

    juce::Slider& sliderFor (DragZone zone) noexcept { return zone == DragZone::FadeIn ? fadeInSlider : fadeOutSlider; }
    void applyFadeDrag (DragZone zone, float x);
    void stepShape (int delta);
    void drawFade (juce::Graphics&, bool fadeIn) const;

    MetalFrameCache metalFrame;
    std::unique_ptr<juce::Slider::ScopedDragNotification> dragNotification;
    int shapeIndexAtPress = 0;
    int lastShapeIndex = 0;
    juce::Point<float> lastMousePosition, dragTarget, pressPosition;
    DragZone dragZone = DragZone::None;

    JUCE_DECLARE_WEAK_REFERENCEABLE (FractureEnvelopeControl)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FractureEnvelopeControl)
};
} // namespace nalvo
