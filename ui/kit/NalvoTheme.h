#pragma once

#include <array>

#include <juce_gui_basics/juce_gui_basics.h>

/** The kit's module-wide colours, drawing switches and colour resolution.

    Five palette colours follow the theme; the rest are fixed. Every custom-drawn colour
    is resolved for the component being painted: `accentColourFor` rotates the hue to the
    instance colour and dims the colour while the discovery highlight mutes the component,
    `neutralColourFor` only dims. Message thread only; shared by every open editor. */
namespace nalvo::nalvoui
{
enum class ThemeId : int
{
    amber = 1,
    emerald = 2
};

/** The five colours a theme switch rewrites. */
struct ThemePalette
{
    juce::Colour accent, accentDim, neutralLight, modulation, accentBright;

    static ThemePalette amber() noexcept;
    static ThemePalette emerald() noexcept;
    /** Emerald for 2, amber for any other id. */
    static ThemePalette forTheme (ThemeId id) noexcept;
};

// Palette colours (amber at load).
extern juce::Colour accent;
extern juce::Colour accentDim;
extern juce::Colour neutralLight;
extern juce::Colour modulation;
extern juce::Colour accentBright;
/** `modulation` with each colour channel times 0.6896551, truncated; for inverted ranges. */
extern juce::Colour modulationDark;

// Fixed colours.
inline const juce::Colour background { 0xff0a0b0b };
inline const juce::Colour outline { 0xff3a3c3c };
inline const juce::Colour text { 0xffbebcb3 };
inline const juce::Colour textDim { 0xffb8b5ab };
inline const juce::Colour shadow { 0xff000000 };
inline const juce::Colour white { 0xffffffff };
inline const juce::Colour frameDark { 0xff1e2222 };

/** The grey that the discovery highlight blends muted colours toward. */
inline const juce::Colour discoveryMutedGrey { 0xff404542 };

/** The theme last applied. */
extern ThemeId currentTheme;

// Optional art, set by the editor from the user settings.
extern bool metalFramesEnabled;
extern bool cutoutFramesEnabled;
extern bool knobShadowsEnabled;

/** Component properties read by the resolvers: the instance colour index 0..7 (int) set on
    the editor, and the discovery-muted flag (bool) the highlight sets on any component. */
extern const juce::Identifier instanceColourProperty;   // "nalvoInstanceColour"
extern const juce::Identifier discoveryMutedProperty;   // "nalvoModulationDiscoveryMuted"

/** Target hue (0..1) of each instance colour. */
inline constexpr std::array<float, 8> instanceHueOffsets { 0.11f, 0.38f, 0.49f, 0.6f, 0.73f, 0.87f, 0.98f, 0.055f };

/** Sets `currentTheme`, the five palette colours and `modulationDark`. The caller repaints
    the editors and sends them a look-and-feel change. */
void applyThemePalette (ThemeId id);

/** `modulationDark` as derived from a modulation colour. */
juce::Colour darkenedModulation (juce::Colour modulationColour) noexcept;

/** Instance-colour rotation, then discovery dimming. A null component returns the colour. */
juce::Colour accentColourFor (const juce::Component* component, juce::Colour colour);

/** Discovery dimming only: for text and neutral greys, which keep their hue. */
juce::Colour neutralColourFor (const juce::Component* component, juce::Colour colour);

/** The small-label font: default typeface, 7 high, plain. */
juce::Font captionFont();

/** Caption font and the dimmable text colour at 0.68 alpha when active, 0.32 when not. */
void applyCaptionStyle (juce::Graphics& g, const juce::Component* component, bool active);

/** Rounded (corner 2) background fill and/or a 0.5 outline inset by 0.25. */
void fillAndOutline (juce::Graphics& g, juce::Rectangle<float> area, bool fill, bool outline,
                     juce::Colour outlineColour);
} // namespace nalvo::nalvoui
