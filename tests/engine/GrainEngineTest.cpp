/*
 * Drives a GrainEngine block by block and checks its sound, its voices and grains, and how long it
 * keeps materials. Most tests go through Rig: setLayers() brings in materials, noteOn() and
 * noteOff() bring in notes, and applyBlockSnapshot() hands over the parameters before
 * renderBlock() fills a stretch of the buffer. Results are read back from the collected output,
 * the scheduler's counts or the tail time. The last tests swap materials on one thread while
 * another renders, and check that the rendering side neither allocates nor destroys a material. A
 * replaced material stays in a retired list until releaseRetired() finds it unused.
 */
#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/GrainEngine.h"
#include "engine/PreparedMaterial.h"
#include "support/AllocationCounter.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace nalvo
{
namespace
{
    constexpr double engineRate = 48000.0;

    // Turns the name field of a table entry into the suffix of the test name, for any case struct
    // that has such a field. GoogleTest accepts only letters, digits and underscores there, and no
    // name twice within a table.
    struct CaseName
    {
        template <typename Case>
        std::string operator() (const ::testing::TestParamInfo<Case>& c) const { return c.param.name; }
    };

    // Builds a stereo material by calling sample (channel, frame) for each position.
    domain::MaterialAsset::Ptr makeMaterial (int frames, double sampleRate, const std::function<float (int, int)>& sample)
    {
        domain::MaterialAsset::Ptr material (new domain::MaterialAsset());
        material->buffer.setSize (2, frames);
        material->sampleRate = sampleRate;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                material->buffer.setSample (ch, i, sample (ch, i));

        // The crossings are derived from the buffer's content, so this has to come after the fill.
        material->zeroCrossings = findZeroCrossings (material->buffer, {});
        return material;
    }

    // Both channels carry the same sine. The phase advances by the material's own rate, so 1000 Hz
    // stays 1000 Hz at any sampleRate, and a wrong pitch in the output must come from playback.
    domain::MaterialAsset::Ptr makeSine (double frequency, double sampleRate, double seconds)
    {
        return makeMaterial ((int) (seconds * sampleRate), sampleRate, [=] (int, int i)
        {
            return (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate);
        });
    }

    /** A playable block snapshot: whole material, unity gain, root 60, looping. */
    EngineParameterSnapshot playableSnapshot()
    {
        EngineParameterSnapshot s;
        s.valid = true;

        for (int layer = 0; layer < EngineParameterSnapshot::numLayers; ++layer)
        {
            // The defaults for end, gain and root are 0, which would leave a layer with no gain
            // and a region that ends where the material starts.
            s.end[(size_t) layer] = 1.0f;
            s.gain[(size_t) layer] = 1.0f;
            s.root[(size_t) layer] = 60;
            s.playStyle[(size_t) layer] = 1;
        }

        return s;
    }

    // Fills one layer and leaves the others at their defaults. Two calls with the same pointer
    // give sets that the engine has to treat as equal.
    EngineLayerSet layerSetWith (domain::MaterialAsset::Ptr material, bool audible = true, int layer = 0)
    {
        EngineLayerSet set;
        set.materials[(size_t) layer] = material;
        set.audible[(size_t) layer] = audible;
        return set;
    }

    /** The engine driven the way the processor drives it: a snapshot per block, MIDI between
        stretches, the raw sum written with width and balance applied by the engine. */
    struct Rig
    {
        std::unique_ptr<GrainEngine> engine = std::make_unique<GrainEngine>();
        std::unique_ptr<ModulatorSlotBank> bank = std::make_unique<ModulatorSlotBank>();
        // Tests change this between renders. The engine sees a change only at the next
        // applyBlockSnapshot(), which render() calls before each block.
        EngineParameterSnapshot snapshot = playableSnapshot();
        // The longest block that render() may be given: a larger blockSize would make it copy past
        // the end of these channels.
        juce::AudioBuffer<float> buffer { 2, 4096 };
        // Output of all render() calls so far. A test that wants only the later part clears it
        // first.
        std::vector<float> left, right;

        // The fixed seed makes two rigs with equal calls take the same random choices, which the
        // tests that compare two outputs depend on.
        explicit Rig (double sampleRate = engineRate)
        {
            bank->reset();
            engine->prepare (sampleRate);
            engine->setRandomSeedForTesting (1234);
        }

        // Splits the request into blocks and appends each to left and right. 24000 samples at 512
        // become 46 full blocks and a last one of 448. The blockSize must be above 0, or the loop
        // would not advance.
        void render (int samples, int blockSize = 512)
        {
            while (samples > 0)
            {
                const int n = std::min (samples, blockSize);
                engine->applyBlockSnapshot (snapshot, *bank);
                // With null for both pointers the engine applies width and balance to the buffer
                // itself.
                engine->renderBlock (buffer, 0, n, nullptr, nullptr);
                left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
                right.insert (right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + n);
                samples -= n;
            }
        }

        int activeGrains() const { return engine->getScheduler().getActiveCount(); }
        int freeGrains() const { return engine->getScheduler().getFreeCount(); }
    };

    /** One grain per note from a 1 kHz sine, the settings already taken by the engine. */
    void startSingleGrains (Rig& rig, float fragmentMs, double materialSeconds = 1.0)
    {
        rig.snapshot.single = true;
        rig.snapshot.layers[0].fragmentMs = fragmentMs;
        rig.engine->setLayers (layerSetWith (makeSine (1000.0, engineRate, materialSeconds)));
        // Applied here so that the caller's noteOn() already meets the single mode and the
        // fragment length.
        rig.engine->applyBlockSnapshot (rig.snapshot, *rig.bank);
    }

    // Goertzel filter: the power at one frequency, from a recurrence with two state values instead
    // of a whole transform. Division by count squared makes the result independent of the window
    // length, so a sine of amplitude 1 gives about 0.25. The range first to first + count must lie
    // within x, and count must not be 0.
    double goertzelPower (const std::vector<float>& x, size_t first, size_t count, double frequency, double sampleRate)
    {
        const double k = 2.0 * std::cos (juce::MathConstants<double>::twoPi * frequency / sampleRate);
        double s1 = 0.0, s2 = 0.0;

        for (size_t i = first; i < first + count; ++i)
        {
            const double s = x[i] + k * s1 - s2;
            s2 = s1;
            s1 = s;
        }

        return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double) (count * count);
    }

    // Largest absolute sample, or 0 for an empty vector. A check for silence therefore means
    // something only after a render.
    double peak (const std::vector<float>& x)
    {
        double p = 0.0;

        for (auto v : x)
            p = std::max (p, (double) std::abs (v));

        return p;
    }

    // Writes a mono 24 bit file at half amplitude, so the pitch cases that use it also go through
    // the loader.
    juce::File writeSineWav (const juce::File& folder, double frequency, double sampleRate, double seconds)
    {
        const int frames = (int) (seconds * sampleRate);
        juce::AudioBuffer<float> audio (1, frames);

        for (int i = 0; i < frames; ++i)
            audio.setSample (0, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate));

        auto file = folder.getChildFile ("sine.wav");
        juce::WavAudioFormat wav;
        // The writer owns the stream. Both go when this function returns, which completes the file
        // before the caller opens it.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), sampleRate, 1, 24, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, frames);
        return file;
    }
} // namespace

