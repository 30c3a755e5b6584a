#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "modulation/ModulationModel.h"
#include "ui/kit/ModulationControlView.h"

namespace nalvo
{
/** A stretch of the target's normalised 0..1 scale. */
using ModulationSegment = std::pair<float, float>;

/** The drawable pieces of one range: one, or two where a wrapping range crosses a whole number. */
struct ModulationSegments
{
    std::array<ModulationSegment, 2> segments {};
    int count = 0;
};

/** Cuts the range from..to (normalised positions, from not above to) into drawable segments:
    clamped to 0..1 for an ordinary range; for a wrapping one the whole scale when it spans a
    turn, else split in two where it crosses a whole number. */
ModulationSegments splitModulationRange (const params::ParameterRange& range, float from, float to);

/** Computes the geometry every modulation range display draws: where the target's value sits,
    where the focused assignment reaches from there and where the target's other routes reach.
    Message thread; each model read takes the model lock on its own. */
class ModulationRangeModel
{
public:
    /** The display of a target for the focused assignment (none: the target alone). With
        `withOthers` the other active routes to the target are included. */
    static ModulationDisplay build (const ModulationModel& model, ModulationTarget target,
                                    std::optional<ModulationAssignment> assignment, bool withOthers);

    /** Moves the display to a new parameter value without asking the model again. */
    static void setBaseValue (ModulationDisplay& display, float base);

    /** Appends the segments of one (min, max) pair, in modulation units, at the display's base. */
    static void appendSegments (const ModulationDisplay& display, std::vector<ModulationSegment>& segments,
                                float min, float max);
};
} // namespace nalvo
