/*
 * Maps between files on disk and '/'-separated library keys, and copies new files into the user's
 * library. A user root and a factory root are worked out afresh on each call, from an environment
 * variable, the documents folder or the bundle around the loaded module; a key's prefix tells
 * which root it belongs to. Imports pass the read-only check for factory content before any
 * copying, and adding a material holds one process-wide lock from the first check to the finished
 * bank file.
 */
#include "state/LibraryRoots.h"

#include <mutex>

#include "engine/RegularFile.h"

namespace nalvo::domain
{
namespace
{
    const char* const rootVariable = "NALVO_LIBRARY_ROOT";
    const char* const manualName = "Nalvo_User_Manual.pdf";

    juce::File moduleFile()
    {
        // In a plug-in this is the loaded module (found through dladdr), not the host.
        return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    }

    juce::String libraryRootVariable()
    {
        const auto* value = std::getenv (rootVariable);
        return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
    }

    /** The path of `file` below `folder` when it is a strict descendant (ignoring case), else empty. */
    juce::String pathInside (const juce::File& file, const juce::File& folder)
    {
        const auto folderPath = folder.getFullPathName();
        const auto filePath = file.getFullPathName();
        // The folder itself is no descendant: for "/lib" (4 characters) the path must be longer
        // than 5, so "/lib" fails and "/lib/a" with 6 passes.
        if (folderPath.isEmpty() || filePath.length() <= folderPath.length() + 1)
            return {};

        // The trailing separator keeps siblings out: "/lib2/a" starts with "/lib" but not with
        // "/lib/".
        const auto prefix = folderPath.endsWithChar (juce::File::getSeparatorChar())
                                ? folderPath
                                : folderPath + juce::File::getSeparatorString();
        if (! filePath.startsWithIgnoreCase (prefix))
            return {};

        return filePath.substring (prefix.length());
    }

    bool isInside (const juce::File& file, const juce::File& folder) { return pathInside (file, folder).isNotEmpty(); }

    juce::String asKeyPath (juce::String relative) { return relative.replaceCharacter ('\\', '/'); }

    /** The child of `root` named by a '/'-separated path, with "." and ".." resolved. */
    juce::File childOf (const juce::File& root, const juce::String& path)
    {
        return root.getChildFile (path.replaceCharacter ('/', juce::File::getSeparatorChar()));
    }

