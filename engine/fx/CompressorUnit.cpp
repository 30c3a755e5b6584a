#include "engine/fx/CompressorUnit.h"

#include "engine/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <emmintrin.h>   // SSE2, always there on x86_64
#include <immintrin.h>

namespace nalvo
{
namespace
{
constexpr double peakKneeDb = 6.0;
constexpr double glueKneeDb = 12.0;
constexpr double dbToOctaves = 0.16609640474436813;   // log2 (10) / 20: 10^(x / 20) = 2^(x * this)

// Gain reduction in dB of a level `over` dB above the threshold, with a soft knee of kneeDb.
// Selects rather than branches: on a signal near the threshold the branches would be guesses.
// The knee's division is a product by the constant 0.5 / kneeDb, off the divider.
double kneeReduction (double over, double slope, double kneeDb) noexcept
{
    const double halfKnee = 0.5 * kneeDb;
    const double x = std::max (over + halfKnee, 0.0);   // 0 at or below the knee, NaN stays NaN
    const double inKnee = slope * x * x * (0.5 / kneeDb);
    return over >= halfKnee ? slope * over : inKnee;
}

double levelDb (double magnitude) noexcept
{
    return fx::fastDecibels (std::max (magnitude, 1e-10));
}

double meanSquareDb (double meanSquare) noexcept
{
    return 0.5 * fx::fastDecibels (std::max (meanSquare, 1e-20));
}

// The grouped release: its rate is taken once per releaseGroup samples when the fast release
// coefficient is at least groupedReleaseFastest (a fast release of 1200 samples or more, a set
// release of 50 ms or more at 48 kHz), where the release moves by less than 0.7 % within a group.
constexpr int releaseGroup = 8;
constexpr float groupedReleaseFastest = 1.0f - 1.0f / 1200.0f;

// The decimated detector asks for its reductions again when the RMS level moves by more than
// rmsLevelStep dB or the threshold by more than thresholdStep dB since they were computed. A
// reduction of 0 is asked again only when its level nears the knee: its lower end, less
// kneeMarginDb (which covers thresholdStep), as a magnitude or a mean square.
constexpr double rmsLevelStep = 1.0069316688518042;   // 10^(0.03 / 10): 0.03 dB
constexpr float thresholdStep = 0.03f;
constexpr double kneeMarginDb = 0.1;
constexpr double log2Of10 = 3.3219280948873622;

// The steps below are written with SSE2 because the compiler keeps their selects scalar (they
// could trap under its default maths rules). Each does what the scalar function of the same name
// does, operation for operation, so the results are the same to the bit; max and min take the
// bound first so that a NaN passes through as it does through std::max and juce::jlimit.
inline __m128d select (__m128d condition, __m128d ifTrue, __m128d ifFalse) noexcept
{
    return _mm_or_pd (_mm_and_pd (condition, ifTrue), _mm_andnot_pd (condition, ifFalse));
}

inline __m128 select (__m128 condition, __m128 ifTrue, __m128 ifFalse) noexcept
{
    return _mm_or_ps (_mm_and_ps (condition, ifTrue), _mm_andnot_ps (condition, ifFalse));
}

// fx::fastDecibels of two values.
inline __m128d fastDecibels (__m128d x) noexcept
{
    const __m128i bits = _mm_castpd_si128 (x);
    const __m128i exponentBits = _mm_or_si128 (_mm_and_si128 (_mm_srli_epi64 (bits, 52), _mm_set1_epi64x (0x7ff)),
                                               _mm_set1_epi64x (0x4330000000000000ll));
    const __m128d biased = _mm_sub_pd (_mm_castsi128_pd (exponentBits), _mm_set1_pd (4503599627370496.0));

    __m128d m = _mm_castsi128_pd (_mm_or_si128 (_mm_and_si128 (bits, _mm_set1_epi64x (0x000fffffffffffffll)),
                                                _mm_set1_epi64x (0x3ff0000000000000ll)));
    const __m128d upper = _mm_cmpgt_pd (m, _mm_set1_pd (1.4142135623730951));
    m = select (upper, _mm_mul_pd (m, _mm_set1_pd (0.5)), m);
    const __m128d exponent = _mm_sub_pd (biased, select (upper, _mm_set1_pd (1022.0), _mm_set1_pd (1023.0)));

    const __m128d one = _mm_set1_pd (1.0);
    const __m128d t = _mm_div_pd (_mm_sub_pd (m, one), _mm_add_pd (m, one));
    const __m128d t2 = _mm_mul_pd (t, t);
    __m128d series = _mm_set1_pd (fx::atanhSeries[0]);
    for (size_t i = 1; i < std::size (fx::atanhSeries); ++i)
        series = _mm_add_pd (_mm_mul_pd (series, t2), _mm_set1_pd (fx::atanhSeries[i]));
    const __m128d lnM = _mm_mul_pd (_mm_mul_pd (_mm_set1_pd (2.0), t), series);

    const __m128d db = _mm_add_pd (_mm_mul_pd (lnM, _mm_set1_pd (8.6858896380650366)),
                                   _mm_mul_pd (exponent, _mm_set1_pd (6.0205999132796239)));
    return select (_mm_cmpeq_pd (biased, _mm_set1_pd (2047.0)), x, db);
}

// levelDb of the square roots of two mean squares: half their decibels, with the floor squared.
inline __m128d meanSquareDb (__m128d meanSquare) noexcept
{
    return _mm_mul_pd (_mm_set1_pd (0.5), fastDecibels (_mm_max_pd (_mm_set1_pd (1e-20), meanSquare)));
}

// kneeReduction of two values.
inline __m128d kneeReduction (__m128d over, __m128d slope, double kneeDb) noexcept
{
    const __m128d halfKnee = _mm_set1_pd (0.5 * kneeDb);
    const __m128d x = _mm_max_pd (_mm_setzero_pd(), _mm_add_pd (over, halfKnee));
    const __m128d inKnee = _mm_mul_pd (_mm_mul_pd (_mm_mul_pd (slope, x), x), _mm_set1_pd (0.5 / kneeDb));
    return select (_mm_cmpge_pd (over, halfKnee), _mm_mul_pd (slope, over), inKnee);
}

// The gain of a reduction in dB: 10^(-reduction / 20), 0 at -100 dB or below; two at a time.
inline __m128 reductionGains (__m128d reduction) noexcept
{
    const __m128d negated = _mm_xor_pd (reduction, _mm_set1_pd (-0.0));
    const __m128 octaves = _mm_cvtpd_ps (_mm_mul_pd (negated, _mm_set1_pd (dbToOctaves)));
    const __m128 silent = _mm_castpd_ps (_mm_cmple_pd (negated, _mm_set1_pd ((double) fx::silenceDb)));
    // The double mask's low halves line up with the two floats after packing them.
    const __m128 silentFloats = _mm_shuffle_ps (silent, silent, _MM_SHUFFLE (3, 3, 2, 0));
    return _mm_andnot_ps (silentFloats, fx::fastExp2 (octaves));
}

// A grouped release's rate for both paths, from the states before the group's first sample:
// fast + (slow - fast) x min (1, average / max (0.1, release)); stored, and returned.
__m128d startReleaseGroup (float fast, float slow, __m128d average, __m128d release, double* rate) noexcept
{
    const __m128d q = _mm_min_pd (_mm_set1_pd (1.0), _mm_div_pd (average, _mm_max_pd (_mm_set1_pd (0.1), release)));
    const __m128d k = _mm_add_pd (_mm_set1_pd ((double) fast), _mm_mul_pd (_mm_set1_pd ((double) slow - (double) fast), q));
    _mm_storeu_pd (rate, k);
    return k;
}

// k^r for the release lines, 1 <= r <= 8: a whole group's by squaring, the rest (where the
// reductions are computed again, rarely) by products.
inline __m128d ratePower (__m128d k, int r) noexcept
{
    if (r == releaseGroup)
    {
        const __m128d k2 = _mm_mul_pd (k, k), k4 = _mm_mul_pd (k2, k2);
        return _mm_mul_pd (k4, k4);
    }
    __m128d power = k;
    for (int i = 1; i < r; ++i)
        power = _mm_mul_pd (power, k);
    return power;
}

// A span's origin for the kernels below, both paths (lane 0 the peak path, lane 1 the RMS path):
// the final and attack states before it and its release line's first value and step.
struct SpanOrigin
{
    __m128d final, attack, first, step;
};

// A span's reductions for table entries index .. index + n - 1, written to out[0 .. n - 1] (and up
// to one more, which the row's padding takes): each path's closed form, then the model's mix, per
// sample from mixes or `restingMix` when null. A model at rest takes its own path alone (the mix
// would give it again within double rounding). Two samples at a time.
// Inline: its set-up would cost more than the few samples of a span.
__attribute__ ((always_inline)) inline void spanReductions (const double* const (&tables)[4], __m128d final0, __m128d attack0, __m128d first,
                                                            __m128d step, int index, int n, const float* mixes, double restingMix,
                                                            double* out) noexcept
{
    const SpanOrigin o { final0, attack0, first, step };
    struct Path
    {
        __m128d final, attack, first, step;
    };
    const auto lane = [&] (int p) {
        const auto pick = [p] (__m128d v) { return p == 0 ? _mm_unpacklo_pd (v, v) : _mm_unpackhi_pd (v, v); };
        return Path { pick (o.final), pick (o.attack), pick (o.first), pick (o.step) };
    };
    const auto value = [&] (const Path& p, int i) {
        return _mm_add_pd (_mm_add_pd (_mm_add_pd (_mm_mul_pd (_mm_loadu_pd (tables[0] + i), p.final),
                                                   _mm_mul_pd (_mm_loadu_pd (tables[1] + i), p.attack)),
                                        _mm_mul_pd (_mm_loadu_pd (tables[2] + i), p.first)),
                           _mm_mul_pd (_mm_loadu_pd (tables[3] + i), p.step));
    };
    if (mixes == nullptr && (restingMix == 0.0 || restingMix == 1.0))
    {
        const Path p = lane (restingMix == 0.0 ? 0 : 1);
        for (int j = 0; j < n; j += 2)
            _mm_storeu_pd (out + j, value (p, index + j));
        return;
    }
    const Path peakPath = lane (0), rmsPath = lane (1);
    for (int j = 0; j < n; j += 2)
    {
        const __m128d peakFinal = value (peakPath, index + j), rmsFinal = value (rmsPath, index + j);
        const __m128d mix = mixes != nullptr ? _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (mixes + j))))
                                             : _mm_set1_pd (restingMix);
        _mm_storeu_pd (out + j, _mm_add_pd (peakFinal, _mm_mul_pd (_mm_sub_pd (rmsFinal, peakFinal), mix)));
    }
}

// The mean squares four samples at a time: within a quad of samples (counted from the detectors'
// start) ms[i] = u[i] + c u[i - 1] + c^2 u[i - 2] + c^3 u[i - 3] + c^(i + 1) ms before the quad, with
// u = x^2 (1 - c), taken in two steps (one sample back, then two) and then the quad's start. A
// sample's value depends only on the quad's start and its own and earlier inputs, so a quad that
// a call cuts gives the same values when it is finished in the next. The coefficients: c, c^2
// and c^1 .. c^4.
struct MeanSquareCoefficients
{
    double c, c2, powers[4];
};

