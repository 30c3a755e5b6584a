/*
 * Exercises preset saving, importing, loading, repair and startup selection with a live processor
 * and real files on disk. A typical test prepares material slots, parameters or files, makes a
 * controller call, then checks the reported message, the XML left on disk and the processor's
 * presentation and fingerprint. The library folder does not exist when a test begins, so several
 * refusals are proved simply by its continued absence. The repair tests add a setup that loads a
 * preset whose sample has been deleted, and the last tests build a second processor, because the
 * startup preset is loaded during construction.
 */
#include <gtest/gtest.h>

#include "plugin/params/ParameterIds.h"
#include "state/LibraryRoots.h"
#include "state/MaterialFixture.h"
#include "state/PresetFileController.h"

namespace nalvo
{
namespace
{
using test::CapturedLog;

// Save, import and repair are all expected to refuse factory targets with this exact text.
constexpr const char* readOnly = "Factory content is read-only. Save into a user bank.";

class PresetFiles : public test::MaterialFixture
{
protected:
    // Declaration order matters here, since factoryRoot is derived from userRoot. The factory
    // folder lies inside the library, so a check that userRoot does not exist covers both. The
    // outside folder is a sibling, which makes its files foreign to the library.
    juce::File userRoot = environment.folder().getChildFile ("library");
    juce::File factoryRoot = userRoot.getChildFile ("Factory");
    juce::File outside = environment.folder().getChildFile ("outside");
    // The initialiser dereferences processor while the fixture is being constructed, so the base
    // class must have created it before SetUp runs.
    PresetFileController controller { *processor };

    // Takes the processor as an argument so that a test can also inspect a second instance. The id
    // must name a registered parameter, because getParameter returns null for an unknown one.
    juce::RangedAudioParameter& param (NalvoAudioProcessor& p, const juce::String& id) { return *p.getParameterState().getParameter (id); }
    // getValue is normalised to 0..1, so it is mapped back to the parameter's own range before
    // comparison.
    float real (NalvoAudioProcessor& p, const juce::String& id) { return param (p, id).convertFrom0to1 (param (p, id).getValue()); }
    // Takes a value in the parameter's own range and normalises it, because setValueNotifyingHost
    // expects 0..1.
    void setReal (const juce::String& id, float v) { param (*processor, id).setValueNotifyingHost (param (*processor, id).convertTo0to1 (v)); }

    // Unparsable XML gives an invalid tree. Reading a property from that yields an empty value, so
    // later expectations fail with a message instead of crashing.
    static juce::ValueTree readTree (const juce::File& f)
    {
        const auto xml = juce::parseXML (f);
        return xml != nullptr ? juce::ValueTree::fromXml (*xml) : juce::ValueTree();
    }

    // Finds the node by its index property rather than its position among the children. The index
    // counts from zero, and an invalid tree comes back when nothing matches.
    static juce::ValueTree materialNode (const juce::ValueTree& tree, int index)
    {
        return tree.getChildWithName ("materials").getChildWithProperty ("index", index);
    }

    // For files whose existence matters and whose content does not. Missing parent folders are
    // created too, which lets a test turn a preset's name into a folder.
    static void touch (const juce::File& f) { writeText (f, "x"); }

    // ASSERT_TRUE returns only from this helper, so the calling test carries on after a failed
    // write. It also needs a void function, which is why writePreset uses EXPECT_TRUE instead.
    static void writeText (const juce::File& f, const juce::String& text)
    {
        f.getParentDirectory().createDirectory();
        ASSERT_TRUE (f.replaceWithText (text));
    }

    /** A preset file holding the live state under the given kind and version. */
    juce::File writePreset (const juce::File& f, const juce::String& kind = "nalvo-preset", int version = 19)
    {
        auto tree = processor->createStateTree();
        // Changing kind or version turns an otherwise valid preset into one that should be
        // refused, so the changed attribute is the only cause.
        tree.setProperty ("kind", kind, nullptr);
        tree.setProperty ("version", version, nullptr);
        tree.setProperty ("name", f.getFileNameWithoutExtension(), nullptr);
        f.getParentDirectory().createDirectory();
        EXPECT_TRUE (tree.createXml()->writeTo (f));
        return f;
    }

