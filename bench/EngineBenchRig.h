#pragma once

// What the engine benchmarks share: thread CPU time and six 10 s stereo materials.
#include <ctime>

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
} // namespace nalvo::bench
