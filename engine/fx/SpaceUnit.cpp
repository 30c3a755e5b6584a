#include "engine/fx/SpaceUnit.h"

#include "engine/fx/FxCommon.h"

#include <algorithm>
#include <cmath>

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
    constexpr float butterflyGain = 0.70710677f;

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
}

//==============================================================================
void DiffusionStage::prepare (double sampleRate, float longestMs, unsigned int seed)
{
    const int range = std::max (1, static_cast<int> (longestMs * 0.001f * static_cast<float> (sampleRate)));

    for (int i = 0; i < numLines; ++i)
    {
        const int lo = (i * range) / numLines;
        const int hi = ((i + 1) * range) / numLines;
        const int width = std::max (1, hi - lo);
        const unsigned int y = (seed + static_cast<unsigned int> (i)) * 1103515245u;
        const float jitter = mixToUnit (y + 12345u);

        lengths[i] = std::max (1, lo + static_cast<int> (jitter * static_cast<float> (width)));
        lines[i].resize (lengths[i] + 1);
        polarity[i] = mixToUnit (y - 1317612851u) > 0.5f ? 1.0f : -1.0f;
    }
}

void DiffusionStage::clear()
{
    for (auto& line : lines)
        line.clear();
}

void DiffusionStage::process (float (&x)[numLines]) noexcept
{
    float v[numLines];

    for (int i = 0; i < numLines; ++i)
    {
        lines[i].write (x[i]);
        v[i] = lines[i].readWhole (lengths[i]);
    }

    // Hadamard mix: butterflies on pairs at distance 1, 2 and 4, kept in registers.
    const auto butterfly = [] (float& a, float& b) noexcept
    {
        const float sum = (a + b) * butterflyGain;
        b = (a - b) * butterflyGain;
        a = sum;
    };

    butterfly (v[0], v[1]); butterfly (v[2], v[3]); butterfly (v[4], v[5]); butterfly (v[6], v[7]);
    butterfly (v[0], v[2]); butterfly (v[1], v[3]); butterfly (v[4], v[6]); butterfly (v[5], v[7]);
    butterfly (v[0], v[4]); butterfly (v[1], v[5]); butterfly (v[2], v[6]); butterfly (v[3], v[7]);

    for (int i = 0; i < numLines; ++i)
        x[i] = v[i] * polarity[i];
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
    envelopeAttack = std::exp (-1.0 / (0.005 * sampleRate));
    envelopeRelease = std::exp (-1.0 / (0.25 * sampleRate));

    float longestMs = 42.0f;

    for (int k = 0; k < numStages; ++k)
    {
        diffusers[k].prepare (sampleRate, longestMs, 1000u + 97u * static_cast<unsigned int> (k));
        longestMs *= 0.55f;
    }

    const int fdnLength = std::max (1, static_cast<int> (sampleRate * fdnLineSeconds));

    for (auto& line : fdnLines)
        line.resize (fdnLength);

    glide = static_cast<float> (1.0 - std::exp (-1.0 / (0.07 * sampleRate)));

    updateLineTargets();
    std::copy (std::begin (fdnDelayTarget), std::end (fdnDelayTarget), std::begin (fdnDelay));
    feedback = feedbackTarget;

    clear();
}

void SpaceUnit::clearNetwork() noexcept
{
    for (auto& stage : diffusers)
        stage.clear();

    for (auto& line : fdnLines)
        line.clear();

    std::fill (std::begin (dampLowPassState), std::end (dampLowPassState), 0.0f);
    std::fill (std::begin (dampHighPassOut), std::end (dampHighPassOut), 0.0f);
    std::fill (std::begin (dampHighPassIn), std::end (dampHighPassIn), 0.0f);
}

void SpaceUnit::clear()
{
    clearNetwork();
    duck.setCurrentAndTargetValue (duck.getTargetValue());
    appliedMix.setCurrentAndTargetValue (appliedMix.getTargetValue());
    envelope = 0.0;
    tailSeconds = 0.0;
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

    const auto rate = static_cast<float> (sampleRate);
    dampLowPass = onePoleLowPassCoefficient (18000.0f - 16850.0f * std::clamp (-colour, 0.0f, 1.0f), rate);
    dampHighPass = onePoleHighPassCoefficient (20.0f + 930.0f * std::clamp (colour, 0.0f, 1.0f), rate);

    feedbackTarget = loopGainForSize (size);
    updateLineTargets();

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
        fdnDelayTarget[k] = target < 1.0f ? 1.0f : std::min (target, static_cast<float> (longest));
    }
}

