/*
 * Draws antialiased shapes into an ARGB image at physical resolution and transfers it to a
 * Graphics context, writing straight into a software renderer's pixels where possible. prepare
 * sizes the image and comes first; the fills then scale logical coordinates and gather per-column
 * coverage in rowCoverage, which is zeroed again as each row is used. Between beginShape and
 * fillShape the coverage collects in shapeCoverage instead, so several pieces blend as one.
 * Changing pixels here empties usedTiles, so findClearTiles belongs after the drawing and before
 * draw. When direct copying is refused, draw falls back to a scaled image draw.
 */
#include "ui/kit/LiveCanvas.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <limits>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace nalvo
{
namespace
{
using SoftwareState = juce::RenderingHelpers::SoftwareRendererSavedState;
using RectangleListClip = juce::RenderingHelpers::ClipRegions<SoftwareState>::RectangleListRegion;

/** Reaches the current state of a software renderer: its target image, clip and transform. */
struct SoftwareRendererAccess : juce::LowLevelGraphicsSoftwareRenderer
{
    // Naming the inherited stack through the derived class grants access to it, and the resulting
    // member pointer applies to the base renderer, so the object itself needs no cast. The
    // reference is to the renderer's live state, so it is only good while that state is current.
    static SoftwareState& stateOf (juce::LowLevelGraphicsSoftwareRenderer& renderer) noexcept
    {
        return *(renderer.*(&SoftwareRendererAccess::stack));
    }
};

// Sub-rows sampled per physical pixel row; each one's span is covered exactly across.
constexpr int subRows = 16;

// Allows for float error in a transform: 12.004 counts as a whole pixel, 12.02 does not.
bool isWhole (float v) noexcept { return std::abs (v - std::round (v)) < 0.01f; }

constexpr int tileSize = 16;

// PixelRGB keeps its blue, green and red where PixelARGB does, so opaque pixels go into a
// target of 4-byte pixels with memcpy (the fourth byte of a padded RGB target is unused).
constexpr bool sameOrder = (int) juce::PixelRGB::indexR == (int) juce::PixelARGB::indexR
                        && (int) juce::PixelRGB::indexG == (int) juce::PixelARGB::indexG
                        && (int) juce::PixelRGB::indexB == (int) juce::PixelARGB::indexB;

/** Copies a run of opaque canvas pixels into the target's. */
template <typename DestPixel>
void copySpan (const juce::PixelARGB* s, juce::uint8* d, int count, int pixelStride) noexcept
{
    // Both conditions matter: the channels must sit at the same bytes and each target pixel must
    // take four bytes. A tightly packed RGB target has a stride of 3, so it goes through the loop,
    // where set converts pixel by pixel.
    if (sameOrder && pixelStride == (int) sizeof (juce::PixelARGB))
    {
        std::memcpy (d, s, (size_t) count * sizeof (juce::PixelARGB));
        return;
    }

    for (int i = 0; i < count; ++i)
        reinterpret_cast<DestPixel*> (d + (size_t) i * (size_t) pixelStride)->set (s[i]);
}

#if defined(__SSE2__)
/** Blends four canvas pixels over four ARGB ones as PixelARGB::blend does, channel by channel:
    c + (d * (256 - alpha) >> 8), saturated; a clear pixel leaves its target as it was. */
inline __m128i blendFour (__m128i src, __m128i dst) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_and_si128 (src, _mm_set1_epi32 ((int) 0xff000000u));
    const __m128i full = _mm_set1_epi16 (256);

    const auto under = [&] (__m128i s16, __m128i d16)
    {
        // Each pixel's alpha (its fourth 16-bit lane) into all four of its lanes.
        const __m128i a16 = _mm_shufflehi_epi16 (_mm_shufflelo_epi16 (s16, _MM_SHUFFLE (3, 3, 3, 3)), _MM_SHUFFLE (3, 3, 3, 3));
        // The largest product is 255 * 256 = 65280, which fits an unsigned 16-bit lane, so the low
        // half is the whole product and the shift has to be the logical one. A premultiplied
        // channel of 100 at alpha 128 over 200 gives 100 + (200 * 128 >> 8) = 200.
        return _mm_srli_epi16 (_mm_mullo_epi16 (d16, _mm_sub_epi16 (full, a16)), 8);
    };

    const __m128i lo = under (_mm_unpacklo_epi8 (src, zero), _mm_unpacklo_epi8 (dst, zero));
    const __m128i hi = under (_mm_unpackhi_epi8 (src, zero), _mm_unpackhi_epi8 (dst, zero));
    const __m128i blended = _mm_adds_epu8 (src, _mm_packus_epi16 (lo, hi));
    // Selects the target for pixels of alpha 0, whatever their colour bytes hold. fillRect and
    // blendThroughMask rely on this to write back groups of four in which some lanes must not
    // change.
    const __m128i clear = _mm_cmpeq_epi32 (alpha, zero);
    return _mm_or_si128 (_mm_and_si128 (clear, dst), _mm_andnot_si128 (clear, blended));
}

/** Blends a run into ARGB pixels four at a time; returns how many it did. */
inline int blendSpanFour (const juce::PixelARGB* s, juce::uint8* d, int count) noexcept
{
    const __m128i alphaMask = _mm_set1_epi32 ((int) 0xff000000u);
    int x = 0;

    for (; x + 4 <= count; x += 4)
    {
        const __m128i src = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (s + x));
        const __m128i alpha = _mm_and_si128 (src, alphaMask);
        auto* to = reinterpret_cast<__m128i*> (d + (size_t) x * sizeof (juce::PixelARGB));

        // All sixteen byte flags set means all four alphas are 0, so the target is neither read
        // nor written.
        if (_mm_movemask_epi8 (_mm_cmpeq_epi32 (alpha, _mm_setzero_si128())) == 0xffff)
            continue;

        // Four opaque pixels replace the target outright; the blend and the load of the target are
        // needed only for mixed or translucent groups.
        if (_mm_movemask_epi8 (_mm_cmpeq_epi32 (alpha, alphaMask)) == 0xffff)
            _mm_storeu_si128 (to, src);
        else
            _mm_storeu_si128 (to, blendFour (src, _mm_loadu_si128 (to)));
    }

    // A multiple of four: for a run of ten this returns 8, and the loop in blendSpan handles the
    // last two.
    return x;
}
#endif

