#include "engine/ModulatorKinds.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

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

        for (int t = 0; t < ModulatorKinds::numTargetDraws; ++t)
            values[(size_t) t] = generator.nextFloat();

        const std::uint64_t h = (drawCount + 1) * 0x9E3779B97F4A7C15ULL;

        for (int t = ModulatorKinds::numTargetDraws; t < numTargets; ++t)
        {
            std::uint64_t z = h ^ ModulatorKinds::targetValueSources()[(size_t) t].salt ^ generator.seed;
            z ^= z >> 30;
            z *= 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            values[(size_t) t] = (float) (z >> 40) * 0x1p-24f;
        }

        for (auto& v : values)
            v = ModulatorKinds::sampleDistribution (distribution, v);

        return values;
    }

    domain::RandomDistribution skewedDistribution()
    {
        domain::RandomDistribution d;
        d.uniform = false;

        for (int k = 0; k < domain::RandomDistribution::cdfSize; ++k)
        {
            const float x = (float) k / 512.0f;
            d.cdf[(size_t) k] = x * x;
        }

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

TEST (ModulationSpeedPaths, WantedTargetsMatchTheFullSetAndTheSequenceDoesNotDependOnThem)
{
    const auto distribution = skewedDistribution();
    const ModulationTargetMask masks[] { ModulationTargetMask {}, maskOf ({ 0 }), maskOf ({ 16, 68, 69 }),
                                         maskOf ({ 71, 72, 113 }), maskOf ({ 3, 40, 90, 100 }) };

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

TEST (ModulationSpeedPaths, DrawsStayBelowOneNearTheTopOfTheState)
{
    // The state one step before the largest 48-bit value, whose draw must clamp to maxDraw.
    constexpr std::uint64_t a = 0x5DEECE66DULL, mask = 0xFFFFFFFFFFFFULL;
    std::uint64_t inverse = a;

    for (int i = 0; i < 6; ++i)
        inverse *= 2 - a * inverse;

    ModulatorRandom generator;
    generator.seedWith (0);
    generator.state = ((mask - 11) * inverse) & mask;

    auto plain = generator;
    std::array<float, numTargets> got {};
    ModulatorKinds::drawTargetValues (generator, 0, domain::RandomDistribution {}, got);
    const auto expected = referenceTargetValues (plain, 0, domain::RandomDistribution {});

    EXPECT_EQ (got[0], ModulatorRandom::maxDraw);

    for (int t = 0; t < ModulatorKinds::numTargetDraws; ++t)
    {
        EXPECT_EQ (got[(size_t) t], expected[(size_t) t]);
        EXPECT_LE (got[(size_t) t], ModulatorRandom::maxDraw);
    }
}
TEST (ModulationSpeedPaths, RisingRampShortcutMatchesTheCurveEvaluation)
{
    // The ramp split at 0.5 gives every value of the plain ramp exactly, but through the
    // general segment arithmetic; the plain ramp takes the shortcut.
    ShapeCurve split;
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
