#include "engine/fx/DelayUnit.h"

#include "engine/fx/FxCommon.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

// The eight-wide loop is compiled into every x86-64 build through a function target attribute and
// picked at run time, so the module still runs on CPUs without AVX2.
#if NALVO_FX_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define NALVO_DELAY_WIDE 1
#else
 #define NALVO_DELAY_WIDE 0
#endif

namespace nalvo
{

namespace
{
    constexpr float activeMix = 1.0e-4f;
    constexpr double glidePerSample = 0.0018;

    // Values the tail estimate uses when it is handed a NaN or an infinity.
    constexpr double defaultTempo = 120.0;
    constexpr float defaultFeedback = 0.35f;
    constexpr float defaultMs = 500.0f;

    float limitedMs (float ms) noexcept
    {
        return std::clamp (fx::finiteOr (ms, defaultMs), 5.0f, 5000.0f);
    }

    // Delay in samples for a time, limited to what the line can hold.
    double lineTarget (double seconds, float sampleRate, const DelayLine& line) noexcept
    {
        const float samples = static_cast<float> (seconds) * sampleRate;

        if (! (samples >= 1.0f))
            return 1.0;

        return std::min (static_cast<double> (samples), static_cast<double> (std::max (1, line.size() - 2)));
    }
}

float DelayUnit::divisionBeats (int index) noexcept
{
    static constexpr float base[] = { 8.0f, 4.0f, 2.0f, 1.0f, 0.5f, 0.25f, 0.125f };
    static constexpr float factor[] = { 1.0f, 1.5f, 0.6666667f };

    const int i = std::clamp (index, 0, numDivisions - 1);
    return base[i % 7] * factor[i / 7];
}

double DelayUnit::tailForSettings (int leftDivision, int rightDivision, float feedbackAmount,
                                   double tempoBpm, bool sync, float leftMs, float rightMs) noexcept
{
    double seconds;

    if (sync)
    {
        const double bpm = std::isfinite (tempoBpm) ? std::clamp (tempoBpm, 20.0, 300.0) : defaultTempo;
        const double beats = std::max (divisionBeats (leftDivision), divisionBeats (rightDivision));
        seconds = std::min (beats * 60.0 / bpm, lineSeconds);
    }
    else
    {
        seconds = std::max (limitedMs (leftMs), limitedMs (rightMs)) * 0.001;
    }

    const float fb = std::clamp (fx::finiteOr (feedbackAmount, defaultFeedback), 0.0f, 0.92f);
    return domain::feedbackTailTime (seconds + 0.1, fb);
}

void DelayUnit::prepare (double newSampleRate)
{
    sampleRate = fx::safeSampleRate (newSampleRate);

    const int length = std::max (2, static_cast<int> (sampleRate * lineSeconds));
    lineLeft.resize (length);
    lineRight.resize (length);

    appliedMix.reset (static_cast<int> (std::floor (fx::smoothingSeconds * sampleRate)));
    // the next settings recompute them at this rate
    coefficientTone = coefficientLowPass = coefficientHighPass = std::numeric_limits<float>::quiet_NaN();
    syncedLeft = -1;
    clear();
}

void DelayUnit::clear()
{
    lineLeft.clear();
    lineRight.clear();
    resetToneFilters();
    appliedMix.setCurrentAndTargetValue (appliedMix.getTargetValue());
    tailSeconds = 0.0;
    tailLongest = -1.0;
    pendingLongest = -1.0;
}

void DelayUnit::resetToneFilters() noexcept
{
    for (int side = 0; side < 2; ++side)
    {
        lowPassState[side] = 0.0f;
        highPassOut[side] = 0.0f;
        highPassIn[side] = 0.0f;
    }
    tonePhase = 0;
}

void DelayUnit::setParameters (bool isEnabled, int leftDivision, int rightDivision, bool isPingPong,
                               float newFeedback, float newTone, float newMix, double tempoBpm,
                               bool sync, float leftMs, float rightMs) noexcept
{
    // A NaN or infinite value (a host tempo, a broken automation value) keeps the previous
    // setting instead of reaching the loop.
    enabled = isEnabled;
    divisionLeft = std::clamp (leftDivision, 0, numDivisions - 1);
    divisionRight = std::clamp (rightDivision, 0, numDivisions - 1);
    pingPong = isPingPong;

    if (std::isfinite (newFeedback))
        feedback = std::clamp (newFeedback, 0.0f, 0.92f);
    if (std::isfinite (newTone))
        tone = std::clamp (newTone, -1.0f, 1.0f);
    if (std::isfinite (newMix))
        mix = std::clamp (newMix, 0.0f, 1.0f);
    if (std::isfinite (tempoBpm))
        tempo = std::clamp (tempoBpm, 20.0, 300.0);

    const auto rate = static_cast<float> (sampleRate);

    if (sync)
    {
        // Called for every chunk: the synced times are worked out again only when they moved.
        if (divisionLeft != syncedLeft || divisionRight != syncedRight || tempo != syncedTempo)
        {
            targetLeft = lineTarget (divisionBeats (divisionLeft) * 60.0 / tempo, rate, lineLeft);
            targetRight = lineTarget (divisionBeats (divisionRight) * 60.0 / tempo, rate, lineRight);
            syncedLeft = divisionLeft;
            syncedRight = divisionRight;
            syncedTempo = tempo;
        }
    }
    else
    {
        syncedLeft = -1;
        if (std::isfinite (leftMs))
            targetLeft = lineTarget (std::clamp (leftMs, 5.0f, 5000.0f) * 0.001, rate, lineLeft);
        if (std::isfinite (rightMs))
            targetRight = lineTarget (std::clamp (rightMs, 5.0f, 5000.0f) * 0.001, rate, lineRight);
    }

    // Called for every chunk: each tone filter's coefficients are computed again only when its
    // frequency moved (a dark tone leaves the high-pass alone, a bright one the low-pass).
    // The low-pass as y = (1 - a) y' + a x, the high-pass as y = b y' + b (x - x').
    const auto scanRows = [] (double c, float (&rows)[4][toneBlock]) noexcept {
        double power = 1.0;
        for (int k = 0; k < toneBlock; ++k)
        {
            power *= c;
            rows[3][k] = static_cast<float> (power);
            rows[0][k] = k >= 1 ? static_cast<float> (c) : 0.0f;
            rows[1][k] = k >= 2 ? static_cast<float> (c * c) : 0.0f;
            rows[2][k] = k >= 4 ? static_cast<float> (c * c * c * c) : 0.0f;
        }
    };
    if (tone != coefficientTone)
    {
        coefficientTone = tone;
        const float lowPassFrequency = 18000.0f - 16750.0f * std::clamp (-tone, 0.0f, 1.0f);
        if (lowPassFrequency != coefficientLowPass)
        {
            toneLowPass = onePoleLowPassCoefficient (lowPassFrequency, rate);
            coefficientLowPass = lowPassFrequency;
            scanRows (1.0 - static_cast<double> (toneLowPass), lowPassScan);
        }
        const float highPassFrequency = 20.0f + 880.0f * std::clamp (tone, 0.0f, 1.0f);
        if (highPassFrequency != coefficientHighPass)
        {
            toneHighPass = onePoleHighPassCoefficient (highPassFrequency, rate);
            coefficientHighPass = highPassFrequency;
            scanRows (static_cast<double> (toneHighPass), highPassScan);
        }
    }

    appliedMix.setTargetValue (enabled ? mix : 0.0f);
    updateTail();
}

void DelayUnit::updateTail() noexcept
{
    if (! enabled || mix <= activeMix)
        return;

    pendingLongest = std::max ({ delayLeft, delayRight, targetLeft, targetRight });
    pendingFeedback = feedback;
}

double DelayUnit::getTailSeconds() const noexcept
{
    // The logarithms only when the delays or the feedback moved.
    if (pendingLongest >= 0.0 && (pendingLongest != tailLongest || pendingFeedback != tailFeedback))
    {
        tailLongest = pendingLongest;
        tailFeedback = pendingFeedback;
        tailSeconds = domain::feedbackTailTime (std::min (pendingLongest / sampleRate, lineSeconds) + 0.1, pendingFeedback);
    }
    return tailSeconds;
}

namespace
{
    // Samples per run: each step of the loop runs over a whole run at a time.
    constexpr int run = 64;

