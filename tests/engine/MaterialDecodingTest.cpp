/*
 * Checks PreparedMaterial::loadFromFile from the outside: the tests write or fake an audio file,
 * load it and compare the decoded buffer, zero crossings, onsets and overview with what was
 * written. Signal makers and encoders feed the parameterised format tests, while byte-level
 * builders produce headers that lie, files that are cut and files that are damaged. The error
 * string is preset to a marker before a load, so a test can tell a message from silence. A second,
 * plain implementation of the analysis serves as the yardstick for exact comparison. Each test
 * works in its own temporary folder, which is removed when the test ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/PreparedMaterial.h"

using nalvo::PreparedMaterial;

namespace
{
// Left untouched by successful and cancelled loads.
const juce::String untouched = "untouched";

// The loader polls this callback while it works and gives up once it returns true; loads that must
// run to the end pass this one.
const std::function<bool()> neverCancel = [] { return false; };

// Owns a scratch directory for the life of one test. getNonexistentChildFile picks a name that is
// not in use, so left-over folders from an aborted run do not mix with new files.
struct TempFolder
{
    TempFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("nalvo-material-test", "", false))
    {
        folder.createDirectory();
    }

    // Removes whatever the test left behind, so tests need not delete their files. By default JUCE
    // does not follow symbolic links here, which matters for the test that links to /dev/zero.
    ~TempFolder() { folder.deleteRecursively(); }

    juce::File file (const juce::String& name) const { return folder.getChildFile (name); }

    juce::File folder;
};

// Presets the error, so a result equal to the marker means the loader wrote no message. Tests that
// pass their own poll callback bypass this helper and have to preset the string themselves.
std::shared_ptr<PreparedMaterial> load (const juce::File& file, juce::String& error)
{
    error = untouched;
    return PreparedMaterial::loadFromFile (file, error, neverCancel);
}

//==============================================================================
enum class Encoding { wav16, wav24, wavFloat, aiff, flac, ogg, mp3 };

// The three WAV sample types share one extension. They are listed by name instead of falling under
// a default, so a compiler can warn when a new encoding is added without an extension.
const char* extensionFor (Encoding encoding)
{
    switch (encoding)
    {
        case Encoding::aiff: return ".aiff";
        case Encoding::flac: return ".flac";
        case Encoding::ogg:  return ".ogg";
        case Encoding::mp3:  return ".mp3";
        case Encoding::wav16:
        case Encoding::wav24:
        case Encoding::wavFloat: break;
    }

    return ".wav";
}

// Decides how strict the format tests are: lossy files get wider tolerances and skip the
// sample-by-sample comparison.
bool isLossy (Encoding encoding) { return encoding == Encoding::ogg || encoding == Encoding::mp3; }

// Returns false if the file cannot be opened, if the format refuses the settings or if writing
// fails. The quality index matters only to formats that offer quality options, so the PCM callers
// leave it at 0.
bool writeWithFormat (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& audio,
                      double sampleRate, int bits, int quality = 0)
{
    // A JUCE file output stream appends to an existing file, so an old file of the same name has
    // to go first or the new audio would land behind it.
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        return false;

    // When createWriterFor returns null it has not taken the stream, so the unique_ptr must still
    // hold it at that point. Releasing it before the null check would leak it.
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), sampleRate,
                                                                              (unsigned int) audio.getNumChannels(),
                                                                              bits, {}, quality));
    if (writer == nullptr)
        return false;

    stream.release(); // the writer owns it now
    // The writer is destroyed on return, and that is when the final sizes go into the header. The
    // file is complete only once this function has returned.
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

// Looks for a file called lame in each PATH folder and does not try to run it. MP3 tests use the
// answer to skip themselves on machines without the encoder.
bool lameIsAvailable()
{
    for (const auto& folder : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", {}), ":", {}))
        if (folder.isNotEmpty() && juce::File (folder).getChildFile ("lame").existsAsFile())
            return true;

    return false;
}

// Runs the external encoder and reports success only if it started, ended within 60 seconds with
// exit code 0 and left a file that is not empty. The options are taken by value because they are
// extended below.
bool encodeMp3 (const juce::File& wav, const juce::File& mp3, juce::StringArray options = { "--cbr", "-b", "256" })
{
    juce::ChildProcess lame;
    // The program name must be the first element and the two paths the last. The default options
    // become: lame --quiet --cbr -b 256 input.wav output.mp3.
    options.insert (0, "lame");
    options.insert (1, "--quiet");
    options.add (wav.getFullPathName());
    options.add (mp3.getFullPathName());

    if (! lame.start (options))
        return false;

    // Drains the output before waiting. A child that filled the pipe with messages would otherwise
    // block on writing while this side waits for it to end.
    lame.readAllProcessOutput();
    return lame.waitForProcessToFinish (60000) && lame.getExitCode() == 0 && mp3.getSize() > 0;
}

// Fixes one bit depth for each encoding; AIFF and FLAC are written with 24 bits, so they can share
// the tight tolerance of the 24-bit WAV in the sample comparison.
bool writeAudio (const juce::File& file, Encoding encoding, const juce::AudioBuffer<float>& audio, double sampleRate)
{
    switch (encoding)
    {
        case Encoding::wav16:    { juce::WavAudioFormat f;       return writeWithFormat (f, file, audio, sampleRate, 16); }
        case Encoding::wav24:    { juce::WavAudioFormat f;       return writeWithFormat (f, file, audio, sampleRate, 24); }
        case Encoding::wavFloat: { juce::WavAudioFormat f;       return writeWithFormat (f, file, audio, sampleRate, 32); }
        case Encoding::aiff:     { juce::AiffAudioFormat f;      return writeWithFormat (f, file, audio, sampleRate, 24); }
        case Encoding::flac:     { juce::FlacAudioFormat f;      return writeWithFormat (f, file, audio, sampleRate, 24); }
        // The last argument is an index into the format's list of quality options, not a bit rate.
        case Encoding::ogg:      { juce::OggVorbisAudioFormat f; return writeWithFormat (f, file, audio, sampleRate, 32, 8); }
        case Encoding::mp3:
        {
            // The encoder reads a WAV, so a 16-bit one is written beside the target first. For
            // material.mp3 the name becomes material.source.wav, which cannot clash with a
            // material.wav in the same folder.
            const auto wav = file.withFileExtension ("source.wav");
            juce::WavAudioFormat f;
            const bool ok = writeWithFormat (f, wav, audio, sampleRate, 16) && encodeMp3 (wav, file);
            // Runs whether or not encoding worked, so the intermediate file does not stay in the
            // folder.
            wav.deleteFile();
            return ok;
        }
    }

    return false;
}

//==============================================================================
enum class Signal { sine, clicks };

// At 44.1 kHz one cycle is exactly 100 samples. The zero-crossing check derives its expected count
// from this value.
constexpr double sineFrequency = 441.0;
constexpr double clickInterval = 0.1;   // seconds
constexpr double firstClick = 0.05;     // seconds

// The one source of click positions, used both to draw the signal and to state the expected
// onsets. The time is summed in steps and then truncated to a frame, so computing the positions
// separately elsewhere could differ by one frame.
std::vector<int> clickFrames (double sampleRate, int frames)
{
    std::vector<int> result;

    // Stops 20 ms before the end so that the last burst fits whole. With 0.6 s at 44.1 kHz there
    // are 26460 frames and the limit is 25578: clicks start near 0.05, 0.15 and so on up to 0.55
    // s, six in all, the first at frame 2205.
    for (double t = firstClick; (int) (t * sampleRate) < frames - (int) (0.02 * sampleRate); t += clickInterval)
        result.push_back ((int) (t * sampleRate));

    return result;
}

// Left at full amplitude (0.5 before normalising), right at half of it, so channel order shows.
juce::AudioBuffer<float> makeSignal (Signal signal, int channels, double sampleRate, double seconds)
{
    const int frames = (int) (seconds * sampleRate);
    juce::AudioBuffer<float> audio (channels, frames);
    audio.clear();

    if (signal == Signal::sine)
    {
        for (int i = 0; i < frames; ++i)
            audio.setSample (0, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * sineFrequency * i / sampleRate));
    }
    else
    {
        // Each click is a 2 kHz burst that starts at its loudest sample and dies within a few ms.
        const int burst = (int) (0.004 * sampleRate);

        // The first sample of a burst is 0.5 because both the exponential and the cosine are 1 at
        // n = 0. After 4 ms, five decay times, less than 1% is left, and the next click is 100 ms
        // away, so bursts do not overlap.
        for (const int start : clickFrames (sampleRate, frames))
            for (int n = 0; n < burst && start + n < frames; ++n)
                audio.setSample (0, start + n, 0.5f * (float) (std::exp (-n / (0.0008 * sampleRate))
                                                               * std::cos (2.0 * juce::MathConstants<double>::pi * 2000.0 * n / sampleRate)));
    }

    if (channels > 1)
    {
        // The right channel is derived from the finished left one, so the order matters: copy
        // first, then halve. After the loader's normalisation the right peak should be 0.5.
        audio.copyFrom (1, 0, audio, 0, 0, frames);
        audio.applyGain (1, 0, frames, 0.5f);
    }

    return audio;
}

float absolutePeak (const juce::AudioBuffer<float>& buffer, int channel)
{
    return buffer.getMagnitude (channel, 0, buffer.getNumSamples());
}

//==============================================================================
struct FormatCase
{
    Encoding encoding;
    int channels;
    double sampleRate;
};

// Builds the test's name suffix, such as wav16_mono_44100_sine. GoogleTest accepts only letters,
// digits and underscores and needs the names to be unique, so the rate is printed as an integer.
std::string formatCaseName (const FormatCase& c, Signal signal)
{
    // Indexed by the enumerator's value, so the order must stay that of Encoding. A new encoding
    // needs an entry at the same place.
    const char* names[] = { "wav16", "wav24", "wavFloat", "aiff", "flac", "ogg", "mp3" };
    return std::string (names[(int) c.encoding]) + (c.channels == 1 ? "_mono_" : "_stereo_")
         + std::to_string ((int) c.sampleRate) + (signal == Signal::sine ? "_sine" : "_clicks");
}

// The parameter is a pair of file format and signal. The sine tests levels and zero crossings, the
// clicks test onset positions.
class MaterialFormats : public ::testing::TestWithParam<std::tuple<FormatCase, Signal>> {};

// Goes from strict structure to detail: rate, channel count and length first, then levels, then
// samples, then the analysis. The ASSERT lines guard later indexing, the EXPECT lines let the rest
// of the checks go on.
TEST_P (MaterialFormats, DecodesNormalisesAndAnalyses)
{
    const auto [format, signal] = GetParam();

    if (format.encoding == Encoding::mp3 && ! lameIsAvailable())
        GTEST_SKIP() << "lame is not on PATH";

    TempFolder temp;
    const auto source = makeSignal (signal, format.channels, format.sampleRate, 0.6);
    const auto file = temp.file (juce::String ("material") + extensionFor (format.encoding));
    ASSERT_TRUE (writeAudio (file, format.encoding, source, format.sampleRate));

    juce::String error;
    const auto material = load (file, error);
    ASSERT_NE (material, nullptr) << error;
    EXPECT_EQ (error, untouched);

    const auto& asset = *material->asset;
    const auto& buffer = asset.buffer;
    const int frames = buffer.getNumSamples();
    EXPECT_EQ (asset.sampleRate, format.sampleRate);
    // The material has two channels even for a mono file, and the code below reads channel 1
    // without asking again.
    ASSERT_EQ (buffer.getNumChannels(), 2);

    // MP3 too: the encoder's delay and padding are removed as its tag states them.
    EXPECT_EQ (frames, source.getNumSamples());

    // Holds for lossy files as well, because the peak is measured on the decoded samples and not
    // on the source.
    EXPECT_NEAR (std::max (absolutePeak (buffer, 0), absolutePeak (buffer, 1)), 1.0f, 1.0e-6f);
    const float lossyTolerance = isLossy (format.encoding) ? 0.08f : 1.0e-3f;

    if (format.channels == 1)
    {
        // Exact equality on purpose: the right channel of a mono file must be the same data as the
        // left one, not a nearly equal result.
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ (buffer.getSample (0, i), buffer.getSample (1, i)) << "frame " << i;
    }
    else
    {
        EXPECT_NEAR (absolutePeak (buffer, 1), 0.5f, lossyTolerance);
    }

    if (! isLossy (format.encoding))
    {
        // The written samples scaled to a peak of 1, within the file's resolution.
        const float gain = 1.0f / absolutePeak (source, 0);
        // One 16-bit step is about 3.1e-5. The source peak is near 0.5, so normalising doubles it
        // to about 6.1e-5, which stays below 1e-4. A 24-bit step is far below 1e-5.
        const float tolerance = format.encoding == Encoding::wav16 ? 1.0e-4f : 1.0e-5f;

        // For a mono source std::min maps both output channels to source channel 0; for stereo
        // each channel is compared with its own.
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < frames; ++i)
                ASSERT_NEAR (buffer.getSample (channel, i), gain * source.getSample (std::min (channel, format.channels - 1), i), tolerance)
                    << "channel " << channel << " frame " << i;
    }

    ASSERT_EQ ((int) material->overviewMinimum.size(), PreparedMaterial::overviewBins);
    ASSERT_EQ ((int) material->overviewMaximum.size(), PreparedMaterial::overviewBins);
    const float overviewHigh = *std::max_element (material->overviewMaximum.begin(), material->overviewMaximum.end());
    const float overviewLow = *std::min_element (material->overviewMinimum.begin(), material->overviewMinimum.end());
    // The peak may be positive or negative, so the larger of the highest maximum and the negated
    // lowest minimum has to reach full scale.
    EXPECT_NEAR (std::max (overviewHigh, -overviewLow), 1.0f, 1.0e-6f);

    if (signal == Signal::sine)
    {
        // Lossy codecs add near-silent noise at the edges, which crosses zero at will.
        if (! isLossy (format.encoding))
        {
            // A sine crosses zero twice per cycle: 2 * 441 * 0.6 gives 529.2 crossings, and the
            // margin of 2 covers the edges.
            EXPECT_NEAR ((double) asset.zeroCrossings.size(), 2.0 * sineFrequency * 0.6, 2.0);
        }
    }
    else
    {
        // The onsets land on the clicks; lossy codecs smear each click a little.
        const auto clicks = clickFrames (format.sampleRate, source.getNumSamples());
        // The loop below indexes onsets by click number, so a wrong count has to end the test
        // here.
        ASSERT_EQ (material->onsets.size(), clicks.size());

        // An onset position is a fraction from 0 to 1 of the last frame index, not of the frame
        // count. The std::max mirrors the analysis, which avoids dividing by zero for a single
        // frame.
        const auto frameOf = [&] (size_t k) { return material->onsets[k].position * std::max (frames - 1, 1); };

        // Pre-echo can pull a lossy onset back by the whole 4 ms look-back.
        const double tolerance = isLossy (format.encoding) ? 0.005 * format.sampleRate : 0.5;

        // With a tolerance of 0.5 frame a lossless onset must sit on the click's own frame; the
        // half only absorbs rounding in the conversion from a fraction.
        for (size_t k = 0; k < clicks.size(); ++k)
            EXPECT_NEAR (frameOf (k), clicks[k], tolerance) << "click " << k;
    }
}

// Mono and stereo are spread over rates from 22.05 to 192 kHz without testing each combination.
// The MP3 rows stay at 32 kHz and above; the lower MP3 rates are covered by mp3Cases.
const FormatCase formatCases[] = {
    { Encoding::wav16,    1, 44100.0 },
    { Encoding::wav16,    2, 22050.0 },
    { Encoding::wav24,    2, 96000.0 },
    { Encoding::wav24,    1, 32000.0 },
    { Encoding::wavFloat, 1, 192000.0 },
    { Encoding::wavFloat, 2, 48000.0 },
    { Encoding::aiff,     2, 44100.0 },
    { Encoding::aiff,     1, 192000.0 },
    { Encoding::flac,     1, 22050.0 },
    { Encoding::flac,     2, 96000.0 },
    { Encoding::ogg,      2, 44100.0 },
    { Encoding::ogg,      1, 48000.0 },
    { Encoding::ogg,      2, 96000.0 },
    { Encoding::mp3,      2, 44100.0 },
    { Encoding::mp3,      1, 32000.0 },
    { Encoding::mp3,      2, 48000.0 },
};

// Combine crosses the sixteen formats with both signals, which gives 32 tests.
INSTANTIATE_TEST_SUITE_P (Table, MaterialFormats,
                          ::testing::Combine (::testing::ValuesIn (formatCases),
                                              ::testing::Values (Signal::sine, Signal::clicks)),
                          [] (const auto& test) { return formatCaseName (std::get<0> (test.param), std::get<1> (test.param)); });

//==============================================================================
// Hand-made WAV files for the broken and unusual cases.
void appendTag (juce::MemoryOutputStream& out, const char* tag) { out.write (tag, 4); }

// Builds a 44-byte header followed by the given data. The claimed length goes only into the data
// chunk's size field, while the RIFF size follows the real data, so a test can make the header
// promise more or less than the file holds. Tag 1 is integer PCM and tag 3 is float.
juce::MemoryBlock makeWav (int formatTag, int channels, int sampleRate, int bits,
                           juce::uint32 claimedDataBytes, const juce::MemoryBlock& data)
{
    juce::MemoryOutputStream out;
    appendTag (out, "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data chunk's header make 36.
    out.writeInt ((int) (36 + data.getSize()));
    appendTag (out, "WAVE");
    appendTag (out, "fmt ");
    out.writeInt (16);
    out.writeShort ((short) formatTag);
    out.writeShort ((short) channels);
    out.writeInt (sampleRate);
    // Multiplied before dividing, as in the next field, so that odd sample sizes work: stereo at
    // 12 bits is 24 / 8 = 3 bytes a frame. The product must fit an int; 2000 channels at 44100 Hz
    // and 24 bits give 2116800000, just below the limit.
    out.writeInt (sampleRate * channels * bits / 8);
    out.writeShort ((short) (channels * bits / 8));
    out.writeShort ((short) bits);
    appendTag (out, "data");
    out.writeInt ((int) claimedDataBytes);
    out.write (data.getData(), data.getSize());
    return out.getMemoryBlock();
}

// An AIFF with only its COMM chunk: a frame count and a sample size, no sound data chunk.
juce::MemoryBlock makeAiffHeaderOnly (int channels, int frames, int bits)
{
    juce::MemoryOutputStream out;
    appendTag (out, "FORM");
    // The form size counts the AIFF tag (4), the COMM chunk's header (8) and its body (18). AIFF
    // is big-endian, unlike the WAV builder above.
    out.writeIntBigEndian (4 + 8 + 18);
    appendTag (out, "AIFF");
    appendTag (out, "COMM");
    out.writeIntBigEndian (18);
    out.writeShortBigEndian ((short) channels);
    out.writeIntBigEndian (frames);
    out.writeShortBigEndian ((short) bits);
    // AIFF stores the sample rate as a ten-byte extended float, so it is written as raw bytes
    // instead of through an integer call.
    const juce::uint8 rate44100[10] = { 0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0 };
    out.write (rate44100, sizeof (rate44100));
    return out.getMemoryBlock();
}

// Copies the floats in the host's byte order. That matches a WAV file only on a little-endian
// machine.
juce::MemoryBlock bytesOf (const std::vector<float>& samples)
{
    return { samples.data(), samples.size() * sizeof (float) };
}

juce::MemoryBlock randomBytes (int size)
{
    juce::MemoryBlock block ((size_t) size);
    // The fixed seed makes a failure repeatable: a given size yields the same bytes on each call,
    // and a shorter block is the start of a longer one.
    juce::Random random (20240611);

    for (size_t i = 0; i < block.getSize(); ++i)
        block[i] = (char) random.nextInt (256);

    return block;
}

// Gives the bytes of a 0.2 s mono sine, 8820 frames at 44.1 kHz, as raw material for cutting and
// patching. The block stays empty if the file could not be written, as for MP3 without the
// encoder.
juce::MemoryBlock encodedSine (Encoding encoding, const TempFolder& temp)
{
    const auto file = temp.file (juce::String ("encoded") + extensionFor (encoding));
    juce::MemoryBlock block;

    if (writeAudio (file, encoding, makeSignal (Signal::sine, 1, 44100.0, 0.2), 44100.0))
        file.loadFileAsData (block);

    // Leaves the folder as it was, since only the bytes in memory are used from here on.
    file.deleteFile();
    return block;
}

// A FLAC whose stream header claims the given number of frames.
juce::MemoryBlock flacClaiming (const TempFolder& temp, juce::uint32 frames)
{
    auto block = encodedSine (Encoding::flac, temp);

    // The frame count ends at byte 25, so a block shorter than 26 bytes has no such field to
    // patch.
    if (block.getSize() < 26)
        return {};

    auto* bytes = static_cast<juce::uint8*> (block.getData());
    // FLAC keeps the total as a 36-bit number: the low half of byte 21 and then bytes 22 to 25.
    // The high half of byte 21 belongs to the sample size and has to survive, hence the mask.
    bytes[21] &= 0xf0;

    // Most significant byte first. For 1 << 27 the four bytes become 08 00 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[22 + i] = (juce::uint8) (frames >> (24 - 8 * i));

    return block;
}

// One refused path and the message it must give. The file builder and the folder flag together
// choose between no file, a folder and a file with given bytes; the folder flag wins if both are
// set.
struct BrokenCase
{
    const char* label;
    const char* fileName;           // empty: the empty path
    const char* expectedPrefix;
    // Called inside the test, so building a case costs nothing until it runs. The folder is passed
    // in because encoded contents need a place for a scratch file.
    std::function<juce::MemoryBlock (const TempFolder&)> contents;   // null: no file at all
    bool asFolder = false;
};

// Compared with the loader's message character by character, including the trailing space, with
// the file name appended. Changing the wording in the loader means changing it here.
const char* const doesNotExist = "Sample file does not exist: ";
const char* const unsupported = "Unsupported audio file format: ";
const char* const invalid = "Invalid or oversized sample: ";

std::vector<BrokenCase> brokenCases()
{
    // The rows fall into three groups: paths that are not files, contents that no reader accepts
    // for that extension, and headers that parse but describe an impossible sample. A FLAC
    // claiming 0x7fffffff frames belongs to the last group, while a later test expects one
    // claiming 2^27 to load, so the loader's limit must lie between the two.
    return {
        { "empty_path",        "",             doesNotExist, nullptr },
        { "missing_file",      "missing.wav",  doesNotExist, nullptr },
        { "folder",            "folder.wav",   doesNotExist, nullptr, true },
        { "empty_file",        "empty.wav",    unsupported,  [] (const TempFolder&) { return juce::MemoryBlock(); } },
        { "truncated_header",  "cut.wav",      unsupported,  [] (const TempFolder&)
          {
              auto wav = makeWav (1, 2, 44100, 16, 4000, juce::MemoryBlock (4000, true));
              // 22 bytes end just after the format tag: 12 bytes of RIFF header, 8 of chunk header
              // and 2 of the fmt body.
              return juce::MemoryBlock (wav.getData(), 22);
          } },
        { "text_file",         "notes.txt",    unsupported,  [] (const TempFolder&) { return juce::MemoryBlock ("not audio", 9); } },
        { "flac_named_wav",    "sound.wav",    unsupported,  [] (const TempFolder& t) { return encodedSine (Encoding::flac, t); } },
        { "wav_named_ogg",     "sound.ogg",    unsupported,  [] (const TempFolder& t) { return encodedSine (Encoding::wav16, t); } },
        { "wav_named_aiff",    "sound.aiff",   unsupported,  [] (const TempFolder& t) { return encodedSine (Encoding::wav16, t); } },
        { "random_wav",        "noise.wav",    unsupported,  [] (const TempFolder&) { return randomBytes (4096); } },
        { "random_aif",        "noise.aif",    unsupported,  [] (const TempFolder&) { return randomBytes (4096); } },
        { "random_flac",       "noise.flac",   unsupported,  [] (const TempFolder&) { return randomBytes (4096); } },
        { "random_ogg",        "noise.ogg",    unsupported,  [] (const TempFolder&) { return randomBytes (4096); } },
        { "zero_frames",       "zero.wav",     invalid,      [] (const TempFolder&) { return makeWav (1, 1, 44100, 16, 0, {}); } },
        { "huge_flac_length",  "huge.flac",    invalid,      [] (const TempFolder& t) { return flacClaiming (t, 0x7fffffffu); } },
        { "aiff_no_sample_size", "bare.aiff",  invalid,      [] (const TempFolder&) { return makeAiffHeaderOnly (2, 1000, 0); } },
        { "too_many_channels", "wide.wav",     invalid,      [] (const TempFolder&)
          { return makeWav (1, 2000, 44100, 24, 6000 * 4, juce::MemoryBlock (6000 * 4, true)); } },
    };
}

class MaterialBrokenFiles : public ::testing::TestWithParam<BrokenCase> {};

TEST_P (MaterialBrokenFiles, GiveTheirErrorAndNoMaterial)
{
    const auto& c = GetParam();
    TempFolder temp;
    // Stays a default file with an empty path when the case has no name, so the expected message
    // is then the bare prefix.
    juce::File file;

    if (juce::String (c.fileName).isNotEmpty())
    {
        file = temp.file (c.fileName);

        if (c.asFolder)
        {
            ASSERT_TRUE (file.createDirectory());
        }
        else if (c.contents != nullptr)
        {
            // An empty block has to become an existing file of zero bytes, since that case expects
            // a different message from a missing file.
            const auto contents = c.contents (temp);
            // replaceWithData deletes the file when given no bytes.
            ASSERT_TRUE (contents.isEmpty() ? file.create().wasOk()
                                            : file.replaceWithData (contents.getData(), contents.getSize()));
        }
    }

    juce::String error;
    const auto material = load (file, error);
    EXPECT_EQ (material, nullptr);
    // The message carries only the file name, not the full path, which would differ from run to
    // run.
    EXPECT_EQ (error, juce::String (c.expectedPrefix) + c.fileName);
}

INSTANTIATE_TEST_SUITE_P (Table, MaterialBrokenFiles, ::testing::ValuesIn (brokenCases()),
                          [] (const auto& test) { return std::string (test.param.label); });

//==============================================================================
TEST (MaterialDecoding, RandomBytesNamedMp3NeverCrash)
{
    TempFolder temp;
    const auto file = temp.file ("noise.mp3");

    // MP3 has no fixed header at the start of a file, and random bytes can look like a frame by
    // chance. Both outcomes are therefore allowed, but a refusal must use one of two known
    // messages and a success must have two channels.
    for (const int size : { 1, 417, 4096, 65536 })
    {
        const auto bytes = randomBytes (size);
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));

        juce::String error;
        const auto material = load (file, error);

        if (material == nullptr)
            EXPECT_TRUE (error == "Unsupported audio file format: noise.mp3" || error == "Failed to decode sample: noise.mp3") << error;
        else
            EXPECT_EQ (material->asset->buffer.getNumChannels(), 2);
    }
}

// The length in a header may exceed the data. The load must still succeed, and its length must
// come from the file.
TEST (MaterialDecoding, TruncatedWavIsReadOnlyAsFarAsTheFileGoes)
{
    TempFolder temp;
    std::vector<float> samples (1000);

    // The sine's peak is very close to 0.25, so the loader's gain is about 4; the comparison at
    // the end multiplies by that.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.25f * (float) std::sin (0.05 * (double) i);

    // The header promises 48000 frames; the file holds 1000.
    const auto wav = makeWav (3, 1, 48000, 32, 48000 * 4, bytesOf (samples));
    const auto file = temp.file ("truncated.wav");
    ASSERT_TRUE (file.replaceWithData (wav.getData(), wav.getSize()));

    juce::String error;
    const auto material = load (file, error);
    ASSERT_NE (material, nullptr) << error;

    const auto& buffer = material->asset->buffer;
    EXPECT_GE (buffer.getNumSamples(), 1000);
    // An upper bound and not an exact length: the file has 44 + 4000 bytes, so at most 4044 / 4 =
    // 1011 frames are allowed, 11 more than were written.
    EXPECT_LE ((juce::int64) buffer.getNumSamples(), file.getSize() / 4);

    for (int i = 0; i < 1000; ++i)
        ASSERT_NEAR (buffer.getSample (0, i), samples[(size_t) i] * 4.0f, 1.0e-5f) << i;
}

TEST (MaterialDecoding, TruncatedCompressedFilesDoNotCrash)
{
    TempFolder temp;

    for (const auto encoding : { Encoding::flac, Encoding::ogg })
    {
        const auto whole = encodedSine (encoding, temp);
        // Stops the test if encoding failed, because cutting an empty block would prove nothing.
        ASSERT_GT (whole.getSize(), 200u);

        // One cut falls in the middle of the stream, the other takes only the last 7 bytes and so
        // damages just the end.
        for (const auto keep : { whole.getSize() / 2, whole.getSize() - 7 })
        {
            const auto file = temp.file (juce::String ("cut") + extensionFor (encoding));
            ASSERT_TRUE (file.replaceWithData (whole.getData(), keep));

            juce::String error;
            const auto material = load (file, error);

            // Which message appears depends on how far the decoder got, so only the file name at
            // its end is checked. A partial result must still be within full scale.
            if (material == nullptr)
                EXPECT_TRUE (error.endsWith ("cut" + juce::String (extensionFor (encoding)))) << error;
            else
                EXPECT_LE (std::max (absolutePeak (material->asset->buffer, 0), absolutePeak (material->asset->buffer, 1)), 1.0f + 1.0e-6f);
        }
    }
}

TEST (MaterialDecoding, SampleLayoutsTheReaderSkipsReadAsSilence)
{
    // 12-bit PCM passes the framework's WAV header checks, but its reader copies nothing for it.
    TempFolder temp;
    // Stereo at 12 bits takes 3 bytes a frame, so the data holds 3000 frames.
    const auto wav = makeWav (1, 2, 44100, 12, 3 * 3000, juce::MemoryBlock (3 * 3000, true));
    const auto file = temp.file ("twelve.wav");
    juce::MemoryBlock data (wav);
    // Fills everything behind the 44-byte header with non-zero bytes. If the data were zero, a
    // silent result would not show that the samples had been skipped.
    std::memset (static_cast<char*> (data.getData()) + 44, 0x5a, data.getSize() - 44);
    ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));

    juce::String error;
    const auto material = load (file, error);
    ASSERT_NE (material, nullptr) << error;

    const auto& buffer = material->asset->buffer;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            ASSERT_EQ (buffer.getSample (channel, i), 0.0f) << "channel " << channel << " frame " << i;
}

// A NaN or an infinity anywhere refuses the file: no material, and the error is left for the
// caller to report as invalid sample data.
TEST (MaterialDecoding, NonFiniteSamplesRefuseTheFile)
{
    // Each case puts one bad value at a given frame and channel. They cover both channels, the
    // first and last frame and a place far into the file, so a check that looks only at the start
    // or at one channel fails.
    struct Case { const char* label; int frame; int channel; float value; };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        { "nan_first_frame",        0,      0, nan },
        { "inf_in_a_later_block",   70000,  1, inf },
        { "minus_inf_last_frame",   99999,  0, -inf },
        { "nan_right_channel",      123,    1, -nan },
    };

    TempFolder temp;

    for (const auto& c : cases)
    {
        std::vector<float> samples (2 * 100000);

        // Two neighbouring values form one stereo frame, so i / 2 gives both channels the same
        // sample.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * (float) std::sin (0.01 * (double) (i / 2));

        // Interleaved position: frame 70000 in channel 1 is element 140001.
        samples[(size_t) (2 * c.frame + c.channel)] = c.value;

        const auto wav = makeWav (3, 2, 44100, 32, (juce::uint32) (samples.size() * 4), bytesOf (samples));
        const auto file = temp.file ("nonfinite.wav");
        ASSERT_TRUE (file.replaceWithData (wav.getData(), wav.getSize()));

        juce::String error;
        // No material together with an untouched error is also what a cancelled load returns. A
        // caller has to use its own knowledge of the cancellation to tell the two apart.
        EXPECT_EQ (load (file, error), nullptr) << c.label;
        EXPECT_EQ (error, untouched) << c.label;
    }
}

TEST (MaterialDecoding, DenormalPeakIsStillNormalisedToOne)
{
    // 1 / 1e-40 overflows a float, so the gain goes through double.
    TempFolder temp;
    std::vector<float> samples (2000);

    // Runs of 50 samples alternate between the full and the half value. Sample 0 lies in a
    // positive run and sample 60 in a negative one, which is why those two are read below.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i / 50) % 2 == 0 ? 1.0e-40f : -0.5e-40f;

    const auto wav = makeWav (3, 1, 44100, 32, (juce::uint32) (samples.size() * 4), bytesOf (samples));
    const auto file = temp.file ("tiny.wav");
    ASSERT_TRUE (file.replaceWithData (wav.getData(), wav.getSize()));

    juce::String error;
    const auto material = load (file, error);
    ASSERT_NE (material, nullptr) << error;

    const auto& buffer = material->asset->buffer;
    // Numbers this small have fewer significant bits, hence the loose tolerance. The test would
    // also fail if the loader ran with denormals flushed to zero, since the peak would then be 0
    // and no gain would be applied.
    EXPECT_NEAR (buffer.getSample (0, 0), 1.0f, 1.0e-3f);
    EXPECT_NEAR (buffer.getSample (1, 60), -0.5f, 1.0e-3f);
}

// A peak of zero must skip the normalisation, because dividing by it would fill the buffer with
// NaN. Silence has no onsets and no sign changes, yet the overview still needs its full number of
// bins.
TEST (MaterialDecoding, SilentFileLoadsUnchangedWithoutOnsets)
{
    TempFolder temp;
    juce::AudioBuffer<float> silence (2, 30000);
    silence.clear();
    const auto file = temp.file ("silence.wav");
    juce::WavAudioFormat wav;
    ASSERT_TRUE (writeWithFormat (wav, file, silence, 44100.0, 16));

    juce::String error;
    const auto material = load (file, error);
    ASSERT_NE (material, nullptr) << error;

    EXPECT_EQ (absolutePeak (material->asset->buffer, 0), 0.0f);
    EXPECT_EQ (absolutePeak (material->asset->buffer, 1), 0.0f);
    EXPECT_TRUE (material->onsets.empty());
    EXPECT_TRUE (material->asset->zeroCrossings.empty());

    for (int b = 0; b < PreparedMaterial::overviewBins; ++b)
    {
        ASSERT_EQ (material->overviewMinimum[(size_t) b], 0.0f);
        ASSERT_EQ (material->overviewMaximum[(size_t) b], 0.0f);
    }
}

//==============================================================================
// Analysis, on float WAVs so that the samples are exactly what the test wrote.
std::shared_ptr<PreparedMaterial> loadSamples (const TempFolder& temp, const std::vector<float>& left,
                                               const std::vector<float>& right, double sampleRate)
{
    // The length is taken from the left channel, so both vectors must have the same size.
    juce::AudioBuffer<float> audio (2, (int) left.size());

    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        audio.setSample (0, i, left[(size_t) i]);
        audio.setSample (1, i, right[(size_t) i]);
    }

    const auto file = temp.file ("analysis.wav");
    juce::WavAudioFormat wav;

    // A failed write gives null, just as a failed load does; the callers assert on the pointer
    // before they use it.
    if (! writeWithFormat (wav, file, audio, sampleRate, 32))
        return {};

    juce::String error;
    return load (file, error);
}

// Adds to what is already there and stops at the end of the vector. The first sample has the full
// amplitude, so the hit's onset is exactly at start; at 48 kHz it lasts 144 samples with a decay
// constant of 24.
void addHit (std::vector<float>& samples, int start, float amplitude, double sampleRate)
{
    for (int n = 0; n < (int) (0.003 * sampleRate) && start + n < (int) samples.size(); ++n)
        samples[(size_t) (start + n)] += amplitude * (float) std::exp (-n / (0.0005 * sampleRate)) * (n % 2 == 0 ? 1.0f : -1.0f);
}

TEST (MaterialAnalysis, FileShorterThanOneHopHasOneOnset)
{
    TempFolder temp;
    const std::vector<float> left (50, 0.3f), right (50, 0.1f);   // 88 frames make one hop at 44.1 kHz
    const auto material = loadSamples (temp, left, right, 44100.0);
    ASSERT_NE (material, nullptr);

    // There is just one hop and it has no successor to be compared with, so the onset has to come
    // from the check made after the hop loop.
    ASSERT_EQ (material->onsets.size(), 1u);
    EXPECT_EQ (material->onsets[0].position, 0.0);
    EXPECT_NEAR (material->onsets[0].level, 1.0f, 1.0e-6f);
}

// Onsets closer than 25 ms merge, and the stronger one survives with its own position. The hits
// lie in different channels, which shows that detection looks at both.
TEST (MaterialAnalysis, TwoHitsTenMillisecondsApartGiveTheStrongerOne)
{
    TempFolder temp;
    constexpr double rate = 48000.0;
    std::vector<float> left (24000, 0.0f), right (24000, 0.0f);
    // 480 frames are 10 ms at 48 kHz, well within the 1200 frames of the 25 ms gap.
    const int first = 4801, second = first + 480;
    addHit (left, first, 0.3f, rate);
    addHit (right, second, 0.9f, rate);

    const auto material = loadSamples (temp, left, right, rate);
    ASSERT_NE (material, nullptr);

    ASSERT_EQ (material->onsets.size(), 1u);
    // The later, louder hit is at frame 5281, divided by the last index 23999. Its peak of 0.9 is
    // the largest in the file, so its level becomes 1.
    EXPECT_DOUBLE_EQ (material->onsets[0].position, second / double (left.size() - 1));
    EXPECT_NEAR (material->onsets[0].level, 1.0f, 1.0e-6f);
}

TEST (MaterialAnalysis, HitOnTheLastSampleHasPositionOne)
{
    TempFolder temp;
    std::vector<float> left (10000, 0.0f), right (10000, 0.0f);
    // One sample in the last hop. Its position is 9999 / 9999, exactly 1, so code that turns a
    // position into a frame must multiply by the last index and not by the length.
    left.back() = 0.7f;

    const auto material = loadSamples (temp, left, right, 44100.0);
    ASSERT_NE (material, nullptr);

    ASSERT_EQ (material->onsets.size(), 1u);
    EXPECT_EQ (material->onsets[0].position, 1.0);
}

TEST (MaterialAnalysis, MoreThan512CandidatesKeepTheStrongest512InOrder)
{
    TempFolder temp;
    constexpr double rate = 22050.0;
    constexpr int hits = 600;
    // 0.03 * 22050 truncates to 661 frames, more than the 551 of the 25 ms gap, so neighbouring
    // hits do not merge and all 600 remain candidates.
    const int interval = (int) (0.03 * rate);
    std::vector<float> left ((size_t) (hits * interval + interval), 0.0f), right (left.size(), 0.0f);

    // Loud and soft hits alternate; every loud one is more novel than any soft one.
    for (int k = 0; k < hits; ++k)
        addHit (left, 100 + k * interval, k % 2 == 0 ? 1.0f : 0.3f, rate);

    const auto material = loadSamples (temp, left, right, rate);
    ASSERT_NE (material, nullptr);

    const auto& onsets = material->onsets;
    ASSERT_EQ ((int) onsets.size(), PreparedMaterial::maximumOnsets);
    // The selection goes by strength but the result must be in time order again.
    EXPECT_TRUE (std::is_sorted (onsets.begin(), onsets.end(),
                                 [] (const auto& a, const auto& b) { return a.position < b.position; }));
    // All 300 loud hits must survive, which leaves 212 places for soft ones and drops the other
    // 88.
    EXPECT_EQ (std::count_if (onsets.begin(), onsets.end(), [] (const auto& o) { return o.level > 0.99f; }), hits / 2);
}

TEST (MaterialAnalysis, OverviewBinsHoldTheirSamplesOfBothChannels)
{
    TempFolder temp;

    // Fewer frames than bins: each bin shows one sample, neighbouring bins share it.
    {
        std::vector<float> left (1000), right (1000);

        for (size_t i = 0; i < left.size(); ++i)
        {
            left[i] = (float) i / 1000.0f;
            right[i] = -0.5f * (float) i / 1000.0f;
        }

        const auto material = loadSamples (temp, left, right, 44100.0);
        ASSERT_NE (material, nullptr);
        const float gain = 1.0f / 0.999f;

        // A bin's frame is 1000 * b / 65536, rounded down: bins 0 and 65 show frame 0, bin 66 is
        // the first to show frame 1, bin 32768 shows frame 500 and bin 65535 the last one, 999.
        for (const int b : { 0, 1, 65, 66, 32768, 65535 })
        {
            const auto frame = (size_t) (1000LL * b / 65536);
            // The left channel is zero or positive and the right one zero or negative, so the
            // maximum comes from the left and the minimum from the right.
            EXPECT_NEAR (material->overviewMaximum[(size_t) b], left[frame] * gain, 1.0e-6f) << b;
            EXPECT_NEAR (material->overviewMinimum[(size_t) b], right[frame] * gain, 1.0e-6f) << b;
        }
    }

    // Three frames per bin: the extremes of the bin's frames over both channels.
    {
        std::vector<float> left (3 * 65536, 0.0f), right (3 * 65536, 0.0f);
        // The peak is exactly 1, so the gain is 1 and the values can be compared exactly. Bin 100
        // holds frames 300 to 302, and bin 101 starts at frame 303. Bins 99 and 101 show that
        // nothing leaks over a bin's edge.
        left[3 * 100 + 2] = 1.0f;
        right[3 * 100 + 1] = -0.25f;
        left[3 * 101] = 0.1f;

        const auto material = loadSamples (temp, left, right, 44100.0);
        ASSERT_NE (material, nullptr);
        EXPECT_EQ (material->overviewMaximum[100], 1.0f);
        EXPECT_EQ (material->overviewMinimum[100], -0.25f);
        EXPECT_EQ (material->overviewMaximum[101], 0.1f);
        EXPECT_EQ (material->overviewMinimum[101], 0.0f);
        EXPECT_EQ (material->overviewMaximum[99], 0.0f);
    }
}

//==============================================================================
TEST (MaterialCancellation, EveryPollStopsTheLoadAtOnce)
{
    // Long enough for two decode blocks, several peak-scan and crossing polls and many frames.
    TempFolder temp;
    const auto file = temp.file ("cancel.wav");
    juce::WavAudioFormat wav;
    ASSERT_TRUE (writeWithFormat (wav, file, makeSignal (Signal::clicks, 2, 22050.0, 3.5), 22050.0, 16));

    // A first load that runs to the end counts the polls, and the loop then cancels at each of
    // them in turn. This relies on the loader polling equally often for the same file.
    int polls = 0;
    juce::String error = untouched;
    ASSERT_NE (PreparedMaterial::loadFromFile (file, error, [&] { ++polls; return false; }), nullptr);
    // Guards the test itself: with few polls the loop below would say little about how quickly a
    // load can be stopped.
    ASSERT_GT (polls, 1000);

    for (int cancelAt = 1; cancelAt <= polls; ++cancelAt)
    {
        int calls = 0;
        error = untouched;
        // Once it has returned true the callback stays true, as a real cancel flag would.
        const auto material = PreparedMaterial::loadFromFile (file, error, [&] { return ++calls >= cancelAt; });

        ASSERT_EQ (material, nullptr) << "cancelled at poll " << cancelAt;
        ASSERT_EQ (error, untouched) << "cancelled at poll " << cancelAt;
        // One further poll after the cancelling one is accepted, for instance from an outer loop
        // that asks again, but no more.
        ASSERT_LE (calls, cancelAt + 1) << "kept working after poll " << cancelAt;
    }
}

// Damaged files of every format, the header bytes more often than the rest: each gives an error or
// a finite material within full scale, never a crash or an overrun.
TEST (MaterialDecoding, FlippedBytesGiveAnErrorOrAFiniteMaterial)
{
    TempFolder temp;
    // The fixed seed makes the same damage come back on each run, so a failing variant can be
    // found again.
    juce::Random random (5);
    int loaded = 0, refused = 0;
    for (const auto encoding : { Encoding::wav16, Encoding::wav24, Encoding::wavFloat, Encoding::aiff, Encoding::flac, Encoding::ogg, Encoding::mp3 })
    {
        const auto whole = encodedSine (encoding, temp);
        for (int n = 0; n < 150; ++n)
        {
            juce::MemoryBlock bytes (whole);
            auto* data = (juce::uint8*) bytes.getData();
            const int flips = 1 + random.nextInt (24);
            for (int k = 0; k < flips; ++k)
            {
                // Even rounds damage only the first 96 bytes, odd rounds any place in the file.
                // Headers are small, so an even spread over the file would seldom hit them.
                const int at = random.nextInt (n % 2 == 0 ? std::min ((int) bytes.getSize(), 96) : (int) bytes.getSize());
                // One byte in four becomes 0xFF, which gives sizes and counts their largest values
                // more often than chance would.
                data[at] = random.nextInt (4) == 0 ? 0xFF : (juce::uint8) random.nextInt (256);
            }
            const auto file = temp.file (juce::String ("m") + extensionFor (encoding));
            ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
            juce::String error;
            const auto material = load (file, error);
            if (material == nullptr)
            {
                // Non-finite samples leave the error to the caller.
                ++refused;
                EXPECT_TRUE (error.endsWith (file.getFileName()) || error == untouched) << error;
            }
            else
            {
                ++loaded;
                const auto& b = material->asset->buffer;
                // The bound is slightly above 1 because multiplying by a rounded gain can pass
                // full scale by a tiny amount.
                for (int ch = 0; ch < b.getNumChannels(); ++ch)
                    for (int i = 0; i < b.getNumSamples(); ++i)
                        ASSERT_TRUE (std::isfinite (b.getSample (ch, i)) && std::abs (b.getSample (ch, i)) <= 1.0001f) << error;
            }
        }
    }
    // Both outcomes must occur, or the damage was too strong or too weak to exercise both paths.
    EXPECT_GT (loaded, 0);
    EXPECT_GT (refused, 0);
}

//==============================================================================
// Paths that are not regular files are refused at once: opening a FIFO or reading a device
// would block the load for good.
TEST (MaterialDecoding, OnlyRegularFilesAreOpened)
{
    TempFolder temp;
    const auto fifo = temp.file ("pipe.wav");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto device = temp.file ("zero.mp3");
    // The link has an ordinary sample name but leads to an endless device, so a check by name or
    // extension alone would let it through.
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (device, true));
    const auto folder = temp.file ("folder.flac");
    ASSERT_TRUE (folder.createDirectory());

    for (const auto& file : { fifo, device, folder })
    {
        // Runs the load on another thread so that a blocked one can be noticed by a timeout
        // instead of hanging the whole run.
        auto result = std::async (std::launch::async, [file]
        {
            juce::String error;
            const bool loaded = load (file, error) != nullptr;
            return std::make_pair (loaded, error);
        });

        if (result.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
        {
            ADD_FAILURE() << file.getFileName() << ": the load blocks";

            // A reader blocked in opening the FIFO is released by a writer that opens and closes it.
            const int writer = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);

            if (writer >= 0)
                ::close (writer);

            // A future from std::async waits in its destructor for the task to end. Leaving the
            // loop with a load that still blocks would hang there for good, so the process is
            // aborted.
            if (result.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
                std::abort();
        }

        const auto [loaded, error] = result.get();
        EXPECT_FALSE (loaded) << file.getFileName();
        EXPECT_EQ (error, "Sample file does not exist: " + file.getFileName());
    }
}

//==============================================================================
// A header's length is a claim: the material is what the file really holds, and the load never
// allocates for a length that is not there.
std::size_t heapInUse()
{
    // glibc counts blocks it maps directly apart from those in its arenas. Large sample buffers
    // are usually of the first kind, so both numbers are needed.
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Takes the block by value and returns the patched copy, so calls can be nested and the original
// stays usable for other cases. The offset plus the number of bytes must lie within the block.
juce::MemoryBlock withBytes (juce::MemoryBlock block, size_t offset, std::initializer_list<juce::uint8> bytes)
{
    auto* data = static_cast<juce::uint8*> (block.getData());

    for (const auto b : bytes)
        data[offset++] = b;

    return block;
}

// Returns 0 both when the tag is missing and when it stands at the very start, so callers looking
// for an inner chunk check for more than 0. The string is built with its length, so zero bytes do
// not end the search.
size_t offsetOf (const juce::MemoryBlock& block, const char* tag, bool last = false)
{
    std::string bytes (static_cast<const char*> (block.getData()), block.getSize());
    const auto at = last ? bytes.rfind (tag) : bytes.find (tag);
    return at == std::string::npos ? 0 : at;
}

// An Ogg page's checksum: CRC-32 with polynomial 0x04c11db7, no reflection, over the page with
// its checksum field zeroed.
juce::MemoryBlock withOggGranule (juce::MemoryBlock block, size_t page, juce::uint64 granule)
{
    // Rewrites the page's end position, little-endian at offset 6, and then the checksum. Without
    // a matching checksum the Ogg library drops the page, and the false length would not be seen
    // at all.
    auto* data = static_cast<juce::uint8*> (block.getData());

    for (int i = 0; i < 8; ++i)
        data[page + 6 + (size_t) i] = (juce::uint8) (granule >> (8 * i));

    const size_t segments = data[page + 26];
    // A page is 27 fixed bytes, a table with one length byte per segment and then the segments
    // themselves; the checksum covers all three.
    size_t length = 27 + segments;

    for (size_t i = 0; i < segments; ++i)
        length += data[page + 27 + i];

    // The field has to be zero while the sum runs, so this must come before the loop.
    std::fill_n (data + page + 22, 4, (juce::uint8) 0);
    juce::uint32 crc = 0;

    for (size_t i = 0; i < length; ++i)
    {
        crc ^= (juce::uint32) data[page + i] << 24;

        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }

    for (int i = 0; i < 4; ++i)
        data[page + 22 + (size_t) i] = (juce::uint8) (crc >> (8 * i));

    return block;
}

TEST (MaterialDecoding, HeaderLengthsAreClaimsNotPromises)
{
    TempFolder temp;
    const double rate = 44100.0;
    const auto sine = makeSignal (Signal::sine, 1, rate, 0.2);
    const int real = sine.getNumSamples();

    struct Case
    {
        const char* label;
        const char* fileName;
        juce::MemoryBlock contents;
        int minimumFrames, maximumFrames;
    };

    const auto wav = encodedSine (Encoding::wav16, temp);
    const auto aiff = encodedSine (Encoding::aiff, temp);
    const auto ogg = encodedSine (Encoding::ogg, temp);
    const auto ssnd = offsetOf (aiff, "SSND"), comm = offsetOf (aiff, "COMM");

    // Ten seconds, silent but for a burst at the very end: a FLAC of a few kilobytes that does not
    // state its length, so the buffer has to grow several times while it decodes.
    const int longFrames = (int) (10.0 * rate);
    juce::AudioBuffer<float> quiet (1, longFrames);
    quiet.clear();

    // One sample is 0.5 and the other 99 are 0.1, so after normalising the burst holds a single
    // 1.0 and the rest near 0.2.
    for (int i = longFrames - 100; i < longFrames; ++i)
        quiet.setSample (0, i, i == longFrames - 50 ? 0.5f : 0.1f);

    juce::MemoryBlock unstated;
    {
        const auto flacFile = temp.file ("quiet.flac");
        juce::FlacAudioFormat flacFormat;
        ASSERT_TRUE (writeWithFormat (flacFormat, flacFile, quiet, rate, 16));
        ASSERT_TRUE (flacFile.loadFileAsData (unstated));
        // Fewer file bytes than a sixteenth of the frame count, so a first buffer sized after the
        // file would be far too small and growing it is really tested.
        ASSERT_LT (unstated.getSize() * 16, (size_t) longFrames);
        // A total of zero means unknown in FLAC. The high half of byte 21 is kept because it
        // belongs to the sample size.
        unstated = withBytes (withBytes (unstated, 21, { (juce::uint8) (static_cast<const juce::uint8*> (unstated.getData())[21] & 0xf0) }),
                              22, { 0, 0, 0, 0 });
    }
    // A missing chunk would give offset 0, and the patches below would then overwrite the wrong
    // bytes.
    ASSERT_GT (ssnd, 0u);
    ASSERT_GT (comm, 0u);

    // Each row states the range of frames that may come out. The size fields sit 4 bytes after a
    // chunk's tag, and the AIFF frame count 10 bytes after COMM, behind the size and the channel
    // count. The Ogg row has slack because its last page no longer tells the decoder where to trim
    // the final block.
    const Case cases[] = {
        // Written to a pipe: the writer could not go back to fill in the sizes (AIFF sizes are signed).
        { "wav_from_a_pipe", "pipe.wav", withBytes (withBytes (wav, 4, { 0xff, 0xff, 0xff, 0xff }), offsetOf (wav, "data") + 4, { 0xff, 0xff, 0xff, 0xff }), real, real },
        { "aiff_from_a_pipe", "pipe.aiff",
          withBytes (withBytes (withBytes (aiff, 4, { 0x7f, 0xff, 0xff, 0xff }), comm + 10, { 0x7f, 0xff, 0xff, 0xff }), ssnd + 4, { 0x7f, 0xff, 0xff, 0xff }),
          real, real },
        { "wav_claiming_2_gb", "claim.wav", makeWav (1, 1, 44100, 8, 0x80000000u, juce::MemoryBlock (8, true)), 8, 8 },
        // 2^27 frames: a gigabyte of samples for a few kilobytes of file.
        { "flac_claiming_2_27_frames", "claim.flac", flacClaiming (temp, 1u << 27), real, real },
        { "ogg_claiming_2_27_frames", "claim.ogg", withOggGranule (ogg, offsetOf (ogg, "OggS", true), juce::uint64 (1) << 27), real, real + 2048 },
        { "flac_stating_no_length", "unstated.flac", unstated, longFrames, longFrames },
    };

    for (const auto& c : cases)
    {
        const auto file = temp.file (c.fileName);
        ASSERT_TRUE (file.replaceWithData (c.contents.getData(), c.contents.getSize()));

        const auto before = heapInUse();
        // Starts at the initial value, so the unsigned difference below cannot wrap even if the
        // heap shrinks. The peak is only sampled when the loader polls; a block taken and freed
        // between two polls is not seen.
        std::size_t most = before;
        juce::String error = untouched;
        const auto material = PreparedMaterial::loadFromFile (file, error, [&] { most = std::max (most, heapInUse()); return false; });

        ASSERT_NE (material, nullptr) << c.label << ": " << error;
        EXPECT_GE (material->asset->buffer.getNumSamples(), c.minimumFrames) << c.label;
        EXPECT_LE (material->asset->buffer.getNumSamples(), c.maximumFrames) << c.label;
        // The longest real material here needs about 3.5 MB for two float channels, while 2^27
        // frames would take 1 GB, so 64 MB separates the two clearly.
        EXPECT_LT (most - before, std::size_t (64) << 20) << c.label << ": heap grew by " << (most - before) << " bytes";

        if (juce::String (c.fileName) == "unstated.flac" && material->asset->buffer.getNumSamples() == longFrames)
        {
            const auto& buffer = material->asset->buffer;
            // Checks that growing the buffer kept what was already decoded: the burst is in place
            // and the long stretch before it is still exactly zero. Channel 1 shows that the mono
            // signal was copied.
            EXPECT_EQ (buffer.getSample (0, longFrames - 50), 1.0f);
            EXPECT_NEAR (buffer.getSample (1, longFrames - 1), 0.2f, 1.0e-4f);
            EXPECT_EQ (buffer.getMagnitude (0, 0, longFrames - 100), 0.0f);
        }
    }
}

//==============================================================================
// MP3 of every MPEG version, CBR and VBR, with and without the encoder's Xing/Info tag (lame -t
// leaves it out). With the tag the length is exact: encoder delay and padding removed. Without
// it nothing states them, so the material keeps them, but it is never cut short.
struct Mp3Case
{
    double sampleRate;
    int channels;
    bool variable;
    bool tagged;
};

class MaterialMp3 : public ::testing::TestWithParam<Mp3Case> {};

// Two partials under a slow swell: inside every rate's band, and enough change for VBR to vary.
juce::AudioBuffer<float> mp3Source (double rate, int channels)
{
    const int frames = (int) (1.5 * rate);
    juce::AudioBuffer<float> audio (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
        {
            const double t = i / rate;
            // The swell reaches at most 0.45 and the two partials at most 1.5, so the peak stays
            // below 0.675 and the 16-bit source does not clip. The right channel's first partial
            // is 330 Hz instead of 220, so swapped channels are noticed.
            audio.setSample (ch, i, (float) ((0.25 + 0.2 * std::sin (2.0 * t)) * (std::sin (juce::MathConstants<double>::twoPi * (220.0 + 110.0 * ch) * t)
                                                                           + 0.5 * std::sin (juce::MathConstants<double>::twoPi * 660.0 * t))));
        }

    return audio;
}

/** Correlation and RMS error of decoded against source (both peak-normalised) at a lag. */
std::pair<double, double> compareAtLag (const juce::AudioBuffer<float>& decoded, const juce::AudioBuffer<float>& source, int channel, int lag)
{
    // Uses the peak over all channels, as the loader does, so both signals are on the same scale.
    const float gain = 1.0f / source.getMagnitude (0, source.getNumSamples());
    double product = 0.0, decodedEnergy = 0.0, sourceEnergy = 0.0, error = 0.0;
    // Compares only the part where both overlap. If the lag lies beyond the decoded end the count
    // is zero or negative, the loop is skipped and both results are 0.
    const int frames = std::min (source.getNumSamples(), decoded.getNumSamples() - lag);

    for (int i = 0; i < frames; ++i)
    {
        const double d = decoded.getSample (channel, i + lag);
        const double s = gain * source.getSample (std::min (channel, source.getNumChannels() - 1), i);
        product += d * s;
        decodedEnergy += d * d;
        sourceEnergy += s * s;
        error += (d - s) * (d - s);
    }

    // Correlation ignores a difference in level, so the RMS error is returned with it to catch a
    // wrong gain. The tiny constant and the std::max keep silent or empty input from dividing by
    // zero.
    return { product / std::sqrt (decodedEnergy * sourceEnergy + 1.0e-30), std::sqrt (error / std::max (frames, 1)) };
}