// One channel's quad, lanes 0, 1 in lo and 2, 3 in hi, from its inputs there.
inline void meanSquareQuad (__m128d& lo, __m128d& hi, const MeanSquareCoefficients& k, double start) noexcept
{
    const __m128d zero = _mm_setzero_pd(), c = _mm_set1_pd (k.c), c2 = _mm_set1_pd (k.c2), s = _mm_set1_pd (start);
    const __m128d backLo = _mm_unpacklo_pd (zero, lo), backHi = _mm_shuffle_pd (lo, hi, 1);
    lo = _mm_add_pd (lo, _mm_mul_pd (c, backLo));
    hi = _mm_add_pd (hi, _mm_mul_pd (c, backHi));
    hi = _mm_add_pd (hi, _mm_mul_pd (c2, lo));
    lo = _mm_add_pd (lo, _mm_mul_pd (c2, zero));
    lo = _mm_add_pd (lo, _mm_mul_pd (_mm_loadu_pd (k.powers), s));
    hi = _mm_add_pd (hi, _mm_mul_pd (_mm_loadu_pd (k.powers + 2), s));
}

// The decimated detector's bounds: a held peak that changes and exceeds heldAbove, a level outside
// levelBelow .. levelAbove, or (while they glide) a threshold that moves by more than
// thresholdStep or a slope that changes asks for the reductions again.
struct Bounds
{
    double held, heldAbove, levelBelow, levelAbove;
    float threshold, slope;
};

bool asksAgain (const double* held, const double* levels, const float* threshold, const float* slopes, const Bounds& b, int j) noexcept
{
    return (held[j] != b.held && held[j] > b.heldAbove) || levels[j] > b.levelAbove || levels[j] < b.levelBelow
           || (threshold != nullptr && (std::abs (threshold[j] - b.threshold) > thresholdStep || slopes[j] != b.slope));
}

// The first sample in [j, end) that asks again (threshold null while the settings rest), end if
// none; two at a time.
int firstMovedFrom (const double* held, const double* levels, const float* threshold, const float* slopes, const Bounds& b, int j, int end) noexcept
{
    const __m128d h0 = _mm_set1_pd (b.held), ha = _mm_set1_pd (b.heldAbove);
    const __m128d lb = _mm_set1_pd (b.levelBelow), la = _mm_set1_pd (b.levelAbove);
    const __m128 t0 = _mm_set1_ps (b.threshold), s0 = _mm_set1_ps (b.slope), tStep = _mm_set1_ps (thresholdStep);
    const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    const auto pair = [] (const float* v) { return _mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) v)); };
    for (; j + 2 <= end; j += 2)
    {
        const __m128d h = _mm_loadu_pd (held + j), l = _mm_loadu_pd (levels + j);
        int mask = _mm_movemask_pd (_mm_or_pd (_mm_and_pd (_mm_cmpneq_pd (h, h0), _mm_cmpgt_pd (h, ha)),
                                               _mm_or_pd (_mm_cmpgt_pd (l, la), _mm_cmplt_pd (l, lb))));
        if (threshold != nullptr)
        {
            // Lanes 2 and 3 load zeros and are left out.
            const __m128 tMoved = _mm_cmpgt_ps (_mm_and_ps (_mm_sub_ps (pair (threshold + j), t0), magnitude), tStep);
            mask |= _mm_movemask_ps (_mm_or_ps (tMoved, _mm_cmpneq_ps (pair (slopes + j), s0))) & 3;
        }
        if (mask != 0)
            return j + ((mask & 1) != 0 ? 0 : 1);
    }
    if (j < end && asksAgain (held, levels, threshold, slopes, b, j))
        return j;
    return end;
}

// Where a sample asks again: both paths' reductions (lane 0 the peak path, lane 1 the RMS path),
// both levels' decibels at once, and the bounds that ask for them next.
// A reduction of 0 takes its bound from kneeBounds when kneeThresholds (peak, RMS) holds its
// threshold: a decay asks again many times on one threshold, and each would take its exp2 afresh.
__attribute__ ((always_inline)) inline __m128d reductionsAt (double held, double level, float t, float sl, Bounds& b,
                                                             float (&kneeThresholds)[2], double (&kneeBounds)[2]) noexcept
{
    alignas (16) double db[2];
    _mm_store_pd (db, fastDecibels (_mm_max_pd (_mm_setr_pd (1e-10, 1e-20), _mm_setr_pd (held, level))));
    const double peakReduction = kneeReduction (db[0] - t, sl, peakKneeDb);
    const double rmsReduction = kneeReduction (0.5 * db[1] - t, sl, glueKneeDb);
    b.held = held;
    b.threshold = t;
    b.slope = sl;
    if (peakReduction > 0.0)
        b.heldAbove = -1.0;
    else
    {
        if (! (kneeThresholds[0] == t))
        {
            kneeBounds[0] = std::exp2 ((t - 0.5 * peakKneeDb - kneeMarginDb) * (log2Of10 / 20.0));
            kneeThresholds[0] = t;
        }
        b.heldAbove = kneeBounds[0];
    }
    if (rmsReduction > 0.0)
    {
        b.levelBelow = level / rmsLevelStep;
        b.levelAbove = level * rmsLevelStep;
    }
    else
    {
        if (! (kneeThresholds[1] == t))
        {
            kneeBounds[1] = std::exp2 ((t - 0.5 * glueKneeDb - kneeMarginDb) * (log2Of10 / 10.0));
            kneeThresholds[1] = t;
        }
        b.levelBelow = -1.0;
        b.levelAbove = kneeBounds[1];
    }
    return _mm_setr_pd (peakReduction, rmsReduction);
}

// Whole groups of the decimated detector at rest, where no sample asks again: the constants of a
// group's end (the span tables' last entries), the held reductions and the resting release
// coefficients.
struct GroupConstants
{
    __m128d averagePower, attackPower, attackFirst, attackStep, finalPower, finalAttack, finalFirst, finalStep;
    __m128d lastIndex, lineScale, fast, spread, g;
};

// The detector's states and the span under way for whole groups: the states before the next
// group's first sample, and the span's origin.
struct GroupStates
{
    __m128d average, release, attack, final;
    __m128d average0, final0, attack0, first, step, k;
};

// The states after a whole group's span: its closed form at the group's last sample, as the
// generic path settles it.
__attribute__ ((always_inline)) inline void settleGroup (GroupStates& s, const GroupConstants& c) noexcept
{
    s.average = _mm_add_pd (c.g, _mm_mul_pd (_mm_sub_pd (s.average0, c.g), c.averagePower));
    s.release = _mm_add_pd (s.first, _mm_mul_pd (s.step, c.lastIndex));
    s.attack = _mm_add_pd (_mm_add_pd (_mm_mul_pd (c.attackPower, s.attack0), _mm_mul_pd (c.attackFirst, s.first)),
                           _mm_mul_pd (c.attackStep, s.step));
    s.final = _mm_add_pd (_mm_add_pd (_mm_add_pd (_mm_mul_pd (c.finalPower, s.final0), _mm_mul_pd (c.finalAttack, s.attack0)),
                                      _mm_mul_pd (c.finalFirst, s.first)),
                          _mm_mul_pd (c.finalStep, s.step));
}

// From the states before a group's first sample: its rate, release line and span.
__attribute__ ((always_inline)) inline void nextGroup (GroupStates& s, const GroupConstants& c) noexcept
{
    const __m128d one = _mm_set1_pd (1.0);
    const __m128d q = _mm_min_pd (one, _mm_div_pd (s.average, _mm_max_pd (_mm_set1_pd (0.1), s.release)));
    s.k = _mm_add_pd (c.fast, _mm_mul_pd (c.spread, q));
    const __m128d power = ratePower (s.k, releaseGroup);
    const __m128d first = _mm_max_pd (c.g, _mm_add_pd (_mm_mul_pd (s.release, s.k), _mm_mul_pd (c.g, _mm_sub_pd (one, s.k))));
    const __m128d last = _mm_max_pd (c.g, _mm_add_pd (_mm_mul_pd (s.release, power), _mm_mul_pd (c.g, _mm_sub_pd (one, power))));
    s.step = _mm_mul_pd (_mm_sub_pd (last, first), c.lineScale);
    s.release = first;
    s.average0 = s.average;
    s.final0 = s.final;
    s.attack0 = s.attack;
    s.first = first;
}

// `groups` whole groups into out (null: no reductions, the states alone), the first from the
// states as they are (settled), with the resting model's path p alone (see spanReductions); the
// states are left settled after the last. Two samples at a time.
void wholeGroups (GroupStates& states, const GroupConstants& constants, const double* const (&tables)[4], int p, int groups, double* out) noexcept
{
    // In locals, which the stores to `out` cannot touch: else every group stores and reloads them.
    GroupStates s = states;
    const GroupConstants c = constants;
    const auto pick = [p] (__m128d v) { return p == 0 ? _mm_unpacklo_pd (v, v) : _mm_unpackhi_pd (v, v); };
    for (int group = 0; group < groups; ++group)
    {
        nextGroup (s, c);
        if (out == nullptr)
        {
            settleGroup (s, c);
            continue;
        }
        const __m128d f = pick (s.final0), a = pick (s.attack0), first = pick (s.first), step = pick (s.step);
        double* const o = out + group * releaseGroup;
        for (int j = 0; j < releaseGroup; j += 2)
            _mm_storeu_pd (o + j, _mm_add_pd (_mm_add_pd (_mm_add_pd (_mm_mul_pd (_mm_loadu_pd (tables[0] + j), f),
                                                                        _mm_mul_pd (_mm_loadu_pd (tables[1] + j), a)),
                                                             _mm_mul_pd (_mm_loadu_pd (tables[2] + j), first)),
                                                  _mm_mul_pd (_mm_loadu_pd (tables[3] + j), step)));
        settleGroup (s, c);
    }
    states = s;
}

// The largest of four maxima that hold no NaN, which any order gives.
inline float largestLane (__m128 m) noexcept
{
    m = _mm_max_ps (_mm_shuffle_ps (m, m, _MM_SHUFFLE (1, 0, 3, 2)), m);
    m = _mm_max_ps (_mm_shuffle_ps (m, m, _MM_SHUFFLE (2, 3, 0, 1)), m);
    return _mm_cvtss_f32 (m);
}

