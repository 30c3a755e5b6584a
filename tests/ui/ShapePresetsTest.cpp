/*
 * Drives the shape view's save, import, recall and stepping paths against a temporary library,
 * with a real processor and model behind them. The fixture adds a shape modulator, selects it and
 * builds the view over the library root. Tests then put a curve into the model or a file into the
 * library, call one view entry point and read the outcome from model, disk and undo history. Saves
 * and imports take a handle captured beforehand, so tests can change curve or selection in
 * between. Set-up has to end with a cleared undo history, because several tests compare its whole
 * contents.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KitTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "state/LibraryRoots.h"
#include "support/TestEnvironment.h"
#include "ui/kit/NalvoModalDialog.h"
#include "ui/modulation/ShapeModulationView.h"
#include "ui/modulation/ShapePresets.h"

namespace nalvo
{
namespace
{
using namespace test;

// Only the height of the middle point varies, so two calls with different values give different
// curves under one shape name. The recall test compares whole curves, so equal arguments must also
// give equal results, which is why the slots from index 3 on are reset as well.
ShapeCurve rampWith (float middle)
{
    ShapeCurve curve;
    curve.points[0] = { 0.0f, 0.0f, 0.0f, 0.5f };
    curve.points[1] = { 0.5f, middle, 0.0f, 0.5f };
    curve.points[2] = { 1.0f, 1.0f, 0.0f, 0.5f };
    curve.count = 3;
    curve.resetSparePoints (3);
    return curve;
}

// Searches depth first and stops at the first dialog. The root itself is not tested, only what
// lies below it, so a dialog nested at some depth inside the view is still found.
bool showsDialog (juce::Component& root)
{
    for (auto* child : root.getChildren())
        if (dynamic_cast<NalvoModalDialog*> (child) != nullptr || showsDialog (*child))
            return true;

    return false;
}

/** A shape source in a user slot, selected, and its shape view over the test library root. */
struct ShapePresetsTest : ::testing::Test
{
    // The new slot must be selected before the view is built, since the tests dereference
    // getSelectedHandle() straight away. The history is cleared last so that adding the modulator
    // does not show up as an undo entry in a test.
    ShapePresetsTest()
    {
        slot = *model.addModulator ((int) ModulatorKind::shape);
        selection.setSelectedSource (slot);
        view = std::make_unique<ShapeModulationView> (model, selection, root, false);
        view->setBounds (0, 0, 300, 200);
        undoManager.clearUndoHistory();
    }

    ~ShapePresetsTest() override
    {
        // The view goes first, while the model, selection and root it was built with still exist.
        // Pumping afterwards delivers messages still queued before the processor and the
        // environment are destroyed.
        view.reset();
        pumpMessages();
    }

    /** Writes a shape file into the library and refreshes the view's list. */
    juce::File addShape (const juce::String& folder, const juce::String& name, ShapeCurve curve, int grid = 16, bool step = false)
    {
        const auto file = root.getChildFile ("shapes").getChildFile (folder).getChildFile (name + ".nvshape");
        juce::String message;
        EXPECT_TRUE (view->getLibrary().saveShape (file, curve, name, message, grid, step)) << message;
        view->getLibrary().refresh();
        return file;
    }

    // Puts the view in the state of a user who has drawn a curve: middle height 0.3, the given
    // name and drawing mode, and an empty undo history. Undo entries a test sees later therefore
    // come from the action under test.
    void editShape (const juce::String& name, bool step)
    {
        auto curve = rampWith (0.3f);
        model.setShape (slot, curve, name);
        // The timing is read back and written whole, so only the step flag changes and the other
        // values stay as they were.
        auto timing = model.getModulatorConfig (slot).shape;
        timing.step = step;
        model.setShapeTiming (slot, timing);
        view->refreshFromModel();
        undoManager.clearUndoHistory();
    }

    // Members are built in this order and destroyed in reverse. The environment has to exist
    // before the library root is looked up and the processor is made, and the two references below
    // bind to that processor.
    ScopedTestEnvironment environment;
    juce::File root = domain::getUserLibraryRoot();
    NalvoAudioProcessor processor;
    ModulationModel& model = processor.getModulationModel();
    juce::UndoManager& undoManager = processor.getUndoManager();
    ModulationSelection selection;
    // Stays -1 only until the constructor body stores the slot the model handed out.
    domain::ModulatorId slot = -1;
    std::unique_ptr<ShapeModulationView> view;
};

