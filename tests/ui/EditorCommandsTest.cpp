/*
 * Drives the editor's preset, material, menu and undo commands and checks what they leave in the
 * processor, the library folder, the undo history and the open dialog. A command that needs a file
 * records a chooser request, and the test plays the user by calling the stored answer, with an
 * empty list for cancel. Saves act inside the call, while loads and menu choices finish in the
 * message loop, so tests pump until the result shows and pump a little longer to prove that
 * nothing more happens. Small undo actions over a plain integer make the history testable without
 * real edits.
 */
#include "EditorCommandsSupport.h"

#include "state/LibraryRoots.h"
#include "state/PresetFileController.h"
#include "state/PresetSnapshots.h"
#include "ui/editor/SetupPanel.h"

namespace nalvo
{
namespace
{
using test::pumpMessages;
using test::pumpUntil;

/** An undo step that refuses to be undone or redone, as a step whose state is gone does. */
struct RefusingAction : juce::UndoableAction
{
    RefusingAction (bool refuseUndo, bool refuseRedo) : refusesUndo (refuseUndo), refusesRedo (refuseRedo) {}
    // The undo manager calls perform() once to do the step and again to redo it. The first call
    // finds performed at 0 and succeeds; the second finds 1, so refusesRedo decides.
    bool perform() override { return performed++ == 0 || ! refusesRedo; }
    bool undo() override { return ! refusesUndo; }
    bool refusesUndo, refusesRedo;
    int performed = 0;
};

/** A step over a plain value, so that undo and redo act at once. */
struct SetValueAction : juce::UndoableAction
{
    // The value to go back to is read at construction, so create the action just before performing
    // it. With value at 1, an action for 2 remembers 1. The integer is held by reference and must
    // outlive any undo or redo of the step.
    SetValueAction (int& v, int newValue) : value (v), next (newValue), previous (v) {}
    bool perform() override { value = next; return true; }
    bool undo() override { value = previous; return true; }
    int& value;
    int next, previous;
};

class EditorCommands : public test::EditorFixture
{
protected:
    /** A preset file with the live state, written by the library's own writer. */
    juce::File writePreset (const juce::File& file)
    {
        juce::String message;
        // Saving through the controller also makes the file the processor's current preset. Tests
        // that must start from the init state call present ({}, initPresetName) afterwards.
        PresetFileController writer (*processor);
        EXPECT_TRUE (writer.savePreset (file, message)) << message;
        // The writer settles the extension itself, so callers get the path that was really
        // written.
        return file.withFileExtension (".nvpreset");
    }

    /** Makes the processor present this file and name, as a load would. */
    void present (const juce::File& file, const juce::String& name)
    {
        // The fingerprint is taken from the state as it is now, so the preset counts as unmodified
        // until a parameter changes. The file is not read and need not exist.
        processor->setPresetPresentation (file, processor->createStateFingerprint(), name);
        editor->refreshPresetPresentation();
    }

    // setValueNotifyingHost() takes a value from 0 to 1, so the real value is converted first;
    // probe() converts back.
    void setProbe (float real) { param (params::ids::fracture_probe).setValueNotifyingHost (param (params::ids::fracture_probe).convertTo0to1 (real)); }
    float probe() { return param (params::ids::fracture_probe).convertFrom0to1 (param (params::ids::fracture_probe).getValue()); }

