#include "engine/ZeroCrossings.h"

#include <algorithm>
#include <limits>

namespace nalvo
{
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

ZeroCrossings findZeroCrossings (const juce::AudioBuffer<float>& buffer,
                                 const std::function<bool()>& shouldCancel)
{
    ZeroCrossings result;
    const int frameCount = buffer.getNumSamples();

    if (frameCount < 2)
        return result;

    const int channelCount = buffer.getNumChannels();
    const float divisor = (float) std::max (channelCount, 1);

    const auto mono = [&buffer, channelCount, divisor] (int frame)
    {
        float sum = 0.0f;

        for (int channel = 0; channel < channelCount; ++channel)
            sum += buffer.getSample (channel, frame);

        return sum / divisor;
    };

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
