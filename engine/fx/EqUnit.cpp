#include "engine/fx/EqUnit.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>   // SSE2, always there on x86_64

// The fused kernel is compiled into every x86-64 build through a function target attribute and
// picked at run time, so the module still runs on CPUs without AVX2 and FMA.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define NALVO_EQ_FUSED 1
 #define NALVO_FUSED_TARGET __attribute__ ((target ("avx2,fma")))
#else
 #define NALVO_EQ_FUSED 0
#endif

#include <juce_dsp/juce_dsp.h>

#include "engine/fx/FxCommon.h"

namespace nalvo
{
namespace
{
constexpr float butterworthQ = 0.70710677f;
constexpr float minFrequency = 20.0f;
constexpr float maxFrequency = 20000.0f;
constexpr float maxGainDb = 18.0f;
constexpr float minQ = 0.25f;
constexpr float maxQ = 12.0f;

// Coefficients are refreshed at most once per this many samples.
constexpr int coefficientInterval = 16;

// Band 2 leads: while gliding, band 1 never rises above it nor band 3 below it. Says whether
// the rows of bands 1 and 3 hold more than one value.
void orderFrequencies (float* f1, const float* f2, float* f3, int n, bool& varies1, bool& varies3) noexcept
{
    const float first1 = std::min (f2[0], f1[0]), first3 = std::max (f2[0], f3[0]);
    const __m128 firsts1 = _mm_set1_ps (first1), firsts3 = _mm_set1_ps (first3);
    __m128 differs1 = _mm_setzero_ps(), differs3 = _mm_setzero_ps();
    int i = 0;
    // minps and maxps pick as std::min (b, a) and std::max (b, a) do.
    for (; i + 4 <= n; i += 4)
    {
        const __m128 b = _mm_loadu_ps (f2 + i);
        const __m128 low = _mm_min_ps (_mm_loadu_ps (f1 + i), b), high = _mm_max_ps (_mm_loadu_ps (f3 + i), b);
        _mm_storeu_ps (f1 + i, low);
        _mm_storeu_ps (f3 + i, high);
        differs1 = _mm_or_ps (differs1, _mm_cmpneq_ps (low, firsts1));
        differs3 = _mm_or_ps (differs3, _mm_cmpneq_ps (high, firsts3));
    }
    varies1 = _mm_movemask_ps (differs1) != 0;
    varies3 = _mm_movemask_ps (differs3) != 0;
    for (; i < n; ++i)
    {
        f1[i] = std::min (f2[i], f1[i]);
        f3[i] = std::max (f2[i], f3[i]);
        varies1 = varies1 || f1[i] != first1;
        varies3 = varies3 || f3[i] != first3;
    }
}

// Whether a sample of either channel is Inf or NaN: x 0 is NaN for those and 0 for every
// other float, and NaN bits ored into zeros stay NaN.
bool anyNonFinite (const float* left, const float* right, int n) noexcept
{
    const __m128 zero = _mm_setzero_ps();
    __m128 a = zero, b = zero;
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        a = _mm_or_ps (a, _mm_or_ps (_mm_mul_ps (_mm_loadu_ps (left + i), zero), _mm_mul_ps (_mm_loadu_ps (left + i + 4), zero)));
        b = _mm_or_ps (b, _mm_or_ps (_mm_mul_ps (_mm_loadu_ps (right + i), zero), _mm_mul_ps (_mm_loadu_ps (right + i + 4), zero)));
    }
    a = _mm_or_ps (a, b);
    bool found = _mm_movemask_ps (_mm_cmpunord_ps (a, a)) != 0;
    for (; i < n; ++i)
        found = found || fx::isNonFinite (left[i]) || fx::isNonFinite (right[i]);
    return found;
}

// A refresh countdown after n samples in which each refresh it reached reset it to the interval.
int wrappedCountdown (int countdown, int n) noexcept
{
    return ((countdown - n) % coefficientInterval + coefficientInterval) % coefficientInterval;
}

float bandFrequency (float frequency, double sampleRate) noexcept
{
    return frequency < minFrequency ? minFrequency : std::min ((float) (0.45 * sampleRate), frequency);
}

inline __m128d stereoInput (const float* left, const float* right, int i) noexcept
{
    return _mm_cvtps_pd (_mm_unpacklo_ps (_mm_load_ss (left + i), _mm_load_ss (right + i)));
}

inline void stereoOutput (float* yl, float* yr, int i, __m128d x) noexcept
{
    const __m128 y = _mm_cvtpd_ps (x);
    _mm_store_ss (yl + i, y);
    _mm_store_ss (yr + i, _mm_shuffle_ps (y, y, _MM_SHUFFLE (1, 1, 1, 1)));
}

// Samples from .. to - 1 through the three bands into yl and yr: filter (l, j, x) runs band j
// of the lanes l on x and returns its output, mix (x, y, m) mixes a band's output y into its
// input x. A band's mix of 1 passes the filter's output itself rather than x + (y - x) x 1: that
// holds for a mix of 1 wherever it comes, gliding or not, so how the audio is cut into calls
// changes nothing. Inlined into each kernel, so that its steps are compiled for that kernel.
template <typename Filter, typename Mix>
__attribute__ ((always_inline)) inline void runStretch (EqUnit::BandLanes& lanes, const EqUnit::StretchMixes& mixes, const float* left,
                                                        const float* right, float* yl, float* yr, int from, int to,
                                                        Filter filter, Mix mix) noexcept
{
    EqUnit::BandLanes l = lanes;

    if (mixes.allPlain)
    {
        for (int i = from; i < to; ++i)
            stereoOutput (yl, yr, i, filter (l, 2, filter (l, 1, filter (l, 0, stereoInput (left, right, i)))));
    }
    else
    {
        for (int i = from; i < to; ++i)
        {
            __m128d x = stereoInput (left, right, i);
            for (int j = 0; j < EqSettings::numBands; ++j)
            {
                const __m128d y = filter (l, j, x);
                x = mixes.plain[j] ? y : mix (x, y, _mm_load1_pd (mixes.row[j] + (i & mixes.mask[j])));
            }
            stereoOutput (yl, yr, i, x);
        }
    }
    lanes = l;
}

// Each filter takes b0 x + z1 out of its recursion: with c1 = b1 - a1 b0 and c2 = b2 - a2 b0,
//     y = b0 x + z1,   z1' = (c1 x + z2) - a1 z1,   z2' = c2 x - a2 z1,
// the transposed direct form multiplied out, with the same states. z1 no longer waits on y, so
// each state waits on a product and a difference per sample instead of a sum, a product and a
// difference.
inline void filterStretch (EqUnit::BandLanes& lanes, const EqUnit::StretchMixes& mixes, const float* left, const float* right,
                           float* yl, float* yr, int from, int to) noexcept
{
    __m128d c1[EqSettings::numBands], c2[EqSettings::numBands];
    for (int j = 0; j < EqSettings::numBands; ++j)
    {
        c1[j] = _mm_sub_pd (lanes.b1[j], _mm_mul_pd (lanes.a1[j], lanes.b0[j]));
        c2[j] = _mm_sub_pd (lanes.b2[j], _mm_mul_pd (lanes.a2[j], lanes.b0[j]));
    }
    const auto filter = [&c1, &c2] (EqUnit::BandLanes& l, int j, __m128d x) {
        const __m128d y = _mm_add_pd (_mm_mul_pd (l.b0[j], x), l.z1[j]);
        const __m128d s = l.z1[j];
        l.z1[j] = _mm_sub_pd (_mm_add_pd (_mm_mul_pd (c1[j], x), l.z2[j]), _mm_mul_pd (l.a1[j], s));
        l.z2[j] = _mm_sub_pd (_mm_mul_pd (c2[j], x), _mm_mul_pd (l.a2[j], s));
        return y;
    };
    const auto mix = [] (__m128d x, __m128d y, __m128d m) {
        const __m128d mixed = _mm_add_pd (x, _mm_mul_pd (_mm_sub_pd (y, x), m));
        const __m128d full = _mm_cmpeq_pd (m, _mm_set1_pd (1.0));
        return _mm_or_pd (_mm_and_pd (full, y), _mm_andnot_pd (full, mixed));
    };
    runStretch (lanes, mixes, left, right, yl, yr, from, to, filter, mix);
}

#if NALVO_EQ_FUSED
// The fused kernel's filters take b0 x + z1 out of their recursions: with c1 = b1 - a1 b0 and
// c2 = b2 - a2 b0,
//     y = b0 x + z1,   z1' = c1 x + z2 - a1 z1,   z2' = c2 x - a2 z1,
// the transposed direct form multiplied out, with the same states. z1 no longer waits on y, so
// the recursion is three fused operations per two samples instead of four.
struct InputCoefficients
{
    __m128d c1[EqSettings::numBands], c2[EqSettings::numBands];
};

NALVO_FUSED_TARGET inline InputCoefficients inputCoefficients (const EqUnit::BandLanes& l) noexcept
{
    InputCoefficients k;
    for (int j = 0; j < EqSettings::numBands; ++j)
    {
        k.c1[j] = _mm_fnmadd_pd (l.a1[j], l.b0[j], l.b1[j]);
        k.c2[j] = _mm_fnmadd_pd (l.a2[j], l.b0[j], l.b2[j]);
    }
    return k;
}

// The fused filter of three bands with mixes of 1 over at least four samples, bands 1 and 2 in
// one register and band 3 in another: step s runs sample s through band 1, s - 2 through band 2
// and s - 3 through band 3, each on what the band before gave for that sample, so the three
// recursions share instructions yet none waits on another. Band 2 lags by two steps so that
// band 1's output crosses lanes off the recursion's path. Each lane does what its band's own
// filter would, so the output is the three filters' in turn.
NALVO_FUSED_TARGET void filterPlainStretchPiped (EqUnit::BandLanes& l, const InputCoefficients& k, const float* left,
                                                 const float* right, float* yl, float* yr, int from, int to) noexcept
{
    // (Lambdas here return no AVX vectors: their ABI would differ from the baseline build's.)
    // The rows were just stored a band at a time, so they are read a band at a time too: a
    // wide load of two narrow stores would wait for them to reach the cache. c1 and c2 are
    // worked out here again, lane for lane as inputCoefficients does, for the same reason.
#define NALVO_EQ_PAIR(row) _mm256_set_m128d ((row)[1], (row)[0])
    const __m256d b0 = NALVO_EQ_PAIR (l.b0), a1 = NALVO_EQ_PAIR (l.a1), a2 = NALVO_EQ_PAIR (l.a2);
    const __m256d c1 = _mm256_fnmadd_pd (a1, b0, NALVO_EQ_PAIR (l.b1)), c2 = _mm256_fnmadd_pd (a2, b0, NALVO_EQ_PAIR (l.b2));
    __m256d z1 = NALVO_EQ_PAIR (l.z1), z2 = NALVO_EQ_PAIR (l.z2);
#undef NALVO_EQ_PAIR
    __m128d z1c = l.z1[2], z2c = l.z2[2];
    const __m128d b0c = l.b0[2], c1c = k.c1[2], c2c = k.c2[2], a1c = l.a1[2], a2c = l.a2[2];

    // y = one step of bands 1 and 2 on x.
    const auto pairStep = [&] (__m256d x, __m256d& y) NALVO_FUSED_TARGET {
        y = _mm256_fmadd_pd (b0, x, z1);
        const __m256d s = z1;
        z1 = _mm256_fnmadd_pd (a1, s, _mm256_fmadd_pd (c1, x, z2));
        z2 = _mm256_fnmadd_pd (a2, s, _mm256_mul_pd (c2, x));
    };
    const auto lastStep = [&] (__m128d x) NALVO_FUSED_TARGET {
        const __m128d y = _mm_fmadd_pd (b0c, x, z1c);
        const __m128d s = z1c;
        z1c = _mm_fnmadd_pd (a1c, s, _mm_fmadd_pd (c1c, x, z2c));
        z2c = _mm_fnmadd_pd (a2c, s, _mm_mul_pd (c2c, x));
        return y;
    };
    // Band 1's input beside band 2's, band 1's output two steps before.
    const auto fed = [] (__m128d in, __m256d before, __m256d& x) NALVO_FUSED_TARGET {
        x = _mm256_set_m128d (_mm256_castpd256_pd128 (before), in);
    };
    const auto high = [] (__m256d v) NALVO_FUSED_TARGET { return _mm256_extractf128_pd (v, 1); };

    // The first three steps fill the pipeline: band 2 has no sample in the first two, band 3
    // none in any of them.
    __m256d keep1 = z1, keep2 = z2, x, y, y1 = _mm256_setzero_pd(), y2 = y1;   // y1, y2: one and two steps before
    for (int s = from; s < from + 2; ++s)
    {
        fed (stereoInput (left, right, s), y2, x);
        pairStep (x, y);
        z1 = _mm256_blend_pd (z1, keep1, 0b1100);
        z2 = _mm256_blend_pd (z2, keep2, 0b1100);
        y2 = y1;
        y1 = y;
    }
    fed (stereoInput (left, right, from + 2), y2, x);
    pairStep (x, y);
    y2 = y1;
    y1 = y;

    for (int s = from + 3; s < to; ++s)
    {
        const __m128d x3 = high (y1);
        fed (stereoInput (left, right, s), y2, x);
        pairStep (x, y);
        stereoOutput (yl, yr, s - 3, lastStep (x3));
        y2 = y1;
        y1 = y;
    }

    // And the last three empty it: band 1 has no sample in any of them, band 2 none in the last.
    keep1 = z1;
    keep2 = z2;
    for (int s = to; s < to + 2; ++s)
    {
        const __m128d x3 = high (y1);
        fed (_mm_setzero_pd(), y2, x);
        pairStep (x, y);
        z1 = _mm256_blend_pd (z1, keep1, 0b0011);
        z2 = _mm256_blend_pd (z2, keep2, 0b0011);
        stereoOutput (yl, yr, s - 3, lastStep (x3));
        y2 = y1;
        y1 = y;
    }
    stereoOutput (yl, yr, to - 1, lastStep (high (y1)));

    l.z1[0] = _mm256_castpd256_pd128 (z1);
    l.z1[1] = _mm256_extractf128_pd (z1, 1);
    l.z2[0] = _mm256_castpd256_pd128 (z2);
    l.z2[1] = _mm256_extractf128_pd (z2, 1);
    l.z1[2] = z1c;
    l.z2[2] = z2c;
}

// The fused kernel for any stretch: every filter step and mix rounds as in the paired loop, so
// where the stretches are cut changes nothing.
NALVO_FUSED_TARGET void filterStretchFused (EqUnit::BandLanes& lanes, const EqUnit::StretchMixes& mixes, const float* left,
                                            const float* right, float* yl, float* yr, int from, int to) noexcept
{
    const auto k = inputCoefficients (lanes);
    if (mixes.allPlain && to - from >= 4)
    {
        filterPlainStretchPiped (lanes, k, left, right, yl, yr, from, to);
        return;
    }
    const auto filter = [&k] (EqUnit::BandLanes& l, int j, __m128d x) NALVO_FUSED_TARGET {
        const __m128d y = _mm_fmadd_pd (l.b0[j], x, l.z1[j]);
        const __m128d s = l.z1[j];
        l.z1[j] = _mm_fnmadd_pd (l.a1[j], s, _mm_fmadd_pd (k.c1[j], x, l.z2[j]));
        l.z2[j] = _mm_fnmadd_pd (l.a2[j], s, _mm_mul_pd (k.c2[j], x));
        return y;
    };
    const auto mix = [] (__m128d x, __m128d y, __m128d m) NALVO_FUSED_TARGET {
        return _mm_blendv_pd (_mm_fmadd_pd (_mm_sub_pd (y, x), m, x), y, _mm_cmpeq_pd (m, _mm_set1_pd (1.0)));
    };
    runStretch (lanes, mixes, left, right, yl, yr, from, to, filter, mix);
}
#endif
} // namespace

