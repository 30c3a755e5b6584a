#include "engine/fx/FilterUnit.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>   // SSE2, always there on x86_64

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
    // In this order and these precisions, as juce::dsp::StateVariableTPTFilter computes them.
    g = newG;
    r2 = newR2;
    h = (float) (1.0 / (1.0 + r2 * g + g * g));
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
    // recursive states for good: silence it and restart the filters from zero.
    bool poisoned = false;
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
inline __m128 stateVariableSection (__m128 x, __m128& s1, __m128& s2, __m128 g, __m128 gPlusR2, __m128 h) noexcept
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

// h = 1 / (1 + r2 g + g^2) of four samples from their products r2 g and g^2, in double and
// rounded to float, as StateVariableStage::setCoefficients computes it.
inline __m128 sectionGains (__m128 r2g, __m128 g2) noexcept
{
    const __m128d one = _mm_set1_pd (1.0);
    const auto two = [one] (__m128 a, __m128 b) {
        return _mm_cvtpd_ps (_mm_div_pd (one, _mm_add_pd (_mm_add_pd (one, _mm_cvtps_pd (a)), _mm_cvtps_pd (b))));
    };
    return _mm_movelh_ps (two (r2g, g2), two (_mm_movehl_ps (r2g, r2g), _mm_movehl_ps (g2, g2)));
}

// A value for both lanes of a section, from a row that holds each value twice.
inline __m128 pairAt (const float* pairs, int i) noexcept
{
    return _mm_castpd_ps (_mm_load_sd ((const double*) (pairs + 2 * i)));
}

// Four values, each twice, into pairs[2 i .. 2 i + 7].
inline void storePairs (float* pairs, int i, __m128 v) noexcept
{
    _mm_storeu_ps (pairs + 2 * i, _mm_unpacklo_ps (v, v));
    _mm_storeu_ps (pairs + 2 * i + 4, _mm_unpackhi_ps (v, v));
}

struct SectionCoefficients
{
    __m128 g, gPlusR2, h;
};
} // namespace

void FilterUnit::runClean (juce::dsp::AudioBlock<float> chunk, float* const* out)
{
    // The mode and the slope are fixed for the chunk: each pair has its own loops.
    switch (mode)
    {
        case highPass: slope24 ? runCleanAs<highPass, true> (chunk, out) : runCleanAs<highPass, false> (chunk, out); break;
        case bandPass: slope24 ? runCleanAs<bandPass, true> (chunk, out) : runCleanAs<bandPass, false> (chunk, out); break;
        default:       slope24 ? runCleanAs<lowPass, true> (chunk, out) : runCleanAs<lowPass, false> (chunk, out); break;
    }
}

