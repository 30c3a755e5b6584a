// An audio file of one format decoded and analysed as a layer's material.
#include "FuzzTarget.h"

#include "engine/PreparedMaterial.h"

void nalvo::fuzz::fuzzOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto file = writeScratchFile ("input." NALVO_FUZZ_EXTENSION, data, size);
    juce::String error;
    PreparedMaterial::loadFromFile (file, error, [] { return false; });
}
