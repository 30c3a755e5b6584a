#include "engine/PreparedMaterial.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <sys/stat.h>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

#include "engine/MaterialReaders.h"
#include "engine/RegularFile.h"

namespace nalvo
{
namespace
{
constexpr int pollInterval = 65536;       // samples between cancel polls in sample scans
constexpr int overviewPollInterval = 1024; // overview bins between cancel polls

/** trunc(value) as a frame count, at most limit (a corrupt sample rate may be enormous). */
std::int64_t framesFor (double value, std::int64_t limit)
{
    return value >= (double) limit ? limit : std::max<std::int64_t> (0, (std::int64_t) value);
}

struct OnsetCandidate
{
    std::int32_t position = 0;
    float peak = 0.0f;
    float novelty = 0.0f;
};

//==============================================================================
// Sample scans, four lanes at a time. Every sample is finite when they run (except in
// scanDecoded, which finds out), so maxima and minima do not depend on the order of the lanes.
#if defined(__SSE2__)
inline __m128 absolute (__m128 x) { return _mm_and_ps (x, _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff))); }

inline float horizontalMax (__m128 x)
{
    x = _mm_max_ps (x, _mm_movehl_ps (x, x));
    x = _mm_max_ss (x, _mm_shuffle_ps (x, x, 1));
    return _mm_cvtss_f32 (x);
}

inline float horizontalMin (__m128 x)
{
    x = _mm_min_ps (x, _mm_movehl_ps (x, x));
    x = _mm_min_ss (x, _mm_shuffle_ps (x, x, 1));
    return _mm_cvtss_f32 (x);
}
#endif

/** Raises peak to the largest absolute sample of a decoded run; false when the run holds a NaN
    or an infinity. */
bool scanDecoded (const float* samples, int count, float& peak)
{
    int i = 0;
    bool finite = true;

#if defined(__SSE2__)
    auto highest = _mm_set1_ps (peak);
    auto outside = _mm_setzero_ps();
    const auto largest = _mm_set1_ps (std::numeric_limits<float>::max());

    for (; i + 4 <= count; i += 4)
    {
        const auto magnitude = absolute (_mm_loadu_ps (samples + i));
        highest = _mm_max_ps (highest, magnitude);
        outside = _mm_or_ps (outside, _mm_cmpnle_ps (magnitude, largest));   // also true for NaN
    }

    finite = _mm_movemask_ps (outside) == 0;
    peak = horizontalMax (highest);
#endif

    for (; i < count; ++i)
    {
        finite = finite && std::isfinite (samples[i]);
        peak = std::max (peak, std::abs (samples[i]));
    }

    return finite;
}

/** Multiplies frames [0, count) of both channels by gain (none when it is 1), and lowers low
    and raises high to the extremes of the scaled frames over both channels. */
void scaleAndFindExtremes (float* left, float* right, int count, float gain, float& low, float& high)
{
    int i = 0;

#if defined(__SSE2__)
    auto lowest = _mm_set1_ps (low), highest = _mm_set1_ps (high);
    const auto factor = _mm_set1_ps (gain);
    const bool scale = gain != 1.0f;

    for (; i + 4 <= count; i += 4)
    {
        auto l = _mm_loadu_ps (left + i), r = _mm_loadu_ps (right + i);

        if (scale)
        {
            l = _mm_mul_ps (l, factor);
            r = _mm_mul_ps (r, factor);
            _mm_storeu_ps (left + i, l);
            _mm_storeu_ps (right + i, r);
        }

        lowest = _mm_min_ps (lowest, _mm_min_ps (l, r));
        highest = _mm_max_ps (highest, _mm_max_ps (l, r));
    }

    low = horizontalMin (lowest);
    high = horizontalMax (highest);
#endif

    for (; i < count; ++i)
    {
        if (gain != 1.0f)
        {
            left[i] *= gain;
            right[i] *= gain;
        }

        low = std::min ({ low, left[i], right[i] });
        high = std::max ({ high, left[i], right[i] });
    }
}

/** Scales both channels by 1 / peak in double precision, for a peak so small that its float
    reciprocal overflows; false when cancelled. */
bool normaliseThroughDouble (juce::AudioBuffer<float>& buffer, float peak, const std::function<bool()>& shouldCancel)
{
    const int frames = buffer.getNumSamples();
    const double wideGain = 1.0 / (double) peak;

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);

        for (int i = 0; i < frames; ++i)
        {
            if (i % pollInterval == 0 && shouldCancel())
                return false;

            samples[i] = (float) ((double) samples[i] * wideGain);
        }
    }

    return true;
}

