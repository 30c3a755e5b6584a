#pragma once

#include <cstdint>
#include <memory>

#include <juce_core/juce_core.h>

namespace nalvo
{
/** A decoder over an open material file that delivers only the frames the file really holds:
    a header's length is a claim, never a promise. Worker thread only. */
class MaterialReader
{
public:
    virtual ~MaterialReader() = default;

    /** Wider frames than this are refused: no material needs them, and very wide PCM frames
        stall the framework's WAV and AIFF readers. */
    static constexpr int maximumChannels = 1024;

    int channels = 0;
    double sampleRate = 0.0;

    /** The length the header states, in frames; 0 when it states none. Frames beyond it are
        never delivered. */
    std::int64_t claimedFrames = 0;

    /** The length the decoder expects (the claim, or an estimate when there is none); sizes
        the first buffer only. */
    std::int64_t expectedFrames = 0;

    /** Decodes the next frames into left and right (a one-channel file fills both). Returns the
        frames delivered, 0 at the end of the material, or -1 when the data cannot be decoded. */
    virtual int read (float* left, float* right, int maximumFrames) = 0;
};

/** A reader for the regular file open at descriptor fd, chosen by the file's extension: WAV
    (.wav .bwf), AIFF (.aiff .aif), FLAC (.flac), Ogg Vorbis (.ogg) and MP3 (.mp3). Null when no
    format accepts the file. The descriptor stays open and owned by the caller, and must outlive
    the reader. */
std::unique_ptr<MaterialReader> openMaterialReader (int fd, const juce::File& file);
} // namespace nalvo
