/*
 * Checks how dropped files and dropped text end up as audio loaded into the editor's six layers,
 * which are numbered from 0 to 5. Text is first split into candidate paths, candidates are then
 * narrowed to audio files that exist on disk, and the point under the pointer picks the first
 * layer to fill. The editor tests replace its selector and mark callbacks with recorders, so a
 * drop can be aimed at a known point and the marks it shows can be read back. The native target
 * tests drive the same editor through drag calls that return an effect. Loading completes later on
 * the message loop, so tests pump messages before judging its outcome.
 */
#include <gtest/gtest.h>

#include "EditorCommandsSupport.h"
#include "support/TestEnvironment.h"
#include "ui/editor/EditorDragAndDrop.h"
#include "ui/editor/NativeExternalDropTarget.h"

namespace nalvo
{
namespace
{
// Supplies real files on disk, because the filter under test asks whether a path exists. Their
// content is a single character, so a file that passes does so without being decodable audio.
class DroppedText : public ::testing::Test
{
protected:
    juce::File make (const juce::String& relative)
    {
        auto f = environment.folder().getChildFile (relative);
        // The names used here contain a folder, such as "s/b.WAV", which has to exist before the
        // file can be written.
        f.getParentDirectory().createDirectory();
        f.replaceWithText ("x");
        return f;
    }

    // Makes a real directory whose name may end like an audio file, to show that existence and
    // extension together are not enough.
    juce::File folder (const juce::String& relative)
    {
        auto f = environment.folder().getChildFile (relative);
        f.createDirectory();
        return f;
    }