TEST_P (MaterialMp3, DecodesTheWholeFileWithoutTheEncoderGap)
{
    const auto c = GetParam();

    if (! lameIsAvailable())
        GTEST_SKIP() << "lame is not on PATH: MP3 decoding is not tested";

    TempFolder temp;
    const auto source = mp3Source (c.sampleRate, c.channels);
    const auto wav = temp.file ("source.wav");
    const auto mp3 = temp.file ("material.mp3");
    juce::WavAudioFormat wavFormat;
    ASSERT_TRUE (writeWithFormat (wavFormat, wav, source, c.sampleRate, 16));

    // The encoder takes the rate in kHz, so 44100 becomes 44.1. Stating it stops the encoder from
    // choosing a lower output rate of its own for a low bit rate.
    juce::StringArray options { "--resample", juce::String (c.sampleRate / 1000.0) };
    options.addArray (c.variable ? juce::StringArray { "-V", "4" } : juce::StringArray { "--cbr", "-b", "64" });

    if (! c.tagged)
        options.add ("-t");

    ASSERT_TRUE (encodeMp3 (wav, mp3, options));

    juce::String error;
    const auto material = load (mp3, error);
    ASSERT_NE (material, nullptr) << error;
    EXPECT_EQ (error, untouched);

    const auto& buffer = material->asset->buffer;
    EXPECT_EQ (material->asset->sampleRate, c.sampleRate);
    const int frames = buffer.getNumSamples();
    const int sourceFrames = source.getNumSamples();
    int lag = 0;

    if (c.tagged)
    {
        EXPECT_EQ (frames, sourceFrames);
    }
    else
    {
        // The encoder's delay plus the decoder's, and padding up to two frames of 1152 samples.
        EXPECT_GE (frames, sourceFrames + 576);
        // The upper limit allows 1105 + 2304 = 3409 frames beyond the source.
        EXPECT_LE (frames, sourceFrames + 1105 + 2 * 1152);

        double best = -1.0;

        // Tries each lag in turn on the left channel and keeps the best. The second condition
        // ensures that at least about half of the source is still compared, so a short overlap
        // cannot win by luck.
        for (int candidate = 0; candidate <= 2400 && candidate < frames - sourceFrames / 2; ++candidate)
        {
            if (const auto correlation = compareAtLag (buffer, source, 0, candidate).first; correlation > best)
            {
                best = correlation;
                lag = candidate;
            }
        }
    }

    // The lag found on the left channel is used for both, so a right channel shifted against the
    // left one fails.
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto [correlation, rms] = compareAtLag (buffer, source, channel, lag);
        EXPECT_GT (correlation, 0.99) << "channel " << channel << " lag " << lag;
        EXPECT_LT (rms, 0.08) << "channel " << channel << " lag " << lag;
    }

    if (c.channels == 1)
    {
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ (buffer.getSample (0, i), buffer.getSample (1, i)) << "frame " << i;
    }
}

