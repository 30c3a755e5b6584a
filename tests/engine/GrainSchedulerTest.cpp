/*
 * Runs the grain scheduler one sample at a time against a fake engine and checks when, for which
 * note and into which pool slot it launches grains. Each sample steps the scheduler first, which
 * calls back into the engine to spawn grains, then ages the playing grains and reports those that
 * ended, then moves the clock on. The scheduler and the engine share slot numbers, grain ids and
 * schedule ids, so both sides have to be kept in agreement whenever a test ends, lengthens or
 * resets something by hand. Expected launch times are worked out from tempo, density and grain
 * length at 44100 samples per second.
 */
#include "engine/GrainScheduler.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace nalvo
{
namespace
{
    // Many expected values below are whole sample counts only at this rate, such as 882 for 20 ms
    // or 22050 for half a second.
    constexpr double rate = 44100.0;
    // A grain length in samples that no run here comes near, so such a grain ends only when a test
    // ends it.
    constexpr double forever = 1.0e12;

    // The mode indexes the table directly with no range check, so it must be 0 to 3. The names
    // follow the order of the scheduler's mode numbers and appear only in failure messages.
    const char* modeName (int mode)
    {
        static const char* names[] { "Clock", "Cloud", "Chain", "Weave" };
        return names[mode];
    }

    // Stands in for the engine: note voices in start order, a grain pool whose grains age
    // one sample per step and end at their length, and a log of every launch.
    struct FakeEngine : GrainScheduler::Host
    {
        struct Voice
        {
            // Handed out by startSchedule; the scheduler finds the note by this id, not by its
            // position in the list.
            std::uint64_t scheduleId = 0;
            // Cleared on note off. The entry itself stays in the list, so the indexes of later
            // voices, which launches record, do not shift.
            bool active = true;
        };

        struct Grain
        {
            bool alive = false;
            // Passed back with the end of the grain, so that the scheduler can tell this grain
            // from an earlier one in the same slot.
            std::uint64_t id = 0;
            double age = 0.0;
            // The length the grain really plays. The length reported to the scheduler can be
            // greater, see reportedExtra.
            double length = 0.0;
        };

        struct Launch
        {
            // The sample being stepped when the grain was spawned, which is what the timing checks
            // compare.
            std::int64_t time;
            int voice;
            int slot;
        };

        GrainScheduler scheduler;
        std::vector<Voice> voices;
        // Indexed by the slot numbers the scheduler hands out, so it needs exactly as many entries
        // as the scheduler's pool.
        std::array<Grain, GrainScheduler::poolSize> grains {};
        std::vector<Launch> launches;
        // The sample about to be stepped. It moves on only at the end of each step in run, so
        // notes, settings and grain ends made between runs carry the time of the next sample.
        std::int64_t now = 0;
        double grainLength = 1000.0;   // length of the grains it starts
        int failStatus = 0;            // nonzero: every spawn fails with this status
        double reportedExtra = 0.0;    // reported beyond the length a grain plays, so it ends early
        std::int64_t span = 0;         // when not 0: the samples follow in stretches this long
        std::int64_t refreshEvery = 0; // when not 0: the voices' densities change this often
        float refreshCharacter = 0.5f;
        int spawnAttempts = 0;
        std::int64_t fullPoolSamples = 0;   // samples that ended their step with no free grain
        std::uint64_t grainCounter = 0;

        FakeEngine()
        {
            scheduler.setSampleRate (rate);
            scheduler.reset();
            scheduler.setSpawnEnabled (true);
            // Reserving both lists up front keeps the engine's own push_back calls from
            // allocating, which would otherwise be counted against the scheduler in
            // StepsWithoutAllocating.
            voices.reserve (64);
            launches.reserve (1 << 16);
        }

        // The parameters are ordered by how often tests need them, while the braces below follow
        // the member order of the scheduler's settings: mode, sync, tempo, quantize, single.
        // Swapping two of them could compile and silently test something else.
        void settings (int mode, bool single = false, bool sync = false, double bpm = 120.0, int quantize = 0)
        {
            scheduler.applySettings ({ mode, sync, bpm, quantize, single }, now);
        }

        // Returns the index of the voice, which is the number launches report. The schedule is
        // started at the current sample, so its first pulse can launch in the very next step.
        int noteOn (float density, float character = 0.5f)
        {
            const auto id = scheduler.startSchedule (now);
            voices.push_back ({ id, true });
            scheduler.setNoteParameters (id, density, character);
            return (int) voices.size() - 1;
        }

        // The schedule is stopped before the voice goes inactive; from then on the voice answers
        // with schedule id 0, which stands for no schedule.
        void noteOff (int voice)
        {
            scheduler.stopSchedule (voices[(size_t) voice].scheduleId);
            voices[(size_t) voice].active = false;
        }

        // Steps sample by sample even when span is set. The stretch only tells the scheduler how
        // far it may look ahead, so launches with and without it can be compared one to one.
        void run (std::int64_t samples)
        {
            for (std::int64_t i = 0; i < samples; ++i)
            {
                // The end passed is the next multiple of span above now. With span 512 and now
                // 7001 that is (13 + 1) * 512 = 7168, and all samples from 6656 to 7167 get the
                // same end.
                if (span > 0)
                    scheduler.advance (now, *this, (now / span + 1) * span);
                else
                    scheduler.advance (now, *this);
                // Counted between the launches and the mix, because the mix may free slots again
                // within the same sample.
                if (scheduler.getFreeCount() == 0)
                    ++fullPoolSamples;
                // Runs after the launches, so a grain already ages by one in the sample it starts
                // in. A grain of 1000 samples launched at 0 ends in the mix of sample 999.
                mix();
                ++now;
            }
        }

        // Steps singly so that it stops right after the sample that brings the count. Several
        // launches in one sample can still overshoot it, and reaching the limit ends it quietly,
        // so callers check the count themselves.
        void runUntilLaunches (size_t count, std::int64_t limit)
        {
            for (std::int64_t i = 0; i < limit && launches.size() < count; ++i)
                run (1);
        }

        // Ending a grain takes it out of the active list while the list is being walked. The index
        // therefore advances only when the grain lives on; otherwise the entry moved into its
        // place would miss a sample of ageing.
        void mix()
        {
            for (int i = 0; i < scheduler.getActiveCount();)
            {
                const int slot = scheduler.getActiveGrain (i);
                auto& grain = grains[(size_t) slot];
                grain.age += 1.0;
                if (grain.age >= grain.length)
                    endGrain (slot);   // the last entry moved into position i
                else
                    ++i;
            }
        }

        // Used by the mix and directly by tests that cut a grain short. The grain is marked dead
        // first, so the slot can be handed out again without tripping the check in spawnGrain.
        void endGrain (int slot)
        {
            auto& grain = grains[(size_t) slot];
            grain.alive = false;
            scheduler.grainEnded (slot, grain.id, now);
        }

        // Leaves every pool slot playing a grain that never ends, through single launches.
        void fillPool()
        {
            // Single mode gives each note exactly one launch, so one note and one sample fill one
            // slot. Callers have to apply their own settings and grain length afterwards, since
            // single mode and the endless length stay in force.
            settings (GrainScheduler::clock, true);
            grainLength = forever;
            for (int i = 0; i < GrainScheduler::poolSize; ++i)
            {
                noteOn (0.5f);
                run (1);
                noteOff ((int) voices.size() - 1);
                voices.clear();   // the engine drops released voices after each stretch
            }
            // Only the log is emptied. The clock has moved on by poolSize samples, which is why
            // callers take their start time after the fill.
            launches.clear();
        }

        std::vector<std::int64_t> launchTimes() const
        {
            std::vector<std::int64_t> times;
            for (const auto& launch : launches)
                times.push_back (launch.time);
            return times;
        }

        int getNumNoteVoices() const noexcept override { return (int) voices.size(); }

        // A released voice reports 0, the value that names no schedule, so the scheduler has
        // nothing to launch for it.
        std::uint64_t getNoteVoiceScheduleId (int voice) const noexcept override
        {
            const auto& v = voices[(size_t) voice];
            return v.active ? v.scheduleId : 0;
        }

        // Gives the voices changing densities while they play. At sample 96 with refreshEvery 48,
        // voice 1 gets (2 + 1) % 3 = 0 and so density 0.3; voice 0 gets 2 and so 0.7.
        void prepareNoteVoiceStep (int voice, std::int64_t at) noexcept override
        {
            if (refreshEvery > 0 && at % refreshEvery == 0)
                scheduler.setNoteParameters (voices[(size_t) voice].scheduleId,
                                             0.3f + 0.2f * (float) ((at / refreshEvery + voice) % 3), refreshCharacter);
        }

        // Tells the scheduler how far it may skip without asking for a preparation. It must name
        // the same samples that prepareNoteVoiceStep acts on, or a density change would be stepped
        // over and the launches would move.
        std::int64_t nextNoteVoicePreparation (std::int64_t from) const noexcept override
        {
            if (refreshEvery == 0)
                return std::numeric_limits<std::int64_t>::max();

            // Rounds up to a multiple and keeps a sample that is one already: with refreshEvery
            // 16, from 17 gives 32 and from 32 gives 32 again.
            return (from + refreshEvery - 1) / refreshEvery * refreshEvery;
        }

        // Called by the scheduler from within advance, so now is the sample being stepped. The
        // slot is chosen by the scheduler; the engine fills it and returns a status, the grain's
        // id and its length.
        SpawnResult spawnGrain (int voice, int slot) noexcept override
        {
            ++spawnAttempts;
            // A failed spawn leaves the slot and the log untouched, as if the launch had not been
            // tried.
            if (failStatus != 0)
                return { failStatus, 0, 0.0 };

            auto& grain = grains[(size_t) slot];
            EXPECT_FALSE (grain.alive) << "slot " << slot << " handed out while playing";
            // The counter is raised before use, so the first grain has id 1 and no grain has id 0.
            grain = { true, ++grainCounter, 0.0, grainLength };
            launches.push_back ({ now, voice, slot });
            // With reportedExtra above 0 the scheduler plans with a longer grain than the mix
            // plays, so the end arrives sooner than it was told.
            return { 0, grain.id, grainLength + reportedExtra };
        }
    };

    // Averages over the gaps, not the launches: 401 times have 400 gaps. At least two times are
    // needed, since one would divide by zero and an empty list has no front.
    double meanSpacing (const std::vector<std::int64_t>& times)
    {
        return (double) (times.back() - times.front()) / (double) (times.size() - 1);
    }
} // namespace

TEST (GrainScheduler, ClockLaunchesOnItsPulseGrid)
{
    struct Case { bool sync; double bpm; int quantize; float density; double interval; };
    // A quarter note lasts 60 / bpm seconds: at 90 bpm that is 0.6667 s or 29400 samples. Dotted
    // multiplies it by 1.5 and triplet by 2/3, giving 33075 and 14700 from 22050.
    const Case cases[] {
        { true, 120.0, 0, 0.5f, 22050.0 },          // "1/4": half a second
        { true, 120.0, 1, 0.5f, 33075.0 },          // dotted
        { true, 120.0, 2, 0.5f, 14700.0 },          // triplet: a third of a second
        { true, 90.0, 0, 0.5f, 29400.0 },
        { true, 150.0, 0, 2.0f / 6.0f, 35280.0 },   // "1/2"
        { true, 120.0, 0, 0.0f, 176400.0 },         // "2 BARS"
        { true, 120.0, 0, 1.0f, 2756.25 },          // "1/32"
        { false, 120.0, 0, 0.0f, 88200.0 },         // 2000 ms
        { false, 120.0, 0, 0.5f, 5512.5 },          // 125 ms
        { false, 120.0, 0, 1.0f, 882.0 },           // 20 ms
        { false, 300.0, 2, 0.25f, 22050.0 },        // free running ignores tempo and quantize
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "sync " << c.sync << " bpm " << c.bpm << " quantize " << c.quantize
                                         << " density " << c.density);
        FakeEngine engine;
        engine.settings (GrainScheduler::clock, false, c.sync, c.bpm, c.quantize);
        // Starting the note at sample 37 shows that the grid counts from the note, not from sample
        // 0.
        engine.run (37);
        engine.noteOn (c.density);

        EXPECT_DOUBLE_EQ (engine.scheduler.intervalSamples (c.density, 0.5f, 1000.0), c.interval);

        // The extra sample lets the pulse at exactly five intervals still be stepped, which makes
        // six launches, 0 to 5.
        engine.run ((std::int64_t) std::ceil (c.interval * 5.0) + 1);
        const auto times = engine.launchTimes();
        ASSERT_EQ (times.size(), 6u);
        // A pulse between two samples launches on the later one, and fractions do not pile up. At
        // 2756.25 the launches come 0, 2757, 5513, 8269, 11025 and 13782 samples after the note.
        // The small amount taken off keeps rounding in the product from pushing a whole number up
        // to the next sample.
        for (size_t k = 0; k < times.size(); ++k)
            EXPECT_EQ (times[k], 37 + (std::int64_t) std::ceil ((double) k * c.interval - 1.0e-6)) << "launch " << k;
    }
}

