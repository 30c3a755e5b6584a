/*
 * Works out the sample in which each note schedule launches its next grain and keeps track of
 * which pool slots are playing. The per-sample walk in the class's advance calls stepPulse for
 * Clock and Cloud, and stepSchedule for Chain, Weave and single launches. Both end in launchGrain,
 * which takes a slot and records the grain; grainEnded gives the slot back and, in Chain and
 * Weave, times the gap to the next launch. Clock and Cloud add phase steps ahead of time, so a
 * method that changes a schedule's timing from outside the walk must call settle on it first.
 */
#include "engine/GrainScheduler.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

namespace nalvo
{
namespace
{
    // "NALVOSCH", first letter in the most significant byte.
    constexpr std::uint64_t randomSeed = 0x4E414C564F534348ull;

    // The finite test comes first because clamp would let a NaN through; an infinity also becomes
    // 0.5, not an end of the range.
    float unitOrHalf (float v) noexcept { return std::isfinite (v) ? std::clamp (v, 0.0f, 1.0f) : 0.5f; }

    // A schedule's density is -1 until it is first set, and counts as 0 here.
    double unitClamped (float v) noexcept { return std::clamp ((double) v, 0.0, 1.0); }

    // Gap (positive) or overlap (negative) after a chained grain, in grain lengths:
    // 2 at density 0, 0 at 0.5, -0.75 at 1.
    double chainFactor (float density) noexcept
    {
        const double d = unitClamped (density);
        // Both slopes meet at 0. Density 0.25 gives a gap of one grain length; density 0.75 gives
        // -0.375, an overlap of three eighths of a grain.
        return d <= 0.5 ? (0.5 - d) * 4.0 : (0.5 - d) * 1.5;
    }


