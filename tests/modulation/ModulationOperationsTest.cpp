/*
 * Runs the editing methods of ModulationModel on a fresh default state and checks their three
 * effects: the stored tree, the values the model reports and the undo history. Rig bundles the
 * parameters, the undo manager and the model, and can write the state out as text, so that
 * "nothing changed" and "undo restored it" become plain text comparisons. The first two tests are
 * tables with a setup and an edit for each case: one lists edits that must make a single named
 * step, the other edits that must leave no trace. The others follow ranges, slots, drags and
 * settings through worked values, and in some of them a step starts from the result of the one
 * before.
 */
#include "modulation/ModulationModel.h"

#include "modulation/ModulationStateFormat.h"
#include "plugin/params/ParameterCatalog.h"

#include "support/ParameterHost.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <limits>
#include <memory>

using namespace nalvo;
namespace ids = ModulationTreeIds;

namespace
{
    using test::ParameterHost;

    /** A processor's parameters, its undo manager and a model in the default state. */
    struct Rig
    {
        // Has to stay the first member: the model and the undo manager reference below are
        // initialised from it, and members are built in the order of their declaration.
        ParameterHost host;
        ModulationModel model { host.parameters, host.undoManager };
        juce::UndoManager& undoManager = host.undoManager;

        juce::String xml() const { return model.getState().toXmlString(); }
        // Counts the steps that can still be undone, so an undo lowers it and a transaction
        // without any change in it does not raise it.
        int steps() const { return undoManager.getUndoDescriptions().size(); }
        // A ValueTree is a handle to shared data, so the returned node shows later edits of the
        // same source as well.
        juce::ValueTree source (int slot) const { return model.recordFor (slot).node; }

        // The range goes in last because setRange can change the polarity itself: { 0.2, 0.9 }
        // would turn a bipolar route unipolar. The calls may leave several undo steps, so tests
        // that count steps take their starting number afterwards.
        void setRoute (ModulationAssignment a, ModulationRange range, bool unipolar)
        {
            model.addAssignment (a);
            if (! unipolar)
                model.setUnipolar (a, false);
            model.setRange (a, range);
        }
    };

    using Edit = std::function<void (Rig&)>;

    const ModulationAssignment probe1 { 6, 0 };    // material_1_probe, depth 1, wraps
    const ModulationAssignment tune1 { 6, 16 };    // material_1_tune, depth 48, grain-level
    const ModulationAssignment pan1 { 6, 17 };     // material_1_pan, depth 1

    // A default state has seven free slots, 7 to 13, and this takes all of them.
    void fillUserSlots (Rig& r)
    {
        for (int i = 0; i < 7; ++i)
            r.model.addModulator (1);
    }

    // The tolerance absorbs the rounding of sums such as centre plus half width, which need not
    // hit the written decimal exactly.
    void expectRange (const Rig& r, ModulationAssignment a, ModulationRange expected)
    {
        const auto range = r.model.getRange (a);
        EXPECT_NEAR (range.min, expected.min, 1e-6f);
        EXPECT_NEAR (range.max, expected.max, 1e-6f);
    }
} // namespace

