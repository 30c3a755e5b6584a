/*
 * Opens an audio file by its extension and decodes it block by block into two float channels. Each
 * reader's open parses the header, fills in the rate, channels and frame counts, and returns null
 * when that fails; its read then continues from where the last call stopped, copies mono to both
 * sides and returns 0 at the end. Every reader keeps its own copy of a Descriptor, so the caller's
 * descriptor is neither moved nor closed and must stay open as long as the reader is used. The C
 * libraries get the reader's address for their callbacks, so a reader must not move once opened.
 */
#include "engine/MaterialReaders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <FLAC/stream_decoder.h>
#include <mpg123.h>
#include <vorbis/vorbisfile.h>

#include <juce_audio_formats/juce_audio_formats.h>

namespace nalvo
{
namespace
{
/** Reads an open descriptor at a position of its own (pread), so that several readers or
    streams may share one descriptor. */
struct Descriptor
{
    // Borrowed from the caller: nothing here closes it.
    int fd = -1;
    // Taken once at opening; a file that grows later keeps its old size here.
    std::int64_t size = 0;
    std::int64_t position = 0;

    // Repeats pread until all bytes are there or the file ends, so a short count means the end or
    // an error after some data. With 1000 bytes left, a request for 4096 returns 1000 and the next
    // one 0. An error with nothing read returns -1.
    std::int64_t read (void* destination, std::int64_t bytes)
    {
        std::int64_t done = 0;

        while (done < bytes)
        {
            const auto n = ::pread (fd, static_cast<char*> (destination) + done, (size_t) (bytes - done), (off_t) position);

            // A signal arrived before any data was read, which is no error: the same read is tried
            // again.
            if (n < 0 && errno == EINTR)
                continue;

            if (n < 0)
                return done > 0 ? done : -1;

            if (n == 0)
                break;

            done += n;
            position += n;
        }

        return done;
    }

    /** lseek semantics; -1 on a bad target. */
    std::int64_t seek (std::int64_t offset, int whence)
    {
        const auto base = whence == SEEK_CUR ? position : whence == SEEK_END ? size : 0;

        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
            return -1;

        // The overflow test comes before the sum is formed. A negative offset cannot overflow
        // because base is not negative. Targets past the end are accepted, and reads there return
        // 0.
        if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
            return -1;

        position = base + offset;
        return position;
    }
};

Descriptor descriptorFor (int fd)
{
    struct stat info {};
    Descriptor d;
    d.fd = fd;
    // Without a size the file counts as empty, which leaves a WAV or AIFF with no frames.
    d.size = ::fstat (fd, &info) == 0 ? (std::int64_t) info.st_size : 0;
    return d;
}

/** The framework's readers take a stream; this one reads the caller's descriptor. */
class DescriptorStream : public juce::InputStream
{
public:
    explicit DescriptorStream (Descriptor d) : file (d) {}

    juce::int64 getTotalLength() override { return file.size; }
    bool isExhausted() override { return file.position >= file.size; }
    juce::int64 getPosition() override { return file.position; }

    // Notes the start before reading, even for a read that yields nothing; FrameworkReader::open
    // uses it to find the first sample. Errors are returned as 0 bytes.
    int read (void* destination, int bytes) override
    {
        lastReadStart = file.position;
        return bytes > 0 ? (int) std::max<std::int64_t> (0, file.read (destination, bytes)) : 0;
    }

    bool setPosition (juce::int64 position) override
    {
        // Past the end is allowed, as isExhausted and read both cope with it; only negative
        // positions are raised to 0.
        file.position = std::max<juce::int64> (0, position);
        return true;
    }

    /** Where the last read began. */
    juce::int64 lastReadStart = -1;

private:
    Descriptor file;
};

//==============================================================================
/** WAV and AIFF through the framework's readers. Their frames have a fixed size, so the real
    length is bounded by the file size; the readers themselves trust the header and pad with
    silence past the end of the file. */
class FrameworkReader : public MaterialReader
{
public:
    static std::unique_ptr<MaterialReader> open (juce::AudioFormat& format, Descriptor file)
    {
        // The reader owns the stream once created, and with true the stream is also deleted when
        // creation fails. The raw pointer is therefore valid only while the reader exists.
        auto* stream = new DescriptorStream (file);
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (stream, true));

