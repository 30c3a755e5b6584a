/*
 * Exercises the modulation panel against a model, a selection and an undo manager, by calling the
 * callbacks of its controls and reading back the model and the undo descriptions. Model changes
 * reach the panel through deliver(), whereas selection and focus changes are mostly checked
 * without it. Slots 0 to 5 are fixed sources that share the first tab, modulators follow from slot
 * 6, and the fixture starts with slot 6 in use and selected. An assignment is a pair of source
 * slot and target, and a menu id is the slot or target plus one.
 */
#include <gtest/gtest.h>

#include <map>

#include "ModEnginePanelTestSupport.h"

namespace nalvo
{
namespace
{
using namespace test;

struct ModEnginePanelTest : PanelFixture, ::testing::Test
{
    /** The x and width of every visible setting control, by name, in the row's order. */
    std::vector<std::pair<std::string, juce::Rectangle<int>>> visibleSettings()
    {
        std::vector<std::pair<std::string, juce::Rectangle<int>>> result;

        // The names stand in the expected order from left to right. Hidden or absent controls are
        // skipped, so the size of the result is the number of controls shown.
        for (const auto* name : { "Mode", "Link", "Advance", "Length", "Wraps", "Units", "Rate", "Phase", "Loop", "Smooth" })
        {
            juce::Component* c = findNamed<juce::Component> (panel, name);

            // isVisible() reads the control's own flag and not that of its parents, so this works
            // while the panel is not on the desktop.
            if (c != nullptr && c->isVisible())
                result.emplace_back (name, c->getBounds());
        }

        return result;
    }
};

TEST_F (ModEnginePanelTest, LayoutAtTheDesignSizeWithOnlyTheFixedSources)
{
    // Slot 6 is the fixture's only modulator. Without it just the shared tab of the fixed sources
    // is left, and the selection falls back to slot 0.
    model.removeModulator (6);
    deliver();
    ASSERT_EQ (panel.getTabs().size(), 1u);
    EXPECT_EQ (selection.getSelectedSource(), 0);

    model.addAssignment ({ 0, 12 });
    deliver();
    ASSERT_EQ (panel.getRows().size(), 1u);

    EXPECT_EQ (panel.getTabs()[0]->getBounds(), juce::Rectangle<int> (8, 29, 82, 19));
    EXPECT_EQ (findNamed<juce::TextButton> (panel, "Add modulator")->getBounds(), juce::Rectangle<int> (92, 29, 22, 19));
    EXPECT_EQ (panel.getAssignmentColumn(), juce::Rectangle<int> (357, 52, 206, 207));
    // The two view buttons fill the 206 wide column with a one pixel margin: 358 + 101 = 459, a
    // gap of 2, then 461 + 101 = 562, where the column ends at 563.
    EXPECT_EQ (findNamed<juce::TextButton> (panel, "Targets")->getBounds(), juce::Rectangle<int> (358, 53, 101, 18));
    EXPECT_EQ (findNamed<juce::TextButton> (panel, "Sources")->getBounds(), juce::Rectangle<int> (461, 53, 101, 18));
    // The list ends where the add button starts, 72 + 166 = 238, and the button ends with the
    // column, 238 + 21 = 259.
    EXPECT_EQ (panel.getRowViewport().getBounds(), juce::Rectangle<int> (357, 72, 206, 166));
    EXPECT_EQ (action ("Add Target").getBounds(), juce::Rectangle<int> (357, 238, 206, 21));
    EXPECT_EQ (panel.getMacroView().getBounds(), juce::Rectangle<int> (7, 52, 338, 207));
    // The settings row ends at 229 + 30 = 259, level with the assignment column. The macro view
    // covers this area too, which works because a fixed source shows no settings.
    EXPECT_EQ (panel.getSettingsRowArea(), juce::Rectangle<int> (7, 229, 338, 30));
    EXPECT_EQ (panel.getSourceViewArea(), juce::Rectangle<int> (7, 57, 338, 167));
    // Rows are 10 narrower than the 206 wide viewport.
    EXPECT_EQ (panel.getRows()[0]->getWidth(), 196);

    // A fixed source: the macro view, and no setting control at all.
    EXPECT_TRUE (panel.getMacroView().isVisible());
    EXPECT_FALSE (panel.getRandomView().isVisible());
    EXPECT_FALSE (panel.getShapeView().isVisible());
    EXPECT_TRUE (visibleSettings().empty());
}

TEST_F (ModEnginePanelTest, SettingControlsShrinkInProportionAndStartAtTen)
{
    struct Case
    {
        int type;
        std::vector<std::pair<std::string, int>> widths;
    };

    // All controls of a row shrink by one factor. For the shape source Mode goes from 70 to 56 and
    // Rate from 60 to 48, both 0.8; the random source shows fewer controls and so shrinks less, to
    // 64 and 55.
    const Case cases[] = {
        { 2, { { "Mode", 64 }, { "Link", 38 }, { "Advance", 55 }, { "Wraps", 35 }, { "Units", 31 }, { "Rate", 55 }, { "Smooth", 50 } } },
        { 0, { { "Mode", 56 }, { "Advance", 48 }, { "Length", 38 }, { "Wraps", 30 }, { "Units", 27 }, { "Rate", 48 }, { "Phase", 36 }, { "Loop", 48 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        selection.setSelectedSource (addModulator (c.type));

        const auto shown = visibleSettings();
        ASSERT_EQ (shown.size(), c.widths.size());
        // The controls touch: each starts where the last one ended. With the first row of widths
        // they start at 10, 74, 112 and so on.
        int x = 10;

        for (size_t i = 0; i < shown.size(); ++i)
        {
            EXPECT_EQ (shown[i].first, c.widths[i].first);
            EXPECT_EQ (shown[i].second.getWidth(), c.widths[i].second) << shown[i].first;
            EXPECT_EQ (shown[i].second.getX(), x) << shown[i].first;
            // The controls sit one pixel inside the settings row, which spans 229 to 259.
            EXPECT_EQ (shown[i].second.getY(), 230);
            EXPECT_EQ (shown[i].second.getHeight(), 28);
            x += shown[i].second.getWidth();
        }
    }

    // With room to spare they keep their preferred widths.
    panel.setSize (1400, 263);
    EXPECT_EQ (action ("Mode").getWidth(), 70);
    EXPECT_EQ (value ("Rate").getWidth(), 60);
}

TEST_F (ModEnginePanelTest, TabsShrinkButNeverBelowOnePixelOrAbove84)
{
    // Seven new modulators join slot 6 and the six fixed sources, which makes 14 active slots. The
    // fixed ones share a tab, so there are 1 + 8 = 9 tabs.
    for (int i = 0; i < 7; ++i)
        addModulator (i % 6);

    ASSERT_EQ (model.getActiveModulators().size(), 14u);
    ASSERT_EQ (panel.getTabs().size(), 9u);

    // The step between tabs is (width - 38) / 9 in whole pixels, held between 1 and 84. A width of
    // 1400 gives 151 and is cut to 84, 570 gives 59, and 40 gives 0 and is raised to 1.
    for (const auto& c : { std::pair { 1400, 84 }, std::pair { 570, (570 - 14 - 24) / 9 }, std::pair { 40, 1 } })
    {
        panel.setSize (c.first, 263);
        // This measures the distance between tab starts, gap included: at the design size a tab is
        // 82 wide and the next item starts 84 further on.
        EXPECT_EQ (panel.getTabs()[1]->getX() - panel.getTabs()[0]->getX(), c.second) << c.first;
    }
}

TEST_F (ModEnginePanelTest, ControlsFollowTheKindAndModeOfTheSource)
{
    struct Expect
    {
        const char* name;
        // enabled is compared only for controls expected to be visible; for hidden ones its value
        // has no effect.
        bool visible, enabled;
        const char* text;   // nullptr: not checked
    };

    struct Case
    {
        const char* what;
        int type;
        // Edits a copy of the fresh modulator's settings before it is selected; null leaves the
        // settings as created.
        std::function<void (domain::ModulatorConfig&)> change;
        std::vector<Expect> expects;
    };

    // For EVO shapes Units and Rate are live only when the length is a time: advancing by wraps
    // uses the wrap count instead, and a grain length needs no rate. In the last case the wrap
    // setting is stored while EVO is off, so Advance must still read LIFETIME and stay disabled.
    const Case cases[] = {
        { "fresh LFO", 0, nullptr,
          { { "Mode", true, true, "FREE" }, { "Units", true, true, "HZ" }, { "Rate", true, true, nullptr },
            { "Loop", true, true, "ON" }, { "Phase", true, true, nullptr }, { "Advance", true, false, "LIFETIME" },
            { "Length", true, false, "GRAIN" }, { "Wraps", true, false, nullptr }, { "Link", false, false, nullptr },
            { "Smooth", false, false, nullptr } } },
        { "random at grain birth", 2, nullptr,
          { { "Mode", true, true, "GRAIN BIRTH" }, { "Link", true, true, "OFF" }, { "Units", true, false, nullptr },
            { "Rate", true, false, nullptr }, { "Smooth", true, false, nullptr }, { "Loop", false, false, nullptr },
            { "Phase", false, false, nullptr }, { "Length", false, false, nullptr } } },
        { "cyclic random", 2, [] (auto& c) { c.random.trigger = 2; },
          { { "Mode", true, true, "CYCLIC" }, { "Units", true, true, nullptr }, { "Rate", true, true, nullptr },
            { "Smooth", true, true, nullptr } } },
        { "EVO shape advancing by wraps", 4, [] (auto& c) { c.evolution.advance = 1; },
          { { "Mode", true, true, "EVO" }, { "Wraps", true, true, nullptr }, { "Length", true, false, nullptr },
            { "Units", true, false, nullptr }, { "Rate", true, false, nullptr }, { "Advance", true, true, "WRAP" } } },
        { "EVO shape over the grain", 4, [] (auto& c) { c.evolution.grainLength = true; },
          { { "Units", true, false, nullptr }, { "Rate", true, false, nullptr }, { "Length", true, true, "GRAIN" } } },
        { "EVO shape over a time", 4, [] (auto& c) { c.evolution.grainLength = false; },
          { { "Units", true, true, nullptr }, { "Rate", true, true, nullptr }, { "Length", true, true, "TIME" } } },
        { "wrap stored without EVO", 0, [] (auto& c) { c.evolution.advance = 1; },
          { { "Advance", true, false, "LIFETIME" }, { "Wraps", true, false, nullptr } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const int slot = addModulator (c.type);
        ASSERT_GE (slot, 0);

        if (c.change)
        {
            // This is a copy, so the change reaches the model only through the setters below. All
            // three are called whichever part the case changed.
            auto config = model.getModulatorConfig (slot);
            c.change (config);
            model.setShapeTiming (slot, config.shape);
            model.setRandomSettings (slot, config.random);
            model.setEvolutionSettings (slot, config.evolution);
        }

        selection.setSelectedSource (slot);
        deliver();

        // The kind comes from the model and not from the type number, since several types are
        // shapes.
        const bool shape = model.getModulatorConfig (slot).kind == ModulatorKind::shape;
        EXPECT_EQ (panel.getShapeView().isVisible(), shape);
        EXPECT_EQ (panel.getRandomView().isVisible(), ! shape);
        EXPECT_FALSE (panel.getMacroView().isVisible());

        for (const auto& e : c.expects)
        {
            auto* control = findNamed<juce::Component> (panel, e.name);
            ASSERT_NE (control, nullptr) << e.name;
            EXPECT_EQ (control->isVisible(), e.visible) << e.name;

            if (e.visible)
            {
                EXPECT_EQ (control->isEnabled(), e.enabled) << e.name;
            }

            if (e.text != nullptr)
            {
                EXPECT_EQ (action (e.name).getValueText(), juce::String (e.text)) << e.name;
            }
        }

        // Frees the slot, so the next case starts from a fresh modulator and the slots do not fill
        // up.
        model.removeModulator (slot);
        deliver();
    }
}

TEST_F (ModEnginePanelTest, UnitsSwitchTheRateFieldBetweenHertzAndDivisions)
{
    selection.setSelectedSource (addModulator (0));
    auto& rate = value ("Rate");

    action ("Units").onClick();
    deliver();
    EXPECT_EQ (action ("Units").getValueText(), "BPM");
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Change Modulator Rate Mode");
    // In BPM the same field holds an index into the note divisions instead of a frequency: 0 to
    // 18, where 6 reads as 1/4.
    EXPECT_DOUBLE_EQ (rate.getMinimum(), 0.0);
    EXPECT_DOUBLE_EQ (rate.getMaximum(), 18.0);
    EXPECT_DOUBLE_EQ (rate.getValue(), 6.0);
    EXPECT_EQ (rate.getTextFromValue (rate.getValue()), "1/4");

    action ("Units").onClick();
    deliver();
    EXPECT_EQ (action ("Units").getValueText(), "HZ");
    // Going back has to restore range, skew and text format together, or the field would still
    // treat its value as a division index.
    EXPECT_DOUBLE_EQ (rate.getMinimum(), 0.01);
    EXPECT_DOUBLE_EQ (rate.getMaximum(), 40.0);
    EXPECT_NEAR (rate.getSkewFactor(), 0.45, 1e-9);
    EXPECT_EQ (rate.getTextFromValue (1.0), "1.00 Hz");
}

TEST_F (ModEnginePanelTest, TheRateFieldStartsWithTwoHertzMidway)
{
    // Over 0.01 to 40 Hz, a midpoint of 2 Hz corresponds to a skew of about 0.23. The skew of 0.45
    // found after switching the units back would put the midpoint near 8.6 Hz.
    EXPECT_NEAR (value ("Rate").proportionOfLengthToValue (0.5), 2.0, 1e-6);
}

TEST_F (ModEnginePanelTest, ModeCyclesThroughEvoAndBackResettingTheTriggers)
{
    struct Case
    {
        int type;
        std::vector<const char*> texts;
    };

    // Both cycles have four stops and end on the mode the source started in. EVO is a separate
    // flag rather than a trigger value, so leaving it has to clear the flag and set the trigger
    // back to 0.
    for (const auto& c : { Case { 0, { "NOTE", "GRAIN BIRTH", "EVO", "FREE" } },
                           Case { 2, { "NOTE", "CYCLIC", "EVO", "GRAIN BIRTH" } } })
    {
        const int slot = addModulator (c.type);
        selection.setSelectedSource (slot);
        // Drops the steps made by adding the modulator, so that the count below covers the clicks
        // alone.
        host.undoManager.clearUndoHistory();

        for (const auto* text : c.texts)
        {
            action ("Mode").onClick();
            deliver();
            EXPECT_EQ (action ("Mode").getValueText(), juce::String (text));
        }

        const auto config = model.getModulatorConfig (slot);
        EXPECT_FALSE (config.evolution.enabled);
        // Only the trigger that belongs to the modulator's kind is in use, so the other one is not
        // looked at.
        EXPECT_EQ (config.kind == ModulatorKind::shape ? config.shape.trigger : config.random.trigger, 0);
        // Each click is an undo step of its own; equal descriptions in a row are not merged.
        EXPECT_EQ (host.undoManager.getUndoDescriptions().size(), 4) << host.undoManager.getUndoDescriptions().joinIntoString ("|");
        EXPECT_EQ (host.undoManager.getUndoDescription(), "Change Modulator Mode");
    }
}

TEST_F (ModEnginePanelTest, ADragIsOneUndoStepOnTheModulatorItStartedOn)
{
    const int slot = addModulator (0);
    selection.setSelectedSource (slot);
    host.undoManager.clearUndoHistory();
    auto& rate = value ("Rate");

    // The start of the drag fixes the slot to edit and opens the undo step. The synchronous
    // setValue() calls stand for mouse moves.
    rate.onDragStart();
    rate.setValue (3.0, juce::sendNotificationSync);
    selection.setSelectedSource (6);   // the drag keeps editing the LFO
    rate.setValue (5.0, juce::sendNotificationSync);
    rate.onDragEnd();

    EXPECT_FLOAT_EQ (model.getModulatorConfig (slot).shape.hz, 5.0f);
    // Slot 6 was selected when 5.0 arrived, so a drag that followed the selection would have
    // changed this value.
    EXPECT_FLOAT_EQ (model.getModulatorConfig (6).random.hz, 1.0f);
    EXPECT_EQ (host.undoManager.getUndoDescriptions(), juce::StringArray { "Change Modulator Rate" });

    // One undo goes from 5 straight back to 1. The intermediate 3 is not a step of its own.
    host.undoManager.undo();
    EXPECT_FLOAT_EQ (model.getModulatorConfig (slot).shape.hz, 1.0f);
}

TEST_F (ModEnginePanelTest, ADragWhoseModulatorIsRemovedStillClosesItsEdit)
{
    const int slot = addModulator (0);
    selection.setSelectedSource (slot);
    auto& phase = value ("Phase");

    phase.onDragStart();
    // The drag is still open here, so the next value has no modulator to go to, and the drag end
    // must cope with that as well.
    model.removeModulator (slot);
    phase.setValue (90.0, juce::sendNotificationSync);
    phase.onDragEnd();

    // The freed slot is handed out again. A phase of 0 shows that the 90 from the old drag did not
    // carry over to the new modulator.
    const int again = addModulator (0);
    ASSERT_EQ (again, slot);
    EXPECT_FLOAT_EQ (model.getModulatorConfig (again).shape.phase, 0.0f);
}

TEST_F (ModEnginePanelTest, DoubleClickOnWrapsIsOneStepToFour)
{
    const int slot = addModulator (4);
    auto config = model.getModulatorConfig (slot);
    // Wraps is enabled only while an EVO shape advances by wraps. The count of 9 differs from the
    // default of 4, so the reset is visible.
    config.evolution.advance = 1;
    config.evolution.wraps = 9;
    model.setEvolutionSettings (slot, config.evolution);
    selection.setSelectedSource (slot);
    deliver();
    host.undoManager.clearUndoHistory();

    auto& wraps = value ("Wraps");
    ASSERT_TRUE (wraps.isEnabled());
    EXPECT_DOUBLE_EQ (wraps.getValue(), 9.0);
    // The handler is called directly with a click count of 2. Going from 9 to 4 must leave a
    // single undo entry.
    wraps.mouseDoubleClick (mouseEvent (wraps, { 5.0f, 5.0f }, leftButton, juce::Time::getCurrentTime(), 2));

    EXPECT_EQ (model.getModulatorConfig (slot).evolution.wraps, 4);
    EXPECT_EQ (host.undoManager.getUndoDescriptions(), juce::StringArray { "Change EVO Wrap Count" });
}

TEST_F (ModEnginePanelTest, EditsOfARemovedSelectionDoNothing)
{
    const int slot = addModulator (2);
    selection.setSelectedSource (slot);
    model.removeModulator (slot);   // no delivery yet: the panel still shows it
    host.undoManager.clearUndoHistory();

    // The callbacks run although their modulator is gone. Each edit has to check the slot in the
    // model rather than rely on what the panel shows, and must not open an undo step.
    action ("Mode").onClick();
    action ("Link").onClick();
    value ("Smooth").setValue (40.0, juce::sendNotificationSync);

    EXPECT_TRUE (host.undoManager.getUndoDescriptions().isEmpty());
}

TEST_F (ModEnginePanelTest, EmptyListHintsAndTheSourcesHeader)
{
    // The selected modulator has no assignments yet, so the list shows a hint in place of rows.
    EXPECT_EQ (panel.getView(), 0);
    EXPECT_TRUE (panel.getRows().empty());
    EXPECT_EQ (panel.getEmptyListHint(), "Ctrl-drag a knob\nor add a target below");
    EXPECT_TRUE (action ("Add Target").isEnabled());

    findNamed<juce::TextButton> (panel, "Sources")->onClick();
    EXPECT_EQ (panel.getView(), 1);
    EXPECT_EQ (panel.getFocusedTargetTitle(), "NO PARAMETER SELECTED");
    EXPECT_EQ (panel.getEmptyListHint(), "Touch a knob to see\nits modulation sources");
    auto& add = action ("Add Source");
    EXPECT_EQ (add.getValueText(), "+  ADD SOURCE");
    EXPECT_FALSE (add.isEnabled());

    // Focus changes take effect at once, without deliver(). Target 70 is the output pan, so its
    // menu id would be 71.
    selection.setFocusedTarget (70);
    EXPECT_TRUE (add.isEnabled());
    EXPECT_EQ (panel.getFocusedTargetTitle(), "Output / Pan");
    EXPECT_EQ (panel.getEmptyListHint(), "No sources assigned\nAdd a source below");
}

TEST_F (ModEnginePanelTest, RowsFollowTheViewSortedAndThirtyHigh)
{
    // The assignments are added in descending order, so the ascending rows below come from sorting
    // and not from insertion.
    model.addAssignment ({ 6, 64 });
    model.addAssignment ({ 6, 12 });
    deliver();

    EXPECT_EQ (rowTargets(), (std::vector<ModulationTarget> { 12, 64 }));

    for (size_t i = 0; i < panel.getRows().size(); ++i)
        EXPECT_EQ (panel.getRows()[i]->getBounds(), juce::Rectangle<int> (0, 30 * (int) i, 196, 30));

    auto* content = panel.getRowViewport().getViewedComponent();
    // Two rows need only 60 pixels, so the content is stretched to fill the viewport.
    EXPECT_GE (content->getHeight(), panel.getRowViewport().getHeight());

    // A route change adds by difference: the existing rows stay.
    auto* first = panel.getRows()[0].get();
    // Target 13 belongs between the two rows shown. The pointer check below proves that the row
    // above it was kept and not built anew.
    model.addAssignment ({ 6, 13 });
    deliver();
    EXPECT_EQ (rowTargets(), (std::vector<ModulationTarget> { 12, 13, 64 }));
    EXPECT_EQ (panel.getRows()[0].get(), first);

    // Choosing the shown view again rebuilds nothing.
    panel.setView (0);
    EXPECT_EQ (panel.getRows()[0].get(), first);

    // SOURCES view: the focused target's sources, by slot.
    model.addAssignment ({ 0, 12 });
    // Only the routes into target 12 count in this view, so the rows for 13 and 64 disappear and
    // sources 0 and 6 remain.
    selection.setFocusedTarget (12);
    panel.setView (1);
    deliver();
    ASSERT_EQ (panel.getRows().size(), 2u);
    EXPECT_EQ (panel.getRows()[0]->getAssignment().source, 0);
    EXPECT_EQ (panel.getRows()[1]->getAssignment().source, 6);
    EXPECT_TRUE (panel.getRows()[0]->sourcesView);
}

TEST_F (ModEnginePanelTest, SelectingAnAssignmentHighlightsItsRowAndCentresIt)
{
    // Sixteen rows of 30 make 480 pixels, far more than the viewport shows, so the list has to
    // scroll.
    for (ModulationTarget t = 0; t < 16; ++t)
        model.addAssignment ({ 6, t });

    deliver();
    ASSERT_EQ (panel.getRows().size(), 16u);

    selection.setFocus ({ 6, 12 });

    for (auto& row : panel.getRows())
        EXPECT_EQ (row->highlighted, row->getAssignment().target == 12);

    const auto& viewport = panel.getRowViewport();
    // The middle of row 12 is at 375. Less half the view height of 166 this gives 292, which is
    // below the largest scroll offset of 480 - 166 = 314, so no clamping disturbs the result.
    EXPECT_EQ (viewport.getViewPositionY(), 12 * 30 + 15 - viewport.getViewHeight() / 2);
}

TEST_F (ModEnginePanelTest, LiveValuesReachOnlyTheRowsInView)
{
    for (ModulationTarget t = 0; t < 16; ++t)
        model.addAssignment ({ 6, t });

    deliver();

    ModulationDisplayTable table;

    // Each entry names source 6 as its only contributor: bit 6 of the mask, and index 6 of the
    // contribution and the stamp. The stamp is the current restart count of that modulator.
    for (auto& entry : table.entries)
    {
        entry.modulated = 0.5f;
        entry.base = 0.25f;
        entry.sourceMask = (std::uint16_t) (1u << 6);
        entry.contribution[6] = 0.25f;
        entry.sourceStamp[6] = (std::int32_t) model.getModulatorConfig (6).restartCount;
    }

    panel.updateLiveValues (table);

    // The view area and the row bounds both use the coordinates of the scrolled content, so they
    // compare directly. A row that is cut off still counts: at the top, row 5 spans 150 to 180 and
    // meets the 166 high view, while row 6 does not.
    const auto visible = panel.getRowViewport().getViewArea();

    for (auto& row : panel.getRows())
        EXPECT_EQ (row->getRangeControl().getLiveValue().has_value(), row->getBounds().intersects (visible))
            << row->getAssignment().target;
}

TEST_F (ModEnginePanelTest, SelectSourceIgnoresFreeSlotsAndReturnsToTargets)
{
    panel.setView (1);
    // Slot 9 holds no modulator, and -1 and 14 are refused as well. A refused choice must leave
    // the view alone too, not only the selection.
    panel.selectSource (9);
    panel.selectSource (-1);
    panel.selectSource (14);
    EXPECT_EQ (selection.getSelectedSource(), 6);
    EXPECT_EQ (panel.getView(), 1);

    // An accepted choice goes back to the targets view, because that view lists the routes of the
    // selected source.
    panel.selectSource (3);
    EXPECT_EQ (selection.getSelectedSource(), 3);
    EXPECT_EQ (panel.getView(), 0);
    EXPECT_TRUE (panel.getMacroView().isVisible());
}

TEST_F (ModEnginePanelTest, TheMacroViewSelectsItsSourcesThroughThePanel)
{
    panel.setView (1);
    panel.getMacroView().onSourceSelected (2);
    EXPECT_EQ (selection.getSelectedSource(), 2);
    EXPECT_EQ (panel.getView(), 0);
    // The shared tab remembers which fixed source was used last and takes its name, here slot 2 as
    // M 1.
    EXPECT_EQ (panel.getLastFixedSlot(), 2);
    EXPECT_EQ (panel.getTabs()[0]->getButtonText(), "M 1");
}

TEST_F (ModEnginePanelTest, RemovingTheSelectedModulatorDropsItsRows)
{
    model.addAssignment ({ 6, 12 });
    model.addAssignment ({ 0, 13 });
    deliver();
    // The targets view lists only the routes of the selected slot 6, so the route from slot 0
    // stays hidden for now.
    ASSERT_EQ (rowTargets(), std::vector<ModulationTarget> { 12 });

    // The selection falls back to slot 0, so the list changes from the removed source's route to
    // target 13.
    model.removeModulator (6);
    deliver();
    EXPECT_EQ (selection.getSelectedSource(), 0);
    EXPECT_EQ (rowTargets(), std::vector<ModulationTarget> { 13 });
    EXPECT_TRUE (panel.getMacroView().isVisible());
}

TEST_F (ModEnginePanelTest, AddTargetMenuGroupsTheTargetsTheSourceMayDrive)
{
    const int lfo = addModulator (0);
    const auto handle = *model.getHandle (lfo);
    auto menu = entriesOf (panel.makeAddTargetMenu (handle));

    EXPECT_EQ (textsOf (menu), (std::vector<std::string> { "M1", "M2", "M3", "M4", "M5", "M6", "Fracture", "FX",
                                                           "Conduit", "Rhythm", "Output" }));

    const std::vector<std::string> layerItems { "Probe", "Magnify", "Pitch", "Pan", "Direction", "Shape", "Fade In",
                                                "Fade Out", "Fragment", "Gain" };

    for (int layer = 0; layer < 6; ++layer)
    {
        const auto& m = menu[(size_t) layer].children;
        EXPECT_EQ (textsOf (m), layerItems);
        // Probe targets are numbered in pairs per layer, the others in blocks of 8 from 16. For
        // layer 1, Probe has id 3 for target 2, and Pitch has id 25 for target 24.
        EXPECT_EQ (m[0].id, 2 * layer + 1);
        EXPECT_EQ (m[2].id, 16 + 8 * layer + 1);

        for (const auto& item : m)
            EXPECT_TRUE (item.enabled);
    }

    EXPECT_EQ (textsOf (entryNamed (menu, "Fracture")->children), (std::vector<std::string> { "Probe", "Mag", "Fragment", "Pitch" }));
    const auto& fx = entryNamed (menu, "FX")->children;
    EXPECT_EQ (textsOf (fx), (std::vector<std::string> { "Filter", "EQ", "Delay", "Space", "Compressor", "Chain" }));
    EXPECT_EQ (textsOf (fx[0].children), (std::vector<std::string> { "Cutoff", "Resonance", "Drive", "Enabled", "Mode", "Slope", "Model" }));
    EXPECT_EQ (fx[5].children.at (0).text, "Order");
    EXPECT_EQ (fx[5].children.at (0).id, 111);
    EXPECT_EQ (entryNamed (menu, "Conduit")->children.at (0).id, 68);
    EXPECT_EQ (textsOf (entryNamed (menu, "Rhythm")->children), (std::vector<std::string> { "Density", "Character" }));
    EXPECT_EQ (textsOf (entryNamed (menu, "Output")->children), (std::vector<std::string> { "Pan", "Width" }));

    // Id 17 is target 16, the pitch of M1.
    ModEnginePanel::applyAddTargetResult (&panel, handle, 17);
    EXPECT_TRUE (model.hasAssignment ({ lfo, 16 }));
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Add Modulation Target");

    // The menu is a snapshot, so it is built again to see the new route. M1 Pitch is now disabled,
    // while the same item of M2 stays available.
    menu = entriesOf (panel.makeAddTargetMenu (handle));
    EXPECT_FALSE (menu[0].children[2].enabled);
    EXPECT_TRUE (menu[1].children[2].enabled);
}

TEST_F (ModEnginePanelTest, AnEvoSourceIsOfferedOnlyGrainLevelTargets)
{
    const int evo = addModulator (4);
    const auto menu = entriesOf (panel.makeAddTargetMenu (*model.getHandle (evo)));

    ASSERT_EQ (menu.size(), 11u);

    for (int layer = 0; layer < 6; ++layer)
        EXPECT_EQ (textsOf (menu[(size_t) layer].children), (std::vector<std::string> { "Pitch", "Pan", "Gain" }));

    EXPECT_EQ (textsOf (entryNamed (menu, "Fracture")->children), std::vector<std::string> { "Pitch" });

    // Groups without a permitted target stay in the menu as empty submenus, so it has eleven
    // entries for any of the sources tested here.
    for (const auto* empty : { "FX", "Conduit", "Rhythm", "Output" })
    {
        ASSERT_NE (entryNamed (menu, empty), nullptr) << empty;
        EXPECT_TRUE (entryNamed (menu, empty)->hasSubMenu) << empty;
        EXPECT_TRUE (entryNamed (menu, empty)->enabled) << empty;
        EXPECT_TRUE (entryNamed (menu, empty)->children.empty()) << empty;
    }
}

TEST_F (ModEnginePanelTest, AddTargetResultsOfAStaleSourceDoNothing)
{
    const int slot = addModulator (0);
    const auto handle = *model.getHandle (slot);
    model.removeModulator (slot);
    addModulator (0);   // the same slot again, a new generation
    host.undoManager.clearUndoHistory();

    // The slot number matches again, but the handle belongs to the removed modulator, so the
    // result is dropped.
    ModEnginePanel::applyAddTargetResult (&panel, handle, 17);
    // A null panel stands for one that was deleted while its menu was open. The handle is valid
    // here, so only the missing panel stops the edit.
    ModEnginePanel::applyAddTargetResult (nullptr, *model.getHandle (slot), 17);
    EXPECT_FALSE (model.hasAssignment ({ slot, 16 }));
    EXPECT_TRUE (host.undoManager.getUndoDescriptions().isEmpty());
}

TEST_F (ModEnginePanelTest, AddSourceMenuListsEverySlotInUseAndDisablesTheRoutedOnes)
{
    const int evo = addModulator (5);
    model.addAssignment ({ 6, 68 });
    selection.setFocusedTarget (68);

    // Filled while the menu is built, and passed back with the result so that the chosen slot can
    // be checked against what the menu offered.
    ModEnginePanel::SlotHandles handles;
    const auto menu = entriesOf (panel.makeAddSourceMenu (68, handles));

    // The six fixed sources, slot 6 and the new EVO shape in slot 7 give eight entries.
    ASSERT_EQ (menu.size(), 8u);
    EXPECT_EQ (menu[0].text, "X");
    EXPECT_EQ (menu[5].text, "VEL");
    EXPECT_TRUE (menu[0].enabled);
    EXPECT_FALSE (menu[6].enabled);                   // already routed
    EXPECT_FALSE (menu[7].enabled);                   // EVO may not drive the density
    EXPECT_EQ (menu[7].id, evo + 1);

    ModEnginePanel::applyAddSourceResult (&panel, handles, 68, 1);
    // A disabled item cannot be picked by hand, but its id is passed in here all the same: whether
    // the source may drive the target is checked again when the result is applied.
    ModEnginePanel::applyAddSourceResult (&panel, handles, 68, evo + 1);
    EXPECT_TRUE (model.hasAssignment ({ 0, 68 }));
    EXPECT_FALSE (model.hasAssignment ({ evo, 68 }));

    model.removeModulator (evo);
    // The new LFO takes the same slot and could drive this target. The old handle is therefore the
    // only reason for the refusal below.
    addModulator (0);
    ModEnginePanel::applyAddSourceResult (&panel, handles, 68, evo + 1);
    EXPECT_FALSE (model.hasAssignment ({ evo, 68 }));
}

TEST_F (ModEnginePanelTest, TheSourcesViewFollowsRouteChangesOfTheFocusedTarget)
{
    selection.setFocusedTarget (68);
    panel.setView (1);
    EXPECT_TRUE (panel.getRows().empty());

    model.addAssignment ({ 2, 68 });
    // This route leads to another target and must not add a row, although it arrives in the same
    // delivery.
    model.addAssignment ({ 6, 69 });
    deliver();
    ASSERT_EQ (panel.getRows().size(), 1u);
    EXPECT_EQ (panel.getRows()[0]->getAssignment(), (ModulationAssignment { 2, 68 }));

    model.removeAssignment ({ 2, 68 });
    deliver();
    EXPECT_TRUE (panel.getRows().empty());
}

TEST_F (ModEnginePanelTest, TheSourcesAddButtonOpensNoMenuWithoutAFocusedTarget)
{
    panel.setView (1);
    // Gives the panel a native window, so that a menu could really open from it.
    panel.addToDesktop (0);
    // The direct call bypasses the disabled state of the button, so the handler itself has to
    // refuse when no target is focused.
    action ("Add Source").onClick();
    // A menu that opens asynchronously would appear during this pumping, before the search for it.
    pumpMessages();
    EXPECT_EQ (findOpenMenu(), nullptr);
    panel.removeFromDesktop();
}
} // namespace
} // namespace nalvo
