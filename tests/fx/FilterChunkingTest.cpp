#include <algorithm>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fx/FilterUnit.h"

#include "FxTestSignals.h"

namespace nalvo
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int capacity = 512;
constexpr int length = 24000;

struct Settings
{
    int model = 0;
    int mode = FilterUnit::lowPass;
    bool slope24 = true;
    float cutoff = 1200.0f;
    float resonance = 0.3f;
    float drive = 1.0f;
};

// Settings taking effect at a sample position: glides of every control, model, mode and slope
// switches, some of them landing inside a running crossfade or glide.
struct Event
{
    int at;
    Settings settings;
};

std::vector<Event> script()
{
    std::vector<Event> events;
    Settings s;
    events.push_back ({ 0, s });
    s.cutoff = 6000.0f;                          events.push_back ({ 700, s });
    s.resonance = 0.9f;                          events.push_back ({ 1000, s });
    s.mode = FilterUnit::bandPass;               events.push_back ({ 2100, s });
    s.model = 1; s.drive = 5.0f;                 events.push_back ({ 3000, s });
    s.cutoff = 300.0f;                           events.push_back ({ 3400, s });   // inside the crossfade
    s.drive = 2.0f; s.slope24 = false;           events.push_back ({ 5500, s });
    s.model = 0;                                 events.push_back ({ 7000, s });
    s.mode = FilterUnit::highPass; s.cutoff = 90.0f; events.push_back ({ 7300, s });
    s.slope24 = true; s.resonance = 0.0f;        events.push_back ({ 9000, s });
    s.model = 1;                                 events.push_back ({ 12000, s });
    s.model = 0;                                 events.push_back ({ 12500, s });  // back before the fade ends
    s.mode = FilterUnit::lowPass; s.cutoff = 15000.0f; events.push_back ({ 16000, s });
    return events;
}

/** Runs the script over stereo noise in calls of at most callLength samples, each call ending
    early where the next settings take effect, with the settings applied before every call. */
void render (int callLength, fx::Kernel kernel, std::vector<float>& left, std::vector<float>& right)
{
    const auto events = script();
    FilterUnit unit;
    unit.useKernel (kernel);
    unit.prepare ({ sampleRate, (juce::uint32) capacity, 2 }, 0);
    left = test::noise (length, 11, 0.5f);
    right = test::noise (length, 12, 0.5f);

    size_t next = 0;
    Settings current;
    for (int start = 0; start < length;)
    {
        while (next < events.size() && events[next].at <= start)
            current = events[next++].settings;

        int end = std::min (length, start + callLength);
        if (next < events.size())
            end = std::min (end, events[next].at);

        unit.setParameters (true, current.model, current.mode, current.slope24,
                            current.cutoff, current.resonance, current.drive);
        float* channels[2] = { left.data() + start, right.data() + start };
        unit.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) (end - start)));
        start = end;
    }
}

// Every kernel: the fast ones run the two stages apart by samples and catch up at each call's end.
class FilterChunking : public testing::TestWithParam<std::tuple<int, fx::Kernel>>
{
};

TEST_P (FilterChunking, OutputDoesNotDependOnTheCallLength)
{
    const auto [callLength, kernel] = GetParam();
    if (fx::availableKernel (kernel) != kernel)
        GTEST_SKIP() << "this CPU lacks AVX2 or FMA";
    std::vector<float> refLeft, refRight, left, right;
    render (length, kernel, refLeft, refRight);
    render (callLength, kernel, left, right);

    for (int i = 0; i < length; ++i)
    {
        ASSERT_NEAR (left[(size_t) i], refLeft[(size_t) i], 1.0e-6f) << "left, sample " << i;
        ASSERT_NEAR (right[(size_t) i], refRight[(size_t) i], 1.0e-6f) << "right, sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (FilterUnit, FilterChunking,
                          testing::Combine (testing::Values (1, 2, 3, 37, 512, length),
                                            testing::Values (fx::Kernel::reference, fx::Kernel::sse2, fx::Kernel::avx2)));
} // namespace
} // namespace nalvo
