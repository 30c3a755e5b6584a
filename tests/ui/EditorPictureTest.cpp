/*
 * Whole-editor snapshots are taken in four combinations of theme and scale and compared region by
 * region. SetUp() builds the editor, applies theme and scale, and fills meters and grain sprites
 * with fixed values under a clock that stands still, since anything tied to real time would make
 * two captures differ. One test compares the picture with a stored reference; the other compares
 * an incrementally redrawn picture with a freshly drawn one.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "plugin/NalvoAudioProcessor.h"
#include "PictureTestSupport.h"
#include "support/TestEnvironment.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"
#include "ui/kit/NalvoTheme.h"

// The editor's picture compared with reference captures in tests/ui/data (editor-<theme>-<scale>.png).
// Run with NALVO_WRITE_PICTURES=1 to write the references from the current code instead.
namespace nalvo::test
{
namespace
{
struct LargeDisplayEditor : NalvoAudioProcessorEditor
{
    using NalvoAudioProcessorEditor::NalvoAudioProcessorEditor;
    // Reports a display large enough for the 200 per cent cases, where the editor is 1828 units
    // wide, whatever screen the test runs on.
    juce::Rectangle<float> getUsableDisplayArea() const override { return { 0.0f, 0.0f, 4000.0f, 3000.0f }; }
};

constexpr double frozenNowMs = 100000.0;
// The clock function takes no arguments, so the time it returns lives in a global that a test can
// move. SetUp() sets it back, because it outlasts the single test.
double frozenNow = frozenNowMs;
double frozenClock() noexcept { return frozenNow; }

class EditorPictureTest : public ::testing::TestWithParam<PictureCase>
{
protected:
    void SetUp() override
    {
        frozenNow = frozenNowMs;
        editor = std::make_unique<LargeDisplayEditor> (*processor);
        editor->applyTheme ((int) GetParam().theme);
        editor->setInterfaceScale ((float) GetParam().percent / 100.0f, false);
        showLiveState();
    }

    void TearDown() override
    {
        editor.reset();
        processor.reset();
    }

    /** Meters and grain sprites at fixed values and a frozen clock, so the picture repeats. */
    void showLiveState()
    {
        auto& cloud = editor->getPerformancePanel()->getGrainCloudPanel();
        cloud.outputMeter.setLevels (0.5f, 0.3f, 2.0f, 1000.0);
        editor->getControlPanel()->getFxPanel().compressorPanel.meter.setLevels (0.7f, 0.2f, 4.0f, 1000.0);

        auto& view = cloud.cloudView;
        view.clock = &frozenClock;

        for (int k = 0; k < 36; ++k)
        {
            GrainCloudView::Trigger t;
            t.layer = k % 3;
            t.ordinal = k % 3;
            t.layerCount = 3;
            // Since 7 and 36 have no common factor, the 36 sprites take 36 different positions: k
            // = 1 gives 7/36 and k = 6 gives 42 % 36 = 6, so 6/36.
            t.position = (float) ((k * 7) % 36) / 36.0f;
            t.pan = (float) (k % 5) * 0.4f - 0.8f;
            t.rate = k % 4 == 0 ? 0.5f : (k % 4 == 1 ? 2.0f : 1.0f);
            t.lengthMs = 200.0f + 60.0f * (float) k;
            t.gain = 0.4f + 0.03f * (float) k;
            t.direction = k % 2 == 0 ? 1 : -1;
            // Start times are staggered into the past, from 15 ms for the first sprite to 540 ms
            // for the last. Each age is below that sprite's length (200 ms and 2300 ms for those
            // two), so none has run out.
            view.addTrigger (t, frozenNowMs - 15.0 * (double) (k + 1));
        }
    }

    // The snapshot itself is not scaled; the larger picture comes from the editor's own interface
    // scale.
    juce::Image capture() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }

    /** The panels, in the editor's coordinates, each compared on its own. */
    std::vector<std::pair<std::string, juce::Rectangle<int>>> regions()
    {
        auto& performance = *editor->getPerformancePanel();
        auto& control = *editor->getControlPanel();
        std::vector<std::pair<std::string, juce::Rectangle<int>>> list;
        const auto add = [&] (const char* name, juce::Component& c)
        { list.emplace_back (name, editor->getLocalArea (&c, c.getLocalBounds())); };

        list.emplace_back ("whole editor", editor->getLocalBounds());
        add ("setup", performance.getSetupPanel());
        add ("header", performance.getHeaderPanel());
        add ("selector", performance.getSelectorPanel());
        add ("fracture engine", performance.getFractureEnginePanel());
        add ("grain cloud", performance.getGrainCloudPanel());
        add ("workbench", control.getWorkbench());
        add ("modulation engine", control.getModEnginePanel());
        add ("effects", control.getFxPanel());
        // The meters are composed from cached layers: small enough that a fault in them would
        // hide within their panels' share of pixels.
        add ("output meter", performance.getGrainCloudPanel().outputMeter);
        add ("compressor meter", control.getFxPanel().compressorPanel.meter);
        return list;
    }

    ScopedTestEnvironment environment;
    std::unique_ptr<NalvoAudioProcessor> processor = std::make_unique<NalvoAudioProcessor>();
    std::unique_ptr<LargeDisplayEditor> editor;
};
} // namespace