/** Onset detection over the normalised buffer, fed in consecutive runs as they are normalised.
    The frames are [i, i + hop) for i = 0, hop, 2 hop, ...; a frame's novelty is how far its peak
    rose above a follower of the frame peaks; local novelty peaks become candidates. */
class OnsetDetector
{
public:
    OnsetDetector (const juce::AudioBuffer<float>& b, double rate)
        : buffer (b), frames (b.getNumSamples()),
          hop (std::max<std::int64_t> (1, framesFor (rate * 0.002, frames))),
          lookBack (framesFor (rate * 0.004, frames)),
          spacing (framesFor (rate * 25.0 * 0.001, frames))
    {
    }

    /** Where the analysis frame that the next run belongs to ends: runs never cross it. */
    std::int64_t frameEnd() const { return std::min (frameStart + hop, frames); }

    /** The run [start, end) of normalised frames, continuing the previous run, and its largest
        absolute sample. False when cancelled. */
    bool add (std::int64_t start, std::int64_t end, float runPeak, const std::function<bool()>& shouldCancel)
    {
        if (start == frameStart && shouldCancel())
            return false;

        framePeak = std::max (framePeak, runPeak);

        if (end == frameEnd())
            finishFrame();

        return true;
    }

    std::vector<OnsetCandidate> finish()
    {
        if (previous.position >= 0 && previous.novelty > noveltyBeforePrevious)
            offer (previous);

        return std::move (candidates);
    }

private:
    void finishFrame()
    {
        const float novelty = std::max (framePeak - envelope, 0.0f);

        // The previous frame is a local novelty peak: it rose above the frame before and this
        // one does not rise above it.
        if (previous.position >= 0 && previous.novelty > noveltyBeforePrevious && previous.novelty >= novelty)
            offer (previous);

        noveltyBeforePrevious = previous.novelty;
        previous = { (std::int32_t) frameStart, framePeak, novelty };
        envelope += (framePeak > envelope ? 0.2f : 0.04f) * (framePeak - envelope);
        frameStart += hop;
        framePeak = 0.0f;
    }

    void offer (OnsetCandidate offered)
    {
        if (offered.novelty < 0.015f || offered.peak < 0.02f)
            return;

        const auto* left = buffer.getReadPointer (0);
        const auto* right = buffer.getReadPointer (1);

        // Move the position back to where the hit actually starts within the frame or just before it.
        const float threshold = std::max (offered.peak * 0.08f, 0.005f);
        const auto scanStart = std::max<std::int64_t> (0, offered.position - lookBack);
        const auto scanEnd = std::min<std::int64_t> (offered.position + hop, frames);

        for (auto i = scanStart; i < scanEnd; ++i)
        {
            if (std::max (std::abs (left[i]), std::abs (right[i])) >= threshold)
            {
                offered.position = (std::int32_t) i;
                break;
            }
        }

        if (candidates.empty() || (std::int64_t) offered.position - candidates.back().position >= spacing)
            candidates.push_back (offered);
        else if (offered.novelty > candidates.back().novelty)
            candidates.back() = offered;
    }

    const juce::AudioBuffer<float>& buffer;
    const std::int64_t frames;
    const std::int64_t hop, lookBack, spacing;

    std::int64_t frameStart = 0;
    float framePeak = 0.0f;
    float envelope = 0.0f;
    OnsetCandidate previous { -1, 0.0f, 0.0f };
    float noveltyBeforePrevious = 0.0f;
    std::vector<OnsetCandidate> candidates;
};

std::vector<PreparedMaterial::Onset> selectOnsets (std::vector<OnsetCandidate> candidates, int frames)
{
    if ((int) candidates.size() > PreparedMaterial::maximumOnsets)
    {
        std::partial_sort (candidates.begin(), candidates.begin() + PreparedMaterial::maximumOnsets, candidates.end(),
                           [] (const auto& a, const auto& b) { return a.novelty > b.novelty; });
        candidates.resize ((size_t) PreparedMaterial::maximumOnsets);
    }

    std::stable_sort (candidates.begin(), candidates.end(),
                      [] (const auto& a, const auto& b) { return a.position < b.position; });

    const double divisor = (double) std::max (frames - 1, 1);
    std::vector<PreparedMaterial::Onset> onsets;
    onsets.reserve (candidates.size());

    for (const auto& candidate : candidates)
        onsets.push_back ({ (double) candidate.position / divisor, candidate.peak });

    return onsets;
}

struct OverviewBin
{
    std::int64_t start, end;
};

/** Bin b covers [frames b / bins, frames (b + 1) / bins), at least one frame; with fewer frames
    than bins, neighbouring bins share frames. */
