/*
 * Runs the missing-media dialog over a stub editor whose processor holds a chosen set of slots,
 * with the file chooser replaced by one that answers at once. Tests install slots, open the dialog
 * with show(), then call choose() with a slot index, or with -1 for a folder search. A file found
 * this way is applied after the recovery question on top of the dialog has been answered.
 * Questions, results and closing need the message loop, so they are awaited with pumpUntil().
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "state/MaterialFixture.h"
#include "ui/kit/NalvoOverlayHost.h"
#include "ui/workbench/MissingMediaDialog.h"

namespace nalvo
{
namespace
{
using test::pumpUntil;

class MissingMedia : public test::MaterialFixture
{
protected:
    juce::Component* topOverlay() { return NalvoOverlayHost::findTopOverlay (editor); }

    /** The overlay on top of every stack: a question asked by the dialog stands over the dialog. */
    juce::Component* innermostOverlay()
    {
        // Each overlay found is searched as a host in its own right, until one has nothing above
        // it. The result is null when the editor has no overlay at all.
        juce::Component* overlay = topOverlay();
        while (overlay != nullptr)
            if (auto* inner = NalvoOverlayHost::findTopOverlay (*overlay))
                overlay = inner;
            else
                break;
        return overlay;
    }

    /** Shows the dialog with a chooser that answers `answer` at once. */
    MissingMediaDialog* show (juce::File answer)
    {
        // Null means no slot is missing. The chooser has to be replaced before the first choose(),
        // which is what launches it.
        auto* dialog = MissingMediaDialog::showIfMissing (editor, *processor);
        if (dialog != nullptr)
            dialog->launchChooser = [this, answer] (const MissingMediaDialog::ChooserRequest& request,
                                                    std::function<void (const juce::File&)> reply)
            {
                // The request is stored before the reply runs, and both happen inside the launch,
                // so a test can read it as soon as choose() returns.
                requests.push_back (request);
                reply (answer);
            };
        return dialog;
    }

    /** Clicks the button of the open recovery question. */
    bool answerRecovery (const juce::String& label)
    {
        // The question opens some time after the file is picked. The null check comes first
        // because the dialog may have closed in the meantime.
        if (! pumpUntil ([this] { return innermostOverlay() != nullptr && innermostOverlay()->getName() == "Recover media"; }))
            return false;
        for (auto* child : innermostOverlay()->getChildren())
            if (auto* button = dynamic_cast<NalvoActionButton*> (child); button != nullptr && button->label == label)
            {
                // Callers pump messages after this before they look at the outcome of the click.
                button->triggerClick();
                return true;
            }
        return false;
    }

    juce::File library (const juce::String& path) const { return environment.folder().getChildFile ("found").getChildFile (path); }

    // The initialiser dereferences processor, so the base class must have created it in its
    // constructor; SetUp() would run too late.
    test::StubEditor editor { *processor };
    std::vector<MissingMediaDialog::ChooserRequest> requests;
};

TEST_F (MissingMedia, NothingMissingShowsNothing)
{
    install ({ { 0, test::loadedSlot (file ("a.wav")) } });
    EXPECT_EQ (MissingMediaDialog::showIfMissing (editor, *processor), nullptr);
    EXPECT_EQ (topOverlay(), nullptr);
}

TEST_F (MissingMedia, OneRowPerMissingSlot)
{
    install ({ { 1, test::missingSlot ("/nowhere/kick.wav") }, { 4, test::missingSlot ("/nowhere/snare.wav") } });
    auto* dialog = show ({});
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (topOverlay(), dialog);
    EXPECT_EQ (dialog->getMissingCount(), 2);
    // A row exists for all six slots whatever their state, and only the visibility of its parts
    // tells whether the slot is missing.
    for (int i = 0; i < 6; ++i)
    {
        const bool missing = i == 1 || i == 4;
        EXPECT_EQ (dialog->getRow (i).relocateButton.isVisible(), missing) << i;
        EXPECT_EQ (dialog->getRow (i).pathLabel.isVisible(), missing) << i;
    }
    EXPECT_EQ (dialog->getRow (1).pathLabel.getText(), "/nowhere/kick.wav");
    // Row indices count from 0 but the names count from 1, so row 4 is slot 5.
    EXPECT_EQ (dialog->getRow (4).relocateButton.getName(), "Relocate slot 5");
    EXPECT_EQ (dialog->getRow (4).relocateButton.label, "Relocate");
    // The card grows with the missing rows: two rows of 36 over a fixed 226 give 298.
    EXPECT_EQ (dialog->getCardBounds().getHeight(), 2 * 36 + 226);
}

