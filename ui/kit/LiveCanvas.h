#pragma once

#include <vector>

#include <juce_graphics/juce_graphics.h>

namespace nalvo
{
/** An owned image at a component's physical pixel size, for displays that repaint at the
    display rate. Its own antialiased fills (convex polygons, circles) touch only its pixels,
    and draw() copies them straight into a software renderer's target, so a frame neither
    allocates nor resamples. JUCE's software renderer builds an edge table on the heap for every
    path fill and every image it draws; only solid-colour rectangle fills avoid the heap there.

    Coordinates are the component's own; the canvas applies its scale. Message thread only. */
class LiveCanvas
{
public:
    /** Sizes the pixels for a component of width x height drawn at `scale` physical pixels per
        unit. Allocates only when the size or scale changed, and then returns true (the canvas
        is cleared and any layer built for the old size must be rebuilt). */
    bool prepare (int width, int height, float scale);

    /** The physical pixel scale the paint of `g` draws at (1 when it is not scaled). */
    static float scaleOf (juce::Graphics& g) noexcept;

    /** Set when every pixel of the canvas is opaque: draw() then copies instead of blending. */
    bool opaque = false;

    juce::Image& getImage() noexcept { return image; }
    const juce::Image& getImage() const noexcept { return image; }
    float getScale() const noexcept { return scale; }
    bool isValid() const noexcept { return image.isValid(); }

    /** Notes which 16 x 16 tiles hold nothing but clear pixels, so draw() skips them; for a
        mostly clear layer, after drawing it. Drawing into the canvas again undoes it. */
    void findClearTiles();

    /** Draws a layer of the canvas's pixel size through `paintLayer (juce::Graphics&)`, in the
        component's coordinates. Allocates: for a layer that changes with the size, theme or an
        edit, not with a frame. */
    template <typename PaintLayer>
    void drawLayer (juce::Image& layer, PaintLayer&& paintLayer) const
    {
        if (layer.getBounds() != image.getBounds() || layer.getFormat() != juce::Image::ARGB)
            layer = juce::Image (juce::Image::ARGB, image.getWidth(), image.getHeight(), true, juce::SoftwareImageType());
        else
            layer.clear (layer.getBounds());

        juce::Graphics g (layer);
        g.addTransform (juce::AffineTransform::scale (scale));
        paintLayer (g);
    }

    /** Replaces the pixels under `area` (component coordinates; the whole canvas if omitted)
        with those of a layer of the canvas's pixel size. */
    void copyFrom (const juce::Image& layer) noexcept;
    void copyFrom (const juce::Image& layer, juce::Rectangle<int> area) noexcept;

    /** Blends the pixels of a layer of the canvas's pixel size under `area` (component
        coordinates) over the canvas's own. */
    void blendFrom (const juce::Image& layer, juce::Rectangle<int> area) noexcept;

    /** Makes every pixel under `area` (component coordinates) clear. */
    void clear (juce::Rectangle<int> area) noexcept;

    /** Blends a small ARGB image drawn at the canvas's scale with its top left at a pixel. */
    void blendImage (const juce::Image& picture, juce::Point<int> pixel) noexcept;

    /** Blends a rectangle with antialiased edges. */
    void fillRect (juce::Rectangle<float> area, juce::Colour colour) noexcept;
    /** Blends a convex polygon (at most 8 corners) with antialiased edges. */
    void fillConvex (const juce::Point<float>* corners, int count, juce::Colour colour) noexcept;
    /** Blends a rectangle with rounded corners (like Path::addRoundedRectangle). */
    void fillRoundedRect (juce::Rectangle<float> area, float corner, juce::Colour colour) noexcept;
    /** Blends a circle with antialiased edges. */
    void fillCircle (juce::Point<float> centre, float radius, juce::Colour colour) noexcept;
    /** Blends a ring between two radii (like a circle's outline stroked with the difference),
        as one shape; not inside another open shape. */
    void fillRing (juce::Point<float> centre, float innerRadius, float outerRadius, juce::Colour colour);
    /** A segment as thick as `width`, with square ends at the points (like Path::addLineSegment). */
    void fillLine (juce::Point<float> from, juce::Point<float> to, float width, juce::Colour colour) noexcept;

    /** Keeps the fills inside `area` (component coordinates) until resetClip() or prepare(). */
    void clipTo (juce::Rectangle<int> area) noexcept;
    void resetClip() noexcept;
    /** False where no fill inside `area` (component coordinates) could reach the clip. */
    bool mayTouch (juce::Rectangle<float> area) const noexcept;

    /** How the pieces of a shape combine in a pixel they share: overlapping pieces keep the
        larger coverage, adjoining ones (the sides of a frame) add up. */
    enum class Pieces { overlapping, adjoining };

    /** Starts a shape: until fillShape(), the fills add their coverage to it instead of
        blending, so an outline built of pieces blends once, as one path would. The first
        shape at a size allocates its coverage. */
    void beginShape (Pieces pieces = Pieces::overlapping);
    void fillShape (juce::Colour colour) noexcept;

    /** Draws the canvas with its top left at the origin of the paint of `g`, at full opacity.
        Into a software renderer whose clip is a list of rectangles and whose transform is a
        whole-pixel offset with the canvas's scale, the pixels are copied without the heap;
        any other context gets one drawImageTransformed. */
    void draw (juce::Graphics& g) const;

    /** The copy draw() makes without the heap: returns false, having drawn nothing, where the
        context is not such a software renderer. */
    bool copyInto (juce::Graphics& g) const;

    /** Blends a colour over the pixels of an ARGB picture under `area` (pixels), each weighted
        by the alpha of the same pixel of an ARGB mask, as PixelARGB::blend (colour, alpha). */
    static void blendThroughMask (const juce::Image::BitmapData& to, const juce::Image::BitmapData& mask, juce::Rectangle<int> area,
                                  juce::Colour colour) noexcept;

    /** Blends an ARGB picture drawn at `pixelScale` pixels per unit, its top left `pixelOffset`
        pixels right of and below the origin of `g`, straight into a software renderer's pixels,
        as drawImage would; returns false, having drawn nothing, where it cannot. */
    static bool blendPictureInto (juce::Graphics& g, const juce::Image& picture, float pixelScale, juce::Point<int> pixelOffset);

private:
    /** Adds the coverage of the sub-row spans that `spanAt` returns for rows top..bottom (in
        physical pixels) and blends each finished row. */
    template <typename SpanAt>
    void fillSpans (float top, float bottom, SpanAt&& spanAt, juce::Colour colour) noexcept;
    void blendRow (juce::PixelARGB* row, int left, int right, juce::PixelARGB colour) noexcept;
    void addSpan (float x0, float x1, float weight, int& left, int& right) noexcept;
    void addRowToShape (int row, int left, int right) noexcept;
    juce::Rectangle<int> pixelsUnder (juce::Rectangle<int> area) const noexcept;
    void takeFrom (const juce::Image& layer, juce::Rectangle<int> area, bool blend) noexcept;

    juce::Image image;
    float scale = 0.0f;
    int logicalWidth = 0, logicalHeight = 0;
    std::vector<float> rowCoverage;   // one row of coverage, 0..1, kept zero between fills
    juce::Rectangle<int> clip;   // of the fills, in pixels
    std::vector<float> shapeCoverage;   // per pixel, 0..1, kept zero outside an open shape
    juce::Rectangle<int> shapeBounds;
    bool shapeOpen = false;
    Pieces shapePieces = Pieces::overlapping;
    std::vector<juce::uint8> usedTiles;   // empty, or per tile: any pixel not clear
    int tilesAcross = 0;
};
} // namespace nalvo
