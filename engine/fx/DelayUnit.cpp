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
 #define NALVO_WIDE_TARGET __attribute__ ((target ("avx2")))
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
    coefficientTone = std::numeric_limits<float>::quiet_NaN();   // the next settings recompute them at this rate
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
}

void DelayUnit::resetToneFilters() noexcept
{
    for (int side = 0; side < 2; ++side)
    {
        lowPassState[side] = 0.0f;
        highPassOut[side] = 0.0f;
        highPassIn[side] = 0.0f;
    }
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
        targetLeft = lineTarget (divisionBeats (divisionLeft) * 60.0 / tempo, rate, lineLeft);
        targetRight = lineTarget (divisionBeats (divisionRight) * 60.0 / tempo, rate, lineRight);
    }
    else
    {
        if (std::isfinite (leftMs))
            targetLeft = lineTarget (std::clamp (leftMs, 5.0f, 5000.0f) * 0.001, rate, lineLeft);
        if (std::isfinite (rightMs))
            targetRight = lineTarget (std::clamp (rightMs, 5.0f, 5000.0f) * 0.001, rate, lineRight);
    }

    // Called for every chunk: the tone coefficients are computed again only when the tone moved.
    if (tone != coefficientTone)
    {
        toneLowPass = onePoleLowPassCoefficient (18000.0f - 16750.0f * std::clamp (-tone, 0.0f, 1.0f), rate);
        toneHighPass = onePoleHighPassCoefficient (20.0f + 880.0f * std::clamp (tone, 0.0f, 1.0f), rate);
        coefficientTone = tone;
    }

    appliedMix.setTargetValue (enabled ? mix : 0.0f);
    updateTail();
}

void DelayUnit::updateTail() noexcept
{
    if (! enabled || mix <= activeMix)
        return;

    const double longest = std::max ({ delayLeft, delayRight, targetLeft, targetRight });

    // Called twice per chunk: the logarithms only when the delays or the feedback moved.
    if (longest == tailLongest && feedback == tailFeedback)
        return;

    tailLongest = longest;
    tailFeedback = feedback;
    tailSeconds = domain::feedbackTailTime (std::min (longest / sampleRate, lineSeconds) + 0.1, feedback);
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

    // toneFilters with the sides in the lanes of one register, lane by lane the same operations.
    void toneFiltersInLanes (const float* sourceL, const float* sourceR, int n, float a, float b, float& lp0, float& lp1,
                             float& hpOut0, float& hpOut1, float& hpIn0, float& hpIn1, float* yL, float* yR) noexcept
    {
#if NALVO_FX_SSE2
        __m128 lp = _mm_setr_ps (lp0, lp1, 0.0f, 0.0f);
        __m128 hpOut = _mm_setr_ps (hpOut0, hpOut1, 0.0f, 0.0f);
        __m128 hpIn = _mm_setr_ps (hpIn0, hpIn1, 0.0f, 0.0f);
        const __m128 av = _mm_set1_ps (a), bv = _mm_set1_ps (b);

        for (int j = 0; j < n; ++j)
        {
            const __m128 source = _mm_unpacklo_ps (_mm_load_ss (sourceL + j), _mm_load_ss (sourceR + j));
            lp = _mm_add_ps (lp, _mm_mul_ps (_mm_sub_ps (source, lp), av));
            hpOut = _mm_mul_ps (_mm_sub_ps (_mm_add_ps (lp, hpOut), hpIn), bv);
            hpIn = lp;
            _mm_store_ss (yL + j, hpOut);
            _mm_store_ss (yR + j, _mm_shuffle_ps (hpOut, hpOut, _MM_SHUFFLE (1, 1, 1, 1)));
        }

        const auto lanes = [] (__m128 v, float& first, float& second) {
            first = _mm_cvtss_f32 (v);
            second = _mm_cvtss_f32 (_mm_shuffle_ps (v, v, _MM_SHUFFLE (1, 1, 1, 1)));
        };
        lanes (lp, lp0, lp1);
        lanes (hpOut, hpOut0, hpOut1);
        lanes (hpIn, hpIn0, hpIn1);
#else
        toneFilters (sourceL, sourceR, n, a, b, lp0, lp1, hpOut0, hpOut1, hpIn0, hpIn1, yL, yR);
#endif
    }

#if NALVO_DELAY_WIDE
    // The feedback and mix loop of process eight samples at a time, with the same operations;
    // returns how many samples it did.
    NALVO_WIDE_TARGET int feedbackAndMixWide (const float* yL, const float* yR, const float* sendL, const float* sendR,
                                              const float* dL, const float* dR, const float* inL, const float* inR,
                                              const float* wet, const float* dry, float feedback, int n, float* writeL,
                                              float* writeR, float* outL, float* outR, std::uint32_t& broken) noexcept
    {
        const __m256 fb = _mm256_set1_ps (feedback);
        const __m256 exponent = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7f800000));
        __m256i any = _mm256_setzero_si256();
        int j = 0;

        for (; j + 8 <= n; j += 8)
        {
            const __m256 y0 = _mm256_loadu_ps (yL + j), y1 = _mm256_loadu_ps (yR + j);
            const __m256 w0 = _mm256_add_ps (fx::fastTanh (_mm256_mul_ps (fb, y0)), _mm256_loadu_ps (sendL + j));
            const __m256 w1 = _mm256_add_ps (fx::fastTanh (_mm256_mul_ps (fb, y1)), _mm256_loadu_ps (sendR + j));
            const __m256 wetGain = _mm256_loadu_ps (wet + j), dryGain = _mm256_loadu_ps (dry + j);
            const __m256 o0 = _mm256_add_ps (_mm256_mul_ps (_mm256_loadu_ps (dL + j), wetGain), _mm256_mul_ps (_mm256_loadu_ps (inL + j), dryGain));
            const __m256 o1 = _mm256_add_ps (_mm256_mul_ps (_mm256_loadu_ps (dR + j), wetGain), _mm256_mul_ps (_mm256_loadu_ps (inR + j), dryGain));
            _mm256_storeu_ps (writeL + j, w0);
            _mm256_storeu_ps (writeR + j, w1);
            _mm256_storeu_ps (outL + j, o0);
            _mm256_storeu_ps (outR + j, o1);

            const __m256 sum = _mm256_add_ps (_mm256_add_ps (_mm256_add_ps (_mm256_add_ps (_mm256_add_ps (y0, y1), w0), w1), o0), o1);
            const __m256i e = _mm256_castps_si256 (_mm256_and_ps (sum, exponent));
            any = _mm256_or_si256 (any, _mm256_cmpeq_epi32 (e, _mm256_castps_si256 (exponent)));
        }

        broken |= _mm256_movemask_epi8 (any) != 0 ? 1u : 0u;
        return j;
    }
