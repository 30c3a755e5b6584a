// What the engine shows the editor: grains, scheduler state, modulator playheads, layer probes and
// the base and modulated value of every modulation target. Audio thread; nothing here runs while
// no editor exists, and nothing here changes the sound.

#include "engine/GrainEngine.h"

#include "modulation/ModulationTargetCatalog.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace nalvo
{
namespace
{
    constexpr double schedulerDisplayRate = 30.0;
    constexpr double layerDisplayRate = 60.0;
    // Compared with a target spec's stage in publishedByEffects.
    constexpr std::int32_t blockStage = 1;

    const params::ParameterRange& rangeOf (int target) noexcept
    {
        return modulationTargetSpecs[(size_t) target].range;
    }

    // Has to run before std::clamp, which hands a NaN straight back because every comparison with
    // it is false.
    float finiteOr (float v, float fallback) noexcept { return std::isfinite (v) ? v : fallback; }

    // A real value clamped to its range and normalised; a value that is not a number counts as
    // the range's minimum.
    float normalisedOf (const params::ParameterRange& range, float value) noexcept
    {
        // An infinite value also lands on the minimum, even a positive one, because finiteOr
        // replaces it before the clamp sees it.
        return range.toNormalised (std::clamp (finiteOr (value, range.minimum), range.minimum, range.maximum));
    }

    using ModulationMasks::forEachSlot;

    template <typename Fn>
    void forEachTarget (const ModulationTargetMask& mask, Fn&& fn) noexcept
    {
        ModulationMasks::forEachTarget (mask.words[0], mask.words[1], [&fn] (int t)
        {
            // Callers use t as an index into arrays of numTargets elements, so mask bits beyond
            // that are dropped here.
            if (t < EngineMath::numTargets)
                fn (t);
        });
    }

    // The block-rate targets the processor's filter and effect stages publish themselves.
    bool publishedByEffects (int target) noexcept
    {
        // Pan and width are block-rate too, but publishLayerProbeDisplay publishes them from their
        // smoothers, so they are excluded here.
        return modulationTargetSpecs[(size_t) target].stage == blockStage && target != modulationTargets::pan && target != modulationTargets::width;
    }
} // namespace

//==============================================================================
void GrainEngine::resetDisplays() noexcept
{
    // Due at once, so the next enabled call to publishDisplays replaces the empty snapshot pushed
    // below.
    nextSchedulerDisplayTime = blockStartTime;
    schedulerDisplayBuffer.push (SchedulerDisplaySnapshot {});
    modulatorDisplayBuffer.push (ModulatorDisplaySnapshot {});
    displayValues.reset();
    // Restarting at zero instead of blockStartTime puts the layer passes on multiples of 1/60 s.
    nextLayerDisplayTime = 0.0;
    visitedTargets = ModulationTargetMask {};
    layerProbe.fill (LayerProbeDisplay {});
    layerProbeRecords = {};

    auto& grainsShown = grainDisplayBuffer.writeSlot();
    grainsShown.timeSeconds = blockStartTime;
    grainsShown.count = 0;
    // Copies the probes cleared above, so the clearing has to come first. The grain entries keep
    // their old contents, and the count of 0 says that none of them is filled.
    grainsShown.layers = layerProbe;
    grainDisplayBuffer.publish();
    nextGrainDisplayTime = blockStartTime;
}

// The scheduler, modulator, layer and value displays follow the caller's flag, while the grain
// picture reads displayEnabled afresh, so the two can differ within one call. The layer pass comes
// before the grain picture because publishGrainDisplay copies layerProbe.
void GrainEngine::publishDisplays (bool enabledAtStart) noexcept
{
    if (enabledAtStart)
    {
        if (blockStartTime >= nextSchedulerDisplayTime)
        {
            // Without notes, a stand-in voice lets the global density and character follow their
            // modulators, and their display records with them.
            if (noteRefresh && numNotes == 0)
            {
                // Built anew on each pass so that nothing from an earlier refresh carries over.
                displayVoice = NoteVoice {};
                displayVoice.note = -1;
                displayVoice.channel = 1;
                displayVoice.velocity = 0.0f;
                displayVoice.active = false;
                displayVoice.scheduleId = 0;
                refreshNoteSchedule (displayVoice);
            }

            scheduler.describe (schedulerDisplayBuffer.writeSlot());
            schedulerDisplayBuffer.publish();
            // Counted from this block and not from a grid, so the interval rounds up to whole
            // blocks. With 512 samples at 48 kHz, three blocks last 32 ms and fall short of 33.3
            // ms, so the next snapshot comes after four, about 42.7 ms.
            nextSchedulerDisplayTime = blockStartTime + 1.0 / schedulerDisplayRate;
        }

        publishModulatorDisplay();

        if (blockStartTime >= nextLayerDisplayTime)
        {
            publishLayerProbeDisplay();
            // Whole periods, so the passes keep their grid.
            nextLayerDisplayTime += (std::floor ((blockStartTime - nextLayerDisplayTime) * layerDisplayRate) + 1.0) / layerDisplayRate;
        }

        // Stands outside the 60 Hz test because updateLeadGrainDisplay sets records without
        // publishing them.
        displayValues.publish();
    }

    // Any setting other than 30 counts as 60.
    const int hz = playheadRefreshHz.load (std::memory_order_relaxed) == 30 ? 30 : 60;

    if (hz != appliedRefreshHz)
    {
        appliedRefreshHz = hz;
        // Starts a new grid at this block, so that a due time computed with the old period does
        // not delay the first picture at the new rate.
        nextGrainDisplayTime = blockStartTime;
    }

    if (displayEnabled.load (std::memory_order_relaxed) && blockStartTime >= nextGrainDisplayTime)
    {
        publishGrainDisplay();
        const double period = 1.0 / (double) appliedRefreshHz;
        // Same whole-period step as the layer pass. At 30 Hz, a picture due at 1.0 s but drawn at
        // 1.08 s is 2.4 periods late, so the next is due at 1.1 s.
        nextGrainDisplayTime += (std::floor ((blockStartTime - nextGrainDisplayTime) / period) + 1.0) * period;
    }

    // Stored on every call, whether or not a display is enabled. Relaxed order covers this one
    // number and says nothing about when other data becomes visible.
    lastRenderedTime.store (blockStartTime, std::memory_order_relaxed);
}

void GrainEngine::publishModulatorDisplay() noexcept
{
    auto& shown = modulatorDisplayBuffer.writeSlot();
    // Negative means the clock has not been read yet. It is read at most once per pass, so all
    // entries with a phase share one time stamp.
    double clockSeconds = -1.0;

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        auto& entry = shown.entries[(size_t) slot];
        // Cleared first, so a slot that leaves the loop early below does not show a phase, rate or
        // time from an older snapshot.
        entry = ModulatorDisplaySnapshot::Entry {};

        const auto& display = runtime.displayValue (slot);
        entry.position = display.position;
        entry.restartCount = (std::int32_t) display.serial;

        const auto& config = bank.slots[(size_t) slot].config;

        // The negated comparison also rejects a NaN position. An output that does not belong to
        // the current restart count is skipped as well, since its phase would be from before the
        // restart.
        if (config.kind != ModulatorKind::shape || ! config.inUse || config.bypassed || config.evolution.enabled
            || ! (display.position >= 0.0f) || ! runtime.output (slot).isCurrent (config.restartCount))
            continue;

        if (clockSeconds < 0.0)
            clockSeconds = juce::Time::getMillisecondCounterHiRes() / 1000.0;

        const auto& shape = config.shape;
        // Phase, rate and time belong together: a reader can carry the playhead on from them. At 2
        // Hz, a quarter of a second after timeSeconds is half a cycle further.
        entry.phase = runtime.state (slot).shape.phase;
        entry.rateHz = ModulatorKinds::rateHz (shape.sync, shape.hz, shape.division, snapshot.tempoBpm);
        entry.timeSeconds = clockSeconds;
    }

    modulatorDisplayBuffer.publish();
}

