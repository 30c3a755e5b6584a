/*
 * Draws a dial with six layer slots and turns mouse input on those slots into layer selection,
 * bypass, solo or menu requests. Setters, slider callbacks and mouse handlers store state and ask
 * for a repaint. The drawing happens in paint(), which rebuilds two cached image layers only when
 * a key of their inputs has changed, then composes them with the moving lights. Flashes are
 * started by flashLayer() and faded by updateFrame(), which share the LED arrays and must be given
 * times from the same clock. Geometry comes from one function of panel size and extra height, so
 * drawing, hit testing and repaint areas agree.
 */
#include "ui/editor/SelectorPanel.h"

#include <algorithm>
#include <cmath>

#include "engine/EngineMath.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
constexpr float pi = juce::MathConstants<float>::pi;
// Angles are radians clockwise from 12 o'clock. The sweep runs from 225 degrees (lower left) over
// the top to 495, which is 135 (lower right), a span of 270. The gap below is 60 degrees wide,
// centred on the bottom. Values beyond a full turn keep each end larger than its start.
constexpr float sweepStart = 1.25f * pi;
constexpr float sweepEnd = 2.75f * pi;
constexpr float sweepSpan = 1.5f * pi;
constexpr float gapStart = 3.0f * pi - pi / 6.0f;
constexpr float gapEnd = 3.0f * pi + pi / 6.0f;
// Both offsets are pixels added to the hub radius c, so the rings keep their distance from the hub
// when the dial scales.
constexpr float slotRadiusOffset = 66.0f;
constexpr float ledRadiusOffset = 36.0f;
constexpr float slotHitRadius = 20.0f;
// The full-light time must stay below the minimum hold, since the fade takes what lies between
// them: at least 220 - 90 = 130 ms.
constexpr double ledFullMs = 90.0;
constexpr double minimumHoldMs = 220.0;
constexpr int chaosDots = 25;
constexpr float ledRadius = 4.1f;

// Expects 0 to 1 and returns the same range with a flat start and end: 0.25 gives 0.156, 0.5 gives
// 0.5.
float smoothStep (float e) noexcept
{
    return e * e * (3.0f - 2.0f * e);
}

// The clamp matters because JUCE asserts that a float alpha lies between 0 and 1.
juce::Colour withAlpha (juce::Colour colour, float alpha)
{
    return colour.withAlpha (juce::jlimit (0.0f, 1.0f, alpha));
}

// Here m is half the side of the square the gradient crosses, from its light upper left corner to
// its dark lower right one.
juce::ColourGradient plateGradient (juce::Point<float> centre, float m)
{
    juce::ColourGradient gradient (juce::Colour (0xff3a3a36), centre.x - m, centre.y - m, juce::Colour (0xff080909),
                                   centre.x + m, centre.y + m, false);
    gradient.addColour (0.32, juce::Colour (0xff191a19));
    gradient.addColour (0.7, juce::Colour (0xff0c0d0d));
    return gradient;
}

void fillDisc (juce::Graphics& g, juce::Point<float> centre, float radius)
{
    g.fillEllipse (centre.x - radius, centre.y - radius, 2.0f * radius, 2.0f * radius);
}

// Takes the same clockwise-from-the-top angles as pointAt(), so arcs and points computed from one
// angle line up.
void strokeArc (juce::Graphics& g, juce::Point<float> centre, float radius, float from, float to, float width)
{
    juce::Path arc;
    arc.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, from, to, true);
    g.strokePath (arc, juce::PathStrokeType (width));
}
} // namespace

//==============================================================================
SelectorPanel::SelectorSlider::SelectorSlider (SelectorPanel& ownerPanel) : NalvoSettingValue ("Conduit"), owner (&ownerPanel)
{
}

// The display's ranges are painted into a cached layer. Raising the revision makes the next
// LayerKey differ; a repaint alone would show the old ranges again.
void SelectorPanel::SelectorSlider::displayChanged()
{
    ++owner->displayRevision;
    owner->repaint();
}

// The live value is drawn afresh in drawLightsBelow(), so the cached layers stay valid and no
// revision is needed. Its dot lies c + 8 from the centre with radius 2.5, inside the slider's half
// side of c + 12.
void SelectorPanel::SelectorSlider::previewChanged (std::optional<float>)
{
    owner->repaint (getBounds().expanded (8));
}

//==============================================================================
bool SelectorPanel::LayerKey::operator== (const LayerKey& o) const noexcept
{
    // Each field of the key has to be compared here. One left out would let paint() keep stale
    // layers after that input changed.
    return bounds == o.bounds && inner == o.inner && colours == o.colours && style == o.style && metalFrames == o.metalFrames
        && selected == o.selected && current == o.current && displayRevision == o.displayRevision && states == o.states
        && loaded == o.loaded && missing == o.missing && dropHover == o.dropHover && randomness == o.randomness;
}

