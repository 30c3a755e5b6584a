/*
 * Simulated mouse, wheel and key input goes to the editor's own child components, and the tests
 * then read the processor's parameters and its undo history. The fixture owns a processor and an
 * editor built on it, with helpers that make the events and a settle() that runs the message loop
 * until pending values have reached the history. The usual order is to clear the history, make a
 * gesture, settle, and compare step names and values before and after undo. Without the settle,
 * the last values of a gesture may still be waiting outside the history when undo runs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "state/MaterialFixture.h"
#include "support/TestEnvironment.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"
#include "ui/editor/SetupPanel.h"
#include "ui/kit/StylizedMenu.h"

// Edits made with the mouse, the wheel and the keys on the editor's own controls, with the real
// attachments and the parameter tree's own timer writing the values into the history.
namespace nalvo::test
{
namespace
{
class EditorGestures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Values left pending by the construction must reach the history before it is cleared. If
        // cleared first, the timer would add them later as a step of the running test.
        editor = std::make_unique<NalvoAudioProcessorEditor> (*processor);
        settle();
        history().clearUndoHistory();
    }

    void TearDown() override
    {
        // Open menus are dismissed and their messages delivered while the editor still exists. The
        // editor then goes before the processor it was built on. Both resets also work on a null
        // pointer, which the test that closes the editor itself leaves behind.
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages();
        editor.reset();
        processor.reset();
    }

    juce::UndoManager& history() { return processor->getUndoManager(); }
    // The lookup result is dereferenced unchecked, so the id must belong to a parameter of the
    // tree.
    juce::RangedAudioParameter& param (const juce::String& id) { return *processor->getParameterState().getParameter (id); }
    // The value is normalised, from 0 to 1, and not in the parameter's own unit.
    float value (const juce::String& id) { return param (id).getValue(); }

    /** Lets the parameter tree's timer write the pending values into the history, as it does
        between a user's edits (it waits up to half a second while nothing changes). */
    static void settle()
    {
        // The wait is a fixed 700 ms, longer than the timer's slowest interval, so one full write
        // is sure to fall inside it. It does not end early when nothing is pending, which makes
        // each call cost that time.
        const auto end = juce::Time::getMillisecondCounter() + 700;

        while (juce::Time::getMillisecondCounter() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }

    /** Sets a value as the host would and lets it reach the tree, outside every step to come. */
    void preset (const juce::String& id, float normalised)
    {
        param (id).setValueNotifyingHost (normalised);
        settle();
        history().clearUndoHistory();
    }

    /** A press, a drag in five moves with the message loop running between them, and a release. */
    static void drag (juce::Component& c, juce::Point<float> from, juce::Point<float> by, bool release = true)
    {
        // The press point is handed over twice, as the current position and as the mouse-down
        // position. The latter stays at the start for the whole drag, so components that measure
        // from the press see the full distance.
        c.mouseDown (gestureEvent (c, from, left, from));

        for (int i = 1; i <= 5; ++i)
        {
            // The moves are fifths of the way: for a distance of (0, -15) they lie 3, 6, 9, 12 and
            // 15 units above the press. The release repeats the last position and so adds no
            // movement.
            c.mouseDrag (gestureEvent (c, from + by * ((float) i / 5.0f), left, from, 1, true));
            pumpMessages (3);
        }

        // With release set to false the button stays down. The caller then has to send the mouseUp
        // itself or destroy the component.
        if (release)
            c.mouseUp (gestureEvent (c, from + by, none, from, 1, true));
    }

    static void click (juce::Component& c, juce::Point<float> at, juce::ModifierKeys mods = left, int clicks = 1)
    {
        // A double click is expressed only through the click count in the event;
        // mouseDoubleClick() is not called. The release drops the button flags but keeps held keys
        // such as Ctrl.
        c.mouseDown (gestureEvent (c, at, mods, at, clicks));
        c.mouseUp (gestureEvent (c, at, mods.withoutMouseButtons(), at, clicks));
    }

    static void wheel (juce::Component& c, juce::Point<float> at, float deltaY)
    {
        c.mouseWheelMove (gestureEvent (c, at, none, at, 1, false, nextWheelTime()), wheelDetails (deltaY));
    }

    static juce::Point<float> centreOf (juce::Component& c) { return c.getLocalBounds().getCentre().toFloat(); }
    // Takes fractions of the component's size: (0.3, 0.5) in a 200 by 20 component gives (60, 10).
    // slide() uses the result both as a position and as a distance.
    static juce::Point<float> at (juce::Component& c, float x, float y) { return { (float) c.getWidth() * x, (float) c.getHeight() * y }; }

    /** A drag along a linear slider over a third of its length. */
    static void slide (juce::Slider& s)
    {
        // A horizontal slider 200 units wide is dragged from x = 60 to x = 120. A vertical one of
        // that height goes upwards, from y = 140 to y = 80, hence the negative distance.
        if (s.isHorizontal())
            drag (s, at (s, 0.3f, 0.5f), at (s, 0.3f, 0.0f));
        else
            drag (s, at (s, 0.5f, 0.7f), at (s, 0.0f, -0.3f));
    }

    GrainCloudPanel& cloud() { return editor->getPerformancePanel()->getGrainCloudPanel(); }
    FractureEnginePanel& fracture() { return editor->getPerformancePanel()->getFractureEnginePanel(); }
    MaterialWorkbenchPanel& workbench() { return editor->getControlPanel()->getWorkbench(); }
    OutputLevelMeter& meter() { return cloud().outputMeter; }

    // The geometry is read at each call and not stored, so a gesture that runs after a preset aims
    // at where the handle is then.
    juce::Point<float> gainHandle() { return meter().getGeometry().gainHandle.getCentre(); }
    juce::Point<float> ceilingTab() { return { (float) meter().getWidth() * 0.9f, meter().getGeometry().ceilingY }; }

    /** Clicks the scheduler mode switch's right arrow: the next mode, one edit without a name. */
    void clickNextSchedulerMode()
    {
        auto& modeSwitch = fracture().schedulerControls.modeSwitch;
        click (modeSwitch, { (float) modeSwitch.getWidth() - 2.0f, (float) modeSwitch.getHeight() / 2.0f });
    }

    void loadMaterialIntoLayer1()
    {
        processor->loadMaterialFilesAsync (0, { writeWav (environment.folder(), "tone.wav", 0.5) }, {});
        // Loading runs in the background and needs the message loop to finish. The editor's slots
        // are refreshed only after that, and the history is cleared last so that nothing from the
        // load can be undone by a test.
        ASSERT_TRUE (pumpUntil ([this] { return processor->getMaterialSlot (0).isLoaded(); }));
        editor->refreshMaterialSlots();
        settle();
        history().clearUndoHistory();
    }

    // Declaration order matters: the environment is constructed before the processor and destroyed
    // after it, and the editor, declared last, is destroyed first.
    ScopedTestEnvironment environment;
    std::unique_ptr<NalvoAudioProcessor> processor = std::make_unique<NalvoAudioProcessor>();
    std::unique_ptr<NalvoAudioProcessorEditor> editor;
};

