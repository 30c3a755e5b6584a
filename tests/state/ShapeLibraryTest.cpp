/*
 * Drives a ShapeLibrary against real files on disk and checks what it writes, lists, refuses and
 * copies. The XML helpers build input text, the fixture puts it in the library folder or outside
 * it, and the tests then save, refresh or import and look at the resulting records, messages and
 * files. Two levels of strictness run through the cases: listing a folder repairs what it can,
 * while importing turns down some files that listing would accept. Files written directly into the
 * library show up only after refresh(), whereas saving and importing update the list themselves.
 */
#include "state/ShapeLibrary.h"

#include "modulation/ModulationStateFormat.h"
#include "state/LibraryRoots.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace nalvo;

namespace
{
    // Spreads the points evenly over x from 0 to 1: a count of 3 gives 0, 0.5 and 1. A count of 1
    // is handled apart, because i / (count - 1) would divide zero by zero. The extra text is
    // pasted in as it stands, so it has to begin with a space.
    juce::String pointsXml (int count, const juce::String& extra = {})
    {
        juce::String text;

        for (int i = 0; i < count; ++i)
            text << "<point x=\"" << (count > 1 ? (double) i / (count - 1) : 0.0) << "\" y=\"0.5\" bend=\"0\" handleX=\"0.5\""
                 << extra << "/>";

        return text;
    }

    // The root attributes and the tag are inserted without escaping, so a case can leave out the
    // version by passing an empty string or use a foreign tag. The name attribute is the same "n"
    // in each file, which lets tests tell it apart from the file name.
    juce::String shapeXml (int points, const juce::String& rootAttributes = "version=\"1\"", const juce::String& tag = "shape")
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + tag + " name=\"n\" " + rootAttributes + ">"
               + pointsXml (points) + "</" + tag + ">";
    }

    /** A valid curve of 2..64 points in ascending x from 0 to 1 with values in range. */
    void expectValidCurve (const ShapeCurve& curve)
    {
        // A failed ASSERT leaves only this helper, not the calling test. It has to come first,
        // since the count is used below to index the point array.
        ASSERT_GE (curve.count, 2);
        ASSERT_LE (curve.count, ShapeCurve::maxPoints);
        // The ends are compared exactly, so a curve cut short must have its last point moved to 1
        // and not merely end near it.
        EXPECT_EQ (curve.points[0].x, 0.0f);
        EXPECT_EQ (curve.points[(size_t) curve.count - 1].x, 1.0f);

        for (int i = 0; i < curve.count; ++i)
        {
            const auto& p = curve.points[(size_t) i];
            EXPECT_TRUE (std::isfinite (p.x) && std::isfinite (p.y) && std::isfinite (p.bend) && std::isfinite (p.handle));
            EXPECT_TRUE (p.y >= 0.0f && p.y <= 1.0f && p.bend >= -1.0f && p.bend <= 1.0f && p.handle >= 0.0f && p.handle <= 1.0f);

            // Equal neighbours are allowed: two points may share one x as long as the order never
            // goes backwards.
            if (i > 0)
            {
                EXPECT_LE (curve.points[(size_t) i - 1].x, p.x);
            }
        }
    }

    // Members are initialised in the order they are declared. The environment must therefore stay
    // first, so that it is in place when the root is looked up, and the library must follow the
    // root it is built from.
    class ShapeLibraryTest : public ::testing::Test
    {
    protected:
        test::ScopedTestEnvironment environment;
        juce::File root = domain::getUserLibraryRoot();
        juce::File shapes = root.getChildFile ("shapes");
        ShapeLibrary library { root };

        // The null line ending argument keeps the text as given, which the byte comparison in the
        // import test relies on. EXPECT is used because ASSERT cannot appear in a function that
        // returns a value.
        static juce::File write (const juce::File& file, const juce::String& text)
        {
            EXPECT_TRUE (file.getParentDirectory().createDirectory().wasOk());
            EXPECT_TRUE (file.replaceWithText (text, false, false, nullptr));
            return file;
        }

        // Places a file beside the library, not in it, so that it can reach the list only through
        // an import.
        juce::File outside (const juce::String& name, const juce::String& text)
        {
            return write (environment.folder().getChildFile ("downloads").getChildFile (name), text);
        }

        // The result points into the library's own list, so look the record up again after any
        // call that rebuilds the list. Null means that no record has the name.
        const ShapeFileRecord* find (const juce::String& name) const
        {
            for (const auto& record : library.getRecords())
                if (record.name == name)
                    return &record;

            return nullptr;
        }
    };

    // The values are already in range and ascending from 0 to 1, so saving has nothing to correct
    // and the curve can be compared for equality after a round trip.
    ShapeCurve threePointCurve()
    {
        ShapeCurve curve;
        curve.points[0] = { 0.0f, 0.0f, 0.0f, 0.5f };
        curve.points[1] = { 0.25f, 1.0f, 0.0f, 0.3f };
        curve.points[2] = { 1.0f, 0.5f, 0.0f, 0.5f };
        curve.count = 3;
        return curve;
    }
} // namespace

