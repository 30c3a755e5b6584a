#include "engine/fx/SpaceUnit.h"

#include "engine/fx/FxCommon.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
 #include <xmmintrin.h>
 #define NALVO_SPACE_SSE 1
#else
 #define NALVO_SPACE_SSE 0
#endif

// Eight-lane kernels are compiled for AVX2 and FMA alongside the baseline ones and chosen at run
// time, so the module still runs on any x86-64.
#if NALVO_SPACE_SSE && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define NALVO_SPACE_WIDE 1
 // Fused multiply-adds only where written: without "fma" the compiler cannot contract a
 // multiply and an add, which must round as the four-wide kernels do.
 #define NALVO_WIDE_TARGET __attribute__ ((target ("avx2")))
 #define NALVO_WIDE_FMA_TARGET __attribute__ ((target ("avx2,fma")))
#else
 #define NALVO_SPACE_WIDE 0
#endif

namespace nalvo
{

namespace
{
    constexpr float halfPi = 1.5707964f;
    constexpr float activeMix = 1.0e-4f;
    constexpr float defaultSize = 0.65f;

    constexpr float lineRatios[SpaceUnit::numLines] = { 1.0f, 1.137f, 1.291f, 1.467f, 1.669f, 1.899f, 2.159f, 2.456f };
    constexpr float meanLineRatio = 1.63475f;
    constexpr float spreadGain = 0.35355338f; // 1 / sqrt (8)
    constexpr float outputGain = 0.28f;
    constexpr float hadamardGain = 0.35355338f; // 1 / sqrt (8): three butterflies

    // The read space of each network line; 2.6 s rounded to single precision.
    constexpr double fdnLineSeconds = 2.5999999046325684;

    float mixToUnit (unsigned int p) noexcept
    {
        return static_cast<float> ((p ^ (p >> 16)) & 0xFFFFu) / 65535.0f;
    }

    float limitedSize (float size) noexcept
    {
        return std::clamp (fx::finiteOr (size, defaultSize), 0.0f, 1.0f);
    }

    // Base line length in ms for a size: 90 ms .. 760 ms.
    float baseLengthMs (float size) noexcept
    {
        return size * 670.0f + 90.0f;
    }

    // How far back a diffusion line of this length reaches: a read at the length on a line of
    // length + 1, limited to that line's size - 2, after the write of the current sample.
    int reach (int length) noexcept
    {
        return std::max (0, length - 2);
    }

    constexpr int maxRun = DiffusionStage::maxRun;
    constexpr int minimumRoom = 16 * maxRun;
    using LineRows = float[SpaceUnit::numLines][maxRun];
    using SampleRows = float[maxRun][SpaceUnit::numLines];

    // samples[j][k] = minuend[j] - lines[k][j] for samples from .. to - 1: eight lines, one row
    // per line, subtracted and turned into one row of eight per sample in one pass.
    void toSamplesSubtracted (const float* minuend, const LineRows& lines, SampleRows& samples, int from, int to) noexcept
    {
        int j = from;
#if NALVO_SPACE_SSE
        for (; j + 4 <= to; j += 4)
        {
            const __m128 m0 = _mm_set1_ps (minuend[j]), m1 = _mm_set1_ps (minuend[j + 1]);
            const __m128 m2 = _mm_set1_ps (minuend[j + 2]), m3 = _mm_set1_ps (minuend[j + 3]);

            for (int k = 0; k < SpaceUnit::numLines; k += 4)
            {
                __m128 r0 = _mm_loadu_ps (lines[k] + j), r1 = _mm_loadu_ps (lines[k + 1] + j);
                __m128 r2 = _mm_loadu_ps (lines[k + 2] + j), r3 = _mm_loadu_ps (lines[k + 3] + j);
                _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
                _mm_store_ps (samples[j] + k, _mm_sub_ps (m0, r0));
                _mm_store_ps (samples[j + 1] + k, _mm_sub_ps (m1, r1));
                _mm_store_ps (samples[j + 2] + k, _mm_sub_ps (m2, r2));
                _mm_store_ps (samples[j + 3] + k, _mm_sub_ps (m3, r3));
            }
        }
#endif
        for (; j < to; ++j)
            for (int k = 0; k < SpaceUnit::numLines; ++k)
                samples[j][k] = minuend[j] - lines[k][j];
    }

    // A gliding line read one sample at a time from .. to - 1: each step moves the delay d
    // towards target, and the read takes its whole and fractional parts (DelayLine::read without
    // its checks); position is where sample from is written. Returns the delay after the last step.
    inline float readGlidingOneByOne (const float* samples, int length, int position, float d, float target, float step,
                                      float* y, int from, int to) noexcept
    {
        for (int j = from; j < to; ++j)
        {
            d += (target - d) * step;
            const int whole = static_cast<int> (d);
            const int back = whole + (static_cast<float> (whole) < d ? 1 : 0);
            int i0 = position - back;
            i0 += i0 < 0 ? length : 0;
            const int i1 = i0 + 1 == length ? 0 : i0 + 1;
            y[j] = samples[i0] + (static_cast<float> (back) - d) * (samples[i1] - samples[i0]);
            position = position + 1 == length ? 0 : position + 1;
        }
        return d;
    }

    using GlideRows = float[SpaceUnit::numLines][maxRun + 8];

    // The gliding lines (bit k of `lines` for line k) of a run into y, their delays stepped on:
    // all eight glides at once by glideDelays, the reads several samples at a time by
    // readGliding (which returns where the samples it left begin) and the rest one by one.
    template <typename GlideDelays, typename ReadGliding>
    inline void readGlidingLines (GlideDelays&& glideDelays, ReadGliding&& readGliding, float (&delay)[SpaceUnit::numLines],
                                  const float (&target)[SpaceUnit::numLines], float step, float* const (&line)[SpaceUnit::numLines],
                                  int length, int position, unsigned int lines, GlideRows& glide, LineRows& y, int from, int to) noexcept
    {
        glideDelays (delay, target, step, glide, from, to);
        for (int k = 0; k < SpaceUnit::numLines; ++k)
        {
            if ((lines & (1u << k)) == 0)
                continue;
            const int j = readGliding (line[k], length, position, glide[k], y[k], from, to);
            float d = delay[k];
            int p = position;
            if (j > from)
            {
                d = glide[k][j - 1];
                p += j - from;
                p -= p >= length ? length : 0;
            }
            delay[k] = readGlidingOneByOne (line[k], length, p, d, target[k], step, y[k], j, to);
        }
    }

#if NALVO_SPACE_SSE
    // Every line's glide from .. to - 1 at once, four lanes at a time, line k's delay at sample j
    // to glide[k][j] (up to three samples past to as well): the same steps as each line's own,
    // d + (target - d) x step. A settled line's delay stays where it is.
    inline void glideDelaysFour (const float (&delay)[SpaceUnit::numLines], const float (&target)[SpaceUnit::numLines], float step,
                                 GlideRows& glide, int from, int to) noexcept
    {
        __m128 d0 = _mm_loadu_ps (delay), d1 = _mm_loadu_ps (delay + 4);
        const __m128 t0 = _mm_loadu_ps (target), t1 = _mm_loadu_ps (target + 4), s = _mm_set1_ps (step);
        for (int j = from; j < to; j += 4)
        {
            __m128 r[8];
            for (int m = 0; m < 4; ++m)
            {
                r[m] = d0 = _mm_add_ps (d0, _mm_mul_ps (_mm_sub_ps (t0, d0), s));
                r[4 + m] = d1 = _mm_add_ps (d1, _mm_mul_ps (_mm_sub_ps (t1, d1), s));
            }
            _MM_TRANSPOSE4_PS (r[0], r[1], r[2], r[3]);
            _MM_TRANSPOSE4_PS (r[4], r[5], r[6], r[7]);
            for (int k = 0; k < SpaceUnit::numLines; ++k)
                _mm_storeu_ps (glide[k] + j, r[k]);
        }
    }

    // A gliding line read at its delays d[j], four samples at a time: the whole and fractional
    // parts and the wraps of the read one sample at a time, the samples loaded one by one.
    // position is where sample from is written; returns where the samples it left begin. The line
    // must be longer than a run and eight samples, so that no position wraps twice.
    inline int readGlidingFour (const float* samples, int length, int position, const float* d, float* y, int from, int to) noexcept
    {
        const __m128i iota = _mm_setr_epi32 (0, 1, 2, 3);
        const __m128i lengths = _mm_set1_epi32 (length), one = _mm_set1_epi32 (1);
        int j = from;
        for (; j + 4 <= to; j += 4)
        {
            const __m128 dv = _mm_loadu_ps (d + j);
            const __m128i whole = _mm_cvttps_epi32 (dv);
            const __m128i back = _mm_sub_epi32 (whole, _mm_castps_si128 (_mm_cmplt_ps (_mm_cvtepi32_ps (whole), dv)));
            const __m128 fraction = _mm_sub_ps (_mm_cvtepi32_ps (back), dv);

            __m128i p = _mm_add_epi32 (_mm_set1_epi32 (position + (j - from)), iota);
            p = _mm_sub_epi32 (p, _mm_andnot_si128 (_mm_cmpgt_epi32 (lengths, p), lengths));
            __m128i i0 = _mm_sub_epi32 (p, back);
            i0 = _mm_add_epi32 (i0, _mm_and_si128 (_mm_cmpgt_epi32 (_mm_setzero_si128(), i0), lengths));
            __m128i i1 = _mm_add_epi32 (i0, one);
            i1 = _mm_andnot_si128 (_mm_cmpeq_epi32 (i1, lengths), i1);

            alignas (16) int a[4], b[4];
            _mm_store_si128 (reinterpret_cast<__m128i*> (a), i0);
            _mm_store_si128 (reinterpret_cast<__m128i*> (b), i1);
            const __m128 s0 = _mm_setr_ps (samples[a[0]], samples[a[1]], samples[a[2]], samples[a[3]]);
            const __m128 s1 = _mm_setr_ps (samples[b[0]], samples[b[1]], samples[b[2]], samples[b[3]]);
            _mm_storeu_ps (y + j, _mm_add_ps (s0, _mm_mul_ps (fraction, _mm_sub_ps (s1, s0))));
        }
        return j;
    }
#endif