    // Compares a fresh fingerprint of the live state with the one stored in the presentation, so
    // an unsaved difference makes this false.
    bool isClean() { return processor->createStateFingerprint() == processor->getPresetPresentation().cleanFingerprint; }
};

//==============================================================================
TEST_F (PresetFiles, SaveWritesTheCanonicalTreeAsDefaultXmlAndPresentsTheFile)
{
    setReal (params::ids::fracture_density, 0.3f);
    processor->createStateTree(); // the parameter reaches the tree, and its undo step, on the next flush
    // Emptied after the flush so that canUndo at the end can only reflect a step added by the
    // save.
    history().clearUndoHistory();
    // Starts non-empty to prove that a successful save clears the message rather than leaving it
    // alone.
    juce::String message = "stale";
    ASSERT_TRUE (controller.savePreset (userRoot.getChildFile ("Pads/My Pad"), message)) << message;
    EXPECT_EQ (message, "");

    const auto saved = userRoot.getChildFile ("Pads/My Pad.nvpreset");
    const auto text = saved.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << text.substring (0, 80);
    // Once each CRLF pair is removed, a remaining line feed would have to be a bare one, and -1
    // means none was found.
    EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\n'), -1) << "every line ends with CRLF";
    EXPECT_EQ (saved.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1)
        << "no temporary file is left beside the preset";

    const auto tree = readTree (saved);
    EXPECT_EQ (tree.getType().toString(), "PARAMETERS");
    EXPECT_EQ (tree.getProperty ("kind").toString(), "nalvo-preset");
    EXPECT_EQ ((int) tree.getProperty ("version"), 19);
    EXPECT_EQ (tree.getProperty ("name").toString(), "My Pad");
    // No material was installed here, so the saved tree lists empty layers as well.
    EXPECT_EQ (tree.getChildWithName ("materials").getNumChildren(), 6);

    const auto presentation = processor->getPresetPresentation();
    EXPECT_EQ (presentation.file, saved);
    EXPECT_EQ (presentation.name, "My Pad");
    EXPECT_EQ (presentation.cleanFingerprint, controller.getLastSavedFingerprint());
    EXPECT_TRUE (isClean());
    EXPECT_FALSE (history().canUndo()) << "a save records no undo step";
}

TEST_F (PresetFiles, SaveGivesThePresetExtension)
{
    // A missing extension is added, a different one is replaced, and the right one is recognised
    // in any letter case and kept as typed.
    const std::pair<const char*, const char*> cases[] = {
        { "My Pad", "My Pad.nvpreset" },
        { "My Pad.xml", "My Pad.nvpreset" },
        { "My Pad.NVPRESET", "My Pad.NVPRESET" },
    };

    for (const auto& [given, written] : cases)
    {
        // The first two cases produce the same file name, so each gets its own folder. Otherwise
        // one would overwrite the other and the count of one file would prove nothing.
        const auto folder = userRoot.getChildFile (juce::String ("case ") + given);
        juce::String message;
        ASSERT_TRUE (controller.savePreset (folder.getChildFile (given), message)) << given << ": " << message;
        EXPECT_TRUE (folder.getChildFile (written).existsAsFile()) << given;
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 1) << given;
        EXPECT_EQ (readTree (folder.getChildFile (written)).getProperty ("name").toString(), "My Pad") << given;
    }
}

TEST_F (PresetFiles, SaveRefusesTheInitNameAndFactoryContent)
{
    // The init name is matched without regard to case or extension, and the factory rule applies
    // to subfolders as well as the factory root.
    const std::pair<juce::File, const char*> cases[] = {
        { userRoot.getChildFile ("init material study"), "The init preset is built in and cannot be overwritten." },
        { userRoot.getChildFile ("INIT Material Study.nvpreset"), "The init preset is built in and cannot be overwritten." },
        { factoryRoot.getChildFile ("Mine"), readOnly },
        { factoryRoot.getChildFile ("Pads/Mine.nvpreset"), readOnly },
    };

    const auto before = processor->getPresetPresentation();
    for (const auto& [target, expected] : cases)
    {
        juce::String message;
        EXPECT_FALSE (controller.savePreset (target, message)) << target.getFullPathName();
        EXPECT_EQ (message, expected);
    }

    // The refusal must come before any folder is created, because even an empty library folder
    // would fail this.
    EXPECT_FALSE (userRoot.exists()) << "nothing was written";
    EXPECT_EQ (processor->getPresetPresentation().file, before.file);
    // The last saved fingerprint stays empty until a save succeeds.
    EXPECT_EQ (controller.getLastSavedFingerprint(), "");
}

TEST_F (PresetFiles, SaveCopiesOutsideMaterialsIntoTheBankOnceAndRepointsTheLayers)
{
    const auto kick = test::writeWav (outside, "kick.wav");
    // Two layers share one source file, so the save has to notice the repeat instead of making a
    // second copy.
    install ({ { 0, test::loadedSlot (kick) }, { 3, test::loadedSlot (kick) } });

    juce::String message;
    ASSERT_TRUE (controller.savePreset (userRoot.getChildFile ("Drums"), message)) << message;
    EXPECT_EQ (message, "");

    const auto bank = userRoot.getChildFile ("materials");
    ASSERT_EQ (bank.getNumberOfChildFiles (juce::File::findFiles), 1) << "one copy for two layers";
    const auto copy = bank.getChildFile ("kick.wav");
    EXPECT_TRUE (copy.hasIdenticalContentTo (kick));

    const auto tree = readTree (userRoot.getChildFile ("Drums.nvpreset"));
    for (int layer : { 0, 3 })
    {
        const auto node = materialNode (tree, layer);
        // A material in the library is stored as a key relative to the library root, and its
        // absolute path is left empty. That way the reference does not depend on where the library
        // sits.
        EXPECT_EQ (node.getProperty ("libraryKey").toString(), "materials/kick.wav") << layer;
        EXPECT_EQ (node.getProperty ("path").toString(), "") << layer;
        EXPECT_EQ (node.getProperty ("displayName").toString(), "kick.wav") << layer;
        // The running processor must move to the bank copy along with the file, or the state would
        // count as modified straight after saving.
        EXPECT_EQ (processor->getMaterialSourceFile (layer), copy) << layer;
    }

    EXPECT_TRUE (kick.existsAsFile()) << "the source stays where it was";
    EXPECT_TRUE (isClean()) << "the live state names the bank copy, as the file does";
}

TEST_F (PresetFiles, SaveKeepsTheReferenceOfAMaterialWhoseFileWasDeleted)
{
    const auto gone = test::writeWav (outside, "gone.wav");
    install ({ { 2, test::loadedSlot (gone) } });
    // Deleted only after install, so the slot still refers to a file that has since disappeared.
    ASSERT_TRUE (gone.deleteFile());

    juce::String message;
    ASSERT_TRUE (controller.savePreset (userRoot.getChildFile ("Gone"), message)) << message;
    // The save succeeds although the message is not empty, so callers must judge by the return
    // value. Layers are numbered from one for the user: index 2 appears as Material 3.
    EXPECT_EQ (message, "Preset saved with unavailable media. References and layer settings were preserved:\nMaterial 3: "
                            + gone.getFullPathName());

    const auto node = materialNode (readTree (userRoot.getChildFile ("Gone.nvpreset")), 2);
    // With nothing to copy, the absolute path is kept and no library key is made up. The user can
    // still see which file is wanted.
    EXPECT_EQ (node.getProperty ("path").toString(), gone.getFullPathName());
    EXPECT_EQ (node.getProperty ("libraryKey").toString(), "");
    EXPECT_EQ (node.getProperty ("displayName").toString(), "gone.wav");
    EXPECT_FALSE (userRoot.getChildFile ("materials").exists());
}

TEST_F (PresetFiles, SaveFailsOnAnUnsupportedMaterialAndWritesNothing)
{
    const auto notes = outside.getChildFile ("notes.txt");
    writeText (notes, "not audio");
    // This file exists but is not audio. Unlike a deleted material, which only adds a warning, it
    // makes the whole save fail.
    install ({ { 1, test::loadedSlot (notes) } });

    juce::String message;
    EXPECT_FALSE (controller.savePreset (userRoot.getChildFile ("Bad"), message));
    EXPECT_EQ (message, "Material source is missing or unsupported: notes.txt");
    EXPECT_FALSE (userRoot.getChildFile ("Bad.nvpreset").exists());
    EXPECT_EQ (controller.getLastSavedFingerprint(), "");
    EXPECT_EQ (processor->getMaterialSourceFile (1), notes);
}

TEST_F (PresetFiles, AFailedWriteReportsFailureAndChangesNothingInTheProcessor)
{
    const auto kick = test::writeWav (outside, "kick.wav");
    install ({ { 0, test::loadedSlot (kick) } });
    const auto taken = userRoot.getChildFile ("Taken.nvpreset");
    // Creating a file beneath Taken.nvpreset makes that name a non-empty folder, which the preset
    // file cannot replace.
    touch (taken.getChildFile ("inside.txt")); // a folder where the preset would go
    const auto before = processor->getPresetPresentation();

    juce::String message;
    EXPECT_FALSE (controller.savePreset (taken, message));
    EXPECT_EQ (message, "Could not write preset file.");
    EXPECT_TRUE (taken.getChildFile ("inside.txt").existsAsFile());
    // Only plain files are counted, so the Taken.nvpreset folder itself does not disturb the zero.
    EXPECT_EQ (taken.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 0) << "no temporary file is left";
    EXPECT_EQ (processor->getMaterialSourceFile (0), kick) << "the layer is repointed only after a write";
    EXPECT_EQ (processor->getPresetPresentation().file, before.file);
    EXPECT_EQ (controller.getLastSavedFingerprint(), "");
}

TEST_F (PresetFiles, SaveAndImportReportAPresetFolderTheyCannotCreate)
{
    const auto blocker = userRoot.getChildFile ("Pads");
    // With a plain file at Pads, creating a folder of that name must fail for both operations.
    touch (blocker); // a file where the folder would go
    juce::String message;
    EXPECT_FALSE (controller.savePreset (blocker.getChildFile ("Soft"), message));
    EXPECT_EQ (message, "Could not create preset folder.");

    const auto source = writePreset (outside.getChildFile ("Soft.nvpreset"));
    EXPECT_FALSE (controller.importPreset (source, blocker.getChildFile ("Soft.nvpreset"), message));
    EXPECT_EQ (message, "Could not create the preset folder.");
    EXPECT_TRUE (blocker.existsAsFile());
    EXPECT_EQ (processor->getPresetPresentation().file, juce::File());
}

//==============================================================================
TEST_F (PresetFiles, ImportRefusesFilesThatAreNotNalvoPresets)
{
    // In turn: no kind, wrong letter case, a trailing space, the wrong root type, and text that is
    // not XML. The XML cases carry version 19, so the version cannot be what causes the refusal.
    const char* documents[] = {
        "<PARAMETERS version=\"19\"/>",
        "<PARAMETERS kind=\"Nalvo-Preset\" version=\"19\"/>",
        "<PARAMETERS kind=\"nalvo-preset \" version=\"19\"/>",
        "<SHAPE kind=\"nalvo-preset\" version=\"19\"/>",
        "not xml at all",
    };

    for (const auto* document : documents)
    {
        const auto source = outside.getChildFile ("foreign.nvpreset");
        writeText (source, document);
        juce::String message;
        EXPECT_FALSE (controller.importPreset (source, userRoot.getChildFile ("foreign.nvpreset"), message)) << document;
        EXPECT_EQ (message, "Invalid or unsupported preset file.") << document;
    }
    // A rejected source must be detected before the destination folder is created.
    EXPECT_FALSE (userRoot.exists());
}

TEST_F (PresetFiles, ImportTakesTheDestinationsNameAndNotesAbsentMedia)
{
    const auto lost = test::writeWav (outside, "lost.wav");
    install ({ { 4, test::loadedSlot (lost) } });
    setReal (params::ids::fracture_density, 0.7f);
    const auto source = writePreset (outside.getChildFile ("Bass.nvpreset"));
    // Removed after the preset was written, so the source file names media that can no longer be
    // found.
    ASSERT_TRUE (lost.deleteFile());

    // Occupies Bass.nvpreset in the library, which forces the unique name Bass(2).nvpreset for the
    // import.
    writePreset (userRoot.getChildFile ("Bass.nvpreset"));
    const auto destination = domain::makeUniqueLibraryFile (userRoot, source);
    EXPECT_EQ (destination.getFileName(), "Bass(2).nvpreset");

    juce::String message;
    // As with saving, missing media gives a message but not a failure.
    ASSERT_TRUE (controller.importPreset (source, destination, message)) << message;
    EXPECT_EQ (message, "Preset imported with unavailable media:\n" + lost.getFullPathName());

    const auto tree = readTree (destination);
    // The source tree says Bass, so the import must rewrite the name to match the destination file
    // rather than copy the bytes unchanged.
    EXPECT_EQ (tree.getProperty ("name").toString(), "Bass(2)");
    EXPECT_EQ (tree.getProperty ("kind").toString(), "nalvo-preset");
    EXPECT_EQ (materialNode (tree, 4).getProperty ("path").toString(), lost.getFullPathName()) << "references are kept";
    EXPECT_TRUE (destination.loadFileAsString().contains ("\r\n"));
    EXPECT_EQ (processor->getPresetPresentation().file, juce::File()) << "an import loads nothing by itself";
}

TEST_F (PresetFiles, ImportRefusesFutureSchemasAndFactoryDestinations)
{
    // Version 20 is just one above the supported 19, the closest value that must be refused.
    const auto future = writePreset (outside.getChildFile ("Future.nvpreset"), "nalvo-preset", 20);
    juce::String message;
    EXPECT_FALSE (controller.importPreset (future, userRoot.getChildFile ("Future.nvpreset"), message));
    EXPECT_EQ (message, "Unsupported preset version. This beta requires schema 19.");

    // This source is valid, so the factory destination is the only possible reason for the
    // refusal.
    const auto fine = writePreset (outside.getChildFile ("Fine.nvpreset"));
    EXPECT_FALSE (controller.importPreset (fine, factoryRoot.getChildFile ("Fine.nvpreset"), message));
    EXPECT_EQ (message, readOnly);
    EXPECT_FALSE (userRoot.exists());
}

//==============================================================================
TEST_F (PresetFiles, LoadRefusesCorruptForeignAndFuturePresetsLeavingTheStateAlone)
{
    setReal (params::ids::fracture_density, 0.4f);
    const auto fingerprint = processor->createStateFingerprint();

    const auto corrupt = outside.getChildFile ("Corrupt.nvpreset");
    // The text breaks off inside a tag after a correct kind and version, so it fails in parsing
    // and not in the later checks.
    writeText (corrupt, "<PARAMETERS kind=\"nalvo-preset\" version=\"19\"><PARAM id=");
    const auto foreign = writePreset (outside.getChildFile ("Foreign.nvpreset"), "host-state");
    const auto future = writePreset (outside.getChildFile ("Future.nvpreset"), "nalvo-preset", 20);

    // Each file differs from the live state, so an applied load would show.
    setReal (params::ids::fracture_density, 0.9f);
    const auto live = processor->createStateFingerprint();
    // Guards the test itself: if the fingerprint ignored the parameter change, the comparisons in
    // the loop could not reveal a load that was wrongly applied.
    ASSERT_NE (live, fingerprint);

    // Corrupt and absent files share one message, while a wrong kind and a newer version each have
    // their own.
    const std::pair<juce::File, juce::String> cases[] = {
        { corrupt, "Could not read preset file." },
        { outside.getChildFile ("Absent.nvpreset"), "Could not read preset file." },
        { foreign, "Preset file is invalid." },
        { future, "Unsupported preset version. This beta requires schema 19." },
    };

    for (const auto& [preset, expected] : cases)
    {
        juce::String error;
        EXPECT_FALSE (controller.loadPresetFile (preset, error)) << preset.getFileName();
        EXPECT_EQ (error, expected) << preset.getFileName();
        EXPECT_EQ (processor->createStateFingerprint(), live) << preset.getFileName();
        EXPECT_EQ (processor->getPresetPresentation().file, juce::File()) << preset.getFileName();
    }
}

//==============================================================================
class PresetRepair : public PresetFiles
{
protected:
    juce::File preset = userRoot.getChildFile ("Kit.nvpreset");
    juce::File missing = outside.getChildFile ("snare.wav");
    // State taken after the load. Repair checks its media references against those in the file, to
    // detect that the preset was saved differently in the meantime.
    juce::ValueTree recorded;

