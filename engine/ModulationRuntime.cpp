/*
 * Turns the sources of a modulator bank into offsets for the engine's targets at three rates: per
 * block (globalOffsets), once at a grain's start (startGrain, then commitGrainStart) and during a
 * grain's life for evolution sources (initGrainState, then evaluateGrain or the batch made by
 * addGrainAhead). onBankChanged turns a bank into masks, route lists, draw plans and lane
 * routings; the evolution code reads those tables unchecked, so it must run for a new bank before
 * that bank's grains are evaluated. The outputs array holds the latest value of each slot and
 * feeds block offsets, display and activity events. The states array keeps a second copy that may
 * lag behind, and catchUpState settles it before either copy is used for new work.
 */
#include "engine/ModulationRuntime.h"

#include "engine/CpuFeatures.h"
#include "engine/GrainEngine.h"
#include "modulation/ModulationTargetCatalog.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

// The AVX2 draws are compiled into every x86-64 build through a function target attribute and
// picked at run time, so the module still runs on CPUs without it.
#if NALVO_LANES_SSE && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define NALVO_DRAWS_AVX2 1
 #define NALVO_DRAWS_AVX2_TARGET __attribute__ ((target ("avx2")))
#else
 // Without the AVX2 draws fastestDrawPath returns sse2, so drawPathAvailable reports avx2 as
 // missing and setDrawPath ignores a request for it.
 #define NALVO_DRAWS_AVX2 0
#endif

namespace nalvo
{
namespace
{
    using ModulationMasks::forEachSlot;
    using ModulationMasks::forEachTarget;
    // Both intervals are in seconds of the event clock. The first spaces the posts of cyclic
    // random sources and of evolving grains, the second is the least distance between two activity
    // events of one slot, whoever posts them.
    constexpr double displayInterval = 1.0 / 60.0;
    constexpr double activityInterval = 1.0 / 240.0;
    // Splits the random sources between two posters: evaluateGlobal posts those with this trigger
    // on all layers, commitGrainStart posts the others on the layer of the grain that started.
    constexpr std::int32_t randomTriggerCyclic = 2;
    constexpr std::int32_t advanceWrap = 1;
    constexpr float routeLimit = 1.0e6f;

    // Word 1 of a target mask holds targets 64..127.
    constexpr std::uint64_t word1Bit (int target) noexcept { return std::uint64_t { 1 } << (target - 64); }

    // The targets applied per grain at its start: 0..63 and the material selector.
    constexpr std::uint64_t grainTargetsWord1 = word1Bit (modulationTargets::materialSelector);

    // Route group of a grain-start target: 0 when no layer owns it, else 1 + its layer.
    constexpr int routeGroupOf (int target) noexcept { return 1 + std::max (modulationTargetSpecs[(size_t) target].layer, -1); }

    // The grain-start targets of route group 0: the fracture's four and the material selector.
    constexpr auto sharedGrainTargets = []
    {
        std::array<int, 5> targets {};
        size_t n = 0;

        // The count must come out at exactly five. A sixth match would index past the array, which
        // a constant expression may not do, and fewer than five return an all-zero array whose
        // last entry fails the static_assert below. A change to the target catalog that moves a
        // shared target therefore stops the build.
        for (int t = 0; t <= modulationTargets::materialSelector; ++t)
            if ((t < 64 || t == modulationTargets::materialSelector) && routeGroupOf (t) == 0)
                targets[n++] = t;

        return n == targets.size() ? targets : std::array<int, 5> {};
    }();

    static_assert (sharedGrainTargets[4] == modulationTargets::materialSelector);

    // The block-rate targets: filter 64..66, output balance and width 70, 71, effects 72..113.
    constexpr std::uint64_t blockTargetsWord1 = (word1Bit (64) | word1Bit (65) | word1Bit (66))
                                              | (((std::uint64_t { 1 } << (EngineMath::numTargets - 70)) - 1) << (70 - 64));

    // The fragment targets: the unified one (14) and each layer's (22 + 8 L).
    constexpr std::uint64_t fragmentTargetsWord0 = (std::uint64_t { 1 } << 14) | (std::uint64_t { 1 } << 22)
                                                 | (std::uint64_t { 1 } << 30) | (std::uint64_t { 1 } << 38)
                                                 | (std::uint64_t { 1 } << 46) | (std::uint64_t { 1 } << 54)
                                                 | (std::uint64_t { 1 } << 62);

    constexpr std::uint16_t bitOf (int slot) noexcept { return (std::uint16_t) (1u << slot); }

    constexpr int numTargetDraws = ModulatorKinds::numTargetDraws;

    // Jump t takes a set's starting state to the state of target t's draw (t + 1 steps).
    constexpr std::array<ModulatorRandom::Jump, numTargetDraws> makeTargetDrawJumps() noexcept
    {
        std::array<ModulatorRandom::Jump, numTargetDraws> jumps {};
        const auto step = ModulatorRandom::jumpOf (1);
        ModulatorRandom::Jump j;

        for (auto& jump : jumps)
        {
            // Composes the single step after the jump made so far: a (m x + c) + b is (a m) x + (a
            // c + b), so the multipliers multiply and the old increment goes through the step.
            // Both parts are computed from the old j before it is assigned.
            j = { (j.multiplier * step.multiplier) & ModulatorRandom::stateMask, step.from (j.increment) };
            jump = j;
        }

        return jumps;
    }

    constexpr auto targetDrawJumps = makeTargetDrawJumps();

    // Checks the chain of single steps against the generator's own jump over the same distance.
    // drawPerGrainSet moves the generator with this last entry, so an error here would shift the
    // later sets.
    static_assert (targetDrawJumps[numTargetDraws - 1].multiplier == ModulatorRandom::jumpOf (numTargetDraws).multiplier
                   && targetDrawJumps[numTargetDraws - 1].increment == ModulatorRandom::jumpOf (numTargetDraws).increment);

   #if NALVO_DRAWS_AVX2
    // Four draws of a sparse set at a time, as drawTargetValues makes two: with 24-bit halves,
    // start x multiplier mod 2^48 is lo x lo + (lo x hi + hi x lo) x 2^24, three 32-bit products
    // exact in 64 bits; the top 32 bits become a double exactly through the 2^52 bias, and scaling
    // by 2^-32 then rounding to float is the scalar conversion. Reads whole groups of four: the
    // plan's arrays have room for the last group.
    NALVO_DRAWS_AVX2_TARGET void drawSparseAvx2 (std::uint64_t start, const std::uint64_t* multiplierLow,
                                                 const std::uint64_t* multiplierHigh, const std::uint64_t* increments,
                                                 int count, float* draws) noexcept
    {
        const __m256i startLow = _mm256_set1_epi64x ((long long) (start & 0xFFFFFFu));
        const __m256i startHigh = _mm256_set1_epi64x ((long long) (start >> 24));
        const __m256i stateMask = _mm256_set1_epi64x ((long long) ModulatorRandom::stateMask);
        const __m256i bias = _mm256_set1_epi64x (0x4330000000000000LL);
        const __m256d biasValue = _mm256_set1_pd (0x1p52);
        const __m256d scale = _mm256_set1_pd (0x1p-32);
        const __m128 top = _mm_set1_ps (ModulatorRandom::maxDraw);

        for (int k = 0; k < count; k += 4)
        {
            const __m256i mLow = _mm256_loadu_si256 ((const __m256i*) (multiplierLow + k));
            const __m256i mHigh = _mm256_loadu_si256 ((const __m256i*) (multiplierHigh + k));
            // The multiply reads the low 32 bits of each 64-bit lane, which is why the factors
            // come as 24-bit halves. The product of the two high halves is left out because it is
            // a multiple of 2^48 and vanishes under the state mask.
            const __m256i cross = _mm256_add_epi64 (_mm256_mul_epu32 (startLow, mHigh), _mm256_mul_epu32 (startHigh, mLow));
            // The shift may push bits of cross out at the top of the lane. They lie above bit 47,
            // so the mask would have dropped them anyway.
            __m256i state = _mm256_add_epi64 (_mm256_mul_epu32 (startLow, mLow), _mm256_slli_epi64 (cross, 24));
            state = _mm256_add_epi64 (state, _mm256_loadu_si256 ((const __m256i*) (increments + k)));
            const __m256i bits = _mm256_srli_epi64 (_mm256_and_si256 (state, stateMask), 16);
            // A double at 2^52 has a spacing of 1, so bits placed in its low mantissa add their
            // integer value: for bits = 5 the pattern reads as 2^52 + 5, and subtracting 2^52
            // leaves exactly 5. AVX2 has no direct conversion from 64-bit integers to double.
            const __m256d exact = _mm256_sub_pd (_mm256_castsi256_pd (_mm256_or_si256 (bits, bias)), biasValue);
            // The largest input, 2^32 - 1, scales to just below 1 and would round to 1.0f as a
            // float; the minimum holds it at the generator's largest draw.
            _mm_storeu_ps (draws + k, _mm_min_ps (_mm256_cvtpd_ps (_mm256_mul_pd (exact, scale)), top));
        }
    }
   #endif

