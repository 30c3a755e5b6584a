/*
 * Turns a stored modulation tree into one canonical form, and canonical source nodes into plain
 * settings. normaliseState drives the first path: it lays down the six fixed sources, checks kind,
 * slot and version of the stored ones, and lets buildSource copy repaired values onto a fresh
 * default node. The stored tree is only read; the result is built from new nodes.
 * readSourceSettings and readSourceCurve form the second path and apply the same readers, ranges
 * and fallbacks again, so they also cope with a node that was never normalised. The one piece of
 * shared mutable setup is the target look-up table, built on first use.
 */
#include "modulation/ModulationStateFormat.h"

#include "modulation/ModulationTargetCatalog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

namespace nalvo
{
namespace ids = ModulationTreeIds;

namespace
{
    // Indexed by the value of ModulatorKind and searched to get that value back, so the two orders
    // must stay equal. Swapping two names here would make stored sources load as the wrong kind.
    constexpr std::array<std::string_view, numModulatorKinds> kindNames {
        "random", "shape", "macroX", "macroY", "macro1", "macro2", "key", "velocity"
    };

    // Written to each state and compared on load. A changed text would make normaliseState refuse
    // earlier states and return the default one.
    const juce::String formatName { "modulators" };
    const juce::String defaultShapeName { "Rise" };
    const juce::String probabilityShapeName { "Probability" };

    // The defaults equal the member defaults of the settings structs (division 6, wraps 4, grid
    // 16), so a missing property reads like a fresh slot.
    constexpr int minDivision = 0, maxDivision = 18, defaultDivision = 6;
    constexpr int minWraps = 1, maxWraps = 128, defaultWraps = 4;
    constexpr int defaultGrid = 16;

    // Kinds 0 and 1 live in slots 6..13. Kinds 2..7 are tied to slots 0..5, where the slot is the
    // kind minus 2.
    bool isUserKind (int kind) noexcept { return kind == (int) ModulatorKind::random || kind == (int) ModulatorKind::shape; }

    // Accepts a text only if the whole of it, apart from outer spaces, is one finite number: "
    // +2.5 " gives 2.5 and "1e3" gives 1000, but "12 Hz" and "0x10" give nothing because
    // characters remain after the number. from_chars ignores the locale, so the decimal separator
    // is a point on every machine.
    std::optional<double> parseNumber (const juce::String& text)
    {
        const auto trimmed = text.trim();

        if (trimmed.isEmpty())
            return {};

        // begin and end point into this copy, so it has to live until the parse is finished.
        const std::string utf8 = trimmed.toStdString();
        const char* begin = utf8.data();
        const char* end = begin + utf8.size();

        // from_chars takes no leading plus sign; a second sign is still refused below.
        if (*begin == '+')
            ++begin;

        double value = 0.0;
        const auto [rest, error] = std::from_chars (begin, end, value);

        // Out of range (1e999) is refused like any other text that is not a finite number.
        if (error != std::errc() || rest != end || ! std::isfinite (value))
            return {};

        return value;
    }

    // Returns a reference into the node, or to a shared void value when the property is missing.
    // Callers must finish with it before the node's properties change.
    const juce::var& property (const juce::ValueTree& node, const juce::Identifier& name)
    {
        return node.getProperty (name);
    }

    juce::String triggerText (const juce::ValueTree& node)
    {
        return ModulationStateFormat::readTextProperty (node, ids::trigger);
    }

    //==============================================================================
    // Canonical texts.

    juce::String canonicalShapeTrigger (const juce::String& stored)
    {
        // The comparison is case-sensitive, and a text meant for another kind counts as unknown:
        // "cyclic" or "Note" on a shape source becomes "off".
        return stored == "note" || stored == "grain" ? stored : juce::String ("off");
    }

    juce::String canonicalOtherTrigger (const juce::String& stored)
    {
        // Used for random and fixed sources, whose fallback is "grain"; an "off" carried over from
        // a shape source ends up there too.
        return stored == "note" || stored == "cyclic" ? stored : juce::String ("grain");
    }

