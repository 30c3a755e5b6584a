/*
 * Sets up and empties the circular buffer that the header's inline read and write work on, and
 * computes one-pole filter coefficients and feedback tail lengths.
 */
#include "engine/fx/DelayLine.h"

#include <algorithm>
#include <limits>

namespace nalvo
{

void DelayLine::resize (int n)
{
    // A negative n gives an empty line, which write() ignores and read() answers with 0.
    samples.assign (static_cast<size_t> (std::max (0, n)), 0.0f);
    // The old index could lie past the end of a shorter buffer.
    writeIndex = 0;
}

void DelayLine::clear()
{
    std::fill (samples.begin(), samples.end(), 0.0f);
    writeIndex = 0;
}

namespace
{
    constexpr float twoPi = 6.2831855f;

    float limitedFrequency (float frequency, float sampleRate) noexcept
    {
        // The 20 Hz floor is applied last, so it wins at very low sample rates.
        return std::max (20.0f, std::min (frequency, 0.45f * sampleRate));
    }
}

float onePoleLowPassCoefficient (float frequency, float sampleRate) noexcept
{
    return 1.0f - std::exp (-twoPi * limitedFrequency (frequency, sampleRate) / sampleRate);
}

float onePoleHighPassCoefficient (float frequency, float sampleRate) noexcept
{
    return std::exp (-twoPi * limitedFrequency (frequency, sampleRate) / sampleRate);
}

namespace domain
{
    double feedbackTailTime (double delaySeconds, double feedback) noexcept
    {
        if (feedback <= 0.0)
            return delaySeconds;

        if (feedback >= 1.0)
            return std::numeric_limits<double>::infinity();

        // For feedback 0.5 the ratio is 13.3, rounded up to 14, so 15 delays.
        return (std::ceil (std::log (1.0e-4) / std::log (feedback)) + 1.0) * delaySeconds;
    }
}

} // namespace nalvo