// The input stage of samples [from, n): x = channel x input gain (x1 0 without a right channel),
// each sample's peak max (max (0, |x0|), |x1|), and the largest |x0| and |x1| so far. Each maximum
// takes its operands in the order std::max does, so that a NaN goes the same way; a maximum of
// the others is exact in any order. Returns whether every x is a zero. Four at a time.
bool inputStage (const float* left, const float* right, const float* gi, float* x0s, float* x1s, float* peaks,
                 int from, int n, float (&largest)[2]) noexcept
{
    const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    __m128 m0 = _mm_set1_ps (largest[0]), m1 = _mm_set1_ps (largest[1]);
    __m128 heard = _mm_setzero_ps();   // the bits of every |x|
    int i = from;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 g = _mm_loadu_ps (gi + i);
        const __m128 x0 = _mm_mul_ps (_mm_loadu_ps (left + i), g);
        const __m128 x1 = right != nullptr ? _mm_mul_ps (_mm_loadu_ps (right + i), g) : _mm_setzero_ps();
        _mm_storeu_ps (x0s + i, x0);
        _mm_storeu_ps (x1s + i, x1);
        const __m128 a0 = _mm_and_ps (x0, magnitude), a1 = _mm_and_ps (x1, magnitude);
        _mm_storeu_ps (peaks + i, _mm_max_ps (a1, _mm_max_ps (a0, _mm_setzero_ps())));
        m0 = _mm_max_ps (a0, m0);
        m1 = _mm_max_ps (a1, m1);
        heard = _mm_or_ps (heard, _mm_or_ps (a0, a1));
    }
    largest[0] = largestLane (m0);
    largest[1] = largestLane (m1);
    bool silent = _mm_movemask_epi8 (_mm_cmpeq_epi32 (_mm_castps_si128 (heard), _mm_setzero_si128())) == 0xffff;
    for (; i < n; ++i)
    {
        x0s[i] = left[i] * gi[i];
        x1s[i] = right != nullptr ? right[i] * gi[i] : 0.0f;
        peaks[i] = std::max (std::max (0.0f, std::abs (x0s[i])), std::abs (x1s[i]));
        largest[0] = std::max (largest[0], std::abs (x0s[i]));
        largest[1] = std::max (largest[1], std::abs (x1s[i]));
        silent &= x0s[i] == 0.0f && x1s[i] == 0.0f;
    }
    return silent;
}

// The output stage of samples [from, n): out = out + (x x make-up x gain - out) x mix on each
// channel there is. Returns whether any output is not finite. Four at a time.
bool outputStage (float* left, float* right, const float* x0s, const float* x1s, const float* makeUp, const float* gains,
                  const float* mixes, int from, int n) noexcept
{
    const __m128i exponent = _mm_set1_epi32 (0x7f800000);
    __m128i nonFinite = _mm_setzero_si128();
    const auto mixed = [&] (float* out, const float* x, int i) {
        const __m128 o = _mm_loadu_ps (out + i);
        const __m128 wet = _mm_mul_ps (_mm_mul_ps (_mm_loadu_ps (x + i), _mm_loadu_ps (makeUp + i)), _mm_loadu_ps (gains + i));
        const __m128 y = _mm_add_ps (o, _mm_mul_ps (_mm_sub_ps (wet, o), _mm_loadu_ps (mixes + i)));
        _mm_storeu_ps (out + i, y);
        nonFinite = _mm_or_si128 (nonFinite, _mm_cmpeq_epi32 (_mm_and_si128 (_mm_castps_si128 (y), exponent), exponent));
    };
    int i = from;
    for (; i + 4 <= n; i += 4)
    {
        mixed (left, x0s, i);
        if (right != nullptr)
            mixed (right, x1s, i);
    }
    bool any = _mm_movemask_epi8 (nonFinite) != 0;
    for (; i < n; ++i)
    {
        left[i] = left[i] + (x0s[i] * makeUp[i] * gains[i] - left[i]) * mixes[i];
        any |= fx::isNonFinite (left[i]);
        if (right != nullptr)
        {
            right[i] = right[i] + (x1s[i] * makeUp[i] * gains[i] - right[i]) * mixes[i];
            any |= fx::isNonFinite (right[i]);
        }
    }
    return any;
}

// The meter's largest mix x reduction (in float) over the samples with a peak above 1e-12, two
// at a time. The others count as 0, which changes nothing: the meter starts at 0 and reductions
// are never negative.
float largestHeardReduction (const float* peaks, const float* mixes, const double* reductions, int from, int n, float largest) noexcept
{
    __m128 m = _mm_set1_ps (largest);
    int j = from;
    for (; j + 2 <= n; j += 2)
    {
        const auto pair = [] (const float* v) { return _mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) v)); };
        const __m128 heard = _mm_cmpgt_ps (pair (peaks + j), _mm_set1_ps (1e-12f));
        const __m128 r = _mm_cvtpd_ps (_mm_mul_pd (_mm_cvtps_pd (pair (mixes + j)), _mm_loadu_pd (reductions + j)));
        m = _mm_max_ps (_mm_and_ps (heard, r), m);   // lanes 2 and 3 of both are 0
    }
    largest = std::max (_mm_cvtss_f32 (m), _mm_cvtss_f32 (_mm_shuffle_ps (m, m, _MM_SHUFFLE (1, 1, 1, 1))));
    for (; j < n; ++j)
        if (peaks[j] > 1e-12f)
            largest = std::max (largest, (float) (mixes[j] * reductions[j]));
    return largest;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #define NALVO_COMPRESSOR_WIDE 1
// The same steps four at a time, for CPUs with AVX2. Without "fma" nothing can be fused, so each
// result is the two-wide one to the bit.
 #define NALVO_WIDE_TARGET __attribute__ ((target ("avx2")))
namespace avx2
{
    NALVO_WIDE_TARGET inline __m256d select (__m256d condition, __m256d ifTrue, __m256d ifFalse) noexcept
    {
        return _mm256_or_pd (_mm256_and_pd (condition, ifTrue), _mm256_andnot_pd (condition, ifFalse));
    }

    NALVO_WIDE_TARGET inline __m256d fastDecibels (__m256d x) noexcept
    {
        const __m256i bits = _mm256_castpd_si256 (x);
        const __m256i exponentBits = _mm256_or_si256 (_mm256_and_si256 (_mm256_srli_epi64 (bits, 52), _mm256_set1_epi64x (0x7ff)),
                                                      _mm256_set1_epi64x (0x4330000000000000ll));
        const __m256d biased = _mm256_sub_pd (_mm256_castsi256_pd (exponentBits), _mm256_set1_pd (4503599627370496.0));

        __m256d m = _mm256_castsi256_pd (_mm256_or_si256 (_mm256_and_si256 (bits, _mm256_set1_epi64x (0x000fffffffffffffll)),
                                                          _mm256_set1_epi64x (0x3ff0000000000000ll)));
        const __m256d upper = _mm256_cmp_pd (m, _mm256_set1_pd (1.4142135623730951), _CMP_GT_OQ);
        m = select (upper, _mm256_mul_pd (m, _mm256_set1_pd (0.5)), m);
        const __m256d exponent = _mm256_sub_pd (biased, select (upper, _mm256_set1_pd (1022.0), _mm256_set1_pd (1023.0)));

        const __m256d one = _mm256_set1_pd (1.0);
        const __m256d t = _mm256_div_pd (_mm256_sub_pd (m, one), _mm256_add_pd (m, one));
        const __m256d t2 = _mm256_mul_pd (t, t);
        __m256d series = _mm256_set1_pd (fx::atanhSeries[0]);
        for (size_t i = 1; i < std::size (fx::atanhSeries); ++i)
            series = _mm256_add_pd (_mm256_mul_pd (series, t2), _mm256_set1_pd (fx::atanhSeries[i]));
        const __m256d lnM = _mm256_mul_pd (_mm256_mul_pd (_mm256_set1_pd (2.0), t), series);

        const __m256d db = _mm256_add_pd (_mm256_mul_pd (lnM, _mm256_set1_pd (8.6858896380650366)),
                                          _mm256_mul_pd (exponent, _mm256_set1_pd (6.0205999132796239)));
        return select (_mm256_cmp_pd (biased, _mm256_set1_pd (2047.0), _CMP_EQ_OQ), x, db);
    }

    NALVO_WIDE_TARGET inline __m256d kneeReduction (__m256d over, __m256d slope, double kneeDb) noexcept
    {
        const __m256d halfKnee = _mm256_set1_pd (0.5 * kneeDb);
        const __m256d x = _mm256_max_pd (_mm256_setzero_pd(), _mm256_add_pd (over, halfKnee));
        const __m256d inKnee = _mm256_mul_pd (_mm256_mul_pd (_mm256_mul_pd (slope, x), x), _mm256_set1_pd (0.5 / kneeDb));
        return select (_mm256_cmp_pd (over, halfKnee, _CMP_GE_OQ), _mm256_mul_pd (slope, over), inKnee);
    }

    // The reductions of samples 0 .. n - 1 four at a time; returns how many were done.
    NALVO_WIDE_TARGET int reductions (const double* heldDbs, const double* meanSquares, const float* threshold, const float* slopes,
                                      double* peakReductions, double* rmsReductions, int n) noexcept
    {
        int i = 0;
        for (; i + 4 <= n; i += 4)
        {
            const __m256d t = _mm256_cvtps_pd (_mm_loadu_ps (threshold + i));
            const __m256d sl = _mm256_cvtps_pd (_mm_loadu_ps (slopes + i));
            const __m256d rmsDb = _mm256_mul_pd (_mm256_set1_pd (0.5), fastDecibels (_mm256_max_pd (_mm256_set1_pd (1e-20),
                                                                                                     _mm256_loadu_pd (meanSquares + i))));
            _mm256_storeu_pd (peakReductions + i, kneeReduction (_mm256_sub_pd (_mm256_loadu_pd (heldDbs + i), t), sl, peakKneeDb));
            _mm256_storeu_pd (rmsReductions + i, kneeReduction (_mm256_sub_pd (rmsDb, t), sl, glueKneeDb));
        }
        return i;
    }

    // firstMovedFrom four at a time. The last less than four are one more four, read into the
    // rows' padding, with the lanes past the end left out: one by one they cost more.
    NALVO_WIDE_TARGET int firstMoved (const double* held, const double* levels, const float* threshold, const float* slopes,
                                      const Bounds& b, int j, int end) noexcept
    {
        const __m256d h0 = _mm256_set1_pd (b.held), ha = _mm256_set1_pd (b.heldAbove);
        const __m256d lb = _mm256_set1_pd (b.levelBelow), la = _mm256_set1_pd (b.levelAbove);
        const __m128 t0 = _mm_set1_ps (b.threshold), s0 = _mm_set1_ps (b.slope), tStep = _mm_set1_ps (thresholdStep);
        const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        const auto asking = [&] (int i) NALVO_WIDE_TARGET {
            const __m256d h = _mm256_loadu_pd (held + i), l = _mm256_loadu_pd (levels + i);
            int mask = _mm256_movemask_pd (_mm256_or_pd (_mm256_and_pd (_mm256_cmp_pd (h, h0, _CMP_NEQ_UQ), _mm256_cmp_pd (h, ha, _CMP_GT_OQ)),
                                                         _mm256_or_pd (_mm256_cmp_pd (l, la, _CMP_GT_OQ), _mm256_cmp_pd (l, lb, _CMP_LT_OQ))));
            if (threshold != nullptr)
            {
                const __m128 tMoved = _mm_cmpgt_ps (_mm_and_ps (_mm_sub_ps (_mm_loadu_ps (threshold + i), t0), magnitude), tStep);
                mask |= _mm_movemask_ps (_mm_or_ps (tMoved, _mm_cmpneq_ps (_mm_loadu_ps (slopes + i), s0)));
            }
            return mask;
        };
        for (; j + 4 <= end; j += 4)
            if (const int mask = asking (j); mask != 0)
                return j + __builtin_ctz ((unsigned) mask);
        if (j < end)
            if (const int mask = asking (j) & ((1 << (end - j)) - 1); mask != 0)
                return j + __builtin_ctz ((unsigned) mask);
        return end;
    }