    juce::String canonicalLoop (const juce::String& stored)
    {
        return stored == "off" || stored == "pingpong" ? stored : juce::String ("on");
    }

    juce::String canonicalAdvance (const juce::String& stored)
    {
        return stored == "wrap" ? stored : juce::String ("lifetime");
    }

    //==============================================================================
    void writeRoutes (juce::ValueTree& node, const juce::ValueTree& stored)
    {
        // The first child carrying each catalogue target's id, found in one pass so that a
        // source with thousands of children costs one look-up per child.
        std::array<int, EngineMath::numTargets> firstChild;
        // The array starts uninitialised, and child index 0 is a real child, so -1 marks a target
        // nobody has claimed.
        firstChild.fill (-1);

        for (int i = 0; i < stored.getNumChildren(); ++i)
        {
            const auto child = stored.getChild (i);

            if (! child.hasProperty (ids::target))
                continue;

            // An id the catalogue does not know is dropped. For a repeated id the first child wins
            // and later ones are ignored.
            if (const auto target = ModulationStateFormat::findTarget (ModulationStateFormat::readTextProperty (child, ids::target)))
                if (firstChild[(size_t) *target] < 0)
                    firstChild[(size_t) *target] = i;
        }

        // Routes come out in target order whatever order they were stored in. With target 7 at
        // child 1, target 3 at child 2 and target 7 again at child 3, the result is target 3 from
        // child 2, then target 7 from child 1.
        for (int target = 0; target < EngineMath::numTargets; ++target)
        {
            if (firstChild[(size_t) target] < 0)
                continue;

            const auto child = stored.getChild (firstChild[(size_t) target]);

            // The type is tested after the first child was chosen, so a child of another type that
            // carries a target id still claims that target, and no route is written for it.
            if (! child.hasType (ids::route))
                continue;

            node.appendChild (ModulationStateFormat::createRouteTree (target, ModulationStateFormat::readRouteValues (child, target)), nullptr);
        }
    }

    // A default shape source already has a shape child. It has to go first, because
    // getChildWithName returns the first match and readSourceCurve would otherwise keep reading
    // the default ramp.
    void replaceShapeChild (juce::ValueTree& node, const juce::ValueTree& storedShape, const juce::String& name)
    {
        const auto existing = node.getChildWithName (ids::shape);

        if (existing.isValid())
            node.removeChild (existing, nullptr);

        node.appendChild (domain::createShapeTree (domain::readShapePoints (storedShape), name), nullptr);
    }

