#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace nalvo
{
/** One choice of a list between "<" and ">" arrows. The arrows step, a click in the middle
    advances, a drag moves one choice per 11 px (right or up), the wheel steps and the right
    button offers the whole list; every step wraps around. The choices live in a hidden
    combo box, so an owner attaches a choice parameter to `choiceBox`. Message thread only. */
class NalvoModeSwitch : public juce::Component, public juce::SettableTooltipClient, private juce::ComboBox::Listener
{
public:
    NalvoModeSwitch (juce::String name, juce::StringArray choices);
    ~NalvoModeSwitch() override;

    void setActive (bool shouldBeActive);
    void setCutoutStyle (bool shouldUseCutout);
    bool isActive() const noexcept { return active; }
    bool usesCutoutStyle() const noexcept { return cutoutStyle; }

    /** Selects item i, wrapped into the list (-1 is the last, n the first), notifying at once. */
    void selectIndex (int index);
    int getSelectedIndex() const { return choiceBox.getSelectedItemIndex(); }

    void showChoiceMenu();

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    juce::ComboBox choiceBox;

private:
    void comboBoxChanged (juce::ComboBox*) override { repaint(); }

    bool active = true;
    bool cutoutStyle = false;
    int dragStartIndex = 0;
    int dragLastSteps = 0;
    bool pressed = false;
    bool moved = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoModeSwitch)
};
} // namespace nalvo
