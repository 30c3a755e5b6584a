/*
 * Exercises the recovery of missing media in two stages. First, a folder walk fills a record with
 * candidate files for each wanted name, called directly and then as a job of the processor.
 * Second, chosen files are put into the missing layers, optionally copied into the library with a
 * repair of the loaded preset. Results of relocations and other preparations arrive through the
 * message loop, so tests pump it, or deliberately act before pumping to place an edit, a save or
 * the destruction of the processor in between.
 */
#include <gtest/gtest.h>

#include <thread>

#include "plugin/params/ParameterIds.h"
#include "state/LibraryRoots.h"
#include "state/MaterialFixture.h"
#include "state/MissingMediaSearch.h"
#include "state/PresetFileController.h"

namespace nalvo
{
namespace
{
constexpr const char* finishedText = "Search finished. Unmatched or ambiguous files can be relocated individually.";
constexpr const char* limitText = "Search limit reached. Choose a smaller folder; no matches were applied.";

// The assertion only leaves this helper, not the test that called it: a failed write is recorded
// and the test carries on.
void touch (const juce::File& f)
{
    f.getParentDirectory().createDirectory();
    ASSERT_TRUE (f.replaceWithText ("x"));
}

// Calls the walk directly on the test's thread, without a processor or worker, so its result can
// be read as soon as run returns.
class MediaSearch : public ::testing::Test
{
protected:
    test::ScopedTestEnvironment environment;
    // Only a path at this point. The folder comes into being with the first file a test puts in
    // it, which the test for an unavailable folder relies on.
    juce::File folder = environment.folder().getChildFile ("search");
    MissingMediaSearch search;

