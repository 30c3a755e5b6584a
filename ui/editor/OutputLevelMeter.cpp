/*
 * Shows two level rails, a gain-reduction bar, a gain handle and a ceiling line in one narrow
 * control, for the output or for the compressor. Hidden sliders and a button hold the values, and
 * the mouse, wheel and key handlers edit them inside gestures of which at most one is open. Level
 * updates apply peak hold and decay and ask for a repaint only when something shown has changed.
 * Painting gathers the geometry and colours once, then either composes a frame from cached layers
 * or draws directly when the pixels do not line up. Both roles share one position scale from 0 at
 * the bottom to 1 at the top, with a different decibel law for each.
 */
#include "ui/editor/OutputLevelMeter.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "plugin/params/ParameterRange.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
namespace
{
constexpr double outputGainMaximum = 1.9952620267868042; // +6 dB
constexpr float clipHoldMs = 1000.0f;
constexpr float peakDecayDbPerSecond = 18.0f;
constexpr float reductionFallDbPerSecond = 36.0f;
constexpr float maximumReductionDb = 120.0f;
// This is -80 dB, below the -60 dB floor of the display, so cutting a decaying level to zero here
// changes nothing visible but lets the meter come to a standstill.
constexpr float silentLevel = 0.0001f;

const juce::Colour clipRed { 0xffef5444 };
const juce::Colour warnOrange { 0xffff913d };
const juce::Colour warnYellow { 0xffffd34e };

// Turns NaN, infinities and negative values into 0. An infinite peak would otherwise stay in the
// decaying level for good, since infinity times the decay is still infinity.
float finiteNonNegative (float value) noexcept
{
    return std::isfinite (value) && value > 0.0f ? value : 0.0f;
}

// Zero has no logarithm, so it takes the floor of -60 dB like every gain of 0.001 or less.
float gainToDecibelsFloored (float gain) noexcept
{
    return gain > 0.0f ? juce::jmax (-60.0f, 20.0f * std::log10 (gain)) : -60.0f;
}
} // namespace

OutputLevelMeter::OutputLevelMeter (Role roleToUse) : role (roleToUse)
{
    const bool output = role == Role::Output;

    setName (output ? "Stereo output level, gain and dynamics threshold"
                    : "Compressor input, threshold and gain reduction");
    setWantsKeyboardFocus (true);
    // Every paint starts with the background over the whole meter, so the panel behind it need
    // not be drawn under each frame of the levels.
    setOpaque (true);

    gainSlider.setName (output ? "Output gain" : "Compressor input gain");
    gainSlider.setSliderStyle (juce::Slider::LinearVertical);
    gainSlider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    if (output)
        gainSlider.setRange (0.0, outputGainMaximum, 0.0);
    else
        gainSlider.setRange (-24.0, 24.0, 0.1);
    // The output gain slider holds a linear gain, where 1.0 is 0 dB; the compressor's slider holds
    // decibels, where 0.0 is. Code that touches the gain has to branch on the role for this
    // reason.
    gainSlider.setValue (output ? 1.0 : 0.0, juce::dontSendNotification);
    gainSlider.onValueChange = [this] { repaint(); };
    // The sliders are added without being made visible: they keep value, range and listeners,
    // while the meter itself draws the handles and takes the mouse.
    addChildComponent (gainSlider);

    ceilingSlider.setName (output ? "Output limiter ceiling" : "Compressor threshold");
    ceilingSlider.setSliderStyle (juce::Slider::LinearVertical);
    ceilingSlider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    ceilingSlider.setRange (-24.0, 0.0, 0.1);
    ceilingSlider.setValue (-1.0, juce::dontSendNotification);
    ceilingSlider.onValueChange = [this] { repaint(); };
    addChildComponent (ceilingSlider);

    enableButton.setName (output ? "Output limiter enable" : "Compressor meter enable");
    enableButton.setTooltip ("Enable final output peak protection, independently of the FX compressor.");
    enableButton.onClick = [this]
    {
        // The bar vanishes with the click instead of waiting for the next level update.
        if (! enableButton.getToggleState())
            shownReduction = 0.0f;

        repaint();
    };
    addChildComponent (enableButton);
    // Only the output meter shows the button. For the compressor it stays hidden but still carries
    // the on/off state that drawing and reduction depend on.
    enableButton.setVisible (output);
}

OutputLevelMeter::~OutputLevelMeter()
{
    // A notice tells its slider that the drag has ended when it is destroyed, so both go here
    // while the sliders still exist.
    endGestures();
}

//==============================================================================
float OutputLevelMeter::decibelsToPosition (Role r, float decibels) noexcept
{
    // Levels of -100 dB and below become a gain of exactly 0 before the shared gain mapping is
    // applied.
    if (r == Role::Output)
        return params::gainToNormalised (decibels > -100.0f ? std::pow (10.0f, decibels / 20.0f) : 0.0f);

    // The scale has two straight parts: -60 to 0 dB fills the lower three quarters, 0 to +24 dB
    // the upper quarter. So -30 dB lands at 0.375, 0 dB at 0.75 and +12 dB at 0.875.
    const float n = decibels <= 0.0f ? (decibels + 60.0f) / 60.0f * 0.75f : 0.75f + decibels / 24.0f * 0.25f;
    return juce::jlimit (0.0f, 1.0f, n);
}