/** Blends a run of canvas pixels over the target's: eight at a time, clear ones are skipped
    and opaque ones copied. */
template <typename DestPixel>
void blendSpan (const juce::PixelARGB* s, juce::uint8* d, int count, int pixelStride) noexcept
{
    int x = 0;

#if defined(__SSE2__)
    // The vector route writes ARGB pixels only, so other targets start the loop below at 0. The
    // stride is checked as well, because four pixels are loaded and stored as one block of 16
    // bytes.
    if constexpr (std::is_same_v<DestPixel, juce::PixelARGB>)
        if (pixelStride == (int) sizeof (juce::PixelARGB))
            x = blendSpanFour (s, d, count);
#endif

    while (x < count)
    {
        const int n = juce::jmin (8, count - x);
        // The OR of the alphas is 0 only if the whole group is clear, and the AND stays 0xff only
        // if the whole group is opaque. One pass over the alphas thus picks between skipping,
        // copying and going pixel by pixel.
        juce::uint32 any = 0, all = 0xff;

        for (int i = 0; i < n; ++i)
        {
            const auto alpha = (juce::uint32) s[x + i].getAlpha();
            any |= alpha;
            all &= alpha;
        }

        if (all == 0xff)
        {
            copySpan<DestPixel> (s + x, d + (size_t) x * (size_t) pixelStride, n, pixelStride);
        }
        else if (any != 0)
        {
            for (int i = x; i < x + n; ++i)
            {
                const auto alpha = s[i].getAlpha();

                if (alpha == 0)
                    continue;

                auto& pixel = *reinterpret_cast<DestPixel*> (d + (size_t) i * (size_t) pixelStride);

                if (alpha == 255)
                    pixel.set (s[i]);
                else
                    pixel.blend (s[i]);
            }
        }

        x += n;
    }
}

/** Copies or blends `area` (target pixels) of the canvas placed at `origin`; `usedTiles`, when
    not empty, marks the canvas's tiles that hold any pixel that is not clear. */
template <typename DestPixel>
void copyRows (const juce::Image::BitmapData& src, juce::Image::BitmapData& dst, juce::Rectangle<int> area,
               juce::Point<int> origin, bool opaque, const std::vector<juce::uint8>& usedTiles, int tilesAcross) noexcept
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
    {
        // Target pixel minus origin gives the canvas pixel: with the origin at 30, target column
        // 35 reads canvas column 5. The caller has to pass an area that lies inside both images,
        // since nothing is clipped here.
        const int sx = area.getX() - origin.x, sy = y - origin.y;
        auto* s = reinterpret_cast<const juce::PixelARGB*> (src.getPixelPointer (sx, sy));
        auto* d = dst.getPixelPointer (area.getX(), y);

        if (opaque)
        {
            copySpan<DestPixel> (s, d, area.getWidth(), dst.pixelStride);
            continue;
        }

        // An empty map means the clear tiles are not known, not that there are none in use, so the
        // full width has to be blended.
        if (usedTiles.empty())
        {
            blendSpan<DestPixel> (s, d, area.getWidth(), dst.pixelStride);
            continue;
        }

        const auto* tiles = usedTiles.data() + (size_t) (sy / tileSize) * (size_t) tilesAcross;

        for (int x = 0; x < area.getWidth();)
        {
            const int tile = (sx + x) / tileSize;
            // Stops at the next tile border. Starting at canvas column 10, the first piece is at
            // most 6 pixels and the following ones at most 16, so each piece belongs to exactly
            // one tile.
            const int count = juce::jmin (area.getWidth() - x, (tile + 1) * tileSize - (sx + x));

            if (tiles[tile] != 0)
                blendSpan<DestPixel> (s + x, d + (size_t) x * (size_t) dst.pixelStride, count, dst.pixelStride);

            x += count;
        }
    }
}
} // namespace

bool LiveCanvas::prepare (int width, int height, float newScale)
{
    const int pw = juce::jmax (1, juce::roundToInt ((float) width * newScale));
    const int ph = juce::jmax (1, juce::roundToInt ((float) height * newScale));

    // With the same logical size and scale the drawn pixels, the clip and the tile map are kept,
    // and false says so. True means the image is new and clear, so the caller has everything to
    // draw again.
    if (image.isValid() && newScale == scale && width == logicalWidth && height == logicalHeight)
        return false;

    image = juce::Image (juce::Image::ARGB, pw, ph, true, juce::SoftwareImageType());
    scale = newScale;
    logicalWidth = width;
    logicalHeight = height;
    // The fills expect this buffer to be zero when a row starts and set it back to zero when the
    // row is used. A code path that adds spans without using them would leak coverage into the
    // next row.
    rowCoverage.assign ((size_t) pw + 1, 0.0f);
    usedTiles.clear();
    clip = image.getBounds();
    return true;
}