void GrainEngine::publishLayerProbeDisplay() noexcept
{
    // What the global view of every live source gives each target now.
    std::array<float, EngineMath::numTargets> offsets {};
    ModulationTargetMask globalTargets, evolutionTargets;

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& source = bank.slots[(size_t) slot];
        const auto& config = source.config;

        if (! config.inUse || config.bypassed)
            continue;

        // The masks are filled before the test for a current output, so the target of a source
        // that has just restarted is still visited, with nothing added to its offset.
        auto& set = config.evolution.enabled ? evolutionTargets : globalTargets;
        set.words[0] |= source.activeMask.words[0];
        set.words[1] |= source.activeMask.words[1];

        const auto& out = runtime.output (slot);

        // Evolving sources differ from grain to grain and have no single global offset;
        // updateLeadGrainDisplay shows them for one grain.
        if (config.evolution.enabled || ! out.isCurrent (config.restartCount))
            continue;

        forEachTarget (source.activeMask, [&] (int t)
        {
            // Contributions from several sources to one target add up. They are in the target's
            // real units and are divided by offsetScale further down.
            offsets[(size_t) t] += ModulationRuntime::contribution (source, t, out.valueFor (t));
        });
    }

    // An evolving global pitch moves every layer's tune inside the grains.
    if (evolutionTargets.test (modulationTargets::globalPitch))
        for (int layer = 0; layer < numLayers; ++layer)
            evolutionTargets.set (ModulationRuntime::laneTarget (layer, 0));

    // Layer probes: the offsets recorded at each layer's latest spawn, kept while their routes are.
    static constexpr auto probeRange = params::rangeForValueKind (params::ValueKind::probe);
    const auto& globalProbeRange = rangeOf (modulationTargets::globalProbe);

    for (int layer = 0; layer < numLayers; ++layer)
    {
        float layerSum = 0.0f, globalSum = 0.0f;

        for (int slot = 0; slot < numModulatorSlots; ++slot)
        {
            const auto& source = bank.slots[(size_t) slot];
            const auto& config = source.config;
            // A reference, so the clearing below lasts beyond this pass and an old offset does not
            // return when its source is switched on again.
            auto& record = layerProbeRecords[(size_t) layer][(size_t) slot];

            if (! config.inUse || config.bypassed || config.evolution.enabled
                || record.restartCount != (std::int32_t) config.restartCount)
            {
                record = {};
                continue;
            }

            // Target 2 * layer is the layer's probe, as in EngineMath::targetBaseValue: 4 for
            // layer 2. A removed route loses its offset even though its source is still running.
            if (! source.activeMask.test (2 * layer))
                record.layerProbeOffset = 0.0f;

            if (! source.activeMask.test (modulationTargets::globalProbe))
                record.globalProbeOffset = 0.0f;

            layerSum += record.layerProbeOffset;
            globalSum += record.globalProbeOffset;
        }

        layerSum = finiteOr (layerSum, 0.0f);
        globalSum = finiteOr (globalSum, 0.0f);

        // The offset is added on the normalised scale and bounded there, then turned back into a
        // real value, so the global part stays within its own range before the layer's part joins
        // it.
        const float g = globalProbeRange.fromNormalised (globalProbeRange.wrapOrClamp (normalisedOf (globalProbeRange, snapshot.fractureProbe)
                                                                                      + globalSum / globalProbeRange.offsetScale));
        auto& shown = layerProbe[(size_t) layer];
        // Stored without wrapping, so it can lie outside 0 to 1: a probe at 0.9 with a layer sum
        // of 0.3 and no global part gives 1.2.
        shown.probePosition = normalisedOf (probeRange, snapshot.probe[(size_t) layer]) + g + layerSum;
        shown.hasMaterial = layers.materials[(size_t) layer] != nullptr;
        shown.layerProbeOffset = layerSum;
        shown.globalProbeOffset = globalSum;
    }

    // Targets reached by global routes now or at the previous pass (so a removed route is shown
    // as unmodulated once), in ascending order.
    ModulationTargetMask visit;
    visit.words[0] = globalTargets.words[0] | visitedTargets.words[0];
    visit.words[1] = globalTargets.words[1] | visitedTargets.words[1];
    // Has to follow the union above, or the targets that have just lost their route would be
    // forgotten before they are visited.
    visitedTargets = globalTargets;

    const auto fracture = EngineMath::modulatedFracture (snapshot, offsets.data());

    forEachTarget (visit, [&] (int t)
    {
        const auto& spec = modulationTargetSpecs[(size_t) t];

        // These records have other writers: the filter and effect publishers, the note schedule
        // refresh, and updateLeadGrainDisplay for grain-level targets with an evolving source.
        // Setting them here too would overwrite those values.
        if (publishedByEffects (t) || t == modulationTargets::density || t == modulationTargets::character
            || (spec.grainLevel && evolutionTargets.test (t)))
            return;

        const auto& range = spec.range;
        float base = normalisedOf (range, EngineMath::targetBaseValue (t, snapshot, spec.layer));

        // A layer's value as its grains see it: moved by the modulated global fracture values.
        if (spec.layer >= 0)
            base = finiteOr (EngineMath::applyFractureOffset (spec.indexInGroup, base, fracture), 0.0f);

        float modulated;

        // Pan and width show where their smoothers stand now, so the display glides along with
        // them instead of jumping to the target.
        if (t == modulationTargets::pan)
            modulated = normalisedOf (range, panSmoother.getCurrentValue());
        else if (t == modulationTargets::width)
            modulated = normalisedOf (range, widthSmoother.getCurrentValue());
        else
            modulated = normalisedOf (range, range.fromNormalised (range.wrapOrClamp (offsets[(size_t) t] / range.offsetScale + base)));

        // The base is bounded only here, after modulated was computed from the unbounded one. In a
        // clamping range, a base of 1.2 with an offset of -0.4 shows 0.8; bounding it first would
        // give 0.6.
        displayValues.set (t, runtime.targetRecord (bank, t, range.wrapOrClamp (base), modulated, true));
    });
}

