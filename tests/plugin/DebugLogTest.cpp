/*
 * Exercises the life of the debug log: an environment variable switches it on, the first user
 * opens a file and the last one closes it. The log also takes over the framework's current logger
 * and a crash signal handler, so the tests check that both are given back at the end. Since these
 * are states of the whole process, every initialiseDebugLog needs its releaseDebugLog, or the next
 * test would start with an open log. The signal tests rely on POSIX sigaction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "plugin/DebugLog.h"
#include "plugin/UserSettings.h"
#include "support/TestEnvironment.h"

namespace nalvo
{
namespace
{
// Each test gets its own environment and thus its own log folder, so the file counts below see
// only files from that test.
class DebugLogTest : public ::testing::Test
{
protected:
    test::ScopedTestEnvironment environment;
    // Must stay declared after environment, because members are initialised in order of
    // declaration and this one asks it for the folder.
    juce::File logFolder = environment.folder().getChildFile ("logs");

    juce::Array<juce::File> logFiles() const
    {
        // Takes any file name, so a file with an unexpected name is counted as well.
        return logFolder.findChildFiles (juce::File::findFiles, false, "*");
    }

    static juce::StringArray linesOf (const juce::File& file)
    {
        juce::StringArray lines;
        lines.addLines (file.loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    }

    /** The index of the first line at or after `from` that contains `text`, or -1. */
    static int find (const juce::StringArray& lines, const juce::String& text, int from = 0)
    {
        for (int i = from; i < lines.size(); ++i)
            if (lines[i].contains (text))
                return i;

        return -1;
    }
};

TEST_F (DebugLogTest, OnlyTheExactValueOneSwitchesTheLogOn)
{
    // The near misses show that the value is neither trimmed nor read as a number: " 1", "1 " and
    // "01" all leave the log off.
    for (const char* value : { "0", "true", "yes", "", " 1", "1 ", "01", "on" })
    {
        test::ScopedTestEnvironment::set ("NALVO_DEBUG_LOG", value);
        EXPECT_FALSE (isDebugLogRequested()) << '"' << value << '"';

        // With the log off, starting, writing and ending must still be allowed, and leave neither
        // a file nor a crash handler behind.
        initialiseDebugLog();
        writeDebugLog ("should reach no file");
        EXPECT_EQ (getDebugLogFile(), juce::File()) << '"' << value << '"';
        EXPECT_FALSE (isCrashHandlerInstalled());
        releaseDebugLog();
    }

    // A variable that is absent is a separate case from the empty one in the list above.
    unsetenv ("NALVO_DEBUG_LOG");
    initialiseDebugLog();
    EXPECT_EQ (getDebugLogFile(), juce::File());
    releaseDebugLog();

    EXPECT_TRUE (logFiles().isEmpty());
    EXPECT_EQ (juce::Logger::getCurrentLogger(), nullptr);
}

// Two users stand for two plugin instances in one process. The log counts them, so the first
// release must change nothing for the other.
TEST_F (DebugLogTest, OneFileForAllUsersUntilTheLastOneLeaves)
{
    test::ScopedTestEnvironment::set ("NALVO_DEBUG_LOG", "1");

    initialiseDebugLog(); // first processor
    initialiseDebugLog(); // second processor
    ASSERT_EQ (logFiles().size(), 1);

    const auto file = getDebugLogFile();
    EXPECT_EQ (file, logFiles().getFirst());
    // The name carries the time down to the second. The optional number in brackets allows for a
    // second log started within the same second.
    EXPECT_TRUE (std::regex_match (file.getFileName().toStdString(),
                                   std::regex (R"(nalvo\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d( \(\d+\))?\.log)")))
        << file.getFileName();
    EXPECT_TRUE (isCrashHandlerInstalled());

    writeDebugLog ("first line");
    // Arrives in the file only if the log has made itself the framework's current logger.
    juce::Logger::writeToLog ("through the framework");

    releaseDebugLog(); // one of the two goes away: the other still logs
    writeDebugLog ("still open");
    EXPECT_EQ (getDebugLogFile(), file);

    releaseDebugLog();
    writeDebugLog ("after the last user");
    EXPECT_EQ (getDebugLogFile(), juce::File());
    EXPECT_EQ (juce::Logger::getCurrentLogger(), nullptr);
    EXPECT_FALSE (isCrashHandlerInstalled());

    const auto lines = linesOf (file);
    // Each search starts after the previous hit, so the indices prove the order of the lines and
    // not just their presence.
    const int welcome = find (lines, "Nalvo debug session");
    const int initialised = find (lines, "Logger initialized", welcome + 1);
    const int handler = find (lines, "Crash handler installed", initialised + 1);
    const int first = find (lines, "first line", handler + 1);
    const int framework = find (lines, "through the framework", first + 1);
    const int stillOpen = find (lines, "still open", framework + 1);

    EXPECT_GE (welcome, 0);
    EXPECT_GT (initialised, welcome);
    EXPECT_GT (handler, initialised);
    EXPECT_GT (first, handler);
    EXPECT_GT (framework, first);
    EXPECT_GT (stillOpen, framework);
    EXPECT_EQ (find (lines, "Logger initialized", initialised + 1), -1); // the second user opened nothing
    EXPECT_EQ (find (lines, "after the last user"), -1);
}

