#pragma once

#include "engine/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
 #define NALVO_FX_SSE2 1
#else
 #define NALVO_FX_SSE2 0
#endif

// Wider kernels are compiled into every x86-64 build through function target attributes and
// picked at run time, so the module still runs on any x86-64.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define NALVO_FX_AVX2 1
#else
 #define NALVO_FX_AVX2 0
#endif

namespace nalvo::fx
{
/** The loops a unit can run: the plain per-sample reference, the SSE2 kernels any x86-64 runs,
    and kernels with AVX2 and FMA for CPUs that have them. */
enum class Kernel
{
    reference,
    sse2,
    avx2
};

using nalvo::cpuRunsAvx2Fma;

/** The kernel itself where this CPU runs it, else the SSE2 one. */
inline Kernel availableKernel (Kernel k) noexcept
{
    return k == Kernel::avx2 && ! cpuRunsAvx2Fma() ? Kernel::sse2 : k;
}

/** Parameter glides and switch crossfades of the effect units. */
inline constexpr double smoothingSeconds = 0.02;

/** Levels at or below this are silence. */
inline constexpr float silenceDb = -100.0f;

/** 10^(dB / 20), or exactly 0 at -100 dB or below (and for NaN). */
inline float decibelsToGain (float db) noexcept
{
    return db > silenceDb ? std::pow (10.0f, db * 0.05f) : 0.0f;
}

/** The rate the units compute with. A rate of 0, below 0 or NaN would turn coefficients into NaN
    or Inf, so it falls back to 44.1 kHz; positive rates below 1 Hz count as 1 Hz. */
inline double safeSampleRate (double sampleRate) noexcept
{
    if (! std::isfinite (sampleRate) || sampleRate <= 0.0)
        return 44100.0;
    return sampleRate < 1.0 ? 1.0 : sampleRate;
}

/** The value itself when finite, else the fallback. */
inline float finiteOr (float value, float fallback) noexcept
{
    return std::isfinite (value) ? value : fallback;
}

/** True for Inf and NaN, by the exponent bits, so loops over it vectorise under any math flags. */
inline bool isNonFinite (float x) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

/** Replaces every Inf or NaN sample by 0; returns whether there was one. */
inline bool sanitiseSamples (float* samples, int count) noexcept
{
    std::uint32_t any = 0;
    for (int i = 0; i < count; ++i)
        any |= isNonFinite (samples[i]) ? 1u : 0u;

    if (any == 0)
        return false;

    for (int i = 0; i < count; ++i)
        if (isNonFinite (samples[i]))
            samples[i] = 0.0f;
    return true;
}

/** fastTanh's polynomials in x^2, highest power first: x p (x^2) / q (x^2). Every width of the
    function evaluates them by the same steps. */
inline constexpr float tanhNumerator[] = { -2.76076847742355e-16f, 2.00018790482477e-13f, -8.60467152213735e-11f,
                                           5.12229709037114e-08f, 1.48572235717979e-05f, 6.37261928875436e-04f,
                                           4.89352455891786e-03f };
inline constexpr float tanhDenominator[] = { 1.19825839466702e-06f, 1.18534705686654e-04f, 2.26843463243900e-03f,
                                             4.89352518554385e-03f };
/** The bit pattern of 7.9053111, where fastTanh clamps. */
inline constexpr std::uint32_t tanhLimitBits = 0x40fcf84fu;

/** fastDecibels' series of atanh in t^2, highest power first: 1/15, 1/13, .. 1/3, 1. */
inline constexpr double atanhSeries[] = { 1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0, 1.0 / 7.0, 1.0 / 5.0, 1.0 / 3.0, 1.0 };

/** tanh for the saturation in the feedback loops: a 13/6 rational fit on -7.9 .. 7.9, clamped
    outside (where tanh is 1 to float precision). Within 4e-7 of tanh and never beyond +-1. The
    clamp works on the bits, without a floating-point select, so that loops over it vectorise;
    a NaN is clamped like an infinity. */
inline float fastTanh (float x) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    bits = (magnitude < tanhLimitBits ? magnitude : tanhLimitBits) | (bits & 0x80000000u);
    std::memcpy (&x, &bits, sizeof x);

    const float x2 = x * x;

    float p = tanhNumerator[0];
    for (size_t i = 1; i < std::size (tanhNumerator); ++i)
        p = p * x2 + tanhNumerator[i];

