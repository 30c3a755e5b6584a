#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

namespace nalvo
{
/** The ascending frame indices where a material's mono signal changes sign.
    Built once when the material is analysed and never changed afterwards. */
struct ZeroCrossings
{
    std::vector<std::int32_t> frames;

    bool empty() const noexcept { return frames.empty(); }
    int size() const noexcept { return (int) frames.size(); }

    /** The crossing nearest to position inside
        [max(min, position - maxDistance), min(max, position + maxDistance)], or -1.
        On equal distance the later crossing wins. Allocation-free. */
    int nearest (int position, int min, int max, int maxDistance) const noexcept;
};

/** Finds the crossings of a two-channel signal handed over in consecutive runs, appending them
    to a list: the same frames as findZeroCrossings of the whole signal. */
class ZeroCrossingScanner
{
public:
    explicit ZeroCrossingScanner (ZeroCrossings& destination) : result (destination) {}

    /** The next count frames of both channels. */
    void add (const float* left, const float* right, int count);

private:
    ZeroCrossings& result;
    std::int64_t position = 0;        // frames seen so far
    bool previousPositive = true;     // frame -1 counts as both, so frame 0 never crosses
    bool previousNegative = true;
};

/** Lists the frames where the mean of the buffer's channels changes sign. A frame that is
    exactly 0 is never a crossing itself. shouldCancel (may be empty) is polled every 65536
    frames; when it returns true the result is empty. Worker thread. */
ZeroCrossings findZeroCrossings (const juce::AudioBuffer<float>& buffer,
                                 const std::function<bool()>& shouldCancel);
} // namespace nalvo