void SpaceUnit::updateTail() noexcept
{
    if (! enabled || mix <= activeMix)
        return;

    float longest = 0.0f;

    for (int k = 0; k < numLines; ++k)
        longest = std::max ({ longest, fdnDelay[k], fdnDelayTarget[k] });

    tailSeconds = domain::feedbackTailTime (longest / sampleRate + 0.1, std::max (feedback, feedbackTarget))
                + diffusionSeconds;
}

void SpaceUnit::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    if (numSamples < 1 || numChannels < 1
        || (! appliedMix.isSmoothing() && appliedMix.getCurrentValue() <= activeMix))
    {
        // Off: the lines are frozen, the follower is held at 0.
        envelope = 0.0;
        duck.skip (std::max (0, numSamples));
        return;
    }

    // A decaying tail must cost no more than a loud one.
    juce::ScopedNoDenormals noDenormals;

    float* left = buffer.getWritePointer (0);
    float* right = numChannels > 1 ? buffer.getWritePointer (1) : nullptr;

    float currentMix = appliedMix.getCurrentValue();
    float dry = std::cos (currentMix * halfPi);
    float wet = std::sin (currentMix * halfPi);

    for (int i = 0; i < numSamples; ++i)
    {
        if (appliedMix.isSmoothing())
        {
            currentMix = appliedMix.getNextValue();
            dry = std::cos (currentMix * halfPi);
            wet = std::sin (currentMix * halfPi);
        }

        feedback += (feedbackTarget - feedback) * glide;

        // A NaN or infinite input would otherwise circulate in the network.
        const float inL = fx::finiteOr (left[i], 0.0f);
        const float inR = right != nullptr ? fx::finiteOr (right[i], 0.0f) : inL;

        const double level = std::max (std::abs (inL), std::abs (inR));
        envelope = level + (envelope - level) * (level > envelope ? envelopeAttack : envelopeRelease);

        const float duckAmount = duck.getNextValue();
        const auto duckDb = static_cast<float> (duckAmount * 24.0 * envelope / (envelope + 0.125));
        const float duckGain = duckDb == 0.0f ? 1.0f : std::pow (10.0f, -duckDb / 20.0f);

        float v[numLines];

        for (int k = 0; k < numLines; ++k)
            v[k] = ((k & 1) == 0 ? spreadGain : -spreadGain) * inL;

        if (right != nullptr)
            for (int k = 0; k < numLines; ++k)
                v[k] += ((k & 2) == 0 ? spreadGain : -spreadGain) * inR;

        for (auto& stage : diffusers)
            stage.process (v);

        float y[numLines];
        float sum = 0.0f;

        for (int k = 0; k < numLines; ++k)
        {
            fdnDelay[k] += (fdnDelayTarget[k] - fdnDelay[k]) * glide;
            y[k] = fdnLines[k].read (fdnDelay[k]);
            sum += y[k];
        }

        const float householder = sum * 2.0f * 0.125f;
        float lp[numLines];
        float z[numLines];
        float writes[numLines];
        float probe = 0.0f;

        for (int k = 0; k < numLines; ++k)
        {
            const float u = householder - y[k];
            lp[k] = dampLowPassState[k] + (u - dampLowPassState[k]) * dampLowPass;
            z[k] = dampHighPass > 1.0e-4f ? (lp[k] + dampHighPassOut[k] - dampHighPassIn[k]) * dampHighPass : lp[k];
            writes[k] = std::tanh (z[k] * feedback) + v[k];
            probe += z[k] + writes[k];
        }

        float outL = (y[0] - y[2] + y[4] - y[6]) * outputGain;
        float outR = (y[1] - y[3] + y[5] - y[7]) * outputGain;

        // Only inputs near the float limit can overflow the network; rather than let a
        // non-finite value circulate, the network starts again from silence.
        if (fx::isNonFinite (probe + outL + outR))
        {
            clearNetwork();
            outL = 0.0f;
            outR = 0.0f;
        }
        else
        {
            for (int k = 0; k < numLines; ++k)
            {
                dampLowPassState[k] = lp[k];
                dampHighPassIn[k] = lp[k];
                dampHighPassOut[k] = z[k];
                fdnLines[k].write (writes[k]);
            }
        }

        left[i] = inL * dry + outL * wet * duckGain;

        if (right != nullptr)
            right[i] = inR * dry + outR * wet * duckGain;
    }

    updateTail();
}

} // namespace nalvo
