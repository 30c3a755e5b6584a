#pragma once

#include "modulation/ModulationRecords.h"

#include <juce_data_structures/juce_data_structures.h>

#include <optional>

namespace nalvo
{
/** The "layerModulation" tree: the routes that drive one layer's ten modulatable parameters,
    kept independent of the layer number so that they can be pasted onto any layer.

    Each child is a "route" with the route's values, its "source" slot and its layer "parameter"
    0..9 (the params::ValueKind numbering) in place of "target". The model copies and pastes
    with these functions under its lock; a paste runs inside one of its commits so that the audio
    thread sees the whole layer change at once.
*/
class LayerModulationFormat
{
public:
    static constexpr int currentVersion = 3;
    static constexpr int numLayerParameters = 10;

    /** The target of layer parameter 0..9 on layer 0..5. */
    static ModulationTarget targetFor (int layer, int parameter) noexcept;

    /** The layer parameter 0..9 of a target that belongs to the layer; nothing otherwise. */
    static std::optional<int> parameterFor (int layer, ModulationTarget target) noexcept;

    /** A new "layerModulation" tree holding every route of the "modulation" tree whose target
        belongs to the layer: sources by slot, each source's routes by target. The state is
        not changed. */
    static juce::ValueTree copyLayerRoutes (const juce::ValueTree& state, int layer);

    /** Removes every route of the "modulation" tree whose target belongs to the layer, then adds
        the stored routes to the layer. A stored route is skipped when its slot holds no source
        (after the slot migration of older versions), its parameter is not 0..9, or an earlier
        route already took the same slot and parameter. Pasted values are validated as the
        canonical form validates routes. Edits the tree without an undo manager. */
    static void pasteLayerRoutes (juce::ValueTree& state, int layer, const juce::ValueTree& stored);
};
} // namespace nalvo