    /** Waits for the preset load the editor started to show up in its presentation. */
    bool waitForPresetFile (const juce::File& f)
    {
        return pumpUntil ([&]
        {
            // Refreshed on each round, so the wait does not depend on when the editor would
            // refresh by itself.
            editor->refreshPresetPresentation();
            return editor->getPresetFile() == f;
        });
    }
};

//==============================================================================
// Saving

TEST_F (EditorCommands, SavingTheInitStateProposesANewPresetInTheUserRoot)
{
    ASSERT_EQ (editor->getPresetName(), initPresetName);
    editor->openPresetSaveChooser();

    EXPECT_EQ (editor->getPresetName(), initPresetName);
    EXPECT_EQ (dialog(), nullptr) << "no overwrite question";
    ASSERT_EQ (choosers.size(), 1u);
    const auto& request = choosers[0].request;
    EXPECT_EQ (request.title, "Save Nalvo preset");
    EXPECT_EQ (request.patterns, "*.nvpreset");
    EXPECT_EQ (request.initialFile, library().getChildFile ("new_preset.nvpreset"));
    EXPECT_TRUE (library().isDirectory()) << "the chooser opens in an existing folder";
    // The flags are tested bit by bit, which leaves the command free to set others.
    EXPECT_NE (request.flags & juce::FileBrowserComponent::saveMode, 0);
    EXPECT_NE (request.flags & juce::FileBrowserComponent::warnAboutOverwriting, 0);

    // Choosing a file saves there and the editor presents it, unmodified.
    const auto target = library().getChildFile ("Mine.nvpreset");
    // The save is done inside the answer, so the checks below need no message loop.
    choosers[0].answer ({ target });
    EXPECT_TRUE (target.existsAsFile());
    EXPECT_EQ (editor->getPresetFile(), target);
    EXPECT_EQ (editor->getPresetName(), "Mine");
    EXPECT_FALSE (editor->isPresetModified());
    EXPECT_EQ (dialog(), nullptr);
}

TEST_F (EditorCommands, SavingAFactoryPresetProposesACopyInTheUserRoot)
{
    const auto factory = domain::getFactoryLibraryRoot().getChildFile ("Pads/Glass.nvpreset");
    factory.getParentDirectory().createDirectory();
    // The content does not matter: the command looks at where the file lies, not at what it holds.
    ASSERT_TRUE (factory.replaceWithText ("factory"));
    present (factory, "Glass");

    editor->openPresetSaveChooser();

    EXPECT_EQ (dialog(), nullptr);
    ASSERT_EQ (choosers.size(), 1u);
    // Only the file name is kept. The factory subfolder "Pads" is dropped and the copy goes
    // straight into the user root.
    EXPECT_EQ (choosers[0].request.initialFile, library().getChildFile ("Glass.nvpreset"));
}

TEST_F (EditorCommands, SavingAPresetWhoseFileIsGoneProposesTheOldPath)
{
    // Never created on disk, so there is nothing to overwrite and no question. Unlike for a
    // factory preset, the subfolder "Old" stays in the proposed path.
    const auto gone = library().getChildFile ("Old/Gone.nvpreset");
    present (gone, "Gone");

    editor->openPresetSaveChooser();

    EXPECT_EQ (dialog(), nullptr);
    ASSERT_EQ (choosers.size(), 1u);
    EXPECT_EQ (choosers[0].request.initialFile, gone);
}

TEST_F (EditorCommands, SavingAnExistingUserPresetAsksBeforeOverwriting)
{
    const auto file = library().getChildFile ("Pad 1.nvpreset");
    library().createDirectory();
    // Text that no preset writer would produce, so any write to the file shows up as a change.
    ASSERT_TRUE (file.replaceWithText ("placeholder"));
    present (file, "Pad 1");

    // Both ways out of the question must end the command: no chooser follows and the file keeps
    // its placeholder.
    for (const juce::String answer : { "Cancel", "Escape" })
    {
        editor->openPresetSaveChooser();
        ASSERT_EQ (dialogTitle(), "Save Preset");

        juce::StringArray buttons;
        for (auto* child : dialog()->getChildren())
            if (auto* button = dynamic_cast<NalvoActionButton*> (child))
                buttons.add (button->getButtonText());
        // The texts are joined in child order, so this fixes the order of the buttons as well as
        // their number.
        EXPECT_EQ (buttons.joinIntoString (","), "Overwrite,Save As,Cancel");

        if (answer == "Escape")
        {
            dialog()->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
            test::pumpMessagesUntil ([this] { return dialog() == nullptr; });
        }
        else
        {
            answerDialog (answer);
        }

        EXPECT_EQ (dialog(), nullptr) << answer;
        EXPECT_TRUE (choosers.empty()) << answer;
        EXPECT_EQ (file.loadFileAsString(), "placeholder") << answer;
    }

    // "Save As" leaves the question for the chooser and proposes the current path. The chooser is
    // not answered here, so the file is still the placeholder for the next step.
    editor->openPresetSaveChooser();
    answerDialog ("Save As");
    ASSERT_EQ (choosers.size(), 1u);
    EXPECT_EQ (choosers[0].request.initialFile, file);

    editor->openPresetSaveChooser();
    answerDialog ("Overwrite");
    // The marker text of a real preset has taken the place of the placeholder, so the file was
    // written.
    EXPECT_TRUE (file.loadFileAsString().contains ("nalvo-preset"));
    EXPECT_EQ (dialog(), nullptr);
}

TEST_F (EditorCommands, AChosenNameWhoseExtensionChangesAsksAboutTheFileWritten)
{
    // The preset extension replaces whatever follows the last dot: "My.Pad" is written as
    // "My.nvpreset", not as "My.Pad.nvpreset".
    const auto written = library().getChildFile ("My.nvpreset");
    library().createDirectory();
    ASSERT_TRUE (written.replaceWithText ("placeholder"));

    // "My.Pad" does not exist, so the chooser had nothing to warn about; "My.nvpreset" does.
    editor->savePresetToFile (library().getChildFile ("My.Pad"));
    ASSERT_EQ (dialogTitle(), "Save Preset");
    // The question must name the file that will be lost, not the name that was typed.
    EXPECT_TRUE (dialog()->getMessage().contains (written.getFullPathName())) << dialog()->getMessage();
    answerDialog ("Cancel");
    EXPECT_EQ (written.loadFileAsString(), "placeholder");

    editor->savePresetToFile (library().getChildFile ("My.Pad"));
    answerDialog ("Overwrite");
    EXPECT_TRUE (written.loadFileAsString().contains ("nalvo-preset"));
    // The editor presents the path written, so a later save starts from the real file.
    EXPECT_EQ (editor->getPresetFile(), written);

    // The Save command's question shows the path it will write too.
    editor->openPresetSaveChooser();
    ASSERT_EQ (dialogTitle(), "Save Preset");
    EXPECT_TRUE (dialog()->getMessage().contains (written.getFullPathName()));
    answerDialog ("Cancel");
}

TEST_F (EditorCommands, AFailedSaveReportsAndChangesNothing)
{
    const auto before = editor->getPresetFile();
    // A save aimed at the factory library is refused. The presentation must stay as it was, since
    // it may name only a preset that was really saved.
    editor->savePresetToFile (domain::getFactoryLibraryRoot().getChildFile ("Mine.nvpreset"));

    EXPECT_EQ (dialogTitle(), "Save failed");
    EXPECT_EQ (editor->getPresetFile(), before);
    EXPECT_FALSE (domain::getFactoryLibraryRoot().getChildFile ("Mine.nvpreset").existsAsFile());
}

//==============================================================================
// Loading, importing, stepping

TEST_F (EditorCommands, AnUnreadablePresetReportsLoadFailedAndKeepsTheState)
{
    const auto bad = outside ("Broken.nvpreset");
    bad.getParentDirectory().createDirectory();
    ASSERT_TRUE (bad.replaceWithText ("<not a preset"));

    editor->loadPresetFile (bad);
    // The load reports through the message loop, so the dialog is not there yet when
    // loadPresetFile() returns.
    ASSERT_TRUE (pumpUntil ([this] { return dialog() != nullptr; }));
    EXPECT_EQ (dialogTitle(), "Load failed");
    EXPECT_EQ (editor->getPresetName(), initPresetName);
}

TEST_F (EditorCommands, ASupersededLoadShowsNothing)
{
    const auto bad = outside ("Broken.nvpreset");
    bad.getParentDirectory().createDirectory();
    ASSERT_TRUE (bad.replaceWithText ("<not a preset"));
    const auto good = writePreset (library().getChildFile ("Good.nvpreset"));
    // Writing the good preset made it the current one. Without this reset the wait below would
    // succeed before anything was loaded.
    present ({}, initPresetName);

    editor->loadPresetFile (bad);
    // Started without running the message loop in between, so the second load takes over before
    // the first could report its failure.
    editor->loadPresetFile (good);

    ASSERT_TRUE (waitForPresetFile (good));
    // Gives a late failure of the first load time to show up before the check that there is no
    // dialog.
    pumpMessages (20);
    EXPECT_EQ (dialog(), nullptr);
    EXPECT_EQ (editor->getPresetName(), "Good");
}

TEST_F (EditorCommands, ImportWritesANumberedCopyAndLoadsIt)
{
    const auto source = writePreset (outside ("Bass.nvpreset"));
    // Takes the name in the library, so the import has to pick another: "Bass" exists, so the copy
    // becomes "Bass(2)".
    writePreset (library().getChildFile ("Bass.nvpreset"));
    present ({}, initPresetName);

    editor->importPreset();
    ASSERT_EQ (choosers.size(), 1u);
    EXPECT_EQ (choosers[0].request.title, "Import Preset");
    EXPECT_EQ (choosers[0].request.patterns, "*.nvpreset");
    EXPECT_EQ (choosers[0].request.flags & juce::FileBrowserComponent::saveMode, 0);

    // The copy is on disk when the answer returns; loading it takes the message loop, so only that
    // part is waited for.
    choosers[0].answer ({ source });
    const auto copy = library().getChildFile ("Bass(2).nvpreset");
    EXPECT_TRUE (copy.existsAsFile());
    EXPECT_TRUE (waitForPresetFile (copy));
    EXPECT_EQ (dialog(), nullptr);
}

// Walks both kinds of chooser through the same four states in order: no library folder, library
// folder present, another folder just used, and that folder deleted. Each state builds on the one
// before.
TEST_F (EditorCommands, OpenChoosersStartInTheLastFolderUsedElseTheLibraryElseHome)
{
    struct Kind
    {
        LibraryContent content;
        std::function<void()> open;
    };

    const Kind kinds[] { { LibraryContent::materials, [this] { editor->openMaterialChooser (0); } },
                         { LibraryContent::presets, [this] { editor->importPreset(); } } };

    for (const auto& kind : kinds)
    {
        SCOPED_TRACE ((int) kind.content);
        const auto libraryFolder = domain::getLibraryFolder (library(), kind.content);
        // Opens the chooser, notes where it starts and cancels. Cancelling must not count as using
        // a folder: if it did, the home folder from the first state would come back in the second.
        const auto openAndCancel = [this, &kind]
        {
            choosers.clear();
            kind.open();
            EXPECT_EQ (choosers.size(), 1u);
            // A failed EXPECT does not stop the lambda, and an ASSERT cannot be used where a value
            // is returned, so an empty list is handled here.
            const auto start = choosers.empty() ? juce::File() : choosers[0].request.initialFile;

            if (! choosers.empty())
                choosers[0].answer ({});

            return start;
        };

        libraryFolder.deleteRecursively();
        EXPECT_EQ (openAndCancel(), juce::File::getSpecialLocation (juce::File::userHomeDirectory))
            << "never the host's working directory";

        ASSERT_TRUE (libraryFolder.createDirectory());
        EXPECT_EQ (openAndCancel(), libraryFolder);

        const auto elsewhere = outside ("picked");
        ASSERT_TRUE (elsewhere.createDirectory());
        choosers.clear();
        kind.open();
        ASSERT_EQ (choosers.size(), 1u);
        // The WAV loads as a material but is no preset. The folder must be remembered even when
        // the import fails, and closeDialogs() clears the message that may follow.
        choosers[0].answer ({ test::writeWav (elsewhere, "a.wav") });
        pumpMessages (20);
        closeDialogs();
        EXPECT_EQ (openAndCancel(), elsewhere);

        // The remembered folder is checked again at each opening, so deleting it brings back the
        // library folder.
        elsewhere.deleteRecursively();
        EXPECT_EQ (openAndCancel(), libraryFolder) << "a folder that is gone is not offered";
    }
}

TEST_F (EditorCommands, ImportOfAForeignFileReportsAndCancelDoesNothing)
{
    editor->importPreset();
    choosers[0].answer ({});
    EXPECT_EQ (dialog(), nullptr);

    // The extension is right and only the content is wrong, so the import has to look inside the
    // file.
    const auto foreign = outside ("Notes.nvpreset");
    foreign.getParentDirectory().createDirectory();
    ASSERT_TRUE (foreign.replaceWithText ("hello"));

    editor->importPreset();
    choosers[1].answer ({ foreign });
    EXPECT_EQ (dialogTitle(), "Import failed");
    // Searches subfolders too: a refused import may leave no copy anywhere in the library.
    EXPECT_EQ (library().findChildFiles (juce::File::findFiles, true, "*.nvpreset").size(), 0);
}

TEST_F (EditorCommands, StepsWrapThroughTheListingAsLastRebuilt)
{
    // Nothing listed: nothing happens.
    editor->stepPreset (1);
    pumpMessages();
    EXPECT_EQ (editor->getPresetName(), initPresetName);

    const auto a = writePreset (library().getChildFile ("A.nvpreset"));
    const auto b = writePreset (library().getChildFile ("B.nvpreset"));
    // The listing is made with the editor, so the files must be on disk before this call.
    makeEditor();
    present (b, "B");

    // The listing is A, B and the current preset is B, so one step forward passes the end and
    // lands on A.
    editor->stepPreset (1);
    EXPECT_TRUE (waitForPresetFile (a)) << "after the last comes the first";

    // One step back from A passes the start and lands on B.
    editor->stepPreset (-1);
    EXPECT_TRUE (waitForPresetFile (b));

    // A file deleted since the listing was made is not loaded.
    ASSERT_TRUE (a.deleteFile());
    editor->stepPreset (1);
    pumpMessages (20);
    // The listing still names A as the next preset, but its file is gone. The step is dropped
    // quietly: B stays current and no dialog opens.
    editor->refreshPresetPresentation();
    EXPECT_EQ (editor->getPresetFile(), b);
    EXPECT_EQ (dialog(), nullptr);
}

TEST_F (EditorCommands, TheModifiedMarkFollowsTheFingerprint)
{
    const auto original = probe();
    const auto file = writePreset (library().getChildFile ("P.nvpreset"));
    editor->refreshPresetPresentation();
    ASSERT_EQ (editor->getPresetFile(), file);
    ASSERT_FALSE (editor->isPresetModified());

    // Picks a value well away from the current one: 0.7 goes to 0.1 and 0.2 goes to 0.9. A fixed
    // value could equal the original and change nothing.
    setProbe (original > 0.5f ? 0.1f : 0.9f);
    editor->refreshPresetPresentation();
    EXPECT_TRUE (editor->isPresetModified());

    // Going back to the old value clears the mark, so it compares states and does not merely
    // remember that an edit took place.
    setProbe (original);
    editor->refreshPresetPresentation();
    EXPECT_FALSE (editor->isPresetModified());
}

TEST_F (EditorCommands, TheInitPresetReturnsToTheInitName)
{
    // Gives the editor a file to lose; otherwise the checks below would hold before the command
    // ran.
    const auto file = writePreset (library().getChildFile ("P.nvpreset"));
    editor->refreshPresetPresentation();
    ASSERT_EQ (editor->getPresetFile(), file);

    editor->loadInitPreset();
    EXPECT_EQ (editor->getPresetName(), initPresetName);
    EXPECT_EQ (editor->getPresetFile(), juce::File());
}

TEST_F (EditorCommands, ThePresetMenuRunsItsFourCommands)
{
    // Written after the editor was made and without a new one, so the preset must still find its
    // way into the menu.
    const auto a = writePreset (library().getChildFile ("A.nvpreset"));
    present ({}, initPresetName);
    editor->addToDesktop (0);
    editor->setVisible (true);

    const auto choose = [this] (int item)
    {
        editor->showPresetMenu();
        ASSERT_NE (test::findOpenMenu(), nullptr);
        ASSERT_TRUE (test::chooseOpenMenuItem (item));
        // The command runs after the menu has closed, so wait for that first and then pump once
        // more for the command itself.
        test::pumpMessagesUntil ([] { return test::findOpenMenu() == nullptr; });
        pumpMessages();
    };

    // Save..., Import..., the init preset, then the listed presets.
    choose (4);
    EXPECT_TRUE (waitForPresetFile (a));

    // The preset loaded just before has a file on disk, so saving asks about overwriting and opens
    // no chooser. That is why the import below finds itself the first chooser recorded.
    choose (1);
    EXPECT_EQ (dialogTitle(), "Save Preset");
    closeDialogs();

    choose (2);
    ASSERT_EQ (choosers.size(), 1u);
    EXPECT_EQ (choosers[0].request.title, "Import Preset");

    choose (3);
    EXPECT_EQ (editor->getPresetName(), initPresetName);
}

//==============================================================================
// Material commands

TEST_F (EditorCommands, ContextMenuEnablesWhatTheLayerAllows)
{
    const auto wav = test::writeWav (outside ({}), "a.wav");
    editor->loadFilesStartingAtMaterial ({ wav }, 0);
    ASSERT_TRUE (pumpUntil ([this] { return processor->getMaterialSlot (0).isLoaded(); }));

    MaterialStateSnapshot snapshot;
    // The states are copied from the live slots, so applying the snapshot changes none of them.
    // Only layer 1 is marked as included and becomes a missing file.
    for (int i = 0; i < 6; ++i)
        snapshot.playbackStates[(size_t) i] = processor->getMaterialSlot (i).playbackState;
    snapshot.included[1] = true;
    snapshot.slots[1] = test::missingSlot ("/gone/b.wav");
    processor->applyMaterialState (snapshot, false);

    // Lists the texts of the enabled items in menu order. Separators are skipped because JUCE
    // leaves them enabled by default, and each would add an empty entry.
    const auto enabled = [this] (int layer)
    {
        juce::StringArray on;
        const auto menu = editor->buildMaterialContextMenu (layer);
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSeparator && it.getItem().isEnabled)
                on.add (it.getItem().text);
        return on.joinIntoString (",");
    };

