/*
 * Gives the material tests a processor in a temporary environment and the means to fill its
 * layers. Slots can be built in memory and installed directly, or WAV files written for the real
 * loading path. Loads report through a recorder while the test runs the message loop until the
 * result arrives.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include <juce_audio_formats/juce_audio_formats.h>

#include "plugin/NalvoAudioProcessor.h"
#include "support/TestEnvironment.h"

namespace nalvo::test
{
/** A material held in memory: two channels of silence, no file behind it. */
inline std::shared_ptr<const PreparedMaterial> makeMaterial (int frames = 64)
{
    auto material = std::make_shared<PreparedMaterial>();
    material->asset = new domain::MaterialAsset();
    // Resizing does not promise zeroed samples, so the clear below is what makes the silence.
    material->asset->buffer.setSize (2, frames);
    material->asset->buffer.clear();
    return material;
}

/** A short stereo sine written as a WAV file. */
inline juce::File writeWav (const juce::File& folder, const juce::String& name, double seconds = 0.05)
{
    auto file = folder.getChildFile (name);
    file.getParentDirectory().createDirectory();
    // A file output stream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer takes over the stream. Both are released on return, which completes the file
    // before the caller reads it.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 16, {}, 0));
    juce::AudioBuffer<float> buffer (2, (int) (44100.0 * seconds));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            buffer.setSample (c, i, 0.5f * (float) std::sin (0.05 * i));
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    return file;
}

// The default argument is evaluated anew for each call, so slots built without a material do not
// share one. Each call also makes its own file object, even for equal paths.
inline MaterialSlot loadedSlot (const juce::File& file, std::shared_ptr<const PreparedMaterial> material = makeMaterial())
{
    MaterialSlot slot;
    slot.material = std::move (material);
    slot.sourceFile = std::make_shared<juce::File> (file);
    slot.displayName = file.getFileName();
    return slot;
}

/** A layer whose stored reference could not be loaded. */
inline MaterialSlot missingSlot (const juce::String& path)
{
    MaterialSlot slot;
    slot.hasReference = true;
    slot.path = path;
    slot.displayName = juce::File (path).getFileName();
    return slot;
}

/** What a load's completion received. */
struct LoadOutcome
{
    std::optional<NalvoAudioProcessor::PreparationResult> result;
    juce::String message;

    // The callback keeps a pointer to this object, which must therefore stay in place until the
    // load has reported.
    NalvoAudioProcessor::PreparationCompletion recorder()
    {
        return [this] (NalvoAudioProcessor::PreparationResult r, const juce::String& m)
        {
            result = r;
            message = m;
        };
    }
};

/** Runs the message loop until the condition holds or about ten seconds pass. */
template <typename Condition>
bool pumpUntil (Condition&& done)
{
    // 1000 turns of 10 ms each. The condition is tested once more at the end, so a result from the
    // last turn still counts.
    for (int i = 0; i < 1000 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    return done();
}

class MaterialFixture : public ::testing::Test
{
protected:
    /** Puts slots into layers directly, as an undo step would, without recording anything. */
    void install (std::initializer_list<std::pair<int, MaterialSlot>> slots)
    {
        MaterialStateSnapshot snapshot;
        // Copies the current playback states first, so layers not named in the list keep theirs.
        for (int i = 0; i < 6; ++i)
            snapshot.playbackStates[(size_t) i] = processor->getMaterialSlot (i).playbackState;
        for (const auto& [layer, slot] : slots)
        {
            snapshot.included[(size_t) layer] = true;
            snapshot.slots[(size_t) layer] = slot;
            snapshot.playbackStates[(size_t) layer] = slot.playbackState;
        }
        processor->applyMaterialState (snapshot, false);
    }

    std::array<int, 6> states() const
    {
        std::array<int, 6> result {};
        for (int i = 0; i < 6; ++i)
            result[(size_t) i] = processor->getPlaybackState (i);
        return result;
    }

    juce::UndoManager& history() { return *processor->getParameterState().undoManager; }

    juce::File file (const juce::String& name) const { return environment.folder().getChildFile (name); }

    // Declared before the processor so that it is set up first and torn down last; the processor
    // lives entirely inside it.
    ScopedTestEnvironment environment;
    std::unique_ptr<NalvoAudioProcessor> processor = std::make_unique<NalvoAudioProcessor>();
};
} // namespace nalvo::test