    // The damping of each line in place: a one-pole low-pass with coefficient a, then, unless b
    // is about 0, a one-pole high-pass with coefficient b; each sample's eight lines at once.
    void damp (SampleRows& x, int from, int to, float a, float b,
               float* lowState, float* highOut, float* highIn) noexcept
    {
        const bool highPass = b > 1.0e-4f;
#if NALVO_SPACE_SSE
        // Both halves in one loop, so that their recursions overlap.
        const __m128 ca = _mm_set1_ps (a), cb = _mm_set1_ps (b);
        __m128 low0 = _mm_loadu_ps (lowState), out0 = _mm_loadu_ps (highOut), in0 = _mm_loadu_ps (highIn);
        __m128 low1 = _mm_loadu_ps (lowState + 4), out1 = _mm_loadu_ps (highOut + 4), in1 = _mm_loadu_ps (highIn + 4);

        if (highPass)
        {
            for (int j = from; j < to; ++j)
            {
                low0 = _mm_add_ps (low0, _mm_mul_ps (_mm_sub_ps (_mm_load_ps (x[j]), low0), ca));
                low1 = _mm_add_ps (low1, _mm_mul_ps (_mm_sub_ps (_mm_load_ps (x[j] + 4), low1), ca));
                out0 = _mm_mul_ps (_mm_sub_ps (_mm_add_ps (low0, out0), in0), cb);
                out1 = _mm_mul_ps (_mm_sub_ps (_mm_add_ps (low1, out1), in1), cb);
                in0 = low0;
                in1 = low1;
                _mm_store_ps (x[j], out0);
                _mm_store_ps (x[j] + 4, out1);
            }
        }
        else
        {
            for (int j = from; j < to; ++j)
            {
                low0 = _mm_add_ps (low0, _mm_mul_ps (_mm_sub_ps (_mm_load_ps (x[j]), low0), ca));
                low1 = _mm_add_ps (low1, _mm_mul_ps (_mm_sub_ps (_mm_load_ps (x[j] + 4), low1), ca));
                _mm_store_ps (x[j], low0);
                _mm_store_ps (x[j] + 4, low1);
            }

            if (to > from)
            {
                in0 = low0;
                in1 = low1;
            }
        }

        _mm_storeu_ps (lowState, low0);
        _mm_storeu_ps (highOut, out0);
        _mm_storeu_ps (highIn, in0);
        _mm_storeu_ps (lowState + 4, low1);
        _mm_storeu_ps (highOut + 4, out1);
        _mm_storeu_ps (highIn + 4, in1);
#else
        for (int j = from; j < to; ++j)
        {
            for (int k = 0; k < SpaceUnit::numLines; ++k)
            {
                const float lp = lowState[k] + (x[j][k] - lowState[k]) * a;
                lowState[k] = lp;

                if (highPass)
                {
                    highOut[k] = (lp + highOut[k] - highIn[k]) * b;
                    x[j][k] = highOut[k];
                }
                else
                {
                    x[j][k] = lp;
                }

                highIn[k] = lp;
            }
        }
#endif
    }

#if NALVO_SPACE_SSE && NALVO_FX_SSE2
    // fx::fastTanh of four values with the quotient formed from a reciprocal estimate and one
    // Newton step, as the eight-lane kernels form it: a few float steps from the division's.
    inline __m128 fastTanhByReciprocal (__m128 x) noexcept
    {
        // The clamp as a minimum and a maximum: the same for every number; a NaN, which only a
        // network about to be restarted holds, becomes a limit as well.
        const __m128 limit = _mm_castsi128_ps (_mm_set1_epi32 ((int) fx::tanhLimitBits));
        x = _mm_min_ps (_mm_max_ps (x, _mm_xor_ps (limit, _mm_set1_ps (-0.0f))), limit);
        const __m128 x2 = _mm_mul_ps (x, x);

        __m128 p = _mm_set1_ps (fx::tanhNumerator[0]);
        for (size_t i = 1; i < std::size (fx::tanhNumerator); ++i)
            p = _mm_add_ps (_mm_mul_ps (p, x2), _mm_set1_ps (fx::tanhNumerator[i]));

        __m128 q = _mm_set1_ps (fx::tanhDenominator[0]);
        for (size_t i = 1; i < std::size (fx::tanhDenominator); ++i)
            q = _mm_add_ps (_mm_mul_ps (q, x2), _mm_set1_ps (fx::tanhDenominator[i]));

        const __m128 estimate = _mm_rcp_ps (q);
        const __m128 reciprocal = _mm_mul_ps (estimate, _mm_sub_ps (_mm_set1_ps (2.0f), _mm_mul_ps (q, estimate)));
        return _mm_mul_ps (_mm_mul_ps (x, p), reciprocal);
    }

    // The saturation of a block of four samples in place, line k of them in x[k]. Unless
    // `divide`, a sample whose eight values all lie below fx::tanhNearZeroLimit, as nearly all
    // do, takes the polynomial instead of the quotient. The choice rests on the sample alone, so
    // that its result does not depend on the block it falls in.
    template <bool divide>
    inline void saturate (__m128 (&x)[SpaceUnit::numLines]) noexcept
    {
        if constexpr (divide)
        {
            for (auto& v : x)
                v = fx::fastTanh (v);
            return;
        }

        const __m128 signBit = _mm_set1_ps (-0.0f);
        __m128 largest = _mm_andnot_ps (signBit, x[0]);
        for (int k = 1; k < SpaceUnit::numLines; ++k)
            largest = _mm_max_ps (largest, _mm_andnot_ps (signBit, x[k]));
        const __m128 near = _mm_cmplt_ps (largest, _mm_set1_ps (fx::tanhNearZeroLimit));
        const int nearLanes = _mm_movemask_ps (near);

        if (nearLanes == 0xf)
            for (auto& v : x)
                v = fx::fastTanhNearZero (v);
        else if (nearLanes == 0)
            for (auto& v : x)
                v = fastTanhByReciprocal (v);
        else
            for (auto& v : x)
                v = _mm_or_ps (_mm_and_ps (near, fx::fastTanhNearZero (v)), _mm_andnot_ps (near, fastTanhByReciprocal (v)));
    }

    // The eight values of one sample through the four-wide saturation, so that a run's last few
    // samples round as the rest do.
    template <bool divide>
    inline void saturate (float (&x)[SpaceUnit::numLines]) noexcept
    {
        if constexpr (divide)
        {
            for (auto& v : x)
                v = fx::fastTanh (v);
            return;
        }

        float largest = 0.0f;
        for (const float v : x)
            largest = std::max (largest, std::abs (v));
        for (auto& v : x)
            v = _mm_cvtss_f32 (largest < fx::tanhNearZeroLimit ? fx::fastTanhNearZero (_mm_set1_ps (v))
                                                               : fastTanhByReciprocal (_mm_set1_ps (v)));
    }

    // A run of the network on the four-wide path: the line outputs, the diffused input, the
    // loop gain per sample and where its results go (dst[k][j - from] for sample j of line k).
    struct FourWideRun
    {
        const float (&y)[SpaceUnit::numLines][maxRun];
        const float (&diffused)[SpaceUnit::numLines][maxRun];
        const float* gain;
        float* const (&dst)[SpaceUnit::numLines];
        float* outL;
        float* outR;
        float* probe;
        int from;
    };

    // The network over whole blocks of four samples from run.from on, in one pass with each
    // block in registers: the outputs, the Householder mix less each line, the damping through
    // time (each sample's eight lines as two halves), the saturation at the loop gain and the
    // diffused input added; the same operations per value as the separate passes that finish
    // a run. Returns where the samples it left begin; the non-finite lanes of each sample's
    // probe plus outputs go into `broken`.
    template <bool divide, bool highPass>
    inline int networkBlocks (const FourWideRun& run, int to, float a, float b,
                              float* lowState, float* highOut, float* highIn, __m128& broken) noexcept
    {
        const __m128 ca = _mm_set1_ps (a), cb = _mm_set1_ps (b);
        const __m128 gainOut = _mm_set1_ps (outputGain);
        __m128 low[2] = { _mm_loadu_ps (lowState), _mm_loadu_ps (lowState + 4) };
        __m128 out[2] = { _mm_loadu_ps (highOut), _mm_loadu_ps (highOut + 4) };
        __m128 in[2] = { _mm_loadu_ps (highIn), _mm_loadu_ps (highIn + 4) };

        int j = run.from;
        for (; j + 4 <= to; j += 4)
        {
            __m128 r[SpaceUnit::numLines];
            for (int k = 0; k < SpaceUnit::numLines; ++k)
                r[k] = _mm_loadu_ps (run.y[k] + j);

            const __m128 sum = _mm_add_ps (_mm_add_ps (_mm_add_ps (r[0], r[4]), _mm_add_ps (r[1], r[5])),
                                           _mm_add_ps (_mm_add_ps (r[2], r[6]), _mm_add_ps (r[3], r[7])));
            const __m128 householder = _mm_mul_ps (_mm_mul_ps (sum, _mm_set1_ps (2.0f)), _mm_set1_ps (0.125f));
            const __m128 left = _mm_mul_ps (_mm_sub_ps (_mm_add_ps (_mm_sub_ps (r[0], r[2]), r[4]), r[6]), gainOut);
            const __m128 right = _mm_mul_ps (_mm_sub_ps (_mm_add_ps (_mm_sub_ps (r[1], r[3]), r[5]), r[7]), gainOut);
            _mm_storeu_ps (run.outL + j, left);
            _mm_storeu_ps (run.outR + j, right);

            for (int k = 0; k < SpaceUnit::numLines; ++k)
                r[k] = _mm_sub_ps (householder, r[k]);
            _MM_TRANSPOSE4_PS (r[0], r[1], r[2], r[3]);   // r[m], r[4 + m]: the lines of sample j + m
            _MM_TRANSPOSE4_PS (r[4], r[5], r[6], r[7]);

            for (int m = 0; m < 4; ++m)
            {
                for (int h = 0; h < 2; ++h)
                {
                    __m128& x = r[4 * h + m];
                    low[h] = _mm_add_ps (low[h], _mm_mul_ps (_mm_sub_ps (x, low[h]), ca));
                    if constexpr (highPass)
                    {
                        out[h] = _mm_mul_ps (_mm_sub_ps (_mm_add_ps (low[h], out[h]), in[h]), cb);
                        in[h] = low[h];
                        x = out[h];
                    }
                    else
                    {
                        x = low[h];
                    }
                }
            }
            if constexpr (! highPass)
            {
                in[0] = low[0];
                in[1] = low[1];
            }
            _MM_TRANSPOSE4_PS (r[0], r[1], r[2], r[3]);   // back to r[k]: line k of the four samples
            _MM_TRANSPOSE4_PS (r[4], r[5], r[6], r[7]);

            const __m128 g = _mm_loadu_ps (run.gain + j);
            __m128 saturated[SpaceUnit::numLines];
            for (int k = 0; k < SpaceUnit::numLines; ++k)
                saturated[k] = _mm_mul_ps (r[k], g);
            saturate<divide> (saturated);

            __m128 probe = _mm_setzero_ps();
            for (int k = 0; k < SpaceUnit::numLines; ++k)
            {
                const __m128 w = _mm_add_ps (saturated[k], _mm_loadu_ps (run.diffused[k] + j));
                _mm_storeu_ps (run.dst[k] + (j - run.from), w);
                probe = _mm_add_ps (probe, _mm_add_ps (r[k], w));
            }
            _mm_storeu_ps (run.probe + j, probe);

            // x - x is NaN exactly for an infinite or NaN x.
            const __m128 check = _mm_add_ps (_mm_add_ps (probe, left), right);
            broken = _mm_or_ps (broken, _mm_sub_ps (check, check));
        }

        for (int h = 0; h < 2; ++h)
        {
            _mm_storeu_ps (lowState + 4 * h, low[h]);
            _mm_storeu_ps (highOut + 4 * h, out[h]);
            _mm_storeu_ps (highIn + 4 * h, in[h]);
        }
        return j;
    }
#else
    template <bool>
    inline void saturate (float (&x)[SpaceUnit::numLines]) noexcept
    {
        for (auto& v : x)
            v = fx::fastTanh (v);
    }
#endif

    // The unscaled butterfly: the three levels' 1 / sqrt (2) are applied once, at the end.
    inline void butterfly (float& a, float& b) noexcept
    {
        const float sum = a + b;
        b = a - b;
        a = sum;
    }

    // The envelope follower over a run: level + (f - level) x c, with the attack's c while the
    // level is above f, else the release's. The attack's c is the smaller, so that step is the
    // larger of the two, f x c + level x (1 - c), and two steps are the largest of their four
    // compositions, of slopes a a, a r (twice) and r r. Each value is taken from the one two
    // samples before it: two interleaved chains of a multiply-add and two maxima per two samples,
    // where one step after the other would cost a multiply-add and a maximum per sample. What
    // depends on the levels alone is formed first, whole vectors at a time.
#if NALVO_SPACE_WIDE
    NALVO_WIDE_FMA_TARGET inline __m128d fusedMultiplyAdd (__m128d a, __m128d b, __m128d c) noexcept
    {
        return _mm_fmadd_pd (a, b, c);
    }

    // The follower's offsets (see followInPairs) of whole blocks of four samples, with the
    // multiply-adds fused as the compiler fuses them there; returns where the rest begins.
    NALVO_WIDE_FMA_TARGET inline int followOffsetsWide (const float* levels, float lastLevel, const double (&c)[6],
                                                        double* attacks, double* mixed, double* releases, int n) noexcept
    {
        const __m256d takeA = _mm256_set1_pd (c[0]), takeR = _mm256_set1_pd (c[1]);
        const __m256d aTakeA = _mm256_set1_pd (c[2]), aTakeR = _mm256_set1_pd (c[3]);
        const __m256d rTakeA = _mm256_set1_pd (c[4]), rTakeR = _mm256_set1_pd (c[5]);
        int j = 0;
        for (; j + 4 <= n; j += 4)
        {
            const __m128 earlier = j == 0 ? _mm_setr_ps (lastLevel, levels[0], levels[1], levels[2]) : _mm_loadu_ps (levels + j - 1);
            const __m256d before = _mm256_cvtps_pd (earlier), level = _mm256_cvtps_pd (_mm_loadu_ps (levels + j));
            const __m256d attackTake = _mm256_mul_pd (level, takeA), releaseTake = _mm256_mul_pd (level, takeR);
            _mm256_storeu_pd (attacks + j, _mm256_fmadd_pd (before, aTakeA, attackTake));
            // std::max (x, y) is _mm256_max_pd (y, x) to the bit.
            _mm256_storeu_pd (mixed + j, _mm256_max_pd (_mm256_fmadd_pd (before, rTakeA, releaseTake),
                                                        _mm256_fmadd_pd (before, aTakeR, attackTake)));
            _mm256_storeu_pd (releases + j, _mm256_fmadd_pd (before, rTakeR, releaseTake));
        }
        return j;
    }
#else
    inline __m128d fusedMultiplyAdd (__m128d, __m128d, __m128d) noexcept;
    inline int followOffsetsWide (const float*, float, const double (&)[6], double*, double*, double*, int) noexcept;
#endif

