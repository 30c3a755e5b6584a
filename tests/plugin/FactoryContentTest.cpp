// The factory presets, shapes and materials that ship in the bundle, loaded as a user meets them.
#include <gtest/gtest.h>

#include <cmath>

#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "state/LibraryRoots.h"
#include "state/PresetFileController.h"
#include "state/ShapeLibrary.h"
#include "support/TestEnvironment.h"

namespace nalvo
{
namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;

// The shipped sources, read in place. NALVO_FACTORY_SOURCE comes from the build, and SetUp stops
// the test when it does not name a folder.
const juce::File factorySource { NALVO_FACTORY_SOURCE };

juce::Array<juce::File> factoryFiles (const char* pattern)
{
    auto files = factorySource.findChildFiles (juce::File::findFiles, true, pattern);
    files.sort();
    return files;
}

struct Level
{
    float peak = 0.0f;
    bool finite = true;
};

/** Renders about `seconds` of output, with a note on at the start when asked. */
Level render (NalvoAudioProcessor& processor, double seconds, bool withNote)
{
    Level level;
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    // Whole blocks only, rounded down: 1.5 seconds gives 72000 / 512 = 140 blocks and 1.0 second
    // gives 93. The note is never released here, so it is still held when a later call renders.
    for (int b = 0; b < (int) (seconds * rate / block); ++b)
    {
        buffer.clear();
        midi.clear();
        if (withNote && b == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        processor.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < block; ++s)
            {
                const auto v = buffer.getSample (ch, s);
                // One bad sample keeps `finite` false for good. It needs its own flag because
                // std::max leaves the old peak in place when the new value is NaN.
                level.finite = level.finite && std::isfinite (v);
                level.peak = std::max (level.peak, std::abs (v));
            }
    }
    return level;
}

class FactoryContent : public ::testing::Test
{
protected:
    // Copies the shipped content into the test's library root. This has to happen before a
    // processor is built, because the constructor looks for a startup preset there. A failed
    // assertion here keeps the test body from running.
    void SetUp() override
    {
        // With a library root set, the factory root is its "Factory" folder.
        ASSERT_TRUE (factorySource.isDirectory()) << factorySource.getFullPathName();
        factory = domain::getFactoryLibraryRoot();
        ASSERT_TRUE (factory.createDirectory());
        ASSERT_TRUE (factorySource.copyDirectoryTo (factory));
    }

    test::ScopedTestEnvironment environment;
    juce::File factory;
};

TEST_F (FactoryContent, EveryPresetLoadsWithoutNoticesSoundsAndSavesBackUnchanged)
{
    const auto presets = factory.findChildFiles (juce::File::findFiles, true, "*.nvpreset");
    ASSERT_GE (presets.size(), 13);

    for (const auto& file : presets)
    {
        SCOPED_TRACE (file.getRelativePathFrom (factory).toStdString());
        // A new processor for each preset, so material or parameters from the previous file cannot
        // hide a gap in this one.
        NalvoAudioProcessor processor;
        PresetFileController controller (processor);
        juce::String error;
        ASSERT_TRUE (controller.loadPresetFile (file, error)) << error;
        EXPECT_EQ (error, "");
        EXPECT_EQ (processor.takeMissingMediaNotice(), "");
        EXPECT_FALSE (processor.hasMissingMedia());
        EXPECT_EQ (processor.getPresetPresentation().file, file);

        bool anyMaterial = false;
        for (int layer = 0; layer < NalvoAudioProcessor::numLayers; ++layer)
            anyMaterial = anyMaterial || processor.hasMaterial (layer);
        EXPECT_TRUE (anyMaterial);

        // What the instrument writes for the loaded state is the shipped file itself.
        const auto resaved = environment.folder().getChildFile ("library/check").getChildFile (file.getFileName());
        juce::String message;
        // Saved before prepareToPlay and rendering, so that playing cannot influence the bytes
        // compared below.
        ASSERT_TRUE (controller.savePreset (resaved, message)) << message;
        EXPECT_EQ (message, "");
        EXPECT_TRUE (resaved.hasIdenticalContentTo (file)) << "regenerate with scripts/make-factory.sh";

        processor.setPlayConfigDetails (0, 2, rate, block);
        processor.prepareToPlay (rate, block);
        if (processor.getParameterState().getRawParameterValue (params::ids::drone_mode)->load() > 0.5f)
        {
            // The drone check comes first: the next render leaves a note held, after which sound
            // would no longer prove that the drone plays by itself.
            const auto drone = render (processor, 1.0, false);
            EXPECT_GT (drone.peak, 1.0e-3f) << "a drone preset plays without a note";
        }
        const auto played = render (processor, 1.5, true);
        EXPECT_TRUE (played.finite);
        EXPECT_GT (played.peak, 1.0e-2f) << "the preset sounds on a note";
        EXPECT_LT (played.peak, 1.0f) << "a single note does not clip";
        processor.releaseResources();
    }
}

TEST_F (FactoryContent, EveryShapeIsListedAsReadOnlyFactoryContent)
{
    ShapeLibrary shapes (domain::getUserLibraryRoot());
    shapes.refresh();

    const auto files = factoryFiles ("*.nvshape");
    ASSERT_FALSE (files.isEmpty());
    // Equal counts against the source tree show that no file was dropped. Every record must then
    // be factory content, even though the library was opened on the user root.
    ASSERT_EQ (shapes.getRecords().size(), (size_t) files.size()) << "a shape file was not readable";
    for (const auto& record : shapes.getRecords())
    {
        EXPECT_TRUE (record.isFactory) << record.name;
        EXPECT_GE (record.shape.count, 2) << record.name;
    }
}

// The constructor itself loads the startup preset, with no call from the test. The controller made
// here is only used to find which file that should be.
TEST_F (FactoryContent, AFreshInstanceStartsWithTheStartupPreset)
{
    NalvoAudioProcessor processor;
    const auto startup = PresetFileController (processor).findStartupPreset();
    ASSERT_TRUE (startup.existsAsFile());
    EXPECT_EQ (processor.getPresetPresentation().file, startup);
    EXPECT_EQ (processor.takeMissingMediaNotice(), "");

    processor.setPlayConfigDetails (0, 2, rate, block);
    processor.prepareToPlay (rate, block);
    EXPECT_GT (render (processor, 0.5, true).peak, 1.0e-2f);
}
} // namespace
} // namespace nalvo
