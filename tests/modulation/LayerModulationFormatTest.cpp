/*
 * Checks that the routes of one layer can be copied out of a modulation state and pasted onto the
 * same or another layer. A copy names each route by source slot and layer parameter number instead
 * of by target, and pasting turns that pair back into a target of the receiving layer. The helpers
 * build a live state from XML and flatten its routes to text lines, so a test can predict the
 * whole state after a paste: the old lines without the layer's own, plus the new ones. Stored
 * copies written by hand cover bad input and older versions.
 */
#include "modulation/LayerModulationFormat.h"
#include "modulation/ModulationStateFormat.h"
#include "modulation/ModulationTargetCatalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace nalvo;
namespace ids = ModulationTreeIds;
using Format = ModulationStateFormat;

namespace
{
    // Attributes parsed from XML arrive as strings, so a number in a tree built here is text until
    // the code under test converts it.
    juce::ValueTree fromXml (const std::string& xml)
    {
        return juce::ValueTree::fromXml (juce::String::fromUTF8 (xml.c_str()));
    }

    /** Every route of a state as "slot target min max unipolar inverted bypassed". */
    std::multiset<std::string> routesOf (const juce::ValueTree& state)
    {
        // A multiset ignores the order of sources and routes but still counts duplicates, so a
        // route pasted twice would show up as a difference.
        std::multiset<std::string> routes;

        // The three flags are joined without spaces after the range. A route from slot 6 with
        // unipolar set and the other two clear reads "6 material_2_probe 0.000 0.500 100".
        for (const auto& source : state)
            for (const auto& route : source)
                if (route.hasType (ids::route))
                    routes.insert (source[ids::id].toString().toStdString() + " " + route[ids::target].toString().toStdString()
                                   + " " + juce::String ((double) route[ids::min], 3).toStdString()
                                   + " " + juce::String ((double) route[ids::max], 3).toStdString()
                                   + " " + route[ids::unipolar].toString().toStdString()
                                   + route[ids::inverted].toString().toStdString()
                                   + route[ids::bypassed].toString().toStdString());

        return routes;
    }

    /** Same types, same properties in the same order, numbers equal at float precision. */
    void expectSameTree (const juce::ValueTree& actual, const juce::ValueTree& expected)
    {
        // A failed ASSERT leaves only this call. In the recursion a mismatch ends the comparison
        // of that subtree, while the caller goes on with the next child.
        ASSERT_EQ (actual.getType(), expected.getType());
        ASSERT_EQ (actual.getNumProperties(), expected.getNumProperties()) << actual.toXmlString();

        for (int i = 0; i < expected.getNumProperties(); ++i)
        {
            const auto name = expected.getPropertyName (i);
            ASSERT_EQ (actual.getPropertyName (i), name) << actual.toXmlString();

            // The expected tree holds text from XML and the actual one may hold numbers, so "0.5"
            // and 0.5 have to compare equal. Both sides must agree on being a finite number before
            // the values are compared; anything else is compared as text.
            const auto a = Format::readFiniteNumber (actual[name]);
            const auto e = Format::readFiniteNumber (expected[name]);
            ASSERT_EQ (a.has_value(), e.has_value()) << name.toString();

            if (a)
            {
                EXPECT_FLOAT_EQ ((float) *a, (float) *e) << name.toString();
            }
            else
            {
                EXPECT_EQ (actual[name].toString(), expected[name].toString()) << name.toString();
            }
        }

        ASSERT_EQ (actual.getNumChildren(), expected.getNumChildren()) << actual.toXmlString();

        for (int i = 0; i < expected.getNumChildren(); ++i)
            expectSameTree (actual.getChild (i), expected.getChild (i));
    }

    std::multiset<std::string> withoutLayer (std::multiset<std::string> routes, int layer)
    {
        // Layers count from 0 in code and from 1 in parameter ids, so layer 4 gives "material_5_".
        // The closing underscore keeps the prefix of layer 0 from matching an id such as
        // "material_10_".
        const auto prefix = "material_" + std::to_string (layer + 1) + "_";

        // erase returns the iterator after the removed element, so the loop must not advance again
        // after it. The leading space ties the match to the start of the target field.
        for (auto it = routes.begin(); it != routes.end();)
            it = it->find (" " + prefix) != std::string::npos ? routes.erase (it) : std::next (it);

        return routes;
    }

