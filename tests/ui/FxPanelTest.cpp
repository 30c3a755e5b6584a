/*
 * Drives an effect chain panel with synthetic mouse events and checks the order it shows against
 * the order it stores. press() must come first in a drag, since it records the point that dragTo()
 * and releaseAt() measure from. Dragging changes only the preview; a release inside the panel
 * writes the order as one number to a parameter, and the layout follows that parameter. Further
 * tests cover the number's encoding, cancelled drags, layout widths, tooltips and plain clicks.
 */
#include <gtest/gtest.h>

#include "FxTestSupport.h"
#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"
#include "ui/fx/FxPanel.h"

namespace nalvo
{
namespace
{
using namespace test;

using Order = FxPanel::Order;

// FxFixture is a base, so its processor and parameter tree exist before the panel member that
// refers to them and outlive it.
struct FxPanelTest : ::testing::Test, FxFixture
{
    FxPanelTest() { panel.setBounds (0, 0, 570, 182); }

    NalvoEffectGlyphToggleButton& toggleOf (int effect)
    {
        for (auto* child : panel.panelFor (effect).getChildren())
            if (auto* toggle = dynamic_cast<NalvoEffectGlyphToggleButton*> (child))
                return *toggle;

        throw std::runtime_error ("no toggle");
    }

    /** Events on a toggle, given in the chain panel's coordinates wherever the toggle is now. */
    juce::MouseEvent toggleEvent (int effect, juce::Point<float> at, bool dragged)
    {
        auto& toggle = toggleOf (effect);
        // The toggle moves with its panel while the preview changes, so the current and the
        // pressed point are both converted afresh for each event.
        return gestureEvent (toggle, toggle.getLocalPoint (&panel, at), leftButton,
                             toggle.getLocalPoint (&panel, pressedAt), 1, dragged);
    }

    void press (int effect)
    {
        auto& toggle = toggleOf (effect);
        pressedAt = panel.getLocalPoint (&toggle, juce::Point<float> (17.0f, 17.0f));
        toggle.mouseDown (toggleEvent (effect, pressedAt, false));
    }

    void dragTo (int effect, float x) { toggleOf (effect).mouseDrag (toggleEvent (effect, { x, pressedAt.y }, true)); }

    void releaseAt (int effect, juce::Point<float> at)
    {
        auto& toggle = toggleOf (effect);
        toggle.mouseUp (gestureEvent (toggle, toggle.getLocalPoint (&panel, at), {}, toggle.getLocalPoint (&panel, pressedAt), 1,
                                      true));
    }

    Order shownOrder()
    {
        // Sorting pairs of left edge and effect number lists the effects from left to right. Equal
        // edges would fall back to the effect number, so this needs a width at which all five
        // edges differ, such as 570.
        std::array<std::pair<int, int>, 5> byX;
        for (int e = 0; e < 5; ++e)
            byX[(size_t) e] = { panel.panelFor (e).getX(), e };
        std::sort (byX.begin(), byX.end());
        Order order {};
        for (size_t i = 0; i < 5; ++i)
            order[i] = byX[i].second;
        return order;
    }

