#include "ui/kit/NalvoModalDialog.h"

namespace nalvo
{
namespace
{
// The dark theme's fixed colours; the accent is the amber default.
const juce::Colour backgroundColour { 0xff0a0b0b };
const juce::Colour outlineColour { 0xff3a3c3c };
const juce::Colour textColour { 0xffbebcb3 };
const juce::Colour accentColour { 0xffb77729 };
const juce::Colour shadowColour { 0xff000000 };
} // namespace

NalvoModalDialog::NalvoModalDialog (juce::String titleToUse) : title (std::move (titleToUse))
{
    setName (title);
    setInterceptsMouseClicks (true, true);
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
        messageEditor->setFont (juce::Font (13.0f));
        messageEditor->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
        messageEditor->setColour (juce::TextEditor::outlineColourId, juce::Colour (0x00000000));
        messageEditor->setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
        messageEditor->setColour (juce::TextEditor::textColourId, textColour);
        messageEditor->setText (message, false);
        addAndMakeVisible (*messageEditor);
    }

    if (buttonLabels.empty())
        buttonLabels.push_back ("OK");

    for (size_t i = 0; i < buttonLabels.size(); ++i)
    {
        auto button = std::make_unique<juce::TextButton> (buttonLabels[i]);
        juce::Component::SafePointer<NalvoModalDialog> safeThis (this);
        button->onClick = [safeThis, index = (int) i]
        {
            if (safeThis != nullptr)
                safeThis->clickButton (index);
        };
        addAndMakeVisible (*button);
        buttons.push_back (std::move (button));
    }

    applyColours();
}

NalvoModalDialog* NalvoModalDialog::showAsync (juce::Component& anchor, const juce::String& title,
                                               const juce::String& message, std::vector<juce::String> buttonLabels,
                                               std::function<void (int)> onResult, bool scrollingMessage,
                                               int keepOpenResult)
{
    auto* dialog = new NalvoModalDialog (title, message, std::move (buttonLabels), std::move (onResult),
                                         scrollingMessage, keepOpenResult);
    NalvoOverlayHost::show (dialog, anchor);
    return dialog;
}

void NalvoModalDialog::setLink (const juce::String& address, const juce::String& text)
{
    link = std::make_unique<juce::HyperlinkButton> (text.isEmpty() ? address : text, juce::URL (address));
    link->setFont (juce::Font (13.0f), false, juce::Justification::centred);
    addAndMakeVisible (*link);
    contentChanged();
}

void NalvoModalDialog::setCheckbox (const juce::String& text, bool initialState, std::function<void (bool)> onChange)
{
    checkbox = std::make_unique<juce::ToggleButton> (text);
    checkbox->setToggleState (initialState, juce::dontSendNotification);
    onCheckboxChanged = std::move (onChange);

    juce::Component::SafePointer<NalvoModalDialog> safeThis (this);
    checkbox->onClick = [safeThis]
    {
        if (safeThis != nullptr && safeThis->checkbox != nullptr && safeThis->onCheckboxChanged)
            safeThis->onCheckboxChanged (safeThis->checkbox->getToggleState());
    };

    addAndMakeVisible (*checkbox);
    contentChanged();
}

void NalvoModalDialog::contentChanged()
{
    applyColours();
    resized();
    repaint();
}

void NalvoModalDialog::applyColours()
{
    if (link != nullptr)
        link->setColour (juce::HyperlinkButton::textColourId, accentColour);

    if (checkbox != nullptr)
    {
        checkbox->setColour (juce::ToggleButton::textColourId, textColour);
        checkbox->setColour (juce::ToggleButton::tickColourId, accentColour);
        checkbox->setColour (juce::ToggleButton::tickDisabledColourId, outlineColour);
    }
}

juce::Rectangle<int> NalvoModalDialog::getCardBounds() const
{
    const int length = message.length();
    const int lines = juce::StringArray::fromLines (message).size();

    int contentHeight = (length > 180 || lines > 3) ? 262 : 152;
    contentHeight += link != nullptr ? 32 : 0;
    contentHeight += checkbox != nullptr ? 32 : 0;
    contentHeight += length > 64 ? 24 : 0;

    const int w = getWidth();
    const int h = getHeight();
    const int width = juce::jmax (260, juce::jmin (330, w - 32));
    const int height = juce::jmax (152, juce::jmin (h - 32, contentHeight));
    return { w / 2 - width / 2, h / 2 - height / 2, width, height };
}

