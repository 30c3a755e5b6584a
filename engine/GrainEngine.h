#pragma once

#include <atomic>
#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/EngineSnapshots.h"
#include "modulation/ModulationRecords.h"

namespace nalvo
{
/** The audio-thread sound engine. */
class GrainEngine
{
public:
    /** Floats per sample of the FX modulation frame: 3 filter targets, then the 42 FX entries. */
    static constexpr int fxFrameSize = 45;

    GrainEngine() = default;

    // Audio thread (and the processor's prepare/reset).
    void prepare (double sampleRate);
    void reset();
    void applyBlockSnapshot (const EngineParameterSnapshot& snapshot, const ModulatorSlotBank& bank);
    void noteOn (int note, float velocity, int channel);
    void noteOff (int note, int channel);
    void allNotesOff (int channel, bool releaseOnly);
    /** Renders one stretch; fxFrames and widthPan, when given, receive 45 and 2 floats per sample. */
    void renderBlock (juce::AudioBuffer<float>& out, int startSample, int numSamples, float* fxFrames, float* widthPan);
    void publishFilterTargetValues (float cutoff, float resonance, float drive, bool enabled);
    void publishFxTargetValues (const float* blockValues, const float* modulatedValues);

    /** Seconds until the last sounding grain ends. */
    double getTailSeconds() const noexcept { return tailSeconds; }

    /** The engine lock: guards material and marker replacement; message thread only. */
    juce::CriticalSection& getLock() noexcept { return engineLock; }

    /** Message thread, under the engine lock: frees retired materials nothing plays any more. */
    void releaseRetired();

    /** Set by the editor while it exists; the engine builds display data only then. */
    std::atomic<bool> displayEnabled { false };
    /** Rate of grain display publication, 30 or 60 Hz. */
    std::atomic<int> playheadRefreshHz { 60 };

private:
    double sampleRate = 44100.0;
    double tailSeconds = 0.0;
    juce::CriticalSection engineLock;

    JUCE_DECLARE_NON_COPYABLE (GrainEngine)
};
} // namespace nalvo
