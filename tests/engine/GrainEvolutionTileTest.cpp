#include "engine/GrainVoice.h"
#include "engine/GrainWindowTable.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace nalvo
{
namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr bool allAudible[6] { true, true, true, true, true, true };

    const GrainWindowTable& windows()
    {
        static const GrainWindowTable table;
        return table;
    }

    domain::MaterialAsset::Ptr noiseMaterial (int frames)
    {
        domain::MaterialAsset::Ptr material (new domain::MaterialAsset());
        material->buffer.setSize (2, frames);
        material->sampleRate = sampleRate;
        juce::Random random (11);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                material->buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

        return material;
    }

    struct Case
    {
        const char* name;
        double start, length, offset, rate;
        int direction, style;
        double grainLength;
        bool pitchEvolves = true;
        double fadeIn = 0.0, fadeOut = 0.0;
        double releaseStart = inf, releaseStep = 0.0;
        int jumpEvery = 0;   // every n-th evaluation jumps all lanes; 0 never
        bool panHeld = false;   // the pan lane moves only when the lanes jump: its long glide ends between evaluations
    };

    GrainVoice makeEvolvingVoice (const domain::MaterialAsset::Ptr& material, const Case& c)
    {
        GrainVoice v;
        v.alive = true;
        v.layer = 0;
        v.material = material;
        v.regionStart = c.start;
        v.regionLength = c.length;
        v.readPosition = c.start + c.offset;
        v.rate = v.baseRate = c.rate;
        v.noteRate = c.rate;
        v.direction = c.direction;
        v.playStyle = c.style;
        v.endAge = v.nominalLength = c.grainLength;
        v.windowShape = 3;
        v.fadeInSamples = c.fadeIn;
        v.fadeOutSamples = c.fadeOut;
        v.releaseStart = c.releaseStart;
        v.releaseStep = c.releaseStep;
        v.evolutionMask = 1;
        v.pitchEvolves = c.pitchEvolves;
        v.panBase = 0.5f;
        v.gainBase = 0.6f;
        v.velocity = 0.9f;
        return v;
    }

    // Lanes that move with the grain's age, so that every evaluation sets new ramps.
    struct Evolution
    {
        int jumpEvery = 0;
        bool panHeld = false;
        std::vector<double> ages;
        int jumps = 0;

        GrainLaneOffsets operator() (const GrainVoice& v)
        {
            ages.push_back (v.age);
            const auto a = (float) v.age;
            GrainLaneOffsets offsets;
            offsets.lanes = { 1.5f * std::sin (a * 0.011f), 0.4f * std::sin (a * 0.004f),
                              2.0f * std::sin (a * 0.0023f), 0.3f * std::sin (a * 0.017f) };

            if (jumpEvery > 0 && (int) ages.size() % jumpEvery == 0)
            {
                offsets.jumps = GrainLaneOffsets::tuneJump | GrainLaneOffsets::panJump | GrainLaneOffsets::gainJump;
                ++jumps;
            }

            if (panHeld)
                offsets.lanes[1] = 0.3f * (float) (jumps % 2);

            return offsets;
        }
    };

    struct Rendered
    {
        std::vector<float> left, right;
        int endSample = -1;   // sample in which the grain is freed; -1 when it played on
        std::vector<double> evaluationAges;
    };

    // The way the engine drove an evolving grain: updateModulation and renderSample every sample.
    Rendered renderBySample (GrainVoice& v, int numSamples, const Case& c)
    {
        Rendered out;
        out.left.resize ((size_t) numSamples);
        out.right.resize ((size_t) numSamples);
        Evolution evolution;
        evolution.jumpEvery = c.jumpEvery;
        evolution.panHeld = c.panHeld;

        for (int i = 0; i < numSamples; ++i)
        {
            if (v.hasEnded())
            {
                out.endSample = i;
                break;
            }

            v.updateModulation (i == 0, sampleRate, [&] { return evolution (v); });

            if (! v.renderSample (out.left[(size_t) i], out.right[(size_t) i], windows(), allAudible))
            {
                out.endSample = i;
                break;
            }
        }

        out.evaluationAges = evolution.ages;
        return out;
    }

    // How renderInRuns steps the grain from one run to the next: updateModulation, then renderRun
    // or renderNextRun (the engine's runs while the display is on); or, where an evaluation is
    // due, renderEvaluation with its offsets (the engine's way of making those runs).
    enum class Runs { run, nextRun, evaluationWithRun };

    // Runs from one evaluation to the next, cut at the ends of tiles.
    Rendered renderInRuns (GrainVoice& v, int numSamples, int tile, const Case& c, Runs runs = Runs::run)
    {
        Rendered out;
        out.left.resize ((size_t) numSamples);
        out.right.resize ((size_t) numSamples);
        Evolution evolution;
        evolution.jumpEvery = c.jumpEvery;
        evolution.panHeld = c.panHeld;

        for (int i = 0; i < numSamples && out.endSample < 0;)
        {
            if (v.hasEnded())
            {
                out.endSample = i;
                break;
            }

            const int tileEnd = std::min ((i / tile + 1) * tile, numSamples);
            GrainRunResult run;

            if (runs == Runs::evaluationWithRun && i > 0 && v.wrapCount == v.wrapsSeen
                && (std::int64_t) v.age % GrainVoice::modulationInterval == 0)
            {
                run = v.renderEvaluation (evolution (v), out.left.data() + i, out.right.data() + i, tileEnd - i, windows(),
                                          allAudible, sampleRate);
            }
            else
            {
                v.updateModulation (i == 0, sampleRate, [&] { return evolution (v); });
                run = runs == Runs::run ? v.renderRun (out.left.data() + i, out.right.data() + i, tileEnd - i, windows(), allAudible)
                                        : v.renderNextRun (out.left.data() + i, out.right.data() + i, tileEnd - i, windows(), allAudible);
            }

            EXPECT_GE (run.length, 1);
            EXPECT_LE (run.length, tileEnd - i);
            EXPECT_EQ (v.runEnds, run.ended);

            if (run.ended)
                out.endSample = i + run.length - 1;

            i += run.length;
        }

        out.evaluationAges = evolution.ages;
        return out;
    }

    // Where two renders of a case end, and the voice's state there.
    void expectSameEnd (const Rendered& actual, const GrainVoice& voice, const Rendered& expected,
                        const GrainVoice& reference, const std::string& where)
    {
        EXPECT_EQ (actual.endSample, expected.endSample) << where;
        EXPECT_EQ (actual.evaluationAges, expected.evaluationAges) << where;
        EXPECT_EQ (voice.readPosition, reference.readPosition) << where;
        EXPECT_EQ (voice.age, reference.age) << where;
        EXPECT_EQ (voice.releaseLevel, reference.releaseLevel) << where;
        EXPECT_EQ (voice.rateRatio, reference.rateRatio) << where;
        EXPECT_EQ (voice.panLeftGain, reference.panLeftGain) << where;
    }

    // The end state of closed-form ramps against the exact ones: the same age and release, the
    // rest to within the rounding of the per-sample sums.
    void expectSameStateWithinRounding (const GrainVoice& voice, const GrainVoice& reference, const std::string& where)
    {
        EXPECT_EQ (voice.age, reference.age) << where;
        EXPECT_EQ (voice.releaseLevel, reference.releaseLevel) << where;
        EXPECT_NEAR (voice.readPosition, reference.readPosition, 1.0e-6) << where;
        EXPECT_NEAR (voice.rateRatio, reference.rateRatio, 1.0e-12) << where;
        EXPECT_NEAR (voice.panLeftGain, reference.panLeftGain, 1.0e-6f) << where;
    }

    void expectSameBits (const Rendered& actual, const Rendered& expected, const std::string& where)
    {
        for (size_t i = 0; i < expected.left.size(); ++i)
        {
            ASSERT_EQ (std::bit_cast<std::uint32_t> (actual.left[i]), std::bit_cast<std::uint32_t> (expected.left[i])) << where << ", sample " << i;
            ASSERT_EQ (std::bit_cast<std::uint32_t> (actual.right[i]), std::bit_cast<std::uint32_t> (expected.right[i])) << where << ", sample " << i;
        }
    }

    const std::vector<Case>& tileCases()
    {
        static const std::vector<Case> cases {
            { "wrap forward", 1000, 600, 10, 1.19, 1, 1, 5000 },
            { "wrap backward", 1000, 900, 500, 0.7, -1, 1, 5000 },
            { "wrap fast, many wraps", 2000, 300, 0, 9.5, 1, 1, 4000 },
            { "ping-pong", 3000, 400, 150, 3.3, 1, 2, 3000 },
            { "one-shot, pitch evolving", 1000, 8000, 0, 1.19, 1, 0, 5000, true, 0, 600 },
            { "one-shot, pitch fixed", 1000, 8000, 0, 1.19, 1, 0, 5000, false },
            { "one-shot leaving its region", 1000, 2000, 0, 1.6, 1, 0, 5000, false },
            // Runs cut short at tile edges right up to the last frames of the material.
            { "one-shot to the material's end", 57000, 3000, 0, 2.7, 1, 0, 5000, false },
            { "fades", 1000, 20000, 0, 1.5, 1, 1, 2000, true, 300, 500 },
            { "release mid-run", 1000, 20000, 0, 1.0, 1, 1, 1507, true, 0, 0, 1203, 1.0 / 303.0 },
            { "fractional end", 1000, 20000, 0, 0.9, 1, 1, 1500.5 },
            { "jumping lanes", 1000, 20000, 0, 1.3, 1, 1, 5000, true, 0, 0, inf, 0.0, 3 },
            { "pan held between jumps", 1000, 20000, 0, 1.3, 1, 1, 5000, true, 0, 0, inf, 0.0, 20, true },
        };

        return cases;
    }

    // Grains whose end, release, fade-out or fade-in falls at the first sample of an interval after
    // an evaluation, or one sample either side: the whole intervals of a long run must stop
    // exactly where those begin.
    const std::vector<Case>& intervalEdgeCases()
    {
        static const std::vector<Case> cases = []
        {
            std::vector<Case> c;

            for (const double d : { -1.0, 0.0, 1.0 })
            {
                c.push_back ({ "end at an interval's edge", 1000, 20000, 0, 1.3, 1, 1, 1600 + d });
                c.push_back ({ "release at an interval's edge", 1000, 20000, 0, 1.3, 1, 1, 1907, true, 0, 0, 1600 + d, 1.0 / 303.0 });
                c.push_back ({ "fade-out from an interval's edge", 1000, 20000, 0, 1.3, 1, 1, 3992 + d, true, 0, 200 });
                c.push_back ({ "fade-in to an interval's edge", 1000, 20000, 0, 1.3, 1, 1, 400, true, 128 + d, 0 });
            }

            return c;
        }();

        return cases;
    }
} // namespace