TEST_F (MissingMedia, CancelledChooserOnlyEndsTheWait)
{
    install ({ { 0, test::missingSlot ("/nowhere/kick.wav") } });
    // A default-constructed File is the answer of a cancelled chooser.
    auto* dialog = show ({});
    dialog->choose (0);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].title, "Relocate missing media");
    EXPECT_EQ (requests[0].initialFile, juce::File ("/nowhere/kick.wav"));
    // The cancelled reply has already arrived inside choose(), so the dialog must be idle again
    // without any pumping.
    EXPECT_FALSE (dialog->isBusy());
    EXPECT_TRUE (dialog->getSearchButton().isEnabled());
    EXPECT_EQ (topOverlay(), dialog);
}

TEST_F (MissingMedia, FolderSearchOffersSingleMatchesAndFlagsAmbiguousOnes)
{
    // The slot asks for kick.wav and the file is Kick.wav, so the match ignores case. snare.wav
    // lies in two folders, one of them nested, which leaves two candidates and no choice between
    // them.
    test::writeWav (library ("a"), "Kick.wav");
    test::writeWav (library ("b"), "snare.wav");
    test::writeWav (library ("c/d"), "snare.wav");
    install ({ { 0, test::missingSlot ("/old/kick.wav") }, { 2, test::missingSlot ("/old/snare.wav") } });
    auto* dialog = show (environment.folder().getChildFile ("found"));
    // Recovery may delete the dialog; this pointer then turns null, while the plain one would
    // dangle.
    juce::Component::SafePointer<juce::Component> safeDialog (dialog);

    dialog->choose (-1);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].title, "Search folder for missing media");
    EXPECT_TRUE (dialog->hasRunningSearch());
    EXPECT_FALSE (dialog->getSearchButton().isEnabled());

    ASSERT_TRUE (answerRecovery ("Use files only"));
    // The ambiguous slot is flagged in its row, and answering the question does not pick one of
    // its two files.
    EXPECT_EQ (dialog->getRow (2).pathLabel.getText(), "Multiple matches: snare.wav - use Relocate");
    ASSERT_TRUE (pumpUntil ([&] { return processor->getMaterialSlot (0).isLoaded(); }));
    // The slot can be loaded before the dialog has finished its own work, so the end of the busy
    // state is awaited separately before the status is read.
    ASSERT_TRUE (pumpUntil ([&] { return ! dialog->isBusy(); }));

    EXPECT_FALSE (processor->getMaterialSlot (2).isLoaded());
    EXPECT_EQ (processor->getMaterialSlot (0).displayName, "Kick.wav");
    ASSERT_NE (safeDialog, nullptr) << "a slot is still missing";
    EXPECT_EQ (dialog->getMissingCount(), 1);
    EXPECT_EQ (dialog->getStatusLabel().getText(), "Selected files recovered. Relocate or search for the remaining media.");
    EXPECT_TRUE (dialog->getContinueButton().isEnabled());
    EXPECT_EQ (history().getUndoDescription(), "Relocate Missing Media");
}

TEST_F (MissingMedia, RecoveringTheLastSlotClosesTheDialog)
{
    const auto replacement = test::writeWav (library (""), "kick.wav");
    install ({ { 3, test::missingSlot ("/old/kick.wav") } });
    auto* dialog = show (replacement);
    // A slot index asks for one replacement file instead of a folder, and the recovery question
    // still follows.
    dialog->choose (3);
    ASSERT_TRUE (answerRecovery ("Use files only"));
    ASSERT_TRUE (pumpUntil ([&] { return topOverlay() == nullptr; }));
    EXPECT_TRUE (processor->getMaterialSlot (3).isLoaded());
}

TEST_F (MissingMedia, CancelledQuestionChangesNothing)
{
    const auto replacement = test::writeWav (library (""), "kick.wav");
    install ({ { 3, test::missingSlot ("/old/kick.wav") } });
    auto* dialog = show (replacement);
    juce::Component::SafePointer<juce::Component> safeDialog (dialog);
    dialog->choose (3);
    ASSERT_TRUE (answerRecovery ("Cancel"));
    // If the dialog closed by mistake, the null check makes the wait time out instead of reading a
    // deleted component.
    ASSERT_TRUE (pumpUntil ([&] { return safeDialog != nullptr && ! dialog->isBusy(); }));
    EXPECT_FALSE (processor->getMaterialSlot (3).isLoaded());
}

