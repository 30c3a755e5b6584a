/*
 * Checks that XML from outside is refused when it is malformed, nested too deeply or too large,
 * and that ordinary documents still parse. The first two tests call the check and the parser
 * directly with text. The fixture tests then send similar input through the host chunk, preset,
 * shape and settings readers, and compare messages and a fingerprint of the processor state taken
 * before and after. The last test replaces the files with FIFOs, which must be turned down without
 * being opened.
 */
#include <gtest/gtest.h>

#include "plugin/UserSettings.h"
#include "state/MaterialFixture.h"
#include "state/PresetFileController.h"
#include "state/ShapeLibrary.h"
#include "state/UntrustedXml.h"
#include "support/BinaryXmlBlock.h"
#include "support/Fifo.h"

namespace nalvo
{
namespace
{
juce::String repeated (const juce::String& piece, int times) { return juce::String::repeatedString (piece, times); }

/** A body that nests 50,000 levels behind markup a naive count takes for closing tags. */
juce::String hiddenNesting (const juce::String& piece) { return "<PARAMETERS>" + repeated (piece, 50000); }

// The label is printed when a case fails, since the text itself may run to hundreds of thousands
// of characters.
struct Refused
{
    const char* what;
    juce::String text;
};

TEST (UntrustedXml, RefusesDeepOrUnsafeDocuments)
{
    // Several cases sit right beside a limit. The depth case is properly closed, so one level too
    // many is its only fault. The size case fills the whole byte bound and its tags add 7 more.
    // 4294967295 lies far above the last character, U+10FFFF, which the accepting test uses. In
    // the UTF-8 cases, ff never occurs in valid text, cc starts a sequence that the end cuts off,
    // and c5 is followed by another lead byte instead of a continuation.
    const Refused cases[] = {
        { "plain nesting", repeated ("<a>", 100000) },
        { "closing tag in a comment", hiddenNesting ("<a><!--</-->") },
        { "closing tag in CDATA", hiddenNesting ("<a><![CDATA[</]]>") },
        { "closing tag in a processing instruction", hiddenNesting ("<a><?p </?>") },
        { "closing tag in an attribute", hiddenNesting ("<a b=\"&lt;/\" c='</'>") },
        { "self-closing mark in an attribute", hiddenNesting ("<a b=\"/>\">") },
        { "stray quote before nested tags", "<r \">" + repeated ("<b>", 50000) },
        { "markup in an entity name", "<r>&" + repeated ("<b>", 50000) + ";</r>" },
        { "recursive entity", "<!DOCTYPE r [<!ENTITY e \"&e;\">]><r>&e;</r>" },
        { "external document type", "<!DOCTYPE r SYSTEM \"/etc/passwd\"><r>&x;</r>" },
        { "one level too deep", repeated ("<a>", maxUntrustedXmlDepth + 1) + repeated ("</a>", maxUntrustedXmlDepth + 1) },
        { "unterminated comment", "<r><!-- </r>" },
        { "unclosed root", "<r><a/>" },
        { "empty", "" },
        { "text before the root", "x<r/>" },
        { "over the size bound", "<r>" + repeated ("x", (int) maxUntrustedXmlBytes) + "</r>" },
        { "text after a processing instruction", "<r><?p?><!-- --> text</r>" },
        { "reference beyond the characters", "<r a=\"&#4294967295;\"/>" },
        { "reference to character zero", "<r>&#0;</r>" },
        { "malformed UTF-8 in text", juce::String::fromUTF8 ("<r>\xff</r>", -1) },
        { "malformed UTF-8 at the end", juce::String::fromUTF8 ("<r></r>\xcc", -1) },
        { "malformed UTF-8 in an attribute", juce::String::fromUTF8 ("<r a=\"\xc5\xce\"/>", -1) },
    };

    for (const auto& c : cases)
    {
        // The check and the parser are asked separately, so the two cannot drift apart over what
        // they accept.
        EXPECT_FALSE (isParseableUntrustedXml (c.text)) << c.what;
        EXPECT_EQ (parseUntrustedXml (c.text), nullptr) << c.what;
    }
}

TEST (UntrustedXml, ParsesWhatTheInstrumentAndOrdinaryEditorsWrite)
{
    test::ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    const auto tree = processor.createStateTree();

    // The state as the host chunk (one line) and as a preset file (declaration, wrapped lines).
    const juce::String texts[] = {
        tree.createXml()->toString (juce::XmlElement::TextFormat().singleLine()),
        tree.createXml()->toString(),
        "<?xml version=\"1.0\"?>\n<!-- saved by hand -->\n<r a='1' b = \"x &amp; &#10; &#x41; &#x10FFFF; &quot;\">"
        "<![CDATA[ <not> </markup> ]]><?pi data?> <!-- --><c/>text &lt; &gt;<d></d ></r>\n<!-- after -->",
        repeated ("<a>", maxUntrustedXmlDepth) + repeated ("</a>", maxUntrustedXmlDepth),
    };

    // The last text nests exactly to the limit, the counterpart of the refused case with one level
    // more. The handwritten one has markup inside CDATA and spaces inside tags, which the depth
    // count must not trip over.
    for (const auto& text : texts)
    {
        EXPECT_TRUE (isParseableUntrustedXml (text)) << text.substring (0, 200);
        EXPECT_NE (parseUntrustedXml (text), nullptr) << text.substring (0, 200);
    }

    // Parsing without an error is not enough: the tree rebuilt from the single-line form must
    // match the one it was written from.
    const auto parsed = parseUntrustedXml (texts[0]);
    ASSERT_NE (parsed, nullptr);
    EXPECT_TRUE (juce::ValueTree::fromXml (*parsed).isEquivalentTo (tree));
}

/** Every reader of outside XML refuses the hidden nesting with its own message and keeps what it had. */
class UntrustedXmlReaders : public test::MaterialFixture
{
protected:
    const juce::String hostile = hiddenNesting ("<a><!--</-->");

