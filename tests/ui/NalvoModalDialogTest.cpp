/*
 * Drives a modal dialog with clicks and keys and checks what it reports: 0 for Escape, or the
 * position of the clicked button counted from 1. A dialog is shown over a stub editor, clicked or
 * sent a key, and then the message queue is pumped so that the click, the closing and the report
 * can happen. Reports gather in the fixture or in a local variable, so a missing one and a
 * repeated one can both be seen. Further tests cover card size and button layout in pixels, text
 * input, painting, and a dialog that goes away with its editor.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "ui/kit/NalvoModalDialog.h"

namespace nalvo
{
namespace
{
using test::pumpMessages;
using test::pumpMessagesUntil;

// Returns the first direct child of the type, or null. The text narrows the search for button
// types alone: other types ignore it, and an empty text accepts the first button found.
template <typename Type>
Type* findChild (juce::Component& parent, const juce::String& text = {})
{
    for (auto* child : parent.getChildren())
    {
        auto* c = dynamic_cast<Type*> (child);

        if (c == nullptr)
            continue;

        // Decided at compile time, since a type such as juce::TextEditor has no getButtonText()
        // and the code would not compile for it.
        if constexpr (std::is_base_of_v<juce::Button, Type>)
        {
            if (text.isNotEmpty() && c->getButtonText() != text)
                continue;
        }

        return c;
    }

    return nullptr;
}

// Keeps the child order, which the tests take as the label order: the button at index i reports i
// + 1. Checkboxes and links are of other classes and are left out.
std::vector<NalvoActionButton*> buttonsOf (juce::Component& dialog)
{
    std::vector<NalvoActionButton*> found;
    for (auto* child : dialog.getChildren())
        if (auto* b = dynamic_cast<NalvoActionButton*> (child))
            found.push_back (b);
    return found;
}

const juce::KeyPress escape { juce::KeyPress::escapeKey };
const juce::KeyPress returnKey { juce::KeyPress::returnKey };

struct DialogTest : ::testing::Test
{
    bool isOpen() { return NalvoOverlayHost::findTopOverlay (editor) != nullptr; }

    /** Shows a dialog whose results are recorded in `results`. */
    NalvoModalDialog* show (std::vector<juce::String> labels, int keepOpen = 0, juce::String message = "Message")
    {
        // The false asks for a plain message instead of a scrolling one. keepOpen is a button
        // position counted from 1, and the default 0 names none.
        return NalvoModalDialog::showAsync (editor, "Title", message, std::move (labels),
                                            [this] (int r) { results.push_back (r); }, false, keepOpen);
    }

    test::StubProcessor processor;
    test::StubEditor editor { processor };
    std::vector<int> results;
};

TEST_F (DialogTest, NoLabelsGiveOneOkButtonReportingOne)
{
    auto* dialog = show ({});
    EXPECT_EQ (dialog->getName(), "Title");
    const auto buttons = buttonsOf (*dialog);
    ASSERT_EQ (buttons.size(), 1u);
    EXPECT_EQ (buttons[0]->getButtonText(), "OK");
    EXPECT_EQ (buttons[0]->label, "OK");

    // triggerClick() posts a message instead of clicking at once, so the result has to be waited
    // for.
    buttons[0]->triggerClick();
    pumpMessagesUntil ([&] { return ! results.empty(); });
    EXPECT_EQ (results, std::vector<int> { 1 });
    EXPECT_FALSE (isOpen());
}

TEST_F (DialogTest, ResultArrivesAfterTheDialogIsGone)
{
    // -1 means not called yet, so the wait can tell a missing callback from either answer.
    int openInCallback = -1;
    auto* dialog = NalvoModalDialog::showAsync (editor, "T", "M", { "OK" }, [&] (int) { openInCallback = isOpen() ? 1 : 0; });
    buttonsOf (*dialog)[0]->triggerClick();
    pumpMessagesUntil ([&] { return openInCallback != -1; });
    EXPECT_EQ (openInCallback, 0);
}

TEST_F (DialogTest, ButtonsReportTheirPositionOnce)
{
    auto* dialog = show ({ "Save", "Don't Save", "Cancel" });
    const auto buttons = buttonsOf (*dialog);
    ASSERT_EQ (buttons.size(), 3u);

    // A double click (or Return after a click) reports nothing more.
    buttons[1]->triggerClick();
    buttons[2]->triggerClick();
    pumpMessagesUntil ([&] { return ! isOpen(); });
    // The first wait ends as soon as the dialog has closed. This gives a late second report the
    // chance to arrive before the results are compared.
    pumpMessages();
    EXPECT_EQ (results, std::vector<int> { 2 });
}