    // fused: the multiply-adds rounded once, as the compiler fuses the scalar ones with FMA.
    template <bool fused>
    inline void followInPairs (SpaceUnit::Follower& follower, const float* levels, double* envelopes, int n) noexcept
    {
        const double a = follower.attack, r = follower.release;
        const double aa = a * a, ar = a * r, rr = r * r;
        const double takeA = 1.0 - a, takeR = 1.0 - r;
        const double aTakeA = a * takeA, aTakeR = a * takeR, rTakeA = r * takeA, rTakeR = r * takeR;

        // The compositions' offsets from the levels of sample j - 1 and j; the two of slope a r
        // as their larger one.
        double attacks[maxRun], mixed[maxRun], releases[maxRun];
        const auto offsets = [&] (int j, double before, double level) {
            const double attackTake = level * takeA, releaseTake = level * takeR;
            attacks[j] = before * aTakeA + attackTake;
            mixed[j] = std::max (before * aTakeR + attackTake, before * rTakeA + releaseTake);
            releases[j] = before * rTakeR + releaseTake;
        };
        int o = 0;
        if constexpr (fused)
        {
            const double coefficients[6] = { takeA, takeR, aTakeA, aTakeR, rTakeA, rTakeR };
            o = followOffsetsWide (levels, follower.lastLevel, coefficients, attacks, mixed, releases, n);
        }
        for (; o < n; ++o)
            offsets (o, o == 0 ? follower.lastLevel : levels[o - 1], levels[o]);

        // The two chains side by side in one register, even samples low, odd ones high: one
        // load of each offset pair, one store of each value pair. std::max (x, y) is
        // _mm_max_pd (y, x) to the bit, so each lane takes the scalar step below.
        const auto plus = [] (__m128d slope, __m128d x, __m128d offset) {
            if constexpr (fused)
                return fusedMultiplyAdd (slope, x, offset);
            else
                return _mm_add_pd (_mm_mul_pd (slope, x), offset);
        };
        const auto stepPair = [&] (__m128d before, int j) {
            const __m128d attack = plus (_mm_set1_pd (aa), before, _mm_loadu_pd (attacks + j));
            const __m128d both = plus (_mm_set1_pd (ar), before, _mm_loadu_pd (mixed + j));
            const __m128d release = plus (_mm_set1_pd (rr), before, _mm_loadu_pd (releases + j));
            return _mm_max_pd (release, _mm_max_pd (both, attack));
        };
        __m128d pair = _mm_set_pd (follower.last, follower.beforeLast);
        int j = 0;
        for (; j + 2 <= n; j += 2)
        {
            pair = stepPair (pair, j);
            _mm_storeu_pd (envelopes + j, pair);
        }
        double beforeLast = _mm_cvtsd_f64 (pair), last = _mm_cvtsd_f64 (_mm_unpackhi_pd (pair, pair));
        if (j < n)
        {
            envelopes[j] = std::max (std::max (aa * beforeLast + attacks[j], ar * beforeLast + mixed[j]),
                                     rr * beforeLast + releases[j]);
            beforeLast = last;
            last = envelopes[j];
        }

        follower.beforeLast = beforeLast;
        follower.last = last;
        follower.lastLevel = levels[n - 1];
    }

#if NALVO_SPACE_WIDE
    NALVO_WIDE_FMA_TARGET __attribute__ ((flatten)) void followInPairsWide (SpaceUnit::Follower& follower, const float* levels, double* envelopes, int n) noexcept
    {
        followInPairs<true> (follower, levels, envelopes, n);
    }
#endif

    // The reference follower: each step from the one before, c selected by a mask.
    inline void followStepByStep (SpaceUnit::Follower& follower, const float* levels, double* envelopes, int n) noexcept
    {
        double f = follower.last;
        // On silence the follower only decays, which is the same step without the select
        // (level 0: 0 + (f - 0) x c = f x c).
        if (std::all_of (levels, levels + n, [] (float level) { return level == 0.0f; }))
        {
            for (int j = 0; j < n; ++j)
                envelopes[j] = f *= follower.release;
        }
        else
        {
            __m128d fv = _mm_set_sd (f);
            const __m128d a = _mm_set_sd (follower.attack), r = _mm_set_sd (follower.release);
            for (int j = 0; j < n; ++j)
            {
                const __m128d level = _mm_set_sd (levels[j]);
                const __m128d rising = _mm_cmpgt_sd (level, fv);
                const __m128d coefficient = _mm_or_pd (_mm_and_pd (rising, a), _mm_andnot_pd (rising, r));
                fv = _mm_add_sd (level, _mm_mul_sd (_mm_sub_sd (fv, level), coefficient));
                envelopes[j] = _mm_cvtsd_f64 (fv);
            }
        }

        follower.beforeLast = n > 1 ? envelopes[n - 2] : follower.last;
        follower.last = envelopes[n - 1];
        follower.lastLevel = levels[n - 1];
    }

    // The run's inputs, a NaN or infinite sample as 0 (it would otherwise circulate in the
    // network), and the level of each sample: the larger magnitude of the two channels, or the
    // left one's without a right channel. Plain loops for any x86-64; takeInputsWide is the same
    // eight samples at a time.
    inline void takeInputs (const float* left, const float* right, float* inL, float* inR, float* levels, int n) noexcept
    {
        for (int j = 0; j < n; ++j)
            inL[j] = fx::isNonFinite (left[j]) ? 0.0f : left[j];

        if (right == nullptr)
        {
            for (int j = 0; j < n; ++j)
                levels[j] = std::abs (inL[j]);
            return;
        }

        for (int j = 0; j < n; ++j)
        {
            inR[j] = fx::isNonFinite (right[j]) ? 0.0f : right[j];
            levels[j] = std::max (std::abs (inL[j]), std::abs (inR[j]));
        }
    }

    // The dry input and the ducked reverb; mixOutputsWide is the same eight samples at a time.
    inline void mixOutputs (float* left, float* right, const float* inL, const float* inR, const float* outL, const float* outR,
                            const float* dry, const float* wet, const float* duckGain, int n) noexcept
    {
        for (int j = 0; j < n; ++j)
            left[j] = inL[j] * dry[j] + outL[j] * wet[j] * duckGain[j];

        if (right != nullptr)
            for (int j = 0; j < n; ++j)
                right[j] = inR[j] * dry[j] + outR[j] * wet[j] * duckGain[j];
    }

#if NALVO_SPACE_WIDE
    // The two above eight samples at a time, the same operations in the same order; the rest
    // by the plain loops. Written out, as the compiler's own vector loops spend as much again
    // on checks and set-up in a short call.
    NALVO_WIDE_TARGET void takeInputsWide (const float* left, const float* right, float* inL, float* inR, float* levels, int n) noexcept
    {
        // Exponent all ones: infinite or NaN.
        const __m256 exponent = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7f800000));
        const __m256 magnitude = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff));
        const auto finite = [exponent] (__m256 x) NALVO_WIDE_TARGET {
            const __m256i e = _mm256_castps_si256 (_mm256_and_ps (x, exponent));
            return _mm256_andnot_ps (_mm256_castsi256_ps (_mm256_cmpeq_epi32 (e, _mm256_castps_si256 (exponent))), x);
        };
        int j = 0;
        for (; j + 8 <= n; j += 8)
        {
            const __m256 l = finite (_mm256_loadu_ps (left + j));
            _mm256_storeu_ps (inL + j, l);
            __m256 level = _mm256_and_ps (l, magnitude);
            if (right != nullptr)
            {
                const __m256 r = finite (_mm256_loadu_ps (right + j));
                _mm256_storeu_ps (inR + j, r);
                level = _mm256_max_ps (level, _mm256_and_ps (r, magnitude));
            }
            _mm256_storeu_ps (levels + j, level);
        }
        if (j < n)
            takeInputs (left + j, right != nullptr ? right + j : nullptr, inL + j, inR + j, levels + j, n - j);
    }

    NALVO_WIDE_TARGET void mixOutputsWide (float* left, float* right, const float* inL, const float* inR, const float* outL,
                                           const float* outR, const float* dry, const float* wet, const float* duckGain, int n) noexcept
    {
        int j = 0;
        for (; j + 8 <= n; j += 8)
        {
            const __m256 d = _mm256_loadu_ps (dry + j), w = _mm256_loadu_ps (wet + j), g = _mm256_loadu_ps (duckGain + j);
            _mm256_storeu_ps (left + j, _mm256_add_ps (_mm256_mul_ps (_mm256_loadu_ps (inL + j), d),
                                                       _mm256_mul_ps (_mm256_mul_ps (_mm256_loadu_ps (outL + j), w), g)));
            if (right != nullptr)
                _mm256_storeu_ps (right + j, _mm256_add_ps (_mm256_mul_ps (_mm256_loadu_ps (inR + j), d),
                                                            _mm256_mul_ps (_mm256_mul_ps (_mm256_loadu_ps (outR + j), w), g)));
        }
        if (j < n)
            mixOutputs (left + j, right != nullptr ? right + j : nullptr, inL + j, inR + j, outL + j, outR + j,
                        dry + j, wet + j, duckGain + j, n - j);
    }
#endif

    // The duck's and the mix's gains of a run. Plain loops over the run: compiled once for any
    // x86-64 and once, as duckAndMixGainsWide, for AVX2, with the same operations either way.
#if NALVO_SPACE_WIDE
    // fx::fastDecibelsToGain (-db) of eight values, 1 where db is 0, to the bit of its four-wide form.
    NALVO_WIDE_TARGET inline __m256 duckGainsOf (__m256 db) noexcept
    {
        const __m256 negated = _mm256_xor_ps (db, _mm256_set1_ps (-0.0f));
        const __m256 gain = _mm256_and_ps (_mm256_cmp_ps (negated, _mm256_set1_ps (fx::silenceDb), _CMP_GT_OQ),
                                           fx::fastExp2 (_mm256_mul_ps (negated, _mm256_set1_ps (0.16609640f))));
        return _mm256_blendv_ps (gain, _mm256_set1_ps (1.0f), _mm256_cmp_ps (db, _mm256_setzero_ps(), _CMP_EQ_OQ));
    }

    // The duck gains of whole blocks of eight from the glide's values and the envelopes, the
    // envelope's share in double as the scalar loop forms it; returns where the rest begins.
    NALVO_WIDE_TARGET int duckGainsWide (const float* duckDb, const double* envelopes, float* duckGain, int n) noexcept
    {
        const auto scaled = [] (__m128 db, const double* e) NALVO_WIDE_TARGET {
            const __m256d envelope = _mm256_loadu_pd (e);
            const __m256d product = _mm256_mul_pd (_mm256_mul_pd (_mm256_cvtps_pd (db), _mm256_set1_pd (24.0)), envelope);
            return _mm256_cvtpd_ps (_mm256_div_pd (product, _mm256_add_pd (envelope, _mm256_set1_pd (0.125))));
        };
        int d = 0;
        for (; d + 8 <= n; d += 8)
        {
            const __m256 db = _mm256_loadu_ps (duckDb + d);
            const __m256 ducked = _mm256_set_m128 (scaled (_mm256_extractf128_ps (db, 1), envelopes + d + 4),
                                                   scaled (_mm256_castps256_ps128 (db), envelopes + d));
            _mm256_storeu_ps (duckGain + d, duckGainsOf (ducked));
        }
        return d;
    }
#endif

    // The equal-power gains of a gliding mix in float, four or eight at a time, for whole blocks
    // up to n (mix padded past n): dry = sin ((1 - mix) pi / 2), wet = sin (mix pi / 2), by the
    // sine's series to t^11 (its remainder below 6e-8 on 0 .. pi/2). Each gain depends on its
    // own mix only, so not on where a run starts.
    constexpr float sineSeries[] = { -1.0f / 39916800.0f, 1.0f / 362880.0f, -1.0f / 5040.0f, 1.0f / 120.0f, -1.0f / 6.0f, 1.0f };