TEST_F (ShapeLibraryTest, SavedFileHasTheShapeFormatAndIsListed)
{
    const auto target = shapes.getChildFile ("Wobble.nvshape");
    juce::String message;
    ASSERT_TRUE (library.saveShape (target, threePointCurve(), "Wobble", message, 8, true)) << message;

    const auto text = target.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
    // Once the CR LF pairs are removed, any line feed still there would be a lone one, so this
    // proves that the whole file uses a single line ending.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));

    const auto xml = juce::parseXML (target);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "shape");
    ASSERT_EQ (xml->getNumAttributes(), 4);

    // The attributes are compared by index, so their order in the file is part of what is fixed
    // here, not just their presence.
    const char* order[] = { "name", "version", "grid", "step" };
    const char* values[] = { "Wobble", "1", "8", "1" };

    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (xml->getAttributeName (i), order[i]);
        EXPECT_EQ (xml->getAttributeValue (i), values[i]);
    }

    ASSERT_EQ (xml->getNumChildElements(), 3);
    EXPECT_EQ (xml->getChildElement (0)->getDoubleAttribute ("x", -1.0), 0.0);
    EXPECT_EQ (xml->getChildElement (2)->getDoubleAttribute ("x", -1.0), 1.0);
    EXPECT_EQ (xml->getChildElement (1)->getAttributeName (3), "handleX");

    // Save refreshes the list: the record is read back from disk.
    ASSERT_EQ (library.getRecords().size(), 1u);
    const auto& record = library.getRecords()[0];
    EXPECT_EQ (record.name, "Wobble");
    EXPECT_EQ (record.category, "shapes");
    EXPECT_EQ (record.file, target);
    EXPECT_FALSE (record.isFactory);
    EXPECT_EQ (record.grid, 8);
    EXPECT_TRUE (record.step);
    // 0.3f has no exact binary form, so this equality holds only if the file carries enough digits
    // to read back the same float.
    EXPECT_EQ (record.shape, threePointCurve());
}

// The input breaks several rules at once: a count of 0, x running from 0.7 back to 0.2, and values
// that are not finite or lie out of range.
TEST_F (ShapeLibraryTest, SaveWritesAValidCurveWhateverItIsGiven)
{
    ShapeCurve broken;
    broken.points[0] = { 0.7f, std::numeric_limits<float>::quiet_NaN(), 5.0f, 2.0f };
    broken.points[1] = { 0.2f, 3.0f, std::numeric_limits<float>::infinity(), -1.0f };
    broken.count = 0; // fewer than two points would make a file that no reader accepts

    const auto target = shapes.getChildFile ("Broken.nvshape");
    juce::String message;
    ASSERT_TRUE (library.saveShape (target, broken, "Broken", message, 12, false)) << message;

    const auto xml = juce::parseXML (target);
    ASSERT_NE (xml, nullptr);
    // This counts elements in the raw file, so it shows that saving itself raises the count from 0
    // to 2. The curve check further down looks at the record after reading.
    EXPECT_EQ (xml->getNumChildElements(), 2);

    // Grid is written as passed and limited when read.
    EXPECT_EQ (xml->getIntAttribute ("grid"), 12);
    const auto* record = find ("Broken");
    ASSERT_NE (record, nullptr);
    EXPECT_EQ (record->grid, 0);
    expectValidCurve (record->shape);
}

