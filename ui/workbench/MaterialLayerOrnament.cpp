#include "ui/workbench/MaterialLayerOrnament.h"

#include "plugin/params/ParameterRange.h"
#include "ui/kit/MetalFrames.h"

namespace nalvo
{
namespace
{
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

void MaterialLayerOrnament::paint (juce::Graphics& g)
{
    const juce::Rectangle<float> area (5.0f, 5.0f, (float) juce::jmax (0, getWidth() - 10),
                                       (float) juce::jmax (0, getHeight() - 10));
    nalvoui::drawStateGlow (this, g, area, layer, playbackState, loaded, true, true, dropHover, false);
}

void MaterialLayerOrnament::mouseDown (const juce::MouseEvent& e)
{
    dragging = false;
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
    if (dragging || wheel.isInertial || wheel.deltaY == 0.0f)
        return;
    const int next = wrapLayer (layer + (wheel.deltaY > 0.0f ? 1 : -1));
    setLayer (next);
    if (onLayerChanged)
        onLayerChanged (next);
}
} // namespace nalvo
