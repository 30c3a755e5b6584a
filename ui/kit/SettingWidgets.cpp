/*
 * Implements the compact setting fields and the painter they share. A value field sends each mouse
 * event either to the modulation hooks or to the slider code beneath it: a bound, enabled field
 * takes Ctrl, Alt and right presses for itself and lets the rest fall through.
 * `modulationDragActive` marks an open depth drag, and whichever of the mouse-up or `stopDrag`
 * comes first calls `endDrag`. The shape field builds on this by adding click-to-advance and a
 * drawn window, while the action field is a button with the same look.
 */
#include "ui/kit/SettingWidgets.h"

#include <cmath>

#include "engine/GrainWindowTable.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
NalvoSettingValue::NalvoSettingValue (const juce::String& labelText) : label (labelText)
{
    setName (labelText);
    setSliderStyle (juce::Slider::RotaryVerticalDrag);
    setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    // A drag of 180 pixels covers the whole value range.
    setMouseDragSensitivity (180);
    setMouseCursor (juce::MouseCursor::UpDownResizeCursor);
}

NalvoSettingValue::~NalvoSettingValue()
{
    // A depth drag the binding opened must not outlive the field.
    stopDrag();
}

void NalvoSettingValue::setModulationRange (float newMaxDepth, float newDepthScale)
{
    maxDepth = newMaxDepth;
    depthScale = newDepthScale;
}

// The value itself is ignored here, because painting asks for it again through `getPreviewValue`.
// Invalidating the bottom 7 rows is enough: the strip's tallest mark, the live dot, spans from 5
// to 1 pixels above the lower edge.
void NalvoSettingValue::previewChanged (std::optional<float>)
{
    repaint (0, getHeight() - 7, getWidth(), 7);
}

// Does nothing unless a depth drag is open, so it can be called at any time, as the destructor
// does. The value drag of the base class is left alone; `endValueDrag` handles that one.
void NalvoSettingValue::stopDrag()
{
    if (! modulationDragActive)
        return;

    if (endDrag)
        endDrag();

    modulationDragActive = false;
}

StylizedMenu NalvoSettingValue::makeModulationMenu()
{
    StylizedMenu popup;
    popup.addItem (1, "Reset Value");
    popup.addSeparator();

    if (menu)
        menu (popup);

    return popup;
}

// Id 1, "Reset Value", goes to the handler like any other id, so a bound field does not pass
// through `applyResetChoice`. A dismissed menu gives 0 and is dropped, as is an answer for a
// deleted field or an empty handler.
void NalvoSettingValue::applyModulationMenuResult (juce::Component::SafePointer<NalvoSettingValue> field,
                                                   const std::function<void (int)>& handler, int result)
{
    if (result != 0 && field != nullptr && handler)
        handler (result);
}

void NalvoSettingValue::mouseDown (const juce::MouseEvent& e)
{
    // The bound branches below return without reaching the base class, so the flag must be cleared
    // here. Otherwise a drag after an Alt click could still edit the value.
    dragArmed = false;

    // An unbound or disabled field falls through to `ValueSlider`, which shows its own menu and
    // refuses Ctrl presses.
    if (isEnabled() && isBound())
    {
        if (e.mods.isRightButtonDown())
        {
            auto popup = makeModulationMenu();
            // The command applies to the route as it was when the menu opened.
            auto handler = captureMenuCommand ? captureMenuCommand() : std::function<void (int)>();
            juce::Component::SafePointer<NalvoSettingValue> safeThis (this);
            popup.showMenuAsync (StylizedMenu::optionsFor (this), [safeThis, handler] (int result)
                                 { applyModulationMenuResult (safeThis, handler, result); });
            return;
        }

        if (e.mods.isAltDown() && e.mods.isLeftButtonDown())
        {
            // Both hooks are needed, one to read the present mode and one to write its opposite.
            if (getRangeMode && setRangeMode)
                setRangeMode (getRangeMode() == RangeMode::bipolar ? RangeMode::unipolar : RangeMode::bipolar);

            return;
        }

        if (e.mods.isCtrlDown() && e.mods.isLeftButtonDown())
        {
            if (beginDrag)
                beginDrag();

            modulationDragActive = true;
            // The depth is read once, at the press. The drag then adds to this copy instead of
            // asking the binding again on each move.
            dragAmount = ModulationControlView::getRange ? ModulationControlView::getRange() : 0.0f;
            dragLastY = e.position.y;
            return;
        }
    }

    ValueSlider::mouseDown (e);
}

