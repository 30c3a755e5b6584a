#include "ModulationFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace nalvo
{
using namespace nalvo::test;

namespace
{
    constexpr int numLayers = EngineParameterSnapshot::numLayers;

    // The engine's tune, pan and gain lanes of every layer, and the fracture pitch.
    void routeGrainLanes (BankBuilder& banks, int slot, float semitones, float normalised)
    {
        banks.route (slot, 15, -semitones, semitones);

        for (int layer = 0; layer < numLayers; ++layer)
        {
            banks.route (slot, ModulationRuntime::laneTarget (layer, 0), -semitones, semitones);
            banks.route (slot, ModulationRuntime::laneTarget (layer, 1), -normalised, normalised, layer % 2 == 1);
            banks.route (slot, ModulationRuntime::laneTarget (layer, 3), -normalised, normalised);
        }
    }

    // What the editor is shown of the grains, the sources and the grain lanes' targets, as bits.
    void recordDisplays (GrainEngine& engine, std::vector<std::uint32_t>& shown)
    {
        const auto put = [&shown] (auto v) { shown.push_back (std::bit_cast<std::uint32_t> (v)); };
        const auto& grains = engine.getGrainDisplayBuffer().latest();
        put (grains.count);

        for (int k = 0; k < grains.count; ++k)
        {
            const auto& g = grains.grains[(size_t) k];
            put ((std::uint32_t) g.grainId);
            put (g.layer);
            put (g.position);
            put (g.level);

            for (int slot = 0; slot < GrainDisplayEntry::numSlots; ++slot)
            {
                put (g.shapePhase[(size_t) slot]);
                put (g.sourceRestartCount[(size_t) slot]);
            }
        }

        for (const auto& entry : engine.getModulatorDisplayBuffer().latest().entries)
        {
            put (entry.position);
            put (entry.restartCount);
        }

        for (int layer = 0; layer < 2; ++layer)
        {
            for (int lane = 0; lane < 4; ++lane)
            {
                const auto record = engine.getModulationDisplayValues().read (ModulationRuntime::laneTarget (layer, lane));
                put (record.modulated);
                put (record.base);
                put ((std::uint32_t) record.sourceMask);

                for (int slot = 0; slot < ModulationDisplayValues::numSlots; ++slot)
                {
                    put (record.contribution[(size_t) slot]);
                    put (record.sourceRestartCount[(size_t) slot]);
                }
            }
        }
    }

    // Many grains of two layers, each drawing from the shared generators of its slots: evolving
    // randoms that step often (stepped, gliding, over loop wraps), an evolving shape, and
    // per-grain randoms drawn at every grain start. The grains take turns on each generator,
    // so the output depends on the order in which they draw.
    std::pair<std::vector<float>, std::vector<float>> renderSharedDraws (int blockSize = 512, bool unified = false,
                                                                         bool longRuns = true, bool ahead = true,
                                                                         bool narrow = false,
                                                                         std::vector<std::uint32_t>* shown = nullptr)
    {
        ModulationRig rig;
        rig.engine->setLongEvolvingRunsForTesting (longRuns);
        rig.engine->setEvaluationsAheadForTesting (ahead);
        rig.engine->displayEnabled = shown != nullptr;
        rig.setTwoSineLayers();
        rig.snapshot.schedulerMode = 1;
        rig.snapshot.density = 0.85f;
        rig.snapshot.materialSelector = 0.5f;
        rig.snapshot.layers[0].fragmentMs = 40.0f;
        rig.snapshot.layers[1].fragmentMs = 90.0f;
        rig.snapshot.layers[1].fadeIn = 0.1f;
        rig.snapshot.playStyle[1] = 2;
        rig.snapshot.fragmentUnified = unified;

        // Narrow regions: the grains wrap and turn often, inside their evaluation intervals and on them.
        if (narrow)
            rig.snapshot.magnify = { 0.97f, 0.9f, 0.0f, 0.0f, 0.0f, 0.0f };

        if (unified)
            rig.snapshot.fractureFragment = -0.3f;

        auto& stepped = rig.banks.random (6, 0);
        stepped.random.hz = 40.0f;
        stepped.evolution.enabled = true;

        auto& gliding = rig.banks.random (7, 0);
        gliding.random.hz = 29.0f;
        gliding.random.smooth = 0.4f;
        gliding.evolution.enabled = true;

        auto& overWraps = rig.banks.random (8, 0);
        overWraps.evolution.enabled = true;
        overWraps.evolution.advance = 1;
        overWraps.evolution.wraps = 1;

        auto& shape = rig.banks.lfo (9, 11.0f);
        shape.evolution.enabled = true;

        rig.banks.random (10, 0);   // per grain, a set per target
        rig.banks.random (11, 0, true);

        for (const int slot : { 6, 7, 8, 9, 10, 11 })
            routeGrainLanes (rig.banks, slot, slot == 9 ? 2.0f : 0.5f, 0.15f);

        // With the editor open, grains of a layer differ in length, so that the lead grain (the
        // layer's latest) may end before the others and hand the lead to one within a tile.
        if (shown != nullptr)
        {
            rig.snapshot.density = 0.3f;

            for (int layer = 0; layer < 2; ++layer)
                rig.banks.route (10, 16 + 8 * layer + 6, -0.6f, 0.2f);
        }

        rig.noteOn (60, 0.9f, 1);
        rig.noteOn (64, 0.8f, 2);
        rig.noteOn (67, 0.7f, 3);
        rig.render (24000, blockSize, [&] (std::int64_t, int)
        {
            if (shown != nullptr)
                recordDisplays (*rig.engine, *shown);
        }, true);
        return { rig.left, rig.right };
    }
} // namespace

// The sound of grains sharing their slots' generators, pinned: every 750th sample of a render
// made when this test was written. A change of the order in which grains take their draws moves
// values between grains and shows here far beyond the tolerance, which is float rounding of a
// mix of a few dozen grains.
TEST (GrainEvolutionOrder, SharedGeneratorsHandOutTheirDrawsInTheEnginesOrder)
{
    static constexpr float expectedLeft[] {
        0.00000000e+00f, 2.35530734e-02f, -2.55489796e-01f, 2.57814527e-01f,
        1.34489775e-01f, -1.87580252e+00f, -1.97557902e+00f, 2.93835306e+00f,
        3.25059557e+00f, 1.71155834e+00f, 1.70016611e+00f, 2.65004039e+00f,
        3.82649279e+00f, 1.01717222e+00f, -3.33005095e+00f, -3.09728026e+00f,
        -1.47883677e+00f, 1.58932161e+00f, 1.33300996e+00f, 2.54015160e+00f,
        3.90423799e+00f, -5.25941324e+00f, -2.75811768e+00f, 3.65331173e+00f,
        -1.23382378e+00f, -1.25780928e+00f, -9.94359374e-01f, -7.67878294e-02f,
        -1.44246745e+00f, -5.66727996e-01f, -2.73033428e+00f, 3.19547892e-01f,
    };
    static constexpr float expectedRight[] {
        0.00000000e+00f, 3.44258994e-02f, -1.03634238e-01f, 1.16322076e+00f,
        1.56230736e+00f, -6.76342249e-01f, 7.22542763e-01f, 2.80111647e+00f,
        4.05541515e+00f, 1.35773325e+00f, 4.46436524e-01f, 1.16522717e+00f,
        2.56694174e+00f, 7.37072349e-01f, -4.04690838e+00f, -2.75714660e+00f,
        -1.41900253e+00f, 2.17600346e+00f, 5.98945141e-01f, 1.29732895e+00f,
        1.07833743e+00f, -3.58377218e+00f, -4.00672436e+00f, 3.69959068e+00f,
        -2.12794328e+00f, 4.57683444e-01f, -5.31087756e-01f, 7.80989170e-01f,
        -2.12551975e+00f, -1.73035133e+00f, -1.81524670e+00f, 1.79590881e-01f,
    };

    const auto [left, right] = renderSharedDraws();
    ASSERT_EQ (left.size(), (size_t) 24000);

    if (std::getenv ("NALVO_PRINT_GOLDEN") != nullptr)
    {
        for (size_t i = 0; i < left.size(); i += 750)
            std::printf ("%.8ef, %.8ef\n", (double) left[i], (double) right[i]);

        return;
    }

    constexpr size_t count = std::size (expectedLeft);
    ASSERT_EQ (count, left.size() / 750);

    for (size_t k = 0; k < count; ++k)
    {
        EXPECT_NEAR (left[k * 750], expectedLeft[k], 1.0e-4f) << "sample " << k * 750;
        EXPECT_NEAR (right[k * 750], expectedRight[k], 1.0e-4f) << "sample " << k * 750;
    }
}
} // namespace nalvo