TEST_F (DialogTest, EscapeReportsZeroEvenWithAKeepOpenButton)
{
    auto* dialog = show ({ "Search", "Close" }, 1);
    // Zero is not a button position, so a caller can tell Escape from "Close", which would report
    // 2.
    EXPECT_TRUE (dialog->keyPressed (escape));
    pumpMessagesUntil ([&] { return ! results.empty(); });
    EXPECT_EQ (results, std::vector<int> { 0 });

    // Modified keys are not the dialog's.
    results.clear();
    auto* other = show ({ "OK" });
    EXPECT_FALSE (other->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_FALSE (other->keyPressed (juce::KeyPress ('a')));
    pumpMessages();
    EXPECT_TRUE (results.empty());
    EXPECT_TRUE (isOpen());
}

TEST_F (DialogTest, KeepOpenButtonReportsAndStays)
{
    auto* dialog = show ({ "Search", "Close" }, 1);

    EXPECT_TRUE (dialog->keyPressed (returnKey)); // Return runs the first button: keep-open
    buttonsOf (*dialog)[0]->triggerClick();
    // Return and the click report 1 each and neither ends the dialog, so the wait counts results
    // instead of watching for it to close.
    pumpMessagesUntil ([&] { return results.size() == 2; });
    EXPECT_EQ (results, (std::vector<int> { 1, 1 }));
    EXPECT_TRUE (isOpen());

    buttonsOf (*dialog)[1]->triggerClick();
    pumpMessagesUntil ([&] { return ! isOpen(); });
    pumpMessages();
    EXPECT_EQ (results, (std::vector<int> { 1, 1, 2 }));
}

TEST_F (DialogTest, ReturnWithoutButtonsIsNotConsumed)
{
    // Given just a name, the dialog has no button for Return to run. The false result lets the key
    // travel on to other components.
    auto* bare = new NalvoModalDialog ("Custom");
    NalvoOverlayHost::show (bare, editor);
    EXPECT_FALSE (bare->keyPressed (returnKey));
    EXPECT_TRUE (bare->keyPressed (escape)); // and closes it, with no callback to call
    pumpMessagesUntil ([&] { return ! isOpen(); });
    EXPECT_FALSE (isOpen());
}

struct CardCase
{
    juce::String message;
    int height;
};

TEST_F (DialogTest, CardSizeFollowsTheContent)
{
    // The heights fit two separate steps from a base of 152: more than 64 characters adds 24, and
    // more than 180 characters or more than three lines adds 110. So 181 characters give 152 + 24
    // + 110 = 286, while four short lines give 152 + 110 = 262. The cases sit on both sides of
    // each limit.
    const CardCase cases[] = {
        { "Short", 152 },
        { juce::String::repeatedString ("m", 64), 152 },
        { juce::String::repeatedString ("m", 65), 176 },
        { juce::String::repeatedString ("m", 180), 176 },
        { juce::String::repeatedString ("m", 181), 286 },
        { "one\ntwo\nthree", 152 },
        { "one\ntwo\nthree\nfour", 262 },
    };

    for (const auto& c : cases)
    {
        auto* dialog = show ({ "OK" }, 0, c.message);
        const auto card = dialog->getCardBounds();
        EXPECT_EQ (card.getHeight(), c.height) << c.message;
        EXPECT_EQ (card.getWidth(), 330);
        // The overlay is 914 wide, which puts the centre at 457. The card grows around this point,
        // so it is the same for each height.
        EXPECT_EQ (card.getCentre(), juce::Point<int> (457, 342));
        dialog->keyPressed (escape);
    }

    // One wait after the loop covers the dialogs that Escape is still closing.
    pumpMessagesUntil ([&] { return ! isOpen(); });

    // A checkbox added while shown grows the card by 32 and reports every click.
    auto* dialog = show ({ "OK" });
    std::vector<bool> states;
    dialog->setCheckbox ("Remember", true, [&states] (bool on) { states.push_back (on); });
    EXPECT_EQ (dialog->getCardBounds().getHeight(), 184);
    auto* checkbox = findChild<juce::ToggleButton> (*dialog, "Remember");
    ASSERT_NE (checkbox, nullptr);
    EXPECT_TRUE (checkbox->getToggleState());
    // The box starts ticked, so two clicks report off and then on.
    checkbox->triggerClick();
    checkbox->triggerClick();
    pumpMessagesUntil ([&] { return states.size() == 2; });
    EXPECT_EQ (states, (std::vector<bool> { false, true }));

    dialog->setLink ("https://example.org", "");
    // The link takes another row of the same height: 184 + 32 = 216.
    EXPECT_EQ (dialog->getCardBounds().getHeight(), 216);
    auto* link = findChild<juce::HyperlinkButton> (*dialog);
    ASSERT_NE (link, nullptr);
    EXPECT_EQ (link->getButtonText(), "https://example.org");
}

TEST_F (DialogTest, CardLimitsInASmallOverlay)
{
    // Never shown in an overlay, so its size can be set by hand. By the steps above, 200
    // characters would want a height of 286.
    NalvoModalDialog dialog ("T", juce::String::repeatedString ("m", 200), { "OK" }, nullptr);
    // The minimum size wins over the space here: 260 is wider than the 200 available, and the
    // height stays 152 although 150 - 32 leaves just 118.
    dialog.setSize (200, 150);
    EXPECT_EQ (dialog.getCardBounds().getWidth(), 260);
    EXPECT_EQ (dialog.getCardBounds().getHeight(), 152);
    // Now the upper limit applies and the wanted 286 is cut to 218.
    dialog.setSize (914, 250);
    EXPECT_EQ (dialog.getCardBounds().getHeight(), 218); // H - 32
}

TEST_F (DialogTest, ButtonRowLayout)
{
    // Two buttons are 120 wide, while one or three are 90. Three at 120 would need 378 with their
    // gaps, more than the 294 between the card's margins; at 90 they need 288.
    const std::pair<std::vector<juce::String>, int> cases[] = {
        { { "OK" }, 90 }, { { "Yes", "No" }, 120 }, { { "A", "B", "C" }, 90 } };

    for (const auto& [labels, width] : cases)
    {
        auto* dialog = show (labels);
        const auto buttons = buttonsOf (*dialog);
        const auto card = dialog->getCardBounds();
        const int total = (int) labels.size() * width + ((int) labels.size() - 1) * 9;

        for (size_t i = 0; i < buttons.size(); ++i)
        {
            EXPECT_EQ (buttons[i]->getWidth(), width);
            EXPECT_EQ (buttons[i]->getHeight(), 28);
            EXPECT_EQ (buttons[i]->getBottom(), card.getBottom() - 14);
            if (i > 0)
            {
                EXPECT_EQ (buttons[i]->getX() - buttons[i - 1]->getRight(), 9);
            }
        }

        // The row is centred between margins of 18, with integer division. For two buttons (330 -
        // 36 - 249) / 2 gives 22, so the first one starts 40 from the card's left edge.
        EXPECT_EQ (buttons.front()->getX(), card.getX() + 18 + (card.getWidth() - 36 - total) / 2);
        dialog->keyPressed (escape);
    }
}

TEST_F (DialogTest, InputDialogReportsResultAndText)
{
    struct Case
    {
        const char* what;
        // Gets the field as well as the dialog, because Return and Escape are sent to the field,
        // which sees them first while the user is typing.
        std::function<void (NalvoModalDialog&, juce::TextEditor&)> act;
        int result;
    };

    const Case cases[] = {
        { "Save", [] (NalvoModalDialog& d, juce::TextEditor&) { findChild<NalvoActionButton> (d, "Save")->triggerClick(); }, 1 },
        { "Cancel", [] (NalvoModalDialog& d, juce::TextEditor&) { findChild<NalvoActionButton> (d, "Cancel")->triggerClick(); }, 2 },
        { "Return", [] (NalvoModalDialog&, juce::TextEditor& f) { f.keyPressed (returnKey); }, 1 },
        { "Escape", [] (NalvoModalDialog&, juce::TextEditor& f) { f.keyPressed (escape); }, 0 },
    };

    for (const auto& c : cases)
    {
        // Local to one round and captured by reference, so the dialog has to be done with it
        // before the round ends.
        std::vector<std::pair<int, juce::String>> inputs;
        auto* dialog = NalvoModalDialog::showInputAsync (editor, "Save Preset", "Name", "Preset name",
                                                         [&inputs] (int r, juce::String t) { inputs.emplace_back (r, t); },
                                                         "Pad");
        auto* field = findChild<juce::TextEditor> (*dialog);
        ASSERT_NE (field, nullptr);
        EXPECT_EQ (field->getName(), "Preset name");
        EXPECT_EQ (field->getText(), "Pad");
        EXPECT_EQ (field->getTextToShowWhenEmpty(), "Preset name");
        // 152 for the short message and 42 for the input field.
        EXPECT_EQ (dialog->getCardBounds().getHeight(), 152 + 42);
        // Position 3 is the end of "Pad". The edit makes sure that the current text is reported
        // and not the initial one.
        field->setCaretPosition (3);
        field->insertTextAtCaret (" 2");

        c.act (*dialog, *field);
        pumpMessagesUntil ([&] { return ! inputs.empty(); });
        pumpMessages();
        ASSERT_EQ (inputs.size(), 1u) << c.what;
        EXPECT_EQ (inputs[0].first, c.result) << c.what;
        // The text is handed over for Cancel and Escape too, so a caller has to look at the result
        // number before using it.
        EXPECT_EQ (inputs[0].second, "Pad 2") << c.what;
        EXPECT_FALSE (isOpen()) << c.what;
    }
}

TEST_F (DialogTest, InputFieldRefusesThe257thCharacter)
{
    auto* dialog = NalvoModalDialog::showInputAsync (editor, "Rename", "", "Name", nullptr,
                                                     juce::String::repeatedString ("a", 255));
    auto* field = findChild<juce::TextEditor> (*dialog);
    ASSERT_NE (field, nullptr);
    field->moveCaretToEnd();
    // One of the two characters still fits: 255 + 1 = 256. The insertion is cut and not refused as
    // a whole, so "b" stays and "c" is dropped.
    field->insertTextAtCaret ("bc");
    EXPECT_EQ (field->getText().length(), 256);
    EXPECT_TRUE (field->getText().endsWith ("ab"));

    // No callbacks: the dialog simply closes.
    dialog->keyPressed (escape);
    pumpMessagesUntil ([&] { return ! isOpen(); });
    EXPECT_FALSE (isOpen());
}

TEST_F (DialogTest, ScrollingMessageAndPaintingWork)
{
    editor.getProperties().set ("nalvoInstanceColour", 3);
    auto* dialog = NalvoModalDialog::showAsync (editor, "Missing media",
                                                juce::String::repeatedString ("line of text\n", 40), { "OK" }, nullptr, true);
    // The true passed above puts the message in a text editor child, which is how it can be found
    // here.
    auto* view = findChild<juce::TextEditor> (*dialog);
    ASSERT_NE (view, nullptr);
    EXPECT_TRUE (view->isReadOnly());
    EXPECT_TRUE (view->isMultiLine());
    EXPECT_FALSE (view->getBounds().isEmpty());
    EXPECT_FALSE (view->keyPressed (escape)); // a read-only view leaves Escape to the dialog

    dialog->setCheckbox ("Copy", false, nullptr);
    dialog->setLink ("https://example.org", "Visit");
    // Painting off screen runs the drawing code with the text view, checkbox and link all present.
    // The width is checked, not the look.
    const auto image = dialog->createComponentSnapshot (dialog->getLocalBounds());
    EXPECT_EQ (image.getWidth(), 914);

    dialog->keyPressed (escape);
    pumpMessagesUntil ([&] { return ! isOpen(); });
}

TEST_F (DialogTest, DeletedWithTheEditorReportsNothing)
{
    // A separate editor, so that it can be destroyed inside the test while the processor lives on.
    auto ownEditor = std::make_unique<test::StubEditor> (processor);
    bool reported = false;
    auto* dialog = NalvoModalDialog::showAsync (*ownEditor, "T", "M", { "OK" }, [&reported] (int) { reported = true; });
    buttonsOf (*dialog)[0]->triggerClick(); // the click message is pending when the editor goes
    ownEditor.reset();
    // The pending click now belongs to a deleted dialog. Pumping gives it the chance to fire, and
    // the callback must stay silent.
    pumpMessages();
    EXPECT_FALSE (reported);
}
} // namespace
} // namespace nalvo