    EXPECT_EQ (enabled (2), "") << "empty layer, empty clipboards";
    // A missing file can be bypassed, soloed and cleared, but it has no material to copy.
    EXPECT_EQ (enabled (1), "Bypass,Solo,Clear") << "missing layer";
    EXPECT_EQ (enabled (0), "Bypass,Solo,Copy Material,Copy Layer,Clear");

    // Material and layer have a clipboard each, so it takes both copies to enable both paste items
    // on the empty layer.
    editor->handleLayerActionRequest (0, LayerAction::copyMaterial);
    editor->handleLayerActionRequest (0, LayerAction::copyLayer);
    EXPECT_EQ (enabled (2), "Paste Material,Paste Layer");

    editor->handleLayerActionRequest (0, LayerAction::bypass);
    bool bypassTicked = false;
    // The tick is set when a menu is built, so the change shows only in a new one.
    const auto menu = editor->buildMaterialContextMenu (0);
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().text == "Bypass")
            bypassTicked = it.getItem().isTicked;
    EXPECT_TRUE (bypassTicked);
    EXPECT_EQ (dialog(), nullptr);
}

TEST_F (EditorCommands, MenuItemsMapToLayerActions)
{
    // The ids are shared by the menu that is built and the code that handles its result, so
    // changing one here would make an item run another item's command.
    const std::pair<int, LayerAction> mapping[] = { { 1, LayerAction::bypass },        { 2, LayerAction::solo },
                                                    { 3, LayerAction::copyMaterial },  { 4, LayerAction::pasteMaterial },
                                                    { 5, LayerAction::copyLayer },     { 6, LayerAction::pasteLayer },
                                                    { 7, LayerAction::clear } };
    for (const auto& [id, action] : mapping)
        EXPECT_EQ (NalvoAudioProcessorEditor::layerActionForMenuItem (id), action) << id;

    // 0 is what JUCE returns for a dismissed menu and 8 is one past the last id; neither may run a
    // command.
    EXPECT_FALSE (NalvoAudioProcessorEditor::layerActionForMenuItem (0).has_value());
    EXPECT_FALSE (NalvoAudioProcessorEditor::layerActionForMenuItem (8).has_value());
}

