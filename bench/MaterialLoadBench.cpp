// Cost of loading a material (decode plus analysis) against a bare decode of the same file, for a
// 10-minute 48 kHz stereo file in each format. The files are written once into a cache folder in
// the temporary directory (MP3 only when lame is on PATH).

#include <benchmark/benchmark.h>

#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/MaterialReaders.h"
#include "engine/PreparedMaterial.h"

namespace
{
constexpr double rate = 48000.0;
constexpr int seconds = 600;

juce::File cacheFolder()
{
    // The folder outlives the run and its files are reused without a look at their content. After
    // a change to makeSource or to the encoder settings, the old files have to be deleted or this
    // name changed, or the benchmarks keep timing the old audio.
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("nalvo-material-load-bench-1");
    folder.createDirectory();
    return folder;
}

// Tones, noise and a hit every 250 ms, so that every analysis step has work.
juce::AudioBuffer<float> makeSource()
{
    // 48000 x 600 = 28,800,000 frames, about 230 MB for two channels of floats.
    const int frames = (int) rate * seconds;
    juce::AudioBuffer<float> audio (2, frames);
    juce::Random random (7);

    for (int ch = 0; ch < 2; ++ch)
    {
        auto* data = audio.getWritePointer (ch);
        double phase = 0.0;

        for (int i = 0; i < frames; ++i)
        {
            // Adding up phase steps keeps the tone continuous while its frequency drifts: 180 to
            // 260 Hz on the left and 290 to 370 Hz on the right, one sweep taking about 13 s.
            phase += juce::MathConstants<double>::twoPi * (220.0 + 110.0 * ch + 40.0 * std::sin (i * 1.0e-5)) / rate;
            const int sinceHit = i % 12000;
            // 12000 samples are 250 ms. The hit decays from 0.5 to about 0.0006 at its 400th
            // sample, so cutting it off there leaves no audible step.
            const float hit = sinceHit < 400 ? 0.5f * (float) std::exp (-sinceHit / 60.0) : 0.0f;
            // The sign flips on every sample, which puts the hit's energy at the top of the
            // spectrum. The peaks add up to at most 0.3 + 0.05 + 0.5 = 0.85, so the integer
            // formats do not clip.
            data[i] = 0.3f * (float) std::sin (phase) + 0.05f * (random.nextFloat() * 2.0f - 1.0f)
                    + hit * (sinceHit % 2 == 0 ? 1.0f : -1.0f);
        }
    }

    return audio;
}

bool write (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& audio, int bits, int quality)
{
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, 2, bits, {}, quality));

    if (writer == nullptr)
        return false;

    // The writer owns the stream only once it has been created; until then a failure leaves the
    // stream to the unique_ptr. Without this release it would be deleted twice.
    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

bool lameEncode (const juce::File& wav, const juce::File& mp3)
{
    juce::ChildProcess lame;

    if (! lame.start (juce::StringArray { "lame", "--quiet", "-V", "2", wav.getFullPathName(), mp3.getFullPathName() }))
        return false;

    // Reading until the output ends keeps the encoder from blocking on a full pipe before the wait
    // of up to 600000 ms, or 10 minutes.
    lame.readAllProcessOutput();
    return lame.waitForProcessToFinish (600000) && lame.getExitCode() == 0;
}

/** The 10-minute file of this extension, written on first use; a non-existent file when it cannot be made. */
juce::File sourceFile (const juce::String& extension)
{
    const auto file = cacheFolder().getChildFile ("ten-minutes" + extension);

    if (file.existsAsFile())
        return file;

    // Made at the first missing file and shared by the later ones. It is complete before the
    // ".mp3" branch calls this function again for ".wav".
    static const auto audio = makeSource();
    const auto partial = file.withFileExtension (extension.substring (1) + ".partial");
    // A JUCE output stream appends to an existing file, so remains of an interrupted run have to
    // go first.
    partial.deleteFile();
    bool ok = false;

    if (extension == ".wav")      { juce::WavAudioFormat f;       ok = write (f, partial, audio, 16, 0); }
    else if (extension == ".flac") { juce::FlacAudioFormat f;      ok = write (f, partial, audio, 16, 5); }
    else if (extension == ".ogg")  { juce::OggVorbisAudioFormat f; ok = write (f, partial, audio, 32, 5); }
    else if (extension == ".mp3")  ok = lameEncode (sourceFile (".wav"), partial);

    // The final name appears only after a successful write, so the existence check above never
    // accepts a half-written file.
    if (ok)
        partial.moveFileTo (file);

    partial.deleteFile();
    return file;
}