TEST_F (ShapeLibraryTest, RefreshReadsHostileFilesSafely)
{
    // The defaults describe a listed file with no grid or step attribute: grid 16 and step off.
    // Cases that are not listed never get as far as these fields.
    struct Case
    {
        const char* name;
        juce::String text;
        bool listed;
        int points = 0;
        int grid = 16;
        bool step = false;
    };

    // Two numbers probe 32-bit wrapping: 4294967297 is 2^32 + 1 and would shrink to version 1, and
    // 4294967312 is 2^32 + 16 and would shrink to grid 16. The first must keep the file off the
    // list, the second must give grid 0. Of 65 points 64 are kept; the last of those was written
    // at x = 63/64, yet the curve must still end at exactly 1.
    const Case cases[] = {
        { "Garbage", "<<< not xml &&&", false },
        { "Empty", "", false },
        { "Binary", juce::String::fromUTF8 ("\x01\x02<shape") , false },
        { "Foreign", shapeXml (3, "version=\"1\"", "preset"), false },
        { "Version2", shapeXml (3, "version=\"2\""), false },
        { "NoVersion", shapeXml (3, ""), false },
        { "VersionText", shapeXml (3, "version=\"abc\""), false },
        { "VersionWraps", shapeXml (3, "version=\"4294967297\""), false },
        { "OnePoint", shapeXml (1), false },
        { "TwoPoints", shapeXml (2), true, 2 },
        { "SixtyFour", shapeXml (64), true, 64 },
        { "SixtyFive", shapeXml (65), true, 64 },
        { "UpperTag", shapeXml (3, "version=\"1\"", "Shape"), true, 3 },
        { "GridTwelve", shapeXml (3, "version=\"1\" grid=\"12\" step=\"1\""), true, 3, 0, true },
        { "GridEight", shapeXml (3, "version=\"1\" grid=\"8\" step=\"0\""), true, 3, 8, false },
        { "GridText", shapeXml (3, "version=\"1\" grid=\"sixteen\" step=\"maybe\""), true, 3, 0, false },
        { "GridHuge", shapeXml (3, "version=\"1\" grid=\"4294967312\""), true, 3, 0, false },
        { "BadNumbers",
          "<shape version=\"1\"><point x=\"nan\" y=\"abc\" bend=\"1e999\" handleX=\"-inf\"/>"
          "<point x=\"0.4\" y=\"NaN\" bend=\"12\" handleX=\"7\"/><point x=\"\" y=\"0.75\"/></shape>",
          true, 3 },
    };

    for (const auto& c : cases)
        write (shapes.getChildFile (juce::String (c.name) + ".nvshape"), c.text);

    // All files are in place before this single scan, so an unreadable one must not stop the
    // others from being listed.
    library.refresh();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The lookup uses the file's base name. It works because a record takes its name from the
        // file and not from the name attribute, which is "n" here.
        const auto* record = find (c.name);
        ASSERT_EQ (record != nullptr, c.listed);

        if (record == nullptr)
            continue;

        EXPECT_EQ (record->shape.count, c.points);
        EXPECT_EQ (record->grid, c.grid);
        EXPECT_EQ (record->step, c.step);
        expectValidCurve (record->shape);
    }
}

// A point without attributes reads as 0 for x, y and bend, but as 0.5 for the handle, so a plain
// zero default would be wrong for that one field.
TEST_F (ShapeLibraryTest, MissingPointAttributesReadAsNeutral)
{
    write (shapes.getChildFile ("Sparse.nvshape"), "<shape version=\"1\"><point/><point x=\"1\" y=\"1\"/></shape>");
    library.refresh();

    const auto* record = find ("Sparse");
    ASSERT_NE (record, nullptr);
    ASSERT_EQ (record->shape.count, 2);
    EXPECT_EQ (record->shape.points[0], (ShapeCurvePoint { 0.0f, 0.0f, 0.0f, 0.5f }));
    EXPECT_EQ (record->shape.points[1].handle, 0.5f);
}

