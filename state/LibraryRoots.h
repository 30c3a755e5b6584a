#pragma once

#include <juce_core/juce_core.h>

namespace nalvo
{
/** The kinds of library content; each has its own folder inside a root for new files. */
enum class LibraryContent : int
{
    presets = 0,
    shapes = 1,
    materials = 2
};

namespace domain
{
    /** Material extensions, compared without case against the text after the last '.'. */
    inline constexpr const char* materialFileExtensions = "wav;aif;aiff;flac;mp3;ogg";
    /** The same list as a file-chooser pattern. */
    inline constexpr const char* materialFilePattern = "*.wav;*.aif;*.aiff;*.flac;*.mp3;*.ogg";
    inline constexpr const char* presetFileExtension = ".nvpreset";
    inline constexpr const char* shapeFileExtension = ".nvshape";
    inline constexpr const char* factoryKeyPrefix = "Factory/";
    inline constexpr const char* factoryReadOnlyMessage = "Factory content is read-only. Save into a user bank.";

    /** True when the file name's extension is one of the material extensions. */
    bool hasMaterialExtension (const juce::File& file);

    /** NALVO_LIBRARY_ROOT when set and not empty, else "VST3 Presets/Nalvo" in the documents folder. */
    juce::File getUserLibraryRoot();
    /** The bundle's "Resources/Factory" when it exists (and no library root is set), else the user root's "Factory". */
    juce::File getFactoryLibraryRoot();
    /** Where new files of a kind go: the root itself, its "shapes" or its "materials". */
    juce::File getLibraryFolder (const juce::File& root, LibraryContent content);

    /** False with the read-only message when the target lies inside factory content. */
    bool checkLibraryWritable (const juce::File& target, juce::String& error);

    /** "Factory/" + path below the factory root, or the path below the user root; empty otherwise. */
    juce::String libraryKeyForFile (const juce::File& file);
    /** The file a key names; empty when the key is empty, absolute or escapes its root. */
    juce::File fileForLibraryKey (const juce::String& key);

    /** A child of the folder named after the source that does not exist yet: Name, Name(2), ... */
    juce::File makeUniqueLibraryFile (const juce::File& folder, const juce::File& source);
    /** Copies the source over the destination (creating its folders); false with a message on failure. */
    bool importIntoLibrary (const juce::File& source, const juce::File& destination, juce::String& error);
    /** The bank file that holds the material after copying it there when needed; empty on failure. */
    juce::File addMaterialToLibrary (const juce::File& source, juce::String& error);

    /** Where the user manual is expected: beside the bundle, or beside a bare module file. */
    juce::File findUserManual();

    /** The two module-relative lookups above for a given module file (the loaded module's by default). */
    juce::File factoryRootForModule (const juce::File& moduleFile);
    juce::File findUserManualFor (const juce::File& moduleFile);
} // namespace domain
} // namespace nalvo