// One row of the table below: the name expected in the history, the parameter that the gesture has
// to move, and the gesture itself.
struct NamedGesture
{
    const char* stepName;
    juce::String parameterId;
    std::function<void()> gesture;
};

// Each pass makes an unnamed edit and a named one with no settle() between them, then undoes both
// in reverse order. If opening the named step did not first close off the waiting edit, the first
// undo would take back the scheduler mode as well.
TEST_F (EditorGestures, ANamedStepLeavesTheEditBeforeItInItsOwnStep)
{
    loadMaterialIntoLayer1();

    const NamedGesture gestures[] {
        { "Adjust Macro X", "grain_cloud_x", [this] { slide (cloud().macroXSlider); } },
        { "Adjust Macro Y", "grain_cloud_y", [this] { slide (cloud().macroYSlider); } },
        { "Adjust Direction", "fracture_drift", [this] { slide (fracture().directionControl.slider); } },
        { "Adjust Output Gain", "output_gain", [this] { drag (meter(), gainHandle(), { 0.0f, -15.0f }); } },
        { "Adjust Output Headroom", "output_limiter_ceiling", [this] { drag (meter(), ceilingTab(), { 0.0f, 12.0f }); } },
        { "Adjust Material 1", params::materialGainId (0),
          [this] { drag (workbench().gainField, centreOf (workbench().gainField), { 0.0f, -40.0f }); } },
    };

    for (const auto& g : gestures)
    {
        SCOPED_TRACE (g.stepName);
        // Starts each pass with no undo steps and no redo steps from the pass before, whose two
        // undos left both of its edits redoable.
        history().clearUndoHistory();
        const float modeBefore = value ("scheduler_mode"), before = value (g.parameterId);

        // The user clicks the switch and at once starts the drag: the switch's value still waits
        // for the tree's timer when the named step opens.
        clickNextSchedulerMode();
        // The parameter changes at once on the click; only its way into the history is delayed.
        // The new mode can therefore be read here without settling.
        const float modeAfter = value ("scheduler_mode");
        ASSERT_NE (modeAfter, modeBefore);
        g.gesture();
        ASSERT_NE (value (g.parameterId), before) << "the drag moves its parameter";
        // The end of the drag is still pending at this point and has to be in the history before
        // its name and its undo are checked.
        settle();

        EXPECT_EQ (history().getUndoDescription(), g.stepName);
        editor->undo();
        EXPECT_EQ (value (g.parameterId), before);
        EXPECT_EQ (value ("scheduler_mode"), modeAfter) << "the undo of the drag keeps the earlier edit";
        editor->undo();
        EXPECT_EQ (value ("scheduler_mode"), modeBefore) << "the earlier edit is a step of its own";
    }
}