EqSettings::EqSettings()
{
    bands[0] = { 80.0f, 0.0f, butterworthQ, true, true };
    bands[1] = { 1000.0f, 0.0f, 1.0f, true, true };
    bands[2] = { 8000.0f, 0.0f, butterworthQ, true, true };
}

EqSettings EqSettings::sanitise() const
{
    static const EqSettings defaults;
    EqSettings result = *this;

    for (int j = 0; j < numBands; ++j)
    {
        auto& band = result.bands[(size_t) j];
        const auto& fallback = defaults.bands[(size_t) j];
        band.frequency = std::isnan (band.frequency) ? fallback.frequency : band.frequency;
        band.gainDb = std::isnan (band.gainDb) ? fallback.gainDb : band.gainDb;
        band.q = std::isnan (band.q) ? fallback.q : band.q;
    }

    auto& f1 = result.bands[0].frequency;
    auto& f2 = result.bands[1].frequency;
    auto& f3 = result.bands[2].frequency;
    f2 = juce::jlimit (minFrequency, maxFrequency, f2);
    f1 = f1 < minFrequency ? minFrequency : std::min (f1, f2);
    f3 = f3 < f2 ? f2 : std::min (f3, maxFrequency);
    return result;
}

namespace
{
struct BandInputs
{
    double sr, f, q, g;
};

BandInputs bandInputs (const EqSettings::Band& band, double sampleRate) noexcept
{
    const double sr = fx::safeSampleRate (sampleRate);
    const double f = band.frequency < minFrequency ? (double) minFrequency : std::min (0.45 * sr, (double) band.frequency);
    const double q = std::isnan (band.q) ? 1.0 : juce::jlimit ((double) minQ, (double) maxQ, (double) band.q);
    const double g = std::isnan (band.gainDb) ? 0.0 : juce::jlimit (-(double) maxGainDb, (double) maxGainDb, (double) band.gainDb);
    return { sr, f, q, g };
}

constexpr int taylorTerms = 22;

// n! ^ -1 for n < taylorTerms, with the sign of the n-th term of sin, cos and exp's series
// folded in for n >= 2 (-1 for n = 2, 3, 6, 7, ..), so that Horner's rule needs only sums.
struct TaylorTable
{
    double sinCos[taylorTerms] {};
    double exp[taylorTerms] {};

