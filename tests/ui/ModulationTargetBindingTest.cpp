/*
 * Drives a real processor, model and knob through ModulationTargetBinding to check that gestures
 * and menu commands become the right model edits, undo steps and selection changes. Synthetic
 * mouse events go to the knob's slider, the knob calls the hooks the binding installed, and the
 * binding writes to the model. Model and parameter changes come back through the notification hub,
 * which the tests flush by hand with deliver. The last group feeds engine records straight into
 * the binding and checks when the live marker is shown.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "support/TestEnvironment.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/modulation/ModulationTargetBinding.h"

namespace nalvo
{
namespace
{
using namespace test;

// Shared by press, drag and release, so drag distances are measured from here.
constexpr juce::Point<float> pressAt { 50.0f, 50.0f };

/** Counts the selection's notifications. */
struct SelectionCounter : ModulationSelection::Listener
{
    void selectedSourceChanged() override { ++sources; }
    void focusedTargetChanged() override { ++targets; }
    void assignmentSelected() override { ++assignments; }
    int sources = 0, targets = 0, assignments = 0;
};

/** One item of a built menu, with its submenu flattened into `children`. */
struct MenuEntry
{
    int id = 0;
    std::string text;
    bool enabled = true, ticked = false;
    // A vector of the still incomplete type is allowed as a member since C++17.
    std::vector<MenuEntry> children;
};

// Copies what the tests need out of the menu, so the result stays usable after a temporary menu is
// gone. Separators are dropped, which lets indices and sizes count real items; submenus are read
// by recursion.
std::vector<MenuEntry> entriesOf (const juce::PopupMenu& menu)
{
    std::vector<MenuEntry> entries;

    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();

        if (item.isSeparator)
            continue;

        MenuEntry entry { item.itemID, item.text.toStdString(), item.isEnabled, item.isTicked, {} };

        if (item.subMenu != nullptr)
            entry.children = entriesOf (*item.subMenu);

        entries.push_back (std::move (entry));
    }

    return entries;
}

// Searches the given level and not the children. The pointer leads into the vector passed in, so
// it is valid for as long as that vector lives unchanged.
const MenuEntry* findEntry (const std::vector<MenuEntry>& entries, const std::string& text)
{
    for (const auto& e : entries)
        if (e.text == text)
            return &e;

    return nullptr;
}

/** A real processor, its model and a modulation knob bound to target 13 ("fracture_magnify",
    maximum depth 2, no wrap). Slot 6 holds the default random modulator and is selected. */
struct BindingTest : ::testing::Test
{
    static constexpr ModulationTarget target = 13;

    BindingTest()
    {
        knob.setBounds (knob.getPreferredSize());
        bind();
        // Clears whatever setup recorded, so that tests can count steps from zero.
        undoManager.clearUndoHistory();
    }

