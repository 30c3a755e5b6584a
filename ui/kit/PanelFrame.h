#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace nalvo
{
/** The base component of every editor panel. `name` is the section name (for example
    "FX Section"), not the component name. Paints nothing of its own. */
class PanelFrame : public juce::Component
{
public:
    explicit PanelFrame (juce::String sectionName) : name (std::move (sectionName)) {}

    const juce::String name;
};

/** Ends the drag that a press opened on a framework slider, so that its attachment tells the
    host the gesture ended. The framework's release reads nothing of the event but its type. */
void releaseSliderDrag (juce::Slider& slider);

/** The framework slider with fine control: Shift slows dragging and wheel steps to one
    tenth. Only the distance travelled is scaled, so Shift may change mid-drag without a
    jump. A modifier never switches a drag to velocity mode (Ctrl is the modulation key). */
class FineTuneSlider : public juce::Slider
{
public:
    FineTuneSlider();

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

private:
    juce::Point<float> lastMousePosition, virtualPosition;
};

/** A value field's slider: only a plain left click drags, Ctrl clicks and Ctrl wheel are the
    owner's, and a right click offers "Reset value". */
class ValueSlider : public FineTuneSlider
{
public:
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    /** Run by "Reset value" instead of returning to the double-click value. */
    std::function<void()> resetCallback;

    /** What "Reset value" does for a slider that still exists: the callback when set, else
        the double-click value inside one begin/end gesture. */
    static void applyResetChoice (juce::Component::SafePointer<ValueSlider> slider,
                                  const std::function<void()>& reset, int result);

    /** Ends a plain value drag that is still open, so the host sees its gesture end. */
    void endValueDrag();

protected:
    /** True from a plain left press until the mouse-up: only then does a drag edit the value. */
    bool dragArmed = false;
};

/** Makes a slider paint nothing, so a transparent slider can take the mouse over custom art. */
class InvisibleSliderLookAndFeel : public juce::LookAndFeel_V4
{
public:
    InvisibleSliderLookAndFeel() = default;

    void drawLinearSlider (juce::Graphics&, int, int, int, int, float, float, float, juce::Slider::SliderStyle,
                           juce::Slider&) override {}
    void drawRotarySlider (juce::Graphics&, int, int, int, int, float, float, float, juce::Slider&) override {}
};
} // namespace nalvo
