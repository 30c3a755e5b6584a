#include "engine/ModulatorKinds.h"

#include "engine/CpuFeatures.h"
#include "engine/GrainScheduler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// The four-wide path is compiled into every x86-64 build through a function target attribute
// and picked at run time, so the module still runs on CPUs without AVX2.
#if NALVO_LANES_SSE && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define NALVO_EVOLUTION_AVX2 1
 // AVX2 without FMA, so that no product and sum are fused: the lanes round as the scalar steps do.
 #define NALVO_EVOLUTION_AVX2_TARGET __attribute__ ((target ("avx2")))
#else
 #define NALVO_EVOLUTION_AVX2 0
#endif

namespace nalvo::ModulatorKinds
{
namespace
{
    using domain::ModulatorConfig;

    constexpr int numTargets = EngineMath::numTargets;
    constexpr float largestBelowOne = 0.99999994f;

    constexpr std::int32_t shapeTriggerNote = 1;
    constexpr std::int32_t shapeTriggerGrain = 2;
    constexpr std::int32_t randomTriggerNote = 1;
    constexpr std::int32_t randomTriggerCyclic = 2;
    constexpr std::int32_t advanceWrap = 1;
    constexpr int evolutionInterval = 16;   // samples of a grain's age between two plain steps

    // Salts of the 42 effect targets 72..113. Stored setups replay the same values only while
    // these stay unchanged: never edit them.
    constexpr std::uint64_t effectSalts[numTargets - numTargetDraws] {
        0xE62EE185F29C59BAULL, 0x778A644561CF4095ULL, 0xC24F436EF071D7F3ULL,
        0xCC93509E67765C01ULL, 0xF8FEBE50BC3BE721ULL, 0xC0DA7908A4C6C0E4ULL,
        0xDDAC98367667FBC8ULL, 0x868907D64ED702E1ULL, 0x06375EF97D426072ULL,
        0x38C6368C600D6C7EULL, 0x1304E7906F081543ULL, 0x60E4F9BF12BB9222ULL,
        0xC4B2097BAA98A197ULL, 0xCF0B029C384AB2B5ULL, 0x62419BD4DFE5E136ULL,
        0xC3B7381BFD2A9A7DULL, 0x4152D51C58542D93ULL, 0xEDED42C34227EC4EULL,
        0x1202694C6B3C18E1ULL, 0x476EA6022528C21AULL, 0xC5F97927D6E1C560ULL,
        0x7444678865694800ULL, 0xFBF2D3586713F28BULL, 0x70BA7DEC7B937A6AULL,
        0x547E1899C9831CDCULL, 0xB35F0691DC038833ULL, 0xEAAC9516CAEA46B0ULL,
        0x36D2D3A95DB6C58FULL, 0x5BAE5903D6F6BE19ULL, 0xF488FC5BF5856A7DULL,
        0xF7C6A883E6DA8D77ULL, 0x036239A712A0397AULL, 0x916A4329FAF1D1E5ULL,
        0x8F826FA9D75DD7B1ULL, 0xDC8E2421D22EBA6CULL, 0x759886083EB784C6ULL,
        0x1EC1A1A81872DAE7ULL, 0x1E18759211C8D26EULL, 0xC7505DC4CA57E6AEULL,
        0xC9D672E5C820E681ULL, 0x57F7320584C00FF7ULL, 0x9319DC356DE506F2ULL,
    };

    constexpr std::array<TargetValueSource, numTargets> makeTargetValueSources() noexcept
    {
        std::array<TargetValueSource, numTargets> table {};

        for (int t = 0; t < numTargets; ++t)
            table[(size_t) t] = t < numTargetDraws ? TargetValueSource { t, 0 }
                                                   : TargetValueSource { -1, effectSalts[t - numTargetDraws] };

        return table;
    }

    constexpr auto targetValueTable = makeTargetValueSources();

    // The generator's step k + 1 in one go: state_k+1 = state_0 * multiplier[k] + increment[k].
    constexpr std::uint64_t lcgMask = 0xFFFFFFFFFFFFULL;

    struct DrawJumps
    {
        std::array<std::uint64_t, numTargetDraws> multiplier {};
        alignas (16) std::array<std::uint64_t, numTargetDraws> increment {};
        // The multipliers in 24-bit halves, for the two-lane products of drawTargetValues.
        alignas (16) std::array<std::uint64_t, numTargetDraws> multiplierLow {};
        alignas (16) std::array<std::uint64_t, numTargetDraws> multiplierHigh {};
    };

    constexpr DrawJumps makeDrawJumps() noexcept
    {
        DrawJumps jumps;
        std::uint64_t a = 1, c = 0;

        for (int k = 0; k < numTargetDraws; ++k)
        {
            a = (a * 0x5DEECE66DULL) & lcgMask;
            c = (c * 0x5DEECE66DULL + 11u) & lcgMask;
            jumps.multiplier[(size_t) k] = a;
            jumps.increment[(size_t) k] = c;
            jumps.multiplierLow[(size_t) k] = a & 0xFFFFFFu;
            jumps.multiplierHigh[(size_t) k] = a >> 24;
        }

        return jumps;
    }

    static_assert (numTargetDraws % 2 == 0);

    constexpr auto drawJumps = makeDrawJumps();

    constexpr ModulationTargetMask makeAllTargets() noexcept
    {
        ModulationTargetMask mask;
        mask.words = { ~std::uint64_t { 0 }, (std::uint64_t { 1 } << (numTargets - 64)) - 1 };
        return mask;
    }

    constexpr auto allTargets = makeAllTargets();

    // NaN counts as the lower end, so a broken input never travels further.
    template <typename T>
    T clampOrLow (T value, T low, T high) noexcept
    {
        if (! (value >= low))
            return low;

        return value > high ? high : value;
    }

    float unitOrZero (float v) noexcept { return clampOrLow (v, 0.0f, 1.0f); }

    // Time passed since lastTime; 0 for a clock that runs backwards or is not a number.
    double elapsed (double time, double lastTime) noexcept
    {
        const double d = time - lastTime;
        return d > 0.0 && std::isfinite (d) ? d : 0.0;
    }

    // A broken clock value leaves the last time where it was.
    void follow (double& lastTime, double time) noexcept
    {
        if (std::isfinite (time))
            lastTime = time;
    }

    // The fraction left once a step completes: 0 when it only reached 1 through rounding.
    double stepRemainder (double progress) noexcept
    {
        if (progress < 1.0 || ! std::isfinite (progress))
            return 0.0;

        return progress - std::floor (progress);
    }

    float smoothStep (float k) noexcept { return (3.0f - 2.0f * k) * k * k; }

    // k of the glide: the fraction x of a step over the smooth fraction; 1 (no glide) when
    // smooth is 0 or not usable.
    float glideWeight (double x, float smooth) noexcept
    {
        if (! (smooth > 0.0f))
            return 1.0f;

        return smoothStep (clampOrLow ((float) (x / (double) smooth), 0.0f, 1.0f));
    }

    bool isMacro (ModulatorKind kind) noexcept
    {
        return kind == ModulatorKind::macroX || kind == ModulatorKind::macroY
            || kind == ModulatorKind::macro1 || kind == ModulatorKind::macro2;
    }

    void makeSingle (ModulatorOutput& out, const ModulatorConfig& config, float value) noexcept
    {
        out.reset();
        out.serial = config.restartCount;
        out.single = true;
        out.valid = true;
        out.value = value;
    }

    void copyOut (const ModulatorOutput& from, ModulatorOutput& out) noexcept
    {
        if (&from != &out)
            out = from;
    }

    // Everything but the cyclic random, which only the global scope runs, shared by the global
    // and the note scope. Returns 1 for a new output, 0 for none, -1 for a cyclic random.
    int evaluateEventKinds (ModulatorRandom& generator, const ModulatorConfig& config,
                            const ModulationEvent& event, ModulatorOutput& output, ShapeState& shape,
                            const ModulationTargetMask& wanted) noexcept
    {
        if (config.evolution.enabled)
        {
            output.reset();
            return 0;
        }

        if (config.bypassed)
        {
            // No time accumulates while bypassed, so the source resumes without a jump.
            if (shape.running && shape.serial == config.restartCount)
                follow (shape.lastTime, event.time);

            return 0;
        }

        if (isMacro (config.kind))
        {
            makeSingle (output, config, std::isfinite (config.staticValue) ? unitOrZero (config.staticValue) : 0.0f);
            return 1;
        }

        if (config.kind == ModulatorKind::key || config.kind == ModulatorKind::velocity)
        {
            const bool noteOn = event.kind == ModulationEvent::noteOn;
            const bool grainWithNote = event.kind == ModulationEvent::grainStart && event.note >= 0
                                    && ! output.isCurrent (config.restartCount);

            if (! noteOn && ! grainWithNote)
                return 0;

            const float v = config.kind == ModulatorKind::key ? (float) event.note / 127.0f : event.velocity;
            makeSingle (output, config, unitOrZero (v));
            output.valid = event.note >= 0 && event.note < 128;
            return output.valid ? 1 : 0;
        }

        if (config.kind == ModulatorKind::random)
        {
            if (output.serial != config.restartCount)
                output.valid = false;

            const auto& random = config.random;

            if (random.trigger == randomTriggerCyclic)
                return -1;

            const bool fires = random.trigger == randomTriggerNote ? event.kind == ModulationEvent::noteOn
                                                                   : event.kind == ModulationEvent::grainStart;

            if (! fires)
                return 0;

            const float u = generator.nextFloat();
            const auto count = generator.drawCount++;
            output.single = random.linked;
            output.phase = -1.0f;

            if (random.linked)
                output.value = sampleDistribution (random.distribution, u);
            else
                drawTargetValues (generator, count, random.distribution, output.values, wanted);

            output.serial = config.restartCount;
            output.valid = true;
            return 1;
        }

        if (config.kind == ModulatorKind::shape)
            return evaluateShape (config, event, shape, output) ? 1 : 0;

        output.reset();
        return 0;
    }

