#pragma once

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "state/MaterialFixture.h"
#include "support/TestEnvironment.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"
#include "ui/kit/NalvoModalDialog.h"
#include "ui/kit/NalvoOverlayHost.h"

namespace nalvo::test
{
/** An editor on a processor whose library, settings and log live in a temporary folder. File
    choosers are recorded instead of shown; a test answers them through `choosers`. */
class EditorFixture : public ::testing::Test
{
protected:
    struct ChooserCall
    {
        NalvoAudioProcessorEditor::FileChooserRequest request;
        NalvoAudioProcessorEditor::ChosenFiles answer;
    };

    void SetUp() override { makeEditor(); }

    void TearDown() override
    {
        editor.reset();
        processor.reset();
    }

    /** A new editor; files put into the library before it are in its listings. */
    void makeEditor()
    {
        editor.reset();
        editor = std::make_unique<NalvoAudioProcessorEditor> (*processor);
        editor->launchFileChooser = [this] (const NalvoAudioProcessorEditor::FileChooserRequest& request,
                                            NalvoAudioProcessorEditor::ChosenFiles answer)
        { choosers.push_back ({ request, std::move (answer) }); };
    }

    juce::File library() const { return environment.folder().getChildFile ("library"); }
    juce::File outside (const juce::String& name) const { return environment.folder().getChildFile ("outside").getChildFile (name); }

    NalvoModalDialog* dialog() const
    {
        return dynamic_cast<NalvoModalDialog*> (NalvoOverlayHost::findTopOverlay (*editor));
    }

    /** The title of the open dialog, empty when none is open. */
    juce::String dialogTitle() const
    {
        auto* d = dialog();
        return d != nullptr ? d->getName() : juce::String();
    }

    /** Clicks the open dialog's button with this text and lets the dialog close. */
    void answerDialog (const juce::String& buttonText)
    {
        auto* d = dialog();
        ASSERT_NE (d, nullptr);

        for (auto* child : d->getChildren())
            if (auto* button = dynamic_cast<NalvoActionButton*> (child); button != nullptr && button->getButtonText() == buttonText)
            {
                button->triggerClick();
                pumpMessagesUntil ([this] { return dialog() == nullptr; });
                pumpMessages();
                return;
            }

        FAIL() << "no button " << buttonText;
    }

    void closeDialogs()
    {
        while (auto* d = dialog())
        {
            d->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
            pumpMessagesUntil ([this, d] { return dialog() != d; });
        }
    }

    juce::RangedAudioParameter& param (const juce::String& id) { return *processor->getParameterState().getParameter (id); }

    juce::UndoManager& history() { return processor->getUndoManager(); }

    ScopedTestEnvironment environment;
    std::unique_ptr<NalvoAudioProcessor> processor = std::make_unique<NalvoAudioProcessor>();
    std::unique_ptr<NalvoAudioProcessorEditor> editor;
    std::vector<ChooserCall> choosers;
};
} // namespace nalvo::test
