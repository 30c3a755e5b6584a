/*
 * Checks that the fast ways of making modulation values give the same results as slower, plainer
 * ones: target draws, ramp curves, per-grain evolution, steps made ahead, and grain-start offsets.
 * Each test runs two computations from equal starting states and compares results, usually bit for
 * bit, along with generator states where draws are involved, since one extra or missing draw would
 * shift what follows. The plain side is either the reference code written out here or the
 * library's own general path, reached by splitting a ramp, by not preparing a runtime or by
 * stepping a single grain. Banks, ages and routes come from fixed seeds, so a failure repeats.
 * Tests that select a CPU path change a setting outside themselves and put it back at the end.
 */
#include "engine/GrainEngine.h"
#include "engine/ModulationRuntime.h"
#include "engine/ModulatorKinds.h"

#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace nalvo
{
namespace
{
    constexpr int numTargets = EngineMath::numTargets;

    // The per-target set as plain stepping makes it: 72 single draws, then 42 hashed values.
    std::array<float, numTargets> referenceTargetValues (ModulatorRandom& generator, std::uint64_t drawCount,
                                                         const domain::RandomDistribution& distribution)
    {
        std::array<float, numTargets> values {};

        // These values come one after another from the generator, so target t depends on the t
        // draws before it and the generator's state moves on by the whole run.
        for (int t = 0; t < ModulatorKinds::numTargetDraws; ++t)
            values[(size_t) t] = generator.nextFloat();

        // Adding one keeps the first set, with drawCount 0, from multiplying to zero, which would
        // leave just the salt and the seed in the hash.
        const std::uint64_t h = (drawCount + 1) * 0x9E3779B97F4A7C15ULL;

        for (int t = ModulatorKinds::numTargetDraws; t < numTargets; ++t)
        {
            // The remaining values are a hash of set number, salt and seed, finished with the
            // SplitMix64 mixing steps. They don't touch generator.state, so one of them can be
            // computed without the others and without moving the sequence.
            std::uint64_t z = h ^ ModulatorKinds::targetValueSources()[(size_t) t].salt ^ generator.seed;
            z ^= z >> 30;
            z *= 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            // Shifting by 40 leaves the top 24 bits, which a float holds exactly. The largest
            // result is (2^24 - 1) / 2^24, so the value stays below 1 with no rounding up.
            values[(size_t) t] = (float) (z >> 40) * 0x1p-24f;
        }

        // The distribution is applied after both kinds of value exist, so sequential and hashed
        // targets are shaped alike and the choice of distribution cannot change how many draws are
        // taken.
        for (auto& v : values)
            v = ModulatorKinds::sampleDistribution (distribution, v);

        return values;
    }

    domain::RandomDistribution skewedDistribution()
    {
        domain::RandomDistribution d;
        d.uniform = false;

        // The table is the square of its position: entry 256 holds 0.5 * 0.5 = 0.25. It rises
        // steadily but is far from the straight line of a uniform distribution, so skipping the
        // shaping would show.
        for (int k = 0; k < domain::RandomDistribution::cdfSize; ++k)
        {
            const float x = (float) k / 512.0f;
            d.cdf[(size_t) k] = x * x;
        }

        return d;
    }


    //==============================================================================
    // The per-grain evolution step as it was first written, one source after another, kept as
    // the reference the engine's step must match bit for bit.
    namespace reference
    {
        template <typename T>
        T clampOrLow (T value, T low, T high)
        {
            // The test is negated so that NaN, which fails every ordered comparison, ends up at
            // low instead of passing through.
            if (! (value >= low))
                return low;

            return value > high ? high : value;
        }

        double elapsed (double time, double lastTime)
        {
            // Time that stands still, runs backwards or isn't finite counts as no time at all, so
            // progress built from this cannot go down or become NaN.
            const double d = time - lastTime;
            return d > 0.0 && std::isfinite (d) ? d : 0.0;
        }

        // Keeps the part of a pass beyond the last whole one: 2.75 gives 0.75, so three late
        // periods lead to one draw and not three. The caller tests progress as a float, so a
        // double just under 1 can arrive here too. It must give 0, because keeping 0.99999999
        // would cause another draw at the next step.
        double stepRemainder (double progress)
        {
            if (progress < 1.0 || ! std::isfinite (progress))
                return 0.0;

            return progress - std::floor (progress);
        }

        // A smoothstep over the first part of the period, as long as smooth says. With x = 0.25
        // and smooth = 0.5, k is 0.5 and the weight is (3 - 1) * 0.25 = 0.5; from x = 0.5 on it
        // stays at 1. A smooth of zero, below zero or NaN means the target is taken at once.
        float glideWeight (double x, float smooth)
        {
            if (! (smooth > 0.0f))
                return 1.0f;

            const float k = clampOrLow ((float) (x / (double) smooth), 0.0f, 1.0f);
            return (3.0f - 2.0f * k) * k * k;
        }

        bool usablePeriod (double period) { return period > 0.0 && std::isfinite (period); }

        // Gives the fraction of a pass to add since the last evaluation. In wrap mode the period
        // is ignored: going from wrap 4 to wrap 6 with three wraps per pass adds 2/3. It reads
        // lastTime and lastWrapCount, so callers must update those afterwards.
        double step (const EvolutionPlan& plan, const GrainSourceState& s, double age, std::uint64_t wrapCount, double period)
        {
            // The counts are unsigned, so a count at or below the last one has to be caught before
            // subtracting, or the difference would become enormous.
            if (plan.wrapMode)
                return wrapCount > s.lastWrapCount ? (double) (wrapCount - s.lastWrapCount) / plan.wrapsPerPass : 0.0;

            // An unusable period adds nothing, which leaves the source standing where it is rather
            // than dividing by zero.
            return usablePeriod (period) ? elapsed (age, s.lastTime) / period : 0.0;
        }

        // Moves a shape along and puts its one curve value into all lanes. Progress keeps counting
        // past 1 here; looping, holding and ping-pong are applied by offsetPhaseCycles when the
        // position is read.
        void advanceShape (const EvolutionPlan& plan, const ShapeCurve& curve, GrainSourceState& s,
                           double age, std::uint64_t wrapCount, double period)
        {
            const bool ageFinite = std::isfinite (age);

            // The first evaluation takes over the current age and wrap count, so the step computed
            // below is zero. Without this, a source that starts late would jump by the time before
            // it started.
            if (! s.started)
            {
                if (ageFinite)
                    s.lastTime = age;

                s.lastWrapCount = wrapCount;
                s.started = true;
            }

            const double h = step (plan, s, age, wrapCount, period);

            // A sum that overflows is dropped and the last good progress stays, as a non-finite
            // progress could not recover.
            if (std::isfinite (s.progress + h))
                s.progress += h;

            // A non-finite age is not remembered, so the next finite age is measured from the last
            // usable one.
            if (ageFinite)
                s.lastTime = age;

            s.lastWrapCount = wrapCount;
            const float position = EngineMath::offsetPhaseCycles (s.progress, plan.loop, plan.phaseOffset);
            s.current.fill (clampOrLow (curve.evaluate (position), 0.0f, 1.0f));
        }

        // Moves a random source along: it glides from the values in from to those in to, and draws
        // a new set in to when a pass is complete. The generator is shared by the slot's grains,
        // so the moment of a draw decides which grain gets which values.
        void advanceRandom (ModulatorRandom& generator, const EvolutionPlan& plan,
                            const domain::RandomDistribution& distribution, GrainSourceState& s,
                            double age, std::uint64_t wrapCount)
        {
            const bool ageFinite = std::isfinite (age);
            const bool linked = plan.linked;

            if (! s.started)
            {
                // In wrap mode this planned period is just the glide length for the first step,
                // until the time between two draws has been measured.
                s.period = plan.period;
                s.started = true;

                if (ageFinite)
                    s.lastTime = age;

                s.stepStart = s.lastTime;
                s.lastWrapCount = wrapCount;
                s.wasLinked = linked;
                ModulatorKinds::drawLaneValues (generator, s.to, linked, distribution);
                // With from and to equal, the source holds its first values until the second draw
                // gives it somewhere to glide.
                s.current = s.from = s.to;
            }

            // When linking is switched on mid-glide, both ends collapse to lane 0, so the lanes
            // move together from this evaluation instead of from the next draw. Switching it off
            // needs no such step: the lanes stay equal until separate values are drawn.
            if (linked && ! s.wasLinked)
            {
                s.from.fill (s.from[0]);
                s.to.fill (s.to[0]);
            }

            s.wasLinked = linked;
            // The step is taken before lastWrapCount and lastTime are overwritten below;
            // afterwards the differences it measures would be zero.
            const double h = step (plan, s, age, wrapCount, plan.period);
            s.lastWrapCount = wrapCount;

            if (ageFinite)
                s.lastTime = age;

            if (std::isfinite (s.progress + h))
                s.progress += h;

            // The comparison is in float, so a double such as 0.99999999 already counts as a full
            // pass. Comparing in double would put that draw one evaluation later.
            if ((float) s.progress >= 1.0f)
            {
                // The new glide starts from the value last given out, which may lie short of the
                // old target. Starting from the old target would make the output jump.
                s.from = s.current;
                ModulatorKinds::drawLaneValues (generator, s.to, linked, distribution);
                s.progress = stepRemainder (s.progress);

                // How long the coming wraps will take isn't known, so the time the last pass took
                // stands in for it. A draw at age 1000 and the next at 4000 give a glide period of
                // 3000; the lower limit of 1 avoids dividing by zero.
                if (plan.wrapMode)
                    s.period = std::max (1.0, s.lastTime - s.stepStart);

                s.stepStart = s.lastTime;
            }

            double x = s.progress;

            // Wraps come in lumps, so in wrap mode the glide follows time since the last draw
            // rather than progress. That can run past 1 when the next wrap is late, and the clamp
            // in glideWeight then holds the value.
            if (plan.wrapMode)
                x = usablePeriod (s.period) ? (s.lastTime - s.stepStart) / s.period : 1.0;

            const float w = glideWeight (x, plan.smooth);

            // The comparisons are on bits, so the form of this sum matters: an equal formula in
            // algebra, such as from * (1 - w) + to * w, can round differently.
            for (size_t k = 0; k < numEvolutionLanes; ++k)
                s.current[k] = s.from[k] + (s.to[k] - s.from[k]) * w;
        }

        // Evaluates a grain's sources in rising slot order and sums their offsets per lane. The
        // order is part of the result, because float addition rounds differently when the terms
        // are regrouped. Bit k of the returned jumps is set when lane k changed abruptly.
        GrainEvolutionSum advanceGrainSources (std::array<ModulatorRandom, numModulatorSlots>& generators,
                                               const ModulatorSlotBank& bank,
                                               const std::array<EvolutionPlan, numModulatorSlots>& plans,
                                               const std::array<EvolutionRouting, numModulatorSlots>& routings,
                                               std::array<GrainSourceState, numModulatorSlots>& states,
                                               std::uint32_t mask, double age, std::uint64_t wrapCount, double grainLength)
        {
            std::array<float, numEvolutionLanes> lanes {};
            std::uint32_t jumps = 0;
            // A grain shorter than one sample counts as one. A length that isn't finite becomes 0,
            // which usablePeriod turns down, so shapes over the grain stand still.
            const double lengthPeriod = std::isfinite (grainLength) ? std::max (grainLength, 1.0) : 0.0;

            for (int slot = 0; slot < numModulatorSlots; ++slot)
            {
                if ((mask & (1u << slot)) == 0)
                    continue;

                const auto& plan = plans[(size_t) slot];
                auto& s = states[(size_t) slot];

                // A state whose serial differs from the plan's restart count belongs to a run
                // before the restart. It is left untouched and adds nothing to the sum.
                if (plan.kind == EvolutionKind::skipped || s.serial != plan.restartCount)
                    continue;

                if (plan.bypassed)
                {
                    // A bypassed source adds nothing and is frozen, not reset. The start of its
                    // step moves along with time: with stepStart 100, lastTime 300 and age 500
                    // they become 300 and 500, so 200 samples of glide have still passed when it
                    // resumes. Taking over the wrap count keeps wraps during the bypass from
                    // counting.
                    if (s.started)
                    {
                        s.stepStart += std::max (0.0, age - s.lastTime);
                        s.lastTime = age;
                        s.lastWrapCount = wrapCount;
                    }

                    continue;
                }

                const auto before = s.current;
                // This must be read before the advance, which overwrites lastWrapCount. A source
                // that hasn't started has no earlier count to compare with.
                const bool wrapped = plan.wrapMode && s.started && wrapCount != s.lastWrapCount;
                const auto& config = bank.slots[(size_t) slot].config;

                // A source of another kind has no branch here: its lanes keep the values they
                // hold, and the routing below still turns them into offsets.
                if (plan.kind == EvolutionKind::shape)
                    advanceShape (plan, config.shape.curve, s, age, wrapCount, plan.grainLength ? lengthPeriod : plan.period);
                else if (plan.kind == EvolutionKind::random)
                    advanceRandom (generators[(size_t) slot], plan, config.random.distribution, s, age, wrapCount);

                std::array<float, numEvolutionLanes> routingMin {}, range {}, flipBase {}, flipSign {};
                const auto& routing = routings[(size_t) slot];
                routing.min.store (routingMin);
                routing.range.store (range);
                routing.flipBase.store (flipBase);
                routing.flipSign.store (flipSign);
                // Lanes marked stepped may jump at any evaluation. The other varying lanes may do
                // so just at a wrap, since between wraps their change is meant to be smooth.
                const std::uint32_t canJump = routing.stepped | (wrapped ? routing.varying : 0u);

                for (size_t k = 0; k < numEvolutionLanes; ++k)
                {
                    const float v = s.current[k];
                    // Maps a lane value into its range, turned round if the route is inverted.
                    // With min -0.5, range 1 and v = 0.25, the plain route gives 0.25 - 0.5 =
                    // -0.25 and the inverted one (1 - 0.25) - 0.5 = 0.25.
                    s.laneOffsets[k] = (flipBase[k] + flipSign[k] * v) * range[k] + routingMin[k];
                    lanes[k] += s.laneOffsets[k];

                    // Written as a negated equality so that a NaN on either side counts as a
                    // change.
                    if (((canJump >> k) & 1u) != 0 && ! (v == before[k]))
                        jumps |= 1u << k;
                }
            }

            // The bound on the next draw, drawFreeBefore, is not worked out here, so a comparison
            // with this reference can cover the lanes and the jumps but not that field.
            GrainEvolutionSum sum;
            sum.lanes = LaneVector::load (lanes);
            sum.jumps = jumps;
            return sum;
        }
    } // namespace reference

    // Comparing bits tells -0 from +0, which == does not, and lets two NaNs with the same bits
    // count as equal, which == would refuse.
    std::uint32_t bitsOf (float v) { return std::bit_cast<std::uint32_t> (v); }
    std::uint64_t bitsOf (double v) { return std::bit_cast<std::uint64_t> (v); }

    // The differences between two evolution states, bit for bit; empty when they are the same.
    std::string differences (const GrainSourceState& a, const GrainSourceState& b)
    {
        std::string d;
        // Values are printed with six decimals, so two that differ in their last bits can look the
        // same in the message; being listed at all is what shows the difference.
        const auto lanes = [&] (const char* name, const std::array<float, numEvolutionLanes>& x,
                                const std::array<float, numEvolutionLanes>& y)
        {
            for (size_t k = 0; k < numEvolutionLanes; ++k)
                if (bitsOf (x[k]) != bitsOf (y[k]))
                    d += std::string (name) + "[" + std::to_string (k) + "] " + std::to_string (x[k]) + " vs " + std::to_string (y[k]) + "; ";
        };
        const auto scalar = [&] (const char* name, double x, double y)
        {
            if (bitsOf (x) != bitsOf (y))
                d += std::string (name) + " " + std::to_string (x) + " vs " + std::to_string (y) + "; ";
        };

        lanes ("current", a.current, b.current);
        lanes ("from", a.from, b.from);
        lanes ("to", a.to, b.to);
        lanes ("laneOffsets", a.laneOffsets, b.laneOffsets);
        scalar ("progress", a.progress, b.progress);
        scalar ("lastTime", a.lastTime, b.lastTime);
        scalar ("stepStart", a.stepStart, b.stepStart);
        scalar ("period", a.period, b.period);
        scalar ("lastWrapCount", (double) a.lastWrapCount, (double) b.lastWrapCount);

        if (a.started != b.started)
            d += "started; ";

        return d;
    }

    // The same with the flags that only the library's paths keep (the plain reference has no
    // settled glide).
    std::string allDifferences (const GrainSourceState& a, const GrainSourceState& b)
    {
        auto d = differences (a, b);

        if (a.settled != b.settled)
            d += "settled; ";

        if (a.wasLinked != b.wasLinked)
            d += "wasLinked; ";

        if (a.serial != b.serial || a.active != b.active)
            d += "serial or active; ";

        return d;
    }

    ModulationTargetMask maskOf (std::initializer_list<int> targets)
    {
        ModulationTargetMask m;

        for (int t : targets)
            m.set (t);

        return m;
    }
} // namespace

// Both generators start as copies and run through 40 sets without being reset, so a state that
// drifts in one set would spoil the following ones. The state is checked before the values, which
// tells a wrong number of draws from a wrong conversion.
TEST (ModulationSpeedPaths, TargetValuesMatchPlainSteppingOverManySets)
{
    for (const bool uniform : { true, false })
    {
        const auto distribution = uniform ? domain::RandomDistribution {} : skewedDistribution();

        for (int slot : { 0, 5, 13 })
        {
            auto fast = ModulatorRandom::forSlot (slot);
            auto plain = fast;

            for (std::uint64_t count = 0; count < 40; ++count)
            {
                std::array<float, numTargets> got {};
                ModulatorKinds::drawTargetValues (fast, count, distribution, got);
                const auto expected = referenceTargetValues (plain, count, distribution);

                ASSERT_EQ (fast.state, plain.state) << "slot " << slot << " set " << count;

                for (int t = 0; t < numTargets; ++t)
                    ASSERT_EQ (got[(size_t) t], expected[(size_t) t]) << "target " << t << " set " << count;
            }
        }
    }
}

// What a route wants may decide which values are computed, but not how far the generator moves.
// Otherwise adding a route to one target would change the later random values of the others.
TEST (ModulationSpeedPaths, WantedTargetsMatchTheFullSetAndTheSequenceDoesNotDependOnThem)
{
    const auto distribution = skewedDistribution();
    // Few wanted targets take one jump each; most of them (here 0..49 and 100) the full set.
    ModulationTargetMask most;

    for (int t = 0; t < 50; ++t)
        most.set (t);

    most.set (100);

    // The lists cover both sides of the border between sequential and hashed targets: 71 is the
    // last sequential one, 72 the first hashed one and 113 the last target. The empty mask still
    // has to move the generator by a whole set.
    const ModulationTargetMask masks[] { ModulationTargetMask {}, maskOf ({ 0 }), maskOf ({ 16, 68, 69 }),
                                         maskOf ({ 71, 72, 113 }), maskOf ({ 3, 40, 90, 100 }), most };

    for (const auto& wanted : masks)
    {
        auto full = ModulatorRandom::forSlot (2);
        auto partial = full;

        for (std::uint64_t count = 0; count < 10; ++count)
        {
            std::array<float, numTargets> all {}, some {};
            ModulatorKinds::drawTargetValues (full, count, distribution, all);
            ModulatorKinds::drawTargetValues (partial, count, distribution, some, wanted);

            ASSERT_EQ (full.state, partial.state);

            for (int t = 0; t < numTargets; ++t)
            {
                // The partial call is held to the values it was asked for; what it leaves in the
                // other entries is not compared here.
                if (wanted.test (t))
                {
                    ASSERT_EQ (some[(size_t) t], all[(size_t) t]) << "target " << t;
                }
            }
        }

        // What follows the sets is the same draw either way.
        EXPECT_EQ (full.nextFloat(), partial.nextFloat());
    }
}

// The first draw is steered to the very top of the range, where rounding to float could otherwise
// give 1.
TEST (ModulationSpeedPaths, DrawsStayBelowOneNearTheTopOfTheState)
{
    // The state one step before the largest 48-bit value, whose draw must clamp to maxDraw.
    constexpr std::uint64_t a = 0x5DEECE66DULL, mask = 0xFFFFFFFFFFFFULL;
    // Finds the multiplier's inverse modulo a power of two by Newton's method. An odd number is
    // its own inverse in the lowest three bits, and each pass doubles the correct bits: 6, 12, 24,
    // 48. Six passes therefore more than cover the 48 bits needed.
    std::uint64_t inverse = a;

    for (int i = 0; i < 6; ++i)
        inverse *= 2 - a * inverse;

    ModulatorRandom generator;
    generator.seedWith (0);
    // The generator steps by state * a + 11, so taking 11 off the wanted state and multiplying by
    // the inverse gives the state before it. Stepping once from here lands on mask itself. The
    // state is set after seeding so that seeding cannot replace it.
    generator.state = ((mask - 11) * inverse) & mask;

    auto plain = generator;
    std::array<float, numTargets> got {};
    ModulatorKinds::drawTargetValues (generator, 0, domain::RandomDistribution {}, got);
    const auto expected = referenceTargetValues (plain, 0, domain::RandomDistribution {});

    EXPECT_EQ (got[0], ModulatorRandom::maxDraw);

    // Just the sequential draws are checked, since the hashed values do not depend on the state
    // set up above.
    for (int t = 0; t < ModulatorKinds::numTargetDraws; ++t)
    {
        EXPECT_EQ (got[(size_t) t], expected[(size_t) t]);
        EXPECT_LE (got[(size_t) t], ModulatorRandom::maxDraw);
    }
}
// Two configurations differ in nothing but the curve, and each keeps its own state, so a
// difference in any step comes from how the curve is evaluated.
TEST (ModulationSpeedPaths, RisingRampShortcutMatchesTheCurveEvaluation)
{
    // The ramp split at 0.5 gives every value of the plain ramp exactly, but through the
    // general segment arithmetic; the plain ramp takes the shortcut.
    ShapeCurve split;
    // The added points lie on the ramp's own line, and 0.5 is exact in binary, so splitting there
    // brings in no rounding of its own.
    split.count = 3;
    split.points[1] = { 0.5f, 0.5f, 0.0f, 0.5f };
    split.points[2] = { 1.0f, 1.0f, 0.0f, 0.5f };

    struct Case
    {
        std::int32_t loop;
        float phase;        // degrees
        std::int32_t advance;
        bool grainLength;
        float hz;
    };

    const Case cases[] {
        { 1, 0.0f, 0, false, 7.3f },     // looping over the rate
        { 0, 0.0f, 0, true, 1.0f },      // once over the grain, holding its end
        { 2, 90.0f, 0, false, 3.1f },    // ping-pong with an offset
        { 1, 359.0f, 1, false, 1.0f },   // wraps, offset near a full turn
        { 0, 180.0f, 1, false, 1.0f },
        { 1, -0.0f, 0, false, 40.0f },   // a -0 offset
    };

    for (const auto& c : cases)
    {
        domain::ModulatorConfig config;
        config.inUse = true;
        config.kind = ModulatorKind::shape;
        config.shape.loop = c.loop;
        config.shape.phase = c.phase;
        config.shape.hz = c.hz;
        config.evolution.enabled = true;
        config.evolution.advance = c.advance;
        config.evolution.grainLength = c.grainLength;
        config.evolution.wraps = 3;

        auto general = config;
        general.shape.curve = split;

        auto generator = ModulatorRandom::forSlot (6);
        GrainSourceState fast, plain;

        for (int step = 0; step < 400; ++step)
        {
            // The ages run to 16 * 399 = 6384, well past the grain length of 3000, so a shape that
            // runs once over the grain is also checked while it holds its end. One wrap falls on
            // every seventh evaluation.
            const double age = 16.0 * step;
            const auto wraps = (std::uint64_t) (step / 7);
            ModulatorKinds::advanceEvolution (generator, config, fast, age, wraps, 3000.0, 48000.0, 120.0, 0.0);
            ModulatorKinds::advanceEvolution (generator, general, plain, age, wraps, 3000.0, 48000.0, 120.0, 0.0);

            for (size_t lane = 0; lane < fast.current.size(); ++lane)
                ASSERT_EQ (std::bit_cast<std::uint32_t> (fast.current[lane]), std::bit_cast<std::uint32_t> (plain.current[lane]))
                    << "loop " << c.loop << " phase " << c.phase << " step " << step;
        }
    }
}

} // namespace nalvo

