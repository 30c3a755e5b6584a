/*
 * Reads, writes and imports shape presets stored as XML files, and keeps the readable ones as a
 * sorted list of records. A refresh rebuilds that list from disk: each listed file passes the
 * strict XML scan, then checks of its tag, version and child count, before it becomes a record.
 * Saving and importing run their checks first, put one file on disk and end in a refresh, so
 * references into the old list do not outlive a successful call. When either returns false, the
 * list is as it was.
 */
#include "state/ShapeLibrary.h"

#include <algorithm>
#include <limits>

#include <juce_data_structures/juce_data_structures.h>

#include "modulation/ModulationStateFormat.h"
#include "state/LibraryListing.h"
#include "state/LibraryRoots.h"
#include "state/UntrustedXml.h"

namespace nalvo
{
namespace
{
    const juce::Identifier shapeType { "shape" };
    const juce::Identifier pointType { "point" };
    const juce::Identifier versionId { "version" };
    const juce::Identifier gridId { "grid" };
    const juce::Identifier stepId { "step" };

    constexpr int shapeFileVersion = 1;
    constexpr int defaultGrid = 16;

    /** The leading decimal integer of a text (white space, optional sign, digits up to the first
        other character; "1.0" and "1abc" read as 1), saturated instead of wrapping so that no
        huge number can turn into a small one. No digits read as 0. */
    int leadingInteger (const juce::String& text)
    {
        auto p = text.getCharPointer().findEndOfWhitespace();
        bool negative = false;

        if (*p == '-' || *p == '+')
            negative = p.getAndAdvance() == '-';

        juce::int64 value = 0;
        // One above the largest int, so that the smallest int survives negation: "-2147483648"
        // reads exactly, while "2147483648" is clamped to 2147483647 at the end.
        constexpr juce::int64 limit = (juce::int64) std::numeric_limits<int>::max() + 1;

        // Capping at every digit keeps the value at or below 2147483648, so the next
        // multiplication by ten fits 64 bits however many digits follow.
        for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
            value = std::min (limit, value * 10 + (c - '0'));

        return (int) std::clamp (negative ? -value : value,
                                 (juce::int64) std::numeric_limits<int>::min(),
                                 (juce::int64) std::numeric_limits<int>::max());
    }

    // The fallback stands in only for a missing property. One that is present but holds no integer
    // reads as 0.
    int readInteger (const juce::ValueTree& tree, const juce::Identifier& name, int fallback)
    {
        const auto* value = tree.getPropertyPointer (name);

        if (value == nullptr)
            return fallback;

        // Attributes loaded from XML normally arrive as strings, so file values take this branch.
        if (value->isString())
            return leadingInteger (value->toString());

        return ModulationStateFormat::readIntegerProperty (tree, name).value_or (0);
    }

    // A missing grid gives 16, but an unsupported one gives 0: "12" or "abc" turns the grid off
    // instead of picking the nearest size.
    int readGrid (const juce::ValueTree& tree)
    {
        const auto grid = readInteger (tree, gridId, defaultGrid);
        return grid == 4 || grid == 8 || grid == 16 || grid == 32 ? grid : 0;
    }

    bool isShapeRoot (const juce::XmlElement& xml)
    {
        return xml.getTagName().equalsIgnoreCase (shapeType.toString());
    }
} // namespace

//==============================================================================
ShapeLibrary::ShapeLibrary (juce::File libraryRoot)
    : root (std::move (libraryRoot))
{
}

void ShapeLibrary::refresh()
{
    // Cleared before listing, so files that have gone or no longer parse leave no stale record.
    records.clear();

    LibraryListing listing (root);
    listing.rebuild (LibraryContent::shapes);

    for (const auto& item : listing.getItems())
    {
        const auto xml = parseUntrustedXml (item.file);

        if (xml == nullptr || ! isShapeRoot (*xml))
            continue;

        const auto tree = juce::ValueTree::fromXml (*xml);

        // A missing version reads as 0 and is rejected here, while "1.0" reads as 1 and passes.
        if (readInteger (tree, versionId, 0) != shapeFileVersion || tree.getNumChildren() < 2)
            continue;

        ShapeFileRecord record;
        record.name = item.displayName;
        record.category = item.category;
        record.shape = domain::readShapePoints (tree);
        record.file = item.file;
        record.isFactory = item.isFactory;
        record.grid = readGrid (tree);
        // A string converts to true when it is a non-zero integer, "true" or "yes".
        record.step = (bool) tree.getProperty (stepId, false);
        records.push_back (std::move (record));
    }

    // Stable, so records equal in all three keys keep the order of the listing.
    std::stable_sort (records.begin(), records.end(), [] (const ShapeFileRecord& a, const ShapeFileRecord& b)
    {
        if (a.isFactory != b.isFactory)
            return a.isFactory;

        // Case is ignored and digits compare as numbers: "Set 2" comes before "set 10".
        if (const auto byCategory = a.category.compareNatural (b.category, false); byCategory != 0)
            return byCategory < 0;

        return domain::naturalLess (a.name, b.name);
    });
}

bool ShapeLibrary::saveShape (const juce::File& target, const ShapeCurve& shape, const juce::String& name,
                              juce::String& message, int grid, bool step)
{
    if (! domain::checkLibraryWritable (target, message))
        return false;

    // Missing parent folders are created too, and an existing folder counts as success.
    if (target.getParentDirectory().createDirectory().failed())
    {
        message = "Could not create the shapes folder.";
        return false;
    }

    // The tree must hold a valid curve whatever the caller passes.
    auto curve = shape;
    curve.sanitise();

    auto tree = domain::createShapeTree (curve, name);
    tree.setProperty (gridId, grid, nullptr);
    tree.setProperty (stepId, step, nullptr);

    // writeTo fills a temporary file beside the target and only then moves it over the target.
    const auto xml = tree.createXml();

    if (xml == nullptr || ! xml->writeTo (target))
    {
        message = "Could not save the shape.";
        return false;
    }

    refresh();
    return true;
}

bool ShapeLibrary::importShape (const juce::File& source, juce::File& destination, juce::String& message)
{
    const auto xml = parseUntrustedXml (source);

    if (xml == nullptr || ! isShapeRoot (*xml) || ! xml->hasAttribute (versionId.toString())
        || leadingInteger (xml->getStringAttribute (versionId.toString())) != shapeFileVersion)
    {
        message = "Invalid shape file.";
        return false;
    }

    const auto tree = juce::ValueTree::fromXml (*xml);
    int points = 0;

    // Other child elements neither help to reach the minimum of two nor count towards the maximum.
    for (const auto& child : tree)
        if (child.hasType (pointType))
            ++points;

    if (points < 2 || points > ShapeCurve::maxPoints)
    {
        message = "Invalid shape point count.";
        return false;
    }

    // Copies first: the caller may pass one file object as both source and destination.
    const juce::File from (source);
    const auto target = domain::makeUniqueLibraryFile (domain::getLibraryFolder (root, LibraryContent::shapes), from);
    // Set before the copy, so after a failed copy it still names the intended path; only the
    // return value tells whether the import succeeded.
    destination = target;

    // The file is copied as it is; its values are only limited when it is read.
    if (! domain::importIntoLibrary (from, target, message))
        return false;

    refresh();
    return true;
}
} // namespace nalvo
