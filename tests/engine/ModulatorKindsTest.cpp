/*
 * Drives the modulation functions with hand-made events and checks what they return and what they
 * leave behind. Time is simulated: a sample position divided by a sample rate becomes the event's
 * time, and clock ticks come at a fixed spacing in rising order. The tests keep one generator, one
 * state and usually one output across calls, because phase, held values and glides carry over from
 * event to event. Generators are seeded by slot number, so random results repeat from run to run.
 * Evolving sources take a separate path, fed with grain age and wrap counts instead of events.
 */
#include "engine/ModulatorKinds.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <vector>

namespace nalvo
{
namespace
{
    using domain::ModulatorConfig;
    namespace kinds = ModulatorKinds;

    // Sample positions in the tests are laid out on this grid of 16 samples at 48 kHz. Several
    // loops compare the running position with a chosen sample for equality, such as 24000 = 1500
    // ticks, so a position that is no multiple of 16 would never be reached.
    constexpr double sampleRate = 48000.0;
    constexpr int tickSamples = 16;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();

    // Stamps the 48 kHz rate into the event and leaves the note and velocity at their defaults. A
    // test that needs another rate or a note overwrites those fields afterwards.
    ModulationEvent eventAt (std::int32_t kind, double seconds, double bpm = 120.0)
    {
        ModulationEvent e;
        e.kind = kind;
        e.time = seconds;
        e.sampleRate = sampleRate;
        e.bpm = bpm;
        return e;
    }

    // The rate is used twice and both uses must agree: it turns the sample into seconds, and it
    // replaces the 48 kHz that eventAt stamped. For example, sample 44100 at 44100 Hz is an event
    // at 1.0 s.
    ModulationEvent tickAt (long sample, double bpm = 120.0, double rate = sampleRate)
    {
        auto e = eventAt (ModulationEvent::clockTick, (double) sample / rate, bpm);
        e.sampleRate = rate;
        return e;
    }

    ModulationEvent noteOnAt (long sample, int note = 60, float velocity = 0.8f)
    {
        auto e = eventAt (ModulationEvent::noteOn, (double) sample / sampleRate);
        e.note = note;
        e.velocity = velocity;
        return e;
    }

    // For shapes, trigger 0 is the free-running global clock, 1 restarts per note and 2 is per
    // grain. Loop 0 holds the end of the curve, 1 wraps to the start and 2 runs there and back.
    ModulatorConfig shapeSource (std::int32_t trigger, std::int32_t loop, float hz)
    {
        ModulatorConfig c;
        c.inUse = true;
        c.kind = ModulatorKind::shape;
        c.shape.trigger = trigger;
        c.shape.loop = loop;
        c.shape.hz = hz;
        return c;
    }

    // The trigger numbers run the other way round from those of a shape: here 2 is the
    // free-running clock, 1 is per note and 0 is per grain. A linked source gives one value for
    // all targets; an unlinked one gives each target its own.
    ModulatorConfig randomSource (std::int32_t trigger, bool linked, float hz = 1.0f, float smooth = 0.0f)
    {
        ModulatorConfig c;
        c.inUse = true;
        c.kind = ModulatorKind::random;
        c.random.trigger = trigger;
        c.random.linked = linked;
        c.random.hz = hz;
        c.random.smooth = smooth;
        return c;
    }

    // Takes the config by value, so a source built by shapeSource or randomSource can be wrapped
    // in place. Advance 0 moves with the age of the grain and 1 with its wraps. With advance 0,
    // grainLength chooses between the length of the grain and the source's own rate as the time
    // base for a shape.
    ModulatorConfig evolving (ModulatorConfig c, std::int32_t advance, bool grainLength = true, std::int32_t wraps = 4)
    {
        c.evolution.enabled = true;
        c.evolution.advance = advance;
        c.evolution.grainLength = grainLength;
        c.evolution.wraps = wraps;
        return c;
    }

    // The count starts from zero so that the points of the default curve are replaced, not
    // extended. Two points with the same x make a vertical step, which the distribution tests use
    // for densities that switch on or off at a position.
    ShapeCurve curveOf (std::initializer_list<std::pair<float, float>> points)
    {
        ShapeCurve curve;
        curve.count = 0;

        for (auto [x, y] : points)
            curve.points[(size_t) curve.count++] = { x, y, 0.0f, 0.5f };

        curve.resetSparePoints (curve.count);
        return curve;
    }

    // The distribution whose density is the curve, as the model builds it.
    domain::RandomDistribution distributionOf (const ShapeCurve& density)
    {
        // Builds a running sum over 512 cells and divides by the total, so the table has 513
        // entries from 0 to 1. A flat density of 1 gives cdf[k] = k / 512, so cdf[256] is 0.5. The
        // density needs some area: a total of zero would make the division yield NaN.
        domain::RandomDistribution d;
        d.uniform = false;
        double sum = 0.0;
        std::array<double, 513> raw {};

        for (int k = 0; k < 512; ++k)
        {
            // Each cell is sampled at its middle. A step at 0.5 or 0.25 falls exactly on a cell
            // boundary (256 or 128), so the midpoint is clearly on one side of it and no cell gets
            // an ambiguous weight.
            sum += density.evaluate (((float) k + 0.5f) / 512.0f);
            raw[(size_t) k + 1] = sum;
        }

        for (int k = 0; k <= 512; ++k)
            d.cdf[(size_t) k] = (float) (raw[(size_t) k] / sum);

        return d;
    }

    // The state that makes the next draw return these 32 bits (the low 16 bits zero).
    std::uint64_t stateBefore (std::uint32_t bits)
    {
        // One draw multiplies the state by a, adds 11 and keeps 48 bits, and the result is the top
        // 32 of them. Going backwards therefore means subtracting 11 and multiplying by the
        // inverse of a.
        constexpr std::uint64_t a = 0x5DEECE66DULL, mask = 0xFFFFFFFFFFFFULL;
        std::uint64_t inverse = a;

        // Newton's iteration for an inverse modulo a power of two. An odd number is its own
        // inverse in the low 3 bits, and each round doubles the number of correct bits: 3, 6, 12,
        // 24, 48. Six rounds are more than the 48 bits need. Unsigned overflow is intended, and
        // the final mask is valid because 2^48 divides 2^64.
        for (int i = 0; i < 6; ++i)
            inverse *= 2 - a * inverse;

        return ((((std::uint64_t) bits << 16) - 11) * inverse) & mask;
    }

    // Sample positions at which a free-running global shape wraps, ticked every 16 samples.
    std::vector<long> wrapSamples (const ModulatorConfig& config, double bpm, double rate, long samples)
    {
        auto generator = ModulatorRandom::forSlot (6);
        SourceState state;
        ModulatorOutput out;
        std::vector<long> wraps;
        // Starting below any real phase keeps the first tick from counting as a wrap.
        float last = -1.0f;

        for (long n = 0; n <= samples; n += tickSamples)
        {
            kinds::evaluateGlobalSlot (generator, config, tickAt (n, bpm, rate), state, out);

            // A wrap is seen as a phase lower than the one before it. This holds for a looping
            // shape, whose phase rises within a cycle; on the falling half of a ping-pong shape
            // every tick would count.
            if (out.phase < last)
                wraps.push_back (n);

            last = out.phase;
        }

        return wraps;
    }

