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

    // How far back a diffusion line of this length reaches: a read at the length on a line of
    // length + 1, limited to that line's size - 2, after the write of the current sample.
    int reach (int length) noexcept
    {
        return std::max (0, length - 2);
    }

    inline void butterfly (float& a, float& b) noexcept
    {
        const float sum = (a + b) * butterflyGain;
        b = (a - b) * butterflyGain;
        a = sum;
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
        lines[i].resize (reach (lengths[i]) + maxRun);
        polarity[i] = mixToUnit (y - 1317612851u) > 0.5f ? 1.0f : -1.0f;
    }
}

void DiffusionStage::clear()
{
    for (auto& line : lines)
        line.clear();
}

void DiffusionStage::process (Lanes& lanes, int from, int n) noexcept
{
    for (int i = 0; i < numLines; ++i)
    {
        lines[i].writeBlock (lanes[i] + from, n);
        lines[i].readBlockBehind (lanes[i] + from, n, reach (lengths[i]));
    }

    // Hadamard mix: butterflies on pairs at distance 1, 2 and 4, then the polarities; each
    // sample on its own, so the loop runs over several samples at once.
    for (int j = from; j < from + n; ++j)
    {
        float v[numLines];

        for (int i = 0; i < numLines; ++i)
            v[i] = lanes[i][j];

        butterfly (v[0], v[1]); butterfly (v[2], v[3]); butterfly (v[4], v[5]); butterfly (v[6], v[7]);
        butterfly (v[0], v[2]); butterfly (v[1], v[3]); butterfly (v[4], v[6]); butterfly (v[5], v[7]);
        butterfly (v[0], v[4]); butterfly (v[1], v[5]); butterfly (v[2], v[6]); butterfly (v[3], v[7]);

        for (int i = 0; i < numLines; ++i)
            lanes[i][j] = v[i] * polarity[i];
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

    // The damping and the line targets depend on the rate: computed afresh.
    coefficientColour = std::numeric_limits<float>::quiet_NaN();
    targetSize = size;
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
    if (colour != coefficientColour)
    {
        const auto rate = static_cast<float> (sampleRate);
        dampLowPass = onePoleLowPassCoefficient (18000.0f - 16850.0f * std::clamp (-colour, 0.0f, 1.0f), rate);
        dampHighPass = onePoleHighPassCoefficient (20.0f + 930.0f * std::clamp (colour, 0.0f, 1.0f), rate);
        coefficientColour = colour;
    }

    if (size != targetSize)
    {
        targetSize = size;
        updateLineTargets();
    }

    appliedMix.setTargetValue (enabled ? mix : 0.0f);
    updateTail();
}

void SpaceUnit::updateLineTargets() noexcept
{
    feedbackTarget = loopGainForSize (size);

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

    const float loopGain = std::max (feedback, feedbackTarget);

    if (longest == tailLongest && loopGain == tailFeedback)
        return;

    tailLongest = longest;
    tailFeedback = loopGain;
    tailSeconds = domain::feedbackTailTime (longest / sampleRate + 0.1, loopGain) + diffusionSeconds;
}

void SpaceUnit::spreadAndDiffuse (const float* inL, const float* inR, int from, int n, DiffusionStage::Lanes& lanes) noexcept
{
    // v[k] = +-h x inL (+ for even k), plus +-h x inR (+ for k = 0, 1, 4, 5) with two channels.
    for (int k = 0; k < numLines; ++k)
    {
        const float gain = (k & 1) == 0 ? spreadGain : -spreadGain;
        for (int j = from; j < from + n; ++j)
            lanes[k][j] = gain * inL[j];
    }

    if (inR != nullptr)
    {
        for (int k = 0; k < numLines; ++k)
        {
            const float gain = (k & 2) == 0 ? spreadGain : -spreadGain;
            for (int j = from; j < from + n; ++j)
                lanes[k][j] += gain * inR[j];
        }
    }

    for (auto& stage : diffusers)
        stage.process (lanes, from, n);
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
        const double level = std::max (std::abs (inL), std::abs (inR));
        envelope = level + (envelope - level) * (level > envelope ? envelopeAttack : envelopeRelease);
        left[i] = inL * dry;
        if (right != nullptr)
            right[i] = inR * dry;
    }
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

    if (fdnLines[0].size() == 0)
    {
        processUnprepared (left, right, numSamples);
        updateTail();
        return;
    }

    constexpr int run = DiffusionStage::maxRun;
    float inL[run], inR[run], duckGain[run], dry[run], wet[run];
    double envelopes[run];
    DiffusionStage::Lanes lanes;

    // The network state lives in locals for the loop: nothing the loop stores through a
    // pointer can then touch it, so it stays in registers.
    float* line[numLines];
    for (int k = 0; k < numLines; ++k)
        line[k] = fdnLines[k].data();

    const int lineLength = fdnLines[0].size();
    const float longest = static_cast<float> (lineLength > 3 ? lineLength - 2 : 1);
    int writeIndex = fdnLines[0].getWriteIndex();

    float delay[numLines], delayTarget[numLines], lowState[numLines], highOut[numLines], highIn[numLines];
    std::copy (std::begin (fdnDelay), std::end (fdnDelay), delay);
    std::copy (std::begin (fdnDelayTarget), std::end (fdnDelayTarget), delayTarget);
    std::copy (std::begin (dampLowPassState), std::end (dampLowPassState), lowState);
    std::copy (std::begin (dampHighPassOut), std::end (dampHighPassOut), highOut);
    std::copy (std::begin (dampHighPassIn), std::end (dampHighPassIn), highIn);
    float loopGain = feedback;
    const float loopGainTarget = feedbackTarget;
    const float step = glide;
    const float lowCoefficient = dampLowPass;
    const float highCoefficient = dampHighPass;
    const bool highPass = highCoefficient > 1.0e-4f;

    for (int start = 0; start < numSamples; start += run)
    {
        const int n = std::min (run, numSamples - start);

        // A NaN or infinite input would otherwise circulate in the network.
        for (int j = 0; j < n; ++j)
            inL[j] = fx::finiteOr (left[start + j], 0.0f);
        if (right != nullptr)
            for (int j = 0; j < n; ++j)
                inR[j] = fx::finiteOr (right[start + j], 0.0f);

        const float* levelR = right != nullptr ? inR : inL;
        for (int j = 0; j < n; ++j)
        {
            const double level = std::max (std::abs (inL[j]), std::abs (levelR[j]));
            envelope = level + (envelope - level) * (level > envelope ? envelopeAttack : envelopeRelease);
            envelopes[j] = envelope;
        }

        for (int j = 0; j < n; ++j)
        {
            const float duckAmount = duck.getNextValue();
            const auto duckDb = static_cast<float> (duckAmount * 24.0 * envelopes[j] / (envelopes[j] + 0.125));
            duckGain[j] = duckDb == 0.0f ? 1.0f : fx::fastDecibelsToGain (-duckDb);
        }

        if (appliedMix.isSmoothing())
        {
            for (int j = 0; j < n; ++j)
            {
                const auto gains = fx::equalPowerGains (appliedMix.getNextValue());
                dry[j] = gains.dry;
                wet[j] = gains.wet;
            }
        }
        else
        {
            const float currentMix = appliedMix.getCurrentValue();
            std::fill (dry, dry + n, std::cos (currentMix * halfPi));
            std::fill (wet, wet + n, std::sin (currentMix * halfPi));
        }

        spreadAndDiffuse (inL, right != nullptr ? inR : nullptr, 0, n, lanes);

        for (int j = 0; j < n; ++j)
        {
            loopGain += (loopGainTarget - loopGain) * step;

            // DelayLine::read without its checks (same whole and fractional parts, so the same
            // result): the eight lines share their length and write position.
            float y[numLines];

            for (int k = 0; k < numLines; ++k)
            {
                delay[k] += (delayTarget[k] - delay[k]) * step;
                const float d = delay[k] < 1.0f ? 1.0f : (delay[k] < longest ? delay[k] : longest);
                int whole = static_cast<int> (d);
                float ceiling = static_cast<float> (whole);
                const bool between = ceiling < d;
                whole += between ? 1 : 0;
                ceiling += between ? 1.0f : 0.0f;

                int i0 = writeIndex - whole;
                i0 += i0 < 0 ? lineLength : 0;
                const int i1 = i0 + 1 == lineLength ? 0 : i0 + 1;
                const float s0 = line[k][i0];
                y[k] = s0 + (ceiling - d) * (line[k][i1] - s0);
            }

            float sum = 0.0f;
            for (int k = 0; k < numLines; ++k)
                sum += y[k];

            const float householder = sum * 2.0f * 0.125f;
            float lp[numLines], z[numLines], writes[numLines], probes[numLines];

            for (int k = 0; k < numLines; ++k)
            {
                const float u = householder - y[k];
                lp[k] = lowState[k] + (u - lowState[k]) * lowCoefficient;
                z[k] = highPass ? (lp[k] + highOut[k] - highIn[k]) * highCoefficient : lp[k];
                writes[k] = fx::fastTanh (z[k] * loopGain) + lanes[k][j];
                probes[k] = z[k] + writes[k];
            }

            float outL = (y[0] - y[2] + y[4] - y[6]) * outputGain;
            float outR = (y[1] - y[3] + y[5] - y[7]) * outputGain;
            const float probe = ((probes[0] + probes[1]) + (probes[2] + probes[3]))
                              + ((probes[4] + probes[5]) + (probes[6] + probes[7]));

            // Only inputs near the float limit can overflow the network; rather than let a
            // non-finite value circulate, the network starts again from silence, and the rest
            // of the run is diffused again from the emptied lines.
            if (fx::isNonFinite (probe + outL + outR))
            {
                clearNetwork();
                writeIndex = 0;
                std::fill (std::begin (lowState), std::end (lowState), 0.0f);
                std::fill (std::begin (highOut), std::end (highOut), 0.0f);
                std::fill (std::begin (highIn), std::end (highIn), 0.0f);
                outL = 0.0f;
                outR = 0.0f;

                if (j + 1 < n)
                    spreadAndDiffuse (inL, right != nullptr ? inR : nullptr, j + 1, n - j - 1, lanes);
            }
            else
            {
                for (int k = 0; k < numLines; ++k)
                {
                    lowState[k] = lp[k];
                    highIn[k] = lp[k];
                    highOut[k] = z[k];
                    line[k][writeIndex] = writes[k];
                }

                if (++writeIndex == lineLength)
                    writeIndex = 0;
            }

            const int i = start + j;
            left[i] = inL[j] * dry[j] + outL * wet[j] * duckGain[j];

            if (right != nullptr)
                right[i] = inR[j] * dry[j] + outR * wet[j] * duckGain[j];
        }
    }

    feedback = loopGain;
    std::copy (std::begin (delay), std::end (delay), std::begin (fdnDelay));
    std::copy (std::begin (lowState), std::end (lowState), std::begin (dampLowPassState));
    std::copy (std::begin (highOut), std::end (highOut), std::begin (dampHighPassOut));
    std::copy (std::begin (highIn), std::end (highIn), std::begin (dampHighPassIn));

    for (auto& fdnLine : fdnLines)
        fdnLine.advance ((writeIndex - fdnLine.getWriteIndex() + lineLength) % lineLength);

    updateTail();
}

} // namespace nalvo