float OutputLevelMeter::positionToDecibels (Role r, float position) noexcept
{
    if (r == Role::Output)
        return gainToDecibelsFloored (params::normalisedToGain (position));

    const float n = juce::jlimit (0.0f, 1.0f, position);
    // The inverse of the two-part scale: 24 dB over a quarter of the track gives the factor 96, so
    // 0.875 becomes 0.125 * 96 = 12 dB.
    return n <= 0.75f ? n / 0.75f * 60.0f - 60.0f : (n - 0.75f) * 96.0f;
}

float OutputLevelMeter::trackTop() const noexcept
{
    // The output track starts lower to stay clear of the 14 units that the enable button takes at
    // the top.
    return role == Role::Output ? 16.0f : 4.0f;
}

float OutputLevelMeter::getGainPosition() const
{
    if (role == Role::Output)
        return params::gainToNormalised ((float) gainSlider.getValue());

    return decibelsToPosition (role, (float) gainSlider.getValue());
}

float OutputLevelMeter::getCeilingPosition() const
{
    // Unlike the gain, the ceiling is held in decibels in both roles and needs no branch.
    return decibelsToPosition (role, (float) ceilingSlider.getValue());
}

OutputLevelMeter::Geometry OutputLevelMeter::getGeometry() const
{
    Geometry geo;
    geo.innerWidth = (float) juce::jmax (0, getWidth() - 4);
    geo.trackTop = trackTop();
    // The track ends 2 units above the lower edge: at height 200 the output track runs from 16 for
    // 182 units, down to 198. A meter too small for a track gets length 0, not a negative one.
    geo.trackLength = juce::jmax (0.0f, (float) juce::jmax (0, getHeight() - 4) + 2.0f - geo.trackTop);

    const float bottom = geo.trackTop + geo.trackLength;
    geo.gainCentreY = bottom - getGainPosition() * geo.trackLength;
    geo.ceilingY = bottom - getCeilingPosition() * geo.trackLength;

    const float w = geo.innerWidth, len = geo.trackLength;
    // Centres the 6-unit handle: at width 60 the inner width is 56 and x is 27, so the handle
    // spans 27 to 33.
    const float x = juce::jlimit (2.0f, juce::jmax (0.0f, w - 6.0f) + 2.0f, w / 2.0f - 1.0f);
    // The drawn handle is kept wholly inside the track, while gainCentreY is not. At either end of
    // the range the handle's middle is therefore up to 5 units away from gainCentreY.
    const float y = juce::jlimit (geo.trackTop, geo.trackTop + juce::jmax (0.0f, len - 10.0f), geo.gainCentreY - 5.0f);
    geo.gainHandle = { x, y, juce::jmin (w, 6.0f), juce::jmin (len, 10.0f) };
    return geo;
}

// Decides which control a press or wheel turn belongs to when the two lie close together. The gain
// handle, slightly enlarged, wins in the left three quarters; otherwise the point must be within 6
// units of the line. Right of 65% of the width that is enough, further left the line must also be
// nearer than the gain's centre. With the line at 50 and the gain at 56, a press at y = 54 beside
// the handle takes the gain on the left, but the line at the right edge.
bool OutputLevelMeter::isOverCeilingHandle (juce::Point<float> p) const
{
    const auto geo = getGeometry();
    const float w = (float) getWidth();
    const auto gainArea = geo.gainHandle.withX (geo.gainHandle.getX() - 2.0f)
                              .withY (geo.gainHandle.getY() - 1.0f)
                              .withWidth (geo.gainHandle.getWidth() + 4.0f)
                              .withHeight (geo.gainHandle.getHeight() + 2.0f);

    if (p.x < 0.75f * w && gainArea.contains (p))
        return false;

    const float toCeiling = std::abs (p.y - geo.ceilingY);
    return toCeiling <= 6.0f && (p.x >= 0.65f * w || toCeiling < std::abs (p.y - geo.gainCentreY));
}

//==============================================================================
void OutputLevelMeter::beginGainGesture()
{
    // Closes a gesture left open on either control, so two notices never exist together. The
    // selection set next is what the arrow and Home keys act on afterwards.
    endGestures();
    ceilingSelected = false;

    // The attachment opens an unnamed step as the drag begins; the name comes after it.
    gainDragNotice = std::make_unique<juce::Slider::ScopedDragNotification> (gainSlider);

    if (onGainGestureStart)
        onGainGestureStart();
}

void OutputLevelMeter::beginCeilingGesture()
{
    endGestures();
    ceilingSelected = true;

    // The notice comes before the callback here too, so that the name reaches the step the drag
    // has just opened.
    ceilingDragNotice = std::make_unique<juce::Slider::ScopedDragNotification> (ceilingSlider);

    if (onCeilingGestureStart)
        onCeilingGestureStart();
}

void OutputLevelMeter::EnableButton::mouseUp (const juce::MouseEvent& e)
{
    // The framework switches the button during the release, before its attachment hears of it.
    const juce::ScopedValueSetter<bool> byHand (clickedByHand, true);
    // The flag holds only during this call and falls back when the setter leaves scope.
    NalvoActivityLedButton::mouseUp (e);
}

// Also runs when the state is set in code with a notification, as the ceiling drag and the context
// menu do. Those have already called onCeilingGestureStart themselves, so it is called here only
// for a click by hand.
void OutputLevelMeter::EnableButton::clicked()
{
    if (clickedByHand && owner.onCeilingGestureStart)
        owner.onCeilingGestureStart();

    NalvoActivityLedButton::clicked();
}