    test::ScopedTestEnvironment environment;
};

TEST (DroppedFileText, SupportedExtensionsIgnoreCaseAndNeedADotAfterTheLastSeparator)
{
    // The ".wav" in "/a/b.wav/readme" belongs to a folder, so it does not count. Both slash and
    // backslash act as separators whatever the platform, which the "C:\\x.wav\\readme" row pins
    // down.
    const struct
    {
        const char* path;
        bool supported;
    } cases[] = {
        { "/a/b/LOOP.WAV", true },     { "/a/b/x.aif", true },   { "/a/b/x.AIFF", true },
        { "/a/b/x.flac", true },       { "/a/b/x.mp3", true },   { "/a/b/x.ogg", true },
        { "C:\\Samples\\Kick.Wav", true },
        { "/a/b.wav/readme", false },  { "C:\\x.wav\\readme", false },
        { "/a/b/x.txt", false },       { "/a/b/x.wav.bak", false }, { "/a/b/x", false }, { "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isSupportedAudioFile (c.path), c.supported) << c.path;
}

TEST (DroppedFileText, EmptyTextGivesNothing)
{
    EXPECT_TRUE (parseDroppedFileText ({}).isEmpty());
    // Line ends, blanks and tabs alone must not leave an empty candidate behind.
    EXPECT_TRUE (parseDroppedFileText (" \r\n\t").isEmpty());
}

TEST (DroppedFileText, LinesGiveOnePathEachWithoutRepeats)
{
    // Both CRLF and LF end a line. The second "/s/b.wav" is folded into the first, and the final
    // line end adds no empty entry.
    const auto paths = parseDroppedFileText ("/s/a.wav\r\n/s/b.wav\n/s/b.wav\n");
    EXPECT_EQ (paths, juce::StringArray ({ "/s/a.wav", "/s/b.wav" }));
}

TEST (DroppedFileText, SpaceSeparatedPathsComeFromTheSpaceSplitBesideTheWholeLine)
{
    // A space may separate two paths or belong to one, so the parser offers both readings, the
    // whole line first. Picking the real one is left to the later existence check.
    const auto paths = parseDroppedFileText ("/s/a.wav /s/b.wav");
    EXPECT_EQ (paths, juce::StringArray ({ "/s/a.wav /s/b.wav", "/s/a.wav", "/s/b.wav" }));

    // Words without a separator or scheme are not candidates of their own.
    EXPECT_EQ (parseDroppedFileText ("drop here"), juce::StringArray ({ "drop here" }));
}

TEST (DroppedFileText, QuotesKeepSpacesTogetherAndAreRemoved)
{
    // Without the quotes, the space split would also offer "/s/my" as a path.
    const auto paths = parseDroppedFileText ("\"/s/my loop.wav\"");
    EXPECT_EQ (paths, juce::StringArray ({ "/s/my loop.wav" }));
}

TEST (DroppedFileText, FileAddressesBecomeLocalPaths)
{
    // The scheme is removed and the escape is decoded, so "%20" comes back as a space.
    EXPECT_EQ (parseDroppedFileText ("file:///s/my%20loop.ogg"), juce::StringArray ({ "/s/my loop.ogg" }));
    EXPECT_EQ (parseDroppedFileText ("FILE:///s/a.wav"), juce::StringArray ({ "FILE:///s/a.wav" }))
        << "only the exact scheme is a local file";
    // An address with another scheme stays as plain text; it is not turned into a local path.
    EXPECT_EQ (parseDroppedFileText ("http://host/a.wav"), juce::StringArray ({ "http://host/a.wav" }));
}

TEST (DroppedFileText, FilenameMarkupWinsWhenItNamesSomething)
{
    // Blanks around the name inside an element are trimmed, and the elements keep their order.
    EXPECT_EQ (parseDroppedFileText ("<files><filename> /s/a.wav </filename><filename>/s/b.wav</filename></files>"),
               juce::StringArray ({ "/s/a.wav", "/s/b.wav" }));

    // Not well-formed: the raw scan still finds the element.
    EXPECT_EQ (parseDroppedFileText ("<x><filename>/s/c.wav</filename>"), juce::StringArray ({ "/s/c.wav" }));

    // Only an empty element: the text is read as tokens instead.
    EXPECT_EQ (parseDroppedFileText ("<filename></filename>"), juce::StringArray ({ "<filename></filename>" }));
}

TEST_F (DroppedText, FilterKeepsExistingAudioFilesInOrder)
{
    // "b" is listed ahead of "a" below, so a result sorted by name would fail the order check.
    const auto b = make ("s/b.WAV");
    const auto a = make ("s/a.ogg");
    make ("s/notes.txt");
    const auto audioFolder = folder ("s/pack.wav");

    // Between the two good files stands one entry for each reason to refuse: wrong extension, a
    // directory, a missing file, an empty string and a relative path.
    const juce::StringArray paths { b.getFullPathName(),
                                    environment.folder().getChildFile ("s/notes.txt").getFullPathName(),
                                    audioFolder.getFullPathName(),
                                    environment.folder().getChildFile ("s/gone.wav").getFullPathName(),
                                    "",
                                    "relative/a.wav",
                                    a.getFullPathName() };

    const auto files = filterSupportedAudioFiles (paths);
    ASSERT_EQ (files.size(), 2);
    EXPECT_EQ (files[0], b);
    EXPECT_EQ (files[1], a);
}

TEST_F (DroppedText, TextNamingFilesGivesTheExistingAudio)
{
    // The space in the name forces an escape in the address, so this covers decoding as well as
    // the existence check.
    const auto a = make ("s/a b.ogg");
    const auto url = juce::URL (a).toString (false);

    // The address appears twice but yields one file, and the path that does not exist is dropped.
    const auto files = filesFromDroppedText (url + "\n" + url + "\n/missing/x.wav");
    ASSERT_EQ (files.size(), 1);
    EXPECT_EQ (files[0], a);
}

//==============================================================================
// The editor as a drop target

using test::CapturedLog;

// Builds the expected marks from layer numbers; unlisted layers stay false. The index is
// unchecked, so numbers must lie between 0 and 5.
std::array<bool, 6> marksOf (std::initializer_list<int> layers)
{
    std::array<bool, 6> marks {};
    for (auto layer : layers)
        marks[(size_t) layer] = true;
    return marks;
}

// Routes the editor's callbacks into this fixture. Tests compare the editor's own state with the
// history kept in shownMarks and workbenchMarks, which grows by one entry per callback.
class EditorDrop : public test::EditorFixture
{
protected:
    void SetUp() override
    {
        // The base set-up has to run first, since the editor is used straight after it.
        EditorFixture::SetUp();
        // Kept before it is overwritten below, so that one test can put the editor's own lookup
        // back. It may be empty.
        wiredSelectorLayerAt = editor->selectorLayerAt;

        // A stand-in for the selector's lights: one point per layer, far from the workbench.
        editor->selectorLayerAt = [this] (juce::Point<int> p)
        {
            // Only an exact match counts, so a point one pixel away from a light is on no layer.
            for (int i = 0; i < 6; ++i)
                if (p == lightOf (i))
                    return i;
            return -1;
        };
        editor->showSelectorDropMarks = [this] (const std::array<bool, 6>& marks) { shownMarks.push_back (marks); };
        editor->showWorkbenchDropMark = [this] (bool marked) { workbenchMarks.push_back (marked); };
    }

    // Layer 4, for example, sits at y = 200 + 10 * 4 = 240, 30 pixels in from the right edge.
    juce::Point<int> lightOf (int layer) const { return { editor->getWidth() - 30, 200 + 10 * layer }; }

    juce::Point<int> onWorkbench() const
    {
        auto& workbench = editor->getControlPanel()->getWorkbench();
        // Drop calls take points relative to the editor, so the workbench's centre is converted
        // from its own coordinates.
        return editor->getLocalPoint (&workbench, workbench.getLocalBounds().getCentre());
    }

    // Five pixels from the right edge can never equal a light, which is 30 pixels in.
    juce::Point<int> nowhere() const { return { editor->getWidth() - 5, editor->getHeight() - 5 }; }

    // Real audio is needed here, because the tests wait until a layer reports it as loaded.
    juce::File wav (const juce::String& name) { return test::writeWav (outside ({}), name); }

    // The file exists, so when it is refused the cause is its extension.
    juce::File textFile()
    {
        auto f = outside ("notes.txt");
        f.getParentDirectory().createDirectory();
        f.replaceWithText ("x");
        return f;
    }

    bool loaded (int layer) const { return processor->getMaterialSlot (layer).isLoaded(); }

    std::vector<std::array<bool, 6>> shownMarks;
    std::vector<bool> workbenchMarks;
    std::function<int (juce::Point<int>)> wiredSelectorLayerAt;
};

TEST_F (EditorDrop, TheWorkbenchTakesDropsForItsLayerAndTheLightsForTheirs)
{
    // The workbench has no fixed layer: a drop on it goes to whichever layer is selected, here 2.
    editor->getControlPanel()->selectLayer (2);
    EXPECT_EQ (editor->layerAtPosition (onWorkbench()), 2);
    EXPECT_EQ (editor->layerAtPosition (lightOf (4)), 4);
    EXPECT_EQ (editor->layerAtPosition (nowhere()), -1);

    // With the control panel folded away only the lights receive drops.
    editor->getControlPanel()->setVisible (false);
    EXPECT_EQ (editor->layerAtPosition (onWorkbench()), -1);
    EXPECT_EQ (editor->layerAtPosition (lightOf (4)), 4);
}

TEST_F (EditorDrop, MarksAreTheLayersALoadFromThereFills)
{
    // Filling wraps after the last layer: three files from layer 4 take 4, 5 and 0. Eight files
    // from layer 1 mark six layers and no more. The two false rows come after rows that set marks,
    // so they also show that old marks are removed.
    const struct
    {
        int layer;
        int count;
        bool result;
        std::array<bool, 6> marks;
    } cases[] = {
        { 4, 3, true, marksOf ({ 4, 5, 0 }) },
        { 1, 8, true, marksOf ({ 0, 1, 2, 3, 4, 5 }) },
        { 0, 1, true, marksOf ({ 0 }) },
        { 3, 0, false, marksOf ({}) },
        { -1, 3, false, marksOf ({}) },
    };

    for (const auto& c : cases)
    {
        const auto p = c.layer >= 0 ? lightOf (c.layer) : nowhere();
        EXPECT_EQ (editor->updateDropHighlight (p, c.count), c.result) << c.layer << " " << c.count;
        EXPECT_EQ (editor->getSelectorDropMarks(), c.marks) << c.layer << " " << c.count;
    }
}

TEST_F (EditorDrop, MarksAreShownOnlyWhenTheyChangeAndTheWorkbenchFollowsItsLayer)
{
    // The workbench shows layer 5, so its mark depends on whether layer 5 would be filled, not on
    // where the pointer is. Three files on light 4 reach it; one file on light 0 does not.
    editor->getControlPanel()->selectLayer (5);

    editor->updateDropHighlight (lightOf (4), 3);
    // Repeats the same hover, as a drag does while the pointer rests; one recorded entry proves
    // the callbacks were not called again.
    editor->updateDropHighlight (lightOf (4), 3);
    ASSERT_EQ (shownMarks.size(), 1u);
    EXPECT_TRUE (editor->getWorkbenchDropMark());
    EXPECT_EQ (workbenchMarks, std::vector<bool> ({ true }));

    editor->updateDropHighlight (lightOf (0), 1);
    EXPECT_FALSE (editor->getWorkbenchDropMark());

    editor->updateDropHighlight (onWorkbench(), 2);
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({ 5, 0 }));
    EXPECT_TRUE (editor->getWorkbenchDropMark());

    editor->clearDropHighlight();
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({}));
    EXPECT_FALSE (editor->getWorkbenchDropMark());
    const auto shown = shownMarks.size();
    editor->clearDropHighlight();
    EXPECT_EQ (shownMarks.size(), shown) << "nothing to clear, nothing shown";
}

TEST_F (EditorDrop, FileDragsAreLoggedAndOnlyAudioCounts)
{
    const auto folder = outside ("pack.wav");
    folder.createDirectory();
    // Created after the set-up, so the first captured line comes from the first drag below.
    CapturedLog log;

    EXPECT_FALSE (editor->isInterestedInFileDrag ({ folder.getFullPathName(), textFile().getFullPathName() }));
    EXPECT_TRUE (editor->isInterestedInFileDrag ({ wav ("a.wav").getFullPathName(), textFile().getFullPathName(),
                                                   folder.getFullPathName() }));
    // The number logged counts the items offered, not those accepted: the second drag has three
    // items and only one audio file.
    EXPECT_EQ (log.lines, juce::StringArray ({ "File drag ignored items=2", "File drag accepted items=3" }));

    const juce::String text = "file://" + wav ("b.wav").getFullPathName();
    EXPECT_TRUE (editor->isInterestedInTextDrag (text));
    EXPECT_FALSE (editor->isInterestedInTextDrag ("hello"));
    // Only the length of the text goes into the log, not the text itself.
    EXPECT_EQ (log.lines[2], "Text drag accepted chars=" + juce::String (text.length()));
    EXPECT_EQ (log.lines[3], "Text drag ignored chars=5");
}

TEST_F (EditorDrop, DroppedAudioLoadsFromTheLayerUnderThePointAndOtherFilesAreLeftOut)
{
    const juce::StringArray offered { wav ("a.wav").getFullPathName(), textFile().getFullPathName() };

    editor->fileDragEnter (offered, lightOf (4).x, lightOf (4).y);
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({ 4 })) << "one accepted file, one layer";

