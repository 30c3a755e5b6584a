#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/ContextButton.h"
#include "ui/kit/NalvoOverlayHost.h"

namespace nalvo
{
/** The dialog card shown over the dimmed editor: a title, a message, a row of buttons and,
    as needed, a link, a checkbox, a scrolling message or a text field. It never blocks:
    results arrive through callbacks after the host has removed the dialog.
    Button i (0-based, left to right) reports i + 1, Escape reports 0. */
class NalvoModalDialog : public NalvoFullWidthOverlay
{
public:
    /** The base part for dialogs that lay out their own content; no buttons. */
    explicit NalvoModalDialog (juce::String title);

    /** The full dialog. No labels gives the single button "OK". A button whose result equals
        `keepOpenResult` reports without closing (0 matches none). */
    NalvoModalDialog (juce::String title, juce::String message, std::vector<juce::String> buttonLabels,
                      std::function<void (int)> onResult, bool scrollingMessage = false, int keepOpenResult = 0);

    /** Creates the full dialog and shows it over `anchor`'s editor; the overlay host owns it.
        Returned so that the caller can add a link or a checkbox. */
    static NalvoModalDialog* showAsync (juce::Component& anchor, juce::String title, juce::String message,
                                        std::vector<juce::String> buttonLabels, std::function<void (int)> onResult,
                                        bool scrollingMessage = false, int keepOpenResult = 0);

    /** A name prompt with "Save" (1) and "Cancel" (2); Return in the field reports 1, Escape 0.
        `onInput` receives the result and the field's text. */
    static NalvoModalDialog* showInputAsync (juce::Component& anchor, juce::String title, juce::String message,
                                             juce::String placeholder, std::function<void (int, juce::String)> onInput,
                                             juce::String initialText = {});

    /** Adds (or replaces) a checkbox; `onChange` gets the new state on every click. */
    void setCheckbox (const juce::String& text, bool initialState, std::function<void (bool)> onChange);

    /** Adds (or replaces) a link showing `text`, or the address when the text is empty. */
    void setLink (const juce::String& address, const juce::String& text);

    virtual juce::Rectangle<int> getCardBounds() const;

    const juce::String& getMessage() const noexcept { return message; }

    void parentHierarchyChanged() override;
    void lookAndFeelChanged() override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;

    static constexpr int maximumInputLength = 256;

protected:
    /** The card's inner area (inset 18 across, 14 down). */
    juce::Rectangle<int> getInnerArea() const;

private:
    void finish (int result);
    void clickButton (int index);
    void contentChanged();

    juce::String title;
    juce::String message;
    std::function<void (int)> onResult;
    std::vector<std::unique_ptr<NalvoActionButton>> buttons;
    std::unique_ptr<juce::HyperlinkButton> link;
    std::unique_ptr<juce::ToggleButton> checkbox;
    std::unique_ptr<juce::TextEditor> messageEditor;
    std::unique_ptr<juce::TextEditor> inputEditor;
    std::function<void (int, juce::String)> onInput;

    int keepOpenResult = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoModalDialog)
};
} // namespace nalvo