    ModulationRuntime::DrawPath fastestDrawPath() noexcept
    {
       #if NALVO_DRAWS_AVX2
        if (cpuRunsAvx2())
            return ModulationRuntime::DrawPath::avx2;
       #endif
        // This path is the plain loop in drawPerGrainSet, which is compiled into every build, so
        // it serves as the fallback.
        return ModulationRuntime::DrawPath::sse2;
    }

    // One setting for the whole process: setDrawPath on one runtime changes the path of them all.
    // The paths are meant to give the same draws, so a switch affects speed and not sound.
    ModulationRuntime::DrawPath selectedDrawPath = fastestDrawPath();

    // Plan numbers are never reused, so no output can hold the zeros of a plan it did not draw from.
    std::atomic<std::uint64_t> nextPlanNumber { 1 };

    bool isMacro (ModulatorKind kind) noexcept
    {
        return kind == ModulatorKind::macroX || kind == ModulatorKind::macroY
            || kind == ModulatorKind::macro1 || kind == ModulatorKind::macro2;
    }

    // Evolution sources do not count as live. They act through the states kept in each grain and
    // never through the start, block or fragment offsets, which all test this condition or a mask
    // built from it.
    bool isLive (const domain::ModulatorConfig& config) noexcept
    {
        return config.inUse && ! config.bypassed && ! config.evolution.enabled;
    }

    bool isBlockRateTarget (int target) noexcept
    {
        return modulationTargetSpecs[(size_t) target].stage == 1;
    }

    float finiteOrZero (float v) noexcept { return std::isfinite (v) ? v : 0.0f; }

    // NaN and infinities take the fallback, finite values are clamped: with a fallback of 0.5, 1.3
    // gives 1, -0.2 gives 0 and NaN gives 0.5.
    float unitOr (float v, float fallback) noexcept
    {
        return std::isfinite (v) ? std::clamp (v, 0.0f, 1.0f) : fallback;
    }

    // Copies an output; the 114 values only when they are the ones that count.
    void copyOutput (ModulatorOutput& to, const ModulatorOutput& from) noexcept
    {
        // A single output has one value for all targets, so the values array of the destination
        // keeps its old contents. Readers must go through valueFor or test the flag as
        // addRouteSums does; reading values directly would give leftovers.
        if (from.single)
        {
            to.serial = from.serial;
            to.valid = from.valid;
            to.single = true;
            to.value = from.value;
            to.phase = from.phase;
        }
        else
        {
            to = from;
        }
    }

    // A curve has a jump where two consecutive points share their x.
    bool curveSteps (const ShapeCurve& curve) noexcept
    {
        // The count is clamped before it is used as an index. Curves with no point or one point
        // have no pair to compare and report no jump.
        const int n = std::clamp (curve.count, 0, ShapeCurve::maxPoints);

        for (int i = 1; i < n; ++i)
            if (curve.points[(size_t) i].x == curve.points[(size_t) i - 1].x)
                return true;

        return false;
    }

    // Collects, for each lane of one layer, the slots whose route has some depth. Whether a source
    // is in use, bypassed or evolving is not looked at, so a set bit says that a route exists and
    // not that the source is currently heard.
    void findDisplayDrivers (const ModulatorSlotBank& bank, int layer, std::array<std::uint16_t, numEvolutionLanes>& drivers) noexcept
    {
        drivers.fill (0);

        for (int slot = 0; slot < numModulatorSlots; ++slot)
        {
            const auto& source = bank.slots[(size_t) slot];

            for (int lane = 0; lane < numEvolutionLanes; ++lane)
            {
                const int t = ModulationRuntime::laneTarget (layer, lane);
                const auto& range = source.ranges[(size_t) t];

                if (source.activeMask.test (t) && ! (range.min == 0.0f && range.max == 0.0f))
                    drivers[(size_t) lane] |= (std::uint16_t) (1u << slot);
            }
        }
    }
} // namespace

//==============================================================================
bool ModulationRuntime::drawPathAvailable (DrawPath path) noexcept
{
    return path == DrawPath::sse2 || (path == DrawPath::avx2 && fastestDrawPath() == DrawPath::avx2);
}

ModulationRuntime::DrawPath ModulationRuntime::getDrawPath() noexcept { return selectedDrawPath; }

void ModulationRuntime::setDrawPath (DrawPath path) noexcept
{
    // A request for a path this machine or build lacks leaves the current one in place. Callers
    // that need to know can compare getDrawPath afterwards.
    if (drawPathAvailable (path))
        selectedDrawPath = path;
}

ModulationRuntime::ModulationRuntime() noexcept
{
    // The generators are seeded here and not in reset(), so a reset clears outputs and clocks
    // while the random sequences run on from where they were.
    for (int slot = 0; slot < numModulatorSlots; ++slot)
        generators[(size_t) slot] = ModulatorRandom::forSlot (slot);

    reset();
}

void ModulationRuntime::reset() noexcept
{
    for (auto& o : outputs)
        o.reset();

    // With no bit set, the next grainDisplayOffsets clears all values of a slot's output instead
    // of just one layer's lanes. That is why the remembered layers need no reset of their own.
    displayFormSlots = 0;

    for (auto& s : states)
        s = SourceState {};

    // Outputs and states were both just cleared, so neither copy holds anything the other lacks.
    stateOutputsBehind = 0;

    displayValues.fill (SlotDisplayValue {});
    // Clearing is an operation of the queue's producer, so reset() belongs on the thread that
    // pushes the events.
    activityQueue.clear();
    // The due times must go back together with the clock. If one stood at 100 s and the clock
    // began again at 0, that source would post nothing for the first 100 seconds.
    nextDisplayTime = 0.0;
    nextGrainDisplayTime.fill (0.0);
    nextActivityTime.fill (0.0);
    blockOffsets.fill (0.0f);
}

//==============================================================================
ModulationRuntime::SlotMasks ModulationRuntime::computeMasks (const ModulatorSlotBank& bank) noexcept
{
    SlotMasks m;

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& config = bank.slots[(size_t) slot].config;
        const auto bit = bitOf (slot);
        const auto scope = ModulatorKinds::scopeOf (config);
        const bool live = isLive (config);

        if (live)
            m.live |= bit;

        // Holds the per-note and the per-grain sources alike. Code that tells them apart must test
        // the perGrain mask first, as startGrain does.
        if (live && scope.scope != ModulatorScope::global)
            m.liveScoped |= bit;

        // Set from the configuration alone, so a bypassed or unused slot can carry this bit. It
        // has to be combined with the live mask, or with perGrainMask after a start, before it
        // says that a source acts.
        if (scope.scope == ModulatorScope::perGrain)
            m.perGrain |= bit;

        // Bypassed sources stay on the clock so that their time follows it and they resume
        // without a jump.
        if (config.inUse && ! config.evolution.enabled && scope.clocked)
        {
            m.clocked |= bit;

            if (scope.scope == ModulatorScope::perNote)
                m.noteClocked |= bit;
        }

        if (isMacro (config.kind))
            m.macro |= bit;

        // Looks at routes and not at the state of the source, so routesBlockTargets may answer
        // true while globalOffsets still returns zeros, as with a bypassed source.
        if ((bank.slots[(size_t) slot].activeMask.words[1] & blockTargetsWord1) != 0)
            m.blockRouted |= bit;
    }

    return m;
}

