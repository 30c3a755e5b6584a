#pragma once

#include "plugin/params/ParameterIds.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace nalvo::params
{

// How a range maps between real values and normalised positions 0..1.
enum class RangeCurve : std::int32_t
{
    linear = 0,
    logarithmic = 1, // requires minimum > 0
    power = 2,       // normalised = proportion ^ skew
    stepped = 3,     // real values rounded to whole numbers, ties to even
    fragmentLog = 4, // fixed 5..5000 ms, 5 * 1000^x
    gainCurve = 5,   // normalisedToGain / gainToNormalised
    toggle = 6       // maximum at x >= 0.5, else minimum
};

// Plain value record, copied by value and embedded in constant tables.
// A modulation offset d moves a value v by:
//     fromNormalised (wrapOrClamp (toNormalised (v) + d / offsetScale))
struct ParameterRange
{
    float minimum = 0.0f;
    float maximum = 1.0f;
    float offsetScale = 1.0f; // offset units spanning the whole range (48 for semitone offsets)
    RangeCurve curve = RangeCurve::linear;
    float skew = 1.0f;        // exponent of the power curve; 1 elsewhere
    std::int32_t wraps = 0;   // 1: normalised positions wrap instead of clamping

    // Real value (clamped to minimum..maximum first) to 0..1.
    float toNormalised (float value) const noexcept;
    // Position (clamped to 0..1 first) to the real value.
    float fromNormalised (float normalised) const noexcept;
    // fromNormalised for the curves other than linear.
    float fromNormalisedCurve (float normalised) const noexcept;
    // With wraps the fractional part, never 1; otherwise clamped to 0..1.
    float wrapOrClamp (float normalised) const noexcept;
};

// Inline for the linear curve: the grains' evolution maps pan this way every 16 samples.
inline float ParameterRange::fromNormalised (float normalised) const noexcept
{
    if (curve != RangeCurve::linear)
        return fromNormalisedCurve (normalised);

    const float x = normalised < 0.0f ? 0.0f : (normalised > 1.0f ? 1.0f : normalised);
    return minimum + x * (maximum - minimum);
}

// Largest linear gain of the gain curve (+6 dB).
inline constexpr float gainMaximum = 1.995262f;

// Gain curve: 0 is silence (-60 dB and below), 0.75 is 0 dB, 1 is +6 dB.
float normalisedToGain (float normalised) noexcept;
float gainToNormalised (float gain) noexcept;

// The ten per-layer modulatable values. The numbering is shared with the
// modulation target catalogue and the layer modulation copy format.
enum class ValueKind : int
{
    probe = 0,
    magnify = 1,
    pitch = 2, // the per-layer tune
    pan = 3,
    direction = 4,
    shape = 5,
    fadeIn = 6,
    fadeOut = 7,
    fragment = 8,
    gain = 9
};

inline constexpr int valueKindCount = 10;

// Range of a per-layer value kind; unknown kinds get the neutral 0..1 linear range.
constexpr ParameterRange rangeForValueKind (ValueKind kind) noexcept
{
    switch (kind)
    {
        case ValueKind::probe:     return { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 1 };
        case ValueKind::pitch:     return { -24.0f, 24.0f, 48.0f, RangeCurve::linear, 1.0f, 0 };
        case ValueKind::pan:       return { -1.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 };
        case ValueKind::direction: return { 0.0f, 1.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 };
        case ValueKind::shape:     return { 0.0f, 5.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 };
        case ValueKind::fragment:  return { 5.0f, 5000.0f, 1.0f, RangeCurve::fragmentLog, 1.0f, 0 };
        case ValueKind::gain:      return { 0.0f, gainMaximum, 1.0f, RangeCurve::gainCurve, 1.0f, 0 };
        case ValueKind::magnify:
        case ValueKind::fadeIn:
        case ValueKind::fadeOut:
        default:                   return { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 };
    }
}

constexpr ParameterRange rangeForValueKind (int kind) noexcept
{
    return rangeForValueKind (static_cast<ValueKind> (kind));
}

inline constexpr int fxChainOrderCount = 120;

// fx_chain_order index (clamped to 0..119) to the five effect slots (0 Filter,
// 1 EQ, 2 Delay, 3 Space, 4 Compressor) in processing order, by the factorial
// number system: 0 is 0,1,2,3,4 and 119 is 4,3,2,1,0.
std::array<int, 5> decodeFxChainOrder (int index) noexcept;

// Nearest whole number with halves to even, whatever rounding mode the host has set.
float roundHalfToEven (float value) noexcept;
// The same as an int; NaN gives 0 and huge values are limited.
int roundHalfToEvenInt (float value) noexcept;

// Value-to-text functions; all take the real parameter value.
juce::String percentText (float value);
juce::String wholePercentText (float value);
juce::String semitoneText (float value);
juce::String cutoffText (float value);
juce::String frequencyText (float value);
juce::String decibelText (float value);
juce::String ceilingText (float value);
juce::String ratioText (float value);
juce::String qText (float value);
juce::String timeText (float milliseconds);
juce::String fadeTimeText (float value);
juce::String fragmentText (float milliseconds);
juce::String panText (float value);
juce::String gainToDecibelText (float gain);
juce::String chainOrderText (int value, int maximumLength);

// Typed percentages: "50" sets 0.5.
float percentFromText (const juce::String& text);

// Moves a linear gain by 3 dB per step; -60 dB and below is silence.
float stepGainDecibels (float gain, float steps) noexcept;

// Host ranges that need their own remapping.
juce::NormalisableRange<float> gainRange();
juce::NormalisableRange<float> cutoffRange();
juce::NormalisableRange<float> fragmentRange();
juce::NormalisableRange<float> limiterReleaseRange();

// Float attributes whose value text comes from the given function.
juce::AudioParameterFloatAttributes floatAttributes (juce::String (*textFunction) (float));

// One effect parameter that modulation can offset block by block. The texts
// point at null-terminated literals.
struct FxParameterSpec
{
    std::string_view id;
    std::string_view name; // shown after "FX / " in the modulation targets
    ParameterRange range;
};

inline constexpr int fxParameterSpecCount = 42;

// Row i is modulation target 72 + i; the processor caches and offsets the
// raw values in this order. Each range reproduces the host parameter's
// normalisation (fx_limiter_release keeps fractions the host would snap).
inline constexpr std::array<FxParameterSpec, fxParameterSpecCount> fxParameterSpecs { {
    { ids::fx_ladder_enabled,       "Filter Enabled",       { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { ids::fx_ladder_mode,          "Filter Mode",          { 0.0f, 2.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 } },
    { ids::fx_ladder_slope,         "Filter Slope",         { 0.0f, 1.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 } },
    { ids::fx_filter_model,         "Filter Model",         { 0.0f, 1.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 } },
    { ids::fx_eq_enabled,           "EQ Enabled",           { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { "fx_eq_1_frequency",          "EQ 1 Frequency",       { 20.0f, 20000.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 } },
    { "fx_eq_1_gain",               "EQ 1 Gain",            { -18.0f, 18.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { "fx_eq_1_q",                  "EQ 1 Q",               { 0.25f, 12.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 } },
    { "fx_eq_1_enabled",            "EQ 1 Enabled",         { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { "fx_eq_1_shelf",              "EQ 1 Shelf",           { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { "fx_eq_2_frequency",          "EQ 2 Frequency",       { 20.0f, 20000.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 } },
    { "fx_eq_2_gain",               "EQ 2 Gain",            { -18.0f, 18.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { "fx_eq_2_q",                  "EQ 2 Q",               { 0.25f, 12.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 } },
    { "fx_eq_2_enabled",            "EQ 2 Enabled",         { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { "fx_eq_3_frequency",          "EQ 3 Frequency",       { 20.0f, 20000.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 } },
    { "fx_eq_3_gain",               "EQ 3 Gain",            { -18.0f, 18.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { "fx_eq_3_q",                  "EQ 3 Q",               { 0.25f, 12.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 } },
    { "fx_eq_3_enabled",            "EQ 3 Enabled",         { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { "fx_eq_3_shelf",              "EQ 3 Shelf",           { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { ids::fx_delay_enabled,        "Delay Enabled",        { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { ids::fx_delay_time_left,      "Delay Time L",         { 0.0f, 20.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 } },
    { ids::fx_delay_time_right,     "Delay Time R",         { 0.0f, 20.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 } },
    { ids::fx_delay_link,           "Delay Link",           { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { ids::fx_delay_ping_pong,      "Delay Ping Pong",      { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { ids::fx_delay_feedback,       "Delay Feedback",       { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { ids::fx_delay_tone,           "Delay Tone",           { -1.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { ids::fx_delay_mix,            "Delay Mix",            { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { ids::fx_space_enabled,        "Space Enabled",        { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { ids::fx_space_size,           "Space Size",           { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { ids::fx_space_color,          "Space Color",          { -1.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { ids::fx_space_mix,            "Space Mix",            { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { ids::fx_limiter_enabled,      "Compressor Enabled",   { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { ids::fx_compressor_input,     "Compressor Input",     { -24.0f, 24.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { ids::fx_limiter_threshold,    "Compressor Threshold", { -24.0f, 0.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { ids::fx_limiter_ratio,        "Compressor Ratio",     { 1.0f, 20.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
    { ids::fx_limiter_attack,       "Compressor Attack",    { 0.001f, 100.0f, 1.0f, RangeCurve::power, 0.3f, 0 } },
    { ids::fx_limiter_release,      "Compressor Release",   { 1.0f, 1000.0f, 1.0f, RangeCurve::power, 0.4f, 0 } },
    { ids::fx_compressor_auto_gain, "Compressor Auto Gain", { 0.0f, 1.0f, 1.0f, RangeCurve::toggle, 1.0f, 0 } },
    { ids::fx_chain_order,          "Chain Order",          { 0.0f, 119.0f, 1.0f, RangeCurve::stepped, 1.0f, 0 } },
    { ids::fx_delay_time_left_ms,   "Delay Time L (ms)",    { 5.0f, 5000.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 } },
    { ids::fx_delay_time_right_ms,  "Delay Time R (ms)",    { 5.0f, 5000.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 } },
    { ids::fx_space_duck,           "Space Duck",           { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 } },
} };

// Row whose modulation reorders the effects chain.
inline constexpr int fxChainOrderSpecIndex = 38;

} // namespace nalvo::params
