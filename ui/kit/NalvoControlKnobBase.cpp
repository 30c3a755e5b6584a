/*
 * Lays out and paints a round knob while a see-through slider over the dial takes the mouse.
 * Layout starts from the size row: the content box is placed in the component, the label strip is
 * cut off, and the rest feeds both the drawing geometry and the slider bounds, which must agree. A
 * press is routed once, by button and modifier, to the menu, an Alt click, a modulation gesture or
 * a value drag, and later drag and release events follow the flag set then. Value changes come
 * back through the slider listener, which decides whether to repaint.
 */
#include "ui/kit/NalvoControlKnobBase.h"

#include <cmath>

#include "ui/kit/KnobFace.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
namespace nalvoui
{
juce::Font textRoleFont (int index)
{
    jassert (isValidTextRole (index));
    const auto& role = textRoles[(size_t) (isValidTextRole (index) ? index : 0)];
    return juce::Font (role.height, role.bold ? juce::Font::bold : juce::Font::plain);
}
} // namespace nalvoui

namespace
{
bool hasLabelStrip (int labelPosition) noexcept { return labelPosition == 0 || labelPosition == 1; }

/** Index of a value among n evenly spaced positions of the slider's range. */
int stepIndexFor (double value, double minimum, double maximum, int n)
{
    const double span = juce::jmax (maximum - minimum, 1.0e-6);
    // Adding 0.5 before floor rounds to the nearest step, halves upward: 0.4 in 0..1 with n = 5
    // gives floor (1.6 + 0.5) = 2. The span is floored above so an empty range does not divide by
    // zero.
    const int index = (int) std::floor ((value - minimum) / span * (n - 1) + 0.5);
    return juce::jlimit (0, juce::jmax (n - 1, 0), index);
}

double valueForStep (int index, double minimum, double maximum, int n)
{
    // Inverse of stepIndexFor(). Fewer than two steps would make the divisor zero or negative, so
    // they map to the minimum.
    return n < 2 ? minimum : minimum + index * (maximum - minimum) / (n - 1);
}
} // namespace

//==============================================================================
NalvoControlKnobBase::SizeRow NalvoControlKnobBase::sizeRowFor (int sizeClass) noexcept
{
    using nalvoui::TextRoleId;

    // Values follow the field order of SizeRow. The fourth, ringGap, is added to the cap radius in
    // pixels, while dialFactor scales the shorter side of the dial box.
    switch (sizeClass)
    {
        case 0: return { 38, 52, 0.68f, 2.0f, 10, TextRoleId::compactKnobLabel };
        case 1: return { 60, 68, 0.76f, 2.8f, 12, TextRoleId::knobLabel };
        case 2: return { 104, 116, 0.88f, 3.4f, 12, TextRoleId::knobLabel };
        default: return { 68, 76, 0.68f, 2.0f, 12, TextRoleId::compactKnobLabel };
    }
}

float NalvoControlKnobBase::steppedPosition (float normalised, int n) noexcept
{
    if (n == 1)
        return 0.0f;

    // With n = 4, a value of 0.4 becomes round (1.2) / 3 = 0.333. One step is handled above
    // because n - 1 would be zero here.
    if (n >= 2)
        return std::round (normalised * (float) (n - 1)) / (float) (n - 1);

    return normalised;
}

NalvoControlKnobBase::NalvoControlKnobBase (juce::String labelText) : label (std::move (labelText))
{
    setName (label);
    slider.setName (label);
    slider.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    slider.setLookAndFeel (&sliderLook);
    slider.setColour (juce::Slider::rotarySliderFillColourId, juce::Colours::transparentBlack);
    slider.setColour (juce::Slider::thumbColourId, juce::Colours::transparentBlack);
    slider.addListener (this);
    addAndMakeVisible (slider);
    // Takes the starting value now, so the first change notification is compared with the slider's
    // real position.
    normalisedValue = sliderProportion();
}

// The slider is closed directly: a subclass is already destroyed at this point, so its
// endGestures() override could not be reached.
NalvoControlKnobBase::~NalvoControlKnobBase()
{
    // A host told of a drag must hear its end before the control goes.
    slider.endSliderGesture();
    slider.removeListener (this);
    slider.setLookAndFeel (nullptr);
}

