#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/LiveCanvas.h"

namespace nalvo
{
/** The 34 x 34 layer plate on the workbench's left edge: shows the edited layer with its
    playback state; the wheel and a vertical drag ask for another layer, a right click,
    Shift-click or Ctrl-click hands a layer command to the editor. Message thread only. */
class MaterialLayerOrnament : public juce::Component, public juce::SettableTooltipClient
{
public:
    MaterialLayerOrnament();

    /** Told after the wheel or a drag picked another layer. */
    std::function<void (int layer)> onLayerChanged;
    /** Told on a right click, Shift-click or Ctrl-click. */
    std::function<void (int layer, juce::ModifierKeys)> onLayerAction;

    /** Ignored unless 0..5 and different from the shown layer; does not call onLayerChanged. */
    void setLayer (int newLayer);
    void setLayerState (int newPlaybackState, bool isLoaded);

    int getLayer() const noexcept { return layer; }
    int getPlaybackState() const noexcept { return playbackState; }
    bool isLoaded() const noexcept { return loaded; }
    bool isDragging() const noexcept { return dragging; }

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

private:
    /** What the cached layers of the plate depend on, besides the canvas's size and scale. */
    struct LayerKey
    {
        int layer = -1, playbackState = 0;
        bool loaded = false, dropHover = false;
        juce::Colour accent, accentDim, accentBright, neutralLight;

        bool operator== (const LayerKey&) const noexcept;
    };

    LayerKey makeLayerKey() const;
    juce::Rectangle<float> plateArea() const noexcept;

    // A solo plate pulses every frame: the parts below and above the pulse are cached.
    LiveCanvas canvas;
    juce::Image belowPulse, abovePulse;
    LayerKey layerKey;

    int layer = 0;
    int dragStartLayer = 0;
    bool dragging = false;
    int playbackState = 0;
    bool loaded = false;

public:
    /** Files dragged over the editor would land on this layer; written and repainted by the editor. */
    bool dropHover = false;
};
} // namespace nalvo
