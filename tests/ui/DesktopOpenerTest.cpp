// Opening the manual with the desktop's viewer, against stand-ins for xdg-open on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <sys/stat.h>

#include "KitTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "support/TestEnvironment.h"
#include "ui/editor/DesktopOpener.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"
#include "ui/kit/NalvoModalDialog.h"
#include "ui/kit/NalvoOverlayHost.h"

namespace nalvo::test
{
namespace
{
class DesktopOpenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* path = std::getenv ("PATH"))
            savedPath = path;
        bin.createDirectory();
        ScopedTestEnvironment::set ("PATH", bin.getFullPathName());
    }

    void TearDown() override
    {
        if (savedPath)
            ScopedTestEnvironment::set ("PATH", *savedPath);
    }

    /** An xdg-open that writes its arguments, one a line, to a log and ends with `status`;
        with `keepRunningUntil`, as a viewer keeps it, only once that file exists. */
    void installXdgOpen (int status, const juce::File& keepRunningUntil = {})
    {
        const auto script = bin.getChildFile ("xdg-open");
        const juce::String wait = keepRunningUntil == juce::File()
                                    ? juce::String()
                                    : "while [ ! -e '" + keepRunningUntil.getFullPathName() + "' ]; do sleep 0.02; done\n";
        ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                             + log.getFullPathName() + "'\n" + wait + "exit " + juce::String (status) + "\n",
                                             false, false, "\n"));
        ASSERT_EQ (chmod (script.getFullPathName().toRawUTF8(), 0755), 0);
    }

    /** A file whose name holds what a shell would read as quoting, expansion and a second command. */
    juce::File awkwardFile()
    {
        auto file = environment.folder().getChildFile ("Manual 'x' $(false); \"y\" & z.pdf");
        EXPECT_TRUE (file.replaceWithText ("%PDF-1.4\n"));
        return file;
    }

    /** Runs the message loop until the stand-in has run and the opener has seen it end. */
    static void settle (const juce::File& logFile)
    {
        pumpMessagesUntil ([&] { return logFile.existsAsFile(); });
        pumpMessages (80);
    }

    ScopedTestEnvironment environment;
    juce::File bin = environment.folder().getChildFile ("bin");
    juce::File log = environment.folder().getChildFile ("xdg-open.log");
    std::optional<std::string> savedPath;
};

TEST_F (DesktopOpenerTest, PassesThePathAsOneArgumentAndReportsOnlyFailures)
{
    struct Case
    {
        const char* name;
        std::optional<int> status;   // none: no xdg-open on PATH
        bool failure;
    };

    const Case cases[] = {
        { "viewer opened", 0, false },
        { "no viewer for the type", 3, true },
        { "viewer failed", 4, true },
        { "no xdg-open", std::nullopt, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bin.getChildFile ("xdg-open").deleteFile();
        log.deleteFile();
        if (c.status)
            installXdgOpen (*c.status);

        const auto file = awkwardFile();
        int failures = 0;
        {
            DesktopOpener opener;
            opener.open (file, [&] { ++failures; });
            if (c.status)
                settle (log);
            else
                pumpMessages (20);
        }

        EXPECT_EQ (failures, c.failure ? 1 : 0);
        if (c.status)
        {
            EXPECT_EQ (log.loadFileAsString(), file.getFullPathName() + "\n");
        }
    }
}

TEST_F (DesktopOpenerTest, WatchesALongRunningViewerOnceASecondAndStillHearsItFail)
{
    const auto viewerClosed = environment.folder().getChildFile ("viewer-closed");
    installXdgOpen (6, viewerClosed);
    // Whatever fails below, the stand-in ends.
    const struct CloseViewer
    {
        juce::File flag;
        ~CloseViewer() { flag.create(); }
    } closeViewer { viewerClosed };
    const auto waitFor = [] (const std::function<bool()>& done)
    {
        for (int i = 0; i < 1000 && ! done(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        return done();
    };

    int failures = 0;
    DesktopOpener opener;
    opener.open (awkwardFile(), [&] { ++failures; });
    EXPECT_EQ (opener.getPollIntervalMs(), DesktopOpener::fastPollMs);

    // A running xdg-open counts as opened; after the first second it is looked at once a second.
    ASSERT_TRUE (waitFor ([&] { return opener.getPollIntervalMs() == DesktopOpener::slowPollMs; }));
    EXPECT_EQ (failures, 0);

    ASSERT_TRUE (viewerClosed.create());
    EXPECT_TRUE (waitFor ([&] { return failures != 0; }));
    EXPECT_EQ (failures, 1);
    EXPECT_EQ (opener.getPollIntervalMs(), 0);
}

TEST_F (DesktopOpenerTest, EditorSaysWhenTheManualCannotBeOpened)
{
    NalvoAudioProcessor processor;
    NalvoAudioProcessorEditor editor (processor);
    const auto manual = awkwardFile();

    // No xdg-open on PATH.
    editor.showUserManualFile (manual);
    pumpMessages (20);
    auto* dialog = dynamic_cast<NalvoModalDialog*> (NalvoOverlayHost::findTopOverlay (editor));
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (dialog->getName(), "User Manual");
}

TEST_F (DesktopOpenerTest, EditorShowsNothingWhenTheViewerTookTheManual)
{
    NalvoAudioProcessor processor;
    NalvoAudioProcessorEditor editor (processor);
    installXdgOpen (0);
    const auto manual = awkwardFile();

    editor.showUserManualFile (manual);
    settle (log);
    EXPECT_EQ (log.loadFileAsString(), manual.getFullPathName() + "\n");
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), nullptr);
}
} // namespace
} // namespace nalvo::test