TEST_F (EditorGestures, ADragStartedRightAfterAnotherKeepsEachWholeInItsOwnStep)
{
    const float yBefore = value ("grain_cloud_y"), xBefore = value ("grain_cloud_x");

    slide (cloud().macroYSlider);
    // Read before the second drag starts, while the last part of this value may still be waiting
    // for the timer. That remainder has to end up in the Macro Y step and not in the Macro X step
    // opened next.
    const float yAfter = value ("grain_cloud_y");
    slide (cloud().macroXSlider);
    settle();

    // Descriptions are listed newest first, so the second drag leads. Comparing the whole list
    // also rules out an extra step between or after the two.
    EXPECT_EQ (history().getUndoDescriptions(), juce::StringArray ("Adjust Macro X", "Adjust Macro Y"));
    editor->undo();
    EXPECT_EQ (value ("grain_cloud_x"), xBefore);
    EXPECT_EQ (value ("grain_cloud_y"), yAfter) << "the end of the earlier drag stays in its step";
    editor->undo();
    EXPECT_EQ (value ("grain_cloud_y"), yBefore);
}

// A table of gestures runs against one editor. Each has to leave exactly one step of the expected
// name, and a single undo has to bring back gain, ceiling and limiter together.
TEST_F (EditorGestures, EveryOutputMeterGestureIsOneNamedStep)
{
    const juce::String gain = "output_gain", ceiling = "output_limiter_ceiling", limiter = "output_limiter_enabled";
    auto& m = meter();

    struct Case
    {
        const char* what;
        const char* stepName;
        // The preparation may be empty. Its values outlast its own case: the limiter, switched off
        // for the ceiling drag, is off again after that case's undo and stays so for the later
        // ones.
        std::function<void()> prepare, gesture;
    };

    const auto limiterOff = [this, limiter] { preset (limiter, 0.0f); };
    // Moves the gain away from its reset value, so that the Home key has something to change.
    const auto gainRaised = [this, gain] { preset (gain, 0.9f); };
    const Case cases[] {
        { "gain handle drag", "Adjust Output Gain", {}, [&] { drag (m, gainHandle(), { 0.0f, -15.0f }); } },
        { "ceiling drag that switches the limiter on", "Adjust Output Headroom", limiterOff,
          [&] { drag (m, ceilingTab(), { 0.0f, 12.0f }); } },
        { "wheel on the gain handle", "Adjust Output Gain", {}, [&] { wheel (m, gainHandle(), 1.0f); } },
        { "wheel on the ceiling", "Adjust Output Headroom", {}, [&] { wheel (m, ceilingTab(), -1.0f); } },
        { "Up key on the gain", "Adjust Output Gain", {},
          [&] { click (m, gainHandle()); m.keyPressed (juce::KeyPress (juce::KeyPress::upKey)); } },
        { "Down key on the ceiling", "Adjust Output Headroom", {},
          [&] { click (m, ceilingTab()); m.keyPressed (juce::KeyPress (juce::KeyPress::downKey)); } },
        { "Home key resets the gain", "Adjust Output Gain", gainRaised,
          [&] { click (m, gainHandle()); m.keyPressed (juce::KeyPress (juce::KeyPress::homeKey)); } },
        { "double click resets the ceiling", "Adjust Output Headroom", {},
          [&] { click (m, ceilingTab()); click (m, ceilingTab(), left, 2); } },
        { "limiter LED click", "Adjust Output Headroom", {}, [&] { click (m.enableButton, centreOf (m.enableButton)); } },
        { "\"Output limiter\" menu item", "Adjust Output Headroom", {}, [&]
          {
              click (m, { 2.0f, (float) m.getHeight() - 4.0f }, right);
              // The menu's opening and closing both need the message loop. Waiting for it to close
              // lets the chosen item take effect before the values are compared.
              pumpMessagesUntil ([] { return findOpenMenu() != nullptr; });
              ASSERT_TRUE (chooseOpenMenuItem (3));
              pumpMessagesUntil ([] { return findOpenMenu() == nullptr; });
          } },
    };

    // The panel is returned as a more general type, and the cast is needed to reach its undo
    // button. The button's tooltip shows that the step's name also gets as far as the interface.
    auto* setup = dynamic_cast<SetupPanel*> (&editor->getPerformancePanel()->getSetupPanel());
    ASSERT_NE (setup, nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // Calling an empty std::function throws, so cases without a preparation are skipped here.
        if (c.prepare)
            c.prepare();

        // Comes after the preparation, so that its edit is not counted as the gesture's step.
        history().clearUndoHistory();
        const float gainBefore = value (gain), ceilingBefore = value (ceiling), limiterBefore = value (limiter);

        c.gesture();
        settle();
        // One condition serves all cases: the limiter LED moves the switch, while others move the
        // gain or the ceiling. Without any change the undo checks below would pass without proving
        // anything.
        ASSERT_TRUE (value (gain) != gainBefore || value (ceiling) != ceilingBefore || value (limiter) != limiterBefore)
            << "the gesture changes the output";

        // The full list is compared, so a second step, named or not, fails the case too.
        EXPECT_EQ (history().getUndoDescriptions(), juce::StringArray (c.stepName));
        EXPECT_EQ (setup->undoButton.getTooltip(), "Undo " + juce::String (c.stepName));

        editor->undo();
        EXPECT_EQ (value (gain), gainBefore);
        EXPECT_EQ (value (ceiling), ceilingBefore);
        EXPECT_EQ (value (limiter), limiterBefore) << "a limiter switch made by the gesture is part of its step";
        history().clearUndoHistory();
    }
}