    ~BindingTest() override
    {
        // The binding goes first, so messages pumped after the menus are dismissed arrive while
        // knob, model and selection still exist but nothing is bound to them.
        binding.reset();
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    void bind() { binding = std::make_unique<ModulationTargetBinding> (parameters, model, selection, knob, target); }

    void press (juce::ModifierKeys mods, int clicks = 1)
    {
        knob.slider.mouseDown (gestureEvent (knob.slider, pressAt, mods, pressAt, clicks));
    }

    // The distance is the total from the press point, not an addition to an earlier call: 10
    // pixels in 5 steps visit 2, 4, 6, 8 and 10. Up means a smaller y, hence the subtraction.
    void dragUp (float pixels, juce::ModifierKeys mods = ctrlLeft, int steps = 5)
    {
        for (int i = 1; i <= steps; ++i)
            knob.slider.mouseDrag (gestureEvent (knob.slider, pressAt - juce::Point<float> (0.0f, pixels * (float) i / (float) steps),
                                                 mods, pressAt, 1, true));
    }

    void release (juce::ModifierKeys mods = ctrlLeft)
    {
        // The release is sent at the press point and not where the drag ended. Tests that read the
        // amount afterwards thus also show that the mouse-up position does not change it.
        knob.slider.mouseUp (gestureEvent (knob.slider, pressAt, mods.withoutMouseButtons(), pressAt));
    }

    void ctrlDrag (float pixels)
    {
        press (ctrlLeft);
        dragUp (pixels);
        release();
    }

    /** Delivers the notification hub's pending changes now. */
    void deliver() { model.getNotifications().timerCallback(); }

    juce::StringArray steps() const { return undoManager.getUndoDescriptions(); }

    ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    // These references point into the processor and so must follow it in declaration order.
    ModulationModel& model = processor.getModulationModel();
    juce::AudioProcessorValueTreeState& parameters = processor.getParameterState();
    juce::UndoManager& undoManager = processor.getUndoManager();
    ModulationSelection selection;
    NalvoModulationKnob knob { "Magnify", 0 };
    // Declared last, so even by default it is destroyed before the knob, selection and model it
    // works with.
    std::unique_ptr<ModulationTargetBinding> binding;
};

TEST_F (BindingTest, ConstructionTagsTheWidgetAndFillsEveryHook)
{
    EXPECT_EQ ((int) knob.getProperties()[modulationTargetIndexProperty], target);
    EXPECT_TRUE (knob.setRangeMode && knob.setRange && knob.resetRange && knob.beginDrag && knob.endDrag
                 && knob.getRange && knob.menu && knob.captureMenuCommand && knob.getRangeMode);
    EXPECT_EQ (knob.getMaxRange(), 2.0f);
    // A display exists as soon as the knob is bound, even though no route leads to the target yet.
    ASSERT_TRUE (knob.getDisplay().has_value());
    EXPECT_FALSE (knob.getDisplay()->hasAssignment);
}

TEST_F (BindingTest, ACtrlDragIsOneEditModulationStepAndUndoRemovesTheRouteItMade)
{
    ctrlDrag (10.0f);

    const ModulationAssignment route { 6, target };
    ASSERT_TRUE (model.hasAssignment (route));
    // The pixel distance times the maximum depth of 2 times 0.012 gives 0.24. Five mouse moves
    // went into it, yet they share one undo step.
    EXPECT_NEAR (model.getAmount (route), 10.0f * 2.0f * 0.012f, 1.0e-4f);
    EXPECT_EQ (steps(), juce::StringArray ("Edit Modulation"));
    EXPECT_EQ (selection.getFocusedTarget(), std::optional<ModulationTarget> (target));
    EXPECT_TRUE (knob.getDisplay()->hasAssignment);

    undoManager.undo();
    EXPECT_FALSE (model.hasAssignment (route));
}

TEST_F (BindingTest, ASecondDragIsOneMoreStepAndUndoReturnsToTheFirstDragsRange)
{
    ctrlDrag (10.0f);
    const auto first = model.getRange ({ 6, target });
    ctrlDrag (20.0f);

    EXPECT_EQ (steps().size(), 2);
    undoManager.undo();
    EXPECT_EQ (model.getRange ({ 6, target }), first);
}

TEST_F (BindingTest, WithoutASelectedSourceACtrlDragChangesNothing)
{
    selection.setSelectedSource (std::nullopt);
    ctrlDrag (30.0f);

    // All slots are checked, so a drag that fell back to some other source would be noticed too.
    for (int slot = 0; slot < numModulatorSlots; ++slot)
        EXPECT_FALSE (model.hasAssignment ({ slot, target })) << slot;

    EXPECT_FALSE (undoManager.canUndo());
}

TEST_F (BindingTest, ASourceThatMayNotModulateTheTargetChangesNothing)
{
    // An evolving shape acts per grain; magnify takes no grain-level modulation.
    const auto slot = model.addModulatorOfType (4);
    ASSERT_TRUE (slot.has_value());
    // Adding the modulator is undoable itself; without this the check for an empty history would
    // fail.
    undoManager.clearUndoHistory();
    selection.setSelectedSource (*slot);

    // Tries the three ways of editing a route from the knob: drag, polarity click and depth reset.
    ctrlDrag (30.0f);
    press (altLeft);
    release (altLeft);
    knob.resetDepth();

    EXPECT_FALSE (model.hasAssignment ({ *slot, target }));
    EXPECT_FALSE (undoManager.canUndo());
    EXPECT_FALSE (knob.getDisplay()->hasAssignment);
}

TEST_F (BindingTest, ACtrlClickThatMovesNothingLeavesNoStepNameBehind)
{
    press (ctrlLeft);
    release();
    EXPECT_FALSE (undoManager.canUndo());

    // The next, unrelated change must not be labelled as a modulation edit.
    parameters.state.setProperty ("unrelated", 1, &undoManager);
    EXPECT_NE (undoManager.getUndoDescription(), "Edit Modulation");
}

TEST_F (BindingTest, ResetRangeIsItsOwnStepAndLeavesAMissingRouteMissing)
{
    knob.resetDepth();
    EXPECT_FALSE (model.hasAssignment ({ 6, target }));
    EXPECT_FALSE (undoManager.canUndo());

    ctrlDrag (10.0f);
    knob.resetDepth();

    // Resetting sets the range to zero but keeps the route, unlike removing it.
    EXPECT_EQ (model.getRange ({ 6, target }), (ModulationRange { 0.0f, 0.0f }));
    EXPECT_EQ (undoManager.getUndoDescription(), "Reset Mod Range");
    EXPECT_EQ (steps().size(), 2);
}

TEST_F (BindingTest, ACtrlDoubleClickResetsInsideTheDragsStep)
{
    ctrlDrag (10.0f);
    press (ctrlLeft, 2);
    dragUp (5.0f);
    release();

    // The double click sets the 0.24 of the first drag back to zero, so the 5 pixels that follow
    // give 0.12. Without the reset the amount would be 0.36.
    EXPECT_NEAR (model.getAmount ({ 6, target }), 5.0f * 2.0f * 0.012f, 1.0e-4f);
    // The reset adds no step of its own: it belongs to the second drag, and undoing that step
    // takes back both.
    EXPECT_EQ (steps(), juce::StringArray ({ "Edit Modulation", "Edit Modulation" }));
}

TEST_F (BindingTest, AltClickSwitchesThePolarityAsItsOwnStep)
{
    ctrlDrag (10.0f);
    // An upward drag from nothing leaves one end of the range at zero, which makes the route
    // unipolar before the click.
    ASSERT_TRUE (model.isUnipolar ({ 6, target }));
    EXPECT_EQ (knob.getRangeMode(), ModulationControlView::RangeMode::unipolar);

    press (altLeft);
    release (altLeft);

    EXPECT_FALSE (model.isUnipolar ({ 6, target }));
    EXPECT_EQ (knob.getRangeMode(), ModulationControlView::RangeMode::bipolar);
    EXPECT_EQ (undoManager.getUndoDescription(), "Change Modulation Polarity");
}

TEST_F (BindingTest, ACtrlWheelStepIsOneEditModulationStep)
{
    knob.slider.mouseWheelMove (gestureEvent (knob.slider, pressAt, ctrlOnly, pressAt, 1, false, nextWheelTime()),
                                wheelDetails (1.0f));

    // One wheel unit is 0.02 of the maximum depth of 2, so the amount becomes 0.04.
    EXPECT_NEAR (model.getAmount ({ 6, target }), 0.02f * 2.0f, 1.0e-5f);
    EXPECT_EQ (steps(), juce::StringArray ("Edit Modulation"));
}

TEST_F (BindingTest, SelectingAnotherSourceDuringADragKeepsEditingTheFirst)
{
    press (ctrlLeft);
    dragUp (5.0f);
    // The source is fixed at the press. Were it looked up on each move, the rest of this drag
    // would create a route from slot 0.
    selection.setSelectedSource (0);
    dragUp (10.0f);
    release();

    EXPECT_TRUE (model.hasAssignment ({ 6, target }));
    EXPECT_FALSE (model.hasAssignment ({ 0, target }));
    EXPECT_EQ (steps().size(), 1);
}

TEST_F (BindingTest, DestroyingTheBindingMidDragClosesTheStepAndUnbindsTheWidget)
{
    press (ctrlLeft);
    dragUp (10.0f);
    // The button is still down here, so the binding has to end the gesture and empty the hooks
    // itself; the knob lives on and could otherwise call into a destroyed object.
    binding.reset();

    EXPECT_FALSE (knob.isRangeGestureActive());
    EXPECT_FALSE (knob.setRange || knob.beginDrag || knob.endDrag || knob.getRange || knob.menu
                  || knob.captureMenuCommand || knob.getRangeMode || knob.setRangeMode || knob.resetRange);
    EXPECT_FALSE (knob.getProperties().contains (modulationTargetIndexProperty));
    EXPECT_FALSE (knob.getDisplay().has_value());
    EXPECT_FALSE (knob.getPreviewValue().has_value());
    EXPECT_EQ (steps(), juce::StringArray ("Edit Modulation"));

    const auto amount = model.getAmount ({ 6, target });
    // The knob keeps receiving the rest of the drag, but with its hooks gone the events no longer
    // reach the model.
    dragUp (40.0f);
    release();
    EXPECT_EQ (model.getAmount ({ 6, target }), amount);

    // A later change opens its own step rather than joining the drag's.
    model.setModulatorBypassed (6, true);
    EXPECT_EQ (steps().size(), 2);
}

TEST_F (BindingTest, RemovingTheDraggedModulatorEndsTheDrag)
{
    const auto slot = *model.addModulatorOfType (0);
    selection.setSelectedSource (slot);
    // Flushes the news of the added modulator, so that the later delivery is about its removal.
    deliver();

    press (ctrlLeft);
    dragUp (10.0f);
    ASSERT_TRUE (binding->isDragOpen());

    model.removeModulator (slot);
    deliver();

    EXPECT_FALSE (binding->isDragOpen());
    EXPECT_FALSE (knob.isRangeGestureActive());
    EXPECT_FALSE (knob.getDisplay()->hasAssignment);
}

TEST_F (BindingTest, APressOnTheWidgetFocusesTheTargetAndAlwaysSelectsTheAssignment)
{
    SelectionCounter counter;
    selection.addListener (&counter);

    // The first press moves the focus to this target, which is announced once. The second changes
    // nothing but still selects the assignment, giving two assignment calls. The source is already
    // slot 6, so it is never announced.
    for (int i = 0; i < 2; ++i)
        binding->mouseDown (mouseEvent (knob.slider, pressAt, leftButton));

    EXPECT_EQ (counter.assignments, 2);
    EXPECT_EQ (counter.targets, 1);
    EXPECT_EQ (counter.sources, 0);

    selection.setSelectedSource (std::nullopt);
    selection.setFocusedTarget (0);
    // Assigning a fresh value clears the counts that the two setup calls produced. The counter
    // stays registered, because its address does not change.
    counter = {};
    binding->mouseDown (mouseEvent (knob.slider, pressAt, leftButton));
    // Without a source there is no pair of source and target to select, so the press can do no
    // more than move the focus.
    EXPECT_EQ (counter.assignments, 0);
    EXPECT_EQ (counter.targets, 1);

    selection.removeListener (&counter);
}

TEST_F (BindingTest, AParameterMoveReBasesTheDisplay)
{
    auto* parameter = parameters.getParameter ("fracture_magnify");
    parameter->setValueNotifyingHost (0.8f);
    deliver();

    // Compared with the parameter's own value instead of 0.8, in case the parameter adjusts what
    // it is given.
    EXPECT_NEAR (knob.getDisplay()->baseValue, parameter->getValue(), 1.0e-6f);
}

//==============================================================================
// Context menu.

TEST_F (BindingTest, TheMenuListsRoutesAddableSourcesAndClearAll)
{
    model.setRange ({ 6, target }, { 0.0f, 0.5f });
    const auto evolving = *model.addModulatorOfType (4);   // may not drive magnify, no route

    const auto entries = entriesOf (knob.createControlMenu());
    ASSERT_GE (entries.size(), 3u);
    EXPECT_EQ (entries.front().id, 1);
    EXPECT_EQ (entries.front().text, "Reset Value");

    const auto* routed = findEntry (entries, model.getModulatorName (6).toStdString());
    ASSERT_NE (routed, nullptr);
    ASSERT_EQ (routed->children.size(), 5u);
    // Route commands are numbered 100 + 10 * slot + action, so slot 6 starts at 160. The array
    // follows the order in the menu, where reset (3) stands before clear (2).
    const int ids[] = { 160, 161, 163, 162, 165 };
    const char* texts[] = { "Bypass", "Select", "Reset Mod Range", "Clear", "Center Range" };

    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ (routed->children[i].id, ids[i]);
        EXPECT_EQ (routed->children[i].text, texts[i]);
    }