SelectorPanel::SelectorPanel() : PanelFrame ("SelectorPanel")
{
    setName ("Material selection and playback state");

    selectorSlider.setName ("Material selector");
    selectorSlider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    selectorSlider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    // The qualified call goes straight to JUCE's own setRange, whatever the class in between
    // declares.
    selectorSlider.juce::Slider::setRange (0.0, 1.0, 0.0001);
    // Both a double click and a single click with Alt held are set to return the value to 0.
    selectorSlider.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
    selectorSlider.setTooltip ("Select the material used for new grains.");
    selectorSlider.setLookAndFeel (&invisibleLook);

    randomnessSlider.setName ("Material selection randomness");
    randomnessSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    randomnessSlider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    randomnessSlider.setRange (0.0, 1.0, 0.0001);
    randomnessSlider.setTooltip ("Randomize which material supplies each new grain.");
    randomnessSlider.setLookAndFeel (&invisibleLook);

    droneButton.setTooltip ("Drone: sustain playback without held MIDI notes. Click to toggle.");

    // JUCE puts later children in front, so where bounds overlap the randomness slider gets the
    // mouse first, then the selector slider.
    addAndMakeVisible (droneButton);
    addAndMakeVisible (selectorSlider);
    addAndMakeVisible (randomnessSlider);
    selectorSlider.addListener (this);
    randomnessSlider.addListener (this);
}

// Listeners and look are detached while the panel and `invisibleLook` still exist, so neither
// slider keeps a pointer to them during member destruction.
SelectorPanel::~SelectorPanel()
{
    selectorSlider.removeListener (this);
    randomnessSlider.removeListener (this);
    selectorSlider.setLookAndFeel (nullptr);
    randomnessSlider.setLookAndFeel (nullptr);
}

void SelectorPanel::endGestures()
{
    selectorSlider.endValueDrag();
    randomnessSlider.endValueDrag();
}

//==============================================================================
SelectorPanel::DialGeometry SelectorPanel::dialGeometryFor (int width, int height, int extra) noexcept
{
    const float w = (float) juce::jmax (0, width - 8);
    const float h = (float) juce::jmax (0, juce::jmax (0, height + extra) - 8);
    return { w / 2.0f + 4.0f, h / 2.0f + 4.0f, 0.185f * juce::jmin (w, h) };
}

SelectorPanel::DialGeometry SelectorPanel::getDialGeometry() const noexcept
{
    return dialGeometryFor (getWidth(), getHeight(), extraHeight);
}

// Sine goes to x and negated cosine to y because angle 0 points up and screen y grows downwards.
juce::Point<float> SelectorPanel::pointAt (float angle, float radius) const noexcept
{
    const auto d = getDialGeometry();
    return { d.cx + radius * std::sin (angle), d.cy - radius * std::cos (angle) };
}

// Six slots share five steps of 54 degrees, so slot 0 sits on the sweep's start and slot 5 on its
// end.
float SelectorPanel::slotAngle (int slot) noexcept
{
    return sweepStart + (float) slot * sweepSpan / 5.0f;
}

juce::Point<float> SelectorPanel::slotCentre (int slot) const noexcept
{
    return pointAt (slotAngle (slot), getDialGeometry().c + slotRadiusOffset);
}

int SelectorPanel::slotAt (juce::Point<float> point) const noexcept
{
    // At most one slot can match: neighbouring centres are at least 2 * 66 * sin(27 degrees),
    // about 60 pixels, apart even with c at 0, while two hit circles together reach 40.
    for (int k = 0; k < numSlots; ++k)
        if (slotCentre (k).getDistanceFrom (point) <= slotHitRadius)
            return k;

    return -1;
}

std::array<bool, SelectorPanel::numSlots> SelectorPanel::enabledLayers() const noexcept
{
    std::array<bool, numSlots> enabled {};

    // A solo is not worked out here. The other layers drop out only because the states handed in
    // mark them as muted.
    for (int k = 0; k < numSlots; ++k)
        enabled[(size_t) k] = loadedFlags[(size_t) k] && (layerStates[(size_t) k] == 0 || layerStates[(size_t) k] == 3);

    return enabled;
}

int SelectorPanel::layerForValue (float value) const noexcept
{
    const auto enabled = enabledLayers();
    // A negative pick is raised to 0, so callers can index a slot with the result without a check.
    return juce::jmax (0, (int) EngineMath::pickEnabledLayer (value, enabled.data()));
}

int SelectorPanel::currentLayer() const noexcept
{
    return layerForValue ((float) selectorSlider.getValue());
}

//==============================================================================
void SelectorPanel::setSelectedLayer (int layer)
{
    // An index out of range is ignored here, while selectSlot() wraps it round.
    if (layer < 0 || layer >= numSlots || layer == selectedSlot)
        return;

    selectedSlot = layer;
    repaint();
}

void SelectorPanel::setLayerStates (const std::array<int, numSlots>& states)
{
    // Like the other setters, this returns early on equal data, so the editor can feed it every
    // frame without causing repaints.
    if (states == layerStates)
        return;

    layerStates = states;
    repaint();
}

