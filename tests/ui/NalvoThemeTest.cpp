/*
 * Checks the theme palette, which is global mutable state rewritten by `applyThemePalette`, and
 * the resolvers that adapt a palette colour to a component. A resolver walks from the component up
 * through its parents, and the nearest one carrying a property decides. The instance index rotates
 * the hue of accent colours, while the muted flag blends accent and neutral colours towards grey.
 * The expected colours are recomputed here with the same operations in the same order, because
 * they are compared as exact ARGB values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
using namespace nalvoui;

/** Restores the amber palette whatever a test switched to. */
struct ThemeTest : ::testing::Test
{
    // Runs after failed checks too, so a switched palette cannot leak into later tests that
    // compare against amber.
    void TearDown() override { applyThemePalette (ThemeId::amber); }
};

float hueDistance (float a, float b)
{
    const float d = std::abs (a - b);
    return std::min (d, 1.0f - d);
}

const juce::Colour mutedGrey { 0xff404542 };

TEST_F (ThemeTest, PaletteAtLoadAndThemeSwitch)
{
    EXPECT_EQ (currentTheme, ThemeId::amber);
    EXPECT_EQ (accent.getARGB(), 0xffe2ae5au);
    EXPECT_EQ (modulationDark.getARGB(), 0xff7e521cu);

    applyThemePalette (ThemeId::emerald);
    EXPECT_EQ (currentTheme, ThemeId::emerald);
    EXPECT_EQ (accent.getARGB(), 0xff5dcc95u);
    EXPECT_EQ (accentDim.getARGB(), 0xff5a7c69u);
    EXPECT_EQ (neutralLight.getARGB(), 0xff9cb8aeu);
    EXPECT_EQ (modulation.getARGB(), 0xffca92cau);
    EXPECT_EQ (accentBright.getARGB(), 0xffb2efc9u);
    EXPECT_EQ (modulationDark.getARGB(), 0xff8b648bu);

    // Unknown ids fall back to amber, but are still recorded as applied.
    for (int id : { 0, 3 })
    {
        // Starting from emerald proves that the amber values below come from the fallback and are
        // not left over from the previous pass.
        applyThemePalette (ThemeId::emerald);
        applyThemePalette ((ThemeId) id);
        EXPECT_EQ ((int) currentTheme, id);
        EXPECT_EQ (accent.getARGB(), 0xffe2ae5au) << id;
        EXPECT_EQ (accentBright.getARGB(), 0xfff2d492u) << id;
        EXPECT_EQ (modulationDark.getARGB(), 0xff7e521cu) << id;
    }
}

TEST_F (ThemeTest, ModulationDarkTruncatesAndKeepsAlpha)
{
    EXPECT_EQ (darkenedModulation (juce::Colour (0x80ffffff)).getARGB(), 0x80afafafu); // 255 * 0.6896551 = 175.86
    // The channels become 0.69, 1.38 and 2.07, truncated to 0, 1 and 2; rounding would have turned
    // the first into 1.
    EXPECT_EQ (darkenedModulation (juce::Colour (0xff010203)).getARGB(), 0xff000102u);
}

struct ResolutionCase
{
    const char* what;
    // The parent values go on the outermost component and the child values on the panel inside it.
    // The lookup starts one level deeper, on a component that carries neither.
    juce::var parentInstance; // void: property absent
    juce::var childInstance;
    juce::var parentMuted;
    juce::var childMuted;
    int expectedIndex;        // -1: no rotation
    bool expectedMuted;
};

