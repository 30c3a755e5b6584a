/*
 * Turns held notes, modulators and layer materials into a stereo sum of overlapping grains. A
 * block snapshot sets parameters and the modulator bank, note calls start and stop schedules, and
 * rendering then goes through the requested range in tiles. Grains without evolution are summed a
 * tile at a time; evolving ones are played in runs between evaluations, which may spill into the
 * next tile. A per-sample loop advances the scheduler, frees finished grains and applies width and
 * pan. Arrays indexed by pool slot record what is due or rendered and must follow the grain's
 * life. Materials arrive through a published set, and replaced ones wait in a release list.
 */
#include "engine/GrainEngine.h"

#include "modulation/ModulationTargetCatalog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nalvo
{
namespace
{
    // Measured on the running sample counter, but tested just at a tile's first sample, so it
    // takes effect where a tile happens to begin on a multiple.
    constexpr int unifiedFragmentInterval = 64;

    bool routesTo (const ModulatorSlot& slot, int target) noexcept { return slot.activeMask.test (target); }

    bool isMacro (ModulatorKind kind) noexcept
    {
        return kind == ModulatorKind::macroX || kind == ModulatorKind::macroY
            || kind == ModulatorKind::macro1 || kind == ModulatorKind::macro2;
    }

    // Any kind not named here falls through to macro2, so callers test isMacro first.
    float macroValue (ModulatorKind kind, const EngineParameterSnapshot& snapshot) noexcept
    {
        if (kind == ModulatorKind::macroX) return snapshot.cloudX;
        if (kind == ModulatorKind::macroY) return snapshot.cloudY;
        if (kind == ModulatorKind::macro1) return snapshot.macro1;
        return snapshot.macro2;
    }

    // A modulated block-rate value: the base moved by an offset in the target's units.
    float moveByOffset (int target, float base, float offset) noexcept
    {
        // The target indexes the spec table without a check, so it must be a valid catalog entry.
        const auto& range = modulationTargetSpecs[(size_t) target].range;
        // The offset is brought to normalised units before it is added: a normalised base of 0.5
        // with offset 0.2 and an offsetScale of 2 gives 0.6. A non-finite offset counts as zero
        // and leaves the base where it was.
        const float n = range.toNormalised (base) + (std::isfinite (offset) ? offset : 0.0f) / range.offsetScale;
        return range.fromNormalised (range.wrapOrClamp (n));
    }
} // namespace

//==============================================================================
GrainEngine::GrainEngine()
{
    // In these arrays -1 means none, because 0 is a valid slot, offset, sample time or lane.
    leadGrain.fill (-1);
    tileEnd.fill (-1);
    evolvingLayer.fill (-1);
    dueAt.fill (-1);
    aheadLane.fill (-1);
    widthSmoother.reset (sampleRate, 0.02);
    panSmoother.reset (sampleRate, 0.02);
    bank.reset();
    refreshSpawnBases();
    windowTable.runs = windowRuns.get();

    // Publishes the current set once, so that rendering has a set to take before setLayers is
    // first called.
    const juce::ScopedLock sl (engineLock);
    publishLayerSet();
}

GrainEngine::~GrainEngine()
{
    // The grains let go of their materials before the layer sets that also hold them.
    for (auto& grain : grains)
        grain.material = nullptr;
}

//==============================================================================
void GrainEngine::prepare (double newSampleRate)
{
    // A non-finite rate falls back to 44100 and a finite one is held at 1 or more, which keeps the
    // divisions by sampleRate further down finite.
    sampleRate = std::isfinite (newSampleRate) ? std::max (newSampleRate, 1.0) : 44100.0;
    // The counter is derived again from the running time, so time goes on across a change of rate:
    // 2 seconds at 48000 becomes sample 96000. This has to precede reset(), which sets the tail's
    // end from the counter.
    sampleCounter = std::llround (sampleRate * blockStartTime);
    scheduler.setSampleRate (sampleRate);
    scheduler.reset();
    widthSmoother.reset (sampleRate, 0.02);
    panSmoother.reset (sampleRate, 0.02);
    reset();
}

void GrainEngine::reset()
{
    // A tail end equal to the present sample means that nothing is left to ring out. The counter
    // and the running time themselves are kept over a reset.
    tailEndSample = (double) sampleCounter;
    tailSeconds = 0.0;
    tailDirty = false;
    scheduler.reset();

    // Grains are cleared directly, not through freeGrain, so the counters and slot arrays that
    // freeGrain keeps in step are reset as a whole below. Something added to that bookkeeping
    // needs a line here as well.
    for (auto& grain : grains)
    {
        grain.alive = false;
        grain.material = nullptr;
    }

    evolvingGrains = 0;
    evolvingInLayer.fill (0);
    tileEnd.fill (-1);
    evolvingLayer.fill (-1);
    dueAt.fill (-1);
    aheadLane.fill (-1);
    ahead->count = 0;
    aheadInTile = false;
    numNotes = 0;
    voiceUsed = 0;
    refreshScheduleIds();

    for (auto& channel : heldCount)
        channel.fill (0);

    keyState = KeyStateSnapshot {};
    pushKeyState();

    offsetInBlock = 0;
    // The smoothers jump to the snapshot's values, so the first samples after a reset don't glide
    // from old settings.
    widthSmoother.setCurrentAndTargetValue (snapshot.fractureWidth);
    panSmoother.setCurrentAndTargetValue (snapshot.fracturePan);
    runtime.reset();
    leadGrain.fill (-1);
    fxFrame.fill (0.0f);
    fragmentOffsets.fill (0.0f);
    unifiedFlag = false;

    for (auto& trigger : layerTriggers)
    {
        // The record is emptied before the count goes to zero with release order.
        // getLayerTriggerInfo loads that count first and takes zero as no trigger yet.
        trigger.record (LayerTrigger {});
        trigger.triggerCount.store (0, std::memory_order_release);
    }

    resetDisplays();
}

//==============================================================================
void GrainEngine::applyBlockSnapshot (const EngineParameterSnapshot& newSnapshot, const ModulatorSlotBank& newBank)
{
    // An unchanged publish count skips the bank copy and the work that depends on it. A count of 0
    // is treated as changed in each block, since it can't tell two banks apart.
    const bool bankChanged = newBank.publishCount == 0 || newBank.publishCount != bank.publishCount;
    snapshot = newSnapshot;
    refreshSpawnBases();

    if (bankChanged)
        bank = newBank;

    // Macro slots are refreshed even when the bank is unchanged, because their values travel with
    // the parameter snapshot. With an invalid snapshot the value comes from the incoming bank
    // instead.
    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        auto& config = bank.slots[(size_t) slot].config;

        if (isMacro (config.kind))
            config.staticValue = snapshot.valid ? macroValue (config.kind, snapshot)
                                                : newBank.slots[(size_t) slot].config.staticValue;
    }

    SchedulerSettings settings;
    settings.mode = snapshot.schedulerMode;
    settings.sync = snapshot.syncMode;
    settings.bpm = snapshot.tempoBpm;
    settings.quantize = snapshot.quantize;
    settings.single = snapshot.single;
    scheduler.applySettings (settings, sampleCounter);

    if (bankChanged)
    {
        // Finds out whether density and character have to be worked out per note. One slot is
        // enough: in use, not evolving, routed to either target, and not bypassed unless it is a
        // shape with trigger 2. If none qualifies, refreshNoteSchedule passes on the plain
        // snapshot values.
        noteRefresh = false;

        for (const auto& slot : bank.slots)
        {
            const auto& config = slot.config;
            const bool grainShape = config.kind == ModulatorKind::shape && config.shape.trigger == 2;

            if (config.inUse && ! config.evolution.enabled
                && (routesTo (slot, modulationTargets::density) || routesTo (slot, modulationTargets::character))
                && (! config.bypassed || grainShape))
                noteRefresh = true;
        }

        runtime.onBankChanged (bank);
    }

    runtime.beginBlock (bank);
    // Id 0 belongs to no voice: startSchedule returns it on failure and refreshScheduleIds writes
    // it for inactive voices. It is given the unmodulated values.
    scheduler.setNoteParameters (0, snapshot.density, snapshot.character);

    for (int i = 0; i < numNotes; ++i)
        refreshNoteSchedule (voiceAt (i));

    // Without noteRefresh no note writes these two display records, so they are emptied here;
    // otherwise the display would keep the last modulated values.
    if (! noteRefresh && displayEnabled.load (std::memory_order_relaxed))
    {
        displayValues.set (modulationTargets::density, {});
        displayValues.set (modulationTargets::character, {});
    }

    refreshGlobalOffsets();
}

