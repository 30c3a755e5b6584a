/*
 * Runs the workbench panel against a real processor and checks that its controls, bindings and
 * undo steps follow the layer it shows. Tests install slots or set parameters on the processor,
 * call refreshFromProcessor() when slot content has changed, and then read the panel's controls.
 * In the other direction, clicks, menu choices and waveform edits leave the panel through
 * callbacks that the fixture records or passes on to the processor. Button clicks and menus work
 * through posted messages, so those tests pump the message queue before they look at the result.
 * Undo tests clear the history first so that it holds just the step under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "KitTestSupport.h"
#include "plugin/params/ParameterIds.h"
#include "state/MaterialFixture.h"
#include "ui/modulation/ModulationSelection.h"
#include "ui/modulation/ModulationTargetBinding.h"
#include "ui/workbench/MaterialWorkbenchPanel.h"

namespace nalvo
{
namespace
{
using test::pumpMessages;

class Workbench : public test::MaterialFixture
{
protected:
    // Layer actions are only written down, so a test sees what the panel asked for without the
    // slot changing. Marker commits reach the processor unless refuseCommits is set. The callbacks
    // capture the fixture, so the panel must not outlive it.
    MaterialWorkbenchPanel::Callbacks makeCallbacks()
    {
        MaterialWorkbenchPanel::Callbacks cb;
        cb.requestLayerAction = [this] (LayerId l, LayerAction a) { actions.emplace_back (l.index, a); };
        cb.commitMarkers = [this] (LayerId l, const domain::MaterialMarkerState& m,
                                   const std::shared_ptr<const PreparedMaterial>& material, bool step)
        {
            // Counted before the refusal is checked, so a test can wait for a commit that is then
            // turned down.
            ++commits;
            return refuseCommits ? false : processor->editMaterialMarkers (l.index, m, material, step);
        };
        return cb;
    }

    void setParameter (const juce::String& id, float normalised)
    {
        auto* p = processor->getParameterState().getParameter (id);
        // A fatal assertion leaves only this helper, not the calling test; here it also keeps a
        // null parameter from being dereferenced.
        ASSERT_NE (p, nullptr) << id;
        p->setValueNotifyingHost (normalised);
    }

    /** A loaded slot whose markers hold the given confirmed points. */
    MaterialSlot slotWithMarkers (std::vector<double> positions, bool enabled, bool fragmentLocked = false)
    {
        auto slot = test::loadedSlot (file ("a.wav"));
        for (auto p : positions)
            slot.markers.points.push_back ({ p, false });
        slot.markers.enabled = enabled;
        slot.markers.fragmentLocked = fragmentLocked;
        return slot;
    }

    std::vector<std::pair<int, LayerAction>> actions;
    int commits = 0;
    bool refuseCommits = false;
    ModulationSelection selection;
    // Held by pointer so that a test can replace the panel with one built from other callbacks.
    std::unique_ptr<MaterialWorkbenchPanel> panel;

    void SetUp() override
    {
        panel = std::make_unique<MaterialWorkbenchPanel> (processor->getParameterState(), *processor,
                                                          processor->getModulationModel(), selection, makeCallbacks());
        panel->setBounds (0, 0, 582, 240);
    }

    // The panel is destroyed while the processor and the selection it was built with still exist.
    void TearDown() override { panel.reset(); }
};

TEST_F (Workbench, EmptyLayerOffersADropAndDisablesItsEdits)
{
    EXPECT_EQ (panel->materialSelector.getText(), "Drop material");
    EXPECT_FALSE (panel->clearAction.isEnabled());
    // With no markers there are no sections to lock onto, so the lock is off as well as disabled,
    // and a step count of 0 leaves the knob continuous.
    EXPECT_FALSE (panel->probeMarkerLock.isEnabled());
    EXPECT_FALSE (panel->probeMarkerLock.getToggleState());
    EXPECT_FALSE (panel->fragmentLengthLock.isEnabled());
    EXPECT_FALSE (panel->fragmentLengthLock.getToggleState());
    EXPECT_EQ (panel->probeKnob.getStepCount(), 0);
    EXPECT_FALSE (panel->waveformWindow.getHasMaterial());
}