void NalvoSettingValue::mouseDrag (const juce::MouseEvent& e)
{
    if (! modulationDragActive)
    {
        ValueSlider::mouseDrag (e);
        return;
    }

    // Up raises the depth: 100 pixels move it by 1.2 x maxDepth.
    const float factor = e.mods.isShiftDown() ? 0.1f : 1.0f;
    // With a `maxDepth` of 1, moving up 10 pixels adds 0.12, or 0.012 with Shift. Each step
    // measures from the last position, so pressing Shift mid-drag affects just the distance still
    // to come.
    const float amount = juce::jlimit (-maxDepth, maxDepth,
                                       dragAmount + (dragLastY - e.position.y) * maxDepth * 0.012f * factor);
    // The clamped sum is kept, so after overshooting a limit the depth responds as soon as the
    // pointer turns back.
    dragAmount = amount;
    dragLastY = e.position.y;

    if (ModulationControlView::setRange)
        ModulationControlView::setRange (amount);
}

void NalvoSettingValue::mouseUp (const juce::MouseEvent& e)
{
    if (modulationDragActive)
    {
        // Cleared before the hook runs, so a `stopDrag` call made from inside it finds no open
        // drag and does not end it twice.
        modulationDragActive = false;

        if (endDrag)
            endDrag();

        return;
    }

    ValueSlider::mouseUp (e);
}

void NalvoSettingValue::mouseDoubleClick (const juce::MouseEvent& e)
{
    // A Ctrl double-click resets the depth and leaves the value alone, even when no binding is
    // attached. The binding's own reset is preferred; without one the depth is set to 0.
    if (e.mods.isCtrlDown() && ! e.mods.isRightButtonDown())
    {
        if (isBound())
        {
            if (resetRange)
                resetRange();
            else
                ModulationControlView::setRange (0.0f);
        }

        return;
    }

    // Alt presses belong to the polarity switch, so two quick ones must not reset the value as
    // well.
    if (e.mods.isAltDown())
        return;

    ValueSlider::mouseDoubleClick (e);
}

void NalvoSettingValue::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (! e.mods.isCtrlDown())
    {
        // Ctrl has been ruled out above, so this repeats the other two guards of `ValueSlider` and
        // goes straight to the fine-tune wheel.
        if (! wheel.isInertial && ! e.mods.isAnyMouseButtonDown())
            FineTuneSlider::mouseWheelMove (e, wheel);

        return;
    }

    // A zero `deltaY` has to stop here because the step below would count it as downward. The
    // binding check protects the `setRange` call, since calling an empty `std::function` throws.
    if (! isEnabled() || wheel.isInertial || e.mods.isAnyMouseButtonDown() || wheel.deltaY == 0.0f || ! isBound())
        return;

    // The wheel's direction counts, not its size. With a `depthScale` of 1 a move upwards adds
    // 0.02, or 0.002 with Shift, and the result is held within plus or minus `maxDepth`.
    const float stepSize = (wheel.deltaY > 0.0f ? 0.02f : -0.02f) * depthScale * (e.mods.isShiftDown() ? 0.1f : 1.0f);
    const float current = ModulationControlView::getRange ? ModulationControlView::getRange() : 0.0f;
    ModulationControlView::setRange (juce::jlimit (-maxDepth, maxDepth, current + stepSize));
}

void NalvoSettingValue::paint (juce::Graphics& g)
{
    nalvoui::drawSettingField (this, g, getLocalBounds(), label, getTextFromValue (getValue()), isEnabled(),
                               isMouseOverOrDragging(), false, nalvoui::accentColourFor (this, nalvoui::accent),
                               inlineLabel, labelReserve);
    paintModulationStrip (g);
}

// Paints from back to front: the track, the other segments, the field's own segments, the base
// marker and the live dot. Later marks cover earlier ones where they overlap.
void NalvoSettingValue::paintModulationStrip (juce::Graphics& g)
{
    using namespace nalvoui;
    const auto& shown = getDisplay();

    if (! shown.has_value())
        return;

    const float y = (float) getHeight() - 3.0f;
    const float W = (float) juce::jmax (getWidth() - 10, 1);
    // Maps 0..1 onto the width less 5 pixels at each side. In a field 60 pixels wide, `W` is 50
    // and 0.5 lands at x 30.
    const auto x = [W] (float v) { return 5.0f + v * W; };
    const auto segment = [&] (float from, float to, float thickness) { g.drawLine (x (from), y, x (to), y, thickness); };

    g.setColour (outline.withAlpha ((juce::uint8) 89));
    segment (0.0f, 1.0f, 1.5f);

    g.setColour (neutralColourFor (this, textDim).withAlpha ((juce::uint8) 153));

    for (const auto& [from, to] : shown->otherSegments)
        segment (from, to, 1.5f);

    if (shown->hasAssignment)
    {
        g.setColour (accentColourFor (this, shown->inverted ? modulationDark : modulation)
                         .withAlpha (shown->inactive ? 0.3f : 0.9f));

        for (const auto& [from, to] : shown->ownSegments)
            segment (from, to, 1.5f);
    }

    g.setColour (accentColourFor (this, accent));
    g.drawLine (x (shown->baseValue), y - 2.0f, x (shown->baseValue), y + 2.0f, 1.0f);

    if (const auto p = getPreviewValue())
    {
        g.setColour (accentColourFor (this, accentBright));
        g.fillEllipse (x (*p) - 2.0f, y - 2.0f, 4.0f, 4.0f);
    }
}

