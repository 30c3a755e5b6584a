// The processor as a host drives it: a material loaded into a layer, notes in, sound out.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <juce_audio_formats/juce_audio_formats.h>

#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"
#include "support/AllocationCounter.h"
#include "support/TestEnvironment.h"

namespace nalvo
{
namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;

juce::File writeSine (const juce::File& folder, double frequency, double sampleRate, double seconds)
{
    auto file = folder.getChildFile ("sine.wav");
    // A juce::FileOutputStream adds to the end of an existing file, and the name is the same on
    // each call, so an old file has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer owns the stream and completes the file when it is destroyed on return, so the
    // caller receives a finished WAV.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), sampleRate, 2, 24, {}, 0));
    juce::AudioBuffer<float> buffer (2, (int) (sampleRate * seconds));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const auto v = (float) (0.8 * std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate));
        buffer.setSample (0, i, v);
        buffer.setSample (1, i, v);
    }
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    return file;
}

class ProcessorSound : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = std::make_unique<NalvoAudioProcessor>();
        processor->prepareToPlay (rate, block);
    }

    // Loading is asynchronous and reports on the message loop, so the loop is pumped in 20 ms
    // steps for up to 200 rounds, about 4 seconds.
    void load (const juce::File& file)
    {
        std::optional<NalvoAudioProcessor::PreparationResult> outcome;
        juce::String message;
        processor->loadMaterialFilesAsync (0, { file }, [&] (NalvoAudioProcessor::PreparationResult r, const juce::String& m)
        {
            outcome = r;
            message = m;
        });
        for (int i = 0; i < 200 && ! outcome.has_value(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        // An empty outcome does not equal `applied`, so running out of time fails here just like a
        // refused file.
        ASSERT_TRUE (outcome == NalvoAudioProcessor::PreparationResult::applied) << message;
    }

    void setReal (const char* id, float v)
    {
        auto* p = processor->getParameterState().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (v));
    }

    /** Renders blocks with a note-on at the start; returns the left channel. */
    std::vector<float> render (int blocks, int noteOnBlock = 0, int noteOffBlock = -1,
                               const std::function<void (int)>& beforeBlock = {})
    {
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            // Runs directly before the block is processed, so a parameter set for block b is in
            // place from sample b * 256 of the result.
            if (beforeBlock)
                beforeBlock (b);
            buffer.clear();
            midi.clear();
            if (b == noteOnBlock)
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
            // The default of -1 never matches a block number, which leaves the note held to the
            // end.
            if (b == noteOffBlock)
                midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
            processor->processBlock (buffer, midi);
            for (int i = 0; i < block; ++i)
                out.push_back (buffer.getSample (0, i));
        }
        return out;
    }

    static double rms (const std::vector<float>& x, size_t from, size_t to)
    {
        double sum = 0.0;
        for (auto i = from; i < to; ++i)
            sum += (double) x[i] * x[i];
        // Covers from up to but not including to. The lower limit of 1 makes an empty range give 0
        // instead of dividing by zero.
        return std::sqrt (sum / (double) std::max<size_t> (1, to - from));
    }

    test::ScopedTestEnvironment environment;
    std::unique_ptr<NalvoAudioProcessor> processor;
};

TEST_F (ProcessorSound, HeldNoteWithMaterialIsHeardAtItsPitch)
{
    load (writeSine (environment.folder(), 1000.0, rate, 2.0));
    // 200 blocks are 51200 samples, a little over a second, so the 2-second material is longer
    // than the render. Only the second half is measured, after the note has settled.
    const auto out = render (200);

    const auto level = rms (out, out.size() / 2, out.size());
    EXPECT_GT (level, 0.01);

    // Upward zero crossings of a 1 kHz tone: about 1000 a second.
    int crossings = 0;
    for (size_t i = out.size() / 2 + 1; i < out.size(); ++i)
        if (out[i - 1] < 0.0f && out[i] >= 0.0f)
            ++crossings;
    // The half measured is 25600 samples or 0.533 seconds, so about 533 crossings are expected for
    // 1 kHz.
    const auto seconds = (double) (out.size() / 2) / rate;
    EXPECT_NEAR (crossings / seconds, 1000.0, 100.0);

    for (auto v : out)
        ASSERT_TRUE (std::isfinite (v));
}