TEST_F (Workbench, MissingLayerShowsItsNameAndCanBeCleared)
{
    install ({ { 0, test::missingSlot ("/nowhere/gone.wav") } });
    panel->refreshFromProcessor();
    // Only the file name is shown, not the folder, and the layer stays clearable although there is
    // no audio behind it.
    EXPECT_EQ (panel->materialSelector.getText(), "gone.wav");
    EXPECT_TRUE (panel->clearAction.isEnabled());
    EXPECT_TRUE (panel->waveformWindow.isMissing());

    panel->clearAction.triggerClick();
    // triggerClick() posts the click as a message instead of running it at once, so the action
    // arrives only when the queue is pumped.
    test::pumpMessagesUntil ([this] { return ! actions.empty(); });
    ASSERT_EQ (actions.size(), 1u);
    EXPECT_EQ (actions[0], std::make_pair (0, LayerAction::clear));
}

TEST_F (Workbench, SoloLayerBeingPreparedShowsBothStates)
{
    install ({ { 0, test::loadedSlot (file ("a.wav")) } });
    juce::String error;
    ASSERT_TRUE (processor->changeMaterialState (0, MaterialSlot::solo, error));
    const auto wav = test::writeWav (environment.folder(), "b.wav");
    test::LoadOutcome outcome;
    // The load is still running when the panel is refreshed below. The slot therefore keeps
    // showing the old file name, a.wav, together with both of its states.
    processor->loadMaterialFilesAsync (0, { wav }, outcome.recorder());

    panel->refreshFromProcessor();
    EXPECT_EQ (panel->materialSelector.getText(), "a.wav (Solo) (Preparing...)");
    EXPECT_EQ (panel->ornament.getPlaybackState(), 3);
    EXPECT_FALSE (panel->fragmentLengthLock.isEnabled()) << "no lock edits while the slot is busy";
    // The load reports into the local outcome object, so the test must not return before the
    // result has arrived.
    ASSERT_TRUE (test::pumpUntil ([&] { return outcome.result.has_value(); }));
}

TEST_F (Workbench, MarkersEnterTheTrimAndTurnTheSectionsOn)
{
    // The trim ends at 0.5, so the marker at 0.7 lies outside it. The stored markers are switched
    // on, yet the lock shows off because no marker is within reach.
    setParameter (params::materialParameterId (0, "end"), 0.5f);
    install ({ { 0, slotWithMarkers ({ 0.7 }, true) } });
    panel->refreshFromProcessor();
    EXPECT_FALSE (panel->probeMarkerLock.isEnabled());
    EXPECT_FALSE (panel->probeMarkerLock.getToggleState());
    EXPECT_EQ (panel->probeKnob.getStepCount(), 0);

    // No refresh follows: the panel reacts to the parameter change by itself, and one marker
    // inside the trim now gives the probe knob one step.
    setParameter (params::materialParameterId (0, "end"), 1.0f);
    EXPECT_TRUE (panel->probeMarkerLock.isEnabled());
    EXPECT_TRUE (panel->probeMarkerLock.getToggleState());
    EXPECT_EQ (panel->probeKnob.getStepCount(), 1);
    EXPECT_FLOAT_EQ (panel->waveformWindow.getTrimEnd(), 1.0f);
}

TEST_F (Workbench, LockClickCommitsAndARefusedCommitShowsTheStoredState)
{
    install ({ { 0, slotWithMarkers ({ 0.5 }, false) } });
    panel->refreshFromProcessor();
    ASSERT_TRUE (panel->probeMarkerLock.isEnabled());
    ASSERT_FALSE (panel->probeMarkerLock.getToggleState());

    panel->probeMarkerLock.triggerClick();
    test::pumpMessagesUntil ([this] { return commits == 1; });
    EXPECT_TRUE (processor->getMaterialSlotView (0).markers.enabled);
    EXPECT_TRUE (panel->probeMarkerLock.getToggleState());
    EXPECT_EQ (history().getUndoDescription(), "Edit Material Markers");

    refuseCommits = true;
    // The click flips the toggle on the button itself. As the commit is refused, the panel has to
    // set it back, or it would show a lock that the processor does not have.
    panel->fragmentLengthLock.triggerClick();
    test::pumpMessagesUntil ([this] { return commits == 2; });
    EXPECT_FALSE (processor->getMaterialSlotView (0).markers.fragmentLocked);
    EXPECT_FALSE (panel->fragmentLengthLock.getToggleState()) << "the toggle returns to the processor's state";
}

TEST_F (Workbench, FragmentTextFollowsTheFragmentLock)
{
    install ({ { 0, slotWithMarkers ({}, true, true) } });
    panel->refreshFromProcessor();
    EXPECT_TRUE (panel->fragmentField.getTextFromValue (158.11388).endsWith ("%"));
    // The percentage runs on a logarithmic scale from 5 to 5000 ms, whose midpoint is the square
    // root of 5 x 5000 = 158.11. Unlocked, the same value reads as rounded milliseconds.
    EXPECT_EQ (panel->fragmentField.getTextFromValue (158.11388), "50.0%");

    install ({ { 0, slotWithMarkers ({}, true, false) } });
    panel->refreshFromProcessor();
    EXPECT_EQ (panel->fragmentField.getTextFromValue (158.11388), "158 ms");
}

