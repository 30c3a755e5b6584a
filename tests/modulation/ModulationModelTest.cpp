/*
 * Tests how edits to the modulation tree reach the model's mirror and the banks it hands to a
 * reader. Edits go through model methods or straight into the tree nodes; the mirror follows with
 * repaired values, and a bank is published when the outermost ScopedCommit ends. Undo and redo
 * replay tree changes, so they take the same path, inside a batch or with the undo manager's later
 * change message. The fixture supplies a model with its default state, and the tests compare tree,
 * mirror, bank and publication count. The last one reads banks on a second thread.
 */
#include "modulation/ModulationModel.h"

#include "modulation/ModulationStateFormat.h"
#include "plugin/params/ParameterCatalog.h"

#include "support/ParameterHost.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

using namespace nalvo;
namespace ids = ModulationTreeIds;

namespace
{
    using test::ParameterHost;

    // Members are initialised in the order written: host must come before model, which is built
    // from the host's parameters and undo manager. They are destroyed in reverse, so the model
    // goes first.
    class ModulationModelTest : public ::testing::Test
    {
    protected:
        ParameterHost host;
        std::unique_ptr<ModulationModel> model = std::make_unique<ModulationModel> (host.parameters, host.undoManager);
        juce::UndoManager& undoManager = host.undoManager;

        // A juce::ValueTree is a handle to a shared node, so setting a property on the returned
        // value edits the live tree.
        juce::ValueTree source (int slot) { return model->recordFor (slot).node; }
        juce::String xml() { return model->getState().toXmlString(); }

        // The test thread is the bank buffer's only reader.
        const ModulatorSlotBank& bank() { return model->takeNewestBank(); }

        // Undo and redo inside a batch publish at once, when the step is over.
        void undo()
        {
            // The batch is opened first and closes on leaving the function, after the undo has
            // finished. A bare undoManager.undo() would leave publication to the change message,
            // so a bank() right after it could still be the old one.
            const ModulationModel::ScopedCommit batch (*model);
            undoManager.undo();
        }

        void redo()
        {
            const ModulationModel::ScopedCommit batch (*model);
            undoManager.redo();
        }

        /** Every route node of the live tree is in its cell, and no cell holds anything else. */
        void expectMirrorMatchesTree()
        {
            // Walks each slot and target pair rather than just the routes in the tree, because a
            // cell left filled after its route has gone would otherwise be missed.
            for (int s = 0; s < numModulatorSlots; ++s)
            {
                for (int t = 0; t < EngineMath::numTargets; ++t)
                {
                    // Stays an invalid tree when no route matches, which equals only an empty
                    // cell.
                    juce::ValueTree expected;
                    for (const auto& child : source (s))
                        if (child.hasType (ids::route) && child[ids::target].toString() == ModulationModel::getTargetInfo (t).parameterId)
                            expected = child;

                    // ValueTree equality asks whether both handles refer to the same node, not
                    // whether the contents match. A cell holding an equal copy, or a node that was
                    // since removed and replaced, fails here.
                    EXPECT_EQ (model->cellFor ({ s, t }).route, expected) << "slot " << s << " target " << t;
                }
            }
        }
    };

} // namespace

//==============================================================================
TEST_F (ModulationModelTest, ConstructionInstallsTheDefaultStateAndPublishesOnce)
{
    // Installing seven default sources counts as a single publication, and the bank carries that
    // same count.
    EXPECT_EQ (model->getPublicationCount(), 1u);
    EXPECT_EQ (model->getActiveModulators(), (std::vector<domain::ModulatorId> { 0, 1, 2, 3, 4, 5, 6 }));

    const auto& published = bank();
    EXPECT_EQ (published.publishCount, 1u);
    EXPECT_TRUE (published.slots[6].config.inUse);
    EXPECT_EQ (published.slots[6].config.kind, ModulatorKind::random);
    EXPECT_EQ (published.slots[4].config.kind, ModulatorKind::key);
    EXPECT_FALSE (published.slots[7].config.inUse);
    // The default state is not an undoable edit; otherwise a user's first undo could empty the
    // model.
    EXPECT_FALSE (undoManager.canUndo());
}