//==============================================================================
struct PitchCase
{
    const char* name;
    // Rate of the material only. The engine runs at 48 kHz in all cases.
    double materialRate;
    bool fromFile;
    int note;
    // 1000 Hz times 2 to the power of (note - 60) / 12, so note 72 gives 2000 Hz and note 48 gives
    // 500 Hz. The material's rate must not show up in it.
    double expectedHz;
};

class GrainEnginePitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P (GrainEnginePitch, NoteAndMaterialRateSetThePlayedFrequency)
{
    const auto& c = GetParam();
    Rig rig;
    domain::MaterialAsset::Ptr material;
    juce::File folder;

    if (c.fromFile)
    {
        // This only picks an unused name. The folder itself is created in the next step.
        folder = juce::File::createTempFile ("grain-engine");
        ASSERT_TRUE (folder.createDirectory());
        juce::String error;
        auto prepared = PreparedMaterial::loadFromFile (writeSineWav (folder, 1000.0, c.materialRate, 1.0), error, [] { return false; });
        ASSERT_NE (prepared, nullptr) << error;
        // The copied pointer keeps the asset alive when prepared goes out of scope at the end of
        // this branch.
        material = prepared->asset;
    }
    else
    {
        material = makeSine (1000.0, c.materialRate, 1.0);
    }

    rig.engine->setLayers (layerSetWith (material));
    rig.engine->noteOn (c.note, 1.0f, 1);
    rig.render (24000);
    folder.deleteRecursively();

    // Leaves out the first 50 ms, where the sound starts, and measures 0.4 s. That window holds a
    // whole number of cycles of each frequency tested, for example 200 at 500 Hz, so a steady tone
    // does not leak into the other measurements.
    const size_t first = 2400, count = 19200;
    const double atExpected = goertzelPower (rig.left, first, count, c.expectedHz, engineRate);
    // About the power of a sine of amplitude 0.02. Without this floor the comparisons below would
    // say little about a nearly silent output.
    ASSERT_GT (atExpected, 1.0e-4);

    // Typical wrong results are octaves: a 96 kHz file read one frame per output sample would
    // sound at 500 Hz. One percent of the power is a tenth of the amplitude.
    for (const double other : { 500.0, 1000.0, 1500.0, 2000.0, 3000.0, 4000.0 })
    {
        if (other != c.expectedHz)
        {
            EXPECT_LT (goertzelPower (rig.left, first, count, other, engineRate), atExpected * 0.01) << other << " Hz";
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Table, GrainEnginePitch, ::testing::Values (
    PitchCase { "RootNote", 48000.0, false, 60, 1000.0 },
    PitchCase { "OctaveUp", 48000.0, false, 72, 2000.0 },
    PitchCase { "OctaveDown", 48000.0, false, 48, 500.0 },
    PitchCase { "File96kHz", 96000.0, true, 60, 1000.0 },
    PitchCase { "File44k1", 44100.0, true, 60, 1000.0 }),
    CaseName());

//==============================================================================
struct SilenceCase
{
    const char* name;
    int frames;          // 0: no material
    bool audible;
};

class GrainEngineSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P (GrainEngineSilence, NothingPlayableGivesExactSilenceOverStaleData)
{
    const auto& c = GetParam();
    Rig rig;

    if (c.frames > 0)
        rig.engine->setLayers (layerSetWith (makeMaterial (c.frames, engineRate, [] (int, int) { return 0.5f; }), c.audible));

    // A held note and the drone both ask for grains, so the silence can only come from having
    // nothing to play.
    rig.engine->noteOn (60, 1.0f, 1);
    rig.snapshot.droneMode = true;

    for (int block = 0; block < 20; ++block)
    {
        rig.buffer.applyGain (0.0f);
        // Refilled for each block, so a sample that the engine skips shows up as 0.25 and cannot
        // pass for silence.
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (rig.buffer.getWritePointer (ch), 0.25f, rig.buffer.getNumSamples());

        rig.engine->applyBlockSnapshot (rig.snapshot, *rig.bank);
        // Covers samples 100 to 611, which makes 99 and 612 the neighbours checked below.
        rig.engine->renderBlock (rig.buffer, 100, 512, nullptr, nullptr);

        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 100; i < 612; ++i)
                ASSERT_EQ (rig.buffer.getSample (ch, i), 0.0f) << "block " << block << " sample " << i;

            // Outside the stretch the buffer is the caller's.
            EXPECT_EQ (rig.buffer.getSample (ch, 99), 0.25f);
            EXPECT_EQ (rig.buffer.getSample (ch, 612), 0.25f);
        }
    }

    // Silence alone would also fit grains that play at zero level, so the count has to confirm
    // that none was started.
    EXPECT_EQ (rig.activeGrains(), 0);
}

