#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fx/EqUnit.h"

#include "FxTestSignals.h"

// The unit's fast loops reorder the filters' sums and pass mixes at 1 straight through; they
// must give the plain per-sample loop's output but for double rounding, whatever the settings do.
namespace nalvo
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int length = 24000;
constexpr int chunk = 32;   // settings are handed over once per chunk, as the processor does

// The loops differ by double rounding, which can move a sample to a neighbouring float: two
// float steps of the sample's size (at least of full scale, or of the input's level where a
// script plays quietly) are allowed, 2^-22 relative.
float tolerance (float reference, float scale)
{
    return 2.4e-7f * std::max (scale, std::abs (reference));
}

struct Script
{
    std::string name;
    std::function<EqSettings (int position)> settingsAt;
    std::function<bool (int position)> enabledAt = [] (int) { return true; };
    float level = 0.7f;        // of the input noise
    bool bursts = false;       // noise in bursts of 2000 samples from silence, 4000 apart
    float scale = 1.0f;        // the tolerance's floor
};

std::ostream& operator<< (std::ostream& os, const Script& s)
{
    return os << s.name;
}


EqSettings bands (EqSettings::Band low, EqSettings::Band bell, EqSettings::Band high)
{
    EqSettings s;
    s.bands = { low, bell, high };
    return s;
}

float sweep (int position, float centre, float octaves, double hz)
{
    return centre * std::pow (2.0f, octaves * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * position / sampleRate));
}

const Script scripts[] = {
    { "steady boosts, lowest shelf", [] (int) {
         return bands ({ 20.0f, 18.0f, 0.70710677f, true, true }, { 1000.0f, 12.0f, 4.0f, true, true }, { 12000.0f, -18.0f, 0.70710677f, true, true });
     } },
    { "steady cuts at the extremes", [] (int) {
         return bands ({ 20.0f, 0.0f, 12.0f, false, true }, { 300.0f, -18.0f, 12.0f, true, true }, { 20000.0f, 0.0f, 0.25f, false, true });
     } },
    { "modulated bell and shelves", [] (int p) {
         return bands ({ sweep (p, 120.0f, 1.0f, 0.9), 6.0f * (float) std::sin (p * 0.0007), 0.70710677f, true, true },
                       { sweep (p, 1000.0f, 2.0f, 0.5), 9.0f * (float) std::sin (p * 0.0011), 1.5f, true, true },
                       { sweep (p, 9000.0f, 0.5f, 0.3), -4.0f, sweep (p, 1.0f, 1.0f, 0.7), true, true });
     } },
    { "bands and unit switched off and on", [] (int p) {
         return bands ({ 150.0f, 9.0f, 1.0f, true, p < 3000 || p > 9000 }, { 2000.0f, -9.0f, 2.0f, true, p < 6000 },
                       { 7000.0f, 6.0f, 0.70710677f, false, (p / 4000) % 2 == 0 });
     },
      [] (int p) { return p < 14000 || p > 17500; } },
    { "shelf and cut swapped while gliding", [] (int p) {
         return bands ({ 200.0f, 12.0f, 0.70710677f, (p / 5000) % 2 == 0, true }, { sweep (p, 800.0f, 1.0f, 2.0), 6.0f, 1.0f, true, true },
                       { 6000.0f, -6.0f, 0.70710677f, p < 12000, true });
     } },
    { "bursts from silence under a 20 Hz shelf, a high-Q low bell and a cut",
      [] (int p) {
          return bands ({ 20.0f, 18.0f, 0.70710677f, true, true }, { sweep (p, 60.0f, 0.5f, 0.4), 18.0f, 12.0f, true, true },
                        { 3000.0f, 0.0f, 4.0f, false, true });
      },
      [] (int) { return true; }, 0.7f, true },
    { "quiet input (-63 dB) under gliding boosts and cuts",
      [] (int p) {
          return bands ({ sweep (p, 100.0f, 1.0f, 0.6), 12.0f * (float) std::sin (p * 0.0009), 2.0f, true, true },
                        { sweep (p, 2500.0f, 1.5f, 0.8), -15.0f, 6.0f, true, true }, { 15000.0f, 9.0f, 0.70710677f, true, true });
      },
      [] (int) { return true; }, 7.0e-4f, false, 1.0e-3f },
};

std::vector<float> run (const Script& script, fx::Kernel kernel, int& differingFromInput)
{
    EqUnit eq;
    eq.useKernel (kernel);
    eq.prepare (sampleRate);
    eq.settle (script.enabledAt (0), script.settingsAt (0));

    auto left = test::noise (length, 5, script.level), right = test::noise (length, 6, script.level);
    if (script.bursts)
        for (int i = 0; i < length; ++i)
            if (i % 6000 >= 2000)
                left[(size_t) i] = right[(size_t) i] = 0.0f;
    const auto input = left;
    for (int position = 0; position < length; position += chunk)
    {
        eq.setParameters (script.enabledAt (position), script.settingsAt (position));
        eq.process (left.data() + position, right.data() + position, chunk);
    }

    differingFromInput = 0;
    for (size_t i = 0; i < input.size(); ++i)
        differingFromInput += left[i] != input[i] ? 1 : 0;
    left.insert (left.end(), right.begin(), right.end());
    return left;
}

class EqLoops : public ::testing::TestWithParam<std::tuple<Script, fx::Kernel>> {};

TEST_P (EqLoops, FastLoopFollowsTheReferenceWithinAFloatStep)
{
    const auto& [script, kernel] = GetParam();
    if (fx::availableKernel (kernel) != kernel)
        GTEST_SKIP() << "this CPU lacks AVX2 or FMA";

    int referenceChanged = 0, fastChanged = 0;
    const auto reference = run (script, fx::Kernel::reference, referenceChanged);
    const auto fast = run (script, kernel, fastChanged);

    // The script must actually filter: a loop that passed its input through would match a
    // reference that did the same.
    ASSERT_GT (referenceChanged, length / 2);
    ASSERT_EQ (fast.size(), reference.size());

    for (size_t i = 0; i < fast.size(); ++i)
        ASSERT_NEAR (fast[i], reference[i], tolerance (reference[i], script.scale))
            << "sample " << i % (size_t) length << (i >= (size_t) length ? " right" : " left");
}

INSTANTIATE_TEST_SUITE_P (EqUnit, EqLoops, ::testing::Combine (::testing::ValuesIn (scripts),
                                                               ::testing::Values (fx::Kernel::sse2, fx::Kernel::avx2)));
} // namespace
} // namespace nalvo
