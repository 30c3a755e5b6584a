#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <juce_audio_basics/juce_audio_basics.h>

#include "state/MaterialMarkers.h"

namespace nalvo
{
struct EngineParameterSnapshot;

/** The marker views of the six layers, as the engine's layer set carries them. */
struct LayerMarkerSet
{
    static constexpr int numLayers = 6;

    std::array<domain::MaterialMarkerSnapshot, numLayers> layers {};

    /** Every layer: positions 0, count 0, enabled, fragment lock off. */
    void reset() noexcept;

    bool operator== (const LayerMarkerSet& other) const noexcept { return layers == other.layers; }
    bool operator!= (const LayerMarkerSet& other) const noexcept { return ! (*this == other); }
};

/** The marker segment chosen inside a window (all positions normalised 0..1). */
struct MarkerSegment
{
    double position = 0.0;
    double start = 0.0;
    double end = 0.0;
    std::int32_t index = -1;   // -1 when no marker segment was chosen
    std::int32_t count = 0;    // markers found in the window
};

/** The region a grain may read, in samples. */
struct FragmentRegion
{
    double start = 0.0;
    double end = 0.0;
    float position = 0.0f;     // read position inside the region, 0..1; 0 for a marker segment
    std::int32_t index = -1;   // marker segment index or -1
    std::int32_t count = 0;    // markers in the window
};

/** The global fracture controls after modulation. */
struct FractureValues
{
    float probe = 0.0f;      // -1..1
    float magnify = 0.0f;    // -1..1
    float fragment = 0.0f;   // -1..1
    float pitch = 0.0f;      // semitones -24..24
    float fadeIn = 0.0f;
    float fadeOut = 0.0f;
    std::int32_t shape = 0;
    float pan = 0.0f;        // -1..1
};

/** One interpolated stereo frame of a material. */
struct StereoFrame
{
    float left = 0.0f;
    float right = 0.0f;
};

/** Stateless mapping helpers shared by the engine, the modulation model and the editor's views,
    so that what a view draws is what the engine plays. All are allocation-free, lock-free and
    reentrant. Value kinds are those of params::rangeForValueKind (0 probe .. 9 gain). */
namespace EngineMath
{
    inline constexpr int numTargets = 114;
    inline constexpr int numLayers = 6;

    /** Free-running spawn interval: 2000, 500, 125, 50, 20 ms at v = 0, 0.25, 0.5, 0.75, 1. */
    double freeIntervalMs (float v) noexcept;

    /** Grains per grain length: 0.25, 0.5, 1, 4, 64 at v = 0, 0.25, 0.5, 0.75, 1. */
    double densityForValue (float v) noexcept;

    /** Index into the note-division table of the straight divisions "2 BARS" .. "1/32". */
    std::int32_t syncDivisionIndex (float v) noexcept;

    /** round((n - 1) * position) over 0..n-1, with position wrapped into 0..1; 0 when n <= 1. */
    std::int32_t stepIndex (double position, std::int32_t n) noexcept;

    /** The marker segment that position (0..1 of the window) selects among the markers inside
        [windowStart, windowEnd). Without usable markers the window itself. */
    MarkerSegment markerSegmentAt (const domain::MaterialMarkerSnapshot& markers,
                                   double position, double windowStart, double windowEnd) noexcept;

    /** The region in samples for a window over a material of length samples; markers may be
        null. A region without a marker segment is widened to minimumLength where it fits. */
    FragmentRegion fragmentRegion (const domain::MaterialMarkerSnapshot* markers, float position,
                                   double windowStart, double windowEnd,
                                   double length, double minimumLength) noexcept;

    /** The k-th enabled layer for v in 0..1 among six flags, or -1 when none is enabled. */
    std::int32_t pickEnabledLayer (float v, const bool* enabledSix) noexcept;

    /** Macro X, macro Y, macro 1, macro 2, key, velocity (kinds 2..7) give 0..5; others -1. */
    std::int32_t fixedSourceIndex (std::int32_t sourceKind) noexcept;

    /** A shape phase moved by an offset in degrees. loop: 0 off, 1 on, 2 ping-pong.
        Off never exceeds 1; on stays in [0, 1); ping-pong folds 1..2 back to 1..0. */
    float offsetPhase (double phase, std::int32_t loop, float degrees) noexcept;

    /** A phase offset in degrees as cycles: 0 when not finite, clamped to 0..360, a full turn
        counting as 0. Callers that move many phases by one offset convert it once. */
    inline double phaseOffsetCycles (float degrees) noexcept
    {
        if (! std::isfinite (degrees))
            return 0.0;

        const float clamped = degrees < 0.0f ? 0.0f : (degrees > 360.0f ? 360.0f : degrees);
        return clamped >= 360.0f ? 0.0 : (double) clamped / 360.0;
    }

    /** v reduced into [0, period) for a period of 1 or 2 (any power of two): the same value as
        fmod (v, period) with period added to a negative remainder, for every finite v, up to
        the sign of a zero; as there, a tiny negative v rounds up to period itself. A floor
        instead of fmod, which is a slow library loop. */
    inline double wrapPhase (double v, double period) noexcept
    {
        // With a power-of-two period, v / period and k * period are exact and the difference is
        // rounded once, as fmod's exact remainder plus period is.
        const double r = v - std::floor (v / period) * period;
        return r < 0.0 ? r + period : r;   // only where v / period underflowed to -0
    }

