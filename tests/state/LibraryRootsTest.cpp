/*
 * Checks the path rules of the sample library: where its roots lie, how files map to text keys and
 * back, which targets may be written, and how imports and material copies get their names. The
 * fixture gives each test its own environment, whose folder holds the user root, and tests that
 * need the fallback location blank the variable partway through. Expectations before and after
 * that point therefore see different roots. Most checks compare paths alone; the import and copy
 * tests also put small text files on disk and look at what arrives.
 */
#include <gtest/gtest.h>

#include "state/LibraryRoots.h"
#include "support/Fifo.h"
#include "support/TestEnvironment.h"

using namespace nalvo;

namespace
{
class LibraryRoots : public ::testing::Test
{
protected:
    test::ScopedTestEnvironment environment;
    // Built from environment, so it has to stay declared after it: members are initialised in
    // declaration order.
    juce::File userRoot = environment.folder().getChildFile ("library");

    // Creates the parent folders first, since writing into a missing folder fails. Returns the
    // file so that a test can create and name its source in one expression.
    static juce::File write (const juce::File& file, const juce::String& content)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText (content);
        return file;
    }
};
} // namespace

TEST_F (LibraryRoots, RootsFollowTheEnvironment)
{
    EXPECT_EQ (domain::getUserLibraryRoot(), userRoot);
    EXPECT_EQ (domain::getFactoryLibraryRoot(), userRoot.getChildFile ("Factory"));
    EXPECT_EQ (domain::getLibraryFolder (userRoot, LibraryContent::shapes), userRoot.getChildFile ("shapes"));
    EXPECT_EQ (domain::getLibraryFolder (userRoot, LibraryContent::materials), userRoot.getChildFile ("materials"));
    // Presets have no folder of their own: they lie directly in the root, beside shapes and
    // materials.
    EXPECT_EQ (domain::getLibraryFolder (userRoot, LibraryContent::presets), userRoot);

    // An empty variable is the same as none: the documents folder.
    test::ScopedTestEnvironment::set ("NALVO_LIBRARY_ROOT", "");
    EXPECT_EQ (domain::getUserLibraryRoot(),
               juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("VST3 Presets/Nalvo"));
}

TEST_F (LibraryRoots, BundledFactoryIsUsedOnlyWithoutTheVariable)
{
    const auto bundle = environment.folder().getChildFile ("Nalvo.vst3");
    const auto module = bundle.getChildFile ("Contents/x86_64-linux/Nalvo.so");
    // The bundled folder really exists here, so the first expectation shows that the variable wins
    // even over a usable bundle.
    bundle.getChildFile ("Contents/Resources/Factory").createDirectory();

    EXPECT_EQ (domain::factoryRootForModule (module), userRoot.getChildFile ("Factory"));

    test::ScopedTestEnvironment::set ("NALVO_LIBRARY_ROOT", "");
    // The bundle's content sits beside the architecture folder: from
    // Contents/x86_64-linux/Nalvo.so the path goes up to Contents and down into Resources/Factory.
    EXPECT_EQ (domain::factoryRootForModule (module), bundle.getChildFile ("Contents/Resources/Factory"));

    // A module outside a bundle falls back to Factory below the user root, which by now is the
    // documents folder because the variable is still blank.
    const auto bare = environment.folder().getChildFile ("plain/Nalvo.so");
    EXPECT_EQ (domain::factoryRootForModule (bare), domain::getUserLibraryRoot().getChildFile ("Factory"));
}

TEST_F (LibraryRoots, KeysNameFilesBelowTheRoots)
{
    struct Case { const char* relative; const char* key; };
    // With the variable set, the factory root lies below the user root, so the relative path and
    // the key read the same for user and factory files alike.
    const Case cases[] = {
        { "materials/Drums/Kick.wav", "materials/Drums/Kick.wav" },
        { "Pad.nvpreset", "Pad.nvpreset" },
        { "Factory/Bank/Air.nvpreset", "Factory/Bank/Air.nvpreset" },
    };

    // Each row is checked in both directions. The files are not created, so the mapping works on
    // paths and does not need the file to exist.
    for (const auto& c : cases)
    {
        const auto file = userRoot.getChildFile (c.relative);
        EXPECT_EQ (domain::libraryKeyForFile (file), c.key) << c.relative;
        EXPECT_EQ (domain::fileForLibraryKey (c.key), file) << c.key;
    }

    // A file outside the roots has no key, and neither has the root itself, because a key names
    // something below it.
    EXPECT_EQ (domain::libraryKeyForFile (environment.folder().getChildFile ("elsewhere/Kick.wav")), "");
    EXPECT_EQ (domain::libraryKeyForFile (userRoot), "");
    // "factory/" is an ordinary user folder.
    EXPECT_EQ (domain::fileForLibraryKey ("factory/x.wav"), userRoot.getChildFile ("factory/x.wav"));
}

