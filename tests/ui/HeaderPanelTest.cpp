/*
 * Drives a header panel through layout, painting and clicks, and counts the callbacks that result.
 * Clicks made with triggerClick arrive through the message loop, so the tests pump messages before
 * they read a counter or conclude that nothing happened. Mouse events are handed straight to the
 * ornament instead. The panel only reports requests; its shown state is set from outside with
 * setControlPanelShown.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KitTestSupport.h"
#include "ui/editor/HeaderPanel.h"

namespace nalvo
{
namespace
{
using namespace test;

struct HeaderPanelTest : ::testing::Test
{
    HeaderPanelTest()
    {
        panel.setSize (296, 69);
        panel.setOnNewInstanceColour ([this] { ++newColours; });
        panel.setOnClearInstanceColour ([this] { ++clears; });
        panel.setOnToggleControlPanel ([this] { ++toggles; });
    }

    ~HeaderPanelTest() override
    {
        // Menus are desktop windows that outlive a test unless closed, and pumping lets their
        // pending messages run while the panel still exists.
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    HeaderPanel panel;
    int newColours = 0, clears = 0, toggles = 0;
};

TEST_F (HeaderPanelTest, ButtonsSitInTheBottomStrip)
{
    EXPECT_EQ (panel.name, "HeaderPanel");
    EXPECT_EQ (panel.getOrnament().getName(), "Instance colour ornament");
    EXPECT_EQ (panel.getWingToggle().getName(), "Show/hide control panel");
    EXPECT_TRUE (panel.getOrnament().isVisible());
    EXPECT_TRUE (panel.getWingToggle().isVisible());

    struct Case
    {
        int w, h;
        juce::Rectangle<int> ornament, wing;
    };

    // The strip is the bottom 20 pixels, or the whole height if that is less. The ornament is 24
    // wide and centred, (296 - 24) / 2 = 136, and the toggle loses 2 pixels above and below. At
    // height 3 that would leave -1, so its height becomes 0.
    const Case cases[] {
        { 296, 69, { 136, 49, 24, 20 }, { 1, 51, 20, 16 } },
        { 296, 10, { 136, 0, 24, 10 }, { 1, 2, 20, 6 } },
        { 30, 3, { 3, 0, 24, 3 }, { 1, 2, 20, 0 } },
    };

    for (const auto& c : cases)
    {
        panel.setSize (c.w, c.h);
        EXPECT_EQ (panel.getOrnament().getBounds(), c.ornament) << c.w << " x " << c.h;
        EXPECT_EQ (panel.getWingToggle().getBounds(), c.wing) << c.w << " x " << c.h;
    }
}

TEST_F (HeaderPanelTest, PaintsAtAnySizeIncludingNarrowerThanTheEmblemInset)
{
    for (auto size : { juce::Point<int> (296, 69), juce::Point<int> (20, 69), juce::Point<int> (0, 0) })
    {
        panel.setSize (size.x, size.y);
        // The panel may be 0 by 0, but an image needs at least one pixel each way.
        juce::Image image (juce::Image::ARGB, juce::jmax (size.x, 1), juce::jmax (size.y, 1), true);
        juce::Graphics g (image);
        panel.paintEntireComponent (g, false);
    }

    // The ornament paints nothing of its own.
    panel.setSize (296, 69);
    auto& ornament = panel.getOrnament();
    juce::Image image (juce::Image::ARGB, ornament.getWidth(), ornament.getHeight(), true);
    {
        juce::Graphics g (image);
        ornament.paintEntireComponent (g, false);
    }

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_EQ (image.getPixelAt (x, y).getAlpha(), 0);
}

TEST_F (HeaderPanelTest, ControlPanelShownStateSetsToggleAndTooltipSilently)
{
    auto& wing = panel.getWingToggle();
    EXPECT_TRUE (wing.getToggleState());
    EXPECT_EQ (wing.getTooltip(), "Hide control panel");

    panel.setControlPanelShown (false);
    EXPECT_FALSE (wing.getToggleState());
    EXPECT_EQ (wing.getTooltip(), "Show control panel");
    // Pumping first gives a wrongly posted callback the chance to arrive before the count is
    // checked.
    pumpMessages();
    EXPECT_EQ (toggles, 0);

    // A click only asks; the editor sets the state once the panel has moved.
    wing.triggerClick();
    pumpMessagesUntil ([this] { return toggles == 1; });
    EXPECT_EQ (toggles, 1);
    EXPECT_FALSE (wing.getToggleState());
}

TEST_F (HeaderPanelTest, OrnamentClickAndRightClickReachTheirCallbacks)
{
    auto& ornament = panel.getOrnament();
    const juce::Point<float> centre (12.0f, 10.0f);

    // The right button is present only on the press; the release carries no modifiers, as when the
    // button is already up. The pair must count as one clear and never as a normal click.
    ornament.mouseDown (mouseEvent (ornament, centre, rightButton));
    ornament.mouseUp (mouseEvent (ornament, centre, {}));
    EXPECT_EQ (clears, 1);
    EXPECT_EQ (newColours, 0);
    pumpMessages();
    EXPECT_EQ (findOpenMenu(), nullptr); // the right click is the callback's, not the "Activate" menu

    ornament.triggerClick();
    pumpMessagesUntil ([this] { return newColours == 1; });
    EXPECT_EQ (newColours, 1);
    EXPECT_EQ (clears, 1);
}

TEST_F (HeaderPanelTest, WingChevronPointsRightWhileShownAndLeftWhileHidden)
{
    const auto points = [] (const juce::Path& path)
    {
        // Keeps the end point of each move and line, which is enough to compare a chevron made of
        // straight strokes.
        std::vector<juce::Point<float>> result;

        for (juce::Path::Iterator it (path); it.next();)
            if (it.elementType == juce::Path::Iterator::startNewSubPath || it.elementType == juce::Path::Iterator::lineTo)
                result.push_back ({ it.x1, it.y1 });

        return result;
    };

    using P = juce::Point<float>;
    // In a 20 by 20 box the chevron reaches 3 pixels either side of the centre and 5 above and
    // below it. Hiding the panel mirrors x, so the tip moves from 13 to 7.
    EXPECT_EQ (points (HeaderPanel::WingToggle::chevronPath (20.0f, 20.0f, true)),
               (std::vector<P> { { 7.0f, 5.0f }, { 13.0f, 10.0f }, { 7.0f, 15.0f } }));
    EXPECT_EQ (points (HeaderPanel::WingToggle::chevronPath (20.0f, 20.0f, false)),
               (std::vector<P> { { 13.0f, 5.0f }, { 7.0f, 10.0f }, { 13.0f, 15.0f } }));

    // Painted in the toggle's own box.
    auto& wing = panel.getWingToggle();
    wing.setSize (20, 20);
    juce::Image image (juce::Image::ARGB, 20, 20, true);
    {
        juce::Graphics g (image);
        wing.paintEntireComponent (g, false);
    }
    // The toggle starts in the shown state, so its tip is at x = 13. A left-pointing chevron
    // touches x = 13 only at y = 5 and 15.
    EXPECT_GT (image.getPixelAt (13, 10).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (3, 10).getAlpha(), 0);
}

TEST_F (HeaderPanelTest, EmptyCallbacksMakeTheGesturesDoNothing)
{
    // No callbacks are set on this panel. The toggle must also keep its state, since a click does
    // not flip it.
    HeaderPanel bare;
    bare.setSize (296, 69);
    bare.getWingToggle().triggerClick();
    bare.getOrnament().triggerClick();
    auto& ornament = bare.getOrnament();
    ornament.mouseDown (mouseEvent (ornament, { 5.0f, 5.0f }, rightButton));
    pumpMessages();
    EXPECT_TRUE (bare.getWingToggle().getToggleState());
    EXPECT_EQ (findOpenMenu(), nullptr);
}
} // namespace
} // namespace nalvo