TEST_F (Workbench, FieldTextsAndTypedValues)
{
    EXPECT_EQ (panel->gainField.getTextFromValue (1.0), "+0.0 dB");
    struct Text
    {
        juce::String (*convert) (double);
        double value;
        const char* expected;
    };
    // Octave numbers start at -2, so note 60 is 60 / 12 - 2 = 3, and note 127 is octave 10 - 2 = 8
    // with remainder 7, a G. Whole pitches drop their decimals while fractional ones keep them.
    for (const auto& t : { Text { MaterialWorkbenchPanel::rootText, 60, "C3" }, Text { MaterialWorkbenchPanel::rootText, 0, "C-2" },
                           Text { MaterialWorkbenchPanel::rootText, 127, "G8" }, Text { MaterialWorkbenchPanel::rootText, 61, "C#3" },
                           Text { MaterialWorkbenchPanel::fadeText, 0.25, "125.0 ms" }, Text { MaterialWorkbenchPanel::pitchText, 0, "0 st" },
                           Text { MaterialWorkbenchPanel::pitchText, 1.5, "1.5 st" }, Text { MaterialWorkbenchPanel::pitchText, -12, "-12 st" } })
        EXPECT_EQ (t.convert (t.value), t.expected) << t.value;

    // A quarter of the way up the scale is 5 x 1000^0.25 = 28.117 ms. Typed percentages above 100
    // and stored values outside 5 to 5000 are held at the ends of the scale.
    EXPECT_NEAR (MaterialWorkbenchPanel::fragmentValue ("25", true), 28.117, 0.001);
    EXPECT_NEAR (MaterialWorkbenchPanel::fragmentValue ("200", true), 5000.0, 0.01);
    EXPECT_DOUBLE_EQ (MaterialWorkbenchPanel::fragmentValue ("0.5 s", false), 500.0);
    EXPECT_DOUBLE_EQ (MaterialWorkbenchPanel::fragmentValue ("80 ms", false), 80.0);
    EXPECT_EQ (MaterialWorkbenchPanel::fragmentText (4.0, true), "0.0%");
    EXPECT_EQ (MaterialWorkbenchPanel::fragmentText (9000.0, true), "100.0%");
}

TEST_F (Workbench, LayerSixIsBoundToItsOwnParametersAndTargets)
{
    // Binding the same layer twice must replace the old attachments, not add to them. The multiset
    // keeps duplicates, so a binding left over from the first pass would make it differ.
    for (int pass = 0; pass < 2; ++pass)
    {
        panel->bindLayer ({ 5 });
        std::multiset<int> targets;
        for (const auto& binding : panel->bindings.getModulationBindings())
            targets.insert (binding->getTarget());
        EXPECT_EQ (targets, (std::multiset<int> { 10, 11, 56, 57, 58, 59, 60, 61, 62, 63 }));
        EXPECT_EQ (panel->bindings.getSliderAttachmentCount(), 13u);
        EXPECT_TRUE (panel->bindings.hasPlayStyleAttachment());
    }
    EXPECT_EQ (panel->ornament.getLayer(), 5);

    setParameter (params::materialParameterId (5, "root"), 0.0f);
    EXPECT_EQ (panel->rootField.getValue(), 0.0);
    setParameter (params::materialParameterId (5, "end"), 0.25f);
    EXPECT_FLOAT_EQ (panel->waveformWindow.getTrimEnd(), 0.25f);
    setParameter (params::materialParameterId (0, "end"), 0.75f);
    EXPECT_FLOAT_EQ (panel->waveformWindow.getTrimEnd(), 0.25f) << "layer 1 is no longer shown";
}

TEST_F (Workbench, LoopModeIsOneNamedStepAndBadModesDoNothing)
{
    history().clearUndoHistory();
    // 3 and -1 lie outside the modes 0 to 2, and the third call asks for the mode already
    // selected. None of them may leave an undo step.
    panel->bindings.setLoopMode ({ 0 }, 3);
    panel->bindings.setLoopMode ({ 0 }, -1);
    panel->bindings.setLoopMode ({ 0 }, panel->playStyleBox.getSelectedItemIndex());
    EXPECT_FALSE (history().canUndo());

    ASSERT_EQ (panel->loopAction.getValueText(), "WRAP");
    panel->bindings.setLoopMode ({ 0 }, 2);
    EXPECT_EQ (history().getUndoDescription(), "Change Material Loop");
    // Item ids are the mode plus one, so mode 2 is id 3. The loop menu uses the same numbering.
    EXPECT_EQ (panel->playStyleBox.getSelectedId(), 3);
    EXPECT_EQ (panel->loopAction.getValueText(), "PING");
    history().undo();
    EXPECT_EQ (panel->loopAction.getValueText(), "WRAP");
}