TEST (GrainScheduler, StretchesOfSamplesLaunchLikeSingleSamples)
{
    // Given stretches, Clock and Cloud step the quiet samples of each schedule ahead; nothing
    // that changes a schedule's timing in between (refreshed densities, grains that end early,
    // notes) may move a launch.
    // At density 1 three notes want more grains than the pool holds: pulses find it full.
    struct Case { const char* name; int mode; float character; std::int64_t refreshEvery; double reportedExtra; float density = 0.9f; };
    const Case cases[] {
        { "cloud", GrainScheduler::cloud, 0.5f, 0, 0.0 },
        { "cloud scattered", GrainScheduler::cloud, 0.9f, 0, 0.0 },
        { "cloud by chance", GrainScheduler::cloud, 0.2f, 0, 0.0 },
        { "cloud refreshed", GrainScheduler::cloud, 0.8f, 16, 0.0 },
        { "cloud, grains ending early", GrainScheduler::cloud, 0.7f, 0, 400.0 },
        { "clock refreshed", GrainScheduler::clock, 0.5f, 48, 0.0 },
        { "clock, grains ending early", GrainScheduler::clock, 0.9f, 0, 250.0 },
        { "cloud, pool full", GrainScheduler::cloud, 0.5f, 0, 0.0, 1.0f },
        { "cloud scattered, pool full", GrainScheduler::cloud, 0.9f, 0, 0.0, 1.0f },
        { "cloud by chance, pool full", GrainScheduler::cloud, 0.35f, 0, 0.0, 1.0f },
        { "cloud, grains ending early, pool full", GrainScheduler::cloud, 0.7f, 0, 300.0, 1.0f },
    };

    for (const auto& c : cases)
    {
        // Plays the same piece with a given stretch length and returns its launches and the number
        // of samples with a full pool. A new engine each time means the random sequence also
        // starts from the same point.
        const auto play = [&c] (std::int64_t span)
        {
            FakeEngine engine;
            engine.span = span;
            engine.refreshEvery = c.refreshEvery;
            engine.reportedExtra = c.reportedExtra;
            engine.refreshCharacter = c.character;
            engine.grainLength = 700.0;
            engine.settings (c.mode);
            engine.noteOn (c.density, c.character);
            // The second note runs at another density, so the two schedules have pulses of
            // different spacing and one is often quiet while the other launches.
            engine.noteOn (c.density == 1.0f ? 1.0f : 0.6f, c.character);
            if (c.density == 1.0f)
                engine.noteOn (1.0f, c.character);
            // The note starts at 7001 and the note off at 16001 fall on no multiple of 64, 512 or
            // 333, so both land inside a stretch rather than on its edge.
            engine.run (7001);
            engine.noteOn (0.75f, c.character);
            engine.run (9000);
            engine.noteOff (1);
            engine.run (12345);
            return std::pair (engine.launches, engine.fullPoolSamples);
        };

        // Span 0 calls advance without a stretch end, which gives the reference the stretched runs
        // are held to.
        const auto [expected, fullPoolSamples] = play (0);
        ASSERT_GT (expected.size(), 10u) << c.name;
        // Makes sure these cases really meet a full pool; otherwise they would pass without
        // testing it.
        if (c.density == 1.0f)
        {
            EXPECT_GT (fullPoolSamples, 1000) << c.name;
        }

        for (const std::int64_t span : { 64, 512, 333 })
        {
            const auto actual = play (span).first;
            ASSERT_EQ (actual.size(), expected.size()) << c.name << " span " << span;

            for (size_t i = 0; i < expected.size(); ++i)
            {
                // Time, voice and slot all have to agree. A different slot alone would mean that
                // grains were started or freed in another order.
                ASSERT_EQ (actual[i].time, expected[i].time) << c.name << " span " << span << " launch " << i;
                ASSERT_EQ (actual[i].voice, expected[i].voice) << c.name << " span " << span << " launch " << i;
                ASSERT_EQ (actual[i].slot, expected[i].slot) << c.name << " span " << span << " launch " << i;
            }
        }
    }
}

