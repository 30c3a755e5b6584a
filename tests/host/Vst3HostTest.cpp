// Loads the built Nalvo.vst3 through the framework's VST 3 hosting, the way a DAW does.
#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>

namespace
{
// Like a DAW, the host keeps X errors from ending the process; they are reported instead.
int xErrors = 0;
// Xlib's default error handler prints and exits the process. Installed in its place, this one
// returns, and Xlib ignores the value it returns, so the test carries on after the error.
int recordXError (Display*, XErrorEvent* e)
{
    ++xErrors;
    std::fprintf (stderr, "X error %d, request %d.%d\n", (int) e->error_code, (int) e->request_code, (int) e->minor_code);
    return 0;
}

// One row of the table below. OurParametersComeFirstInCatalogueOrder uses position as an index
// into getParameters() and passes id through hostIdFor before comparing it.
struct ExpectedParameter
{
    int position;
    const char* id;
    // A null name skips the name check for that row; position and id are still tested.
    const char* name;
};

// A sample of host positions across every block of the catalogue's order: the first and last
// global parameters, both per-layer blocks, the EQ bands and the trailing globals.
const ExpectedParameter expectedParameters[] = {
    { 0, "material_selector", "Material Selector" },
    { 2, "fracture_probe", "Probe Macro" },
    { 6, "fx_ladder_cutoff", "FilterCutoff" },
    { 30, "material_1_start", "Material 1 Start" },
    { 35, "material_1_tune", "Material 1 Pitch" },
    { 38, "material_2_start", "Material 2 Start" },
    { 70, "material_6_start", "Material 6 Start" },
    { 78, "material_1_shape", "Material 1 Shape" },
    { 116, "fracture_shape", "Fracture Shape" },
    { 160, "fx_space_duck", "Space Duck" },
};

juce::File moduleBundle()
{
    // The module file sits in Nalvo.vst3/Contents/x86_64-linux/; hosts are given the bundle.
    const juce::File module (juce::SystemStats::getEnvironmentVariable ("NALVO_VST3_MODULE", {}));
    // Each call drops one path level: the first yields x86_64-linux, the second Contents, the
    // third Nalvo.vst3.
    return module.getParentDirectory().getParentDirectory().getParentDirectory();
}

// Fixture for tests that drive the module as a host. The environment and the scratch folder are
// set up once per suite, while each test gets its own format object and creates the instances it
// needs.
class Vst3Host : public ::testing::Test
{
protected:
    // Runs before the first test of a suite, so the variables are in place before a test creates
    // an instance. The module is loaded into this process and shares its environment.
    static void SetUpTestSuite()
    {
        XSetErrorHandler (recordXError);
        // Keep the instance away from the real home folder.
        scratch = new juce::TemporaryFile();
        // TemporaryFile only picks an unused name and creates nothing, so the path can become a
        // folder here.
        scratch->getFile().createDirectory();
        const auto root = scratch->getFile();
        setenv ("NALVO_SETTINGS_FILE", root.getChildFile ("settings.xml").getFullPathName().toRawUTF8(), 1);
        setenv ("NALVO_LIBRARY_ROOT", root.getChildFile ("library").getFullPathName().toRawUTF8(), 1);
        setenv ("NALVO_LOG_DIR", root.getChildFile ("logs").getFullPathName().toRawUTF8(), 1);
        // Values inherited from the calling shell would otherwise reach the module and make
        // results depend on who runs the tests.
        unsetenv ("NALVO_BYPASS_ENGINE");
        unsetenv ("NALVO_DEBUG_LOG");
    }

    static void TearDownTestSuite()
    {
        // The TemporaryFile destructor deletes a single file and cannot remove a folder with
        // content, so the tree goes first. The null afterwards lets a following suite start from a
        // clean pointer.
        scratch->getFile().deleteRecursively();
        delete scratch;
        scratch = nullptr;
    }

    // Scans the bundle on each call and returns a copy of the first class found. When there is
    // none, it records a failure and returns an empty description, since an ASSERT cannot be used
    // in a function that returns a value.
    juce::PluginDescription describe()
    {
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, moduleBundle().getFullPathName());
        if (types.isEmpty())
        {
            ADD_FAILURE() << "no plug-in class found in " << moduleBundle().getFullPathName();
            return {};
        }
        return *types[0];
    }

