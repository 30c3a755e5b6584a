/*
 * Draws an envelope as a trapezoid and edits it with the mouse, while two sliders and a combo box
 * hold the actual values. The box, the shape zone and the fade travel are computed from the
 * current size whenever needed, and painting and hit testing share them, so what is drawn is what
 * can be grabbed. A press picks a zone that stays fixed for the whole drag, and edits go through
 * the sliders and the box so that their listeners hear of them. Each path out of a drag must go
 * through endDrag, which closes the slider's gesture.
 */
#include "ui/editor/FractureEnvelopeControl.h"

#include "ui/kit/NalvoTheme.h"
#include "ui/kit/SettingWidgets.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
namespace
{
// Width of the centre strip that selects the shape, and the vertical drag distance for one shape.
constexpr float shapeHotWidth = 26.0f;
constexpr float shapeStepPixels = 12.0f;

void configureFadeSlider (juce::Slider& slider, const juce::String& name)
{
    slider.setName (name);
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    slider.setRange (0.0, 1.0, 0.0001);
    // resetEnvelope reads this value back, so the reset and a double-click agree.
    slider.setDoubleClickReturnValue (true, 0.0);
}

/** The trapezoid from a top edge (the box) down to a bottom edge (the shape zone). */
juce::Path trapezoid (juce::Rectangle<float> box, juce::Rectangle<float> zone)
{
    // Only the left and right edges of the zone are used; both heights come from the box.
    juce::Path p;
    p.startNewSubPath (box.getX(), box.getY());
    p.lineTo (box.getRight(), box.getY());
    p.lineTo (zone.getRight(), box.getBottom());
    p.lineTo (zone.getX(), box.getBottom());
    p.closeSubPath();
    return p;
}

juce::Rectangle<float> insetClamped (juce::Rectangle<float> r, float inset)
{
    return { r.getX() + inset, r.getY() + inset, juce::jmax (0.0f, r.getWidth() - 2.0f * inset),
             juce::jmax (0.0f, r.getHeight() - 2.0f * inset) };
}
} // namespace

// Scales the path so that its bounds lose the inset on each side, keeping it centred. A negative
// inset enlarges it: width 100 with -1.6 becomes 103.2. If the inset uses up the whole width or
// height, the result is an empty path.
juce::Path nalvoui::shrinkPath (juce::Path path, float inset)
{
    const auto bounds = path.getBounds();
    const float w = juce::jmax (bounds.getWidth() - 2.0f * inset, 0.0f);
    const float h = juce::jmax (bounds.getHeight() - 2.0f * inset, 0.0f);
    juce::Path result;

    // A flat source has no scale that could grow it.
    if (w > 0.0f && h > 0.0f && bounds.getWidth() > 0.0f && bounds.getHeight() > 0.0f)
    {
        const float sx = w / bounds.getWidth(), sy = h / bounds.getHeight();
        const float x0 = bounds.getX(), y0 = bounds.getY();
        result = path;
        result.applyTransform (juce::AffineTransform (sx, 0.0f, inset + x0 - sx * x0, 0.0f, sy, inset + y0 - sy * y0));
    }

    return result;
}

FractureEnvelopeControl::FractureEnvelopeControl()
{
    setName ("Fracture envelope");
    setTooltip ("Envelope: drag or scroll over the left/right fades to adjust them; Shift or Command fine-tunes. "
                "Drag the center vertically or scroll over it to choose Shape. Right-click to reset the envelope.");

    configureFadeSlider (fadeInSlider, "Global Fade In");
    configureFadeSlider (fadeOutSlider, "Global Fade Out");
    fadeInSlider.addListener (this);
    fadeOutSlider.addListener (this);

    shapeBox.setName ("Global Shape");
    shapeBox.addItemList ({ "Square", "Gaussian", "Falling Saw", "Hann", "Triangle", "Rising Saw" }, 1);
    // Selected silently and before the listener is added, so construction reports no change.
    shapeBox.setSelectedItemIndex (0, juce::dontSendNotification);
    shapeBox.addListener (this);
}

FractureEnvelopeControl::~FractureEnvelopeControl()
{
    // An open drag notification refers to one of the sliders, so it must end while they still
    // exist and are listened to.
    endDrag();
    shapeBox.removeListener (this);
    fadeOutSlider.removeListener (this);
    fadeInSlider.removeListener (this);
}

// The width is the shape zone plus one box height per side, which gives 45 degree slopes as long
// as there is room. Example for 132 by 32: 128 is available, the height is 18 and the width 36 +
// 56.3 = 92.3, starting at x 19.8.
juce::Rectangle<float> FractureEnvelopeControl::envelopeBounds() const noexcept
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const float avail = juce::jmax (0.0f, w - 4.0f);
    const float bh = juce::jmax (0.0f, juce::jmax (0.0f, h - 12.0f) - 2.0f);
    const float bw = juce::jmin (avail, 2.0f * bh + 0.44f * avail);
    return { (avail - bw) / 2.0f + 2.0f, 1.0f, bw, bh };
}

