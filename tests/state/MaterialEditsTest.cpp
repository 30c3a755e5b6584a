// Bypass and solo, copy and paste of materials and layers, clear, markers and the library copy.
#include "MaterialFixture.h"

#include "modulation/LayerModulationFormat.h"
#include "plugin/params/ParameterIds.h"
#include "state/LibraryRoots.h"

namespace nalvo::test
{
namespace
{
using MaterialEdits = MaterialFixture;

// Takes the value in the parameter's own range, such as 5.0 for a tuning, and converts it, because
// setValueNotifyingHost expects 0 to 1. The id must name an existing parameter.
void setParameter (NalvoAudioProcessor& processor, const juce::String& id, float value)
{
    auto* p = processor.getParameterState().getParameter (id);
    p->setValueNotifyingHost (p->convertTo0to1 (value));
}

TEST_F (MaterialEdits, CommandsOnLayersWithoutWhatTheyNeedFailWithTheirTexts)
{
    // Layer 1 has a stored reference but no material, so it fails the commands that ask for loaded
    // content, while layer 0 is entirely empty.
    install ({ { 1, missingSlot ("/nowhere/gone.wav") } });

    struct Case
    {
        const char* expected;
        std::function<bool (juce::String&)> command;
    };
    // Valid layers are 0 to 5, so 6 is the first index out of range. The two pastes aim at the
    // valid layer 0 and fail because nothing has been copied.
    const std::vector<Case> cases {
        { "No material in this slot.", [&] (juce::String& e) { return processor->changeMaterialState (0, 1, e); } },
        { "No material in this slot.", [&] (juce::String& e) { return processor->changeMaterialState (6, 1, e); } },
        { "No loaded material to copy.", [&] (juce::String& e) { return processor->copyMaterial (1, e); } },
        { "No loaded layer to copy.", [&] (juce::String& e) { return processor->copyLayer (1, e); } },
        { "No copied material or invalid layer.", [&] (juce::String& e) { return processor->pasteMaterial (0, e); } },
        { "No copied layer or invalid layer.", [&] (juce::String& e) { return processor->pasteLayer (0, e); } },
        { "Invalid material index.", [&] (juce::String& e) { return processor->clearMaterial (6, e); } },
        { "No loaded material to save.", [&] (juce::String& e) { return processor->saveMaterialToLibrary (1, e); } },
    };

    for (const auto& c : cases)
    {
        juce::String error;
        EXPECT_FALSE (c.command (error)) << c.expected;
        EXPECT_EQ (error, c.expected);
    }

    // A refused command leaves no undo step, and a refused copy leaves no clipboard behind.
    EXPECT_FALSE (history().canUndo());
    EXPECT_FALSE (processor->hasMaterialClipboard() || processor->hasLayerClipboard());
}

TEST_F (MaterialEdits, ABypassedMissingLayerIsOneUndoStep)
{
    install ({ { 1, missingSlot ("/nowhere/gone.wav") } });
    juce::String error;

    // The stored reference is enough for a state change although the material pointer is null; an
    // empty layer would be refused.
    ASSERT_TRUE (processor->changeMaterialState (1, 1, error));
    EXPECT_EQ (processor->getPlaybackState (1), 1);
    EXPECT_EQ (history().getUndoDescription(), "Change Material State");

    ASSERT_TRUE (history().undo());
    EXPECT_EQ (processor->getPlaybackState (1), 0);
}

TEST_F (MaterialEdits, ABypassOrSoloDropsTheLoadsUnderWay)
{
    install ({ { 0, loadedSlot (file ("a.wav")) } });
    LoadOutcome outcome;
    // The message loop does not run before the solo below, so this load cannot have been committed
    // by then.
    processor->loadMaterialFilesAsync (3, { writeWav (environment.folder(), "b.wav") }, outcome.recorder());

    juce::String error;
    // The solo goes to layer 0 while the load targets layer 3: a state change drops pending loads
    // of other layers too.
    ASSERT_TRUE (processor->changeMaterialState (0, 3, error));
    // The flag falls within the call itself, whereas the completion is waited for with the message
    // loop.
    EXPECT_FALSE (processor->getMaterialSlotView (3).preparing);
    ASSERT_TRUE (pumpUntil ([&] { return outcome.result.has_value(); }));

    EXPECT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::superseded);
    EXPECT_EQ (processor->getMaterialSlot (3).material, nullptr);
}

TEST_F (MaterialEdits, PastingAMaterialKeepsTheTargetsPlaybackAndFragmentLock)
{
    auto source = loadedSlot (file ("source.wav"));
    source.markers.points = { { 0.5, false } };
    auto target = loadedSlot (file ("target.wav"));
    // State and lock differ from the source's defaults, so the result shows which side each value
    // came from.
    target.playbackState = 1;
    target.markers.fragmentLocked = true;
    install ({ { 0, source }, { 2, target } });

    juce::String error;
    ASSERT_TRUE (processor->copyMaterial (0, error));
    ASSERT_TRUE (processor->pasteMaterial (2, error)) << error;

    const auto pasted = processor->getMaterialSlot (2);
    // Pointer equality: the paste shares the prepared material and does not duplicate its samples.
    EXPECT_EQ (pasted.material, source.material);
    EXPECT_EQ (pasted.displayName, "source.wav");
    EXPECT_EQ (pasted.playbackState, 1);
    EXPECT_TRUE (pasted.markers.fragmentLocked);
    EXPECT_EQ (pasted.markers.points, source.markers.points);
    EXPECT_EQ (history().getUndoDescription(), "Paste Material");
    // Pasting does not use up the clipboard, so the same material can go into further layers.
    EXPECT_TRUE (processor->hasMaterialClipboard());

    ASSERT_TRUE (history().undo());
    EXPECT_EQ (processor->getMaterialSlot (2).material, target.material);
}

TEST_F (MaterialEdits, PastingALayerBringsItsParametersRoutesAndFragmentLock)
{
    auto& model = processor->getModulationModel();
    const auto source = *model.addModulator (1);
    // The first route belongs to the layer being copied and the second to the layer being
    // overwritten. After the paste the first must appear on layer 2 under the same target number
    // 3, and the second must be gone: routes are replaced, not merged.
    model.setAmount ({ source, LayerModulationFormat::targetFor (0, 3) }, 0.3f);
    model.setAmount ({ source, LayerModulationFormat::targetFor (2, 0) }, 0.5f);

    auto copied = loadedSlot (file ("copied.wav"));
    // Only the copied layer is locked, so a lock on layer 2 afterwards can only come from the
    // paste. This is the opposite of pasting a material, which keeps the target's lock.
    copied.markers.fragmentLocked = true;
    auto target = loadedSlot (file ("target.wav"));
    target.playbackState = 1;
    install ({ { 0, copied }, { 2, target } });
    setParameter (*processor, params::materialTuneId (0), 5.0f);
    setParameter (*processor, params::materialTuneId (2), -3.0f);

    juce::String error;
    ASSERT_TRUE (processor->copyLayer (0, error));
    setParameter (*processor, params::materialTuneId (0), 0.0f);   // the clipboard keeps its copy
    ASSERT_TRUE (processor->pasteLayer (2, error)) << error;

    const auto pasted = processor->getMaterialSlot (2);
    EXPECT_EQ (pasted.material, copied.material);
    EXPECT_EQ (pasted.playbackState, 1);
    EXPECT_TRUE (pasted.markers.fragmentLocked);
    // Entry 5 of the captured values is the tuning. The tolerance allows for the conversion to 0
    // to 1 and back.
    EXPECT_NEAR (processor->captureLayerParameters (2)[5], 5.0f, 0.01f);
    EXPECT_TRUE (model.hasAssignment ({ source, LayerModulationFormat::targetFor (2, 3) }));
    EXPECT_FALSE (model.hasAssignment ({ source, LayerModulationFormat::targetFor (2, 0) }));
    EXPECT_EQ (history().getUndoDescription(), "Paste Layer");

    // One undo has to bring back the slot, the parameters and the routes together; a part left out
    // would give a mixture of both layers.
    ASSERT_TRUE (history().undo());
    EXPECT_EQ (processor->getMaterialSlot (2).material, target.material);
    EXPECT_NEAR (processor->captureLayerParameters (2)[5], -3.0f, 0.01f);
    EXPECT_TRUE (model.hasAssignment ({ source, LayerModulationFormat::targetFor (2, 0) }));
    EXPECT_FALSE (model.hasAssignment ({ source, LayerModulationFormat::targetFor (2, 3) }));

    ASSERT_TRUE (history().redo());
    EXPECT_NEAR (processor->captureLayerParameters (2)[5], 5.0f, 0.01f);
    EXPECT_TRUE (model.hasAssignment ({ source, LayerModulationFormat::targetFor (2, 3) }));
}

TEST_F (MaterialEdits, ClearingLeavesAnEmptyNamedLayer)
{
    install ({ { 4, loadedSlot (file ("a.wav")) } });
    juce::String error;
    ASSERT_TRUE (processor->copyMaterial (4, error));
    // The layer being cleared is the one copied from, so the clipboard check below shows that the
    // clipboard holds the material on its own.
    ASSERT_TRUE (processor->clearMaterial (4, error));

    const auto view = processor->getMaterialSlotView (4);
    EXPECT_EQ (view.material, nullptr);
    EXPECT_EQ (view.displayName, "Drop sample");
    // The view reports an empty file for a layer without a source, so callers can compare without
    // testing a pointer.
    EXPECT_EQ (view.sourceFile, juce::File());
    EXPECT_TRUE (processor->hasMaterialClipboard());
}

// Starts each test with one material in layer 0, its markers switched off, a start and end window
// of 0.25 to 0.5 and an empty history, so that a recorded step must come from the test itself.
class MarkerEdits : public MaterialFixture
{
protected:
    void SetUp() override
    {
        slot = loadedSlot (file ("m.wav"));
        slot.markers.enabled = false;
        install ({ { 0, slot } });
        setParameter (*processor, params::materialStartId (0), 0.25f);
        setParameter (*processor, params::materialEndId (0), 0.5f);
        (void) processor->getParameterState().copyState();   // the moves above are not part of the tests' steps
        // Has to follow copyState, which writes changed parameter values into the state tree
        // through the undo manager. Clearing first would let those writes turn up as a step later.
        history().clearUndoHistory();
    }

