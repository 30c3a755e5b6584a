#pragma once

#include <array>
#include <atomic>
#include <functional>

#include <juce_core/juce_core.h>

namespace nalvo
{
/** One folder search for the files of missing layers, shared by the dialog that asks and the
    worker job that searches (through a std::shared_ptr, so either may end first).

    The dialog fills `wantedNames` before the search starts and may set `cancelRequested` at any
    time; the worker writes the candidates, the status and `completed`, and sets `finished` last.
    Read the worker's fields only after `finished` reads true. */
struct MissingMediaSearch
{
    std::atomic<bool> cancelRequested { false };
    std::atomic<bool> finished { false };
    /** Per layer the file name (with extension) to look for; empty for layers not sought. */
    std::array<juce::String, 6> wantedNames;
    /** Per layer the matching files, at most two (two means ambiguous). */
    std::array<juce::Array<juce::File>, 6> candidates;
    juce::String status;
    /** The whole folder was searched: only then do the candidates count. */
    bool completed = false;
};

namespace domain
{
    inline constexpr double mediaSearchTimeLimitMs = 15000.0;
    inline constexpr int mediaSearchEntryLimit = 100000;

    /** Walks the folder and its subfolders (hidden entries included, linked folders not entered)
        for files named like the wanted names, ignoring case. Ends early on a cancel, when
        `shouldStop` answers true, after 15 s or after 100000 entries; `completed` is set only when
        the walk ran to its end. Does not set `finished`. `nowMs` is the clock in milliseconds
        (the high-resolution counter when empty). */
    void searchFolderForMedia (MissingMediaSearch& search, const juce::File& folder,
                               const std::function<bool()>& shouldStop,
                               const std::function<double()>& nowMs = {});
} // namespace domain
} // namespace nalvo