TEST_F (ModulationModelTest, OneOutermostEditPublishesOnceAndAnEmptyOneNever)
{
    const auto before = model->getPublicationCount();

    {
        // Two nested scopes without an edit. The inner one is destroyed first, and neither may
        // publish, so the count and the reader's bank stay as they were.
        const ModulationModel::ScopedCommit outer (*model);
        const ModulationModel::ScopedCommit inner (*model);
    }
    EXPECT_EQ (model->getPublicationCount(), before);
    EXPECT_EQ (bank().publishCount, before);

    {
        const ModulationModel::ScopedCommit outer (*model);
        // A positive amount becomes a range from 0 up to it, so 12 is expected as 0 to 12 further
        // down.
        model->setAmount ({ 6, 15 }, 12.0f);
        {
            const ModulationModel::ScopedCommit inner (*model);
            model->setAmount ({ 6, 0 }, 0.5f);
            model->addModulator (1);
        }
        // The inner scope has ended with edits waiting, but the outer one is still open, so
        // nothing may have been published yet.
        EXPECT_EQ (model->getPublicationCount(), before);
    }

    // Edits from both scopes, including the new source in slot 7, arrive in one bank.
    EXPECT_EQ (model->getPublicationCount(), before + 1);
    const auto& published = bank();
    EXPECT_EQ (published.publishCount, before + 1);
    EXPECT_EQ (published.slots[6].ranges[15], (ModulationRange { 0.0f, 12.0f }));
    EXPECT_EQ (published.slots[6].ranges[0], (ModulationRange { 0.0f, 0.5f }));
    EXPECT_TRUE (published.slots[7].config.inUse);
}

TEST_F (ModulationModelTest, TreeValuesReachTheMirrorRepairedWhileTheTreeKeepsThem)
{
    struct Case
    {
        const char* property;
        juce::var value;
        float expectedHz;
        int expectedGrid;
    };

    const auto nan = std::numeric_limits<double>::quiet_NaN();
    // Numbers outside the range are limited, 100 to 40 and 0 to 0.01, but 1e300 comes out as 1
    // like text and nan, not as the upper limit. A grid of 24 reads as 0, while 32 is kept and nan
    // reads as 16.
    const Case cases[] = {
        { "hz", 100.0, 40.0f, 16 },
        { "hz", "fast", 1.0f, 16 },
        { "hz", nan, 1.0f, 16 },
        { "hz", 1e300, 1.0f, 16 },
        { "hz", 0.0, 0.01f, 16 },
        { "grid", 24, 1.0f, 0 },
        { "grid", 32, 1.0f, 32 },
        { "grid", nan, 1.0f, 16 },
    };

    model->addModulator (1);   // slot 7, shape

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.property) + " = " + c.value.toString());
        auto node = source (7);
        // Both properties are reset before each case so that none inherits the value of the one
        // before. With grid removed, the hz cases expect 16.
        node.setProperty (ids::hz, 1.0, nullptr);
        node.removeProperty (ids::grid, nullptr);
        node.setProperty (c.property, c.value, nullptr);

        // The tree must keep the raw value with its type. NaN never equals itself, so it needs the
        // separate isnan test.
        EXPECT_TRUE (node[c.property].equalsWithSameType (c.value) || std::isnan ((double) c.value));
        EXPECT_EQ (bank().slots[7].config.shape.hz, c.expectedHz);
        EXPECT_EQ (bank().slots[7].config.shape.grid, c.expectedGrid);
    }

    // Route ends are clamped to the target's depth and made finite.
    model->setAmount ({ 7, 0 }, 0.5f);
    // The cell holds the live route node, so setting a property here changes the tree directly,
    // past the checks of setAmount.
    auto route = model->cellFor ({ 7, 0 }).route;
    route.setProperty (ids::max, 5.0, nullptr);
    EXPECT_EQ (bank().slots[7].ranges[0], (ModulationRange { 0.0f, 1.0f }));
    // An end that is not a number becomes 0, giving an empty range instead of one that carries nan
    // to the reader.
    route.setProperty (ids::max, nan, nullptr);
    EXPECT_EQ (bank().slots[7].ranges[0], (ModulationRange { 0.0f, 0.0f }));
    EXPECT_TRUE (std::isnan ((double) route[ids::max]));
}

