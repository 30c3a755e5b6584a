/*
 * Checks the way from live processor state to a preset file and back, through the asynchronous
 * loader, the synchronous apply and the reset to the init preset. Tests set parameters and
 * material slots, write them out with savePreset, change the live state, then wait in load until
 * the callback has delivered an outcome. Results are judged by parameter values, slot flags, the
 * preset presentation, the undo history and a fingerprint of the state. All helpers work on the
 * fixture's current processor, so a test that replaces it must do so before taking references into
 * it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "plugin/params/ParameterIds.h"
#include "state/MaterialFixture.h"

namespace nalvo
{
namespace
{
class PresetLoading : public test::MaterialFixture
{
protected:
    juce::RangedAudioParameter& param (const juce::String& id) { return *processor->getParameterState().getParameter (id); }
    // getValue is normalised to the range 0 to 1, so it is converted back before comparing with
    // the numbers given to setReal.
    float real (const juce::String& id) { return param (id).convertFrom0to1 (param (id).getValue()); }
    // Uses the host-notifying setter, so parameter listeners see the change as they would see an
    // edit from a host or a control.
    void setReal (const juce::String& id, float v) { param (id).setValueNotifyingHost (param (id).convertTo0to1 (v)); }

    /** Writes the live state as a preset file. */
    juce::File savePreset (const juce::String& name)
    {
        auto tree = processor->createStateTree();
        // The loader looks for this kind. The test with bad files below shows that a tree marked
        // host-state is turned down.
        tree.setProperty ("kind", "nalvo-preset", nullptr);
        tree.setProperty ("name", name, nullptr);
        // File name and name property agree, so a check of the presented name alone can't tell
        // which of the two it came from.
        const auto target = file (name + ".nvpreset");
        EXPECT_TRUE (tree.createXml()->writeTo (target));
        return target;
    }

    // The callback arrives while messages are pumped, so this blocks until the recorder holds a
    // result. If pumping gives up, the failure is recorded but an outcome without a result is
    // still returned, so callers check the result before the rest.
    test::LoadOutcome load (const juce::File& preset)
    {
        test::LoadOutcome outcome;
        processor->loadPresetFileAsync (preset, outcome.recorder());
        EXPECT_TRUE (test::pumpUntil ([&] { return outcome.result.has_value(); }));
        return outcome;
    }

    // The comparison is made afresh on each call. An edit makes the preset modified by changing
    // the live fingerprint, and returning to the saved values would make it clean again.
    bool isClean() { return processor->createStateFingerprint() == processor->getPresetPresentation().cleanFingerprint; }
};

// B.wav is deleted between saving and loading. The load must still count as applied: slot 0 gets
// its audio, and slot 1 keeps its name and path without any.
TEST_F (PresetLoading, AMissingMaterialIsNoticedAndItsReferenceKept)
{
    const auto a = test::writeWav (environment.folder().getChildFile ("audio"), "A.wav");
    const auto b = test::writeWav (environment.folder().getChildFile ("audio"), "B.wav");
    install ({ { 0, test::loadedSlot (a) }, { 1, test::loadedSlot (b) } });
    setReal (params::ids::fracture_density, 0.2f);
    const auto preset = savePreset ("Two");
    ASSERT_TRUE (b.deleteFile());

    // A fresh instance knows nothing of the slots and values set above, so what is checked below
    // must come from the preset file.
    processor = std::make_unique<NalvoAudioProcessor>();
    const auto outcome = load (preset);
    ASSERT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::applied) << outcome.message;

    const auto first = processor->getMaterialSlot (0);
    const auto second = processor->getMaterialSlot (1);
    EXPECT_TRUE (first.isLoaded());
    EXPECT_FALSE (second.isLoaded());
    EXPECT_TRUE (second.isMissing());
    EXPECT_EQ (second.displayName, "B.wav");
    EXPECT_TRUE (processor->hasMissingMedia());
    EXPECT_NEAR (real (params::ids::fracture_density), 0.2f, 1.0e-6f);

    // Messages count slots from one, so slot index 1 is reported as Material 2. Only the start and
    // the final path are pinned; the reason between them is left open.
    EXPECT_TRUE (outcome.message.startsWith ("Material 2 (B.wav): ")) << outcome.message;
    EXPECT_TRUE (outcome.message.endsWith ("\n" + b.getFullPathName())) << outcome.message;
    EXPECT_EQ (processor->takeMissingMediaNotice(), outcome.message);

    EXPECT_EQ (processor->getPresetPresentation().name, "Two");
    EXPECT_EQ (processor->getPresetPresentation().file, preset);
    // Missing audio is not an edit. The reference in the state is the same as in the file, so the
    // fingerprints must still agree.
    EXPECT_TRUE (isClean());

    // Saving again writes the reference back unchanged.
    const auto node = processor->createStateTree().getChildWithName ("materials").getChild (1);
    // The flag stays true although no audio is there. Validation blanks the path of a slot saved
    // as not loaded, so writing false would lose the reference at the next load.
    EXPECT_TRUE ((bool) node.getProperty ("loaded"));
    EXPECT_EQ (node.getProperty ("path").toString(), b.getFullPathName());
    EXPECT_EQ (node.getProperty ("libraryKey").toString(), "");
}

