#pragma once

#include <functional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "ui/editor/GrainDisplayStore.h"
#include "ui/kit/PanelFrame.h"

namespace nalvo
{
class NalvoAudioProcessor;
class ModulationSelection;

/** The left-hand panel of the editor: the material workbench at the top, the Mod Engine panel
    in the middle and the effects chain at the bottom. It owns its panels and the grain display
    store that the editor fills each frame for the waveform window and the shape view.

    The workbench, the Mod Engine panel and the effects chain are not built yet: each has an
    empty frame of its own here, laid out at its final place, so that drop targeting and the
    editor's layout already see the real geometry. Message thread only. */
class ControlPanel : public PanelFrame
{
public:
    ControlPanel (juce::AudioProcessorValueTreeState& parameters, NalvoAudioProcessor& processor,
                  ModulationSelection& selection);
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

    /** After a material change: the workbench re-reads its layer and everything repaints. */
    void refreshWorkbench();
    /** A soloed layer's plate pulses, so the shown layer is repainted while it is solo. */
    void repaintSoloLayer();

    GrainDisplayStore& getGrainDisplayStore() noexcept { return grainDisplayStore; }
    juce::Component& getWorkbench() noexcept { return workbench; }
    juce::Component& getModEnginePanel() noexcept { return modEnginePanel; }
    juce::Component& getFxPanel() noexcept { return fxPanel; }

    /** Where the three panels go in a control panel of the given size. */
    struct Layout
    {
        juce::Rectangle<int> workbench, modEngine, fx;
    };
    static Layout layoutFor (int width, int height) noexcept;

    void resized() override;

private:
    NalvoAudioProcessor& processor;
    GrainDisplayStore grainDisplayStore;
    PanelFrame fxPanel { "FX Section" };
    PanelFrame workbench { "Material Workbench" };
    PanelFrame modEnginePanel { "Mod Engine" };
    std::function<void (int)> selectionRequest;
    int selectedLayer = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ControlPanel)
};
} // namespace nalvo
