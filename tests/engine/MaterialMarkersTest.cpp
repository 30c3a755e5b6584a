/*
 * Checks how applyAutomaticMarkers turns a material's detected onsets into automatic markers
 * beside the manual ones. Each test hands a silent ten-second material a ready-made onset list,
 * sets threshold, minimum length and existing points in a marker state, and lets the call rewrite
 * that state in place. The helpers then pull out the automatic positions or check the order.
 * Positions run from 0 to 1 over the material, while the minimum length is in milliseconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/PreparedMaterial.h"

using nalvo::PreparedMaterial;
using nalvo::domain::MaterialMarkerPoint;
using nalvo::domain::MaterialMarkerState;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int frames = 480001;   // ten seconds: a position step of 0.1 is one second
// Dividing by frames - 1 puts position 1 on the last frame: 48 / 480000 = 0.0001 per millisecond.
constexpr double perMs = 0.001 * sampleRate / (frames - 1);   // one millisecond as a position

// Onsets are written in directly, so the results depend on the marker rules and not on detection
// in the silent buffer.
PreparedMaterial materialWithOnsets (std::vector<PreparedMaterial::Onset> onsets)
{
    PreparedMaterial material;
    material.asset = new nalvo::domain::MaterialAsset();
    material.asset->sampleRate = sampleRate;
    material.asset->buffer.setSize (2, frames);
    material.asset->buffer.clear();
    material.onsets = std::move (onsets);
    return material;
}

MaterialMarkerState markerState (float threshold, float minimumLengthMs)
{
    MaterialMarkerState state;
    state.threshold = threshold;
    state.minimumLengthMs = minimumLengthMs;
    return state;
}

// Keeps the order of the points, so comparing with an expected list checks their order too.
std::vector<double> automaticPositions (const MaterialMarkerState& state)
{
    std::vector<double> result;

    for (const auto& point : state.points)
        if (point.automatic)
            result.push_back (point.position);

    return result;
}

// Equal neighbours also pass, so this does not rule out doubled markers.
bool ascending (const MaterialMarkerState& state)
{
    return std::is_sorted (state.points.begin(), state.points.end(),
                           [] (const auto& a, const auto& b) { return a.position < b.position; });
}

TEST (MaterialMarkers, DefaultThresholdAddsNoAutomaticMarkersAndClearsOldOnes)
{
    // Both onsets have full strength 1, yet none is taken: a threshold of 1 switches automatic
    // markers off, although lower thresholds include an onset exactly at the limit.
    const auto material = materialWithOnsets ({ { 0.2, 1.0f }, { 0.5, 1.0f } });
    MaterialMarkerState state;   // threshold 1
    state.points = { { 0.1, false }, { 0.3, true }, { 0.7, false } };

    material.applyAutomaticMarkers (state);

    ASSERT_EQ (state.points.size(), 2u);
    EXPECT_EQ (state.points[0].position, 0.1);
    EXPECT_EQ (state.points[1].position, 0.7);
    EXPECT_FALSE (state.points[0].automatic || state.points[1].automatic);
}

TEST (MaterialMarkers, ThresholdAndMinimumLengthChooseTheOnsets)
{
    const auto material = materialWithOnsets ({
        { 0.10, 0.2f },                  // below the threshold
        { 0.20, 0.8f },
        { 0.20 + 50 * perMs, 0.9f },     // 50 ms after a marker, under the 100 ms minimum
        { 0.30, 0.3f },                  // exactly at the threshold
        { 0.30 + 100 * perMs, 0.5f },    // exactly the minimum length later
    });
    auto state = markerState (0.3f, 100.0f);
    state.points = { { 0.25, true } };   // a stale automatic marker

    material.applyAutomaticMarkers (state);

    const std::vector<double> expected { 0.20, 0.30, 0.30 + 100 * perMs };
    EXPECT_EQ (automaticPositions (state), expected);
    EXPECT_EQ (state.points.size(), 3u);
}

TEST (MaterialMarkers, ManualMarkersStayAndAreNotDoubled)
{
    // The onset at 0.401 lies 10 ms after the manual marker at 0.4, inside the 25 ms minimum, so
    // the manual marker blocks it.
    const auto material = materialWithOnsets ({ { 0.2, 1.0f }, { 0.4 + 10 * perMs, 1.0f }, { 0.6, 1.0f } });
    auto state = markerState (0.0f, 25.0f);
    state.points = { { 0.9, false }, { 0.4, false } };   // the manual markers arrive unsorted

    material.applyAutomaticMarkers (state);

    ASSERT_EQ (state.points.size(), 4u);
    EXPECT_TRUE (ascending (state));
    EXPECT_EQ (state.points[1].position, 0.4);
    EXPECT_FALSE (state.points[1].automatic);
    EXPECT_EQ (state.points[3].position, 0.9);
    EXPECT_FALSE (state.points[3].automatic);
    EXPECT_EQ (automaticPositions (state), (std::vector<double> { 0.2, 0.6 }));
}

TEST (MaterialMarkers, DeletedAutomaticMarkersStayDeleted)
{
    const auto material = materialWithOnsets ({ { 0.2, 1.0f }, { 0.4, 1.0f }, { 0.6, 1.0f } });
    auto state = markerState (0.5f, 25.0f);
    // The distances to the onsets are 0.45, 0.4 and 0.6 ms, so just the last one, near 0.4, misses
    // its onset.
    state.suppressed = { 0.2 + 0.45 * perMs, 0.6 - 0.4 * perMs, 0.4 + 0.6 * perMs };

    material.applyAutomaticMarkers (state);

    // Within half a millisecond the deletion holds; further away the onset comes back.
    EXPECT_EQ (automaticPositions (state), (std::vector<double> { 0.4 }));
}

TEST (MaterialMarkers, OnsetAtTheVeryEndNeverBecomesAMarker)
{
    // Position 1 is the last frame, where a marker would have no material after it.
    const auto material = materialWithOnsets ({ { 0.5, 1.0f }, { 1.0, 1.0f } });
    auto state = markerState (0.0f, 25.0f);

    material.applyAutomaticMarkers (state);

    EXPECT_EQ (automaticPositions (state), (std::vector<double> { 0.5 }));
}

TEST (MaterialMarkers, NoMoreThan512MarkersInAll)
{
    std::vector<PreparedMaterial::Onset> onsets;

    for (int k = 0; k < 100; ++k)
        onsets.push_back ({ 0.5 + k * 0.004, 1.0f });

    const auto material = materialWithOnsets (onsets);
    auto state = markerState (0.0f, 25.0f);

    for (int k = 0; k < 500; ++k)
        state.points.push_back ({ k * 0.0009, false });

    material.applyAutomaticMarkers (state);

    EXPECT_EQ (state.points.size(), 512u);
    EXPECT_EQ (automaticPositions (state).size(), 12u);
    EXPECT_TRUE (ascending (state));

    // Re-applying replaces the automatic markers instead of piling them up.
    material.applyAutomaticMarkers (state);
    EXPECT_EQ (state.points.size(), 512u);
}
} // namespace
