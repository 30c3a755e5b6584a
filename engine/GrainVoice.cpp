#include "engine/GrainVoice.h"

#include "engine/CpuFeatures.h"

#include "plugin/params/ParameterRange.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
 #define NALVO_GRAIN_SSE 1
#else
 #define NALVO_GRAIN_SSE 0
#endif

// The AVX2 path is compiled into every x86-64 build through function target attributes and
// picked at run time, so the module still runs on CPUs without it.
#if NALVO_GRAIN_SSE && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define NALVO_GRAIN_AVX2 1
 #define NALVO_AVX2_TARGET __attribute__ ((target ("avx2,fma")))
#else
 #define NALVO_GRAIN_AVX2 0
#endif

namespace nalvo
{
namespace
{
    // Samples of one envelope pass; bounds the envelope scratch on the stack. A steady run may
    // be longer: it is mixed in passes of at most this many samples.
    constexpr int maxSteadyRun = 64;

    // The widest loop region renderShortLoop copies, frames.
    constexpr int maxShortLoop = 256;

    // Keeps steady runs clear of the zone edges despite rounding in the position sums.
    constexpr double edgeMargin = 1.0e-6;

    double largestBelow (double x) noexcept
    {
        // A positive number (or infinity) is one step down in its bits.
        if (x > 0.0)
            return std::bit_cast<double> (std::bit_cast<std::uint64_t> (x) - 1);

        return std::nextafter (x, -std::numeric_limits<double>::infinity());
    }

    std::uint64_t crossingCount (double k) noexcept
    {
        if (! (k > 0.0))
            return 0;

        return k < 1.8e19 ? (std::uint64_t) k : std::numeric_limits<std::uint64_t>::max();
    }

    // The four-point read of EngineMath::readInterpolated for taps known to lie inside the
    // region, so none needs clamping. Keep the expression identical to that one.
    inline float interpolateInterior (const float* data, int i, float t) noexcept
    {
        const float a = data[i - 1], b = data[i], c = data[i + 1], d = data[i + 2];
        return b + t * (0.5f * (c - a) + t * (a - 2.5f * b + 2.0f * c - 0.5f * d + t * (1.5f * (b - c) + 0.5f * (d - a))));
    }

    double loopCrossfade (double length, bool shortCrossfade) noexcept
    {
        return shortCrossfade ? (double) GrainVoice::shortCrossfadeLength
                              : std::min (length * 0.25, (double) GrainVoice::maxCrossfade);
    }

    // The period of a wrap loop: its length less the crossfade the read blends over at the edge.
    double wrapPeriod (double length, bool shortCrossfade) noexcept
    {
        double crossfade = 0.0;

        if (shortCrossfade)
        {
            crossfade = length > GrainVoice::shortCrossfadeLength ? (double) GrainVoice::shortCrossfadeLength : 0.0;
        }
        else
        {
            const double q = std::min (length / 4.0, (double) GrainVoice::maxCrossfade);
            crossfade = (q >= 2.0 && q < length) ? q : 0.0;
        }

        return length - crossfade;
    }

    // The floor (or the ceiling) of the rounded quotient x / period, x >= 0, from the product with
    // 1 / period where that lies clear of a whole number by far more than the two roundings (a few
    // parts in 1e16) can move it; else from the quotient itself.
    inline double wholePeriods (double x, double period, double perPeriod, bool up) noexcept
    {
        const double estimate = x * perPeriod;
        const double whole = std::floor (estimate);
        const double margin = estimate * 1.0e-12;

        if (estimate - whole > margin && whole + 1.0 - estimate > margin)
            return up ? whole + 1.0 : whole;

        return up ? std::ceil (x / period) : std::floor (x / period);
    }

    // A wrap loop's offset f moved by whole periods back towards 0..length; k counts them.
    inline double foldIntoWrap (double f, double length, double period, double perPeriod, double& k) noexcept
    {
        k = 0.0;

        if (f >= length)
        {
            // Below one period the rounded quotient stays below 1, so its floor is 0.
            const double over = f - length;
            k = (over < period ? 0.0 : wholePeriods (over, period, perPeriod, false)) + 1.0;
            f -= k * period;
        }
        else if (f < 0.0)
        {
            // Up to one period the rounded quotient is at most 1, so its ceiling is 1.
            k = -f <= period ? 1.0 : wholePeriods (-f, period, perPeriod, true);
            f += k * period;
        }

        return f;
    }
} // namespace

//==============================================================================
EngineMath::ReadSpan GrainVoice::readSpan() const noexcept
{
    if (material == nullptr)
        return {};

    return EngineMath::readSpan (material->buffer, regionStart, regionLength > 1.0 ? regionLength : 1.0);
}

StereoFrame GrainVoice::read (const bool* audibleLayers) const noexcept
{
    return read (audibleLayers, readSpan());
}

StereoFrame GrainVoice::read (const bool* audibleLayers, const EngineMath::ReadSpan& span) const noexcept
{
    if (! hasPlayableMaterial (audibleLayers) || ! std::isfinite (readPosition))
        return {};

    const double length = regionLength > 1.0 ? regionLength : 1.0;
    const double start = regionStart;
    const double end = start + length;
    const double position = (length > 1.0 && start <= readPosition && readPosition < end)
                                ? readPosition
                                : EngineMath::wrapIntoRegion (readPosition, start, length);
    const double d = position - start;

    StereoFrame frame = EngineMath::readInterpolated (span, position);

    const double m = loopCrossfade (length, shortCrossfade);

    if (playStyle == 0 || (m < 2.0 && ! shortCrossfade) || ! (length > m))
        return frame;

    if (playStyle == 2)
    {
        // The turning points fade out and back in.
        const double c = std::max (std::min (end - position, position - start), 0.0);

        if (c < m)
        {
            const float w = smoothstep ((float) (c / m));
            frame.left *= w;
            frame.right *= w;
        }

        return frame;
    }

    // Wrap loop: towards the edge it is heading for, blend in what follows the other edge.
    float w = 0.0f;
    StereoFrame other;

    if (direction > 0 && d >= length - m)
    {
        const double u = d - (length - m);
        w = smoothstep ((float) (u / m));
        other = EngineMath::readInterpolated (span, start + u);
    }
    else if (direction <= 0 && d <= m)
    {
        w = smoothstep ((float) ((m - d) / m));
        other = EngineMath::readInterpolated (span, end - (m - d));
    }
    else
    {
        return frame;
    }

    frame.left += (other.left - frame.left) * w;
    frame.right += (other.right - frame.right) * w;
    return frame;
}

GrainFades GrainVoice::fadesFor (double length) const noexcept
{
    // A fade that is not a number is none; an endless one spans the grain.
    const auto usable = [length] (double v) { return v > 0.0 ? (std::isfinite (v) ? v : length) : 0.0; };

    double in = usable (fadeInSamples);
    double out = usable (fadeOutSamples);
    const double minimum = std::min (length * 0.5, 128.0);

    if (in > 0.0)
        in = std::max (in, minimum);

    if (out > 0.0)
        out = std::max (out, minimum);

    if (in + out > length)
    {
        const double scale = length / (in + out);
        in *= scale;
        out *= scale;
    }

    return { in, out };
}

float GrainVoice::envelope (const GrainWindowTable& table) const noexcept
{
    return envelope (table, nominalFades());
}

float GrainVoice::envelope (const GrainWindowTable& table, const GrainFades& fades) const noexcept
{
    const float window = grainWindowValue (table, windowShape, progress);
    const double n = nominalLength > 1.0 ? nominalLength : 1.0;

    float fade = 1.0f;

    if (age < fades.in)
        fade = std::min (smoothstep ((float) (age / fades.in)), 1.0f);

    if (fades.out > 0.0)
    {
        double remaining = std::max (n - age - 1.0, 0.0);

        if (playStyle == 0 && pitchEvolves)
        {
            // A one-shot whose rate moves may leave its region before its length: fade out by then.
            const double r = std::max (std::abs (rate), 1.0e-6);
            const double untilExit = direction > 0 ? (regionStart + regionLength - readPosition) / r - 1.0
                                                   : (readPosition - regionStart) / r;
            remaining = std::min (remaining, std::max (untilExit, 0.0));
        }

        if (fades.out > remaining)
            fade = std::min (smoothstep ((float) (remaining / fades.out)), fade);
    }

    const float e = window * fade;

    if (releaseLevel < 0.0f)
        return e;

    const float remaining = (float) std::max (std::ceil (endAge) - age - 1.0, 0.0);
    const float r = std::clamp (remaining * (float) releaseStep, 0.0f, 1.0f);
    return std::min (smoothstep (r) * releaseLevel, e);
}

bool GrainVoice::advance() noexcept
{
    const double previous = readPosition - regionStart;
    readPosition += (double) direction * rate;

    double f = readPosition - regionStart;
    const double length = regionLength > 1.0 ? regionLength : 1.0;
    const bool backwardOntoStart = f == 0.0 && direction <= 0 && playStyle == 2;

    if (f >= 0.0 && f < length && ! backwardOntoStart)
        return true;

    if (playStyle == 0 || ! std::isfinite (f))
        return false;

    std::uint64_t crossings = 0;
    double offset = 0.0;

    if (playStyle == 2)
    {
        // Unfold the bounce into a cycle of 2L (backward half mirrored), step, fold back.
        const double cycle = 2.0 * length;
        const double unfolded = direction <= 0 ? cycle - previous : previous;
        const double moved = rate + unfolded;

        if (evolutionMask != 0)
            crossings = crossingCount (std::floor (moved / length) - std::floor (unfolded / length))
                      + (previous == 0.0 && direction <= 0 ? 1 : 0);

        // Within two cycles the remainder is one subtraction, exact as fmod's (the operands lie
        // within a factor of two of each other).
        const double m = (moved >= 0.0 && moved < cycle) ? moved
                       : (moved >= cycle && moved < 2.0 * cycle) ? moved - cycle
                                                                 : std::fmod (moved, cycle);
        offset = std::min (m <= length ? m : cycle - m, largestBelow (length));
        direction = m < length ? 1 : -1;
    }
    else
    {
        double k = 0.0;
        const double period = wrapPeriod (length, shortCrossfade);
        f = foldIntoWrap (f, length, period, 1.0 / period, k);
        crossings = crossingCount (k);
        offset = std::clamp (f, 0.0, largestBelow (length));
    }

    readPosition = regionStart + offset;

    if (readPosition >= regionStart + length)
        readPosition = largestBelow (regionStart + length);

    if (evolutionMask != 0)
        wrapCount += crossings;

    return true;
}

bool GrainVoice::renderSample (float& left, float& right, const GrainWindowTable& table,
                               const bool* audibleLayers) noexcept
{
    // Checked before reading: a position that is not finite is never folded back and played.
    if (hasEnded())
        return false;

    captureRelease (table);

    if (steadyRunLength (1, audibleLayers) == 1)
    {
        renderSteady (&left, &right, 1, table, nominalFades());
        return age < endAge;
    }

    return renderEdgeSample (left, right, table, audibleLayers);
}

bool GrainVoice::renderEdgeSample (float& left, float& right, const GrainWindowTable& table,
                                   const bool* audibleLayers) noexcept
{
    return renderEdgeSample (left, right, table, audibleLayers, readSpan(), nominalFades());
}

bool GrainVoice::renderEdgeSample (float& left, float& right, const GrainWindowTable& table, const bool* audibleLayers,
                                   const EngineMath::ReadSpan& span, const GrainFades& fades) noexcept
{
    const StereoFrame frame = read (audibleLayers, span);
    const float e = envelope (table, fades);

    left += frame.left * e * panLeftGain;
    right += frame.right * e * panRightGain;

    if (! advance())
        return false;

    return ! advanceAge();
}

//==============================================================================
inline bool GrainVoice::isShortLoop (const bool* audibleLayers) const noexcept
{
   #if NALVO_GRAIN_SSE
    // Wrap and ping-pong loops whose span fits a LoopFrames: a region this narrow folds or
    // blends in most samples at all but slow rates, so that steady runs hardly ever start.
    // (The span holds at most the region's length rounded up.)
    return regionLength <= (double) maxShortLoop && regionLength > 1.0 && (playStyle == 1 || playStyle == 2)
        && hasPlayableMaterial (audibleLayers) && material->buffer.getNumSamples() > 0 && material->buffer.getNumChannels() > 0;
   #else
    juce::ignoreUnused (audibleLayers);
    return false;
   #endif
}

GrainRenderResult GrainVoice::render (float* left, float* right, int numSamples,
                                      const GrainWindowTable& table, const bool* audibleLayers) noexcept
{
    jassert (evolutionMask == 0);

    // Without evolution the region, material, length, fades and rate hold for the whole call:
    // the fades and the zones of steady and blended runs are worked out once, the read's span
    // and the blend zone only once a sample is not steady; a zone narrower than one step holds
    // no run.
    const GrainFades fades = nominalFades();

    if (isShortLoop (audibleLayers))
        return renderShortLoop (left, right, numSamples, table, audibleLayers, fades);

    const bool playable = hasPlayableMaterial (audibleLayers);
    double steadyLo = 0.0, steadyHi = 0.0, blendLo = 0.0, blendHi = 0.0;
    const bool maySteady = playable && ! (playStyle == 0 && pitchEvolves) && steadyZone (steadyLo, steadyHi)
                        && steadyHi - steadyLo >= std::abs (rate);
    EngineMath::ReadSpan span;
    bool edgesKnown = false, mayBlend = false;

    for (int i = 0; i < numSamples;)
    {
        if (hasEnded())
            return { i };

        captureRelease (table);

        if (const int run = maySteady ? runLengthIn (steadyLo, steadyHi, numSamples - i) : 0; run > 0)
        {
            renderSteady (left + i, right + i, run, table, fades);
            i += run;

            if (age >= endAge)
                return { i - 1 };

            continue;
        }

        if (! edgesKnown)
        {
            edgesKnown = true;
            span = readSpan();
            mayBlend = playable && blendZone (blendLo, blendHi) && blendHi - blendLo >= std::abs (rate);
        }

        if (const int run = mayBlend ? runLengthIn (blendLo, blendHi, std::min (numSamples - i, maxSteadyRun)) : 0; run > 0)
        {
            renderBlended (left + i, right + i, run, table, fades);
            i += run;

            if (age >= endAge)
                return { i - 1 };

            continue;
        }

        if (! renderEdgeSample (left[i], right[i], table, audibleLayers, span, fades))
            return { i };

        ++i;
    }

    return {};
}

bool GrainVoice::blendZone (double& lo, double& hi) const noexcept
{
    // The positions of a wrap loop inside the blend at its edge, where read() mixes in what
    // follows the other edge, with every tap of both reads inside the region.
    const auto& buffer = material->buffer;
    const double frames = (double) buffer.getNumSamples();
    const double length = regionLength;
    const double start = regionStart;
    const double end = start + length;

    if (playStyle != 1 || ! (length > 1.0) || ! std::isfinite (end) || buffer.getNumChannels() < 1 || end > frames)
        return false;

    const double m = loopCrossfade (length, shortCrossfade);

    if ((m < 2.0 && ! shortCrossfade) || ! (length > m))
        return false;

    // Forward, the other read is length - m below the position and its lowest tap must stay
    // inside; backward it is length - m above and three frames clear of the end.
    if (direction > 0)
    {
        lo = start + (length - m) + 1.0;
        hi = std::min (end - 3.0, frames - 3.0);
    }
    else
    {
        lo = std::max (start + 1.0, 1.0);
        hi = std::min (start + m - 3.0, frames - 3.0 - (length - m));
    }

    lo += edgeMargin;
    hi -= edgeMargin;
    return true;
}

void GrainVoice::renderBlended (float* left, float* right, int numSamples, const GrainWindowTable& table,
                                const GrainFades& fades) noexcept
{
    // read(), envelope() and advance() of each sample, for taps known to lie inside the region.
    jassert (numSamples > 0 && numSamples <= maxSteadyRun);

    alignas (16) float env[maxSteadyRun];
    steadyEnvelope (env, numSamples, table, fades);

    const auto& buffer = material->buffer;
    const float* dataLeft = buffer.getReadPointer (0);
    const float* dataRight = buffer.getReadPointer (std::min (1, buffer.getNumChannels() - 1));
    const double length = regionLength;
    const double start = regionStart;
    const double end = start + length;
    const double m = loopCrossfade (length, shortCrossfade);
    const double step = (double) direction * rate;
    const bool forward = direction > 0;
    const float gainLeft = panLeftGain, gainRight = panRightGain;
    double p = readPosition;

    for (int j = 0; j < numSamples; ++j)
    {
        const double d = p - start;
        double q = 0.0;
        float w = 0.0f;

        if (forward)
        {
            const double u = d - (length - m);
            w = smoothstep ((float) (u / m));
            q = start + u;
        }
        else
        {
            w = smoothstep ((float) ((m - d) / m));
            q = end - (m - d);
        }

        const int i = (int) p, k = (int) q;   // both >= 1 here, so truncation is floor
        const float t = (float) (p - (double) i), s = (float) (q - (double) k);
        float l = interpolateInterior (dataLeft, i, t);
        float r = interpolateInterior (dataRight, i, t);
        l += (interpolateInterior (dataLeft, k, s) - l) * w;
        r += (interpolateInterior (dataRight, k, s) - r) * w;
        left[j] += l * env[j] * gainLeft;
        right[j] += r * env[j] * gainRight;
        p += step;
    }

    readPosition = p;
    age += (double) numSamples;
    progress = progressAt (age);
}


namespace
{
    // A short loop's frames as EngineMath::readInterpolated reads them: with the span's first
    // frame once more before it and its last twice more after it, the four taps of a position
    // held to the span are four neighbours here, and none needs clamping.
    struct LoopFrames
    {
        static constexpr int maxFrames = maxShortLoop;