//==============================================================================
TEST (GrainEvolutionTile, RunsMatchTheSampleBySamplePath)
{
    const auto noise = noiseMaterial (60000);

    for (const auto& c : tileCases())
    {
        for (const int tile : { 64, 37 })
        {
            auto bySample = makeEvolvingVoice (noise, c);
            auto inRuns = bySample;

            const auto expected = renderBySample (bySample, 6000, c);
            const auto actual = renderInRuns (inRuns, 6000, tile, c);
            const auto where = std::string (c.name) + ", tiles of " + std::to_string (tile);

            expectSameEnd (actual, inRuns, expected, bySample, where);

            for (size_t i = 0; i < expected.left.size(); ++i)
            {
                ASSERT_NEAR (actual.left[i], expected.left[i], 1.0e-5f) << where << ", sample " << i;
                ASSERT_NEAR (actual.right[i], expected.right[i], 1.0e-5f) << where << ", sample " << i;
            }
        }
    }
}

// Every mix path this CPU runs renders the same runs to the bit: the vector ones take the same
// steps in the same order on each sample, only more samples at a time.
TEST (GrainEvolutionTile, EveryMixPathRendersTheSameRuns)
{
    const auto noise = noiseMaterial (60000);
    const auto initialPath = GrainVoice::getMixPath();
    int compared = 0;

    for (const auto& c : tileCases())
    {
        for (const int tile : { 64, 37 })
        {
            GrainVoice::setMixPath (GrainVoice::MixPath::sse2);
            auto baseline = makeEvolvingVoice (noise, c);
            const auto expected = renderInRuns (baseline, 6000, tile, c);

            for (const auto path : { GrainVoice::MixPath::avx2 })
            {
                if (! GrainVoice::mixPathAvailable (path))
                {
                    std::printf ("mix path %d not run: this CPU lacks it\n", (int) path);
                    continue;
                }

                GrainVoice::setMixPath (path);
                auto voice = makeEvolvingVoice (noise, c);
                const auto actual = renderInRuns (voice, 6000, tile, c);
                const auto where = std::string (c.name) + ", tiles of " + std::to_string (tile) + ", path " + std::to_string ((int) path);
                ++compared;

                EXPECT_EQ (actual.endSample, expected.endSample) << where;
                EXPECT_EQ (voice.readPosition, baseline.readPosition) << where;
                EXPECT_EQ (voice.age, baseline.age) << where;

                expectSameBits (actual, expected, where);
            }
        }
    }

    GrainVoice::setMixPath (initialPath);
    std::printf ("%d path renders compared\n", compared);
}
} // namespace nalvo

