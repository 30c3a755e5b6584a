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

class WaveformPictureTest : public ::testing::TestWithParam<std::tuple<PictureState, PictureCase>>
{
protected:
    void SetUp() override
    {
        nalvoui::applyThemePalette (picture().theme);
        window.setBounds (0, 0, 420, 132);

        domain::MaterialMarkerState m;
        if (state().markers)
        {
            m.points = { { 0.12, true }, { 0.41, false }, { 0.6, false }, { 0.77, true } };
            m.threshold = 0.4f;
            m.minimumLengthMs = 80.0f;
        }
        window.setHasMaterial (true);
        window.setMaterial (m, material);
        window.setPeaks (material->overviewMinimum, material->overviewMaximum);
        window.setMaterialLength (48001);

        MaterialWaveformWindow::ProbeView probe;
        probe.base = 0.45f;
        probe.live = 0.52f;
        probe.liveLow = 0.3f;
        probe.liveHigh = 0.7f;
        probe.magnify = 0.4f;
        probe.magnifyLow = 0.25f;
        probe.magnifyHigh = 0.6f;
        window.setTrimAndProbe (0.05f, 0.92f, probe);

        store.layerDisplay[0] = { 0.52f, true, 0.0f, 0.0f };
        showGrains (0.0f);
    }

    void TearDown() override { nalvoui::applyThemePalette (nalvoui::ThemeId::amber); }

    static const PictureState& state() { return std::get<0> (GetParam()); }
    static const PictureCase& picture() { return std::get<1> (GetParam()); }
    static std::string fileName() { return std::string ("waveform-") + state().name + "-" + caseName (picture()) + ".png"; }

    /** A dozen grains of layer 0 spread over the material (one outside the trim), moved by `shift`,
        and two of another layer that the window does not show. */
    void showGrains (float shift)
    {
        store = {};
        store.layerDisplay[0] = { 0.52f, true, 0.0f, 0.0f };
        for (int k = 0; k < 14; ++k)
        {
            auto& slot = store.slots[(size_t) k];
            slot.grain.grainId = (std::uint64_t) (k + 1);
            slot.grain.layer = k < 12 ? 0 : 1;
            slot.grain.position = std::fmod (0.02f + 0.081f * (float) k + shift, 1.0f);
            slot.grain.level = 0.2f + 0.065f * (float) k;
            slot.alpha = GrainDisplayStore::maximumAlpha * (0.3f + 0.06f * (float) k);
        }
        window.setGrainDisplay (store, 0);
    }

    /** The window drawn over an opaque backdrop at the case's scale, as the workbench shows it. */
    juce::Image draw (MaterialWaveformWindow& w)
    {
        const float scale = (float) picture().percent / 100.0f;
        juce::Image image (juce::Image::RGB, juce::roundToInt ((float) w.getWidth() * scale),
                           juce::roundToInt ((float) w.getHeight() * scale), false);
        juce::Graphics g (image);
        g.fillAll (juce::Colour (0xff2a2d2b));
        g.addTransform (juce::AffineTransform::scale (scale));
        w.paintEntireComponent (g, true);
        return image;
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
