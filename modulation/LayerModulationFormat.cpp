/*
 * Copies the modulation routes of one layer into a tree that names no layer, and writes such a
 * tree back onto a layer. Both directions first pick one source node per slot, then recognise the
 * layer's routes by their target; targetFor and parameterFor convert between targets and parameter
 * numbers. Copying leaves the given state alone, while pasting edits its nodes directly and
 * removes the old routes before it adds new ones. Nothing is kept between calls and no lock is
 * taken here, so the caller must keep the tree from changing meanwhile.
 */
#include "modulation/LayerModulationFormat.h"

#include "modulation/ModulationStateFormat.h"
#include "modulation/ModulationTargetCatalog.h"

#include <algorithm>
#include <array>
#include <vector>

namespace nalvo
{
namespace ids = ModulationTreeIds;
using Format = ModulationStateFormat;

namespace
{
    bool isLayer (int layer) noexcept { return layer >= 0 && layer < EngineMath::numLayers; }

    /** The first "source" node of each slot; invalid where the slot holds no source. */
    std::array<juce::ValueTree, numModulatorSlots> sourcesBySlot (const juce::ValueTree& state)
    {
        // These are handles to the nodes of the tree, not copies, so a paste that edits through
        // this array edits the state itself.
        std::array<juce::ValueTree, numModulatorSlots> sources;

        for (const auto& child : state)
            if (child.hasType (ids::source))
                if (const auto slot = Format::readSourceId (child); slot && ! sources[(size_t) *slot].isValid())
                    sources[(size_t) *slot] = child;

        return sources;
    }

    /** The layer parameter of a "route" node, when it drives one of the layer's targets. */
    std::optional<int> layerParameterOf (const juce::ValueTree& node, int layer)
    {
        if (! node.hasType (ids::route))
            return {};

        if (const auto target = Format::findTarget (Format::readTextProperty (node, ids::target)))
            return LayerModulationFormat::parameterFor (layer, *target);

        return {};
    }
} // namespace

ModulationTarget LayerModulationFormat::targetFor (int layer, int parameter) noexcept
{
    // Parameters 0 and 1 take two targets per layer from 0 on, the other eight take eight per
    // layer from 16 on. On layer 3, parameter 1 gives 1 + 6 = 7 and parameter 2 gives 2 + 24 + 14
    // = 40. Neither argument is range-checked.
    return parameter < 2 ? parameter + 2 * layer : parameter + 8 * layer + 14;
}

std::optional<int> LayerModulationFormat::parameterFor (int layer, ModulationTarget target) noexcept
{
    if (! isLayer (layer) || target < 0 || target >= EngineMath::numTargets)
        return {};

    // The range check above must come first, as target is the index. The answer comes from the
    // table, whose layer and indexInGroup have to agree with the arithmetic in targetFor, or a
    // pasted route would land on another parameter.
    const auto& spec = modulationTargetSpecs[(size_t) target];

    if (spec.layer != layer)
        return {};

    return (int) spec.indexInGroup;
}

juce::ValueTree LayerModulationFormat::copyLayerRoutes (const juce::ValueTree& state, int layer)
{
    juce::ValueTree result (ids::layerModulation);
    result.setProperty (ids::version, currentVersion, nullptr);

    if (! isLayer (layer))
        return result;

    const auto sources = sourcesBySlot (state);

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        struct Found
        {
            int parameter;
            juce::ValueTree route;
        };

        std::vector<Found> routes;

        for (const auto& child : sources[(size_t) slot])
            if (const auto parameter = layerParameterOf (child, layer))
                routes.push_back ({ *parameter, child });

        // By target, which on one layer is the order of the parameters; one route per target.
        std::stable_sort (routes.begin(), routes.end(), [layer] (const Found& a, const Found& b)
                          { return targetFor (layer, a.parameter) < targetFor (layer, b.parameter); });

        // No parameter is -1, so the first route passes. Because the sort is stable, the route
        // that comes first in the tree wins among several with the same target.
        int lastParameter = -1;

        for (const auto& found : routes)
        {
            if (found.parameter == lastParameter)
                continue;

            lastParameter = found.parameter;

            // A node can have only one parent, so the route is copied before it joins the result.
            auto copy = found.route.createCopy();
            copy.removeProperty (ids::target, nullptr);
            copy.setProperty (ids::source, slot, nullptr);
            copy.setProperty (ids::parameter, found.parameter, nullptr);
            result.appendChild (copy, nullptr);
        }
    }

    return result;
}

void LayerModulationFormat::pasteLayerRoutes (juce::ValueTree& state, int layer, const juce::ValueTree& stored)
{
    if (! isLayer (layer))
        return;

    auto sources = sourcesBySlot (state);

    // The layer's previous routes go first, from every source, even when nothing usable is stored.
    for (auto& source : sources)
        for (int i = source.getNumChildren(); --i >= 0;)
            if (layerParameterOf (source.getChild (i), layer))
                source.removeChild (i, nullptr);

    // A tree without a version number is taken as version 1, which decides how its slots are
    // migrated below.
    const int version = Format::readIntegerProperty (stored, ids::version).value_or (1);
    std::array<std::array<bool, numLayerParameters>, numModulatorSlots> pasted {};

    for (const auto& child : stored)
    {
        if (! child.hasType (ids::route))
            continue;

        const int slot = Format::migrateSourceSlot (Format::readIntegerProperty (child, ids::source).value_or (-1), version);
        const int parameter = Format::readIntegerProperty (child, ids::parameter).value_or (-1);

        if (slot < 0 || slot >= numModulatorSlots || parameter < 0 || parameter >= numLayerParameters)
            continue;

        auto& source = sources[(size_t) slot];

        if (! source.isValid() || pasted[(size_t) slot][(size_t) parameter])
            continue;

        pasted[(size_t) slot][(size_t) parameter] = true;

        const auto target = targetFor (layer, parameter);
        // The route is built anew for this layer's target, so the stored node keeps its place and
        // its layer-free properties do not enter the state.
        source.appendChild (Format::createRouteTree (target, Format::readRouteValues (child, target)), nullptr);
    }
}
} // namespace nalvo