// The last case has audible material with a signal in it, but three frames are too short to be
// played.
INSTANTIATE_TEST_SUITE_P (Table, GrainEngineSilence, ::testing::Values (
    SilenceCase { "NoMaterial", 0, true },
    SilenceCase { "BypassedLayer", 48000, false },
    SilenceCase { "ThreeFrames", 3, true }),
    CaseName());

TEST (GrainEngine, StretchOutsideTheBufferRendersNothing)
{
    Rig rig;
    rig.engine->setLayers (layerSetWith (makeSine (1000.0, engineRate, 1.0)));
    rig.engine->noteOn (60, 1.0f, 1);
    rig.buffer.clear();

    rig.engine->applyBlockSnapshot (rig.snapshot, *rig.bank);
    // A start at the buffer's length and a length of 0 are both empty stretches. Neither may start
    // a grain, although a note is held.
    rig.engine->renderBlock (rig.buffer, rig.buffer.getNumSamples(), 512, nullptr, nullptr);
    rig.engine->renderBlock (rig.buffer, 0, 0, nullptr, nullptr);
    EXPECT_EQ (rig.activeGrains(), 0);

    // A stretch running past the end is cut at the end.
    rig.engine->renderBlock (rig.buffer, rig.buffer.getNumSamples() - 16, 512, nullptr, nullptr);
    // The 16 samples that fit are enough to start the note's first grain. It also shows that the
    // empty calls did not use that grain up.
    EXPECT_EQ (rig.activeGrains(), 1);
}

//==============================================================================
TEST (GrainEngine, MonoBufferReceivesTheLeftOutput)
{
    // Both rigs have the same seed and get the same calls, so their samples can be compared for
    // equality.
    Rig stereo, mono;
    // The right channel is silent, so a mix of both channels would differ from the left output and
    // fail the comparison.
    const auto material = makeMaterial (48000, engineRate, [] (int ch, int i) { return ch == 0 ? 0.8f * std::sin (0.05f * i) : 0.0f; });

    for (auto* rig : { &stereo, &mono })
    {
        rig->engine->setLayers (layerSetWith (material));
        rig->engine->noteOn (60, 1.0f, 1);
        rig->engine->applyBlockSnapshot (rig->snapshot, *rig->bank);
    }

    juce::AudioBuffer<float> one (1, 512);
    stereo.engine->renderBlock (stereo.buffer, 0, 512, nullptr, nullptr);
    mono.engine->renderBlock (one, 0, 512, nullptr, nullptr);

    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (one.getSample (0, i), stereo.buffer.getSample (0, i));

    // Two silent buffers would be equal as well, so there has to be a signal.
    EXPECT_GT (one.getMagnitude (0, 0, 512), 0.0f);
}

// Given a widthPan pointer, the engine leaves the buffer as the raw sum and writes a pair for each
// sample, width at 2 * i and balance at 2 * i + 1, for the caller to apply. With null it applies
// them itself.
TEST (GrainEngine, WidthPanPairsCarryTheSmoothedValuesAndLeaveTheRawSum)
{
    Rig engineApplied, callerApplied;
    const auto material = makeMaterial (48000, engineRate, [] (int ch, int i) { return (ch == 0 ? 0.7f : -0.3f) * std::sin (0.02f * i); });

    for (auto* rig : { &engineApplied, &callerApplied })
    {
        rig->engine->setLayers (layerSetWith (material));
        rig->engine->noteOn (60, 1.0f, 1);
        rig->engine->applyBlockSnapshot (rig->snapshot, *rig->bank);
    }

    // Filled with -1, which none of the expected results contains, so an entry that was not
    // written is noticed.
    std::vector<float> frames (512 * GrainEngine::fxFrameSize, -1.0f), widthPan (1024, -1.0f);
    engineApplied.engine->renderBlock (engineApplied.buffer, 0, 512, nullptr, nullptr);
    callerApplied.engine->renderBlock (callerApplied.buffer, 0, 512, frames.data(), widthPan.data());

    // Width 1 and balance 0 leave the sum as it is.
    for (int i = 0; i < 512; ++i)
    {
        ASSERT_FLOAT_EQ (widthPan[(size_t) (2 * i)], 1.0f);
        ASSERT_FLOAT_EQ (widthPan[(size_t) (2 * i + 1)], 0.0f);

        for (int ch = 0; ch < 2; ++ch)
            ASSERT_NEAR (callerApplied.buffer.getSample (ch, i), engineApplied.buffer.getSample (ch, i), 1.0e-6f);
    }

    for (auto v : frames)
        ASSERT_EQ (v, 0.0f);

    // A new balance ramps over 20 ms.
    callerApplied.snapshot.fracturePan = 1.0f;
    callerApplied.engine->applyBlockSnapshot (callerApplied.snapshot, *callerApplied.bank);
    callerApplied.engine->renderBlock (callerApplied.buffer, 0, 1024 / 2, nullptr, widthPan.data());
    // 512 samples are about 10.7 ms, so the ramp is still under way at the end of the block. Index
    // 1 is the balance of the first sample and 1023 that of the last. A jump straight to the new
    // value would fail the upper limit.
    EXPECT_GT (widthPan[1], 0.0f);
    EXPECT_LT (widthPan[1], 0.1f);
    EXPECT_GT (widthPan[1023], widthPan[1]);
}