void SelectorPanel::setLoadedLayers (const std::array<bool, numSlots>& loaded, const std::array<bool, numSlots>& missing)
{
    if (loaded == loadedFlags && missing == missingFlags)
        return;

    loadedFlags = loaded;
    missingFlags = missing;
    repaint();
}

void SelectorPanel::setDropHover (const std::array<bool, numSlots>& hover)
{
    if (hover == dropHover)
        return;

    dropHover = hover;
    repaint();
}

void SelectorPanel::setExtraHeight (int pixels)
{
    if (pixels == extraHeight)
        return;

    extraHeight = pixels;
    // The dial centre, the stored dot centres and the sliders depend on the extra height, yet the
    // component's own size has not changed, so JUCE would not call resized() by itself.
    resized();
    repaint();
}

void SelectorPanel::setDroneButtonEdge (float x)
{
    if (x == droneButtonEdge)
        return;

    droneButtonEdge = x;
    // Only the child button moves, and the panel's own art does not use the edge, so no full
    // repaint is asked for.
    resized();
}

void SelectorPanel::selectSlot (int slot)
{
    // The second addition handles C++'s negative remainders: -1 % 6 is -1, plus 6 is 5, so
    // stepping below slot 0 lands on slot 5, and 6 lands on slot 0.
    const int k = ((slot % numSlots) + numSlots) % numSlots;

    if (k == selectedSlot)
        return;

    selectedSlot = k;
    repaint();

    // The callback comes last, so a handler already reads the new slot from getSelectedLayer(). If
    // it passes the same slot to setSelectedLayer(), that call returns at once and nothing loops.
    if (onLayerSelected)
        onLayerSelected (k);
}

//==============================================================================
float SelectorPanel::ledLevelAt (double age, double hold) noexcept
{
    // A time earlier than the flash start counts as age 0 and gives full light.
    age = juce::jmax (0.0, age);

    if (age <= ledFullMs)
        return 1.0f;

    const double h = juce::jmax (hold, minimumHoldMs);

    if (age >= h)
        return 0.0f;

    // With a hold of 220 and an age of 155 ms, e is 65 / 130 = 0.5 and the level is 0.5. At 90 ms
    // the fade starts from 1 and at 220 it reaches 0, so the curve has no jump at either end.
    const auto e = (float) juce::jlimit (0.0, 1.0, (age - ledFullMs) / juce::jmax (h - ledFullMs, 1.0));
    return 1.0f - smoothStep (e);
}

bool SelectorPanel::updateFrame()
{
    return updateFrame (juce::Time::getMillisecondCounterHiRes());
}

bool SelectorPanel::updateFrame (double nowMs)
{
    bool repainted = false;

    // Only the slots whose light fades, or that pulse as solo, are drawn again.
    for (size_t k = 0; k < (size_t) numSlots; ++k)
    {
        bool changed = false;

        // A dark LED is skipped until flashLayer() sets its level to 1 again, so idle slots cost
        // no repaint unless they are solo.
        if (ledLevels[k] > 0.0f)
        {
            const float level = ledLevelAt (nowMs - ledStartTimes[k], ledHoldTimes[k]);
            changed = std::abs (level - ledLevels[k]) > 0.001f;
            ledLevels[k] = level;
        }

        // State 3 is repainted on each call even with a dark LED, because its pulse is computed
        // from the clock at paint time.
        if (changed || layerStates[k] == 3)
        {
            repaint (slotRepaintArea ((int) k));
            repainted = true;
        }
    }

    return repainted;
}

// Uses the selected plate's size for any slot, so the area also fits after the selection moves. It
// must be widened if a light or halo grows, because drawLightsAbove() uses it to decide whether a
// slot needs drawing.
juce::Rectangle<int> SelectorPanel::slotRepaintArea (int slot) const noexcept
{
    // The selected plate (34) with its halo and flash ring, and the light with its largest glow.
    const auto plate = juce::Rectangle<float> (34.0f, 34.0f).withCentre (slotCentre (slot)).expanded (10.0f);
    const auto light = juce::Rectangle<float> (30.0f, 30.0f).withCentre (pointAt (slotAngle (slot), getDialGeometry().c + ledRadiusOffset));
    return plate.getUnion (light).getSmallestIntegerContainer().expanded (1);
}

void SelectorPanel::flashLayer (int layer, double lengthMs)
{
    flashLayer (layer, lengthMs, juce::Time::getMillisecondCounterHiRes());
}

void SelectorPanel::flashLayer (int layer, double lengthMs, double nowMs)
{
    if (layer < 0 || layer >= numSlots)
        return;

    // The level is set at once rather than at the next updateFrame(), so the following paint
    // already shows full light. A second flash during a fade restarts it with the new length.
    ledLevels[(size_t) layer] = 1.0f;
    ledStartTimes[(size_t) layer] = nowMs;
    ledHoldTimes[(size_t) layer] = juce::jmax (lengthMs, minimumHoldMs);
    repaint (slotRepaintArea (layer));
}

float SelectorPanel::getLedLevel (int layer) const noexcept
{
    return layer >= 0 && layer < numSlots ? ledLevels[(size_t) layer] : 0.0f;
}