std::vector<Mp3Case> mp3Cases()
{
    std::vector<Mp3Case> cases;
    // k changes with each row and tagged is the innermost loop, so the tagged rows are mono and
    // the untagged ones stereo. Nine rates, two bit rate modes and two tag settings make 36 rows.
    int k = 0;

    // MPEG-1, MPEG-2 and MPEG-2.5, each at all three of its rates.
    for (const double rate : { 48000.0, 44100.0, 32000.0, 24000.0, 22050.0, 16000.0, 12000.0, 11025.0, 8000.0 })
        for (const bool variable : { false, true })
            for (const bool tagged : { true, false })
                cases.push_back ({ rate, 1 + (k++ % 2), variable, tagged });

    return cases;
}

// Gives names such as 44100_stereo_cbr_untagged; the four fields together keep them unique.
INSTANTIATE_TEST_SUITE_P (Table, MaterialMp3, ::testing::ValuesIn (mp3Cases()), [] (const auto& test)
{
    const auto& c = test.param;
    return std::to_string ((int) c.sampleRate) + (c.channels == 1 ? "_mono" : "_stereo") + (c.variable ? "_vbr" : "_cbr")
         + (c.tagged ? "_tagged" : "_untagged");
});

TEST (MaterialDecoding, DamagedMp3KeepsTheLoadMessages)
{
    if (! lameIsAvailable())
        GTEST_SKIP() << "lame is not on PATH: MP3 decoding is not tested";

    TempFolder temp;
    const auto whole = encodedSine (Encoding::mp3, temp);
    ASSERT_GT (whole.getSize(), 1000u);
    const auto file = temp.file ("cut.mp3");

    // Cut inside a frame: what decodes loads.
    ASSERT_TRUE (file.replaceWithData (whole.getData(), whole.getSize() / 2 + 37));
    // Half the file plus 37 bytes, so the cut is unlikely to fall on a frame border. The frames
    // before it must still load.
    juce::String error;
    const auto half = load (file, error);
    ASSERT_NE (half, nullptr) << error;
    EXPECT_GT (half->asset->buffer.getNumSamples(), 0);

    // A text file named .mp3 holds no frame at all.
    const juce::String text = "This is not audio, only words about audio. ";
    ASSERT_TRUE (file.replaceWithText (juce::String::repeatedString (text, 200)));
    // The helper presets the error again, so the message checked next comes from this load and not
    // from the one before.
    EXPECT_EQ (load (file, error), nullptr);
    EXPECT_EQ (error, "Unsupported audio file format: cut.mp3");
}