// Centred in the box. In the 132 by 32 example it starts at 37.8 and is 56.3 wide, leaving 18 for
// each slope.
juce::Rectangle<float> FractureEnvelopeControl::shapeZoneBounds() const noexcept
{
    const auto box = envelopeBounds();
    const float cw = 0.44f * ((float) getWidth() - 4.0f);
    return { box.getX() + (box.getWidth() - cw) / 2.0f, 1.0f, cw, box.getHeight() };
}

// Gives the range of a fade handle, measured inward from its own edge. In the 132 by 32 example it
// runs from 3.6 to 32.2, so two full fades still leave 28 pixels for the shape symbol. The maximum
// never falls below the minimum, but the two can be equal in a small control.
FractureEnvelopeControl::FadeTravel FractureEnvelopeControl::fadeTravel() const noexcept
{
    const float bw = envelopeBounds().getWidth();
    const float m0 = 0.2f * (bw - shapeZoneBounds().getWidth()) / 2.0f;
    return { m0, juce::jmax (m0, (bw - 22.0f) / 2.0f - 3.0f) };
}

float FractureEnvelopeControl::fadeBoundary (bool fadeIn) const noexcept
{
    const auto box = envelopeBounds();
    const float l = fadeTravel().offsetFor ((fadeIn ? fadeInSlider : fadeOutSlider).getValue());
    return fadeIn ? box.getX() + l : box.getRight() - l;
}

// The handle is as tall as its distance from the edge, up to the box height, so with 45 degree
// slopes its lower end meets the outline.
juce::Rectangle<float> FractureEnvelopeControl::fadeHandleBounds (bool fadeIn) const noexcept
{
    const float l = fadeTravel().offsetFor ((fadeIn ? fadeInSlider : fadeOutSlider).getValue());
    return { fadeBoundary (fadeIn) - 0.7f, 1.0f, 1.4f, juce::jmin (l, envelopeBounds().getHeight()) };
}

// Accepts points up to 3 pixels above and below the box. The shape strip is tested before the
// fades and therefore wins inside the box; outside it, the middle of the shape zone separates the
// two fades.
FractureEnvelopeControl::DragZone FractureEnvelopeControl::hitZone (juce::Point<float> p) const noexcept
{
    const auto box = envelopeBounds();
    const float bx = box.getX(), bw = box.getWidth(), bh = box.getHeight();

    if (p.x < bx || ! (p.x < bx + juce::jmax (0.0f, bw) && p.y >= -2.0f && p.y < -2.0f + juce::jmax (0.0f, bh + 6.0f)))
        return DragZone::None;

    const auto zone = shapeZoneBounds();
    const float hotX = zone.getX() + (zone.getWidth() - shapeHotWidth) / 2.0f;

    if (p.x >= hotX && p.x < hotX + shapeHotWidth && p.y >= 1.0f && p.y < 1.0f + bh)
        return DragZone::Shape;

    const bool left = p.x < zone.getX() + zone.getWidth() / 2.0f;
    const float dist = left ? p.x - bx : bx + bw - p.x;

    // Well below the slope only the grown handle counts, so the empty corners stay inert.
    if (p.y > juce::jmin (dist, bh) + 5.0f && ! fadeHandleBounds (left).expanded (4.0f).contains (p))
        return DragZone::None;

    return left ? DragZone::FadeIn : DragZone::FadeOut;
}

juce::Path FractureEnvelopeControl::makeEnvelopeOutline() const
{
    return trapezoid (envelopeBounds(), shapeZoneBounds());
}

void FractureEnvelopeControl::applyFadeDrag (DragZone zone, float x)
{
    const auto travel = fadeTravel();

    // Equal ends would divide by zero below, so a control this small ignores fade drags.
    if (travel.maximum <= travel.minimum)
        return;

    const auto box = envelopeBounds();
    const float offset = zone == DragZone::FadeIn ? x - box.getX() : box.getRight() - x;
    // Halfway along the travel gives 0.5: with a range of 3.6 to 32.2, that is an offset of 17.9.
    // Positions beyond either end are clamped.
    const float v = juce::jlimit (0.0f, 1.0f, (offset - travel.minimum) / (travel.maximum - travel.minimum));
    sliderFor (zone).setValue (v, juce::sendNotificationSync);
}