void LiveCanvas::findClearTiles()
{
    // Rounds up so a partial tile at the edge gets its own entry: 100 pixels need (100 + 15) / 16
    // = 7 tiles. Pixel (35, 20) then marks entry 1 * 7 + 2 = 9.
    tilesAcross = (image.getWidth() + tileSize - 1) / tileSize;
    const int tilesDown = (image.getHeight() + tileSize - 1) / tileSize;
    usedTiles.assign ((size_t) tilesAcross * (size_t) tilesDown, 0);
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);

    for (int y = 0; y < image.getHeight(); ++y)
    {
        const auto* row = reinterpret_cast<const juce::PixelARGB*> (pixels.getLinePointer (y));

        for (int x = 0; x < image.getWidth(); ++x)
            if (row[x].getAlpha() != 0)
                usedTiles[(size_t) (y / tileSize) * (size_t) tilesAcross + (size_t) (x / tileSize)] = 1;
    }
}

float LiveCanvas::scaleOf (juce::Graphics& g) noexcept
{
    const float s = g.getInternalContext().getPhysicalPixelScaleFactor();
    // Callers divide and multiply by the scale, so a zero, negative or non-finite factor from the
    // context is replaced by 1.
    return s > 0.0f && std::isfinite (s) ? s : 1.0f;
}

void LiveCanvas::copyFrom (const juce::Image& layer) noexcept
{
    copyFrom (layer, { 0, 0, logicalWidth, logicalHeight });
}

void LiveCanvas::copyFrom (const juce::Image& layer, juce::Rectangle<int> area) noexcept
{
    takeFrom (layer, area, false);
}