    // The whole quads of both channels from sample i on (i at a quad's start), the same steps four
    // lanes to a register; returns where it stopped. Without a right channel ms1 stays.
    NALVO_WIDE_TARGET int meanSquareQuads (const float* x0s, const float* x1s, int i, int n, const MeanSquareCoefficients& k,
                                           double (&start)[2], double* levels) noexcept
    {
        const __m256d zero = _mm256_setzero_pd(), c = _mm256_set1_pd (k.c), c2 = _mm256_set1_pd (k.c2);
        const __m256d powers = _mm256_loadu_pd (k.powers), input = _mm256_set1_pd (1.0 - k.c), two = _mm256_set1_pd (2.0);
        const auto quad = [&] (const float* x, __m256d s) NALVO_WIDE_TARGET {
            const __m256d v = _mm256_cvtps_pd (_mm_loadu_ps (x));
            __m256d m = _mm256_mul_pd (_mm256_mul_pd (v, v), input);
            m = _mm256_add_pd (m, _mm256_mul_pd (c, _mm256_blend_pd (_mm256_permute4x64_pd (m, _MM_SHUFFLE (2, 1, 0, 0)), zero, 1)));
            m = _mm256_add_pd (m, _mm256_mul_pd (c2, _mm256_permute2f128_pd (m, m, 0x08)));
            return _mm256_add_pd (m, _mm256_mul_pd (powers, s));
        };
        __m256d s0 = _mm256_set1_pd (start[0]), s1 = _mm256_set1_pd (start[1]);
        for (; i + 4 <= n; i += 4)
        {
            const __m256d ms0 = quad (x0s + i, s0);
            const __m256d ms1 = x1s != nullptr ? quad (x1s + i, s1) : s1;
            _mm256_storeu_pd (levels + i, _mm256_mul_pd (two, _mm256_max_pd (ms1, ms0)));
            s0 = _mm256_permute4x64_pd (ms0, _MM_SHUFFLE (3, 3, 3, 3));
            s1 = _mm256_permute4x64_pd (ms1, _MM_SHUFFLE (3, 3, 3, 3));
        }
        start[0] = _mm256_cvtsd_f64 (s0);
        start[1] = _mm256_cvtsd_f64 (s1);
        return i;
    }

    // wholeGroups four samples at a time.
    NALVO_WIDE_TARGET void wholeGroups (GroupStates& states, const GroupConstants& constants, const double* const (&tables)[4], int p,
                                        int groups, double* out) noexcept
    {
        GroupStates s = states;
        const GroupConstants c = constants;
        const auto pick = [p] (__m128d v) NALVO_WIDE_TARGET {
            return p == 0 ? _mm256_broadcastsd_pd (v) : _mm256_broadcastsd_pd (_mm_unpackhi_pd (v, v));
        };
        const __m256d t0 = _mm256_loadu_pd (tables[0]), t1 = _mm256_loadu_pd (tables[1]), t2 = _mm256_loadu_pd (tables[2]);
        const __m256d t3 = _mm256_loadu_pd (tables[3]), u0 = _mm256_loadu_pd (tables[0] + 4), u1 = _mm256_loadu_pd (tables[1] + 4);
        const __m256d u2 = _mm256_loadu_pd (tables[2] + 4), u3 = _mm256_loadu_pd (tables[3] + 4);
        for (int group = 0; group < groups; ++group)
        {
            nextGroup (s, c);
            if (out == nullptr)
            {
                settleGroup (s, c);
                continue;
            }
            double* const o = out + group * releaseGroup;
            const __m256d f = pick (s.final0), a = pick (s.attack0), first = pick (s.first), step = pick (s.step);
            _mm256_storeu_pd (o, _mm256_add_pd (_mm256_add_pd (_mm256_add_pd (_mm256_mul_pd (t0, f), _mm256_mul_pd (t1, a)),
                                                                 _mm256_mul_pd (t2, first)),
                                                  _mm256_mul_pd (t3, step)));
            _mm256_storeu_pd (o + 4, _mm256_add_pd (_mm256_add_pd (_mm256_add_pd (_mm256_mul_pd (u0, f), _mm256_mul_pd (u1, a)),
                                                                     _mm256_mul_pd (u2, first)),
                                                      _mm256_mul_pd (u3, step)));
            settleGroup (s, c);
        }
        states = s;
    }

    // inputStage eight at a time from sample 0; returns how many were done, and leaves in
    // `heard` whether any |x| there has a bit set.
    NALVO_WIDE_TARGET int inputStage (const float* left, const float* right, const float* gi, float* x0s, float* x1s, float* peaks,
                                      int n, float (&largest)[2], bool& heard) noexcept
    {
        const __m256 magnitude = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff));
        __m256 m0 = _mm256_set1_ps (largest[0]), m1 = _mm256_set1_ps (largest[1]), bits = _mm256_setzero_ps();
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            const __m256 g = _mm256_loadu_ps (gi + i);
            const __m256 x0 = _mm256_mul_ps (_mm256_loadu_ps (left + i), g);
            const __m256 x1 = right != nullptr ? _mm256_mul_ps (_mm256_loadu_ps (right + i), g) : _mm256_setzero_ps();
            _mm256_storeu_ps (x0s + i, x0);
            _mm256_storeu_ps (x1s + i, x1);
            const __m256 a0 = _mm256_and_ps (x0, magnitude), a1 = _mm256_and_ps (x1, magnitude);
            _mm256_storeu_ps (peaks + i, _mm256_max_ps (a1, _mm256_max_ps (a0, _mm256_setzero_ps())));
            m0 = _mm256_max_ps (a0, m0);
            m1 = _mm256_max_ps (a1, m1);
            bits = _mm256_or_ps (bits, _mm256_or_ps (a0, a1));
        }
        largest[0] = largestLane (_mm_max_ps (_mm256_extractf128_ps (m0, 1), _mm256_castps256_ps128 (m0)));
        largest[1] = largestLane (_mm_max_ps (_mm256_extractf128_ps (m1, 1), _mm256_castps256_ps128 (m1)));
        heard = ! _mm256_testz_si256 (_mm256_castps_si256 (bits), _mm256_castps_si256 (bits));
        return i;
    }

    // largestHeardReduction four at a time; returns how many were done.
    NALVO_WIDE_TARGET int largestHeardReduction (const float* peaks, const float* mixes, const double* reductions, int n, float& largest) noexcept
    {
        __m128 m = _mm_set1_ps (largest);
        int j = 0;
        for (; j + 4 <= n; j += 4)
        {
            const __m128 heard = _mm_cmpgt_ps (_mm_loadu_ps (peaks + j), _mm_set1_ps (1e-12f));
            const __m128 r = _mm256_cvtpd_ps (_mm256_mul_pd (_mm256_cvtps_pd (_mm_loadu_ps (mixes + j)), _mm256_loadu_pd (reductions + j)));
            m = _mm_max_ps (_mm_and_ps (heard, r), m);
        }
        largest = largestLane (m);
        return j;
    }

    // outputStage eight at a time; returns how many were done, and sets nonFinite if an output is not finite.
    NALVO_WIDE_TARGET int outputStage (float* left, float* right, const float* x0s, const float* x1s, const float* makeUp,
                                       const float* gains, const float* mixes, int n, bool& nonFinite) noexcept
    {
        const __m256i exponent = _mm256_set1_epi32 (0x7f800000);
        __m256i bad = _mm256_setzero_si256();
        const auto mixed = [&] (float* out, const float* x, int i) NALVO_WIDE_TARGET {
            const __m256 o = _mm256_loadu_ps (out + i);
            const __m256 wet = _mm256_mul_ps (_mm256_mul_ps (_mm256_loadu_ps (x + i), _mm256_loadu_ps (makeUp + i)), _mm256_loadu_ps (gains + i));
            const __m256 y = _mm256_add_ps (o, _mm256_mul_ps (_mm256_sub_ps (wet, o), _mm256_loadu_ps (mixes + i)));
            _mm256_storeu_ps (out + i, y);
            bad = _mm256_or_si256 (bad, _mm256_cmpeq_epi32 (_mm256_and_si256 (_mm256_castps_si256 (y), exponent), exponent));
        };
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            mixed (left, x0s, i);
            if (right != nullptr)
                mixed (right, x1s, i);
        }
        nonFinite |= ! _mm256_testz_si256 (bad, bad);
        return i;
    }

    // Four reductions' octaves (2^octaves is the gain) and their masks of silence.
    NALVO_WIDE_TARGET inline void octaves (const double* reductions, __m128& octaves, __m128& silent) noexcept
    {
        const __m256d negated = _mm256_xor_pd (_mm256_loadu_pd (reductions), _mm256_set1_pd (-0.0));
        octaves = _mm256_cvtpd_ps (_mm256_mul_pd (negated, _mm256_set1_pd (dbToOctaves)));
        const __m256 mask = _mm256_castpd_ps (_mm256_cmp_pd (negated, _mm256_set1_pd ((double) fx::silenceDb), _CMP_LE_OQ));
        // The low half of each double's mask, packed into four float masks.
        silent = _mm256_castps256_ps128 (_mm256_permutevar8x32_ps (mask, _mm256_setr_epi32 (0, 2, 4, 6, 0, 2, 4, 6)));
    }

    // reductionGains eight, then four at a time; returns how many were done.
    NALVO_WIDE_TARGET int gains (const double* reductions, float* gains, int n) noexcept
    {
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            __m128 low, lowSilent, high, highSilent;
            octaves (reductions + i, low, lowSilent);
            octaves (reductions + i + 4, high, highSilent);
            const __m256 silent = _mm256_insertf128_ps (_mm256_castps128_ps256 (lowSilent), highSilent, 1);
            const __m256 exponents = _mm256_insertf128_ps (_mm256_castps128_ps256 (low), high, 1);
            _mm256_storeu_ps (gains + i, _mm256_andnot_ps (silent, fx::fastExp2 (exponents)));
        }
        for (; i + 4 <= n; i += 4)
        {
            __m128 exponents, silent;
            octaves (reductions + i, exponents, silent);
            _mm_storeu_ps (gains + i, _mm_andnot_ps (silent, fx::fastExp2 (exponents)));
        }
        return i;
    }
}
#else
 #define NALVO_COMPRESSOR_WIDE 0
#endif
} // namespace

bool CompressorUnit::canRunWide() noexcept
{
#if NALVO_COMPRESSOR_WIDE
    return cpuRunsAvx2();
#else
    return false;
#endif
}

void CompressorUnit::useWideKernels (bool shouldUse) noexcept
{
    wide = shouldUse && canRunWide();
}

void CompressorUnit::useGroupedRelease (bool shouldUse) noexcept
{
    groupedRelease = shouldUse;
}

void CompressorUnit::useDecimatedDetector (bool shouldUse) noexcept
{
    decimated = shouldUse;
    forgetAnchor();
}

void CompressorUnit::forgetAnchor() noexcept
{
    anchor.valid = false;
    anchor.emitted = 0;   // the states held outside are the current ones
}

const std::array<float, CompressorUnit::run> CompressorUnit::unitGains = [] {
    std::array<float, run> ones {};
    ones.fill (1.0f);
    return ones;
}();