    static domain::MaterialMarkerState enabledAt (std::vector<double> positions)
    {
        // A default marker state is switched on, so only the positions have to be filled in.
        domain::MaterialMarkerState markers;
        for (auto p : positions)
            markers.points.push_back ({ p, false });
        return markers;
    }

    // Kept because editMaterialMarkers wants the material the edit was made for, and because tests
    // compare against the starting markers.
    MaterialSlot slot;
};

TEST_F (MarkerEdits, SwitchingMarkersOnNeedsOneInsideTheStartEndWindow)
{
    // The bounds are read back instead of written as 0.25 and 0.5, since the parameter conversion
    // may shift them slightly and the edge checks below need the exact values.
    const auto start = processor->captureLayerParameters (0)[0];
    const auto end = processor->captureLayerParameters (0)[1];

    // 0.1 lies before the window and 0.75 behind it, so no marker is inside.
    EXPECT_FALSE (processor->editMaterialMarkers (0, enabledAt ({ 0.1, 0.75 }), slot.material, true));
    // The end does not belong to the window: a marker exactly on it does not count.
    EXPECT_FALSE (processor->editMaterialMarkers (0, enabledAt ({ 0.1, end }), slot.material, true));
    EXPECT_FALSE (history().canUndo());

    // The start does belong to it. The marker at 0.1 may stay outside, as one inside is enough,
    // and both are stored.
    ASSERT_TRUE (processor->editMaterialMarkers (0, enabledAt ({ 0.1, start }), slot.material, true));
    EXPECT_EQ (processor->getMaterialSlot (0).markers, enabledAt ({ 0.1, start }));
    EXPECT_EQ (history().getUndoDescription(), "Edit Material Markers");

    ASSERT_TRUE (history().undo());
    EXPECT_FALSE (processor->getMaterialSlot (0).markers.enabled);
}

TEST_F (MarkerEdits, EditsAreStoredInCanonicalFormAndUnchangedMarkersRecordNothing)
{
    auto markers = slot.markers;
    // Given out of order to show that points are sorted by position, each keeping its own flag.
    markers.points = { { 0.75, false }, { 0.25, true } };
    ASSERT_TRUE (processor->editMaterialMarkers (0, markers, slot.material, true));
    EXPECT_EQ (processor->getMaterialSlot (0).markers.points,
               (std::vector<domain::MaterialMarkerPoint> { { 0.25, true }, { 0.75, false } }));

    history().clearUndoHistory();
    // Unchanged markers count as success, so a caller need not tell this case from a real edit.
    EXPECT_TRUE (processor->editMaterialMarkers (0, processor->getMaterialSlot (0).markers, slot.material, true));
    EXPECT_FALSE (history().canUndo());
}

TEST_F (MarkerEdits, EditsOfAnotherMaterialOrOutOfRangeMarkersAreRefused)
{
    auto markers = slot.markers;
    // A change that would be accepted by itself, so each refusal below comes from the one argument
    // or condition that differs.
    markers.threshold = 0.5f;

    // This material has the same size and silence as the slot's own, so the check goes by identity
    // and not by content. It stops an edit made for a material that has since been replaced.
    EXPECT_FALSE (processor->editMaterialMarkers (0, markers, makeMaterial(), true));
    EXPECT_FALSE (processor->editMaterialMarkers (0, markers, nullptr, true));
    EXPECT_FALSE (processor->editMaterialMarkers (6, markers, slot.material, true));

    auto outOfRange = markers;
    // Positions are fractions of the material, and 1.0 is already outside the range.
    outOfRange.points = { { 1.0, false } };
    EXPECT_FALSE (processor->editMaterialMarkers (0, outOfRange, slot.material, true));

    // While a load into the layer prepares, its current material is about to go.
    std::array<bool, 6> layer0 {};
    layer0[0] = true;
    // The request is begun and never run, which keeps layer 0 pending for the rest of the test.
    processor->beginMaterialRequest (layer0);
    EXPECT_FALSE (processor->editMaterialMarkers (0, markers, slot.material, true));

    EXPECT_EQ (processor->getMaterialSlot (0).markers, slot.markers);
}

TEST_F (MarkerEdits, WithoutANewTransactionAnEditJoinsTheOpenStep)
{
    // The caller opens the step, and both edits pass false so that they join it and keep its name.
    history().beginNewTransaction ("Adjust Material 1");
    auto markers = slot.markers;
    markers.threshold = 0.5f;
    ASSERT_TRUE (processor->editMaterialMarkers (0, markers, slot.material, false));
    markers.threshold = 0.25f;
    ASSERT_TRUE (processor->editMaterialMarkers (0, markers, slot.material, false));

    EXPECT_EQ (history().getUndoDescription(), "Adjust Material 1");
    ASSERT_TRUE (history().undo());
    // 1.0 is the threshold before both edits: one undo passes over the intermediate 0.5.
    EXPECT_EQ (processor->getMaterialSlot (0).markers.threshold, 1.0f);
    EXPECT_FALSE (history().canUndo());
}

/** Steps on long materials against the history's limit of 134217728 units. */
class LongMaterialHistory : public MaterialFixture
{
protected:
    void SetUp() override
    {
        // A 10 s stereo layer 1 that the earlier steps edit, and the layer 0 under test.
        other = loadedSlot (file ("other.wav"), makeMaterial (441000));
        other.markers.enabled = false;
        install ({ { 1, other } });
    }

