/*
 * Converts modulation ranges, held in the target's modulation units, into pieces of a normalised
 * 0..1 scale. build() reads the model and ends in setBaseValue(), which derives the end positions
 * and segments from the unscaled limits kept in the display. Because those limits stay there,
 * setBaseValue() can run again alone when just the parameter moves.
 */
#include "ui/modulation/ModulationRangeModel.h"

#include <algorithm>
#include <cmath>

namespace nalvo
{
namespace
{
    float clampUnit (float value) noexcept { return juce::jlimit (0.0f, 1.0f, value); }

    // A unit of 0 (never in the catalogue) would turn every position into infinity.
    float safeUnit (float unit) noexcept { return unit > 0.0f && std::isfinite (unit) ? unit : 1.0f; }
} // namespace

ModulationSegments splitModulationRange (const params::ParameterRange& range, float from, float to)
{
    ModulationSegments result;

    // The count stays 0, so appendSegments() adds nothing for such a range.
    if (! std::isfinite (from) || ! std::isfinite (to))
        return result;

    if (from > to)
        std::swap (from, to);

    if (range.wraps == 0)
    {
        // Parts beyond the scale are cut off: 0.8 to 1.3 becomes 0.8 to 1. A range wholly outside
        // collapses to zero length at the border but still counts as one segment.
        result.segments[0] = { clampUnit (from), clampUnit (to) };
        result.count = 1;
        return result;
    }

    // Tested before wrapping, which loses the number of turns: 0.2 to 1.3 would otherwise give the
    // overlapping pieces 0.2 to 1 and 0 to 0.3.
    if (to - from >= 1.0f)
    {
        result.segments[0] = { 0.0f, 1.0f };
        result.count = 1;
        return result;
    }

    const float a = range.wrapOrClamp (from);
    const float b = range.wrapOrClamp (to);

    // Different floors mean that a whole number is crossed: 0.8 to 1.3 gives 0.8 to 1 and 0 to
    // 0.3. This also holds below zero, where -0.2 to 0.1 gives 0.8 to 1 and 0 to 0.1.
    if (std::floor (from) != std::floor (to))
    {
        result.segments[0] = { a, 1.0f };
        result.segments[1] = { 0.0f, b };
        result.count = 2;
    }
    else
    {
        result.segments[0] = { a, b };
        result.count = 1;
    }

    return result;
}

void ModulationRangeModel::appendSegments (const ModulationDisplay& display, std::vector<ModulationSegment>& segments,
                                           float min, float max)
{
    // Dividing by the unit normalises the offsets: a minimum of -6 at a unit of 24 and a base of
    // 0.5 starts at 0.25.
    const float unit = safeUnit (display.depthScale);
    const auto split = splitModulationRange (display.targetRange, min / unit + display.baseValue,
                                             max / unit + display.baseValue);

    for (int i = 0; i < split.count; ++i)
        segments.push_back (split.segments[(size_t) i]);
}

void ModulationRangeModel::setBaseValue (ModulationDisplay& display, float base)
{
    const float unit = safeUnit (display.depthScale);
    const auto& range = display.targetRange;

    display.baseValue = base;
    display.rangeStart = range.wrapOrClamp (display.rangeMinimum / unit + base);
    display.rangeEnd = range.wrapOrClamp (display.rangeMaximum / unit + base);

    // Both segment lists are emptied before refilling, since appendSegments() only adds and this
    // method runs repeatedly on one display.
    display.ownSegments.clear();
    appendSegments (display, display.ownSegments, display.rangeMinimum, display.rangeMaximum);

    display.otherSegments.clear();

    for (const auto& [min, max] : display.otherRanges)
        appendSegments (display, display.otherSegments, min, max);
}

ModulationDisplay ModulationRangeModel::build (const ModulationModel& model, ModulationTarget target,
                                               std::optional<ModulationAssignment> assignment, bool withOthers)
{
    ModulationDisplay display;
    display.targetRange = modulationTargetSpecs[(size_t) target].range;
    display.depthScale = display.targetRange.offsetScale;

    if (assignment.has_value())
    {
        // The range is read even if the route does not exist; hasAssignment tells the two cases
        // apart.
        const auto range = model.getRange (*assignment);
        display.rangeMinimum = range.min;
        display.rangeMaximum = range.max;
        display.hasAssignment = model.hasAssignment (*assignment);
        display.inactive = model.isAssignmentBypassed (*assignment)
                        || model.getModulatorConfig (assignment->source).bypassed
                        || ! model.canModulate (*assignment);
        display.inverted = model.isInverted (*assignment);
        display.bipolar = ! model.isUnipolar (*assignment);
    }

    if (withOthers)
    {
        for (const auto& other : model.getAssignmentsForTarget (target))
        {
            // Comparing the source is enough, as the loop covers routes to this one target.
            if (assignment.has_value() && other.source == assignment->source)
                continue;

            if (model.isAssignmentBypassed (other) || model.getModulatorConfig (other.source).bypassed
                || ! model.canModulate (other))
                continue;

            const auto range = model.getRange (other);
            display.otherRanges.emplace_back (range.min, range.max);
        }
    }

    // Must come last, because it turns the limits and otherRanges collected above into positions.
    setBaseValue (display, model.getBaseValue (target));
    return display;
}
} // namespace nalvo
