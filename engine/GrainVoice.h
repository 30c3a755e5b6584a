#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/EngineMath.h"
#include "engine/GrainWindowTable.h"
#include "engine/MaterialAsset.h"
#include "engine/ModulatorKinds.h"

namespace nalvo
{
/** One evaluation of a grain's evolution sources: the offsets of the lanes tune and pitch (in
    semitones), pan and gain (normalised), and which lanes jumped (tune 1, pan 2, pitch 4, gain 8). */
struct GrainLaneOffsets
{
    static constexpr std::uint32_t tuneJump = 1, panJump = 2, pitchJump = 4, gainJump = 8;

    std::array<float, numEvolutionLanes> lanes {};   // tune, pan, pitch, gain
    std::uint32_t jumps = 0;
};

/** How a tile of a grain ended: endOffset is -1 while the grain plays on, else the index of the
    sample (within the tile) in which it stopped; the engine frees it in that sample. */
struct GrainRenderResult
{
    int endOffset = -1;

    bool ended() const noexcept { return endOffset >= 0; }
};

/** A run of an evolving grain: the samples it covers from its first, and whether it must be freed
    in the last of them (which it may not have played, when it had already ended). */
struct GrainRunResult
{
    int length = 0;
    bool ended = false;
};

/** The fade lengths a grain actually uses, in output samples. */
struct GrainFades
{
    double in = 0.0;
    double out = 0.0;
};

/** One slot of the engine's grain pool: a grain's record and everything it does per output sample.

    Audio thread only; nothing here allocates or locks. The fields the sample loop touches come
    first so that they share the first cache lines of the slot. The engine's per-sample step for
    a live grain is: free it when hasEnded(); updateModulation() when evolutionMask is not 0; then
    renderSample(), which reads, captures the release, shapes, mixes, advances and ages it, and
    returns false in the sample in which it must be freed. render() does the same for a run of
    samples of a grain without evolution sources, several times faster: keep grains in short
    tiles of their own rather than interleaving all of them sample by sample; renderRun() does the
    same for an evolving grain from one evaluation of its sources to the next. read(), envelope(),
    captureRelease(), advance() and advanceAge() are the plain steps both are built from. */
struct alignas (64) GrainVoice
{
    static constexpr int maxCrossfade = 96;          // loop-edge crossfade cap, frames
    static constexpr int shortCrossfadeLength = 24;  // loop-edge crossfade of narrow regions, frames
    static constexpr int modulationInterval = 16;

    //==================================================================================
    // Per-sample state.
    double readPosition = 0.0;   // absolute frame position (fractional)
    double rate = 1.0;           // material frames per output sample (magnitude)
    double regionStart = 0.0;    // material frames
    double regionLength = 0.0;
    double age = 0.0;            // output samples since spawn
    double endAge = 0.0;         // the grain ends when age reaches it
    double nominalLength = 0.0;  // what the envelope and progress refer to
    double releaseStart = std::numeric_limits<double>::infinity();
    double releaseStep = 0.0;    // 1 / release length in samples
    double fadeInSamples = 0.0;
    double fadeOutSamples = 0.0;
    float releaseLevel = -1.0f;  // envelope captured when the release began; -1 = none
    float progress = 0.0f;       // age / nominal length, 0..1
    float panLeftGain = 0.0f;    // level x pan-law gains: what the mix multiplies by
    float panRightGain = 0.0f;
    std::int32_t direction = 1;  // +1 forward, -1 reverse
    std::int32_t playStyle = 1;  // 0 one-shot, 1 wrap loop, 2 ping-pong loop
    std::int32_t windowShape = 3;
    std::int32_t layer = -1;
    bool alive = false;
    bool shortCrossfade = false; // region narrower than 1024 frames: 24-frame loop crossfades
    bool pitchEvolves = false;
    std::uint16_t evolutionMask = 0;
    std::uint64_t wrapCount = 0;
    std::uint64_t wrapsSeen = 0;
    domain::MaterialAsset::Ptr material;