        alignas (16) float left[maxFrames + 3];
        alignas (16) float right[maxFrames + 3];
        int first = 0;

        void fill (const EngineMath::ReadSpan& span) noexcept
        {
            jassert (! span.empty() && span.last - span.first < maxFrames);
            first = span.first;
            const int n = span.last - span.first + 1;

            for (const auto& [from, to] : { std::pair<const float*, float*> { span.left, left },
                                            std::pair<const float*, float*> { span.right, right } })
            {
                to[0] = from[span.first];
                std::copy_n (from + span.first, n, to + 1);
                to[n + 1] = to[n + 2] = from[span.last];
            }
        }
    };

    // What read() does at the edges of a loop, worked out once for all its samples.
    struct LoopEdges
    {
        enum Blend { none, wrapForward, wrapBackward, pingPong };

        double start = 0.0, end = 0.0, length = 0.0, crossfade = 1.0;
        double first = 0.0, last = 0.0;   // the span the read positions are held to
        Blend blend = none;
    };

   #if NALVO_GRAIN_SSE
    struct FourFrames
    {
        __m128 left, right;
    };

    inline __m128 smoothstepFour (__m128 x) noexcept
    {
        // smoothstep's selects as max and min, in the same order.
        x = _mm_min_ps (_mm_max_ps (x, _mm_setzero_ps()), _mm_set1_ps (1.0f));
        return _mm_mul_ps (_mm_mul_ps (x, x), _mm_sub_ps (_mm_set1_ps (3.0f), _mm_add_ps (x, x)));
    }

    // readInterpolated of four positions (in two pairs) over the loop's frames.
    inline FourFrames readFour (const LoopFrames& frames, const LoopEdges& edges, __m128d p01, __m128d p23) noexcept
    {
        const __m128d lo = _mm_set1_pd (edges.first), hi = _mm_set1_pd (edges.last);
        p01 = _mm_min_pd (_mm_max_pd (p01, lo), hi);
        p23 = _mm_min_pd (_mm_max_pd (p23, lo), hi);
        const __m128i i01 = _mm_cvttpd_epi32 (p01), i23 = _mm_cvttpd_epi32 (p23);   // p >= 0: truncation is floor
        const __m128 t = _mm_movelh_ps (_mm_cvtpd_ps (_mm_sub_pd (p01, _mm_cvtepi32_pd (i01))),
                                        _mm_cvtpd_ps (_mm_sub_pd (p23, _mm_cvtepi32_pd (i23))));
        alignas (16) std::int32_t index[4];
        _mm_store_si128 ((__m128i*) index, _mm_sub_epi32 (_mm_unpacklo_epi64 (i01, i23), _mm_set1_epi32 (frames.first)));

        const auto interpolate = [&] (const float* data) noexcept
        {
            // The four taps of each sample are one load; transposed, each lane holds one sample.
            // The polynomial is readInterpolated's, term for term.
            __m128 a = _mm_loadu_ps (data + index[0]), b = _mm_loadu_ps (data + index[1]);
            __m128 c = _mm_loadu_ps (data + index[2]), d = _mm_loadu_ps (data + index[3]);
            _MM_TRANSPOSE4_PS (a, b, c, d);
            const __m128 half = _mm_set1_ps (0.5f);
            const __m128 inner = _mm_add_ps (_mm_mul_ps (_mm_set1_ps (1.5f), _mm_sub_ps (b, c)), _mm_mul_ps (half, _mm_sub_ps (d, a)));
            const __m128 middle = _mm_add_ps (_mm_sub_ps (_mm_add_ps (_mm_sub_ps (a, _mm_mul_ps (_mm_set1_ps (2.5f), b)),
                                                                      _mm_mul_ps (_mm_set1_ps (2.0f), c)),
                                                          _mm_mul_ps (half, d)),
                                              _mm_mul_ps (t, inner));
            const __m128 outer = _mm_add_ps (_mm_mul_ps (half, _mm_sub_ps (c, a)), _mm_mul_ps (t, middle));
            return _mm_add_ps (b, _mm_mul_ps (t, outer));
        };

        return { interpolate (frames.left), interpolate (frames.right) };
    }

    // read() of each position with its loop-edge blend, times the envelope and gains, added to
    // left and right: four samples at a time.
    void mixLoop (const LoopFrames& frames, const LoopEdges& edges, const double* positions, const float* env,
                  float gainLeft, float gainRight, float* left, float* right, int numSamples) noexcept
    {
        const __m128d start = _mm_set1_pd (edges.start), end = _mm_set1_pd (edges.end);
        const __m128d crossfade = _mm_set1_pd (edges.crossfade);
        // A product for read()'s quotient: the weight is rounded to float from it.
        const __m128d perCrossfade = _mm_set1_pd (1.0 / edges.crossfade);
        const __m128d beforeBlend = _mm_set1_pd (edges.length - edges.crossfade);
        const __m128 gl = _mm_set1_ps (gainLeft), gr = _mm_set1_ps (gainRight);

        for (int j = 0; j < numSamples; j += 4)
        {
            // A short last group repeats its last position; only its real samples are added.
            const int count = std::min (4, numSamples - j);
            alignas (16) double p[4];
            alignas (16) float e[4] {};

            for (int k = 0; k < 4; ++k)
                p[k] = positions[j + std::min (k, count - 1)];

            for (int k = 0; k < count; ++k)
                e[k] = env[j + k];

            const __m128d p01 = _mm_load_pd (p), p23 = _mm_load_pd (p + 2);
            FourFrames s = readFour (frames, edges, p01, p23);

            if (edges.blend != LoopEdges::none)
            {
                const __m128d d01 = _mm_sub_pd (p01, start), d23 = _mm_sub_pd (p23, start);
                __m128d x01, x23;

                if (edges.blend == LoopEdges::pingPong)
                {
                    // The turning points fade out and back in; from one crossfade in, the fade is 1.
                    const __m128d zero = _mm_setzero_pd();
                    x01 = _mm_mul_pd (_mm_max_pd (_mm_min_pd (_mm_sub_pd (end, p01), d01), zero), perCrossfade);
                    x23 = _mm_mul_pd (_mm_max_pd (_mm_min_pd (_mm_sub_pd (end, p23), d23), zero), perCrossfade);
                    const __m128 w = smoothstepFour (_mm_movelh_ps (_mm_cvtpd_ps (x01), _mm_cvtpd_ps (x23)));
                    s.left = _mm_mul_ps (s.left, w);
                    s.right = _mm_mul_ps (s.right, w);
                }
                else
                {
                    // Towards the edge it heads for, what follows the other edge is blended in;
                    // before the blend starts its weight is 0.
                    __m128d q01, q23;

                    if (edges.blend == LoopEdges::wrapForward)
                    {
                        const __m128d u01 = _mm_sub_pd (d01, beforeBlend), u23 = _mm_sub_pd (d23, beforeBlend);
                        x01 = _mm_mul_pd (u01, perCrossfade);
                        x23 = _mm_mul_pd (u23, perCrossfade);
                        q01 = _mm_add_pd (start, u01);
                        q23 = _mm_add_pd (start, u23);
                    }
                    else
                    {
                        const __m128d v01 = _mm_sub_pd (crossfade, d01), v23 = _mm_sub_pd (crossfade, d23);
                        x01 = _mm_mul_pd (v01, perCrossfade);
                        x23 = _mm_mul_pd (v23, perCrossfade);
                        q01 = _mm_sub_pd (end, v01);
                        q23 = _mm_sub_pd (end, v23);
                    }

                    const __m128 w = smoothstepFour (_mm_movelh_ps (_mm_cvtpd_ps (x01), _mm_cvtpd_ps (x23)));

                    // Outside the blend all four weights are 0 and the other read is not needed.
                    if (_mm_movemask_ps (_mm_cmpgt_ps (w, _mm_setzero_ps())) != 0)
                    {
                        const FourFrames o = readFour (frames, edges, q01, q23);
                        s.left = _mm_add_ps (s.left, _mm_mul_ps (_mm_sub_ps (o.left, s.left), w));
                        s.right = _mm_add_ps (s.right, _mm_mul_ps (_mm_sub_ps (o.right, s.right), w));
                    }
                }
            }

            const __m128 envelope = _mm_load_ps (e);
            const __m128 l = _mm_mul_ps (_mm_mul_ps (s.left, envelope), gl);
            const __m128 r = _mm_mul_ps (_mm_mul_ps (s.right, envelope), gr);

            if (count == 4)
            {
                _mm_storeu_ps (left + j, _mm_add_ps (_mm_loadu_ps (left + j), l));
                _mm_storeu_ps (right + j, _mm_add_ps (_mm_loadu_ps (right + j), r));
                continue;
            }

            alignas (16) float ls[4], rs[4];
            _mm_store_ps (ls, l);
            _mm_store_ps (rs, r);

            for (int k = 0; k < count; ++k)
            {
                left[j + k] += ls[k];
                right[j + k] += rs[k];
            }
        }
    }

