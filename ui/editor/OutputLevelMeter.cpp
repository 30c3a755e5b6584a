#include "ui/editor/OutputLevelMeter.h"

#include <cmath>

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
constexpr float silentLevel = 0.0001f;

const juce::Colour clipRed { 0xffef5444 };
const juce::Colour warnOrange { 0xffff913d };
const juce::Colour warnYellow { 0xffffd34e };

float finiteNonNegative (float value) noexcept
{
    return std::isfinite (value) && value > 0.0f ? value : 0.0f;
}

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

    gainSlider.setName (output ? "Output gain" : "Compressor input gain");
    gainSlider.setSliderStyle (juce::Slider::LinearVertical);
    gainSlider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    if (output)
        gainSlider.setRange (0.0, outputGainMaximum, 0.0);
    else
        gainSlider.setRange (-24.0, 24.0, 0.1);
    gainSlider.setValue (output ? 1.0 : 0.0, juce::dontSendNotification);
    gainSlider.onValueChange = [this] { repaint(); };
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
        if (! enableButton.getToggleState())
            shownReduction = 0.0f;

        repaint();
    };
    addChildComponent (enableButton);
    enableButton.setVisible (output);
}

OutputLevelMeter::~OutputLevelMeter()
{
    endGestures();
}

//==============================================================================
float OutputLevelMeter::decibelsToPosition (Role r, float decibels) noexcept
{
    if (r == Role::Output)
        return params::gainToNormalised (decibels > -100.0f ? std::pow (10.0f, decibels / 20.0f) : 0.0f);

    const float n = decibels <= 0.0f ? (decibels + 60.0f) / 60.0f * 0.75f : 0.75f + decibels / 24.0f * 0.25f;
    return juce::jlimit (0.0f, 1.0f, n);
}

float OutputLevelMeter::positionToDecibels (Role r, float position) noexcept
{
    if (r == Role::Output)
        return gainToDecibelsFloored (params::normalisedToGain (position));

    const float n = juce::jlimit (0.0f, 1.0f, position);
    return n <= 0.75f ? n / 0.75f * 60.0f - 60.0f : (n - 0.75f) * 96.0f;
}

float OutputLevelMeter::trackTop() const noexcept
{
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
    return decibelsToPosition (role, (float) ceilingSlider.getValue());
}

OutputLevelMeter::Geometry OutputLevelMeter::getGeometry() const
{
    Geometry geo;
    geo.innerWidth = (float) juce::jmax (0, getWidth() - 4);
    geo.trackTop = trackTop();
    geo.trackLength = juce::jmax (0.0f, (float) juce::jmax (0, getHeight() - 4) + 2.0f - geo.trackTop);

    const float bottom = geo.trackTop + geo.trackLength;
    geo.gainCentreY = bottom - getGainPosition() * geo.trackLength;
    geo.ceilingY = bottom - getCeilingPosition() * geo.trackLength;

    const float w = geo.innerWidth, len = geo.trackLength;
    const float x = juce::jlimit (2.0f, juce::jmax (0.0f, w - 6.0f) + 2.0f, w / 2.0f - 1.0f);
    const float y = juce::jlimit (geo.trackTop, geo.trackTop + juce::jmax (0.0f, len - 10.0f), geo.gainCentreY - 5.0f);
    geo.gainHandle = { x, y, juce::jmin (w, 6.0f), juce::jmin (len, 10.0f) };
    return geo;
}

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

    ceilingDragNotice = std::make_unique<juce::Slider::ScopedDragNotification> (ceilingSlider);

    if (onCeilingGestureStart)
        onCeilingGestureStart();
}

void OutputLevelMeter::EnableButton::mouseUp (const juce::MouseEvent& e)
{
    // The framework switches the button during the release, before its attachment hears of it.
    const juce::ScopedValueSetter<bool> byHand (clickedByHand, true);
    NalvoActivityLedButton::mouseUp (e);
}