    //==================================================================================
    // Per-grain modulation: ramped every sample, evaluated every 16.
    double baseRate = 1.0;
    double noteRate = 1.0;
    double rateRatio = 1.0, rateRatioTarget = 1.0, rateStep = 0.0;
    float lastPitch = 0.0f;
    float pan = 0.0f, panTarget = 0.0f, panStep = 0.0f;
    float panLeftTarget = 0.0f, panRightTarget = 0.0f, panLeftStep = 0.0f, panRightStep = 0.0f;
    float panLeft = 1.0f, panRight = 1.0f;
    float gain = 1.0f, gainTarget = 1.0f, gainStep = 0.0f;
    float gainNormLast = 0.75f;
    float level = 0.0f;
    float velocity = 1.0f;
    std::int32_t rateRampLeft = 0, gainRampLeft = 0, panRampLeft = 0;
    bool runEnds = false;        // the last renderRun() ended the grain
    std::uint32_t drawFreePlans = 0;   // the evolution plans drawFreeBefore was foreseen with
    double drawFreeBefore = -1.0;      // evaluations before this age take no shared draw (the last one says)
    float tuneBase = 0.0f, panBase = 0.0f, pitchBase = 0.0f, gainBase = 0.0f;

    //==================================================================================
    // Set at spawn, read rarely.
    std::uint64_t id = 0;          // 0 = never used
    std::uint64_t scheduleId = 0;
    std::int32_t channel = 0;      // 1..16; 0 for grains of the drone
    double lockedLength = 0.0;     // marker segment length in output samples, else 0
    std::array<float, 4> displayBase {};
    std::array<GrainSourceState, 14> perGrainModulation {};

    //==================================================================================
    /** The grain must be freed before this sample: its age reached its end, or its read
        position is no longer a number it could read. */
    bool hasEnded() const noexcept { return ! (age < endAge) || ! std::isfinite (readPosition); }

    /** The stereo sample at the read position, with the play style's loop-edge crossfades.
        Silence when the layer is outside 0..5, not audible (audibleLayers: six flags of the
        engine's layer copy), the grain has no material or the position is not finite. */
    StereoFrame read (const bool* audibleLayers) const noexcept;

    /** Window x fades, limited by the release when one was captured. */
    float envelope (const GrainWindowTable& table) const noexcept;

    /** Captures the release level when the release is due and not yet captured. */
    void captureRelease (const GrainWindowTable& table) noexcept
    {
        if (releaseLevel < 0.0f && age >= releaseStart)
            releaseLevel = envelope (table);
    }

    /** Moves the read position by one output sample through the play style. False when the
        grain must be freed: a one-shot read left its region, or the position is not finite. */
    bool advance() noexcept;

    /** One output sample later: age and progress. True when the grain has reached its end. */
    bool advanceAge() noexcept
    {
        age += 1.0;
        progress = progressAt (age);
        return age >= endAge;
    }

    /** One output sample of the grain added to left and right; false when it must be freed in
        this sample. Evolution sources are the caller's (updateModulation first). */
    bool renderSample (float& left, float& right, const GrainWindowTable& table, const bool* audibleLayers) noexcept;

    /** Up to numSamples samples added to left and right, for a grain whose evolutionMask is 0
        (an evolving grain goes through renderRun).
        The same as calling renderSample numSamples times, to within float rounding. */
    GrainRenderResult render (float* left, float* right, int numSamples,
                              const GrainWindowTable& table, const bool* audibleLayers) noexcept;

    /** An evolving grain from the sample whose modulation updateModulation() has just stepped up to
        the next sample that evaluates its sources again (a wrap, or 16 samples of age), at most
        numSamples: the same as renderSample followed, in each later sample, by updateModulation,
        to within float rounding. Between evaluations the ramps only move linearly, so steady
        stretches go through the tiled kernel with per-sample steps and gains. Also sets runEnds. */
    GrainRunResult renderRun (float* left, float* right, int numSamples,
                              const GrainWindowTable& table, const bool* audibleLayers) noexcept;

    /** renderRun, where a steady interval from an evaluation may take closed-form ramps (see
        RampPath): the same run, to within float rounding. */
    GrainRunResult renderNextRun (float* left, float* right, int numSamples, const GrainWindowTable& table,
                                  const bool* audibleLayers) noexcept
    {
        GrainRunResult run;
        checkIntervalZone (table, audibleLayers);

        if (! renderInterval (left, right, numSamples, table, audibleLayers, run))
            run = renderRun (left, right, numSamples, table, audibleLayers);

        return run;
    }

