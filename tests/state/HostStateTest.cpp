/*
 * Checks what the plug-in hands to the host as its state and what it does with what comes back. A
 * test takes a chunk from a processor, often turns it into a tree to edit it, packs it again and
 * restores it into the same or a new processor. Results are compared by the state fingerprint, a
 * text form of the sound state without the host's additions. The tests cover the layout of the
 * chunk, round trips, refusal or repair of damaged data, the undo history and restoring while the
 * worker is busy.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "plugin/params/ParameterIds.h"
#include "state/MaterialFixture.h"
#include "support/BinaryXmlBlock.h"

namespace nalvo
{
namespace
{
using test::CapturedLog;

class HostState : public test::MaterialFixture
{
protected:
    // Files below this folder are stored by a key relative to it, files elsewhere by their full
    // path.
    juce::File userRoot = environment.folder().getChildFile ("library");

    // The id must belong to an existing parameter, because the lookup's pointer is used without a
    // check.
    juce::RangedAudioParameter& param (NalvoAudioProcessor& p, const juce::String& id) { return *p.getParameterState().getParameter (id); }
    // Gives the value in the parameter's own units, not the normalised 0 to 1 that the host sees.
    float real (NalvoAudioProcessor& p, const juce::String& id) { return param (p, id).convertFrom0to1 (param (p, id).getValue()); }
    void setReal (NalvoAudioProcessor& p, const juce::String& id, float v) { param (p, id).setValueNotifyingHost (param (p, id).convertTo0to1 (v)); }

    static juce::MemoryBlock chunkOf (NalvoAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    // Gives an invalid tree when the chunk does not decode, so callers should pass chunks they
    // know to be whole.
    static juce::ValueTree treeOf (const juce::MemoryBlock& chunk)
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize());
        return xml != nullptr ? juce::ValueTree::fromXml (*xml) : juce::ValueTree();
    }

    // The tree must be valid, since an invalid one has no XML to pack.
    static juce::MemoryBlock chunkFrom (const juce::ValueTree& tree)
    {
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), block);
        return block;
    }

    static juce::MemoryBlock chunkFrom (const juce::String& xml) { return chunkFrom (juce::ValueTree::fromXml (xml)); }

    static void restore (NalvoAudioProcessor& p, const juce::MemoryBlock& chunk) { p.setStateInformation (chunk.getData(), (int) chunk.getSize()); }

    // The preset counts as unmodified while the current state's text equals the one noted when the
    // presentation was set.
    static bool isClean (NalvoAudioProcessor& p) { return p.createStateFingerprint() == p.getPresetPresentation().cleanFingerprint; }
};

TEST_F (HostState, FreshInstanceChunk)
{
    const auto chunk = chunkOf (*processor);
    ASSERT_GT (chunk.getSize(), 9u);
    const auto* bytes = static_cast<const char*> (chunk.getData());
    EXPECT_EQ (juce::String (bytes, 4), "VC2!");
    // The layout is four magic bytes, a 32-bit little-endian text length, the text and a closing
    // zero. The 9 below is 4 + 4 + 1, as the length does not count the zero.
    const auto length = juce::ByteOrder::littleEndianInt (bytes + 4);
    ASSERT_EQ ((size_t) length + 9, chunk.getSize());
    EXPECT_EQ (bytes[8 + length], 0);
    // The XML is written on a single line.
    EXPECT_FALSE (juce::String::fromUTF8 (bytes + 8, (int) length).containsAnyOf ("\r\n"));

    const auto tree = treeOf (chunk);
    ASSERT_EQ (tree.getNumProperties(), 2);
    EXPECT_EQ (tree.getPropertyName (0).toString(), "version");
    EXPECT_EQ ((int) tree.getProperty ("version"), 19);
    EXPECT_EQ (tree.getProperty ("kind").toString(), "host-state");
    // One child for each of the 161 parameters, then the four extra nodes at the indices 161 to
    // 164. Adding a parameter moves all of these indices.
    ASSERT_EQ (tree.getNumChildren(), 161 + 4);

    const auto materials = tree.getChild (161);
    ASSERT_EQ (materials.getNumChildren(), 6);
    for (const auto& node : materials)
        EXPECT_FALSE ((bool) node.getProperty ("loaded"));
    EXPECT_TRUE (tree.getChild (162).hasType ("modulation"));

    const auto appearance = tree.getChild (163);
    EXPECT_TRUE (appearance.hasType ("instanceAppearance"));
    EXPECT_EQ ((int) appearance.getProperty ("version"), 1);
    // -1 means that the instance has no colour of its own.
    EXPECT_EQ ((int) appearance.getProperty ("colourId"), -1);

    const auto presentation = tree.getChild (164);
    EXPECT_TRUE (presentation.hasType ("presetPresentation"));
    EXPECT_EQ ((int) presentation.getProperty ("version"), 1);
    EXPECT_EQ (presentation.getProperty ("file").toString(), "");
    EXPECT_EQ (presentation.getProperty ("libraryKey").toString(), "");
    EXPECT_EQ (presentation.getProperty ("name").toString(), "INIT MATERIAL STUDY");

    // The fingerprint is that of the same state without the host's additions.
    auto plain = tree.createCopy();
    // What is taken off here is just what the host chunk adds to the plain state. The comparison
    // below is one of texts, so the order of nodes and properties has to match as well.
    plain.removeProperty ("kind", nullptr);
    plain.removeChild (plain.getChildWithName ("presetPresentation"), nullptr);
    plain.removeChild (plain.getChildWithName ("instanceAppearance"), nullptr);
    EXPECT_EQ (presentation.getProperty ("cleanFingerprint").toString(), plain.toXmlString());
}

TEST_F (HostState, RoundTripIntoAFreshInstance)
{
    // One file in the library, one outside it and one that is never written cover the three ways a
    // slot can be restored.
    const auto kick = test::writeWav (userRoot.getChildFile ("materials"), "Kick.wav");
    const auto snare = test::writeWav (environment.folder().getChildFile ("outside"), "Snare.wav");
    const auto gone = environment.folder().getChildFile ("outside/Gone.wav");
    auto missing = test::missingSlot (gone.getFullPathName());
    install ({ { 0, test::loadedSlot (kick) }, { 1, test::loadedSlot (snare) }, { 2, missing } });

    setReal (*processor, params::ids::fracture_density, 0.15f);
    auto& model = processor->getModulationModel();
    const auto slot = model.addModulator ((int) ModulatorKind::shape);
    ASSERT_TRUE (slot.has_value());
    const ModulationAssignment route { *slot, 2 };
    model.addAssignmentWithDefaultRange (route);
    processor->setInstanceColour (5);
    // create() also makes the folder. The file stays empty, which is enough because the
    // presentation is built from its path and the given fingerprint, not from its content.
    const auto preset = userRoot.getChildFile ("Bank/Lead.nvpreset");
    preset.create();
    processor->setPresetPresentation (preset, processor->createStateFingerprint(), {});

    const auto tree = treeOf (chunkOf (*processor));
    const auto materials = tree.getChildWithName ("materials");
    // The slot in the library stores a key with forward slashes relative to the library, and the
    // one outside stores its path.
    EXPECT_EQ (materials.getChild (0).getProperty ("libraryKey").toString(), "materials/Kick.wav");
    EXPECT_EQ (materials.getChild (1).getProperty ("path").toString(), snare.getFullPathName());
    EXPECT_EQ (tree.getChildWithName ("presetPresentation").getProperty ("libraryKey").toString(), "Bank/Lead.nvpreset");

    NalvoAudioProcessor other;
    restore (other, chunkOf (*processor));

    // Compared with a tolerance, because the value passes through the normalised range and through
    // text.
    EXPECT_NEAR (real (other, params::ids::fracture_density), 0.15f, 1.0e-6f);
    EXPECT_TRUE (other.getModulationModel().hasAssignment (route));
    EXPECT_EQ (other.getInstanceColour(), 5);
    EXPECT_EQ (other.getPresetPresentation().name, "Lead");
    EXPECT_EQ (other.getPresetPresentation().file, preset);
    EXPECT_TRUE (isClean (other));

    EXPECT_TRUE (other.getMaterialSlot (0).isLoaded());
    EXPECT_EQ (other.getMaterialSourceFile (0), kick);
    EXPECT_TRUE (other.getMaterialSlot (1).isLoaded());
    EXPECT_EQ (other.getMaterialSourceFile (1), snare);
    EXPECT_TRUE (other.getMaterialSlot (2).isMissing());
    EXPECT_TRUE (other.hasMissingMedia());
    const auto notice = other.takeMissingMediaNotice();
    // Slots are counted from 1 in the message, so slot index 2 is "Material 3".
    EXPECT_TRUE (notice.startsWith ("Material 3 (Gone.wav): ")) << notice;
    EXPECT_TRUE (notice.endsWith ("\n" + gone.getFullPathName())) << notice;

    // The restored instance writes the same state again.
    EXPECT_EQ (other.createStateFingerprint(), processor->createStateFingerprint());

    // A modified preset stays modified through the host.
    setReal (*processor, params::ids::fracture_density, 0.35f);
    ASSERT_FALSE (isClean (*processor));
    NalvoAudioProcessor third;
    restore (third, chunkOf (*processor));
    EXPECT_EQ (third.getPresetPresentation().name, "Lead");
    EXPECT_FALSE (isClean (third));
}

TEST_F (HostState, HostileChunksChangeNothing)
{
    // Both values differ from those of a fresh instance, so a chunk that merely reset the state
    // would be noticed too.
    setReal (*processor, params::ids::fracture_density, 0.3f);
    processor->setInstanceColour (2);
    const auto valid = chunkOf (*processor);
    const auto fingerprint = processor->createStateFingerprint();

    const auto bytes = [] (std::initializer_list<int> values)
    {
        juce::MemoryBlock block;
        for (const auto v : values)
            block.append (&v, 1);
        return block;
    };
    // Starts from a valid chunk and spoils one parameter node, so the refusal can only come from
    // that node.
    const auto withParameter = [&] (const juce::String& id, const juce::String& value)
    {
        auto tree = treeOf (valid);
        tree.getChild (0).setProperty ("id", id, nullptr).setProperty ("value", value, nullptr);
        return chunkFrom (tree);
    };

    // The fixed seed makes the noise the same on each run.
    juce::MemoryBlock noise (4096);
    juce::Random (99).fillBitsRandomly (noise.getData(), noise.getSize());
    // 200000 opening tags without a closing one. The text is packed directly, because it could not
    // be built from a tree.
    const auto deep = "<PARAMETERS version=\"19\" kind=\"host-state\">" + juce::String::repeatedString ("<a>", 200000);
    const auto deepChunk = test::binaryXmlBlock (deep);
    // Ten characters repeated 1048576 times, about ten megabytes.
    const auto hugeName = juce::String::repeatedString ("abcdefghij", 1024 * 1024);

    struct Case
    {
        const char* what;
        juce::MemoryBlock chunk;
        // True for chunks that decode to XML and are then refused by content. Chunks that do not
        // decode at all are ignored without a message.
        bool logged;
    };

    // The chunks go from broken framing to broken content. The 8 bytes are a header with no text
    // behind it, the length with its top bit set is negative when read as a signed number, and the
    // half chunk ends in the middle of its XML. From "foreign root" on the framing is right, and
    // the root, its version or a parameter is at fault.
    const Case cases[] = {
        { "empty", {}, false },
        { "8 bytes", bytes ({ 'V', 'C', '2', '!', 4, 0, 0, 0 }), false },
        { "other magic", bytes ({ 'V', 'C', '3', '!', 4, 0, 0, 0, '<', 'a', '/', '>', 0 }), false },
        { "zero length", bytes ({ 'V', 'C', '2', '!', 0, 0, 0, 0, '<', 'a', '/', '>', 0 }), false },
        { "length with its top bit", bytes ({ 'V', 'C', '2', '!', 4, 0, 0, 0x80, '<', 'a', '/', '>', 0 }), false },
        { "noise", noise, false },
        { "truncated", juce::MemoryBlock (valid.getData(), valid.getSize() / 2), false },
        { "bare XML text", juce::MemoryBlock ("<PARAMETERS version=\"19\"/>", 26), false },
        { "deeply nested", deepChunk, false },
        { "foreign root", chunkFrom ("<OTHER kind=\"host-state\"/>"), true },
        { "no version", chunkFrom ("<PARAMETERS kind=\"host-state\"/>"), true },
        { "version as text", chunkFrom ("<PARAMETERS version=\"abc\" kind=\"host-state\"/>"), true },
        { "version 1e300", chunkFrom ("<PARAMETERS version=\"1e300\" kind=\"host-state\"/>"), true },
        { "NaN value", withParameter (params::ids::fracture_density, "nan"), true },
        { "text value", withParameter (params::ids::fracture_density, "loud"), true },
        { "10 MB parameter id", withParameter (hugeName, "1"), true },
    };

    for (const auto& c : cases)
    {
        // A new log for each case, so the count below belongs to this chunk alone.
        CapturedLog log;
        restore (*processor, c.chunk);
        // The cases run one after the other on the same processor, and after each the state must
        // still be the first one.
        EXPECT_EQ (processor->createStateFingerprint(), fingerprint) << c.what;
        EXPECT_EQ (processor->getInstanceColour(), 2) << c.what;
        EXPECT_EQ (log.lines.size(), c.logged ? 1 : 0) << c.what;
        // Checked again before the line is read, because a failed EXPECT above does not stop the
        // test.
        if (c.logged && log.lines.size() == 1)
        {
            EXPECT_TRUE (log.lines[0].startsWith ("Host state restore failed: ")) << c.what;
        }
    }
}

TEST_F (HostState, OutOfRangeValuesAreRepaired)
{
    auto tree = treeOf (chunkOf (*processor));
    // Finite numbers outside the range are moved to its nearest end, unlike "nan" or plain text,
    // which refuse the whole chunk. The text " -7 " with its spaces still counts as a number.
    tree.getChildWithProperty ("id", params::ids::fx_ladder_cutoff).setProperty ("value", 1.0e300, nullptr);
    tree.getChildWithProperty ("id", params::ids::fracture_density).setProperty ("value", " -7 ", nullptr);
    tree.getChildWithName ("instanceAppearance").setProperty ("colourId", "99", nullptr);
    const auto hugeName = juce::String::repeatedString ("abcdefghij", 1024 * 1024);
    // A ValueTree is a handle to shared data, so changing this copy changes the tree that is
    // restored below.
    auto slot = tree.getChildWithName ("materials").getChild (3);
    slot.setProperty ("loaded", 1, nullptr).setProperty ("displayName", hugeName, nullptr).setProperty ("path", "/nowhere/x.wav", nullptr);

    restore (*processor, chunkFrom (tree));

    auto& cutoff = param (*processor, params::ids::fx_ladder_cutoff);
    // Exact comparison is right here, since the value has to be the end of the range itself.
    EXPECT_EQ (real (*processor, params::ids::fx_ladder_cutoff), cutoff.getNormalisableRange().end);
    EXPECT_EQ (real (*processor, params::ids::fracture_density), param (*processor, params::ids::fracture_density).getNormalisableRange().start);
    EXPECT_EQ (processor->getInstanceColour(), -1);
    // A slot marked as loaded whose file does not exist becomes a missing one and keeps its
    // display name at full length.
    EXPECT_TRUE (processor->getMaterialSlot (3).isMissing());
    EXPECT_EQ (processor->getMaterialSlot (3).displayName.length(), hugeName.length());
    for (auto* p : processor->getParameters())
        EXPECT_TRUE (std::isfinite (p->getValue()));
}

TEST_F (HostState, StoredPresentationIsUsedOnlyWhenItsFingerprintIsValid)
{
    const auto base = treeOf (chunkOf (*processor));
    // Each caller edits its own copy. The name "Stored" tells afterwards whether the presentation
    // in the chunk was used or replaced by the default one.
    const auto withPresentation = [&] (std::function<void (juce::ValueTree&)> edit)
    {
        auto tree = base.createCopy();
        auto presentation = tree.getChildWithName ("presetPresentation");
        presentation.setProperty ("name", "Stored", nullptr);
        edit (presentation);
        return chunkFrom (tree);
    };

    // The first text is not XML. The second is, but it is no usable state, so being well formed is
    // not enough.
    for (const auto& fingerprint : { juce::String ("not xml"), juce::String ("<PARAMETERS version=\"3\"/>") })
    {
        NalvoAudioProcessor p;
        restore (p, withPresentation ([&] (auto& node) { node.setProperty ("cleanFingerprint", fingerprint, nullptr); }));
        EXPECT_EQ (p.getPresetPresentation().name, "INIT MATERIAL STUDY") << fingerprint;
        // With the stored presentation refused, the restored state itself becomes the clean one,
        // so the instance does not show as modified.
        EXPECT_TRUE (isClean (p)) << fingerprint;
    }

    {
        NalvoAudioProcessor p;
        // An unknown version of the node is refused even though the fingerprint in it is valid.
        restore (p, withPresentation ([&] (auto& node) { node.setProperty ("version", 2, nullptr); }));
        EXPECT_EQ (p.getPresetPresentation().name, "INIT MATERIAL STUDY");
    }

    {
        // A deleted library preset whose absolute path is kept, existing or not.
        const auto path = userRoot.getChildFile ("Old/Gone.nvpreset");
        // The library key and the path name different places and neither file exists. The path
        // lies in the library, and it is the one that is kept.
        NalvoAudioProcessor p;
        restore (p, withPresentation ([&] (auto& node)
        {
            node.setProperty ("libraryKey", "Bank/Gone.nvpreset", nullptr);
            node.setProperty ("file", path.getFullPathName(), nullptr);
        }));
        EXPECT_EQ (p.getPresetPresentation().name, "Stored");
        EXPECT_EQ (p.getPresetPresentation().file, path);
        EXPECT_TRUE (isClean (p));
    }

    {
        // A file outside the library never becomes the target of Save or of a repair, even
        // when it exists; the name is still shown.
        const auto outside = environment.folder().getChildFile ("Elsewhere/Victim.nvpreset");
        outside.getParentDirectory().createDirectory();
        // The file exists, so it is its place outside the library that keeps it from being taken
        // over.
        ASSERT_TRUE (outside.replaceWithText ("keep me"));
        // On the heap: a sanitizer gives every processor of this test its own stack room.
        const auto p = std::make_unique<NalvoAudioProcessor>();
        restore (*p, withPresentation ([&] (auto& node) { node.setProperty ("file", outside.getFullPathName(), nullptr); }));
        EXPECT_EQ (p->getPresetPresentation().name, "Stored");
        // An empty file means that there is no target to save to, while the name above still comes
        // from the chunk.
        EXPECT_EQ (p->getPresetPresentation().file, juce::File());
    }

    {
        NalvoAudioProcessor p;
        auto tree = base.createCopy();
        // The colour is out of range, which resets it to none while the rest of the chunk is
        // accepted.
        tree.getChildWithName ("instanceAppearance").setProperty ("colourId", 9, nullptr);
        restore (p, chunkFrom (tree));
        EXPECT_EQ (p.getInstanceColour(), -1);
    }
}

TEST_F (HostState, AnOlderFingerprintIsRecanonicalised)
{
    // The clean state as an older schema wrote it: version 16, before the unified-fragment switch.
    auto old = processor->createStateTree();
    old.setProperty ("version", 16, nullptr);
    old.removeChild (old.getChildWithProperty ("id", params::ids::fragment_unified), nullptr);

    auto tree = treeOf (chunkOf (*processor));
    // The text differs from the current form in its version and by one parameter, so it can match
    // only after being brought up to the current schema.
    tree.getChildWithName ("presetPresentation").setProperty ("cleanFingerprint", old.toXmlString(), nullptr);

    NalvoAudioProcessor p;
    restore (p, chunkFrom (tree));
    EXPECT_TRUE (isClean (p));
}

TEST_F (HostState, RestoringStartsANewHistory)
{
    const auto chunk = chunkOf (*processor);
    // copyState() below writes pending parameter values into the tree, which is what gives the
    // undo history something to hold.
    setReal (*processor, params::ids::fracture_density, 0.9f);
    (void) processor->getParameterState().copyState();
    history().beginNewTransaction();
    // Without an entry to undo, the check after the restore would prove nothing.
    ASSERT_TRUE (history().canUndo());

    restore (*processor, chunk);
    EXPECT_FALSE (history().canUndo());

    // From a host thread the clear waits for the message thread.
    setReal (*processor, params::ids::fracture_density, 0.8f);
    (void) processor->getParameterState().copyState();
    history().beginNewTransaction();
    ASSERT_TRUE (history().canUndo());
    // Joined at once, so the two threads never touch the processor together. The message loop does
    // not run in between, which leaves the clear waiting.
    std::thread ([&] { restore (*processor, chunk); }).join();
    // The value is restored at once, on the host's thread; just the clearing of the history is put
    // off.
    EXPECT_NEAR (real (*processor, params::ids::fracture_density), 0.5f, 1.0e-6f);
    // Has to be read before getUndoManager() is called. The manager returned there has nothing to
    // undo, although no message was dispatched.
    EXPECT_TRUE (processor->isHistoryClearPending());
    EXPECT_FALSE (processor->getUndoManager().canUndo());
}

TEST_F (HostState, InstanceColourChangesAreAnnouncedOnce)
{
    struct Counter : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // Parameter changes and other kinds of notices are left out of the count.
            if (details.nonParameterStateChanged)
                ++count;
        }
        int count = 0;
    } counter;

    processor->addListener (&counter);
    processor->setInstanceColour (3);
    // Setting the same colour again must not announce a change.
    processor->setInstanceColour (3);
    EXPECT_EQ (counter.count, 1);
    EXPECT_EQ (processor->getInstanceColour(), 3);
    // Out of range, so it is stored as -1. That differs from 3 and counts as the second change.
    processor->setInstanceColour (12);
    EXPECT_EQ (processor->getInstanceColour(), -1);
    EXPECT_EQ (counter.count, 2);
    // The counter is a local object and ends before the processor does, so it has to be taken off
    // the list here.
    processor->removeListener (&counter);
}
// Every stored property, one at a time, set to what a damaged or hostile chunk may hold, and
// nodes dropped or doubled: a restore either refuses with a message and changes nothing, or gives
// a state that plays finite sound and comes back unchanged through the host.
TEST_F (HostState, DamagedChunksAreRefusedOrGiveAPlayableStableState)
{
    const auto kick = test::writeWav (userRoot.getChildFile ("materials"), "Kick.wav");
    const auto snare = test::writeWav (environment.folder().getChildFile ("outside"), "Snare.wav");
    // A loaded slot in the library, one outside it and a missing one put all the kinds of stored
    // material properties into the tree.
    install ({ { 0, test::loadedSlot (kick) }, { 1, test::loadedSlot (snare) },
               { 2, test::missingSlot (environment.folder().getChildFile ("Gone.wav").getFullPathName()) } });

    auto& model = processor->getModulationModel();
    // Six modulators with six targets each, so the tree holds many assignment nodes to damage.
    for (int type = 0; type < 6; ++type)
    {
        const auto slot = model.addModulatorOfType (type);
        ASSERT_TRUE (slot.has_value());
        for (const int target : { 2, 15, 16, 19, 72, 100 })
            model.addAssignmentWithDefaultRange ({ *slot, target });
    }
    processor->setInstanceColour (3);

    const auto original = treeOf (chunkOf (*processor));
    ASSERT_TRUE (original.isValid());

    // Every (node, property) of the stored tree.
    std::vector<std::pair<juce::ValueTree, juce::Identifier>> properties;
    std::vector<juce::ValueTree> nodes;
    // Held in a std::function so that it can call itself. A node is listed before its children,
    // which makes the root nodes[0].
    std::function<void (const juce::ValueTree&)> collect = [&] (const juce::ValueTree& node)
    {
        nodes.push_back (node);
        for (int i = 0; i < node.getNumProperties(); ++i)
            properties.emplace_back (node, node.getPropertyName (i));
        for (const auto& child : node)
            collect (child);
    };
    collect (original);
    // Guards against an empty or nearly empty list, with which the loops below would pass without
    // testing much.
    ASSERT_GT (properties.size(), 100u);

    // The two large integers lie just outside the 32-bit range. "/dev/zero" is a path that opens
    // and never ends, so reading it to the end would hang.
    const juce::String hostile[] = { "", "-1", "2147483648", "-2147483649", "1e308", "-1e308", "nan", "inf",
                                     "0.5", "99", "text", "/dev/zero", juce::String::repeatedString ("x", 5000) };

    // A path from the root to the copy's node with the same place.
    const auto counterpart = [&] (const juce::ValueTree& root, juce::ValueTree node)
    {
        std::vector<int> indices;
        for (; node.getParent().isValid(); node = node.getParent())
            indices.push_back (node.getParent().indexOf (node));
        auto result = root;
        for (auto it = indices.rbegin(); it != indices.rend(); ++it)
            result = result.getChild (*it);
        return result;
    };

    // With the fixed seed each property meets the same value in every run, so a failure can be
    // repeated.
    juce::Random random (7);
    // Has to come before the first processBlock() call. The block size matches the buffer below.
    processor->prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    int refused = 0, accepted = 0;

    const auto check = [&] (const juce::ValueTree& damaged, const juce::String& what)
    {
        // Taken before the restore, as the state that a refused chunk must leave in place.
        const auto before = processor->createStateFingerprint();
        CapturedLog log;
        restore (*processor, chunkFrom (damaged));

        // The log is the only sign of a refusal here, since setStateInformation() returns nothing.
        // The text has to match the message of the restore.
        if (log.lines.joinIntoString ("\n").contains ("Host state restore failed: "))
        {
            ++refused;
            EXPECT_EQ (processor->createStateFingerprint(), before) << what;
        }
        else
        {
            ++accepted;
            // The round trip is checked for the 8th, 16th and so on of the accepted chunks, as
            // each one needs a second processor.
            if (accepted % 8 == 0)
            {
                NalvoAudioProcessor other;
                restore (other, chunkOf (*processor));
                EXPECT_EQ (other.createStateFingerprint(), processor->createStateFingerprint()) << what;
            }
        }

        // Three blocks of 256 samples, about 16 ms at 48 kHz, with a note started at the first
        // sample. They are played after a refusal too.
        for (int b = 0; b < 3; ++b)
        {
            buffer.clear();
            midi.clear();
            if (b == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
            processor->processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i))) << what;
        }

        processor->takeMissingMediaNotice();
        // Brings the undamaged state back, so the next case does not build on this one.
        restore (*processor, chunkFrom (original));
    };

    for (const auto& [node, name] : properties)
    {
        // One value out of the list for each property, not all of them.
        const auto& value = hostile[(size_t) random.nextInt ((int) std::size (hostile))];
        auto damaged = original.createCopy();
        counterpart (damaged, node).setProperty (name, value, nullptr);
        // Names the node, the property and the start of the value, cut to 20 characters because
        // one of the values has 5000.
        check (damaged, node.getType().toString() + "." + name.toString() + " = " + value.substring (0, 20));
        if (HasFatalFailure())
            return;
    }

    // Starts at 1 because the root has no parent to be removed from. Steps of 3 mix odd and even
    // numbers: node 1 is doubled, node 4 removed, node 7 doubled.
    for (size_t n = 1; n < nodes.size(); n += 3)
    {
        auto damaged = original.createCopy();
        auto node = counterpart (damaged, nodes[n]);
        auto parent = node.getParent();
        if (n % 2 == 0)
            parent.removeChild (node, nullptr);
        else
            parent.addChild (node.createCopy(), random.nextInt (parent.getNumChildren() + 1), nullptr);
        // The type is read from the original list, so it does not depend on what happened to the
        // node in the copy.
        check (damaged, (n % 2 == 0 ? "without " : "doubled ") + nodes[n].getType().toString());
        if (HasFatalFailure())
            return;
    }

    // Both outcomes have to occur, otherwise one half of the check would never have run.
    EXPECT_GT (refused, 0);
    EXPECT_GT (accepted, 0);
}

/** A named pipe: whoever opens it for reading waits until a writer comes. */
struct ScopedFifo
{
    // The pipe is a file system entry without data. Callers have to test ready, as the constructor
    // reports a failure in no other way.
    explicit ScopedFifo (juce::File f) : file (std::move (f)) { ready = mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0; }