TEST_F (ThemeTest, AccentResolutionFollowsTheNearestCarriers)
{
    const ResolutionCase cases[] = {
        { "no properties", {}, {}, {}, {}, -1, false },
        { "index 0 on the editor", 0, {}, {}, {}, 0, false },
        { "index 7 on the editor", 7, {}, {}, {}, 7, false },
        { "index 8 is no colour", 8, {}, {}, {}, -1, false },
        { "index -1 is no colour", -1, {}, {}, {}, -1, false },
        { "nearest carrier decides, even when invalid", 3, 99, {}, {}, -1, false },
        { "child carrier overrides parent", 3, 5, {}, {}, 5, false },
        { "double index", 2.0, {}, {}, {}, 2, false },
        { "NaN index is no colour", std::nan (""), {}, {}, {}, -1, false },
        { "huge index is no colour", 1e300, {}, {}, {}, -1, false },
        { "muted parent", {}, {}, true, {}, -1, true },
        { "unmuted child under muted parent", {}, {}, true, false, -1, false },
        { "muted child under unmuted parent", {}, {}, false, true, -1, true },
        { "instance and muted together", 1, {}, true, {}, 1, true },
    };

    const juce::Colour colours[] = { accent, modulation, accentBright.withAlpha (0.5f) };

    for (const auto& c : cases)
    {
        juce::Component editor, panel, child;
        editor.addChildComponent (panel);
        panel.addChildComponent (child);

        // A void value is left unset, so that the property is missing and not present with an
        // empty value.
        if (! c.parentInstance.isVoid())
            editor.getProperties().set (instanceColourProperty, c.parentInstance);
        if (! c.childInstance.isVoid())
            panel.getProperties().set (instanceColourProperty, c.childInstance);
        if (! c.parentMuted.isVoid())
            editor.getProperties().set (discoveryMutedProperty, c.parentMuted);
        if (! c.childMuted.isVoid())
            panel.getProperties().set (discoveryMutedProperty, c.childMuted);

        for (const auto colour : colours)
        {
            auto expected = colour;

            // The whole palette turns by the angle that takes the accent to the table hue, so the
            // accent itself lands exactly on it. The sum may leave 0..1; JUCE uses its fractional
            // part, so 1.2 acts as 0.2.
            if (c.expectedIndex >= 0)
                expected = juce::Colour (colour.getHue() + instanceHueOffsets[(size_t) c.expectedIndex] - accent.getHue(),
                                         colour.getSaturation(), colour.getBrightness(), colour.getAlpha());

            // Muting follows the rotation. The blend also pulls alpha towards the opaque grey,
            // taking 0.5 to about 0.93, so the original alpha is put back afterwards.
            if (c.expectedMuted)
                expected = expected.interpolatedWith (mutedGrey, 0.86f).withAlpha (colour.getFloatAlpha());

            EXPECT_EQ (accentColourFor (&child, colour).getARGB(), expected.getARGB()) << c.what;

            // The neutral resolver dims the same way but never rotates.
            const auto neutralExpected = c.expectedMuted ? colour.interpolatedWith (mutedGrey, 0.86f).withAlpha (colour.getFloatAlpha())
                                                         : colour;
            EXPECT_EQ (neutralColourFor (&child, colour).getARGB(), neutralExpected.getARGB()) << c.what;
        }
    }
}

TEST_F (ThemeTest, InstanceColourMovesTheAccentToTheTableHue)
{
    juce::Component editor, child;
    editor.addChildComponent (child);

    for (int index = 0; index < 8; ++index)
    {
        editor.getProperties().set (instanceColourProperty, index);
        const auto resolved = accentColourFor (&child, accent);
        // The tolerance absorbs the rounding of a hue stored as 8-bit red, green and blue.
        EXPECT_LT (hueDistance (resolved.getHue(), instanceHueOffsets[(size_t) index]), 0.01f) << index;
        EXPECT_NEAR (resolved.getSaturation(), accent.getSaturation(), 0.02f);
        EXPECT_NEAR (resolved.getBrightness(), accent.getBrightness(), 0.02f);
        EXPECT_EQ (resolved.getAlpha(), accent.getAlpha());

        // Other palette colours keep their hue distance from the accent.
        const auto dim = accentColourFor (&child, accentBright);
        EXPECT_LT (hueDistance (dim.getHue() - resolved.getHue(), accentBright.getHue() - accent.getHue()), 0.01f);
    }
}

TEST_F (ThemeTest, DimmingRestoresTheAlphaByte)
{
    juce::Component c;
    c.getProperties().set (discoveryMutedProperty, true);

    EXPECT_EQ (neutralColourFor (&c, text.withAlpha (0.5f)).getAlpha(), 128);
    // The cast selects the overload that takes a raw alpha byte; so small a value would show any
    // rounding loss.
    EXPECT_EQ (accentColourFor (&c, accent.withAlpha ((juce::uint8) 7)).getAlpha(), 7);
    EXPECT_NE (neutralColourFor (&c, text).getARGB(), text.getARGB());
    EXPECT_EQ (accentColourFor (nullptr, accent).getARGB(), accent.getARGB());
    EXPECT_EQ (neutralColourFor (nullptr, text).getARGB(), text.getARGB());
}

TEST_F (ThemeTest, CaptionAndFillHelpersPaint)
{
    juce::Image image (juce::Image::ARGB, 40, 20, true);
    juce::Graphics g (image);
    juce::Component c;

    applyCaptionStyle (g, &c, true);
    EXPECT_EQ (g.getCurrentFont().getHeight(), captionFont().getHeight());
    EXPECT_FLOAT_EQ (captionFont().getHeight(), 7.0f);

    fillAndOutline (g, { 2.0f, 2.0f, 30.0f, 10.0f }, true, true, outline);
    fillAndOutline (g, { 2.0f, 2.0f, 0.3f, 10.0f }, false, true, outline); // narrower than the inset
    // The image starts transparent and the second rectangle ends at x = 2.3, so opacity here can
    // only come from the first fill.
    EXPECT_EQ (image.getPixelAt (15, 7).getAlpha(), 255);
}
} // namespace
} // namespace nalvo