//==============================================================================
void GrainEngine::noteOn (int note, float velocity, int channel)
{
    // Both values index heldCount below, so anything outside 0 to 127 and 1 to 16 is dropped
    // first.
    if (note < 0 || note > 127 || channel < 1 || channel > 16)
        return;

    // Written as a comparison with zero so that a NaN velocity fails it and becomes 0; 1.3 becomes
    // 1.
    velocity = velocity > 0.0f ? std::min (velocity, 1.0f) : 0.0f;

    // Counts presses per channel and key, so a key struck twice on a channel still shows as down
    // after one note off. The count stops at 65535, as wrapping to 0 would show a held key as
    // released.
    auto& held = heldCount[(size_t) channel - 1][(size_t) note];
    held = (std::uint16_t) std::min (held + 1, 65535);
    keyState.keyDown[(size_t) note] = true;
    keyState.lastNote = note;
    keyState.lastVelocity = velocity;
    pushKeyState();

    // Key-triggered sources react before the drone test, so playing keys still drives modulation
    // in drone mode, where no voice is started for them.
    const auto event = makeEvent (ModulationEvent::noteOn, blockStartTime, note, channel, velocity);
    runtime.triggerKeySources (bank, event);
    refreshGlobalOffsets();

    if (snapshot.droneMode)
        return;

    startVoice (note, channel, velocity, false);
}

void GrainEngine::startVoice (int note, int channel, float velocity, bool drone) noexcept
{
    // The schedule comes first, as a voice is of no use without one. Id 0 means that none was
    // available, and the note is then dropped.
    const auto id = scheduler.startSchedule (sampleCounter);

    if (id == 0)
        return;

    auto* voice = appendVoice();

    if (voice == nullptr)
    {
        // No voice slot was left: the schedule just started is stopped again, or it would run with
        // no voice to answer for it.
        scheduler.stopSchedule (id);
        return;
    }

    voice->note = note;
    voice->channel = channel;
    voice->velocity = velocity;
    voice->active = true;
    voice->drone = drone;
    voice->scheduleId = id;
    // Must follow the assignments of active and scheduleId, which this list is built from.
    refreshScheduleIds();
    // The voice's sources see the note on before refreshNoteSchedule asks them for density and
    // character, so the schedule's first values already reflect the new note.
    runtime.noteEvent (bank, makeEvent (ModulationEvent::noteOn, blockStartTime, voice), *voice);
    refreshGlobalOffsets();
    refreshNoteSchedule (*voice);
}

void GrainEngine::noteOff (int note, int channel)
{
    if (note < 0 || note > 127 || channel < 1 || channel > 16)
        return;

    // A note off with no matching note on leaves the count at zero rather than wrapping around.
    auto& held = heldCount[(size_t) channel - 1][(size_t) note];

    if (held > 0)
        --held;

    // The key display is shared by the channels: a key goes up once no channel holds it any more.
    bool down = false;

    for (const auto& perChannel : heldCount)
        down = down || perChannel[(size_t) note] != 0;

    keyState.keyDown[(size_t) note] = down;
    pushKeyState();

    // Ends one voice per note off, the earliest match in start order, so overlapping presses of a
    // key end in the order they began. No grain is freed here; just the schedule that would start
    // more of them stops.
    for (int i = 0; i < numNotes; ++i)
    {
        auto& voice = voiceAt (i);

        if (voice.drone || voice.note != note || voice.channel != channel)
            continue;

        // The sources are told while the voice still exists, since the event is built from its
        // note, channel and velocity.
        runtime.noteEvent (bank, makeEvent (ModulationEvent::noteOff, blockStartTime, &voice), voice);

        if (scheduler.isScheduleActive (voice.scheduleId))
            scheduler.stopSchedule (voice.scheduleId);

        // Removing shifts the entries after i, so the loop must not go on with its index; the
        // return sees to that.
        removeVoiceAt (i);
        return;
    }
}

void GrainEngine::allNotesOff (int channel, bool releaseOnly)
{
    // Channel 0 would name the drone's grains, which no channel message may stop.
    if (channel < 1 || channel > 16)
        return;

    // Clears this channel's presses, after which the key display is worked out again from the
    // remaining channels.
    heldCount[(size_t) channel - 1].fill (0);

    for (int note = 0; note < 128; ++note)
    {
        bool down = false;

        for (const auto& perChannel : heldCount)
            down = down || perChannel[(size_t) note] != 0;

        keyState.keyDown[(size_t) note] = down;
    }

    pushKeyState();

    for (int i = 0; i < numNotes; ++i)
    {
        auto& voice = voiceAt (i);

        if (voice.drone || voice.channel != channel)
            continue;

        runtime.noteEvent (bank, makeEvent (ModulationEvent::noteOff, blockStartTime, &voice), voice);

        if (scheduler.isScheduleActive (voice.scheduleId))
            scheduler.stopSchedule (voice.scheduleId);

        // Voices are just marked here and removed together after the loop, which keeps the
        // positions being walked stable.
        voice.active = false;
    }

    removeInactiveVoices();

    // With releaseOnly the sounding grains play out; otherwise those of this channel are cut off
    // below.
    if (releaseOnly)
        return;

    for (int position = 0; position < scheduler.getActiveCount();)
    {
        const int index = scheduler.getActiveGrain (position);

        if (grains[(size_t) index].channel == channel)
            freeGrain (index);   // the list's last entry takes this position
        else
            ++position;
    }
}