    float q = tanhDenominator[0];
    for (size_t i = 1; i < std::size (tanhDenominator); ++i)
        q = q * x2 + tanhDenominator[i];

    return x * p / q;
}

/** 2^x, within 2e-7 (relative) of exp2; x is limited to -126 .. 127, so the result stays a
    normal float. Branch-free. */
inline float fastExp2 (float x) noexcept
{
    x = x > 127.0f ? 127.0f : (x < -126.0f ? -126.0f : x);
    const float whole = (float) (int) (x + (x >= 0.0f ? 0.5f : -0.5f));   // nearest integer
    const float g = (x - whole) * 0.69314718f;                          // |g| <= ln 2 / 2

    // e^g by its series to the 7th power: the remainder is below 6e-9 for |g| <= 0.347.
    float e = 1.0f / 5040.0f;
    e = e * g + 1.0f / 720.0f;
    e = e * g + 1.0f / 120.0f;
    e = e * g + 1.0f / 24.0f;
    e = e * g + 1.0f / 6.0f;
    e = e * g + 0.5f;
    e = e * g + 1.0f;
    e = e * g + 1.0f;

    const auto bits = (std::uint32_t) ((int) whole + 127) << 23;
    float scale;
    std::memcpy (&scale, &bits, sizeof scale);
    return e * scale;
}

#if NALVO_FX_SSE2
/** fastTanh of four values, operation for operation, so the same results to the bit. The clamp
    is a float minimum of the magnitude: for non-negative floats it orders as their bits do, and
    it gives the limit for a NaN, as the bit clamp does. */
inline __m128 fastTanh (__m128 x) noexcept
{
    const __m128 signBit = _mm_set1_ps (-0.0f);
    const __m128 limit = _mm_castsi128_ps (_mm_set1_epi32 ((int) tanhLimitBits));
    x = _mm_or_ps (_mm_min_ps (_mm_andnot_ps (signBit, x), limit), _mm_and_ps (signBit, x));

    const __m128 x2 = _mm_mul_ps (x, x);

    __m128 p = _mm_set1_ps (tanhNumerator[0]);
    for (size_t i = 1; i < std::size (tanhNumerator); ++i)
        p = _mm_add_ps (_mm_mul_ps (p, x2), _mm_set1_ps (tanhNumerator[i]));

    __m128 q = _mm_set1_ps (tanhDenominator[0]);
    for (size_t i = 1; i < std::size (tanhDenominator); ++i)
        q = _mm_add_ps (_mm_mul_ps (q, x2), _mm_set1_ps (tanhDenominator[i]));

    return _mm_div_ps (_mm_mul_ps (x, p), q);
}

#if NALVO_FX_AVX2
/** fastTanh of eight values with AVX2, operation for operation (nothing is fused without "fma"),
    so the same results to the bit. */
__attribute__ ((target ("avx2"))) inline __m256 fastTanh (__m256 x) noexcept
{
    const __m256 signBit = _mm256_set1_ps (-0.0f);
    const __m256 limit = _mm256_castsi256_ps (_mm256_set1_epi32 ((int) tanhLimitBits));
    x = _mm256_or_ps (_mm256_min_ps (_mm256_andnot_ps (signBit, x), limit), _mm256_and_ps (signBit, x));

    const __m256 x2 = _mm256_mul_ps (x, x);

    __m256 p = _mm256_set1_ps (tanhNumerator[0]);
    for (size_t i = 1; i < std::size (tanhNumerator); ++i)
        p = _mm256_add_ps (_mm256_mul_ps (p, x2), _mm256_set1_ps (tanhNumerator[i]));

    __m256 q = _mm256_set1_ps (tanhDenominator[0]);
    for (size_t i = 1; i < std::size (tanhDenominator); ++i)
        q = _mm256_add_ps (_mm256_mul_ps (q, x2), _mm256_set1_ps (tanhDenominator[i]));

    return _mm256_div_ps (_mm256_mul_ps (x, p), q);
}
#endif

