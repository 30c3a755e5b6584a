#pragma once

#include <array>
#include <initializer_list>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace nalvo
{
class LiveCanvas;

/** The constants of the metal frame art. Plain record; one module-wide instance. */
struct MetalFrameStyle
{
    float depth = 1.5f;          // offset of the dark lip and height of the cap side faces
    float lineWidth = 0.8f;      // base width of the edge and bevel strokes
    float lightAngle = 45.0f;    // direction of every light gradient, degrees
    float baseBrightness = 0.8f; // factor on the brightness of the metal base colour
    float outerEdgeAlpha = 0.38f;
    float innerEdgeAlpha = 0.26f;
    float bevelAlpha = 0.16f;
    float shadowOpacity = 0.6f;
    int shadowRadius = 3; // at least 1 is used
    int shadowOffsetX = 1;
    int shadowOffsetY = 2;
    float accentMix = 0.14f;         // resolved accent mixed into the neutral base
    float whiteMix = 0.06f;          // white mixed in after that
    float recessAccentAlpha = 0.24f; // accent end of the recess outline
    float segmentGap = 3.2f;         // gap the material selector leaves between ring segments

    bool operator== (const MetalFrameStyle& other) const noexcept;
    bool operator!= (const MetalFrameStyle& other) const noexcept { return ! operator== (other); }
};

/** The paths of one frame, in the owning component's coordinates (non-zero winding). */
struct MetalFrameGeometry
{
    juce::Path outline;    // filled body
    juce::Path outerEdge;  // open stroke just inside the outer border
    juce::Path innerEdge;  // open stroke just inside the inner border
    juce::Path outerBevel;
    juce::Path innerBevel;
    juce::Path recess;                   // hollow shaded dark; may be empty
    std::vector<juce::Line<float>> caps; // radial end lines of an open ring segment, inner to outer

    bool operator== (const MetalFrameGeometry& other) const noexcept;
    bool operator!= (const MetalFrameGeometry& other) const noexcept { return ! operator== (other); }
};

/** A control's metal frame rendered once per key (area, physical scale, geometry, style and the
    resolved colours) and blitted on later paints. One per control, owned by it. */
struct MetalFrameCache
{
    juce::Image image;
    juce::Rectangle<int> area;
    MetalFrameGeometry geometry;
    MetalFrameStyle style;
    std::array<juce::Colour, 5> keyColours;
    float scale = 0.0f;

    /** Draws the frame for the component, redrawing the image first when the key changed.
        Does nothing while metal frames are off or the area is empty. */
    void draw (const juce::Component& component, juce::Graphics& g, juce::Rectangle<int> area,
               const MetalFrameGeometry& geometry);
};

/** Colours of a layer or effect glyph: the first pass and bright dots, the second pass, small dots. */
struct GlyphColours
{
    juce::Colour stroke, detail, dot;
};

namespace nalvoui
{
extern const MetalFrameStyle metalFrameStyle;

/** An annulus segment between two angles (radians clockwise from 12 o'clock); a full ring
    has no caps. */
MetalFrameGeometry makeRingSegmentFrame (juce::Point<float> centre, float innerRadius, float outerRadius,
                                         float startAngle, float endAngle, bool fullRing);

/** The lit, shadowed bevel art of a frame. Nothing while metal frames are off. */
void drawMetalFrame (const juce::Component* component, juce::Graphics& g, const MetalFrameGeometry& geometry);

/** The dark shading of a recess. Nothing while metal frames are off or the shape is empty. */
void drawMetalFrameShadow (const juce::Component* component, juce::Graphics& g, const juce::Path& shape);

/** The gradient every light-facing fill and stroke uses: colour1 toward the light (up-left at 45 degrees). */
juce::ColourGradient lightGradient (juce::Rectangle<float> area, float lightAngleDegrees, juce::Colour colour1,
                                    juce::Colour colour2);

/** The solo pulse 0..1 at a time of the high-resolution millisecond counter (period about 698 ms). */
float soloPulse (double milliseconds) noexcept;

struct StateGlowAlphas
{
    float glyph, rim, innerRing;
};

/** The strengths of a layer plate's glyph and rings for a playback state (3 solo, 1 and 2 dim). */
StateGlowAlphas stateGlowAlphas (int playbackState, bool hasMaterial, bool hovered, float pulse) noexcept;

/** The plate of one material layer: disc, halo, solo fill, rims and the layer's glyph (or the
    alert glyph while its material is missing). Keeps no state: a solo layer pulses only while
    its owner repaints it. Always draws. */
void drawStateGlow (const juce::Component* component, juce::Graphics& g, juce::Rectangle<float> area, int layerIndex,
                    int playbackState, bool hasMaterial, bool hovered, bool selected, bool dropTarget, bool missing);

/** Which parts of a plate drawStateGlow draws. A display that repaints a solo plate every
    frame keeps the parts below and above the pulse in cached layers and draws the pulse (solo
    fill, rims) in between with drawStateGlowPulse; for other states the rims are above it. */
enum class StateGlowParts
{
    all,
    belowPulse,
    abovePulse
};

/** The same plate at a given solo pulse (0..1). */
void drawStateGlow (const juce::Component* component, juce::Graphics& g, juce::Rectangle<float> area, int layerIndex,
                    int playbackState, bool hasMaterial, bool hovered, bool selected, bool dropTarget, bool missing,
                    float pulse, StateGlowParts parts = StateGlowParts::all);

/** The parts of a solo plate that follow the pulse, onto a canvas without the heap; nothing
    unless the state is solo. The plate is round: the area's width is its diameter. */
void drawStateGlowPulse (const juce::Component* component, LiveCanvas& canvas, juce::Rectangle<float> area,
                         int playbackState, bool hasMaterial, bool hovered, float pulse);

/** One of the six layer glyphs (index clamped to 0..5), fitted to the area. */
void drawLayerGlyph (juce::Graphics& g, int glyph, juce::Rectangle<float> area, const GlyphColours& colours);

/** The glyph artboard (74 units high, point (71, 66) on the centre) mapped onto an area. */
juce::AffineTransform glyphArtboardTransform (juce::Rectangle<float> area);

/** Glyph art on the artboard: rings first, then each stroke pass in order, then the dots.
    Widths, radii and coordinates in artboard units; strokes have curved joints and round
    caps. Shared by the layer and effect glyphs. */
struct GlyphRing
{
    float x, y, radius, width;
    juce::Colour colour;
};

struct GlyphPass
{
    const juce::Path& path;
    float width;
    juce::Colour colour;
};

struct GlyphDot
{
    float x, y, radius;
    juce::Colour colour;
};

void drawGlyphParts (juce::Graphics& g, juce::Rectangle<float> area, std::initializer_list<GlyphRing> rings,
                     std::initializer_list<GlyphPass> passes, std::initializer_list<GlyphDot> dots);

/** The alert mark (exclamation in a rounded hexagon) in its 24-unit box, as one filled path. */
const juce::Path& alertGlyphPath();
} // namespace nalvoui
} // namespace nalvo