// The framework has no MP3 reader here: MP3 is decoded by the loader's own reader, into a buffer
// sized once for the length its tag states.
bool decodeWithMaterialReader (const juce::File& file, juce::AudioBuffer<float>& buffer)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    auto reader = fd >= 0 ? nalvo::openMaterialReader (fd, file) : nullptr;
    bool ok = reader != nullptr;

    if (ok)
    {
        buffer.setSize (2, (int) reader->expectedFrames);

        for (int position = 0; position < buffer.getNumSamples();)
        {
            const int count = reader->read (buffer.getWritePointer (0, position), buffer.getWritePointer (1, position),
                                            std::min (nalvo::PreparedMaterial::readBlockFrames, buffer.getNumSamples() - position));
            if (count <= 0)
                break;

            position += count;
        }
    }

    // The descriptor is closed here, so the reader that uses it has to be destroyed first.
    reader.reset();

    if (fd >= 0)
        ::close (fd);

    return ok;
}

// The framework's reader for the file, read in the loader's block size into a buffer sized once.
bool decodeWithFrameworkReader (const juce::File& file, juce::AudioBuffer<float>& buffer)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    if (reader == nullptr)
        return decodeWithMaterialReader (file, buffer);

    const int frames = (int) reader->lengthInSamples;
    buffer.setSize (2, frames);

    for (int position = 0; position < frames; position += nalvo::PreparedMaterial::readBlockFrames)
    {
        const int count = std::min (nalvo::PreparedMaterial::readBlockFrames, frames - position);
        // The reader writes from the start of each destination, so the pointers move along with
        // the position.
        float* destinations[2] = { buffer.getWritePointer (0, position), buffer.getWritePointer (1, position) };

        if (! reader->read (destinations, 2, position, count))
            return false;
    }

    return true;
}

// The benchmark argument indexes this array; a new entry also needs the wider DenseRange below.
const char* const extensions[] = { ".wav", ".flac", ".ogg", ".mp3" };

void BM_LoadMaterial (benchmark::State& state)
{
    const auto file = sourceFile (extensions[state.range (0)]);

    if (! file.existsAsFile())
    {
        state.SkipWithError ("the source file could not be made (lame missing?)");
        return;
    }

    // The source file is made before this loop and stays out of the timing, while freeing each
    // loaded material is part of it.
    for (auto _ : state)
    {
        juce::String error;
        auto material = nalvo::PreparedMaterial::loadFromFile (file, error, [] { return false; });

        if (material == nullptr)
        {
            state.SkipWithError (error.toRawUTF8());
            return;
        }

        benchmark::DoNotOptimize (material->asset->buffer.getReadPointer (0));
    }

    state.SetLabel (file.getFileExtension().substring (1).toStdString());
}

void BM_BareDecode (benchmark::State& state)
{
    const auto file = sourceFile (extensions[state.range (0)]);

    if (! file.existsAsFile())
    {
        state.SkipWithError ("the source file could not be made (lame missing?)");
        return;
    }

    for (auto _ : state)
    {
        // Declared inside the loop so that allocating and freeing the buffer is timed, as it is
        // for a loaded material.
        juce::AudioBuffer<float> buffer;

        if (! decodeWithFrameworkReader (file, buffer))
        {
            state.SkipWithError ("no reader");
            return;
        }

        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    state.SetLabel (file.getFileExtension().substring (1).toStdString());
}
} // namespace

// DenseRange includes both ends, so 0 to 3 covers the four formats. One iteration handles a whole
// file, and real time also counts waiting for the disk.
BENCHMARK (BM_LoadMaterial)->DenseRange (0, 3)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();
BENCHMARK (BM_BareDecode)->DenseRange (0, 3)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();