    constexpr TaylorTable()
    {
        double r = 1.0;
        for (int n = 0; n < taylorTerms; ++n)
        {
            if (n >= 2)
                r /= n;
            exp[n] = r;
            sinCos[n] = (n / 2) % 2 == 0 ? r : -r;
        }
    }
};

constexpr TaylorTable taylorTable;

// Two refreshes' values side by side in the lanes of a register, so that the fast kernels work
// out a band's next coefficients with the current ones: each lane rounds as it would alone.
struct Lanes
{
    __m128d v;
    Lanes (double x) noexcept : v (_mm_set1_pd (x)) {}
    Lanes (__m128d x) noexcept : v (x) {}
};
__attribute__ ((always_inline)) inline Lanes operator+ (Lanes a, Lanes b) noexcept { return _mm_add_pd (a.v, b.v); }
__attribute__ ((always_inline)) inline Lanes operator- (Lanes a, Lanes b) noexcept { return _mm_sub_pd (a.v, b.v); }
__attribute__ ((always_inline)) inline Lanes operator* (Lanes a, Lanes b) noexcept { return _mm_mul_pd (a.v, b.v); }
__attribute__ ((always_inline)) inline Lanes operator/ (Lanes a, Lanes b) noexcept { return _mm_div_pd (a.v, b.v); }

// The sum of c (k) v^k for k = lo .. lo + count - 1 by Estrin's scheme: the low powers plus
// v^m times the high ones, m the largest power of two below count, both halves alike, so the
// chain is as long as the tree is deep. vm[l] holds v^(2^l).
#define NALVO_EQ_INLINE __attribute__ ((always_inline)) inline

template <int lo, int count, typename T, typename Coefficient>
NALVO_EQ_INLINE T estrinSeries (const T* vm, Coefficient c) noexcept
{
    if constexpr (count == 1)
        return T (c (lo));
    else
    {
        constexpr int level = count > 8 ? 3 : count > 4 ? 2 : count > 2 ? 1 : 0;
        constexpr int m = 1 << level;
        return estrinSeries<lo, m> (vm, c) + vm[level] * estrinSeries<lo + m, count - m> (vm, c);
    }
}

// The sum of c (k) v^k for k = 0 .. top by Horner's rule, or as a tree (estrinSeries), whose
// chain is a third as long as Horner's for these series.
template <bool split, int top, typename T, typename Coefficient>
NALVO_EQ_INLINE T powerSeries (T v, Coefficient c) noexcept
{
    if constexpr (! split)
    {
        T p = c (top);
        for (int k = top - 1; k >= 0; --k)
            p = p * v + c (k);
        return p;
    }
    else
    {
        static_assert (top < 16);
        const T v2 = v * v, v4 = v2 * v2;
        const T vm[4] = { v, v2, v4, v4 * v4 };
        return estrinSeries<0, top + 1> (vm, c);
    }
}

// The series of sin (t) / t (odd = 1) or cos (t) (odd = 0) in u = t^2 up to the term of t^last.
template <int odd, int last, bool split, typename T>
NALVO_EQ_INLINE T sinCosSeries (T u) noexcept
{
    return powerSeries<split, (last - odd) / 2> (u, [] (int k) { return taylorTable.sinCos[odd + 2 * k]; });
}

// 10^(g / 80) for |g| <= 18 dB by its Taylor series in g ln 10 / 80 (|x| < 0.52): the terms
// beyond the 15th are below 1e-17.
template <bool split, typename T>
NALVO_EQ_INLINE T tenthRootOfGain (T g) noexcept
{
    return powerSeries<split, 15> (g * (2.302585092994046 / 80.0), [] (int k) { return taylorTable.exp[k]; });
}

// The coefficients of computeCoefficients from the limited inputs f, q and g; split evaluates
// the series as trees, which rounds differently by a double step or so, and takes
// the divisions by the rate, Q and A off the path from the frequency to the coefficients:
// their reciprocals are ready by the time the series are.
template <bool split, typename T>
NALVO_EQ_INLINE std::array<T, 6> bandCoefficients (int bandIndex, bool bandShelf, T f, T q, T g, double sr) noexcept
{
    // The formulas of JUCE's peak and shelf filters (and the bilinear cuts), with the sine and
    // cosine of half the angle and the gain from short Taylor series instead of libm: the bands'
    // values glide, so this runs for every band every 16 samples. t <= 0.45 pi, where the terms
    // left out are below 3e-18.
    constexpr double pi = juce::MathConstants<double>::pi;
    const T invQ = split ? T (1.0) / q : T (0.0);
    const T t = split ? f * (pi / sr) : T (pi) * f / T (sr);
    const T u = t * t;
    const T s = t * sinCosSeries<1, 21, split> (u);
    const T c = sinCosSeries<0, 20, split> (u);
    const T sinW = T (2.0) * s * c;
    const T cosW = (c - s) * (c + s);
    const T r = tenthRootOfGain<split> (g);   // sqrt (A)
    const T A = r * r;

    std::array<T, 6> k { T (0.0), T (0.0), T (0.0), T (0.0), T (0.0), T (0.0) };
    const bool shelf = bandIndex == 1 || bandShelf;

    if (bandIndex == 1)
    {
        const T alpha = split ? s * c * invQ : s * c / q;
        // 1 / A by the series of 10^(-g / 80) beside the one of 10^(g / 80), not by a division
        // after it.
        const T rInverse = split ? tenthRootOfGain<split> (T (0.0) - g) : T (0.0);
        const T alphaOverA = split ? alpha * (rInverse * rInverse) : alpha / A;
        k = { T (1.0) + alpha * A, T (-2.0) * cosW, T (1.0) - alpha * A, T (1.0) + alphaOverA, T (-2.0) * cosW, T (1.0) - alphaOverA };
    }
    else if (shelf)
    {
        const T beta = split ? sinW * r * invQ : sinW * r / q;
        const double down = bandIndex == 0 ? 1.0 : -1.0;   // the high shelf mirrors the low one
        const T amc = T (down) * (A - T (1.0)) * cosW;
        const T apc = T (down) * (A + T (1.0)) * cosW;
        k = { A * (A + T (1.0) - amc + beta), T (2.0 * down) * A * (A - T (1.0) - apc), A * (A + T (1.0) - amc - beta),
              A + T (1.0) + amc + beta, T (-2.0 * down) * (A - T (1.0) + apc), A + T (1.0) + amc - beta };
    }
    else
    {
        const T w = bandIndex == 0 ? s / c : c / s;   // tan (t), or its inverse for the low-pass
        const T wOverQ = split ? w * invQ : w / q;
        const T n = T (1.0) / (T (1.0) + wOverQ + w * w);
        const double sign = bandIndex == 0 ? 1.0 : -1.0;
        return { n, T (-2.0 * sign) * n, n, T (1.0), T (2.0 * sign) * n * (w * w - T (1.0)), n * (T (1.0) - wOverQ + w * w) };
    }

    const T a0 = T (1.0) / k[3];
    return { k[0] * a0, k[1] * a0, k[2] * a0, T (1.0), k[4] * a0, k[5] * a0 };
}

// The fast kernels' coefficients of two sets of a band's values at once, lane for lane.
NALVO_EQ_INLINE void coefficientPair (int bandIndex, const EqSettings::Band& first, const EqSettings::Band& second,
                                      double sampleRate, EqUnit::Coefficients& out0, EqUnit::Coefficients& out1) noexcept
{
    const auto a = bandInputs (first, sampleRate), b = bandInputs (second, sampleRate);
    const auto k = bandCoefficients<true, Lanes> (bandIndex, first.shelf, _mm_setr_pd (a.f, b.f), _mm_setr_pd (a.q, b.q),
                                                  _mm_setr_pd (a.g, b.g), a.sr);
    for (size_t i = 0; i < k.size(); ++i)
    {
        _mm_storel_pd (&out0[i], k[i].v);
        _mm_storeh_pd (&out1[i], k[i].v);
    }
}

void sse2CoefficientPair (int bandIndex, const EqSettings::Band& first, const EqSettings::Band& second, double sampleRate,
                          EqUnit::Coefficients& out0, EqUnit::Coefficients& out1) noexcept
{
    coefficientPair (bandIndex, first, second, sampleRate, out0, out1);
}

#if NALVO_EQ_FUSED
// The same compiled for the fused kernel: its products and sums contract into fused
// multiply-adds, a shorter chain that rounds otherwise by a double step.
NALVO_FUSED_TARGET void fusedCoefficientPair (int bandIndex, const EqSettings::Band& first, const EqSettings::Band& second,
                                              double sampleRate, EqUnit::Coefficients& out0, EqUnit::Coefficients& out1) noexcept
{
    coefficientPair (bandIndex, first, second, sampleRate, out0, out1);
}
#endif

void fastCoefficientPair (fx::Kernel kernel, int bandIndex, const EqSettings::Band& first, const EqSettings::Band& second,
                          double sampleRate, EqUnit::Coefficients& out0, EqUnit::Coefficients& out1) noexcept
{
#if NALVO_EQ_FUSED
    if (kernel == fx::Kernel::avx2)
    {
        fusedCoefficientPair (bandIndex, first, second, sampleRate, out0, out1);
        return;
    }
#else
    (void) kernel;
#endif
    sse2CoefficientPair (bandIndex, first, second, sampleRate, out0, out1);
}
} // namespace

