#include "engine/fx/FilterUnit.h"

#include <algorithm>
#include <cmath>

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

juce::dsp::StateVariableTPTFilterType stageType (int mode) noexcept
{
    using T = juce::dsp::StateVariableTPTFilterType;
    switch (mode)
    {
        case FilterUnit::highPass: return T::highpass;
        case FilterUnit::bandPass: return T::bandpass;
        default:                   return T::lowpass;
    }
}

int rampSteps (double seconds, double sampleRate) noexcept
{
    return (int) std::floor (seconds * sampleRate);
}
} // namespace

FilterUnit::FilterUnit()
{
    // Stage 2 only ever runs as a plain Butterworth section.
    svfStages[1].setResonance (butterworthQ);
}

FilterUnit::~FilterUnit() = default;

void FilterUnit::prepare (const juce::dsp::ProcessSpec& spec, int model)
{
    sampleRate = fx::safeSampleRate (spec.sampleRate);
    const auto capacity = std::max<juce::uint32> (1, spec.maximumBlockSize);

    // Only channels 0 and 1 are ever filtered.
    const juce::dsp::ProcessSpec stereo { sampleRate, capacity, 2 };
    ladder.prepare (stereo);
    for (auto& stage : svfStages)
        stage.prepare (stereo);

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
        stage.reset();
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
                stage.reset();
    }

    modelMix.setTargetValue (mixTarget);

    mode = newMode;
    if (newSlope24 != slope24)
        svfStages[1].reset();
    slope24 = newSlope24;

    for (auto& stage : svfStages)
        stage.setType (stageType (mode));

    if (modelMix.getCurrentValue() > 0.0f || modelMix.getTargetValue() > 0.0f)
    {
        ladder.setMode (ladderMode (mode, slope24));
        ladder.setCutoffFrequencyHz (cutoffHz);
        ladder.setResonance (resonance);
    }

    cutoff.setTargetValue (cleanCutoff (cutoffHz, sampleRate));
    q.setTargetValue (butterworthQ * std::pow (qSpan, resonance));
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

    if (cleanActive)
    {
        const bool bandPassGain = (mode == bandPass);
        float inverseQ = lastQ > 0.0f ? 1.0f / lastQ : 1.0f;

        for (int i = 0; i < n; ++i)
        {
            const float c = cutoff.getNextValue();
            const float qv = q.getNextValue();

            if (c != lastCutoff)
            {
                for (auto& stage : svfStages)
                    stage.setCutoffFrequency (c);
                lastCutoff = c;
            }

            if (qv != lastQ)
            {
                svfStages[0].setResonance (qv);
                lastQ = qv;
                inverseQ = 1.0f / qv;
            }

            for (int ch = 0; ch < channels; ++ch)
            {
                // Band-pass outputs are scaled back to unity gain at the centre frequency.
                float y = svfStages[0].processSample (ch, chunk.getSample (ch, i));
                if (bandPassGain)
                    y *= inverseQ;

                if (slope24)
                {
                    y = svfStages[1].processSample (ch, y);
                    if (bandPassGain)
                        y *= 1.0f / butterworthQ;
                }

                svfBuffer.setSample (ch, i, y);
            }
        }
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
    else if (modelMix.getCurrentValue() != 1.0f)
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
