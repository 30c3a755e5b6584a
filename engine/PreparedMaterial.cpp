#include "engine/PreparedMaterial.h"

#include <algorithm>
#include <cmath>

#include <juce_audio_formats/juce_audio_formats.h>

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

std::unique_ptr<juce::AudioFormatReader> createReader (juce::AudioFormatManager& formats,
                                                       const juce::File& file,
                                                       juce::AudioFormat*& usedFormat)
{
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);

        if (! format->canHandleFile (file))
            continue;

        auto stream = std::make_unique<juce::FileInputStream> (file);

        if (! stream->openedOk())
            continue;

        // The format deletes the stream itself when it cannot read it.
        if (auto* reader = format->createReaderFor (stream.release(), true))
        {
            usedFormat = format;
            return std::unique_ptr<juce::AudioFormatReader> (reader);
        }
    }

    return {};
}

// Uncompressed readers trust the header's data size and pad with silence past the end of the
// file, so a corrupt header could claim far more frames than the file holds. Their frames have
// a fixed size, which bounds the real count by the file size. A frame of no bytes (an AIFF
// without a sample size) holds nothing; its reader would divide by zero.
std::int64_t framesTheFileCanHold (const juce::AudioFormatReader& reader,
                                   const juce::AudioFormat& format,
                                   const juce::File& file)
{
    const bool fixedFrameSize = dynamic_cast<const juce::WavAudioFormat*> (&format) != nullptr
                             || dynamic_cast<const juce::AiffAudioFormat*> (&format) != nullptr;

    if (! fixedFrameSize)
        return reader.lengthInSamples;

    const auto bytesPerFrame = (std::int64_t) reader.numChannels * (std::int64_t) reader.bitsPerSample / 8;

    if (bytesPerFrame <= 0)
        return 0;

    return std::min (reader.lengthInSamples, file.getSize() / bytesPerFrame);
}