    bool isUnit (float v) { return std::isfinite (v) && v >= 0.0f && v <= 1.0f; }
} // namespace

//==============================================================================
TEST (ModulatorRandom, StepsLikeJuceRandomAndNeverPassesTheCap)
{
    for (int slot = 0; slot < ModulatorRandom::numSlots; ++slot)
    {
        auto ours = ModulatorRandom::forSlot (slot);
        // The slot's seed goes into the JUCE generator unchanged, so both start from the same
        // state and can be compared draw by draw.
        juce::Random theirs ((juce::int64) ModulatorRandom::slotSeed (slot));
        EXPECT_EQ (ours.seed, ModulatorRandom::slotSeed (slot));
        EXPECT_EQ (ours.drawCount, 0u);

        for (int i = 0; i < 200000; ++i)
        {
            // The two sequences may differ in one place: a JUCE result above maxDraw is lowered to
            // maxDraw. The assertion stops at the first mismatch, since generators that have come
            // apart would disagree on nearly all later draws too.
            const float expected = std::min (theirs.nextFloat(), ModulatorRandom::maxDraw);
            const float u = ours.nextFloat();
            ASSERT_EQ (u, expected) << "slot " << slot << " draw " << i;
            ASSERT_TRUE (u >= 0.0f && u <= ModulatorRandom::maxDraw);
        }
    }
}

TEST (ModulatorRandom, TopStatesGiveTheCapExactly)
{
    struct Case
    {
        std::uint32_t bits;
        float ours;
        float juce;   // what juce::Random::nextFloat makes of the same state
    };

    // The values sit around the points where 32 bits round to a 24-bit float. Near the top, floats
    // are 256 apart: 0xFFFFFF80 is halfway to 2^32 and rounds up to it, giving 1, while 0xFFFFFF7F
    // rounds down to 0xFFFFFF00 and gives 1 - 2^-24. That last value is still above the cap of 1 -
    // 2^-23, so there the two columns differ. 0xFFFFFE80 is a tie too, but rounds down to the even
    // neighbour 0xFFFFFE00, which is exactly the cap.
    const Case cases[] {
        { 0xFFFFFFFFu, 0.99999988f, 0.99999988f },   // rounds to 1, which JUCE itself steps back
        { 0xFFFFFF80u, 0.99999988f, 0.99999988f },
        { 0xFFFFFF7Fu, 0.99999988f, 0.99999994f },
        { 0xFFFFFF00u, 0.99999988f, 0.99999994f },
        { 0xFFFFFE81u, 0.99999988f, 0.99999994f },
        { 0xFFFFFE80u, 0.99999988f, 0.99999988f },
        { 0xFFFFFD00u, 0.99999982f, 0.99999982f },
        { 0x00000000u, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        ModulatorRandom ours;
        ours.state = stateBefore (c.bits);
        juce::Random theirs ((juce::int64) ours.state);

        EXPECT_EQ (theirs.nextFloat(), c.juce) << std::hex << c.bits;
        EXPECT_EQ (ours.nextFloat(), c.ours) << std::hex << c.bits;
        // Checks the test's own setup: after one draw the top bits of the state must be the
        // requested ones, which proves both that stateBefore inverted the step and that nextFloat
        // advanced exactly once.
        EXPECT_EQ (ours.state >> 16, c.bits);
    }
}

TEST (ModulatorRandom, SameSeedRepeatsAndSlotsDiffer)
{
    std::set<std::uint32_t> firstDraws;

    for (int slot = 0; slot < ModulatorRandom::numSlots; ++slot)
    {
        auto a = ModulatorRandom::forSlot (slot);
        auto b = ModulatorRandom::forSlot (slot);
        std::uint64_t signature = 0;

        for (int i = 0; i < 1000; ++i)
        {
            const auto x = a.nextBits();
            ASSERT_EQ (x, b.nextBits());
            // Folds the whole sequence of 1000 draws into one number, where order matters. The set
            // then holds the low 32 bits of one such number per slot, and two slots with the same
            // sequence would leave it one entry short.
            signature = signature * 31 + x;
        }

        firstDraws.insert ((std::uint32_t) signature);
    }

    EXPECT_EQ (firstDraws.size(), (size_t) ModulatorRandom::numSlots);
}

//==============================================================================
TEST (ModulatorKinds, ScopeOfEachKindAndTrigger)
{
    struct Case
    {
        ModulatorKind kind;
        std::int32_t trigger;
        ModulatorScope scope;
        // Says whether the source needs clock ticks to move. Shapes do under every trigger, since
        // their phase runs on after the start, while a random source does only when it is
        // free-running.
        bool clocked;
    };

    const Case cases[] {
        { ModulatorKind::random, 2, ModulatorScope::global, true },
        { ModulatorKind::random, 1, ModulatorScope::perNote, false },
        { ModulatorKind::random, 0, ModulatorScope::perGrain, false },
        { ModulatorKind::shape, 0, ModulatorScope::global, true },
        { ModulatorKind::shape, 1, ModulatorScope::perNote, true },
        { ModulatorKind::shape, 2, ModulatorScope::perGrain, true },
        { ModulatorKind::macroX, 0, ModulatorScope::global, false },
        { ModulatorKind::macro2, 1, ModulatorScope::global, false },
        { ModulatorKind::key, 2, ModulatorScope::perNote, false },
        { ModulatorKind::velocity, 0, ModulatorScope::perNote, false },
    };

    for (const auto& c : cases)
    {
        ModulatorConfig config;
        config.kind = c.kind;
        // Both trigger fields get the same number, so the kind alone decides which one counts. The
        // same 2 means global for a random source and per grain for a shape, and for macros, key
        // and velocity it has no effect.
        config.random.trigger = config.shape.trigger = c.trigger;
        const auto s = kinds::scopeOf (config);
        EXPECT_EQ (s.scope, c.scope) << (int) c.kind << " trigger " << c.trigger;
        EXPECT_EQ (s.clocked, c.clocked) << (int) c.kind << " trigger " << c.trigger;
    }
}

TEST (ModulatorKinds, RateFollowsHzOrTempoDivision)
{
    struct Case
    {
        bool sync;
        float hz;
        std::int32_t division;
        double bpm;
        double expected;
    };

    // Free rates are clamped to 0.01 to 40 Hz, and NaN lands on the lower end. Synced rates are
    // beats per second times cycles per beat: at 120 BPM a whole note lasts four beats, so 2 / 4 =
    // 0.5 Hz, and a 1/64 triplet fits 24 times into a beat, so 2 * 24 = 48 Hz. The 40 Hz limit
    // does not apply to them. The tempo is held to 20 to 300 BPM, so 1000 BPM gives 300 / 60 = 5
    // Hz.
    const Case cases[] {
        { false, 1.0f, 6, 120.0, 1.0 },
        { false, 0.0f, 6, 120.0, 0.01 },
        { false, 100.0f, 6, 120.0, 40.0 },
        { false, nan, 6, 120.0, 0.01 },
        { true, 1.0f, 6, 120.0, 2.0 },          // "1/4": two cycles per second
        { true, 1.0f, 2, 120.0, 0.5 },          // "1/1"
        { true, 1.0f, 0, 120.0, 0.125 },        // "4 BARS"
        { true, 1.0f, 18, 120.0, 48.0 },        // "1/64T"
        { true, 1.0f, 25, 120.0, 48.0 },        // clamped to "1/64T"
        { true, 1.0f, -3, 120.0, 0.125 },
        { true, 1.0f, 6, 10.0, 20.0 / 60.0 },
        { true, 1.0f, 6, 1000.0, 5.0 },
        { true, 1.0f, 6, std::nan (""), 20.0 / 60.0 },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (kinds::rateHz (c.sync, c.hz, c.division, c.bpm), c.expected, 1e-6)
            << c.sync << " " << c.hz << " " << c.division << " " << c.bpm;
}

TEST (ModulatorKinds, LfoCompletesItsCycleInTheExpectedSamples)
{
    struct Case
    {
        bool sync;
        float hz;
        std::int32_t division;
        double bpm;
        double rate;
        long cycleSamples;
    };

    const Case cases[] {
        { false, 2.0f, 6, 120.0, 48000.0, 24000 },
        { false, 1.0f, 6, 120.0, 44100.0, 44100 },
        { false, 40.0f, 6, 120.0, 48000.0, 1200 },
        { true, 1.0f, 6, 120.0, 48000.0, 24000 },    // "1/4" at 120 BPM
        { true, 1.0f, 2, 120.0, 48000.0, 96000 },    // "1/1"
        { true, 1.0f, 9, 120.0, 48000.0, 12000 },    // "1/8"
        { true, 1.0f, 18, 120.0, 96000.0, 2000 },    // "1/64T"
    };

    for (const auto& c : cases)
    {
        auto config = shapeSource (0, 1, c.hz);
        config.shape.sync = c.sync;
        config.shape.division = c.division;
        const int cycles = 6;
        // Runs one tick beyond the last cycle so that its wrap is still seen. With 44100 samples
        // per cycle the sixth ends at 264600, between two ticks, and shows up at 264608.
        const auto wraps = wrapSamples (config, c.bpm, c.rate, c.cycleSamples * cycles + tickSamples);

        ASSERT_EQ ((int) wraps.size(), cycles) << c.cycleSamples;

        // Each cycle ends at the first clock tick at or after its exact end.
        for (int k = 0; k < cycles; ++k)
        {
            // The bounds leave room for rounding. A cycle of 24000 samples ends exactly on a tick,
            // and a phase that comes out a hair below 1 there wraps one tick later, which the
            // upper bound accepts.
            EXPECT_GE (wraps[(size_t) k], (k + 1) * c.cycleSamples - 1) << c.cycleSamples << " cycle " << k;
            EXPECT_LE (wraps[(size_t) k], (k + 1) * c.cycleSamples + tickSamples) << c.cycleSamples << " cycle " << k;
        }
    }
}

TEST (ModulatorKinds, PhaseOffsetMovesTheStartOfTheShape)
{
    struct Case
    {
        std::int32_t loop;
        float degrees;
        double seconds;   // at 1 Hz: the elapsed phase
        float position;
    };

    // The rate sets passes over the curve per second, so at 1 Hz a ping-pong shape needs two
    // seconds to go there and back. Its offset is measured on that longer path: 90 degrees is a
    // quarter of two units, or 0.5. With loop off, 0.75 + 0.5 = 1.25 is held at 1.
    const Case cases[] {
        { 1, 0.0f, 0.0, 0.0f },
        { 1, 90.0f, 0.0, 0.25f },
        { 1, 270.0f, 0.5, 0.25f },      // 0.5 + 0.75 wraps
        { 1, 360.0f, 0.25, 0.25f },     // a full turn is no offset
        { 2, 90.0f, 0.0, 0.5f },        // ping-pong runs two units per cycle
        { 2, 90.0f, 0.75, 0.75f },      // 0.75 + 0.5 folds back to 2 - 1.25
        { 0, 180.0f, 0.0, 0.5f },
        { 0, 180.0f, 0.75, 1.0f },      // loop off holds its end
    };

    for (const auto& c : cases)
    {
        auto config = shapeSource (0, c.loop, 1.0f);
        config.shape.phase = c.degrees;
        auto generator = ModulatorRandom::forSlot (7);
        SourceState state;
        ModulatorOutput out;
        // The first tick only starts the source; phase is counted from there. The second event
        // then supplies the elapsed time, which is zero in the cases that look at the bare offset.
        kinds::evaluateGlobalSlot (generator, config, tickAt (0), state, out);
        ASSERT_TRUE (kinds::evaluateGlobalSlot (generator, config, eventAt (ModulationEvent::clockTick, c.seconds), state, out));

        EXPECT_NEAR (out.phase, c.position, 1e-5) << c.loop << " " << c.degrees << " " << c.seconds;
        EXPECT_NEAR (out.value, c.position, 1e-5);   // the default curve is the rising ramp
    }
}

TEST (ModulatorKinds, EnvelopeRunsOnePassFromEachNoteOn)
{
    // Attack to 1 over 0.2 s, decay to 0.6 by 0.6 s, held to 1.6 s, released to 0 by 2 s.
    auto config = shapeSource (1, 0, 0.5f);
    config.shape.curve = curveOf ({ { 0.0f, 0.0f }, { 0.1f, 1.0f }, { 0.3f, 0.6f }, { 0.8f, 0.6f }, { 1.0f, 0.0f } });

    const long noteOn = 24000;
    const long noteOff = noteOn + 48000;
    const long nextNoteOn = noteOn + 192000;

    struct Point
    {
        long sample;
        float value;
    };

    // At 0.5 Hz one pass lasts 2 s, or 96000 samples, so a curve position x falls at noteOn +
    // 96000 * x. For example, noteOn + 19200 is x = 0.2, halfway down from 1.0 at 0.1 to 0.6 at
    // 0.3, which gives 0.8.
    const Point points[] {
        { noteOn, 0.0f },
        { noteOn + 4800, 0.5f },
        { noteOn + 9600, 1.0f },
        { noteOn + 19200, 0.8f },
        { noteOn + 28800, 0.6f },
        { noteOff + 9600, 0.6f },      // the note off does not end the pass
        { noteOn + 76800, 0.6f },
        { noteOn + 86400, 0.3f },
        { noteOn + 96000, 0.0f },
        { noteOn + 144000, 0.0f },     // holds its last point until the next note on
        { nextNoteOn, 0.0f },
        { nextNoteOn + 4800, 0.5f },
    };

    auto generator = ModulatorRandom::forSlot (8);
    ModulatorState voice;
    ModulatorOutput out;
    // Indexed by sample, though only the ticks are written. An entry of -1 means that the tick
    // produced no value, and -2 that no tick fell there, so a checked point off the tick grid
    // fails instead of passing unnoticed.
    std::vector<float> seen ((size_t) nextNoteOn + 4800 + 1, -2.0f);

    for (long n = 0; n <= nextNoteOn + 4800; n += tickSamples)
    {
        // The note on must come before the tick of the same sample. The tick then finds a started
        // pass and already yields a value at n == noteOn, as the check below demands. The same
        // voice state serves both notes, so the second note on has to restart a pass that has
        // ended.
        if (n == noteOn || n == nextNoteOn)
        {
            EXPECT_TRUE (kinds::evaluateNoteSlot (generator, config, noteOnAt (n), voice, out));
        }

        if (n == noteOff)
            kinds::evaluateNoteSlot (generator, config, eventAt (ModulationEvent::noteOff, (double) n / sampleRate), voice, out);

        const bool made = kinds::evaluateNoteSlot (generator, config, tickAt (n), voice, out);
        EXPECT_EQ (made, n >= noteOn) << n;
        seen[(size_t) n] = made ? out.value : -1.0f;
    }

    for (const auto& p : points)
        EXPECT_NEAR (seen[(size_t) p.sample], p.value, 1e-4) << "sample " << p.sample;

    EXPECT_EQ (seen[(size_t) noteOn - tickSamples], -1.0f);   // nothing before the first note
}

TEST (ModulatorKinds, RestartCountRestartsAShapeAndStalesItsOutput)
{
    auto config = shapeSource (0, 1, 1.0f);
    auto generator = ModulatorRandom::forSlot (6);
    SourceState state;
    ModulatorOutput out;

    for (long n = 0; n <= 12000; n += tickSamples)
        kinds::evaluateGlobalSlot (generator, config, tickAt (n), state, out);

    EXPECT_NEAR (out.phase, 0.25f, 1e-5);
    // An output remembers the restart count it was made with. Changing the count in the config
    // alone makes the old output stale before anything is evaluated again, and the next tick
    // starts the shape at 0 instead of carrying on near 0.25.
    config.restartCount = 5;
    EXPECT_FALSE (out.isCurrent (config.restartCount));

    kinds::evaluateGlobalSlot (generator, config, tickAt (12016), state, out);
    EXPECT_TRUE (out.isCurrent (5));
    EXPECT_EQ (out.phase, 0.0f);
}

TEST (ModulatorKinds, BypassedSourcesKeepTheirTime)
{
    struct Case
    {
        const char* name;
        ModulatorConfig config;
    };

    const Case cases[] {
        { "lfo", shapeSource (0, 1, 1.0f) },
        { "sample and hold", randomSource (2, true, 1.0f) },
    };

    for (const auto& c : cases)
    {
        auto config = c.config;
        auto generator = ModulatorRandom::forSlot (9);
        SourceState state;
        ModulatorOutput out;

        for (long n = 0; n <= 12000; n += tickSamples)
            kinds::evaluateGlobalSlot (generator, config, tickAt (n), state, out);

        const auto before = out;
        const auto generatorBefore = generator.state;
        config.bypassed = true;

        // Ticks keep arriving while the source is bypassed. They must yield nothing and take no
        // draws, although at 1 Hz this stretch passes 48000 and 96000, where the sample and hold
        // would otherwise step.
        for (long n = 12016; n <= 120000; n += tickSamples)
            EXPECT_FALSE (kinds::evaluateGlobalSlot (generator, config, tickAt (n), state, out)) << c.name;

        EXPECT_EQ (out.value, before.value) << c.name;
        EXPECT_EQ (generator.state, generatorBefore) << c.name;

        // Unbypassed, the source continues from where it stopped: one tick later, no jump.
        config.bypassed = false;
        kinds::evaluateGlobalSlot (generator, config, tickAt (120016), state, out);
        // One tick at 1 Hz moves the ramp by 16 / 48000, about 0.0003, well within the tolerance.
        // Had the bypassed time counted, the phase would be near 0.5 instead of 0.25. The sample
        // and hold must match exactly.
        EXPECT_NEAR (out.value, before.value, c.config.kind == ModulatorKind::shape ? 2e-3f : 0.0f) << c.name;
        EXPECT_EQ (generator.state, generatorBefore) << c.name;   // no step of the S&H was due
    }
}

TEST (ModulatorKinds, KeyAndVelocityScaleTheNote)
{
    struct Case
    {
        ModulatorKind kind;
        std::int32_t event;
        int note;
        float velocity;
        bool primed;        // a note-on of note 100, velocity 0.25 came first
        // Whether this call produced a value, as opposed to valid, which tells whether the output
        // holds one afterwards. They differ when an event leaves an earlier value in place.
        bool made;
        bool valid;
        float value;
    };

    // A note on sets the value anew, and one with a note outside 0 to 127 clears even a value
    // already held. A grain start fills in a value only when there is none: with note 100 held, a
    // grain start with note 30 keeps 100 / 127, but without it the result is 30 / 127. Velocity is
    // clamped to 0 to 1, with NaN as 0.
    const Case cases[] {
        { ModulatorKind::key, ModulationEvent::noteOn, 127, 0.5f, false, true, true, 1.0f },
        { ModulatorKind::key, ModulationEvent::noteOn, 0, 0.5f, false, true, true, 0.0f },
        { ModulatorKind::key, ModulationEvent::noteOn, 64, 0.5f, false, true, true, 64.0f / 127.0f },
        { ModulatorKind::key, ModulationEvent::noteOn, 128, 0.5f, false, false, false, 0.0f },
        { ModulatorKind::key, ModulationEvent::noteOn, -1, 0.5f, true, false, false, 0.0f },
        { ModulatorKind::velocity, ModulationEvent::noteOn, 60, 0.5f, false, true, true, 0.5f },
        { ModulatorKind::velocity, ModulationEvent::noteOn, 60, 1.5f, false, true, true, 1.0f },
        { ModulatorKind::velocity, ModulationEvent::noteOn, 60, nan, false, true, true, 0.0f },
        { ModulatorKind::key, ModulationEvent::grainStart, -1, 0.5f, true, false, true, 100.0f / 127.0f },
        { ModulatorKind::velocity, ModulationEvent::grainStart, -1, 0.5f, true, false, true, 0.25f },
        { ModulatorKind::key, ModulationEvent::grainStart, 30, 0.5f, true, false, true, 100.0f / 127.0f },
        { ModulatorKind::key, ModulationEvent::grainStart, 30, 0.5f, false, true, true, 30.0f / 127.0f },
        { ModulatorKind::velocity, ModulationEvent::noteOff, 60, 0.9f, true, false, true, 0.25f },
        { ModulatorKind::velocity, ModulationEvent::clockTick, 60, 0.9f, true, false, true, 0.25f },
    };

    for (const auto& c : cases)
    {
        ModulatorConfig config;
        config.inUse = true;
        config.kind = c.kind;
        auto generator = ModulatorRandom::forSlot (4);
        SourceState state;
        ModulatorOutput out;

        // Uses the same state and output as the event under test, so that this event meets a value
        // already held.
        if (c.primed)
        {
            ASSERT_TRUE (kinds::evaluateGlobalSlot (generator, config, noteOnAt (0, 100, 0.25f), state, out));
        }

        auto e = eventAt (c.event, 0.1);
        e.note = c.note;
        e.velocity = c.velocity;
        const auto context = ::testing::Message() << (int) c.kind << " event " << c.event << " note " << c.note;

        EXPECT_EQ (kinds::evaluateGlobalSlot (generator, config, e, state, out), c.made) << context;
        EXPECT_EQ (out.valid, c.valid) << context;

        if (c.valid)
        {
            EXPECT_TRUE (out.single) << context;
            EXPECT_FLOAT_EQ (out.value, c.value) << context;
        }
    }
}

TEST (ModulatorKinds, MacrosReadTheirStaticValue)
{
    // Finite values are clamped to 0 to 1, but anything not finite becomes 0. Positive infinity is
    // thus not treated as a very large value, which would give 1.
    const std::pair<float, float> cases[] {
        { 0.3f, 0.3f }, { -1.0f, 0.0f }, { 2.0f, 1.0f }, { nan, 0.0f }, { inf, 0.0f }, { -inf, 0.0f },
    };

    for (auto [input, expected] : cases)
    {
        ModulatorConfig config;
        config.inUse = true;
        config.kind = ModulatorKind::macro1;
        config.staticValue = input;
        config.restartCount = 3;
        auto generator = ModulatorRandom::forSlot (2);
        SourceState state;
        ModulatorOutput out;

        EXPECT_TRUE (kinds::evaluateGlobalSlot (generator, config, tickAt (0), state, out)) << input;
        EXPECT_TRUE (out.isCurrent (3) && out.single) << input;
        EXPECT_EQ (out.value, expected) << input;
    }
}

//==============================================================================
TEST (ModulatorKinds, RandomSourcesRepeatPerSeedAndDifferPerSlot)
{
    struct Case
    {
        std::int32_t trigger;
        std::int32_t event;
        bool linked;
    };

    const Case cases[] {
        { 0, ModulationEvent::grainStart, true },
        { 0, ModulationEvent::grainStart, false },
        { 1, ModulationEvent::noteOn, true },
        { 1, ModulationEvent::noteOn, false },
    };

    for (const auto& c : cases)
    {
        const auto config = randomSource (c.trigger, c.linked);
        // Each run starts with a fresh generator and voice, so the slot's seed is all that can
        // make two runs differ. The values of 20 events are strung together, one group of
        // numTargets per event.
        const auto run = [&] (int slot)
        {
            auto generator = ModulatorRandom::forSlot (slot);
            ModulatorState voice;
            ModulatorOutput out;
            std::vector<float> values;

            for (int i = 0; i < 20; ++i)
            {
                EXPECT_TRUE (kinds::evaluateNoteSlot (generator, config, eventAt (c.event, i * 0.01), voice, out));
                EXPECT_EQ (out.single, c.linked);

                for (int t = 0; t < EngineMath::numTargets; ++t)
                    values.push_back (out.valueFor (t));
            }

            // The count goes up once per event, not once per number taken from the generator. An
            // unlinked event takes many numbers and still counts as one.
            EXPECT_EQ (generator.drawCount, 20u);
            return values;
        };

        const auto first = run (6);
        EXPECT_EQ (first, run (6)) << c.trigger << " " << c.linked;
        EXPECT_NE (first, run (7)) << c.trigger << " " << c.linked;

        if (! c.linked)
        {
            // Every target its own value.
            std::set<float> one (first.begin(), first.begin() + EngineMath::numTargets);
            // Looks at the first event alone. Separate draws can by chance give the same float, so
            // up to two repeats are tolerated.
            EXPECT_GT (one.size(), (size_t) EngineMath::numTargets - 3);
        }
    }
}

TEST (ModulatorKinds, RandomDrawsOnlyOnItsOwnTrigger)
{
    struct Case
    {
        std::int32_t trigger;
        std::int32_t event;
        bool made;
    };

    const Case cases[] {
        { 0, ModulationEvent::grainStart, true },
        { 0, ModulationEvent::noteOn, false },
        { 0, ModulationEvent::clockTick, false },
        { 1, ModulationEvent::noteOn, true },
        { 1, ModulationEvent::grainStart, false },
        { 1, ModulationEvent::noteOff, false },
    };

    for (const auto& c : cases)
    {
        const auto config = randomSource (c.trigger, true);
        auto generator = ModulatorRandom::forSlot (10);
        ModulatorState voice;
        ModulatorOutput out;
        const auto before = generator;

        EXPECT_EQ (kinds::evaluateNoteSlot (generator, config, eventAt (c.event, 0.0), voice, out), c.made)
            << c.trigger << " " << c.event;
        // An event that is not the source's trigger must leave the generator untouched. A draw
        // spent there would shift all later values and break the repeatability of the slot.
        EXPECT_EQ (generator.state != before.state, c.made) << c.trigger << " " << c.event;
    }
}

TEST (ModulatorKinds, TargetValuesTakeDrawsAndSeededHashes)
{
    const domain::RandomDistribution uniform;
    auto generator = ModulatorRandom::forSlot (11);
    // Copied before the draws, so it can replay the same sequence one number at a time as the
    // expected result.
    auto reference = generator;
    std::array<float, EngineMath::numTargets> values {};
    kinds::drawTargetValues (generator, 5, uniform, values);

    for (int t = 0; t < kinds::numTargetDraws; ++t)
        EXPECT_EQ (values[(size_t) t], reference.nextFloat()) << t;

    EXPECT_EQ (generator.state, reference.state);   // exactly 72 draws

    // The effect targets depend on the seed and the count alone, not on the generator's state.
    auto advanced = ModulatorRandom::forSlot (11);

    // Moves this generator far away from the first one while keeping its seed. Each
    // drawTargetValues call below moves it further, so the targets that match afterwards cannot
    // depend on the state.
    for (int i = 0; i < 1000; ++i)
        advanced.nextBits();

    std::array<float, EngineMath::numTargets> again {};
    kinds::drawTargetValues (advanced, 5, uniform, again);
    std::array<float, EngineMath::numTargets> otherCount {};
    kinds::drawTargetValues (advanced, 6, uniform, otherCount);
    auto otherSlot = ModulatorRandom::forSlot (12);
    std::array<float, EngineMath::numTargets> otherSeed {};
    kinds::drawTargetValues (otherSlot, 5, uniform, otherSeed);

    std::set<float> distinct;

    // Starts after the targets that take draws from the generator, since those do change with its
    // state. For the rest, the same seed and count must repeat the values, and changing either
    // must change each of them.
    for (int t = kinds::numTargetDraws; t < EngineMath::numTargets; ++t)
    {
        EXPECT_EQ (again[(size_t) t], values[(size_t) t]) << t;
        EXPECT_NE (otherCount[(size_t) t], values[(size_t) t]) << t;
        EXPECT_NE (otherSeed[(size_t) t], values[(size_t) t]) << t;
        EXPECT_TRUE (values[(size_t) t] >= 0.0f && values[(size_t) t] < 1.0f) << t;
        distinct.insert (values[(size_t) t]);
    }

    EXPECT_EQ (distinct.size(), (size_t) (EngineMath::numTargets - kinds::numTargetDraws));
}

TEST (ModulatorKinds, DistributionsStayInTheirRanges)
{
    const domain::RandomDistribution uniform;

    // A uniform distribution hands the number through unchanged, so these comparisons can be
    // exact.
    for (float u : { 0.0f, 0.123f, 0.5f, ModulatorRandom::maxDraw })
        EXPECT_EQ (kinds::sampleDistribution (uniform, u), u);

    struct Case
    {
        const char* name;
        domain::RandomDistribution distribution;
        float low;
        float high;
    };

    auto flat = distributionOf (curveOf ({ { 0.0f, 1.0f }, { 1.0f, 1.0f } }));
    auto rightHalf = distributionOf (curveOf ({ { 0.0f, 0.0f }, { 0.5f, 0.0f }, { 0.5f, 1.0f }, { 1.0f, 1.0f } }));
    auto leftQuarter = distributionOf (curveOf ({ { 0.0f, 1.0f }, { 0.25f, 1.0f }, { 0.25f, 0.0f }, { 1.0f, 0.0f } }));
    // The step at 0.99 lies inside cell 506, whose middle is at 506.5 / 512 = 0.9893 and so gets
    // no weight. The weight is spread over the five cells 507 to 511, and 507 / 512 = 0.9902 keeps
    // results above the lower limit of 0.99.
    auto lastCells = distributionOf (curveOf ({ { 0.0f, 0.0f }, { 0.99f, 0.0f }, { 0.99f, 1.0f }, { 1.0f, 1.0f } }));
    auto topCell = flat;   // a tenth in cell 510, the rest in cell 511
    topCell.cdf.fill (0.0f);
    topCell.cdf[511] = 0.1f;
    topCell.cdf[512] = 1.0f;
    // This table and the next two are no valid cumulative tables: one has entries that are not
    // finite, one has no total, and one runs from 1 down to 0. No particular value is expected of
    // them, just a finite one from 0 to 1.
    auto broken = flat;
    broken.cdf[100] = nan;
    broken.cdf[300] = -inf;
    broken.cdf[301] = inf;
    auto zero = flat;
    zero.cdf.fill (0.0f);
    auto falling = flat;

    for (int k = 0; k < domain::RandomDistribution::cdfSize; ++k)
        falling.cdf[(size_t) k] = 1.0f - (float) k / 512.0f;

    const Case cases[] {
        { "flat", flat, 0.0f, 1.0f },
        { "right half", rightHalf, 0.5f, 1.0f },
        { "left quarter", leftQuarter, 0.0f, 0.25f },
        { "last cells", lastCells, 0.99f, 1.0f },
        { "top cell", topCell, 510.0f / 512.0f, 1.0f },
        { "broken", broken, 0.0f, 1.0f },
        { "all zero", zero, 0.0f, 1.0f },
        { "falling", falling, 0.0f, 1.0f },
    };

    for (const auto& c : cases)
    {
        auto generator = ModulatorRandom::forSlot (3);

        for (int i = 0; i < 20000; ++i)
        {
            const float v = kinds::sampleDistribution (c.distribution, generator.nextFloat());
            ASSERT_TRUE (std::isfinite (v) && v >= c.low && v <= c.high) << c.name << " " << v;
        }

        // Numbers beyond what the generator gives, including 1, negatives and NaN, must still land
        // in the range of the distribution, not merely between 0 and 1.
        for (float u : { 0.0f, 0.5f, ModulatorRandom::maxDraw, 1.0f, -1.0f, 2.0f, nan, inf })
        {
            const float v = kinds::sampleDistribution (c.distribution, u);
            EXPECT_TRUE (std::isfinite (v) && v >= c.low && v <= c.high) << c.name << " u " << u << " gave " << v;
        }

        // Covers the targets filled from hashes as well, which must follow the distribution just
        // like the drawn ones.
        std::array<float, EngineMath::numTargets> values {};
        kinds::drawTargetValues (generator, 0, c.distribution, values);

        for (float v : values)
            EXPECT_TRUE (std::isfinite (v) && v >= c.low && v <= c.high) << c.name << " target value " << v;
    }

    struct Mapping
    {
        const domain::RandomDistribution* distribution;
        float u;
        float expected;
    };

    // The result is interpolated within the cell where the table passes u. For the right half,
    // cdf[384] is 128 / 256 = 0.5, so u = 0.5 gives 384 / 512 = 0.75. In the top cell case, u =
    // 0.55 is (0.55 - 0.1) / 0.9 = half of cell 511, which gives 511.5 / 512.
    const Mapping mappings[] {
        { &flat, 0.3f, 0.3f },
        { &flat, 0.999f, 0.999f },
        { &flat, ModulatorRandom::maxDraw, ModulatorRandom::maxDraw },
        { &rightHalf, 0.0f, 0.5f },     // a zero-width cell yields its start
        { &rightHalf, 0.5f, 0.75f },
        { &rightHalf, 0.999f, 0.9995f },
        { &leftQuarter, 0.5f, 0.125f },
        { &leftQuarter, 0.999f, 0.24975f },
        { &lastCells, 0.1f, 507.5f / 512.0f },
        { &lastCells, 0.9f, 511.5f / 512.0f },
        { &topCell, 0.05f, 510.5f / 512.0f },
        { &topCell, 0.55f, 511.5f / 512.0f },
    };

    for (const auto& m : mappings)
        EXPECT_NEAR (kinds::sampleDistribution (*m.distribution, m.u), m.expected, 2e-5f) << m.u << " " << m.expected;
}

//==============================================================================
TEST (ModulatorKinds, SampleAndHoldHoldsBetweenSteps)
{
    const long step = 12000;   // 4 Hz at 48 kHz
    const int steps = 5;

    struct Case
    {
        bool linked;
        float smooth;
    };

    for (const auto& c : { Case { true, 0.0f }, Case { false, 0.0f }, Case { true, 0.5f }, Case { false, 0.5f } })
    {
        const auto config = randomSource (2, c.linked, 4.0f, c.smooth);
        auto generator = ModulatorRandom::forSlot (6);
        SourceState state;
        ModulatorOutput out;
        std::vector<ModulatorOutput> seen;

        for (long n = 0; n <= step * steps; n += tickSamples)
        {
            EXPECT_TRUE (kinds::evaluateGlobalSlot (generator, config, tickAt (n), state, out));
            ASSERT_TRUE (out.valid && out.single == c.linked);
            seen.push_back (out);
        }

        // The loop includes both ends, so values are drawn at 0, 12000 and so on up to 60000: six
        // times for five full steps. Unlinked sources count the same, as one draw fills all
        // targets.
        EXPECT_EQ (generator.drawCount, (std::uint64_t) steps + 1);
        // Rounds down to the tick at or before the sample. The margin of two ticks keeps the
        // readings clear of the step itself, which may take effect a tick early or late.
        const auto at = [&] (long sample, int target) { return seen[(size_t) (sample / tickSamples)].valueFor (target); };
        const long margin = 2 * tickSamples;

        // Picks targets from both groups: 0 and 40 take draws from the generator, while 80 and 113
        // come from hashes. Both must step and glide in the same way.
        for (int target : { 0, 40, 80, 113 })
        {
            for (int k = 1; k < steps; ++k)
            {
                const long start = k * step;
                // The old value is read shortly before the step and the new one shortly before the
                // next, when any glide has ended. The loop starts at step 1 because the first step
                // has no earlier value to compare with.
                const float previous = at (start - margin, target);
                const float next = at (start + step - margin, target);
                const auto context = ::testing::Message() << "linked " << c.linked << " smooth " << c.smooth
                                                          << " target " << target << " step " << k;
                EXPECT_NE (previous, next) << context;

                if (c.smooth == 0.0f)
                {
                    // Jumps at the step, then holds.
                    for (long n = start + margin; n < start + step - margin; n += tickSamples)
                        ASSERT_EQ (at (n, target), next) << context << " sample " << n;
                }
                else
                {
                    // Glides (smoothstep) over the first half of the step, then holds.
                    const float tolerance = 0.005f * std::abs (next - previous) + 1e-6f;
                    // With smooth at 0.5 the glide takes 6000 samples. An eighth of a step is 1500
                    // of them, so t = 0.25 and 3t^2 - 2t^3 = 0.1875 - 0.03125 = 0.15625. The
                    // nearest earlier tick is at 1488, which shifts the value by about 0.2 percent
                    // of the jump; the tolerance of 0.5 percent allows for that.
                    EXPECT_NEAR (at (start + step / 8, target), previous + (next - previous) * 0.15625f, tolerance) << context;
                    EXPECT_NEAR (at (start + step / 4, target), 0.5f * (previous + next), tolerance) << context;

                    for (long n = start + step / 2 + margin; n < start + step - margin; n += tickSamples)
                        ASSERT_EQ (at (n, target), next) << context << " sample " << n;
                }
            }
        }
    }
}

TEST (ModulatorKinds, SampleAndHoldSwitchedToLinkedKeepsTargetZero)
{
    auto config = randomSource (2, false, 4.0f, 0.5f);
    auto generator = ModulatorRandom::forSlot (6);
    SourceState state;
    ModulatorOutput out;

    for (long n = 0; n <= 12000 + 1600; n += tickSamples)
        kinds::evaluateGlobalSlot (generator, config, tickAt (n), state, out);

    const float target0 = out.values[0];
    config.random.linked = true;
    // Evaluates the same moment again, 1600 samples into a 6000-sample glide. No time has passed,
    // so any change in the value could come only from the switch to linked. The goal of the glide
    // must collapse to that of target 0 too, or the targets would drift apart again.
    kinds::evaluateGlobalSlot (generator, config, tickAt (12000 + 1600), state, out);

    EXPECT_TRUE (out.single);
    EXPECT_EQ (out.value, target0);
    EXPECT_EQ (state.cycle.to[113], state.cycle.to[0]);
}

TEST (ModulatorKinds, CyclicRandomHasNoNoteInstance)
{
    auto generator = ModulatorRandom::forSlot (6);
    ModulatorState voice;
    // Set beforehand so that the test can see it being cleared; a default state could not show the
    // difference. A free-running random source belongs to the global path, so the note path must
    // withdraw its output even on a note on.
    voice.output.valid = true;
    ModulatorOutput out;

    EXPECT_FALSE (kinds::evaluateNoteSlot (generator, randomSource (2, true), noteOnAt (0), voice, out));
    EXPECT_FALSE (out.valid);
    EXPECT_FALSE (voice.output.valid);
}

//==============================================================================
TEST (ModulatorKinds, EvolvingShapeFollowsGrainAge)
{
    struct Case
    {
        const char* name;
        ModulatorConfig config;
        double grainLength;
        std::vector<std::pair<double, float>> ageAndValue;
    };

    auto freeLoop = evolving (shapeSource (0, 1, 10.0f), 0, false);   // 4800 samples per cycle
    // The first case has a rate of 1 Hz, which would put age 1200 at 0.025; the expected 0.25 =
    // 1200 / 4800 shows that the grain's length decides instead. In the second the rate decides,
    // so age 7200 is 1.5 cycles and wraps to 0.5.
    const Case cases[] {
        { "grain length", evolving (shapeSource (0, 0, 1.0f), 0, true), 4800.0,
          { { 0.0, 0.0f }, { 1200.0, 0.25f }, { 2400.0, 0.5f }, { 4800.0, 1.0f }, { 9600.0, 1.0f } } },
        { "rate, looping", freeLoop, 4800.0,
          { { 0.0, 0.0f }, { 2400.0, 0.5f }, { 7200.0, 0.5f }, { 8400.0, 0.75f } } },
    };

    for (const auto& c : cases)
    {
        auto generator = ModulatorRandom::forSlot (6);
        GrainSourceState state;
        size_t next = 0;

        for (double age = 0.0; age <= 9600.0 && next < c.ageAndValue.size(); age += tickSamples)
        {
            kinds::advanceEvolution (generator, c.config, state, age, 0, c.grainLength, sampleRate, 120.0, 0.0);

            // Exact comparison works because the age is a sum of whole steps of 16. The ages in
            // the table must be multiples of 16 in rising order; any other would never match, and
            // the count after the loop would reveal it.
            if (age == c.ageAndValue[next].first)
            {
                for (float lane : state.current)
                    EXPECT_NEAR (lane, c.ageAndValue[next].second, 1e-4f) << c.name << " age " << age;

                ++next;
            }
        }

        EXPECT_EQ (next, c.ageAndValue.size()) << c.name;
    }
}

TEST (ModulatorKinds, EvolvingShapeWithWrapAdvanceCompletesAfterItsWraps)
{
    const auto config = evolving (shapeSource (0, 0, 1.0f), 1, true, 4);
    auto generator = ModulatorRandom::forSlot (6);
    GrainSourceState state;
    // The position is wraps / 4, held at 1 once the fourth wrap is reached. After one wrap the age
    // already equals the grain length, so a source driven by age would be at 1 where this one is
    // at 0.25.
    const float expected[] { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f };

    for (std::uint64_t wraps = 0; wraps < std::size (expected); ++wraps)
    {
        kinds::advanceEvolution (generator, config, state, (double) wraps * 1000.0, wraps, 1000.0, sampleRate, 120.0, 0.0);
        EXPECT_FLOAT_EQ (state.current[0], expected[wraps]) << wraps;
    }
}

TEST (ModulatorKinds, EvolvingRandomStepsWithGrainAgeOrWraps)
{
    // Lifetime: a new value every 4800 samples (10 Hz); held between steps without smoothing.
    {
        const auto config = evolving (randomSource (0, false, 10.0f), 0);
        auto generator = ModulatorRandom::forSlot (6);
        GrainSourceState state;
        std::vector<std::array<float, 4>> seen;

        for (double age = 0.0; age <= 4800.0 * 4; age += tickSamples)
        {
            kinds::advanceEvolution (generator, config, state, age, 0, 1000.0, sampleRate, 120.0, 0.0);
            seen.push_back (state.current);
        }

        int changes = 0;

        for (size_t i = 1; i < seen.size(); ++i)
            if (seen[i] != seen[i - 1])
            {
                ++changes;
                // The index times 16 is the age, and 4800 is a whole number of ticks, so the n-th
                // change must come exactly at 4800 * n. The loop includes 19200, which makes the
                // fourth change its last tick.
                EXPECT_EQ ((double) i * tickSamples, 4800.0 * changes);
            }

        EXPECT_EQ (changes, 4);
        EXPECT_NE (seen[0][0], seen[0][1]);   // not linked: lanes differ
    }

    // Wrap: a new value every two wraps; the glide spans the measured step.
    {
        const auto config = evolving (randomSource (0, true, 10.0f, 1.0f), 1, true, 2);
        auto generator = ModulatorRandom::forSlot (6);
        GrainSourceState state;
        const double wrapLength = 960.0;
        std::array<float, 4> stepStartValue {}, target {};

        for (double age = 0.0; age <= wrapLength * 6; age += tickSamples)
        {
            // Truncation turns the age into completed wraps: age 1904 is still in wrap 1, and 1920
            // begins wrap 2, where a step is due.
            const auto wraps = (std::uint64_t) (age / wrapLength);
            // Taken before the call, because the call overwrites both. A changed step start is how
            // the test notices a new step, and the old lanes show where the glide stood at that
            // moment.
            const auto stepsBefore = state.stepStart;
            const auto currentBefore = state.current;
            kinds::advanceEvolution (generator, config, state, age, wraps, 1000.0, sampleRate, 120.0, 0.0);

            if (state.stepStart != stepsBefore)
            {
                EXPECT_EQ (state.stepStart, wrapLength * (double) wraps);
                EXPECT_EQ (wraps % 2, 0u);
                EXPECT_EQ (state.from, currentBefore);   // the step starts where the glide had got to
                stepStartValue = state.from;
                target = state.to;
            }

            EXPECT_EQ (state.current[0], state.current[3]);   // linked: one value in every lane
        }

        // The period is the distance between steps as they happened, 2 * 960 = 1920 samples, and
        // not the 4800 that 10 Hz would give. The last step falls on wrap 6, at age 5760.
        EXPECT_EQ (state.period, 2.0 * wrapLength);
        EXPECT_EQ (state.stepStart, 6.0 * wrapLength);
        EXPECT_NE (stepStartValue[0], target[0]);
    }
}

TEST (ModulatorKinds, EvolutionSourcesHaveNoEventOutput)
{
    // Without evolution both sources would be free-running and yield a value on this tick. The
    // output is marked valid beforehand so that the test can tell whether it is withdrawn.
    for (const auto& config : { evolving (shapeSource (0, 1, 1.0f), 0), evolving (randomSource (2, true), 0) })
    {
        auto generator = ModulatorRandom::forSlot (6);
        SourceState state;
        state.output.valid = true;
        ModulatorOutput out;

        EXPECT_FALSE (kinds::evaluateGlobalSlot (generator, config, tickAt (0), state, out));
        EXPECT_FALSE (out.valid);
        EXPECT_EQ (out.phase, -1.0f);
    }
}

//==============================================================================
TEST (ModulatorKinds, HostileSettingsGiveFiniteOutputsWithoutAllocating)
{
    const std::vector<ModulatorConfig> sources {
        shapeSource (0, 1, 1.0f),
        shapeSource (0, 2, 1.0f),
        shapeSource (1, 0, 1.0f),
        shapeSource (2, 1, 1.0f),
        randomSource (2, false, 1.0f, 0.3f),
        randomSource (2, true, 1.0f, 0.3f),
        randomSource (0, false),
        randomSource (1, true),
        evolving (shapeSource (0, 1, 1.0f), 0, false),
        evolving (shapeSource (0, 0, 1.0f), 0, true),
        evolving (shapeSource (0, 1, 1.0f), 1),
        evolving (randomSource (0, false, 1.0f, 0.5f), 0),
        evolving (randomSource (0, true, 1.0f, 0.5f), 1),
    };

    struct Hostile
    {
        const char* name;
        std::function<void (ModulatorConfig&)> apply;
    };

    // Most entries write the same bad value into both the shape and the random settings, so one
    // entry applies whichever kind the source is. Each is applied to a fresh copy of the source,
    // so they do not add up.
    const std::vector<Hostile> settings {
        { "none", [] (ModulatorConfig&) {} },
        { "NaN rate", [] (ModulatorConfig& c) { c.shape.hz = c.random.hz = nan; } },
        { "infinite rate", [] (ModulatorConfig& c) { c.shape.hz = c.random.hz = inf; } },
        { "negative rate", [] (ModulatorConfig& c) { c.shape.hz = c.random.hz = -5.0f; } },
        { "synced, wild division", [] (ModulatorConfig& c) { c.shape.sync = c.random.sync = true; c.shape.division = c.random.division = 1000; } },
        { "synced, negative division", [] (ModulatorConfig& c) { c.shape.sync = c.random.sync = true; c.shape.division = c.random.division = -7; } },
        { "NaN smooth", [] (ModulatorConfig& c) { c.random.smooth = nan; } },
        { "huge smooth", [] (ModulatorConfig& c) { c.random.smooth = 1e30f; } },
        { "NaN phase", [] (ModulatorConfig& c) { c.shape.phase = nan; } },
        { "huge phase", [] (ModulatorConfig& c) { c.shape.phase = -1e30f; } },
        { "unknown loop and triggers", [] (ModulatorConfig& c) { c.shape.loop = 7; c.shape.trigger = c.random.trigger = 99; } },
        { "zero and negative wraps", [] (ModulatorConfig& c) { c.evolution.wraps = -3; } },
        { "unknown kind", [] (ModulatorConfig& c) { c.kind = (ModulatorKind) 42; } },
        { "unknown advance", [] (ModulatorConfig& c) { c.evolution.advance = 9; } },
        { "broken distribution", [] (ModulatorConfig& c) { c.random.distribution.uniform = false; c.random.distribution.cdf.fill (nan); } },
        { "NaN curve point", [] (ModulatorConfig& c) { c.shape.curve.points[1].y = nan; c.shape.curve.count = 99; } },
    };

    // The order matters, since the states live on from one event to the next. The times jump far
    // ahead, turn into NaN and infinity, go backwards and repeat (10.0 twice, so no time passes),
    // and each later event has to cope with what the earlier ones left in the state.
    const double times[] { 0.0, 1e-9, 0.5, 1e300, std::nan (""), -5.0, HUGE_VAL, 10.0, 10.0, 0.0 };
    const double rates[] { 48000.0, 0.0, std::nan (""), HUGE_VAL, 1e-300 };
    const double lengths[] { 4800.0, 0.0, std::nan (""), HUGE_VAL, -10.0 };
    const double tempos[] { 120.0, std::nan (""), 0.0, 1e9 };
    const std::int32_t eventKinds[] { ModulationEvent::noteOn, ModulationEvent::clockTick, ModulationEvent::grainStart, ModulationEvent::noteOff };

    int failures = 0;
    const auto check = [&failures] (float v, const char* what, const Hostile& h, size_t source)
    {
        // Counts every bad value but reports just the first 20, so a widespread failure does not
        // flood the log. The total is checked at the end.
        if (! isUnit (v) && failures++ < 20)
            ADD_FAILURE() << what << " " << v << " with " << h.name << ", source " << source;
    };

    for (size_t s = 0; s < sources.size(); ++s)
    {
        for (const auto& h : settings)
        {
            auto config = sources[s];
            h.apply (config);

            auto generator = ModulatorRandom::forSlot ((int) s);
            SourceState global;
            ModulatorState voice;
            GrainSourceState grain;
            ModulatorOutput out;
            std::uint64_t wraps = 0;

            // The config, the generator and the states are prepared outside, so the count covers
            // the calls themselves. A reported failure allocates for its message and can therefore
            // make this count fail as well.
            const long allocations = test::countAllocations ([&]
            {
                for (double rate : rates)
                    for (double bpm : tempos)
                        for (size_t i = 0; i < std::size (times); ++i)
                        {
                            auto e = eventAt (eventKinds[i % std::size (eventKinds)], times[i], bpm);
                            e.sampleRate = rate;
                            e.note = 60;
                            e.velocity = 0.5f;

                            kinds::evaluateGlobalSlot (generator, config, e, global, out);
                            check (out.value, "global value", h, s);

                            // The separate target values are looked at only when the output says
                            // that they apply. In the same way, a phase of -1 means that there is
                            // none and is left out of the range check.
                            if (! out.single)
                                for (float v : out.values)
                                    check (v, "global target value", h, s);

                            if (out.phase != -1.0f)
                                check (out.phase, "global phase", h, s);

                            kinds::evaluateNoteSlot (generator, config, e, voice, out);
                            check (out.value, "note value", h, s);

                            const double age = times[i] * 48000.0;
                            // The count goes up at every third event and drops to 0 for the fifth,
                            // so the evolution also sees wraps running backwards and then jumping
                            // ahead again. The age inherits NaN, infinity and negative values from
                            // the times.
                            wraps += i % 3 == 0 ? 1 : 0;
                            kinds::advanceEvolution (generator, config, grain, age, i == 4 ? 0 : wraps,
                                                     lengths[i % std::size (lengths)], rate, bpm, i % 2 == 0 ? 0.0 : rate);

                            for (float lane : grain.current)
                                check (lane, "evolution lane", h, s);
                        }
            });

            EXPECT_EQ (allocations, 0) << h.name << ", source " << s;
        }
    }

    EXPECT_EQ (failures, 0);
}
} // namespace nalvo