//==============================================================================
NalvoSettingShape::NalvoSettingShape() : NalvoSettingValue ("Shape")
{
    // Shorter than the 180 pixels set by the base constructor, so the shapes go by faster in a
    // drag.
    setMouseDragSensitivity (96);
    setTooltip ("Grain lifetime amplitude window. OFF leaves gain unchanged; fades still apply.");
}

int NalvoSettingShape::getShapeIndex() const
{
    return juce::jlimit (0, 5, juce::roundToInt (getValue()));
}

void NalvoSettingShape::mouseUp (const juce::MouseEvent& e)
{
    // The event of a release still names the button that was let go, which is why the left button
    // can be tested here. The click count keeps the second press of a double-click from advancing
    // the shape again.
    const bool click = isEnabled() && e.mods.isLeftButtonDown() && ! e.mods.isCtrlDown() && ! e.mods.isAltDown()
                       && e.getNumberOfClicks() == 1 && ! e.mouseWasDraggedSinceMouseDown();

    // Shape 5 wraps round to 0. The change is sent before the base class handles the release, so
    // it falls inside the gesture that the press opened.
    if (click)
        setValue ((juce::roundToInt (getValue()) + 1) % 6, juce::sendNotificationSync);

    NalvoSettingValue::mouseUp (e);
}

void NalvoSettingShape::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // A purely horizontal wheel does nothing here.
    if (! isEnabled() || wheel.isInertial || wheel.deltaY == 0.0f || e.mods.isAnyMouseButtonDown())
        return;

    // Ctrl is not filtered out, so on a bound field the wheel can still edit the depth.
    NalvoSettingValue::mouseWheelMove (e, wheel);
}

void NalvoSettingShape::paint (juce::Graphics& g)
{
    const int index = getShapeIndex();
    const bool enabled = isEnabled();

    // The value text is empty when a picture will be drawn in its place. The empty colour is fully
    // transparent, which the painter replaces with the accent.
    nalvoui::drawSettingField (this, g, getLocalBounds(), "Shape", index == 0 ? "OFF" : "", enabled,
                               isMouseOverOrDragging(), false, {}, false, 0);
    paintModulationStrip (g);

    if (index != 0)
    {
        // At most 22 pixels wide, centred under the caption.
        const float d = (float) juce::jmax (getWidth() - 4, 0);
        const float e = juce::jmin (d, 22.0f);
        // For a field 40 pixels wide, `d` is 36 and `e` is 22, so the picture runs from x 9 to 31,
        // centred on 20.
        nalvoui::drawGrainWindowShape (this, g, { d / 2.0f + 2.0f - e / 2.0f, 12.5f, e, 7.0f }, index, enabled);
    }
}

//==============================================================================
NalvoSettingAction::NalvoSettingAction (const juce::String& labelText)
    : ContextButton<juce::Button> (labelText), label (labelText)
{
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
}

void NalvoSettingAction::setValueText (const juce::String& newValueText)
{
    if (newValueText == valueText)
        return;

    valueText = newValueText;
    setButtonText (newValueText);
    repaint();
}

juce::Colour NalvoSettingAction::getValueColour() const
{
    if (colourProvider)
        return colourProvider();

    if (isColourSpecified (valueColourId))
        return findColour (valueColourId);

    return nalvoui::accentColourFor (this, nalvoui::accent);
}

void NalvoSettingAction::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    nalvoui::drawSettingField (this, g, getLocalBounds(), label, valueText, isEnabled(), highlighted || down, compact,
                               getValueColour(), inlineLabel, 0);
}

