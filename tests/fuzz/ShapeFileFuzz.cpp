// A shape file imported, then listed by a library refresh.
#include "FuzzTarget.h"

#include "state/LibraryRoots.h"
#include "state/ShapeLibrary.h"

void nalvo::fuzz::fuzzOneInput (const std::uint8_t* data, std::size_t size)
{
    // Imports pile up in the library's shapes folder: each input starts without them.
    const auto root = scratchFolder().getChildFile ("library");
    const auto shapes = domain::getLibraryFolder (root, LibraryContent::shapes);
    shapes.deleteRecursively();

    static auto& library = *new ShapeLibrary (root);
    const auto source = writeScratchFile ("input.nvshape", data, size);
    juce::File destination;
    juce::String message;
    library.importShape (source, destination, message);

    shapes.createDirectory();
    shapes.getChildFile ("Listed.nvshape").replaceWithData (data, size);
    library.refresh();
}