    // Rate and block size are only handed to the creation step; tests that process audio still
    // call prepareToPlay. A failed creation is recorded with the host's error text and yields
    // null, so callers check the pointer before using it.
    std::unique_ptr<juce::AudioPluginInstance> create (double rate = 48000.0, int block = 512)
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (describe(), rate, block, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    // Compares whole names and returns the first match, or null when none fits. The instance owns
    // the parameter, so the pointer must not outlive it.
    static juce::AudioProcessorParameter* parameterWithName (juce::AudioPluginInstance& p, const juce::String& name)
    {
        for (auto* param : p.getParameters())
            if (param->getName (256) == name)
                return param;
        return nullptr;
    }

    // The mask clears the top bit, which keeps the id from going negative. A hash of -1 becomes
    // 0xffffffff as unsigned, then 0x7fffffff, and gives the text "2147483647".
    static juce::String hostIdFor (const juce::String& id)
    {
        // The wrapper hashes our string id into the numeric VST 3 id the host sees.
        return juce::String ((int) ((juce::uint32) id.hashCode() & 0x7fffffff));
    }

    /** Our own state tree inside the host's blob, which wraps the component state of the module. */
    static std::unique_ptr<juce::XmlElement> ourStateIn (const juce::MemoryBlock& hostBlob)
    {
        // Two layers are unpacked: the host's binary XML, then the text of its IComponent element,
        // which decodes to a second binary XML block. Null comes back if the outer block does not
        // parse, the element is absent or the inner block does not parse.
        auto outer = juce::AudioProcessor::getXmlFromBinary (hostBlob.getData(), (int) hostBlob.getSize());
        auto* component = outer != nullptr ? outer->getChildByName ("IComponent") : nullptr;
        if (component == nullptr)
            return {};

        juce::MemoryBlock chunk;
        // MemoryBlock uses its own base64 form, which starts with the byte count and a dot, so the
        // text must come from toBase64Encoding and not from a standard encoder.
        chunk.fromBase64Encoding (component->getAllSubText());
        return juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize());
    }

    /** The host's blob with its component state replaced by raw bytes, as a damaged project holds. */
    static juce::MemoryBlock withComponentChunk (const juce::MemoryBlock& hostBlob, const juce::MemoryBlock& chunk)
    {
        auto outer = juce::AudioProcessor::getXmlFromBinary (hostBlob.getData(), (int) hostBlob.getSize());
        // Stays empty when the blob does not parse or has no IComponent element, so callers can
        // detect failure by the size.
        juce::MemoryBlock result;
        if (auto* component = outer != nullptr ? outer->getChildByName ("IComponent") : nullptr)
        {
            // Adding text does not replace what is there. Without this step the old and new
            // encodings would both remain and be read as one joined string.
            component->deleteAllTextElements();
            component->addTextElement (chunk.toBase64Encoding());
            juce::AudioProcessor::copyXmlToBinary (*outer, result);
        }
        return result;
    }

    /** The host's blob with its component state replaced by `ours`. */
    static juce::MemoryBlock withOurState (const juce::MemoryBlock& hostBlob, const juce::XmlElement& ours)
    {
        // The reverse of ourStateIn: the tree is packed as binary XML first, then placed as the
        // component chunk of the outer blob.
        juce::MemoryBlock chunk;
        juce::AudioProcessor::copyXmlToBinary (ours, chunk);
        return withComponentChunk (hostBlob, chunk);
    }