    // The tone filters of both sides, a low-pass into a high-pass each.
    void toneFilters (const float* sourceL, const float* sourceR, int n, float a, float b, float& lp0, float& lp1,
                      float& hpOut0, float& hpOut1, float& hpIn0, float& hpIn1, float* yL, float* yR) noexcept
    {
        for (int j = 0; j < n; ++j)
        {
            lp0 = lp0 + (sourceL[j] - lp0) * a;
            lp1 = lp1 + (sourceR[j] - lp1) * a;
            hpOut0 = (lp0 + hpOut0 - hpIn0) * b;
            hpOut1 = (lp1 + hpOut1 - hpIn1) * b;
            hpIn0 = lp0;
            hpIn1 = lp1;
            yL[j] = hpOut0;
            yR[j] = hpOut1;
        }
    }

#if NALVO_FX_SSE2
    __m128 shiftedUp (__m128 v, std::integral_constant<int, 1>) noexcept { return _mm_castsi128_ps (_mm_slli_si128 (_mm_castps_si128 (v), 4)); }
    __m128 shiftedUp (__m128 v, std::integral_constant<int, 2>) noexcept { return _mm_castsi128_ps (_mm_slli_si128 (_mm_castps_si128 (v), 8)); }

    /** y[k] = c y[k - 1] + u[k] over four lanes from the y before them (in every lane of
        before, which then holds the last lane's y); step1, step2 and powers are rows of a scan. */
    __m128 scanFour (__m128 u, __m128 step1, __m128 step2, __m128 powers, __m128& before) noexcept
    {
        u = _mm_add_ps (u, _mm_mul_ps (step1, shiftedUp (u, std::integral_constant<int, 1>{})));
        u = _mm_add_ps (u, _mm_mul_ps (step2, shiftedUp (u, std::integral_constant<int, 2>{})));
        u = _mm_add_ps (u, _mm_mul_ps (powers, before));
        before = _mm_shuffle_ps (u, u, _MM_SHUFFLE (3, 3, 3, 3));
        return u;
    }

    /** The tone filters of one side over whole blocks, four lanes at a time: x in, y out;
        state holds the low-pass and the high-pass outputs before the first block and is left
        after the last. */
    void toneBlocksFour (const float* x, int blocks, float a, float b, const float (&low)[4][8], const float (&high)[4][8],
                         float (&state)[2], float* y) noexcept
    {
        const __m128 av = _mm_set1_ps (a), bv = _mm_set1_ps (b);
        const __m128 low1 = _mm_loadu_ps (low[0]), low2 = _mm_loadu_ps (low[1]), lowPowers = _mm_loadu_ps (low[3]);
        const __m128 high1 = _mm_loadu_ps (high[0]), high2 = _mm_loadu_ps (high[1]), highPowers = _mm_loadu_ps (high[3]);
        __m128 lp = _mm_set1_ps (state[0]), hp = _mm_set1_ps (state[1]);

        for (int k = 0; k < 4 * 2 * blocks; k += 4)
        {
            const __m128 lpBefore = lp;
            const __m128 lpNow = scanFour (_mm_mul_ps (av, _mm_loadu_ps (x + k)), low1, low2, lowPowers, lp);
            const __m128 lpPrevious = _mm_move_ss (shiftedUp (lpNow, std::integral_constant<int, 1>{}), lpBefore);
            const __m128 u = _mm_mul_ps (bv, _mm_sub_ps (lpNow, lpPrevious));
            _mm_storeu_ps (y + k, scanFour (u, high1, high2, highPowers, hp));
        }

        state[0] = _mm_cvtss_f32 (lp);
        state[1] = _mm_cvtss_f32 (hp);
    }
#endif

#if NALVO_FX_AVX2
    // Only the explicit fused multiply-adds: the compiler must not fuse the operations that
    // have to round as the other kernels' do (clang fuses only within an expression anyway).
    #if defined(__clang__)
     #define NALVO_FMA_TARGET __attribute__ ((target ("avx2,fma")))
    #else
     #define NALVO_FMA_TARGET __attribute__ ((target ("avx2,fma"), optimize ("fp-contract=off")))
    #endif

    /** The lanes of v moved up by one, two or four; the lanes left empty take the low ones (the
        scan's rows are 0 there). Shifts within the register's halves: a full permute of eight
        lanes has three times the latency here, and the scan's chain runs through these. */
    NALVO_FMA_TARGET __m256 movedUp1 (__m256 v) noexcept
    {
        const __m256i low = _mm256_castps_si256 (_mm256_permute2f128_ps (v, v, 0x08));
        return _mm256_castsi256_ps (_mm256_alignr_epi8 (_mm256_castps_si256 (v), low, 12));
    }
    NALVO_FMA_TARGET __m256 movedUp2 (__m256 v) noexcept
    {
        const __m256i low = _mm256_castps_si256 (_mm256_permute2f128_ps (v, v, 0x08));
        return _mm256_castsi256_ps (_mm256_alignr_epi8 (_mm256_castps_si256 (v), low, 8));
    }
    NALVO_FMA_TARGET __m256 movedUp4 (__m256 v) noexcept { return _mm256_permute2f128_ps (v, v, 0x08); }
    NALVO_FMA_TARGET __m256 lastLaneEverywhere (__m256 v) noexcept
    {
        const __m256 t = _mm256_permute_ps (v, _MM_SHUFFLE (3, 3, 3, 3));
        return _mm256_permute2f128_ps (t, t, 0x11);
    }