// Resetting an empty notice does nothing, so callers need not know whether a gesture is open, or
// which.
void OutputLevelMeter::endGestures()
{
    gainDragNotice.reset();
    ceilingDragNotice.reset();
}

void OutputLevelMeter::setGainPosition (float position)
{
    if (role == Role::Output)
        gainSlider.setValue (params::normalisedToGain (position), juce::sendNotificationSync);
    else
        gainSlider.setValue (positionToDecibels (role, position), juce::sendNotificationSync);
}

void OutputLevelMeter::setCeilingPosition (float position)
{
    // Positions reach further than the ceiling's range of -24 to 0 dB, so the value is clamped
    // first. For the compressor everything above 0.75 becomes 0 dB and everything below 0.45
    // becomes -24 dB.
    const auto decibels = juce::jlimit (ceilingSlider.getMinimum(), ceilingSlider.getMaximum(),
                                        (double) positionToDecibels (role, position));

    // Pulling the line down asks for protection, so it switches the unit on.
    if (decibels < ceilingSlider.getValue() - 0.01)
        enableButton.setToggleState (true, juce::sendNotificationSync);

    // Set last, because the comparison above needs the old value. Its margin of 0.01 dB keeps mere
    // rounding from counting as a pull downwards.
    ceilingSlider.setValue (decibels, juce::sendNotificationSync);
}

void OutputLevelMeter::resetGain()
{
    // The change is wrapped in a gesture so that listeners see it as one complete edit, like a
    // drag.
    beginGainGesture();
    gainSlider.setValue (role == Role::Output ? 1.0 : 0.0, juce::sendNotificationSync);
    endGestures();
}

void OutputLevelMeter::resetCeiling()
{
    beginCeilingGesture();
    ceilingSlider.setValue (0.0, juce::sendNotificationSync);
    endGestures();
}

//==============================================================================
void OutputLevelMeter::setLevels (float leftPeak, float rightPeak, float reductionDb)
{
    setLevels (leftPeak, rightPeak, reductionDb, juce::Time::getMillisecondCounterHiRes());
}

void OutputLevelMeter::setLevels (float leftPeak, float rightPeak, float reductionDb, double nowMs)
{
    // While lastUpdate is negative there is no earlier time to measure from, so one frame at 60 Hz
    // is assumed. A clock that steps back counts as no time, and a pause of any length as at most
    // one second.
    const double dt = lastUpdate < 0.0 ? 1.0 / 60.0 : juce::jlimit (0.0, 1.0, (nowMs - lastUpdate) / 1000.0);
    lastUpdate = nowMs;

    const float reduction = juce::jmin (finiteNonNegative (reductionDb), maximumReductionDb);

    // The reduction rises at once and falls at 36 dB per second: 6 dB shown drops to 5.4 dB after
    // 1/60 s unless the new value is higher.
    if (enableButton.getToggleState())
        shownReduction = juce::jmax (shownReduction - reductionFallDbPerSecond * (float) dt, reduction);
    else
        shownReduction = 0.0f;

    // The fall in decibels as a gain factor: 1/60 s at 18 dB per second is 0.3 dB, a factor of
    // about 0.966. Using elapsed time keeps the fall independent of the call rate.
    const float decay = std::pow (10.0f, -peakDecayDbPerSecond * (float) dt / 20.0f);

    auto update = [&] (float& level, double& clipUntil, float input)
    {
        const float peak = finiteNonNegative (input);
        // A louder peak takes over immediately; only the way down is smoothed.
        level = juce::jmax (decay * level, peak);

        if (level < silentLevel)
            level = 0.0f;

        // Each peak at full scale or above starts the hold anew, so the light goes out one second
        // after the last of them.
        if (peak >= 1.0f)
            clipUntil = nowMs + clipHoldMs;
    };

    update (leftLevel, leftClipUntil, leftPeak);
    update (rightLevel, rightClipUntil, rightPeak);

    // A silent or steady meter does not repaint at the display rate.
    const std::array<float, 5> shown { leftLevel, rightLevel, shownReduction, isClipShown (0, nowMs) ? 1.0f : 0.0f,
                                       isClipShown (1, nowMs) ? 1.0f : 0.0f };

    // The comparison is exact, which works because decayed levels are snapped to zero. The clip
    // lights are part of the array so that the end of a hold also brings a repaint, at the first
    // update after it.
    if (shown != lastShown)
    {
        lastShown = shown;
        repaint();
    }
}

bool OutputLevelMeter::isClipShown (int channel, double nowMs) const noexcept
{
    return (channel == 0 ? leftClipUntil : rightClipUntil) > nowMs;
}

//==============================================================================
void OutputLevelMeter::resized()
{
    enableButton.setBounds (0, 0, getWidth(), 14);
}

