#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/EngineSnapshots.h"

namespace nalvo
{
/** One entry of the note-division table: its name and its length in beats. */
struct NoteDivision
{
    const char* name;
    double beats;
};

/** The note divisions of tempo-synced timing. Synced Clock uses only the straight entries
    that EngineMath::syncDivisionIndex picks; synced modulators use all of them. */
inline constexpr std::array<NoteDivision, 19> noteDivisions { {
    { "4 BARS", 16.0 },  { "2 BARS", 8.0 },     { "1/1", 4.0 },     { "1/2", 2.0 },
    { "1/2D", 3.0 },     { "1/2T", 4.0 / 3.0 }, { "1/4", 1.0 },     { "1/4D", 1.5 },
    { "1/4T", 2.0 / 3.0 }, { "1/8", 0.5 },      { "1/8D", 0.75 },   { "1/8T", 1.0 / 3.0 },
    { "1/16", 0.25 },    { "1/16D", 0.375 },    { "1/16T", 1.0 / 6.0 }, { "1/32", 0.125 },
    { "1/32T", 1.0 / 12.0 }, { "1/64", 0.0625 }, { "1/64T", 1.0 / 24.0 },
} };

/** What the engine's grain spawn reports back. */
struct SpawnResult
{
    std::int32_t status = 0;        // 0 started, 2 no playable layer, 3 region too short
    std::uint64_t grainId = 0;      // 0 when nothing started
    double lengthSamples = 0.0;     // the grain's end age; 0 when nothing started
};

/** The scheduler settings of one block. */
struct SchedulerSettings
{
    std::int32_t mode = 0;       // 0 Clock, 1 Cloud, 2 Chain, 3 Weave
    bool sync = false;           // Clock follows the tempo
    double bpm = 120.0;
    std::int32_t quantize = 0;   // 0 normal, 1 dotted, 2 triplet
    bool single = false;         // one grain per note start, no repeats
};

/** The scheduling state of one held note (or of the drone). */
struct NoteSchedule
{
    static constexpr double never = std::numeric_limits<double>::infinity();

    std::uint64_t id = 0;          // 0 never used; else counter x 32 + slot
    float density = -1.0f;         // 0..1; -1 until first set
    float character = -1.0f;       // 0..1; -1 until first set
    double phase = 1.0;            // Clock and Cloud: a launch is due when it reaches 1
    double interval = 1.0;         // samples, at least 1
    double increment = 1.0;        // 1 / interval
    double scatterTime = never;    // absolute sample of a pending scattered launch
    double grainLength = 1.0;      // samples: the last launched grain's length
    double nextEventTime = never;  // Chain and Weave: when the next grain is due
    double lastTime = 0.0;         // Chain and Weave: reference time of the next event
    double lastGrainLength = 1.0;  // Chain and Weave: actual length of the followed grain
    double random = 0.0;           // Chain and Weave: scatter draw 0..1
    std::uint64_t chainGrainId = 0;
    std::uint64_t lastGrainId = 0;
    std::int32_t grainCount = 0;   // this schedule's grains still playing
    std::int32_t chainRecord = -1; // pool index of the followed grain
    bool active = false;
    bool waitingForEnd = false;    // the followed grain ended; the gap runs from its end
    bool singlePending = false;
    // Clock and Cloud: the quiet steps of samples quietFrom..quietEnd - 1, already added to phase
    // (quietPhase is the phase before them), so that the per-sample walk passes the schedule by.
    std::int64_t quietFrom = 0, quietEnd = 0;
    double quietPhase = 0.0;
};

/** Who holds one pool slot. */
struct GrainRecord
{
    std::uint64_t grainId = 0;     // 0 = free
    std::uint64_t scheduleId = 0;
    std::int64_t startTime = 0;    // absolute sample
    double length = 1.0;           // samples
};

/** Decides when each held note launches a grain, and keeps the books of the 128-grain pool.

    Audio thread only. Everything lives in fixed arrays inside the object: nothing here
    allocates or locks. "now" is the engine's absolute sample counter.
*/
class GrainScheduler
{
public:
    static constexpr int maxSchedules = 32;
    static constexpr int poolSize = 128;

