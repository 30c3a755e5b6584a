/*
 * Turns mouse input on two stacked rails into slider changes and paints both rows from the result.
 * A rail receives the press first and either keeps it for modulation editing or hands it, in bar
 * coordinates, to the bar's own handlers. These hold one ScopedDragNotification from press to
 * release and write the slider, whose listener call repaints the bar. Painting reads everything
 * back through railGeometry, so a drag never draws its own state. dragZone and dragNotification
 * are set and cleared together, and endValueDrag is the place that clears them.
 */
#include "ui/editor/GrainCloudPanWidthBar.h"

#include <cmath>

#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
//==============================================================================
GrainCloudPanWidthBar::RailControl::RailControl (GrainCloudPanWidthBar& ownerBar, Zone railKind, const juce::String& name)
    : NalvoSettingValue (name), owner (ownerBar), kind (railKind)
{
}

// Claims only points that zoneAt gives to this rail's half, so hit testing and the bar's own drags
// share one dividing line.
bool GrainCloudPanWidthBar::RailControl::hitTest (int x, int y)
{
    const auto inBar = owner.getLocalPoint (this, juce::Point<int> (x, y)).toFloat();
    return owner.zoneAt (inBar) == kind;
}

void GrainCloudPanWidthBar::RailControl::mouseDown (const juce::MouseEvent& e)
{
    // Latched at the press, so the drag and the release go to the same handler even when Ctrl or
    // Alt is let go halfway. Otherwise one side would see a press without its release.
    modifierPress = e.mods.isCtrlDown() || e.mods.isAltDown() || e.mods.isRightButtonDown();

    if (modifierPress)
        NalvoSettingValue::mouseDown (e);
    else
        owner.mouseDown (e.getEventRelativeTo (&owner));
}

void GrainCloudPanWidthBar::RailControl::mouseDrag (const juce::MouseEvent& e)
{
    if (modifierPress)
        NalvoSettingValue::mouseDrag (e);
    else
        owner.mouseDrag (e.getEventRelativeTo (&owner));
}

void GrainCloudPanWidthBar::RailControl::mouseUp (const juce::MouseEvent& e)
{
    if (modifierPress)
        NalvoSettingValue::mouseUp (e);
    else
        owner.mouseUp (e.getEventRelativeTo (&owner));

    // Cleared last, as the branch above still needs it to route this release.
    modifierPress = false;
}

void GrainCloudPanWidthBar::RailControl::mouseDoubleClick (const juce::MouseEvent& e)
{
    // Ctrl with a double-click clears the modulation range and leaves the value alone. The
    // resetRange callback takes precedence, and setRange to 0 is the fallback.
    if (e.mods.isCtrlDown())
    {
        if (e.mods.isRightButtonDown())
            return;

        if (resetRange)
            resetRange();
        else if (ModulationControlView::setRange)
            ModulationControlView::setRange (0.0f);

        return;
    }

    // An Alt double-click stops here, so it doesn't reset the value.
    if (! e.mods.isAltDown())
        owner.mouseDoubleClick (e.getEventRelativeTo (&owner));
}

void GrainCloudPanWidthBar::RailControl::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (e.mods.isCtrlDown())
    {
        NalvoSettingValue::mouseWheelMove (e, wheel);
        return;
    }

    // Inertial events would keep moving the value after the fingers have left, and a wheel turn
    // with a button held would open a second gesture inside a running drag.
    if (wheel.isInertial || e.mods.isAnyMouseButtonDown())
        return;

    const float a = wheel.deltaY != 0.0f ? wheel.deltaY : wheel.deltaX;

    if (a == 0.0f)
        return;

    auto& slider = owner.sliderFor (kind);
    const double span = slider.getMaximum() - slider.getMinimum();
    // A delta of 1 moves 15 % of the range, or 1.5 % with Shift. For a span of 2 and a delta of
    // 0.5 the step is 2 * 0.5 * 0.15 = 0.15.
    const double step = span * (double) a * 0.15 * (e.mods.isShiftDown() ? 0.1 : 1.0);
    setInOneGesture (slider, juce::jlimit (slider.getMinimum(), slider.getMaximum(), slider.getValue() + step));
}

