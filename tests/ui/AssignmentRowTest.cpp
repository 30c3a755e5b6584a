/*
 * Checks how the modulation panel's rows show an assignment and how presses, menus and buttons on
 * them change the model and the selection. The fixture sets up two assignments from one source and
 * calls deliver() so that the panel has rows to look up. A test then acts on a row and reads the
 * result from the model, the selection, the undo description or the counter. Where the panel
 * itself must follow a model change, the test calls deliver() again first.
 */
#include <gtest/gtest.h>

#include "ModEnginePanelTestSupport.h"

namespace nalvo
{
namespace
{
using namespace test;

/** Counts the selection's notifications. */
struct SelectionCounter : ModulationSelection::Listener
{
    void selectedSourceChanged() override { ++sources; }
    void focusedTargetChanged() override { ++targets; }
    void assignmentSelected() override { ++assignments; }
    int sources = 0, targets = 0, assignments = 0;
};

/** Slot 6 (random) drives target 16 (layer 1's pitch) and target 70 (output pan). */
struct AssignmentRowTest : PanelFixture, ::testing::Test
{
    AssignmentRowTest()
    {
        // A range from 0 to 12 does not cross zero, so this assignment starts out unipolar; the
        // menu and polarity tests count on that.
        model.setRange ({ 6, 16 }, { 0.0f, 12.0f });
        model.addAssignment ({ 6, 70 });
        deliver();
        // The set-up's own steps are dropped, so the undo descriptions a test reads come from what
        // it did itself.
        host.undoManager.clearUndoHistory();
        // Added last, so that notifications from the set-up are not counted. The destructor must
        // take it off again, because counter dies before the base fixture does.
        selection.addListener (&counter);
    }

    ~AssignmentRowTest() override { selection.removeListener (&counter); }

    ModEnginePanel::AssignmentRow& row (ModulationTarget target)
    {
        // The reference points into the panel's own list, so look the row up again once the panel
        // has rebuilt. A missing row throws and fails the test instead of handing out a null.
        for (auto& r : panel.getRows())
            if (r->getAssignment().target == target)
                return *r;

        throw std::runtime_error ("no row");
    }

    // Sends the press to c and then to the row around it. findParentComponentOfClass looks at
    // ancestors only, so a press on the row itself is not delivered twice.
    void press (juce::Component& c, juce::ModifierKeys mods = leftButton)
    {
        const auto e = mouseEvent (c, { 3.0f, 3.0f }, mods);
        c.mouseDown (e);

        // A press on a child reaches the row through its mouse listener.
        if (auto* r = c.findParentComponentOfClass<ModEnginePanel::AssignmentRow>())
            r->mouseDown (e.getEventRelativeTo (r).withNewPosition (e.getEventRelativeTo (r).position));
    }