OverviewBin overviewBin (std::int64_t frames, std::int64_t bin)
{
    constexpr std::int64_t bins = PreparedMaterial::overviewBins;
    const auto start = std::clamp<std::int64_t> (frames * bin / bins, 0, frames - 1);
    const auto end = frames * (bin + 1) / bins;
    return { start, end < start + 1 ? start + 1 : std::min (frames, end) };
}

/** Normalises the decoded buffer (gain: the float gain, or 1 when it is already applied) and
    analyses it: zero crossings, onsets and overview. With at least one frame per overview bin the
    bins tile the buffer, so one walk over them does everything while each bin's frames are in
    cache. False when cancelled. */
bool analyse (PreparedMaterial& prepared, float gain, const std::function<bool()>& shouldCancel)
{
    auto& asset = *prepared.asset;
    auto& buffer = asset.buffer;
    const std::int64_t frames = buffer.getNumSamples();
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    prepared.overviewMinimum.assign ((size_t) PreparedMaterial::overviewBins, 0.0f);
    prepared.overviewMaximum.assign ((size_t) PreparedMaterial::overviewBins, 0.0f);

    ZeroCrossingScanner crossings (asset.zeroCrossings);
    OnsetDetector onsets (buffer, asset.sampleRate);

    // Normalises [start, end) and hands it to the crossing and onset scans in runs that end
    // where analysis frames end; low and high take the extremes.
    const auto normaliseAndScan = [&] (std::int64_t start, std::int64_t end, float& low, float& high)
    {
        for (auto runStart = start; runStart < end;)
        {
            const auto runEnd = std::min (end, onsets.frameEnd());
            float runLow = 1.0f, runHigh = -1.0f;
            scaleAndFindExtremes (left + runStart, right + runStart, (int) (runEnd - runStart), gain, runLow, runHigh);

            // The largest absolute sample is the larger of the highest and the negated lowest.
            if (! onsets.add (runStart, runEnd, std::max (runHigh, -runLow), shouldCancel))
                return false;

            low = std::min (low, runLow);
            high = std::max (high, runHigh);
            runStart = runEnd;
        }

        crossings.add (left + start, right + start, (int) (end - start));
        return true;
    };

    const bool binsTileTheBuffer = frames >= PreparedMaterial::overviewBins;
    float unusedLow = 1.0f, unusedHigh = -1.0f;

    if (! binsTileTheBuffer && ! normaliseAndScan (0, frames, unusedLow, unusedHigh))
        return false;

    for (std::int64_t bin = 0; bin < PreparedMaterial::overviewBins; ++bin)
    {
        if (bin % overviewPollInterval == 0 && shouldCancel())
            return false;

        const auto range = overviewBin (frames, bin);
        float low = 1.0f, high = -1.0f;

        if (binsTileTheBuffer)
        {
            if (! normaliseAndScan (range.start, range.end, low, high))
                return false;
        }
        else
        {
            scaleAndFindExtremes (left + range.start, right + range.start, (int) (range.end - range.start), 1.0f, low, high);
        }

        prepared.overviewMinimum[(size_t) bin] = std::clamp (low, -1.0f, 1.0f);
        prepared.overviewMaximum[(size_t) bin] = std::clamp (high, -1.0f, 1.0f);
    }

    prepared.onsets = selectOnsets (onsets.finish(), (int) frames);
    return true;
}
} // namespace