// The same parameter is changed in three ways: by a click on the LED, by undo and redo, and by the
// host. Only the click may open a step called "Adjust Output Headroom".
TEST_F (EditorGestures, OnlyTheUsersLimiterSwitchNamesAStep)
{
    const juce::String limiter = "output_limiter_enabled";
    auto& led = meter().enableButton;
    const float before = value (limiter);

    click (led, centreOf (led));
    settle();
    ASSERT_EQ (history().getUndoDescriptions(), juce::StringArray ("Adjust Output Headroom"));

    // Undo and redo move the LED through its attachment: no step opens on the way.
    editor->undo();
    EXPECT_EQ (value (limiter), before);
    EXPECT_EQ (history().getRedoDescription(), "Adjust Output Headroom");
    editor->redo();
    EXPECT_NE (value (limiter), before);
    // A step wrongly opened by the LED's own update during redo would have appeared in the history
    // by the end of this wait.
    settle();
    EXPECT_EQ (history().getUndoDescriptions(), juce::StringArray ("Adjust Output Headroom"));

    // Nor does the host's automation.
    history().clearUndoHistory();
    // After the redo the switch differs from its first value, so setting that value is a real
    // change and not a repeat.
    param (limiter).setValueNotifyingHost (before);
    settle();
    // Only the name is ruled out, not an entry as such: the host's change may itself be written
    // into the history without a name.
    EXPECT_FALSE (history().getUndoDescriptions().contains ("Adjust Output Headroom"));
}