TEST (GrainScheduler, UnusableTempoPlaysAtTheDefault)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] { { nan, 120.0 }, { inf, 120.0 }, { -inf, 120.0 }, { 0.0, 120.0 },
                                              { -30.0, 120.0 }, { 10.0, 20.0 }, { 1000.0, 300.0 }, { 60.0, 60.0 } };

    for (auto [hostTempo, used] : cases)
    {
        FakeEngine engine;
        // A valid tempo of 77 is applied first. An unusable one must then give 120, so a scheduler
        // that merely kept the previous tempo would be caught.
        engine.settings (GrainScheduler::clock, false, true, 77.0);
        engine.settings (GrainScheduler::clock, false, true, hostTempo);
        EXPECT_EQ (engine.scheduler.getSettings().bpm, used) << hostTempo;
        // Density 0.5 is a quarter note when synced. Tempo is held within 20 to 300, so 10 plays
        // as 20 and gives 44100 * 60 / 20 = 132300 samples.
        EXPECT_DOUBLE_EQ (engine.scheduler.intervalSamples (0.5f, 0.5f, 1.0), rate * 60.0 / used) << hostTempo;

        SchedulerDisplaySnapshot shown;
        engine.scheduler.describe (shown);
        // A bar is four quarter notes, 4 * 60 / bpm seconds, which is 2 s at 120.
        EXPECT_DOUBLE_EQ (shown.barSeconds, 240.0 / used) << hostTempo;
    }
}