//==============================================================================
GrainCloudPanWidthBar::GrainCloudPanWidthBar (juce::Slider& pan, juce::Slider& width)
    : panSlider (pan), widthSlider (width)
{
    setName ("Cloud Pan/Width");
    addAndMakeVisible (widthRail);
    addAndMakeVisible (panRail);
    widthRail.setTooltip ("Output width: drag either side outwards to widen, inwards for mono. Double-click for 100%.");
    panRail.setTooltip ("Output pan: drag left or right. Double-click to center. LEDs show the live value.");
    // Without a binding the rails' "Reset value" resets the value they stand for, not their own.
    widthRail.resetCallback = [this] { setInOneGesture (widthSlider, widthResetValue); };
    panRail.resetCallback = [this] { setInOneGesture (panSlider, panResetValue); };
    // Listening to the sliders repaints the bar for changes that come from elsewhere too, not just
    // from its own drags. Both sliders must outlive the bar, because the destructor still calls
    // them.
    panSlider.addListener (this);
    widthSlider.addListener (this);
}

GrainCloudPanWidthBar::~GrainCloudPanWidthBar()
{
    // Goes first: an open notification refers to its slider and reports the end of the drag to it
    // when destroyed.
    endGestures();
    widthSlider.removeListener (this);
    panSlider.removeListener (this);
}

GrainCloudPanWidthBar::RailGeometry GrainCloudPanWidthBar::railGeometry() const
{
    RailGeometry geometry;
    // A margin of 2 pixels on each side, with the size held at 0 so that a tiny bar gives no
    // negative rectangle.
    geometry.inner = { 2.0f, 2.0f, (float) juce::jmax (0, getWidth() - 4), (float) juce::jmax (0, getHeight() - 4) };
    geometry.pan = (float) panSlider.getValue();

    const double span = widthSlider.getMaximum() - widthSlider.getMinimum();
    // Width as a share of its range, with 0 for an empty range instead of a division by zero.
    geometry.widthProportion = span > 0.0 ? (float) ((widthSlider.getValue() - widthSlider.getMinimum()) / span) : 0.0f;

    // A live modulated value replaces the parameter value while the binding publishes one.
    if (const auto live = panRail.getPreviewValue())
        geometry.pan = 2.0f * *live - 1.0f;

    // The live width is already a proportion and is used as it is, whereas the live pan above is
    // stretched from 0..1 to -1..1, so that 0.75 becomes 0.5.
    if (const auto live = widthRail.getPreviewValue())
        geometry.widthProportion = *live;

    return geometry;
}

GrainCloudPanWidthBar::Zone GrainCloudPanWidthBar::zoneAt (juce::Point<float> p) const
{
    if (! getLocalBounds().toFloat().contains (p))
        return Zone::None;

    // The integer division matches the split in resized, so a bar 21 high changes zone at y = 10,
    // exactly where the pan rail begins.
    return p.y < (float) (getHeight() / 2) ? Zone::Width : Zone::Pan;
}