    /** Lets a blocked reader go on, reading nothing. */
    void release()
    {
        // Without O_NONBLOCK this would itself wait for a reader. With it, the open fails when
        // nobody is reading; otherwise the waiting reader wakes up and finds the end of the file
        // once the pipe is closed.
        if (const auto fd = open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
            close (fd);
    }

    ~ScopedFifo() { file.deleteFile(); }

    juce::File file;
    bool ready = false;
};

TEST_F (HostState, RestorePreparesWithoutWaitingForTheWorker)
{
    // A preset load holds the worker: it waits on the pipe until a writer opens it.
    ScopedFifo fifo (file ("pipe.nvpreset"));
    ASSERT_TRUE (fifo.ready);
    // Written by the recorder when the load ends, so the test must not return before that has
    // happened.
    test::LoadOutcome busy;
    processor->loadPresetFileAsync (fifo.file, busy.recorder());

    NalvoAudioProcessor source;
    // A value to recognise in the other processor, as proof that the restore took effect.
    setReal (source, params::ids::output_gain, -6.0f);
    const auto chunk = chunkOf (source);

    // Runs on its own thread, so that a restore that blocks can be noticed and not hang the test.
    auto restore = std::async (std::launch::async, [&] { processor->setStateInformation (chunk.getData(), (int) chunk.getSize()); });
    // The worker is still held during these five seconds. A restore that needs the worker cannot
    // finish in that time.
    const auto finished = restore.wait_for (std::chrono::seconds (5)) == std::future_status::ready;

    // Release the worker in any case, so that a failing run ends instead of hanging.
    while (restore.wait_for (std::chrono::milliseconds (20)) != std::future_status::ready)
        fifo.release();
    // Needed when the restore was quick, because the loop above then never ran and the worker
    // still waits on the pipe.
    fifo.release();
    // The outcome arrives through the message loop, and waiting for it also keeps busy alive until
    // the recorder has written to it.
    test::pumpUntil ([&] { return busy.result.has_value(); });

    // Checked after the release, so that a failure is reported with the worker free again.
    EXPECT_TRUE (finished) << "the restore waited behind the worker's job";
    EXPECT_EQ (real (*processor, params::ids::output_gain), real (source, params::ids::output_gain));
}
} // namespace
} // namespace nalvo
