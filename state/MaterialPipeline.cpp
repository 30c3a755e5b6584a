// Loading a material into a layer: decoded on the worker pool, committed on the message thread.
#include "plugin/NalvoAudioProcessor.h"

namespace nalvo
{
void NalvoAudioProcessor::loadMaterialFile (int layer, const juce::File& file,
                                           std::function<void (const juce::String& error)> onDone)
{
    if (layer < 0 || layer >= numLayers)
        return;

    std::uint64_t generation = 0;
    {
        const juce::ScopedLock sl (stateLock);
        generation = ++slotGenerations[(size_t) layer];
        slotBusy[(size_t) layer] = true;
    }

    workerPool.addJob ([this, layer, file, generation, onDone = std::move (onDone)]
    {
        const auto superseded = [this, layer, generation]
        {
            const juce::ScopedLock sl (stateLock);
            return shuttingDown.load() || slotGenerations[(size_t) layer] != generation;
        };

        PreparedChange change;
        change.layer = layer;
        change.generation = generation;
        change.file = file;
        change.onDone = onDone;
        change.material = PreparedMaterial::loadFromFile (file, change.error, superseded);

        {
            const juce::ScopedLock sl (stateLock);
            finishedChanges.push_back (std::move (change));
        }
        triggerAsyncUpdate();
    });
}

void NalvoAudioProcessor::handleAsyncUpdate()
{
    std::vector<PreparedChange> changes;
    {
        const juce::ScopedLock sl (stateLock);
        changes.swap (finishedChanges);
    }

    bool layersChanged = false;
    for (auto& change : changes)
    {
        if (shuttingDown.load())
            return;

        juce::String outcome = change.error;
        {
            const juce::ScopedLock sl (stateLock);
            auto& slot = materialSlots[(size_t) change.layer];
            if (slotGenerations[(size_t) change.layer] != change.generation)
            {
                outcome = "superseded";
            }
            else
            {
                slotBusy[(size_t) change.layer] = false;
                if (change.material != nullptr)
                {
                    slot.material = change.material;
                    slot.sourceFile = std::make_shared<juce::File> (change.file);
                    slot.displayName = change.file.getFileName();
                    slot.path = change.file.getFullPathName();
                    slot.hasReference = true;
                    slot.markers = {};
                    layersChanged = true;
                }
                else if (outcome.isEmpty())
                {
                    outcome = "superseded";
                }
            }
        }

        if (change.onDone)
            change.onDone (outcome);
    }

    if (layersChanged)
        publishMaterialsToEngine();
}

void NalvoAudioProcessor::publishMaterialsToEngine()
{
    EngineLayerSet set;
    {
        const juce::ScopedLock sl (stateLock);
        for (size_t i = 0; i < (size_t) numLayers; ++i)
        {
            const auto& slot = materialSlots[i];
            set.materials[i] = slot.isLoaded() ? slot.material->asset : nullptr;
            set.audible[i] = slot.isAudible();
            set.markers.layers[i] = domain::makeMarkerSnapshot (slot.markers);
        }
    }

    engine.setLayers (set);
    ++materialRevision;
}

MaterialSlot NalvoAudioProcessor::getMaterialSlot (int layer) const
{
    const juce::ScopedLock sl (stateLock);
    return materialSlots[(size_t) juce::jlimit (0, numLayers - 1, layer)];
}
} // namespace nalvo