    // With no arguments, nothing asks the walk to stop and it uses its own default clock.
    void run (std::function<bool()> stop = {}, std::function<double()> clock = {})
    {
        domain::searchFolderForMedia (search, folder, stop, clock);
    }
};

TEST_F (MediaSearch, FindsUpToTwoFilesPerLayerIgnoringCaseAndIncludingHiddenFolders)
{
    // The three spellings are in separate folders because they would be one and the same file on a
    // file system that ignores case.
    touch (folder.getChildFile ("one/Kick.wav"));
    touch (folder.getChildFile ("two/deeper/kick.WAV"));
    touch (folder.getChildFile ("three/KICK.wav"));
    touch (folder.getChildFile (".hidden/snare.wav"));
    // The whole file name has to match; beginning with the wanted name is not enough.
    touch (folder.getChildFile ("snare.wav.bak"));
    folder.getChildFile ("tom.wav").createDirectory(); // a folder with the wanted name is no match

    search.wantedNames[0] = "kick.wav";
    search.wantedNames[2] = "Snare.WAV";
    search.wantedNames[5] = "tom.wav";
    run();

    EXPECT_TRUE (search.completed);
    EXPECT_EQ (search.status, finishedText);
    EXPECT_EQ (search.candidates[0].size(), 2) << "a third match is ignored";
    // Which two of the three are kept depends on the order in which the folders are listed, so
    // only the names are checked.
    for (const auto& candidate : search.candidates[0])
        EXPECT_TRUE (candidate.getFileName().equalsIgnoreCase ("kick.wav"));
    ASSERT_EQ (search.candidates[2].size(), 1);
    EXPECT_EQ (search.candidates[2][0], folder.getChildFile (".hidden/snare.wav"));
    EXPECT_EQ (search.candidates[5].size(), 0);
    EXPECT_EQ (search.candidates[1].size(), 0);
    EXPECT_FALSE (search.finished.load()) << "the job, not the walk, finishes the record";
}

// One link leads to a folder outside that holds the wanted file, the other back to the folder
// being searched. Following the first would give a false match, and following the second could go
// round in circles.
TEST_F (MediaSearch, DoesNotFollowLinksOutOfTheChosenFolder)
{
    const auto elsewhere = environment.folder().getChildFile ("elsewhere");
    touch (elsewhere.getChildFile ("kick.wav"));
    touch (folder.getChildFile ("real/readme.txt"));
    ASSERT_TRUE (elsewhere.createSymbolicLink (folder.getChildFile ("link"), true));
    ASSERT_TRUE (folder.createSymbolicLink (folder.getChildFile ("real/loop"), true));

    search.wantedNames[0] = "kick.wav";
    run();

    // Links are passed over quietly: the walk counts as complete, just without a match.
    EXPECT_TRUE (search.completed);
    EXPECT_EQ (search.candidates[0].size(), 0);
}

TEST_F (MediaSearch, EndsWithoutMatchesWhenTheFolderIsUnavailableOrTheSearchIsStopped)
{
    search.wantedNames[0] = "kick.wav";
    // Runs before any file is touched, while the folder does not exist yet.
    run();
    EXPECT_EQ (search.status, "Folder is unavailable.");
    EXPECT_FALSE (search.completed);

    touch (folder.getChildFile ("kick.wav"));
    // Gives the walk enough entries to ask the stop callback several times before it could finish.
    for (int i = 0; i < 20; ++i)
        touch (folder.getChildFile ("filler " + juce::String (i) + ".wav"));

    struct Case
    {
        const char* what;
        bool cancelFirst;
        // How many times the callback answers no before it answers yes; -1 means it never asks to
        // stop.
        int stopAfterCalls;
    };
    const Case cases[] = { { "cancel flag before the start", true, -1 },
                           { "stop callback before the start", false, 0 },
                           { "stop callback during the walk", false, 5 } };

    for (const auto& c : cases)
    {
        MissingMediaSearch fresh;
        fresh.wantedNames[0] = "kick.wav";
        fresh.cancelRequested = c.cancelFirst;
        int calls = 0;
        // With 5, calls 0 to 4 return false and the sixth returns true. With 0 the very first call
        // stops the search. With -1 the left side is false, so the counter is not even advanced.
        domain::searchFolderForMedia (fresh, folder, [&] { return c.stopAfterCalls >= 0 && calls++ >= c.stopAfterCalls; });
        // The wanted file is in the folder in all three cases, so a walk that ignored the request
        // would report completion instead.
        EXPECT_EQ (fresh.status, "Search cancelled.") << c.what;
        EXPECT_FALSE (fresh.completed) << c.what;
    }
}

TEST_F (MediaSearch, StopsAtTheTimeLimitCountedFromItsOwnStart)
{
    for (int i = 0; i < 40; ++i)
        touch (folder.getChildFile ("f" + juce::String (i) + ".wav"));
    search.wantedNames[0] = "f39.wav";

    // A clock that moves one second per reading: the limit falls during the walk.
    double now = 1.0e6;
    // The clock counts in milliseconds and adds before it returns, so the readings are 1001000,
    // 1002000 and so on. The large starting value is harmless because only the time since the
    // first reading counts.
    run ({}, [&] { return now += 1000.0; });
    EXPECT_EQ (search.status, limitText);
    EXPECT_FALSE (search.completed);

    // A clock that stands still lets the same walk finish.
    MissingMediaSearch unhurried;
    unhurried.wantedNames[0] = "f39.wav";
    // Elapsed time stays 0 here, so the limit cannot be reached.
    domain::searchFolderForMedia (unhurried, folder, {}, [] { return 5.0; });
    EXPECT_TRUE (unhurried.completed);
    EXPECT_EQ (unhurried.candidates[0].size(), 1);
}

TEST_F (MediaSearch, StopsAfterOneHundredThousandEntriesEvenWithEverythingFound)
{
    touch (folder.getChildFile ("kick.wav"));
    // Together with kick.wav the folder holds one entry more than the limit.
    for (int i = 0; i < domain::mediaSearchEntryLimit; ++i)
        ASSERT_TRUE (folder.getChildFile ("e" + juce::String (i)).create().wasOk());

    search.wantedNames[0] = "kick.wav";
    // The walk goes on after the wanted file has turned up, since a second match would make it
    // ambiguous. It therefore reaches the limit even though a match exists, and the search does
    // not count as complete.
    run();
    EXPECT_EQ (search.status, limitText);
    EXPECT_FALSE (search.completed);
}

//==============================================================================
class MissingMedia : public test::MaterialFixture
{
protected:
    // These paths need the environment, which comes from the base class and so exists before them.
    juce::File userRoot = environment.folder().getChildFile ("library");
    juce::File found = environment.folder().getChildFile ("found");

