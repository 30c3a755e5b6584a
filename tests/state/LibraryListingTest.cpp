/*
 * Checks how library files on disk become a sorted list of items and how a caller steps through
 * that list. The tests write tiny files below the user library root of a temporary environment,
 * call rebuild() for one kind of content, and then read the items or step from a given file. Each
 * change on disk is followed by another rebuild() before the listing is read again. The last test
 * calls the underlying listing function directly, gathering a user folder and a bundled factory
 * folder into one vector.
 */
#include "state/LibraryListing.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <vector>

using namespace nalvo;

namespace
{
    class LibraryListingTest : public ::testing::Test
    {
    protected:
        test::ScopedTestEnvironment environment;
        // Members are initialised in declaration order, so the environment is already in place
        // when the root is looked up. Keep it declared first.
        juce::File root = domain::getUserLibraryRoot();

        juce::File add (const juce::String& relativePath)
        {
            const auto file = root.getChildFile (relativePath);
            // EXPECT rather than ASSERT, because GoogleTest's fatal checks can only be used in
            // functions returning void.
            EXPECT_TRUE (file.getParentDirectory().createDirectory().wasOk());
            EXPECT_TRUE (file.replaceWithText ("x"));
            return file;
        }

        // Keeps the listing's order, so comparing the result checks sorting as well as content. A
        // file directly in the root has an empty category and gives "|Pad 2.nvpreset".
        static std::vector<juce::String> keys (const LibraryListing& listing)
        {
            std::vector<juce::String> result;

            for (const auto& item : listing.getItems())
                result.push_back (item.category + "|" + item.file.getFileName());

            return result;
        }

        // Matches on the file name alone and returns the first hit, so names must be unique within
        // a test. The pointer refers to an item of the listing; use it before the next rebuild().
        static const LibraryItem* find (const LibraryListing& listing, const juce::String& fileName)
        {
            for (const auto& item : listing.getItems())
                if (item.file.getFileName() == fileName)
                    return &item;

            return nullptr;
        }
    };
} // namespace

TEST_F (LibraryListingTest, ItemsCarryCategoryDisplayNameAndFactoryFlag)
{
    add ("Pad.nvpreset");
    add ("Drums/Kicks/Kick.nvpreset");
    add ("Factory/Bass/Deep.nvpreset");
    // The upper-case extension must still be recognised as a material.
    add ("materials/Loop.WAV");
    add ("Drums/Hit.flac");
    // Begins like a preset extension but is longer; the count of three presets below shows that
    // the whole extension has to match.
    add ("Other.nvpresetx");
    add ("notes.txt");
    add ("shapes/Ramp.nvshape");

    LibraryListing presets (root);
    presets.rebuild (LibraryContent::presets);

    ASSERT_EQ (presets.getItems().size(), 3u);

    struct Expected { const char* fileName; const char* displayName; const char* category; bool isFactory; };

    // The category is the folder path relative to the root, empty for loose files. Presets lose
    // their extension in the display name, and lying below "Factory" sets the flag.
    for (const auto& e : { Expected { "Pad.nvpreset", "Pad", "", false },
                           Expected { "Kick.nvpreset", "Kick", "Drums/Kicks", false },
                           Expected { "Deep.nvpreset", "Deep", "Factory/Bass", true } })
    {
        SCOPED_TRACE (e.fileName);
        const auto* item = find (presets, e.fileName);
        // Stops here on a missing item, since the lines below dereference the pointer.
        ASSERT_NE (item, nullptr);
        EXPECT_EQ (item->displayName, e.displayName);
        EXPECT_EQ (item->category, e.category);
        EXPECT_EQ (item->isFactory, e.isFactory);
    }

    // Materials come from every folder of the root and keep their extension.
    LibraryListing materials (root);
    materials.rebuild (LibraryContent::materials);
    ASSERT_EQ (materials.getItems().size(), 2u);
    const auto* loop = find (materials, "Loop.WAV");
    ASSERT_NE (loop, nullptr);
    EXPECT_EQ (loop->category, "materials");
    EXPECT_EQ (loop->displayName, "Loop.WAV");
    EXPECT_FALSE (loop->isFactory);
    EXPECT_NE (find (materials, "Hit.flac"), nullptr);

    LibraryListing shapes (root);
    shapes.rebuild (LibraryContent::shapes);
    ASSERT_EQ (shapes.getItems().size(), 1u);
    EXPECT_EQ (shapes.getItems()[0].category, "shapes");
}

TEST_F (LibraryListingTest, RebuildReplacesTheItems)
{
    const auto pad = add ("Pad.nvpreset");
    LibraryListing listing (root);
    listing.rebuild (LibraryContent::presets);
    ASSERT_EQ (listing.getItems().size(), 1u);

    ASSERT_TRUE (pad.deleteFile());
    add ("Lead.nvpreset");
    listing.rebuild (LibraryContent::presets);

    ASSERT_EQ (listing.getItems().size(), 1u);
    // One file was deleted and one added, so the count is 1 before and after; only the name shows
    // that the old item is gone.
    EXPECT_EQ (listing.getItems()[0].displayName, "Lead");
}