TEST_F (ProcessorSound, NoMaterialIsExactSilence)
{
    const auto out = render (40);
    // Exact zero, not just a low level: without material there may be no noise or offset left in
    // the output.
    for (auto v : out)
        ASSERT_EQ (v, 0.0f);
}

TEST_F (ProcessorSound, BypassedEngineIsExactSilenceWithNoTail)
{
    // The switch is read during construction, so it must be set before the new processor is made
    // and can be removed right after. The one built in SetUp does not have it.
    test::ScopedTestEnvironment::set ("NALVO_BYPASS_ENGINE", "1");
    processor = std::make_unique<NalvoAudioProcessor>();
    unsetenv ("NALVO_BYPASS_ENGINE");
    processor->prepareToPlay (rate, block);
    // With material loaded, silence can only come from the bypass and not from an empty layer.
    load (writeSine (environment.folder(), 1000.0, rate, 1.0));

    const auto out = render (40);
    for (auto v : out)
        ASSERT_EQ (v, 0.0f);
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
}

TEST_F (ProcessorSound, ChainOrderChangeFadesWithoutAClick)
{
    // A low tone moves little from sample to sample: at 200 Hz and amplitude 0.8 the source steps
    // by at most about 0.021. A click stands out clearly against that.
    load (writeSine (environment.folder(), 200.0, rate, 4.0));
    const int changeBlock = 100;
    const auto out = render (140, 0, -1, [&] (int b) {
        if (b == changeBlock)
            setReal (params::ids::fx_chain_order, 77.0f);
    });

    const auto start = (size_t) changeBlock * block;
    // One fade of 5 ms is 240 samples at 48 kHz.
    const auto fade = (size_t) (0.005 * rate);

    // Before the change: the largest step between neighbouring samples of the steady sound.
    float steadyStep = 0.0f;
    for (size_t i = start - 4000; i < start; ++i)
        steadyStep = std::max (steadyStep, std::abs (out[i] - out[i - 1]));
    ASSERT_GT (steadyStep, 0.0f);

    // Around the change no step is larger than the sound itself makes: no click.
    float changeStep = 0.0f;
    float quietest = 1.0f;
    // Covers 4 * 240 + 2 * 256 = 1472 samples, room for the fade out, the fade in and some delay
    // before they start.
    for (size_t i = start; i < start + 4 * fade + 2 * block; ++i)
    {
        changeStep = std::max (changeStep, std::abs (out[i] - out[i - 1]));
        // A window of 48 samples is 1 ms. On a pure 200 Hz sine it still holds about half the full
        // RMS when centred on a zero crossing, so the limit of 0.2 below is not met by the
        // waveform alone.
        quietest = std::min (quietest, (float) rms (out, i, i + 48));
    }
    EXPECT_LE (changeStep, steadyStep * 1.5f);

    // The chain output dips to (nearly) nothing between the two fades, and comes back.
    EXPECT_LT (quietest, 0.2f * (float) rms (out, start - 4000, start));
    // Measured from 1952 to 2464 samples after the change, when both fades are over.
    EXPECT_GT (rms (out, start + 6 * fade + 2 * block, start + 6 * fade + 4 * block), 0.5 * rms (out, start - 4000, start));
    EXPECT_EQ (processor->getAppliedFxOrder(), params::decodeFxChainOrder (77));
}
TEST_F (ProcessorSound, LfoRouteOnPitchChangesTheHeldNote)
{
    load (writeSine (environment.folder(), 1000.0, rate, 4.0));
    const auto plain = render (300);

    // A fresh instance with the same material, plus an LFO routed to the global pitch.
    processor = std::make_unique<NalvoAudioProcessor>();
    processor->prepareToPlay (rate, block);
    load (writeSine (environment.folder(), 1000.0, rate, 4.0));

    auto& model = processor->getModulationModel();
    const auto lfo = model.addModulatorOfType (0);
    ASSERT_TRUE (lfo.has_value());
    const ModulationAssignment route { *lfo, 15 };   // "Fracture / Pitch"
    model.addAssignmentWithDefaultRange (route);
    ASSERT_TRUE (model.hasAssignment (route));
    const auto modulated = render (300);

    // Upward zero crossings per second in a window: the pitch the listener hears there.
    const auto crossingRate = [] (const std::vector<float>& x, size_t from, size_t to) {
        int n = 0;
        for (auto i = from + 1; i < to; ++i)
            if (x[i - 1] < 0.0f && x[i] >= 0.0f)
                ++n;
        return n / ((double) (to - from) / rate);
    };

    double plainSpread = 0.0, modulatedSpread = 0.0;
    double plainFirst = -1.0, modulatedFirst = -1.0;
    // Skips the first quarter, where the note starts, then compares twelve windows of 4800
    // samples. Each lasts 0.1 second, so one crossing more or less shifts the rate by 10 per
    // second.
    for (size_t from = plain.size() / 4; from + 4800 <= plain.size(); from += 4800)
    {
        const auto p = crossingRate (plain, from, from + 4800);
        const auto m = crossingRate (modulated, from, from + 4800);
        // The first window is the reference for the spreads. Starting at -1 marks it as not yet
        // taken, since a rate cannot be negative.
        if (plainFirst < 0.0)
        {
            plainFirst = p;
            modulatedFirst = m;
        }
        plainSpread = std::max (plainSpread, std::abs (p - plainFirst));
        modulatedSpread = std::max (modulatedSpread, std::abs (m - modulatedFirst));
    }

    EXPECT_LT (plainSpread, 100.0);
    // The margin grows with the plain sound's own wobble: a plain spread of 20 asks for more than
    // 90 from the modulated one.
    EXPECT_GT (modulatedSpread, 2.0 * plainSpread + 50.0);
}


