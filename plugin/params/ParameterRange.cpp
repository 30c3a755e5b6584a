/*
 * Converts parameter values to and from positions between 0 and 1, and turns them into display
 * text. ParameterRange does the mapping by switching on its curve, and the JUCE range builders
 * wrap the same functions in lambdas, so the host and the modulation formula agree for gain,
 * cutoff and fragment. The release range has its own lambdas, which round to whole numbers. Gain
 * uses a decibel scale in which -60 dB and below counts as silence. The functions keep no state
 * and can be called in any order.
 */
#include "plugin/params/ParameterRange.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nalvo::params
{
namespace
{
    // ln 1000 in single precision: the fragment curve's fixed span 5..5000.
    constexpr float fragmentLogSpan = 6.9077554f;
    // The fragment curve works from these bounds and not from the record's own minimum and
    // maximum, which must therefore match them.
    constexpr float fragmentMinimum = 5.0f;
    constexpr float fragmentMaximum = 5000.0f;

    // One float step under 1, used so that a wrapped position stays below 1.
    constexpr float largestBelowOne = 0.99999994f;

    float clampUnit (float x) noexcept
    {
        return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
    }

    // Tests for zero and negative gain first because their logarithm is not a finite number. 0.5
    // gives about -6.02 dB.
    float decibelsFlooredAtSilence (float gain) noexcept
    {
        if (gain <= 0.0f)
            return -60.0f;

        return std::max (-60.0f, 20.0f * std::log10 (gain));
    }

    juce::String wholeNumberText (float value)
    {
        return juce::String (static_cast<long long> (roundHalfToEven (value)));
    }
} // namespace

// Independent of the floating-point rounding mode a host may have set.
float roundHalfToEven (float value) noexcept
{
    // floor keeps the fraction from going negative: -2.5 splits into -3 and 0.5.
    const float lower = std::floor (value);
    const float fraction = value - lower;

    if (fraction > 0.5f)
        return lower + 1.0f;

    if (fraction < 0.5f)
        return lower;

    // A tie goes to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 gives -2 because -3 is
    // odd.
    return std::fmod (lower, 2.0f) == 0.0f ? lower : lower + 1.0f;
}

int roundHalfToEvenInt (float value) noexcept
{
    // Infinities give 0 as well as NaN. The limit below keeps the cast inside the range of int.
    if (! std::isfinite (value))
        return 0;
    return (int) roundHalfToEven (juce::jlimit (-1.0e9f, 1.0e9f, value));
}

//==============================================================================
float ParameterRange::toNormalised (float value) const noexcept
{
    const float v = value < minimum ? minimum : (value > maximum ? maximum : value);
    const float span = maximum - minimum;

    switch (curve)
    {
        case RangeCurve::logarithmic:
            // Equal ratios take equal distances: in 20..18000, 600 gives ln 30 / ln 900 = 0.5.
            return clampUnit (std::log (v / minimum) / std::log (maximum / minimum));

        case RangeCurve::power:
            // With 0.001..100 and skew 0.3, a value of 10 sits near 0.5. An empty span gives 0
            // instead of a division by zero.
            return span > 0.0f ? std::pow ((v - minimum) / span, skew) : 0.0f;

        case RangeCurve::fragmentLog:
            // The ends are returned exactly, free of rounding in the logarithm. 50 gives ln 10 /
            // ln 1000, a third.
            if (v <= fragmentMinimum) return 0.0f;
            if (v >= fragmentMaximum) return 1.0f;
            return std::log (v / fragmentMinimum) / fragmentLogSpan;

        case RangeCurve::gainCurve:
            return gainToNormalised (v);

        case RangeCurve::linear:
        case RangeCurve::stepped:
        case RangeCurve::toggle:
        default:
            return span > 0.0f ? (v - minimum) / span : 0.0f;
    }
}

float ParameterRange::fromNormalisedCurve (float normalised) const noexcept
{
    const float x = clampUnit (normalised);
    const float span = maximum - minimum;

    switch (curve)
    {
        case RangeCurve::logarithmic:
            return minimum * std::pow (maximum / minimum, x);

        case RangeCurve::power:
            // The inverse exponent: with 1..1000 and skew 0.4, position 0.5 gives 1 + 0.5^2.5 *
            // 999, about 177.6.
            return minimum + std::pow (x, 1.0f / skew) * span;

        case RangeCurve::stepped:
            return roundHalfToEven (minimum + x * span);

        case RangeCurve::fragmentLog:
            if (x <= 0.0f) return fragmentMinimum;
            if (x >= 1.0f) return fragmentMaximum;
            return fragmentMinimum * std::exp (fragmentLogSpan * x);

        case RangeCurve::gainCurve:
            return normalisedToGain (x);

        case RangeCurve::toggle:
            return x >= 0.5f ? maximum : minimum;

        case RangeCurve::linear:
        default:
            return minimum + x * span;
    }
}

float ParameterRange::wrapOrClamp (float normalised) const noexcept
{
    if (wraps == 0)
        return clampUnit (normalised);

    const float fraction = normalised - std::floor (normalised);
    // A tiny negative position plus 1 can round to exactly 1. Ordinary cases: 1.25 gives 0.25 and
    // -0.25 gives 0.75.
    return fraction >= 1.0f ? largestBelowOne : fraction;
}

//==============================================================================
float normalisedToGain (float normalised) noexcept
{
    const float x = clampUnit (normalised);

    // Position 0 is true silence; the formula below would give -60 dB, a gain of 0.001.
    if (x <= 0.0f)
        return 0.0f;

    // Two straight lines in decibels that meet at 0 dB: 0.375 gives -30 dB and 0.875 gives +3 dB.
    const float decibels = x <= 0.75f ? x / 0.75f * 60.0f - 60.0f
                                      : (x - 0.75f) * 24.0f;

    return std::min (gainMaximum, std::pow (10.0f, decibels / 20.0f));
}

float gainToNormalised (float gain) noexcept
{
    if (gain <= 0.0f)
        return 0.0f;

    const float decibels = juce::jlimit (-60.0f, 6.0f, 20.0f * std::log10 (gain));

    if (decibels <= 0.0f)
        return (decibels + 60.0f) / 60.0f * 0.75f;

    return 0.75f + decibels / 6.0f * 0.25f;
}

float stepGainDecibels (float gain, float steps) noexcept
{
    // Silence counts as -60 dB here, so one step up from gain 0 gives -57 dB, about 0.0014.
    const float target = decibelsFlooredAtSilence (gain) + 3.0f * steps;

    if (target < -60.0f)
        return 0.0f;

    const float capped = std::min (target, 6.0f);
    return capped > -60.0f ? std::pow (10.0f, capped * 0.05f) : 0.0f;
}

//==============================================================================
std::array<int, 5> decodeFxChainOrder (int index) noexcept
{
    const int code = juce::jlimit (0, fxChainOrderCount - 1, index);
    // Factorial digits with weights 24, 6, 2 and 1; each picks from the slots still left. Index 33
    // has digits 1, 1, 1, 1 and gives the order 1, 2, 3, 4, 0.
    const int digits[4] = { code / 24, (code % 24) / 6, (code % 6) / 2, code % 2 };

    std::array<int, 5> remaining { 0, 1, 2, 3, 4 };
    int remainingCount = 5;
    std::array<int, 5> order {};

    for (int position = 0; position < 4; ++position)
    {
        const int pick = digits[position];
        order[(size_t) position] = remaining[(size_t) pick];

        // Closes the gap and keeps the remaining slots ascending, which the digits rely on.
        for (int i = pick; i < remainingCount - 1; ++i)
            remaining[(size_t) i] = remaining[(size_t) i + 1];

        --remainingCount;
    }

    order[4] = remaining[0];
    return order;
}

//==============================================================================
// juce::String (double) prints in general notation with six significant
// digits; juce::String (double, n) prints fixed notation. Both use the
// classic locale, so texts do not depend on the host's locale.

juce::String percentText (float value)
{
    return juce::String (value * 100.0f, 1) + "%";
}

juce::String wholePercentText (float value)
{
    return juce::String (value * 100.0f) + "%";
}

juce::String semitoneText (float value)
{
    return juce::String (value, 1) + " st";
}

juce::String cutoffText (float value)
{
    if (value >= 1000.0f)
        return juce::String (value / 1000.0f, 2) + " kHz";

    return juce::String (value) + " Hz";
}

juce::String frequencyText (float value)
{
    return juce::String (value) + " Hz";
}

juce::String decibelText (float value)
{
    return juce::String (value, 1) + " dB";
}

juce::String ceilingText (float value)
{
    return juce::String (value, 1) + " dBFS";
}

juce::String ratioText (float value)
{
    return juce::String (value, 1) + ":1";
}

juce::String qText (float value)
{
    return juce::String (value, 2);
}

juce::String timeText (float milliseconds)
{
    if (milliseconds >= 1000.0f)
        return juce::String (milliseconds / 1000.0f, 2) + " s";

    if (milliseconds < 10.0f)
        return juce::String (milliseconds, 1) + " ms";

    return juce::String (milliseconds) + " ms";
}

juce::String fadeTimeText (float value)
{
    // A value of 1 stands for 500 ms, so 0.3 reads as 150 ms.
    return timeText (value * 500.0f);
}

juce::String fragmentText (float milliseconds)
{
    return wholeNumberText (milliseconds) + " ms";
}

juce::String panText (float value)
{
    const float magnitude = std::abs (value);

    if (magnitude < 0.005f)
        return "C";

    return wholeNumberText (magnitude * 100.0f) + (value < 0.0f ? " L" : " R");
}

juce::String gainToDecibelText (float gain)
{
    const float decibels = decibelsFlooredAtSilence (gain);

    if (decibels <= -60.0f)
        return "-INF dB";

    return (decibels >= 0.0f ? "+" : "") + juce::String (decibels, 1) + " dB";
}

juce::String chainOrderText (int value, int /*maximumLength*/)
{
    // Indexed by the slot numbers of decodeFxChainOrder. The factory builder searches for these
    // texts, so a changed name must be changed there too.
    static constexpr const char* slotNames[] = { "Filter", "EQ", "Delay", "Space", "Compressor" };

    juce::String text;

    for (const int slot : decodeFxChainOrder (value))
    {
        if (text.isNotEmpty())
            text << " > ";

        text << slotNames[slot];
    }

    return text;
}

float percentFromText (const juce::String& text)
{
    // getFloatValue reads the leading number and ignores what follows, so 50% also works; text
    // without a number gives 0.
    return text.getFloatValue() * 0.01f;
}

//==============================================================================
juce::NormalisableRange<float> gainRange()
{
    return { 0.0f, gainMaximum,
             [] (float, float, float x) { return normalisedToGain (x); },
             [] (float, float, float v) { return gainToNormalised (v); },
             [] (float start, float end, float v) { return juce::jlimit (start, end, v); } };
}

juce::NormalisableRange<float> cutoffRange()
{
    // Static, so the lambdas can use it without a capture after this function has returned.
    static constexpr ParameterRange cutoff { 20.0f, 18000.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 };

    return { cutoff.minimum, cutoff.maximum,
             [] (float, float, float x) { return cutoff.fromNormalised (x); },
             [] (float, float, float v) { return cutoff.toNormalised (v); } };
}

juce::NormalisableRange<float> fragmentRange()
{
    static constexpr ParameterRange fragment { 5.0f, 5000.0f, 1.0f, RangeCurve::fragmentLog, 1.0f, 0 };

    return { fragment.minimum, fragment.maximum,
             [] (float, float, float x) { return fragment.fromNormalised (x); },
             [] (float, float, float v) { return fragment.toNormalised (v); },
             [] (float start, float end, float v) { return juce::jlimit (start, end, v); } };
}

juce::NormalisableRange<float> limiterReleaseRange()
{
    return { 1.0f, 1000.0f,
             [] (float start, float end, float x)
             {
                 // Rounded to whole numbers: position 0.5 gives 177.6, which becomes 178.
                 return (float) std::round (std::pow ((double) x, 2.5) * (double) (end - start) + (double) start);
             },
             [] (float start, float end, float v)
             {
                 // Clamp first: a value below start would give the root of a negative number.
                 const double proportion = juce::jlimit (0.0, 1.0, ((double) v - start) / ((double) end - start));
                 // 0.4 is 1 / 2.5, which undoes the exponent of the first lambda.
                 return (float) std::pow (proportion, 0.4);
             },
             [] (float start, float end, float v)
             {
                 return juce::jlimit (start, end, (float) std::round ((double) v));
             } };
}

juce::AudioParameterFloatAttributes floatAttributes (juce::String (*textFunction) (float))
{
    // Without a function the parameter keeps JUCE's default text.
    if (textFunction == nullptr)
        return {};

    return juce::AudioParameterFloatAttributes().withStringFromValueFunction (
        [textFunction] (float value, int) { return textFunction (value); });
}

} // namespace nalvo::params