//==============================================================================
TEST (ModulationOperations, EveryEditIsOneStepUnderItsOwnName)
{
    struct Case
    {
        const char* name;
        Edit setup, edit;
    };

    // An empty function rather than an empty std::function, which would throw when the loop calls
    // it.
    const Edit none = [] (Rig&) {};
    // Gives the route a range of 0 to 0.6, so that bypassing, switching, changing its polarity or
    // removing it each has something to change.
    const Edit withRoute = [] (Rig& r) { r.model.setAmount (probe1, 0.6f); };

    // The two ways to add a modulator number their choices differently: 1 is a shape source in
    // both, but a random source is 0 for addModulator and 3 for addModulatorOfType. The step name
    // follows the kind of source, not the menu type. Centring needs a range that is off centre,
    // hence -0.2 to 0.6.
    const Case cases[] = {
        { "Add Modulation Target", none, [] (Rig& r) { r.model.addAssignment (probe1); } },
        { "Add Modulation Target", none, [] (Rig& r) { r.model.addAssignmentWithDefaultRange (tune1); } },
        { "Remove Modulation Target", withRoute, [] (Rig& r) { r.model.removeAssignment (probe1); } },
        { "Clear All Target Modulation", withRoute, [] (Rig& r) { r.model.clearTargetModulation (0, { *r.model.getHandle (6) }); } },
        { "Bypass Modulation Assignment", withRoute, [] (Rig& r) { r.model.setAssignmentBypassed (probe1, true); } },
        { "Center Modulation Range", [] (Rig& r) { r.setRoute (pan1, { -0.2f, 0.6f }, false); },
          [] (Rig& r) { r.model.centerRange (pan1); } },
        { "Change Modulation Polarity", withRoute, [] (Rig& r) { r.model.setUnipolar (probe1, false); } },
        { "Switch Modulation Range", withRoute, [] (Rig& r) { r.model.switchRange (probe1); } },
        { "Add Shape Module", none, [] (Rig& r) { r.model.addModulator (1); } },
        { "Add Random Module", none, [] (Rig& r) { r.model.addModulator (0); } },
        { "Add Shape Module", none, [] (Rig& r) { r.model.addModulatorOfType (1); } },
        { "Add Random Module", none, [] (Rig& r) { r.model.addModulatorOfType (3); } },
        { "Remove Modulator", withRoute, [] (Rig& r) { r.model.removeModulator (6); } },
        { "Rename Modulator", none, [] (Rig& r) { r.model.renameModulator (6, "Wobble"); } },
        { "Bypass Modulator", none, [] (Rig& r) { r.model.setModulatorBypassed (0, true); } },
        { "Change Random Link", none, [] (Rig& r) { r.model.setRandomLinked (6, true); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig r;
        c.setup (r);
        // Taken after the setup, whose own steps must not count.
        const auto before = r.steps();
        const auto xmlBefore = r.xml();

        c.edit (r);

        EXPECT_EQ (r.steps(), before + 1);
        EXPECT_EQ (r.undoManager.getUndoDescription(), c.name);

        // One undo must restore the whole text, side effects included. Removing source 6, for
        // example, also has to bring back the route that the setup gave it.
        r.undoManager.undo();
        EXPECT_EQ (r.xml(), xmlBefore);
    }
}

TEST (ModulationOperations, RefusedEditsChangeNothingRecordNothingAndLeaveNoStepName)
{
    struct Case
    {
        const char* what;
        Edit setup, edit;
    };

    const Edit none = [] (Rig&) {};
    const Edit withRoute = [] (Rig& r) { r.model.setAmount (probe1, 0.6f); };

    // Refusals come in several forms: the value is already there, the route or slot is missing,
    // the source has the wrong kind, or no slot is free. Adding a fixed kind changes nothing but
    // still returns the slot of the existing source, 2 or 5. The name "  Drift " counts as
    // unchanged because it is trimmed before the comparison, and a handle is stale as soon as its
    // generation differs.
    const Case cases[] = {
        { "add an existing route", withRoute, [] (Rig& r) { r.model.addAssignment (probe1); } },
        { "add from a free slot", none, [] (Rig& r) { r.model.addAssignment ({ 7, 0 }); } },
        { "add a non grain-level target to an evolving source",
          [] (Rig& r) { auto e = r.model.getModulatorConfig (6).evolution; e.enabled = true; r.model.setEvolutionSettings (6, e); },
          [] (Rig& r) { r.model.addAssignmentWithDefaultRange (probe1); } },
        { "remove a missing route", none, [] (Rig& r) { r.model.removeAssignment (probe1); } },
        { "bypass as it is", withRoute, [] (Rig& r) { r.model.setAssignmentBypassed (probe1, false); } },
        { "centre a centred range", [] (Rig& r) { r.setRoute (pan1, { -0.5f, 0.5f }, false); },
          [] (Rig& r) { r.model.centerRange (pan1); } },
        { "centre a unipolar range", withRoute, [] (Rig& r) { r.model.centerRange (probe1); } },
        { "polarity as it is", none, [] (Rig& r) { r.model.setUnipolar (probe1, true); } },
        { "switch a missing route", none, [] (Rig& r) { r.model.switchRange (probe1); } },
        { "zero amount on a missing route", none, [] (Rig& r) { r.model.setAmount (probe1, 0.0f); } },
        { "range from a free slot", none, [] (Rig& r) { r.model.setRange ({ 9, 0 }, { 0.0f, 1.0f }); } },
        { "clear with no handles", withRoute, [] (Rig& r) { r.model.clearTargetModulation (0, {}); } },
        { "clear with a stale handle",
          [] (Rig& r) { r.model.addModulator (1); r.model.setAmount ({ 7, 0 }, 0.5f); },
          [] (Rig& r) { r.model.clearTargetModulation (0, { { 7, r.model.getHandle (7)->generation + 1 } }); } },
        { "add when every user slot is taken", fillUserSlots, [] (Rig& r) { EXPECT_FALSE (r.model.addModulator (0)); } },
        { "add a type when every user slot is taken", fillUserSlots, [] (Rig& r) { EXPECT_FALSE (r.model.addModulatorOfType (1)); } },
        { "add an unknown kind", none, [] (Rig& r) { EXPECT_FALSE (r.model.addModulator (8)); EXPECT_FALSE (r.model.addModulatorOfType (12)); } },
        { "add a fixed kind", none, [] (Rig& r) { EXPECT_EQ (r.model.addModulator (4), 2); EXPECT_EQ (r.model.addModulatorOfType (11), 5); } },
        { "remove a fixed source", none, [] (Rig& r) { r.model.removeModulator (3); } },
        { "remove a free slot", none, [] (Rig& r) { r.model.removeModulator (7); } },
        { "rename velocity", none, [] (Rig& r) { r.model.renameModulator (5, "Force"); } },
        { "rename to the same name", [] (Rig& r) { r.model.renameModulator (6, "Drift"); },
          [] (Rig& r) { r.model.renameModulator (6, "  Drift "); } },
        { "bypass a free slot", none, [] (Rig& r) { r.model.setModulatorBypassed (7, true); } },
        { "bypass as it is", none, [] (Rig& r) { r.model.setModulatorBypassed (6, false); } },
        { "link as it is", none, [] (Rig& r) { r.model.setRandomLinked (6, false); } },
        { "link a shape source", [] (Rig& r) { r.model.addModulator (1); }, [] (Rig& r) { r.model.setRandomLinked (7, true); } },
        { "library key of a random source", none, [] (Rig& r) { r.model.setShapeLibraryKey (6, "Factory/shapes/a.nvshape"); } },
        { "settings as they are", [] (Rig& r) { r.model.addModulator (1); },
          [] (Rig& r)
          {
              // Writes back what the model itself reports, so each of the three setters has to
              // notice that nothing differs.
              const auto config = r.model.getModulatorConfig (7);
              r.model.setShapeTiming (7, config.shape);
              r.model.setEvolutionSettings (7, config.evolution);
              r.model.setRandomSettings (6, r.model.getModulatorConfig (6).random);
          } },
        { "the same shape again", [] (Rig& r) { r.model.addModulator (1); },
          [] (Rig& r) { auto curve = r.model.getModulatorConfig (7).shape.curve; r.model.setShape (7, curve, "Rise"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig r;
        c.setup (r);
        const auto before = r.steps();
        const auto xmlBefore = r.xml();

        // As a host or a knob does before its own, unnamed change.
        r.undoManager.beginNewTransaction();
        c.edit (r);

        EXPECT_EQ (r.xml(), xmlBefore);
        // Opening a transaction is not a step yet; it becomes one with its first change. An edit
        // that recorded anything, even without altering the text, would show up here.
        EXPECT_EQ (r.steps(), before);

        // An unrelated change that follows must not inherit a name from the refused edit.
        juce::ValueTree scratch ("scratch");
        // The scratch tree lies outside the model but uses the same undo manager, so this change
        // lands in the transaction opened before the refused edit. Had that edit set a name before
        // refusing, the name would appear on this step.
        scratch.setProperty ("x", 1, &r.undoManager);
        EXPECT_EQ (r.steps(), before + 1);
        EXPECT_EQ (r.undoManager.getUndoDescription(), juce::String());
    }
}

TEST (ModulationOperations, AddingARouteThenUndoAndRedoGiveTheSameTreeText)
{
    Rig r;
    const auto empty = r.xml();

    r.model.addAssignmentWithDefaultRange (tune1);
    const auto added = r.xml();
    EXPECT_NE (added, empty);
    // The default range of this target reaches half of its depth: 48 / 2 = 24.
    expectRange (r, tune1, { 0.0f, 24.0f });

    r.undoManager.undo();
    EXPECT_EQ (r.xml(), empty);
    // Asks the model as well as the tree, because its own lookup has to follow an undo that it did
    // not start.
    EXPECT_FALSE (r.model.hasAssignment (tune1));

    r.undoManager.redo();
    EXPECT_EQ (r.xml(), added);
    expectRange (r, tune1, { 0.0f, 24.0f });
}

TEST (ModulationOperations, SevenUserSlotsThenNoneAndReusedSlotsRefuseOldHandles)
{
    Rig r;

    // The argument alternates between 1 and 0, so shape and random sources draw from the same
    // seven slots, and the lowest free one is taken first.
    for (int expected = 7; expected <= 13; ++expected)
        EXPECT_EQ (r.model.addModulator (expected % 2), expected);

    const auto steps = r.steps();
    EXPECT_FALSE (r.model.addModulator (0));
    EXPECT_FALSE (r.model.addModulatorOfType (2));
    EXPECT_EQ (r.steps(), steps);

    // A copy taken before the removal, to be tried against the next source in the same slot.
    const auto old = *r.model.getHandle (7);
    r.model.removeModulator (7);
    EXPECT_FALSE (r.model.getHandle (7));
    // Slot 7 is the only free one, so the new source must land there. That makes the old and the
    // new handle differ in nothing but their generation.
    EXPECT_EQ (r.model.addModulator (1), 7);

    EXPECT_FALSE (r.model.isValid (old));
    EXPECT_TRUE (r.model.isValid (*r.model.getHandle (7)));
    // A generation that this slot has not reached is refused as well, so the check is for equality
    // and not just for being too old.
    EXPECT_FALSE (r.model.isValid ({ 7, old.generation + 100 }));
}

TEST (ModulationOperations, AmountsRangesAndPolarity)
{
    // The expected values describe the route after the edit. A step works on what the previous one
    // left, so inserting or reordering entries changes the results of those that follow.
    struct Step
    {
        const char* what;
        Edit edit;
        // setRange replaces a value that is not finite with 0, clamps both ends to the depth and
        // puts them in order: { 1, -3 } becomes { 1, -1 } and then { -1, 1 }.
        ModulationRange range;
        // setAmount takes inverted from the sign of the amount, and switchRange flips it, but
        // setRange leaves it alone. setRange does decide the polarity: a range on both sides of 0
        // is bipolar, one that stays on one side is unipolar, and { 0, 0 } keeps what was there.
        bool inverted, unipolar;
    };

    // On a bipolar route an amount is the half width around the present centre. With { -0.2, 0.6 }
    // the centre is 0.2, so 0.5 gives { -0.3, 0.7 }. An amount of 0.1 is raised to 0.2, the
    // centre's distance from 0, giving { 0, 0.4 }. An amount of 0.9 is cut to 0.8, because 0.2 +
    // 0.8 reaches the depth of 1, giving { -0.6, 1 }. Centring that range after the switch keeps
    // its width of 1.6, hence 0.8 to each side.
    const Step steps[] = {
        { "0.3 on a new route", [] (Rig& r) { r.model.setAmount (pan1, 0.3f); }, { 0.0f, 0.3f }, false, true },
        { "-2 clamps to the depth", [] (Rig& r) { r.model.setAmount (pan1, -2.0f); }, { -1.0f, 0.0f }, true, true },
        { "to bipolar keeps the amount", [] (Rig& r) { r.model.setUnipolar (pan1, false); }, { -1.0f, 1.0f }, true, false },
        { "range straddling 0 stays bipolar", [] (Rig& r) { r.model.setRange (pan1, { -0.2f, 0.6f }); }, { -0.2f, 0.6f }, true, false },
        { "small amount keeps the centre's distance", [] (Rig& r) { r.model.setAmount (pan1, 0.1f); }, { 0.0f, 0.4f }, false, false },
        { "amount around the centre", [] (Rig& r) { r.model.setAmount (pan1, 0.5f); }, { -0.3f, 0.7f }, false, false },
        { "amount limited by the depth", [] (Rig& r) { r.model.setAmount (pan1, 0.9f); }, { -0.6f, 1.0f }, false, false },
        { "switch mirrors and flips", [] (Rig& r) { r.model.switchRange (pan1); }, { -1.0f, 0.6f }, true, false },
        { "centre keeps the width", [] (Rig& r) { r.model.centerRange (pan1); }, { -0.8f, 0.8f }, true, false },
        { "{0, 0} keeps the polarity", [] (Rig& r) { r.model.setRange (pan1, { 0.0f, 0.0f }); }, { 0.0f, 0.0f }, true, false },
        { "one-sided range is unipolar", [] (Rig& r) { r.model.setRange (pan1, { 0.2f, 0.9f }); }, { 0.2f, 0.9f }, true, true },
        { "ends clamp and order", [] (Rig& r) { r.model.setRange (pan1, { 1.0f, -3.0f }); }, { -1.0f, 1.0f }, true, false },
        { "not finite becomes 0", [] (Rig& r) { r.model.setRange (pan1, { std::numeric_limits<float>::quiet_NaN(), 0.5f }); },
          { 0.0f, 0.5f }, true, true },
        { "back to a plain amount", [] (Rig& r) { r.model.setAmount (pan1, 0.6f); }, { 0.0f, 0.6f }, false, true },
        { "unipolar to bipolar", [] (Rig& r) { r.model.setUnipolar (pan1, false); }, { -0.6f, 0.6f }, false, false },
        { "and back", [] (Rig& r) { r.model.setUnipolar (pan1, true); }, { 0.0f, 0.6f }, false, true },
        { "switch a unipolar range", [] (Rig& r) { r.model.setRange (pan1, { -0.2f, 0.7f }); r.model.switchRange (pan1); },
          { -0.7f, 0.2f }, true, false },
    };

    // One rig for the whole table, unlike the tables above, since the steps build on each other.
    Rig r;

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        s.edit (r);
        expectRange (r, pan1, s.range);
        EXPECT_EQ (r.model.isInverted (pan1), s.inverted);
        EXPECT_EQ (r.model.isUnipolar (pan1), s.unipolar);

        // The tree holds what the mirror says.
        const auto route = r.model.cellFor (pan1).route;
        EXPECT_NEAR ((double) route[ids::min], s.range.min, 1e-6);
        EXPECT_NEAR ((double) route[ids::max], s.range.max, 1e-6);
    }
}

TEST (ModulationOperations, AmountReadsTheEndAwayFromZeroOrTheHalfWidth)
{
    Rig r;

    r.setRoute (pan1, { -0.4f, 0.0f }, true);
    // A unipolar amount is the end that is not 0, with its sign.
    EXPECT_FLOAT_EQ (r.model.getAmount (pan1), -0.4f);

    r.setRoute (probe1, { -0.3f, 0.5f }, false);
    // Written straight into the tree and without an undo manager. The model has to pick the change
    // up from the tree. The half width is (0.5 + 0.3) / 2 = 0.4, and the flag makes it negative.
    r.model.cellFor (probe1).route.setProperty (ids::inverted, true, nullptr);
    EXPECT_FLOAT_EQ (r.model.getAmount (probe1), -0.4f);

    // A route that does not exist reads as 0 and is not created by the question.
    EXPECT_EQ (r.model.getAmount ({ 6, 30 }), 0.0f);
}

TEST (ModulationOperations, HandleDragsContinueAcrossTheProbeWrap)
{
    Rig r;
    r.host.parameters.getParameter ("material_1_probe")->setValueNotifyingHost (0.9f);
    r.host.parameters.getParameter ("material_1_pan")->setValueNotifyingHost (0.5f);
    const auto base = r.model.getBaseValue (0);
    // The numbers below are offsets from this base, so the test stops here if it is not 0.9.
    ASSERT_NEAR (base, 0.9f, 1e-6f);

    // The handle sits at 0.95; the pointer at 0.02 is past the wrap, on the next turn.
    r.setRoute (probe1, { 0.0f, 0.05f }, true);
    // The pointer is read as 1.02, the turn nearest to the handle, so the new end is 1.02 - 0.9 =
    // 0.12. Without the wrap it would be 0.02 - 0.9 = -0.88, and the range would jump to the other
    // side.
    r.model.dragRangeHandle (probe1, true, 0.02f, false, false);
    expectRange (r, probe1, { 0.0f, 0.12f });

    // Bipolar: both ends move about the centre, or only the dragged one.
    r.setRoute (pan1, { -0.2f, 0.2f }, false);
    // Read from the model, so the pointer positions below are offsets from it in the parameter's
    // own scale.
    const auto panBase = r.model.getBaseValue (17);
    r.model.dragRangeHandle (pan1, true, panBase + 0.3f, false, false);
    expectRange (r, pan1, { -0.3f, 0.3f });
    // The second argument chooses the dragged end: true is the upper one, false the lower one.
    // Here the lower end goes to -0.4 and the upper one follows to 0.4.
    r.model.dragRangeHandle (pan1, false, panBase - 0.4f, false, false);
    expectRange (r, pan1, { -0.4f, 0.4f });
    // With the last argument true only the dragged end moves, so the lower end stays at -0.4.
    r.model.dragRangeHandle (pan1, true, panBase + 0.6f, false, true);
    expectRange (r, pan1, { -0.4f, 0.6f });
}

TEST (ModulationOperations, ClearingATargetRemovesTheRoutesOfValidHandlesAsOneStep)
{
    Rig r;
    r.model.addModulator (1);
    // Two sources on target 16, and a third route on target 17 that has to survive the clearing.
    r.model.setAmount ({ 6, 16 }, 5.0f);
    r.model.setAmount ({ 7, 16 }, -5.0f);
    r.model.setAmount ({ 7, 17 }, 0.5f);
    const auto xmlBefore = r.xml();

    // Slot 7 is named twice, once with its real handle and once with a generation it does not
    // have. The stale entry is skipped and does not stop the valid ones.
    r.model.clearTargetModulation (16, { *r.model.getHandle (6), *r.model.getHandle (7), { 7, 999 } });
    EXPECT_FALSE (r.model.hasAssignment ({ 6, 16 }));
    EXPECT_FALSE (r.model.hasAssignment ({ 7, 16 }));
    EXPECT_TRUE (r.model.hasAssignment ({ 7, 17 }));
    EXPECT_TRUE (r.model.getAssignmentsForTarget (16).empty());

    // A single undo has to bring back both routes.
    r.undoManager.undo();
    EXPECT_EQ (r.xml(), xmlBefore);
}

TEST (ModulationOperations, AddingFromTheMenuWritesEachTypeInOneStep)
{
    struct Case
    {
        int type;
        ModulatorKind kind;
        const char* trigger;
        const char* loop;   // shape sources only
        bool evolution;
        const char* defaultName;
    };

    // Kind and trigger alone do not tell the types apart: 2 and 5 are both random sources with the
    // grain trigger and differ only in evolution, while 0 and 4 share their trigger and differ in
    // loop and evolution.
    const Case cases[] = {
        { 0, ModulatorKind::shape, "off", "on", false, "LFO 2" },
        { 1, ModulatorKind::shape, "note", "off", false, "ENV 2" },
        { 2, ModulatorKind::random, "grain", nullptr, false, "RND 2" },
        { 3, ModulatorKind::random, "cyclic", nullptr, false, "S&H 2" },
        { 4, ModulatorKind::shape, "off", "off", true, "EVO SHP 2" },
        { 5, ModulatorKind::random, "grain", nullptr, true, "EVO RND 2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        Rig r;
        const auto xmlBefore = r.xml();
        const auto steps = r.steps();

        // A fresh rig for each type means that the new source lands in slot 7 every time, and the
        // default names end in the same number.
        ASSERT_EQ (r.model.addModulatorOfType (c.type), 7);
        const auto node = r.source (7);
        EXPECT_EQ (r.model.getModulatorConfig (7).kind, c.kind);
        EXPECT_EQ (node[ids::trigger].toString(), c.trigger);
        // Random sources have no expected loop value here, and comparing against a null text would
        // not be valid.
        if (c.loop != nullptr)
        {
            EXPECT_EQ (node[ids::loop].toString(), c.loop);
        }
        EXPECT_EQ ((bool) node[ids::evolution], c.evolution);
        EXPECT_EQ (r.model.getModulatorName (7), c.defaultName);

        // Adding writes the kind, trigger, loop and evolution together. If one of these writes
        // opened its own step, a single undo would not restore the text.
        EXPECT_EQ (r.steps(), steps + 1);
        r.undoManager.undo();
        EXPECT_EQ (r.xml(), xmlBefore);
    }
}

TEST (ModulationOperations, SettingsAreStoredRepaired)
{
    Rig r;
    r.model.addModulator (1);

    // The values are bad in different ways, and the repair depends on the field: a rate of 0 is
    // raised to 0.01 and a phase of -5 to 0, a grid of 24 is stored as 0, a division of 25 as 18,
    // and trigger 7 as "off". Loop 2 is valid and only turned into its text.
    domain::ShapeSettings shape;
    shape.hz = 0.0f;
    shape.phase = -5.0f;
    shape.grid = 24;
    shape.division = 25;
    shape.trigger = 7;
    shape.loop = 2;
    r.model.setShapeTiming (7, shape);

    // The node stays attached to the source, so the checks after later edits can read it again
    // without fetching it.
    auto node = r.source (7);
    // The tree holds the float widened to a double, which is not the same number as the double
    // 0.01, hence the cast.
    EXPECT_EQ ((double) node[ids::hz], (double) 0.01f);
    EXPECT_EQ ((double) node[ids::phase], 0.0);
    EXPECT_EQ ((int) node[ids::grid], 0);
    EXPECT_EQ ((int) node[ids::division], 18);
    EXPECT_EQ (node[ids::trigger].toString(), "off");
    EXPECT_EQ (node[ids::loop].toString(), "pingpong");

    shape.hz = 100.0f;
    // An infinite phase becomes 0 and is not clamped to the upper end, while the finite rate of
    // 100 is clamped to 40.
    shape.phase = std::numeric_limits<float>::infinity();
    r.model.setShapeTiming (7, shape);
    EXPECT_EQ ((double) node[ids::hz], 40.0);
    EXPECT_EQ ((double) node[ids::phase], 0.0);

    domain::RandomSettings random;
    // A rate that is not a number cannot be clamped, so it falls back to 1. The smoothing of 3 is
    // clamped to 1.
    random.hz = std::numeric_limits<float>::quiet_NaN();
    random.smooth = 3.0f;
    random.trigger = 5;
    r.model.setRandomSettings (6, random);
    EXPECT_EQ ((double) r.source (6)[ids::hz], 1.0);
    EXPECT_EQ ((double) r.source (6)[ids::smooth], 1.0);
    EXPECT_EQ (r.source (6)[ids::trigger].toString(), "cyclic");

    domain::EvolutionSettings evolution;
    // The count is kept between 1 and 128: 0 becomes 1 here, and 500 becomes 128 below.
    evolution.wraps = 0;
    evolution.advance = 1;
    r.model.setEvolutionSettings (7, evolution);
    EXPECT_EQ ((int) node[ids::wraps], 1);
    EXPECT_EQ (node[ids::advance].toString(), "wrap");
    evolution.wraps = 500;
    r.model.setEvolutionSettings (7, evolution);
    EXPECT_EQ ((int) node[ids::wraps], 128);

    // A random source keeps only the grid and step of a timing record.
    r.model.setShapeTiming (6, shape);
    // The record still carries the grid of 24, so this also shows that the repair applies to
    // random sources.
    EXPECT_EQ ((int) r.source (6)[ids::grid], 0);
    EXPECT_FALSE (r.source (6).hasProperty (ids::phase));
    EXPECT_FALSE (r.source (6).hasProperty (ids::loop));
}

TEST (ModulationOperations, ShapesNamesAndLibraryKeys)
{
    Rig r;
    r.model.addModulator (1);
    EXPECT_EQ (r.model.getShapeName (7), "Rise");

    auto curve = r.model.getModulatorConfig (7).shape.curve;
    const auto steps = r.steps();
    // The surrounding edit gives its own name to the step that setShape makes, and the pair must
    // not add an empty step of its own.
    r.model.beginModulatorEdit ("Edit Shape");
    r.model.setShape (7, curve, "Tilt");
    r.model.endModulatorEdit();
    EXPECT_EQ (r.model.getShapeName (7), "Tilt");
    EXPECT_EQ (r.steps(), steps + 1);
    EXPECT_EQ (r.undoManager.getUndoDescription(), "Edit Shape");

    // The caller sees the repaired curve.
    ShapeCurve wild;
    // The points are out of order in x and hold a y that is too large and one that is not a
    // number. setShape repairs the caller's curve in place, so that the first point lies at x = 0
    // and the last at x = 1.
    wild.count = 3;
    wild.points[0] = { 0.4f, 2.0f, 0.0f, 0.5f };
    wild.points[1] = { 0.0f, 0.5f, 0.0f, 0.5f };
    wild.points[2] = { 0.8f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.5f };
    r.model.setShape (7, wild, "Tilt");
    EXPECT_EQ (wild.points[0].x, 0.0f);
    EXPECT_EQ (wild.points[(size_t) wild.count - 1].x, 1.0f);
    // The stored curve must equal the one handed back, so that an editor goes on drawing exactly
    // what the model holds.
    EXPECT_EQ (r.model.getModulatorConfig (7).shape.curve, wild);

    r.model.setShapeLibraryKey (7, "shapes/tilt.nvshape");
    EXPECT_EQ (r.model.getShapeLibraryKey (7), "shapes/tilt.nvshape");

    // Names are trimmed before they are stored, so the tree and the model show the same text.
    r.model.renameModulator (7, "   Swell  ");
    EXPECT_EQ (r.source (7)[ids::name].toString(), "Swell");
    EXPECT_EQ (r.model.getModulatorName (7), "Swell");
    // A name longer than 40 characters is cut to 40 and not refused.
    r.model.renameModulator (7, juce::String::repeatedString ("a", 50));
    EXPECT_EQ (r.model.getModulatorName (7).length(), 40);
    // Nothing is left of this name after trimming, so the source goes back to its default name.
    r.model.renameModulator (7, "  ");
    EXPECT_EQ (r.model.getModulatorName (7), "LFO 2");

    // Slot 6 holds a random source, the kind that can be linked; a shape source refuses the same
    // call.
    r.model.setRandomLinked (6, true);
    EXPECT_TRUE (r.model.isRandomLinked (6));
}

TEST (ModulationOperations, ValueTexts)
{
    Rig r;
    // The text depends on the target: the same kind of plain number reads as a percentage for
    // target 0, where 0.125 is 12.5%, and as a time for target 20, where 0.2 stands for 100 ms.
    EXPECT_EQ (r.model.formatModulationValue (0, 0.125f), "12.5%");
    EXPECT_EQ (r.model.formatModulationValue (20, 0.2f), "100.0 ms");
}
