/*
 * Checks the processor's contract with a host: bus layout, tail, parameter rules, metering, saved
 * state, logging, and freedom from allocation and NaN while processing. Most tests share a fixture
 * that builds one processor inside a test environment and edits parameters in real units. Edits
 * made on the message thread take effect at once, while those arriving on another thread are
 * recorded and written back later by a timer, so such tests must pump messages. State tests save
 * from one instance and load into a second one. The log test builds its own environment, because
 * logging has to be switched on before the processor is constructed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"
#include "support/AllocationCounter.h"
#include "support/TestEnvironment.h"

namespace nalvo
{
namespace
{
// Member order matters: the environment is constructed before the processor and destroyed after
// it, so the processor lives wholly inside it.
class ProcessorTest : public ::testing::Test
{
protected:
    test::ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;

    juce::RangedAudioParameter& param (const juce::String& id)
    {
        auto* p = processor.getParameterState().getParameter (id);
        EXPECT_NE (p, nullptr) << id;
        return *p;
    }

    float real (const juce::String& id) { return param (id).convertFrom0to1 (param (id).getValue()); }

    // Takes a value in the parameter's own unit, such as Hz or ms, and converts it to the 0 to 1
    // scale the host call expects. Listeners run inside the call, so corrections made on the
    // message thread can be read straight afterwards.
    void setReal (const juce::String& id, float v)
    {
        auto& p = param (id);
        p.setValueNotifyingHost (p.convertTo0to1 (v));
    }

    // Timers and asynchronous callbacks only run while the message loop is dispatched, so a test
    // that waits for one has to call this rather than sleep.
    static void pumpMessages (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
};

TEST_F (ProcessorTest, HostFacingBasics)
{
    EXPECT_EQ (processor.getName(), "Nalvo");
    // An exact count, so adding or removing a parameter means updating this number too.
    EXPECT_EQ (processor.getParameters().size(), 161);
    EXPECT_EQ (processor.getTotalNumInputChannels(), 0);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 2);
    EXPECT_TRUE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_TRUE (processor.getProgramName (0).isNotEmpty());
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_EQ (processor.getPresetPresentation().name, "INIT MATERIAL STUDY");

    juce::AudioProcessor::BusesLayout mono, stereo;
    mono.outputBuses.add (juce::AudioChannelSet::mono());
    stereo.outputBuses.add (juce::AudioChannelSet::stereo());
    EXPECT_FALSE (processor.checkBusesLayoutSupported (mono));
    EXPECT_TRUE (processor.checkBusesLayoutSupported (stereo));
}

TEST_F (ProcessorTest, DegenerateSetupNeverProducesNaN)
{
    // A rate of 0 and a block size of 0 must not reach the maths.
    processor.prepareToPlay (0.0, 0);
    // The rate falls back to 1 instead of staying 0, which keeps divisions by it finite. The
    // 64-sample buffer below is also larger than the block size announced.
    EXPECT_EQ (processor.getProcessorSampleRate(), 1.0);

    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    processor.processBlock (buffer, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));
    EXPECT_TRUE (std::isfinite (processor.getTailLengthSeconds()));
    // The note-on is consumed: the processor produces no MIDI, so nothing may be left in the
    // buffer for the host to pass on.
    EXPECT_TRUE (midi.isEmpty());
}

TEST_F (ProcessorTest, DroneModeReportsInfiniteTail)
{
    setReal (params::ids::drone_mode, 1.0f);
    EXPECT_EQ (processor.getTailLengthSeconds(), std::numeric_limits<double>::infinity());
    setReal (params::ids::drone_mode, 0.0f);
    EXPECT_TRUE (std::isfinite (processor.getTailLengthSeconds()));
}

TEST_F (ProcessorTest, BandFrequencyAboveItsNeighbourIsPulledBack)
{
    // Defaults are 80, 1000 and 8000 Hz.
    setReal (params::eqBandFrequencyId (0), 2500.0f);
    // The edited outer band gives way and the middle one stays put. Both views must agree: the
    // frequencies the processor works with and the parameter the host shows.
    EXPECT_NEAR (processor.getEqBandFrequencies()[0], 1000.0f, 0.5f);
    EXPECT_NEAR (real (params::eqBandFrequencyId (0)), 1000.0f, 1.0f);

    setReal (params::eqBandFrequencyId (2), 300.0f);
    EXPECT_NEAR (processor.getEqBandFrequencies()[2], 1000.0f, 0.5f);
    EXPECT_NEAR (real (params::eqBandFrequencyId (2)), 1000.0f, 1.0f);
}

TEST_F (ProcessorTest, OrderingRuleTable)
{
    // c1 to c3 are the requested frequencies, b1 to b3 the expected ones. The middle band is held
    // to 20..20000 Hz first, then the outer bands are held between it and those limits. So 80, 10,
    // 8000 becomes 20, 20, 8000: the middle rises to 20 and pulls the low band down to it.
    struct Case { float c1, c2, c3, b1, b2, b3; };
    const Case cases[] = {
        { 80, 1000, 8000, 80, 1000, 8000 },
        { 5, 1000, 8000, 20, 1000, 8000 },
        { 3000, 1000, 8000, 1000, 1000, 8000 },
        { 80, 1000, 500, 80, 1000, 1000 },
        { 80, 30000, 40000, 80, 20000, 20000 },
        { 80, 10, 8000, 20, 20, 8000 },
    };
    for (const auto& c : cases)
    {
        const auto r = NalvoAudioProcessor::orderBandFrequencies (c.c1, c.c2, c.c3);
        EXPECT_EQ (r[0], c.b1);
        EXPECT_EQ (r[1], c.b2);
        EXPECT_EQ (r[2], c.b3);
    }
}

TEST_F (ProcessorTest, DelayLinkCopiesEditsToBothSides)
{
    setReal (params::ids::fx_delay_time_left, 5.0f);
    setReal (params::ids::fx_delay_time_left_ms, 250.0f);
    // Switching the link on takes the left side as the source, so the left values have to be in
    // place before this line.
    setReal (params::ids::fx_delay_link, 1.0f);
    EXPECT_EQ (processor.getLinkedDelayDivision(), 5);
    EXPECT_NEAR (processor.getLinkedDelayMs(), 250.0f, 0.5f);
    EXPECT_EQ (real (params::ids::fx_delay_time_right), 5.0f);
    EXPECT_NEAR (real (params::ids::fx_delay_time_right_ms), 250.0f, 0.5f);

    // Once linked, neither side leads: an edit on the right is copied to the left as well.
    setReal (params::ids::fx_delay_time_right, 7.0f);
    EXPECT_EQ (real (params::ids::fx_delay_time_left), 7.0f);
    EXPECT_EQ (real (params::ids::fx_delay_time_right), 7.0f);
}

TEST_F (ProcessorTest, ChangesOffTheMessageThreadOnlyRecordUntilTheTimer)
{
    setReal (params::ids::fx_delay_link, 1.0f);
    // Host automation may call in on the audio thread: recording must not allocate.
    long allocations = -1;
    // Built before counting starts, because constructing a juce::String from text allocates.
    const juce::String left (params::ids::fx_delay_time_left), band2 (params::eqBandFrequencyId (1));
    std::thread host ([&] {
        allocations = test::countAllocations ([&] {
            // Calls the listener directly, so the left parameter itself does not move yet. It
            // reads 9 only after the timer has written the recorded value to both sides.
            processor.parameterChanged (left, 9.0f);
            processor.parameterChanged (band2, 1200.0f);
        });
    });
    host.join();
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (processor.getLinkedDelayDivision(), 9);
    // The recorded division is readable at once, but the other parameter must stay untouched until
    // the message thread gets to it.
    EXPECT_NE (real (params::ids::fx_delay_time_right), 9.0f);

    pumpMessages (700);
    EXPECT_EQ (real (params::ids::fx_delay_time_left), 9.0f);
    EXPECT_EQ (real (params::ids::fx_delay_time_right), 9.0f);
}

TEST_F (ProcessorTest, EveryChainOrderIsAdoptedAfterItsFade)
{
    processor.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;

    for (int index = 0; index < 120; ++index)
    {
        setReal (params::ids::fx_chain_order, (float) index);
        // 5 ms out and 5 ms back in at 48 kHz is 480 samples: eight blocks of 64 cover it.
        for (int block = 0; block < 8; ++block)
            processor.processBlock (buffer, midi);
        // Compares the order the audio side has really adopted, not the parameter, which changed
        // as soon as it was set.
        EXPECT_EQ (processor.getAppliedFxOrder(), params::decodeFxChainOrder (index)) << index;
    }
}

TEST_F (ProcessorTest, MetersRaiseAndClear)
{
    std::atomic<float> meter { 0.0f };
    NalvoAudioProcessor::raiseMeter (meter, 0.5f);
    NalvoAudioProcessor::raiseMeter (meter, 0.25f);
    // Raising keeps the larger value, so 0.25 after 0.5 leaves 0.5.
    EXPECT_EQ (meter.load(), 0.5f);

    processor.setMeteringActive (true);
    EXPECT_TRUE (processor.isMeteringActive());
    EXPECT_EQ (processor.takeOutputPeak (0), 0.0f);
    processor.setMeteringActive (false);
    EXPECT_FALSE (processor.isMeteringActive());
}

TEST_F (ProcessorTest, StateRoundTripAndHostileState)
{
    setReal (params::ids::fracture_density, 0.9f);
    setReal (params::ids::fx_ladder_cutoff, 400.0f);
    juce::MemoryBlock state;
    processor.getStateInformation (state);

    NalvoAudioProcessor other;
    other.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_NEAR (other.getParameterState().getRawParameterValue (params::ids::fracture_density)->load(), 0.9f, 1e-4f);
    EXPECT_NEAR (other.getParameterState().getRawParameterValue (params::ids::fx_ladder_cutoff)->load(), 400.0f, 0.5f);

    // Garbage, truncated and foreign data change nothing.
    const auto before = other.getParameterState().getRawParameterValue (params::ids::fracture_density)->load();
    juce::MemoryBlock noise (1000);
    juce::Random (7).fillBitsRandomly (noise.getData(), noise.getSize());
    other.setStateInformation (noise.getData(), (int) noise.getSize());
    // The first third keeps the binary header but cuts the XML short, so it fails in parsing,
    // later than the random bytes do.
    other.setStateInformation (state.getData(), (int) state.getSize() / 3);
    other.setStateInformation (nullptr, 0);

    juce::MemoryBlock foreign;
    // Well-formed XML in the right container, but not this processor's state. It decodes without
    // error and has to be refused for its content.
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("PARAMETERS"), foreign);
    other.setStateInformation (foreign.getData(), (int) foreign.getSize());
    EXPECT_EQ (other.getParameterState().getRawParameterValue (params::ids::fracture_density)->load(), before);

    // Non-finite and out-of-range stored values are never adopted as such.
    auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    ASSERT_NE (xml, nullptr);
    // Editing a genuine chunk keeps everything else valid, so these two values do reach the
    // loading code.
    for (auto* child : xml->getChildIterator())
    {
        if (child->getStringAttribute ("id") == params::ids::fracture_density)
            child->setAttribute ("value", "nan");
        if (child->getStringAttribute ("id") == params::ids::fx_ladder_cutoff)
            child->setAttribute ("value", 1.0e30);
    }
    juce::MemoryBlock hostile;
    juce::AudioProcessor::copyXmlToBinary (*xml, hostile);
    other.setStateInformation (hostile.getData(), (int) hostile.getSize());
    for (auto* p : other.getParameters())
        EXPECT_TRUE (std::isfinite (p->getValue()));
    // Compared in Hz, because the normalised check above would not show that 1e30 was brought back
    // inside the range.
    EXPECT_LE (other.getParameterState().getRawParameterValue (params::ids::fx_ladder_cutoff)->load(), 18000.0f);
}

TEST_F (ProcessorTest, ModulationSetupTravelsWithTheHostState)
{
    auto& model = processor.getModulationModel();
    const auto slot = model.addModulator ((int) ModulatorKind::shape);
    ASSERT_TRUE (slot.has_value());
    const ModulationAssignment route { *slot, 2 };
    model.addAssignmentWithDefaultRange (route);
    ASSERT_TRUE (model.hasAssignment (route));

    juce::MemoryBlock state;
    processor.getStateInformation (state);

    NalvoAudioProcessor other;
    // Shows that a new instance lacks the route, so finding it after loading can only be due to
    // the saved state.
    ASSERT_FALSE (other.getModulationModel().hasAssignment (route));
    other.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_TRUE (other.getModulationModel().hasAssignment (route));
    EXPECT_EQ (other.getModulationModel().getRange (route), model.getRange (route));
}

TEST_F (ProcessorTest, ProcessBlockDoesNotAllocate)
{
    // Every unit of the chain runs, and the order changes while playing.
    for (auto* id : { params::ids::fx_ladder_enabled, params::ids::fx_eq_enabled, params::ids::fx_delay_enabled,
                      params::ids::fx_space_enabled, params::ids::fx_limiter_enabled, params::ids::output_limiter_enabled })
        setReal (id, 1.0f);
    processor.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    // Reserves room up front so that adding events does not have to grow the buffer.
    midi.ensureSize (4096);

    // Plays a note every eighth block and sends controller 123, all notes off, four blocks later.
    // Keys cycle through 48, 56 and 64, since i is a multiple of 8 when a note starts.
    auto block = [&] (int i) {
        buffer.clear();
        midi.clear();
        if (i % 8 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 48 + i % 24, (juce::uint8) 90), i % 512);
        if (i % 8 == 4)
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 123, 0), 10);
        processor.processBlock (buffer, midi);
    };

    // Warm-up, left out of the count so that one-time work in the first blocks is not held against
    // steady playing.
    for (int i = 0; i < 16; ++i)
        block (i);

    long allocations = 0;
    for (int i = 16; i < 200; ++i)
    {
        // The MIDI events are written before arming: only the processor's work is counted.
        buffer.clear();
        midi.clear();
        if (i % 8 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 48 + i % 24, (juce::uint8) 90), i % 512);
        // Set outside the counted call. The fades and the change of order it starts then fall
        // within the blocks being counted.
        if (i == 100)
            setReal (params::ids::fx_chain_order, 57.0f);
        allocations += test::countAllocations ([&] { processor.processBlock (buffer, midi); });
    }
    EXPECT_EQ (allocations, 0);
}

TEST_F (ProcessorTest, StateSavedOnAnotherThreadWhileEditingAndPlaying)
{
    // Hosts save in the background (autosave) while the user edits and the audio thread plays.
    processor.prepareToPlay (48000.0, 256);
    std::atomic<bool> stop { false };
    std::atomic<int> saves { 0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        for (int n = 0; ! stop.load(); ++n)
        {
            buffer.clear();
            midi.clear();
            if (n % 10 == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 48 + n % 24, (juce::uint8) 100), 0);
            processor.processBlock (buffer, midi);
        }
    });
    // Saves without pause, so that state is read in the middle of edits and audio blocks. The
    // three threads interleave differently on each run, even though the random edits are seeded.
    std::thread saver ([&]
    {
        while (! stop.load())
        {
            juce::MemoryBlock chunk;
            processor.getStateInformation (chunk);
            if (chunk.getSize() > 0)
                ++saves;
        }
    });

    auto& model = processor.getModulationModel();
    auto& parameters = processor.getParameters();
    juce::Random random (3);
    for (int i = 0; i < 200; ++i)
    {
        // Ten attempts over the run, with types 0 to 5 and then 0 to 3 again. An empty result is
        // accepted, as there may be no slot left.
        if (i % 20 == 0)
            if (const auto slot = model.addModulatorOfType (i / 20 % 6))
                model.addAssignmentWithDefaultRange ({ *slot, random.nextInt (114) });
        parameters[random.nextInt (parameters.size())]->setValueNotifyingHost (random.nextFloat());
        // Lets the message thread's timers run between edits, as they would in a host.
        pumpMessages (2);
    }

    stop = true;
    audio.join();
    saver.join();
    EXPECT_GT (saves.load(), 0);

    // The last save still restores into a fresh instance.
    juce::MemoryBlock chunk;
    // Taken after both threads have been joined, so nothing changes between this save and the
    // fingerprint compared below.
    processor.getStateInformation (chunk);
    NalvoAudioProcessor other;
    other.setStateInformation (chunk.getData(), (int) chunk.getSize());
    EXPECT_EQ (other.createStateFingerprint(), processor.createStateFingerprint());
}
} // namespace
} // namespace nalvo

namespace nalvo
{
namespace
{
TEST (ProcessorLog, OneProcessorLifeInOrder)
{
    test::ScopedTestEnvironment environment;
    test::ScopedTestEnvironment::set ("NALVO_DEBUG_LOG", "1");
    {
        // The inner scope destroys the processor before the log is read; otherwise its last line
        // would be missing.
        NalvoAudioProcessor processor;
        processor.prepareToPlay (48000.0, 512);
        processor.prepareToPlay (44100.0, 64);
    }
    // The variable belongs to the whole process, so it is removed before later tests build their
    // processors.
    unsetenv ("NALVO_DEBUG_LOG");

    const auto logs = environment.folder().getChildFile ("logs").findChildFiles (juce::File::findFiles, false);
    ASSERT_EQ (logs.size(), 1);
    juce::StringArray lines;
    logs[0].readLines (lines);

    const juce::StringArray expected { "Processor constructed", "prepareToPlay sr=48000 block=512",
                                       "prepareToPlay sr=44100 block=64", "Processor destroyed" };
    // `found` is also the index of the next expected line, so matches count only in this order,
    // with other lines allowed in between. A "Processor destroyed" appearing first would be passed
    // over and the total would fall short of 4.
    int found = 0;
    for (const auto& line : lines)
        if (found < expected.size() && line.contains (expected[found]))
            ++found;
    EXPECT_EQ (found, expected.size()) << lines.joinIntoString ("\n");
    EXPECT_FALSE (lines.joinIntoString ("\n").contains ("Missing parameter id"));
}
} // namespace
} // namespace nalvo