//==============================================================================
TEST (GrainEngine, KeyStateFollowsHeldNotesAcrossChannels)
{
    Rig rig;
    auto& keys = rig.engine->getKeyStateBuffer();

    rig.engine->noteOn (64, 0.5f, 1);
    rig.engine->noteOn (64, 0.75f, 2);
    rig.engine->noteOn (64, 1.0f, 2);
    EXPECT_TRUE (keys.latest().keyDown[64]);
    EXPECT_EQ (keys.latest().lastNote, 64);
    EXPECT_FLOAT_EQ (keys.latest().lastVelocity, 1.0f);
    EXPECT_EQ (rig.engine->getNumNoteVoices(), 3);

    // Three voices share this key, one on channel 1 and two on channel 2. A noteOff() takes away
    // one voice of its own channel, and the key stays down until the last one has gone.
    rig.engine->noteOff (64, 2);
    EXPECT_EQ (rig.engine->getNumNoteVoices(), 2);
    rig.engine->noteOff (64, 1);
    EXPECT_TRUE (keys.latest().keyDown[64]);
    rig.engine->noteOff (64, 2);
    EXPECT_FALSE (keys.latest().keyDown[64]);
    EXPECT_EQ (rig.engine->getNumNoteVoices(), 0);

    // Out-of-range input leaves everything as it was.
    rig.engine->noteOn (128, 1.0f, 1);
    rig.engine->noteOn (60, 1.0f, 17);
    rig.engine->noteOff (-1, 1);
    // Note 128, channel 17 and note -1 each lie just outside the ranges 0 to 127 and 1 to 16. The
    // last note is still 64, so the call with the valid note 60 was ignored because of its
    // channel.
    EXPECT_EQ (keys.latest().lastNote, 64);
    EXPECT_EQ (rig.engine->getNumNoteVoices(), 0);
}

TEST (GrainEngine, DroneKeepsPlayingThroughNotesAndStopsWithDroneMode)
{
    Rig rig;
    rig.engine->setLayers (layerSetWith (makeSine (1000.0, engineRate, 1.0)));
    rig.snapshot.droneMode = true;

    // Even a stretch of no samples starts the drone.
    rig.engine->applyBlockSnapshot (rig.snapshot, *rig.bank);
    rig.engine->renderBlock (rig.buffer, 0, 0, nullptr, nullptr);
    ASSERT_EQ (rig.engine->getNumNoteVoices(), 1);
    // The voice exists already, but without samples to render it has no grain yet.
    EXPECT_EQ (rig.activeGrains(), 0);

    rig.render (512);
    ASSERT_EQ (rig.engine->getNumNoteVoices(), 1);
    EXPECT_GT (rig.activeGrains(), 0);
    // Channel 0 is outside the range of MIDI channels, which is how the drone's grains stay apart
    // from those of played notes.
    EXPECT_EQ (rig.engine->getGrain (rig.engine->getScheduler().getActiveGrain (0)).channel, 0);

    rig.engine->noteOn (72, 1.0f, 1);
    // While the drone is on, a note marks its key as down but gets no voice of its own.
    EXPECT_EQ (rig.engine->getNumNoteVoices(), 1);
    EXPECT_TRUE (rig.engine->getKeyStateBuffer().latest().keyDown[72]);

    // Channel messages never stop the drone's grains.
    rig.engine->allNotesOff (1, false);
    EXPECT_GT (rig.activeGrains(), 0);

    // Reaches the engine with the first snapshot inside render(). The scheduler has to drop the
    // drone's schedule along with the voice, or it would go on starting grains.
    rig.snapshot.droneMode = false;
    rig.render (512);
    EXPECT_EQ (rig.engine->getNumNoteVoices(), 0);
    EXPECT_EQ (rig.engine->getScheduler().getActiveNotes(), 0);
}

//==============================================================================
struct AllNotesOffCase
{
    const char* name;
    // True ends the voices but lets their grains play out; false removes the grains too.
    bool releaseOnly;
};

class GrainEngineAllNotesOff : public ::testing::TestWithParam<AllNotesOffCase> {};

TEST_P (GrainEngineAllNotesOff, StopsTheChannelsGrainsOrLetsThemRing)
{
    const auto& c = GetParam();
    Rig rig;
    // Much longer than the 43 ms rendered before the message, so the grains of both channels are
    // still sounding when it arrives.
    rig.snapshot.layers[0].fragmentMs = 400.0f;
    rig.engine->setLayers (layerSetWith (makeSine (1000.0, engineRate, 1.0)));
    rig.engine->noteOn (60, 1.0f, 1);
    rig.engine->noteOn (67, 1.0f, 2);
    rig.render (2048);

    // Goes through the scheduler's active list, where a position leads to an index in the pool,
    // and counts the grains that carry the given channel.
    const auto countOnChannel = [&rig] (int channel)
    {
        int n = 0;
        for (int p = 0; p < rig.activeGrains(); ++p)
            n += rig.engine->getGrain (rig.engine->getScheduler().getActiveGrain (p)).channel == channel ? 1 : 0;
        return n;
    };

    const int onOne = countOnChannel (1);
    ASSERT_GT (onOne, 0);
    ASSERT_GT (countOnChannel (2), 0);

    rig.engine->allNotesOff (1, c.releaseOnly);
    // The voice that is left belongs to channel 2.
    EXPECT_EQ (rig.engine->getNumNoteVoices(), 1);
    EXPECT_EQ (countOnChannel (1), c.releaseOnly ? onOne : 0);
    EXPECT_GT (countOnChannel (2), 0);

    // No new grains for channel 1; the released ones play to their end.
    rig.render (512);
    // An upper limit and not equality, because a released grain may reach its end during this
    // block.
    EXPECT_LE (countOnChannel (1), c.releaseOnly ? onOne : 0);
    // One second outlasts any 400 ms grain, so channel 1 has run out by then, while the held note
    // on channel 2 keeps starting new grains.
    rig.render (48000);
    EXPECT_EQ (countOnChannel (1), 0);
    EXPECT_GT (countOnChannel (2), 0);
}

INSTANTIATE_TEST_SUITE_P (Table, GrainEngineAllNotesOff, ::testing::Values (
    AllNotesOffCase { "AllSoundOff", false },
    AllNotesOffCase { "AllNotesOff", true }),
    CaseName());