//==============================================================================
std::array<float, SelectorPanel::numSchedulerDots> SelectorPanel::schedulerDotsFor (const SchedulerDisplaySnapshot& snapshot) noexcept
{
    std::array<float, numSchedulerDots> dots {};

    if (snapshot.single)
        return dots;

    // The lower bounds keep the divisions by d and s finite when an interval or bar length is zero
    // or negative.
    const double d = juce::jmax (snapshot.intervalSeconds, 1.0e-9);
    const double s = juce::jmax (snapshot.barSeconds, 1.0e-9) / (double) numSchedulerDots;
    // An unscattered pulse fills 55 percent of a dot's window, but never more than the interval,
    // so pulses cannot overlap.
    const double e = juce::jmin (0.55 * s, d);
    // Scatter widens the pulse up to the whole interval, where the pattern becomes an even glow.
    // Since e is above zero, so is b, and the division by b below is sound.
    const double b = juce::jmin (juce::jmax (snapshot.scatterSeconds, 0.0) + e, d);
    // Dividing by 0.55 makes one unscattered pulse light a dot fully, and e / b dims a pulse as it
    // widens. With s = 0.1, d = 1 and character 0.5 or more, no scatter gives dot 0 the value 1.
    // Scatter of 0.055 makes b = 0.11 and spreads it as 0.91 on dot 0 and 0.09 on dot 1. Character
    // below 0.5 dims in proportion.
    const double gain = juce::jmin (2.0 * (double) snapshot.character, 1.0) * e / b / 0.55;

    // The time covered by pulses of width b, one every d, from 0 up to t.
    const auto covered = [d, b] (double t) { return std::floor (t / d) * b + juce::jmin (b, std::fmod (t, d)); };

    for (int i = 0; i < numSchedulerDots; ++i)
    {
        // The difference of two running totals gives the coverage of one window, even if it holds
        // several pulses or a part of one.
        const double v = covered ((i + 1) * s) - covered (i * s);
        dots[(size_t) i] = (float) juce::jlimit (0.0, 1.0, v / s * gain);
    }

    return dots;
}

void SelectorPanel::setSchedulerDisplay (const SchedulerDisplaySnapshot& snapshot)
{
    // Every frame brings a snapshot; the dots follow only from these of its fields.
    const std::array<double, 5> inputs { snapshot.intervalSeconds, snapshot.barSeconds, snapshot.scatterSeconds,
                                         (double) snapshot.character, snapshot.single ? 1.0 : 0.0 };

    // The flag makes the first snapshot count even if its fields equal the zeros the stored array
    // starts with.
    if (schedulerInputsShown && inputs == schedulerInputs)
        return;

    schedulerInputs = inputs;
    schedulerInputsShown = true;
    const auto dots = schedulerDotsFor (snapshot);

    // Different inputs can still give the same dots, for example while `single` stays on, and then
    // no repaint is needed.
    if (dots == schedulerDots)
        return;

    schedulerDots = dots;
    const auto d = getDialGeometry();
    // The dots lie at c + 36 and their glow reaches at most 2.55 further, so a half side of c + 42
    // covers the ring.
    const float half = d.c + 42.0f;
    repaint (juce::Rectangle<float> (d.cx - half, d.cy - half, 2.0f * half, 2.0f * half).getSmallestIntegerContainer());
}

//==============================================================================
void SelectorPanel::sliderValueChanged (juce::Slider*)
{
    // Runs for both sliders. The randomness value is stored as a share of its range, with 0 for an
    // empty range; the selector's value is read later through currentLayer() when the key is
    // built.
    const double lo = randomnessSlider.getMinimum(), hi = randomnessSlider.getMaximum();
    randomnessProportion = hi > lo ? (float) juce::jlimit (0.0, 1.0, (randomnessSlider.getValue() - lo) / (hi - lo)) : 0.0f;
    repaint();
}

void SelectorPanel::resized()
{
    const auto d = getDialGeometry();

    // The centres are stored because drawLightsBelow() needs them every frame. Dividing by 90 puts
    // the 91 dots 3 degrees apart with both sweep ends included, so every 18th dot falls on a
    // slot's angle.
    for (int i = 0; i < numSchedulerDots; ++i)
        schedulerDotCentres[(size_t) i] = pointAt (sweepStart + (float) i / 90.0f * sweepSpan, d.c + ledRadiusOffset);

    const int side = juce::roundToInt (2.0f * (d.c + 12.0f));
    selectorSlider.setBounds (juce::Rectangle<int> (side, side).withCentre ({ juce::roundToInt (d.cx), juce::roundToInt (d.cy) }));

    const int W = getWidth(), H = getHeight();
    int y0 = 0, hh = 0, w = 0;

    if (W >= 0)
    {
        // The slider strip is the lowest 60 pixels of the extended height, cut off at the real
        // bottom edge. For a 400 by 300 panel with 20 extra, y0 is 260 and hh is 40, which gives
        // the slider x 139, y 264, width 122 and height 32.
        const int hExtended = juce::jmax (0, H + extraHeight);
        y0 = juce::jmax (0, hExtended - 60);
        hh = juce::jmin (H, hExtended) - y0;
        w = juce::jmin (W, 190);
    }

    // The clamps give an empty slider instead of a negative size when the panel is narrow or the
    // strip falls below its edge.
    randomnessSlider.setBounds ((W - w) / 2 + 34, y0 + 4, juce::jmax (0, w - 68), juce::jmax (0, hh - 8));
    droneButton.setBounds (juce::roundToInt (droneButtonEdge - 25.0f), H - 55, 25, 25);
}