// The drawing mode picks the folder: step off proposes Basic, step on Rhythmic. The third case
// shows the clean-up of the name, where the slash, colon, question mark, quote and star are
// dropped and a/b:c?"d* becomes abcd.
TEST_F (ShapePresetsTest, SaveProposesTheShapeNameInTheFolderOfItsDrawingMode)
{
    struct Case
    {
        const char* name;
        bool step;
        const char* expected;
    };

    for (const auto& c : { Case { "Custom", false, "shapes/Basic/Custom.nvshape" },
                           Case { "Pulse", true, "shapes/Rhythmic/Pulse.nvshape" },
                           Case { "a/b:c?\"d*", false, "shapes/Basic/abcd.nvshape" } })
    {
        editShape (c.name, c.step);
        EXPECT_EQ (view->proposedSaveFile(), root.getChildFile (c.expected)) << c.name;
    }

    // An overlong name is cut, here from 300 characters to 128.
    EXPECT_EQ (shapepresets::legalFileName (juce::String::repeatedString ("x", 300)).length(), 128);
}

TEST_F (ShapePresetsTest, ASavedShapeTakesTheFileNameAndKeySoTheMenuTicksIt)
{
    editShape ("Custom", false);
    // The request freezes the source, curve, grid and step flag as they were when the save began.
    // completeSave can then tell whether the model has moved on in the meantime.
    const ShapeModulationView::SaveRequest request { *view->getSelectedHandle(), view->getShape(), 16, false };

    // The path comes without an extension, as a user may type it. The file on disk, the name and
    // the key below all follow from this one path.
    view->completeSave (root.getChildFile ("shapes/Basic/Wobble"), request);

    const auto file = root.getChildFile ("shapes/Basic/Wobble.nvshape");
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (model.getShapeName (slot), "Wobble");
    // The key is stored relative to the library root, with forward slashes and the extension,
    // while currentShapeKey() gives back the full file.
    EXPECT_EQ (model.getShapeLibraryKey (slot), "shapes/Basic/Wobble.nvshape");
    EXPECT_EQ (view->currentShapeKey(), file);
    EXPECT_EQ (view->getPresetSelector().getText(), "Wobble");
    EXPECT_EQ (undoManager.getUndoDescriptions(), juce::StringArray ("Name Shape"));
}

TEST_F (ShapePresetsTest, ANameWithADotKeepsItAndGetsTheShapeExtension)
{
    editShape ("Custom", false);
    const ShapeModulationView::SaveRequest request { *view->getSelectedHandle(), view->getShape(), 16, false };

    // The part after the dot must not be taken for an extension and replaced: Wave.v2 becomes
    // Wave.v2.nvshape, and the shape name keeps its .v2.
    view->completeSave (root.getChildFile ("shapes/Basic/Wave.v2"), request);

    EXPECT_TRUE (root.getChildFile ("shapes/Basic/Wave.v2.nvshape").existsAsFile());
    EXPECT_EQ (model.getShapeName (slot), "Wave.v2");
}

TEST_F (ShapePresetsTest, AShapeChangedDuringTheSaveKeepsItsNameButTheFileIsWritten)
{
    editShape ("Custom", false);
    const ShapeModulationView::SaveRequest request { *view->getSelectedHandle(), view->getShape(), 16, false };

    // Same name, other curve: the middle point goes from 0.3 to 0.9 after the request was taken.
    // The file gets written, but the model no longer holds the saved curve, so it must not take
    // the file's name or key.
    auto other = rampWith (0.9f);
    model.setShape (slot, other, "Custom");
    view->completeSave (root.getChildFile ("shapes/Basic/Late.nvshape"), request);

    EXPECT_TRUE (root.getChildFile ("shapes/Basic/Late.nvshape").existsAsFile());
    EXPECT_EQ (model.getShapeName (slot), "Custom");
    EXPECT_TRUE (model.getShapeLibraryKey (slot).isEmpty());
}

TEST_F (ShapePresetsTest, SavingIntoFactoryContentIsRefusedWithTheLibrarysMessage)
{
    editShape ("Custom", false);
    const ShapeModulationView::SaveRequest request { *view->getSelectedHandle(), view->getShape(), 16, false };

    // A refused save leaves no file and no renamed shape, and the user is told through a dialog
    // inside the view.
    view->completeSave (domain::getFactoryLibraryRoot().getChildFile ("shapes/Mine.nvshape"), request);

    EXPECT_FALSE (domain::getFactoryLibraryRoot().getChildFile ("shapes/Mine.nvshape").exists());
    EXPECT_TRUE (showsDialog (*view));
    EXPECT_EQ (model.getShapeName (slot), "Custom");
}

TEST_F (ShapePresetsTest, StepWrapsAndStartsAtEitherEndWithoutACurrentRecord)
{
    // A and C are kept because they are the two ends of the list; B only makes the ends differ
    // from neighbours.
    const auto a = addShape ("Basic", "A", rampWith (0.1f));
    addShape ("Basic", "B", rampWith (0.2f));
    const auto c = addShape ("Basic", "C", rampWith (0.3f));
    ASSERT_EQ (view->getLibrary().getRecords().size(), 3u);

    view->stepPreset (-1);
    EXPECT_EQ (view->currentShapeKey(), c) << "no current record: backwards goes to the last";

    view->stepPreset (1);
    EXPECT_EQ (view->currentShapeKey(), a) << "forward from the last wraps to the first";

    // Editing and then emptying the key leaves the shape without a library record again, so the
    // next step starts from an end instead of from A.
    editShape ("Custom", false);
    model.setShapeLibraryKey (slot, {});
    view->stepPreset (1);
    EXPECT_EQ (view->currentShapeKey(), a) << "no current record: forward goes to the first";
}