EqUnit::Coefficients EqUnit::computeCoefficients (int bandIndex, const EqSettings::Band& band, double sampleRate)
{
    const auto in = bandInputs (band, sampleRate);
    return bandCoefficients<false, double> (bandIndex, band.shelf, in.f, in.q, in.g, in.sr);
}

EqUnit::Coefficients EqUnit::kernelCoefficients (fx::Kernel k, int bandIndex, const EqSettings::Band& band, double sampleRate)
{
    k = fx::availableKernel (k);
    if (k == fx::Kernel::reference)
        return computeCoefficients (bandIndex, band, sampleRate);
    Coefficients c, unused;
    fastCoefficientPair (k, bandIndex, band, band, sampleRate, c, unused);
    return c;
}

EqUnit::Coefficients EqUnit::coefficientsFor (int bandIndex, const EqSettings::Band& band) const
{
    return kernelCoefficients (kernel, bandIndex, band, sampleRate);
}

EqUnit::Coefficients EqUnit::juceCoefficients (int bandIndex, const EqSettings::Band& band, double sampleRate)
{
    using Array = juce::dsp::IIR::ArrayCoefficients<double>;
    const auto in = bandInputs (band, sampleRate);
    const double gainFactor = std::pow (10.0, in.g / 20.0);
    Coefficients c;

    if (bandIndex == 1)
        c = Array::makePeakFilter (in.sr, in.f, in.q, gainFactor);
    else if (band.shelf)
        c = bandIndex == 0 ? Array::makeLowShelf (in.sr, in.f, in.q, gainFactor) : Array::makeHighShelf (in.sr, in.f, in.q, gainFactor);
    else if (bandIndex == 0)
    {
        const double k = std::tan (juce::MathConstants<double>::pi * in.f / in.sr);
        const double n = 1.0 / (1.0 + k / in.q + k * k);
        c = { n, -2.0 * n, n, 1.0, 2.0 * n * (k * k - 1.0), n * (1.0 - k / in.q + k * k) };
    }
    else
    {
        const double u = 1.0 / std::tan (juce::MathConstants<double>::pi * in.f / in.sr);
        const double n = 1.0 / (1.0 + u / in.q + u * u);
        c = { n, 2.0 * n, n, 1.0, 2.0 * n * (1.0 - u * u), n * (1.0 - u / in.q + u * u) };
    }

    const double a0 = c[3];
    for (auto& value : c)
        value /= a0;
    return c;
}