TEST_F (ModulationModelTest, KindTextsAreMatchedExactly)
{
    struct Case
    {
        const char* type;
        ModulatorKind kind;
    };

    // Matching is case-sensitive: "shape" selects that kind, but "Shape" is an unknown text and
    // reads as random.
    const Case cases[] = { { "shape", ModulatorKind::shape }, { "Random", ModulatorKind::random },
                           { "velocity", ModulatorKind::velocity }, { "Shape", ModulatorKind::random },
                           { "", ModulatorKind::random } };

    for (const auto& c : cases)
    {
        // Written straight into the node, as a loaded state could hold it, so the kind comes from
        // the text alone.
        source (6).setProperty (ids::type, c.type, nullptr);
        EXPECT_EQ (model->getModulatorConfig (6).kind, c.kind) << c.type;
    }
}

TEST_F (ModulationModelTest, RenamingKeepsCurveDistributionAndRestartCount)
{
    const auto slot = *model->addModulatorOfType (2);
    auto curve = ShapeCurve {};
    curve.points[1].y = 0.25f;
    model->setShape (slot, curve, "Probability");

    const auto before = model->getModulatorConfig (slot);
    // Without this check the test could pass on the uniform default, and a rename that lost the
    // distribution would go unseen.
    ASSERT_FALSE (before.random.distribution.uniform);

    model->renameModulator (slot, "Drift");
    const auto after = model->getModulatorConfig (slot);
    EXPECT_EQ (after.shape.curve, before.shape.curve);
    EXPECT_EQ (after.random.distribution, before.random.distribution);
    EXPECT_EQ (after.restartCount, before.restartCount);

    // A new trigger restarts the source.
    auto settings = after.random;
    // Starts from the settings read above and changes only the trigger, so the restart expected
    // below can have no other cause.
    settings.trigger = 1;
    model->setRandomSettings (slot, settings);
    EXPECT_EQ (model->getModulatorConfig (slot).restartCount, before.restartCount + 1);
}

TEST_F (ModulationModelTest, RandomDistributionFollowsTheShape)
{
    const auto slot = *model->addModulatorOfType (2);
    // Reads the configuration afresh on each call, so each check sees the result of the latest
    // edit.
    const auto distribution = [&] { return model->getModulatorConfig (slot).random.distribution; };

    // No shape child: a flat line, drawn uniformly.
    EXPECT_TRUE (distribution().uniform);

    auto ramp = ShapeCurve {};
    model->setShape (slot, ramp, "Probability");
    const auto cdf = distribution();
    ASSERT_FALSE (cdf.uniform);
    // A cumulative distribution has to start at 0, end at 1 and never fall in between, or looking
    // up a random number in it would not give a well-defined value.
    EXPECT_EQ (cdf.cdf[0], 0.0f);
    EXPECT_EQ (cdf.cdf[512], 1.0f);
    for (size_t j = 1; j < cdf.cdf.size(); ++j)
        EXPECT_GE (cdf.cdf[j], cdf.cdf[j - 1]);

    auto zero = ShapeCurve {};
    // With the second point lowered to 0 the same curve must give the uniform distribution instead
    // of a table.
    zero.points[1].y = 0.0f;
    model->setShape (slot, zero, "Probability");
    EXPECT_TRUE (distribution().uniform);

    // Removing the shape child reads the flat line again.
    source (slot).removeChild (source (slot).getChildWithName (ids::shape), nullptr);
    EXPECT_TRUE (distribution().uniform);
    // The flat line that stands in for a missing shape sits at half height.
    EXPECT_EQ (model->getModulatorConfig (slot).shape.curve.points[0].y, 0.5f);
}

TEST_F (ModulationModelTest, BypassAndEvolutionMaskThePublishedRoutes)
{
    const ModulationAssignment tune { 6, 16 }, probe { 6, 0 };
    // A negative amount gives a range below 0 and marks the route as inverted: -0.5 becomes -0.5
    // to 0. The checks below rely on both.
    model->setAmount (tune, 12.0f);
    model->setAmount (probe, -0.5f);

    model->setAssignmentBypassed (probe, true);
    // A bypassed route is published with an empty range and a clear active bit, yet keeps its
    // inverted bit, so its direction is not lost.
    EXPECT_EQ (bank().slots[6].ranges[0], (ModulationRange {}));
    EXPECT_FALSE (bank().slots[6].activeMask.test (0));
    EXPECT_TRUE (bank().slots[6].invertedMask.test (0));

    model->setAssignmentBypassed (probe, false);
    // The current settings are read, one field is changed and the whole is written back, which
    // leaves the other evolution settings alone.
    auto evolution = model->getModulatorConfig (6).evolution;
    evolution.enabled = true;
    model->setEvolutionSettings (6, evolution);

    // Only grain-level targets stay active; the routes themselves are kept.
    EXPECT_TRUE (bank().slots[6].activeMask.test (16));
    // Target 0 is masked out while evolution is on and target 16 is not. The assignment still
    // exists, so this is a matter of publishing and not a deletion.
    EXPECT_FALSE (bank().slots[6].activeMask.test (0));
    EXPECT_TRUE (model->hasAssignment (probe));

    evolution.enabled = false;
    model->setEvolutionSettings (6, evolution);
    EXPECT_TRUE (bank().slots[6].activeMask.test (0));
    // The range returns without setAmount being called again, because bypass and evolution only
    // masked it.
    EXPECT_EQ (bank().slots[6].ranges[0], (ModulationRange { -0.5f, 0.0f }));
}