//==============================================================================
// The analysis as plain per-sample passes over the decoded buffer: the peak scan, the
// normalisation, the zero crossings, the onsets and the overview one after another. The loader
// fuses and vectorises them; its results must be exactly these.
namespace reference
{
// A hop that may become an onset: where it starts, its loudest sample and how far that rises above
// the envelope.
struct Candidate { std::int32_t position; float peak, novelty; };

// Turns a duration in frames into an integer between 0 and the limit. The comparison is made in
// double before the cast, because casting a value out of range is undefined. 44100 * 0.002 gives
// 88, or 50 when the file has only 50 frames.
std::int64_t framesFor (double value, std::int64_t limit)
{
    return value >= (double) limit ? limit : std::max<std::int64_t> (0, (std::int64_t) value);
}

struct Analysis
{
    juce::AudioBuffer<float> buffer;
    std::vector<std::int32_t> crossings;
    std::vector<PreparedMaterial::Onset> onsets;
    std::vector<float> minimum, maximum;
};

// Expects two channels and at least one frame. The order is fixed: everything after the gain reads
// the normalised buffer, since the onset thresholds are stated relative to full scale.
Analysis analyse (const juce::AudioBuffer<float>& decoded, double sampleRate)
{
    Analysis a;
    a.buffer.makeCopyOf (decoded);
    auto& buffer = a.buffer;
    const int frames = buffer.getNumSamples();

    float peak = 0.0f;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < frames; ++i)
            peak = std::max (peak, std::abs (buffer.getSample (channel, i)));