void GrainEngine::publishGrainDisplay() noexcept
{
    auto& shown = grainDisplayBuffer.writeSlot();
    shown.timeSeconds = blockStartTime;
    shown.layers = layerProbe;
    int count = 0;

    for (const auto& grain : grains)
    {
        // Once maxGrains entries are filled, the remaining grains in array order are left out.
        if (! grain.alive || grain.material == nullptr || count >= GrainDisplaySnapshot::maxGrains)
            continue;

        auto& entry = shown.grains[(size_t) count++];
        const double frames = (double) grain.material->buffer.getNumSamples();
        entry.grainId = grain.id;
        entry.layer = grain.layer;
        // The last frame maps to 1: frame 24000 of 48001 gives 0.5. The inner maximum avoids a
        // division by zero for material of a single frame.
        entry.position = finiteOr ((float) (grain.readPosition / std::max (frames - 1.0, 1.0)), 0.0f);
        entry.level = finiteOr (grain.envelope (windowTable) * grain.level, 0.0f);
        // -1 stands for no shape phase. Entries are reused between pictures, so both arrays are
        // reset for each grain.
        entry.shapePhase.fill (-1.0f);
        entry.sourceRestartCount.fill (0);

        forEachSlot (grain.evolutionMask, [&] (int slot)
        {
            const auto& config = bank.slots[(size_t) slot].config;
            const auto& state = grain.perGrainModulation[(size_t) slot];

            // A source restarted since this grain took up its state has another count, and its old
            // progress is not shown.
            if (! config.inUse || config.bypassed || ! state.active || state.serial != config.restartCount)
                return;

            entry.sourceRestartCount[(size_t) slot] = (std::int32_t) config.restartCount;

            if (config.kind == ModulatorKind::shape)
                entry.shapePhase[(size_t) slot] = EngineMath::offsetPhase (state.progress, config.shape.loop, config.shape.phase);
        });
    }

    // Entries from count onwards still hold whatever an earlier picture left there.
    shown.count = count;
    grainDisplayBuffer.publish();
}

