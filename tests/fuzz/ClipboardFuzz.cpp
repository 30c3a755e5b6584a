// The modulation state and layer-routes formats read from XML text: the first byte picks the
// layer a layer clipboard is pasted onto.
#include "FuzzTarget.h"

#include "modulation/LayerModulationFormat.h"
#include "modulation/ModulationStateFormat.h"
#include "state/UntrustedXml.h"

void nalvo::fuzz::fuzzOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;

    const auto xml = nalvo::parseUntrustedXml (juce::String::fromUTF8 (reinterpret_cast<const char*> (data + 1), (int) size - 1));
    if (xml == nullptr)
        return;

    const auto stored = juce::ValueTree::fromXml (*xml);
    auto state = ModulationStateFormat::normaliseState (stored);
    ModulationStateFormat::normaliseState (state);

    LayerModulationFormat::pasteLayerRoutes (state, data[0] % 6, stored);
    const auto copied = LayerModulationFormat::copyLayerRoutes (state, (data[0] / 6) % 6);
    LayerModulationFormat::pasteLayerRoutes (state, data[0] % 6, copied);
}