EqUnit::EqUnit() = default;

void EqUnit::prepare (double newSampleRate)
{
    sampleRate = fx::safeSampleRate (newSampleRate);
    settingsApplied = false;   // the frequency limits follow the rate
    const int steps = (int) std::floor (fx::smoothingSeconds * sampleRate);
    fadeSteps = steps;

    for (auto& band : bands)
    {
        band.frequency.reset (steps);
        band.q.reset (steps);
        band.gainDb.reset (steps);
        band.topologyMix.reset (steps);
        band.enableMix.reset (steps);
    }
    enableMix.reset (steps);
}

void EqUnit::setParameters (bool enabled, const EqSettings& settings)
{
    // Called for every chunk, mostly with what the last call gave (a NaN never compares equal).
    const auto same = [] (const EqSettings::Band& a, const EqSettings::Band& b) {
        return a.frequency == b.frequency && a.gainDb == b.gainDb && a.q == b.q && a.shelf == b.shelf && a.enabled == b.enabled;
    };
    if (settingsApplied && enabled == appliedEnabled && same (settings.bands[0], appliedSettings.bands[0])
        && same (settings.bands[1], appliedSettings.bands[1]) && same (settings.bands[2], appliedSettings.bands[2]))
        return;
    const bool first = ! settingsApplied;
    settingsApplied = true;
    appliedEnabled = enabled;
    appliedSettings = settings;

    enableMix.setTargetValue (enabled ? 1.0f : 0.0f);

    // A band whose ordered settings are those of the last call keeps its targets.
    const auto ordered = settings.sanitise();
    for (int j = 0; j < EqSettings::numBands; ++j)
    {
        const auto& source = ordered.bands[(size_t) j];
        if (! first && same (source, appliedOrdered.bands[(size_t) j]))
            continue;
        auto& band = bands[(size_t) j];
        band.frequency.setTargetValue (bandFrequency (source.frequency, sampleRate));
        band.gainDb.setTargetValue (juce::jlimit (-maxGainDb, maxGainDb, source.gainDb));
        band.q.setTargetValue (juce::jlimit (minQ, maxQ, source.q));
        band.targetShelf = (j == 1) || source.shelf;
        band.enableMix.setTargetValue (source.enabled ? 1.0f : 0.0f);
    }
    appliedOrdered = ordered;
}

void EqUnit::reset()
{
    for (auto& band : bands)
    {
        for (auto& set : band.sets)
            set.clear();
        band.frequency.setCurrentAndTargetValue (band.frequency.getTargetValue());
        band.gainDb.setCurrentAndTargetValue (band.gainDb.getTargetValue());
        band.q.setCurrentAndTargetValue (band.q.getTargetValue());
        band.enableMix.setCurrentAndTargetValue (band.enableMix.getTargetValue());
        band.activeShelf = band.targetShelf;
        band.topologyMix.setCurrentAndTargetValue (1.0f);
        band.activeSet = 0;
        band.updateCountdown = 0;
        band.lastFrequency = -1.0f;
    }
}

void EqUnit::settle (bool enabled, const EqSettings& settings)
{
    setParameters (enabled, settings);
    enableMix.setCurrentAndTargetValue (enableMix.getTargetValue());
    skipped = (enableMix.getTargetValue() == 0.0f);
    reset();
}

void EqUnit::process (float* left, float* right, int numSamples)
{
    if (left == nullptr || right == nullptr || numSamples <= 0)
        return;

    juce::ScopedNoDenormals noDenormals;

    for (int start = 0; start < numSamples; start += passLength)
        processPass (left + start, right + start, std::min (passLength, numSamples - start));

    // A NaN or Inf (from the input or an overflow) would stay in the recursive states for good:
    // silence it and restart the filters from zero.
    bool poisoned = false;
    if (anyNonFinite (left, right, numSamples))
    {
        fx::sanitiseSamples (left, numSamples);
        fx::sanitiseSamples (right, numSamples);
        poisoned = true;
    }
    for (const auto& band : bands)
        for (const auto& set : band.sets)
            poisoned |= ! set.isFinite();

    if (poisoned)
        clearFilterStates();
}


void EqUnit::processPass (float* left, float* right, int n)
{
    // A crossfade runs the slow loops, which round otherwise than the fast kernels: the pass
    // ends where the last crossfade does, so the samples after it take the fast path wherever
    // the calls are cut.
    if (kernel != fx::Kernel::reference && anyBandCrossfades())
    {
        if (const int m = crossfadeLength (n); m < n)
        {
            processPass (left, right, m);
            processPass (left + m, right + m, n - m);
            return;
        }
    }

    float f1[passLength], f2[passLength], f3[passLength];
    const float* frequencies[EqSettings::numBands] = { f1, f2, f3 };

    // With no frequency gliding the fast loop reads each from index 0 alone.
    const bool frequenciesRest = ! bands[0].frequency.isSmoothing() && ! bands[1].frequency.isSmoothing()
                                 && ! bands[2].frequency.isSmoothing();
    const bool fast = kernel != fx::Kernel::reference && ! anyBandCrossfades();
    const int rows = fast && frequenciesRest ? 1 : n;
    fx::nextValues (bands[1].frequency, f2, rows);
    if (fast && rows > 1 && outerBandsClear (f2, n))
    {
        // Band 2 glides between bands 1 and 3 at rest, so their rows hold one value each.
        f1[0] = bands[0].frequency.getTargetValue();
        f3[0] = bands[2].frequency.getTargetValue();
        const int masks[EqSettings::numBands] = { 0, ~0, 0 };
        runShortPass (frequencies, masks, left, right, n);
        return;
    }
    fx::nextValues (bands[0].frequency, f1, rows);
    fx::nextValues (bands[2].frequency, f3, rows);
    if (rows < n)
        for (auto& band : bands)
            band.frequency.skip (n - rows);

    // A row that holds one value is read at index 0 alone, as a value at rest is; that only
    // matters for a band whose gain and Q rest too, so the others are not checked.
    const auto mayRest = [this] (int j) {
        return ! bands[(size_t) j].gainDb.isSmoothing() && ! bands[(size_t) j].q.isSmoothing();
    };
    bool varies1 = rows > 1, varies3 = rows > 1;
    if (mayRest (0) || mayRest (2))
    {
        orderFrequencies (f1, f2, f3, rows, varies1, varies3);
    }
    else
    {
        for (int i = 0; i < rows; ++i)
        {
            f1[i] = std::min (f2[i], f1[i]);
            f3[i] = std::max (f2[i], f3[i]);
        }
    }
    const int frequencyMasks[EqSettings::numBands] = { varies1 ? ~0 : 0, rows > 1 ? ~0 : 0, varies3 ? ~0 : 0 };
    if (fast)
    {
        runShortPass (frequencies, frequencyMasks, left, right, n);
        return;
    }

    // The bands are in series and each keeps its own state, so they can run one after another.

    double x0[passLength], x1[passLength];
    for (int i = 0; i < n; ++i)
    {
        x0[i] = left[i];
        x1[i] = right[i];
    }

    if (! runPass (frequencies, x0, x1, n))
    {
        processBand (0, f1, x0, x1, n);
        processBand (1, f2, x0, x1, n);
        processBand (2, f3, x0, x1, n);
    }

    if (! enableMix.isSmoothing())
    {
        const float u = enableMix.getTargetValue();
        for (int i = 0; i < n; ++i)
        {
            left[i] += ((float) x0[i] - left[i]) * u;
            right[i] += ((float) x1[i] - right[i]) * u;
        }
        return;
    }

    for (int i = 0; i < n; ++i)
    {
        const float u = enableMix.getNextValue();
        left[i] += ((float) x0[i] - left[i]) * u;
        right[i] += ((float) x1[i] - right[i]) * u;
    }
}