    enum Mode : std::int32_t { clock = 0, cloud = 1, chain = 2, weave = 3 };

    /** What the scheduler needs of the engine: its note voices, by index in start order,
        and its grain spawn. */
    class Host
    {
    public:
        virtual ~Host() = default;

        virtual int getNumNoteVoices() const noexcept = 0;

        /** The voice's schedule id, or 0 when the voice is inactive or has no schedule. */
        virtual std::uint64_t getNoteVoiceScheduleId (int voice) const noexcept = 0;

        /** Called just before a voice's schedule steps; the engine may refresh the voice's
            density and character (setNoteParameters) here. */
        virtual void prepareNoteVoiceStep (int voice, std::int64_t now) noexcept = 0;

        /** Starts a grain for the voice in the free pool slot given. */
        virtual SpawnResult spawnGrain (int voice, int poolIndex) noexcept = 0;

        /** The first sample from "from" on in which prepareNoteVoiceStep may change a schedule. */
        virtual std::int64_t nextNoteVoicePreparation (std::int64_t from) const noexcept { return from; }
    };

    GrainScheduler() noexcept;

    /** At least 1; takes effect for intervals computed afterwards. Call reset() after it. */
    void setSampleRate (double newSampleRate) noexcept;
    double getSampleRate() const noexcept { return sampleRate; }

    /** Frees every schedule and pool slot. Keeps the settings, the schedule counter, the
        random state, the sample rate and the engine flags. */
    void reset() noexcept;

    /** Id of a new schedule whose first launch is due at once; 0 when all 32 are busy. */
    std::uint64_t startSchedule (std::int64_t now) noexcept;
    /** Ends a schedule; its grains play on. Stale ids are ignored. */
    void stopSchedule (std::uint64_t id) noexcept;
    bool isScheduleActive (std::uint64_t id) const noexcept
    {
        const auto* schedule = findSchedule (id);
        return schedule != nullptr && schedule->active;
    }

    void applySettings (SchedulerSettings newSettings, std::int64_t now) noexcept;
    /** Id 0 sets the global (unmodulated) pair. Values that are not finite become 0.5. */
    void setNoteParameters (std::uint64_t id, float density, float character) noexcept;

    /** One sample: steps every note voice's schedule, launching grains through the host. A
        host type that is final has its per-voice calls inlined here. Samples up to until - 1
        follow without anything between them but other calls of advance and the engine's grain
        ends and refreshes (so Clock and Cloud may step a schedule's quiet samples ahead). */
    template <typename HostType>
    void advance (std::int64_t now, HostType& host, std::int64_t until = 0) noexcept
    {
        const int voiceCount = host.getNumNoteVoices();

        // After a sample in which something fired, the next voice gets the first claim on the
        // remaining free grains.
        if (changed && voiceCount > 0)
            roundRobinStart = (roundRobinStart + 1) % voiceCount;
        if (roundRobinStart >= voiceCount)
            roundRobinStart = 0;
        changed = false;

        if (! settings.single && ! followsChain())
        {
            // Clock and Cloud: a schedule's run of quiet samples is stepped at once, in the same
            // sums, up to the next sample it may launch in or the host may refresh it; the wake
            // calendar keeps it out of the walk until then, and a sample with no schedule awake
            // passes by here, without the walk's call.
            steppedThrough = now;
            wakeDueSchedules (now);

            if (awake != 0)
                walkAwakeSchedules (now, host, until, voiceCount);

            return;
        }

        // Chain, Weave and single launches step every schedule in every sample; back in Clock
        // or Cloud each is walked until it finds its quiet run again.
        awake = activeSchedules;
        const auto t = (double) now;

        for (int step = 0, voice = roundRobinStart; step < voiceCount; ++step, voice = voice + 1 < voiceCount ? voice + 1 : 0)
        {
            const auto id = host.getNoteVoiceScheduleId (voice);
            auto* schedule = liveSchedule (id);
            if (schedule == nullptr || ! schedule->active)
                continue;

            host.prepareNoteVoiceStep (voice, now);

            if (schedule->id == id && schedule->active && ! quietStep (*schedule, t))
                stepSchedule (*schedule, now, host, voice);
        }
    }