// Shared by copyFrom and blendFrom. The area is in logical units and widened by pixelsUnder; the
// clip set with clipTo plays no part here, only the image bounds do.
void LiveCanvas::takeFrom (const juce::Image& layer, juce::Rectangle<int> area, bool blend) noexcept
{
    // Source and target are addressed with the same coordinates, so the layer must have this
    // image's pixel size and format. A layer that does not match leaves the canvas as it was, with
    // no report to the caller.
    if (! image.isValid() || layer.getBounds() != image.getBounds() || layer.getFormat() != juce::Image::ARGB)
        return;

    const auto pixels = pixelsUnder (area);

    if (pixels.isEmpty())
        return;

    usedTiles.clear();
    const juce::Image::BitmapData src (layer, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData dst (image, juce::Image::BitmapData::readWrite);

    for (int y = pixels.getY(); y < pixels.getBottom(); ++y)
    {
        const auto* from = reinterpret_cast<const juce::PixelARGB*> (src.getPixelPointer (pixels.getX(), y));
        auto* to = dst.getPixelPointer (pixels.getX(), y);

        if (blend)
            blendSpan<juce::PixelARGB> (from, to, pixels.getWidth(), dst.pixelStride);
        else
            std::memcpy (to, from, (size_t) pixels.getWidth() * sizeof (juce::PixelARGB));
    }
}

void LiveCanvas::clipTo (juce::Rectangle<int> area) noexcept
{
    // The new clip replaces the previous one instead of narrowing it, and it rounds outwards: at
    // scale 1.5 an area from 1 to 4 covers 1.5 to 6 and clips to pixels 1 up to 6. It limits the
    // fills, and stays until it is replaced, reset, or prepare makes a new image.
    clip = (area.toFloat() * scale).getSmallestIntegerContainer().getIntersection (image.getBounds());
}

void LiveCanvas::resetClip() noexcept
{
    clip = image.getBounds();
}

bool LiveCanvas::mayTouch (juce::Rectangle<float> area) const noexcept
{
    // Errs towards true: the extra pixel on each side means a shape that just misses the clip may
    // still be reported, but one whose soft edge reaches into it is not lost.
    return clip.intersects ((area * scale).getSmallestIntegerContainer().expanded (1));
}

juce::Rectangle<int> LiveCanvas::pixelsUnder (juce::Rectangle<int> area) const noexcept
{
    // Rounds outwards and adds a pixel on each side so that antialiased edges are included. At
    // scale 1.5 the area { 10, 0, 10, 10 } becomes { 15, 0, 15, 15 }, then { 14, 0, 17, 16 } once
    // the row above the image is cut off.
    return (area.toFloat() * scale).getSmallestIntegerContainer().expanded (1).getIntersection (image.getBounds());
}

void LiveCanvas::blendFrom (const juce::Image& layer, juce::Rectangle<int> area) noexcept
{
    takeFrom (layer, area, true);
}

void LiveCanvas::clear (juce::Rectangle<int> area) noexcept
{
    const auto pixels = pixelsUnder (area);

    if (pixels.isEmpty())
        return;

    usedTiles.clear();
    juce::Image::BitmapData dst (image, juce::Image::BitmapData::readWrite);

    // Zero bytes are transparent black in premultiplied ARGB, so memset is enough. The clip is not
    // consulted.
    for (int y = pixels.getY(); y < pixels.getBottom(); ++y)
        std::memset (dst.getPixelPointer (pixels.getX(), y), 0, (size_t) pixels.getWidth() * sizeof (juce::PixelARGB));
}

void LiveCanvas::blendImage (const juce::Image& picture, juce::Point<int> pixel) noexcept
{
    if (! image.isValid() || ! picture.isValid() || picture.getFormat() != juce::Image::ARGB)
        return;

    // The position is in physical pixels, unlike the logical areas elsewhere. A picture placed at
    // x = -5 is cut to start at 0, and the subtraction below then reads it from its column 5.
    const auto area = juce::Rectangle<int> (pixel.x, pixel.y, picture.getWidth(), picture.getHeight()).getIntersection (image.getBounds());

    if (area.isEmpty())
        return;

    usedTiles.clear();
    const juce::Image::BitmapData src (picture, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData dst (image, juce::Image::BitmapData::readWrite);

    for (int y = area.getY(); y < area.getBottom(); ++y)
        blendSpan<juce::PixelARGB> (reinterpret_cast<const juce::PixelARGB*> (src.getPixelPointer (area.getX() - pixel.x, y - pixel.y)),
                                    dst.getPixelPointer (area.getX(), y), area.getWidth(), dst.pixelStride);
}

//==============================================================================
void LiveCanvas::addSpan (float x0, float x1, float weight, int& left, int& right) noexcept
{
    // Adds one horizontal span to rowCoverage, weighted by the share of the row's height it stands
    // for, and widens left and right to the columns touched. A span from 2.25 to 5.5 gives column
    // 2 0.75 of the weight, columns 3 and 4 all of it and column 5 half.
    x0 = juce::jmax ((float) clip.getX(), x0);
    x1 = juce::jmin ((float) clip.getRight(), x1);

    if (! (x1 > x0))
        return;

    // A span that ends on the clip's right edge would otherwise index the column after it. With
    // the edge at 100, i1 becomes 99 and that column receives its full share, 100 - 99 = 1.
    const int i0 = (int) x0, i1 = juce::jmin (clip.getRight() - 1, (int) x1);
    left = juce::jmin (left, i0);
    right = juce::jmax (right, i1);

    if (i0 == i1)
    {
        rowCoverage[(size_t) i0] += (x1 - x0) * weight;
        return;
    }

    rowCoverage[(size_t) i0] += ((float) (i0 + 1) - x0) * weight;

    for (int i = i0 + 1; i < i1; ++i)
        rowCoverage[(size_t) i] += weight;

    rowCoverage[(size_t) i1] += (x1 - (float) i1) * weight;
}

void LiveCanvas::fillRect (juce::Rectangle<float> area, juce::Colour colour) noexcept
{
    const auto r = area * scale;

    // A transparent colour ends the call only outside a shape: while one is open, just the
    // coverage is collected and the colour comes later from fillShape.
    if (! image.isValid() || (colour.getAlpha() == 0 && ! shapeOpen) || r.isEmpty() || ! std::isfinite (r.getX())
        || ! std::isfinite (r.getY()))
        return;

    // The last row is the one holding the bottom edge: a rectangle from 2.5 to 5 covers rows 2 to
    // 4, and row 2 gets a height of 0.5. Cutting to the clip here keeps every row index inside the
    // image.
    const int firstRow = juce::jmax (clip.getY(), (int) std::floor (r.getY()));
    const int lastRow = juce::jmin (clip.getBottom() - 1, (int) std::ceil (r.getBottom()) - 1);
    const float x0 = juce::jmax ((float) clip.getX(), r.getX()), x1 = juce::jmin ((float) clip.getRight(), r.getRight());

    if (! (x1 > x0) || lastRow < firstRow)
        return;

    usedTiles.clear();
    const auto pixel = colour.getPixelARGB();
    juce::Image::BitmapData dst (image, juce::Image::BitmapData::readWrite);

    const int i0 = (int) x0, i1 = juce::jmin (clip.getRight() - 1, (int) x1);
    // The columns' shares of the width are the same in every row.
    const float leftShare = i0 == i1 ? x1 - x0 : (float) (i0 + 1) - x0;
    const float rightShare = i0 == i1 ? 0.0f : x1 - (float) i1;
    const auto levelOf = [] (float coverage) { return juce::jmin (255, (int) (coverage * 255.0f + 0.5f)); };
    // The colour at a level, as PixelARGB::blend (colour, level) scales it before blending.
    const auto colourAt = [&pixel] (int level)
    {
        if (level >= 255)
            return pixel;

        const auto l = (juce::uint32) juce::jmax (0, level);
        const auto scaled = [l] (juce::uint8 c) { return (juce::uint8) ((l * c) >> 8); };
        return juce::PixelARGB (scaled (pixel.getAlpha()), scaled (pixel.getRed()), scaled (pixel.getGreen()), scaled (pixel.getBlue()));
    };
    // The rows between the first and the last share one height, so their columns' colours are
    // worked out once.
    float levelsHeight = -1.0f;
    std::array<juce::PixelARGB, 3> colours {};
#if defined(__SSE2__)
    // A narrow rectangle (a grain mark) blends each row's few pixels as one group of four.
    const int columns = i1 - i0 + 1;
    // Four pixels are read and written back even when fewer columns are covered, so all four must
    // lie inside the image row. Near the right border the per-pixel route is used instead.
    const bool inFours = columns <= 4 && i0 + 4 <= image.getWidth() && dst.pixelStride == (int) sizeof (juce::PixelARGB);
    __m128i four = _mm_setzero_si128();
#endif

    for (int row = firstRow; row <= lastRow; ++row)
    {
        // Each row is covered by the share of its height inside the rectangle.
        const float height = juce::jmin (r.getBottom(), (float) row + 1.0f) - juce::jmax (r.getY(), (float) row);

        if (shapeOpen)
        {
            // This is an empty range, which addSpan widens; right stays below left if the span
            // falls outside the clip.
            int left = image.getWidth(), right = -1;
            addSpan (r.getX(), r.getRight(), height, left, right);

            if (right >= left)
                addRowToShape (row, left, right);

            continue;
        }

        if (height != levelsHeight)
        {
            levelsHeight = height;
            colours[0] = colourAt (levelOf (leftShare * height));
            colours[1] = colourAt (levelOf (height));
            colours[2] = colourAt (levelOf (rightShare * height));

#if defined(__SSE2__)
            if (inFours)
            {
                // Left, middle and right columns; lanes past the right one stay clear.
                std::array<juce::uint32, 4> lanes {};

                for (int i = 0; i < columns; ++i)
                    lanes[(size_t) i] = colours[i == 0 ? 0 : (i0 + i == i1 ? 2 : 1)].getNativeARGB();

                four = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (lanes.data()));
            }
#endif
        }

        auto* line = reinterpret_cast<juce::PixelARGB*> (dst.getLinePointer (row));

#if defined(__SSE2__)
        if (inFours)
        {
            auto* at = reinterpret_cast<__m128i*> (line + i0);
            // The unused lanes have alpha 0, so blendFour writes those pixels back unchanged, even
            // where they lie beyond the clip.
            _mm_storeu_si128 (at, blendFour (four, _mm_loadu_si128 (at)));
            continue;
        }
#endif

        // A colour scaled to nothing leaves its pixel as it is.
        line[i0].blend (colours[0]);

        for (int i = i0 + 1; i < i1; ++i)
            line[i].blend (colours[1]);

        // When both edges fall in one column, its whole width is already in leftShare and there is
        // no right column to blend.
        if (i1 > i0)
            line[i1].blend (colours[2]);
    }
}

void LiveCanvas::blendRow (juce::PixelARGB* row, int left, int right, juce::PixelARGB colour) noexcept
{
    for (int x = left; x <= right; ++x)
    {
        // Rounds coverage to 0..255: one half becomes 128. The cap absorbs sums that end slightly
        // above 1.
        const int level = juce::jmin (255, (int) (rowCoverage[(size_t) x] * 255.0f + 0.5f));
        rowCoverage[(size_t) x] = 0.0f;

        // Full coverage takes the plain blend, because scaling by 255 and shifting by 8 would turn
        // an opaque 255 into 254 and let the background show through.
        if (level >= 255)
            row[x].blend (colour);
        else if (level > 0)
            row[x].blend (colour, (juce::uint32) level);
    }
}

template <typename SpanAt>
void LiveCanvas::fillSpans (float top, float bottom, SpanAt&& spanAt, juce::Colour colour) noexcept
{
    // spanAt works in physical pixels and reports one span per height, or false for none. A shape
    // with two separate spans at one height therefore needs several calls, as in fillRing.
    if (! image.isValid() || (colour.getAlpha() == 0 && ! shapeOpen) || ! (bottom > top))
        return;

    const int width = image.getWidth();
    const int firstRow = juce::jmax (clip.getY(), (int) std::floor (top));
    const int lastRow = juce::jmin (clip.getBottom() - 1, (int) std::ceil (bottom) - 1);

    // A fill above or below the clip changes nothing (a display's many small marks mostly are).
    if (firstRow > lastRow)
        return;

    usedTiles.clear();
    const auto pixel = colour.getPixelARGB();
    juce::Image::BitmapData dst (image, juce::Image::BitmapData::readWrite);
    constexpr float weight = 1.0f / (float) subRows;

    for (int row = firstRow; row <= lastRow; ++row)
    {
        int left = width, right = -1;

        for (int s = 0; s < subRows; ++s)
        {
            float x0 = 0.0f, x1 = 0.0f;

            // Samples lie at the middle of each sub-row: row + 1/32, row + 3/32 and so on up to
            // row + 31/32. Sixteen full spans of weight 1/16 add up to exactly 1.
            if (! spanAt ((float) row + ((float) s + 0.5f) * weight, x0, x1))
                continue;

            addSpan (x0, x1, weight, left, right);
        }

        if (right < left)
            continue;

        if (shapeOpen)
            addRowToShape (row, left, right);
        else
            blendRow (reinterpret_cast<juce::PixelARGB*> (dst.getLinePointer (row)), left, right, pixel);
    }
}

void LiveCanvas::addRowToShape (int row, int left, int right) noexcept
{
    auto* shape = shapeCoverage.data() + (size_t) row * (size_t) image.getWidth();

    for (int x = left; x <= right; ++x)
    {
        // Where two pieces each cover half a pixel, overlapping keeps 0.5, taking them to cover
        // the same half, while adjoining adds them to 1, as for pieces that share an edge.
        shape[x] = shapePieces == Pieces::overlapping ? juce::jmax (shape[x], rowCoverage[(size_t) x])
                                                      : juce::jmin (1.0f, shape[x] + rowCoverage[(size_t) x]);
        rowCoverage[(size_t) x] = 0.0f;
    }

    // The bounds take in each row touched, so fillShape visits and clears just that part of the
    // buffer.
    shapeBounds = shapeBounds.isEmpty() ? juce::Rectangle<int> (left, row, right - left + 1, 1)
                                        : shapeBounds.getUnion ({ left, row, right - left + 1, 1 });
}

void LiveCanvas::beginShape (Pieces pieces)
{
    shapePieces = pieces;
    const auto size = (size_t) image.getWidth() * (size_t) image.getHeight();

    // A buffer of the right size is reused without clearing, because fillShape zeroes the cells it
    // visits. That is why each beginShape needs its fillShape before the next one.
    if (shapeCoverage.size() != size)
        shapeCoverage.assign (size, 0.0f);

    shapeBounds = {};
    // From here on the fills add coverage and leave the image alone; without a valid image they
    // are left to their own early exits.
    shapeOpen = image.isValid();
}

void LiveCanvas::fillShape (juce::Colour colour) noexcept
{
    if (! shapeOpen)
        return;

    // Closing the shape first returns later fills to drawing directly. The collected coverage is
    // blended once, so a translucent colour does not darken where pieces overlap, and it was
    // already clipped as the pieces were added.
    shapeOpen = false;
    usedTiles.clear();
    const auto pixel = colour.getPixelARGB();
    juce::Image::BitmapData dst (image, juce::Image::BitmapData::readWrite);

    for (int row = shapeBounds.getY(); row < shapeBounds.getBottom(); ++row)
    {
        auto* shape = shapeCoverage.data() + (size_t) row * (size_t) image.getWidth();
        auto* pixels = reinterpret_cast<juce::PixelARGB*> (dst.getLinePointer (row));

        for (int x = shapeBounds.getX(); x < shapeBounds.getRight(); ++x)
        {
            const int level = juce::jmin (255, (int) (shape[x] * 255.0f + 0.5f));
            shape[x] = 0.0f;

            if (level >= 255)
                pixels[x].blend (pixel);
            else if (level > 0)
                pixels[x].blend (pixel, (juce::uint32) level);
        }
    }
}

void LiveCanvas::fillConvex (const juce::Point<float>* corners, int count, juce::Colour colour) noexcept
{
    constexpr int maxCorners = 8;

    // Corners go into a fixed array, so the limit avoids allocating. Other counts draw nothing.
    if (count < 3 || count > maxCorners)
        return;

    std::array<juce::Point<float>, maxCorners> p {};
    float top = std::numeric_limits<float>::max(), bottom = std::numeric_limits<float>::lowest();

    for (int i = 0; i < count; ++i)
    {
        p[(size_t) i] = corners[i] * scale;
        top = juce::jmin (top, p[(size_t) i].y);
        bottom = juce::jmax (bottom, p[(size_t) i].y);
    }

    if (! (std::isfinite (top) && std::isfinite (bottom)))
        return;

    fillSpans (top, bottom, [&p, count] (float y, float& x0, float& x1)
    {
        bool any = false;

        for (int i = 0; i < count; ++i)
        {
            const auto a = p[(size_t) i], b = p[(size_t) ((i + 1) % count)];

            // Skips edges that do not cross this height. Since y < a.y is tested the same way at
            // both ends, a corner exactly at y is counted consistently, and a horizontal edge is
            // always skipped, which keeps the division below from having a zero divisor.
            if ((y < a.y) == (y < b.y))
                continue;

            // An edge from (0, 0) to (10, 20) crosses y = 5 at 0 + 5 * 10 / 20 = 2.5. The
            // outermost crossings bound the span, which is right for a convex outline; a concave
            // one would have its hollows filled.
            const float x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
            x0 = any ? juce::jmin (x0, x) : x;
            x1 = any ? juce::jmax (x1, x) : x;
            any = true;
        }

        return any;
    }, colour);
}

void LiveCanvas::fillCircle (juce::Point<float> centre, float radius, juce::Colour colour) noexcept
{
    const auto c = centre * scale;
    const float r = radius * scale;

    if (! (r > 0.0f) || ! std::isfinite (c.x) || ! std::isfinite (c.y))
        return;

    fillSpans (c.y - r, c.y + r, [c, r] (float y, float& x0, float& x1)
    {
        // Half the chord at this height: with a radius of 5, a sample 3 from the centre gives 25 -
        // 9 = 16 and a half width of 4. Samples beyond the circle give no span.
        const float dy = y - c.y, d = r * r - dy * dy;

        if (d <= 0.0f)
            return false;

        const float half = std::sqrt (d);
        x0 = c.x - half;
        x1 = c.x + half;
        return true;
    }, colour);
}

void LiveCanvas::fillRing (juce::Point<float> centre, float innerRadius, float outerRadius, juce::Colour colour)
{
    const auto c = centre * scale;
    const float inner = juce::jmax (0.0f, innerRadius) * scale, outer = outerRadius * scale;

    // The ring uses the shape buffer for itself, so it draws nothing while a caller's shape is
    // open.
    if (! (outer > inner) || shapeOpen || ! std::isfinite (c.x) || ! std::isfinite (c.y))
        return;

    // The halves left and right of the centre meet in one column: their coverage adds up there.
    beginShape (Pieces::adjoining);

    for (const float side : { -1.0f, 1.0f })
        fillSpans (c.y - outer, c.y + outer, [c, inner, outer, side] (float y, float& x0, float& x1)
        {
            const float dy = y - c.y, o = outer * outer - dy * dy;

            if (o <= 0.0f)
                return false;

            const float i = inner * inner - dy * dy;
            // With radii 3 and 5, a sample at the centre's height gives spans 3 to 5 on each side.
            // At a distance of 4 the hole is passed, near is 0 and far is 3, so the two halves
            // touch at the centre.
            const float near = i > 0.0f ? std::sqrt (i) : 0.0f, far = std::sqrt (o);
            x0 = side < 0.0f ? c.x - far : c.x + near;
            x1 = side < 0.0f ? c.x - near : c.x + far;
            return x1 > x0;
        }, colour);

    fillShape (colour);
}

void LiveCanvas::fillRoundedRect (juce::Rectangle<float> area, float corner, juce::Colour colour) noexcept
{
    const auto r = area * scale;
    // A corner larger than half the shorter side would make opposite corners overlap, so it is
    // capped there, which gives fully round ends.
    const float c = juce::jmin (corner * scale, r.getWidth() * 0.5f, r.getHeight() * 0.5f);

    if (r.isEmpty() || ! std::isfinite (r.getX()) || ! std::isfinite (r.getY()))
        return;

    fillSpans (r.getY(), r.getBottom(), [r, c] (float y, float& x0, float& x1)
    {
        // The first and last pixel rows are sampled over their full height, so some samples can
        // fall outside the rectangle.
        if (y < r.getY() || y >= r.getBottom())
            return false;

        // Inside a corner's height the edge follows the corner's circle.
        const float into = juce::jmax (0.0f, juce::jmax (r.getY() + c - y, y - (r.getBottom() - c)));
        // With a corner of 10, a sample 4 below the top is 6 into the corner's height, so each
        // side moves in by 10 - sqrt(100 - 36) = 2.
        const float inset = into > 0.0f ? c - std::sqrt (juce::jmax (0.0f, c * c - into * into)) : 0.0f;
        x0 = r.getX() + inset;
        x1 = r.getRight() - inset;
        return x1 > x0;
    }, colour);
}

void LiveCanvas::fillLine (juce::Point<float> from, juce::Point<float> to, float width, juce::Colour colour) noexcept
{
    const auto delta = to - from;
    const float length = delta.getDistanceFromOrigin();

    // The length is a divisor below, so a line whose ends coincide draws nothing.
    if (! (length > 0.0f) || ! (width > 0.0f))
        return;

    // Perpendicular to the line and half its width long: from (0, 0) to (10, 0) at width 2 it is
    // (0, 1). The four corners form a rectangle that ends flat at the two points, and fillConvex
    // applies the scale.
    const auto side = juce::Point<float> (-delta.y, delta.x) * (0.5f * width / length);
    const std::array<juce::Point<float>, 4> corners { from + side, to + side, to - side, from - side };
    fillConvex (corners.data(), 4, colour);
}

//==============================================================================
void LiveCanvas::draw (juce::Graphics& g) const
{
    if (! image.isValid() || copyInto (g))
        return;

    // Image drawing is weighted by the alpha of the current colour, so the fallback sets it to
    // full. The inverse scale then brings physical pixels back to logical units.
    g.setOpacity (1.0f);
    g.drawImageTransformed (image, juce::AffineTransform::scale (1.0f / scale));
}

namespace
{
/** Copies or blends `picture` (drawn at `scale` pixels per unit) with its top left `offset`
    pixels from the origin of `g` into a software renderer's pixels; false where the renderer's
    clip or transform ask for another renderer. */
bool copyPictureInto (juce::Graphics& g, const juce::Image& picture, float scale, juce::Point<int> offset, bool opaque,
                      const std::vector<juce::uint8>& usedTiles, int tilesAcross, bool atColourAlpha)
{
    if (! picture.isValid() || picture.getFormat() != juce::Image::ARGB)
        return false;

    auto* renderer = dynamic_cast<juce::LowLevelGraphicsSoftwareRenderer*> (&g.getInternalContext());

    if (renderer == nullptr)
        return false;

    auto& state = SoftwareRendererAccess::stateOf (*renderer);

    if (state.clip == nullptr)
        return true;   // nothing is visible

    // drawImage weights an image by the alpha of the colour last set.
    if (atColourAlpha && state.fillType.colour.getAlpha() != 255)
        return false;

    // Rows can be copied only where the clip is made of whole rectangles. Another kind of clip may
    // cover pixels partly, which the renderer has to work out itself.
    const auto* regions = dynamic_cast<const RectangleListClip*> (state.clip.get());

    if (regions == nullptr)
        return false;

    // Where the picture's top left lands on the target; it must meet the pixel grid at the
    // picture's own scale, or it would need resampling.
    juce::Point<int> origin;
    const auto& t = state.transform;

    if (t.isOnlyTranslated)
    {
        // A pure translation maps one unit to one target pixel, so only a picture drawn at scale 1
        // fits without resampling.
        if (std::abs (scale - 1.0f) > 0.001f)
            return false;

        origin = t.offset;
    }
    else
    {
        const auto& m = t.complexTransform;

        // The transform's scale must equal the picture's: a picture at 2 pixels per unit needs
        // mat00 and mat11 of 2, which puts one picture pixel on each target pixel. Any skew,
        // rotation or fractional offset is refused.
        if (t.isRotated || std::abs (m.mat01) > 0.0001f || std::abs (m.mat10) > 0.0001f
            || std::abs (m.mat00 - scale) > 0.001f || std::abs (m.mat11 - scale) > 0.001f
            || ! isWhole (m.mat02) || ! isWhole (m.mat12))
            return false;

        origin = { juce::roundToInt (m.mat02), juce::roundToInt (m.mat12) };
    }

    origin += offset;
    auto& target = state.image;
    const auto format = target.getFormat();

    if (format != juce::Image::ARGB && format != juce::Image::RGB)
        return false;

    const auto area = juce::Rectangle<int> (origin.x, origin.y, picture.getWidth(), picture.getHeight())
                          .getIntersection (target.getBounds());

    // True means nothing is left to draw, so the caller does not start a fallback for a picture
    // that lies outside the target.
    if (area.isEmpty())
        return true;

    const juce::Image::BitmapData src (picture, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData dst (target, juce::Image::BitmapData::readWrite);

    // The rectangles in a RectangleList do not overlap, so no pixel is blended twice. Cutting each
    // one to area keeps copyRows within both the picture and the target.
    for (const auto& r : regions->clip)
    {
        const auto part = r.getIntersection (area);

        if (part.isEmpty())
            continue;

        if (format == juce::Image::ARGB)
            copyRows<juce::PixelARGB> (src, dst, part, origin, opaque, usedTiles, tilesAcross);
        else
            copyRows<juce::PixelRGB> (src, dst, part, origin, opaque, usedTiles, tilesAcross);
    }

    return true;
}
} // namespace

void LiveCanvas::blendThroughMask (const juce::Image::BitmapData& to, const juce::Image::BitmapData& mask, juce::Rectangle<int> area,
                                   juce::Colour colour) noexcept
{
    const auto source = colour.getPixelARGB();
    // The area uses the same coordinates in both bitmaps, so it is limited to the size they share.
    area = area.getIntersection ({ juce::jmin (to.width, mask.width), juce::jmin (to.height, mask.height) });

    if (to.pixelFormat != juce::Image::ARGB || mask.pixelFormat != juce::Image::ARGB)
        return;

#if defined(__SSE2__)
    // The colour's channels in 16-bit lanes, twice (two pixels' worth).
    const __m128i zero = _mm_setzero_si128();
    const __m128i colour16 = _mm_unpacklo_epi8 (_mm_set1_epi32 ((int) source.getNativeARGB()), zero);
#endif

    for (int y = area.getY(); y < area.getBottom(); ++y)
    {
        auto* d = reinterpret_cast<juce::PixelARGB*> (to.getPixelPointer (area.getX(), y));
        const auto* m = reinterpret_cast<const juce::PixelARGB*> (mask.getPixelPointer (area.getX(), y));
        int x = 0;

#if defined(__SSE2__)
        // The colour scaled by each mask level as PixelARGB::blend (colour, level) scales it,
        // then blended four pixels at a time.
        for (; x + 4 <= area.getWidth(); x += 4)
        {
            // Only the mask's alpha counts; the shift leaves it alone in each 32-bit lane as a
            // level from 0 to 255.
            const __m128i levels = _mm_srli_epi32 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (m + x)), 24);

            if (_mm_movemask_epi8 (_mm_cmpeq_epi32 (levels, zero)) == 0xffff)
                continue;

            const __m128i levels16 = _mm_packs_epi32 (levels, levels);   // l0 l1 l2 l3 l0 l1 l2 l3
            const auto scaled = [&] (__m128i pair)
            { return _mm_srli_epi16 (_mm_mullo_epi16 (colour16, pair), 8); };
            // The shuffle gives l0 l0 l1 l1 and the unpack doubles it to l0 four times and l1 four
            // times, one level for each channel of two pixels; the next step does the same for l2
            // and l3. A channel of 200 at level 128 becomes 200 * 128 >> 8 = 100.
            const __m128i lo = scaled (_mm_unpacklo_epi16 (_mm_shufflelo_epi16 (levels16, _MM_SHUFFLE (1, 1, 0, 0)),
                                                           _mm_shufflelo_epi16 (levels16, _MM_SHUFFLE (1, 1, 0, 0))));
            const __m128i hi = scaled (_mm_unpacklo_epi16 (_mm_shufflelo_epi16 (levels16, _MM_SHUFFLE (3, 3, 2, 2)),
                                                           _mm_shufflelo_epi16 (levels16, _MM_SHUFFLE (3, 3, 2, 2))));
            auto* at = reinterpret_cast<__m128i*> (d + x);
            _mm_storeu_si128 (at, blendFour (_mm_packus_epi16 (lo, hi), _mm_loadu_si128 (at)));
        }
#endif

        // Finishes the up to three pixels left over from the groups of four, or the whole row
        // where SSE2 is not available.
        for (; x < area.getWidth(); ++x)
            if (const auto level = m[x].getAlpha(); level > 0)
                d[x].blend (source, level);
    }
}

bool LiveCanvas::copyInto (juce::Graphics& g) const
{
    // The colour's alpha is ignored here, in line with the fallback in draw, which sets full
    // opacity. An opaque canvas is copied without looking at its alphas or its tile map.
    return copyPictureInto (g, image, scale, {}, opaque, usedTiles, tilesAcross, false);
}

bool LiveCanvas::blendPictureInto (juce::Graphics& g, const juce::Image& picture, float pixelScale, juce::Point<int> pixelOffset)
{
    static const std::vector<juce::uint8> noTiles;
    // The empty tile map makes copyRows blend the full picture. Here the current colour's alpha
    // counts: unless it is 255 the result is false, and the caller has to draw the picture another
    // way.
    return copyPictureInto (g, picture, pixelScale, pixelOffset, false, noTiles, 0, true);
}
} // namespace nalvo