namespace nalvo
{
namespace
{
    // Runs continued over the evaluations inside each tile; every refuseEvery-th evaluation the
    // run offers is refused (a shared draw due there), and the next run evaluates it as the
    // engine's own step does.
    Rendered renderInLongRuns (GrainVoice& v, int numSamples, int tile, const Case& c, int refuseEvery)
    {
        Rendered out;
        out.left.resize ((size_t) numSamples);
        out.right.resize ((size_t) numSamples);
        Evolution evolution;
        evolution.jumpEvery = c.jumpEvery;
        evolution.panHeld = c.panHeld;
        int offered = 0;

        for (int i = 0; i < numSamples;)
        {
            if (v.hasEnded())
            {
                out.endSample = i;
                break;
            }

            v.updateModulation (i == 0, sampleRate, [&] { return evolution (v); });

            const int tileEnd = std::min ((i / tile + 1) * tile, numSamples);
            const auto run = v.renderEvolvingRun (out.left.data() + i, out.right.data() + i, tileEnd - i, windows(), allAudible,
                                                  sampleRate, [&] (GrainLaneOffsets& offsets)
                                                  {
                                                      // Only the 16-sample steps: the engine's bound on shared draws
                                                      // holds for them, not for the step at a wrap.
                                                      EXPECT_EQ (v.wrapCount, v.wrapsSeen) << "age " << v.age;
                                                      EXPECT_EQ ((std::int64_t) v.age % GrainVoice::modulationInterval, 0) << "age " << v.age;

                                                      if (refuseEvery > 0 && ++offered % refuseEvery == 0)
                                                          return false;

                                                      offsets = evolution (v);
                                                      return true;
                                                  });
            EXPECT_GE (run.length, 1);
            EXPECT_LE (run.length, tileEnd - i);
            EXPECT_EQ (v.runEnds, run.ended);

            if (run.ended)
            {
                out.endSample = i + run.length - 1;
                break;
            }

            i += run.length;
        }

        out.evaluationAges = evolution.ages;
        return out;
    }
} // namespace

// A run continued over a tile's evaluations plays each sample to the same bits as the runs of
// one evaluation each: wraps and ping-pong turns, release and the grain's end inside the tile
// stop it where they stop the short runs, and so does an evaluation it may not make itself.
TEST (GrainEvolutionTile, RunsOverWholeTilesMatchTheRunsOfOneEvaluation)
{
    const auto noise = noiseMaterial (60000);
    const auto initialRamps = GrainVoice::getRampPath();
    GrainVoice::setRampPath (GrainVoice::RampPath::exact);

    for (const auto& c : tileCases())
    {
        for (const int tile : { 37, 64, 512 })
        {
            for (const int refuseEvery : { 0, 1, 3 })
            {
                auto shortRuns = makeEvolvingVoice (noise, c);
                const auto expected = renderInRuns (shortRuns, 6000, tile, c);
                auto longRuns = makeEvolvingVoice (noise, c);
                const auto actual = renderInLongRuns (longRuns, 6000, tile, c, refuseEvery);
                const auto where = std::string (c.name) + ", tiles of " + std::to_string (tile)
                                 + ", every " + std::to_string (refuseEvery) + ". evaluation refused";

                expectSameEnd (actual, longRuns, expected, shortRuns, where);
                expectSameBits (actual, expected, where);
            }
        }
    }

    GrainVoice::setRampPath (initialRamps);
}

// Closed-form ramps over the steady intervals of long runs and of runs of one evaluation each
// (which keep the grain's steady zone from one run to the next), on every mix path this CPU
// runs: the same evaluations and end as the exact short runs, the samples and ramps equal to
// within the rounding of the per-sample sums they replace (the wider path fuses products and
// sums, so it rounds differently from the baseline).
TEST (GrainEvolutionTile, ClosedFormRampsMatchTheExactRuns)
{
    const auto noise = noiseMaterial (60000);
    const auto initialRamps = GrainVoice::getRampPath();
    const auto initialPath = GrainVoice::getMixPath();
    GrainVoice::setRampPath (GrainVoice::RampPath::closedForm);
    auto cases = tileCases();
    cases.insert (cases.end(), intervalEdgeCases().begin(), intervalEdgeCases().end());

    for (const auto& c : cases)
    {
        for (const int tile : { 37, 64, 512 })
        {
            for (const int refuseEvery : { 0, 3 })
            {
                auto shortRuns = makeEvolvingVoice (noise, c);
                const auto expected = renderInRuns (shortRuns, 6000, tile, c);
                const auto where = std::string (c.name) + " (length " + std::to_string (c.grainLength) + ", fade-in "
                                 + std::to_string (c.fadeIn) + ", release " + std::to_string (c.releaseStart) + "), tiles of "
                                 + std::to_string (tile) + ", every " + std::to_string (refuseEvery) + ". evaluation refused";
                for (const auto path : { GrainVoice::MixPath::sse2, GrainVoice::MixPath::avx2 })
                {
                    if (! GrainVoice::mixPathAvailable (path))
                    {
                        std::printf ("mix path %d not run: this CPU lacks it\n", (int) path);
                        continue;
                    }

                    GrainVoice::setMixPath (path);

                    for (const bool nextRuns : { false, true })
                    {
                        if (nextRuns && refuseEvery != 0)
                            continue;   // runs of one evaluation offer none to refuse

                        auto voice = makeEvolvingVoice (noise, c);
                        const auto actual = nextRuns ? renderInRuns (voice, 6000, tile, c, Runs::nextRun)
                                                     : renderInLongRuns (voice, 6000, tile, c, refuseEvery);
                        const auto onPath = where + ", path " + std::to_string ((int) path)
                                          + (nextRuns ? ", runs of one evaluation" : ", long runs");

                        EXPECT_EQ (actual.endSample, expected.endSample) << onPath;
                        EXPECT_EQ (actual.evaluationAges, expected.evaluationAges) << onPath;
                        expectSameStateWithinRounding (voice, shortRuns, onPath);

                        for (size_t i = 0; i < expected.left.size(); ++i)
                        {
                            ASSERT_NEAR (actual.left[i], expected.left[i], 1.0e-5f) << onPath << ", sample " << i;
                            ASSERT_NEAR (actual.right[i], expected.right[i], 1.0e-5f) << onPath << ", sample " << i;
                        }
                    }
                }
            }
        }
    }

    GrainVoice::setMixPath (initialPath);
    GrainVoice::setRampPath (initialRamps);
}
} // namespace nalvo