void NalvoControlKnobBase::setLabel (const juce::String& newLabel)
{
    if (newLabel == label)
        return;

    label = newLabel;
    setName (label);
    slider.setName (label);
    repaint();
}

void NalvoControlKnobBase::setStepCount (int n)
{
    if (n == stepCount)
        return;

    // Zero means continuous, and negative counts are stored as zero. The slider's own value is not
    // moved here; only the shown position and later input follow the new steps.
    stepCount = juce::jmax (n, 0);
    repaint();
}

void NalvoControlKnobBase::setSizeClass (int newSizeClass)
{
    if (newSizeClass == sizeClass)
        return;

    sizeClass = newSizeClass;
    // The component's bounds have not changed, so JUCE will not call resized() by itself, yet the
    // slider must move to the new dial box.
    resized();
    repaint();
}

void NalvoControlKnobBase::setLabelPosition (int newLabelPosition)
{
    if (newLabelPosition == labelPosition)
        return;

    labelPosition = newLabelPosition;
    resized();
    repaint();
}

void NalvoControlKnobBase::setPlacement (int newPlacement)
{
    if (newPlacement == placement)
        return;

    placement = newPlacement;
    resized();
    repaint();
}

int NalvoControlKnobBase::getLabelHeight() const noexcept
{
    return sizeRowFor (sizeClass).labelHeight;
}

juce::Rectangle<int> NalvoControlKnobBase::getPreferredSize() const noexcept
{
    const auto row = sizeRowFor (sizeClass);
    return { 0, 0, row.width, row.height };
}

juce::Rectangle<int> NalvoControlKnobBase::getContentBounds() const
{
    const auto row = sizeRowFor (sizeClass);
    const int width = getWidth(), height = getHeight();
    const int boxWidth = juce::jmin (row.width, width);
    const int boxHeight = juce::jmin (row.height, height);

    if (boxWidth == width && boxHeight == height)
        return { 0, 0, width, height };

    // Placement counts the cells of a 3 by 3 grid row by row; values outside 0..8 mean the centre.
    // In a 200 wide component with a 104 wide box, placement 5 is column 2, so x = 96, while
    // placement 4 gives x = 48.
    const bool onGrid = placement >= 0 && placement <= 8;
    const int column = onGrid ? placement % 3 : 1;
    const int rowIndex = onGrid ? placement / 3 : 1;
    const int spareX = width - boxWidth, spareY = height - boxHeight;
    const int x = column == 0 ? 0 : (column == 2 ? spareX : spareX / 2);
    const int y = rowIndex == 0 ? 0 : (rowIndex == 2 ? spareY : spareY / 2);
    return { x, y, boxWidth, boxHeight };
}

KnobGeometry NalvoControlKnobBase::getKnobGeometry() const
{
    const auto row = sizeRowFor (sizeClass);
    const auto box = getContentBounds().toFloat();
    const float labelH = (float) getLabelHeight();

    KnobGeometry geometry;
    geometry.contentBox = box;

    float x = box.getX(), y = box.getY(), w = box.getWidth(), h = box.getHeight();

    // Must stay in step with resized(), or the slider's hit area drifts off the drawn dial.
    // Position 0 puts the label above, 1 below, and other values leave the whole box to the dial.
    if (labelPosition == 0)
    {
        const float l = juce::jmin (labelH, h);
        y += l;
        h -= l;
    }
    else if (labelPosition == 1)
    {
        y += 2.0f;
        h -= juce::jmin (h, labelH);
    }

    x += 1.0f;
    y += 1.0f;
    w = juce::jmax (w - 2.0f, 0.0f);
    h = juce::jmax (h - 2.0f, 0.0f);
    geometry.dialBox = { x, y, w, h };

    // For size class 2 at 104 x 116 with the label below, the dial box is 102 x 102 at (1, 3). The
    // diameter is 102 * 0.88 = 89.76, the radius 44.88 and the ring radius 44.88 + 3.4 = 48.28.
    geometry.diameter = juce::jmin (w, h) * row.dialFactor;
    geometry.radius = geometry.diameter / 2.0f;
    geometry.centre = { x + w / 2.0f, y + h / 2.0f };
    geometry.ringRadius = geometry.radius + row.ringGap;
    geometry.isLarge = sizeClass == 2;
    geometry.isMedium = sizeClass == 1;
    return geometry;
}