TEST_F (LibraryRoots, KeysThatEscapeOrAreAbsoluteResolveToNothing)
{
    // Factory/../x.wav would collapse to x.wav inside the user root, yet it is refused as well, so
    // it is not enough that the final path stays inside. D:/x.wav and \x.wav are refused even
    // where the platform would read them as relative names. Factory/ with nothing after it names
    // no file.
    for (const auto* key : { "", "Factory/../x.wav", "../x.wav", "a/../../x.wav", "D:/x.wav", "\\x.wav", "/etc/passwd",
                             "Factory/", "Factory/.." })
        EXPECT_EQ (domain::fileForLibraryKey (key), juce::File()) << key;
}

TEST_F (LibraryRoots, FactoryFilesAreReadOnly)
{
    juce::String error;
    EXPECT_FALSE (domain::checkLibraryWritable (userRoot.getChildFile ("Factory/a/b/x.nvpreset"), error));
    EXPECT_EQ (error, "Factory content is read-only. Save into a user bank.");

    // A successful check must leave the caller's text alone, so the string starts with a value
    // that would show a write.
    juce::String untouched = "as passed";
    // The protection covers what lies below Factory; the folder itself passes.
    EXPECT_TRUE (domain::checkLibraryWritable (userRoot.getChildFile ("Factory"), untouched));
    EXPECT_TRUE (domain::checkLibraryWritable (userRoot.getChildFile ("Mine/x.nvpreset"), untouched));
    EXPECT_EQ (untouched, "as passed");

    const auto source = write (environment.folder().getChildFile ("x.nvshape"), "x");
    // The source exists, so the refusal comes from the target: the import applies the write guard
    // itself and does not rely on its caller having asked first.
    EXPECT_FALSE (domain::importIntoLibrary (source, userRoot.getChildFile ("Factory/shapes/x.nvshape"), error));
    EXPECT_FALSE (userRoot.getChildFile ("Factory/shapes/x.nvshape").exists());
}

TEST_F (LibraryRoots, UniqueNamesCountInBrackets)
{
    const auto folder = userRoot.getChildFile ("shapes");
    const auto source = write (environment.folder().getChildFile ("Bass.nvshape"), "curve");

    auto first = domain::makeUniqueLibraryFile (folder, source);
    EXPECT_EQ (first.getFileName(), "Bass.nvshape");
    juce::String error;
    // The import puts Bass.nvshape on disk, which is why the next request for the same source gets
    // another name.
    ASSERT_TRUE (domain::importIntoLibrary (source, first, error)) << error;

    const auto second = domain::makeUniqueLibraryFile (folder, source);
    EXPECT_EQ (second.getFileName(), "Bass(2).nvshape");
    ASSERT_TRUE (domain::importIntoLibrary (source, second, error));
    // Starting from Bass(2) the count goes on to Bass(3) instead of growing into Bass(2)(2).
    EXPECT_EQ (domain::makeUniqueLibraryFile (folder, second).getFileName(), "Bass(3).nvshape");

    // Importing a file onto itself copies nothing and succeeds while it exists.
    EXPECT_TRUE (domain::importIntoLibrary (second, second, error));
}

