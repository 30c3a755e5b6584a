#pragma once

#include <juce_core/juce_core.h>

#include "state/ShapeLibrary.h"

namespace nalvo::shapepresets
{
/** A record's library key: its category, "/" and the file name with extension (a user shape's
    category starts with the "shapes" folder, so the key is its path below the library root). */
juce::String libraryKeyOf (const ShapeFileRecord& record);

/** The key a shape saved to `file` gets: its folder below the root with '/' separators, "/" and
    the file name. */
juce::String libraryKeyForSavedFile (const juce::File& file, const juce::File& libraryRoot);

/** The name without the characters file systems refuse (" # @ , ; : < > * ^ | ? \ /), at most
    128 characters. */
juce::String legalFileName (const juce::String& name);

/** Where "Save..." proposes a shape: the root's "shapes" folder, then "Rhythmic" for a STEP shape
    and "Basic" for a curve. */
juce::File defaultSaveFolder (const juce::File& libraryRoot, bool step);
} // namespace nalvo::shapepresets
