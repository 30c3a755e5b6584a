// A shape file imported, then listed by a library refresh.
#include "FuzzTarget.h"

#include "state/ShapeLibrary.h"

void nalvo::fuzz::fuzzOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto root = scratchFolder().getChildFile ("library");
    root.getChildFile ("Shapes").deleteRecursively();

    static auto& library = *new ShapeLibrary (root);
    const auto source = writeScratchFile ("input.nvshape", data, size);
    juce::File destination;
    juce::String message;
    library.importShape (source, destination, message);

    writeScratchFile ("library/Shapes/Listed.nvshape", data, size);
    library.refresh();
}