namespace nalvo
{
namespace
{
    // A bank of evolving sources in slots 6.. from a compact description.
    struct SourceSpec
    {
        ModulatorKind kind;
        std::int32_t advance;   // 0 lifetime, 1 wrap
        bool grainLength;
        float hz;
        float smooth;
        std::int32_t loop;
        float phase;
        bool linked;
        int curve;              // 0 ramp, 1 bent with a warped handle, 2 a vertical step
        bool shaped;            // a skewed distribution
    };

    // Kind 0, like any kind not handled below, returns the curve as constructed, which is the
    // plain ramp.
    ShapeCurve curveOf (int kind)
    {
        ShapeCurve c;

        if (kind == 1)
        {
            c.count = 3;
            c.points[1] = { 0.3f, 0.9f, 0.1f, 0.3f };
            c.points[2] = { 1.0f, 0.2f, 0.0f, 0.5f };
        }
        else if (kind == 2)
        {
            c.count = 4;
            // Two points share the position 0.5 with values 0 and 1, so the curve jumps there and
            // has a segment of no width, which the evaluation must get through without dividing by
            // it.
            c.points[1] = { 0.5f, 0.0f, 0.0f, 0.5f };
            c.points[2] = { 0.5f, 1.0f, 0.0f, 0.5f };
            c.points[3] = { 1.0f, 1.0f, 0.0f, 0.5f };
        }

        return c;
    }