OutputLevelMeter::Drawing OutputLevelMeter::getDrawing() const
{
    Drawing d;
    const auto geo = getGeometry();
    d.W = geo.innerWidth;
    d.T = geo.trackTop;
    d.L = geo.trackLength;
    d.bottom = d.T + d.L;
    d.ceilingY = geo.ceilingY;
    d.gainHandle = geo.gainHandle;
    d.accent = nalvoui::accentColourFor (this, nalvoui::accent);
    d.secondary = nalvoui::accentColourFor (this, nalvoui::accentDim);
    d.bright = nalvoui::accentColourFor (this, nalvoui::accentBright);
    // The rails lie symmetrically about the middle: at width 60 the inner width is 56, which puts
    // them at 15.75 and 44.25, each 14.25 from the centre at 30.
    d.railX = { (d.W - 1.0f) / 4.0f + 2.0f, 0.0f };
    d.railX[1] = d.railX[0] + (d.W - 1.0f) / 2.0f + 1.0f;
    // The compressor's track gets one interval for every 3 units of length, so 91 units give 30.
    // The lower limit of 1 matters because dot positions are divided by this number. There is
    // always one dot more than there are intervals.
    d.dotIntervals = role == Role::Output ? 40 : juce::jlimit (1, 40, (int) d.L / 3);
    return d;
}

float OutputLevelMeter::dotY (const Drawing& d, int j) noexcept
{
    // Dot 0 sits at the bottom of the track and the last one at its top.
    return d.bottom - (float) j / (float) d.dotIntervals * d.L;
}

juce::Colour OutputLevelMeter::litDotColour (const Drawing& d, int j, float levelPosition) const
{
    const float p = (float) j / (float) d.dotIntervals;
    const float dotDb = positionToDecibels (role, p);
    // The colour depends on the dot's own place on the scale, not on the level. The margin of
    // 0.001 dB keeps a dot that stands exactly on a limit in the higher band despite rounding.
    const auto colour = dotDb >= -0.001f ? clipRed : dotDb >= -6.001f ? warnOrange : dotDb >= -12.001f ? warnYellow : d.bright;
    // Lit dots fade towards the top of the column, from 0.88 at the bottom to 0.34 at the level.
    // With the level at 0.5, the dot at 0.25 gets 0.5 * 0.54 + 0.34 = 0.61. The level must be
    // above 0, which holds because litDotCount lights nothing otherwise.
    return colour.withAlpha (juce::jlimit (0.0f, 1.0f, 1.0f - p / levelPosition) * 0.54f + 0.34f);
}

int OutputLevelMeter::litDotCount (const Drawing& d, float levelPosition) const noexcept
{
    // Dot j is lit while the level's position reaches j / intervals.
    if (levelPosition <= 0.0f)
        return 0;

    // The bottom dot counts too: with 40 intervals a level at 0.5 lights dots 0 to 20, which is 21
    // dots. The result can reach dotIntervals + 1.
    int n = 0;
    while (n <= d.dotIntervals && levelPosition >= (float) n / (float) d.dotIntervals)
        ++n;

    return n;
}

void OutputLevelMeter::paintBase (juce::Graphics& g, const Drawing& d) const
{
    g.fillAll (nalvoui::background);
    g.setColour (d.secondary.withAlpha (41.0f / 255.0f));

    for (auto x : d.railX)
        g.drawLine (x, d.T, x, d.bottom, 0.7f);

    g.setColour (d.secondary.withAlpha (31.0f / 255.0f));
    // The thin line marks the path of the reduction bar, which is 3 units wide and centred on the
    // same x.
    g.drawLine (d.W / 2.0f + 2.0f, d.ceilingY, d.W / 2.0f + 2.0f, d.bottom, 0.8f);
}

void OutputLevelMeter::paintDot (juce::Graphics& g, const Drawing& d, int rail, int j, std::optional<juce::Colour> lit) const
{
    const float x = d.railX[(size_t) rail], y = dotY (d, j);

    if (lit.has_value())
    {
        g.setColour (*lit);
        g.fillEllipse (x - 1.25f, y - 1.25f, 2.5f, 2.5f);
    }
    else
    {
        g.setColour (d.secondary.withAlpha (0.12f));
        g.fillEllipse (x - 0.8f, y - 0.8f, 1.6f, 1.6f);
    }
}

void OutputLevelMeter::paintClipDot (juce::Graphics& g, const Drawing& d, int rail) const
{
    const float x = d.railX[(size_t) rail];
    g.setColour (clipRed.withAlpha (235.0f / 255.0f));
    g.fillEllipse (x - 0.8f, d.T - 3.0f - 0.8f, 1.6f, 1.6f);
}

void OutputLevelMeter::paintOverlay (juce::Graphics& g, const Drawing& d) const
{
    g.setColour ((enableButton.getToggleState() ? d.bright : d.secondary).withAlpha (242.0f / 255.0f));
    // The ceiling line is bright only while the unit is on, so the button's state is part of what
    // this picture depends on.
    g.drawLine (2.0f, d.ceilingY, 2.0f + d.W, d.ceilingY, 1.2f);
    g.fillRect (juce::Rectangle<float> (d.W + 1.0f, d.ceilingY - 2.5f, 2.0f, 5.0f));

    // The side ticks use the same scale as the levels; on the compressor meter 0 dB is three
    // quarters of the way up.
    const float zeroY = d.bottom - decibelsToPosition (role, 0.0f) * d.L;
    g.setColour (d.secondary.withAlpha (184.0f / 255.0f));
    g.drawLine (1.0f, zeroY, 4.0f, zeroY, 0.8f);
    g.drawLine (d.W, zeroY, d.W + 3.0f, zeroY, 0.8f);

    g.setColour (d.accent.withAlpha (230.0f / 255.0f));
    g.fillRoundedRectangle (d.gainHandle.reduced (1.0f, 0.0f), 1.0f);
}

