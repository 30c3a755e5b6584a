/*
 * Walks a folder tree and collects, per layer, files whose names match the wanted one.
 * Cancellation and the time limit are tested before, during and after the walk, and each way out
 * leaves its own status text. The finished flag is left to the caller.
 */
#include "state/MissingMediaSearch.h"

namespace nalvo::domain
{
namespace
{
    constexpr const char* cancelledText = "Search cancelled.";
    constexpr const char* limitText = "Search limit reached. Choose a smaller folder; no matches were applied.";
    constexpr const char* unavailableText = "Folder is unavailable.";
    constexpr const char* finishedText = "Search finished. Unmatched or ambiguous files can be relocated individually.";
} // namespace

void searchFolderForMedia (MissingMediaSearch& search, const juce::File& folder,
                           const std::function<bool()>& shouldStop, const std::function<double()>& nowMs)
{
    const auto now = [&nowMs] { return nowMs ? nowMs() : juce::Time::getMillisecondCounterHiRes(); };
    const auto start = now();
    // Cleared first, so every early return leaves the candidates marked as not to be used.
    search.completed = false;

    const auto cancelled = [&] { return search.cancelRequested.load() || (shouldStop && shouldStop()); };
    const auto overTime = [&] { return now() - start > mediaSearchTimeLimitMs; };

    // False (with the status set) when the search has to end here.
    const auto mayGoOn = [&]
    {
        if (cancelled())
            search.status = cancelledText;
        else if (overTime())
            search.status = limitText;
        else
            return true;
        return false;
    };

    if (! mayGoOn())
        return;

    if (! folder.isDirectory())
    {
        search.status = unavailableText;
        return;
    }

    // Linked folders are not entered: they may lead outside the chosen folder, or back into it.
    int entries = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories,
                                                            juce::File::FollowSymlinks::no))
    {
        if (cancelled())
        {
            search.status = cancelledText;
            return;
        }

        // Folders count as entries too. The entry that reaches the limit is still examined; the
        // next one ends the search.
        if (overTime() || ++entries > mediaSearchEntryLimit)
        {
            search.status = limitText;
            return;
        }

        if (entry.isDirectory())
            continue;

        const auto file = entry.getFile();
        const auto name = file.getFileName();
        for (size_t layer = 0; layer < search.wantedNames.size(); ++layer)
        {
            const auto& wanted = search.wantedNames[layer];
            auto& found = search.candidates[layer];
            // A second match already proves ambiguity, so further ones are dropped. The loop goes
            // on after a match because several layers may want the same name.
            if (wanted.isNotEmpty() && wanted.equalsIgnoreCase (name) && found.size() < 2)
                found.add (file);
        }
    }

    // A cancel or timeout may arrive after the last entry, or in an empty folder where the loop
    // never ran.
    if (! mayGoOn())
        return;

    search.completed = true;
    search.status = finishedText;
}
} // namespace nalvo::domain
