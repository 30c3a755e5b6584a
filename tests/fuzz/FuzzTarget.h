#pragma once

#include <cstddef>
#include <cstdint>

#include <juce_core/juce_core.h>

namespace nalvo::fuzz
{
/** Implemented by each target: feeds one input to its entry point. Must not throw or leak. */
void fuzzOneInput (const std::uint8_t* data, std::size_t size);

/** A folder of this process for the files a target writes, removed at exit. */
const juce::File& scratchFolder();

/** Writes the bytes to a file of that folder under the given name. */
juce::File writeScratchFile (const juce::String& name, const std::uint8_t* data, std::size_t size);
} // namespace nalvo::fuzz
