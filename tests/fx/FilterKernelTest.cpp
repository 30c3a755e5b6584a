#include <algorithm>
#include <cmath>
#include <iostream>
#include <ostream>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <juce_dsp/juce_dsp.h>

#include "engine/fx/FilterUnit.h"

#include "FxTestSignals.h"

// The "Clean" model's regrouped kernels against the reference loop, which runs the library
// filter's operations in its order. Regrouping changes only the rounding, so the difference
// must stay at the size of the float filter's own rounding error, which a double-precision run
// of the same filter measures.
namespace nalvo
{
namespace
{
constexpr int length = 24000;
constexpr float butterworthQ = 0.70710677f;

struct Step
{
    int at;
    float cutoff, resonance;
};

struct Script
{
    const char* name;
    double sampleRate;
    int mode;
    bool slope24;
    std::vector<Step> steps;   // the first at 0; each holds until the next
};

std::ostream& operator<< (std::ostream& os, const Script& s)
{
    return os << s.name;
}

std::vector<Script> scripts()
{
    return {
        // Lowest cutoff at the highest Q: states large against their increments, the hardest case
        // for float rounding.
        { "LowPass24At20HzFullResonance", 48000.0, FilterUnit::lowPass, true, { { 0, 20.0f, 1.0f } } },
        { "HighPass24At20HzFullResonance", 96000.0, FilterUnit::highPass, true, { { 0, 20.0f, 1.0f } } },
        { "BandPass12At20HzHalfResonance", 44100.0, FilterUnit::bandPass, false, { { 0, 20.0f, 0.5f } } },
        // Near Nyquist, where g is large.
        { "HighPass12At18kHz", 44100.0, FilterUnit::highPass, false, { { 0, 18000.0f, 0.0f } } },
        { "LowPass24At18kHzFullResonance", 44100.0, FilterUnit::lowPass, true, { { 0, 18000.0f, 1.0f } } },
        { "BandPass24At5kHz", 48000.0, FilterUnit::bandPass, true, { { 0, 5000.0f, 0.3f } } },
        // Glides: fast jumps across the range, and the slow sweeps of modulation.
        { "BandPass24Jumps", 48000.0, FilterUnit::bandPass, true,
          { { 0, 100.0f, 0.0f }, { 3000, 12000.0f, 1.0f }, { 6000, 40.0f, 0.6f }, { 9100, 3000.0f, 0.2f },
            { 15000, 18000.0f, 0.9f } } },
        { "HighPass24Jumps", 48000.0, FilterUnit::highPass, true,
          { { 0, 8000.0f, 0.5f }, { 2500, 30.0f, 1.0f }, { 7000, 900.0f, 0.0f }, { 12001, 15000.0f, 0.7f } } },
        { "LowPass12SlowSweep", 48000.0, FilterUnit::lowPass, false,
          [] {
              std::vector<Step> steps;
              for (int i = 0; i < length; i += 32)
                  steps.push_back ({ i, 600.0f * std::pow (2.0f, (float) std::sin (i * 1.0e-3)), 0.7f });
              return steps;
          }() },
    };
}

// The unit's output for the script over stereo noise, in calls of 300 samples split at the steps.
test::Channels render (const Script& s, fx::Kernel kernel)
{
    test::Channels x { test::noise (length, 11, 0.7f), test::noise (length, 12, 0.7f) };
    FilterUnit unit;
    unit.useKernel (kernel);
    const auto& first = s.steps.front();
    unit.prepare ({ s.sampleRate, 512, 2 }, 0);
    unit.setParameters (true, 0, s.mode, s.slope24, first.cutoff, first.resonance, 1.0f);
    unit.reset();

    size_t next = 1;
    for (int start = 0; start < length;)
    {
        int end = std::min (length, start + 300);
        if (next < s.steps.size())
            end = std::min (end, s.steps[next].at);
        if (next < s.steps.size() && start == s.steps[next].at)
        {
            unit.setParameters (true, 0, s.mode, s.slope24, s.steps[next].cutoff, s.steps[next].resonance, 1.0f);
            ++next;
            continue;
        }
        float* channels[2] = { x[0].data() + start, x[1].data() + start };
        unit.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) (end - start)));
        start = end;
    }
    return x;
}

// The same sections in double for a script without steps, as the reference loop runs them.
test::Channels renderInDouble (const Script& s)
{
    using Type = juce::dsp::StateVariableTPTFilterType;
    const auto type = s.mode == FilterUnit::highPass ? Type::highpass
                    : s.mode == FilterUnit::bandPass ? Type::bandpass : Type::lowpass;
    const double q = butterworthQ * std::pow (16.970564f, s.steps.front().resonance);

    juce::dsp::StateVariableTPTFilter<double> stages[2];
    for (auto& stage : stages)
    {
        stage.prepare ({ s.sampleRate, (juce::uint32) length, 2 });
        stage.setType (type);
        stage.setCutoffFrequency (s.steps.front().cutoff);
    }
    stages[0].setResonance (q);
    stages[1].setResonance (butterworthQ);

    test::Channels x { test::noise (length, 11, 0.7f), test::noise (length, 12, 0.7f) };
    for (int ch = 0; ch < 2; ++ch)
        for (auto& sample : x[(size_t) ch])
        {
            double y = stages[0].processSample (ch, sample);
            if (s.mode == FilterUnit::bandPass)
                y /= q;
            if (s.slope24)
            {
                y = stages[1].processSample (ch, y);
                if (s.mode == FilterUnit::bandPass)
                    y /= butterworthQ;
            }
            sample = (float) y;
        }
    return x;
}