    std::mutex& bankMutex()
    {
        static std::mutex mutex; // one for every instance in the process
        return mutex;
    }
} // namespace

bool hasMaterialExtension (const juce::File& file)
{
    const auto name = file.getFileName();
    // Only the text after the last dot counts: "kick.old.WAV" gives "WAV", which matches "wav".
    const auto dot = name.lastIndexOfChar ('.');
    if (dot < 0)
        return false;

    const auto extension = name.substring (dot + 1);
    for (const auto& allowed : juce::StringArray::fromTokens (materialFileExtensions, ";", {}))
        if (extension.equalsIgnoreCase (allowed))
            return true;
    return false;
}

juce::File getUserLibraryRoot()
{
    const auto variable = libraryRootVariable();
    // getChildFile returns an absolute path unchanged, so only a relative value is resolved
    // against the working directory.
    if (variable.isNotEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (variable);

    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("VST3 Presets/Nalvo");
}

juce::File factoryRootForModule (const juce::File& module)
{
    if (libraryRootVariable().isEmpty())
    {
        // Two levels up from the module: "X.vst3/Contents/MacOS/X" leads to
        // "X.vst3/Contents/Resources/Factory".
        const auto bundled = module.getParentDirectory().getParentDirectory().getChildFile ("Resources/Factory");
        if (bundled.isDirectory())
            return bundled;
    }
    return getUserLibraryRoot().getChildFile ("Factory");
}

juce::File getFactoryLibraryRoot() { return factoryRootForModule (moduleFile()); }

juce::File getLibraryFolder (const juce::File& root, LibraryContent content)
{
    switch (content)
    {
        case LibraryContent::shapes: return root.getChildFile ("shapes");
        case LibraryContent::materials: return root.getChildFile ("materials");
        case LibraryContent::presets: break;
    }
    return root;
}

bool checkLibraryWritable (const juce::File& target, juce::String& error)
{
    // Both places are tested because the user root's "Factory" folder stays read-only even while
    // the bundle supplies the factory content.
    if (isInside (target, getUserLibraryRoot().getChildFile ("Factory")) || isInside (target, getFactoryLibraryRoot()))
    {
        error = factoryReadOnlyMessage;
        return false;
    }
    return true;
}

juce::String libraryKeyForFile (const juce::File& file)
{
    // The factory comes first because its root may lie inside the user root, where the same file
    // would also match as user content.
    if (const auto factoryPath = pathInside (file, getFactoryLibraryRoot()); factoryPath.isNotEmpty())
        return factoryKeyPrefix + asKeyPath (factoryPath);

    const auto userRoot = getUserLibraryRoot();
    // Reached when the bundle is the factory root. A key "Factory/x" for this file would resolve
    // into the bundle instead, so it gets none.
    if (isInside (file, userRoot.getChildFile ("Factory")))
        return {};

    return asKeyPath (pathInside (file, userRoot));
}

juce::File fileForLibraryKey (const juce::String& key)
{
    // getChildFile would accept an absolute path and leave the root, so leading slashes and drive
    // letters such as "C:" are refused first.
    if (key.isEmpty() || key[0] == '\\' || key[0] == '/' || (key.length() > 1 && key[1] == ':'))
        return {};

    if (key.startsWith (factoryKeyPrefix))
    {
        const auto root = getFactoryLibraryRoot();
        const auto file = childOf (root, key.substring (juce::String (factoryKeyPrefix).length()));
        // Tested after ".." is resolved: "Factory/../a.wav" ends outside the root and gives no
        // file. Whether the file exists is not checked.
        return isInside (file, root) ? file : juce::File();
    }

    const auto root = getUserLibraryRoot();
    const auto file = childOf (root, key);
    return isInside (file, root) ? file : juce::File();
}

juce::File makeUniqueLibraryFile (const juce::File& folder, const juce::File& source)
{
    // The name is free only at the time of the call; nothing reserves it.
    return folder.getNonexistentChildFile (source.getFileNameWithoutExtension(), source.getFileExtension(), true);
}

bool importIntoLibrary (const juce::File& source, const juce::File& destination, juce::String& error)
{
    if (! checkLibraryWritable (destination, error))
        return false;

    // A file imported onto itself needs no copy, so the result is just whether it exists.
    if (source.getFullPathName().equalsIgnoreCase (destination.getFullPathName()))
        return destination.existsAsFile();

    if (destination.getParentDirectory().createDirectory().wasOk() && copyRegularFile (source, destination))
        return true;

    error = "Could not import " + source.getFileName();
    return false;
}

juce::File addMaterialToLibrary (const juce::File& source, juce::String& error)
{
    // Held over the name search and the copy, so two instances cannot both pick the same free
    // name.
    const std::lock_guard<std::mutex> lock (bankMutex());

    if (! isRegularFile (source) || ! hasMaterialExtension (source))
    {
        error = "Material source is missing or unsupported: " + source.getFileName();
        return {};
    }

    // A file that already has a key, in either root, is used where it is.
    if (libraryKeyForFile (source).isNotEmpty())
        return source;

    const auto bank = getLibraryFolder (getUserLibraryRoot(), LibraryContent::materials);
    const auto name = source.getFileNameWithoutExtension();
    const auto extension = source.getFileExtension();

    auto destination = bank.getChildFile (source.getFileName());
    // If "kick.wav" is taken by other content, "kick_2.wav" is tried, then "kick_3.wav". A file
    // with identical content on the way is reused, so adding a material again makes no duplicate.
    for (int suffix = 2; destination.exists(); ++suffix)
    {
        if (isRegularFile (destination) && destination.hasIdenticalContentTo (source))
            return destination;
        destination = bank.getChildFile (name + "_" + juce::String (suffix) + extension);
    }

    // The bank file appears only once its copy is complete.
    juce::TemporaryFile temporary (destination);
    // Importing to the temporary path also creates the bank folder and applies the read-only
    // check.
    if (! importIntoLibrary (source, temporary.getFile(), error))
        return {};

    if (! temporary.overwriteTargetFileWithTemporary())
    {
        error = "Could not add material to the bank: " + source.getFileName();
        return {};
    }
    return destination;
}

juce::File findUserManualFor (const juce::File& module)
{
    // The search starts at the parent folder, so a module file that itself ends in ".vst3" is not
    // taken for the bundle.
    for (auto folder = module.getParentDirectory();; folder = folder.getParentDirectory())
    {
        if (folder.hasFileExtension ("vst3"))
            return folder.getSiblingFile (manualName);
        // A file system root is its own parent, which ends the walk.
        if (folder.getParentDirectory() == folder)
            break;
    }
    return module.getSiblingFile (manualName);
}

juce::File findUserManual() { return findUserManualFor (moduleFile()); }
} // namespace nalvo::domain
