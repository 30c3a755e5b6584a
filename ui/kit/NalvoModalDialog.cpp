/*
 * Builds a dialog card, lays it out, paints it and reports how it was left. The constructors
 * create the children, the static show functions hand the dialog to the overlay host, and links
 * and checkboxes may be added afterwards. Sizes all derive from getCardBounds(), and paint() and
 * resized() apply the same vertical offsets separately, so a change to one needs the matching
 * change in the other. Buttons and keys that close the dialog go through finish(), which detaches
 * the callbacks first and hands them to close(), so the result is reported once.
 */
#include "ui/kit/NalvoModalDialog.h"

#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
const juce::Colour transparent { 0x00000000 };

juce::Font dialogFont()
{
    return juce::Font (13.0f, juce::Font::plain);
}

// Styles both future and existing text. In a TextEditor, setFont() and the text colour id affect
// text inserted later, so the two apply calls are needed to restyle what is already there.
void styleTextField (juce::TextEditor& field, juce::Colour focusedOutline)
{
    field.setColour (juce::TextEditor::backgroundColourId, nalvoui::shadow.withAlpha (0.4f));
    field.setColour (juce::TextEditor::textColourId, nalvoui::text);
    field.setColour (juce::TextEditor::outlineColourId, nalvoui::outline);
    field.setColour (juce::TextEditor::focusedOutlineColourId, focusedOutline);
    field.setFont (dialogFont());
    field.applyFontToAllText (dialogFont());
    field.applyColourToAllText (nalvoui::text);
}
} // namespace

NalvoModalDialog::NalvoModalDialog (juce::String titleToUse) : title (std::move (titleToUse))
{
    setName (title);
    // Clicks beside the card land on the dialog itself and don't fall through to the components it
    // covers.
    setInterceptsMouseClicks (true, true);
    // Without keyboard focus keyPressed() would not receive Escape and Return.
    setWantsKeyboardFocus (true);
}

NalvoModalDialog::NalvoModalDialog (juce::String titleToUse, juce::String messageToUse,
                                    std::vector<juce::String> buttonLabels, std::function<void (int)> onResultToUse,
                                    bool scrollingMessage, int keepOpenResultToUse)
    : NalvoModalDialog (std::move (titleToUse))
{
    message = std::move (messageToUse);
    onResult = std::move (onResultToUse);
    keepOpenResult = keepOpenResultToUse;

    if (scrollingMessage)
    {
        messageEditor = std::make_unique<juce::TextEditor>();
        messageEditor->setMultiLine (true, true);
        messageEditor->setReadOnly (true);
        messageEditor->setCaretVisible (false);
        messageEditor->setScrollbarsShown (true);
        messageEditor->setScrollBarThickness (6);

        const auto thumb = nalvoui::accentColourFor (this, nalvoui::accentDim);

        // The scroll bars belong to a viewport inside the text editor, so it is looked up among
        // the children and the colours are set directly on its bars.
        for (auto* child : messageEditor->getChildren())
        {
            if (auto* viewport = dynamic_cast<juce::Viewport*> (child))
            {
                for (auto* bar : { &viewport->getVerticalScrollBar(), &viewport->getHorizontalScrollBar() })
                {
                    bar->setColour (juce::ScrollBar::thumbColourId, thumb);
                    bar->setColour (juce::ScrollBar::backgroundColourId, transparent);
                }
            }
        }

        // Font and colours come before setText(), so the inserted message takes them on.
        messageEditor->setFont (dialogFont());
        messageEditor->setColour (juce::TextEditor::backgroundColourId, transparent);
        messageEditor->setColour (juce::TextEditor::outlineColourId, transparent);
        messageEditor->setColour (juce::TextEditor::focusedOutlineColourId, transparent);
        messageEditor->setColour (juce::TextEditor::textColourId, nalvoui::text);
        messageEditor->setText (message, false);
        addAndMakeVisible (*messageEditor);
    }

    if (buttonLabels.empty())
        buttonLabels.push_back ("OK");

    for (size_t i = 0; i < buttonLabels.size(); ++i)
    {
        auto button = std::make_unique<NalvoActionButton> (buttonLabels[i]);
        juce::Component::SafePointer<NalvoModalDialog> safeThis (this);
        // The index is captured by value, so each button keeps its own position. The safe pointer
        // turns a click that arrives after the dialog's deletion into a no-op.
        button->onClick = [safeThis, index = (int) i]
        {
            if (safeThis != nullptr)
                safeThis->clickButton (index);
        };
        addAndMakeVisible (*button);
        buttons.push_back (std::move (button));
    }
}