    // Silence is left as it is; a gain of 1 / 0 would turn it into NaN.
    if (peak > 0.0f)
    {
        const float gain = 1.0f / peak;

        // Two paths, because the results are compared bit by bit: the float gain is the normal
        // one, and double is used only where the float reciprocal overflows. Using double
        // throughout would round differently.
        if (std::isfinite (gain))
            buffer.applyGain (gain);
        else
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < frames; ++i)
                    buffer.setSample (channel, i, (float) ((double) buffer.getSample (channel, i) * (1.0 / (double) peak)));
    }

    const auto mono = [&] (int i) { return (buffer.getSample (0, i) + buffer.getSample (1, i)) / 2.0f; };

    for (int i = 1; i < frames; ++i)
    {
        const float previous = mono (i - 1), current = mono (i);

        // Records the first sample on the new side. Leaving zero counts while arriving at it does
        // not: 1, 0, -1 gives one crossing, at the third sample, and so does 1, 0, 1.
        if ((previous <= 0.0f && current > 0.0f) || (previous >= 0.0f && current < 0.0f))
            a.crossings.push_back (i);
    }

    const auto* left = buffer.getReadPointer (0);
    const auto* right = buffer.getReadPointer (1);
    // The analysis step is 2 ms, 88 frames at 44.1 kHz, and at least 1 so that the loop below
    // advances.
    const auto hop = std::max<std::int64_t> (1, framesFor (sampleRate * 0.002, frames));
    std::vector<Candidate> candidates;

    const auto offer = [&] (Candidate c)
    {
        // Drops hops that hardly rise above the envelope or are nearly silent.
        if (c.novelty < 0.015f || c.peak < 0.02f)
            return;

        // The onset moves to the first sample that reaches 8% of the hop's peak, but not less than
        // 0.005: a peak of 1 gives 0.08, and a peak of 0.05 would give 0.004 and is raised to
        // 0.005.
        const float threshold = std::max (c.peak * 0.08f, 0.005f);
        const auto end = std::min<std::int64_t> (c.position + hop, frames);

        // The search starts up to 4 ms before the hop, as an attack may begin in an earlier one.
        // It finds a sample at the latest at the hop's own peak, which is above the threshold.
        for (auto i = std::max<std::int64_t> (0, c.position - framesFor (sampleRate * 0.004, frames)); i < end; ++i)
            if (std::max (std::abs (left[i]), std::abs (right[i])) >= threshold)
            {
                c.position = (std::int32_t) i;
                break;
            }

        // The distance is measured between refined positions. Within 25 ms only one candidate
        // stays, the more novel one; on a tie the earlier one is kept.
        if (candidates.empty() || (std::int64_t) c.position - candidates.back().position >= framesFor (sampleRate * 25.0 * 0.001, frames))
            candidates.push_back (c);
        else if (c.novelty > candidates.back().novelty)
            candidates.back() = c;
    };

    float envelope = 0.0f, noveltyBeforePrevious = 0.0f;
    // A position of -1 means there is no previous hop yet, so the first round offers nothing.
    Candidate previous { -1, 0.0f, 0.0f };

    for (std::int64_t start = 0; start < frames; start += hop)
    {
        float framePeak = 0.0f;

        for (auto i = start; i < std::min (start + hop, (std::int64_t) frames); ++i)
            framePeak = std::max ({ framePeak, std::abs (left[i]), std::abs (right[i]) });

        const float novelty = std::max (framePeak - envelope, 0.0f);

        // Judges the previous hop, because a peak is known only once the next value is seen. The
        // test is strict on the left and not on the right, so a run of equal values reports its
        // first hop.
        if (previous.position >= 0 && previous.novelty > noveltyBeforePrevious && previous.novelty >= novelty)
            offer (previous);

        noveltyBeforePrevious = previous.novelty;
        previous = { (std::int32_t) start, framePeak, novelty };
        // Must follow the novelty calculation, which needs the envelope from before this hop. It
        // rises by 20% of the difference and falls by 4%: a jump from 0 to a steady 1 gives
        // novelties of 1, then 0.8, so only the first hop is a peak.
        envelope += (framePeak > envelope ? 0.2f : 0.04f) * (framePeak - envelope);
    }

    // The last hop has no successor, so only its left side is tested; without this a hit at the
    // very end would be lost.
    if (previous.position >= 0 && previous.novelty > noveltyBeforePrevious)
        offer (previous);

    if ((int) candidates.size() > PreparedMaterial::maximumOnsets)
    {
        // Keeps the most novel candidates. The order of equal ones is unspecified, so another
        // algorithm might keep a different one of two that tie at the limit.
        std::partial_sort (candidates.begin(), candidates.begin() + PreparedMaterial::maximumOnsets, candidates.end(),
                           [] (const auto& x, const auto& y) { return x.novelty > y.novelty; });
        candidates.resize ((size_t) PreparedMaterial::maximumOnsets);
    }

    // Brings the candidates back into time order after the selection by strength.
    std::stable_sort (candidates.begin(), candidates.end(), [] (const auto& x, const auto& y) { return x.position < y.position; });

    for (const auto& c : candidates)
        a.onsets.push_back ({ (double) c.position / (double) std::max (frames - 1, 1), c.peak });

    for (std::int64_t bin = 0; bin < PreparedMaterial::overviewBins; ++bin)
    {
        // Multiplied in 64 bits, since frames times bins overflows an int from 32768 frames on.
        // With fewer frames than bins several bins get the same start.
        const auto start = std::clamp<std::int64_t> ((std::int64_t) frames * bin / PreparedMaterial::overviewBins, 0, frames - 1);
        auto end = (std::int64_t) frames * (bin + 1) / PreparedMaterial::overviewBins;
        // A bin covers at least one sample, so short files leave no bin empty.
        end = end < start + 1 ? start + 1 : std::min<std::int64_t> (frames, end);
        // Starts with the bounds the wrong way round, so the first sample sets both. This works
        // because the samples are normalised; the final clamp takes off what rounding may have put
        // above full scale.
        float low = 1.0f, high = -1.0f;

        for (auto i = start; i < end; ++i)
        {
            low = std::min ({ low, left[i], right[i] });
            high = std::max ({ high, left[i], right[i] });
        }

        a.minimum.push_back (std::clamp (low, -1.0f, 1.0f));
        a.maximum.push_back (std::clamp (high, -1.0f, 1.0f));
    }

    return a;
}
} // namespace reference

