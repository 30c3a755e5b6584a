/*
 * Runs the plugin window: it builds the two panels, connects them to the processor, and scales,
 * refreshes and paints them. Two clocks drive it: handleDisplayFrame feeds meters, modulation and
 * grain sprites, while runHousekeeping watches window size, notices, the highlight and material
 * slots, and slows down when nothing moves. Size changes go through setInterfaceScale, which
 * places the children before the window changes. Folding the control panel runs over timer ticks,
 * guarded by the wanted, shown and pending flags. Painting copies from cachedPictures, rebuilt
 * when its key changes. Open editors share theme and update choice through a static list.
 */
#include "ui/editor/NalvoAudioProcessorEditor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/RegularFile.h"
#include "plugin/DebugLog.h"
#include "plugin/EmbeddedImages.h"
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/UpdateCheck.h"
#include "state/LibraryRoots.h"
#include "ui/editor/PanelPicture.h"
#include "ui/kit/LiveCanvas.h"
#include "ui/editor/TutorialPanel.h"
#include "ui/kit/NalvoModalDialog.h"
#include "ui/kit/NalvoOverlayHost.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/workbench/MissingMediaDialog.h"

namespace nalvo
{
// Counts loaded slots among the first n layers, so it can also give a layer's position among the
// loaded ones: with layers 0 and 2 loaded, n = 2 gives 1 and n = 3 gives 2. An n beyond numLayers
// is cut down to it, and zero or a negative n gives 0.
int countLoadedLayers (NalvoAudioProcessor& processor, int n)
{
    int count = 0;

    for (int i = 0; i < juce::jmin (n, NalvoAudioProcessor::numLayers); ++i)
        if (processor.getMaterialSlot (i).isLoaded())
            ++count;

    return count;
}

// With nothing loaded this still answers 1, so the result can be used as a divisor.
int loadedLayerCount (NalvoAudioProcessor& processor)
{
    return juce::jmax (1, countLoadedLayers (processor, NalvoAudioProcessor::numLayers));
}

namespace
{
using SafeEditor = juce::Component::SafePointer<NalvoAudioProcessorEditor>;

bool isLayerIndex (int layer)
{
    return layer >= 0 && layer < NalvoAudioProcessor::numLayers;
}
} // namespace

// The list holds plain pointers and owns nothing. An editor joins it near the end of its
// constructor and leaves it first thing in its destructor, so a loop over the list does not meet
// one that is half built or half torn down. The other side of this is that an editor is not in the
// list while most of its own constructor runs.
juce::Array<NalvoAudioProcessorEditor*>& NalvoAudioProcessorEditor::getOpenEditors()
{
    static juce::Array<NalvoAudioProcessorEditor*> openEditors;
    return openEditors;
}

//==============================================================================
NalvoAudioProcessorEditor::NalvoAudioProcessorEditor (NalvoAudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      processor (p),
      layerEditingController (p),
      targetHighlight (p.getModulationModel(), modulationSelection),
      presetFileController (p),
      presetsListing (domain::getUserLibraryRoot()),
      materialsListing (domain::getUserLibraryRoot())
{
    // A second window follows the first one's appearance and update choice, not the file.
    settings = UserSettings::load (UserSettings::getSettingsFile());

    // This editor has not joined the list yet, so the first entry is another window. Only the five
    // values copied here come from it; scale, tooltips, refresh rate and the rest stay as the file
    // gave them.
    if (auto& open = getOpenEditors(); ! open.isEmpty())
    {
        const auto& first = open.getFirst()->settings;
        settings.theme = first.theme;
        settings.metalFramesEnabled = first.metalFramesEnabled;
        settings.cutoutFramesEnabled = first.cutoutFramesEnabled;
        settings.knobShadowsEnabled = first.knobShadowsEnabled;
        settings.checkForUpdatesOnStartup = first.checkForUpdatesOnStartup;
    }

    // These three flags belong to the namespace, not to one window. Writing them here touches each
    // window that is already open, which is why the values were first taken over from the open
    // editor.
    nalvoui::metalFramesEnabled = settings.metalFramesEnabled;
    nalvoui::cutoutFramesEnabled = settings.cutoutFramesEnabled;
    nalvoui::knobShadowsEnabled = settings.knobShadowsEnabled;

    loadEditorImages();
    // The palette is set before the panels exist, so they are built with the right colours.
    // applyTheme sends its look-and-feel change only to listed editors; this one gets its first
    // from applyInstanceColour further down.
    applyTheme (settings.theme);
    writeDebugLog ("Editor constructed");

    performancePanel = std::make_unique<PerformancePanel>();
    addAndMakeVisible (*performancePanel);
    installPerformanceCallbacks();

    auto& setup = performancePanel->getSetupPanel();
    setup.setScalePercent (settings.editorScalePercent);
    presetsListing.rebuild (LibraryContent::presets);
    materialsListing.rebuild (LibraryContent::materials);
    setup.setTooltipsTick (settings.tooltipsEnabled);
    setup.setTutorialOnStartupTick (settings.tutorialOnStartup);
    setup.setCheckForUpdatesTick (settings.checkForUpdatesOnStartup);

    // The workbench may outlive a gesture's editor (a menu still open as the window closes),
    // so its callbacks hold the editor weakly.
    MaterialWorkbenchPanel::Callbacks workbenchCallbacks;
    const SafeEditor weakThis (this);
    workbenchCallbacks.openMaterialChooser = [weakThis] (LayerId layer)
    {
        if (auto* editor = weakThis.getComponent())
            editor->openMaterialChooser (layer.index);
    };
    workbenchCallbacks.requestLayerAction = [weakThis] (LayerId layer, LayerAction action)
    {
        if (auto* editor = weakThis.getComponent())
            editor->handleLayerActionRequest (layer.index, action);
    };
    workbenchCallbacks.beginMaterialEdit = [weakThis] (LayerId layer)
    {
        if (auto* editor = weakThis.getComponent())
            editor->layerEditingController.beginMaterialEdit (layer);
    };
    workbenchCallbacks.showLibraryMenu = [weakThis] (LayerId layer, LibraryItemSelector& selector)
    {
        if (auto* editor = weakThis.getComponent())
            editor->showMaterialLibraryMenu (layer, selector);
    };
    workbenchCallbacks.stepMaterial = [weakThis] (LayerId layer, int step)
    {
        if (auto* editor = weakThis.getComponent())
            editor->stepMaterial (layer, step);
    };
    workbenchCallbacks.commitMarkers = [weakThis] (LayerId layer, const domain::MaterialMarkerState& markers,
                                                   const std::shared_ptr<const PreparedMaterial>& material, bool newUndoStep)
    {
        // With the editor gone the answer is false, the same as for an edit that the processor
        // turns down, so the workbench needs no separate case for a closed window.
        auto* editor = weakThis.getComponent();
        return editor != nullptr && editor->processor.editMaterialMarkers (layer.index, markers, material, newUndoStep);
    };

    controlPanel = std::make_unique<ControlPanel> (processor.getParameterState(), processor, modulationSelection,
                                                   std::move (workbenchCallbacks));
    addAndMakeVisible (*controlPanel);
    installControlPanelCallbacks();
    performancePanel->getGrainCloudPanel().bindMacroNames (processor.getModulationModel(), modulationSelection);

    attachPerformanceControls();

    addChildComponent (targetHighlight);
    targetHighlight.hideHighlight();
    targetHighlight.attachTo (*this);
    getProperties().set (nalvoui::discoveryMutedProperty, false);

    setOpaque (true);
    setResizable (true, false);
    // These limits hold only until setInterfaceScale below, which calls updateScaleLimits and
    // replaces both the sizes and the aspect ratio with values for the current display. 1828 by
    // 1370 is twice 914 by 685. Setting them here also makes sure that a constrainer exists for
    // the ratio on the next lines.
    setResizeLimits (686, 514, 1828, 1370);

    if (auto* limits = getConstrainer())
        limits->setFixedAspectRatio (1828.0 / 1370.0);

    // The percentage comes from the settings file, so it is brought into range before use. The
    // stored setting itself is left alone. The right edge is not kept, since no window position is
    // worth keeping yet.
    setInterfaceScale ((float) juce::jlimit (UserSettings::minimumScalePercent, UserSettings::maximumScalePercent,
                                             settings.editorScalePercent)
                           / 100.0f,
                       false);

    refreshPresetPresentation();
    // The revision is read before the slots are. A change that lands between the two is then shown
    // a second time by the next housekeeping tick; in the opposite order it could be marked as
    // seen without having been shown.
    materialRevisionSeen = processor.getMaterialStateRevision();
    refreshMaterialSlots();
    refreshPresetName();

    processor.flushPendingHistoryClear();
    updateHistoryTooltips();
    setWantsKeyboardFocus (true);

    // Draws queued while no editor was open are stale.
    auto& engine = processor.getEngine();
    engine.getModulationActivityQueue().drain ([] (const auto&) noexcept {}, (int) ModulationActivityQueue::capacity);
    engine.displayEnabled = true;
    processor.setMeteringActive (true);

    applyAnimationRefreshSetting (settings.playheadRefreshHz);
    // The second argument also delivers the events of nested children, so inputWake hears input
    // anywhere in the window. The destructor takes the listener off again.
    addMouseListener (&inputWake, true);
    updateWindowShowing();

    getOpenEditors().add (this);
    applyInstanceColour();

    chooseHousekeepingClock();

    // The notices wait for a later message, because during construction the editor is usually not
    // in a window yet and showStartupNotices would give up. If it still gives up then, checkStatus
    // asks again on later ticks. The weak pointer covers an editor that is deleted before the
    // message arrives.
    juce::MessageManager::callAsync ([safeThis = SafeEditor (this)]
    {
        if (safeThis != nullptr && safeThis->showStartupNotices())
            safeThis->showPendingNotices();
    });
}

NalvoAudioProcessorEditor::~NalvoAudioProcessorEditor()
{
    // Leaving the list comes first, so that another window's theme or update change no longer
    // reaches this editor. Next both timers and both display callbacks are stopped, since each of
    // them calls methods that use the panels.
    getOpenEditors().removeFirstMatchingValue (this);
    removeMouseListener (&inputWake);

    stopTimer (housekeepingTimer);
    housekeepingCallback = {};
    frameCallback = {};
    stopTimer (controlPanelTimer);
    tooltipWindow.reset();

    // Gestures are ended inside the destructor body, while the bindings and parameter attachments
    // still exist. Those are members and go only after the body has finished.
    if (performancePanel != nullptr)
        performancePanel->endGestures();

    processor.getEngine().displayEnabled = false;
    processor.setMeteringActive (false);

    processor.flushPendingHistoryClear();
    writeDebugLog ("Editor destroyed");
}

// These callbacks capture a plain this, unlike the workbench's. The performance panel and its
// children belong to the editor and go with it. They are installed before the control panel is
// built, so a callback that uses it either tests the pointer or is installed later, in
// installControlPanelCallbacks.
void NalvoAudioProcessorEditor::installPerformanceCallbacks()
{
    auto& header = performancePanel->getHeaderPanel();
    header.setOnToggleControlPanel ([this] { toggleControlPanel(); });
    header.setOnNewInstanceColour ([this] { pickRandomInstanceColour(); });
    header.setOnClearInstanceColour ([this] { clearInstanceColour(); });

    auto& setup = performancePanel->getSetupPanel();
    setup.setOnPresetMenuRequested ([this] { showPresetMenu(); });
    setup.setOnPresetSaveRequested ([this] { openPresetSaveChooser(); });
    setup.setOnPresetStep ([this] (int step) { stepPreset (step); });
    setup.setOnThemeChosen ([this] (nalvoui::ThemeId id) { applyThemeAndSave ((int) id); });
    setup.setOnScaleChosen ([this] (int percent) { chooseScalePercent (percent); });
    // Applying and saving are separate steps because the constructor also applies the rate it has
    // just loaded, and that must not write the file again.
    setup.setOnRefreshRateChosen ([this] (int hz)
    {
        applyAnimationRefreshSetting (hz);
        saveSettings();
    });
    setup.setOnSaveSettings ([this] { saveSettings(); });
    // setUserToggles takes both switches at once, so each callback passes the new value of its own
    // switch and the current setting of the other.
    setup.setOnTooltipsChanged ([this] (bool on) { setUserToggles (on, settings.tutorialOnStartup); });
    setup.setOnTutorialOnStartupChanged ([this] (bool on) { setUserToggles (settings.tooltipsEnabled, on); });
    setup.setOnOpenTutorial ([this] { showTutorial(); });
    setup.setOnShowManual ([this] { showUserManual(); });
    setup.setOnCheckForUpdatesChanged ([this] (bool on) { setCheckForUpdatesOnStartup (on); });
    setup.setOnUndo ([this] { undo(); });
    setup.setOnRedo ([this] { redo(); });

    performancePanel->setLayerSelectionCallback ([this] (int layer) { requestLayerSelection (layer); });
    performancePanel->setLayerActionCallback ([this] (int layer, LayerAction action) { handleLayerActionRequest (layer, action); });
    performancePanel->getSelectorPanel().onLayerContextMenu = [this] (int layer, juce::Component& anchor)
    { showMaterialContextMenu (layer, anchor); };

    auto& cloud = performancePanel->getGrainCloudPanel();
    cloud.outputMeter.onGainGestureStart = [this] { beginNamedUndoStep ("Adjust Output Gain"); };
    cloud.outputMeter.onCeilingGestureStart = [this] { beginNamedUndoStep ("Adjust Output Headroom"); };

    // The point arrives in editor coordinates. getLocalPoint undoes the scale transform that
    // placeScaled put on the panels, so no division by the interface scale is needed here.
    selectorLayerAt = [this] (juce::Point<int> position)
    {
        auto& selector = performancePanel->getSelectorPanel();
        return selector.slotAt (selector.getLocalPoint (this, position).toFloat());
    };
    showSelectorDropMarks = [this] (const std::array<bool, 6>& marks) { performancePanel->getSelectorPanel().setDropHover (marks); };
    showMissingMediaDialog = [this] { MissingMediaDialog::showIfMissing (*this, processor); };

    // The layer controller selects layers itself too (after a solo, or a load into a layer).
    layerEditingController.onLayerSelected = [this] (LayerId layer) { showSelectedLayer (layer.index); };
}

void NalvoAudioProcessorEditor::installControlPanelCallbacks()
{
    controlPanel->setSelectionRequestCallback ([this] (int layer) { requestLayerSelection (layer); });
    controlPanel->getWorkbench().ornament.onLayerAction = [this] (int layer, juce::ModifierKeys modifiers)
    { handleLayerStripClick (layer, modifiers); };
    showWorkbenchDropMark = [this] (bool marked) { controlPanel->setWorkbenchDropMark (marked); };

    performancePanel->getGrainCloudPanel().onMacroSelected = [this] (GrainCloudPanel::MacroAxis axis)
    {
        // The axis value doubles as the modulator slot number. A value outside the slot range is
        // ignored and never reaches the panel.
        const int slot = (int) axis;

        if (controlPanel != nullptr && slot >= 0 && slot < numModulatorSlots)
            controlPanel->selectModulationSource (slot);
    };
}

// Each modulated control gets up to two links. A ModulationTargetBinding joins its view to a
// modulation target, and refreshMetersAndModulation later pushes live values through these
// bindings. A parameter attachment, found by id, keeps the control and the parameter in step. The
// pairs are matched by hand: a wrong target number or id still compiles but ties the control to
// something else.
void NalvoAudioProcessorEditor::attachPerformanceControls()
{
    auto& parameters = processor.getParameterState();
    auto& model = processor.getModulationModel();
    auto& selector = performancePanel->getSelectorPanel();
    auto& fracture = performancePanel->getFractureEnginePanel();
    auto& scheduler = fracture.schedulerControls;
    auto& cloud = performancePanel->getGrainCloudPanel();

    const auto bind = [&] (ModulationControlView& view, ModulationTarget target)
    { bindings.push_back (std::make_unique<ModulationTargetBinding> (parameters, model, modulationSelection, view, target)); };

    bind (scheduler.densityKnob, 68);
    bind (scheduler.characterKnob, 69);
    bind (cloud.panWidthBar.panRail, 70);
    bind (cloud.panWidthBar.widthRail, 71);
    bind (fracture.probeKnob, 12);
    bind (fracture.magnifyKnob, 13);
    bind (fracture.fragmentKnob, 14);
    bind (fracture.pitchKnob, 15);
    bind (selector.selectorSlider, 67);

    // An id the parameter tree does not know leaves its control unattached.
    const auto attachSlider = [&] (const char* id, juce::Slider& slider)
    {
        if (auto* parameter = parameters.getParameter (id))
            sliderAttachments.push_back (std::make_unique<juce::SliderParameterAttachment> (*parameter, slider, parameters.undoManager));
    };
    const auto attachButton = [&] (const char* id, juce::Button& button)
    {
        if (auto* parameter = parameters.getParameter (id))
            buttonAttachments.push_back (std::make_unique<juce::ButtonParameterAttachment> (*parameter, button, parameters.undoManager));
    };
    const auto attachCombo = [&] (const char* id, juce::ComboBox& box)
    {
        if (auto* parameter = parameters.getParameter (id))
            comboAttachments.push_back (std::make_unique<juce::ComboBoxParameterAttachment> (*parameter, box, parameters.undoManager));
    };
    // Each drag of these opens one undo step named after the slider.
    const auto nameDragSteps = [this] (juce::Slider& slider)
    {
        // Holding the slider by reference works because the lambda is stored in that very slider.
        // The name is read when the drag starts, so a slider called "X" at that moment opens the
        // step "Adjust X", even if it had another name when this was installed.
        slider.onDragStart = [this, &slider] { beginNamedUndoStep ("Adjust " + slider.getName()); };
    };

    attachSlider ("material_selector", selector.selectorSlider);
    attachSlider ("material_randomness", selector.randomnessSlider);
    attachButton ("drone_mode", selector.droneButton);
    attachSlider ("fracture_probe", fracture.probeKnob.slider);
    attachSlider ("fracture_fragment", fracture.fragmentKnob.slider);
    attachButton ("fragment_unified", fracture.unifiedButton);
    attachSlider ("fracture_magnify", fracture.magnifyKnob.slider);
    attachSlider ("fracture_density", scheduler.densityKnob.slider);
    attachSlider ("scheduler_character", scheduler.characterKnob.slider);
    attachSlider ("fracture_pitch", fracture.pitchKnob.slider);
    attachSlider ("fracture_width", cloud.globalWidthSlider);
    attachSlider ("fracture_pan", cloud.globalPanSlider);
    attachSlider ("grain_cloud_x", cloud.macroXSlider);
    attachSlider ("grain_cloud_y", cloud.macroYSlider);
    attachSlider ("macro_1", cloud.macro1Knob.slider);
    attachSlider ("macro_2", cloud.macro2Knob.slider);
    attachSlider ("fracture_drift", fracture.directionControl.slider);
    nameDragSteps (cloud.macroXSlider);
    nameDragSteps (cloud.macroYSlider);
    nameDragSteps (fracture.directionControl.slider);
    attachSlider ("fracture_fade_in", fracture.envelopeControl.fadeInSlider);
    attachSlider ("fracture_fade_out", fracture.envelopeControl.fadeOutSlider);
    attachCombo ("fracture_shape", fracture.envelopeControl.shapeBox);
    attachButton ("spawn_sync_mode", scheduler.syncToggle);
    attachCombo ("scheduler_mode", scheduler.modeBox);
    attachButton ("scheduler_single", scheduler.singleToggle);
    attachCombo ("scheduler_quantize", scheduler.quantizeBox);
    attachSlider ("output_gain", cloud.outputMeter.gainSlider);
    attachSlider ("output_limiter_ceiling", cloud.outputMeter.ceilingSlider);

    // The meter names the step of every limiter switch itself (see OutputLevelMeter).
    if (auto* parameter = parameters.getParameter ("output_limiter_enabled"))
        buttonAttachments.push_back (std::make_unique<juce::ButtonParameterAttachment> (*parameter, cloud.outputMeter.enableButton));
}

// Entry point for layer clicks from both panels. The new layer is stored before the callback runs,
// so a view that reports the same layer back while it is being updated hits the equality test and
// the chain ends. Numbers outside the layer range are dropped.
void NalvoAudioProcessorEditor::requestLayerSelection (int layer)
{
    if (! isLayerIndex (layer) || layer == layerEditingController.selectedLayer)
        return;

    layerEditingController.selectedLayer = layer;

    if (layerEditingController.onLayerSelected)
        layerEditingController.onLayerSelected (LayerId { layer });
}

// Updates the views only and leaves the controller's selectedLayer alone, since that is set before
// this is called from requestLayerSelection. Either panel may still be absent.
void NalvoAudioProcessorEditor::showSelectedLayer (int layer)
{
    if (! isLayerIndex (layer))
        return;

    if (controlPanel != nullptr)
        controlPanel->selectLayer (layer);

    if (performancePanel != nullptr)
        if (auto& selector = performancePanel->getSelectorPanel(); selector.getSelectedLayer() != layer)
            selector.setSelectedLayer (layer);
}

//==============================================================================
// Scale and layout

void NalvoAudioProcessorEditor::setInterfaceScalePercent (int percent)
{
    const auto clamped = juce::jlimit (UserSettings::minimumScalePercent, UserSettings::maximumScalePercent, percent);
    setInterfaceScale ((float) clamped / 100.0f, false);
}

// Tries the most exact source first. During setInterfaceScale the forced value wins, as the size
// is still the old one. Next comes the chosen percentage, if the size is exactly what it rounds
// to. For a 914 by 685 design at 75 %, the window is 686 by 514; dividing 514 by 685 would give
// 0.7504, while this test returns 0.75 and so avoids a slow drift from rounding.
float NalvoAudioProcessorEditor::getCurrentScale() const
{
    if (forcedScale > 0.0f)
        return forcedScale;

    const auto designW = (float) getDesignWidth();
    const auto p = (float) settings.editorScalePercent / 100.0f;

    if (getWidth() == juce::roundToInt (designW * p) && getHeight() == juce::roundToInt ((float) designHeight * p))
        return p;

    const auto hs = (float) getHeight() / (float) designHeight;
    const auto ws = (float) getWidth() / designW;

    // A width within one pixel of what the height asks for is only a rounding difference, so the
    // height decides. In a window of another shape the smaller ratio is taken, which keeps the
    // content inside on both axes.
    if (std::abs ((float) getWidth() - designW * hs) <= 1.0f)
        return hs;

    return juce::jmin (hs, ws);
}

// Returns the largest scale that fits the display and sets the constrainer's limits to match, so
// calling it has an effect even if the result is dropped. For a 914 by 685 design in an area of
// 1371 by 1370, width allows 1.5 and height 2, so the answer is 1.5 unless maximumScale is lower.
// When no display is known, the area is empty and maximumScale applies.
float NalvoAudioProcessorEditor::updateScaleLimits()
{
    const auto designW = (float) getDesignWidth();
    auto s = maximumScale;
    const auto area = getUsableDisplayArea();

    if (area.getWidth() > 0.0f && area.getHeight() > 0.0f)
    {
        const auto hs = juce::jmax (1.0f, std::floor (area.getHeight())) / (float) designHeight;
        const auto ws = juce::jmax (1.0f, std::floor (area.getWidth())) / designW;
        s = juce::jmin (hs, ws, maximumScale);
    }

    // On a display too small for minimumScale the lower limit drops to what fits, so the minimum
    // cannot exceed the maximum. The jmax calls below keep that order, and sizes of at least one
    // pixel, after rounding.
    const auto m = juce::jmin (s, minimumScale);

    if (auto* limits = getConstrainer())
    {
        const int minW = juce::jmax (1, juce::roundToInt (designW * m));
        const int minH = juce::jmax (1, juce::roundToInt ((float) designHeight * m));
        const int maxW = juce::jmax (minW, juce::jmax (1, juce::roundToInt (designW * s)));
        const int maxH = juce::jmax (minH, juce::jmax (1, juce::roundToInt ((float) designHeight * s)));
        limits->setSizeLimits (minW, minH, maxW, maxH);
        // The ratio is set again each time because the design width changes when the control panel
        // folds.
        limits->setFixedAspectRatio ((double) designW / (double) designHeight);
    }

    return s;
}

// Gives the room the editor itself can take, in its own coordinates, or an empty rectangle when no
// display is found. Before the editor has a native window it has no place on the screen, so the
// display under the mouse is used instead.
juce::Rectangle<float> NalvoAudioProcessorEditor::getUsableDisplayArea() const
{
    auto& desktop = juce::Desktop::getInstance();
    const juce::Displays::Display* display = nullptr;

    if (getPeer() != nullptr)
    {
        display = desktop.getDisplays().getDisplayForRect (getScreenBounds());
    }
    else
    {
        auto mouse = desktop.getMainMouseSource().getScreenPosition();

        if (const auto globalScale = desktop.getGlobalScaleFactor(); globalScale != 1.0f)
            mouse /= globalScale;

        display = desktop.getDisplays().getDisplayForPoint (mouse.roundToInt());
    }

    if (display == nullptr)
        return {};

    auto area = display->userArea.toFloat();
    const auto* top = getTopLevelComponent();
    // These allowances for a window frame stand when there is no native window to measure. The
    // top-level component is the editor itself when it has no parent, so the pointer is never
    // null.
    float dw = 16.0f, dh = 48.0f;

    if (auto* peer = top->getPeer())
    {
        // The allowance is the space the window adds around the editor, plus the native frame.
        // With a top-level width of 1000, an editor of 900 and frame sides of 8 each at scale 1,
        // dw becomes 100 + 16 = 116.
        dw = (float) juce::jmax (0, top->getScreenBounds().getWidth() - getScreenBounds().getWidth());
        dh = (float) juce::jmax (0, top->getScreenBounds().getHeight() - getScreenBounds().getHeight());

        if (const auto frame = peer->getFrameSizeIfPresent())
        {
            const auto topScale = juce::Component::getApproximateScaleFactorForComponent (top);
            dw += (float) (frame->getLeft() + frame->getRight()) * topScale;
            dh += (float) (frame->getTop() + frame->getBottom()) * topScale;
        }

        // A top-level component that is not a ResizableWindow usually sits inside a host's window,
        // whose own frame does not show up in these measurements. At least the default allowance
        // is kept for it.
        if (dynamic_cast<const juce::ResizableWindow*> (top) == nullptr)
        {
            dw = juce::jmax (dw, 16.0f);
            dh = juce::jmax (dh, 48.0f);
        }
    }

    // The one-unit floor keeps the area from turning empty or negative, which updateScaleLimits
    // would take as "no display known". The conversion from screen to local coordinates makes the
    // result comparable with getWidth() and getHeight().
    area.setSize (juce::jmax (1.0f, area.getWidth() - dw), juce::jmax (1.0f, area.getHeight() - dh));
    return getLocalArea (nullptr, area);
}

// The common path for changes of scale and for folding. It cuts the wish down to what the display
// allows, places the children, resizes, and then pulls the window back onto the screen. With
// keepRightEdge the window grows or shrinks at its left side.
void NalvoAudioProcessorEditor::setInterfaceScale (float scale, bool keepRightEdge)
{
    const auto s = juce::jmin (updateScaleLimits(), scale);
    // Until the function returns, getCurrentScale answers with s instead of measuring a size that
    // is out of date. This covers the direct resized() call and the one that setBounds triggers;
    // without it the children would briefly be placed by the old size.
    const juce::ScopedValueSetter<float> forced (forcedScale, s);

    // The menu ticks the scale in use, which the display may hold below the chosen one.
    if (performancePanel != nullptr)
        performancePanel->getSetupPanel().setScalePercent (SetupPanel::nearestScalePercent (s));

    // The children are placed for the new scale before the size changes.
    resized();

    const int w = juce::roundToInt ((float) getDesignWidth() * s);
    const int h = juce::roundToInt ((float) designHeight * s);

    if (auto* window = dynamic_cast<juce::ResizableWindow*> (getTopLevelComponent());
        keepRightEdge && window != nullptr && window->isOnDesktop())
    {
        // The window moves left by as much as it gets wider. Growing from 500 to 900 gives d =
        // 400, so a window at x = 1000 goes to 600 and its right edge stays put. When folding, d
        // is negative and the window moves right.
        const int d = w - getWidth();
        const auto bounds = window->getBounds();
        window->setBounds (bounds.getX() - d, bounds.getY(), juce::jmax (0, bounds.getWidth() + d), bounds.getHeight());
    }

    // Needed even after the window was resized above: that branch is skipped inside a host's
    // window, and here the editor gets its exact size either way.
    setBounds (getX(), getY(), w, h);
    keepWindowOnScreen();
    repaint();
}

// Acts only on a window of the framework's own on the desktop; a host's window is left where it
// is.
void NalvoAudioProcessorEditor::keepWindowOnScreen()
{
    auto* window = dynamic_cast<juce::ResizableWindow*> (getTopLevelComponent());

    if (window == nullptr || ! window->isOnDesktop())
        return;

    const auto r = window->getScreenBounds();
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (r);

    if (display == nullptr)
        return;

    const auto u = display->userArea;
    juce::BorderSize<int> border;

    if (auto* peer = window->getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            border = *frame;

    // The clamp works on the outer edge including the frame, and the border is added back
    // afterwards. With a user area from 0 to 1920, no frame and a width of 800, x = 1500 becomes
    // 1120. If the window is wider than the area, the inner jmax lifts the upper limit to the
    // lower one and the window lines up with the left edge. The vertical axis works the same way
    // with the top edge.
    const int x = border.getLeft()
                  + juce::jlimit (u.getX(), juce::jmax (u.getX(), u.getRight() - border.getLeftAndRight() - r.getWidth()),
                                  r.getX() - border.getLeft());
    const int y = border.getTop()
                  + juce::jlimit (u.getY(), juce::jmax (u.getY(), u.getBottom() - border.getTopAndBottom() - r.getHeight()),
                                  r.getY() - border.getTop());
    window->setBounds (x, y, r.getWidth(), r.getHeight());
}

void NalvoAudioProcessorEditor::placeScaled (juce::Component& component, juce::Rectangle<float> designBounds)
{
    // Clearing the transform first means that a zero scale leaves none behind, and the new bounds
    // are not combined with the old scale in between.
    component.setTransform ({});

    // Design coordinates describe the unfolded window. With the control panel folded away,
    // everything moves left by its width, so the bounds passed in need not know about folding.
    const auto bx = designBounds.getX() - (controlPanelShown ? 0.0f : (float) controlPanelDesignWidth);
    const auto by = designBounds.getY();
    // Component bounds are whole numbers, so the fraction lost in rounding goes into the
    // transform. With bx = 10.25 and a scale of 2, px is 10 and the translation 0.5: the left edge
    // lands at 10 * 2 + 0.5 = 20.5, which is exactly 10.25 * 2.
    const int px = juce::roundToInt (bx), py = juce::roundToInt (by);

    component.setBounds (px, py, juce::roundToInt (designBounds.getWidth()), juce::roundToInt (designBounds.getHeight()));

    // A zero-sized editor (before its first resize) would give a singular transform.
    if (const auto s = getCurrentScale(); s > 0.0f)
        component.setTransform (juce::AffineTransform (s, 0.0f, (bx - (float) px) * s, 0.0f, s, (by - (float) py) * s));
}

void NalvoAudioProcessorEditor::cacheWhenPixelAligned (juce::Component& panel, juce::Rectangle<float> designBounds)
{
    // A panel that lands on whole pixels is kept as a picture over the plate: a repaint of the
    // window copies it, and a live display inside redraws only its own area of it. Elsewhere
    // the picture would be resampled when drawn, so the panel paints directly.
    const auto shift = controlPanelShown ? 0.0f : (float) controlPanelDesignWidth;
    // Position and size must all come out whole. A design width of 457 gives 685.5 pixels at a
    // factor of 1.5 and fails, but 914 at a factor of 2 and passes. The small tolerance absorbs
    // float error.
    const auto pixels = getCurrentScale() * juce::Desktop::getInstance().getGlobalScaleFactor();
    const auto whole = [pixels] (float v) { return std::abs (v * pixels - std::round (v * pixels)) < 0.001f; };
    const bool aligned = whole (designBounds.getX() - shift) && whole (designBounds.getY()) && whole (designBounds.getWidth())
                      && whole (designBounds.getHeight());

    // The picture covers every pixel of the panel (the plate is in it): as an opaque panel the
    // window's paint neither draws the plate under it nor searches its children.
    panel.setOpaque (aligned);

    // The panel owns the picture it is given, so passing null deletes the old one. That ownership
    // also keeps the captured panel reference valid for as long as the picture exists. An existing
    // picture is kept through a change of scale and only repainted.
    if (! aligned)
        panel.setCachedComponentImage (nullptr);
    else if (panel.getCachedComponentImage() == nullptr)
        panel.setCachedComponentImage (new PanelPicture (panel, [this, &panel] (float panelPixelScale)
                                                          { return plateUnder (panel, panelPixelScale); }));
    else
        panel.repaint();
}

PanelPicture::BackdropView NalvoAudioProcessorEditor::plateUnder (juce::Component& panel, float panelPixelScale)
{
    // The panel's factor contains the interface scale through its transform; dividing it out
    // leaves the factor of the editor. A panel factor of 3 at scale 1.5 gives 2. The same factor
    // goes into the picture key, so it has to agree with the one paint() uses or the plate would
    // be rebuilt.
    const auto pixelScale = panelPixelScale / getCurrentScale();
    updateCachedPictures (pixelScale);
    // The view points at the member plate and does not copy it. The offset is the panel's top left
    // corner in plate pixels, which lets the panel copy the matching piece of background.
    return { &cachedPictures.plate, (getLocalPoint (&panel, juce::Point<float>()) * pixelScale).roundToInt() };
}

void NalvoAudioProcessorEditor::resized()
{
    // The highlight is laid over the editor in window units, while the panels and overlays below
    // get design units and a transform.
    targetHighlight.setBounds (getLocalBounds());

    if (controlPanel != nullptr)
    {
        placeScaled (*controlPanel, controlPanelDesignBounds);
        cacheWhenPixelAligned (*controlPanel, controlPanelDesignBounds);
    }

    if (performancePanel != nullptr)
    {
        placeScaled (*performancePanel, performancePanelDesignBounds);
        cacheWhenPixelAligned (*performancePanel, performancePanelDesignBounds);
    }

    // Overlays are found by type among the children, so one that is already open when the window
    // is resized or unfolded follows the new scale.
    for (auto* child : getChildren())
        if (dynamic_cast<NalvoFullWidthOverlay*> (child) != nullptr)
            placeScaled (*child, overlayDesignBounds);
}

// Runs on each housekeeping tick to notice a changed display. The limits are always renewed, but
// the window is resized only if it now exceeds the maximum, and setInterfaceScale then cuts the
// scale down. A fold in progress is left alone because its size and flags do not match until it
// ends.
void NalvoAudioProcessorEditor::checkWindowSize()
{
    if (! windowShowing || controlPanelTransitionPending)
        return;

    updateScaleLimits();

    if (auto* limits = getConstrainer();
        limits != nullptr && (limits->getMaximumWidth() < getWidth() || limits->getMaximumHeight() < getHeight()))
        setInterfaceScale (getCurrentScale(), false);
}

//==============================================================================
// Folding the control panel

void NalvoAudioProcessorEditor::setControlPanelWanted (bool wanted)
{
    // The wish is stored apart from the state on show, so clicks during a transition only change
    // the target.
    controlPanelWanted = wanted;

    // A running transition picks the new wish up on its next tick.
    if (controlPanelTransitionPending || wanted == controlPanelShown)
        return;

    clearDropHighlight();

    if (controlPanel != nullptr)
        controlPanel->setVisible (false);

    // The panel is now hidden and the timer needs at least two ticks: the first resizes the
    // window, the next finds nothing pending and ends the transition. If the wish is taken back
    // before the first tick, the resize runs with the old state and the panel simply reappears.
    controlPanelTransitionPending = true;
    controlPanelResizePending = true;
    repaint();
    startTimer (controlPanelTimer, 40);
}

void NalvoAudioProcessorEditor::stepControlPanelTransition()
{
    if (controlPanelResizePending || controlPanelWanted != controlPanelShown)
    {
        // The scale is read before controlPanelShown changes, because the design width depends on
        // that flag. When unfolding, the old narrow width divided by the new wide design would
        // give too small a scale.
        const auto s = getCurrentScale();
        controlPanelResizePending = false;
        controlPanelShown = controlPanelWanted;

        if (performancePanel != nullptr)
            performancePanel->getHeaderPanel().setControlPanelShown (controlPanelShown);

        setInterfaceScale (s, true);
    }
    else
    {
        // Visibility comes one tick after the resize, so the panel does not appear in a window
        // that still has the old size. Until then paintOverChildren covers its place.
        stopTimer (controlPanelTimer);
        controlPanelTransitionPending = false;

        if (controlPanel != nullptr)
            controlPanel->setVisible (controlPanelShown);
    }

    repaint();
}

void NalvoAudioProcessorEditor::childrenChanged()
{
    if (controlPanelShown && ! controlPanelTransitionPending)
        return;

    const auto& children = getChildren();
    const bool overlayShown = std::any_of (children.begin(), children.end(), [] (auto* child)
                                           { return dynamic_cast<NalvoFullWidthOverlay*> (child) != nullptr; });

    if (! overlayShown)
        return;

    // An overlay covers the whole 914-unit canvas, so the control panel unfolds at once.
    const auto s = getCurrentScale();
    // This finishes a transition in one go. The timer is stopped first, and all four flags are set
    // before the resize, so no later tick can hide the panel again. The resize then places the new
    // overlay on the full canvas through resized().
    stopTimer (controlPanelTimer);
    clearDropHighlight();
    controlPanelShown = true;
    controlPanelWanted = true;
    controlPanelTransitionPending = false;
    controlPanelResizePending = false;

    if (performancePanel != nullptr)
        performancePanel->getHeaderPanel().setControlPanelShown (true);

    setInterfaceScale (s, true);

    if (controlPanel != nullptr)
        controlPanel->setVisible (true);
}

//==============================================================================
// Timers and housekeeping

void NalvoAudioProcessorEditor::timerCallback (int timerId)
{
    switch (timerId)
    {
        case housekeepingTimer:
            // Riding on the display callback this tick only checks that the callback still comes.
            if (getPeer() != nullptr && juce::Time::getMillisecondCounterHiRes() - lastHousekeepingCallbackMs < 250.0)
                break;

            // Reached when the display callback has been silent for 250 ms or there is no native
            // window: a callback seen 100 ms ago breaks out above, one seen 300 ms ago does not.
            // The silent callback is dropped, the work is done from this timer, and
            // chooseHousekeepingClock then attaches a fresh one if it can.
            housekeepingCallback = {};
            runHousekeeping();
            chooseHousekeepingClock();
            break;

        case controlPanelTimer: stepControlPanelTransition(); break;
        default: break;
    }
}

void NalvoAudioProcessorEditor::runHousekeeping()
{
    // A host may hide or show a window above the editor, which tells the editor nothing.
    if (++housekeepingTicks % 15 == 0)
        updateWindowShowing();

    // The size check depends on windowShowing, so it follows the update above. One time reading
    // serves both the frame polling, in seconds, and the highlight, in milliseconds.
    checkWindowSize();
    const auto nowMs = juce::Time::getMillisecondCounterHiRes();
    pollFramesAtRest (nowMs * 0.001);

    // The notices and the preset presentation keep a 100 ms pace on this tick (a timer of
    // their own would wake the thread once more each time): every third tick, every tick at rest.
    if (housekeepingSlowed || housekeepingTicks % 3 == 0)
        checkStatus();

    // A colour the host restored reaches the window here.
    int shownColour = -1;

    // Walks from the editor towards the top and stops at the first component that carries the
    // colour property, normally the editor itself. A value that is not a number, or lies outside 0
    // to 7, counts as -1, no colour: 3 stays 3 and 8 becomes -1.
    for (auto* c = static_cast<juce::Component*> (this); c != nullptr; c = c->getParentComponent())
        if (const auto* value = c->getProperties().getVarPointer (nalvoui::instanceColourProperty))
        {
            const int colour = value->isInt() || value->isInt64() || value->isDouble() ? (int) *value : -1;
            shownColour = colour >= 0 && colour <= 7 ? colour : -1;
            break;
        }

    if (shownColour != processor.getInstanceColour())
        applyInstanceColour();

    // The keys and the focus are round trips to the window system, asked for only while the
    // pointer or the keyboard focus is in the window or a highlight is under way: elsewhere
    // Ctrl changes nothing.
    const bool inside = hasKeyboardFocus (true) || isMouseOver (true);
    const bool watching = inside || targetHighlight.shown || targetHighlight.clickSuppressed || targetHighlight.ctrlHeldSince >= 0.0;
    // Ctrl counts only while this process or its window is in front, so holding it in another
    // program does not start a highlight here.
    const bool ctrlHeld = watching && juce::ModifierKeys::getCurrentModifiersRealtime().isCtrlDown()
                          && (juce::Process::isForegroundProcess() || (getPeer() != nullptr && getPeer()->isFocused()));
    updateTargetHighlight (ctrlHeld, inside, nowMs);
    updateTooltipWindow (isMouseOverOrDragging (true));

    // Host automation from the audio thread only leaves flags behind: the EQ's, and the
    // modulation hub's while its ticks rest.
    if (controlPanel != nullptr)
        controlPanel->getFxPanel().eqPanel.refreshIfChangedElsewhere();

    processor.getModulationModel().getNotifications().pollWhileResting();

    // Finished preparations are committed even when the host delivers async messages late.
    processor.commitFinishedPreparations();

    // This follows the commit above, so a change of revision caused by that commit reaches the
    // views in the same tick.
    if (const auto revision = processor.getMaterialStateRevision(); revision != materialRevisionSeen)
    {
        materialRevisionSeen = revision;
        refreshMaterialSlots();
    }

    updateExternalDropTarget();
}

void NalvoAudioProcessorEditor::handleHousekeepingCallback()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();
    // The time is noted on each callback, even when no work is due, because the watch timer uses
    // it to tell whether callbacks still arrive.
    lastHousekeepingCallbackMs = now;

    // Within a millisecond counts as due, or a display period that ends just short of the due
    // time would put the tick off by a whole period.
    if (now + 1.0 < nextHousekeepingMs)
        return;

    // The next due time counts from now and not from the previous due time, so a long stall is
    // followed by one run instead of a burst. With a due time of 1000, a callback at 999.2 already
    // runs, thanks to the millisecond of slack above.
    nextHousekeepingMs = now + getHousekeepingIntervalMs();
    runHousekeeping();
}

// Chooses between two clocks. With a native window the display callback does the work and the
// timer only watches over it; without one the timer does the work itself at the housekeeping
// interval.
void NalvoAudioProcessorEditor::chooseHousekeepingClock()
{
    const bool ride = getPeer() != nullptr;

    if (ride && housekeepingCallback.isEmpty())
    {
        // A fresh stamp gives the new callback its full 250 ms to arrive. With an old one the next
        // watch tick could drop it at once.
        lastHousekeepingCallbackMs = juce::Time::getMillisecondCounterHiRes();
        housekeepingCallback = juce::VBlankAttachment (this, [this] { handleHousekeepingCallback(); });
    }

    const int interval = ride ? housekeepingWatchMs : getHousekeepingIntervalMs();

    // Starting a timer again restarts its countdown, so a timer that already has the right
    // interval is left running.
    if (getTimerInterval (housekeepingTimer) != interval)
        startTimer (housekeepingTimer, interval);
}

void NalvoAudioProcessorEditor::checkStatus()
{
    // Older notices are shown only if no startup notice or overlay is in the way. The preset
    // display is refreshed in both cases.
    const bool clear = showStartupNotices();
    refreshPresetPresentation();

    if (clear)
        showPendingNotices();
}

void NalvoAudioProcessorEditor::updateTooltipWindow (bool pointerInside)
{
    // The window polls the pointer on a timer, and makes the desktop poll it too, for as long
    // as it exists; a tip is only ever shown over this window. Whether the pointer is inside
    // comes from the enter and leave events, not from a round trip to the window system.
    const bool wanted = pointerInside && settings.tooltipsEnabled;

    if (wanted && tooltipWindow == nullptr)
        tooltipWindow = std::make_unique<ControlTooltips> (this, 650);
    else if (! wanted)
        tooltipWindow.reset();
}

void NalvoAudioProcessorEditor::updateTargetHighlight (bool ctrlHeld, bool pointerInside, double nowMs)
{
    // Letting go of Ctrl resets everything, including clickSuppressed, which otherwise blocks the
    // highlight for as long as the key is held. A negative ctrlHeldSince means that no wait is
    // running.
    if (! ctrlHeld)
    {
        targetHighlight.ctrlHeldSince = -1.0;
        targetHighlight.clickSuppressed = false;
        targetHighlight.hideHighlight();
        return;
    }

    if (targetHighlight.shown || targetHighlight.clickSuppressed)
        return;

    // Leaving the window restarts the wait. A highlight already on show is not affected, because
    // the test above has returned by then, and it stays until Ctrl is released.
    if (! pointerInside)
    {
        targetHighlight.ctrlHeldSince = -1.0;
        return;
    }

    if (targetHighlight.ctrlHeldSince < 0.0)
        targetHighlight.ctrlHeldSince = nowMs;

    // A key first seen at 1000 ms brings up the highlight on the first tick from 1500 ms on.
    // Without a selected source the wait keeps its start time, so choosing one later with the key
    // still down shows the highlight on the next tick.
    if (nowMs - targetHighlight.ctrlHeldSince >= 500.0 && modulationSelection.getSelectedSource().has_value())
    {
        targetHighlight.shown = true;
        targetHighlight.applyHighlight();
        targetHighlight.setVisible (true);
    }
}

//==============================================================================
// Live displays

void NalvoAudioProcessorEditor::applyAnimationRefreshSetting (int hz)
{
    // Any value other than 30 becomes 60, so an odd number in the settings file cannot lead to a
    // division by zero in handleDisplayFrame. A due time of 0 makes the next frame start a new
    // schedule.
    const int rate = hz == 30 ? 30 : 60;
    settings.playheadRefreshHz = rate;

    if (performancePanel != nullptr)
        performancePanel->getSetupPanel().setRefreshRate (rate);

    processor.getEngine().playheadRefreshHz = rate;
    nextFrameDue = 0.0;
    wakeDisplayFrames();
}

void NalvoAudioProcessorEditor::attachFrameCallback()
{
    // The framework gives no frame time here; the high-resolution counter stands in for it.
    if (frameCallback.isEmpty())
        frameCallback = juce::VBlankAttachment (this, [this] { handleDisplayFrame (juce::Time::getMillisecondCounterHiRes() * 0.001); });
}

void NalvoAudioProcessorEditor::pollFramesAtRest (double nowSeconds)
{
    // At rest the frame callback is let go (its timer would wake the thread at the display
    // rate for nothing); this tick brings it back for new audio or the once-a-second refresh.
    if (! framesAtRest)
        return;

    slowHousekeeping (true);

    // The engine time is compared here but not stored. handleDisplayFrame then sees the same
    // difference, counts it as motion and leaves the rest state. If nothing is due, the callback
    // is released again until a later tick needs it.
    const bool due = processor.getEngine().getLastRenderedTime() != lastEngineTime
                  || nowSeconds >= nextRestRefreshSeconds;

    if (due)
        attachFrameCallback();
    else if (! frameCallback.isEmpty())
        frameCallback = {};
}

void NalvoAudioProcessorEditor::handleDisplayFrame (double t)
{
    // A hidden window refreshes nothing and forgets its schedule, so the first frame after it
    // reappears is due at once.
    if (! windowShowing)
    {
        nextFrameDue = 0.0;
        return;
    }

    // At 60 Hz the period is 16.7 ms, and a callback up to 1.7 ms early still counts as due, so
    // small jitter does not cost a whole display frame. As an example of the step below: due at 0
    // and called at 40 ms, the due time moves on by floor(2.4) + 1 = 3 periods, to 50 ms.
    const auto period = 1.0 / (double) settings.playheadRefreshHz;

    if (nextFrameDue > t + 0.1 * period)
        return;

    if (nextFrameDue == 0.0)
        nextFrameDue = t;

    // A late frame moves the due time on by whole periods; it never runs twice to catch up.
    nextFrameDue += (std::floor (juce::jmax (0.0, t - nextFrameDue) / period) + 1.0) * period;

    // At rest only new audio is looked for; a full refresh once a second catches whatever
    // changed without it.
    const auto engineTime = processor.getEngine().getLastRenderedTime();
    const bool engineRendered = engineTime != lastEngineTime;
    lastEngineTime = engineTime;

    if (framesAtRest && ! engineRendered && t < nextRestRefreshSeconds)
        return;

    ++refreshedFrames;
    const auto now = juce::Time::getMillisecondCounterHiRes() * 0.001;
    refreshMetersAndModulation();
    refreshControlPanelViews (now);
    // The performance view is refreshed before the motion test and its answer stored. Called
    // inside the condition below, it would be skipped whenever an earlier term was already true.
    const bool performanceMoved = refreshPerformanceView();

    if (wakePending || engineRendered || displaysMoving (performanceMoved))
        lastMotionSeconds = t;

    // The wake request is used up by this one refresh. Rest begins once restAfterSeconds have gone
    // by since the last motion, and the full refresh at rest is counted from here.
    wakePending = false;
    framesAtRest = t - lastMotionSeconds >= restAfterSeconds;
    nextRestRefreshSeconds = t + 1.0;

    if (! framesAtRest)
        slowHousekeeping (false);
}

// Tells whether a view still has something to animate after the audio has stopped, such as a meter
// falling back. A solo layer on show counts as moving all the time, so the frames do not rest
// while it is visible.
bool NalvoAudioProcessorEditor::displaysMoving (bool selectorOrCloudMoved)
{
    if (selectorOrCloudMoved)
        return true;

    if (performancePanel != nullptr && ! performancePanel->getGrainCloudPanel().outputMeter.isAtRest())
        return true;

    return controlPanel != nullptr
        && (! controlPanel->getFxPanel().compressorPanel.meter.isAtRest() || controlPanel->isSoloLayerShown());
}

void NalvoAudioProcessorEditor::wakeDisplayFrames()
{
    // Clearing framesAtRest alone would not be enough: with an old lastMotionSeconds the next
    // frame would go straight back to rest. The pending flag makes that frame count as motion and
    // starts the waiting time afresh.
    wakePending = true;
    framesAtRest = false;
    attachFrameCallback();
    slowHousekeeping (false);
}

void NalvoAudioProcessorEditor::slowHousekeeping (bool slow)
{
    // While nothing on show moves the housekeeping slows down too, until the frames wake.
    if (slow != housekeepingSlowed)
    {
        housekeepingSlowed = slow;
        // On speeding up, a tick planned far ahead is brought forward: with 90 ms left and a new
        // interval of 33 ms, the next tick comes in 33. On slowing down, the earlier time already
        // planned is kept.
        nextHousekeepingMs = std::min (nextHousekeepingMs, juce::Time::getMillisecondCounterHiRes() + getHousekeepingIntervalMs());
        chooseHousekeepingClock();
    }
}

void NalvoAudioProcessorEditor::updateWindowShowing()
{
    const bool showing = isShowing();

    // Only the change from hidden to showing wakes the frames, so repeated calls from several
    // events cost little. Hiding needs no action here, because handleDisplayFrame returns early on
    // the flag.
    if (showing && ! windowShowing)
        wakeDisplayFrames();

    windowShowing = showing;
}

void NalvoAudioProcessorEditor::visibilityChanged() { updateWindowShowing(); }

void NalvoAudioProcessorEditor::parentHierarchyChanged()
{
    updateWindowShowing();
    // Moving to another parent can give the editor a native window or take it away, and that
    // decides which clock may be used.
    chooseHousekeepingClock();
}
void NalvoAudioProcessorEditor::minimisationStateChanged (bool) { updateWindowShowing(); }

void NalvoAudioProcessorEditor::refreshMetersAndModulation()
{
    auto& engine = processor.getEngine();

    if (performancePanel != nullptr)
    {
        performancePanel->getSelectorPanel().setSchedulerDisplay (engine.getSchedulerDisplayBuffer().latest());

        const auto left = processor.takeOutputPeak (0);
        const auto right = processor.takeOutputPeak (1);
        const auto reduction = processor.takeOutputGainReduction();
        performancePanel->getGrainCloudPanel().outputMeter.setLevels (left, right, reduction);
    }

    // The table is read once and handed to both the control panel and the bindings, so all
    // controls of a frame show the same set of values.
    const auto table = readModulationDisplayTable (engine.getModulationDisplayValues());

    if (controlPanel != nullptr)
        controlPanel->refreshLiveModulation (table, engine.getKeyStateBuffer().latest());

    for (auto& binding : bindings)
        binding->applyDisplayValues (table);

    if (controlPanel != nullptr)
    {
        controlPanel->refreshCompressorMeter (processor.takeCompressorMeter (0), processor.takeCompressorMeter (1),
                                              processor.takeCompressorGainReduction());
        controlPanel->refreshRandomDraws (engine, juce::Time::getMillisecondCounterHiRes() * 0.001);
        controlPanel->repaintSoloLayer();
    }
    else
    {
        // Without a view the draws are still taken, so the queue never fills with stale ones.
        engine.getModulationActivityQueue().drain ([] (const auto&) noexcept {});
    }
}

void NalvoAudioProcessorEditor::refreshControlPanelViews (double nowSeconds)
{
    if (controlPanel != nullptr)
        controlPanel->refreshViews (processor.getEngine(), nowSeconds);
}

bool NalvoAudioProcessorEditor::refreshPerformanceView()
{
    // Null panels count as not moving. The result is kept until the end, since the triggers below
    // have to be handled in either case.
    const bool moved = performancePanel != nullptr && performancePanel->updateFrame();

    auto& engine = processor.getEngine();

    for (int layer = 0; layer < NalvoAudioProcessor::numLayers; ++layer)
    {
        LayerTrigger trigger;
        std::int32_t count = 0;
        engine.getLayerTriggerInfo (layer, trigger, count);

        // Only the newest grain of a layer shows per frame.
        if (count == 0 || count == lastTriggerCounts[(size_t) layer])
            continue;

        // The count is stored before the panel is tested, so a trigger that had no panel to show
        // it is not replayed later. A count of 0 means the layer has no trigger to show.
        lastTriggerCounts[(size_t) layer] = count;

        if (performancePanel == nullptr)
            continue;

        performancePanel->flashLayerLed (layer, trigger.lengthMs);

        GrainCloudView::Trigger sprite;
        sprite.layer = layer;
        // The sprite is placed by its rank among the loaded layers. With layers 0, 2 and 5 loaded,
        // layer 5 gets ordinal 2 of 3. The count is held at 1 or more, even if layersLoaded is
        // empty at that moment.
        sprite.ordinal = (int) std::count (layersLoaded.begin(), layersLoaded.begin() + layer, true);
        sprite.layerCount = juce::jmax (1, (int) std::count (layersLoaded.begin(), layersLoaded.end(), true));
        sprite.position = juce::jlimit (0.0f, 1.0f, trigger.regionPosition);
        sprite.pan = trigger.pan;
        sprite.rate = trigger.rate;
        sprite.lengthMs = trigger.lengthMs;
        sprite.gain = trigger.level;
        sprite.direction = trigger.direction;
        performancePanel->addTrigger (sprite);
    }

    return moved;
}

void NalvoAudioProcessorEditor::refreshMaterialSlots()
{
    if (controlPanel != nullptr)
        controlPanel->refreshWorkbench();

    if (performancePanel == nullptr)
        return;

    const auto views = processor.getMaterialSlotViews();
    std::array<int, NalvoAudioProcessor::numLayers> states {};
    std::array<bool, NalvoAudioProcessor::numLayers> loaded {}, missing {};

    // Splits the slot views into one array per property, the form the performance panel takes. The
    // number of views must not exceed numLayers, which is the size of these arrays.
    for (size_t i = 0; i < views.size(); ++i)
    {
        states[i] = views[i].playbackState;
        loaded[i] = views[i].material != nullptr;
        missing[i] = views[i].missing;
    }

    // refreshPerformanceView ranks its sprites by this copy, so it changes together with the
    // loaded marks on the panel.
    layersLoaded = loaded;
    performancePanel->setLayerPlaybackStates (states);
    performancePanel->setLoadedLayers (loaded, missing);
}

//==============================================================================
// Settings and notices

void NalvoAudioProcessorEditor::saveSettings()
{
    // A failed save only brings up a notice. The settings in memory keep the new values and go out
    // with the next save.
    if (! UserSettings::save (settings, UserSettings::getSettingsFile()))
        NalvoModalDialog::showAsync (*this, "Settings", "Could not save Nalvo settings.", { "OK" }, {});
}

void NalvoAudioProcessorEditor::chooseScalePercent (int percent)
{
    // The setting comes first because getCurrentScale compares the window size with it. The file
    // keeps the percentage that was chosen even where the display allows less: with 200 chosen and
    // room for 150, the window is sized at 150 and setInterfaceScale moves the menu tick to the
    // nearest entry.
    settings.editorScalePercent = percent;

    if (performancePanel != nullptr)
        performancePanel->getSetupPanel().setScalePercent (percent);

    setInterfaceScalePercent (percent);
    saveSettings();
}

void NalvoAudioProcessorEditor::setUserToggles (bool tooltipsEnabled, bool tutorialOnStartup)
{
    settings.tooltipsEnabled = tooltipsEnabled;
    settings.tutorialOnStartup = tutorialOnStartup;

    // A tip on show is taken down before the window is kept or removed. The ticks are set further
    // down because the tutorial also calls this method, and the setup panel would not know of that
    // change otherwise.
    if (tooltipWindow != nullptr)
        tooltipWindow->hideTip();

    updateTooltipWindow (isMouseOverOrDragging (true));

    if (performancePanel != nullptr)
    {
        auto& setup = performancePanel->getSetupPanel();
        setup.setTooltipsTick (tooltipsEnabled);
        setup.setTutorialOnStartupTick (tutorialOnStartup);
    }

    saveSettings();
}

void NalvoAudioProcessorEditor::setCheckForUpdatesOnStartup (bool on)
{
    // Each editor keeps its own copy of the settings and saves all of it. If the other windows
    // kept the old choice, their next save would write it back over this one.
    for (auto* editor : getOpenEditors())
    {
        editor->settings.checkForUpdatesOnStartup = on;

        if (editor->performancePanel != nullptr)
            editor->performancePanel->getSetupPanel().setCheckForUpdatesTick (on);
    }

    // An editor that is not open yet (or any more) still keeps its own copy in step.
    settings.checkForUpdatesOnStartup = on;
    saveSettings();
}

void NalvoAudioProcessorEditor::showTutorial()
{
    TutorialPanel::show (*this, settings.tooltipsEnabled, settings.tutorialOnStartup,
                         [safeThis = SafeEditor (this)] (bool tooltips, bool tutorialOnStartup)
                         {
                             if (safeThis != nullptr)
                                 safeThis->setUserToggles (tooltips, tutorialOnStartup);
                         });
}

void NalvoAudioProcessorEditor::showUserManual()
{
    showUserManualFile (domain::findUserManual());
}

void NalvoAudioProcessorEditor::showUserManualFile (const juce::File& manual)
{
    // An empty path and a path without a file lead to the same notice, so the opener is handed an
    // existing file.
    if (manual.getFullPathName().isEmpty() || ! manual.existsAsFile())
    {
        NalvoModalDialog::showAsync (*this, "User Manual", "The manual is missing. Reinstall NALVO to restore it.", { "OK" }, {});
        return;
    }

    // The opener belongs to this editor, so the callback never outlives it.
    manualOpener.open (manual, [this]
    {
        NalvoModalDialog::showAsync (*this, "User Manual",
                                     "Could not open the manual. Choose a default PDF viewer and try again.", { "OK" }, {});
    });
}

// Returns true only if the window is showing and nothing covers it, which tells the caller that
// other notices may follow. It is called repeatedly from checkStatus, so each step must be
// harmless when there is nothing to show.
bool NalvoAudioProcessorEditor::showStartupNotices()
{
    if (! windowShowing || juce::Component::getCurrentlyModalComponent() != nullptr)
        return false;

    if (NalvoOverlayHost::findTopOverlay (*this) != nullptr)
        return false;

    UpdateCheck::showUpdateIfNeeded (
        *this, UpdateCheck::latestResult(), settings.checkForUpdatesOnStartup, updateNoticeOpen, settings.productPageAddress,
        [safeThis = SafeEditor (this)]
        {
            if (safeThis != nullptr)
                safeThis->updateNoticeOpen = false;
        },
        [safeThis = SafeEditor (this)] (bool on)
        {
            if (safeThis != nullptr)
                safeThis->setCheckForUpdatesOnStartup (on);
        });

    // The first editor that gets this far opens the tutorial, once per process.
    if (TutorialPanel::claimStartupShow (settings.tutorialOnStartup))
        showTutorial();

    // Looked up again because the update notice or the tutorial may just have opened an overlay.
    return NalvoOverlayHost::findTopOverlay (*this) == nullptr;
}

void NalvoAudioProcessorEditor::showPendingNotices()
{
    if (getPeer() == nullptr || ! windowShowing || isCurrentlyBlockedByAnotherModalComponent())
        return;

    // One notice at a time: after a recovery message the function returns before the missing-media
    // notice is taken, so that one is still there for a later call.
    if (const auto recovery = processor.takeRecoveryNotice(); recovery.isNotEmpty())
    {
        NalvoModalDialog::showAsync (*this, "Files recovered; preset needs saving", recovery, { "OK" }, {});
        return;
    }

    // The notice text only serves as a signal and is not displayed. If the media has turned up in
    // the meantime, no dialog appears.
    if (const auto missing = processor.takeMissingMediaNotice(); missing.isNotEmpty() && processor.hasMissingMedia())
        MissingMediaDialog::showIfMissing (*this, processor);
}

//==============================================================================
// Appearance

void NalvoAudioProcessorEditor::applyTheme (int themeId)
{
    nalvoui::applyThemePalette (static_cast<nalvoui::ThemeId> (themeId));
    settings.theme = themeId;

    // The palette is shared by all windows, so each open editor gets the same theme number and has
    // to redraw. Copying the settings as well keeps a later save from another window from bringing
    // back the old theme.
    for (auto* editor : getOpenEditors())
    {
        editor->settings.theme = themeId;
        editor->settings.metalFramesEnabled = settings.metalFramesEnabled;
        editor->settings.cutoutFramesEnabled = settings.cutoutFramesEnabled;
        editor->settings.knobShadowsEnabled = settings.knobShadowsEnabled;
        editor->sendLookAndFeelChange();
        editor->repaint();
    }

    // Covers the call from the constructor, when this editor is not in the list yet.
    repaint();
}

void NalvoAudioProcessorEditor::applyThemeAndSave (int themeId)
{
    applyTheme (themeId);
    saveSettings();
}

void NalvoAudioProcessorEditor::pickRandomInstanceColour()
{
    thread_local juce::Random random;
    const int current = processor.getInstanceColour();
    int colour = random.nextInt (8);

    // Draws again until the colour differs from the current one, so a click always shows a change.
    // With no colour set, current is -1 and the first draw from 0 to 7 is accepted.
    while (colour == current)
        colour = random.nextInt (8);

    processor.setInstanceColour (colour);
    applyInstanceColour();
}

void NalvoAudioProcessorEditor::clearInstanceColour()
{
    processor.setInstanceColour (-1);
    applyInstanceColour();
}

void NalvoAudioProcessorEditor::applyInstanceColour()
{
    // The colour is left as a property on the editor, where runHousekeeping looks for it and
    // compares it with the processor's. The look-and-feel change then passes down to the children.
    getProperties().set (nalvoui::instanceColourProperty, processor.getInstanceColour());
    sendLookAndFeelChange();
    repaint();
}

void NalvoAudioProcessorEditor::loadEditorImages()
{
    underlayImage = juce::ImageCache::getFromMemory (BinaryData::nalvo_overlay_layer_2_png,
                                                     BinaryData::nalvo_overlay_layer_2_pngSize);

    // The two layer files are the same picture: decode it once.
    const bool sameFile = BinaryData::nalvo_overlay_layer_4_pngSize == BinaryData::nalvo_overlay_layer_2_pngSize
                       && std::memcmp (BinaryData::nalvo_overlay_layer_4_png, BinaryData::nalvo_overlay_layer_2_png,
                                       (size_t) BinaryData::nalvo_overlay_layer_2_pngSize) == 0;
    // The image cache tells pictures apart by their memory address, so equal bytes stored twice
    // would be decoded twice. The sizes are compared before the bytes, so the comparison stays
    // within both arrays.
    overlayImage = sameFile ? underlayImage
                            : juce::ImageCache::getFromMemory (BinaryData::nalvo_overlay_layer_4_png,
                                                               BinaryData::nalvo_overlay_layer_4_pngSize);
    frontPlateImage = {};

    // Read as bytes first: the framework's file loader would open a FIFO or device and block here.
    constexpr juce::int64 maximumFrontPlateBytes = 64 * 1024 * 1024;
    juce::MemoryBlock frontPlateBytes;

    // A relative path is turned away before a File is made from it, as the framework expects
    // absolute ones. A file that cannot be read within the limit, or does not decode, leaves the
    // image invalid and the built-in plate takes its place below.
    if (juce::File::isAbsolutePath (settings.frontplatePngPath)
        && readRegularFile (juce::File (settings.frontplatePngPath), maximumFrontPlateBytes, frontPlateBytes))
        frontPlateImage = juce::ImageFileFormat::loadFrom (frontPlateBytes.getData(), frontPlateBytes.getSize());

    if (! frontPlateImage.isValid())
    {
        frontPlateImage = juce::ImageCache::getFromMemory (BinaryData::nalvo_dual_metal_frontplate_1828x1370_2_png,
                                                           BinaryData::nalvo_dual_metal_frontplate_1828x1370_2_pngSize);
        // So that the next save drops a path that does not load.
        settings.frontplatePngPath = {};
    }

    // The generation is part of the picture key, so the next paint builds the plate and overlay
    // anew even if size and scale are unchanged.
    ++imageGeneration;
    repaint();
}

namespace
{
/** Draws a picture cached at the window's pixel size one to one onto the pixels. */
void blitAtPixelScale (juce::Graphics& g, const juce::Image& image, juce::Point<int> pixelPosition, float pixelScale)
{
    // Straight into a software renderer's pixels where it can: drawing an image builds an edge
    // table of all of it.
    if (LiveCanvas::blendPictureInto (g, image, pixelScale, pixelPosition))
        return;

    // The position is in pixels, so the image is moved first and the whole then shrunk by the
    // pixel scale. At a scale of 1.5, pixel 30 becomes coordinate 20, and one image pixel again
    // covers one pixel of the window.
    g.drawImageTransformed (image, juce::AffineTransform::translation ((float) pixelPosition.x, (float) pixelPosition.y)
                                       .scaled (1.0f / pixelScale));
}

/** The rectangles of a picture that hold any visible pixel, found in tiles and merged along
    rows and then down columns, so that a mostly clear picture is drawn in a few small pieces. */
std::vector<juce::Rectangle<int>> visibleRegions (const juce::Image& image, int tile)
{
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    std::vector<juce::Rectangle<int>> regions, open;

    for (int ty = 0; ty < image.getHeight(); ty += tile)
    {
        // Tiles at the bottom and right edges are cut to the picture: a width of 100 with tiles of
        // 32 ends in a tile 4 wide.
        const int th = juce::jmin (tile, image.getHeight() - ty);
        std::vector<juce::Rectangle<int>> row;

        for (int tx = 0; tx < image.getWidth(); tx += tile)
        {
            const int tw = juce::jmin (tile, image.getWidth() - tx);
            bool visible = false;

            for (int y = ty; y < ty + th && ! visible; ++y)
                for (int x = tx; x < tx + tw && ! visible; ++x)
                    visible = data.getPixelColour (x, y).getAlpha() != 0;

            if (! visible)
                continue;

            // A visible tile that touches the last run makes it longer; a gap starts a new run.
            // The tile search stops at its first visible pixel.
            if (! row.empty() && row.back().getRight() == tx)
                row.back().setRight (tx + tw);
            else
                row.push_back ({ tx, ty, tw, th });
        }

        // A run under one of the same width above extends it downwards.
        std::vector<juce::Rectangle<int>> stillOpen;

        for (auto r : row)
        {
            auto above = std::find_if (open.begin(), open.end(), [&] (const auto& o)
                                       { return o.getX() == r.getX() && o.getRight() == r.getRight(); });

            // The union takes the place of the run above, which is erased so that it is not
            // reported twice. Two rows that both cover x from 0 to 64 become one 64 by 64 piece;
            // if the second covers only 0 to 32, the two stay separate.
            if (above != open.end())
            {
                r = above->getUnion (r);
                open.erase (above);
            }

            stillOpen.push_back (r);
        }

        // What is left in open had no match in this row and cannot grow any more, so it is final.
        // An empty row therefore closes all open pieces, and the insert after the loop adds those
        // that reach the last row.
        regions.insert (regions.end(), open.begin(), open.end());
        open = std::move (stillOpen);
    }

    regions.insert (regions.end(), open.begin(), open.end());
    return regions;
}
} // namespace

void NalvoAudioProcessorEditor::updateCachedPictures (float pixelScale)
{
    // The key lists what the two pictures depend on. Anything new that paintPlate or paintOverlay
    // reads and that can change has to be added here, or the window keeps showing the old picture.
    CachedPictures::Key key;
    key.width = getWidth();
    key.height = getHeight();
    key.pixelScale = pixelScale;
    key.scale = getCurrentScale();
    key.background = nalvoui::background.getARGB();
    key.controlPanelShown = controlPanelShown;
    key.frontPlate = settings.pngFrontplateEnabled;
    key.imageGeneration = imageGeneration;

    if (key == cachedPictures.key && cachedPictures.plate.isValid())
        return;

    cachedPictures.key = key;
    const int pw = juce::jmax (1, juce::roundToInt ((float) key.width * pixelScale));
    const int ph = juce::jmax (1, juce::roundToInt ((float) key.height * pixelScale));

    // The plate is created without clearing its pixels, which works because paintPlate starts by
    // filling all of it. The inner block ends the drawing context before the picture is used.
    cachedPictures.plate = juce::Image (juce::Image::RGB, pw, ph, false);
    {
        juce::Graphics g (cachedPictures.plate);
        g.addTransform (juce::AffineTransform::scale (pixelScale));
        paintPlate (g);
    }

    // The panels' pictures hold the old plate.
    for (auto* panel : { static_cast<juce::Component*> (controlPanel.get()), static_cast<juce::Component*> (performancePanel.get()) })
        if (panel != nullptr)
            if (auto* picture = panel->getCachedComponentImage())
                picture->invalidateAll();

    cachedPictures.overlayPieces.clear();

    if (overlayImage.isValid())
    {
        // Unlike the plate, this image is cleared first, since its untouched pixels must be
        // transparent for visibleRegions to skip them.
        juce::Image overlay (juce::Image::ARGB, pw, ph, true);
        {
            juce::Graphics g (overlay);
            g.addTransform (juce::AffineTransform::scale (pixelScale));
            paintOverlay (g);
        }

        // A clipped image shares the pixels of its source. The copy cuts that tie, so the
        // full-size overlay is released at the end of this block and only the small pieces stay in
        // memory.
        for (auto r : visibleRegions (overlay, 32))
            cachedPictures.overlayPieces.emplace_back (r, overlay.getClippedImage (r).createCopy());
    }
}

void NalvoAudioProcessorEditor::paintPlate (juce::Graphics& g) const
{
    g.fillAll (nalvoui::background);

    const auto s = getCurrentScale();
    const auto shift = controlPanelShown ? 0.0f : (float) controlPanelDesignWidth;
    // Scales first and then moves left by the hidden panel's width in scaled units. With a shift
    // of 400 and a scale of 2, design x = 400 goes to 800 - 800 = 0, so the visible half starts at
    // the window's left edge.
    g.addTransform (juce::AffineTransform::scale (s).translated (-shift * s, 0.0f));

    const auto canvas = overlayDesignBounds;
    juce::ColourGradient plate (juce::Colour (0xff141413), 0.0f, 0.0f, juce::Colour (0xff0a0b0b), 0.0f, canvas.getHeight(), false);
    plate.addColour (0.28, juce::Colour (0xff101111));
    plate.addColour (0.72, juce::Colour (0xff0c0d0d));
    g.setGradientFill (plate);
    g.fillRect (canvas);

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 13));