// Shows the evolving modulation of one grain in the records of its layer's tune, pan, pitch and
// gain. Lane offsets are summed first, then split into shares per source, then written with base
// and modulated value. Publishing is left to publishDisplays.
void GrainEngine::updateLeadGrainDisplay (GrainVoice& grain) noexcept
{
    const int layer = grain.layer;

    if (layer < 0 || layer >= numLayers)
        return;

    const auto shown = runtime.grainDisplayOffsets (grain, bank, layer, timeAt (offsetInBlock));
    const auto& routed = runtime.laneDisplayDrivers (bank, layer);

    // The lanes each current evolution source of the grain drives, and their sums in slot order.
    std::array<float, numEvolutionLanes> sums {};
    std::array<std::uint32_t, numEvolutionLanes> drivers {};

    for (int lane = 0; lane < numEvolutionLanes; ++lane)
    {
        // Bit n stands for modulator slot n. A slot drives a lane when it is routed there and is
        // also among the sources shown for this grain.
        drivers[(size_t) lane] = routed[(size_t) lane] & shown;
        forEachSlot (drivers[(size_t) lane], [&] (int slot)
        {
            sums[(size_t) lane] += grain.perGrainModulation[(size_t) slot].laneOffsets[(size_t) lane];
        });
    }

    constexpr int tune = 0, pan = 1, pitch = 2, gain = 3;
    // Clamped before it enters the tune as well, so a pitch of 30 moves the tune by 24.
    const float p = std::clamp (finiteOr (grain.pitchBase + sums[pitch], 0.0f), -24.0f, 24.0f);

    // The pitch lane moves the tune too: its sources show in the tune's record as well.
    const std::array<std::uint32_t, numEvolutionLanes> recordDrivers { drivers[tune] | drivers[pitch], drivers[pan],
                                                                       drivers[pitch], drivers[gain] };
    std::array<float, numEvolutionLanes> scales {};
    std::array<ModulationDisplayValues::Record, numEvolutionLanes> records;

    for (int lane = 0; lane < numEvolutionLanes; ++lane)
        scales[(size_t) lane] = rangeOf (ModulationRuntime::laneTarget (layer, lane)).offsetScale;

    // Each source's shares of all four records at once, from its lane offsets.
    forEachSlot (recordDrivers[tune] | recordDrivers[pan] | recordDrivers[pitch] | recordDrivers[gain], [&] (int slot)
    {
        const auto& offsets = grain.perGrainModulation[(size_t) slot].laneOffsets;
        const auto restartCount = (std::int32_t) bank.slots[(size_t) slot].config.restartCount;
        const auto bit = 1u << slot;

        for (int lane = 0; lane < numEvolutionLanes; ++lane)
        {
            // A slot that drives one lane passes through here for all four, and the lanes it does
            // not reach keep an empty share.
            if ((recordDrivers[(size_t) lane] & bit) == 0)
                continue;

            float share = 0.0f;

            if ((drivers[(size_t) lane] & bit) != 0)
                share += offsets[(size_t) lane];

            // With an offset scale of 48, a source giving 2 to the tune and 5 to the pitch has a
            // tune share of 7/48, about 0.146.
            if (lane == tune && (drivers[pitch] & bit) != 0)
                share += offsets[pitch];

            auto& record = records[(size_t) lane];
            // The mask is cut to 16 bits, so slot numbers have to stay below 16.
            record.sourceMask |= (std::uint16_t) bit;
            record.contribution[(size_t) slot] = share / scales[(size_t) lane];
            record.sourceRestartCount[(size_t) slot] = restartCount;
        }
    });

    for (int lane = 0; lane < numEvolutionLanes; ++lane)
    {
        // Without a driver the stored record is left alone, so a value set by the layer pass
        // survives.
        if (recordDrivers[(size_t) lane] == 0)
            continue;

        const int t = ModulationRuntime::laneTarget (layer, lane);
        const auto& range = rangeOf (t);
        float base = grain.displayBase[(size_t) lane];
        float modulated = 0.0f;

        switch (lane)
        {
            case tune:
                // displayBase is normalised, so the pitch is scaled before it is added: 12 at an
                // offset scale of 48 raises the base by 0.25.
                base += p / range.offsetScale;
                modulated = normalisedOf (range, grain.tuneBase + sums[tune] + p);
                break;
            // Pan and gain are already on the 0 to 1 scale and need no range conversion. A sum
            // that is not finite shows as 0.
            case pan:   modulated = std::clamp (finiteOr (grain.panBase + sums[pan], 0.0f), 0.0f, 1.0f); break;
            case pitch: modulated = normalisedOf (range, p); break;
            case gain:  modulated = std::clamp (finiteOr (grain.gainBase + sums[gain], 0.0f), 0.0f, 1.0f); break;
            default: break;
        }

        auto& record = records[(size_t) lane];
        record.base = std::clamp (finiteOr (base, 0.0f), 0.0f, 1.0f);
        record.modulated = modulated;
        displayValues.set (t, record);
    }
}

