/*
 * Drives real plug-in editors through their public entry points and checks window size, settings,
 * notices, frame pacing and teardown. The fixture supplies one processor and a list of editors. A
 * test that needs saved settings writes them before it opens an editor, because construction reads
 * them. Most timing is simulated: tests call the timer, housekeeping and frame methods with chosen
 * times, and only a few pump the message loop. Theme, metal frames and the list of open editors
 * are shared by the whole process, so editors are closed after each test, before their processor
 * goes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "state/MaterialFixture.h"
#include "support/Fifo.h"
#include "support/TestEnvironment.h"
#include "ui/editor/GrainCloudPanWidthBar.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"
#include "ui/editor/SelectorPanel.h"
#include "ui/kit/NalvoModalDialog.h"
#include "ui/kit/NalvoOverlayHost.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/SettingWidgets.h"

namespace nalvo::test
{
namespace
{
/** An editor on a display of a chosen usable size (none: the real display). */
struct SizedEditor : NalvoAudioProcessorEditor
{
    using NalvoAudioProcessorEditor::NalvoAudioProcessorEditor;

    // The base constructor cannot reach this override, since virtual calls made during
    // construction resolve to the base class. That is why open() applies the scale a second time.
    juce::Rectangle<float> getUsableDisplayArea() const override
    {
        // With no area set the answer is a fixed 4000 x 3000, so results do not depend on the
        // machine's screen. It leaves room for the largest scale, 200 %, which needs 1828 x 1370.
        return usableArea.has_value() ? *usableArea : juce::Rectangle<float> (0.0f, 0.0f, 4000.0f, 3000.0f);
    }

    // Changing this resizes nothing by itself. The editor notices at its next housekeeping tick or
    // the next time a scale is applied.
    std::optional<juce::Rectangle<float>> usableArea;
};

// Counts the processor's reports to the host that state outside the parameters changed. It must be
// removed from the processor before it goes out of scope, because the processor outlives a test's
// locals.
struct HostDisplayCounter : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        // Other kinds of change, such as latency or program changes, arrive through the same call
        // and must not be counted.
        if (details.nonParameterStateChanged)
            ++nonParameterChanges;
    }

    int nonParameterChanges = 0;
};

// Owns the processor and the editors opened on it. Tests hold plain references to editors, which
// stay valid until the list is cleared, by the test itself or in TearDown.
class EditorWindowTest : public ::testing::Test
{
protected:
    // Editors refer to the processor, so they have to go first. Doing it here also ends them while
    // the test environment is still in place.
    void TearDown() override
    {
        editors.clear();
        processor.reset();
    }

    // Each editor sits in its own allocation, so a reference returned earlier survives the list
    // growing when a second editor is opened. The editor has no window yet and therefore does not
    // count as showing.
    SizedEditor& open()
    {
        editors.push_back (std::make_unique<SizedEditor> (*processor));
        auto& editor = *editors.back();
        // Scaled again now that the display size above is in force.
        editor.setInterfaceScalePercent (editor.getSettings().editorScalePercent);
        return editor;
    }

    // Gives the editor a native window and makes it visible. Tests of display frames need this,
    // because an editor that is not showing does no frame work.
    SizedEditor& openOnDesktop()
    {
        auto& editor = open();
        editor.addToDesktop (0);
        editor.setVisible (true);
        return editor;
    }

    // A failed assertion in here leaves only this helper, not the calling test, which goes on with
    // whatever settings file exists.
    void writeSettings (const UserSettings& settings)
    {
        ASSERT_TRUE (UserSettings::save (settings, UserSettings::getSettingsFile()));
    }

    // Null when nothing covers the editor, and also when the top overlay is of another kind, so
    // callers assert on the result before using it.
    NalvoModalDialog* dialogOver (juce::Component& editor)
    {
        return dynamic_cast<NalvoModalDialog*> (NalvoOverlayHost::findTopOverlay (editor));
    }

    // The id must exist: an unknown one makes getParameter return null, which is dereferenced
    // here.
    juce::RangedAudioParameter& param (const juce::String& id) { return *processor->getParameterState().getParameter (id); }

    /** Sets a parameter as a drag would and writes it into the tree, where the history sees it. */
    void change (const juce::String& id, float normalised)
    {
        // The first call changes the parameter and tells its listeners. The value tree would
        // otherwise catch up on a later timer tick, so copyState flushes the value now and the
        // undo manager files it under the transaction that is open at this moment.
        param (id).setValueNotifyingHost (normalised);
        processor->getParameterState().copyState();
    }

    // Declared first so that it is set up before the processor is built and torn down after
    // everything else.
    ScopedTestEnvironment environment;
    std::unique_ptr<NalvoAudioProcessor> processor = std::make_unique<NalvoAudioProcessor>();
    std::vector<std::unique_ptr<SizedEditor>> editors;
};
} // namespace

//==============================================================================
// Scale and layout

TEST_F (EditorWindowTest, WindowSizeFollowsScaleAndFold)
{
    // At scale 1 the window is 914 x 685, or 314 x 685 when folded. Exact halves go to the even
    // number: 914 x 0.75 = 685.5 gives 686, and 314 x 1.25 = 392.5 gives 392. Other sizes round to
    // the nearest: 685 x 1.25 = 856.25 gives 856.
    auto& editor = open();

    struct Case
    {
        float scale;
        bool folded;
        int width, height;
    };

    // 914 x 1.25 = 1142.5 rounds to the even 1142.
    for (const auto& c : { Case { 1.25f, false, 1142, 856 }, Case { 1.25f, true, 392, 856 },
                           Case { 0.75f, false, 686, 514 }, Case { 0.75f, true, 236, 514 },
                           Case { 1.5f, false, 1371, 1028 } })
    {
        // True when the current fold differs from the wanted one, for then "shown" and "folded"
        // have the same value. The first case needs no change, as a new editor starts unfolded.
        if (editor.isControlPanelShown() == c.folded)
        {
            editor.setControlPanelWanted (! c.folded);
            // Folding is spread over two ticks: the first changes the width, the second ends the
            // transition. Both must run before the size is measured.
            editor.timerCallback (NalvoAudioProcessorEditor::controlPanelTimer);
            editor.timerCallback (NalvoAudioProcessorEditor::controlPanelTimer);
        }

        editor.setInterfaceScale (c.scale, false);
        EXPECT_EQ (editor.getWidth(), c.width) << c.scale << (c.folded ? " folded" : "");
        EXPECT_EQ (editor.getHeight(), c.height) << c.scale << (c.folded ? " folded" : "");
        EXPECT_NEAR (editor.getCurrentScale(), c.scale, 0.001f);
    }
}

TEST_F (EditorWindowTest, ScalePercentIsClampedToTheMenuRange)
{
    auto& editor = open();

    // 50 is raised to 75 % (914 x 0.75 gives 686) and 250 is lowered to 200 % (914 x 2 = 1828, 685
    // x 2 = 1370).
    editor.setInterfaceScalePercent (50);
    EXPECT_EQ (editor.getWidth(), 686);
    editor.setInterfaceScalePercent (250);
    EXPECT_EQ (editor.getWidth(), 1828);
    EXPECT_EQ (editor.getHeight(), 1370);
}

