#pragma once

#include "modulation/ModulationRecords.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace nalvo
{
/** The node and property names of the "modulation" and "layerModulation" trees. */
namespace ModulationTreeIds
{
    inline const juce::Identifier modulation { "modulation" };
    inline const juce::Identifier source { "source" };
    inline const juce::Identifier route { "route" };
    inline const juce::Identifier shape { "shape" };
    inline const juce::Identifier point { "point" };

    inline const juce::Identifier format { "format" };
    inline const juce::Identifier version { "version" };

    inline const juce::Identifier id { "id" };
    inline const juce::Identifier type { "type" };
    inline const juce::Identifier trigger { "trigger" };
    inline const juce::Identifier linked { "linked" };
    inline const juce::Identifier name { "name" };
    inline const juce::Identifier bypassed { "bypassed" };
    inline const juce::Identifier evolution { "evolution" };
    inline const juce::Identifier advance { "advance" };
    inline const juce::Identifier grainLength { "grainLength" };
    inline const juce::Identifier wraps { "wraps" };
    inline const juce::Identifier sync { "sync" };
    inline const juce::Identifier hz { "hz" };
    inline const juce::Identifier division { "division" };
    inline const juce::Identifier phase { "phase" };
    inline const juce::Identifier loop { "loop" };
    inline const juce::Identifier grid { "grid" };
    inline const juce::Identifier step { "step" };
    inline const juce::Identifier shapeLibraryKey { "shapeLibraryKey" };
    inline const juce::Identifier smooth { "smooth" };

    inline const juce::Identifier target { "target" };
    inline const juce::Identifier min { "min" };
    inline const juce::Identifier max { "max" };
    inline const juce::Identifier unipolar { "unipolar" };
    inline const juce::Identifier inverted { "inverted" };

    inline const juce::Identifier x { "x" };
    inline const juce::Identifier y { "y" };
    inline const juce::Identifier bend { "bend" };
    inline const juce::Identifier handleX { "handleX" };

    inline const juce::Identifier layerModulation { "layerModulation" };
    inline const juce::Identifier parameter { "parameter" };
} // namespace ModulationTreeIds

namespace domain
{
    /** The curve stored in a "shape" node: its first 64 "point" children (x, y, bend, handleX),
        repaired. Fewer than two points, or an invalid node, give the default rising ramp. */
    ShapeCurve readShapePoints (const juce::ValueTree& shape);

    /** A new, detached "shape" node holding the repaired curve's points and the name. */
    juce::ValueTree createShapeTree (const ShapeCurve& curve, const juce::String& name);
} // namespace domain

/** The stored form of the modulation setup: the "modulation" tree.

    Every stored tree (preset, host state, the model's own live tree) is read through
    normaliseState, which turns any input into the one canonical form: the six fixed sources
    first, user sources by slot, every property present, validated and in a fixed order, and
    every route checked against the target catalogue. Nothing here fails: what is not recognised
    is dropped, what is out of range is repaired.

    Everything here is pure: it reads only its arguments and the constant target catalogue, so it
    may run on any thread without the model lock. The model adopts a state with
        replaceState (stored)   = rebuildFromState (normaliseState (stored))
        resetToDefault()        = replaceState ({})   (the tree of createDefaultState)

    The property readers below are the only way numbers, flags and texts are read from
    modulation trees, by the canonical form and by the model's mirror alike, so a property
    holding text, NaN or a huge number is always read the same, safe way.
*/
class ModulationStateFormat
{
public:
    static constexpr int currentVersion = 3;
    static constexpr int maxNameLength = 40;
    static constexpr int maxShapePoints = ShapeCurve::maxPoints;

    //==============================================================================
    // Checked property readers.

    /** A finite number held by a property: an int, int64, double or bool value, or text that is
        a decimal number as a whole ("2.5", " 6 ", "-1e3"). Absent properties, other text, other
        kinds of value, NaN and infinities give nothing: a property holding no readable number
        counts as absent, and takes the default of an absent one. */
    static std::optional<double> readFiniteProperty (const juce::ValueTree& node, const juce::Identifier& name);
    static std::optional<double> readFiniteNumber (const juce::var& value);

    /** The number as a float; a number beyond the float range counts as not finite. */
    static std::optional<float> readFloatProperty (const juce::ValueTree& node, const juce::Identifier& name);

    /** The number truncated toward zero, saturated to the int range. */
    static std::optional<int> readIntegerProperty (const juce::ValueTree& node, const juce::Identifier& name);

    /** The integer, or fallback when there is none; then clamped to low..high. */
    static int readClampedInt (const juce::ValueTree& node, const juce::Identifier& name, int fallback, int low, int high);

    /** A flag: a bool, a number (not 0 is true), or the text "true"/"yes"/"false"/"no" in any case;
        anything else, and an absent property, gives fallback. */
    static bool readBoolProperty (const juce::ValueTree& node, const juce::Identifier& name, bool fallback);

    /** The property as text; empty when absent or not a finite number where a number is held. */
    static juce::String readTextProperty (const juce::ValueTree& node, const juce::Identifier& name);

    //==============================================================================
    // Value rules shared by the canonical form, the mirror and the writers.

    static float validHz (std::optional<float> hz) noexcept;          // missing or not finite 1.0; 0.01..40
    static float validPhase (std::optional<float> phase) noexcept;    // missing or not finite 0; 0..360
    static float validSmooth (std::optional<float> smooth) noexcept;  // missing or not finite 0; 0..1
    static int validGrid (std::optional<int> grid) noexcept;          // missing 16; 4, 8, 16, 32 kept, else 0

    /** Trimmed of white space at both ends and cut to its first 40 characters (and trimmed again,
        so that cutting never leaves white space at the end). */
    static juce::String validName (const juce::String& name);

    /** A route's ends as the canonical form keeps them: not finite gives 0, clamped to
        -maxDepth..maxDepth, ordered, and for a bipolar route spanning 0. */
    static ModulationRange validRouteRange (std::optional<float> min, std::optional<float> max,
                                            bool unipolar, float maxDepth) noexcept;

    /** What a "route" node holds, validated for its target. */
    struct RouteValues
    {
        ModulationRange range;
        bool unipolar = true;
        bool inverted = false;
        bool bypassed = false;
    };

    /** Reads "min", "max", "unipolar", "inverted" and "bypassed" of a route to the target (0..113);
        an invalid node gives the values of a missing route. */
    static RouteValues readRouteValues (const juce::ValueTree& route, ModulationTarget target);

    /** A new "route" node holding the values in canonical order. */
    static juce::ValueTree createRouteTree (ModulationTarget target, const RouteValues& values);

    //==============================================================================
    // Kinds, slots and targets.

    /** The "type" text of a kind 0..7; empty for anything else. */
    static juce::String getKindName (ModulatorKind kind);

    /** The kind 0..7 whose "type" text equals the text byte for byte; 8 when none does. */
    static int parseModulatorKind (std::string_view text) noexcept;
    static int parseModulatorKind (const juce::String& text);

    /** The slot a "source" node names: its "id" as an integer, nothing outside 0..13. */
    static std::optional<domain::ModulatorId> readSourceId (const juce::ValueTree& source);

    /** The slot of a user source stored by an older version: negative gives -1; version 1 adds 6;
        version 2 adds 4 from stored slot 2 on; otherwise unchanged. A stored slot above 13, which
        no version can map onto a slot, gives -1 as well. */
    static int migrateSourceSlot (int storedSlot, int version) noexcept;

    /** The catalogue target whose parameter id equals the text (the first one when ids repeat). */
    static std::optional<ModulationTarget> findTarget (const juce::String& parameterId);

    /** Sorts "source" nodes by "id" (missing reads 0). */
    struct SourceIdComparator
    {
        static int compareElements (const juce::ValueTree& first, const juce::ValueTree& second);
    };

    //==============================================================================
    // Reading a source for the mirror.

    /** The settings a "source" node holds, each read and repaired by the mirror's rules:
        inUse, kind (an unknown "type" reads as random), the random, shape and evolution settings
        and bypassed. Left at their defaults for the caller: shape.curve, random.distribution,
        restartCount and staticValue. An invalid node gives a free slot's defaults. */
    static domain::ModulatorConfig readSourceSettings (const juce::ValueTree& source);

    /** The curve of a source of the given kind: its "shape" child's points; a random source
        without a "shape" child has a flat line at 0.5. */
    static ShapeCurve readSourceCurve (const juce::ValueTree& source, ModulatorKind kind);

    //==============================================================================
    // Building trees.

    /** The default "source" node of a slot and kind. No validation of its arguments. */
    static juce::ValueTree createDefaultSource (int slot, ModulatorKind kind);

    /** The default state: the six fixed sources and a random source in slot 6, no routes. */
    static juce::ValueTree createDefaultState();

    /** A new canonical "modulation" tree built from any stored one; the argument is not changed.
        A tree that is not a "modulation" tree of format "modulators" and version 1..3 (an invalid
        tree too) gives the default state. */
    static juce::ValueTree normaliseState (const juce::ValueTree& stored);
};
} // namespace nalvo