OutputLevelMeter::ReductionBar OutputLevelMeter::reductionBar (const Drawing& d) const
{
    // Too small to see; the caller has to test the shown flag before using the rectangles.
    if (shownReduction <= 0.01f)
        return {};

    const float ceilingDb = (float) ceilingSlider.getValue();
    // The bar hangs from the ceiling line and is measured on the same scale. For the compressor, a
    // ceiling of -12 dB with 6 dB of reduction spans positions 0.6 down to 0.525. Past the end of
    // the scale it stops at the bottom of the track.
    const float barBottom = d.bottom - decibelsToPosition (role, ceilingDb - shownReduction) * d.L;
    const float barX = d.W / 2.0f + 0.5f;
    // The bright edge is rounded to a whole unit, so it stays a crisp line while the bar's body
    // moves smoothly.
    return { true, { barX, d.ceilingY, 3.0f, juce::jmax (0.0f, barBottom - d.ceilingY) },
             { barX, std::round (barBottom) - 1.0f, 3.0f, 1.0f } };
}

std::array<float, 2> OutputLevelMeter::levelPositions() const noexcept
{
    return { decibelsToPosition (role, gainToDecibelsFloored (leftLevel)), decibelsToPosition (role, gainToDecibelsFloored (rightLevel)) };
}

// Draws everything directly, from back to front: rails, dots, clip lights, reduction bar, then the
// handles on top. composeFrame stacks its layers in the same order, so a change to the order
// belongs in both.
void OutputLevelMeter::paintVector (juce::Graphics& g) const
{
    const auto d = getDrawing();
    const double now = juce::Time::getMillisecondCounterHiRes();
    const auto levels = levelPositions();
    paintBase (g, d);

    for (int rail = 0; rail < 2; ++rail)
    {
        const int lit = litDotCount (d, levels[(size_t) rail]);

        for (int j = 0; j <= d.dotIntervals; ++j)
            paintDot (g, d, rail, j, j < lit ? std::optional (litDotColour (d, j, levels[(size_t) rail])) : std::nullopt);

        if ((rail == 0 ? leftClipUntil : rightClipUntil) > now)
            paintClipDot (g, d, rail);
    }

    if (const auto bar = reductionBar (d); bar.shown)
    {
        g.setColour (d.accent.withAlpha (230.0f / 255.0f));
        g.fillRect (bar.body);
        g.setColour (d.bright);
        g.fillRect (bar.edge);
    }

    paintOverlay (g, d);
}

//==============================================================================
namespace
{
/** Blends a colour over a pixel area of a picture, each pixel weighted by the coverage of a
    rectangle given in the picture's pixels (as an antialiased rectangle fill does). */
void blendRectangle (const juce::Image::BitmapData& to, juce::Rectangle<float> r, juce::Colour colour)
{
    // Cutting the area to the picture keeps every pixel access below in bounds, even for a
    // rectangle that lies partly outside.
    const auto area = r.getSmallestIntegerContainer().getIntersection ({ to.width, to.height });
    const auto source = colour.getPixelARGB();

    for (int y = area.getY(); y < area.getBottom(); ++y)
    {
        // The share of this pixel row that the rectangle covers: with a top edge at 2.25, row 2
        // gets 0.75. Multiplied by the column's share it gives the pixel's weight.
        const float cy = juce::jmin ((float) y + 1.0f, r.getBottom()) - juce::jmax ((float) y, r.getY());

        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const float cx = juce::jmin ((float) x + 1.0f, r.getRight()) - juce::jmax ((float) x, r.getX());
            const auto level = (juce::uint32) juce::jlimit (0, 255, juce::roundToInt (cx * cy * 255.0f));

            // The cast relies on the picture having ARGB pixels.
            if (level > 0)
                reinterpret_cast<juce::PixelARGB*> (to.getPixelPointer (x, y))->blend (source, level);
        }
    }
}

// Copies row by row, since a picture's rows need not follow each other without gaps. Both pictures
// must have the same pixel format, and the area must lie inside both, as nothing is clipped here.
void copyArea (const juce::Image::BitmapData& to, const juce::Image::BitmapData& from, juce::Rectangle<int> area)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        std::memcpy (to.getPixelPointer (area.getX(), y), from.getPixelPointer (area.getX(), y),
                     (size_t) (area.getWidth() * to.pixelStride));
}

// The tolerance absorbs rounding in the coordinate transforms: 1.9996 passes, 1.25 does not.
bool isWhole (float v) noexcept { return std::abs (v - std::round (v)) < 0.001f; }
} // namespace

// The key names what the cached layers are drawn from. Levels, reduction and clip holds are left
// out because they are applied anew in each frame. Anything further that the base, dot or overlay
// drawing comes to depend on has to join the key, or stale layers stay on screen.
bool OutputLevelMeter::Layers::Key::operator== (const Key& other) const noexcept
{
    return width == other.width && height == other.height && scale == other.scale && colours == other.colours
        && enabled == other.enabled && ceiling == other.ceiling && gain == other.gain;
}

