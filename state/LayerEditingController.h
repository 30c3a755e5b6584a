#pragma once

#include <functional>

#include "plugin/NalvoAudioProcessor.h"

namespace nalvo
{
/** A layer command of the user interface. */
enum class LayerAction : int
{
    bypass = 0,          // toggle between normal and bypassed
    solo = 1,            // toggle between solo and normal
    clear = 2,
    copyMaterial = 3,
    pasteMaterial = 4,
    copyLayer = 5,       // slot, parameters and layer routes
    pasteLayer = 6
};

/** The editor's one way of reaching the processor with layer commands: keeps the selected layer,
    turns the bypass and solo toggles into playback states and reports (success, message).
    Message thread only. */
class LayerEditingController
{
public:
    using ResultCallback = std::function<void (bool, const juce::String&)>;

    explicit LayerEditingController (NalvoAudioProcessor& processorToEdit) : processor (processorToEdit) {}

    /** Runs one command at once; errors are the processor's texts. */
    bool performLayerAction (int layer, LayerAction action, juce::String& error);
    /** Runs the command and calls back at once with its result and error text. */
    void performLayerActionAsync (int layer, LayerAction action, ResultCallback callback);
    /** Selects the layer, then loads the files into it and the following layers. A superseded load
        calls nothing back. */
    void loadFilesAsync (LayerId layer, const juce::Array<juce::File>& files, ResultCallback callback);
    void selectLayer (int layer);
    int getSelectedLayer() const noexcept { return selectedLayer; }
    /** Opens the undo step that the parameter and marker changes of a workbench drag join. */
    void beginMaterialEdit (LayerId layer);
    bool canPasteMaterial() const { return processor.hasMaterialClipboard(); }

    NalvoAudioProcessor& processor;
    int selectedLayer = 0;
    std::function<void (LayerId)> onLayerSelected;
};
} // namespace nalvo