void OutputLevelMeter::EnableButton::clicked()
{
    if (clickedByHand && owner.onCeilingGestureStart)
        owner.onCeilingGestureStart();

    NalvoActivityLedButton::clicked();
}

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
    const auto decibels = juce::jlimit (ceilingSlider.getMinimum(), ceilingSlider.getMaximum(),
                                        (double) positionToDecibels (role, position));

    // Pulling the line down asks for protection, so it switches the unit on.
    if (decibels < ceilingSlider.getValue() - 0.01)
        enableButton.setToggleState (true, juce::sendNotificationSync);

    ceilingSlider.setValue (decibels, juce::sendNotificationSync);
}

void OutputLevelMeter::resetGain()
{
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
    const double dt = lastUpdate < 0.0 ? 1.0 / 60.0 : juce::jlimit (0.0, 1.0, (nowMs - lastUpdate) / 1000.0);
    lastUpdate = nowMs;

    const float reduction = juce::jmin (finiteNonNegative (reductionDb), maximumReductionDb);

    if (enableButton.getToggleState())
        shownReduction = juce::jmax (shownReduction - reductionFallDbPerSecond * (float) dt, reduction);
    else
        shownReduction = 0.0f;

    const float decay = std::pow (10.0f, -peakDecayDbPerSecond * (float) dt / 20.0f);

    auto update = [&] (float& level, double& clipUntil, float input)
    {
        const float peak = finiteNonNegative (input);
        level = juce::jmax (decay * level, peak);

        if (level < silentLevel)
            level = 0.0f;

        if (peak >= 1.0f)
            clipUntil = nowMs + clipHoldMs;
    };

    update (leftLevel, leftClipUntil, leftPeak);
    update (rightLevel, rightClipUntil, rightPeak);

    // A silent or steady meter does not repaint at the display rate.
    const std::array<float, 5> shown { leftLevel, rightLevel, shownReduction, isClipShown (0, nowMs) ? 1.0f : 0.0f,
                                       isClipShown (1, nowMs) ? 1.0f : 0.0f };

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

void OutputLevelMeter::paint (juce::Graphics& g)
{
    const auto geo = getGeometry();
    const float W = geo.innerWidth, T = geo.trackTop, L = geo.trackLength;
    const float bottom = T + L;
    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);
    const auto secondary = nalvoui::accentColourFor (this, nalvoui::accentDim);
    const auto bright = nalvoui::accentColourFor (this, nalvoui::accentBright);
    const double now = juce::Time::getMillisecondCounterHiRes();

    g.fillAll (nalvoui::background);

    const float x0 = (W - 1.0f) / 4.0f + 2.0f;
    const float x1 = x0 + (W - 1.0f) / 2.0f + 1.0f;
    const int dotIntervals = role == Role::Output ? 40 : juce::jlimit (1, 40, (int) L / 3);

    auto drawRail = [&] (float x, float level, bool clipped)
    {
        g.setColour (secondary.withAlpha (41.0f / 255.0f));
        g.drawLine (x, T, x, bottom, 0.7f);

        const float v = decibelsToPosition (role, gainToDecibelsFloored (level));

        for (int j = 0; j <= dotIntervals; ++j)
        {
            const float p = (float) j / (float) dotIntervals;
            const float y = bottom - p * L;

            if (v > 0.0f && v >= p)
            {
                const float dotDb = positionToDecibels (role, p);
                const auto colour = dotDb >= -0.001f ? clipRed
                                  : dotDb >= -6.001f ? warnOrange
                                  : dotDb >= -12.001f ? warnYellow
                                                      : bright;
                g.setColour (colour.withAlpha (juce::jlimit (0.0f, 1.0f, 1.0f - p / v) * 0.54f + 0.34f));
                g.fillEllipse (x - 1.25f, y - 1.25f, 2.5f, 2.5f);
            }
            else
            {
                g.setColour (secondary.withAlpha (0.12f));
                g.fillEllipse (x - 0.8f, y - 0.8f, 1.6f, 1.6f);
            }
        }

        if (clipped)
        {
            g.setColour (clipRed.withAlpha (235.0f / 255.0f));
            g.fillEllipse (x - 0.8f, T - 3.0f - 0.8f, 1.6f, 1.6f);
        }
    };

    drawRail (x0, leftLevel, leftClipUntil > now);
    drawRail (x1, rightLevel, rightClipUntil > now);

    g.setColour (secondary.withAlpha (31.0f / 255.0f));
    g.drawLine (W / 2.0f + 2.0f, geo.ceilingY, W / 2.0f + 2.0f, bottom, 0.8f);

    if (shownReduction > 0.01f)
    {
        const float ceilingDb = (float) ceilingSlider.getValue();
        const float barBottom = bottom - decibelsToPosition (role, ceilingDb - shownReduction) * L;
        const float barX = W / 2.0f + 0.5f;

        g.setColour (accent.withAlpha (230.0f / 255.0f));
        g.fillRect (juce::Rectangle<float> (barX, geo.ceilingY, 3.0f, juce::jmax (0.0f, barBottom - geo.ceilingY)));
        g.setColour (bright);
        g.fillRect (juce::Rectangle<float> (barX, std::round (barBottom) - 1.0f, 3.0f, 1.0f));
    }

    g.setColour ((enableButton.getToggleState() ? bright : secondary).withAlpha (242.0f / 255.0f));
    g.drawLine (2.0f, geo.ceilingY, 2.0f + W, geo.ceilingY, 1.2f);
    g.fillRect (juce::Rectangle<float> (W + 1.0f, geo.ceilingY - 2.5f, 2.0f, 5.0f));

    const float zeroY = bottom - decibelsToPosition (role, 0.0f) * L;
    g.setColour (secondary.withAlpha (184.0f / 255.0f));
    g.drawLine (1.0f, zeroY, 4.0f, zeroY, 0.8f);
    g.drawLine (W, zeroY, W + 3.0f, zeroY, 0.8f);

    g.setColour (accent.withAlpha (230.0f / 255.0f));
    g.fillRoundedRectangle (geo.gainHandle.reduced (1.0f, 0.0f), 1.0f);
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

void OutputLevelMeter::handleContextMenuResult (int result)
{
    switch (result)
    {
        case 1: resetGain(); break;
        case 2: resetCeiling(); break;
        case 3:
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

    if (isOverCeilingHandle (e.position))
    {
        if (doubleClick)
        {
            resetCeiling();
            return;
        }

        beginCeilingGesture();
        dragStartY = e.position.y;
        dragStartValue = getCeilingPosition();
        return;
    }

    if (doubleClick)
    {
        resetGain();
        return;
    }

    beginGainGesture();

    if (std::abs (e.position.y - geo.gainCentreY) > 7.0f)
        setGainPosition ((geo.trackTop + geo.trackLength - e.position.y) / juce::jmax (geo.trackLength, 1.0f));

    dragStartY = e.position.y;
    dragStartValue = getGainPosition();
}

void OutputLevelMeter::mouseDrag (const juce::MouseEvent& e)
{
    if (gainDragNotice == nullptr && ceilingDragNotice == nullptr)
        return;

    const auto geo = getGeometry();
    const float scale = e.mods.isShiftDown() ? 0.2f : 1.0f;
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
    const float d = wheel.isReversed ? -wheel.deltaY : wheel.deltaY;

    if (wheel.isInertial || e.mods.isAnyMouseButtonDown() || d == 0.0f)
        return;

    const bool fine = e.mods.isShiftDown();

    if (isOverCeilingHandle (e.position))
    {
        beginCeilingGesture();
        ceilingSlider.setValue (ceilingSlider.getValue() + 3.0 * d * (fine ? 0.2 : 1.0), juce::sendNotificationSync);
        endGestures();
        return;
    }

    beginGainGesture();

    if (role == Role::Output)
        gainSlider.setValue (params::stepGainDecibels ((float) gainSlider.getValue(), d * (fine ? 0.2f : 1.0f)),
                             juce::sendNotificationSync);
    else
        gainSlider.setValue (gainSlider.getValue() + 3.0 * d * (fine ? 0.2 : 1.0), juce::sendNotificationSync);

    endGestures();
}

void OutputLevelMeter::stepSelected (float direction, bool fine)
{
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

    return false;
}
} // namespace nalvo
