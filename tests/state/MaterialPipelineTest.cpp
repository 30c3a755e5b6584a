// Requests prepared on the worker pool and committed on the message thread, superseded by newer
// requests, with one undo step per commit.
#include "MaterialFixture.h"

#include <thread>

#include "state/MaterialUndoAction.h"

namespace nalvo::test
{
namespace
{
using Result = NalvoAudioProcessor::PreparationResult;

class MaterialPipeline : public MaterialFixture
{
protected:
    /** Loads files and waits for the completion. */
    LoadOutcome load (int layer, const juce::Array<juce::File>& files)
    {
        // The recorder writes into this local object, so the function waits for the completion
        // before handing back a copy.
        LoadOutcome outcome;
        processor->loadMaterialFilesAsync (layer, files, outcome.recorder());
        EXPECT_TRUE (pumpUntil ([&] { return outcome.result.has_value(); }));
        return outcome;
    }

    juce::File wav (const juce::String& name) { return writeWav (environment.folder(), name); }
};

TEST_F (MaterialPipeline, LoadsAFileIntoALayerAsOneUndoStep)
{
    const auto outcome = load (2, { wav ("one.wav") });

    ASSERT_EQ (outcome.result, Result::applied) << outcome.message;
    const auto view = processor->getMaterialSlotView (2);
    ASSERT_NE (view.material, nullptr);
    EXPECT_EQ (view.displayName, "one.wav");
    // Calling wav again rewrites the file, which does no harm: only the path is compared.
    EXPECT_EQ (view.sourceFile, wav ("one.wav"));
    EXPECT_FALSE (view.preparing);
    EXPECT_EQ (history().getUndoDescription(), "Load Material");
}

TEST_F (MaterialPipeline, SevenFilesFromLayerFourWrapAroundAndTheSeventhIsIgnored)
{
    juce::Array<juce::File> files;
    for (int k = 0; k < 7; ++k)
        files.add (wav ("f" + juce::String (k) + ".wav"));

    const auto outcome = load (4, files);

    ASSERT_EQ (outcome.result, Result::applied) << outcome.message;
    // Layers are filled as (4 + k) modulo 6. The seventh file would come round to layer 4 again,
    // which must still show f0.
    const int expectedLayer[] = { 4, 5, 0, 1, 2, 3 };
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ (processor->getMaterialSlot (expectedLayer[k]).displayName, "f" + juce::String (k) + ".wav");
    EXPECT_EQ (history().getUndoDescription(), "Load Materials");
    // Zero means the commit has closed its transaction, so a later edit cannot slip into the
    // load's step.
    EXPECT_EQ (history().getNumActionsInCurrentTransaction(), 0);
}

TEST_F (MaterialPipeline, InvalidTargetsFailWithoutBeginningARequest)
{
    const auto revision = processor->getMaterialStateRevision();

    // One index past the end, one before the start, and a valid layer without files.
    for (const auto& [layer, files] : std::vector<std::pair<int, juce::Array<juce::File>>> {
             { 6, { wav ("x.wav") } }, { -1, { wav ("x.wav") } }, { 0, {} } })
    {
        LoadOutcome outcome;
        processor->loadMaterialFilesAsync (layer, files, outcome.recorder());
        // Checked without running the message loop: invalid input is reported before the call
        // returns.
        EXPECT_EQ (outcome.result, Result::failed);
        EXPECT_EQ (outcome.message, "No valid material target or files.");
    }

    // An unchanged revision shows that loads already under way for other layers are not disturbed
    // by a bad call.
    EXPECT_EQ (processor->getMaterialStateRevision(), revision);
}

TEST_F (MaterialPipeline, ANewerLoadOfTheSameLayerSupersedesTheOlder)
{
    LoadOutcome first, second;
    processor->loadMaterialFilesAsync (1, { wav ("a.wav") }, first.recorder());
    // Both loads start before the message loop runs, so the older one cannot be committed first,
    // whichever finishes preparing earlier.
    processor->loadMaterialFilesAsync (1, { wav ("b.wav") }, second.recorder());
    EXPECT_TRUE (processor->getMaterialSlotView (1).preparing);

    ASSERT_TRUE (pumpUntil ([&] { return first.result && second.result; }));

    EXPECT_EQ (first.result, Result::superseded);
    EXPECT_EQ (second.result, Result::applied);
    EXPECT_EQ (processor->getMaterialSlot (1).displayName, "b.wav");
    EXPECT_FALSE (processor->getMaterialSlotView (1).preparing);
}

TEST_F (MaterialPipeline, AnEditOfOneTargetSupersedesTheWholeMultiFileLoad)
{
    const auto oldMaterial = makeMaterial();
    install ({ { 5, loadedSlot (file ("old.wav"), oldMaterial) } });

    LoadOutcome outcome;
    // Two files from layer 5 wrap round to layers 5 and 0.
    processor->loadMaterialFilesAsync (5, { wav ("p.wav"), wav ("q.wav") }, outcome.recorder());
    juce::String error;
    // Clearing layer 0 outdates half of the load's targets. It succeeds although the layer is
    // empty.
    ASSERT_TRUE (processor->clearMaterial (0, error)) << error;
    // Layer 5 was not edited itself, so it stays marked until the load reports.
    EXPECT_TRUE (processor->getMaterialSlotView (5).preparing);

    ASSERT_TRUE (pumpUntil ([&] { return outcome.result.has_value(); }));

    EXPECT_EQ (outcome.result, Result::superseded);
    // All or nothing: the first file was still valid for layer 5, but a load is not applied in
    // part.
    EXPECT_EQ (processor->getMaterialSlot (5).material, oldMaterial);
    EXPECT_FALSE (processor->getMaterialSlotView (5).preparing);
    EXPECT_EQ (processor->getMaterialSlot (0).material, nullptr);
}

TEST_F (MaterialPipeline, AFileThatCannotBeDecodedFailsAndKeepsTheLayer)
{
    const auto oldMaterial = makeMaterial();
    install ({ { 3, loadedSlot (file ("kept.wav"), oldMaterial) } });
    auto broken = file ("broken.wav");
    broken.replaceWithText ("not audio at all");

    // The first file exists with a supported extension but holds no audio, the second does not
    // exist. Both have to fail in the same way and also release the preparing flag.
    for (const auto& bad : { broken, file ("absent.wav") })
    {
        const auto outcome = load (3, { bad });

        EXPECT_EQ (outcome.result, Result::failed);
        EXPECT_TRUE (outcome.message.isNotEmpty());
        EXPECT_EQ (processor->getMaterialSlot (3).material, oldMaterial);
        EXPECT_EQ (processor->getMaterialSlot (3).displayName, "kept.wav");
        EXPECT_FALSE (processor->getMaterialSlotView (3).preparing);
    }
    EXPECT_TRUE (load (3, { file ("absent.wav") }).message.startsWith ("Sample file does not exist: "));
}

TEST_F (MaterialPipeline, ALoadIntoAnEmptyLayerIsMutedByASoloAndAClearedSoloReleasesIt)
{
    install ({ { 3, loadedSlot (file ("solo.wav")) } });
    juce::String error;
    ASSERT_TRUE (processor->changeMaterialState (3, 3, error));

    ASSERT_EQ (load (0, { wav ("new.wav") }).result, Result::applied);
    // 3 is solo and 2 is muted by another layer's solo. A newly filled layer takes the mute at
    // once, or it would sound beside the solo.
    EXPECT_EQ (processor->getPlaybackState (0), 2);

    ASSERT_TRUE (processor->clearMaterial (3, error)) << error;
    // With the solo layer gone, nothing may stay muted on its account.
    EXPECT_EQ (states(), (std::array<int, 6> { 0, 0, 0, 0, 0, 0 }));
}

TEST_F (MaterialPipeline, DestroyingTheProcessorDuringAPreparationCommitsAndReportsNothing)
{
    int calls = 0;
    // Three seconds of audio make it more likely that the worker is still busy when the processor
    // goes away.
    processor->loadMaterialFilesAsync (0, { writeWav (environment.folder(), "long.wav", 3.0) },
                                       [&calls] (Result, const juce::String&) { ++calls; });
    processor.reset();

    // Gives late messages 200 ms to arrive; a completion that outlived the processor would raise
    // the count here.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    EXPECT_EQ (calls, 0);
}

TEST_F (MaterialPipeline, SynchronousPreparationReportsFailureAndSupersession)
{
    std::array<bool, 6> layer2 {};
    layer2[2] = true;

    juce::String message;
    auto request = processor->beginMaterialRequest (layer2);
    // runPreparation runs the job and commits within this call. An exception ends as a general
    // message for the user, and its own text is not passed on.
    EXPECT_FALSE (processor->runPreparation (request, [] () -> NalvoAudioProcessor::PreparedChange { throw std::runtime_error ("boom"); }, message));
    EXPECT_EQ (message, "Unable to prepare material; the current sound is unchanged.");

    // A newer request takes the slot while this one prepares.
    request = processor->beginMaterialRequest (layer2);
    auto* owner = processor.get();
    EXPECT_FALSE (processor->runPreparation (request, [owner, request, layer2]
    {
        // Starting a request from inside the job makes the outer one outdated at exactly the point
        // between preparing and committing.
        owner->beginMaterialRequest (layer2);
        NalvoAudioProcessor::PreparedChange change;
        // Copies only the request part into the change, so that the commit can compare it with the
        // newest request for the layer.
        static_cast<NalvoAudioProcessor::MaterialRequest&> (change) = request;
        return change;
    }, message));
    EXPECT_EQ (message, "Material edit superseded by a newer request.");

    // The previous request has been superseded and cannot be used again.
    request = processor->beginMaterialRequest (layer2);
    // Set before the lambda below copies the request, since prepareFiles works from that copy.
    request.undoName = "Synchronous";
    const auto files = juce::Array<juce::File> { wav ("sync.wav") };
    EXPECT_TRUE (processor->runPreparation (request, [owner, request, files] { return owner->prepareFiles (request, files, 2); }, message))
        << message;
    EXPECT_EQ (processor->getMaterialSlot (2).displayName, "sync.wav");
    EXPECT_EQ (history().getUndoDescription(), "Synchronous");
}

TEST_F (MaterialPipeline, ACommitOffTheMessageThreadRecordsNoStepAndClearsTheHistoryLater)
{
    // Puts a real step into the history, so there is something for the later clear to remove.
    ASSERT_EQ (load (0, { wav ("first.wav") }).result, Result::applied);
    ASSERT_TRUE (history().canUndo());

    bool applied = false;
    std::thread worker ([&]
    {
        std::array<bool, 6> layer1 {};
        layer1[1] = true;
        auto request = processor->beginMaterialRequest (layer1);
        auto* owner = processor.get();
        const auto files = juce::Array<juce::File> { wav ("second.wav") };
        juce::String message;
        applied = processor->runPreparation (request, [owner, request, files] { return owner->prepareFiles (request, files, 1); }, message);
    });
    // The join comes before applied is read, so the flag needs no lock.
    worker.join();

    ASSERT_TRUE (applied);
    EXPECT_EQ (processor->getMaterialSlot (1).displayName, "second.wav");
    // The worker does not touch the history itself; it leaves a mark, and the clearing is done
    // later.
    EXPECT_TRUE (processor->isHistoryClearPending());

    // While the clear is pending the old steps refuse to run.
    history().undo();
    // The refused undo would have emptied layer 0 by taking back the first load.
    EXPECT_NE (processor->getMaterialSlot (0).material, nullptr);
    EXPECT_EQ (processor->getMaterialSlot (1).displayName, "second.wav");

    // Asking the processor for its undo manager carries out the pending clear. The fixture's
    // history() goes to the parameter state directly, which is why the old steps could still be
    // tried above.
    processor->getUndoManager();
    EXPECT_FALSE (processor->isHistoryClearPending());
    EXPECT_FALSE (history().canUndo());
}

TEST_F (MaterialPipeline, UndoAndRedoRestoreExactlyTheirLayer)
{
    ASSERT_EQ (load (1, { wav ("one.wav") }).result, Result::applied);
    ASSERT_EQ (load (2, { wav ("two.wav") }).result, Result::applied);
    // Kept for comparing identity: undo and redo must return the same prepared objects, not load
    // the files again.
    const auto one = processor->getMaterialSlot (1).material;
    const auto two = processor->getMaterialSlot (2).material;

    ASSERT_TRUE (history().undo());
    EXPECT_EQ (processor->getMaterialSlot (2).material, nullptr);
    EXPECT_EQ (processor->getMaterialSlot (2).displayName, "Drop sample");
    // The other layer's material stays, so a step does not overwrite layers it has not changed.
    EXPECT_EQ (processor->getMaterialSlot (1).material, one);
    ASSERT_TRUE (history().undo());
    EXPECT_EQ (processor->getMaterialSlot (1).material, nullptr);

    ASSERT_TRUE (history().redo());
    EXPECT_EQ (processor->getMaterialSlot (1).material, one);
    EXPECT_EQ (processor->getMaterialSlot (2).material, nullptr);

    // A redo cancels a load still preparing.
    LoadOutcome pending;
    // Starting a load leaves the redo steps in place; only a commit would replace them.
    processor->loadMaterialFilesAsync (4, { wav ("late.wav") }, pending.recorder());
    // The redo concerns layer 2 while the load aims at layer 4, so steps drop loads of other
    // layers too.
    ASSERT_TRUE (history().redo());
    EXPECT_EQ (processor->getMaterialSlot (2).material, two);
    ASSERT_TRUE (pumpUntil ([&] { return pending.result.has_value(); }));
    EXPECT_EQ (pending.result, Result::superseded);
    EXPECT_EQ (processor->getMaterialSlot (4).material, nullptr);
    EXPECT_FALSE (processor->getMaterialSlotView (4).preparing);
}

TEST_F (MaterialPipeline, UndoOfClearingASoloLayerRestoresItsSoloAndTheMutes)
{
    const auto soloMaterial = makeMaterial();
    install ({ { 0, loadedSlot (file ("a.wav")) }, { 1, loadedSlot (file ("b.wav"), soloMaterial) }, { 2, loadedSlot (file ("c.wav")) } });
    juce::String error;
    ASSERT_TRUE (processor->changeMaterialState (1, 3, error));
    ASSERT_TRUE (processor->clearMaterial (1, error));
    // Clearing the solo layer also lifts the mutes of layers 0 and 2, so the step has to remember
    // states beyond its own layer.
    EXPECT_EQ (states(), (std::array<int, 6> { 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ (history().getUndoDescription(), "Clear Material");

    ASSERT_TRUE (history().undo());

    EXPECT_EQ (processor->getMaterialSlot (1).material, soloMaterial);
    // Layers 0 and 2 are muted again around the solo on layer 1. The empty layers stay at 0, as
    // only filled ones are muted.
    EXPECT_EQ (states(), (std::array<int, 6> { 2, 3, 2, 0, 0, 0 }));
}

TEST (MaterialUndoSize, CountsSamplesCrossingsOverviewsAndOnsets)
{
    // Two channels of a million samples, referred to rather than allocated: only sizes are read.
    static float dummy[1] {};
    // Both channels point to one single sample. That works as long as the size is computed from
    // the dimensions and the samples are not touched.
    float* channels[] = { dummy, dummy };
    auto material = std::make_shared<PreparedMaterial>();
    material->asset = new domain::MaterialAsset();
    material->asset->buffer.setDataToReferTo (channels, 2, 1000000);
    material->asset->zeroCrossings.frames.resize (10);
    material->overviewMinimum.resize (65536);
    material->overviewMaximum.resize (65536);
    material->onsets.resize (3);

    MaterialSlot slot;
    slot.material = material;
    // The samples take 2 x 1,000,000 x 4 = 8,000,000 and the overviews 2 x 65,536 x 4 = 524,288,
    // which leaves 168 for the ten crossings and three onsets. An empty slot costs nothing.
    EXPECT_EQ (materialCostInUnits (slot), 8524456);
    EXPECT_EQ (materialCostInUnits (MaterialSlot {}), 0);

    // A material held by several slots, or by both pictures of a step, is counted once.
    MaterialStateSnapshot snapshot;
    snapshot.slots.fill (slot);
    snapshot.included.fill (true);
    // Six slots share one material, so the sum stays that of a single slot.
    EXPECT_EQ (snapshot.getSizeInUnits(), 8524456);

    ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    // The action adds its own object size to what its two snapshots hold, here the same material
    // on both sides.
    EXPECT_EQ ((std::int64_t) NalvoAudioProcessor::MaterialUndoAction (processor, snapshot, snapshot).getSizeInUnits(),
               8524456 + (std::int64_t) sizeof (NalvoAudioProcessor::MaterialUndoAction));

    auto other = slot;
    // A new object with equal content that refers to the same asset. It is counted in full all the
    // same, because sharing is recognised by the prepared material and not by the asset inside it.
    other.material = std::make_shared<PreparedMaterial> (*material);
    auto after = snapshot;
    // One differing slot out of twelve is enough to bring in the second material, once.
    after.slots[0] = other;
    EXPECT_EQ ((std::int64_t) NalvoAudioProcessor::MaterialUndoAction (processor, snapshot, after).getSizeInUnits(),
               2 * 8524456 + (std::int64_t) sizeof (NalvoAudioProcessor::MaterialUndoAction));

    // Six distinct materials of 2 x 12,000,000 samples are far above the cap.
    for (auto& s : snapshot.slots)
    {
        // A fresh object in each round keeps the six apart; one shared object would be counted
        // once and stay below the cap.
        auto big = std::make_shared<PreparedMaterial>();
        big->asset = new domain::MaterialAsset();
        big->asset->buffer.setDataToReferTo (channels, 2, 12000000);
        s.material = big;
    }
    NalvoAudioProcessor::MaterialUndoAction action (processor, snapshot, snapshot);
    // The samples alone come to 6 x 96,000,000 = 576,000,000, so the cap of 536,870,911 applies.
    // Four capped actions add up to 2,147,483,644, which still fits into an int.
    EXPECT_EQ (action.getSizeInUnits(), 536870911);
}
} // namespace
} // namespace nalvo::test
