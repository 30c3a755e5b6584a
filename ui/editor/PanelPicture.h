#pragma once

#include <array>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/LiveCanvas.h"

namespace nalvo
{
/** A panel kept as an opaque picture of itself over the plate behind it, at the window's pixel
    size. A repaint of the window copies it; a repaint inside the panel redraws only that area
    of the picture (the backdrop, then the panel and its children clipped to it). The dirty
    areas are held in a fixed list, so that marking them never allocates. Only for a panel that
    lands on whole pixels: the picture is drawn one to one. */
class PanelPicture : public juce::CachedComponentImage
{
public:
    /** What lies behind the panel at a pixel scale: an opaque picture and where the panel's
        origin falls on it, in pixels. */
    struct BackdropView
    {
        const juce::Image* image = nullptr;
        juce::Point<int> origin;
    };
    using Backdrop = std::function<BackdropView (float pixelScale)>;

    PanelPicture (juce::Component& panel, Backdrop backdrop);

    void paint (juce::Graphics&) override;
    bool invalidateAll() override;
    bool invalidate (const juce::Rectangle<int>& area) override;
    void releaseResources() override;

private:
    void redraw (juce::Rectangle<int> area, float pixelScale);
    void drawPart (juce::Graphics&, juce::Rectangle<int> area, float pixelScale) const;

    juce::Component& owner;
    Backdrop drawBackdrop;
    LiveCanvas picture;
    static constexpr int maxDirty = 16;
    std::array<juce::Rectangle<int>, maxDirty> dirty;
    int numDirty = 0;
    bool allDirty = true;
};
} // namespace nalvo
