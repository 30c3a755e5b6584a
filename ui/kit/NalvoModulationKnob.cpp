/*
 * Adds a modulation range to the value knob: Ctrl-drag and the wheel change its depth, Alt-click
 * its polarity, and a menu offers both. Two hidden sliders hold the low and high ends, and
 * getDepth() and setDepth() translate between them and a single signed depth. Where an owner has
 * set the binding callbacks, those replace the sliders for reading, writing and gesture
 * notification. Edits run between beginRangeEdit() and endRangeEdit(), and a drag keeps its edit
 * open until finishRangeGesture().
 */
#include "ui/kit/NalvoModulationKnob.h"

#include <cmath>

#include "ui/kit/KnobFace.h"

namespace nalvo
{
ModRangeReadout::ModRangeReadout()
{
    // The readout appears near the pointer, so it must let mouse events through to what lies
    // below.
    setInterceptsMouseClicks (false, false);
}

void ModRangeReadout::showAt (juce::Component& anchor, const juce::String& newText)
{
    text = newText;
    // The top-level component is the parent, so the readout isn't clipped to the knob's bounds.
    auto* top = anchor.getTopLevelComponent();

    if (getParentComponent() != top)
        top->addChildComponent (this);

    const auto mouse = top->getLocalPoint (nullptr, juce::Desktop::getMousePosition());
    setBounds (NalvoPopupMenuLookAndFeel::getInstance().getTooltipBounds (text, mouse, top->getLocalBounds()));
    setVisible (true);
    // False keeps the keyboard focus where it is.
    toFront (false);
    repaint();
}

void ModRangeReadout::paint (juce::Graphics& g)
{
    NalvoPopupMenuLookAndFeel::getInstance().drawTooltip (g, text, getWidth(), getHeight());
}

//==============================================================================
void NalvoModulationKnob::SecondarySlider::beginDragNotification()
{
    // End the previous gesture before the next begins, so the host sees them in order.
    dragNotification.reset();
    // The object announces the drag start when constructed and the drag end when destroyed.
    // Assigning without the reset above would construct the new one first.
    dragNotification = std::make_unique<juce::Slider::ScopedDragNotification> (*this);
}

void NalvoModulationKnob::SecondarySlider::endDragNotification()
{
    dragNotification.reset();
}

//==============================================================================
NalvoModulationKnob::NalvoModulationKnob (juce::String knobLabel, int mode)
    : NalvoControlKnobBase (std::move (knobLabel)), arcMode (mode)
{
    configureRangeSlider (lowSlider);
    configureRangeSlider (highSlider);
}

// Closes a gesture that is still open, so that the host isn't left with an unfinished one, then
// detaches the sliders from the look-and-feel and listener they refer to.
NalvoModulationKnob::~NalvoModulationKnob()
{
    finishRangeGesture();

    for (auto* s : { &lowSlider, &highSlider })
    {
        s->setLookAndFeel (nullptr);
        s->removeListener (&sliderListener);
        s->endDragNotification();
    }
}

void NalvoModulationKnob::configureRangeSlider (SecondarySlider& s)
{
    // Never a child and never painted: the range sliders only hold values and host gestures.
    s.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    s.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    s.setLookAndFeel (&rangeLook);
    s.addListener (&sliderListener);
}

void NalvoModulationKnob::setArcCentreValue (float value)
{
    centreValue = value;
    // An explicitly set centre value replaces an earlier override, which would otherwise win in
    // getArcCentre().
    hasCentreOverride = false;
    repaint();
}

// Gives the centre as a proportion of the slider's range. A range of -60 to 12 with its centre at
// 0 gives 60 / 72, about 0.83. An empty range gives 0.5, which avoids dividing by zero.
float NalvoModulationKnob::getArcCentre() const
{
    if (hasCentreOverride)
        return centreOverride;

    const auto minimum = (float) slider.getMinimum();
    const float span = juce::jmax ((float) slider.getMaximum(), minimum) - minimum;

    if (span <= 0.0f)
        return 0.5f;

    return juce::jlimit (0.0f, 1.0f, (centreValue - minimum) / span);
}

float NalvoModulationKnob::angleForPosition (float position) const
{
    return nalvoui::angleForPosition (position, arcMode, arcMode == 1 ? getArcCentre() : 0.5f);
}

float NalvoModulationKnob::valueToAngle()
{
    return angleForPosition (getShownValue());
}

bool NalvoModulationKnob::isSplitAngle (float angle)
{
    // Angles are computed in floating point, so the comparison allows a small tolerance.
    return arcMode == 1 && std::abs (angle - nalvoui::knobTopAngle) < 0.001f;
}

//==============================================================================
void NalvoModulationKnob::setModulationRange (float maxDepth, float newDepthScale)
{
    for (auto* s : { &lowSlider, &highSlider })
        s->setRange (-maxDepth, maxDepth, 0.0001);

    depthScale = newDepthScale;
}

// Copies the displayed range into the sliders without notification, since mirroring a state must
// not count as an edit. When the display is empty, the last values stay.
void NalvoModulationKnob::displayChanged()
{
    const auto& shown = getDisplay();

    if (! shown.has_value())
        return;

    lowSlider.setValue (shown->rangeMinimum, juce::dontSendNotification);
    highSlider.setValue (shown->rangeMaximum, juce::dontSendNotification);
    rangeMode = shown->bipolar ? RangeMode::bipolar : RangeMode::unipolar;
}

void NalvoModulationKnob::previewChanged (std::optional<float>)
{
    const auto geometry = getKnobGeometry();
    // Repaints just a square around the ring with 7 px to spare. A ring radius of 40 gives a side
    // of 94.
    const float side = 2.0f * (geometry.ringRadius + 7.0f);
    repaint (juce::Rectangle<float> (side, side).withCentre (geometry.centre).getSmallestIntegerContainer());
}

void NalvoModulationKnob::endGestures()
{
    NalvoControlKnobBase::endGestures();
    finishRangeGesture();
}

void NalvoModulationKnob::stopDrag()
{
    finishRangeGesture();
}

//==============================================================================
float NalvoModulationKnob::getMaxRange() const
{
    // The larger magnitude of the two ends, so a range of -0.5 to 0.5 reaches 0.5.
    auto reach = [] (const juce::Slider& s)
    {
        const double minimum = s.getMinimum();
        return (float) juce::jmax (std::abs (minimum), std::abs (juce::jmax (s.getMaximum(), minimum)));
    };

    return juce::jmax (reach (lowSlider), reach (highSlider));
}

void NalvoModulationKnob::setDepth (float depth)
{
    if (setRange)
    {
        setRange (depth);
        return;
    }

    const float maxRange = getMaxRange();
    const float f = juce::jlimit (-maxRange, maxRange, depth);
    float low = 0.0f, high = 0.0f;

    if (rangeMode == RangeMode::unipolar)
    {
        low = juce::jmin (f, 0.0f);
        high = juce::jmax (f, 0.0f);
    }
    else
    {
        // A bipolar range is symmetric; a negative depth collapses it.
        high = juce::jmax (f, 0.0f);
        low = -high;
    }

    lowSlider.setValue (low, juce::sendNotificationSync);
    highSlider.setValue (high, juce::sendNotificationSync);
}

// The inverse of setDepth(): a unipolar range returns its longer side with the sign kept, a
// bipolar one its magnitude.
float NalvoModulationKnob::getDepth() const
{
    if (getRange)
        return getRange();

    const auto low = (float) lowSlider.getValue();
    const auto high = (float) highSlider.getValue();

    if (rangeMode == RangeMode::unipolar)
        return std::abs (high) > std::abs (low) ? high : low;

    return juce::jmax (std::abs (high), std::abs (low));
}

void NalvoModulationKnob::resetDepth()
{
    if (resetRange)
        resetRange();
    else
        setDepth (0.0f);

    repaint();
}

void NalvoModulationKnob::setPolarity (RangeMode mode)
{
    if (setRangeMode)
    {
        setRangeMode (mode);
        return;
    }

    // Must be read before the mode changes, because getDepth() interprets the sliders by the
    // current mode.
    const float depth = getDepth();
    rangeMode = mode;
    // Without abs() a unipolar depth of -0.3 would collapse to 0 on becoming bipolar. This way it
    // becomes -0.3 to 0.3.
    setDepth (mode == RangeMode::unipolar ? depth : std::abs (depth));
    repaint();
}

ModulationControlView::RangeMode NalvoModulationKnob::getPolarity() const
{
    return getRangeMode ? getRangeMode() : rangeMode;
}

// Opens one edit, through the binding or on both sliders, since a depth change can move both ends.
// It must be paired with endRangeEdit().
void NalvoModulationKnob::beginRangeEdit()
{
    if (beginDrag)
    {
        beginDrag();
        return;
    }

    lowSlider.beginDragNotification();
    highSlider.beginDragNotification();
}

void NalvoModulationKnob::endRangeEdit()
{
    if (endDrag)
    {
        endDrag();
        return;
    }

    lowSlider.endDragNotification();
    highSlider.endDragNotification();
}

//==============================================================================
bool NalvoModulationKnob::beginModulationGesture (const juce::MouseEvent& e)
{
    if (! (e.mods.isCtrlDown() && e.mods.isLeftButtonDown()))
        return false;

    beginRangeEdit();
    rangeGestureActive = true;
    dragDepth = getDepth();
    dragLastY = juce::roundToInt (e.position.y);

    // A double click resets the depth but leaves the gesture open until the button is released, so
    // a drag that follows starts from 0.
    if (e.getNumberOfClicks() >= 2)
    {
        resetDepth();
        dragDepth = 0.0;
        return true;
    }

    dragStep (e);
    showRangeReadout();
    return true;
}

void NalvoModulationKnob::dragStep (const juce::MouseEvent& e)
{
    const float maxRange = getMaxRange();
    const int y = juce::roundToInt (e.position.y);
    // One pixel up adds 1.2 % of the maximum depth, a tenth of that with Shift.
    double delta = (dragLastY - y) * (double) maxRange * 0.012;

    if (e.mods.isShiftDown())
        delta *= 0.1;

    const double d = juce::jlimit (-(double) maxRange, (double) maxRange, dragDepth + delta);
    setDepth ((float) d);
    // The exact depth is kept here and not read back from the sliders, whose 0.0001 step could
    // swallow small moves. It is already clamped, so turning back at a limit takes effect at once.
    dragDepth = d;
    dragLastY = y;
}

void NalvoModulationKnob::continueModulationGesture (const juce::MouseEvent& e)
{
    if (! rangeGestureActive)
        return;

    dragStep (e);
    showRangeReadout();
}

void NalvoModulationKnob::endModulationGesture (const juce::MouseEvent&)
{
    finishRangeGesture();
}

// Reached from mouse-up, stopDrag(), endGestures() and the destructor. The flag ensures that a
// begun edit is ended once, whichever comes first.
void NalvoModulationKnob::finishRangeGesture()
{
    if (! rangeGestureActive)
        return;

    endRangeEdit();
    rangeGestureActive = false;
    readout.setVisible (false);
}

void NalvoModulationKnob::showRangeReadout()
{
    readout.showAt (slider, juce::String (lowSlider.getValue(), 2) + " / " + juce::String (highSlider.getValue(), 2));
}

void NalvoModulationKnob::modulationWheel (float deltaY, bool shiftDown)
{
    if (deltaY == 0.0f)
        return;

    // The size of the wheel move doesn't matter, just its sign. With a depth scale of 0.5 an event
    // changes the depth by 0.01, or 0.001 with Shift.
    float step = (deltaY > 0.0f ? 0.02f : -0.02f) * depthScale;

    if (shiftDown)
        step *= 0.1f;

    // There is no release event for a wheel, so each step is a complete edit of its own.
    beginRangeEdit();
    setDepth (getDepth() + step);
    endRangeEdit();
}

void NalvoModulationKnob::altClick (const juce::MouseEvent&)
{
    const auto flipped = getPolarity() == RangeMode::unipolar ? RangeMode::bipolar : RangeMode::unipolar;

    // The binding's polarity switch is its own undoable step.
    if (setRangeMode)
    {
        setPolarity (flipped);
        return;
    }

    beginRangeEdit();
    setPolarity (flipped);
    endRangeEdit();
}

//==============================================================================
StylizedMenu NalvoModulationKnob::createControlMenu()
{
    StylizedMenu m;
    m.addItem (1, "Reset Value");

    if (menu)
    {
        m.addSeparator();
        menu (m);
    }
    else
    {
        m.addItem (2, "Reset Mod range");
        m.addItem (3, "Switch mod uni/bi");
    }

    return m;
}

void NalvoModulationKnob::showControlMenu()
{
    auto m = createControlMenu();
    // Taken now: the binding's handler must act on the route the menu was opened for.
    std::function<void (int)> handler = captureMenuCommand ? captureMenuCommand() : nullptr;
    juce::Component::SafePointer<NalvoModulationKnob> safeThis (this);
    // The menu returns at once and may outlive the knob, so the result goes to a static function
    // that checks the safe pointer.
    m.showMenuAsync (StylizedMenu::optionsFor (&slider),
                     [safeThis, handler] (int result) { applyControlMenuResult (safeThis, result, handler); });
}

void NalvoModulationKnob::applyControlMenuResult (juce::Component::SafePointer<NalvoModulationKnob> knob, int result,
                                                  const std::function<void (int)>& capturedHandler)
{
    if (knob == nullptr || result == 0)
        return;

    // A captured handler receives all ids, including 1 for the value reset. The code below is for
    // knobs without one.
    if (capturedHandler)
    {
        capturedHandler (result);
        return;
    }

    if (result == 1)
    {
        // This changes the value and not the range, so it stays outside the range edit opened
        // below.
        knob->resetValueToDefault();
        return;
    }

    knob->beginRangeEdit();

    if (result == 2)
        knob->resetDepth();
    else
        knob->setPolarity (knob->getPolarity() == RangeMode::unipolar ? RangeMode::bipolar : RangeMode::unipolar);

    knob->endRangeEdit();
}

//==============================================================================
void NalvoModulationKnob::drawDial (juce::Graphics& g, const KnobGeometry& geometry)
{
    nalvoui::ModulationDialState state;
    state.shownValue = getShownValue();
    state.previewValue = getPreviewValue();
    // Points into the knob's own display without copying it, so the state is valid just for this
    // drawing call.
    state.display = getDisplay().has_value() ? &*getDisplay() : nullptr;
    state.ownLow = (float) lowSlider.getValue();
    state.ownHigh = (float) highSlider.getValue();
    state.depthScale = depthScale;
    // Asks getPolarity() and not rangeMode, so that a binding's mode takes precedence.
    state.unipolar = getPolarity() == RangeMode::unipolar;
    state.arcMode = arcMode;
    state.arcCentre = arcMode == 1 ? getArcCentre() : 0.5f;
    nalvoui::drawModulationDial (g, *this, geometry, state);
}
} // namespace nalvo