    // mixLoop on the mix path chosen at start-up; defined with the paths.
    void mixShortLoop (const LoopFrames& frames, const LoopEdges& edges, const double* positions, const float* env,
                       float gainLeft, float gainRight, float* left, float* right, int numSamples) noexcept;
   #endif
} // namespace

GrainRenderResult GrainVoice::renderShortLoop (float* left, float* right, int numSamples, const GrainWindowTable& table,
                                               const bool* audibleLayers, const GrainFades& fades) noexcept
{
   #if NALVO_GRAIN_SSE
    // renderEdgeSample's read, envelope and advance in runs: first the positions, folded one after
    // the other exactly as advance() folds them, then the reads and loop-edge blends in vector
    // lanes over a copy of the region.
    const auto span = readSpan();
    LoopFrames frames;
    frames.fill (span);

    LoopEdges edges;
    edges.start = regionStart;
    edges.length = regionLength;
    edges.end = edges.start + edges.length;
    edges.crossfade = loopCrossfade (edges.length, shortCrossfade);
    edges.first = (double) span.first;
    edges.last = (double) span.last;

    if ((edges.crossfade >= 2.0 || shortCrossfade) && edges.length > edges.crossfade)
        edges.blend = playStyle == 2 ? LoopEdges::pingPong : direction > 0 ? LoopEdges::wrapForward : LoopEdges::wrapBackward;

    const double start = edges.start, end = edges.end, length = edges.length;
    const double period = wrapPeriod (length, shortCrossfade), perPeriod = 1.0 / period;
    const double lastOffset = largestBelow (length), lastPosition = largestBelow (end);
    alignas (16) double positions[maxSteadyRun];
    alignas (16) float env[maxSteadyRun];

    for (int i = 0; i < numSamples;)
    {
        if (hasEnded())
            return { i };

        captureRelease (table);
        const int run = (int) steadyLimit (std::min (numSamples - i, maxSteadyRun));

        if (run < 1)
        {
            if (! renderEdgeSample (left[i], right[i], table, audibleLayers, span, fades))
                return { i };

            ++i;
            continue;
        }

        // Where read() reads each sample, and whether a fold failed (the grain then stops in
        // that sample, after playing it, without ageing).
        int played = run;
        bool stops = false;

        const auto readAt = [&] (double p) noexcept
        {
            return (start <= p && p < end) ? p : EngineMath::wrapIntoRegion (p, start, length);
        };

        if (playStyle == 1)
        {
            const double step = (double) direction * rate;
            double p = readPosition;

            for (int j = 0; j < run; ++j)
            {
                positions[j] = readAt (p);
                p += step;
                double f = p - start;

                if (f >= 0.0 && f < length)
                    continue;

                if (! std::isfinite (f))
                {
                    played = j + 1;
                    stops = true;
                    break;
                }

                double periods = 0.0;
                f = foldIntoWrap (f, length, period, perPeriod, periods);
                p = start + std::clamp (f, 0.0, lastOffset);

                if (p >= end)
                    p = lastPosition;
            }

            readPosition = p;
        }
        else
        {
            for (int j = 0; j < run; ++j)
            {
                positions[j] = readAt (readPosition);

                if (! advance())
                {
                    played = j + 1;
                    stops = true;
                    break;
                }
            }
        }

        steadyEnvelope (env, played, table, fades);
        mixShortLoop (frames, edges, positions, env, panLeftGain, panRightGain, left + i, right + i, played);
        i += played;
        age += (double) (stops ? played - 1 : played);
        progress = progressAt (age);

        if (stops || age >= endAge)
            return { i - 1 };
    }

    return {};
   #else
    juce::ignoreUnused (left, right, numSamples, table, audibleLayers, fades);
    return {};
   #endif
}

int GrainVoice::steadyRunLength (int budget, const bool* audibleLayers) const noexcept
{
    // Samples from here on that need no edge handling at all: every tap inside the region, no
    // fold, no loop-edge blend, no region exit, no release capture, the end not passed.
    double lo = 0.0, hi = 0.0;

    if (! hasPlayableMaterial (audibleLayers) || (playStyle == 0 && pitchEvolves) || ! steadyZone (lo, hi))
        return 0;

    return runLengthIn (lo, hi, budget);
}

int GrainVoice::runLengthIn (double lo, double hi, int budget) const noexcept
{
    double limit = steadyLimit (budget);

    if (! (limit >= 1.0))
        return 0;

    const double p = readPosition;
    const double step = (double) direction * rate;

    if (! (p >= lo && p <= hi) || ! std::isfinite (step))
        return 0;

    // Positions p + k * step for k = 1..run must stay inside too.
    const double room = step >= 0.0 ? hi - p : p - lo;
    const double stride = std::abs (step);

    if (room < limit * stride)
        limit = room / stride;   // truncated below

    return (int) limit;
}

inline double GrainVoice::steadyLimit (int budget) const noexcept
{
    // Counts of whole samples; age is a whole number, the limits may not be.
    const auto samplesUntil = [this] (double limit) noexcept
    {
        const double d = limit - age;
        const double whole = (double) (std::int64_t) d;
        return whole < d ? whole + 1.0 : whole;
    };

    double limit = (double) budget;

    if (endAge - age < limit)
        limit = samplesUntil (endAge);

    if (releaseLevel < 0.0f && releaseStart - age < limit)
        limit = samplesUntil (releaseStart);

    return limit;
}

inline bool GrainVoice::steadyZone (double& lo, double& hi) const noexcept
{
    const auto& buffer = material->buffer;
    const double frames = (double) buffer.getNumSamples();
    const double length = regionLength;
    const double start = regionStart;
    const double end = start + length;

    if (! (length > 1.0) || ! std::isfinite (end) || buffer.getNumChannels() < 1)
        return false;

    // Held a frame or two inside what EngineMath::readInterpolated clamps its taps to (the
    // region, within the buffer), so that no tap of a steady sample is ever clamped.
    lo = std::max (start + 1.0, 1.0);
    hi = std::min (end - 3.0, frames - 3.0);

    const double m = loopCrossfade (length, shortCrossfade);

    if (playStyle != 0 && (shortCrossfade || m >= 2.0) && length > m)
    {
        if (playStyle == 2)
        {
            lo = std::max (lo, start + m);
            hi = std::min (hi, end - m);
        }
        else if (direction > 0)
        {
            hi = std::min (hi, end - m);
        }
        else
        {
            lo = std::max (lo, start + m);
        }
    }

    lo += edgeMargin;
    hi -= edgeMargin;
    return true;
}

inline bool GrainVoice::envelopeIsWindow (int numSamples, const GrainFades& fades) const noexcept
{
    // No fade and no release reach into the run: its envelope is the window alone.
    if (releaseLevel >= 0.0f)
        return false;

    const double n = nominalLength > 1.0 ? nominalLength : 1.0;
    return age >= fades.in && n - (age + (double) numSamples) >= fades.out;
}

inline void GrainVoice::steadyEnvelope (float* env, int numSamples, const GrainWindowTable& table,
                                        const GrainFades& fades) const noexcept
{
    // The envelope of a steady run: it does not depend on the read.
    const double n = nominalLength > 1.0 ? nominalLength : 1.0;
    const float* window = table.shape (std::clamp (windowShape, 0, GrainWindowTable::numShapes - 1));
    const double progressStep = 1.0 / n;
    const double age0 = age;

    // The window point of each sample, read with the progress stepping by 1 / n.
    {
        alignas (16) std::int32_t point[maxSteadyRun + 4];
        int j = 0;

       #if NALVO_GRAIN_SSE
        // The scalar steps below, four samples at a time.
        const __m128d stepPair = _mm_set1_pd (progressStep), onePair = _mm_set1_pd (1.0);
        const __m128 scale = _mm_set1_ps ((float) GrainWindowTable::lastPoint);
        __m128d ages01 = _mm_setr_pd (age0, age0 + 1.0), ages23 = _mm_setr_pd (age0 + 2.0, age0 + 3.0);
        const __m128d four = _mm_set1_pd (4.0);

        for (; j < numSamples; j += 4)
        {
            const __m128 x01 = _mm_cvtpd_ps (_mm_min_pd (_mm_mul_pd (ages01, stepPair), onePair));
            const __m128 x23 = _mm_cvtpd_ps (_mm_min_pd (_mm_mul_pd (ages23, stepPair), onePair));
            _mm_store_si128 ((__m128i*) (point + j), _mm_cvttps_epi32 (_mm_mul_ps (_mm_movelh_ps (x01, x23), scale)));
            ages01 = _mm_add_pd (ages01, four);
            ages23 = _mm_add_pd (ages23, four);
        }
       #else
        for (; j < numSamples; ++j)
            point[j] = grainWindowPoint (age0 + (double) j, progressStep);
       #endif

        for (j = 0; j < numSamples; ++j)
            env[j] = window[point[j]];
    }

    const bool clearOfFades = age0 >= fades.in && n - (age0 + (double) numSamples) >= fades.out;

    if (! clearOfFades || releaseLevel >= 0.0f)
    {
        // Without a fade its term is held at 1 (smoothstep of 1 is exactly 1).
        const double inScale = fades.in > 0.0 ? 1.0 / fades.in : 0.0;
        const double inBias = fades.in > 0.0 ? 0.0 : 1.0;
        const double outScale = fades.out > 0.0 ? 1.0 / fades.out : 0.0;
        const double outBias = fades.out > 0.0 ? 0.0 : 1.0;

        for (int j = 0; j < numSamples; ++j)
        {
            const double a = age0 + (double) j;
            const float fadeIn = smoothstep ((float) (a * inScale + inBias));
            const float fadeOut = smoothstep ((float) (std::max (n - a - 1.0, 0.0) * outScale + outBias));
            env[j] *= std::min (fadeIn, fadeOut);
        }

        if (releaseLevel >= 0.0f)
        {
            const double ceilEnd = std::ceil (endAge);
            const float releaseStepF = (float) releaseStep;
            const float captured = releaseLevel;

            for (int j = 0; j < numSamples; ++j)
            {
                const float remaining = (float) std::max (ceilEnd - (age0 + (double) j) - 1.0, 0.0);
                env[j] = std::min (smoothstep (std::clamp (remaining * releaseStepF, 0.0f, 1.0f)) * captured, env[j]);
            }
        }
    }
}

namespace
{
   #if NALVO_GRAIN_SSE
    // Four samples read at p0 .. p3 and mixed with their gains and envelope: the four contiguous
    // taps of each sample are one load, transposed so that each lane holds one sample. The cubic
    // is the same Catmull-Rom polynomial as the scalar read, as four tap weights shared by both
    // channels (equal to within rounding).
    inline void mixFour (const float* dataLeft, const float* dataRight, double p0, double p1, double p2, double p3,
                         __m128 gl, __m128 gr, const float* env, float* left, float* right) noexcept
    {
        const __m128 half = _mm_set1_ps (0.5f), oneHalf = _mm_set1_ps (1.5f);
        const __m128 twoHalf = _mm_set1_ps (2.5f), one = _mm_set1_ps (1.0f);

        const int i0 = (int) p0, i1 = (int) p1, i2 = (int) p2, i3 = (int) p3;   // p >= 1: truncation is floor
        const __m128d f01 = _mm_sub_pd (_mm_setr_pd (p0, p1), _mm_setr_pd ((double) i0, (double) i1));
        const __m128d f23 = _mm_sub_pd (_mm_setr_pd (p2, p3), _mm_setr_pd ((double) i2, (double) i3));
        const __m128 t = _mm_movelh_ps (_mm_cvtpd_ps (f01), _mm_cvtpd_ps (f23));

        // Tap weights: a -t/2 + t^2 - t^3/2, b 1 - 5t^2/2 + 3t^3/2, d (t^3 - t^2)/2, c the rest of 1.
        const __m128 t2 = _mm_mul_ps (t, t), t3 = _mm_mul_ps (t2, t);
        const __m128 wa = _mm_sub_ps (t2, _mm_mul_ps (half, _mm_add_ps (t, t3)));
        const __m128 wb = _mm_add_ps (one, _mm_mul_ps (t2, _mm_sub_ps (_mm_mul_ps (oneHalf, t), twoHalf)));
        const __m128 wd = _mm_mul_ps (half, _mm_sub_ps (t3, t2));
        const __m128 wc = _mm_sub_ps (_mm_sub_ps (_mm_sub_ps (one, wa), wb), wd);

        const auto weighted = [&] (const float* data) noexcept
        {
            __m128 a = _mm_loadu_ps (data + i0 - 1), b = _mm_loadu_ps (data + i1 - 1);
            __m128 c = _mm_loadu_ps (data + i2 - 1), d = _mm_loadu_ps (data + i3 - 1);
            _MM_TRANSPOSE4_PS (a, b, c, d);
            return _mm_add_ps (_mm_add_ps (_mm_mul_ps (a, wa), _mm_mul_ps (b, wb)),
                               _mm_add_ps (_mm_mul_ps (c, wc), _mm_mul_ps (d, wd)));
        };

        const __m128 l = weighted (dataLeft);
        const __m128 r = weighted (dataRight);
        const __m128 e = _mm_loadu_ps (env);
        _mm_storeu_ps (left, _mm_add_ps (_mm_loadu_ps (left), _mm_mul_ps (_mm_mul_ps (l, e), gl)));
        _mm_storeu_ps (right, _mm_add_ps (_mm_loadu_ps (right), _mm_mul_ps (_mm_mul_ps (r, e), gr)));
    }
   #endif