    // Creates the parent folder first, because some names lead into subfolders such as
    // library/Shapes.
    juce::File writeFile (const juce::String& name, const juce::String& text)
    {
        auto f = file (name);
        f.getParentDirectory().createDirectory();
        f.replaceWithText (text);
        return f;
    }
};

// setStateInformation returns nothing, so the unchanged fingerprint is what shows that the chunk
// was ignored.
TEST_F (UntrustedXmlReaders, HostChunkIsIgnored)
{
    const auto before = processor->createStateFingerprint();

    const auto hostileChunk = test::binaryXmlBlock (hostile);
    processor->setStateInformation (hostileChunk.getData(), (int) hostileChunk.getSize());
    EXPECT_EQ (processor->createStateFingerprint(), before);
}

// The same preset goes through three entrances, each with a message of its own: loading, importing
// and loading asynchronously.
TEST_F (UntrustedXmlReaders, PresetAndShapeFilesAreRefusedWithTheirMessages)
{
    PresetFileController controller (*processor);
    const auto preset = writeFile ("hostile.nvpreset", hostile);
    const auto before = processor->createStateFingerprint();

    juce::String error;
    EXPECT_FALSE (controller.loadPresetFile (preset, error));
    EXPECT_EQ (error, "Could not read preset file.");
    EXPECT_EQ (processor->createStateFingerprint(), before);

    EXPECT_FALSE (controller.importPreset (preset, environment.folder().getChildFile ("library/Imported.nvpreset"), error));
    EXPECT_EQ (error, "Invalid or unsupported preset file.");

    test::LoadOutcome outcome;
    processor->loadPresetFileAsync (preset, outcome.recorder());
    // The result arrives later through the recorder, so the test has to wait for it before reading
    // the message.
    ASSERT_TRUE (test::pumpUntil ([&] { return outcome.result.has_value(); }));
    EXPECT_EQ (outcome.message, "Preset file is invalid.");

    const auto root = environment.folder().getChildFile ("library");
    // The tag and the version are ones that the library accepts, which leaves the 50,000 nested
    // points as the reason for refusal.
    const auto shape = writeFile ("library/Shapes/Deep.nvshape", "<shape name=\"n\" version=\"1\">" + repeated ("<point><!--</-->", 50000));
    ShapeLibrary shapes (root);
    shapes.refresh();
    // An empty list does not say why the file was left out, so the import below checks the same
    // file for its message.
    EXPECT_TRUE (shapes.getRecords().empty());

    juce::File destination;
    EXPECT_FALSE (shapes.importShape (shape, destination, error));
    EXPECT_EQ (error, "Invalid shape file.");
}

TEST_F (UntrustedXmlReaders, SettingsFallBackToDefaults)
{
    // The scale stands on the root element, ahead of the nesting. A reader that kept what it had
    // seen before failing would return 150 and not the default.
    const auto settingsFile = writeFile ("settings.xml", "<nalvoSettings editorScalePercent=\"150\">" + repeated ("<a><!--</-->", 50000));
    EXPECT_EQ (UserSettings::load (settingsFile).editorScalePercent, UserSettings().editorScalePercent);
}
// Opening a FIFO for reading normally blocks until something opens it for writing, so a reader
// that tried it could hang. The file type must be settled before the open.
TEST_F (UntrustedXmlReaders, FilesThatAreNotRegularAreRefusedWithoutOpeningThem)
{
    PresetFileController controller (*processor);
    const auto root = environment.folder().getChildFile ("library");
    ShapeLibrary shapes (root);
    const auto before = processor->createStateFingerprint();
    juce::String error;

    // The path is relative to the fixture's folder, and the call receives the FIFO created there.
    struct Reader
    {
        const char* what;
        juce::String path;
        std::function<void (const juce::File&)> call;
    };

    // The refresh case ignores its argument because the library finds files by scanning, so its
    // FIFO has to lie inside the library folder. The others are handed the file directly.
    const Reader readers[] = {
        { "preset load", "fifo.nvpreset", [&] (const juce::File& f) {
              EXPECT_FALSE (controller.loadPresetFile (f, error));
              EXPECT_EQ (error, "Could not read preset file.");
          } },
        { "preset load on the worker", "fifo.nvpreset", [&] (const juce::File& f) {
              test::LoadOutcome outcome;
              processor->loadPresetFileAsync (f, outcome.recorder());
              ASSERT_TRUE (test::pumpUntil ([&] { return outcome.result.has_value(); }));
              EXPECT_EQ (outcome.message, "Preset file is invalid.");
          } },
        { "preset import", "fifo.nvpreset", [&] (const juce::File& f) {
              EXPECT_FALSE (controller.importPreset (f, root.getChildFile ("Imported.nvpreset"), error));
              EXPECT_EQ (error, "Invalid or unsupported preset file.");
          } },
        { "shape import", "fifo.nvshape", [&] (const juce::File& f) {
              juce::File destination;
              EXPECT_FALSE (shapes.importShape (f, destination, error));
              EXPECT_EQ (error, "Invalid shape file.");
          } },
        { "shape library refresh", "library/Shapes/Fifo.nvshape", [&] (const juce::File&) {
              shapes.refresh();
              EXPECT_TRUE (shapes.getRecords().empty());
          } },
        { "settings", "settings-fifo.xml", [&] (const juce::File& f) {
              EXPECT_EQ (UserSettings::load (f).editorScalePercent, UserSettings().editorScalePercent);
          } },
    };

    for (const auto& reader : readers)
    {
        SCOPED_TRACE (reader.what);
        const auto fifo = file (reader.path);
        ASSERT_TRUE (test::makeFifo (fifo));
        // Each call runs inside the watcher, so its own message check and the test for an open
        // happen in one pass.
        EXPECT_FALSE (test::callOpensFifo (fifo, [&] { reader.call (fifo); }));
        // Three of the readers use the name fifo.nvpreset, so each FIFO must be gone before the
        // next one is made.
        fifo.deleteFile();
    }

    // Compared once at the end, which covers all the readers together.
    EXPECT_EQ (processor->createStateFingerprint(), before);
    EXPECT_FALSE (root.getChildFile ("Imported.nvpreset").exists());
}
} // namespace
} // namespace nalvo