bool EqUnit::outerBandsClear (const float* f2, int n) const noexcept
{
    if (bands[0].frequency.isSmoothing() || bands[2].frequency.isSmoothing())
        return false;
    __m128 low = _mm_set1_ps (f2[0]), high = low;
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 f = _mm_loadu_ps (f2 + i);
        low = _mm_min_ps (low, f);
        high = _mm_max_ps (high, f);
    }
    low = _mm_min_ps (low, _mm_movehl_ps (low, low));
    low = _mm_min_ss (low, _mm_shuffle_ps (low, low, _MM_SHUFFLE (1, 1, 1, 1)));
    high = _mm_max_ps (high, _mm_movehl_ps (high, high));
    high = _mm_max_ss (high, _mm_shuffle_ps (high, high, _MM_SHUFFLE (1, 1, 1, 1)));
    float lowest = _mm_cvtss_f32 (low), highest = _mm_cvtss_f32 (high);
    for (; i < n; ++i)
    {
        lowest = std::min (lowest, f2[i]);
        highest = std::max (highest, f2[i]);
    }
    // std::min (f2, f1) and std::max (f2, f3) are then f1 and f3 (or f2 where it equals them).
    return bands[0].frequency.getTargetValue() <= lowest && bands[2].frequency.getTargetValue() >= highest;
}

bool EqUnit::isSteady (int index, const float* effectiveFrequency, int n) const
{
    const auto& band = bands[(size_t) index];
    return ! band.topologyMix.isSmoothing() && band.targetShelf == band.activeShelf
           && ! band.gainDb.isSmoothing() && ! band.q.isSmoothing() && ! band.enableMix.isSmoothing()
           && std::all_of (effectiveFrequency, effectiveFrequency + n,
                           [f = effectiveFrequency[0]] (float v) { return v == f; });
}

bool EqUnit::anyBandCrossfades() const noexcept
{
    for (const auto& band : bands)
        if (band.topologyMix.isSmoothing() || band.targetShelf != band.activeShelf)
            return true;
    return false;
}

int EqUnit::crossfadeLength (int n) const noexcept
{
    // One that is due starts at the pass's first sample; without a fade length it takes one.
    int m = 1;
    for (const auto& band : bands)
        if (band.topologyMix.isSmoothing())
            m = std::max (m, band.crossfadeLeft);
        else if (band.targetShelf != band.activeShelf)
            m = std::max (m, fadeSteps);
    return std::min (m, n);
}

void EqUnit::takePassValues (PassValues& v, int n)
{
    // A value at rest is kept once, at index 0: the rows are read at i & mask, where the mask
    // is 0 for a value at rest and all ones for a gliding one.
    const auto take = [n] (auto& smoothed, float* out) {
        if (! smoothed.isSmoothing())
        {
            out[0] = smoothed.getTargetValue();
            return 0;
        }
        fx::nextValues (smoothed, out, n);
        return ~0;
    };

    for (int j = 0; j < EqSettings::numBands; ++j)
    {
        auto& band = bands[(size_t) j];
        v.gainMask[j] = take (band.gainDb, v.gainDb[j]);
        v.qMask[j] = take (band.q, v.q[j]);
        v.mixMask[j] = take (band.enableMix, v.e[j]);
    }
}

void EqUnit::refreshAhead (int index, const float* frequencies, int frequencyMask, const PassValues& v, int i, int n)
{
    // The fast kernels work out the band's next refresh in this pass beside this one: its values
    // are in the rows already, and so its coefficients wait on nothing the filter does. Each
    // lane rounds as alone, so a refresh gives the same coefficients with a partner or without.
    auto& band = bands[(size_t) index];
    const float frequency = frequencies[i & frequencyMask];
    const float gainDb = v.gainDb[index][i & v.gainMask[index]], q = v.q[index][i & v.qMask[index]];
    auto& c = band.sets[(size_t) band.activeSet].c;
    if (kernel == fx::Kernel::reference)
        c = coefficientsFor (index, { frequency, gainDb, q, band.activeShelf, true });
    else if (band.aheadAt == i)
        c = band.ahead;
    else
    {
        const int next = std::min (i + coefficientInterval, n - 1);
        const EqSettings::Band now { frequency, gainDb, q, band.activeShelf, true };
        const EqSettings::Band then { frequencies[next & frequencyMask], v.gainDb[index][next & v.gainMask[index]],
                                      v.q[index][next & v.qMask[index]], band.activeShelf, true };
        fastCoefficientPair (kernel, index, now, then, sampleRate, c, band.ahead);
        band.aheadAt = i + coefficientInterval;
    }
    band.lastFrequency = frequency;
    band.lastGainDb = gainDb;
    band.lastQ = q;
}

void EqUnit::runShortPass (const float* const* effectiveFrequency, const int* frequencyMask, float* left, float* right, int n)
{
    // runPass, for passes without a shelf/cut crossfade, with the unit's mix folded in and the
    // filters' sums in another order (see filterStretch). The frequencies are rows read at
    // i & mask, as the other values are.
    PassValues v;
    BandLanes lanes;
    StretchMixes mixes;
    double mix[EqSettings::numBands][passLength];
    startPass (v, lanes, mixes, mix, n);

    // With the unit's mix at 1 the output is the filters' own, written over the input: every
    // loop reads a sample before it writes it or any later one.
    const bool wetOnly = ! enableMix.isSmoothing() && enableMix.getTargetValue() == 1.0f;
    float yl[passLength], yr[passLength];
    float* const outLeft = wetOnly ? left : yl;
    float* const outRight = wetOnly ? right : yr;
    bool resting[EqSettings::numBands];
    findRestingBands (effectiveFrequency, frequencyMask, v, resting);
    for (int i = 0; i < n;)
    {
        const int end = nextStretch (effectiveFrequency, frequencyMask, v, lanes, resting, i, n);
#if NALVO_EQ_FUSED
        if (kernel == fx::Kernel::avx2)
            filterStretchFused (lanes, mixes, left, right, outLeft, outRight, i, end);
        else
#endif
            filterStretch (lanes, mixes, left, right, outLeft, outRight, i, end);
        i = end;
    }
    endPass (lanes);
    endRestingBands (resting, n);

    if (wetOnly)
        return;

    for (int i = 0; i < n; ++i)
    {
        const float u = enableMix.isSmoothing() ? enableMix.getNextValue() : enableMix.getTargetValue();
        left[i] = u == 1.0f ? yl[i] : left[i] + (yl[i] - left[i]) * u;
        right[i] = u == 1.0f ? yr[i] : right[i] + (yr[i] - right[i]) * u;
    }
}

