// A preset file loaded and imported from the library.
#include "FuzzTarget.h"

#include "plugin/NalvoAudioProcessor.h"
#include "state/PresetFileController.h"

void nalvo::fuzz::fuzzOneInput (const std::uint8_t* data, std::size_t size)
{
    // Both objects are built on the first input and kept for later ones, so each preset loads over
    // whatever state earlier inputs left in the processor and controller.
    static auto& processor = *new NalvoAudioProcessor();
    static auto& controller = *new PresetFileController (processor);

    const auto file = writeScratchFile ("input.nvpreset", data, size);
    juce::String message;
    controller.loadPresetFile (file, message);
    controller.importPreset (file, scratchFolder().getChildFile ("library/Imported.nvpreset"), message);
}