    // The set bits of a word, inline: without the popcnt instruction in the baseline target,
    // std::popcount is a library call, and every grain start of a random source counts twice.
    constexpr int bitCount (std::uint64_t x) noexcept
    {
        x = x - ((x >> 1) & 0x5555555555555555ULL);
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return (int) ((x * 0x0101010101010101ULL) >> 56);
    }

    static_assert (bitCount (0) == 0 && bitCount (~std::uint64_t { 0 }) == 64 && bitCount (0x8000000000000101ULL) == 3);

    // Zeros in vector stores: a fill of this size otherwise becomes a string store, slow to start.
    void zeroValues (std::array<float, EngineMath::numTargets>& values) noexcept
    {
        static_assert (EngineMath::numTargets % 2 == 0);
        size_t i = 0;

   #if NALVO_LANES_SSE
        for (; i + 4 <= values.size(); i += 4)
            _mm_storeu_ps (values.data() + i, _mm_setzero_ps());
   #endif

        for (; i < values.size(); ++i)
            values[i] = 0.0f;
    }

    std::uint64_t mixHash (std::uint64_t z) noexcept
    {
        z ^= z >> 30;
        z *= 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z;
    }

    // A period in samples that time can be divided by: positive and finite.
    bool usablePeriod (double period) noexcept { return period > 0.0 && std::isfinite (period); }

    // Progress made since the last step: whole wraps over the wraps per pass, or samples of age
    // over the period. No wrap since the last step is no progress, without the division.
    // intervalStep is 16 / period when that was worked out beforehand (the plan's rate), else 0:
    // most steps are 16 samples apart, and then it is the quotient itself.
    double evolutionStep (const EvolutionPlan& plan, const GrainSourceState& s, double age,
                          std::uint64_t wrapCount, double period, double intervalStep) noexcept
    {
        if (plan.wrapMode)
            return wrapCount > s.lastWrapCount ? (double) (wrapCount - s.lastWrapCount) / plan.wrapsPerPass : 0.0;

        if (intervalStep > 0.0 && age - s.lastTime == (double) evolutionInterval)
            return intervalStep;

        return usablePeriod (period) ? elapsed (age, s.lastTime) / period : 0.0;
    }

    // The period of a "lifetime" evolution over the grain's length.
    double grainPeriod (double grainLength) noexcept
    {
        return std::isfinite (grainLength) ? std::max (grainLength, 1.0) : 0.0;
    }

    // The rising ramp (0, 0) to (1, 1), straight and unbent, as ShapeCurve::evaluate reads it.
    bool isRisingRamp (const ShapeCurve& curve) noexcept
    {
        const auto& p0 = curve.points[0];
        const auto& p1 = curve.points[1];
        const auto bits = [] (float v) noexcept { return std::bit_cast<std::uint32_t> (v); };

        // Exact bits: a -0 start would change the sign of a zero result.
        return curve.count == 2 && bits (p0.x) == 0 && bits (p0.y) == 0 && bits (p0.bend) == 0
            && p0.handle == 0.5f && p1.x == 1.0f && p1.y == 1.0f;
    }

    // The rising ramp's value at x: x clamped to 0..1 (NaN to 0), a zero always +0, exactly as
    // the curve's segment arithmetic gives it.
    float rampValue (float x) noexcept
    {
        return (std::isnan (x) ? 0.0f : std::clamp (x, 0.0f, 1.0f)) + 0.0f;
    }

    // Forced inline: advanceGrainSources runs these for every source of every evolving grain
    // every 16 samples, and a call costs as much as a good part of the work. period is the
    // plan's, or the grain's for an evolution over the grain's length; ageFinite is
    // std::isfinite (age), which a grain's sources share.
    // loopingRamp: the plan's curve is the rising ramp and its loop mode 1, known beforehand.
    template <bool loopingRamp = false>
    forcedinline void advanceEvolvingShape (const EvolutionPlan& plan, const ShapeCurve& curve, GrainSourceState& s,
                                            double age, bool ageFinite, std::uint64_t wrapCount, double period,
                                            double intervalStep) noexcept
    {
        if (! s.started)
        {
            if (ageFinite)
                s.lastTime = age;

            s.lastWrapCount = wrapCount;
            s.started = true;
        }

        const double step = evolutionStep (plan, s, age, wrapCount, period, intervalStep);

        if (std::isfinite (s.progress + step))
            s.progress += step;

        if (ageFinite)
            s.lastTime = age;

        s.lastWrapCount = wrapCount;

        // The curve's value is within 0..1 already for the ramp.
        float value;

        if constexpr (loopingRamp)
        {
            value = rampValue (EngineMath::offsetPhaseCycles (s.progress, 1, plan.phaseOffset));
        }
        else
        {
            const float position = EngineMath::offsetPhaseCycles (s.progress, plan.loop, plan.phaseOffset);
            value = plan.rampCurve ? rampValue (position) : unitOrZero (curve.evaluate (position));
        }

        LaneVector::filled (value).store (s.current);
    }

    // An age before which advanceEvolvingRandom, with no wrap since this step, draws nothing:
    // progress grows by the samples elapsed over the period (nothing without a wrap, in wrap
    // mode), and a new step needs it at 1. Held 1e-6 short of that, far beyond the rounding.
    forcedinline double drawFreeBefore (const EvolutionPlan& plan, const GrainSourceState& s) noexcept
    {
        constexpr double never = std::numeric_limits<double>::infinity();

        if (plan.wrapMode || ! usablePeriod (plan.period))
            return (float) s.progress < 1.0f ? never : -never;

        return s.lastTime + ((1.0 - 1.0e-6) - s.progress) * plan.period;
    }