TEST (GrainEngine, AllSoundOffSilencesTheChannelAtOnce)
{
    Rig rig;
    rig.snapshot.layers[0].fragmentMs = 200.0f;
    rig.engine->setLayers (layerSetWith (makeSine (1000.0, engineRate, 1.0)));
    rig.engine->noteOn (60, 1.0f, 3);
    // Half of a 200 ms fragment, so a grain is in the middle of its sound when the message comes.
    rig.render (4800);
    ASSERT_GT (peak (rig.left), 0.1);

    rig.engine->allNotesOff (3, false);
    // Keeps only what is rendered after the message. The peak must then be exactly 0, which rules
    // out even a short fade.
    rig.left.clear();
    rig.render (512);
    EXPECT_EQ (peak (rig.left), 0.0);
    EXPECT_EQ (rig.engine->getTailSeconds(), 0.0);
}

TEST (GrainEngine, TailCountsDownToTheLastGrainsEnd)
{
    Rig rig;
    startSingleGrains (rig, 200.0f);
    rig.engine->noteOn (60, 1.0f, 1);
    rig.render (4800);
    // The 200 ms grain has played for 4800 samples or 100 ms, which leaves 0.1 s.
    EXPECT_NEAR (rig.engine->getTailSeconds(), 0.1, 1.0e-3);

    // Brings the total to 9600 samples, the exact length of the grain, so it must have left the
    // pool by the end of this render.
    rig.render (4800);
    EXPECT_EQ (rig.activeGrains(), 0);
    EXPECT_EQ (rig.engine->getTailSeconds(), 0.0);
}

TEST (GrainEngine, UnifiedFragmentShortensPlayingGrainsOnlyWhenItAsksForLess)
{
    for (const float fracture : { 0.0f, -1.0f })
    {
        Rig rig;
        // The material is longer than the 2 s fragment, so its end does not cut the grain short.
        startSingleGrains (rig, 2000.0f, 3.0);
        rig.engine->noteOn (60, 1.0f, 1);
        rig.render (4800);
        // Both cases start from one grain with most of its 2 s still ahead.
        ASSERT_EQ (rig.activeGrains(), 1);

        rig.snapshot.fragmentUnified = true;
        rig.snapshot.fractureFragment = fracture;
        rig.render (960);   // 20 ms: a 5 ms fragment ends within its 3 ms release

        if (fracture == 0.0f)
        {
            EXPECT_EQ (rig.activeGrains(), 1);
            // The grain keeps its own length: 4800 + 960 samples are 0.12 s, so 1.88 s remain.
            EXPECT_NEAR (rig.engine->getTailSeconds(), 2.0 - 0.12, 1.0e-3);
        }
        else
        {
            EXPECT_EQ (rig.activeGrains(), 0);
            EXPECT_EQ (rig.engine->getTailSeconds(), 0.0);
        }
    }
}

TEST (GrainEngine, TheThirtyThirdNoteIsSilent)
{
    Rig rig;
    startSingleGrains (rig, 1000.0f);

    // Notes 30 to 62 are 33 notes for 32 voices. The last one is refused, and no earlier voice is
    // taken away for it.
    for (int note = 30; note < 63; ++note)
        rig.engine->noteOn (note, 1.0f, 1);

    EXPECT_EQ (rig.engine->getNumNoteVoices(), 32);
    // A short stretch is enough, as each voice starts its single grain at once.
    rig.render (64);
    EXPECT_EQ (rig.activeGrains(), 32);

    // Releasing one frees a schedule for the next note.
    rig.engine->noteOff (30, 1);
    rig.engine->noteOn (100, 1.0f, 1);
    EXPECT_EQ (rig.engine->getNumNoteVoices(), 32);
    rig.render (64);
    // The released note 30 gave up its voice, but its grain plays on. Together with the one of
    // note 100 that makes 33 grains for 32 voices.
    EXPECT_EQ (rig.activeGrains(), 33);
}

// Each grain of the pool must be either active or free, whatever happens to notes, modes and
// channels. Random events push the engine into many states, and the sum is checked after each
// block. A grain that was lost or listed twice would break it.
TEST (GrainEngine, GrainPoolNeverLeaks)
{
    Rig rig;
    rig.snapshot.schedulerMode = 1;   // Cloud
    rig.snapshot.density = 1.0f;
    rig.snapshot.materialRandomness = 1.0f;
    rig.snapshot.fractureDrift = 0.5f;

    EngineLayerSet set;
    for (int layer = 0; layer < 3; ++layer)
    {
        set.materials[(size_t) layer] = makeSine (300.0 + 200.0 * layer, engineRate, 0.5);
        set.audible[(size_t) layer] = true;
        rig.snapshot.playStyle[(size_t) layer] = layer;   // one-shot, wrap and ping-pong
        rig.snapshot.layers[(size_t) layer].fragmentMs = 20.0f + 60.0f * layer;
        rig.snapshot.layers[(size_t) layer].fadeOut = 0.2f;
    }
    rig.engine->setLayers (set);

    // A fixed seed, so a failing block number can be reproduced.
    juce::Random random (99);
    bool sawFullPool = false;

    for (int block = 0; block < 200; ++block)
    {
        if (random.nextInt (4) == 0)
            rig.engine->noteOn (random.nextInt (128), random.nextFloat(), 1 + random.nextInt (3));
        // Drawn independently of the notes above, so many of these name a note that is not held
        // and must have no effect on the counts.
        if (random.nextInt (5) == 0)
            rig.engine->noteOff (random.nextInt (128), 1 + random.nextInt (3));
        if (random.nextInt (40) == 0)
            rig.engine->allNotesOff (1 + random.nextInt (3), random.nextBool());
        if (random.nextInt (30) == 0)
            rig.snapshot.droneMode = ! rig.snapshot.droneMode;
        if (random.nextInt (20) == 0)
            rig.snapshot.fragmentUnified = ! rig.snapshot.fragmentUnified;
        if (random.nextInt (25) == 0)
            rig.snapshot.schedulerMode = random.nextInt (4);

        // Between 1 and 700 samples, and the block size of 700 keeps them in one block.
        rig.render (1 + random.nextInt (700), 700);
        ASSERT_EQ (rig.activeGrains() + rig.freeGrains(), GrainEngine::poolSize) << "block " << block;
        // Recorded because the sum matters most when no free grain is left. The test fails if that
        // never happens.
        sawFullPool = sawFullPool || rig.freeGrains() == 0;

        // Counts the alive flags across the whole pool as a second source, to catch a grain whose
        // flag and place in the active list disagree.
        int alive = 0;
        for (int i = 0; i < GrainEngine::poolSize; ++i)
            alive += rig.engine->getGrain (i).alive ? 1 : 0;
        ASSERT_EQ (alive, rig.activeGrains());
    }

    EXPECT_TRUE (sawFullPool);

    // Ends all sources of new grains: held notes on each channel here, the drone just after. The
    // second rendered then outlasts the longest fragment of 140 ms, so the pool must be completely
    // free again.
    for (int channel = 1; channel <= 16; ++channel)
        rig.engine->allNotesOff (channel, true);
    rig.snapshot.droneMode = false;
    rig.snapshot.fragmentUnified = false;
    rig.render (48000, 2048);
    EXPECT_EQ (rig.activeGrains(), 0);
    EXPECT_EQ (rig.freeGrains(), GrainEngine::poolSize);
    EXPECT_EQ (rig.engine->getTailSeconds(), 0.0);
}