    /** The engine stopped a grain in the sample "now". */
    void grainEnded (int poolIndex, std::uint64_t grainId, std::int64_t now) noexcept;
    /** The engine recomputed a playing grain's length. */
    void grainLengthChanged (int poolIndex, double lengthSamples) noexcept;

    /** The pulse interval in samples for the current mode and settings (at least 1). */
    double intervalSamples (float density, float character, double grainLength) const noexcept;

    /** xorshift64*: the next value in [0, 1). */
    double nextRandom() noexcept;

    void describe (SchedulerDisplaySnapshot& out) const noexcept;

    /** Set by the engine each block: some layer can play a grain. */
    void setSpawnEnabled (bool enabled) noexcept { spawnEnabled = enabled; }
    bool isSpawnEnabled() const noexcept { return spawnEnabled; }
    /** The engine's display flag, copied at the start of each block. */
    void setVisualsEnabled (bool enabled) noexcept { visualsEnabled = enabled; }

    /** Playing grains, unordered; freeing one moves the last entry into its place. */
    int getActiveCount() const noexcept { return activeCount; }
    int getActiveGrain (int position) const noexcept { return activeList[(size_t) position]; }
    /** Where a playing grain is in that list; -1 for one that is not playing. */
    int getActivePosition (int poolIndex) const noexcept { return activePosition[(size_t) poolIndex]; }
    int getFreeCount() const noexcept { return freeCount; }
    int getActiveNotes() const noexcept { return activeNotes; }

    const SchedulerSettings& getSettings() const noexcept { return settings; }
    float getGlobalDensity() const noexcept { return globalDensity; }
    float getGlobalCharacter() const noexcept { return globalCharacter; }

    /** The schedule an id names, or null when the id is 0 or stale. */
    const NoteSchedule* findSchedule (std::uint64_t id) const noexcept
    {
        const auto& schedule = schedules[(size_t) (id % maxSchedules)];
        return id != 0 && schedule.id == id ? &schedule : nullptr;
    }
    const GrainRecord& getGrainRecord (int poolIndex) const noexcept { return grainRecords[(size_t) poolIndex]; }

private:
    NoteSchedule* liveSchedule (std::uint64_t id) noexcept { return const_cast<NoteSchedule*> (findSchedule (id)); }
    bool followsChain() const noexcept { return settings.mode == chain || settings.mode == weave; }
    double defaultGrainLength() const noexcept { return 0.112 * sampleRate; }

    static constexpr double pulseTolerance = 1.0e-12;
    static constexpr double weaveDueTolerance = 1.0e-9;
    static constexpr double scatterFactor = 0.49;

    static double launchChance (float character) noexcept { return std::min (1.0, 2.0 * (double) character); }
    static double timingScatter (float character) noexcept { return std::max (0.0, 2.0 * (double) character - 1.0); }

    bool chanceFires (const NoteSchedule& schedule) noexcept
    {
        const double p = launchChance (schedule.character);
        if (p >= 1.0)
            return true;
        if (p <= 0.0)
            return false;
        return p > nextRandom();
    }

