#pragma once

#include <functional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/EngineSnapshots.h"
#include "ui/editor/GrainDisplayStore.h"
#include "ui/fx/FxPanel.h"
#include "ui/kit/PanelFrame.h"
#include "ui/modulation/ModEnginePanel.h"
#include "ui/workbench/MaterialWorkbenchPanel.h"

namespace nalvo
{
class NalvoAudioProcessor;
class ModulationSelection;
class GrainEngine;

/** The left-hand panel of the editor: the material workbench at the top, the Mod Engine panel
    in the middle and the effects chain at the bottom. It owns its panels and the grain display
    store that the editor fills each frame for the waveform window and the shape view.
    Message thread only. */
class ControlPanel : public PanelFrame
{
public:
    ControlPanel (juce::AudioProcessorValueTreeState& parameters, NalvoAudioProcessor& processor,
                  ModulationSelection& selection, MaterialWorkbenchPanel::Callbacks workbenchCallbacks = {});
    ~ControlPanel() override;

    /** Installed by the editor: asks it to select a layer (it decides and calls selectLayer back). */
    void setSelectionRequestCallback (std::function<void (int)> callback);
    /** Passes a layer-selection request of one of the panels on to the editor. */
    void requestLayerSelection (int layer);

    /** Shows another layer in the workbench; layers outside 0..5 and the shown one are ignored. */
    void selectLayer (int layer);
    int getSelectedLayer() const noexcept { return selectedLayer; }

    /** The shown layer when the point (in the editor's coordinates) lies on the workbench, else -1. */
    int findDropLayerAt (juce::Point<int> pointInEditor) const;
    /** Marks the workbench's layer strip while a drop would fill the shown layer. */
    void setWorkbenchDropMark (bool marked);

    /** After a material change: the workbench re-reads its layer and everything repaints. */
    void refreshWorkbench();
    /** A soloed layer's plate pulses, so the shown layer is repainted while it is solo. */
    void repaintSoloLayer();
    bool isSoloLayerShown() const noexcept;

    /** Makes a modulator slot (0..13) the selected source and shows its targets. */
    void selectModulationSource (int slot);

    //==============================================================================
    // Per-frame feeding by the editor

    /** Live modulation on the panels' knobs and visible assignment rows; the held keys. */
    void refreshLiveModulation (const ModulationDisplayTable& table, const KeyStateSnapshot& keys);
    void refreshCompressorMeter (float levelA, float levelB, float gainReduction);
    /** Takes up to 1024 random draws from the engine into the random view's history. */
    void refreshRandomDraws (GrainEngine& engine, double nowSeconds);
    /** Grains for the waveform and shape views, the live shape position. */
    void refreshViews (GrainEngine& engine, double nowSeconds);

    GrainDisplayStore& getGrainDisplayStore() noexcept { return grainDisplayStore; }
    MaterialWorkbenchPanel& getWorkbench() noexcept { return workbench; }
    ModEnginePanel& getModEnginePanel() noexcept { return modEnginePanel; }
    FxPanel& getFxPanel() noexcept { return fxPanel; }

    /** Where the three panels go in a control panel of the given size. */
    struct Layout
    {
        juce::Rectangle<int> workbench, modEngine, fx;
    };
    static Layout layoutFor (int width, int height) noexcept;

    void resized() override;

private:
    NalvoAudioProcessor& processor;
    ModulationSelection& selection;
    GrainDisplayStore grainDisplayStore;
    FxPanel fxPanel;
    MaterialWorkbenchPanel workbench;
    ModEnginePanel modEnginePanel;
    std::function<void (int)> selectionRequest;
    int selectedLayer = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ControlPanel)
};
} // namespace nalvo
