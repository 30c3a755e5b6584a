// The stored form of the six material layers: references by library key or path, and markers.
#include "state/MaterialReferences.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "modulation/ModulationStateFormat.h"
#include "state/LibraryRoots.h"

namespace nalvo
{
namespace ids = MaterialTreeIds;

// Converts material slots and their markers to tree nodes and back. Writing goes through
// createMaterialNode, which stores a reference by library key or path and adds a markers child
// only when the markers differ from the default. Reading goes through readMaterialNode, which
// checks the index and loaded flag, reads the markers, resolves the file and only then replaces
// the caller's slot. Index, marker values and flags pass the strict number parser, while the
// playback state uses the lenient int reading. The functions share no state.
bool parseFiniteNumber (const juce::var& value, double& result)
{
    // The framework's own reading of text overflows an int on a long exponent.
    const auto number = ModulationStateFormat::readFiniteNumber (value);
    if (! number.has_value())
        return false;

    result = *number;
    return true;
}

int readStoredInt (const juce::var& value, int fallback)
{
    constexpr auto low = (double) std::numeric_limits<int>::min();
    constexpr auto high = (double) std::numeric_limits<int>::max();

    if (value.isVoid() || value.isUndefined())
        return fallback;

    // Wide integers take the double route too, so 3000000000 saturates to 2147483647 instead of
    // being cut down to its low bits.
    if (value.isDouble() || value.isInt64())
    {
        const auto number = (double) value;
        // The finite test must come before the cast: NaN compares false with both limits, so
        // clamping would not stop it.
        return std::isfinite (number) ? (int) juce::jlimit (low, high, number) : fallback;
    }

    return (int) value; // ints, bools and the framework's reading of text
}

namespace domain
{
    // A default state is stored as no markers child and read back as a freshly constructed state,
    // so these values must equal the initial values of MaterialMarkerState. The comparison is
    // exact: any other threshold, however close to 1, is stored.
    bool isDefaultMarkerState (const MaterialMarkerState& state) noexcept
    {
        return state.points.empty() && state.suppressed.empty() && state.threshold == 1.0f
            && state.minimumLengthMs == 25.0f && state.enabled && ! state.fragmentLocked;
    }

    juce::ValueTree writeMaterialMarkers (const MaterialMarkerState& state)
    {
        juce::ValueTree markers (ids::markers);
        // The reader refuses any version but 1, so the two must change together.
        markers.setProperty (ids::version, 1, nullptr);
        markers.setProperty (ids::threshold, (double) state.threshold, nullptr);
        markers.setProperty (ids::minimumLengthMs, (double) state.minimumLengthMs, nullptr);
        markers.setProperty (ids::enabled, state.enabled ? 1 : 0, nullptr);
        markers.setProperty (ids::fragmentLocked, state.fragmentLocked ? 1 : 0, nullptr);

        for (const auto& point : state.points)
        {
            juce::ValueTree node (ids::point);
            node.setProperty (ids::position, point.position, nullptr);
            node.setProperty (ids::automatic, point.automatic ? 1 : 0, nullptr);
            markers.appendChild (node, nullptr);
        }

        for (const auto position : state.suppressed)
        {
            juce::ValueTree node (ids::suppressed);
            node.setProperty (ids::position, position, nullptr);
            markers.appendChild (node, nullptr);
        }

        return markers;
    }

    namespace
    {
        // Both bounds are inclusive. A number outside them has already been written to out when
        // this returns false, so callers must not use out after a failure.
        bool readNumberIn (const juce::ValueTree& node, const juce::Identifier& name, double low, double high, double& out)
        {
            return parseFiniteNumber (node.getProperty (name), out) && out >= low && out <= high;
        }

        bool readFlag (const juce::ValueTree& node, const juce::Identifier& name, bool& out)
        {
            double number = 0.0;
            if (! parseFiniteNumber (node.getProperty (name), number) || (number != 0.0 && number != 1.0))
                return false;

            out = number != 0.0;
            return true;
        }
    } // namespace

