#pragma once

#include <juce_core/juce_core.h>

namespace nalvo
{
/** Dropped data as material files. A drag brings either a list of paths or text that names
    files ("file:" addresses, one path per line, markup with <filename> elements); these turn
    both into the audio files that exist. No state; any thread. */

/** The candidate paths that dropped text names, in order, without duplicates. */
juce::StringArray parseDroppedFileText (const juce::String& text);

/** True when the path's extension (after its last separator) is a material extension, in any
    case. The file need not exist. */
bool isSupportedAudioFile (const juce::String& path);

/** The existing audio files (not folders) among the paths, in their order. */
juce::Array<juce::File> filterSupportedAudioFiles (const juce::StringArray& paths);

/** The existing audio files that dropped text names. */
juce::Array<juce::File> filesFromDroppedText (const juce::String& text);
} // namespace nalvo