    /** A one-second mono sine of `hz` at `rate`, as 16-bit WAV. */
    static bool writeTone (const juce::File& file, double rate, float hz)
    {
        // The sample count equals the rate, which gives one second: 48000 samples at 48 kHz, 22050
        // at 22.05 kHz.
        juce::AudioBuffer<float> samples (1, (int) rate);
        for (int i = 0; i < samples.getNumSamples(); ++i)
            samples.setSample (0, i, 0.5f * std::sin (juce::MathConstants<float>::twoPi * hz * (float) i / (float) rate));

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 16, {}, 0));
        // The writer is destroyed as the function returns, which completes the WAV header and
        // closes the file, so the caller can read it straight away.
        return writer != nullptr && writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
    }

    /** A fresh instance's host state with layer 1's material pointing at `file` by absolute path. */
    juce::MemoryBlock stateWithMaterial (const juce::File& file)
    {
        // This instance serves only as a source of a well-formed state to edit, and is gone before
        // the caller restores the result into another one. Each failure path returns an empty
        // block, which callers test with ASSERT_GT on the size.
        auto a = create();
        if (a == nullptr)
            return {};
        juce::MemoryBlock state;
        a->getStateInformation (state);
        auto xml = ourStateIn (state);
        EXPECT_NE (xml, nullptr);
        if (xml == nullptr)
            return {};
        EXPECT_EQ (xml->getTagName(), "PARAMETERS");
        auto* materials = xml->getChildByName ("materials");
        // The index attribute counts from zero, so "0" is layer 1.
        auto* first = materials != nullptr ? materials->getChildByAttribute ("index", "0") : nullptr;
        EXPECT_NE (first, nullptr);
        if (first == nullptr)
            return {};
        first->setAttribute ("path", file.getFullPathName());
        // With the key emptied, the path is left as the reference to the file.
        first->setAttribute ("libraryKey", "");
        first->setAttribute ("displayName", file.getFileName());
        first->setAttribute ("loaded", 1);
        return withOurState (state, *xml);
    }

    /** Plays middle C from the first block for up to `maxBlocks` blocks of 512 at 48 kHz, or until
        the peak passes `enough`; every sample must be finite. Returns the peak. */
    static float peakOfFirstNote (juce::AudioPluginInstance& instance, int maxBlocks, float enough)
    {
        // No inputs and two outputs, the same layout that FactoryReportsIdentity expects. It is
        // set before prepareToPlay so that preparation sees the final channel counts.
        instance.setPlayConfigDetails (0, 2, 48000.0, 512);
        instance.prepareToPlay (48000.0, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        float peak = 0.0f;
        // At 512 samples and 48 kHz, 200 blocks last about 2.13 seconds and 50 blocks about 0.53
        // seconds. A note that is loud enough ends the loop early, so the limit costs time only
        // when the sound is late or absent.
        for (int i = 0; i < maxBlocks && peak < enough; ++i)
        {
            buffer.clear();
            // The same buffer serves each block, so it is emptied first. The note-on goes out in
            // block 0 alone and no note-off follows, which keeps the note held throughout.
            midi.clear();
            if (i == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
            instance.processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int s = 0; s < buffer.getNumSamples(); ++s)
                {
                    EXPECT_TRUE (std::isfinite (buffer.getSample (ch, s)));
                    // Leaving at the first bad sample avoids a failure message for each one after
                    // it, and the zero returned is below the thresholds the callers ask for. The
                    // test must come before the peak is updated, because std::max (peak, NaN)
                    // keeps the old peak and would hide a NaN.
                    if (! std::isfinite (buffer.getSample (ch, s)))
                        return 0.0f;
                    peak = std::max (peak, std::abs (buffer.getSample (ch, s)));
                }
        }
        instance.releaseResources();
        return peak;
    }

    // A pointer, so that the folder lives from SetUpTestSuite to TearDownTestSuite and not for the
    // whole process. It is shared by the tests of a suite, which therefore use different file
    // names inside it.
    inline static juce::TemporaryFile* scratch = nullptr;
    juce::VST3PluginFormat format;
};

TEST_F (Vst3Host, FactoryReportsIdentity)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, moduleBundle().getFullPathName());
    // Fatal on a mismatch, because types[0] below needs an entry. A second class in the factory
    // fails here too.
    ASSERT_EQ (types.size(), 1);
    const auto& d = *types[0];
    EXPECT_EQ (d.name, "Nalvo");
    EXPECT_EQ (d.manufacturerName, "QUENMAR");
    EXPECT_EQ (d.version, "1.0.0");
    EXPECT_TRUE (d.isInstrument);
    EXPECT_EQ (d.category, "Instrument|Synth");
    EXPECT_EQ (d.numInputChannels, 0);
    EXPECT_EQ (d.numOutputChannels, 2);
}

TEST_F (Vst3Host, ClassIdIsStable)
{
    // The class id is formed from the manufacturer and plug-in codes, so it never changes.
    const auto d = describe();
    // A second, separate scan, so the comparison is between two readings of the same bundle and
    // not against a stored value.
    const auto again = describe();
    EXPECT_EQ (d.uniqueId, again.uniqueId);
    EXPECT_EQ (d.createIdentifierString(), again.createIdentifierString());
}

