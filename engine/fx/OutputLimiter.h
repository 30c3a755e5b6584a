#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include "engine/fx/FxCommon.h"

namespace nalvo
{
/** The brick-wall limiter at the very end of the signal path: a 20 ms peak hold, a 6 dB soft knee
    at the ceiling, an instant attack, a 100 ms release and a final clamp that keeps every sample
    at or below the ceiling. Non-finite input samples are silenced so they never reach the host. */
class OutputLimiter
{
public:
    OutputLimiter();
    ~OutputLimiter();

    /** Setup thread: attack 0.001 ms, release 100 ms, a 20 ms hold, then restart. */
    void prepare (double sampleRate);

    /** Ceiling in dBFS; -100 dB or below silences the output. NaN is ignored. */
    void setCeiling (float db);

    /** Gain 1, meter 0, empty hold: on reset and whenever the limiter is switched on again. */
    void restart();

    /** Audio thread: limits every channel in place and sets the meter (0 without the metering
        flag). Does nothing before prepare. Accepts an AudioBuffer as well. */
    void process (juce::dsp::AudioBlock<float> block, bool metering);

    /** Meter: the largest gain reduction in dB of the last block. */
    float getGainReductionDb() const noexcept { return gainReductionDb; }

    float getCeilingGain() const noexcept { return ceilingGain; }

private:
    void updateCoefficients() noexcept;

    double sampleRate = 44100.0;
    float ceilingDb = 0.0f;
    float ceilingGain = 1.0f;
    float kneeStartGain = fx::decibelsToGain (-3.0f);   // below it the knee does nothing
    float attackMs = 10.0f;
    float releaseMs = 100.0f;
    float attackCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;
    float gain = 1.0f;
    float gainReductionDb = 0.0f;
    // Doubles hold the float peaks exactly, and their runs take the SSE2 and AVX2 loops.
    fx::PeakHold<double> hold;
    // How many of the newest peaks in a row lie at or below the knee's start: once a whole hold
    // window of them has passed, the held peak stays below the knee until a louder one comes.
    int quietPeaks = 0;
    bool brickWall = false;

    JUCE_DECLARE_NON_COPYABLE (OutputLimiter)
};
} // namespace nalvo
