/*
 * Starts one grain for a sounding note: picks a layer, finds the stretch of its material to read,
 * then fills a pool slot with rate, direction, length, fades, pan and level. Settings are first
 * cached in normalised form, and each spawn adds its modulation offsets and fracture values to
 * that cache, so the cache must be rebuilt when the snapshot changes. The layer choice needs its
 * own offsets first; the chosen layer's offsets are added afterwards and feed the region and the
 * grain's values. Requests that find no layer or too short a region return before the slot is
 * touched.
 */
#include "engine/GrainEngine.h"

#include "modulation/ModulationTargetCatalog.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace nalvo
{
namespace
{
    constexpr int minimumSpan = 48;      // frames: the narrowest magnify window
    constexpr int shortWindow = 1024;    // frames: narrower windows are fitted between zero crossings
    constexpr int shortestFit = 32;
    constexpr int crossingSearch = 256;  // frames around each edge of a short window
    constexpr int startSnapSearch = 128; // frames around the start of a grain with a fade-in
    constexpr float quarterPi = 0.785398163f;

    // Probe and magnify targets alternate by layer: layer 0 uses 0 and 1, layer 3 uses 6 and 7.
    constexpr int probeTarget (int layer) noexcept { return 2 * layer; }
    constexpr int magnifyTarget (int layer) noexcept { return 2 * layer + 1; }
    constexpr int layerTarget (int layer, params::ValueKind kind) noexcept
    {
        // The per-layer block of eight targets: tune, pan, direction, shape, fade in, fade out, fragment, gain.
        constexpr int firstOfBlock = 16, blockSize = 8;
        // Relies on ValueKind listing the eight kinds without gaps in the order above, starting at
        // pitch. Layer 1's pan is 16 + 8 + 1 = 25.
        return firstOfBlock + blockSize * layer + ((int) kind - (int) params::ValueKind::pitch);
    }

    template <typename T>
    T clampOrLow (T value, T low, T high) noexcept
    {
        // Written as a negated comparison so that NaN, which fails every comparison, also yields
        // the low bound. A plain value < low test would let it through.
        if (! (value >= low))
            return low;

        return value > high ? high : value;
    }

    // Maps a source output v of 0..1 onto the slot's range for the target. With a range of
    // -0.2..0.6, v = 0.25 gives 0.0, and 0.4 when the target is inverted, since x is then 0.75.
    float routeContribution (const ModulatorSlot& slot, int target, float v) noexcept
    {
        const auto& range = slot.ranges[(size_t) target];
        const float x = slot.invertedMask.test (target) ? 1.0f - v : v;
        return range.min + (range.max - range.min) * x;
    }

    // A per-layer value in real units after fracture and offset.
    float spawnValue (params::ValueKind kind, float normalisedBase, const FractureValues& fracture, float offset) noexcept
    {
        // Fracture and offset act on the normalised value, and the conversion to real units comes
        // last, so an offset moves along the range's own curve.
        return params::rangeForValueKind (kind).fromNormalised (EngineMath::modulatedNormalisedFrom ((int) kind, normalisedBase, fracture, offset));
    }

    const params::ParameterRange& targetRange (int target) noexcept
    {
        return modulationTargetSpecs[(size_t) target].range;
    }
} // namespace

//==============================================================================
MagnifyWindow computeMagnifyWindow (const MagnifyWindowInput& input) noexcept
{
    // The window shrinks geometrically from the whole range to the minimum span as magnify goes
    // from 0 to 1. For a range of 0..4800, a minimum of 48, and probe and magnify at 0.5, the
    // ratio is 100, its square root 10 and the window 480 frames: 2160..2640.
    MagnifyWindow w;
    w.rangeStart = input.rangeStart;
    // An empty or reversed range becomes one frame long, which keeps the divisions and the clamps
    // below well defined.
    w.rangeEnd = std::max (input.rangeEnd, input.rangeStart + 1.0);
    w.rangeSpan = std::max (w.rangeEnd - w.rangeStart, 1.0);
    w.probePoint = clampOrLow (input.probe, 0.0, 1.0) * w.rangeSpan + w.rangeStart;

    // The minimum never exceeds the range: 20 frames with a minimum of 48 give m = 20 and a ratio
    // of 1, so the whole range is used at any magnification.
    const double m = std::min (w.rangeSpan, std::max (input.minSpan, 1.0));
    const double base = std::max (m, 1.0);
    const double exponent = std::clamp (1.0 - clampOrLow (input.magnify, 0.0, 1.0), 0.0, 1.0);
    // pow (q, 1) is q, and the call is a fair part of a spawn at no magnification.
    const double ratio = std::max (w.rangeSpan, base) / base;
    w.windowSpan = std::min (w.rangeSpan, (exponent == 1.0 ? ratio : std::pow (ratio, exponent)) * base);

    const double centred = w.probePoint - w.windowSpan / 2.0;
    // Near an edge the window slides instead of shrinking, so the probe point is then off its
    // centre. In the 480-frame example a probe at frame 48 would start at -192 and is moved to 0.
    w.windowStart = centred < w.rangeStart ? w.rangeStart : std::min (w.rangeEnd - w.windowSpan, centred);
    w.windowEnd = w.windowStart + w.windowSpan;
    return w;
}

//==============================================================================
void GrainEngine::refreshSpawnBases() noexcept
{
    using params::ValueKind;
    // These normalised copies stand in for the snapshot during spawns, while other fields are
    // still read from the snapshot directly. Run this after each snapshot change, or a grain mixes
    // old and new settings.
    const auto normalised = [] (ValueKind kind, float value) { return params::rangeForValueKind (kind).toNormalised (value); };

    for (size_t l = 0; l < (size_t) numLayers; ++l)
    {
        const auto& values = snapshot.layers[l];
        auto& b = spawnBases[l];
        b.probe = normalised (ValueKind::probe, snapshot.probe[l]);
        b.magnify = normalised (ValueKind::magnify, snapshot.magnify[l]);
        b.tune = normalised (ValueKind::pitch, snapshot.tune[l]);
        b.pan = normalised (ValueKind::pan, values.pan);
        b.direction = normalised (ValueKind::direction, values.direction);
        b.shape = normalised (ValueKind::shape, (float) values.shape);
        b.fadeIn = normalised (ValueKind::fadeIn, values.fadeIn);
        b.fadeOut = normalised (ValueKind::fadeOut, values.fadeOut);
        b.fragment = normalised (ValueKind::fragment, values.fragmentMs);
        b.gain = normalised (ValueKind::gain, snapshot.gain[l]);

        // No fracture moves these kinds, so without an offset they are the same in every grain.
        const FractureValues anyFracture;
        b.directionValue = spawnValue (ValueKind::direction, b.direction, anyFracture, 0.0f);
        b.shapeValue = spawnValue (ValueKind::shape, b.shape, anyFracture, 0.0f);
        b.fadeInValue = spawnValue (ValueKind::fadeIn, b.fadeIn, anyFracture, 0.0f);
        b.fadeOutValue = spawnValue (ValueKind::fadeOut, b.fadeOut, anyFracture, 0.0f);
    }

    spawnSelectorBase = targetRange (modulationTargets::materialSelector).toNormalised (snapshot.materialSelector);
    // The fracture without modulation; spawnGrain passes it back in with each grain's offsets to
    // get that grain's own values.
    spawnFracture = EngineMath::modulatedFracture (snapshot, nullptr);
}

// Returns -1 when no layer both has material and is audible. Otherwise the selector proposes a
// layer and randomness b decides whether to leave it. With three candidates, b = 0.6 and evenly
// spread draws, the proposed layer keeps 40% and the other two get 30% each.
int GrainEngine::pickLayer (float selector) noexcept
{
    std::array<bool, numLayers> candidate {};
    std::array<int, numLayers> candidates {};
    int count = 0;

    for (int layer = 0; layer < numLayers; ++layer)
    {
        candidate[(size_t) layer] = layers.materials[(size_t) layer] != nullptr && layers.audible[(size_t) layer];

        if (candidate[(size_t) layer])
            candidates[(size_t) count++] = layer;
    }

    if (count == 0)
        return -1;

    const int chosen = EngineMath::pickEnabledLayer (selector, candidate.data());
    const float b = clampOrLow (snapshot.materialRandomness, 0.0f, 1.0f);

    // Returns without drawing. The generator is shared with the direction drift in spawnGrain, so
    // adding or removing a draw here changes the directions of later grains.
    if (b <= 0.0001f || count == 1)
        return chosen;

    if (directionRandom.nextFloat() >= b)
        return chosen;

    const float r2 = directionRandom.nextFloat();

    // At full randomness the proposed layer takes part in the draw again, so all candidates are
    // equally likely; excluding it as below would make it the one layer that is not played. The
    // clamp covers a draw of exactly 1, which would index one past the end.
    if (b >= 0.999f)
        return candidates[(size_t) std::clamp ((int) std::floor (r2 * (float) count), 0, count - 1)];

    std::array<int, numLayers> others {};
    int otherCount = 0;

    for (int i = 0; i < count; ++i)
        if (candidates[(size_t) i] != chosen)
            others[(size_t) otherCount++] = candidates[(size_t) i];

    if (otherCount == 0)
        return chosen;

    return others[(size_t) std::clamp ((int) std::floor (r2 * (float) otherCount), 0, otherCount - 1)];
}

// Narrows the layer's start..end range first to a marker segment or fragment, then to the magnify
// window, then fits short windows to zero crossings. The early returns set nothing but the layer;
// spawnGrain recognises them by a length that is not above 1.
GrainRegion GrainEngine::computeRegion (int layer, const float* offsets, const FractureValues& fv) const noexcept
{
    GrainRegion region;
    region.layer = layer;

    if (layer < 0 || layer >= numLayers || ! layerPlayable (layer)
        || layers.materials[(size_t) layer]->buffer.getNumSamples() <= 4)
        return region;

    const auto& material = *layers.materials[(size_t) layer];
    const auto l = (size_t) layer;
    const float a = clampOrLow (snapshot.start[l], 0.0f, 1.0f);
    const float b = clampOrLow (snapshot.end[l], 0.0f, 1.0f);
    // Start and end may be set crossed: 0.8 and 0.3 select the same range as 0.3 and 0.8.
    const double lo = std::min (a, b), hi = std::max (a, b);

    const auto& bases = spawnBases[l];
    const float probe = EngineMath::applyFractureOffset (0, bases.probe, fv) + offsets[probeTarget (layer)];
    const float magnify = params::rangeForValueKind (params::ValueKind::magnify)
                              .fromNormalised (EngineMath::modulatedNormalisedFrom (1, bases.magnify, fv, offsets[magnifyTarget (layer)]));

    const domain::MaterialMarkerSnapshot* markers = nullptr;

    if (layers.markers != nullptr && layers.markers->layers[l].count > 0)
        markers = &layers.markers->layers[l];

    const double frames = (double) material.buffer.getNumSamples();
    const auto seg = EngineMath::fragmentRegion (markers, probe, lo, hi, frames - 1.0, (double) minimumSpan);

    if (! (seg.end - seg.start > 1.0))
        return region;

    const bool inSegment = seg.index >= 0;
    region.segmentLength = seg.end - seg.start;
    region.markerLocked = markers != nullptr && markers->fragmentLock;

    // The probe passed here is the position within the segment, not within the material, because
    // computeMagnifyWindow scales it by the range it is given.
    const auto w = computeMagnifyWindow ({ seg.start, seg.end, (double) minimumSpan, (double) seg.position, (double) magnify });
    double length = w.windowSpan;
    double start = w.windowStart;
    region.position = std::clamp (w.probePoint, w.windowStart, w.windowStart + w.windowSpan);
    region.shortWindow = w.windowSpan < shortWindow;

    if (region.shortWindow)
    {
        // A marker segment narrower than the usual limits replaces them: for 20 frames both limits
        // become 20, so the fit cannot ask for more than the segment holds.
        const double minLength = inSegment && region.segmentLength < shortestFit ? region.segmentLength : (double) shortestFit;
        const double maxLength = inSegment && region.segmentLength < shortWindow ? region.segmentLength : (double) shortWindow;
        const double e = std::min (std::max (w.windowSpan, minLength), maxLength);
        const int lowLimit = (int) std::floor (seg.start);
        // The end of a marker segment belongs to what follows it, so a segment of 100..200 is
        // searched up to frame 199, while an unmarked range is searched up to 200.
        const int highLimit = (int) std::ceil (seg.end) - (inSegment ? 1 : 0);
        const auto& crossings = material.zeroCrossings;
        const int first = crossings.nearest ((int) std::floor (w.probePoint - e / 2.0), lowLimit, highLimit, crossingSearch);
        const int last = crossings.nearest ((int) std::floor (w.probePoint + e / 2.0), lowLimit, highLimit, crossingSearch);
        // Three outcomes follow. Crossings at least 32 frames apart become the window's edges,
        // such as 890 and 1105 for 215 frames. Crossings in order but closer keep the magnify
        // window as it was. A missing crossing, or a pair out of order, gives e frames centred on
        // the probe.
        double candidate = w.windowStart;

        if (first >= 0 && last > first)
        {
            if (last - first >= shortestFit)
            {
                // Each edge may move outwards to its crossing, so the fitted length can pass the
                // short window limit and is cut back to it.
                length = std::min ((double) (last - first), (double) shortWindow);
                candidate = first;
            }
        }
        else
        {
            length = e;
            candidate = w.probePoint - e / 2.0;
        }

        // Slides the window back inside the segment. The outer maximum lets the segment's start
        // win if the length does not fit.
        start = std::max (seg.start, std::min (candidate, seg.end - length));
        region.position = start + length / 2.0;
    }

    if (inSegment)
    {
        // A marker segment plays whole frames inside it, from its start.
        const double end = std::floor (std::min (seg.end, start + length) + 1.0e-6);
        // The small tolerance keeps rounding from costing a frame: 101.0000001 still starts at
        // 101, not 102. A window of 100.4..200.7 becomes 101..200, 99 frames long.
        start = std::ceil (std::max (seg.start, start) - 1.0e-6);
        length = std::max (end - start, 0.0);
        region.position = start;
    }

    region.start = start;
    region.length = length;
    return region;
}

//==============================================================================
SpawnResult GrainEngine::spawnGrain (NoteVoice& voice, int slot) noexcept
{
    // The first result field is 0 for a started grain, 2 for a bad slot or no playable layer, and
    // 3 for a region too short to play.
    if (slot < 0 || slot >= poolSize)
        return { 2, 0, 0.0 };

    // A drone follows the last played key and velocity.
    if (voice.drone)
    {
        for (int k = 0; k < numModulatorSlots; ++k)
        {
            const auto kind = bank.slots[(size_t) k].config.kind;

            if (kind == ModulatorKind::key || kind == ModulatorKind::velocity)
                voice.perNoteModulation[(size_t) k].output = runtime.output (k);
        }
    }

    const double time = timeAt (offsetInBlock);
    // Offsets are gathered in two stages because the layer is not known yet: the selector needs
    // its offset to choose one, and addLayerOffsets then completes the set for that layer.
    runtime.startGrainWithoutLayers (bank, voice, makeEvent (ModulationEvent::grainStart, time, &voice), startModulation);
    auto& offsets = startModulation.offsets;
    std::array<float, ModulationRuntime::numFragmentOffsets> unified {};

    if (snapshot.fragmentUnified)
    {
        unified = runtime.fragmentOffsets (bank, nullptr);
        offsets[14] = unified[0];
    }

    const auto& selectorRange = targetRange (modulationTargets::materialSelector);
    const float x = selectorRange.wrapOrClamp (spawnSelectorBase + offsets[modulationTargets::materialSelector]);
    const int layer = pickLayer (selectorRange.fromNormalised (x));

    if (layer < 0 || ! layerPlayable (layer))
        return { 2, 0, 0.0 };

    // Only the chosen layer's targets are read from here on.
    runtime.addLayerOffsets (layer, startModulation);

    // Assigned after addLayerOffsets so that the unified value replaces whatever that call left in
    // this target. Entry 0 of the array went to target 14, hence the shift by one.
    if (snapshot.fragmentUnified)
        offsets[(size_t) layerTarget (layer, params::ValueKind::fragment)] = unified[(size_t) layer + 1];

    const auto fv = EngineMath::modulatedFracture (spawnFracture, snapshot, offsets.data());
    const auto region = computeRegion (layer, offsets.data(), fv);

    // Also refuses NaN. Up to here the slot's previous grain is intact; past this point it is
    // replaced.
    if (! (region.length > 1.0))
        return { 3, 0, 0.0 };

    const auto l = (size_t) layer;
    const auto& layerValues = snapshot.layers[l];
    const auto& bases = spawnBases[l];
    const auto offsetOf = [&offsets, layer] (params::ValueKind kind) { return offsets[(size_t) layerTarget (layer, kind)]; };
    const auto& material = *layers.materials[l];

    // Made fresh in place: assigning a new voice would build and copy its whole record.
    auto& g = grains[(size_t) slot];
    // Any field not set below starts from its default, so nothing of the slot's last grain carries
    // over. g must not be read between these two calls.
    std::destroy_at (&g);
    std::construct_at (&g);
    g.alive = true;
    g.scheduleId = voice.scheduleId;
    g.channel = voice.drone ? 0 : voice.channel;
    g.material = layers.materials[l];
    g.layer = layer;
    g.regionStart = region.start;
    g.regionLength = region.length;
    g.readPosition = region.position;
    g.shortCrossfade = region.shortWindow;

    // Pitch and rate.
    static constexpr auto tuneRange = params::rangeForValueKind (params::ValueKind::pitch);
    const int diff = voice.note - snapshot.root[l];
    const float tune = tuneRange.fromNormalised (EngineMath::modulatedNormalisedFrom (2, bases.tune, fv, offsetOf (params::ValueKind::pitch)));
    const double ratio = material.sampleRate > 0.0 && std::isfinite (material.sampleRate) ? material.sampleRate / sampleRate : 1.0;
    // An octave above the root with no tune, 44100 Hz material and a 48000 Hz engine give 2 *
    // 0.91875 = 1.8375 frames per sample.
    g.rate = g.baseRate = (double) (float) std::exp2 (((double) tune + (double) diff) / 12.0) * ratio;

    // Direction, and the drift that plays a grain against it.
    const auto unfractured = [&fv] (params::ValueKind kind, float normalisedBase, float unmodulated, float offset)
    {
        return offset == 0.0f ? unmodulated : spawnValue (kind, normalisedBase, fv, offset);
    };
    const float d = unfractured (params::ValueKind::direction, bases.direction, bases.directionValue, offsetOf (params::ValueKind::direction));
    g.direction = d >= 0.5f ? -1 : 1;

    // The draw is made whatever the drift setting, so each grain that gets this far uses one. The
    // strict comparison means a drift of 0 never flips, even on a draw of 0.
    if (snapshot.fractureDrift > directionRandom.nextFloat())
        g.direction = -g.direction;

    g.playStyle = std::clamp (snapshot.playStyle[l], 0, 2);

    // Length.
    const float fragmentOffset = offsetOf (params::ValueKind::fragment);

    if (region.markerLocked)
    {
        const float n = EngineMath::modulatedNormalisedFrom (8, bases.fragment, fv, fragmentOffset);
        // Output samples needed to cross the whole segment at this rate; the fragment value is
        // then a share of it. A segment of 9600 frames at rate 2 takes 4800 samples, and a
        // fragment of 0.5 plays 2400.
        g.lockedLength = region.segmentLength / std::max (std::abs (g.rate), 1.0e-6);
        g.endAge = std::max ((double) n * g.lockedLength, 1.0);
    }
    else
    {
        const float ms = EngineMath::modulatedValueFrom (8, layerValues.fragmentMs, bases.fragment, fv, fragmentOffset);
        g.endAge = std::max ((double) ms, 0.0) * sampleRate / 1000.0;
    }

    g.age = 0.0;
    g.progress = 0.0f;
    // Leaves out the tune, unlike baseRate: applyOffsets brings tune and pitch back in through
    // tuneBase and pitchBase, and counting them here too would apply them twice.
    g.noteRate = (double) (float) std::exp2 ((double) diff / 12.0) * ratio;

    // Per-grain bases and the level.
    static constexpr auto panRange = params::rangeForValueKind (params::ValueKind::pan);
    static constexpr auto gainRange = params::rangeForValueKind (params::ValueKind::gain);
    const int tuneTarget = layerTarget (layer, params::ValueKind::pitch);
    const int panTarget = layerTarget (layer, params::ValueKind::pan);
    const int gainTarget = layerTarget (layer, params::ValueKind::gain);
    // The tune and pitch bases are in semitones, whereas the pan and gain bases are normalised;
    // applyOffsets adds the lane offsets to each in those units.
    g.tuneBase = offsets[(size_t) tuneTarget] + snapshot.tune[l];
    g.panBase = bases.pan + offsets[(size_t) panTarget];
    g.pitchBase = offsets[modulationTargets::globalPitch] + snapshot.fracturePitch;
    g.gainBase = bases.gain + offsets[(size_t) gainTarget];
    g.velocity = voice.velocity;
    // Kept as the comparison value for applyOffsets, which works out a new gain target when the
    // normalised gain differs from it.
    g.gainNormLast = clampOrLow (g.gainBase, 0.0f, 1.0f);
    g.gain = g.gainTarget = gainRange.fromNormalised (g.gainNormLast);
    g.level = g.velocity * g.gain;

    runtime.initGrainState (g, bank, layer);

    // Only the display of an evolving lead grain reads its bases.
    if (g.evolutionMask != 0)
    {
        const int displayTargets[4] { tuneTarget, panTarget, modulationTargets::globalPitch, gainTarget };

        for (int k = 0; k < 4; ++k)
            g.displayBase[(size_t) k] = targetRange (displayTargets[k]).toNormalised (EngineMath::targetBaseValue (displayTargets[k], snapshot, layer));
    }

    if (g.evolutionMask != 0)
        g.updateModulation (true, sampleRate, [this, &g, layer]
        {
            return runtime.evaluateGrain (g, bank, layer, g.age, sampleRate, snapshot.tempoBpm);
        });

    // Fades: the global fracture fades act as minimum fades.
    const auto fadeMs = [&] (float global, params::ValueKind kind, float base, float unmodulated)
    {
        const float own = unfractured (kind, base, unmodulated, offsetOf (kind));
        // The larger of the two fades wins, and 1.0 stands for 500 ms. A global 0.1 with an own
        // 0.04 gives 50 ms, or 2400 samples at 48000 Hz.
        return clampOrLow (std::max (clampOrLow (global, 0.0f, 1.0f), own) * 500.0f, 0.0f, 500.0f);
    };

    g.fadeInSamples = (double) fadeMs (fv.fadeIn, params::ValueKind::fadeIn, bases.fadeIn, bases.fadeInValue) * sampleRate / 1000.0;
    g.fadeOutSamples = (double) fadeMs (fv.fadeOut, params::ValueKind::fadeOut, bases.fadeOut, bases.fadeOutValue) * sampleRate / 1000.0;

    // A grain that fades in may start on a nearby zero crossing.
    if (g.fadeInSamples > 0.0 && std::isfinite (g.readPosition))
    {
        // The search stays inside the region, up to its last frame: 1000..1499 for a region of 500
        // frames from 1000.
        const int p = material.zeroCrossings.nearest ((int) std::llround (g.readPosition), (int) std::floor (g.regionStart),
                                                      (int) std::ceil (g.regionStart + g.regionLength - 1.0), startSnapSearch);

        if (p >= 0)
            g.readPosition = (double) p;
    }

    g.readPosition = EngineMath::wrapIntoRegion (g.readPosition, g.regionStart, g.regionLength);

    // A backward grain on the region's first frame would leave it after one sample, so it starts
    // from the last frame instead.
    if (g.direction == -1 && g.readPosition == g.regionStart)
        g.readPosition = g.regionStart + std::max (g.regionLength - 1.0, 0.0);

    // A one-shot ends where its read leaves the region.
    if (g.playStyle == 0 && ! g.pitchEvolves)
    {
        const double r = std::max (std::abs (g.rate), 1.0e-6);
        // Counts the samples whose read position is still inside. For a region of 500 frames from
        // 1000 at rate 2, forward from 1000 gives ceil (500 / 2) = 250, and backward from 1499
        // gives floor (499 / 2) + 1 = 250. With an evolving pitch the rate is not constant, so
        // this count would not hold.
        const double h = g.direction > 0 ? std::ceil ((g.regionStart + g.regionLength - g.readPosition) / r)
                                         : std::floor ((g.readPosition - g.regionStart) / r) + 1.0;
        g.endAge = std::min (g.endAge, std::max (h, 1.0));
    }

    // Taken after the one-shot limit, because the envelope places its fade-out against this
    // length; an earlier value would put the fade past the point where the read stops.
    g.nominalLength = g.endAge;

    // Equal-power pan.
    const float p = g.evolutionMask != 0 ? g.pan
                                         : panRange.fromNormalised (EngineMath::modulatedNormalisedFrom (3, bases.pan, fv, offsets[(size_t) panTarget]));
    // Pan -1 gives angle 0 and left alone, 0 gives 0.707 on both sides, and 1 gives right alone,
    // so the summed power stays the same.
    const float angle = (p + 1.0f) * quarterPi;
    g.pan = g.panTarget = p;
    g.panLeft = std::cos (angle);
    g.panRight = std::sin (angle);

    int shape = (int) unfractured (params::ValueKind::shape, bases.shape, bases.shapeValue, offsetOf (params::ValueKind::shape));

    // A non-zero fracture shape overrides the layer's own shape, modulation included; 0 leaves it
    // alone.
    if (fv.shape != 0)
        shape = fv.shape;

    g.windowShape = std::clamp (shape, 0, GrainWindowTable::numShapes - 1);
    // The render loops multiply by these products and not by level and pan separately, so they
    // must follow the last change to either.
    g.panLeftGain = g.panLeft * g.level;
    g.panRightGain = g.panRight * g.level;

    g.id = ++grainCounter;
    tailEndSample = std::max (tailEndSample, (double) (sampleCounter + offsetInBlock) + g.endAge);

    if (leadGrain[l] == slot)
        leadGrain[l] = -1;

    // The slot's previous grain may have belonged to another layer, so its count is lowered
    // through the recorded layer before that record is cleared.
    if (evolvingLayer[(size_t) slot] >= 0)
        --evolvingInLayer[(size_t) evolvingLayer[(size_t) slot]];

    evolvingLayer[(size_t) slot] = -1;
    aheadLane[(size_t) slot] = -1;   // whatever was worked out ahead was the slot's last grain's

    if (g.evolutionMask != 0)
    {
        leadGrain[l] = slot;
        evolvingLayer[(size_t) slot] = (std::int8_t) l;
        ++evolvingInLayer[l];
        ++evolvingGrains;

        // Its evaluations in the rest of the tile are worked out ahead as the others', from its first.
        if (aheadInTile)
        {
            // Remembers where this grain's entries begin, so that the ones already evaluated for
            // other grains are not evaluated again.
            const int from = ahead->count;
            addGrainAhead (slot, offsetInBlock);

            if (ahead->count > from)
                runtime.evaluateGrainsAhead (*ahead, bank, from);
        }
    }

    // Reached by started grains alone; the refusals above return without committing the modulation
    // worked out for them.
    runtime.commitGrainStart (startModulation, bank, layer, time);

    // What this grain's sources gave the probes, and what per-grain sources drew for the note.
    const auto perGrainSlots = startModulation.perGrainSlots;
    const auto currentSlots = startModulation.currentSlots;

    for (int k = 0; k < numModulatorSlots; ++k)
    {
        auto& record = layerProbeRecords[l][(size_t) k];

        if ((currentSlots & (1u << k)) == 0)
        {
            // A source that is not current for this grain has its record cleared, so no probe
            // offset from an earlier grain of the layer lingers.
            record = {};
            continue;
        }

        const auto& source = bank.slots[(size_t) k];
        const auto& config = source.config;
        const auto& output = startModulation.outputs[(size_t) k];

        const int ownProbe = probeTarget (layer);
        record.layerProbeOffset = source.activeMask.test (ownProbe) ? routeContribution (source, ownProbe, output.valueFor (ownProbe)) : 0.0f;
        record.globalProbeOffset = source.activeMask.test (modulationTargets::globalProbe)
                                       ? routeContribution (source, modulationTargets::globalProbe, output.valueFor (modulationTargets::globalProbe)) : 0.0f;
        record.restartCount = (std::int32_t) config.restartCount;

        if ((perGrainSlots & (1u << k)) != 0)
        {
            auto& memory = voice.noteTargetState[(size_t) k];
            memory.densityValue = output.valueFor (68);
            memory.characterValue = output.valueFor (69);
            memory.shape = startModulation.perGrainShapes[(size_t) k];
            memory.serial = config.restartCount;
            memory.running = true;
        }
    }

    // Comes after the loop above, which has just stored this grain's per-grain outputs in the
    // voice.
    if (noteRefresh)
        refreshNoteSchedule (voice);

    if (visualsEnabled && g.evolutionMask != 0)
        updateLeadGrainDisplay (g);

    // Without a route to a block-rate target the offsets stay the zeros of the block's refresh.
    if (startModulation.routesBlockTargets)
        refreshGlobalOffsets();

    const double frames = (double) material.buffer.getNumSamples();
    LayerTrigger trigger;
    // Relative to the last frame: frame 4800 of 9601 is 0.5. The lower bound of 2 frames keeps the
    // divisor from reaching zero.
    trigger.position = (float) std::clamp (g.readPosition / (std::max (frames, 2.0) - 1.0), 0.0, 1.0);
    trigger.regionPosition = (float) std::clamp ((g.readPosition - g.regionStart) / std::max (g.regionLength, 1.0), 0.0, 1.0);
    trigger.direction = g.direction;
    trigger.pan = p;
    trigger.rate = (float) g.rate;
    trigger.lengthMs = (float) (g.endAge * 1000.0 / sampleRate);
    trigger.level = g.level;
    layerTriggers[l].record (trigger);

    return { 0, g.id, g.endAge };
}
} // namespace nalvo