void EqUnit::loadCoefficients (BandLanes& lanes, int j) const noexcept
{
    const auto& c = bands[(size_t) j].sets[(size_t) bands[(size_t) j].activeSet].c;
    lanes.b0[j] = _mm_set1_pd (c[0]);
    lanes.b1[j] = _mm_set1_pd (c[1]);
    lanes.b2[j] = _mm_set1_pd (c[2]);
    lanes.a1[j] = _mm_set1_pd (c[4]);
    lanes.a2[j] = _mm_set1_pd (c[5]);
}

void EqUnit::startPass (PassValues& v, BandLanes& lanes, StretchMixes& mixes, double (*mix)[passLength], int n)
{
    takePassValues (v, n);
    for (auto& band : bands)
        band.aheadAt = -1;   // a refresh ahead holds within its pass only

    mixes.allPlain = true;
    for (int j = 0; j < EqSettings::numBands; ++j)
    {
        mixes.plain[j] = v.mixMask[j] == 0 && v.e[j][0] == 1.0f;
        mixes.allPlain = mixes.allPlain && mixes.plain[j];
        mixes.mask[j] = v.mixMask[j];
        mixes.row[j] = mix[j];
        for (int i = 0, count = v.mixMask[j] != 0 ? n : 1; i < count; ++i)
            mix[j][i] = v.e[j][i];

        const auto& set = bands[(size_t) j].sets[(size_t) bands[(size_t) j].activeSet];
        lanes.z1[j] = _mm_setr_pd (set.z1[0], set.z1[1]);
        lanes.z2[j] = _mm_setr_pd (set.z2[0], set.z2[1]);
        loadCoefficients (lanes, j);
    }
}

void EqUnit::findRestingBands (const float* const* effectiveFrequency, const int* frequencyMask, const PassValues& v,
                               bool* resting) const noexcept
{
    for (int j = 0; j < EqSettings::numBands; ++j)
    {
        const auto& band = bands[(size_t) j];
        resting[j] = (frequencyMask[j] | v.gainMask[j] | v.qMask[j]) == 0 && effectiveFrequency[j][0] == band.lastFrequency
                     && v.gainDb[j][0] == band.lastGainDb && v.q[j][0] == band.lastQ;
    }
}

void EqUnit::endRestingBands (const bool* resting, int n) noexcept
{
    for (int j = 0; j < EqSettings::numBands; ++j)
        if (resting[j])
            bands[(size_t) j].updateCountdown = wrappedCountdown (bands[(size_t) j].updateCountdown, n);
}

int EqUnit::nextStretch (const float* const* effectiveFrequency, const int* frequencyMask, const PassValues& v,
                         BandLanes& lanes, const bool* resting, int i, int n)
{
    // Coefficients are refreshed as processBandSample does: when a band's countdown reaches 0
    // and its values moved. The stretch runs to the next refresh of a band whose values can
    // still move in this pass; a band at rest at its last values would refresh nothing, so its
    // countdown just runs on, wrapping as its refreshes would reset it. A band resting so over
    // the whole pass is left out here: endRestingBands runs its countdown on over the pass.
    int end = n;
    bool quiet[EqSettings::numBands];
    for (int j = 0; j < EqSettings::numBands; ++j)
    {
        quiet[j] = true;
        if (resting[j])
            continue;
        auto& band = bands[(size_t) j];
        const float frequency = effectiveFrequency[j][i & frequencyMask[j]];
        const float gainDb = v.gainDb[j][i & v.gainMask[j]], q = v.q[j][i & v.qMask[j]];
        bool current = frequency == band.lastFrequency && gainDb == band.lastGainDb && q == band.lastQ;
        if (band.updateCountdown == 0)
        {
            band.updateCountdown = coefficientInterval;
            if (! current)
            {
                refreshAhead (j, effectiveFrequency[j], frequencyMask[j], v, i, n);
                loadCoefficients (lanes, j);
                current = true;
            }
        }
        quiet[j] = current && (frequencyMask[j] | v.gainMask[j] | v.qMask[j]) == 0;
        if (! quiet[j])
            end = std::min (end, i + band.updateCountdown);
    }

    for (int j = 0; j < EqSettings::numBands; ++j)
    {
        if (resting[j])
            continue;
        auto& band = bands[(size_t) j];
        band.updateCountdown = quiet[j] ? wrappedCountdown (band.updateCountdown, end - i) : band.updateCountdown - (end - i);
    }
    return end;
}

void EqUnit::endPass (const BandLanes& lanes) noexcept
{
    for (int j = 0; j < EqSettings::numBands; ++j)
    {
        auto& set = bands[(size_t) j].sets[(size_t) bands[(size_t) j].activeSet];
        _mm_storel_pd (&set.z1[0], lanes.z1[j]);
        _mm_storeh_pd (&set.z1[1], lanes.z1[j]);
        _mm_storel_pd (&set.z2[0], lanes.z2[j]);
        _mm_storeh_pd (&set.z2[1], lanes.z2[j]);
    }
}

bool EqUnit::runPass (const float* const* effectiveFrequency, double* x0, double* x1, int n)
{
    // Without a shelf/cut crossfade in any band, the three bands run sample by sample in one
    // loop: each with the operations of BiquadSet::run and the band's mix, so the same results,
    // but the three filters' recursions overlap instead of running in turn, and both channels
    // share a register. Between coefficient refreshes the loop runs bare.
    if (anyBandCrossfades())
        return false;

    PassValues v;
    BandLanes l;
    StretchMixes mixes;
    double mix[EqSettings::numBands][passLength];
    startPass (v, l, mixes, mix, n);

    const int everySample[EqSettings::numBands] = { ~0, ~0, ~0 };
    const bool noneResting[EqSettings::numBands] = {};
    for (int i = 0; i < n;)
    {
        const int end = nextStretch (effectiveFrequency, everySample, v, l, noneResting, i, n);
        for (; i < end; ++i)
        {
            __m128d x = _mm_setr_pd (x0[i], x1[i]);

            for (int j = 0; j < EqSettings::numBands; ++j)
            {
                const __m128d y = _mm_add_pd (_mm_mul_pd (l.b0[j], x), l.z1[j]);
                l.z1[j] = _mm_add_pd (_mm_sub_pd (_mm_mul_pd (l.b1[j], x), _mm_mul_pd (l.a1[j], y)), l.z2[j]);
                l.z2[j] = _mm_sub_pd (_mm_mul_pd (l.b2[j], x), _mm_mul_pd (l.a2[j], y));
                x = _mm_add_pd (x, _mm_mul_pd (_mm_sub_pd (y, x), _mm_load1_pd (mixes.row[j] + (i & mixes.mask[j]))));
            }

            _mm_storel_pd (x0 + i, x);
            _mm_storeh_pd (x1 + i, x);
        }
    }
    endPass (l);
    return true;
}