    forcedinline void advanceEvolvingRandom (ModulatorRandom& generator, const EvolutionPlan& plan,
                                             const domain::RandomDistribution& distribution, GrainSourceState& s,
                                             double age, bool ageFinite, std::uint64_t wrapCount) noexcept
    {
        const bool linked = plan.linked;

        if (! s.started)
        {
            s.period = plan.period;
            s.started = true;

            if (ageFinite)
                s.lastTime = age;

            s.stepStart = s.lastTime;
            s.lastWrapCount = wrapCount;
            s.wasLinked = linked;
            drawLaneValues (generator, s.to, linked, distribution);
            s.current = s.from = s.to;
            s.settled = false;
        }

        if (linked && ! s.wasLinked)
        {
            s.from.fill (s.from[0]);
            s.to.fill (s.to[0]);
            s.settled = false;
        }

        s.wasLinked = linked;

        const double h = evolutionStep (plan, s, age, wrapCount, plan.period, plan.intervalStep);
        s.lastWrapCount = wrapCount;

        if (ageFinite)
            s.lastTime = age;

        if (std::isfinite (s.progress + h))
            s.progress += h;

        if ((float) s.progress >= 1.0f)
        {
            s.from = s.current;   // a new step starts from wherever the glide had got to
            drawLaneValues (generator, s.to, linked, distribution);
            s.progress = stepRemainder (s.progress);

            if (plan.wrapMode)
                s.period = std::max (1.0, s.lastTime - s.stepStart);

            s.stepStart = s.lastTime;
            s.settled = false;
        }

        // Without a glide the weight is 1 wherever the step is. Once current was made with
        // weight 1 from this step's values, another weight of 1 would make it again: a step
        // at or past the glide's end (x >= smooth gives a quotient of at least 1) keeps it.
        float w = 1.0f;

        if (plan.smooth > 0.0f)
        {
            double x = s.progress;

            if (plan.wrapMode)
                x = usablePeriod (s.period) ? (s.lastTime - s.stepStart) / s.period : 1.0;

            if (s.settled && x >= (double) plan.smooth)
                return;

            w = glideWeight (x, plan.smooth);
        }
        else if (s.settled)
        {
            return;
        }

        const auto from = LaneVector::load (s.from);
        (from + (LaneVector::load (s.to) - from) * LaneVector::filled (w)).store (s.current);
        s.settled = w == 1.0f;
    }
} // namespace

const std::array<TargetValueSource, EngineMath::numTargets>& targetValueSources() noexcept
{
    return targetValueTable;
}

SourceScope scopeOf (const ModulatorConfig& config) noexcept
{
    switch (config.kind)
    {
        case ModulatorKind::random:
            if (config.random.trigger == randomTriggerCyclic)
                return { ModulatorScope::global, true };

            // Any trigger other than "note" and "cyclic" counts as "grain".
            return { config.random.trigger == randomTriggerNote ? ModulatorScope::perNote : ModulatorScope::perGrain, false };

        case ModulatorKind::shape:
            // Any trigger other than "note" and "grain" counts as "off".
            if (config.shape.trigger == shapeTriggerNote)
                return { ModulatorScope::perNote, true };

            if (config.shape.trigger == shapeTriggerGrain)
                return { ModulatorScope::perGrain, true };

            return { ModulatorScope::global, true };

        case ModulatorKind::key:
        case ModulatorKind::velocity:
            return { ModulatorScope::perNote, false };

        case ModulatorKind::macroX:
        case ModulatorKind::macroY:
        case ModulatorKind::macro1:
        case ModulatorKind::macro2:
        default:
            return { ModulatorScope::global, false };
    }
}

bool evaluateGlobalSlot (ModulatorRandom& generator, const ModulatorConfig& config,
                         const ModulationEvent& event, SourceState& state, ModulatorOutput& out) noexcept
{
    if (config.bypassed && ! config.evolution.enabled
        && state.cycle.running && state.cycle.serial == config.restartCount)
        follow (state.cycle.lastTime, event.time);

    int made = evaluateEventKinds (generator, config, event, state.output, state.shape, allTargets);

    if (made < 0)
        made = evaluateCyclicRandom (generator, config, event, state.cycle, state.output) ? 1 : 0;

    copyOut (state.output, out);
    return made > 0;
}

bool evaluateNoteSlot (ModulatorRandom& generator, const ModulatorConfig& config,
                       const ModulationEvent& event, ModulatorState& state, ModulatorOutput& out) noexcept
{
    return evaluateNoteSlot (generator, config, event, state, out, allTargets);
}

bool evaluateNoteSlot (ModulatorRandom& generator, const ModulatorConfig& config,
                       const ModulationEvent& event, ModulatorState& state, ModulatorOutput& out,
                       const ModulationTargetMask& wanted) noexcept
{
    const bool made = evaluateNoteSlot (generator, config, event, state.output, state.shape, wanted);
    copyOut (state.output, out);
    return made;
}

bool evaluateNoteSlot (ModulatorRandom& generator, const ModulatorConfig& config,
                       const ModulationEvent& event, ModulatorOutput& output, ShapeState& shape,
                       const ModulationTargetMask& wanted) noexcept
{
    const int made = evaluateEventKinds (generator, config, event, output, shape, wanted);

    if (made < 0)
        output.reset();

    return made > 0;
}

bool evaluateShape (const ModulatorConfig& config, const ModulationEvent& event,
                    ShapeState& state, ModulatorOutput& out) noexcept
{
    const auto& shape = config.shape;
    const double now = std::isfinite (event.time) ? event.time : state.lastTime;

    if (state.serial != config.restartCount)
        state = ShapeState { 0.0, now, config.restartCount, false };

    const bool restart = (shape.trigger == shapeTriggerNote && event.kind == ModulationEvent::noteOn)
                      || (shape.trigger == shapeTriggerGrain && event.kind == ModulationEvent::grainStart)
                      || (shape.trigger != shapeTriggerNote && shape.trigger != shapeTriggerGrain && ! state.running);

    if (restart)
        state = ShapeState { 0.0, now, config.restartCount, true };

    if (! state.running)
    {
        out.reset();
        return false;
    }

    advancePhase (state.phase, state.lastTime, shape, event.time, event.bpm);

    const float position = EngineMath::offsetPhase (state.phase, shape.loop, shape.phase);
    out.single = true;
    out.value = unitOrZero (shape.curve.evaluate (position));
    out.phase = position;
    out.serial = config.restartCount;
    out.valid = true;
    return true;
}

bool evaluateCyclicRandom (ModulatorRandom& generator, const ModulatorConfig& config,
                           const ModulationEvent& event, CycleState& cycle, ModulatorOutput& out) noexcept
{
    const auto& random = config.random;

    if (cycle.serial != config.restartCount)
        cycle = CycleState {};

    if (! cycle.running)
    {
        refreshRandomSet (generator, cycle.to, random.linked, random.distribution);
        cycle.from = cycle.to;
        follow (cycle.lastTime, event.time);
        cycle.serial = config.restartCount;
        cycle.running = true;
        cycle.wasLinked = random.linked;
    }

    if (random.linked && ! cycle.wasLinked)
    {
        cycle.from.fill (cycle.from[0]);
        cycle.to.fill (cycle.to[0]);
    }

    cycle.wasLinked = random.linked;

    const double step = rateHz (random.sync, random.hz, random.division, event.bpm) * elapsed (event.time, cycle.lastTime);
    cycle.phase += step;
    follow (cycle.lastTime, event.time);

    if ((float) cycle.phase >= 1.0f)
    {
        cycle.from = cycle.to;
        refreshRandomSet (generator, cycle.to, random.linked, random.distribution);
        cycle.phase = stepRemainder (cycle.phase);
    }

    const float w = glideWeight (cycle.phase, random.smooth);

    out.single = random.linked;

    if (random.linked)
        out.value = cycle.from[0] + (cycle.to[0] - cycle.from[0]) * w;
    else
        for (size_t t = 0; t < (size_t) numTargets; ++t)
            out.values[t] = cycle.from[t] + (cycle.to[t] - cycle.from[t]) * w;

    out.phase = -1.0f;
    out.serial = config.restartCount;
    out.valid = true;
    return true;
}

double rateHz (bool sync, float hz, std::int32_t division, double bpm) noexcept
{
    if (sync)
    {
        const auto index = (size_t) std::clamp (division, 0, (std::int32_t) noteDivisions.size() - 1);
        return clampOrLow (bpm, 20.0, 300.0) / (60.0 * noteDivisions[index].beats);
    }

    return (double) clampOrLow (hz, 0.01f, 40.0f);
}

void advancePhase (double& phase, double& lastTime, const domain::ShapeSettings& shape,
                   double time, double bpm) noexcept
{
    if (! std::isfinite (phase))
        phase = 0.0;

    phase += rateHz (shape.sync, shape.hz, shape.division, bpm) * elapsed (time, lastTime);
    follow (lastTime, time);

    if (shape.loop == 0)
    {
        phase = std::min (1.0, phase);   // the shape holds its end
        return;
    }

    // Loop "on" for any mode other than "off" and "pingpong", as the phase offset reads it.
    const double period = shape.loop == 2 ? 2.0 : 1.0;

    if (! (phase >= 0.0 && phase < period))
        phase = EngineMath::wrapPhase (phase, period);
}

float sampleDistribution (const domain::RandomDistribution& distribution, float u) noexcept
{
    if (distribution.uniform)
        return u;

    const auto& cdf = distribution.cdf;
    const float x = clampOrLow (u, 0.0f, largestBelowOne);
    int lo = 0;
    int hi = domain::RandomDistribution::cdfSize - 1;

    while (lo + 1 < hi)
    {
        const int mid = (lo + hi) / 2;

        if (x >= cdf[(size_t) mid])
            lo = mid;
        else
            hi = mid;
    }

    const float width = cdf[(size_t) lo + 1] - cdf[(size_t) lo];
    const float f = width > 0.0f ? (x - cdf[(size_t) lo]) / width : 0.0f;
    return clampOrLow (((float) lo + f) / 512.0f, 0.0f, 1.0f);
}

void drawTargetValues (ModulatorRandom& generator, std::uint64_t drawCount,
                       const domain::RandomDistribution& distribution,
                       std::array<float, EngineMath::numTargets>& out) noexcept
{
    drawTargetValues (generator, drawCount, distribution, out, allTargets);
}

void drawTargetValues (ModulatorRandom& generator, std::uint64_t drawCount,
                       const domain::RandomDistribution& distribution,
                       std::array<float, EngineMath::numTargets>& out,
                       const ModulationTargetMask& wanted) noexcept
{
    // The 72 states are computed from the starting one independently, so the loop has no
    // chain of multiplies; the generator ends exactly where 72 single steps would leave it.
    const std::uint64_t start = generator.state;
    const bool uniform = distribution.uniform;
    const std::uint64_t drawWords[2] { wanted.words[0], wanted.words[1] & ((std::uint64_t { 1 } << (numTargetDraws - 64)) - 1) };
    const int wantedDraws = bitCount (drawWords[0]) + bitCount (drawWords[1]);

    const bool sparse = wantedDraws < numTargetDraws / 2;

    if (sparse)
    {
        // A grain's source wants a few targets: only their states, one jump each. Every value
        // starts at zero, the hashed ones too.
        zeroValues (out);

        for (size_t w = 0; w < 2; ++w)
        {
            for (auto bits = drawWords[w]; bits != 0; bits &= bits - 1)
            {
                const auto t = 64 * w + (size_t) std::countr_zero (bits);
                const std::uint64_t state = (start * drawJumps.multiplier[t] + drawJumps.increment[t]) & lcgMask;
                const float u = (float) ((double) (std::uint32_t) (state >> 16) * 0x1p-32);
                const float v = u < ModulatorRandom::maxDraw ? u : ModulatorRandom::maxDraw;
                out[t] = uniform ? v : sampleDistribution (distribution, v);
            }
        }
    }
    else
    {
   #if NALVO_LANES_SSE
        // Two states at a time. With 24-bit halves, start x multiplier mod 2^48 is
        // lo x lo + (lo x hi + hi x lo) x 2^24: three 32-bit products, each exact in 64 bits.
        // The top 32 bits become a double exactly (through the 2^52 bias), and scaling by 2^-32
        // then rounding to float is the scalar conversion.
        float* const draws = out.data();
        const __m128i startLow = _mm_set1_epi64x ((long long) (start & 0xFFFFFFu));
        const __m128i startHigh = _mm_set1_epi64x ((long long) (start >> 24));
        const __m128i mask = _mm_set1_epi64x ((long long) lcgMask);
        const __m128i bias = _mm_set1_epi64x (0x4330000000000000LL);
        const __m128d biasValue = _mm_set1_pd (0x1p52);
        const __m128d scale = _mm_set1_pd (0x1p-32);
        const __m128 top = _mm_set1_ps (ModulatorRandom::maxDraw);

        for (int t = 0; t < numTargetDraws; t += 4)
        {
            const auto lanePair = [&] (int k) noexcept
            {
                const __m128i mLow = _mm_load_si128 ((const __m128i*) (drawJumps.multiplierLow.data() + k));
                const __m128i mHigh = _mm_load_si128 ((const __m128i*) (drawJumps.multiplierHigh.data() + k));
                const __m128i cross = _mm_add_epi64 (_mm_mul_epu32 (startLow, mHigh), _mm_mul_epu32 (startHigh, mLow));
                __m128i state = _mm_add_epi64 (_mm_mul_epu32 (startLow, mLow), _mm_slli_epi64 (cross, 24));
                state = _mm_add_epi64 (state, _mm_load_si128 ((const __m128i*) (drawJumps.increment.data() + k)));
                const __m128i bits = _mm_srli_epi64 (_mm_and_si128 (state, mask), 16);
                const __m128d exact = _mm_sub_pd (_mm_castsi128_pd (_mm_or_si128 (bits, bias)), biasValue);
                return _mm_cvtpd_ps (_mm_mul_pd (exact, scale));
            };

            if (t + 4 <= numTargetDraws)
                _mm_storeu_ps (draws + t, _mm_min_ps (_mm_movelh_ps (lanePair (t), lanePair (t + 2)), top));
            else
                _mm_storel_pi ((__m64*) (draws + t), _mm_min_ps (lanePair (t), top));
        }

        // The raw draws are in place; only wanted targets of a shaped distribution are mapped.
        if (! uniform)
        {
            for (size_t w = 0; w < 2; ++w)
            {
                for (auto bits = drawWords[w]; bits != 0; bits &= bits - 1)
                {
                    const auto t = 64 * w + (size_t) std::countr_zero (bits);
                    out[t] = sampleDistribution (distribution, out[t]);
                }
            }
        }
   #else
    for (int t = 0; t < numTargetDraws; ++t)
    {
        const std::uint64_t state = (start * drawJumps.multiplier[(size_t) t] + drawJumps.increment[(size_t) t]) & lcgMask;
        const float u = (float) ((double) (std::uint32_t) (state >> 16) * 0x1p-32);
        const float v = u < ModulatorRandom::maxDraw ? u : ModulatorRandom::maxDraw;
        out[(size_t) t] = uniform || ! wanted.test (t) ? v : sampleDistribution (distribution, v);
    }
   #endif
    }

    generator.state = (start * drawJumps.multiplier[numTargetDraws - 1] + drawJumps.increment[numTargetDraws - 1]) & lcgMask;

    const std::uint64_t h = (drawCount + 1) * 0x9E3779B97F4A7C15ULL;
    static_assert (numTargetDraws >= 64);

    // Most sets want none of the hashed targets (effects are rarely routed per grain).
    if ((wanted.words[1] >> (numTargetDraws - 64)) == 0)
    {
        if (! sparse)
            std::fill (out.begin() + numTargetDraws, out.end(), 0.0f);

        return;
    }

    for (int t = numTargetDraws; t < numTargets; ++t)
    {
        if (! wanted.test (t))
        {
            out[(size_t) t] = 0.0f;
            continue;
        }

        const float v = (float) (mixHash (h ^ targetValueTable[(size_t) t].salt ^ generator.seed) >> 40) * 0x1p-24f;
        out[(size_t) t] = uniform ? v : sampleDistribution (distribution, v);
    }
}

void refreshRandomSet (ModulatorRandom& generator, std::array<float, EngineMath::numTargets>& out,
                       bool linked, const domain::RandomDistribution& distribution) noexcept
{
    const auto count = generator.drawCount++;

    if (linked)
        out.fill (sampleDistribution (distribution, generator.nextFloat()));
    else
        drawTargetValues (generator, count, distribution, out);
}

void drawLaneValues (ModulatorRandom& generator, std::array<float, numEvolutionLanes>& out,
                     bool linked, const domain::RandomDistribution& distribution) noexcept
{
    if (linked)
    {
        out.fill (sampleDistribution (distribution, generator.nextFloat()));
        return;
    }

    for (auto& lane : out)
        lane = sampleDistribution (distribution, generator.nextFloat());
}

EvolutionPlan planEvolution (const ModulatorConfig& config, double sampleRate, double bpm, double cachedPeriod) noexcept
{
    EvolutionPlan plan;
    plan.period = cachedPeriod > 0.0 ? cachedPeriod : periodSamples (config, sampleRate, bpm);
    plan.intervalStep = usablePeriod (plan.period) ? (double) evolutionInterval / plan.period : 0.0;
    plan.wrapsPerPass = (double) std::max (1, (int) config.evolution.wraps);
    plan.phaseOffset = EngineMath::phaseOffsetCycles (config.shape.phase);
    plan.restartCount = config.restartCount;
    plan.loop = config.shape.loop;
    plan.smooth = config.random.smooth;
    plan.wrapMode = config.evolution.advance == advanceWrap;
    plan.grainLength = config.evolution.grainLength;
    plan.bypassed = config.bypassed;
    plan.linked = config.random.linked;
    plan.rampCurve = isRisingRamp (config.shape.curve);

    if (! config.inUse || ! config.evolution.enabled)
        plan.kind = EvolutionKind::skipped;
    else if (config.kind == ModulatorKind::shape)
        plan.kind = EvolutionKind::shape;
    else if (config.kind == ModulatorKind::random)
        plan.kind = EvolutionKind::random;
    else
        plan.kind = EvolutionKind::other;

    if (plan.kind == EvolutionKind::skipped)
        plan.step = EvolutionStep::skipped;
    else if (plan.bypassed)
        plan.step = EvolutionStep::held;
    else if (plan.kind == EvolutionKind::shape)
        plan.step = plan.rampCurve && plan.loop == 1 ? EvolutionStep::loopingRamp : EvolutionStep::shape;
    else
        plan.step = plan.kind == EvolutionKind::random ? EvolutionStep::random : EvolutionStep::other;

    return plan;
}

void advanceEvolution (ModulatorRandom& generator, const ModulatorConfig& config,
                       GrainSourceState& state, double age, std::uint64_t wrapCount,
                       double grainLength, double sampleRate, double bpm, double cachedPeriod) noexcept
{
    const auto plan = planEvolution (config, sampleRate, bpm, cachedPeriod);
    const bool ageFinite = std::isfinite (age);

    if (config.kind == ModulatorKind::shape)
        advanceEvolvingShape (plan, config.shape.curve, state, age, ageFinite, wrapCount,
                              plan.grainLength ? grainPeriod (grainLength) : plan.period,
                              plan.grainLength ? 0.0 : plan.intervalStep);
    else if (config.kind == ModulatorKind::random)
        advanceEvolvingRandom (generator, plan, config.random.distribution, state, age, ageFinite, wrapCount);
}

namespace
{
    // What a grain's sources share in a step: its age and wrap count, and the period and plain
    // step of an evolution over its length.
    struct GrainStepInput
    {
        double age = 0.0;
        double lengthPeriod = 0.0;
        double lengthStep = 0.0;   // a 16-sample step over the grain's length, as evolutionStep would divide it
        std::uint64_t wrapCount = 0;
        bool ageFinite = true;
    };