struct AnalysisCase
{
    const char* label;
    double sampleRate;
    int frames;
    float scale;      // of the whole signal; 1e-40 makes the peak's float reciprocal overflow
    bool hits;        // loud decaying hits over the tones and noise
};

class MaterialAnalysisReference : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P (MaterialAnalysisReference, FusedAnalysisEqualsThePlainPasses)
{
    const auto c = GetParam();
    juce::AudioBuffer<float> decoded (2, c.frames);
    // Seeded with the length, so a case gets the same noise on each run.
    juce::Random random (c.frames);

    for (int i = 0; i < c.frames; ++i)
    {
        const double t = i / c.sampleRate;
        float l = (float) (0.3 * std::sin (juce::MathConstants<double>::twoPi * 180.0 * t)) + 0.05f * (random.nextFloat() - 0.5f);
        float r = (float) (0.2 * std::sin (juce::MathConstants<double>::twoPi * 97.0 * t + 1.0)) - 0.6f * l;

        if (c.hits)
        {
            // Hits repeat about every 110 ms, at 48 kHz every 5287 frames, which is far enough
            // apart to be separate onsets.
            const int since = i % (int) (0.11 * c.sampleRate + 7);
            const float hit = (float) std::exp (-since / (0.001 * c.sampleRate)) * (since % 2 == 0 ? 0.9f : -0.7f);
            l += hit;
            r += 0.5f * hit;
        }

        // Exact zeros and signed zeros, where the mean is exactly 0, and left = -right.
        if (i % 1000 < 3)
            l = r = (i % 2 == 0 ? 0.0f : -0.0f);
        else if (i % 777 == 0)
            r = -l;

        // The scale comes last, so it changes the level of the whole signal but not the places
        // where the channels cancel out.
        decoded.setSample (0, i, c.scale * l);
        decoded.setSample (1, i, c.scale * r);
    }

