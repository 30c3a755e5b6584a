/*
 * Edits three EQ bands through one shared set of knobs and a graph whose points can be dragged.
 * selectBand attaches the knobs to one band, and refresh then brings slider range, dimming,
 * readouts and curve in line with the parameters. Mouse actions on the curve go to the owner,
 * which moves the knobs' sliders so that the attachments write the parameters. Parameter changes
 * come back through parameterChanged, which refreshes at once on the message thread and elsewhere
 * leaves a flag for refreshIfChangedElsewhere. readBands supplies the band values for drawing,
 * limits and shelf checks.
 */
#include "ui/fx/FxEqPanel.h"

#include <cmath>
#include <complex>

#include "plugin/params/ParameterIds.h"
#include "ui/fx/FxPanelSupport.h"
#include "ui/modulation/ModulationTargetHighlight.h"
#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
// Ends of the graph's axis, and also the outer limits for the first band's low side and the last
// band's high side, where there is no neighbour.
constexpr float minFrequency = 20.0f, maxFrequency = 20000.0f;
// For controls that have no effect on the selected band, such as gain on a pass filter. It is
// fainter than the 0.38 used for a bypassed band.
constexpr float dimmedAlpha = 0.18f;

/** Position 0..1 of a frequency on the curve's 20 Hz .. 20 kHz axis. */
double frequencyPosition (double frequency)
{
    // Dividing by log 1000 makes the three decades span 0 to 1: 200 Hz is log 10 / log 1000 = 1/3.
    return std::log (frequency / 20.0) / std::log (1000.0);
}

juce::String gainText (float gain)
{
    // The sign is tested before rounding: 3 gives "+3.0", 0 gives "0.0", and 0.04 gives "+0.0".
    return (gain > 0.0f ? "+" : "") + juce::String (gain, 1);
}
} // namespace

//==============================================================================
FX_Eq::Curve::Curve (FX_Eq& eq) : owner (eq)
{
    setName ("EQ curve");
    responsePath.setUsingNonZeroWinding (true);
}

double FX_Eq::Curve::currentSampleRate() const
{
    const double rate = owner.parameters.processor.getSampleRate();
    // The processor can report 0 before the host has prepared it; the fallback keeps the filter
    // maths free of a division by zero.
    return rate > 0.0 ? rate : 44100.0;
}

void FX_Eq::Curve::rebuildResponse()
{
    const auto bands = owner.readBands();
    sampleRate = currentSampleRate();

    // A bypassed band gets identity coefficients, whose magnitude is 1 at every frequency, so the
    // product in magnitudeDb needs no special case for it.
    for (int b = 0; b < EqSettings::numBands; ++b)
        coefficients[(size_t) b] = bands.bands[(size_t) b].enabled
                                       ? EqUnit::computeCoefficients (b, bands.bands[(size_t) b], sampleRate)
                                       : EqUnit::Coefficients { 1.0, 0.0, 0.0, 1.0, 0.0, 0.0 };

    responsePath.clear();
    const float u = (float) juce::jmax (getWidth() - 8, 0);
    const float v = (float) juce::jmax (getHeight() - 8, 0);

    // The coefficients are already updated here, so magnitudeDb stays correct for a curve that has
    // no room for a path.
    if (u <= 0.0f || v <= 0.0f)
        return;

    // Takes 81 points at equal steps along the log axis; i = 40 is 20 * sqrt(1000), about 632 Hz,
    // in the middle.
    for (int i = 0; i <= 80; ++i)
    {
        const double f = 20.0 * std::pow (1000.0, (double) i / 80.0);
        const float db = (float) juce::jlimit (-18.0, 18.0, magnitudeDb (f));
        const float x = u * (float) i / 80.0f + 4.0f;
        // The height covers 36 dB with 0 dB in the middle. For a curve 42 high, v is 34: 0 dB lies
        // at y = 21, +18 dB at 4 and -18 dB at 38.
        const float y = v / 2.0f + 4.0f - db / 36.0f * v;

        if (i == 0)
            responsePath.startNewSubPath (x, y);
        else
            responsePath.lineTo (x, y);
    }

    repaint();
}