namespace nalvo
{
// Evolving grains render from one evaluation of their sources to the next in one run, which may
// reach into the next tile of a stretch. Stretches of one sample allow no run longer than one
// sample: the sample-by-sample reference. Longer stretches, cut anywhere, give the same sound
// to within float rounding, with and without the unified fragment (which keeps runs in their tile).
TEST (GrainEvolutionOrder, RunsAcrossTilesMatchTheSampleBySampleEngine)
{
    for (const bool unified : { false, true })
    {
        const auto [referenceLeft, referenceRight] = renderSharedDraws (1, unified);
        ASSERT_GT (*std::max_element (referenceLeft.begin(), referenceLeft.end()), 0.5f);

        for (const int blockSize : { 512, 100, 2048, 17 })
        {
            const auto [left, right] = renderSharedDraws (blockSize, unified);
            ASSERT_EQ (left.size(), referenceLeft.size());
            float worst = 0.0f;

            for (size_t i = 0; i < left.size(); ++i)
                worst = std::max ({ worst, std::abs (left[i] - referenceLeft[i]), std::abs (right[i] - referenceRight[i]) });

            EXPECT_LT (worst, 1.0e-4f) << "stretches of " << blockSize << (unified ? ", unified" : "");
        }
    }
}
} // namespace nalvo