TEST_F (MissingMedia, AnotherPresetClosesAnIdleDialog)
{
    install ({ { 0, test::missingSlot ("/old/kick.wav") } });
    ASSERT_NE (show ({}), nullptr);
    processor->setPresetPresentation (file ("other.nvpreset"), {}, "Other");
    EXPECT_TRUE (pumpUntil ([&] { return topOverlay() == nullptr; }));
}

TEST_F (MissingMedia, APresetWhoseLibraryKeyChangedClosesAnIdleDialog)
{
    // The same file is another library item once the library root moves.
    const auto root = environment.folder().getChildFile ("library");
    const auto preset = root.getChildFile ("Kit.nvpreset");
    install ({ { 0, test::missingSlot ("/old/kick.wav") } });
    processor->setPresetPresentation (preset, {}, "Kit");
    ASSERT_NE (show ({}), nullptr);

    // The preset file stays the same; only the root moves up, from the library folder to its
    // parent. No call tells the dialog, which has to notice while messages are pumped.
    test::ScopedTestEnvironment::set ("NALVO_LIBRARY_ROOT", environment.folder().getFullPathName());
    EXPECT_TRUE (pumpUntil ([&] { return topOverlay() == nullptr; }));
    // The wait above is an EXPECT, so this line is reached even when it fails; an ASSERT would
    // leave the moved root in place.
    test::ScopedTestEnvironment::set ("NALVO_LIBRARY_ROOT", root.getFullPathName());
}

TEST_F (MissingMedia, EscapeDuringASearchCancelsItAndAppliesNothing)
{
    test::writeWav (library ("a"), "kick.wav");
    install ({ { 0, test::missingSlot ("/old/kick.wav") } });
    auto* dialog = show (environment.folder().getChildFile ("found"));
    dialog->choose (-1);
    // No messages are pumped between choose() and Escape, so the search result cannot have been
    // delivered yet.
    ASSERT_TRUE (dialog->hasRunningSearch());
    EXPECT_TRUE (dialog->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    ASSERT_TRUE (pumpUntil ([&] { return topOverlay() == nullptr; }));
    // A late search result gets time to arrive here, and it must not open a question.
    test::pumpMessages (20);
    EXPECT_EQ (topOverlay(), nullptr) << "no recovery question follows";
    EXPECT_FALSE (processor->getMaterialSlot (0).isLoaded());
}
TEST_F (MissingMedia, AnUnfinishedSearchOnlyReportsItsStatus)
{
    test::writeWav (library (""), "kick.wav");
    install ({ { 0, test::missingSlot ("/old/kick.wav") } });
    auto* dialog = show (environment.folder().getChildFile ("no such folder"));
    dialog->choose (-1);
    ASSERT_TRUE (pumpUntil ([&] { return ! dialog->isBusy(); }));
    EXPECT_EQ (dialog->getStatusLabel().getText(), "Folder is unavailable.");
    EXPECT_TRUE (dialog->getSearchButton().isEnabled());
    EXPECT_FALSE (dialog->hasRunningSearch());
    // The innermost overlay is still the dialog itself, so no question was stacked on it.
    EXPECT_EQ (innermostOverlay(), dialog) << "nothing is offered";
}

TEST_F (MissingMedia, ARelativeStoredPathIsSoughtByTheDisplayName)
{
    test::writeWav (library ("x"), "Kick Drum.wav");
    // The stored path ends in kick.wav, but the only file on disk is Kick Drum.wav. The search can
    // succeed only by using the display name.
    auto slot = test::missingSlot ("old/kick.wav");
    slot.displayName = "Kick Drum.wav";
    install ({ { 0, slot } });
    auto* dialog = show (environment.folder().getChildFile ("found"));
    EXPECT_EQ (dialog->getRow (0).pathLabel.getText(), "Kick Drum.wav");
    dialog->choose (-1);
    ASSERT_TRUE (answerRecovery ("Use files only"));
    ASSERT_TRUE (pumpUntil ([&] { return topOverlay() == nullptr; }));
    EXPECT_TRUE (processor->getMaterialSlot (0).isLoaded());
}
} // namespace
} // namespace nalvo