// Evaluates each band's biquad on the unit circle and multiplies the magnitudes, since the bands
// act in series. The result is in dB, with a floor of -120.
double FX_Eq::Curve::magnitudeDb (double frequency) const
{
    const double fs = sampleRate > 0.0 ? sampleRate : currentSampleRate();
    // Stays just below half the sample rate, where the response would start to mirror. At 44100 Hz
    // the cap is 21609 Hz and the axis is unaffected; at 32000 Hz everything above 15680 Hz shows
    // the value found there.
    const double w = juce::MathConstants<double>::twoPi * std::min (frequency, 0.49 * fs) / fs;
    const std::complex<double> z1 = std::polar (1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    double product = 1.0;

    // c[3] is not used, so the coefficients must already be normalised to a leading denominator
    // term of 1.
    for (const auto& c : coefficients)
        product *= std::abs ((c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[4] * z1 + c[5] * z2));

    // Written as a negation so that NaN also lands here, along with zero, before the logarithm.
    if (! (product > 0.0))
        return -120.0;

    return std::max (-120.0, 20.0 * std::log10 (product));
}

// Places the point on the summed response at the band's frequency, not at the band's own gain, so
// neighbouring bands can lift or lower it. It uses the same clamp and scale as the path and
// therefore sits on the drawn line.
juce::Point<float> FX_Eq::Curve::pointForBand (int band) const
{
    const float f = owner.readBands().bands[(size_t) juce::jlimit (0, 2, band)].frequency;
    const float u = (float) juce::jmax (getWidth() - 8, 0);
    const float v = (float) juce::jmax (getHeight() - 8, 0);
    const float db = (float) juce::jlimit (-18.0, 18.0, magnitudeDb (f));
    return { (float) frequencyPosition (f) * u + 4.0f, v / 2.0f + 4.0f - db / 36.0f * v };
}

void FX_Eq::Curve::paint (juce::Graphics& g)
{
    // The stored rate is compared at each paint, so a new host sample rate is picked up here
    // without a listener of its own.
    if (sampleRate != currentSampleRate())
        rebuildResponse();

    nalvoui::drawCutoutFrame (this, g, getLocalBounds().toFloat(), false);

    const int u = juce::jmax (getWidth() - 8, 0);
    const int v = juce::jmax (getHeight() - 8, 0);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accentDim).withAlpha ((juce::uint8) 51));

    if (u > 0)
        g.fillRect (4, juce::roundToInt ((float) v / 2.0f + 4.0f), u, 1);

    // The decade lines fall at about 0.23, 0.57 and 0.90 of the width, because the axis starts at
    // 20 Hz rather than 10.
    if (v > 0)
        for (const double f : { 100.0, 1000.0, 10000.0 })
            g.fillRect (juce::roundToInt (frequencyPosition (f) * u + 4.0), 4, 1, v);

    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);

    if (! responsePath.isEmpty())
    {
        g.setColour (accent.withAlpha (owner.eqEnabled() ? 0.9f : 0.45f));
        g.strokePath (responsePath, juce::PathStrokeType (1.0f));
    }

    const auto bands = owner.readBands();

    for (int b = 0; b < EqSettings::numBands; ++b)
    {
        const bool selected = b == owner.selectedBand;
        const float diameter = selected ? 5.2f : 3.6f;
        g.setColour (selected ? nalvoui::accentColourFor (this, nalvoui::accentBright) : accent.withAlpha (0.6f));
        const auto dot = juce::Rectangle<float> (diameter, diameter).withCentre (pointForBand (b));

        // A filled point marks an enabled band and a ring a bypassed one; size and colour show the
        // selection separately.
        if (bands.bands[(size_t) b].enabled)
            g.fillEllipse (dot);
        else
            g.drawEllipse (dot, 0.8f);
    }
}