//==============================================================================
void GrainEngine::renderBlock (juce::AudioBuffer<float>& out, int start, int n, float* fxFrames, float* widthPan)
{
    // Read once and handed on, so that the engine, the scheduler and the runtime agree for the
    // whole block even if the flag changes meanwhile.
    const bool enabledAtStart = displayEnabled.load (std::memory_order_relaxed);
    visualsEnabled = enabledAtStart;
    scheduler.setVisualsEnabled (enabledAtStart);
    runtime.setVisualsEnabled (enabledAtStart);

    // Placed before the early returns, so a call with nothing to render still takes new layers and
    // starts or stops the drone.
    takeLayerSet();
    updateDrone();

    const int frames = out.getNumSamples();

    if (n < 1 || start >= frames)
        return;

    start = std::max (start, 0);
    // The length is cut to what the buffer holds: start 200 and n 100 in 256 frames render 56.
    n = std::min (n, frames - start);

    if (n < 1)
        return;

    for (int ch = 0; ch < out.getNumChannels(); ++ch)
        out.clear (ch, start, n);

    // A missing channel gives a null pointer. The loop still runs without it, so grains, scheduler
    // and smoothers move on as usual.
    float* left = out.getNumChannels() > 0 ? out.getWritePointer (0, start) : nullptr;
    float* right = out.getNumChannels() > 1 ? out.getWritePointer (1, start) : nullptr;

    stretchLength = n;

    for (int first = 0; first < n;)
    {
        const auto t = sampleCounter + first;
        // In unified mode tiles end on multiples of tileLength of the running counter, not of the
        // block: with a tileLength of 64 and t = 100 the next tile has 64 - 36 = 28 samples. The
        // interval test for applyUnifiedFragment relies on such tile starts. Otherwise tiles are
        // as long as allowed.
        const int count = std::min (n - first, snapshot.fragmentUnified ? tileLength - (int) (t % tileLength) : maxTileLength);
        renderTile (first, count, left, right, fxFrames, widthPan);
        first += count;
    }

    // Moved on after the last tile, because the tiles add their offsets to the counter as it stood
    // at the block's start.
    blockStartTime += (double) n / sampleRate;
    sampleCounter += n;

    // The walk over the sounding grains is made only when something, such as a freed grain or a
    // changed length, has marked the tail. A grain with endAge 4800 at age 1200 puts the end 3600
    // samples ahead of the counter.
    if (tailDirty)
    {
        tailEndSample = (double) sampleCounter;

        for (int position = 0; position < scheduler.getActiveCount(); ++position)
        {
            const auto& grain = grains[(size_t) scheduler.getActiveGrain (position)];
            tailEndSample = std::max (tailEndSample, (double) sampleCounter + grain.endAge - grain.age);
        }

        tailDirty = false;
    }

    tailSeconds = std::max (tailEndSample - (double) sampleCounter, 0.0) / sampleRate;
    offsetInBlock = 0;

    publishDisplays (enabledAtStart);
    removeInactiveVoices();
}

