#pragma once

#include <algorithm>

#include <array>
#include <cstdint>
#include <vector>

#include <juce_data_structures/juce_data_structures.h>

namespace nalvo::domain
{

// One marker of a material, normalised 0..1 over the material's length.
struct MaterialMarkerPoint
{
    double position = 0.0;
    bool automatic = false;

    bool operator== (const MaterialMarkerPoint& other) const noexcept
    {
        return position == other.position && automatic == other.automatic;
    }

    bool operator!= (const MaterialMarkerPoint& other) const noexcept { return ! (*this == other); }
};

// The editable marker settings of one material slot.
struct MaterialMarkerState
{
    std::vector<MaterialMarkerPoint> points;   // ascending by position
    std::vector<double> suppressed;            // automatic positions the user deleted
    float threshold = 1.0f;                    // 0..1; 1 means no automatic markers
    float minimumLengthMs = 25.0f;             // 25..1000
    bool enabled = true;                       // markers take part in region choice
    bool fragmentLocked = false;               // grains are locked to marker segments

    /** Member-wise and exact: a NaN threshold or length never compares equal. */
    bool operator== (const MaterialMarkerState& other) const noexcept
    {
        return points == other.points && suppressed == other.suppressed && threshold == other.threshold
               && minimumLengthMs == other.minimumLengthMs && enabled == other.enabled
               && fragmentLocked == other.fragmentLocked;
    }

    bool operator!= (const MaterialMarkerState& other) const noexcept { return ! (*this == other); }
};

/** The stored "markers" node of a marker state. */
juce::ValueTree writeMaterialMarkers (const MaterialMarkerState& state);
/** Reads a stored "markers" node; an absent tree gives the default state. False when the node
    breaks the stored ranges (out is then partly filled and must be discarded). */
bool readMaterialMarkers (const juce::ValueTree& markers, MaterialMarkerState& out);

// Fixed-size marker view the engine reads; no heap, so it can be copied on the audio thread.
struct MaterialMarkerSnapshot
{
    static constexpr int maxMarkers = 512;

    std::array<double, maxMarkers> positions {};   // ascending; only the first count are meaningful
    std::int32_t count = 0;
    bool enabled = true;
    bool fragmentLock = false;

    bool operator== (const MaterialMarkerSnapshot& other) const noexcept
    {
        if (count != other.count || enabled != other.enabled || fragmentLock != other.fragmentLock)
            return false;

        for (int i = 0; i < maxMarkers; ++i)
            if (positions[(size_t) i] != other.positions[(size_t) i])
                return false;

        return true;
    }

    bool operator!= (const MaterialMarkerSnapshot& other) const noexcept { return ! (*this == other); }
};

/** The engine's view of a layer's markers: the first 512 points, sorted ascending, and both flags. */
inline MaterialMarkerSnapshot makeMarkerSnapshot (const MaterialMarkerState& state) noexcept
{
    MaterialMarkerSnapshot snapshot;
    const auto count = std::min ((int) state.points.size(), MaterialMarkerSnapshot::maxMarkers);
    for (int i = 0; i < count; ++i)
        snapshot.positions[(size_t) i] = state.points[(size_t) i].position;
    std::sort (snapshot.positions.begin(), snapshot.positions.begin() + count);
    snapshot.count = count;
    snapshot.enabled = state.enabled;
    snapshot.fragmentLock = state.fragmentLocked;
    return snapshot;
}

} // namespace nalvo::domain
