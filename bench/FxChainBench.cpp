// Cost of the whole effects chain per stereo sample at 48 kHz ("per_stereo_sample"), driven the way
// the processor drives it: every unit on, the space at full size, the delay at its longest synced
// time ("2/1D" at 20 BPM), parameters modulated in 32-sample chunks and the chain order changed
// every 200 ms with the 5 ms fade out and back in. The input alternates half a second of noise and
// half a second of silence, so decaying tails are part of the figure. BM_FxUnitInChain runs one
// unit alone under the same conditions; BM_ProcessorBlock runs whole blocks through the processor.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/fx/CompressorUnit.h"
#include "engine/fx/DelayUnit.h"
#include "engine/fx/EqUnit.h"
#include "engine/fx/FilterUnit.h"
#include "engine/fx/OutputLimiter.h"
#include "engine/fx/SpaceUnit.h"
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int modulatedChunk = 32;
constexpr int orderPeriod = 9600;   // 200 ms
constexpr int fadeLength = 240;     // 5 ms

// The machine is shared: with --benchmark_repetitions the "min" row is the figure to compare.
double minimum (const std::vector<double>& v)
{
    return *std::min_element (v.begin(), v.end());
}

benchmark::Counter perSample (double samplesPerIteration)
{
    return benchmark::Counter (samplesPerIteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Two seconds of input: noise at -12 dB for half a second, then half a second of silence, twice.
struct Material
{
    Material()
    {
        juce::Random random (7);
        source.setSize (2, (int) (2 * sampleRate));
        source.clear();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < source.getNumSamples(); ++i)
                if ((i / (int) (sampleRate / 2)) % 2 == 0)
                    source.setSample (ch, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
        work.setSize (2, blockSize);
    }

    juce::AudioBuffer<float>& next()
    {
        for (int ch = 0; ch < 2; ++ch)
            work.copyFrom (ch, 0, source, ch, position, blockSize);
        position = (position + blockSize) % (source.getNumSamples() - blockSize);
        return work;
    }

    juce::AudioBuffer<float> source, work;
    int position = 0;
};

// The settings of one chunk: slow sweeps of the values a modulator would drive.
struct ChunkValues
{
    float cutoff, eqFrequency, eqGain, delayFeedback, delayMix, spaceMix, spaceDuck, spaceColour, threshold;
};

// Every sweep's rate is a multiple of 0.05 Hz, so the values repeat every 20 s: the chain reads
// them from a table made before the timing, so that the figure is the chain's, not the sweeps'.
constexpr int valuesPeriod = (int) (20 * sampleRate) / modulatedChunk;

ChunkValues valuesAt (double seconds, bool modulated)
{
    const auto lfo = [&] (double hz, double phase) {
        return modulated ? (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * seconds + phase) : 0.0f;
    };
    return { 1500.0f * std::pow (2.0f, 1.5f * lfo (0.5, 0.0)),
             1000.0f * std::pow (2.0f, lfo (0.3, 1.0)),
             6.0f * lfo (0.7, 2.0),
             0.6f + 0.2f * lfo (0.2, 0.5),
             0.4f + 0.1f * lfo (0.4, 1.5),
             0.4f + 0.1f * lfo (0.25, 2.5),
             0.3f + 0.2f * lfo (0.6, 0.7),
             0.2f * lfo (0.15, 3.0),
             -18.0f + 6.0f * lfo (0.35, 1.2) };
}

enum Unit
{
    filterUnit,
    eqUnit,
    delayUnit,
    spaceUnit,
    compressorUnit,
    numUnits
};

// The five units in the processor's chain, with its chunking and its order fade.
struct Chain
{
    explicit Chain (bool isModulated, int onlyUnit = -1) : modulated (isModulated), only (onlyUnit)
    {
        for (int k = 0; k < (modulated ? valuesPeriod : 1); ++k)
            values.push_back (valuesAt ((double) k * modulatedChunk / sampleRate, modulated));

        filter.prepare ({ sampleRate, (juce::uint32) blockSize, 2 }, 0);
        eq.prepare (sampleRate);
        eq.settle (true, eqSettings (valuesAt (0.0, modulated)));
        eq.skipped = false;
        delay.prepare (sampleRate);
        space.prepare (sampleRate);
        compressor.setParameters (true, 3.0f, -18.0f, 4.0f, 5.0f, 120.0f, true, nalvo::CompressorUnit::glue);
        compressor.prepare (sampleRate);
        fade.reset (fadeLength);
        fade.setCurrentAndTargetValue (1.0f);
        order = nalvo::params::decodeFxChainOrder (0);
    }

    static nalvo::EqSettings eqSettings (const ChunkValues& v)
    {
        nalvo::EqSettings s;
        s.bands[0] = { 120.0f, 3.0f, 0.70710677f, true, true };
        s.bands[1] = { v.eqFrequency, v.eqGain, 1.5f, true, true };
        s.bands[2] = { 9000.0f, -2.0f, 0.70710677f, true, true };
        return s;   // in order already: band 2 stays within 500 .. 2000 Hz
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::ScopedNoDenormals noDenormals;   // as the processor's block
        const int total = buffer.getNumSamples();
        for (int start = 0; start < total;)
        {
            // Every 200 ms the next order fades in: out over 5 ms, switch, back in over 5 ms.
            if (samplesToOrderChange <= 0)
            {
                samplesToOrderChange = orderPeriod;
                orderIndex = (orderIndex + 37) % 120;
                fade.setTargetValue (0.0f);
                fadeHold = fadeLength;
            }
            if (fadeHold == 0 && fade.getTargetValue() == 0.0f)
            {
                order = nalvo::params::decodeFxChainOrder (orderIndex);
                fade.setTargetValue (1.0f);
                fadeHold = fadeLength;
            }

            int chunk = std::min (total - start, modulated ? modulatedChunk : total);
            if (fadeHold > 0)
                chunk = std::min (chunk, fadeHold);
            chunk = std::min (chunk, samplesToOrderChange);

            processChunk (buffer, start, chunk);

            if (fade.isSmoothing())
                for (int i = 0; i < chunk; ++i)
                {
                    const float g = fade.getNextValue();
                    for (int ch = 0; ch < 2; ++ch)
                        buffer.getWritePointer (ch, start)[i] *= g;
                }

            fadeHold = std::max (0, fadeHold - chunk);
            samplesToOrderChange -= chunk;
            samplePosition += chunk;
            start += chunk;
        }
    }

    void processChunk (juce::AudioBuffer<float>& buffer, int start, int count)
    {
        const auto& v = values[(size_t) ((samplePosition / modulatedChunk) % (long long) values.size())];
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, start, count);
        juce::dsp::AudioBlock<float> block (view);

        eq.setParameters (true, eqSettings (v));
        compressor.setParameters (true, 3.0f, v.threshold, 4.0f, 5.0f, 120.0f, true, nalvo::CompressorUnit::glue);

        for (const int unit : order)
        {
            if (only >= 0 && unit != only)
                continue;
            switch (unit)
            {
                case filterUnit:
                    filter.setParameters (true, 0, nalvo::FilterUnit::lowPass, true, v.cutoff, 0.4f, 1.0f);
                    filter.process (block);
                    break;
                case eqUnit:
                    eq.process (view.getWritePointer (0), view.getWritePointer (1), count);
                    break;
                case delayUnit:
                    delay.setParameters (true, 7, 7, true, v.delayFeedback, 0.2f, v.delayMix, 20.0, true, 500.0f, 500.0f);
                    delay.process (view);
                    break;
                case spaceUnit:
                    space.setParameters (true, 1.0f, v.spaceColour, v.spaceMix, v.spaceDuck);
                    space.process (view);
                    break;
                case compressorUnit:
                    compressor.process (block, true);
                    break;
                default:
                    break;
            }
        }
    }

    bool modulated;
    int only;
    std::vector<ChunkValues> values;   // one per 32 samples
    nalvo::FilterUnit filter;
    nalvo::EqUnit eq;
    nalvo::DelayUnit delay;
    nalvo::SpaceUnit space;
    nalvo::CompressorUnit compressor;
    juce::SmoothedValue<float> fade;
    std::array<int, 5> order {};
    int orderIndex = 0;
    int fadeHold = 0;
    int samplesToOrderChange = orderPeriod;
    long long samplePosition = 0;
};

void BM_FxChain (benchmark::State& state)
{
    Chain chain (state.range (0) != 0);
    Material material;

    for (auto _ : state)
    {
        auto& buffer = material.next();
        chain.process (buffer);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    state.counters["per_stereo_sample"] = perSample (blockSize);
}
BENCHMARK (BM_FxChain)->ComputeStatistics ("min", minimum)->Arg (1)->Arg (0)->ArgName ("modulated");

void BM_FxUnitInChain (benchmark::State& state)
{
    Chain chain (true, (int) state.range (0));
    Material material;

    for (auto _ : state)
    {
        auto& buffer = material.next();
        chain.process (buffer);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    state.counters["per_stereo_sample"] = perSample (blockSize);
}
BENCHMARK (BM_FxUnitInChain)->ComputeStatistics ("min", minimum)->DenseRange (0, numUnits - 1)->ArgName ("unit");

void BM_OutputLimiterAfterChain (benchmark::State& state)
{
    nalvo::OutputLimiter limiter;
    limiter.setCeiling (-1.0f);
    limiter.prepare (sampleRate);
    Material material;

    for (auto _ : state)
    {
        auto& buffer = material.next();
        buffer.applyGain (4.0f);   // peaks at 0 dBFS: limiting while the noise plays
        limiter.process (juce::dsp::AudioBlock<float> (buffer), true);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    state.counters["per_stereo_sample"] = perSample (blockSize);
}
BENCHMARK (BM_OutputLimiterAfterChain)->ComputeStatistics ("min", minimum);

//==============================================================================
struct SlowTempo : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (20.0);
        info.setIsPlaying (true);
        return info;
    }
};

void setParameter (nalvo::NalvoAudioProcessor& processor, const juce::String& id, float realValue)
{
    if (auto* p = processor.getParameterState().getParameter (id))
        p->setValueNotifyingHost (p->convertTo0to1 (realValue));
}

// Whole blocks through the processor with every FX unit, the width stage and the output limiter
// on. The engine renders into the buffer first (clearing it), so the chain mostly runs on
// silence and decaying tails here; the chain's own figure is BM_FxChain. With modulation an LFO
// moves effect values, the filter's cutoff and the chain order, so the processor runs the chain
// in 32-sample chunks and delivers new values to every unit for each.
void processorBlocks (benchmark::State& state, bool withModulation)
{
    juce::ScopedJuceInitialiser_GUI juce;
    auto processor = std::make_unique<nalvo::NalvoAudioProcessor>();
    SlowTempo playHead;
    processor->setPlayHead (&playHead);

    namespace ids = nalvo::params::ids;
    for (const char* id : { ids::fx_ladder_enabled, ids::fx_eq_enabled, ids::fx_delay_enabled, ids::fx_space_enabled,
                            ids::fx_limiter_enabled, ids::output_limiter_enabled, ids::fx_delay_sync,
                            ids::fx_delay_ping_pong, ids::fx_compressor_auto_gain })
        setParameter (*processor, id, 1.0f);
    for (int band = 0; band < 3; ++band)
        setParameter (*processor, nalvo::params::eqBandEnabledId (band), 1.0f);
    setParameter (*processor, ids::fx_space_size, 1.0f);
    setParameter (*processor, ids::fx_space_mix, 0.4f);
    setParameter (*processor, ids::fx_delay_time_left, 7.0f);
    setParameter (*processor, ids::fx_delay_time_right, 7.0f);
    setParameter (*processor, ids::fx_delay_feedback, 0.6f);
    setParameter (*processor, ids::fx_delay_mix, 0.4f);
    setParameter (*processor, ids::fx_limiter_threshold, -18.0f);

    if (withModulation)
    {
        auto& model = processor->getModulationModel();
        if (const auto lfo = model.addModulatorOfType (0))
        {
            // The cutoff, an EQ gain, the delay's feedback, tone and mix, the space's mix, the
            // compressor's threshold and the chain order.
            for (const int target : { 64, 72 + 11, 72 + 24, 72 + 25, 72 + 26, 72 + 30, 72 + 33, 72 + 38 })
                model.addAssignmentWithDefaultRange ({ *lfo, target });
        }
    }

    processor->prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    juce::Random random (3);
    int samples = 0, orderIndex = 0;

    for (auto _ : state)
    {
        state.PauseTiming();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (ch, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
        if ((samples += blockSize) >= orderPeriod)
        {
            samples -= orderPeriod;
            orderIndex = (orderIndex + 37) % 120;
            setParameter (*processor, ids::fx_chain_order, (float) orderIndex);
        }
        state.ResumeTiming();

        processor->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    state.counters["per_stereo_sample"] = perSample (blockSize);
    processor->releaseResources();
    processor->setPlayHead (nullptr);
}

void BM_ProcessorBlock (benchmark::State& state)
{
    processorBlocks (state, false);
}
BENCHMARK (BM_ProcessorBlock)->ComputeStatistics ("min", minimum);

void BM_ProcessorBlockModulated (benchmark::State& state)
{
    processorBlocks (state, true);
}
BENCHMARK (BM_ProcessorBlockModulated)->ComputeStatistics ("min", minimum);
} // namespace
