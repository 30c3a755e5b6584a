/*
 * Exercises four effect panels in both directions: a parameter is set and the widgets are read, or
 * a widget is worked and the parameters, undo steps and host gestures are read. The fixtures share
 * one base, which adds a flush to FxFixture, and own a panel that uses the fixture's parameters,
 * model and selection. A flush before the action empties the undo history, so that steps() lists
 * just what the test did. The delay panel needs the most care, since switching Sync replaces the
 * time knobs' bindings and makes an open time menu stale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "FxTestSupport.h"
#include "plugin/params/ParameterIds.h"
#include "ui/fx/FxCompressorPanel.h"
#include "ui/fx/FxDelayPanel.h"
#include "ui/fx/FxFilterPanel.h"
#include "ui/fx/FxSpacePanel.h"
#include "ui/modulation/ModulationTargetHighlight.h"

namespace nalvo
{
namespace
{
using namespace test;

constexpr float bypassedAlpha = 87.0f;   // 0.34 of 255, rounded
constexpr float unusedAlpha = 46.0f;     // 0.18 of 255, rounded

struct EffectPanelTest : ::testing::Test, FxFixture
{
    // copyState writes pending parameter values into the state tree. It has to come before the
    // clearing, or those values would reach the tree later and appear as steps of the test.
    void flush()
    {
        (void) parameters.copyState();
        undoManager.clearUndoHistory();
    }

    /** Host-side changes recorded for a panel's bindings. */
    static std::vector<juce::String> boundIds (const std::vector<std::unique_ptr<ModulationTargetBinding>>& bindings)
    {
        std::vector<juce::String> ids;
        for (const auto& b : bindings)
            ids.push_back (getModulationTargetInfo (b->getTarget()).parameterId);
        return ids;
    }
};

//==============================================================================
struct FilterPanelTest : EffectPanelTest
{
    FilterPanelTest() { panel.setBounds (0, 0, 100, 156); flush(); }

    int mode() { return juce::roundToInt (get (params::ids::fx_ladder_mode)); }
    int slope() { return juce::roundToInt (get (params::ids::fx_ladder_slope)); }

    void pressSelector (int y, juce::ModifierKeys mods = leftButton)
    {
        pressedAt = { 10.0f, (float) y };
        selector().mouseDown (gestureEvent (selector(), pressedAt, mods, pressedAt));
    }
    void dragSelector (int y) { selector().mouseDrag (gestureEvent (selector(), { 10.0f, (float) y }, leftButton, pressedAt, 1, true)); }
    void releaseSelector() { selector().mouseUp (gestureEvent (selector(), pressedAt, {}, pressedAt)); }

    FX_FilterModeComponent& selector() { return panel.modeSelector; }

    FX_Filter panel { parameters, &model, &selection };
    juce::Point<float> pressedAt;
};

TEST_F (FilterPanelTest, BypassDimsEverythingButTheToggleAndDriveOffParksTheDriveKnob)
{
    set (params::ids::fx_ladder_enabled, 0.0f);
    set (params::ids::fx_filter_model, 0.0f);
    for (auto* c : std::initializer_list<juce::Component*> { &panel.cutoffKnob, &panel.resonanceKnob, &panel.driveButton,
                                                             &panel.modeSelector })
        EXPECT_EQ (alphaByte (*c), bypassedAlpha) << c->getName();
    EXPECT_EQ (alphaByte (panel.enableToggle), 255.0f);

    set (params::ids::fx_ladder_enabled, 1.0f);
    EXPECT_EQ (alphaByte (panel.cutoffKnob), 255.0f);
    EXPECT_EQ (alphaByte (panel.driveKnob), unusedAlpha);
    EXPECT_FALSE (panel.driveKnob.isEnabled());

    // Drive on selects the Dirty model and frees the knob.
    panel.driveButton.setToggleState (true, juce::sendNotificationSync);
    EXPECT_EQ (get (params::ids::fx_filter_model), 1.0f);
    EXPECT_TRUE (panel.driveKnob.isEnabled());
    EXPECT_EQ (alphaByte (panel.driveKnob), 255.0f);
}