CompressorUnit::CompressorUnit() = default;
CompressorUnit::~CompressorUnit() = default;

void CompressorUnit::prepare (double newSampleRate)
{
    sampleRate = fx::safeSampleRate (newSampleRate);

    const int steps = (int) std::floor (fx::smoothingSeconds * sampleRate);
    for (auto* smoother : { &inputGain, &makeUpGain, &enableMix, &thresholdDb, &slope,
                            &attackCoefficient, &fastReleaseCoefficient, &slowReleaseCoefficient, &glueMix })
        smoother->reset (steps);

    hold.allocate ((int) std::lround (fx::smoothingSeconds * sampleRate));
    spans.attack = -1.0f;   // made again for this rate's coefficients

    rmsCoefficient = std::exp (-1.0 / (sampleRate * 20.0 * 0.001));
    averageCoefficient = std::exp (-1.0 / (sampleRate * 150.0 * 0.001));
    finalCoefficient = std::exp (-1.0 / (sampleRate * 0.001));

    reset();
    applyParameters (parameters);
    reset();
}

void CompressorUnit::reset()
{
    clearDetectors();
    inputPeak = {};
    gainReductionDb = 0.0f;

    for (auto* smoother : { &inputGain, &makeUpGain, &enableMix, &thresholdDb, &slope,
                            &attackCoefficient, &fastReleaseCoefficient, &slowReleaseCoefficient, &glueMix })
        smoother->setCurrentAndTargetValue (smoother->getTargetValue());
}

void CompressorUnit::clearDetectors() noexcept
{
    hold.clear();
    meanSquare = {};
    meanSquareStart = {};
    meanSquarePhase = 0;
    peakPath = {};
    rmsPath = {};
    releasePhase = 0;
    groupIsGrouped = false;
    previousAttack = -1.0f;   // so that a cleared unit goes on as a new one would
    forgetAnchor();
}

void CompressorUnit::setParameters (bool enabled, float inputDb, float threshold, float ratio,
                                    float attackMs, float releaseMs, bool autoMakeUp, int model)
{
    // Called for every chunk, mostly with the arguments of the last: those change nothing.
    const RawSettings raw { { inputDb, threshold, ratio, attackMs, releaseMs }, model, enabled, autoMakeUp };
    if (lastSettings.has_value())
    {
        if (std::memcmp (&raw, &*lastSettings, sizeof raw) == 0)
            return;
        // A moving threshold alone (the usual modulation) needs its glide and the make-up only.
        RawSettings others = raw;
        others.values[1] = lastSettings->values[1];
        if (std::memcmp (&others, &*lastSettings, sizeof raw) == 0 && std::isfinite (threshold) && coefficientRate == sampleRate)
        {
            lastSettings = raw;
            parameters.thresholdDb = threshold;
            thresholdDb.setTargetValue (threshold);
            makeUpGain.setTargetValue (makeUpOf (parameters));
            return;
        }
    }
    lastSettings = raw;

    // A NaN or Inf setting keeps the previous one rather than poisoning the glides.
    Parameters p;
    p.enabled = enabled;
    p.inputDb = fx::finiteOr (inputDb, parameters.inputDb);
    p.thresholdDb = fx::finiteOr (threshold, parameters.thresholdDb);
    p.ratio = fx::finiteOr (ratio, parameters.ratio);
    p.attackMs = fx::finiteOr (attackMs, parameters.attackMs);
    p.releaseMs = fx::finiteOr (releaseMs, parameters.releaseMs);
    p.autoMakeUp = autoMakeUp;
    p.model = model;
    applyParameters (p);
}

void CompressorUnit::applyParameters (const Parameters& p)
{
    // Called for every chunk: only the glides whose inputs changed are touched, and the
    // coefficients computed again (a preparation always computes them, at its rate).
    // Without branches (| rather than ||): a moving setting changes every chunk.
    const bool rateChanged = coefficientRate != sampleRate;
    const bool enabledChanged = rateChanged | (p.enabled != parameters.enabled);
    const bool thresholdChanged = rateChanged | (p.thresholdDb != parameters.thresholdDb);
    const bool ratioChanged = rateChanged | (p.ratio != parameters.ratio);
    const bool modelChanged = rateChanged | (p.model != parameters.model);
    const bool attackChanged = rateChanged | (p.attackMs != parameters.attackMs);
    const bool releaseChanged = rateChanged | (p.releaseMs != parameters.releaseMs);
    const bool inputChanged = rateChanged | (p.inputDb != parameters.inputDb);
    const bool makeUpChanged = thresholdChanged | ratioChanged | modelChanged | (p.autoMakeUp != parameters.autoMakeUp);
    if (! (enabledChanged | attackChanged | releaseChanged | inputChanged | makeUpChanged))
        return;   // the same settings as the last chunk's: every glide already heads for them
    coefficientRate = sampleRate;
    parameters = p;

    if (ratioChanged)
        slopeOfRatio = 1.0 - 1.0 / std::max ((double) p.ratio, 1.0);
    const double s = slopeOfRatio;
    const bool isGlue = (p.model == glue);

    if (thresholdChanged)
        thresholdDb.setTargetValue (p.thresholdDb);
    if (ratioChanged)
        slope.setTargetValue ((float) s);
    if (attackChanged)
    {
        const double attack = std::max ((double) p.attackMs, 0.001);
        attackCoefficient.setTargetValue ((float) std::exp (-1.0 / (attack * sampleRate * 0.001)));
    }
    if (releaseChanged)
    {
        const double release = std::max ((double) p.releaseMs, 1.0);
        fastReleaseCoefficient.setTargetValue ((float) std::exp (-1.0 / (release * 0.5 * sampleRate * 0.001)));
        slowReleaseCoefficient.setTargetValue ((float) std::exp (-1.0 / (release * 2.0 * sampleRate * 0.001)));
    }
    if (modelChanged)
        glueMix.setTargetValue (isGlue ? 1.0f : 0.0f);
    if (inputChanged)
        inputGain.setTargetValue (fx::decibelsToGain (p.inputDb));

    if (makeUpChanged)
        makeUpGain.setTargetValue (makeUpOf (p));

    if (enabledChanged)
        enableMix.setTargetValue (p.enabled ? 1.0f : 0.0f);
}

float CompressorUnit::makeUpOf (const Parameters& p) const noexcept
{
    if (! p.autoMakeUp)
        return 1.0f;
    // Half the reduction a full-scale signal receives.
    const double reduction = kneeReduction (-(double) p.thresholdDb, slopeOfRatio, p.model == glue ? glueKneeDb : peakKneeDb);
    return (float) std::exp (0.5 * reduction * 0.11512925464970229);   // 10^(reduction / 40)
}

void CompressorUnit::skipSmoothers (int numSamples) noexcept
{
    for (auto* smoother : { &makeUpGain, &thresholdDb, &slope, &attackCoefficient,
                            &fastReleaseCoefficient, &slowReleaseCoefficient, &glueMix })
        smoother->skip (numSamples);
}

bool CompressorUnit::detectorsAreFinite() const noexcept
{
    return std::isfinite (meanSquare[0] + meanSquare[1]
                          + peakPath.average + peakPath.release + peakPath.attack + peakPath.final
                          + rmsPath.average + rmsPath.release + rmsPath.attack + rmsPath.final);
}

void CompressorUnit::makeSpanTables (float attack) noexcept
{
    const double a = attack, f = finalCoefficient, c = averageCoefficient;
    double attackPower = 1.0, finalPower = 1.0, averagePower = 1.0;
    double attackStep = 0.0, finalAttack = 0.0, finalFirst = 0.0, finalStep = 0.0;
    for (int m = 0; m < releaseGroup; ++m)
    {
        // One more sample of each stage, on the coefficients of the origin's states.
        attackPower *= a;
        finalPower *= f;
        averagePower *= c;
        attackStep = a * attackStep + (1.0 - a) * m;
        finalAttack = f * finalAttack + (1.0 - f) * attackPower;
        finalFirst = f * finalFirst + (1.0 - f) * (1.0 - attackPower);
        finalStep = f * finalStep + (1.0 - f) * attackStep;
        spans.averagePower[m] = averagePower;
        spans.attackPower[m] = attackPower;
        spans.attackStep[m] = attackStep;
        spans.finalPower[m] = finalPower;
        spans.finalAttack[m] = finalAttack;
        spans.finalFirst[m] = finalFirst;
        spans.finalStep[m] = finalStep;
    }
    spans.attack = attack;
}

