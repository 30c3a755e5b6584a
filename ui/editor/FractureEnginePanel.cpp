/*
 * Lays out the grain controls around a centre column and draws the lines that join them. The
 * layout runs from top to bottom, each step reading positions that earlier steps have set.
 * Painting stores no geometry of its own: it reads the placed children back, so the lines follow
 * whatever the layout produced.
 */
#include "ui/editor/FractureEnginePanel.h"

#include <cmath>

#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
// 26 / sqrt 2: the diagonal offset that puts a connector end 26 pixels from a dial centre.
constexpr float diagonal26 = 18.384777f;

void addDot (juce::Path& dots, juce::Point<float> centre, float diameter)
{
    dots.addEllipse (centre.x - diameter / 2.0f, centre.y - diameter / 2.0f, diameter, diameter);
}
} // namespace

FractureEnginePanel::FractureEnginePanel() : PanelFrame ("FractureEnginePanel")
{
    addAndMakeVisible (schedulerControls);
    addAndMakeVisible (envelopeControl);

    probeKnob.slider.setTooltip ("Shift every material's Probe position.");
    magnifyKnob.slider.setTooltip ("Offset every material's magnification.");
    fragmentKnob.slider.setTooltip ("Fragment: centre keeps each material's grain duration. Turn left toward 5 ms or "
                                    "right toward 5 s, using the full travel in either direction. Fragment Lock "
                                    "follows the source section instead.");
    pitchKnob.slider.setTooltip ("Offset every material's pitch in semitones.");

    for (auto* knob : { &probeKnob, &magnifyKnob, &fragmentKnob, &pitchKnob })
    {
        knob->setSizeClass (1);
        knob->setPreviewValue (std::nullopt);
    }

    addAndMakeVisible (directionControl);
    addAndMakeVisible (probeKnob);
    addAndMakeVisible (magnifyKnob);
    addAndMakeVisible (fragmentKnob);

    unifiedButton.setLayout (1);
    unifiedButton.setName ("Unified");
    unifiedButton.setColour (juce::ToggleButton::textColourId, nalvoui::text.withAlpha (0.68f));
    unifiedButton.setTextRole (nalvoui::TextRoleId::settingsCaption);
    unifiedButton.setLedRadius (7.0f);
    unifiedButton.setTooltip ("Fragment mode: off = Individual (each grain keeps its birth length); on = Unified "
                              "(live Fragment changes can retire playing grains with a fade)");
    addAndMakeVisible (unifiedButton);
    addAndMakeVisible (pitchKnob);
}

// The geometry is relative to the knob, so adding its position gives coordinates in its parent.
// For the knobs inside schedulerControls that parent is not this panel, and callers must add the
// position of schedulerControls as well.
juce::Point<float> FractureEnginePanel::dialCentreOf (const NalvoControlKnobBase& knob)
{
    return knob.getKnobGeometry().centre + knob.getBounds().getPosition().toFloat();
}

// The size is set first because the dial centre is read from the sized knob. Rounding the position
// can leave the dial up to half a pixel off the requested point on each axis.
void FractureEnginePanel::placeKnob (NalvoModulationKnob& knob, juce::Point<float> dialCentre)
{
    knob.setSize (60, 62);
    const auto offset = dialCentre - knob.getKnobGeometry().centre;
    knob.setTopLeftPosition (offset.roundToInt());
}

// Valid only after directionControl has its bounds, since its own resized places the slider.
float FractureEnginePanel::directionSliderCentreY() const
{
    return (float) directionControl.getY() + directionControl.slider.getBounds().toFloat().getCentreY();
}

float FractureEnginePanel::unifiedLedY() const
{
    return (float) unifiedButton.getY() + unifiedButton.getLedPosition().y;
}

// The order matters: the upper knobs need the scheduler's bounds, the lower ones need the
// direction slider, and the UNI button needs the placed Fragment knob.
void FractureEnginePanel::resized()
{
    const int w = getWidth();
    const int cx = 4 + juce::jmax (0, w - 8) / 2;
    const float wf = (float) w;

    // At width 400 this is 204, so the scheduler spans 98 to 302 and the knob spread is 72. The
    // spread is set before the bounds so that the relayout already uses it.
    const int s = juce::jlimit (164, 220, juce::roundToInt (0.51f * wf));
    schedulerControls.knobSpread = (float) s / 2.0f - 30.0f;
    schedulerControls.setBounds (cx - s / 2, 22, s, 64);
    // A bounds change of the same size would not relayout, yet the knob spread may have moved.
    schedulerControls.resized();

    const float y1 = dialCentreOf (schedulerControls.densityKnob).y + (float) schedulerControls.getY();
    // The upper dials sit 35 pixels outside the scheduler but at least 34 from the panel edge. At
    // width 400 their centres are at 63 and 337.
    const float g = (float) juce::jmax (34, schedulerControls.getX() - 35);
    placeKnob (probeKnob, { g, y1 });
    placeKnob (fragmentKnob, { wf - g, y1 });

    const int e = juce::roundToInt (0.33f * wf);
    envelopeControl.setBounds (cx - e / 2, schedulerControls.getBottom() + 2, e, 32);

    const int d = juce::jlimit (100, 110, juce::roundToInt (0.17f * wf));
    directionControl.setBounds (cx - d / 2, envelopeControl.getBottom() + 1, d, 32);

    // The lower dials line up with the direction slider and sit a tenth of the width further in:
    // at width 400, near 103 and 297.
    const float y2 = directionSliderCentreY();
    placeKnob (magnifyKnob, { g + 0.1f * wf, y2 });
    placeKnob (pitchKnob, { wf - g - 0.1f * wf, y2 });

    // Room for the label plus 15 pixels. The size must be set before the LED position is read,
    // because the button is then shifted to bring the LED under the centre of the Fragment dial.
    const int uniWidth = (int) std::ceil (nalvoui::captionFont().getStringWidthFloat ("UNI")) + 15;
    unifiedButton.setSize (uniWidth, 13);
    const int ledX = juce::roundToInt (unifiedButton.getLedPosition().x);
    unifiedButton.setTopLeftPosition (juce::roundToInt (dialCentreOf (fragmentKnob).x) - ledX,
                                      fragmentKnob.getY() + fragmentKnob.getValueTextBounds().getBottom() - 1);
}