    EXPECT_TRUE (routed->children[1].ticked);     // slot 6 is the selected source
    EXPECT_FALSE (routed->children[4].enabled);   // a unipolar route has no centre

    const auto* add = findEntry (entries, "Add Mod");
    ASSERT_NE (add, nullptr);
    ASSERT_EQ (add->children.size(), 6u);         // the six fixed sources

    // Adding is action 4, which gives 104 for slot 0 up to 154 for slot 5.
    for (int slot = 0; slot < 6; ++slot)
        EXPECT_EQ (add->children[(size_t) slot].id, 100 + 10 * slot + 4);

    // The evolving source has no route and may not get one, so it has no entry of its own; the
    // count of six above already rules it out under "Add Mod".
    EXPECT_EQ (findEntry (entries, model.getModulatorName (evolving).toStdString()), nullptr);
    EXPECT_EQ (entries.back().id, 1000);
    EXPECT_TRUE (entries.back().enabled);
}

TEST_F (BindingTest, ARouteOfASourceThatNoLongerFitsIsStillListed)
{
    model.setRange ({ 6, target }, { 0.0f, 0.5f });
    auto evolution = model.getModulatorConfig (6).evolution;
    evolution.enabled = true;
    model.setEvolutionSettings (6, evolution);

    // A stored route stays in the menu even when its source may no longer drive the target, so its
    // commands remain reachable.
    EXPECT_NE (findEntry (entriesOf (knob.createControlMenu()), model.getModulatorName (6).toStdString()), nullptr);
}