//==============================================================================
void SelectorPanel::mouseDown (const juce::MouseEvent& e)
{
    // Cleared first, so a press off the slots or with a modifier cannot leave an earlier slot
    // armed for dragging.
    pressedSlot = -1;
    const int s = slotAt (e.position);

    if (s < 0)
        return;

    if (! e.mods.isShiftDown() && ! e.mods.isCtrlDown() && ! e.mods.isRightButtonDown())
    {
        pressedSlot = s;
        selectSlot (s);
        return;
    }

    // The right button is tested before the modifiers, so it asks for the menu even with Shift or
    // Ctrl held. Otherwise Ctrl wins over Shift, and a slot that is neither loaded nor missing
    // ignores both.
    if (e.mods.isRightButtonDown())
    {
        if (onLayerContextMenu)
            onLayerContextMenu (s, *this);
    }
    else if ((loadedFlags[(size_t) s] || missingFlags[(size_t) s]) && onLayerAction)
    {
        onLayerAction (s, e.mods.isCtrlDown() ? LayerAction::solo : LayerAction::bypass);
    }
}

void SelectorPanel::mouseDrag (const juce::MouseEvent& e)
{
    if (pressedSlot < 0)
        return;

    const int dy = juce::roundToInt (e.position.y - e.mouseDownPosition.y);
    // Steps count from the slot first pressed, not from the current one, so dragging back returns
    // to it. Integer division drops the remainder: 23 pixels do nothing, 24 down selects the slot
    // before, 24 up the one after, wrapping at the ends.
    selectSlot (pressedSlot - dy / 24);
}

void SelectorPanel::mouseUp (const juce::MouseEvent&)
{
    pressedSlot = -1;
}

void SelectorPanel::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Inertial events are dropped so that a trackpad flick does not run on through the slots, and
    // the wheel is ignored during a press so it cannot fight the drag.
    if (pressedSlot >= 0 || wheel.isInertial || wheel.deltaY == 0.0f || slotAt (e.position) < 0)
        return;

    // One event moves one slot, however large its delta.
    selectSlot (selectedSlot + (wheel.deltaY > 0.0f ? 1 : -1));
}

//==============================================================================
SelectorPanel::LayerKey SelectorPanel::makeLayerKey() const
{
    using namespace nalvoui;
    const auto d = getDialGeometry();

    LayerKey key;
    key.bounds = getLocalBounds();
    // This undoes the margin arithmetic of dialGeometryFor(). Its height includes the extra
    // height, which the local bounds do not show, so a change of that alone still renews the
    // layers.
    key.inner = { 4.0f, 4.0f, 2.0f * (d.cx - 4.0f), 2.0f * (d.cy - 4.0f) };
    // Colours are stored both as resolved for this component and as plain values, so a change in
    // either makes the key differ.
    key.colours = { accentColourFor (this, accent), accentColourFor (this, accentDim), accentColourFor (this, neutralLight),
                    accentColourFor (this, modulation), accentColourFor (this, modulationDark), accentColourFor (this, accentBright),
                    accent, accentDim, neutralLight, modulation, accentBright, neutralColourFor (this, text),
                    neutralColourFor (this, white) };
    key.style = metalFrameStyle;
    key.metalFrames = metalFramesEnabled;
    key.selected = selectedSlot;
    key.current = currentLayer();
    key.displayRevision = displayRevision;
    key.states = layerStates;
    key.loaded = loadedFlags;
    key.missing = missingFlags;
    key.dropHover = dropHover;
    key.randomness = randomnessProportion;
    return key;
}

juce::Rectangle<float> SelectorPanel::plateArea (int slot) const noexcept
{
    const float side = slot == selectedSlot ? 34.0f : 30.0f;
    return juce::Rectangle<float> (side, side).withCentre (slotCentre (slot));
}