ModulationRuntime::SlotMasks ModulationRuntime::masksFor (const ModulatorSlotBank& bank) const noexcept
{
    // A bank is recognised by its publish count. A count of 0 identifies nothing, so such a bank
    // never uses the stored masks. Either way the answer is the same and just the cost differs,
    // which lets a caller pass a bank that onBankChanged has not seen.
    if (bank.publishCount != 0 && bank.publishCount == preparedBankCount)
        return masks;

    return computeMasks (bank);
}

void ModulationRuntime::onBankChanged (const ModulatorSlotBank& bank) noexcept
{
    preparedBankCount = bank.publishCount;
    // A rate of 0 differs from any running sample rate, so the next evaluateGrain plans the
    // evolution sources again. Without this, plans made from the previous bank's settings would
    // stay in use until the sample rate or tempo changed.
    periodSampleRate = 0.0;
    masks = computeMasks (bank);
    rebuildEvolutionRouting (bank);
    rebuildGrainStartRoutes (bank);

    for (int layer = 0; layer < EngineMath::numLayers; ++layer)
        findDisplayDrivers (bank, layer, displayDrivers[(size_t) layer]);
}

void ModulationRuntime::rebuildGrainStartRoutes (const ModulatorSlotBank& bank) noexcept
{
    sparseDrawSlots = 0;

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& source = bank.slots[(size_t) slot];
        auto& list = grainStartRoutes[(size_t) slot];
        int count = 0;

        for (int group = 0; group < numRouteGroups; ++group)
        {
            // Routes are laid out by group, and within a group plain ones come before inverted
            // ones. With two plain and one inverted route in group 0 and three plain ones in group
            // 1, start is 0, 3, 6 and plainEnd is 2, 6 for these groups. addRouteSums can then run
            // two loops without testing a flag per route.
            list.start[(size_t) group] = count;

            for (const bool inverted : { false, true })
            {
                forEachTarget (source.activeMask.words[0], source.activeMask.words[1] & grainTargetsWord1, [&] (int t)
                {
                    const auto& range = source.ranges[(size_t) t];

                    // Stores the span instead of the maximum, so a contribution costs one multiply
                    // and one add. Masking word 1 beforehand keeps block-rate targets out of the
                    // list.
                    if (routeGroupOf (t) == group && source.invertedMask.test (t) == inverted)
                        list.routes[(size_t) count++] = { range.min, range.max - range.min, (std::uint8_t) t, inverted };
                });

                if (! inverted)
                    list.plainEnd[(size_t) group] = count;
            }
        }

        // The closing bound: addRouteSums takes the end of a group from the start of the next one,
        // and the last group has no other successor.
        list.start[numRouteGroups] = count;

        // The set as the per-target draw makes it for a sparse wanted mask.
        auto& plan = grainDrawPlans[(size_t) slot];
        // Density and character are drawn even when unrouted, as in the general path of
        // startGrain, because the note's memory keeps their values.
        auto wanted = source.activeMask;
        wanted.set (modulationTargets::density);
        wanted.set (modulationTargets::character);
        const std::uint64_t drawWords[2] { wanted.words[0], wanted.words[1] & ((std::uint64_t { 1 } << (numTargetDraws - 64)) - 1) };
        // A target at or above numTargetDraws has no entry in the jump table, so a set that wants
        // one cannot be made from a plan.
        const bool hashed = (wanted.words[1] >> (numTargetDraws - 64)) != 0;
        plan.count = plan.sharedCount = plan.routedCount = 0;
        // The number is taken before the plan is known to be usable. A rebuilt plan thus never
        // shares a number with the one it replaces, and outputs zeroed for the old plan are zeroed
        // again for the new.
        plan.number = nextPlanNumber.fetch_add (1, std::memory_order_relaxed);
        // Worth it only for sparse sets. From half of the draws upward the slot stays out of
        // sparseDrawSlots, and startGrain makes its set through evaluateNoteSlot.
        plan.usable = ! hashed && std::popcount (drawWords[0]) + std::popcount (drawWords[1]) < numTargetDraws / 2;

        if (! plan.usable)
            continue;

        const auto& config = source.config;

        // Limited to unlinked per-grain random sources, the one case where each target has a draw
        // of its own at every grain start. Other slots may have a usable plan here that is never
        // drawn from.
        if (ModulatorKinds::scopeOf (config).scope == ModulatorScope::perGrain && config.kind == ModulatorKind::random
            && ! config.random.linked)
            sparseDrawSlots |= bitOf (slot);

        const auto add = [&plan] (int t, float min, float span, bool inverted)
        {
            const auto k = (size_t) plan.count++;
            const auto& jump = targetDrawJumps[(size_t) t];
            plan.multiplier[k] = jump.multiplier;
            plan.increment[k] = jump.increment;
            // The 24-bit halves feed drawSparseAvx2; the whole multiplier above is for the scalar
            // loop. The two forms must stay in step, or the draw paths would give different
            // values.
            plan.multiplierLow[k] = jump.multiplier & 0xFFFFFFu;
            plan.multiplierHigh[k] = jump.multiplier >> 24;
            plan.min[k] = min;
            plan.span[k] = span;
            plan.inverted[k] = inverted;
            plan.target[k] = (std::uint8_t) t;
        };

        // In the order of the route list, so that group 0 comes first.
        for (int k = 0; k < list.start[numRouteGroups]; ++k)
        {
            const auto& route = list.routes[(size_t) k];
            add (route.target, route.min, route.span, route.inverted);
        }

        // The plan's first entries repeat the route list one for one, so the end of group 0 in the
        // list is also the end of the shared draws in the plan. Adding entries in another order
        // would break the deferred sums.
        plan.sharedCount = list.start[1];
        plan.routedCount = plan.count;
        const std::uint64_t routedWords[2] { source.activeMask.words[0], source.activeMask.words[1] & grainTargetsWord1 };
        // Wanted draws without a grain-start route, such as an unrouted density or a block-rate
        // target. They lie beyond routedCount, so they reach the output but are never summed into
        // the offsets.
        forEachTarget (drawWords[0] & ~routedWords[0], drawWords[1] & ~routedWords[1], [&] (int t) { add (t, 0.0f, 0.0f, false); });

        // Padding: draws made and never kept.
        for (auto k = (size_t) plan.count; k < (size_t) GrainDrawPlan::maxDraws; ++k)
            plan.multiplierLow[k] = plan.multiplierHigh[k] = plan.increment[k] = 0;

    }
}

void ModulationRuntime::rebuildEvolutionRouting (const ModulatorSlotBank& bank) noexcept
{
    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& source = bank.slots[(size_t) slot];
        const auto& config = source.config;

        // Emptied in all layers before the source is examined, so a slot skipped below keeps no
        // routes from the previous bank.
        for (auto& layer : evolutionRouting)
            layer[(size_t) slot] = EvolutionRouting {};

        if (! config.inUse || config.bypassed || ! config.evolution.enabled || source.activeMask.none())
            continue;

        // Marks sources whose value can jump within a grain: a random source without smoothing, or
        // a shape whose curve has two points at one x.
        const bool stepped = (config.kind == ModulatorKind::random && config.random.smooth == 0.0f)
                          || (config.kind == ModulatorKind::shape && curveSteps (config.shape.curve));

        for (int layer = 0; layer < EngineMath::numLayers; ++layer)
        {
            auto& routing = evolutionRouting[(size_t) layer][(size_t) slot];

            for (int lane = 0; lane < numEvolutionLanes; ++lane)
            {
                const int t = laneTarget (layer, lane);
                const auto laneBit = (std::uint8_t) (1u << lane);

                if (! source.activeMask.test (t))
                    continue;

                // Bounded far beyond any real depth, so no lane offset can overflow.
                const auto& range = source.ranges[(size_t) t];
                // The non-finite test comes first because clamping leaves NaN as it is. With both
                // ends inside the limit the span is at most 2e6 in size and stays finite.
                const float min = std::clamp (finiteOrZero (range.min), -routeLimit, routeLimit);
                const float max = std::clamp (finiteOrZero (range.max), -routeLimit, routeLimit);
                const float span = max - min;

                routing.routed |= laneBit;

                if (source.invertedMask.test (t))
                {
                    routing.inverted |= laneBit;
                    // Writes the flip as a base and a factor: 1 + (-1) x 0.25 is 0.75, the same 1
                    // - v that inverted grain-start routes use.
                    routing.flipBase.set (lane, 1.0f);
                    routing.flipSign.set (lane, -1.0f);
                }

                routing.min.set (lane, min);
                routing.range.set (lane, span);

                // A route from 0.3 to 0.3 has no span: it stays routed, since it still has an
                // offset to give, but it does not vary with the source and so cannot step either.
                if (span != 0.0f)
                {
                    routing.varying |= laneBit;

                    if (stepped)
                        routing.stepped |= laneBit;
                }
            }
        }
    }
}