void GrainEngine::renderTile (int first, int count, float* left, float* right, float* fxFrames, float* widthPan) noexcept
{
    // A set bit n in noteMask stands for modulator slot n.
    const auto clockedMask = runtime.clockedMaskFor (bank);
    const auto noteMask = runtime.noteClockedMaskFor (bank);
    const auto t0 = sampleCounter + first;

    // The spill of the tile before (in this stretch) is where this one starts.
    int carried = 0;

    if (first != 0)
    {
        // The spill lies right behind the previous tile's samples, so it has to be moved before
        // tileCount is overwritten. After a tile of 64 with a spill of 16, entries 64 to 79 move
        // to 0 to 15.
        carried = tileSpill;
        const auto from = (size_t) tileCount;
        std::copy_n (tileLeft.begin() + from, tileSpill, tileLeft.begin());
        std::copy_n (tileRight.begin() + from, tileSpill, tileRight.begin());
        std::copy_n (runEndings.begin() + from, tileSpill, runEndings.begin());
    }

    tileStart = first;
    tileCount = count;
    const bool lengthsMayChange = snapshot.fragmentUnified || unifiedFlag;
    // How far, from the tile's start, an evolving run may reach. It may enter the spill but not
    // pass the stretch: count 64, spill 16 and 70 samples left give 70. While unified lengths can
    // change, it stops at the tile's end, because a run already rendered further could not take a
    // new length.
    runLimit = lengthsMayChange ? count : std::min (count + tileSpill, stretchLength - first);
    // The first carried entries hold audio of runs begun in the tile before, so clearing starts
    // behind them.
    std::fill (tileLeft.begin() + carried, tileLeft.begin() + count + tileSpill, 0.0f);
    std::fill (tileRight.begin() + carried, tileRight.begin() + count + tileSpill, 0.0f);
    // No spill is needed here: grains without evolution are rendered no further than the tile's
    // end.
    std::fill_n (tileEndings.begin(), count, (std::uint8_t) 0);
    std::fill (runEndings.begin() + carried, runEndings.begin() + count + tileSpill, (std::uint8_t) 0);
    std::fill_n (dueCount.begin(), count, (std::uint8_t) 0);

    offsetInBlock = first;

    // The interval is counted on the running sample counter, so block sizes don't shift the
    // evaluations.
    if (t0 % globalEvaluationInterval == 0 && clockedMask != 0)
        evaluateClockedSources (noteMask, first);

    // Comes after the clocked sources, whose offsets it reads, and before any grain is rendered,
    // as it may change their lengths. Testing unifiedFlag too makes the pass run once more after
    // the mode is switched off, so the grains are told of it.
    if ((snapshot.fragmentUnified || unifiedFlag) && (first == 0 || t0 % unifiedFragmentInterval == 0))
        applyUnifiedFragment();

    aheadInTile = evolvingGrains > 0 && evaluationsAhead && longEvolvingRuns;
    ahead->count = 0;

    if (aheadInTile)
        evaluateGrainsAhead();

    // Grains that already sound: nothing in the tile changes them any more.
    for (int position = 0; position < scheduler.getActiveCount(); ++position)
        renderSteadyGrain (scheduler.getActiveGrain (position), first);

    for (int i = first; i < first + count; ++i)
    {
        const auto t = sampleCounter + i;
        offsetInBlock = i;

        // The tile's first sample was handled before the grains were rendered; without this test
        // its sources would be evaluated twice.
        if (i != first && t % globalEvaluationInterval == 0 && clockedMask != 0)
            evaluateClockedSources (noteMask, i);

        // Grains started by advance are recognised by their place: they are appended from this
        // position on. The scheduler reaches the engine's voices through the reference it is
        // given.
        const int before = scheduler.getActiveCount();
        scheduler.advance (t, *this, sampleCounter + first + count);

        // Grains started in this sample play from it on.
        for (int position = before; position < scheduler.getActiveCount(); ++position)
            renderSteadyGrain (scheduler.getActiveGrain (position), i);

        if (fxFrames != nullptr)
            std::memcpy (fxFrames + (size_t) i * fxFrameSize, fxFrame.data(), sizeof (fxFrame));   // a fixed size: inlined

        // Read after advance, because a grain started in this sample has just been added to the
        // tile.
        float l = tileLeft[(size_t) (i - first)];
        float r = tileRight[(size_t) (i - first)];

        // Without evolving grains, only a sample in which a rendered grain stops has work left,
        // namely freeing it.
        if (evolvingGrains > 0 || tileEndings[(size_t) (i - first)] != 0)
            mixSample (i, l, r);

        const float width = widthSmoother.getNextValue();
        const float balance = panSmoother.getNextValue();

        // When the caller asks for the curves, they are written as width and pan pairs and the
        // audio is left as it is. The smoothers advance either way.
        if (widthPan != nullptr)
        {
            widthPan[2 * i] = width;
            widthPan[2 * i + 1] = balance;
        }
        else
        {
            constexpr float quarterPi = 0.785398163f;
            const float mid = (l + r) * 0.5f;
            const float w = std::clamp (width, 0.0f, 2.0f);
            const float p = std::clamp (balance, -1.0f, 1.0f);
            // The side signal also shrinks with the pan, so at full pan just the mid signal is
            // left.
            const float side = (l - r) * 0.5f * w * (1.0f - std::abs (p));
            // Maps pan to an angle within a quarter pi either way. At 0 both gains are 1; at 1 the
            // cosine and sine are equal, so left is 0 and right about 1.414, the squares adding up
            // to 2 in both cases. The floor at zero removes a tiny negative gain from rounding.
            const float a = p * quarterPi;
            const float c = std::cos (a), s = std::sin (a);
            l = std::max (c - s, 0.0f) * (mid + side);
            r = std::max (c + s, 0.0f) * (mid - side);
        }

        if (left != nullptr)
            left[i] = l;

        if (right != nullptr)
            right[i] = r;
    }

    // Hands unfinished lanes back to their grains at the tile's end. Comparing the lane skips
    // grains that were settled or freed within the tile, including slots used again since.
    for (int lane = 0; lane < ahead->count; ++lane)
        if (const int index = aheadGrain[(size_t) lane]; aheadLane[(size_t) index] == lane)
            settleEvaluationsAhead (index);

    // Grains started between tiles (a note on at the block's start) have theirs made in their tile.
    ahead->count = 0;
    aheadInTile = false;
}

void GrainEngine::evaluateGrainsAhead() noexcept
{
    // Each evolving grain's evaluations every 16 samples of age from where it is to the end of its
    // runs in this tile, as long as none may take a shared draw: they change only the grain's own
    // states, so they may be made now, in any order, and across the grains at once. A grain then
    // takes them as it gets there; anything else (a wrap, a draw) settles it and goes its own way.
    for (int position = 0; position < scheduler.getActiveCount(); ++position)
    {
        const int index = scheduler.getActiveGrain (position);
        const int end = tileEnd[(size_t) index];
        // Its next sample: the tile's first, or the one after a run carried over from the tile before.
        addGrainAhead (index, tileStart != 0 && end >= tileStart ? end + 1 : tileStart);
    }

    if (ahead->count > 0)
        runtime.evaluateGrainsAhead (*ahead, bank, 0);
}

void GrainEngine::addGrainAhead (int index, int next) noexcept
{
    const int layer = evolvingLayer[(size_t) index];
    const auto& grain = grains[(size_t) index];
    auto& batch = *ahead;

    // The lead grain's display reads its own states at each of its evaluations: it keeps them.
    if (layer < 0 || grain.hasEnded() || (visualsEnabled && leadGrain[(size_t) layer] == index))
        return;

    // Evaluations are counted from the next multiple of the interval to the end of the grain's
    // runs, that end excluded. With an interval of 16, age 20 and 44 samples to go, last is 64 and
    // first is 32, so there are 2 steps, at 32 and 48.
    const double last = std::min (grain.age + (double) (tileStart + runLimit - next), grain.endAge);   // no evaluation at or past it
    const double first = std::ceil (grain.age / GrainVoice::modulationInterval) * GrainVoice::modulationInterval;
    const int steps = first < last ? (int) std::ceil ((last - first) / GrainVoice::modulationInterval) : 0;

    // The lane is claimed only if the runtime accepts the grain. A refused grain keeps aheadLane
    // at -1 and is evaluated when it gets there.
    if (runtime.addGrainAhead (batch, batch.count, grain, layer, first, steps, sampleRate, snapshot.tempoBpm))
    {
        aheadLane[(size_t) index] = (std::int16_t) batch.count;
        aheadTaken[(size_t) index] = 0;
        aheadGrain[(size_t) batch.count++] = (std::uint8_t) index;
    }
}

void GrainEngine::settleEvaluationsAhead (int index) noexcept
{
    const int lane = aheadLane[(size_t) index];

    if (lane < 0)
        return;

    // The lane is given up first, so a second call for this grain does nothing. aheadTaken tells
    // the runtime how many of the prepared evaluations the grain has really used.
    aheadLane[(size_t) index] = -1;
    runtime.settleGrainAhead (*ahead, lane, aheadTaken[(size_t) index], grains[(size_t) index], bank);
}

GrainLaneOffsets GrainEngine::evaluateEvolvingGrain (int index, int layer) noexcept
{
    // A negative step means that no prepared evaluation fits, and the sources are then evaluated
    // on the spot at the grain's present age.
    if (const int step = stepAhead (index); step >= 0)
        return takeEvaluationAhead (index, step);

    auto& grain = grains[(size_t) index];
    return runtime.evaluateGrain (grain, bank, layer, grain.age, sampleRate, snapshot.tempoBpm);
}