    /** offsetPhase with the offset already in cycles (phaseOffsetCycles). */
    inline float offsetPhaseCycles (double phase, std::int32_t loop, double offset) noexcept
    {
        if (! std::isfinite (phase))
            phase = 0.0;

        if (loop == 0)
            return (float) std::min (1.0, phase + offset);

        const bool pingPong = loop == 2;
        const double period = pingPong ? 2.0 : 1.0;
        double v = phase + (pingPong ? 2.0 * offset : offset);

        if (! (v >= 0.0 && v < period))
            v = wrapPhase (v, period);   // a phase below 0 continues from the end of the period

        if (pingPong)
            return (float) (v > 1.0 ? 2.0 - v : v);

        const auto result = (float) v;
        return result >= 1.0f ? 0.0f : result;
    }

    /** clamp(a, 0, 1) + clamp(clamp(b, -1, 1) + d, -1, 1) + c, neither clamped nor wrapped. */
    float offsetPosition (float a, float b, float c, float d) noexcept;

    /** The block's global fracture values moved by their target offsets (12, 13, 14, 15, 70);
        fades and shape copied. offsets holds one value per modulation target (114). */
    FractureValues modulatedFracture (const EngineParameterSnapshot& snapshot, const float* offsets) noexcept;

    /** The same from what it gives without offsets (unmoved): a value whose offset is zero
        keeps its unmoved value, so the conversions run only for the targets a grain moves. */
    FractureValues modulatedFracture (const FractureValues& unmoved, const EngineParameterSnapshot& snapshot, const float* offsets) noexcept;

    /** A per-layer normalised value moved by the global fracture values (not clamped). */
    float applyFractureOffset (int kind, float normalised, const FractureValues& fracture) noexcept;

    /** applyFractureOffset of the real value's normalised form under the kind's range. */
    float normalisedWithFracture (int kind, float realValue, const FractureValues& fracture) noexcept;

    /** The normalised value 0..1 of a per-layer base after fracture and a modulation offset
        (in the range's offset units); wrapped ranges stay below 1. */
    float modulatedNormalised (int kind, float realBase, const FractureValues& fracture, float offset) noexcept;

    /** modulatedNormalised of a base already normalised under the kind's range. */
    float modulatedNormalisedFrom (int kind, float normalisedBase, const FractureValues& fracture, float offset) noexcept;

    /** modulatedNormalised mapped back to real units; an unmodulated fragment length is only
        clamped, so it keeps its exact value. */
    float modulatedValue (int kind, float realBase, const FractureValues& fracture, float offset) noexcept;

    /** modulatedValue with the base's normalised form given as well. */
    float modulatedValueFrom (int kind, float realBase, float normalisedBase, const FractureValues& fracture, float offset) noexcept;

    /** position folded into [start, start + length); start itself when length <= 1. */
    double wrapIntoRegion (double position, double start, double length) noexcept;

    /** Four-point Catmull-Rom read of channels 0 and 1 (channel 0 twice for a mono buffer),
        with taps held inside the region. (0, 0) for an empty buffer. */
    StereoFrame readInterpolated (const juce::AudioBuffer<float>& buffer, double position,
                                  double regionStart, double regionLength) noexcept;

    /** What readInterpolated works out from the buffer and the region alone: the channels read
        and the frames the taps are held to. Empty (last < first) for an empty buffer. */
    struct ReadSpan
    {
        const float* left = nullptr;
        const float* right = nullptr;
        int first = 0, last = -1;

        bool empty() const noexcept { return last < first; }
    };

    ReadSpan readSpan (const juce::AudioBuffer<float>& buffer, double regionStart, double regionLength) noexcept;

    /** readInterpolated over a span worked out once for many reads of one region. */
    inline StereoFrame readInterpolated (const ReadSpan& span, double position) noexcept
    {
        if (span.empty())
            return {};

        // The position held to the span, NaN to its first frame; then truncation is the floor.
        const double first = (double) span.first, last = (double) span.last;
        const double p = ! (position >= first) ? first : (position > last ? last : position);
        const int i = std::min ((int) p, span.last);
        const float t = (float) (p - (double) i);
        const int ia = std::max (i - 1, span.first), ic = std::min (i + 1, span.last), id = std::min (i + 2, span.last);

        const auto interpolate = [t, ia, i, ic, id] (const float* data) noexcept
        {
            const float a = data[ia], b = data[i], c = data[ic], d = data[id];
            return b + t * (0.5f * (c - a) + t * (a - 2.5f * b + 2.0f * c - 0.5f * d + t * (1.5f * (b - c) + 0.5f * (d - a))));
        };

        return { interpolate (span.left), interpolate (span.right) };
    }

    /** The unmodulated value of a modulation target in real units from the block snapshot;
        layer selects the layer of a per-layer target (the target's own layer when layer is not
        0..5). 0 for targets the engine snapshot does not carry (filter, effects). */
    float targetBaseValue (int target, const EngineParameterSnapshot& snapshot, int layer) noexcept;
} // namespace EngineMath
} // namespace nalvo