/** fastExp2 of four values, operation for operation, so the same results to the bit. */
inline __m128 fastExp2 (__m128 x) noexcept
{
    x = _mm_max_ps (_mm_set1_ps (-126.0f), _mm_min_ps (_mm_set1_ps (127.0f), x));
    const __m128 nonNegative = _mm_cmpge_ps (x, _mm_setzero_ps());
    const __m128 half = _mm_or_ps (_mm_and_ps (nonNegative, _mm_set1_ps (0.5f)), _mm_andnot_ps (nonNegative, _mm_set1_ps (-0.5f)));
    const __m128i wholeInt = _mm_cvttps_epi32 (_mm_add_ps (x, half));
    const __m128 whole = _mm_cvtepi32_ps (wholeInt);
    const __m128 g = _mm_mul_ps (_mm_sub_ps (x, whole), _mm_set1_ps (0.69314718f));

    __m128 e = _mm_set1_ps (1.0f / 5040.0f);
    for (const float c : { 1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f })
        e = _mm_add_ps (_mm_mul_ps (e, g), _mm_set1_ps (c));

    const __m128 scale = _mm_castsi128_ps (_mm_slli_epi32 (_mm_add_epi32 (wholeInt, _mm_set1_epi32 (127)), 23));
    return _mm_mul_ps (e, scale);
}

#if NALVO_FX_AVX2
/** fastExp2 of eight values with AVX2, operation for operation (nothing is fused without "fma"),
    so the same results to the bit. */
__attribute__ ((target ("avx2"))) inline __m256 fastExp2 (__m256 x) noexcept
{
    x = _mm256_max_ps (_mm256_set1_ps (-126.0f), _mm256_min_ps (_mm256_set1_ps (127.0f), x));
    const __m256 nonNegative = _mm256_cmp_ps (x, _mm256_setzero_ps(), _CMP_GE_OQ);
    const __m256 half = _mm256_blendv_ps (_mm256_set1_ps (-0.5f), _mm256_set1_ps (0.5f), nonNegative);
    const __m256i wholeInt = _mm256_cvttps_epi32 (_mm256_add_ps (x, half));
    const __m256 whole = _mm256_cvtepi32_ps (wholeInt);
    const __m256 g = _mm256_mul_ps (_mm256_sub_ps (x, whole), _mm256_set1_ps (0.69314718f));

    __m256 e = _mm256_set1_ps (1.0f / 5040.0f);
    for (const float c : { 1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f })
        e = _mm256_add_ps (_mm256_mul_ps (e, g), _mm256_set1_ps (c));

    const __m256 scale = _mm256_castsi256_ps (_mm256_slli_epi32 (_mm256_add_epi32 (wholeInt, _mm256_set1_epi32 (127)), 23));
    return _mm256_mul_ps (e, scale);
}
#endif
#endif

/** decibelsToGain for per-sample use: fastExp2 instead of pow, the same -100 dB floor. */
inline float fastDecibelsToGain (float db) noexcept
{
    return db > silenceDb ? fastExp2 (db * 0.16609640f) : 0.0f;   // log2 (10) / 20
}

/** cos and sin of mix x pi/2 for an equal-power crossfade (mix 0 .. 1), each within 1e-7. */
struct EqualPowerGains
{
    float dry;
    float wet;
};

inline EqualPowerGains equalPowerGains (float mix) noexcept
{
    const double t = (double) mix * 1.5707963267948966;
    const double t2 = t * t;

    // Series to t^11 and t^12: the remainders are below 6e-8 on 0 .. pi/2.
    double s = -1.0 / 39916800.0;
    s = s * t2 + 1.0 / 362880.0;
    s = s * t2 - 1.0 / 5040.0;
    s = s * t2 + 1.0 / 120.0;
    s = s * t2 - 1.0 / 6.0;
    s = s * t2 + 1.0;

    double c = 1.0 / 479001600.0;
    c = c * t2 - 1.0 / 3628800.0;
    c = c * t2 + 1.0 / 40320.0;
    c = c * t2 - 1.0 / 720.0;
    c = c * t2 + 1.0 / 24.0;
    c = c * t2 - 0.5;
    c = c * t2 + 1.0;

    return { (float) c, (float) (s * t) };
}

/** out[i] = value with step added i + 1 times, one float rounding per addition; returns the
    value after n. While every value stays strictly inside the binade of the first and no
    addition rounds a tie, each addition adds the same multiple r of that binade's float step,
    so value + (i + 1) x r is exact and the additions need not wait for one another. */
