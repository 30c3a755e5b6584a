#include "engine/fx/DelayUnit.h"

#include "engine/fx/FxCommon.h"

#include <algorithm>
#include <cmath>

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
    clear();
}

void DelayUnit::clear()
{
    lineLeft.clear();
    lineRight.clear();
    resetToneFilters();
    appliedMix.setCurrentAndTargetValue (appliedMix.getTargetValue());
    tailSeconds = 0.0;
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

    toneLowPass = onePoleLowPassCoefficient (18000.0f - 16750.0f * std::clamp (-tone, 0.0f, 1.0f), rate);
    toneHighPass = onePoleHighPassCoefficient (20.0f + 880.0f * std::clamp (tone, 0.0f, 1.0f), rate);

    appliedMix.setTargetValue (enabled ? mix : 0.0f);
    updateTail();
}

void DelayUnit::updateTail() noexcept
{
    if (! enabled || mix <= activeMix)
        return;

    const double longest = std::max ({ delayLeft, delayRight, targetLeft, targetRight });
    tailSeconds = domain::feedbackTailTime (std::min (longest / sampleRate, lineSeconds) + 0.1, feedback);
}

float DelayUnit::toneFilter (int side, float x) noexcept
{
    const float lp = lowPassState[side] + (x - lowPassState[side]) * toneLowPass;
    const float y = (lp + highPassOut[side] - highPassIn[side]) * toneHighPass;
    lowPassState[side] = lp;
    highPassIn[side] = lp;
    highPassOut[side] = y;
    return y;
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

    auto gains = fx::equalPowerGains (appliedMix.getCurrentValue());

    for (int i = 0; i < numSamples; ++i)
    {
        if (appliedMix.isSmoothing())
            gains = fx::equalPowerGains (appliedMix.getNextValue());
        const float dry = gains.dry;
        const float wet = gains.wet;

        delayLeft += (targetLeft - delayLeft) * glidePerSample;
        delayRight += (targetRight - delayRight) * glidePerSample;

        // A NaN or infinite input would otherwise circulate in the lines for minutes.
        const float inL = fx::finiteOr (left[i], 0.0f);
        const float inR = right != nullptr ? fx::finiteOr (right[i], 0.0f) : inL;

        const float dL = lineLeft.read (delayLeft);
        const float dR = lineRight.read (delayRight);

        const float yL = toneFilter (0, pingPong ? dR : dL);
        const float yR = toneFilter (1, pingPong ? dL : dR);

        const float sendL = pingPong ? (inL + inR) * 0.5f : inL;
        const float sendR = pingPong ? 0.0f : inR;

        float writeL = fx::fastTanh (feedback * yL) + sendL;
        float writeR = fx::fastTanh (feedback * yR) + sendR;
        float outL = dL * wet + inL * dry;
        float outR = dR * wet + inR * dry;

        // Only inputs near the float limit can overflow here; the lines must never hold a
        // non-finite value, so such a sample drops its repeats and restarts the loop filters.
        if (fx::isNonFinite (yL + yR + writeL + writeR + outL + outR))
        {
            resetToneFilters();
            writeL = fx::finiteOr (sendL, 0.0f);
            writeR = fx::finiteOr (sendR, 0.0f);
            outL = fx::finiteOr (fx::finiteOr (dL, 0.0f) * wet + inL * dry, 0.0f);
            outR = fx::finiteOr (fx::finiteOr (dR, 0.0f) * wet + inR * dry, 0.0f);
        }

        lineLeft.write (writeL);
        lineRight.write (writeR);

        left[i] = outL;

        if (right != nullptr)
            right[i] = outR;
    }

    updateTail();
}

} // namespace nalvo