void OutputLevelMeter::updateLayers (float scale)
{
    const auto d = getDrawing();
    Layers::Key key { getWidth(), getHeight(), scale, { nalvoui::background.getARGB(), d.accent.getARGB(), d.secondary.getARGB(), d.bright.getARGB() },
                      enableButton.getToggleState(), ceilingSlider.getValue(), gainSlider.getValue() };

    // Every pixel of the frame is composed afresh in each paint.
    const bool resized = layers.frame.prepare (getWidth(), getHeight(), scale);
    layers.frame.opaque = true;

    // The usual way out: while only the levels move, none of the layers is drawn again.
    if (key == layers.key && ! resized)
        return;

    layers.key = key;
    const int pw = juce::jmax (1, juce::roundToInt ((float) getWidth() * scale));
    const int ph = juce::jmax (1, juce::roundToInt ((float) getHeight() * scale));

    auto draw = [&] (auto&& paintInto)
    {
        // The picture starts fully transparent, so masks and overlay have colour only where
        // something is painted. The software type keeps the pixels in ordinary memory, where
        // composeFrame reads them directly.
        juce::Image image (juce::Image::ARGB, pw, ph, true, juce::SoftwareImageType());
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        paintInto (g);
        return image;
    };

    // The bare rails are kept apart from the version with dots, because composeFrame puts them
    // back under a lit column before drawing its dots.
    layers.base = draw ([&] (juce::Graphics& g) { paintBase (g, d); });
    layers.unlit = draw ([&] (juce::Graphics& g)
    {
        paintBase (g, d);
        for (int rail = 0; rail < 2; ++rail)
            for (int j = 0; j <= d.dotIntervals; ++j)
                paintDot (g, d, rail, j, std::nullopt);
    });
    // Neighbouring dots may overlap (a short meter packs them closely): every third one shares
    // a mask, so that each keeps its own coverage.
    for (int k = 0; k < 3; ++k)
        for (bool lit : { false, true })
            layers.dotMask[(size_t) lit][(size_t) k] = draw ([&] (juce::Graphics& g)
            {
                for (int rail = 0; rail < 2; ++rail)
                    for (int j = k; j <= d.dotIntervals; j += 3)
                        paintDot (g, d, rail, j, lit ? std::optional (juce::Colours::white) : std::nullopt);
            });
    // Both rails share this picture; the clip area of a rail picks out its own light.
    layers.clipMask = draw ([&] (juce::Graphics& g)
    {
        for (int rail = 0; rail < 2; ++rail)
            paintClipDot (g, d, rail);
    });
    layers.overlay = draw ([&] (juce::Graphics& g) { paintOverlay (g, d); });

    // The pixel rows and columns each dot touches, in the picture.
    for (int rail = 0; rail < 2; ++rail)
        for (int j = 0; j <= d.dotIntervals && j < Layers::maxDots; ++j)
        {
            const float x = d.railX[(size_t) rail], y = dotY (d, j);
            // Sized for the larger lit dot, plus a pixel of margin on each side. At scale 2 a dot
            // centred on x = 15.75 touches columns 29 to 34, which become 28 to 35. The
            // intersection matters because the copying and blending rely on areas inside the
            // picture.
            layers.litArea[(size_t) rail][(size_t) j] = juce::Rectangle<float> (x - 1.25f, y - 1.25f, 2.5f, 2.5f)
                                                            .transformedBy (juce::AffineTransform::scale (scale))
                                                            .getSmallestIntegerContainer()
                                                            .expanded (1)
                                                            .getIntersection ({ pw, ph });
        }

    for (int rail = 0; rail < 2; ++rail)
        layers.clipArea[(size_t) rail] = juce::Rectangle<float> (d.railX[(size_t) rail] - 0.8f, d.T - 3.8f, 1.6f, 1.6f)
                                             .transformedBy (juce::AffineTransform::scale (scale))
                                             .getSmallestIntegerContainer()
                                             .getIntersection ({ pw, ph });
}

