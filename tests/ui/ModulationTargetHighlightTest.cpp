/*
 * Checks how a highlight dims an editor's widgets, apart from the targets the selected modulation
 * source can reach, and how it puts everything back. The fixture builds a small widget tree under
 * one host and attaches the highlight to it. Tests then mark the tree through show(), read the
 * outcome through isDimmed() and undo it with hideHighlight() or the destructor. Marks are
 * component properties and label colours, so restoring is checked by comparing those. Tests that
 * change the tree or the selection while it is shown pump the message queue before they look.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KitTestSupport.h"
#include "support/ParameterHost.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/PanelFrame.h"
#include "ui/modulation/ModulationTargetBinding.h"
#include "ui/modulation/ModulationTargetHighlight.h"

namespace nalvo
{
namespace
{
using namespace test;

const juce::Identifier& muted = nalvoui::discoveryMutedProperty;

/** An editor stand-in: widgets for target 13 (magnify, not grain-level) and 15 (fracture pitch,
    grain-level), a stand-in tagged only for discovery, one tagged both ways, labels with and
    without their own colour, and the Mod Engine panel with a label inside. */
struct HighlightTest : ::testing::Test
{
    HighlightTest()
    {
        // The host starts with the property present and false, whereas the widgets start without
        // it. Restoring therefore means two things: writing false back here and removing the
        // property there.
        host.getProperties().set (muted, false);   // as the editor does
        magnify.getProperties().set (modulationTargetIndexProperty, 13);
        pitch.getProperties().set (modulationTargetIndexProperty, 15);
        standIn.getProperties().set (modulationDiscoveryTargetIndexProperty, 13);
        both.getProperties().set (modulationTargetIndexProperty, 15);
        // The two indices differ in kind, so a source that reaches grain-level targets alone shows
        // which of them decides.
        both.getProperties().set (modulationDiscoveryTargetIndexProperty, 13);
        outOfRange.getProperties().set (modulationTargetIndexProperty, 500);
        ownColourLabel.setColour (juce::Label::textColourId, juce::Colours::red);

        for (auto* c : std::initializer_list<juce::Component*> { &magnify, &pitch, &standIn, &both, &outOfRange, &plainLabel,
                                                                 &ownColourLabel, &modEngine })
            host.addAndMakeVisible (c);

        modEngine.addAndMakeVisible (panelLabel);
        pitch.addAndMakeVisible (labelInLitWidget);

        host.addChildComponent (highlight);
        highlight.attachTo (host);
    }

    // Enters the shown state by hand, without a held Ctrl key or any waiting, so the marks are in
    // place when it returns.
    void show()
    {
        highlight.shown = true;
        highlight.applyHighlight();
        highlight.setVisible (true);
    }

    // Asks the theme for the effective colour instead of reading the property, so the outcome
    // counts and not where the mark sits. White is the probe: any other colour coming back means
    // dimmed.
    static bool isDimmed (const juce::Component& c)
    {
        return nalvoui::neutralColourFor (&c, juce::Colours::white) != juce::Colours::white;
    }

    ParameterHost parameterHost;
    ModulationModel model { parameterHost.parameters, parameterHost.undoManager };
    ModulationSelection selection;
    juce::Component host, magnify, pitch, standIn, both, outOfRange;
    juce::Label plainLabel, ownColourLabel, panelLabel, labelInLitWidget;
    PanelFrame modEngine { "ModEnginePanel" };
    // Declared last so that it is destroyed first: its destructor restores the components above,
    // which must still exist then.
    ModulationTargetHighlight highlight { model, selection };
};

TEST_F (HighlightTest, StartsHiddenAndClickThrough)
{
    EXPECT_FALSE (highlight.isVisible());
    EXPECT_FALSE (highlight.shown);
    EXPECT_EQ (highlight.ctrlHeldSince, -1.0);
    bool self = true, children = true;
    highlight.getInterceptsMouseClicks (self, children);
    EXPECT_FALSE (self);
    EXPECT_FALSE (children);
}