    // The whole drop must add exactly one undo step, so the count is taken just before it.
    const int stepsBefore = history().getUndoDescriptions().size();
    editor->filesDropped (offered, lightOf (4).x, lightOf (4).y);
    // The marks go as soon as the drop is handled, without waiting for the load to finish.
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({}));
    ASSERT_TRUE (test::pumpUntil ([this] { return loaded (4); }));
    EXPECT_FALSE (loaded (5));
    EXPECT_EQ (history().getUndoDescriptions().size(), stepsBefore + 1);
}

TEST_F (EditorDrop, ThreeFilesOnTheFifthLightFillFiveSixAndOne)
{
    const juce::StringArray offered { wav ("a.wav").getFullPathName(), wav ("b.wav").getFullPathName(),
                                      wav ("c.wav").getFullPathName() };

    // Layer numbers start at 0, so the fifth light is 4 and the marks run on through 5 to 0.
    editor->fileDragMove (offered, lightOf (4).x, lightOf (4).y);
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({ 4, 5, 0 }));
    editor->filesDropped (offered, lightOf (4).x, lightOf (4).y);
    ASSERT_TRUE (test::pumpUntil ([this] { return loaded (4) && loaded (5) && loaded (0); }));
}

TEST_F (EditorDrop, LeavingOrDroppingOutsideLoadsNothing)
{
    const juce::StringArray offered { wav ("a.wav").getFullPathName() };

    editor->fileDragMove (offered, lightOf (1).x, lightOf (1).y);
    editor->fileDragExit (offered);
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({}));

    editor->filesDropped (offered, nowhere().x, nowhere().y);
    // Gives a load started by mistake time to finish; otherwise the check below could pass merely
    // because it ran too early.
    test::pumpMessages (20);

    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE (loaded (i)) << i;
}

