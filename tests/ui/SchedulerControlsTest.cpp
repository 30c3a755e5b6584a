/*
 * Checks that the scheduler's switches, knobs and readouts stay in step with the host's parameters
 * in both directions. The controls know no parameters themselves: JUCE attachments tie the
 * parameters to the two knobs and to hidden combo boxes and toggles, and the visible switches work
 * through those. Tests therefore act on one end, a switch or a parameter, and read the other. Two
 * switches combine several parameters: the last mode entry is a flag of its own beside the stored
 * mode, and the timing switch stands for the sync flag together with the quantise choice.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "ui/editor/SchedulerControls.h"

namespace nalvo
{
namespace
{
using namespace test;

/** The controls on the real parameter tree, attached as the editor attaches them. */
struct SchedulerControlsTest : ::testing::Test
{
    // The layout test's expected bounds hold for this size.
    SchedulerControlsTest() { controls->setSize (200, 70); }

    ~SchedulerControlsTest() override
    {
        // A menu left open by a failed test is closed and its answer delivered while the controls
        // still exist, so it cannot reach into the next test.
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
    }

    juce::RangedAudioParameter& param (const char* id) { return host.parameter (id); }

    /** Sets a parameter as the host does, outside any gesture of ours. */
    void hostSets (const char* id, float normalised) { param (id).setValueNotifyingHost (normalised); }

    void hostSetsChoice (const char* id, int index)
    {
        // Parameters carry values from 0 to 1, so an index has to be converted first. choiceOf
        // goes the other way and rounds, because the float may not come back as a whole number.
        auto& p = param (id);
        hostSets (id, p.convertTo0to1 ((float) index));
    }

    int choiceOf (const char* id) { return juce::roundToInt (param (id).convertFrom0to1 (param (id).getValue())); }
    bool flagOf (const char* id) { return param (id).getValue() >= 0.5f; }

    // Members are destroyed in reverse order: the attachments let go first, then the controls,
    // then the parameters. An attachment moved above either of its two ends would outlive it.
    ParameterHost host;
    std::unique_ptr<SchedulerControls> controls = std::make_unique<SchedulerControls>();
    juce::SliderParameterAttachment density { param ("fracture_density"), controls->densityKnob.slider };
    juce::SliderParameterAttachment character { param ("scheduler_character"), controls->characterKnob.slider };
    juce::ComboBoxParameterAttachment mode { param ("scheduler_mode"), controls->modeBox };
    juce::ComboBoxParameterAttachment quantize { param ("scheduler_quantize"), controls->quantizeBox };
    juce::ButtonParameterAttachment sync { param ("spawn_sync_mode"), controls->syncToggle };
    juce::ButtonParameterAttachment single { param ("scheduler_single"), controls->singleToggle };
};

TEST_F (SchedulerControlsTest, StartsOnTheDefaultsWithHiddenParameterControls)
{
    EXPECT_EQ (controls->getName(), "Grain scheduler");
    EXPECT_EQ (controls->modeSwitch.getSelectedIndex(), 0);
    EXPECT_EQ (controls->timingSwitch.getSelectedIndex(), 0);
    EXPECT_TRUE (controls->timingSwitch.isActive());
    EXPECT_EQ (controls->densityValue.getText(), "8.0 Hz");
    EXPECT_EQ (controls->characterValue.getText(), "100%");
    EXPECT_EQ (controls->characterKnob.getLabel(), "Chance");
    EXPECT_TRUE (controls->modeSwitch.usesCutoutStyle());
    EXPECT_TRUE (controls->timingSwitch.usesCutoutStyle());
    EXPECT_FALSE (controls->densityValue.isFrameVisible());
    EXPECT_FALSE (controls->characterValue.isFrameVisible());

    // These only carry the attachments. They stay children of the controls but are not shown,
    // since the switches take the user's clicks.
    for (auto* hidden : std::initializer_list<juce::Component*> { &controls->modeBox, &controls->quantizeBox,
                                                                  &controls->syncToggle, &controls->singleToggle })
    {
        EXPECT_EQ (hidden->getParentComponent(), controls.get());
        EXPECT_FALSE (hidden->isVisible());
    }

    // The readouts light up with their knobs' modulation targets.
    EXPECT_EQ ((int) controls->densityValue.getProperties()["modulationDiscoveryTargetIndex"], 68);
    EXPECT_EQ ((int) controls->characterValue.getProperties()["modulationDiscoveryTargetIndex"], 69);
}