void SelectorPanel::drawDialFace (juce::Graphics& g) const
{
    using namespace nalvoui;
    const auto d = getDialGeometry();
    const juce::Point<float> centre (d.cx, d.cy);
    const float c = d.c;
    const auto accentColour = accentColourFor (this, accent);

    // 1. The outer band's metal segments and their recessed shadows.
    if (metalFramesEnabled)
    {
        const float mid = c + ledRadiusOffset;
        // Dividing pixels by the radius gives radians: at c = 74 the middle radius is 110, so 8
        // pixels of overhang are about 0.073.
        const float overhang = 8.0f / mid;
        const std::array<std::pair<float, float>, 2> spans { { { sweepStart - overhang, sweepEnd + overhang },
                                                               { gapStart, gapEnd } } };

        for (const auto& [from, to] : spans)
        {
            drawMetalFrame (this, g, makeRingSegmentFrame (centre, c + 29.0f, c + 43.0f, from, to, false));
            // The inset is held to a fifth of the span at each end, so the shadow keeps at least
            // three fifths of it even on a small dial.
            const float pull = juce::jmin (3.2f / mid, 0.2f * (to - from));
            drawMetalFrameShadow (this, g,
                                  makeRingSegmentFrame (centre, c + 32.2f, c + 39.8f, from + pull, to - pull, false).outline);
        }
    }

    // 2. The band's thin edges.
    g.setColour (accentColour.withAlpha (0.56f));

    for (float r : { c + 30.0f, c + 42.0f })
    {
        strokeArc (g, centre, r, sweepStart, sweepEnd, 0.8f);
        strokeArc (g, centre, r, gapStart, gapEnd, 0.8f);
    }

    // 3. The tick dots outside the slots.
    for (int i = 0; i < 112; ++i)
    {
        g.setColour (accentColour.withAlpha (i % 7 == 0 ? 0.72f : 0.42f));
        fillDisc (g, pointAt (sweepStart + (float) i / 111.0f * sweepSpan, c + slotRadiusOffset), 0.65f);
    }

    // 4. The LED sockets and plate wells.
    if (metalFramesEnabled)
    {
        for (int k = 0; k < numSlots; ++k)
        {
            const auto led = pointAt (slotAngle (k), c + ledRadiusOffset);
            drawMetalFrame (this, g, makeRingSegmentFrame (led, 3.8f, 5.6f, 0.0f, 2.0f * pi, true));
            g.setColour (shadow);
            fillDisc (g, led, 3.8f);

            const auto plate = slotCentre (k);
            // Half the plate's side, in step with plateArea(): 17 for the selected slot and 15 for
            // the others. Change both together.
            const float m = k == selectedSlot ? 17.0f : 15.0f;
            drawMetalFrame (this, g, makeRingSegmentFrame (plate, m - 2.0f, m + 2.5f, 0.0f, 2.0f * pi, true));
            g.setGradientFill (plateGradient (plate, m));
            fillDisc (g, plate, m - 2.0f);
            g.setColour (shadow.withAlpha (0.8f));
            g.drawEllipse (plate.x - (m - 2.0f), plate.y - (m - 2.0f), 2.0f * (m - 2.0f), 2.0f * (m - 2.0f), 1.0f);
        }
    }

    // 5. The hub with its grooves.
    drawMetalFrame (this, g, makeRingSegmentFrame (centre, c - 1.0f, c + 6.0f, 0.0f, 2.0f * pi, true));
    g.setGradientFill (plateGradient (centre, c));
    fillDisc (g, centre, c);

    for (int k = 0; k < 16; ++k)
    {
        const float r = c - 4.0f - 2.2f * (float) k;

        // A small hub runs out of room before 16 grooves: c = 20 stops after six, at radius 5, and
        // no radius reaches zero or below.
        if (r <= 4.0f)
            break;

        g.setColour (k % 2 == 0 ? white.withAlpha (0.1f) : shadow.withAlpha (0.18f));
        g.drawEllipse (centre.x - r, centre.y - r, 2.0f * r, 2.0f * r, 0.7f);
    }
}

void SelectorPanel::drawRangeArc (juce::Graphics& g, float startValue, float endValue, juce::Colour colour) const
{
    // Range ends are turned into layers first, so the arc joins slots and not raw values. An
    // inverted range is sorted below, and one that stays within a single layer becomes a dot
    // instead of an empty arc.
    const int a = layerForValue (startValue), b = layerForValue (endValue);
    const auto d = getDialGeometry();
    g.setColour (colour);

    if (a != b)
    {
        strokeArc (g, { d.cx, d.cy }, d.c + 8.0f, slotAngle (juce::jmin (a, b)), slotAngle (juce::jmax (a, b)), 2.0f);
        return;
    }

    const auto p = pointAt (slotAngle (a), d.c + 8.0f);
    g.fillEllipse (p.x - 1.5f, p.y - 1.5f, 3.0f, 3.0f);
}

void SelectorPanel::paintBelowLights (juce::Graphics& g)
{
    using namespace nalvoui;
    drawDialFace (g);

    // The selector's modulation ranges, as the slots they can reach.
    if (const auto& display = selectorSlider.getDisplay())
    {
        const auto neutral = accentColourFor (this, neutralLight).withAlpha (0.55f);

        for (const auto& [from, to] : display->otherSegments)
            drawRangeArc (g, from, to, neutral);

        if (display->hasAssignment)
        {
            const auto own = accentColourFor (this, display->inverted ? modulationDark : modulation)
                                 .withAlpha (display->inactive ? 0.3f : 0.9f);

            // Drawn after the neutral ranges, so the knob's own assignment lies on top where they
            // overlap.
            for (const auto& [from, to] : display->ownSegments)
                drawRangeArc (g, from, to, own);
        }
    }

    for (int k = 0; k < numSlots; ++k)
    {
        const auto K = (size_t) k;
        // The state glow is drawn in two halves, this one in the lower layer and `abovePulse` in
        // the upper, so that the moving pulse can be placed between them without redrawing either.
        drawStateGlow (this, g, plateArea (k), k, layerStates[K], loadedFlags[K], k == selectedSlot, k == currentLayer(),
                       dropHover[K], missingFlags[K], 0.0f, StateGlowParts::belowPulse);
    }
}