TEST_F (ShapePresetsTest, RecallRestoresCurveGridAndStepAsOneStep)
{
    // Grid 4 and step on differ from the defaults of addShape, so the checks below cannot pass on
    // untouched values.
    const auto file = addShape ("Rhythmic", "Gate", rampWith (0.7f), 4, true);

    view->recallShapeFile (file);

    const auto config = model.getModulatorConfig (slot);
    EXPECT_EQ (config.shape.curve, rampWith (0.7f));
    EXPECT_EQ (config.shape.grid, 4);
    EXPECT_TRUE (config.shape.step);
    EXPECT_EQ (model.getShapeName (slot), "Gate");
    EXPECT_EQ (view->getDrawButton().getValueText(), "STEP");
    EXPECT_EQ (undoManager.getUndoDescriptions(), juce::StringArray ("Recall Shape"));

    // Curve, grid, step flag and name share one undo entry, so a single undo has to take back both
    // the step flag and the name.
    undoManager.undo();
    EXPECT_FALSE (model.getModulatorConfig (slot).shape.step);
    EXPECT_NE (model.getShapeName (slot), "Gate");
}

TEST_F (ShapePresetsTest, ImportCopiesAValidFileAndRecallsItButRefuses65Points)
{
    const auto outside = environment.folder().getChildFile ("outside");
    outside.createDirectory();

    juce::String message;
    const auto valid = outside.getChildFile ("Imported.nvshape");
    ASSERT_TRUE (view->getLibrary().saveShape (valid, rampWith (0.4f), "Imported", message, 8, false));

    // The source file lies outside the shapes folder, yet the current key must end up below it,
    // which shows that the view refers to the copy.
    view->completeImport (valid, *view->getSelectedHandle());
    EXPECT_EQ (model.getShapeName (slot), "Imported");
    EXPECT_EQ (model.getModulatorConfig (slot).shape.grid, 8);
    EXPECT_TRUE (view->currentShapeKey().isAChildOf (root.getChildFile ("shapes")));

    // A 65th point child.
    ShapeCurve full;
    // 64 points still save. Their positions run from 0/63 = 0 to 63/63 = 1, so both ends of the
    // range are covered.
    full.count = 64;
    for (int i = 0; i < 64; ++i)
        full.points[(size_t) i] = { (float) i / 63.0f, 0.5f, 0.0f, 0.5f };
    const auto tooMany = outside.getChildFile ("TooMany.nvshape");
    ASSERT_TRUE (view->getLibrary().saveShape (tooMany, full, "TooMany", message, 16, false));
    auto xml = juce::XmlDocument::parse (tooMany);
    ASSERT_NE (xml, nullptr);
    // Duplicating the last child makes the file one point too long and leaves the rest as
    // saveShape wrote it. The parent element takes ownership of the new child.
    auto* last = xml->getChildElement (xml->getNumChildElements() - 1);
    ASSERT_NE (last, nullptr);
    xml->addChildElement (new juce::XmlElement (*last));
    ASSERT_TRUE (xml->writeTo (tooMany));

    // Counting files recursively before and after shows that a refused import leaves nothing
    // behind in any subfolder.
    const auto filesBefore = root.getChildFile ("shapes").findChildFiles (juce::File::findFiles, true).size();
    view->completeImport (tooMany, *view->getSelectedHandle());
    EXPECT_EQ (root.getChildFile ("shapes").findChildFiles (juce::File::findFiles, true).size(), filesBefore);
    EXPECT_TRUE (showsDialog (*view));
    EXPECT_EQ (model.getShapeName (slot), "Imported");
}

TEST_F (ShapePresetsTest, CallbacksForAnotherSourceDoNothing)
{
    const auto file = addShape ("Basic", "A", rampWith (0.1f));
    // The handle must be taken while the shape source is still selected, because it stands for a
    // file chooser opened before the selection changed.
    const auto handle = *view->getSelectedHandle();

    selection.setSelectedSource (6);   // the random source: the view no longer edits
    view->completeImport (file, handle);
    EXPECT_NE (model.getShapeName (slot), "A");

    // The library does hold a record to step to, so the empty history shows that stepping was
    // ignored and not that there was nothing to recall.
    view->stepPreset (1);
    EXPECT_EQ (undoManager.getUndoDescriptions().size(), 0);
}
} // namespace
} // namespace nalvo
