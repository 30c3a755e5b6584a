#include "engine/fx/CompressorUnit.h"

#include <algorithm>
#include <cmath>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace nalvo
{
namespace
{
constexpr double peakKneeDb = 6.0;
constexpr double glueKneeDb = 12.0;
constexpr double dbToOctaves = 0.16609640474436813;   // log2 (10) / 20: 10^(x / 20) = 2^(x * this)

// Gain reduction in dB of a level `over` dB above the threshold, with a soft knee of kneeDb.
// Selects rather than branches: on a signal near the threshold the branches would be guesses.
double kneeReduction (double over, double slope, double kneeDb) noexcept
{
    const double halfKnee = 0.5 * kneeDb;
    const double x = std::max (over + halfKnee, 0.0);   // 0 at or below the knee, NaN stays NaN
    const double inKnee = slope * x * x / (2.0 * kneeDb);
    return over >= halfKnee ? slope * over : inKnee;
}

double levelDb (double magnitude) noexcept
{
    return fx::fastDecibels (std::max (magnitude, 1e-10));
}

// The next n values of a smoother, as a glide or as its settled value.
void takeValues (juce::SmoothedValue<float>& smoother, float* values, int n) noexcept
{
    if (smoother.isSmoothing())
        for (int i = 0; i < n; ++i)
            values[i] = smoother.getNextValue();
    else
        std::fill (values, values + n, smoother.getCurrentValue());
}

constexpr int run = 64;

// std::sqrt of each value in place. std::sqrt itself keeps a branch for errno, which stops loops
// over it from running several values at once; the square roots of SSE2 are the same IEEE ones.
void squareRoots (double* values, int n) noexcept
{
    int i = 0;
   #if defined (__SSE2__)
    for (; i + 2 <= n; i += 2)
        _mm_storeu_pd (values + i, _mm_sqrt_pd (_mm_loadu_pd (values + i)));
   #endif
    for (; i < n; ++i)
        values[i] = std::sqrt (values[i]);
}
} // namespace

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
    peakPath = {};
    rmsPath = {};
}

void CompressorUnit::setParameters (bool enabled, float inputDb, float threshold, float ratio,
                                    float attackMs, float releaseMs, bool autoMakeUp, int model)
{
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
    // Called for every chunk: the coefficients are computed again only when their inputs changed
    // (a preparation always computes them, at its rate).
    const bool rateChanged = coefficientRate != sampleRate;
    const bool attackChanged = rateChanged || p.attackMs != parameters.attackMs;
    const bool releaseChanged = rateChanged || p.releaseMs != parameters.releaseMs;
    coefficientRate = sampleRate;
    parameters = p;

    const double s = 1.0 - 1.0 / std::max ((double) p.ratio, 1.0);
    const double attack = std::max ((double) p.attackMs, 0.001);
    const double release = std::max ((double) p.releaseMs, 1.0);
    const bool isGlue = (p.model == glue);

    thresholdDb.setTargetValue (p.thresholdDb);
    slope.setTargetValue ((float) s);
    if (attackChanged)
        attackCoefficient.setTargetValue ((float) std::exp (-1.0 / (attack * sampleRate * 0.001)));
    if (releaseChanged)
    {
        fastReleaseCoefficient.setTargetValue ((float) std::exp (-1.0 / (release * 0.5 * sampleRate * 0.001)));
        slowReleaseCoefficient.setTargetValue ((float) std::exp (-1.0 / (release * 2.0 * sampleRate * 0.001)));
    }
    glueMix.setTargetValue (isGlue ? 1.0f : 0.0f);
    inputGain.setTargetValue (fx::decibelsToGain (p.inputDb));

    float makeUp = 1.0f;
    if (p.autoMakeUp)
    {
        // Half the reduction a full-scale signal receives.
        const double reduction = kneeReduction (-(double) p.thresholdDb, s, isGlue ? glueKneeDb : peakKneeDb);
        makeUp = (float) std::pow (10.0, 0.5 * reduction * 0.05);
    }
    makeUpGain.setTargetValue (makeUp);

    enableMix.setTargetValue (p.enabled ? 1.0f : 0.0f);
}