#if NALVO_FX_SSE2
    inline void equalPowerGainsFour (const float* mix, float* dry, float* wet, int n) noexcept
    {
        const auto sine = [] (__m128 m) {
            const __m128 t = _mm_mul_ps (m, _mm_set1_ps (1.57079633f));
            const __m128 t2 = _mm_mul_ps (t, t);
            __m128 p = _mm_set1_ps (sineSeries[0]);
            for (size_t i = 1; i < std::size (sineSeries); ++i)
                p = _mm_add_ps (_mm_mul_ps (p, t2), _mm_set1_ps (sineSeries[i]));
            return _mm_mul_ps (p, t);
        };
        for (int j = 0; j < n; j += 4)
        {
            const __m128 m = _mm_loadu_ps (mix + j);
            _mm_storeu_ps (dry + j, sine (_mm_sub_ps (_mm_set1_ps (1.0f), m)));
            _mm_storeu_ps (wet + j, sine (m));
        }
    }
#endif

#if NALVO_SPACE_WIDE
    NALVO_WIDE_FMA_TARGET inline __m256 sineWide (__m256 m) noexcept
    {
        const __m256 t = _mm256_mul_ps (m, _mm256_set1_ps (1.57079633f));
        const __m256 t2 = _mm256_mul_ps (t, t);
        __m256 p = _mm256_set1_ps (sineSeries[0]);
        for (size_t i = 1; i < std::size (sineSeries); ++i)
            p = _mm256_fmadd_ps (p, t2, _mm256_set1_ps (sineSeries[i]));
        return _mm256_mul_ps (p, t);
    }

    NALVO_WIDE_FMA_TARGET void equalPowerGainsWide (const float* mix, float* dry, float* wet, int n) noexcept
    {
        for (int j = 0; j < n; j += 8)
        {
            const __m256 m = _mm256_loadu_ps (mix + j);
            _mm256_storeu_ps (dry + j, sineWide (_mm256_sub_ps (_mm256_set1_ps (1.0f), m)));
            _mm256_storeu_ps (wet + j, sineWide (m));
        }
    }
#endif

    // The duck's gains of a run.
    template <bool eightWide, typename Smoothed>
    inline void duckGains (Smoothed& duck, const double* envelopes, float* duckGain, int n) noexcept
    {
        if (! duck.isSmoothing() && duck.getTargetValue() == 0.0f)
        {
            // No duck: every gain is 1, as the steps below would give.
            std::fill (duckGain, duckGain + n, 1.0f);
            return;
        }

        // The duck glide first, then its gains over several samples at once.
        float duckDb[DiffusionStage::maxRun];
        duck.fill (duckDb, n);

        int d = 0;
#if NALVO_SPACE_WIDE
        if constexpr (eightWide)
            d = duckGainsWide (duckDb, envelopes, duckGain, n);
#endif
        for (int j = d; j < n; ++j)
            duckDb[j] = static_cast<float> (duckDb[j] * 24.0 * envelopes[j] / (envelopes[j] + 0.125));

#if NALVO_FX_SSE2
        // fastDecibelsToGain (-duckDb), 1 where duckDb is 0, as the scalar loop below.
        for (; d + 4 <= n; d += 4)
        {
            const __m128 db = _mm_loadu_ps (duckDb + d);
            const __m128 negated = _mm_xor_ps (db, _mm_set1_ps (-0.0f));
            const __m128 gain = _mm_and_ps (_mm_cmpgt_ps (negated, _mm_set1_ps (fx::silenceDb)),
                                            fx::fastExp2 (_mm_mul_ps (negated, _mm_set1_ps (0.16609640f))));
            const __m128 none = _mm_cmpeq_ps (db, _mm_setzero_ps());
            _mm_storeu_ps (duckGain + d, _mm_or_ps (_mm_and_ps (none, _mm_set1_ps (1.0f)), _mm_andnot_ps (none, gain)));
        }
#endif
        for (; d < n; ++d)
            duckGain[d] = duckDb[d] == 0.0f ? 1.0f : fx::fastDecibelsToGain (-duckDb[d]);
    }

    template <bool eightWide, typename Smoothed>
    inline void duckAndMixGains (Smoothed& duck, Smoothed& appliedMix, const double* envelopes, float* duckGain,
                                 float* dry, float* wet, int n) noexcept
    {
        constexpr int run = DiffusionStage::maxRun;

        duckGains<eightWide> (duck, envelopes, duckGain, n);

        if (appliedMix.isSmoothing())
        {
            float mixes[run];
            appliedMix.fill (mixes, n);
#if NALVO_SPACE_WIDE
            if constexpr (eightWide)
            {
                std::fill (mixes + n, mixes + (n + 7) / 8 * 8, mixes[n - 1]);
                equalPowerGainsWide (mixes, dry, wet, n);
                return;
            }
#endif
#if NALVO_FX_SSE2
            std::fill (mixes + n, mixes + (n + 3) / 4 * 4, mixes[n - 1]);
            equalPowerGainsFour (mixes, dry, wet, n);
            return;
#endif
            for (int j = 0; j < n; ++j)
            {
                const auto gains = fx::equalPowerGains (mixes[j]);
                dry[j] = gains.dry;
                wet[j] = gains.wet;
            }
        }
        else
        {
            // The gains of the glide's own formula, so that a sample after the glide ends has
            // the same gains whether its run began while the mix still moved or not.
            alignas (32) float mixes[8], dryGains[8], wetGains[8];
            std::fill (std::begin (mixes), std::end (mixes), appliedMix.getCurrentValue());
#if NALVO_SPACE_WIDE
            if constexpr (eightWide)
                equalPowerGainsWide (mixes, dryGains, wetGains, 1);
            else
#endif
            {
#if NALVO_FX_SSE2
                equalPowerGainsFour (mixes, dryGains, wetGains, 1);
#else
                const auto gains = fx::equalPowerGains (mixes[0]);
                dryGains[0] = gains.dry;
                wetGains[0] = gains.wet;
#endif
            }
            std::fill (dry, dry + n, dryGains[0]);
            std::fill (wet, wet + n, wetGains[0]);
        }
    }

#if NALVO_SPACE_WIDE
    NALVO_WIDE_TARGET __attribute__ ((flatten)) void duckAndMixGainsWide (fx::Smoother<>& duck,
                                                                          fx::Smoother<>& appliedMix,
                                                                          const double* envelopes, float* duckGain,
                                                                          float* dry, float* wet, int n) noexcept
    {
        duckAndMixGains<true> (duck, appliedMix, envelopes, duckGain, dry, wet, n);
    }
#endif