void ModulationRuntime::invalidateStale (const ModulatorSlotBank& bank) noexcept
{
    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& config = bank.slots[(size_t) slot].config;
        auto& o = outputs[(size_t) slot];

        if (! config.inUse || o.serial != config.restartCount)
        {
            // Must come before the flag is cleared. A pending copy made later would carry the
            // invalid mark into the state along with the values.
            catchUpState (slot);
            o.valid = false;
        }
    }
}

// commitGrainStart writes just the output and sets a bit, which saves a second copy per grain.
// Whoever is about to evaluate a state, or to overwrite an output by another route, calls this
// first so that the state receives the committed output. It does nothing when the slot's bit is
// clear.
void ModulationRuntime::catchUpState (int slot) const noexcept
{
    const auto bit = bitOf (slot);

    if ((stateOutputsBehind & bit) == 0)
        return;

    stateOutputsBehind &= (std::uint16_t) ~bit;
    copyOutput (states[(size_t) slot].output, outputs[(size_t) slot]);
}

void ModulationRuntime::refreshDisplay (const ModulatorSlotBank& bank, int slot) noexcept
{
    if (! visualsEnabled)
        return;

    const auto& config = bank.slots[(size_t) slot].config;
    const auto& o = outputs[(size_t) slot];
    auto& shown = displayValues[(size_t) slot];
    // -1 means that no position is shown. Sources without a position get the same result by
    // another way, since their phase is itself -1.
    shown.position = config.inUse && ! config.bypassed && o.isCurrent (config.restartCount) ? o.phase : -1.0f;
    shown.serial = config.restartCount;
}

void ModulationRuntime::beginBlock (const ModulatorSlotBank& bank) noexcept
{
    const ModulationEvent tick;   // a clock tick at time 0, 44.1 kHz, 120 BPM, no note

    forEachSlot (masksFor (bank).macro, [&] (int slot)
    {
        catchUpState (slot);
        ModulatorKinds::evaluateGlobalSlot (generators[(size_t) slot], bank.slots[(size_t) slot].config, tick,
                                            states[(size_t) slot], writableOutput (slot));
    });

    // Every slot, so that a source whose restart count moved disappears from the display at once.
    if (visualsEnabled)
        for (int slot = 0; slot < numModulatorSlots; ++slot)
            refreshDisplay (bank, slot);
}

std::uint16_t ModulationRuntime::clockedMaskFor (const ModulatorSlotBank& bank) const noexcept
{
    return masksFor (bank).clocked;
}

bool ModulationRuntime::routesBlockTargets (const ModulatorSlotBank& bank) const noexcept
{
    return masksFor (bank).blockRouted != 0;
}

std::uint16_t ModulationRuntime::perGrainMaskFor (const ModulatorSlotBank& bank) const noexcept
{
    return masksFor (bank).perGrain;
}

std::uint16_t ModulationRuntime::noteClockedMaskFor (const ModulatorSlotBank& bank) const noexcept
{
    return masksFor (bank).noteClocked;
}

//==============================================================================
void ModulationRuntime::evaluateGlobal (const ModulatorSlotBank& bank, const ModulationEvent& event) noexcept
{
    // Outputs from before a restart are dropped first, so a slot that is not evaluated below
    // cannot go on showing or adding its old value.
    invalidateStale (bank);
    const auto m = masksFor (bank);

    forEachSlot (m.clocked, [&] (int slot)
    {
        catchUpState (slot);
        ModulatorKinds::evaluateGlobalSlot (generators[(size_t) slot], bank.slots[(size_t) slot].config, event,
                                            states[(size_t) slot], writableOutput (slot));
        refreshDisplay (bank, slot);
    });

    if (visualsEnabled && event.time >= nextDisplayTime)
    {
        // Counted from this event and not from the previous due time, so a pause in the clock is
        // followed by one post and not by a burst that catches up.
        nextDisplayTime = event.time + displayInterval;

        forEachSlot (m.live, [&] (int slot)
        {
            const auto& config = bank.slots[(size_t) slot].config;

            if (config.kind == ModulatorKind::random && config.random.trigger == randomTriggerCyclic)
                postActivity (bank, slot, -1, outputs[(size_t) slot], outputs[(size_t) slot], event.time);
        });
    }
}

bool ModulationRuntime::evaluateNoteSlot (const ModulatorSlotBank& bank, int slot, const ModulationEvent& event,
                                          ModulatorState& state) noexcept
{
    // Slots outside the bank report that nothing was evaluated, and the state is left alone.
    if (slot < 0 || slot >= numModulatorSlots)
        return false;

    return ModulatorKinds::evaluateNoteSlot (generators[(size_t) slot], bank.slots[(size_t) slot].config, event,
                                             state, state.output);
}

void ModulationRuntime::noteEvent (const ModulatorSlotBank& bank, const ModulationEvent& event, NoteVoice& voice) noexcept
{
    invalidateStale (bank);

    forEachSlot (masksFor (bank).liveScoped, [&] (int slot)
    {
        auto& own = voice.perNoteModulation[(size_t) slot];

        // The evaluation stands first in the condition, so a note-off still updates the note's own
        // instance. It then stops here, and the global copy keeps the values of the last trigger.
        if (! evaluateNoteSlot (bank, slot, event, own) || event.kind == ModulationEvent::noteOff)
            return;

        // The global instance follows the most recently triggered note.
        catchUpState (slot);
        copyOutput (writableOutput (slot), own.output);
        copyOutput (states[(size_t) slot].output, own.output);
        // The shape goes along with the output, so the global instance continues from the same
        // position as the note it follows.
        states[(size_t) slot].shape = own.shape;
        refreshDisplay (bank, slot);
    });
}

void ModulationRuntime::triggerKeySources (const ModulatorSlotBank& bank, const ModulationEvent& event) noexcept
{
    invalidateStale (bank);

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& config = bank.slots[(size_t) slot].config;

        // The bypass flag is not tested, so bypassed key and velocity sources are evaluated as
        // well.
        if (! config.inUse || (config.kind != ModulatorKind::key && config.kind != ModulatorKind::velocity))
            continue;

        catchUpState (slot);
        ModulatorKinds::evaluateGlobalSlot (generators[(size_t) slot], config, event, states[(size_t) slot],
                                            writableOutput (slot));
        refreshDisplay (bank, slot);
    }
}

//==============================================================================
// contribution() from the slot's route list: the same arithmetic. Restricted: the sums are
// floats like the values and routes, which the compiler would otherwise reload after every store.
inline void ModulationRuntime::addRouteSums (const GrainStartRoutes& list, int group, const ModulatorOutput& out, float* __restrict sums) noexcept
{
    // Each contribution is min + span x v: with min -0.2, span 0.6 and v 0.25, a plain route adds
    // -0.05 and an inverted one, which uses 0.75, adds 0.25. Single contributions that are not
    // finite count as 0, but the sum of finite ones may still overflow, so the callers run
    // finiteOrZero over the result.
    const GrainStartRoute* __restrict routes = list.routes.data();
    const float* __restrict values = out.values.data();
    const int plainEnd = list.plainEnd[(size_t) group];
    const int end = list.start[(size_t) group + 1];
    const bool single = out.single;
    const float value = out.value;

    for (int k = list.start[(size_t) group]; k < plainEnd; ++k)
    {
        const auto route = routes[k];
        const float c = route.min + route.span * (single ? value : values[route.target]);
        sums[route.target] += std::isfinite (c) ? c : 0.0f;
    }

    for (int k = plainEnd; k < end; ++k)
    {
        const auto route = routes[k];
        const float c = route.min + route.span * (1.0f - (single ? value : values[route.target]));
        sums[route.target] += std::isfinite (c) ? c : 0.0f;
    }
}

void ModulationRuntime::startGrain (const ModulatorSlotBank& bank, NoteVoice& voice, const ModulationEvent& event,
                                    GrainStartModulation& result) noexcept
{
    startGrain (bank, voice, event, result, false);
}