TEST_F (SchedulerControlsTest, KnobsAreSmallUnlabelledAndReturnToTheCentre)
{
    for (auto* knob : { &controls->densityKnob, &controls->characterKnob })
    {
        EXPECT_EQ (knob->getSizeClass(), 0);
        EXPECT_EQ (knob->getPlacement(), 4);
        EXPECT_EQ (knob->getLabelPosition(), 2);
        EXPECT_TRUE (knob->slider.isDoubleClickReturnEnabled());
        // For the character knob the centre is a full chance without scatter, the point where its
        // two halves meet.
        EXPECT_EQ (knob->slider.getDoubleClickReturnValue(), 0.5);
        EXPECT_FALSE (knob->slider.getTooltip().isEmpty()) << "the tip sits on the slider that takes the mouse";
    }
}

TEST_F (SchedulerControlsTest, SingleKeepsTheStoredModeAndAnotherModeLeavesSingle)
{
    controls->modeSwitch.selectIndex (2);   // CHAIN
    EXPECT_EQ (choiceOf ("scheduler_mode"), 2);

    controls->modeSwitch.selectIndex (4);   // SINGLE
    EXPECT_TRUE (flagOf ("scheduler_single"));
    // SINGLE is a flag beside the mode and does not overwrite it, so CHAIN is still stored
    // underneath.
    EXPECT_EQ (choiceOf ("scheduler_mode"), 2);
    EXPECT_EQ (controls->modeSwitch.getSelectedIndex(), 4);

    controls->modeSwitch.selectIndex (1);   // CLOUD
    // Leaving SINGLE this way takes two writes, clearing the flag and storing the new mode. With
    // the first one missing the switch would stay on 4.
    EXPECT_FALSE (flagOf ("scheduler_single"));
    EXPECT_EQ (choiceOf ("scheduler_mode"), 1);
    EXPECT_EQ (controls->modeSwitch.getSelectedIndex(), 1);
}

TEST_F (SchedulerControlsTest, SingleDisablesAndDimsTheKnobsAndTiming)
{
    controls->modeSwitch.selectIndex (4);

    EXPECT_FALSE (controls->densityKnob.isEnabled());
    EXPECT_FALSE (controls->characterKnob.isEnabled());
    // SINGLE takes the timing switch out of use altogether, while a mode such as WEAVE only shows
    // it as inactive.
    EXPECT_FALSE (controls->timingSwitch.isEnabled());
    EXPECT_FALSE (controls->timingSwitch.isActive());

    for (auto* c : std::initializer_list<juce::Component*> { &controls->densityKnob, &controls->characterKnob,
                                                             &controls->densityValue, &controls->characterValue })
        EXPECT_NEAR (c->getAlpha(), 0.34f, 1.0f / 255.0f) << "component alpha is kept as a byte";

    controls->modeSwitch.selectIndex (0);
    EXPECT_TRUE (controls->densityKnob.isEnabled());
    EXPECT_TRUE (controls->timingSwitch.isActive());
    EXPECT_FLOAT_EQ (controls->densityValue.getAlpha(), 1.0f);
}

TEST_F (SchedulerControlsTest, TimingIsActiveOnlyForTheClock)
{
    controls->modeSwitch.selectIndex (3);   // WEAVE
    EXPECT_FALSE (controls->timingSwitch.isActive());
    EXPECT_TRUE (controls->timingSwitch.isEnabled()) << "still usable, only shown inactive";
}