#if NALVO_SPACE_WIDE
    // The eight-lane kernels, for CPUs with AVX2 and FMA: the eight lines of a sample fill one
    // register. Each sample goes through the same operations wherever it falls in a block of
    // eight (a short block is padded), so the output does not depend on how calls are cut.
    namespace avx2
    {
        NALVO_WIDE_TARGET inline void transpose (__m256 (&r)[8]) noexcept
        {
            const __m256 t0 = _mm256_unpacklo_ps (r[0], r[1]), t1 = _mm256_unpackhi_ps (r[0], r[1]);
            const __m256 t2 = _mm256_unpacklo_ps (r[2], r[3]), t3 = _mm256_unpackhi_ps (r[2], r[3]);
            const __m256 t4 = _mm256_unpacklo_ps (r[4], r[5]), t5 = _mm256_unpackhi_ps (r[4], r[5]);
            const __m256 t6 = _mm256_unpacklo_ps (r[6], r[7]), t7 = _mm256_unpackhi_ps (r[6], r[7]);
            const __m256 u0 = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (1, 0, 1, 0));
            const __m256 u1 = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (3, 2, 3, 2));
            const __m256 u2 = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (1, 0, 1, 0));
            const __m256 u3 = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (3, 2, 3, 2));
            const __m256 u4 = _mm256_shuffle_ps (t4, t6, _MM_SHUFFLE (1, 0, 1, 0));
            const __m256 u5 = _mm256_shuffle_ps (t4, t6, _MM_SHUFFLE (3, 2, 3, 2));
            const __m256 u6 = _mm256_shuffle_ps (t5, t7, _MM_SHUFFLE (1, 0, 1, 0));
            const __m256 u7 = _mm256_shuffle_ps (t5, t7, _MM_SHUFFLE (3, 2, 3, 2));
            r[0] = _mm256_permute2f128_ps (u0, u4, 0x20);
            r[1] = _mm256_permute2f128_ps (u1, u5, 0x20);
            r[2] = _mm256_permute2f128_ps (u2, u6, 0x20);
            r[3] = _mm256_permute2f128_ps (u3, u7, 0x20);
            r[4] = _mm256_permute2f128_ps (u0, u4, 0x31);
            r[5] = _mm256_permute2f128_ps (u1, u5, 0x31);
            r[6] = _mm256_permute2f128_ps (u2, u6, 0x31);
            r[7] = _mm256_permute2f128_ps (u3, u7, 0x31);
        }

        // Each constant eight times, as whole registers for the polynomials.
        template <size_t n>
        struct Broadcasts
        {
            alignas (32) float values[n][8];
        };

        template <size_t n>
        constexpr Broadcasts<n> broadcast (const float (&constants)[n]) noexcept
        {
            Broadcasts<n> b {};
            for (size_t i = 0; i < n; ++i)
                for (auto& v : b.values[i])
                    v = constants[i];
            return b;
        }

        inline constexpr auto tanhNumerator = broadcast (fx::tanhNumerator);
        inline constexpr auto tanhDenominator = broadcast (fx::tanhDenominator);
        inline constexpr auto tanhNearZero = broadcast (fx::tanhNearZero);

        // fx::fastTanh of eight values plus `add`, its polynomials by fused multiply-adds. Unless
        // `divide`, the quotient is formed from a reciprocal estimate and one Newton step, a few
        // float steps from the division's and several times cheaper. The sum is fused where
        // written and nowhere else, so that each form rounds the same in every block.
        template <bool divide>
        NALVO_WIDE_FMA_TARGET inline __m256 fastTanhPlus (__m256 x, __m256 add) noexcept
        {
            const __m256 limit = _mm256_castsi256_ps (_mm256_set1_epi32 ((int) fx::tanhLimitBits));
            if constexpr (divide)
            {
                const __m256 signBit = _mm256_set1_ps (-0.0f);
                x = _mm256_or_ps (_mm256_min_ps (_mm256_andnot_ps (signBit, x), limit), _mm256_and_ps (signBit, x));
            }
            else
            {
                // As the four-wide form: a minimum and a maximum.
                x = _mm256_min_ps (_mm256_max_ps (x, _mm256_xor_ps (limit, _mm256_set1_ps (-0.0f))), limit);
            }
            const __m256 x2 = _mm256_mul_ps (x, x);

            __m256 p = _mm256_load_ps (tanhNumerator.values[0]);
            for (size_t i = 1; i < std::size (fx::tanhNumerator); ++i)
                p = _mm256_fmadd_ps (p, x2, _mm256_load_ps (tanhNumerator.values[i]));

            __m256 q = _mm256_load_ps (tanhDenominator.values[0]);
            for (size_t i = 1; i < std::size (fx::tanhDenominator); ++i)
                q = _mm256_fmadd_ps (q, x2, _mm256_load_ps (tanhDenominator.values[i]));

            if constexpr (divide)
                return _mm256_add_ps (_mm256_div_ps (_mm256_mul_ps (x, p), q), add);

            const __m256 estimate = _mm256_rcp_ps (q);
            const __m256 reciprocal = _mm256_mul_ps (estimate, _mm256_fnmadd_ps (q, estimate, _mm256_set1_ps (2.0f)));
            return _mm256_fmadd_ps (_mm256_mul_ps (x, p), reciprocal, add);
        }

        // fx::fastTanhNearZero of eight values plus `add`, by fused multiply-adds.
        NALVO_WIDE_FMA_TARGET inline __m256 fastTanhNearZeroPlus (__m256 x, __m256 add) noexcept
        {
            const __m256 x2 = _mm256_mul_ps (x, x);
            __m256 p = _mm256_load_ps (tanhNearZero.values[0]);
            for (size_t i = 1; i < std::size (fx::tanhNearZero); ++i)
                p = _mm256_fmadd_ps (p, x2, _mm256_load_ps (tanhNearZero.values[i]));
            return _mm256_fmadd_ps (x, p, add);
        }

        // Which of a block's samples take fx::fastTanhNearZero in the saturation: those whose eight
        // values r[k] x g all lie below fx::tanhNearZeroLimit, as nearly all do.
        // The choice rests on the sample alone, so that its result does not depend on the block it
        // falls in; the largest magnitude times g is the largest product, as rounding keeps order.
        NALVO_WIDE_TARGET inline __m256 nearZero (const __m256 (&r)[8], __m256 g) noexcept
        {
            const __m256 signBit = _mm256_set1_ps (-0.0f);
            __m256 largest = _mm256_andnot_ps (signBit, r[0]);
            for (int k = 1; k < 8; ++k)
                largest = _mm256_max_ps (largest, _mm256_andnot_ps (signBit, r[k]));
            return _mm256_cmp_ps (_mm256_mul_ps (largest, g), _mm256_set1_ps (fx::tanhNearZeroLimit), _CMP_LT_OQ);
        }

        // The saturation's three forms, plus the diffused input, for a block whose samples all take
        // the polynomial, all the quotient, or each its own.
        struct Polynomial
        {
            NALVO_WIDE_FMA_TARGET __m256 operator() (__m256 x, __m256 add) const noexcept { return fastTanhNearZeroPlus (x, add); }
        };

        template <bool divide>
        struct Quotient
        {
            NALVO_WIDE_FMA_TARGET __m256 operator() (__m256 x, __m256 add) const noexcept { return fastTanhPlus<divide> (x, add); }
        };

        struct Either
        {
            __m256 near;
            NALVO_WIDE_FMA_TARGET __m256 operator() (__m256 x, __m256 add) const noexcept
            {
                return _mm256_blendv_ps (fastTanhPlus<false> (x, add), fastTanhNearZeroPlus (x, add), near);
            }
        };

        // Lanes 0 .. count - 1 set.
        NALVO_WIDE_TARGET inline __m256i firstLanes (int count) noexcept
        {
            return _mm256_cmpgt_epi32 (_mm256_set1_epi32 (count), _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7));
        }

        // y[j] = s[j] + fraction x (s[j + 1] - s[j]) for j = from .. to - 1. Not fused: a line
        // that settles within a run is read by the gliding loop, whose results these must equal.
        NALVO_WIDE_TARGET void readSettled (const float* s, float fraction, float* y, int from, int to) noexcept
        {
            const __m256 f = _mm256_set1_ps (fraction);
            int j = from;
            for (; j + 8 <= to; j += 8)
            {
                const __m256 s0 = _mm256_loadu_ps (s + j);
                _mm256_storeu_ps (y + j, _mm256_add_ps (s0, _mm256_mul_ps (f, _mm256_sub_ps (_mm256_loadu_ps (s + j + 1), s0))));
            }
            for (; j < to; ++j)
                y[j] = s[j] + fraction * (s[j + 1] - s[j]);
        }

        // Every line's glide from .. to - 1 at once, line k's delay at sample j to glide[k][j] (up
        // to seven samples past to as well): the same steps as each line's own, d + (target - d) x
        // step, unfused. A settled line's delay stays where it is.
        NALVO_WIDE_TARGET void glideDelays (const float (&delay)[8], const float (&target)[8], float step,
                                            GlideRows& glide, int from, int to) noexcept
        {
            __m256 d = _mm256_loadu_ps (delay);
            const __m256 t = _mm256_loadu_ps (target), s = _mm256_set1_ps (step);
            for (int j = from; j < to; j += 8)
            {
                __m256 r[8];
                for (auto& v : r)
                    v = d = _mm256_add_ps (d, _mm256_mul_ps (_mm256_sub_ps (t, d), s));
                transpose (r);
                for (int k = 0; k < 8; ++k)
                    _mm256_storeu_ps (glide[k] + j, r[k]);
            }
        }

        // A gliding line read at its delays d[j] for j = from .. to - 1, eight samples at a time,
        // with the whole and fractional parts and the wraps of the line's read one sample at a
        // time; position is where sample from is written. Returns where the samples it left begin.
        // The line must be longer than a run and eight samples, so that no position wraps twice.
        NALVO_WIDE_TARGET int readGliding (const float* samples, int length, int position, const float* d,
                                           float* y, int from, int to) noexcept
        {
            const __m256i iota = _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7);
            const __m256i lengths = _mm256_set1_epi32 (length), one = _mm256_set1_epi32 (1);
            int j = from;
            for (; j + 8 <= to; j += 8)
            {
                const __m256 dv = _mm256_loadu_ps (d + j);
                const __m256i whole = _mm256_cvttps_epi32 (dv);
                const __m256i rounded = _mm256_castps_si256 (_mm256_cmp_ps (_mm256_cvtepi32_ps (whole), dv, _CMP_LT_OQ));
                const __m256i back = _mm256_sub_epi32 (whole, rounded);   // one more where d has a fraction
                const __m256 fraction = _mm256_sub_ps (_mm256_cvtepi32_ps (back), dv);

                __m256i p = _mm256_add_epi32 (_mm256_set1_epi32 (position + (j - from)), iota);
                p = _mm256_sub_epi32 (p, _mm256_andnot_si256 (_mm256_cmpgt_epi32 (lengths, p), lengths));
                __m256i i0 = _mm256_sub_epi32 (p, back);
                i0 = _mm256_add_epi32 (i0, _mm256_and_si256 (_mm256_cmpgt_epi32 (_mm256_setzero_si256(), i0), lengths));
                __m256i i1 = _mm256_add_epi32 (i0, one);
                i1 = _mm256_andnot_si256 (_mm256_cmpeq_epi32 (i1, lengths), i1);

                const __m256 s0 = _mm256_i32gather_ps (samples, i0, 4), s1 = _mm256_i32gather_ps (samples, i1, 4);
                _mm256_storeu_ps (y + j, _mm256_add_ps (s0, _mm256_mul_ps (fraction, _mm256_sub_ps (s1, s0))));
            }
            return j;
        }

        NALVO_WIDE_TARGET __attribute__ ((flatten)) void readGlidingLines (float (&delay)[8], const float (&target)[8], float step,
                                                                          float* const (&line)[8], int length, int position,
                                                                          unsigned int lines, GlideRows& glide, LineRows& y,
                                                                          int from, int to) noexcept
        {
            nalvo::readGlidingLines (glideDelays, readGliding, delay, target, step, line, length, position, lines, glide, y, from, to);
        }

        // Diffusion: the Hadamard mix of eight samples at a time (the same operations as the
        // four-wide mix, so the same results).
        // intoLanes: the destination is the run's lanes, at the constant stride of maxRun.
        template <bool intoLanes = false>
        NALVO_WIDE_TARGET void mix (const float* written, const int (&offsets)[8], float* destination, std::ptrdiff_t stride,
                                     const float (&scale)[8][8], int n) noexcept
        {
            if constexpr (intoLanes)
                stride = maxRun;

            // The pointers in registers: sixteen of them would be reloaded for every block.
            const float* s[8];
            for (int i = 0; i < 8; ++i)
                s[i] = written + offsets[i];

            const auto bf = [] (__m256& a, __m256& b) NALVO_WIDE_TARGET {
                const __m256 sum = _mm256_add_ps (a, b);
                b = _mm256_sub_ps (a, b);
                a = sum;
            };
            const auto block = [&] (__m256 (&v)[8]) NALVO_WIDE_TARGET {
                bf (v[0], v[1]); bf (v[2], v[3]); bf (v[4], v[5]); bf (v[6], v[7]);
                bf (v[0], v[2]); bf (v[1], v[3]); bf (v[4], v[6]); bf (v[5], v[7]);
                bf (v[0], v[4]); bf (v[1], v[5]); bf (v[2], v[6]); bf (v[3], v[7]);
                for (int i = 0; i < 8; ++i)
                    v[i] = _mm256_mul_ps (v[i], _mm256_load_ps (scale[i]));
            };

            int j = 0;
            for (; j + 8 <= n; j += 8)
            {
                // Stored at constant offsets, the lanes leave the sources one index: left to
                // itself, the compiler steps eight pointers instead.
                if constexpr (intoLanes)
                    asm ("" : "+r" (j));
                __m256 v[8];
                for (int i = 0; i < 8; ++i)
                    v[i] = _mm256_loadu_ps (s[i] + j);
                block (v);
                for (int i = 0; i < 8; ++i)
                    _mm256_storeu_ps (destination + i * stride + j, v[i]);
            }

            if (j < n)
            {
                const __m256i lanes = firstLanes (n - j);
                __m256 v[8];
                for (int i = 0; i < 8; ++i)
                    v[i] = _mm256_maskload_ps (s[i] + j, lanes);
                block (v);
                for (int i = 0; i < 8; ++i)
                    _mm256_maskstore_ps (destination + i * stride + j, lanes, v[i]);
            }
        }

        // The stages' mixes of a run in one call, each into the next stage's lines and the last
        // into the lanes at destination: one set-up for the four instead of a call through each.
        NALVO_WIDE_TARGET __attribute__ ((flatten)) void diffuse (DiffusionStage (&stages)[4], float* destination, int n) noexcept
        {
            for (int k = 0; k < 4; ++k)
            {
                const float* const written = stages[k].advance (n);
                if (k + 1 < 4)
                    mix (written, stages[k].readOffsets, stages[k + 1].writePosition (n), stages[k + 1].length, stages[k].scales, n);
                else
                    mix<true> (written, stages[k].readOffsets, destination, DiffusionStage::maxRun, stages[k].scales, n);
            }
        }

        // The spread of samples from .. from + n - 1 into out[k][j - from], eight at a time, as
        // the four-wide spread forms it; returns where the samples it left begin.
        NALVO_WIDE_TARGET int spread (const float* inL, const float* inR, float* const (&out)[8], int lanes, int from, int n) noexcept
        {
            const __m256 h = _mm256_set1_ps (spreadGain);
            const __m256 signBit = _mm256_set1_ps (-0.0f);
            int j = from;

            for (; j + 8 <= from + n; j += 8)
            {
                const __m256 l = _mm256_mul_ps (h, _mm256_loadu_ps (inL + j));
                __m256 v[4];

                if (inR != nullptr)
                {
                    const __m256 r = _mm256_mul_ps (h, _mm256_loadu_ps (inR + j));
                    v[0] = _mm256_add_ps (l, r);
                    v[1] = _mm256_sub_ps (r, l);
                    v[2] = _mm256_sub_ps (l, r);
                    v[3] = _mm256_xor_ps (v[0], signBit);
                }
                else
                {
                    v[0] = v[2] = l;
                    v[1] = v[3] = _mm256_xor_ps (l, signBit);
                }

                for (int k = 0; k < 4; ++k)
                    _mm256_storeu_ps (out[k] + (j - from), v[k]);
                if (lanes > 4)
                    for (int k = 4; k < 8; ++k)
                        _mm256_storeu_ps (out[k] + (j - from), v[k & 3]);
            }

            return j;
        }

        struct Damping
        {
            float a, b;
            float* lowState;
            float* highOut;
            float* highIn;
        };

        // The lines of a run whose delays have settled, read where they are stored: line k's
        // outputs are s[j] + fraction x (s[j + 1] - s[j]) from s = source[k].
        struct SettledReads
        {
            const float* source[8];
            float fraction[8];
        };

        // The reads of all eight lines at once where every one has settled (its glide no longer
        // moves it) and none wraps within the n samples from `position` (the write position of the
        // run's first sample); the same whole and fractional parts as the lines' reads one by one.
        // Returns false, leaving the reads to those, where a line has not settled or wraps.
        NALVO_WIDE_TARGET bool readsIfSettled (const float (&delay)[8], const float (&target)[8], float step,
                                               float* const (&line)[8], int position, int from, int n, int length,
                                               SettledReads& reads) noexcept
        {
            const __m256 d = _mm256_loadu_ps (delay);
            const __m256 next = _mm256_add_ps (d, _mm256_mul_ps (_mm256_sub_ps (_mm256_loadu_ps (target), d), _mm256_set1_ps (step)));
            if (_mm256_movemask_ps (_mm256_cmp_ps (next, d, _CMP_NEQ_UQ)) != 0)
                return false;

            const __m256i whole = _mm256_cvttps_epi32 (d);
            const __m256i rounded = _mm256_castps_si256 (_mm256_cmp_ps (_mm256_cvtepi32_ps (whole), d, _CMP_LT_OQ));
            const __m256i back = _mm256_sub_epi32 (whole, rounded);   // one more where d has a fraction
            const __m256 fraction = _mm256_sub_ps (_mm256_cvtepi32_ps (back), d);
            __m256i i0 = _mm256_sub_epi32 (_mm256_set1_epi32 (position), back);
            i0 = _mm256_add_epi32 (i0, _mm256_and_si256 (_mm256_cmpgt_epi32 (_mm256_setzero_si256(), i0), _mm256_set1_epi32 (length)));

            const __m256i inside = _mm256_cmpgt_epi32 (_mm256_set1_epi32 (length), _mm256_add_epi32 (i0, _mm256_set1_epi32 (n)));
            if (_mm256_movemask_ps (_mm256_castsi256_ps (inside)) != 0xff)
                return false;

            alignas (32) int starts[8];
            _mm256_store_si256 (reinterpret_cast<__m256i*> (starts), i0);
            _mm256_storeu_ps (reads.fraction, fraction);
            for (int k = 0; k < 8; ++k)
                reads.source[k] = line[k] + starts[k] - from;
            return true;
        }

        // What one block of the network needs, the pointers by value so that each is one load.
        struct NetworkRun
        {
            const float (&y)[8][maxRun];
            SettledReads reads;
            const float (&diffused)[8][maxRun];
            const float* gain;
            float* dst[8];
            float* outL;
            float* outR;
            float* probe;
            int from;
        };

        // One block of up to eight samples from j (count of them): its line outputs, the left and
        // right outputs, the Householder mix less each line, the damping (the one-poles as fused
        // steps, each sample's eight lines at once), the saturation at the loop gain and the
        // diffused input added; the results go to dst[k][j - from], the finiteness probe (the sum
        // of everything written and damped) to probe[j], and the non-finite lanes of it and the
        // outputs into `broken`. A short block's loads and stores are masked; full ones use plain
        // moves, as masked stores are slow on some CPUs.
        template <bool divide, bool readLines, bool highPass, bool full>
        NALVO_WIDE_FMA_TARGET inline void networkBlock (const NetworkRun& run, int j, int count, __m256 a, __m256 keep, __m256 b,
                                                        __m256& low, __m256& out, __m256& in, __m256& broken) noexcept
        {
            const __m256i lanes = firstLanes (full ? 8 : count);
            const auto load = [lanes] (const float* p) NALVO_WIDE_TARGET {
                return full ? _mm256_loadu_ps (p) : _mm256_maskload_ps (p, lanes);
            };
            const auto store = [lanes] (float* p, __m256 v) NALVO_WIDE_TARGET {
                if (full)
                    _mm256_storeu_ps (p, v);
                else
                    _mm256_maskstore_ps (p, lanes, v);
            };

            __m256 r[8];
            for (int k = 0; k < 8; ++k)
            {
                if constexpr (readLines)
                {
                    // Not fused, and kept apart from the sum so that the compiler cannot fuse
                    // them: a line that settles within a run is read by the gliding loop, whose
                    // results these must equal.
                    const float* s = run.reads.source[k] + j;
                    const __m256 s0 = load (s);
                    __m256 step = _mm256_mul_ps (_mm256_set1_ps (run.reads.fraction[k]), _mm256_sub_ps (load (s + 1), s0));
                    asm ("" : "+x" (step));
                    r[k] = _mm256_add_ps (s0, step);
                }
                else
                {
                    r[k] = load (run.y[k] + j);
                }
            }

            const __m256 sum = _mm256_add_ps (_mm256_add_ps (_mm256_add_ps (r[0], r[4]), _mm256_add_ps (r[1], r[5])),
                                              _mm256_add_ps (_mm256_add_ps (r[2], r[6]), _mm256_add_ps (r[3], r[7])));
            const __m256 householder = _mm256_mul_ps (sum, _mm256_set1_ps (0.25f));
            const __m256 outputGain = _mm256_set1_ps (0.28f);
            const __m256 left = _mm256_mul_ps (_mm256_sub_ps (_mm256_add_ps (_mm256_sub_ps (r[0], r[2]), r[4]), r[6]), outputGain);
            const __m256 right = _mm256_mul_ps (_mm256_sub_ps (_mm256_add_ps (_mm256_sub_ps (r[1], r[3]), r[5]), r[7]), outputGain);
            store (run.outL + j, left);
            store (run.outR + j, right);

            for (int k = 0; k < 8; ++k)
                r[k] = _mm256_sub_ps (householder, r[k]);
            transpose (r);   // r[m]: the eight lines of sample j + m

            for (int m = 0; m < (full ? 8 : count); ++m)
            {
                low = _mm256_fmadd_ps (low, keep, _mm256_mul_ps (r[m], a));
                if constexpr (highPass)
                {
                    out = _mm256_fmadd_ps (out, b, _mm256_mul_ps (_mm256_sub_ps (low, in), b));
                    r[m] = out;
                }
                else
                {
                    r[m] = low;
                }
                in = low;
            }
            transpose (r);   // back to r[k]: line k of the eight samples

            const __m256 g = load (run.gain + j);
            const std::ptrdiff_t written = j - run.from;
            const auto finish = [&] (auto saturate) NALVO_WIDE_FMA_TARGET {
                __m256 total = _mm256_setzero_ps();
                for (int k = 0; k < 8; ++k)
                {
                    const __m256 w = saturate (_mm256_mul_ps (r[k], g), load (run.diffused[k] + j));
                    store (run.dst[k] + written, w);
                    total = _mm256_add_ps (total, _mm256_add_ps (r[k], w));
                }
                return total;
            };

            __m256 total;
            const __m256 near = divide ? _mm256_setzero_ps() : nearZero (r, g);
            const int nearLanes = _mm256_movemask_ps (near);
            if (nearLanes == 0xff)
                total = finish (Polynomial {});
            else if (nearLanes == 0)
                total = finish (Quotient<divide> {});
            else
                total = finish (Either { near });
            store (run.probe + j, total);

            // x - x is NaN exactly for an infinite or NaN x; the masked lanes of a short block are 0.
            const __m256 check = _mm256_add_ps (_mm256_add_ps (total, left), right);
            broken = _mm256_or_ps (broken, _mm256_sub_ps (check, check));
        }

        // The network over samples from .. to - 1; returns whether a value in it is not finite.
        template <bool divide, bool readLines, bool highPass>
        NALVO_WIDE_FMA_TARGET bool network (const NetworkRun& shared, int to, const Damping& damping) noexcept
        {
            // A copy of its own: the stores may alias what a reference points to, so every
            // pointer would be loaded again after each.
            const NetworkRun run = shared;
            const __m256 a = _mm256_set1_ps (damping.a), keep = _mm256_set1_ps (1.0f - damping.a);
            const __m256 b = _mm256_set1_ps (damping.b);
            __m256 low = _mm256_loadu_ps (damping.lowState), out = _mm256_loadu_ps (damping.highOut);
            __m256 in = _mm256_loadu_ps (damping.highIn);
            __m256 broken = _mm256_setzero_ps();

            int j = run.from;
            for (; j + 8 <= to; j += 8)
                networkBlock<divide, readLines, highPass, true> (run, j, 8, a, keep, b, low, out, in, broken);
            if (j < to)
                networkBlock<divide, readLines, highPass, false> (run, j, to - j, a, keep, b, low, out, in, broken);

            _mm256_storeu_ps (damping.lowState, low);
            _mm256_storeu_ps (damping.highOut, out);
            _mm256_storeu_ps (damping.highIn, in);
            return _mm256_movemask_ps (_mm256_cmp_ps (broken, broken, _CMP_UNORD_Q)) != 0;
        }

        template <bool divide>
        NALVO_WIDE_FMA_TARGET bool network (const NetworkRun& run, int to, const Damping& damping, bool readLines) noexcept
        {
            const bool highPass = damping.b > 1.0e-4f;
            if (readLines)
                return highPass ? network<divide, true, true> (run, to, damping) : network<divide, true, false> (run, to, damping);
            return highPass ? network<divide, false, true> (run, to, damping) : network<divide, false, false> (run, to, damping);
        }
    }