TEST_F (EditorWindowTest, SmallDisplayShrinksTheWindowOnTheNextHousekeepingTick)
{
    auto& editor = openOnDesktop();
    ASSERT_EQ (editor.getWidth(), 914);

    // Height is the tighter limit: 672 / 685 is about 0.981, while the width would allow more than
    // 1. The same factor makes the width 914 x 0.981, which rounds to 897.
    editor.usableArea = juce::Rectangle<float> (0.0f, 0.0f, 1264.0f, 672.0f);
    editor.runHousekeeping();

    EXPECT_EQ (editor.getWidth(), 897);
    EXPECT_EQ (editor.getHeight(), 672);

    // The limits for dragging the window edge run from the 75 % size up to what the display can
    // hold, so the user cannot pull the window past the usable area.
    auto* limits = editor.getConstrainer();
    ASSERT_NE (limits, nullptr);
    EXPECT_EQ (limits->getMinimumWidth(), 686);
    EXPECT_EQ (limits->getMinimumHeight(), 514);
    EXPECT_EQ (limits->getMaximumWidth(), 897);
    EXPECT_EQ (limits->getMaximumHeight(), 672);
}

TEST_F (EditorWindowTest, PanelsArePlacedAtTheirDesignBoundsScaled)
{
    auto& editor = open();
    editor.setInterfaceScale (2.0f, false);

    // Converts a panel's own bounds into editor coordinates, which takes in any scaling applied on
    // the way. At scale 2 the expected values are twice the design bounds, so x = 1218 stands for
    // 609.
    const auto placed = [&] (juce::Component& c) { return editor.getLocalArea (&c, c.getLocalBounds()); };
    EXPECT_EQ (placed (*editor.getControlPanel()), juce::Rectangle<int> (18, 18, 1164, 1334));
    EXPECT_EQ (placed (*editor.getPerformancePanel()), juce::Rectangle<int> (1218, 18, 592, 1334));
}

TEST_F (EditorWindowTest, FoldingHidesAtOnceAndNarrowsOnTheNextTick)
{
    auto& editor = open();
    auto& wing = editor.getPerformancePanel()->getHeaderPanel().getWingToggle();

    // The panel disappears inside the click, but the window keeps its width until the timer fires.
    // Until then the transition counts as pending.
    wing.onClick();
    EXPECT_FALSE (editor.getControlPanel()->isVisible());
    EXPECT_TRUE (editor.isControlPanelTransitionPending());
    EXPECT_EQ (editor.getWidth(), 914);

    editor.timerCallback (NalvoAudioProcessorEditor::controlPanelTimer);
    // The window loses 600 pixels, the part left of the performance panel. That panel moves from x
    // = 609 to x = 9 and so keeps its margin.
    EXPECT_EQ (editor.getWidth(), 314);
    EXPECT_EQ (wing.getTooltip(), "Show control panel");
    EXPECT_EQ (editor.getLocalArea (editor.getPerformancePanel(), editor.getPerformancePanel()->getLocalBounds()).getX(), 9);

    // The second tick only closes the transition; the panel must stay hidden through it.
    editor.timerCallback (NalvoAudioProcessorEditor::controlPanelTimer);
    EXPECT_FALSE (editor.isControlPanelTransitionPending());
    EXPECT_FALSE (editor.getControlPanel()->isVisible());
}

TEST_F (EditorWindowTest, TwoTogglesWithinOneTickEndWhereTheyStarted)
{
    auto& editor = open();

    // The second toggle arrives while the first is still pending. The ticks have to act on the
    // latest wish, not replay both, or the window would end up narrowed.
    editor.toggleControlPanel();
    editor.toggleControlPanel();
    editor.timerCallback (NalvoAudioProcessorEditor::controlPanelTimer);
    editor.timerCallback (NalvoAudioProcessorEditor::controlPanelTimer);

    EXPECT_TRUE (editor.isControlPanelShown());
    EXPECT_TRUE (editor.getControlPanel()->isVisible());
    EXPECT_FALSE (editor.isControlPanelTransitionPending());
    EXPECT_EQ (editor.getWidth(), 914);
}

TEST_F (EditorWindowTest, AnOverlayUnfoldsTheControlPanelAtOnce)
{
    auto& editor = open();
    editor.toggleControlPanel();
    editor.timerCallback (NalvoAudioProcessorEditor::controlPanelTimer);
    editor.timerCallback (NalvoAudioProcessorEditor::controlPanelTimer);
    ASSERT_EQ (editor.getWidth(), 314);

    // No timer tick follows, so the checks below prove that opening an overlay skips the two-step
    // transition and restores the full width straight away.
    NalvoModalDialog::showAsync (editor, "Note", "Something", { "OK" }, {});

    EXPECT_TRUE (editor.isControlPanelShown());
    EXPECT_TRUE (editor.getControlPanel()->isVisible());
    EXPECT_EQ (editor.getWidth(), 914);
    EXPECT_EQ (editor.getPerformancePanel()->getHeaderPanel().getWingToggle().getTooltip(), "Hide control panel");
}

//==============================================================================
// Construction

TEST_F (EditorWindowTest, SecondEditorFollowsTheFirstOnesAppearanceNotTheFile)
{
    // These values differ from the ones written later, so each check on the second editor shows
    // whether a value came from the first editor or from the file.
    UserSettings file;
    file.theme = 2;
    file.metalFramesEnabled = true;
    file.checkForUpdatesOnStartup = false;
    file.editorScalePercent = 125;
    writeSettings (file);

    auto& first = open();
    EXPECT_EQ (first.getSettings().theme, 2);
    EXPECT_TRUE (nalvoui::metalFramesEnabled);

    // The first editor is still open while the file changes behind it. Theme, metal frames and the
    // update choice must be taken from that editor, whereas scale and tooltips are read from the
    // file.
    file.theme = 1;
    file.metalFramesEnabled = false;
    file.checkForUpdatesOnStartup = true;
    file.editorScalePercent = 150;
    file.tooltipsEnabled = false;
    writeSettings (file);

    auto& second = open();
    EXPECT_EQ (second.getSettings().theme, 2);
    EXPECT_TRUE (second.getSettings().metalFramesEnabled);
    EXPECT_FALSE (second.getSettings().checkForUpdatesOnStartup);
    EXPECT_EQ (second.getSettings().editorScalePercent, 150);
    EXPECT_FALSE (second.getSettings().tooltipsEnabled);
    // 914 x 1.5 = 1371, the scale from the file, although the first editor is still at 125 %.
    EXPECT_EQ (second.getWidth(), 1371);
}

TEST_F (EditorWindowTest, SavedScaleOutsideTheRangeIsClamped)
{
    for (const auto& [percent, width] : { std::pair { 60, 686 }, std::pair { 250, 1828 } })
    {
        UserSettings file;
        file.editorScalePercent = percent;
        writeSettings (file);

        // Closes the editor of the previous round, so the new one cannot take over settings from
        // an open neighbour.
        editors.clear();
        EXPECT_EQ (open().getWidth(), width) << percent;
    }
}

