#include "engine/ModulatorKinds.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

namespace nalvo
{
namespace
{
    using K = ModulatorKind;
    constexpr double sampleRate = 48000.0;
    constexpr int numLayers = 6;

    // An evolving source in slots 6.. of the bank.
    struct Source
    {
        K kind;
        std::int32_t advance;   // 0 lifetime, 1 wrap
        bool grainLength;
        float hz, smooth;
        std::int32_t loop;
        float phase;
        bool linked;
        int curve;              // 0 ramp, 1 bent, 2 with a vertical step
        bool shaped;            // a skewed distribution
    };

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
            c.points[1] = { 0.5f, 0.0f, 0.0f, 0.5f };
            c.points[2] = { 0.5f, 1.0f, 0.0f, 0.5f };
            c.points[3] = { 1.0f, 1.0f, 0.0f, 0.5f };
        }

        return c;
    }

    void fillBank (ModulatorSlotBank& bank, const std::vector<Source>& sources)
    {
        bank.reset();

        for (size_t i = 0; i < sources.size(); ++i)
        {
            const auto& source = sources[i];
            auto& config = bank.slots[6 + i].config;
            config.inUse = true;
            config.kind = source.kind;
            config.evolution.enabled = true;
            config.evolution.advance = source.advance;
            config.evolution.grainLength = source.grainLength;
            config.evolution.wraps = 3;
            config.shape.hz = source.hz;
            config.shape.loop = source.loop;
            config.shape.phase = source.phase;
            config.shape.curve = curveOf (source.curve);
            config.random.hz = source.hz;
            config.random.smooth = source.smooth;
            config.random.linked = source.linked;

            if (source.shaped)
            {
                config.random.distribution.uniform = false;

                for (int k = 0; k < domain::RandomDistribution::cdfSize; ++k)
                    config.random.distribution.cdf[(size_t) k] = (float) (k * k) / (512.0f * 512.0f);
            }
        }
    }

    // Depths and inversions that differ per lane, slot and layer; lane 2 unrouted in odd layers.
    EvolutionRouting routingFor (int slot, int layer)
    {
        EvolutionRouting routing;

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
            routing.stepped |= (std::uint8_t) (lane % 2 == 0 ? 1u << lane : 0u);
        }

        return routing;
    }

    std::uint32_t bitsOf (float v) { return std::bit_cast<std::uint32_t> (v); }
    std::uint64_t bitsOf (double v) { return std::bit_cast<std::uint64_t> (v); }

    // The fields of two evolution states that differ in any bit; empty when none does.
    std::string differences (const GrainSourceState& a, const GrainSourceState& b)
    {
        std::string d;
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

        if (a.lastWrapCount != b.lastWrapCount)
            d += "lastWrapCount; ";

        if (a.started != b.started || a.settled != b.settled || a.wasLinked != b.wasLinked)
            d += "flags; ";

        return d;
    }

    struct Grain
    {
        std::array<GrainSourceState, numModulatorSlots> batched {}, reference {};
        double born = 0.0, length = 0.0;
        std::uint64_t wraps = 0;
        int layer = 0;
    };
} // namespace