#endif
}

//==============================================================================
void DiffusionStage::prepare (double sampleRate, float longestMs, unsigned int seed, bool paired)
{
    storedLines = paired ? numLines / 2 : numLines;

    const int range = std::max (1, static_cast<int> (longestMs * 0.001f * static_cast<float> (sampleRate)));

    for (int i = 0; i < numLines; ++i)
    {
        const int lo = (i * range) / numLines;
        const int hi = ((i + 1) * range) / numLines;
        const int width = std::max (1, hi - lo);
        const unsigned int y = (seed + static_cast<unsigned int> (i)) * 1103515245u;
        const float jitter = mixToUnit (y + 12345u);

        lengths[i] = std::max (1, lo + static_cast<int> (jitter * static_cast<float> (width)));
        reaches[i] = reach (lengths[i]);
        polarity[i] = mixToUnit (y - 1317612851u) > 0.5f ? 1.0f : -1.0f;
        scale[i] = polarity[i] * hadamardGain;
        std::fill (std::begin (scales[i]), std::end (scales[i]), scale[i]);
    }

    // Room for many runs after the longest reach, so that the moves to the start come rarely.
    longestReach = std::max (0, *std::max_element (std::begin (reaches), std::end (reaches)));
    length = longestReach + std::max (minimumRoom, 4 * longestReach);
    lines.assign (static_cast<size_t> (storedLines * length), 0.0f);
    writeIndex = longestReach;

    for (int i = 0; i < numLines; ++i)
    {
        writeOffsets[i] = (i % storedLines) * length;
        readOffsets[i] = writeOffsets[i] - reaches[i];
    }
}

void DiffusionStage::clear()
{
    std::fill (lines.begin(), lines.end(), 0.0f);
    writeIndex = longestReach;
}

void DiffusionStage::process (Lanes& lanes, int from, int n) noexcept
{
    if (! isPrepared())
    {
        // Not prepared: the lines hold nothing.
        for (int i = 0; i < numLines; ++i)
            std::fill (lanes[i] + from, lanes[i] + from + n, 0.0f);
        return;
    }

    float* run[numLines];
    writePositions (n, run);
    for (int i = 0; i < storedLines; ++i)
        std::copy (lanes[i] + from, lanes[i] + from + n, run[i]);
    mix (advance (n), lanes[0] + from, maxRun, n);
}

void DiffusionStage::moveReachToStart() noexcept
{
    // What the reads still reach moves to the start.
    float* const base = lines.data();
    for (int i = 0; i < storedLines; ++i)
        std::copy (base + i * length + writeIndex - longestReach, base + i * length + writeIndex, base + i * length);
    writeIndex = longestReach;
}

void DiffusionStage::writePositions (int n, float* (&run)[numLines]) noexcept
{
    float* const written = writePosition (n);
    for (int i = 0; i < numLines; ++i)
        run[i] = written + writeOffsets[i];
}

void DiffusionStage::mix (const float* written, float* destination, std::ptrdiff_t stride, int n) const noexcept
{
    // Hadamard mix: butterflies on pairs at distance 1, 2 and 4, then the polarities and the
    // butterflies' gain; each sample on its own, so four (or eight) samples at a time. Line i's
    // delayed run, its reach before what was written, is one stretch from written + readOffsets[i].
#if NALVO_SPACE_WIDE
    if (wide)
    {
        avx2::mix (written, readOffsets, destination, stride, scales, n);
        return;
    }
#endif
    const float* src[numLines];
    for (int i = 0; i < numLines; ++i)
        src[i] = written + readOffsets[i];

    int j = 0;
#if NALVO_SPACE_SSE
    const auto bf = [] (__m128& a, __m128& b) noexcept {
        const __m128 sum = _mm_add_ps (a, b);
        b = _mm_sub_ps (a, b);
        a = sum;
    };

    for (; j + 4 <= n; j += 4)
    {
        __m128 v[numLines];

        for (int i = 0; i < numLines; ++i)
            v[i] = _mm_loadu_ps (src[i] + j);

        bf (v[0], v[1]); bf (v[2], v[3]); bf (v[4], v[5]); bf (v[6], v[7]);
        bf (v[0], v[2]); bf (v[1], v[3]); bf (v[4], v[6]); bf (v[5], v[7]);
        bf (v[0], v[4]); bf (v[1], v[5]); bf (v[2], v[6]); bf (v[3], v[7]);

        for (int i = 0; i < numLines; ++i)
            _mm_storeu_ps (destination + i * stride + j, _mm_mul_ps (v[i], _mm_load_ps (scales[i])));
    }
#endif
    for (; j < n; ++j)
    {
        float v[numLines];

        for (int i = 0; i < numLines; ++i)
            v[i] = src[i][j];

        butterfly (v[0], v[1]); butterfly (v[2], v[3]); butterfly (v[4], v[5]); butterfly (v[6], v[7]);
        butterfly (v[0], v[2]); butterfly (v[1], v[3]); butterfly (v[4], v[6]); butterfly (v[5], v[7]);
        butterfly (v[0], v[4]); butterfly (v[1], v[5]); butterfly (v[2], v[6]); butterfly (v[3], v[7]);

        for (int i = 0; i < numLines; ++i)
            destination[i * stride + j] = v[i] * scale[i];
    }
}