TEST_F (EditorGestures, TrimAndProbeDragsInTheWaveformAreHostGestures)
{
    loadMaterialIntoLayer1();
    auto& window = workbench().waveformWindow;
    const auto layout = window.getLayout();
    ASSERT_TRUE (window.getHasMaterial());

    struct Case
    {
        const char* what;
        juce::String parameterId;
        juce::Point<float> press;
    };

    // Turns the probe's relative position into the x of its line. The last pixel column stands for
    // 1, hence the width less one: with the waveform at x = 10, 201 wide, and the probe at 0.5,
    // the result is 10 + 0.5 * 200 - 0.5 = 109.5.
    const auto probeX = (float) layout.waveform.getX() + window.relativeProbePosition (window.liveProbePosition())
                                                             * (float) (layout.waveform.getWidth() - 1) - 0.5f;
    const Case cases[] {
        { "trim start", params::materialStartId (0), { (float) layout.overview.getX() + 1.0f, (float) layout.overview.getCentreY() } },
        { "trim end", params::materialEndId (0), { (float) layout.overview.getRight() - 2.0f, (float) layout.overview.getCentreY() } },
        { "probe", params::materialProbeId (0), { probeX, (float) layout.waveform.getY() + 10.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        history().clearUndoHistory();
        // The counter has to exist before the press, or it would miss the beginning of the
        // gesture.
        GestureCounter gestures { param (c.parameterId) };
        const float before = value (c.parameterId);

        // Drags 30 units towards the middle of the overview: to the right for a press in its left
        // half, otherwise to the left. Both trims thus have room to move inwards from the edges.
        drag (window, c.press, { c.press.x < (float) layout.overview.getCentreX() ? 30.0f : -30.0f, 0.0f }, false);
        EXPECT_EQ (gestures.begins, 1);
        EXPECT_EQ (gestures.ends, 0) << "the gesture lasts while the button is held";
        EXPECT_NE (value (c.parameterId), before);

        window.mouseUp (gestureEvent (window, c.press, none, c.press, 1, true));
        EXPECT_EQ (gestures.begins, 1);
        EXPECT_EQ (gestures.ends, 1);

        settle();
        // Start, end and probe share one step name, that of the material, although they are
        // separate parameters.
        EXPECT_EQ (history().getUndoDescription(), "Adjust Material 1");
        editor->undo();
        EXPECT_EQ (value (c.parameterId), before);
    }
}

// In each pass a control is pressed and moved, and the editor is destroyed with the button still
// down. No mouseUp follows, so the end of the gesture can only come from the editor being torn
// down; a host left without it would go on treating the parameter as held.
TEST_F (EditorGestures, ClosingTheEditorDuringADragEndsTheHostGesture)
{
    loadMaterialIntoLayer1();

    struct Case
    {
        const char* what;
        juce::String parameterId;
        // A function and not a reference, because every pass has its own editor and a stored
        // reference would point into a destroyed one.
        std::function<juce::Component&()> control;
    };

    // The return type is spelled out because a lambda would otherwise deduce a value, and a slider
    // cannot be copied.
    const auto knobSlider = [] (NalvoControlKnobBase& knob) -> juce::Component& { return knob.slider; };
    const Case cases[] {
        { "Probe knob", "fracture_probe", [&]() -> juce::Component& { return knobSlider (fracture().probeKnob); } },
        { "Mag knob", "fracture_magnify", [&]() -> juce::Component& { return knobSlider (fracture().magnifyKnob); } },
        { "Fragment knob", "fracture_fragment", [&]() -> juce::Component& { return knobSlider (fracture().fragmentKnob); } },
        { "Pitch knob", "fracture_pitch", [&]() -> juce::Component& { return knobSlider (fracture().pitchKnob); } },
        { "Density knob", "fracture_density",
          [&]() -> juce::Component& { return knobSlider (fracture().schedulerControls.densityKnob); } },
        { "Character knob", "scheduler_character",
          [&]() -> juce::Component& { return knobSlider (fracture().schedulerControls.characterKnob); } },
        { "M1 knob", "macro_1", [&]() -> juce::Component& { return knobSlider (cloud().macro1Knob); } },
        { "randomness slider", "material_randomness",
          [&]() -> juce::Component& { return editor->getPerformancePanel()->getSelectorPanel().randomnessSlider; } },
        { "Macro X slider", "grain_cloud_x", [&]() -> juce::Component& { return cloud().macroXSlider; } },
        { "workbench Probe knob", params::materialProbeId (0),
          [&]() -> juce::Component& { return knobSlider (workbench().probeKnob); } },
        { "workbench Gain field", params::materialGainId (0), [&]() -> juce::Component& { return workbench().gainField; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // The first pass uses the editor from SetUp(); later ones build their own, since each pass
        // ends by destroying it.
        if (editor == nullptr)
            editor = std::make_unique<NalvoAudioProcessorEditor> (*processor);

        GestureCounter gestures { param (c.parameterId) };
        auto& control = c.control();
        const auto centre = centreOf (control);
        // Controls more than twice as wide as high are dragged sideways, the rest upwards: 120 by
        // 20 moves right, 40 by 40 moves up.
        drag (control, centre, control.getWidth() > control.getHeight() * 2 ? juce::Point<float> (15.0f, 0.0f)
                                                                             : juce::Point<float> (0.0f, -15.0f),
              false);
        ASSERT_EQ (gestures.begins, 1);
        ASSERT_EQ (gestures.ends, 0);

        editor.reset();
        EXPECT_EQ (gestures.ends, 1);
    }
}

TEST_F (EditorGestures, CtrlPressOnAMacroNameWhileTheHighlightShowsLeavesItSelected)
{
    // On the desktop the editor gets a native peer, through which the press is sent further down.
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto& highlight = editor->getTargetHighlight();
    auto& marker = cloud().macroMarkers[2];
    const auto unselected = marker.label.findColour (juce::Label::textColourId);

    // The highlight is fed made-up times: the second call lies 600 after the first, and the
    // highlight has to be showing by then.
    editor->updateTargetHighlight (true, true, 1000.0);
    editor->updateTargetHighlight (true, true, 1600.0);
    ASSERT_TRUE (highlight.shown);

    // The press travels the framework's way: the marker first, then the editor's listeners.
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);
    // The peer expects positions relative to the editor, so the point 3 units inside the marker's
    // left edge is converted.
    const auto at = editor->getLocalPoint (&marker, juce::Point<float> (3.0f, (float) marker.getHeight() / 2.0f));
    const auto ctrl = juce::ModifierKeys (juce::ModifierKeys::ctrlModifier);
    const auto time = juce::Time::currentTimeMillis();
    // The first event has no button and brings the pointer over the marker; the next one presses
    // and the third releases, with Ctrl held throughout.
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, ctrl, 0.0f, 0.0f, time);
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, ctrl.withFlags (juce::ModifierKeys::leftButtonModifier),
                            0.0f, 0.0f, time + 10);
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, ctrl, 0.0f, 0.0f, time + 20);
    pumpMessages();

    EXPECT_FALSE (highlight.shown);
    // The marker at index 2 stands for modulator 2.
    EXPECT_EQ (editor->getModulationSelection().getSelectedSource(), std::optional<domain::ModulatorId> (2));
    EXPECT_TRUE (marker.selected);
    EXPECT_NE (marker.label.findColour (juce::Label::textColourId), unselected) << "the selected name shows selected";
}
} // namespace
} // namespace nalvo::test