NalvoModalDialog* NalvoModalDialog::showAsync (juce::Component& anchor, juce::String title, juce::String message,
                                               std::vector<juce::String> buttonLabels,
                                               std::function<void (int)> onResult, bool scrollingMessage,
                                               int keepOpenResult)
{
    auto* dialog = new NalvoModalDialog (std::move (title), std::move (message), std::move (buttonLabels),
                                         std::move (onResult), scrollingMessage, keepOpenResult);
    // The returned pointer is for further setup, not ownership. A caller that keeps it beyond that
    // needs a SafePointer, since the dialog goes away when it is closed.
    NalvoOverlayHost::show (dialog, anchor);
    return dialog;
}

NalvoModalDialog* NalvoModalDialog::showInputAsync (juce::Component& anchor, juce::String title, juce::String message,
                                                    juce::String placeholder,
                                                    std::function<void (int, juce::String)> onInput,
                                                    juce::String initialText)
{
    // The plain result callback stays null because the answer goes to onInput together with the
    // text. The default keepOpenResult of 0 matches neither button, so both Save and Cancel close
    // the dialog.
    auto* dialog = new NalvoModalDialog (std::move (title), std::move (message), { "Save", "Cancel" }, nullptr);
    dialog->onInput = std::move (onInput);

    auto field = std::make_unique<juce::TextEditor> (placeholder);
    field->setTextToShowWhenEmpty (placeholder, nalvoui::textDim);
    field->setInputRestrictions (maximumInputLength);
    // The accent is taken from the anchor because the dialog has no parent yet. Once it gets one,
    // parentHierarchyChanged() styles the field again.
    styleTextField (*field, nalvoui::accentColourFor (&anchor, nalvoui::accent));
    field->setText (initialText, false);

    juce::Component::SafePointer<NalvoModalDialog> safeDialog (dialog);
    // A focused text editor consumes Return and Escape by default, so they don't reach the
    // dialog's keyPressed(). These handlers give the same results: 1 as for Save, 0 for Escape.
    field->onReturnKey = [safeDialog]
    {
        if (safeDialog != nullptr)
            safeDialog->finish (1);
    };
    field->onEscapeKey = [safeDialog]
    {
        if (safeDialog != nullptr)
            safeDialog->finish (0);
    };

    dialog->inputEditor = std::move (field);
    dialog->addAndMakeVisible (*dialog->inputEditor);
    dialog->resized();

    NalvoOverlayHost::show (dialog, anchor);
    // Focus can be taken only by a component that is showing, so this must follow show(). The
    // field is reached through the dialog because the local pointer has been moved from.
    dialog->inputEditor->grabKeyboardFocus();
    return dialog;
}

void NalvoModalDialog::setCheckbox (const juce::String& text, bool initialState, std::function<void (bool)> onChange)
{
    checkbox = std::make_unique<juce::ToggleButton> (text);
    // The initial state is set silently, before the click handler exists, so onChange reports
    // clicks and not the setup.
    checkbox->setToggleState (initialState, juce::dontSendNotification);

    juce::Component::SafePointer<NalvoModalDialog> safeThis (this);
    checkbox->onClick = [safeThis, onChange = std::move (onChange)]
    {
        // A toggle button flips its state before onClick runs, so this reads the new state.
        if (safeThis != nullptr && safeThis->checkbox != nullptr && onChange)
            onChange (safeThis->checkbox->getToggleState());
    };

    addAndMakeVisible (*checkbox);
    contentChanged();
}

void NalvoModalDialog::setLink (const juce::String& address, const juce::String& text)
{
    link = std::make_unique<juce::HyperlinkButton> (text.isEmpty() ? address : text, juce::URL (address));
    link->setFont (dialogFont(), false, juce::Justification::centred);
    addAndMakeVisible (*link);
    contentChanged();
}

// Run after a child is added. The new child needs its colours and bounds, and the repaint is
// needed because the card painted behind it grows: a link or checkbox adds 32 px to the wanted
// height.
void NalvoModalDialog::contentChanged()
{
    lookAndFeelChanged();
    resized();
    repaint();
}

void NalvoModalDialog::parentHierarchyChanged()
{
    // Colours follow the instance colour of the new parent.
    lookAndFeelChanged();
}