//==============================================================================
TEST (GrainEngine, BlockSizeDoesNotChangeTheOutput)
{
    // The position is counted in samples from the start of the whole run, not of a block.
    struct Event { int at; int note; int channel; bool on; };
    // Has to be in order of time, since the loop below only moves forward. Most positions fall
    // inside a block, so each block size splits at different places.
    const std::vector<Event> events {
        { 0, 60, 1, true }, { 3000, 67, 1, true }, { 7777, 72, 2, true }, { 15000, 60, 1, false },
        { 20001, 55, 1, true }, { 26000, 67, 1, false }, { 30000, 72, 2, false },
    };

    EngineLayerSet set;
    set.materials[0] = makeSine (440.0, engineRate, 1.0);
    // A second material with another sample rate and a phase that differs between the channels, so
    // resampling and stereo are part of the comparison.
    set.materials[1] = makeMaterial (30000, 44100.0, [] (int ch, int i) { return std::sin (0.013f * i + ch) * std::sin (0.0007f * i); });
    set.audible = { true, true, false, false, false, false };

    // Unified, tiles end at every 64th sample; otherwise a tile spans up to 512 samples of a block.
    const auto renderWith = [&] (int blockSize, bool unified)
    {
        // A new rig for each run, with the same seed, so no state carries over and only the block
        // size differs.
        Rig rig;
        rig.snapshot.materialRandomness = 0.5f;
        rig.snapshot.fractureDrift = 0.3f;
        rig.snapshot.schedulerMode = 1;
        rig.snapshot.density = 0.8f;
        rig.snapshot.character = 0.8f;
        rig.snapshot.fragmentUnified = unified;
        rig.snapshot.fractureFragment = -0.4f;
        rig.snapshot.fractureWidth = 1.5f;
        rig.snapshot.fracturePan = -0.2f;
        rig.snapshot.layers[0].fadeIn = 0.05f;
        rig.snapshot.layers[1].fadeOut = 0.3f;
        rig.snapshot.playStyle[1] = 2;
        rig.snapshot.probe = { 0.2f, 0.7f, 0, 0, 0, 0 };
        rig.snapshot.magnify = { 0.5f, 0.9f, 0, 0, 0, 0 };
        rig.engine->setLayers (set);

        const int total = 36000;
        size_t next = 0;

        for (int blockStart = 0; blockStart < total; blockStart += blockSize)
        {
            const int n = std::min (blockSize, total - blockStart);
            rig.engine->applyBlockSnapshot (rig.snapshot, *rig.bank);
            int done = 0;

            while (done < n)
            {
                int until = n;
                // Render only up to the next event. With blocks of 512, the event at 3000 falls
                // into the block that starts at 2560, so 440 samples are rendered before the note
                // and 72 after it.
                if (next < events.size() && events[next].at < blockStart + n)
                    until = events[next].at - blockStart;

                // An event at the very start of a block leaves nothing to render before it.
                if (until > done)
                {
                    rig.engine->renderBlock (rig.buffer, done, until - done, nullptr, nullptr);
                    done = until;
                }

                // Takes all events due at this position, including one that falls exactly on the
                // end of the block.
                while (next < events.size() && events[next].at == blockStart + done)
                {
                    const auto& e = events[next++];
                    if (e.on)
                        rig.engine->noteOn (e.note, 0.9f, e.channel);
                    else
                        rig.engine->noteOff (e.note, e.channel);
                }
            }

            // Copied once the block is complete, as its stretches were all written into the same
            // buffer.
            rig.left.insert (rig.left.end(), rig.buffer.getReadPointer (0), rig.buffer.getReadPointer (0) + n);
            rig.right.insert (rig.right.end(), rig.buffer.getReadPointer (1), rig.buffer.getReadPointer (1) + n);
        }

        return std::make_pair (rig.left, rig.right);
    };

    for (const bool unified : { true, false })
    {
        const auto reference = renderWith (512, unified);
        // Two silent runs would agree as well, so the reference must have a signal.
        ASSERT_GT (peak (reference.first), 0.1);

        // 32 is shorter than a 64 sample tile, 2048 is longer than the 512 sample limit, and 333
        // is a multiple of neither.
        for (const int blockSize : { 32, 2048, 333 })
        {
            const auto other = renderWith (blockSize, unified);
            ASSERT_EQ (other.first.size(), reference.first.size());

            // Largest difference over both channels. A small one is accepted, so equality to the
            // last bit is not required.
            double worst = 0.0;
            for (size_t i = 0; i < reference.first.size(); ++i)
                worst = std::max ({ worst, (double) std::abs (other.first[i] - reference.first[i]),
                                    (double) std::abs (other.second[i] - reference.second[i]) });

            EXPECT_LT (worst, 1.0e-4) << "block size " << blockSize << " unified " << unified;
        }
    }
}