TEST_F (EditorCommands, LayerActionsReportTheirTextButEmptyToggleFailuresStaySilent)
{
    // Layer 3 is empty. A toggle that cannot act says nothing, while the copy below, which also
    // cannot act, explains itself in a dialog.
    editor->handleLayerActionRequest (3, LayerAction::bypass);
    EXPECT_EQ (dialog(), nullptr);

    editor->handleLayerActionRequest (3, LayerAction::copyMaterial);
    EXPECT_EQ (dialogTitle(), "Material edit failed");
    closeDialogs();

    // Copying from an empty layer inside the range opens a dialog, as above, so silence here shows
    // that the layer number itself was turned away.
    editor->handleLayerActionRequest (6, LayerAction::copyMaterial);
    editor->handleLayerActionRequest (-1, LayerAction::copyMaterial);
    EXPECT_EQ (dialog(), nullptr) << "layers outside 0..5 do nothing";
}

TEST_F (EditorCommands, StripClicksToggleBypassOrSolo)
{
    const auto wav = test::writeWav (outside ({}), "a.wav");
    editor->loadFilesStartingAtMaterial ({ wav }, 2);
    ASSERT_TRUE (pumpUntil ([this] { return processor->getMaterialSlot (2).isLoaded(); }));

    editor->handleLayerStripClick (2, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
    EXPECT_EQ (processor->getPlaybackState (2), MaterialSlot::bypassed);

    // Goes straight from bypassed to solo; the bypass does not have to be lifted first.
    editor->handleLayerStripClick (2, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier));
    EXPECT_EQ (processor->getPlaybackState (2), MaterialSlot::solo);

    // Layer 7 does not exist, so the solo state from the click before must survive.
    editor->handleLayerStripClick (7, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
    EXPECT_EQ (processor->getPlaybackState (2), MaterialSlot::solo);
}

// Files fill the layers upwards from the chosen one and wrap at six: a goes to layer 4, b to layer
// 5 and c to layer 0.
TEST_F (EditorCommands, ChosenFilesLoadFromTheLayerOnAsOneStep)
{
    editor->openMaterialChooser (4);
    ASSERT_EQ (choosers.size(), 1u);
    EXPECT_EQ (choosers[0].request.title, "Load Material");
    EXPECT_EQ (choosers[0].request.patterns, "*.wav;*.aif;*.aiff;*.flac;*.mp3;*.ogg");
    EXPECT_NE (choosers[0].request.flags & juce::FileBrowserComponent::canSelectMultipleItems, 0);

    const int stepsBefore = history().getUndoDescriptions().size();
    choosers[0].answer ({ test::writeWav (outside ({}), "a.wav"), test::writeWav (outside ({}), "b.wav"),
                          test::writeWav (outside ({}), "c.wav") });

    // Waits for the third file only. The other two are checked without more pumping, so all three
    // must arrive together, which is also what makes them one undo step.
    ASSERT_TRUE (pumpUntil ([this] { return processor->getMaterialSlot (0).isLoaded(); }));
    EXPECT_TRUE (processor->getMaterialSlot (4).isLoaded());
    EXPECT_TRUE (processor->getMaterialSlot (5).isLoaded());
    // The layer after the wrapped one stays empty, as there was no fourth file.
    EXPECT_FALSE (processor->getMaterialSlot (1).isLoaded());
    EXPECT_EQ (history().getUndoDescriptions().size(), stepsBefore + 1);
    // The selection goes to the layer that was asked for, not to the last one filled.
    EXPECT_EQ (editor->getLayerEditingController().getSelectedLayer(), 4);

    // Cancelling loads nothing.
    editor->openMaterialChooser (1);
    choosers[1].answer ({});
    pumpMessages();
    EXPECT_FALSE (processor->getMaterialSlot (1).isLoaded());
}

TEST_F (EditorCommands, AnUnreadableMaterialReportsLoadFailed)
{
    const auto bad = outside ("bad.wav");
    bad.getParentDirectory().createDirectory();
    // The extension passes the chooser's patterns, so the failure can come only from reading the
    // content.
    ASSERT_TRUE (bad.replaceWithText ("not audio"));

    editor->loadFilesStartingAtMaterial ({ bad }, 0);
    ASSERT_TRUE (pumpUntil ([this] { return dialog() != nullptr; }));
    EXPECT_EQ (dialogTitle(), "Load failed");
    // A failed load must leave the slot untouched, not half filled.
    EXPECT_FALSE (processor->getMaterialSlot (0).isOccupied());
}

TEST_F (EditorCommands, TheChooserOfAMissingLayerOpensTheRepairInstead)
{
    MaterialStateSnapshot snapshot;
    snapshot.included[2] = true;
    snapshot.slots[2] = test::missingSlot ("/gone/b.wav");
    processor->applyMaterialState (snapshot, false);

    int repairs = 0;
    // The editor reaches the repair dialog through this replaceable function, so the test can
    // count calls without opening it.
    editor->showMissingMediaDialog = [&repairs] { ++repairs; };

    editor->openMaterialChooser (2);
    EXPECT_EQ (repairs, 1);
    EXPECT_TRUE (choosers.empty());

    // Layer 3 is empty rather than missing, so it still gets the ordinary chooser.
    editor->openMaterialChooser (3);
    EXPECT_EQ (choosers.size(), 1u);
}

TEST_F (EditorCommands, MaterialStepsStartAtTheEndsForAFileOutsideTheLibrary)
{
    const auto first = test::writeWav (library().getChildFile ("materials"), "a.wav");
    const auto last = test::writeWav (library().getChildFile ("materials"), "b.wav");
    // The new editor lists the two files just written, in the order a, b.
    makeEditor();

    editor->loadFilesStartingAtMaterial ({ test::writeWav (outside ({}), "x.wav") }, 0);
    ASSERT_TRUE (pumpUntil ([this] { return processor->getMaterialSlot (0).isLoaded(); }));

    // x.wav is not in the listing, so there is no position to step from: forwards starts at the
    // first entry, and the next step goes on from there to b.wav.
    editor->stepMaterial (LayerId { 0 }, 1);
    EXPECT_TRUE (pumpUntil ([&] { return processor->getMaterialSourceFile (0) == first; }));

    editor->stepMaterial (LayerId { 0 }, 1);
    EXPECT_TRUE (pumpUntil ([&] { return processor->getMaterialSourceFile (0) == last; }));

    editor->loadFilesStartingAtMaterial ({ test::writeWav (outside ({}), "y.wav") }, 1);
    ASSERT_TRUE (pumpUntil ([this] { return processor->getMaterialSlot (1).isLoaded(); }));
    // Backwards from a file that is not listed starts at the last entry.
    editor->stepMaterial (LayerId { 1 }, -1);
    EXPECT_TRUE (pumpUntil ([&] { return processor->getMaterialSourceFile (1) == last; }));
}

TEST_F (EditorCommands, MenusRunTheChosenLayerCommand)
{
    editor->loadFilesStartingAtMaterial ({ test::writeWav (outside ({}), "a.wav") }, 0);
    ASSERT_TRUE (pumpUntil ([this] { return processor->getMaterialSlot (0).isLoaded(); }));
    // The editor must be on the desktop and visible for its menus to open as real windows that can
    // be chosen from.
    editor->addToDesktop (0);
    editor->setVisible (true);

    // Right-clicking the strip opens the layer menu; its first item is "Bypass".
    editor->handleLayerStripClick (0, juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier));
    ASSERT_TRUE (test::chooseOpenMenuItem (1));
    // The choice is handled in the message loop after the menu closes, so the state is waited for
    // and not read at once.
    ASSERT_TRUE (pumpUntil ([this] { return processor->getPlaybackState (0) == MaterialSlot::bypassed; }));

    // An empty layer's library menu: save is disabled and there is no init item, so the first
    // item that can be chosen is the import, which opens the material chooser.
    LibraryItemSelector selector ("Material selector");
    // Serves as the place the menu opens from. It is destroyed before the editor, and JUCE
    // components leave their parent when they are destroyed.
    selector.setBounds (10, 10, 200, 20);
    editor->addAndMakeVisible (selector);
    editor->showMaterialLibraryMenu (LayerId { 3 }, selector);
    ASSERT_TRUE (test::chooseOpenMenuItem (1));
    ASSERT_TRUE (pumpUntil ([this] { return ! choosers.empty(); }));
    EXPECT_EQ (choosers[0].request.title, "Load Material");
    // The file must land in layer 3, the layer the menu was opened for, so the number has to
    // survive the way through menu and chooser.
    choosers[0].answer ({ test::writeWav (outside ({}), "b.wav") });
    EXPECT_TRUE (pumpUntil ([this] { return processor->getMaterialSlot (3).isLoaded(); }));
}

