#pragma once

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/UserSettings.h"
#include "state/LayerEditingController.h"
#include "state/LibraryListing.h"
#include "state/PresetFileController.h"
#include "ui/editor/ControlPanel.h"
#include "ui/editor/PerformancePanel.h"
#include "ui/kit/StylizedMenu.h"
#include "ui/modulation/ModulationSelection.h"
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
    drawing switches and the open-editor list. Timers: 0 every 33 ms (housekeeping, here the
    window size check), 2 every 40 ms only while the control panel folds or unfolds. Message
    thread only. */
class NalvoAudioProcessorEditor : public juce::AudioProcessorEditor,
                                  public juce::MultiTimer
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
        statusTimer = 1,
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
    /** 30 or 60 Hz (anything else counts as 60) for the frame callback and the engine's displays. */
    void applyAnimationRefreshSetting (int hz);
    void loadEditorImages();

    //==============================================================================
    const UserSettings& getSettings() const noexcept { return settings; }
    ControlPanel* getControlPanel() const noexcept { return controlPanel.get(); }
    PerformancePanel* getPerformancePanel() const noexcept { return performancePanel.get(); }
    LayerEditingController& getLayerEditingController() noexcept { return layerEditingController; }
    ModulationSelection& getModulationSelection() noexcept { return modulationSelection; }
    ModulationTargetHighlight& getTargetHighlight() noexcept { return targetHighlight; }

    void childrenChanged() override;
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
    /** The display-synchronised callback, throttled to the refresh rate. */
    void handleDisplayFrame();
    void refreshPerformanceView();
    /** Selects a layer for the whole editor (layers 0..5, only when it changes). */
    void requestLayerSelection (int layer);
    void installPanelCallbacks();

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
    juce::Image frontPlateImage;
    juce::Image underlayImage, overlayImage;
    ControlTooltips tooltipWindow { this, 650 };
    juce::String presetName { "INIT MATERIAL STUDY" };
    juce::File presetFile;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoAudioProcessorEditor)
};
} // namespace nalvo