    // Sources go into consecutive slots from 6, so a list must fit in the slots above that; the
    // longest one here, with eight sources, reaches slot 13. The bank is reset first, so nothing
    // from an earlier list remains.
    void fillBank (ModulatorSlotBank& bank, const std::vector<SourceSpec>& specs)
    {
        bank.reset();

        for (size_t i = 0; i < specs.size(); ++i)
        {
            const auto& spec = specs[i];
            auto& config = bank.slots[6 + i].config;
            config.inUse = true;
            config.kind = spec.kind;
            config.evolution.enabled = true;
            config.evolution.advance = spec.advance;
            config.evolution.grainLength = spec.grainLength;
            config.evolution.wraps = 3;
            // Shape and random settings are both filled in whatever the source is, and its kind
            // decides which of them count. That keeps the description to one row per source.
            config.shape.hz = spec.hz;
            config.shape.loop = spec.loop;
            config.shape.phase = spec.phase;
            config.shape.curve = curveOf (spec.curve);
            config.random.hz = spec.hz;
            config.random.smooth = spec.smooth;
            config.random.linked = spec.linked;

            if (spec.shaped)
                config.random.distribution = skewedDistribution();
        }
    }

    EvolutionRouting routingFor (int slot, int layer)
    {
        // Depths and inversions that differ per lane, slot and layer; lane 2 unrouted in odd layers.
        EvolutionRouting routing;

        // For slot 6, layer 0 and lane 0 the depth is 0.1 * (1 + 6 % 5) = 0.2 and the route is
        // inverted, so min is -0.2 and range 0.4. A value of 0.25 then gives 0.75 * 0.4 - 0.2 =
        // 0.1.
        for (int lane = 0; lane < numEvolutionLanes; ++lane)
        {
            if (lane == 2 && layer % 2 == 1)
                continue;

            const float depth = 0.1f * (float) (1 + (slot + lane + layer) % 5);
            const bool inverted = (slot + lane) % 3 == 0;
            routing.min.set (lane, -depth);
            routing.range.set (lane, 2.0f * depth);
            routing.flipBase.set (lane, inverted ? 1.0f : 0.0f);
            routing.flipSign.set (lane, inverted ? -1.0f : 1.0f);
            routing.routed |= (std::uint8_t) (1u << lane);
            routing.varying |= (std::uint8_t) (1u << lane);
            // Even lanes are marked stepped and odd ones are not, so both rules for reporting a
            // jump are used: at any change, and at a wrap alone.
            routing.stepped |= (std::uint8_t) (lane % 2 == 0 ? 1u << lane : 0u);
        }

        return routing;
    }