TEST_F (FilterPanelTest, ThePressHeightPicksTheModeAndSlope)
{
    // The rows lie at heights that grow with the index: y 0 gives mode 0, 20 gives 1 and 34 gives
    // 2. A drag past the last row stays on the last mode.
    pressSelector (20);
    EXPECT_EQ (mode(), 1);
    dragSelector (0);
    EXPECT_EQ (mode(), 0);
    dragSelector (34);
    EXPECT_EQ (mode(), 2);
    dragSelector (400);
    EXPECT_EQ (mode(), 2) << "a drag far below keeps LP";
    releaseSelector();
    EXPECT_TRUE (selector().optionButtons[2]->getToggleState());
    EXPECT_FALSE (selector().optionButtons[1]->getToggleState());

    // Halfway between the slope LEDs (45, 55) rounds to the even index.
    pressSelector (50);
    // (50 - 45) / 10 is 0.5 and goes to 0, while 51 gives 0.6 and goes to 1.
    EXPECT_EQ (slope(), 0);
    releaseSelector();
    pressSelector (51);
    EXPECT_EQ (slope(), 1);
    releaseSelector();

    // Between the rows, and Ctrl-presses, do nothing.
    pressSelector (36);
    // y 0 would choose mode 0 if a drag were running, so the unchanged mode shows that a press
    // between the rows starts none.
    dragSelector (0);
    releaseSelector();
    pressSelector (5, leftButton.withFlags (juce::ModifierKeys::ctrlModifier));
    EXPECT_EQ (slope(), 1);
    EXPECT_EQ (mode(), 2);
}

TEST_F (FilterPanelTest, ARightClickOffersTheRowAsAMenu)
{
    pressSelector (36, rightButton);
    EXPECT_EQ (findOpenMenu(), nullptr);

    pressSelector (45, rightButton);
    pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
    // Item ids begin at 1, because a PopupMenu returns 0 when it is dismissed; item 1 is therefore
    // slope 0.
    ASSERT_TRUE (chooseOpenMenuItem (1));
    pumpMessagesUntil ([this] { return slope() == 0; });
    EXPECT_EQ (slope(), 0);
    EXPECT_TRUE (selector().optionButtons[3]->getToggleState());
    juce::PopupMenu::dismissAllActiveMenus();
    pumpMessages();
}

TEST_F (FilterPanelTest, AWidePanelCentresItsColumnAndTheKnobsAreTargets)
{
    panel.setBounds (0, 0, 140, 156);
    EXPECT_EQ (panel.enableToggle.getBounds(), juce::Rectangle<int> (53, 121, 34, 34));
    EXPECT_EQ (panel.cutoffKnob.getBounds(), juce::Rectangle<int> (24, 11, 58, 64));
    EXPECT_EQ (panel.driveButton.getBounds(), juce::Rectangle<int> (75, 101, 38, 14));

    EXPECT_EQ (boundIds (panel.bindings), (std::vector<juce::String> { params::ids::fx_ladder_cutoff,
                                                                        params::ids::fx_ladder_resonance,
                                                                        params::ids::fx_ladder_drive }));
}

//==============================================================================
struct CompressorPanelTest : EffectPanelTest
{
    CompressorPanelTest() { panel.setBounds (0, 0, 96, 156); flush(); }

    FX_Limiter panel { parameters, &model, &selection };
};

TEST_F (CompressorPanelTest, BypassDimsTheControlsButNotTheMeter)
{
    set (params::ids::fx_limiter_enabled, 0.0f);
    for (auto* c : std::initializer_list<juce::Component*> { &panel.ratioKnob, &panel.attackKnob, &panel.releaseKnob,
                                                             &panel.ratioReadout, &panel.autoButton, &panel.peakButton })
        EXPECT_EQ (alphaByte (*c), bypassedAlpha) << c->getName();
    // The meter keeps working while the unit is off: its enable button and a threshold drag can
    // both switch the unit on, as tests below show.
    EXPECT_EQ (alphaByte (panel.meter), 255.0f);

    set (params::ids::fx_limiter_enabled, 1.0f);
    EXPECT_EQ (alphaByte (panel.ratioKnob), 255.0f);
}

TEST_F (CompressorPanelTest, PeakIsModeZeroAndIsUndoable)
{
    set (params::ids::fx_compressor_mode, 1.0f);
    flush();
    EXPECT_FALSE (panel.peakButton.getToggleState());

    // triggerClick posts a message instead of clicking at once, so the loop has to run before the
    // state is read.
    panel.peakButton.triggerClick();
    pumpMessagesUntil ([this] { return panel.peakButton.getToggleState(); });
    EXPECT_EQ (get (params::ids::fx_compressor_mode), 0.0f);

    (void) parameters.copyState();
    // The copyState just before matters: until the new value is in the tree, the undo manager has
    // no step to take back.
    undoManager.undo();
    EXPECT_EQ (get (params::ids::fx_compressor_mode), 1.0f);
    EXPECT_FALSE (panel.peakButton.getToggleState());
}