TEST_F (EditorWindowTest, WithoutSettingsFileTheDefaultsHold)
{
    auto& editor = open();

    EXPECT_EQ (editor.getWidth(), 914);
    EXPECT_EQ (editor.getSettings().theme, 1);
    EXPECT_EQ (nalvoui::currentTheme, nalvoui::ThemeId::amber);
    EXPECT_TRUE (editor.getSettings().tooltipsEnabled);
    // The editor's setting and the engine's value are checked separately, since the engine keeps
    // its own copy for the audio side.
    EXPECT_EQ (editor.getSettings().playheadRefreshHz, 60);
    EXPECT_EQ (processor->getEngine().playheadRefreshHz.load(), 60);
    EXPECT_EQ (editor.getPresetName(), "INIT MATERIAL STUDY");
}

TEST_F (EditorWindowTest, FrontPlateThatIsNotARegularFileFallsBackWithoutOpeningIt)
{
    // Opening a named pipe for reading can block until someone writes to it, which would hang the
    // host while the editor is being built. The path therefore has to be rejected by its file
    // type.
    const auto fifo = environment.folder().getChildFile ("plate.png");
    ASSERT_TRUE (makeFifo (fifo));
    UserSettings file;
    file.checkForUpdatesOnStartup = false;
    file.frontplatePngPath = fifo.getFullPathName();
    writeSettings (file);

    // Assigned inside the callback, so a null afterwards means that opening the editor never
    // finished.
    SizedEditor* editor = nullptr;
    EXPECT_FALSE (callOpensFifo (fifo, [&] { editor = &open(); }));
    ASSERT_NE (editor, nullptr);
    EXPECT_TRUE (editor->getSettings().frontplatePngPath.isEmpty()) << "the path that does not load is dropped";
}

TEST_F (EditorWindowTest, LifetimeSwitchesMeteringAndTheOpenEditorList)
{
    auto& editor = open();
    EXPECT_TRUE (NalvoAudioProcessorEditor::getOpenEditors().contains (&editor));
    EXPECT_TRUE (processor->getEngine().displayEnabled.load());

    // Closing the last editor must take it off the process-wide list and switch off the engine's
    // display data, so nothing is metered with no one to look at it.
    editors.clear();
    EXPECT_TRUE (NalvoAudioProcessorEditor::getOpenEditors().isEmpty());
    EXPECT_FALSE (processor->getEngine().displayEnabled.load());
}

TEST_F (EditorWindowTest, PerformanceControlsFollowTheirParameters)
{
    auto& editor = open();
    auto& performance = *editor.getPerformancePanel();
    auto& fracture = performance.getFractureEnginePanel();
    auto& cloud = performance.getGrainCloudPanel();

    struct Case
    {
        const char* id;
        juce::Slider* slider;
    };

    // One entry for each control under test, spread over the fracture, cloud, meter and selector
    // parts, so a control wired to the wrong parameter shows up by its id.
    for (const auto& c : { Case { "fracture_probe", &fracture.probeKnob.slider },
                           Case { "fracture_pitch", &fracture.pitchKnob.slider },
                           Case { "grain_cloud_x", &cloud.macroXSlider },
                           Case { "fracture_drift", &fracture.directionControl.slider },
                           Case { "output_gain", &cloud.outputMeter.gainSlider },
                           Case { "material_randomness", &performance.getSelectorPanel().randomnessSlider } })
    {
        // No messages are pumped, so the slider has to follow within the notification itself. The
        // expected value is read back from the parameter and converted to its real range, because
        // sliders work in that range and not in 0 to 1.
        auto& p = param (c.id);
        p.setValueNotifyingHost (0.8f);
        EXPECT_NEAR (c.slider->getValue(), p.convertFrom0to1 (p.getValue()), 1.0e-4) << c.id;
    }

    param ("drone_mode").setValueNotifyingHost (1.0f);
    EXPECT_TRUE (performance.getSelectorPanel().droneButton.getToggleState());
}

TEST_F (EditorWindowTest, BindingsCoverThePerformanceTargetsInOrder)
{
    auto& editor = open();
    std::vector<int> targets;

    for (auto& binding : editor.getBindings())
        targets.push_back ((int) binding->getTarget());

    // Comparing whole vectors checks number and order together, so an added, missing or swapped
    // binding fails.
    EXPECT_EQ (targets, (std::vector<int> { 68, 69, 70, 71, 12, 13, 14, 15, 67 }));
}

//==============================================================================
// Callbacks

TEST_F (EditorWindowTest, LayerSelectionReachesTheWorkbenchAndTheSelectorOnce)
{
    auto& editor = open();
    auto& selector = editor.getPerformancePanel()->getSelectorPanel();
    int shown = 0;
    // Wraps the callback the editor installed. The old one is captured before it is replaced and
    // must still be called, otherwise the selection would no longer reach the workbench and the
    // selector.
    editor.getLayerEditingController().onLayerSelected = [&, previous = editor.getLayerEditingController().onLayerSelected] (LayerId layer)
    {
        ++shown;
        previous (layer);
    };

    selector.onLayerSelected (3);
    EXPECT_EQ (shown, 1);
    EXPECT_EQ (editor.getControlPanel()->getSelectedLayer(), 3);
    EXPECT_EQ (selector.getSelectedLayer(), 3);
    EXPECT_EQ (editor.getLayerEditingController().selectedLayer, 3);

    // Selecting the current layer again, or a layer outside the range (7 and -1), must change
    // nothing and call nobody, so the count stays at 1.
    selector.onLayerSelected (3);
    selector.onLayerSelected (7);
    selector.onLayerSelected (-1);
    EXPECT_EQ (shown, 1);
    EXPECT_EQ (editor.getControlPanel()->getSelectedLayer(), 3);
}

TEST_F (EditorWindowTest, MacroDragIsItsOwnNamedUndoStep)
{
    auto& editor = open();
    auto& cloud = editor.getPerformancePanel()->getGrainCloudPanel();
    auto& history = processor->getUndoManager();

    // An open transaction with a change of its own. If the drag failed to start a new one, its
    // change would be merged into this step and undone together with it.
    history.beginNewTransaction ("Earlier");
    change ("fracture_probe", 0.3f);

    cloud.macroXSlider.onDragStart();
    change ("grain_cloud_x", 0.7f);
    cloud.macroXSlider.onDragStart();   // a second drag is a second step
    change ("grain_cloud_x", 0.2f);

    ASSERT_TRUE (history.canUndo());
    EXPECT_EQ (history.getUndoDescription(), "Adjust Macro X");
    // Undo removes the second drag only. The first drag is then on top and carries the same name.
    history.undo();
    EXPECT_EQ (history.getUndoDescription(), "Adjust Macro X");
    history.undo();
    // After both drags are undone the macro is back at its default, while the probe keeps the 0.3
    // from the earlier step.
    EXPECT_NEAR (param ("grain_cloud_x").getValue(), param ("grain_cloud_x").getDefaultValue(), 1.0e-6);
    EXPECT_NEAR (param ("fracture_probe").getValue(), 0.3f, 1.0e-6);

    // The gain and ceiling handles share one meter but report separate gestures, and each gesture
    // names its own undo step.
    cloud.outputMeter.onGainGestureStart();
    change ("output_gain", 0.2f);
    EXPECT_EQ (history.getUndoDescription(), "Adjust Output Gain");
    cloud.outputMeter.onCeilingGestureStart();
    change ("output_limiter_ceiling", 0.2f);
    EXPECT_EQ (history.getUndoDescription(), "Adjust Output Headroom");
}

