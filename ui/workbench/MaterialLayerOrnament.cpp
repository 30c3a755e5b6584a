/*
 * Draws the layer plate and turns wheel and drag movements into a choice among six layers,
 * wrapping at both ends. Painting keeps the parts below and above the pulse as cached images and
 * redraws them when the size, scale or LayerKey changes, so an ordinary frame renders just the
 * pulse between them. Mouse input changes the shown layer first and then calls onLayerChanged,
 * whereas setLayer changes it silently for the owner.
 */
#include "ui/workbench/MaterialLayerOrnament.h"

#include "plugin/params/ParameterRange.h"
#include "ui/kit/MetalFrames.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
// The added 6 handles negative values, for which % gives a negative rest: -1 becomes 5, and 6
// becomes 0.
int wrapLayer (int v) { return ((v % 6) + 6) % 6; }
} // namespace

MaterialLayerOrnament::MaterialLayerOrnament()
{
    setName ("Material layer");
    setTooltip ("Material layer selection and playback state.");
    setMouseCursor (juce::MouseCursor::UpDownResizeCursor);
}

void MaterialLayerOrnament::setLayer (int newLayer)
{
    if (newLayer < 0 || newLayer > 5 || newLayer == layer)
        return;
    layer = newLayer;
    repaint();
}

void MaterialLayerOrnament::setLayerState (int newPlaybackState, bool isLoaded)
{
    playbackState = newPlaybackState;
    loaded = isLoaded;
    repaint();
}

bool MaterialLayerOrnament::LayerKey::operator== (const LayerKey& o) const noexcept
{
    // The colours belong to the comparison because they are baked into the cached images; without
    // them a new accent would not show until something else changed.
    return layer == o.layer && playbackState == o.playbackState && loaded == o.loaded && dropHover == o.dropHover
        && accent == o.accent && accentDim == o.accentDim && accentBright == o.accentBright && neutralLight == o.neutralLight;
}

MaterialLayerOrnament::LayerKey MaterialLayerOrnament::makeLayerKey() const
{
    // The values are matched by position, so their order must follow the fields of LayerKey.
    return { layer, playbackState, loaded, dropHover, nalvoui::accentColourFor (this, nalvoui::accent),
             nalvoui::accentColourFor (this, nalvoui::accentDim), nalvoui::accentColourFor (this, nalvoui::accentBright),
             nalvoui::accentColourFor (this, nalvoui::neutralLight) };
}

juce::Rectangle<float> MaterialLayerOrnament::plateArea() const noexcept
{
    // Leaves 5 pixels free on each side, so a 34 pixel plate gets a 24 pixel area; a tiny
    // component gives zero, not a negative size.
    return { 5.0f, 5.0f, (float) juce::jmax (0, getWidth() - 10), (float) juce::jmax (0, getHeight() - 10) };
}

void MaterialLayerOrnament::paint (juce::Graphics& g)
{
    using nalvoui::StateGlowParts;

    if (getWidth() <= 0 || getHeight() <= 0)
        return;

    const auto area = plateArea();
    const auto key = makeLayerKey();

    // prepare stands first so that it runs in every paint that gets here, whatever the key says.
    if (canvas.prepare (getWidth(), getHeight(), LiveCanvas::scaleOf (g)) || ! (key == layerKey))
    {
        for (auto [image, parts] : { std::pair (&belowPulse, StateGlowParts::belowPulse),
                                     std::pair (&abovePulse, StateGlowParts::abovePulse) })
            canvas.drawLayer (*image, [&, parts = parts] (juce::Graphics& lg)
            {
                nalvoui::drawStateGlow (this, lg, area, layer, playbackState, loaded, true, true, dropHover, false, 0.0f, parts);
            });

        layerKey = key;
    }

    const float pulse = nalvoui::soloPulse (juce::Time::getMillisecondCounterHiRes());
    const auto clip = g.getClipBounds();
    // The copy replaces the last frame's pixels, so pulses do not pile up; the upper part is
    // blended so that the pulse shows through.
    canvas.copyFrom (belowPulse, clip);
    nalvoui::drawStateGlowPulse (this, canvas, area, playbackState, loaded, true, pulse);
    canvas.blendFrom (abovePulse, clip);
    canvas.draw (g);
}

void MaterialLayerOrnament::mouseDown (const juce::MouseEvent& e)
{
    dragging = false;
    // dragging is already false here, so moving the mouse after a layer command does not change
    // the layer.
    if (e.mods.isRightButtonDown() || e.mods.isShiftDown() || e.mods.isCtrlDown())
    {
        if (onLayerAction)
            onLayerAction (layer, e.mods);
        return;
    }
    dragging = e.mods.isLeftButtonDown();
    dragStartLayer = layer;
    repaint();
}

void MaterialLayerOrnament::mouseDrag (const juce::MouseEvent& e)
{
    if (! dragging)
        return;
    const int dy = params::roundHalfToEvenInt (e.position.y - e.mouseDownPosition.y);
    // Counted from the press, one layer per full 24 pixels, upwards being higher: 50 pixels up
    // from layer 4 gives 4 + 2 = 6, which wraps to 0. Returning to the press point restores the
    // starting layer.
    const int next = wrapLayer (dragStartLayer - dy / 24);
    if (next == layer)
        return;
    layer = next;
    repaint();
    if (onLayerChanged)
        onLayerChanged (next);
}

void MaterialLayerOrnament::mouseUp (const juce::MouseEvent&)
{
    dragging = false;
    repaint();
}

void MaterialLayerOrnament::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // Momentum events that follow a trackpad swipe are dropped, so the layer stops changing when
    // the fingers lift.
    if (dragging || wheel.isInertial || wheel.deltaY == 0.0f)
        return;
    // One layer per event whatever the size of deltaY; up from 5 gives 0.
    const int next = wrapLayer (layer + (wheel.deltaY > 0.0f ? 1 : -1));
    setLayer (next);
    if (onLayerChanged)
        onLayerChanged (next);
}
} // namespace nalvo
