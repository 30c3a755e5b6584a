#pragma once

#include <juce_core/juce_core.h>

namespace nalvo
{
/** The optional process-wide debug log.

    It is on only when `NALVO_DEBUG_LOG` is exactly "1". Every processor calls
    initialiseDebugLog() when it is constructed and releaseDebugLog() when it is
    destroyed; the first user (with the switch on) opens a date-stamped file in
    getDebugLogFolder() and installs the crash handler, the last one closes the file
    and removes the handler again, so one instance going away never silences the
    others. Lines are written with writeDebugLog() or the framework's
    juce::Logger::writeToLog() from any thread except the audio thread. */
void initialiseDebugLog();

/** Ends one user's share of the log; the last user closes it. */
void releaseDebugLog();

/** Appends one line to the open log; does nothing while the log is off. */
void writeDebugLog (const juce::String& line);

/** The crash handler's work: writes "Unhandled crash trapped by JUCE crash handler". */
void logUnhandledCrash();

/** True when `NALVO_DEBUG_LOG` is exactly "1". */
bool isDebugLogRequested();

/** `NALVO_LOG_DIR` when set and not empty, else "logs" in the application folder. */
juce::File getDebugLogFolder();

/** The file of the open log, or a default File while the log is off. */
juce::File getDebugLogFile();

/** True while the crash handler is installed. */
bool isCrashHandlerInstalled();
} // namespace nalvo