    // Clears the history after installing, so a second round within one test starts from no steps,
    // with layer 1 still in place from SetUp.
    void installLayer0 (int frames)
    {
        layer0 = loadedSlot (file ("long.wav"), makeMaterial (frames));
        layer0.markers.enabled = false;
        install ({ { 0, layer0 } });
        history().clearUndoHistory();
    }

    domain::MaterialMarkerState markersWithThreshold (const MaterialSlot& slot, float threshold)
    {
        auto markers = slot.markers;
        markers.threshold = threshold;
        return markers;
    }

    // The thresholds run 0.9, 0.8, 0.7 and so on. Each differs from the one before and from the
    // initial 1.0, because an unchanged edit would record no step and upset the count.
    void makeEarlierSteps (int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE (processor->editMaterialMarkers (1, markersWithThreshold (other, 0.9f - 0.1f * (float) i), other.material, true));
    }

    // Counts the steps that really ran: it stops when none is left or when one fails.
    int undoAll()
    {
        int steps = 0;
        while (history().canUndo() && history().undo())
            ++steps;
        return steps;
    }

    MaterialSlot other, layer0;
};

TEST_F (LongMaterialHistory, ASoloKeepsTheEarlierSteps)
{
    // 7,938,000 frames in two channels of four bytes take 63,504,000 units. A step counting that
    // material twice, before and after, would need 127,008,000 and leave 7,209,728 below the
    // limit. The five earlier steps, at 3,528,000 or more each, would not fit, and the undo
    // manager would drop the oldest.
    installLayer0 (180 * 44100);
    makeEarlierSteps (5);

    juce::String error;
    ASSERT_TRUE (processor->changeMaterialState (0, MaterialSlot::solo, error)) << error;

    // Five marker edits and the solo.
    EXPECT_EQ (undoAll(), 6);
    EXPECT_EQ (processor->getMaterialSlot (1).markers.threshold, 1.0f);
    EXPECT_EQ (processor->getPlaybackState (0), MaterialSlot::normal);
}

TEST_F (LongMaterialHistory, AMarkerDragIsOneStepAndKeepsTheEarlierSteps)
{
    // 10 s: forty moves once cost forty times the material; 180 s: their sum overflowed an int.
    for (const int seconds : { 10, 180 })
    {
        SCOPED_TRACE (seconds);
        // Forty separate counts would give 141,120,000 units for 10 s, above the history's limit,
        // and 2,540,160,000 for 180 s, above the largest int of 2,147,483,647.
        installLayer0 (seconds * 44100);
        makeEarlierSteps (3);

        history().beginNewTransaction ("Adjust Material 1");
        // The first move asks for a step of its own and the other 39 join it, as in a drag with
        // the mouse.
        for (int move = 0; move < 40; ++move)
            ASSERT_TRUE (processor->editMaterialMarkers (0, markersWithThreshold (layer0, 0.01f * (float) (move + 1)), layer0.material, move == 0));
        // The moves are merged into one action and not merely grouped in one transaction, so the
        // material is not held and counted once per move.
        EXPECT_EQ (history().getNumActionsInCurrentTransaction(), 1);
        // An overflowed sum would show up here as a negative number.
        EXPECT_GT (history().getNumberOfUnitsTakenUpByStoredCommands(), 0);

        ASSERT_TRUE (history().undo());
        EXPECT_EQ (processor->getMaterialSlot (0).markers, layer0.markers) << "one undo takes back the whole drag";
        ASSERT_TRUE (history().redo());
        EXPECT_EQ (processor->getMaterialSlot (0).markers.threshold, 0.01f * 40.0f);

        // Three earlier edits and the drag. Undoing them also returns layer 1 to its first
        // threshold, ready for the next round.
        EXPECT_EQ (undoAll(), 4);
        EXPECT_EQ (processor->getMaterialSlot (1).markers.threshold, 1.0f);
    }
}

TEST_F (MaterialEdits, SavingToTheLibraryRepointsSlotsClipboardsAndEarlierSteps)
{
    const auto outside = writeWav (environment.folder().getChildFile ("outside"), "Take.wav");
    // Another take of the same name is in the bank already, so the copy gets a name of its own.
    domain::getUserLibraryRoot().getChildFile ("materials").createDirectory();
    domain::getUserLibraryRoot().getChildFile ("materials/Take.wav").replaceWithText ("another take");
    const auto material = makeMaterial();
    install ({ { 0, loadedSlot (outside, material) } });
    juce::String error;
    ASSERT_TRUE (processor->copyMaterial (0, error));
    ASSERT_TRUE (processor->pasteMaterial (3, error));   // shares the file object with layer 0
    ASSERT_TRUE (processor->pasteMaterial (4, error));   // an undo step holding the same file object
    // The clear is the newest step and holds the pasted slot, which is the only place layer 4's
    // file reference survives.
    ASSERT_TRUE (processor->clearMaterial (4, error));

    // Only layer 0 is named, but whatever refers to the old file has to follow; otherwise a later
    // undo or paste would bring back the path outside the library.
    ASSERT_TRUE (processor->saveMaterialToLibrary (0, error)) << error;

    const auto copy = processor->getMaterialSourceFile (0);
    EXPECT_NE (copy.getFileName(), outside.getFileName());
    EXPECT_TRUE (copy.existsAsFile());
    EXPECT_TRUE (copy.isAChildOf (domain::getUserLibraryRoot()));
    for (int layer : { 0, 3 })
    {
        EXPECT_EQ (processor->getMaterialSourceFile (layer), copy);
        EXPECT_EQ (processor->getMaterialSlot (layer).displayName, copy.getFileName());
    }

    ASSERT_TRUE (history().undo());   // the paste comes back with the copied file
    // This undo took back the clear, so the save put no step of its own on top of it.
    EXPECT_EQ (processor->getMaterialSourceFile (4), copy);
    EXPECT_EQ (processor->getMaterialSlot (4).displayName, copy.getFileName());

    // The clipboard was filled before the save and must hand out the new file too.
    ASSERT_TRUE (processor->pasteMaterial (5, error));
    EXPECT_EQ (processor->getMaterialSourceFile (5), copy);
}

TEST_F (MaterialEdits, SavingAMaterialAlreadyInTheLibraryCopiesNothing)
{
    const auto inside = writeWav (domain::getUserLibraryRoot().getChildFile ("materials"), "Bank.wav");
    install ({ { 2, loadedSlot (inside) } });
    // Counted through all subfolders, so a copy placed elsewhere in the library would be noticed
    // as well.
    const auto filesBefore = domain::getUserLibraryRoot().findChildFiles (juce::File::findFiles, true).size();

    juce::String error;
    EXPECT_TRUE (processor->saveMaterialToLibrary (2, error)) << error;
    EXPECT_EQ (processor->getMaterialSourceFile (2), inside);
    EXPECT_EQ (domain::getUserLibraryRoot().findChildFiles (juce::File::findFiles, true).size(), filesBefore);
}

TEST_F (MaterialEdits, RepointingIgnoresLetterCaseAndLeavesOtherFilesAlone)
{
    // Neither path has to exist: the comparison works on the path text. The second file shares the
    // folder, ignoring case, so a match on the folder alone would wrongly change it.
    install ({ { 0, loadedSlot (juce::File ("/Media/Take.WAV")) }, { 1, loadedSlot (juce::File ("/media/other.wav")) } });
    const auto revision = processor->getPresentationRevision();

    processor->replaceMaterialSource (juce::File ("/media/take.wav"), juce::File ("/library/take.wav"));

    EXPECT_EQ (processor->getMaterialSourceFile (0), juce::File ("/library/take.wav"));
    // The displayed name follows the new file, including its letter case.
    EXPECT_EQ (processor->getMaterialSlot (0).displayName, "take.wav");
    EXPECT_EQ (processor->getMaterialSourceFile (1), juce::File ("/media/other.wav"));
    // The visible name has changed, so the revision must rise for displays to refresh, although
    // there is nothing to undo.
    EXPECT_GT (processor->getPresentationRevision(), revision);
    EXPECT_FALSE (history().canUndo());
}
} // namespace
} // namespace nalvo::test
