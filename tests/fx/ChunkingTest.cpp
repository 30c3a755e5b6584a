// The space reverb and the compressor work on runs of samples inside each call: how the audio is
// cut into calls must not change a single output sample.
#include "engine/fx/CompressorUnit.h"
#include "engine/fx/SpaceUnit.h"

#include "FxTestSignals.h"

#include <gtest/gtest.h>

#include <vector>

using namespace nalvo;

namespace
{
using test::Channels;

Channels noise (int length, int seed)
{
    juce::Random random (seed);
    Channels x (2, std::vector<float> ((size_t) length));
    for (auto& channel : x)
        for (size_t i = 0; i < channel.size(); ++i)
            channel[i] = (i / 4000) % 3 == 2 ? 0.0f : 0.4f * (random.nextFloat() * 2.0f - 1.0f);   // with silent gaps
    return x;
}

} // namespace

TEST (Chunking, SpaceSoundsTheSameWhateverTheCallLength)
{
    // 200 Hz makes the network lines a few samples long (runs limited by the shortest delay, the
    // lines wrapping every 520 samples); 48 kHz runs past the wrap of the 2.6 s lines. The size
    // and mix change at the start, so the delays, the loop gain and the mix glide as well.
    struct Case { double rate; int length; };

    // Each kernel width this CPU runs.
    for (const bool wide : { false, true })
    for (const auto c : { Case { 200.0, 4000 }, Case { 48000.0, 150000 } })
    {
        if (wide && ! cpuRunsAvx2Fma())
            continue;

        const auto render = [&] (int callLength)
        {
            SpaceUnit unit;
            unit.useWideKernels (wide);
            unit.prepare (c.rate);
            unit.setParameters (true, 0.0f, -0.4f, 0.3f, 0.6f);
            unit.setParameters (true, 0.8f, -0.4f, 0.7f, 0.6f);
            auto x = noise (c.length, 3);
            test::inBlocks (x, callLength, [&] (juce::AudioBuffer<float>& b) { unit.process (b); });
            return x;
        };

        const auto whole = render (c.length);
        EXPECT_EQ (render (1), whole) << "rate " << c.rate << (wide ? ", eight lanes" : ", four lanes");
        EXPECT_EQ (render (37), whole) << "rate " << c.rate << (wide ? ", eight lanes" : ", four lanes");
        EXPECT_EQ (render (512), whole) << "rate " << c.rate << (wide ? ", eight lanes" : ", four lanes");
    }
}

TEST (Chunking, CompressorSoundsTheSameWhateverTheCallLength)
{
    // Release glides between long times and across the shortest one that takes its rate once
    // per group of samples.
    struct Releases { float from, to; };
    for (const auto releases : { Releases { 80.0f, 150.0f }, Releases { 30.0f, 90.0f } })
    for (const int model : { CompressorUnit::peak, CompressorUnit::glue })
    {
        const auto render = [&] (int callLength)
        {
            CompressorUnit unit;
            unit.setParameters (true, 6.0f, -20.0f, 4.0f, 2.0f, releases.from, true, model);
            unit.prepare (48000.0);
            unit.setParameters (true, 3.0f, -14.0f, 8.0f, 2.0f, releases.to, true, 1 - model);   // glides and a model fade
            auto x = noise (20000, 4);
            test::inBlocks (x, callLength, [&] (juce::AudioBuffer<float>& b) { unit.process (juce::dsp::AudioBlock<float> (b), true); });
            return x;
        };

        const auto whole = render (20000);
        EXPECT_EQ (render (1), whole) << "model " << model << ", release to " << releases.to;
        EXPECT_EQ (render (100), whole) << "model " << model << ", release to " << releases.to;
    }
}
