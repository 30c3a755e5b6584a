/*
 * Shows one choice of a list as a stepper field and turns clicks, drags, wheel moves and a menu
 * into selections. The hidden combo box is the one place where the choice is kept. The gestures go
 * through selectIndex(), whose synchronous notification reaches attached listeners and this
 * component, which then repaints. A press in the middle zone sets `pressed`, and mouseDrag() and
 * mouseUp() act only while it is set.
 */
#include "ui/kit/NalvoModeSwitch.h"

#include <cmath>

#include "ui/kit/KitIcons.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
namespace
{
constexpr int pixelsPerChoice = 11;
}

NalvoModeSwitch::NalvoModeSwitch (juce::String name, juce::StringArray choices)
{
    setName (name);
    choiceBox.setName (name);
    // Item ids start at 1 because a combo box reserves 0 for no selection.
    choiceBox.addItemList (choices, 1);
    choiceBox.setSelectedItemIndex (0, juce::dontSendNotification);
    choiceBox.addListener (this);
    // Added without being made visible: paint() draws its text instead.
    addChildComponent (choiceBox);
}

NalvoModeSwitch::~NalvoModeSwitch()
{
    choiceBox.removeListener (this);
}

void NalvoModeSwitch::setActive (bool shouldBeActive)
{
    if (active == shouldBeActive)
        return;

    active = shouldBeActive;
    repaint();
}

void NalvoModeSwitch::setCutoutStyle (bool shouldUseCutout)
{
    if (cutoutStyle == shouldUseCutout)
        return;

    cutoutStyle = shouldUseCutout;
    repaint();
}

void NalvoModeSwitch::selectIndex (int index)
{
    const int n = choiceBox.getNumItems();

    if (n <= 0)
        return;

    // The inner remainder keeps the sign of the index, so n is added before the second one. With
    // four items -1 gives 3, 4 gives 0 and -6 gives 2.
    choiceBox.setSelectedItemIndex ((n + index % n) % n, juce::sendNotificationSync);
}

void NalvoModeSwitch::showChoiceMenu()
{
    juce::Component::SafePointer<NalvoModeSwitch> safeThis (this);
    StylizedMenu::fromComboBox (choiceBox)
        .showMenuAsync (StylizedMenu::optionsFor (this),
                        [safeThis] (int result)
                        {
                            // A result of 0 means the menu was dismissed. Other results are
                            // 1-based, hence the subtraction.
                            if (safeThis != nullptr && result > 0)
                                safeThis->selectIndex (result - 1);
                        });
}

void NalvoModeSwitch::paint (juce::Graphics& g)
{
    const auto layout = nalvoui::stepperFieldLayout (getLocalBounds(), true);
    nalvoui::drawStepperField (this, g, layout, choiceBox.getText(), juce::Font (10.0f, juce::Font::bold),
                               active && isEnabled(), cutoutStyle);
}

void NalvoModeSwitch::resized()
{
    choiceBox.setBounds (getLocalBounds());
}

void NalvoModeSwitch::mouseDown (const juce::MouseEvent& e)
{
    pressed = false;

    if (! isEnabled())
        return;

    if (e.mods.isRightButtonDown())
    {
        showChoiceMenu();
        return;
    }

    if (! e.mods.isLeftButtonDown() || e.mods.isCtrlDown())
        return;

    // The arrow boxes double as the mouse zones.
    const auto layout = nalvoui::stepperFieldLayout (getLocalBounds(), true);
    const int current = choiceBox.getSelectedItemIndex();
    const float x = e.position.x;

    if (x < (float) layout.leftArrow.getRight())
    {
        selectIndex (current - 1);
    }
    else if (x >= (float) layout.rightArrow.getX())
    {
        selectIndex (current + 1);
    }
    else
    {
        pressed = true;
        moved = false;
        // With nothing selected the index is -1, and the drag then counts from the first item.
        dragStartIndex = juce::jmax (current, 0);
        dragLastSteps = 0;
    }
}

void NalvoModeSwitch::mouseDrag (const juce::MouseEvent& e)
{
    if (! pressed)
        return;

    const auto offset = e.getOffsetFromDragStart();
    // The axis with the larger offset decides, and y is negated because it grows downwards. An
    // offset of (30, -8) gives 30 / 11, rounded to 3 steps.
    const int delta = std::abs (offset.y) < std::abs (offset.x) ? offset.x : -offset.y;
    const int steps = (int) std::lround ((double) delta / pixelsPerChoice);

    if (e.mouseWasDraggedSinceMouseDown())
        moved = true;

    if (steps != dragLastSteps)
    {
        moved = true;
        dragLastSteps = steps;
        // Steps count from the index at the press, not from the last one, so dragging back to the
        // start restores the original choice.
        selectIndex (dragStartIndex + steps);
    }
}

void NalvoModeSwitch::mouseUp (const juce::MouseEvent& e)
{
    if (! pressed)
        return;

    pressed = false;

    if (! moved && getLocalBounds().contains (e.getPosition()))
        selectIndex (choiceBox.getSelectedItemIndex() + 1);
}

void NalvoModeSwitch::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // Inertial events are skipped, so the list doesn't run on after the fingers have left the
    // trackpad.
    if (! isEnabled() || wheel.isInertial)
        return;

    float d = wheel.deltaY != 0.0f ? wheel.deltaY : wheel.deltaX;

    if (wheel.isReversed)
        d = -d;

    if (d != 0.0f)
        selectIndex (choiceBox.getSelectedItemIndex() + (d > 0.0f ? 1 : -1));
}
} // namespace nalvo
