#include <cmath>

#include <gtest/gtest.h>

#include "PictureTestSupport.h"
#include "ui/editor/GrainDisplayStore.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/workbench/MaterialWaveformWindow.h"

// The waveform window with a loaded material, its markers, probe region and live grains,
// compared with reference captures (waveform-<markers|unmarked>-<theme>-<scale>.png).
namespace nalvo::test
{
namespace
{
std::shared_ptr<const PreparedMaterial> makeMaterial()
{
    auto material = std::make_shared<PreparedMaterial>();
    material->asset = new domain::MaterialAsset();
    material->asset->buffer.setSize (1, 48001);
    material->asset->buffer.clear();
    material->asset->sampleRate = 48000.0;
    // Three decaying hits over a quiet bed, uneven on the two sides of zero.
    for (int i = 0; i < 1200; ++i)
    {
        const double t = (double) i / 1200.0;
        double level = 0.04 + 0.02 * std::sin (t * 97.0);
        for (double hit : { 0.12, 0.41, 0.77 })
            if (t >= hit)
                level += 0.9 * std::exp (-(t - hit) * 14.0) * (0.75 + 0.25 * std::sin (t * 311.0));
        material->overviewMaximum.push_back ((float) level);
        material->overviewMinimum.push_back ((float) (-0.8 * level));
    }
    material->onsets = { { 0.12, 0.9f }, { 0.41, 0.7f }, { 0.77, 0.8f } };
    return material;
}

struct PictureState
{
    const char* name;
    bool markers;
};

/** What a frame may change between two paints of the window. */
struct Scene
{
    float grainShift = 0.0f, probeOffset = 0.0f;
    float trimStart = 0.05f, trimEnd = 0.92f;
    int width = 420;
    float peakGain = 1.0f;
    bool otherTheme = false;
    int grainCount = 12;
};

/** Takes the areas a window asks to have drawn again, instead of its parent. */
struct DirtyAreas : juce::CachedComponentImage
{
    void paint (juce::Graphics&) override {}
    bool invalidateAll() override
    {
        all = true;
        return false;
    }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        areas.add (area);
        return false;
    }
    void releaseResources() override {}

    juce::RectangleList<int> areas;
    bool all = false;
};

class WaveformPictureTest : public ::testing::TestWithParam<std::tuple<PictureState, PictureCase>>
{
protected:
    void SetUp() override { show (window, {}); }
    void TearDown() override { nalvoui::applyThemePalette (nalvoui::ThemeId::amber); }

    static const PictureState& state() { return std::get<0> (GetParam()); }
    static const PictureCase& picture() { return std::get<1> (GetParam()); }
    static std::string fileName() { return std::string ("waveform-") + state().name + "-" + caseName (picture()) + ".png"; }

    /** The case's material and markers in a scene: grains of layer 0 spread over the material
        (a dozen reach outside the trim) and two of another layer that the window does not show. */
    void show (MaterialWaveformWindow& w, const Scene& scene)
    {
        const auto theme = picture().theme;
        nalvoui::applyThemePalette (scene.otherTheme ? (theme == nalvoui::ThemeId::amber ? nalvoui::ThemeId::emerald
                                                                                         : nalvoui::ThemeId::amber)
                                                     : theme);
        w.setBounds (0, 0, scene.width, 132);

        domain::MaterialMarkerState m;
        if (state().markers)
        {
            m.points = { { 0.12, true }, { 0.41, false }, { 0.6, false }, { 0.77, true } };
            m.threshold = 0.4f;
            m.minimumLengthMs = 80.0f;
        }
        w.setHasMaterial (true);
        w.setMaterial (m, material);
        // As the workbench: the peaks come again only with a new material revision.
        if (w.getPeak() == 0.0f || scene.peakGain != 1.0f)
        {
            auto minimum = material->overviewMinimum, maximum = material->overviewMaximum;
            for (size_t i = 0; i < minimum.size(); ++i)
            {
                minimum[i] *= std::pow (scene.peakGain, (float) i / 600.0f);
                maximum[i] *= std::pow (scene.peakGain, (float) i / 600.0f);
            }
            w.setPeaks (minimum, maximum);
        }
        w.setMaterialLength (48001);

        MaterialWaveformWindow::ProbeView probe;
        probe.base = 0.45f;
        probe.live = 0.52f;
        probe.liveLow = 0.3f;
        probe.liveHigh = 0.7f;
        probe.magnify = 0.4f;
        probe.magnifyLow = 0.25f;
        probe.magnifyHigh = 0.6f;
        w.setTrimAndProbe (scene.trimStart, scene.trimEnd, probe);

        store = {};
        store.layerDisplay[0] = { 0.52f + scene.probeOffset, true, scene.probeOffset, 0.0f };
        for (int k = 0; k < scene.grainCount + 2; ++k)
        {
            auto& slot = store.slots[(size_t) k];
            slot.grain.grainId = (std::uint64_t) (k + 1);
            slot.grain.layer = k < scene.grainCount ? 0 : 1;
            slot.grain.position = std::fmod (0.02f + 0.081f * (float) k + scene.grainShift, 1.0f);
            slot.grain.level = 0.2f + 0.065f * (float) k;
            slot.alpha = GrainDisplayStore::maximumAlpha * (0.3f + 0.06f * (float) k);
        }
        w.setGrainDisplay (store, 0);
    }