TEST_F (EditorWindowTest, MacroPressSelectsItsModulationSource)
{
    auto& editor = open();
    auto& cloud = editor.getPerformancePanel()->getGrainCloudPanel();

    cloud.onMacroSelected (GrainCloudPanel::MacroAxis::M1);
    EXPECT_EQ (editor.getModulationSelection().getSelectedSource(), std::optional<domain::ModulatorId> (2));

    // A value that matches no axis must leave the selection alone, so the source chosen just
    // before is still expected.
    cloud.onMacroSelected (static_cast<GrainCloudPanel::MacroAxis> (14));
    EXPECT_EQ (editor.getModulationSelection().getSelectedSource(), std::optional<domain::ModulatorId> (2));

    cloud.onMacroSelected (GrainCloudPanel::MacroAxis::Y);
    EXPECT_EQ (editor.getModulationSelection().getSelectedSource(), std::optional<domain::ModulatorId> (1));
}

TEST_F (EditorWindowTest, ScaleMenuChoiceIsStoredTickedAppliedAndSaved)
{
    auto& editor = open();
    auto& setup = editor.getPerformancePanel()->getSetupPanel();

    // Menu id 103 stands for 150 %. One choice has to reach four places: the editor's settings,
    // the menu tick, the window size and the file.
    setup.handleSettingsMenuResult (103);

    EXPECT_EQ (editor.getSettings().editorScalePercent, 150);
    EXPECT_EQ (setup.getScalePercent(), 150);
    EXPECT_EQ (editor.getWidth(), 1371);
    EXPECT_EQ (editor.getHeight(), 1028);
    EXPECT_EQ (UserSettings::load (UserSettings::getSettingsFile()).editorScalePercent, 150);
}

TEST_F (EditorWindowTest, ScaleMenuTicksTheScaleInUseWhenTheDisplayHoldsItBelowTheChoice)
{
    auto& editor = open();
    auto& setup = editor.getPerformancePanel()->getSetupPanel();
    // Collects every ticked entry of the Scale submenu, so comparing with a list of one also
    // proves that no second entry is ticked.
    const auto tickedScales = [&setup]
    {
        juce::StringArray ticked;
        // Kept in a local because the iterator walks this menu and needs it alive for the whole
        // loop.
        const auto menu = setup.buildSettingsMenu();

        for (juce::PopupMenu::MenuItemIterator items (menu); items.next();)
            if (const auto& item = items.getItem(); item.text == "Scale" && item.subMenu != nullptr)
                for (juce::PopupMenu::MenuItemIterator scales (*item.subMenu); scales.next();)
                    if (scales.getItem().isTicked)
                        ticked.add (scales.getItem().text);

        return ticked;
    };

    // Room for 150 % at most.
    editor.usableArea = juce::Rectangle<float> (0.0f, 0.0f, 1400.0f, 1028.0f);
    // Asks for 200 %, which needs a height of 1370. The display offers 1028, and 1028 / 685 is
    // just above 1.5, so the window stays at 150 %. The tick shows the scale in use and the
    // setting keeps the choice.
    setup.handleSettingsMenuResult (105);

    EXPECT_EQ (editor.getSettings().editorScalePercent, 200) << "the choice is kept for a larger display";
    EXPECT_EQ (editor.getHeight(), 1028);
    EXPECT_EQ (tickedScales(), juce::StringArray ("150%"));

    editor.usableArea = juce::Rectangle<float> (0.0f, 0.0f, 4000.0f, 3000.0f);
    setup.handleSettingsMenuResult (102);
    EXPECT_EQ (tickedScales(), juce::StringArray ("125%"));
}

TEST_F (EditorWindowTest, RefreshRateChoiceReachesTheEngineAndTheFile)
{
    auto& editor = open();
    auto& setup = editor.getPerformancePanel()->getSetupPanel();

    setup.handleSettingsMenuResult (200);

    EXPECT_EQ (setup.getRefreshRate(), 30);
    EXPECT_EQ (processor->getEngine().playheadRefreshHz.load(), 30);
    EXPECT_EQ (UserSettings::load (UserSettings::getSettingsFile()).playheadRefreshHz, 30);

    // 45 is not an offered rate. The setting goes to 60 and does not stay at the 30 chosen before.
    editor.applyAnimationRefreshSetting (45);
    EXPECT_EQ (editor.getSettings().playheadRefreshHz, 60);
}

TEST_F (EditorWindowTest, InstanceColourNeverRepeatsAndClearingNothingIsSilent)
{
    auto& editor = open();
    HostDisplayCounter host;
    processor->addListener (&host);

    // No colour is set yet, so there is nothing to clear and the host must not be told that the
    // project changed.
    editor.clearInstanceColour();
    EXPECT_EQ (host.nonParameterChanges, 0);

    int previous = processor->getInstanceColour();

    // With eight colours, picks that ignored the current one would get through 40 clicks without a
    // repeat only about once in 200 runs, so the loop is long enough to catch that.
    for (int i = 0; i < 40; ++i)
    {
        editor.getPerformancePanel()->getHeaderPanel().getOrnament().onClick();
        const int colour = processor->getInstanceColour();
        EXPECT_NE (colour, previous);
        EXPECT_GE (colour, 0);
        EXPECT_LE (colour, 7);
        EXPECT_EQ ((int) editor.getProperties()[nalvoui::instanceColourProperty], colour);
        previous = colour;
    }

    // Exactly one report for each click. Clearing a colour that is set adds one more and leaves
    // -1, the value for no colour.
    EXPECT_EQ (host.nonParameterChanges, 40);
    editor.clearInstanceColour();
    EXPECT_EQ (processor->getInstanceColour(), -1);
    EXPECT_EQ (host.nonParameterChanges, 41);
    // The listener is a local of this test, while the processor lives on until TearDown and would
    // otherwise keep a dangling pointer.
    processor->removeListener (&host);
}

TEST_F (EditorWindowTest, HostRestoredColourReachesTheWindowOnTheNextTick)
{
    auto& editor = open();
    // Set on the processor directly, past the editor, as a state restore would do. The window's
    // property can then only be brought up to date by the housekeeping.
    processor->setInstanceColour (5);

    editor.runHousekeeping();
    EXPECT_EQ ((int) editor.getProperties()[nalvoui::instanceColourProperty], 5);
}

//==============================================================================
// Settings

TEST_F (EditorWindowTest, ThemeSwitchReachesEveryOpenEditor)
{
    auto& first = open();
    auto& second = open();

    // Applied through the second editor and read from the first, so the change has to travel
    // through the list of open editors.
    second.applyTheme (2);
    EXPECT_EQ (first.getSettings().theme, 2);
    EXPECT_EQ (nalvoui::currentTheme, nalvoui::ThemeId::emerald);

    // An unknown id falls back to amber but is kept as it is.
    first.applyTheme (3);
    EXPECT_EQ (nalvoui::accent, nalvoui::ThemePalette::amber().accent);
    EXPECT_EQ (first.getSettings().theme, 3);
    EXPECT_EQ (second.getSettings().theme, 3);
    EXPECT_EQ (first.getSettings().metalFramesEnabled, second.getSettings().metalFramesEnabled);
}