// The paths are written in a mixed order, so the expected order has to come from the library's
// sorting.
TEST_F (ShapeLibraryTest, FactoryFirstThenCategoryAndNaturalName)
{
    for (const auto* path : { "shapes/Ramp 10.nvshape", "shapes/ramp 3.nvshape", "shapes/Ramp 2.nvshape",
                              "Factory/Zed.nvshape", "Factory/Basic/Alpha.nvshape", "Aaa.nvshape", "shapes/Mine/Deep.nvshape" })
        write (root.getChildFile (path), shapeXml (2));

    library.refresh();

    std::vector<juce::String> order;

    for (const auto& record : library.getRecords())
        order.push_back (record.category + "|" + record.name + (record.isFactory ? "|factory" : ""));

    // The category is the folder path relative to the root, and is empty for a file directly in
    // it. Category is compared before name, which puts Zed ahead of Alpha. Names ignore case and
    // compare digits as numbers, giving 2, 3, 10 where plain text order would put 10 first.
    const std::vector<juce::String> expected { "Factory|Zed|factory", "Factory/Basic|Alpha|factory", "|Aaa",
                                               "shapes|Ramp 2", "shapes|ramp 3", "shapes|Ramp 10", "shapes/Mine|Deep" };
    EXPECT_EQ (order, expected);
}

// The second path lies in folders that do not exist yet, so the refusal must depend on the path
// and not on finding a folder on disk.
TEST_F (ShapeLibraryTest, SaveIntoFactoryIsRefused)
{
    for (const auto* path : { "Factory/New.nvshape", "Factory/Deep/Er/New.nvshape" })
    {
        SCOPED_TRACE (path);
        const auto target = root.getChildFile (path);
        juce::String message;
        EXPECT_FALSE (library.saveShape (target, threePointCurve(), "New", message, 16, false));
        EXPECT_EQ (message, "Factory content is read-only. Save into a user bank.");
        EXPECT_FALSE (target.exists());
    }
}

