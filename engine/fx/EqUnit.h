#pragma once

#include <array>
#include <cmath>

#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/fx/FxCommon.h"

namespace nalvo
{
/** The settings of the three EQ bands: band 1 low shelf or high-pass, band 2 bell, band 3 high
    shelf or low-pass. */
struct EqSettings
{
    struct Band
    {
        float frequency = 1000.0f;   // Hz
        float gainDb = 0.0f;         // shelves and bell only
        float q = 1.0f;
        bool shelf = true;           // bands 1 and 3: shelf (true) or cut; band 2 ignores it
        bool enabled = true;
    };

    static constexpr int numBands = 3;

    EqSettings();

    /** A copy with band 2 in 20..20000 Hz, band 1 in 20..band 2 and band 3 in band 2..20000.
        A NaN field takes that band's default. */
    EqSettings sanitise() const;

    std::array<Band, numBands> bands;
};

/** The "EQ" effect unit: three second-order bands in series, in double precision. Frequency, gain
    and Q glide; a shelf/cut change crossfades two filters, a band switch crossfades the band
    against its input, and the unit switch crossfades against the dry signal, each over 20 ms. */
class EqUnit
{
public:
    using Coefficients = std::array<double, 6>;   // b0, b1, b2, a0 (= 1), a1, a2

    EqUnit();

    /** The normalised coefficients of one band (index 0, 1, 2) as the unit runs it. Pure; also
        draws the editor's EQ curve. */
    static Coefficients computeCoefficients (int bandIndex, const EqSettings::Band& band, double sampleRate);

    /** The same coefficients as the kernel k works them out: the fast ones with shorter chains
        from the values to the coefficients (series as trees, reciprocals instead of divisions,
        fused multiply-adds in the fused kernel), which differ from computeCoefficients' by
        double rounding; the reference's are computeCoefficients'. */
    static Coefficients kernelCoefficients (fx::Kernel k, int bandIndex, const EqSettings::Band& band, double sampleRate);

    /** The same coefficients from JUCE's filter makers and libm, which computeCoefficients is
        checked against. */
    static Coefficients juceCoefficients (int bandIndex, const EqSettings::Band& band, double sampleRate);

    /** Setup thread. Gives every glide its 20 ms length and ends it at its target. */
    void prepare (double sampleRate);

    /** Audio thread, once per chunk; also while settling. */
    void setParameters (bool enabled, const EqSettings& settings);

    /** Clears the filter states and ends the band glides; the unit switch is left as it is. */
    void reset();

    /** After prepare and on the processor's reset: the given settings in force at once, nothing
        gliding, and skipped when switched off. */
    void settle (bool enabled, const EqSettings& settings);

    /** Audio thread: filters both channels in place. */
    void process (float* left, float* right, int numSamples);

    /** The loop the unit runs: by default the fastest this CPU has, which orders each filter's
        sums so that its recursion is short and passes mixes at 1 straight through; the
        reference is the plain per-sample loop the others are checked against. All refresh the
        coefficients at the same samples; their outputs differ by double rounding, so by at most
        a float step. A kernel the CPU lacks falls back to the SSE2 one. */
    void useKernel (fx::Kernel k) noexcept { kernel = fx::availableKernel (k); }

    /** True while the unit is switched off and its fade-out is over: it may then be skipped. */
    bool isResting() const noexcept { return enableMix.getCurrentValue() == 0.0f && ! enableMix.isSmoothing(); }

    /** The unit's crossfade, 0 dry .. 1 equalised. */
    fx::Smoother<> enableMix { 0.0f };

    /** Set by the processor while it skips the unit; the first chunk processed after a skipped
        one starts with reset. */
    bool skipped = true;

private:
    struct BiquadSet
    {
        Coefficients c { 1.0, 0.0, 0.0, 1.0, 0.0, 0.0 };
        double z1[2] {};
        double z2[2] {};

        void clear() noexcept;
        bool isFinite() const noexcept { return std::isfinite (z1[0] + z1[1] + z2[0] + z2[1]); }

        // Transposed direct form II.
        double run (int channel, double x) noexcept
        {
            const double y = c[0] * x + z1[channel];
            z1[channel] = c[1] * x - c[4] * y + z2[channel];
            z2[channel] = c[2] * x - c[5] * y;
            return y;
        }
    };