TEST_F (ProcessorSound, PlayingWithAnOpenEditorsDisplaysAndEveryModulatorKindDoesNotAllocate)
{
    load (writeSine (environment.folder(), 440.0, rate, 2.0));

    // Every user modulator type, routed to grain, scheduler and effect targets.
    auto& model = processor->getModulationModel();
    int routes = 0;
    for (int type = 0; type < 6; ++type)
    {
        const auto slot = model.addModulatorOfType (type);
        ASSERT_TRUE (slot.has_value()) << type;
        for (const int target : { 15, 16, 17, 19, 8, 72, 80, 90, 100 })
        {
            const ModulationAssignment route { *slot, target };
            model.addAssignmentWithDefaultRange (route);
            // Counts what the model really holds, because adding a route may be refused. Of 54
            // attempts, more than 12 must exist for the test to mean anything.
            routes += model.hasAssignment (route) ? 1 : 0;
        }
    }
    ASSERT_GT (routes, 12);

    for (auto* id : { params::ids::fx_ladder_enabled, params::ids::fx_eq_enabled, params::ids::fx_delay_enabled,
                      params::ids::fx_space_enabled, params::ids::fx_limiter_enabled, params::ids::output_limiter_enabled })
        setReal (id, 1.0f);

    // What an open editor switches on: the engine's display publication and the meters.
    processor->getEngine().displayEnabled = true;
    processor->setMeteringActive (true);

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    long allocations = 0;
    for (int b = 0; b < 400; ++b)
    {
        buffer.clear();
        midi.clear();
        if (b % 20 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 48 + b % 24, (juce::uint8) 100), b % block);
        // Releases the key started ten blocks earlier: block 20 plays 48 + 20 = 68, and block 30
        // computes (30 - 10) % 24 = 20 and releases 68 again.
        if (b % 20 == 10)
            midi.addEvent (juce::MidiMessage::noteOff (1, 48 + (b - 10) % 24), 3);
        if (b < 40)
            processor->processBlock (buffer, midi);   // warm-up: first grains, first publications
        else
            allocations += test::countAllocations ([&] { processor->processBlock (buffer, midi); });
    }
    EXPECT_EQ (allocations, 0);
    // Guards the allocation check, which a silent processor would pass without effort. The last
    // note was released at block 390, so this is sound still ringing at block 399.
    EXPECT_GT (buffer.getMagnitude (0, block), 0.0f);
}