TEST_F (LibraryListingTest, SortsNaturallyWithoutCaseByFolderThenName)
{
    // Created out of order on purpose. Numbers compare by value, so 2, 3, 10 is expected where
    // plain text order would put 10 first.
    for (const auto* path : { "a/b/x.nvpreset", "Pad 10.nvpreset", "A/x.nvpreset", "pad 3.nvpreset", "Pad 2.nvpreset",
                              "x.nvpreset", "Zone/Kit 10.nvpreset", "Factory/Kit.nvpreset", "zone/Kit 9.nvpreset" })
        add (path);

    LibraryListing listing (root);
    listing.rebuild (LibraryContent::presets);

    // Loose files first (their key starts with "/"); the factory sorts by its category, not first.
    // The whole key "category/name" is compared, so a/b/x.nvpreset ("b" < "x") precedes A/x.nvpreset.
    const std::vector<juce::String> expected { "|Pad 2.nvpreset", "|pad 3.nvpreset", "|Pad 10.nvpreset", "|x.nvpreset",
                                               "a/b|x.nvpreset", "A|x.nvpreset", "Factory|Kit.nvpreset",
                                               "zone|Kit 9.nvpreset", "Zone|Kit 10.nvpreset" };
    EXPECT_EQ (keys (listing), expected);
}

TEST_F (LibraryListingTest, StepFromWrapsAndEntersFromOutside)
{
    LibraryListing listing (root);
    listing.rebuild (LibraryContent::presets);
    // With nothing listed there is nowhere to step, and the result is an empty File.
    EXPECT_EQ (listing.stepFrom (root.getChildFile ("Any.nvpreset"), 1), juce::File());

    const auto a = add ("A.nvpreset");
    const auto b = add ("B.nvpreset");
    const auto c = add ("C.nvpreset");
    listing.rebuild (LibraryContent::presets);

    // Shares its file name with a listed preset but lies in another folder, so it must count as
    // outside the list.
    const auto outside = environment.folder().getChildFile ("elsewhere/B.nvpreset");

    struct Case { juce::File from; int step; juce::File expected; };

    // Steps wrap modulo the three items: from a (index 0), 4 lands on index 1, b, and -7 on index
    // 2, c. From outside the list, a step of 1 enters at the first item, while -1 and 0 enter at
    // the last.
    for (const auto& k : { Case { a, 1, b }, Case { c, 1, a }, Case { a, -1, c }, Case { b, -1, a },
                           Case { a, 4, b }, Case { a, -7, c },
                           Case { outside, 1, a }, Case { outside, -1, c }, Case { outside, 0, c },
                           Case { juce::File(), 1, a } })
    {
        SCOPED_TRACE (k.from.getFullPathName() + " step " + juce::String (k.step));
        EXPECT_EQ (listing.stepFrom (k.from, k.step), k.expected);
    }

    // Paths compare without case, as on the hosts' file systems.
    EXPECT_EQ (listing.stepFrom (juce::File (b.getFullPathName().toUpperCase()), 1), c);
}

TEST_F (LibraryListingTest, BundleFactoryHidesTheStaleUserFactoryFolder)
{
    add ("Factory/Stale.nvpreset");
    add ("Own.nvpreset");
    const auto bundleFactory = environment.folder().getChildFile ("Nalvo.vst3/Contents/Resources/Factory");
    ASSERT_TRUE (bundleFactory.getChildFile ("Bass").createDirectory().wasOk());
    ASSERT_TRUE (bundleFactory.getChildFile ("Bass/Deep.nvpreset").replaceWithText ("x"));
    ASSERT_TRUE (bundleFactory.getChildFile ("Init.nvpreset").replaceWithText ("x"));

    std::vector<LibraryItem> items;
    domain::listLibraryFiles (items, root, LibraryContent::presets, true, root, {}, false);
    // Appends to the items of the first call: one loose user preset plus two from the bundle make
    // three. The preset in the user's own Factory folder must not appear.
    domain::listLibraryFiles (items, root, LibraryContent::presets, true, bundleFactory, "Factory", true);

    ASSERT_EQ (items.size(), 3u);
    EXPECT_EQ (items[0].file.getFileName(), "Own.nvpreset");
    EXPECT_FALSE (items[0].isFactory);

    for (size_t i = 1; i < items.size(); ++i)
    {
        EXPECT_TRUE (items[i].isFactory);
        // The "Factory" prefix is joined with the folder inside the bundle, so Bass/Deep.nvpreset
        // gives "Factory/Bass" and Init.nvpreset just "Factory". Choosing by name leaves the order
        // of these two open.
        EXPECT_EQ (items[i].category, items[i].displayName == "Deep" ? "Factory/Bass" : "Factory");
    }
}
