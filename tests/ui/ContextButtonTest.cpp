/*
 * Checks a button template that takes right-clicks for itself, as a handler call or a one-item
 * menu, and passes other mouse events to the button class below it. A counting button under the
 * template shows which events got through, and a helper turns a menu into plain values to compare.
 * Mouse events are made and passed in by direct calls. A chosen menu item takes effect later, so
 * those tests run the message loop before they look. Two further tests construct and paint the
 * finished buttons.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "ui/kit/ContextButton.h"

namespace nalvo
{
namespace
{
using test::leftButton;
using test::mouseEvent;
using test::rightButton;

/** Records what reaches the framework button under the template. */
struct ProbeButton : juce::Button
{
    explicit ProbeButton (const juce::String& name) : juce::Button (name) {}
    void paintButton (juce::Graphics&, bool, bool) override {}
    // Each override counts and then forwards, so the framework button still behaves as usual while
    // the test watches.
    void mouseDown (const juce::MouseEvent& e) override { ++downs; juce::Button::mouseDown (e); }
    void mouseDrag (const juce::MouseEvent& e) override { ++drags; juce::Button::mouseDrag (e); }
    void mouseUp (const juce::MouseEvent& e) override { ++ups; juce::Button::mouseUp (e); }
    int downs = 0, drags = 0, ups = 0;
};

using Probe = ContextButton<ProbeButton>;

struct MenuItem
{
    juce::String text;
    bool enabled;
};

std::vector<MenuItem> itemsOf (const juce::PopupMenu& menu)
{
    std::vector<MenuItem> items;
    juce::PopupMenu::MenuItemIterator it (menu);
    while (it.next())
    {
        // 1 is the result that activateChosen takes as a click; 0 is what a dismissed menu gives.
        EXPECT_EQ (it.getItem().itemID, 1);
        EXPECT_FALSE (it.getItem().isTicked);
        items.push_back ({ it.getItem().text, it.getItem().isEnabled });
    }
    return items;
}

TEST (ContextButtonTest, RightClickRunsTheHandlerAndNeverReachesTheButton)
{
    Probe button ("Probe");
    button.setSize (40, 20);
    int handled = 0;
    // One right-button call adds 1 and a call for another button adds 100, so a total of 1 proves
    // both the count and the kind.
    button.onContextMenu = [&handled] (const juce::MouseEvent& e) { handled += e.mods.isRightButtonDown() ? 1 : 100; };

    button.mouseDown (mouseEvent (button, { 5.0f, 5.0f }, rightButton));
    // The drag and the release must be held back like the press, or the button would see the end
    // of a gesture it never saw begin.
    button.mouseDrag (mouseEvent (button, { 8.0f, 5.0f }, rightButton));
    button.mouseUp (mouseEvent (button, { 8.0f, 5.0f }, rightButton));
    EXPECT_EQ (handled, 1);
    EXPECT_EQ ((std::array<int, 3> { button.downs, button.drags, button.ups }), (std::array<int, 3> { 0, 0, 0 }));

    // The next left press is the button's again.
    button.mouseDown (mouseEvent (button, { 5.0f, 5.0f }, leftButton));
    button.mouseDrag (mouseEvent (button, { 6.0f, 5.0f }, leftButton));
    button.mouseUp (mouseEvent (button, { 6.0f, 5.0f }, leftButton));
    EXPECT_EQ ((std::array<int, 3> { button.downs, button.drags, button.ups }), (std::array<int, 3> { 1, 1, 1 }));
    EXPECT_EQ (handled, 1);
}

TEST (ContextButtonTest, MenuTextFallsBackFromTextToNameToActivate)
{
    Probe named ("Name");
    EXPECT_EQ (itemsOf (Probe::makeActivateMenu (named))[0].text, "Name");

    named.setButtonText ("Shown text");
    EXPECT_EQ (itemsOf (Probe::makeActivateMenu (named))[0].text, "Shown text");

    // The JUCE button constructor uses its name as the text too, so the text must be emptied
    // before the fallback to the name can show.
    named.setButtonText ("");
    EXPECT_EQ (itemsOf (Probe::makeActivateMenu (named))[0].text, "Name");

    Probe anonymous ("");
    const auto items = itemsOf (Probe::makeActivateMenu (anonymous));
    ASSERT_EQ (items.size(), 1u);
    EXPECT_EQ (items[0].text, "Activate");
    EXPECT_TRUE (items[0].enabled);

    // Disabled with the button or any parent.
    juce::Component parent;
    // The button itself stays enabled; JUCE's isEnabled() also asks the parents, and that is what
    // disables the item.
    parent.addChildComponent (anonymous);
    parent.setEnabled (false);
    EXPECT_FALSE (itemsOf (Probe::makeActivateMenu (anonymous))[0].enabled);
}