TEST (GrainScheduler, TempoChangeKeepsThePhase)
{
    FakeEngine engine;
    engine.settings (GrainScheduler::clock, false, true, 120.0);
    engine.noteOn (0.5f);
    engine.run (11025);   // half way to the next quarter note

    engine.settings (GrainScheduler::clock, false, true, 60.0);
    // Ends at sample 91025, after the launch at 77175 and well before the next one at 121275, so
    // exactly three launches are expected.
    engine.run (80000);

    // The remaining half of the pulse now takes half of a one-second quarter.
    EXPECT_EQ (engine.launchTimes(), (std::vector<std::int64_t> { 0, 11025 + 22050, 11025 + 22050 + 44100 }));
}

TEST (GrainScheduler, CloudPulseIsGrainLengthOverDensity)
{
    struct Case { float density; double grainLength; double interval; };
    // Density sets how many grains start per grain length: 1/4 at 0, 1/2 at 0.25, 1 at 0.5, 4 at
    // 0.75 and 64 at 1. For 4410 samples at density 1 that is 4410 / 64 = 68.90625.
    const Case cases[] { { 0.5f, 4410.0, 4410.0 }, { 0.75f, 4410.0, 1102.5 }, { 0.0f, 4410.0, 17640.0 },
                         { 1.0f, 4410.0, 68.90625 }, { 0.25f, 300.0, 600.0 } };

    for (const auto& c : cases)
    {
        FakeEngine engine;
        engine.settings (GrainScheduler::cloud);
        engine.grainLength = c.grainLength;
        engine.noteOn (c.density);
        engine.runUntilLaunches (41, 2000000);

        // The carried phase keeps the launches on the grid; rounding in it may make one a
        // sample late, never more.
        const auto times = engine.launchTimes();
        ASSERT_EQ (times.size(), 41u) << c.density;
        for (size_t k = 0; k < times.size(); ++k)
        {
            // Measured from the first launch over up to 40 intervals. A fraction lost on each
            // pulse would add up and leave the allowed range long before the last one.
            const double offGrid = (double) (times[k] - times.front()) - (double) k * c.interval;
            EXPECT_GT (offGrid, -1.0) << c.density << " launch " << k;
            EXPECT_LT (offGrid, 2.0) << c.density << " launch " << k;
        }
    }
}

