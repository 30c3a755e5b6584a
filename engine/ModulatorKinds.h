#pragma once

#include "engine/EngineMath.h"
#include "engine/ModulatorRandom.h"
#include "modulation/ModulationRecords.h"

#include <array>
#include <limits>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
 #define NALVO_LANES_SSE 1
#else
 #define NALVO_LANES_SSE 0
#endif

namespace nalvo
{
/** One evaluation result of one modulation source. The default is the reset output. */
struct ModulatorOutput
{
    std::array<float, EngineMath::numTargets> values {};   // per target 0..1, used when single is false
    std::uint32_t serial = 0;   // the config's restartCount when the output was made
    bool valid = false;
    bool single = false;        // one value for all targets
    float value = 0.0f;         // that value, 0..1
    float phase = -1.0f;        // shape position 0..1 for the editor, -1 when the source has none

    void reset() noexcept { *this = ModulatorOutput {}; }

    /** Usable under this restart count: consumers check both. */
    bool isCurrent (std::uint32_t restartCount) const noexcept { return valid && serial == restartCount; }

    float valueFor (int target) const noexcept { return single ? value : values[(size_t) target]; }
};

/** A shape source's running position. */
struct ShapeState
{
    double phase = 0.0;      // cycles: 0..1, or 0..2 for ping-pong
    double lastTime = 0.0;   // seconds of the event clock
    std::uint32_t serial = 0;
    bool running = false;
};

/** One source in one scope instance (global, a note or a grain). */
struct ModulatorState
{
    ModulatorOutput output;
    ShapeState shape;
};

/** The stepping of a cyclic ("S&H") random source. */
struct CycleState
{
    std::array<float, EngineMath::numTargets> from {};
    std::array<float, EngineMath::numTargets> to {};
    double phase = 0.0;      // 0..1 within the current step
    double lastTime = 0.0;   // seconds
    std::uint32_t serial = 0;
    bool running = false;
    bool wasLinked = false;
};

/** The global state of one slot. */
struct SourceState : ModulatorState
{
    CycleState cycle;
};

/** What triggers an evaluation. */
struct ModulationEvent
{
    static constexpr std::int32_t noteOn = 0;
    static constexpr std::int32_t noteOff = 1;
    static constexpr std::int32_t grainStart = 2;
    static constexpr std::int32_t clockTick = 3;

    std::int32_t kind = clockTick;
    double time = 0.0;            // seconds: block start plus sample offset / sample rate
    double sampleRate = 44100.0;
    double bpm = 120.0;
    std::int32_t note = -1;       // -1 when none
    std::int32_t channel = 1;
    float velocity = 0.0f;        // 0..1
};

inline constexpr int numEvolutionLanes = 4;   // tune, pan, fracture pitch, gain of the grain's layer

/** The four evolution lanes (tune, pan, fracture pitch, gain) as one value, worked on all at
    once: every grain applies every evolution source to them at each modulation step. Loads
    and stores are whole, so a store is read back without a stall. */
struct LaneVector
{
   #if NALVO_LANES_SSE
    __m128 v = _mm_setzero_ps();

    static LaneVector filled (float x) noexcept { return { _mm_set1_ps (x) }; }
    static LaneVector load (const std::array<float, numEvolutionLanes>& a) noexcept { return { _mm_loadu_ps (a.data()) }; }
    void store (std::array<float, numEvolutionLanes>& a) const noexcept { _mm_storeu_ps (a.data(), v); }
    void set (int lane, float x) noexcept
    {
        alignas (16) float f[numEvolutionLanes];
        _mm_store_ps (f, v);
        f[lane] = x;
        v = _mm_load_ps (f);
    }

    friend LaneVector operator+ (LaneVector a, LaneVector b) noexcept { return { _mm_add_ps (a.v, b.v) }; }
    friend LaneVector operator- (LaneVector a, LaneVector b) noexcept { return { _mm_sub_ps (a.v, b.v) }; }
    friend LaneVector operator* (LaneVector a, LaneVector b) noexcept { return { _mm_mul_ps (a.v, b.v) }; }
    /** Bit k set where lane k differs (a NaN differs from everything). */
    friend std::uint32_t notEqualMask (LaneVector a, LaneVector b) noexcept { return (std::uint32_t) _mm_movemask_ps (_mm_cmpneq_ps (a.v, b.v)); }
   #else
    std::array<float, numEvolutionLanes> v {};

    static LaneVector filled (float x) noexcept { return { { x, x, x, x } }; }
    static LaneVector load (const std::array<float, numEvolutionLanes>& a) noexcept { return { a }; }
    void store (std::array<float, numEvolutionLanes>& a) const noexcept { a = v; }
    void set (int lane, float x) noexcept { v[(size_t) lane] = x; }