void FractureEnvelopeControl::stepShape (int delta)
{
    const int items = shapeBox.getNumItems();

    if (items <= 0 || delta == 0)
        return;

    // No selection counts as the first shape, and stepping stops at either end instead of
    // wrapping.
    const int index = juce::jlimit (0, items - 1, juce::jmax (0, shapeBox.getSelectedItemIndex()) + delta);
    shapeBox.setSelectedItemIndex (index, juce::sendNotificationSync);
}

// Releasing the notification tells the slider's listeners that the drag is over. Calling this with
// no drag open is fine.
void FractureEnvelopeControl::endDrag()
{
    dragNotification.reset();
    dragZone = DragZone::None;
}

void FractureEnvelopeControl::resetEnvelope()
{
    for (auto* slider : { &fadeInSlider, &fadeOutSlider })
    {
        // Each slider gets a gesture of its own around the change, so listeners see a start, the
        // new value and an end.
        juce::Slider::ScopedDragNotification gesture (*slider);
        slider->setValue (slider->getDoubleClickReturnValue(), juce::sendNotificationSync);
    }

    if (shapeBox.getNumItems() > 0)
        shapeBox.setSelectedItemIndex (0, juce::sendNotificationSync);
}

void FractureEnvelopeControl::mouseDown (const juce::MouseEvent& e)
{
    // Closes a drag left open if another button goes down before the first is released.
    endDrag();

    if (e.mods.isRightButtonDown())
    {
        StylizedMenu menu;
        menu.addItem (1, "Reset envelope");
        // The menu answers later, when this control may already be gone; the weak reference then
        // turns the choice into nothing.
        juce::WeakReference<FractureEnvelopeControl> weak (this);
        menu.showMenuAsync (StylizedMenu::optionsFor (this), [weak] (int result)
        {
            if (result == 1 && weak != nullptr)
                weak->resetEnvelope();
        });
        return;
    }

    if (! e.mods.isLeftButtonDown() || e.mods.isCtrlDown())
        return;

    dragZone = hitZone (e.position);
    // dragTarget is a virtual position that can move more slowly than the mouse; lastMousePosition
    // follows the real one.
    lastMousePosition = dragTarget = pressPosition = e.position;

    if (dragZone == DragZone::Shape)
    {
        // A press on the shape changes nothing by itself. The index is kept so that the drag
        // counts from it.
        shapeIndexAtPress = lastShapeIndex = juce::jmax (0, shapeBox.getSelectedItemIndex());
        return;
    }

    if (dragZone == DragZone::None)
        return;

    // A fine drag continues from the current value instead of jumping to the mouse.
    if (e.mods.isShiftDown())
        dragTarget.x = fadeBoundary (dragZone == DragZone::FadeIn);

    // The gesture opens before the first value is set, so listeners get the start before the
    // change. Without Shift, the press alone moves the fade to the mouse.
    dragNotification = std::make_unique<juce::Slider::ScopedDragNotification> (sliderFor (dragZone));
    applyFadeDrag (dragZone, dragTarget.x);
}

void FractureEnvelopeControl::mouseDrag (const juce::MouseEvent& e)
{
    if (dragZone == DragZone::None)
        return;

    // Adding scaled steps, rather than using the mouse position directly, lets Shift be pressed or
    // released during a drag without a jump.
    const float f = e.mods.isShiftDown() ? 0.1f : 1.0f;
    dragTarget += (e.position - lastMousePosition) * f;
    lastMousePosition = e.position;

    if (dragZone != DragZone::Shape)
    {
        applyFadeDrag (dragZone, dragTarget.x);
        return;
    }

    const int items = shapeBox.getNumItems();

    if (items <= 0)
        return;

    // Dragging up raises the index: 20 pixels up is 1.67, which rounds to 2 steps. Counting from
    // the press position means that dragging back restores the original shape.
    const int steps = juce::roundToInt (-(float) juce::roundToInt (dragTarget.y - pressPosition.y) / shapeStepPixels);
    const int index = juce::jlimit (0, items - 1, shapeIndexAtPress + steps);

    // Sends a change only when the index differs from the last one, not on every mouse move.
    if (index != lastShapeIndex)
    {
        shapeBox.setSelectedItemIndex (index, juce::sendNotificationSync);
        lastShapeIndex = index;
    }
}

void FractureEnvelopeControl::mouseUp (const juce::MouseEvent&)
{
    endDrag();
}