std::array<GrainCloudPanWidthBar::Led, GrainCloudPanWidthBar::ledCount>
GrainCloudPanWidthBar::railLeds (Zone kind, float value, float x, float w)
{
    std::array<Led, ledCount> leds;

    const float pan = juce::jlimit (-1.0f, 1.0f, value);
    // The marked pan LED: a pan of 0.5 gives 8, the eighth LED right of the centre. px below keeps
    // the unrounded position, so the glow moves smoothly between LEDs.
    const int panMark = juce::roundToInt (16.0f * pan);
    const float px = x + (pan + 1.0f) / 2.0f * w;
    // How many LEDs are lit on each side of the centre, up to 14. That leaves room for the marked
    // one and a faint one beyond it, even at full width.
    const int k = juce::roundToInt (14.0f * juce::jlimit (0.0f, 1.0f, value));

    for (int i = -16; i <= 16; ++i)
    {
        auto& led = leds[(size_t) (i + 16)];
        led.x = x + w / 2.0f + (float) i * w / 32.0f;

        if (kind == Zone::Pan)
        {
            led.marked = i == panMark;
            // Nearness to the pan position, 1 on the spot. The seventh power makes it fall off
            // quickly: a quarter of the row away, 0.75^7 is about 0.13. The jmax avoids dividing
            // by a zero width.
            const float A = juce::jlimit (0.0f, 1.0f, 1.0f - std::abs (led.x - px) / juce::jmax (w, 1.0f));
            led.alpha = 0.8f * std::pow (A, 7.0f) + 0.1f * (1.0f - (float) std::abs (i) / 16.0f) + 0.05f;
        }
        else
        {
            // Distance from the marked LED, negative inside the spread. A proportion of 0.5 gives
            // k = 7: offsets up to 7 are lit, 8 is marked, 9 is faint and the rest nearly dark,
            // mirrored on both sides.
            const int D = std::abs (i) - k - 1;
            led.marked = D == 0;
            led.alpha = D == 0 ? 0.96f : (D < 0 ? 0.88f : (D == 1 ? 0.25f : 0.08f));
        }

        led.radius = led.marked ? 1.75f : 1.25f;
    }

    return leds;
}

void GrainCloudPanWidthBar::setInOneGesture (juce::Slider& slider, double value)
{
    juce::Slider::ScopedDragNotification gesture (slider);
    // Sent synchronously so that listeners hear the new value while the gesture is still open; it
    // closes when this function returns.
    slider.setValue (value, juce::sendNotificationSync);
}

// Destroying the notification ends the slider's drag. Does nothing harmful when no drag is open,
// so callers needn't check.
void GrainCloudPanWidthBar::endValueDrag()
{
    dragNotification.reset();
    dragZone = Zone::None;
}

void GrainCloudPanWidthBar::endGestures()
{
    endValueDrag();
    widthRail.stopDrag();
    panRail.stopDrag();
}

void GrainCloudPanWidthBar::resized()
{
    // An odd height gives its spare pixel to the pan rail.
    const int half = getHeight() / 2;
    widthRail.setBounds (0, 0, getWidth(), half);
    panRail.setBounds (0, half, getWidth(), getHeight() - half);
}

void GrainCloudPanWidthBar::mouseDown (const juce::MouseEvent& e)
{
    // Closes a drag whose release never arrived before a new one can start.
    endValueDrag();

    if (! e.mods.isLeftButtonDown() || e.mods.isCtrlDown() || e.mods.isRightButtonDown())
        return;

    dragZone = zoneAt (e.position);

    if (dragZone == Zone::None)
        return;

    auto& slider = sliderFor (dragZone);
    dragNotification = std::make_unique<juce::Slider::ScopedDragNotification> (slider);
    dragStartValue = slider.getValue();
    dragStartX = e.position.x;
    // The side of the row's middle that was pressed, -1 for left. It stays fixed for the whole
    // drag, so crossing the middle doesn't flip the direction.
    widthSide = e.position.x < 2.0f + (float) (getWidth() - 4) / 2.0f ? -1.0f : 1.0f;
}

void GrainCloudPanWidthBar::mouseDrag (const juce::MouseEvent& e)
{
    const float inner = (float) (getWidth() - 4);

    if (dragZone == Zone::None || inner <= 0.0f)
        return;

    // The movement as a share of the inner width, a tenth of it with Shift.
    const double step = (double) ((e.position.x - dragStartX) / inner) * (e.mods.isShiftDown() ? 0.1 : 1.0);
    auto& slider = sliderFor (dragZone);
    // Pan covers its span of 2 over the full row, width over half a row, hence 2 and 4. Pressed on
    // the left and moved left by a tenth of the row, width changes by 4 * -1 * -0.1 = +0.4.
    const double target = dragZone == Zone::Pan ? dragStartValue + 2.0 * step
                                                : dragStartValue + 4.0 * (double) widthSide * step;
    slider.setValue (juce::jlimit (slider.getMinimum(), slider.getMaximum(), target), juce::sendNotificationSync);

    // Incremental, so Shift may be pressed or released mid-drag without a jump.
    dragStartValue = slider.getValue();
    // Together with rereading the clamped value, this makes the slider respond at once when the
    // mouse turns back after overshooting an end.
    dragStartX = e.position.x;
}

