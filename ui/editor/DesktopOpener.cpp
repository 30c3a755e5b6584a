#include "ui/editor/DesktopOpener.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace nalvo
{
DesktopOpener::~DesktopOpener()
{
    stopTimer();
    // Children that already ended are reaped; one still running (an open viewer) is left alone.
    for (const auto& launch : running)
        waitpid (launch.child, nullptr, WNOHANG);
}

void DesktopOpener::open (const juce::File& file, std::function<void()> onFailure)
{
    const juce::String program ("xdg-open");
    const auto path = file.getFullPathName();
    char* const argv[] = { const_cast<char*> (program.toRawUTF8()), const_cast<char*> (path.toRawUTF8()), nullptr };

    // posix_spawnp does not copy the host's memory and runs no code of ours in the child.
    pid_t child = 0;
    if (posix_spawnp (&child, argv[0], nullptr, nullptr, argv, environ) != 0)
    {
        if (onFailure)
            onFailure();
        return;
    }

    running.push_back ({ child, std::move (onFailure) });
    fastPollsLeft = fastPolls;
    startTimer (fastPollMs);
}

void DesktopOpener::timerCallback()
{
    std::vector<std::function<void()>> failures;

    for (auto it = running.begin(); it != running.end();)
    {
        int status = 0;
        const auto result = waitpid (it->child, &status, WNOHANG);

        if (result == 0 || (result < 0 && errno == EINTR))
        {
            ++it;
            continue;
        }

        // A host that reaps children itself leaves no status (ECHILD): nothing is known to have failed.
        const bool failed = result == it->child && ! (WIFEXITED (status) && WEXITSTATUS (status) == 0);
        if (failed && it->onFailure)
            failures.push_back (std::move (it->onFailure));
        it = running.erase (it);
    }

    if (running.empty())
        stopTimer();
    else if (fastPollsLeft > 0 && --fastPollsLeft == 0)
        startTimer (slowPollMs);

    // Last, because a callback may destroy this opener's owner.
    for (auto& failure : failures)
        failure();
}
} // namespace nalvo