TEST_F (Vst3Host, OurParametersComeFirstInCatalogueOrder)
{
    auto instance = create();
    ASSERT_NE (instance, nullptr);
    const auto& ps = instance->getParameters();
    // The highest position in the table is 160, so this check keeps the indexing below in range.
    ASSERT_GE (ps.size(), 161);

    for (const auto& e : expectedParameters)
    {
        // getParameters() hands out the base type, while getParameterID belongs to the hosted
        // subclass, hence the cast.
        auto* p = dynamic_cast<juce::HostedAudioProcessorParameter*> (ps[e.position]);
        ASSERT_NE (p, nullptr);
        if (e.name != nullptr)
            EXPECT_EQ (p->getName (256), e.name) << "position " << e.position;
        // VST 3 hosts tie automation to this numeric id. A changed string id would give another
        // hash and detach automation in saved projects, even if name and position stayed the same.
        EXPECT_EQ (p->getParameterID(), hostIdFor (e.id)) << e.id;
    }

    // After our 161 the wrapper adds its own parameters (MIDI controllers, bypass).
    if (ps.size() > 161)
        EXPECT_FALSE (ps[161]->getName (256).startsWith ("Material"));
}

TEST_F (Vst3Host, StateRoundTripIntoFreshInstance)
{
    auto a = create();
    ASSERT_NE (a, nullptr);
    const juce::StringArray names { "Density", "FilterCutoff", "Material 3 Pitch", "Material 6 Shape" };
    std::map<juce::String, float> written;

    for (const auto& name : names)
    {
        auto* p = parameterWithName (*a, name);
        ASSERT_NE (p, nullptr) << name;
        // The ends of the range are exact for every kind of parameter.
        const auto target = p->getDefaultValue() < 0.5f ? 1.0f : 0.0f;
        // The target lies at least half the range away from the default: a default of 0.2 gives
        // 1.0, one of 0.8 gives 0.0. An instance that ignored the state would therefore miss it by
        // far more than the tolerance used at the end.
        p->setValueNotifyingHost (target);
        // Read back from the instance, so the later comparison uses the value it really holds and
        // not the one requested.
        written[name] = p->getValue();
    }

    juce::MemoryBlock state;
    a->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    // Created after the state was taken and with none of the changes made to `a`, so matching
    // values can only come from the blob.
    auto b = create();
    ASSERT_NE (b, nullptr);
    b->setStateInformation (state.getData(), (int) state.getSize());

    for (const auto& [name, value] : written)
        EXPECT_NEAR (parameterWithName (*b, name)->getValue(), value, 1.0e-4f) << name;
}

TEST_F (Vst3Host, GarbageStateLeavesInstanceAsItWas)
{
    auto instance = create();
    ASSERT_NE (instance, nullptr);
    auto* density = parameterWithName (*instance, "Density");
    ASSERT_NE (density, nullptr);
    // A value to watch: if a bad blob reset the instance or was partly applied, density would be
    // likely to move away from it.
    density->setValueNotifyingHost (0.3f);
    const auto before = density->getValue();

    juce::MemoryBlock valid;
    instance->getStateInformation (valid);

    // The fixed seed makes the noise identical on each run, so a failure can be repeated.
    juce::Random random (1234);
    // These blobs replace the host's whole state, so they test the outer layer.
    // NestedChunkIsRefusedWithoutACrash instead keeps the outer layer valid and damages the
    // component chunk inside.
    std::vector<juce::MemoryBlock> blobs;
    blobs.emplace_back();                                   // empty
    blobs.emplace_back (valid.getData(), valid.getSize() / 2); // truncated
    {
        juce::MemoryBlock noise (4096);
        random.fillBitsRandomly (noise.getData(), noise.getSize());
        blobs.push_back (noise);
    }
    {
        // Well-formed XML as plain text, without the binary header that getXmlFromBinary looks
        // for.
        const juce::String foreign ("<?xml version=\"1.0\"?><OTHER kind=\"host-state\"/>");
        blobs.emplace_back (foreign.toRawUTF8(), foreign.getNumBytesAsUTF8());
    }

    for (auto& blob : blobs)
    {
        // One instance takes all the blobs in turn, so harm done by an earlier one would also show
        // up in the later checks.
        instance->setStateInformation (blob.getData(), (int) blob.getSize());
        EXPECT_NEAR (density->getValue(), before, 1.0e-4f);
    }
}