TEST_F (ModulationModelTest, RouteListsStaySortedBySourceAndInPublicationOrderByTarget)
{
    model->addModulator (1);

    {
        // The batch keeps all four additions pending until the scope ends. They are then applied
        // in reverse, so { 7, 20 } comes before { 6, 20 } in the list for target 20.
        const ModulationModel::ScopedCommit batch (*model);
        model->addAssignment ({ 6, 30 });
        model->addAssignment ({ 6, 10 });
        model->addAssignment ({ 6, 20 });
        model->addAssignment ({ 7, 20 });
    }

    // The additions were made as 30, 10, 20, so ascending order here must come from sorting and
    // not from the order of insertion.
    const auto bySource = model->getAssignmentsForSource (6);
    ASSERT_EQ (bySource.size(), 3u);
    EXPECT_EQ (bySource[0].target, 10);
    EXPECT_EQ (bySource[1].target, 20);
    EXPECT_EQ (bySource[2].target, 30);

    // The pending stack is applied last in, first out.
    EXPECT_EQ (model->getAssignmentsForTarget (20), (std::vector<ModulationAssignment> { { 7, 20 }, { 6, 20 } }));
}

TEST_F (ModulationModelTest, RemovingASourceClearsEveryRouteOfItsSlotInOnePublication)
{
    const auto slot = *model->addModulator (1);
    // This route is published before the batch and the one to target 3 is still pending inside it,
    // so the removal has to clear both kinds.
    model->setAmount ({ slot, 16 }, 10.0f);
    const auto before = model->getPublicationCount();

    {
        const ModulationModel::ScopedCommit batch (*model);
        model->setAmount ({ slot, 3 }, 0.5f);   // not yet published when the source goes
        model->removeModulator (slot);
    }

    EXPECT_EQ (model->getPublicationCount(), before + 1);
    // Configuration, mask and range are checked separately, since a new source in this slot must
    // not inherit an old route. The lists by source and by target have to be emptied as well.
    const auto& published = bank().slots[(size_t) slot];
    EXPECT_FALSE (published.config.inUse);
    EXPECT_TRUE (published.activeMask.none());
    EXPECT_EQ (published.ranges[3], (ModulationRange {}));
    EXPECT_FALSE (model->hasAssignment ({ slot, 3 }));
    EXPECT_FALSE (model->hasAssignment ({ slot, 16 }));
    EXPECT_TRUE (model->getAssignmentsForSource (slot).empty());
    EXPECT_TRUE (model->getAssignmentsForTarget (16).empty());
}

TEST_F (ModulationModelTest, UndoOfRemoveModulatorBringsBackItsRoutesWithANewGeneration)
{
    const auto slot = *model->addModulator (1);
    model->addAssignmentWithDefaultRange ({ slot, 16 });
    // A handle pairs a slot with a generation, so it can tell the source it was taken from apart
    // from a later one in the same slot.
    const auto handle = *model->getHandle (slot);

    model->removeModulator (slot);
    EXPECT_FALSE (model->isValid (handle));

    undo();
    EXPECT_TRUE (model->getModulatorConfig (slot).inUse);
    EXPECT_TRUE (model->hasAssignment ({ slot, 16 }));
    // The range comes back from the undone tree change: 0 to 24 is what
    // addAssignmentWithDefaultRange gave target 16.
    EXPECT_EQ (model->getRange ({ slot, 16 }), (ModulationRange { 0.0f, 24.0f }));
    EXPECT_EQ (bank().slots[(size_t) slot].ranges[16], (ModulationRange { 0.0f, 24.0f }));
    // The slot number is the same after the undo but the generation has moved on. A handle taken
    // before the removal therefore stays invalid, even though the source looks identical.
    EXPECT_GT (model->getHandle (slot)->generation, handle.generation);
    EXPECT_FALSE (model->isValid (handle));
    expectMirrorMatchesTree();
}

