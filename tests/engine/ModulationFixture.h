#pragma once

// Shared by the modulation runtime and engine display tests: a sine material, an engine driven
// block by block the way the processor drives it, and a hand-built modulator bank.

#include "engine/GrainEngine.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace nalvo::test
{
inline constexpr double engineRate = 48000.0;

inline domain::MaterialAsset::Ptr makeSineMaterial (double frequency, double sampleRate, double seconds)
{
    const int frames = (int) (seconds * sampleRate);
    domain::MaterialAsset::Ptr material (new domain::MaterialAsset());
    material->buffer.setSize (2, frames);
    material->sampleRate = sampleRate;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            material->buffer.setSample (ch, i, (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate));

    material->zeroCrossings = findZeroCrossings (material->buffer, {});
    return material;
}

/** The bank the model would publish, written by hand. Every edit counts as a new publication. */
struct BankBuilder
{
    std::unique_ptr<ModulatorSlotBank> bank = std::make_unique<ModulatorSlotBank>();

    BankBuilder()
    {
        bank->reset();
        bank->publishCount = 1;
    }

    domain::ModulatorConfig& source (int slot, ModulatorKind kind)
    {
        auto& config = bank->slots[(size_t) slot].config;
        config.inUse = true;
        config.kind = kind;
        ++bank->publishCount;
        return config;
    }

    /** An LFO: a free-running looping shape (rising ramp unless a curve is given). */
    domain::ModulatorConfig& lfo (int slot, float hz)
    {
        auto& config = source (slot, ModulatorKind::shape);
        config.shape.trigger = 0;
        config.shape.loop = 1;
        config.shape.hz = hz;
        return config;
    }

    /** A random source: 0 "grain", 1 "note", 2 "cyclic". */
    domain::ModulatorConfig& random (int slot, int trigger, bool linked = false)
    {
        auto& config = source (slot, ModulatorKind::random);
        config.random.trigger = trigger;
        config.random.linked = linked;
        return config;
    }

    void route (int slot, int target, float min, float max, bool inverted = false)
    {
        auto& s = bank->slots[(size_t) slot];
        s.activeMask.set (target);
        s.invertedMask.assign (target, inverted);
        s.ranges[(size_t) target] = { min, max };
        ++bank->publishCount;
    }

    void unroute (int slot, int target)
    {
        bank->slots[(size_t) slot].activeMask.clear (target);
        ++bank->publishCount;
    }

    domain::ModulatorConfig& config (int slot)
    {
        ++bank->publishCount;
        return bank->slots[(size_t) slot].config;
    }
};

/** A playable block snapshot: whole material, unity gain, root 60, looping. */
inline EngineParameterSnapshot playableSnapshot()
{
    EngineParameterSnapshot s;
    s.valid = true;

    for (int layer = 0; layer < EngineParameterSnapshot::numLayers; ++layer)
    {
        s.end[(size_t) layer] = 1.0f;
        s.gain[(size_t) layer] = 1.0f;
        s.root[(size_t) layer] = 60;
        s.playStyle[(size_t) layer] = 1;
    }

    return s;
}

/** The engine driven as the processor drives it: a snapshot and the bank per block, then the
    block rendered with the FX frames and the width and balance pairs captured. */
struct ModulationRig
{
    std::unique_ptr<GrainEngine> engine = std::make_unique<GrainEngine>();
    BankBuilder banks;
    EngineParameterSnapshot snapshot = playableSnapshot();
    juce::AudioBuffer<float> buffer { 2, 4096 };
    std::vector<float> frames = std::vector<float> ((size_t) 4096 * GrainEngine::fxFrameSize);
    std::vector<float> widthPan = std::vector<float> ((size_t) 4096 * 2);
    std::vector<float> left, right;
    std::int64_t rendered = 0;   // samples since prepare

    explicit ModulationRig (double sampleRate = engineRate)
    {
        engine->prepare (sampleRate);
        engine->setRandomSeedForTesting (99);
    }

    ModulatorSlotBank& bank() { return *banks.bank; }

    void setMaterial (domain::MaterialAsset::Ptr material, int layer = 0)
    {
        EngineLayerSet set;
        set.materials[(size_t) layer] = material;
        set.audible[(size_t) layer] = true;
        engine->setLayers (set);
    }

    /** Layers 0 and 1 heard, with sines of 330 Hz (1 s) and 523 Hz (0.7 s). */
    void setTwoSineLayers()
    {
        EngineLayerSet set;
        set.materials[0] = makeSineMaterial (330.0, engineRate, 1.0);
        set.materials[1] = makeSineMaterial (523.0, engineRate, 0.7);
        set.audible = { true, true, false, false, false, false };
        engine->setLayers (set);
    }

    double now() const { return (double) rendered / engine->getSampleRate(); }

    /** A note on as the processor sends it: after the block's snapshot and bank were applied. */
    void noteOn (int note, float velocity, int channel)
    {
        engine->applyBlockSnapshot (snapshot, bank());
        engine->noteOn (note, velocity, channel);
    }

    /** Renders a stretch of blocks; after each block onBlock (block start sample, length) runs.
        With keepAudio the engine applies width and balance itself and the sums are kept. */
    void render (int samples, int blockSize = 512, const std::function<void (std::int64_t, int)>& onBlock = {},
                 bool keepAudio = false)
    {
        while (samples > 0)
        {
            const int n = std::min ({ samples, blockSize, buffer.getNumSamples() });
            engine->applyBlockSnapshot (snapshot, bank());

            if (keepAudio)
            {
                engine->renderBlock (buffer, 0, n, frames.data(), nullptr);
                left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
                right.insert (right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + n);
            }
            else
            {
                engine->renderBlock (buffer, 0, n, frames.data(), widthPan.data());
            }

            const auto start = rendered;
            rendered += n;
            lastBlock = n;
            samples -= n;

            if (onBlock)
                onBlock (start, n);
        }
    }

    /** The FX frame entry of one sample of the last block. */
    float frame (int sample, int entry) const { return frames[(size_t) sample * GrainEngine::fxFrameSize + (size_t) entry]; }
    /** The FX frame entry of the last sample rendered. */
    float lastFrame (int entry) const { return frame (lastBlock - 1, entry); }

    int lastBlock = 0;
};

/** Every grain that started, seen once: its id, start time (seconds), layer, channel, rate and pan. */
struct GrainLog
{
    struct Entry
    {
        std::uint64_t id = 0;
        double startTime = 0.0;
        int layer = 0;
        int channel = 0;
        double rate = 0.0;
        float pan = 0.0f;
    };

    std::vector<Entry> entries;
    std::uint64_t lastId = 0;

    /** Looks at the pool after a block that ended at sample end. */
    void scan (const GrainEngine& engine, std::int64_t end)
    {
        std::uint64_t newest = lastId;

        for (int i = 0; i < GrainEngine::poolSize; ++i)
        {
            const auto& g = engine.getGrain (i);

            if (! g.alive || g.id <= lastId)
                continue;

            entries.push_back ({ g.id, ((double) end - g.age) / engine.getSampleRate(), g.layer, g.channel, g.baseRate, g.pan });
            newest = std::max (newest, g.id);
        }

        lastId = newest;
    }
};
} // namespace nalvo::test
