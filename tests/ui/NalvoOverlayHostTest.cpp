/*
 * Exercises an overlay host that covers an owning component, disables the controls beneath and
 * undoes both on closing. Overlays are created with `new`, handed over through `show` and deleted
 * by the host, so several tests watch a deletion counter instead of the pointers. Closing a shown
 * overlay hides it at once, but its removal, the restored flags and the completion wait for the
 * message loop, which is why the checks on them come after pumping. The last two tests build
 * owners of their own in place of the fixture.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "ui/kit/NalvoOverlayHost.h"

namespace nalvo
{
namespace
{
using test::pumpMessages;
using test::pumpMessagesUntil;

// Heap instances belong to the host once shown. The destructor writes to the counter, so the
// counter must outlive the overlay.
struct Overlay : NalvoFullWidthOverlay
{
    explicit Overlay (int* deletions = nullptr) : deleted (deletions) { setWantsKeyboardFocus (true); }
    ~Overlay() override
    {
        if (deleted != nullptr)
            ++*deleted;
    }
    int* deleted;
};

/** An editor with three controls, the middle one disabled beforehand; `panel` holds `deep`. */
struct OverlayHostTest : ::testing::Test
{
    OverlayHostTest()
    {
        for (auto* child : { &a, &b, &panel })
            editor.addAndMakeVisible (child);
        panel.addAndMakeVisible (deep);
        // One flag differs beforehand, so a close that simply enabled every child would be caught.
        b.setEnabled (false);
    }

    test::StubProcessor processor;
    test::StubEditor editor { processor };
    // Declared after the editor, so these are destroyed first and detach themselves from a parent
    // that still exists.
    juce::Component a, b, panel, deep;
};

TEST_F (OverlayHostTest, ShowsOverTheEditorAndRestoresEnabledFlags)
{
    int deletions = 0;
    auto* overlay = new Overlay (&deletions);
    NalvoOverlayHost::show (overlay, deep); // any component inside the editor finds the editor

    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), overlay);
    EXPECT_EQ (overlay->getParentComponent(), &editor);
    EXPECT_TRUE (overlay->isShown());
    EXPECT_TRUE (overlay->isVisible());
    // The overlay is laid out at 914 x 685 and a transform scales it to the owner, here by 2.
    EXPECT_EQ (overlay->getBounds(), juce::Rectangle<int> (0, 0, 914, 685));
    EXPECT_FLOAT_EQ (overlay->getTransform().mat00, 2.0f);
    EXPECT_FLOAT_EQ (overlay->getTransform().mat11, 2.0f);
    EXPECT_EQ (editor.getIndexOfChildComponent (overlay), editor.getNumChildComponents() - 1);

    auto* host = NalvoOverlayHost::findIn (editor);
    ASSERT_NE (host, nullptr);
    // The host is itself a child of the editor, but it stays invisible and is exempt from the
    // disabling.
    EXPECT_FALSE (host->isVisible());
    EXPECT_TRUE (host->isEnabled());
    for (auto* child : { &a, &b, &panel })
        EXPECT_FALSE (child->isEnabled());

    // A child added while the overlay is open is neither disabled nor restored.
    juce::Component late;
    editor.addAndMakeVisible (late);
    late.setEnabled (false);

    bool closed = false;
    overlay->close ([&closed] { closed = true; });
    EXPECT_FALSE (overlay->isShown());
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_FALSE (closed); // removal waits for a later turn of the message loop
    EXPECT_EQ (deletions, 0);

    pumpMessagesUntil ([&] { return closed; });
    EXPECT_TRUE (closed);
    EXPECT_EQ (deletions, 1);
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), nullptr);
    EXPECT_EQ (NalvoOverlayHost::findIn (editor), host); // the host stays, empty
    EXPECT_TRUE (a.isEnabled());
    EXPECT_FALSE (b.isEnabled());
    EXPECT_TRUE (panel.isEnabled());
    EXPECT_FALSE (late.isEnabled());
    editor.removeChildComponent (&late);
}

TEST_F (OverlayHostTest, SecondOverlayCoversTheFirstUntilDismissed)
{
    int deletions = 0;
    auto* first = new Overlay (&deletions);
    auto* second = new Overlay (&deletions);
    NalvoOverlayHost::show (first, a);
    NalvoOverlayHost::show (second, editor);

    // Being covered only hides an overlay. It still counts as shown, because it returns when the
    // upper one goes.
    EXPECT_FALSE (first->isVisible());
    EXPECT_TRUE (first->isShown());
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), second);

    int completions = 0;
    second->close ([&completions] { ++completions; });
    second->close ([&completions] { completions += 100; }); // already dismissed: discarded
    pumpMessagesUntil ([&] { return deletions == 1; });
    // A further pump lets a stray second completion arrive before the count is checked; it would
    // make the count 101.
    pumpMessages();
    EXPECT_EQ (completions, 1);
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), first);
    EXPECT_TRUE (first->isVisible());
    EXPECT_FALSE (a.isEnabled()); // siblings come back only with the last overlay

    first->close ({});
    pumpMessagesUntil ([&] { return deletions == 2; });
    EXPECT_TRUE (a.isEnabled());
}