namespace nalvo
{
// Runs cut short by the budget, from an evaluation and from mid-interval, that end a few frames
// before the material's last: on every mix path each plays its samples as the exact run does,
// touches no sample after its last and reads nothing past the material (the address sanitizer
// sees the reads of the lanes after the run).
TEST (GrainEvolutionTile, RunsCutShortStayInsideTheirSamplesAndTheMaterial)
{
    constexpr int frames = 4000;
    constexpr double rate = 9.0;
    const auto material = noiseMaterial (frames);
    const auto initialRamps = GrainVoice::getRampPath();
    const auto initialPath = GrainVoice::getMixPath();

    struct ShortRun
    {
        int budget;
        double startAge;   // a multiple of 16 starts right after an evaluation
    };

    for (const auto run : { ShortRun { 1, 0.0 }, ShortRun { 3, 0.0 }, ShortRun { 8, 0.0 }, ShortRun { 15, 0.0 },
                            ShortRun { 4, 7.0 }, ShortRun { 9, 7.0 }, ShortRun { 5, 15.0 } })
    {
        for (const auto path : { GrainVoice::MixPath::sse2, GrainVoice::MixPath::avx2 })
        {
            if (! GrainVoice::mixPathAvailable (path))
                continue;

            GrainVoice::setMixPath (path);
            const auto where = "budget " + std::to_string (run.budget) + " from age " + std::to_string (run.startAge)
                             + ", path " + std::to_string ((int) path);

            // A one-shot forward to the material's end, its run ending half a frame inside the
            // steady zone; every ramp moving.
            const Case c { "to the end", 0.0, (double) frames, 0.0, rate, 1, 0, 5000.0, false };
            auto start = makeEvolvingVoice (material, c);
            start.age = run.startAge;
            Evolution evolution;
            start.updateModulation (true, sampleRate, [&] { return evolution (start); });
            start.applyLaneOffsets (evolution (start), false, sampleRate);
            start.stepModulation();
            start.readPosition = (double) frames - 3.5 - rate * run.budget;
            start.wrapsSeen = start.wrapCount;

            std::vector<float> expectedLeft (16), expectedRight (16), left (16), right (16);
            auto exact = start;
            GrainVoice::setRampPath (GrainVoice::RampPath::exact);
            const auto expected = exact.renderRun (expectedLeft.data(), expectedRight.data(), run.budget, windows(), allAudible);

            auto closed = start;
            GrainVoice::setRampPath (GrainVoice::RampPath::closedForm);
            const auto actual = closed.renderNextRun (left.data(), right.data(), run.budget, windows(), allAudible);

            EXPECT_EQ (actual.length, expected.length) << where;
            EXPECT_EQ (actual.ended, expected.ended) << where;
            expectSameStateWithinRounding (closed, exact, where);

            for (size_t i = 0; i < left.size(); ++i)
            {
                EXPECT_NEAR (left[i], expectedLeft[i], 1.0e-5f) << where << ", sample " << i;
                EXPECT_NEAR (right[i], expectedRight[i], 1.0e-5f) << where << ", sample " << i;

                if ((int) i >= run.budget)
                {
                    EXPECT_TRUE (left[i] == 0.0f && right[i] == 0.0f) << where << ", sample " << i << " after the run";
                }
            }
        }
    }

    GrainVoice::setMixPath (initialPath);
    GrainVoice::setRampPath (initialRamps);
}
} // namespace nalvo