void ModulationRuntime::startGrainWithoutLayers (const ModulatorSlotBank& bank, NoteVoice& voice, const ModulationEvent& event,
                                                 GrainStartModulation& result) noexcept
{
    // Sums the targets no layer owns and leaves the others to addLayerOffsets, so a grain pays
    // just for the layer it plays on. With a bank that is not prepared, all sums are made at once
    // and none are pending.
    startGrain (bank, voice, event, result, true);
}

// Call it once for each layer needed: it adds to the offsets already there, so a second call for
// the same layer would double them. It reads the current route lists, so onBankChanged must not
// run between the grain's start and this call.
void ModulationRuntime::addLayerOffsets (int layer, GrainStartModulation& result) const noexcept
{
    // Without pending sums the layer's offsets are already final (zeros, or made finite).
    if (layer < 0 || layer >= EngineMath::numLayers || result.layerSumsPending == 0)
        return;

    // Slot after slot, as startGrain sums them.
    forEachSlot (result.layerSumsPending, [&] (int slot)
    {
        addRouteSums (grainStartRoutes[(size_t) slot], 1 + layer, result.outputs[(size_t) slot], result.offsets.data());
    });

    // A layer owns two targets in the low range and a run of eight from 16 upward. For layer 2
    // these are 4 and 5, then 32 to 39.
    for (const int t : { 2 * layer, 2 * layer + 1 })
        result.offsets[(size_t) t] = finiteOrZero (result.offsets[(size_t) t]);

    for (int t = 16 + 8 * layer; t < 24 + 8 * layer; ++t)
        result.offsets[(size_t) t] = finiteOrZero (result.offsets[(size_t) t]);
}

void ModulationRuntime::startGrain (const ModulatorSlotBank& bank, NoteVoice& voice, const ModulationEvent& event,
                                    GrainStartModulation& result, bool deferLayers) noexcept
{
    invalidateStale (bank);
    result.offsets.fill (0.0f);
    result.perGrainMask = 0;
    result.layerSumsPending = 0;
    result.currentSlots = 0;

    const bool prepared = bank.publishCount != 0 && bank.publishCount == preparedBankCount;
    const auto slotMasks = masksFor (bank);
    const auto live = slotMasks.live;
    result.perGrainSlots = slotMasks.perGrain;
    result.routesBlockTargets = slotMasks.blockRouted != 0;
    auto tick = event;
    // Global sources are handed a clock tick at the grain's time and not the grain start itself,
    // so they are brought up to this moment without seeing a trigger.
    tick.kind = ModulationEvent::clockTick;

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        auto& out = result.outputs[(size_t) slot];

        if ((live & bitOf (slot)) == 0)
        {
            // The result may be reused from an earlier grain. Marking the slot invalid keeps that
            // grain's values out of the fragment offsets and activity events.
            out.valid = false;
            continue;
        }

        const auto& source = bank.slots[(size_t) slot];
        const auto& config = source.config;
        // The order of the tests matters, because liveScoped contains the per-grain slots too.
        // Testing it first would take a per-grain source for a per-note one.
        const auto scope = (slotMasks.perGrain & bitOf (slot)) != 0   ? ModulatorScope::perGrain
                         : (slotMasks.liveScoped & bitOf (slot)) != 0 ? ModulatorScope::perNote
                                                                      : ModulatorScope::global;

        if (scope == ModulatorScope::global)
        {
            // Plan numbers start at 1, so 0 says that this output holds no plan's zeros. The
            // values are about to be written by other means, and the next sparse draw into them
            // must clear the array again.
            result.zeroOutsidePlan[(size_t) slot] = 0;
                catchUpState (slot);
            ModulatorKinds::evaluateGlobalSlot (generators[(size_t) slot], config, tick, states[(size_t) slot],
                                                writableOutput (slot));
            copyOutput (out, outputs[(size_t) slot]);
            refreshDisplay (bank, slot);
        }
        else
        {
            // The grain sees the note's instance moved to its start, without moving the note's own.
            // A per-grain random draws anew at every grain start, so its previous output is not needed.
            const auto& own = voice.perNoteModulation[(size_t) slot];

            // The plan belongs to the bank last given to onBankChanged, hence the test for a
            // prepared bank. Other event kinds take the general path, which can keep the note's
            // earlier output.
            if (prepared && (sparseDrawSlots & bitOf (slot)) != 0 && event.kind == ModulationEvent::grainStart)
            {
                // This call also adds the slot's contributions to the offsets, so the loop moves
                // on afterwards. Falling through to addRouteSums would count them twice.
                drawPerGrainSet (slot, config, out, result.zeroOutsidePlan[(size_t) slot], result.offsets.data(), deferLayers);
                result.perGrainMask |= bitOf (slot);
                result.currentSlots |= bitOf (slot);
                result.perGrainShapes[(size_t) slot] = own.shape;

                if (deferLayers)
                    result.layerSumsPending |= bitOf (slot);

                continue;
            }

            result.zeroOutsidePlan[(size_t) slot] = 0;

            if (scope == ModulatorScope::perGrain && config.kind == ModulatorKind::random)
                out.valid = false;
            else
                copyOutput (out, own.output);

            // Evaluated on a copy, which commitGrainStart later passes to the global instance by
            // way of perGrainShapes.
            ShapeState shape = own.shape;

            // Only routed targets need a value; density and character are also kept in the
            // note's grain memory, whatever their routing.
            auto wanted = source.activeMask;
            wanted.set (modulationTargets::density);
            wanted.set (modulationTargets::character);

            const bool made = ModulatorKinds::evaluateNoteSlot (generators[(size_t) slot], config, event, out, shape, wanted);

            if (scope == ModulatorScope::perGrain && made)
            {
                result.perGrainMask |= bitOf (slot);
                result.perGrainShapes[(size_t) slot] = shape;
            }
        }

        // Outputs that are unset or belong to an earlier restart add nothing, and their slot stays
        // out of currentSlots.
        if (! out.isCurrent (config.restartCount))
            continue;

        result.currentSlots |= bitOf (slot);

        if (prepared)
        {
            const auto& list = grainStartRoutes[(size_t) slot];

            // Deferring sums group 0 alone. The other groups are noted as pending for this slot,
            // and the two together must give the same offsets as the full loop.
            for (int group = 0; group < (deferLayers ? 1 : numRouteGroups); ++group)
                addRouteSums (list, group, out, result.offsets.data());

            if (deferLayers)
                result.layerSumsPending |= bitOf (slot);

            continue;
        }

        forEachTarget (source.activeMask.words[0], source.activeMask.words[1] & grainTargetsWord1, [&] (int t)
        {
            // The route lists describe another bank here, so the routes are read from the source
            // itself. The layers' targets are included, so nothing is left pending even when
            // deferral was asked for.
            result.offsets[(size_t) t] += contribution (source, t, out.valueFor (t));
        });
    }

    // Prepared and deferring, only the targets of route group 0 have sums yet.
    if (prepared && deferLayers)
    {
        for (const int t : sharedGrainTargets)
            result.offsets[(size_t) t] = finiteOrZero (result.offsets[(size_t) t]);

        return;
    }

    for (auto& o : result.offsets)
        o = finiteOrZero (o);
}