TEST_F (Workbench, ResetOfAFieldAtItsDefaultRecordsNothing)
{
    history().clearUndoHistory();
    ASSERT_TRUE (panel->gainField.resetCallback);
    panel->gainField.resetCallback();
    EXPECT_FALSE (history().canUndo());

    const auto id = params::materialParameterId (0, "gain");
    auto* gain = processor->getParameterState().getParameter (id);
    setParameter (id, 0.2f);
    // Copying the state flushes the pending parameter value into the tree. Without it the write of
    // 0.2 could reach the history after the clear below and mix with the reset.
    juce::ignoreUnused (processor->getParameterState().copyState());
    history().clearUndoHistory();
    panel->gainField.resetCallback();
    EXPECT_FLOAT_EQ (gain->getValue(), gain->getDefaultValue());
    EXPECT_TRUE (history().canUndo());
    history().undo();
    EXPECT_FLOAT_EQ (gain->getValue(), 0.2f);
}

TEST_F (Workbench, ProbeViewAddsTheGlobalProbeAsAnOffset)
{
    // Bindings that have not been given a layer return the middle value throughout instead of
    // reading a parameter.
    MaterialWorkbenchBindings unbound (processor->getParameterState(), processor->getModulationModel(), selection);
    const auto none = unbound.getProbeView();
    for (float v : { none.base, none.live, none.liveLow, none.liveHigh, none.magnify, none.magnifyLow, none.magnifyHigh })
        EXPECT_EQ (v, 0.5f);

    setParameter (params::materialParameterId (0, "probe"), 0.3f);
    // The global probe is neutral at 0.5. At 1.0 it adds a whole turn, which takes the live value
    // from 0.3 to 1.3 and leaves the wrapping to the window.
    setParameter ("fracture_probe", 0.5f);
    auto view = panel->bindings.getProbeView();
    EXPECT_FLOAT_EQ (view.live, view.base);
    EXPECT_FLOAT_EQ (view.base, 0.3f);

    setParameter ("fracture_probe", 1.0f);
    view = panel->bindings.getProbeView();
    EXPECT_FLOAT_EQ (view.live, 1.3f) << "not wrapped: the window wraps it";
    EXPECT_FLOAT_EQ (view.liveLow, 1.3f);
    EXPECT_FLOAT_EQ (view.liveHigh, 1.3f);
}

TEST_F (Workbench, TinyWidthsLayOutWithoutErrors)
{
    for (int w : { 0, 10, 17 })
    {
        panel->setBounds (0, 0, w, 30);
        EXPECT_EQ (panel->fieldStripBounds.getWidth(), 0);
        EXPECT_EQ (panel->waveformWindow.getWidth(), 0);
        // The image is at least one pixel wide because a zero-width image is not valid, while the
        // panel keeps the width under test.
        juce::Image image (juce::Image::ARGB, std::max (w, 1), 30, true);
        juce::Graphics g (image);
        panel->paintEntireComponent (g, true);
    }
}

