#pragma once

#include "engine/fx/DelayLine.h"
#include "engine/fx/FxCommon.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <limits>

namespace nalvo
{

/** The "Delay" effect: a stereo delay with tempo-synced or free times that glide, ping-pong,
    saturated feedback up to 0.92, a tone control in the loop and an equal-power mix.
    Lines are allocated in prepare(); setParameters() and process() run on the audio thread. */
class DelayUnit
{
public:
    static constexpr double lineSeconds = 36.1;
    static constexpr int numDivisions = 21;

    DelayUnit() = default;
    ~DelayUnit() = default;

    /** Setup thread, no block running. A rate that is not above 0 runs the unit at 44100 Hz. */
    void prepare (double newSampleRate);
    /** Empties the lines and the loop filters; the delays and settings are kept. */
    void clear();

    void setParameters (bool isEnabled, int leftDivision, int rightDivision, bool isPingPong,
                        float newFeedback, float newTone, float newMix, double tempoBpm,
                        bool sync, float leftMs, float rightMs) noexcept;

    /** Processes every sample of the buffer in place (channel 0, and channel 1 when present). */
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    /** The loops the unit runs: by default the widest this CPU has; the reference is the plain
        per-sample loop. The wider ones run the tone filters a block of samples at a time, and the
        AVX2 one its saturation and mix gains by fused multiply-adds in float: each rounds
        differently, within a few float steps; the rest gives the same results to the bit.
        A kernel the CPU lacks falls back to the SSE2 one. Setup thread, before prepare(). */
    void useKernel (fx::Kernel k) noexcept { kernel = fx::availableKernel (k); }

    /** The running tail estimate in seconds. Audio thread, like setParameters and process. */
    double getTailSeconds() const noexcept;

    /** Beats of tempo division 0..20 ("2/1" .. "1/32T"); indices outside are limited. */
    static float divisionBeats (int index) noexcept;

    /** The tail in seconds that these settings imply. */
    static double tailForSettings (int leftDivision, int rightDivision, float feedback,
                                   double tempoBpm, bool sync, float leftMs, float rightMs) noexcept;

private:
    void updateTail() noexcept;
    void resetToneFilters() noexcept;
    void toneFiltersInBlocks (const float* sourceL, const float* sourceR, int n, float* yL, float* yR) noexcept;

    // The estimate is computed when read: the settings arrive for every chunk, the reads once
    // a block. The inputs it was last computed from; a negative delay forces a recomputation.
    mutable double tailSeconds = 0.0;
    mutable double tailLongest = -1.0;
    mutable float tailFeedback = -1.0f;
    // The inputs of the latest estimate; a negative delay: none since clear().
    double pendingLongest = -1.0;
    float pendingFeedback = 0.0f;
    double sampleRate = 44100.0;
    bool enabled = false;
    int divisionLeft = 3, divisionRight = 3;
    bool pingPong = false;
    float feedback = 0.35f;
    float tone = 0.0f;
    float mix = 0.22f;
    double tempo = 120.0;
    double delayLeft = 22050.0, delayRight = 22050.0;
    double targetLeft = 22050.0, targetRight = 22050.0;
    float toneLowPass = 1.0f;
    float toneHighPass = 0.0f;
    DelayLine lineLeft, lineRight;
    float lowPassState[2] {};
    float highPassOut[2] {};
    float highPassIn[2] {};

    // The wider kernels' tone filters take blocks of toneBlock samples, each filter's recursion
    // solved across the block's lanes. The blocks lie on a grid that starts where the filters were
    // last reset, so that how the calls cut the audio changes no sample: lowPassState and
    // highPassOut hold the states at the current block's start, tonePending its inputs so far.
    static constexpr int toneBlock = 8;
    float tonePending[2][toneBlock] {};
    int tonePhase = 0;
    // Per filter: the coefficient to the 1st, 2nd and 4th power in the lanes that take a sample
    // that far back, then the powers 1 .. 8 by which the state before the block enters each lane.
    alignas (32) float lowPassScan[4][toneBlock] {};
    alignas (32) float highPassScan[4][toneBlock] {};
    // The tone and the frequencies the tone filters' coefficients were last computed from; NaN
    // forces a recomputation.
    float coefficientTone = std::numeric_limits<float>::quiet_NaN();
    float coefficientLowPass = std::numeric_limits<float>::quiet_NaN();
    float coefficientHighPass = std::numeric_limits<float>::quiet_NaN();
    // The divisions and tempo the synced targets were last computed from; -1: not synced then.
    int syncedLeft = -1, syncedRight = -1;
    double syncedTempo = 0.0;
    fx::Kernel kernel = fx::availableKernel (fx::Kernel::avx2);

    // Mix actually applied: follows the mix (or 0 while off) over 20 ms, so that switching
    // and mix moves do not click.
    fx::Smoother<> appliedMix { 0.0f };
};

} // namespace nalvo