void FX_Eq::Curve::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isLeftButtonDown())
        return;

    // The second press of a double click opens no drag. Otherwise it could also cycle the
    // selection away from the band that the first press chose and the double click is about to
    // toggle.
    if (e.getNumberOfClicks() <= 1)
        owner.beginBandGesture (e.position);
    else
        owner.endBandGesture();
}

void FX_Eq::Curve::mouseDrag (const juce::MouseEvent& e)
{
    // Safe to forward without a check, since curveDrag returns when no drag is open, as after a
    // right-button press or a double click.
    owner.curveDrag (e);
}

void FX_Eq::Curve::mouseUp (const juce::MouseEvent&)
{
    owner.endBandGesture();
}

void FX_Eq::Curve::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (e.mods.isLeftButtonDown())
        owner.toggleBandAt (e.position);
}

void FX_Eq::Curve::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Inertial events would keep changing Q after the fingers have left the trackpad, and a wheel
    // turn during a drag would switch bands under the open gesture.
    if (wheel.isInertial || e.mods.isAnyMouseButtonDown() || wheel.deltaY == 0.0f)
        return;

    owner.adjustQAt (e.position, e.mods.isShiftDown() ? wheel.deltaY * 0.2f : wheel.deltaY);
}

juce::String FX_Eq::Curve::getTooltip()
{
    const int band = owner.selectedBand;
    const auto settings = owner.readBands().bands[(size_t) band];
    const juce::String kind = band == 1 ? "Bell"
                            : band == 0 ? (settings.shelf ? "Low Shelf" : "HP")
                                        : (settings.shelf ? "High Shelf" : "LP");

    return "Band " + juce::String (band + 1) + ": " + kind + (settings.enabled ? " (on). " : " (bypassed). ")
         + "Select points to edit; double-click a point to enable/bypass its band. LEDs enable/bypass bands. "
           "Drag for frequency/gain; HP/LP move horizontally. Scroll for Q. Bands cannot cross. Click overlapping "
           "points again to cycle. Shift or Command for fine adjustment.";
}

