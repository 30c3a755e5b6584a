#include "engine/fx/CompressorUnit.h"

#include <algorithm>
#include <cmath>

namespace nalvo
{
namespace
{
constexpr double peakKneeDb = 6.0;
constexpr double glueKneeDb = 12.0;
constexpr double dbToNepers = 0.11512925464970229;   // ln(10) / 20: 10^(x / 20) = exp(x * this)

// Gain reduction in dB of a level `over` dB above the threshold, with a soft knee of kneeDb.
double kneeReduction (double over, double slope, double kneeDb) noexcept
{
    const double halfKnee = 0.5 * kneeDb;
    if (over <= -halfKnee)
        return 0.0;
    if (over >= halfKnee)
        return slope * over;
    const double x = over + halfKnee;
    return slope * x * x / (2.0 * kneeDb);
}

double levelDb (double magnitude) noexcept
{
    return 20.0 * std::log10 (std::max (magnitude, 1e-10));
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
    parameters = p;

    const double s = 1.0 - 1.0 / std::max ((double) p.ratio, 1.0);
    const double attack = std::max ((double) p.attackMs, 0.001);
    const double release = std::max ((double) p.releaseMs, 1.0);
    const bool isGlue = (p.model == glue);

    thresholdDb.setTargetValue (p.thresholdDb);
    slope.setTargetValue ((float) s);
    attackCoefficient.setTargetValue ((float) std::exp (-1.0 / (attack * sampleRate * 0.001)));
    fastReleaseCoefficient.setTargetValue ((float) std::exp (-1.0 / (release * 0.5 * sampleRate * 0.001)));
    slowReleaseCoefficient.setTargetValue ((float) std::exp (-1.0 / (release * 2.0 * sampleRate * 0.001)));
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

    for (int i = 0; i < numSamples; ++i)
    {
        const float gi = inputGain.getNextValue();
        float scaled[2] = { 0.0f, 0.0f };
        float p = 0.0f;

        for (int c = 0; c < channels; ++c)
        {
            const float x = data[c][i] * gi;
            const double x2 = (double) x * (double) x;
            meanSquare[(size_t) c] = x2 + (meanSquare[(size_t) c] - x2) * rmsCoefficient;
            scaled[c] = x;
            p = std::max (p, std::abs (x));
        }

        if (metering)
            for (int c = 0; c < channels; ++c)
                inputPeak[(size_t) c] = std::max (inputPeak[(size_t) c], std::abs (scaled[c]));

        const double held = hold.push ((double) p);
        // The RMS scaled to the peak of a sine of that RMS.
        const double level = std::sqrt (2.0 * std::max (meanSquare[0], meanSquare[1]));

        const double t = thresholdDb.getNextValue();
        const double s = slope.getNextValue();
        const double a = attackCoefficient.getNextValue();
        const double rf = fastReleaseCoefficient.getNextValue();
        const double rs = slowReleaseCoefficient.getNextValue();

        updatePath (peakPath, kneeReduction (levelDb (held) - t, s, peakKneeDb), a, rf, rs);
        updatePath (rmsPath, kneeReduction (levelDb (level) - t, s, glueKneeDb), a, rf, rs);

        const double m = glueMix.getNextValue();
        const double reduction = peakPath.final + (rmsPath.final - peakPath.final) * m;
        const float gain = -reduction <= fx::silenceDb ? 0.0f : (float) std::exp (-reduction * dbToNepers);
        const float mk = makeUpGain.getNextValue();
        const float w = enableMix.getNextValue();

        for (int c = 0; c < channels; ++c)
        {
            const float x = data[c][i];
            data[c][i] = x + (scaled[c] * mk * gain - x) * w;
        }

        if (metering && p > 1e-12f)
            gainReductionDb = std::max (gainReductionDb, (float) (w * reduction));
    }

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