namespace nalvo
{
// Runs continued over the evaluations of a tile leave every shared draw to the engine's step,
// in its order: the sound is that of the runs of one evaluation each, but for the order in
// which the tile sums its grains (float rounding of a mix of a few dozen grains).
TEST (GrainEvolutionOrder, LongRunsSoundAsTheRunsOfOneEvaluation)
{
    for (const bool unified : { false, true })
    {
        for (const int blockSize : { 512, 37, 64 })
        {
            const auto [referenceLeft, referenceRight] = renderSharedDraws (blockSize, unified, false);
            const auto [left, right] = renderSharedDraws (blockSize, unified, true);
            ASSERT_EQ (left.size(), referenceLeft.size());
            ASSERT_GT (*std::max_element (referenceLeft.begin(), referenceLeft.end()), 0.5f);
            float worst = 0.0f;

            for (size_t i = 0; i < left.size(); ++i)
                worst = std::max ({ worst, std::abs (left[i] - referenceLeft[i]), std::abs (right[i] - referenceRight[i]) });

            EXPECT_LT (worst, 1.0e-5f) << "blocks of " << blockSize << (unified ? ", unified" : "");
        }
    }
}
} // namespace nalvo

namespace nalvo
{
// The evaluations a tile works out ahead for many grains at once are those each grain makes when
// it gets there, taken in the same places of the same runs: the sound is the same to the bit.
// The fixture's grains wrap (ping-pong, short loops), step over wraps, draw mid-grain and end
// inside tiles, so that the evaluations ahead are cut short, made again and dropped.
TEST (GrainEvolutionOrder, EvaluationsAheadSoundAsEachGrainsOwn)
{
    for (const bool narrow : { false, true })
    for (const bool unified : { false, true })
    {
        for (const int blockSize : { 512, 37, 100 })
        {
            const auto [referenceLeft, referenceRight] = renderSharedDraws (blockSize, unified, true, false, narrow);
            const auto [left, right] = renderSharedDraws (blockSize, unified, true, true, narrow);
            ASSERT_EQ (left.size(), referenceLeft.size());
            ASSERT_GT (*std::max_element (referenceLeft.begin(), referenceLeft.end()), 0.5f);

            for (size_t i = 0; i < left.size(); ++i)
            {
                ASSERT_EQ (std::bit_cast<std::uint32_t> (left[i]), std::bit_cast<std::uint32_t> (referenceLeft[i]))
                    << "sample " << i << ", blocks of " << blockSize << (unified ? ", unified" : "") << (narrow ? ", narrow" : "");
                ASSERT_EQ (std::bit_cast<std::uint32_t> (right[i]), std::bit_cast<std::uint32_t> (referenceRight[i]))
                    << "sample " << i << ", blocks of " << blockSize << (unified ? ", unified" : "") << (narrow ? ", narrow" : "");
            }
        }
    }
}

// With the editor open, the evaluations ahead leave the lead grains' states where the display
// reads them: the grains, sources and lanes shown, and the sound, are those of each grain's own
// evaluations.
TEST (GrainEvolutionOrder, EvaluationsAheadShowWhatEachGrainsOwnShow)
{
    for (const bool narrow : { false, true })
    {
        for (const int blockSize : { 512, 37 })
        {
            std::vector<std::uint32_t> referenceShown, shown;
            const auto [referenceLeft, referenceRight] = renderSharedDraws (blockSize, false, true, false, narrow, &referenceShown);
            const auto [left, right] = renderSharedDraws (blockSize, false, true, true, narrow, &shown);
            ASSERT_EQ (left.size(), referenceLeft.size());
            ASSERT_GT (*std::max_element (referenceLeft.begin(), referenceLeft.end()), 0.5f);
            ASSERT_EQ (shown.size(), referenceShown.size()) << "blocks of " << blockSize << (narrow ? ", narrow" : "");
            EXPECT_TRUE (shown == referenceShown) << "blocks of " << blockSize << (narrow ? ", narrow" : "");

            for (size_t i = 0; i < left.size(); ++i)
            {
                ASSERT_EQ (std::bit_cast<std::uint32_t> (left[i]), std::bit_cast<std::uint32_t> (referenceLeft[i]))
                    << "sample " << i << ", blocks of " << blockSize << (narrow ? ", narrow" : "");
                ASSERT_EQ (std::bit_cast<std::uint32_t> (right[i]), std::bit_cast<std::uint32_t> (referenceRight[i]))
                    << "sample " << i << ", blocks of " << blockSize << (narrow ? ", narrow" : "");
            }
        }
    }
}
} // namespace nalvo