    /** The window drawn over an opaque backdrop at the case's scale, as the workbench shows it. */
    juce::Image draw (MaterialWaveformWindow& w)
    {
        const float scale = (float) picture().percent / 100.0f;
        juce::Image image (juce::Image::RGB, juce::roundToInt ((float) w.getWidth() * scale),
                           juce::roundToInt ((float) w.getHeight() * scale), false);
        redraw (image, w, w.getLocalBounds());
        return image;
    }

    /** Draws areas of the window again over a picture of it, as its parent does for a repaint. */
    static void redraw (juce::Image& image, MaterialWaveformWindow& w, const juce::RectangleList<int>& areas)
    {
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale ((float) picture().percent / 100.0f));
        g.reduceClipRegion (areas);
        g.fillAll (juce::Colour (0xff2a2d2b));
        w.paintEntireComponent (g, true);
    }

    std::shared_ptr<const PreparedMaterial> material = makeMaterial();
    MaterialWaveformWindow window;
    GrainDisplayStore store;
};
} // namespace

TEST_P (WaveformPictureTest, LooksAsInTheReference)
{
    const auto drawn = draw (window);
    const auto reference = referenceFor (drawn, fileName());
    ASSERT_TRUE (reference.isValid()) << fileName();
    ASSERT_EQ (reference.getBounds(), drawn.getBounds());
    expectCloseToReference (compare (drawn, reference, drawn.getBounds()), fileName());
}

// The window keeps what moves rarely between paints: whatever changed must show as in a
// window that draws the same scene for the first time.
TEST_P (WaveformPictureTest, RedrawAfterAChangeEqualsAFreshDraw)
{
    const std::pair<const char*, Scene> changes[] = {
        { "grains move", { 0.037f } },
        { "probe moves", { 0.0f, 0.06f } },
        { "trim changes", { 0.0f, 0.0f, 0.2f, 0.7f } },
        { "window widens", { 0.0f, 0.0f, 0.05f, 0.92f, 460 } },
        { "peaks change", { 0.0f, 0.0f, 0.05f, 0.92f, 420, 0.3f } },
        { "theme changes", { 0.0f, 0.0f, 0.05f, 0.92f, 420, 1.0f, true } },
    };
    for (const auto& [name, scene] : changes)
    {
        MaterialWaveformWindow kept;
        show (kept, {});
        draw (kept);
        show (kept, scene);
        const auto redrawn = draw (kept);

        MaterialWaveformWindow fresh;
        show (fresh, scene);
        const auto afresh = draw (fresh);
        ASSERT_EQ (redrawn.getBounds(), afresh.getBounds()) << name;
        EXPECT_EQ (compare (redrawn, afresh, afresh.getBounds()).largest, 0) << name;
    }
}

// A frame of moving grains draws again only the columns their marks leave and reach, and
// nothing where the marks stay as they were.
TEST_P (WaveformPictureTest, DrawingTheAreasMovingGrainsMarkedGivesAFreshPicture)
{
    auto* dirty = new DirtyAreas();
    window.setCachedComponentImage (dirty);
    window.setVisible (true);
    auto picture = draw (window);

    enum class Columns { any, few, none };
    struct Frame
    {
        const char* name;
        Scene scene;
        Columns columns;
    };
    const Frame frames[] = {
        { "grains move a little", { 0.004f }, Columns::few },
        { "grains jump", { 0.31f }, Columns::any },
        { "fewer grains", { 0.31f, 0.0f, 0.05f, 0.92f, 420, 1.0f, false, 3 }, Columns::any },
        { "no grains", { 0.31f, 0.0f, 0.05f, 0.92f, 420, 1.0f, false, 0 }, Columns::few },
        { "grains again", { 0.5f }, Columns::any },
        { "grains stay", { 0.5f }, Columns::none },
    };
    const int waveformWidth = window.getLayout().waveform.getWidth();
    for (const auto& [name, scene, columns] : frames)
    {
        dirty->areas.clear();
        dirty->all = false;
        show (window, scene);
        ASSERT_FALSE (dirty->all) << name << ": only the grains changed";
        redraw (picture, window, dirty->areas);

        // Drawing through a smaller clip rounds an antialiased edge by a few levels; a mark
        // left behind, or one missing, is off by tens.
        const auto d = compare (picture, draw (window), picture.getBounds());
        EXPECT_EQ (d.shareOff, 0.0) << name << ": largest difference " << d.largest;

        int width = 0;
        for (const auto& r : dirty->areas)
            width += r.getWidth();
        if (columns == Columns::few)
        {
            EXPECT_LT (width, waveformWidth / 2) << name << ": the frame drew more than the grains moved";
        }
        else if (columns == Columns::none)
        {
            EXPECT_EQ (width, 0) << name << ": the frame drew marks that did not change";
        }
    }
}

INSTANTIATE_TEST_SUITE_P (StatesThemesAndScales, WaveformPictureTest,
                          ::testing::Combine (::testing::Values (PictureState { "markers", true }, PictureState { "unmarked", false }),
                                              ::testing::Values (PictureCase { nalvoui::ThemeId::amber, 100 },
                                                                 PictureCase { nalvoui::ThemeId::amber, 200 },
                                                                 PictureCase { nalvoui::ThemeId::emerald, 100 },
                                                                 PictureCase { nalvoui::ThemeId::emerald, 200 })),
                          [] (const auto& test)
                          {
                              auto name = std::string (std::get<0> (test.param).name) + caseName (std::get<1> (test.param));
                              return name.erase (name.find ('-'), 1);
                          });
} // namespace nalvo::test