//==============================================================================
FX_Eq::FX_Eq (juce::AudioProcessorValueTreeState& tree, ModulationModel* modulationModel,
              ModulationSelection* modulationSelection)
    : parameters (tree), model (modulationModel), selection (modulationSelection)
{
    setName ("FX EQ");

    // Raw value pointers are atomics that can be read without a lookup per call. An unknown id
    // gives null, which valueOf turns into a fallback.
    eqEnabledValue = parameters.getRawParameterValue (params::ids::fx_eq_enabled);

    for (int b = 0; b < 3; ++b)
    {
        frequencyValues[(size_t) b] = parameters.getRawParameterValue (params::eqBandFrequencyId (b));
        gainValues[(size_t) b] = parameters.getRawParameterValue (params::eqBandGainId (b));
        qValues[(size_t) b] = parameters.getRawParameterValue (params::eqBandQId (b));
        bandEnabledValues[(size_t) b] = parameters.getRawParameterValue (params::eqBandEnabledId (b));

        // Band 1 is a fixed bell and has no shelf parameter; readBands tests for it before looking
        // at shelfValues.
        if (b != 1)
            shelfValues[(size_t) b] = parameters.getRawParameterValue (params::eqBandShelfId (b));
    }

    enableToggle.setName ("EQ enable");
    enableToggle.setTooltip ("Enable the three-band EQ at its position in the FX chain.");
    addAndMakeVisible (enableToggle);
    addAndMakeVisible (curve);

    for (int b = 0; b < 3; ++b)
    {
        auto& led = bandLeds[(size_t) b];
        const juce::String number (b + 1);
        led.setName ("EQ Band " + number);
        led.setLayout (1);
        led.setTooltip ("Enable/bypass EQ band " + number + ". Select its point in the graph to edit it.");
        addAndMakeVisible (led);
        // The LEDs stay attached to their own bands for the panel's whole life, unlike the knobs,
        // which move with the selection.
        bandLedAttachments[(size_t) b] = fxui::attachButton (parameters, params::eqBandEnabledId (b), led);
    }

    for (auto* knob : { &frequencyKnob, &gainKnob, &qKnob })
    {
        knob->setSizeClass (0);
        knob->setLabelPosition (2);
        knob->setPlacement (4);
        knob->slider.onDragStart = [this] { beginKnobEdit(); };
        addAndMakeVisible (*knob);
    }

    gainKnob.setArcCentreValue (0.0f);
    frequencyKnob.slider.setTooltip ("Selected EQ band's frequency in Hz");
    gainKnob.slider.setTooltip ("Selected EQ band's boost/cut in dB. HP and LP ignore gain");
    qKnob.slider.setTooltip ("Selected EQ band's Q: bandwidth for Bell, resonance for shelf and pass modes.");

    shelfToggle.setName ("EQ Shelf");
    shelfToggle.setLayout (1);
    addAndMakeVisible (shelfToggle);

    for (auto* readout : { &frequencyReadout, &gainReadout, &qReadout })
    {
        readout->setCutoutStyle (true);
        addAndMakeVisible (*readout);
    }

    enableAttachment = fxui::attachButton (parameters, params::ids::fx_eq_enabled, enableToggle);
    // Makes the first attachments for the shared knobs. The listeners are registered after it, so
    // a parameter callback finds them in place.
    selectBand (0);

    listenedParameterIds.push_back (params::ids::fx_eq_enabled);

    for (int b = 0; b < 3; ++b)
    {
        listenedParameterIds.push_back (params::eqBandFrequencyId (b));
        listenedParameterIds.push_back (params::eqBandGainId (b));
        listenedParameterIds.push_back (params::eqBandQId (b));
        listenedParameterIds.push_back (params::eqBandEnabledId (b));

        if (b != 1)
            listenedParameterIds.push_back (params::eqBandShelfId (b));
    }

    // The same list is used in the destructor, so exactly the ids added here are removed.
    for (const auto& id : listenedParameterIds)
        parameters.addParameterListener (id, this);
}

// Stops parameter callbacks before anything is taken apart, then ends open drags while the sliders
// and attachments can still pass the end on to the host.
FX_Eq::~FX_Eq()
{
    for (const auto& id : listenedParameterIds)
        parameters.removeParameterListener (id, this);

    gainDrag.reset();
    frequencyDrag.reset();
    bindings.clear();

    for (auto* knob : { &gainKnob, &qKnob, &frequencyKnob })
        knob->endGestures();
}

float FX_Eq::valueOf (const std::atomic<float>* value, float fallback) const noexcept
{
    return value != nullptr ? value->load() : fallback;
}

bool FX_Eq::eqEnabled() const noexcept
{
    return valueOf (eqEnabledValue, 1.0f) > 0.5f;
}

// Starts from the EqSettings defaults and overwrites them with what the parameters hold; a missing
// parameter leaves the default. The atomics are loaded one by one, so a call made during a change
// may mix old and new values.
EqSettings FX_Eq::readBands() const
{
    EqSettings settings;

    for (size_t b = 0; b < 3; ++b)
    {
        auto& band = settings.bands[b];
        band.frequency = valueOf (frequencyValues[b], band.frequency);
        band.gainDb = valueOf (gainValues[b], band.gainDb);
        band.q = valueOf (qValues[b], band.q);
        band.shelf = b == 1 || valueOf (shelfValues[b], 1.0f) > 0.5f;
        band.enabled = valueOf (bandEnabledValues[b], 1.0f) > 0.5f;
    }

    return settings.sanitise();
}

