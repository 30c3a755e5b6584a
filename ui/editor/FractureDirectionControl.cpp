/*
 * Places a slider between two arrow signs above a caption. Layout and painting both compute their
 * boxes from the current size with the same function, so the signs stay aligned with the slider.
 */
#include "ui/editor/FractureDirectionControl.h"

#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
// Example for 100 by 32: the arrows span 3 to 15 and 85 to 97, the slider 17 to 83 with height 21,
// and the caption starts at 20. Sizes are clamped at zero for small bounds.
FractureDirectionControl::Layout FractureDirectionControl::layoutFor (int width, int height) noexcept
{
    const int inner = juce::jmax (width - 6, 0);
    const int left = juce::jmin (inner, 12);
    // The right column gets only what the left one leaves: an inner width of 15 gives 12 and 3.
    const int right = juce::jmin (inner - left, 12);
    const int h = juce::jmax (height - 11, 0);

    // The arrow columns sit 3 in from each edge, with 2 pixels between them and the slider.
    Layout layout;
    layout.slider = { left + 5, 0, juce::jmax (inner - left - right - 4, 0), h };
    layout.leftArrow = { 3, 0, left, h };
    layout.rightArrow = { inner - right + 3, 0, right, h };
    const int captionY = juce::roundToInt ((float) layout.slider.getY() + (float) layout.slider.getHeight() * 0.5f + 9.0f);
    layout.caption = { 0, captionY, width, 10 };
    return layout;
}

FractureDirectionControl::FractureDirectionControl()
{
    setName ("Fracture direction");
    slider.style.drawsCutoutFrame = false;
    slider.setTooltip ("Probability of inverting a new grain's direction: zero at the left, full at the right. "
                       "Double-click to reset.");
    addAndMakeVisible (slider);
}

void FractureDirectionControl::resized()
{
    slider.setBounds (layoutFor (getWidth(), getHeight()).slider);
}

void FractureDirectionControl::paint (juce::Graphics& g)
{
    const auto layout = layoutFor (getWidth(), getHeight());
    const bool active = isEnabled();

    nalvoui::applyCaptionStyle (g, this, active);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha ((juce::uint8) 219));
    g.drawFittedText (">", layout.leftArrow, juce::Justification::centred, 1);
    g.drawFittedText ("<", layout.rightArrow, juce::Justification::centred, 1);

    // Drawing the arrows changed the colour, so the caption style has to be set again.
    nalvoui::applyCaptionStyle (g, this, active);
    g.drawFittedText ("DRIFT", layout.caption, juce::Justification::centred, 1);
}
} // namespace nalvo