    GrainStepInput stepInput (double age, std::uint64_t wrapCount, double grainLength) noexcept
    {
        GrainStepInput in;
        in.age = age;
        in.wrapCount = wrapCount;
        in.ageFinite = std::isfinite (age);
        in.lengthPeriod = grainPeriod (grainLength);
        in.lengthStep = usablePeriod (in.lengthPeriod) ? (double) evolutionInterval / in.lengthPeriod : 0.0;
        return in;
    }

    // One slot's source of one grain advanced, its offsets added to the grain's sum. Forced
    // inline into both loops: over a grain's slots, and over the grains of one slot, where the
    // step code is known beforehand (Known) and the switch folds away.
    template <int Known = -1>
    forcedinline void advanceGrainSlot (ModulatorRandom& generator, const ModulatorSlotBank& bank, size_t slot,
                                        const EvolutionPlan& plan, const EvolutionRouting& routing,
                                        GrainSourceState& s, const GrainStepInput& in, GrainEvolutionSum& sum) noexcept
    {
        const auto step = Known < 0 ? plan.step : (EvolutionStep) Known;

        if (step == EvolutionStep::skipped || s.serial != plan.restartCount)
            return;

        const double age = in.age;
        const auto wrapCount = in.wrapCount;

        if (step == EvolutionStep::held)
        {
            // The source's time is held: it resumes where it was.
            if (s.started)
            {
                s.stepStart += std::max (0.0, age - s.lastTime);
                s.lastTime = age;
                s.lastWrapCount = wrapCount;
            }

            return;
        }

        const LaneVector before = LaneVector::load (s.current);
        const bool wrapped = plan.wrapMode && s.started && wrapCount != s.lastWrapCount;
        const std::uint32_t canJump = routing.stepped | (wrapped ? routing.varying : 0u);
        const double period = plan.grainLength ? in.lengthPeriod : plan.period;
        const double intervalStep = plan.grainLength ? in.lengthStep : plan.intervalStep;

        switch (step)
        {
            case EvolutionStep::loopingRamp:
                advanceEvolvingShape<true> (plan, bank.slots[slot].config.shape.curve, s, age, in.ageFinite, wrapCount,
                                            period, intervalStep);
                break;

            case EvolutionStep::shape:
                advanceEvolvingShape (plan, bank.slots[slot].config.shape.curve, s, age, in.ageFinite, wrapCount,
                                      period, intervalStep);
                break;

            case EvolutionStep::random:
                advanceEvolvingRandom (generator, plan, bank.slots[slot].config.random.distribution, s, age,
                                       in.ageFinite, wrapCount);
                sum.drawFreeBefore = std::min (sum.drawFreeBefore, drawFreeBefore (plan, s));
                break;

            case EvolutionStep::other:
            case EvolutionStep::skipped:
            case EvolutionStep::held:
                break;
        }

        // offset = (1 - v when inverted, else v) x range + min on all four lanes at once; a lane
        // without a route has min and range 0 and adds 0 (the source's values are finite).
        const LaneVector v = LaneVector::load (s.current);
        const LaneVector offsets = (routing.flipBase + routing.flipSign * v) * routing.range + routing.min;
        offsets.store (s.laneOffsets);
        sum.lanes = sum.lanes + offsets;

        if (canJump != 0)
            sum.jumps |= canJump & notEqualMask (v, before);
    }