    /** A stored source turned into its canonical node; the slot and kind are already checked. */
    juce::ValueTree buildSource (const juce::ValueTree& stored, int slot, int kind)
    {
        using Format = ModulationStateFormat;

        // Starting from the defaults gives the node its full set of properties; the lines below
        // only overwrite them with repaired values.
        auto node = Format::createDefaultSource (slot, (ModulatorKind) kind);

        node.setProperty (ids::name, Format::validName (Format::readTextProperty (stored, ids::name)), nullptr);
        node.setProperty (ids::bypassed, Format::readBoolProperty (stored, ids::bypassed, false), nullptr);

        // Fixed sources keep the default false, whatever was stored. readSourceSettings applies
        // the same restriction.
        if (isUserKind (kind))
            node.setProperty (ids::evolution, Format::readBoolProperty (stored, ids::evolution, false), nullptr);

        node.setProperty (ids::advance, canonicalAdvance (Format::readTextProperty (stored, ids::advance)), nullptr);
        node.setProperty (ids::grainLength, Format::readBoolProperty (stored, ids::grainLength, true), nullptr);
        node.setProperty (ids::wraps, Format::readClampedInt (stored, ids::wraps, defaultWraps, minWraps, maxWraps), nullptr);

        // A juce::var has no float type, so values are clamped as float and then widened to double
        // for storage.
        const auto hz = (double) Format::validHz (Format::readFloatProperty (stored, ids::hz));
        const auto division = Format::readClampedInt (stored, ids::division, defaultDivision, minDivision, maxDivision);

        if (kind == (int) ModulatorKind::shape)
        {
            node.setProperty (ids::trigger, canonicalShapeTrigger (triggerText (stored)), nullptr);
            node.setProperty (ids::sync, Format::readBoolProperty (stored, ids::sync, false), nullptr);
            node.setProperty (ids::hz, hz, nullptr);
            node.setProperty (ids::phase, (double) Format::validPhase (Format::readFloatProperty (stored, ids::phase)), nullptr);
            node.setProperty (ids::division, division, nullptr);
            node.setProperty (ids::loop, canonicalLoop (Format::readTextProperty (stored, ids::loop)), nullptr);
            node.setProperty (ids::grid, Format::validGrid (Format::readIntegerProperty (stored, ids::grid)), nullptr);
            node.setProperty (ids::step, Format::readBoolProperty (stored, ids::step, false), nullptr);
            node.setProperty (ids::shapeLibraryKey, Format::readTextProperty (stored, ids::shapeLibraryKey), nullptr);

            // A missing shape child is harmless here: the name falls back to the default and
            // readShapePoints returns the default ramp. A name that is present but empty stays
            // empty.
            const auto storedShape = stored.getChildWithName (ids::shape);
            const auto shapeName = storedShape.hasProperty (ids::name) ? Format::readTextProperty (storedShape, ids::name)
                                                                      : defaultShapeName;
            replaceShapeChild (node, storedShape, shapeName);
        }
        else
        {
            // The fixed kinds take this branch as well, so they also carry linked, sync, rate and
            // smooth values.
            node.setProperty (ids::trigger, canonicalOtherTrigger (triggerText (stored)), nullptr);
            node.setProperty (ids::linked, Format::readBoolProperty (stored, ids::linked, false), nullptr);
            node.setProperty (ids::sync, Format::readBoolProperty (stored, ids::sync, false), nullptr);
            node.setProperty (ids::hz, hz, nullptr);
            node.setProperty (ids::division, division, nullptr);
            node.setProperty (ids::smooth, (double) Format::validSmooth (Format::readFloatProperty (stored, ids::smooth)), nullptr);

            if (kind == (int) ModulatorKind::random)
            {
                // A random source keeps its probability shape's grid and step only when it has them.
                if (stored.hasProperty (ids::grid))
                    node.setProperty (ids::grid, Format::validGrid (Format::readIntegerProperty (stored, ids::grid)), nullptr);

                if (stored.hasProperty (ids::step))
                    node.setProperty (ids::step, Format::readBoolProperty (stored, ids::step, false), nullptr);

                const auto storedShape = stored.getChildWithName (ids::shape);

                // Without a stored shape none is added. readSourceCurve treats the missing child
                // as a flat curve, whereas an added default would be read as a ramp.
                if (storedShape.isValid())
                    node.appendChild (domain::createShapeTree (domain::readShapePoints (storedShape), probabilityShapeName), nullptr);
            }
        }

        writeRoutes (node, stored);
        return node;
    }
} // namespace

//==============================================================================
ShapeCurve domain::readShapePoints (const juce::ValueTree& shape)
{
    // The result for an invalid tree or for fewer than two points. Points are gathered in a
    // separate curve so that a half-read shape never mixes with this one.
    ShapeCurve curve;
    curve.makeDefault();

    if (! shape.isValid())
        return curve;

    ShapeCurve read;
    int count = 0;

    for (const auto& child : shape)
    {
        // Keeps the write below inside the fixed point array; points beyond maxPoints are ignored.
        if (count == ShapeCurve::maxPoints)
            break;

        if (! child.hasType (ids::point))
            continue;

        // Unreadable values take the neutral values that sanitise would give them.
        read.points[(size_t) count++] = { ModulationStateFormat::readFloatProperty (child, ids::x).value_or (0.0f),
                                          ModulationStateFormat::readFloatProperty (child, ids::y).value_or (0.0f),
                                          ModulationStateFormat::readFloatProperty (child, ids::bend).value_or (0.0f),
                                          ModulationStateFormat::readFloatProperty (child, ids::handleX).value_or (0.5f) };
    }

    if (count < 2)
        return curve;

    // Only children of the point type were counted, so three children with one of another type
    // give a count of 2.
    read.count = count;
    read.sanitise();
    return read;
}

juce::ValueTree domain::createShapeTree (const ShapeCurve& curve, const juce::String& name)
{
    // Only a repaired curve is ever stored: a file of fewer than two points could not be read back.
    auto sanitised = curve;
    sanitised.sanitise();

    juce::ValueTree shape (ids::shape);
    shape.setProperty (ids::name, name, nullptr);
    shape.setProperty (ids::version, 1, nullptr);

    for (int i = 0; i < (int) sanitised.count; ++i)
    {
        const auto& p = sanitised.points[(size_t) i];
        juce::ValueTree point (ids::point);
        point.setProperty (ids::x, (double) p.x, nullptr);
        point.setProperty (ids::y, (double) p.y, nullptr);
        point.setProperty (ids::bend, (double) p.bend, nullptr);
        // readShapePoints fills a point by position, in the order x, y, bend, handle. A new point
        // value has to be added in both places, in matching order.
        point.setProperty (ids::handleX, (double) p.handle, nullptr);
        shape.appendChild (point, nullptr);
    }

    return shape;
}

//==============================================================================
std::optional<double> ModulationStateFormat::readFiniteNumber (const juce::var& value)
{
    // A bool counts as 1 or 0, so a flag can also be read through the numeric readers.
    if (value.isBool())
        return (bool) value ? 1.0 : 0.0;

    if (value.isInt() || value.isInt64())
        return (double) (juce::int64) value;

    if (value.isDouble())
    {
        const auto number = (double) value;
        return std::isfinite (number) ? std::optional<double> (number) : std::nullopt;
    }

    // Trees loaded from XML hold their properties as text, so "6" has to give the same result as
    // the number 6.
    if (value.isString())
        return parseNumber (value.toString());

    // Void, array, object and binary values are not numbers.
    return {};
}

std::optional<double> ModulationStateFormat::readFiniteProperty (const juce::ValueTree& node, const juce::Identifier& name)
{
    return readFiniteNumber (property (node, name));
}

std::optional<float> ModulationStateFormat::readFloatProperty (const juce::ValueTree& node, const juce::Identifier& name)
{
    const auto number = readFiniteProperty (node, name);

    // Tested before the cast, since converting a double beyond the float range is undefined. Such
    // a value counts as missing instead of being clamped: a rate of 1e300 becomes the default 1
    // Hz, while 5000 becomes 40 Hz.
    if (! number || std::abs (*number) > (double) std::numeric_limits<float>::max())
        return {};

    return (float) *number;
}

std::optional<int> ModulationStateFormat::readIntegerProperty (const juce::ValueTree& node, const juce::Identifier& name)
{
    const auto number = readFiniteProperty (node, name);

    if (! number)
        return {};

    // Cuts the fraction towards zero (6.9 gives 6, -6.9 gives -6) and saturates at the int limits,
    // which keeps the cast defined. Unlike a too large float, 3e9 stays a value and a later clamp
    // takes it to its upper bound.
    const auto whole = std::clamp (std::trunc (*number),
                                   (double) std::numeric_limits<int>::min(),
                                   (double) std::numeric_limits<int>::max());
    return (int) whole;
}

int ModulationStateFormat::readClampedInt (const juce::ValueTree& node, const juce::Identifier& name,
                                           int fallback, int low, int high)
{
    // low must not exceed high. For a division, a missing value gives 6 and a stored 25 gives 18.
    return std::clamp (readIntegerProperty (node, name).value_or (fallback), low, high);
}

bool ModulationStateFormat::readBoolProperty (const juce::ValueTree& node, const juce::Identifier& name, bool fallback)
{
    // Tried in order: a real bool, the four words in either case, then a number, where only zero
    // is false. So "no" and "0" are false, "2" is true, and "on" gives the fallback.
    const auto& value = property (node, name);

    if (value.isBool())
        return (bool) value;

    if (value.isString())
    {
        const auto text = value.toString().trim();

        if (text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("yes"))
            return true;

        if (text.equalsIgnoreCase ("false") || text.equalsIgnoreCase ("no"))
            return false;
    }

    if (const auto number = readFiniteNumber (value))
        return *number != 0.0;

    return fallback;
}

juce::String ModulationStateFormat::readTextProperty (const juce::ValueTree& node, const juce::Identifier& name)
{
    // Numbers are returned as their text, so a name stored as the integer 12 reads as "12". A
    // missing property gives an empty text.
    const auto& value = property (node, name);

    // The framework turns a NaN into text through a plain cast to int; a NaN is no text anyway.
    if (value.isDouble() && ! std::isfinite ((double) value))
        return {};

    return value.toString();
}

//==============================================================================
float ModulationStateFormat::validHz (std::optional<float> hz) noexcept
{
    // Only a missing rate becomes 1 Hz; a stored 0 is clamped to 0.01, so the result is never
    // zero.
    return hz ? std::clamp (*hz, 0.01f, 40.0f) : 1.0f;
}

float ModulationStateFormat::validPhase (std::optional<float> phase) noexcept
{
    // Clamps without wrapping: 400 becomes 360, not 40, and -90 becomes 0.
    return phase ? std::clamp (*phase, 0.0f, 360.0f) : 0.0f;
}

float ModulationStateFormat::validSmooth (std::optional<float> smooth) noexcept
{
    return smooth ? std::clamp (*smooth, 0.0f, 1.0f) : 0.0f;
}

int ModulationStateFormat::validGrid (std::optional<int> grid) noexcept
{
    // Missing and unsupported values differ: no value gives 16, but a stored 12 gives 0 (no grid)
    // and is not rounded to a neighbour.
    const int value = grid.value_or (defaultGrid);
    return value == 4 || value == 8 || value == 16 || value == 32 ? value : 0;
}

juce::String ModulationStateFormat::validName (const juce::String& name)
{
    // Trimming first keeps leading spaces from using up the length limit; the second trim removes
    // a space the cut may have left at the end.
    return name.trim().substring (0, maxNameLength).trimEnd();
}

ModulationRange ModulationStateFormat::validRouteRange (std::optional<float> min, std::optional<float> max,
                                                        bool unipolar, float maxDepth) noexcept
{
    // maxDepth must not be negative, because std::clamp needs ordered bounds. A missing end counts
    // as 0.
    auto lo = std::clamp (min.value_or (0.0f), -maxDepth, maxDepth);
    auto hi = std::clamp (max.value_or (0.0f), -maxDepth, maxDepth);

    // Swapped ends are put in order, not refused: 0.5..0.2 is read as 0.2..0.5.
    if (lo > hi)
        std::swap (lo, hi);

    // A bipolar range has to contain zero, so 0.2..0.5 widens to 0..0.5 and -0.5..-0.2 to -0.5..0.
    // A unipolar range keeps both ends.
    if (! unipolar)
    {
        lo = std::min (lo, 0.0f);
        hi = std::max (hi, 0.0f);
    }

    return { lo, hi };
}

ModulationStateFormat::RouteValues ModulationStateFormat::readRouteValues (const juce::ValueTree& route, ModulationTarget target)
{
    RouteValues values;

    // The target is checked here because its depth is looked up below. A bad one yields the
    // default values.
    if (! route.isValid() || target < 0 || target >= EngineMath::numTargets)
        return values;

    values.unipolar = readBoolProperty (route, ids::unipolar, true);
    values.inverted = readBoolProperty (route, ids::inverted, false);
    values.bypassed = readBoolProperty (route, ids::bypassed, false);
    // The polarity must be read before this call, since it decides whether the range is stretched
    // to zero.
    values.range = validRouteRange (readFloatProperty (route, ids::min), readFloatProperty (route, ids::max),
                                    values.unipolar, getModulationTargetMaxDepth (target));
    return values;
}

juce::ValueTree ModulationStateFormat::createRouteTree (ModulationTarget target, const RouteValues& values)
{
    juce::ValueTree route (ids::route);
    // The target is saved as its parameter id, which findTarget maps back, so a new catalogue
    // order does not redirect saved routes. The target has to be a valid index; it is not checked
    // here.
    route.setProperty (ids::target, getModulationTargetInfo (target).parameterId, nullptr);
    route.setProperty (ids::min, (double) values.range.min, nullptr);
    route.setProperty (ids::max, (double) values.range.max, nullptr);
    route.setProperty (ids::unipolar, values.unipolar, nullptr);
    route.setProperty (ids::inverted, values.inverted, nullptr);
    route.setProperty (ids::bypassed, values.bypassed, nullptr);
    return route;
}

//==============================================================================
juce::String ModulationStateFormat::getKindName (ModulatorKind kind)
{
    const auto index = (int) kind;

    if (index < 0 || index >= numModulatorKinds)
        return {};

    const auto name = kindNames[(size_t) index];
    return juce::String::fromUTF8 (name.data(), (int) name.size());
}

int ModulationStateFormat::parseModulatorKind (std::string_view text) noexcept
{
    for (size_t i = 0; i < kindNames.size(); ++i)
        if (text == kindNames[i])
            return (int) i;

    // An unknown text gives 8, one past the last kind, so callers must compare with
    // numModulatorKinds before casting. The match is case-sensitive.
    return numModulatorKinds;
}

int ModulationStateFormat::parseModulatorKind (const juce::String& text)
{
    // The view borrows the string's own bytes, without the terminator, and is used only during
    // this call.
    return parseModulatorKind (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8()));
}