    // Starts a search for layer 1 and returns at once. The test and the job share the record, so
    // it outlives the processor; its other fields should be read only after finished is true.
    std::shared_ptr<MissingMediaSearch> startSearch (const juce::File& where, const juce::String& wanted)
    {
        auto search = std::make_shared<MissingMediaSearch>();
        search->wantedNames[1] = wanted;
        processor->searchMissingMediaAsync (where, search);
        return search;
    }

    // Starts a relocation and pumps the message loop until its completion has run. Tests that must
    // act between the request and the commit call the processor directly instead.
    test::LoadOutcome relocate (const NalvoAudioProcessor::RelocationList& relocation, bool copyAndRepair)
    {
        test::LoadOutcome outcome;
        processor->relocateMissingMaterialsAsync (relocation, copyAndRepair, outcome.recorder());
        EXPECT_TRUE (test::pumpUntil ([&] { return outcome.result.has_value(); }));
        return outcome;
    }

    /** A preset file whose layer 1 names a file that is gone, loaded into the processor. */
    juce::File loadPresetWithMissingLayer()
    {
        // Written next to the library folder, not inside it, so the preset stores an absolute path
        // and no key.
        const auto original = test::writeWav (environment.folder().getChildFile ("original"), "snare.wav");
        auto slot = test::loadedSlot (original);
        // Two points set by hand, which let a later test see that markers survive the recovery.
        slot.markers.points = { { 0.2, false }, { 0.6, false } };
        install ({ { 1, slot } });
        auto tree = processor->createStateTree();
        // These two properties turn a plain state tree into one that the controller loads as a
        // preset.
        tree.setProperty ("kind", "nalvo-preset", nullptr);
        tree.setProperty ("name", "Kit", nullptr);
        const auto preset = userRoot.getChildFile ("Kit.nvpreset");
        userRoot.createDirectory();
        // EXPECT is used throughout this helper because the ASSERT macros need a function that
        // returns void.
        EXPECT_TRUE (tree.createXml()->writeTo (preset));
        // The order matters: the file has to exist while the slot is installed and saved, and be
        // gone before the preset is loaded, or the layer would not come back as missing.
        EXPECT_TRUE (original.deleteFile());

        PresetFileController controller (*processor);
        juce::String error;
        EXPECT_TRUE (controller.loadPresetFile (preset, error)) << error;
        EXPECT_TRUE (processor->getMaterialSlot (1).isMissing());
        return preset;
    }
};

TEST_F (MissingMedia, TheSearchJobFinishesTheRecord)
{
    test::writeWav (found.getChildFile ("a"), "snare.wav");
    // The wanted name differs in case from the file, so the job is seen to match names like the
    // direct walk.
    const auto search = startSearch (found, "SNARE.wav");
    ASSERT_TRUE (test::pumpUntil ([&] { return search->finished.load(); }));
    EXPECT_TRUE (search->completed);
    ASSERT_EQ (search->candidates[1].size(), 1);
    EXPECT_EQ (search->candidates[1][0], found.getChildFile ("a/snare.wav"));

    const auto missingFolder = startSearch (environment.folder().getChildFile ("nowhere"), "snare.wav");
    // A search that cannot start still sets finished; otherwise anyone waiting for the record
    // would wait for ever.
    ASSERT_TRUE (test::pumpUntil ([&] { return missingFolder->finished.load(); }));
    EXPECT_EQ (missingFolder->status, "Folder is unavailable.");
}

TEST_F (MissingMedia, DestroyingTheProcessorCancelsAQueuedSearch)
{
    // The worker's one thread is held until shutdown begins, so the search is still queued then.
    const auto request = processor->beginMaterialRequest ({ true, false, false, false, false, false });
    // The job below keeps a raw pointer, so the processor must stay alive until the job has
    // returned. It waits for shutdown to begin, which happens inside processor.reset().
    auto* owner = processor.get();
    processor->enqueuePreparation (request, [owner, request]
    {
        while (! owner->isShuttingDown())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        NalvoAudioProcessor::PreparedChange change;
        // Copies the request into the base part of the result, which ties the prepared change to
        // the request it answers.
        static_cast<NalvoAudioProcessor::MaterialRequest&> (change) = request;
        return change;
    }, {});

    // A matching file is there to be found, so a completed record would show that the queued
    // search ran after all.
    test::writeWav (found, "snare.wav");
    const auto search = startSearch (found, "snare.wav");
    processor.reset();

    // No pumping here: the record must already be finished when the destructor returns, since
    // nothing is left to finish it later.
    EXPECT_TRUE (search->finished.load());
    EXPECT_EQ (search->status, "Search cancelled.");
    EXPECT_FALSE (search->completed);
}

TEST_F (MissingMedia, DestroyingTheProcessorDuringAWalkLeavesAFinishedRecord)
{
    // Enough entries that the walk is normally still going when shutdown begins: it must then end
    // as cancelled. A walk that got to its end first must have been reported whole.
    for (int i = 0; i < 20000; ++i)
        ASSERT_TRUE (found.getChildFile ("e" + juce::String (i)).create().wasOk());
    // The one match, so a walk that did reach its end has a result that can be checked below.
    test::writeWav (found, "snare.wav");

    // A preparation queued first: once its completion has run, the worker has moved on to the search.
    test::LoadOutcome before;
    const auto request = processor->beginMaterialRequest ({ true, false, false, false, false, false });
    processor->enqueuePreparation (request, [request]
    {
        NalvoAudioProcessor::PreparedChange change;
        static_cast<NalvoAudioProcessor::MaterialRequest&> (change) = request;
        return change;
    }, before.recorder());

    const auto search = startSearch (found, "snare.wav");
    ASSERT_TRUE (test::pumpUntil ([&] { return before.result.has_value(); }));
    processor.reset();

    ASSERT_TRUE (search->finished.load());
    // Both endings are valid because the timing is not fixed. What may not happen is a mixture,
    // such as a completed record with the cancelled text or without its match.
    if (search->completed)
    {
        EXPECT_EQ (search->status, finishedText);
        EXPECT_EQ (search->candidates[1].size(), 1);
    }
    else
    {
        EXPECT_EQ (search->status, "Search cancelled.");
    }
}

//==============================================================================
TEST_F (MissingMedia, RefusedRelocationsChangeNothing)
{
    install ({ { 2, test::missingSlot ("/gone/a.wav") }, { 3, test::loadedSlot (file ("b.wav")) } });
    const auto replacement = test::writeWav (found, "a.wav");
    // Read after the install, so an unchanged number at the end shows that no refused call started
    // a request.
    const auto revision = processor->getMaterialStateRevision();

    test::LoadOutcome empty;
    // The result is checked straight after the call without pumping, because refusals are reported
    // before the call returns.
    processor->relocateMissingMaterialsAsync ({}, false, empty.recorder());
    EXPECT_EQ (empty.result, NalvoAudioProcessor::PreparationResult::failed);
    EXPECT_EQ (empty.message, "No files selected.");

    // Replacing layer 2 alone would be allowed. Two rows combine it with an entry that is not, to
    // show that one bad entry refuses the whole list.
    const std::pair<const char*, NalvoAudioProcessor::RelocationList> cases[] = {
        { "the same layer twice", { { 2, replacement }, { 2, replacement } } },
        { "a layer that is not missing", { { 2, replacement }, { 3, replacement } } },
        { "an empty layer", { { 0, replacement } } },
        { "a layer out of range", { { 6, replacement } } },
        { "a negative layer", { { -1, replacement } } },
    };

    for (const auto& [what, relocation] : cases)
    {
        test::LoadOutcome outcome;
        processor->relocateMissingMaterialsAsync (relocation, false, outcome.recorder());
        // Unlike the empty list, these report superseded with no text: the list no longer fits the
        // state of the slots, and there is no error to show.
        EXPECT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::superseded) << what;
        EXPECT_EQ (outcome.message, "") << what;
    }

