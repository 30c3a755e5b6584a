/*
 * Keeps a test's files and log lines apart from the machine's: one type redirects environment
 * variables to a temporary folder and deletes it at the end of its scope, the other takes the
 * place of the current logger and puts the old one back.
 */
#pragma once

#include <cstdlib>
#include <juce_core/juce_core.h>

namespace nalvo::test
{
/** Points the settings file, the library and the log at a temporary folder for one test. */
class ScopedTestEnvironment
{
public:
    ScopedTestEnvironment()
    {
        root.createDirectory();
        set ("NALVO_SETTINGS_FILE", root.getChildFile ("settings.xml").getFullPathName());
        set ("NALVO_LIBRARY_ROOT", root.getChildFile ("library").getFullPathName());
        set ("NALVO_LOG_DIR", root.getChildFile ("logs").getFullPathName());
        unsetenv ("NALVO_DEBUG_LOG");
        unsetenv ("NALVO_BYPASS_ENGINE");
    }

    ~ScopedTestEnvironment() { root.deleteRecursively(); }

    const juce::File& folder() const noexcept { return root; }

    static void set (const char* name, const juce::String& value) { setenv (name, value.toRawUTF8(), 1); }

private:
    // Sixty-four random bits in the name keep simultaneous runs apart.
    juce::File root { juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("nalvo-test-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64())) };
};

/** Collects the framework logger's lines while it lives. */
struct CapturedLog : juce::Logger
{
    // previous is read in the initialiser, before this logger takes over; nested captures must end
    // in reverse order.
    CapturedLog() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~CapturedLog() override { juce::Logger::setCurrentLogger (previous); }
    void logMessage (const juce::String& message) override { lines.add (message); }

    juce::Logger* previous;
    juce::StringArray lines;
};
} // namespace nalvo::test
