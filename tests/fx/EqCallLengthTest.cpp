#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fx/EqUnit.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int total = 24000;

// Settings that change at fixed sample positions: glides that come to rest between
// coefficient checks, a shelf/cut crossfade, a band fading out and the unit fading out.
nalvo::EqSettings settingsAt (int position)
{
    nalvo::EqSettings s;
    s.bands[0] = { 120.0f, 4.0f, 0.70710677f, position < 9000, true };
    s.bands[1] = { position < 3001 ? 900.0f : 2500.0f, position < 5003 ? -6.0f : 9.0f, 1.5f, true, true };
    s.bands[2] = { 9000.0f, -3.0f, 0.70710677f, true, position < 15007 };
    return s;
}

bool enabledAt (int position) { return position < 20011; }

std::vector<float> run (int callLength)
{
    nalvo::EqUnit eq;
    eq.prepare (sampleRate);
    eq.settle (true, settingsAt (0));

    std::vector<float> left (total), right (total);
    juce::Random random (11);
    for (int i = 0; i < total; ++i)
    {
        left[(size_t) i] = random.nextFloat() - 0.5f;
        right[(size_t) i] = random.nextFloat() - 0.5f;
    }

    const int changes[] = { 3001, 5003, 9000, 15007, 20011, total };
    int position = 0;
    for (const int change : changes)
    {
        eq.setParameters (enabledAt (position), settingsAt (position));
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
} // namespace

TEST (EqCallLength, OutputIsTheSameWhateverTheCallLength)
{
    const auto reference = run (1);

    for (const int callLength : { 7, 16, 64, 100, 1000, total })
    {
        const auto output = run (callLength);
        ASSERT_EQ (output.size(), reference.size());
        for (size_t i = 0; i < output.size(); ++i)
            ASSERT_EQ (output[i], reference[i]) << "call length " << callLength << ", sample " << i;
    }
}
