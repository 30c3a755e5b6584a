/*
 * Holds the colours shared by the kit's drawing code and adapts them to the component being
 * painted. A theme switch rewrites the palette globals, which later paints read, so the screen
 * changes only on a repaint. Resolving a colour walks up the parent chain for up to two component
 * properties, shifts the hue for the instance and then blends toward grey when muted. The caption
 * and frame helpers build on these colours.
 */
#include "ui/kit/NalvoTheme.h"

#include <cmath>
#include <optional>

namespace nalvo::nalvoui
{
ThemePalette ThemePalette::amber() noexcept
{
    return { juce::Colour (0xffe2ae5a), juce::Colour (0xff756f62), juce::Colour (0xffaab5b2),
             juce::Colour (0xffb77729), juce::Colour (0xfff2d492) };
}

ThemePalette ThemePalette::emerald() noexcept
{
    return { juce::Colour (0xff5dcc95), juce::Colour (0xff5a7c69), juce::Colour (0xff9cb8ae),
             juce::Colour (0xffca92ca), juce::Colour (0xffb2efc9) };
}

ThemePalette ThemePalette::forTheme (ThemeId id) noexcept
{
    return id == ThemeId::emerald ? emerald() : amber();
}

juce::Colour darkenedModulation (juce::Colour c) noexcept
{
    // The cast truncates: amber's modulation channels 183, 119, 41 become 126, 82, 28.
    const auto scale = [] (juce::uint8 channel) { return (juce::uint8) ((float) channel * 0.6896551f); };
    return juce::Colour (scale (c.getRed()), scale (c.getGreen()), scale (c.getBlue()), c.getAlpha());
}

// These start values repeat ThemePalette::amber() and must match it, since they apply until the
// first applyThemePalette call.
juce::Colour accent { 0xffe2ae5a };
juce::Colour accentDim { 0xff756f62 };
juce::Colour neutralLight { 0xffaab5b2 };
juce::Colour modulation { 0xffb77729 };
juce::Colour accentBright { 0xfff2d492 };
// Must stay below modulation: initialisers in one file run from top to bottom.
juce::Colour modulationDark = darkenedModulation (modulation);

ThemeId currentTheme = ThemeId::amber;

bool metalFramesEnabled = false;
bool cutoutFramesEnabled = true;
bool knobShadowsEnabled = true;

const juce::Identifier instanceColourProperty { "nalvoInstanceColour" };
const juce::Identifier discoveryMutedProperty { "nalvoModulationDiscoveryMuted" };

void applyThemePalette (ThemeId id)
{
    currentTheme = id;
    const auto palette = ThemePalette::forTheme (id);
    accent = palette.accent;
    accentDim = palette.accentDim;
    neutralLight = palette.neutralLight;
    modulation = palette.modulation;
    accentBright = palette.accentBright;
    // Derived from the global, so it has to follow the assignment of modulation.
    modulationDark = darkenedModulation (modulation);
}

namespace
{
// A property value as an int, without the undefined cast of a NaN or huge double.
std::optional<int> toIndex (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isBool())
    {
        const auto n = (juce::int64) value;
        return n >= 0 && n <= 7 ? std::optional<int> ((int) n) : std::nullopt;
    }

    if (value.isDouble())
    {
        const double d = (double) value;
        // The range is checked before the cast, which drops the fraction: 7.9 gives 7 and -0.5
        // gives 0.
        return std::isfinite (d) && d > -1.0 && d < 8.0 ? std::optional<int> ((int) d) : std::nullopt;
    }

    // Text goes through the integer branch for its range check; text that does not start with a
    // number parses as 0.
    if (value.isString())
        return toIndex (juce::var (value.toString().getIntValue()));

    return std::nullopt;
}

struct Carriers
{
    const juce::var* instance = nullptr;
    const juce::var* muted = nullptr;
};

// The nearest carrier of each property, walking up from the component.
Carriers findCarriers (const juce::Component* component, bool wantInstance)
{
    Carriers found;

    // The nearest carrier wins, so a child with the muted flag set to false stays undimmed inside
    // a muted parent. The two properties may come from different ancestors.
    for (auto* c = component; c != nullptr; c = c->getParentComponent())
    {
        const auto& properties = c->getProperties();

        if (wantInstance && found.instance == nullptr)
            found.instance = properties.getVarPointer (instanceColourProperty);

        if (found.muted == nullptr)
            found.muted = properties.getVarPointer (discoveryMutedProperty);

        if ((! wantInstance || found.instance != nullptr) && found.muted != nullptr)
            break;
    }

    return found;
}

juce::Colour dimmed (juce::Colour colour)
{
    const auto alpha = colour.getAlpha();
    // The grey is opaque, so blending also raises the alpha; the original alpha is put back to
    // keep translucent colours translucent.
    return colour.interpolatedWith (discoveryMutedGrey, 0.86f).withAlpha ((float) alpha / 255.0f);
}

bool isMuted (const juce::var* muted)
{
    return muted != nullptr && (bool) *muted;
}
} // namespace

juce::Colour accentColourFor (const juce::Component* component, juce::Colour colour)
{
    if (component == nullptr)
        return colour;

    const auto carriers = findCarriers (component, true);
    auto result = colour;

    if (carriers.instance != nullptr)
    {
        if (const auto index = toIndex (*carriers.instance))
        {
            // Shifts by the distance from the current accent to the target, so the accent lands on
            // the target hue in either theme and other colours keep their hue distance from it.
            // Amber's accent hue is about 0.103, so index 1 adds about 0.277 to reach 0.38.
            // Results outside 0..1 wrap round in the Colour constructor.
            const float hue = colour.getHue() + instanceHueOffsets[(size_t) *index] - accent.getHue();
            result = juce::Colour (hue, colour.getSaturation(), colour.getBrightness(), colour.getAlpha());
        }
    }

    // Dimming comes last because the blend with grey alters the hue that the rotation relies on.
    return isMuted (carriers.muted) ? dimmed (result) : result;
}

juce::Colour neutralColourFor (const juce::Component* component, juce::Colour colour)
{
    if (component == nullptr)
        return colour;

    return isMuted (findCarriers (component, false).muted) ? dimmed (colour) : colour;
}

juce::Font captionFont()
{
    return juce::Font (7.0f, juce::Font::plain);
}

void applyCaptionStyle (juce::Graphics& g, const juce::Component* component, bool active)
{
    g.setFont (captionFont());
    g.setColour (neutralColourFor (component, text.withAlpha (active ? 0.68f : 0.32f)));
}

void fillAndOutline (juce::Graphics& g, juce::Rectangle<float> area, bool fill, bool drawOutline,
                     juce::Colour outlineColour)
{
    if (fill)
    {
        g.setColour (background.withAlpha ((juce::uint8) 0xff));
        g.fillRoundedRectangle (area, 2.0f);
    }

    if (drawOutline)
    {
        g.setColour (outlineColour);
        // The inset is half the stroke, so the line's outer edge meets the area's edge; jmax keeps
        // areas under 0.5 from going negative.
        g.drawRoundedRectangle (area.getX() + 0.25f, area.getY() + 0.25f, juce::jmax (area.getWidth() - 0.5f, 0.0f),
                                juce::jmax (area.getHeight() - 0.5f, 0.0f), 2.0f, 0.5f);
    }
}
} // namespace nalvo::nalvoui
