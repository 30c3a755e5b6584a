/*
 * Turns layer commands into processor calls and keeps track of the selected layer. Clear, copy and
 * paste go straight to the processor; bypass and solo are first worked out as a target playback
 * state. Both performLayerAction and loadFilesAsync move the selection through selectLayer, which
 * notifies its listener only when the layer really changes.
 */
#include "state/LayerEditingController.h"

namespace nalvo
{
bool LayerEditingController::performLayerAction (int layer, LayerAction action, juce::String& error)
{
    switch (action)
    {
        case LayerAction::clear:         return processor.clearMaterial (layer, error);
        case LayerAction::copyMaterial:  return processor.copyMaterial (layer, error);
        case LayerAction::pasteMaterial: return processor.pasteMaterial (layer, error);
        case LayerAction::copyLayer:     return processor.copyLayer (layer, error);
        case LayerAction::pasteLayer:    return processor.pasteLayer (layer, error);
        case LayerAction::bypass:
        case LayerAction::solo:
        default:                         break;
    }

    // Bypass and solo act on layers with material or a missing reference; an empty one fails silently.
    const auto slot = processor.getMaterialSlot (layer);
    if (! slot.isOccupied())
        return false;

    // Repeating a command returns the layer to normal, while the other command replaces the state:
    // solo on a bypassed layer gives solo, not normal.
    const auto state = processor.getPlaybackState (layer);
    const auto target = action == LayerAction::solo
                            ? (state == MaterialSlot::solo ? MaterialSlot::normal : MaterialSlot::solo)
                            : (state == MaterialSlot::bypassed ? MaterialSlot::normal : MaterialSlot::bypassed);

    if (! processor.changeMaterialState (layer, target, error))
        return false;

    // The state is read back instead of trusting target, so the selection follows what the
    // processor now holds. Leaving solo does not move the selection.
    if (processor.getPlaybackState (layer) == MaterialSlot::solo && layer != selectedLayer)
        selectLayer (layer);

    return true;
}

void LayerEditingController::performLayerActionAsync (int layer, LayerAction action, ResultCallback callback)
{
    juce::String error;
    const auto result = performLayerAction (layer, action, error);
    if (callback)
        callback (result, error);
}

void LayerEditingController::loadFilesAsync (LayerId layer, const juce::Array<juce::File>& files, ResultCallback callback)
{
    // The layer is shown as chosen even when the load fails later; an invalid index is ignored.
    if (layer.isValid())
        selectLayer (layer.index);

    // The handler captures the callback but not this, so a late completion never touches the
    // controller.
    processor.loadMaterialFilesAsync (layer.index, files,
                                      [callback = std::move (callback)] (NalvoAudioProcessor::PreparationResult result,
                                                                         const juce::String& message)
                                      {
                                          // A newer load already took the layer.
                                          if (result == NalvoAudioProcessor::PreparationResult::superseded || ! callback)
                                              return;

                                          callback (result == NalvoAudioProcessor::PreparationResult::applied, message);
                                      });
}

void LayerEditingController::selectLayer (int layer)
{
    if (layer == selectedLayer)
        return;

    // Stored before the notification, so a listener that asks for the selected layer gets the new
    // one, and selecting it again from there returns early instead of recursing.
    selectedLayer = layer;
    if (onLayerSelected)
        onLayerSelected (LayerId { layer });
}

void LayerEditingController::beginMaterialEdit (LayerId layer)
{
    if (! layer.isValid())
        return;

    // Indices start at zero but the step name counts from one: index 0 gives "Adjust Material 1".
    processor.beginNamedUndoStep ("Adjust Material " + juce::String (layer.index + 1));
}
} // namespace nalvo
