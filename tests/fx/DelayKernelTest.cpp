#include "engine/fx/DelayUnit.h"

#include "FxTestSignals.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

// The delay's wide loops run the per-sample loop's operations lane by lane: every kernel must
// give its output to the bit, on settled and gliding times (also across the lines' wrap), moving
// mixes, saturating feedback, mono buffers and inputs that overflow the loop.
namespace nalvo
{
namespace
{
constexpr double rate = 48000.0;
constexpr int length = 30000;

struct Moment
{
    bool pingPong;
    float feedback, tone, mix, leftMs, rightMs;
};

struct Script
{
    std::string name;
    std::function<Moment (int position)> at;
    int channels = 2;
    float inputLevel = 0.5f;
    int chunk = 37;   // odd, so that the wide loops' remainders run
    double sampleRate = rate;
};

std::ostream& operator<< (std::ostream& os, const Script& s)
{
    return os << s.name;
}

const Script scripts[] = {
    { "settled times, dark tone", [] (int) { return Moment { false, 0.6f, -0.7f, 0.5f, 31.0f, 47.5f }; } },
    { "ping-pong, bright tone, saturating", [] (int) { return Moment { true, 0.92f, 0.8f, 0.7f, 12.3f, 20.0f }; }, 2, 2.0f },
    { "gliding times and moving mix", [] (int p) {
         return Moment { false, 0.5f, 0.2f, p < 12000 ? 0.9f : 0.1f, p < 8000 ? 40.0f : 11.0f, p < 15000 ? 25.0f : 60.0f };
     } },
    { "switched off and on", [] (int p) { return Moment { (p / 9000) % 2 == 1, 0.7f, -0.2f, (p / 6000) % 2 == 0 ? 0.6f : 0.0f, 15.0f, 18.0f }; } },
    { "mono buffer", [] (int p) { return Moment { p > 10000, 0.8f, 0.5f, 0.5f, 9.0f, 13.0f }; }, 1 },
    { "inputs near the float limit", [] (int) { return Moment { false, 0.9f, 0.0f, 0.5f, 10.0f, 14.0f }; }, 2, 3.0e38f },
    // At this rate the lines are shorter than the script, so their write positions wrap while
    // the times glide.
    { "gliding times while the lines wrap", [] (int p) {
         return Moment { false, 0.6f, 0.1f, 0.5f, p < 10000 ? 900.0f : 400.0f, p < 20000 ? 700.0f : 1500.0f };
     }, 2, 0.5f, 37, 600.0 },
};

test::Channels run (const Script& script, fx::Kernel kernel)
{
    DelayUnit unit;
    unit.useKernel (kernel);
    unit.prepare (script.sampleRate);

    test::Channels io;
    for (int c = 0; c < script.channels; ++c)
        io.push_back (test::noise (length, 40 + c, script.inputLevel));

    int position = 0;
    test::inBlocks (io, script.chunk, [&] (juce::AudioBuffer<float>& view) {
        const auto m = script.at (position);
        unit.setParameters (m.mix > 0.0f, 0, 0, m.pingPong, m.feedback, m.tone, m.mix, 120.0, false, m.leftMs, m.rightMs);
        unit.process (view);
        position += view.getNumSamples();
    });
    return io;
}

class DelayKernels : public ::testing::TestWithParam<std::tuple<Script, fx::Kernel>> {};

TEST_P (DelayKernels, GiveThePerSampleLoopsOutputToTheBit)
{
    const auto& [script, kernel] = GetParam();
    if (fx::availableKernel (kernel) != kernel)
        GTEST_SKIP() << "this CPU lacks AVX2";

    const auto reference = run (script, fx::Kernel::reference);
    const auto output = run (script, kernel);

    // The script must be heard: repeats in the output, not just the dry input.
    const auto dry = test::noise (length, 40, script.inputLevel);
    int differing = 0;
    for (int i = 0; i < length; ++i)
        differing += reference[0][(size_t) i] != dry[(size_t) i] ? 1 : 0;
    ASSERT_GT (differing, length / 2);

    for (size_t c = 0; c < output.size(); ++c)
        for (size_t i = 0; i < (size_t) length; ++i)
            ASSERT_EQ (output[c][i], reference[c][i]) << "channel " << c << ", sample " << i;
}

INSTANTIATE_TEST_SUITE_P (DelayUnit, DelayKernels, ::testing::Combine (::testing::ValuesIn (scripts),
                                                                       ::testing::Values (fx::Kernel::sse2, fx::Kernel::avx2)));
} // namespace
} // namespace nalvo