    double lengthOrOne (double length) noexcept { return std::isfinite (length) ? std::max (length, 1.0) : 1.0; }
} // namespace

GrainScheduler::GrainScheduler() noexcept
    : randomState (randomSeed)
{
    // Leaves randomState alone, so the seed above is used once and the random sequence runs on
    // across later resets.
    reset();
}

void GrainScheduler::setSampleRate (double newSampleRate) noexcept
{
    sampleRate = std::isfinite (newSampleRate) ? std::max (newSampleRate, 1.0) : 44100.0;
}

void GrainScheduler::reset() noexcept
{
    // Ids handed out earlier stop matching here, and since scheduleCounter keeps counting they are
    // not issued again.
    schedules.fill (NoteSchedule {});
    grainRecords.fill (GrainRecord {});

    for (int i = 0; i < poolSize; ++i)
    {
        freeStack[(size_t) i] = poolSize - 1 - i;   // slot 0 on top
        activeList[(size_t) i] = -1;
        activePosition[(size_t) i] = -1;
    }

    freeCount = poolSize;
    activeCount = 0;
    activeNotes = 0;
    roundRobinStart = 0;
    changed = false;
    // Half the minimum leaves room for the sums and differences taken with this value. With
    // calendarThrough set the same way, the first Clock or Cloud sample sees a gap longer than the
    // calendar, clears it and wakes every active schedule.
    steppedThrough = std::numeric_limits<std::int64_t>::min() / 2;
    wakeCalendar.fill (0);
    awake = activeSchedules = 0;
    calendarThrough = std::numeric_limits<std::int64_t>::min() / 2;
    lastStartedScheduleId = 0;
    displayGrainLength = defaultGrainLength();
    globalDensity = 0.5f;
    globalCharacter = 0.5f;
}

std::uint64_t GrainScheduler::startSchedule (std::int64_t now) noexcept
{
    for (int index = 0; index < maxSchedules; ++index)
    {
        auto& schedule = schedules[(size_t) index];
        if (schedule.active)
            continue;

        // Grains of the slot's previous schedule may still be playing. Their records keep the old
        // id, which no longer matches, so their ends free pool slots without touching the new
        // schedule.
        schedule = NoteSchedule {};
        schedule.active = true;
        ++scheduleCounter;
        // The slot can be read back as id % 32: counter 5 in slot 3 gives 163, and 163 % 32 is 3.
        // The counter is raised first, so the smallest id is 32 and 0 stays free to mean none.
        schedule.id = scheduleCounter * (std::uint64_t) maxSchedules + (std::uint64_t) index;
        schedule.singlePending = settings.single;
        // A full phase makes the first Clock or Cloud step pulse, and nextEventTime does the same
        // for Chain and Weave, so the first launch is due at once in either kind of mode.
        schedule.phase = 1.0;
        schedule.nextEventTime = (double) now;
        schedule.grainLength = defaultGrainLength();
        ++activeNotes;
        activeSchedules |= scheduleBit (schedule.id);
        awake |= scheduleBit (schedule.id);   // the next sample walks it
        return schedule.id;
    }

    return 0;
}

void GrainScheduler::stopSchedule (std::uint64_t id) noexcept
{
    auto* schedule = liveSchedule (id);
    if (schedule == nullptr || ! schedule->active)
        return;

    // Must come before the awake bit is cleared, because settle may set that bit again.
    settle (*schedule);
    schedule->active = false;
    schedule->scatterTime = NoteSchedule::never;
    activeSchedules &= ~scheduleBit (id);
    awake &= ~scheduleBit (id);
    --activeNotes;
}

// In Cloud and Weave the interval shrinks and grows with the grain length; in the other modes the
// length has no effect. Chain gets an interval too, but times its launches from chainFactor
// instead.
double GrainScheduler::intervalSamples (float density, float /*character*/, double grainLength) const noexcept
{
    const float d = (float) unitClamped (density);

    if (settings.mode == cloud || settings.mode == weave)
        return std::max (1.0, grainLength / EngineMath::densityForValue (d));

    if (settings.mode == clock && settings.sync)
    {
        const double beats = noteDivisions[(size_t) EngineMath::syncDivisionIndex (d)].beats;
        const double factor = settings.quantize == 1 ? 1.5 : settings.quantize == 2 ? 2.0 / 3.0 : 1.0;
        // At 44100 Hz and 120 bpm a beat is 22050 samples, so a 1/8 division of 0.5 beats gives
        // 11025, dotted 16537.5 and triplet 7350.
        return std::max (1.0, sampleRate * 60.0 / settings.bpm * factor * beats);
    }

    return std::max (1.0, EngineMath::freeIntervalMs (d) * sampleRate / 1000.0);
}

void GrainScheduler::updateInterval (NoteSchedule& schedule) const noexcept
{
    schedule.interval = intervalSamples (schedule.density, schedule.character, schedule.grainLength);
    // The interval is at least 1, so the phase grows by at most one pulse per sample. settle
    // replays steps with the current increment, so steps taken ahead must be settled before this
    // changes it.
    schedule.increment = 1.0 / schedule.interval;
}

void GrainScheduler::updateDisplayLength (const NoteSchedule& schedule, double length) noexcept
{
    if (visualsEnabled && schedule.id == lastStartedScheduleId)
        displayGrainLength = length;
}

double GrainScheduler::nextRandom() noexcept
{
    // All schedules share this one state, so an added or dropped draw shifts every later random
    // value. The state must not be 0, which these shifts would leave at 0 for good.
    auto x = randomState;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    randomState = x;
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
    // result stays below 1.
    return (double) ((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
}

void GrainScheduler::applySettings (SchedulerSettings newSettings, std::int64_t now) noexcept
{
    // A host that reports no usable tempo plays at the default tempo.
    newSettings.bpm = std::isfinite (newSettings.bpm) && newSettings.bpm > 0.0
                          ? std::clamp (newSettings.bpm, 20.0, 300.0)
                          : 120.0;
    newSettings.mode = std::clamp (newSettings.mode, (std::int32_t) clock, (std::int32_t) weave);
    newSettings.quantize = std::clamp (newSettings.quantize, 0, 2);

    // Compares the values after clamping, so a tempo of 400 sent twice is 300 both times and
    // counts as no change.
    if (newSettings.mode == settings.mode && newSettings.sync == settings.sync && newSettings.bpm == settings.bpm
        && newSettings.quantize == settings.quantize && newSettings.single == settings.single)
        return;

    const bool singleChanged = newSettings.single != settings.single;
    // Turning single on or off restarts the event timing just as a new mode does.
    const bool modeChanged = newSettings.mode != settings.mode || singleChanged;
    settings = newSettings;

    for (auto& schedule : schedules)
    {
        if (! schedule.active)
            continue;

        // Has to run before updateInterval, while the increment still is the one the quiet steps
        // were added with.
        settle (schedule);

        // Only a note that starts in single mode gets a single launch; notes already held when it
        // is switched on stay silent.
        if (singleChanged)
            schedule.singlePending = false;

        updateInterval (schedule);

        if (! modeChanged)
            continue;

        schedule.scatterTime = NoteSchedule::never;
        schedule.chainGrainId = 0;
        schedule.chainRecord = -1;
        schedule.waitingForEnd = false;
        // With no playing grain to follow, Chain and Weave launch in the next step. The phase is
        // kept, so Clock and Cloud go on from where it stood.
        schedule.nextEventTime = (double) now;

        if (settings.single || ! followsChain())
            continue;

        // Drawn before followGrain, which uses it for the scatter of the next start.
        if (settings.mode == weave)
            schedule.random = nextRandom();

        // Pick up the schedule's newest playing grain so the new timing follows it.
        const int latest = latestPlayingGrain (schedule.id);
        if (latest >= 0)
        {
            // Weave measures from lastTime, while Chain reads the start from the record itself.
            if (settings.mode == weave)
                schedule.lastTime = (double) grainRecords[(size_t) latest].startTime;
            followGrain (schedule, latest);
        }
    }
}

int GrainScheduler::latestPlayingGrain (std::uint64_t scheduleId) const noexcept
{
    int latest = -1;
    std::uint64_t latestId = 0;

    // The active list is reordered whenever a grain ends, so position says nothing about age; the
    // highest grain id is taken instead. Returns -1 when the schedule has no grain playing.
    for (int i = 0; i < activeCount; ++i)
    {
        const int slot = activeList[(size_t) i];
        const auto& record = grainRecords[(size_t) slot];
        if (record.scheduleId == scheduleId && record.grainId > latestId)
        {
            latestId = record.grainId;
            latest = slot;
        }
    }

    return latest;
}

void GrainScheduler::setNoteParameters (std::uint64_t id, float density, float character) noexcept
{
    density = unitOrHalf (density);
    character = unitOrHalf (character);

    if (id == 0)
    {
        globalDensity = density;
        globalCharacter = character;
        return;
    }

    auto* schedule = liveSchedule (id);
    // The first call for a schedule always gets past this test, since the unset -1 differs from
    // any value in 0..1, and so the interval is computed.
    if (schedule == nullptr || (schedule->density == density && schedule->character == character))
        return;

    settle (*schedule);
    schedule->density = density;
    schedule->character = character;
    updateInterval (*schedule);

    if (settings.single || ! followsChain())
        return;

    if (schedule->chainRecord >= 0)
    {
        // The slot may hold another grain by now, so the index counts only while the ids agree.
        if (grainRecords[(size_t) schedule->chainRecord].grainId == schedule->chainGrainId)
            followGrain (*schedule, schedule->chainRecord);
        else
        {
            // The followed grain was released while the schedule no longer listened for it.
            schedule->chainGrainId = 0;
            schedule->chainRecord = -1;
        }
    }
    else if (schedule->waitingForEnd)
    {
        // Works from the stored end, length and random draw, so repeated changes move the pending
        // launch without using up random values.
        timeGapAfterEnd (*schedule);
    }
}

void GrainScheduler::stepSchedule (NoteSchedule& schedule, std::int64_t now, Host& host, int voice) noexcept
{
    if (settings.single)
    {
        if (schedule.singlePending)
        {
            // Cleared before the launch is tried: a note that finds no free slot or no playable
            // layer does not try again.
            schedule.singlePending = false;
            changed = true;
            if (spawnEnabled)
                launchGrain (schedule, now, host, voice);
        }
        return;
    }

    schedule.singlePending = false;
    const auto t = (double) now;

    if (followsChain())
    {
        const double tolerance = settings.mode == weave ? weaveDueTolerance : 0.0;
        // An event time of never ends here as well, which is how a schedule waits for its grain to
        // end.
        if (! (schedule.nextEventTime <= t + tolerance))
            return;

        // Weave measures the next step from the exact due time, not from the whole sample that
        // launched it. With steps of 100.4, a grain due at 100.4 starts in sample 101 and the next
        // is due at 200.8; measuring from 101 would give 201.4 and drift. An event more than one
        // sample late restarts from t, so missed steps are not made up in a burst.
        if (settings.mode == weave)
            schedule.lastTime = schedule.nextEventTime >= t - 1.0 ? std::min (t, schedule.nextEventTime) : t;

        changed = true;
        // Cleared first because the launch or the skip below sets the next time; a launch may
        // leave it at never until the grain ends.
        schedule.nextEventTime = NoteSchedule::never;

        // The chance is tested first so that its draw does not depend on spawnEnabled.
        if (chanceFires (schedule) && spawnEnabled)
            launchGrain (schedule, now, host, voice);
        else
            skipEvent (schedule, now);
        return;
    }

    stepPulse (schedule, now, host, voice);
}

void GrainScheduler::scatterLaunch (NoteSchedule& schedule, double t) noexcept
{
    // Scatter only delays. With character 1 and an interval of 1000 samples the launch comes less
    // than 490 samples after the pulse; with character 0.75, less than 245.
    schedule.scatterTime = t + nextRandom() * timingScatter (schedule.character) * schedule.interval * scatterFactor;
}

void GrainScheduler::launchGrain (NoteSchedule& schedule, std::int64_t now, Host& host, int voice) noexcept
{
    const bool reschedules = ! settings.single && followsChain();

    if (freeCount == 0)
    {
        // stepSchedule has already set the next event to never, so without this a failed launch
        // would silence the schedule for good.
        if (reschedules)
            skipEvent (schedule, now);
        return;
    }

    // The slot is only read here and comes off the stack once the spawn has succeeded, so a failed
    // spawn has nothing to undo.
    const int slot = freeStack[(size_t) (freeCount - 1)];
    const auto result = host.spawnGrain (voice, slot);

    if (result.status != 0 || result.grainId == 0)
    {
        if (reschedules)
            skipEvent (schedule, now);
        return;
    }

    --freeCount;
    activePosition[(size_t) slot] = activeCount;
    activeList[(size_t) activeCount++] = slot;
    ++schedule.grainCount;

    const double length = lengthOrOne (result.lengthSamples);
    grainRecords[(size_t) slot] = { result.grainId, schedule.id, now, length };

    schedule.grainLength = length;
    schedule.lastGrainId = result.grainId;
    // The new length changes the interval in Cloud and Weave. stepPulse adds its increment after
    // the launch, so the new spacing applies from this very sample.
    updateInterval (schedule);

    if (visualsEnabled)
    {
        lastStartedScheduleId = schedule.id;
        displayGrainLength = length;
    }

    if (! reschedules)
        return;

    // One draw per launch, kept in the schedule so that later density or length changes retime the
    // grain with the same scatter.
    if (settings.mode == weave)
        schedule.random = nextRandom();
    followGrain (schedule, slot);
}

void GrainScheduler::followGrain (NoteSchedule& schedule, int poolIndex) noexcept
{
    const auto& record = grainRecords[(size_t) poolIndex];
    schedule.chainGrainId = record.grainId;
    schedule.chainRecord = poolIndex;
    schedule.waitingForEnd = false;

    if (settings.mode == weave)
    {
        // Overlapping densities time the next grain from this one's start; sparser ones
        // wait for its end.
        if (unitClamped (schedule.density) > 0.5)
        {
            const double scatter = timingScatter (schedule.character);
            const double step = intervalSamples (schedule.density, schedule.character, record.length)
                                * (1.0 + scatter * schedule.random * scatterFactor);
            // At least one sample on, so the due time moves forward even for very short steps.
            schedule.nextEventTime = schedule.lastTime + std::max (1.0, step);
        }
        else
        {
            schedule.nextEventTime = NoteSchedule::never;
        }
        return;
    }

    const double e = chainFactor (schedule.density);
    // At density 0.75 the factor is -0.375, so a grain of 4800 samples is followed 3000 samples
    // after its start. From 0.5 down the factor is not negative, and grainEnded sets the time.
    schedule.nextEventTime = e < 0.0 ? (double) record.startTime + (1.0 + e) * record.length : NoteSchedule::never;
}

void GrainScheduler::timeGapAfterEnd (NoteSchedule& schedule) noexcept
{
    const double scatter = timingScatter (schedule.character);

    if (settings.mode == weave)
    {
        const double step = std::max (1.0, intervalSamples (schedule.density, schedule.character, schedule.lastGrainLength)
                                               * (1.0 + scatter * schedule.random * scatterFactor));
        // lastTime is now the grain's end, so the part of the step the grain has already filled is
        // taken off: a step of 3000 after a grain of 2000 leaves 1000. A step shorter than the
        // grain makes the next launch due at the end itself.
        schedule.nextEventTime = schedule.lastTime + std::max (0.0, step - schedule.lastGrainLength);
        return;
    }

    // Ranges from 0.5 to 1.5 at full scatter. At density 0.25 a grain of 2000 samples is then
    // followed after a gap of 1000 to 3000.
    const double spread = 1.0 + scatter * (2.0 * schedule.random - 1.0) * 0.5;
    schedule.nextEventTime = schedule.lastTime + spread * std::max (chainFactor (schedule.density), 0.0) * schedule.lastGrainLength;
}

void GrainScheduler::skipEvent (NoteSchedule& schedule, std::int64_t now) noexcept
{
    schedule.chainGrainId = 0;
    schedule.chainRecord = -1;
    schedule.waitingForEnd = false;

    if (settings.mode == weave)
    {
        schedule.random = nextRandom();
        const double scatter = timingScatter (schedule.character);
        const double step = intervalSamples (schedule.density, schedule.character, schedule.grainLength)
                            * (1.0 + scatter * schedule.random * scatterFactor);
        schedule.nextEventTime = schedule.lastTime + std::max (1.0, step);
        return;
    }

    // Stands in for a grain of the last known length plus its gap: at density 0 and 2000 samples
    // the next try comes 6000 samples later. Overlap is not applied, so the wait is at least one
    // grain length.
    schedule.nextEventTime = (double) now + std::max (1.0, (std::max (chainFactor (schedule.density), 0.0) + 1.0) * schedule.grainLength);
}

void GrainScheduler::grainEnded (int poolIndex, std::uint64_t grainId, std::int64_t now) noexcept
{
    if (poolIndex < 0 || poolIndex >= poolSize || grainId == 0)
        return;

    auto& record = grainRecords[(size_t) poolIndex];
    // A second report of the same end stops here, because the record was cleared by the first;
    // otherwise the slot would go on the free stack twice.
    if (record.grainId != grainId)
        return;

    if (auto* schedule = liveSchedule (record.scheduleId))
    {
        settle (*schedule);
        --schedule->grainCount;
        // The sample "now" counts as played: a grain started at 100 and ended in 149 lasted 50
        // samples.
        const auto end = now + 1;
        const double actual = std::max (1.0, (double) (end - record.startTime));

        // Only a grain cut short changes the schedule's length; one that ran to its planned end
        // leaves it alone.
        if (record.length > actual)
        {
            schedule->grainLength = actual;
            updateInterval (*schedule);
            updateDisplayLength (*schedule, actual);
        }

        if (schedule->active && ! settings.single && followsChain() && schedule->chainGrainId == grainId)
        {
            schedule->lastGrainLength = actual;
            schedule->chainGrainId = 0;
            schedule->chainRecord = -1;
            schedule->waitingForEnd = true;
            schedule->lastTime = (double) end;
            // Chain uses its draw only for the gap, so it is made here; Weave already drew at
            // launch.
            if (settings.mode == chain)
                schedule->random = nextRandom();
            timeGapAfterEnd (*schedule);
        }
    }

    record = GrainRecord {};
    freeStack[(size_t) freeCount++] = poolIndex;

    const int position = activePosition[(size_t) poolIndex];
    const int last = activeList[(size_t) (activeCount - 1)];
    // Fills the hole with the last entry. When the ended grain is itself the last, these two
    // writes put it back in place, so the -1 writes must come after them.
    activeList[(size_t) position] = last;
    activePosition[(size_t) last] = position;
    activeList[(size_t) (activeCount - 1)] = -1;
    activePosition[(size_t) poolIndex] = -1;
    --activeCount;
}

void GrainScheduler::grainLengthChanged (int poolIndex, double lengthSamples) noexcept
{
    if (poolIndex < 0 || poolIndex >= poolSize)
        return;

    auto& record = grainRecords[(size_t) poolIndex];
    const double length = lengthOrOne (lengthSamples);
    if (record.grainId == 0 || record.length == length)
        return;

    record.length = length;

    auto* schedule = liveSchedule (record.scheduleId);
    if (schedule == nullptr)
        return;

    settle (*schedule);

    // Older grains that still overlap do not set the spacing; only the schedule's newest one does.
    if (schedule->lastGrainId == record.grainId)
    {
        schedule->grainLength = length;
        updateInterval (*schedule);
        updateDisplayLength (*schedule, length);
    }

    // The next chained event moves with the grain it follows.
    if (! settings.single && followsChain() && schedule->chainGrainId == record.grainId)
        followGrain (*schedule, poolIndex);
}

void GrainScheduler::describe (SchedulerDisplaySnapshot& out) const noexcept
{
    const NoteSchedule* reference = nullptr;
    // Shows the schedule that launched last, else the first active one by slot, else the global
    // pair with the last display length.
    if (isScheduleActive (lastStartedScheduleId))
        reference = findSchedule (lastStartedScheduleId);

    for (size_t i = 0; reference == nullptr && i < schedules.size(); ++i)
        if (schedules[i].active)
            reference = &schedules[i];

    const float density = reference != nullptr ? reference->density : globalDensity;
    const float character = reference != nullptr ? reference->character : globalCharacter;
    const double g = reference != nullptr ? reference->grainLength : displayGrainLength;
    const double scatter = timingScatter (character);

    out = SchedulerDisplaySnapshot {};
    out.density = density;
    out.character = character;
    out.barSeconds = 1.0;
    out.scatterSeconds = 0.0;

    if (settings.mode == chain)
    {
        const double e = chainFactor (density);
        // Start-to-start time: at density 0.25 and 44100 Hz, a grain of 4410 samples and an equal
        // gap give 0.2 seconds. Scatter applies to the gap alone, so overlapping densities show
        // none.
        out.intervalSeconds = std::max (1.0, (e + 1.0) * g) / sampleRate;
        out.scatterSeconds = g / sampleRate * std::max (e, 0.0) * scatter * 0.5;
    }
    else
    {
        out.intervalSeconds = intervalSamples (density, character, g) / sampleRate;
        // Four beats of 60 / bpm seconds, so 2 seconds at 120 bpm.
        if (settings.mode == clock && settings.sync)
            out.barSeconds = 240.0 / settings.bpm;
        out.scatterSeconds = scatter * out.intervalSeconds * scatterFactor;
    }

    out.activeGrains = (std::uint16_t) activeCount;
    out.activeNotes = (std::uint16_t) activeNotes;
    out.hasNote = reference != nullptr;
    out.single = settings.single;
}
} // namespace nalvo