//==============================================================================
float SpaceUnit::loopGainForSize (float newSize) noexcept
{
    const float p = limitedSize (newSize);
    const float decaySeconds = 3.0f * std::pow (11.666667f, p);
    return std::pow (10.0f, baseLengthMs (p) * meanLineRatio * 0.001f * -3.0f / decaySeconds);
}

double SpaceUnit::tailForSize (float newSize) noexcept
{
    const float p = limitedSize (newSize);
    const double longestLoop = static_cast<double> (baseLengthMs (p)) * 2.456 * 0.001;
    return domain::feedbackTailTime (longestLoop + 0.1, loopGainForSize (p)) + diffusionSeconds;
}

void SpaceUnit::prepare (double newSampleRate)
{
    sampleRate = fx::safeSampleRate (newSampleRate);

    const int rampSamples = static_cast<int> (std::floor (fx::smoothingSeconds * sampleRate));
    duck.reset (rampSamples);
    appliedMix.reset (rampSamples);
    follower.attack = std::exp (-1.0 / (0.005 * sampleRate));
    follower.release = std::exp (-1.0 / (0.25 * sampleRate));

    float longestMs = 42.0f;

    for (int k = 0; k < numStages; ++k)
    {
        // The spread gives lanes i and i + 4 the same samples: the first stage stores them once.
        diffusers[k].prepare (sampleRate, longestMs, 1000u + 97u * static_cast<unsigned int> (k), k == 0);
        longestMs *= 0.55f;
    }

    const int fdnLength = std::max (1, static_cast<int> (sampleRate * fdnLineSeconds));

    for (int k = 0; k < numLines; ++k)
    {
        fdnLines[k].resize (fdnLength);
        network.line[k] = fdnLines[k].data();
    }
    network.length = fdnLines[0].size();

    network.step = static_cast<float> (1.0 - std::exp (-1.0 / (0.07 * sampleRate)));

    // The next settings compute the damping, the loop gain and the line targets afresh.
    darkening = thinning = std::numeric_limits<float>::quiet_NaN();
    targetSize = std::numeric_limits<float>::quiet_NaN();
    updateLineTargets();
    std::copy (std::begin (network.delayTarget), std::end (network.delayTarget), std::begin (network.delay));
    network.loopGain = network.loopGainTarget;
    network.updateShortest();

    clear();
}

void SpaceUnit::useWideKernels (bool shouldUse) noexcept
{
    wide = shouldUse && NALVO_SPACE_WIDE && cpuRunsAvx2Fma();
    for (auto& stage : diffusers)
        stage.wide = wide;
}

void SpaceUnit::clearNetwork() noexcept
{
    for (auto& stage : diffusers)
        stage.clear();

    for (auto& line : fdnLines)
        line.clear();
    network.writeIndex = 0;

    std::fill (std::begin (network.lowState), std::end (network.lowState), 0.0f);
    std::fill (std::begin (network.highOut), std::end (network.highOut), 0.0f);
    std::fill (std::begin (network.highIn), std::end (network.highIn), 0.0f);
}

void SpaceUnit::clear()
{
    clearNetwork();
    duck.setCurrentAndTargetValue (duck.getTargetValue());
    appliedMix.setCurrentAndTargetValue (appliedMix.getTargetValue());
    follower.hold();
    tailSeconds = 0.0;
    tailLongest = -1.0f;
}

void SpaceUnit::setParameters (bool isEnabled, float newSize, float newColour, float newMix, float newDuck) noexcept
{
    // A NaN or infinite value keeps the previous setting instead of reaching the loop.
    enabled = isEnabled;

    if (std::isfinite (newSize))
        size = std::clamp (newSize, 0.0f, 1.0f);
    if (std::isfinite (newColour))
        colour = std::clamp (newColour, -1.0f, 1.0f);
    if (std::isfinite (newMix))
        mix = std::clamp (newMix, 0.0f, 1.0f);
    if (std::isfinite (newDuck))
        duck.setTargetValue (std::clamp (newDuck, 0.0f, 1.0f));

    // Called for every chunk: what did not change is not computed again.
    // Colour below 0 moves only the low-pass, above 0 only the high-pass: one exp per change.
    const float newDarkening = std::clamp (-colour, 0.0f, 1.0f), newThinning = std::clamp (colour, 0.0f, 1.0f);
    if (newDarkening != darkening)
    {
        network.lowCoefficient = onePoleLowPassCoefficient (18000.0f - 16850.0f * newDarkening, static_cast<float> (sampleRate));
        darkening = newDarkening;
    }
    if (newThinning != thinning)
    {
        network.highCoefficient = onePoleHighPassCoefficient (20.0f + 930.0f * newThinning, static_cast<float> (sampleRate));
        thinning = newThinning;
    }

    if (size != targetSize)
    {
        targetSize = size;
        network.loopGainTarget = loopGainForSize (size);
        updateLineTargets();   // marks the network moved
    }

    appliedMix.setTargetValue (enabled ? mix : 0.0f);
    updateTail();
}

void SpaceUnit::updateLineTargets() noexcept
{
    const float base = baseLengthMs (size);
    const auto rate = static_cast<float> (sampleRate);

    for (int k = 0; k < numLines; ++k)
    {
        const float target = base * lineRatios[k] * 0.001f * rate;
        const int longest = std::max (1, fdnLines[k].size() - 2);
        network.delayTarget[k] = target < 1.0f ? 1.0f : std::min (target, static_cast<float> (longest));
    }
    network.moved = true;
    network.updateShortest();
}

void SpaceUnit::updateTail() noexcept
{
    // Only a glide or a new size moves what the tail is computed from (clear() asks afresh).
    if (! enabled || mix <= activeMix || (! network.moved && tailLongest >= 0.0f))
        return;
    network.moved = false;

    float longest = 0.0f;

    for (int k = 0; k < numLines; ++k)
        longest = std::max ({ longest, network.delay[k], network.delayTarget[k] });

    const float loopGain = std::max (network.loopGain, network.loopGainTarget);

    if (longest == tailLongest && loopGain == tailFeedback)
        return;

    tailLongest = longest;
    tailFeedback = loopGain;
    tailSeconds = domain::feedbackTailTime (longest / sampleRate + 0.1, loopGain) + diffusionSeconds;
}

void SpaceUnit::spreadAndDiffuse (const float* inL, const float* inR, int from, int n, DiffusionStage::Lanes& lanes) noexcept
{
    // The spread goes straight into the first stage's lines and each stage's mix into the next
    // one's, the last into the lanes; out[k][j] is where sample from + j of lane k goes.
    const bool fused = std::all_of (std::begin (diffusers), std::end (diffusers),
                                    [] (const DiffusionStage& stage) { return stage.isPrepared(); });
    float* out[numLines];

    if (fused)
        diffusers[0].writePositions (n, out);
    else
        for (int k = 0; k < numLines; ++k)
            out[k] = lanes[k] + from;
    // Lanes 4 .. 7 repeat 0 .. 3; where the first stage stores them once, once is written.
    const int spreadLanes = fused ? diffusers[0].storedLines : numLines;

    // v[k] = +-h x inL (+ for even k), plus +-h x inR (+ for k = 0, 1, 4, 5) with two channels.
    int j0 = from;
#if NALVO_SPACE_WIDE
    if (wide)
        j0 = avx2::spread (inL, inR, out, spreadLanes, from, n);
#endif
#if NALVO_SPACE_SSE
    // -h x a is -(h x a) and a + -b is a - b to the bit, so each product is formed once and
    // the four sign patterns are sums and differences of the two.
    const __m128 h = _mm_set1_ps (spreadGain);
    const __m128 signBit = _mm_set1_ps (-0.0f);

    for (; j0 + 4 <= from + n; j0 += 4)
    {
        const __m128 l = _mm_mul_ps (h, _mm_loadu_ps (inL + j0));
        __m128 v[4];

        if (inR != nullptr)
        {
            const __m128 r = _mm_mul_ps (h, _mm_loadu_ps (inR + j0));
            v[0] = _mm_add_ps (l, r);
            v[1] = _mm_sub_ps (r, l);
            v[2] = _mm_sub_ps (l, r);
            v[3] = _mm_xor_ps (v[0], signBit);
        }
        else
        {
            v[0] = v[2] = l;
            v[1] = v[3] = _mm_xor_ps (l, signBit);
        }

        for (int k = 0; k < 4; ++k)
            _mm_storeu_ps (out[k] + (j0 - from), v[k]);
        if (spreadLanes > 4)
            for (int k = 4; k < numLines; ++k)
                _mm_storeu_ps (out[k] + (j0 - from), v[k & 3]);
    }
#endif
    const int rest = from + n - j0;

    for (int k = 0; k < spreadLanes && rest > 0; ++k)
    {
        const float gain = (k & 1) == 0 ? spreadGain : -spreadGain;
        for (int j = j0; j < j0 + rest; ++j)
            out[k][j - from] = gain * inL[j];
    }

    if (inR != nullptr && rest > 0)
    {
        for (int k = 0; k < spreadLanes; ++k)
        {
            const float gain = (k & 2) == 0 ? spreadGain : -spreadGain;
            for (int j = j0; j < j0 + rest; ++j)
                out[k][j - from] += gain * inR[j];
        }
    }

    if (! fused)
    {
        for (auto& stage : diffusers)
            stage.process (lanes, from, n);
        return;
    }

#if NALVO_SPACE_WIDE
    if (wide)
    {
        avx2::diffuse (diffusers, lanes[0] + from, n);
        return;
    }
#endif
    for (int s = 0; s < numStages; ++s)
    {
        const float* const written = diffusers[s].advance (n);

        if (s + 1 < numStages)
            diffusers[s].mix (written, diffusers[s + 1].writePosition (n), diffusers[s + 1].length, n);
        else
            diffusers[s].mix (written, lanes[0] + from, DiffusionStage::maxRun, n);
    }
}

void SpaceUnit::processUnprepared (float* left, float* right, int numSamples) noexcept
{
    // Without lines there is no reverb, only the dry part of the mix.
    for (int i = 0; i < numSamples; ++i)
    {
        duck.getNextValue();
        const float dry = std::cos (appliedMix.getNextValue() * halfPi);
        const float inL = fx::finiteOr (left[i], 0.0f);
        const float inR = right != nullptr ? fx::finiteOr (right[i], 0.0f) : inL;
        const float level = std::max (std::abs (inL), std::abs (inR));
        const double f = follower.last;
        follower.beforeLast = f;
        follower.last = level + (f - level) * (level > f ? follower.attack : follower.release);
        follower.lastLevel = level;
        left[i] = inL * dry;
        if (right != nullptr)
            right[i] = inR * dry;
    }
}

//==============================================================================