inline float addSteps (float value, float step, float* out, int n) noexcept
{
    if (n <= 0)
        return value;

    const auto bitsOf = [] (float x) noexcept {
        std::uint32_t b;
        std::memcpy (&b, &x, sizeof b);
        return b;
    };
    const float first = value + step;
    const float r = first - value;   // exact where first lies in value's binade
    const float last = value + static_cast<float> (n) * r;
    const std::uint32_t b0 = bitsOf (value), b1 = bitsOf (first), bn = bitsOf (last);
    const std::uint32_t exponent = (b0 >> 23) & 0xffu;
    constexpr std::uint32_t mantissa = 0x7fffffu;

    // The values are monotonic, so the first and the last bound them. The last must not be the
    // binade's power of two itself: a sum just below it rounds on the finer grid there.
    if (exponent > 23u && exponent < 255u && (b1 >> 23) == (b0 >> 23) && (bn >> 23) == (b0 >> 23)
        && (bn & mantissa) != 0u)
    {
        std::uint32_t ulpBits = (exponent - 23u) << 23;
        float ulp;
        std::memcpy (&ulp, &ulpBits, sizeof ulp);
        // A tie rounds to even, which depends on each value: step by step then.
        if (2.0 * std::abs (static_cast<double> (step) - r) != ulp)
        {
            for (int i = 0; i < n; ++i)
                out[i] = value + static_cast<float> (i + 1) * r;
            return last;
        }
    }

    for (int i = 0; i < n; ++i)
        out[i] = value += step;
    return value;
}

/** Linear glides (or multiplicative ones, multiplicative = true) that step exactly as
    juce::SmoothedValue does, value for value, with a fill of many steps at once that the JUCE
    type cannot give: it keeps its step private. */
template <bool multiplicative = false>
class Smoother
{
public:
    Smoother (float initialValue = multiplicative ? 1.0f : 0.0f) noexcept : currentValue (initialValue), target (initialValue) {}

    bool isSmoothing() const noexcept { return countdown > 0; }
    float getCurrentValue() const noexcept { return currentValue; }
    float getTargetValue() const noexcept { return target; }

    void reset (int numSteps) noexcept
    {
        stepsToTarget = numSteps;
        setCurrentAndTargetValue (target);
    }

    void setCurrentAndTargetValue (float value) noexcept
    {
        target = currentValue = value;
        countdown = 0;
    }

    void setTargetValue (float value) noexcept
    {
        if (value == target)
            return;
        if (stepsToTarget <= 0)
        {
            setCurrentAndTargetValue (value);
            return;
        }
        target = value;
        countdown = stepsToTarget;
        if constexpr (multiplicative)
            step = std::exp ((std::log (std::abs (target)) - std::log (std::abs (currentValue))) / (float) countdown);
        else
            step = (target - currentValue) / (float) countdown;
    }

    float getNextValue() noexcept
    {
        if (countdown <= 0)
            return target;
        if (--countdown > 0)
        {
            if constexpr (multiplicative)
                currentValue *= step;
            else
                currentValue += step;
        }
        else
        {
            currentValue = target;
        }
        return currentValue;
    }

    float skip (int numSamples) noexcept
    {
        if (numSamples >= countdown)
        {
            setCurrentAndTargetValue (target);
            return target;
        }
        if constexpr (multiplicative)
            currentValue *= (float) std::pow (step, numSamples);
        else
            currentValue += step * (float) numSamples;
        countdown -= numSamples;
        return currentValue;
    }

    /** out[0 .. n - 1] = n calls of getNextValue: the steps before the last, then the target. */
    void fill (float* out, int n) noexcept
    {
        int i = 0;
        if (countdown > 0)
        {
            const int ramp = std::min (n, countdown - 1);
            if constexpr (multiplicative)
            {
                float v = currentValue;
                const float s = step;   // a local, which stores to out cannot alias
                for (; i < ramp; ++i)
                    out[i] = v *= s;
                currentValue = v;
            }
            else
            {
                currentValue = addSteps (currentValue, step, out, ramp);
                i = ramp;
            }
            countdown -= ramp;
            if (i < n)
                setCurrentAndTargetValue (target);
        }
        std::fill (out + i, out + n, target);
    }

private:
    float currentValue, target, step = 0.0f;
    int countdown = 0, stepsToTarget = 0;
};