    // The read and mix of a steady run from position p; returns the position after it. Ramped:
    // steps and gains hold one value per sample, else one for the whole run.
    template <bool ramped>
    double mixSteady (const float* dataLeft, const float* dataRight, double p, const double* steps,
                      const float* gainsLeft, const float* gainsRight, const float* env,
                      float* left, float* right, int numSamples) noexcept
    {
        int j = 0;

       #if NALVO_GRAIN_SSE
        const __m128 heldLeft = _mm_set1_ps (gainsLeft[0]), heldRight = _mm_set1_ps (gainsRight[0]);

        for (; j + 4 <= numSamples; j += 4)
        {
            const double p0 = p;
            const double p1 = p0 + steps[ramped ? j : 0];
            const double p2 = p1 + steps[ramped ? j + 1 : 0];
            const double p3 = p2 + steps[ramped ? j + 2 : 0];
            p = p3 + steps[ramped ? j + 3 : 0];

            mixFour (dataLeft, dataRight, p0, p1, p2, p3, ramped ? _mm_loadu_ps (gainsLeft + j) : heldLeft,
                     ramped ? _mm_loadu_ps (gainsRight + j) : heldRight, env + j, left + j, right + j);
        }
       #endif

        for (; j < numSamples; ++j)
        {
            const int k = ramped ? j : 0;
            const int i = (int) p;   // p >= 1 here, so truncation is floor
            const float t = (float) (p - (double) i);
            left[j] += interpolateInterior (dataLeft, i, t) * env[j] * gainsLeft[k];
            right[j] += interpolateInterior (dataRight, i, t) * env[j] * gainsRight[k];
            p += steps[k];
        }

        return p;
    }
} // namespace

namespace
{
    // Whether the positions the plain advance reaches by adding step to p, numSamples times, are
    // p + k * stride, each exact. Within one binade every sum is rounded to the same grid u: when
    // p lies on it and step is not halfway between two multiples of u, each sum adds step rounded
    // to u. That holds while no position leaves the binade. p >= 1.
    inline bool exactStride (double p, double step, int numSamples, double& stride) noexcept
    {
        // The binade from the exponent bits (p is normal and positive), and its grid u.
        constexpr std::uint64_t exponentMask = 0x7ff0000000000000ull;
        const std::uint64_t e = std::bit_cast<std::uint64_t> (p) & exponentMask;
        const double u = std::bit_cast<double> (e - (52ull << 52));
        const double q = step / u;
        const double whole = std::nearbyint (q);

        if (std::abs (q - whole) == 0.5)
            return false;

        // n * stride is a whole number of u: exact below 2^53 of them.
        const double n = (double) numSamples;

        if (! (std::abs (whole) * n < 0x1.0p53))
            return false;

        const double r = whole * u;
        const double last = p + n * r;

        if ((std::bit_cast<std::uint64_t> (last) & exponentMask) != e || (step < 0.0 && last == std::bit_cast<double> (e)))
            return false;

        stride = r;
        return true;
    }
} // namespace

#if NALVO_GRAIN_AVX2
namespace
{
    // The four contiguous taps of samples k and k + 4 share a register; after the transpose
    // within each 128-bit half, each register holds one tap of all eight samples.
    [[gnu::always_inline]] NALVO_AVX2_TARGET inline __m256 loadPair (const float* lo, const float* hi) noexcept
    {
        return _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (lo)), _mm_loadu_ps (hi), 1);
    }

    // The weights of the taps a, b and d; c's is what they leave of 1, so the sum is
    // c + wa (a - c) + wb (b - c) + wd (d - c), with fewer products than four weighted taps.
    [[gnu::always_inline]] NALVO_AVX2_TARGET inline __m256 interpolateEight (const float* data, const std::int32_t* index, __m256 wa,
                                                      __m256 wb, __m256 wd) noexcept
    {
        const __m256 r0 = loadPair (data + index[0] - 1, data + index[4] - 1);
        const __m256 r1 = loadPair (data + index[1] - 1, data + index[5] - 1);
        const __m256 r2 = loadPair (data + index[2] - 1, data + index[6] - 1);
        const __m256 r3 = loadPair (data + index[3] - 1, data + index[7] - 1);
        const __m256 t0 = _mm256_unpacklo_ps (r0, r1), t1 = _mm256_unpackhi_ps (r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps (r2, r3), t3 = _mm256_unpackhi_ps (r2, r3);
        const __m256 a = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (1, 0, 1, 0));
        const __m256 b = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (3, 2, 3, 2));
        const __m256 c = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (1, 0, 1, 0));
        const __m256 d = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (3, 2, 3, 2));
        return _mm256_fmadd_ps (_mm256_sub_ps (a, c), wa,
                                _mm256_fmadd_ps (_mm256_sub_ps (b, c), wb, _mm256_fmadd_ps (_mm256_sub_ps (d, c), wd, c)));
    }

    // Fixed-point positions: frames in the high 32 bits, the fraction in the low 32.
    constexpr double fixedOne = 4294967296.0;

    // Samples between anchorings of the fixed-point position on the exact p + k * step: its
    // error stays below 2^-33 frames per sample since (under 3e-8 frames), less than the float
    // rounding of the fraction itself near 1.
    constexpr int fixedAnchor = 256;

    // Where mixSteadyAvx2 finds each sample's envelope: in env, or at its window point, read by
    // one load and a permute while the points advance by less than one a sample, else gathered.
    enum class SteadyEnvelope { given, slowWindow, window };

    // The envelope of eight samples of ages ages and ages + 4: from env, or the window points
    // computed as grainWindowPoint computes them.
    template <SteadyEnvelope envelope>
    [[gnu::always_inline]] NALVO_AVX2_TARGET inline __m256 envelopeEight (const float* env, const float* window, __m256d ages, __m256d progress) noexcept
    {
        if constexpr (envelope == SteadyEnvelope::given)
        {
            return _mm256_loadu_ps (env);
        }
        else
        {
            // The conversion to float keeps order and 1 exact, so the min may follow it.
            const __m128 x0 = _mm256_cvtpd_ps (_mm256_mul_pd (ages, progress));
            const __m128 x1 = _mm256_cvtpd_ps (_mm256_mul_pd (_mm256_add_pd (ages, _mm256_set1_pd (4.0)), progress));
            const __m256 x = _mm256_min_ps (_mm256_insertf128_ps (_mm256_castps128_ps256 (x0), x1, 1), _mm256_set1_ps (1.0f));
            const __m256i points = _mm256_cvttps_epi32 (_mm256_mul_ps (x, _mm256_set1_ps ((float) GrainWindowTable::lastPoint)));

            if constexpr (envelope == SteadyEnvelope::slowWindow)
            {
                // The points of eight samples lie within eight of the first: one load, one permute.
                const int first = _mm256_cvtsi256_si32 (points);
                return _mm256_permutevar8x32_ps (_mm256_loadu_ps (window + first), _mm256_sub_epi32 (points, _mm256_set1_epi32 (first)));
            }
            else
            {
                return _mm256_i32gather_ps (window, points, 4);
            }
        }
    }

    // Tap weights from t/2, t^2 and t^3/2, with few products (the multiplier ports are the
    // busiest): a t^2 - t/2 - t^3/2, b 1 - 5t^2/2 + 3t^3/2, d t^3/2 - t^2/2, c the rest of 1.
    [[gnu::always_inline]] NALVO_AVX2_TARGET inline void cubicWeights (__m256 t, __m256& wa, __m256& wb, __m256& wd) noexcept
    {
        const __m256 half = _mm256_set1_ps (0.5f);
        const __m256 h = _mm256_mul_ps (half, t), t2 = _mm256_mul_ps (t, t);
        const __m256 h3 = _mm256_mul_ps (h, t2);
        wa = _mm256_sub_ps (_mm256_sub_ps (t2, h), h3);
        wb = _mm256_fmadd_ps (_mm256_set1_ps (3.0f), h3, _mm256_fnmadd_ps (_mm256_set1_ps (2.5f), t2, _mm256_set1_ps (1.0f)));
        wd = _mm256_fnmadd_ps (half, t2, h3);
    }

    // The steady mix of a run with one step and one pair of gains, eight samples at a time. Each
    // position is p + k * step (the scalar path sums the steps), in fixed point to within 3e-8
    // frames, and the window points, when window is given, are computed the way steadyEnvelope
    // computes them, so the result equals the scalar one to within float rounding. Otherwise env
    // holds the envelope. The tap indices come from integer registers, so that the loads do not
    // wait for vector conversions.
    template <SteadyEnvelope envelope>
    NALVO_AVX2_TARGET void mixSteadyAvx2 (const float* dataLeft, const float* dataRight, double p, double step,
                                          float gainLeft, float gainRight, const float* env, const float* window,
                                          double age0, double progressStep, float* left, float* right,
                                          int numSamples) noexcept
    {
        // Ages are whole numbers of samples: their running sums are exact.
        const __m256d progress = _mm256_set1_pd (progressStep), eight = _mm256_set1_pd (8.0);
        const __m256 one = _mm256_set1_ps (1.0f);
        const __m256i exponentOne = _mm256_set1_epi32 (0x3f800000);
        const __m256 heldLeft = _mm256_set1_ps (gainLeft), heldRight = _mm256_set1_ps (gainRight);
        __m256d ages = _mm256_add_pd (_mm256_set1_pd (age0), _mm256_setr_pd (0.0, 1.0, 2.0, 3.0));
        const std::int64_t fixedStep = _mm_cvtsd_si64 (_mm_set_sd (step * fixedOne));
        const __m256i eightSteps = _mm256_set1_epi64x (8 * fixedStep);
        // Samples 0, 1, 4, 5 and 2, 3, 6, 7: one shuffle of the two puts their fractions in order.
        const __m256i lowSteps = _mm256_setr_epi64x (0, fixedStep, 4 * fixedStep, 5 * fixedStep);
        const __m256i highSteps = _mm256_setr_epi64x (2 * fixedStep, 3 * fixedStep, 6 * fixedStep, 7 * fixedStep);
        std::int64_t q = 0;
        __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
        alignas (32) std::int32_t index[8];
        int j = 0;

        for (; j + 8 <= numSamples; j += 8)
        {
            if (j % fixedAnchor == 0)
            {
                q = _mm_cvtsd_si64 (_mm_set_sd ((p + (double) j * step) * fixedOne));   // p < 2^31: the frames fit 32 bits
                low = _mm256_add_epi64 (_mm256_set1_epi64x (q), lowSteps);
                high = _mm256_add_epi64 (_mm256_set1_epi64x (q), highSteps);
            }

            for (int k = 0; k < 8; ++k)
                index[k] = (std::int32_t) ((q + k * fixedStep) >> 32);   // p >= 1: the floor

            const __m256i fraction = _mm256_castps_si256 (_mm256_shuffle_ps (_mm256_castsi256_ps (low), _mm256_castsi256_ps (high),
                                                                             _MM_SHUFFLE (2, 0, 2, 0)));
            // t from the top 23 bits of the fraction: 1 + t as a float, less 1.
            const __m256 t = _mm256_sub_ps (_mm256_castsi256_ps (_mm256_or_si256 (_mm256_srli_epi32 (fraction, 9), exponentOne)), one);
            q += 8 * fixedStep;
            low = _mm256_add_epi64 (low, eightSteps);
            high = _mm256_add_epi64 (high, eightSteps);

            __m256 wa, wb, wd;
            cubicWeights (t, wa, wb, wd);
            const __m256 e = envelopeEight<envelope> (env + j, window, ages, progress);
            const __m256 l = interpolateEight (dataLeft, index, wa, wb, wd);
            const __m256 r = interpolateEight (dataRight, index, wa, wb, wd);
            _mm256_storeu_ps (left + j, _mm256_fmadd_ps (l, _mm256_mul_ps (e, heldLeft), _mm256_loadu_ps (left + j)));
            _mm256_storeu_ps (right + j, _mm256_fmadd_ps (r, _mm256_mul_ps (e, heldRight), _mm256_loadu_ps (right + j)));
            ages = _mm256_add_pd (ages, eight);
        }

        for (; j < numSamples; ++j)
        {
            const double position = p + (double) j * step;
            const int i = (int) position;   // p >= 1 here, so truncation is floor
            const float t = (float) (position - (double) i);
            float e = 0.0f;

            if (window != nullptr)
                e = window[grainWindowPoint (age0 + (double) j, progressStep)];
            else
            {
                e = env[j];
            }

            left[j] += interpolateInterior (dataLeft, i, t) * e * gainLeft;
            right[j] += interpolateInterior (dataRight, i, t) * e * gainRight;
        }
    }

    // mixLoop eight samples at a time. The taps are weighted as in mixSteadyAvx2 (the same
    // polynomial as the scalar read, to within rounding).
    NALVO_AVX2_TARGET inline __m256 smoothstepEight (__m256 x) noexcept
    {
        x = _mm256_min_ps (_mm256_max_ps (x, _mm256_setzero_ps()), _mm256_set1_ps (1.0f));
        return _mm256_mul_ps (_mm256_mul_ps (x, x), _mm256_sub_ps (_mm256_set1_ps (3.0f), _mm256_add_ps (x, x)));
    }

    [[gnu::always_inline]] NALVO_AVX2_TARGET inline __m256 toFloats (__m256d lo, __m256d hi) noexcept
    {
        return _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm256_cvtpd_ps (lo)), _mm256_cvtpd_ps (hi), 1);
    }

    NALVO_AVX2_TARGET inline void readEight (const LoopFrames& frames, const LoopEdges& edges, __m256d p0, __m256d p1,
                                             __m256& left, __m256& right) noexcept
    {
        const __m256d lo = _mm256_set1_pd (edges.first), hi = _mm256_set1_pd (edges.last);
        p0 = _mm256_min_pd (_mm256_max_pd (p0, lo), hi);
        p1 = _mm256_min_pd (_mm256_max_pd (p1, lo), hi);
        const __m256d f0 = _mm256_floor_pd (p0), f1 = _mm256_floor_pd (p1);
        const __m256 t = toFloats (_mm256_sub_pd (p0, f0), _mm256_sub_pd (p1, f1));

        // interpolateEight reads from index - 1, the copy's place of tap i - 1 is i - first.
        alignas (32) std::int32_t index[8];
        const __m128i shift = _mm_set1_epi32 (frames.first - 1);
        _mm_store_si128 ((__m128i*) index, _mm_sub_epi32 (_mm256_cvttpd_epi32 (f0), shift));
        _mm_store_si128 ((__m128i*) (index + 4), _mm_sub_epi32 (_mm256_cvttpd_epi32 (f1), shift));

        const __m256 half = _mm256_set1_ps (0.5f), one = _mm256_set1_ps (1.0f);
        const __m256 t2 = _mm256_mul_ps (t, t), t3 = _mm256_mul_ps (t2, t);
        const __m256 wa = _mm256_fnmadd_ps (half, _mm256_add_ps (t, t3), t2);
        const __m256 wb = _mm256_fmadd_ps (t2, _mm256_fmsub_ps (_mm256_set1_ps (1.5f), t, _mm256_set1_ps (2.5f)), one);
        const __m256 wd = _mm256_mul_ps (half, _mm256_sub_ps (t3, t2));
        left = interpolateEight (frames.left, index, wa, wb, wd);
        right = interpolateEight (frames.right, index, wa, wb, wd);
    }

    NALVO_AVX2_TARGET void mixLoopAvx2 (const LoopFrames& frames, const LoopEdges& edges, const double* positions,
                                        const float* env, float gainLeft, float gainRight, float* left, float* right,
                                        int numSamples) noexcept
    {
        const __m256d start = _mm256_set1_pd (edges.start), end = _mm256_set1_pd (edges.end);
        const __m256d crossfade = _mm256_set1_pd (edges.crossfade);
        const __m256d perCrossfade = _mm256_set1_pd (1.0 / edges.crossfade);
        const __m256d beforeBlend = _mm256_set1_pd (edges.length - edges.crossfade);
        const __m256 gl = _mm256_set1_ps (gainLeft), gr = _mm256_set1_ps (gainRight);

        for (int j = 0; j < numSamples; j += 8)
        {
            const int count = std::min (8, numSamples - j);
            alignas (32) double p[8];
            alignas (32) float e[8] {};

            for (int k = 0; k < 8; ++k)
                p[k] = positions[j + std::min (k, count - 1)];

            for (int k = 0; k < count; ++k)
                e[k] = env[j + k];

            const __m256d p0 = _mm256_load_pd (p), p1 = _mm256_load_pd (p + 4);
            __m256 l, r;
            readEight (frames, edges, p0, p1, l, r);

            if (edges.blend != LoopEdges::none)
            {
                const __m256d d0 = _mm256_sub_pd (p0, start), d1 = _mm256_sub_pd (p1, start);

                if (edges.blend == LoopEdges::pingPong)
                {
                    const __m256d zero = _mm256_setzero_pd();
                    const __m256d x0 = _mm256_mul_pd (_mm256_max_pd (_mm256_min_pd (_mm256_sub_pd (end, p0), d0), zero), perCrossfade);
                    const __m256d x1 = _mm256_mul_pd (_mm256_max_pd (_mm256_min_pd (_mm256_sub_pd (end, p1), d1), zero), perCrossfade);
                    const __m256 w = smoothstepEight (toFloats (x0, x1));
                    l = _mm256_mul_ps (l, w);
                    r = _mm256_mul_ps (r, w);
                }
                else
                {
                    __m256d x0, x1, q0, q1;

                    if (edges.blend == LoopEdges::wrapForward)
                    {
                        const __m256d u0 = _mm256_sub_pd (d0, beforeBlend), u1 = _mm256_sub_pd (d1, beforeBlend);
                        x0 = _mm256_mul_pd (u0, perCrossfade);
                        x1 = _mm256_mul_pd (u1, perCrossfade);
                        q0 = _mm256_add_pd (start, u0);
                        q1 = _mm256_add_pd (start, u1);
                    }
                    else
                    {
                        const __m256d v0 = _mm256_sub_pd (crossfade, d0), v1 = _mm256_sub_pd (crossfade, d1);
                        x0 = _mm256_mul_pd (v0, perCrossfade);
                        x1 = _mm256_mul_pd (v1, perCrossfade);
                        q0 = _mm256_sub_pd (end, v0);
                        q1 = _mm256_sub_pd (end, v1);
                    }

                    const __m256 w = smoothstepEight (toFloats (x0, x1));

                    if (_mm256_movemask_ps (_mm256_cmp_ps (w, _mm256_setzero_ps(), _CMP_GT_OQ)) != 0)
                    {
                        __m256 ol, orr;
                        readEight (frames, edges, q0, q1, ol, orr);
                        l = _mm256_fmadd_ps (_mm256_sub_ps (ol, l), w, l);
                        r = _mm256_fmadd_ps (_mm256_sub_ps (orr, r), w, r);
                    }
                }
            }

            const __m256 envelope = _mm256_load_ps (e);
            const __m256 ml = _mm256_mul_ps (_mm256_mul_ps (l, envelope), gl);
            const __m256 mr = _mm256_mul_ps (_mm256_mul_ps (r, envelope), gr);

            if (count == 8)
            {
                _mm256_storeu_ps (left + j, _mm256_add_ps (_mm256_loadu_ps (left + j), ml));
                _mm256_storeu_ps (right + j, _mm256_add_ps (_mm256_loadu_ps (right + j), mr));
                continue;
            }

            alignas (32) float ls[8], rs[8];
            _mm256_store_ps (ls, ml);
            _mm256_store_ps (rs, mr);

            for (int k = 0; k < count; ++k)
            {
                left[j + k] += ls[k];
                right[j + k] += rs[k];
            }
        }
    }
} // namespace
#endif

namespace
{
    GrainVoice::MixPath fastestMixPath() noexcept
    {
       #if NALVO_GRAIN_AVX2
        if (cpuRunsAvx2Fma())
            return GrainVoice::MixPath::avx2;
       #endif
        return GrainVoice::MixPath::sse2;
    }

    GrainVoice::MixPath selectedMixPath = fastestMixPath();
} // namespace

bool GrainVoice::mixPathAvailable (MixPath path) noexcept
{
    return path == MixPath::sse2 || (path == MixPath::avx2 && fastestMixPath() == MixPath::avx2);
}

GrainVoice::MixPath GrainVoice::getMixPath() noexcept { return selectedMixPath; }

void GrainVoice::setMixPath (MixPath path) noexcept
{
    if (mixPathAvailable (path))
        selectedMixPath = path;
}

