/*
 * Paints a knob in layers that the caller stacks: a blurred shadow, the cap with its pointer, and
 * the rings around it. Positions in 0..1 become angles through one mapping, so the arcs agree on
 * where a value lies, while the cap and the plain value ring take a finished angle. Only the
 * shadow is kept between paints, in a cache owned by the caller; the rest is redrawn each time.
 * Line widths and the hub have two fixed sizes, chosen by whether the knob counts as big, instead
 * of scaling with the diameter.
 */
#include "ui/kit/KnobFace.h"

#include <cmath>

#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo::nalvoui
{
namespace
{
constexpr float pi = juce::MathConstants<float>::pi;

// The alpha is applied after the lookup, so it replaces any alpha the resolved colour had.
juce::Colour resolved (const juce::Component& knob, juce::Colour colour, float alpha)
{
    return accentColourFor (&knob, colour).withAlpha (alpha);
}

void fillCircle (juce::Graphics& g, float x, float y, float size)
{
    g.fillEllipse (x, y, size, size);
}

void strokeCircle (juce::Graphics& g, float x, float y, float size, float width)
{
    g.drawEllipse (x, y, size, size, width);
}
} // namespace

float angleForPosition (float p, int arcMode, float c) noexcept
{
    // In the plain sweep 0.5 gives 1.25 pi + 0.75 pi = 2 pi, the top. The position is not clamped,
    // so callers must keep it within 0..1 to stay on the sweep.
    if (arcMode != 1)
        return knobSweepStart + p * 1.5f * pi;

    // Each half spans 0.75 pi wherever the centre is. With a centre of 0.25, position 0.125 is
    // halfway up the left side at 1.625 pi and 0.625 halfway down the right at 2.375 pi. The
    // threshold tests avoid dividing by zero when the centre is at either end.
    if (p <= c)
        return knobSweepStart + (c <= 0.0001f ? 0.0f : p / c) * 0.75f * pi;

    return knobTopAngle + (c >= 0.9999f ? 1.0f : (p - c) / (1.0f - c)) * 0.75f * pi;
}

void drawKnobLabel (juce::Graphics& g, const juce::Component& knob, juce::Rectangle<int> labelBounds,
                    const juce::String& label, bool bigKnob)
{
    g.setColour (resolved (knob, accent, 0.9f));
    g.setFont (textRoleFont (bigKnob ? TextRoleId::knobLabel : TextRoleId::compactKnobLabel));
    g.drawFittedText (label.toUpperCase(), labelBounds, juce::Justification::centred, 1);
}

void drawKnobShadow (juce::Graphics& g, const KnobGeometry& geometry, KnobShadowCache& cache)
{
    const float D = geometry.diameter;

    // Written as a negated comparison so that a NaN diameter is rejected along with zero and
    // negative ones.
    if (! knobShadowsEnabled || ! (D > 0.0f))
        return;

    const float s = juce::jmax (g.getInternalContext().getPhysicalPixelScaleFactor(), 1.0f);
    constexpr float pad = 14.0f;

    // Exact float comparison works because the cache stores the very values it was rendered with.
    // Any change, such as moving to a display of another scale, causes a new render.
    if (! cache.image.isValid() || cache.diameter != D || cache.scale != s)
    {
        // The blur is the one costly layer: rendered once per diameter and pixel scale.
        const int side = juce::jmax (1, (int) std::ceil ((2.0f * pad + D) * s));
        // The image is in physical pixels: diameter 40 at scale 2 gives a side of (28 + 40) * 2 =
        // 136. It is created cleared, so the pixels around the shadow stay transparent.
        juce::Image image (juce::Image::ARGB, side, side, true, juce::SoftwareImageType());

        {
            juce::Graphics ig (image);
            juce::Path circle;
            circle.addEllipse (s * pad, s * pad, s * D, s * D);
            // In logical units the shadow is moved 1 right and 7 down with a blur of 5, reaching
            // about 12 below the circle; the pad of 14 must stay above that or the blur is cut
            // off.
            juce::DropShadow (juce::Colours::black.withAlpha (0.68f), juce::jmax (1, juce::roundToInt (5.0f * s)),
                              { juce::roundToInt (s), juce::roundToInt (7.0f * s) })
                .drawForPath (ig, circle);
        }

        cache.image = image;
        cache.diameter = D;
        cache.scale = s;
    }

    if (g.getClipBounds().isEmpty())
        return;

    const auto& centre = geometry.centre;
    // Scaling by 1/s returns to logical units, and subtracting pad and radius lines the image's
    // circle up with the knob. With the centre at 50 and a radius of 20 the image starts at 16 and
    // its circle at 30.
    g.drawImageTransformed (cache.image, juce::AffineTransform::scale (1.0f / s)
                                             .translated (centre.x - pad - geometry.radius, centre.y - pad - geometry.radius));
}

void drawKnobCap (juce::Graphics& g, const juce::Component& knob, const KnobGeometry& geometry, float theta)
{
    const float D = geometry.diameter, R = geometry.radius;
    const float cx = geometry.centre.x, cy = geometry.centre.y;
    const float x0 = cx - D / 2.0f, y0 = cy - D / 2.0f;
    const bool big = isBigKnob (geometry);

    g.setColour (shadow.withAlpha (0.9f));
    fillCircle (g, x0 - 1.3f, y0 - 1.3f, juce::jmax (D + 2.6f, 0.0f));

    juce::ColourGradient body (knobCapTop, x0, y0, knobCapBottom, x0, y0 + D, false);
    body.addColour (0.34, knobCapUpper);
    body.addColour (0.68, knobCapLower);
    g.setGradientFill (body);
    fillCircle (g, x0, y0, D);

    g.setColour (juce::Colours::white.withAlpha (0.2f));
    strokeCircle (g, x0 + 1.0f, y0 + 1.0f, juce::jmax (D - 2.0f, 0.0f), 0.8f);

    g.setColour (resolved (knob, accent, 0.38f));
    strokeCircle (g, x0 + 2.2f, y0 + 2.2f, juce::jmax (D - 4.4f, 0.0f), 0.75f);

    const float r = big ? 5.5f : 4.0f;
    g.setColour (shadow.withAlpha (0.75f));
    fillCircle (g, cx - r, cy - r, 2.0f * r);
    g.setColour (white.withAlpha (0.12f));
    fillCircle (g, cx - 0.35f * r, cy - 0.35f * r, 0.7f * r);

    // Angles run clockwise from the top, hence sine for x and minus cosine for y: 2 pi points up
    // and 1.25 pi to the lower left.
    const juce::Point<float> inner (cx + 0.18f * R * std::sin (theta), cy - 0.18f * R * std::cos (theta));
    const juce::Point<float> outer (cx + 0.86f * R * std::sin (theta), cy - 0.86f * R * std::cos (theta));
    const juce::Point<float> shadowOffset (0.7f, 0.7f);

    g.setColour (shadow.withAlpha (0.76f));
    // The wider, offset dark line goes first, so the accent line on top keeps a shaded edge.
    g.drawLine ({ inner + shadowOffset, outer + shadowOffset }, big ? 2.4f : 1.9f);
    g.setColour (resolved (knob, accent, 0.95f));
    g.drawLine ({ inner, outer }, big ? 1.7f : 1.35f);
}

void drawValueRing (juce::Graphics& g, const juce::Component& knob, const KnobGeometry& geometry, float valueAngle)
{
    g.setColour (resolved (knob, accent, 0.82f));
    strokeArc (g, geometry.centre, geometry.ringRadius, knobSweepStart, valueAngle, isBigKnob (geometry) ? 1.75f : 1.2f);
}

void drawModulationDial (juce::Graphics& g, const juce::Component& knob, const KnobGeometry& geometry,
                         const ModulationDialState& state)
{
    const bool big = isBigKnob (geometry);
    const float valueWidth = big ? 1.75f : 1.2f;
    const float rangeWidth = big ? 2.35f : 1.65f;
    // The range ring lies outside the value ring. On a big knob the centre lines are 3 apart and
    // the half widths add up to 2.05, so a gap remains; widening either stroke eats into it.
    const float rangeRadius = geometry.ringRadius + (big ? 3.0f : 2.2f);
    const float c = state.shownValue;
    // Without a live value the arc falls back to the shown one.
    const float d = state.previewValue.value_or (c);
    const auto* display = state.display;

    auto angle = [&state] (float p) { return angleForPosition (p, state.arcMode, state.arcCentre); };

    auto rangeArc = [&] (float lo, float hi)
    {
        // Also drops reversed ranges, and keeps the rounded ends from leaving a dot for an empty
        // one.
        if (hi - lo <= 0.001f)
            return;

        const auto colour = (display != nullptr && display->inverted) ? modulationDark : modulation;
        g.setColour (resolved (knob, colour, state.unipolar ? 0.86f : 0.7f));
        strokeArc (g, geometry.centre, rangeRadius, angle (lo), angle (hi), rangeWidth);
    };

    if (display != nullptr)
    {
        // Segments of other sources are drawn first because they share the radius; the knob's own
        // range then covers them where they overlap.
        for (const auto& [lo, hi] : display->otherSegments)
        {
            if (hi - lo > 0.001f)
            {
                g.setColour (resolved (knob, neutralLight, 0.55f));
                strokeArc (g, geometry.centre, rangeRadius, angle (lo), angle (hi), rangeWidth);
            }
        }

        if (display->hasAssignment && ! display->inactive)
            for (const auto& [lo, hi] : display->ownSegments)
                rangeArc (lo, hi);
    }
    else
    {
        // The own range is an offset from the shown value. With 0.5 shown, limits of -0.2 and 0.4
        // and a scale of 2, the arc covers 0.4..0.7. The floor on the scale prevents division by
        // zero.
        const float scale = juce::jmax (state.depthScale, 0.0001f);
        const float hiPos = juce::jlimit (0.0f, 1.0f, state.ownHigh / scale + c);
        const float loPos = juce::jlimit (0.0f, 1.0f, state.ownLow / scale + c);
        rangeArc (loPos, hiPos);
    }

    // The value arc follows the live value; the pointer keeps the unmodulated one.
    g.setColour (resolved (knob, accent, 0.82f));

    if (state.arcMode != 1)
    {
        strokeArc (g, geometry.centre, geometry.ringRadius, knobSweepStart, angle (d), valueWidth);
        return;
    }

    const float c0 = state.arcCentre;

    // Both branches pass the smaller angle first, so the arc is swept clockwise on either side of
    // the top. Within 0.001 of the centre no arc is drawn. With a centre of 0.5, a value of 0.7
    // runs from 2 pi to 2.3 pi.
    if (d < c0 - 0.001f)
        strokeArc (g, geometry.centre, geometry.ringRadius, angle (d), knobTopAngle, valueWidth);
    else if (d > c0 + 0.001f)
        strokeArc (g, geometry.centre, geometry.ringRadius, knobTopAngle, angle (d), valueWidth);
}
} // namespace nalvo::nalvoui