/** The next n values of a smoother, as getNextValue gives them one by one. The glide steps a
    local copy: the smoother's own fields could alias `out`, which would make every step a store
    and a reload of its value. */
template <typename Smoothed>
inline void nextValues (Smoothed& smoothed, float* out, int n) noexcept
{
    if (! smoothed.isSmoothing())
    {
        std::fill (out, out + n, smoothed.getTargetValue());
        return;
    }

    Smoothed local = smoothed;
    for (int i = 0; i < n; ++i)
        out[i] = local.getNextValue();
    smoothed = local;
}

template <bool multiplicative>
inline void nextValues (Smoother<multiplicative>& smoothed, float* out, int n) noexcept
{
    smoothed.fill (out, n);
}

#if NALVO_FX_AVX2
/** equalPowerGains of mix[0 .. n - 1] four at a time with AVX2, operation for operation (nothing is
    fused without "fma"), so the same results to the bit; returns how many it did. */
__attribute__ ((target ("avx2"))) inline int equalPowerGainsWide (const float* mix, float* dry, float* wet, int n) noexcept
{
    int j = 0;
    for (; j + 4 <= n; j += 4)
    {
        const __m256d t = _mm256_mul_pd (_mm256_cvtps_pd (_mm_loadu_ps (mix + j)), _mm256_set1_pd (1.5707963267948966));
        const __m256d t2 = _mm256_mul_pd (t, t);
        const auto step = [t2] (__m256d v, double k) __attribute__ ((target ("avx2"))) {
            return _mm256_add_pd (_mm256_mul_pd (v, t2), _mm256_set1_pd (k));
        };

        __m256d s = _mm256_set1_pd (-1.0 / 39916800.0);
        for (const double k : { 1.0 / 362880.0, -1.0 / 5040.0, 1.0 / 120.0, -1.0 / 6.0, 1.0 })
            s = step (s, k);

        __m256d c = _mm256_set1_pd (1.0 / 479001600.0);
        for (const double k : { -1.0 / 3628800.0, 1.0 / 40320.0, -1.0 / 720.0, 1.0 / 24.0, -0.5, 1.0 })
            c = step (c, k);

        _mm_storeu_ps (dry + j, _mm256_cvtpd_ps (c));
        _mm_storeu_ps (wet + j, _mm256_cvtpd_ps (_mm256_mul_pd (s, t)));
    }
    return j;
}
#endif

/** The next n gains of a gliding equal-power mix. The glide is read first, into scratch, so that
    the gains' series run over several samples at once; the AVX2 kernel, where asked for and the
    CPU has it, gives the same gains four at a time. */
template <typename Smoothed>
inline void glideEqualPowerGains (Smoothed& mix, float* scratch, float* dry, float* wet, int n,
                                  Kernel kernel = Kernel::sse2) noexcept
{
    nextValues (mix, scratch, n);

    int j = 0;
#if NALVO_FX_AVX2
    if (availableKernel (kernel) == Kernel::avx2)
        j = equalPowerGainsWide (scratch, dry, wet, n);
#else
    (void) kernel;
#endif
    for (; j < n; ++j)
    {
        const auto gains = equalPowerGains (scratch[j]);
        dry[j] = gains.dry;
        wet[j] = gains.wet;
    }
}

/** Sliding maximum over the last `window` values, exact, with constant work per value and no
    data-dependent branch (van Herk / Gil-Werman): the values come in blocks of `window`. The ring
    holds the current block's values up to the newest and, after them, the maxima of the tails of
    the previous block; the window's maximum is that of the current block so far and of the part
    of the previous block still inside the window. When a block is complete its tails' maxima are
    formed in place. The values must not be NaN, so that a maximum does not depend on the order
    it is taken in. Allocates only in allocate. */
template <typename Value>
class PeakHold
{
public:
    void allocate (int windowLength)
    {
        window = windowLength < 1 ? 1 : windowLength;
        ring.assign ((size_t) window + 1, lowest);   // ring[window] stays lowest: an empty tail
        clear();
    }

    void clear() noexcept
    {
        std::fill (ring.begin(), ring.end(), lowest);
        position = 0;
        blockMax = lowest;
    }

    bool isAllocated() const noexcept { return ring.size() > 1; }