juce::Rectangle<int> NalvoModalDialog::getInnerArea() const
{
    const auto card = getCardBounds();
    return { card.getX() + 18, card.getY() + 14, juce::jmax (card.getWidth() - 36, 0),
             juce::jmax (card.getHeight() - 28, 0) };
}

void NalvoModalDialog::resized()
{
    const auto inner = getInnerArea();
    const int ax = inner.getX(), ay = inner.getY(), aw = inner.getWidth(), ah = inner.getHeight();

    const int rowHeight = juce::jmin (28, ah);
    const int rowTop = ay + ah - rowHeight;
    const int n = (int) buttons.size();
    const int buttonWidth = n == 2 ? 120 : 90;
    const int total = n * buttonWidth + juce::jmax (n - 1, 0) * 9;
    int x = ax + (aw - total) / 2;
    int left = total;

    for (auto& button : buttons)
    {
        const int width = juce::jmin (buttonWidth, left);
        button->setBounds (x, rowTop + (rowHeight - 28) / 2, width, 28);
        x += width;
        left -= width;
        const int gap = juce::jmin (9, left);
        x += gap;
        left -= gap;
    }

    if (link != nullptr)
        link->setBounds (ax, ay + 50, aw, 24);

    if (checkbox != nullptr)
        checkbox->setBounds (ax, rowTop - 32, aw, 24);

    if (messageEditor != nullptr)
    {
        const int rest = ah - juce::jmin (50, ah);
        messageEditor->setBounds (ax + 5, ay + 1 + juce::jmin (50, ah), juce::jmax (aw - 10, 0),
                                  juce::jmax (rest - juce::jmin (40, rest) - 2, 0));
    }
}

void NalvoModalDialog::paint (juce::Graphics& g)
{
    g.fillAll (shadowColour.withAlpha ((juce::uint8) 173));

    const auto card = getCardBounds().toFloat();
    g.setColour (shadowColour.withAlpha ((juce::uint8) 143));
    g.fillRoundedRectangle (card.translated (0.0f, 3.0f), 5.0f);
    g.setColour (backgroundColour);
    g.fillRoundedRectangle (card, 2.0f);
    g.setColour (outlineColour);
    g.drawRoundedRectangle (card.getX() + 0.25f, card.getY() + 0.25f, juce::jmax (card.getWidth() - 0.5f, 0.0f),
                            juce::jmax (card.getHeight() - 0.5f, 0.0f), 2.0f, 0.5f);

    const auto inner = getInnerArea();
    const int ax = inner.getX(), ay = inner.getY(), aw = inner.getWidth(), ah = inner.getHeight();

    const int titleHeight = juce::jmin (26, ah);
    g.setColour (accentColour.withAlpha ((juce::uint8) 235));
    g.setFont (juce::Font (12.0f, juce::Font::bold));
    g.drawFittedText (title, ax, ay, aw, titleHeight, juce::Justification::centred, 1);

    int rest = ah - titleHeight;
    const int divider = juce::jmin (16, rest);
    rest -= divider;
    g.setColour (outlineColour.withAlpha (0.3f));
    g.fillRect (ax + 42, ay + titleHeight + divider / 2, juce::jmax (aw - 84, 0), 1);

    int top = ay + titleHeight + divider + juce::jmin (8, rest);
    rest -= juce::jmin (8, rest);
    rest -= juce::jmin (40, rest);

    if (link != nullptr)
    {
        const int shift = juce::jmin (32, rest);
        top += shift;
        rest -= shift;
    }

    if (checkbox != nullptr)
        rest -= juce::jmin (32, rest);

    if (messageEditor == nullptr)
    {
        g.setColour (textColour.withAlpha ((juce::uint8) 242));
        g.setFont (juce::Font (13.0f));
        g.drawFittedText (message, ax + 5, top + 1, juce::jmax (aw - 10, 0), juce::jmax (rest - 2, 0),
                          juce::Justification::centred, message.length() > 180 ? 10 : 6);
    }
}

bool NalvoModalDialog::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();

    if (mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown())
        return false;

    if (key.getKeyCode() == juce::KeyPress::escapeKey)
    {
        finish (0);
        return true;
    }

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
        if (auto callback = onResult)
            callback (result);

        return;
    }

    finish (result);
}

void NalvoModalDialog::finish (int result)
{
    auto callback = std::move (onResult);
    onResult = nullptr;

    close ([callback = std::move (callback), result]
    {
        if (callback)
            callback (result);
    });
}
} // namespace nalvo
