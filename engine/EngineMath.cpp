/*
 * Turns parameter values, markers and modulation offsets into the indices, regions and values that
 * the engine works with. Everything in the EngineMath namespace computes from its arguments and
 * keeps no state between calls. For a modulated layer value, modulatedFracture first gives the
 * global values, applyFractureOffset adds them on the layer's normalised scale, and the target's
 * own offset follows before the result is bounded and turned back into real units. For material,
 * markerSegmentAt picks a stretch of the window and fragmentRegion converts it to frames. Offsets
 * are in real units and are divided by the range's offsetScale.
 */
#include "engine/EngineMath.h"

#include "engine/EngineSnapshots.h"
#include "plugin/params/ParameterRange.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nalvo
{
// Markers stay enabled but empty, a state that markerSegmentAt answers with the whole window, just
// as it does for disabled markers.
void LayerMarkerSet::reset() noexcept
{
    for (auto& layer : layers)
    {
        layer.positions.fill (0.0);
        layer.count = 0;
        layer.enabled = true;
        layer.fragmentLock = false;
    }
}

namespace EngineMath
{
namespace
{
    constexpr float largestBelowOne = 0.99999994f;

    // NaN counts as the lower end, so a broken input never travels further.
    template <typename T>
    T clampOrLow (T value, T low, T high) noexcept
    {
        // Written as a negation because a comparison with NaN is false; value < low would let it
        // through.
        if (! (value >= low))
            return low;

        return value > high ? high : value;
    }

    float finiteOrZero (float value) noexcept { return std::isfinite (value) ? value : 0.0f; }

    // The five points lie at v = 0, 0.25, 0.5, 0.75 and 1. Capping i at 3 lets v = 1 end on the
    // last point with a fraction of 1 instead of reading past the array. For the intervals below,
    // v = 0.6 gives s = 2.4 and 125 - 75 * 0.4 = 95 ms.
    double interpolateBreakpoints (float v, const double (&breakpoints)[5]) noexcept
    {
        const double s = 4.0 * (double) clampOrLow (v, 0.0f, 1.0f);
        const int i = std::min (3, (int) s);
        const double fraction = s - (double) i;
        return breakpoints[i] + (breakpoints[i + 1] - breakpoints[i]) * fraction;
    }

    // fromNormalised (clamp (toNormalised (value) + offset / offsetScale, 0, 1)) of a linear range.
    float moveLinear (float value, float offset, float minimum, float maximum, float offsetScale) noexcept
    {
        const params::ParameterRange range { minimum, maximum, offsetScale, params::RangeCurve::linear, 1.0f, 0 };
        const float n = range.toNormalised (value) + finiteOrZero (offset) / offsetScale;
        // A value of 0.5 in -1 to 1 with an offset of 0.4 and a scale of 2 becomes 0.75 + 0.2 =
        // 0.95 normalised, which is 0.9.
        return range.fromNormalised (clampOrLow (n, 0.0f, 1.0f));
    }

    constexpr int layerOf (int target, int layer, int firstTarget, int stride) noexcept
    {
        // A valid layer from the caller wins; otherwise it follows from the target number. With
        // first target 16 and stride 8, target 37 belongs to layer 2.
        return layer >= 0 && layer < numLayers ? layer : (target - firstTarget) / stride;
    }
} // namespace

double freeIntervalMs (float v) noexcept
{
    static constexpr double breakpoints[5] { 2000.0, 500.0, 125.0, 50.0, 20.0 };
    return interpolateBreakpoints (v, breakpoints);
}

// The last quarter is by far the steepest: v = 0.75 gives 4, and v = 0.9 already gives 40.
double densityForValue (float v) noexcept
{
    static constexpr double breakpoints[5] { 0.25, 0.5, 1.0, 4.0, 64.0 };
    return interpolateBreakpoints (v, breakpoints);
}

std::int32_t syncDivisionIndex (float v) noexcept
{
    // "2 BARS", "1/1", "1/2", "1/4", "1/8", "1/16", "1/32" in the note-division table.
    static constexpr std::int32_t straightDivisions[7] { 1, 2, 3, 6, 9, 12, 15 };
    // Adding a half before the floor rounds to the nearest of the seven: v = 0.4 gives 2.9, so k =
    // 2, which is "1/2".
    const double scaled = 6.0 * (double) clampOrLow (v, 0.0f, 1.0f) + 0.5;
    const int k = std::clamp ((int) std::floor (scaled), 0, 6);
    return straightDivisions[k];
}

std::int32_t stepIndex (double position, std::int32_t n) noexcept
{
    if (n <= 1 || ! std::isfinite (position))
        return 0;

    // Exactly 1 is not wrapped and so reaches the last step, while 1.25 becomes 0.25.
    if (position < 0.0 || position > 1.0)
        position -= std::floor (position);

    // Rounds to the nearest of n evenly spaced points, which leaves the first and last step half
    // as wide as the others. With n = 5, a position of 0.6 gives 2.9 and so step 2.
    const double k = std::floor ((double) (n - 1) * position + 0.5);
    return (std::int32_t) std::clamp (k, 0.0, (double) (n - 1));
}

MarkerSegment markerSegmentAt (const domain::MaterialMarkerSnapshot& markers,
                               double position, double windowStart, double windowEnd) noexcept
{
    MarkerSegment segment;
    segment.position = windowStart + (windowEnd - windowStart) * position;
    segment.start = windowStart;
    segment.end = windowEnd;

    // The count is bounded by the array size before it forms the end pointer of the searches.
    const int available = std::clamp ((int) markers.count, 0, domain::MaterialMarkerSnapshot::maxMarkers);

    if (! markers.enabled || available == 0)
        return segment;

    const double* first = markers.positions.data();
    const double* last = first + available;
    // The binary searches need the positions in ascending order. A marker exactly at windowStart
    // counts as inside, one exactly at windowEnd does not.
    const double* inside = std::lower_bound (first, last, windowStart);
    const double* beyond = std::lower_bound (inside, last, windowEnd);
    const int found = (int) (beyond - inside);

    segment.count = found;

    if (found == 0)
        return segment;

    // Here position chooses among the markers found, not a place in the window. With markers at
    // 0.2, 0.5 and 0.7 in a window of 0.1 to 0.8, position 0.6 picks index 1 and the segment 0.5
    // to 0.7; position 1 picks 0.7 to 0.8.
    segment.index = stepIndex (position, found);
    segment.position = segment.start = inside[segment.index];
    segment.end = segment.index + 1 < found ? inside[segment.index + 1] : windowEnd;
    return segment;
}

FragmentRegion fragmentRegion (const domain::MaterialMarkerSnapshot* markers, float position,
                               double windowStart, double windowEnd,
                               double length, double minimumLength) noexcept
{
    if (windowStart > windowEnd)
        std::swap (windowStart, windowEnd);

    FragmentRegion region;
    region.start = windowStart * length;
    region.end = windowEnd * length;

    float wrapped = std::isfinite (position) ? position - std::floor (position) : 0.0f;
    // A tiny negative position such as -1e-9 rounds up to exactly 1 when its floor is subtracted,
    // so it is held just below.
    region.position = wrapped >= 1.0f ? largestBelowOne : wrapped;

    if (markers != nullptr)
    {
        // Takes the position before wrapping, because 1 has to select the last marker and its
        // wrapped form, 0, would select the first.
        const auto segment = markerSegmentAt (*markers, (double) position, windowStart, windowEnd);
        region.index = segment.index;
        region.count = segment.count;

        if (segment.index >= 0)
        {
            // Rounds inwards to whole frames. The small tolerance absorbs rounding errors, so
            // 4410.0000001 stays at frame 4410 and does not move on to 4411.
            region.start = std::ceil (segment.start * length - 1.0e-6);
            region.end = std::floor (segment.end * length + 1.0e-6);
            // The region already starts at the chosen marker, so no position within it remains.
            // The minimum length below does not apply to marker regions.
            region.position = 0.0f;
            return region;
        }
    }

    // Grows at the end only and stops at the material's length, so it can stay short: from frame
    // 980 of 1000 with a minimum of 64, 20 frames are left.
    if (region.end - region.start < minimumLength)
        region.end = std::min (region.start + minimumLength, length);

    return region;
}

std::int32_t pickEnabledLayer (float v, const bool* enabledSix) noexcept
{
    int enabledCount = 0;

    for (int layer = 0; layer < numLayers; ++layer)
        enabledCount += enabledSix[layer] ? 1 : 0;

    if (enabledCount == 0)
        return -1;

    // The cap is for v = 1, which would otherwise give enabledCount itself. With layers 0, 2 and 5
    // enabled, v = 0.5 gives k = 1 and so layer 2.
    const int k = std::min (enabledCount - 1, (int) ((float) enabledCount * clampOrLow (v, 0.0f, 1.0f)));

    for (int layer = 0, seen = 0; layer < numLayers; ++layer)
        if (enabledSix[layer] && seen++ == k)
            return layer;

    return -1;
}

std::int32_t fixedSourceIndex (std::int32_t sourceKind) noexcept
{
    // Kinds 2 to 7 map to indices 0 to 5; any other kind gives -1.
    return sourceKind >= 2 && sourceKind <= 7 ? sourceKind - 2 : -1;
}

float offsetPhase (double phase, std::int32_t loop, float degrees) noexcept
{
    return offsetPhaseCycles (phase, loop, phaseOffsetCycles (degrees));
}

float offsetPosition (float a, float b, float c, float d) noexcept
{
    // c is added after the clamps, so the result can leave 0 to 1: 0.5, 0.8, 0.1 and 0.5 give 0.5
    // + 1 + 0.1 = 1.6.
    return std::clamp (a, 0.0f, 1.0f) + std::clamp (std::clamp (b, -1.0f, 1.0f) + d, -1.0f, 1.0f) + c;
}

namespace
{
    // The fracture values that targets move: field, snapshot value, target and linear range.
    template <typename Move>
    void forEachMovedFracture (FractureValues& values, const EngineParameterSnapshot& snapshot, Move&& move) noexcept
    {
        move (values.probe, snapshot.fractureProbe, 12, -1.0f, 1.0f, 2.0f);
        move (values.magnify, snapshot.fractureMagnify, 13, -1.0f, 1.0f, 2.0f);
        move (values.fragment, snapshot.fractureFragment, 14, -1.0f, 1.0f, 2.0f);
        move (values.pitch, snapshot.fracturePitch, 15, -24.0f, 24.0f, 48.0f);
        // Pan's scale is half the width of its range, the others' the full width. An offset of 0.5
        // therefore moves pan by 1 but the probe by 0.5.
        move (values.pan, snapshot.fracturePan, 70, -1.0f, 1.0f, 1.0f);
    }
} // namespace

FractureValues modulatedFracture (const EngineParameterSnapshot& snapshot, const float* offsets) noexcept
{
    // Null offsets count as zeros, but the values still pass through moveLinear and are held to
    // their ranges.
    static constexpr float noOffsets[numTargets] {};
    const float* o = offsets != nullptr ? offsets : noOffsets;

    FractureValues values;
    forEachMovedFracture (values, snapshot, [o] (float& value, float base, int target, float low, float high, float scale)
    {
        value = moveLinear (base, o[target], low, high, scale);
    });
    values.fadeIn = snapshot.fractureFadeIn;
    values.fadeOut = snapshot.fractureFadeOut;
    values.shape = snapshot.fractureShape;
    return values;
}

FractureValues modulatedFracture (const FractureValues& unmoved, const EngineParameterSnapshot& snapshot, const float* offsets) noexcept
{
    FractureValues values = unmoved;
    forEachMovedFracture (values, snapshot, [offsets] (float& value, float base, int target, float low, float high, float scale)
    {
        // A moved value starts again from the snapshot, not from unmoved, so unmoved has to come
        // from the same snapshot. Unlike the overload above, this one needs offsets that are not
        // null.
        if (offsets[target] != 0.0f)
            value = moveLinear (base, offsets[target], low, high, scale);
    });
    return values;
}

float applyFractureOffset (int kind, float normalised, const FractureValues& fracture) noexcept
{
    switch (kind)
    {
        case 0: return normalised + fracture.probe;
        case 1: return normalised + fracture.magnify;
        // A pitch of 12 moves the normalised tune by 0.25. The sums in these cases are not bounded
        // here; modulatedNormalisedFrom does that once its own offset is added.
        case 2: return normalised + fracture.pitch / 48.0f;
        case 8:
        {
            const float c = std::clamp (fracture.fragment, -1.0f, 1.0f);
            // Moves by a share of the room left, so a value within 0 to 1 stays there: 0.4 becomes
            // 0.7 with c = 0.5 and 0.2 with c = -0.5.
            return c >= 0.0f ? normalised + c * (1.0f - normalised) : normalised + c * normalised;
        }
        default: return normalised;
    }
}

float normalisedWithFracture (int kind, float realValue, const FractureValues& fracture) noexcept
{
    return applyFractureOffset (kind, params::rangeForValueKind (kind).toNormalised (realValue), fracture);
}

float modulatedNormalised (int kind, float realBase, const FractureValues& fracture, float offset) noexcept
{
    return modulatedNormalisedFrom (kind, params::rangeForValueKind (kind).toNormalised (realBase), fracture, offset);
}

float modulatedNormalisedFrom (int kind, float normalisedBase, const FractureValues& fracture, float offset) noexcept
{
    const auto range = params::rangeForValueKind (kind);
    const float n = applyFractureOffset (kind, normalisedBase, fracture) + finiteOrZero (offset) / range.offsetScale;

    if (! std::isfinite (n))
        return 0.0f;

    return range.wrapOrClamp (n);
}

float modulatedValue (int kind, float realBase, const FractureValues& fracture, float offset) noexcept
{
    return modulatedValueFrom (kind, realBase, params::rangeForValueKind (kind).toNormalised (realBase), fracture, offset);
}

float modulatedValueFrom (int kind, float realBase, float normalisedBase, const FractureValues& fracture, float offset) noexcept
{
    const auto range = params::rangeForValueKind (kind);

    // With nothing to move it, the real value skips the trip through the normalised scale and the
    // rounding that comes with it.
    if (kind == 8 && fracture.fragment == 0.0f && offset == 0.0f)
        return clampOrLow (realBase, range.minimum, range.maximum);

    return range.fromNormalised (modulatedNormalisedFrom (kind, normalisedBase, fracture, offset));
}

double wrapIntoRegion (double position, double start, double length) noexcept
{
    // The negated test also catches a NaN length. Regions of one frame or less have nothing to
    // wrap in.
    if (! (length > 1.0) || ! std::isfinite (position))
        return start;

    // std::fmod keeps the sign of its first argument. For position 95 in a region of 20 from 100
    // it gives -5, which becomes 15 and so 115.
    double remainder = std::fmod (position - start, length);

    if (remainder < 0.0)
        remainder += length;

    // Adding length to a tiny negative remainder can round up to length itself.
    if (remainder >= length)
        remainder = 0.0;

    return start + remainder;
}

ReadSpan readSpan (const juce::AudioBuffer<float>& buffer, double regionStart, double regionLength) noexcept
{
    const int frames = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();

    if (frames <= 0 || channels <= 0)
        return {};

    const double lastFrame = (double) (frames - 1);
    const int first = (int) clampOrLow (std::floor (regionStart), 0.0, lastFrame);
    // Held to at least one frame and to what is left after first. In 1000 frames, a start of 990.5
    // with a length of 64 gives first = 990, 10 frames and 999 as the last index.
    const double span = std::ceil (clampOrLow (regionLength, 1.0, (double) (frames - first)));
    const int n = std::clamp ((int) span, 1, frames - first);
    // Mono material gives channel 0 for both sides. The last index is inclusive.
    return { buffer.getReadPointer (0), buffer.getReadPointer (std::min (1, channels - 1)), first, first + n - 1 };
}

StereoFrame readInterpolated (const juce::AudioBuffer<float>& buffer, double position,
                              double regionStart, double regionLength) noexcept
{
    return readInterpolated (readSpan (buffer, regionStart, regionLength), position);
}

float targetBaseValue (int target, const EngineParameterSnapshot& snapshot, int layer) noexcept
{
    if (target >= 0 && target < 12)
    {
        const int l = layerOf (target, layer, 0, 2);
        // Targets 0 to 11 are pairs per layer, so 7 is the magnify value of layer 3.
        return target % 2 == 0 ? snapshot.probe[(size_t) l] : snapshot.magnify[(size_t) l];
    }

    if (target >= 16 && target < 64)
    {
        const int l = layerOf (target, layer, 16, 8);
        const auto& values = snapshot.layers[(size_t) l];

        // Each layer has a block of eight targets from 16 on: 37 is 21 past the start, so layer 2
        // and case 5, the fade-out.
        switch ((target - 16) % 8)
        {
            case 0: return snapshot.tune[(size_t) l];
            case 1: return values.pan;
            case 2: return values.direction;
            case 3: return (float) values.shape;
            case 4: return values.fadeIn;
            case 5: return values.fadeOut;
            case 6: return values.fragmentMs;
            default: return snapshot.gain[(size_t) l];
        }
    }

    switch (target)
    {
        case 12: return snapshot.fractureProbe;
        case 13: return snapshot.fractureMagnify;
        case 14: return snapshot.fractureFragment;
        case 15: return snapshot.fracturePitch;
        case 67: return snapshot.materialSelector;
        case 68: return snapshot.density;
        case 69: return snapshot.character;
        case 70: return snapshot.fracturePan;
        case 71: return snapshot.fractureWidth;
        default: return 0.0f;   // filter and effect values are not part of the engine snapshot
    }
}
} // namespace EngineMath
} // namespace nalvo
