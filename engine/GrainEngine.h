#pragma once

#include <atomic>
#include <juce_audio_basics/juce_audio_basics.h>

namespace nalvo
{
/** The audio-thread sound engine. */
class GrainEngine
{
public:
    GrainEngine() = default;

    void prepare (double sampleRate);
    void reset();

    /** Seconds that sound may continue after the last note ends. */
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
