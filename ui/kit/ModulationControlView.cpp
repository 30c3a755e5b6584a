/*
 * Holds the state a binding pushes into a knob-like widget: a modulation display and a live
 * preview value. Each setter drops a push that changes nothing, so a binding may push as often as
 * it likes; a real change is stored first and announced through the virtual callbacks afterwards.
 */
#include "ui/kit/ModulationControlView.h"

#include <cmath>

namespace nalvo
{
namespace
{
bool sameRange (const params::ParameterRange& a, const params::ParameterRange& b) noexcept
{
    return a.minimum == b.minimum && a.maximum == b.maximum && a.offsetScale == b.offsetScale && a.curve == b.curve
        && a.skew == b.skew && a.wraps == b.wraps;
}
} // namespace

bool ModulationDisplay::operator== (const ModulationDisplay& other) const
{
    // Floats are compared exactly, so a NaN in a field makes a display unequal even to itself and
    // lets each push through.
    return baseValue == other.baseValue && rangeStart == other.rangeStart && rangeEnd == other.rangeEnd
        && rangeMinimum == other.rangeMinimum && rangeMaximum == other.rangeMaximum && depthScale == other.depthScale
        && hasAssignment == other.hasAssignment && inactive == other.inactive && inverted == other.inverted
        && bipolar == other.bipolar && sameRange (targetRange, other.targetRange) && otherRanges == other.otherRanges
        && otherSegments == other.otherSegments && ownSegments == other.ownSegments;
}

void ModulationControlView::setDisplay (ModulationDisplay newDisplay)
{
    if (display.has_value() && *display == newDisplay)
        return;

    display = std::move (newDisplay);
    ++displayRevision;
    displayChanged();
    getComponent().repaint();
}

void ModulationControlView::clearDisplay()
{
    // The revision stays and displayChanged() is not called. With nothing stored to compare, the
    // next setDisplay() goes through even with the old display.
    display.reset();
    getComponent().repaint();
}

float ModulationControlView::snapPreviewValue (float value) noexcept
{
    // Snapping keeps a per-frame push from repainting for changes below 1/512 of the range.
    const float clamped = juce::jlimit (0.0f, 1.0f, value);
    // For example, 0.3 * 512 = 153.6 rounds to 154, giving 0.3008.
    return std::round (clamped * 512.0f) / 512.0f;
}

void ModulationControlView::setPreviewValue (std::optional<float> value)
{
    // A non-finite value would never compare equal and would poison the drawing: treat it as none.
    if (value.has_value() && ! std::isfinite (*value))
        value.reset();

    if (value.has_value())
        value = snapPreviewValue (*value);

    if (value == previewValue)
        return;

    previewValue = value;
    previewChanged (previewValue);
}
} // namespace nalvo