TEST_F (EditorDrop, TextNamingAFileLoadsItAndTheWorkbenchTakesIt)
{
    // The drop point is on the workbench, so this selection decides that layer 3 is loaded.
    editor->getControlPanel()->selectLayer (3);
    const auto text = juce::URL (wav ("a.wav")).toString (false);

    editor->textDragEnter (text, onWorkbench().x, onWorkbench().y);
    EXPECT_TRUE (editor->getWorkbenchDropMark());
    editor->textDropped (text, onWorkbench().x, onWorkbench().y);
    EXPECT_FALSE (editor->getWorkbenchDropMark());
    ASSERT_TRUE (test::pumpUntil ([this] { return loaded (3); }));
}

TEST_F (EditorDrop, TheSelectorLightsOfTheWiredEditorTakeDrops)
{
    if (! wiredSelectorLayerAt)
        GTEST_SKIP() << "the editor has no selector wired yet";

    editor->selectorLayerAt = wiredSelectorLayerAt;
    // With the workbench out of the way, a hit on layer 4 in the scan can only come from the
    // selector.
    editor->getControlPanel()->setVisible (false);

    std::optional<juce::Point<int>> lightOfFifth;
    // Searches the editor in steps of two pixels and stops both loops at the first hit, so the
    // test does not depend on the selector's layout.
    for (int y = 0; y < editor->getHeight() && ! lightOfFifth; y += 2)
        for (int x = 0; x < editor->getWidth() && ! lightOfFifth; x += 2)
            if (editor->layerAtPosition ({ x, y }) == 4)
                lightOfFifth = juce::Point<int> (x, y);

    ASSERT_TRUE (lightOfFifth.has_value());
    const juce::StringArray offered { wav ("a.wav").getFullPathName(), wav ("b.wav").getFullPathName() };
    editor->filesDropped (offered, lightOfFifth->x, lightOfFifth->y);
    ASSERT_TRUE (test::pumpUntil ([this] { return loaded (4) && loaded (5); }));
    EXPECT_FALSE (loaded (0));
}

