#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "plugin/NalvoAudioProcessor.h"
#include "state/MaterialFixture.h"
#include "support/AllocationCounter.h"
#include "support/TestEnvironment.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"

// The live displays run at the display rate: neither the frame refresh that feeds them nor
// their paint may touch the heap once the first frame has sized their buffers.
namespace nalvo::test
{
namespace
{
struct LargeDisplayEditor : NalvoAudioProcessorEditor
{
    using NalvoAudioProcessorEditor::NalvoAudioProcessorEditor;
    juce::Rectangle<float> getUsableDisplayArea() const override { return { 0.0f, 0.0f, 4000.0f, 3000.0f }; }
};

class LiveDisplayAllocationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        editor = std::make_unique<LargeDisplayEditor> (*processor);
        // Layer 0 (the selected one) plays solo, so the frame also pulses its light; layer 3
        // is loaded, so the sprites spread over two sectors.
        MaterialStateSnapshot snapshot;
        for (int layer : { 0, 3 })
        {
            snapshot.included[(size_t) layer] = true;
            snapshot.slots[(size_t) layer] = loadedSlot (environment.folder().getChildFile ("m.wav"), makeMaterial (96000));
        }
        snapshot.slots[0].playbackState = MaterialSlot::solo;
        snapshot.playbackStates[0] = MaterialSlot::solo;
        processor->applyMaterialState (snapshot, false);
        processor->prepareToPlay (48000.0, 512);

        editor->refreshMaterialSlots();
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    }

    void TearDown() override
    {
        editor.reset();
        processor->releaseResources();
        processor.reset();
    }

    /** A few blocks of audio, then one display frame; returns the frame's allocations. */
    long playAndRefresh()
    {
        for (int block = 0; block < 4; ++block)
        {
            processor->processBlock (buffer, midi);
            midi.clear();
        }

        // A display frame's work, as the frame callback runs it on a shown window.
        frameTime += 1.0 / 60.0;
        return countAllocations ([this]
        {
            editor->refreshMetersAndModulation();
            editor->refreshControlPanelViews (frameTime);
            editor->refreshPerformanceView();
        });
    }

    ScopedTestEnvironment environment;
    std::unique_ptr<NalvoAudioProcessor> processor = std::make_unique<NalvoAudioProcessor>();
    std::unique_ptr<LargeDisplayEditor> editor;
    juce::AudioBuffer<float> buffer { 2, 512 };
    juce::MidiBuffer midi;
    double frameTime = 1000.0;
};
} // namespace

TEST_F (LiveDisplayAllocationTest, RefreshFramesWhilePlayingAllocateNothing)
{
    auto& cloud = editor->getPerformancePanel()->getGrainCloudPanel().cloudView;
    const int firstSprite = cloud.getNextSprite();

    // The first frames may size the displays' buffers.
    for (int frame = 0; frame < 10; ++frame)
        playAndRefresh();

    long allocations = 0;
    for (int frame = 0; frame < 60; ++frame)
        allocations += playAndRefresh();

    EXPECT_EQ (allocations, 0);
    EXPECT_NE (cloud.getNextSprite(), firstSprite) << "no grain reached the cloud, so the frames fed no sprite";
    EXPECT_EQ (editor->getControlPanel()->getWorkbench().ornament.getPlaybackState(), MaterialSlot::solo);
}