    friend LaneVector operator+ (LaneVector a, LaneVector b) noexcept
    {
        for (size_t k = 0; k < numEvolutionLanes; ++k)
            a.v[k] += b.v[k];

        return a;
    }

    friend LaneVector operator- (LaneVector a, LaneVector b) noexcept
    {
        for (size_t k = 0; k < numEvolutionLanes; ++k)
            a.v[k] -= b.v[k];

        return a;
    }

    friend LaneVector operator* (LaneVector a, LaneVector b) noexcept
    {
        for (size_t k = 0; k < numEvolutionLanes; ++k)
            a.v[k] *= b.v[k];

        return a;
    }

    friend std::uint32_t notEqualMask (LaneVector a, LaneVector b) noexcept
    {
        std::uint32_t mask = 0;

        for (size_t k = 0; k < numEvolutionLanes; ++k)
            mask |= (a.v[k] != b.v[k] ? 1u : 0u) << k;

        return mask;
    }
   #endif
};

/** One grain's evolution by one slot. A new grain starts from the defaults (period 1). */
struct GrainSourceState
{
    std::array<float, numEvolutionLanes> current {};
    std::array<float, numEvolutionLanes> from {};
    std::array<float, numEvolutionLanes> to {};
    std::array<float, numEvolutionLanes> laneOffsets {};
    double progress = 0.0;
    double lastTime = 0.0;    // samples of the grain's age
    double stepStart = 0.0;   // samples
    double period = 1.0;      // samples
    std::uint32_t serial = 0;
    std::uint64_t lastWrapCount = 0;
    bool active = false;
    bool started = false;
    bool wasLinked = false;
    bool settled = false;     // current is from + (to - from) x 1: a random between steps whose glide is done
};

enum class ModulatorScope : std::int32_t
{
    global = 0,
    perNote = 1,
    perGrain = 2
};

/** Where a source runs, and whether the 16-sample clock advances it. */
struct SourceScope
{
    ModulatorScope scope = ModulatorScope::global;
    bool clocked = false;
};

/** Where a target's random value comes from: one of 72 consecutive generator draws, or
    (drawIndex -1) a hash of the salt, the draw count and the slot's seed. */
struct TargetValueSource
{
    std::int32_t drawIndex = -1;
    std::uint64_t salt = 0;
};

/** How a slot's evolution source advances: not at all (skipped: not in use or evolution off),
    as a shape, as a random, or not (another kind, whose lane values only hold). */
enum class EvolutionKind : std::uint8_t
{
    skipped,
    shape,
    random,
    other
};

/** What advanceGrainSources does for a slot, one code for one switch: the kind, with a bypassed
    source (held) and the looping rising ramp (the default shape, with no curve to read) apart. */
enum class EvolutionStep : std::uint8_t
{
    skipped,
    held,
    shape,
    loopingRamp,
    random,
    other
};

/** What advancing an evolution source reads of its settings, worked out once per slot, so that
    the grains' steps need not touch the slot's record. */
struct EvolutionPlan
{
    double period = 0.0;         // samples per cycle of the slot's rate; 0 when unusable
    double intervalStep = 0.0;   // 16 / period: the progress of a plain 16-sample step; 0 when unusable
    double wrapsPerPass = 1.0;   // the evolution's wraps, at least 1
    double phaseOffset = 0.0;    // the shape's phase offset in cycles
    std::uint32_t restartCount = 0;
    std::int32_t loop = 1;       // the shape's loop mode
    float smooth = 0.0f;         // the random's glide
    EvolutionKind kind = EvolutionKind::skipped;
    EvolutionStep step = EvolutionStep::skipped;
    bool wrapMode = false;       // advance "wrap" rather than "lifetime"
    bool grainLength = false;    // "lifetime" over the grain's length rather than the rate
    bool bypassed = false;
    bool linked = false;         // the random's lanes share one draw
    bool rampCurve = false;      // the shape's curve is the rising ramp, whose value is its input
};

/** Per layer and slot: how an evolution source's routes reach the four grain lanes. A lane
    without a route has min and range 0. */
struct EvolutionRouting
{
    LaneVector min {};
    LaneVector range {};
    // The inversion as flipBase + flipSign x v: 1 - v on an inverted lane, v on the others (exact).
    LaneVector flipBase {};
    LaneVector flipSign = LaneVector::filled (1.0f);
    std::uint8_t routed = 0;
    std::uint8_t inverted = 0;
    std::uint8_t stepped = 0;
    std::uint8_t varying = 0;
};

/** One evaluation of a grain's evolution sources: the sum of their lane offsets, and which lanes
    jumped (bit k for lane k). */
struct GrainEvolutionSum
{
    LaneVector lanes {};
    std::uint32_t jumps = 0;
    double drawFreeBefore = std::numeric_limits<double>::infinity();   // see advanceGrainSources
};

enum class GrainEvolutionPath : std::int32_t { scalar, sse2, avx2 };

/** Evolution sources of many grains (lanes) stepped ahead over their next evaluations, 16 samples
    of age apart with no wrap between them, as far as none of them may take a draw from a shared
    generator: such steps touch nothing but the grain's own states, so they may run at any time and
    in any order. Kept slot by slot over the grains, so that a slot's plan and step code are read
    once for all the lanes. Large: a member of its owner, never on the stack. */
struct GrainEvolutionLanes
{
    static constexpr int maxLanes = 128;   // the engine's pool
    static constexpr int maxSteps = 34;    // the evaluations within a tile of 512 samples and its spill of 16

