#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/editor/CloudControls.h"

namespace nalvo
{
/** The probability that a new grain plays backwards: a horizontal tick slider between a ">"
    at its left end and a "<" at its right end, captioned "DRIFT". The owner binds `slider`
    to the drift parameter. Message thread only. */
class FractureDirectionControl : public juce::Component
{
public:
    /** Boxes shared by layout and painting, for a size. */
    struct Layout
    {
        juce::Rectangle<int> slider, leftArrow, rightArrow, caption;
    };

    static Layout layoutFor (int width, int height) noexcept;

    FractureDirectionControl();

    void resized() override;
    void paint (juce::Graphics&) override;

    CloudTickSlider slider { "Direction", juce::Slider::LinearHorizontal };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FractureDirectionControl)
};
} // namespace nalvo