    /** updateModulation (false, ...) with an evaluation due now (16 samples of age, no wrap) whose
        offsets are given, then renderNextRun: the same, in one call. */
    GrainRunResult renderEvaluation (const GrainLaneOffsets& offsets, float* left, float* right, int budget,
                                     const GrainWindowTable& table, const bool* audibleLayers, double sampleRate) noexcept;

    /** renderRun continued over the evaluations that fall inside numSamples, as the engine's
        later steps would make them (updateModulation, then renderRun): to the same bits with
        exact ramps, to within float rounding with closed-form ones (see RampPath). It stops
        short where the grain must be freed, at a loop wrap, and where evaluate
        (GrainLaneOffsets&) returns false: there the engine's own step evaluates in its order. */
    template <typename Evaluate>
    GrainRunResult renderEvolvingRun (float* left, float* right, int numSamples, const GrainWindowTable& table,
                                      const bool* audibleLayers, double sampleRate, Evaluate&& evaluate) noexcept
    {
        checkIntervalZone (table, audibleLayers);
        GrainRunResult run;

        if (! renderInterval (left, right, numSamples, table, audibleLayers, run))
            run = renderRun (left, right, numSamples, table, audibleLayers);

        return renderEvaluations (run, left, right, numSamples, table, audibleLayers, sampleRate,
                                  [] (void* e, GrainLaneOffsets& offsets) noexcept { return (*static_cast<Evaluate*> (e)) (offsets); },
                                  &evaluate);
    }

    /** Per-grain modulation for one sample. evaluate() runs the grain's evolution sources and
        returns their GrainLaneOffsets; it is called when forced, on a loop wrap and every 16
        samples of age; the ramps toward the results advance every sample. */
    template <typename Evaluate>
    void updateModulation (bool force, double sampleRate, Evaluate&& evaluate) noexcept
    {
        if (force || wrapCount != wrapsSeen || (std::int64_t) age % modulationInterval == 0)
            applyLaneOffsets (evaluate(), force, sampleRate);

        stepModulation();
    }

    /** How renderEvolvingRun and renderNextRun move the ramps over a steady run up to the next
        evaluation: exact repeats the per-sample sums of stepModulation (the reference, as
        renderRun does); closedForm works out each sample's read position, gains and window from
        the run's first sample, several samples at a time. The two agree to within float rounding. */
    enum class RampPath : std::int32_t { exact, closedForm };

    static RampPath getRampPath() noexcept;
    /** For tests and benchmarks. */
    static void setRampPath (RampPath path) noexcept;

    /** The vector paths of the steady mix. The fastest one this CPU runs is chosen at start-up;
        every path gives the same sound to within float rounding. */
    enum class MixPath : std::int32_t { sse2, avx2 };

    static bool mixPathAvailable (MixPath path) noexcept;
    static MixPath getMixPath() noexcept;
    /** For tests and benchmarks: a path this CPU does not run is ignored. */
    static void setMixPath (MixPath path) noexcept;

    /** Turns one evaluation into targets and ramps (or jumps, when forced or a lane jumped). */
    void applyLaneOffsets (const GrainLaneOffsets& offsets, bool force, double sampleRate) noexcept;

    /** One sample of the rate, gain and pan ramps; then rate, level and the mix gains. */
    void stepModulation() noexcept { stepRamps (*this); }

    /** stepModulation on anything with the voice's ramp fields: a run steps a copy of them that
        the compiler can keep in registers. */
    template <typename Ramps>
    static void stepRamps (Ramps& r) noexcept
    {
        if (r.rateRampLeft > 0)
        {
            --r.rateRampLeft;
            r.rateRatio += r.rateStep;
        }

        r.rate = r.baseRate * r.rateRatio;
        stepGainRamps (r);
    }