std::optional<domain::ModulatorId> ModulationStateFormat::readSourceId (const juce::ValueTree& source)
{
    const int id = readIntegerProperty (source, ids::id).value_or (-1);

    if (id < 0 || id >= numModulatorSlots)
        return {};

    return id;
}

int ModulationStateFormat::migrateSourceSlot (int storedSlot, int version) noexcept
{
    // Meant for user sources only; normaliseState derives a fixed source's slot from its kind. The
    // result may lie outside 6..13, and the caller has to drop it then.
    if (storedSlot < 0 || storedSlot >= numModulatorSlots)
        return -1;

    // Version 1 numbered user sources from 0, so 0..7 become 6..13, while 8 becomes 14 and is
    // dropped by the caller.
    if (version == 1)
        return storedSlot + numFixedModulatorSlots;

    // Version 2 numbered them from 2, so 2..9 become 6..13. Slots 0 and 1 pass through unchanged
    // and are then refused for a user source.
    if (version == 2 && storedSlot >= 2)
        return storedSlot + 4;

    return storedSlot;
}

std::optional<ModulationTarget> ModulationStateFormat::findTarget (const juce::String& parameterId)
{
    // Built once, on the first call, and only read afterwards; the language makes that
    // initialisation thread-safe.
    static const auto targets = []
    {
        std::unordered_map<juce::String, ModulationTarget> map;

        for (const auto& info : getModulationTargetCatalogue())
            map.emplace (info.parameterId, info.target);   // a repeated id keeps its first target

        return map;
    }();

    const auto found = targets.find (parameterId);

    if (found == targets.end())
        return {};

    return found->second;
}