    /** y[k] = c y[k - 1] + u[k] over eight lanes from y = 0 before them, with AVX2 and FMA. */
    NALVO_FMA_TARGET __m256 scanEight (__m256 u, __m256 step1, __m256 step2, __m256 step4) noexcept
    {
        u = _mm256_fmadd_ps (step1, movedUp1 (u), u);
        u = _mm256_fmadd_ps (step2, movedUp2 (u), u);
        return _mm256_fmadd_ps (step4, movedUp4 (u), u);
    }

    /** The eight-lane tone filters' coefficients, in registers for a run. */
    struct ToneRows
    {
        __m256 a, b, low1, low2, low4, lowPowers, high1, high2, high4, highPowers;
    };

    NALVO_FMA_TARGET ToneRows toneRows (float a, float b, const float (&low)[4][8], const float (&high)[4][8]) noexcept
    {
        return { _mm256_set1_ps (a), _mm256_set1_ps (b), _mm256_loadu_ps (low[0]), _mm256_loadu_ps (low[1]),
                 _mm256_loadu_ps (low[2]), _mm256_loadu_ps (low[3]), _mm256_loadu_ps (high[0]), _mm256_loadu_ps (high[1]),
                 _mm256_loadu_ps (high[2]), _mm256_loadu_ps (high[3]) };
    }

    /** One side's tone filters over a block of eight, with AVX2 and FMA, from the states before
        it (in every lane of lp and hp, which then hold the block's last outputs). */
    NALVO_FMA_TARGET __m256 lowPassEight (__m256 x, const ToneRows& r, __m256& lp) noexcept
    {
        const __m256 lpNow = _mm256_fmadd_ps (r.lowPowers, lp, scanEight (_mm256_mul_ps (r.a, x), r.low1, r.low2, r.low4));
        lp = lastLaneEverywhere (lpNow);
        return lpNow;
    }

    /** The high-pass half: lpNow the block's low-pass outputs, lpBefore the one before them. */
    NALVO_FMA_TARGET __m256 highPassEight (__m256 lpNow, __m256 lpBefore, const ToneRows& r, __m256& hp) noexcept
    {
        const __m256 lpPrevious = _mm256_blend_ps (movedUp1 (lpNow), lpBefore, 0x01);
        const __m256 rise = _mm256_mul_ps (r.b, _mm256_sub_ps (lpNow, lpPrevious));
        const __m256 hpNow = _mm256_fmadd_ps (r.highPowers, hp, scanEight (rise, r.high1, r.high2, r.high4));
        hp = lastLaneEverywhere (hpNow);
        return hpNow;
    }

    NALVO_FMA_TARGET __m256 toneEight (__m256 x, const ToneRows& r, __m256& lp, __m256& hp) noexcept
    {
        const __m256 lpBefore = lp;
        return highPassEight (lowPassEight (x, r, lp), lpBefore, r, hp);
    }

    /** toneBlocksFour with eight lanes at a time, with AVX2 and FMA. */
    NALVO_FMA_TARGET void toneBlocksEight (const float* x, int blocks, float a, float b, const float (&low)[4][8],
                                           const float (&high)[4][8], float (&state)[2], float* y) noexcept
    {
        const ToneRows rows = toneRows (a, b, low, high);
        __m256 lp = _mm256_set1_ps (state[0]), hp = _mm256_set1_ps (state[1]);
        for (int k = 0; k < 8 * blocks; k += 8)
            _mm256_storeu_ps (y + k, toneEight (_mm256_loadu_ps (x + k), rows, lp, hp));
        state[0] = _mm256_cvtss_f32 (lp);
        state[1] = _mm256_cvtss_f32 (hp);
    }
#endif

#if NALVO_DELAY_WIDE
    /** The saturated feedback and the mix of eight samples of both sides, stored; returns all
        ones in the lanes where a tone output, a write or an output is not finite. */
    /** fx::fastTanh of eight values with its polynomials by fused multiply-adds: a shorter
        chain, within a float step of it. */
    NALVO_FMA_TARGET __m256 tanhFma (__m256 x) noexcept
    {
        const __m256 signBit = _mm256_set1_ps (-0.0f);
        const __m256 limit = _mm256_castsi256_ps (_mm256_set1_epi32 ((int) fx::tanhLimitBits));
        x = _mm256_or_ps (_mm256_min_ps (_mm256_andnot_ps (signBit, x), limit), _mm256_and_ps (signBit, x));
        const __m256 x2 = _mm256_mul_ps (x, x);
        __m256 p = _mm256_set1_ps (fx::tanhNumerator[0]);
        for (size_t i = 1; i < std::size (fx::tanhNumerator); ++i)
            p = _mm256_fmadd_ps (p, x2, _mm256_set1_ps (fx::tanhNumerator[i]));
        __m256 q = _mm256_set1_ps (fx::tanhDenominator[0]);
        for (size_t i = 1; i < std::size (fx::tanhDenominator); ++i)
            q = _mm256_fmadd_ps (q, x2, _mm256_set1_ps (fx::tanhDenominator[i]));
        return _mm256_div_ps (_mm256_mul_ps (x, p), q);
    }