void CompressorUnit::updatePath (Path& path, double reduction, double attackCoeff,
                                 double fastRelease, double slowRelease) const noexcept
{
    // A short burst (small average against the held reduction) releases fast, a sustained one slowly.
    path.average = reduction + (path.average - reduction) * averageCoefficient;
    const double q = juce::jlimit (0.0, 1.0, path.average / std::max (path.release, 0.1));
    const double k = fastRelease + (slowRelease - fastRelease) * q;
    path.release = std::max (reduction + (path.release - reduction) * k, reduction);
    path.attack = path.release + (path.attack - path.release) * attackCoeff;
    path.final = path.attack + (path.final - path.attack) * finalCoefficient;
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

void CompressorUnit::process (juce::dsp::AudioBlock<float> block, bool metering)
{
    juce::ScopedNoDenormals noDenormals;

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
    double ms0 = meanSquare[0], ms1 = meanSquare[1];
    Path peakState = peakPath, rmsState = rmsPath;
    double heldValue = -1.0, heldDb = 0.0;
    float peak0 = 0.0f, peak1 = 0.0f, reductionMeter = 0.0f;

    float gi[run], threshold[run], slopes[run], attack[run], fast[run], slow[run], glueMixes[run], makeUp[run], mixes[run];

    for (int start = 0; start < numSamples; start += run)
    {
        const int n = std::min (run, numSamples - start);
        takeValues (inputGain, gi, n);
        takeValues (thresholdDb, threshold, n);
        takeValues (slope, slopes, n);
        takeValues (attackCoefficient, attack, n);
        takeValues (fastReleaseCoefficient, fast, n);
        takeValues (slowReleaseCoefficient, slow, n);
        takeValues (glueMix, glueMixes, n);
        takeValues (makeUpGain, makeUp, n);
        takeValues (enableMix, mixes, n);

        float* left = data[0] + start;
        float* right = channels > 1 ? data[1] + start : nullptr;

        // The run goes through the steps one at a time over all its samples: the recursions
        // (mean squares, peak hold, release paths) stay short loops, and the rest (levels, knees,
        // gains) run over several samples at once.
        float x0s[run], x1s[run], peaks[run], gains[run];
        double heldDbs[run], levels[run], peakReductions[run], rmsReductions[run], reductions[run];

        for (int i = 0; i < n; ++i)
            x0s[i] = left[i] * gi[i];
        if (right != nullptr)
            for (int i = 0; i < n; ++i)
                x1s[i] = right[i] * gi[i];
        else
            std::fill (x1s, x1s + n, 0.0f);

        // The RMS level, scaled to the peak of a sine of that RMS, before its square root.
        if (right != nullptr)
        {
            for (int i = 0; i < n; ++i)
            {
                const double square0 = (double) x0s[i] * (double) x0s[i];
                const double square1 = (double) x1s[i] * (double) x1s[i];
                ms0 = square0 + (ms0 - square0) * rmsCoefficient;
                ms1 = square1 + (ms1 - square1) * rmsCoefficient;
                levels[i] = 2.0 * std::max (ms0, ms1);
            }
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                const double square0 = (double) x0s[i] * (double) x0s[i];
                ms0 = square0 + (ms0 - square0) * rmsCoefficient;
                levels[i] = 2.0 * std::max (ms0, ms1);
            }
        }

        for (int i = 0; i < n; ++i)
            peaks[i] = std::max (std::max (0.0f, std::abs (x0s[i])), right != nullptr ? std::abs (x1s[i]) : 0.0f);

        if (metering)
        {
            for (int i = 0; i < n; ++i)
            {
                peak0 = std::max (peak0, std::abs (x0s[i]));
                peak1 = std::max (peak1, std::abs (x1s[i]));
            }
        }

        // The held peak stays put for many samples: its level is computed when it moves.
        for (int i = 0; i < n; ++i)
        {
            const double held = hold.push ((double) peaks[i]);
            if (held != heldValue)
            {
                heldValue = held;
                heldDb = levelDb (held);
            }
            heldDbs[i] = heldDb;
        }

        squareRoots (levels, n);

        for (int i = 0; i < n; ++i)
        {
            const double t = threshold[i];
            const double sl = slopes[i];
            peakReductions[i] = kneeReduction (heldDbs[i] - t, sl, peakKneeDb);
            rmsReductions[i] = kneeReduction (levelDb (levels[i]) - t, sl, glueKneeDb);
        }

        for (int i = 0; i < n; ++i)
        {
            const double a = attack[i];
            const double rf = fast[i];
            const double rs = slow[i];
            updatePath (peakState, peakReductions[i], a, rf, rs);
            updatePath (rmsState, rmsReductions[i], a, rf, rs);

            const double m = glueMixes[i];
            reductions[i] = peakState.final + (rmsState.final - peakState.final) * m;
        }

        for (int i = 0; i < n; ++i)
        {
            const double reduction = reductions[i];
            const float gain = -reduction <= fx::silenceDb ? 0.0f : fx::fastExp2 ((float) (-reduction * dbToOctaves));
            const float mk = makeUp[i];
            const float w = mixes[i];
            gains[i] = gain;
            left[i] = left[i] + (x0s[i] * mk * gain - left[i]) * w;
        }

        if (right != nullptr)
            for (int i = 0; i < n; ++i)
                right[i] = right[i] + (x1s[i] * makeUp[i] * gains[i] - right[i]) * mixes[i];

        if (metering)
            for (int i = 0; i < n; ++i)
                if (peaks[i] > 1e-12f)
                    reductionMeter = std::max (reductionMeter, (float) (mixes[i] * reductions[i]));
    }

    meanSquare = { ms0, ms1 };
    peakPath = peakState;
    rmsPath = rmsState;
    inputPeak = { peak0, peak1 };
    gainReductionDb = reductionMeter;

    // A NaN or Inf (from the input or an overflow) would stay in the detectors for good:
    // silence it and let the detectors start afresh.
    bool poisoned = ! detectorsAreFinite();
    for (int c = 0; c < channels; ++c)
        poisoned |= fx::sanitiseSamples (data[c], numSamples);

    if (poisoned)
    {
        clearDetectors();
        gainReductionDb = fx::finiteOr (gainReductionDb, 0.0f);
    }
}
} // namespace nalvo