void GrainEngine::renderSteadyGrain (int index, int fromOffset) noexcept
{
    // Only a grain without evolution is rendered here, straight to the tile's end. An evolving one
    // is merely marked due, and mixSample steps it when the loop gets to that sample.
    auto& grain = grains[(size_t) index];

    if (grain.evolutionMask != 0)
    {
        // A run from the tile before may still cover the first samples of this one.
        if (const int end = tileEnd[(size_t) index]; fromOffset == tileStart && tileStart != 0 && end >= fromOffset)
        {
            // The grain is due again in the sample after the carried run, if that still lies in
            // this tile. When the run finishes the grain, its entry in runEndings gets it freed
            // instead.
            if (! grain.runEnds && end + 1 < tileStart + tileCount)
                markDue (index, end + 1);

            return;
        }

        tileEnd[(size_t) index] = -1;
        markDue (index, fromOffset);
        return;
    }

    tileEnd[(size_t) index] = -1;

    const int offset = fromOffset - tileStart;
    const auto result = grain.render (tileLeft.data() + offset, tileRight.data() + offset, tileCount - offset,
                                      windowTable, layers.audible.data());

    if (result.ended())
    {
        // The two places count from different origins: endOffset from fromOffset, tileEnd from the
        // stretch, tileEndings from the tile. With tileStart 64, fromOffset 70 and endOffset 5,
        // tileEnd is 75 and entry 11 is raised.
        tileEnd[(size_t) index] = fromOffset + result.endOffset;
        ++tileEndings[(size_t) (offset + result.endOffset)];
    }
}

void GrainEngine::markDue (int index, int offset) noexcept
{
    // Kept as a time on the running counter, not as an offset, so a mark from an earlier block
    // can't be taken for one in this block. A second mark for the same sample is dropped, which
    // keeps the grain from being listed twice. The offset must lie within the tile.
    const auto when = sampleCounter + offset;

    if (dueAt[(size_t) index] == when)
        return;

    dueAt[(size_t) index] = when;
    const auto at = (size_t) (offset - tileStart);
    jassert (dueCount[at] < poolSize);   // a slot is due at most once per sample
    dueGrains[at][dueCount[at]++] = (std::uint8_t) index;
}

void GrainEngine::mixSample (int offset, float& left, float& right) noexcept
{
    const auto at = (size_t) (offset - tileStart);
    // The due list is emptied first, since the walk finds the due grains on its own.
    const auto walkAll = [&]
    {
        dueCount[at] = 0;
        walkGrains (0, offset, left, right);
    };

    // The walk over every grain does more than step the due ones when a grain stops in this
    // sample or a layer with evolving grains has lost its lead grain: then it runs as it is.
    if (tileEndings[at] != 0 || runEndings[at] != 0)
        return walkAll();

    for (int layer = 0; layer < numLayers; ++layer)
        if (leadGrain[(size_t) layer] < 0 && evolvingInLayer[(size_t) layer] > 0)
            return walkAll();

    // Otherwise only the due grains, in the walk's order (their places in the active list).
    std::array<std::uint8_t, poolSize> order;
    std::array<std::int32_t, poolSize> places;
    int count = 0;

    for (int k = 0; k < dueCount[at]; ++k)
    {
        const int index = dueGrains[at][(size_t) k];

        // An entry may be out of date: the grain was freed since, or a run already covers this
        // sample.
        if (evolvingLayer[(size_t) index] < 0 || tileEnd[(size_t) index] >= offset)
            continue;

        const int place = scheduler.getActivePosition (index);
        int j = count++;

        // Insertion sort on the place in the active list: with places 2 and 7 held, a new 5 moves
        // the 7 up and goes between them. Order matters because evaluations may draw from a shared
        // generator, and the first grain stepped takes an empty lead.
        for (; j > 0 && places[(size_t) j - 1] > place; --j)
        {
            places[(size_t) j] = places[(size_t) j - 1];
            order[(size_t) j] = order[(size_t) j - 1];
        }

        places[(size_t) j] = place;
        order[(size_t) j] = (std::uint8_t) index;
    }

    dueCount[at] = 0;

    for (int k = 0; k < count; ++k)
    {
        const int index = order[(size_t) k];
        // Noted before the step, because a freed grain no longer has a place to ask for. The
        // grains stepped so far have lower places, so a walk from here doesn't meet them again.
        const int place = scheduler.getActivePosition (index);

        // A grain freed here moves the list's last one into its place: the walk takes over from it.
        if (! stepEvolvingGrain (index, evolvingLayer[(size_t) index], offset, left, right))
            return walkGrains (place, offset, left, right);
    }
}

void GrainEngine::walkGrains (int fromPosition, int offset, float& left, float& right) noexcept
{
    // Most grains have nothing to do in a given sample; those are told apart by the small
    // per-slot arrays alone, without touching the grain records.
    for (int position = fromPosition; position < scheduler.getActiveCount();)
    {
        // The position moves on only if the grain stays; after a free, another grain stands at
        // this place and needs its own look.
        const int index = scheduler.getActiveGrain (position);
        const int end = tileEnd[(size_t) index];
        const int layer = evolvingLayer[(size_t) index];

        if (layer < 0)
        {
            // Already rendered with its tile; what is left is to free it in the sample it stopped.
            if (end == offset)
                freeGrain (index);
            else
                ++position;

            continue;
        }

        // An evolving grain renders from one evaluation of its sources to the next in one run;
        // in the later samples of a run it only has to be freed in the sample it stopped.
        if (end >= offset)
        {
            // Reaching the run's last sample is not enough: without runEnds the grain simply goes
            // on with a new run in the next sample.
            if (end == offset && grains[(size_t) index].runEnds)
            {
                freeGrain (index);
                continue;
            }

            // freeGrain empties the lead when that grain goes; the next evolving grain of the
            // layer met here takes over, even in the middle of its run.
            if (leadGrain[(size_t) layer] < 0)
                leadGrain[(size_t) layer] = index;

            ++position;
            continue;
        }

        if (stepEvolvingGrain (index, layer, offset, left, right))
            ++position;
    }
}