    NALVO_FMA_TARGET __m256i feedbackAndMixEight (__m256 y0, __m256 y1, __m256 send0, __m256 send1, __m256 d0, __m256 d1,
                                                  __m256 in0, __m256 in1, __m256 wetGain, __m256 dryGain, __m256 fb,
                                                  float* writeL, float* writeR, float* outL, float* outR) noexcept
    {
        const __m256 w0 = _mm256_add_ps (tanhFma (_mm256_mul_ps (fb, y0)), send0);
        const __m256 w1 = _mm256_add_ps (tanhFma (_mm256_mul_ps (fb, y1)), send1);
        const __m256 o0 = _mm256_add_ps (_mm256_mul_ps (d0, wetGain), _mm256_mul_ps (in0, dryGain));
        const __m256 o1 = _mm256_add_ps (_mm256_mul_ps (d1, wetGain), _mm256_mul_ps (in1, dryGain));
        _mm256_storeu_ps (writeL, w0);
        _mm256_storeu_ps (writeR, w1);
        _mm256_storeu_ps (outL, o0);
        _mm256_storeu_ps (outR, o1);

        const __m256 exponent = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7f800000));
        const __m256 sum = _mm256_add_ps (_mm256_add_ps (_mm256_add_ps (_mm256_add_ps (_mm256_add_ps (y0, y1), w0), w1), o0), o1);
        const __m256i e = _mm256_castps_si256 (_mm256_and_ps (sum, exponent));
        return _mm256_cmpeq_epi32 (e, _mm256_castps_si256 (exponent));
    }

    // The feedback and mix loop of process eight samples at a time, the last ones padded with
    // zeros, so that every sample takes the eight-wide operations; returns n.
    NALVO_FMA_TARGET int feedbackAndMixWide (const float* yL, const float* yR, const float* sendL, const float* sendR,
                                             const float* dL, const float* dR, const float* inL, const float* inR,
                                             const float* wet, const float* dry, float feedback, int n, float* writeL,
                                             float* writeR, float* outL, float* outR, std::uint32_t& broken) noexcept
    {
        const __m256 fb = _mm256_set1_ps (feedback);
        __m256i any = _mm256_setzero_si256();
        int j = 0;

        for (; j + 8 <= n; j += 8)
            any = _mm256_or_si256 (any, feedbackAndMixEight (_mm256_loadu_ps (yL + j), _mm256_loadu_ps (yR + j),
                                                             _mm256_loadu_ps (sendL + j), _mm256_loadu_ps (sendR + j),
                                                             _mm256_loadu_ps (dL + j), _mm256_loadu_ps (dR + j),
                                                             _mm256_loadu_ps (inL + j), _mm256_loadu_ps (inR + j),
                                                             _mm256_loadu_ps (wet + j), _mm256_loadu_ps (dry + j), fb,
                                                             writeL + j, writeR + j, outL + j, outR + j));

        if (j < n)
        {
            alignas (32) float last[10][8] {};
            alignas (32) float made[4][8];
            const float* const from[10] = { yL, yR, sendL, sendR, dL, dR, inL, inR, wet, dry };
            for (int k = 0; k < 10; ++k)
                std::copy (from[k] + j, from[k] + n, last[k]);
            any = _mm256_or_si256 (any, feedbackAndMixEight (_mm256_load_ps (last[0]), _mm256_load_ps (last[1]), _mm256_load_ps (last[2]),
                                                             _mm256_load_ps (last[3]), _mm256_load_ps (last[4]), _mm256_load_ps (last[5]),
                                                             _mm256_load_ps (last[6]), _mm256_load_ps (last[7]), _mm256_load_ps (last[8]),
                                                             _mm256_load_ps (last[9]), fb, made[0], made[1], made[2], made[3]));
            float* const to[4] = { writeL, writeR, outL, outR };
            for (int k = 0; k < 4; ++k)
                std::copy (made[k], made[k] + n - j, to[k] + j);
        }

        broken |= _mm256_movemask_epi8 (any) != 0 ? 1u : 0u;
        return n;
    }
#endif

    /** The whole distance back to the first sample a read at this delay interpolates from, and
        the weight of the one after it, as DelayLine::read computes them (the delay limited). */
    int readDistance (double d, double longest, float& fraction) noexcept
    {
        d = d < 1.0 ? 1.0 : (d < longest ? d : longest);   // a NaN gives the longest
        const double whole = static_cast<double> (static_cast<int> (d));   // floor, for d >= 1 (SSE2 has no floor instruction)
        const double part = d - whole;
        fraction = part > 0.0 ? static_cast<float> (1.0 - part) : 0.0f;
        return static_cast<int> (whole) + (part > 0.0 ? 1 : 0);
    }

    /** The index of the first sample a read at a resting delay takes, for the next sample. */
    int settledStart (const DelayLine& line, double delay, float& fraction) noexcept
    {
        const int length = line.size();
        const int i0 = line.getWriteIndex() - readDistance (delay, static_cast<double> (length > 3 ? length - 2 : 1), fraction);
        return i0 + (i0 < 0 ? length : 0);
    }

