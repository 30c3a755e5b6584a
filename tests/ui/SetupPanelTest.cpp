/*
 * Checks a SetupPanel on its own, with no editor around it: its start state, its layout, the
 * settings menu it builds and the way a chosen item reaches a callback. Menu content and menu
 * results are tested without opening a popup, by reading the menu from buildSettingsMenu and by
 * passing item ids to handleSettingsMenuResult. The two tests at the end open a real menu and have
 * to pump messages, because it appears and answers asynchronously. The fixture makes a fresh panel
 * for each test, but the theme palette is global, so the fixture has to put it back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "KitTestSupport.h"
#include "ui/editor/SetupPanel.h"

namespace nalvo
{
namespace
{
using namespace test;

// The parts of a popup item that the tests compare, copied out so that they stay usable once the
// iterator is gone. A submenu is kept only as a flag; its own items need a second linesOf call.
struct MenuLine
{
    int id;
    juce::String text;
    bool enabled, ticked, isSubMenu;
};

// Flattens one menu level in display order. Separators are dropped, so an index into the result
// counts real items only, and adding a separator to the panel's menu does not shift the expected
// lines.
std::vector<MenuLine> linesOf (const juce::PopupMenu& menu)
{
    std::vector<MenuLine> lines;

    // The iterator starts in front of the first item, so next() has to succeed before getItem()
    // may be called.
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();

        if (! item.isSeparator)
            lines.push_back ({ item.itemID, item.text, item.isEnabled, item.isTicked, item.subMenu != nullptr });
    }

    return lines;
}

// Returns the submenu of the first item with this text, or null if no item matches or the match
// has no submenu. The pointer belongs to the menu passed in, so that menu must outlive its use.
const juce::PopupMenu* subMenuNamed (const juce::PopupMenu& menu, const juce::String& name)
{
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().text == name)
            return it.getItem().subMenu.get();

    return nullptr;
}

struct SetupPanelTest : ::testing::Test
{
    // The compact size, the same as the first row of the layout test. Mouse positions in the later
    // tests rely on it.
    SetupPanelTest() { panel->setSize (296, 26); }

    // Open menus are dismissed first and the messages pumped afterwards, so that their closing is
    // dealt with here and not during the next test. The palette is shared by the whole process;
    // without the last line the emerald theme of the menu test would leak into later tests. The
    // panel may already be null here, so it is not touched.
    ~SetupPanelTest() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
        nalvoui::applyThemePalette (nalvoui::ThemeId::amber);
    }

    // Held by pointer so that a test can destroy the panel while its menu is still open.
    std::unique_ptr<SetupPanel> panel = std::make_unique<SetupPanel>();
};

TEST_F (SetupPanelTest, StartsWithTheInitPresetAndAllTicksOn)
{
    EXPECT_EQ (panel->name, "SetupPanel");
    EXPECT_EQ (panel->getTooltip(), "Setup: shared theme, interface scale, animation refresh rate, tooltips and settings.");
    EXPECT_EQ (panel->presetSelector.getName(), "Preset selector");
    EXPECT_EQ (panel->presetSelector.getText(), "INIT MATERIAL STUDY");
    EXPECT_FALSE (panel->presetSelector.isMarked());
    EXPECT_TRUE (panel->presetSelector.showButton);
    EXPECT_TRUE (panel->presetSelector.compact);
    EXPECT_EQ (panel->presetSelector.getTooltip(), "Choose or manage presets.");
    EXPECT_EQ (panel->undoButton.kind, 0);
    EXPECT_EQ (panel->redoButton.kind, 1);
    EXPECT_EQ (panel->getScalePercent(), 100);
    EXPECT_EQ (panel->getRefreshRate(), 60);
    EXPECT_TRUE (panel->getTooltipsTick());
    EXPECT_TRUE (panel->getTutorialOnStartupTick());
    EXPECT_TRUE (panel->getCheckForUpdatesTick());

    // The casts give the braced list one element type; three different pointer types would not
    // deduce.
    for (auto* child : { (juce::Component*) &panel->presetSelector, (juce::Component*) &panel->undoButton,
                         (juce::Component*) &panel->redoButton })
        EXPECT_TRUE (child->isVisible() && child->getParentComponent() == panel.get());

    panel->setPresetName ("Glass Rain", true);
    EXPECT_EQ (panel->presetSelector.getText(), "Glass Rain");
    EXPECT_TRUE (panel->presetSelector.isMarked());
}

TEST_F (SetupPanelTest, LayoutInCompactAndNormalBars)
{
    struct Case
    {
        int w, h;
        juce::Rectangle<int> frame, settings, selector, undo, redo;
    };

    // Columns are width, height, then frame, settings, selector, undo and redo. The frame is 58
    // narrower than the bar and stops at 0: 296 gives 238, 500 gives 442. In the first row the
    // gear ends at 31 + 18 = 49, the selector runs from 50 to 226, undo starts at 227 and redo
    // ends at 265, 2 short of the frame's right edge at 267.
    const Case cases[] {
        { 296, 26, { 29, 1, 238, 24 }, { 31, 4, 18, 18 }, { 50, 4, 176, 18 }, { 227, 4, 18, 18 }, { 247, 4, 18, 18 } },
        { 500, 40, { 29, 7, 442, 26 }, { 37, 13, 14, 14 }, { 58, 13, 367, 14 }, { 432, 13, 14, 14 }, { 449, 13, 14, 14 } },
        // A bar too narrow for everything: the settings button takes what there is, the rest gets 0.
        { 70, 26, { 29, 1, 12, 24 }, { 26, 4, 18, 18 }, { 39, 4, 0, 18 }, { 30, 4, 18, 18 }, { 30, 4, 18, 18 } },
        { 0, 0, { 29, 1, 0, 0 }, { 31, 4, 0, 0 }, { 31, 4, 0, 0 }, { 31, 4, 0, 0 }, { 31, 4, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        panel->setSize (c.w, c.h);
        const auto layout = panel->getLayout();
        EXPECT_EQ (layout.frame, c.frame) << c.w << " x " << c.h;
        EXPECT_EQ (layout.settingsButton, c.settings) << c.w << " x " << c.h;
        EXPECT_EQ (layout.selector, c.selector) << c.w << " x " << c.h;
        EXPECT_EQ (layout.undoButton, c.undo) << c.w << " x " << c.h;
        EXPECT_EQ (layout.redoButton, c.redo) << c.w << " x " << c.h;
        // The child components must sit where getLayout says; otherwise painting and clicking
        // would disagree.
        EXPECT_EQ (panel->presetSelector.getBounds(), c.selector);
        EXPECT_EQ (panel->undoButton.getBounds(), c.undo);
        EXPECT_EQ (panel->redoButton.getBounds(), c.redo);

        // An image needs at least one pixel each way, hence the jmax for the 0 x 0 row. Nothing is
        // compared afterwards: the paint only has to get through at this size.
        juce::Image image (juce::Image::ARGB, juce::jmax (c.w, 1), juce::jmax (c.h, 1), true);
        juce::Graphics g (image);
        panel->paintEntireComponent (g, false);
    }
}

TEST_F (SetupPanelTest, MenuItemsTicksAndTheDisabledVersionLine)
{
    // These values all differ from the start state, so the ticks checked below can only come from
    // the panel's current values and not from fixed defaults.
    panel->setTooltipsTick (false);
    panel->setRefreshRate (30);
    panel->setScalePercent (150);
    nalvoui::applyThemePalette (nalvoui::ThemeId::emerald);

    const auto menu = panel->buildSettingsMenu();
    // Items in display order, which is not id order: 16 stands before 15. The submenu parents
    // carry id 0, JUCE's result for "nothing chosen", so they can never be mistaken for a command.
    // Tooltips is unticked because it was switched off above.
    const std::vector<MenuLine> expected {
        { 0, "Theme (all instances)", true, false, true },
        { 0, "Scale", true, false, true },
        { 0, "Animation Refresh Rate", true, false, true },
        { 12, "Tooltips", true, false, false },
        { 13, "Tutorial on startup", true, true, false },
        { 14, "Open tutorial...", true, false, false },
        { 16, "Show Manual", true, false, false },
        { 15, "Check for updates on startup", true, true, false },
        { 10, "Save Settings", true, false, false },
        { 20, "Version v1.0.0", false, false, false },
    };

    const auto lines = linesOf (menu);
    // Fatal on purpose, because the loop below uses the same index for both lists.
    ASSERT_EQ (lines.size(), expected.size());

    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ (lines[i].id, expected[i].id) << i;
        EXPECT_EQ (lines[i].text, expected[i].text) << i;
        EXPECT_EQ (lines[i].enabled, expected[i].enabled) << i;
        EXPECT_EQ (lines[i].ticked, expected[i].ticked) << i;
        EXPECT_EQ (lines[i].isSubMenu, expected[i].isSubMenu) << i;
    }

    const auto* theme = subMenuNamed (menu, "Theme (all instances)");
    ASSERT_NE (theme, nullptr);
    const auto themeLines = linesOf (*theme);
    ASSERT_EQ (themeLines.size(), 2u);
    EXPECT_EQ (themeLines[0].id, 1);
    EXPECT_EQ (themeLines[0].text, "Amber");
    EXPECT_FALSE (themeLines[0].ticked);
    EXPECT_TRUE (themeLines[1].ticked); // the shared theme, not a member of the panel

    const auto* scale = subMenuNamed (menu, "Scale");
    ASSERT_NE (scale, nullptr);
    const auto scaleLines = linesOf (*scale);
    ASSERT_EQ (scaleLines.size(), 6u);
    const char* percents[] { "75%", "100%", "125%", "150%", "175%", "200%" };

    // Ids run from 100 in steps of 25 percent, so index 3 is id 103 and 75 + 3 * 25 = 150, the
    // scale set above.
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (scaleLines[(size_t) i].id, 100 + i);
        EXPECT_EQ (scaleLines[(size_t) i].text, percents[i]);
        EXPECT_EQ (scaleLines[(size_t) i].ticked, i == 3);
    }

    const auto* refresh = subMenuNamed (menu, "Animation Refresh Rate");
    ASSERT_NE (refresh, nullptr);
    const auto refreshLines = linesOf (*refresh);
    ASSERT_EQ (refreshLines.size(), 2u);
    EXPECT_EQ (refreshLines[0].id, 200);
    EXPECT_EQ (refreshLines[0].text, "30 Hz");
    EXPECT_TRUE (refreshLines[0].ticked);
    EXPECT_EQ (refreshLines[1].id, 201);
    EXPECT_FALSE (refreshLines[1].ticked);
}

TEST_F (SetupPanelTest, EveryChoiceReachesItsCallback)
{
    // Callbacks log themselves as text with their argument, so one comparison proves both which
    // one ran and that no other ran with it.
    std::vector<juce::String> calls;
    panel->setOnThemeChosen ([&] (nalvoui::ThemeId id) { calls.push_back ("theme " + juce::String ((int) id)); });
    panel->setOnScaleChosen ([&] (int p) { calls.push_back ("scale " + juce::String (p)); });
    panel->setOnRefreshRateChosen ([&] (int hz) { calls.push_back ("refresh " + juce::String (hz)); });
    panel->setOnTooltipsChanged ([&] (bool on) { calls.push_back ("tooltips " + juce::String ((int) on)); });
    panel->setOnTutorialOnStartupChanged ([&] (bool on) { calls.push_back ("startup " + juce::String ((int) on)); });
    panel->setOnCheckForUpdatesChanged ([&] (bool on) { calls.push_back ("updates " + juce::String ((int) on)); });
    panel->setOnOpenTutorial ([&] { calls.push_back ("tutorial"); });
    panel->setOnShowManual ([&] { calls.push_back ("manual"); });
    panel->setOnSaveSettings ([&] { calls.push_back ("save"); });

    struct Case
    {
        int id;
        const char* call;
    };

    // The order matters, because the panel keeps its state between rows. Tooltips start on, so the
    // first 12 reports 0 and the second reports 1. A null call means that no callback may run: 0
    // is a dismissed menu, 20 the version line, 11 an unused id, and 99 and 106 lie just outside
    // the scale range 100..105.
    const Case cases[] {
        { 1, "theme 1" },    { 2, "theme 2" },     { 100, "scale 75" },   { 105, "scale 200" },
        { 200, "refresh 30" }, { 201, "refresh 60" }, { 12, "tooltips 0" }, { 12, "tooltips 1" },
        { 13, "startup 0" }, { 15, "updates 0" },  { 14, "tutorial" },    { 16, "manual" },
        { 10, "save" },      { 0, nullptr },       { 20, nullptr },       { 11, nullptr },
        { 106, nullptr },    { 99, nullptr },
    };

    for (const auto& c : cases)
    {
        calls.clear();
        panel->handleSettingsMenuResult (c.id);

        if (c.call == nullptr)
            EXPECT_TRUE (calls.empty()) << c.id;
        else
            EXPECT_EQ (calls, std::vector<juce::String> { c.call }) << c.id;
    }

    // Choosing a scale leaves its tick alone until the editor stores the new scale.
    EXPECT_EQ (panel->getScalePercent(), 100);
    // Index 3 is the 150% line. The menu is a temporary that lives until the end of the full
    // expression, which is long enough for the submenu pointer taken from it.
    panel->setScalePercent (150);
    EXPECT_TRUE (linesOf (*subMenuNamed (panel->buildSettingsMenu(), "Scale"))[3].ticked);
    // Unlike the scale, these values are stored by the panel itself: two toggles cancel out, and
    // the last rate chosen was 60.
    EXPECT_TRUE (panel->getTooltipsTick());
    EXPECT_EQ (panel->getRefreshRate(), 60);
}

// No callback is set in this test, so the handler has to cope with every one of them missing and
// still update the values it owns.
TEST_F (SetupPanelTest, EmptyCallbacksStillMoveTheTicks)
{
    panel->handleSettingsMenuResult (12);
    panel->handleSettingsMenuResult (13);
    panel->handleSettingsMenuResult (15);
    panel->handleSettingsMenuResult (200);

    // These ids only notify and own no tick in the panel, so the checks below also prove that they
    // leave the four values alone.
    for (int id : { 1, 100, 14, 16, 10 })
        panel->handleSettingsMenuResult (id);

    EXPECT_FALSE (panel->getTooltipsTick());
    EXPECT_FALSE (panel->getTutorialOnStartupTick());
    EXPECT_FALSE (panel->getCheckForUpdatesTick());
    EXPECT_EQ (panel->getRefreshRate(), 30);
}

TEST_F (SetupPanelTest, HistoryButtonsFollowTheHistory)
{
    // Arguments are can undo, can redo, undo name, redo name. An empty name with history available
    // gives the bare word, as "Redo" below.
    panel->setHistoryState (false, false, {}, {});
    EXPECT_FALSE (panel->undoButton.isEnabled());
    EXPECT_FALSE (panel->redoButton.isEnabled());
    EXPECT_EQ (panel->undoButton.getTooltip(), "Nothing to undo");
    EXPECT_EQ (panel->redoButton.getTooltip(), "Nothing to redo");

    panel->setHistoryState (true, true, "Adjust Output Gain", {});
    EXPECT_TRUE (panel->undoButton.isEnabled());
    EXPECT_TRUE (panel->redoButton.isEnabled());
    EXPECT_EQ (panel->undoButton.getTooltip(), "Undo Adjust Output Gain");
    EXPECT_EQ (panel->redoButton.getTooltip(), "Redo");

    // A name without the history to go with it is not shown.
    panel->setHistoryState (false, true, "Stale", "Paste Material");
    EXPECT_EQ (panel->undoButton.getTooltip(), "Nothing to undo");
    EXPECT_EQ (panel->redoButton.getTooltip(), "Redo Paste Material");

    int undos = 0;
    panel->setOnUndo ([&] { ++undos; });
    panel->setHistoryState (true, false, {}, {});
    // Called directly, so the callback runs before the next line and no messages need pumping.
    panel->undoButton.onClick();
    EXPECT_EQ (undos, 1);
}

TEST_F (SetupPanelTest, GearPressOpensTheMenuAndItsAnswerTogglesTooltips)
{
    // Empty means the callback never ran, which a plain bool could not tell apart from a call with
    // false.
    std::optional<bool> tooltips;
    panel->setOnTooltipsChanged ([&] (bool on) { tooltips = on; });

    // In the compact bar the gear is (31, 4, 18, 18), so its centre is (40, 13). The point (150,
    // 2) lies inside the frame, which starts at y 1, but above the gear and the selector, which
    // start at y 4.
    const auto gear = panel->getLayout().settingsButton.getCentre().toFloat();
    panel->mouseDown (mouseEvent (*panel, { 150.0f, 2.0f }, leftButton)); // on the frame, not the gear
    // A menu opened by mistake would only show up after messages have run, so the null check needs
    // this pump.
    pumpMessages();
    EXPECT_EQ (findOpenMenu(), nullptr);

    panel->mouseDown (mouseEvent (*panel, gear, leftButton));
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    // The argument is the position in the menu, not the item id, which is 12 for this line.
    ASSERT_TRUE (chooseOpenMenuItem (4)); // three submenus, then "Tooltips"
    pumpMessagesUntil ([&] { return tooltips.has_value(); });
    EXPECT_EQ (tooltips, std::optional<bool> (false));
}

// The menu outlives the panel here, and its result is delivered later through the message loop.
// The test passes if that delivery runs without using the panel, so there is no value left to
// compare.
TEST_F (SetupPanelTest, AnAnswerAfterThePanelIsGoneIsDropped)
{
    panel->showSettingsMenu ({ 10, 10 });
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    panel.reset();
    ASSERT_TRUE (chooseOpenMenuItem (4));
    pumpMessages(); // must not reach the destroyed panel
    SUCCEED();
}
} // namespace
} // namespace nalvo
