#include "engine/fx/OutputLimiter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nalvo
{
namespace
{
constexpr double kneeDb = 6.0;
constexpr double floorDb = -200.0;
constexpr float maxMeterDb = 120.0f;
constexpr double dbToNepers = 0.11512925464970229;   // ln(10) / 20: 10^(x / 20) = exp(x * this)
} // namespace

OutputLimiter::OutputLimiter() = default;
OutputLimiter::~OutputLimiter() = default;

void OutputLimiter::prepare (double newSampleRate)
{
    releaseMs = 100.0f;
    attackMs = 0.001f;
    brickWall = true;
    sampleRate = fx::safeSampleRate (newSampleRate);
    hold.allocate ((int) std::lround (fx::smoothingSeconds * sampleRate));
    updateCoefficients();
    restart();
}

void OutputLimiter::updateCoefficients() noexcept
{
    attackCoefficient = (float) std::exp (-1.0 / (std::max (attackMs, 0.001f) * sampleRate * 0.001));
    releaseCoefficient = (float) std::exp (-1.0 / (std::max (releaseMs, 20.0f) * sampleRate * 0.001));
}

void OutputLimiter::setCeiling (float db)
{
    if (std::isnan (db))
        return;

    ceilingDb = db;
    ceilingGain = fx::decibelsToGain (db);
    const auto kneeStart = fx::decibelsToGain (db - (float) (0.5 * kneeDb));
    if (kneeStart != kneeStartGain)
        quietPeaks = 0;   // the peaks were counted against the old knee
    kneeStartGain = kneeStart;
}

void OutputLimiter::restart()
{
    gain = 1.0f;
    gainReductionDb = 0.0f;
    hold.clear();
    quietPeaks = std::numeric_limits<int>::max();   // an empty hold holds nothing above the knee
}

void OutputLimiter::process (juce::dsp::AudioBlock<float> block, bool metering)
{
    if (! hold.isAllocated())
        return;

    const auto channels = block.getNumChannels();
    const auto numSamples = (int) block.getNumSamples();
    float m = 1.0f;
    // The held peak stays the same for many samples in a row: its target gain is worked out
    // again only when it moves.
    float targetHeld = std::numeric_limits<float>::quiet_NaN(), heldTarget = 1.0f;
    const int window = std::max (1, (int) std::lround (fx::smoothingSeconds * sampleRate));

    constexpr int piece = 256;
    float peaks[piece];
    double helds[piece];

    for (int start = 0; start < numSamples; start += piece)
    {
        const int n = std::min (piece, numSamples - start);

        // The peaks across the channels, non-finite samples silenced first, and the loudest.
        std::fill (peaks, peaks + n, 0.0f);
        for (size_t ch = 0; ch < channels; ++ch)
        {
            float* samples = block.getChannelPointer (ch) + start;
            int i = 0;
#if NALVO_FX_SSE2
            // Four at a time: the values are finite and not below +0, where maxps is std::max.
            const __m128i exponent = _mm_set1_epi32 (0x7f800000);
            const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
            for (; i + 4 <= n; i += 4)
            {
                const __m128 x = _mm_loadu_ps (samples + i);
                const __m128i e = _mm_and_si128 (_mm_castps_si128 (x), exponent);
                const __m128 finite = _mm_andnot_ps (_mm_castsi128_ps (_mm_cmpeq_epi32 (e, exponent)), x);
                _mm_storeu_ps (samples + i, finite);
                _mm_storeu_ps (peaks + i, _mm_max_ps (_mm_loadu_ps (peaks + i), _mm_and_ps (finite, magnitude)));
            }
#endif
            for (; i < n; ++i)
            {
                samples[i] = fx::isNonFinite (samples[i]) ? 0.0f : samples[i];
                peaks[i] = std::max (peaks[i], std::abs (samples[i]));
            }
        }

        float loudest = 0.0f;
        for (int i = 0; i < n; ++i)
            loudest = std::max (loudest, peaks[i]);
        int lastLoud = -1;
        if (! (loudest <= kneeStartGain))
            for (lastLoud = n - 1; peaks[lastLoud] <= kneeStartGain; --lastLoud) {}

        // Below the knee with the gain at rest: the gain stays as it is for every sample of the
        // piece, which the loop below would give sample by sample.
        const bool belowKnee = kneeStartGain > 0.0f && lastLoud < 0 && quietPeaks >= window;
        const float resting = 1.0f + (gain - 1.0f) * (gain > 1.0f ? attackCoefficient : releaseCoefficient);
        hold.pushRun (peaks, helds, n, fx::Kernel::avx2);
        if (belowKnee && resting == gain && ! (brickWall && gain * loudest > ceilingGain))
        {
            // A gain of 1 leaves the (finite) samples as they are.
            for (size_t ch = 0; ch < channels && gain != 1.0f; ++ch)
            {
                float* samples = block.getChannelPointer (ch) + start;
                for (int i = 0; i < n; ++i)
                    samples[i] *= gain;
            }
            if (metering && loudest > 1e-12f)
                m = std::min (m, gain);
        }
        else
        {
            // Locals, which the stores to the samples cannot alias: the gain's recursion stays in
            // a register.
            float g = gain;
            const float knee = kneeStartGain, ceiling = ceilingGain, attack = attackCoefficient, release = releaseCoefficient;
            for (int i = 0; i < n; ++i)
            {
                const float p = peaks[i];
                const float held = (float) helds[i];

                float target = 1.0f;
                // Below the knee the reduction is 0: skip the logarithm for the common quiet case.
                if (held == targetHeld)
                {
                    target = heldTarget;
                }
                else if (! (held <= knee && knee > 0.0f))
                {
                    const double level = held > 0.0f ? std::max (20.0 * std::log10 ((double) held), floorDb) : floorDb;
                    const double o = level - ceilingDb;
                    double reduction = 0.0;
                    if (o >= 0.5 * kneeDb)
                        reduction = o;
                    else if (o > -0.5 * kneeDb)
                        reduction = (o + 0.5 * kneeDb) * (o + 0.5 * kneeDb) / (2.0 * kneeDb);
                    target = -reduction <= fx::silenceDb ? 0.0f : (float) std::exp (-reduction * dbToNepers);
                    targetHeld = held;
                    heldTarget = target;
                }

                const float c = g > target ? attack : release;
                g = target + (g - target) * c;

                if (brickWall && g * p > ceiling)
                {
                    // The largest gain that keeps this sample at or below the ceiling.
                    g = std::nextafter (ceiling / p, 0.0f);
                    while (g > 0.0f && g * p > ceiling)
                        g = std::nextafter (g, 0.0f);
                }

                for (size_t ch = 0; ch < channels; ++ch)
                    block.getChannelPointer (ch)[start + i] *= g;

                if (metering && p > 1e-12f)
                    m = std::min (m, g);
            }
            gain = g;
        }

        quietPeaks = lastLoud >= 0 ? n - 1 - lastLoud : (quietPeaks > window ? quietPeaks : quietPeaks + n);
    }

    if (! metering)
        gainReductionDb = 0.0f;
    else if (m > 0.0f)
        gainReductionDb = std::max (0.0f, -std::max (20.0f * std::log10 (m), -maxMeterDb));
    else
        gainReductionDb = maxMeterDb;
}
} // namespace nalvo