TEST (GrainScheduler, CloudScatterDelaysLaunchesButKeepsTheAverage)
{
    const auto runScattered = []
    {
        FakeEngine engine;
        engine.settings (GrainScheduler::cloud);
        // The default length, so the pulse keeps its interval from the first grain on.
        engine.grainLength = 0.112 * rate;
        engine.noteOn (0.5f, 1.0f);   // one grain per grain length
        engine.runUntilLaunches (401, 4000000);
        return engine.launchTimes();
    };

    const auto times = runScattered();
    ASSERT_EQ (times.size(), 401u);
    EXPECT_EQ (times, runScattered()) << "the fixed seed makes the scatter repeatable";

    // The pulse is 4939.2 samples. Each delay is taken from the pulse's own place on the grid, so
    // the check fails if a late launch also pushed back the ones after it.
    const double interval = 0.112 * rate;
    double largestDelay = 0.0;
    for (size_t k = 0; k < times.size(); ++k)
    {
        const double delay = (double) times[k] - interval * (double) k;
        EXPECT_GE (delay, 0.0) << k;
        // Scatter reaches at most 0.49 of the interval, about 2420 samples here. As that is below
        // half an interval, two neighbouring launches cannot change places.
        EXPECT_LE (delay, 0.49 * interval + 2.0) << k;
        largestDelay = std::max (largestDelay, delay);
    }

    // Shows that the scatter uses most of its range, since tiny delays would also pass the upper
    // limit.
    EXPECT_GT (largestDelay, 0.4 * interval);
    EXPECT_NEAR (meanSpacing (times), interval, 0.01 * interval);
}

TEST (GrainScheduler, CharacterBelowHalfIsALaunchChance)
{
    struct Case { float character; double share; double tolerance; };
    // The chance is twice the character, so 0.25 launches half of the pulses and 0.4 launches 80
    // percent. At 0 and 0.5 nothing is left to chance, hence the zero tolerance.
    const Case cases[] { { 0.0f, 0.0, 0.0 }, { 0.25f, 0.5, 0.04 }, { 0.4f, 0.8, 0.04 }, { 0.5f, 1.0, 0.0 } };
    constexpr int pulses = 2000;

    for (const auto& c : cases)
    {
        FakeEngine engine;
        engine.settings (GrainScheduler::clock);
        // Shorter than the 882 samples between pulses, so a full pool cannot be the reason for a
        // missing launch.
        engine.grainLength = 100.0;
        engine.noteOn (1.0f, c.character);   // a pulse every 882 samples
        engine.run (882 * pulses);

        const auto times = engine.launchTimes();
        EXPECT_NEAR ((double) times.size() / pulses, c.share, c.tolerance) << c.character;
        for (auto t : times)
            EXPECT_LE (t % 882, 1) << "launches stay on the pulse below the scatter range";
    }
}

TEST (GrainScheduler, SingleLaunchesOncePerNoteStart)
{
    for (int mode = 0; mode < 4; ++mode)
    {
        SCOPED_TRACE (modeName (mode));
        FakeEngine engine;
        engine.settings (mode, true);
        // The grains end long before the second note starts, so the first note has every chance to
        // launch again and must not.
        engine.grainLength = 500.0;

        engine.noteOn (1.0f);
        engine.run (20000);
        engine.noteOn (1.0f);
        engine.run (20000);

        const auto& launches = engine.launches;
        ASSERT_EQ (launches.size(), 2u);
        EXPECT_EQ (launches[0].time, 0);
        EXPECT_EQ (launches[0].voice, 0);
        EXPECT_EQ (launches[1].time, 20000);
        EXPECT_EQ (launches[1].voice, 1);
    }
}

TEST (GrainScheduler, SwitchingSingleOnStopsRepeatsOfHeldNotes)
{
    FakeEngine engine;
    engine.settings (GrainScheduler::clock);
    // The note is held throughout. Only the new note further down may launch once single is on.
    engine.noteOn (1.0f);
    engine.run (2000);
    ASSERT_EQ (engine.launches.size(), 3u);   // 0, 882, 1764

    engine.settings (GrainScheduler::clock, true);
    engine.run (20000);
    EXPECT_EQ (engine.launches.size(), 3u) << "a held note owes nothing when single turns on";

    engine.noteOn (1.0f);
    engine.run (20000);
    EXPECT_EQ (engine.launches.size(), 4u);
}

TEST (GrainScheduler, ChainAndWeaveSpacing)
{
    // Grains of 1000 samples at character 0.5 (no scatter); spacing is start to start.
    struct Case { int mode; float density; double spacing; };
    const Case cases[] {
        { GrainScheduler::chain, 0.0f, 3000.0 },    // twice its length of silence after each grain
        { GrainScheduler::chain, 0.25f, 2000.0 },
        { GrainScheduler::chain, 0.5f, 1000.0 },    // back to back
        { GrainScheduler::chain, 0.75f, 625.0 },
        { GrainScheduler::chain, 1.0f, 250.0 },     // starts a quarter into the previous grain
        { GrainScheduler::weave, 0.0f, 4000.0 },    // from the end: a quarter grain per length
        { GrainScheduler::weave, 0.25f, 2000.0 },
        { GrainScheduler::weave, 0.5f, 1000.0 },
        { GrainScheduler::weave, 0.75f, 250.0 },    // from the start: four per length
        { GrainScheduler::weave, 1.0f, 15.625 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << modeName (c.mode) << " density " << c.density);
        FakeEngine engine;
        engine.settings (c.mode);
        engine.run (50);
        engine.noteOn (c.density);
        // Sixty-five launches give 64 gaps. At the widest spacing of 4000 samples they take 256000
        // samples, well inside the limit.
        engine.runUntilLaunches (65, 1000000);

        const auto times = engine.launchTimes();
        ASSERT_EQ (times.size(), 65u);
        EXPECT_EQ (times.front(), 50);
        // An error of 1/64 over 64 gaps is one sample in total, so the rounding of single launches
        // must not add up. At spacing 15.625 single gaps are 15 or 16, yet all 64 together come to
        // about 1000.
        EXPECT_NEAR (meanSpacing (times), c.spacing, 1.0 / 64.0);
        for (size_t k = 1; k < times.size(); ++k)
            EXPECT_LT (std::abs ((double) (times[k] - times[k - 1]) - c.spacing), 1.0) << "launch " << k;
    }
}