// What drawTargetValues makes of a sparse wanted mask, and the route sums of startGrain: the
// wanted draws alone, the same values, the same arithmetic, the same generator state.
void ModulationRuntime::drawPerGrainSet (int slot, const domain::ModulatorConfig& config, ModulatorOutput& out,
                                         std::uint64_t& zeroOutsidePlan, float* __restrict offsets, bool deferLayers) noexcept
{
    const auto& plan = grainDrawPlans[(size_t) slot];
    auto& generator = generators[(size_t) slot];

    // Every set starts with the draw a linked source would use.
    generator.nextBits();
    ++generator.drawCount;
    const std::uint64_t start = generator.state;
    // Moves over the whole set although few of its draws are made. The next set then starts where
    // it would after a full draw, so adding or removing a route does not shift the later random
    // values.
    generator.state = targetDrawJumps[numTargetDraws - 1].from (start);

    // Values outside the plan's targets stay the zeros of an earlier set of the same plan.
    if (zeroOutsidePlan != plan.number)
    {
        // Clearing the whole array is needed just once per plan and output, because later sets of
        // the same plan overwrite the same targets.
        out.values.fill (0.0f);
        zeroOutsidePlan = plan.number;
    }

    // One multiply per draw from the jump table, so the draws do not wait on each other.
    const int count = plan.count;
    const bool uniform = config.random.distribution.uniform;
    float* __restrict values = out.values.data();
    const std::uint8_t* __restrict targets = plan.target.data();
    const std::uint64_t* __restrict multipliers = plan.multiplier.data();
    const std::uint64_t* __restrict increments = plan.increment.data();

   #if NALVO_DRAWS_AVX2
    if (selectedDrawPath == DrawPath::avx2)
    {
        // The draws come in groups of four, so a count of 6 writes 8 entries. The buffer must have
        // room for that last group, as the plan's arrays do.
        alignas (16) float draws[GrainDrawPlan::maxDraws];
        drawSparseAvx2 (start, plan.multiplierLow.data(), plan.multiplierHigh.data(), increments, count, draws);

        if (! uniform)
            for (int k = 0; k < count; ++k)
                draws[k] = ModulatorKinds::sampleDistribution (config.random.distribution, draws[k]);

       #pragma GCC unroll 4
        // Kept apart from the drawing because the targets are scattered over the array. Entries
        // past count are padding and are not stored.
        for (int k = 0; k < count; ++k)
            values[targets[k]] = draws[k];
    }
    else
   #endif
    {
       #pragma GCC unroll 4
        for (int k = 0; k < count; ++k)
        {
            // Bits 16..47 of the state, whatever the product carried above them.
            const float v = ModulatorRandom::drawOf ((std::uint32_t) ((start * multipliers[k] + increments[k]) >> 16));
            values[targets[k]] = uniform ? v : ModulatorKinds::sampleDistribution (config.random.distribution, v);
        }
    }

    // contribution(): min + (max - min) x v, v taken as 1 - v on an inverted route; 0 when not finite.
    const int summed = deferLayers ? plan.sharedCount : plan.routedCount;

    // Reads the stored values back, so the distribution is already applied. The plan's first
    // entries are the routed ones, with group 0 leading, so the bound alone chooses which sums are
    // made.
    for (int k = 0; k < summed; ++k)
    {
        const float v = values[targets[k]];
        const float x = plan.inverted[(size_t) k] ? 1.0f - v : v;
        const float c = plan.min[(size_t) k] + plan.span[(size_t) k] * x;
        offsets[targets[k]] += std::isfinite (c) ? c : 0.0f;
    }

    // Set after the values: the output now counts by its array and carries the current restart
    // count, which is what isCurrent is asked about later. A random source has no position, hence
    // the phase of -1.
    out.single = false;
    out.phase = -1.0f;
    out.serial = config.restartCount;
    out.valid = true;
}

// Makes a started grain visible to the rest of the runtime: its per-grain outputs become the
// slots' latest outputs, which block offsets and display read. Kept apart from startGrain, which
// leaves the global instances of per-grain sources as they were.
void ModulationRuntime::commitGrainStart (const GrainStartModulation& result, const ModulatorSlotBank& bank,
                                          int layer, double time) noexcept
{
    forEachSlot (result.perGrainMask, [&] (int slot)
    {
        const auto& config = bank.slots[(size_t) slot].config;
        const auto& grainOutput = result.outputs[(size_t) slot];

        // The bank given here is tested again, so a source bypassed, removed or restarted since
        // the start does not get its old values back.
        if (! config.inUse || config.bypassed || ! grainOutput.isCurrent (config.restartCount))
            return;

        copyOutput (writableOutput (slot), grainOutput);
        // The state's own output is not written now; the bit makes catchUpState copy it when
        // someone needs it. If another grain commits first, the copy in between is saved.
        stateOutputsBehind |= bitOf (slot);
        states[(size_t) slot].shape = result.perGrainShapes[(size_t) slot];

        if (visualsEnabled)   // as refreshDisplay checks, without the call on every grain
            refreshDisplay (bank, slot);
    });

    if (! visualsEnabled)
        return;

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& config = bank.slots[(size_t) slot].config;

        // Hands over both the grain's output and the global one, because postActivity takes
        // block-rate targets from the second.
        if (isLive (config) && config.kind == ModulatorKind::random && config.random.trigger != randomTriggerCyclic)
            postActivity (bank, slot, layer, result.outputs[(size_t) slot], outputs[(size_t) slot], time);
    }
}

void ModulationRuntime::initGrainState (GrainVoice& grain, const ModulatorSlotBank& bank, int layer) noexcept
{
    grain.evolutionMask = 0;
    grain.pitchEvolves = false;
    // An out-of-range layer is moved to the nearest valid one, in the same way as in
    // evaluateGrain, so both use the same lane targets.
    const int l = std::clamp (layer, 0, EngineMath::numLayers - 1);

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& source = bank.slots[(size_t) slot];
        const auto& config = source.config;

        // Only evolution sources keep a state in the grain: every reader of it goes through the
        // grain's evolution mask, so the states of the other slots are left as they are. Those
        // sources gave their values to the start offsets.
        if (! config.inUse || config.bypassed || ! config.evolution.enabled)
            continue;

        auto& state = grain.perGrainModulation[(size_t) slot];
        state = GrainSourceState {};
        // Ties the state to the restart count at the grain's start. If the source is restarted
        // while the grain sounds, grainDisplayOffsets sees the difference and stops showing it.
        state.serial = config.restartCount;

        std::uint32_t routedLanes = 0;

        for (int lane = 0; lane < numEvolutionLanes; ++lane)
        {
            const int t = laneTarget (l, lane);

            if (! source.activeMask.test (t))
                continue;

            const auto& range = source.ranges[(size_t) t];

            // An evolution route without depth does nothing to the grain.
            if (range.min == 0.0f && range.max == 0.0f)
                continue;

            routedLanes |= 1u << lane;
        }

        if (routedLanes == 0)
            continue;

        // Set after the lanes were examined, so a source with no depth on this layer stays
        // inactive and costs nothing in later evaluations, which go by the mask.
        state.active = true;
        grain.evolutionMask |= bitOf (slot);

        constexpr std::uint32_t pitchLanes = (1u << 0) | (1u << 2);

        if ((routedLanes & pitchLanes) != 0)
            grain.pitchEvolves = true;
    }
}

GrainLaneOffsets ModulationRuntime::evaluateGrain (GrainVoice& grain, const ModulatorSlotBank& bank, int layer,
                                                   double age, double sampleRate, double bpm) noexcept
{
    // The plans are shared by all grains and depend on sample rate and tempo, so a change in
    // either rebuilds them for all slots. onBankChanged forces this too, by setting the rate to 0.
    if (sampleRate != periodSampleRate || bpm != periodBpm)
    {
        for (int slot = 0; slot < numModulatorSlots; ++slot)
            evolutionPlans[(size_t) slot] = ModulatorKinds::planEvolution (bank.slots[(size_t) slot].config, sampleRate, bpm, 0.0);

        periodSampleRate = sampleRate;
        periodBpm = bpm;
        // Grains keep this number next to their draw-free bound, which makes it possible to tell a
        // bound computed from older plans.
        ++planGeneration;
    }

    // Read without comparing publish counts, unlike the masks: the routing is that of the last
    // onBankChanged, so the bank passed in must be the same one.
    const auto& routings = evolutionRouting[(size_t) std::clamp (layer, 0, EngineMath::numLayers - 1)];
    // Grains without a nominal length are measured by their end age instead.
    const double length = grain.nominalLength > 0.0 ? grain.nominalLength : grain.endAge;
    const auto sum = ModulatorKinds::advanceGrainSources (generators, bank, evolutionPlans, routings, grain.perGrainModulation,
                                                          grain.evolutionMask, age, grain.wrapCount, length);

    grain.drawFreeBefore = sum.drawFreeBefore;
    grain.drawFreePlans = planGeneration;
    return laneOffsetsOf (sum);
}


