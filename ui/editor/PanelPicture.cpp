#include "ui/editor/PanelPicture.h"

#include <array>
#include <cmath>
#include <cstring>

namespace nalvo
{
namespace
{
bool isPlain (const juce::Component& c)
{
    return ! c.isTransformed() && c.getAlpha() >= 1.0f && c.getComponentEffect() == nullptr && c.getCachedComponentImage() == nullptr;
}

/** Whether an opaque descendant (untransformed, shown) covers all of `area`. */
bool coveredByOpaqueChild (const juce::Component& parent, juce::Rectangle<int> area)
{
    for (int i = parent.getNumChildComponents(); --i >= 0;)
    {
        const auto& child = *parent.getChildComponent (i);

        if (! child.isVisible() || child.isTransformed() || child.getAlpha() < 1.0f || ! child.getBounds().contains (area))
            continue;

        if (child.isOpaque() || coveredByOpaqueChild (child, area - child.getPosition()))
            return true;
    }

    return false;
}

/** Follows the topmost shown child under `area` down from `parent` while it holds all of the
    area, to an opaque one: then nothing else in the panel shows there but what that child
    draws and its ancestors draw over their children. Fills `chain` below `parent` and returns
    its length, or 0 where something else reaches into the area. */
template <size_t maxDepth>
int coveringChain (juce::Component& parent, juce::Rectangle<int> area, std::array<juce::Component*, maxDepth>& chain)
{
    auto* c = &parent;

    for (size_t depth = 0; depth < maxDepth; ++depth)
    {
        juce::Component* top = nullptr;

        for (int i = c->getNumChildComponents(); --i >= 0 && top == nullptr;)
            if (auto* child = c->getChildComponent (i); child->isVisible() && child->getBounds().intersects (area))
                top = child;

        if (top == nullptr || ! top->getBounds().contains (area) || ! isPlain (*top))
            return 0;

        chain[depth] = top;
        area -= top->getPosition();

        if (top->isOpaque())
            return (int) depth + 1;

        c = top;
    }

    return 0;
}

/** A row of RGB pixels (3 bytes, or 4 with padding) into opaque ARGB ones. */
void copyOpaqueRow (const juce::uint8* from, int stride, juce::PixelARGB* to, int count) noexcept
{
    for (int x = 0; x < count; ++x, from += stride)
        to[x] = juce::PixelARGB (255, from[juce::PixelRGB::indexR], from[juce::PixelRGB::indexG], from[juce::PixelRGB::indexB]);
}
} // namespace

PanelPicture::PanelPicture (juce::Component& panel, Backdrop backdrop) : owner (panel), drawBackdrop (std::move (backdrop))
{
}

bool PanelPicture::invalidateAll()
{
    allDirty = true;
    numDirty = 0;
    return true;
}

bool PanelPicture::invalidate (const juce::Rectangle<int>& area)
{
    const auto a = area.getIntersection (owner.getLocalBounds());

    if (allDirty || a.isEmpty())
        return true;

    for (int i = 0; i < numDirty; ++i)
        if (dirty[(size_t) i].intersects (a) || dirty[(size_t) i].contains (a))
        {
            dirty[(size_t) i] = dirty[(size_t) i].getUnion (a);
            return true;
        }

    if (numDirty == maxDirty)
    {
        // Full: the last slot takes the union of what does not fit.
        dirty[(size_t) maxDirty - 1] = dirty[(size_t) maxDirty - 1].getUnion (a);
        return true;
    }

    dirty[(size_t) numDirty++] = a;
    return true;
}

void PanelPicture::releaseResources()
{
    picture = {};
    invalidateAll();
}

void PanelPicture::redraw (juce::Rectangle<int> area, float pixelScale)
{
    auto& image = picture.getImage();
    const auto pixels = area.toFloat().transformedBy (juce::AffineTransform::scale (pixelScale)).getSmallestIntegerContainer()
                            .getIntersection (image.getBounds());

    if (pixels.isEmpty())
        return;

    // The backdrop's rows are copied, not drawn. Under an opaque child it would not show (at a
    // whole pixel scale, where the child's bounds cover whole pixels).
    const bool hidden = pixelScale == std::round (pixelScale) && coveredByOpaqueChild (owner, area);

    if (const auto backdrop = hidden ? BackdropView {} : drawBackdrop (pixelScale);
        backdrop.image != nullptr && backdrop.image->isValid())
    {
        const juce::Image::BitmapData from (*backdrop.image, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData to (image, juce::Image::BitmapData::writeOnly);
        const auto source = (pixels + backdrop.origin).getIntersection (backdrop.image->getBounds()) - backdrop.origin;

        for (int y = source.getY(); y < source.getBottom(); ++y)
        {
            const auto* f = from.getPixelPointer (source.getX() + backdrop.origin.x, y + backdrop.origin.y);
            auto* t = reinterpret_cast<juce::PixelARGB*> (to.getPixelPointer (source.getX(), y));

            if (from.pixelFormat == juce::Image::ARGB)
                std::memcpy (t, f, (size_t) source.getWidth() * sizeof (juce::PixelARGB));
            else if (from.pixelFormat == juce::Image::RGB)
                copyOpaqueRow (f, from.pixelStride, t, source.getWidth());
        }
    }

    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (pixelScale));
    g.reduceClipRegion (area);

    // Under an opaque display only it and what its ancestors draw over their children show:
    // painting just those skips the walk through the whole panel that finds them.
    std::array<juce::Component*, 8> chain {};

    if (const int depth = hidden ? coveringChain (owner, area, chain) : 0; depth > 0)
    {
        for (int i = 0; i < depth; ++i)
        {
            g.saveState();
            g.setOrigin (chain[(size_t) i]->getPosition());
        }

        chain[(size_t) depth - 1]->paintEntireComponent (g, false);

        for (int i = depth - 1; --i >= -1;)
        {
            g.restoreState();
            const juce::Graphics::ScopedSaveState state (g);
            (i >= 0 ? *chain[(size_t) i] : owner).paintOverChildren (g);
        }

        return;
    }

    owner.paintEntireComponent (g, true);
}

void PanelPicture::paint (juce::Graphics& g)
{
    const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const auto bounds = owner.getLocalBounds();

    // An opaque picture of 4-byte pixels: the displays' canvases and the window's own
    // picture take its rows with memcpy.
    if (picture.prepare (bounds.getWidth(), bounds.getHeight(), scale))
        allDirty = true;

    picture.opaque = true;

    if (allDirty)
    {
        redraw (bounds, scale);
        allDirty = false;
        numDirty = 0;
    }

    // An area drawn may mark another one dirty (a child repainting as it paints): that one
    // waits for the next paint.
    const auto pending = dirty;
    const int count = numDirty;
    numDirty = 0;

    for (int i = 0; i < count; ++i)
        redraw (pending[(size_t) i], scale);

    if (picture.copyInto (g))
        return;

    // Another renderer: copying the picture through a clip of many pieces costs in proportion
    // to the clip's bounds, so the areas just redrawn (where a frame's repaint falls) go one by
    // one, then whatever else the clip holds (an exposed window) in one piece.
    for (int i = 0; i < count; ++i)
    {
        const juce::Graphics::ScopedSaveState state (g);

        if (g.reduceClipRegion (pending[(size_t) i]))
            drawPart (g, pending[(size_t) i], scale);
    }

    for (int i = 0; i < count; ++i)
        g.excludeClipRegion (pending[(size_t) i]);

    if (! g.isClipEmpty())
        drawPart (g, g.getClipBounds(), scale);
}

void PanelPicture::drawPart (juce::Graphics& g, juce::Rectangle<int> area, float pixelScale) const
{
    // The renderer clips an image it draws by an edge table of the whole image, whatever the
    // clip: only the pixels under the area are handed to it.
    const auto& image = picture.getImage();
    const auto pixels = area.toFloat().transformedBy (juce::AffineTransform::scale (pixelScale)).getSmallestIntegerContainer()
                            .getIntersection (image.getBounds());

    if (! pixels.isEmpty())
        g.drawImageTransformed (image.getClippedImage (pixels),
                                juce::AffineTransform::translation ((float) pixels.getX(), (float) pixels.getY())
                                    .scaled (1.0f / pixelScale));
}
} // namespace nalvo
