/*
 * Exercises the row of modulator tabs in a panel: one fixed tab shared by the fixed sources, one
 * tab for each user modulator, and the menus that add, bypass, rename and remove modulators. Tests
 * act on the model, the selection or a tab, call deliver() where the panel has to catch up, and
 * then compare tabs, selection and undo text. Menus are not opened: their entries are read as a
 * list, and result numbers are passed straight to the static apply functions.
 */
#include <gtest/gtest.h>

#include "ModEnginePanelTestSupport.h"

namespace nalvo
{
namespace
{
using namespace test;

struct ModulatorTabsTest : PanelFixture, ::testing::Test
{
    juce::TextButton& plus() { return *findNamed<juce::TextButton> (panel, "Add modulator"); }

    // Sends both halves of the click, since a juce::Button normally reacts on release, and calls
    // the handlers directly without a real mouse.
    void press (juce::Component& c, juce::ModifierKeys mods)
    {
        c.mouseDown (mouseEvent (c, { 5.0f, 5.0f }, mods));
        c.mouseUp (mouseEvent (c, { 5.0f, 5.0f }, mods));
    }
};

TEST_F (ModulatorTabsTest, FreshStateHasTheFixedTabAndOneTabPerUserModulator)
{
    ASSERT_EQ (panel.getTabs().size(), 2u);
    auto& fixed = *panel.getTabs()[0];
    auto& user = *panel.getTabs()[1];

    EXPECT_EQ (fixed.getButtonText(), "M X");
    EXPECT_EQ (fixed.getName(), "Macro");
    EXPECT_EQ (user.getButtonText(), model.getModulatorName (6));
    EXPECT_TRUE (user.getToggleState());
    EXPECT_FALSE (fixed.getToggleState());
    EXPECT_TRUE (plus().isEnabled());
    EXPECT_TRUE ((bool) fixed.getProperties()["modulationTab"]);

    // Without user modulators the fixed tab is the only one and slot 0 is selected.
    model.removeModulator (6);
    deliver();
    ASSERT_EQ (panel.getTabs().size(), 1u);
    EXPECT_EQ (selection.getSelectedSource(), 0);
    EXPECT_TRUE (panel.getTabs()[0]->getToggleState());
    EXPECT_EQ (panel.getTabs()[0]->getButtonText(), "M X");
}

TEST_F (ModulatorTabsTest, TheFixedTabStandsForTheFixedSourceShownLast)
{
    panel.selectSource (3);
    auto& fixed = *panel.getTabs()[0];
    EXPECT_EQ (fixed.getButtonText(), "M 2");
    EXPECT_TRUE (fixed.getToggleState());

    // Selecting a user modulator unticks the fixed tab but leaves its text, as the tab still
    // remembers source 3 for the next click.
    selection.setSelectedSource (6);
    EXPECT_FALSE (fixed.getToggleState());
    EXPECT_EQ (fixed.getButtonText(), "M 2");

    // Starts from another view so that the click has to bring back both the source and view 0.
    panel.setView (1);
    fixed.onClick();
    EXPECT_EQ (selection.getSelectedSource(), 3);
    EXPECT_EQ (panel.getView(), 0);
}

TEST_F (ModulatorTabsTest, ShiftClickTogglesBypassWithoutSelecting)
{
    const int slot = addModulator (0);
    // Another slot is selected so that an unwanted click on this tab would visibly move the
    // selection.
    selection.setSelectedSource (6);
    auto* tab = tabForSlot (slot);
    ASSERT_NE (tab, nullptr);
    bool clicked = false;
    auto click = tab->onClick;
    // The wrapper still calls the original handler, so a click would set the flag and also select
    // as usual.
    tab->onClick = [&] { clicked = true; click(); };

    press (*tab, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::shiftModifier));
    deliver();

    EXPECT_FALSE (clicked);
    EXPECT_EQ (selection.getSelectedSource(), 6);
    EXPECT_TRUE (model.getModulatorConfig (slot).bypassed);
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Bypass Modulator");
    // JUCE keeps alpha in 8 bits: 0.35 * 255 rounds to 89, which reads back as about 0.349, hence
    // the tolerance.
    EXPECT_NEAR (tab->getAlpha(), 0.35f, 0.005f);