// A control step takes every due grain's sources slot by slot across the grains, in vector
// lanes, with a random's draws taken first in the grains' order. Against grain-by-grain steps
// of the same grains on their own generators, every lane sum, jump, state and generator must be
// the same bits, on every path this CPU runs: a draw handed to the wrong grain, a lane left out
// or a rounding that differs shows at once. The grains step at their own ages (so that a step
// takes a changing set of them), wrap at random, and the sources are edited mid-run.
TEST (GrainEvolutionBatch, ControlStepsMatchGrainByGrainSteps)
{
    const std::vector<std::vector<Source>> banks {
        // The benchmark's mix: shapes over the rate or the grain, gliding and stepped randoms, wraps.
        { { K::shape, 0, true, 0.5f, 0, 1, 0, false, 0, false }, { K::random, 0, false, 3, 0.5f, 1, 0, false, 0, false },
          { K::shape, 0, false, 2.5f, 0, 1, 0, false, 0, false }, { K::random, 1, false, 5, 0, 1, 0, false, 0, false },
          { K::shape, 0, true, 4.5f, 0, 1, 0, false, 0, false }, { K::random, 0, false, 7, 0.5f, 1, 0, false, 0, false },
          { K::shape, 0, false, 6.5f, 0, 1, 0, false, 0, false }, { K::random, 1, false, 9, 0, 1, 0, false, 0, false } },
        // Shapes: every loop mode, phase offsets that push the phase past its period, bent and
        // stepped curves, over wraps and over the grain.
        { { K::shape, 0, false, 7.3f, 0, 0, 90, false, 1, false }, { K::shape, 0, false, 13, 0, 2, 270, false, 2, false },
          { K::shape, 1, false, 1, 0, 1, 359, false, 0, false }, { K::shape, 1, true, 1, 0, 2, 0, false, 1, false },
          { K::shape, 0, true, 1, 0, 0, 180, false, 2, false }, { K::shape, 0, false, 40, 0, 1, 45, false, 0, false },
          { K::shape, 0, false, 39, 0, 2, 300, false, 0, false } },
        // Randoms drawing often, so that grains take turns on one generator: glides short and long,
        // linked, shaped, over the rate and over wraps.
        { { K::random, 0, false, 40, 0, 1, 0, false, 0, false }, { K::random, 0, false, 31, 0.001f, 1, 0, true, 0, false },
          { K::random, 0, false, 23, 1.0f, 1, 0, false, 0, true }, { K::random, 1, false, 1, 0.3f, 1, 0, false, 0, false },
          { K::random, 1, false, 1, 0, 1, 0, true, 0, true }, { K::random, 0, false, 17, 0.75f, 1, 0, true, 0, false } },
        // A source of another kind only holds its lane values.
        { { K::macro1, 0, false, 1, 0, 1, 0, false, 0, false }, { K::random, 0, false, 12, 0.2f, 1, 0, false, 0, false },
          { K::shape, 0, true, 1, 0, 1, 0, false, 0, false } },
    };

    constexpr int numGrains = 40;
    ModulatorKinds::EvolutionPath paths[] { ModulatorKinds::EvolutionPath::sse2, ModulatorKinds::EvolutionPath::avx2 };
    const auto initialPath = ModulatorKinds::getEvolutionPath();

    for (const auto path : paths)
    {
        if (! ModulatorKinds::evolutionPathAvailable (path))
        {
            std::printf ("evolution path %d not run: this CPU lacks it\n", (int) path);
            continue;
        }

        ModulatorKinds::setEvolutionPath (path);
        ASSERT_EQ (ModulatorKinds::getEvolutionPath(), path);

        for (size_t b = 0; b < banks.size(); ++b)
        {
            const auto where = "path " + std::to_string ((int) path) + ", bank " + std::to_string (b);
            ModulatorSlotBank bank;
            fillBank (bank, banks[b]);
            std::array<EvolutionPlan, numModulatorSlots> plans {};
            std::array<std::array<EvolutionRouting, numModulatorSlots>, numLayers> routings {};

            const auto replan = [&]
            {
                for (int slot = 0; slot < numModulatorSlots; ++slot)
                    plans[(size_t) slot] = ModulatorKinds::planEvolution (bank.slots[(size_t) slot].config, sampleRate, 120.0, 0.0);
            };

            replan();

            for (int layer = 0; layer < numLayers; ++layer)
                for (int slot = 0; slot < numModulatorSlots; ++slot)
                    routings[(size_t) layer][(size_t) slot] = routingFor (slot, layer);

            // Slot 5 is evolving but absent from some grains' masks.
            std::uint32_t mask = 0;

            for (size_t i = 0; i < banks[b].size(); ++i)
                mask |= 1u << (6 + i);

            std::array<ModulatorRandom, numModulatorSlots> batchedGenerators {};

            for (int slot = 0; slot < numModulatorSlots; ++slot)
                batchedGenerators[(size_t) slot] = ModulatorRandom::forSlot (slot);

            auto referenceGenerators = batchedGenerators;
            std::vector<Grain> grains (numGrains);
            juce::Random random (31 + (int) b);

            // Grains in fours that share their ages and lengths, so that several of them start and
            // step, and draw, in one control step.
            const auto restart = [&] (int index, double now)
            {
                auto& g = grains[(size_t) index];
                g = Grain {};
                g.born = now;
                g.layer = random.nextInt (numLayers);
                g.length = index % 4 == 0 ? 200.0 + 1800.0 * random.nextDouble() : grains[(size_t) index - 1].length;

                for (int slot = 0; slot < numModulatorSlots; ++slot)
                    g.batched[(size_t) slot].serial = g.reference[(size_t) slot].serial = bank.slots[(size_t) slot].config.restartCount;
            };

            for (int g = 0; g < numGrains; ++g)
                restart (g, (double) (-(g / 4) * 29));

            std::vector<GrainEvolutionInput> inputs;
            std::vector<int> due;
            std::vector<GrainEvolutionSum> sums;
            int steppedTogether = 0;

            for (int n = 0; n < 16000; ++n)
            {
                const double now = (double) n;

                // Mid-run edits: a bypass and its end, a restart, a change of linking.
                if (n == 5000 || n == 8000)
                    bank.slots[7].config.bypassed = n == 5000;

                if (n == 11000)
                    ++bank.slots[8].config.restartCount;

                if (n == 13000)
                    bank.slots[9].config.random.linked = ! bank.slots[9].config.random.linked;

                if (n == 5000 || n == 8000 || n == 11000 || n == 13000)
                    replan();

                inputs.clear();
                due.clear();

                for (int index = 0; index < numGrains; ++index)
                {
                    if (now - grains[(size_t) index].born >= grains[(size_t) index].length)
                        restart (index, now);   // its sources start in the sample it starts

                    auto& g = grains[(size_t) index];
                    const double age = now - g.born;

                    if (age < 0.0)
                        continue;

                    const bool wrapped = random.nextInt (40) == 0;
                    g.wraps += wrapped ? 1 + (std::uint64_t) random.nextInt (2) : 0;

                    if (! wrapped && (std::int64_t) age % 16 != 0)
                        continue;

                    GrainEvolutionInput in;
                    in.states = &g.batched;
                    in.routings = &routings[(size_t) g.layer];
                    in.age = age;
                    in.grainLength = g.length;
                    in.wrapCount = g.wraps;
                    in.mask = mask | (index % 3 == 0 ? 1u << 5 : 0u);
                    inputs.push_back (in);
                    due.push_back (index);
                }

                sums.assign (inputs.size(), GrainEvolutionSum {});
                ModulatorKinds::advanceGrainBatch (batchedGenerators, bank, plans, inputs.data(), (int) inputs.size(), sums.data());
                steppedTogether += inputs.size() > 1 ? 1 : 0;

                for (size_t k = 0; k < inputs.size(); ++k)
                {
                    auto& g = grains[(size_t) due[k]];
                    const auto expected = ModulatorKinds::advanceGrainSources (referenceGenerators, bank, plans, *inputs[k].routings,
                                                                               g.reference, inputs[k].mask, inputs[k].age,
                                                                               inputs[k].wrapCount, inputs[k].grainLength);
                    std::array<float, numEvolutionLanes> got {}, wanted {};
                    sums[k].lanes.store (got);
                    expected.lanes.store (wanted);

                    for (size_t lane = 0; lane < numEvolutionLanes; ++lane)
                        ASSERT_EQ (bitsOf (got[lane]), bitsOf (wanted[lane])) << where << ", sample " << n << ", lane " << lane;

                    ASSERT_EQ (sums[k].jumps, expected.jumps) << where << ", sample " << n;

                    for (int slot = 0; slot < numModulatorSlots; ++slot)
                        ASSERT_EQ (differences (g.batched[(size_t) slot], g.reference[(size_t) slot]), "")
                            << where << ", sample " << n << ", slot " << slot;
                }

                for (int slot = 0; slot < numModulatorSlots; ++slot)
                    ASSERT_EQ (batchedGenerators[(size_t) slot].state, referenceGenerators[(size_t) slot].state)
                        << where << ", sample " << n << ", slot " << slot;
            }

            // The grains are staggered so that steps of several grains at once are the rule.
            EXPECT_GT (steppedTogether, 1000) << where;
        }
    }

    ModulatorKinds::setEvolutionPath (initialPath);
}
} // namespace nalvo