TEST_P (EditorPictureTest, EveryPanelLooksAsInTheReference)
{
    const auto picture = capture();
    ASSERT_EQ (picture.getWidth(), juce::roundToInt (914.0f * (float) GetParam().percent / 100.0f));
    const auto reference = referenceFor (picture, "editor-" + caseName (GetParam()) + ".png");
    ASSERT_TRUE (reference.isValid()) << caseName (GetParam());
    // The same areas are applied to both pictures, so their sizes have to agree before any
    // comparison.
    ASSERT_EQ (reference.getBounds(), picture.getBounds());

    for (const auto& [name, area] : regions())
    {
        // An empty area would compare no pixels and pass unnoticed.
        ASSERT_FALSE (area.isEmpty()) << name;
        expectCloseToReference (compare (picture, reference, area), name);
    }
}

TEST_P (EditorPictureTest, RedrawingMovedDisplaysGivesTheSamePictureAsDrawingAfresh)
{
    auto& selector = editor->getPerformancePanel()->getSelectorPanel();
    editor->getPerformancePanel()->setLoadedLayers ({ true, true, true, true, false, false }, {});
    selector.flashLayer (1, 300.0, 1000.0);
    // This picture is thrown away. It is taken so that everything has been drawn once; otherwise
    // the next capture would itself be a fresh drawing and the test would compare like with like.
    capture();

    // One light fades and another one flashes.
    selector.updateFrame (1150.0);
    selector.flashLayer (2, 300.0, 1150.0);

    // The sprites fly on and the meters fall: only their areas are drawn again.
    frozenNow = frozenNowMs + 120.0;
    auto& cloud = editor->getPerformancePanel()->getGrainCloudPanel();
    cloud.cloudView.repaint();
    cloud.outputMeter.setLevels (0.1f, 0.9f, 0.0f, 1100.0);
    editor->getControlPanel()->getFxPanel().compressorPanel.meter.setLevels (0.0f, 0.0f, 0.0f, 1100.0);
    const auto redrawn = capture();

    // A theme change draws everything again.
    editor->applyTheme ((int) GetParam().theme);
    const auto afresh = capture();

    // Blending within a smaller clip may round a channel by one.
    for (const auto& [name, area] : regions())
        EXPECT_LE (compare (redrawn, afresh, area).largest, 1) << name;
}

INSTANTIATE_TEST_SUITE_P (ThemesAndScales, EditorPictureTest,
                          ::testing::Values (PictureCase { nalvoui::ThemeId::amber, 100 }, PictureCase { nalvoui::ThemeId::amber, 200 },
                                             PictureCase { nalvoui::ThemeId::emerald, 100 }, PictureCase { nalvoui::ThemeId::emerald, 200 }),
                          [] (const auto& info)
                          {
                              // Test names may hold only letters, digits and underscores, so the
                              // hyphen goes: "amber-200" becomes "amber200". The file name of the
                              // reference keeps it.
                              auto name = caseName (info.param);
                              return name.erase (name.find ('-'), 1);
                          });
} // namespace nalvo::test