//==============================================================================
void GrainEngine::publishFilterTargetValues (float cutoff, float resonance, float drive, bool withContributions)
{
    if (! displayEnabled.load (std::memory_order_relaxed))
        return;

    const float values[3] { cutoff, resonance, drive };

    for (int i = 0; i < 3; ++i)
    {
        // Filter targets are 64 to 66, in the order of the values array. The engine snapshot does
        // not hold them, so their bases come from the arguments.
        const int t = 64 + i;
        const float base = normalisedOf (rangeOf (t), values[i]);
        // fxFrame is added on the normalised scale. If the sum is not finite, the display falls
        // back to the unmodulated base.
        const float modulated = std::clamp (finiteOr (base + fxFrame[(size_t) i], base), 0.0f, 1.0f);
        displayValues.set (t, runtime.targetRecord (bank, t, base, modulated, withContributions));
    }

    displayValues.publish();
}

void GrainEngine::publishFxTargetValues (const float* blockValues, const float* modulatedValues)
{
    if (! displayEnabled.load (std::memory_order_relaxed) || blockValues == nullptr || modulatedValues == nullptr)
        return;

    // Both arrays need fxParameterSpecCount real values in the order of the specs, because k also
    // selects the range and the target.
    for (int k = 0; k < params::fxParameterSpecCount; ++k)
    {
        const auto& range = params::fxParameterSpecs[(size_t) k].range;
        const int t = firstFxModulationTarget + k;
        displayValues.set (t, runtime.targetRecord (bank, t, normalisedOf (range, blockValues[k]),
                                                    normalisedOf (range, modulatedValues[k]), true));
    }

    displayValues.publish();
}
} // namespace nalvo