// Makes the shared knobs edit another band. An open curve drag is closed first, because its end
// must go to the band it was started on.
void FX_Eq::selectBand (int band)
{
    const int b = juce::jlimit (0, 2, band);
    endBandGesture();

    // The null test lets the constructor's first call through even when the requested band equals
    // the initial selection. Choosing the current band again skips the rebuilding and just
    // refreshes.
    if (b != selectedBand || frequencyAttachment == nullptr)
    {
        selectedBand = b;
        shelfAttachment.reset();
        bindings.clear();

        // Knob gestures must end before the attachments go, or the old band's parameters would be
        // left with a begin and no end.
        for (auto* knob : { &frequencyKnob, &gainKnob, &qKnob })
            knob->endGestures();

        frequencyAttachment.reset();
        gainAttachment.reset();
        qAttachment.reset();

        // Attaching gives the slider the parameter's full range and current value. The refresh at
        // the end then narrows the range to the neighbouring bands.
        frequencyAttachment = fxui::attachSlider (parameters, params::eqBandFrequencyId (b), frequencyKnob.slider);
        gainAttachment = fxui::attachSlider (parameters, params::eqBandGainId (b), gainKnob.slider);
        qAttachment = fxui::attachSlider (parameters, params::eqBandQId (b), qKnob.slider);

        if (model != nullptr && selection != nullptr)
        {
            const auto& targets = bandTargets[(size_t) b];
            NalvoModulationKnob* knobs[] { &frequencyKnob, &gainKnob, &qKnob };
            NalvoValueDisplayKnob* readouts[] { &frequencyReadout, &gainReadout, &qReadout };

            for (size_t i = 0; i < 3; ++i)
                readouts[i]->getProperties().set (modulationDiscoveryTargetIndexProperty, (int) targets[i]);

            for (size_t i = 0; i < 3; ++i)
                bindings.push_back (std::make_unique<ModulationTargetBinding> (parameters, *model, *selection, *knobs[i],
                                                                               targets[i]));
        }

        // The old shelf attachment is already gone and no notification is sent, so clearing the
        // button cannot write to the previous band.
        if (b == 1)
            shelfToggle.setToggleState (false, juce::dontSendNotification);
        else
            shelfAttachment = fxui::attachButton (parameters, params::eqBandShelfId (b), shelfToggle);
    }

    refresh();
}