//==============================================================================
namespace
{
    /** Where materials were destroyed. */
    struct DestructionLog
    {
        // All fields are atomic because a material may be destroyed on any thread while another
        // one reads the log.
        std::atomic<std::thread::id> last {};
        // The thread that must not destroy materials. The default id belongs to no running thread,
        // so nothing is counted against it until a test sets it.
        std::atomic<std::thread::id> forbidden {};
        std::atomic<int> count { 0 };
        std::atomic<int> onForbiddenThread { 0 };
    };

    // Reports its own destruction. It keeps only a reference to the log, so the log must outlive
    // each material: the tests declare it before the Rig, which is therefore destroyed first.
    struct TrackedMaterial : domain::MaterialAsset
    {
        explicit TrackedMaterial (DestructionLog& l) : log (l) {}

        ~TrackedMaterial() override
        {
            const auto here = std::this_thread::get_id();
            log.last = here;
            log.count.fetch_add (1);

            if (here == log.forbidden.load())
                log.onForbiddenThread.fetch_add (1);
        }

        DestructionLog& log;
    };

    // The frequency is in radians per frame: 0.05 at 48 kHz is about 382 Hz. The material is half
    // a second long.
    domain::MaterialAsset::Ptr makeTracked (DestructionLog& log, float frequency)
    {
        domain::MaterialAsset::Ptr material (new TrackedMaterial (log));
        material->buffer.setSize (2, 24000);
        material->sampleRate = engineRate;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 24000; ++i)
                material->buffer.setSample (ch, i, std::sin (frequency * (float) i));

        material->zeroCrossings = findZeroCrossings (material->buffer, {});
        return material;
    }
} // namespace

TEST (GrainEngineMaterials, ReplacedMaterialLivesUntilNoGrainPlaysItAndDiesInReleaseRetired)
{
    DestructionLog log;
    Rig rig;
    rig.snapshot.layers[0].fragmentMs = 500.0f;
    // The test keeps no pointer of its own, so the engine and its grains decide how long the
    // material lives.
    rig.engine->setLayers (layerSetWith (makeTracked (log, 0.05f)));
    rig.engine->noteOn (60, 1.0f, 1);
    rig.render (1024);
    ASSERT_GT (rig.activeGrains(), 0);

    rig.engine->setLayers (layerSetWith (makeTracked (log, 0.07f)));
    EXPECT_EQ (rig.engine->getNumRetiredMaterials(), 1);
    // Stops new grains, while those already playing have most of their 500 ms left. The render
    // after it lets the audio side take over the new set.
    rig.engine->noteOff (60, 1);
    rig.render (512);

    // The audio copy holds the new material now, but the old one still sounds in its grains.
    rig.engine->releaseRetired();
    EXPECT_EQ (log.count.load(), 0);
    EXPECT_EQ (rig.engine->getNumRetiredMaterials(), 1);

    // Long enough for each 500 ms grain to end. From here on nothing plays the old material, but
    // it must wait for releaseRetired().
    rig.render (48000);
    ASSERT_EQ (rig.activeGrains(), 0);
    EXPECT_EQ (log.count.load(), 0) << "rendering must never free a material";

    rig.engine->releaseRetired();
    // Only the replaced material has gone. The new one is still in the engine's set.
    EXPECT_EQ (log.count.load(), 1);
    EXPECT_EQ (log.last.load(), std::this_thread::get_id());
    EXPECT_EQ (rig.engine->getNumRetiredMaterials(), 0);
}

TEST (GrainEngineMaterials, SettingAnEqualSetPublishesNothingAndResetsNoTrigger)
{
    Rig rig;
    const auto material = makeSine (1000.0, engineRate, 1.0);
    rig.engine->setLayers (layerSetWith (material));
    rig.engine->noteOn (60, 1.0f, 1);
    rig.render (512);

    LayerTrigger trigger;
    std::int32_t count = 0;
    ASSERT_TRUE (rig.engine->getLayerTriggerInfo (0, trigger, count));
    ASSERT_GT (count, 0);

    // A newly built set with the same material counts as equal. If it did not, the count would
    // start again and a material would be retired.
    rig.engine->setLayers (layerSetWith (material));
    std::int32_t again = 0;
    EXPECT_TRUE (rig.engine->getLayerTriggerInfo (0, trigger, again));
    EXPECT_EQ (again, count);
    EXPECT_EQ (rig.engine->getNumRetiredMaterials(), 0);

    // A marker change alone is a new set, but keeps the material and its triggers.
    auto withMarkers = layerSetWith (material);
    withMarkers.markers.layers[0].count = 1;
    withMarkers.markers.layers[0].positions[0] = 0.5;
    rig.engine->setLayers (withMarkers);
    EXPECT_TRUE (rig.engine->getLayerTriggerInfo (0, trigger, again));
    EXPECT_EQ (again, count);

    // A new material starts the layer's triggers again.
    rig.engine->setLayers (layerSetWith (makeSine (500.0, engineRate, 1.0)));
    // False means that the layer has no trigger to show, and the record handed back then holds
    // position -1.
    EXPECT_FALSE (rig.engine->getLayerTriggerInfo (0, trigger, again));
    EXPECT_EQ (trigger.position, -1.0f);
    // Layers run from 0 to 5, so 6 is the first index outside.
    EXPECT_FALSE (rig.engine->getLayerTriggerInfo (6, trigger, again));
}