#endif

    /** One line's reads for a run: out[j] = line read at the delay after j + 1 glide steps, as
        DelayLine::read computes it (the delay limited, the whole and fractional parts apart).
        The delay is left after the last step; delays[j] keeps each step's value, except where
        the glide no longer moves it: then it returns false and delays is not written. */
    bool readRun (const DelayLine& line, double& delay, double target, int n, float* out, double* delays,
                  bool perSample, bool glideGiven = false) noexcept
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

        const auto position = [&] (double d, float& fraction) noexcept
        {
            d = d < 1.0 ? 1.0 : (d < longest ? d : longest);
            const double whole = std::floor (d);
            const double part = d - whole;
            fraction = part > 0.0 ? static_cast<float> (1.0 - part) : 0.0f;
            return static_cast<int> (whole) + (part > 0.0 ? 1 : 0);
        };

        if (! glideGiven && delay + (target - delay) * glidePerSample == delay)
        {
            // Settled (the glide no longer moves it): one fraction, consecutive positions.
            float fraction;
            int i0 = writeIndex - position (delay, fraction);
            i0 += i0 < 0 ? length : 0;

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

        for (j = 0; j < n; ++j)
        {
            const int i0 = first[j];
            const int i1 = i0 + 1 == length ? 0 : i0 + 1;
            out[j] = s[i0] + fractions[j] * (s[i1] - s[i0]);
        }
        return true;
    }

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
    juce::ScopedNoDenormals noDenormals;

    float* left = buffer.getWritePointer (0);
    float* right = numChannels > 1 ? buffer.getWritePointer (1) : nullptr;

    float inL[run], inR[run], dry[run], wet[run], dL[run], dR[run], yL[run], yR[run];
    float writeL[run], writeR[run], monoOut[run], mixes[run];
    double delaysL[run], delaysR[run];

    for (int start = 0; start < numSamples;)
    {
        // A run must not read what it writes: shorter than the shortest delay it passes (the
        // reads of a sample reach at most one position past its delay).
        const double reach = std::min (shortestReach (lineLeft, delayLeft, targetLeft),
                                       shortestReach (lineRight, delayRight, targetRight));
        int n = std::min ({ run, numSamples - start, std::max (1, static_cast<int> (reach) - 1) });

        // The input (a NaN or infinite one would otherwise circulate in the lines for minutes)
        // and the equal-power mix gains.
        for (int j = 0; j < n; ++j)
            inL[j] = silencedIfNonFinite (left[start + j]);
        if (right != nullptr)
            for (int j = 0; j < n; ++j)
                inR[j] = silencedIfNonFinite (right[start + j]);
        else
            std::copy (inL, inL + n, inR);

        const auto mixBefore = appliedMix;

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
        const bool glidesL = readRun (lineLeft, delayLeft, targetLeft, n, dL, delaysL, perSample, glideGiven);
        const bool glidesR = readRun (lineRight, delayRight, targetRight, n, dR, delaysR, perSample, glideGiven);

        // The tone filters are the only recursion within a run.
        const float* sourceL = pingPong ? dR : dL;
        const float* sourceR = pingPong ? dL : dR;
        float lp0 = lowPassState[0], hpOut0 = highPassOut[0], hpIn0 = highPassIn[0];
        float lp1 = lowPassState[1], hpOut1 = highPassOut[1], hpIn1 = highPassIn[1];
        const float a = toneLowPass, b = toneHighPass;

        if (kernel == fx::Kernel::reference)
            toneFilters (sourceL, sourceR, n, a, b, lp0, lp1, hpOut0, hpOut1, hpIn0, hpIn1, yL, yR);
        else
            toneFiltersInLanes (sourceL, sourceR, n, a, b, lp0, lp1, hpOut0, hpOut1, hpIn0, hpIn1, yL, yR);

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

            lp0 = hpOut0 = hpIn0 = lp1 = hpOut1 = hpIn1 = 0.0f;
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

        lowPassState[0] = lp0; highPassOut[0] = hpOut0; highPassIn[0] = hpIn0;
        lowPassState[1] = lp1; highPassOut[1] = hpOut1; highPassIn[1] = hpIn1;

        lineLeft.writeBlock (writeL, n);
        lineRight.writeBlock (writeR, n);

        start += n;
    }

    updateTail();
}

} // namespace nalvo
