#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <juce_core/juce_core.h>

#include "engine/MaterialAsset.h"
#include "engine/MaterialReaders.h"
#include "state/MaterialMarkers.h"

namespace nalvo
{
/** A loaded material with what the editor draws and the marker editor needs: the two overviews
    and the onsets. Built completely by loadFromFile, then shared as
    std::shared_ptr<const PreparedMaterial> and never changed. Off the audio thread only. */
struct PreparedMaterial
{
    struct Onset
    {
        double position = 0.0;   // sample index / max(frames - 1, 1)
        float level = 0.0f;      // peak of the analysis frame that produced it, 0..1
    };

    static constexpr int overviewBins = 65536;
    static constexpr int maximumOnsets = 512;
    static constexpr int readBlockFrames = 65536;

    /** Largest material accepted: 2^28 frames, a 2 GiB two-channel float buffer. A header that
        claims more (after WAV and AIFF claims are bounded by the file size) is refused before
        anything is allocated, and so is a file that decodes to more. */
    static constexpr std::int64_t maximumFrames = std::int64_t (1) << 28;

    static constexpr int maximumChannels = MaterialReader::maximumChannels;

    domain::MaterialAsset::Ptr asset;
    std::vector<float> overviewMinimum;   // overviewBins entries, -1..1
    std::vector<float> overviewMaximum;   // overviewBins entries, -1..1
    std::vector<Onset> onsets;            // ascending position, at most maximumOnsets

    /** Decodes and analyses a regular file. Returns null on failure with error set to one of
        the load messages, or null with error untouched when shouldCancel (polled between blocks
        and analysis steps, on this thread) returned true or the file holds a NaN or an infinite
        sample (the caller reports that as invalid sample data). Never blocks on a FIFO or a
        device: only regular files are opened. */
    static std::shared_ptr<PreparedMaterial> loadFromFile (const juce::File& file,
                                                           juce::String& error,
                                                           const std::function<bool()>& shouldCancel);

    /** Replaces the automatic points of markers by this material's onsets under the state's
        threshold, suppressed positions and minimum length; manual points stay. */
    void applyAutomaticMarkers (domain::MaterialMarkerState& markers) const;

    /** Bytes held: the sample buffer, both overviews, the crossing list and the onsets. */
    std::size_t memoryEstimate() const;
};
} // namespace nalvo