TEST_F (EditorCommands, SavingAnEmptyLayerIntoTheLibraryReports)
{
    // Layer 0 is empty in a new processor, so there is nothing to write and the command says so at
    // once.
    editor->saveMaterialToLibrary (0);
    EXPECT_EQ (dialogTitle(), "Save failed");
}

TEST_F (EditorCommands, CallbacksThatOutliveTheEditorDoNothing)
{
    editor->openMaterialChooser (0);
    editor->importPreset();
    ASSERT_EQ (choosers.size(), 2u);

    // Keeps the answers callable after the editor is gone, as a native chooser still open on the
    // screen would.
    auto calls = std::move (choosers);
    editor.reset();

    // A real, readable file: if the callback still acted, layer 0 would fill up. The processor
    // outlives the editor so that this can be checked.
    calls[0].answer ({ test::writeWav (outside ({}), "a.wav") });
    calls[1].answer ({ outside ("a.wav") });
    pumpMessages (20);
    EXPECT_FALSE (processor->getMaterialSlot (0).isOccupied());
}

//==============================================================================
// Undo history

TEST_F (EditorCommands, UndoAndRedoStepOnce)
{
    int value = 0;
    history().beginNewTransaction ("First");
    history().perform (new SetValueAction (value, 1));
    // Starts a second transaction; without it both actions would belong to one step and a single
    // undo would take value from 2 to 0. The undo manager owns the actions passed to perform().
    history().beginNewTransaction ("Second");
    history().perform (new SetValueAction (value, 2));

    editor->undo();
    EXPECT_EQ (value, 1);
    editor->redo();
    EXPECT_EQ (value, 2);
    EXPECT_EQ (dialog(), nullptr);
}