        if (reader == nullptr)
            return {};

        auto result = std::make_unique<FrameworkReader>();
        // The header's count is unsigned; limiting it first keeps a huge value from turning
        // negative as an int.
        result->channels = (int) std::min<unsigned int> (reader->numChannels, (unsigned int) std::numeric_limits<int>::max());
        result->sampleRate = reader->sampleRate;

        // A frame of no bytes (an AIFF without a sample size) holds nothing; its reader would
        // divide by zero.
        const auto bytesPerFrame = (std::int64_t) reader->numChannels * (std::int64_t) reader->bitsPerSample / 8;

        // When this test fails, end stays 0: the reader is still returned, with its rate and
        // channel count, but delivers no frames.
        if (bytesPerFrame > 0 && reader->lengthInSamples > 0 && result->channels <= maximumChannels)
        {
            // The samples start where the reader reads the first frame; they end with the file.
            float first = 0.0f;
            float* probe[1] = { &first };
            // Forgets the reads of the header, so that only the probe below can set it. If the
            // probe reads nothing, the -1 is clamped to 0.
            stream->lastReadStart = -1;
            reader->read (probe, 1, 0, 1);
            const auto dataStart = std::clamp<std::int64_t> (stream->lastReadStart, 0, file.size);
            // The smaller of the header's length and what fits in the file. For 16-bit stereo, 4
            // bytes a frame, in a file of 400044 bytes with samples from 44 on, a header stating
            // 1000000 frames is cut to 100000.
            result->end = std::clamp<std::int64_t> (reader->lengthInSamples, 0, (file.size - dataStart) / bytesPerFrame);
        }

        result->claimedFrames = result->expectedFrames = result->end;

        // The readers copy nothing for sample sizes they do not know; such samples read as silence.
        const auto bits = reader->bitsPerSample;
        result->clearFirst = ! (bits == 8 || bits == 16 || bits == 24 || bits == 32);
        result->reader = std::move (reader);
        return result;
    }

    // Reads at most up to end, so the framework's padding with silence is not reached. The
    // position moves only after a successful read.
    int read (float* left, float* right, int maximumFrames) override
    {
        const auto count = (int) std::min<std::int64_t> (maximumFrames, end - position);

        if (count <= 0)
            return 0;

        // Must come before the read, which would otherwise leave the caller's old values in place
        // for sample sizes it skips.
        if (clearFirst)
        {
            std::fill_n (left, count, 0.0f);
            std::fill_n (right, count, 0.0f);
        }

        // A file of more than two channels gives its first two; the others are not asked for.
        float* destinations[2] = { left, right };

        if (! reader->read (destinations, channels > 1 ? 2 : 1, position, count))
            return -1;

        if (channels == 1)
            std::copy_n (left, count, right);

        position += count;
        return count;
    }

private:
    std::unique_ptr<juce::AudioFormatReader> reader;
    // Both count frames; end is the first frame not delivered.
    std::int64_t position = 0, end = 0;
    bool clearFirst = false;
};

//==============================================================================
/** FLAC through libFLAC's stream decoder, frame by frame. Samples are scaled as the framework's
    FLAC reader scales them, so a file reads the same as through it. */
class FlacReader : public MaterialReader
{
public:
    explicit FlacReader (Descriptor d) : file (d) {}

    ~FlacReader() override
    {
        // Also covers an open that fails half-way, since the decoder is stored in the reader
        // before it is initialised.
        if (decoder != nullptr)
            FLAC__stream_decoder_delete (decoder);
    }