void FractureEnginePanel::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    nalvoui::drawSectionFrame (this, g, { 0, 0, getWidth(), juce::jmin (getHeight(), 24) }, "Fracture Engine", 0.34f);

    juce::Path lines, dots;
    const float B = directionSliderCentreY();
    const auto direction = directionControl.getBounds().toFloat();

    // Draws one side's connectors. With sigma 1 for the left and -1 for the right, the same
    // formulas give mirrored lines.
    const auto side = [&] (const NalvoModulationKnob& first, const NalvoModulationKnob& second, float sigma)
    {
        const auto c1 = dialCentreOf (first), c2 = dialCentreOf (second);
        const float top = (float) (first.getY() + first.getValueTextBounds().getBottom()) + 9.0f;
        const juce::Point<float> end (c2.x - sigma * diagonal26, c2.y - diagonal26);
        lines.startNewSubPath (c1.x, top);
        // The vertical part stops as far above the end point as the end lies sideways, which makes
        // the last part a 45 degree diagonal. From x 63 to 84.6, the bend is 21.6 pixels above the
        // end.
        lines.lineTo (c1.x, end.y - std::abs (end.x - c1.x));
        lines.lineTo (end);
        addDot (dots, end, 1.4f);

        const juce::Point<float> inner (c2.x + 26.0f * sigma, B);
        const juce::Point<float> edge (sigma > 0.0f ? direction.getX() + 2.0f : direction.getRight() - 2.0f, B);
        lines.startNewSubPath (inner);
        lines.lineTo (edge);
        addDot (dots, inner, 1.4f);
        addDot (dots, edge, 1.4f);

        // Down to the macro knob columns of the grain cloud panel below.
        const float J = sigma > 0.0f ? 13.5f : w - 13.5f;
        const juce::Point<float> outer (c2.x - 26.0f * sigma, B);
        lines.startNewSubPath (outer);
        // Stopping 16 pixels short of the column and then dropping 16 gives another 45 degree
        // corner.
        lines.lineTo (J + 16.0f * sigma, B);
        lines.lineTo (J, B + 16.0f);
        lines.lineTo (J, h - 3.0f);
        addDot (dots, outer, 1.4f);
        addDot (dots, { J, h - 3.0f }, 1.4f);
    };

    side (probeKnob, magnifyKnob, 1.0f);
    side (fragmentKnob, pitchKnob, -1.0f);

    const float mid = w / 2.0f;
    const auto envelope = envelopeControl.getBounds().toFloat();
    lines.startNewSubPath (mid, (float) schedulerControls.getBottom() + 1.0f);
    lines.lineTo (mid, envelope.getY() - 2.0f);
    lines.startNewSubPath (mid, envelope.getBottom() + 1.0f);
    lines.lineTo (mid, direction.getY() - 2.0f);

    // Taking the height from the LED puts the dots under the Probe and scheduler dials in one row
    // with it.
    const float yL = unifiedLedY();
    addDot (dots, { dialCentreOf (probeKnob).x, yL }, 2.6f);

    // Half the caption's width plus 5 pixels keeps the lines clear of the word. The caption fills
    // the bottom 10 pixels of the envelope control, so A is its middle height.
    const float c = std::ceil (nalvoui::captionFont().getStringWidthFloat ("SHAPE")) / 2.0f + 5.0f;
    const float ye = envelope.getY(), A = envelope.getBottom() - 5.0f;

    for (const auto* knob : { &schedulerControls.densityKnob, &schedulerControls.characterKnob })
    {
        // These knobs are children of schedulerControls, hence the added offset.
        const float xK = dialCentreOf (*knob).x + (float) schedulerControls.getX();
        const float tau = xK < mid ? -1.0f : 1.0f;
        addDot (dots, { xK, yL }, 2.6f);
        lines.startNewSubPath (xK, yL + 3.5f);
        lines.lineTo (xK, ye + 4.0f);
        // The step inward equals the step down, so this is a 45 degree line toward the centre:
        // with ye 88 and A 115, both are 23 pixels.
        lines.lineTo (xK - tau * (A - ye - 4.0f), A);
        lines.lineTo (mid + tau * c, A);
        addDot (dots, { mid + tau * c, A }, 1.8f);
    }

    // Gathering all the segments in one path keeps the translucent colour from getting denser
    // where lines meet.
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha (0.35f));
    g.strokePath (lines, juce::PathStrokeType (0.8f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    g.fillPath (dots);
}
} // namespace nalvo