TEST (ContextButtonTest, ChoosingTheItemClicksTheButtonLater)
{
    // Held by pointer so that the test can delete the button before a menu result arrives.
    auto button = std::make_unique<Probe> ("Load");
    button->setSize (60, 20);
    button->addToDesktop (0);
    button->setVisible (true);
    int clicks = 0;
    button->onClick = [&clicks] { ++clicks; };

    button->mouseDown (mouseEvent (*button, { 5.0f, 5.0f }, rightButton));
    button->mouseUp (mouseEvent (*button, { 5.0f, 5.0f }, rightButton));
    ASSERT_TRUE (test::chooseOpenMenuItem (1));
    // Still 0 here: the choice only posts the click, and the message loop has to run to deliver
    // it.
    EXPECT_EQ (clicks, 0);
    test::pumpMessagesUntil ([&] { return clicks > 0; });
    EXPECT_EQ (clicks, 1);
    EXPECT_EQ (button->downs, 0);

    // Dismissing does nothing; a result for a deleted button does nothing.
    Probe::activateChosen (button.get(), 0);
    // The safe pointer turns null when the button is deleted, which is how a late result can tell.
    juce::Component::SafePointer<juce::Button> gone (button.get());
    button.reset();
    Probe::activateChosen (gone, 1);
    test::pumpMessages();
    EXPECT_EQ (clicks, 1);
}

TEST (ContextButtonTest, ToggleInstantiationKeepsToggling)
{
    ContextButton<juce::ToggleButton> toggle ("Solo");
    EXPECT_EQ (toggle.getButtonText(), "Solo");
    // Starts switched on without notification, so a right-click that toggled by mistake would
    // leave it off.
    toggle.setToggleState (true, juce::dontSendNotification);
    toggle.mouseDown (mouseEvent (toggle, { 1.0f, 1.0f }, rightButton));
    toggle.mouseUp (mouseEvent (toggle, { 1.0f, 1.0f }, rightButton));
    juce::PopupMenu::dismissAllActiveMenus();
    test::pumpMessages();
    EXPECT_TRUE (toggle.getToggleState());
}

TEST (NalvoActionButtonTest, ConstructionAndPainting)
{
    NalvoActionButton button ("Don't Save");
    EXPECT_EQ (button.label, "Don't Save");
    EXPECT_EQ (button.getButtonText(), "Don't Save");
    EXPECT_EQ (button.getName(), "Don't Save");
    EXPECT_FALSE (button.getClickingTogglesState());
    button.setSize (120, 28);

    for (bool enabled : { true, false })
    {
        button.setEnabled (enabled);
        // A cleared image for each enabled state, so opacity at the centre (60, 14) of 120 x 28
        // can only come from the painting below.
        juce::Image image (juce::Image::ARGB, 120, 28, true);
        juce::Graphics g (image);
        for (bool highlighted : { false, true })
            for (bool down : { false, true })
                button.paintButton (g, highlighted, down);
        EXPECT_GT (image.getPixelAt (60, 14).getAlpha(), 0);
    }
}

TEST (NalvoHistoryButtonTest, KindsAndPainting)
{
    struct Case
    {
        int kind;
        const char* name;
    };

    // Kind 0 is the undo button; 1 and the out-of-range values 2 and -1 all come out as redo.
    for (const auto& c : { Case { 0, "Undo" }, Case { 1, "Redo" }, Case { 2, "Redo" }, Case { -1, "Redo" } })
    {
        NalvoHistoryButton button (c.kind);
        EXPECT_EQ (button.getName(), c.name) << c.kind;
        EXPECT_FALSE (button.getWantsKeyboardFocus());
        button.setSize (24, 24);
        // Kind 1 is painted disabled and kind 2 pressed, so the four cases also cover those looks.
        button.setEnabled (c.kind != 1);
        juce::Image image (juce::Image::ARGB, 24, 24, true);
        juce::Graphics g (image);
        button.paintButton (g, true, c.kind == 2);
    }
}
} // namespace
} // namespace nalvo