bool ModulationRuntime::addGrainAhead (GrainEvolutionLanes& batch, int lane, const GrainVoice& grain, int layer,
                                       double firstAge, int steps, double sampleRate, double bpm) const noexcept
{
    // The draw bound holds only up to the next wrap: a wrap not yet evaluated may draw.
    if (lane < 0 || lane >= GrainEvolutionLanes::maxLanes || steps < 1 || ! std::isfinite (firstAge)
        || grain.wrapCount != grain.wrapsSeen || ! evaluationDrawsNothing (grain, firstAge, sampleRate, bpm))
        return false;

    // Nothing in the batch is touched before this point, so a refused grain leaves its lane as it
    // was and has to be evaluated by evaluateGrain.
    auto& l = batch.lanes[(size_t) lane];
    l.firstAge = firstAge;
    l.grainLength = grain.nominalLength > 0.0 ? grain.nominalLength : grain.endAge;
    l.drawFreeBefore = grain.drawFreeBefore;
    l.wrapCount = grain.wrapCount;
    // Points into this runtime's table and copies nothing. onBankChanged rewrites that table in
    // place, so a batch has to be evaluated and settled before the bank changes.
    l.routings = &evolutionRouting[(size_t) std::clamp (layer, 0, EngineMath::numLayers - 1)];
    l.mask = grain.evolutionMask;
    // May be fewer steps than were asked for; the caller has to go by the lane's own count.
    l.steps = std::min (steps, GrainEvolutionLanes::maxSteps);

    forEachSlot (l.mask, [&] (int slot)
    {
        // The batch works on copies and the grain keeps its states from before the first step.
        // settleGrainAhead depends on that when it has to repeat part of the steps.
        batch.states[(size_t) slot][(size_t) lane] = grain.perGrainModulation[(size_t) slot];
    });

    return true;
}

// Uses the plans as they stand: they are made in evaluateGrain, and this call does not check the
// sample rate or tempo.
void ModulationRuntime::evaluateGrainsAhead (GrainEvolutionLanes& batch, const ModulatorSlotBank& bank, int firstLane) noexcept
{
    ModulatorKinds::advanceGrainLanes (generators, bank, evolutionPlans, batch, firstLane);
}

void ModulationRuntime::settleGrainAhead (const GrainEvolutionLanes& batch, int lane, int taken, GrainVoice& grain,
                                          const ModulatorSlotBank& bank) noexcept
{
    const auto& l = batch.lanes[(size_t) lane];

    // No step was used, so the grain's untouched states are already right.
    if (taken <= 0)
        return;

    // The states in the batch belong to the end of all its steps, so they can be taken over only
    // when the grain used them all.
    if (taken >= l.steps)
    {
        forEachSlot (l.mask, [&] (int slot)
        {
            grain.perGrainModulation[(size_t) slot] = batch.states[(size_t) slot][(size_t) lane];
        });

        return;
    }

    // Rare (a wrap or a forced evaluation cut the steps short): the steps it took, once more on
    // its own states. They draw nothing, as when they were made ahead.
    for (int k = 0; k < taken; ++k)
    {
        // With three steps taken this runs at firstAge and at one and two modulation intervals
        // after it. Wrap count and length come from the lane and not from the grain, since the
        // grain may have wrapped since the batch was filled.
        const auto sum = ModulatorKinds::advanceGrainSources (generators, bank, evolutionPlans, *l.routings,
                                                              grain.perGrainModulation, l.mask,
                                                              l.firstAge + (double) (k * GrainVoice::modulationInterval),
                                                              l.wrapCount, l.grainLength);
        grain.drawFreeBefore = sum.drawFreeBefore;
    }

    grain.drawFreePlans = planGeneration;
}

std::uint32_t ModulationRuntime::grainDisplayOffsets (GrainVoice& grain, const ModulatorSlotBank& bank, int layer, double time) noexcept
{
    const int l = std::clamp (layer, 0, EngineMath::numLayers - 1);
    std::uint32_t shown = 0;

    forEachSlot (grain.evolutionMask, [&] (int slot)
    {
        const auto& config = bank.slots[(size_t) slot].config;
        const auto& s = grain.perGrainModulation[(size_t) slot];

        if (! s.active || ! config.inUse || config.bypassed || ! config.evolution.enabled
            || s.serial != config.restartCount)
            return;

        shown |= 1u << slot;
        // The output is overwritten directly below. A pending commit has to reach the state first,
        // or the state would later receive this grain's display values instead.
        catchUpState (slot);
        auto& o = outputs[(size_t) slot];
        const auto bit = bitOf (slot);

        // Only the layer's lane targets are not zero: where the output still holds that form,
        // clearing the lanes it was written for leaves no other value to clear.
        if ((displayFormSlots & bit) == 0 || ! displayFormReuse)
        {
            o.values.fill (0.0f);
            displayFormSlots |= bit;
        }
        else if (const int held = displayFormLayer[(size_t) slot]; held != l)
        {
            // Clears the lanes of the layer written last time. If layer 1 was shown before and
            // layer 3 is now, the targets of layer 1 would otherwise keep their old values next to
            // the new ones.
            for (int lane = 0; lane < numEvolutionLanes; ++lane)
                o.values[(size_t) laneTarget (held, lane)] = 0.0f;
        }

        displayFormLayer[(size_t) slot] = (std::int8_t) l;

        for (int lane = 0; lane < numEvolutionLanes; ++lane)
            o.values[(size_t) laneTarget (l, lane)] = s.current[(size_t) lane];

        o.serial = config.restartCount;
        o.valid = true;
        o.single = false;
        o.value = 0.0f;
        o.phase = config.kind == ModulatorKind::shape
                    ? EngineMath::offsetPhase (s.progress, config.shape.loop, config.shape.phase) : -1.0f;

        if (! visualsEnabled)
            return;

        // As refreshDisplay: the slot is in use, not bypassed, and its output was just made current.
        displayValues[(size_t) slot] = { o.phase, config.restartCount };

        // The due time belongs to the slot and not to the grain. When many grains share a source,
        // the first to arrive after the interval posts for them all.
        if (time >= nextGrainDisplayTime[(size_t) slot])
        {
            nextGrainDisplayTime[(size_t) slot] = time + displayInterval;
            postActivity (bank, slot, l, o, o, time);
        }
    });

    return shown;
}

const std::array<std::uint16_t, numEvolutionLanes>& ModulationRuntime::laneDisplayDrivers (const ModulatorSlotBank& bank, int layer) noexcept
{
    const int l = std::clamp (layer, 0, EngineMath::numLayers - 1);

    if (bank.publishCount != 0 && bank.publishCount == preparedBankCount)
        return displayDrivers[(size_t) l];

    // Shared scratch space: the returned reference is rewritten by the next call with a bank that
    // is not prepared, so the caller should finish with it before asking for another layer.
    auto& spare = displayDrivers.back();
    findDisplayDrivers (bank, l, spare);
    return spare;
}

//==============================================================================
const std::array<float, ModulationRuntime::numGlobalOffsets>& ModulationRuntime::globalOffsets (const ModulatorSlotBank& bank) noexcept
{
    // The result is a member that is refilled on each call, so the returned reference shows the
    // newest sums and should not be kept as a snapshot.
    blockOffsets.fill (0.0f);

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& source = bank.slots[(size_t) slot];
        const auto routes = source.activeMask.words[1] & blockTargetsWord1;

        if (routes == 0 || ! isLive (source.config) || ! outputs[(size_t) slot].isCurrent (source.config.restartCount))
            continue;

        // Per-note and per-grain sources count here with the latest note or committed grain, since
        // a block has just one value per target.
        const auto& out = outputs[(size_t) slot];

        forEachTarget (0, routes, [&] (int t)
        {
            blockOffsets[(size_t) modulationTargetSpecs[(size_t) t].blockSlot] += contribution (source, t, out.valueFor (t));
        });
    }

    for (auto& o : blockOffsets)
        o = finiteOrZero (o);

    return blockOffsets;
}