    // A random that holds between wraps: wrap mode, no glide, settled and no step due (a progress of
    // -0 would turn +0 at a step). Each of its steps adds the same offsets again, under a draw bound
    // of never.
    bool holdsBetweenWraps (const EvolutionPlan& plan, const GrainSourceState& s) noexcept
    {
        return plan.wrapMode && ! (plan.smooth > 0.0f) && s.settled && (float) s.progress < 1.0f
            && ! (s.progress == 0.0 && std::signbit (s.progress));
    }

    // Steps first..end - 1 of such a random.
    forcedinline void addHeldSteps (const EvolutionRouting& routing, GrainSourceState& s, double firstAge, int first, int end,
                                    GrainEvolutionSum* __restrict sums) noexcept
    {
        const auto offsets = (routing.flipBase + routing.flipSign * LaneVector::load (s.current)) * routing.range + routing.min;

        for (int k = first; k < end; ++k)
            sums[k].lanes = sums[k].lanes + offsets;

        s.lastTime = firstAge + (double) ((end - 1) * evolutionInterval);
        offsets.store (s.laneOffsets);
    }

    // A random's steps 1.. of a lane, as advanceSteadyRamp's: step 0 also left wasLinked at the
    // plan's linking. Returns the first step not made, where a new draw would be due (never, as
    // long as the lane's draw bound holds): the caller goes on from there step by step.
    forcedinline int advanceSteadyRandom (const EvolutionPlan& plan, const EvolutionRouting& routing, GrainSourceState& s,
                                          double firstAge, int steps, GrainEvolutionSum* __restrict sums) noexcept
    {
        if (holdsBetweenWraps (plan, s))
        {
            addHeldSteps (routing, s, firstAge, 1, steps, sums);
            return steps;
        }

        const double step = plan.wrapMode ? 0.0
                          : plan.intervalStep > 0.0 ? plan.intervalStep
                          : usablePeriod (plan.period) ? (double) evolutionInterval / plan.period : 0.0;
        const LaneVector flipBase = routing.flipBase, flipSign = routing.flipSign;
        const LaneVector range = routing.range, min = routing.min;
        const std::uint32_t stepped = routing.stepped;
        const float smooth = plan.smooth;
        const bool boundFromTime = ! plan.wrapMode && usablePeriod (plan.period);
        const LaneVector from = LaneVector::load (s.from);
        const LaneVector to = LaneVector::load (s.to);
        double progress = s.progress;
        LaneVector current = LaneVector::load (s.current);
        LaneVector offsets = LaneVector::load (s.laneOffsets);
        bool settled = s.settled;
        int k = 1;

        for (; k < steps; ++k)
        {
            const double age = firstAge + (double) (k * evolutionInterval);
            const double previous = progress;

            if (std::isfinite (progress + step))
                progress += step;

            if ((float) progress >= 1.0f)
            {
                // The state as of the step before, for the step by step path.
                progress = previous;
                break;
            }

            bool moves = ! settled;
            float w = 1.0f;

            if (smooth > 0.0f)
            {
                double x = progress;

                if (plan.wrapMode)
                    x = usablePeriod (s.period) ? (age - s.stepStart) / s.period : 1.0;

                moves = ! (settled && x >= (double) smooth);

                if (moves)
                    w = glideWeight (x, smooth);
            }

            const LaneVector before = current;

            if (moves)
            {
                current = from + (to - from) * LaneVector::filled (w);
                settled = w == 1.0f;
                offsets = (flipBase + flipSign * current) * range + min;
            }

            auto& sum = sums[k];
            const double bound = boundFromTime ? age + ((1.0 - 1.0e-6) - progress) * plan.period
                                               : ((float) progress < 1.0f ? std::numeric_limits<double>::infinity()
                                                                          : -std::numeric_limits<double>::infinity());
            sum.drawFreeBefore = std::min (sum.drawFreeBefore, bound);
            sum.lanes = sum.lanes + offsets;

            if (stepped != 0)
                sum.jumps |= stepped & notEqualMask (current, before);
        }

        s.progress = progress;
        s.lastTime = firstAge + (double) ((k - 1) * evolutionInterval);
        s.settled = settled;
        current.store (s.current);
        offsets.store (s.laneOffsets);
        return k;
    }

   #if NALVO_EVOLUTION_AVX2
    // The 16-sample step of a random's steps 1.. (see advanceSteadyRandom).
    double steadyRandomStep (const EvolutionPlan& plan) noexcept
    {
        return plan.wrapMode ? 0.0
             : plan.intervalStep > 0.0 ? plan.intervalStep
             : usablePeriod (plan.period) ? (double) evolutionInterval / plan.period : 0.0;
    }

    // Randoms of up to four lanes over their steps at once (from step 0 where that is a step as the
    // later ones, else from 1): advanceSteadyRandom's progress, glide weights and draw bounds in
    // double lanes, then each lane's values, offsets and sums in its four float lanes, to the same
    // bits. A lane stops before a step that would draw: made is its first step not made, from where
    // the caller goes on step by step.
    constexpr int maxRandomGroup = 4;

    struct RandomGroup
    {
        // All set for every lane before the kernel runs, and made by it.
        GrainSourceState* states[maxRandomGroup];
        const EvolutionRouting* routings[maxRandomGroup];
        GrainEvolutionSum* sums[maxRandomGroup];
        double firstAge[maxRandomGroup];
        double firstStep[maxRandomGroup];  // 0, or 1 where step 0 went through advanceGrainSlot
        double lastStep[maxRandomGroup];   // each lane's last step; -1 for a spare lane
        int made[maxRandomGroup];
        int steps = 0;                          // the most steps of its lanes
    };

    // GCC's vector types, four doubles in one AVX register where compiled for AVX2. (Lowered to
    // pairs of SSE2 registers, the kernel measured slower than one lane at a time: the baseline
    // path keeps that.)
   #pragma GCC diagnostic push
   #pragma GCC diagnostic ignored "-Wpsabi"   // never passed between functions of different targets
    using Double4 = double __attribute__ ((vector_size (32)));
    using Float4 = float __attribute__ ((vector_size (16)));
    using Mask4 = decltype (Double4 {} < Double4 {});

