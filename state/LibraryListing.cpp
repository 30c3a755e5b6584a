/*
 * Lists the library files of one content kind in a sorted order and steps through them with
 * wrap-around. A rebuild empties the list, scans the root and, where the factory content lives
 * elsewhere, that folder too, then sorts the result. Stepping works on the list as the last
 * rebuild left it, so later changes on disk stay unseen until the next one.
 */
#include "state/LibraryListing.h"

#include <algorithm>

namespace nalvo
{
namespace
{
    // Compares the path text only, so a link and its target count as different files.
    bool samePath (const juce::File& a, const juce::File& b)
    {
        return a.getFullPathName().equalsIgnoreCase (b.getFullPathName());
    }

    /** Strict descendant at any depth, case ignored. */
    bool isInside (const juce::File& file, const juce::File& folder)
    {
        auto prefix = folder.getFullPathName();

        // An empty path would become a lone separator below, and that is a prefix of every
        // absolute path on systems whose paths start with one.
        if (prefix.isEmpty())
            return false;

        // The closing separator keeps siblings out: without it, "/lib/Factory2/a" would count as
        // inside "/lib/Factory".
        if (! prefix.endsWithChar (juce::File::getSeparatorChar()))
            prefix << juce::File::getSeparatorChar();

        const auto path = file.getFullPathName();
        return path.length() > prefix.length() && path.startsWithIgnoreCase (prefix);
    }

    bool hasLibraryExtension (const juce::File& file, LibraryContent content)
    {
        switch (content)
        {
            case LibraryContent::presets:   return file.getFileExtension().equalsIgnoreCase (domain::presetFileExtension);
            case LibraryContent::shapes:    return file.getFileExtension().equalsIgnoreCase (domain::shapeFileExtension);
            case LibraryContent::materials: return domain::hasMaterialExtension (file);
        }

        return false;
    }

    // Category first, so files group by folder: "Pads" and "Soft 2.x" give "Pads/Soft 2.x". An
    // empty category leaves a leading slash.
    juce::String sortKey (const LibraryItem& item)
    {
        return item.category + "/" + item.file.getFileName();
    }
} // namespace

//==============================================================================
LibraryListing::LibraryListing (juce::File libraryRoot)
    : root (std::move (libraryRoot))
{
}

void LibraryListing::rebuild (LibraryContent content)
{
    items.clear();

    const auto ownFactory = root.getChildFile ("Factory");
    // Only the user library may take its factory content from another folder; any other root uses
    // its own "Factory" subfolder. If both paths are the same, the first scan already covers it
    // and a second would list those files twice.
    const bool isUserRoot = samePath (root, domain::getUserLibraryRoot());
    const auto factoryFolder = isUserRoot ? domain::getFactoryLibraryRoot() : ownFactory;
    const bool factoryListedSeparately = isUserRoot && ! samePath (factoryFolder, ownFactory);

    domain::listLibraryFiles (items, root, content, factoryListedSeparately, root, {}, false);

    // The "Factory" prefix gives these files the same categories they would have had as a
    // subfolder of the root.
    if (factoryListedSeparately)
        domain::listLibraryFiles (items, root, content, factoryListedSeparately, factoryFolder, "Factory", true);

    // The order of equal keys is free; a merge sort also stays in bounds should the natural
    // comparison of odd names not be a strict weak order.
    std::stable_sort (items.begin(), items.end(),
                      [] (const LibraryItem& a, const LibraryItem& b) { return domain::naturalLess (sortKey (a), sortKey (b)); });
}

juce::File LibraryListing::stepFrom (const juce::File& file, int step) const
{
    // Also keeps front, back and the modulo below from meeting an empty list.
    if (items.empty())
        return {};

    const auto found = std::find_if (items.begin(), items.end(),
                                     [&file] (const LibraryItem& item) { return samePath (item.file, file); });

    // An unknown file has no position, so a forward step starts at the first item, and a zero or
    // backward step at the last.
    if (found == items.end())
        return step >= 1 ? items.front().file : items.back().file;

    const auto count = (juce::int64) items.size();
    // The remainder can be negative, hence the added count: with 5 items, index 0 and step -1 give
    // -1, then 4.
    const auto index = (((juce::int64) (found - items.begin()) + step) % count + count) % count;
    return items[(size_t) index].file;
}

//==============================================================================
void domain::listLibraryFiles (std::vector<LibraryItem>& items,
                               const juce::File& root,
                               LibraryContent content,
                               bool factoryListedSeparately,
                               const juce::File& folder,
                               const juce::String& categoryPrefix,
                               bool isFactory)
{
    const auto ownFactory = root.getChildFile ("Factory");
    const auto files = folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::noCycles);

    for (const auto& file : files)
    {
        // A separate factory scan is marked as a whole by isFactory; in a scan of the root, the
        // location decides file by file.
        const bool inOwnFactory = ! isFactory && isInside (file, ownFactory);

        // A stale "Factory" folder in the user root is hidden while the bundle provides the content.
        if (inOwnFactory && factoryListedSeparately)
            continue;

        if (! hasLibraryExtension (file, content))
            continue;

        const auto parent = file.getParentDirectory();
        // Separators become slashes on every platform, to match the ones that join categories and
        // sort keys.
        const auto relativeFolder = samePath (parent, folder)
                                        ? juce::String()
                                        : parent.getRelativePathFrom (folder).replaceCharacter ('\\', '/');

        LibraryItem item;
        item.file = file;
        item.displayName = content == LibraryContent::materials ? file.getFileName() : file.getFileNameWithoutExtension();
        // With prefix "Factory", a file in "Pads/Soft" gets "Factory/Pads/Soft" and one directly
        // in the folder gets "Factory", with no trailing slash.
        item.category = categoryPrefix.isEmpty() ? relativeFolder
                        : relativeFolder.isEmpty() ? categoryPrefix
                                                   : categoryPrefix + "/" + relativeFolder;
        item.isFactory = isFactory || inOwnFactory;
        items.push_back (std::move (item));
    }
}
} // namespace nalvo