void EqUnit::processBand (int index, const float* effectiveFrequency, double* x0, double* x1, int n)
{
    const auto& band = bands[(size_t) index];

    if (isSteady (index, effectiveFrequency, n))
    {
        runSteadyBand (index, effectiveFrequency[0], x0, x1, n);
        return;
    }

    if (! band.topologyMix.isSmoothing() && band.targetShelf == band.activeShelf)
    {
        runGlidingBand (index, effectiveFrequency, x0, x1, n);
        return;
    }

    for (int i = 0; i < n; ++i)
    {
        double x[2] = { x0[i], x1[i] };
        processBandSample (index, effectiveFrequency[i], x);
        x0[i] = x[0];
        x1[i] = x[1];
    }
}

namespace
{
// One set over samples from .. to of both channels, mixed into its input by mixAt (i).
template <typename Set, typename MixAt>
void runMixed (Set& set, MixAt mixAt, double* x0, double* x1, int from, int to) noexcept
{
    const double b0 = set.c[0], b1 = set.c[1], b2 = set.c[2], a1 = set.c[4], a2 = set.c[5];
    double z10 = set.z1[0], z20 = set.z2[0], z11 = set.z1[1], z21 = set.z2[1];

    for (int i = from; i < to; ++i)
    {
        const double in0 = x0[i];
        const double in1 = x1[i];
        const double y0 = b0 * in0 + z10;
        const double y1 = b0 * in1 + z11;
        z10 = b1 * in0 - a1 * y0 + z20;
        z11 = b1 * in1 - a1 * y1 + z21;
        z20 = b2 * in0 - a2 * y0;
        z21 = b2 * in1 - a2 * y1;
        const double e = mixAt (i);
        x0[i] = in0 + (y0 - in0) * e;
        x1[i] = in1 + (y1 - in1) * e;
    }

    set.z1[0] = z10;
    set.z2[0] = z20;
    set.z1[1] = z11;
    set.z2[1] = z21;
}
} // namespace

void EqUnit::runSteadyBand (int index, float frequency, double* x0, double* x1, int n)
{
    auto& band = bands[(size_t) index];
    auto& active = band.sets[(size_t) band.activeSet];
    const float gainDb = band.gainDb.getTargetValue();
    const float q = band.q.getTargetValue();
    const double e = band.enableMix.getTargetValue();
    int i = 0;

    // Values that came to rest since the last check take effect at the next one.
    if ((frequency != band.lastFrequency || gainDb != band.lastGainDb || q != band.lastQ)
        && band.updateCountdown < n)
    {
        i = band.updateCountdown;
        runMixed (active, [e] (int) { return e; }, x0, x1, 0, i);
        active.c = coefficientsFor (index, { frequency, gainDb, q, band.activeShelf, true });
        band.lastFrequency = frequency;
        band.lastGainDb = gainDb;
        band.lastQ = q;
    }

    runMixed (active, [e] (int) { return e; }, x0, x1, i, n);
    band.updateCountdown = wrappedCountdown (band.updateCountdown, n);
}

void EqUnit::runGlidingBand (int index, const float* effectiveFrequency, double* x0, double* x1, int n)
{
    // processBandSample without a shelf/cut crossfade, a run at a time: the coefficients hold
    // between two refreshes, so each stretch between them is a bare filter loop.
    auto& band = bands[(size_t) index];
    auto& active = band.sets[(size_t) band.activeSet];
    float gainDb[passLength], q[passLength], e[passLength];
    fx::nextValues (band.gainDb, gainDb, n);
    fx::nextValues (band.q, q, n);
    fx::nextValues (band.enableMix, e, n);

    for (int i = 0; i < n;)
    {
        if (band.updateCountdown == 0)
        {
            band.updateCountdown = coefficientInterval;

            if (effectiveFrequency[i] != band.lastFrequency || gainDb[i] != band.lastGainDb || q[i] != band.lastQ)
            {
                active.c = coefficientsFor (index, { effectiveFrequency[i], gainDb[i], q[i], band.activeShelf, true });
                band.lastFrequency = effectiveFrequency[i];
                band.lastGainDb = gainDb[i];
                band.lastQ = q[i];
            }
        }

        const int end = std::min (n, i + band.updateCountdown);
        band.updateCountdown -= end - i;
        runMixed (active, [&e] (int j) { return (double) e[j]; }, x0, x1, i, end);
        i = end;
    }
}

void EqUnit::processBandSample (int index, float effectiveFrequency, double* x)
{
    auto& band = bands[(size_t) index];

    if (! band.topologyMix.isSmoothing() && band.targetShelf != band.activeShelf)
    {
        band.pendingShelf = band.targetShelf;
        band.sets[(size_t) (1 - band.activeSet)].clear();
        band.topologyMix.setCurrentAndTargetValue (0.0f);
        band.topologyMix.setTargetValue (1.0f);
        band.crossfadeLeft = fadeSteps;
        band.lastFrequency = -1.0f;
        band.updateCountdown = 0;

        if (! band.topologyMix.isSmoothing())
        {
            // No fade length (not prepared): the incoming filter takes over at once.
            band.activeSet = 1 - band.activeSet;
            band.activeShelf = band.pendingShelf;
        }
    }

    const float gainDb = band.gainDb.getNextValue();
    const float q = band.q.getNextValue();
    const bool crossfading = band.topologyMix.isSmoothing();
    auto& active = band.sets[(size_t) band.activeSet];
    auto& incoming = band.sets[(size_t) (1 - band.activeSet)];

    if (band.updateCountdown == 0)
    {
        band.updateCountdown = coefficientInterval - 1;

        if (effectiveFrequency != band.lastFrequency || gainDb != band.lastGainDb || q != band.lastQ)
        {
            EqSettings::Band values { effectiveFrequency, gainDb, q, band.activeShelf, true };
            active.c = coefficientsFor (index, values);

            if (crossfading)
            {
                values.shelf = band.pendingShelf;
                incoming.c = coefficientsFor (index, values);
            }

            band.lastFrequency = effectiveFrequency;
            band.lastGainDb = gainDb;
            band.lastQ = q;
        }
    }
    else
    {
        --band.updateCountdown;
    }

    double y0 = active.run (0, x[0]);
    double y1 = active.run (1, x[1]);

    if (crossfading)
    {
        const double m = band.topologyMix.getNextValue();
        --band.crossfadeLeft;
        y0 += (incoming.run (0, x[0]) - y0) * m;
        y1 += (incoming.run (1, x[1]) - y1) * m;

        if (! band.topologyMix.isSmoothing())
        {
            band.activeSet = 1 - band.activeSet;
            band.activeShelf = band.pendingShelf;
        }
    }

    const double e = band.enableMix.getNextValue();
    x[0] += (y0 - x[0]) * e;
    x[1] += (y1 - x[1]) * e;
}

void EqUnit::clearFilterStates() noexcept
{
    for (auto& band : bands)
        for (auto& set : band.sets)
            set.clear();
}

void EqUnit::BiquadSet::clear() noexcept
{
    z1[0] = z1[1] = z2[0] = z2[1] = 0.0;
}
} // namespace nalvo