// Both logs usually start within the same second, so the time in the name alone can't tell them
// apart; the second must still get a file of its own.
TEST_F (DebugLogTest, ALaterUserOpensANewFile)
{
    test::ScopedTestEnvironment::set ("NALVO_DEBUG_LOG", "1");

    initialiseDebugLog();
    const auto first = getDebugLogFile();
    releaseDebugLog();

    initialiseDebugLog();
    const auto second = getDebugLogFile();
    writeDebugLog ("second life");
    releaseDebugLog();

    EXPECT_NE (first, second);
    EXPECT_EQ (logFiles().size(), 2);
    EXPECT_EQ (find (linesOf (first), "second life"), -1);
    EXPECT_GE (find (linesOf (second), "Logger initialized"), 0);
    EXPECT_GE (find (linesOf (second), "second life"), 0);
}

TEST_F (DebugLogTest, LogFolderFallsBackToTheApplicationFolder)
{
    EXPECT_EQ (getDebugLogFolder(), logFolder);

    // An empty variable counts as not set and must not be taken as a path.
    test::ScopedTestEnvironment::set ("NALVO_LOG_DIR", "");
    EXPECT_EQ (getDebugLogFolder(), UserSettings::getApplicationFolder().getChildFile ("logs"));
}

// Global because a signal handler is a plain function and can't capture anything from the test.
std::atomic<int> previousHandlerCalls { 0 };

void previousHandler (int) { ++previousHandlerCalls; }

// Passing no new action makes sigaction only report the current one. The flag is tested first,
// since sa_handler is meaningful only when SA_SIGINFO is not set.
bool currentHandlerIs (void (*handler) (int))
{
    struct sigaction current {};
    sigaction (SIGSYS, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == handler;
}

TEST_F (DebugLogTest, CrashHandlerChainsToThePreviousHandlerAndIsRemovedWithTheLog)
{
    // The test puts its own handler in place before the log starts, so that this is the one the
    // log finds and has to restore. The original is kept for the end of the test.
    struct sigaction mine {}, original {};
    mine.sa_handler = previousHandler;
    sigemptyset (&mine.sa_mask);
    ASSERT_EQ (sigaction (SIGSYS, &mine, &original), 0);
    previousHandlerCalls = 0;

    test::ScopedTestEnvironment::set ("NALVO_DEBUG_LOG", "1");
    initialiseDebugLog();
    const auto file = getDebugLogFile();
    EXPECT_FALSE (currentHandlerIs (previousHandler));

    // The crash handler writes its line, then hands the signal to the handler it replaced.
    raise (SIGSYS);
    // raise returns only after the handler has run in this thread, so the count can be read at
    // once.
    EXPECT_EQ (previousHandlerCalls.load(), 1);
    // The crash itself already put the previous handler back, before the log is released.
    EXPECT_TRUE (currentHandlerIs (previousHandler));
    releaseDebugLog();

    EXPECT_GE (find (linesOf (file), "Unhandled crash trapped by JUCE crash handler"), 0);

    // Without a crash, ending the log puts the previous handler back.
    initialiseDebugLog();
    EXPECT_FALSE (currentHandlerIs (previousHandler));
    releaseDebugLog();
    EXPECT_TRUE (currentHandlerIs (previousHandler));

    raise (SIGSYS);
    // The count was not reset after the first signal, so 2 means one more call, this time straight
    // to the restored handler.
    EXPECT_EQ (previousHandlerCalls.load(), 2);

    // Signal handlers belong to the process, so the test's handler would otherwise stay active for
    // later tests.
    sigaction (SIGSYS, &original, nullptr);
}

TEST_F (DebugLogTest, WritersOnOtherThreadsSurviveTheLogClosing)
{
    test::ScopedTestEnvironment::set ("NALVO_DEBUG_LOG", "1");
    std::atomic<bool> done { false };

    // The framework's call reads the current logger without a lock, so it may still use
    // the log's logger after another thread has ended the log.
    std::thread writer ([&done]
    {
        for (int i = 0; i < 2000; ++i)
        {
            writeDebugLog ("from another thread");
            juce::Logger::writeToLog ("through the framework");
        }

        done = true;
    });

    // Runs at least 20 cycles and goes on until the writer has finished, so the log keeps opening
    // and closing for as long as the other thread writes. Lines written while it is closed are
    // lost by design, so the test checks no content.
    for (int cycles = 0; cycles < 20 || ! done; ++cycles)
    {
        initialiseDebugLog();
        releaseDebugLog();
    }

    // The join comes before the last check and before done goes out of scope, as the writer holds
    // a reference to it.
    writer.join();
    EXPECT_EQ (juce::Logger::getCurrentLogger(), nullptr);
}
} // namespace
} // namespace nalvo
