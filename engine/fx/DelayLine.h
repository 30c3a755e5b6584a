#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace nalvo
{

/** Circular delay line with linear interpolation, shared by the delay and the space reverb.
    Sized only in resize(); write() and read() never allocate. */
class DelayLine
{
public:
    /** The buffer becomes n zeros and the write position returns to the start. */
    void resize (int n);
    /** All samples 0, write position at the start; the size is kept. */
    void clear();

    int size() const noexcept { return static_cast<int> (samples.size()); }

    void write (float x) noexcept
    {
        if (samples.empty())
            return;

        samples[static_cast<size_t> (writeIndex)] = x;

        if (++writeIndex == size())
            writeIndex = 0;
    }

    /** The line's content `delay` samples behind the write position, interpolated linearly.
        The delay is limited to 1 .. size - 2. The whole and fractional parts of the read
        position are kept apart: on a line of tens of seconds a single float position has
        only a few bits of fraction left, and a gliding delay would step audibly. */
    float read (double delay) const noexcept
    {
        const int n = size();

        if (n == 0)
            return 0.0f;

        const double longest = static_cast<double> (n > 3 ? n - 2 : 1);
        const double d = delay < 1.0 ? 1.0 : (delay < longest ? delay : longest);

        const double whole = std::floor (d);
        const double part = d - whole;

        // position = writeIndex - d; its integer part steps back one more when d has a fraction
        int i0 = writeIndex - static_cast<int> (whole);
        float fraction = 0.0f;

        if (part > 0.0)
        {
            --i0;
            fraction = static_cast<float> (1.0 - part);
        }

        if (i0 < 0)
            i0 += n;

        const int i1 = i0 + 1 == n ? 0 : i0 + 1;
        const float s0 = samples[static_cast<size_t> (i0)];
        return s0 + fraction * (samples[static_cast<size_t> (i1)] - s0);
    }

    /** read() for a whole number of samples, without the interpolation. */
    float readWhole (int delay) const noexcept
    {
        const int n = size();

        if (n == 0)
            return 0.0f;

        const int longest = n > 3 ? n - 2 : 1;
        const int d = delay < 1 ? 1 : (delay < longest ? delay : longest);

        int i0 = writeIndex - d;

        if (i0 < 0)
            i0 += n;

        return samples[static_cast<size_t> (i0)];
    }

    /** Block access for loops that keep the write position in a register: the samples, the
        position of the next write, and advance() to move it on by n samples stored through
        data() (n at most size()). */
    float* data() noexcept { return samples.data(); }
    const float* data() const noexcept { return samples.data(); }
    int getWriteIndex() const noexcept { return writeIndex; }

    void advance (int n) noexcept
    {
        writeIndex += n;

        if (writeIndex >= size())
            writeIndex -= size();
    }

    /** write() of n samples in a row; n at most size(). */
    void writeBlock (const float* x, int n) noexcept
    {
        const int length = size();

        if (length == 0 || n <= 0)
            return;

        float* s = samples.data();
        const int first = n < length - writeIndex ? n : length - writeIndex;

        // std::copy becomes memmove: much less loop overhead than a loop here for short runs.
        std::copy (x, x + first, s + writeIndex);
        std::copy (x + first, x + n, s);

        advance (n);
    }

private:
    std::vector<float> samples;
    int writeIndex = 0;
};

/** Coefficient of the one-pole low-pass y += (x - y) * c; the frequency is limited to
    20 Hz .. 0.45 x sample rate. */
float onePoleLowPassCoefficient (float frequency, float sampleRate) noexcept;

/** Coefficient of the one-pole high-pass y = (x + y' - x') * c; same frequency limits. */
float onePoleHighPassCoefficient (float frequency, float sampleRate) noexcept;

namespace domain
{
    /** Seconds until repeats of `delaySeconds` fed back with `feedback` have fallen by 80 dB,
        plus one repeat: the delay itself for no feedback, infinity for a feedback of 1 or more. */
    double feedbackTailTime (double delaySeconds, double feedback) noexcept;
}

} // namespace nalvo