// Rebuilds the visible state from the parameters without writing to them. It touches components,
// so it must run on the message thread.
void FX_Eq::refresh()
{
    const int s = selectedBand;
    const auto bands = readBands();
    const auto& band = bands.bands[(size_t) s];
    const bool on = eqEnabled();
    const float a = on && band.enabled ? 1.0f : 0.38f;

    // The neighbours' frequencies are the limits, which keeps bands from crossing. With bands at
    // 200, 1000 and 5000 Hz, the middle one may move from 200 to 5000.
    float low = s > 0 ? bands.bands[(size_t) s - 1].frequency : minFrequency;
    float high = s < 2 ? bands.bands[(size_t) s + 1].frequency : maxFrequency;
    const bool canMove = high > low;
    frequencyKnob.setEnabled (canMove);

    // With equal neighbours the log mapping below would divide by log 1 = 0. The knob is disabled
    // in that case and the full axis stands in as a valid range.
    if (! canMove)
    {
        low = minFrequency;
        high = maxFrequency;
    }

    auto& frequencySlider = frequencyKnob.slider;

    // Replaces the range only when a limit has moved, since refresh runs for every parameter
    // change.
    if (frequencySlider.getMinimum() != (double) low || frequencySlider.getMaximum() != (double) high)
    {
        const double lo = low, hi = high;
        // Equal knob travel gives equal frequency ratios: half way between 200 and 5000 is 200 *
        // sqrt(25) = 1000 Hz. The second function is the inverse of the first.
        frequencySlider.setNormalisableRange (juce::NormalisableRange<double> (
            lo, hi, [] (double start, double end, double p) { return start * std::pow (end / start, p); },
            [] (double start, double end, double v) { return std::log (v / start) / std::log (end / start); }));
    }

    // Applied after the range, which may have limited the old value. No notification is sent, so
    // showing a value does not write it back to the parameter.
    frequencySlider.setValue (band.frequency, juce::dontSendNotification);
    frequencyKnob.repaint();

    shelfToggle.setEnabled (s != 1);
    fxui::setAlphaIfChanged (shelfToggle, s == 1 ? dimmedAlpha : a);
    shelfToggle.setTooltip (s == 0 ? "On: Low Shelf. Off: 12 dB/oct HP"
                          : s == 1 ? "Band 2 is always Bell"
                                   : "On: High Shelf. Off: 12 dB/oct LP");

    // A band set to HP or LP has no gain to adjust, so its knob is disabled and faded together
    // with its readout.
    const bool hasGain = s == 1 || band.shelf;
    gainKnob.setEnabled (hasGain);
    fxui::setAlphaIfChanged (gainKnob, hasGain ? a : dimmedAlpha);
    fxui::setAlphaIfChanged (gainReadout, hasGain ? a : dimmedAlpha);

    for (auto* c : std::initializer_list<juce::Component*> { &frequencyKnob, &qKnob, &frequencyReadout, &qReadout })
        fxui::setAlphaIfChanged (*c, a);

    for (auto& led : bandLeds)
        fxui::setAlphaIfChanged (led, on ? 1.0f : 0.6f);

    frequencyReadout.setText (juce::String (juce::roundToInt (band.frequency)));
    gainReadout.setText (gainText (band.gainDb));
    qReadout.setText (juce::String (band.q, 2));

    curve.rebuildResponse();
    repaint();
}

// Can be called from the audio thread during automation, where components must not be touched.
// Such a change just sets the flag.
void FX_Eq::parameterChanged (const juce::String&, float)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
        refresh();
    else
        changedElsewhere.store (true, std::memory_order_release);
}

void FX_Eq::refreshIfChangedElsewhere()
{
    // Taking and clearing the flag in one step merges several changes into one refresh, and a
    // change that arrives during the refresh sets it again for the next call. Call this on the
    // message thread.
    if (changedElsewhere.exchange (false, std::memory_order_acq_rel))
        refresh();
}

void FX_Eq::beginKnobEdit()
{
    // Programmatic drags also fire onDragStart. The flag keeps this general name from replacing
    // the more specific one their caller has already set.
    if (! openingNamedGesture)
        fxui::beginNamedEdit (parameters, "Adjust EQ Band");
}

// Without cycling this is simply the nearest point, however far away; callers check the distance
// if they need to. With cycling, repeated clicks step through points that lie on top of each
// other.
int FX_Eq::findBandAt (juce::Point<float> position, bool cycle) const
{
    std::array<juce::Point<float>, 3> points;
    std::array<float, 3> d {};

    for (int b = 0; b < 3; ++b)
    {
        points[(size_t) b] = curve.pointForBand (b);
        d[(size_t) b] = position.getDistanceSquaredFrom (points[(size_t) b]);
    }

    // Ties go to the lower band, because both comparisons are strict.
    const int nearest = std::min (d[0], d[1]) > d[2] ? 2 : d[0] > d[1] ? 1 : 0;

    if (! cycle)
        return nearest;

    const auto selectedPoint = points[(size_t) selectedBand];
    const auto nearestPoint = points[(size_t) nearest];

    // Cycling needs the click within 8 pixels of the selected point and that point within 3 pixels
    // of the nearest one; otherwise the click means a new choice.
    if (position.getDistanceFrom (selectedPoint) > 8.0f || selectedPoint.getDistanceFrom (nearestPoint) > 3.0f)
        return nearest;

    // With bands 0 and 1 stacked and 0 selected, step 1 returns 1. The next click tries 2, which
    // is too far away, then returns 0. A lone selected point comes back to itself at step 3.
    for (int step = 1; step <= 3; ++step)
    {
        const int candidate = (selectedBand + step) % 3;

        if (points[(size_t) candidate].getDistanceFrom (nearestPoint) <= 3.0f)
            return candidate;
    }

    return nearest;
}