//==============================================================================
// The native drop target

class NativeDropTarget : public EditorDrop
{
protected:
    // Releases the target while the editor still exists. A test may already have released it, so a
    // second release has to be harmless.
    void TearDown() override
    {
        editor->releaseExternalDropTarget();
        EditorDrop::TearDown();
    }

    // The order matters: the editor needs a native window before the update can create a target,
    // and the dereference relies on that target being there.
    NativeExternalDropTarget& attached()
    {
        editor->addToDesktop (0);
        editor->updateExternalDropTarget();
        return *editor->getExternalDropTarget();
    }
};

TEST_F (NativeDropTarget, BindsOnceTheWindowExists)
{
    // The editor is not on the desktop yet, so there is no window to bind to and no target
    // appears.
    editor->updateExternalDropTarget();
    EXPECT_EQ (editor->getExternalDropTarget(), nullptr);

    auto& target = attached();
    EXPECT_TRUE (target.isRegistered());
    EXPECT_NE (target.getWindow(), nullptr);

    editor->updateExternalDropTarget();
    EXPECT_EQ (editor->getExternalDropTarget(), &target) << "one target for the editor's life";

    editor->releaseExternalDropTarget();
    EXPECT_EQ (editor->getExternalDropTarget(), nullptr);
}

TEST_F (NativeDropTarget, RefusesDragsWithoutAudio)
{
    auto& target = attached();
    const auto folder = outside ("pack.wav");
    folder.createDirectory();

    // None of the three files counts as audio (a directory, a text file, a missing file), and the
    // text names no file either.
    const NativeExternalDropTarget::DragData data { { folder.getFullPathName(), textFile().getFullPathName(),
                                                      outside ("gone.wav").getFullPathName() },
                                                    "not a path" };

    EXPECT_EQ (target.dragEnter (data, lightOf (2)), NativeExternalDropTarget::effectNone);
    EXPECT_TRUE (target.getFiles().isEmpty());
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({}));
    EXPECT_EQ (target.drop (data, lightOf (2)), NativeExternalDropTarget::effectNone);
    test::pumpMessages (10);
    EXPECT_FALSE (loaded (2));
}