// Starts an evolving grain's next run at this sample. Returns false if the grain was freed, in
// which case its place in the active list holds another grain or none, and the caller must not
// step past it.
bool GrainEngine::stepEvolvingGrain (int index, int layer, int offset, float& left, float& right) noexcept
{
    auto& grain = grains[(size_t) index];

    // Checked before anything reads it: a grain at its end, or whose read position is no
    // longer finite, is freed without being played.
    if (grain.hasEnded())
    {
        freeGrain (index);
        return false;
    }

    // Runs of one evaluation (the display on) take an evaluation due now together with their run;
    // the display reads only the grain's sources, which the evaluation has moved already.
    const bool shortRuns = visualsEnabled || ! longEvolvingRuns;
    // True with no wrap pending and the whole part of the age on a multiple of the interval: with
    // 16, age 48 qualifies and 50 doesn't. Otherwise updateModulation decides whether the sources
    // are evaluated before the run.
    const bool evaluatesWithRun = shortRuns && grain.wrapCount == grain.wrapsSeen
                               && (std::int64_t) grain.age % GrainVoice::modulationInterval == 0;
    GrainLaneOffsets due;

    if (evaluatesWithRun)
        due = evaluateEvolvingGrain (index, layer);
    else
        grain.updateModulation (false, sampleRate, [this, index, layer] { return evaluateEvolvingGrain (index, layer); });

    if (leadGrain[(size_t) layer] < 0)
        leadGrain[(size_t) layer] = index;

    if (visualsEnabled && leadGrain[(size_t) layer] == index && (std::int64_t) grain.age % globalEvaluationInterval == 0)
    {
        settleEvaluationsAhead (index);   // a grain that became the lead within the tile
        updateLeadGrainDisplay (grain);
    }

    // The run goes into the tile; this sample's share joins what left and right hold so far.
    const int at = offset - tileStart;
    // The run adds to the tile, so the sum so far has to be in it: with 0.2 in left and a grain
    // share of 0.1, 0.3 is read back below. The run's later samples stay in the tile until the
    // loop reads them there.
    tileLeft[(size_t) at] = left;
    tileRight[(size_t) at] = right;
    // Without the lead grain's display, the run goes on over the evaluations of the tile that
    // draw nothing from a shared generator: only this grain's own state moves in them.
    const auto run = evaluatesWithRun ? grain.renderEvaluation (due, tileLeft.data() + at, tileRight.data() + at, runLimit - at,
                                                                windowTable, layers.audible.data(), sampleRate)
                   : shortRuns ? grain.renderNextRun (tileLeft.data() + at, tileRight.data() + at, runLimit - at,
                                                      windowTable, layers.audible.data())
                       : grain.renderEvolvingRun (tileLeft.data() + at, tileRight.data() + at, runLimit - at,
                                                  windowTable, layers.audible.data(), sampleRate,
                                                  [this, &grain, index, layer, step = -2, steps = 0, plansHold = false]
                                                  (GrainLaneOffsets& offsets) mutable
                                                  {
                                                      // What holds for the run is looked at in its first evaluation
                                                      // only. A wrap ends the run and its evaluations are 16 samples
                                                      // apart, so a step ahead that matches the first one's age
                                                      // matches the next ones' up to the lane's last step.
                                                      if (step == -2)
                                                      {
                                                          // Looked up once per run; -1 means that no prepared
                                                          // lane fits and the evaluations are made live.
                                                          step = stepAhead (index);
                                                          steps = step >= 0 ? ahead->lanes[(size_t) aheadLane[(size_t) index]].steps : 0;
                                                          plansHold = runtime.plansHold (grain, sampleRate, snapshot.tempoBpm);
                                                      }
                                                      else if (step >= 0 && ++step >= steps)
                                                      {
                                                          // The lane is used up. The grain gets its own states
                                                          // back before the next evaluation, which is made
                                                          // live and works on them.
                                                          settleEvaluationsAhead (index);
                                                          step = -1;
                                                      }

                                                      jassert (step < 0 || grain.age == ahead->lanes[(size_t) aheadLane[(size_t) index]].firstAge
                                                                                            + (double) (step * GrainVoice::modulationInterval));

                                                      // Where the grain's run goes on is decided as without
                                                      // the evaluations ahead, by the same bound.
                                                      if (! plansHold || ! (grain.age < grain.drawFreeBefore))
                                                          return false;

                                                      offsets = step >= 0 ? takeEvaluationAhead (index, step)
                                                                          : runtime.evaluateGrain (grain, bank, layer, grain.age,
                                                                                                   sampleRate, snapshot.tempoBpm);
                                                      // Returning true lets the run go on over this
                                                      // evaluation with the offsets just filled in; false
                                                      // ends the run before it.
                                                      return true;
                                                  });
    left = tileLeft[(size_t) at];
    right = tileRight[(size_t) at];
    // The run's last sample, inclusive: offset 70 with length 16 ends at 85, and the grain is next
    // due at 86.
    const int end = offset + run.length - 1;
    jassert (end - tileStart < tileCount + tileSpill);
    tileEnd[(size_t) index] = end;

    // A run of a single sample ends now, so the grain is freed at once. A longer final run is
    // noted in runEndings, whose spill part is carried into the next tile, and the walk frees the
    // grain there.
    if (run.ended && run.length == 1)
    {
        freeGrain (index);
        return false;
    }

    if (run.ended)
        ++runEndings[(size_t) (end - tileStart)];
    else if (end + 1 < tileStart + tileCount)
        markDue (index, end + 1);

    return true;
}

void GrainEngine::evaluateClockedSources (std::uint16_t noteMask, int offset) noexcept
{
    // One event, tied to no note, serves the global sources and then the slots of each voice, so
    // they share the same time. The offsets are refreshed last to pick up the new values.
    const auto event = makeEvent (ModulationEvent::clockTick, timeAt (offset), nullptr);
    runtime.evaluateGlobal (bank, event);

    if (noteMask != 0)
    {
        for (int i = 0; i < numNotes; ++i)
        {
            auto& voice = voiceAt (i);

            for (int slot = 0; slot < numModulatorSlots; ++slot)
                if ((noteMask & (1u << slot)) != 0)
                    runtime.evaluateNoteSlot (bank, slot, event, voice.perNoteModulation[(size_t) slot]);
        }
    }

    refreshGlobalOffsets();
}

void GrainEngine::freeGrain (int index) noexcept
{
    auto& grain = grains[(size_t) index];

    // Makes a second call for the same slot harmless; the counters below would otherwise drop
    // twice for one grain.
    if (! grain.alive)
        return;

    // Reports the exact sample of the end, which is why the render loop keeps offsetInBlock at the
    // sample being worked on.
    scheduler.grainEnded (index, grain.id, sampleCounter + offsetInBlock);
    grain.alive = false;
    tailDirty = true;

    if (grain.evolutionMask != 0)
        --evolvingGrains;

    // The layer has to be read before the slot's entry is cleared below.
    if (const int layer = evolvingLayer[(size_t) index]; layer >= 0)
        --evolvingInLayer[(size_t) layer];

    evolvingLayer[(size_t) index] = -1;
    dueAt[(size_t) index] = -1;
    tileEnd[(size_t) index] = -1;
    aheadLane[(size_t) index] = -1;   // its states go with it

    // Never the last reference: the layer copy or the release list still holds the material.
    grain.material = nullptr;

    // An empty lead makes mixSample walk the whole list while the layer still has evolving grains,
    // and one of them takes over.
    if (grain.layer >= 0 && grain.layer < numLayers && leadGrain[(size_t) grain.layer] == index)
        leadGrain[(size_t) grain.layer] = -1;
}