// Parameters, modulation, slots and presentation must move together through one load, one undo and
// one redo.
TEST_F (PresetLoading, OneLoadIsOneUndoStepThatRestoresEverything)
{
    const auto a = test::writeWav (environment.folder(), "A.wav");
    install ({ { 2, test::loadedSlot (a) } });
    setReal (params::ids::fracture_density, 0.3f);
    const auto preset = savePreset ("Bright");

    // Back to another state with its own presentation, parameters and modulation.
    processor->resetToInitPreset();
    // The reset records an undo step of its own, which would otherwise stay beneath the steps made
    // here.
    history().clearUndoHistory();
    setReal (params::ids::fracture_density, 0.7f);
    // This reference is used after the load, the undo and the redo, so the processor has to keep
    // the same model object and change its content.
    auto& model = processor->getModulationModel();
    const auto slot = model.addModulator ((int) ModulatorKind::shape);
    ASSERT_TRUE (slot.has_value());
    const ModulationAssignment route { *slot, 2 };
    model.addAssignmentWithDefaultRange (route);
    // Closes the transaction. Without this the edits above could join the load's step, and the
    // undo below would take back the route and the 0.7 as well.
    history().beginNewTransaction();
    const auto fingerprintBefore = processor->createStateFingerprint();

    const auto outcome = load (preset);
    ASSERT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::applied) << outcome.message;
    EXPECT_EQ (history().getUndoDescription(), "Load Preset Bright");
    EXPECT_NEAR (real (params::ids::fracture_density), 0.3f, 1.0e-6f);
    EXPECT_FALSE (model.hasAssignment (route));
    EXPECT_TRUE (processor->getMaterialSlot (2).isLoaded());
    EXPECT_TRUE (isClean());

    // Undo must lead to the edited state, not to the clean init preset: the init name returns
    // together with the value 0.7 and the route.
    ASSERT_TRUE (history().undo());
    EXPECT_NEAR (real (params::ids::fracture_density), 0.7f, 1.0e-6f);
    EXPECT_TRUE (model.hasAssignment (route));
    EXPECT_FALSE (processor->getMaterialSlot (2).isLoaded());
    EXPECT_EQ (processor->getPresetPresentation().name, "INIT MATERIAL STUDY");
    EXPECT_EQ (processor->createStateFingerprint(), fingerprintBefore);

    ASSERT_TRUE (history().redo());
    EXPECT_NEAR (real (params::ids::fracture_density), 0.3f, 1.0e-6f);
    EXPECT_FALSE (model.hasAssignment (route));
    EXPECT_TRUE (processor->getMaterialSlot (2).isLoaded());
    EXPECT_EQ (processor->getPresetPresentation().name, "Bright");
    EXPECT_TRUE (isClean());

    // Later edits form their own step and make the preset modified.
    setReal (params::ids::fracture_density, 0.9f);
    EXPECT_FALSE (isClean());
}

