/*
 * Stacks the material workbench, the modulation engine panel and the effects panel, and passes
 * display data from the engine to them. Layer choices travel in a loop: a child panel's request
 * goes out through the selection callback, and the shown layer changes only when selectLayer is
 * called. The refresh methods push what the caller hands them or what they read from the engine's
 * latest snapshots, and both grain displays draw from the one store kept here.
 */
#include "ui/editor/ControlPanel.h"

#include "engine/EngineMath.h"
#include "engine/GrainEngine.h"
#include "plugin/NalvoAudioProcessor.h"

namespace nalvo
{
ControlPanel::ControlPanel (juce::AudioProcessorValueTreeState& parameters, NalvoAudioProcessor& processorToUse,
                            ModulationSelection& selectionToUse, MaterialWorkbenchPanel::Callbacks workbenchCallbacks)
    : PanelFrame ("ControlPanel"),
      processor (processorToUse),
      selection (selectionToUse),
      fxPanel (parameters, processorToUse.getModulationModel(), selectionToUse),
      workbench (parameters, processorToUse, processorToUse.getModulationModel(), selectionToUse, std::move (workbenchCallbacks)),
      modEnginePanel (parameters, processorToUse.getModulationModel(), selectionToUse)
{
    addAndMakeVisible (workbench);
    addAndMakeVisible (modEnginePanel);
    addAndMakeVisible (fxPanel);

    // Until setSelectionRequestCallback has supplied a target, requests from the workbench are
    // dropped in requestLayerSelection.
    workbench.onLayerSelected = [this] (int layer) { requestLayerSelection (layer); };
}

ControlPanel::~ControlPanel() = default;

void ControlPanel::setSelectionRequestCallback (std::function<void (int)> callback)
{
    selectionRequest = std::move (callback);
    modEnginePanel.onLayerSelectionRequest = [this] (LayerId layer) { requestLayerSelection (layer.index); };
}

void ControlPanel::requestLayerSelection (int layer)
{
    if (selectionRequest)
        selectionRequest (layer);
}

void ControlPanel::selectLayer (int layer)
{
    // Choosing the layer already shown returns here without binding it again; refreshWorkbench is
    // the way to reload it.
    if (layer < 0 || layer >= NalvoAudioProcessor::numLayers || layer == selectedLayer)
        return;

    selectedLayer = layer;
    workbench.bindLayer (LayerId { layer });
}

int ControlPanel::findDropLayerAt (juce::Point<int> pointInEditor) const
{
    // The point is read in the parent's coordinates, or as local when there is no parent. A hit on
    // the workbench means the layer it shows, and -1 means no target.
    const auto local = getParentComponent() != nullptr ? getLocalPoint (getParentComponent(), pointInEditor)
                                                       : pointInEditor;
    return workbench.getBounds().contains (local) ? selectedLayer : -1;
}

void ControlPanel::setWorkbenchDropMark (bool marked)
{
    // Repeated calls with the same state, as while a drag hovers, cause no repaint.
    if (workbench.ornament.dropHover == marked)
        return;

    workbench.ornament.dropHover = marked;
    workbench.ornament.repaint();
}

void ControlPanel::refreshWorkbench()
{
    workbench.refreshFromProcessor();
    workbench.repaint();
    repaint();
}

void ControlPanel::repaintSoloLayer()
{
    if (isSoloLayerShown())
        workbench.ornament.repaint();
}

bool ControlPanel::isSoloLayerShown() const noexcept
{
    // The ornament holds the bound slot's state as of the last slot refresh, so a frame reads no slot.
    return workbench.ornament.getPlaybackState() == MaterialSlot::solo;
}

void ControlPanel::selectModulationSource (int slot)
{
    modEnginePanel.selectSource (slot);
}

void ControlPanel::refreshLiveModulation (const ModulationDisplayTable& table, const KeyStateSnapshot& keys)
{
    modEnginePanel.getMacroView().getInputs().setKeyState (keys);

    for (auto& binding : workbench.bindings.getModulationBindings())
        binding->applyDisplayValues (table);

    fxPanel.setModulationDisplay (table);
    modEnginePanel.updateLiveValues (table);
}

void ControlPanel::refreshCompressorMeter (float levelA, float levelB, float gainReduction)
{
    fxPanel.compressorPanel.meter.setLevels (levelA, levelB, gainReduction);
}

void ControlPanel::refreshRandomDraws (GrainEngine& engine, double nowSeconds)
{
    auto& view = modEnginePanel.getRandomView();
    // The view gets the newest rendered time before the queued draws, and both calls use the same
    // nowSeconds.
    view.advanceClock (engine.getLastRenderedTime(), nowSeconds);
    engine.getModulationActivityQueue().drain ([&view, nowSeconds] (const RandomDrawRecord& record)
                                               { view.appendDraw (record, nowSeconds); });
}

void ControlPanel::refreshViews (GrainEngine& engine, double nowSeconds)
{
    auto& shapeView = modEnginePanel.getShapeView();
    // With no source selected, or one outside the slot range, the shape view is still updated,
    // with this default entry, so it does not keep the previous source's values.
    auto entry = ModulatorDisplaySnapshot::Entry {};

    if (const auto source = selection.getSelectedSource(); source.has_value() && *source >= 0 && *source < numModulatorSlots)
    {
        entry = engine.getModulatorDisplayBuffer().latest().entries[(size_t) *source];
        const auto config = processor.getModulationModel().getModulatorConfig (*source);

        // Between snapshots the marker runs on from the published phase, at most 0.1 s ahead.
        if (entry.position >= 0.0f && entry.rateHz > 0.0 && entry.timeSeconds > 0.0
            && (std::uint32_t) entry.restartCount == config.restartCount)
        {
            // The limits stop a late snapshot from carrying the marker far and a timestamp ahead
            // of nowSeconds from moving it back. At 2 Hz a snapshot 0.03 s old adds 0.06 of a
            // cycle, and one a full second old adds only 0.2. The restart count check above leaves
            // out snapshots from before the latest restart.
            const auto ahead = juce::jmin (0.1, juce::jmax (0.0, nowSeconds - entry.timeSeconds));
            entry.position = EngineMath::offsetPhase (entry.phase + entry.rateHz * ahead, config.shape.loop, config.shape.phase);
        }
    }

    shapeView.setLiveValue (entry);

    // The store is updated first, so the waveform and the shape view show the same grains in this
    // frame.
    grainDisplayStore.update (engine.getGrainDisplayBuffer().latest(), nowSeconds);
    workbench.waveformWindow.setGrainDisplay (grainDisplayStore, workbench.getLayer().index);
    shapeView.updateGrainIndicator (grainDisplayStore.slots);
}

ControlPanel::Layout ControlPanel::layoutFor (int w, int h) noexcept
{
    const int innerWidth = juce::jmax (0, w - 12);
    const int x = 6;
    const int usable = juce::jmax (0, h - 4);

    // Height is given out in order of priority: workbench, gap, effects, then the modulation
    // engine with what remains. At h = 600, 596 is usable: the workbench takes 202, the gap 10 and
    // the effects 182, which leaves 202, of which 6 separate the modulation engine from the
    // effects below it. At h = 300 the effects shrink to 84 and the modulation engine gets 0.
    const int workbenchHeight = juce::jmin (usable, 202);
    const int gap = juce::jmin (usable - workbenchHeight, 10);
    const int fxHeight = juce::jmin (usable - workbenchHeight - gap, 182);
    const int rest = usable - workbenchHeight - gap - fxHeight;

    Layout layout;
    layout.workbench = { x, 0, innerWidth, workbenchHeight };
    layout.fx = { x, usable - fxHeight, innerWidth, fxHeight };
    layout.modEngine = { x, workbenchHeight + gap, innerWidth, rest - juce::jmin (rest, 6) };
    return layout;
}

void ControlPanel::resized()
{
    const auto layout = layoutFor (getWidth(), getHeight());
    workbench.setBounds (layout.workbench);
    modEnginePanel.setBounds (layout.modEngine);
    fxPanel.setBounds (layout.fx);
}
} // namespace nalvo