    // One-unit lines at y = 2, 6, 10 and so on. Drawing order matters in this function: the front
    // plate and the underlay come last and cover these lines wherever they are opaque.
    for (int y = 2; y < designHeight; y += 4)
        g.fillRect (0.0f, (float) y, canvas.getWidth(), 1.0f);

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 107));
    g.drawRect (juce::Rectangle<float> (1.0f, 1.0f, 912.0f, 683.0f), 1.0f);

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 33));
    g.fillRect (0.0f, 0.0f, canvas.getWidth(), 1.0f);

    if (settings.pngFrontplateEnabled && frontPlateImage.isValid())
        g.drawImage (frontPlateImage, canvas, juce::RectanglePlacement::stretchToFit);

    if (underlayImage.isValid())
        g.drawImage (underlayImage, canvas, juce::RectanglePlacement::stretchToFit);
}

void NalvoAudioProcessorEditor::paintOverlay (juce::Graphics& g) const
{
    // The transform has to match the one in paintPlate, or the overlay would slide against the
    // plate. The caller makes sure that overlayImage is valid.
    const auto s = getCurrentScale();
    const auto shift = controlPanelShown ? 0.0f : (float) controlPanelDesignWidth;
    g.addTransform (juce::AffineTransform::scale (s).translated (-shift * s, 0.0f));
    g.setOpacity (1.0f);
    g.drawImage (overlayImage, overlayDesignBounds, juce::RectanglePlacement::stretchToFit);
}