    /** Sources 0..6 as by default plus a shape source in slot 7; routes on layers 1 and 4 and on global targets. */
    juce::ValueTree makeLiveState()
    {
        // Routes leave out flags and sources are listed out of slot order on purpose;
        // normaliseState supplies the defaults, such as unipolar 1, that the tests below expect to
        // find in copies.
        return Format::normaliseState (fromXml (
            R"(<modulation format="modulators" version="3">)"
            R"(<source id="6" type="random">)"
            R"(<route target="material_2_probe" min="0" max="0.5"/>)"
            R"(<route target="material_2_gain" min="-0.25" max="0.75" unipolar="0" inverted="1"/>)"
            R"(<route target="material_5_fade_in" min="0" max="0.3"/>)"
            R"(<route target="fracture_density" min="0" max="0.4"/>)"
            R"(</source>)"
            R"(<source id="7" type="shape">)"
            R"(<route target="material_2_tune" min="-12" max="0" bypassed="1"/>)"
            R"(<route target="material_2_pan" min="0" max="0.6"/>)"
            R"(</source>)"
            R"(<source id="0" type="macroX"><route target="material_5_pan" min="0" max="0.2"/></source>)"
            R"(</modulation>)"));
    }
} // namespace

TEST (LayerModulationFormat, LayerParametersMapToTheirTargets)
{
    // A layer's targets are not one contiguous block, so the test tries each target instead of a
    // range: pan is target 25 for layer 1 and 49 for layer 4.
    for (int layer = 0; layer < EngineMath::numLayers; ++layer)
    {
        int found = 0;

        for (int target = 0; target < EngineMath::numTargets; ++target)
        {
            if (const auto parameter = LayerModulationFormat::parameterFor (layer, target))
            {
                ++found;
                // The way back must give the same target. This also rules out two targets sharing
                // a parameter number, since one number can lead back to only one target.
                EXPECT_EQ (LayerModulationFormat::targetFor (layer, *parameter), target);
            }
        }

        // With the numbers known to be distinct, the count shows that no layer has too few or too
        // many targets.
        EXPECT_EQ (found, LayerModulationFormat::numLayerParameters);
    }

    // Fixed values pin the numbering itself, which a round trip alone would not notice if both
    // directions changed together. Parameter 3 is pan.
    EXPECT_EQ (LayerModulationFormat::targetFor (1, 3), 25);
    EXPECT_EQ (getModulationTargetInfo (LayerModulationFormat::targetFor (4, 3)).parameterId, "material_5_pan");
    EXPECT_FALSE (LayerModulationFormat::parameterFor (0, 12).has_value()) << "global targets belong to no layer";
}

TEST (LayerModulationFormat, CopyHoldsTheLayersRoutesBySlotAndTarget)
{
    // The text of the whole state is kept so that any side effect of copying shows up, including
    // one outside the copied layer.
    const auto state = makeLiveState();
    const auto before = state.toXmlString();
    const auto copy = LayerModulationFormat::copyLayerRoutes (state, 1);
    EXPECT_EQ (state.toXmlString(), before) << "copying changes nothing";

    // Layer 1 has two routes from slot 6 and two from slot 7. Their ids become parameter numbers:
    // probe 0, gain 9, tune 2 and pan 3. Routes to material_5 and fracture_density are left out,
    // and the order of properties counts because expectSameTree checks it.
    const auto expected = fromXml (
        R"(<layerModulation version="3">)"
        R"(<route min="0.0" max="0.5" unipolar="1" inverted="0" bypassed="0" source="6" parameter="0"/>)"
        R"(<route min="-0.25" max="0.75" unipolar="0" inverted="1" bypassed="0" source="6" parameter="9"/>)"
        R"(<route min="-12.0" max="0.0" unipolar="1" inverted="0" bypassed="1" source="7" parameter="2"/>)"
        R"(<route min="0.0" max="0.6" unipolar="1" inverted="0" bypassed="0" source="7" parameter="3"/>)"
        R"(</layerModulation>)");

    expectSameTree (copy, expected);

    // A layer without routes still yields a typed tree with a version, which can be pasted to
    // clear another layer.
    const auto empty = LayerModulationFormat::copyLayerRoutes (state, 2);
    EXPECT_TRUE (empty.hasType (ids::layerModulation));
    EXPECT_EQ ((int) empty[ids::version], 3);
    EXPECT_EQ (empty.getNumChildren(), 0);
}

TEST (LayerModulationFormat, PasteRetargetsRoutesOntoAnotherLayer)
{
    auto state = makeLiveState();
    const auto original = routesOf (state);
    // The copy is taken once, before the paste, and names no layer. That is why the same tree can
    // go onto layer 4 although it came from layer 1.
    const auto copy = LayerModulationFormat::copyLayerRoutes (state, 1);

    LayerModulationFormat::pasteLayerRoutes (state, 4, copy);

    // Layer 4's own routes (from slots 6 and 0) are gone; layer 1's routes now also drive layer 4.
    auto expected = withoutLayer (original, 4);
    // Ranges and flags travel unchanged and only the target differs: tune keeps -12 to 0 and its
    // bypass, hence the flags 101.
    expected.insert ({ "6 material_5_probe 0.000 0.500 100",
                       "6 material_5_gain -0.250 0.750 010",
                       "7 material_5_tune -12.000 0.000 101",
                       "7 material_5_pan 0.000 0.600 100" });
    EXPECT_EQ (routesOf (state), expected);

    // The pasted values need no repair.
    EXPECT_EQ (routesOf (Format::normaliseState (state)), routesOf (state));

    // Pasting a layer onto itself keeps its set of routes.
    const auto beforeSelf = routesOf (state);
    // The argument is evaluated before the paste begins, so the routes are already copied when the
    // layer's old ones are replaced.
    LayerModulationFormat::pasteLayerRoutes (state, 1, LayerModulationFormat::copyLayerRoutes (state, 1));
    EXPECT_EQ (routesOf (state), beforeSelf);

    // Pasting an empty tree clears the layer.
    LayerModulationFormat::pasteLayerRoutes (state, 4, LayerModulationFormat::copyLayerRoutes (state, 3));
    // Layer 3 has no routes, so the four routes pasted onto layer 4 above disappear and nothing
    // takes their place.
    EXPECT_EQ (routesOf (state), withoutLayer (beforeSelf, 4));
}