TEST_F (EditorWindowTest, UserTogglesUpdateTicksAndTheFile)
{
    auto& editor = open();
    auto& setup = editor.getPerformancePanel()->getSetupPanel();

    // The two toggles are stored together. The first must not disturb the tutorial choice, and the
    // second must not bring the tooltips back, which the saved file confirms.
    setup.handleSettingsMenuResult (SetupPanel::tooltipsId);
    EXPECT_FALSE (editor.getSettings().tooltipsEnabled);
    EXPECT_FALSE (setup.getTooltipsTick());
    EXPECT_TRUE (editor.getSettings().tutorialOnStartup);

    setup.handleSettingsMenuResult (SetupPanel::tutorialOnStartupId);
    const auto saved = UserSettings::load (UserSettings::getSettingsFile());
    EXPECT_FALSE (saved.tooltipsEnabled);
    EXPECT_FALSE (saved.tutorialOnStartup);
}

TEST_F (EditorWindowTest, UpdateChoiceReachesEveryOpenEditor)
{
    auto& first = open();
    auto& second = open();

    // Chosen in one editor only. Both settings and both menu ticks must agree afterwards, or the
    // other editor could later save its old value over the new one.
    first.getPerformancePanel()->getSetupPanel().handleSettingsMenuResult (SetupPanel::checkForUpdatesId);

    for (auto* editor : { &first, &second })
    {
        EXPECT_FALSE (editor->getSettings().checkForUpdatesOnStartup);
        EXPECT_FALSE (editor->getPerformancePanel()->getSetupPanel().getCheckForUpdatesTick());
    }

    EXPECT_FALSE (UserSettings::load (UserSettings::getSettingsFile()).checkForUpdatesOnStartup);
}

TEST_F (EditorWindowTest, UnwritableSettingsAreReportedAndKept)
{
    // The settings path is placed beneath an ordinary file, so no folder can be created for it and
    // saving fails whatever rights the test runs with.
    auto blocker = environment.folder().getChildFile ("blocker");
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    ScopedTestEnvironment::set ("NALVO_SETTINGS_FILE", blocker.getChildFile ("settings.xml").getFullPathName());

    auto& editor = open();
    // The failed save raises a dialog but does not take back the choice: the editor goes on with
    // 125 % for this session.
    editor.chooseScalePercent (125);

    auto* dialog = dialogOver (editor);
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (dialog->getName(), "Settings");
    EXPECT_EQ (editor.getSettings().editorScalePercent, 125);
}

TEST_F (EditorWindowTest, MissingManualIsReported)
{
    auto& editor = open();

    // The dialog appears only when no manual is found, so the test has no meaning on a machine
    // that has one.
    if (domain::findUserManual().existsAsFile())
        GTEST_SKIP() << "a manual is installed beside the test";

    editor.showUserManual();
    auto* dialog = dialogOver (editor);
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (dialog->getName(), "User Manual");
}

//==============================================================================
// Timers and notices

TEST_F (EditorWindowTest, CtrlHighlightNeedsHalfASecondOverTheEditor)
{
    auto& editor = open();
    auto& highlight = editor.getTargetHighlight();

    // Times are in milliseconds. The first call starts the wait at 1000, and at 1480 only 480 have
    // passed, short of the 500 needed.
    editor.updateTargetHighlight (true, true, 1000.0);
    editor.updateTargetHighlight (true, true, 1480.0);
    EXPECT_FALSE (highlight.shown);

    // Leaving the editor restarts the wait.
    editor.updateTargetHighlight (true, false, 1490.0);
    // The wait starts again at 1500, not at 1000: at 1990 it has lasted 490 and at 2000 exactly
    // 500, which is enough.
    editor.updateTargetHighlight (true, true, 1500.0);
    editor.updateTargetHighlight (true, true, 1990.0);
    EXPECT_FALSE (highlight.shown);

    editor.updateTargetHighlight (true, true, 2000.0);
    EXPECT_TRUE (highlight.shown);
    EXPECT_TRUE (highlight.isVisible());

    // Releasing the key hides the highlight at once and sets the start time to -1, which marks
    // that no wait is running.
    editor.updateTargetHighlight (false, true, 2010.0);
    EXPECT_FALSE (highlight.shown);
    EXPECT_DOUBLE_EQ (highlight.ctrlHeldSince, -1.0);
}

TEST_F (EditorWindowTest, SuppressedHighlightStaysAwayUntilCtrlIsReleased)
{
    auto& editor = open();
    auto& highlight = editor.getTargetHighlight();
    // While this is set, even 900 ms over the editor show nothing. Only releasing the key clears
    // it, so the next press starts afresh.
    highlight.clickSuppressed = true;

    editor.updateTargetHighlight (true, true, 0.0);
    editor.updateTargetHighlight (true, true, 900.0);
    EXPECT_FALSE (highlight.shown);

    editor.updateTargetHighlight (false, true, 950.0);
    EXPECT_FALSE (highlight.clickSuppressed);
}

TEST_F (EditorWindowTest, RecoveryNoticeIsShownOnce)
{
    auto& editor = openOnDesktop();
    processor->setRecoveryNotice ("Two files were copied into the bank.");

    editor.showPendingNotices();
    auto* dialog = dialogOver (editor);
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (dialog->getName(), "Files recovered; preset needs saving");
    // Taking the notice empties it, so an empty result here shows that the editor has already
    // consumed it and cannot show it again.
    EXPECT_TRUE (processor->takeRecoveryNotice().isEmpty());
}

TEST_F (EditorWindowTest, FrameThrottleKeepsTheChosenRate)
{
    auto& editor = openOnDesktop();
    editor.applyAnimationRefreshSetting (30);
    // Counts are compared with a value taken just before, so frames refreshed while the window was
    // opening do not matter.
    const int before = editor.getRefreshedFrameCount();

    // A 60 Hz display: every second frame refreshes.
    for (int frame = 0; frame < 12; ++frame)
        editor.handleDisplayFrame (100.0 + frame / 60.0);

    EXPECT_EQ (editor.getRefreshedFrameCount() - before, 6);

    // 60 Hz on a 144 Hz display: never twice within nine tenths of a period.
    editor.applyAnimationRefreshSetting (60);
    const int start = editor.getRefreshedFrameCount();

    // The 144 frames cover one second. Refreshing every second frame would give 72 and every third
    // 48, so reaching 60 means mixing gaps of two and three frames.
    for (int frame = 0; frame < 144; ++frame)
        editor.handleDisplayFrame (200.0 + frame / 144.0);

    EXPECT_EQ (editor.getRefreshedFrameCount() - start, 60);
}