void SelectorPanel::drawLightsBelow()
{
    using namespace nalvoui;
    const auto d = getDialGeometry();
    const auto accentColour = accentColourFor (this, accent);
    const auto brightColour = accentColourFor (this, accentBright);

    if (selectorSlider.getDisplay())
        if (const auto live = selectorSlider.getPreviewValue())
            canvas.fillCircle (pointAt (slotAngle (layerForValue (*live)), d.c + 8.0f), 2.5f, brightColour);

    // The scheduler arc. A slot's repaint reaches only a few of its dots.
    for (int i = 0; i < numSchedulerDots; ++i)
    {
        const float t = schedulerDots[(size_t) i];
        const auto p = schedulerDotCentres[(size_t) i];

        // The box of 6 by 6 holds the largest glow, whose radius is 0.35 + 2.2 = 2.55.
        if (! canvas.mayTouch (juce::Rectangle<float> (6.0f, 6.0f).withCentre (p)))
            continue;

        if (t > 0.05f)
            canvas.fillCircle (p, 0.35f * t + 2.2f, withAlpha (accentColour, 0.1f * t));

        // A dot at 0 still shows faintly, with radius 0.8 and alpha 0.14. At 1 it has radius 1.15
        // and alpha 0.95.
        canvas.fillCircle (p, 0.35f * t + 0.8f, withAlpha (accentColour.interpolatedWith (brightColour, 0.45f * t), 0.81f * t + 0.14f));
    }

    // Read once before the loop, so several pulsing slots stay in phase.
    const float pulse = soloPulse (juce::Time::getMillisecondCounterHiRes());

    for (int k = 0; k < numSlots; ++k)
        drawStateGlowPulse (this, canvas, plateArea (k), layerStates[(size_t) k], loadedFlags[(size_t) k], k == selectedSlot, pulse);
}

void SelectorPanel::paintAboveLights (juce::Graphics& g)
{
    using namespace nalvoui;
    const auto d = getDialGeometry();
    const float c = d.c;
    const juce::Point<float> centre (d.cx, d.cy);
    const auto accentColour = accentColourFor (this, accent);
    const auto brightColour = accentColourFor (this, accentBright);
    // The pointer and needle aim at the slot of the picked layer, not at the raw slider value, so
    // they jump from slot to slot.
    const int current = currentLayer();

    // Plates and the LEDs unlit; a flash lights them in drawLightsAbove().
    for (int k = 0; k < numSlots; ++k)
    {
        const auto K = (size_t) k;
        const bool inactive = ! loadedFlags[K] || layerStates[K] == 1 || layerStates[K] == 2;
        drawStateGlow (this, g, plateArea (k), k, layerStates[K], loadedFlags[K], k == selectedSlot, k == current, dropHover[K],
                       missingFlags[K], 0.0f, StateGlowParts::abovePulse);

        ActivityLedStyle led;
        led.hover = inactive ? 0.12f : (k == current ? 0.48f : 0.16f);
        drawActivityLed (*this, g, pointAt (slotAngle (k), c + ledRadiusOffset), led, ledRadius);
    }

    // The pointer around the current layer.
    const float pointerAngle = slotAngle (current);

    for (int j = 0; j < 3; ++j)
    {
        // Each further arc is wider in angle, thinner and fainter: the alphas are 0.6, 0.44 and
        // 0.28 at radii c, c + 2.6 and c + 5.2.
        const float spread = 0.16f + 0.035f * (float) j;
        g.setColour (withAlpha (brightColour, 0.6f - 0.16f * (float) j));
        strokeArc (g, centre, c + 2.6f * (float) j, pointerAngle - spread, pointerAngle + spread, 3.0f - 0.6f * (float) j);
    }

    // The rim.
    g.setColour (accentColour.withAlpha (0.7f));
    // Two translucent strokes add up: at alpha 0.7 each, the core reaches 1 - 0.3 * 0.3 = 0.91
    // while the edge stays softer.
    strokeArc (g, centre, c, sweepStart, sweepEnd, 1.4f);
    strokeArc (g, centre, c, sweepStart, sweepEnd, 1.0f);

    // The CHAOS meter.
    const float r = c + ledRadiusOffset;
    // Starts at the gap's larger angle because, at the bottom of the dial, falling angles run from
    // left to right. Both ends keep 9 pixels of arc clear.
    const float chaosFrom = gapEnd - 9.0f / r, chaosTo = gapStart + 9.0f / r;
    const float m = randomnessProportion;

    for (int k = 0; k < chaosDots; ++k)
    {
        const float f = (float) k / (float) (chaosDots - 1);
        const auto p = pointAt (chaosFrom + f * (chaosTo - chaosFrom), r);
        // At m = 0.5 the dots 0 to 12 are lit with alpha 0.65. At m = 0 the first dot still counts
        // as lit, at 0.38.
        g.setColour (accentColour.withAlpha (f <= m ? 0.38f + 0.54f * m : 0.1f));
        g.fillRect (p.x - 1.0f, p.y - 1.0f, 2.0f, 2.0f);
    }

    const auto thumb = pointAt (chaosFrom + m * (chaosTo - chaosFrom), r);
    g.setColour (shadow.withAlpha (0.92f));
    fillDisc (g, thumb, 5.0f);

    const auto thumbArea = juce::Rectangle<float> (24.0f, 24.0f).withCentre (thumb).getSmallestIntegerContainer();
    metalFrameCache.draw (*this, g, thumbArea, makeRingSegmentFrame (thumb, 2.8f, 4.3f, 0.0f, 2.0f * pi, true));

    g.setColour (brightColour.withAlpha (0.95f));
    // With metal frames the disc ends at the ring's inner radius of 2.8.
    fillDisc (g, thumb, metalFramesEnabled ? 2.8f : 3.3f);

    if (metalFramesEnabled)
    {
        g.setColour (white.withAlpha (0.65f));
        g.fillEllipse (thumb.x - 1.8f - 1.0f, thumb.y - 2.0f - 0.6f, 2.0f, 1.2f);
    }

    // Caption.
    applyCaptionStyle (g, this, true);
    g.drawFittedText ("CHAOS", juce::roundToInt (d.cx - 32.0f), juce::roundToInt (d.cy + c + 16.0f), 64, 9,
                      juce::Justification::centred, 1);

    // The needle.
    const auto tip = pointAt (pointerAngle, 0.86f * c);
    g.setColour (shadow.withAlpha (0.72f));
    g.drawLine (d.cx + 1.0f, d.cy + 1.0f, tip.x + 1.0f, tip.y + 1.0f, 3.2f);
    g.setColour (accentColour.withAlpha (0.95f));
    g.drawLine (d.cx, d.cy, tip.x, tip.y, 2.0f);
}