juce::Rectangle<int> NalvoControlKnobBase::getValueTextBounds() const
{
    if (! hasLabelStrip (labelPosition))
        return {};

    const auto box = getContentBounds();
    // A box shorter than the label row gives a shorter strip rather than one taller than the box.
    const int h = juce::jmin (box.getHeight(), getLabelHeight());

    if (labelPosition == 1)
        return { box.getX(), box.getY() + box.getHeight() - h - 2, box.getWidth(), h };

    return { box.getX(), box.getY() - 1, box.getWidth(), h };
}

void NalvoControlKnobBase::resized()
{
    auto box = getContentBounds();
    const int labelH = getLabelHeight();

    if (labelPosition == 0)
    {
        const int l = juce::jmin (labelH, box.getHeight());
        box.setTop (box.getY() + l); // keeps the bottom: shortens by the same amount
    }
    else if (labelPosition == 1)
    {
        box.setHeight (box.getHeight() - juce::jmin (box.getHeight(), labelH));
        box.translate (0, 2);
    }

    // Same one pixel inset as the dial box in getKnobGeometry(). Sizes stop at zero when the
    // component is too small.
    slider.setBounds (box.getX() + 1, box.getY() + 1, juce::jmax (box.getWidth() - 2, 0), juce::jmax (box.getHeight() - 2, 0));
}

float NalvoControlKnobBase::sliderProportion()
{
    return juce::jlimit (0.0f, 1.0f, (float) slider.valueToProportionOfLength (slider.getValue()));
}

void NalvoControlKnobBase::paint (juce::Graphics& g)
{
    // Read again before drawing, because small moves are not stored by the listener and
    // valueToAngle() starts from this field.
    normalisedValue = sliderProportion();
    const auto geometry = getKnobGeometry();

    // Layers go from back to front: shadow, then the subclass's dial, then the cap with its angle.
    if (hasLabelStrip (labelPosition))
        nalvoui::drawKnobLabel (g, *this, getValueTextBounds(), label, nalvoui::isBigKnob (geometry));

    nalvoui::drawKnobShadow (g, geometry, shadowCache);
    drawDial (g, geometry);
    nalvoui::drawKnobCap (g, *this, geometry, valueToAngle());
}

void NalvoControlKnobBase::sliderValueChanged (juce::Slider* changed)
{
    if (changed != &slider)
        return;

    const float v = sliderProportion();

    // A continuous knob does not repaint for moves of 0.001 of the range or less.
    if (std::abs (v - normalisedValue) > 0.001f || (stepCount > 0 && v != normalisedValue))
    {
        // Stored only together with a repaint, so slow moves add up: from 0.5, a move to 0.5008 is
        // skipped, but 0.5012 is then compared with 0.5 and repaints. A stepped knob repaints on
        // any difference.
        normalisedValue = v;
        repaint();
    }
}

void NalvoControlKnobBase::endGestures()
{
    slider.endSliderGesture();
}

void NalvoControlKnobBase::resetValueToDefault()
{
    // The scope sends drag start and drag end around the change. The notification is synchronous
    // so that it falls between the two.
    juce::Slider::ScopedDragNotification gesture (slider);
    slider.setValue (slider.getDoubleClickReturnValue(), juce::sendNotificationSync);
}

void NalvoControlKnobBase::showControlMenu()
{
    StylizedMenu menu;
    menu.addItem (1, "Reset Value");
    // The menu answers later, when the knob may be gone, so the callback holds a pointer that
    // turns null on deletion.
    juce::Component::SafePointer<NalvoControlKnobBase> safeThis (this);
    menu.showMenuAsync (StylizedMenu::optionsFor (&slider),
                        [safeThis] (int result) { applyControlMenuResult (safeThis, result); });
}