TEST_F (ShapeLibraryTest, SaveThatCannotFinishLeavesTheOldFile)
{
    // Blocked folder: the parent of the target is a file.
    write (root.getChildFile ("shapes"), "not a folder");
    juce::String message;
    EXPECT_FALSE (library.saveShape (root.getChildFile ("shapes/A.nvshape"), threePointCurve(), "A", message, 16, false));
    EXPECT_EQ (message, "Could not create the shapes folder.");
    // Frees the name again, so that the second half can create a real folder there.
    ASSERT_TRUE (root.getChildFile ("shapes").deleteFile());

    // The target's name is as long as the file system allows, so the temporary file beside it
    // cannot be created: the write fails before the old content could be touched.
    const auto target = shapes.getChildFile (juce::String::repeatedString ("L", 255 - 8) + ".nvshape");
    const auto old = shapeXml (2);
    {
        // replaceWithText would itself need a temporary file beside the target.
        ASSERT_TRUE (shapes.createDirectory().wasOk());
        // The inner scope closes the stream, and so flushes the old content, before the save is
        // tried. The extension has 8 characters, so 247 letters plus 8 give a name of 255.
        juce::FileOutputStream out (target);
        ASSERT_TRUE (out.openedOk());
        out << old;
    }

    // Cleared so that the text checked next can only come from the second save.
    message.clear();
    EXPECT_FALSE (library.saveShape (target, threePointCurve(), "Long", message, 16, false));
    EXPECT_EQ (message, "Could not save the shape.");
    EXPECT_EQ (target.loadFileAsString(), old);
    // One entry means that the old file is alone in the folder, with no temporary file left
    // behind.
    EXPECT_EQ (shapes.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST_F (ShapeLibraryTest, ImportCopiesBytesUnderAFreeName)
{
    // Out-of-range values are kept in the copy; only readers limit them.
    const auto text = shapeXml (3, "version=\"1\" grid=\"12\"").replace ("y=\"0.5\"", "y=\"9\"");
    const auto source = outside ("Bass.nvshape", text);

    juce::File destination;
    juce::String message;
    ASSERT_TRUE (library.importShape (source, destination, message)) << message;
    EXPECT_EQ (destination, shapes.getChildFile ("Bass.nvshape"));
    EXPECT_EQ (destination.loadFileAsString(), text);

    ASSERT_TRUE (library.importShape (source, destination, message)) << message;
    EXPECT_EQ (destination, shapes.getChildFile ("Bass(2).nvshape"));

    // Importing Bass(2) gives Bass(3) and not Bass(2)(2), so an existing number is counted on. One
    // object serves as both source and result here, and the call has to cope with that.
    ASSERT_TRUE (library.importShape (destination, destination, message)) << message;
    EXPECT_EQ (destination, shapes.getChildFile ("Bass(3).nvshape"));

    ASSERT_EQ (library.getRecords().size(), 3u);
    EXPECT_EQ (library.getRecords()[0].name, "Bass");
    EXPECT_EQ (library.getRecords()[1].name, "Bass(2)");
    // The copied bytes still say grid 12, while the record read from them says 0.
    EXPECT_EQ (library.getRecords()[0].grid, 0);
}

// Import is stricter than listing: 65 points are refused here, although a refresh lists such a
// file with 64. The last case has two child elements but only one point, so the points must be
// counted and not the children.
TEST_F (ShapeLibraryTest, ImportRefusesInvalidFiles)
{
    struct Case { const char* name; juce::String text; const char* message; };

    const Case cases[] = {
        { "Garbage", "<<< not xml", "Invalid shape file." },
        { "Foreign", shapeXml (3, "version=\"1\"", "preset"), "Invalid shape file." },
        { "NoVersion", shapeXml (3, ""), "Invalid shape file." },
        { "Version2", shapeXml (3, "version=\"2\""), "Invalid shape file." },
        { "VersionWraps", shapeXml (3, "version=\"4294967297\""), "Invalid shape file." },
        { "OnePoint", shapeXml (1), "Invalid shape point count." },
        { "SixtyFive", shapeXml (65), "Invalid shape point count." },
        { "OnePointAndOther", "<shape version=\"1\"><point x=\"0\"/><curve/></shape>", "Invalid shape point count." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::File destination;
        juce::String message;
        EXPECT_FALSE (library.importShape (outside (juce::String (c.name) + ".nvshape", c.text), destination, message));
        EXPECT_EQ (message, c.message);
    }

    juce::File destination;
    juce::String message;
    EXPECT_FALSE (library.importShape (environment.folder().getChildFile ("missing.nvshape"), destination, message));
    EXPECT_EQ (message, "Invalid shape file.");
    // After all the refusals not even the shapes folder exists, so a file is judged before
    // anything is created.
    EXPECT_FALSE (shapes.exists());
}

// Each of these version texts counts as 1: "1.0", "1abc" and " +1" all start with that number,
// unlike "abc", which other tests see refused. The counts 2 and 64 are the smallest and largest
// accepted.
TEST_F (ShapeLibraryTest, ImportAcceptsLooseVersionsAndTheLimits)
{
    struct Case { const char* name; juce::String text; };

    const Case cases[] = {
        { "UpperTag", shapeXml (2, "version=\"1\"", "Shape") },
        { "Decimal", shapeXml (2, "version=\"1.0\"") },
        { "Suffixed", shapeXml (2, "version=\"1abc\"") },
        { "Signed", shapeXml (2, "version=\" +1\"") },
        { "SixtyFour", shapeXml (64) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::File destination;
        juce::String message;
        EXPECT_TRUE (library.importShape (outside (juce::String (c.name) + ".nvshape", c.text), destination, message)) << message;
        EXPECT_TRUE (destination.existsAsFile());
    }
}