    EXPECT_EQ (processor->getMaterialStateRevision(), revision) << "no request was begun";
    EXPECT_TRUE (processor->getMaterialSlot (2).isMissing());
    EXPECT_FALSE (history().canUndo());
}

TEST_F (MissingMedia, RelocatedLayersPlayTheFoundFilesAsOneUndoStep)
{
    auto first = test::missingSlot ("/gone/a.wav");
    // Playback state, markers and the tune parameter below are all set, so the test can tell a
    // relocation that swaps only the audio from one that resets the layer.
    first.playbackState = MaterialSlot::bypassed;
    first.markers.points.push_back ({ 0.25, false });
    first.markers.fragmentLocked = true;
    install ({ { 1, first }, { 4, test::missingSlot ("/gone/b.wav") } });
    const auto tune = params::materialParameterId (1, "tune");
    auto& tuneParameter = *processor->getParameterState().getParameter (tune);
    tuneParameter.setValueNotifyingHost (0.8f);
    // Clears whatever the setup recorded, so the step found at the end belongs to the relocation.
    history().clearUndoHistory();

    const auto a = test::writeWav (found, "a.wav");
    const auto b = test::writeWav (found, "b.wav");
    const auto outcome = relocate ({ { 1, a }, { 4, b } }, false);
    ASSERT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::applied) << outcome.message;
    EXPECT_EQ (outcome.message, "");

