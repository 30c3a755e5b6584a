#pragma once

// What the engine benchmarks share: thread CPU time, six 10 s stereo materials and the workload
// of a full engine.
#include <ctime>
#include <memory>
#include <vector>

#include "engine/GrainEngine.h"
#include "engine/ZeroCrossings.h"

namespace nalvo::bench
{
// Thread CPU time, so that a busy machine preempting the benchmark does not count as its cost.
inline double cpuNanoseconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1.0e9 + (double) t.tv_nsec;
}

inline constexpr double rate = 48000.0;
inline constexpr int blockSize = 512;
inline constexpr int numLayers = 6;

// 10 s of stereo sine plus noise, different per layer.
inline domain::MaterialAsset::Ptr makeMaterial (int layer)
{
    const int frames = (int) (10.0 * rate);
    domain::MaterialAsset::Ptr material (new domain::MaterialAsset());
    material->buffer.setSize (2, frames);
    material->sampleRate = rate;
    juce::Random random (layer + 1);
    const double frequency = 110.0 * (layer + 1);

    for (int ch = 0; ch < 2; ++ch)
    {
        auto* data = material->buffer.getWritePointer (ch);

        for (int i = 0; i < frames; ++i)
            data[i] = 0.6f * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / rate + ch)
                    + 0.2f * (random.nextFloat() * 2.0f - 1.0f);
    }

    material->zeroCrossings = findZeroCrossings (material->buffer, {});
    return material;
}

inline const EngineLayerSet& allLayers()
{
    static const EngineLayerSet set = []
    {
        EngineLayerSet s;

        for (int layer = 0; layer < numLayers; ++layer)
        {
            s.materials[(size_t) layer] = makeMaterial (layer);
            s.audible[(size_t) layer] = true;
        }

        return s;
    }();

    return set;
}

/** An engine over the six layers in Cloud mode at full density, grains of fragmentMs at tune
    semitones, with the modulation of a bank when one is given (else none). */
struct Workload
{
    std::unique_ptr<GrainEngine> engine = std::make_unique<GrainEngine>();
    std::unique_ptr<ModulatorSlotBank> bank = std::make_unique<ModulatorSlotBank>();
    EngineParameterSnapshot snapshot;
    juce::AudioBuffer<float> buffer { 2, blockSize };
    std::vector<float> frames = std::vector<float> ((size_t) blockSize * GrainEngine::fxFrameSize);
    std::vector<float> widthPan = std::vector<float> ((size_t) blockSize * 2);
    juce::Random random { 7 };

    Workload (float fragmentMs, float tune, const ModulatorSlotBank* modulation = nullptr)
    {
        if (modulation != nullptr)
            *bank = *modulation;
        else
        {
            // An empty bank as the processor hands it over: published once, at construction.
            bank->reset();
            bank->publishCount = 1;
        }

        engine->prepare (rate);
        engine->setRandomSeedForTesting (3);
        engine->setLayers (allLayers());

        snapshot.valid = true;
        snapshot.schedulerMode = 1;   // Cloud
        snapshot.density = 1.0f;
        snapshot.materialRandomness = 1.0f;

        for (int layer = 0; layer < numLayers; ++layer)
        {
            snapshot.end[(size_t) layer] = 1.0f;
            snapshot.gain[(size_t) layer] = 1.0f;
            snapshot.root[(size_t) layer] = 60;
            snapshot.playStyle[(size_t) layer] = 1;
            snapshot.tune[(size_t) layer] = tune;
            snapshot.layers[(size_t) layer].fragmentMs = fragmentMs;
        }

        engine->applyBlockSnapshot (snapshot, *bank);
    }

    // New start positions and pans for the grains of the next block.
    void scatter()
    {
        for (int layer = 0; layer < numLayers; ++layer)
        {
            snapshot.probe[(size_t) layer] = random.nextFloat();
            snapshot.layers[(size_t) layer].pan = random.nextFloat() * 2.0f - 1.0f;
        }
    }

    void block()
    {
        engine->applyBlockSnapshot (snapshot, *bank);
        engine->renderBlock (buffer, 0, blockSize, frames.data(), widthPan.data());
    }

    // Grains started since the engine began, over all layers.
    std::int64_t spawns() const
    {
        std::int64_t total = 0;
        LayerTrigger trigger;
        std::int32_t count = 0;

        for (int layer = 0; layer < numLayers; ++layer)
            if (engine->getLayerTriggerInfo (layer, trigger, count))
                total += count;

        return total;
    }
};
} // namespace nalvo::bench