    TempFolder temp;
    const auto file = temp.file ("reference.wav");
    juce::WavAudioFormat wav;
    // A 32-bit float file stores these values without rounding, even those above 1. The reference
    // can therefore work on the buffer in memory and still expect identical results.
    ASSERT_TRUE (writeWithFormat (wav, file, decoded, c.sampleRate, 32));

    juce::String error;
    const auto material = load (file, error);
    ASSERT_NE (material, nullptr) << error;
    const auto expected = reference::analyse (decoded, c.sampleRate);
    const auto& buffer = material->asset->buffer;

    ASSERT_EQ (buffer.getNumSamples(), c.frames);

    // Compares bytes and not values, so even a differing sign of zero or a last-bit rounding
    // difference fails.
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (channel), expected.buffer.getReadPointer (channel), sizeof (float) * (size_t) c.frames), 0)
            << "channel " << channel;

    EXPECT_EQ (material->asset->zeroCrossings.frames, expected.crossings);
    ASSERT_EQ (material->onsets.size(), expected.onsets.size());

    for (size_t k = 0; k < expected.onsets.size(); ++k)
    {
        EXPECT_EQ (material->onsets[k].position, expected.onsets[k].position) << "onset " << k;
        EXPECT_EQ (material->onsets[k].level, expected.onsets[k].level) << "onset " << k;
    }

    // Equal values (a bin whose extreme is zero may hold either sign of zero).
    EXPECT_EQ (material->overviewMinimum, expected.minimum);
    // Vector comparison uses ordinary equality, for which both zeros are the same.
    EXPECT_EQ (material->overviewMaximum, expected.maximum);
}

