// Read-only questions about slots, handles, names and routes.

#include "modulation/ModulationModel.h"

namespace nalvo
{
namespace ids = ModulationTreeIds;
using Format = ModulationStateFormat;

namespace
{
    // Indexed in two ways by getModulatorName: directly by fixed slot number, and by kind minus 2
    // for the kinds 2 to 7. Reordering the entries changes both lookups.
    constexpr const char* fixedNames[numFixedModulatorSlots] = { "X", "Y", "M1", "M2", "KEY", "VEL" };
}

//==============================================================================
// Slots.

bool ModulationModel::canModulate (ModulationAssignment a) const
{
    // This is a copy made under the lock, so the target's check runs on one consistent config
    // after the lock has been released.
    const auto config = getModulatorConfig (a.source);
    return config.inUse && getTargetInfo (a.target).accepts (config);
}

bool ModulationModel::isValid (ModulatorHandle handle) const
{
    // The id is checked before it indexes the records, so a negative or too large one gives false
    // instead of reading outside the array.
    if (handle.id < 0 || handle.id >= numModulatorSlots)
        return false;

    const juce::ScopedLock sl (lock);
    const auto& record = records[(size_t) handle.id];
    // Being in use is not enough: a handle whose generation differs from the record's is stale,
    // even when the same slot number is occupied.
    return record.config.inUse && record.generation == handle.generation;
}

std::optional<ModulatorHandle> ModulationModel::getHandle (domain::ModulatorId slot) const
{
    const juce::ScopedLock sl (lock);
    // Unlike isValid, nothing checks the range here; the caller must pass a slot from 0 to
    // numModulatorSlots - 1.
    const auto& record = records[(size_t) slot];

    if (! record.config.inUse)
        return {};

    return ModulatorHandle { slot, record.generation };
}

domain::ModulatorConfig ModulationModel::getModulatorConfig (domain::ModulatorId slot) const
{
    const juce::ScopedLock sl (lock);
    return records[(size_t) slot].config;
}

std::vector<domain::ModulatorId> ModulationModel::getActiveModulators() const
{
    const juce::ScopedLock sl (lock);
    std::vector<domain::ModulatorId> slots;

    // Walks the slots upwards, so the result is in ascending order and is empty when no slot is in
    // use.
    for (int s = 0; s < numModulatorSlots; ++s)
        if (records[(size_t) s].config.inUse)
            slots.push_back (s);

    return slots;
}

juce::String ModulationModel::getModulatorName (domain::ModulatorId slot) const
{
    const juce::ScopedLock sl (lock);
    const auto& record = records[(size_t) slot];
    // Trimming makes a name of only spaces count as empty, so it falls through to a generated one.
    const auto name = Format::readTextProperty (record.node, ids::name).trim();

    // Slots 0 to 3 prefer their stored name, while slots 4 and 5 show KEY and VEL even when a name
    // is stored.
    if (slot < numFixedModulatorSlots)
        return slot < 4 && name.isNotEmpty() ? name : juce::String (fixedNames[slot]);

    if (name.isNotEmpty())
        return name;

    const auto& config = record.config;
    const auto kind = (int) config.kind;

    // A slot past the fixed ones can still have one of these kinds; kind 2 gives "X" and kind 7
    // gives "VEL", without a number.
    if (kind >= 2 && kind <= 7)
        return fixedNames[kind - 2];

    juce::String label;

    // Evolution is tested first, so an evolving shape reads "EVO SHP" whatever its loop setting,
    // and any other evolving kind reads "EVO RND".
    if (config.evolution.enabled)
        label = config.kind == ModulatorKind::shape ? "EVO SHP" : "EVO RND";
    else if (config.kind == ModulatorKind::random)
        label = config.random.trigger == 2 ? "S&H" : "RND";
    else
        label = config.shape.loop == 0 ? "ENV" : "LFO";

    // Numbering starts after the six fixed names: slot 6 with a looping shape becomes "LFO 1".
    return label + " " + juce::String (slot - 5);
}

std::optional<domain::ModulatorId> ModulationModel::readSourceId (const juce::ValueTree& source)
{
    return Format::readSourceId (source);
}

std::int32_t ModulationModel::parseModulatorKind (std::string_view text) noexcept
{
    return Format::parseModulatorKind (text);
}

ModulationModel::RouteCell& ModulationModel::cellFor (ModulationAssignment a) noexcept
{
    // Neither checks the indices nor takes the lock. The queries below hold the lock while they
    // use the reference.
    return cells[(size_t) a.source][(size_t) a.target];
}

const ModulationModel::RouteCell& ModulationModel::cellFor (ModulationAssignment a) const noexcept
{
    return cells[(size_t) a.source][(size_t) a.target];
}

const ModulationModel::ModulatorRecord& ModulationModel::recordFor (domain::ModulatorId slot) const noexcept
{
    return records[(size_t) slot];
}

bool ModulationModel::isInUse (domain::ModulatorId slot) const noexcept
{
    // Takes no lock itself, so the caller has to hold it if another thread may change the records.
    // The range test comes first and protects the index.
    return slot >= 0 && slot < numModulatorSlots && records[(size_t) slot].config.inUse;
}

bool ModulationModel::slotHasKind (domain::ModulatorId slot, std::initializer_list<ModulatorKind> kinds) const noexcept
{
    if (! isInUse (slot))
        return false;

    const auto kind = records[(size_t) slot].config.kind;
    return std::find (kinds.begin(), kinds.end(), kind) != kinds.end();
}

//==============================================================================
// Routes.

bool ModulationModel::hasAssignment (ModulationAssignment a) const
{
    const juce::ScopedLock sl (lock);
    return cellFor (a).route.isValid();
}

bool ModulationModel::isAssignmentBypassed (ModulationAssignment a) const
{
    const juce::ScopedLock sl (lock);
    return cellFor (a).bypassed;
}

bool ModulationModel::isInverted (ModulationAssignment a) const
{
    const juce::ScopedLock sl (lock);
    return cellFor (a).inverted;
}

bool ModulationModel::isUnipolar (ModulationAssignment a) const
{
    const juce::ScopedLock sl (lock);
    return cellFor (a).unipolar;
}

ModulationRange ModulationModel::getRange (ModulationAssignment a) const
{
    const juce::ScopedLock sl (lock);
    const auto& cell = cellFor (a);
    // Both ends are read under one lock, so they belong to the same state of the route.
    return { cell.min, cell.max };
}

float ModulationModel::getAmount (ModulationAssignment a) const
{
    const juce::ScopedLock sl (lock);
    const auto& cell = cellFor (a);

    // A unipolar route reports the end farther from zero with its sign: -0.3 and 0 give -0.3. On a
    // tie min wins.
    if (cell.unipolar)
        return std::abs (cell.min) >= std::abs (cell.max) ? cell.min : cell.max;

    // A bipolar amount is half the span, so -0.25 to 0.25 gives 0.25, or -0.25 when inverted.
    // Taking the absolute value leaves the sign to the inverted flag alone, even if the ends are
    // swapped.
    const auto half = std::abs ((cell.max - cell.min) * 0.5f);
    return cell.inverted ? -half : half;
}

std::vector<ModulationAssignment> ModulationModel::getAssignmentsForTarget (ModulationTarget target) const
{
    const juce::ScopedLock sl (lock);
    // Copied while the lock is held, so the caller can iterate without it; the copy does not
    // follow later route changes.
    return targetRoutes[(size_t) target];
}

std::vector<ModulationAssignment> ModulationModel::getAssignmentsForSource (domain::ModulatorId slot) const
{
    const juce::ScopedLock sl (lock);
    return sourceRoutes[(size_t) slot];
}

float ModulationModel::getBaseValue (ModulationTarget target) const
{
    const auto* parameter = targetParameters[(size_t) target];
    return parameter != nullptr ? parameter->getValue() : 0.0f;
}

juce::String ModulationModel::formatModulationValue (ModulationTarget target, float value) const
{
    // The first two displays ignore the parameter's own text: 0.25 gives "25.0%" in case 1 and
    // "125.0 ms" in case 2.
    switch (getTargetInfo (target).valueDisplay)
    {
        case 1:  return juce::String (value * 100.0f, 1) + "%";
        case 2:  return juce::String (value * 500.0f, 1) + " ms";
        default: break;
    }

    // The parameter's text is limited to 32 characters; a target without a parameter shows the
    // bare number.
    if (const auto* parameter = targetParameters[(size_t) target])
        return parameter->getText (value, 32);

    return juce::String (value);
}
} // namespace nalvo