    const auto slot = processor->getMaterialSlot (1);
    EXPECT_TRUE (slot.isLoaded());
    // The source file is already the replacement while slot.path still holds the old reference, so
    // the two differ until a save.
    EXPECT_EQ (processor->getMaterialSourceFile (1), a);
    EXPECT_EQ (processor->getMaterialSourceFile (4), b);
    EXPECT_EQ (slot.playbackState, MaterialSlot::bypassed);
    EXPECT_EQ (slot.path, "/gone/a.wav") << "the stored reference stays until the next save";
    EXPECT_EQ (slot.markers, first.markers) << "the stored markers stay";
    EXPECT_FLOAT_EQ (tuneParameter.getValue(), 0.8f);
    EXPECT_FALSE (processor->hasMissingMedia());
    EXPECT_FALSE (userRoot.getChildFile ("materials").exists()) << "use-files-only copies nothing";

    EXPECT_EQ (history().getUndoDescription(), "Relocate Missing Media");
    // A single undo brings both layers back to missing, although two files were replaced.
    ASSERT_TRUE (history().undo());
    EXPECT_TRUE (processor->getMaterialSlot (1).isMissing());
    EXPECT_TRUE (processor->getMaterialSlot (4).isMissing());
}

// Layers are changed all together or not at all: the good file for layer 1 is not used when the
// one for layer 2 cannot be read.
TEST_F (MissingMedia, AFileThatCannotBeDecodedFailsTheWholeRelocation)
{
    install ({ { 1, test::missingSlot ("/gone/a.wav") }, { 2, test::missingSlot ("/gone/b.wav") } });
    const auto good = test::writeWav (found, "a.wav");
    const auto bad = found.getChildFile ("b.wav");
    ASSERT_TRUE (bad.replaceWithText ("not a wave file"));

    const auto outcome = relocate ({ { 1, good }, { 2, bad } }, false);
    EXPECT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::failed);
    // Only the presence of a message is checked here, not its wording.
    EXPECT_NE (outcome.message, "");
    EXPECT_TRUE (processor->getMaterialSlot (1).isMissing());
    EXPECT_TRUE (processor->getMaterialSlot (2).isMissing());
}