    /** Adds p and returns the largest value of the last window values; p itself when unallocated. */
    Value push (Value p) noexcept
    {
        if (ring.size() <= 1)
            return p;

        Value* r = ring.data();
        r[position] = p;
        blockMax = larger (blockMax, p);
        const Value held = larger (blockMax, r[position + 1]);

        if (++position == window)
        {
            formTails (r);
            position = 0;
            blockMax = lowest;
        }

        return held;
    }

    /** push() of in[0 .. n - 1] in turn (each as a Value), the results into out (which may be in
        when In is Value). The position and the block's maximum stay in registers for the run.
        The AVX2 kernel, where asked for and the CPU has it, gives the same maxima. */
    template <typename In>
    void pushRun (const In* in, Value* out, int n, Kernel kernel = Kernel::sse2) noexcept
    {
        static_assert (std::is_same_v<In, Value> || std::is_same_v<In, float>);
        const bool wide = availableKernel (kernel) == Kernel::avx2;
        (void) wide;
        if (ring.size() <= 1)
        {
            std::copy (in, in + n, out);
            return;
        }

        Value* r = ring.data();
        int at = position;
        Value runMax = blockMax;
        for (int i = 0; i < n;)
        {
            const int end = std::min (n, i + window - at);
#if NALVO_FX_SSE2
            if constexpr (std::is_same_v<Value, double>)
            {
 #if NALVO_FX_AVX2
                if (wide)
                    runMax = pushQuadsWide (in, out, r, i, at, end, runMax);
 #endif
                runMax = pushQuads (in, out, r, i, at, end, runMax);
            }
#endif
            for (; i < end; ++i, ++at)
            {
                const Value p = (Value) in[i];
                r[at] = p;
                runMax = larger (runMax, p);
                out[i] = larger (runMax, r[at + 1]);
            }
            if (at == window)
            {
#if NALVO_FX_SSE2 && NALVO_FX_AVX2
                if constexpr (std::is_same_v<Value, double>)
                {
                    if (wide)
                        formTailsWide (r, window);
                    else
                        formTails (r);
                }
                else
#endif
                    formTails (r);
                at = 0;
                runMax = lowest;
            }
        }
        position = at;
        blockMax = runMax;
    }

private:
    // The maxima of the tails of the block just completed, in place. The running maximum stays
    // in a register: reading each one back from the ring would make every step wait for the
    // store before it.
    void formTails (Value* r) const noexcept
    {
        Value tail = r[window - 1];
        int k = window - 2;
#if NALVO_FX_SSE2
        if constexpr (std::is_same_v<Value, double>)
        {
            // Four at a time: each pair's own suffix maximum, then the one carried from above.
            const __m128d none = _mm_set1_pd (lowest);
            __m128d carry = _mm_set1_pd (tail);
            for (; k >= 3; k -= 4)
            {
                double* p = r + k - 3;
                const __m128d v0 = _mm_loadu_pd (p), v1 = _mm_loadu_pd (p + 2);
                const __m128d pair0 = _mm_max_pd (v0, _mm_unpackhi_pd (v0, none));
                const __m128d pair1 = _mm_max_pd (v1, _mm_unpackhi_pd (v1, none));
                const __m128d suffix1 = _mm_max_pd (pair1, carry);
                const __m128d suffix0 = _mm_max_pd (pair0, _mm_unpacklo_pd (suffix1, suffix1));
                _mm_storeu_pd (p + 2, suffix1);
                _mm_storeu_pd (p, suffix0);
                carry = _mm_unpacklo_pd (suffix0, suffix0);
            }
            tail = _mm_cvtsd_f64 (carry);
        }
#endif
        for (; k >= 0; --k)
            r[k] = tail = larger (r[k], tail);
    }

#if NALVO_FX_SSE2
    // pushRun's steps four at a time while four fit before the block's end: each pair's prefix
    // maximum, then the one carried from before. The tails are read before the values are
    // written over them. A maximum of values that are not NaN is the same in any order.
    template <typename In>
    static double pushQuads (const In* in, double* out, double* r, int& i, int& at, int end,
                             double runMax) noexcept
    {
        const int quads = (end - i) / 4;
        const In* x = in + i;
        double* y = out + i;
        double* ring = r + at;
        const __m128d none = _mm_set1_pd (lowest);
        __m128d carry = _mm_set1_pd (runMax);
        for (int q = 0; q < quads; ++q, x += 4, y += 4, ring += 4)
        {
            __m128d v0, v1;
            if constexpr (std::is_same_v<In, float>)
            {
                const __m128 f = _mm_loadu_ps (x);
                v0 = _mm_cvtps_pd (f);
                v1 = _mm_cvtps_pd (_mm_movehl_ps (f, f));
            }
            else
            {
                v0 = _mm_loadu_pd (x);
                v1 = _mm_loadu_pd (x + 2);
            }
            const __m128d tails0 = _mm_loadu_pd (ring + 1), tails1 = _mm_loadu_pd (ring + 3);
            _mm_storeu_pd (ring, v0);
            _mm_storeu_pd (ring + 2, v1);
            const __m128d pair0 = _mm_max_pd (v0, _mm_unpacklo_pd (none, v0));
            const __m128d pair1 = _mm_max_pd (v1, _mm_unpacklo_pd (none, v1));
            const __m128d prefix0 = _mm_max_pd (pair0, carry);
            const __m128d prefix1 = _mm_max_pd (pair1, _mm_unpackhi_pd (prefix0, prefix0));
            _mm_storeu_pd (y, _mm_max_pd (prefix0, tails0));
            _mm_storeu_pd (y + 2, _mm_max_pd (prefix1, tails1));
            carry = _mm_unpackhi_pd (prefix1, prefix1);
        }
        i += 4 * quads;
        at += 4 * quads;
        return _mm_cvtsd_f64 (carry);
    }
#endif

#if NALVO_FX_SSE2 && NALVO_FX_AVX2
    // pushQuads with each four in one register: the prefix maximum by two shifts.
    template <typename In>
    __attribute__ ((target ("avx2"))) static double pushQuadsWide (const In* in, double* out, double* r, int& i, int& at,
                                                                int end, double runMax) noexcept
    {
        const int quads = (end - i) / 4;
        const In* x = in + i;
        double* y = out + i;
        double* ring = r + at;
        const __m256d none = _mm256_set1_pd (lowest);
        __m256d carry = _mm256_set1_pd (runMax);
        for (int q = 0; q < quads; ++q, x += 4, y += 4, ring += 4)
        {
            __m256d v;
            if constexpr (std::is_same_v<In, float>)
                v = _mm256_cvtps_pd (_mm_loadu_ps (x));
            else
                v = _mm256_loadu_pd (x);
            const __m256d tails = _mm256_loadu_pd (ring + 1);
            _mm256_storeu_pd (ring, v);
            const __m256d one = _mm256_max_pd (v, _mm256_blend_pd (_mm256_permute4x64_pd (v, _MM_SHUFFLE (2, 1, 0, 0)), none, 0x1));
            const __m256d two = _mm256_max_pd (one, _mm256_blend_pd (_mm256_permute4x64_pd (one, _MM_SHUFFLE (1, 0, 0, 0)), none, 0x3));
            const __m256d prefix = _mm256_max_pd (two, carry);
            _mm256_storeu_pd (y, _mm256_max_pd (prefix, tails));
            carry = _mm256_permute4x64_pd (prefix, _MM_SHUFFLE (3, 3, 3, 3));
        }
        i += 4 * quads;
        at += 4 * quads;
        return _mm256_cvtsd_f64 (carry);
    }