double largestDifference (const test::Channels& a, const test::Channels& b)
{
    double largest = 0.0;
    for (size_t ch = 0; ch < a.size(); ++ch)
        for (size_t i = 0; i < a[ch].size(); ++i)
            largest = std::max (largest, (double) std::abs (a[ch][i] - b[ch][i]));
    return largest;
}

float peakOf (const test::Channels& x)
{
    return std::max (test::peakOf (x[0], 0, length), test::peakOf (x[1], 0, length));
}

class FilterKernel : public ::testing::TestWithParam<std::tuple<Script, fx::Kernel>> {};

TEST_P (FilterKernel, IsTheReferenceLoopWithinItsOwnRoundingError)
{
    const auto& [script, kernel] = GetParam();
    const auto reference = render (script, fx::Kernel::reference);
    const auto output = render (script, kernel);
    const double difference = largestDifference (output, reference);
    const float peak = peakOf (reference);
    ASSERT_GT (peak, 0.01f);

    // Stated tolerance: within 2^-17 of the output's peak (one float step is 2^-24 of it; a
    // recursion at 20 Hz and a Q of 12 carries a rounding for thousands of samples).
    EXPECT_LE (difference, std::ldexp (peak, -17)) << "peak " << peak;

    if (script.steps.size() == 1)
    {
        // And as close to the exact filter as the reference loop is: both within 2^-18 of the peak.
        const auto exact = renderInDouble (script);
        EXPECT_LE (largestDifference (reference, exact), std::ldexp (peak, -18)) << "peak " << peak;
        EXPECT_LE (largestDifference (output, exact), std::ldexp (peak, -18)) << "peak " << peak;
    }
}

INSTANTIATE_TEST_SUITE_P (FilterUnit, FilterKernel,
                          testing::Combine (testing::ValuesIn (scripts()), testing::Values (fx::Kernel::sse2, fx::Kernel::avx2)),
                          [] (const auto& test) {
                              return std::string (std::get<0> (test.param).name)
                                     + (std::get<1> (test.param) == fx::Kernel::avx2 ? "_AVX2" : "_SSE2");
                          });
// The tangents of gliding batches of 64 cutoffs against tan (pi f / sr) in long double, in float
// steps of the exact value: within 3 for each kernel. Glides low and high, slow and fast, up to
// 0.49 of the rate (where the angle is reduced from pi / 2), at four rates.
TEST (FilterUnit, GlideTangentsStayWithinThreeFloatStepsOfTan)
{
    struct Glide
    {
        double from, to;   // as fractions of the rate
        int steps;         // of the whole glide; the batch is its first 64
    };
    const Glide glides[] = { { 10.0 / 48000.0, 40.0 / 48000.0, 240 }, { 0.01, 0.3, 240 },     { 0.3, 0.01, 64 },
                             { 0.24, 0.26, 240 },                     { 0.45, 0.49, 240 },    { 0.49, 0.2, 100 },
                             { 0.125, 0.125001, 960 },                { 0.002, 0.49, 64 } };

    for (const auto kernel : { fx::Kernel::sse2, fx::Kernel::avx2 })
    {
        if (fx::availableKernel (kernel) != kernel)
            continue;
        double worst = 0.0;
        for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
            for (const auto& glide : glides)
                for (const int n : { 64, 37, 5, 1 })
                {
                    float cutoffs[64], g[64];
                    for (int i = 0; i < n; ++i)
                        cutoffs[i] = (float) (rate * (glide.from + (glide.to - glide.from) * (i + 1) / glide.steps));
                    FilterUnit::tangentsOfGlide (cutoffs, n, rate, g, kernel);
                    for (int i = 0; i < n; ++i)
                    {
                        const long double exact = std::tan (3.14159265358979323846264338327950288L * (long double) cutoffs[i] / (long double) rate);
                        const long double floatStep = std::ldexp (1.0L, std::ilogb ((double) exact) - 23);
                        const double steps = (double) (std::abs ((long double) g[i] - exact) / floatStep);
                        worst = std::max (worst, steps);
                        ASSERT_LE (steps, 3.0) << "kernel " << (int) kernel << " rate " << rate << " cutoff " << cutoffs[i]
                                               << " batch " << n << " sample " << i;
                    }
                }
        std::cout << "kernel " << (int) kernel << ": at most " << worst << " float steps from tan\n";
    }
}

} // namespace
} // namespace nalvo
