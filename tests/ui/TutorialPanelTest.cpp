/*
 * Tests the tutorial panel both as a free-standing component and as an overlay in a stub editor.
 * Pages come from the caller or, if none are given, from the built-in pictures; paging through
 * keys, dots and buttons leads to one current page that sets the state of the controls. The two
 * toggles report through a callback, while closing reports nothing. Whether the guide was shown is
 * kept for the whole process, so the order of the tests matters. Button clicks take effect only
 * once messages are pumped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "KitTestSupport.h"
#include "ui/editor/TutorialPanel.h"

namespace nalvo
{
namespace
{
using namespace test;

// Titles and bodies count from 1 while page indices count from 0, so index 1 holds Page 2. The
// pages carry no image.
std::vector<TutorialPage> textPages (int count)
{
    std::vector<TutorialPage> pages;

    for (int i = 0; i < count; ++i)
        pages.push_back ({ "Page " + juce::String (i + 1), "Body " + juce::String (i + 1), {} });

    return pages;
}

struct TutorialPanelTest : ::testing::Test
{
    // Clicks and closing leave messages in the queue; they are delivered here so that none reaches
    // the next test.
    ~TutorialPanelTest() override { pumpMessages(); }
};

// Runs first: nothing in this process has shown the guide yet.
TEST_F (TutorialPanelTest, StartupShowIsClaimedOncePerProcess)
{
    // This holds only while no earlier test has shown the panel. The flag is never reset here, and
    // show() in the overlay test sets it too, so moving that test above this one would fail the
    // first check.
    EXPECT_FALSE (TutorialPanel::wasShownThisProcess());
    // A successful claim marks the guide as shown by itself, without a panel being opened. From
    // then on a claim fails whatever its argument.
    EXPECT_TRUE (TutorialPanel::claimStartupShow (true));
    EXPECT_TRUE (TutorialPanel::wasShownThisProcess());
    EXPECT_FALSE (TutorialPanel::claimStartupShow (true));
    EXPECT_FALSE (TutorialPanel::claimStartupShow (false));
}

TEST_F (TutorialPanelTest, BuiltInPagesAreTheEmbeddedPicturesInOrder)
{
    const auto pages = TutorialPanel::createBuiltInPages();
    ASSERT_EQ (pages.size(), 5u);

    for (const auto& page : pages)
    {
        EXPECT_TRUE (page.image.isValid());
        EXPECT_TRUE (page.title.isEmpty());
        EXPECT_TRUE (page.body.isEmpty());
    }

    // The cache hands every panel the same decoded pictures.
    const auto again = TutorialPanel::createBuiltInPages();
    // Compares the pixel data objects, not their contents, so a second decoding of the same
    // pictures would fail.
    EXPECT_EQ (again[0].image.getPixelData(), pages[0].image.getPixelData());

    // An empty page list selects the built-in pages, and each page gets its dot.
    TutorialPanel panel ({}, true, true, {});
    EXPECT_EQ (panel.getPages().size(), 5u);
    EXPECT_EQ (panel.getNumPageDots(), 5);
}

TEST_F (TutorialPanelTest, GivenPagesAreKeptAndPagingIsClamped)
{
    TutorialPanel panel (textPages (3), true, false, {});
    EXPECT_EQ (panel.getName(), "NALVO tutorial");
    EXPECT_TRUE (panel.getWantsKeyboardFocus());
    ASSERT_EQ (panel.getPages().size(), 3u);
    EXPECT_EQ (panel.getPages()[1].title, "Page 2");
    ASSERT_EQ (panel.getNumPageDots(), 3);
    EXPECT_EQ (panel.getPageDot (2).getName(), "Tutorial page 3");
    EXPECT_EQ (panel.previousButton.getName(), "Previous tutorial page");
    EXPECT_EQ (panel.nextButton.getTooltip(), "Next tutorial page");
    EXPECT_EQ (panel.closeButton.getName(), "Close tutorial");

    // Checks that all controls agree on one page. The limit of 2 is the last index of three pages:
    // there the next button is off, and on page 0 the previous one. Exactly one dot may be lit.
    const auto expectPage = [&panel] (int index)
    {
        EXPECT_EQ (panel.getCurrentPage(), index);
        EXPECT_EQ (panel.previousButton.isEnabled(), index > 0);
        EXPECT_EQ (panel.nextButton.isEnabled(), index < 2);

        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (panel.getPageDot (i).getToggleState(), i == index) << i;
    };

    expectPage (0);
    // The key counts as handled even though there is no page before the first, so it is not passed
    // on to the parent component.
    EXPECT_TRUE (panel.keyPressed (juce::KeyPress (juce::KeyPress::leftKey)));
    expectPage (0);
    panel.keyPressed (juce::KeyPress (juce::KeyPress::rightKey));
    expectPage (1);
    // Out-of-range requests go to the nearest end: 7 becomes 2 and -4 becomes 0.
    panel.showPage (7);
    expectPage (2);
    panel.showPage (-4);
    expectPage (0);

    // triggerClick() only posts the click, so the page changes while messages are being pumped.
    panel.nextButton.triggerClick();
    pumpMessagesUntil ([&panel] { return panel.getCurrentPage() == 1; });
    expectPage (1);
    panel.getPageDot (2).triggerClick();
    pumpMessagesUntil ([&panel] { return panel.getCurrentPage() == 2; });
    expectPage (2);

    // Modified arrows are not ours.
    EXPECT_FALSE (panel.keyPressed (juce::KeyPress (juce::KeyPress::leftKey, juce::ModifierKeys::shiftModifier, 0)));
    expectPage (2);
}

TEST_F (TutorialPanelTest, TogglesStartAsGivenAndReportBothStatesOnEveryClick)
{
    // One entry per callback, in order, so a missing or doubled report shows up in the size.
    std::vector<std::pair<bool, bool>> reports;
    TutorialPanel panel (textPages (1), false, true, [&] (bool tips, bool startup) { reports.push_back ({ tips, startup }); });
    EXPECT_EQ (panel.tooltipsToggle.getButtonText(), "Enable tooltips");
    EXPECT_EQ (panel.startupToggle.getButtonText(), "Show tutorial on startup");
    EXPECT_FALSE (panel.tooltipsToggle.getToggleState());
    EXPECT_TRUE (panel.startupToggle.getToggleState());
    EXPECT_TRUE (reports.empty());
    EXPECT_EQ (panel.tooltipsToggle.findColour (juce::ToggleButton::textColourId), juce::Colour (0xffbebcb3));
    EXPECT_EQ (panel.startupToggle.findColour (juce::ToggleButton::tickDisabledColourId), juce::Colour (0xff3a3c3c));

    // The pair starts at false, true. The first click turns tooltips on and reports true, true;
    // the second turns startup off and reports true, false. Waiting in between keeps the two
    // reports apart and in order.
    panel.tooltipsToggle.triggerClick();
    pumpMessagesUntil ([&] { return reports.size() == 1; });
    panel.startupToggle.triggerClick();
    pumpMessagesUntil ([&] { return reports.size() == 2; });

    ASSERT_EQ (reports.size(), 2u);
    EXPECT_EQ (reports[0], std::make_pair (true, true));
    EXPECT_EQ (reports[1], std::make_pair (true, false));

    // A single page has no way back or forward.
    EXPECT_FALSE (panel.previousButton.isEnabled());
    EXPECT_FALSE (panel.nextButton.isEnabled());
}

// At the design size the 860 by 610 card is centred: (914 - 860) / 2 = 27 across, and 37.5 rounded
// down to 37 from the top. A margin of 24 inside it puts the contents at x = 51 with a width of
// 812. From the bottom edge at 623 the rows stack upwards: toggles 28, footer 26, page buttons 36,
// then a gap of 8 below the content area.
TEST_F (TutorialPanelTest, LayoutAtTheDesignSizeAndWhenCramped)
{
    TutorialPanel panel (textPages (5), true, true, {});
    panel.setSize (914, 685);
    EXPECT_EQ (panel.getCardBounds(), juce::Rectangle<int> (27, 37, 860, 610));
    EXPECT_EQ (panel.closeButton.getBounds(), juce::Rectangle<int> (791, 61, 72, 28));
    EXPECT_EQ (panel.getContentArea(), juce::Rectangle<int> (51, 101, 812, 424));
    EXPECT_EQ (panel.previousButton.getBounds(), juce::Rectangle<int> (51, 533, 44, 36));
    EXPECT_EQ (panel.nextButton.getBounds(), juce::Rectangle<int> (819, 533, 44, 36));

    // Five dots of 24 make 120, centred on x = 457, so the first starts at 397. They sit 6 below
    // the top of the buttons, as (36 - 24) / 2 = 6.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (panel.getPageDot (i).getBounds(), juce::Rectangle<int> (397 + 24 * i, 539, 24, 24)) << i;

    EXPECT_EQ (panel.getFooterArea(), juce::Rectangle<int> (51, 569, 812, 26));
    EXPECT_EQ (panel.tooltipsToggle.getBounds(), juce::Rectangle<int> (51, 595, 406, 28));
    EXPECT_EQ (panel.startupToggle.getBounds(), juce::Rectangle<int> (457, 595, 406, 28));

    // Now the outer margin of 24 limits the card to 252 by 152, which leaves 104 inside its own
    // margins. Close row and gap take 40, footer 26 and toggles 28, so 10 remain for the page
    // buttons and nothing for the content. Footer and toggles keep their height at the expense of
    // the rows above.
    panel.setSize (300, 200);
    EXPECT_EQ (panel.getCardBounds(), juce::Rectangle<int> (24, 24, 252, 152));
    EXPECT_EQ (panel.getContentArea().getHeight(), 0);
    EXPECT_EQ (panel.previousButton.getHeight(), 10);
    EXPECT_EQ (panel.getFooterArea().getHeight(), 26);

    // The last size is smaller than the margins themselves, so areas may come out empty; painting
    // the panel with its children must still get through.
    for (auto size : { juce::Point<int> (914, 685), juce::Point<int> (300, 200), juce::Point<int> (10, 10) })
    {
        panel.setSize (size.x, size.y);
        juce::Image image (juce::Image::ARGB, size.x, size.y, true);
        juce::Graphics g (image);
        panel.paintEntireComponent (g, false);
    }
}

TEST_F (TutorialPanelTest, ImageAndTextPagesBothPaint)
{
    juce::Image picture (juce::Image::ARGB, 40, 20, true);
    picture.clear (picture.getBounds(), juce::Colours::red);
    // The first page has only a picture, the second only text, with a blank line in its body.
    std::vector<TutorialPage> pages { { {}, {}, picture }, { "Title", "Body\n\nMore", {} } };
    TutorialPanel panel (std::move (pages), true, true, {});
    panel.setSize (914, 685);

    juce::Image image (juce::Image::ARGB, 914, 685, true);
    {
        // The inner scope ends the Graphics object before pixels are read from the image it draws
        // into.
        juce::Graphics g (image);
        panel.paint (g);
    }
    // The centre of the content area, where the picture must appear at full red whether or not it
    // is scaled up.
    const auto centre = panel.getContentArea().getCentre();
    EXPECT_EQ (image.getPixelAt (centre.x, centre.y), juce::Colours::red);

    panel.showPage (1);
    juce::Image text (juce::Image::ARGB, 914, 685, true);
    {
        juce::Graphics g (text);
        panel.paint (g);
    }
    // The page change must also remove the picture, not just draw text over or beside it.
    EXPECT_NE (text.getPixelAt (centre.x, centre.y), juce::Colours::red);
}

TEST_F (TutorialPanelTest, EscapeClosesTheOverlayButNotWithCtrl)
{
    StubProcessor processor;
    // Declared after the processor it refers to, so it is destroyed first.
    StubEditor editor (processor);
    std::optional<std::pair<bool, bool>> report;
    // show() takes no pages, so the panel falls back to the five built-in ones. The two flags
    // become the starting states of the toggles.
    TutorialPanel::show (editor, true, false, [&] (bool a, bool b) { report = std::make_pair (a, b); });
    EXPECT_TRUE (TutorialPanel::wasShownThisProcess());

    auto* panel = dynamic_cast<TutorialPanel*> (NalvoOverlayHost::findTopOverlay (editor));
    ASSERT_NE (panel, nullptr);
    EXPECT_EQ (panel->getPages().size(), 5u);
    EXPECT_TRUE (panel->tooltipsToggle.getToggleState());
    EXPECT_FALSE (panel->startupToggle.getToggleState());

    EXPECT_FALSE (panel->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::ctrlModifier, 0)));
    // Gives a close that was merely queued the chance to happen, so the check below is not passed
    // too early.
    pumpMessages();
    ASSERT_EQ (NalvoOverlayHost::findTopOverlay (editor), panel);

    EXPECT_TRUE (panel->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    // Closing finishes through the message loop. The panel pointer must not be used from here on,
    // since the overlay may be gone.
    pumpMessagesUntil ([&editor] { return NalvoOverlayHost::findTopOverlay (editor) == nullptr; });
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), nullptr);
    EXPECT_FALSE (report.has_value()); // closing changes no setting

    // The guide can be opened again although it counts as shown: only the startup claim is limited
    // to once, not show() itself.
    TutorialPanel::show (editor, true, true, {});
    auto* second = dynamic_cast<TutorialPanel*> (NalvoOverlayHost::findTopOverlay (editor));
    ASSERT_NE (second, nullptr);
    second->closeButton.triggerClick();
    pumpMessagesUntil ([&editor] { return NalvoOverlayHost::findTopOverlay (editor) == nullptr; });
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), nullptr);
}
} // namespace
} // namespace nalvo
