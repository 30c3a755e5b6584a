#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <sys/types.h>
#include <vector>

namespace nalvo
{
/** Opens files with the desktop's default program: `xdg-open <file>`, found on PATH and started
    without a shell, so that any character in the path reaches it as it is.

    xdg-open reports by its exit status whether a program took the file; some desktops keep it
    running for as long as the viewer is open. The opener therefore watches each started
    xdg-open on a timer and calls its failure callback when it could not be started or ended
    with a non-zero status; one that is still running counts as opened. The timer looks every
    100 ms for the first second after a start, when a failure is likely and shows at once, then
    once a second for as long as a viewer keeps one running. Message thread only; callbacks
    never run after the opener is destroyed. */
class DesktopOpener : private juce::Timer
{
public:
    DesktopOpener() = default;
    ~DesktopOpener() override;

    /** Starts xdg-open for the file; `onFailure` runs at once when it cannot be started. */
    void open (const juce::File& file, std::function<void()> onFailure);

    static constexpr int fastPollMs = 100, fastPolls = 10, slowPollMs = 1000;
    /** The timer's interval, 0 while no started xdg-open is left to watch. */
    int getPollIntervalMs() const noexcept { return getTimerInterval(); }

private:
    struct Launch
    {
        pid_t child;
        std::function<void()> onFailure;
    };

    void timerCallback() override;

    std::vector<Launch> running;
    int fastPollsLeft = 0;

    JUCE_DECLARE_NON_COPYABLE (DesktopOpener)
};
} // namespace nalvo