// Both loads start before any message is pumped. The overtaken one must still call back, with
// superseded, and leave neither its value 0.1 nor an undo step.
TEST_F (PresetLoading, TheSecondOfTwoQuickLoadsWins)
{
    setReal (params::ids::fracture_density, 0.1f);
    const auto first = savePreset ("First");
    setReal (params::ids::fracture_density, 0.6f);
    const auto second = savePreset ("Second");
    history().clearUndoHistory();

    test::LoadOutcome one, two;
    processor->loadPresetFileAsync (first, one.recorder());
    processor->loadPresetFileAsync (second, two.recorder());
    ASSERT_TRUE (test::pumpUntil ([&] { return one.result.has_value() && two.result.has_value(); }));

    EXPECT_EQ (one.result, NalvoAudioProcessor::PreparationResult::superseded);
    EXPECT_EQ (two.result, NalvoAudioProcessor::PreparationResult::applied);
    EXPECT_NEAR (real (params::ids::fracture_density), 0.6f, 1.0e-6f);
    EXPECT_EQ (processor->getPresetPresentation().name, "Second");
    EXPECT_EQ (history().getUndoDescription(), "Load Preset Second");
    // The history was empty before the loads, so if nothing is left after one undo, the two loads
    // recorded a single step.
    ASSERT_TRUE (history().undo());
    EXPECT_FALSE (history().canUndo());
}

// The bad files are loaded one after another and the state is compared once at the end, so a trace
// left by any of them would show.
TEST_F (PresetLoading, FilesThatAreNotPresetsFailAndChangeNothing)
{
    setReal (params::ids::fracture_density, 0.4f);
    const auto fingerprint = processor->createStateFingerprint();

    const auto garbage = file ("garbage.nvpreset");
    garbage.replaceWithText ("not xml at all <");
    const auto foreign = file ("foreign.nvpreset");
    // Well-formed and of the current schema, so its kind is what sets it apart from a preset.
    foreign.replaceWithText ("<PARAMETERS version=\"19\" kind=\"host-state\"/>");
    const auto refused = file ("refused.nvpreset");
    // Has the right kind and schema, so it gets as far as parameter validation, whose message
    // names the unknown id.
    refused.replaceWithText ("<PARAMETERS version=\"19\" kind=\"nalvo-preset\"><PARAM id=\"nope\" value=\"1\"/></PARAMETERS>");

    // absent.nvpreset is never written, so a file that doesn't exist must give the same message as
    // one that can't be read as a preset.
    for (const auto& [preset, message] : { std::pair { garbage, juce::String ("Preset file is invalid.") },
                                           std::pair { foreign, juce::String ("Preset file is invalid.") },
                                           std::pair { file ("absent.nvpreset"), juce::String ("Preset file is invalid.") },
                                           std::pair { refused, juce::String ("Invalid or duplicate parameter: nope") } })
    {
        const auto outcome = load (preset);
        EXPECT_EQ (outcome.result, NalvoAudioProcessor::PreparationResult::failed) << preset.getFileName();
        EXPECT_EQ (outcome.message, message) << preset.getFileName();
    }

    EXPECT_EQ (processor->createStateFingerprint(), fingerprint);
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE (processor->getMaterialSlot (i).isOccupied());
}