TEST_F (BindingTest, ClearAllIsDisabledWithoutRoutes)
{
    const auto entries = entriesOf (knob.createControlMenu());
    EXPECT_FALSE (entries.back().enabled);
}

TEST_F (BindingTest, AddModCreatesAHalfDepthRouteAndSelectsIt)
{
    SelectionCounter counter;
    selection.addListener (&counter);

    knob.captureMenuCommand() (100 + 4);   // slot 0, "Add Mod"

    // The new route runs from 0 to 1.0, half of the maximum depth of 2.
    EXPECT_EQ (model.getRange ({ 0, target }), (ModulationRange { 0.0f, 1.0f }));
    EXPECT_EQ (steps(), juce::StringArray ("Add Modulation Target"));
    EXPECT_EQ (selection.getSelectedSource(), std::optional<domain::ModulatorId> (0));
    EXPECT_EQ (selection.getFocusedTarget(), std::optional<ModulationTarget> (target));
    EXPECT_EQ (counter.assignments, 1);

    selection.removeListener (&counter);
}

TEST_F (BindingTest, RouteCommandsActOnTheirSlot)
{
    // The range crosses zero because centring needs a bipolar route; a unipolar one has no centre.
    model.setRange ({ 6, target }, { -0.4f, 0.8f });
    undoManager.clearUndoHistory();
    const auto command = knob.captureMenuCommand();

    struct Case
    {
        int id;
        const char* step;
    };

    // The order matters: centring comes first while the range still crosses zero, and removal last
    // because it takes away the route the others act on. Id 3 lies outside the slot numbering, and
    // slot 6 is the selected source at this point.
    for (const auto& c : { Case { 165, "Center Modulation Range" }, Case { 160, "Bypass Modulation Assignment" },
                           Case { 163, "Reset Mod Range" }, Case { 3, "Change Modulation Polarity" },
                           Case { 162, "Remove Modulation Target" } })
    {
        command (c.id);
        EXPECT_EQ (undoManager.getUndoDescription(), c.step) << c.id;
    }

    EXPECT_FALSE (model.hasAssignment ({ 6, target }));
}

