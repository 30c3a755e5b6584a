// The driver shared by every fuzz target: under libFuzzer the entry point only; otherwise a
// program that replays every file of the folders (or files) it is given.
#include "FuzzTarget.h"

#include <cstdlib>

#include <juce_events/juce_events.h>

namespace nalvo::fuzz
{
namespace
{
    struct Scratch
    {
        Scratch()
        {
            // Settings, library and log of a fuzz run never touch the real home.
            folder.createDirectory();
            setenv ("NALVO_SETTINGS_FILE", folder.getChildFile ("settings.xml").getFullPathName().toRawUTF8(), 1);
            setenv ("NALVO_LIBRARY_ROOT", folder.getChildFile ("library").getFullPathName().toRawUTF8(), 1);
            setenv ("NALVO_LOG_DIR", folder.getChildFile ("logs").getFullPathName().toRawUTF8(), 1);
        }

        ~Scratch() { folder.deleteRecursively(); }

        juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getChildFile ("nalvo-fuzz-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64())) };
    };

    Scratch& scratch()
    {
        static Scratch instance;
        return instance;
    }

} // namespace

const juce::File& scratchFolder() { return scratch().folder; }

juce::File writeScratchFile (const juce::String& name, const std::uint8_t* data, std::size_t size)
{
    auto file = scratchFolder().getChildFile (name);
    file.getParentDirectory().createDirectory();
    file.replaceWithData (data, size);
    return file;
}
} // namespace nalvo::fuzz

// A message manager exists for the whole run, as in a host, before any target's state. The
// targets keep their state (a processor, a library) for the whole run and never free it.
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    nalvo::fuzz::fuzzOneInput (data, size);
    return 0;
}

#if NALVO_LIBFUZZER
juce::ScopedJuceInitialiser_GUI* fuzzerFramework = nullptr;

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzerFramework = new juce::ScopedJuceInitialiser_GUI();
    nalvo::fuzz::scratchFolder();
    return 0;
}
#else
int main (int argc, char** argv)
{
    // Shut down before static destruction, as a host does before it unloads a module.
    juce::ScopedJuceInitialiser_GUI framework;
    nalvo::fuzz::scratchFolder();

    juce::Array<juce::File> inputs;
    for (int i = 1; i < argc; ++i)
    {
        const juce::File given (juce::File::getCurrentWorkingDirectory().getChildFile (argv[i]));
        if (given.isDirectory())
            inputs.addArray (given.findChildFiles (juce::File::findFiles, true));
        else
            inputs.add (given);
    }

    if (inputs.isEmpty())
    {
        std::fprintf (stderr, "No inputs: give the corpus folder or files.\n");
        return 1;
    }

    inputs.sort();
    for (const auto& input : inputs)
    {
        juce::MemoryBlock bytes;
        if (! input.loadFileAsData (bytes))
        {
            std::fprintf (stderr, "Cannot read %s\n", input.getFullPathName().toRawUTF8());
            return 1;
        }

        std::printf ("%s\n", input.getFileName().toRawUTF8());
        std::fflush (stdout);
        LLVMFuzzerTestOneInput (static_cast<const std::uint8_t*> (bytes.getData()), bytes.getSize());
    }

    std::printf ("Replayed %d inputs.\n", inputs.size());
    return 0;
}
#endif