// The decimated detector over samples [from, to) in grouped release groups. The reductions g are
// held from where they were last computed (see useDecimatedDetector), and the release goes in a
// straight line from its value there to the one it reaches at the group's end if they stay: the
// rate is at least 1 - 1 / 1200, so the line is the per-sample curve within 1e-5 dB, and the
// max (g, ...) is exact. Each stretch of held reductions on one line (a span) has the closed form
// of SpanTables, taken from the span's origin for every sample, so its samples are computed
// several at a time and a call that ends inside one changes nothing. With ownsGroups the groups'
// rates are taken here, else the caller took the one of the group that starts at `from`.
template <bool glides, bool wideKernels>
void CompressorUnit::decimatedRun (const DetectorRows& rows, int from, int to, double* states, bool ownsGroups) noexcept
{
    static constexpr double stepScale[] = { 0.0, 1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 7 };
    const __m128d one = _mm_set1_pd (1.0);
    __m128d k = _mm_loadu_pd (groupRate);

    __m128d average = _mm_loadu_pd (states), release = _mm_loadu_pd (states + 2);
    __m128d attackState = _mm_loadu_pd (states + 4), finalState = _mm_loadu_pd (states + 6);

    // The bounds and the span in locals, which the stores to the rows cannot touch.
    bool valid = anchor.valid;
    Bounds bounds { anchor.held, anchor.heldAbove, anchor.levelBelow, anchor.levelAbove, anchor.threshold, anchor.slope };
    __m128d g = _mm_loadu_pd (anchor.reduction), step = _mm_loadu_pd (anchor.releaseStep);
    int emitted = anchor.emitted;
    __m128d average0 = _mm_loadu_pd (anchor.average);
    SpanOrigin origin { _mm_loadu_pd (anchor.final), _mm_loadu_pd (anchor.attack), _mm_loadu_pd (anchor.releaseFirst), step };

    const auto settingsMoved = [&] (int j) { return std::abs (rows.threshold[j] - bounds.threshold) > thresholdStep || rows.slopes[j] != bounds.slope; };
    // The first sample in [j, end) that asks again; end if none. The threshold and slope rows are
    // looked at only while they glide: at rest every sample's are those of the run's first, which
    // is looked at alone.
    const auto firstMoved = [&] (int j, int end) __attribute__ ((always_inline)) {
        if (! valid || (! rows.settingsGlide && j == from && j < end && settingsMoved (j)))
            return j;
        const float* const moving = rows.settingsGlide ? rows.threshold : nullptr;
#if NALVO_COMPRESSOR_WIDE
        if constexpr (wideKernels)
            return avx2::firstMoved (rows.held, rows.levels, moving, rows.slopes, bounds, j, end);
#endif
        return firstMovedFrom (rows.held, rows.levels, moving, rows.slopes, bounds, j, end);
    };

    // The states after the span's samples so far.
    const auto settle = [&] __attribute__ ((always_inline)) {
        if (emitted == 0)
            return;
        const size_t m = (size_t) emitted - 1;
        const auto table = [m] (const double* t) { return _mm_set1_pd (t[m]); };
        average = _mm_add_pd (g, _mm_mul_pd (_mm_sub_pd (average0, g), table (spans.averagePower)));
        release = _mm_add_pd (origin.first, _mm_mul_pd (origin.step, _mm_set1_pd ((double) m)));
        const __m128d attackPower = table (spans.attackPower);
        attackState = _mm_add_pd (_mm_add_pd (_mm_mul_pd (attackPower, origin.attack), _mm_mul_pd (_mm_sub_pd (one, attackPower), origin.first)),
                                  _mm_mul_pd (table (spans.attackStep), origin.step));
        finalState = _mm_add_pd (_mm_add_pd (_mm_add_pd (_mm_mul_pd (table (spans.finalPower), origin.final),
                                                         _mm_mul_pd (table (spans.finalAttack), origin.attack)),
                                              _mm_mul_pd (table (spans.finalFirst), origin.first)),
                                   _mm_mul_pd (table (spans.finalStep), origin.step));
    };
    // A span from the current states, its line starting at `release` with `step`.
    const auto openSpan = [&] __attribute__ ((always_inline)) {
        average0 = average;
        origin = { finalState, attackState, release, step };
        emitted = 0;
    };
    const double* const tables[4] = { spans.finalPower, spans.finalAttack, spans.finalFirst, spans.finalStep };
    // The same two-wide kernel on every width: a span past a whole group is short, and the
    // widths then agree to the bit by doing the same operations.
    const auto reductionsOf = [&] (int j, int count) {
        if (! rows.silent)
            spanReductions (tables, origin.final, origin.attack, origin.first, origin.step, emitted, count, glides ? rows.glueMixes + j : nullptr,
                            rows.restingGlueMix, rows.reductions + j);
        emitted += count;
    };
    // Samples [j, j + n) of the span. The tables hold one attack coefficient. While it glides
    // (a new one every sample) each sample is one step of the stages from the states before it,
    // and the span goes on after it on the same line; a coefficient that repeats (from the
    // previous sample, so that how calls cut the audio changes nothing) gets its tables.
    const __m128d averageCoeff = _mm_set1_pd (averageCoefficient), finalCoeff = _mm_set1_pd (finalCoefficient);
    const auto stepAlone = [&] (int j, float a) __attribute__ ((always_inline)) {
        settle();
        const __m128d line = emitted > 0 ? _mm_add_pd (release, step) : origin.first;
        const __m128d coefficient = _mm_set1_pd ((double) a);
        average = _mm_add_pd (_mm_mul_pd (average, averageCoeff), _mm_mul_pd (g, _mm_sub_pd (one, averageCoeff)));
        attackState = _mm_add_pd (_mm_mul_pd (attackState, coefficient), _mm_mul_pd (line, _mm_sub_pd (one, coefficient)));
        finalState = _mm_add_pd (_mm_mul_pd (finalState, finalCoeff), _mm_mul_pd (attackState, _mm_sub_pd (one, finalCoeff)));
        alignas (16) double final[2];
        _mm_store_pd (final, finalState);
        const double mix = glides ? (double) rows.glueMixes[j] : rows.restingGlueMix;
        rows.reductions[j] = final[0] + (final[1] - final[0]) * mix;
        // The span goes on from the next sample of the line; the release state is this sample's.
        release = _mm_add_pd (line, step);
        openSpan();
        release = line;
    };
    const auto emit = [&] (int j, int n) __attribute__ ((always_inline)) {
        for (const int end = j + n; j < end;)
        {
            const float a = glides ? rows.attack[j] : attackCoefficient.getCurrentValue();
            if (a != spans.attack)
            {
                if (a != previousAttack)
                {
                    stepAlone (j, a);
                    previousAttack = a;
                    ++j;
                    continue;
                }
                if (emitted > 0)
                {
                    settle();
                    release = _mm_add_pd (release, step);
                    openSpan();
                }
                makeSpanTables (a);
            }
            int count = end - j;
            if constexpr (glides)
                count = (int) (std::find_if (rows.attack + j + 1, rows.attack + end, [a] (float x) { return x != a; }) - (rows.attack + j));
            reductionsOf (j, count);
            previousAttack = a;
            j += count;
        }
    };

    int phase = releasePhase;
    // A group's rate from the states before its first sample, as the grouped release takes it.
    const auto startGroup = [&] (int j) {
        const float rf = glides ? rows.fast[j] : fastReleaseCoefficient.getCurrentValue();
        const float rs = glides ? rows.slow[j] : slowReleaseCoefficient.getCurrentValue();
        groupIsGrouped = rf >= groupedReleaseFastest;
        k = startReleaseGroup (rf, rs, average, release, groupRate);
    };
    // The release's line from this sample to the group's end, and its span.
    const auto startLine = [&] {
        const int remaining = releaseGroup - phase;
        const __m128d power = ratePower (k, remaining);
        const __m128d first = _mm_max_pd (g, _mm_add_pd (_mm_mul_pd (release, k), _mm_mul_pd (g, _mm_sub_pd (one, k))));
        const __m128d last = _mm_max_pd (g, _mm_add_pd (_mm_mul_pd (release, power), _mm_mul_pd (g, _mm_sub_pd (one, power))));
        step = _mm_mul_pd (_mm_sub_pd (last, first), _mm_set1_pd (stepScale[remaining - 1]));
        release = first;
        openSpan();
    };

    // Whole groups with the settings at rest and no sample asking again, from a group's start: what
    // settle, startGroup, startLine and emit do there, with everything in registers. Returns where
    // it stopped.
    // Its constants are made for the first whole groups of a run on one attack's tables (the
    // release coefficients rest within it): a decay enters them after each ask.
    GroupConstants c;
    float constantsAttack = std::numeric_limits<float>::quiet_NaN();
    const auto wholeGroups = [&] (int j, int end) __attribute__ ((always_inline)) {
        settle();
        constexpr size_t last = releaseGroup - 1;
        const float rf = fastReleaseCoefficient.getCurrentValue(), rs = slowReleaseCoefficient.getCurrentValue();
        if (! (constantsAttack == spans.attack))
        {
            const __m128d attackPower = _mm_set1_pd (spans.attackPower[last]);
            c = { _mm_set1_pd (spans.averagePower[last]), attackPower, _mm_sub_pd (one, attackPower),
                  _mm_set1_pd (spans.attackStep[last]), _mm_set1_pd (spans.finalPower[last]),
                  _mm_set1_pd (spans.finalAttack[last]), _mm_set1_pd (spans.finalFirst[last]),
                  _mm_set1_pd (spans.finalStep[last]), _mm_set1_pd ((double) last), _mm_set1_pd (stepScale[last]),
                  _mm_set1_pd ((double) rf), _mm_set1_pd ((double) rs - (double) rf), g };
            constantsAttack = spans.attack;
        }
        c.g = g;
        GroupStates groupStates;   // the rest is made by the first group from these
        groupStates.average = average;
        groupStates.release = release;
        groupStates.attack = attackState;
        groupStates.final = finalState;
        const int groups = (end - j) / releaseGroup;
        const int path = rows.restingGlueMix == 0.0 ? 0 : 1;
#if NALVO_COMPRESSOR_WIDE
        if constexpr (wideKernels)
            avx2::wholeGroups (groupStates, c, tables, path, groups, rows.silent ? nullptr : rows.reductions + j);
        else
#endif
            nalvo::wholeGroups (groupStates, c, tables, path, groups, rows.silent ? nullptr : rows.reductions + j);
        groupIsGrouped = rf >= groupedReleaseFastest;
        average = groupStates.average;
        release = groupStates.release;
        attackState = groupStates.attack;
        finalState = groupStates.final;
        k = groupStates.k;
        emitted = 0;   // the states are those after the last group, and the next sample starts a group
        _mm_storeu_pd (groupRate, k);
        return j + groups * releaseGroup;
    };

    // end: the next sample that asks again.
    for (int j = from, end = firstMoved (from, to); j < to;)
    {
        if (j == end)
        {
            // Sample j asks for the reductions again.
            settle();
            g = reductionsAt (rows.held[j], rows.levels[j], rows.threshold[j], rows.slopes[j], bounds, kneeThresholds, kneeBounds);
            valid = true;

            if (phase == 0 && ownsGroups)
                startGroup (j);
            startLine();
            end = firstMoved (j + 1, to);
        }
        else
        {
            if constexpr (! glides)
            {
                if (phase == 0 && ownsGroups && end - j >= releaseGroup && spans.attack == attackCoefficient.getCurrentValue()
                    && (rows.restingGlueMix == 0.0 || rows.restingGlueMix == 1.0))
                {
                    j = wholeGroups (j, end);
                    continue;
                }
            }
            // Up to the next group's start, the span goes on.
            if (phase == 0)
            {
                settle();
                if (ownsGroups)
                    startGroup (j);
                startLine();
            }
        }
        const int stretchEnd = std::min (end, j + releaseGroup - phase);
        emit (j, stretchEnd - j);
        phase = (phase + stretchEnd - j) % releaseGroup;
        j = stretchEnd;
    }
    settle();
    if (phase == 0)
        emitted = 0;   // a group ends here: the next call starts a span from the states as they are

    anchor.valid = valid;
    anchor.held = bounds.held;
    anchor.heldAbove = bounds.heldAbove;
    anchor.levelBelow = bounds.levelBelow;
    anchor.levelAbove = bounds.levelAbove;
    anchor.threshold = bounds.threshold;
    anchor.slope = bounds.slope;
    _mm_storeu_pd (anchor.reduction, g);
    _mm_storeu_pd (anchor.releaseStep, step);
    anchor.emitted = emitted;
    _mm_storeu_pd (anchor.average, average0);
    _mm_storeu_pd (anchor.final, origin.final);
    _mm_storeu_pd (anchor.attack, origin.attack);
    _mm_storeu_pd (anchor.releaseFirst, origin.first);
    _mm_storeu_pd (states, average);
    _mm_storeu_pd (states + 2, release);
    _mm_storeu_pd (states + 4, attackState);
    _mm_storeu_pd (states + 6, finalState);
}

// The decimated detector's entries for each kernel width.
struct CompressorDetectorRuns
{
    template <bool glides>
    static void narrow (CompressorUnit& unit, const CompressorUnit::DetectorRows& rows, int from, int to, double* states,
                        bool ownsGroups) noexcept
    {
        unit.decimatedRun<glides, false> (rows, from, to, states, ownsGroups);
    }
#if NALVO_COMPRESSOR_WIDE
    template <bool glides>
    NALVO_WIDE_TARGET static void wide (CompressorUnit& unit, const CompressorUnit::DetectorRows& rows, int from, int to, double* states,
                                        bool ownsGroups) noexcept
    {
        unit.decimatedRun<glides, true> (rows, from, to, states, ownsGroups);
    }

    NALVO_WIDE_TARGET static void process (CompressorUnit& unit, juce::dsp::AudioBlock<float> block, bool metering)
    {
        unit.processWith<true> (block, metering);
    }
#endif
};