TEST_F (HighlightTest, APlainSourceLightsEveryTargetAndTheModEnginePanel)
{
    show();   // slot 6: the default random modulator

    EXPECT_TRUE ((bool) host.getProperties()[muted]);

    for (auto* c : std::initializer_list<juce::Component*> { &magnify, &pitch, &standIn, &both, &modEngine, &labelInLitWidget, &panelLabel })
        EXPECT_FALSE (isDimmed (*c)) << c->getName();

    EXPECT_TRUE (isDimmed (outOfRange));
    // A label outside the lit areas gets a text colour override, seen by comparing it with a fresh
    // label. The two labels inside lit parents must have none.
    EXPECT_NE (plainLabel.findColour (juce::Label::textColourId), juce::Label().findColour (juce::Label::textColourId));
    EXPECT_EQ (panelLabel.isColourSpecified (juce::Label::textColourId), false);
    EXPECT_EQ (labelInLitWidget.isColourSpecified (juce::Label::textColourId), false);
}

TEST_F (HighlightTest, AnEvolvingSourceLightsOnlyGrainLevelTargets)
{
    // The default source lights both kinds of target, so a modulator of type 4 is needed to tell
    // them apart.
    const auto slot = model.addModulatorOfType (4);
    ASSERT_TRUE (slot.has_value());
    selection.setSelectedSource (*slot);
    show();

    EXPECT_TRUE (isDimmed (magnify));
    EXPECT_TRUE (isDimmed (standIn));
    EXPECT_FALSE (isDimmed (pitch));
    EXPECT_FALSE (isDimmed (both));   // its own target index wins
    EXPECT_FALSE (isDimmed (modEngine));
}

TEST_F (HighlightTest, WithoutASourceOnlyTheModEnginePanelStaysLit)
{
    // With an empty selection no target index qualifies, while the panel's mark does not depend on
    // the selection.
    selection.setSelectedSource (std::nullopt);
    show();

    EXPECT_TRUE (isDimmed (magnify));
    EXPECT_TRUE (isDimmed (pitch));
    EXPECT_FALSE (isDimmed (modEngine));
}

TEST_F (HighlightTest, HidingPutsEveryPropertyAndColourBack)
{
    const auto plainBefore = plainLabel.findColour (juce::Label::textColourId);
    show();
    highlight.hideHighlight();

    EXPECT_FALSE (highlight.isVisible());
    EXPECT_FALSE (highlight.shown);
    EXPECT_EQ (host.getProperties()[muted], juce::var (false));

    for (auto* c : std::initializer_list<juce::Component*> { &magnify, &pitch, &standIn, &both, &modEngine, &outOfRange })
        EXPECT_FALSE (c->getProperties().contains (muted));

    // An override equal to the old colour would not do, because the label would stop following its
    // look-and-feel. The override has to be gone, whereas ownColourLabel gets its red back.
    EXPECT_FALSE (plainLabel.isColourSpecified (juce::Label::textColourId));
    EXPECT_EQ (plainLabel.findColour (juce::Label::textColourId), plainBefore);
    EXPECT_EQ (ownColourLabel.findColour (juce::Label::textColourId), juce::Colours::red);
}

TEST_F (HighlightTest, ReApplyingDoesNotStackMarks)
{
    show();
    // A repeated call finds the host already muted. Were that true saved as the original value,
    // hiding would put back true instead of false.
    highlight.applyHighlight();
    highlight.applyHighlight();
    highlight.hideHighlight();

    EXPECT_EQ (host.getProperties()[muted], juce::var (false));
    EXPECT_EQ (ownColourLabel.findColour (juce::Label::textColourId), juce::Colours::red);
}

TEST_F (HighlightTest, AHostThatIsItselfLitGetsItsOwnValueBack)
{
    // The host now has two roles, muted root and lit target, for the same property. What must come
    // back is the value from before the first write.
    host.getProperties().set (modulationTargetIndexProperty, 15);
    show();
    highlight.hideHighlight();
    EXPECT_EQ (host.getProperties()[muted], juce::var (false));
}