void GrainCloudPanWidthBar::mouseUp (const juce::MouseEvent&)
{
    endValueDrag();
}

void GrainCloudPanWidthBar::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (! e.mods.isLeftButtonDown() || e.mods.isCtrlDown())
        return;

    const auto zone = zoneAt (e.position);

    if (zone == Zone::None)
        return;

    // Any drag must be closed before the reset opens its own gesture on the slider.
    endValueDrag();
    setInOneGesture (sliderFor (zone), zone == Zone::Pan ? panResetValue : widthResetValue);
}

void GrainCloudPanWidthBar::drawRail (juce::Graphics& g, const RailControl& rail, const RailGeometry& geometry) const
{
    using namespace nalvoui;
    const auto r = geometry.inner;
    const float x = r.getX(), w = r.getWidth();
    const bool isPan = rail.kind == Zone::Pan;
    // Row heights within the inner rectangle. In a bar 20 high the inner height is 16, which puts
    // width at y = 4 and pan at y = 13.
    const float yR = r.getY() + (isPan ? 0.6875f : 0.125f) * r.getHeight();

    g.setColour (accentColourFor (&rail, accentDim).withAlpha (0.16f));
    g.drawLine (x, yR, x + w, yR, 0.7f);

    const auto ledColour = accentColourFor (&rail, accent);

    for (const auto& led : railLeds (rail.kind, isPan ? geometry.pan : geometry.widthProportion, x, w))
    {
        g.setColour (ledColour.withAlpha (led.alpha));
        g.fillEllipse (led.x - led.radius, yR - led.radius, 2.0f * led.radius, 2.0f * led.radius);
    }

    const float yS = yR + 3.0f;
    g.setColour (accentColourFor (&rail, accentDim).withAlpha (0.12f));
    g.drawLine (x, yS, x + w, yS, 0.5f);

    const auto& shown = rail.getDisplay();

    if (! shown.has_value())
        return;

    // Draws one modulation range, given in 0..1. Pan maps it along the whole row, width mirrors it
    // about the middle: 0.25 to 0.5 on a row 100 wide from x = 0 covers 62.5 to 75 and 37.5 to 25.
    const auto segment = [&] (float s, float e)
    {
        if (isPan)
        {
            g.drawLine (x + s * w, yS, x + e * w, yS, 1.0f);
            return;
        }

        const float mid = x + w / 2.0f;
        g.drawLine (mid + s * w / 2.0f, yS, mid + e * w / 2.0f, yS, 1.0f);
        g.drawLine (mid - s * w / 2.0f, yS, mid - e * w / 2.0f, yS, 1.0f);
    };

    // Ranges of other sources come first, so this source's own range stays visible on top of them.
    g.setColour (neutralColourFor (&rail, textDim).withAlpha (0.35f));

    for (const auto& [s, e] : shown->otherSegments)
        segment (s, e);

    if (shown->hasAssignment)
    {
        g.setColour (accentColourFor (&rail, shown->inverted ? modulationDark : modulation)
                         .withAlpha (shown->inactive ? 0.2f : 0.65f));

        for (const auto& [s, e] : shown->ownSegments)
            segment (s, e);
    }
}

void GrainCloudPanWidthBar::paint (juce::Graphics& g)
{
    g.fillAll (nalvoui::background);
    // Taken once, so both rows show the same moment.
    const auto geometry = railGeometry();
    drawRail (g, panRail, geometry);
    drawRail (g, widthRail, geometry);
}
} // namespace nalvo