    /** A preset whose layer 1 names a file that is gone, loaded, with the state recorded as a relocation does. */
    void SetUp() override
    {
        // The order matters: the sample must exist while it is installed and written into the
        // preset, and be gone before the load, so that layer 1 comes back as missing.
        test::writeWav (outside, "snare.wav");
        install ({ { 1, test::loadedSlot (missing) } });
        writePreset (preset);
        ASSERT_TRUE (missing.deleteFile());

        juce::String error;
        ASSERT_TRUE (controller.loadPresetFile (preset, error)) << error;
        ASSERT_TRUE (processor->getMaterialSlot (1).isMissing());
        recorded = processor->createStateTree();
    }

    // Puts the recovered sample in a separate folder before adding it to the library, so the path
    // named by the preset stays missing. The error text is dropped, so a caller has to check the
    // returned file.
    juce::File bankCopy()
    {
        const auto found = test::writeWav (environment.folder().getChildFile ("found"), "snare.wav");
        juce::String error;
        return domain::addMaterialToLibrary (found, error);
    }
};

TEST_F (PresetRepair, PointsTheRelocatedLayerAtItsNewFile)
{
    const auto copy = bankCopy();
    ASSERT_TRUE (copy.existsAsFile());

    juce::String message = "stale";
    // The list pairs a zero-based layer index with the file that layer should now use.
    ASSERT_TRUE (controller.repairPreset (preset, recorded, { { 1, copy } }, message)) << message;
    EXPECT_EQ (message, "");

    const auto tree = readTree (preset);
    const auto node = materialNode (tree, 1);
    EXPECT_EQ (node.getProperty ("libraryKey").toString(), "materials/snare.wav");
    EXPECT_EQ (node.getProperty ("path").toString(), "");
    EXPECT_EQ (node.getProperty ("displayName").toString(), "snare.wav");
    EXPECT_EQ (tree.getProperty ("name").toString(), "Kit");
    EXPECT_EQ (tree.getProperty ("kind").toString(), "nalvo-preset");

    EXPECT_EQ (processor->getPresetPresentation().file, preset);
    // The expected value is computed from the tree just read back, so the clean state is tied to
    // what the repaired file really contains.
    EXPECT_EQ (processor->getPresetPresentation().cleanFingerprint, processor->createTreeFingerprint (tree));
}

TEST_F (PresetRepair, AFileOutsideTheLibraryIsStoredByPath)
{
    // This file is not added to the library first. Repair stores its absolute path and leaves the
    // key empty, whereas a save copies outside material into the bank.
    const auto found = test::writeWav (environment.folder().getChildFile ("found"), "snare.wav");
    juce::String message;
    ASSERT_TRUE (controller.repairPreset (preset, recorded, { { 1, found } }, message)) << message;

    const auto node = materialNode (readTree (preset), 1);
    EXPECT_EQ (node.getProperty ("libraryKey").toString(), "");
    EXPECT_EQ (node.getProperty ("path").toString(), found.getFullPathName());
}

TEST_F (PresetRepair, RefusesWhenTheFileWasSavedWithOtherReferences)
{
    const auto copy = bankCopy();

    // Saved again meanwhile, naming another file for the relocated layer.
    auto tree = readTree (preset);
    // ValueTree copies share the same underlying node, so setting the property on the returned
    // node changes the tree written next. The recorded state still names snare.wav, which creates
    // the conflict.
    materialNode (tree, 1).setProperty ("path", outside.getChildFile ("other.wav").getFullPathName(), nullptr);
    ASSERT_TRUE (tree.createXml()->writeTo (preset));
    // Read after the simulated second save, so the final comparison shows that the refused repair
    // kept that newer version.
    const auto onDisk = preset.loadFileAsString();

    juce::String message;
    EXPECT_FALSE (controller.repairPreset (preset, recorded, { { 1, copy } }, message));
    EXPECT_EQ (message, "The saved media references changed. Use Save As to keep the recovered version.");
    EXPECT_EQ (preset.loadFileAsString(), onDisk);
}

TEST_F (PresetRepair, RefusesVanishedFilesUnreadablePresetsAndFactoryPresets)
{
    const auto copy = bankCopy();
    const auto onDisk = preset.loadFileAsString();
    juce::String message;

    EXPECT_FALSE (controller.repairPreset (preset, recorded, { { 1, outside.getChildFile ("nowhere.wav") } }, message));
    EXPECT_EQ (message, "A recovered file disappeared before repair.");

    EXPECT_FALSE (controller.repairPreset (outside.getChildFile ("absent.nvpreset"), recorded, { { 1, copy } }, message));
    EXPECT_EQ (message, "The original preset could not be read. Use Save As to keep the recovered version.");

    const auto factoryPreset = factoryRoot.getChildFile ("Kit.nvpreset");
    factoryRoot.createDirectory();
    // A readable copy of a repairable preset, so only its place in the factory folder can cause
    // the refusal.
    ASSERT_TRUE (preset.copyFileTo (factoryPreset));
    EXPECT_FALSE (controller.repairPreset (factoryPreset, recorded, { { 1, copy } }, message));
    EXPECT_EQ (message, readOnly);

    EXPECT_EQ (preset.loadFileAsString(), onDisk);
}

//==============================================================================
TEST_F (PresetFiles, StartupPresetIsTheFirstFactoryPresetInNaturalPathOrder)
{
    // Without a factory folder the result is an empty File, not an error.
    EXPECT_EQ (controller.findStartupPreset(), juce::File());

    // The contents are not valid presets, which shows that the choice depends on the path alone.
    // A/Z comes before B, the text file in A is skipped, and the preset in the user library is not
    // a candidate.
    writeText (factoryRoot.getChildFile ("B.nvpreset"), "x");
    writeText (factoryRoot.getChildFile ("A/Z.nvpreset"), "x");
    writeText (factoryRoot.getChildFile ("A/notes.txt"), "x");
    writeText (userRoot.getChildFile ("A.nvpreset"), "x");
    EXPECT_EQ (controller.findStartupPreset(), factoryRoot.getChildFile ("A/Z.nvpreset"));

    // Natural order compares numbers by value, so 9 comes before 10. Plain text order would put 10
    // first, because the character 1 sorts before 9.
    writeText (factoryRoot.getChildFile ("A/10.NVPRESET"), "x");
    writeText (factoryRoot.getChildFile ("A/9.nvpreset"), "x");
    EXPECT_EQ (controller.findStartupPreset(), factoryRoot.getChildFile ("A/9.nvpreset"));
}

TEST_F (PresetFiles, ConstructionLoadsTheStartupPresetWithoutAnUndoStep)
{
    // The sample is stored in the factory folder and left in place, so the new processor can load
    // it together with the preset.
    const auto pad = test::writeWav (factoryRoot.getChildFile ("audio"), "pad.wav");
    install ({ { 0, test::loadedSlot (pad) } });
    setReal (params::ids::fracture_density, 0.6f);
    writePreset (factoryRoot.getChildFile ("Start.nvpreset"));

    // Declared before the processor because the startup message is logged during construction.
    CapturedLog log;
    // The fixture's own processor was built before Start.nvpreset existed, so only a new instance
    // can pick it up.
    NalvoAudioProcessor started;

    EXPECT_TRUE (log.lines.contains ("Loaded startup preset: Start.nvpreset")) << log.lines.joinIntoString (" | ");
    // The value passes through normalised form and back, so a small tolerance absorbs float
    // rounding.
    EXPECT_NEAR (real (started, params::ids::fracture_density), 0.6f, 1.0e-6f);
    EXPECT_TRUE (started.getMaterialSlot (0).isLoaded());
    EXPECT_EQ (started.getPresetPresentation().name, "Start");
    EXPECT_EQ (started.getPresetPresentation().file, factoryRoot.getChildFile ("Start.nvpreset"));
    EXPECT_EQ (started.createStateFingerprint(), started.getPresetPresentation().cleanFingerprint);
    EXPECT_FALSE (started.getUndoManager().canUndo());
}

TEST_F (PresetFiles, ConstructionLogsAStartupPresetItCannotLoadAndStaysInit)
{
    writeText (factoryRoot.getChildFile ("Broken.nvpreset"), "not a preset");

    CapturedLog log;
    NalvoAudioProcessor started;

    EXPECT_TRUE (log.lines.contains ("Could not load startup preset: Could not read preset file."))
        << log.lines.joinIntoString (" | ");
    EXPECT_EQ (started.getPresetPresentation().name, "INIT MATERIAL STUDY");
    // The fixture's processor has not been altered and serves as the reference for the init state,
    // so a partly applied preset would show as a difference.
    EXPECT_EQ (started.createStateFingerprint(), processor->createStateFingerprint());
}
} // namespace
} // namespace nalvo