    FxPanel panel { parameters, model, selection };
    juce::Point<float> pressedAt;
};

TEST (FxChainOrder, EncodingInvertsTheDecoderForEveryOrder)
{
    EXPECT_EQ (FxPanel::encodeChainOrder ({ 0, 1, 2, 3, 4 }), 0);
    // The number is the order's rank among all 120 permutations. Each place counts the smaller
    // effects still to its right, weighted 24, 6, 2 and 1: 4*24 + 3*6 + 2*2 + 1 = 119, while 2, 0,
    // 1, 3, 4 gives 2*24 = 48.
    EXPECT_EQ (FxPanel::encodeChainOrder ({ 4, 3, 2, 1, 0 }), 119);
    EXPECT_EQ (FxPanel::encodeChainOrder ({ 2, 0, 1, 3, 4 }), 48);

    for (int index = 0; index < 120; ++index)
        EXPECT_EQ (FxPanel::encodeChainOrder (params::decodeFxChainOrder (index)), index) << index;
}

TEST_F (FxPanelTest, DraggingDelayToTheFarLeftWritesOneUndoableOrder)
{
    const float delayEnabled = get (params::ids::fx_delay_enabled);
    press (2);
    dragTo (2, 10.0f);
    EXPECT_EQ (panel.getDraggedEffect(), 2);
    EXPECT_EQ (shownOrder(), (Order { 2, 0, 1, 3, 4 }));
    EXPECT_EQ (get (params::ids::fx_chain_order), 0.0f) << "a preview writes nothing";

    releaseAt (2, { 10.0f, pressedAt.y });
    EXPECT_EQ (get (params::ids::fx_chain_order), 48.0f);
    EXPECT_EQ (panel.getEffectOrder(), (Order { 2, 0, 1, 3, 4 }));
    EXPECT_EQ (panel.getDraggedEffect(), -1);
    EXPECT_EQ (get (params::ids::fx_delay_enabled), delayEnabled) << "a reorder drag never toggles";
    // steps() also moves the pending value into the tree; before that, undo() below would have
    // nothing to take back.
    EXPECT_EQ (steps().size(), 1);

    undoManager.undo();
    EXPECT_EQ (get (params::ids::fx_chain_order), 0.0f);
    EXPECT_EQ (shownOrder(), (Order { 0, 1, 2, 3, 4 }));
}

TEST_F (FxPanelTest, ADropOutsideThePanelOrOnTheSameOrderChangesNothing)
{
    const bool delayOn = get (params::ids::fx_delay_enabled) > 0.5f;

    press (2);
    dragTo (2, 10.0f);
    releaseAt (2, { -5.0f, pressedAt.y });
    EXPECT_EQ (get (params::ids::fx_chain_order), 0.0f);
    EXPECT_EQ (shownOrder(), (Order { 0, 1, 2, 3, 4 }));
    EXPECT_EQ (panel.panelFor (2).getX(), 248);

    // Dragged and brought back to its own place.
    press (2);
    dragTo (2, 10.0f);
    dragTo (2, pressedAt.x);
    releaseAt (2, { pressedAt.x, pressedAt.y });
    EXPECT_EQ (get (params::ids::fx_chain_order), 0.0f);
    EXPECT_TRUE (steps().isEmpty());
    EXPECT_EQ (get (params::ids::fx_delay_enabled) > 0.5f, delayOn) << "a reorder drag never toggles";
}

TEST_F (FxPanelTest, ASecondToggleCannotJoinADrag)
{
    press (0);
    // 560 is past the last centre, 450 + 96 / 2 = 498, so effect 0 goes to the end.
    dragTo (0, 560.0f);
    const auto preview = panel.getPreviewOrder();
    EXPECT_EQ (preview, (Order { 1, 2, 3, 4, 0 }));

    panel.dragEffect (3, toggleEvent (3, { 10.0f, 140.0f }, true));
    EXPECT_EQ (panel.getDraggedEffect(), 0);
    EXPECT_EQ (panel.getPreviewOrder(), preview);
}

TEST_F (FxPanelTest, AChangeOfTheParameterDuringADragCancelsItAndShowsTheNewOrder)
{
    press (0);
    dragTo (0, 560.0f);
    // No messages are pumped before the checks, so the panel has to react to the change within
    // this call.
    set (params::ids::fx_chain_order, 119.0f);

    EXPECT_EQ (panel.getDraggedEffect(), -1);
    EXPECT_EQ (shownOrder(), (Order { 4, 3, 2, 1, 0 }));

    // The release of the cancelled drag does nothing; a new drag starts from the new order.
    releaseAt (0, { 10.0f, pressedAt.y });
    EXPECT_EQ (get (params::ids::fx_chain_order), 119.0f);
}

TEST_F (FxPanelTest, TheMouseExactlyOnACentreDoesNotPassThatPanel)
{
    // EQ's centre is 129 + 114 / 2 = 186.
    press (2);
    dragTo (2, 186.0f);
    // Only centres strictly left of the mouse count as passed. At 186 that is effect 0 alone, so
    // the delay takes second place; at 187 EQ counts too and the delay is back in third.
    EXPECT_EQ (panel.getPreviewOrder(), (Order { 0, 2, 1, 3, 4 }));
    releaseAt (2, { -5.0f, pressedAt.y });

    press (2);
    dragTo (2, 187.0f);
    EXPECT_EQ (panel.getPreviewOrder(), (Order { 0, 1, 2, 3, 4 }));
}

TEST_F (FxPanelTest, LayoutCentresTheChainAndCutsTheLastPanelsShort)
{
    struct Case
    {
        int width, height;
        std::array<int, 5> x, w;
    };

    // The five widths and four gaps of 5 add up to 522. At 570 the margin is (570 - 522) / 2 = 24,
    // at 600 it is 39. At 400 it stops at 0: the fourth panel keeps 400 - 329 = 71 and the fifth,
    // due at 426, is held at 400 with no width.
    for (const auto& c : { Case { 570, 182, { 24, 129, 248, 353, 450 }, { 100, 114, 100, 92, 96 } },
                           Case { 600, 182, { 39, 144, 263, 368, 465 }, { 100, 114, 100, 92, 96 } },
                           Case { 400, 182, { 0, 105, 224, 329, 400 }, { 100, 114, 100, 71, 0 } } })
    {
        panel.setBounds (0, 0, c.width, c.height);

        for (int e = 0; e < 5; ++e)
        {
            const auto b = panel.panelFor (e).getBounds();
            EXPECT_EQ (b.getX(), c.x[(size_t) e]) << c.width << " effect " << e;
            EXPECT_EQ (b.getWidth(), c.w[(size_t) e]) << c.width << " effect " << e;
            EXPECT_EQ (b.getY(), 26);
            EXPECT_EQ (b.getHeight(), c.height - 26);
        }
    }
}

TEST_F (FxPanelTest, EveryToggleCarriesTheReorderHint)
{
    for (int e = 0; e < 5; ++e)
        EXPECT_TRUE (toggleOf (e).getTooltip().endsWith (". Drag to reorder FX; click to enable/bypass.")) << e;

    EXPECT_EQ (toggleOf (1).getTooltip(),
               "Enable the three-band EQ at its position in the FX chain. Drag to reorder FX; click to enable/bypass.");
}

TEST_F (FxPanelTest, TheOrderFollowsTheParameterAtConstruction)
{
    // Set before the second panel exists, so no change notice reaches that panel and it must read
    // the value itself.
    set (params::ids::fx_chain_order, 48.0f);
    FxPanel other { parameters, model, selection };
    other.setBounds (0, 0, 570, 182);
    EXPECT_EQ (other.getEffectOrder(), (Order { 2, 0, 1, 3, 4 }));
    EXPECT_EQ (other.panelFor (2).getX(), 24);
}

TEST_F (FxPanelTest, AShortPressOnAToggleInAWindowTogglesTheEffectWithoutReordering)
{
    // Mouse-over state follows the real pointer and needs a component on the desktop, so this test
    // opens a window and waits for the pointer to arrive.
    panel.addToDesktop (0);
    panel.setVisible (true);
    auto& toggle = toggleOf (3);
    juce::Desktop::setMousePosition (toggle.localPointToGlobal (juce::Point<int> (17, 17)));
    pumpMessagesUntil ([&toggle] { return toggle.isMouseOver(); });
    ASSERT_TRUE (toggle.isMouseOver());

    const bool before = get (params::ids::fx_space_enabled) > 0.5f;
    press (3);
    // Three pixels, although flagged as a drag, are too few to start a reorder, so the release
    // still counts as a click.
    dragTo (3, pressedAt.x + 3.0f);
    releaseAt (3, { pressedAt.x + 3.0f, pressedAt.y });

    EXPECT_NE (get (params::ids::fx_space_enabled) > 0.5f, before);
    EXPECT_EQ (get (params::ids::fx_chain_order), 0.0f);
    EXPECT_EQ (panel.getDraggedEffect(), -1);
}
} // namespace
} // namespace nalvo