#if NALVO_FX_AVX2
    /** The gliding reads of readRun eight at a time with AVX2, from j = 0 while eight remain;
        returns how many it made. The positions as readRun's (the next whole distance is the
        ceiling, which for delays of at least 1 is the truncation plus one where a fraction is
        left), both samples of each read by a gather, and the same rounding. */
    NALVO_FMA_TARGET int glidingReadsEight (const float* s, int length, int writeIndex, double longest, const double* delays,
                                            int n, float* out) noexcept
    {
        const __m256d one = _mm256_set1_pd (1.0), longestDelay = _mm256_set1_pd (longest);
        const __m256i lengths = _mm256_set1_epi32 (length), ones = _mm256_set1_epi32 (1);
        const auto four = [&] (const double* d4, __m128& fraction) noexcept {
            const __m256d d = _mm256_max_pd (_mm256_min_pd (_mm256_loadu_pd (d4), longestDelay), one);   // a NaN: the longest
            const __m256d part = _mm256_sub_pd (d, _mm256_round_pd (d, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
            fraction = _mm256_cvtpd_ps (_mm256_and_pd (_mm256_sub_pd (one, part), _mm256_cmp_pd (part, _mm256_setzero_pd(), _CMP_GT_OQ)));
            return _mm256_cvttpd_epi32 (_mm256_round_pd (d, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
        };

        int j = 0;
        for (; j + 8 <= n; j += 8)
        {
            __m128 f0, f1;
            const __m128i back0 = four (delays + j, f0);
            const __m128i back1 = four (delays + j + 4, f1);
            const __m256 fraction = _mm256_set_m128 (f1, f0);
            const __m256i steps = _mm256_add_epi32 (_mm256_set1_epi32 (writeIndex + j), _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7));
            __m256i i0 = _mm256_sub_epi32 (steps, _mm256_set_m128i (back1, back0));
            i0 = _mm256_add_epi32 (i0, _mm256_and_si256 (_mm256_cmpgt_epi32 (_mm256_setzero_si256(), i0), lengths));
            __m256i i1 = _mm256_add_epi32 (i0, ones);
            i1 = _mm256_andnot_si256 (_mm256_cmpeq_epi32 (i1, lengths), i1);
            const __m256 s0 = _mm256_i32gather_ps (s, i0, 4);
            const __m256 s1 = _mm256_i32gather_ps (s, i1, 4);
            _mm256_storeu_ps (out + j, _mm256_add_ps (s0, _mm256_mul_ps (fraction, _mm256_sub_ps (s1, s0))));
        }
        return j;
    }
#endif

    /** One line's reads for a run: out[j] = line read at the delay after j + 1 glide steps, as
        DelayLine::read computes it (the delay limited, the whole and fractional parts apart).
        The delay is left after the last step; delays[j] keeps each step's value, except where
        the glide no longer moves it: then it returns false and delays is not written. */
    bool readRun (const DelayLine& line, double& delay, double target, int n, float* out, double* delays,
                  bool perSample, bool glideGiven = false, bool wide = false) noexcept
    {
        const int length = line.size();

        if (length == 0)
        {
            for (int j = 0; j < n; ++j)
            {
                delay += (target - delay) * glidePerSample;
                delays[j] = delay;
                out[j] = 0.0f;
            }
            return true;
        }

        const double longest = static_cast<double> (length > 3 ? length - 2 : 1);
        const float* s = line.data();
        const int writeIndex = line.getWriteIndex();

        const auto position = [&] (double d, float& fraction) noexcept { return readDistance (d, longest, fraction); };

        if (! glideGiven && delay + (target - delay) * glidePerSample == delay)
        {
            // Settled (the glide no longer moves it): one fraction, consecutive positions.
            float fraction;
            int i0 = settledStart (line, delay, fraction);

            if (i0 + n < length)
            {
                for (int j = 0; j < n; ++j)
                    out[j] = s[i0 + j] + fraction * (s[i0 + j + 1] - s[i0 + j]);
            }
            else
            {
                for (int j = 0; j < n; ++j, i0 = i0 + 1 == length ? 0 : i0 + 1)
                {
                    const int i1 = i0 + 1 == length ? 0 : i0 + 1;
                    out[j] = s[i0] + fraction * (s[i1] - s[i0]);
                }
            }
            return false;
        }

        if (perSample)
        {
            int w = writeIndex;

            for (int j = 0; j < n; ++j)
            {
                delay += (target - delay) * glidePerSample;
                delays[j] = delay;

                float fraction;
                int i0 = w - position (delay, fraction);
                i0 += i0 < 0 ? length : 0;
                const int i1 = i0 + 1 == length ? 0 : i0 + 1;
                out[j] = s[i0] + fraction * (s[i1] - s[i0]);
                w = w + 1 == length ? 0 : w + 1;
            }
            return true;
        }

        // The same in three passes: only the glide is a recursion, and the positions and reads
        // without it run many samples at a time. A run is shorter than its delays, so a read
        // lies before the write position without wrapping it; the limited delay is at least 1,
        // where truncation is floor.
        if (! glideGiven)
        {
            for (int j = 0; j < n; ++j)
            {
                delay += (target - delay) * glidePerSample;
                delays[j] = delay;
            }
        }

        int first[run];
        float fractions[run];
        int j = 0;
#if NALVO_FX_AVX2
        if (wide)
        {
            j = glidingReadsEight (s, length, writeIndex, longest, delays, n, out);
            if (j == n)
                return true;
        }
        const int gathered = j;
#else
        const int gathered = 0;
#endif
#if NALVO_FX_SSE2
        // Two at a time: minpd and maxpd limit as the comparisons below do (a NaN gives the
        // longest delay in both), and the conversions truncate.
        const __m128d one = _mm_set1_pd (1.0), longestDelay = _mm_set1_pd (longest);
        const __m128i lengths = _mm_set1_epi32 (length);
        for (; j + 2 <= n; j += 2)
        {
            const __m128d d = _mm_max_pd (_mm_min_pd (_mm_loadu_pd (delays + j), longestDelay), one);
            const __m128i whole = _mm_cvttpd_epi32 (d);
            const __m128d part = _mm_sub_pd (d, _mm_cvtepi32_pd (whole));
            const __m128d between = _mm_cmpgt_pd (part, _mm_setzero_pd());
            _mm_storel_pi ((__m64*) (fractions + j), _mm_cvtpd_ps (_mm_and_pd (_mm_sub_pd (one, part), between)));
            // all ones (-1) where the position lies between two samples
            const __m128i later = _mm_shuffle_epi32 (_mm_castpd_si128 (between), _MM_SHUFFLE (2, 0, 2, 0));
            const __m128i i0 = _mm_add_epi32 (_mm_sub_epi32 (_mm_setr_epi32 (writeIndex + j, writeIndex + j + 1, 0, 0), whole), later);
            _mm_storel_epi64 ((__m128i*) (first + j), _mm_add_epi32 (i0, _mm_and_si128 (_mm_cmplt_epi32 (i0, _mm_setzero_si128()), lengths)));
        }
#endif
        for (; j < n; ++j)
        {
            const double d = delays[j] < 1.0 ? 1.0 : (delays[j] < longest ? delays[j] : longest);
            const int whole = static_cast<int> (d);
            const double part = d - static_cast<double> (whole);
            fractions[j] = part > 0.0 ? static_cast<float> (1.0 - part) : 0.0f;
            const int i0 = writeIndex + j - whole - (part > 0.0 ? 1 : 0);
            first[j] = i0 + (i0 < 0 ? length : 0);
        }

        for (j = gathered; j < n; ++j)
        {
            const int i0 = first[j];
            const int i1 = i0 + 1 == length ? 0 : i0 + 1;
            out[j] = s[i0] + fractions[j] * (s[i1] - s[i0]);
        }
        return true;
    }

#if NALVO_FX_AVX2
    /** x where finite, else 0, by the exponent bits. */
    NALVO_FMA_TARGET __m256 finiteOrZero (__m256 x) noexcept
    {
        const __m256i exponent = _mm256_set1_epi32 (0x7f800000);
        const __m256i e = _mm256_and_si256 (_mm256_castps_si256 (x), exponent);
        return _mm256_andnot_ps (_mm256_castsi256_ps (_mm256_cmpeq_epi32 (e, exponent)), x);
    }

    /** Eight reads p[j] + fraction (p[j + 1] - p[j]), rounded as the settled reads of readRun. */
    NALVO_FMA_TARGET __m256 interpolated (const float* p, __m256 fraction) noexcept
    {
        const __m256 s0 = _mm256_loadu_ps (p);
        return _mm256_add_ps (s0, _mm256_mul_ps (fraction, _mm256_sub_ps (_mm256_loadu_ps (p + 1), s0)));
    }

    /** fx::equalPowerGains of mix[0 .. n - 1] in float with AVX2 and FMA, eight at a time
        (mix, dry and wet hold n rounded up to eight): each gain within two float steps of the
        double series. */
    NALVO_FMA_TARGET void equalPowerGainsEight (const float* mix, float* dry, float* wet, int n) noexcept
    {
        for (int j = 0; j < n; j += 8)
        {
            const __m256 t = _mm256_mul_ps (_mm256_loadu_ps (mix + j), _mm256_set1_ps (1.5707964f));
            const __m256 t2 = _mm256_mul_ps (t, t);
            __m256 s = _mm256_set1_ps (-1.0f / 39916800.0f);
            for (const float k : { 1.0f / 362880.0f, -1.0f / 5040.0f, 1.0f / 120.0f, -1.0f / 6.0f, 1.0f })
                s = _mm256_fmadd_ps (s, t2, _mm256_set1_ps (k));
            __m256 c = _mm256_set1_ps (1.0f / 479001600.0f);
            for (const float k : { -1.0f / 3628800.0f, 1.0f / 40320.0f, -1.0f / 720.0f, 1.0f / 24.0f, -0.5f, 1.0f })
                c = _mm256_fmadd_ps (c, t2, _mm256_set1_ps (k));
            _mm256_storeu_ps (dry + j, _mm256_max_ps (c, _mm256_setzero_ps()));   // not -4e-8 at a mix of 1
            _mm256_storeu_ps (wet + j, _mm256_mul_ps (s, t));
        }
    }

    /** One run of the whole loop, for the eight-wide kernel. */
    struct FusedRun
    {
        const float* inL;   // the buffer's input (inR may be inL for a mono buffer)
        const float* inR;
        float* outL;        // the buffer's output, in place
        float* outR;
        const float* readL;   // the delayed sample j is read[j] + fraction (read[j + 1] - read[j])
        const float* readR;
        float fractionL, fractionR;
        const float* wet;
        const float* dry;
        float* writeL;   // what the lines take
        float* writeR;
        float* takenL;   // the input as taken, for a rerun of the run
        float* takenR;
        int n;           // a multiple of eight
        float feedback, a, b;
        const float (*low)[4][8];
        const float (*high)[4][8];
        float state[2][2];   // per side the low-pass and the high-pass outputs before the run
    };

    /** The reads, the tone filters (blocks of eight on the grid, from a block's start), the
        saturated feedback and the mix of a whole run in one call, with AVX2 and FMA. The reads
        round as readRun's do, the rest as toneEight and feedbackAndMixWide do, so the general
        loop gives the same samples. Returns false, with the state left as it was, where a value
        is not finite: the caller runs the run again by the general loop. */
    template <bool pingPong>
    NALVO_FMA_TARGET bool fusedRunWide (FusedRun& r) noexcept
    {
        // Locals, which the stores through the pointers cannot alias.
        const float* const inL = r.inL;
        const float* const inR = r.inR;
        const float* const readL = r.readL;
        const float* const readR = r.readR;
        const float* const wet = r.wet;
        const float* const dry = r.dry;
        float* const outL = r.outL;
        float* const outR = r.outR;
        float* const writeL = r.writeL;
        float* const writeR = r.writeR;
        float* const takenL = r.takenL;
        float* const takenR = r.takenR;
        const int n = r.n;

        const __m256 fb = _mm256_set1_ps (r.feedback);
        const __m256 fL = _mm256_set1_ps (r.fractionL), fR = _mm256_set1_ps (r.fractionR);
        const ToneRows rows = toneRows (r.a, r.b, *r.low, *r.high);
        __m256 lp0 = _mm256_set1_ps (r.state[0][0]), hp0 = _mm256_set1_ps (r.state[0][1]);
        __m256 lp1 = _mm256_set1_ps (r.state[1][0]), hp1 = _mm256_set1_ps (r.state[1][1]);
        __m256i any = _mm256_setzero_si256();

        // Three passes: the low-pass chain from block to block, the high-pass chain, then the
        // long but independent saturation of each block. In one pass each block's work waits on
        // the one before, and the processor overlaps only a block or two.
        alignas (32) float d[2][run], y[2][run + 8];
        float* const lowL = y[0] + 8;   // the low-pass outputs, after the state before them
        float* const lowR = y[1] + 8;
        y[0][7] = r.state[0][0];
        y[1][7] = r.state[1][0];
        for (int j = 0; j < n; j += 8)
        {
            const __m256 d0 = interpolated (readL + j, fL), d1 = interpolated (readR + j, fR);
            _mm256_store_ps (d[0] + j, d0);
            _mm256_store_ps (d[1] + j, d1);
            _mm256_store_ps (lowL + j, lowPassEight (pingPong ? d1 : d0, rows, lp0));
            _mm256_store_ps (lowR + j, lowPassEight (pingPong ? d0 : d1, rows, lp1));
        }
        for (int j = 0; j < n; j += 8)
        {
            // in place: the block's own low-pass outputs and the one before are read first
            _mm256_store_ps (y[0] + j, highPassEight (_mm256_load_ps (lowL + j), _mm256_broadcast_ss (lowL + j - 1), rows, hp0));
            _mm256_store_ps (y[1] + j, highPassEight (_mm256_load_ps (lowR + j), _mm256_broadcast_ss (lowR + j - 1), rows, hp1));
        }

        for (int j = 0; j < n; j += 8)
        {
            const __m256 i0 = finiteOrZero (_mm256_loadu_ps (inL + j)), i1 = finiteOrZero (_mm256_loadu_ps (inR + j));
            _mm256_storeu_ps (takenL + j, i0);
            _mm256_storeu_ps (takenR + j, i1);
            const __m256 send0 = pingPong ? _mm256_mul_ps (_mm256_add_ps (i0, i1), _mm256_set1_ps (0.5f)) : i0;
            const __m256 send1 = pingPong ? _mm256_setzero_ps() : i1;
            any = _mm256_or_si256 (any, feedbackAndMixEight (_mm256_load_ps (y[0] + j), _mm256_load_ps (y[1] + j), send0, send1,
                                                             _mm256_load_ps (d[0] + j), _mm256_load_ps (d[1] + j), i0, i1,
                                                             _mm256_loadu_ps (wet + j), _mm256_loadu_ps (dry + j), fb,
                                                             writeL + j, writeR + j, outL + j, outR + j));
        }

        if (_mm256_movemask_epi8 (any) != 0)
            return false;

        r.state[0][0] = _mm256_cvtss_f32 (lp0);
        r.state[0][1] = _mm256_cvtss_f32 (hp0);
        r.state[1][0] = _mm256_cvtss_f32 (lp1);
        r.state[1][1] = _mm256_cvtss_f32 (hp1);
        return true;
    }
#endif

    bool glides (double delay, double target) noexcept
    {
        return delay + (target - delay) * glidePerSample != delay;
    }

#if NALVO_FX_SSE2
    // The glides of both lines in the lanes of one register, with readRun's operations: the
    // recursion is the one part of a gliding read that cannot run many samples at a time.
    void glideBoth (double& left, double targetLeft, double& right, double targetRight, int n, double* delaysLeft,
                    double* delaysRight) noexcept
    {
        __m128d d = _mm_setr_pd (left, right);
        const __m128d target = _mm_setr_pd (targetLeft, targetRight), step = _mm_set1_pd (glidePerSample);
        for (int j = 0; j < n; ++j)
        {
            d = _mm_add_pd (d, _mm_mul_pd (_mm_sub_pd (target, d), step));
            _mm_storel_pd (delaysLeft + j, d);
            _mm_storeh_pd (delaysRight + j, d);
        }
        left = delaysLeft[n - 1];
        right = delaysRight[n - 1];
    }
#endif

    // The shortest read distance of a line over a glide towards the target, limited as a read is.
    double shortestReach (const DelayLine& line, double delay, double target) noexcept
    {
        const double longest = static_cast<double> (line.size() > 3 ? line.size() - 2 : 1);
        const double d = std::min (delay, target);
        return d < 1.0 ? 1.0 : (d < longest ? d : longest);
    }

    float silencedIfNonFinite (float x) noexcept
    {
        return fx::isNonFinite (x) ? 0.0f : x;
    }
}

void DelayUnit::toneFiltersInBlocks (const float* sourceL, const float* sourceR, int n, float* yL, float* yR) noexcept
{
    // The block in progress is taken again from its start with the new samples after its
    // earlier ones: a lane's result depends only on the lanes before it, so those come out as
    // they did, and the zeros padding the last block change nothing before them.
    float x[2][run + 2 * toneBlock], y[2][run + 2 * toneBlock];
    const int p = tonePhase, total = p + n;
    const int complete = total / toneBlock, blocks = (total + toneBlock - 1) / toneBlock;
    const float* sources[2] = { sourceL, sourceR };

    for (int side = 0; side < 2; ++side)
    {
        std::copy (tonePending[side], tonePending[side] + p, x[side]);
        std::copy (sources[side], sources[side] + n, x[side] + p);
        std::fill (x[side] + total, x[side] + blocks * toneBlock, 0.0f);

        float state[2] = { lowPassState[side], highPassOut[side] };
        float partial[2];
        const auto blocksFrom = [&] (int first, int count, float (&s)[2]) noexcept {
            if (count <= 0)
                return;
#if NALVO_FX_AVX2
            if (kernel == fx::Kernel::avx2)
            {
                toneBlocksEight (x[side] + first * toneBlock, count, toneLowPass, toneHighPass, lowPassScan, highPassScan, s,
                                 y[side] + first * toneBlock);
                return;
            }
#endif
#if NALVO_FX_SSE2
            toneBlocksFour (x[side] + first * toneBlock, count, toneLowPass, toneHighPass, lowPassScan, highPassScan, s, y[side] + first * toneBlock);
#endif
        };
        blocksFrom (0, complete, state);
        partial[0] = state[0];
        partial[1] = state[1];
        blocksFrom (complete, blocks - complete, partial);

        lowPassState[side] = state[0];
        highPassOut[side] = state[1];
        std::copy (x[side] + complete * toneBlock, x[side] + total, tonePending[side]);
    }

    std::copy (y[0] + p, y[0] + total, yL);
    std::copy (y[1] + p, y[1] + total, yR);
    tonePhase = total - complete * toneBlock;
}

void DelayUnit::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    if (numSamples < 1 || numChannels < 1)
        return;

    // Off (or faded out) and not fading: the audio is untouched, the lines keep their contents.
    if (! appliedMix.isSmoothing() && appliedMix.getCurrentValue() <= activeMix)
        return;

    // Repeats at low feedback fall into the denormal range within seconds.
#if NALVO_FX_SSE2
    const fx::ScopedFlushDenormals noDenormals;
#else
    juce::ScopedNoDenormals noDenormals;
#endif

    float* left = buffer.getWritePointer (0);
    float* right = numChannels > 1 ? buffer.getWritePointer (1) : nullptr;

    float inL[run], inR[run], dry[run + 8], wet[run + 8], dL[run + 1], dR[run + 1], yL[run], yR[run];
    float writeL[run], writeR[run], monoOut[run], mixes[run + 8];
    double delaysL[run], delaysR[run];

    for (int start = 0; start < numSamples;)
    {
        // A run must not read what it writes: shorter than the shortest delay it passes (the
        // reads of a sample reach at most one position past its delay).
        const double reach = std::min (shortestReach (lineLeft, delayLeft, targetLeft),
                                       shortestReach (lineRight, delayRight, targetRight));
        int n = std::min ({ run, numSamples - start, std::max (1, static_cast<int> (reach) - 1) });

        // Runs end on the tone blocks' grid where they can, so that the next starts a block.
        if (kernel != fx::Kernel::reference && tonePhase + n > toneBlock)
            n -= (tonePhase + n) % toneBlock;

        // The equal-power mix gains.
        const auto mixBefore = appliedMix;

#if NALVO_FX_AVX2
        if (kernel == fx::Kernel::avx2)
        {
            // In float, eight at a time, for every sample (a settled mix too), so that each
            // sample's gains do not depend on where its run starts.
            fx::nextValues (appliedMix, mixes, n);
            std::fill (mixes + n, mixes + n + 8, mixes[n - 1]);
            equalPowerGainsEight (mixes, dry, wet, n);
        }
        else
#endif
        if (appliedMix.isSmoothing())
        {
            fx::glideEqualPowerGains (appliedMix, mixes, dry, wet, n, kernel);
        }
        else
        {
            // A settled mix: the same gains for the whole run.
            const auto gains = fx::equalPowerGains (appliedMix.getCurrentValue());
            std::fill (dry, dry + n, gains.dry);
            std::fill (wet, wet + n, gains.wet);
        }

        const bool perSample = kernel == fx::Kernel::reference;
        bool glideGiven = false;
#if NALVO_FX_SSE2
        if (! perSample && lineLeft.size() > 0 && lineRight.size() > 0 && glides (delayLeft, targetLeft)
            && glides (delayRight, targetRight))
        {
            glideBoth (delayLeft, targetLeft, delayRight, targetRight, n, delaysL, delaysR);
            glideGiven = true;
        }
#endif
        bool glidesL = false, glidesR = false, readL = false, readR = false;

#if NALVO_FX_AVX2
        if (kernel == fx::Kernel::avx2 && tonePhase == 0 && n % toneBlock == 0 && lineLeft.size() > 0
            && lineRight.size() > 0)
        {
            // The whole run in one call. A resting line whose run does not wrap is read in it;
            // the others are read first.
            const auto source = [&] (const DelayLine& line, double& delay, double target, float* d, double* delays,
                                     bool& glidesNow, bool& readNow, float& fraction) noexcept -> const float* {
                if (! glideGiven && ! glides (delay, target))
                {
                    const int i0 = settledStart (line, delay, fraction);
                    if (i0 + n < line.size())
                        return line.data() + i0;
                }
                glidesNow = readRun (line, delay, target, n, d, delays, false, glideGiven, true);
                readNow = true;
                fraction = 0.0f;
                d[n] = 0.0f;
                return d;
            };

            FusedRun r;
            r.readL = source (lineLeft, delayLeft, targetLeft, dL, delaysL, glidesL, readL, r.fractionL);
            r.readR = source (lineRight, delayRight, targetRight, dR, delaysR, glidesR, readR, r.fractionR);
            r.inL = left + start;
            r.inR = right != nullptr ? right + start : r.inL;
            r.outL = left + start;
            r.outR = right != nullptr ? right + start : monoOut;
            r.wet = wet;
            r.dry = dry;
            const bool directL = lineLeft.getWriteIndex() + n <= lineLeft.size();
            const bool directR = lineRight.getWriteIndex() + n <= lineRight.size();
            r.writeL = directL ? lineLeft.data() + lineLeft.getWriteIndex() : writeL;
            r.writeR = directR ? lineRight.data() + lineRight.getWriteIndex() : writeR;
            r.takenL = inL;
            r.takenR = inR;
            r.n = n;
            r.feedback = feedback;
            r.a = toneLowPass;
            r.b = toneHighPass;
            r.low = &lowPassScan;
            r.high = &highPassScan;
            for (int side = 0; side < 2; ++side)
            {
                r.state[side][0] = lowPassState[side];
                r.state[side][1] = highPassOut[side];
            }

            if (pingPong ? fusedRunWide<true> (r) : fusedRunWide<false> (r))
            {
                for (int side = 0; side < 2; ++side)
                {
                    lowPassState[side] = r.state[side][0];
                    highPassOut[side] = r.state[side][1];
                }
                if (directL)
                    lineLeft.advance (n);
                else
                    lineLeft.writeBlock (writeL, n);
                if (directR)
                    lineRight.advance (n);
                else
                    lineRight.writeBlock (writeR, n);
                start += n;
                continue;
            }

            // A value that is not finite: the general loop below handles it, from the input
            // as taken (the lines' new samples lie past what the run reads, and it writes them
            // again).
            std::copy (inL, inL + n, left + start);
            if (right != nullptr)
                std::copy (inR, inR + n, right + start);
        }
#endif

        if (! readL)
            glidesL = readRun (lineLeft, delayLeft, targetLeft, n, dL, delaysL, perSample, glideGiven, kernel == fx::Kernel::avx2);
        if (! readR)
            glidesR = readRun (lineRight, delayRight, targetRight, n, dR, delaysR, perSample, glideGiven, kernel == fx::Kernel::avx2);

        // The input: a NaN or infinite one would otherwise circulate in the lines for minutes.
        for (int j = 0; j < n; ++j)
            inL[j] = silencedIfNonFinite (left[start + j]);
        if (right != nullptr)
            for (int j = 0; j < n; ++j)
                inR[j] = silencedIfNonFinite (right[start + j]);
        else
            std::copy (inL, inL + n, inR);

        // The tone filters are the only recursion within a run.
        const float* sourceL = pingPong ? dR : dL;
        const float* sourceR = pingPong ? dL : dR;
        if (kernel == fx::Kernel::reference || ! NALVO_FX_SSE2)
            toneFilters (sourceL, sourceR, n, toneLowPass, toneHighPass, lowPassState[0], lowPassState[1], highPassOut[0],
                         highPassOut[1], highPassIn[0], highPassIn[1], yL, yR);
        else
            toneFiltersInBlocks (sourceL, sourceR, n, yL, yR);

        // In ping-pong mode the mono sum enters on the left; sendL and sendR are what the
        // lines receive besides their repeats.
        float monoSum[run], silence[run];
        const float* sendL = inL;
        const float* sendR = inR;
        if (pingPong)
        {
            for (int j = 0; j < n; ++j)
                monoSum[j] = (inL[j] + inR[j]) * 0.5f;
            std::fill (silence, silence + n, 0.0f);
            sendL = monoSum;
            sendR = silence;
        }

        // The outputs go straight to the buffer, whose input the run has taken already.
        float* outL = left + start;
        float* outR = right != nullptr ? right + start : monoOut;
        std::uint32_t broken = 0;
        int j0 = 0;
#if NALVO_DELAY_WIDE
        if (kernel == fx::Kernel::avx2)
            j0 = feedbackAndMixWide (yL, yR, sendL, sendR, dL, dR, inL, inR, wet, dry, feedback, n, writeL, writeR, outL, outR, broken);
#endif
#if NALVO_FX_SSE2
        // The loop below four samples at a time, with the same operations.
        if (kernel != fx::Kernel::reference)
        {
            const __m128 fb = _mm_set1_ps (feedback);
            const __m128 exponent = _mm_castsi128_ps (_mm_set1_epi32 (0x7f800000));
            __m128i any = _mm_setzero_si128();

            for (; j0 + 4 <= n; j0 += 4)
            {
                const __m128 y0 = _mm_loadu_ps (yL + j0), y1 = _mm_loadu_ps (yR + j0);
                const __m128 w0 = _mm_add_ps (fx::fastTanh (_mm_mul_ps (fb, y0)), _mm_loadu_ps (sendL + j0));
                const __m128 w1 = _mm_add_ps (fx::fastTanh (_mm_mul_ps (fb, y1)), _mm_loadu_ps (sendR + j0));
                const __m128 wetGain = _mm_loadu_ps (wet + j0), dryGain = _mm_loadu_ps (dry + j0);
                const __m128 o0 = _mm_add_ps (_mm_mul_ps (_mm_loadu_ps (dL + j0), wetGain), _mm_mul_ps (_mm_loadu_ps (inL + j0), dryGain));
                const __m128 o1 = _mm_add_ps (_mm_mul_ps (_mm_loadu_ps (dR + j0), wetGain), _mm_mul_ps (_mm_loadu_ps (inR + j0), dryGain));
                _mm_storeu_ps (writeL + j0, w0);
                _mm_storeu_ps (writeR + j0, w1);
                _mm_storeu_ps (outL + j0, o0);
                _mm_storeu_ps (outR + j0, o1);

                const __m128 sum = _mm_add_ps (_mm_add_ps (_mm_add_ps (_mm_add_ps (_mm_add_ps (y0, y1), w0), w1), o0), o1);
                const __m128i e = _mm_castps_si128 (_mm_and_ps (sum, exponent));
                any = _mm_or_si128 (any, _mm_cmpeq_epi32 (e, _mm_castps_si128 (exponent)));
            }

            broken |= _mm_movemask_epi8 (any) != 0 ? 1u : 0u;
        }
#endif

        for (int j = j0; j < n; ++j)
        {
            writeL[j] = fx::fastTanh (feedback * yL[j]) + sendL[j];
            writeR[j] = fx::fastTanh (feedback * yR[j]) + sendR[j];
            outL[j] = dL[j] * wet[j] + inL[j] * dry[j];
            outR[j] = dR[j] * wet[j] + inR[j] * dry[j];
            broken |= fx::isNonFinite (yL[j] + yR[j] + writeL[j] + writeR[j] + outL[j] + outR[j]) ? 1u : 0u;
        }

        if (broken != 0)
        {
            // Only inputs near the float limit can overflow here; the lines must never hold a
            // non-finite value, so such a sample drops its repeats and restarts the loop filters.
            // The run ends with it; the next run goes on from its glide values.
            int j = 0;
            while (! fx::isNonFinite (yL[j] + yR[j] + writeL[j] + writeR[j] + outL[j] + outR[j]))
                ++j;

            writeL[j] = fx::finiteOr (sendL[j], 0.0f);
            writeR[j] = fx::finiteOr (sendR[j], 0.0f);
            outL[j] = fx::finiteOr (fx::finiteOr (dL[j], 0.0f) * wet[j] + inL[j] * dry[j], 0.0f);
            outR[j] = fx::finiteOr (fx::finiteOr (dR[j], 0.0f) * wet[j] + inR[j] * dry[j], 0.0f);

            resetToneFilters();
            delayLeft = glidesL ? delaysL[j] : delayLeft;
            delayRight = glidesR ? delaysR[j] : delayRight;

            // The mix glide stands where it stood after the sample.
            appliedMix = mixBefore;
            for (int k = 0; k <= j && appliedMix.isSmoothing(); ++k)
                appliedMix.getNextValue();

            // The samples after it are the next run's input again (as taken, which that run
            // takes the same).
            for (int k = j + 1; k < n; ++k)
            {
                outL[k] = inL[k];
                if (right != nullptr)
                    outR[k] = inR[k];
            }
            n = j + 1;
        }

        lineLeft.writeBlock (writeL, n);
        lineRight.writeBlock (writeR, n);

        start += n;
    }

    updateTail();
}

} // namespace nalvo
