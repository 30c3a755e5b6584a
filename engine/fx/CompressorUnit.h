#pragma once

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include "engine/fx/FxCommon.h"

namespace nalvo
{
/** The "Compressor" effect unit: input gain, threshold, ratio, attack, a program-dependent release
    (between half and twice the set time) and optional automatic make-up, with two detectors that
    both always run and are crossfaded by the model: "Peak" (20 ms peak hold, 6 dB knee) and
    "Glue" (RMS, 12 dB knee). Switching it crossfades against the dry signal over 20 ms. */
class CompressorUnit
{
public:
    enum Model
    {
        peak = 0,
        glue = 1
    };

    CompressorUnit();
    ~CompressorUnit();

    /** Setup thread. Re-applies the parameters last given to setParameters (the construction
        defaults before any) at the new rate and starts settled on them. */
    void prepare (double sampleRate);

    /** Clears the detectors and the meters and ends every glide at its target. */
    void reset();

    /** Audio thread, once per chunk. model: 1 "Glue", anything else "Peak". */
    void setParameters (bool enabled, float inputDb, float thresholdDb, float ratio,
                        float attackMs, float releaseMs, bool autoMakeUp, int model);

    /** Audio thread: compresses channels 0 and 1 in place and sets the meters (only with the
        metering flag; they start at 0 on every call). Accepts an AudioBuffer as well. */
    void process (juce::dsp::AudioBlock<float> block, bool metering);

    /** Whether this CPU runs the four-wide kernels (AVX2). */
    static bool canRunWide() noexcept;
    /** The four-wide kernels are used where the CPU has them; false selects the two-wide ones,
        which any x86-64 runs. Both give the same results. */
    void useWideKernels (bool shouldUse) noexcept;

    /** A long release (50 ms or more at 48 kHz) takes its program-dependent rate once per 8
        samples instead of every sample; the gain then stays within 0.01 dB of the per-sample
        release. False keeps the per-sample release everywhere. */
    void useGroupedRelease (bool shouldUse) noexcept;

    /** Within a grouped release, the detectors' levels, knees and release are computed again only
        where their inputs moved (a held peak that changes, an RMS level or threshold that moves by
        more than a few hundredths of a decibel, a slope that changes) and at each group's start;
        in between the release follows a straight line to its value at the group's end. The gain
        then stays within 0.05 dB of the per-sample detectors. False computes them every sample. */
    void useDecimatedDetector (bool shouldUse) noexcept;

    /** Meter: the largest input magnitude after the input gain in the last call, per channel. */
    float getInputPeak (int channel) const noexcept { return inputPeak[(size_t) (channel & 1)]; }

    /** Meter: the largest gain reduction in dB in the last call. */
    float getGainReductionDb() const noexcept { return gainReductionDb; }

private:
    struct Parameters
    {
        bool enabled = false;
        float inputDb = 0.0f;
        float thresholdDb = -1.0f;
        float ratio = 4.0f;
        float attackMs = 10.0f;
        float releaseMs = 100.0f;
        bool autoMakeUp = false;
        int model = peak;
    };

    // Gain-reduction states of one detector, in dB.
    struct Path
    {
        double average = 0.0;
        double release = 0.0;
        double attack = 0.0;
        double final = 0.0;
    };

    // Inline: setParameters calls it for every chunk.
    __attribute__ ((always_inline)) inline void applyParameters (const Parameters& p);
    double slopeOfRatio = 0.75;   // 1 - 1 / ratio of `parameters`
    // The automatic make-up's gain for p, on slopeOfRatio (p's ratio).
    float makeUpOf (const Parameters& p) const noexcept;
    void clearDetectors() noexcept;
    void skipSmoothers (int numSamples) noexcept;
    bool detectorsAreFinite() const noexcept;

    double sampleRate = 44100.0;
    double rmsCoefficient = 0.0;
    double averageCoefficient = 0.0;
    double finalCoefficient = 0.0;
    fx::PeakHold<double> hold;
    std::array<double, 2> meanSquare {};   // the latest
    // The mean squares' quad under way: the values before it, its inputs so far and how many.
    std::array<double, 2> meanSquareStart {};
    double meanSquareInputs[2][4] {};
    int meanSquarePhase = 0;
    void meanSquareRun (const float* x0s, const float* x1s, int n, double* levels) noexcept;
    Path peakPath, rmsPath;
    fx::Smoother<> inputGain { 1.0f };
    fx::Smoother<> makeUpGain { 1.0f };
    fx::Smoother<> enableMix { 0.0f };
    fx::Smoother<> thresholdDb { -1.0f };
    fx::Smoother<> slope { 0.75f };
    fx::Smoother<> attackCoefficient { 0.0f };
    fx::Smoother<> fastReleaseCoefficient { 0.0f };
    fx::Smoother<> slowReleaseCoefficient { 0.0f };
    fx::Smoother<> glueMix { 0.0f };
    std::array<float, 2> inputPeak {};
    float gainReductionDb = 0.0f;
    Parameters parameters;
    // The arguments of the last setParameters, bit for bit (no padding, so that they compare whole).
    struct RawSettings
    {
        float values[5];
        int model;
        bool enabled, autoMakeUp;
        char unused[2] {};
    };
    std::optional<RawSettings> lastSettings;
    // The rate the attack and release coefficients were computed at; 0 before the first time.
    double coefficientRate = 0.0;
    bool wide = canRunWide();
    bool groupedRelease = true;
    // The grouped release: the place in the current group, whether it is grouped, and its rate
    // for the peak and the RMS path.
    int releasePhase = 0;
    bool groupIsGrouped = false;
    double groupRate[2] {};