TEST_F (BindingTest, CommandsOfAReplacedModulatorDoNothing)
{
    const auto slot = *model.addModulatorOfType (0);
    model.setRange ({ slot, target }, { 0.0f, 0.5f });
    // The command remembers which modulators were in the slots when it was captured, which is what
    // the rest of the test relies on.
    const auto command = knob.captureMenuCommand();

    // The slot is freed and taken again by a new modulator with its own route.
    model.removeModulator (slot);
    ASSERT_EQ (model.addModulatorOfType (0), std::optional<domain::ModulatorId> (slot));
    model.setRange ({ slot, target }, { 0.0f, 0.3f });
    model.setRange ({ 0, target }, { 0.0f, 0.2f });
    undoManager.clearUndoHistory();

    // The slot number matches again, but the modulator in it is a different one, so the command
    // must leave the new route alone.
    command (100 + 10 * slot + 2);   // "Clear"
    EXPECT_TRUE (model.hasAssignment ({ slot, target }));
    EXPECT_FALSE (undoManager.canUndo());

    // "Clear All Mods" passes over the stale handle but clears the others.
    command (1000);
    EXPECT_TRUE (model.hasAssignment ({ slot, target }));
    // This route was created after the capture as well. It is cleared because slot 0 still holds
    // the same modulator: a handle goes stale with its modulator, not with the route.
    EXPECT_FALSE (model.hasAssignment ({ 0, target }));
}