TEST_F (ModulationModelTest, UndoOfAStepOfManyTreeChangesPublishesOneBankAfterTheStep)
{
    // An envelope is a new source node plus two settings written in the same step.
    const auto slot = *model->addModulatorOfType (1);
    // Confirms that the step really wrote a setting after creating the node, so the undo below has
    // several changes to replay.
    ASSERT_EQ (model->getModulatorConfig (slot).shape.loop, 0);
    const auto before = model->getPublicationCount();

    // Called on the undo manager directly and not through the fixture's undo(), because that one
    // would open a batch and publish at once.
    undoManager.undo();

    // Nothing half-undone is handed over while the step replays...
    EXPECT_EQ (model->getPublicationCount(), before);
    // The mirror already shows the slot as free although no new bank is out: the tree's changes
    // reach the mirror at once, and only publication waits.
    EXPECT_FALSE (model->getModulatorConfig (slot).inUse);

    // ...and the whole step arrives with the undo manager's change message.
    for (int i = 0; i < 100 && model->getPublicationCount() == before; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    // The loop above runs the message loop in slices of 10 ms and gives up after 100 of them,
    // about a second. It ends as soon as the count moves, and exactly one publication must have
    // come from it.
    EXPECT_EQ (model->getPublicationCount(), before + 1);
    EXPECT_FALSE (bank().slots[(size_t) slot].config.inUse);

    redo();
    EXPECT_EQ (model->getPublicationCount(), before + 2);
    EXPECT_TRUE (bank().slots[(size_t) slot].config.inUse);
    // The trigger is one of the settings written after the node was created, so finding it set
    // shows that the bank holds the end of the step and not its beginning.
    EXPECT_EQ (bank().slots[(size_t) slot].config.shape.trigger, 1);
}

TEST_F (ModulationModelTest, ReplacingTheStateMakesEveryHandleStaleAndPublishesOnce)
{
    std::vector<ModulatorHandle> handles;
    // Taken for all active slots, because each of them also exists in the new state and only the
    // generation can tell old from new.
    for (const auto slot : model->getActiveModulators())
        handles.push_back (*model->getHandle (slot));

    auto stored = ModulationStateFormat::createDefaultState();
    // The extra source goes into slot 9 and leaves 7 and 8 empty, so a stored state may have gaps
    // and its slot numbers are kept.
    stored.appendChild (ModulationModel::createDefaultSource (9, ModulatorKind::shape), nullptr);
    const auto before = model->getPublicationCount();

    model->replaceState (stored);

    EXPECT_EQ (model->getPublicationCount(), before + 1);
    for (const auto& handle : handles)
        EXPECT_FALSE (model->isValid (handle)) << handle.id;

    EXPECT_TRUE (bank().slots[9].config.inUse);
    // The number in the name follows the slot, not the count of sources: slot 9 is the fourth from
    // slot 6, hence 4.
    EXPECT_EQ (model->getModulatorName (9), "LFO 4");
    // Undo steps recorded against the former tree must not be replayed on the new one.
    EXPECT_FALSE (undoManager.canUndo());

    model->resetToDefault();
    EXPECT_FALSE (model->getModulatorConfig (9).inUse);
}

TEST_F (ModulationModelTest, ModulatorNames)
{
    // Starting from the default state fixes which slots the three additions take, and the table
    // below depends on them.
    model->replaceState (ModulationStateFormat::createDefaultState());
    model->addModulator (1);   // 7
    model->addModulator (1);   // 8
    model->addModulator (1);   // 9

    auto evolution = model->getModulatorConfig (8).evolution;
    // Each of these edits changes the label derived from the settings: evolution gives EVO, a loop
    // of 0 gives ENV and a random trigger of 2 gives S&H.
    evolution.enabled = true;
    model->setEvolutionSettings (8, evolution);

    auto envelope = model->getModulatorConfig (9).shape;
    envelope.loop = 0;
    model->setShapeTiming (9, envelope);

    auto sampleAndHold = model->getModulatorConfig (6).random;
    sampleAndHold.trigger = 2;
    model->setRandomSettings (6, sampleAndHold);

    // Names are written into the nodes directly to cover what a stored state may hold: one on a
    // source that ignores it, one with spaces around it and one of spaces only.
    source (4).setProperty (ids::name, "Pitch", nullptr);
    source (2).setProperty (ids::name, "  Sweep ", nullptr);
    source (3).setProperty (ids::name, "   ", nullptr);

    struct Case
    {
        int slot;
        const char* name;
    };

    // Slot 2 shows its stored name trimmed, slot 3 falls back to its default and slot 4 keeps KEY
    // in spite of "Pitch". From slot 6 on, the number is the slot minus 5, so slot 8 shows 3.
    const Case cases[] = { { 0, "X" }, { 2, "Sweep" }, { 3, "M2" }, { 4, "KEY" }, { 5, "VEL" },
                           { 6, "S&H 1" }, { 7, "LFO 2" }, { 8, "EVO SHP 3" }, { 9, "ENV 4" } };

    for (const auto& c : cases)
        EXPECT_EQ (model->getModulatorName (c.slot), c.name) << c.slot;
}

//==============================================================================
namespace
{
    /** A layer paste as the material undo steps make it: the routes travel with the step and
        are pasted again on undo and redo. */
    class PasteLayerStep : public juce::UndoableAction
    {
    public:
        // Mind the order of the trees: the routes to restore come first, the routes to paste
        // second.
        PasteLayerStep (ModulationModel& m, int l, juce::ValueTree b, juce::ValueTree a)
            : model (m), layer (l), before (b), after (a)
        {
        }

        // Runs when the step is first handed to the undo manager and again on each redo. Returning
        // true tells the manager to keep the action.
        bool perform() override
        {
            model.pasteLayerModulation (layer, after);
            return true;
        }

        bool undo() override
        {
            model.pasteLayerModulation (layer, before);
            return true;
        }

    private:
        // Held by reference, so the step must not be performed or undone once the model is gone.
        ModulationModel& model;
        int layer;
        // These hold slot and parameter numbers, not nodes of the live tree, so they remain usable
        // however the tree changes between undo and redo.
        juce::ValueTree before, after;
    };
} // namespace

TEST_F (ModulationModelTest, LayerPasteRetargetsRoutesAndPublishesOnce)
{
    model->addModulator (1);   // 7
    model->setAmount ({ 7, 25 }, 0.3f);    // pan of layer index 1
    // Makes the paste both remove a route and add one, from different slots, so the single
    // publication below has to cover changes to two sources.
    model->setAmount ({ 6, 49 }, -0.2f);   // pan of layer index 4, replaced by the paste
    model->setAmount ({ 6, 12 }, 1.5f);    // global, untouched
    const auto copied = model->copyLayerModulation (1);

    ASSERT_EQ (copied.getNumChildren(), 1);
    // The copy stores slot 7 and parameter 3. Pasted onto layer 4, parameter 3 becomes target 49,
    // where 25 was the target on layer 1.
    EXPECT_EQ ((int) copied.getChild (0)[ids::source], 7);
    EXPECT_EQ ((int) copied.getChild (0)[ids::parameter], 3);
    EXPECT_EQ (model->copyLayerModulation (5).getNumChildren(), 0);

    const auto before = model->getPublicationCount();
    model->pasteLayerModulation (4, copied);

    EXPECT_EQ (model->getPublicationCount(), before + 1);
    EXPECT_EQ (model->getRange ({ 7, 49 }), (ModulationRange { 0.0f, 0.3f }));
    EXPECT_FALSE (model->hasAssignment ({ 6, 49 }));
    EXPECT_TRUE (model->hasAssignment ({ 7, 25 }));
    EXPECT_TRUE (model->hasAssignment ({ 6, 12 }));
    EXPECT_EQ (bank().slots[7].ranges[49], (ModulationRange { 0.0f, 0.3f }));
    // The replaced route must also vanish from the published mask, or slot 6 would go on driving
    // the pan along with slot 7.
    EXPECT_FALSE (bank().slots[6].activeMask.test (49));
    expectMirrorMatchesTree();
}

TEST_F (ModulationModelTest, UndoAfterALayerPasteStillUndoesTheEarlierRouteEdits)
{
    const auto shape = *model->addModulator (1);   // 7
    // The history starts after the source is added, so the walk back below never removes the
    // source itself.
    std::vector<juce::String> history { xml() };

    // Each call must make exactly one undo step, because entry i of the history is matched with i
    // undo steps. The begin and end calls group the edit into that one step.
    const auto step = [&] (const char* name, auto&& edit)
    {
        model->beginAssignmentEdit (name);
        edit();
        model->endAssignmentEdit();
        history.push_back (xml());
    };

    // Earlier steps that create and edit routes the paste replaces, with routes of other
    // layers and global targets between them in the same source nodes.
    model->addAssignment ({ 6, 12 });                                                history.push_back (xml());
    model->addAssignment ({ 6, 0 });                                                 history.push_back (xml());
    model->addAssignment ({ shape, 16 });                                            history.push_back (xml());
    // Entry 4 of the history. Before it { 6, 0 } was added with an empty range at entry 2, which
    // is why the walk back expects 0 to 0.4 at entry 4 and 0 to 0 at entry 3.
    step ("Edit Modulation", [&] { model->setAmount ({ 6, 0 }, 0.4f); });
    model->addAssignment ({ 6, 14 });                                                history.push_back (xml());
    step ("Edit Modulation", [&] { model->setAmount ({ shape, 3 }, 0.6f); });       // layer index 1

    // Copy layer 1 and paste it onto layer 0 as one undoable step.
    const auto clipboard = model->copyLayerModulation (1);
    // Has to be copied before the step is performed, since performing it replaces these routes.
    const auto replaced = model->copyLayerModulation (0);
    undoManager.beginNewTransaction ("Paste Layer");
    // The undo manager takes ownership of the step and performs it at once, so the next history
    // entry already shows the pasted state.
    undoManager.perform (new PasteLayerStep (*model, 0, replaced, clipboard));
    history.push_back (xml());

    EXPECT_EQ (undoManager.getUndoDescription(), "Paste Layer");
    // The clipboard's route to target 3 on layer 1 arrives as target 1 on layer 0. Targets 0 and
    // 16 belong to layer 0 as well and had to make way.
    ASSERT_TRUE (model->hasAssignment ({ shape, 1 }));
    ASSERT_FALSE (model->hasAssignment ({ 6, 0 }));
    ASSERT_FALSE (model->hasAssignment ({ shape, 16 }));

    // A later edit of a pasted route.
    step ("Edit Modulation", [&] { model->setAmount ({ shape, 1 }, 0.9f); });

    // Every point of the history looks exactly as it did, walking back and forward again.
    for (size_t i = history.size() - 1; i > 0; --i)
    {
        undo();
        // Comparing the XML also compares the order of the children, so a restored route has to
        // return to its old place among the routes of other layers and global targets.
        EXPECT_EQ (xml(), history[i - 1]) << "undo to " << i - 1;
        expectMirrorMatchesTree();

        // The edit of { 6, 0 } made before the paste is undone on the live node.
        if (i - 1 == 4)
        {
            // The paste removed this route and its undo put it back. If the earlier undo steps
            // still held a detached node, undoing them would have no effect on the tree, and the
            // checks at 4 and 3 would fail.
            EXPECT_EQ (model->getRange ({ 6, 0 }), (ModulationRange { 0.0f, 0.4f }));
        }
        if (i - 1 == 3)
        {
            EXPECT_EQ (model->getRange ({ 6, 0 }), (ModulationRange { 0.0f, 0.0f }));
        }
    }

    // All eight steps are undone here, so even the first route is gone.
    EXPECT_FALSE (model->hasAssignment ({ 6, 0 }));
    EXPECT_FALSE (model->hasAssignment ({ 6, 12 }));

    for (size_t i = 1; i < history.size(); ++i)
    {
        redo();
        EXPECT_EQ (xml(), history[i]) << "redo to " << i;
        expectMirrorMatchesTree();
    }

    EXPECT_EQ (model->getRange ({ shape, 1 }), (ModulationRange { 0.0f, 0.9f }));
    EXPECT_EQ (bank().slots[(size_t) shape].ranges[1], (ModulationRange { 0.0f, 0.9f }));

    // Undoing the paste once more restores the replaced routes with their edits.
    undo();
    // The first undo takes back the 0.9 edit and this one the paste, which leads to history entry
    // 6.
    undo();
    EXPECT_EQ (model->getRange ({ 6, 0 }), (ModulationRange { 0.0f, 0.4f }));
    EXPECT_TRUE (model->hasAssignment ({ shape, 16 }));
    EXPECT_FALSE (model->hasAssignment ({ shape, 1 }));
}

//==============================================================================
// Random edits and undos on this thread while another thread reads banks as the audio thread
// does. Short on purpose: it exists for ThreadSanitizer.
TEST_F (ModulationModelTest, ReaderThreadSeesWholeOrderedBanksWhileEditsAndUndosRun)
{
    // The reader only counts problems and this thread checks the counts after joining, which keeps
    // the test's assertions on one thread.
    std::atomic<bool> stop { false };
    std::atomic<int> backwards { 0 }, notFinite { 0 };
    std::atomic<std::uint64_t> banksRead { 0 };

    // While this thread runs it is the one reader of the banks, so the test body must not call
    // bank().
    std::thread reader ([&]
    {
        std::uint64_t last = 0;

        while (! stop.load())
        {
            const auto& published = model->takeNewestBank();

            // The same bank may be taken twice, so an equal count is fine and only a smaller one
            // is an error.
            if (published.publishCount < last)
                ++backwards;

            last = published.publishCount;

            for (const auto& slot : published.slots)
                for (int t = 0; t < EngineMath::numTargets; ++t)
                    if (slot.activeMask.test (t)
                        && ! (std::isfinite (slot.ranges[(size_t) t].min) && std::isfinite (slot.ranges[(size_t) t].max)))
                        ++notFinite;

            ++banksRead;
            std::this_thread::yield();
        }
    });

    // A fixed seed repeats the same edits in each run; only the timing between the threads varies.
    juce::Random random (20240611);
    // Mixes usable amounts with ones far outside a target's depth and with nan and infinity, none
    // of which may reach the reader as a range that is not finite.
    const float awkward[] = { 0.3f, -2.0f, 60.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -1e30f, 0.0f };

    for (int i = 0; i < 1500; ++i)
    {
        // Covers slots 6 to 13, so the sources in slots 0 to 5 are never removed. The assignment
        // below may name any slot, including one without a source.
        const int slot = 6 + random.nextInt (8);
        const ModulationAssignment a { random.nextInt (numModulatorSlots), random.nextInt (EngineMath::numTargets) };

        switch (random.nextInt (10))
        {
            case 0: model->addModulatorOfType (random.nextInt (12)); break;
            case 1: model->removeModulator (slot); break;
            case 2: model->addAssignmentWithDefaultRange (a); break;
            case 3:
                // Grouped as one named step, so the random undos and redos have whole edits to
                // move across.
                model->beginAssignmentEdit ("Edit Modulation");
                model->setAmount (a, awkward[random.nextInt (7)]);
                model->endAssignmentEdit();
                break;
            case 4: model->setAssignmentBypassed (a, random.nextBool()); break;
            case 5: model->setUnipolar (a, random.nextBool()); break;
            case 6: undo(); break;
            case 7: undoManager.undo(); break;   // published with the next edit or change message
            case 8: redo(); break;
            default:
                // Reached for one draw in ten and then pasting one time in ten, so about 15 of the
                // 1500 rounds paste a layer and about 135 set a range.
                if (random.nextInt (10) == 0)
                {
                    const int layer = random.nextInt (6);
                    undoManager.beginNewTransaction ("Paste Layer");
                    // Both copies are made before the step runs. The two layers may be the same,
                    // which pastes a layer onto itself.
                    undoManager.perform (new PasteLayerStep (*model, layer, model->copyLayerModulation (layer),
                                                             model->copyLayerModulation (random.nextInt (6))));
                }
                else
                    model->setRange (a, { awkward[random.nextInt (7)], awkward[random.nextInt (7)] });
                break;
        }
    }

    { const ModulationModel::ScopedCommit finalBatch (*model); }

    // Let the reader see the last publication before it stops.
    while (banksRead.load() < 2)
        std::this_thread::yield();

    // The join must come before the checks: once the reader has ended, the counters are final.
    stop = true;
    reader.join();

    EXPECT_EQ (backwards.load(), 0);
    EXPECT_EQ (notFinite.load(), 0);
    // After all the random edits, including bare undos, the mirror must still hold exactly the
    // route nodes of the tree.
    expectMirrorMatchesTree();
}