TEST_F (Vst3Host, SilentFiniteOutputAcrossRatesAndBlockSizes)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const int block : { 1, 64, 512, 4096 })
        {
            // A new instance for each pair of rate and block size, so no state carries over from
            // one configuration to the next.
            auto instance = create (rate, block);
            ASSERT_NE (instance, nullptr);
            instance->setPlayConfigDetails (0, 2, rate, block);
            instance->prepareToPlay (rate, block);

            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;

            // A host may start with an empty block.
            juce::AudioBuffer<float> empty (2, 0);
            instance->processBlock (empty, midi);

            // About a quarter of a second in whole blocks, and at least one. At 48 kHz that is
            // 12000 samples: 23 blocks of 512, or 2 blocks of 4096.
            int blocks = std::max (1, (int) (0.25 * rate) / block);
            // Limits the small sizes: at 48 kHz a block size of 1 would need 12000 calls and is
            // cut to 400.
            blocks = std::min (blocks, 400);
            for (int i = 0; i < blocks; ++i)
            {
                // Cleared beforehand, so a non-zero sample found afterwards was put there by the
                // instance.
                buffer.clear();
                midi.clear();
                if (i == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
                // The note ends in the last block, so its release is processed as well as its
                // start.
                if (i == blocks - 1)
                    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
                instance->processBlock (buffer, midi);

                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int s = 0; s < buffer.getNumSamples(); ++s)
                    {
                        const auto v = buffer.getSample (ch, s);
                        ASSERT_TRUE (std::isfinite (v)) << rate << "/" << block;
                        // No material is loaded, so a note is silent.
                        ASSERT_EQ (v, 0.0f) << rate << "/" << block;
                    }
            }
            instance->releaseResources();
        }
    }
}

TEST_F (Vst3Host, RestoredStateWithAMaterialSoundsAndSurvivesARoundTrip)
{
    // A one-second 220 Hz tone, referenced by its absolute path as a project made elsewhere would.
    const auto tone = scratch->getFile().getChildFile ("Tone.wav");
    ASSERT_TRUE (writeTone (tone, 48000.0, 220.0f));
    const auto withMaterial = stateWithMaterial (tone);
    ASSERT_GT (withMaterial.getSize(), 0u);

    auto b = create();
    ASSERT_NE (b, nullptr);
    b->setStateInformation (withMaterial.getData(), (int) withMaterial.getSize());
    // The test runs on the message thread, so messages posted during the restore are delivered
    // only while this loop runs. The note is played after that.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

    EXPECT_GT (peakOfFirstNote (*b, 200, 1.0e-3f), 1.0e-3f) << "a held note plays the restored material";

    // The saved project still names the material.
    juce::MemoryBlock saved;
    // Taken after playback, so this also shows that preparing and playing did not drop the
    // reference to the file.
    b->getStateInformation (saved);
    auto savedXml = ourStateIn (saved);
    ASSERT_NE (savedXml, nullptr);
    auto* savedFirst = savedXml->getChildByName ("materials")->getChildByAttribute ("index", "0");
    ASSERT_NE (savedFirst, nullptr);
    EXPECT_EQ (savedFirst->getStringAttribute ("path"), tone.getFullPathName());
}

TEST_F (Vst3Host, EditorOpensAndCloses)
{
    auto instance = create();
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (instance->hasEditor());

    // The second round opens an editor on an instance that has already had one destroyed, which
    // would expose state left behind by the first.
    for (int round = 0; round < 2; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditor());
        ASSERT_NE (editor, nullptr);
        editor->setVisible (true);
        editor->addToDesktop (0);
        // Window creation and painting need a running message loop, so the editor gets time to be
        // shown before its size is read.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
        EXPECT_GT (editor->getWidth(), 0);
        EXPECT_GT (editor->getHeight(), 0);
        // The editor is destroyed while its instance is still alive, as it refers to its
        // processor. The loop then runs again so that messages pending from the closing are
        // handled before the next round.
        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    }
}

//==============================================================================
// A first run: a new user's empty library, the factory content read from the bundle.

/** Points the home folder at an empty temporary one and leaves the library root unset, so that the
    instance finds its factory content inside the bundle; restores the suite's environment after. */
class Vst3FirstRun : public Vst3Host
{
protected:
    void SetUp() override
    {
        // Both values are saved before either variable changes, so TearDown can put them back.
        savedHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        savedLibrary = juce::SystemStats::getEnvironmentVariable ("NALVO_LIBRARY_ROOT", {});
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        unsetenv ("NALVO_LIBRARY_ROOT");
    }