    static std::unique_ptr<MaterialReader> open (Descriptor file)
    {
        auto result = std::make_unique<FlacReader>(file);
        result->decoder = FLAC__stream_decoder_new();

        if (result->decoder == nullptr
            || FLAC__stream_decoder_init_stream (result->decoder, readBytes, seekBytes, tellBytes, lengthBytes, atEnd,
                                                 takeFrame, takeMetadata, ignoreError, result.get())
                   != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return {};

        // The decoder calls takeMetadata from within this call, so the rate, channels and frame
        // count are set when it returns.
        FLAC__stream_decoder_process_until_end_of_metadata (result->decoder);

        if (! (result->sampleRate > 0.0))
            return {};

        return result;
    }

    // Serves frames out of pending and decodes the next FLAC frame when it is used up. With 4096
    // frames pending and reads of 1000, the fifth read takes the last 96 and then up to 904 from
    // the next frame.
    int read (float* left, float* right, int maximumFrames) override
    {
        int done = 0;

        while (done < maximumFrames)
        {
            // A total of 0 in a FLAC header means unknown; such a file is read until the decoder
            // stops.
            if (claimedFrames > 0 && delivered >= claimedFrames)
                break;

            // Both are 0 at first, so the first read starts by decoding.
            if (pendingStart == pendingCount)
            {
                // The states from END_OF_STREAM upwards are the end and the errors; none of them
                // can yield another frame.
                if (FLAC__stream_decoder_get_state (decoder) >= FLAC__STREAM_DECODER_END_OF_STREAM
                    || ! FLAC__stream_decoder_process_single (decoder))
                    break;

                // One step need not produce a frame, so the loop checks pending again instead of
                // assuming it was refilled.
                continue;
            }

            auto count = std::min (pendingCount - pendingStart, maximumFrames - done);

            // Cuts the last block where the stated length ends inside it.
            if (claimedFrames > 0)
                count = (int) std::min<std::int64_t> (count, claimedFrames - delivered);

            std::copy_n (pending.data() + pendingStart, count, left + done);
            std::copy_n (pending.data() + pendingCapacity + pendingStart, count, right + done);
            pendingStart += count;
            done += count;
            delivered += count;
        }

        return done;
    }

private:
    static FlacReader& self (void* client) { return *static_cast<FlacReader*> (client); }

    static FLAC__StreamDecoderReadStatus readBytes (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client)
    {
        // On entry bytes holds the room in the buffer; on return it must hold the number of bytes
        // stored.
        const auto n = self (client).file.read (buffer, (std::int64_t) *bytes);

        if (n < 0)
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;

        *bytes = (size_t) n;
        // Zero bytes must be reported as the end, or the decoder would keep asking for more.
        return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderSeekStatus seekBytes (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* client)
    {
        // The offset is unsigned, so it is checked against the signed range before the cast.
        return offset <= (FLAC__uint64) std::numeric_limits<std::int64_t>::max() && self (client).file.seek ((std::int64_t) offset, SEEK_SET) >= 0
                 ? FLAC__STREAM_DECODER_SEEK_STATUS_OK : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tellBytes (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client)
    {
        *offset = (FLAC__uint64) self (client).file.position;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus lengthBytes (const FLAC__StreamDecoder*, FLAC__uint64* length, void* client)
    {
        *length = (FLAC__uint64) self (client).file.size;
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool atEnd (const FLAC__StreamDecoder*, void* client)
    {
        return self (client).file.position >= self (client).file.size;
    }

    static void takeMetadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client)
    {
        // Only STREAMINFO carries the format; tags, pictures and seek tables are passed over.
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;

        auto& reader = self (client);
        const auto& info = metadata->data.stream_info;
        reader.sampleRate = info.sample_rate;
        reader.channels = (int) info.channels;
        reader.bitsPerSample = info.bits_per_sample;
        // Stays 0 when the encoder did not know the length, which turns off the limit in read.
        reader.claimedFrames = reader.expectedFrames = (std::int64_t) info.total_samples;
    }

    // Called by the decoder inside process_single. It overwrites pending, which loses nothing
    // because read decodes only when every pending frame has been handed out.
    static FLAC__StreamDecoderWriteStatus takeFrame (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                     const FLAC__int32* const buffer[], void* client)
    {
        auto& reader = self (client);
        const int count = (int) frame->header.blocksize;

        // The capacity only grows. It is also the distance from left to right in pending, so a
        // shorter frame after a long one keeps the right channel at the same place.
        if (count > reader.pendingCapacity)
        {
            reader.pendingCapacity = count;
            reader.pending.assign ((size_t) count * 2, 0.0f);
        }

        // Left-aligned to 32 bits, then scaled by 1 / (2^31 - 1).
        const unsigned shift = reader.bitsPerSample > 0 && reader.bitsPerSample < 32 ? 32u - reader.bitsPerSample : 0u;
        // As a float, 0x7fffffff rounds to 2^31. A 16-bit sample of 16384 is shifted by 16 to 2^30
        // and gives 0.5; -32768 gives exactly -1.
        constexpr float scale = 1.0f / (float) 0x7fffffff;
        // Mono uses its one channel twice; of more than two channels the first two are taken.
        const FLAC__int32* sources[2] = { buffer[0], frame->header.channels > 1 ? buffer[1] : buffer[0] };

        for (int channel = 0; channel < 2; ++channel)
        {
            auto* destination = reader.pending.data() + (size_t) channel * (size_t) reader.pendingCapacity;

            // The shift is done on the unsigned value, then cast back, so that negative samples
            // keep their sign bit without shifting a negative number.
            for (int i = 0; i < count; ++i)
                destination[i] = (float) (std::int32_t) ((std::uint32_t) sources[channel][i] << shift) * scale;
        }

        // Set last, once the samples are in place: read sees the whole new frame from its
        // beginning.
        reader.pendingStart = 0;
        reader.pendingCount = count;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // Damaged frames are skipped by the decoder, which finds the next frame itself.
    static void ignoreError (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

    Descriptor file;
    FLAC__StreamDecoder* decoder = nullptr;
    unsigned bitsPerSample = 0;
    std::vector<float> pending;   // the last decoded frame: left, then right, pendingCapacity each
    int pendingCapacity = 0, pendingStart = 0, pendingCount = 0;
    // Frames handed out so far, over all calls, compared with claimedFrames.
    std::int64_t delivered = 0;
};

//==============================================================================
class OggReader : public MaterialReader
{
public:
    explicit OggReader (Descriptor d) : file (d) {}

    ~OggReader() override
    {
        // Only a stream that opened has decoder state to release here.
        if (opened)
            ov_clear (&vorbis);
    }

    static std::unique_ptr<MaterialReader> open (Descriptor file)
    {
        auto result = std::make_unique<OggReader>(file);
        // The order is read, seek, close, tell. With no close callback, ov_clear leaves the
        // caller's descriptor open.
        const ov_callbacks callbacks { readBytes, seekBytes, nullptr, tellBytes };

        if (ov_open_callbacks (result.get(), &result->vorbis, nullptr, 0, callbacks) != 0)
            return {};

        // Set before the checks below, so that returning early still clears the stream.
        result->opened = true;
        const auto* info = ov_info (&result->vorbis, -1);

        if (info == nullptr || info->rate <= 0 || info->channels < 1)
            return {};

        result->sampleRate = (double) info->rate;
        result->channels = info->channels;
        // The total over all chained links. An error code is negative and becomes 0, so the length
        // counts as unknown and read goes on to the end of the stream.
        result->claimedFrames = result->expectedFrames = std::max<ogg_int64_t> (0, ov_pcm_total (&result->vorbis, -1));
        return result;
    }

    // Gathers packets until the request is met, since ov_read_float may return far fewer frames
    // than wanted. A short count therefore means the stream has ended or stopped decoding.
    int read (float* left, float* right, int maximumFrames) override
    {
        int done = 0;

        while (done < maximumFrames)
        {
            auto wanted = maximumFrames - done;

            // Never asks for frames past the stated length; once all are delivered, wanted is 0
            // and the loop ends.
            if (claimedFrames > 0)
                wanted = (int) std::min<std::int64_t> (wanted, claimedFrames - delivered);

            if (wanted <= 0)
                break;

            float** pcm = nullptr;
            int link = 0;
            // The library lends its own buffers through pcm, valid only until the next call, so
            // they are copied straight away.
            const auto count = ov_read_float (&vorbis, &pcm, wanted, &link);

            // A gap in the data is reported once and decoding resumes behind it, so this is not
            // the end.
            if (count == OV_HOLE)
                continue;

            // The end, or a stream damaged beyond this point: what decoded so far is the material.
            if (count <= 0)
                break;

            // Chained streams may change their channel count from link to link.
            const auto* info = ov_info (&vorbis, link);
            const int linkChannels = info != nullptr ? info->channels : 1;
            std::copy_n (pcm[0], count, left + done);
            // Mono links fill both sides from channel 0; pcm[1] exists only from two channels on.
            std::copy_n (pcm[linkChannels > 1 ? 1 : 0], count, right + done);
            done += (int) count;
            delivered += count;
        }

        return done;
    }

private:
    static OggReader& self (void* client) { return *static_cast<OggReader*> (client); }

    // Follows fread: the result counts whole items, not bytes, and an error gives 0. A size of 0
    // is answered first because the result is divided by it.
    static size_t readBytes (void* destination, size_t size, size_t count, void* client)
    {
        if (size == 0)
            return 0;

        const auto n = self (client).file.read (destination, (std::int64_t) (size * count));
        return n > 0 ? (size_t) n / size : 0;
    }

    // Follows fseek, with 0 for success, not the new position that Descriptor::seek returns.
    static int seekBytes (void* client, ogg_int64_t offset, int whence)
    {
        return self (client).file.seek (offset, whence) >= 0 ? 0 : -1;
    }

    static long tellBytes (void* client) { return (long) self (client).file.position; }

    Descriptor file;
    OggVorbis_File vorbis {};
    bool opened = false;
    std::int64_t delivered = 0;
};

//==============================================================================
/** MP3 through libmpg123: MPEG-1, 2 and 2.5 layer III (and I, II), float output, with the
    encoder delay and padding that a LAME or Info tag states removed. */
class Mp3Reader : public MaterialReader
{
public:
    explicit Mp3Reader (Descriptor d) : file (d) {}

    ~Mp3Reader() override
    {
        if (handle != nullptr)
        {
            mpg123_close (handle);
            mpg123_delete (handle);
        }
    }

    static std::unique_ptr<MaterialReader> open (Descriptor file)
    {
        // A function-local static runs the library's set-up once, even if several threads open
        // files together.
        [[maybe_unused]] static const int initialised = mpg123_init();

        auto result = std::make_unique<Mp3Reader>(file);
        // A reference to the member, so that the destructor frees the handle on each early return
        // below.
        auto*& handle = result->handle;
        handle = mpg123_new (nullptr, nullptr);

        if (handle == nullptr)
            return {};

        // Forced stereo lets read treat mono and stereo files alike, and forced float spares a
        // conversion.
        mpg123_param (handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_FORCE_STEREO, 0.0);
        // Clears the accepted formats; the loop below then admits stereo float alone, at each rate
        // the library supports.
        mpg123_format_none (handle);

        const long* rates = nullptr;
        size_t rateCount = 0;
        mpg123_rates (&rates, &rateCount);

        for (size_t i = 0; i < rateCount; ++i)
            mpg123_format (handle, rates[i], MPG123_STEREO, MPG123_ENC_FLOAT_32);

        long rate = 0;
        int outputChannels = 0, encoding = 0;
        mpg123_frameinfo frame {};

        // The order matters: the callbacks must be in place before the handle is opened, and the
        // format is known only after that. A format other than two float channels is refused
        // because read unpacks exactly that layout.
        if (mpg123_replace_reader_handle (handle, readBytes, seekBytes, nullptr) != MPG123_OK
            || mpg123_open_handle (handle, result.get()) != MPG123_OK
            || mpg123_getformat (handle, &rate, &outputChannels, &encoding) != MPG123_OK
            || outputChannels != 2 || encoding != MPG123_ENC_FLOAT_32 || rate <= 0
            || mpg123_info (handle, &frame) != MPG123_OK)
            return {};

        result->sampleRate = (double) rate;
        // Tells of the file itself, as the output has two channels even for mono.
        result->channels = frame.mode == MPG123_M_MONO ? 1 : 2;
        // Exact with a Xing or Info frame, otherwise an estimate from the file size; the
        // decoder decides the length.
        result->expectedFrames = std::max<std::int64_t> (0, (std::int64_t) mpg123_length (handle));
        return result;
    }

    // Returns the frames of the first call that yields some, so fewer than asked for does not mean
    // the end; 0 means the end and -1 an error.
    int read (float* left, float* right, int maximumFrames) override
    {
        // Two floats a frame: 1000 frames make room for 2000 floats, or 8000 bytes.
        interleaved.resize ((size_t) maximumFrames * 2);

        // A call may end on a frame boundary with nothing delivered; only the end of the stream
        // or an error stops.
        for (int attempt = 0; ! finished && attempt < 64; ++attempt)
        {
            size_t bytes = 0;
            const auto status = mpg123_read (handle, interleaved.data(), interleaved.size() * sizeof (float), &bytes);
            const int count = (int) (bytes / (2 * sizeof (float)));

            for (int i = 0; i < count; ++i)
            {
                left[i] = interleaved[(size_t) i * 2];
                right[i] = interleaved[(size_t) i * 2 + 1];
            }

            if (status == MPG123_NEW_FORMAT)
            {
                // A stream that changes its rate part-way is another stream; the material ends there.
                long rate = 0;
                int outputChannels = 0, encoding = 0;
                // If the rate is unchanged, decoding goes on with the next attempt.
                finished = mpg123_getformat (handle, &rate, &outputChannels, &encoding) != MPG123_OK || (double) rate != sampleRate;
            }
            else if (status == MPG123_DONE)
            {
                // The last call may still carry frames; they are returned below, and the next read
                // skips the loop and returns 0.
                finished = true;
            }
            else if (status != MPG123_OK)
            {
                return -1;
            }

            if (count > 0)
                return count;
        }

        // After 64 attempts without a frame or an end the stream counts as failed, which keeps a
        // damaged file from holding the caller in the loop.
        return finished ? 0 : -1;
    }

private:
    static Mp3Reader& self (void* client) { return *static_cast<Mp3Reader*> (client); }

    // Passes on the count, 0 at the end and -1 on an error.
    static ssize_t readBytes (void* client, void* destination, size_t bytes)
    {
        return (ssize_t) self (client).file.read (destination, (std::int64_t) bytes);
    }

    // Follows lseek and returns the new position, unlike the Ogg callback.
    static off_t seekBytes (void* client, off_t offset, int whence)
    {
        return (off_t) self (client).file.seek ((std::int64_t) offset, whence);
    }

    Descriptor file;
    mpg123_handle* handle = nullptr;
    std::vector<float> interleaved;
    // Stays set once the end or another rate is met, so later reads return 0 without calling the
    // decoder.
    bool finished = false;
};
} // namespace

// Chooses by the extension alone, in either letter case; the content is checked only by the chosen
// reader. Null means an unknown extension or a file its reader refused.
std::unique_ptr<MaterialReader> openMaterialReader (int fd, const juce::File& file)
{
    const auto descriptor = descriptorFor (fd);

    if (file.hasFileExtension ("wav;bwf"))
    {
        // Needed only to create the reader, so it may go out of scope here.
        juce::WavAudioFormat wav;
        return FrameworkReader::open (wav, descriptor);
    }

    if (file.hasFileExtension ("aiff;aif"))
    {
        juce::AiffAudioFormat aiff;
        return FrameworkReader::open (aiff, descriptor);
    }

    if (file.hasFileExtension ("flac"))
        return FlacReader::open (descriptor);

    if (file.hasFileExtension ("ogg"))
        return OggReader::open (descriptor);

    if (file.hasFileExtension ("mp3"))
        return Mp3Reader::open (descriptor);

    return {};
}
} // namespace nalvo