    // The decimated detector: the reductions and the inputs they were computed from, the bounds
    // that ask for them again and the release's step per sample.
    struct Anchor
    {
        bool valid = false;
        double reduction[2] {};   // peak, RMS
        double held = 0.0;
        double heldAbove = 0.0;   // a held peak above this asks again
        double levelBelow = 0.0, levelAbove = 0.0;
        float threshold = 0.0f, slope = 0.0f;
        double releaseStep[2] {};
        // The span under way (from a group's start or from where the reductions were computed;
        // a valid anchor always has one): the states before it and the release's first value, so
        // that every sample of it is taken from the same origin however the calls cut it.
        // `emitted` of its samples are out.
        int emitted = 0;
        double average[2] {}, attack[2] {}, final[2] {}, releaseFirst[2] {};
    };
    // Within a span the reductions hold and the release is a line, so the linear stages after it
    // have a closed form: after m + 1 samples, with the attack coefficient `attack`,
    //   average = g + (average0 - g) averagePower[m]
    //   attack  = attackPower[m] attack0 + (1 - attackPower[m]) first + attackStep[m] step
    //   final   = finalPower[m] final0 + finalAttack[m] attack0 + finalFirst[m] first + finalStep[m] step.
    // Padded to 16, so that a span's samples are taken several at a time from any entry.
    struct SpanTables
    {
        float attack = -1.0f;   // none yet
        alignas (32) double averagePower[16] {}, attackPower[16] {}, attackStep[16] {};
        alignas (32) double finalPower[16] {}, finalAttack[16] {}, finalFirst[16] {}, finalStep[16] {};
    };
    // The attack coefficient of the decimated detector's last sample.
    float previousAttack = -1.0f;
    void makeSpanTables (float attack) noexcept;
    void forgetAnchor() noexcept;
    // The rows one run of the decimated detector reads and writes.
    struct DetectorRows
    {
        const double* held;
        const double* levels;
        const float* threshold;
        const float* slopes;
        const float* attack;
        const float* fast;
        const float* slow;
        const float* glueMixes;
        double* reductions;
        bool settingsGlide;
        double restingGlueMix;
        bool silent;   // the reductions reach nothing: the states alone are kept
    };
    // Inline into one entry for each kernel width (see CompressorDetectorRuns), so that the wide
    // one is compiled for the wide CPU throughout and takes its whole-groups kernel inline (the
    // search stays a call: the lambda that calls it is compiled for any CPU).
    template <bool glides, bool wideKernels>
    __attribute__ ((always_inline)) inline void decimatedRun (const DetectorRows&, int from, int to, double* states, bool ownsGroups) noexcept;
    friend struct CompressorDetectorRuns;
    // process, inlined into one entry for each kernel width as decimatedRun is.
    template <bool wideKernels>
    __attribute__ ((always_inline)) inline void processWith (juce::dsp::AudioBlock<float> block, bool metering);
    bool decimated = true;
    Anchor anchor;
    // The bounds of a reduction of 0 (peak, RMS) for the thresholds in kneeThresholds, kept
    // between runs: they depend on the threshold alone. NaN: none yet.
    float kneeThresholds[2] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN() };
    double kneeBounds[2] {};
    SpanTables spans;

    // The samples of a run, and how far past its end the kernels of a run may read and write. A
    // run's set-up (rows, kernels' entries, a whole-groups pass cut at its end) is spread over
    // this many samples; its scratch takes about 26 kB of stack.
    static constexpr int run = 256, padding = 4;
    // A glide's values for a run while it rests, made again only when its value changes.
    struct RestingRow
    {
        bool made = false;
        float value = 0.0f;
        float values[run + padding];
        // Out of line: the fill's set-up stays off the path that finds the row made.
        __attribute__ ((noinline)) void make (float newValue) noexcept
        {
            std::fill (std::begin (values), std::end (values), newValue);
            value = newValue;
            made = true;
        }
    };
    std::array<RestingRow, 9> restingRows;
    // The gains a silent run takes in place of its own.
    static const std::array<float, run> unitGains;

    JUCE_DECLARE_NON_COPYABLE (CompressorUnit)
};
} // namespace nalvo