TEST_F (EditorWindowTest, LateFrameRunsOnceAndMovesOnByWholePeriods)
{
    auto& editor = openOnDesktop();
    editor.applyAnimationRefreshSetting (60);
    const double period = 1.0 / 60.0;
    const int before = editor.getRefreshedFrameCount();

    // Runs at once and makes the next frame due one period later. Of the four calls, the first,
    // second and fourth refresh, which gives the 3 expected below.
    editor.handleDisplayFrame (10.0);
    editor.handleDisplayFrame (10.0 + 2.5 * period);   // late: runs once, next due at 10 + 3 periods
    editor.handleDisplayFrame (10.0 + 2.8 * period);   // before that: skipped
    editor.handleDisplayFrame (10.0 + 2.95 * period);  // within a tenth of a period: runs

    EXPECT_EQ (editor.getRefreshedFrameCount() - before, 3);
}

TEST_F (EditorWindowTest, HiddenEditorDoesNoFrameWork)
{
    // Opened without a window, so the editor is not showing and the frame must be dropped before
    // it is counted.
    auto& editor = open();
    editor.handleDisplayFrame (5.0);
    EXPECT_EQ (editor.getRefreshedFrameCount(), 0);
}

TEST_F (EditorWindowTest, FramesRestWhileNothingMovesAndWakeForAudioOrASetting)
{
    auto& editor = openOnDesktop();
    processor->prepareToPlay (48000.0, 512);
    editor.applyAnimationRefreshSetting (60);
    const double period = 1.0 / 60.0;
    double t = 50.0;

    // The refreshing frames among those of the next seconds.
    const auto run = [&] (double seconds)
    {
        // Feeds evenly spaced frames and moves t on, so successive calls continue one timeline.
        // Ending half a period early keeps rounding in the repeated additions from adding or
        // losing a frame: one second gives 60.
        const int before = editor.getRefreshedFrameCount();
        for (const double end = t + seconds - 0.5 * period; t < end; t += period)
            editor.handleDisplayFrame (t);
        return editor.getRefreshedFrameCount() - before;
    };

    // No audio and nothing lit: every frame refreshes until the rest, then one a second does,
    // and the housekeeping lets the frame callback go until that refresh is due.
    EXPECT_EQ (run (NalvoAudioProcessorEditor::restAfterSeconds), 180);
    // Steps past the moment at which the rest begins, so the following count covers resting time
    // only.
    run (0.5);
    ASSERT_TRUE (editor.areDisplayFramesAtRest());
    EXPECT_EQ (run (3.0), 3);
    // The next refresh is up to a second away, so the frame callback is dropped and the
    // housekeeping slows to 100 ms. Polling again one second later finds the refresh due and takes
    // the callback back.
    editor.pollFramesAtRest (t);
    EXPECT_FALSE (editor.hasFrameCallback());
    EXPECT_EQ (editor.getHousekeepingIntervalMs(), 100);
    editor.pollFramesAtRest (t + 1.0);
    EXPECT_TRUE (editor.hasFrameCallback());

    // A rendered block brings the callback back and wakes the very next frame.
    editor.pollFramesAtRest (t);
    // The block is silent and carries no notes. Being rendered at all is enough to end the rest.
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    processor->processBlock (buffer, midi);
    editor.pollFramesAtRest (t);
    EXPECT_TRUE (editor.hasFrameCallback());
    EXPECT_EQ (run (period), 1);
    EXPECT_EQ (editor.getHousekeepingIntervalMs(), 33);
    EXPECT_FALSE (editor.areDisplayFramesAtRest());
    EXPECT_EQ (run (1.0), 60);

    run (NalvoAudioProcessorEditor::restAfterSeconds);
    ASSERT_TRUE (editor.areDisplayFramesAtRest());
    // The rate is the one already in use. Applying it still counts as a change and wakes the
    // frames, so the next second refreshes in full.
    editor.applyAnimationRefreshSetting (60);
    EXPECT_EQ (run (1.0), 60);
}

TEST_F (EditorWindowTest, SlotChangesReachTheSelectorOnTheNextHousekeepingTick)
{
    auto& editor = open();
    auto& selector = editor.getPerformancePanel()->getSelectorPanel();
    // Starts with no enabled layer, so what the selector shows later can only come from the
    // snapshot.
    ASSERT_EQ (selector.enabledLayers(), (std::array<bool, 6> {}));

    MaterialStateSnapshot snapshot;
    snapshot.included[3] = true;
    snapshot.slots[3] = loadedSlot (environment.folder().getChildFile ("a.wav"));
    // The bypassed state is written both in the slot and in the snapshot's own array, so the two
    // descriptions of layer 3 agree.
    snapshot.slots[3].playbackState = MaterialSlot::bypassed;
    snapshot.playbackStates[3] = MaterialSlot::bypassed;
    snapshot.included[4] = true;
    snapshot.slots[4] = loadedSlot (environment.folder().getChildFile ("b.wav"));
    processor->applyMaterialState (snapshot, false);

    editor.runHousekeeping();
    EXPECT_EQ (selector.getLayerStates()[3], MaterialSlot::bypassed);
    // Only layer 4 counts as enabled: layer 3 is loaded but bypassed.
    EXPECT_EQ (selector.enabledLayers(), (std::array<bool, 6> { false, false, false, false, true, false }));

    // Triggers spread the layers by their ordinal among the loaded ones.
    EXPECT_EQ (countLoadedLayers (*processor, 4), 1);
    EXPECT_EQ (loadedLayerCount (*processor), 2);
}