//==============================================================================
namespace nalvoui
{
// The tint is painted first so that the separator and the texts stay on top of it. The caption's
// layout decides the rectangle `V` left for the value, which is drawn last.
void drawSettingField (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> bounds,
                       const juce::String& label, const juce::String& value, bool enabled, bool highlighted,
                       bool compact, juce::Colour valueColour, bool inlineLabel, int labelReserve)
{
    const auto resolvedAccent = accentColourFor (component, accent);

    if (valueColour.getAlpha() == 0)
        valueColour = resolvedAccent;

    const int x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();

    if (highlighted && enabled)
    {
        g.setColour (resolvedAccent.withAlpha ((juce::uint8) 18));
        g.fillRoundedRectangle ((float) x + 2.0f, (float) y + 2.0f, (float) juce::jmax (w - 4, 0),
                                (float) juce::jmax (h - 4, 0), 3.0f);
    }

    // The condition keeps the height positive. For bounds at y 0 with a height of 24, the line
    // runs from 3 to 21.
    if (! compact && y + h - 3 > 3)
    {
        g.setColour (resolvedAccent.withAlpha ((juce::uint8) 31));
        g.fillRect (x + w - 1, 3, 1, y + h - 6);
    }

    const int c = compact ? 1 : 0;
    // The text is inset by 2 pixels at each side, or by 4 when compact. A compact field without an
    // inline label keeps this whole area for its value.
    const juce::Rectangle<int> T (x + 2 + 2 * c, y + 1, juce::jmax (w - 4 - 4 * c, 0), juce::jmax (h - 2, 0));
    juce::Rectangle<int> V = T;
    auto justification = juce::Justification::centred;

    if (inlineLabel)
    {
        applyCaptionStyle (g, component, enabled);
        const auto caption = label.toUpperCase();
        // The width is measured on the upper-case text that is drawn, plus a 7 pixel gap. Capping
        // it at the area's width keeps the value's width from going negative.
        const int lw = juce::jmin (T.getWidth(), (int) std::ceil (captionFont().getStringWidthFloat (caption)) + 7);
        g.drawText (caption, T.getX(), T.getY(), lw, T.getHeight(), juce::Justification::centredLeft, true);
        V = { T.getX() + lw, T.getY(), T.getWidth() - lw, T.getHeight() };
        justification = juce::Justification::centredLeft;
    }
    else if (! compact)
    {
        applyCaptionStyle (g, component, enabled);
        g.drawFittedText (label.toUpperCase(), T.getX(), T.getY(), juce::jmax (T.getWidth() - labelReserve, 0),
                          juce::jmin (T.getHeight(), 9), juce::Justification::centred, 1);
        // The caption takes at most 9 rows from `y + 1`, so the value row starts right where it
        // ends.
        V = { x + 2, y + 10, juce::jmax (w - 4, 0), 12 };
    }

    g.setFont (juce::Font (10.0f, juce::Font::bold));
    g.setColour (valueColour.withAlpha (enabled ? 0.96f : 0.3f));
    g.drawFittedText (value, V, justification, 1);
}

juce::Path grainWindowShapePath (juce::Rectangle<float> area, int shape)
{
    // The editor's own copy of the engine's table, built on first use.
    static const GrainWindowTable table;
    const float* window = table.shape (juce::jlimit (0, GrainWindowTable::numShapes - 1, shape));

    const float x = area.getX(), bottom = area.getBottom(), w = area.getWidth(), h = area.getHeight();
    juce::Path path;
    // Starting and ending on the baseline gives a window that does not begin or end at zero its
    // vertical sides. With the 49 samples between, that makes 51 points.
    path.startNewSubPath (x, bottom);

    for (int i = 0; i <= 48; ++i)
    {
        const float m = (float) i / 48.0f;
        const int index = juce::jlimit (0, GrainWindowTable::lastPoint, (int) (m * (float) GrainWindowTable::lastPoint));
        // A window value of 1 reaches the top of the area. With the bottom at 19.5 and a height of
        // 7, a value of 0.5 is drawn at y 16.
        path.lineTo (x + w * m, bottom - h * window[index]);
    }

    path.lineTo (x + w, bottom);
    return path;
}

void drawGrainWindowShape (const juce::Component* component, juce::Graphics& g, juce::Rectangle<float> area,
                           int shape, bool enabled)
{
    // A shape field 4 pixels wide or less passes a zero width and ends here.
    if (area.getWidth() <= 0.0f || area.getHeight() <= 0.0f)
        return;

    g.setColour (accentColourFor (component, accent).withAlpha (enabled ? 0.95f : 0.3f));
    g.strokePath (grainWindowShapePath (area, shape),
                  juce::PathStrokeType (1.15f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}
} // namespace nalvoui
} // namespace nalvo
