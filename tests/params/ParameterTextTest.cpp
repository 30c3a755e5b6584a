/*
 * Pins down the exact wording that parameter values are shown with, and the reading of a typed
 * percentage back into a value. Each test is a table of inputs and expected results, compared as
 * whole strings, so that a changed decimal, space or unit fails. Many rows sit on a boundary where
 * the format switches or a tie is rounded, and these should be kept when a formatter changes.
 */
#include "plugin/params/ParameterRange.h"

#include <gtest/gtest.h>

using namespace nalvo;

TEST (ParameterText, ValueTexts)
{
    // The formatters share one signature, so a plain function pointer lets a single loop serve
    // them all. The function name is only there for the failure message.
    struct Case { const char* function; juce::String (*text) (float); float value; const char* expected; };
    // Cutoff switches to kHz at 1000, whereas frequency stays in Hz. Time has one decimal below 10
    // ms and switches to seconds at 1000 ms; the choice uses the unrounded value, so 9.96 reads
    // "10.0 ms" but 10 reads "10 ms". Fade time scales by 500 ms first, so 0.01 is 5 ms. Fragment
    // and pan round ties to even: 2.5 gives 2, 3.5 gives 4, and a pan of -0.125 is 12.5, shown as
    // 12. Gains of 0.001 or less read as -INF.
    const Case cases[] = {
        { "percent", params::percentText, 0.5f, "50.0%" },
        { "percent", params::percentText, -1.0f, "-100.0%" },
        { "percent", params::percentText, 0.12345f, "12.3%" },
        { "wholePercent", params::wholePercentText, 0.5f, "50%" },
        { "wholePercent", params::wholePercentText, 0.125f, "12.5%" },
        { "wholePercent", params::wholePercentText, 0.0f, "0%" },
        { "semitone", params::semitoneText, -12.0f, "-12.0 st" },
        { "semitone", params::semitoneText, 7.26f, "7.3 st" },
        { "cutoff", params::cutoffText, 18000.0f, "18.00 kHz" },
        { "cutoff", params::cutoffText, 1000.0f, "1.00 kHz" },
        { "cutoff", params::cutoffText, 1234.5678f, "1.23 kHz" },
        { "cutoff", params::cutoffText, 999.5f, "999.5 Hz" },
        { "cutoff", params::cutoffText, 80.0f, "80 Hz" },
        { "cutoff", params::cutoffText, 632.45553f, "632.456 Hz" },
        { "frequency", params::frequencyText, 80.0f, "80 Hz" },
        { "frequency", params::frequencyText, 1234.5678f, "1234.57 Hz" },
        { "frequency", params::frequencyText, 20000.0f, "20000 Hz" },
        { "decibel", params::decibelText, -1.0f, "-1.0 dB" },
        { "decibel", params::decibelText, 18.0f, "18.0 dB" },
        { "decibel", params::decibelText, 0.0f, "0.0 dB" },
        { "ceiling", params::ceilingText, -1.0f, "-1.0 dBFS" },
        { "ceiling", params::ceilingText, -24.0f, "-24.0 dBFS" },
        { "ratio", params::ratioText, 4.0f, "4.0:1" },
        { "ratio", params::ratioText, 20.0f, "20.0:1" },
        { "q", params::qText, 0.70710677f, "0.71" },
        { "q", params::qText, 12.0f, "12.00" },
        { "time", params::timeText, 9.96f, "10.0 ms" },
        { "time", params::timeText, 0.001f, "0.0 ms" },
        { "time", params::timeText, 10.0f, "10 ms" },
        { "time", params::timeText, 123.456f, "123.456 ms" },
        { "time", params::timeText, 999.9f, "999.9 ms" },
        { "time", params::timeText, 1000.0f, "1.00 s" },
        { "time", params::timeText, 1500.0f, "1.50 s" },
        { "fadeTime", params::fadeTimeText, 1.0f, "500 ms" },
        { "fadeTime", params::fadeTimeText, 0.01f, "5.0 ms" },
        { "fadeTime", params::fadeTimeText, 0.0f, "0.0 ms" },
        { "fragment", params::fragmentText, 158.11388f, "158 ms" },
        { "fragment", params::fragmentText, 2.5f, "2 ms" },
        { "fragment", params::fragmentText, 3.5f, "4 ms" },
        { "fragment", params::fragmentText, 5000.0f, "5000 ms" },
        { "pan", params::panText, 0.004f, "C" },
        { "pan", params::panText, -0.004f, "C" },
        { "pan", params::panText, 0.0f, "C" },
        { "pan", params::panText, -0.25f, "25 L" },
        { "pan", params::panText, 1.0f, "100 R" },
        { "pan", params::panText, -0.125f, "12 L" },
        { "pan", params::panText, 0.375f, "38 R" },
        { "gain", params::gainToDecibelText, 0.0f, "-INF dB" },
        { "gain", params::gainToDecibelText, -1.0f, "-INF dB" },
        { "gain", params::gainToDecibelText, 0.001f, "-INF dB" },
        { "gain", params::gainToDecibelText, 1.0f, "+0.0 dB" },
        { "gain", params::gainToDecibelText, 0.5f, "-6.0 dB" },
        { "gain", params::gainToDecibelText, 1.995262f, "+6.0 dB" },
        { "gain", params::gainToDecibelText, 0.01f, "-40.0 dB" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.text (c.value), juce::String (c.expected)) << c.function << " of " << c.value;
}

TEST (ParameterText, ChainOrderText)
{
    struct Case { int value; const char* expected; };
    // The number is the same permutation index that decodeFxChainOrder takes, with the slots 0 to
    // 4 named Filter, EQ, Delay, Space and Compressor. Index 118 decodes to 4, 3, 2, 0, 1 and so
    // starts with the compressor and ends with the EQ. Numbers outside the valid indices show the
    // first or last order.
    const Case cases[] = {
        { 0, "Filter > EQ > Delay > Space > Compressor" },
        { 1, "Filter > EQ > Delay > Compressor > Space" },
        { 2, "Filter > EQ > Space > Delay > Compressor" },
        { 6, "Filter > Delay > EQ > Space > Compressor" },
        { 24, "EQ > Filter > Delay > Space > Compressor" },
        { 96, "Compressor > Filter > EQ > Delay > Space" },
        { 118, "Compressor > Space > Delay > Filter > EQ" },
        { 119, "Compressor > Space > Delay > EQ > Filter" },
        { -3, "Filter > EQ > Delay > Space > Compressor" },
        { 500, "Compressor > Space > Delay > EQ > Filter" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (params::chainOrderText (c.value, 5), juce::String (c.expected)) << c.value;
}

TEST (ParameterText, PercentFromText)
{
    struct Case { const char* text; float value; };
    // The percent sign and surrounding spaces are optional, and text without a number gives 0. The
    // result isn't limited to the range from 0 to 1: "-20" comes back as -0.2, so a caller that
    // needs a limit has to apply it.
    const Case cases[] = {
        { "50", 0.5f }, { "12.5%", 0.125f }, { " 75 %", 0.75f }, { "-20", -0.2f },
        { "100", 1.0f }, { "abc", 0.0f }, { "", 0.0f },
    };

    // Compares with a few units of float rounding, since values such as -0.2 have no exact binary
    // form.
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (params::percentFromText (c.text), c.value) << "'" << c.text << "'";
}