void CompressorUnit::meanSquareRun (const float* x0s, const float* x1s, int n, double* levels) noexcept
{
    // The RMS level, scaled to the peak of a sine of that RMS, squared: its decibels are half
    // those of the square, so no square root is taken. levels = 2 max (ms0, ms1), the maximum
    // taking ms1 first so that a NaN gives ms0, as std::max (ms0, ms1) does.
    const double c = rmsCoefficient;
    const MeanSquareCoefficients k { c, c * c, { c, c * c, c * c * c, c * c * c * c } };
    const double input = 1.0 - c;
    const bool stereo = x1s != nullptr;

    // Samples [i, end) within the quad under way, from its inputs so far.
    const auto partial = [&] (int i, int end) {
        double ms[2][4];
        for (int ch = 0; ch < (stereo ? 2 : 1); ++ch)
        {
            const float* x = ch == 0 ? x0s : x1s;
            for (int lane = meanSquarePhase, j = i; j < end; ++lane, ++j)
                meanSquareInputs[ch][lane] = (double) x[j] * (double) x[j] * input;
            if (! stereo)   // a right channel that comes back within this quad had no input here
                for (int lane = meanSquarePhase; lane < meanSquarePhase + end - i; ++lane)
                    meanSquareInputs[1][lane] = 0.0;
            double u[4] {};
            std::copy_n (meanSquareInputs[ch], meanSquarePhase + end - i, u);
            __m128d lo = _mm_loadu_pd (u), hi = _mm_loadu_pd (u + 2);
            meanSquareQuad (lo, hi, k, meanSquareStart[(size_t) ch]);
            _mm_storeu_pd (ms[ch], lo);
            _mm_storeu_pd (ms[ch] + 2, hi);
        }
        for (int lane = meanSquarePhase, j = i; j < end; ++lane, ++j)
        {
            const double ms0 = ms[0][lane], ms1 = stereo ? ms[1][lane] : meanSquare[1];
            levels[j] = 2.0 * std::max (ms0, ms1);
            meanSquare = { ms0, ms1 };
        }
        meanSquarePhase += end - i;
        if (meanSquarePhase == 4)
        {
            meanSquarePhase = 0;
            meanSquareStart = meanSquare;
        }
    };

    int i = 0;
    if (meanSquarePhase != 0)
    {
        i = std::min (n, 4 - meanSquarePhase);
        partial (0, i);
    }
    if (meanSquarePhase == 0 && ! stereo)
        meanSquareStart[1] = meanSquare[1];   // a right channel's level stays while there is none

    double start[2] = { meanSquareStart[0], meanSquareStart[1] };
    const int quadsFrom = i;
#if NALVO_COMPRESSOR_WIDE
    if (wide)
        i = avx2::meanSquareQuads (x0s, x1s, i, n, k, start, levels);
#endif
    for (; i + 4 <= n; i += 4)
    {
        double ms[2][4];
        for (int ch = 0; ch < (stereo ? 2 : 1); ++ch)
        {
            const float* x = ch == 0 ? x0s : x1s;
            const __m128d lo = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (x + i))));
            const __m128d hi = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (x + i + 2))));
            __m128d l = _mm_mul_pd (_mm_mul_pd (lo, lo), _mm_set1_pd (input)), h = _mm_mul_pd (_mm_mul_pd (hi, hi), _mm_set1_pd (input));
            meanSquareQuad (l, h, k, start[ch]);
            _mm_storeu_pd (ms[ch], l);
            _mm_storeu_pd (ms[ch] + 2, h);
            start[ch] = ms[ch][3];
        }
        const __m128d ms1Lo = stereo ? _mm_loadu_pd (ms[1]) : _mm_set1_pd (start[1]);
        const __m128d ms1Hi = stereo ? _mm_loadu_pd (ms[1] + 2) : _mm_set1_pd (start[1]);
        _mm_storeu_pd (levels + i, _mm_mul_pd (_mm_set1_pd (2.0), _mm_max_pd (ms1Lo, _mm_loadu_pd (ms[0]))));
        _mm_storeu_pd (levels + i + 2, _mm_mul_pd (_mm_set1_pd (2.0), _mm_max_pd (ms1Hi, _mm_loadu_pd (ms[0] + 2))));
    }
    if (i > quadsFrom)
    {
        meanSquareStart = { start[0], start[1] };
        meanSquare = meanSquareStart;
    }
    if (i < n)
        partial (i, n);
}