/** Peak-normalises both channels in place; false when cancelled. */
bool normalise (juce::AudioBuffer<float>& buffer, float peak, const std::function<bool()>& shouldCancel)
{
    if (! (peak > 0.0f))
        return true;

    const int frames = buffer.getNumSamples();
    const float gain = 1.0f / peak;

    if (std::isfinite (gain))
    {
        buffer.applyGain (gain);
        return true;
    }

    // The float reciprocal of a denormal peak overflows; scale through double instead.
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

void offerCandidate (std::vector<OnsetCandidate>& candidates, OnsetCandidate offered,
                     const juce::AudioBuffer<float>& buffer, double sampleRate, std::int64_t hop)
{
    if (offered.novelty < 0.015f || offered.peak < 0.02f)
        return;

    const std::int64_t frames = buffer.getNumSamples();
    const auto* left = buffer.getReadPointer (0);
    const auto* right = buffer.getReadPointer (1);

    // Move the position back to where the hit actually starts within the frame or just before it.
    const float threshold = std::max (offered.peak * 0.08f, 0.005f);
    const auto lookBack = framesFor (sampleRate * 0.004, frames);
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

    const auto spacing = framesFor (sampleRate * 25.0 * 0.001, frames);

    if (candidates.empty() || (std::int64_t) offered.position - candidates.back().position >= spacing)
        candidates.push_back (offered);
    else if (offered.novelty > candidates.back().novelty)
        candidates.back() = offered;
}

/** Onset candidates of the normalised buffer; false when cancelled. */
bool detectOnsets (const juce::AudioBuffer<float>& buffer, double sampleRate,
                   const std::function<bool()>& shouldCancel, std::vector<OnsetCandidate>& candidates)
{
    const std::int64_t frames = buffer.getNumSamples();
    const auto hop = std::max<std::int64_t> (1, framesFor (sampleRate * 0.002, frames));
    const auto* left = buffer.getReadPointer (0);
    const auto* right = buffer.getReadPointer (1);

    float envelope = 0.0f;
    OnsetCandidate previous { -1, 0.0f, 0.0f };
    float noveltyBeforePrevious = 0.0f;

    for (std::int64_t start = 0; start < frames; start += hop)
    {
        if (shouldCancel())
            return false;

        const auto end = std::min (start + hop, frames);
        float peak = 0.0f;

        for (auto i = start; i < end; ++i)
            peak = std::max ({ peak, std::abs (left[i]), std::abs (right[i]) });

        const float novelty = std::max (peak - envelope, 0.0f);

        // The previous frame is a local novelty peak: it rose above the frame before and this
        // one does not rise above it.
        if (previous.position >= 0 && previous.novelty > noveltyBeforePrevious && previous.novelty >= novelty)
            offerCandidate (candidates, previous, buffer, sampleRate, hop);

        noveltyBeforePrevious = previous.novelty;
        previous = { (std::int32_t) start, peak, novelty };
        envelope += (peak > envelope ? 0.2f : 0.04f) * (peak - envelope);
    }

    if (previous.position >= 0 && previous.novelty > noveltyBeforePrevious)
        offerCandidate (candidates, previous, buffer, sampleRate, hop);

    return true;
}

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

/** Fills both overviews; false when cancelled. */
bool buildOverview (const juce::AudioBuffer<float>& buffer, const std::function<bool()>& shouldCancel,
                    std::vector<float>& minimum, std::vector<float>& maximum)
{
    const std::int64_t frames = buffer.getNumSamples();
    const std::int64_t bins = PreparedMaterial::overviewBins;
    const auto* left = buffer.getReadPointer (0);
    const auto* right = buffer.getReadPointer (1);

    minimum.assign ((size_t) bins, 0.0f);
    maximum.assign ((size_t) bins, 0.0f);

    for (std::int64_t bin = 0; bin < bins; ++bin)
    {
        if (bin % overviewPollInterval == 0 && shouldCancel())
            return false;

        const auto start = std::clamp<std::int64_t> (frames * bin / bins, 0, frames - 1);
        auto end = frames * (bin + 1) / bins;
        end = end < start + 1 ? start + 1 : std::min (frames, end);

        float low = 1.0f, high = -1.0f;

        for (auto i = start; i < end; ++i)
        {
            low = std::min ({ low, left[i], right[i] });
            high = std::max ({ high, left[i], right[i] });
        }

        minimum[(size_t) bin] = std::clamp (low, -1.0f, 1.0f);
        maximum[(size_t) bin] = std::clamp (high, -1.0f, 1.0f);
    }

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

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
    {
        error = "Sample file does not exist: " + name;
        return {};
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    juce::AudioFormat* format = nullptr;
    auto reader = createReader (formats, file, format);

    if (reader == nullptr)
    {
        error = "Unsupported audio file format: " + name;
        return {};
    }

    const auto claimedFrames = reader->lengthInSamples;
    const auto sourceChannels = (std::int64_t) reader->numChannels;
    const auto sampleRate = reader->sampleRate;

    // Everything is checked before the sample buffer is allocated.
    if (claimedFrames < 1 || claimedFrames > maximumFrames
        || sourceChannels < 1 || sourceChannels > maximumChannels
        || ! std::isfinite (sampleRate) || ! (sampleRate > 0.0))
    {
        error = "Invalid or oversized sample: " + name;
        return {};
    }

    const auto length = framesTheFileCanHold (*reader, *format, file);

    if (length < 1)
    {
        error = "Invalid or oversized sample: " + name;
        return {};
    }

    const int frames = (int) length;
    auto prepared = std::make_shared<PreparedMaterial>();
    prepared->asset = new domain::MaterialAsset();
    auto& asset = *prepared->asset;
    auto& buffer = asset.buffer;

    asset.sampleRate = sampleRate;
    buffer.setSize (2, frames);
    // Some readers skip sample layouts they do not know; such samples must read as silence.
    buffer.clear();

    for (int position = 0; position < frames; position += readBlockFrames)
    {
        if (shouldCancel())
            return {};

        const int count = std::min (readBlockFrames, frames - position);
        float* destinations[2] = { buffer.getWritePointer (0, position), buffer.getWritePointer (1, position) };

        if (! reader->read (destinations, 2, position, count))
        {
            error = "Failed to decode sample: " + name;
            return {};
        }
    }

    reader.reset();

    if (sourceChannels == 1)
        buffer.copyFrom (1, 0, buffer, 0, 0, frames);

    if (shouldCancel())
        return {};

    // Peak scan. A NaN or infinity is silenced here: it would poison the gain and every grain.
    float peak = 0.0f;

    for (int channel = 0; channel < 2; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);

        for (int i = 0; i < frames; ++i)
        {
            if (i % pollInterval == 0 && shouldCancel())
                return {};

            if (! std::isfinite (samples[i]))
                samples[i] = 0.0f;

            peak = std::max (peak, std::abs (samples[i]));
        }
    }

    if (! normalise (buffer, peak, shouldCancel))
        return {};

    if (shouldCancel())
        return {};

    asset.zeroCrossings = findZeroCrossings (buffer, shouldCancel);

    if (shouldCancel())
        return {};

    std::vector<OnsetCandidate> candidates;

    if (! detectOnsets (buffer, sampleRate, shouldCancel, candidates))
        return {};

    prepared->onsets = selectOnsets (std::move (candidates), frames);

    if (! buildOverview (buffer, shouldCancel, prepared->overviewMinimum, prepared->overviewMaximum))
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