#if NALVO_GRAIN_SSE
namespace
{
    void mixShortLoop (const LoopFrames& frames, const LoopEdges& edges, const double* positions, const float* env,
                       float gainLeft, float gainRight, float* left, float* right, int numSamples) noexcept
    {
       #if NALVO_GRAIN_AVX2
        if (selectedMixPath == GrainVoice::MixPath::avx2)
            return mixLoopAvx2 (frames, edges, positions, env, gainLeft, gainRight, left, right, numSamples);
       #endif
        mixLoop (frames, edges, positions, env, gainLeft, gainRight, left, right, numSamples);
    }
} // namespace
#endif

void GrainVoice::renderSteady (float* left, float* right, int numSamples, const GrainWindowTable& table,
                               const GrainFades& fades) noexcept
{
    jassert (numSamples > 0);

    // A run whose envelope is the window alone reads it from the table's runs when they hold
    // it (runs shorter than a vector group compute it: the per-sample steps stay the plain ones).
    const double n = nominalLength > 1.0 ? nominalLength : 1.0;
    const bool windowOnly = envelopeIsWindow (numSamples, fades);
    const int shape = std::clamp (windowShape, 0, GrainWindowTable::numShapes - 1);
    const float* cached = windowOnly && table.runs != nullptr && numSamples >= 8
                              ? table.runs->find (table.shape (shape), shape, 1.0 / n, age, numSamples)
                              : nullptr;

    // Only a run whose envelope is the window alone goes through the vector mix in one pass;
    // any other takes passes that fit the envelope scratch.
    const bool onePass = numSamples <= maxSteadyRun || cached != nullptr || (selectedMixPath == MixPath::avx2 && windowOnly);

    if (! onePass)
    {
        for (int done = 0; done < numSamples;)
        {
            const int part = std::min (numSamples - done, maxSteadyRun);
            renderSteady (left + done, right + done, part, table, fades);
            done += part;
        }

        return;
    }

    const auto& buffer = material->buffer;
    const float* dataLeft = buffer.getReadPointer (0);
    const float* dataRight = buffer.getReadPointer (std::min (1, buffer.getNumChannels() - 1));
    const double step = (double) direction * rate;
    const float gainLeft = panLeftGain;
    const float gainRight = panRightGain;

   #if NALVO_GRAIN_AVX2
    if (selectedMixPath == MixPath::avx2)
    {
        alignas (32) float scratch[maxSteadyRun];
        const float* env = cached != nullptr ? cached : scratch;
        const float* window = nullptr;

        if (windowOnly && cached == nullptr)
            window = table.shape (shape);
        else if (! windowOnly)
            steadyEnvelope (scratch, numSamples, table, fades);

        double stride = step;
        const bool exact = exactStride (readPosition, step, numSamples, stride);
        // Points never fall and, below one point per sample, rise by at most 7 over eight samples
        // (0.99 leaves room for the float rounding of x).
        const auto mix = window == nullptr ? mixSteadyAvx2<SteadyEnvelope::given>
                       : (1.0 / n) * (double) GrainWindowTable::lastPoint <= 0.99 ? mixSteadyAvx2<SteadyEnvelope::slowWindow>
                                                                                 : mixSteadyAvx2<SteadyEnvelope::window>;
        mix (dataLeft, dataRight, readPosition, stride, gainLeft, gainRight, env, window, age, 1.0 / n, left, right, numSamples);

        if (exact)
        {
            readPosition += (double) numSamples * stride;
        }
        else
        {
            // The position is the sum of the steps, as the plain advance makes it.
            double p = readPosition;

            for (int j = 0; j < numSamples; ++j)
                p += step;

            readPosition = p;
        }
        age += (double) numSamples;
        progress = progressAt (age);
        return;
    }
   #endif

    alignas (16) float scratch[maxSteadyRun];

    if (cached == nullptr)
        steadyEnvelope (scratch, numSamples, table, fades);

    readPosition = mixSteady<false> (dataLeft, dataRight, readPosition, &step, &gainLeft, &gainRight,
                                     cached != nullptr ? cached : scratch, left, right, numSamples);
    age += (double) numSamples;
    progress = progressAt (age);
}

//==============================================================================
GrainRunResult GrainVoice::renderRun (float* left, float* right, int numSamples,
                                      const GrainWindowTable& table, const bool* audibleLayers) noexcept
{
    jassert (numSamples > 0);

    alignas (16) double steps[modulationInterval];
    alignas (16) float gainsLeft[modulationInterval];
    alignas (16) float gainsRight[modulationInterval];

    GrainRunResult result;
    bool stepped = true;   // the modulation of sample i is the one it plays with
    int i = 0;
    IntervalZone zone;   // prepared at the first ramped run

    for (;;)
    {
        if (! stepped)
        {
            // The later samples of the engine's step: stop where the sources are evaluated again.
            if (i == numSamples || wrapCount != wrapsSeen || (std::int64_t) age % modulationInterval == 0)
            {
                result = { i, false };
                break;
            }

            if (hasEnded())
            {
                result = { i + 1, true };
                break;
            }

            stepModulation();
        }

        captureRelease (table);

        if (const int run = planRampedRun (numSamples - i, audibleLayers, steps, gainsLeft, gainsRight, stepped); run > 0)
        {
            if (zone.state == 0)
            {
                prepareRampedZone (zone, table);
                zone.state = 1;
            }

            renderRamped (left + i, right + i, run, table, zone, steps, gainsLeft, gainsRight);
            i += run;

            if (age >= endAge)
            {
                result = { i, true };
                break;
            }

            continue;
        }

        if (! renderEdgeSample (left[i], right[i], table, audibleLayers))
        {
            result = { i + 1, true };
            break;
        }

        ++i;
        stepped = false;
    }

    runEnds = result.ended;
    return result;
}

inline bool GrainVoice::wholeRunFits (int numSamples, double lo, double hi, double* steps, double& ratio,
                                      std::int32_t& rateLeft, double& currentRate) const noexcept
{
    // The read steps of numSamples samples without a test per sample. After the first, the steps
    // are monotone (a repeated sum, then one product), so the second and the last bound them; when
    // all head the grain's way, so do the positions, and the last position bounds them all. Kept
    // clear of the zone's edge by more than the rounding of the position sums, every sample then
    // passes planRampedRun's per-sample test, so the run is the one that loop would plan. On false
    // nothing but steps has been written.
    constexpr double largest = std::numeric_limits<double>::max();
    const double sign = (double) direction;
    const int rateSteps = std::clamp (rateLeft, 0, numSamples - 1);
    const double base = baseRate, rampStep = rateStep;   // locals: steps may not alias them
    double r = ratio;
    double p = readPosition;

    steps[0] = sign * currentRate;
    p += steps[0];
    int k = 1;

    for (; k <= rateSteps; ++k)
    {
        r += rampStep;
        const double step = sign * (base * r);
        steps[k] = step;
        p += step;
    }

    const double held = sign * (base * r);

    for (; k < numSamples; ++k)
    {
        steps[k] = held;
        p += held;
    }

    const double first = steps[0], second = steps[numSamples > 1 ? 1 : 0], last = steps[numSamples - 1];
    const double margin = (std::abs (lo) + std::abs (hi)) * 1.0e-15;
    const bool fits = direction > 0
                        ? (first >= 0.0 && first <= largest && second >= 0.0 && second <= largest
                           && last >= 0.0 && last <= largest && p <= hi - margin)
                        : (first <= 0.0 && first >= -largest && second <= 0.0 && second >= -largest
                           && last <= 0.0 && last >= -largest && p >= lo + margin);

    if (! fits)
        return false;

    if (numSamples > 1)
    {
        ratio = r;
        rateLeft -= rateSteps;
        currentRate = baseRate * r;
    }

    return true;
}

inline int GrainVoice::planRampedRun (int budget, const bool* audibleLayers, double* steps, float* gainsLeft,
                                      float* gainsRight, bool& nextStepped) noexcept
{
    // Steady samples from this one on (as steadyRunLength judges each of them), before the next
    // evaluation: their read steps and mix gains, with the ramps stepped from one to the next.
    // When a sample is not steady, its modulation is stepped already and nextStepped says so.
    nextStepped = true;

    if (! hasPlayableMaterial (audibleLayers) || (playStyle == 0 && pitchEvolves))
        return 0;

    const int untilEvaluation = modulationInterval - (int) ((std::int64_t) age % modulationInterval);
    const double limit = steadyLimit (std::min (budget, untilEvaluation));
    double lo = 0.0, hi = 0.0;

    if (! (limit >= 1.0) || ! steadyZone (lo, hi))
        return 0;

    // The read steps first: only the rate ramp moves the position, so it is stepped alone, on
    // locals, until a sample is no longer steady or the limit is reached. The limit counts
    // whole samples: the run stops once n reaches it.
    int maxRun = (int) limit;

    if ((double) maxRun < limit)
        ++maxRun;

    const double sign = (double) direction;
    double p = readPosition;
    double ratio = rateRatio, currentRate = rate;
    std::int32_t rateLeft = rateRampLeft;
    int n = 0;

    // steadyRunLength's judgement of each sample. From a position inside the zone, a forward
    // step only moves up, so the quick test needs only the room up to hi (backward, down to lo);
    // whatever it does not pass gets the full test.
    const auto steady = [&] (double step) noexcept
    {
        const double room = step >= 0.0 ? hi - p : p - lo;
        return (p >= lo && p <= hi) && std::isfinite (step) && ! (room < std::abs (step));
    };

    if (! (p >= lo && p <= hi))
        return 0;

    constexpr double largest = std::numeric_limits<double>::max();
    const bool forward = direction > 0;

    if (wholeRunFits (maxRun, lo, hi, steps, ratio, rateLeft, currentRate))
    {
        n = maxRun;
        nextStepped = false;
    }
    else for (;;)
    {
        const double step = sign * currentRate;
        const bool quick = forward ? (step >= 0.0 && step <= largest && hi - p >= step)
                                   : (step <= 0.0 && step >= -largest && p - lo >= -step);

        if (! quick && ! steady (step))
            break;

        steps[n] = step;
        p += step;

        if (++n == maxRun)
        {
            nextStepped = false;
            break;
        }

        if (rateLeft > 0)
        {
            --rateLeft;
            ratio += rateStep;
        }

        currentRate = baseRate * ratio;
    }

    if (n == 0)
        return 0;

    // Every written sample but the last is followed by one step of all the ramps; so is the last
    // when the sample after it was found unsteady (its modulation is then stepped already).
    const int rampSteps = nextStepped ? n : n - 1;
    rateRatio = ratio;
    rateRampLeft = rateLeft;

    if (rampSteps > 0)
        rate = currentRate;

    // Then the mix gains of the same samples, from the gain and pan ramps.
    struct
    {
        float gain, gainStep, level, velocity;
        float pan, panStep, panTarget, panLeft, panLeftStep, panLeftTarget;
        float panRight, panRightStep, panRightTarget, panLeftGain, panRightGain;
        std::int32_t gainRampLeft, panRampLeft;
    } r { gain, gainStep, level, velocity, pan, panStep, panTarget, panLeft, panLeftStep, panLeftTarget,
          panRight, panRightStep, panRightTarget, panLeftGain, panRightGain, gainRampLeft, panRampLeft };

    gainsLeft[0] = r.panLeftGain;
    gainsRight[0] = r.panRightGain;

    if (r.gainRampLeft >= rampSteps && r.panRampLeft >= 0 && (r.panRampLeft >= rampSteps || r.panRampLeft == 0))
    {
        // No ramp ends before the run's last step (the usual case right after an evaluation):
        // the steps of stepGainRamps without its per-sample checks, in the same order, so the
        // same values. A pan ramp may end in that last step, where it lands on its targets.
        const bool panMoves = r.panRampLeft > 0;
        const bool gainMoves = r.gainRampLeft > 0;
        const int panLands = panMoves && r.panRampLeft == rampSteps ? rampSteps - 1 : -1;
        float g = r.gain, pn = r.pan, pl = r.panLeft, pr = r.panRight, lv = r.level, gl = r.panLeftGain, gr = r.panRightGain;

        // Branch-free: a ramp that does not move adds -0, which leaves any value as it is. The
        // gains of step k belong to sample k + 1; when the run's last sample is stepped too (the
        // run then stopped short of 16), that step's gains go to index n, which it does not read.
        const float gainAdd = gainMoves ? r.gainStep : -0.0f;
        const float panAdd = panMoves ? r.panStep : -0.0f;
        const float leftAdd = panMoves ? r.panLeftStep : -0.0f;
        const float rightAdd = panMoves ? r.panRightStep : -0.0f;
        const float noteVelocity = r.velocity;
        const int beforeLanding = panLands >= 0 ? panLands : rampSteps;

        for (int k = 0; k < beforeLanding; ++k)
        {
            g += gainAdd;
            pn += panAdd;
            pl += leftAdd;
            pr += rightAdd;
            lv = noteVelocity * g;
            gl = lv * pl;
            gr = lv * pr;
            gainsLeft[k + 1] = gl;
            gainsRight[k + 1] = gr;
        }

        if (panLands >= 0)
        {
            // The last step, where the pan ramp lands on its targets.
            g += gainAdd;
            pn = r.panTarget;
            pl = r.panLeftTarget;
            pr = r.panRightTarget;
            lv = noteVelocity * g;
            gl = lv * pl;
            gr = lv * pr;
            gainsLeft[rampSteps] = gl;
            gainsRight[rampSteps] = gr;
        }

        if (gainMoves)
            r.gainRampLeft -= rampSteps;

        if (panMoves)
            r.panRampLeft -= rampSteps;

        if (rampSteps > 0)
        {
            r.gain = g;
            r.pan = pn;
            r.panLeft = pl;
            r.panRight = pr;
            r.level = lv;
            r.panLeftGain = gl;
            r.panRightGain = gr;
        }
    }
    else
    {
        for (int k = 0; k < n; ++k)
        {
            gainsLeft[k] = r.panLeftGain;
            gainsRight[k] = r.panRightGain;

            if (k < rampSteps)
                stepGainRamps (r);
        }
    }

    gain = r.gain;
    level = r.level;
    pan = r.pan;
    panLeft = r.panLeft;
    panRight = r.panRight;
    panLeftGain = r.panLeftGain;
    panRightGain = r.panRightGain;
    gainRampLeft = r.gainRampLeft;
    panRampLeft = r.panRampLeft;
    return n;
}

namespace
{
    // A steady interval's gain and pan ramps as its start holds them (see
    // GrainVoice::renderInterval): sample k steps the gain min (k, gainLimit) times and the pan
    // min (k, panLimit) times, and holds the pan's targets from k = landing on.
    struct IntervalRamps
    {
        float landing, panLimit, gainLimit, gain0, gainAdd, velocity;
        float left0, leftAdd, leftTarget, right0, rightAdd, rightTarget;
    };

    constexpr int intervalLength = GrainVoice::modulationInterval;

    // The samples of an interval up to the next evaluation worked out from the first: the ramps,
    // and the read positions, where sample k reads at p0 + k step + rampSums[rateSteps][k] stepRamp.
    struct IntervalPlan
    {
        double p0, step, stepRamp, end;   // end: the position after the run's last sample
        int length, rateSteps;
        float landing, panLimit, gainLimit;   // as in IntervalRamps
    };

    // rampSums[r][k]: how many rate steps the read steps of samples 0 .. k - 1 add up, when
    // sample i has stepped the rate min (i, r) times; k = 16 for the position after an interval.
    struct RampSums
    {
        double at[intervalLength][intervalLength + 1];
    };