int SpaceUnit::runNetwork (Network& net, const DiffusionStage::Lanes& diffused, int from, int n,
                           float* outL, float* outR) noexcept
{
    // No sample of the run reads what the run writes (n is below the shortest delay), so each
    // step of the loop can run over the whole run at once.
    const int to = from + n;
    const int length = net.length;

    if (net.loopGain + (net.loopGainTarget - net.loopGain) * net.step == net.loopGain)
    {
        // Settled: the glide no longer moves it.
        std::fill (net.gain + from, net.gain + to, net.loopGain);
    }
    else
    {
        for (int j = from; j < to; ++j)
        {
            net.loopGain += (net.loopGainTarget - net.loopGain) * net.step;
            net.gain[j] = net.loopGain;
        }
        net.moved = true;
    }

    // DelayLine::read without its checks: the same whole and fractional parts, so the same
    // result. Every delay lies within 1 .. size - 2 already: the targets do, and a glide
    // never overshoots its target. A settled line that does not wrap is read by the eight-lane
    // network itself where it stands; the others are read into y first.
#if NALVO_SPACE_WIDE
    avx2::SettledReads reads;
    const bool allSettled = wide && avx2::readsIfSettled (net.delay, net.delayTarget, net.step, net.line,
                                                          net.writeIndex, from, n, length, reads);
#else
    constexpr bool allSettled = false;
#endif
    bool readByNetwork = wide;
    [[maybe_unused]] unsigned int gliding = 0;
    // Where sample from of every line is written.
    const int position = net.writeIndex - (net.writeIndex >= length ? length : 0);

    for (int k = 0; k < numLines && ! allSettled; ++k)
    {
        const float* samples = net.line[k];
        float* y = net.y[k];

        if (net.delay[k] + (net.delayTarget[k] - net.delay[k]) * net.step == net.delay[k])
        {
            // Settled (the glide no longer moves it, whether or not it reached its target):
            // one fraction, consecutive positions.
            const float d = net.delay[k];
            const int whole = static_cast<int> (d);
            const int back = whole + (static_cast<float> (whole) < d ? 1 : 0);
            const float fraction = static_cast<float> (back) - d;
            int i0 = net.writeIndex - back;
            i0 += i0 < 0 ? length : 0;

            if (i0 + n < length)
            {
                const float* s = samples + i0 - from;
#if NALVO_SPACE_WIDE
                reads.source[k] = s;
                reads.fraction[k] = fraction;
                if (wide)
                    continue;
#endif
                for (int j = from; j < to; ++j)
                    y[j] = s[j] + fraction * (s[j + 1] - s[j]);
            }
            else
            {
                readByNetwork = false;
#if NALVO_SPACE_WIDE
                reads.source[k] = nullptr;
#endif
                for (int j = from; j < to; ++j, i0 = i0 + 1 == length ? 0 : i0 + 1)
                {
                    const int i1 = i0 + 1 == length ? 0 : i0 + 1;
                    y[j] = samples[i0] + fraction * (samples[i1] - samples[i0]);
                }
            }
        }
        else
        {
            readByNetwork = false;
            net.moved = true;
#if NALVO_SPACE_WIDE
            reads.source[k] = nullptr;
#endif
#if NALVO_SPACE_SSE
            // All gliding lines at once, after this loop.
            if (length > Network::run + 8)
            {
                gliding |= 1u << k;
                continue;
            }
#endif
            net.delay[k] = readGlidingOneByOne (samples, length, position, net.delay[k], net.delayTarget[k], net.step, y, from, to);
        }
    }

#if NALVO_SPACE_SSE
    if (gliding != 0)
    {
 #if NALVO_SPACE_WIDE
        if (wide)
            avx2::readGlidingLines (net.delay, net.delayTarget, net.step, net.line, length, position, gliding, glides, net.y, from, to);
        else
 #endif
            readGlidingLines (glideDelaysFour, readGlidingFour, net.delay, net.delayTarget, net.step, net.line, length, position,
                              gliding, glides, net.y, from, to);
    }
#endif

#if NALVO_SPACE_WIDE
    // Not every line can be read by the network: the settled ones left to it go into y as well.
    if (wide && ! readByNetwork)
        for (int k = 0; k < numLines; ++k)
            if (reads.source[k] != nullptr)
                avx2::readSettled (reads.source[k], reads.fraction[k], net.y[k], from, to);
#endif

    // A run that does not wrap is written into the lines straight away (a broken run empties
    // them all anyway); one that wraps goes through the writes. dst[k][j - from] is sample j of
    // line k.
    const bool direct = net.writeIndex + n <= length;
    float* dst[numLines];
    for (int k = 0; k < numLines; ++k)
        dst[k] = direct ? net.line[k] + net.writeIndex : net.writes[k] + from;

    // The damping state is stepped in place: a broken run empties it anyway.
    float* const lowState = net.lowState;
    float* const highOut = net.highOut;
    float* const highIn = net.highIn;

    bool broken = false;
#if NALVO_SPACE_WIDE
    if (wide)
    {
        const avx2::Damping damping { net.lowCoefficient, net.highCoefficient, lowState, highOut, highIn };
        const avx2::NetworkRun networkRun { net.y, reads, diffused, net.gain, { dst[0], dst[1], dst[2], dst[3], dst[4], dst[5], dst[6], dst[7] },
                                            outL, outR, net.probe, from };
        broken = reference ? avx2::network<true> (networkRun, to, damping, readByNetwork)
                           : avx2::network<false> (networkRun, to, damping, readByNetwork);
    }
    else
#endif
    {
        broken = reference ? runNetworkTail<true> (net, diffused, from, to, lowState, highOut, highIn, dst, outL, outR)
                           : runNetworkTail<false> (net, diffused, from, to, lowState, highOut, highIn, dst, outL, outR);
    }

    // Only inputs near the float limit can overflow the network: the first sample that does
    // is reported before anything of the run is kept.
    if (broken)
        for (int j = from; j < to; ++j)
            if (fx::isNonFinite (net.probe[j] + outL[j] + outR[j]))
                return j;

    for (int k = 0; k < numLines && net.writeIndex + n > length; ++k)
    {
        const int first = length - net.writeIndex;
        std::copy (net.writes[k] + from, net.writes[k] + from + first, net.line[k] + net.writeIndex);
        std::copy (net.writes[k] + from + first, net.writes[k] + to, net.line[k]);
    }

    net.writeIndex += n;
    net.writeIndex -= net.writeIndex >= length ? length : 0;
    if (net.moved)
        net.updateShortest();
    return -1;
}

template <bool divide>
bool SpaceUnit::runNetworkTail (Network& net, const DiffusionStage::Lanes& diffused, int from, int to,
                                float* lowState, float* highOut, float* highIn, float* const (&dst)[numLines],
                                float* outL, float* outR) noexcept
{
    // Whole blocks of four in one pass, the rest in passes over the run.
    int first = from;
    bool broken = false;
#if NALVO_SPACE_SSE && NALVO_FX_SSE2
    const FourWideRun run { net.y, diffused, net.gain, dst, outL, outR, net.probe, from };
    const float a = net.lowCoefficient, b = net.highCoefficient;
    __m128 nonFinite = _mm_setzero_ps();
    first = b > 1.0e-4f ? networkBlocks<divide, true> (run, to, a, b, lowState, highOut, highIn, nonFinite)
                        : networkBlocks<divide, false> (run, to, a, b, lowState, highOut, highIn, nonFinite);
    broken = _mm_movemask_ps (_mm_cmpunord_ps (nonFinite, nonFinite)) != 0;
#endif

    for (int j = first; j < to; ++j)
    {
        const float sum = ((net.y[0][j] + net.y[4][j]) + (net.y[1][j] + net.y[5][j]))
                        + ((net.y[2][j] + net.y[6][j]) + (net.y[3][j] + net.y[7][j]));
        net.householder[j] = sum * 2.0f * 0.125f;
        outL[j] = (net.y[0][j] - net.y[2][j] + net.y[4][j] - net.y[6][j]) * outputGain;
        outR[j] = (net.y[1][j] - net.y[3][j] + net.y[5][j] - net.y[7][j]) * outputGain;
    }

    // The damping filters run through time, the eight lines side by side: their inputs (the
    // Householder mix less each line) are formed as one row of eight per sample.
    alignas (16) float across[Network::run][numLines];
    toSamplesSubtracted (net.householder, net.y, across, first, to);

    damp (across, first, to, net.lowCoefficient, net.highCoefficient, lowState, highOut, highIn);

    for (int j = first; j < to; ++j)
    {
        float saturated[numLines];
        for (int k = 0; k < numLines; ++k)
            saturated[k] = across[j][k] * net.gain[j];
        saturate<divide> (saturated);

        float probe = 0.0f;
        for (int k = 0; k < numLines; ++k)
        {
            const float w = saturated[k] + diffused[k][j];
            dst[k][j - from] = w;
            probe += across[j][k] + w;
        }

        net.probe[j] = probe;
    }

    std::uint32_t any = 0;
    for (int j = first; j < to; ++j)
        any |= fx::isNonFinite (net.probe[j] + outL[j] + outR[j]) ? 1u : 0u;
    return broken || any != 0;
}

void SpaceUnit::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    if (numSamples < 1 || numChannels < 1
        || (! appliedMix.isSmoothing() && appliedMix.getCurrentValue() <= activeMix))
    {
        // Off: the lines are frozen, the follower is held at 0.
        follower.hold();
        duck.skip (std::max (0, numSamples));
        return;
    }

    // A decaying tail must cost no more than a loud one.
    juce::ScopedNoDenormals noDenormals;

    float* left = buffer.getWritePointer (0);
    float* right = numChannels > 1 ? buffer.getWritePointer (1) : nullptr;

    if (fdnLines[0].size() == 0)
        processUnprepared (left, right, numSamples);
    else
        processLines (left, right, numSamples);

    updateTail();
}

void SpaceUnit::processLines (float* left, float* right, int numSamples) noexcept
{
    constexpr int run = DiffusionStage::maxRun;
    float inL[run], inR[run], duckGain[run], dry[run], wet[run], outL[run], outR[run];
    double envelopes[run];
    DiffusionStage::Lanes& lanes = runLanes;

    Network& net = network;

    for (int start = 0; start < numSamples; start += run)
    {
        const int n = std::min (run, numSamples - start);

        float levels[run];
        float* const runLeft = left + start;
        float* const runRight = right != nullptr ? right + start : nullptr;
#if NALVO_SPACE_WIDE
        if (wide)
            takeInputsWide (runLeft, runRight, inL, inR, levels, n);
        else
#endif
        takeInputs (runLeft, runRight, inL, inR, levels, n);

        // The follower: attack while the level is above it, else release.
        if (reference)
            followStepByStep (follower, levels, envelopes, n);
#if NALVO_SPACE_WIDE
        else if (wide)
            followInPairsWide (follower, levels, envelopes, n);
#endif
        else
            followInPairs<false> (follower, levels, envelopes, n);

#if NALVO_SPACE_WIDE
        if (wide)
            duckAndMixGainsWide (duck, appliedMix, envelopes, duckGain, dry, wet, n);
        else
#endif
        duckAndMixGains<false> (duck, appliedMix, envelopes, duckGain, dry, wet, n);

        spreadAndDiffuse (inL, right != nullptr ? inR : nullptr, 0, n, lanes);

        for (int from = 0; from < n;)
        {
            // A run must not read what it writes: shorter than the shortest delay it passes.
            const int length = std::min (n - from, std::max (1, static_cast<int> (net.shortest) - 1));

            float delays[numLines];
            std::memcpy (delays, net.delay, sizeof delays);
            const float gainBefore = net.loopGain;

            const int broken = runNetwork (net, lanes, from, length, outL, outR);

            if (broken < 0)
            {
                from += length;
                continue;
            }

            // A non-finite value must not circulate: the network starts again from silence
            // at that sample, and the rest of the run is diffused again from the emptied lines.
            // The glides stand where they stood after that sample.
            clearNetwork();
            std::fill (std::begin (net.lowState), std::end (net.lowState), 0.0f);
            std::fill (std::begin (net.highOut), std::end (net.highOut), 0.0f);
            std::fill (std::begin (net.highIn), std::end (net.highIn), 0.0f);
            net.loopGain = gainBefore;

            for (int k = 0; k < numLines; ++k)
            {
                net.delay[k] = delays[k];
                for (int j = from; j <= broken; ++j)
                    net.delay[k] += (net.delayTarget[k] - net.delay[k]) * net.step;
            }

            for (int j = from; j <= broken; ++j)
                net.loopGain += (net.loopGainTarget - net.loopGain) * net.step;
            net.moved = true;
            net.updateShortest();

            outL[broken] = 0.0f;
            outR[broken] = 0.0f;
            from = broken + 1;

            if (from < n)
                spreadAndDiffuse (inL, right != nullptr ? inR : nullptr, from, n - from, lanes);
        }

#if NALVO_SPACE_WIDE
        if (wide)
            mixOutputsWide (runLeft, runRight, inL, inR, outL, outR, dry, wet, duckGain, n);
        else
#endif
        mixOutputs (runLeft, runRight, inL, inR, outL, outR, dry, wet, duckGain, n);
    }

}

} // namespace nalvo