TEST_F (CompressorPanelTest, TheRatioReadoutShowsOneDecimal)
{
    set (params::ids::fx_limiter_ratio, 2.0f);
    EXPECT_EQ (panel.ratioReadout.getText(), "2.0:1");
    set (params::ids::fx_limiter_ratio, 20.0f);
    EXPECT_EQ (panel.ratioReadout.getText(), "20.0:1");
}

TEST_F (CompressorPanelTest, MeterHandleDragsAreNamedSteps)
{
    panel.meter.beginCeilingGesture();
    panel.meter.setCeilingPosition (0.3f);
    panel.meter.endGestures();
    EXPECT_EQ (steps(), juce::StringArray ("Adjust Compressor Threshold"));

    panel.meter.beginGainGesture();
    panel.meter.setGainPosition (0.8f);
    panel.meter.endGestures();
    // steps() lists the newest step first, and the two handles make separate steps.
    EXPECT_EQ (steps(), juce::StringArray ("Adjust Compressor Input", "Adjust Compressor Threshold"));
    EXPECT_NE (get (params::ids::fx_compressor_input), 0.0f);
}

TEST_F (CompressorPanelTest, ThresholdDragThatSwitchesTheUnitOnIsOneNamedStep)
{
    set (params::ids::fx_limiter_enabled, 0.0f);
    flush();
    const float threshold = get (params::ids::fx_limiter_threshold);
    auto& meter = panel.meter;
    const juce::Point<float> tab { (float) meter.getWidth() * 0.9f, meter.getGeometry().ceilingY };

    // Pressed, then pulled down after the tree's timer had its turn, as a hand would.
    meter.mouseDown (gestureEvent (meter, tab, leftButton, tab));
    // Each pause lets the tree take up values in mid-drag, the moment at which switching on and
    // moving the threshold could fall into two steps.
    pumpMessages (20);
    for (float dy : { 4.0f, 8.0f, 12.0f })
    {
        meter.mouseDrag (gestureEvent (meter, tab.translated (0.0f, dy), leftButton, tab, 1, true));
        pumpMessages (20);
    }
    meter.mouseUp (gestureEvent (meter, tab.translated (0.0f, 12.0f), {}, tab, 1, true));
    EXPECT_EQ (get (params::ids::fx_limiter_enabled), 1.0f);

    EXPECT_EQ (steps(), juce::StringArray ("Adjust Compressor Threshold"));
    undoManager.undo();
    EXPECT_EQ (get (params::ids::fx_limiter_threshold), threshold);
    EXPECT_EQ (get (params::ids::fx_limiter_enabled), 0.0f);
}

TEST_F (CompressorPanelTest, TheMetersEnableButtonAndTheToggleShareOneParameter)
{
    const bool before = get (params::ids::fx_limiter_enabled) > 0.5f;
    panel.meter.enableButton.setToggleState (! before, juce::sendNotificationSync);
    EXPECT_EQ (get (params::ids::fx_limiter_enabled) > 0.5f, ! before);
    EXPECT_EQ (panel.enableToggle.getToggleState(), ! before);

    panel.enableToggle.setToggleState (before, juce::sendNotificationSync);
    EXPECT_EQ (panel.meter.enableButton.getToggleState(), before);
    EXPECT_EQ (boundIds (panel.bindings), (std::vector<juce::String> { params::ids::fx_limiter_ratio,
                                                                        params::ids::fx_limiter_attack,
                                                                        params::ids::fx_limiter_release }));
}

//==============================================================================
struct DelayPanelTest : EffectPanelTest
{
    DelayPanelTest()
    {
        // Sync on and Link off is the starting point that several delay tests rely on; both are
        // set before the flush so that they leave no undo step.
        set (params::ids::fx_delay_sync, 1.0f);
        set (params::ids::fx_delay_link, 0.0f);
        panel.setBounds (0, 0, 100, 156);
        flush();
    }

    // A component without the property yields a void var, which converts to 0.
    int discoveryTarget (const juce::Component& c) { return (int) c.getProperties()[modulationDiscoveryTargetIndexProperty]; }

    FX_Delay panel { parameters, &model, &selection };
};