// Selection comes first, because it attaches the knobs to the band whose values are then stored as
// the start of the drag. The frequency gesture is opened for any band, the gain gesture just where
// gain has an effect.
void FX_Eq::beginBandGesture (juce::Point<float> position)
{
    selectBand (findBandAt (position, true));

    const juce::String stepName { "Shape EQ Band" };
    fxui::beginNamedEdit (parameters, stepName);
    dragStartFrequency = (float) frequencyKnob.slider.getValue();
    dragStartGain = (float) gainKnob.slider.getValue();
    dragStartPosition = position;

    const bool hasGain = selectedBand == 1 || readBands().bands[(size_t) selectedBand].shelf;
    openingNamedGesture = true;
    frequencyDrag = std::make_unique<juce::Slider::ScopedDragNotification> (frequencyKnob.slider);

    if (hasGain)
        gainDrag = std::make_unique<juce::Slider::ScopedDragNotification> (gainKnob.slider);

    openingNamedGesture = false;
    // An attachment with an undo manager starts a fresh, unnamed transaction when its gesture
    // begins, so the name is applied again after the gestures are open.
    fxui::renamePendingEdit (parameters, stepName);
}

// Works from the offset to the press position rather than from the last event, so moving beyond a
// limit and back brings the point back under the pointer without drift.
void FX_Eq::curveDrag (const juce::MouseEvent& e)
{
    if (frequencyDrag == nullptr)
        return;

    const float k = e.mods.isShiftDown() ? 0.2f : 1.0f;
    const auto bands = readBands();
    const int s = selectedBand;
    const float low = s > 0 ? bands.bands[(size_t) s - 1].frequency : minFrequency;
    const float high = s < 2 ? bands.bands[(size_t) s + 1].frequency : maxFrequency;
    const float spanX = (float) juce::jmax (curve.getWidth() - 8, 0);
    const float spanY = (float) juce::jmax (curve.getHeight() - 8, 0);

    // A curve too small to draw has no travel to scale by: that axis stays where it is.
    if (spanX > 0.0f)
    {
        // A third of the width multiplies the frequency by 1000^(1/3) = 10. With Shift the same
        // movement gives 1000^(1/15), about 1.58.
        float f = dragStartFrequency * std::pow (1000.0f, (e.position.x - dragStartPosition.x) * k / spanX);
        f = f < low ? low : (f > high ? high : f);
        frequencyKnob.slider.setValue (f, juce::sendNotificationSync);
    }

    if (gainDrag != nullptr && spanY > 0.0f)
    {
        // Pixels count double for shelves. With 34 pixels of travel, moving up 17 adds 18 dB to a
        // bell and 36 dB to a shelf, before the clamp to 18. Upward movement has a negative y
        // offset, hence the subtraction.
        const float m = s == 1 ? 1.0f : 2.0f;
        const float g = dragStartGain - (e.position.y - dragStartPosition.y) * k / spanY * 36.0f * m;
        gainKnob.slider.setValue (juce::jlimit (-18.0f, 18.0f, g), juce::sendNotificationSync);
    }
}

void FX_Eq::endBandGesture()
{
    // Resetting sends the drag end to the slider. An empty pointer is left alone, so callers may
    // use this whether or not a drag is open.
    gainDrag.reset();
    frequencyDrag.reset();
}

