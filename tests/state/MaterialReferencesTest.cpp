/*
 * Checks how stored material references and their markers become program state and go back again.
 * Number parsing comes first, because stored trees loaded from XML carry their values as text;
 * marker trees, whole material nodes and the lookup of a file from a node follow. XML snippets
 * pass through one helper into a ValueTree, which is then given to the reader under test. The node
 * tests work in a temporary folder whose "library" subfolder decides whether a file is stored by
 * key or by absolute path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "state/LibraryRoots.h"
#include "state/MaterialFixture.h"
#include "state/MaterialReferences.h"

namespace nalvo
{
namespace
{
namespace ids = MaterialTreeIds;

// Each row goes through the parser as a var, so text, numbers, a bool and an empty var all take
// the same route. The whole text has to be a number: "3ms" is refused rather than read as 3.
TEST (ParseFiniteNumber, AcceptsWholeFiniteNumbersOnly)
{
    struct Case
    {
        juce::var value;
        bool accepted;
        // Compared only when the row is accepted; the 0.0 in the refused rows is filler.
        double expected;
    };

    // Surrounding spaces and a leading plus are allowed, and true counts as 1. "1e999" is
    // well-formed but too large for a double, so it is refused like a written "inf".
    const Case cases[] = {
        { " 2.5 ", true, 2.5 },
        { "1e3", true, 1000.0 },
        { "-0.125", true, -0.125 },
        { 7, true, 7.0 },
        { 0.25, true, 0.25 },
        { true, true, 1.0 },
        { "", false, 0.0 },
        { ".", false, 0.0 },
        { "inf", false, 0.0 },
        { "infinity", false, 0.0 },
        { "nan", false, 0.0 },
        { "3ms", false, 0.0 },
        { "abc", false, 0.0 },
        { "1e999", false, 0.0 },
        { "1e3084039531", false, 0.0 },
        { "+0.5", true, 0.5 },
        { std::numeric_limits<double>::quiet_NaN(), false, 0.0 },
        { std::numeric_limits<double>::infinity(), false, 0.0 },
        { juce::var(), false, 0.0 },
    };

    for (const auto& c : cases)
    {
        // No row expects -42, so a call that reports success without writing its result fails the
        // comparison below.
        double result = -42.0;
        EXPECT_EQ (parseFiniteNumber (c.value, result), c.accepted) << c.value.toString();
        if (c.accepted)
        {
            EXPECT_DOUBLE_EQ (result, c.expected) << c.value.toString();
        }
    }
}

// The second argument is the fallback for values that hold no number. Numbers too large for an int
// are clamped to the nearest limit and do not use the fallback.
TEST (ReadStoredInt, SaturatesInsteadOfOverflowing)
{
    EXPECT_EQ (readStoredInt (1.0e300, -1), std::numeric_limits<int>::max());
    EXPECT_EQ (readStoredInt (-1.0e300, -1), std::numeric_limits<int>::min());
    // NaN has no nearest limit to clamp to, so it takes the fallback, as the empty var below does.
    EXPECT_EQ (readStoredInt (std::numeric_limits<double>::quiet_NaN(), -1), -1);
    EXPECT_EQ (readStoredInt (juce::var(), 5), 5);
    EXPECT_EQ (readStoredInt ("16", -1), 16);
    // The cast comes before the shift because shifting a plain int by 40 is undefined. The value
    // is 1099511627776; cutting it to its low 32 bits would give 0, while clamping gives
    // 2147483647.
    EXPECT_EQ (readStoredInt ((juce::int64) 1 << 40, -1), std::numeric_limits<int>::max());
}

// Builds a tree of whatever type the XML names, so the material node tests use it too. Attributes
// arrive as string properties, which makes the readers parse them. Text that is not XML gives an
// invalid tree.
juce::ValueTree markersFromXml (const juce::String& xml)
{
    auto parsed = juce::parseXML (xml);
    return parsed != nullptr ? juce::ValueTree::fromXml (*parsed) : juce::ValueTree();
}

TEST (MaterialMarkersFormat, ReadingRefusesWhatBreaksTheStoredRanges)
{
    // The tag is left open on purpose; the count test below closes it with "/>" and adds its
    // points in code.
    const juce::String head = "<markers version=\"1\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"";

    // Each entry breaks one rule of an otherwise acceptable node. Position 1.0 is refused, so the
    // upper end is exclusive, and two points at 0.25 are refused even though their automatic flags
    // differ. An unknown child name or a missing attribute also refuses the whole node, not just
    // the part concerned.
    const char* refused[] = {
        "<markers version=\"2\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"/>",
        "<markers threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"/>",
        "<markers version=\"1\" threshold=\"1.5\" enabled=\"1\" fragmentLocked=\"0\"/>",
        "<markers version=\"1\" threshold=\"nan\" enabled=\"1\" fragmentLocked=\"0\"/>",
        "<markers version=\"1\" threshold=\"0.5\" enabled=\"2\" fragmentLocked=\"0\"/>",
        "<markers version=\"1\" threshold=\"0.5\" enabled=\"1\"/>",
        "<markers version=\"1\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\" minimumLengthMs=\"10\"/>",
        "<markers version=\"1\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"><point position=\"1.0\" automatic=\"0\"/></markers>",
        "<markers version=\"1\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"><point position=\"-0.1\" automatic=\"0\"/></markers>",
        "<markers version=\"1\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"><point position=\"0.2\"/></markers>",
        "<markers version=\"1\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"><point position=\"0.25\" automatic=\"0\"/>"
        "<point position=\"0.25\" automatic=\"1\"/></markers>",
        "<markers version=\"1\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"><marker position=\"0.25\"/></markers>",
        "<markers version=\"1\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"><suppressed position=\"1e300\"/></markers>",
    };

    for (const auto* xml : refused)
    {
        domain::MaterialMarkerState state;
        const auto tree = markersFromXml (xml);
        // This check matters because an invalid tree reads successfully as the default state.
        // Without it, a typing error in the XML would look like a reader that accepts bad input.
        ASSERT_TRUE (tree.isValid()) << xml;
        EXPECT_FALSE (domain::readMaterialMarkers (tree, state)) << xml;
    }

    // A 513th point is one too many; 512 are fine.
    for (const int count : { 512, 513 })
    {
        auto tree = markersFromXml (head + "/>");
        for (int i = 0; i < count; ++i)
        {
            juce::ValueTree point (ids::point);
            // Dividing by 1024 keeps the positions distinct and exact, and the largest is 512 /
            // 1024 = 0.5. The number of points is then the only thing that can cause a refusal.
            point.setProperty (ids::position, i / 1024.0, nullptr);
            point.setProperty (ids::automatic, 0, nullptr);
            tree.appendChild (point, nullptr);
        }
        domain::MaterialMarkerState state;
        EXPECT_EQ (domain::readMaterialMarkers (tree, state), count == 512) << count;
    }
}

// Points stored as 0.75, 0.25 come back in ascending order with their flags still attached.
// Suppressed positions are sorted too, and the repeated 0.5 is merged, whereas a repeated point
// position refuses the node.
TEST (MaterialMarkersFormat, ReadingSortsAndDefaults)
{
    domain::MaterialMarkerState state;
    ASSERT_TRUE (domain::readMaterialMarkers (
        markersFromXml ("<markers version=\" 1 \" threshold=\"0.5\" enabled=\"0\" fragmentLocked=\"1\">"
                        "<point position=\"0.75\" automatic=\"1\"/><point position=\"0.25\" automatic=\"0\"/>"
                        "<suppressed position=\"0.5\"/><suppressed position=\"0.125\"/><suppressed position=\"0.5\"/></markers>"),
        state));

    // The XML has no minimumLengthMs, so 25 is the default; leaving out threshold, enabled or
    // fragmentLocked has no such allowance in the refused list above.
    EXPECT_FLOAT_EQ (state.minimumLengthMs, 25.0f);
    EXPECT_FLOAT_EQ (state.threshold, 0.5f);
    EXPECT_FALSE (state.enabled);
    EXPECT_TRUE (state.fragmentLocked);
    ASSERT_EQ (state.points.size(), 2u);
    EXPECT_EQ (state.points[0].position, 0.25);
    EXPECT_FALSE (state.points[0].automatic);
    EXPECT_EQ (state.points[1].position, 0.75);
    EXPECT_TRUE (state.points[1].automatic);
    EXPECT_EQ (state.suppressed, (std::vector<double> { 0.125, 0.5 }));

    // The written form reads back as the same state.
    domain::MaterialMarkerState again;
    ASSERT_TRUE (domain::readMaterialMarkers (domain::writeMaterialMarkers (state), again));
    EXPECT_EQ (again, state);

    // An absent node is the default state.
    domain::MaterialMarkerState absent;
    // Something is written into the state first, because reading an absent node has to reset the
    // caller's object and not merely leave it alone.
    absent.threshold = 0.1f;
    EXPECT_TRUE (domain::readMaterialMarkers ({}, absent));
    EXPECT_EQ (absent, domain::MaterialMarkerState {});
}

// Gives each test its own folder. The environment has to be declared before userRoot, whose
// initialiser asks it for that folder.
class MaterialNodes : public ::testing::Test
{
protected:
    test::ScopedTestEnvironment environment;
    juce::File userRoot = environment.folder().getChildFile ("library");
};

// A slot is stored by one kind of reference: a key relative to the library root, which survives
// moving the library, or an absolute path. The other property is still written, but empty.
TEST_F (MaterialNodes, LoadedSlotsAreWrittenByKeyInsideTheLibraryAndByPathOutside)
{
    const auto inside = test::writeWav (userRoot.getChildFile ("materials"), "Kick.wav");
    const auto outside = test::writeWav (environment.folder().getChildFile ("elsewhere"), "Snare.wav");

    const auto keyed = createMaterialNode (2, test::loadedSlot (inside));
    EXPECT_EQ (keyed.getProperty (ids::index).toString(), "2");
    EXPECT_EQ (keyed.getProperty (ids::libraryKey).toString(), "materials/Kick.wav");
    EXPECT_EQ (keyed.getProperty (ids::path).toString(), "");
    EXPECT_TRUE ((bool) keyed.getProperty (ids::loaded));
    EXPECT_EQ (keyed.getNumChildren(), 0); // default markers are not written

    const auto pathed = createMaterialNode (0, test::loadedSlot (outside));
    EXPECT_EQ (pathed.getProperty (ids::libraryKey).toString(), "");
    EXPECT_EQ (pathed.getProperty (ids::path).toString(), outside.getFullPathName());
    EXPECT_EQ (pathed.getProperty (ids::displayName).toString(), "Snare.wav");

    // Property order is the stored format.
    const juce::Identifier order[] = { ids::index, ids::path, ids::displayName, ids::libraryKey, ids::loaded, ids::playbackState };
    // Checking the count as well as the names means an additional property fails the test even if
    // it is appended after the known ones.
    ASSERT_EQ (keyed.getNumProperties(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (keyed.getPropertyName (i), order[i]);
}

// A slot whose file cannot be found keeps both its path and its key. Neither is recomputed, so
// saving a project with missing media does not lose the way back to the file.
TEST_F (MaterialNodes, MissingReferenceIsWrittenBackExactlyAsRead)
{
    auto slot = test::missingSlot ("/nowhere/Gone.wav");
    slot.libraryKey = "materials/Gone.wav";
    slot.playbackState = 1;
    // One suppressed position is enough to differ from the default markers, which makes the writer
    // add the markers child.
    slot.markers.suppressed = { 0.5 };

    const auto node = createMaterialNode (4, slot);
    EXPECT_EQ (node.getProperty (ids::path).toString(), "/nowhere/Gone.wav");
    EXPECT_EQ (node.getProperty (ids::libraryKey).toString(), "materials/Gone.wav");
    // The loaded property is true although no audio is present: it records that the slot holds a
    // reference. The reader skips nodes where it is 0, so writing false here would drop the
    // missing slot on the next load.
    EXPECT_TRUE ((bool) node.getProperty (ids::loaded));
    EXPECT_EQ ((int) node.getProperty (ids::playbackState), 1);

    const auto markers = node.getChildWithName (ids::markers);
    ASSERT_TRUE (markers.isValid());
    EXPECT_EQ (markers.getNumProperties(), 5);
    EXPECT_EQ ((int) markers.getProperty (ids::version), 1);
    EXPECT_EQ (markers.getNumChildren(), 1);

    MaterialSlot read;
    ASSERT_TRUE (readMaterialNode (node, read));
    // Reading a node restores the reference only and decodes nothing, hence a slot that has a
    // reference but is not loaded.
    EXPECT_TRUE (read.hasReference);
    EXPECT_FALSE (read.isLoaded());
    EXPECT_EQ (read.path, slot.path);
    EXPECT_EQ (read.libraryKey, slot.libraryKey);
    EXPECT_EQ (read.displayName, "Gone.wav");
    EXPECT_EQ (read.playbackState, 1);
    EXPECT_EQ (read.markers, slot.markers);

    // The node read back writes the same node.
    EXPECT_TRUE (createMaterialNode (4, read).isEquivalentTo (node));
}

// A node is skipped when it is marked as not loaded, or when its index is absent, fractional or
// beyond 5, the last slot.
TEST_F (MaterialNodes, ReadingSkipsNodesThatHoldNoSlot)
{
    for (const auto* xml : { "<material index=\"1\" loaded=\"0\" path=\"/a.wav\"/>",
                             "<material index=\"6\" loaded=\"1\" path=\"/a.wav\"/>",
                             "<material index=\"1.5\" loaded=\"1\" path=\"/a.wav\"/>",
                             "<material loaded=\"1\" path=\"/a.wav\"/>" })
    {
        MaterialSlot slot;
        // Marks the slot so the test can see that a refused read leaves the caller's object as it
        // was.
        slot.displayName = "kept";
        EXPECT_FALSE (readMaterialNode (markersFromXml (xml), slot)) << xml;
        EXPECT_EQ (slot.displayName, "kept");
    }

    MaterialSlot slot;
    // An unknown playback state does not refuse the node: 7 becomes 0. With no stored display
    // name, the file name of the path is used.
    ASSERT_TRUE (readMaterialNode (markersFromXml ("<material index=\"3\" loaded=\"1\" path=\"/x/a.wav\" playbackState=\"7\"/>"), slot));
    EXPECT_EQ (slot.playbackState, 0);
    EXPECT_EQ (slot.displayName, "a.wav");
}

TEST_F (MaterialNodes, KeysThatDoNotNameAnAudioFileFallBackToThePath)
{
    const auto audio = test::writeWav (userRoot.getChildFile ("materials"), "Pad.wav");
    const auto text = userRoot.getChildFile ("materials/Notes.txt");
    text.replaceWithText ("x");
    userRoot.getChildFile ("materials/Folder.wav").createDirectory();
    // This file is never created. The lookup therefore returns an absolute path without asking
    // whether it exists, while a key has to lead to an existing file.
    const auto fallback = environment.folder().getChildFile ("fallback.wav");

    // Only the two reference properties are set, so resolving a file does not depend on index or
    // loaded.
    const auto node = [&] (const juce::String& key, const juce::String& path)
    {
        juce::ValueTree n (ids::material);
        n.setProperty (ids::libraryKey, key, nullptr);
        n.setProperty (ids::path, path, nullptr);
        return n;
    };

    EXPECT_EQ (resolveMaterialAudioFile (node ("materials/Pad.wav", fallback.getFullPathName())), audio);
    // In order: a folder with an audio extension, a file that does not exist, an existing file
    // that is not audio, and no key at all.
    for (const auto* key : { "materials/Folder.wav", "materials/Missing.wav", "materials/Notes.txt", "" })
        EXPECT_EQ (resolveMaterialAudioFile (node (key, fallback.getFullPathName())), fallback) << key;

    // Saving does not care about the extension, only that the key names a file.
    EXPECT_EQ (resolveMaterialFile (node ("materials/Notes.txt", fallback.getFullPathName())), text);
    // A relative path names no definite file, so both lookups return an empty File instead of
    // guessing a base folder.
    EXPECT_EQ (resolveMaterialAudioFile (node ("", "relative/a.wav")), juce::File());
    EXPECT_EQ (resolveMaterialFile (node ("", "relative/a.wav")), juce::File());

    // The key wins when both references are present.
    EXPECT_EQ (materialReferenceText (node ("materials/Pad.wav", "/p.wav")), "materials/Pad.wav");
    EXPECT_EQ (materialReferenceText (node ("", "/p.wav")), "/p.wav");
}
} // namespace
} // namespace nalvo