template <int stageMode, bool twoStages>
void FilterUnit::runCleanAs (juce::dsp::AudioBlock<float> chunk, float* const* out)
{
    const auto n = (int) chunk.getNumSamples();
    const bool stereo = chunk.getNumChannels() > 1;
    const float* in0 = chunk.getChannelPointer (0);
    const float* in1 = stereo ? chunk.getChannelPointer (1) : in0;   // lane 1 of a mono chunk is not kept
    constexpr bool bandPassGain = (stageMode == bandPass);

    auto& first = svfStages[0];
    auto& second = svfStages[1];
    const auto load = [] (const StateVariableStage& stage) {
        return SectionCoefficients { _mm_set1_ps (stage.g), _mm_set1_ps (stage.g + stage.r2), _mm_set1_ps (stage.h) };
    };
    SectionCoefficients c1 = load (first), c2 = load (second);
    __m128 s1a = _mm_setr_ps (first.s1[0], first.s1[1], 0.0f, 0.0f);
    __m128 s2a = _mm_setr_ps (first.s2[0], first.s2[1], 0.0f, 0.0f);
    __m128 s1b = _mm_setr_ps (second.s1[0], second.s1[1], 0.0f, 0.0f);
    __m128 s2b = _mm_setr_ps (second.s2[0], second.s2[1], 0.0f, 0.0f);
    __m128 inverseQ = _mm_set1_ps (lastQ > 0.0f ? 1.0f / lastQ : 1.0f);
    const __m128 inverseButterworthQ = _mm_set1_ps (1.0f / butterworthQ);

    const auto filterSample = [&] (int i, const SectionCoefficients& k1, const SectionCoefficients& k2, __m128 bandGain) {
        const __m128 x = _mm_unpacklo_ps (_mm_load_ss (in0 + i), _mm_load_ss (in1 + i));

        // Band-pass outputs are scaled back to unity gain at the centre frequency.
        __m128 y = stateVariableSection<stageMode> (x, s1a, s2a, k1.g, k1.gPlusR2, k1.h);
        if constexpr (bandPassGain)
            y = _mm_mul_ps (y, bandGain);

        if constexpr (twoStages)
        {
            y = stateVariableSection<stageMode> (y, s1b, s2b, k2.g, k2.gPlusR2, k2.h);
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
        // are what the stages' setCoefficients gives for that sample's cutoff and Q (one tan
        // serves both sections; see glideTangents for the tangents between computed ones), but
        // computed side by side rather than inside the recursion.
        // The per-sample coefficients are kept twice each, ready for both lanes of a section.
        float cs[batch], qs[batch], r2s[batch], g[batch], bandGain[batch];
        float gPairs[2 * batch], gPlusR2a[2 * batch], ha[2 * batch], gPlusR2b[2 * batch], hb[2 * batch], bandGainPairs[2 * batch];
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
            // A Q at rest: its divisions once for the batch.
            const float qv = q.getTargetValue();
            std::fill (qs, qs + m, qv);
            std::fill (r2s, r2s + m, (float) (1.0 / (double) qv));
            std::fill (bandGain, bandGain + m, 1.0f / qv);
        }

        glideTangents (cs, m, sampleRate, g);

        const float r2b = second.r2;

        // Four samples at a time (the rows are padded to whole fours, which are never read), with
        // the operations and precisions of StateVariableStage::setCoefficients.
        const int padded = (m + 3) & ~3;
        std::fill (g + m, g + padded, 1.0f);
        std::fill (r2s + m, r2s + padded, 1.0f);
        std::fill (bandGain + m, bandGain + padded, 1.0f);
        const __m128 r2bv = _mm_set1_ps (r2b);
        for (int i = 0; i < padded; i += 4)
        {
            const __m128 gi = _mm_loadu_ps (g + i);
            const __m128 r2a = _mm_loadu_ps (r2s + i);
            const __m128 square = _mm_mul_ps (gi, gi);
            const __m128 productA = _mm_mul_ps (r2a, gi), productB = _mm_mul_ps (r2bv, gi);
            storePairs (gPairs, i, gi);
            storePairs (gPlusR2a, i, _mm_add_ps (gi, r2a));
            storePairs (ha, i, sectionGains (productA, square));
            storePairs (gPlusR2b, i, _mm_add_ps (gi, r2bv));
            storePairs (hb, i, sectionGains (productB, square));
            storePairs (bandGainPairs, i, _mm_loadu_ps (bandGain + i));
        }

        for (int i = 0; i < m; ++i)
        {
            const __m128 gi = pairAt (gPairs, i);
            filterSample (start + i, { gi, pairAt (gPlusR2a, i), pairAt (ha, i) }, { gi, pairAt (gPlusR2b, i), pairAt (hb, i) },
                          pairAt (bandGainPairs, i));
        }

        first.g = second.g = g[m - 1];
        first.r2 = r2s[m - 1];
        first.h = ha[2 * (m - 1)];
        second.h = hb[2 * (m - 1)];
        lastCutoff = cs[m - 1];
        lastQ = qs[m - 1];
        inverseQ = _mm_set1_ps (bandGain[m - 1]);
        c1 = load (first);
        c2 = load (second);
    }

    alignas (16) float lanes[4];
    const auto keep = [&] (__m128 v, std::array<float, 2>& state) {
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