TEST_F (MissingMedia, ACopyThatCannotReachTheBankFailsTheRelocation)
{
    const auto preset = loadPresetWithMissingLayer();
    const auto onDisk = preset.loadFileAsString();
    // A plain file with the name of the bank folder keeps that folder from being created, so the
    // copy has to fail although the replacement itself can be decoded.
    ASSERT_TRUE (userRoot.getChildFile ("materials").replaceWithText ("a file where the bank folder belongs"));
    const auto replacement = test::writeWav (found, "snare.wav");

    const auto outcome = relocate ({ { 1, replacement } }, true);
    EXPECT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::failed);
    EXPECT_EQ (outcome.message, "Could not import snare.wav");
    EXPECT_TRUE (processor->getMaterialSlot (1).isMissing()) << "the decoded file is not used without its copy";
    // Comparing the full text shows that the repair was not even begun.
    EXPECT_EQ (preset.loadFileAsString(), onDisk);
    EXPECT_EQ (processor->takeRecoveryNotice(), "");
    EXPECT_FALSE (history().canUndo());
}

TEST_F (MissingMedia, ANewerEditOfTheLayerSupersedesARelocationAndItsRepair)
{
    const auto preset = loadPresetWithMissingLayer();
    const auto onDisk = preset.loadFileAsString();
    const auto replacement = test::writeWav (found, "snare.wav");

    test::LoadOutcome outcome;
    // Called directly because the relocate helper would pump until the relocation had been
    // applied, leaving no gap for the newer edit.
    processor->relocateMissingMaterialsAsync ({ { 1, replacement } }, true, outcome.recorder());
    juce::String error;
    // Runs before the message loop gets a turn, so the relocation cannot have been committed yet.
    // When its completion does arrive, the layer has moved on and the result is dropped.
    ASSERT_TRUE (processor->clearMaterial (1, error)) << error;

    ASSERT_TRUE (test::pumpUntil ([&] { return outcome.result.has_value(); }));
    EXPECT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::superseded);
    EXPECT_FALSE (processor->getMaterialSlot (1).isOccupied()) << "the newer edit stands";
    EXPECT_EQ (preset.loadFileAsString(), onDisk) << "a superseded relocation repairs nothing";
    EXPECT_EQ (processor->takeRecoveryNotice(), "");
    // The clearing is still the latest undo step, so the late relocation added none of its own.
    EXPECT_EQ (history().getUndoDescription(), "Clear Material");
}

TEST_F (MissingMedia, CopyAndRepairCopiesIntoTheBankAndRepairsTheLoadedPreset)
{
    const auto preset = loadPresetWithMissingLayer();
    const auto replacement = test::writeWav (found, "snare.wav");

    const auto outcome = relocate ({ { 1, replacement } }, true);
    ASSERT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::applied) << outcome.message;
    EXPECT_EQ (outcome.message, "");

    const auto copy = userRoot.getChildFile ("materials/snare.wav");
    EXPECT_TRUE (copy.hasIdenticalContentTo (replacement));
    // The layer points to the copy in the bank and not to the file that was found, so that file
    // can be removed afterwards.
    EXPECT_EQ (processor->getMaterialSourceFile (1), copy);

    const auto xml = juce::parseXML (preset);
    ASSERT_NE (xml, nullptr);
    const auto node = juce::ValueTree::fromXml (*xml).getChildWithName ("materials").getChildWithProperty ("index", 1);
    // The repaired node changes from an absolute path to a library key, and the old path is
    // emptied.
    EXPECT_EQ (node.getProperty ("libraryKey").toString(), "materials/snare.wav");
    EXPECT_EQ (node.getProperty ("path").toString(), "");
    // The repair leaves the name of the preset as it was.
    EXPECT_EQ (xml->getStringAttribute ("name"), "Kit");

    EXPECT_EQ (processor->getPresetPresentation().file, preset);
    EXPECT_EQ (processor->getMaterialSlot (1).markers.points.size(), 2u) << "the stored markers stay";
    // Equal fingerprints mean that the preset counts as unmodified after the recovery, so there is
    // nothing left to save.
    EXPECT_EQ (processor->createStateFingerprint(), processor->getPresetPresentation().cleanFingerprint)
        << "the repaired file holds exactly the recovered state";
    EXPECT_EQ (processor->takeRecoveryNotice(), "");
}