TEST_F (LibraryRoots, MaterialsAreCopiedIntoTheBankOnce)
{
    const auto outside = environment.folder().getChildFile ("outside");
    const auto kick = write (outside.getChildFile ("Kick.wav"), "kick one");
    const auto bank = userRoot.getChildFile ("materials");

    juce::String error;
    const auto added = domain::addMaterialToLibrary (kick, error);
    EXPECT_EQ (added, bank.getChildFile ("Kick.wav")) << error;
    EXPECT_TRUE (added.hasIdenticalContentTo (kick));
    EXPECT_EQ (domain::addMaterialToLibrary (kick, error), added) << "an identical copy is reused";

    const auto other = write (outside.getChildFile ("second/Kick.wav"), "kick two");
    // The name is taken by different content, so the copy gets an underscore and a number, unlike
    // the brackets of makeUniqueLibraryFile.
    EXPECT_EQ (domain::addMaterialToLibrary (other, error), bank.getChildFile ("Kick_2.wav"));
    const auto third = write (outside.getChildFile ("third/Kick.wav"), "kick three");
    // Kick.wav and Kick_2.wav both exist with other content, so the search moves on to 3.
    EXPECT_EQ (domain::addMaterialToLibrary (third, error), bank.getChildFile ("Kick_3.wav"));

    // A file already in the library is returned as it is.
    const auto inLibrary = write (userRoot.getChildFile ("Mine/Snare.WAV"), "snare");
    // Mine is not the materials folder, so lying elsewhere below the user root is enough, and the
    // upper-case extension is accepted.
    EXPECT_EQ (domain::addMaterialToLibrary (inLibrary, error), inLibrary);

    // No temporary file is left behind.
    EXPECT_EQ (bank.findChildFiles (juce::File::findFiles, false).size(), 3);
}

TEST_F (LibraryRoots, UnsupportedOrMissingMaterialsAreRefused)
{
    // Loop.wave shows that an extension merely beginning like a supported one does not count.
    for (const auto* name : { "Loop.wave", "Missing.wav", "noextension" })
    {
        auto file = environment.folder().getChildFile (name);
        // Missing.wav has a supported extension and is left unwritten, so its absence is the sole
        // reason for the refusal.
        if (juce::String (name) != "Missing.wav")
            write (file, "data");

        juce::String error;
        EXPECT_EQ (domain::addMaterialToLibrary (file, error), juce::File()) << name;
        EXPECT_EQ (error, "Material source is missing or unsupported: " + juce::String (name));
    }
}

TEST_F (LibraryRoots, FifoSourcesAreRefusedWithoutOpeningThem)
{
    // The name carries a supported extension, so the kind of file has to cause the refusal.
    // Opening a FIFO for reading normally blocks until a writer appears, which would hang the
    // caller.
    const auto fifo = environment.folder().getChildFile ("Loop.wav");
    ASSERT_TRUE (test::makeFifo (fifo));
    const auto shapeTarget = userRoot.getChildFile ("shapes/Loop.nvshape");
    juce::String addError, importError;

    // Both entry points run inside one watched call, each with its own error text, so that neither
    // can hide the other's result.
    EXPECT_FALSE (test::callOpensFifo (fifo, [&] {
        EXPECT_EQ (domain::addMaterialToLibrary (fifo, addError), juce::File());
        EXPECT_FALSE (domain::importIntoLibrary (fifo, shapeTarget, importError));
    }));

    EXPECT_EQ (addError, "Material source is missing or unsupported: Loop.wav");
    EXPECT_EQ (importError, "Could not import Loop.wav");
    EXPECT_FALSE (shapeTarget.exists());
    EXPECT_EQ (userRoot.getChildFile ("materials").findChildFiles (juce::File::findFiles, false).size(), 0);
}

TEST_F (LibraryRoots, ManualLiesBesideTheBundle)
{
    const auto top = environment.folder();
    EXPECT_EQ (domain::findUserManualFor (top.getChildFile ("Nalvo.vst3/Contents/x86_64-linux/Nalvo.so")),
               top.getChildFile ("Nalvo_User_Manual.pdf"));
    // The bundle is found whatever the case of its extension and however deep the module lies,
    // here four levels below it.
    EXPECT_EQ (domain::findUserManualFor (top.getChildFile ("Bundles/Nalvo.VST3/Contents/x/y/Nalvo.so")),
               top.getChildFile ("Bundles/Nalvo_User_Manual.pdf"));
    // Without a bundle around it, the module's own folder is used.
    EXPECT_EQ (domain::findUserManualFor (top.getChildFile ("bare/Nalvo.so")),
               top.getChildFile ("bare/Nalvo_User_Manual.pdf"));
}