TEST_F (BindingTest, ResetValueIsOneCompleteGesture)
{
    auto* parameter = parameters.getParameter ("fracture_magnify");
    parameter->setValueNotifyingHost (0.9f);
    (void) parameters.copyState();   // the move lands in the tree now, not in the reset's step
    undoManager.clearUndoHistory();
    GestureCounter gestures (*parameter);

    knob.captureMenuCommand() (1);

    EXPECT_EQ (parameter->getValue(), parameter->getDefaultValue());
    // The reset has to open and close its gesture exactly once, since hosts rely on balanced pairs
    // when they record automation.
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);
    EXPECT_EQ (steps().size(), 1);
}

TEST_F (BindingTest, DismissingTheMenuDoesNothing)
{
    selection.setFocusedTarget (0);
    // 0 is what a JUCE popup menu reports when it is dismissed. The focus was moved to target 0
    // beforehand, so a command that focused this knob's target would show up.
    knob.captureMenuCommand() (0);
    EXPECT_EQ (selection.getFocusedTarget(), std::optional<ModulationTarget> (0));
}

//==============================================================================
// Live values.

struct LiveValueTest : BindingTest
{
    // Builds a record that fits the current model: the stamp equals the slot's present restart
    // count and the mask has the slot's single bit set, 1 << 6 = 64 for slot 6. Tests then spoil
    // one member at a time.
    ModulationDisplayRecord recordFor (int slot, float modulated, float contribution) const
    {
        ModulationDisplayRecord record;
        record.modulated = modulated;
        record.contribution[(size_t) slot] = contribution;
        record.sourceStamp[(size_t) slot] = (std::int32_t) model.getModulatorConfig (slot).restartCount;
        record.sourceMask = (std::uint16_t) (1u << slot);
        return record;
    }
};