    // Banks of evolving sources: the benchmark's mix, every shape mode and curve, randoms drawing
    // often, and a source of another kind.
    std::vector<std::vector<SourceSpec>> evolutionBanks()
    {
        using K = ModulatorKind;
        return {
            // The benchmark's mix: shapes over the rate or the grain, gliding and stepped randoms, wraps.
            { { K::shape, 0, true, 0.5f, 0, 1, 0, false, 0, false }, { K::random, 0, false, 3, 0.5f, 1, 0, false, 0, false },
              { K::shape, 0, false, 2.5f, 0, 1, 0, false, 0, false }, { K::random, 1, false, 5, 0, 1, 0, false, 0, false },
              { K::shape, 0, true, 4.5f, 0, 1, 0, false, 0, false }, { K::random, 0, false, 7, 0.5f, 1, 0, false, 0, false },
              { K::shape, 0, false, 6.5f, 0, 1, 0, false, 0, false }, { K::random, 1, false, 9, 0, 1, 0, false, 0, false } },
            // Shapes: every loop mode, offsets, bent and stepped curves, wraps.
            { { K::shape, 0, false, 7.3f, 0, 0, 90, false, 1, false }, { K::shape, 0, false, 13, 0, 2, 270, false, 2, false },
              { K::shape, 1, false, 1, 0, 1, 359, false, 0, false }, { K::shape, 1, true, 1, 0, 2, 0, false, 1, false },
              { K::shape, 0, true, 1, 0, 0, 180, false, 2, false }, { K::shape, 0, false, 40, 0, 1, 45, false, 0, false } },
            // Randoms drawing often, so that grains take turns on one generator: glides short and long,
            // linked, shaped, over the rate and over wraps.
            { { K::random, 0, false, 40, 0, 1, 0, false, 0, false }, { K::random, 0, false, 31, 0.001f, 1, 0, true, 0, false },
              { K::random, 0, false, 23, 1.0f, 1, 0, false, 0, true }, { K::random, 1, false, 1, 0.3f, 1, 0, false, 0, false },
              { K::random, 1, false, 1, 0, 1, 0, true, 0, true }, { K::random, 0, false, 17, 0.75f, 1, 0, true, 0, false } },
            // A source of another kind only holds its lane values.
            { { K::macro1, 0, false, 1, 0, 1, 0, false, 0, false }, { K::random, 0, false, 12, 0.2f, 1, 0, false, 0, false },
              { K::shape, 0, true, 1, 0, 1, 0, false, 0, false } },
        };
    }

    // A bank of evolving sources in slots 6.., its plans at 48 kHz, routings that differ per
    // layer, the mask of its slots and the slots' generators.
    struct EvolutionSetup
    {
        static constexpr double sampleRate = 48000.0;

        ModulatorSlotBank bank;
        std::array<EvolutionPlan, numModulatorSlots> plans {};
        // The outer index is the layer. The tests pick layers with nextInt (6), which has to stay
        // within this size.
        std::array<std::array<EvolutionRouting, numModulatorSlots>, 6> routings {};
        std::uint32_t mask = 0;
        std::array<ModulatorRandom, numModulatorSlots> generators {};

        // The bank must be filled before planning, because the plans are worked out from its
        // configurations.
        explicit EvolutionSetup (const std::vector<SourceSpec>& specs)
        {
            fillBank (bank, specs);
            replan();

            for (int layer = 0; layer < 6; ++layer)
                for (int slot = 0; slot < numModulatorSlots; ++slot)
                    routings[(size_t) layer][(size_t) slot] = routingFor (slot, layer);

            for (size_t i = 0; i < specs.size(); ++i)
                mask |= 1u << (6 + i);

            for (int slot = 0; slot < numModulatorSlots; ++slot)
                generators[(size_t) slot] = ModulatorRandom::forSlot (slot);
        }