void GrainEngine::applyUnifiedFragment() noexcept
{
    unifiedFlag = snapshot.fragmentUnified;

    if (unifiedFlag)
    {
        static constexpr params::ParameterRange bipolar { -1.0f, 1.0f, 1.0f, params::RangeCurve::linear, 1.0f, 0 };
        static constexpr auto fragmentRange = params::rangeForValueKind (params::ValueKind::fragment);

        fragmentOffsets = runtime.fragmentOffsets (bank, nullptr);
        // Works on the normalised scale, where the span of 2 becomes 1, hence the half. A setting
        // of 0.2 maps to 0.6, an offset of 0.4 adds 0.2, and 0.8 maps back to u = 0.6.
        const float u = std::clamp (bipolar.fromNormalised (std::clamp (bipolar.toNormalised (snapshot.fractureFragment)
                                                                            + fragmentOffsets[0] * 0.5f, 0.0f, 1.0f)),
                                    -1.0f, 1.0f);

        for (int layer = 0; layer < numLayers; ++layer)
        {
            float f = fragmentRange.toNormalised (snapshot.layers[(size_t) layer].fragmentMs);
            // A positive u closes that share of the distance to 1, a negative one that share of
            // the distance to 0. From f = 0.4, u = 0.5 gives 0.7 and u = -0.5 gives 0.2. The
            // layer's own offset follows; entry 0 is the shared one, so layers start at 1.
            f = f + u * (u >= 0.0f ? 1.0f - f : f) + fragmentOffsets[(size_t) layer + 1];
            f = std::isfinite (f) ? std::clamp (f, 0.0f, 1.0f) : 0.0f;
            unifiedNorm[(size_t) layer] = f;
            // Exponential from 5 to 5000 ms, so f = 0.5 gives about 158 ms. The two ends are
            // returned as constants to keep them free of rounding.
            unifiedMs[(size_t) layer] = f <= 0.0f ? 5.0f : (f >= 1.0f ? 5000.0f : 5.0f * std::exp (f * std::log (1000.0f)));
        }
    }

    for (int position = 0; position < scheduler.getActiveCount(); ++position)
    {
        const int index = scheduler.getActiveGrain (position);
        auto& grain = grains[(size_t) index];

        // A grain with a releaseLevel of zero or more keeps its present length.
        if (grain.releaseLevel >= 0.0f)
            continue;

        const auto layer = (size_t) std::clamp (grain.layer, 0, numLayers - 1);
        const double length = grain.applyUnifiedFragment (unifiedFlag, unifiedNorm[layer], unifiedMs[layer], sampleRate);

        // The scheduler hears of real changes only; the tail is then worked out again at the end
        // of the block.
        if (length != grain.endAge)
        {
            grain.endAge = length;
            scheduler.grainLengthChanged (index, length);
            tailDirty = true;
        }
    }
}

//==============================================================================
void GrainEngine::takeLayerSet() noexcept
{
    bool fresh = false;
    const auto& set = layerBuffer.latest (fresh);
    // Points into the buffer's slot rather than at a copy, so it is set again on each take, fresh
    // or not.
    layers.markers = &set.markers;

    if (fresh)
    {
        for (int layer = 0; layer < numLayers; ++layer)
        {
            auto& material = layers.materials[(size_t) layer];

            // Layers whose material stays the same keep their probe records.
            if (material != set.materials[(size_t) layer])
            {
                layerProbeRecords[(size_t) layer] = {};
                // The slot holds the new material and the release list the old one, so neither
                // count can reach zero here.
                material = set.materials[(size_t) layer];
            }
        }

        layers.audible = set.audible;
    }

    // With no playable layer, spawning is switched off as a whole; it comes back in the first
    // block that finds one.
    bool playable = false;

    for (int layer = 0; layer < numLayers; ++layer)
        playable = playable || layerPlayable (layer);

    scheduler.setSpawnEnabled (playable);
}

bool GrainEngine::layerPlayable (int layer) const noexcept
{
    const auto& material = layers.materials[(size_t) layer];
    // A layer needs a material, an audible flag and a buffer of at least four samples.
    return material != nullptr && layers.audible[(size_t) layer] && material->buffer.getNumSamples() >= 4;
}

void GrainEngine::updateDrone() noexcept
{
    if (snapshot.droneMode)
    {
        // One drone voice is enough, so an existing one ends the search. If startVoice fails, the
        // next block tries again.
        for (int i = 0; i < numNotes; ++i)
            if (voiceAt (i).drone)
                return;

        // Uses an ordinary note and channel; the drone flag is what keeps noteOff and allNotesOff
        // from ending this voice.
        startVoice (60, 1, 0.85f, true);
        return;
    }

    for (int i = 0; i < numNotes; ++i)
    {
        auto& voice = voiceAt (i);

        if (voice.drone)
        {
            scheduler.stopSchedule (voice.scheduleId);
            voice.active = false;
        }
    }

    removeInactiveVoices();
}

void GrainEngine::refreshGlobalOffsets() noexcept
{
    const auto& offsets = runtime.globalOffsets (bank);

    // The first three effect offsets sit at the start of the global list, the others in a row from
    // firstGlobalOffsetFx; the frame joins them without a gap.
    for (int i = 0; i < 3; ++i)
        fxFrame[(size_t) i] = offsets[(size_t) i];

    for (int i = 0; i < fxFrameSize - 3; ++i)
        fxFrame[(size_t) (3 + i)] = offsets[(size_t) (ModulationRuntime::firstGlobalOffsetFx + i)];

    // Sets targets only. The render loop moves towards them sample by sample, so a jump in
    // modulation doesn't become a step in the output.
    widthSmoother.setTargetValue (moveByOffset (modulationTargets::width, snapshot.fractureWidth, offsets[ModulationRuntime::globalOffsetWidth]));
    panSmoother.setTargetValue (moveByOffset (modulationTargets::pan, snapshot.fracturePan, offsets[ModulationRuntime::globalOffsetPan]));
}