TEST_F (EditorWindowTest, HousekeepingRidesTheWindowsDisplayCallbackWhileItHasOne)
{
    using Editor = NalvoAudioProcessorEditor;
    auto& editor = open();
    auto& selector = editor.getPerformancePanel()->getSelectorPanel();
    // Runs the message loop in 5 ms slices, at most 1000 of them, so a condition that never comes
    // true fails after about five seconds instead of hanging.
    const auto waitFor = [] (const std::function<bool()>& done)
    {
        for (int i = 0; i < 1000 && ! done(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        return done();
    };
    // Each snapshot includes a single slot. Every stage of the test loads a different one, so a
    // result left over from the stage before cannot satisfy the next wait.
    const auto loadSlot = [&] (int slot)
    {
        MaterialStateSnapshot snapshot;
        snapshot.included[(size_t) slot] = true;
        snapshot.slots[(size_t) slot] = loadedSlot (environment.folder().getChildFile ("slot" + juce::String (slot) + ".wav"));
        processor->applyMaterialState (snapshot, false);
    };

    EXPECT_EQ (editor.getTimerInterval (Editor::housekeepingTimer), editor.getHousekeepingIntervalMs())
        << "without a window the housekeeping has a timer of its own";

    editor.addToDesktop (0);
    editor.setVisible (true);
    // With a window, the timer is left only to watch whether the display callback still comes, so
    // it runs at the watch interval and not at the housekeeping one.
    EXPECT_EQ (editor.getTimerInterval (Editor::housekeepingTimer), Editor::housekeepingWatchMs);
    loadSlot (4);
    EXPECT_TRUE (waitFor ([&] { return selector.enabledLayers()[4]; })) << "the display callback runs the housekeeping";

    // Taken off the desktop, the window gets no display callback and says nothing: the watching
    // tick finds that out and the timer takes the housekeeping back.
    editor.removeFromDesktop();
    EXPECT_TRUE (waitFor ([&] { return editor.getTimerInterval (Editor::housekeepingTimer) == editor.getHousekeepingIntervalMs(); }));
    loadSlot (2);
    EXPECT_TRUE (waitFor ([&] { return selector.enabledLayers()[2]; }));

    // Back on the desktop the display callback takes over again.
    editor.addToDesktop (0);
    EXPECT_EQ (editor.getTimerInterval (Editor::housekeepingTimer), Editor::housekeepingWatchMs);
    loadSlot (5);
    EXPECT_TRUE (waitFor ([&] { return selector.enabledLayers()[5]; }));
}

TEST_F (EditorWindowTest, ChangesMadeElsewhereShowOnTheHousekeepingTicks)
{
    auto& editor = open();

    // EQ automation on the audio thread leaves the panel alone; the next tick shows it.
    auto& eq = editor.getControlPanel()->getFxPanel().eqPanel;
    eq.selectBand (1);
    // Kept to show that the readout does not move until the tick. The later check that it differs
    // from -6.0 makes sure the change can be seen at all.
    const auto before = eq.gainReadout.getText();
    // A real second thread, since a change made on the message thread could update the panel
    // directly. Joining it before the checks guarantees that the value has been set.
    std::thread audio ([this]
    {
        auto& gain = param (params::eqBandGainId (1));
        gain.setValueNotifyingHost (gain.convertTo0to1 (-6.0f));
    });
    audio.join();
    ASSERT_NE (before, "-6.0");
    EXPECT_EQ (eq.gainReadout.getText(), before);
    editor.runHousekeeping();
    EXPECT_EQ (eq.gainReadout.getText(), "-6.0");

    // Once the modulation hub's ticks rest, automation from the audio thread waits for this tick.
    auto& hub = processor->getModulationModel().getNotifications();
    // Ticks the hub by hand until it slows to its resting interval. The limit of 200 turns a hub
    // that never rests into a failed assertion instead of an endless loop.
    for (int i = 0; i < 200 && hub.getTimerInterval() != ModulationNotifications::restIntervalMs; ++i)
        hub.timerCallback();
    ASSERT_EQ (hub.getTimerInterval(), ModulationNotifications::restIntervalMs);
    // Notified from another thread, the hub does not speed up by itself. The editor's housekeeping
    // has to bring it back to the normal interval.
    std::thread automation ([&hub] { hub.notifyParameterChanged (3); });
    automation.join();
    editor.runHousekeeping();
    EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::timerIntervalMs);

    // A presentation the host's state restore set shows within three ticks (100 ms).
    processor->setPresetPresentation ({}, processor->createStateFingerprint(), "Restored By Host");
    for (int tick = 0; tick < 3; ++tick)
        editor.runHousekeeping();
    EXPECT_EQ (editor.getPresetName(), "Restored By Host");
}

TEST_F (EditorWindowTest, TooltipWindowLivesWhileThePointerIsOverTheWindowWithTipsOn)
{
    auto& editor = openOnDesktop();
    // Clear of the corner where other test programs on this display put the real pointer.
    editor.setTopLeftPosition (960, 300);
    auto* peer = editor.getPeer();
    ASSERT_NE (peer, nullptr);
    // Pointer events as the window system delivers them (the real pointer stays where it is).
    const auto moveTo = [peer] (juce::Point<int> position)
    {
        // Hands the event to the native window's own entry point, so the editor's pointer handling
        // runs as in use, without moving the real pointer.
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, position.toFloat(), {},
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                juce::Time::currentTimeMillis());
    };
    // Negative coordinates lie left of and above the window, so the pointer counts as having left
    // it.
    const juce::Point<int> outside { -40, -40 };

    moveTo (outside);
    editor.runHousekeeping();
    EXPECT_EQ (editor.getTooltipWindow(), nullptr) << "no tooltip window while the pointer is elsewhere";

    // The middle of the first control with a tip, as the window finds it under the pointer.
    juce::Component* control = nullptr;
    juce::Point<int> overTip;
    // Walks the visible children depth first and stops at the first hit. Controls under 12 pixels
    // are passed over, as their middle is too close to an edge to aim at.
    std::function<void (juce::Component&)> search = [&] (juce::Component& c)
    {
        for (auto* child : c.getChildren())
        {
            if (control != nullptr || ! child->isShowing() || child->getWidth() < 12 || child->getHeight() < 12)
                continue;

            const auto centre = editor.getLocalArea (child, child->getLocalBounds()).getCentre();
            // Asks the editor what lies at that point instead of trusting the child, because
            // another component may cover its middle. The tip may also belong to a parent of what
            // is found.
            if (auto* under = editor.getComponentAt (centre); under != nullptr && ControlTooltips::findTipInHierarchy (*under).isNotEmpty())
            {
                control = under;
                overTip = centre;
            }
            else
            {
                search (*child);
            }
        }
    };
    search (editor);
    ASSERT_NE (control, nullptr);
    const auto tip = ControlTooltips::findTipInHierarchy (*control);

    moveTo (overTip);
    ASSERT_NE (editor.getTooltipWindow(), nullptr) << "the pointer's arrival brings the window";
    EXPECT_EQ (editor.getTooltipWindow()->getTipFor (*control), tip);
    EXPECT_EQ (editor.getTooltipWindow()->getParentComponent(), &editor);

    // Tips switched off: no window (nothing polls); on again: back while the pointer is inside.
    editor.setUserToggles (false, editor.getSettings().tutorialOnStartup);
    EXPECT_EQ (editor.getTooltipWindow(), nullptr);
    // One pixel further on, so this is a real move. Neither it nor the tick may bring the window
    // back while tips are off.
    moveTo (overTip + juce::Point<int> (1, 0));
    editor.runHousekeeping();
    EXPECT_EQ (editor.getTooltipWindow(), nullptr);
    editor.setUserToggles (true, editor.getSettings().tutorialOnStartup);
    // No pointer event or tick comes before this check, so switching tips on has to create the
    // window by itself.
    ASSERT_NE (editor.getTooltipWindow(), nullptr);
    EXPECT_EQ (editor.getTooltipWindow()->getTipFor (*control), tip);

    moveTo (outside);
    editor.runHousekeeping();
    EXPECT_EQ (editor.getTooltipWindow(), nullptr) << "the pointer left";
}

