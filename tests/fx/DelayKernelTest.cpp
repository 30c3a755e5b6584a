#include "engine/fx/DelayUnit.h"

#include "FxTestSignals.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

// The delay's wide loops solve the tone filters' recursions a block of samples at a time, which
// rounds differently from the per-sample loop, and run the rest with its operations lane by lane.
// Every kernel must stay within a few float steps of the per-sample loop on settled and gliding
// times (also across the lines' wrap), moving mixes, saturating feedback, mono buffers, quiet
// input, bursts from silence and inputs that overflow the loop; and, like the per-sample loop, give
// the same output to the bit however the calls cut the audio.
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
    bool bursts = false;   // 50 ms of input every 250 ms, silence between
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
    { "quiet input", [] (int p) { return Moment { p > 15000, 0.85f, -0.5f, 0.6f, 21.0f, 33.0f }; }, 2, 1.0e-4f },
    { "bursts from silence", [] (int p) { return Moment { p > 20000, 0.75f, 0.6f, 0.5f, 70.0f, 45.0f }; }, 2, 0.8f, 37, rate, true },
};

test::Channels input (const Script& script)
{
    test::Channels io;
    for (int c = 0; c < script.channels; ++c)
    {
        io.push_back (test::noise (length, 40 + c, script.inputLevel));
        if (script.bursts)
            for (int i = 0; i < length; ++i)
                io.back()[(size_t) i] *= (i % 12000) < 2400 ? 1.0f : 0.0f;
    }
    return io;
}

test::Channels run (const Script& script, fx::Kernel kernel)
{
    DelayUnit unit;
    unit.useKernel (kernel);
    unit.prepare (script.sampleRate);

    auto io = input (script);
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

TEST_P (DelayKernels, StayWithinFloatRoundingOfThePerSampleLoop)
{
    const auto& [script, kernel] = GetParam();
    if (fx::availableKernel (kernel) != kernel)
        GTEST_SKIP() << "this CPU lacks AVX2";

    const auto reference = run (script, fx::Kernel::reference);
    const auto output = run (script, kernel);

    // The script must be heard: repeats in the output, not just the dry input.
    const auto dry = input (script)[0];
    int differing = 0;
    for (int i = 0; i < length; ++i)
        differing += reference[0][(size_t) i] != dry[(size_t) i] ? 1 : 0;
    ASSERT_GT (differing, length / 2);

    // Within 2e-6 of the loudest reference sample (-114 dB, a few float steps of it), through
    // repeats that feed back up to 0.92.
    for (size_t c = 0; c < output.size(); ++c)
    {
        const double allowed = 2.0e-6 * test::peakOf (reference[c], 0, length);
        for (size_t i = 0; i < (size_t) length; ++i)
            ASSERT_NEAR (output[c][i], reference[c][i], allowed) << "channel " << c << ", sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (DelayUnit, DelayKernels, ::testing::Combine (::testing::ValuesIn (scripts),
                                                                       ::testing::Values (fx::Kernel::sse2, fx::Kernel::avx2)));

class DelayCallLengths : public ::testing::TestWithParam<fx::Kernel> {};

TEST_P (DelayCallLengths, DoNotChangeASample)
{
    const auto kernel = GetParam();
    if (fx::availableKernel (kernel) != kernel)
        GTEST_SKIP() << "this CPU lacks AVX2";

    // The settings change at the cuts every rendering makes; in between, the calls take the
    // lengths in turn (without crossing a cut), so the tone filters' blocks start at every phase.
    const int cuts[] = { 6000, 13000, 21000, length };
    const Moment moments[] = { { false, 0.8f, -0.6f, 0.7f, 30.0f, 41.0f }, { true, 0.92f, 0.4f, 0.4f, 12.0f, 19.0f },
                               { false, 0.5f, 0.9f, 0.9f, 45.0f, 8.0f }, { true, 0.7f, -0.1f, 0.0f, 20.0f, 25.0f } };
    const auto render = [&] (std::vector<int> lengths) {
        DelayUnit unit;
        unit.useKernel (kernel);
        unit.prepare (rate);
        auto io = input (scripts[0]);
        std::vector<float*> pointers (io.size());
        for (int position = 0, call = 0, cut = 0; position < length; ++call)
        {
            while (position >= cuts[cut])
                ++cut;
            const int n = std::min (lengths[(size_t) call % lengths.size()], cuts[cut] - position);
            for (size_t c = 0; c < io.size(); ++c)
                pointers[c] = io[c].data() + position;
            juce::AudioBuffer<float> view (pointers.data(), (int) pointers.size(), n);
            const auto& m = moments[cut];
            unit.setParameters (m.mix > 0.0f, 0, 0, m.pingPong, m.feedback, m.tone, m.mix, 120.0, false, m.leftMs, m.rightMs);
            unit.process (view);
            position += n;
        }
        return io;
    };

    const auto whole = render ({ length });
    for (const auto& lengths : { std::vector<int> { 1 }, std::vector<int> { 37 }, std::vector<int> { 5, 61, 3, 130, 1, 17, 8 } })
    {
        const auto cutUp = render (lengths);
        for (size_t c = 0; c < whole.size(); ++c)
            for (size_t i = 0; i < (size_t) length; ++i)
                ASSERT_EQ (cutUp[c][i], whole[c][i]) << "calls of " << lengths[0] << "..., channel " << c << ", sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (DelayUnit, DelayCallLengths, ::testing::Values (fx::Kernel::reference, fx::Kernel::sse2, fx::Kernel::avx2));
} // namespace
} // namespace nalvo