    SelectionCounter counter;
};

TEST_F (AssignmentRowTest, LayoutOfARow300By30)
{
    auto& r = row (16);
    r.setSize (300, 30);

    // From the right edge: 300 - 18 = 282 for the clear and bypass buttons, 282 - 22 = 260 for the
    // polarity button. The strip runs from 29 to 259, one pixel short of it.
    EXPECT_EQ (r.getRangeControl().getBounds(), juce::Rectangle<int> (29, 14, 230, 14));
    EXPECT_EQ (r.polarityButton.getBounds(), juce::Rectangle<int> (260, 14, 22, 14));
    EXPECT_EQ (r.clearButton.getBounds(), juce::Rectangle<int> (282, 0, 18, 14));
    EXPECT_EQ (r.bypassButton.getBounds(), juce::Rectangle<int> (282, 14, 18, 14));

    // Narrower than the square and the buttons: the buttons take what is left.
    r.setSize (40, 30);
    // The clear button gets 12 of its usual 18 pixels, so nothing is left for the polarity button
    // and the strip, whose widths must stop at 0 and not go negative.
    EXPECT_EQ (r.clearButton.getWidth(), 12);
    EXPECT_EQ (r.polarityButton.getWidth(), 0);
    EXPECT_EQ (r.getRangeControl().getWidth(), 0);
}

TEST_F (AssignmentRowTest, NamesTextsAndTooltips)
{
    auto& r = row (16);
    EXPECT_EQ (r.getName(), ModulationModel::getTargetInfo (16).displayName);
    EXPECT_EQ (r.clearButton.getValueText(), "X");
    EXPECT_EQ (r.clearButton.getTooltip(), "Remove this assignment");
    EXPECT_EQ (r.bypassButton.getValueText(), "B");
    EXPECT_EQ (r.polarityButton.getValueText(), ">");
    EXPECT_EQ (r.polarityButton.getTooltip(), "Unipolar or bipolar modulation.");
    // The expected text comes from the model's formatter and the strip's own display ends, so the
    // test holds whatever the unit's wording is.
    EXPECT_EQ (r.getMinText(), model.formatModulationValue (16, r.getRangeControl().getDisplay().rangeStart));
    EXPECT_EQ (r.getMaxText(), model.formatModulationValue (16, r.getRangeControl().getDisplay().rangeEnd));

    // -6 to 6 crosses zero, which makes the route bipolar and turns the button's text from ">" to
    // "<>".
    model.setRange ({ 6, 16 }, { -6.0f, 6.0f });
    deliver();
    r.getRangeControl().refresh();
    EXPECT_EQ (r.polarityButton.getValueText(), "<>");

    selection.setFocusedTarget (16);
    panel.setView (1);
    // View 1 lists the sources of the focused target. Only slot 6 drives target 16, so there is
    // one row, now named after the modulator and not the target.
    ASSERT_EQ (panel.getRows().size(), 1u);
    EXPECT_EQ (panel.getRows()[0]->getName(), model.getModulatorName (6));
}

TEST_F (AssignmentRowTest, ATargetsRowPressFocusesItsTargetOnly)
{
    const int lfo = addModulator (0);
    selection.setSelectedSource (6);
    press (row (70));

    EXPECT_EQ (selection.getFocusedTarget(), 70);
    EXPECT_EQ (selection.getSelectedSource(), 6);
    EXPECT_EQ (counter.assignments, 0);
    // Guards the premise: the added modulator took another slot, so the selection check above
    // really tells the two sources apart.
    EXPECT_NE (lfo, 6);
}

TEST_F (AssignmentRowTest, ASourcesRowPressSelectsItsSourceAndKeepsTheSourcesView)
{
    const int lfo = addModulator (0);
    // A second source on target 70 gives the sources view two rows, the new modulator's being the
    // second.
    model.addAssignment ({ lfo, 70 });
    selection.setFocusedTarget (70);
    panel.setView (1);
    deliver();
    ASSERT_EQ (panel.getRows().size(), 2u);

    press (*panel.getRows()[1]);
    EXPECT_EQ (selection.getSelectedSource(), lfo);
    EXPECT_EQ (panel.getView(), 1);
    // The flag may be raised during the press but must be down again afterwards.
    EXPECT_FALSE (panel.preserveViewOnSelection);
    EXPECT_EQ (counter.assignments, 1);

    // Nothing changes, and the assignment is still announced.
    press (panel.getRows()[1]->getRangeControl());
    EXPECT_EQ (counter.assignments, 2);
    EXPECT_EQ (panel.getView(), 1);
}

TEST_F (AssignmentRowTest, TheRowMenuByViewAndPolarity)
{
    const auto layerMenu = entriesOf (row (16).makeMenu());
    EXPECT_EQ (textsOf (layerMenu), (std::vector<std::string> { "Bypass", "Switch Range", "Center Range", "Reset Range", "Select", "Clear" }));
    EXPECT_FALSE (entryNamed (layerMenu, "Center Range")->enabled);   // unipolar
    EXPECT_TRUE (entryNamed (layerMenu, "Select")->enabled);
    EXPECT_EQ (entryNamed (layerMenu, "Clear")->id, 3);

    // The range now crosses zero, which enables centring. No deliver() follows: the menu is
    // expected to show the model's state at the moment it is made.
    model.setRange ({ 6, 70 }, { -0.5f, 0.5f });
    model.setAssignmentBypassed ({ 6, 70 }, true);
    const auto globalMenu = entriesOf (row (70).makeMenu());
    // Output pan belongs to no layer, so there is nothing to select; the pitch target above has
    // one.
    EXPECT_FALSE (entryNamed (globalMenu, "Select")->enabled);
    EXPECT_TRUE (entryNamed (globalMenu, "Center Range")->enabled);
    EXPECT_TRUE (entryNamed (globalMenu, "Bypass")->ticked);

    selection.setFocusedTarget (16);
    panel.setView (1);
    const auto sourcesMenu = entriesOf (panel.getRows().at (0)->makeMenu());
    // In the sources view the entry is left out altogether, not just disabled.
    EXPECT_EQ (entryNamed (sourcesMenu, "Select"), nullptr);
}

TEST_F (AssignmentRowTest, MenuResultsGoThroughTheModelsUndoableSteps)
{
    const ModulationAssignment a { 6, 70 };
    const auto handle = *model.getHandle (6);
    std::optional<int> requestedLayer;
    panel.onLayerSelectionRequest = [&] (LayerId layer) { requestedLayer = layer.index; };
    model.setRange (a, { -0.25f, 0.75f });
    host.undoManager.clearUndoHistory();

    using Row = ModEnginePanel::AssignmentRow;

    // The steps build on each other, so their order matters: each range below comes from the one
    // before, and the removal has to be last.
    Row::applyMenuResult (&panel, model, a, handle, 1);
    EXPECT_TRUE (model.isAssignmentBypassed (a));
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Bypass Modulation Assignment");

    Row::applyMenuResult (&panel, model, a, handle, 2);
    // Switching negates and swaps the ends: -0.25 to 0.75 becomes -0.75 to 0.25.
    EXPECT_EQ (model.getRange (a), (ModulationRange { -0.75f, 0.25f }));
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Switch Modulation Range");

    Row::applyMenuResult (&panel, model, a, handle, 6);
    // Centring keeps the width of 1 and puts it evenly around zero.
    EXPECT_EQ (model.getRange (a), (ModulationRange { -0.5f, 0.5f }));
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Center Modulation Range");

    Row::applyMenuResult (&panel, model, a, handle, 4);
    EXPECT_EQ (model.getRange (a), (ModulationRange {}));
    EXPECT_TRUE (model.hasAssignment (a));
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Reset Mod Range");

    Row::applyMenuResult (&panel, model, a, handle, 5);
    // The callback must stay silent for a target without a layer; target 16 then reports index 0,
    // the first layer.
    EXPECT_FALSE (requestedLayer.has_value());
    Row::applyMenuResult (&panel, model, { 6, 16 }, handle, 5);
    EXPECT_EQ (requestedLayer, 0);

    Row::applyMenuResult (&panel, model, a, handle, 3);
    EXPECT_FALSE (model.hasAssignment (a));
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Remove Modulation Target");
}

TEST_F (AssignmentRowTest, AStaleHandleOrAGonePanelMakesEverythingANoOp)
{
    const ModulationAssignment a { 6, 16 };
    auto& r = row (16);
    // Taken before the slot is reused. Slot and target numbers will match again later, so the
    // handle is all that tells the old modulator from the new one.
    const auto stale = r.getHandle();


    ModEnginePanel::AssignmentRow::applyMenuResult (nullptr, model, a, stale, 3);
    EXPECT_TRUE (model.hasAssignment (a));

    model.removeModulator (6);
    model.addModulatorOfType (2);   // slot 6 again, a new generation
    // Gives the new modulator the same assignment, so a stale row would have something to damage.
    model.setRange (a, { 0.0f, 12.0f });
    host.undoManager.clearUndoHistory();

    // The panel has not rebuilt yet: the old row is still there but inert.
    r.clearButton.onClick();
    r.bypassButton.onClick();
    r.polarityButton.onClick();

    // Runs through all six menu ids, the same ones the undo test above uses.
    for (int id = 1; id <= 6; ++id)
        ModEnginePanel::AssignmentRow::applyMenuResult (&panel, model, a, stale, id);

    EXPECT_TRUE (model.hasAssignment (a));
    EXPECT_FALSE (model.isAssignmentBypassed (a));
    EXPECT_TRUE (host.undoManager.getUndoDescriptions().isEmpty());

    deliver();
    for (auto& rowNow : panel.getRows())
        EXPECT_NE (rowNow->getHandle(), stale);
}

TEST_F (AssignmentRowTest, ButtonsRemoveSwitchPolarityAndBypass)
{
    const ModulationAssignment a { 6, 16 };
    auto& r = row (16);

    r.polarityButton.onClick();
    EXPECT_FALSE (model.isUnipolar (a));
    EXPECT_EQ (host.undoManager.getUndoDescription(), "Change Modulation Polarity");

    r.bypassButton.onClick();
    EXPECT_TRUE (model.isAssignmentBypassed (a));
    deliver();
    r.getRangeControl().refresh();

    // An inactive route dims the strip and the polarity button, never the bypass button.
    EXPECT_NEAR (r.getRangeControl().getAlpha(), 0.35f, 0.005f);
    EXPECT_NEAR (r.polarityButton.getAlpha(), 0.35f, 0.005f);
    EXPECT_FLOAT_EQ (r.bypassButton.getAlpha(), 1.0f);

    r.clearButton.onClick();
    EXPECT_FALSE (model.hasAssignment (a));
    deliver();
    EXPECT_EQ (rowTargets(), std::vector<ModulationTarget> { 70 });
}

TEST_F (AssignmentRowTest, ARightPressOnAButtonOpensTheRowMenuNotTheButton)
{
    panel.addToDesktop (0);
    auto& r = row (16);
    int clicks = 0;
    // Replaces the real handler, so clicks shows whether the button itself fired.
    r.bypassButton.onClick = [&] { ++clicks; };

    const auto e = mouseEvent (r.bypassButton, { 3.0f, 3.0f }, rightButton);
    r.bypassButton.mouseDown (e);
    r.mouseDown (e.getEventRelativeTo (&r));
    r.bypassButton.mouseUp (e);
    // The menu opens through the message loop, so the test has to pump before it can find it.
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });

    EXPECT_NE (findOpenMenu(), nullptr);
    EXPECT_EQ (clicks, 0);
    EXPECT_FALSE (model.isAssignmentBypassed ({ 6, 16 }));

    juce::PopupMenu::dismissAllActiveMenus();
    pumpMessages();
    panel.removeFromDesktop();
}

TEST_F (AssignmentRowTest, ShiftWheelFocusesTheTarget)
{
    auto& r = row (70);
    juce::MouseWheelDetails wheel {};
    wheel.deltaY = 0.5f;

    r.mouseWheelMove (mouseEvent (r, { 3.0f, 3.0f }, {}), wheel);
    // The fixture focuses no target, so an empty value means the plain wheel was ignored.
    EXPECT_FALSE (selection.getFocusedTarget().has_value());

    r.mouseWheelMove (mouseEvent (r, { 3.0f, 3.0f }, juce::ModifierKeys::shiftModifier), wheel);
    EXPECT_EQ (selection.getFocusedTarget(), 70);
}
} // namespace
} // namespace nalvo