    /** Clock and Cloud, not single: one sample of a schedule that is due to pulse or to launch
        a scattered grain. Inline, so that a pulse that cannot launch (a full pool) costs no calls. */
    void stepPulse (NoteSchedule& schedule, std::int64_t now, Host& host, int voice) noexcept
    {
        schedule.singlePending = false;
        const auto t = (double) now;

        if (schedule.phase + pulseTolerance >= 1.0)
        {
            changed = true;
            // A phase below 2 always loses exactly one whole pulse; floor is a call without SSE4.1.
            schedule.phase -= schedule.phase < 2.0 ? 1.0 : std::max (std::floor (schedule.phase), 1.0);

            // The chance is drawn even when nothing can launch, so the sequence does not depend
            // on the pool or the layers.
            if (chanceFires (schedule) && spawnEnabled && schedule.scatterTime == NoteSchedule::never)
            {
                if (timingScatter (schedule.character) > 0.0)
                    scatterLaunch (schedule, t);
                else
                    schedule.scatterTime = t;
            }
        }

        if (t >= schedule.scatterTime)
        {
            changed = true;
            schedule.scatterTime = NoteSchedule::never;

            // Without a free grain the launch would do nothing.
            if (freeCount > 0)
                launchGrain (schedule, now, host, voice);
        }

        schedule.phase += schedule.increment;
    }

    /** The scattered time of a launch the pulse at t allowed. */
    void scatterLaunch (NoteSchedule& schedule, double t) noexcept;

    /** stepSchedule of a schedule that launches nothing in this sample, without the call;
        false (and nothing changed) when it may launch. */
    bool quietStep (NoteSchedule& schedule, double t) const noexcept
    {
        if (settings.single)
            return false;

        if (followsChain())
        {
            const double tolerance = settings.mode == weave ? weaveDueTolerance : 0.0;

            if (schedule.nextEventTime <= t + tolerance)
                return false;
        }
        else
        {
            if (schedule.phase + pulseTolerance >= 1.0 || t >= schedule.scatterTime)
                return false;

            schedule.phase += schedule.increment;
        }

        schedule.singlePending = false;
        return true;
    }

    /** Clock and Cloud: one sample of the awake schedules, in the voices' turn order, with
        quietStep's pulse test inline. */
    template <typename HostType>
    void walkAwakeSchedules (std::int64_t now, HostType& host, std::int64_t until, int voiceCount) noexcept
    {
        const auto t = (double) now;
        const std::int64_t limit = std::min ({ until, host.nextNoteVoicePreparation (now + 1), now + wakeCalendarSize });

        for (int step = 0, voice = roundRobinStart; step < voiceCount; ++step, voice = voice + 1 < voiceCount ? voice + 1 : 0)
        {
            const auto id = host.getNoteVoiceScheduleId (voice);
            const auto bit = scheduleBit (id);
            if ((awake & bit) == 0)
                continue;

            auto* schedule = liveSchedule (id);
            if (schedule == nullptr || ! schedule->active || schedule->quietEnd > now)
                continue;

            host.prepareNoteVoiceStep (voice, now);

            if (schedule->id != id || ! schedule->active)
                continue;

            if (schedule->phase + pulseTolerance >= 1.0 || t >= schedule->scatterTime)
            {
                stepPulse (*schedule, now, host, voice);

                // The samples after a pulse are as quiet as after any other step.
                if (schedule->id != id || ! schedule->active)
                    continue;
            }
            else
            {
                schedule->phase += schedule->increment;
                schedule->singlePending = false;
            }

            stepQuietRun (*schedule, now + 1, limit);

            if (schedule->quietEnd > now + 1)
            {
                awake &= ~bit;
                wakeCalendar[(size_t) (schedule->quietEnd & (wakeCalendarSize - 1))] |= bit;
            }
        }
    }

    void stepSchedule (NoteSchedule& schedule, std::int64_t now, Host& host, int voice) noexcept;

    /** Adds the quiet steps of the samples from "from" (before "limit") to the schedule's phase
        while it stays quiet, recording them as its quiet run. */
    void stepQuietRun (NoteSchedule& schedule, std::int64_t from, std::int64_t limit) noexcept
    {
        double phase = schedule.phase;
        std::int64_t s = from;

        // (double) s < scatterTime, as a bound on s: the first sample at or after it.
        const double scatterTime = schedule.scatterTime;
        std::int64_t end = limit;

        if (! (scatterTime >= (double) limit))
            end = scatterTime > (double) from ? (std::int64_t) std::ceil (scatterTime) : from;

        while (s < end && phase + pulseTolerance < 1.0)
        {
            phase += schedule.increment;
            ++s;
        }

        schedule.quietPhase = schedule.phase;
        schedule.quietFrom = from;
        schedule.quietEnd = s;
        schedule.phase = phase;
    }