int ModulationStateFormat::SourceIdComparator::compareElements (const juce::ValueTree& first, const juce::ValueTree& second)
{
    const int a = readIntegerProperty (first, ids::id).value_or (0);
    const int b = readIntegerProperty (second, ids::id).value_or (0);
    // Compares instead of subtracting, because the difference of two extreme ids could overflow an
    // int.
    return a < b ? -1 : (a > b ? 1 : 0);
}

//==============================================================================
domain::ModulatorConfig ModulationStateFormat::readSourceSettings (const juce::ValueTree& source)
{
    domain::ModulatorConfig config;

    if (! source.isValid())
        return config;

    config.inUse = true;

    const int kind = parseModulatorKind (readTextProperty (source, ids::type));
    // An unknown type falls back to random here, whereas normaliseState drops such a source.
    config.kind = kind < numModulatorKinds ? (ModulatorKind) kind : ModulatorKind::random;

    const auto trigger = triggerText (source);
    // Sync, rate and division are stored once per source and copied into both the random and the
    // shape settings, which must agree.
    const auto sync = readBoolProperty (source, ids::sync, false);
    const auto hz = validHz (readFloatProperty (source, ids::hz));
    const auto division = readClampedInt (source, ids::division, defaultDivision, minDivision, maxDivision);

    auto& random = config.random;
    random.trigger = trigger == "note" ? 1 : (trigger == "cyclic" ? 2 : 0);
    random.linked = readBoolProperty (source, ids::linked, false);
    random.sync = sync;
    random.hz = hz;
    random.smooth = validSmooth (readFloatProperty (source, ids::smooth));
    random.division = division;

    auto& shape = config.shape;
    // The numbering differs from the random trigger: "grain" is 2 here but 0 there, so the two
    // fields cannot share one value.
    shape.trigger = trigger == "note" ? 1 : (trigger == "grain" ? 2 : 0);

    const auto loop = readTextProperty (source, ids::loop);
    shape.loop = loop == "off" ? 0 : (loop == "pingpong" ? 2 : 1);
    shape.sync = sync;
    shape.step = readBoolProperty (source, ids::step, false);
    shape.hz = hz;
    shape.phase = validPhase (readFloatProperty (source, ids::phase));
    shape.division = division;
    shape.grid = validGrid (readIntegerProperty (source, ids::grid));

    auto& evolution = config.evolution;
    evolution.enabled = isUserKind ((int) config.kind) && readBoolProperty (source, ids::evolution, false);
    evolution.advance = readTextProperty (source, ids::advance) == "wrap" ? 1 : 0;
    evolution.grainLength = readBoolProperty (source, ids::grainLength, true);
    evolution.wraps = readClampedInt (source, ids::wraps, defaultWraps, minWraps, maxWraps);

    config.bypassed = readBoolProperty (source, ids::bypassed, false);
    // The curve, the random distribution, the restart count and the static value are still at
    // their defaults; the curve comes from readSourceCurve.
    return config;
}