    // Runs even when an ASSERT ends the test early, so a failure here does not leave later tests
    // with the temporary home folder.
    void TearDown() override
    {
        setenv ("HOME", savedHome.toRawUTF8(), 1);
        setenv ("NALVO_LIBRARY_ROOT", savedLibrary.toRawUTF8(), 1);
        home.deleteRecursively();
    }

    // Member initialisers run when the fixture object is built, which comes after SetUpTestSuite,
    // so scratch is already set.
    juce::File home = scratch->getFile().getChildFile ("home");
    juce::String savedHome, savedLibrary;
};

TEST_F (Vst3FirstRun, AFreshInstancePlaysTheStartupPresetFromTheBundleOnItsFirstNote)
{
    // Checked first, so a bundle built without its factory content fails here with a clear cause
    // and not later as a silent note.
    ASSERT_TRUE (moduleBundle().getChildFile ("Contents/Resources/Factory").isDirectory());
    const auto manual = moduleBundle().getSiblingFile ("Nalvo_User_Manual.pdf");
    ASSERT_TRUE (manual.existsAsFile()) << "the manual lies beside the bundle";
    juce::MemoryBlock head;
    ASSERT_TRUE (manual.loadFileAsData (head));
    EXPECT_TRUE (head.toString().startsWith ("%PDF-"));

    auto instance = create();
    ASSERT_NE (instance, nullptr);

    // The project it would save names the factory preset and the factory materials it plays.
    juce::MemoryBlock state;
    instance->getStateInformation (state);
    auto xml = ourStateIn (state);
    ASSERT_NE (xml, nullptr);
    auto* presentation = xml->getChildByName ("presetPresentation");
    ASSERT_NE (presentation, nullptr);
    EXPECT_TRUE (presentation->getStringAttribute ("libraryKey").startsWith ("Factory/"))
        << presentation->getStringAttribute ("libraryKey");
    auto* first = xml->getChildByName ("materials")->getChildByAttribute ("index", "0");
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (first->getStringAttribute ("libraryKey").startsWith ("Factory/materials/"));
    // The factory material is named by its key alone. An absolute path would tie the saved project
    // to the place where this bundle lies.
    EXPECT_EQ (first->getStringAttribute ("path"), "");

    // No message loop is run between creation and this note, so the preset must be ready to play
    // without one. The threshold is ten times that of the restored-material tests.
    EXPECT_GT (peakOfFirstNote (*instance, 50, 1.0e-2f), 1.0e-2f) << "the first note sounds within half a second";

    // Nothing was written into the new user's library.
    EXPECT_FALSE (home.getChildFile ("Documents/VST3 Presets/Nalvo").exists());
}

//==============================================================================
// An MP3 material at 22.05 kHz (MPEG-2), restored from host state, plays.
bool encodeWithLame (const juce::File& wav, const juce::File& mp3)
{
    juce::ChildProcess lame;

    // The arguments are passed as a list and not through a shell, so paths with spaces need no
    // quoting.
    if (! lame.start (juce::StringArray { "lame", "--quiet", "--resample", "22.05", "-V", "4",
                                          wav.getFullPathName(), mp3.getFullPathName() }))
        return false;

    // Output is drained before waiting, since a child that fills the pipe would block and never
    // finish.
    lame.readAllProcessOutput();
    return lame.waitForProcessToFinish (60000) && lame.getExitCode() == 0 && mp3.getSize() > 0;
}

TEST_F (Vst3Host, RestoredMp3MaterialAt22kHzPlays)
{
    const auto folder = scratch->getFile().getChildFile ("mp3");
    ASSERT_TRUE (folder.createDirectory());
    const auto wav = folder.getChildFile ("Tone22k.wav"), mp3 = folder.getChildFile ("Tone22k.mp3");
    ASSERT_TRUE (writeTone (wav, 22050.0, 330.0f));

    // A false result covers a failed start, a timeout, a non-zero exit code and an empty output
    // file. Each leads to a skip, not a failure, and the skip ends the test here.
    if (! encodeWithLame (wav, mp3))
        GTEST_SKIP() << "lame is not on PATH: the MP3 material is not tested";

    const auto withMaterial = stateWithMaterial (mp3);
    ASSERT_GT (withMaterial.getSize(), 0u);

    auto b = create();
    ASSERT_NE (b, nullptr);
    b->setStateInformation (withMaterial.getData(), (int) withMaterial.getSize());
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

    // Playback runs at 48 kHz while the file holds 22.05 kHz audio, so the material's rate differs
    // from the host's.
    EXPECT_GT (peakOfFirstNote (*b, 200, 1.0e-3f), 1.0e-3f) << "a held note plays the MP3 material";
}

} // namespace

