#pragma once

#include <vector>

#include <juce_core/juce_core.h>

#include "engine/ShapeCurve.h"

namespace nalvo
{
/** One shape preset (".nvshape") as the shape view's preset menu lists it. */
struct ShapeFileRecord
{
    /** The file name without extension, not the file's "name" attribute. */
    juce::String name;
    juce::String category;
    ShapeCurve shape;
    juce::File file;
    bool isFactory = false;
    /** 0 (no grid), 4, 8, 16 or 32. */
    int grid = 16;
    bool step = false;
};

/** The shape presets of a library root, sorted: factory first, then category and name.

    The list is only as fresh as its last refresh(); save and import refresh after success.
    Message thread only.
*/
class ShapeLibrary
{
public:
    explicit ShapeLibrary (juce::File libraryRoot);

    /** Re-reads every listed shape file; unreadable, foreign or other-version files are left out. */
    void refresh();

    /** Writes the shape to the target (name and extension as given) through a temporary file.
        Grid and step are stored as passed; readers limit them. */
    bool saveShape (const juce::File& target, const ShapeCurve& shape, const juce::String& name,
                    juce::String& message, int grid, bool step);

    /** Copies a valid shape file byte for byte into the root's "shapes" folder under a free name. */
    bool importShape (const juce::File& source, juce::File& destination, juce::String& message);

    const juce::File& getRoot() const noexcept { return root; }
    const std::vector<ShapeFileRecord>& getRecords() const noexcept { return records; }

private:
    juce::File root;
    std::vector<ShapeFileRecord> records;
};
} // namespace nalvo