    // formTails with each four in one register: the suffix maximum by two shifts.
    __attribute__ ((target ("avx2"))) static void formTailsWide (double* r, int window) noexcept
    {
        double tail = r[window - 1];
        int k = window - 2;
        const __m256d none = _mm256_set1_pd (lowest);
        __m256d carry = _mm256_set1_pd (tail);
        for (; k >= 3; k -= 4)
        {
            double* p = r + k - 3;
            const __m256d v = _mm256_loadu_pd (p);
            const __m256d one = _mm256_max_pd (v, _mm256_blend_pd (_mm256_permute4x64_pd (v, _MM_SHUFFLE (3, 3, 2, 1)), none, 0x8));
            const __m256d two = _mm256_max_pd (one, _mm256_blend_pd (_mm256_permute4x64_pd (one, _MM_SHUFFLE (3, 3, 3, 2)), none, 0xc));
            const __m256d suffix = _mm256_max_pd (two, carry);
            _mm256_storeu_pd (p, suffix);
            carry = _mm256_permute4x64_pd (suffix, _MM_SHUFFLE (0, 0, 0, 0));
        }
        tail = _mm256_cvtsd_f64 (carry);
        for (; k >= 0; --k)
            r[k] = tail = larger (r[k], tail);
    }
#endif

    static constexpr Value lowest = std::numeric_limits<Value>::lowest();