ShapeCurve ModulationStateFormat::readSourceCurve (const juce::ValueTree& source, ModulatorKind kind)
{
    const auto shape = source.getChildWithName (ids::shape);
    auto curve = domain::readShapePoints (shape);

    // Levels the default ramp to a constant 0.5 for a random source with no shape child. One whose
    // shape child has too few points keeps the ramp.
    if (kind == ModulatorKind::random && ! shape.isValid())
    {
        curve.points[0].y = 0.5f;
        curve.points[1].y = 0.5f;
    }

    return curve;
}

//==============================================================================
juce::ValueTree ModulationStateFormat::createDefaultSource (int slot, ModulatorKind kind)
{
    const bool isShape = kind == ModulatorKind::shape;

    juce::ValueTree source (ids::source);
    source.setProperty (ids::id, slot, nullptr);
    source.setProperty (ids::type, getKindName (kind), nullptr);
    source.setProperty (ids::trigger, isShape ? "off" : "grain", nullptr);
    source.setProperty (ids::linked, false, nullptr);
    source.setProperty (ids::name, juce::String(), nullptr);
    source.setProperty (ids::bypassed, false, nullptr);
    source.setProperty (ids::evolution, false, nullptr);
    source.setProperty (ids::advance, "lifetime", nullptr);
    source.setProperty (ids::grainLength, true, nullptr);
    source.setProperty (ids::wraps, defaultWraps, nullptr);
    source.setProperty (ids::sync, false, nullptr);
    source.setProperty (ids::hz, 1.0, nullptr);
    source.setProperty (ids::division, defaultDivision, nullptr);

    // Random and fixed sources get no shape, grid or step here; buildSource adds those to a random
    // source only if they were stored.
    if (isShape)
    {
        source.setProperty (ids::phase, 0.0, nullptr);
        source.setProperty (ids::loop, "on", nullptr);
        source.setProperty (ids::grid, defaultGrid, nullptr);
        source.setProperty (ids::step, false, nullptr);
        source.setProperty (ids::shapeLibraryKey, juce::String(), nullptr);

        ShapeCurve rise;
        source.appendChild (domain::createShapeTree (rise.makeDefault(), defaultShapeName), nullptr);
    }
    else
    {
        source.setProperty (ids::smooth, 0.0, nullptr);
    }

    return source;
}