        // Plans are worked out once and kept, so an edit to rates, bypass, linking or restart
        // counts in the bank shows in them after this is called. Curves and distributions are read
        // from the bank directly by the reference step.
        void replan()
        {
            for (int slot = 0; slot < numModulatorSlots; ++slot)
                plans[(size_t) slot] = ModulatorKinds::planEvolution (bank.slots[(size_t) slot].config, sampleRate, 120.0, 0.0);
        }
    };
} // namespace

// Twelve grains share one generator per slot and are evaluated in the same order on both sides, so
// grains compete for draws as they would while playing. States, sums, jumps and generators are
// compared as they go, which puts a failure at the sample where it starts.
TEST (ModulationSpeedPaths, EvolutionStepsOfManyGrainsMatchThePerGrainReference)
{
    const auto banks = evolutionBanks();

    constexpr int numGrains = 12;

    for (size_t b = 0; b < banks.size(); ++b)
    {
        EvolutionSetup setup (banks[b]);
        auto& bank = setup.bank;
        const auto& plans = setup.plans;
        const auto& routings = setup.routings;
        const auto mask = setup.mask;
        const auto replan = [&] { setup.replan(); };
        auto fastGenerators = setup.generators;
        auto plainGenerators = fastGenerators;

        struct Grain
        {
            std::array<GrainSourceState, numModulatorSlots> fast {}, plain {};
            double born = 0.0, length = 0.0;
            std::uint64_t wraps = 0;
            int layer = 0;
        };

        std::vector<Grain> grains (numGrains);
        juce::Random random (17 + (int) b);

        // The old states are thrown away with the grain, so its sources start anew. Length is
        // drawn before layer; swapping the two would change the sequence of test grains, though
        // not what is being compared.
        const auto restart = [&] (Grain& g, double now)
        {
            g = Grain {};
            g.born = now;
            g.length = 600.0 + 5000.0 * random.nextDouble();
            g.layer = random.nextInt (6);
        };

        // Grains are born 37 samples apart in the past, so grain 3 is already at age 111 at sample
        // 0. As 37 is no multiple of 16, their regular evaluations fall on different samples.
        for (int g = 0; g < numGrains; ++g)
            restart (grains[(size_t) g], (double) (-g * 37));

        for (int n = 0; n < 20000; ++n)
        {
            const double now = (double) n;

            // Mid-run edits: a bypass and its end, a restart, a change of linking.
            if (n == 6000 || n == 9000)
                bank.slots[7].config.bypassed = n == 6000;

            if (n == 12000)
                ++bank.slots[8].config.restartCount;

            // A bank with three sources ends at slot 8, so there this edit falls outside the mask
            // and must have no effect.
            if (n == 15000)
                bank.slots[9].config.random.linked = ! bank.slots[9].config.random.linked;

            if (n == 6000 || n == 9000 || n == 12000 || n == 15000)
                replan();

            for (auto& g : grains)
            {
                const double age = now - g.born;

                if (age < 0.0)
                    continue;

                if (age >= g.length)
                {
                    restart (g, now);
                    continue;
                }

                // About one sample in 90 wraps, by one or two counts at once, so steps of more
                // than one wrap are covered too.
                const bool wrapped = random.nextInt (90) == 0;
                g.wraps += wrapped ? 1 + (std::uint64_t) random.nextInt (2) : 0;

                // Evaluations fall on ages that are multiples of 16, and at once on a wrap: a wrap
                // at age 37 gives evaluations at 32, 37 and 48. The uneven spacing checks that
                // steps are measured from the last age and not assumed to be 16.
                if (! wrapped && (std::int64_t) age % 16 != 0)
                    continue;

                const auto& layerRoutings = routings[(size_t) g.layer];
                const auto got = ModulatorKinds::advanceGrainSources (fastGenerators, bank, plans, layerRoutings, g.fast,
                                                                      mask, age, g.wraps, g.length);
                const auto expected = reference::advanceGrainSources (plainGenerators, bank, plans, layerRoutings, g.plain,
                                                                      mask, age, g.wraps, g.length);

                std::array<float, numEvolutionLanes> gotLanes {}, expectedLanes {};
                got.lanes.store (gotLanes);
                expected.lanes.store (expectedLanes);

                for (size_t k = 0; k < numEvolutionLanes; ++k)
                    ASSERT_EQ (bitsOf (gotLanes[k]), bitsOf (expectedLanes[k])) << "bank " << b << " sample " << n << " lane " << k;

                ASSERT_EQ (got.jumps, expected.jumps) << "bank " << b << " sample " << n;

                // Slots outside the mask are compared as well, so a stray write to a source that
                // isn't in use would be found.
                for (int slot = 0; slot < numModulatorSlots; ++slot)
                    ASSERT_EQ (differences (g.fast[(size_t) slot], g.plain[(size_t) slot]), "")
                        << "bank " << b << " sample " << n << " slot " << slot;
            }

            // A surplus draw might not show in the values until much later, so the generators are
            // compared after each sample.
            for (int slot = 0; slot < numModulatorSlots; ++slot)
                ASSERT_EQ (fastGenerators[(size_t) slot].state, plainGenerators[(size_t) slot].state)
                    << "bank " << b << " sample " << n << " slot " << slot;
        }
    }
}

// Grains' evaluations made ahead, slot by slot over many grains and step after step, are the
// per-grain steps made in turn at each step's age: the same sums, jumps and draw bounds, the same
// states after them, and no draw from a generator. The lanes differ in layer, length, age, wrap
// count and number of steps, and are cut where their last evaluation foresaw a draw; between
// rounds the sources are bypassed and resumed, restarted and relinked.
TEST (ModulationSpeedPaths, EvaluationsAheadMatchThePerGrainSteps)
{
    const auto banks = evolutionBanks();
    constexpr int numGrains = 40;
    auto batch = std::make_unique<GrainEvolutionLanes>();
    // Remembered before the loop changes the path, so that the choice can be restored at the end.
    const auto fastest = ModulatorKinds::getEvolutionPath();

    // Every path this CPU runs: one lane at a time, two and four at once.
    for (const auto path : { GrainEvolutionPath::scalar, GrainEvolutionPath::sse2, GrainEvolutionPath::avx2 })
    for (size_t b = 0; b < banks.size(); ++b)
    {
        if (! ModulatorKinds::evolutionPathAvailable (path))
            continue;

        ModulatorKinds::setEvolutionPath (path);
        SCOPED_TRACE ("path " + std::to_string ((int) path));

        EvolutionSetup setup (banks[b]);
        auto& bank = setup.bank;
        const auto& plans = setup.plans;
        auto& routings = setup.routings;
        const auto mask = setup.mask;
        const auto replan = [&] { setup.replan(); };
        auto generators = setup.generators;

        struct Grain
        {
            std::array<GrainSourceState, numModulatorSlots> states {};
            // drawFree is the age before which no source of the grain will draw. Starting at -1,
            // it allows no step ahead until a real evaluation has set it.
            double age = 0.0, length = 0.0, drawFree = -1.0;
            std::uint64_t wraps = 0;
            std::uint32_t mask = 0;
            int layer = 0;
        };

        std::vector<Grain> grains (numGrains);
        juce::Random random (41 + (int) b);
        int stepsMade = 0;

        // A grain's own evaluation, as the engine makes it when it gets there (the per-grain path
        // the test above holds to the plain reference; it also foresees the draws).
        const auto evaluate = [&] (Grain& g, std::array<ModulatorRandom, numModulatorSlots>& gens)
        {
            const auto sum = ModulatorKinds::advanceGrainSources (gens, bank, plans, routings[(size_t) g.layer],
                                                                  g.states, g.mask, g.age, g.wraps, g.length);
            g.drawFree = sum.drawFreeBefore;
            return sum;
        };

        for (auto& g : grains)
        {
            g.length = 600.0 + 9000.0 * random.nextDouble();
            g.layer = random.nextInt (6);
            g.wraps = (std::uint64_t) random.nextInt (3);
            // Some grains lack a source, which then keeps its state untouched.
            g.mask = random.nextInt (5) == 0 ? mask & ~(1u << (6 + random.nextInt ((int) banks[b].size()))) : mask;

            // The serials have to match the bank's restart counts, or the sources would be passed
            // over as belonging to an earlier run.
            for (int slot = 0; slot < numModulatorSlots; ++slot)
                g.states[(size_t) slot].serial = bank.slots[(size_t) slot].config.restartCount;

            // This evaluation at age 0 starts the sources, takes their first draws and gives the
            // first draw bound; a lane could not step ahead without it.
            evaluate (g, generators);
            g.age = (double) random.nextInt (40);
        }

        for (int round = 0; round < 60; ++round)
        {
            // Mid-run edits between rounds: a bypass and its end, a restart, a change of linking.
            if (round == 15 || round == 25)
                bank.slots[7].config.bypassed = round == 15;

            if (round == 35)
                ++bank.slots[8].config.restartCount;

            if (round == 45)
                bank.slots[9].config.random.linked = ! bank.slots[9].config.random.linked;

            if (round == 15 || round == 25 || round == 35 || round == 45)
                replan();

            // The engine's own step comes first after an edit (its draw bound is stale). A change of
            // linking moves no bound: the lanes take it on their first step ahead.
            if (round == 15 || round == 25 || round == 35)
                for (auto& g : grains)
                    evaluate (g, generators);

            // Ages land anywhere; a wrap now and then, evaluated on the spot as the engine does.
            for (auto& g : grains)
            {
                g.age += (double) random.nextInt (23);

                if (random.nextInt (4) == 0)
                {
                    // Evaluating at once takes the new wrap count into the states and renews the
                    // draw bound. The lanes built below therefore carry a count the states already
                    // know, and no wrap falls within the steps ahead.
                    ++g.wraps;
                    evaluate (g, generators);
                }
            }

            batch->count = numGrains;

            for (int i = 0; i < numGrains; ++i)
            {
                const auto& g = grains[(size_t) i];
                auto& lane = batch->lanes[(size_t) i];
                // Rounds up to the next age on the grid of 16: an age of 37 starts at 48, an age
                // of 32 stays at 32.
                lane.firstAge = std::ceil (g.age / 16.0) * 16.0;
                lane.grainLength = g.length;
                lane.drawFreeBefore = g.drawFree;
                lane.wrapCount = g.wraps;
                // This is a pointer and not a copy, so the routings must stay alive and unchanged
                // until the batch has been run; they belong to setup, which outlives each round.
                lane.routings = &routings[(size_t) g.layer];
                lane.mask = g.mask;
                // The request runs from 0 to maxSteps + 2, so it covers lanes with nothing to do
                // and requests that must be cut to the limit.
                lane.steps = random.nextInt (GrainEvolutionLanes::maxSteps + 3);

                // The batch stores states by slot first and grain second, the other way round from
                // a grain, so that one slot can be worked through over many grains in a row.
                for (int slot = 0; slot < numModulatorSlots; ++slot)
                    batch->states[(size_t) slot][(size_t) i] = g.states[(size_t) slot];
            }

            // The requests are saved because advanceGrainLanes writes the number of steps it
            // really made over them.
            std::vector<int> wanted (numGrains);

            for (int i = 0; i < numGrains; ++i)
                wanted[(size_t) i] = batch->lanes[(size_t) i].steps;

            // A copy goes into the call, so the originals show whether anything was drawn, and the
            // per-grain steps below still start from the right generator states.
            auto aheadGenerators = generators;
            ModulatorKinds::advanceGrainLanes (aheadGenerators, bank, plans, *batch);

            for (int slot = 0; slot < numModulatorSlots; ++slot)
                ASSERT_EQ (aheadGenerators[(size_t) slot].state, generators[(size_t) slot].state)
                    << "bank " << b << " round " << round << " slot " << slot << ": a draw ahead";

            for (int i = 0; i < numGrains; ++i)
            {
                auto& g = grains[(size_t) i];
                const auto& lane = batch->lanes[(size_t) i];
                // The bound is copied first, since each evaluation below replaces g.drawFree with
                // a newer one, while the batch had this one to go by.
                const double bound = g.drawFree;
                int expectedSteps = 0;

                // Counts the steps whose age lies strictly before the bound. With a first age of
                // 48, a bound of 90 and five steps wanted, 48, 64 and 80 pass and 96 does not, so
                // three are expected.
                while (expectedSteps < std::min (wanted[(size_t) i], GrainEvolutionLanes::maxSteps)
                       && lane.firstAge + 16.0 * expectedSteps < bound)
                    ++expectedSteps;

                ASSERT_EQ (lane.steps, expectedSteps) << "bank " << b << " round " << round << " lane " << i;
                stepsMade += lane.steps;

                for (int k = 0; k < lane.steps; ++k)
                {
                    // The grain's own steps are made at the very ages the batch used, so its state
                    // goes through the same sequence and can be compared after the last one.
                    g.age = lane.firstAge + 16.0 * k;
                    const auto expected = evaluate (g, generators);
                    const auto& got = batch->sums[(size_t) i][(size_t) k];
                    std::array<float, numEvolutionLanes> gotLanes {}, expectedLanes {};
                    got.lanes.store (gotLanes);
                    expected.lanes.store (expectedLanes);

                    for (size_t c = 0; c < numEvolutionLanes; ++c)
                        ASSERT_EQ (bitsOf (gotLanes[c]), bitsOf (expectedLanes[c]))
                            << "bank " << b << " round " << round << " lane " << i << " step " << k;

                    ASSERT_EQ (got.jumps, expected.jumps) << "bank " << b << " round " << round << " lane " << i << " step " << k;
                    ASSERT_EQ (bitsOf (got.drawFreeBefore), bitsOf (expected.drawFreeBefore))
                        << "bank " << b << " round " << round << " lane " << i << " step " << k;
                }

                // Both sides are library paths here, so the flags for a settled glide and for
                // linking can be compared too. A lane with no steps must come back with its states
                // as they were.
                for (int slot = 0; slot < numModulatorSlots; ++slot)
                    ASSERT_EQ (allDifferences (batch->states[(size_t) slot][(size_t) i], g.states[(size_t) slot]), "")
                        << "bank " << b << " round " << round << " lane " << i << " slot " << slot;

                // Past the steps made ahead, the grain's own evaluation takes over (and may draw).
                g.age = lane.firstAge + 16.0 * lane.steps;

                if (g.age < g.length)
                    evaluate (g, generators);
            }
        }

        // Most lanes step ahead: the cut is not what the comparison rests on.
        EXPECT_GT (stepsMade, numGrains * 60 * 4) << "bank " << b;
    }

    ModulatorKinds::setEvolutionPath (fastest);
}

// A grain start walks each slot's route list when the runtime has prepared the bank, and the
// mask words otherwise: the offsets must be the same bits, over every kind of source and scope,
// inverted routes, ranges whose contribution is not finite, and targets that are not applied at
// grain start (block-rate ones).
TEST (ModulationSpeedPaths, GrainStartRouteListsMatchTheMaskWalk)
{
    ModulatorSlotBank bank;
    bank.reset();
    bank.publishCount = 7;

    // Claims a slot and returns its configuration, so that the calls below can set what is special
    // to a source in the same statement.
    const auto use = [&] (int slot, ModulatorKind kind) -> domain::ModulatorConfig&
    {
        auto& config = bank.slots[(size_t) slot].config;
        config.inUse = true;
        config.kind = kind;
        return config;
    };

    use (0, ModulatorKind::macro1).staticValue = 0.3f;
    use (6, ModulatorKind::random).random.trigger = 0;                 // per grain, per target
    auto& linked = use (7, ModulatorKind::random);
    linked.random.trigger = 0;
    linked.random.linked = true;
    use (8, ModulatorKind::random).random.trigger = 1;                 // per note
    use (9, ModulatorKind::shape).shape.hz = 3.0f;                      // global LFO
    auto& grainShape = use (10, ModulatorKind::shape);
    grainShape.shape.trigger = 2;
    grainShape.shape.hz = 7.0f;
    use (11, ModulatorKind::random).random.distribution = skewedDistribution();

    juce::Random random (5);

    // These are the slots claimed above; a source added there needs its slot in this list as well,
    // or it would have no routes and go unchecked.
    for (const int slot : { 0, 6, 7, 8, 9, 10, 11 })
    {
        auto& source = bank.slots[(size_t) slot];

        for (int t = 0; t < EngineMath::numTargets; ++t)
        {
            // Each target is routed with a chance of one in three, so sources overlap on many
            // targets and the order in which their offsets are added matters.
            if (random.nextInt (3) != 0)
                continue;

            const int kind = random.nextInt (8);
            const float a = random.nextFloat() * 2.0f - 1.0f, b = random.nextFloat() * 2.0f - 1.0f;
            source.activeMask.set (t);
            source.invertedMask.assign (t, random.nextBool());
            // Kind 0 spans 6e38, more than a float can hold, so its width overflows to infinity;
            // kind 1 has an infinite end. The ordinary ranges take a and b in whatever order they
            // were drawn, so some run downwards.
            source.ranges[(size_t) t] = kind == 0 ? ModulationRange { -3.0e38f, 3.0e38f }
                                      : kind == 1 ? ModulationRange { 0.0f, std::numeric_limits<float>::infinity() }
                                                  : ModulationRange { a, b };
        }
    }

    ModulationRuntime prepared, plain;
    // Just this runtime is told about the bank. The other one has no route lists for it and is
    // left with the mask words.
    prepared.onBankChanged (bank);
    NoteVoice voicePrepared, voicePlain;
    voicePrepared.active = voicePlain.active = true;
    voicePrepared.velocity = voicePlain.velocity = 0.8f;

    ModulationEvent noteOn;
    noteOn.kind = ModulationEvent::noteOn;
    noteOn.note = 64;
    noteOn.velocity = 0.8f;
    // The note start comes before any grain on both sides, so that the per-note source has its
    // value. Each runtime keeps its own state and must be given the same events in the same order.
    prepared.noteEvent (bank, noteOn, voicePrepared);
    plain.noteEvent (bank, noteOn, voicePlain);

    auto fromPrepared = std::make_unique<GrainStartModulation>();
    auto fromPlain = std::make_unique<GrainStartModulation>();
    int nonZero = 0;

    for (int grain = 0; grain < 200; ++grain)
    {
        ModulationEvent start = noteOn;
        start.kind = ModulationEvent::grainStart;
        // Grains lie 1.3 ms apart, so sources that follow time are met at 200 different moments,
        // the last at about 0.26 s.
        start.time = 0.0013 * grain;
        prepared.startGrain (bank, voicePrepared, start, *fromPrepared);
        plain.startGrain (bank, voicePlain, start, *fromPlain);

        for (int t = 0; t < EngineMath::numTargets; ++t)
        {
            const float x = fromPrepared->offsets[(size_t) t], y = fromPlain->offsets[(size_t) t];
            ASSERT_EQ (std::bit_cast<std::uint32_t> (x), std::bit_cast<std::uint32_t> (y)) << "grain " << grain << ", target " << t;
            nonZero += x != 0.0f ? 1 : 0;
        }
    }

    // Asks for more than 20 offsets other than zero per grain on average, so two paths that both
    // did nothing could not pass.
    EXPECT_GT (nonZero, 200 * 20);
}
} // namespace nalvo

