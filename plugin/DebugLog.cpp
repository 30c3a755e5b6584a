#include "plugin/DebugLog.h"

#include <csignal>

#include "plugin/UserSettings.h"

namespace nalvo
{
namespace
{
/** The framework's current logger while the log is on. It forwards to the file
    logger under a lock, so a thread that races with the end of the log finds no
    file rather than a deleted one. The object itself is never destroyed for the
    same reason: a writer may still hold the pointer it read from juce::Logger. */
class DebugLogState final : public juce::Logger
{
public:
    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock sl (lock);

        if (fileLogger != nullptr)
            fileLogger->logMessage (message);
    }

    /** For the crash path: never waits, in case the crash happened while the lock was held. */
    void tryLogMessage (const juce::String& message)
    {
        const juce::ScopedTryLock sl (lock);

        if (sl.isLocked() && fileLogger != nullptr)
            fileLogger->logMessage (message);
    }

    juce::CriticalSection lock;
    std::unique_ptr<juce::FileLogger> fileLogger;
    int users = 0;
};

DebugLogState& logState()
{
    static auto* state = new DebugLogState();
    return *state;
}

//==============================================================================
// The crash handler. The framework's own handler replaces the host's signal handlers for
// good and kills the process with SIGKILL; ours is installed only while the log is open,
// keeps the previous handlers and hands the signal back to them after writing its line.
constexpr int crashSignals[] = { SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGSYS };
constexpr int numCrashSignals = (int) std::size (crashSignals);

struct sigaction previousActions[numCrashSignals];
bool handlerInstalled[numCrashSignals] {};
std::atomic<bool> crashHandlerActive { false };

void handleCrashSignal (int, siginfo_t*, void*);

bool isOurs (const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == handleCrashSignal;
}

/** Puts the saved handler back for every signal that still has ours (async-signal-safe). */
void restorePreviousHandlers()
{
    for (int i = 0; i < numCrashSignals; ++i)
    {
        if (! handlerInstalled[i])
            continue;

        struct sigaction current {};

        if (::sigaction (crashSignals[i], nullptr, &current) == 0 && isOurs (current))
            ::sigaction (crashSignals[i], &previousActions[i], nullptr);

        handlerInstalled[i] = false;
    }

    crashHandlerActive = false;
}

void handleCrashSignal (int signalNumber, siginfo_t* info, void*)
{
    logUnhandledCrash();

    int index = 0;

    while (index < numCrashSignals && crashSignals[index] != signalNumber)
        ++index;

    const bool hadPrevious = index < numCrashSignals && handlerInstalled[index];
    restorePreviousHandlers();

    // Reached through another handler's chain after ours was removed: nothing to hand on to.
    if (! hadPrevious)
        return;

    // A hardware fault (bad access, illegal instruction) repeats when this returns and then
    // reaches the restored handler with its full information; a signal that was sent
    // (abort, kill) is sent again.
    if (info == nullptr || info->si_code <= 0)
        ::raise (signalNumber);
}

void installCrashHandler()
{
    struct sigaction action {};
    action.sa_sigaction = handleCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset (&action.sa_mask);

    for (int i = 0; i < numCrashSignals; ++i)
        handlerInstalled[i] = ::sigaction (crashSignals[i], &action, &previousActions[i]) == 0;

    crashHandlerActive = true;
}

/** Called with the state lock held. */
void closeLog (DebugLogState& state)
{
    if (juce::Logger::getCurrentLogger() == &state)
        juce::Logger::setCurrentLogger (nullptr);

    if (crashHandlerActive)
        restorePreviousHandlers();

    state.fileLogger.reset();
}

/** Closes a log that is still open when the module is unloaded. */
struct UnloadCleanup
{
    ~UnloadCleanup()
    {
        auto& state = logState();
        const juce::ScopedLock sl (state.lock);
        state.users = 0;
        closeLog (state);
    }
};

UnloadCleanup unloadCleanup;
} // namespace

//==============================================================================
bool isDebugLogRequested()
{
    return juce::SystemStats::getEnvironmentVariable ("NALVO_DEBUG_LOG", "0") == "1";
}

juce::File getDebugLogFolder()
{
    const auto overridePath = juce::SystemStats::getEnvironmentVariable ("NALVO_LOG_DIR", {});

    if (overridePath.isNotEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (overridePath);

    return UserSettings::getApplicationFolder().getChildFile ("logs");
}

void initialiseDebugLog()
{
    auto& state = logState();
    const juce::ScopedLock sl (state.lock);
    ++state.users;

    if (state.fileLogger != nullptr || ! isDebugLogRequested())
        return;

    const auto folder = getDebugLogFolder();
    folder.createDirectory(); // a failure shows as a logger that cannot write; nothing else to do

    state.fileLogger.reset (juce::FileLogger::createDateStampedLogger (folder.getFullPathName(), "nalvo", ".log",
                                                                       "Nalvo debug session"));
    juce::Logger::setCurrentLogger (&state);
    state.logMessage ("Logger initialized");

    if (! crashHandlerActive)
    {
        installCrashHandler();
        state.logMessage ("Crash handler installed");
    }
}

void releaseDebugLog()
{
    auto& state = logState();
    const juce::ScopedLock sl (state.lock);

    if (state.users > 0)
        --state.users;

    if (state.users == 0)
        closeLog (state);
}

void writeDebugLog (const juce::String& line)
{
    logState().logMessage (line);
}

void logUnhandledCrash()
{
    logState().tryLogMessage ("Unhandled crash trapped by JUCE crash handler");
}

juce::File getDebugLogFile()
{
    auto& state = logState();
    const juce::ScopedLock sl (state.lock);
    return state.fileLogger != nullptr ? state.fileLogger->getLogFile() : juce::File();
}

bool isCrashHandlerInstalled()
{
    return crashHandlerActive;
}
} // namespace nalvo