TEST (GrainScheduler, ChainFollowsTheActualLengthOfItsGrain)
{
    {
        SCOPED_TRACE ("grain stopped early");
        FakeEngine engine;
        engine.settings (GrainScheduler::chain);
        engine.noteOn (0.0f);   // gap of two grain lengths after each end
        engine.run (400);
        // The end is reported for sample 400, which counts as played. The gap is then two actual
        // lengths of 401 after sample 401, so the next launch is at 1203 rather than the 3000
        // planned for a full grain.
        engine.endGrain (engine.launches[0].slot);   // ends in sample 400: 401 samples long
        engine.run (2000);

        ASSERT_EQ (engine.launches.size(), 2u);
        EXPECT_EQ (engine.launches[1].time, 401 + 2 * 401);
    }
    {
        SCOPED_TRACE ("grain lengthened while playing");
        FakeEngine engine;
        engine.settings (GrainScheduler::chain);
        engine.noteOn (1.0f);   // next grain a quarter into this one
        engine.run (100);
        // Both sides have to learn the new length: the engine's grain decides when it ends, and
        // the scheduler moves the next start from 250 to 2000 / 4 = 500.
        engine.grains[(size_t) engine.launches[0].slot].length = 2000.0;
        engine.scheduler.grainLengthChanged (engine.launches[0].slot, 2000.0);
        // Stops at sample 700, before the second grain of 1000 samples would bring a third launch
        // at 750.
        engine.run (600);

        ASSERT_EQ (engine.launches.size(), 2u);
        EXPECT_EQ (engine.launches[1].time, 500);
    }
}

TEST (GrainScheduler, ModeChangeRestartsTimingFromTheCurrentSample)
{
    struct Case { int from; float fromDensity; int to; float toDensity; double grainLength; std::int64_t next; };
    const Case cases[] {
        // The Chain grain ended at 1000; Weave starts over at the switch.
        { GrainScheduler::chain, 0.0f, GrainScheduler::weave, 0.0f, 1000.0, 1500 },
        // Chain picks up the grain still playing: its end at 5000 plus two lengths.
        { GrainScheduler::clock, 0.0f, GrainScheduler::chain, 0.0f, 5000.0, 15000 },
        // Weave times the gap from that grain's start: a quarter grain per length.
        { GrainScheduler::clock, 0.0f, GrainScheduler::weave, 0.0f, 5000.0, 20000 },
        // An overlapping Weave is already due.
        { GrainScheduler::clock, 0.0f, GrainScheduler::weave, 1.0f, 5000.0, 1500 },
        // Clock's phase stood still under Chain, so its pulse is due at once.
        { GrainScheduler::chain, 0.0f, GrainScheduler::clock, 0.0f, 1000.0, 1500 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << modeName (c.from) << " to " << modeName (c.to) << " density " << c.toDensity);
        FakeEngine engine;
        engine.grainLength = c.grainLength;
        engine.settings (c.from);
        engine.noteOn (c.fromDensity);
        // Long enough for a 1000 sample grain to end and a 5000 sample grain to be still playing,
        // yet too short for a second launch in the old mode.
        engine.run (1500);
        ASSERT_EQ (engine.launches.size(), 1u);

        engine.settings (c.to);
        // Density changes at the same sample as the mode and before the next step, so the new mode
        // does not step once with the old density.
        engine.scheduler.setNoteParameters (engine.voices[0].scheduleId, c.toDensity, 0.5f);
        engine.runUntilLaunches (2, 200000);
        ASSERT_EQ (engine.launches.size(), 2u);
        EXPECT_EQ (engine.launches[1].time, c.next);
    }
}

TEST (GrainScheduler, FullPoolDropsClockPulses)
{
    FakeEngine engine;
    engine.fillPool();
    ASSERT_EQ (engine.scheduler.getFreeCount(), 0);

    engine.settings (GrainScheduler::clock);
    engine.grainLength = 100.0;
    engine.noteOn (1.0f);   // pulses at 0, 882, 1764, ... after the fill
    // Taken after the fill, which itself used poolSize samples.
    const auto start = engine.now;
    engine.run (3 * 882);
    EXPECT_TRUE (engine.launches.empty());

    // Only slot 5 is free now, so the launch must go there. With grains of 100 samples the slot
    // would be free again many times before the next pulse, so pulses being made up would show as
    // extra launches.
    engine.endGrain (5);
    engine.run (882);
    ASSERT_EQ (engine.launches.size(), 1u) << "dropped pulses are not made up";
    EXPECT_EQ (engine.launches[0].time, start + 3 * 882);
    EXPECT_EQ (engine.launches[0].slot, 5);
}

TEST (GrainScheduler, ChainRetriesAfterAGrainCouldNotStart)
{
    // Nothing launched: the next try comes one default grain length (0.112 s) later.
    const double retry = 0.112 * rate;

    for (const bool poolFull : { true, false })
    {
        SCOPED_TRACE (poolFull ? "pool full" : "spawn failed");
        FakeEngine engine;
        if (poolFull)
            engine.fillPool();

        engine.settings (GrainScheduler::chain);
        engine.grainLength = 1000.0;
        engine.failStatus = poolFull ? 0 : 2;
        const auto start = engine.now;
        engine.noteOn (0.5f);
        engine.run (1000);
        EXPECT_TRUE (engine.launches.empty());

        // The slot is freed 1000 samples after the failed try, but that does not bring the next
        // try forward: the launch still waits for sample 4940.
        if (poolFull)
            engine.endGrain (0);
        engine.failStatus = 0;
        engine.run (10000);

        ASSERT_FALSE (engine.launches.empty());
        // The same time is expected for both causes, a full pool and a spawn that returned an
        // error.
        EXPECT_EQ (engine.launches[0].time, start + (std::int64_t) std::ceil (retry));
    }
}