namespace nalvo
{
// A grain start hands its per-grain outputs to the slot's global output at once and to the
// slot's global state only when the state is next used: whatever changes the global output in
// between, the state must still hold what the grain drew.
TEST (ModulationSpeedPaths, GrainStartOutputsReachTheGlobalStateUnchanged)
{
    enum class Then { nothing, restarted, displayedAsEvolving, anotherGrainStart };

    for (const auto then : { Then::nothing, Then::restarted, Then::displayedAsEvolving, Then::anotherGrainStart })
    {
        ModulatorSlotBank bank;
        bank.reset();
        bank.publishCount = 3;

        for (const int slot : { 6, 7 })
        {
            auto& source = bank.slots[(size_t) slot];
            source.config.inUse = true;
            source.config.kind = ModulatorKind::random;
            source.config.random.trigger = 0;
            // One slot is linked and the other is not, because the check at the end treats a
            // single value and a value per target differently.
            source.config.random.linked = slot == 7;

            for (const int t : { 16, 17, 23, 70 })
            {
                source.activeMask.set (t);
                source.ranges[(size_t) t] = { -0.5f, 0.5f };
            }
        }

        ModulationRuntime runtime;
        runtime.onBankChanged (bank);
        NoteVoice voice;
        voice.active = true;
        auto result = std::make_unique<GrainStartModulation>();
        ModulationEvent start;
        start.kind = ModulationEvent::grainStart;
        start.note = 60;
        // Starting the grain makes the outputs and committing it makes them the slots' global
        // ones. Each case below then interferes before the state is first read.
        runtime.startGrain (bank, voice, start, *result);
        runtime.commitGrainStart (*result, bank, 0, 0.0);
        // This must be a copy, since one of the cases starts another grain into the same result
        // and would overwrite the expected values.
        const auto drawn = result->outputs;

        if (then == Then::restarted)
        {
            // Raising the restart count makes the committed output stale. The state must still
            // show the serial and values of the grain that was committed, not those of the new
            // run.
            for (const int slot : { 6, 7 })
                ++bank.slots[(size_t) slot].config.restartCount;

            runtime.invalidateStale (bank);
        }
        else if (then == Then::displayedAsEvolving)
        {
            // The displayed grain holds 0.25 in every lane, so if showing it replaced the slot's
            // committed output before the state took it over, the comparison would find those
            // values.
            GrainVoice grain;
            grain.evolutionMask = (1u << 6) | (1u << 7);

            for (const int slot : { 6, 7 })
            {
                bank.slots[(size_t) slot].config.evolution.enabled = true;
                grain.perGrainModulation[(size_t) slot].active = true;
                grain.perGrainModulation[(size_t) slot].current.fill (0.25f);
            }

            runtime.grainDisplayOffsets (grain, bank, 0, 0.0);
        }
        else if (then == Then::anotherGrainStart)
        {
            // The uncommitted start of the next grain leaves the state at the committed one.
            start.time = 0.01;
            runtime.startGrain (bank, voice, start, *result);
        }

        for (const int slot : { 6, 7 })
        {
            const auto& expected = drawn[(size_t) slot];
            // Asking for the state is the use that brings a pending output into it, so this read
            // is part of what is tested.
            const auto& got = runtime.state (slot).output;
            SCOPED_TRACE ("case " + std::to_string ((int) then) + ", slot " + std::to_string (slot));
            ASSERT_TRUE (expected.valid);
            EXPECT_EQ (got.valid, expected.valid);
            EXPECT_EQ (got.serial, expected.serial);
            EXPECT_EQ (got.single, expected.single);

            // Which field holds the result depends on single; the other one carries no meaning and
            // is not compared.
            if (expected.single)
                EXPECT_EQ (got.value, expected.value);
            else
                EXPECT_EQ (got.values, expected.values);
        }
    }
}
} // namespace nalvo