    /** The gain and pan part of stepRamps: level and the mix gains. */
    template <typename Ramps>
    static void stepGainRamps (Ramps& r) noexcept
    {
        if (r.gainRampLeft > 0)
        {
            --r.gainRampLeft;
            r.gain += r.gainStep;
        }

        if (r.panRampLeft > 0)
        {
            r.pan += r.panStep;
            r.panLeft += r.panLeftStep;
            r.panRight += r.panRightStep;

            if (--r.panRampLeft == 0)
            {
                r.pan = r.panTarget;
                r.panLeft = r.panLeftTarget;
                r.panRight = r.panRightTarget;
            }
        }

        r.level = r.velocity * r.gain;
        r.panLeftGain = r.level * r.panLeft;
        r.panRightGain = r.level * r.panRight;
    }

    /** The unified fragment's work on a grain that has not captured its release: its end age
        (nominal length; when unified, shortened to the layer's unified length with a release
        over its fade-out, or over 3 ms without one). Sets releaseStart and releaseStep; the
        caller stores the result in endAge. A grain in release keeps its endAge. */
    double applyUnifiedFragment (bool unified, float unifiedNorm, float unifiedMs, double sampleRate) noexcept;

    /** Fade lengths over a length: a fade that is not 0 lasts at least min(length / 2, 128)
        samples; both are scaled down to fit the length together. */
    GrainFades fadesFor (double length) const noexcept;

    /** fadesFor the nominal length (at least 1), what the envelope uses. */
    GrainFades nominalFades() const noexcept { return fadesFor (nominalLength > 1.0 ? nominalLength : 1.0); }

    /** age / nominal length (at least 1), clamped to 0..1. */
    float progressAt (double a) const noexcept
    {
        const double n = nominalLength > 1.0 ? nominalLength : 1.0;
        const double p = a / n;
        return (float) (p > 0.0 ? (p < 1.0 ? p : 1.0) : 0.0);
    }

private:
    // What renderInterval needs of the grain that holds until its next wrap: worked out at the
    // first interval that asks and kept from one run to the next, so that runs of one
    // evaluation each (renderNextRun) do not work it out again.
    struct IntervalZone
    {
        double lo = 0.0, hi = 0.0;
        GrainFades fades;
        const float* dataLeft = nullptr;
        const float* dataRight = nullptr;
        const float* window = nullptr;
        double progressStep = 0.0;   // 1 / nominal length (at least 1)
        // What it was worked out for: the wraps so far, the window table and the material.
        std::uint64_t wraps = 0;
        const GrainWindowTable* table = nullptr;
        const domain::MaterialAsset* asset = nullptr;
        bool heard = false;          // the layer was heard
        std::int32_t state = 0;      // 0 not yet known, 1 steady zone in lo..hi, -1 none
        bool slowWindow = false;     // the window points advance by less than one a sample
        // For the whole intervals of renderEvaluation: the ages from which one is clear of the
        // fades, the release and the end (none while wholeFrom > wholeTo; worked out for each
        // run, as the end and the release may move between runs), and the bounds of its read
        // position, first and last read step and end position in the zone, in that order.
        double wholeFrom = 1.0, wholeTo = 0.0;
        double wholeEnd = 0.0, wholeRelease = 0.0;   // the end and release age they were worked out for
        std::array<double, 4> fitLow {}, fitHigh {};
    };

    IntervalZone intervalZone;

    // At the start of a run: the zone is worked out again when it was for another wrap, table or
    // material, or the layer was muted or heard again since (it may be between blocks). Within a
    // run none of them changes: a wrap ends it.
    void checkIntervalZone (const GrainWindowTable& table, const bool* audibleLayers) noexcept
    {
        auto& zone = intervalZone;
        const bool heard = hasPlayableMaterial (audibleLayers);

        if (zone.wraps != wrapCount || zone.table != &table || zone.asset != material.get() || zone.heard != heard)
        {
            zone.state = 0;
            zone.wholeFrom = 1.0;
            zone.wholeTo = 0.0;
        }

        zone.heard = heard;

        if (zone.state > 0 && (zone.wholeEnd != endAge || zone.wholeRelease != releaseStart))
            findWholeAges();
    }

    // The zone's wholeFrom and wholeTo for the grain's fades, release and end as they are now.
    void findWholeAges() noexcept;