template <bool wideKernels>
void CompressorUnit::processWith (juce::dsp::AudioBlock<float> block, bool metering)
{
    const fx::ScopedFlushDenormals noDenormals;

    inputPeak = {};
    gainReductionDb = 0.0f;

    const int channels = (int) std::min<size_t> (2, block.getNumChannels());
    const int numSamples = (int) block.getNumSamples();
    if (channels == 0 || numSamples == 0)
        return;

    float* data[2] = { block.getChannelPointer (0), channels > 1 ? block.getChannelPointer (1) : nullptr };

    if (enableMix.getCurrentValue() == 0.0f && ! enableMix.isSmoothing())
    {
        // Fully off: the audio passes untouched and the detectors start afresh when switched on.
        clearDetectors();

        if (metering && inputGain.isSmoothing())
        {
            for (int i = 0; i < numSamples; ++i)
            {
                const float gi = inputGain.getNextValue();
                for (int c = 0; c < channels; ++c)
                    inputPeak[(size_t) c] = std::max (inputPeak[(size_t) c], std::abs (data[c][i]) * gi);
            }
        }
        else if (metering)
        {
            for (int c = 0; c < channels; ++c)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax (data[c], numSamples);
                inputPeak[(size_t) c] = std::max (-range.getStart(), range.getEnd()) * inputGain.getCurrentValue();
            }
        }
        else
        {
            inputGain.skip (numSamples);
        }

        skipSmoothers (numSamples);
        return;
    }

    // The detector states live in locals for the loop, where the stores to the audio cannot
    // touch them; the smoothed values are taken a run at a time.
    Path peakState = peakPath, rmsState = rmsPath;
    double heldValue = -1.0, heldDb = 0.0;
    float peak0 = 0.0f, peak1 = 0.0f, reductionMeter = 0.0f;
    bool outputsNonFinite = false;

    // The glides' values for a run: rows filled while they move, and at rest rows made once for
    // their value.
    float moving[9][run + padding];
    const auto rowOf = [&] (fx::Smoother<>& smoother, int index, int n) -> const float* {
        if (smoother.isSmoothing())
        {
            // In pieces of at most 64, for which the compiler makes a cheaper fill; a fill gives the
            // same values however it is cut.
            for (int i = 0; i < n; i += 64)
                smoother.fill (moving[index] + i, std::min (64, n - i));
            return moving[index];
        }
        auto& row = restingRows[(size_t) index];
        const float value = smoother.getTargetValue();
        if (! row.made || row.value != value)
            row.make (value);
        return row.values;
    };
    const float* attack = nullptr;
    const float* fast = nullptr;
    const float* slow = nullptr;
    const float* glueMixes = nullptr;

    for (int start = 0; start < numSamples; start += run)
    {
        const int n = std::min (run, numSamples - start);
        const bool levelSettingsGlide = thresholdDb.isSmoothing() || slope.isSmoothing();
        const float* const gi = rowOf (inputGain, 0, n);
        const float* const threshold = rowOf (thresholdDb, 1, n);
        const float* const slopes = rowOf (slope, 2, n);
        // The recursion's coefficients and the model mix are at rest nearly always: then the
        // loop takes them from registers instead of from a row per sample.
        const bool recursionGlides = attackCoefficient.isSmoothing() || fastReleaseCoefficient.isSmoothing()
                                     || slowReleaseCoefficient.isSmoothing() || glueMix.isSmoothing();
        if (recursionGlides)
        {
            attack = rowOf (attackCoefficient, 3, n);
            fast = rowOf (fastReleaseCoefficient, 4, n);
            slow = rowOf (slowReleaseCoefficient, 5, n);
            glueMixes = rowOf (glueMix, 6, n);
        }
        const float* const makeUp = rowOf (makeUpGain, 7, n);
        const float* const mixes = rowOf (enableMix, 8, n);

        float* left = data[0] + start;
        float* right = channels > 1 ? data[1] + start : nullptr;

        // The run goes through the steps one at a time over all its samples: the recursions
        // (mean squares, peak hold, release paths) stay short loops, and the rest (levels, knees,
        // gains) run over several samples at once.
        float x0s[run], x1s[run], peaks[run], gains[run];
        double heldDbs[run], levels[run + padding], peakReductions[run], rmsReductions[run], reductions[run + padding];

        bool silent;
        {
            float largest[2] = { peak0, peak1 };
            int done = 0;
            bool heard = false;
#if NALVO_COMPRESSOR_WIDE
            if (wide)
                done = avx2::inputStage (left, right, gi, x0s, x1s, peaks, n, largest, heard);
#endif
            const bool restSilent = done == n || inputStage (left, right, gi, x0s, x1s, peaks, done, n, largest);
            silent = ! heard && restSilent;
            peak0 = largest[0];
            peak1 = largest[1];
        }

        meanSquareRun (x0s, right != nullptr ? x1s : nullptr, n, levels);

        double heldPeaks[run + padding];
        hold.pushRun (peaks, heldPeaks, n, wide ? fx::Kernel::avx2 : fx::Kernel::sse2);

        // Each sample's reductions are needed by the groups that do not decimate: those that
        // start here with a fast release below the grouping's limit, or one carried in ungrouped.
        bool rowsNeeded = ! (decimated && groupedRelease) || (releasePhase != 0 && ! groupIsGrouped);
        const int firstGroupStart = (releaseGroup - releasePhase) % releaseGroup;
        if (! recursionGlides)   // one coefficient for every group of the run
            rowsNeeded |= firstGroupStart < n && fastReleaseCoefficient.getCurrentValue() < groupedReleaseFastest;
        for (int j = firstGroupStart; j < n && ! rowsNeeded && recursionGlides; j += releaseGroup)
            rowsNeeded = fast[j] < groupedReleaseFastest;

        // The held peak stays put for many samples: its level is computed when it moves.
        for (int i = 0; i < n && rowsNeeded; ++i)
        {
            const double held = heldPeaks[i];
            if (held != heldValue)
            {
                heldValue = held;
                heldDb = levelDb (held);
            }
            heldDbs[i] = heldDb;
        }

        // Four or two samples at a time; an odd last one by the scalar functions.
        int i = rowsNeeded ? 0 : n;
#if NALVO_COMPRESSOR_WIDE
        if (wide && rowsNeeded)
            i = avx2::reductions (heldDbs, levels, threshold, slopes, peakReductions, rmsReductions, n);
#endif
        for (; i + 2 <= n; i += 2)
        {
            const __m128d t = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (threshold + i))));
            const __m128d sl = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (slopes + i))));
            _mm_storeu_pd (peakReductions + i, kneeReduction (_mm_sub_pd (_mm_loadu_pd (heldDbs + i), t), sl, peakKneeDb));
            _mm_storeu_pd (rmsReductions + i, kneeReduction (_mm_sub_pd (meanSquareDb (_mm_loadu_pd (levels + i)), t), sl, glueKneeDb));
        }
        for (; i < n; ++i)
        {
            const double t = threshold[i];
            const double sl = slopes[i];
            peakReductions[i] = kneeReduction (heldDbs[i] - t, sl, peakKneeDb);
            rmsReductions[i] = kneeReduction (meanSquareDb (levels[i]) - t, sl, glueKneeDb);
        }

        // Both paths in one register (lane 0 the peak path, lane 1 the RMS path): the
        // recursion through the division is the floor of this loop, and so runs once for both.
        // The release is g + (release - g) x k, k = fast + (slow - fast) x min (1, average / R),
        // R = max (0.1, release), never below g. With d = release - g and t = d x (slow - fast)
        // that is max (g, g + d x fast + min (t, t x average / R)): for d <= 0 both are g, and
        // for d > 0 (so t >= 0, as slow >= fast) the min moves inside the product. Everything
        // but R, the division, the min, one sum and the max is off the path from one release to
        // the next. The average is never negative (reductions are not), so its clamp at 0 is
        // not needed.
        {
            __m128d average = _mm_setr_pd (peakState.average, rmsState.average);
            __m128d release = _mm_setr_pd (peakState.release, rmsState.release);
            __m128d attackState = _mm_setr_pd (peakState.attack, rmsState.attack);
            __m128d finalState = _mm_setr_pd (peakState.final, rmsState.final);
            const __m128d averageCoeff = _mm_set1_pd (averageCoefficient);
            const __m128d finalCoeff = _mm_set1_pd (finalCoefficient);

            const __m128d restingAttack = _mm_set1_pd ((double) attackCoefficient.getCurrentValue());
            const __m128d restingFast = _mm_set1_pd ((double) fastReleaseCoefficient.getCurrentValue());
            const __m128d restingSlow = _mm_set1_pd ((double) slowReleaseCoefficient.getCurrentValue());
            const __m128d restingSpread = _mm_sub_pd (restingSlow, restingFast);
            const double restingGlueMix = (double) glueMix.getCurrentValue();

            const auto recurse = [&] (auto gliding, int from, int to) {
                for (int j = from; j < to; ++j)
                {
                    constexpr bool glides = decltype (gliding)::value;
                    const __m128d g = _mm_setr_pd (peakReductions[j], rmsReductions[j]);
                    const __m128d a = glides ? _mm_set1_pd ((double) attack[j]) : restingAttack;
                    const __m128d rf = glides ? _mm_set1_pd ((double) fast[j]) : restingFast;
                    const __m128d rs = glides ? _mm_set1_pd ((double) slow[j]) : restingSlow;

                    average = _mm_add_pd (g, _mm_mul_pd (_mm_sub_pd (average, g), averageCoeff));
                    const __m128d d = _mm_sub_pd (release, g);
                    const __m128d t = _mm_mul_pd (d, glides ? _mm_sub_pd (rs, rf) : restingSpread);
                    const __m128d u = _mm_add_pd (g, _mm_mul_pd (d, rf));
                    const __m128d r = _mm_div_pd (_mm_mul_pd (t, average), _mm_max_pd (_mm_set1_pd (0.1), release));
                    release = _mm_max_pd (g, _mm_add_pd (u, _mm_min_pd (t, r)));
                    attackState = _mm_add_pd (release, _mm_mul_pd (_mm_sub_pd (attackState, release), a));
                    finalState = _mm_add_pd (attackState, _mm_mul_pd (_mm_sub_pd (finalState, attackState), finalCoeff));

                    const double peakFinal = _mm_cvtsd_f64 (finalState);
                    const double rmsFinal = _mm_cvtsd_f64 (_mm_unpackhi_pd (finalState, finalState));
                    reductions[j] = peakFinal + (rmsFinal - peakFinal) * (glides ? (double) glueMixes[j] : restingGlueMix);
                }
            };

            // A long release moves its rate slowly: then the rate k is taken once per group of
            // samples, from the states before the group, and the division leaves the path from
            // one release to the next, which becomes max (g, release x k + g x (1 - k)). Each
            // one-pole stage is written as state x c + input x (1 - c), so that the path from one
            // state to the next is one product and one sum.
            const __m128d one = _mm_set1_pd (1.0);
            const auto recurseGrouped = [&] (auto gliding, int from, int to) {
                constexpr bool glides = decltype (gliding)::value;
                const __m128d k = _mm_loadu_pd (groupRate);
                const __m128d releaseInput = _mm_sub_pd (one, k);
                const __m128d averageInput = _mm_sub_pd (one, averageCoeff);
                const __m128d finalInput = _mm_sub_pd (one, finalCoeff);
                for (int j = from; j < to; ++j)
                {
                    const __m128d g = _mm_setr_pd (peakReductions[j], rmsReductions[j]);
                    const __m128d a = glides ? _mm_set1_pd ((double) attack[j]) : restingAttack;
                    average = _mm_add_pd (_mm_mul_pd (average, averageCoeff), _mm_mul_pd (g, averageInput));
                    release = _mm_max_pd (g, _mm_add_pd (_mm_mul_pd (release, k), _mm_mul_pd (g, releaseInput)));
                    attackState = _mm_add_pd (_mm_mul_pd (attackState, a), _mm_mul_pd (release, _mm_sub_pd (one, a)));
                    finalState = _mm_add_pd (_mm_mul_pd (finalState, finalCoeff), _mm_mul_pd (attackState, finalInput));

                    const double peakFinal = _mm_cvtsd_f64 (finalState);
                    const double rmsFinal = _mm_cvtsd_f64 (_mm_unpackhi_pd (finalState, finalState));
                    reductions[j] = peakFinal + (rmsFinal - peakFinal) * (glides ? (double) glueMixes[j] : restingGlueMix);
                }
            };


            // The groups are counted from the detectors' start, not from the call's, so that how
            // the audio is cut into calls changes nothing. The first sample of a group decides,
            // by its fast release coefficient, whether the group is grouped.
            const auto recurseDecimated = [&] (auto gliding, int from, int to, bool ownsGroups) {
                const DetectorRows rows { heldPeaks, levels, threshold, slopes, attack, fast, slow, glueMixes, reductions,
                                          levelSettingsGlide, restingGlueMix, silent };
                alignas (16) double states[8];
                _mm_store_pd (states, average);
                _mm_store_pd (states + 2, release);
                _mm_store_pd (states + 4, attackState);
                _mm_store_pd (states + 6, finalState);
                constexpr bool glides = decltype (gliding)::value;
#if NALVO_COMPRESSOR_WIDE
                if (wide)
                    CompressorDetectorRuns::wide<glides> (*this, rows, from, to, states, ownsGroups);
                else
#endif
                    CompressorDetectorRuns::narrow<glides> (*this, rows, from, to, states, ownsGroups);
                average = _mm_load_pd (states);
                release = _mm_load_pd (states + 2);
                attackState = _mm_load_pd (states + 4);
                finalState = _mm_load_pd (states + 6);
            };

            const auto recurseAll = [&] (auto gliding) {
                constexpr bool glides = decltype (gliding)::value;
                if (! groupedRelease)
                {
                    recurse (gliding, 0, n);
                    return;
                }
                if (! rowsNeeded)
                {
                    // Every group here is grouped and decimated: one pass takes their rates too.
                    recurseDecimated (gliding, 0, n, true);
                    releasePhase = (releasePhase + n) % releaseGroup;
                    return;
                }

                for (int j = 0; j < n;)
                {
                    if (releasePhase == 0)
                    {
                        const float rf = glides ? fast[j] : fastReleaseCoefficient.getCurrentValue();
                        const float rs = glides ? slow[j] : slowReleaseCoefficient.getCurrentValue();
                        groupIsGrouped = rf >= groupedReleaseFastest;
                        startReleaseGroup (rf, rs, average, release, groupRate);
                    }

                    const int end = std::min (n, j + releaseGroup - releasePhase);
                    if (groupIsGrouped && decimated)
                        recurseDecimated (gliding, j, end, false);
                    else if (groupIsGrouped)
                        recurseGrouped (gliding, j, end);
                    else
                        recurse (gliding, j, end);
                    if (! (groupIsGrouped && decimated))
                        forgetAnchor();   // the next decimated group computes its reductions afresh, from these states
                    releasePhase = (releasePhase + end - j) % releaseGroup;
                    j = end;
                }
            };

            if (recursionGlides)
                recurseAll (std::true_type {});
            else
                recurseAll (std::false_type {});

            alignas (16) double lanes[2];
            const auto keep = [&] (__m128d v, double& peakValue, double& rmsValue) {
                _mm_store_pd (lanes, v);
                peakValue = lanes[0];
                rmsValue = lanes[1];
            };
            keep (average, peakState.average, rmsState.average);
            keep (release, peakState.release, rmsState.release);
            keep (attackState, peakState.attack, rmsState.attack);
            keep (finalState, peakState.final, rmsState.final);
        }

        // A silent run's gains reach nothing: a zero times any finite gain is the same zero, and the
        // meter looks only at samples that are heard.
        i = silent ? n : 0;
#if NALVO_COMPRESSOR_WIDE
        if (wide && ! silent)
            i = avx2::gains (reductions, gains, n);
#endif
        for (; i + 2 <= n; i += 2)
        {
            const __m128 g = reductionGains (_mm_loadu_pd (reductions + i));
            _mm_storel_pi ((__m64*) (gains + i), g);
        }
        for (; i < n; ++i)
        {
            const double reduction = reductions[i];
            gains[i] = -reduction <= fx::silenceDb ? 0.0f : fx::fastExp2 ((float) (-reduction * dbToOctaves));
        }

        {
            const float* const runGains = silent ? unitGains.data() : gains;
            int done = 0;
#if NALVO_COMPRESSOR_WIDE
            if (wide)
                done = avx2::outputStage (left, right, x0s, x1s, makeUp, runGains, mixes, n, outputsNonFinite);
#endif
            outputsNonFinite |= outputStage (left, right, x0s, x1s, makeUp, runGains, mixes, done, n);
        }

        if (metering && ! silent)
        {
            int done = 0;
#if NALVO_COMPRESSOR_WIDE
            if (wide)
                done = avx2::largestHeardReduction (peaks, mixes, reductions, n, reductionMeter);
#endif
            reductionMeter = largestHeardReduction (peaks, mixes, reductions, done, n, reductionMeter);
        }
    }

    peakPath = peakState;
    rmsPath = rmsState;
    if (metering)
        inputPeak = { peak0, peak1 };
    gainReductionDb = reductionMeter;

    // A NaN or Inf (from the input or an overflow) would stay in the detectors for good:
    // silence it and let the detectors start afresh.
    const bool poisoned = ! detectorsAreFinite() || outputsNonFinite;
    if (outputsNonFinite)
        for (int c = 0; c < channels; ++c)
            fx::sanitiseSamples (data[c], numSamples);

    if (poisoned)
    {
        clearDetectors();
        gainReductionDb = fx::finiteOr (gainReductionDb, 0.0f);
    }
}

void CompressorUnit::process (juce::dsp::AudioBlock<float> block, bool metering)
{
#if NALVO_COMPRESSOR_WIDE
    if (wide)
    {
        CompressorDetectorRuns::process (*this, block, metering);
        return;
    }
#endif
    processWith<false> (block, metering);
}
} // namespace nalvo