    constexpr RampSums makeRampSums() noexcept
    {
        RampSums sums {};

        for (int r = 0; r < intervalLength; ++r)
            for (int k = 1; k <= intervalLength; ++k)
                sums.at[r][k] = sums.at[r][k - 1] + (double) std::min (k - 1, r);

        return sums;
    }

    constexpr RampSums rampSums = makeRampSums();

    // The interval's helpers are always inlined: each mix path compiles them for its own target
    // and rounds them its own way, whichever of its functions they sit in.

    // The first and the last read step of length samples whose rate ramps over rateSteps of them,
    // the step's ramp and the position after them.
    struct IntervalReads
    {
        double p0, first, last, stepRamp, end;
    };

    [[gnu::always_inline]] inline IntervalReads intervalReads (const GrainVoice& v, int length, int rateSteps) noexcept
    {
        const double sign = (double) v.direction;
        const double base = v.baseRate, ratio0 = v.rateRatio, ratioStep = v.rateStep;
        IntervalReads reads;
        reads.p0 = v.readPosition;
        reads.first = sign * v.rate;
        reads.last = sign * (base * (ratio0 + (double) rateSteps * ratioStep));
        reads.stepRamp = rateSteps > 0 ? sign * (base * ratioStep) : 0.0;
        reads.end = reads.p0 + (double) length * reads.first + reads.stepRamp * rampSums.at[rateSteps][length];
        return reads;
    }

    // The plan of reads that fit.
    [[gnu::always_inline]] inline void fillPlan (const GrainVoice& v, const IntervalReads& reads, int length, int rateSteps,
                                                 IntervalPlan& plan) noexcept
    {
        // A pan ramp lands in the sample that takes its last step; one that does not move never does.
        plan.panLimit = (float) std::max (v.panRampLeft, 0);
        plan.landing = v.panRampLeft > 0 ? plan.panLimit : (float) intervalLength;
        plan.gainLimit = (float) std::max (v.gainRampLeft, 0);
        plan.length = length;
        plan.p0 = reads.p0;
        plan.step = reads.first;
        plan.stepRamp = reads.stepRamp;
        plan.end = reads.end;
        plan.rateSteps = rateSteps;
    }

    // The plan of length samples of a steady interval from the voice's ramps, as
    // GrainVoice::renderInterval describes it; false when a read may leave lo..hi or a read step
    // does not head the grain's way. The steps are linear in k up to the rate ramp's end, then
    // held, so the first and the last bound them all, and the last position bounds the reads; it
    // is checked with room far beyond the rounding of the closed form.
    [[gnu::always_inline]] inline bool planInterval (const GrainVoice& v, double lo, double hi, int length, IntervalPlan& plan) noexcept
    {
        // The rate is the one the ramps left (stepModulation sets it so): sample 0 reads with it.
        if (! (v.readPosition >= lo && v.readPosition <= hi) || v.rate != v.baseRate * v.rateRatio)
            return false;

        const int rateSteps = std::clamp (v.rateRampLeft, 0, length - 1);
        const auto reads = intervalReads (v, length, rateSteps);
        constexpr double largest = std::numeric_limits<double>::max();
        const double margin = (std::abs (lo) + std::abs (hi)) * 1.0e-12;
        const double first = reads.first, last = reads.last, end = reads.end;
        const bool fits = v.direction > 0 ? (first >= 0.0 && first <= largest && last >= 0.0 && last <= largest && end <= hi - margin)
                                          : (first <= 0.0 && first >= -largest && last <= 0.0 && last >= -largest && end >= lo + margin);

        if (! fits)
            return false;

        fillPlan (v, reads, length, rateSteps, plan);
        return true;
    }

   #if NALVO_GRAIN_AVX2
    // planInterval of a whole interval whose rate ramps over all of it, with its checks of the
    // read position and steps against the zone's bounds in one go.
    template <typename Zone>
    NALVO_AVX2_TARGET __attribute__ ((always_inline)) inline bool planWholeInterval (const GrainVoice& v, const Zone& z, IntervalPlan& plan) noexcept
    {
        constexpr int n = intervalLength, rateSteps = n - 1;
        const auto reads = intervalReads (v, n, rateSteps);
        const __m256d values = _mm256_setr_pd (reads.p0, reads.first, reads.last, reads.end);
        const __m256d inside = _mm256_and_pd (_mm256_cmp_pd (values, _mm256_loadu_pd (z.fitLow.data()), _CMP_GE_OQ),
                                              _mm256_cmp_pd (values, _mm256_loadu_pd (z.fitHigh.data()), _CMP_LE_OQ));

        if (_mm256_movemask_pd (inside) != 0xf || v.rate != v.baseRate * v.rateRatio)
            return false;

        fillPlan (v, reads, n, rateSteps, plan);
        return true;
    }
   #endif

    // The voice after a planned run: its ramps as the run's last sample plays them, read
    // position, age and progress.
    [[gnu::always_inline]] inline void finishInterval (GrainVoice& v, const IntervalPlan& plan, double position, int length) noexcept
    {
        // The step counts from the plan's limits, whole numbers in floats: integer min and max
        // here would be moved into vector registers and back through memory, which stalls.
        const auto lastStep = (float) (length - 1);
        const float gainSteps = std::min (plan.gainLimit, lastStep);
        const float panSteps = std::min (plan.panLimit, lastStep);

        if (plan.rateSteps > 0)
        {
            v.rateRatio += (double) plan.rateSteps * v.rateStep;
            v.rateRampLeft -= plan.rateSteps;
            v.rate = v.baseRate * v.rateRatio;
        }

        if (gainSteps > 0.0f)
        {
            v.gain += gainSteps * v.gainStep;
            v.gainRampLeft -= (int) gainSteps;
        }

        if (panSteps > 0.0f)
        {
            const bool lands = plan.landing <= lastStep;
            v.pan = lands ? v.panTarget : v.pan + panSteps * v.panStep;
            v.panLeft = lands ? v.panLeftTarget : v.panLeft + panSteps * v.panLeftStep;
            v.panRight = lands ? v.panRightTarget : v.panRight + panSteps * v.panRightStep;
            v.panRampLeft -= (int) panSteps;
        }

        v.level = v.velocity * v.gain;
        v.panLeftGain = v.level * v.panLeft;
        v.panRightGain = v.level * v.panRight;
        v.readPosition = position;
        v.age += (double) length;
        v.progress = v.progressAt (v.age);
    }

    // The mix gains of each sample of the interval, from IntervalRamps.
    void intervalRamps (const IntervalRamps& r, float* gainsLeft, float* gainsRight) noexcept
    {
       #if NALVO_GRAIN_SSE
        const __m128 landings = _mm_set1_ps (r.landing), panLimits = _mm_set1_ps (r.panLimit), gainLimits = _mm_set1_ps (r.gainLimit);
        const __m128 gains = _mm_set1_ps (r.gain0), gainAdds = _mm_set1_ps (r.gainAdd), velocities = _mm_set1_ps (r.velocity);
        const __m128 lefts = _mm_set1_ps (r.left0), leftAdds = _mm_set1_ps (r.leftAdd), leftTargets = _mm_set1_ps (r.leftTarget);
        const __m128 rights = _mm_set1_ps (r.right0), rightAdds = _mm_set1_ps (r.rightAdd), rightTargets = _mm_set1_ps (r.rightTarget);
        const __m128 four = _mm_set1_ps (4.0f);
        const auto select = [] (__m128 mask, __m128 a, __m128 b) noexcept
        {
            return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b));
        };
        __m128 ks = _mm_setr_ps (0.0f, 1.0f, 2.0f, 3.0f);

        for (int k = 0; k < intervalLength; k += 4)
        {
            const __m128 landed = _mm_cmpge_ps (ks, landings);
            const __m128 panSteps = _mm_min_ps (ks, panLimits);
            const __m128 pl = select (landed, leftTargets, _mm_add_ps (lefts, _mm_mul_ps (panSteps, leftAdds)));
            const __m128 pr = select (landed, rightTargets, _mm_add_ps (rights, _mm_mul_ps (panSteps, rightAdds)));
            const __m128 lv = _mm_mul_ps (velocities, _mm_add_ps (gains, _mm_mul_ps (_mm_min_ps (ks, gainLimits), gainAdds)));
            _mm_store_ps (gainsLeft + k, _mm_mul_ps (lv, pl));
            _mm_store_ps (gainsRight + k, _mm_mul_ps (lv, pr));
            ks = _mm_add_ps (ks, four);
        }
       #else
        for (int k = 0; k < intervalLength; ++k)
        {
            const float kf = (float) k;
            const bool landed = kf >= r.landing;
            const float panSteps = std::min (kf, r.panLimit);
            const float pl = landed ? r.leftTarget : r.left0 + panSteps * r.leftAdd;
            const float pr = landed ? r.rightTarget : r.right0 + panSteps * r.rightAdd;
            const float lv = r.velocity * (r.gain0 + std::min (kf, r.gainLimit) * r.gainAdd);
            gainsLeft[k] = lv * pl;
            gainsRight[k] = lv * pr;
        }
       #endif
    }

    // A planned run read and mixed, its read positions in closed form (see IntervalPlan), four
    // samples at a time as mixSteady mixes them.
    void mixInterval (const IntervalPlan& plan, const float* dataLeft, const float* dataRight, const float* gainsLeft,
                      const float* gainsRight, const float* env, float* left, float* right) noexcept
    {
        const double* sums = rampSums.at[plan.rateSteps];
        int j = 0;

       #if NALVO_GRAIN_SSE
        const __m128d p0 = _mm_set1_pd (plan.p0), step = _mm_set1_pd (plan.step), stepRamp = _mm_set1_pd (plan.stepRamp);
        __m128d k01 = _mm_setr_pd (0.0, 1.0);

        for (; j + 4 <= plan.length; j += 4)
        {
            const __m128d k23 = _mm_add_pd (k01, _mm_set1_pd (2.0));
            const __m128d q01 = _mm_add_pd (_mm_add_pd (p0, _mm_mul_pd (k01, step)), _mm_mul_pd (_mm_loadu_pd (sums + j), stepRamp));
            const __m128d q23 = _mm_add_pd (_mm_add_pd (p0, _mm_mul_pd (k23, step)), _mm_mul_pd (_mm_loadu_pd (sums + j + 2), stepRamp));
            mixFour (dataLeft, dataRight, _mm_cvtsd_f64 (q01), _mm_cvtsd_f64 (_mm_unpackhi_pd (q01, q01)), _mm_cvtsd_f64 (q23),
                     _mm_cvtsd_f64 (_mm_unpackhi_pd (q23, q23)), _mm_load_ps (gainsLeft + j), _mm_load_ps (gainsRight + j),
                     env + j, left + j, right + j);
            k01 = _mm_add_pd (k01, _mm_set1_pd (4.0));
        }
       #endif

        for (; j < plan.length; ++j)
        {
            const double p = (plan.p0 + (double) j * plan.step) + sums[j] * plan.stepRamp;
            const int i = (int) p;   // p >= 1 here, so truncation is floor
            const float t = (float) (p - (double) i);
            left[j] += interpolateInterior (dataLeft, i, t) * env[j] * gainsLeft[j];
            right[j] += interpolateInterior (dataRight, i, t) * env[j] * gainsRight[j];
        }
    }
} // namespace

#if NALVO_GRAIN_AVX2
namespace
{
    // AVX2 without FMA, so that no product and sum are fused: the ramped mix rounds as
    // mixSteady<true> does.
    #define NALVO_RAMPED_TARGET __attribute__ ((target ("avx2")))

    // The fractions of four positions over their floors.
    NALVO_RAMPED_TARGET inline __m128 fractionsOfFour (const double* position, const std::int32_t* index) noexcept
    {
        const __m256d floors = _mm256_cvtepi32_pd (_mm_loadu_si128 ((const __m128i*) index));
        return _mm256_cvtpd_ps (_mm256_sub_pd (_mm256_loadu_pd (position), floors));
    }