void NalvoControlKnobBase::applyControlMenuResult (juce::Component::SafePointer<NalvoControlKnobBase> knob, int result)
{
    if (knob != nullptr && result == 1)
        knob->resetValueToDefault();
}

//==============================================================================
void NalvoControlKnobBase::PrimarySlider::mouseDown (const juce::MouseEvent& e)
{
    modulationGestureActive = false;
    sliderGestureActive = false;

    // The right button only ever opens the menu: it never drags.
    if (e.mods.isRightButtonDown())
    {
        owner.showControlMenu();
        return;
    }

    if (! e.mods.isLeftButtonDown())
        return;

    // Alt is tested before Ctrl, so a press with both is an Alt click. Neither flag is set on that
    // path, and the rest of the press is ignored.
    if (e.mods.isAltDown())
    {
        owner.altClick (e);
        return;
    }

    if (e.mods.isCtrlDown())
    {
        // A refusal leaves both flags false: the press then does nothing and does not fall back to
        // a value drag.
        modulationGestureActive = owner.beginModulationGesture (e);
        return;
    }

    sliderGestureActive = true;
    FineTuneSlider::mouseDown (e);
}

void NalvoControlKnobBase::PrimarySlider::mouseDrag (const juce::MouseEvent& e)
{
    if (modulationGestureActive)
        owner.continueModulationGesture (e);
    else if (sliderGestureActive)
        FineTuneSlider::mouseDrag (e);
}

void NalvoControlKnobBase::PrimarySlider::mouseUp (const juce::MouseEvent& e)
{
    if (modulationGestureActive)
        owner.endModulationGesture (e);
    else if (sliderGestureActive)
        juce::Slider::mouseUp (e);

    // Cleared after the calls above, so an end handler can still ask which gesture was active.
    modulationGestureActive = false;
    sliderGestureActive = false;
}

void NalvoControlKnobBase::PrimarySlider::endSliderGesture()
{
    if (! sliderGestureActive)
        return;

    // Cleared before the release, so a nested call returns at once, and the remaining drag and
    // release events of this press are ignored.
    sliderGestureActive = false;
    releaseSliderDrag (*this);
}

void NalvoControlKnobBase::PrimarySlider::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (e.mods.isCtrlDown() || e.mods.isAltDown() || e.mods.isRightButtonDown() || ! isEnabled())
        return;

    juce::Slider::mouseDoubleClick (e);
}

void NalvoControlKnobBase::PrimarySlider::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Momentum events would keep turning the knob after the fingers stop, and a wheel turn during
    // a press would interfere with that press's gesture.
    if (wheel.isInertial || e.mods.isAnyMouseButtonDown())
        return;

    if (e.mods.isCtrlDown())
    {
        owner.modulationWheel (wheel.deltaY, e.mods.isShiftDown());
        return;
    }

    const int n = owner.stepCount;

    if (n > 0 && wheel.deltaY != 0.0f)
    {
        const double minimum = getMinimum(), maximum = getMaximum();
        // One event moves one step however large its delta: at 0.5 in 0..1 with n = 5, index 2
        // becomes 3 and the value 0.75. The ends clamp and do not wrap.
        const int index = juce::jlimit (0, n - 1, stepIndexFor (getValue(), minimum, maximum, n) + (wheel.deltaY > 0.0f ? 1 : -1));
        juce::Slider::ScopedDragNotification gesture (*this);
        setValue (valueForStep (index, minimum, maximum, n), juce::sendNotificationSync);
        return;
    }

    FineTuneSlider::mouseWheelMove (e, wheel);
}

double NalvoControlKnobBase::PrimarySlider::snapValue (double attemptedValue, DragMode)
{
    const int n = owner.stepCount;

    if (n <= 0)
        return attemptedValue;

    const double minimum = getMinimum(), maximum = getMaximum();
    // Pulls a dragged value onto the step grid: 6.8 in 0..10 with n = 3 has index floor (1.36 +
    // 0.5) = 1 and becomes 5. A single step pins the slider to its minimum.
    return n == 1 ? minimum : valueForStep (stepIndexFor (attemptedValue, minimum, maximum, n), minimum, maximum, n);
}
} // namespace nalvo