TEST_F (ProcessorSound, RandomAutomationOfEveryParameterWhilePlayingStaysFiniteAndUnderTheCeiling)
{
    load (writeSine (environment.folder(), 220.0, rate, 1.0));

    // Modulators of every type on random targets at extreme ranges, some of them evolving.
    auto& model = processor->getModulationModel();
    // A fixed seed, so a failing block can be reproduced.
    juce::Random random (20261226);
    int sounding = 0;
    for (int type = 0; type < 6; ++type)
    {
        const auto slot = model.addModulatorOfType (type);
        ASSERT_TRUE (slot.has_value()) << type;
        if (type % 2 == 1)
            model.setEvolutionSettings (*slot, { true, type % 4 == 1 ? 1 : 0, type == 3, 1 });
        for (int k = 0; k < 12; ++k)
        {
            const ModulationAssignment route { *slot, random.nextInt (114) };
            model.addAssignmentWithDefaultRange (route);
            // Not every random route is accepted and targets may repeat, so a range is set only
            // where the route exists. The ends lie between -2 and 2 and can come in either order.
            if (model.hasAssignment (route))
                model.setRange (route, { random.nextFloat() * 4.0f - 2.0f, random.nextFloat() * 4.0f - 2.0f });
        }
    }

    auto& parameters = processor->getParameters();
    auto* limiter = processor->getParameterState().getParameter (params::ids::output_limiter_enabled);
    auto* ceiling = processor->getParameterState().getParameter (params::ids::output_limiter_ceiling);
    setReal (params::ids::output_limiter_ceiling, -6.0f);
    const float ceilingGain = juce::Decibels::decibelsToGain (-6.0f);

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (int b = 0; b < 1500; ++b)
    {
        // What automation lanes do: a few parameters every block, all of them now and then.
        const int changes = b % 100 == 0 ? parameters.size() : 8;
        for (int k = 0; k < changes; ++k)
        {
            auto* p = b % 100 == 0 ? parameters[k] : parameters[random.nextInt (parameters.size())];
            // The limiter and its ceiling are left alone, since the check below relies on both.
            // One value in eight is exactly 0 or 1, to reach the ends of the ranges and both
            // states of switches.
            if (p != limiter && p != ceiling)
                p->setValueNotifyingHost (random.nextInt (8) == 0 ? (float) random.nextInt (2) : random.nextFloat());
        }
        setReal (params::ids::output_limiter_enabled, 1.0f);

        buffer.clear();
        midi.clear();
        // Velocity starts at 1, because a note-on with velocity 0 means note-off in MIDI. Keys run
        // from 24 to 107 on channels 1 and 2.
        if (random.nextInt (6) == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1 + random.nextInt (2), 24 + random.nextInt (84),
                                                      (juce::uint8) (1 + random.nextInt (127))), random.nextInt (block));
        // The key is drawn separately from the note-ons, so many notes stay held and voices pile
        // up. Only channel 1 is cleared, at blocks 499, 999 and 1499.
        if (random.nextInt (6) == 0)
            midi.addEvent (juce::MidiMessage::noteOff (1 + random.nextInt (2), 24 + random.nextInt (84)), random.nextInt (block));
        if (b % 500 == 499)
            midi.addEvent (juce::MidiMessage::allNotesOff (1), 0);
        processor->processBlock (buffer, midi);
        sounding += buffer.getMagnitude (0, block) > 1.0e-4f ? 1 : 0;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
            {
                const float v = buffer.getSample (ch, i);
                ASSERT_TRUE (std::isfinite (v)) << "block " << b;
                // The ceiling of -6 dB is a gain of about 0.501; the small factor allows for float
                // rounding only.
                ASSERT_LE (std::abs (v), ceilingGain * 1.0001f) << "block " << b << " sample " << i;
            }
    }
    EXPECT_GT (sounding, 300);   // the automation mostly leaves something audible
}

} // namespace
} // namespace nalvo