void SelectorPanel::drawLightsAbove()
{
    using namespace nalvoui;
    const auto d = getDialGeometry();
    const auto accentColour = accentColourFor (this, accent);

    for (int k = 0; k < numSlots; ++k)
    {
        const auto K = (size_t) k;

        // A slot's repaint area holds all that its light draws; another slot's repaint misses it.
        if (! loadedFlags[K] || ledLevels[K] <= 0.02f || ! canvas.mayTouch (slotRepaintArea (k).toFloat()))
            continue;

        // The lamp drawActivityLed adds to a lit LED, over the unlit one in the upper layer.
        const auto led = pointAt (slotAngle (k), d.c + ledRadiusOffset);

        for (const auto& layer : litLedLamp (*this, ledLevels[K], ledRadius))
            canvas.fillCircle (led, layer.radius, layer.colour);

        // Eases the already faded level once more. At full light on a selected plate the ring's
        // outer edge is 17 + 2 + 2 + 0.75 = 21.75 pixels from the centre, within the 27 that
        // slotRepaintArea() allows.
        const float D = smoothStep (ledLevels[K]);
        const float radius = 0.5f * plateArea (k).getWidth() + 2.0f * D + 2.0f, width = 0.5f * D + 1.0f;
        canvas.fillRing (plateArea (k).getCentre(), radius - 0.5f * width, radius + 0.5f * width,
                         withAlpha (accentColour, 0.24f * D));
    }
}

void SelectorPanel::paint (juce::Graphics& g)
{
    if (getWidth() <= 0 || getHeight() <= 0)
        return;

    const auto key = makeLayerKey();

    // prepare() stands first in the condition so that it runs on every paint, even when the key
    // has changed too.
    if (canvas.prepare (getWidth(), getHeight(), LiveCanvas::scaleOf (g)) || ! (key == layerKey))
    {
        canvas.drawLayer (belowLights, [this] (juce::Graphics& lg) { paintBelowLights (lg); });
        canvas.drawLayer (aboveLights, [this] (juce::Graphics& lg) { paintAboveLights (lg); });
        layerKey = key;
    }

    // Only what the repaint asked for is composed.
    const auto area = g.getClipBounds();
    // The order is the stacking order: the lower layer replaces the old pixels, then come the
    // lower lights, the upper layer blended over them and the LED lamps on top. Without the copy
    // first, translucent lights would build up from frame to frame.
    canvas.clipTo (area);
    canvas.copyFrom (belowLights, area);
    drawLightsBelow();
    canvas.blendFrom (aboveLights, area);
    drawLightsAbove();
    canvas.resetClip();
    canvas.draw (g);
}
} // namespace nalvo