TEST_F (DelayPanelTest, SyncRebindsTheTimeKnobs)
{
    // The millisecond and the division times are separate parameters. 250 is stored while Sync is
    // on and shows up when Sync goes off; the right division of 4 comes back as 1/8 when Sync
    // returns.
    set (params::ids::fx_delay_time_left_ms, 250.0f);
    set (params::ids::fx_delay_time_right, 4.0f);
    EXPECT_EQ (panel.timeReadoutRight.getText(), "1/8");
    // The readout names its modulation target by index: 92 for the left division, and 111 and 112
    // for the millisecond times after the switch.
    EXPECT_EQ (discoveryTarget (panel.timeReadoutLeft), 92);

    set (params::ids::fx_delay_sync, 0.0f);
    EXPECT_EQ (panel.timeReadoutLeft.getText(), "250 ms");
    EXPECT_TRUE (panel.timeKnobLeft.slider.getTooltip().startsWith ("Delay time in milliseconds"));
    EXPECT_EQ (discoveryTarget (panel.timeReadoutLeft), 111);
    EXPECT_EQ (discoveryTarget (panel.timeReadoutRight), 112);
    EXPECT_EQ (getModulationTargetInfo (panel.timeBindings[0]->getTarget()).parameterId, params::ids::fx_delay_time_left_ms);
    EXPECT_EQ (getModulationTargetInfo (panel.timeBindings[1]->getTarget()).parameterId, params::ids::fx_delay_time_right_ms);

    // The knob now edits the millisecond time.
    panel.timeKnobLeft.slider.setValue (1000.0, juce::sendNotificationSync);
    EXPECT_NEAR (get (params::ids::fx_delay_time_left_ms), 1000.0f, 0.5f);

    set (params::ids::fx_delay_sync, 1.0f);
    EXPECT_EQ (panel.timeReadoutRight.getText(), "1/8");
    EXPECT_EQ (panel.timeKnobLeft.slider.getTooltip(), "Delay division. Link adjusts both channels.");
    EXPECT_EQ (getModulationTargetInfo (panel.timeBindings[0]->getTarget()).parameterId, params::ids::fx_delay_time_left);
}

TEST_F (DelayPanelTest, HoveringSyncRebindsNothing)
{
    // Compares the object's address, since rebinding would put a new object in its place. A JUCE
    // button reports hovering through the same state callback as toggling, so hovering alone must
    // not set off a rebuild.
    const auto* binding = panel.timeBindings[0].get();
    panel.syncButton.setState (juce::Button::buttonOver);
    panel.syncButton.setState (juce::Button::buttonNormal);
    EXPECT_EQ (panel.timeBindings[0].get(), binding);
}

TEST_F (DelayPanelTest, ALinkedDragHoldsBothSidesInOneNamedStep)
{
    set (params::ids::fx_delay_link, 1.0f);
    flush();
    GestureRecorder gestures (processor);

    {
        // Starts a drag on construction and ends it on destruction, so the block is the length of
        // the gesture.
        juce::Slider::ScopedDragNotification drag (panel.timeKnobLeft.slider);
        EXPECT_TRUE (panel.isLinkedGestureOpen());
        panel.timeKnobLeft.slider.setValue (6.0, juce::sendNotificationSync);
    }

    EXPECT_FALSE (panel.isLinkedGestureOpen());
    EXPECT_TRUE (gestures.began.contains (params::ids::fx_delay_time_left));
    // The knob being held is the left one, yet the right parameter needs its own begin and end,
    // because the host tracks gestures by parameter.
    EXPECT_TRUE (gestures.began.contains (params::ids::fx_delay_time_right));
    EXPECT_TRUE (gestures.ended.contains (params::ids::fx_delay_time_right));
    EXPECT_EQ (get (params::ids::fx_delay_time_right), 6.0f);
    EXPECT_EQ (steps(), juce::StringArray ("Adjust Delay Time"));
}

TEST_F (DelayPanelTest, AnUnlinkedDragHoldsOnlyItsOwnSide)
{
    GestureRecorder gestures (processor);

    {
        juce::Slider::ScopedDragNotification drag (panel.timeKnobRight.slider);
        panel.timeKnobRight.slider.setValue (6.0, juce::sendNotificationSync);
    }

    // Comparing the full list, not just looking for one id, shows that the left side never began a
    // gesture.
    EXPECT_EQ (gestures.began, juce::StringArray (params::ids::fx_delay_time_right));
    EXPECT_EQ (steps(), juce::StringArray ("Adjust Delay Time"));
}