    // The four contiguous taps of samples k and k + 4 share a register; after the transpose
    // within each half, each register holds one tap of all eight samples, weighted and summed
    // in mixSteady's order.
    NALVO_RAMPED_TARGET inline __m256 weightedEight (const float* data, const std::int32_t* index, __m256 wa, __m256 wb,
                                                     __m256 wc, __m256 wd) noexcept
    {
        __m256 rows[4];

        for (int k = 0; k < 4; ++k)
            rows[k] = _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (data + index[k] - 1)),
                                            _mm_loadu_ps (data + index[k + 4] - 1), 1);

        const __m256 u0 = _mm256_unpacklo_ps (rows[0], rows[1]), u1 = _mm256_unpackhi_ps (rows[0], rows[1]);
        const __m256 u2 = _mm256_unpacklo_ps (rows[2], rows[3]), u3 = _mm256_unpackhi_ps (rows[2], rows[3]);
        const __m256 a = _mm256_shuffle_ps (u0, u2, _MM_SHUFFLE (1, 0, 1, 0));
        const __m256 b = _mm256_shuffle_ps (u0, u2, _MM_SHUFFLE (3, 2, 3, 2));
        const __m256 c = _mm256_shuffle_ps (u1, u3, _MM_SHUFFLE (1, 0, 1, 0));
        const __m256 d = _mm256_shuffle_ps (u1, u3, _MM_SHUFFLE (3, 2, 3, 2));
        return _mm256_add_ps (_mm256_add_ps (_mm256_mul_ps (a, wa), _mm256_mul_ps (b, wb)),
                              _mm256_add_ps (_mm256_mul_ps (c, wc), _mm256_mul_ps (d, wd)));
    }

    // mixSteady<true> eight samples at a time, with the same operations in the same order on
    // each sample as its groups of four, so the same bits. The samples after the last whole
    // eight go through mixSteady<true> itself, which splits them into groups of four and single
    // samples just where it would have.
    NALVO_RAMPED_TARGET double mixRampedAvx2 (const float* dataLeft, const float* dataRight, double p, const double* steps,
                                              const float* gainsLeft, const float* gainsRight, const float* env,
                                              float* left, float* right, int numSamples) noexcept
    {
        const __m256 half = _mm256_set1_ps (0.5f), oneHalf = _mm256_set1_ps (1.5f);
        const __m256 twoHalf = _mm256_set1_ps (2.5f), one = _mm256_set1_ps (1.0f);
        int j = 0;

        for (; j + 8 <= numSamples; j += 8)
        {
            alignas (32) double position[8];
            alignas (32) std::int32_t index[8];

            for (int k = 0; k < 8; ++k)
            {
                position[k] = p;
                index[k] = (std::int32_t) p;   // p >= 1: truncation is floor
                p += steps[j + k];
            }

            const __m256 t = _mm256_insertf128_ps (_mm256_castps128_ps256 (fractionsOfFour (position, index)),
                                                   fractionsOfFour (position + 4, index + 4), 1);
            const __m256 t2 = _mm256_mul_ps (t, t), t3 = _mm256_mul_ps (t2, t);
            const __m256 wa = _mm256_sub_ps (t2, _mm256_mul_ps (half, _mm256_add_ps (t, t3)));
            const __m256 wb = _mm256_add_ps (one, _mm256_mul_ps (t2, _mm256_sub_ps (_mm256_mul_ps (oneHalf, t), twoHalf)));
            const __m256 wd = _mm256_mul_ps (half, _mm256_sub_ps (t3, t2));
            const __m256 wc = _mm256_sub_ps (_mm256_sub_ps (_mm256_sub_ps (one, wa), wb), wd);

            const __m256 l = weightedEight (dataLeft, index, wa, wb, wc, wd);
            const __m256 r = weightedEight (dataRight, index, wa, wb, wc, wd);
            const __m256 e = _mm256_loadu_ps (env + j);
            _mm256_storeu_ps (left + j, _mm256_add_ps (_mm256_loadu_ps (left + j),
                                                       _mm256_mul_ps (_mm256_mul_ps (l, e), _mm256_loadu_ps (gainsLeft + j))));
            _mm256_storeu_ps (right + j, _mm256_add_ps (_mm256_loadu_ps (right + j),
                                                        _mm256_mul_ps (_mm256_mul_ps (r, e), _mm256_loadu_ps (gainsRight + j))));
        }

        if (j == numSamples)
            return p;

        return mixSteady<true> (dataLeft, dataRight, p, steps + j, gainsLeft + j, gainsRight + j, env + j, left + j,
                                right + j, numSamples - j);
    }

    // steadyEnvelope's window points and reads for a run clear of fades and release, eight
    // samples at a time: the same products, minimum and conversions on each sample. env has room
    // for a whole last eight; the points past the run stay inside the window (x is at most 1).
    NALVO_RAMPED_TARGET void windowEnvelopeAvx2 (float* env, int numSamples, const float* window, double age0,
                                                 double progressStep) noexcept
    {
        const __m256d step = _mm256_set1_pd (progressStep), one = _mm256_set1_pd (1.0), four = _mm256_set1_pd (4.0);
        const __m256d eight = _mm256_set1_pd (8.0);
        const __m256 scale = _mm256_set1_ps ((float) GrainWindowTable::lastPoint);
        __m256d ages = _mm256_add_pd (_mm256_set1_pd (age0), _mm256_setr_pd (0.0, 1.0, 2.0, 3.0));   // whole numbers: exact sums

        for (int j = 0; j < numSamples; j += 8)
        {
            const __m128 x0 = _mm256_cvtpd_ps (_mm256_min_pd (_mm256_mul_pd (ages, step), one));
            const __m128 x1 = _mm256_cvtpd_ps (_mm256_min_pd (_mm256_mul_pd (_mm256_add_pd (ages, four), step), one));
            const __m256 x = _mm256_insertf128_ps (_mm256_castps128_ps256 (x0), x1, 1);
            _mm256_storeu_ps (env + j, _mm256_i32gather_ps (window, _mm256_cvttps_epi32 (_mm256_mul_ps (x, scale)), 4));
            ages = _mm256_add_pd (ages, eight);
        }
    }

    #undef NALVO_RAMPED_TARGET

    // A planned run read, shaped and mixed in one pass, eight samples at a time, as
    // mixSteadyAvx2 mixes a steady run: each sample's position, gains and envelope come from the
    // plan in vector lanes, the window fused into the mix. Equal to the per-sample sums to within
    // float rounding. A run shorter than a whole interval reads its lanes past the end inside
    // lo..hi and leaves their samples alone.
    template <SteadyEnvelope envelope, bool whole>
    NALVO_AVX2_TARGET __attribute__ ((always_inline)) inline void mixIntervalAvx2 (const GrainVoice& v, const IntervalPlan& plan, const float* dataLeft,
                                                   const float* dataRight, const float* env, const float* window,
                                                   double progressStep, double lo, double hi, float* left, float* right) noexcept
    {
        // The mix gains of the sixteen samples first, so that the ramps' start values are
        // dead before the read needs the registers.
        const double age0 = v.age;
        __m256 gainsLeft[2], gainsRight[2];
        {
            const __m256 landings = _mm256_set1_ps (plan.landing), panLimits = _mm256_set1_ps (plan.panLimit);
            const __m256 gainLimits = _mm256_set1_ps (plan.gainLimit), gains = _mm256_set1_ps (v.gain);
            const __m256 gainAdds = _mm256_set1_ps (v.gainStep), velocities = _mm256_set1_ps (v.velocity);
            const __m256 lefts = _mm256_set1_ps (v.panLeft), leftAdds = _mm256_set1_ps (v.panLeftStep);
            const __m256 rights = _mm256_set1_ps (v.panRight), rightAdds = _mm256_set1_ps (v.panRightStep);
            __m256 ks = _mm256_setr_ps (0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);

            for (int h = 0; h < 2; ++h)
            {
                const __m256 landed = _mm256_cmp_ps (ks, landings, _CMP_GE_OQ);
                const __m256 panSteps = _mm256_min_ps (ks, panLimits);
                const __m256 level = _mm256_mul_ps (velocities, _mm256_fmadd_ps (_mm256_min_ps (ks, gainLimits), gainAdds, gains));
                const __m256 pl = _mm256_blendv_ps (_mm256_fmadd_ps (panSteps, leftAdds, lefts), _mm256_set1_ps (v.panLeftTarget), landed);
                const __m256 pr = _mm256_blendv_ps (_mm256_fmadd_ps (panSteps, rightAdds, rights), _mm256_set1_ps (v.panRightTarget), landed);
                gainsLeft[h] = _mm256_mul_ps (level, pl);
                gainsRight[h] = _mm256_mul_ps (level, pr);
                ks = _mm256_add_ps (ks, _mm256_set1_ps (8.0f));
            }
        }

        const double* sums = rampSums.at[plan.rateSteps];
        const __m256d p0 = _mm256_set1_pd (plan.p0), step = _mm256_set1_pd (plan.step);
        const __m256d stepRamp = _mm256_set1_pd (plan.stepRamp), progress = _mm256_set1_pd (progressStep);
        __m256d ages = _mm256_add_pd (_mm256_set1_pd (age0), _mm256_setr_pd (0.0, 1.0, 2.0, 3.0));   // whole numbers: exact sums
        __m256d k0 = _mm256_setr_pd (0.0, 1.0, 2.0, 3.0);

       #pragma GCC unroll 2
        for (int h = 0; h < 2; ++h)
        {
            const int j = 8 * h;

            if (! whole && j >= plan.length)
                break;

            const __m256d k1 = _mm256_add_pd (k0, _mm256_set1_pd (4.0));
            __m256d q0 = _mm256_fmadd_pd (_mm256_loadu_pd (sums + j), stepRamp, _mm256_fmadd_pd (k0, step, p0));
            __m256d q1 = _mm256_fmadd_pd (_mm256_loadu_pd (sums + j + 4), stepRamp, _mm256_fmadd_pd (k1, step, p0));

            if constexpr (! whole)
            {
                // The run's own positions lie inside already.
                const __m256d zoneLo = _mm256_set1_pd (lo), zoneHi = _mm256_set1_pd (hi);
                q0 = _mm256_min_pd (_mm256_max_pd (q0, zoneLo), zoneHi);
                q1 = _mm256_min_pd (_mm256_max_pd (q1, zoneLo), zoneHi);
            }

            const __m128i i0 = _mm256_cvttpd_epi32 (q0), i1 = _mm256_cvttpd_epi32 (q1);   // positions >= 1: truncation is floor
            alignas (32) std::int32_t index[8];
            _mm_store_si128 ((__m128i*) index, i0);
            _mm_store_si128 ((__m128i*) (index + 4), i1);
            // The loads take their indices from memory: fewer instructions than extracting each lane.
            asm ("" : "+m" (index));

            __m256 wa, wb, wd;
            cubicWeights (toFloats (_mm256_sub_pd (q0, _mm256_cvtepi32_pd (i0)), _mm256_sub_pd (q1, _mm256_cvtepi32_pd (i1))),
                          wa, wb, wd);
            const __m256 e = envelopeEight<envelope> (envelope == SteadyEnvelope::given ? env + j : nullptr, window, ages, progress);
            const __m256 l = interpolateEight (dataLeft, index, wa, wb, wd);
            const __m256 rr = interpolateEight (dataRight, index, wa, wb, wd);

            if constexpr (whole)
            {
                _mm256_storeu_ps (left + j, _mm256_fmadd_ps (l, _mm256_mul_ps (e, gainsLeft[h]), _mm256_loadu_ps (left + j)));
                _mm256_storeu_ps (right + j, _mm256_fmadd_ps (rr, _mm256_mul_ps (e, gainsRight[h]), _mm256_loadu_ps (right + j)));
            }
            else
            {
                const __m256i inRun = _mm256_cmpgt_epi32 (_mm256_set1_epi32 (plan.length - j), _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7));
                _mm256_maskstore_ps (left + j, inRun, _mm256_fmadd_ps (l, _mm256_mul_ps (e, gainsLeft[h]), _mm256_maskload_ps (left + j, inRun)));
                _mm256_maskstore_ps (right + j, inRun, _mm256_fmadd_ps (rr, _mm256_mul_ps (e, gainsRight[h]), _mm256_maskload_ps (right + j, inRun)));
            }

            k0 = _mm256_add_pd (k0, _mm256_set1_pd (8.0));
            ages = _mm256_add_pd (ages, _mm256_set1_pd (8.0));
        }
    }
} // namespace
#endif

inline void GrainVoice::renderRamped (float* left, float* right, int numSamples, const GrainWindowTable& table,
                                      const IntervalZone& zone, const double* steps, const float* gainsLeft,
                                      const float* gainsRight) noexcept
{
    jassert (numSamples > 0 && numSamples <= modulationInterval);
    static_assert (modulationInterval + 8 <= maxSteadyRun);

    alignas (16) float env[maxSteadyRun];

   #if NALVO_GRAIN_AVX2
    if (selectedMixPath == MixPath::avx2 && envelopeIsWindow (numSamples, zone.fades))
        windowEnvelopeAvx2 (env, numSamples, zone.window, age, zone.progressStep);
    else
   #endif
    steadyEnvelope (env, numSamples, table, zone.fades);

   #if NALVO_GRAIN_AVX2
    if (selectedMixPath == MixPath::avx2)
        readPosition = mixRampedAvx2 (zone.dataLeft, zone.dataRight, readPosition, steps, gainsLeft, gainsRight, env, left,
                                      right, numSamples);
    else
   #endif
    readPosition = mixSteady<true> (zone.dataLeft, zone.dataRight, readPosition, steps, gainsLeft, gainsRight, env, left,
                                    right, numSamples);
    age += (double) numSamples;
    progress = progressAt (age);
}

void GrainVoice::prepareRampedZone (IntervalZone& zone, const GrainWindowTable& table) const noexcept
{
    const auto& buffer = material->buffer;
    zone.fades = nominalFades();
    zone.dataLeft = buffer.getReadPointer (0);
    zone.dataRight = buffer.getReadPointer (std::min (1, buffer.getNumChannels() - 1));
    zone.window = table.shape (std::clamp (windowShape, 0, GrainWindowTable::numShapes - 1));
    zone.progressStep = 1.0 / (nominalLength > 1.0 ? nominalLength : 1.0);
    // Below one window point per sample, eight samples' points lie within eight (see renderSteady).
    zone.slowWindow = zone.progressStep * (double) GrainWindowTable::lastPoint <= 0.99;
}

namespace
{
    GrainVoice::RampPath selectedRampPath = GrainVoice::RampPath::closedForm;
} // namespace

GrainVoice::RampPath GrainVoice::getRampPath() noexcept { return selectedRampPath; }
void GrainVoice::setRampPath (RampPath path) noexcept { selectedRampPath = path; }

void GrainVoice::findWholeAges() noexcept
{
    auto& zone = intervalZone;
    zone.wholeFrom = 1.0;
    zone.wholeTo = 0.0;
    zone.wholeEnd = endAge;
    zone.wholeRelease = releaseStart;

    if (zone.state <= 0)
        return;

    // The tests intervalLengthFrom and envelopeIsWindow make of an interval from age a, all true
    // up to some whole age and false beyond (each side only falls as a grows): that age is found
    // next to its estimate.
    constexpr double length = modulationInterval;
    const double n = nominalLength > 1.0 ? nominalLength : 1.0;
    const GrainFades& fades = zone.fades;
    const auto clear = [&] (double a) noexcept
    {
        return endAge - a >= length && releaseStart - a >= length && n - (a + length) >= fades.out;
    };

    double last = std::floor (std::min ({ endAge, releaseStart, n - fades.out }) - length);

    if (! (last >= 0.0 && last < 0x1.0p52))
        return;

    while (clear (last + 1.0))
        last += 1.0;

    while (last >= 0.0 && ! clear (last))
        last -= 1.0;

    zone.wholeFrom = std::max (std::ceil (fades.in), 0.0);
    zone.wholeTo = last;
}

inline int GrainVoice::intervalLengthFrom (int budget, const GrainWindowTable& table, const bool* audibleLayers) noexcept
{
    // The run renderRun would play as one ramped run: from a sample whose modulation is stepped,
    // up to the next evaluation (within the budget), clear of the end and of a release capture,
    // in a steady zone (planInterval checks the reads).
    if (selectedRampPath != RampPath::closedForm)
        return 0;

    // Ages are whole and not negative: the mask is the remainder.
    const int length = std::min (budget, modulationInterval - (int) ((std::int64_t) age & (modulationInterval - 1)));

    auto& zone = intervalZone;

    if (zone.state == 0)
    {
        // The bounds through locals: worked out in place, the pair is stored in halves and
        // loaded back whole, which stalls.
        double lo = 0.0, hi = 0.0;
        const bool steady = hasPlayableMaterial (audibleLayers) && ! (playStyle == 0 && pitchEvolves) && steadyZone (lo, hi);
        zone.state = steady ? 1 : -1;
        zone.lo = lo;
        zone.hi = hi;
        zone.wraps = wrapCount;
        zone.table = &table;
        zone.asset = material.get();

        if (steady)
        {
            prepareRampedZone (zone, table);
            const double margin = (std::abs (lo) + std::abs (hi)) * 1.0e-12;
            constexpr double largest = std::numeric_limits<double>::max();
            constexpr double inf = std::numeric_limits<double>::infinity();
            zone.fitLow = direction > 0 ? std::array<double, 4> { lo, 0.0, 0.0, -inf } : std::array<double, 4> { lo, -largest, -largest, lo + margin };
            zone.fitHigh = direction > 0 ? std::array<double, 4> { hi, largest, largest, hi - margin } : std::array<double, 4> { hi, 0.0, 0.0, inf };
        }

        findWholeAges();
    }

    const bool clear = zone.state > 0 && endAge - age >= (double) length
                    && (releaseLevel >= 0.0f || releaseStart - age >= (double) length);
    return clear ? length : 0;
}

// The closed-form interval of renderInterval on each mix path, as one body that its callers
// inline, so that the plan stays in registers from the checks to the end state.
struct GrainVoice::IntervalKernels
{
    // Sample k plays with the ramps stepped k times; a ramp with r steps left moves min (k, r)
    // times, and a pan ramp that ends within the run holds its targets.
    static constexpr int n = modulationInterval;

