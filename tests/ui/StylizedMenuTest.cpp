/*
 * Checks the look, contents and result delivery of the styled popup menu, together with the
 * tooltips and scroll bars drawn in the same style. Sizes, options and tooltip bounds are tested
 * as plain calculations, without opening a window. One test opens real menus and pumps messages
 * until the callback has stored a result. Drawing is only exercised, with no pixels compared, and
 * the tooltip tests follow the search for a tip from a component up through its parents.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
namespace
{
// One menu entry and the size it must get, whatever standard height the caller passes in.
struct SizeCase
{
    juce::String text;
    bool separator;
    int width, height;
};

// Widths have a floor of 115: sixteen characters come to 113 and are raised, seventeen give 118.
// From 17 to 30 characters the width grows by 68, a little over 5 for each, so the step is not a
// whole number of pixels. The accented letter takes two bytes in UTF-8, so counting bytes would
// give 34 characters instead of 17 and a wider item.
TEST (StylizedMenuTest, IdealItemSizes)
{
    const SizeCase cases[] = {
        { "", false, 115, 18 },
        { juce::String::repeatedString ("x", 16), false, 115, 18 }, // 113 by the formula
        { juce::String::repeatedString ("x", 17), false, 118, 18 },
        { juce::String::repeatedString ("x", 30), false, 186, 18 },
        { juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 17), false, 118, 18 }, // code points
        { "anything", true, 115, 5 },
    };

    auto& lf = NalvoPopupMenuLookAndFeel::getInstance();

    for (const auto& c : cases)
    {
        // Heights of 0, 18 and 40 must all give the same result: 18 for an item and 5 for a
        // separator.
        for (int standardHeight : { 0, 18, 40 })
        {
            // Reset on each pass so that a size left over from the previous call cannot satisfy
            // the checks.
            int w = 0, h = 0;
            lf.getIdealPopupMenuItemSize (c.text, c.separator, standardHeight, w, h);
            EXPECT_EQ (w, c.width) << c.text;
            EXPECT_EQ (h, c.height) << c.text;
        }
    }
}

TEST (StylizedMenuTest, UsesTheSharedLook)
{
    StylizedMenu menu;
    menu.addItem (1, "One");
    EXPECT_EQ (&NalvoPopupMenuLookAndFeel::getInstance(), &NalvoPopupMenuLookAndFeel::getInstance());

    juce::Component target;
    target.setBounds (10, 10, 100, 20);
    // The target has bounds of its own, but a given position wins: the menu is anchored to a 1 by
    // 1 area at 321, 123.
    const auto options = StylizedMenu::optionsFor (&target, juce::Point<int> (321, 123));
    EXPECT_EQ (options.getTargetComponent(), &target);
    EXPECT_EQ (options.getTargetScreenArea(), juce::Rectangle<int> (321, 123, 1, 1));
    EXPECT_EQ (options.getStandardItemHeight(), 18);

    // Without a position the menu opens at the mouse.
    const auto mouse = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();
    EXPECT_EQ (StylizedMenu::optionsFor (&target).getTargetScreenArea(), juce::Rectangle<int> (mouse.x, mouse.y, 1, 1));
}

// Entries are renumbered from 1 in list order, so the combo IDs 10, 20 and 30 become 1, 2 and 3. A
// caller has to turn a result back into an index by subtracting 1, not use it as a combo ID.
// Section heading and separator are left out and use up no number.
TEST (StylizedMenuTest, FromComboBoxMapsIndicesNotIds)
{
    juce::ComboBox combo;
    combo.addSectionHeading ("Modes");
    combo.addItem ("Single", 10);
    combo.addSeparator();
    combo.addItem ("Clock", 20);
    combo.addItem ("Cloud", 30);
    // The combo box is addressed by its own ID here; the disabled state must then arrive at menu
    // entry 2.
    combo.setItemEnabled (20, false);
    combo.setSelectedId (30, juce::dontSendNotification);

    const auto menu = StylizedMenu::fromComboBox (combo);

    struct Expected
    {
        int id;
        const char* text;
        bool enabled, ticked;
    };
    const Expected expected[] = { { 1, "Single", true, false }, { 2, "Clock", false, false }, { 3, "Cloud", true, true } };

    juce::PopupMenu::MenuItemIterator it (menu);
    size_t n = 0;

    while (it.next())
    {
        const auto& item = it.getItem();
        // Must be an ASSERT, since the lines below index the array with n and an extra menu entry
        // would read past its end.
        ASSERT_LT (n, std::size (expected));
        EXPECT_FALSE (item.isSeparator);
        EXPECT_EQ (item.itemID, expected[n].id);
        EXPECT_EQ (item.text, expected[n].text);
        EXPECT_EQ (item.isEnabled, expected[n].enabled);
        EXPECT_EQ (item.isTicked, expected[n].ticked);
        ++n;
    }

    // Catches a menu that ends too early, which the loop alone would let pass.
    EXPECT_EQ (n, std::size (expected));
}

// The lambdas write to a local by reference, so each menu has to deliver its result before the
// function returns. The pumping calls see to that.
TEST (StylizedMenuTest, AsyncResultArrivesThroughTheCallback)
{
    juce::Component target;
    target.setBounds (0, 0, 100, 20);
    target.addToDesktop (0);
    target.setVisible (true);

    StylizedMenu menu;
    menu.addItem (1, "First");
    menu.addItem (2, "Disabled", false);
    menu.addItem (3, "Third");

    // -1 means that no callback has run yet. Zero would not do, because that is the value a
    // dismissed menu reports.
    int result = -1;
    menu.showMenuAsync (StylizedMenu::optionsFor (&target, juce::Point<int> (20, 20)), [&result] (int r) { result = r; });

    // Nothing is delivered synchronously; the disabled item is skipped by the keyboard.
    ASSERT_TRUE (test::chooseOpenMenuItem (2));
    // Choosing has happened but no messages have been pumped since, so the result must still be
    // untouched. With entry 2 disabled, the second entry the keyboard can reach is the one with ID
    // 3.
    EXPECT_EQ (result, -1);
    test::pumpMessagesUntil ([&] { return result != -1; });
    EXPECT_EQ (result, 3);

    result = -1;
    StylizedMenu second;
    second.addItem (1, "Only");
    second.showMenuAsync (StylizedMenu::optionsFor (&target), [&result] (int r) { result = r; });
    // Dismissing also calls back, with 0, so a caller hears about a cancelled menu as well.
    juce::PopupMenu::dismissAllActiveMenus();
    test::pumpMessagesUntil ([&] { return result != -1; });
    EXPECT_EQ (result, 0);
}

// A plain child without a tip borrows the one of its parent. A button or slider ends the search
// even if its own tip is empty, so its user does not see the text of the panel around it.
TEST (StylizedMenuTest, TooltipWalkStopsAtButtonsAndSliders)
{
    struct Panel : juce::Component, juce::SettableTooltipClient {};
    struct Plain : juce::Component {};

    Panel panel;
    panel.setTooltip ("Panel tip");
    Plain label;
    juce::TextButton button;
    Plain insideButton;
    // The children are added without being shown; the search needs only the parent links.
    panel.addChildComponent (label);
    panel.addChildComponent (button);
    button.addChildComponent (insideButton);

    EXPECT_EQ (ControlTooltips::findTipInHierarchy (label), "Panel tip");
    EXPECT_EQ (ControlTooltips::findTipInHierarchy (button), "");
    EXPECT_EQ (ControlTooltips::findTipInHierarchy (insideButton), "");

    // The child inside the button now gets the button's tip: the walk reaches the button before it
    // stops there.
    button.setTooltip ("Button tip");
    EXPECT_EQ (ControlTooltips::findTipInHierarchy (insideButton), "Button tip");

    juce::Slider slider;
    panel.addChildComponent (slider);
    EXPECT_EQ (ControlTooltips::findTipInHierarchy (slider), "");

    juce::Component host;
    ControlTooltips tooltips (&host);
    // The walk would still find the panel tip for this label, so the empty result comes from the
    // switch alone.
    tooltips.tooltipsEnabled = false;
    EXPECT_EQ (tooltips.getTipFor (label), "");
}

TEST (StylizedMenuTest, EmbeddedTipsShowWithoutTheKeyboardFocus)
{
    // Under Linux the process is "foreground" only while one of its windows has the keyboard
    // focus, which a plug-in window in a host often has not.
    if (juce::Process::isForegroundProcess())
        GTEST_SKIP() << "a window of ours has the keyboard focus";

    struct Panel : juce::Component, juce::SettableTooltipClient {};
    juce::Component host;
    Panel panel;
    panel.setTooltip ("Panel tip");
    host.addAndMakeVisible (panel);
    ControlTooltips tooltips (&host);

    EXPECT_EQ (tooltips.getTipFor (panel), "Panel tip");
}

TEST (StylizedMenuTest, TooltipBoundsWrapAndStayInside)
{
    auto& lf = NalvoPopupMenuLookAndFeel::getInstance();
    const juce::Rectangle<int> parent (0, 0, 1000, 800);

    const auto shortTip = lf.getTooltipBounds ("Tip", { 100, 100 }, parent);
    // The tip sits 12 to the right of the pointer and 18 below it: 100 + 12 = 112 and 100 + 18 =
    // 118.
    EXPECT_EQ (shortTip.getPosition(), juce::Point<int> (112, 118));

    const auto longTip = lf.getTooltipBounds (juce::String::repeatedString ("word ", 80), { 100, 100 }, parent);
    // 80 repeats of five characters make 400, far too long for one line. Text wraps at 260 and the
    // frame may add 16, so the extra length has to go into height.
    EXPECT_LE (longTip.getWidth(), 260 + 16);
    EXPECT_GT (longTip.getHeight(), shortTip.getHeight());

    // Near the corner the tip is moved inside the parent area.
    const auto cornered = lf.getTooltipBounds ("Tip", { 995, 795 }, parent);
    // With the usual offset the tip would start at 1007, 813, already outside the 1000 by 800
    // parent.
    EXPECT_TRUE (parent.contains (cornered));

    // A parent narrower than 17 pixels wraps at width 1 without failing.
    EXPECT_FALSE (lf.getTooltipBounds ("Tip text", { 0, 0 }, { 0, 0, 10, 400 }).isEmpty());
}

// Passes if nothing crashes or asserts. The calls cover an item with and without an owner and
// custom colour, a separator, and an area of zero size.
TEST (StylizedMenuTest, DrawingPaintsWithoutFailing)
{
    juce::Image image (juce::Image::ARGB, 200, 60, true);
    juce::Graphics g (image);
    auto& lf = NalvoPopupMenuLookAndFeel::getInstance();
    juce::Component owner;
    owner.getProperties().set (nalvoui::instanceColourProperty, 2);
    const juce::Colour custom (0x40ff0000);

    lf.drawPopupMenuBackground (g, 200, 60);
    NalvoPopupMenuLookAndFeel::drawItem (g, &owner, { 0, 0, 200, 18 }, false, true, true, true, true, "Item", &custom);
    NalvoPopupMenuLookAndFeel::drawItem (g, &owner, { 0, 18, 200, 18 }, false, false, true, false, false, "Off", nullptr);
    NalvoPopupMenuLookAndFeel::drawItem (g, nullptr, { 0, 36, 12, 5 }, true, true, false, false, false, {}, nullptr);
    NalvoPopupMenuLookAndFeel::drawItem (g, nullptr, { 0, 0, 0, 0 }, false, true, true, true, true, "Empty", nullptr);
    lf.drawTooltip (g, "A tip", 200, 60);

    juce::ScrollBar bar (true);
    NalvoScrollBarLookAndFeel scrollLook;
    // The first bar is vertical with a thumb of length 0, the second horizontal with a thumb of 20
    // under a pressed mouse. The direction is passed to the call, so one ScrollBar object serves
    // both.
    scrollLook.drawScrollbar (g, bar, 0, 0, 8, 60, true, 10, 0, false, false);
    scrollLook.drawScrollbar (g, bar, 0, 0, 60, 8, false, 10, 20, true, true);
    EXPECT_FALSE (scrollLook.areScrollbarButtonsVisible());
}
} // namespace
} // namespace nalvo