namespace nalvo
{
// Runs of one evaluation each keep the grain's steady zone from one to the next; what may change
// between them (the layer muted or heard again, another material or window table given to the
// voice) still plays as the exact runs do. The first table is freed when the second takes over,
// so that the address sanitizer sees a read through what was kept of it.
TEST (GrainEvolutionTile, RunsOfOneEvaluationFollowWhatChangesBetweenThem)
{
    const auto noise = noiseMaterial (60000);
    const auto other = noiseMaterial (3000);
    const auto initialRamps = GrainVoice::getRampPath();
    const auto initialPath = GrainVoice::getMixPath();
    constexpr bool muted[6] { false, true, true, true, true, true };

    enum class Change { mute, muteThenHear, material, windowTable };
    const Case c { "wrap forward", 1000, 600, 10, 1.19, 1, 1, 5000 };

    for (const auto change : { Change::mute, Change::muteThenHear, Change::material, Change::windowTable })
    {
        for (const auto path : { GrainVoice::MixPath::sse2, GrainVoice::MixPath::avx2 })
        {
            if (! GrainVoice::mixPathAvailable (path))
                continue;

            GrainVoice::setMixPath (path);
            const auto where = "change " + std::to_string ((int) change) + ", path " + std::to_string ((int) path);
            std::vector<float> out[2][2];

            for (const auto ramps : { GrainVoice::RampPath::exact, GrainVoice::RampPath::closedForm })
            {
                GrainVoice::setRampPath (ramps);
                auto v = makeEvolvingVoice (noise, c);
                Evolution evolution;
                auto& left = out[(int) ramps][0];
                auto& right = out[(int) ramps][1];
                left.assign (2000, 0.0f);
                right.assign (2000, 0.0f);
                auto firstTable = std::make_unique<GrainWindowTable>();
                std::unique_ptr<GrainWindowTable> secondTable;

                for (int i = 0; i < 2000;)
                {
                    const bool* audible = allAudible;

                    if (i >= 500)
                    {
                        if ((change == Change::mute || (change == Change::muteThenHear && i < 1000)))
                            audible = muted;
                        else if (change == Change::material && v.material != other)
                            v.material = other;
                        else if (change == Change::windowTable && secondTable == nullptr)
                        {
                            secondTable = std::make_unique<GrainWindowTable>();
                            firstTable.reset();
                        }
                    }

                    const auto* table = secondTable != nullptr ? secondTable.get() : firstTable.get();

                    v.updateModulation (i == 0, sampleRate, [&] { return evolution (v); });
                    const auto run = v.renderNextRun (left.data() + i, right.data() + i, 2000 - i, *table, audible);
                    ASSERT_FALSE (run.ended) << where;
                    i += run.length;
                }
            }

            for (size_t i = 0; i < out[0][0].size(); ++i)
            {
                ASSERT_NEAR (out[1][0][i], out[0][0][i], 1.0e-5f) << where << ", sample " << i;
                ASSERT_NEAR (out[1][1][i], out[0][1][i], 1.0e-5f) << where << ", sample " << i;
            }
        }
    }

    GrainVoice::setMixPath (initialPath);
    GrainVoice::setRampPath (initialRamps);
}
} // namespace nalvo

