/*
 * Turns mouse events into slider edits in two layers. The lower one tracks a virtual pointer that
 * moves slower than the real one while Shift is held, and passes that pointer to the framework
 * slider. The upper one decides on each press whether it may edit the value and keeps the answer
 * in `dragArmed`, which then gates the drag and the release. Code can also close an open drag, by
 * sending the framework slider a made-up mouse-up.
 */
#include "ui/kit/PanelFrame.h"

#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
void releaseSliderDrag (juce::Slider& slider)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent release (juce::Desktop::getInstance().getMainMouseSource(), {}, juce::ModifierKeys(), 0.0f,
                                    0.0f, 0.0f, 0.0f, 0.0f, &slider, &slider, now, {}, now, 1, false);
    // The qualified call skips the overrides, so the release arrives even though `endValueDrag`
    // has already cleared `dragArmed`.
    slider.juce::Slider::mouseUp (release);
}

FineTuneSlider::FineTuneSlider()
{
    // Ctrl and Alt drags belong to modulation and polarity, never to velocity mode.
    setVelocityModeParameters (1.0, 1, 0.0, false);
}

void FineTuneSlider::mouseDown (const juce::MouseEvent& e)
{
    // Both points restart at the press, or the first drag step would include the distance from the
    // previous gesture.
    lastMousePosition = virtualPosition = e.position;
    juce::Slider::mouseDown (e);
}

void FineTuneSlider::mouseDrag (const juce::MouseEvent& e)
{
    const float factor = e.mods.isShiftDown() ? 0.1f : 1.0f;
    // Press at y 100 and drag to 90 with Shift: the virtual y is 99. Let go of Shift and drag to
    // 80: it is 89.
    virtualPosition += (e.position - lastMousePosition) * factor;
    lastMousePosition = e.position;

    if (isEnabled())
        juce::Slider::mouseDrag (e.withNewPosition (virtualPosition));
}

void FineTuneSlider::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    auto details = wheel;

    if (e.mods.isShiftDown())
    {
        // Both axes shrink alike, so the slider still picks the same dominant axis.
        details.deltaX *= 0.1f;
        details.deltaY *= 0.1f;
    }

    juce::Slider::mouseWheelMove (e, details);
}

//==============================================================================
void ValueSlider::mouseDown (const juce::MouseEvent& e)
{
    // Cleared first, so that each early return below leaves the following drag and release
    // ignored.
    dragArmed = false;

    if (e.mods.isRightButtonDown())
    {
        StylizedMenu menu;
        menu.addItem (1, "Reset value");
        // The menu answers later, when the slider may be gone; the reset callback is copied now
        // for the same reason.
        juce::Component::SafePointer<ValueSlider> safeThis (this);
        menu.showMenuAsync (StylizedMenu::optionsFor (this),
                            [safeThis, reset = resetCallback] (int result) { applyResetChoice (safeThis, reset, result); });
        return;
    }

    if (e.mods.isCtrlDown() || ! e.mods.isLeftButtonDown())
        return;

    dragArmed = true;
    FineTuneSlider::mouseDown (e);
}

void ValueSlider::applyResetChoice (juce::Component::SafePointer<ValueSlider> slider, const std::function<void()>& reset,
                                    int result)
{
    // 0 means the menu was dismissed.
    if (result != 1 || slider == nullptr)
        return;

    if (reset)
    {
        reset();
        return;
    }

    // One begin/end pair, so that a parameter attachment records a single undoable change.
    juce::Slider::ScopedDragNotification gesture (*slider);
    slider->setValue (slider->getDoubleClickReturnValue(), juce::sendNotificationSync);
}

void ValueSlider::mouseDrag (const juce::MouseEvent& e)
{
    if (dragArmed)
        FineTuneSlider::mouseDrag (e);
}

void ValueSlider::mouseUp (const juce::MouseEvent& e)
{
    if (dragArmed)
        juce::Slider::mouseUp (e);

    dragArmed = false;
}

void ValueSlider::endValueDrag()
{
    if (! dragArmed)
        return;

    // Cleared before the release, so the real mouse-up that follows does not end the gesture a
    // second time.
    dragArmed = false;
    releaseSliderDrag (*this);
}

void ValueSlider::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (e.mods.isCtrlDown() || e.mods.isRightButtonDown() || ! isEnabled())
        return;

    juce::Slider::mouseDoubleClick (e);
}

void ValueSlider::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (e.mods.isCtrlDown() || wheel.isInertial || e.mods.isAnyMouseButtonDown())
        return;

    FineTuneSlider::mouseWheelMove (e, wheel);
}
} // namespace nalvo