    // The zone's material, window and fades, for a grain with material.
    void prepareRampedZone (IntervalZone& zone, const GrainWindowTable& table) const noexcept;

    struct IntervalKernels;

    // renderEvolvingRun after its first run (run): at each evaluation evaluate (context, offsets),
    // then applyLaneOffsets, stepModulation and the run up to the next one (renderInterval, else
    // renderRun), all in one function of the mix path's target.
    using EvaluateFunction = bool (*) (void* context, GrainLaneOffsets& offsets) noexcept;
    GrainRunResult renderEvaluations (GrainRunResult run, float* left, float* right, int numSamples,
                                      const GrainWindowTable& table, const bool* audibleLayers, double sampleRate,
                                      EvaluateFunction evaluate, void* context) noexcept;
    inline void applyOffsets (const GrainLaneOffsets& offsets, bool force, double sampleRate) noexcept;

    // How many samples renderInterval may plan from here, or 0: the closed-form path, up to the
    // next evaluation within the budget, clear of the end and of a release capture, a steady zone
    // (prepared here).
    inline int intervalLengthFrom (int budget, const GrainWindowTable& table, const bool* audibleLayers) noexcept;

    // The run from a sample whose modulation is stepped up to the next evaluation (at most budget
    // samples), with closed-form ramps; false (nothing done) when the ramp path is exact or the
    // run is not steady throughout.
    bool renderInterval (float* left, float* right, int budget, const GrainWindowTable& table,
                         const bool* audibleLayers, GrainRunResult& result) noexcept;

    bool hasPlayableMaterial (const bool* audibleLayers) const noexcept
    {
        return layer >= 0 && layer < EngineMath::numLayers && material != nullptr
            && audibleLayers != nullptr && audibleLayers[layer];
    }

    // The read's span of the grain's region and material.
    EngineMath::ReadSpan readSpan() const noexcept;
    StereoFrame read (const bool* audibleLayers, const EngineMath::ReadSpan& span) const noexcept;

    // One sample through read, envelope, advance and age, after the end and release checks.
    bool renderEdgeSample (float& left, float& right, const GrainWindowTable& table, const bool* audibleLayers) noexcept;
    bool renderEdgeSample (float& left, float& right, const GrainWindowTable& table, const bool* audibleLayers,
                           const EngineMath::ReadSpan& span, const GrainFades& fades) noexcept;
    float envelope (const GrainWindowTable& table, const GrainFades& fades) const noexcept;
    int runLengthIn (double lo, double hi, int budget) const noexcept;
    bool blendZone (double& lo, double& hi) const noexcept;
    void renderBlended (float* left, float* right, int numSamples, const GrainWindowTable& table, const GrainFades& fades) noexcept;
    GrainRenderResult renderShortLoop (float* left, float* right, int numSamples, const GrainWindowTable& table,
                                       const bool* audibleLayers, const GrainFades& fades) noexcept;
    int steadyRunLength (int budget, const bool* audibleLayers) const noexcept;
    void renderSteady (float* left, float* right, int numSamples, const GrainWindowTable& table, const GrainFades& fades) noexcept;

    // Inline: called once per run, only from GrainVoice.cpp, where they are defined.
    inline double steadyLimit (int budget) const noexcept;
    inline bool steadyZone (double& lo, double& hi) const noexcept;
    inline bool isShortLoop (const bool* audibleLayers) const noexcept;
    inline bool envelopeIsWindow (int numSamples, const GrainFades& fades) const noexcept;
    inline void steadyEnvelope (float* env, int numSamples, const GrainWindowTable& table, const GrainFades& fades) const noexcept;
    inline bool wholeRunFits (int numSamples, double lo, double hi, double* steps, double& ratio,
                              std::int32_t& rateLeft, double& currentRate) const noexcept;
    inline int planRampedRun (int budget, const bool* audibleLayers, double* steps, float* gainsLeft,
                              float* gainsRight, bool& nextStepped) noexcept;
    inline void renderRamped (float* left, float* right, int numSamples, const GrainWindowTable& table,
                              const IntervalZone& zone, const double* steps, const float* gainsLeft,
                              const float* gainsRight) noexcept;
};
} // namespace nalvo