juce::ValueTree ModulationStateFormat::createDefaultState()
{
    // An invalid tree is not accepted, so this gives the six fixed sources plus one random source
    // in slot 6.
    return normaliseState ({});
}

juce::ValueTree ModulationStateFormat::normaliseState (const juce::ValueTree& stored)
{
    juce::ValueTree result (ids::modulation);
    result.setProperty (ids::format, formatName, nullptr);
    result.setProperty (ids::version, currentVersion, nullptr);

    // Slot 0 gets kind 2 (macroX) and slot 5 gets kind 7 (velocity). These exist in each result,
    // even when the stored state lacks them.
    for (int slot = 0; slot < numFixedModulatorSlots; ++slot)
        result.appendChild (createDefaultSource (slot, (ModulatorKind) (slot + 2)), nullptr);

    // A missing or unreadable version becomes 0 and is refused, as is one newer than
    // currentVersion. A refused state is replaced as a whole, not read in part.
    const int version = readIntegerProperty (stored, ids::version).value_or (0);
    const bool accepted = stored.isValid()
                          && stored.hasType (ids::modulation)
                          && readTextProperty (stored, ids::format) == formatName
                          && version >= 1 && version <= currentVersion;

    if (! accepted)
    {
        // Only a refused state gets this extra source. An accepted state with no user sources
        // stays without them.
        result.appendChild (createDefaultSource (numFixedModulatorSlots, ModulatorKind::random), nullptr);
        return result;
    }

    std::array<bool, numModulatorSlots> taken {};

    for (const auto& child : stored)
    {
        if (! child.hasType (ids::source))
            continue;

        const auto id = readSourceId (child);
        const int kind = parseModulatorKind (readTextProperty (child, ids::type));

        // A fixed source needs a readable id in 0..13 too, even in version 1, where its value is
        // not used afterwards.
        if (! id || kind >= numModulatorKinds)
            continue;

        const bool fixed = ! isUserKind (kind);
        const int slot = fixed ? kind - 2 : migrateSourceSlot (*id, version);

        if (! fixed && (slot < numFixedModulatorSlots || slot >= numModulatorSlots))
            continue;

        // Before version 2 a fixed source's id meant nothing; since then it must be its slot.
        if (fixed && version >= 2 && *id != slot)
            continue;

        if (taken[(size_t) slot])
            continue;

        // Set only after the checks have passed, so a refused entry does not block a later valid
        // one for the same slot. Among valid entries the first wins.
        taken[(size_t) slot] = true;

        auto node = buildSource (child, slot, kind);

        // The default node for this slot is already in the result and must go first, or two
        // sources would share one id. User slots have no default to remove.
        if (fixed)
            result.removeChild (result.getChildWithProperty (ids::id, slot), nullptr);

        result.appendChild (node, nullptr);
    }

    ModulationStateFormat::SourceIdComparator comparator;
    // Replaced fixed sources and user sources were appended in stored order, so sorting by id
    // brings the list back to slot order.
    result.sort (comparator, nullptr, true);
    return result;
}
} // namespace nalvo