TEST (GrainScheduler, VoicesTakeTurnsForTheLastFreeGrain)
{
    FakeEngine engine;
    engine.fillPool();
    // Slot 0 is the only one that can be handed out for the rest of the test, as the other grains
    // never end.
    engine.endGrain (0);   // one free slot

    engine.settings (GrainScheduler::clock);
    engine.grainLength = 100.0;   // ends long before the next pulse
    const int a = engine.noteOn (1.0f);
    const int b = engine.noteOn (1.0f);
    engine.run (882 * 6);

    // Both are due together every 882 samples and one slot serves only one of them.
    ASSERT_EQ (engine.launches.size(), 6u);
    const int first = engine.launches[0].voice;
    ASSERT_TRUE (first == a || first == b);
    for (size_t k = 0; k < engine.launches.size(); ++k)
    {
        EXPECT_EQ (engine.launches[k].time, 882 * (std::int64_t) k + engine.launches[0].time);
        // The voices must alternate, and a + b - first names the other one. Serving voices in a
        // fixed order would give every pulse to the same note.
        EXPECT_EQ (engine.launches[k].voice, k % 2 == 0 ? first : a + b - first) << "pulse " << k;
    }
}

TEST (GrainScheduler, ThirtyThirdNoteGetsNoScheduleAndStaleIdsAreIgnored)
{
    GrainScheduler scheduler;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < GrainScheduler::maxSchedules; ++i)
        ids.push_back (scheduler.startSchedule (0));

    for (size_t i = 0; i < ids.size(); ++i)
    {
        EXPECT_NE (ids[i], 0u);
        // The remainder of an id is the index of its schedule, while the rest tells successive
        // users of that index apart. This lets an id be looked up directly and still be recognised
        // as out of date.
        EXPECT_EQ (ids[i] % GrainScheduler::maxSchedules, i);
    }
    // With all schedules taken the result is 0, so a valid id must never be 0, not even for index
    // 0.
    EXPECT_EQ (scheduler.startSchedule (0), 0u);
    EXPECT_EQ (scheduler.getActiveNotes(), 32);

    scheduler.stopSchedule (ids[7]);
    const auto reused = scheduler.startSchedule (10);
    EXPECT_EQ (reused % GrainScheduler::maxSchedules, 7u);
    EXPECT_NE (reused, ids[7]);

    scheduler.setNoteParameters (reused, 0.3f, 0.6f);
    // The old id has the same remainder as the new one. Neither this call nor the stop after it
    // may touch the note that now holds the index.
    scheduler.setNoteParameters (ids[7], 0.9f, 0.1f);
    scheduler.stopSchedule (ids[7]);
    ASSERT_TRUE (scheduler.isScheduleActive (reused));
    EXPECT_FALSE (scheduler.isScheduleActive (ids[7]));
    EXPECT_EQ (scheduler.findSchedule (reused)->density, 0.3f);
    EXPECT_EQ (scheduler.findSchedule (reused)->character, 0.6f);
    EXPECT_EQ (scheduler.getActiveNotes(), 32);
}

TEST (GrainScheduler, NoteParametersAreSanitised)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { float density, character, storedDensity, storedCharacter; };
    // Values that are not finite become the middle, 0.5, while finite ones are clamped to 0 to 1.
    // Infinity therefore stores 0.5 and not 1.
    const Case cases[] { { nan, 0.2f, 0.5f, 0.2f }, { -3.0f, 7.0f, 0.0f, 1.0f },
                         { std::numeric_limits<float>::infinity(), 0.75f, 0.5f, 0.75f } };

    for (const auto& c : cases)
    {
        GrainScheduler scheduler;
        const auto id = scheduler.startSchedule (0);
        scheduler.setNoteParameters (id, c.density, c.character);
        // Id 0 belongs to no note and sets the global pair instead, which must go through the same
        // cleaning.
        scheduler.setNoteParameters (0, c.density, c.character);
        EXPECT_EQ (scheduler.findSchedule (id)->density, c.storedDensity);
        EXPECT_EQ (scheduler.findSchedule (id)->character, c.storedCharacter);
        EXPECT_EQ (scheduler.getGlobalDensity(), c.storedDensity);
        EXPECT_EQ (scheduler.getGlobalCharacter(), c.storedCharacter);
    }
}

