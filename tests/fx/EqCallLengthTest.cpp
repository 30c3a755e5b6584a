#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fx/EqUnit.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int total = 24000;

// A script: the positions where settings change (the last is the end), the settings and the
// unit switch in force from each position on, and the input.
struct Script
{
    std::vector<int> changes;
    std::function<nalvo::EqSettings (int)> settingsAt;
    std::function<bool (int)> enabledAt;
    std::function<float (int, int)> input;   // (channel, sample)
};

std::vector<float> run (const Script& script, int callLength, nalvo::fx::Kernel kernel)
{
    nalvo::EqUnit eq;
    eq.useKernel (kernel);
    eq.prepare (sampleRate);
    eq.settle (script.enabledAt (0), script.settingsAt (0));

    const int length = script.changes.back();
    std::vector<float> left ((size_t) length), right ((size_t) length);
    for (int i = 0; i < length; ++i)
    {
        left[(size_t) i] = script.input (0, i);
        right[(size_t) i] = script.input (1, i);
    }

    int position = 0;
    for (const int change : script.changes)
    {
        eq.setParameters (script.enabledAt (position), script.settingsAt (position));
        while (position < change)
        {
            const int n = std::min (callLength, change - position);
            eq.process (left.data() + position, right.data() + position, n);
            position += n;
        }
    }

    left.insert (left.end(), right.begin(), right.end());
    return left;
}

// For every loop the unit can run on this CPU.
void expectSameWhateverTheCallLength (const Script& script)
{
    for (const auto kernel : { nalvo::fx::Kernel::reference, nalvo::fx::Kernel::sse2, nalvo::fx::Kernel::avx2 })
    {
        if (nalvo::fx::availableKernel (kernel) != kernel)
            continue;
        const auto reference = run (script, 1, kernel);

        for (const int callLength : { 7, 16, 64, 100, 777, 1000, script.changes.back() })
        {
            const auto output = run (script, callLength, kernel);
            ASSERT_EQ (output.size(), reference.size());
            for (size_t i = 0; i < output.size(); ++i)
                ASSERT_EQ (output[i], reference[i]) << "kernel " << (int) kernel << ", call length " << callLength << ", sample " << i;
        }
    }
}

std::vector<float> noise (int seed)
{
    std::vector<float> values (total);
    juce::Random random (seed);
    for (auto& v : values)
        v = random.nextFloat() - 0.5f;
    return values;
}
} // namespace

// Glides that come to rest between coefficient checks, a shelf/cut crossfade, a band fading out
// and the unit fading out.
TEST (EqCallLength, OutputIsTheSameWhateverTheCallLength)
{
    const auto left = noise (11), right = noise (12);
    Script script;
    script.changes = { 3001, 5003, 9000, 15007, 20011, total };
    script.settingsAt = [] (int position) {
        nalvo::EqSettings s;
        s.bands[0] = { 120.0f, 4.0f, 0.70710677f, position < 9000, true };
        s.bands[1] = { position < 3001 ? 900.0f : 2500.0f, position < 5003 ? -6.0f : 9.0f, 1.5f, true, true };
        s.bands[2] = { 9000.0f, -3.0f, 0.70710677f, true, position < 15007 };
        return s;
    };
    script.enabledAt = [] (int position) { return position < 20011; };
    script.input = [&] (int channel, int i) { return (channel == 0 ? left : right)[(size_t) i]; };
    expectSameWhateverTheCallLength (script);
}

// The samples after a shelf/cut crossfade ends: a loud low tone under cuts that take most of it
// away, so that any other rounding of the samples just after the fade shows in the output.
TEST (EqCallLength, SamplesAfterAShelfCutCrossfadeAreTheSameWhateverTheCallLength)
{
    const auto hiss = noise (5);
    Script script;
    script.changes = { 2003, 5011, 8017, 11027, 14033, total };
    script.settingsAt = [] (int position) {
        const int stage = position < 2003 ? 0 : position < 5011 ? 1 : position < 8017 ? 2 : position < 11027 ? 3 : 4;
        nalvo::EqSettings s;
        s.bands[0] = { 1500.0f, -12.0f, 0.9f, stage % 2 == 0, true };
        s.bands[1] = { 3000.0f, stage >= 3 ? 6.0f : -4.0f, 2.0f, true, true };
        s.bands[2] = { 12000.0f, 5.0f, 0.70710677f, stage < 2 || stage == 4, true };
        return s;
    };
    script.enabledAt = [] (int) { return true; };
    script.input = [&] (int channel, int i) {
        return 0.9f * (float) std::sin (0.004 * i + channel) + 0.01f * hiss[(size_t) i];
    };
    expectSameWhateverTheCallLength (script);
}