void NalvoAudioProcessorEditor::paint (juce::Graphics& g)
{
    const auto pixelScale = g.getInternalContext().getPhysicalPixelScaleFactor();
    updateCachedPictures (pixelScale);

    // A panel kept as a picture covers its area with opaque pixels (it holds the plate behind
    // it); the framework leaves a transformed child's area in the clip, so it is taken out here.
    for (auto* panel : { static_cast<juce::Component*> (controlPanel.get()), static_cast<juce::Component*> (performancePanel.get()) })
        if (panel != nullptr && panel->isVisible() && panel->getCachedComponentImage() != nullptr)
            g.excludeClipRegion (getLocalArea (panel, panel->getLocalBounds()));

    // If only a cached panel needs painting, nothing is left in the clip by now and the plate is
    // not copied.
    if (! g.isClipEmpty())
        blitAtPixelScale (g, cachedPictures.plate, {}, pixelScale);
}

void NalvoAudioProcessorEditor::paintOverChildren (juce::Graphics& g)
{
    const auto pixelScale = g.getInternalContext().getPhysicalPixelScaleFactor();
    // Costs only a key comparison if paint() has just done the work. The pieces are stored in
    // pixels while the clip is in window units, so each area is scaled back and rounded outwards:
    // pixels 32 to 64 at a scale of 1.5 give 21.3 to 42.7, tested as 21 to 43.
    updateCachedPictures (pixelScale);

    // Only the pieces that a repaint's clip touches: a live display's frame repaints a small area.
    for (const auto& [area, piece] : cachedPictures.overlayPieces)
        if (g.clipRegionIntersects (area.toFloat().transformedBy (juce::AffineTransform::scale (1.0f / pixelScale))
                                        .getSmallestIntegerContainer()))
            blitAtPixelScale (g, piece, area.getPosition(), pixelScale);

    // During an unfold the window is already wide while the panel is still hidden.
    if (controlPanelTransitionPending && controlPanelShown)
    {
        // The control panel occupies the left side, so the cover starts at x = 0 and is as wide as
        // the scaled panel.
        g.setColour (juce::Colours::black);
        g.fillRect (0, 0, juce::roundToInt ((float) controlPanelDesignWidth * getCurrentScale()), getHeight());
    }
}
} // namespace nalvo