void FX_Eq::toggleBandAt (juce::Point<float> position)
{
    endBandGesture();

    // The selected band wins if the pointer is near it, even when another point is closer. On
    // stacked points this toggles the band the first click of the pair selected.
    const int band = position.getDistanceFrom (curve.pointForBand (selectedBand)) <= 8.0f ? selectedBand
                                                                                         : findBandAt (position, false);

    // A double click on empty graph area changes nothing, not even the selection.
    if (position.getDistanceFrom (curve.pointForBand (band)) > 8.0f)
        return;

    selectBand (band);
    const bool wasEnabled = valueOf (bandEnabledValues[(size_t) band], 1.0f) > 0.5f;
    const juce::String stepName = wasEnabled ? "Bypass EQ Band" : "Enable EQ Band";
    fxui::beginNamedEdit (parameters, stepName);
    // The notification is what makes the LED's attachment write the parameter; the rest of the
    // panel follows through parameterChanged.
    bandLeds[(size_t) band].setToggleState (! wasEnabled, juce::sendNotificationSync);
    fxui::renamePendingEdit (parameters, stepName);
}

void FX_Eq::adjustQAt (juce::Point<float> position, float amount)
{
    // Scrolling acts on the nearest band at any distance. Cycling is off, or every wheel event
    // over stacked points would jump to another band.
    selectBand (findBandAt (position, false));

    const juce::String stepName { "Adjust EQ Q" };
    fxui::beginNamedEdit (parameters, stepName);

    openingNamedGesture = true;
    // Must stay in scope until after setValue, so that the change falls between the gesture's
    // begin and end.
    juce::Slider::ScopedDragNotification gesture (qKnob.slider);
    openingNamedGesture = false;
    fxui::renamePendingEdit (parameters, stepName);

    // The step is a ratio, so equal amounts up and down cancel out: 0.5 doubles Q and -0.5 halves
    // it, up to the slider's limits.
    qKnob.slider.setValue (qKnob.slider.getValue() * std::pow (2.0, 2.0 * (double) amount), juce::sendNotificationSync);
}

void FX_Eq::paint (juce::Graphics& g)
{
    fxui::paintEffectCard (g, 1.0f, (float) (getWidth() - 2));

    const bool active = eqEnabled() && readBands().bands[(size_t) selectedBand].enabled;
    g.setFont (juce::Font (8.0f, juce::Font::bold));
    const std::pair<const NalvoModulationKnob*, const char*> captions[] {
        { &frequencyKnob, "FREQ" }, { &gainKnob, "GAIN" }, { &qKnob, "Q" }
    };

    for (const auto& [knob, caption] : captions)
    {
        g.setColour (nalvoui::accentColourFor (knob, nalvoui::accent).withAlpha (active ? 0.86f : 0.38f));
        g.drawText (caption, knob->getX(), 66, knob->getWidth(), 8, juce::Justification::centred, false);
    }
}

void FX_Eq::resized()
{
    // Three columns of width t start at x = 4. For w = 128, t is 40 and h is 20: the first knob
    // spans 8 to 40 and its readout 4 to 44, both centred on 24.
    const int w = getWidth();
    const int t = (w - 8) / 3;
    const int h = t / 2;

    enableToggle.setBounds (w / 2 - 17, 121, 34, 34);

    for (int b = 0; b < 3; ++b)
        bandLeds[(size_t) b].setBounds (4, 16 + 10 * b, 19, 10);

    curve.setBounds (24, 11, w - 30, 42);
    frequencyKnob.setBounds (h - 12, 74, 32, 30);
    gainKnob.setBounds (t + h - 12, 74, 32, 30);
    qKnob.setBounds (2 * t + h - 12, 74, 32, 30);
    frequencyReadout.setBounds (4, 104, t, 12);
    gainReadout.setBounds (t + 4, 104, t, 12);
    qReadout.setBounds (2 * t + 4, 104, t, 12);
    shelfToggle.setBounds (w - 38, 54, 34, 12);

    // The path is stored in pixels of the curve's size, so it is rebuilt after the new bounds are
    // set.
    curve.rebuildResponse();
}
} // namespace nalvo