TEST_F (DelayPanelTest, TheTimeMenuOffersPresetsAndDropsStaleAnswers)
{
    set (params::ids::fx_delay_sync, 0.0f);
    set (params::ids::fx_delay_time_right_ms, 250.0f);
    flush();

    const auto menu = panel.createTimeMenu (false);
    juce::StringArray texts;
    int ticked = 0;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        texts.add (it.getItem().text);
        if (it.getItem().isTicked)
            ticked = it.getItem().itemID;
    }
    EXPECT_EQ (texts, juce::StringArray ({ "5 ms", "10 ms", "15 ms", "20 ms", "30 ms", "50 ms", "100 ms", "250 ms",
                                            "500 ms", "1000 ms", "2500 ms", "5000 ms" }));
    EXPECT_EQ (ticked, 8);

    // The arguments are the panel, whether the left side is meant, whether Sync was on when the
    // menu was built, and the chosen id. Item 10 is 1000 ms.
    FX_Delay::applyTimeMenuResult (&panel, false, false, 10);
    EXPECT_NEAR (get (params::ids::fx_delay_time_right_ms), 1000.0f, 0.5f);
    EXPECT_EQ (steps(), juce::StringArray ("Adjust Delay Time"));

    // A menu built before Sync changed, or dismissed, does nothing.
    set (params::ids::fx_delay_sync, 1.0f);
    flush();
    // Three answers that must be dropped: one from a millisecond menu while Sync is on, one with
    // id 0 for a dismissed menu, and one whose panel no longer exists. The first would have set
    // 5000 ms.
    FX_Delay::applyTimeMenuResult (&panel, false, false, 12);
    FX_Delay::applyTimeMenuResult (&panel, false, true, 0);
    FX_Delay::applyTimeMenuResult (nullptr, false, true, 3);
    EXPECT_NEAR (get (params::ids::fx_delay_time_right_ms), 1000.0f, 0.5f);
    EXPECT_TRUE (steps().isEmpty());

    EXPECT_EQ (panel.createTimeMenu (true).getNumItems(), 21);
}

TEST_F (DelayPanelTest, MillisecondTexts)
{
    struct Case
    {
        double ms;
        const char* text;
    };

    // The cases below 100 show one decimal, so 99.94 becomes 99.9; those from 100 on show up to
    // two, so 1234.5678 becomes 1234.57. Zeros at the end are dropped, as in 250 ms.
    for (const auto& c : { Case { 12.5, "12.5 ms" }, Case { 99.94, "99.9 ms" }, Case { 100.0, "100 ms" },
                           Case { 250.0, "250 ms" }, Case { 1234.5678, "1234.57 ms" }, Case { 5000.0, "5000 ms" } })
        EXPECT_EQ (FX_Delay::formatMilliseconds (c.ms), c.text) << c.ms;
}

/** A C locale whose decimal separator is a comma while it lives, as a host may set one. When
    none is installed it is compiled into a temporary folder; `active` tells whether it worked. */
