#include <gtest/gtest.h>

#include "engine/ModulationRuntime.h"
#include "support/AllocationCounter.h"
#include "ModulationFixture.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>

namespace nalvo
{
namespace
{
    using test::BankBuilder;
    using test::engineRate;
    using test::GrainLog;
    using test::makeSineMaterial;
    using test::ModulationRig;

    constexpr int globalPitch = 15;
    constexpr int layer0Tune = 16;
    constexpr int layer0Pan = 17;
    constexpr int cutoff = 64;

    struct CaseName
    {
        template <typename Case>
        std::string operator() (const ::testing::TestParamInfo<Case>& c) const { return c.param.name; }
    };

    double fraction (double x) { return x - std::floor (x); }

    /** A rig whose layer 0 plays a 1 kHz sine in Cloud mode at full density with short grains. */
    void makeBusy (ModulationRig& rig, float fragmentMs = 20.0f)
    {
        rig.setMaterial (makeSineMaterial (1000.0, engineRate, 1.0));
        rig.snapshot.schedulerMode = 1;
        rig.snapshot.density = 1.0f;
        rig.snapshot.layers[0].fragmentMs = fragmentMs;
    }

    ShapeCurve triangleCurve()
    {
        ShapeCurve curve;
        curve.points[0] = { 0.0f, 0.0f, 0.0f, 0.5f };
        curve.points[1] = { 0.5f, 1.0f, 0.0f, 0.5f };
        curve.points[2] = { 1.0f, 0.0f, 0.0f, 0.5f };
        curve.count = 3;
        return curve;
    }
} // namespace

//==============================================================================
struct LfoCase
{
    const char* name;
    float hz;
    bool sync;
    int division;
    double bpm;
    double expectedHz;
};

class LfoRates : public ::testing::TestWithParam<LfoCase> {};

// A global LFO on the fracture pitch (0..12 semitones, rising ramp) gives each grain the pitch of
// the LFO's phase at the grain's start: log2 of the playback rate is that phase.
TEST_P (LfoRates, EachGrainTakesThePitchOfThePhaseAtItsStart)
{
    const auto& c = GetParam();
    ModulationRig rig;
    makeBusy (rig);
    rig.snapshot.tempoBpm = c.bpm;

    auto& lfo = rig.banks.lfo (6, c.hz);
    lfo.shape.sync = c.sync;
    lfo.shape.division = c.division;
    rig.banks.route (6, globalPitch, 0.0f, 12.0f);

    rig.noteOn (60, 1.0f, 1);
    GrainLog log;
    rig.render ((int) (2.8 * engineRate), 64, [&] (std::int64_t start, int n) { log.scan (*rig.engine, start + n); });

    ASSERT_GT (log.entries.size(), 200u);
    int checked = 0;
    double lowest = 1.0, highest = 0.0;

    for (const auto& e : log.entries)
    {
        const double phase = fraction (c.expectedHz * e.startTime);

        if (phase < 0.01 || phase > 0.99)
            continue;   // a grain at the wrap may sit on either side of it

        const double played = std::log2 (e.rate);
        EXPECT_NEAR (played, phase, 1.0e-3) << "grain starting at " << e.startTime << " s";
        lowest = std::min (lowest, played);
        highest = std::max (highest, played);
        ++checked;
    }

    EXPECT_GT (checked, 100);
    EXPECT_LT (lowest, 0.1);
    EXPECT_GT (highest, 0.9);
}

INSTANTIATE_TEST_SUITE_P (Table, LfoRates, ::testing::Values (
    LfoCase { "Free2Hz", 2.0f, false, 6, 120.0, 2.0 },
    LfoCase { "Free7p5Hz", 7.5f, false, 6, 120.0, 7.5 },
    LfoCase { "QuarterAt120", 0.3f, true, 6, 120.0, 2.0 },
    LfoCase { "QuarterAt90", 0.3f, true, 6, 90.0, 1.5 },
    LfoCase { "EighthAt150", 0.3f, true, 9, 150.0, 5.0 },
    LfoCase { "HalfAt90", 0.3f, true, 3, 90.0, 0.75 }), CaseName {});

// An evolving LFO on the layer's tune bends one long grain's pitch while it plays: the frequency
// measured between zero crossings of the output follows the triangle at 4 Hz over an octave.
TEST (LfoRates, EvolvingLfoBendsTheRenderedPitchInsideAGrain)
{
    ModulationRig rig;
    rig.setMaterial (makeSineMaterial (1000.0, engineRate, 6.0));
    rig.snapshot.single = true;
    rig.snapshot.probe[0] = 0.0f;
    rig.snapshot.layers[0].fragmentMs = 2000.0f;

    auto& evo = rig.banks.lfo (12, 4.0f);
    evo.shape.curve = triangleCurve();
    evo.evolution.enabled = true;
    evo.evolution.advance = 0;
    evo.evolution.grainLength = false;
    rig.banks.route (12, layer0Tune, 0.0f, 12.0f);

    rig.noteOn (60, 1.0f, 1);
    GrainLog log;
    rig.render ((int) (1.9 * engineRate), 512, [&] (std::int64_t start, int n) { log.scan (*rig.engine, start + n); }, true);
    ASSERT_EQ (log.entries.size(), 1u);
    const double start = log.entries[0].startTime;

    // Rising zero crossings, placed between samples.
    std::vector<double> crossings;

    for (size_t i = 1; i < rig.left.size(); ++i)
    {
        const float a = rig.left[i - 1], b = rig.left[i];

        if (a < 0.0f && b >= 0.0f)
            crossings.push_back (((double) i - 1.0 + (double) (-a / (b - a))) / engineRate);
    }

    ASSERT_GT (crossings.size(), 1000u);
    int checked = 0;

    for (size_t i = 1; i < crossings.size(); ++i)
    {
        const double t = 0.5 * (crossings[i] + crossings[i - 1]);

        if (t < start + 0.2 || t > start + 1.7)
            continue;

        const double x = fraction (4.0 * (t - start));
        const double triangle = 1.0 - std::abs (1.0 - 2.0 * x);
        const double expected = 1000.0 * std::exp2 (triangle);
        EXPECT_NEAR (1.0 / (crossings[i] - crossings[i - 1]), expected, expected * 0.02) << "at " << t << " s";
        ++checked;
    }

    EXPECT_GT (checked, 1500);
}

//==============================================================================
// An envelope (trigger "note", one pass) restarts with each note on: every grain takes the pitch
// of its own note's envelope at its start, and a block-rate target follows the most recent note.
TEST (Envelope, FollowsEachNoteOn)
{
    ModulationRig rig;
    makeBusy (rig);

    auto& envelope = rig.banks.lfo (7, 2.0f);   // one pass lasts 0.5 s
    envelope.shape.trigger = 1;
    envelope.shape.loop = 0;
    rig.banks.route (7, globalPitch, 0.0f, 12.0f);
    rig.banks.route (7, cutoff, 0.0f, 1.0f);

    const double secondNote = 1.0;
    std::vector<std::pair<double, float>> cutoffOffsets;
    GrainLog log;

    const auto onBlock = [&] (std::int64_t start, int n)
    {
        log.scan (*rig.engine, start + n);
        cutoffOffsets.emplace_back ((double) (start + n - 1) / engineRate, rig.frame (n - 1, 0));
    };

    rig.noteOn (60, 1.0f, 1);
    rig.render ((int) (secondNote * engineRate), 64, onBlock);
    rig.noteOn (60, 1.0f, 2);
    rig.render ((int) (0.8 * engineRate), 64, onBlock);

    const auto envelopeAt = [] (double sinceNoteOn) { return std::min (1.0, 2.0 * sinceNoteOn); };
    int first = 0, second = 0;

    for (const auto& e : log.entries)
    {
        const double expected = e.channel == 1 ? envelopeAt (e.startTime) : envelopeAt (e.startTime - secondNote);
        EXPECT_NEAR (std::log2 (e.rate), expected, 1.0e-3) << "channel " << e.channel << " at " << e.startTime;
        (e.channel == 1 ? first : second) += 1;
    }

    EXPECT_GT (first, 100);
    EXPECT_GT (second, 50);

    // The block-rate instance follows the latest note (evaluated every 16 samples).
    for (const auto& [time, offset] : cutoffOffsets)
    {
        const double since = time < secondNote ? time : time - secondNote;
        EXPECT_NEAR (offset, envelopeAt (since), 16.0 / engineRate * 2.0 + 1.0e-4) << "at " << time;
    }
}

//==============================================================================
struct FixedSourceCase
{
    const char* name;
    int slot;
    ModulatorKind kind;
    int note;
    float velocity;
    bool inverted;
    float expectedPan;
};

class FixedSources : public ::testing::TestWithParam<FixedSourceCase> {};

// Key and velocity scale a route of 0..0.5 on the layer's pan (normalised), which puts the pan
// of the note's grains at the source's value.
TEST_P (FixedSources, KeyAndVelocityScaleTheirTarget)
{
    const auto& c = GetParam();
    ModulationRig rig;
    makeBusy (rig);
    rig.banks.source (c.slot, c.kind);
    rig.banks.route (c.slot, layer0Pan, 0.0f, 0.5f, c.inverted);

    rig.noteOn (c.note, c.velocity, 1);
    GrainLog log;
    rig.render (4096, 64, [&] (std::int64_t start, int n) { log.scan (*rig.engine, start + n); });

    ASSERT_FALSE (log.entries.empty());

    for (const auto& e : log.entries)
        EXPECT_NEAR (e.pan, c.expectedPan, 2.0e-6);
}

INSTANTIATE_TEST_SUITE_P (Table, FixedSources, ::testing::Values (
    FixedSourceCase { "KeyLowest", 4, ModulatorKind::key, 0, 1.0f, false, 0.0f },
    FixedSourceCase { "KeyHighest", 4, ModulatorKind::key, 127, 1.0f, false, 1.0f },
    FixedSourceCase { "KeyMiddle", 4, ModulatorKind::key, 64, 1.0f, false, 64.0f / 127.0f },
    FixedSourceCase { "KeyInverted", 4, ModulatorKind::key, 64, 1.0f, true, 1.0f - 64.0f / 127.0f },
    FixedSourceCase { "VelocitySoft", 5, ModulatorKind::velocity, 60, 0.2f, false, 0.2f },
    FixedSourceCase { "VelocityFull", 5, ModulatorKind::velocity, 60, 1.0f, false, 1.0f },
    FixedSourceCase { "VelocityInverted", 5, ModulatorKind::velocity, 60, 0.2f, true, 0.8f }), CaseName {});

//==============================================================================
namespace
{
    /** The pans of the first grains of a per-grain random (linked, -1..1 over the layer pan) in
        one slot; every grain lives longer than a block, so the log sees each of them. */
    std::vector<float> perGrainRandomPans (int slot, int grains, bool resetFirst = false)
    {
        ModulationRig rig;
        makeBusy (rig, 100.0f);
        rig.banks.random (slot, 0, true);
        rig.banks.route (slot, layer0Pan, -0.5f, 0.5f);

        if (resetFirst)
        {
            rig.noteOn (60, 1.0f, 1);
            rig.render (48000, 64);
            rig.engine->reset();
        }

        rig.noteOn (60, 1.0f, 1);
        GrainLog log;

        while ((int) log.entries.size() < grains)
            rig.render (16, 16, [&] (std::int64_t start, int n) { log.scan (*rig.engine, start + n); });

        std::vector<float> pans;

        for (int i = 0; i < grains; ++i)
            pans.push_back (log.entries[(size_t) i].pan);

        return pans;
    }
} // namespace

// Each slot draws from its own generator with a fixed seed: one draw per grain, the same
// sequence in every engine, another one in another slot; a reset does not reseed.
TEST (RandomSources, SameSeedGivesTheSameSequence)
{
    constexpr int grains = 200;
    const auto first = perGrainRandomPans (6, grains);
    const auto again = perGrainRandomPans (6, grains);
    EXPECT_EQ (first, again);

    auto generator = ModulatorRandom::forSlot (6);

    for (int i = 0; i < grains; ++i)
        EXPECT_NEAR (first[(size_t) i], 2.0f * generator.nextFloat() - 1.0f, 4.0e-6) << "grain " << i;

    EXPECT_NE (perGrainRandomPans (7, grains), first);
    EXPECT_NE (perGrainRandomPans (6, grains, true), first) << "a reset must not restart the sequence";

    const std::set<float> distinct (first.begin(), first.end());
    EXPECT_GT (distinct.size(), (size_t) grains - 2);
}

//==============================================================================
struct HoldCase
{
    const char* name;
    float smooth;
};

class SampleAndHold : public ::testing::TestWithParam<HoldCase> {};

// A cyclic random at 10 Hz on the filter cutoff: each step of 4800 samples holds one value,
// after a glide over the smooth fraction of the step.
TEST_P (SampleAndHold, HoldsEachValueBetweenSteps)
{
    const auto& c = GetParam();
    ModulationRig rig;
    auto& hold = rig.banks.random (9, 2, true);
    hold.random.hz = 10.0f;
    hold.random.smooth = c.smooth;
    rig.banks.route (9, cutoff, 0.0f, 1.0f);

    std::vector<float> offsets;
    rig.render ((int) engineRate, 512, [&] (std::int64_t, int n)
    {
        for (int i = 0; i < n; ++i)
            offsets.push_back (rig.frame (i, 0));
    });

    constexpr int step = 4800, margin = 32;
    const int holdFrom = (int) std::ceil (c.smooth * step);
    std::set<float> heldValues;

    for (int k = 1; k < 10; ++k)
    {
        const int stepStart = k * step;
        const float held = offsets[(size_t) (stepStart + holdFrom + margin)];
        heldValues.insert (held);

        for (int i = stepStart + holdFrom + margin; i < stepStart + step; ++i)
            ASSERT_EQ (offsets[(size_t) i], held) << "step " << k << ", sample " << i - stepStart;

        if (c.smooth > 0.0f)
        {
            // The glide moves one way from the previous value to the new one.
            const float from = offsets[(size_t) (stepStart - 1)];
            const float sign = held > from ? 1.0f : -1.0f;
            std::set<float> glide;

            for (int i = stepStart + margin; i < stepStart + holdFrom - margin; ++i)
            {
                EXPECT_GE (sign * (offsets[(size_t) i + 1] - offsets[(size_t) i]), 0.0f) << "step " << k;
                glide.insert (offsets[(size_t) i]);
            }

            EXPECT_GT (glide.size(), 10u);
        }
        else
        {
            EXPECT_NE (held, offsets[(size_t) (stepStart - 1)]) << "step " << k << " did not change";
        }
    }

    EXPECT_GE (heldValues.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P (Table, SampleAndHold, ::testing::Values (
    HoldCase { "Stepped", 0.0f },
    HoldCase { "HalfGlide", 0.5f }), CaseName {});

//==============================================================================
// A bypassed source contributes nothing and no time passes for it: un-bypassed, an LFO goes on
// from the phase it had, without a jump.
TEST (SourceLifecycle, BypassedLfoResumesWhereItStopped)
{
    ModulationRig rig;
    rig.banks.lfo (6, 1.0f);
    rig.banks.route (6, cutoff, 0.0f, 1.0f);

    rig.render (12000, 512);
    const float before = rig.lastFrame (0);
    ASSERT_NEAR (before, 0.25f, 0.001f);

    rig.banks.config (6).bypassed = true;
    rig.render (14400, 512, [&] (std::int64_t, int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (rig.frame (i, 0), 0.0f);
    });

    rig.banks.config (6).bypassed = false;
    rig.render (512, 512);
    EXPECT_NEAR (rig.frame (0, 0), before, 0.001f);
    EXPECT_NEAR (rig.lastFrame (0), before + 512.0f / (float) engineRate, 0.001f);
}

// Bumping a slot's restart count makes everything it produced under the old count vanish at
// once, here a note's random value on the cutoff, until the next note on makes a new one.
TEST (SourceLifecycle, RestartedSourceVanishesFromItsTargetsAtOnce)
{
    ModulationRig rig;
    rig.setMaterial (makeSineMaterial (1000.0, engineRate, 1.0));
    rig.banks.random (10, 1, true);
    rig.banks.route (10, cutoff, 0.25f, 0.75f);

    rig.noteOn (60, 1.0f, 1);
    rig.render (2048);
    const float offset = rig.frame (100, 0);
    ASSERT_GE (offset, 0.25f);
    ASSERT_LE (offset, 0.75f);

    ++rig.banks.config (10).restartCount;
    rig.render (512, 512, [&] (std::int64_t, int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (rig.frame (i, 0), 0.0f);
    });

    rig.noteOn (62, 1.0f, 1);
    rig.render (512);
    EXPECT_GE (rig.frame (0, 0), 0.25f);
}

// A source that triggers on note on, added while a note is held, gives that note's grains
// nothing until the next note on.
TEST (SourceLifecycle, NoteSourceAddedWhileANoteIsHeldWaitsForTheNextNoteOn)
{
    ModulationRig rig;
    makeBusy (rig);
    rig.noteOn (60, 1.0f, 1);
    rig.render (2048);

    rig.banks.random (10, 1, true);
    rig.banks.route (10, layer0Pan, 0.1f, 0.5f);   // pan 0.2 .. 1.0

    GrainLog log;
    rig.render (4096, 64, [&] (std::int64_t start, int n) { log.scan (*rig.engine, start + n); });
    ASSERT_FALSE (log.entries.empty());

    for (const auto& e : log.entries)
        EXPECT_EQ (e.pan, 0.0f);

    rig.noteOn (64, 1.0f, 2);
    log.entries.clear();
    rig.render (4096, 64, [&] (std::int64_t start, int n) { log.scan (*rig.engine, start + n); });

    int moved = 0;

    for (const auto& e : log.entries)
    {
        if (e.channel == 2)
        {
            EXPECT_GE (e.pan, 0.2f - 1.0e-5f);
            ++moved;
        }
        else
        {
            EXPECT_EQ (e.pan, 0.0f);
        }
    }

    EXPECT_GT (moved, 0);
}

//==============================================================================
struct PerGrainCase
{
    const char* name;
    bool evolution;
};

class PerGrainRandom : public ::testing::TestWithParam<PerGrainCase> {};

// A per-grain random on the fracture pitch: without evolution it fixes each grain's pitch at its
// start; in evolution mode it moves every grain on its own while it plays.
TEST_P (PerGrainRandom, OnTheFracturePitch)
{
    const auto& c = GetParam();
    ModulationRig rig;
    makeBusy (rig, 200.0f);

    auto& random = rig.banks.random (8, 0);
    random.random.hz = 40.0f;
    random.evolution.enabled = c.evolution;
    random.evolution.advance = 0;
    rig.banks.route (8, globalPitch, -12.0f, 12.0f);

    rig.noteOn (60, 1.0f, 1);
    std::map<std::uint64_t, std::set<double>> ratesOfGrain;

    rig.render ((int) (0.6 * engineRate), 256, [&] (std::int64_t, int)
    {
        for (int i = 0; i < GrainEngine::poolSize; ++i)
            if (const auto& g = rig.engine->getGrain (i); g.alive)
                ratesOfGrain[g.id].insert (g.rate);
    });

    ASSERT_GT (ratesOfGrain.size(), 10u);
    std::set<double> firstRates;
    size_t moving = 0;

    for (const auto& [id, rates] : ratesOfGrain)
    {
        firstRates.insert (*rates.begin());

        if (rates.size() > 1)
            ++moving;
    }

    EXPECT_GT (firstRates.size(), ratesOfGrain.size() / 2) << "grains share their pitch";

    if (c.evolution)
    {
        EXPECT_GT (moving, ratesOfGrain.size() / 2);
    }
    else
    {
        EXPECT_EQ (moving, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P (Table, PerGrainRandom, ::testing::Values (
    PerGrainCase { "FixedAtStart", false },
    PerGrainCase { "Evolving", true }), CaseName {});

//==============================================================================
namespace
{
    /** Every slot in use, with every kind of clock, scope and evolution. */
    void fillEverySlot (BankBuilder& banks)
    {
        for (int slot = 0; slot < 4; ++slot)
            banks.source (slot, (ModulatorKind) ((int) ModulatorKind::macroX + slot));

        banks.source (4, ModulatorKind::key);
        banks.source (5, ModulatorKind::velocity);
        banks.lfo (6, 40.0f);
        auto& envelope = banks.lfo (7, 8.0f);
        envelope.shape.trigger = 1;
        envelope.shape.loop = 2;
        banks.random (8, 0);
        auto& hold = banks.random (9, 2);
        hold.random.hz = 40.0f;
        hold.random.smooth = 0.3f;
        banks.random (10, 1, true);
        banks.lfo (11, 20.0f).shape.trigger = 2;
        auto& evoShape = banks.lfo (12, 30.0f);
        evoShape.evolution.enabled = true;
        evoShape.evolution.grainLength = false;
        auto& evoRandom = banks.random (13, 0);
        evoRandom.random.hz = 35.0f;
        evoRandom.evolution.enabled = true;
        evoRandom.evolution.advance = 1;
        evoRandom.evolution.wraps = 1;
    }
} // namespace

struct DepthCase
{
    const char* name;
    float low, high;   // range ends in units of each target's maximum depth
    bool inverted;
};

class ExtremeDepths : public ::testing::TestWithParam<DepthCase> {};

// Every slot routed to every target at the depth of the row: whatever the engine plays, and
// every value it hands on, stays finite and inside its range.
TEST_P (ExtremeDepths, NeverProduceAnUnusableValue)
{
    const auto& c = GetParam();
    ModulationRig rig;
    EngineLayerSet set;

    for (int layer = 0; layer < 3; ++layer)
    {
        set.materials[(size_t) layer] = makeSineMaterial (300.0 * (layer + 1), engineRate, 0.5);
        set.audible[(size_t) layer] = true;
    }

    rig.engine->setLayers (set);
    rig.snapshot.schedulerMode = 1;
    rig.snapshot.density = 0.9f;
    rig.snapshot.cloudX = rig.snapshot.cloudY = rig.snapshot.macro1 = rig.snapshot.macro2 = 1.0f;
    rig.snapshot.playStyle = { 0, 1, 2, 0, 1, 2 };
    rig.snapshot.layers[0].fadeIn = 0.2f;
    rig.snapshot.layers[1].fadeOut = 0.4f;
    rig.engine->displayEnabled = true;

    fillEverySlot (rig.banks);

    for (int slot = 0; slot < numModulatorSlots; ++slot)
        for (int t = 0; t < EngineMath::numTargets; ++t)
        {
            const float depth = getModulationTargetMaxDepth (t);
            rig.banks.route (slot, t, c.low * depth, c.high * depth, c.inverted);
        }

    const auto& ranges = modulationTargetSpecs;
    std::array<float, params::fxParameterSpecCount> fxBase {}, fxModulated {};

    const auto check = [&] (std::int64_t, int n)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float x = rig.buffer.getSample (ch, i);
                ASSERT_TRUE (std::isfinite (x) && std::abs (x) < 1000.0f) << x;
            }

        for (int i = 0; i < n; ++i)
        {
            const float width = rig.widthPan[(size_t) (2 * i)], balance = rig.widthPan[(size_t) (2 * i + 1)];
            ASSERT_TRUE (width >= 0.0f && width <= 2.0f) << width;
            ASSERT_TRUE (balance >= -1.0f && balance <= 1.0f) << balance;

            // The FX frame's offsets move every filter and effect value to one inside its range.
            for (int e = 0; e < GrainEngine::fxFrameSize; ++e)
            {
                const float offset = rig.frame (i, e);
                ASSERT_TRUE (std::isfinite (offset));
                const auto& range = ranges[(size_t) (e < 3 ? 64 + e : 72 + e - 3)].range;
                const float moved = range.fromNormalised (range.wrapOrClamp (range.toNormalised (range.minimum) + offset / range.offsetScale));
                ASSERT_TRUE (moved >= range.minimum && moved <= range.maximum) << "entry " << e << ": " << moved;
            }
        }

        for (int g = 0; g < GrainEngine::poolSize; ++g)
        {
            const auto& grain = rig.engine->getGrain (g);

            if (! grain.alive)
                continue;

            ASSERT_TRUE (std::isfinite (grain.rate) && grain.rate > 0.0) << grain.rate;
            ASSERT_TRUE (grain.pan >= -1.0f && grain.pan <= 1.0f) << grain.pan;
            ASSERT_TRUE (grain.gain >= 0.0f && grain.gain <= params::gainMaximum) << grain.gain;
            ASSERT_TRUE (std::isfinite (grain.level) && std::isfinite (grain.panLeftGain) && std::isfinite (grain.panRightGain));
            ASSERT_TRUE (std::isfinite (grain.endAge) && grain.endAge >= 1.0) << grain.endAge;
            ASSERT_TRUE (grain.windowShape >= 0 && grain.windowShape <= 5);
            ASSERT_TRUE (grain.readPosition >= grain.regionStart && grain.readPosition < grain.regionStart + grain.regionLength);
        }

        // What the filter and effect stages would publish with these offsets.
        for (int k = 0; k < params::fxParameterSpecCount; ++k)
        {
            const auto& range = params::fxParameterSpecs[(size_t) k].range;
            fxBase[(size_t) k] = range.minimum;
            fxModulated[(size_t) k] = range.fromNormalised (range.wrapOrClamp (range.toNormalised (range.minimum) + rig.frame (0, 3 + k)));
        }

        rig.engine->publishFxTargetValues (fxBase.data(), fxModulated.data());
        rig.engine->publishFilterTargetValues (1000.0f, 0.5f, 2.0f, true);
    };

    rig.noteOn (20, 1.0f, 1);
    rig.noteOn (127, 0.3f, 2);
    rig.render (24000, 256, check);
    rig.snapshot.fragmentUnified = true;
    rig.snapshot.droneMode = true;
    rig.noteOn (90, 0.7f, 3);
    rig.render (24000, 256, check);

    std::array<ModulationDisplayValues::Record, EngineMath::numTargets> shown;
    rig.engine->getModulationDisplayValues().readAll (shown);
    int modulated = 0;

    for (const auto& record : shown)
    {
        ASSERT_TRUE (record.complete);
        ASSERT_TRUE (record.modulated == -1.0f || (record.modulated >= 0.0f && record.modulated <= 1.0f)) << record.modulated;
        ASSERT_TRUE (record.base >= 0.0f && record.base <= 1.0f) << record.base;

        for (auto share : record.contribution)
            ASSERT_TRUE (std::isfinite (share));

        modulated += record.modulated >= 0.0f ? 1 : 0;
    }

    if (std::isfinite (c.low) && std::isfinite (c.high))
    {
        EXPECT_GT (modulated, 50);
    }
}

INSTANTIATE_TEST_SUITE_P (Table, ExtremeDepths, ::testing::Values (
    DepthCase { "AllUp", 1.0f, 1.0f, false },
    DepthCase { "AllDown", -1.0f, -1.0f, false },
    DepthCase { "Bipolar", -1.0f, 1.0f, false },
    DepthCase { "BipolarInverted", -1.0f, 1.0f, true },
    DepthCase { "FiftyTimesTheRange", -50.0f, 50.0f, false },
    DepthCase { "NotFinite", -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), false }), CaseName {});

//==============================================================================
// Offsets of the block-rate and fragment targets come from each slot's global view; a route's
// contribution is min + (max - min) * v, inverted as 1 - v, and several slots add up.
TEST (RuntimeOffsets, BlockAndFragmentTargetsAddTheirRoutes)
{
    BankBuilder banks;
    banks.source (2, ModulatorKind::macro1).staticValue = 0.25f;
    banks.source (3, ModulatorKind::macro2).staticValue = 1.0f;
    banks.route (2, cutoff, 0.0f, 0.8f);
    banks.route (3, cutoff, -0.1f, -0.1f);
    banks.route (2, 70, -1.0f, 1.0f, true);
    banks.route (2, 14, 0.0f, 2.0f);
    banks.route (3, 22 + 8 * 5, -1.0f, -0.5f);
    banks.route (2, 72 + 10, 0.5f, 1.0f);
    banks.route (2, layer0Tune, 0.0f, 24.0f);   // not a block-rate target

    auto runtime = std::make_unique<ModulationRuntime>();
    runtime->onBankChanged (*banks.bank);
    runtime->beginBlock (*banks.bank);

    const auto& block = runtime->globalOffsets (*banks.bank);
    EXPECT_FLOAT_EQ (block[0], 0.2f - 0.1f);
    EXPECT_FLOAT_EQ (block[ModulationRuntime::globalOffsetPan], -1.0f + 2.0f * 0.75f);
    EXPECT_FLOAT_EQ (block[ModulationRuntime::firstGlobalOffsetFx + 10], 0.625f);
    EXPECT_EQ (block[ModulationRuntime::globalOffsetWidth], 0.0f);

    const auto fragments = runtime->fragmentOffsets (*banks.bank, nullptr);
    EXPECT_FLOAT_EQ (fragments[0], 0.5f);
    EXPECT_FLOAT_EQ (fragments[1 + 5], -0.5f);
    EXPECT_EQ (fragments[1], 0.0f);

    // A bypassed slot and a slot whose restart count moved add nothing.
    banks.config (2).bypassed = true;
    ++banks.config (3).restartCount;
    runtime->onBankChanged (*banks.bank);
    runtime->invalidateStale (*banks.bank);
    const auto& none = runtime->globalOffsets (*banks.bank);

    for (auto v : none)
        EXPECT_EQ (v, 0.0f);
}

//==============================================================================
// The ring holds 1024 events: the next one is dropped; what was waiting before a clear is never
// delivered; the consumer gets the rest in order.
TEST (ActivityQueue, DropsWhenFullAndSkipsWhatWasCleared)
{
    auto queue = std::make_unique<ModulationActivityQueue>();
    ModulationActivityEvent event;

    for (int i = 0; i < 1024; ++i)
    {
        event.slot = i % 14;
        ASSERT_TRUE (queue->push (event)) << i;
    }

    EXPECT_FALSE (queue->push (event));
    EXPECT_EQ (queue->getNextSequence(), 1025u);

    ModulationActivityEvent out;
    ASSERT_TRUE (queue->pop (out));
    EXPECT_EQ (out.sequence, 0u);
    EXPECT_TRUE (queue->push (event));
    EXPECT_FALSE (queue->push (event));

    // Cleared events still occupy the ring until the consumer passes them, unseen.
    queue->clear();
    std::vector<std::uint64_t> seen;
    const auto collect = [&] (const ModulationActivityEvent& e) { seen.push_back (e.sequence); };
    EXPECT_EQ (queue->drain (collect), 0);
    EXPECT_TRUE (seen.empty());

    ASSERT_TRUE (queue->push (event));
    EXPECT_EQ (queue->drain (collect), 1);
    EXPECT_EQ (seen, std::vector<std::uint64_t> { 1027u });
    EXPECT_FALSE (queue->pop (out));
}

// One producer and one consumer at once: every event arrives whole and in order, and every event
// offered is either delivered or counted as dropped.
TEST (ActivityQueue, HandsEventsOverBetweenTwoThreads)
{
    auto queue = std::make_unique<ModulationActivityQueue>();
    constexpr int offered = 30000;
    std::atomic<bool> done { false };
    int dropped = 0;

    std::thread producer ([&]
    {
        ModulationActivityEvent event;

        for (int i = 0; i < offered; ++i)
        {
            event.time = (double) i;
            event.slot = i % 14;
            event.values.fill ((float) i);

            if (! queue->push (event))
                ++dropped;

            if (i % 512 == 0)
                std::this_thread::yield();
        }

        done = true;
    });

    int delivered = 0;
    double lastTime = -1.0;
    bool whole = true, ordered = true;

    const auto consume = [&] (const ModulationActivityEvent& e)
    {
        whole = whole && (double) e.sequence == e.time && e.values[0] == (float) e.time && e.values[113] == (float) e.time
             && e.slot == (int) e.sequence % 14;
        ordered = ordered && e.time > lastTime;
        lastTime = e.time;
        ++delivered;
    };

    while (! done.load())
        queue->drain (consume);

    producer.join();
    queue->drain (consume);

    EXPECT_TRUE (whole);
    EXPECT_TRUE (ordered);
    EXPECT_EQ (delivered + dropped, offered);
    EXPECT_GT (delivered, 0);
}

// Per-grain random sources flash their targets of the grain's layer, at most 240 times a second
// per slot, with each contribution over the larger end of its range.
TEST (ActivityQueue, RuntimePostsActivityForGrainSources)
{
    ModulationRig rig;
    makeBusy (rig);
    rig.engine->displayEnabled = true;
    rig.banks.random (8, 0, true);
    rig.banks.route (8, layer0Pan, -0.5f, 0.5f);
    rig.banks.route (8, 17 + 8 * 3, 0.0f, 1.0f);   // another layer's pan: not part of layer 0's flash
    rig.banks.route (8, cutoff, 0.0f, 0.5f);

    rig.noteOn (60, 1.0f, 1);
    rig.render ((int) engineRate, 512);

    std::vector<ModulationActivityEvent> events;
    rig.engine->getModulationActivityQueue().drain ([&] (const ModulationActivityEvent& e) { events.push_back (e); });

    ASSERT_GT (events.size(), 100u);
    EXPECT_LE (events.size(), 241u);

    for (size_t i = 0; i < events.size(); ++i)
    {
        const auto& e = events[i];
        EXPECT_EQ (e.slot, 8);
        EXPECT_EQ (e.layer, 0);
        EXPECT_TRUE (e.targetMask.test (layer0Pan));
        EXPECT_TRUE (e.targetMask.test (cutoff));
        EXPECT_FALSE (e.targetMask.test (17 + 8 * 3));
        EXPECT_GE (e.values[layer0Pan], -1.0f);
        EXPECT_LE (e.values[layer0Pan], 1.0f);
        EXPECT_GE (e.values[cutoff], 0.0f);
        EXPECT_LE (e.values[cutoff], 1.0f);

        if (i > 0)
        {
            EXPECT_GE (e.time - events[i - 1].time, 1.0 / 240.0 - 1.0e-9);
        }
    }
}

//==============================================================================
// With every kind of source active, evolution included, and the editor open, no audio-thread
// call of the engine allocates.
TEST (RuntimeAllocation, EngineCallsNeverAllocateWithModulationActive)
{
    ModulationRig rig;
    makeBusy (rig, 60.0f);
    rig.snapshot.fragmentUnified = true;
    rig.engine->displayEnabled = true;
    fillEverySlot (rig.banks);

    for (int slot = 0; slot < numModulatorSlots; ++slot)
        for (const int t : { 0, 12, 14, 15, 16, 17, 22, 23, cutoff, 67, 68, 69, 70, 71, 80 })
            rig.banks.route (slot, t, -0.2f * getModulationTargetMaxDepth (t), 0.3f * getModulationTargetMaxDepth (t));

    std::array<float, params::fxParameterSpecCount> fx {};
    juce::Random random (11);
    long allocations = 0;

    for (int block = 0; block < 300; ++block)
    {
        if (block % 40 == 20)
            ++rig.banks.config (6 + block % 8).restartCount;

        const int note = 40 + random.nextInt (40), channel = 1 + random.nextInt (3), action = random.nextInt (4);
        auto& engine = *rig.engine;

        allocations += test::countAllocations ([&]
        {
            engine.applyBlockSnapshot (rig.snapshot, rig.bank());

            if (action == 0)
                engine.noteOn (note, 0.8f, channel);
            if (action == 1)
                engine.noteOff (note, channel);
            if (block % 97 == 0)
                engine.allNotesOff (1, false);

            engine.renderBlock (rig.buffer, 0, 128, rig.frames.data(), rig.widthPan.data());
            engine.publishFilterTargetValues (500.0f, 0.3f, 1.5f, true);
            engine.publishFxTargetValues (fx.data(), fx.data());
            engine.renderBlock (rig.buffer, 128, 128, rig.frames.data(), rig.widthPan.data());
        });
    }

    EXPECT_EQ (allocations, 0);
}
} // namespace nalvo
