// The width and pan stage's loops against the processor's per-sample form, to the bit: widths
// inside, outside and at the ends of their range, NaN and infinite ones, loud, quiet and
// non-finite samples, and every length around the eight-sample groups.
#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "plugin/WidthPan.h"

namespace nalvo
{
namespace
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();

    // The reference form that the loops have to match, one sample at a time and in place. The
    // order of the operations is part of it, since regrouping the products could change the last
    // bit.
    void perSample (std::vector<float>& left, std::vector<float>& right, const std::vector<std::array<float, 2>>& widthPan,
                    float p, float panLeft, float panRight)
    {
        for (size_t i = 0; i < left.size(); ++i)
        {
            // The limits turn an infinite width into 2 or 0, but a NaN passes both comparisons and
            // stays NaN, as does the sign of -0.0. A vector form of the clamp has to do the same.
            const auto w = juce::jlimit (0.0f, 2.0f, widthPan[i][0]);
            const auto mid = (left[i] + right[i]) * 0.5f;
            // Taken before either channel is written, because both outputs need both inputs.
            const auto side = (left[i] - right[i]) * 0.5f * w * (1.0f - std::abs (p));
            left[i] = panLeft * (mid + side);
            right[i] = panRight * (mid - side);
        }
    }

    using Stage = void (*) (float*, float*, const std::array<float, 2>*, int, float, float, float);

    // Runs a stage and the reference on copies of the same data and compares the bits of both
    // channels.
    void expectSameBits (Stage stage, const char* name)
    {
        // The fixed seed gives each stage the same samples on every run, so a failure can be
        // repeated.
        juce::Random random (31);
        const float widths[] = { 0.0f, -0.0f, 1.0f, 2.0f, -0.5f, 2.5f, nan, inf, -inf, 1e-30f };
        for (const float p : { 0.0f, -0.3f, 0.75f, 1.0f })
        {
            const auto a = p * juce::MathConstants<float>::pi * 0.25f;
            // At pan 0 both gains are 1. At pan 1 cosine and sine are equal but for rounding, and
            // the maximum keeps a tiny negative difference from turning the left channel's sign.
            const auto panLeft = std::max (std::cos (a) - std::sin (a), 0.0f);
            const auto panRight = std::max (std::cos (a) + std::sin (a), 0.0f);
            // 41 is five groups of eight and one more, so every remainder from 0 to 7 occurs, with
            // and without full groups before it.
            for (int n = 0; n <= 41; ++n)
            {
                std::vector<float> left ((size_t) n), right ((size_t) n);
                std::vector<std::array<float, 2>> widthPan ((size_t) n);
                for (int i = 0; i < n; ++i)
                {
                    // Quiet samples come in runs of five, at 0 to 4, 15 to 19 and so on, and win
                    // over the loud ones: sample 0 is quiet while sample 7 gets 40.
                    const float level = (i / 5) % 3 == 0 ? 1e-6f : (i % 7 == 0 ? 40.0f : 1.0f);
                    left[(size_t) i] = level * (random.nextFloat() * 2.0f - 1.0f);
                    // The non-finite samples appear once the length passes 13 and 29, so shorter
                    // lengths are checked without them.
                    right[(size_t) i] = i == 13 ? nan : (i == 29 ? -inf : level * (random.nextFloat() * 2.0f - 1.0f));
                    // The 10 is the number of entries in widths and has to follow it.
                    widthPan[(size_t) i] = { random.nextBool() ? widths[(size_t) random.nextInt (10)] : random.nextFloat() * 2.0f, p };
                }
                auto expectedLeft = left, expectedRight = right;
                perSample (expectedLeft, expectedRight, widthPan, p, panLeft, panRight);
                stage (left.data(), right.data(), widthPan.data(), n, panLeft, panRight, 1.0f - std::abs (p));
                for (int i = 0; i < n; ++i)
                {
                    // Compared as integers, because a NaN never equals itself as a float and 0.0
                    // would pass for -0.0.
                    ASSERT_EQ (std::bit_cast<std::uint32_t> (left[(size_t) i]), std::bit_cast<std::uint32_t> (expectedLeft[(size_t) i]))
                        << name << ": left " << i << " of " << n << ", pan " << p;
                    ASSERT_EQ (std::bit_cast<std::uint32_t> (right[(size_t) i]), std::bit_cast<std::uint32_t> (expectedRight[(size_t) i]))
                        << name << ": right " << i << " of " << n << ", pan " << p;
                }
            }
        }
    }
} // namespace

TEST (WidthPan, ThePlainLoopGivesThePerSampleBits)
{
    expectSameBits (widthPanStage::restingPanLoop, "plain");
}

TEST (WidthPan, TheAvx2LoopGivesThePerSampleBits)
{
#if NALVO_WIDTH_PAN_AVX2
    // Skipped before the loop is entered, since running AVX2 instructions on a CPU without them
    // would end the test program.
    if (! cpuRunsAvx2())
        GTEST_SKIP() << "this CPU runs no AVX2";
    expectSameBits (widthPanStage::restingPanAvx2, "AVX2");
#else
    GTEST_SKIP() << "no AVX2 loop in this build";
#endif
}
} // namespace nalvo