TEST (GrainEngineThreads, RenderingNeverAllocatesWhileMaterialsAreSwapped)
{
    Rig rig;
    // This vector holds a reference to each material for the whole test, so swapping them never
    // destroys one.
    std::vector<domain::MaterialAsset::Ptr> materials { makeSine (300.0, engineRate, 0.25), makeSine (700.0, 44100.0, 0.25),
                                                        makeSine (1100.0, 96000.0, 0.25) };
    rig.engine->setLayers (layerSetWith (materials[0]));
    rig.snapshot.schedulerMode = 1;
    rig.snapshot.density = 0.9f;
    rig.snapshot.materialRandomness = 1.0f;

    std::atomic<bool> running { true };
    std::atomic<int> swaps { 0 };

    std::thread messageThread ([&]
    {
        for (int i = 0; running.load(); ++i)
        {
            // Each round differs from the one before, so setLayers() always has something to
            // publish. Round 5 gives layer 0 the third material, makes only layer 1 audible, and
            // sets two markers with the lock on.
            EngineLayerSet set;
            for (int layer = 0; layer < 3; ++layer)
            {
                set.materials[(size_t) layer] = materials[(size_t) ((i + layer) % 3)];
                set.audible[(size_t) layer] = ((i >> layer) & 1) == 0;
            }
            set.markers.layers[0].count = i % 3;
            set.markers.layers[0].positions = { 0.25, 0.5 };
            set.markers.layers[0].fragmentLock = (i & 4) != 0;

            rig.engine->setLayers (set);
            {
                // Rendering goes on in the other thread, so releaseRetired() runs under the
                // engine's lock. The inner block gives the lock back before the thread yields.
                const juce::ScopedLock sl (rig.engine->getLock());
                rig.engine->releaseRetired();
            }
            swaps.fetch_add (1);
            std::this_thread::yield();
        }
    });

    juce::Random random (5);
    long allocations = 0;

    // Continues past 200 blocks until 20 swaps have happened. Otherwise a slow start of the other
    // thread could let the test pass with hardly any overlap.
    for (int block = 0; block < 200 || swaps.load() < 20; ++block)
    {
        if (block % 50 == 10)
            rig.snapshot.droneMode = ! rig.snapshot.droneMode;

        // Covers everything the audio side calls during a block, notes included. The assertion
        // stays outside, so that its own work is not counted.
        allocations += test::countAllocations ([&]
        {
            rig.engine->applyBlockSnapshot (rig.snapshot, *rig.bank);

            if (random.nextInt (3) == 0)
                rig.engine->noteOn (40 + random.nextInt (40), 0.8f, 1 + random.nextInt (2));
            if (random.nextInt (3) == 0)
                rig.engine->noteOff (40 + random.nextInt (40), 1 + random.nextInt (2));
            if (block % 97 == 0)
                rig.engine->allNotesOff (1, false);

            rig.engine->renderBlock (rig.buffer, 0, 256, nullptr, nullptr);
        });

        ASSERT_EQ (rig.activeGrains() + rig.freeGrains(), GrainEngine::poolSize);
    }

    running = false;
    // The thread uses the rig and the materials, so it must have ended before they go out of
    // scope.
    messageThread.join();
    EXPECT_EQ (allocations, 0);
}

TEST (GrainEngineThreads, MaterialSwapsAgainstRenderingFreeOnlyOnTheMessageThread)
{
    DestructionLog log;
    std::atomic<bool> running { true };
    Rig rig;
    rig.snapshot.schedulerMode = 1;
    rig.snapshot.density = 0.8f;
    rig.snapshot.layers[0].fragmentMs = 30.0f;
    rig.snapshot.droneMode = true;
    rig.engine->setLayers (layerSetWith (makeTracked (log, 0.03f)));

    std::atomic<bool> audioStarted { false };
    std::thread audioThread ([&]
    {
        // Set before audioStarted, and the main thread waits for that flag, so no swap can happen
        // while the forbidden thread is still unknown.
        log.forbidden = std::this_thread::get_id();
        audioStarted = true;
        std::vector<float> frames (256 * GrainEngine::fxFrameSize);
        std::vector<float> widthPan (512);

        while (running.load())
        {
            rig.engine->applyBlockSnapshot (rig.snapshot, *rig.bank);
            rig.engine->renderBlock (rig.buffer, 0, 256, frames.data(), widthPan.data());
            // A note that starts and ends between two blocks, so voices change as well as
            // materials.
            rig.engine->noteOn (60, 1.0f, 1);
            rig.engine->noteOff (60, 1);
        }
    });

    while (! audioStarted.load())
        std::this_thread::yield();

    const auto start = juce::Time::getMillisecondCounterHiRes();
    int made = 1;

    for (int i = 0; i < 200; ++i)
    {
        // The engine gets a material that exists nowhere else once set goes out of scope. Layers 0
        // and 1 take turns, and in every fifth round the layer is not audible.
        auto set = layerSetWith (makeTracked (log, 0.02f + 0.001f * (float) i), (i % 5) != 0, i % 2);
        ++made;   // counted as soon as it exists: the time limit may end the loop right after
        set.markers.layers[0].count = i % 2;
        rig.engine->setLayers (set);

        {
            const juce::ScopedLock sl (rig.engine->getLock());
            rig.engine->releaseRetired();
        }

        // Gives the audio thread time to pick up some of the sets, so that materials are replaced
        // while they are in use.
        std::this_thread::sleep_for (std::chrono::microseconds (200));

        if (juce::Time::getMillisecondCounterHiRes() - start > 2000.0)
            break;
    }

    running = false;
    audioThread.join();

    // Drop what the engine still retired: all on this thread.
    rig.engine->setLayers (EngineLayerSet {});
    // Comes after the join, so no other thread uses the engine any more.
    rig.engine->reset();

    // The empty stretch gives the audio side a chance to take the empty set, and only then can the
    // release let go of the old one. Three rounds are the limit, so a material that stays behind
    // fails the check below instead of hanging the test.
    for (int i = 0; i < 3 && rig.engine->getNumRetiredMaterials() > 0; ++i)
    {
        rig.engine->renderBlock (rig.buffer, 0, 0, nullptr, nullptr);
        const juce::ScopedLock sl (rig.engine->getLock());
        rig.engine->releaseRetired();
    }

    EXPECT_EQ (rig.engine->getNumRetiredMaterials(), 0);
    // made starts at 1 for the material set before the loop, so this asks for each material to be
    // destroyed exactly once.
    EXPECT_EQ (log.count.load(), made);
    EXPECT_EQ (log.onForbiddenThread.load(), 0);
}
} // namespace nalvo