TEST_F (OverlayHostTest, RemovalDuringACompletionMayOpenTheNext)
{
    Overlay* next = nullptr;
    auto* first = new Overlay();
    NalvoOverlayHost::show (first, editor);
    first->close ([&]
    {
        // The first is already gone; the siblings were restored before this runs.
        EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), nullptr);
        EXPECT_TRUE (a.isEnabled());
        // Opening here records the flags afresh. If the siblings had not been restored yet, `a`
        // would be recorded as disabled and stay so after `next` closes.
        next = new Overlay();
        NalvoOverlayHost::show (next, editor);
    });
    pumpMessagesUntil ([&] { return next != nullptr; });
    ASSERT_NE (next, nullptr);
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), next);
    EXPECT_FALSE (a.isEnabled());
    EXPECT_FALSE (b.isEnabled());

    next->close ({});
    pumpMessagesUntil ([&] { return NalvoOverlayHost::findTopOverlay (editor) == nullptr; });
    EXPECT_TRUE (a.isEnabled());
    EXPECT_FALSE (b.isEnabled()); // disabled before any overlay opened
}

TEST_F (OverlayHostTest, NeverShownOverlayCompletesAtOnce)
{
    // Lives on the stack, since no host takes it over; closing must therefore not delete it.
    Overlay loose;
    bool done = false;
    loose.close ([&done] { done = true; });
    EXPECT_TRUE (done);
    loose.close ({}); // no completion: nothing to call
}

TEST_F (OverlayHostTest, OverlayFromInsideAnOverlayNests)
{
    auto* outer = new Overlay();
    NalvoOverlayHost::show (outer, editor);
    juce::TextButton inside;
    outer->addAndMakeVisible (inside);

    auto* inner = new Overlay();
    // The enclosing overlay becomes the owner and gets a host of its own. `inner` thus disables
    // the children of `outer` but does not hide `outer`, as stacking both on the editor would.
    NalvoOverlayHost::show (inner, inside);
    EXPECT_EQ (inner->getParentComponent(), outer);
    EXPECT_FLOAT_EQ (inner->getTransform().mat00, 1.0f); // scaled 1 relative to the outer overlay
    EXPECT_FALSE (inside.isEnabled());
    EXPECT_TRUE (outer->isVisible());
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), outer);
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (*outer), inner);

    bool closed = false;
    inner->close ([&closed] { closed = true; });
    pumpMessagesUntil ([&] { return closed; });
    EXPECT_TRUE (inside.isEnabled());
    EXPECT_FALSE (a.isEnabled()); // the editor's controls stay covered by the outer overlay

    // The button belongs to this test body, so it is detached before the host deletes `outer`.
    outer->removeChildComponent (&inside);
    outer->close ({});
    pumpMessagesUntil ([&] { return NalvoOverlayHost::findTopOverlay (editor) == nullptr; });
    EXPECT_TRUE (a.isEnabled());
}

TEST (OverlayHostOwnerTest, WithoutAnEditorTheAnchorOwnsTheHost)
{
    juce::Component window, anchor;
    window.setSize (914, 685);
    anchor.setSize (457, 400);
    window.addAndMakeVisible (anchor);

    auto* overlay = new Overlay();
    NalvoOverlayHost::show (overlay, anchor);
    EXPECT_EQ (overlay->getParentComponent(), &anchor);
    // The scale is the ratio of widths, 457 / 914 = 0.5; the heights would give 400 / 685, about
    // 0.58.
    EXPECT_FLOAT_EQ (overlay->getTransform().mat00, 0.5f);
    EXPECT_EQ (NalvoOverlayHost::findIn (window), nullptr);

    bool closed = false;
    overlay->close ([&closed] { closed = true; });
    pumpMessagesUntil ([&] { return closed; });
    EXPECT_TRUE (closed);
}

TEST (OverlayHostOwnerTest, DeletingTheOwnerDeletesOverlaysAndRunsNoCompletion)
{
    int deletions = 0;
    bool completed = false;
    {
        test::StubProcessor processor;
        auto editor = std::make_unique<test::StubEditor> (processor);
        NalvoOverlayHost::show (new Overlay (&deletions), *editor);
        auto* two = new Overlay (&deletions);
        NalvoOverlayHost::show (two, *editor);
        two->close ([&completed] { completed = true; }); // still pending when the editor goes
    }
    // Both are gone without any pumping: the overlays die with their owner, including the one
    // already closing.
    EXPECT_EQ (deletions, 2);
    // Gives the pending removal its turn; with the owner gone it must not run the completion.
    pumpMessages();
    EXPECT_FALSE (completed);
}
} // namespace
} // namespace nalvo