TEST (GrainScheduler, FixedSeedAndResetsDoNotReseed)
{
    // xorshift64* from "NALVOSCH", computed independently.
    const double expected[] { 0.19664109502817384, 0.5198994786022042, 0.8795356817523319, 0.13915676046737302 };

    GrainScheduler fresh;
    // Compared for exact equality, since the sequence depends on integer steps and a fixed
    // conversion to double.
    for (double value : expected)
        EXPECT_EQ (fresh.nextRandom(), value);

    GrainScheduler resetting;
    resetting.nextRandom();
    resetting.nextRandom();
    resetting.setSampleRate (48000.0);
    resetting.reset();
    // Two values were drawn before the sample rate change and the reset, so the sequence has to go
    // on with the third. Starting over would give the first one again.
    EXPECT_EQ (resetting.nextRandom(), expected[2]);
    EXPECT_EQ (resetting.nextRandom(), expected[3]);

    double sum = 0.0;
    for (int i = 0; i < 100000; ++i)
    {
        const double r = fresh.nextRandom();
        ASSERT_GE (r, 0.0);
        ASSERT_LT (r, 1.0);
        sum += r;
    }
    // The spread of a mean of 100000 even draws is about 0.0009, so 0.01 leaves ample room while
    // still showing a lopsided generator.
    EXPECT_NEAR (sum / 100000.0, 0.5, 0.01);
}

TEST (GrainScheduler, DescribeSummarisesTheShownSchedule)
{
    struct Case
    {
        const char* name;
        int mode;
        bool sync;
        bool withNote;
        float density, character;
        double interval, bar, scatter;
    };
    // Without a note the global pair of 0.5 applies, so the 0.9 in the first case is not used. The
    // Chain gap is 0.1 s of grain plus 0.2 s of silence, and Cloud's scatter is 0.49 of its 0.1 s
    // interval.
    const Case cases[] {
        { "no note: synced Clock at the global pair", GrainScheduler::clock, true, false, 0.9f, 0.9f, 0.5, 2.0, 0.0 },
        { "Cloud at one grain per length", GrainScheduler::cloud, false, true, 0.5f, 1.0f, 0.1, 1.0, 0.049 },
        { "Chain gap of two lengths", GrainScheduler::chain, false, true, 0.0f, 1.0f, 0.3, 1.0, 0.1 },
        { "Chain overlap", GrainScheduler::chain, false, true, 1.0f, 0.75f, 0.025, 1.0, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakeEngine engine;
        engine.grainLength = 4410.0;   // 0.1 s
        engine.settings (c.mode, false, c.sync);
        if (c.withNote)
        {
            engine.scheduler.setVisualsEnabled (true);
            engine.noteOn (c.density, c.character);
            // Stops in the sample of the first launch, so exactly one grain is playing and its
            // length is known when the summary is taken.
            engine.runUntilLaunches (1, 100000);
        }

        SchedulerDisplaySnapshot shown;
        engine.scheduler.describe (shown);
        EXPECT_EQ (shown.hasNote, c.withNote);
        EXPECT_EQ (shown.density, c.withNote ? c.density : 0.5f);
        EXPECT_NEAR (shown.intervalSeconds, c.interval, 1.0e-9);
        EXPECT_DOUBLE_EQ (shown.barSeconds, c.bar);
        EXPECT_NEAR (shown.scatterSeconds, c.scatter, 1.0e-9);
        EXPECT_EQ (shown.activeGrains, c.withNote ? 1 : 0);
        EXPECT_EQ (shown.activeNotes, c.withNote ? 1 : 0);
    }
}

TEST (GrainScheduler, ResetFreesThePoolAndSlotZeroGoesFirst)
{
    FakeEngine engine;
    engine.settings (GrainScheduler::clock);
    engine.grainLength = forever;
    engine.noteOn (1.0f);
    // Pulses come at 0, 882, 1764 and 2646, which leaves four endless grains playing.
    engine.run (3000);
    ASSERT_GT (engine.scheduler.getActiveCount(), 3);
    EXPECT_EQ (engine.launches[0].slot, 0);
    EXPECT_EQ (engine.launches[1].slot, 1);

    engine.scheduler.reset();
    // The engine's own grains and voices have to be cleared along with the scheduler. Otherwise
    // slot 0 would be handed out while its old grain still counts as alive, and the old voices
    // would keep ids of schedules that are gone.
    engine.grains = {};
    engine.voices.clear();
    engine.launches.clear();
    EXPECT_EQ (engine.scheduler.getActiveCount(), 0);
    EXPECT_EQ (engine.scheduler.getFreeCount(), GrainScheduler::poolSize);
    EXPECT_EQ (engine.scheduler.getActiveNotes(), 0);

    // Grain 1 was the first to play in slot 0. Its late end must be ignored, because freeing the
    // slot a second time would put it in the free list twice.
    engine.scheduler.grainEnded (0, 1, engine.now);   // a grain freed after the reset
    EXPECT_EQ (engine.scheduler.getFreeCount(), GrainScheduler::poolSize);

    engine.noteOn (1.0f);
    engine.run (1);
    ASSERT_EQ (engine.launches.size(), 1u);
    EXPECT_EQ (engine.launches[0].slot, 0);
}

TEST (GrainScheduler, StepsWithoutAllocating)
{
    for (int mode = 0; mode < 4; ++mode)
    {
        FakeEngine engine;
        engine.settings (mode);
        engine.grainLength = 3000.0;
        // Eight notes with densities from 0.2 to 0.9 and a scattering character keep many
        // schedules busy at once.
        for (int i = 0; i < 8; ++i)
            engine.noteOn (0.2f + 0.1f * (float) i, 0.9f);

        // Only the stepping is counted; building the engine and starting the notes come before it.
        const long allocations = test::countAllocations ([&] { engine.run (20000); });
        EXPECT_EQ (allocations, 0) << modeName (mode);
        // Guards against passing for the wrong reason, as a scheduler that launched nothing would
        // hardly need memory.
        EXPECT_FALSE (engine.launches.empty()) << modeName (mode);
    }
}
} // namespace nalvo