// Needs updateLayers to have run for the same scale in this paint, since it takes layers and dot
// areas as they are.
void OutputLevelMeter::composeFrame (float scale)
{
    const auto d = getDrawing();
    const double now = juce::Time::getMillisecondCounterHiRes();
    const auto levels = levelPositions();
    const juce::Image::BitmapData frame (layers.frame.getImage(), juce::Image::BitmapData::writeOnly);
    const juce::Image::BitmapData base (layers.base, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData unlit (layers.unlit, juce::Image::BitmapData::readOnly);

    // Covers the whole frame, so nothing of the previous one survives.
    copyArea (frame, unlit, { frame.width, frame.height });

    for (int rail = 0; rail < 2; ++rail)
    {
        // The dot areas are stored for maxDots dots at most, so both the lit count and the last
        // index are held to that.
        const int lit = juce::jmin (litDotCount (d, levels[(size_t) rail]), Layers::maxDots);
        const int last = juce::jmin (d.dotIntervals, Layers::maxDots - 1);

        // The lit dots replace the unlit ones: their area goes back to the plain rail, then
        // every dot that reaches into it is drawn again in order, lit or unlit.
        juce::Rectangle<int> litArea;

        for (int j = 0; j < lit; ++j)
            litArea = litArea.isEmpty() ? layers.litArea[(size_t) rail][(size_t) j]
                                        : litArea.getUnion (layers.litArea[(size_t) rail][(size_t) j]);

        if (! litArea.isEmpty())
        {
            copyArea (frame, base, litArea);

            // The loop goes on past the lit dots because restoring the rail may have cut into the
            // first unlit dot above them. Dots that do not reach into the restored area are
            // skipped.
            for (int j = 0; j <= last; ++j)
            {
                const auto area = layers.litArea[(size_t) rail][(size_t) j].getIntersection (litArea);

                if (area.isEmpty())
                    continue;

                const bool isLit = j < lit;
                // The remainder picks the mask this dot was drawn into, so it has to match the
                // grouping by three in updateLayers.
                const juce::Image::BitmapData mask (layers.dotMask[(size_t) isLit][(size_t) (j % 3)], juce::Image::BitmapData::readOnly);
                LiveCanvas::blendThroughMask (frame, mask, area, isLit ? litDotColour (d, j, levels[(size_t) rail]) : d.secondary.withAlpha (0.12f));
            }
        }

        if ((rail == 0 ? leftClipUntil : rightClipUntil) > now)
        {
            const juce::Image::BitmapData clipMask (layers.clipMask, juce::Image::BitmapData::readOnly);
            LiveCanvas::blendThroughMask (frame, clipMask, layers.clipArea[(size_t) rail], clipRed.withAlpha (235.0f / 255.0f));
        }
    }

    if (const auto bar = reductionBar (d); bar.shown)
    {
        const auto toPixels = juce::AffineTransform::scale (scale);
        // Weighting pixels by coverage lets the bar end between two pixel rows, so it glides
        // instead of jumping.
        blendRectangle (frame, bar.body.transformedBy (toPixels), d.accent.withAlpha (230.0f / 255.0f));
        blendRectangle (frame, bar.edge.transformedBy (toPixels), d.bright);
    }

    // The overlay goes on last, so the ceiling line and gain handle stay visible over dots and
    // bar.
    layers.frame.blendFrom (layers.overlay, getLocalBounds());
}

void OutputLevelMeter::paint (juce::Graphics& g)
{
    // The meter is composed in its own picture at the surface's pixels and copied one to one,
    // where it lands on whole pixels; elsewhere a copy would be resampled, so it draws directly.
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    // Gives the pixels per unit of the top-level component. If the meter is drawn at 3 pixels per
    // unit and its transforms account for 1.5 of that, the result is 2, and an origin at 10.5
    // lands on pixel 21.
    const float toPixels = scale / juce::Component::getApproximateScaleFactorForComponent (this);
    const auto origin = getTopLevelComponent()->getLocalPoint (this, juce::Point<float>()) * toPixels;

    // A fractional scale such as 1.5, an origin between pixels or an empty meter all take the
    // direct path.
    if (! isWhole (scale) || ! isWhole (origin.x) || ! isWhole (origin.y) || getWidth() <= 0 || getHeight() <= 0)
    {
        paintVector (g);
        return;
    }

    updateLayers (scale);
    composeFrame (scale);

    // The frame is copied into a software renderer's pixels without the heap.
    layers.frame.draw (g);
}

//==============================================================================
juce::String OutputLevelMeter::getTooltip()
{
    const auto reduction = juce::String (shownReduction, 1);
    const auto ceiling = juce::String (ceilingSlider.getValue(), 1);

    if (role == Role::Output)
        return "Output " + params::gainToDecibelText ((float) gainSlider.getValue()) + ". Output ceiling " + ceiling
             + " dBFS" + (enableButton.getToggleState() ? " (limiter on). " : " (limiter bypassed). ")
             + "Gain reduction " + reduction + " dB. "
             + "L/R peaks after final protection. Drag the long line/right tab for the ceiling; pulling down "
               "enables only the output limiter. Drag the centre handle for output gain; short side ticks mark 0 dB. "
               "The top LED toggles the output limiter. The centre bar shows final limiter reduction; FX compression "
               "is separate. Yellow LEDs start at -12 dBFS, orange at -6 dBFS, red at clipping. Shift or Command for "
               "fine adjustment. Wheel and Up/Down edit the selected control; Home resets it to 0 dB.";

    return "Compressor input " + juce::String (gainSlider.getValue(), 1) + " dB. Threshold " + ceiling
         + " dBFS. Gain reduction " + reduction + " dB. "
         + "L/R rails show the level after input gain, before compression. The centre bar shows reduction from the "
           "threshold. Drag the centre handle for input gain, or the long line/right tab for threshold. Lowering "
           "threshold enables the FX compressor. Shift or Command for fine adjustment. Double-click or Home resets "
           "the selected control to 0 dB. The output limiter is independent.";
}

juce::PopupMenu OutputLevelMeter::buildContextMenu() const
{
    const bool output = role == Role::Output;
    StylizedMenu menu;
    menu.addItem (1, output ? "Reset output gain to 0 dB" : "Reset input gain to 0 dB");
    menu.addItem (2, output ? "Reset output ceiling to 0 dBFS" : "Reset compressor threshold to 0 dBFS");
    menu.addItem (3, output ? "Output limiter" : "FX compressor", true, enableButton.getToggleState());
    return menu;
}

// The numbers are the item ids given in buildContextMenu. A menu closed without a choice returns 0
// and changes nothing.
void OutputLevelMeter::handleContextMenuResult (int result)
{
    switch (result)
    {
        case 1: resetGain(); break;
        case 2: resetCeiling(); break;
        case 3:
            // Called before the switch, because a state set in code does not count as a click by
            // hand and the button will not call it.
            if (onCeilingGestureStart)
                onCeilingGestureStart();

            enableButton.setToggleState (! enableButton.getToggleState(), juce::sendNotificationSync);
            break;
        default: break;
    }
}

//==============================================================================
void OutputLevelMeter::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
    {
        // The menu answers later, when the meter may already be deleted; the pointer then reads as
        // null and the result is dropped.
        juce::Component::SafePointer<OutputLevelMeter> safeThis (this);
        buildContextMenu().showMenuAsync (StylizedMenu::optionsFor (this), [safeThis] (int result)
        {
            if (safeThis != nullptr)
                safeThis->handleContextMenuResult (result);
        });
        return;
    }

    if (! e.mods.isLeftButtonDown())
        return;

    const auto geo = getGeometry();
    const bool doubleClick = e.getNumberOfClicks() >= 2;

    // The handle test comes before the double-click test, so that a double click resets the
    // control under the pointer.
    if (isOverCeilingHandle (e.position))
    {
        if (doubleClick)
        {
            resetCeiling();
            return;
        }

        beginCeilingGesture();
        dragStartY = e.position.y;
        // The drag starts from the line's value, not from the pointer's position, so grabbing the
        // line a few units off does not make it jump.
        dragStartValue = getCeilingPosition();
        return;
    }

    if (doubleClick)
    {
        resetGain();
        return;
    }

    beginGainGesture();

    // A press more than 7 units from the gain's centre moves the gain there. On a track from 16 to
    // 198, a press at y = 107 gives 91 / 182 = 0.5. The gesture is already open, so the jump
    // belongs to the same edit as the drag that follows.
    if (std::abs (e.position.y - geo.gainCentreY) > 7.0f)
        setGainPosition ((geo.trackTop + geo.trackLength - e.position.y) / juce::jmax (geo.trackLength, 1.0f));

    // Read after the possible jump, so the drag continues from the new value.
    dragStartY = e.position.y;
    dragStartValue = getGainPosition();
}

