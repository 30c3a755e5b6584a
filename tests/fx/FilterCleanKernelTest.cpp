/*
 * Filters the same stereo noise through the unit's model 0 and through two library state-variable
 * sections in series, then requires both outputs to agree within 1e-6 at each sample. The expected
 * signal is made sample by sample, while the unit works in calls of 100 samples. Both sides take
 * the second cutoff and resonance at glideStart, so they agree only if their glides share the same
 * start, length and shape as well as the same filter arithmetic.
 */
#include <cmath>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include <juce_dsp/juce_dsp.h>

#include "engine/fx/FilterUnit.h"

#include "FxTestSignals.h"

// The "Clean" model runs its own stereo state-variable kernel; it must give what the library's
// juce::dsp::StateVariableTPTFilter gives, also while the cutoff and the Q glide.
namespace nalvo
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int length = 4800;
constexpr int glideStart = 1000;
constexpr float butterworthQ = 0.70710677f;

struct KernelCase
{
    int mode;
    bool slope24;
    float resonance, resonanceAfter;
    float cutoff, cutoffAfter;   // the glide starts at glideStart
};

std::ostream& operator<< (std::ostream& os, const KernelCase& c)
{
    return os << "mode " << c.mode << (c.slope24 ? " 24 dB" : " 12 dB") << " resonance " << c.resonance << " -> "
              << c.resonanceAfter << " cutoff " << c.cutoff << " -> " << c.cutoffAfter;
}

// Maps resonance 0 to 1 exponentially onto Q: 0 gives 0.707, 0.5 gives 0.707 * 4.12 = 2.91, and 1
// gives 0.707 * 16.97 = 12.
float qFor (float resonance)
{
    return butterworthQ * std::pow (16.970564f, resonance);
}

// The library's sections, driven sample by sample with the unit's 5 ms linear glides.
std::vector<std::vector<float>> libraryOutput (const KernelCase& c, std::vector<std::vector<float>> x)
{
    using Type = juce::dsp::StateVariableTPTFilterType;
    const auto type = c.mode == FilterUnit::highPass ? Type::highpass
                    : c.mode == FilterUnit::bandPass ? Type::bandpass : Type::lowpass;

    juce::dsp::StateVariableTPTFilter<float> stages[2];
    for (auto& stage : stages)
    {
        stage.prepare ({ sampleRate, (juce::uint32) length, 2 });
        stage.setType (type);
    }
    // The second section keeps this Q throughout; resonance moves only the first one, so the loop
    // below never sets stages[1]'s Q again.
    stages[1].setResonance (butterworthQ);

    juce::SmoothedValue<float> cutoff, q;
    // 5 ms at 48 kHz is 0.005 * 48000 = 240 steps.
    cutoff.reset (240);
    q.reset (240);
    cutoff.setCurrentAndTargetValue (c.cutoff);
    q.setCurrentAndTargetValue (qFor (c.resonance));

    for (int i = 0; i < length; ++i)
    {
        // The target is set before the values are read, so sample 1000 already has the first step.
        // From 500 to 4000 Hz a step is 3500 / 240 = 14.58 Hz: sample 1000 runs at about 514.58 Hz
        // and sample 1239 reaches 4000.
        if (i == glideStart)
        {
            cutoff.setTargetValue (c.cutoffAfter);
            q.setTargetValue (qFor (c.resonanceAfter));
        }
        // Read once per sample, outside the channel loop: reading per channel would run the glide
        // at twice the speed and give left and right different coefficients.
        const float f = cutoff.getNextValue();
        const float qv = q.getNextValue();
        stages[0].setCutoffFrequency (f);
        stages[1].setCutoffFrequency (f);
        stages[0].setResonance (qv);

        for (int ch = 0; ch < 2; ++ch)
        {
            float y = stages[0].processSample (ch, x[(size_t) ch][(size_t) i]);
            // The library's band-pass output peaks at Q, so dividing by the Q of this very sample
            // holds the centre at unity while Q glides. The second section needs the same with its
            // fixed Q.
            if (c.mode == FilterUnit::bandPass)
                y *= 1.0f / qv;
            if (c.slope24)
            {
                y = stages[1].processSample (ch, y);
                if (c.mode == FilterUnit::bandPass)
                    y *= 1.0f / butterworthQ;
            }
            x[(size_t) ch][(size_t) i] = y;
        }
    }
    return x;
}

class FilterCleanKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P (FilterCleanKernel, MatchesTheLibraryFilterWhileGliding)
{
    const auto& c = GetParam();
    // The channels get different noise, so filter state mixed up between them would show.
    std::vector<std::vector<float>> input { test::noise (length, 3, 0.5f), test::noise (length, 4, 0.5f) };
    const auto expected = libraryOutput (c, input);

    FilterUnit unit;
    // The expected signal starts with its smoothers already at their targets. Setting the
    // parameters on both sides of prepare and resetting last is meant to start the unit the same
    // way, with no glide running at sample 0.
    unit.setParameters (true, 0, c.mode, c.slope24, c.cutoff, c.resonance, 1.0f);
    unit.prepare ({ sampleRate, 512, 2 }, 0);
    unit.setParameters (true, 0, c.mode, c.slope24, c.cutoff, c.resonance, 1.0f);
    unit.reset();

    // process works in place, so the unit gets a copy of the input.
    auto output = input;
    for (int start = 0; start < length; start += 100)   // 100 divides glideStart
    {
        if (start == glideStart)
            unit.setParameters (true, 0, c.mode, c.slope24, c.cutoffAfter, c.resonanceAfter, 1.0f);
        float* channels[2] = { output[0].data() + start, output[1].data() + start };
        unit.process (juce::dsp::AudioBlock<float> (channels, 2, 100));
    }

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
            ASSERT_NEAR (output[(size_t) ch][(size_t) i], expected[(size_t) ch][(size_t) i], 1e-6f)
                << "channel " << ch << " sample " << i;
}

// The cases move cutoff and Q alone and together, up and down, over the three modes and both
// slopes. The slow ones move very little per sample: 1000 to 1010 Hz is about 0.04 Hz a step.
INSTANTIATE_TEST_SUITE_P (
    FilterUnit, FilterCleanKernel,
    testing::Values (KernelCase { FilterUnit::lowPass, true, 0.4f, 0.4f, 500.0f, 4000.0f },
                     KernelCase { FilterUnit::lowPass, false, 0.0f, 0.9f, 1200.0f, 1200.0f },
                     KernelCase { FilterUnit::bandPass, false, 0.8f, 0.2f, 3000.0f, 300.0f },
                     KernelCase { FilterUnit::bandPass, true, 0.5f, 0.5f, 800.0f, 12000.0f },
                     KernelCase { FilterUnit::highPass, true, 0.3f, 0.7f, 2000.0f, 150.0f },
                     // Slow sweeps, as modulation moves the cutoff: tangents between computed ones.
                     KernelCase { FilterUnit::lowPass, true, 0.4f, 0.4f, 1000.0f, 1010.0f },
                     KernelCase { FilterUnit::bandPass, true, 0.6f, 0.6f, 15000.0f, 15040.0f },
                     KernelCase { FilterUnit::highPass, false, 0.2f, 0.5f, 300.0f, 297.0f }));
} // namespace
} // namespace nalvo
