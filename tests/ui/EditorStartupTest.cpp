#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "support/TestEnvironment.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"
#include "ui/editor/TutorialPanel.h"
#include "ui/kit/NalvoOverlayHost.h"

namespace nalvo::test
{
// The start-up tutorial is once per process, so this file holds a single test.
TEST (EditorStartup, TutorialOpensInTheFirstShownEditorOnly)
{
    ScopedTestEnvironment environment;
    UserSettings file;
    file.tutorialOnStartup = true;
    file.checkForUpdatesOnStartup = false;
    ASSERT_TRUE (UserSettings::save (file, UserSettings::getSettingsFile()));

    NalvoAudioProcessor firstProcessor, secondProcessor;
    auto first = std::make_unique<NalvoAudioProcessorEditor> (firstProcessor);
    auto second = std::make_unique<NalvoAudioProcessorEditor> (secondProcessor);

    // Not showing yet: nothing opens and nothing is claimed.
    EXPECT_FALSE (first->showStartupNotices());
    EXPECT_FALSE (TutorialPanel::wasShownThisProcess());

    for (auto* editor : { first.get(), second.get() })
    {
        editor->addToDesktop (0);
        editor->setVisible (true);
    }

    pumpMessagesUntil ([&] { return TutorialPanel::wasShownThisProcess(); });
    pumpMessages();

    const bool inFirst = dynamic_cast<TutorialPanel*> (NalvoOverlayHost::findTopOverlay (*first)) != nullptr;
    const bool inSecond = dynamic_cast<TutorialPanel*> (NalvoOverlayHost::findTopOverlay (*second)) != nullptr;
    EXPECT_NE (inFirst, inSecond);

    // While the tutorial covers an editor its pending notices wait.
    auto& covered = inFirst ? *first : *second;
    EXPECT_FALSE (covered.showStartupNotices());

    // A later editor of the same process does not show it again.
    NalvoAudioProcessor thirdProcessor;
    auto third = std::make_unique<NalvoAudioProcessorEditor> (thirdProcessor);
    third->addToDesktop (0);
    third->setVisible (true);
    pumpMessages (20);
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (*third), nullptr);
    EXPECT_TRUE (third->showStartupNotices());

    third.reset();
    second.reset();
    first.reset();
}
} // namespace nalvo::test
