#include "ui/editor/ControlPanel.h"

#include "plugin/NalvoAudioProcessor.h"

namespace nalvo
{
ControlPanel::ControlPanel (juce::AudioProcessorValueTreeState&, NalvoAudioProcessor& processorToUse,
                            ModulationSelection&)
    : PanelFrame ("ControlPanel"), processor (processorToUse)
{
    workbench.setComponentID ("Material Workbench");
    modEnginePanel.setComponentID ("Mod Engine");
    fxPanel.setComponentID ("FX Section");

    addAndMakeVisible (workbench);
    addAndMakeVisible (modEnginePanel);
    addAndMakeVisible (fxPanel);
}

ControlPanel::~ControlPanel() = default;

void ControlPanel::setSelectionRequestCallback (std::function<void (int)> callback)
{
    selectionRequest = std::move (callback);
}

void ControlPanel::requestLayerSelection (int layer)
{
    if (selectionRequest)
        selectionRequest (layer);
}

void ControlPanel::selectLayer (int layer)
{
    if (layer < 0 || layer >= NalvoAudioProcessor::numLayers || layer == selectedLayer)
        return;

    selectedLayer = layer;
    workbench.repaint();
}

int ControlPanel::findDropLayerAt (juce::Point<int> pointInEditor) const
{
    const auto local = getParentComponent() != nullptr ? getLocalPoint (getParentComponent(), pointInEditor)
                                                       : pointInEditor;
    return workbench.getBounds().contains (local) ? selectedLayer : -1;
}

void ControlPanel::refreshWorkbench()
{
    workbench.repaint();
    repaint();
}

void ControlPanel::repaintSoloLayer()
{
    const auto slot = processor.getMaterialSlot (selectedLayer);

    if (slot.isOccupied() && slot.playbackState == MaterialSlot::solo)
        workbench.repaint();
}

ControlPanel::Layout ControlPanel::layoutFor (int w, int h) noexcept
{
    const int innerWidth = juce::jmax (0, w - 12);
    const int x = 6;
    const int usable = juce::jmax (0, h - 4);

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