std::shared_ptr<PreparedMaterial> PreparedMaterial::loadFromFile (const juce::File& file,
                                                                  juce::String& error,
                                                                  const std::function<bool()>& shouldCancel)
{
    if (shouldCancel())
        return {};

    const auto name = file.getFileName();
    const auto path = file.getFullPathName();
    const ScopedDescriptor descriptor (openRegularFile (path));

    if (descriptor.fd < 0)
    {
        error = "Sample file does not exist: " + name;
        return {};
    }

    auto reader = openMaterialReader (descriptor.fd, file);

    if (reader == nullptr)
    {
        error = "Unsupported audio file format: " + name;
        return {};
    }

    const auto sampleRate = reader->sampleRate;

    if (reader->claimedFrames > maximumFrames || reader->channels < 1 || reader->channels > maximumChannels
        || ! std::isfinite (sampleRate) || ! (sampleRate > 0.0))
    {
        error = "Invalid or oversized sample: " + name;
        return {};
    }

    auto prepared = std::make_shared<PreparedMaterial>();
    prepared->asset = new domain::MaterialAsset();
    auto& asset = *prepared->asset;
    auto& buffer = asset.buffer;
    asset.sampleRate = sampleRate;

    // The buffer grows with what really decodes; the header's length only sizes the first
    // allocation, and only as far as the file's size makes it plausible.
    struct stat info {};
    const auto fileSize = ::fstat (descriptor.fd, &info) == 0 ? (std::int64_t) info.st_size : 0;
    const auto plausible = std::clamp<std::int64_t> (fileSize * 16, readBlockFrames, maximumFrames);
    auto capacity = reader->expectedFrames > 0 ? std::min (reader->expectedFrames, plausible) : plausible;
    buffer.setSize (2, (int) capacity);

    std::int64_t frames = 0;
    float peak = 0.0f;
    bool finite = true;

    for (;;)
    {
        if (shouldCancel())
            return {};

        float* left;
        float* right;
        int count;
        float spareLeft[64], spareRight[64];

        if (frames < capacity)
        {
            left = buffer.getWritePointer (0, (int) frames);
            right = buffer.getWritePointer (1, (int) frames);
            count = reader->read (left, right, (int) std::min<std::int64_t> (readBlockFrames, capacity - frames));
        }
        else
        {
            // Full: a few frames more tell whether the material goes on, before anything grows.
            left = spareLeft;
            right = spareRight;
            count = reader->read (left, right, 64);
        }

        if (count < 0)
        {
            error = "Failed to decode sample: " + name;
            return {};
        }

        if (count == 0)
            break;

        if (left == spareLeft)
        {
            if (frames + count > maximumFrames)
            {
                error = "Invalid or oversized sample: " + name;
                return {};
            }

            capacity = std::min (capacity * 2, maximumFrames);
            buffer.setSize (2, (int) capacity, true, false, false);
            left = buffer.getWritePointer (0, (int) frames);
            right = buffer.getWritePointer (1, (int) frames);
            std::copy_n (spareLeft, count, left);
            std::copy_n (spareRight, count, right);
        }

        // The peak scan runs on each block while it is still in cache.
        finite = scanDecoded (left, count, peak) && finite;
        finite = scanDecoded (right, count, peak) && finite;
        frames += count;
    }

    reader.reset();

    if (frames < 1)
    {
        error = "Invalid or oversized sample: " + name;
        return {};
    }

    if (frames < capacity)
        buffer.setSize (2, (int) frames, true, false, false);

    // A NaN or an infinity would poison the gain and every grain: the file is refused.
    if (! finite || shouldCancel())
        return {};

    float gain = 1.0f;

    if (peak > 0.0f)
    {
        gain = 1.0f / peak;

        if (! std::isfinite (gain))
        {
            if (! normaliseThroughDouble (buffer, peak, shouldCancel))
                return {};

            gain = 1.0f;
        }
    }

    if (! analyse (*prepared, gain, shouldCancel))
        return {};

    return prepared;
}

void PreparedMaterial::applyAutomaticMarkers (domain::MaterialMarkerState& markers) const
{
    auto& points = markers.points;
    points.erase (std::remove_if (points.begin(), points.end(), [] (const auto& point) { return point.automatic; }),
                  points.end());

    if (asset != nullptr && markers.threshold < 1.0f)
    {
        const double sampleRate = asset->sampleRate;
        const double divisor = (double) std::max (asset->buffer.getNumSamples() - 1, 1);
        const double tolerance = sampleRate * 0.0005 / divisor;
        const double spacing = (double) markers.minimumLengthMs * 0.001 * sampleRate / divisor;

        const auto tooClose = [&] (double position)
        {
            for (const auto suppressed : markers.suppressed)
                if (std::abs (suppressed - position) <= tolerance)
                    return true;

            for (const auto& point : points)
            {
                const double distance = std::abs (point.position - position);

                if (distance <= tolerance || spacing > distance + 1.0e-12)
                    return true;
            }

            return false;
        };

        for (const auto& onset : onsets)
        {
            if (onset.position >= 1.0 || onset.level < markers.threshold
                || (int) points.size() >= domain::MaterialMarkerSnapshot::maxMarkers
                || tooClose (onset.position))
                continue;

            points.push_back ({ onset.position, true });
        }
    }

    std::stable_sort (points.begin(), points.end(),
                      [] (const auto& a, const auto& b) { return a.position < b.position; });
}

std::size_t PreparedMaterial::memoryEstimate() const
{
    std::size_t bytes = 80;

    if (asset != nullptr)
    {
        bytes += 4 * (std::size_t) asset->buffer.getNumChannels() * (std::size_t) asset->buffer.getNumSamples();
        bytes += asset->zeroCrossings.frames.capacity() * sizeof (std::int32_t);
    }

    bytes += (overviewMinimum.capacity() + overviewMaximum.capacity()) * sizeof (float);
    bytes += onsets.capacity() * 16;
    return bytes;
}
} // namespace nalvo
