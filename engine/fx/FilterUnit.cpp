#include "engine/fx/FilterUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <emmintrin.h>   // SSE2, always there on x86_64

// The wide kernel is compiled into every x86-64 build through a function target attribute and
// picked at run time, so the module still runs on CPUs without AVX2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #define NALVO_FILTER_WIDE 1
 #define NALVO_WIDE_TARGET __attribute__ ((target ("avx2")))
#else
 #define NALVO_FILTER_WIDE 0
#endif
#define NALVO_INLINE __attribute__ ((always_inline)) inline

#include "engine/fx/FxCommon.h"

namespace nalvo
{
namespace
{
constexpr float butterworthQ = 0.70710677f;
constexpr float qSpan = 16.970564f;   // butterworthQ * qSpan = 12 at full resonance
constexpr double parameterRampSeconds = 0.005;

// The state-variable stages need a cutoff strictly inside 0..Nyquist.
float cleanCutoff (float cutoffHz, double sampleRate) noexcept
{
    return std::min ((float) (0.49 * sampleRate), std::max (10.0f, cutoffHz));
}

juce::dsp::LadderFilterMode ladderMode (int mode, bool slope24) noexcept
{
    using M = juce::dsp::LadderFilterMode;
    switch (mode)
    {
        case FilterUnit::highPass: return slope24 ? M::HPF24 : M::HPF12;
        case FilterUnit::bandPass: return slope24 ? M::BPF24 : M::BPF12;
        default:                   return slope24 ? M::LPF24 : M::LPF12;
    }
}

// tan (x) for 0 < x < pi / 2, within 4e-14 (relative) of std::tan, so that rounded to float it
// is std::tan's own value but for a rare last bit; branch-free and far cheaper while the cutoff
// glides. Above pi / 4 it is cos / sin of pi / 2 - x; both series on 0 .. pi / 4 leave < 1e-15.
double fastTan (double x) noexcept
{
    constexpr double quarterPi = 0.78539816339744831, halfPi = 1.5707963267948966;
    const bool upper = x > quarterPi;
    const double y = upper ? halfPi - x : x;
    const double y2 = y * y;

    double s = 1.0 / 6227020800.0;
    s = s * y2 - 1.0 / 39916800.0;
    s = s * y2 + 1.0 / 362880.0;
    s = s * y2 - 1.0 / 5040.0;
    s = s * y2 + 1.0 / 120.0;
    s = s * y2 - 1.0 / 6.0;
    s = (s * y2 + 1.0) * y;

    double c = -1.0 / 87178291200.0;
    c = c * y2 + 1.0 / 479001600.0;
    c = c * y2 - 1.0 / 3628800.0;
    c = c * y2 + 1.0 / 40320.0;
    c = c * y2 - 1.0 / 720.0;
    c = c * y2 + 1.0 / 24.0;
    c = c * y2 - 0.5;
    c = c * y2 + 1.0;

    return upper ? c / s : s / c;
}

// fastTan of two values, operation for operation, so the same results to the bit (a - c is
// a + -c, and one division of the selected numerator and denominator is the selected division).
inline __m128d fastTan (__m128d x) noexcept
{
    const __m128d upper = _mm_cmpgt_pd (x, _mm_set1_pd (0.78539816339744831));
    const auto select = [] (__m128d condition, __m128d ifTrue, __m128d ifFalse) {
        return _mm_or_pd (_mm_and_pd (condition, ifTrue), _mm_andnot_pd (condition, ifFalse));
    };
    const __m128d y = select (upper, _mm_sub_pd (_mm_set1_pd (1.5707963267948966), x), x);
    const __m128d y2 = _mm_mul_pd (y, y);

    __m128d s = _mm_set1_pd (1.0 / 6227020800.0);
    for (const double k : { -1.0 / 39916800.0, 1.0 / 362880.0, -1.0 / 5040.0, 1.0 / 120.0, -1.0 / 6.0, 1.0 })
        s = _mm_add_pd (_mm_mul_pd (s, y2), _mm_set1_pd (k));
    s = _mm_mul_pd (s, y);

    __m128d c = _mm_set1_pd (-1.0 / 87178291200.0);
    for (const double k : { 1.0 / 479001600.0, -1.0 / 3628800.0, 1.0 / 40320.0, -1.0 / 720.0, 1.0 / 24.0, -0.5, 1.0 })
        c = _mm_add_pd (_mm_mul_pd (c, y2), _mm_set1_pd (k));

    return _mm_div_pd (select (upper, c, s), select (upper, s, c));
}

// tan (pi f / sr) rounded to float, as fastTan gives it, for the cutoffs cs[index[k]].
void exactTangents (const float* cs, const int* index, int count, double sampleRate, float* g) noexcept
{
    constexpr double pi = juce::MathConstants<double>::pi;
    int k = 0;
    for (; k + 2 <= count; k += 2)
    {
        const __m128d f = _mm_setr_pd ((double) cs[index[k]], (double) cs[index[k + 1]]);
        const __m128 t = _mm_cvtpd_ps (fastTan (_mm_div_pd (_mm_mul_pd (_mm_set1_pd (pi), f), _mm_set1_pd (sampleRate))));
        g[index[k]] = _mm_cvtss_f32 (t);
        g[index[k + 1]] = _mm_cvtss_f32 (_mm_shuffle_ps (t, t, _MM_SHUFFLE (1, 1, 1, 1)));
    }
    for (; k < count; ++k)
        g[index[k]] = (float) fastTan (pi * cs[index[k]] / sampleRate);
}

constexpr int glideBatch = 64;
constexpr int tangentSpacing = 8;

// The tangents of m gliding cutoffs (m at most glideBatch). They are exact at every eighth
// sample and the last; between two of those they lie on the line through them (in the cutoff,
// which a glide's end inside the stretch bends) wherever that line is within float rounding of
// the tangent, which holds for the slow sweeps of modulation: its relative error is about
// (1 + g^2) dx^2 / 4 for a step of dx radians. Faster glides are computed exactly throughout.
void glideTangents (const float* cs, int m, double sampleRate, float* g) noexcept
{
    int points[glideBatch / tangentSpacing + 1], numPoints = 0;
    for (int i = 0; i < m - 1; i += tangentSpacing)
        points[numPoints++] = i;
    points[numPoints++] = m - 1;
    exactTangents (cs, points, numPoints, sampleRate, g);

    const double radiansPerHz = juce::MathConstants<double>::pi / sampleRate;
    int rest[glideBatch], numRest = 0;

    for (int p = 0; p + 1 < numPoints; ++p)
    {
        const int a = points[p], b = points[p + 1];
        const float fa = cs[a], ga = g[a], gb = g[b];
        const double dx = radiansPerHz * ((double) cs[b] - (double) fa);
        const double steepest = 1.0 + (double) std::max (ga, gb) * (double) std::max (ga, gb);

        if (steepest * dx * dx > 2.4e-7)
        {
            for (int i = a + 1; i < b; ++i)
                rest[numRest++] = i;
        }
        else if (cs[b] == fa)
        {
            std::fill (g + a + 1, g + b, ga);
        }
        else
        {
            const float slope = (gb - ga) / (cs[b] - fa);
            int i = a + 1;
            if (b - a == tangentSpacing)
            {
                // The seven between in two fours (the same operations, so the same values); the
                // eighth lane writes g[b], which is put back.
                const __m128 base = _mm_set1_ps (ga), from = _mm_set1_ps (fa), step = _mm_set1_ps (slope);
                for (; i < b; i += 4)
                    _mm_storeu_ps (g + i, _mm_add_ps (base, _mm_mul_ps (_mm_sub_ps (_mm_loadu_ps (cs + i), from), step)));
                g[b] = gb;
            }
            for (; i < b; ++i)
                g[i] = ga + (cs[i] - fa) * slope;
        }
    }

    exactTangents (cs, rest, numRest, sampleRate, g);
}

int rampSteps (double seconds, double sampleRate) noexcept
{
    return (int) std::floor (seconds * sampleRate);
}
} // namespace

FilterUnit::FilterUnit()
{
    // Stage 2 only ever runs as a plain Butterworth section.
    for (auto& stage : svfStages)
        stage.setCoefficients (stage.g, (float) (1.0 / (double) butterworthQ));
}

void FilterUnit::StateVariableStage::setCoefficients (float newG, float newR2) noexcept
{
    g = newG;
    r2 = newR2;
}

FilterUnit::~FilterUnit() = default;

void FilterUnit::prepare (const juce::dsp::ProcessSpec& spec, int model)
{
    sampleRate = fx::safeSampleRate (spec.sampleRate);
    const auto capacity = std::max<juce::uint32> (1, spec.maximumBlockSize);

    // Only channels 0 and 1 are ever filtered.
    const juce::dsp::ProcessSpec stereo { sampleRate, capacity, 2 };
    ladder.prepare (stereo);

    if (svfBuffer.getNumChannels() != 2 || svfBuffer.getNumSamples() != (int) capacity)
        svfBuffer.setSize (2, (int) capacity);

    cutoff.reset (rampSteps (parameterRampSeconds, sampleRate));
    q.reset (rampSteps (parameterRampSeconds, sampleRate));
    drive.reset (rampSteps (parameterRampSeconds, sampleRate));
    modelMix.reset (rampSteps (fx::smoothingSeconds, sampleRate));

    ladderModel = (model == 1);
    reset();
    cutoff.setCurrentAndTargetValue (cleanCutoff (cutoff.getTargetValue(), sampleRate));
}

void FilterUnit::reset()
{
    clearSignalState();
    cutoff.setCurrentAndTargetValue (cutoff.getTargetValue());
    q.setCurrentAndTargetValue (q.getTargetValue());
    drive.setCurrentAndTargetValue (drive.getTargetValue());
    modelMix.setCurrentAndTargetValue (ladderModel ? 1.0f : 0.0f);
    lastCutoff = -1.0f;
    lastQ = -1.0f;
}

void FilterUnit::clearSignalState()
{
    ladder.reset();
    for (auto& stage : svfStages)
        stage.clear();
}

void FilterUnit::setParameters (bool enabled, int model, int newMode, bool newSlope24,
                                float cutoffHz, float resonance, float newDrive)
{
    // A NaN or runaway value (a broken modulation, a host glitch) must not reach the filters,
    // whose states it would poison; finite values inside the expected ranges pass unchanged.
    cutoffHz = std::isnan (cutoffHz) ? 18000.0f : std::max (1.0f, cutoffHz);
    resonance = std::isnan (resonance) ? 0.1f : juce::jlimit (0.0f, 1.0f, resonance);
    newDrive = std::isnan (newDrive) ? 1.0f : juce::jlimit (1.0f, 8.0f, newDrive);

    ladderModel = (model == 1);
    const float mixTarget = ladderModel ? 1.0f : 0.0f;

    if (! enabled)
    {
        modelMix.setCurrentAndTargetValue (mixTarget);
    }
    else if (! modelMix.isSmoothing() && modelMix.getCurrentValue() != mixTarget)
    {
        // The incoming model starts from silence, not from whatever it held when it faded out.
        if (ladderModel)
            ladder.reset();
        else
            for (auto& stage : svfStages)
                stage.clear();
    }

    modelMix.setTargetValue (mixTarget);

    mode = newMode;
    if (newSlope24 != slope24)
        svfStages[1].clear();
    slope24 = newSlope24;

    if (modelMix.getCurrentValue() > 0.0f || modelMix.getTargetValue() > 0.0f)
    {
        ladder.setMode (ladderMode (mode, slope24));
        ladder.setCutoffFrequencyHz (cutoffHz);
        ladder.setResonance (resonance);
    }

    cutoff.setTargetValue (cleanCutoff (cutoffHz, sampleRate));
    // Called for every chunk: the power only when the resonance moved.
    if (resonance != qResonance)
    {
        qResonance = resonance;
        qTarget = butterworthQ * std::pow (qSpan, resonance);
    }
    q.setTargetValue (qTarget);
    drive.setTargetValue (newDrive);
}

void FilterUnit::process (juce::dsp::AudioBlock<float> block)
{
    const auto numSamples = block.getNumSamples();
    const auto capacity = (size_t) svfBuffer.getNumSamples();
    if (numSamples == 0 || block.getNumChannels() == 0 || capacity == 0)
        return;

    juce::ScopedNoDenormals noDenormals;
    auto stereo = block.getSubsetChannelBlock (0, std::min<size_t> (2, block.getNumChannels()));

    for (size_t start = 0; start < numSamples; start += capacity)
        processChunk (stereo.getSubBlock (start, std::min (capacity, numSamples - start)));
}

void FilterUnit::processChunk (juce::dsp::AudioBlock<float> chunk)
{
    const auto n = (int) chunk.getNumSamples();
    const auto channels = (int) chunk.getNumChannels();

    const bool cleanActive = modelMix.getCurrentValue() < 1.0f || modelMix.getTargetValue() < 1.0f;
    const bool dirtyActive = modelMix.getCurrentValue() > 0.0f || modelMix.getTargetValue() > 0.0f;
    bool cleanInPlace = false;

    if (cleanActive)
    {
        // Without the ladder running the clean output can replace the input at once.
        float* svfOut[2] = { svfBuffer.getWritePointer (0), svfBuffer.getWritePointer (1) };
        float* inPlace[2] = { chunk.getChannelPointer (0), channels > 1 ? chunk.getChannelPointer (1) : nullptr };
        const bool direct = ! dirtyActive && ! modelMix.isSmoothing();
        cleanOutputFinite = false;
        runClean (chunk, direct ? inPlace : svfOut);
        if (direct)
            cleanInPlace = true;
    }
    else
    {
        cutoff.skip (n);
        q.skip (n);
    }

    if (dirtyActive)
        runLadder (chunk);
    else
        drive.skip (n);

    if (modelMix.isSmoothing())
    {
        for (int i = 0; i < n; ++i)
        {
            const float m = modelMix.getNextValue();
            if (m == 1.0f)
                continue;

            for (int ch = 0; ch < channels; ++ch)
            {
                const float svf = svfBuffer.getSample (ch, i);
                const float out = m == 0.0f ? svf : svf + (chunk.getSample (ch, i) - svf) * m;
                chunk.setSample (ch, i, out);
            }
        }
    }
    else if (modelMix.getCurrentValue() != 1.0f && ! cleanInPlace)
    {
        // Settled at 0 (settled elsewhere cannot happen: targets are 0 or 1).
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::copy (chunk.getChannelPointer ((size_t) ch),
                                               svfBuffer.getReadPointer (ch), n);
    }

    // A NaN or Inf that got in (from the input or an overflow) would otherwise stay in the
    // recursive states for good: silence it and restart the filters from zero. Where the clean
    // kernel wrote the chunk and saw every value it wrote finite, there is nothing to look for.
    bool poisoned = false;
    if (! (cleanInPlace && cleanOutputFinite))
        for (int ch = 0; ch < channels; ++ch)
            poisoned |= fx::sanitiseSamples (chunk.getChannelPointer ((size_t) ch), n);
    if (poisoned)
        clearSignalState();
}

namespace
{
// One section on channels 0 and 1 (lanes 0 and 1): the operations of
// juce::dsp::StateVariableTPTFilter::processSample, in its order, so the results are its own.
template <int mode>
NALVO_INLINE __m128 stateVariableSection (__m128 x, __m128& s1, __m128& s2, __m128 g, __m128 gPlusR2, __m128 h) noexcept
{
    const __m128 yHP = _mm_mul_ps (h, _mm_sub_ps (_mm_sub_ps (x, _mm_mul_ps (s1, gPlusR2)), s2));
    const __m128 yBP = _mm_add_ps (_mm_mul_ps (yHP, g), s1);
    s1 = _mm_add_ps (_mm_mul_ps (yHP, g), yBP);
    const __m128 yLP = _mm_add_ps (_mm_mul_ps (yBP, g), s2);
    s2 = _mm_add_ps (_mm_mul_ps (yBP, g), yLP);
    if constexpr (mode == FilterUnit::highPass)
        return yHP;
    else if constexpr (mode == FilterUnit::bandPass)
        return yBP;
    else
        return yLP;
}

// The coefficients of a section's short form, from its g and r2 in float. The library's
// recursion multiplied out moves the states by s1 += 2 g yHP = w (x - s2) + e s1 and
// s2 += 2 g yBP = c (x - s2) + w s1; summed as (s + k s) + (products of x and the other state),
// each state waits on three operations per sample instead of seven, and no coefficient near 1
// is rounded (1 + e, 1 - c would be). hp and hpS1 give yHP.
struct ShortCoefficients
{
    __m128 w, e, c, hp, hpS1;
};

template <bool highPassOutput>
NALVO_INLINE ShortCoefficients shortCoefficients (__m128 g, __m128 r2) noexcept
{
    const __m128 gPlusR2 = _mm_add_ps (g, r2);
    const __m128 d = _mm_add_ps (_mm_set1_ps (1.0f), _mm_mul_ps (g, gPlusR2));   // 1 / h
    const __m128 w = _mm_div_ps (_mm_add_ps (g, g), d);
    ShortCoefficients k { w, _mm_sub_ps (_mm_setzero_ps(), _mm_mul_ps (w, gPlusR2)), _mm_mul_ps (g, w), {}, {} };
    if constexpr (highPassOutput)
    {
        k.hp = _mm_div_ps (_mm_set1_ps (1.0f), d);
        k.hpS1 = _mm_mul_ps (k.hp, gPlusR2);
    }
    return k;
}

template <int mode>
NALVO_INLINE __m128 shortSection (__m128 x, __m128& s1, __m128& s2, __m128 w, __m128 e, __m128 c, __m128 hp, __m128 hpS1) noexcept
{
    const __m128 next1 = _mm_add_ps (_mm_add_ps (s1, _mm_mul_ps (e, s1)), _mm_sub_ps (_mm_mul_ps (w, x), _mm_mul_ps (w, s2)));
    const __m128 next2 = _mm_add_ps (_mm_sub_ps (s2, _mm_mul_ps (c, s2)), _mm_add_ps (_mm_mul_ps (c, x), _mm_mul_ps (w, s1)));
    // yBP and yLP lie halfway between a state and its next value.
    const __m128 half = _mm_set1_ps (0.5f);
    __m128 y;
    if constexpr (mode == FilterUnit::highPass)
        y = _mm_sub_ps (_mm_mul_ps (hp, _mm_sub_ps (x, s2)), _mm_mul_ps (hpS1, s1));
    else if constexpr (mode == FilterUnit::bandPass)
        y = _mm_mul_ps (_mm_add_ps (s1, next1), half);
    else
        y = _mm_mul_ps (_mm_add_ps (s2, next2), half);
    s1 = next1;
    s2 = next2;
    return y;
}

// h = 1 / (1 + r2 g + g^2) of four samples from their products r2 g and g^2, in double and
// rounded to float, as StateVariableStage::setCoefficients computes it.
NALVO_INLINE __m128 sectionGains (__m128 r2g, __m128 g2) noexcept
{
    const __m128d one = _mm_set1_pd (1.0);
    const auto two = [one] (__m128 a, __m128 b) __attribute__ ((always_inline)) {
        return _mm_cvtpd_ps (_mm_div_pd (one, _mm_add_pd (_mm_add_pd (one, _mm_cvtps_pd (a)), _mm_cvtps_pd (b))));
    };
    return _mm_movelh_ps (two (r2g, g2), two (_mm_movehl_ps (r2g, r2g), _mm_movehl_ps (g2, g2)));
}

// A section's per-sample coefficients in either form: the library's g, g + r2 and h, or the
// short form's w, e, c and, for the high-pass output, h and h (g + r2).
struct SectionCoefficients
{
    __m128 k[5];
};

// One function for the coefficients of the gliding rows and of a settled stage, so that where a
// glide ends changes nothing: the library's come with h = 1 / (1 + r2 g + g^2) in double.
template <int mode, bool shortForm>
NALVO_INLINE SectionCoefficients sectionCoefficients (__m128 g, __m128 r2) noexcept
{
    if constexpr (shortForm)
    {
        const auto s = shortCoefficients<mode == FilterUnit::highPass> (g, r2);
        return { { s.w, s.e, s.c, s.hp, s.hpS1 } };
    }
    else
    {
        return { { g, _mm_add_ps (g, r2), sectionGains (_mm_mul_ps (r2, g), _mm_mul_ps (g, g)), _mm_setzero_ps(), _mm_setzero_ps() } };
    }
}

template <int mode, bool shortForm>
NALVO_INLINE __m128 section (__m128 x, __m128& s1, __m128& s2, const SectionCoefficients& k) noexcept
{
    if constexpr (shortForm)
        return shortSection<mode> (x, s1, s2, k.k[0], k.k[1], k.k[2], k.k[3], k.k[4]);
    else
        return stateVariableSection<mode> (x, s1, s2, k.k[0], k.k[1], k.k[2]);
}

// Two settled steps of the short form as one. A step moves the states by s' = s + D s + b x,
// with D = (e, -w; w, -c) and b = (w, c), so two move them by s'' = s + (2 D + D^2) s +
// (I + D) b x0 + b x1: each state waits on three operations per two samples. The first step's
// states, which the outputs need, come off that path.
struct TwoStepCoefficients
{
    __m128 e11, e12, e21, e22, p1, p2;
};

template <int mode>
NALVO_INLINE TwoStepCoefficients twoStepCoefficients (const SectionCoefficients& k) noexcept
{
    const __m128 w = k.k[0], e = k.k[1], c = k.k[2];
    const __m128 ww = _mm_mul_ps (w, w);
    const __m128 t = _mm_mul_ps (w, _mm_add_ps (_mm_set1_ps (2.0f), _mm_sub_ps (e, c)));
    return { _mm_add_ps (_mm_add_ps (e, e), _mm_sub_ps (_mm_mul_ps (e, e), ww)),
             _mm_sub_ps (_mm_setzero_ps(), t),
             t,
             _mm_sub_ps (_mm_sub_ps (_mm_mul_ps (c, c), _mm_add_ps (c, c)), ww),
             _mm_add_ps (w, _mm_mul_ps (w, _mm_sub_ps (e, c))),
             _mm_add_ps (_mm_sub_ps (c, _mm_mul_ps (c, c)), ww) };
}

template <int mode>
NALVO_INLINE void twoStepSection (__m128 x0, __m128 x1, __m128& s1, __m128& s2, const SectionCoefficients& k,
                                  const TwoStepCoefficients& t, __m128& y0, __m128& y1) noexcept
{
    const __m128 w = k.k[0], e = k.k[1], c = k.k[2];
    const __m128 mid1 = _mm_add_ps (_mm_add_ps (s1, _mm_mul_ps (e, s1)), _mm_sub_ps (_mm_mul_ps (w, x0), _mm_mul_ps (w, s2)));
    const __m128 mid2 = _mm_add_ps (_mm_sub_ps (s2, _mm_mul_ps (c, s2)), _mm_add_ps (_mm_mul_ps (c, x0), _mm_mul_ps (w, s1)));
    const __m128 next1 = _mm_add_ps (_mm_add_ps (s1, _mm_mul_ps (t.e11, s1)),
                                     _mm_add_ps (_mm_mul_ps (t.e12, s2), _mm_add_ps (_mm_mul_ps (t.p1, x0), _mm_mul_ps (w, x1))));
    const __m128 next2 = _mm_add_ps (_mm_add_ps (s2, _mm_mul_ps (t.e22, s2)),
                                     _mm_add_ps (_mm_mul_ps (t.e21, s1), _mm_add_ps (_mm_mul_ps (t.p2, x0), _mm_mul_ps (c, x1))));
    const __m128 half = _mm_set1_ps (0.5f);
    if constexpr (mode == FilterUnit::highPass)
    {
        const __m128 hp = k.k[3], hpS1 = k.k[4];
        y0 = _mm_sub_ps (_mm_mul_ps (hp, _mm_sub_ps (x0, s2)), _mm_mul_ps (hpS1, s1));
        y1 = _mm_sub_ps (_mm_mul_ps (hp, _mm_sub_ps (x1, mid2)), _mm_mul_ps (hpS1, mid1));
    }
    else if constexpr (mode == FilterUnit::bandPass)
    {
        y0 = _mm_mul_ps (_mm_add_ps (s1, mid1), half);
        y1 = _mm_mul_ps (_mm_add_ps (mid1, next1), half);
    }
    else
    {
        y0 = _mm_mul_ps (_mm_add_ps (s2, mid2), half);
        y1 = _mm_mul_ps (_mm_add_ps (mid2, next2), half);
    }
    s1 = next1;
    s2 = next2;
}

// How many of a form's coefficient rows a mode reads.
template <int mode, bool shortForm>
constexpr size_t rowsRead = shortForm && mode == FilterUnit::highPass ? 5 : 3;

// The coefficient rows of a gliding batch of m samples, four at a time (g and r2s padded to
// whole fours, which are never read): the first stage's at a[r][i], the second's, with 1 / Q
// r2b, at b[r][i + offset].
template <int mode, bool shortForm, size_t rows>
NALVO_INLINE void glideRows (float* g, float* r2s, int m, float r2b, float* const* a, float* const* b, int offset) noexcept
{
    const int padded = (m + 3) & ~3;
    std::fill (g + m, g + padded, 1.0f);
    std::fill (r2s + m, r2s + padded, 1.0f);
    const __m128 second = _mm_set1_ps (r2b);
    for (int i = 0; i < padded; i += 4)
    {
        const __m128 gi = _mm_loadu_ps (g + i);
        const auto ka = sectionCoefficients<mode, shortForm> (gi, _mm_loadu_ps (r2s + i));
        const auto kb = sectionCoefficients<mode, shortForm> (gi, second);
        for (size_t r = 0; r < rows; ++r)
        {
            _mm_storeu_ps (a[r] + i, ka.k[r]);
            _mm_storeu_ps (b[r] + i + offset, kb.k[r]);
        }
    }
}
} // namespace

#if NALVO_FILTER_WIDE
namespace
{
// tan (pi f / sr) of gliding cutoffs, eight at a time: the angle and its reduction to 0 .. pi / 4
// (pi / 2 - x above pi / 4, where tan x = cos / sin of it) in double, which the subtraction near
// Nyquist needs, then sin and cos by their series in float with fused products and one division.
// Within three float steps of tan (see the tangents test): a float step or two from the float
// the double series rounds to, at a third of its cost. The last tangent, which the stages keep
// when the glide ends, and those of a batch whose cutoff does not move are fastTan's, as a
// settled stage's are.
__attribute__ ((target ("avx2,fma"))) void tangentsWide (const float* cs, int m, double sampleRate, float* g) noexcept
{
    const float last = (float) fastTan (juce::MathConstants<double>::pi * cs[m - 1] / sampleRate);
    if (cs[0] == cs[m - 1])   // the cutoffs of a batch are monotonic
    {
        std::fill (g, g + m, last);
        return;
    }

    const __m256d radiansPerHz = _mm256_set1_pd (juce::MathConstants<double>::pi / sampleRate);
    const __m256d quarterPi = _mm256_set1_pd (0.78539816339744831), halfPi = _mm256_set1_pd (1.5707963267948966);
    const __m256i lowHalves = _mm256_setr_epi32 (0, 2, 4, 6, 1, 3, 5, 7);
    // The reduced angles of four cutoffs in float, and which of them were above pi / 4.
    const auto reduce = [&] (__m128 f, __m128& upper) __attribute__ ((target ("avx2,fma"), always_inline)) {
        const __m256d x = _mm256_mul_pd (_mm256_cvtps_pd (f), radiansPerHz);
        const __m256d above = _mm256_cmp_pd (x, quarterPi, _CMP_GT_OQ);
        upper = _mm_castsi128_ps (_mm256_castsi256_si128 (_mm256_permutevar8x32_epi32 (_mm256_castpd_si256 (above), lowHalves)));
        return _mm256_cvtpd_ps (_mm256_blendv_pd (x, _mm256_sub_pd (halfPi, x), above));
    };
    const auto eight = [&] (const float* f) __attribute__ ((target ("avx2,fma"), always_inline)) {
        __m128 upperLow, upperHigh;
        const __m128 yLow = reduce (_mm_loadu_ps (f), upperLow), yHigh = reduce (_mm_loadu_ps (f + 4), upperHigh);
        const __m256 y = _mm256_insertf128_ps (_mm256_castps128_ps256 (yLow), yHigh, 1);
        const __m256 upper = _mm256_insertf128_ps (_mm256_castps128_ps256 (upperLow), upperHigh, 1);
        const __m256 y2 = _mm256_mul_ps (y, y);
        __m256 s = _mm256_set1_ps (1.0f / 362880.0f);
        for (const float k : { -1.0f / 5040.0f, 1.0f / 120.0f, -1.0f / 6.0f, 1.0f })
            s = _mm256_fmadd_ps (s, y2, _mm256_set1_ps (k));
        s = _mm256_mul_ps (s, y);
        __m256 c = _mm256_set1_ps (-1.0f / 3628800.0f);
        for (const float k : { 1.0f / 40320.0f, -1.0f / 720.0f, 1.0f / 24.0f, -0.5f, 1.0f })
            c = _mm256_fmadd_ps (c, y2, _mm256_set1_ps (k));
        return _mm256_div_ps (_mm256_blendv_ps (s, c, upper), _mm256_blendv_ps (c, s, upper));
    };
    int i = 0;
    for (; i + 8 <= m; i += 8)
        _mm256_storeu_ps (g + i, eight (cs + i));
    if (i < m)
    {
        float rest[8];
        std::fill (rest, rest + 8, cs[m - 1]);
        std::copy (cs + i, cs + m, rest);
        float t[8];
        _mm256_storeu_ps (t, eight (rest));
        std::copy (t, t + (m - i), g + i);
    }
    g[m - 1] = last;
}
} // namespace
#endif

void FilterUnit::tangentsOfGlide (const float* cutoffs, int n, double sampleRate, float* g, fx::Kernel k) noexcept
{
#if NALVO_FILTER_WIDE
    if (fx::availableKernel (k) == fx::Kernel::avx2)
        return tangentsWide (cutoffs, n, sampleRate, g);
#else
    (void) k;
#endif
    glideTangents (cutoffs, n, sampleRate, g);
}

void FilterUnit::runClean (juce::dsp::AudioBlock<float> chunk, float* const* out)
{
#if NALVO_FILTER_WIDE
    if (kernel == fx::Kernel::avx2)
        return runCleanWide (chunk, out);
#endif
    if (kernel == fx::Kernel::reference)
        runCleanIn<false, false> (chunk, out);
    else
        runCleanIn<true, false> (chunk, out);
}

template <bool shortForm, bool wideTangents>
void FilterUnit::runCleanIn (juce::dsp::AudioBlock<float> chunk, float* const* out)
{
    // The mode and the slope are fixed for the chunk: each pair has its own loops.
    if constexpr (shortForm)
    {
        switch (mode)
        {
            case highPass: slope24 ? runShortAs<highPass, true, wideTangents> (chunk, out) : runShortAs<highPass, false, wideTangents> (chunk, out); break;
            case bandPass: slope24 ? runShortAs<bandPass, true, wideTangents> (chunk, out) : runShortAs<bandPass, false, wideTangents> (chunk, out); break;
            default:       slope24 ? runShortAs<lowPass, true, wideTangents> (chunk, out) : runShortAs<lowPass, false, wideTangents> (chunk, out); break;
        }
    }
    else
    {
        switch (mode)
        {
            case highPass: slope24 ? runReferenceAs<highPass, true> (chunk, out) : runReferenceAs<highPass, false> (chunk, out); break;
            case bandPass: slope24 ? runReferenceAs<bandPass, true> (chunk, out) : runReferenceAs<bandPass, false> (chunk, out); break;
            default:       slope24 ? runReferenceAs<lowPass, true> (chunk, out) : runReferenceAs<lowPass, false> (chunk, out); break;
        }
    }
}

#if NALVO_FILTER_WIDE
// The short form with AVX's three-operand forms, which spare the register copies. The recursion
// has no FMA (its latency would lengthen the states' paths), so its results are the SSE2
// kernel's for the same coefficients; the tangents of a glide are computed for every sample
// with FMA (the dispatch picks this kernel only where the CPU has both).
NALVO_WIDE_TARGET void FilterUnit::runCleanWide (juce::dsp::AudioBlock<float> chunk, float* const* out)
{
    runCleanIn<true, true> (chunk, out);
}
#else
void FilterUnit::runCleanWide (juce::dsp::AudioBlock<float> chunk, float* const* out)
{
    runCleanIn<true, false> (chunk, out);
}
#endif

void FilterUnit::takeGlide (int m, float* cs, float* qs, float* r2s, float* bandGain)
{
    fx::nextValues (cutoff, cs, m);

    if (q.isSmoothing())
    {
        fx::nextValues (q, qs, m);
        for (int i = 0; i < m; ++i)
        {
            r2s[i] = (float) (1.0 / (double) qs[i]);
            bandGain[i] = 1.0f / qs[i];
        }
    }
    else
    {
        // A Q at rest: its divisions once for the batch, written four at a time (the rows are
        // at least m rounded up to four long).
        const float qv = q.getTargetValue();
        const __m128 values[] = { _mm_set1_ps (qv), _mm_set1_ps ((float) (1.0 / (double) qv)), _mm_set1_ps (1.0f / qv) };
        float* const rows[] = { qs, r2s, bandGain };
        for (int i = 0; i < m; i += 4)
            for (int r = 0; r < 3; ++r)
                _mm_storeu_ps (rows[r] + i, values[r]);
    }
}

void FilterUnit::endGlide (const float* g, const float* cs, const float* qs, const float* r2s, int m)
{
    svfStages[0].setCoefficients (g[m - 1], r2s[m - 1]);
    svfStages[1].setCoefficients (g[m - 1], svfStages[1].r2);
    lastCutoff = cs[m - 1];
    lastQ = qs[m - 1];
}

template <int stageMode, bool twoStages>
void FilterUnit::runReferenceAs (juce::dsp::AudioBlock<float> chunk, float* const* out)
{
    const auto n = (int) chunk.getNumSamples();
    const bool stereo = chunk.getNumChannels() > 1;
    const float* in0 = chunk.getChannelPointer (0);
    const float* in1 = stereo ? chunk.getChannelPointer (1) : in0;   // lane 1 of a mono chunk is not kept
    constexpr bool bandPassGain = (stageMode == bandPass);
    constexpr size_t rows = rowsRead<stageMode, false>;

    auto& first = svfStages[0];
    auto& second = svfStages[1];
    const auto load = [] (const StateVariableStage& stage) __attribute__ ((always_inline)) {
        return sectionCoefficients<stageMode, false> (_mm_set1_ps (stage.g), _mm_set1_ps (stage.r2));
    };
    SectionCoefficients c1 = load (first), c2 = load (second);
    __m128 s1a = _mm_setr_ps (first.s1[0], first.s1[1], 0.0f, 0.0f);
    __m128 s2a = _mm_setr_ps (first.s2[0], first.s2[1], 0.0f, 0.0f);
    __m128 s1b = _mm_setr_ps (second.s1[0], second.s1[1], 0.0f, 0.0f);
    __m128 s2b = _mm_setr_ps (second.s2[0], second.s2[1], 0.0f, 0.0f);
    __m128 inverseQ = _mm_set1_ps (lastQ > 0.0f ? 1.0f / lastQ : 1.0f);
    const __m128 inverseButterworthQ = _mm_set1_ps (1.0f / butterworthQ);

    const auto filterSample = [&] (int i, const SectionCoefficients& k1, const SectionCoefficients& k2, __m128 bandGain)
                                  __attribute__ ((always_inline)) {
        const __m128 x = _mm_unpacklo_ps (_mm_load_ss (in0 + i), _mm_load_ss (in1 + i));

        // Band-pass outputs are scaled back to unity gain at the centre frequency.
        __m128 y = section<stageMode, false> (x, s1a, s2a, k1);
        if constexpr (bandPassGain)
            y = _mm_mul_ps (y, bandGain);

        if constexpr (twoStages)
        {
            y = section<stageMode, false> (y, s1b, s2b, k2);
            if constexpr (bandPassGain)
                y = _mm_mul_ps (y, inverseButterworthQ);
        }

        _mm_store_ss (out[0] + i, y);
        if (stereo)
            _mm_store_ss (out[1] + i, _mm_shuffle_ps (y, y, _MM_SHUFFLE (1, 1, 1, 1)));
    };

    constexpr int batch = glideBatch;

    for (int start = 0; start < n; start += batch)
    {
        const int m = std::min (batch, n - start);

        if (! cutoff.isSmoothing() && ! q.isSmoothing() && cutoff.getTargetValue() == lastCutoff
            && q.getTargetValue() == lastQ)
        {
            for (int i = start; i < start + m; ++i)
                filterSample (i, c1, c2, inverseQ);
            continue;
        }

        // Gliding: the coefficients of every sample of the batch first, then the filter. They
        // are what a stage settled at that sample's cutoff and Q would use (one tan serves both
        // sections; see glideTangents for the tangents between computed ones), but computed
        // four at a time rather than inside the recursion.
        float cs[batch], qs[batch], r2s[batch], g[batch], bandGain[batch];
        float rowsA[rows][batch], rowsB[rows][batch];
        takeGlide (m, cs, qs, r2s, bandGain);
        glideTangents (cs, m, sampleRate, g);

        float* a[rows];
        float* b[rows];
        for (size_t r = 0; r < rows; ++r)
            a[r] = rowsA[r], b[r] = rowsB[r];
        glideRows<stageMode, false, rows> (g, r2s, m, second.r2, a, b, 0);

        for (int i = 0; i < m; ++i)
        {
            SectionCoefficients k1, k2;
            for (size_t r = 0; r < rows; ++r)
            {
                k1.k[r] = _mm_load1_ps (rowsA[r] + i);
                k2.k[r] = _mm_load1_ps (rowsB[r] + i);
            }
            filterSample (start + i, k1, k2, _mm_load1_ps (bandGain + i));
        }

        endGlide (g, cs, qs, r2s, m);
        inverseQ = _mm_set1_ps (bandGain[m - 1]);
        c1 = load (first);
        c2 = load (second);
    }

    alignas (16) float lanes[4];
    const auto keep = [&] (__m128 v, std::array<float, 2>& state) __attribute__ ((always_inline)) {
        _mm_store_ps (lanes, v);
        state[0] = lanes[0];
        if (stereo)
            state[1] = lanes[1];
    };
    keep (s1a, first.s1);
    keep (s2a, first.s2);
    if constexpr (twoStages)
    {
        keep (s1b, second.s1);
        keep (s2b, second.s2);
    }
}

template <int stageMode, bool twoStages, bool wideTangents>
void FilterUnit::runShortAs (juce::dsp::AudioBlock<float> chunk, float* const* out)
{
    // Both stages in one register, lanes 0 and 1 the first stage's channels and lanes 2 and 3
    // the second's, four samples behind: each step runs sample i through the first stage and
    // sample i - 4 through the second, whose input the first stage gave four steps before, so
    // that waiting for it never holds up the states. Each lane does what its own section would,
    // so the output is that of the two sections in turn. Settled, two samples make one step
    // (see twoStepSection), which halves the states' paths.
    const auto n = (int) chunk.getNumSamples();
    const bool stereo = chunk.getNumChannels() > 1;
    const float* in0 = chunk.getChannelPointer (0);
    const float* in1 = stereo ? chunk.getChannelPointer (1) : in0;   // lane 1 of a mono chunk is not kept
    float* out0 = out[0];
    float* out1 = out[1];
    constexpr int lag = twoStages ? 4 : 0;
    constexpr size_t held = twoStages ? lag : 1;
    constexpr bool bandPassGain = (stageMode == bandPass);
    constexpr size_t rows = rowsRead<stageMode, true>;

    auto& first = svfStages[0];
    auto& second = svfStages[1];
    const auto load = [] (const StateVariableStage& stage) __attribute__ ((always_inline)) {
        return sectionCoefficients<stageMode, true> (_mm_set1_ps (stage.g), _mm_set1_ps (stage.r2));
    };
    // The coefficients of one step: the first stage's in lanes 0 and 1, the second's in 2 and 3.
    const auto pair = [] (const SectionCoefficients& a, const SectionCoefficients& b) __attribute__ ((always_inline)) {
        SectionCoefficients k;
        for (size_t r = 0; r < rows; ++r)
            k.k[r] = _mm_movelh_ps (a.k[r], b.k[r]);
        return k;
    };
    const __m128 inverseButterworthQ = _mm_set1_ps (1.0f / butterworthQ);
    const auto gains = [&] (float bandGain) __attribute__ ((always_inline)) {
        return _mm_movelh_ps (_mm_set1_ps (bandGain), twoStages ? inverseButterworthQ : _mm_setzero_ps());
    };

    __m128 s1 = _mm_setr_ps (first.s1[0], first.s1[1], second.s1[0], second.s1[1]);
    __m128 s2 = _mm_setr_ps (first.s2[0], first.s2[1], second.s2[0], second.s2[1]);
    if constexpr (! twoStages)
        s1 = _mm_movelh_ps (s1, _mm_setzero_ps()), s2 = _mm_movelh_ps (s2, _mm_setzero_ps());
    // The stages' coefficients at rest, made only for a batch that rests: a call that glides
    // throughout needs none of them, and a call at rest takes them from the last call's.
    SectionCoefficients firstNow {}, secondNow {}, settled {};
    TwoStepCoefficients settledTwo;
    bool settledReady = false;
    const auto settle = [&] () __attribute__ ((always_inline)) {
        if (settledReady)
            return;
        settledReady = true;
        auto& kept = settledCoefficients;
        const float key[5] = { first.g, first.r2, second.g, second.r2, stageMode == highPass ? 1.0f : 0.0f };
        if (kept.valid && std::memcmp (key, kept.key, sizeof key) == 0)
        {
            for (size_t r = 0; r < rows; ++r)
                firstNow.k[r] = _mm_load_ps (kept.first[r]), secondNow.k[r] = _mm_load_ps (kept.second[r]);
            settled = pair (firstNow, secondNow);
            __m128* two[] = { &settledTwo.e11, &settledTwo.e12, &settledTwo.e21, &settledTwo.e22, &settledTwo.p1, &settledTwo.p2 };
            for (size_t r = 0; r < 6; ++r)
                *two[r] = _mm_load_ps (kept.two[r]);
            return;
        }
        firstNow = load (first);
        secondNow = load (second);
        settled = pair (firstNow, secondNow);
        settledTwo = twoStepCoefficients<stageMode> (settled);
        std::memcpy (kept.key, key, sizeof key);
        for (size_t r = 0; r < rows; ++r)
            _mm_store_ps (kept.first[r], firstNow.k[r]), _mm_store_ps (kept.second[r], secondNow.k[r]);
        const __m128 two[] = { settledTwo.e11, settledTwo.e12, settledTwo.e21, settledTwo.e22, settledTwo.p1, settledTwo.p2 };
        for (size_t r = 0; r < 6; ++r)
            _mm_store_ps (kept.two[r], two[r]);
        kept.valid = true;
    };
    __m128 settledGain = gains (lastQ > 0.0f ? 1.0f / lastQ : 1.0f);
    // The second stage's coefficients at i - lag .. i - 1, each in every lane; a batch sets
    // them before any step reads them.
    SectionCoefficients secondBefore[held];
    for (auto& k : secondBefore)
        for (size_t r = 0; r < rows; ++r)
            k.k[r] = _mm_setzero_ps();
    __m128 yBefore[held];                      // the outputs of the steps i - lag .. i - 1
    for (auto& y : yBefore)
        y = _mm_setzero_ps();
    // y - y is +0 for a finite y and NaN otherwise: the bits of every output so taken, or-ed,
    // tell processChunk whether a chunk needs its scan for non-finite values.
    __m128 nonFinite = _mm_setzero_ps();
    const auto note = [&nonFinite] (__m128 y) __attribute__ ((always_inline)) {
        nonFinite = _mm_or_ps (nonFinite, _mm_sub_ps (y, y));
    };
    // Four steps' outputs (each step's left and right in the lanes of its stage) stored from `at`.
    const auto storeFour = [&] (__m128 y0, __m128 y1, __m128 y2, __m128 y3, int at) __attribute__ ((always_inline)) {
        constexpr int outLanes = twoStages ? _MM_SHUFFLE (3, 2, 3, 2) : _MM_SHUFFLE (1, 0, 1, 0);
        const __m128 o01 = _mm_shuffle_ps (y0, y1, outLanes), o23 = _mm_shuffle_ps (y2, y3, outLanes);
        const __m128 left = _mm_shuffle_ps (o01, o23, _MM_SHUFFLE (2, 0, 2, 0));
        _mm_storeu_ps (out0 + at, left);
        note (left);
        if (stereo)
        {
            const __m128 right = _mm_shuffle_ps (o01, o23, _MM_SHUFFLE (3, 1, 3, 1));
            _mm_storeu_ps (out1 + at, right);
            note (right);
        }
    };

    // One step on x = (left, right, the first stage's output four steps before).
    const auto step = [&] (__m128 x, const SectionCoefficients& k, __m128 g) __attribute__ ((always_inline)) {
        __m128 v = section<stageMode, true> (x, s1, s2, k);
        if constexpr (bandPassGain)
            v = _mm_mul_ps (v, g);   // band-pass outputs back to unity gain at the centre
        return v;
    };
    const auto twoSteps = [&] (__m128 x0, __m128 x1, __m128 g, __m128& y0, __m128& y1) __attribute__ ((always_inline)) {
        twoStepSection<stageMode> (x0, x1, s1, s2, settled, settledTwo, y0, y1);
        if constexpr (bandPassGain)
            y0 = _mm_mul_ps (y0, g), y1 = _mm_mul_ps (y1, g);
    };
    const auto keepOutput = [&] (__m128 y) __attribute__ ((always_inline)) {
        if constexpr (twoStages)
        {
            for (int k = 0; k + 1 < lag; ++k)
                yBefore[k] = yBefore[k + 1];
            yBefore[lag - 1] = y;
        }
    };
    // coefficientsAt (i, k) gives step i's coefficients, four steps at once for k = 0 .. 3 from
    // i; settled (a compile-time flag) runs the four as two double steps; without storing (a
    // call's first four, whose second-stage lanes have nothing to give yet) only the first
    // stage's outputs are kept, for the steps after.
    const auto stepsFrom = [&] (int from, int to, auto coefficientsAt, auto gainAt, auto settledFlag,
                                auto storing) __attribute__ ((always_inline)) {
        int i = from;
        const auto feed = [&] (__m128 lr, int k, bool high) __attribute__ ((always_inline)) {
            if constexpr (twoStages)
                return high ? _mm_shuffle_ps (lr, yBefore[k], _MM_SHUFFLE (1, 0, 3, 2)) : _mm_shuffle_ps (lr, yBefore[k], _MM_SHUFFLE (1, 0, 1, 0));
            else
                return high ? _mm_movehl_ps (_mm_setzero_ps(), lr) : _mm_movelh_ps (lr, _mm_setzero_ps());
        };
        for (; i + 4 <= to; i += 4)
        {
            const __m128 l = _mm_loadu_ps (in0 + i), r = _mm_loadu_ps (in1 + i);
            const __m128 lr01 = _mm_unpacklo_ps (l, r), lr23 = _mm_unpackhi_ps (l, r);
            const __m128 x0 = feed (lr01, 0, false), x1 = feed (lr01, 1, true), x2 = feed (lr23, 2, false), x3 = feed (lr23, 3, true);
            __m128 y0, y1, y2, y3;
            if constexpr (decltype (settledFlag)::value)
            {
                twoSteps (x0, x1, settledGain, y0, y1);
                twoSteps (x2, x3, settledGain, y2, y3);
            }
            else
            {
                y0 = step (x0, coefficientsAt (i, std::integral_constant<int, 0>()), gainAt (i));
                y1 = step (x1, coefficientsAt (i, std::integral_constant<int, 1>()), gainAt (i + 1));
                y2 = step (x2, coefficientsAt (i, std::integral_constant<int, 2>()), gainAt (i + 2));
                y3 = step (x3, coefficientsAt (i, std::integral_constant<int, 3>()), gainAt (i + 3));
            }
            if constexpr (twoStages)
                yBefore[0] = y0, yBefore[1] = y1, yBefore[2] = y2, yBefore[3] = y3;
            if constexpr (! decltype (storing)::value)
                continue;
            storeFour (y0, y1, y2, y3, i - lag);
        }
        for (; decltype (storing)::value && i < to; ++i)
        {
            const __m128 x = _mm_unpacklo_ps (_mm_load_ss (in0 + i), _mm_load_ss (in1 + i));
            const __m128 y = step (_mm_movelh_ps (x, twoStages ? yBefore[0] : _mm_setzero_ps()), coefficientsAt (i, -1), gainAt (i));
            keepOutput (y);
            const __m128 o = twoStages ? _mm_movehl_ps (y, y) : y;
            note (o);   // lanes 0 and 1 are the outputs; the others could only make the scan run
            _mm_store_ss (out0 + i - lag, o);
            if (stereo)
                _mm_store_ss (out1 + i - lag, _mm_shuffle_ps (o, o, _MM_SHUFFLE (1, 1, 1, 1)));
        }
    };

    constexpr int batch = glideBatch;

    for (int start = 0; start < n; start += batch)
    {
        const int m = std::min (batch, n - start);
        const int end = start + m;
        int from = start;

        const bool resting = ! cutoff.isSmoothing() && ! q.isSmoothing() && cutoff.getTargetValue() == lastCutoff
                             && q.getTargetValue() == lastQ;
        if (resting)
            settle();

        // Gliding: the coefficients of every step of the batch first, then the filter. They are
        // what a stage settled at that sample's cutoff and Q would use.
        alignas (16) float cs[batch], qs[batch], r2s[batch + 4], g[batch + 4], bandGain[batch];
        alignas (16) float rowA[rows][batch + 4], rowB[rows][(size_t) batch + lag + 4];   // rowB[i] is the second's at i - lag
        __m128 glideGain[bandPassGain ? batch : 1];
        if (! resting)
        {
            takeGlide (m, cs, qs, r2s, bandGain);
            if constexpr (wideTangents)
            {
#if NALVO_FILTER_WIDE
                tangentsWide (cs, m, sampleRate, g);
#endif
            }
            else
            {
                glideTangents (cs, m, sampleRate, g);
            }

            // A call's first steps have no second stage before them: its lanes there are discarded.
            for (size_t r = 0; r < rows; ++r)
                if (start == 0 && lag == 4)
                    _mm_storeu_ps (rowB[r], _mm_setzero_ps());
                else
                    for (int k = 0; k < lag; ++k)
                        rowB[r][k] = _mm_cvtss_f32 (secondBefore[k].k[r]);
            float* a[rows];
            float* b[rows];
            for (size_t r = 0; r < rows; ++r)
                a[r] = rowA[r], b[r] = rowB[r];
            glideRows<stageMode, true, rows> (g, r2s, m, second.r2, a, b, lag);
            if constexpr (bandPassGain)
                for (int i = 0; i < m; ++i)
                    glideGain[i] = gains (bandGain[i]);
        }

        const auto settledAt = [&] (int, auto) __attribute__ ((always_inline)) -> const SectionCoefficients& { return settled; };
        const auto settledGainAt = [&] (int) __attribute__ ((always_inline)) { return settledGain; };
        // Step i takes the first stage's row at i and the second's at i - lag (rowB is offset by lag).
        const auto glideAt = [&] (int i, auto k) __attribute__ ((always_inline)) {
            SectionCoefficients c;
            const int at = i - start;
            for (size_t r = 0; r < rows; ++r)
            {
                if constexpr (std::is_same_v<decltype (k), int>)
                    c.k[r] = _mm_movelh_ps (_mm_load1_ps (rowA[r] + at), _mm_load1_ps (rowB[r] + at));
                else
                    c.k[r] = _mm_shuffle_ps (_mm_loadu_ps (rowA[r] + at), _mm_loadu_ps (rowB[r] + at),
                                             _MM_SHUFFLE (k.value, k.value, k.value, k.value));
            }
            return c;
        };
        const auto glideGainAt = [&] (int i) __attribute__ ((always_inline)) {
            if constexpr (bandPassGain)
                return glideGain[i - start];
            else
                return settledGain;
        };

        const std::false_type perStep;
        const std::true_type stores;
        if constexpr (twoStages)
        {
            if (start == 0)
            {
                // The call's first samples through the first stage alone: the second has
                // nothing before them in this call.
                const __m128 keep1 = s1, keep2 = s2;
                from = std::min (lag, m);
                const std::false_type noStores;
                if (from == lag && resting)
                    stepsFrom (0, lag, settledAt, settledGainAt, perStep, noStores);
                else if (from == lag)
                    stepsFrom (0, lag, glideAt, glideGainAt, perStep, noStores);
                else
                    for (int i = 0; i < from; ++i)
                    {
                        const __m128 x = _mm_movelh_ps (_mm_unpacklo_ps (_mm_load_ss (in0 + i), _mm_load_ss (in1 + i)), _mm_setzero_ps());
                        keepOutput (resting ? step (x, settled, settledGain) : step (x, glideAt (i, -1), glideGainAt (i)));
                    }
                s1 = _mm_shuffle_ps (s1, keep1, _MM_SHUFFLE (3, 2, 1, 0));
                s2 = _mm_shuffle_ps (s2, keep2, _MM_SHUFFLE (3, 2, 1, 0));
            }
            else if (resting)
            {
                // The first steps after a glide still run the second stage at its end.
                const int to = std::min (start + lag, end);
                const auto afterGlide = [&] (int i, auto) __attribute__ ((always_inline)) {
                    return pair (firstNow, secondBefore[i - start]);
                };
                stepsFrom (start, to, afterGlide, settledGainAt, perStep, stores);
                from = to;
            }
        }

        if (resting)
            stepsFrom (from, end, settledAt, settledGainAt, std::true_type(), stores);
        else
            stepsFrom (from, end, glideAt, glideGainAt, perStep, stores);

        if (! resting)
        {
            endGlide (g, cs, qs, r2s, m);
            settledGain = gains (bandGain[m - 1]);
            settledReady = false;
            if constexpr (twoStages)
                for (int k = 0; k < lag; ++k)
                    for (size_t r = 0; r < rows; ++r)
                        secondBefore[k].k[r] = _mm_set1_ps (rowB[r][m + k]);
        }
        else
        {
            for (auto& k : secondBefore)
                k = secondNow;
        }
    }

    if constexpr (twoStages)
    {
        // The call's last samples through the second stage alone.
        const __m128 keep1 = s1, keep2 = s2;
        const auto last = [&] (int before) __attribute__ ((always_inline)) {
            // secondBefore holds each coefficient in every lane, as the step's pair of it would.
            return step (_mm_movelh_ps (_mm_setzero_ps(), yBefore[before]), secondBefore[before], settledGain);
        };
        if (n >= lag)
        {
            // Four steps stored as the groups of four are.
            const __m128 y0 = last (0), y1 = last (1), y2 = last (2), y3 = last (3);
            storeFour (y0, y1, y2, y3, n - lag);
        }
        else
        {
            for (int j = 0; j < n; ++j)
            {
                const __m128 y = last (j - (n - lag));   // lag - 1: the last sample
                const __m128 o = _mm_movehl_ps (y, y);
                note (o);
                _mm_store_ss (out0 + j, o);
                if (stereo)
                    _mm_store_ss (out1 + j, _mm_shuffle_ps (o, o, _MM_SHUFFLE (1, 1, 1, 1)));
            }
        }
        s1 = _mm_shuffle_ps (keep1, s1, _MM_SHUFFLE (3, 2, 1, 0));
        s2 = _mm_shuffle_ps (keep2, s2, _MM_SHUFFLE (3, 2, 1, 0));
    }

    alignas (16) float lanes[4];
    const auto keep = [&] (__m128 v, std::array<float, 2>& a, std::array<float, 2>& b) __attribute__ ((always_inline)) {
        _mm_store_ps (lanes, v);
        a[0] = lanes[0];
        if (stereo)
            a[1] = lanes[1];
        if constexpr (twoStages)
        {
            b[0] = lanes[2];
            if (stereo)
                b[1] = lanes[3];
        }
    };
    keep (s1, first.s1, second.s1);
    keep (s2, first.s2, second.s2);
    cleanOutputFinite = _mm_movemask_epi8 (_mm_cmpeq_epi32 (_mm_castps_si128 (nonFinite), _mm_setzero_si128())) == 0xffff;
}

void FilterUnit::runLadder (juce::dsp::AudioBlock<float> chunk)
{
    const auto n = chunk.getNumSamples();
    size_t i = 0;

    // While the drive glides the ladder runs sample by sample, each with its own drive.
    for (; i < n && drive.isSmoothing(); ++i)
    {
        ladder.setDrive (drive.getNextValue());
        auto one = chunk.getSubBlock (i, 1);
        ladder.process (juce::dsp::ProcessContextReplacing<float> (one));
    }

    if (i < n)
    {
        ladder.setDrive (drive.getCurrentValue());
        auto rest = chunk.getSubBlock (i, n - i);
        ladder.process (juce::dsp::ProcessContextReplacing<float> (rest));
    }
}
} // namespace nalvo