    // Gliding: the plan's smooth is above 0; wrapMode: the plan's. Each a constant, so that the
    // steps of a slot run without its tests.
    template <bool gliding, bool wrapMode>
    forcedinline void randomSteps (const EvolutionPlan& plan, RandomGroup& g) noexcept
    {
        constexpr double never = std::numeric_limits<double>::infinity();
        const double step = steadyRandomStep (plan);
        const double smooth = (double) plan.smooth;
        const bool boundFromTime = ! wrapMode && usablePeriod (plan.period);
        const double planPeriod = plan.period;
        const Mask4 magnitude = Mask4 {} + 0x7FFFFFFFFFFFFFFFLL;
        const Float4 zeroF {}, oneF = zeroF + 1.0f;
        Double4 progress, firstAge, stepStart, period, firstStep, lastStep;
        Mask4 settled, usable;
        int firstK = 1;
        // Each step's moves, draw bounds and glide weights of the lanes, from the steps across them.
        alignas (32) std::int64_t movesOf[GrainEvolutionLanes::maxSteps][maxRandomGroup];
        alignas (32) double boundOf[GrainEvolutionLanes::maxSteps][maxRandomGroup];
        alignas (16) float weightOf[GrainEvolutionLanes::maxSteps][maxRandomGroup];

        for (int j = 0; j < maxRandomGroup; ++j)
        {
            const auto& s = *g.states[j];
            progress[j] = s.progress;
            firstAge[j] = g.firstAge[j];
            stepStart[j] = s.stepStart;
            period[j] = s.period;
            firstStep[j] = g.firstStep[j];
            lastStep[j] = g.lastStep[j];
            firstK = g.firstStep[j] == 0.0 ? 0 : firstK;
            settled[j] = s.settled ? -1 : 0;
            usable[j] = usablePeriod (s.period) ? -1 : 0;
            g.made[j] = (int) g.lastStep[j] + 1;
        }

        // Randoms that hold between wraps need none of the steps across the lanes.
        if constexpr (wrapMode && ! gliding)
        {
            bool held = true;

            for (int j = 0; j < maxRandomGroup; ++j)
                held = held && (g.lastStep[j] < 0.0 || holdsBetweenWraps (plan, *g.states[j]));

            if (held)
            {
                for (int j = 0; j < maxRandomGroup; ++j)
                    if (g.lastStep[j] >= 0.0)
                        addHeldSteps (*g.routings[j], *g.states[j], g.firstAge[j], (int) g.firstStep[j], g.made[j], g.sums[j]);

                return;
            }
        }

        for (int k = firstK; k < g.steps; ++k)
        {
            const Double4 kd = Double4 {} + (double) k;
            Mask4 active = (kd >= firstStep) & (kd <= lastStep);
            const Double4 age = firstAge + (double) (k * evolutionInterval);
            const Double4 previous = progress;
            const Double4 sum = progress + step;
            const Mask4 finite = (Double4) ((Mask4) sum & magnitude) < never;
            progress = (active & finite) != 0 ? sum : progress;
            const Float4 progressF = __builtin_convertvector (progress, Float4);

            if (_mm_movemask_ps ((__m128) (progressF >= oneF)) != 0)
            {
                const Mask4 draws = active & __builtin_convertvector (progressF >= oneF, Mask4);

                // Rare: the state as of the step before, for the step by step path.
                progress = draws != 0 ? previous : progress;
                lastStep = draws != 0 ? Double4 {} - 1.0 : lastStep;
                active &= ~draws;

                for (int j = 0; j < maxRandomGroup; ++j)
                    if (draws[j] != 0)
                        g.made[j] = k;
            }

            Mask4 moves;
            Float4 w = oneF;

            if constexpr (gliding)
            {
                Double4 x = progress;

                if constexpr (wrapMode)
                    x = usable != 0 ? (age - stepStart) / period : Double4 {} + 1.0;

                moves = active & ~(settled & (x >= smooth));
                const Float4 q = __builtin_convertvector (x / smooth, Float4);
                const Float4 clamped = q >= zeroF ? (q > oneF ? oneF : q) : zeroF;
                w = (3.0f - 2.0f * clamped) * clamped * clamped;
                settled = moves != 0 ? __builtin_convertvector (w == oneF, Mask4) : settled;
            }
            else
            {
                moves = active & ~settled;
                settled |= moves;
            }

            Double4 bound;

            if (boundFromTime)
                bound = age + ((1.0 - 1.0e-6) - progress) * planPeriod;
            else
                bound = __builtin_convertvector (progressF < oneF, Mask4) != 0 ? Double4 {} + never : Double4 {} - never;

            std::memcpy (movesOf[k], &moves, sizeof (movesOf[k]));
            std::memcpy (boundOf[k], &bound, sizeof (boundOf[k]));
            std::memcpy (weightOf[k], &w, sizeof (weightOf[k]));
        }

        // Then each lane's values, offsets and sums over its steps, with its state at hand.
        for (int j = 0; j < maxRandomGroup; ++j)
        {
            if (g.lastStep[j] < 0.0)
                continue;

            auto& s = *g.states[j];
            const auto& routing = *g.routings[j];
            const __m128 flipBase = routing.flipBase.v, flipSign = routing.flipSign.v, range = routing.range.v, min = routing.min.v;
            const std::uint32_t stepped = routing.stepped;
            const __m128 from = _mm_loadu_ps (s.from.data());
            const __m128 diff = _mm_sub_ps (_mm_loadu_ps (s.to.data()), from);
            __m128 current = _mm_loadu_ps (s.current.data());
            // As advanceGrainSlot makes them from the values, under the routing of now.
            __m128 offsets = _mm_add_ps (_mm_mul_ps (_mm_add_ps (flipBase, _mm_mul_ps (flipSign, current)), range), min);
            auto* __restrict sums = g.sums[j];

            for (int k = (int) g.firstStep[j]; k < g.made[j]; ++k)
            {
                auto& out = sums[k];

                if (movesOf[k][j] != 0)
                {
                    const __m128 before = current;
                    current = _mm_add_ps (from, _mm_mul_ps (diff, _mm_set1_ps (weightOf[k][j])));
                    offsets = _mm_add_ps (_mm_mul_ps (_mm_add_ps (flipBase, _mm_mul_ps (flipSign, current)), range), min);

                    if (stepped != 0)
                        out.jumps |= stepped & (std::uint32_t) _mm_movemask_ps (_mm_cmpneq_ps (current, before));
                }

                out.drawFreeBefore = std::min (out.drawFreeBefore, boundOf[k][j]);
                out.lanes.v = _mm_add_ps (out.lanes.v, offsets);
            }

            s.progress = progress[j];
            s.lastTime = g.firstAge[j] + (double) ((g.made[j] - 1) * evolutionInterval);
            s.settled = settled[j] != 0;
            _mm_storeu_ps (s.current.data(), current);
            _mm_storeu_ps (s.laneOffsets.data(), offsets);
        }
    }

   #pragma GCC diagnostic pop

    // The kernel of the plan's glide and advance.
    NALVO_EVOLUTION_AVX2_TARGET void randomStepsAvx2 (const EvolutionPlan& plan, RandomGroup& g) noexcept
    {
        if (plan.smooth > 0.0f)
            plan.wrapMode ? randomSteps<true, true> (plan, g) : randomSteps<true, false> (plan, g);
        else
            plan.wrapMode ? randomSteps<false, true> (plan, g) : randomSteps<false, false> (plan, g);
    }
   #endif

    // Looping ramps of several lanes over their steps 1.. at once, in double lanes: the progress
    // sums, phases and ramp values of advanceSteadyRamp, to the same bits. A group holds up to
    // maxRampGroup lanes; lanes past their own steps keep their last progress.
    constexpr int maxRampGroup = 4;

    struct RampGroup
    {
        // All set for every lane before the kernel runs.
        alignas (32) double progress[maxRampGroup];
        alignas (32) double step[maxRampGroup];
        alignas (32) double firstStep[maxRampGroup];  // 0, or 1 where step 0 went through advanceGrainSlot
        alignas (32) double lastStep[maxRampGroup];   // each lane's last step, as a double
        double phaseOffset = 0.0;
        int firstK = 1;                                    // the first step of any of its lanes
        int steps = 0;                                     // the most steps of its lanes
        float values[maxRampGroup][GrainEvolutionLanes::maxSteps];   // each lane's steps, each written before it is read
    };

    // A phase offset by the plan's and wrapped into 0..1, as offsetPhaseCycles does for loop
    // mode 1, then read as the rising ramp (rampValue); none of these phases is NaN or infinite.
    // false where a lane's phase is beyond the exact range of the floor below: the group then
    // goes step by step.
   #if NALVO_LANES_SSE
    inline bool rampValuesSse2 (RampGroup& g) noexcept
    {
        const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd (1.0);
        const __m128d infinity = _mm_set1_pd (std::numeric_limits<double>::infinity());
        const __m128d magnitude = _mm_castsi128_pd (_mm_set1_epi64x (0x7FFFFFFFFFFFFFFFLL));
        const __m128d exactLimit = _mm_set1_pd (0x1p51);
        const __m128d shift = _mm_set1_pd (0x1p52);
        const __m128d offset = _mm_set1_pd (g.phaseOffset);
        const __m128 zeroF = _mm_setzero_ps(), oneF = _mm_set1_ps (1.0f);

        for (int half = 0; half < maxRampGroup; half += 2)
        {
            __m128d p = _mm_load_pd (g.progress + half);
            const __m128d step = _mm_load_pd (g.step + half);
            const __m128d firstStep = _mm_load_pd (g.firstStep + half);
            const __m128d lastStep = _mm_load_pd (g.lastStep + half);

            for (int k = g.firstK; k < g.steps; ++k)
            {
                const __m128d kd = _mm_set1_pd ((double) k);
                const __m128d moving = _mm_and_pd (_mm_cmpge_pd (kd, firstStep), _mm_cmple_pd (kd, lastStep));
                const __m128d sum = _mm_add_pd (p, step);
                const __m128d finite = _mm_and_pd (_mm_cmplt_pd (_mm_and_pd (sum, magnitude), infinity), moving);
                p = _mm_or_pd (_mm_and_pd (finite, sum), _mm_andnot_pd (finite, p));

                // A phase that is not finite reads as 0.
                const __m128d phase = _mm_and_pd (p, _mm_cmplt_pd (_mm_and_pd (p, magnitude), infinity));
                __m128d v = _mm_add_pd (phase, offset);

                if (_mm_movemask_pd (_mm_cmpnlt_pd (_mm_and_pd (v, magnitude), exactLimit)) != 0)
                    return false;

                // floor (v): v rounded to an integer by adding and taking away 2^52 with its sign
                // (exact below 2^51), less 1 where that rounded up; then v - floor (v), and + 1
                // where that is below 0. The floor is 0 only for v in 0..1, which is not wrapped,
                // so the sign of a zero floor never shows.
                const __m128d outside = _mm_or_pd (_mm_cmplt_pd (v, zero), _mm_cmpnlt_pd (v, one));
                const __m128d signedShift = _mm_or_pd (_mm_andnot_pd (magnitude, v), shift);
                const __m128d rounded = _mm_sub_pd (_mm_add_pd (v, signedShift), signedShift);
                const __m128d floored = _mm_sub_pd (rounded, _mm_and_pd (_mm_cmpgt_pd (rounded, v), one));
                __m128d r = _mm_sub_pd (v, _mm_mul_pd (floored, one));
                r = _mm_add_pd (r, _mm_and_pd (_mm_cmplt_pd (r, zero), one));
                v = _mm_or_pd (_mm_and_pd (outside, r), _mm_andnot_pd (outside, v));

                __m128 f = _mm_cvtpd_ps (v);
                f = _mm_andnot_ps (_mm_cmpge_ps (f, oneF), f);
                // rampValue: NaN to 0 (the maximum takes its second operand), clamped, + 0.
                f = _mm_add_ps (_mm_min_ps (_mm_max_ps (f, zeroF), oneF), zeroF);
                alignas (16) float out[4];
                _mm_store_ps (out, f);
                g.values[half][k] = out[0];
                g.values[half + 1][k] = out[1];
            }

            _mm_store_pd (g.progress + half, p);
        }

        return true;
    }
   #endif