namespace nalvo
{
// An evaluation due now handed to its run in one call plays as the engine's own step of it,
// updateModulation and then renderNextRun: to the same bits and end on every mix and ramp path.
TEST (GrainEvolutionTile, AnEvaluationTakenWithItsRunPlaysAsTheStepThenTheRun)
{
    const auto noise = noiseMaterial (60000);
    const auto initialRamps = GrainVoice::getRampPath();
    const auto initialPath = GrainVoice::getMixPath();

    for (const auto ramps : { GrainVoice::RampPath::exact, GrainVoice::RampPath::closedForm })
    {
        for (const auto path : { GrainVoice::MixPath::sse2, GrainVoice::MixPath::avx2 })
        {
            if (! GrainVoice::mixPathAvailable (path))
                continue;

            GrainVoice::setRampPath (ramps);
            GrainVoice::setMixPath (path);

            for (const auto& c : tileCases())
            {
                for (const int tile : { 37, 64 })
                {
                    auto stepThenRun = makeEvolvingVoice (noise, c);
                    const auto expected = renderInRuns (stepThenRun, 6000, tile, c, Runs::nextRun);
                    auto together = makeEvolvingVoice (noise, c);
                    const auto actual = renderInRuns (together, 6000, tile, c, Runs::evaluationWithRun);
                    const auto where = std::string (c.name) + ", tiles of " + std::to_string (tile) + ", ramps "
                                     + std::to_string ((int) ramps) + ", path " + std::to_string ((int) path);

                    expectSameEnd (actual, together, expected, stepThenRun, where);
                    expectSameBits (actual, expected, where);
                }
            }
        }
    }

    GrainVoice::setMixPath (initialPath);
    GrainVoice::setRampPath (initialRamps);
}
} // namespace nalvo