    struct Lane
    {
        double firstAge = 0.0;         // of step 0; step k is 16 k samples later
        double grainLength = 0.0;      // what advanceGrainSources takes
        double drawFreeBefore = -1.0;  // from the grain's last evaluation: no later step at an earlier age draws
        std::uint64_t wrapCount = 0;
        const std::array<EvolutionRouting, numModulatorSlots>* routings = nullptr;   // its layer's
        std::uint32_t mask = 0;        // its evolution slots
        std::int32_t steps = 0;        // the steps wanted; cut down to those made
    };

    std::int32_t count = 0;
    std::array<Lane, maxLanes> lanes {};
    std::array<std::array<GrainSourceState, maxLanes>, numModulatorSlots> states {};   // [slot][lane]
    std::array<std::array<GrainEvolutionSum, maxSteps>, maxLanes> sums {};             // [lane][step]
};

static_assert (std::is_trivially_copyable_v<ModulatorOutput>);
static_assert (std::is_trivially_copyable_v<ModulatorState>);
static_assert (std::is_trivially_copyable_v<SourceState>);
static_assert (std::is_trivially_copyable_v<ModulationEvent>);
static_assert (std::is_trivially_copyable_v<GrainSourceState>);

/** How each kind of modulation source computes its output. Audio thread: no allocation, no
    locks; every function works only on its arguments. The modulation runtime decides when
    these are called and what is done with the outputs. */
namespace ModulatorKinds
{
    inline constexpr int numTargetDraws = 72;   // targets 0..71 take one draw each

    /** The 114 entries, one per modulation target. */
    const std::array<TargetValueSource, EngineMath::numTargets>& targetValueSources() noexcept;

    SourceScope scopeOf (const domain::ModulatorConfig& config) noexcept;

    /** Evaluates a slot's global instance: the state's output is brought up to date and copied
        into out. True when a new output was made. */
    bool evaluateGlobalSlot (ModulatorRandom& generator, const domain::ModulatorConfig& config,
                             const ModulationEvent& event, SourceState& state, ModulatorOutput& out) noexcept;

    /** The same for a note's or a grain's instance; a cyclic random has none (reset, false). */
    bool evaluateNoteSlot (ModulatorRandom& generator, const domain::ModulatorConfig& config,
                           const ModulationEvent& event, ModulatorState& state, ModulatorOutput& out) noexcept;

    /** The same, where a new per-target set needs only the wanted targets (see drawTargetValues). */
    bool evaluateNoteSlot (ModulatorRandom& generator, const domain::ModulatorConfig& config,
                           const ModulationEvent& event, ModulatorState& state, ModulatorOutput& out,
                           const ModulationTargetMask& wanted) noexcept;

    /** The same on an output and shape state of the caller's, in place: a grain's view is made
        where it is kept, without a copy of the 114 values. */
    bool evaluateNoteSlot (ModulatorRandom& generator, const domain::ModulatorConfig& config,
                           const ModulationEvent& event, ModulatorOutput& output, ShapeState& shape,
                           const ModulationTargetMask& wanted) noexcept;

    /** Restarts, advances and reads a shape source. True while the shape runs. */
    bool evaluateShape (const domain::ModulatorConfig& config, const ModulationEvent& event,
                        ShapeState& state, ModulatorOutput& out) noexcept;

    /** Steps and glides a cyclic random source. Always true. */
    bool evaluateCyclicRandom (ModulatorRandom& generator, const domain::ModulatorConfig& config,
                               const ModulationEvent& event, CycleState& cycle, ModulatorOutput& out) noexcept;

    /** Cycles per second: synced, one cycle per note division (index clamped to the table) at
        the tempo (clamped 20..300 BPM); free, hz clamped 0.01..40. NaN counts as the lower end. */
    double rateHz (bool sync, float hz, std::int32_t division, double bpm) noexcept;