TEST_F (HighlightTest, APressWithCtrlHidesAndSuppresses)
{
    show();
    // The highlight lets clicks through, so the press is one made on a widget and handed to the
    // handler directly.
    highlight.mouseDown (mouseEvent (magnify, {}, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier
                                                                     | juce::ModifierKeys::ctrlModifier)));
    EXPECT_FALSE (highlight.shown);
    EXPECT_TRUE (highlight.clickSuppressed);
    EXPECT_FALSE (magnify.getProperties().contains (muted));

    // Cleared by hand, since the flag left by the Ctrl press would otherwise hide whether a plain
    // press sets it.
    highlight.clickSuppressed = false;
    show();
    highlight.mouseDown (mouseEvent (magnify, {}, leftButton));
    EXPECT_FALSE (highlight.shown);
    EXPECT_FALSE (highlight.clickSuppressed);
}

TEST_F (HighlightTest, ChildrenAddedWhileShownAreMarkedOnTheNextTurn)
{
    show();
    juce::Component late;
    late.getProperties().set (modulationTargetIndexProperty, 15);
    host.addAndMakeVisible (late);
    // Marking new children is deferred to the message queue. Waiting for the property itself also
    // gives the check after hiding something to prove removed.
    pumpMessagesUntil ([&] { return late.getProperties().contains (muted); });

    EXPECT_FALSE (isDimmed (late));
    highlight.hideHighlight();
    EXPECT_FALSE (late.getProperties().contains (muted));
    host.removeChildComponent (&late);
}

TEST_F (HighlightTest, ChangingTheSourceWhileShownReMarks)
{
    show();
    ASSERT_FALSE (isDimmed (magnify));

    selection.setSelectedSource (*model.addModulatorOfType (4));
    // Source 6 lights magnify and a type 4 source does not, so turning dimmed shows that a new
    // marking pass has run.
    pumpMessagesUntil ([&] { return isDimmed (magnify); });
    EXPECT_TRUE (isDimmed (magnify));
    EXPECT_FALSE (isDimmed (pitch));
}

TEST_F (HighlightTest, ComponentsDeletedWhileMarkedAreSkippedOnRestore)
{
    auto doomed = std::make_unique<juce::Label>();
    host.addAndMakeVisible (*doomed);
    show();
    // No messages are pumped between marking and deletion, so hideHighlight() comes to a component
    // that is already gone and has to recognise that.
    doomed.reset();
    highlight.hideHighlight();
    EXPECT_EQ (host.getProperties()[muted], juce::var (false));
}

TEST_F (HighlightTest, DestroyingTheHighlightRestoresEverything)
{
    {
        // A second highlight on the same host gives a scope that can end while the widgets live
        // on. It is destroyed while shown, with no call to hideHighlight().
        ModulationTargetHighlight second (model, selection);
        second.attachTo (host);
        second.shown = true;
        second.applyHighlight();
        ASSERT_TRUE ((bool) host.getProperties()[muted]);
    }

    EXPECT_EQ (host.getProperties()[muted], juce::var (false));
    EXPECT_FALSE (magnify.getProperties().contains (muted));
}

// A bound index takes precedence even when it is invalid: { 114, 7 } yields nothing instead of
// falling back to 7. Whole doubles count, so 12.0 gives 12, while 3.5, NaN and the text "12" are
// refused rather than rounded or converted.
TEST (HighlightTargets, OnlyWholeIndicesOfTheCatalogueCount)
{
    struct Case
    {
        juce::var bound, standIn;
        std::optional<ModulationTarget> expected;
    };

    const Case cases[] = {
        { 5, {}, 5 },
        { {}, 7, 7 },
        { 5, 7, 5 },
        { 114, 7, std::nullopt },
        { -1, {}, std::nullopt },
        { 3.5, {}, std::nullopt },
        { 12.0, {}, 12 },
        { std::numeric_limits<double>::quiet_NaN(), {}, std::nullopt },
        { "12", {}, std::nullopt },
    };

    for (const auto& c : cases)
    {
        juce::Component component;

        // Storing a void value would still create the property, so it is skipped to keep an absent
        // index truly absent.
        if (! c.bound.isVoid())
            component.getProperties().set (modulationTargetIndexProperty, c.bound);

        if (! c.standIn.isVoid())
            component.getProperties().set (modulationDiscoveryTargetIndexProperty, c.standIn);

        EXPECT_EQ (ModulationTargetHighlight::targetOf (component), c.expected) << c.bound.toString();
    }
}
} // namespace
} // namespace nalvo