TEST (LayerModulationFormat, PasteSkipsWhatItCannotPlaceAndRepairsValues)
{
    auto state = makeLiveState();
    // Routes of other layers and of global targets must come through the paste untouched, so they
    // form the base of the expected set.
    const auto others = withoutLayer (routesOf (state), 0);

    // The first six entries must be skipped one by one without stopping the paste. Of the
    // remaining four, two need repair, one repeats a slot and parameter already used, and the last
    // is plain and proves that later entries are still reached.
    const auto stored = fromXml (
        R"(<layerModulation version="3">)"
        R"(<route source="9" parameter="1" min="0" max="0.5"/>)"          // slot 9 holds no source
        R"(<route source="6" parameter="10" min="0" max="0.5"/>)"         // no such layer parameter
        R"(<route source="-1" parameter="1" min="0" max="0.5"/>)"
        R"(<route parameter="1" min="0" max="0.5"/>)"
        R"(<route source="99999999999" parameter="1" min="0" max="0.5"/>)"
        R"(<point source="6" parameter="3" min="0" max="0.5"/>)"          // not a route
        R"(<route source="7" parameter="2" min="nan" max="1e300" unipolar="banana"/>)"
        R"(<route source="7" parameter="3" min="0.9" max="-5" unipolar="0" inverted="yes" extra="dropped"/>)"
        R"(<route source="7" parameter="3" min="0" max="0.1"/>)"          // second route of one slot and parameter
        R"(<route source="2" parameter="1" min="0" max="0.25"/>)"
        R"(</layerModulation>)");

    LayerModulationFormat::pasteLayerRoutes (state, 0, stored);

    auto expected = others;
    // For tune, a minimum of nan and a maximum of 1e300 both become 0, and the unreadable unipolar
    // flag becomes 1. For pan, -5 is limited to -1 and the ends are put in order, giving -1 to
    // 0.9. The first pan route wins, so the later 0 to 0.1 is absent.
    expected.insert ({ "7 material_1_tune 0.000 0.000 100",
                       "7 material_1_pan -1.000 0.900 010",
                       "2 material_1_magnify 0.000 0.250 100" });
    EXPECT_EQ (routesOf (state), expected);
    // Normalising again must change no route, which shows that paste leaves values already in the
    // form the state format wants.
    EXPECT_EQ (routesOf (Format::normaliseState (state)), routesOf (state));
}

TEST (LayerModulationFormat, OlderVersionsMigrateTheSourceSlot)
{
    struct Case
    {
        const char* stored;
        const char* route;
    };

    // Without a version, or with version 1, stored slots 0 and 1 land on slots 6 and 7. In version
    // 2, slot 2 lands on 6 while slot 1 stays 1. Version 3 slots are used as they are. The pasted
    // flags are the defaults, 100.
    const Case cases[] {
        { R"(<layerModulation><route source="0" parameter="3" min="0" max="0.5"/></layerModulation>)", "6 material_3_pan 0.000 0.500 100" },
        { R"(<layerModulation version="1"><route source="1" parameter="3" min="0" max="0.5"/></layerModulation>)", "7 material_3_pan 0.000 0.500 100" },
        { R"(<layerModulation version="2"><route source="2" parameter="3" min="0" max="0.5"/></layerModulation>)", "6 material_3_pan 0.000 0.500 100" },
        { R"(<layerModulation version="2"><route source="1" parameter="3" min="0" max="0.5"/></layerModulation>)", "1 material_3_pan 0.000 0.500 100" },
        { R"(<layerModulation version="3"><route source="7" parameter="3" min="0" max="0.5"/></layerModulation>)", "7 material_3_pan 0.000 0.500 100" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stored);
        // The live state has sources in slots 1, 6 and 7, which each migrated route needs, as a
        // route to an empty slot would be skipped. Layer 2 starts without routes, so a paste adds
        // exactly one line and removes none.
        auto state = makeLiveState();
        const auto others = routesOf (state);

        LayerModulationFormat::pasteLayerRoutes (state, 2, fromXml (c.stored));

        auto expected = others;
        expected.insert (c.route);
        EXPECT_EQ (routesOf (state), expected);
    }
}