    static Value larger (Value a, Value b) noexcept { return b > a ? b : a; }

    std::vector<Value> ring;
    int window = 1;
    int position = 0;
    Value blockMax = lowest;
};

/** 20 log10 (x) for a normal x > 0, within 1e-12 dB: the exponent by its bits, the mantissa
    (scaled into 0.707 .. 1.414) by the series of atanh. Infinity and NaN give themselves, as
    20 log10 would. Branch-free (the exponent is kept as a double), so loops over it vectorise. */
inline double fastDecibels (double x) noexcept
{
    std::uint64_t bits;
    std::memcpy (&bits, &x, sizeof bits);

    // The biased exponent as a double: its bits placed in the mantissa of 2^52, less 2^52.
    const std::uint64_t exponentBits = ((bits >> 52) & 0x7ff) | 0x4330000000000000ull;
    double biased;
    std::memcpy (&biased, &exponentBits, sizeof biased);
    biased -= 4503599627370496.0;

    bits = (bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull;
    double m;
    std::memcpy (&m, &bits, sizeof m);

    const bool upper = m > 1.4142135623730951;
    m = upper ? m * 0.5 : m;
    const double exponent = biased - (upper ? 1022.0 : 1023.0);

    // ln m = 2 atanh (t), t = (m - 1) / (m + 1), |t| <= 0.1716: terms to t^15 leave < 1e-13.
    const double t = (m - 1.0) / (m + 1.0);
    const double t2 = t * t;
    double series = atanhSeries[0];
    for (size_t i = 1; i < std::size (atanhSeries); ++i)
        series = series * t2 + atanhSeries[i];
    const double lnM = 2.0 * t * series;

    // 20 / ln 10 and 20 log10 (2)
    const double db = lnM * 8.6858896380650366 + exponent * 6.0205999132796239;
    return biased == 2047.0 ? x : db;
}

/** The magnitude below which fastTanhNearZero stands in for fastTanh. */
inline constexpr float tanhNearZeroLimit = 0.5f;
/** fastTanhNearZero's polynomial in x^2, highest power first: a Chebyshev fit to fastTanh's
    rational function over x, on 0 <= x^2 <= 0.25. */
inline constexpr float tanhNearZero[] = { 1.713103615e-02f, -5.298360437e-02f, 1.332467496e-01f, -3.333301842e-01f,
                                          9.999998808e-01f };

#if NALVO_FX_SSE2
/** fastTanh of four values of magnitude below tanhNearZeroLimit by an odd polynomial, with no
    quotient and no clamp, at a third of the cost: within two float steps of fastTanh's rational
    function there, where its own quotient in float comes within three. */
inline __m128 fastTanhNearZero (__m128 x) noexcept
{
    const __m128 x2 = _mm_mul_ps (x, x);
    __m128 p = _mm_set1_ps (tanhNearZero[0]);
    for (size_t i = 1; i < std::size (tanhNearZero); ++i)
        p = _mm_add_ps (_mm_mul_ps (p, x2), _mm_set1_ps (tanhNearZero[i]));
    return _mm_mul_ps (x, p);
}
#endif
#if NALVO_FX_SSE2
/** Flush-to-zero and denormals-are-zero for a scope, as juce::ScopedNoDenormals sets them, without
    its calls out of line: units called for every chunk of 32 samples pay for those. Where both are
    set already (the processor's block sets them) the control register is not written at all:
    a write costs far more than the test. */
struct ScopedFlushDenormals
{
    static constexpr unsigned flushBits = 0x8040;
    const unsigned previous = _mm_getcsr();
    const bool writes = (previous & flushBits) != flushBits;
    ScopedFlushDenormals() noexcept
    {
        if (writes)
            _mm_setcsr (previous | flushBits);
    }
    ~ScopedFlushDenormals()
    {
        if (writes)
            _mm_setcsr (previous);
    }
    ScopedFlushDenormals (const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator= (const ScopedFlushDenormals&) = delete;
};
#endif

} // namespace nalvo::fx
