#pragma once

#include <vector>

#include <juce_core/juce_core.h>

#include "state/LibraryRoots.h"

namespace nalvo
{
/** One library file as the library menus show it. */
struct LibraryItem
{
    juce::File file;
    /** Materials keep their extension; presets and shapes drop it. */
    juce::String displayName;
    /** Folder below the scanned folder with '/' separators; factory scans prefix "Factory". */
    juce::String category;
    bool isFactory = false;
};

/** The sorted files of one kind below a library root, with the factory content.

    Filled only by rebuild(); nothing watches the folders. Message thread only.
*/
class LibraryListing
{
public:
    explicit LibraryListing (juce::File libraryRoot);

    /** Replaces the items by a fresh recursive scan of the root (and of the bundle's factory). */
    void rebuild (LibraryContent content);

    /** The file step places after the given one, wrapping round. A file that is not listed
        steps to the first item for step >= 1, else to the last. Empty when nothing is listed. */
    juce::File stepFrom (const juce::File& file, int step) const;

    const juce::File& getRoot() const noexcept { return root; }
    const std::vector<LibraryItem>& getItems() const noexcept { return items; }

private:
    juce::File root;
    std::vector<LibraryItem> items;
};

namespace domain
{
    /** The scan step of LibraryListing::rebuild: appends every file of the kind below the folder.

        Categories are the folder relative to the scanned folder, after the prefix when there is
        one. In a user scan (isFactory false) files inside the root's "Factory" folder are flagged
        as factory, or skipped when the factory is listed separately from the bundle. */
    void listLibraryFiles (std::vector<LibraryItem>& items,
                           const juce::File& root,
                           LibraryContent content,
                           bool factoryListedSeparately,
                           const juce::File& folder,
                           const juce::String& categoryPrefix,
                           bool isFactory);

    /** Natural, case-insensitive order of library texts ("Pad 2" before "Pad 10"). */
    inline bool naturalLess (const juce::String& a, const juce::String& b)
    {
        return a.compareNatural (b, false) < 0;
    }
} // namespace domain
} // namespace nalvo