namespace nalvo
{
// A per-grain random that wants few targets draws only those at grain start, and sums their
// routes in the same pass, when the runtime has prepared the bank; unprepared, the same grain
// start takes the full per-target draw and the route walk. Every offset, every output value
// (also those of targets nothing wants, which must stay zero) and every later draw must be the
// same bits, across a change of bank that moves the routes while the grain-start results are reused.
// A grain start that adds its layer's offsets afterwards must give that layer's and the shared
// targets the same bits too: four sources on the same targets, so the order of the sums shows.
TEST (ModulationSpeedPaths, SparsePerGrainDrawsMatchTheFullSet)
{
    struct Case
    {
        const char* name;
        std::vector<int> targets;
        bool skewed = false;
    };

    std::vector<int> thirtyThree, thirtyFour;   // with density and character: 35 wanted draws (sparse), 36 (full)

    // Takes the even targets 0, 2, up to 64, which are 33 in number. The longer list adds target
    // 1, so the two lie on either side of the change from sparse to full drawing.
    for (int t = 0; t < 33; ++t)
        thirtyThree.push_back (2 * t);

    thirtyFour = thirtyThree;
    thirtyFour.push_back (1);

    const Case cases[] {
        { "grain-level targets", { 15, 16, 17, 23, 24, 25, 31, 63 } },
        { "skewed distribution", { 0, 5, 16, 40, 67 }, true },
        { "block-rate and note targets under 72", { 3, 64, 66, 68, 69, 70, 71 } },
        { "material selector alone", { 67 } },
        { "nothing routed", {} },
        { "35 wanted draws", thirtyThree },
        { "36 wanted draws", thirtyFour },
        { "a hashed target", { 16, 23, 90 } },
    };

    // The destructor puts the path back however the test ends, including when a failed ASSERT
    // returns from the middle of the loops.
    struct RestorePath
    {
        ModulationRuntime::DrawPath chosen = ModulationRuntime::getDrawPath();
        ~RestorePath() { ModulationRuntime::setDrawPath (chosen); }
    } restore;

    for (const auto path : { ModulationRuntime::DrawPath::sse2, ModulationRuntime::DrawPath::avx2 })
    {
        if (! ModulationRuntime::drawPathAvailable (path))
            continue;

        ModulationRuntime::setDrawPath (path);

        for (const auto& first : cases)
        {
            // Each case is followed by each case, itself included, so moves from few targets to
            // many, from many to few and to none are all made with reused results.
            for (const auto& second : cases)
            {
                SCOPED_TRACE (std::string (path == ModulationRuntime::DrawPath::avx2 ? "avx2: " : "sse2: ") + first.name + " then " + second.name);
                // Bank and random sequence start afresh for each pair, so one pair can be run or
                // changed without altering the others.
                ModulatorSlotBank bank;
                bank.reset();
                juce::Random random (11);

                // Slots 3 and 9 per-grain randoms, 5 linked, 8 a grain shape on the same targets.
                const auto route = [&] (const Case& c)
                {
                    for (const int slot : { 3, 5, 8, 9 })
                    {
                        auto& source = bank.slots[(size_t) slot];
                        auto& config = source.config;
                        config.inUse = true;
                        config.kind = slot == 8 ? ModulatorKind::shape : ModulatorKind::random;
                        config.shape.trigger = 2;
                        config.random.trigger = 0;
                        config.random.linked = slot == 5;
                        // At most slot 9 is skewed, so in the skewed case one grain start has to
                        // handle shaped and unshaped sources side by side.
                        config.random.distribution = c.skewed && slot == 9 ? skewedDistribution() : domain::RandomDistribution {};
                        // The second call reuses the bank, so the old routes are cleared first.
                        // Their ranges stay in place, but with no active bit they are not routes
                        // any more.
                        source.activeMask = ModulationTargetMask {};
                        source.invertedMask = ModulationTargetMask {};

                        for (const int t : c.targets)
                        {
                            const int kind = random.nextInt (6);
                            source.activeMask.set (t);
                            source.invertedMask.assign (t, random.nextBool());
                            // A NaN at the low end makes the whole contribution NaN, so the order
                            // of operations and the handling of such values must agree down to the
                            // bits.
                            source.ranges[(size_t) t] = kind == 0 ? ModulationRange { -3.0e38f, 3.0e38f }
                                                      : kind == 1 ? ModulationRange { std::numeric_limits<float>::quiet_NaN(), 0.5f }
                                                                  : ModulationRange { random.nextFloat() - 0.5f, random.nextFloat() * 2.0f };
                        }
                    }

                    // The new count marks the bank as changed. A runtime that worked out its
                    // routes for the old count needs onBankChanged before the next grain start to
                    // have them again.
                    ++bank.publishCount;
                };

                route (first);
                // The three differ in preparation and order: one does everything at grain start,
                // one adds the layer's offsets later, and one is never prepared and serves as the
                // reference.
                ModulationRuntime prepared, deferred, plain;
                prepared.onBankChanged (bank);
                deferred.onBankChanged (bank);
                NoteVoice voicePrepared, voiceDeferred, voicePlain;
                voicePrepared.active = voiceDeferred.active = voicePlain.active = true;
                auto fromPrepared = std::make_unique<GrainStartModulation>();
                auto fromDeferred = std::make_unique<GrainStartModulation>();
                auto fromPlain = std::make_unique<GrainStartModulation>();

                for (int grain = 0; grain < 24; ++grain)
                {
                    // The change comes halfway and the result objects are kept, so values written
                    // for targets of the first case must be gone when the second case doesn't want
                    // them.
                    if (grain == 12)
                    {
                        route (second);
                        prepared.onBankChanged (bank);
                        deferred.onBankChanged (bank);
                    }

                    ModulationEvent start;
                    start.kind = ModulationEvent::grainStart;
                    start.note = 60;
                    start.time = 0.002 * grain;
                    const int layer = grain % EngineMath::numLayers;
                    prepared.startGrain (bank, voicePrepared, start, *fromPrepared);
                    // The start leaves out the offsets that belong to layers, and the next call
                    // adds those of one layer. The two must come in this order, as the second
                    // builds on what the first left in the result.
                    deferred.startGrainWithoutLayers (bank, voiceDeferred, start, *fromDeferred);
                    deferred.addLayerOffsets (layer, *fromDeferred);
                    plain.startGrain (bank, voicePlain, start, *fromPlain);
                    // All three commit each grain, because a commit changes the global outputs
                    // compared below.
                    prepared.commitGrainStart (*fromPrepared, bank, 0, start.time);
                    deferred.commitGrainStart (*fromDeferred, bank, 0, start.time);
                    plain.commitGrainStart (*fromPlain, bank, 0, start.time);

                    ASSERT_EQ (fromPrepared->perGrainMask, fromPlain->perGrainMask) << "grain " << grain;
                    ASSERT_EQ (fromDeferred->perGrainMask, fromPlain->perGrainMask) << "grain " << grain;

                    for (int t = 0; t < numTargets; ++t)
                    {
                        ASSERT_EQ (bitsOf (fromPrepared->offsets[(size_t) t]), bitsOf (fromPlain->offsets[(size_t) t]))
                            << "grain " << grain << ", target " << t;

                        // A negative layer marks a target shared by all layers. Targets of the
                        // other layers are left out here, since the deferred runtime was not asked
                        // to add their offsets.
                        const int owner = modulationTargetSpecs[(size_t) t].layer;

                        if (owner < 0 || owner == layer)
                        {
                            ASSERT_EQ (bitsOf (fromDeferred->offsets[(size_t) t]), bitsOf (fromPlain->offsets[(size_t) t]))
                                << "deferred, grain " << grain << ", target " << t;
                        }
                    }

                    // The grain's view of each slot, and the global one after the commit.
                    for (int slot = 0; slot < numModulatorSlots; ++slot)
                    {
                        // Each pair holds a result and its reference: first what the grain itself
                        // got, then the slot's global output, for the prepared and then for the
                        // deferred runtime.
                        const std::pair<const ModulatorOutput*, const ModulatorOutput*> views[] {
                            { &fromPrepared->outputs[(size_t) slot], &fromPlain->outputs[(size_t) slot] },
                            { &prepared.output (slot), &plain.output (slot) },
                            { &fromDeferred->outputs[(size_t) slot], &fromPlain->outputs[(size_t) slot] },
                            { &deferred.output (slot), &plain.output (slot) },
                        };

                        for (const auto& [got, expected] : views)
                        {
                            ASSERT_EQ (got->valid, expected->valid) << "grain " << grain << ", slot " << slot;

                            // An output that isn't valid on either side carries nothing to
                            // compare, and its remaining fields may differ.
                            if (! expected->valid)
                                continue;

                            ASSERT_EQ (got->single, expected->single);
                            ASSERT_EQ (got->serial, expected->serial);
                            ASSERT_EQ (bitsOf (got->phase), bitsOf (expected->phase));

                            // This covers the targets without a route as well, so a sparse draw
                            // that left an old value in one of them would fail here.
                            for (int t = 0; t < numTargets; ++t)
                                ASSERT_EQ (bitsOf (got->values[(size_t) t]), bitsOf (expected->values[(size_t) t]))
                                    << "grain " << grain << ", slot " << slot << ", target " << t;
                        }
                    }
                }
            }
        }
    }
}
} // namespace nalvo