   #if NALVO_GRAIN_AVX2
    // The usual interval right after an evaluation: whole, in the zone worked out before, clear of
    // the end, the release and the fades, the rate ramping over all of it. The same plan, mix and
    // end state as avx2 makes of it, with what it knows of the interval folded in when compiled.
    [[gnu::always_inline]] NALVO_AVX2_TARGET static inline bool wholeAvx2 (GrainVoice& v, float* l, float* r, int budget,
                                                                            GrainRunResult& res) noexcept
    {
        const IntervalZone& z = v.intervalZone;

        // As intervalLengthFrom and envelopeIsWindow judge it, from the ages worked out for the run.
        if (budget < n || ! (v.age >= z.wholeFrom && v.age <= z.wholeTo) || v.releaseLevel >= 0.0f
            || selectedRampPath != RampPath::closedForm || v.rateRampLeft != n - 1)
            return false;

        IntervalPlan plan;

        if (! planWholeInterval (v, z, plan))
            return false;

        return mixPlannedAvx2<true> (v, plan, n, nullptr, l, r, res);
    }

    // A planned run mixed, with env as its envelope or else the window alone, and the voice left
    // at its end.
    template <bool whole>
    [[gnu::always_inline]] NALVO_AVX2_TARGET static inline bool mixPlannedAvx2 (GrainVoice& v, const IntervalPlan& plan, int length,
                                                                                 const float* env, float* l, float* r,
                                                                                 GrainRunResult& res) noexcept
    {
        const IntervalZone& z = v.intervalZone;

        if (env != nullptr)
            mixIntervalAvx2<SteadyEnvelope::given, whole> (v, plan, z.dataLeft, z.dataRight, env, nullptr, z.progressStep, z.lo,
                                                           z.hi, l, r);
        else if (z.slowWindow)
            mixIntervalAvx2<SteadyEnvelope::slowWindow, whole> (v, plan, z.dataLeft, z.dataRight, nullptr, z.window,
                                                                z.progressStep, z.lo, z.hi, l, r);
        else
            mixIntervalAvx2<SteadyEnvelope::window, whole> (v, plan, z.dataLeft, z.dataRight, nullptr, z.window,
                                                            z.progressStep, z.lo, z.hi, l, r);

        finishInterval (v, plan, plan.end, length);
        res = { length, v.age >= v.endAge };
        v.runEnds = res.ended;
        return true;
    }

    [[gnu::always_inline]] NALVO_AVX2_TARGET static inline bool avx2 (GrainVoice& v, float* l, float* r, int budget,
                                                                       const GrainWindowTable& table, const bool* audible,
                                                                       GrainRunResult& res) noexcept
    {
        const int planned = v.intervalLengthFrom (budget, table, audible);
        const IntervalZone& z = v.intervalZone;

        // A whole interval with its length known when compiled; a shorter run with it given.
        const auto run = [&] (auto whole) noexcept NALVO_AVX2_TARGET __attribute__ ((always_inline))
        {
            constexpr bool isWhole = decltype (whole)::value;
            const int length = isWhole ? n : planned;
            IntervalPlan plan;

            if (! planInterval (v, z.lo, z.hi, length, plan))
                return false;

            if (! v.envelopeIsWindow (length, z.fades))
            {
                alignas (32) float env[n] {};
                v.steadyEnvelope (env, length, table, z.fades);
                return mixPlannedAvx2<isWhole> (v, plan, length, env, l, r, res);
            }

            return mixPlannedAvx2<isWhole> (v, plan, length, nullptr, l, r, res);
        };

        if (planned == n)
            return run (std::true_type {});

        return planned > 0 && run (std::false_type {});
    }
   #endif

    // The run from a sample whose evaluation's ramps have just been stepped, up to the next one.
   #if NALVO_GRAIN_AVX2
    [[gnu::always_inline]] NALVO_AVX2_TARGET static inline GrainRunResult afterEvaluationAvx2 (GrainVoice& v, float* l, float* r,
                                                                                                int budget, const GrainWindowTable& t,
                                                                                                const bool* a) noexcept
    {
        GrainRunResult res;

        if (wholeAvx2 (v, l, r, budget, res))
            return res;

        // Anything else out of line, so that the usual interval keeps a small frame.
        return [] (GrainVoice& w, float* wl, float* wr, int b, const GrainWindowTable& wt, const bool* wa) noexcept
            NALVO_AVX2_TARGET __attribute__ ((noinline))
        {
            GrainRunResult other;

            if (! avx2 (w, wl, wr, b, wt, wa, other))
                other = w.renderRun (wl, wr, b, wt, wa);

            return other;
        } (v, l, r, budget, t, a);
    }
   #endif

    [[gnu::always_inline]] static inline GrainRunResult afterEvaluationSse2 (GrainVoice& v, float* l, float* r, int budget,
                                                                           const GrainWindowTable& t, const bool* a) noexcept
    {
        GrainRunResult res;

        if (! sse2 (v, l, r, budget, t, a, res))
            res = v.renderRun (l, r, budget, t, a);

        return res;
    }

    [[gnu::always_inline]] static inline bool sse2 (GrainVoice& v, float* l, float* r, int budget, const GrainWindowTable& table,
                                                   const bool* audible, GrainRunResult& res) noexcept
    {
        IntervalPlan plan;
        const int length = v.intervalLengthFrom (budget, table, audible);
        const IntervalZone& z = v.intervalZone;

        if (length <= 0 || ! planInterval (v, z.lo, z.hi, length, plan))
            return false;

        alignas (16) float gainsLeft[n];
        alignas (16) float gainsRight[n];
        alignas (16) float env[maxSteadyRun];
        const IntervalRamps ramps { plan.landing, plan.panLimit, plan.gainLimit, v.gain, v.gainStep, v.velocity, v.panLeft,
                                    v.panLeftStep, v.panLeftTarget, v.panRight, v.panRightStep, v.panRightTarget };
        intervalRamps (ramps, gainsLeft, gainsRight);
        v.steadyEnvelope (env, length, table, z.fades);
        mixInterval (plan, z.dataLeft, z.dataRight, gainsLeft, gainsRight, env, l, r);
        finishInterval (v, plan, plan.end, length);
        res = { length, v.age >= v.endAge };
        v.runEnds = res.ended;
        return true;
    }
};

bool GrainVoice::renderInterval (float* left, float* right, int budget, const GrainWindowTable& table,
                                 const bool* audibleLayers, GrainRunResult& result) noexcept
{
    // Both paths out of line, so that this dispatch needs no frame of its own.
   #if NALVO_GRAIN_AVX2
    if (selectedMixPath == MixPath::avx2)
    {
        return [] (GrainVoice& v, float* l, float* r, int budget_, const GrainWindowTable& table_, const bool* audible,
                   GrainRunResult& res) noexcept NALVO_AVX2_TARGET
        {
            return IntervalKernels::avx2 (v, l, r, budget_, table_, audible, res);
        } (*this, left, right, budget, table, audibleLayers, result);
    }
   #endif

    return [] (GrainVoice& v, float* l, float* r, int budget_, const GrainWindowTable& table_, const bool* audible,
               GrainRunResult& res) noexcept
    {
        return IntervalKernels::sse2 (v, l, r, budget_, table_, audible, res);
    } (*this, left, right, budget, table, audibleLayers, result);
}

GrainRunResult GrainVoice::renderEvaluation (const GrainLaneOffsets& offsets, float* left, float* right, int budget,
                                             const GrainWindowTable& table, const bool* audibleLayers, double sampleRate) noexcept
{
    checkIntervalZone (table, audibleLayers);

   #if NALVO_GRAIN_AVX2
    if (selectedMixPath == MixPath::avx2)
    {
        return [] (GrainVoice& v, const GrainLaneOffsets& o, float* l, float* r, int b, const GrainWindowTable& t,
                   const bool* a, double sr) noexcept NALVO_AVX2_TARGET
        {
            v.applyOffsets (o, false, sr);
            stepRamps (v);
            return IntervalKernels::afterEvaluationAvx2 (v, l, r, b, t, a);
        } (*this, offsets, left, right, budget, table, audibleLayers, sampleRate);
    }
   #endif

    applyOffsets (offsets, false, sampleRate);
    stepModulation();
    return IntervalKernels::afterEvaluationSse2 (*this, left, right, budget, table, audibleLayers);
}

GrainRunResult GrainVoice::renderEvaluations (GrainRunResult run, float* left, float* right, int numSamples,
                                              const GrainWindowTable& table, const bool* audibleLayers, double sampleRate,
                                              EvaluateFunction evaluate, void* context) noexcept
{
    // The loop over the evaluations in one function of each path: each evaluation's ramps, their
    // first step and the run up to the next one reach the plan in registers, and no call is made
    // per interval but the evaluation's own.
    const auto loop = [] (GrainVoice& v, GrainRunResult first, float* l, float* r, int count, const GrainWindowTable& t,
                          const bool* audible, double sr, EvaluateFunction e, void* c, auto next) noexcept
        __attribute__ ((always_inline))
    {
        int done = 0;

        for (GrainRunResult last = first;;)
        {
            done += last.length;

            if (last.ended || done == count || v.wrapCount != v.wrapsSeen || v.hasEnded())
                return GrainRunResult { done, last.ended };

            jassert ((std::int64_t) v.age % modulationInterval == 0);
            GrainLaneOffsets offsets;

            if (! e (c, offsets))
                return GrainRunResult { done, false };

            v.applyOffsets (offsets, false, sr);
            stepRamps (v);
            last = next (v, l + done, r + done, count - done, t, audible);
        }
    };

   #if NALVO_GRAIN_AVX2
    if (selectedMixPath == MixPath::avx2)
    {
        return [loop] (GrainVoice& v, GrainRunResult first, float* l, float* r, int count, const GrainWindowTable& t,
                       const bool* audible, double sr, EvaluateFunction e, void* c) noexcept NALVO_AVX2_TARGET
            __attribute__ ((flatten))
        {
            return loop (v, first, l, r, count, t, audible, sr, e, c,
                         [] (GrainVoice& v_, float* l_, float* r_, int b, const GrainWindowTable& t_, const bool* a_) noexcept
                             NALVO_AVX2_TARGET
                         {
                             return IntervalKernels::afterEvaluationAvx2 (v_, l_, r_, b, t_, a_);
                         });
        } (*this, run, left, right, numSamples, table, audibleLayers, sampleRate, evaluate, context);
    }
   #endif

    return loop (*this, run, left, right, numSamples, table, audibleLayers, sampleRate, evaluate, context,
                 [] (GrainVoice& v, float* l, float* r, int b, const GrainWindowTable& t, const bool* a) noexcept
                 {
                     return IntervalKernels::afterEvaluationSse2 (v, l, r, b, t, a);
                 });
}

//==============================================================================
void GrainVoice::applyLaneOffsets (const GrainLaneOffsets& offsets, bool force, double sampleRate) noexcept
{
    applyOffsets (offsets, force, sampleRate);
}

[[gnu::always_inline]] inline void GrainVoice::applyOffsets (const GrainLaneOffsets& offsets, bool force,
                                                             double sampleRate) noexcept
{
    static constexpr auto panRange = params::rangeForValueKind (params::ValueKind::pan);
    constexpr float quarterPi = 0.785398163f;
    static_assert (params::rangeForValueKind (params::ValueKind::gain).curve == params::RangeCurve::gainCurve);

    const auto& lanes = offsets.lanes;

    const float pitch = std::clamp (lanes[2] + pitchBase, -24.0f, 24.0f);
    const float total = std::clamp (lanes[0] + tuneBase + pitch, -24.0f, 24.0f);

    if (force || total != lastPitch)
    {
        lastPitch = total;
        // Products rather than quotients on the way from the pitch to the read positions, which
        // wait for them: the same ratio to within a part in 1e16.
        rateRatioTarget = (double) (float) std::exp2 ((double) total * (1.0 / 12.0)) * (noteRate / baseRate);
    }

    const float newPan = panRange.fromNormalised (lanes[1] + panBase);
    const bool panChanged = newPan != panTarget;
    panTarget = newPan;

    const float gainNorm = std::clamp (lanes[3] + gainBase, 0.0f, 1.0f);

    if (gainNorm != gainNormLast)
    {
        gainNormLast = gainNorm;
        gainTarget = params::normalisedToGain (gainNorm);   // the gain range's curve, without its dispatch
    }

    rateRampLeft = gainRampLeft = modulationInterval;
    wrapsSeen = wrapCount;

    if (force || panChanged)
    {
        const float a = (panTarget + 1.0f) * quarterPi;
        panLeftTarget = std::cos (a);
        panRightTarget = std::sin (a);
    }

    if (force)
    {
        rateRatio = rateRatioTarget;
        gain = gainTarget;
        pan = panTarget;
        panLeft = panLeftTarget;
        panRight = panRightTarget;
        rateRampLeft = gainRampLeft = panRampLeft = 0;
        rateStep = 0.0;
        gainStep = panStep = panLeftStep = panRightStep = 0.0f;
        return;
    }

    constexpr double rampFraction = 1.0 / modulationInterval;

    if ((offsets.jumps & (GrainLaneOffsets::tuneJump | GrainLaneOffsets::pitchJump)) != 0)
    {
        rateRatio = rateRatioTarget;
        rateStep = 0.0;
        rateRampLeft = 0;
    }
    else
    {
        rateStep = (rateRatioTarget - rateRatio) * rampFraction;
    }

    if ((offsets.jumps & GrainLaneOffsets::gainJump) != 0)
    {
        gain = gainTarget;
        gainStep = 0.0f;
        gainRampLeft = 0;
    }
    else
    {
        gainStep = (gainTarget - gain) * (float) rampFraction;
    }

    if (panChanged)
    {
        // A jumping pan still glides, over at least 5 ms, so it does not click.
        int ramp = modulationInterval;

        if ((offsets.jumps & GrainLaneOffsets::panJump) != 0)
            ramp = std::max ((int) std::ceil (sampleRate * 0.005), modulationInterval);

        panRampLeft = ramp;
        panStep = (panTarget - pan) / (float) ramp;
        panLeftStep = (panLeftTarget - panLeft) / (float) ramp;
        panRightStep = (panRightTarget - panRight) / (float) ramp;
    }
}

double GrainVoice::applyUnifiedFragment (bool unified, float unifiedNorm, float unifiedMs, double sampleRate) noexcept
{
    if (releaseLevel >= 0.0f)
        return endAge;

    double length = nominalLength;
    releaseStart = std::numeric_limits<double>::infinity();

    if (! unified)
        return length;

    const double target = lockedLength > 0.0 ? std::max ((double) unifiedNorm * lockedLength, 1.0)
                                             : std::max ((double) unifiedMs, 0.0) * sampleRate / 1000.0;
    const GrainFades fades = fadesFor (length);

    if (target < length && age < length - fades.out)
    {
        // Shorten: end no earlier than one fade-out from now, released over that fade-out.
        const double fadeOut = fades.out > 0.0 ? fades.out : sampleRate * 0.003;
        const double shortened = std::min (std::max (age + std::ceil (fadeOut), std::ceil (target)), length);
        releaseStart = std::max (std::ceil (shortened - std::ceil (fadeOut)), age);
        releaseStep = 1.0 / std::max (std::ceil (shortened) - releaseStart - 1.0, 1.0);
        length = shortened;
    }

    return length;
}
} // namespace nalvo