struct ScopedCommaLocale
{
    ScopedCommaLocale()
    {
        // The same locale is tried under two spellings, because systems write the UTF-8 suffix
        // differently.
        for (const char* name : { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8" })
            if (use (name))
                return;

        folder.createDirectory();
        juce::ChildProcess localedef;
        const auto target = folder.getChildFile ("de_DE.UTF-8").getFullPathName();

        // The 0 asks for no output to be piped back, so the tool cannot stall on a full pipe. If
        // it is missing, start fails and the locale simply stays unavailable.
        if (localedef.start (juce::StringArray { "localedef", "-c", "-i", "de_DE", "-f", "UTF-8", target }, 0))
            localedef.waitForProcessToFinish (60000);

        // glibc looks in LOCPATH for compiled locales, so it has to be set before the name is
        // tried.
        ScopedTestEnvironment::set ("LOCPATH", folder.getFullPathName());
        use ("de_DE.UTF-8");
    }

    // Leaves the compiled locale first and then deletes its folder. The locale belongs to the
    // whole process, so later tests would otherwise format with a comma.
    ~ScopedCommaLocale()
    {
        std::setlocale (LC_NUMERIC, "C");
        unsetenv ("LOCPATH");
        folder.deleteRecursively();
    }

    bool use (const char* name)
    {
        // setlocale can succeed with a locale that uses a point, so the separator is checked as
        // well. A failed call leaves the previous locale in force.
        active = std::setlocale (LC_NUMERIC, name) != nullptr && std::localeconv()->decimal_point[0] == ',';
        return active;
    }

    // The name is one that does not exist yet, so the destructor deletes nothing but its own
    // folder; if an installed locale was found, the folder was never created.
    juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("nalvo-locale", {}) };
    bool active = false;
};

TEST_F (DelayPanelTest, MillisecondTextsKeepTheirPointInACommaLocale)
{
    set (params::ids::fx_delay_sync, 0.0f);
    ScopedCommaLocale comma;

    if (! comma.active)
        GTEST_SKIP() << "no locale with a decimal comma could be made";

    EXPECT_EQ (FX_Delay::formatMilliseconds (1234.5678), "1234.57 ms");
    set (params::ids::fx_delay_time_left_ms, 1234.5f);
    EXPECT_EQ (panel.timeReadoutLeft.getText(), "1234.5 ms") << "what the readout shows";
}

TEST_F (DelayPanelTest, BypassDimsEverythingButTheToggle)
{
    set (params::ids::fx_delay_enabled, 0.0f);
    for (auto* c : std::initializer_list<juce::Component*> { &panel.timeKnobLeft, &panel.timeReadoutRight, &panel.linkButton,
                                                             &panel.syncButton, &panel.pingButton, &panel.feedbackKnob,
                                                             &panel.toneKnob, &panel.mixKnob })
        EXPECT_EQ (alphaByte (*c), bypassedAlpha) << c->getName();
    EXPECT_EQ (alphaByte (panel.enableToggle), 255.0f);
    // The two time targets are missing from this list because they live in timeBindings, which is
    // replaced when Sync changes.
    EXPECT_EQ (boundIds (panel.bindings), (std::vector<juce::String> { params::ids::fx_delay_feedback,
                                                                        params::ids::fx_delay_tone,
                                                                        params::ids::fx_delay_mix }));
}

//==============================================================================
struct SpacePanelTest : EffectPanelTest
{
    FX_Space panel { parameters, &model, &selection };
};

TEST_F (SpacePanelTest, ANarrowPanelShrinksTheCardAroundItsMiddle)
{
    panel.setBounds (0, 0, 92, 156);
    EXPECT_EQ (panel.sizeKnob.getBounds(), juce::Rectangle<int> (4, 11, 84, 64));
    EXPECT_EQ (panel.duckKnob.getBounds(), juce::Rectangle<int> (30, 81, 32, 40));

    panel.setBounds (0, 0, 70, 156);
    // The size knob keeps a margin of 4 on each side: 92 - 8 = 84 and 70 - 8 = 62. The small knobs
    // keep their width of 32, so at 70 the outer two reach 8 pixels past the edges, placed evenly
    // about the middle at 35.
    EXPECT_EQ (panel.sizeKnob.getBounds(), juce::Rectangle<int> (4, 11, 62, 64));
    EXPECT_EQ (panel.colorKnob.getBounds(), juce::Rectangle<int> (-8, 86, 32, 40));
    EXPECT_EQ (panel.mixKnob.getBounds(), juce::Rectangle<int> (46, 86, 32, 40));
}

TEST_F (SpacePanelTest, TheHostsBypassDimsTheKnobs)
{
    set (params::ids::fx_space_enabled, 0.0f);
    for (auto* knob : { &panel.sizeKnob, &panel.colorKnob, &panel.mixKnob, &panel.duckKnob })
        EXPECT_EQ (alphaByte (*knob), bypassedAlpha);

    set (params::ids::fx_space_enabled, 1.0f);
    EXPECT_EQ (alphaByte (panel.duckKnob), 255.0f);
    EXPECT_EQ (boundIds (panel.bindings), (std::vector<juce::String> { params::ids::fx_space_size, params::ids::fx_space_color,
                                                                        params::ids::fx_space_mix, params::ids::fx_space_duck }));
}

TEST_F (SpacePanelTest, WithoutAModelTheKnobsArePlainParameterKnobs)
{
    // Null model and selection are allowed: the panel makes no bindings, while the knobs still
    // edit their parameters. Without the target property a knob does not present itself as a
    // modulation target.
    FX_Space plain { parameters, nullptr, nullptr };
    EXPECT_TRUE (plain.bindings.empty());
    plain.mixKnob.slider.setValue (0.25, juce::sendNotificationSync);
    EXPECT_NEAR (get (params::ids::fx_space_mix), 0.25f, 1.0e-4f);
    EXPECT_FALSE (plain.mixKnob.getProperties().contains (modulationTargetIndexProperty));
}
} // namespace
} // namespace nalvo
