#pragma once

#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/UserSettings.h"
#include "state/LayerEditingController.h"
#include "state/LibraryListing.h"
#include "state/PresetFileController.h"
#include "ui/editor/ControlPanel.h"
#include "ui/editor/DesktopOpener.h"
#include "ui/editor/PerformancePanel.h"
#include "ui/editor/NativeExternalDropTarget.h"
#include "ui/editor/PanelPicture.h"
#include "ui/kit/LibraryItemSelector.h"
#include "ui/kit/StylizedMenu.h"
#include "ui/modulation/ModulationSelection.h"
#include "ui/modulation/ModulationTargetBinding.h"
#include "ui/modulation/ModulationTargetHighlight.h"

namespace nalvo
{
class NalvoAudioProcessor;

/** The number of slots among the first n that hold a material. */
int countLoadedLayers (NalvoAudioProcessor& processor, int n);
/** The number of slots that hold a material, at least 1: the trigger display spreads the layers
    by their ordinal among this count. */
int loadedLayerCount (NalvoAudioProcessor& processor);

/** The editor window: the control panel on the left and the performance panel on the right of
    a dark, scan-lined plate, laid out in design units (914 x 685, or 314 x 685 while the control
    panel is folded away) and scaled as a whole between 0.75 and 2.0.

    Several editors of several instances may be open in one process; they share the theme, the
    drawing switches, the open-editor list and the start-up tutorial. Housekeeping runs every
    33 ms (with the start-up and pending notices and the preset presentation every 100 ms;
    every 100 ms while the live displays rest): on the window's display callback while it has
    one, else on timer 0. Timer 2 runs every 40 ms only while the control panel folds or
    unfolds. The live displays refresh from a display-synchronised frame callback, which is let
    go while they rest. The tooltip window, whose timer and the desktop's
    pointer polling that it brings wake the thread some ten times a second each, exists only
    while the pointer is over the window and tips are on. Message thread only. */
class NalvoAudioProcessorEditor : public juce::AudioProcessorEditor,
                                  public juce::MultiTimer,
                                  public juce::FileDragAndDropTarget,
                                  public juce::TextDragAndDropTarget
{
public:
    static constexpr int designWidth = 914;
    static constexpr int designHeight = 685;
    /** The width of the design canvas cut off on the left while the control panel is folded. */
    static constexpr int controlPanelDesignWidth = 600;
    static constexpr int foldedDesignWidth = designWidth - controlPanelDesignWidth;
    static constexpr float minimumScale = 0.75f;
    static constexpr float maximumScale = 2.0f;

    static inline const juce::Rectangle<float> controlPanelDesignBounds { 9.0f, 9.0f, 582.0f, 667.0f };
    static inline const juce::Rectangle<float> performancePanelDesignBounds { 609.0f, 9.0f, 296.0f, 667.0f };
    static inline const juce::Rectangle<float> overlayDesignBounds { 0.0f, 0.0f, 914.0f, 685.0f };

    enum TimerId
    {
        housekeepingTimer = 0,
        controlPanelTimer = 2
    };

    explicit NalvoAudioProcessorEditor (NalvoAudioProcessor&);
    ~NalvoAudioProcessorEditor() override;

    /** The open editors of the process, in the order they were opened. */
    static juce::Array<NalvoAudioProcessorEditor*>& getOpenEditors();

    //==============================================================================
    // Scale and layout

    /** Resizes the window to the scale (no more than the display allows); with keepRightEdge a
        standalone window keeps its right edge where it was. */
    void setInterfaceScale (float scale, bool keepRightEdge);
    /** Clamps to 75..200 and sets that scale, keeping the left edge. */
    void setInterfaceScalePercent (int percent);
    float getCurrentScale() const;
    /** Sets the constrainer's limits for the display and returns the largest scale it allows. */
    float updateScaleLimits();
    /** 914 with the control panel, 314 while it is folded. */
    int getDesignWidth() const noexcept { return controlPanelShown ? designWidth : foldedDesignWidth; }
    /** Places a child at design bounds, scaled about the editor's origin. */
    void placeScaled (juce::Component& component, juce::Rectangle<float> designBounds);
    /** Moves a standalone window back inside its display's user area; does nothing in a host. */
    void keepWindowOnScreen();

    //==============================================================================
    // Folding the control panel

    /** What the header's wing toggle asks for; a fold or unfold runs in two steps of timer 2. */
    void setControlPanelWanted (bool wanted);
    void toggleControlPanel() { setControlPanelWanted (! controlPanelWanted); }
    bool isControlPanelShown() const noexcept { return controlPanelShown; }
    bool isControlPanelWanted() const noexcept { return controlPanelWanted; }
    bool isControlPanelTransitionPending() const noexcept { return controlPanelTransitionPending; }

    //==============================================================================
    // Appearance

    /** Sets the shared palette and theme id, and the same theme and drawing switches in every
        open editor, which then repaint. */
    void applyTheme (int themeId);
    /** Publishes the processor's instance colour to the editor's components. */
    void applyInstanceColour();
    void applyThemeAndSave (int themeId);
    /** A random colour 0..7 other than the current one; the host hears of the change. */
    void pickRandomInstanceColour();
    /** No colour (-1); the host hears of it only when there was one. */
    void clearInstanceColour();
    /** 30 or 60 Hz (anything else counts as 60) for the frame callback and the engine's displays. */
    void applyAnimationRefreshSetting (int hz);
    void loadEditorImages();

    //==============================================================================
    // Settings and notices

    /** Writes this editor's settings; a failure is shown, the settings stay in memory. */
    void saveSettings();
    /** The settings menu's scale choice: stored, ticked, applied and saved. */
    void chooseScalePercent (int percent);
    void setUserToggles (bool tooltipsEnabled, bool tutorialOnStartup);
    /** Every open editor takes the choice; this one saves it. */
    void setCheckForUpdatesOnStartup (bool on);
    void showTutorial();
    void showUserManual();
    /** Opens the manual file with the desktop's viewer; a missing file or a failed start is shown. */
    void showUserManualFile (const juce::File& manual);
    /** The update notice and, once per process, the tutorial; true when no overlay is shown. */
    bool showStartupNotices();
    /** A recovery notice, else the missing-media dialog when materials are missing. */
    void showPendingNotices();

    //==============================================================================
    // Live displays

    /** The frame callback's work at display time t (seconds), throttled to the refresh rate. */
    void handleDisplayFrame (double frameSeconds);
    void refreshMetersAndModulation();
    void refreshControlPanelViews (double nowSeconds);
    /** Returns whether a light of the selector or a sprite of the cloud still moves. */
    bool refreshPerformanceView();
    /** Re-reads the six slots into the selector and the workbench. */
    void refreshMaterialSlots();
    /** How many display frames did refresh work so far. */
    int getRefreshedFrameCount() const noexcept { return refreshedFrames; }
    /** After `restAfterSeconds` of frames in which the engine rendered nothing and no display
        moved, the frames only look for new audio (and refresh in full once a second) until
        audio, a pointer event or a setting wakes them. */
    static constexpr double restAfterSeconds = 3.0;
    bool areDisplayFramesAtRest() const noexcept { return framesAtRest; }
    /** The frames refresh in full again, for at least `restAfterSeconds` from the next one. */
    void wakeDisplayFrames();
    /** Housekeeping while the frames rest: drops the frame callback, or brings it back when
        audio arrived or the once-a-second refresh is due (times as the frames'). */
    void pollFramesAtRest (double nowSeconds);
    bool hasFrameCallback() noexcept { return ! frameCallback.isEmpty(); }

    /** The housekeeping's pace: 33 ms, 100 ms while the live displays rest. */
    int getHousekeepingIntervalMs() const noexcept { return housekeepingSlowed ? 100 : 33; }
    /** While the window has a display callback timer 0 only looks once a second whether the
        callback still comes (a window taken off the desktop says nothing). */
    static constexpr int housekeepingWatchMs = 1000;

    /** The housekeeping's work: size check, instance colour, target highlight, pending commits, slot
        changes, EQ automation from the audio thread, the tooltip window and the native drop
        target; every third tick (every tick at rest) also the notices and the preset
        presentation. */
    void runHousekeeping();
    /** While tips are on, the tooltip window exists from the first pointer event over the
        window until a housekeeping tick finds the pointer gone; null otherwise. */
    juce::TooltipWindow* getTooltipWindow() const noexcept { return tooltipWindow.get(); }
    /** The Ctrl-held discovery highlight: shown after 500 ms of Ctrl over the editor. */
    void updateTargetHighlight (bool ctrlHeld, bool pointerInside, double nowMs);

    /** Selects a layer for the whole editor (layers 0..5, only when it changes). */
    void requestLayerSelection (int layer);
    /** The modulation bindings of the performance view's knobs and rails. */
    const std::vector<std::unique_ptr<ModulationTargetBinding>>& getBindings() const noexcept { return bindings; }

    //==============================================================================
    const UserSettings& getSettings() const noexcept { return settings; }
    ControlPanel* getControlPanel() const noexcept { return controlPanel.get(); }
    PerformancePanel* getPerformancePanel() const noexcept { return performancePanel.get(); }
    LayerEditingController& getLayerEditingController() noexcept { return layerEditingController; }
    ModulationSelection& getModulationSelection() noexcept { return modulationSelection; }
    ModulationTargetHighlight& getTargetHighlight() noexcept { return targetHighlight; }

    void childrenChanged() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void minimisationStateChanged (bool isNowMinimised) override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    void timerCallback (int timerId) override;

    /** The display's user area less the window decorations, in the editor's coordinates; empty
        when no display is found. */
    virtual juce::Rectangle<float> getUsableDisplayArea() const;

private:
    /** One step of a fold or unfold (timer 2): first the resize, then the panel shows again. */
    void stepControlPanelTransition();
    /** Timer 0: shrinks the window when the display no longer holds it. */
    void checkWindowSize();
    void installPerformanceCallbacks();
    void installControlPanelCallbacks();
    void attachPerformanceControls();
    /** Shows the layer chosen by the layer controller in the workbench and the selector. */
    void showSelectedLayer (int layer);

    NalvoAudioProcessor& processor;
    LayerEditingController layerEditingController;
    ModulationSelection modulationSelection;
    ModulationTargetHighlight targetHighlight;
    PresetFileController presetFileController;
    LibraryListing presetsListing;
    LibraryListing materialsListing;
    std::unique_ptr<ControlPanel> controlPanel;
    std::unique_ptr<PerformancePanel> performancePanel;
    bool controlPanelShown = true;
    bool controlPanelWanted = true;
    bool controlPanelTransitionPending = false;
    bool controlPanelResizePending = false;
    float forcedScale = 0.0f;
    std::unique_ptr<juce::FileChooser> fileChooser;
    UserSettings settings;
    juce::VBlankAttachment frameCallback;
    double nextFrameDue = 0.0;

    /** Whether the window shows, as of the last visibility, hierarchy or minimisation change
        or the housekeeping's periodic look: asking the window system every frame costs a
        round trip to the X server. */
    bool windowShowing = false;
    int housekeepingTicks = 0;
    void updateWindowShowing();
    /** Start-up and pending notices, preset presentation. */
    void checkStatus();
    void updateTooltipWindow (bool pointerInside);
    void attachFrameCallback();
    void slowHousekeeping (bool slow);

    /** On Linux the window's peer runs its repaint timer at the display rate whether anything
        listens or not, so the housekeeping riding on it costs no wake-up of its own, where a
        timer of its own would wake the thread ten to thirty times more a second. */
    juce::VBlankAttachment housekeepingCallback;
    double nextHousekeepingMs = 0.0, lastHousekeepingCallbackMs = -1.0e9;
    void handleHousekeepingCallback();
    /** The display callback while there is a peer, else timer 0 at the housekeeping's pace. */
    void chooseHousekeepingClock();

    /** Rest detection of the display frames (times in the frame clock's seconds). */
    bool framesAtRest = false;
    bool wakePending = true;
    bool housekeepingSlowed = false;
    double lastMotionSeconds = 0.0, nextRestRefreshSeconds = 0.0, lastEngineTime = -1.0;
    /** Whether a display still moves after this frame's refresh. */
    bool displaysMoving (bool selectorOrCloudMoved);

    /** Pointer events anywhere in the window wake the frames; the pointer's arrival brings the
        tooltip window. */
    struct InputWake : juce::MouseListener
    {
        explicit InputWake (NalvoAudioProcessorEditor& e) : editor (e) {}
        void mouseEnter (const juce::MouseEvent&) override { editor.updateTooltipWindow (true); }
        void mouseMove (const juce::MouseEvent&) override
        {
            editor.updateTooltipWindow (true);
            editor.wakeDisplayFrames();
        }
        void mouseDown (const juce::MouseEvent&) override { editor.wakeDisplayFrames(); }
        void mouseDrag (const juce::MouseEvent&) override { editor.wakeDisplayFrames(); }
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override { editor.wakeDisplayFrames(); }
        NalvoAudioProcessorEditor& editor;
    };
    InputWake inputWake { *this };
    juce::Image frontPlateImage;
    juce::Image underlayImage, overlayImage;

    /** The plate under the panels and the overlay's visible pieces over them, drawn once at the
        window's pixel size and blitted from then on; redrawn when what they show changes. */
    struct CachedPictures
    {
        struct Key
        {
            int width = 0, height = 0;
            float pixelScale = 0.0f, scale = 0.0f;
            juce::uint32 background = 0;
            bool controlPanelShown = false, frontPlate = false;
            int imageGeneration = 0;
            bool operator== (const Key&) const = default;
        };

        Key key;
        juce::Image plate;
        std::vector<std::pair<juce::Rectangle<int>, juce::Image>> overlayPieces;
    };
    void updateCachedPictures (float pixelScale);
    void cacheWhenPixelAligned (juce::Component& panel, juce::Rectangle<float> designBounds);
    /** The plate behind a panel, at the pixel scale the panel is drawn at. */
    PanelPicture::BackdropView plateUnder (juce::Component& panel, float panelPixelScale);
    void paintPlate (juce::Graphics&) const;
    void paintOverlay (juce::Graphics&) const;
    CachedPictures cachedPictures;
    int imageGeneration = 0;
    std::unique_ptr<ControlTooltips> tooltipWindow;
    juce::String presetName { "INIT MATERIAL STUDY" };
    juce::File presetFile;
    std::vector<std::unique_ptr<ModulationTargetBinding>> bindings;
    std::vector<std::unique_ptr<juce::SliderParameterAttachment>> sliderAttachments;
    std::vector<std::unique_ptr<juce::ButtonParameterAttachment>> buttonAttachments;
    std::vector<std::unique_ptr<juce::ComboBoxParameterAttachment>> comboAttachments;
    std::uint64_t materialRevisionSeen = 0;
    std::array<std::int32_t, 6> lastTriggerCounts {};
    // Which slots hold a material as of the last slot refresh: a frame reads this, not the slots.
    std::array<bool, 6> layersLoaded {};
    bool waveformGrainsShown = false;
    bool updateNoticeOpen = false;
    int refreshedFrames = 0;

    //==============================================================================
    // BEGIN commands, history and drag and drop (EditorCommands.cpp, EditorDragAndDrop.cpp).
    // Kept in this one block; the rest of the class is laid out elsewhere.
public:
    // Preset commands
    void showPresetMenu();
    void loadPresetFile (const juce::File& file);
    void stepPreset (int step);
    void loadInitPreset();
    void openPresetSaveChooser();
    void openPresetSaveAsChooser (const juce::File& initialFile);
    void savePresetToFile (const juce::File& file);
    void importPreset();
    /** Copies the processor's presentation when its revision moved; cheap otherwise. */
    void refreshPresetPresentation();
    void refreshPresetName();
    const juce::String& getPresetName() const noexcept { return presetName; }
    const juce::File& getPresetFile() const noexcept { return presetFile; }
    bool isPresetModified() const noexcept { return presetModified; }

    // Material commands; layers outside 0..5 do nothing.
    void openMaterialChooser (int layer);
    /** The layer's context menu as it would show now. */
    StylizedMenu buildMaterialContextMenu (int layer) const;
    void showMaterialContextMenu (int layer, juce::Component& anchor);
    /** The menu's item ids 1..7 in order; anything else is no action. */
    static std::optional<LayerAction> layerActionForMenuItem (int itemId);
    void showMaterialLibraryMenu (LayerId layer, LibraryItemSelector& selector);
    void saveMaterialToLibrary (int layer);
    void handleLayerActionRequest (int layer, LayerAction action);
    void handleLayerStripClick (int layer, juce::ModifierKeys modifiers);
    void loadFilesStartingAtMaterial (const juce::Array<juce::File>& files, int layer);
    void stepMaterial (LayerId layer, int step);

    // Undo history
    void undo();
    void redo();
    /** Opens the step that the edits of the gesture that follows join, under this name. */
    void beginNamedUndoStep (const juce::String& name);
    bool keyPressed (const juce::KeyPress&) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source);
    void updateHistoryTooltips();