    /** Moves a shape's phase on to time (seconds) and applies its loop mode. */
    void advancePhase (double& phase, double& lastTime, const domain::ShapeSettings& shape,
                       double time, double bpm) noexcept;

    /** Maps a uniform draw through the distribution's cdf; uniform returns u. Result 0..1. */
    float sampleDistribution (const domain::RandomDistribution& distribution, float u) noexcept;

    /** One value per target for the given draw count; consumes exactly 72 draws. */
    void drawTargetValues (ModulatorRandom& generator, std::uint64_t drawCount,
                           const domain::RandomDistribution& distribution,
                           std::array<float, EngineMath::numTargets>& out) noexcept;

    /** The same draws, with the per-target work done only for the wanted targets: the others
        are 0, or keep their raw draw (targets 0..71) when most are wanted. The generator moves
        on exactly as above, so the sequence does not depend on which targets are wanted. */
    void drawTargetValues (ModulatorRandom& generator, std::uint64_t drawCount,
                           const domain::RandomDistribution& distribution,
                           std::array<float, EngineMath::numTargets>& out,
                           const ModulationTargetMask& wanted) noexcept;

    /** A new random set: per target, or one value in every entry when linked. */
    void refreshRandomSet (ModulatorRandom& generator, std::array<float, EngineMath::numTargets>& out,
                           bool linked, const domain::RandomDistribution& distribution) noexcept;

    /** Four lane values: one draw copied when linked, else four. */
    void drawLaneValues (ModulatorRandom& generator, std::array<float, numEvolutionLanes>& out,
                         bool linked, const domain::RandomDistribution& distribution) noexcept;

    /** Advances an evolution source inside one grain (age and grain length in samples) and
        writes its current lane values. cachedPeriod is samples per cycle, or 0 to compute it. */
    void advanceEvolution (ModulatorRandom& generator, const domain::ModulatorConfig& config,
                           GrainSourceState& state, double age, std::uint64_t wrapCount,
                           double grainLength, double sampleRate, double bpm, double cachedPeriod) noexcept;

    /** The settings an evolution source advances by, at a sample rate and tempo (cachedPeriod
        as above): worked out once per slot rather than at every step of every grain. */
    EvolutionPlan planEvolution (const domain::ModulatorConfig& config, double sampleRate, double bpm,
                                 double cachedPeriod) noexcept;

    /** Every evolution source of a grain (slots in mask) advanced to its age, from the slots' plans
        (made from this bank's configs) and its layer's routings: each state's laneOffsets is
        stored, and the sum returned. A source not in use, disabled or made under another restart
        count is skipped; a bypassed one holds its time. The lanes are not yet checked for being
        finite. drawFreeBefore: a step at an earlier age, with the same plans and wrap count, takes
        no draw from a generator (a bound with room for rounding; it may be earlier than the draw). */
    GrainEvolutionSum advanceGrainSources (std::array<ModulatorRandom, numModulatorSlots>& generators,
                                           const ModulatorSlotBank& bank,
                                           const std::array<EvolutionPlan, numModulatorSlots>& plans,
                                           const std::array<EvolutionRouting, numModulatorSlots>& routings,
                                           std::array<GrainSourceState, numModulatorSlots>& states,
                                           std::uint32_t mask, double age, std::uint64_t wrapCount,
                                           double grainLength) noexcept;

    /** Each lane's (from firstLane on) evaluations ahead, to the same bits as advanceGrainSources called on the lane's
        states at each step's age in turn. Steps at or past the lane's drawFreeBefore are not
        made: steps is cut to the steps made, and sums[lane][k] holds the k-th result. */
    void advanceGrainLanes (std::array<ModulatorRandom, numModulatorSlots>& generators, const ModulatorSlotBank& bank,
                            const std::array<EvolutionPlan, numModulatorSlots>& plans, GrainEvolutionLanes& batch,
                            int firstLane = 0) noexcept;

    /** The paths of advanceGrainLanes: one lane at a time; looping ramps across the lanes in double
        lanes, two at once (SSE2); or looping ramps and randoms four at once (AVX2). The fastest
        one this CPU runs is chosen at start-up; every path gives the same bits. */
    bool evolutionPathAvailable (GrainEvolutionPath path) noexcept;
    GrainEvolutionPath getEvolutionPath() noexcept;
    /** For tests and benchmarks: a path this CPU does not run is ignored. */
    void setEvolutionPath (GrainEvolutionPath path) noexcept;

    /** Samples per cycle of a slot's rate (its shape's for a shape kind, its random settings'
        otherwise); 0 when the sample rate is unusable. */
    double periodSamples (const domain::ModulatorConfig& config, double sampleRate, double bpm) noexcept;
} // namespace ModulatorKinds
} // namespace nalvo