    // An invalid tree means no markers were stored and succeeds with the defaults. A failure
    // further down can leave out partly filled, so the caller has to discard it.
    bool readMaterialMarkers (const juce::ValueTree& markers, MaterialMarkerState& out)
    {
        out = {};
        if (! markers.isValid())
            return true;

        double version = 0.0, threshold = 0.0;
        bool enabled = true, fragmentLocked = false;
        if (! parseFiniteNumber (markers.getProperty (ids::version), version) || version != 1.0
            || ! readNumberIn (markers, ids::threshold, 0.0, 1.0, threshold)
            || ! readFlag (markers, ids::enabled, enabled)
            || ! readFlag (markers, ids::fragmentLocked, fragmentLocked))
            return false;

        out.threshold = (float) threshold;
        out.enabled = enabled;
        out.fragmentLocked = fragmentLocked;

        // Optional, unlike the threshold and flags: without the property the default length stays,
        // but a present value outside the limits fails the whole read.
        if (markers.hasProperty (ids::minimumLengthMs))
        {
            double minimumLength = 0.0;
            if (! readNumberIn (markers, ids::minimumLengthMs, minStoredMinimumLengthMs, maxStoredMinimumLengthMs, minimumLength))
                return false;
            out.minimumLengthMs = (float) minimumLength;
        }

        for (const auto& child : markers)
        {
            double position = 0.0;
            // The range is half open, so 0.0 is accepted and 1.0 refused. This runs before the
            // type is looked at, so every child needs a valid position.
            if (! parseFiniteNumber (child.getProperty (ids::position), position) || position < 0.0 || position >= 1.0)
                return false;

            if (child.hasType (ids::point))
            {
                bool automatic = false;
                // Tested before the push, so the 512th point is kept and a 513th fails the read.
                // Suppressed positions have their own count.
                if (! readFlag (child, ids::automatic, automatic) || (int) out.points.size() >= maxStoredMarkers)
                    return false;
                out.points.push_back ({ position, automatic });
            }
            else if (child.hasType (ids::suppressed))
            {
                if ((int) out.suppressed.size() >= maxStoredMarkers)
                    return false;
                out.suppressed.push_back (position);
            }
            else
            {
                return false;
            }
        }

        // Sorting brings equal positions together for the adjacent search: 0.5, 0.2, 0.5 becomes
        // 0.2, 0.5, 0.5 and is refused. Two points at one position could disagree on their
        // automatic flag.
        std::stable_sort (out.points.begin(), out.points.end(),
                          [] (const auto& a, const auto& b) { return a.position < b.position; });
        const auto samePosition = [] (const auto& a, const auto& b) { return a.position == b.position; };
        if (std::adjacent_find (out.points.begin(), out.points.end(), samePosition) != out.points.end())
            return false;

        // Repeats here carry no conflicting data and are merged: 0.4, 0.1, 0.4 becomes 0.1, 0.4.
        // The limit above counted them before merging.
        std::sort (out.suppressed.begin(), out.suppressed.end());
        out.suppressed.erase (std::unique (out.suppressed.begin(), out.suppressed.end()), out.suppressed.end());
        return true;
    }
} // namespace domain

juce::ValueTree createMaterialNode (int index, const MaterialSlot& slot)
{
    juce::ValueTree node (ids::material);
    juce::String path, key;

    if (slot.isLoaded())
    {
        // The reference of a loaded slot is derived from its current file, not from the slot's own
        // key and path, so a repointed file is what gets stored.
        const auto file = slot.sourceFile != nullptr ? *slot.sourceFile : juce::File();
        key = domain::libraryKeyForFile (file);
        // The path is stored only when the file has no library key.
        path = key.isEmpty() ? file.getFullPathName() : juce::String();
    }
    else
    {
        // A reference that failed to load is written back exactly as it was read.
        key = slot.libraryKey;
        path = slot.path;
    }

    node.setProperty (ids::index, index, nullptr);
    node.setProperty (ids::path, path, nullptr);
    node.setProperty (ids::displayName, slot.displayName, nullptr);
    node.setProperty (ids::libraryKey, key, nullptr);
    // Also true for a reference whose material is missing; otherwise readMaterialNode would refuse
    // the node and the reference would be lost on the next load.
    node.setProperty (ids::loaded, slot.isLoaded() || slot.hasReference, nullptr);
    node.setProperty (ids::playbackState, slot.playbackState, nullptr);

    if (! domain::isDefaultMarkerState (slot.markers))
        node.appendChild (domain::writeMaterialMarkers (slot.markers), nullptr);

    return node;
}

bool readMaterialNode (const juce::ValueTree& node, MaterialSlot& slot)
{
    double index = -1.0;
    // The floor comparison refuses fractions such as 2.5, and an absent loaded property counts as
    // false.
    if (! parseFiniteNumber (node.getProperty (ids::index), index) || index != std::floor (index)
        || index < 0.0 || index > 5.0 || ! (bool) node.getProperty (ids::loaded, false))
        return false;

    domain::MaterialMarkerState markers;
    // Bad markers do not cost the layer its reference. The reset clears whatever the failed read
    // had filled in.
    if (! domain::readMaterialMarkers (node.getChildWithName (ids::markers), markers))
        markers = {};

    const auto file = resolveMaterialAudioFile (node);
    // Built aside so that slot changes only on success. With no material set, the result counts as
    // missing until one is supplied.
    MaterialSlot result;
    result.hasReference = true;
    // Key and path are kept as stored even when no file resolves, because createMaterialNode
    // writes them back for an unloaded slot.
    result.libraryKey = node.getProperty (ids::libraryKey).toString();
    result.path = node.getProperty (ids::path).toString();
    result.sourceFile = file != juce::File() ? std::make_shared<juce::File> (file) : nullptr;
    // The file name stands in only when the property is absent; a stored empty name stays empty.
    result.displayName = node.getProperty (ids::displayName, file.getFileName()).toString();
    const auto state = readStoredInt (node.getProperty (ids::playbackState), 0);
    // Out-of-range states become normal: 3 is kept, while 4 and -1 give 0.
    result.playbackState = state >= 0 && state <= 3 ? state : 0;
    result.markers = std::move (markers);
    slot = std::move (result);
    return true;
}

juce::String materialReferenceText (const juce::ValueTree& node)
{
    const auto key = node.getProperty (ids::libraryKey).toString();
    return key.isNotEmpty() ? key : node.getProperty (ids::path).toString();
}

namespace
{
    // The key wins over the path, but only if its file exists. The path is not tested for
    // existence or extension, so callers can receive a file that is not there.
    juce::File resolveReference (const juce::ValueTree& node, bool audioOnly)
    {
        const auto keyFile = domain::fileForLibraryKey (node.getProperty (ids::libraryKey).toString());
        if (keyFile != juce::File() && keyFile.existsAsFile() && (! audioOnly || domain::hasMaterialExtension (keyFile)))
            return keyFile;

        const auto path = node.getProperty (ids::path).toString();
        // A relative path is refused, since juce::File expects an absolute one. An empty path, as
        // written beside a library key, also ends in no file.
        if (juce::File::isAbsolutePath (path))
            return juce::File (path);

        return {};
    }
} // namespace

juce::File resolveMaterialFile (const juce::ValueTree& node) { return resolveReference (node, false); }
juce::File resolveMaterialAudioFile (const juce::ValueTree& node) { return resolveReference (node, true); }
} // namespace nalvo