TEST_F (EditorWindowTest, ShapeMarkerRunsOnAtMostATenthOfASecond)
{
    auto& editor = open();
    auto& model = processor->getModulationModel();
    const auto slot = model.addModulator ((int) ModulatorKind::shape);
    ASSERT_TRUE (slot.has_value());
    // The view shows the selected source, so the new modulator must be selected before its marker
    // can be read.
    editor.getModulationSelection().setSelectedSource (*slot);
    const auto config = model.getModulatorConfig (*slot);
    ASSERT_EQ (config.shape.loop, 1);   // a new shape wraps, without a phase offset
    ASSERT_EQ (config.shape.phase, 0.0f);
    auto& shapeView = editor.getControlPanel()->getModEnginePanel().getShapeView();
    const double now = 50.0;

    struct Case
    {
        double rate, age;
        float expected;
    };

    // Published at phase 0.25: 0.3 s old runs on by 0.1 s only; a rate of 0 stays as published.
    for (const auto& c : { Case { 1.0, 0.3, 0.35f }, Case { 1.0, 0.05, 0.3f }, Case { 0.0, 0.3, 0.2f } })
    {
        ModulatorDisplaySnapshot snapshot;
        auto& entry = snapshot.entries[(size_t) *slot];
        // Position and phase differ on purpose. With a rate of 0 the marker shows the position,
        // 0.2, while a running one starts from the phase: 0.25 + 1.0 x 0.05 = 0.30.
        entry.position = 0.2f;
        // Must match the modulator's present count, so that the snapshot is taken as belonging to
        // the current run.
        entry.restartCount = (std::int32_t) config.restartCount;
        entry.phase = 0.25;
        entry.rateHz = c.rate;
        // An age of 0.3 s is cut to 0.1 s, giving 0.25 + 0.1 = 0.35. The limit keeps the marker
        // from running far ahead when no new data arrives.
        entry.timeSeconds = now - c.age;
        processor->getEngine().getModulatorDisplayBuffer().push (snapshot);

        editor.refreshControlPanelViews (now);
        ASSERT_TRUE (shapeView.getLivePosition().has_value());
        EXPECT_NEAR (*shapeView.getLivePosition(), c.expected, 1.0e-5) << c.rate << " " << c.age;
    }
}

TEST_F (EditorWindowTest, SeveralGrainsBetweenFramesGiveOneFlashAndOneSprite)
{
    std::optional<NalvoAudioProcessor::PreparationResult> outcome;
    processor->loadMaterialFilesAsync (3, { writeWav (environment.folder(), "grains.wav", 1.0) },
                                       [&] (NalvoAudioProcessor::PreparationResult r, const juce::String&) { outcome = r; });
    // Loading finishes later through the message loop, so it is pumped until the callback has
    // filled in the outcome. Without this wait the engine would have no material to play.
    ASSERT_TRUE (pumpUntil ([&] { return outcome.has_value(); }));
    ASSERT_EQ (*outcome, NalvoAudioProcessor::PreparationResult::applied);

    auto& editor = open();
    auto& cloud = editor.getPerformancePanel()->getGrainCloudPanel().cloudView;
    const int firstSprite = cloud.getNextSprite();

    processor->prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    LayerTrigger trigger;
    std::int32_t count = 0;

    // Renders until three grains have started, with no editor refresh in between. The limit of
    // 2000 blocks is about 21 seconds of audio at 48 kHz.
    for (int block = 0; block < 2000 && count < 3; ++block)
    {
        processor->processBlock (buffer, midi);
        // The note-on belongs to the first block only; left in the buffer it would be sent again
        // with each block.
        midi.clear();
        processor->getEngine().getLayerTriggerInfo (3, trigger, count);
    }

    ASSERT_GE (count, 3) << "the engine started too few grains";

    editor.refreshPerformanceView();
    // Three triggers advance the sprite position by one, not by three. The sprite has ordinal 0 of
    // 1 because layer 3 is the only one loaded.
    ASSERT_EQ (cloud.getNextSprite(), firstSprite + 1);
    const auto& sprite = cloud.getSprites()[(size_t) firstSprite];
    EXPECT_EQ (sprite.layer, 3);
    EXPECT_EQ (sprite.ordinal, 0);
    EXPECT_EQ (sprite.layerCount, 1);
    EXPECT_GT (editor.getPerformancePanel()->getSelectorPanel().getLedLevel (3), 0.0f);

    // No grain since: nothing new.
    editor.refreshPerformanceView();
    EXPECT_EQ (cloud.getNextSprite(), firstSprite + 1);
    processor->releaseResources();
}

TEST_F (EditorWindowTest, LoadedLayerCountIsNeverBelowOne)
{
    EXPECT_EQ (countLoadedLayers (*processor, 6), 0);
    // The plain count may be 0, but this total is kept at 1 or more, so spreading layers over it
    // cannot divide by zero. An index far beyond the last layer, such as 60, is accepted too.
    EXPECT_EQ (loadedLayerCount (*processor), 1);
    EXPECT_EQ (countLoadedLayers (*processor, 60), 0);
}

//==============================================================================
// Drawing room

/** Visible setting fields drawn with the caption stacked over the value, that are too short
    for both: the caption takes the top 10 pixels and the value the 12 below. */
static juce::StringArray clippedStackedFields (juce::Component& root)
{
    constexpr int stackedHeight = 22;
    juce::StringArray clipped;

    // Held in a std::function so that it can call itself. A hidden component ends the walk for its
    // whole branch, since its children cannot be seen either.
    std::function<void (juce::Component&)> visit = [&] (juce::Component& c)
    {
        if (! c.isVisible())
            return;

        // Only fields that stack caption and value are measured. Compact or inline ones need a
        // single line, and the selector sliders and rail controls are left out by type.
        bool stacked = false;
        if (auto* field = dynamic_cast<NalvoSettingAction*> (&c))
            stacked = ! field->compact && ! field->inlineLabel;
        else if (auto* value = dynamic_cast<NalvoSettingValue*> (&c))
            stacked = ! value->inlineLabel && dynamic_cast<SelectorPanel::SelectorSlider*> (&c) == nullptr
                      && dynamic_cast<GrainCloudPanWidthBar::RailControl*> (&c) == nullptr;

        if (stacked && c.getHeight() < stackedHeight)
            clipped.add (c.getName() + " in " + (c.getParentComponent() != nullptr ? c.getParentComponent()->getName() : "") + " is "
                         + juce::String (c.getHeight()) + " high");

        for (auto* child : c.getChildren())
            visit (*child);
    };

    visit (root);
    return clipped;
}

TEST_F (EditorWindowTest, StackedSettingFieldsHaveRoomForCaptionAndValue)
{
    auto& editor = open();
    // The search stops at an invisible root, so without this line it would find no fields and the
    // test would pass without having checked one.
    editor.setVisible (true);
    auto& model = processor->getModulationModel();

    // The fixed sources, then a shape source and a random source: each shows its own controls.
    std::vector<std::optional<domain::ModulatorId>> sources { domain::ModulatorId (0), model.addModulatorOfType (0),
                                                              model.addModulatorOfType (2) };

    for (const auto& source : sources)
    {
        // Adding a modulator may fail and give an empty result, so each one is checked before it
        // is used.
        ASSERT_TRUE (source.has_value());
        editor.getModulationSelection().setSelectedSource (*source);
        EXPECT_EQ (clippedStackedFields (editor).joinIntoString ("; "), juce::String()) << "source " << *source;
    }
}

//==============================================================================
// Teardown

TEST_F (EditorWindowTest, ClosingWhileTheGainHandleIsHeldEndsItsGestureOnce)
{
    auto& editor = open();
    // Listens to the parameter on the processor, which outlives the editor, so it can still count
    // the end of the gesture when the editor is destroyed.
    GestureCounter gestures { param ("output_gain") };

    editor.getPerformancePanel()->getGrainCloudPanel().outputMeter.beginGainGesture();
    ASSERT_EQ (gestures.begins, 1);

    // Closes the editor in mid-gesture. The host needs one end for each begin: with none the
    // parameter would stay held, and a second would have no begin to match.
    editors.clear();
    EXPECT_EQ (gestures.ends, 1);
}
} // namespace nalvo::test