   #if NALVO_EVOLUTION_AVX2
    NALVO_EVOLUTION_AVX2_TARGET bool rampValuesAvx2 (RampGroup& g) noexcept
    {
        const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd (1.0);
        const __m256d infinity = _mm256_set1_pd (std::numeric_limits<double>::infinity());
        const __m256d magnitude = _mm256_castsi256_pd (_mm256_set1_epi64x (0x7FFFFFFFFFFFFFFFLL));
        const __m256d offset = _mm256_set1_pd (g.phaseOffset);
        const __m128 zeroF = _mm_setzero_ps(), oneF = _mm_set1_ps (1.0f);
        __m256d p = _mm256_load_pd (g.progress);
        const __m256d step = _mm256_load_pd (g.step);
        const __m256d firstStep = _mm256_load_pd (g.firstStep);
        const __m256d lastStep = _mm256_load_pd (g.lastStep);

        for (int k = g.firstK; k < g.steps; ++k)
        {
            const __m256d kd = _mm256_set1_pd ((double) k);
            const __m256d moving = _mm256_and_pd (_mm256_cmp_pd (kd, firstStep, _CMP_GE_OQ), _mm256_cmp_pd (kd, lastStep, _CMP_LE_OQ));
            const __m256d sum = _mm256_add_pd (p, step);
            const __m256d finite = _mm256_and_pd (_mm256_cmp_pd (_mm256_and_pd (sum, magnitude), infinity, _CMP_LT_OQ), moving);
            p = _mm256_blendv_pd (p, sum, finite);

            const __m256d phase = _mm256_and_pd (p, _mm256_cmp_pd (_mm256_and_pd (p, magnitude), infinity, _CMP_LT_OQ));
            __m256d v = _mm256_add_pd (phase, offset);
            const __m256d outside = _mm256_or_pd (_mm256_cmp_pd (v, zero, _CMP_LT_OQ), _mm256_cmp_pd (v, one, _CMP_NLT_UQ));
            __m256d r = _mm256_sub_pd (v, _mm256_mul_pd (_mm256_floor_pd (v), one));
            r = _mm256_add_pd (r, _mm256_and_pd (_mm256_cmp_pd (r, zero, _CMP_LT_OQ), one));
            v = _mm256_blendv_pd (v, r, outside);

            __m128 f = _mm256_cvtpd_ps (v);
            f = _mm_andnot_ps (_mm_cmpge_ps (f, oneF), f);
            f = _mm_add_ps (_mm_min_ps (_mm_max_ps (f, zeroF), oneF), zeroF);
            alignas (16) float out[4];
            _mm_store_ps (out, f);

            for (int lane = 0; lane < maxRampGroup; ++lane)
                g.values[lane][k] = out[lane];
        }

        _mm256_store_pd (g.progress, p);
        return true;
    }
   #endif

    GrainEvolutionPath fastestEvolutionPath() noexcept
    {
       #if NALVO_EVOLUTION_AVX2
        if (cpuRunsAvx2())
            return GrainEvolutionPath::avx2;
       #endif
       #if NALVO_LANES_SSE
        return GrainEvolutionPath::sse2;
       #else
        return GrainEvolutionPath::scalar;
       #endif
    }

    GrainEvolutionPath selectedEvolutionPath = fastestEvolutionPath();

    bool rampValues (RampGroup& g) noexcept
    {
       #if NALVO_EVOLUTION_AVX2
        if (selectedEvolutionPath == GrainEvolutionPath::avx2)
            return rampValuesAvx2 (g);
       #endif
       #if NALVO_LANES_SSE
        if (selectedEvolutionPath == GrainEvolutionPath::sse2)
            return rampValuesSse2 (g);
       #endif
        return false;
    }

    // A looping ramp's offsets, sums and jumps of steps first.. from its values at them.
    forcedinline void addRampSteps (const EvolutionRouting& routing, GrainSourceState& s, const float* values,
                                    double firstAge, int first, int steps, GrainEvolutionSum* __restrict sums) noexcept
    {
        const LaneVector flipBase = routing.flipBase, flipSign = routing.flipSign;
        const LaneVector range = routing.range, min = routing.min;
        const std::uint32_t stepped = routing.stepped;
        LaneVector before = LaneVector::load (s.current);
        LaneVector offsets = LaneVector::load (s.laneOffsets);

        for (int k = first; k < steps; ++k)
        {
            const LaneVector v = LaneVector::filled (values[k]);
            offsets = (flipBase + flipSign * v) * range + min;
            auto& sum = sums[k];
            sum.lanes = sum.lanes + offsets;

            if (stepped != 0)
                sum.jumps |= stepped & notEqualMask (v, before);

            before = v;
        }

        s.lastTime = firstAge + (double) ((steps - 1) * evolutionInterval);
        before.store (s.current);
        offsets.store (s.laneOffsets);
    }

    // The 16-sample step of a looping ramp's steps 1.. (see advanceSteadyRamp below).
    double steadyRampStep (const EvolutionPlan& plan, const GrainStepInput& in) noexcept
    {
        const double period = plan.grainLength ? in.lengthPeriod : plan.period;
        const double intervalStep = plan.grainLength ? in.lengthStep : plan.intervalStep;
        return plan.wrapMode ? 0.0
             : intervalStep > 0.0 ? intervalStep
             : usablePeriod (period) ? (double) evolutionInterval / period : 0.0;
    }
    // A looping ramp's steps 1.. of a lane, each 16 samples after the one before with no wrap
    // between, after step 0 went through advanceGrainSlot: the same operations on the same values,
    // with what the steps share worked out once. Step 0 left the source started, its lastTime at
    // step 0's (finite) age and its lastWrapCount at the wrap count, so evolutionStep always takes
    // its 16-sample branch (nothing in wrap mode), no step counts as wrapped, and current holds
    // one value in its four lanes.
    forcedinline void advanceSteadyRamp (const EvolutionPlan& plan, const EvolutionRouting& routing, GrainSourceState& s,
                                         const GrainStepInput& in, double firstAge, int steps,
                                         GrainEvolutionSum* __restrict sums) noexcept
    {
        const double step = steadyRampStep (plan, in);
        float values[GrainEvolutionLanes::maxSteps];
        double progress = s.progress;

        for (int k = 1; k < steps; ++k)
        {
            if (std::isfinite (progress + step))
                progress += step;

            values[k] = rampValue (EngineMath::offsetPhaseCycles (progress, 1, plan.phaseOffset));
        }

        s.progress = progress;
        addRampSteps (routing, s, values, firstAge, 1, steps, sums);
    }
} // namespace

GrainEvolutionSum advanceGrainSources (std::array<ModulatorRandom, numModulatorSlots>& generators,
                                       const ModulatorSlotBank& bank,
                                       const std::array<EvolutionPlan, numModulatorSlots>& plans,
                                       const std::array<EvolutionRouting, numModulatorSlots>& routings,
                                       std::array<GrainSourceState, numModulatorSlots>& states,
                                       std::uint32_t mask, double age, std::uint64_t wrapCount,
                                       double grainLength) noexcept
{
    // Here rather than in the runtime so that the kinds' advance is inlined into the loop: every
    // evolving grain runs it for each of its sources every 16 samples. The plans hold what the
    // steps read of the settings; the slot's record is touched only for a curve or a new draw.
    GrainEvolutionSum sum;
    const auto in = stepInput (age, wrapCount, grainLength);

    for (; mask != 0; mask &= mask - 1)
    {
        const auto slot = (size_t) std::countr_zero (mask);

        // Restricted: the state is written through while the plan and routing are read, and
        // the compiler would otherwise reload them (and recompute every address) after each store.
        const EvolutionPlan* __restrict plan = plans.data() + slot;
        const EvolutionRouting* __restrict routing = routings.data() + slot;
        GrainSourceState* __restrict state = states.data() + slot;
        advanceGrainSlot (generators[slot], bank, slot, *plan, *routing, *state, in, sum);
    }

    return sum;
}

namespace
{
    // The lanes of one pass of advanceGrainLanes: few enough that their sums and states stay in the
    // first-level cache from one slot to the next.
    constexpr int passLanes = 16;