TEST_F (SchedulerControlsTest, TimingChoicesWriteQuantiseAndSyncAsCompleteChanges)
{
    struct Case { int timing; int quantize; bool sync; };

    // The switch and the parameter number their entries differently: timing 3 is quantise 1 and
    // timing 2 is quantise 2. Timings 0 and 1 share quantise 0 and differ only in the sync flag.
    // The last case goes from 0 back to 3, where both parameters have to change together.
    for (auto c : { Case { 3, 1, true }, Case { 2, 2, true }, Case { 1, 0, true }, Case { 0, 0, false }, Case { 3, 1, true } })
    {
        // Made anew for each case, so it counts the gestures of one choice only.
        GestureCounter quantizeChanges (param ("scheduler_quantize"));
        controls->timingSwitch.selectIndex (c.timing);
        EXPECT_EQ (choiceOf ("scheduler_quantize"), c.quantize) << "timing " << c.timing;
        EXPECT_EQ (flagOf ("spawn_sync_mode"), c.sync) << "timing " << c.timing;
        EXPECT_EQ (controls->timingSwitch.getSelectedIndex(), c.timing);
        // Holds with no gesture at all as well, as when going from timing 1 to 0 leaves the
        // quantise choice at 0. What must not happen is a gesture that is begun and never ended.
        EXPECT_EQ (quantizeChanges.begins, quantizeChanges.ends);
    }
}

