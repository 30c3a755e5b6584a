/*
 * Pins down when the modulation selection notifies its listeners and in exactly which sequence.
 * Recorders sharing one log add an entry per callback, so a single comparison shows who was
 * called, for what and in which order. The first tests cover which changes are announced at all.
 * The later ones give a recorder an action to run inside its callback, so that listeners are added
 * or removed, or the selection changes again, while a pass is still under way.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/modulation/ModulationSelection.h"

namespace nalvo
{
namespace
{
/** Writes "<name>:<callback number>" into a shared log for every notification. */
struct Recorder : ModulationSelection::Listener
{
    // Keeps a reference to the log, which therefore has to outlive the recorder.
    Recorder (std::string n, std::vector<std::string>& l) : name (std::move (n)), log (l) {}

    void selectedSourceChanged() override { record (1); }
    void focusedTargetChanged() override { record (2); }
    void assignmentSelected() override { record (3); }

    void record (int callback)
    {
        // The entry is written before the hook runs, so whatever a nested pass logs comes after
        // the call that caused it.
        log.push_back (name + ":" + std::to_string (callback));

        if (onCall)
            onCall (callback);
    }

    std::string name;
    std::vector<std::string>& log;
    std::function<void (int)> onCall;
};

using Log = std::vector<std::string>;

struct ModulationSelectionTest : ::testing::Test
{
    ModulationSelection selection;
    // Declared ahead of the recorders, which bind to it during construction.
    Log log;
    Recorder a { "a", log }, b { "b", log }, c { "c", log };
};

TEST_F (ModulationSelectionTest, StartsWithTheFirstUserSlotAndNoFocus)
{
    EXPECT_EQ (selection.getSelectedSource(), std::optional<domain::ModulatorId> (6));
    EXPECT_FALSE (selection.getFocusedTarget().has_value());
}

TEST_F (ModulationSelectionTest, SourceChangesNotifyOnlyWhenTheValueDiffers)
{
    selection.addListener (&a);

    selection.setSelectedSource (6);
    EXPECT_TRUE (log.empty());

    // No source is a value like any other: going from 6 to none is a change and is announced,
    // repeating it is not.
    selection.setSelectedSource (std::nullopt);
    EXPECT_EQ (log, (Log { "a:1" }));
    EXPECT_FALSE (selection.getSelectedSource().has_value());

    selection.setSelectedSource (std::nullopt);
    EXPECT_EQ (log, (Log { "a:1" }));

    selection.setSelectedSource (3);
    EXPECT_EQ (log, (Log { "a:1", "a:1" }));
}

TEST_F (ModulationSelectionTest, FocusingTheFocusedTargetSendsNothing)
{
    selection.addListener (&a);

    selection.setFocusedTarget (12);
    selection.setFocusedTarget (12);
    // Target 0 is a real target and must not be mistaken for having no focus.
    selection.setFocusedTarget (0);

    EXPECT_EQ (log, (Log { "a:2", "a:2" }));
    EXPECT_EQ (selection.getFocusedTarget(), std::optional<ModulationTarget> (0));
}

TEST_F (ModulationSelectionTest, SetFocusSendsWhatChangedThenAlwaysTheAssignment)
{
    selection.addListener (&a);
    selection.setFocusedTarget (20);
    log.clear();

    struct Case
    {
        ModulationAssignment assignment;
        Log expected;
    };

    // The cases build on one another, each starting from the focus the previous one left: 6/20,
    // then 7/20, 7/21 and 2/40. Reordering them changes the expected logs.
    const Case cases[] = {
        { { 6, 20 }, { "a:3" } },                 // nothing changed
        { { 7, 20 }, { "a:1", "a:3" } },          // new source, same target
        { { 7, 21 }, { "a:2", "a:3" } },          // same source, new target
        { { 2, 40 }, { "a:1", "a:2", "a:3" } },   // both new
    };

    for (const auto& c : cases)
    {
        log.clear();
        selection.setFocus (c.assignment);
        EXPECT_EQ (log, c.expected) << c.assignment.source << " " << c.assignment.target;
        EXPECT_EQ (selection.getSelectedSource(), std::optional<domain::ModulatorId> (c.assignment.source));
        EXPECT_EQ (selection.getFocusedTarget(), std::optional<ModulationTarget> (c.assignment.target));
    }
}

TEST_F (ModulationSelectionTest, ListenersAreCalledInTheOrderTheyJoinedAndOnlyOnce)
{
    selection.addListener (&a);
    selection.addListener (&b);
    // A second registration neither adds a call nor moves a behind b, and a null listener is
    // ignored.
    selection.addListener (&a);
    selection.addListener (nullptr);

    selection.setFocusedTarget (1);
    EXPECT_EQ (log, (Log { "a:2", "b:2" }));
}

TEST_F (ModulationSelectionTest, RemovalDuringAPassSkipsNobodyElse)
{
    for (auto* r : { &a, &b, &c })
        selection.addListener (r);

    // a removes itself, then b removes c before c's turn: only b is called after a.
    a.onCall = [this] (int) { selection.removeListener (&a); };
    b.onCall = [this] (int) { selection.removeListener (&c); };
    selection.setFocusedTarget (5);
    EXPECT_EQ (log, (Log { "a:2", "b:2" }));

    // In this pass b removes c once more, which shows that removing an absent listener is
    // harmless.
    log.clear();
    selection.setFocusedTarget (6);
    EXPECT_EQ (log, (Log { "b:2" }));
}

TEST_F (ModulationSelectionTest, RemovingAnEarlierListenerDoesNotCallTheCurrentOneTwice)
{
    for (auto* r : { &a, &b, &c })
        selection.addListener (r);

    // Removing a shifts b and c one place forward while b is being served. The pass must neither
    // serve b again nor skip c.
    b.onCall = [this] (int) { selection.removeListener (&a); };
    selection.setFocusedTarget (5);
    EXPECT_EQ (log, (Log { "a:2", "b:2", "c:2" }));
}

TEST_F (ModulationSelectionTest, AListenerAddedDuringAPassIsFirstCalledInTheNext)
{
    selection.addListener (&a);
    a.onCall = [this] (int) { selection.addListener (&b); };

    selection.setFocusedTarget (5);
    EXPECT_EQ (log, (Log { "a:2" }));

    // The second pass runs a's hook again, but b is registered by now, so it is still called once.
    log.clear();
    selection.setFocusedTarget (6);
    EXPECT_EQ (log, (Log { "a:2", "b:2" }));
}

TEST_F (ModulationSelectionTest, AChangeInsideACallbackRunsANestedPassAndTheOuterOneContinues)
{
    selection.addListener (&a);
    selection.addListener (&b);

    a.onCall = [this] (int callback)
    {
        if (callback == 1)
            selection.setFocusedTarget (9);
    };

    // a reacts to the source change by moving the focus, and that pass completes for both
    // listeners before the outer one reaches b. So b hears of the target before it hears of the
    // source, although the source was set first.
    selection.setSelectedSource (8);
    EXPECT_EQ (log, (Log { "a:1", "a:2", "b:2", "b:1" }));
}

TEST_F (ModulationSelectionTest, AListenerThatRemovesEveryoneEndsThePass)
{
    for (auto* r : { &a, &b, &c })
        selection.addListener (r);

    a.onCall = [this] (int)
    {
        // The list becomes empty while its first entry is still being served, so the pass has to
        // check what is left before going on to b.
        for (auto* r : { &a, &b, &c })
            selection.removeListener (r);
    };

    selection.setFocusedTarget (3);
    EXPECT_EQ (log, (Log { "a:2" }));
}
} // namespace
} // namespace nalvo