std::array<float, ModulationRuntime::numFragmentOffsets> ModulationRuntime::fragmentOffsets (const ModulatorSlotBank& bank,
                                                                                            const GrainStartModulation* grainOutputs) const noexcept
{
    std::array<float, numFragmentOffsets> result {};

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& source = bank.slots[(size_t) slot];
        const auto& config = source.config;
        const auto routes = source.activeMask.words[0] & fragmentTargetsWord0;

        if (routes == 0 || ! isLive (config))
            continue;

        // With a grain's outputs at hand, a per-grain source is read from that grain; without them
        // the last committed grain stands in. Other scopes always use the shared output.
        const bool own = grainOutputs != nullptr && ModulatorKinds::scopeOf (config).scope == ModulatorScope::perGrain;
        const auto& out = own ? grainOutputs->outputs[(size_t) slot] : outputs[(size_t) slot];

        if (! out.isCurrent (config.restartCount))
            continue;

        forEachTarget (routes, 0, [&] (int t)
        {
            // The unified target goes to entry 0 and each layer to the one after its number: 22
            // gives 1, 38 gives 1 + 16 / 8 = 3, and 62 gives 6.
            result[(size_t) (t == 14 ? 0 : 1 + (t - 22) / 8)] += contribution (source, t, out.valueFor (t));
        });
    }

    for (auto& o : result)
        o = finiteOrZero (o);

    return result;
}

NoteShapeValues ModulationRuntime::noteShapeValues (const ModulatorSlotBank& bank, NoteVoice& voice, float baseDensity,
                                                    float baseCharacter, double time, double bpm) noexcept
{
    NoteShapeValues result;
    const float base[2] { unitOr (baseDensity, 0.5f), unitOr (baseCharacter, 0.5f) };
    ModulationDisplayValues::Record* records[2] { &result.densityRecord, &result.characterRecord };
    float sums[2] {};

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& source = bank.slots[(size_t) slot];
        const auto& config = source.config;

        if (! config.inUse || config.evolution.enabled)
            continue;

        const auto scope = ModulatorKinds::scopeOf (config).scope;
        auto& memory = voice.noteTargetState[(size_t) slot];
        // Memory from before a restart does not count, so a per-grain source adds nothing to the
        // note until a grain has filled the memory again.
        const bool remembered = memory.running && memory.serial == config.restartCount;

        if (config.bypassed)
        {
            // No time passes for a bypassed per-grain shape, so it resumes without a jump.
            if (scope == ModulatorScope::perGrain && config.kind == ModulatorKind::shape && remembered)
                memory.shape.lastTime = time;

            continue;
        }

        const bool routes[2] { source.activeMask.test (modulationTargets::density), source.activeMask.test (modulationTargets::character) };

        if (! routes[0] && ! routes[1])
            continue;

        float v[2] {};

        if (scope == ModulatorScope::perGrain)
        {
            if (! remembered)
                continue;

            if (config.kind == ModulatorKind::shape)
            {
                const auto& shape = config.shape;
                // Moves the phase in the note's own memory up to this time, so the call changes
                // the voice. Asking again at the same time starts from the phase already reached.
                ModulatorKinds::advancePhase (memory.shape.phase, memory.shape.lastTime, shape, time, bpm);
                v[0] = v[1] = unitOr (shape.curve.evaluate (EngineMath::offsetPhase (memory.shape.phase, shape.loop, shape.phase)), 0.0f);
            }
            else
            {
                v[0] = memory.densityValue;
                v[1] = memory.characterValue;
            }
        }
        else
        {
            // The global instance may follow another, more recent note, so a per-note source is
            // read from the voice itself.
            const auto& out = scope == ModulatorScope::global ? outputs[(size_t) slot]
                                                              : voice.perNoteModulation[(size_t) slot].output;

            if (! out.isCurrent (config.restartCount))
                continue;

            v[0] = out.valueFor (modulationTargets::density);
            v[1] = out.valueFor (modulationTargets::character);
        }

        for (int i = 0; i < 2; ++i)
        {
            if (! routes[i])
                continue;

            // Stepping by i relies on the character target coming directly after density.
            const float c = contribution (source, modulationTargets::density + i, v[i]);
            sums[i] += c;
            records[i]->sourceMask |= bitOf (slot);
            records[i]->contribution[(size_t) slot] = c;   // offsetScale 1: already normalised
            records[i]->sourceRestartCount[(size_t) slot] = (std::int32_t) config.restartCount;
        }
    }

    // The sum is clamped once, after all sources are added: a base of 0.5 with offsets of 0.7 and
    // -0.4 gives 0.8, where clamping after each source would give 0.6. A sum that is not finite
    // falls back to the base.
    result.density = unitOr (base[0] + sums[0], base[0]);
    result.character = unitOr (base[1] + sums[1], base[1]);

    const float modulated[2] { result.density, result.character };

    for (int i = 0; i < 2; ++i)
    {
        auto& record = *records[i];

        if (record.sourceMask == 0)
        {
            record = ModulationDisplayValues::Record {};
            continue;
        }

        record.base = base[i];
        record.modulated = modulated[i];
    }

    return result;
}

//==============================================================================
void ModulationRuntime::postActivity (const ModulatorSlotBank& bank, int slot, int layer, const ModulatorOutput& output,
                                      const ModulatorOutput& globalOutput, double time) noexcept
{
    // The small tolerance lets an event through whose time falls short of the due time by rounding
    // alone.
    if (slot < 0 || slot >= numModulatorSlots || nextActivityTime[(size_t) slot] > time + 1.0e-12)
        return;

    const auto& source = bank.slots[(size_t) slot];
    const auto& config = source.config;

    if (! config.inUse || config.bypassed)
        return;

    // The event is a reused member, so the mask and values of the previous post must be cleared or
    // its targets would flash again.
    auto& event = scratchEvent;
    event.targetMask = ModulationTargetMask {};
    event.values.fill (0.0f);
    bool any = false;

    forEachTarget (source.activeMask.words[0], source.activeMask.words[1], [&] (int t)
    {
        if (t >= EngineMath::numTargets)
            return;

        const int owner = modulationTargetSpecs[(size_t) t].layer;

        // Targets owned by no layer pass for all grains. A grain on layer 2 posts its own targets
        // and the shared ones, and a layer of -1 posts them all.
        if (layer >= 0 && owner >= 0 && owner != layer)
            return;

        const auto& out = isBlockRateTarget (t) ? globalOutput : output;
        const auto& range = source.ranges[(size_t) t];
        const float u = std::max (std::abs (range.min), std::abs (range.max));

        // Written as a negated comparison so that NaN is refused along with 0. This also keeps the
        // division below from a zero divisor.
        if (! out.isCurrent (config.restartCount) || ! (u > 0.0f) || ! std::isfinite (u))
            return;

        event.targetMask.set (t);
        // Scaled by the larger range end: for a range of -0.5 to 0.25 the divisor is 0.5, so a
        // source at 0 shows -1 and a source at 1 shows 0.5.
        event.values[(size_t) t] = contribution (source, t, out.valueFor (t)) / u;
        any = true;
    });

    if (! any)
        return;

    // Advanced only when something is posted, so a call that finds no target does not hold back
    // the next one. An event the full queue drops still uses up the interval, and the editor
    // misses one flash.
    nextActivityTime[(size_t) slot] = time + activityInterval;
    event.time = time;
    event.layer = layer;
    event.slot = slot;
    event.serial = config.restartCount;
    activityQueue.push (event);
}

ModulationDisplayValues::Record ModulationRuntime::targetRecord (const ModulatorSlotBank& bank, int target, float base,
                                                                 float modulated, bool withSources) const noexcept
{
    ModulationDisplayValues::Record record;

    if (target < 0 || target >= EngineMath::numTargets)
        return record;

    if (withSources)
    {
        const float scale = modulationTargetSpecs[(size_t) target].range.offsetScale;

        for (int slot = 0; slot < numModulatorSlots; ++slot)
        {
            const auto& source = bank.slots[(size_t) slot];
            const auto& config = source.config;
            const auto& out = outputs[(size_t) slot];

            if (! isLive (config) || ! source.activeMask.test (target) || ! out.isCurrent (config.restartCount))
                continue;

            record.sourceMask |= bitOf (slot);
            record.sourceRestartCount[(size_t) slot] = (std::int32_t) config.restartCount;
            // Divided by the target's offset scale, so contributions to targets with different
            // units can be shown on one scale. noteShapeValues leaves this out because its two
            // targets have a scale of 1.
            record.contribution[(size_t) slot] = contribution (source, target, out.valueFor (target)) / scale;
        }
    }

    // Without an acting source the record stays empty, base and modulated value included. That
    // also holds when withSources is false, since no source is then looked at.
    if (record.sourceMask != 0)
    {
        record.base = base;
        record.modulated = modulated;
    }

    return record;
}
} // namespace nalvo
