#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/NalvoOverlayHost.h"

namespace nalvo
{
/** The dialog card shown over the dimmed editor: a title, a message, a row of buttons and,
    as needed, a link and a checkbox. It never blocks; results arrive through callbacks.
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

    /** Creates the full dialog and shows it over `anchor`'s editor; the overlay host owns it. */
    static NalvoModalDialog* showAsync (juce::Component& anchor, const juce::String& title, const juce::String& message,
                                        std::vector<juce::String> buttonLabels, std::function<void (int)> onResult,
                                        bool scrollingMessage = false, int keepOpenResult = 0);

    /** Adds (or replaces) a link showing `text`, or the address when the text is empty. */
    void setLink (const juce::String& address, const juce::String& text);

    /** Adds (or replaces) a checkbox; `onChange` gets the new state on every click. */
    void setCheckbox (const juce::String& text, bool initialState, std::function<void (bool)> onChange);

    virtual juce::Rectangle<int> getCardBounds() const;

    void paint (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;

private:
    void finish (int result);
    void clickButton (int index);
    void applyColours();
    void contentChanged();
    juce::Rectangle<int> getInnerArea() const;

    juce::String title;
    juce::String message;
    std::function<void (int)> onResult;
    int keepOpenResult = 0;
    std::vector<std::unique_ptr<juce::TextButton>> buttons;
    std::unique_ptr<juce::HyperlinkButton> link;
    std::unique_ptr<juce::ToggleButton> checkbox;
    std::function<void (bool)> onCheckboxChanged;
    std::unique_ptr<juce::TextEditor> messageEditor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoModalDialog)
};
} // namespace nalvo