// The lengths sit around the places where the analysis changes: one frame, less than a hop, and
// fewer, equal to or one more than the 65536 bins. The 70 s case has a hit every 887 frames, about
// 631 in all, which exceeds the limit of 512 onsets.
const AnalysisCase analysisCases[] = {
    { "one_frame",              44100.0, 1,          1.0f,    false },
    { "shorter_than_a_hop",     48000.0, 50,         0.5f,    true },
    { "fewer_frames_than_bins", 44100.0, 40000,      0.7f,    true },
    { "one_frame_per_bin",      48000.0, 65536,      0.7f,    true },
    { "just_over_one_per_bin",  22050.0, 65537,      1.3f,    true },
    { "several_blocks",         48000.0, 200003,     0.9f,    true },
    { "over_512_onsets",        8000.0,  8000 * 70,  0.8f,    true },
    { "tones_and_noise",        96000.0, 300000,     0.25f,   false },
    { "denormal_peak",          44100.0, 70000,      1.0e-40f, true },
};

INSTANTIATE_TEST_SUITE_P (Table, MaterialAnalysisReference, ::testing::ValuesIn (analysisCases),
                          [] (const auto& test) { return std::string (test.param.label); });

// The FLAC decoder reads files exactly as the framework's FLAC reader does, whichever encoder
// wrote them: the framework's writer, or the flac tool with its own block sizes.
TEST (MaterialDecoding, FlacReadsAsTheFrameworkReaderReadsIt)
{
    const bool haveFlacTool = juce::File ("/usr/bin/flac").existsAsFile();
    TempFolder temp;

    // Eight combinations with the tool and four without it. The case is skipped and not failed
    // when the tool is missing, so the framework's own writer is still covered.
    for (const int bits : { 16, 24 })
        for (const int channels : { 1, 2 })
            for (const bool tool : { false, true })
            {
                if (tool && ! haveFlacTool)
                    continue;

                const auto source = makeSignal (Signal::clicks, channels, 44100.0, 2.0);
                const auto file = temp.file ("same.flac");
                // The flac tool refuses to overwrite an existing file, and the previous round left
                // one of this name.
                file.deleteFile();

                if (tool)
                {
                    const auto wav = temp.file ("same.wav");
                    juce::WavAudioFormat wavFormat;
                    ASSERT_TRUE (writeWithFormat (wavFormat, wav, source, 44100.0, bits));
                    juce::ChildProcess flac;
                    ASSERT_TRUE (flac.start (juce::StringArray { "flac", "--silent", "-8", "-o", file.getFullPathName(), wav.getFullPathName() }));
                    // As with the MP3 encoder, the output is drained before waiting for the
                    // process to end.
                    flac.readAllProcessOutput();
                    ASSERT_TRUE (flac.waitForProcessToFinish (60000) && flac.getExitCode() == 0);
                }
                else
                {
                    juce::FlacAudioFormat flacFormat;
                    ASSERT_TRUE (writeWithFormat (flacFormat, file, source, 44100.0, bits));
                }

                juce::FlacAudioFormat flacFormat;
                // The reader takes over the stream, and the flag makes the framework delete it if
                // no reader can be made, so releasing the pointer leaks nothing.
                std::unique_ptr<juce::AudioFormatReader> framework (flacFormat.createReaderFor (file.createInputStream().release(), true));
                ASSERT_NE (framework, nullptr);
                juce::AudioBuffer<float> decoded (2, (int) framework->lengthInSamples);
                framework->read (&decoded, 0, decoded.getNumSamples(), 0, true, true);

                if (channels == 1)
                    decoded.copyFrom (1, 0, decoded, 0, 0, decoded.getNumSamples());

                juce::String error;
                const auto material = load (file, error);
                ASSERT_NE (material, nullptr) << error;

                // The material is normalised, so the framework's raw samples have to pass through
                // the same gain before the bytes can be compared.
                const auto expected = reference::analyse (decoded, 44100.0);
                ASSERT_EQ (material->asset->buffer.getNumSamples(), decoded.getNumSamples());

                for (int channel = 0; channel < 2; ++channel)
                    EXPECT_EQ (std::memcmp (material->asset->buffer.getReadPointer (channel), expected.buffer.getReadPointer (channel),
                                            sizeof (float) * (size_t) decoded.getNumSamples()), 0)
                        << bits << " bits, " << channels << " channels, " << (tool ? "flac tool" : "framework writer");
            }
}

} // namespace