    struct EqBand
    {
        fx::Smoother<true> frequency { 1000.0f };
        fx::Smoother<true> q { 1.0f };
        fx::Smoother<> gainDb { 0.0f };
        fx::Smoother<> topologyMix { 1.0f };
        fx::Smoother<> enableMix { 1.0f };
        std::array<BiquadSet, 2> sets;
        float lastFrequency = -1.0f;
        float lastGainDb = 0.0f;
        float lastQ = 0.0f;
        Coefficients ahead {};       // the coefficients of the refresh due at aheadAt in this pass
        int aheadAt = -1;
        int activeSet = 0;
        int updateCountdown = 0;
        int crossfadeLeft = 0;       // samples the running shelf/cut crossfade still takes
        bool activeShelf = true;
        bool pendingShelf = true;
        bool targetShelf = true;
    };

    // Samples per pass: each band runs over a pass at a time, so that a band whose values are
    // not gliding runs as a bare filter loop.
    static constexpr int passLength = 128;

    void processPass (float* left, float* right, int numSamples);
    bool outerBandsClear (const float* f2, int numSamples) const noexcept;
    bool isSteady (int index, const float* effectiveFrequency, int numSamples) const;
    bool runPass (const float* const* effectiveFrequency, double* x0, double* x1, int numSamples);
    void runShortPass (const float* const* effectiveFrequency, const int* frequencyMask, float* left, float* right,
                       int numSamples);
    bool anyBandCrossfades() const noexcept;
    int crossfadeLength (int numSamples) const noexcept;

    // The values of a pass for every band: gliding ones a sample at a time, ones at rest once
    // at index 0; a row is read at i & mask (mask 0 at rest, all ones while gliding).
    struct PassValues
    {
        float gainDb[EqSettings::numBands][passLength], q[EqSettings::numBands][passLength], e[EqSettings::numBands][passLength];
        int gainMask[EqSettings::numBands], qMask[EqSettings::numBands], mixMask[EqSettings::numBands];
    };
    void takePassValues (PassValues& values, int numSamples);

public:
    // The three bands' coefficients and states for a stretch of samples between coefficient
    // refreshes, both channels in the lanes of each register; and the bands' mixes, each a row
    // read at i & mask, with whether it is 1 throughout. Public for the kernels in the source.
    struct BandLanes
    {
        __m128d b0[EqSettings::numBands], b1[EqSettings::numBands], b2[EqSettings::numBands];
        __m128d a1[EqSettings::numBands], a2[EqSettings::numBands], z1[EqSettings::numBands], z2[EqSettings::numBands];
    };

    struct StretchMixes
    {
        const double* row[EqSettings::numBands];
        int mask[EqSettings::numBands];
        bool plain[EqSettings::numBands];
        bool allPlain;
    };

private:
    void loadCoefficients (BandLanes& lanes, int index) const noexcept;
    void startPass (PassValues& values, BandLanes& lanes, StretchMixes& mixes, double (*mix)[passLength], int numSamples);
    void findRestingBands (const float* const* effectiveFrequency, const int* frequencyMask, const PassValues& values,
                           bool* resting) const noexcept;
    void endRestingBands (const bool* resting, int numSamples) noexcept;
    int nextStretch (const float* const* effectiveFrequency, const int* frequencyMask, const PassValues& values,
                     BandLanes& lanes, const bool* resting, int start, int numSamples);
    void endPass (const BandLanes& lanes) noexcept;
    Coefficients coefficientsFor (int bandIndex, const EqSettings::Band& band) const;
    void refreshAhead (int index, const float* frequencies, int frequencyMask, const PassValues& values, int i, int numSamples);
    void processBand (int index, const float* effectiveFrequency, double* x0, double* x1, int numSamples);
    void processBandSample (int index, float effectiveFrequency, double* x);
    void runGlidingBand (int index, const float* effectiveFrequency, double* x0, double* x1, int numSamples);
    void runSteadyBand (int index, float frequency, double* x0, double* x1, int numSamples);
    void clearFilterStates() noexcept;

    std::array<EqBand, EqSettings::numBands> bands;
    double sampleRate = 44100.0;
    int fadeSteps = 0;
    // The last setParameters arguments: a call with the same ones changes nothing and is skipped.
    EqSettings appliedSettings, appliedOrdered;
    bool appliedEnabled = false, settingsApplied = false;
    fx::Kernel kernel = fx::availableKernel (fx::Kernel::avx2);
};
} // namespace nalvo