TEST_F (SchedulerControlsTest, DensityReadoutFollowsTheMode)
{
    struct Case { int mode; bool sync; int quantize; float density; const char* text; };

    // Mode 0 shows a note length when synced and a rate in Hz when free, where the quantise choice
    // is ignored. Modes 1 and 3 show a multiplier, with two decimals below 1 and one from there
    // on. Mode 2 shows the density as a percentage whether synced or not.
    const Case cases[] {
        { 0, true, 2, 0.5f, "1/4T" },   { 0, true, 0, 0.0f, "2 BARS" }, { 0, true, 1, 1.0f, "1/32D" },
        { 0, true, 0, 0.7f, "1/8" },    { 0, false, 0, 0.0f, "0.5 Hz" }, { 0, false, 2, 1.0f, "50.0 Hz" },
        { 1, false, 0, 0.0f, "0.25x" }, { 1, true, 0, 1.0f, "64.0x" },  { 3, false, 0, 0.5f, "1.0x" },
        { 3, false, 0, 0.25f, "0.50x" }, { 2, true, 0, 0.37f, "37%" },   { 2, false, 0, 1.0f, "100%" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SchedulerControls::densityText (c.mode, c.sync, c.quantize, c.density), juce::String (c.text))
            << "mode " << c.mode << " sync " << c.sync << " quantize " << c.quantize << " density " << c.density;
}

TEST_F (SchedulerControlsTest, CharacterReadoutShowsChanceOrScatter)
{
    struct Case { float character; const char* text; const char* label; };

    // The knob is split at 0.5. Up to there the chance is twice the value, 0.25 giving 50%; above
    // it the scatter is twice the excess, 0.75 giving (0.75 - 0.5) * 2 = 50%. The centre itself
    // still counts as Chance.
    for (auto c : { Case { 0.75f, "S 50%", "Scatter" }, Case { 0.25f, "50%", "Chance" }, Case { 0.5f, "100%", "Chance" },
                    Case { 1.0f, "S 100%", "Scatter" }, Case { 0.0f, "0%", "Chance" } })
    {
        hostSets ("scheduler_character", c.character);
        EXPECT_EQ (controls->characterValue.getText(), juce::String (c.text)) << c.character;
        EXPECT_EQ (controls->characterKnob.getLabel(), juce::String (c.label)) << c.character;
    }
}

TEST_F (SchedulerControlsTest, ReadoutsFollowTheParameters)
{
    hostSetsChoice ("scheduler_mode", 0);
    hostSets ("spawn_sync_mode", 1.0f);
    hostSetsChoice ("scheduler_quantize", 2);
    hostSets ("fracture_density", 0.5f);
    EXPECT_EQ (controls->densityValue.getText(), "1/4T");
    EXPECT_EQ (controls->timingSwitch.getSelectedIndex(), 2);

    hostSets ("spawn_sync_mode", 0.0f);
    hostSets ("fracture_density", 1.0f);
    // The quantise choice is still 2 here. With sync off it affects neither the readout nor the
    // timing switch.
    EXPECT_EQ (controls->densityValue.getText(), "50.0 Hz");
    EXPECT_EQ (controls->timingSwitch.getSelectedIndex(), 0);

    hostSetsChoice ("scheduler_mode", 1);
    hostSets ("fracture_density", 0.0f);
    EXPECT_EQ (controls->densityValue.getText(), "0.25x");
}

TEST_F (SchedulerControlsTest, HostChangesMoveTheSwitchesWithoutWritingBack)
{
    // Each counter watches one parameter, so a write to the wrong parameter would show up as well.
    GestureCounter modeChanges (param ("scheduler_mode"));
    GestureCounter singleChanges (param ("scheduler_single"));
    GestureCounter syncChanges (param ("spawn_sync_mode"));
    GestureCounter quantizeChanges (param ("scheduler_quantize"));

    hostSetsChoice ("scheduler_mode", 2);
    EXPECT_EQ (controls->modeSwitch.getSelectedIndex(), 2);
    // The host's change moves the hidden box and then the switch. If the switch treated that as a
    // choice by the user, it would write the parameter again and a second change would be counted.
    EXPECT_EQ (modeChanges.changes, 1) << "only the host's own change";
    EXPECT_EQ (modeChanges.begins, 0);

    hostSets ("scheduler_single", 1.0f);
    // The flag wins over the stored mode 2 in what the switch displays.
    EXPECT_EQ (controls->modeSwitch.getSelectedIndex(), 4);

    hostSets ("spawn_sync_mode", 1.0f);
    hostSetsChoice ("scheduler_quantize", 1);
    // Quantise 1 appears as timing 3, and only because sync was turned on just before.
    EXPECT_EQ (controls->timingSwitch.getSelectedIndex(), 3);

    // Counted again at the end, since the later changes must not have written to the mode either.
    EXPECT_EQ (modeChanges.changes, 1);
    EXPECT_EQ (singleChanges.changes, 1);
    EXPECT_EQ (syncChanges.changes, 1);
    EXPECT_EQ (quantizeChanges.changes, 1);
    EXPECT_EQ (singleChanges.begins + syncChanges.begins + quantizeChanges.begins, 0);
}

TEST_F (SchedulerControlsTest, TheDivisionMenuPicksTheQuantisationOfASyncedClock)
{
    hostSetsChoice ("scheduler_mode", 0);
    // The menu is offered only while the clock is synced, so this has to come before the click.
    hostSets ("spawn_sync_mode", 1.0f);
    const juce::Point<float> at { 5.0f, 5.0f };
    controls->densityValue.mouseDown (gestureEvent (controls->densityValue, at, right, at));
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    ASSERT_TRUE (chooseOpenMenuItem (3));   // "Triplet"
    // The answer comes through the message loop. The wait ends as soon as the choice has left its
    // default of 0.
    pumpMessagesUntil ([this] { return choiceOf ("scheduler_quantize") != 0; });

    // Menu ids start at 1 because JUCE reports a dismissed menu as 0, so item 3 is quantise index
    // 2.
    EXPECT_EQ (choiceOf ("scheduler_quantize"), 2);
    EXPECT_EQ (controls->timingSwitch.getSelectedIndex(), 2);
    // Only the suffix is checked, because the length in front of it depends on the density.
    EXPECT_TRUE (controls->densityValue.getText().endsWith ("T"));
}

TEST_F (SchedulerControlsTest, TheDivisionMenuIsOnlyOfferedForASyncedClock)
{
    struct Case { int mode; bool sync; bool single; };

    // Each case breaks one condition: the clock is free, the mode is not the clock, or SINGLE is
    // on although the clock is synced.
    for (auto c : { Case { 0, false, false }, Case { 1, true, false }, Case { 0, true, true } })
    {
        hostSetsChoice ("scheduler_mode", c.mode);
        hostSets ("spawn_sync_mode", c.sync ? 1.0f : 0.0f);
        hostSets ("scheduler_single", c.single ? 1.0f : 0.0f);
        // Called directly, so the refusal is tested in the function itself and not in the mouse
        // handling before it.
        controls->showQuantizeMenu();
        pumpMessages();
        EXPECT_EQ (findOpenMenu(), nullptr) << "mode " << c.mode << " sync " << c.sync << " single " << c.single;
        juce::PopupMenu::dismissAllActiveMenus();
    }
}

TEST (SchedulerControlsMenuTest, AMenuAnswerAfterTheControlsAreGoneIsIgnored)
{
    // Built from locals instead of the fixture, because here the controls have to be destroyed in
    // the middle of the test.
    ParameterHost host;
    auto controls = std::make_unique<SchedulerControls>();
    auto mode = std::make_unique<juce::ComboBoxParameterAttachment> (host.parameter ("scheduler_mode"), controls->modeBox);
    auto quantize = std::make_unique<juce::ComboBoxParameterAttachment> (host.parameter ("scheduler_quantize"),
                                                                         controls->quantizeBox);
    auto sync = std::make_unique<juce::ButtonParameterAttachment> (host.parameter ("spawn_sync_mode"), controls->syncToggle);
    // Without sync no menu would open and the test would prove nothing.
    host.parameter ("spawn_sync_mode").setValueNotifyingHost (1.0f);

    controls->showQuantizeMenu();
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    ASSERT_NE (findOpenMenu(), nullptr);

    // The attachments refer to the controls' boxes and toggle, so they go before the controls do.
    // The parameters in `host` stay alive to show whether anything was written.
    sync.reset();
    quantize.reset();
    mode.reset();
    controls.reset();

    // The result is not checked, so the test also holds if no menu is open any more.
    chooseOpenMenuItem (3);
    pumpMessages();
    juce::PopupMenu::dismissAllActiveMenus();
    pumpMessages();
    // 0 is the first quantise entry, the value it had before the menu opened.
    EXPECT_EQ (host.parameter ("scheduler_quantize").getValue(), 0.0f);
}

TEST_F (SchedulerControlsTest, LayoutCentresTheSwitchesBetweenTheKnobs)
{
    // The knobs end at x = 63 and begin again at 137. The switches between them span 68 to 132,
    // which leaves 5 pixels on either side.
    EXPECT_EQ (controls->densityKnob.getBounds(), juce::Rectangle<int> (25, 5, 38, 34));
    EXPECT_EQ (controls->characterKnob.getBounds(), juce::Rectangle<int> (137, 5, 38, 34));
    // The dial centre of a 38 x 34 knob without a label lies 17 down.
    EXPECT_EQ (controls->modeSwitch.getBounds(), juce::Rectangle<int> (68, 10, 64, 12));
    // The dial centres lie at y = 5 + 17 = 22, exactly where the mode switch ends and the timing
    // switch begins.
    EXPECT_EQ (controls->timingSwitch.getBounds(), juce::Rectangle<int> (68, 22, 64, 12));
    // Each readout is centred under its knob: 21 + 23 and 25 + 19 both give 44, and 136 + 20 and
    // 137 + 19 both give 156. A change to one width has to move that readout's left edge too.
    EXPECT_EQ (controls->densityValue.getBounds(), juce::Rectangle<int> (21, 45, 46, 12));
    EXPECT_EQ (controls->characterValue.getBounds(), juce::Rectangle<int> (136, 45, 40, 12));
}
} // namespace
} // namespace nalvo