TEST_F (EditorCommands, AStepThatRefusesIsReportedAsFailed)
{
    history().beginNewTransaction ("Refuses");
    history().perform (new RefusingAction (true, false));

    // When a step refuses, JUCE's undo manager clears its whole history. That is why the next undo
    // and redo find nothing and stay silent.
    editor->undo();
    EXPECT_EQ (dialogTitle(), "Undo failed");
    closeDialogs();

    // With nothing to undo there is nothing to report.
    editor->undo();
    editor->redo();
    EXPECT_EQ (dialog(), nullptr);

    history().beginNewTransaction ("Refuses redo");
    // Performing and undoing work; only the second call of perform(), which is the redo, returns
    // false.
    history().perform (new RefusingAction (false, true));
    editor->undo();
    ASSERT_EQ (dialog(), nullptr) << "this one undoes";
    editor->redo();
    EXPECT_EQ (dialogTitle(), "Redo failed");
}

TEST_F (EditorCommands, KeysUndoAndRedoUnlessADialogIsOpen)
{
    int value = 0;
    // Leaves one step on each side of value 1, so the number alone tells what a key did: 0 after
    // an undo, 2 after a redo and 1 when nothing happened.
    const auto setUp = [&]
    {
        history().clearUndoHistory();
        // Reset before the actions are created, since each one remembers the value it finds.
        value = 0;
        history().beginNewTransaction ("A");
        history().perform (new SetValueAction (value, 1));
        history().beginNewTransaction ("B");
        history().perform (new SetValueAction (value, 2));
        history().undo(); // value 1: one step each way
    };

    const auto ctrl = juce::ModifierKeys::ctrlModifier, shift = juce::ModifierKeys::shiftModifier,
               alt = juce::ModifierKeys::altModifier;
    // Z with Ctrl undoes, with or without Alt; adding Shift turns it into a redo, as does Y with
    // Ctrl. Without Ctrl, or with another letter, the key is not consumed and stays free for
    // others.
    const struct
    {
        int code;
        int modifiers;
        bool consumed;
        int value;
    } cases[] = {
        { 'Z', ctrl, true, 0 },        { 'z', ctrl, true, 0 },      { 'Z', ctrl | shift, true, 2 },
        { 'Y', ctrl, true, 2 },        { 'y', ctrl, true, 2 },      { 'Z', ctrl | alt, true, 0 },
        { 'Z', 0, false, 1 },          { 'Y', shift, false, 1 },    { 'X', ctrl, false, 1 },
    };

    for (const auto& c : cases)
    {
        setUp();
        EXPECT_EQ (editor->keyPressed (juce::KeyPress (c.code, juce::ModifierKeys (c.modifiers), 0)), c.consumed) << (char) c.code << c.modifiers;
        EXPECT_EQ (value, c.value) << (char) c.code << c.modifiers;
    }

    // There is a step to undo again, so only the open dialog can be what holds the key back. It is
    // not consumed either.
    setUp();
    NalvoModalDialog::showAsync (*editor, "Open", "A dialog", {}, {});
    EXPECT_FALSE (editor->keyPressed (juce::KeyPress ('Z', juce::ModifierKeys (ctrl), 0)));
    EXPECT_EQ (value, 1);
}

