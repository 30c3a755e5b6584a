// A host chunk as a project file hands it back.
#include "FuzzTarget.h"

#include "plugin/NalvoAudioProcessor.h"

void nalvo::fuzz::fuzzOneInput (const std::uint8_t* data, std::size_t size)
{
    static auto& processor = *new NalvoAudioProcessor();
    processor.setStateInformation (data, (int) std::min (size, (std::size_t) std::numeric_limits<int>::max()));

    // What was applied must write back and read again.
    juce::MemoryBlock written;
    processor.getStateInformation (written);
    processor.setStateInformation (written.getData(), (int) written.getSize());
}