// A loaded slot, a moved parameter and an added modulator give each part of the reset something to
// take back.
TEST_F (PresetLoading, InitPresetIsCleanDefaultsAndOneUndoStep)
{
    const auto a = test::writeWav (environment.folder(), "A.wav");
    install ({ { 0, test::loadedSlot (a) } });
    setReal (params::ids::fracture_density, 0.9f);
    ASSERT_TRUE (processor->getModulationModel().addModulator ((int) ModulatorKind::shape).has_value());
    history().clearUndoHistory();

    processor->resetToInitPreset();

    EXPECT_EQ (history().getUndoDescription(), "Load Preset INIT MATERIAL STUDY");
    // Both values are normalised, so one tolerance suits parameters of any range.
    for (auto* p : processor->getParameters())
        EXPECT_NEAR (p->getValue(), p->getDefaultValue(), 1.0e-6f) << p->getName (64);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_FALSE (processor->getMaterialSlot (i).isOccupied());
        EXPECT_EQ (processor->getMaterialSlot (i).displayName, "Drop sample");
    }
    // The expected tree is what the model makes of an empty one, so the test doesn't spell out the
    // default modulation itself.
    EXPECT_TRUE (processor->createStateTree().getChildWithName ("modulation").isEquivalentTo (ModulationModel::normaliseState ({})));
    EXPECT_EQ (processor->getPresetPresentation().name, "INIT MATERIAL STUDY");
    EXPECT_TRUE (isClean());

    ASSERT_TRUE (history().undo());
    EXPECT_TRUE (processor->getMaterialSlot (0).isLoaded());
}

// Off the message thread the reset must still replace the state, but it leaves the history to be
// cleared and adds no step.
TEST_F (PresetLoading, InitPresetOffTheMessageThreadRecordsNoStep)
{
    const auto a = test::writeWav (environment.folder(), "A.wav");
    install ({ { 0, test::loadedSlot (a) } });
    setReal (params::ids::fracture_density, 0.9f);
    (void) processor->getParameterState().copyState();
    // copyState flushes waiting parameter values into the tree. A step must exist at this point,
    // or the later check that nothing can be undone would prove nothing.
    ASSERT_TRUE (history().canUndo());

    // join returns once the reset is done, and no messages are pumped afterwards, so work left to
    // the message loop is still pending in the checks.
    std::thread ([this] { processor->resetToInitPreset(); }).join();

    EXPECT_FALSE (processor->getMaterialSlot (0).isOccupied());
    EXPECT_NEAR (param (params::ids::fracture_density).getValue(), param (params::ids::fracture_density).getDefaultValue(), 1.0e-6f);
    EXPECT_TRUE (processor->isHistoryClearPending());
    EXPECT_FALSE (processor->getUndoManager().canUndo());
    EXPECT_EQ (processor->getPresetPresentation().name, "INIT MATERIAL STUDY");
    EXPECT_TRUE (isClean());
}

TEST_F (PresetLoading, SynchronousApplyReportsRefusalsAndKeepsTheState)
{
    setReal (params::ids::fracture_density, 0.4f);
    const auto fingerprint = processor->createStateFingerprint();

    juce::String error;
    const auto refused = juce::ValueTree::fromXml ("<PARAMETERS version=\"20\"/>");
    EXPECT_FALSE (processor->applyPresetState (refused, {}, error));
    EXPECT_EQ (error, "Unsupported preset version. This beta requires schema 19.");
    EXPECT_EQ (processor->createStateFingerprint(), fingerprint);

    // Schema 18 is older than the current one and the root has no kind, yet the tree is accepted,
    // because kind matters for preset files and not for this call.
    const auto accepted = juce::ValueTree::fromXml ("<PARAMETERS version=\"18\"><PARAM id=\"fracture_density\" value=\"0.8\"/></PARAMETERS>");
    // error still holds the refusal from above, so the next check also shows that success clears
    // it. The file isn't written here; it supplies the presentation's name.
    EXPECT_TRUE (processor->applyPresetState (accepted, file ("Sync.nvpreset"), error)) << error;
    EXPECT_EQ (error, "");
    EXPECT_NEAR (real (params::ids::fracture_density), 0.8f, 1.0e-6f);
    EXPECT_EQ (processor->getPresetPresentation().name, "Sync");
    EXPECT_TRUE (isClean());
    // A direct install starts a new history.
    EXPECT_FALSE (history().canUndo());
}
} // namespace
} // namespace nalvo