// Also runs on parent changes, when the optional children may not exist, hence the null checks.
// Colours set on a child are its own copies, so a new accent has to be written into them again
// here.
void NalvoModalDialog::lookAndFeelChanged()
{
    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);

    if (link != nullptr)
        link->setColour (juce::HyperlinkButton::textColourId, accent);

    if (checkbox != nullptr)
    {
        checkbox->setColour (juce::ToggleButton::textColourId, nalvoui::text);
        checkbox->setColour (juce::ToggleButton::tickColourId, accent);
        checkbox->setColour (juce::ToggleButton::tickDisabledColourId, nalvoui::outline);
    }

    if (inputEditor != nullptr)
        styleTextField (*inputEditor, accent);

    if (messageEditor != nullptr)
    {
        messageEditor->setColour (juce::TextEditor::textColourId, nalvoui::text);
        messageEditor->applyFontToAllText (dialogFont());
        messageEditor->applyColourToAllText (nalvoui::text);
    }
}

// Derives the centred card from the message length and the optional rows. For example, 100
// characters on one line with a checkbox want 152 + 32 + 24 = 208 px. In a 600 x 400 dialog that
// gives a 330 x 208 card at (135, 96). Being virtual, it lets a subclass resize the card, and the
// inner area, layout and painting follow.
juce::Rectangle<int> NalvoModalDialog::getCardBounds() const
{
    const int length = message.length();
    const int lines = juce::StringArray::fromLines (message).size();

    int contentHeight = (length > 180 || lines > 3) ? 262 : 152;
    contentHeight += link != nullptr ? 32 : 0;
    contentHeight += checkbox != nullptr ? 32 : 0;
    contentHeight += inputEditor != nullptr ? 42 : 0;
    contentHeight += length > 64 ? 24 : 0;

    const int w = getWidth();
    const int h = getHeight();
    // The lower limit wins over the window size: below a width of 292 the card stays 260 wide, and
    // its height doesn't drop under 152.
    const int width = juce::jmax (260, juce::jmin (330, w - 32));
    const int height = juce::jmax (152, juce::jmin (h - 32, contentHeight));
    return { w / 2 - width / 2, h / 2 - height / 2, width, height };
}

juce::Rectangle<int> NalvoModalDialog::getInnerArea() const
{
    const auto card = getCardBounds();
    // The clamps to 0 keep the size from going negative if an override returns a very small card.
    return { card.getX() + 18, card.getY() + 14, juce::jmax (card.getWidth() - 36, 0),
             juce::jmax (card.getHeight() - 28, 0) };
}

// Places the buttons at the bottom of the inner area and the optional children relative to that
// row or to the top. The offsets must agree with the space that paint() sets aside.
void NalvoModalDialog::resized()
{
    const auto card = getCardBounds();
    const auto inner = getInnerArea();
    const int ax = inner.getX(), ay = inner.getY(), aw = inner.getWidth(), ah = inner.getHeight();

    const int rowHeight = juce::jmin (28, ah);
    const int rowTop = ay + ah - rowHeight;
    const int n = (int) buttons.size();
    const int buttonWidth = n == 2 ? 120 : 90;
    // Two buttons take 2 * 120 + 9 = 249 px, three take 3 * 90 + 2 * 9 = 288 px, which fits the
    // 294 px inside a 330 px card.
    const int total = n * buttonWidth + juce::jmax (n - 1, 0) * 9;
    int x = ax + (aw - total) / 2;
    int left = total;

    for (auto& button : buttons)
    {
        const int width = juce::jmin (buttonWidth, left);
        button->setBounds (x, rowTop + (rowHeight - 28) / 2, width, 28);
        x += width;
        left -= width;
        // What is left counts down from the total, so after the last button the gap becomes 0.
        const int gap = juce::jmin (9, left);
        x += gap;
        left -= gap;
    }

    if (link != nullptr)
        link->setBounds (ax, ay + 50, aw, 24);

    if (checkbox != nullptr)
        checkbox->setBounds (ax, rowTop - 32, aw, 24);

    if (inputEditor != nullptr)
        inputEditor->setBounds (ax + 5, rowTop - 42, juce::jmax (card.getWidth() - 46, 0), 30);

    if (messageEditor != nullptr)
    {
        // Mirrors paint(): 50 px above for the title block and 40 px below for the 28 px button
        // row and a 12 px gap. With an inner height of 234, 184 remain and the editor gets 184 -
        // 40 - 2 = 142.
        const int rest = ah - juce::jmin (50, ah);
        messageEditor->setBounds (ax + 5, ay + 1 + juce::jmin (50, ah), juce::jmax (aw - 10, 0),
                                  juce::jmax (rest - juce::jmin (40, rest) - 2, 0));
    }
}