    // A right press neither clicks nor selects either.
    press (*tab, rightButton);
    EXPECT_FALSE (clicked);
    EXPECT_EQ (selection.getSelectedSource(), 6);
}

TEST_F (ModulatorTabsTest, WithAllFourteenSlotsInUseNothingMoreCanBeAdded)
{
    // Slot 6 is in use from the start, so seven more fill slots 7 to 13. With i % 6 the types run
    // from 0 to 5 and then 0 again.
    for (int i = 0; i < 7; ++i)
        ASSERT_GE (addModulator (i % 6), 0);

    EXPECT_FALSE (plus().isEnabled());

    for (const auto& item : entriesOf (panel.makeAddModuleMenu()))
        EXPECT_FALSE (item.enabled) << item.text;

    const auto before = selection.getSelectedSource();
    // A result applied with no slot free has nothing to select, so the selection must stay as it
    // was.
    ModEnginePanel::applyAddModuleResult (&panel, 1);
    EXPECT_EQ (selection.getSelectedSource(), before);
}

TEST_F (ModulatorTabsTest, AddingAModuleSelectsItAndItsTabFollows)
{
    const auto menu = entriesOf (panel.makeAddModuleMenu());
    EXPECT_EQ (textsOf (menu), (std::vector<std::string> { "LFO", "Envelope", "Random", "S&H", "EVO Shape", "EVO Random" }));

    ModEnginePanel::applyAddModuleResult (&panel, 2);
    EXPECT_EQ (selection.getSelectedSource(), 7);
    EXPECT_EQ (model.getModulatorConfig (7).shape.trigger, 1);
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Add Shape Module");

    deliver();
    ASSERT_NE (tabForSlot (7), nullptr);
    EXPECT_TRUE (tabForSlot (7)->getToggleState());
    EXPECT_EQ (tabForSlot (7)->getButtonText(), model.getModulatorName (7));

    // 0 is what JUCE reports for a dismissed menu and 7 lies past the six entries, so neither adds
    // anything. The eight are the seven modulators at the start and the one just added.
    ModEnginePanel::applyAddModuleResult (&panel, 0);
    ModEnginePanel::applyAddModuleResult (&panel, 7);
    EXPECT_EQ (model.getActiveModulators().size(), 8u);
}

TEST_F (ModulatorTabsTest, TheModuleMenuOffersRenameAndRemoveOnlyForUserSlots)
{
    const auto fixed = entriesOf (panel.makeModuleMenu (*model.getHandle (0)));
    EXPECT_EQ (textsOf (fixed), std::vector<std::string> { "Bypass Module" });

    // Bypassed before the menu is built, because the entries are a snapshot and carry the tick
    // from that moment.
    model.setModulatorBypassed (6, true);
    const auto user = entriesOf (panel.makeModuleMenu (*model.getHandle (6)));
    EXPECT_EQ (textsOf (user), (std::vector<std::string> { "Bypass Module", "Rename...", "Automatic Name", "Remove" }));
    EXPECT_TRUE (user[0].ticked);
}

TEST_F (ModulatorTabsTest, ModuleMenuResultsActOnlyForAValidHandle)
{
    const int slot = addModulator (1);
    const auto handle = *model.getHandle (slot);
    const auto automatic = model.getModulatorName (slot);

    model.renameModulator (slot, "Swell");
    deliver();
    EXPECT_EQ (tabForSlot (slot)->getButtonText(), "Swell");

    // Results follow the entry order counted from 1: 1 is bypass, 3 the automatic name and 4
    // remove. The automatic name was stored before the rename, so the tab text can be compared
    // with it.
    ModEnginePanel::applyModuleMenuResult (&panel, handle, 3);
    deliver();
    EXPECT_EQ (tabForSlot (slot)->getButtonText(), automatic);
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Rename Modulator");

    ModEnginePanel::applyModuleMenuResult (&panel, handle, 1);
    EXPECT_TRUE (model.getModulatorConfig (slot).bypassed);

    // Selected first, so that the removal has to move the selection, which falls back to slot 0.
    selection.setSelectedSource (slot);
    ModEnginePanel::applyModuleMenuResult (&panel, handle, 4);
    deliver();
    EXPECT_EQ (tabForSlot (slot), nullptr);
    EXPECT_EQ (selection.getSelectedSource(), 0);
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Remove Modulator");

    // The slot is used again: the old handle is stale and its results are ignored.
    addModulator (1);
    // With an empty history, a stale result that still changed the model would give itself away by
    // leaving an undo entry.
    host.undoManager.clearUndoHistory();
    ModEnginePanel::applyModuleMenuResult (&panel, handle, 1);
    ModEnginePanel::applyModuleMenuResult (&panel, handle, 4);
    // Here the handle is current, so the missing panel alone has to stop the removal.
    ModEnginePanel::applyModuleMenuResult (nullptr, *model.getHandle (slot), 4);
    EXPECT_FALSE (model.getModulatorConfig (slot).bypassed);
    EXPECT_TRUE (model.getHandle (slot).has_value());
    EXPECT_TRUE (host.undoManager.getUndoDescriptions().isEmpty());
}

TEST_F (ModulatorTabsTest, AReusedSlotGetsANewTab)
{
    const int slot = addModulator (0);
    auto* oldTab = tabForSlot (slot);
    ASSERT_NE (oldTab, nullptr);
    const auto oldHandle = oldTab->handle;

    // Removing and adding both happen before deliver(), so the panel finds the same slot number in
    // use before and after. The handle is what tells the two modulators apart.
    model.removeModulator (slot);
    ASSERT_EQ (model.addModulatorOfType (2), slot);
    deliver();

    auto* newTab = tabForSlot (slot);
    ASSERT_NE (newTab, nullptr);
    // Handles are compared and not tab pointers, as a new tab could be allocated at the old
    // address.
    EXPECT_NE (newTab->handle, oldHandle);
    EXPECT_EQ (newTab->getButtonText(), model.getModulatorName (slot));
}
} // namespace
} // namespace nalvo