    // Drag and drop; positions in the editor's coordinates.
    int layerAtPosition (juce::Point<int> position) const;
    bool updateDropHighlight (juce::Point<int> position, int fileCount);
    void clearDropHighlight();
    void loadDroppedFiles (const juce::Array<juce::File>& files, juce::Point<int> position);
    const std::array<bool, 6>& getSelectorDropMarks() const noexcept { return selectorDropMarks; }
    bool getWorkbenchDropMark() const noexcept { return workbenchDropMark; }

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragMove (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;
    bool isInterestedInTextDrag (const juce::String& text) override;
    void textDragEnter (const juce::String& text, int x, int y) override;
    void textDragMove (const juce::String& text, int x, int y) override;
    void textDragExit (const juce::String& text) override;
    void textDropped (const juce::String& text, int x, int y) override;

    /** Housekeeping: binds the native drop target once the window exists. */
    void updateExternalDropTarget();
    void releaseExternalDropTarget() { NativeExternalDropTarget::detach (externalDropTarget); }
    NativeExternalDropTarget* getExternalDropTarget() const noexcept { return externalDropTarget.get(); }

    /** One file chooser: what it is opened with. */
    struct FileChooserRequest
    {
        juce::String title;
        juce::File initialFile;
        juce::String patterns;
        int flags = 0;
    };
    using ChosenFiles = std::function<void (const juce::Array<juce::File>&)>;
    /** Shows a chooser and calls back with the chosen files (none when cancelled). Empty: the
        framework's chooser, kept in `fileChooser`. Tests put their own here. */
    std::function<void (const FileChooserRequest&, ChosenFiles)> launchFileChooser;

    /** Links to panels that are wired in by the constructor. Empty: there is no selector light
        under any point, no mark to show, and no missing-media dialog to open. */
    std::function<int (juce::Point<int> editorPosition)> selectorLayerAt;
    std::function<void (const std::array<bool, 6>& marks)> showSelectorDropMarks;
    std::function<void (bool marked)> showWorkbenchDropMark;
    std::function<void()> showMissingMediaDialog;

private:
    /** A dialog with the single button "OK". */
    void showMessageDialog (const juce::String& title, const juce::String& message);
    void openFileChooser (const FileChooserRequest& request, ChosenFiles onChosen);
    void refreshAfterMaterialCommand();
    bool runHistoryStep (bool isUndo);

    /** Forwards the undo manager's changes for the editor's whole life. */
    struct HistoryListener : juce::ChangeListener
    {
        HistoryListener (NalvoAudioProcessorEditor& e, juce::UndoManager& m) : editor (e), manager (m)
        {
            manager.addChangeListener (this);
        }
        ~HistoryListener() override { manager.removeChangeListener (this); }
        void changeListenerCallback (juce::ChangeBroadcaster* source) override { editor.changeListenerCallback (source); }

        NalvoAudioProcessorEditor& editor;
        juce::UndoManager& manager;
    };

    bool presetModified = false;
    juce::int64 presentationStamp = 0;
    bool presentationStampValid = false;
    std::array<bool, 6> selectorDropMarks {};
    bool workbenchDropMark = false;
    std::unique_ptr<NativeExternalDropTarget> externalDropTarget;
    DesktopOpener manualOpener;
    HistoryListener historyListener { *this, processor.getUndoManager() };
    // END commands, history and drag and drop
    //==============================================================================

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoAudioProcessorEditor)
};
} // namespace nalvo