TEST_F (MissingMedia, CopyAndRepairAfterThePresetChangedKeepsTheFilesAndLeavesANotice)
{
    const auto preset = loadPresetWithMissingLayer();
    const auto onDisk = preset.loadFileAsString();
    const auto replacement = test::writeWav (found, "snare.wav");

    test::LoadOutcome outcome;
    // Called directly, like the superseded case, so that the save below falls between the request
    // and its commit.
    processor->relocateMissingMaterialsAsync ({ { 1, replacement } }, true, outcome.recorder());

    // Saved under another name before the relocation commits: the loaded preset is another file now.
    PresetFileController controller (*processor);
    juce::String message;
    // Saving does not touch layer 1, so the relocation itself stays valid. Only the repair is
    // dropped, because its target is no longer the loaded preset.
    ASSERT_TRUE (controller.savePreset (userRoot.getChildFile ("Kit copy"), message)) << message;

    ASSERT_TRUE (test::pumpUntil ([&] { return outcome.result.has_value(); }));
    ASSERT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::applied);
    const juce::String changed = "Preset changed during recovery. Use Save As to keep the recovered files.";
    EXPECT_EQ (outcome.message, changed);
    // The text is delivered twice: to the caller's completion and as a notice kept by the
    // processor until it is taken.
    EXPECT_EQ (processor->takeRecoveryNotice(), changed);
    EXPECT_TRUE (processor->getMaterialSlot (1).isLoaded());
    EXPECT_EQ (preset.loadFileAsString(), onDisk);
}

TEST_F (MissingMedia, AFailedRepairStillLeavesTheRelocatedMaterialLoaded)
{
    const auto preset = loadPresetWithMissingLayer();
    // The preset is still the loaded one but its file has gone, so the repair has nothing to read.
    ASSERT_TRUE (preset.deleteFile());
    const auto replacement = test::writeWav (found, "snare.wav");

    const auto outcome = relocate ({ { 1, replacement } }, true);
    // The result is applied, not failed: a repair that goes wrong is reported in the message and
    // does not undo the relocation.
    ASSERT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::applied);
    const juce::String unreadable = "The original preset could not be read. Use Save As to keep the recovered version.";
    EXPECT_EQ (outcome.message, unreadable);
    EXPECT_EQ (processor->takeRecoveryNotice(), unreadable);
    EXPECT_TRUE (processor->getMaterialSlot (1).isLoaded());
    // The repair must not create a new file in place of the deleted one.
    EXPECT_FALSE (preset.exists());
}

TEST_F (MissingMedia, NothingIsCommittedOnceTheProcessorIsDestroyed)
{
    const auto preset = loadPresetWithMissingLayer();
    const auto onDisk = preset.loadFileAsString();
    const auto replacement = test::writeWav (found, "snare.wav", 2.0);

    // Shared with the callback, so both sides can use the flag for as long as either still holds
    // it.
    auto called = std::make_shared<bool> (false);
    processor->relocateMissingMaterialsAsync ({ { 1, replacement } }, true,
                                             [called] (NalvoAudioProcessor::PreparationResult, const juce::String&) { *called = true; });
    // Destroyed before any pumping, so a completion that is already waiting in the message queue
    // finds its processor gone.
    processor.reset();

    // Gives such a completion ten short turns of the loop to run, without which the check below
    // would pass for lack of opportunity.
    for (int i = 0; i < 10; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    EXPECT_FALSE (*called);
    EXPECT_EQ (preset.loadFileAsString(), onDisk);
}
} // namespace
} // namespace nalvo