TEST_F (Workbench, OrnamentAsksTheOwnerForAnotherLayer)
{
    std::vector<int> asked;
    panel->onLayerSelected = [&] (int l) { asked.push_back (l); };
    juce::MouseWheelDetails wheel {};
    wheel.deltaY = 1.0f;
    panel->ornament.mouseWheelMove (test::mouseEvent (panel->ornament, { 5, 5 }, {}), wheel);
    // One notch up from layer 0 asks for layer 1, but the panel stays on its layer until its owner
    // calls bindLayer().
    EXPECT_EQ (asked, std::vector<int> { 1 });
    EXPECT_EQ (panel->getLayer().index, 0) << "the owner decides";
}
TEST_F (Workbench, AFieldDragIsOneUndoStepNamedAfterTheLayer)
{
    LayerEditingController controller (*processor);
    auto callbacks = makeCallbacks();
    // The controller opens the named undo step when a field edit begins; the fixture's default
    // callbacks leave this one unset.
    callbacks.beginMaterialEdit = [&controller] (LayerId l) { controller.beginMaterialEdit (l); };
    panel = std::make_unique<MaterialWorkbenchPanel> (processor->getParameterState(), *processor,
                                                      processor->getModulationModel(), selection, std::move (callbacks));
    panel->setBounds (0, 0, 582, 240);
    panel->bindLayer ({ 3 });
    history().clearUndoHistory();

    auto& field = panel->pitchField;
    const auto before = field.getValue();
    const auto time = juce::Time::getCurrentTime();
    const juce::Point<float> press { (float) field.getWidth() / 2.0f, (float) field.getHeight() / 2.0f };
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    // Press point and press time stay fixed while the current point moves, so the field sees one
    // continuous drag.
    const auto at = [&] (float dy)
    {
        return juce::MouseEvent (source, press.translated (0, dy), test::leftButton, juce::MouseInputSource::defaultPressure,
                                 juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                                 juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &field, &field,
                                 time, press, time, 1, false);
    };
    field.mouseDown (at (0));
    // Three moves can change the value several times. They must share one undo step, so a single
    // undo brings back the starting value.
    for (float dy : { -10.0f, -20.0f, -30.0f })
        field.mouseDrag (at (dy));
    field.mouseUp (at (-30.0f));
    // Flushes the dragged value into the state tree so that the history holds the edit before it
    // is inspected.
    juce::ignoreUnused (processor->getParameterState().copyState());

    ASSERT_NE (field.getValue(), before);
    // The name counts layers from one, so index 3 reads as Material 4.
    EXPECT_EQ (history().getUndoDescription(), "Adjust Material 4");
    history().undo();
    EXPECT_EQ (field.getValue(), before) << "the whole drag is one step";
}

TEST_F (Workbench, LayersOutsideTheSixAreIgnored)
{
    panel->bindLayer ({ 3 });
    // Valid indices run from 0 to 5. Index 6 is ignored and leaves layer 3 bound, rather than
    // being clamped to the last layer.
    panel->bindLayer ({ 6 });
    EXPECT_EQ (panel->getLayer().index, 3);
    for (const auto& binding : panel->bindings.getModulationBindings())
        EXPECT_NE (binding->getTarget(), 12) << "no layer binds the global probe";
}

TEST_F (Workbench, WaveformMarkerEditsAreCommittedForTheShownMaterial)
{
    install ({ { 0, slotWithMarkers ({}, true) } });
    panel->refreshFromProcessor();
    auto& window = panel->waveformWindow;
    ASSERT_TRUE (window.getHasMaterial());
    // The lane's centre is taken from the layout because the window's width here depends on the
    // panel around it.
    const juce::Point<float> lane { (float) window.getLayout().markerLane.getCentreX(), 8.0f };
    window.mouseDoubleClick (test::mouseEvent (window, lane, test::leftButton, juce::Time::getCurrentTime(), 2));

    ASSERT_EQ (commits, 1);
    const auto stored = processor->getMaterialSlotView (0).markers;
    ASSERT_EQ (stored.points.size(), 1u);
    EXPECT_NEAR (stored.points[0].position, 0.5, 0.01);
    EXPECT_EQ (history().getUndoDescription(), "Edit Material Markers");
    EXPECT_EQ (window.getMarkers(), stored) << "the processor's copy comes back";
}

TEST_F (Workbench, ClearMenuAndLoopMenuActOnTheLayer)
{
    install ({ { 1, test::loadedSlot (file ("a.wav")) } });
    panel->bindLayer ({ 1 });
    // Calling mouseDown directly opens the menu within the call, so it can be answered at once.
    // The loop button below is clicked through a posted message, so its menu has to be waited for.
    panel->clearAction.mouseDown (test::mouseEvent (panel->clearAction, { 2, 2 }, test::rightButton));
    ASSERT_TRUE (test::chooseOpenMenuItem (1));
    test::pumpMessagesUntil ([this] { return ! actions.empty(); });
    ASSERT_EQ (actions.size(), 1u);
    EXPECT_EQ (actions[0], std::make_pair (1, LayerAction::clear));

    panel->loopAction.triggerClick();
    test::pumpMessagesUntil ([] { return test::findOpenMenu() != nullptr; });
    ASSERT_TRUE (test::chooseOpenMenuItem (3));
    test::pumpMessagesUntil ([this] { return panel->loopAction.getValueText() == "PING"; });
    EXPECT_EQ (panel->loopAction.getValueText(), "PING");
    EXPECT_EQ (history().getUndoDescription(), "Change Material Loop");
}
} // namespace
} // namespace nalvo