//==============================================================================
// Hostile and damaged project chunks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../support/BinaryXmlBlock.h"

namespace
{
TEST_F (Vst3Host, NestedChunkIsRefusedWithoutACrash)
{
    auto instance = create();
    ASSERT_NE (instance, nullptr);
    auto* density = parameterWithName (*instance, "Density");
    ASSERT_NE (density, nullptr);
    density->setValueNotifyingHost (0.3f);
    const auto before = density->getValue();

    juce::MemoryBlock valid;
    instance->getStateInformation (valid);

    // Closing tags inside comments: 50,000 levels that a count of "</" takes for none.
    const auto hostile = "<PARAMETERS version=\"19\" kind=\"host-state\">" + juce::String::repeatedString ("<a><!--</-->", 50000);
    // The outer blob stays valid and only the component chunk is hostile, so the text gets past
    // the host's own unpacking and reaches the module.
    const auto blob = withComponentChunk (valid, nalvo::test::binaryXmlBlock (hostile));
    // Confirms that the whole text was packed. Each repeat has 12 characters, so 50,000 make
    // 600,000 bytes, and base64 turns each 3 bytes into 4 characters: 800,000 before the rest is
    // added.
    ASSERT_GT (blob.getSize(), 800000u);
    instance->setStateInformation (blob.getData(), (int) blob.getSize());
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    EXPECT_NEAR (density->getValue(), before, 1.0e-6f);
    // The same instance is used again, to see that the refused chunk did not leave it unable to go
    // on.
    instance->setStateInformation (valid.getData(), (int) valid.getSize());
    EXPECT_NEAR (density->getValue(), before, 1.0e-6f) << "the instance still takes a valid state";
}

TEST_F (Vst3Host, ChunkWhoseMaterialIsAPipeRestoresInUnderASecond)
{
    const auto pipe = scratch->getFile().getChildFile ("pipe.wav");
    // mkfifo fails if the path already exists, so anything left there is removed first.
    pipe.deleteFile();
    // Opening a pipe for reading blocks until some process opens it for writing, so a restore that
    // treats it as an ordinary file would wait without end.
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    auto instance = create();
    ASSERT_NE (instance, nullptr);
    juce::MemoryBlock state;
    instance->getStateInformation (state);
    auto xml = ourStateIn (state);
    ASSERT_NE (xml, nullptr);
    auto* first = xml->getChildByName ("materials")->getChildByAttribute ("index", "0");
    ASSERT_NE (first, nullptr);
    first->setAttribute ("path", pipe.getFullPathName());
    first->setAttribute ("libraryKey", "");
    first->setAttribute ("displayName", "pipe.wav");
    first->setAttribute ("loaded", 1);
    const auto blob = withOurState (state, *xml);

    // Should the restore open the pipe, a writer comes after a second so that the test fails
    // instead of hanging.
    std::atomic<bool> restored { false };
    std::thread rescue ([&]
    {
        // Waits about a second in 10 ms steps, 100 in all, and leaves early once the restore is
        // done. In a good run the pipe is thus never opened for writing.
        for (int i = 0; i < 100 && ! restored; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        while (! restored)
        {
            // With O_NONBLOCK this open fails at once when nobody is reading, so the rescue thread
            // cannot get stuck itself. When a reader is waiting, the open releases it and the
            // close gives it end of file.
            if (const auto fd = open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
                close (fd);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    const auto start = juce::Time::getMillisecondCounterHiRes();
    instance->setStateInformation (blob.getData(), (int) blob.getSize());
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;
    // Must be set before the join, because the thread's second loop ends on this flag alone.
    restored = true;
    // No ASSERT stands between starting the thread and this join: an early return would destroy a
    // joinable std::thread, which terminates the process.
    rescue.join();

    // A restore stuck on the pipe is freed only after about a second of waiting, so its time goes
    // past this limit.
    EXPECT_LT (elapsed, 1000.0) << "the restore opened the pipe";
    // The instance goes first, so it no longer exists when the file its state names is removed.
    instance.reset();
    pipe.deleteFile();
}
} // namespace