void OutputLevelMeter::mouseDrag (const juce::MouseEvent& e)
{
    // No gesture is open after a right click or a double click, and dragging on from those must
    // change nothing.
    if (gainDragNotice == nullptr && ceilingDragNotice == nullptr)
        return;

    const auto geo = getGeometry();
    const float scale = e.mods.isShiftDown() ? 0.2f : 1.0f;
    // Measured from the press each time, so rounding in the slider does not add up. On a track of
    // 182 units, 91 upwards adds 0.5, or 0.1 with Shift.
    const float position = dragStartValue + (dragStartY - e.position.y) / juce::jmax (geo.trackLength, 1.0f) * scale;

    if (ceilingDragNotice != nullptr)
        setCeilingPosition (position);
    else
        setGainPosition (position);
}

void OutputLevelMeter::mouseUp (const juce::MouseEvent&)
{
    endGestures();
}

void OutputLevelMeter::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Undoes a reversed scroll direction, so the same wheel movement raises the value under either
    // setting.
    const float d = wheel.isReversed ? -wheel.deltaY : wheel.deltaY;

    // Turns during a drag are ignored because opening a new gesture here would close the one the
    // drag is using. Inertial events are dropped so that the value stops with the hand.
    if (wheel.isInertial || e.mods.isAnyMouseButtonDown() || d == 0.0f)
        return;

    const bool fine = e.mods.isShiftDown();

    if (isOverCeilingHandle (e.position))
    {
        beginCeilingGesture();
        // A wheel delta of 0.5 moves the ceiling by 1.5 dB, or by 0.3 dB with Shift; the slider
        // keeps the result within its range.
        ceilingSlider.setValue (ceilingSlider.getValue() + 3.0 * d * (fine ? 0.2 : 1.0), juce::sendNotificationSync);
        endGestures();
        return;
    }

    beginGainGesture();

    // The output slider holds a linear gain, so its step is worked out in decibels by the shared
    // helper instead of being added directly.
    if (role == Role::Output)
        gainSlider.setValue (params::stepGainDecibels ((float) gainSlider.getValue(), d * (fine ? 0.2f : 1.0f)),
                             juce::sendNotificationSync);
    else
        gainSlider.setValue (gainSlider.getValue() + 3.0 * d * (fine ? 0.2 : 1.0), juce::sendNotificationSync);

    endGestures();
}

void OutputLevelMeter::stepSelected (float direction, bool fine)
{
    // The selection comes from the last gesture, whether it was made by mouse, wheel, key or menu.
    if (ceilingSelected)
    {
        beginCeilingGesture();
        ceilingSlider.setValue (ceilingSlider.getValue() + direction * (fine ? 0.1 : 0.5), juce::sendNotificationSync);
    }
    else
    {
        beginGainGesture();

        if (role == Role::Output)
            gainSlider.setValue (params::stepGainDecibels ((float) gainSlider.getValue(), direction * 0.1f),
                                 juce::sendNotificationSync);
        else
            gainSlider.setValue (gainSlider.getValue() + direction * (fine ? 0.1 : 0.5), juce::sendNotificationSync);
    }

    endGestures();
}

bool OutputLevelMeter::keyPressed (const juce::KeyPress& key)
{
    const bool fine = key.getModifiers().isShiftDown();

    if (key.getKeyCode() == juce::KeyPress::homeKey)
    {
        if (ceilingSelected)
            resetCeiling();
        else
            resetGain();

        return true;
    }

    if (key.getKeyCode() == juce::KeyPress::upKey || key.getKeyCode() == juce::KeyPress::downKey)
    {
        stepSelected (key.getKeyCode() == juce::KeyPress::upKey ? 1.0f : -1.0f, fine);
        return true;
    }

    // Unused keys are reported as not handled, so they travel on to the parent components.
    return false;
}
} // namespace nalvo