    /** Takes back the steps of a quiet run that no sample has reached yet, before anything else
        reads or changes the schedule's timing. */
    void settle (NoteSchedule& schedule) noexcept
    {
        if (schedule.quietEnd <= std::max (schedule.quietFrom, steppedThrough + 1))
            return;

        const std::int64_t reached = std::max (steppedThrough + 1, schedule.quietFrom);
        double phase = schedule.quietPhase;

        for (std::int64_t s = schedule.quietFrom; s < reached; ++s)
            phase += schedule.increment;

        schedule.phase = phase;
        schedule.quietEnd = reached;
        awake |= scheduleBit (schedule.id);
    }

    static constexpr std::uint32_t scheduleBit (std::uint64_t id) noexcept { return 1u << (id % maxSchedules); }

    /** The schedules whose quiet runs end by "now" join the walk (stopped ones stay out). */
    void wakeDueSchedules (std::int64_t now) noexcept
    {
        if (now == calendarThrough + 1)
        {
            auto& due = wakeCalendar[(size_t) (now & (wakeCalendarSize - 1))];
            awake |= due & activeSchedules;
            due = 0;
            calendarThrough = now;
            return;
        }

        if (now <= calendarThrough)
            return;

        if (now - calendarThrough >= wakeCalendarSize)
        {
            wakeCalendar.fill (0);
            awake = activeSchedules;
        }
        else
        {
            for (auto s = calendarThrough + 1; s <= now; ++s)
            {
                auto& due = wakeCalendar[(size_t) (s & (wakeCalendarSize - 1))];
                awake |= due & activeSchedules;
                due = 0;
            }
        }

        calendarThrough = now;
    }

    void launchGrain (NoteSchedule& schedule, std::int64_t now, Host& host, int voice) noexcept;
    void updateInterval (NoteSchedule& schedule) const noexcept;
    void updateDisplayLength (const NoteSchedule& schedule, double length) noexcept;
    void followGrain (NoteSchedule& schedule, int poolIndex) noexcept;
    void timeGapAfterEnd (NoteSchedule& schedule) noexcept;
    void skipEvent (NoteSchedule& schedule, std::int64_t now) noexcept;
    int latestPlayingGrain (std::uint64_t scheduleId) const noexcept;

    std::array<NoteSchedule, maxSchedules> schedules {};
    std::array<GrainRecord, poolSize> grainRecords {};
    std::array<std::int32_t, poolSize> freeStack {};
    std::array<std::int32_t, poolSize> activeList {};
    std::array<std::int32_t, poolSize> activePosition {};
    SchedulerSettings settings;
    float globalDensity = 0.5f, globalCharacter = 0.5f;
    std::uint64_t lastStartedScheduleId = 0;
    double displayGrainLength = 0.112 * 44100.0;
    std::uint64_t scheduleCounter = 0;
    std::uint64_t randomState = 0;
    double sampleRate = 44100.0;
    std::int32_t freeCount = poolSize;
    std::int32_t activeCount = 0;
    std::int32_t activeNotes = 0;
    std::int32_t roundRobinStart = 0;
    bool spawnEnabled = false;
    bool visualsEnabled = false;
    bool changed = false;
    std::int64_t steppedThrough = std::numeric_limits<std::int64_t>::min() / 2;   // the latest sample advance stepped

    // Clock and Cloud: the schedules (by index bit) walked in every sample, and per sample (mod
    // its size) those whose quiet run ends there. A schedule in a run is in the calendar alone.
    static constexpr std::int64_t wakeCalendarSize = 1024;
    std::array<std::uint32_t, (size_t) wakeCalendarSize> wakeCalendar {};
    std::uint32_t awake = 0;
    std::uint32_t activeSchedules = 0;
    std::int64_t calendarThrough = std::numeric_limits<std::int64_t>::min() / 2;   // the latest sample whose entry joined the walk
};
} // namespace nalvo