TEST_F (LiveValueTest, AnExplainedValueIsShownAndAnUnexplainedOneHidesTheMarker)
{
    model.setRange ({ 6, target }, { 0.0f, 0.5f });
    // The binding has to know about the route before the record arrives, or it could not account
    // for the source named in the mask.
    deliver();

    binding->applyDisplayValues (displayTableWith (target, recordFor (6, 0.7f, 0.4f)));
    EXPECT_EQ (knob.getPreviewValue(), std::optional<float> (ModulationControlView::snapPreviewValue (0.7f)));

    // An incomplete copy keeps the previous record.
    auto torn = recordFor (6, 0.1f, 0.0f);
    torn.valid = false;
    binding->applyDisplayValues (displayTableWith (target, torn));
    EXPECT_EQ (knob.getPreviewValue(), std::optional<float> (ModulationControlView::snapPreviewValue (0.7f)));

    struct Case
    {
        const char* name;
        ModulationDisplayRecord record;
    };

    auto stale = recordFor (6, 0.7f, 0.4f);
    // A stamp that differs from the slot's restart count marks the record as belonging to an
    // earlier configuration.
    stale.sourceStamp[6] += 1;
    auto unrouted = recordFor (6, 0.7f, 0.4f);
    // Claims that slot 0 contributed as well, although it has no route to this target.
    unrouted.sourceMask |= 1u << 0;

    for (const auto& c : { Case { "a source without a route", unrouted },
                           Case { "an earlier configuration", stale },
                           Case { "no value", recordFor (6, -1.0f, 0.0f) } })
    {
        // Brings the marker back before each case; otherwise it would still be hidden from the
        // case before and the check would prove nothing.
        binding->applyDisplayValues (displayTableWith (target, recordFor (6, 0.7f, 0.4f)));
        ASSERT_TRUE (knob.getPreviewValue().has_value()) << c.name;
        binding->applyDisplayValues (displayTableWith (target, c.record));
        EXPECT_FALSE (knob.getPreviewValue().has_value()) << c.name;
    }
}

TEST_F (LiveValueTest, ABypassedRouteExplainsNothing)
{
    model.setRange ({ 6, target }, { 0.0f, 0.5f });
    model.setAssignmentBypassed ({ 6, target }, true);
    deliver();

    // This same record shows the marker when the route is active, so the bypass is the one
    // difference.
    binding->applyDisplayValues (displayTableWith (target, recordFor (6, 0.7f, 0.4f)));
    EXPECT_FALSE (knob.getPreviewValue().has_value());
}

TEST_F (LiveValueTest, AWrappingTargetShowsWhereTheValueWrapsTo)
{
    constexpr ModulationTarget probe = 0;   // layer 1 probe wraps
    // Declared before its binding, so the binding is destroyed first and can still release the
    // knob's hooks.
    NalvoModulationKnob probeKnob { "Probe", 0 };
    ModulationTargetBinding probeBinding (parameters, model, selection, probeKnob, probe);

    parameters.getParameter ("material_1_probe")->setValueNotifyingHost (0.5f);
    model.setRange ({ 6, probe }, { 0.0f, 1.0f });
    deliver();

    // The engine publishes a clamped 1; the knob shows 0.5 + 0.75 wrapped.
    probeBinding.applyDisplayValues (displayTableWith (probe, recordFor (6, 1.0f, 0.75f)));
    ASSERT_TRUE (probeKnob.getPreviewValue().has_value());
    // 0.5 + 0.75 = 1.25 wraps to 0.25. The tolerance leaves room for the snapping of preview
    // values.
    EXPECT_NEAR (*probeKnob.getPreviewValue(), 0.25f, 1.0f / 512.0f);

    probeKnob.setStepCount (5);
    probeBinding.applyDisplayValues (displayTableWith (probe, recordFor (6, 1.0f, 0.2f)));
    // The position comes from base plus contribution, 0.5 + 0.2 = 0.7, and not from the published
    // 1. Five step positions lie 0.25 apart: 0.7 * 4 = 2.8 rounds to 3, and 3 / 4 = 0.75.
    EXPECT_EQ (probeKnob.getPreviewValue(), std::optional<float> (0.75f));   // 0.7 of four steps
}
} // namespace
} // namespace nalvo