void GrainEngine::refreshNoteSchedule (NoteVoice& voice) noexcept
{
    if (! noteRefresh)
    {
        scheduler.setNoteParameters (voice.scheduleId, snapshot.density, snapshot.character);
        return;
    }

    const auto values = runtime.noteShapeValues (bank, voice, snapshot.density, snapshot.character,
                                                 timeAt (offsetInBlock), snapshot.tempoBpm);
    scheduler.setNoteParameters (voice.scheduleId, values.density, values.character);

    // The records are shared by the notes, so the display shows the note refreshed last.
    if (visualsEnabled)
    {
        displayValues.set (modulationTargets::density, values.densityRecord);
        displayValues.set (modulationTargets::character, values.characterRecord);
    }
}

//==============================================================================
// The scheduler's view of the note voices.
void GrainEngine::refreshNoteVoice (int voice) noexcept
{
    // The number is a place in the start order, as in scheduleIds, not a slot in voices.
    if (voice >= 0 && voice < numNotes)
        refreshNoteSchedule (voiceAt (voice));
}

SpawnResult GrainEngine::spawnGrain (int voice, int poolIndex) noexcept
{
    if (voice < 0 || voice >= numNotes)
        return { 2, 0, 0.0 };

    return spawnGrain (voiceAt (voice), poolIndex);
}

NoteVoice* GrainEngine::appendVoice() noexcept
{
    if (numNotes >= maxNoteVoices)
        return nullptr;

    // Takes the lowest free slot: with slots 0, 1 and 3 in use, slot 2 is next. Voices stay in
    // their slot for life and just noteOrder is rearranged, so removing one voice doesn't move the
    // others.
    for (int k = 0; k < maxNoteVoices; ++k)
    {
        if ((voiceUsed & (1u << k)) != 0)
            continue;

        voiceUsed |= 1u << k;
        noteOrder[(size_t) numNotes++] = (std::uint8_t) k;
        auto& voice = voices[(size_t) k];
        // Overwrites what the slot's last voice left behind, its modulation states included.
        voice = NoteVoice {};
        return &voice;
    }

    return nullptr;
}

void GrainEngine::removeVoiceAt (int index) noexcept
{
    // The slot's bit is cleared before its entry in the order is overwritten. Removing position 1
    // from 4, 0, 2 leaves 4, 2, so the start order holds.
    voiceUsed &= ~(1u << noteOrder[(size_t) index]);
    std::copy (noteOrder.begin() + index + 1, noteOrder.begin() + numNotes, noteOrder.begin() + index);
    --numNotes;
    refreshScheduleIds();
}

void GrainEngine::refreshScheduleIds() noexcept
{
    for (int i = 0; i < numNotes; ++i)
    {
        const auto& v = voiceAt (i);
        scheduleIds[(size_t) i] = v.active ? v.scheduleId : 0;
    }
}

void GrainEngine::removeInactiveVoices() noexcept
{
    // Closes the gaps in place and keeps the start order; kept can't overtake i, so no unread
    // entry is overwritten.
    int kept = 0;

    for (int i = 0; i < numNotes; ++i)
    {
        const auto k = noteOrder[(size_t) i];

        if (voices[k].active)
            noteOrder[(size_t) kept++] = k;
        else
            voiceUsed &= ~(1u << k);
    }

    numNotes = kept;
    refreshScheduleIds();
}

void GrainEngine::pushKeyState() noexcept
{
    keyStateBuffer.push (keyState);
}

ModulationEvent GrainEngine::makeEvent (std::int32_t kind, double time, int note, int channel, float velocity) const noexcept
{
    ModulationEvent event;
    event.kind = kind;
    event.time = time;
    event.sampleRate = sampleRate;
    event.bpm = snapshot.tempoBpm;
    event.note = note;
    event.channel = channel;
    event.velocity = velocity;
    return event;
}

ModulationEvent GrainEngine::makeEvent (std::int32_t kind, double time, const NoteVoice* voice) const noexcept
{
    // Stands for an event without a note: note -1, channel 1 and velocity 0.
    if (voice == nullptr)
        return makeEvent (kind, time, -1, 1, 0.0f);

    return makeEvent (kind, time, voice->note, voice->channel, voice->velocity);
}

//==============================================================================
// Material hand-over (message thread).
void GrainEngine::setLayers (const EngineLayerSet& newLayers)
{
    // Guards currentLayers and the release list. takeLayerSet doesn't take this lock; it reads
    // what was published.
    const juce::ScopedLock sl (engineLock);

    if (newLayers == currentLayers)
        return;

    for (int layer = 0; layer < numLayers; ++layer)
    {
        auto& material = currentLayers.materials[(size_t) layer];
        const auto& replacement = newLayers.materials[(size_t) layer];

        if (material == replacement)
            continue;

        // The list takes its reference before the layer slot lets go, so the old material can't be
        // deleted by whichever holder drops it last while rendering.
        if (material != nullptr)
            releaseList.addIfNotAlreadyThere (material.get());

        material = replacement;
        layerTriggers[(size_t) layer].resetForMaterialChange();
    }

    currentLayers.audible = newLayers.audible;
    currentLayers.markers = newLayers.markers;
    publishLayerSet();
}

void GrainEngine::publishLayerSet()
{
    // Callers here already hold this lock, which works because a JUCE critical section may be
    // entered again by the same thread.
    const juce::ScopedLock sl (engineLock);
    layerBuffer.writeSlot() = currentLayers;
    layerBuffer.publish();
    // The slot handed back may still hold replaced materials; overwrite it here, on this
    // thread, so the release list soon holds their last reference.
    layerBuffer.writeSlot() = currentLayers;
}

void GrainEngine::releaseRetired()
{
    const juce::ScopedLock sl (engineLock);

    if (releaseList.isEmpty())
        return;

    // Publishing again gives back another buffer slot, which may still refer to a replaced
    // material, and overwrites it.
    publishLayerSet();

    // Goes backwards because removing shifts the later entries. A count of 1 means that the list
    // is the last holder; a material still used by a grain or a layer copy stays for a later call.
    for (int i = releaseList.size(); --i >= 0;)
        if (releaseList.getObjectPointerUnchecked (i)->getReferenceCount() <= 1)
            releaseList.remove (i);
}

bool GrainEngine::getLayerTriggerInfo (int layer, LayerTrigger& trigger, std::int32_t& triggerCount) const noexcept
{
    if (layer < 0 || layer >= numLayers)
        return false;

    const auto& info = layerTriggers[(size_t) layer];
    // Loaded before the record, with acquire order to pair with the release store in reset(). The
    // outputs are filled in even when the result is false because nothing has triggered yet.
    triggerCount = info.triggerCount.load (std::memory_order_acquire);
    trigger = info.read();
    return triggerCount != 0;
}

} // namespace nalvo