void NalvoModalDialog::paint (juce::Graphics& g)
{
    // Covers the whole component, which dims what lies behind the card.
    g.fillAll (nalvoui::shadow.withAlpha (0.68f));

    const auto card = getCardBounds().toFloat();
    g.setColour (nalvoui::shadow.withAlpha (0.56f));
    g.fillRoundedRectangle (card.translated (0.0f, 3.0f), 5.0f);
    nalvoui::fillAndOutline (g, card, true, true, nalvoui::outline);

    const auto inner = getInnerArea();
    const int ax = inner.getX(), ay = inner.getY(), aw = inner.getWidth(), ah = inner.getHeight();

    const int titleHeight = juce::jmin (26, ah);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha (0.92f));
    g.setFont (juce::Font (12.0f, juce::Font::bold));
    g.drawFittedText (title, ax, ay, aw, titleHeight, juce::Justification::centred, 1);

    // From here on, rest is the height still free for the message. Taking each part through jmin
    // keeps it from going below 0 on a short card. With an inner height of 180 and a checkbox it
    // runs 154, 138, 130, 90 and ends at 58.
    int rest = ah - titleHeight;
    const int divider = juce::jmin (16, rest);
    nalvoui::drawInsetFrame (this, g, { ax, ay + titleHeight, aw, divider }, 42, 0.3f);
    rest -= divider;

    int top = ay + titleHeight + divider + juce::jmin (8, rest);
    rest -= juce::jmin (8, rest);
    rest -= juce::jmin (40, rest);

    if (link != nullptr)
    {
        // The link sits above the message, so the text moves down as well as losing height. The
        // checkbox and text field sit below it and just take height away.
        const int shift = juce::jmin (32, rest);
        top += shift;
        rest -= shift;
    }

    if (checkbox != nullptr)
        rest -= juce::jmin (32, rest);

    if (inputEditor != nullptr)
        rest -= juce::jmin (42, rest);

    // A scrolling message is drawn by its own editor, and drawing it here too would show the text
    // twice.
    if (messageEditor == nullptr)
    {
        g.setColour (nalvoui::text.withAlpha (0.95f));
        g.setFont (dialogFont());
        g.drawFittedText (message, ax + 5, top + 1, juce::jmax (aw - 10, 0), juce::jmax (rest - 2, 0),
                          juce::Justification::centred, message.length() > 180 ? 10 : 6);
    }
}

bool NalvoModalDialog::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();

    // Returning false lets the key travel on to the parent components, so shortcuts with these
    // modifiers are not swallowed.
    if (mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown())
        return false;

    if (key.getKeyCode() == juce::KeyPress::escapeKey)
    {
        finish (0);
        return true;
    }

    // Return stands for the first button and so reports 1. A dialog without buttons leaves the key
    // unhandled.
    if (key.getKeyCode() == juce::KeyPress::returnKey && ! buttons.empty())
    {
        clickButton (0);
        return true;
    }

    return false;
}

void NalvoModalDialog::clickButton (int index)
{
    const int result = index + 1;

    if (result == keepOpenResult)
    {
        // Calls a copy, so the function object survives even if the callback closes or deletes the
        // dialog. For the same reason no member is touched after the call.
        if (auto callback = onResult)
            callback (result);

        return;
    }

    finish (result);
}

// Ends the dialog with the given result. A second call, for instance from a repeated key press,
// finds both callbacks empty and reports nothing more.
void NalvoModalDialog::finish (int result)
{
    auto resultCallback = std::move (onResult);
    auto inputCallback = std::move (onInput);
    // A moved-from std::function has an unspecified state, so both are emptied explicitly.
    onResult = nullptr;
    onInput = nullptr;

    // The text is read before closing because the editor goes away with the dialog. The closure
    // below holds only values and doesn't use this.
    const auto text = inputEditor != nullptr ? inputEditor->getText() : juce::String();

    close ([resultCallback = std::move (resultCallback), inputCallback = std::move (inputCallback), result, text]
    {
        if (resultCallback)
            resultCallback (result);

        if (inputCallback)
            inputCallback (result, text);
    });
}
} // namespace nalvo