void FractureEnvelopeControl::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Inertial events are ignored so that the values stop changing once the user stops scrolling;
    // a held button leaves control to the drag.
    if (! isEnabled() || wheel.isInertial || e.mods.isAnyMouseButtonDown() || e.mods.isCtrlDown())
        return;

    const auto zone = hitZone (e.position);

    if (zone == DragZone::Shape)
    {
        // The axis with the larger movement decides, and each event moves one shape however large
        // its delta is.
        float value = std::abs (wheel.deltaX) > std::abs (wheel.deltaY) ? -wheel.deltaX : wheel.deltaY;

        if (wheel.isReversed)
            value = -value;

        stepShape (value > 0.0f ? 1 : (value < 0.0f ? -1 : 0));
        return;
    }

    if (zone == DragZone::None)
        return;

    // The slider's own wheel handling changes the fade. The details are const, so the fine factor
    // is applied to a copy.
    auto scaled = wheel;

    if (e.mods.isShiftDown())
    {
        scaled.deltaX *= 0.1f;
        scaled.deltaY *= 0.1f;
    }

    sliderFor (zone).mouseWheelMove (e, scaled);
}

void FractureEnvelopeControl::drawFade (juce::Graphics& g, bool fadeIn) const
{
    const auto box = envelopeBounds();
    const auto zone = shapeZoneBounds();
    const float l = fadeTravel().offsetFor ((fadeIn ? fadeInSlider : fadeOutSlider).getValue());
    const float boundary = fadeBoundary (fadeIn);
    const float edge = fadeIn ? box.getX() : box.getRight();
    const float bottom = 1.0f + juce::jmin (l, box.getHeight());
    // A short fade is a triangle under the slope, because this corner falls on the boundary. Once
    // the boundary passes the start of the shape zone, the corner stays there and the fill follows
    // the whole slope.
    const float u = fadeIn ? juce::jmin (zone.getX(), boundary) : juce::jmax (zone.getRight(), boundary);
    const double value = (fadeIn ? fadeInSlider : fadeOutSlider).getValue();

    juce::Path region;
    region.startNewSubPath (edge, 1.0f);
    region.lineTo (boundary, 1.0f);
    region.lineTo (boundary, bottom);
    region.lineTo (u, bottom);
    region.closeSubPath();

    const auto fill = fadeIn ? nalvoui::modulation : nalvoui::modulationDark;
    // The fill grows from 0.08 opaque at value 0 to 0.28 at value 1, so longer fades stand out
    // more.
    g.setColour (nalvoui::accentColourFor (this, fill).withAlpha ((float) (0.08 + 0.2 * value)));
    g.fillPath (region);

    g.setColour (nalvoui::accentColourFor (this, nalvoui::accentBright).withAlpha (0.92f));
    g.drawLine (boundary, 1.0f, boundary, bottom, 1.35f);
}

void FractureEnvelopeControl::paint (juce::Graphics& g)
{
    const auto box = envelopeBounds();
    const auto zone = shapeZoneBounds();
    const auto travel = fadeTravel();
    const bool active = isEnabled();
    const auto outline = makeEnvelopeOutline();

    if (nalvoui::metalFramesEnabled)
    {
        const auto innerBox = insetClamped (box, 1.5f);
        const auto innerZone = insetClamped (zone, 1.5f);
        MetalFrameGeometry geometry;
        geometry.outline = trapezoid (innerBox, innerZone);
        geometry.outerEdge = geometry.outline;
        // The negative inset puts this bevel outside the outline, while the next one lies inside.
        geometry.outerBevel = nalvoui::shrinkPath (geometry.outline, -1.6f);
        geometry.innerBevel = nalvoui::shrinkPath (geometry.outline, 1.6f);
        metalFrame.draw (*this, g, getLocalBounds(), geometry);
    }

    g.setColour (nalvoui::accentColourFor (this, nalvoui::accentDim).withAlpha (0.1f));
    g.fillPath (outline);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha (0.28f));
    g.strokePath (outline, juce::PathStrokeType (0.75f));

    // The part between the two furthest handle positions, which no fade can cover. The shape
    // symbol is centred in it.
    const juce::Rectangle<float> centre (box.getX() + travel.maximum, 1.0f,
                                         juce::jmax (0.0f, box.getWidth() - 2.0f * travel.maximum), box.getHeight());
    g.setColour (nalvoui::background.withAlpha (0.65f));
    g.fillRect (centre);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha (0.16f));
    g.drawRect (centre, 0.65f);

    nalvoui::drawGrainWindowShape (this, g, juce::Rectangle<float> (22.0f, 7.0f).withCentre (centre.getCentre()),
                                   juce::jmax (0, shapeBox.getSelectedItemIndex()), active);

    // Drawn after the centre box so that the handles stay visible at its edges.
    drawFade (g, true);
    drawFade (g, false);

    nalvoui::applyCaptionStyle (g, this, active);
    g.drawFittedText ("SHAPE", 0, getHeight() - 10, getWidth(), 10, juce::Justification::centred, 1);
}
} // namespace nalvo