TEST_F (NativeDropTarget, HighlightsWhileHoveringAndForgetsOnLeave)
{
    auto& target = attached();
    const NativeExternalDropTarget::DragData data { { wav ("a.wav").getFullPathName(), wav ("b.wav").getFullPathName(),
                                                      wav ("c.wav").getFullPathName() },
                                                    {} };

    EXPECT_EQ (target.dragEnter (data, lightOf (3)), NativeExternalDropTarget::effectCopy);
    EXPECT_EQ (target.getFiles().size(), 3);
    // Hovering passes only a point, so the number of layers to mark comes from the files collected
    // on entry.
    EXPECT_EQ (target.dragOver (lightOf (3)), NativeExternalDropTarget::effectCopy);
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({ 3, 4, 5 }));
    EXPECT_EQ (target.dragOver (nowhere()), NativeExternalDropTarget::effectNone);

    target.dragLeave();
    EXPECT_TRUE (target.getFiles().isEmpty());
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({}));
}

TEST_F (NativeDropTarget, DropsReadTheDataAgainAndCountAPathOfferedTwiceOnce)
{
    auto& target = attached();
    const auto a = wav ("a.wav");
    // The same file is offered three ways: as a file, as an address and as a plain path in the
    // text.
    const NativeExternalDropTarget::DragData data { { a.getFullPathName() }, juce::URL (a).toString (false) + "\n" + a.getFullPathName() };

    EXPECT_EQ (NativeExternalDropTarget::collectFiles (data), juce::StringArray ({ a.getFullPathName() }));

    // Entering with no data shows that drop collects files from its own argument and does not rely
    // on what was found on entry.
    target.dragEnter ({ {}, {} }, lightOf (1));
    EXPECT_EQ (target.drop (data, nowhere()), NativeExternalDropTarget::effectNone) << "outside every layer";
    EXPECT_EQ (target.drop (data, lightOf (1)), NativeExternalDropTarget::effectCopy);
    EXPECT_TRUE (target.getFiles().isEmpty());
    EXPECT_EQ (editor->getSelectorDropMarks(), marksOf ({}));
    ASSERT_TRUE (test::pumpUntil ([this] { return loaded (1); }));
    // Had the repeated path been counted twice, the load would have run on into layer 2.
    EXPECT_FALSE (loaded (2));
}

TEST_F (NativeDropTarget, ScreenPointsBecomeEditorPoints)
{
    auto& target = attached();
    // Moves the window off the origin so that screen and editor points differ; without scaling,
    // editor point 10, 20 lies at 80, 60 on the screen.
    editor->setTopLeftPosition (70, 40);
    const auto screen = editor->localPointToGlobal (juce::Point<int> (10, 20)).toFloat();
    // The target takes physical pixels while JUCE works in logical ones, so the point is scaled
    // for its display before it is handed over.
    const auto physical = juce::Desktop::getInstance().getDisplays().logicalToPhysical (screen).roundToInt();
    EXPECT_EQ (target.toEditorPosition (physical), juce::Point<int> (10, 20));
}
} // namespace
} // namespace nalvo
