/*
 * Lists the frames where the channel average takes on a new sign, and picks a listed frame near a
 * given position. findZeroCrossings feeds two-channel buffers in blocks to a ZeroCrossingScanner,
 * which carries its position and the last frame's signs between add calls, so blocks must arrive
 * in order and without gaps. Other channel counts use a plain loop. Both append in ascending
 * order, which the binary search in nearest depends on.
 */
#include "engine/ZeroCrossings.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace nalvo
{
// Tests only the crossings on either side of position and returns -1 when neither lies in the
// window, whose limits are inclusive. With crossings 10 and 20, position 15 and maxDistance 5,
// both are 5 away and 20 is returned.
int ZeroCrossings::nearest (int position, int min, int max, int maxDistance) const noexcept
{
    if (frames.empty())
        return -1;

    // 64-bit window limits, so extreme arguments cannot overflow.
    const auto low = std::max<std::int64_t> (min, (std::int64_t) position - maxDistance);
    const auto high = std::min<std::int64_t> (max, (std::int64_t) position + maxDistance);
    const auto inWindow = [low, high] (std::int64_t frame) { return frame >= low && frame <= high; };

    const auto after = std::lower_bound (frames.begin(), frames.end(), position);
    int best = -1;
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();

    if (after != frames.end() && inWindow (*after))
    {
        best = *after;
        bestDistance = (std::int64_t) *after - position;
    }

    // On equal distance the later crossing stays.
    if (after != frames.begin())
    {
        const std::int64_t before = *(after - 1);

        if (inWindow (before) && (std::int64_t) position - before < bestDistance)
            best = (int) before;
    }

    return best;
}

// A frame crosses when its mean (left + right) / 2 is positive and the previous one's is not, or
// negative and the previous one's is not.
void ZeroCrossingScanner::add (const float* left, const float* right, int count)
{
    int i = 0;

#if defined(__SSE2__)
    // Sixteen frames at a time: one sign mask each for positive and negative means.
    const auto half = _mm_set1_ps (0.5f);
    const auto zero = _mm_setzero_ps();

    for (; i + 16 <= count; i += 16)
    {
        unsigned positive = 0, negative = 0;

        for (int k = 0; k < 16; k += 4)
        {
            const auto mean = _mm_mul_ps (_mm_add_ps (_mm_loadu_ps (left + i + k), _mm_loadu_ps (right + i + k)), half);
            positive |= (unsigned) _mm_movemask_ps (_mm_cmpgt_ps (mean, zero)) << k;
            negative |= (unsigned) _mm_movemask_ps (_mm_cmplt_ps (mean, zero)) << k;
        }

        // Bit n stands for frame i + n, so the shift lines each frame up with its predecessor and
        // bit 0 takes the carried sign. Positive means at frames 1 and 2 alone give 0110 & ~1100 =
        // 0010: only frame 1 is reported.
        const auto positiveBefore = (positive << 1) | (previousPositive ? 1u : 0u);
        const auto negativeBefore = (negative << 1) | (previousNegative ? 1u : 0u);
        auto crossings = ((positive & ~positiveBefore) | (negative & ~negativeBefore)) & 0xffffu;

        while (crossings != 0)
        {
            result.frames.push_back ((std::int32_t) (position + i + __builtin_ctz (crossings)));
            crossings &= crossings - 1;
        }

        // Bit 15 is the last of the sixteen frames, the predecessor of whichever frame comes next,
        // here, in the loop below or in the next call.
        previousPositive = (positive & 0x8000u) != 0;
        previousNegative = (negative & 0x8000u) != 0;
    }
#endif

    for (; i < count; ++i)
    {
        // A mean of exactly zero has neither sign, so 0.2, 0, 0.3 reports the third frame although
        // nothing went negative.
        const float mean = (left[i] + right[i]) * 0.5f;
        const bool positive = mean > 0.0f, negative = mean < 0.0f;

        if ((positive && ! previousPositive) || (negative && ! previousNegative))
            result.frames.push_back ((std::int32_t) (position + i));

        previousPositive = positive;
        previousNegative = negative;
    }

    position += count;
}

ZeroCrossings findZeroCrossings (const juce::AudioBuffer<float>& buffer,
                                 const std::function<bool()>& shouldCancel)
{
    ZeroCrossings result;
    const int frameCount = buffer.getNumSamples();

    if (frameCount < 2)
        return result;

    if (buffer.getNumChannels() == 2)
    {
        ZeroCrossingScanner scanner (result);

        for (int start = 0; start < frameCount; start += 65536)
        {
            // Cancelling returns an empty list, just as a buffer without crossings does, so the
            // result alone cannot tell the caller which happened.
            if (start > 0 && shouldCancel && shouldCancel())
                return {};

            scanner.add (buffer.getReadPointer (0, start), buffer.getReadPointer (1, start), std::min (65536, frameCount - start));
        }

        return result;
    }

    const int channelCount = buffer.getNumChannels();
    // With no channels the sum stays 0, and a divisor of 1 avoids 0 / 0.
    const float divisor = (float) std::max (channelCount, 1);

    const auto mono = [&buffer, channelCount, divisor] (int frame)
    {
        float sum = 0.0f;

        for (int channel = 0; channel < channelCount; ++channel)
            sum += buffer.getSample (channel, frame);

        return sum / divisor;
    };

    // Frame 0 only seeds the comparison; this path reports from frame 1 on.
    float previous = mono (0);

    for (int frame = 1; frame < frameCount; ++frame)
    {
        if (frame % 65536 == 0 && shouldCancel && shouldCancel())
            return {};

        const float current = mono (frame);

        if ((previous <= 0.0f && current > 0.0f) || (previous >= 0.0f && current < 0.0f))
            result.frames.push_back (frame);

        previous = current;
    }

    return result;
}
} // namespace nalvo