TEST_F (EditorCommands, ANamedStepHoldsTheEditsThatFollowIt)
{
    int value = 0;
    history().beginNewTransaction ("Earlier");
    history().perform (new SetValueAction (value, 1));

    editor->beginNamedUndoStep ("Adjust Macro X");
    // Both edits join the step opened above because no new transaction starts between them. Undo
    // runs them backwards, from 3 to 2 and then to 1, and leaves the earlier step alone.
    history().perform (new SetValueAction (value, 2));
    history().perform (new SetValueAction (value, 3));

    EXPECT_EQ (history().getUndoDescription(), "Adjust Macro X");
    editor->undo();
    EXPECT_EQ (value, 1) << "both edits of the gesture are one step";
}

TEST_F (EditorCommands, TheSetupBarFollowsTheHistoryAndThePresentation)
{
    auto* setup = dynamic_cast<SetupPanel*> (&editor->getPerformancePanel()->getSetupPanel());

    if (setup == nullptr)
        GTEST_SKIP() << "the performance panel holds no setup bar yet";

    // Brings the buttons in line with the history now instead of waiting for a change message.
    editor->updateHistoryTooltips();
    EXPECT_FALSE (setup->undoButton.isEnabled()) << "a new instance has nothing to undo";
    EXPECT_FALSE (setup->redoButton.isEnabled());

    int value = 0;
    history().beginNewTransaction ("Adjust Output Gain");
    history().perform (new SetValueAction (value, 1));

    // The undo manager's change message reaches the buttons without a call from the test.
    ASSERT_TRUE (pumpUntil ([setup] { return setup->undoButton.getTooltip().contains ("Adjust Output Gain"); }));
    EXPECT_TRUE (setup->undoButton.isEnabled());
    EXPECT_FALSE (setup->redoButton.isEnabled());

    editor->undo();
    // Read straight after the command: undo() updates the bar itself, without waiting for the
    // message loop.
    EXPECT_FALSE (setup->undoButton.isEnabled());
    EXPECT_TRUE (setup->redoButton.getTooltip().contains ("Adjust Output Gain"));

    library().createDirectory();
    const auto file = library().getChildFile ("Pad 1.nvpreset");
    ASSERT_TRUE (file.replaceWithText ("placeholder"));
    present (file, "Pad 1");
    EXPECT_EQ (setup->presetSelector.getText(), "Pad 1");
    EXPECT_FALSE (setup->presetSelector.isMarked());

    // Moves the parameter to the far side of 0.5, so the state surely differs from the fingerprint
    // that present() took.
    setProbe (probe() > 0.5f ? 0.1f : 0.9f);
    editor->refreshPresetPresentation();
    EXPECT_TRUE (setup->presetSelector.isMarked());
}

TEST_F (EditorCommands, UndoCancelsALoadUnderWay)
{
    editor->loadFilesStartingAtMaterial ({ test::writeWav (outside ({}), "a.wav") }, 0);
    // Called before the message loop has run, so the load is still on its way. The history of the
    // new processor is empty, which leaves the pending load as the thing to take back.
    editor->undo();

    pumpMessages (50);
    // Takes over any preparation that has finished by now. A load that was not really cancelled
    // would fill layer 0 here.
    processor->commitFinishedPreparations();
    pumpMessages (10);
    EXPECT_FALSE (processor->getMaterialSlot (0).isOccupied());
    // Cancelling is what the user asked for, so it is not reported as a failed load or a failed
    // undo.
    EXPECT_EQ (dialog(), nullptr);
}
} // namespace
} // namespace nalvo
