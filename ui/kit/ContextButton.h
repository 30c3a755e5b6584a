#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
/** A framework button that answers a right click: it runs `onContextMenu` when the owner set
    it, else offers a one-item menu that clicks the button. A right click never presses,
    drags or clicks the button itself. Base is juce::Button or juce::ToggleButton. */
template <typename Base>
class ContextButton : public Base
{
public:
    explicit ContextButton (const juce::String& name = {}) : Base (name) {}

    /** The right-click handler; empty unless the owner sets it. */
    std::function<void (const juce::MouseEvent&)> onContextMenu;

    void mouseDown (const juce::MouseEvent& e) override
    {
        rightClickActive = e.mods.isRightButtonDown();

        if (! rightClickActive)
        {
            Base::mouseDown (e);
            return;
        }

        if (onContextMenu)
        {
            onContextMenu (e);
            return;
        }

        auto menu = makeActivateMenu (*this);
        juce::Component::SafePointer<juce::Button> safeThis (this);
        menu.showMenuAsync (StylizedMenu::optionsFor (this), [safeThis] (int result) { activateChosen (safeThis, result); });
    }

    void mouseDrag (const juce::MouseEvent& e) override
    {
        if (! rightClickActive)
            Base::mouseDrag (e);
    }

    void mouseUp (const juce::MouseEvent& e) override
    {
        if (! rightClickActive)
            Base::mouseUp (e);

        rightClickActive = false;
    }

    /** The menu offered without a handler: item 1, enabled with the button, named after the
        button text, else the component name, else "Activate". */
    static StylizedMenu makeActivateMenu (const juce::Button& button)
    {
        auto text = button.getButtonText();

        if (text.isEmpty())
            text = button.getName();

        if (text.isEmpty())
            text = "Activate";

        StylizedMenu menu;
        menu.addItem (1, text, button.isEnabled(), false);
        return menu;
    }

    /** The menu's result: 1 clicks a button that still exists (the click is posted). */
    static void activateChosen (juce::Component::SafePointer<juce::Button> button, int result)
    {
        if (result == 1 && button != nullptr)
            button->triggerClick();
    }

protected:
    bool rightClickActive = false;
};

/** The flat text button of the dialogs. */
class NalvoActionButton : public ContextButton<juce::Button>
{
public:
    explicit NalvoActionButton (juce::String name);

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    juce::String label;
};

/** The undo (kind 0) and redo (any other kind) button, drawn as the history arrow. */
class NalvoHistoryButton : public ContextButton<juce::Button>
{
public:
    explicit NalvoHistoryButton (int kind);

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    const int kind;
};
} // namespace nalvo