    // One slot's steps of the lanes first..end (end - first at most passLanes), as advanceGrainLanes
    // makes them.
    void advanceSlotLanes (std::array<ModulatorRandom, numModulatorSlots>& generators, const ModulatorSlotBank& bank,
                           const EvolutionPlan* __restrict plan, GrainEvolutionLanes& batch, size_t slot,
                           int first, int end) noexcept
    {
        const bool vectorLanes = selectedEvolutionPath != GrainEvolutionPath::scalar;
        const bool vectorRandoms = NALVO_EVOLUTION_AVX2 && selectedEvolutionPath == GrainEvolutionPath::avx2;
        // The slot's looping ramps and randoms whose later steps go across the lanes.
        std::array<std::uint8_t, passLanes> rampLanes, rampFirst, randomLanes, randomFirst;
        std::array<double, passLanes> rampSteps;
        int rampCount = 0, randomCount = 0;

        for (int i = first; i < end; ++i)
        {
            const auto& lane = batch.lanes[(size_t) i];

            if ((lane.mask & (1u << slot)) == 0 || lane.steps == 0)
                continue;

            const EvolutionRouting* __restrict routing = lane.routings->data() + slot;
            GrainSourceState* __restrict state = batch.states[slot].data() + i;
            auto in = stepInput (lane.firstAge, lane.wrapCount, lane.grainLength);
            auto* __restrict sums = batch.sums[(size_t) i].data();

            const auto run = [&] (auto known)
            {
                GrainSourceState s = *state;

                for (int k = 0; k < lane.steps; ++k)
                {
                    in.age = lane.firstAge + (double) (k * evolutionInterval);
                    advanceGrainSlot<decltype (known)::value> (generators[slot], bank, slot, *plan, *routing, s, in, sums[k]);
                }

                *state = s;
            };

            switch (plan->step)
            {
                case EvolutionStep::loopingRamp:
                {
                    // A source of another restart count is skipped at every step.
                    if (state->serial != plan->restartCount)
                        break;

                    // Step 0 too across the lanes where it is a step as the later ones: 16 samples
                    // after the last, with no wrap between.
                    const bool steady = state->started && state->lastWrapCount == lane.wrapCount
                                     && state->lastTime == lane.firstAge - (double) evolutionInterval;

                    if (! (vectorLanes && steady))
                        advanceGrainSlot<(int) EvolutionStep::loopingRamp> (generators[slot], bank, slot, *plan, *routing, *state,
                                                                             in, sums[0]);

                    // Its later steps across the lanes, in groups; or on its own.
                    if (vectorLanes && (steady || lane.steps > 1))
                    {
                        rampFirst[(size_t) rampCount] = steady ? 0 : 1;
                        rampLanes[(size_t) rampCount] = (std::uint8_t) i;
                        rampSteps[(size_t) rampCount++] = steadyRampStep (*plan, in);
                        break;
                    }

                    GrainSourceState s = *state;
                    advanceSteadyRamp (*plan, *routing, s, in, lane.firstAge, lane.steps, sums);
                    *state = s;
                    break;
                }
                case EvolutionStep::shape:       run (std::integral_constant<int, (int) EvolutionStep::shape> {}); break;
                case EvolutionStep::random:
                {
                    if (state->serial != plan->restartCount)
                        break;

                    constexpr int known = (int) EvolutionStep::random;

                    // Step 0 too across the lanes where it is a step as the later ones: 16 samples after
                    // the last, with no wrap and no change of linking between.
                    if (vectorRandoms && state->started && state->wasLinked == plan->linked && state->lastWrapCount == lane.wrapCount
                        && state->lastTime == lane.firstAge - (double) evolutionInterval)
                    {
                        randomFirst[(size_t) randomCount] = 0;
                        randomLanes[(size_t) randomCount++] = (std::uint8_t) i;
                        break;
                    }

                    GrainSourceState s = *state;
                    advanceGrainSlot<known> (generators[slot], bank, slot, *plan, *routing, s, in, sums[0]);

                    if (vectorRandoms && lane.steps > 1)
                    {
                        *state = s;
                        randomFirst[(size_t) randomCount] = 1;
                        randomLanes[(size_t) randomCount++] = (std::uint8_t) i;
                        break;
                    }

                    for (int k = advanceSteadyRandom (*plan, *routing, s, lane.firstAge, lane.steps, sums); k < lane.steps; ++k)
                    {
                        in.age = lane.firstAge + (double) (k * evolutionInterval);
                        advanceGrainSlot<known> (generators[slot], bank, slot, *plan, *routing, s, in, sums[k]);
                    }

                    *state = s;
                    break;
                }
                case EvolutionStep::held:        run (std::integral_constant<int, (int) EvolutionStep::held> {}); break;
                case EvolutionStep::other:       run (std::integral_constant<int, (int) EvolutionStep::other> {}); break;
                case EvolutionStep::skipped:     break;
            }
        }

        for (int at = 0; at < rampCount; at += maxRampGroup)
        {
            const int n = std::min (maxRampGroup, rampCount - at);
            RampGroup group;
            group.phaseOffset = plan->phaseOffset;

            for (int j = 0; j < maxRampGroup; ++j)
            {
                // A group's spare lanes repeat its first one.
                const auto i = (size_t) rampLanes[(size_t) (at + (j < n ? j : 0))];
                group.progress[j] = batch.states[slot][i].progress;
                group.step[j] = rampSteps[(size_t) (at + (j < n ? j : 0))];
                group.firstStep[j] = (double) rampFirst[(size_t) (at + (j < n ? j : 0))];
                group.lastStep[j] = (double) (batch.lanes[i].steps - 1);
                group.firstK = rampFirst[(size_t) (at + (j < n ? j : 0))] == 0 ? 0 : group.firstK;
                group.steps = std::max (group.steps, batch.lanes[i].steps);
            }

            const bool made = rampValues (group);

            for (int j = 0; j < n; ++j)
            {
                const auto i = (size_t) rampLanes[(size_t) (at + j)];
                const auto& lane = batch.lanes[i];
                auto& s = batch.states[slot][i];

                const int firstStep = rampFirst[(size_t) (at + j)];

                if (! made)
                {
                    auto in = stepInput (lane.firstAge, lane.wrapCount, lane.grainLength);

                    if (firstStep == 0)
                        advanceGrainSlot<(int) EvolutionStep::loopingRamp> (generators[slot], bank, slot, *plan,
                                                                             lane.routings->data()[slot], s, in, batch.sums[i][0]);

                    advanceSteadyRamp (*plan, lane.routings->data()[slot], s, in, lane.firstAge, lane.steps,
                                       batch.sums[i].data());
                    continue;
                }

                s.progress = group.progress[j];
                addRampSteps (lane.routings->data()[slot], s, group.values[j], lane.firstAge, firstStep, lane.steps,
                              batch.sums[i].data());
            }
        }

       #if NALVO_EVOLUTION_AVX2
        for (int at = 0; at < randomCount; at += maxRandomGroup)
        {
            const int n = std::min (maxRandomGroup, randomCount - at);
            RandomGroup group;

            for (int j = 0; j < maxRandomGroup; ++j)
            {
                // A group's spare lanes point at its first one and make no step.
                const auto i = (size_t) randomLanes[(size_t) (at + (j < n ? j : 0))];
                const auto& lane = batch.lanes[i];
                group.states[j] = batch.states[slot].data() + i;
                group.routings[j] = lane.routings->data() + slot;
                group.sums[j] = batch.sums[i].data();
                group.firstAge[j] = lane.firstAge;
                group.firstStep[j] = (double) randomFirst[(size_t) (at + (j < n ? j : 0))];
                group.lastStep[j] = j < n ? (double) (lane.steps - 1) : -1.0;
                group.steps = j < n ? std::max (group.steps, lane.steps) : group.steps;
            }

            randomStepsAvx2 (*plan, group);

            for (int j = 0; j < n; ++j)
            {
                const auto i = (size_t) randomLanes[(size_t) (at + j)];
                const auto& lane = batch.lanes[i];

                if (group.made[j] >= lane.steps)
                    continue;

                // A step that would draw: the rest one at a time, as the step by step path goes on.
                constexpr int known = (int) EvolutionStep::random;
                auto in = stepInput (lane.firstAge, lane.wrapCount, lane.grainLength);
                GrainSourceState s = *group.states[j];

                for (int k = group.made[j]; k < lane.steps; ++k)
                {
                    in.age = lane.firstAge + (double) (k * evolutionInterval);
                    advanceGrainSlot<known> (generators[slot], bank, slot, *plan, lane.routings->data()[slot], s, in,
                                             batch.sums[i][(size_t) k]);
                }

                *group.states[j] = s;
            }
        }
       #endif
    }
} // namespace

void advanceGrainLanes (std::array<ModulatorRandom, numModulatorSlots>& generators, const ModulatorSlotBank& bank,
                        const std::array<EvolutionPlan, numModulatorSlots>& plans, GrainEvolutionLanes& batch,
                        int firstLane) noexcept
{
    using Lanes = GrainEvolutionLanes;
    const int count = std::min (batch.count, Lanes::maxLanes);

    // A few lanes at a time, slot by slot, and for each grain all its steps of the slot in a row:
    // each step's sum still takes its sources in slot order, and a source's state stays at hand
    // from step to step.
    for (int first = std::max (firstLane, 0); first < count; first += passLanes)
    {
        const int end = std::min (first + passLanes, count);
        std::uint32_t slots = 0;

        for (int i = first; i < end; ++i)
        {
            // The bound of the lane's last evaluation holds for every later step without a wrap.
            auto& lane = batch.lanes[(size_t) i];
            int steps = std::clamp (lane.steps, 0, Lanes::maxSteps);

            while (steps > 0 && ! (lane.firstAge + (double) ((steps - 1) * evolutionInterval) < lane.drawFreeBefore))
                --steps;

            lane.steps = steps;

            for (int k = 0; k < steps; ++k)
                batch.sums[(size_t) i][(size_t) k] = {};

            if (steps > 0)
                slots |= lane.mask;
        }

        for (; slots != 0; slots &= slots - 1)
        {
            const auto slot = (size_t) std::countr_zero (slots);
            const EvolutionPlan* __restrict plan = plans.data() + slot;

            if (plan->step != EvolutionStep::skipped)
                advanceSlotLanes (generators, bank, plan, batch, slot, first, end);
        }
    }
}

GrainEvolutionPath getEvolutionPath() noexcept { return selectedEvolutionPath; }

bool evolutionPathAvailable (GrainEvolutionPath path) noexcept
{
    return path == GrainEvolutionPath::scalar || path == fastestEvolutionPath()
        || (path == GrainEvolutionPath::sse2 && NALVO_LANES_SSE);
}

void setEvolutionPath (GrainEvolutionPath path) noexcept
{
    if (evolutionPathAvailable (path))
        selectedEvolutionPath = path;
}

double periodSamples (const ModulatorConfig& config, double sampleRate, double bpm) noexcept
{
    if (! (sampleRate > 0.0 && std::isfinite (sampleRate)))
        return 0.0;

    const double hz = config.kind == ModulatorKind::shape
                        ? rateHz (config.shape.sync, config.shape.hz, config.shape.division, bpm)
                        : rateHz (config.random.sync, config.random.hz, config.random.division, bpm);

    return sampleRate / hz;
}
} // namespace nalvo::ModulatorKinds