TEST_F (LiveDisplayAllocationTest, LiveDisplaysPaintWithoutTheHeap)
{
    auto& cloudPanel = editor->getPerformancePanel()->getGrainCloudPanel();
    auto& modulation = editor->getControlPanel()->getModEnginePanel();
    // The fixture's material is silent: the waveform window gets an overview of its own.
    auto& waveform = editor->getControlPanel()->getWorkbench().waveformWindow;
    std::vector<float> low (256), high (256);
    for (size_t i = 0; i < low.size(); ++i)
        high[i] = -(low[i] = -0.8f * std::abs (std::sin (0.05f * (float) i)));
    waveform.setPeaks (low, high);

    struct Display
    {
        const char* name;
        juce::Component& component;
        bool overChildren = false;   // what it draws over its children, repainted with them
    };
    const Display displays[] {
        { "grain cloud", cloudPanel.cloudView },
        { "grain cloud dot", cloudPanel.cloudView.getHandle() },
        { "grain cloud frame", cloudPanel, true },
        { "shape view", modulation.getShapeView() },
        { "random view", modulation.getRandomView() },
        { "key inputs", modulation.getMacroView().getInputs() },
        { "waveform window", waveform },
    };

    for (int frame = 0; frame < 10; ++frame)
        playAndRefresh();

    for (const float scale : { 1.0f, 2.0f })
        for (const auto& display : displays)
        {
            auto& c = display.component;
            ASSERT_FALSE (c.getBounds().isEmpty()) << display.name;
            juce::Image image (juce::Image::ARGB, (int) std::ceil ((float) c.getWidth() * scale),
                               (int) std::ceil ((float) c.getHeight() * scale), true);
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale (scale));
            const auto paint = [&]
            {
                if (display.overChildren)
                    c.paintOverChildren (g);
                else
                    c.paint (g);
            };

            // The first paint at a size may build the display's layers.
            paint();
            playAndRefresh();
            EXPECT_EQ (countAllocations (paint), 0) << display.name << " at " << scale * 100.0f << " %";
        }

    EXPECT_TRUE (std::any_of (cloudPanel.cloudView.getSprites().begin(), cloudPanel.cloudView.getSprites().end(),
                              [] (const auto& sprite) { return sprite.alive; }))
        << "the cloud painted no sprite";
    EXPECT_TRUE (waveform.getHasMaterial()) << "the waveform window painted no waveform";
    EXPECT_GT (waveform.getPeak(), 0.0f);
    EXPECT_TRUE (waveform.grainsShown) << "the waveform window painted no grain";
}
} // namespace nalvo::test

namespace nalvo::test
{
namespace
{
/** The allocations of a component's paint (of the area, or all of it) on a software picture
    at a pixel scale, after a first paint that may build its caches and what runs between. */
long paintAllocations (juce::Component& component, float scale, juce::Rectangle<int> area = {},
                       const std::function<void()>& betweenPaints = {})
{
    juce::Image image (juce::Image::RGB, juce::roundToInt ((float) component.getWidth() * scale),
                       juce::roundToInt ((float) component.getHeight() * scale), true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (scale));

    if (! area.isEmpty())
        g.reduceClipRegion (area);

    component.paint (g);

    if (betweenPaints)
        betweenPaints();

    return countAllocations ([&] { component.paint (g); });
}
} // namespace

TEST_F (LiveDisplayAllocationTest, MetersPaintWithoutAllocating)
{
    auto& output = editor->getPerformancePanel()->getGrainCloudPanel().outputMeter;
    auto& compressor = editor->getControlPanel()->getFxPanel().compressorPanel.meter;
    compressor.enableButton.setToggleState (true, juce::dontSendNotification);

    // Lit dots up to the clip light, and a reduction bar.
    for (auto* meter : { &output, &compressor })
        for (float scale : { 1.0f, 2.0f })
        {
            meter->setLevels (1.2f, 0.4f, 6.0f, juce::Time::getMillisecondCounterHiRes());
            EXPECT_EQ (paintAllocations (*meter, scale), 0) << meter->getName() << " at " << scale;
        }
}
} // namespace nalvo::test

namespace nalvo::test
{
TEST_F (LiveDisplayAllocationTest, SelectorAndLayerPlatePaintWithoutAllocating)
{
    auto& selector = editor->getPerformancePanel()->getSelectorPanel();
    auto& ornament = editor->getControlPanel()->getWorkbench().ornament;

    for (int frame = 0; frame < 10; ++frame)
        playAndRefresh();

    // A lit light and a flash ring beside the solo pulse, over a scheduler arc that shows dots.
    selector.flashLayer (0, 400.0, juce::Time::getMillisecondCounterHiRes());
    ASSERT_GT (selector.getLedLevel (0), 0.5f);
    ASSERT_TRUE (std::any_of (selector.getSchedulerDots().begin(), selector.getSchedulerDots().end(),
                              [] (float dot) { return dot > 0.05f; }));
    ASSERT_EQ (selector.getLayerStates()[0], MaterialSlot::solo);

    struct Case
    {
        const char* name;
        juce::Component& component;
        juce::Rectangle<int> area;   // empty: all of it
    };
    const Case cases[] {
        { "selector", selector, {} },
        { "selector light", selector, selector.slotRepaintArea (0) },
        { "layer plate", ornament, {} },
    };

    for (const auto& c : cases)
        for (float scale : { 1.0f, 2.0f })
            // A frame between the paints moves the lights.
            EXPECT_EQ (paintAllocations (c.component, scale, c.area, [this] { playAndRefresh(); }), 0) << c.name << " at " << scale;

    EXPECT_GT (selector.getLedLevel (0), 0.02f) << "the light went out before it was painted";
}
} // namespace nalvo::test
