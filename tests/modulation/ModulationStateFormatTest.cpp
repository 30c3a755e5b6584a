/*
 * Checks how stored modulation trees of versions 1 to 3 are turned into one canonical tree, and
 * how settings are read from a tree into plain records. Stored input is mostly written as XML,
 * normalised, and then compared in two ways: against a short expected tree that lists only the
 * interesting properties, and against a full check of the canonical rules. Normalising the result
 * again must change nothing. Further tests cover the number readers, slot migration, random and
 * oversized input, and several threads reading one tree.
 */
#include "modulation/ModulationStateFormat.h"
#include "modulation/ModulationTargetCatalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace nalvo;
namespace ids = ModulationTreeIds;
using Format = ModulationStateFormat;

namespace
{
    // XML attributes arrive as text, so trees built here also exercise the conversion from text to
    // numbers and flags. Text that does not parse gives an invalid tree.
    juce::ValueTree fromXml (const std::string& xml)
    {
        return juce::ValueTree::fromXml (juce::String::fromUTF8 (xml.c_str()));
    }

    // Gives failure messages something readable even when the tree is invalid.
    std::string describe (const juce::ValueTree& node)
    {
        return node.isValid() ? node.toXmlString().toStdString() : std::string ("<invalid>");
    }

    // Lets typed values be compared with text from XML: true and "1" both read as 1.0 and match.
    // Values that are not both finite numbers are compared as text.
    bool sameValue (const juce::var& actual, const juce::var& expected)
    {
        const auto a = Format::readFiniteNumber (actual);
        const auto e = Format::readFiniteNumber (expected);

        // The tolerance is relative for large values and absolute below 1: for an expected 40 it
        // is 0.00004, for an expected 0.3 it is 0.000001, which absorbs the rounding of 0.3 to
        // single precision.
        if (a && e)
            return std::abs (*a - *e) <= 1.0e-6 * std::max (1.0, std::abs (*e));

        return actual.toString() == expected.toString();
    }

    /** The expected tree lists a subset of each node's properties; children match one to one in
        type and order, except that an expected "shape" without points leaves the points unchecked. */
    void expectMatches (const juce::ValueTree& actual, const juce::ValueTree& expected, const std::string& path)
    {
        ASSERT_TRUE (actual.hasType (expected.getType())) << path << ": " << describe (actual);

        // Only the listed properties are looked at, and their order is ignored; surplus or
        // misplaced properties are left to expectCanonical.
        for (int i = 0; i < expected.getNumProperties(); ++i)
        {
            const auto name = expected.getPropertyName (i);
            EXPECT_TRUE (actual.hasProperty (name)) << path << " lacks " << name.toString();
            EXPECT_TRUE (sameValue (actual[name], expected[name]))
                << path << "." << name.toString() << " is " << actual[name].toString() << ", expected " << expected[name].toString();
        }

        // Lets a case write just a named shape when the default points are not its subject.
        if (expected.hasType (ids::shape) && expected.getNumChildren() == 0)
            return;

        // Fatal because the loop below pairs children by index; with different counts it would
        // report misleading mismatches.
        ASSERT_EQ (actual.getNumChildren(), expected.getNumChildren()) << path << ": " << describe (actual);

        for (int i = 0; i < expected.getNumChildren(); ++i)
            expectMatches (actual.getChild (i), expected.getChild (i), path + "/" + expected.getChild (i).getType().toString().toStdString() + "[" + std::to_string (i) + "]");
    }

    // Returns the names in stored order, so comparing two of these lists checks the order and the
    // absence of extra properties as well as presence.
    std::vector<std::string> propertyNames (const juce::ValueTree& node)
    {
        std::vector<std::string> names;

        for (int i = 0; i < node.getNumProperties(); ++i)
            names.push_back (node.getPropertyName (i).toString().toStdString());

        return names;
    }

    // Builds the exact property order for a source: a shared block of thirteen names, then either
    // the five that belong to shapes, or smooth followed by the optional names of random sources.
    std::vector<std::string> expectedSourceProperties (const juce::String& type, const juce::ValueTree& source)
    {
        std::vector<std::string> names { "id", "type", "trigger", "linked", "name", "bypassed", "evolution", "advance",
                                         "grainLength", "wraps", "sync", "hz", "division" };

        if (type == "shape")
        {
            names.insert (names.end(), { "phase", "loop", "grid", "step", "shapeLibraryKey" });
            return names;
        }

        names.push_back ("smooth");

        // Random sources may carry grid and step or lack them, so the list follows the source
        // itself and fixes only their position, grid before step. On a fixed source either name
        // would make the comparison fail.
        if (type == "random")
        {
            if (source.hasProperty (ids::grid))
                names.push_back ("grid");

            if (source.hasProperty (ids::step))
                names.push_back ("step");
        }

        return names;
    }

    // Asks for a value stored as a double, so a number that was passed through as text fails even
    // if it is in range.
    void expectFiniteIn (const juce::var& value, double low, double high, const std::string& what)
    {
        ASSERT_TRUE (value.isDouble()) << what;
        const auto number = (double) value;
        EXPECT_TRUE (std::isfinite (number)) << what;
        EXPECT_GE (number, low) << what;
        EXPECT_LE (number, high) << what;
        // Widening to double after a round trip through float gives back the same value only if it
        // was already rounded: 0.5 passes, a plain double 0.3 does not.
        EXPECT_EQ (number, (double) (float) number) << what << " is held at single precision";
    }

    void expectIntIn (const juce::var& value, int low, int high, const std::string& what)
    {
        ASSERT_TRUE (value.isInt()) << what;
        EXPECT_GE ((int) value, low) << what;
        EXPECT_LE ((int) value, high) << what;
    }

    // Matches exactly, including case, and prints the offending text if none of the choices fits.
    void expectOneOf (const juce::var& value, std::initializer_list<const char*> texts, const std::string& what)
    {
        ASSERT_TRUE (value.isString()) << what;
        bool found = false;

        for (auto* text : texts)
            found = found || value.toString() == text;

        EXPECT_TRUE (found) << what << " is " << value.toString();
    }

    /** Everything the canonical form promises: fixed sources first, user sources by slot, every
        property present in order with its type and range, routes by catalogue order. */
    void expectCanonical (const juce::ValueTree& state)
    {
        ASSERT_TRUE (state.hasType (ids::modulation));
        EXPECT_EQ (propertyNames (state), (std::vector<std::string> { "format", "version" }));
        EXPECT_EQ (state[ids::format].toString(), "modulators");
        EXPECT_TRUE (state[ids::version].isInt());
        EXPECT_EQ ((int) state[ids::version], 3);

        // The six fixed sources are present in every canonical state; user sources can only add to
        // them.
        ASSERT_GE (state.getNumChildren(), 6);
        ASSERT_LE (state.getNumChildren(), numModulatorSlots);

        // Starting below zero lets id 0 pass, and demanding a strictly larger id each time rules
        // out two sources in one slot.
        int previousId = -1;

        for (int i = 0; i < state.getNumChildren(); ++i)
        {
            const auto source = state.getChild (i);
            const auto where = "source " + std::to_string (i);
            ASSERT_TRUE (source.hasType (ids::source)) << where;
            ASSERT_TRUE (source[ids::id].isInt()) << where;

            const int id = source[ids::id];
            EXPECT_GT (id, previousId) << where;
            previousId = id;

            const auto type = source[ids::type].toString();
            // The kind is used as a number from here on: 0 is random, 1 is shape, and from 2
            // upwards come the fixed sources.
            const int kind = Format::parseModulatorKind (type);
            ASSERT_LT (kind, numModulatorKinds) << where;

            if (i < 6)
            {
                EXPECT_EQ (id, i) << where;
            }

            // A fixed source's slot follows from its kind. The key source is kind 6 and so must
            // have id 4. User kinds must stay within 6 to 13.
            if (kind >= 2)
            {
                EXPECT_EQ (id, kind - 2) << where;
            }
            else
            {
                EXPECT_TRUE (id >= 6 && id <= 13) << where;
            }

            EXPECT_EQ (propertyNames (source), expectedSourceProperties (type, source)) << where;

            const bool shape = kind == 1;
            // Shapes have their own set of trigger texts. The list type is spelled out because a
            // bare braced list cannot be an operand of the conditional operator.
            expectOneOf (source[ids::trigger], shape ? std::initializer_list<const char*> { "off", "note", "grain" }
                                                     : std::initializer_list<const char*> { "grain", "note", "cyclic" }, where + " trigger");
            EXPECT_TRUE (source[ids::linked].isBool()) << where;
            ASSERT_TRUE (source[ids::name].isString()) << where;
            EXPECT_LE (source[ids::name].toString().length(), Format::maxNameLength) << where;
            EXPECT_EQ (source[ids::name].toString(), source[ids::name].toString().trim()) << where;
            EXPECT_TRUE (source[ids::bypassed].isBool()) << where;
            EXPECT_TRUE (source[ids::evolution].isBool()) << where;

            if (kind >= 2)
            {
                EXPECT_FALSE ((bool) source[ids::evolution]) << where;
            }

            expectOneOf (source[ids::advance], { "lifetime", "wrap" }, where + " advance");
            EXPECT_TRUE (source[ids::grainLength].isBool()) << where;
            expectIntIn (source[ids::wraps], 1, 128, where + " wraps");
            EXPECT_TRUE (source[ids::sync].isBool()) << where;
            // The lower bound is written as 0.01f on purpose: as a float it is slightly below the
            // double 0.01, so a rate clamped to the minimum would fail against the double.
            expectFiniteIn (source[ids::hz], 0.01f, 40.0, where + " hz");
            expectIntIn (source[ids::division], 0, 18, where + " division");

            if (shape)
            {
                expectFiniteIn (source[ids::phase], 0.0, 360.0, where + " phase");
                expectOneOf (source[ids::loop], { "off", "on", "pingpong" }, where + " loop");
                EXPECT_TRUE (source[ids::step].isBool()) << where;
                EXPECT_TRUE (source[ids::shapeLibraryKey].isString()) << where;
            }
            else
            {
                expectFiniteIn (source[ids::smooth], 0.0, 1.0, where + " smooth");

                if (source.hasProperty (ids::step))
                {
                    EXPECT_TRUE (source[ids::step].isBool()) << where;
                }
            }

            // Shapes must have a grid through the property list above; for random sources it is
            // checked only when present.
            if (source.hasProperty (ids::grid))
            {
                ASSERT_TRUE (source[ids::grid].isInt()) << where;
                const std::set<int> grids { 0, 4, 8, 16, 32 };
                EXPECT_TRUE (grids.count ((int) source[ids::grid]) == 1) << where;
            }

            // Index of the first route: 0 if the source has no shape child, 1 if it does.
            int child = 0;
            const auto shapeNode = source.getChildWithName (ids::shape);

            // A shape source must have its shape as the first child, a random source may have one.
            // A shape under a fixed source is not skipped here, so the route loop rejects it.
            if (shape || (kind == 0 && shapeNode.isValid()))
            {
                ASSERT_TRUE (source.getChild (0).hasType (ids::shape)) << where;
                EXPECT_EQ (propertyNames (shapeNode), (std::vector<std::string> { "name", "version" })) << where;

                if (kind == 0)
                {
                    EXPECT_EQ (shapeNode[ids::name].toString(), "Probability");
                }

                ASSERT_GE (shapeNode.getNumChildren(), 2) << where;
                ASSERT_LE (shapeNode.getNumChildren(), ShapeCurve::maxPoints) << where;

                for (const auto& point : shapeNode)
                {
                    EXPECT_TRUE (point.hasType (ids::point));
                    expectFiniteIn (point[ids::x], 0.0, 1.0, where + " point x");
                    expectFiniteIn (point[ids::y], 0.0, 1.0, where + " point y");
                    expectFiniteIn (point[ids::bend], -1.0, 1.0, where + " point bend");
                    expectFiniteIn (point[ids::handleX], 0.0, 1.0, where + " point handle");
                }

                child = 1;
            }

            // Strictly rising catalogue indices give both the order of the routes and at most one
            // route per target within a source.
            int previousTarget = -1;

            for (; child < source.getNumChildren(); ++child)
            {
                const auto route = source.getChild (child);
                const auto at = where + " route " + std::to_string (child);
                ASSERT_TRUE (route.hasType (ids::route)) << at;
                EXPECT_EQ (propertyNames (route), (std::vector<std::string> { "target", "min", "max", "unipolar", "inverted", "bypassed" })) << at;

                const auto target = Format::findTarget (route[ids::target].toString());
                ASSERT_TRUE (target.has_value()) << at;
                EXPECT_GT (*target, previousTarget) << at;
                previousTarget = *target;

                // The limit depends on the target: it is 48 for the tune targets used below, so a
                // stored -60 has to come out as -48.
                const double depth = getModulationTargetMaxDepth (*target);
                expectFiniteIn (route[ids::min], -depth, depth, at + " min");
                expectFiniteIn (route[ids::max], -depth, depth, at + " max");
                EXPECT_LE ((double) route[ids::min], (double) route[ids::max]) << at;
                ASSERT_TRUE (route[ids::unipolar].isBool()) << at;
                EXPECT_TRUE (route[ids::inverted].isBool()) << at;
                EXPECT_TRUE (route[ids::bypassed].isBool()) << at;

                // A route that is not unipolar must have zero inside its range; a stored 0.3 to
                // 0.8 therefore becomes 0 to 0.8.
                if (! (bool) route[ids::unipolar])
                {
                    EXPECT_LE ((double) route[ids::min], 0.0) << at;
                    EXPECT_GE ((double) route[ids::max], 0.0) << at;
                }
            }
        }
    }

    /** Normalising a canonical tree again, also after a trip through XML text, changes nothing. */
    void expectStable (const juce::ValueTree& canonical)
    {
        const auto text = canonical.toXmlString();
        EXPECT_EQ (Format::normaliseState (canonical).toXmlString(), text);
        // The trip through XML turns every typed property into text, so this also shows that
        // reading the text restores the same values.
        EXPECT_EQ (Format::normaliseState (juce::ValueTree::fromXml (text)).toXmlString(), text);
    }

    // Names only id and type, which is enough for expectMatches. Some cases cut this string at a
    // source tag to swap in a fixed source with other values, so the text of the tags matters.
    const std::string fixedSources = R"(<source id="0" type="macroX"/><source id="1" type="macroY"/>)"
                                     R"(<source id="2" type="macro1"/><source id="3" type="macro2"/>)"
                                     R"(<source id="4" type="key"/><source id="5" type="velocity"/>)";

    // A state built from nothing holds the six fixed sources and one random source in slot 6.
    const std::string defaultState = "<modulation format=\"modulators\" version=\"3\">" + fixedSources
                                     + R"(<source id="6" type="random" name="" trigger="grain" linked="0" bypassed="0")"
                                       R"( evolution="0" advance="lifetime" grainLength="1" wraps="4" sync="0" hz="1")"
                                       R"( division="6" smooth="0"/></modulation>)";
} // namespace

//==============================================================================
TEST (ModulationStateFormat, ReadsNumbersThroughOneCheckedReader)
{
    // An empty number means that the reader must refuse the value instead of returning zero.
    struct Case
    {
        juce::var value;
        std::optional<double> number;
    };

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // Finite numbers pass whether they are typed or written as text, with blanks around them or a
    // leading plus sign. Text is refused if anything is left over after the number, as in "12abc",
    // or if the value is not finite, as with "1e999", which exceeds the range of a double.
    const std::vector<Case> cases {
        { juce::var(), {} },
        { 7, 7.0 },
        { (juce::int64) 1 << 40, 1099511627776.0 },
        { 2.5, 2.5 },
        { true, 1.0 },
        { nan, {} },
        { inf, {} },
        { -inf, {} },
        { 1.0e300, 1.0e300 },
        { " 6 ", 6.0 },
        { "+0.25", 0.25 },
        { "-1e3", -1000.0 },
        { "1e999", {} },
        { "nan", {} },
        { "inf", {} },
        { "abc", {} },
        { "12abc", {} },
        { "", {} },
        { "--1", {} },
        { "0x10", {} },
    };

    for (size_t i = 0; i < cases.size(); ++i)
    {
        juce::ValueTree node ("n");
        node.setProperty ("v", cases[i].value, nullptr);
        // Compares the optionals exactly, without a tolerance: both must be empty or both hold the
        // same double.
        EXPECT_EQ (Format::readFiniteProperty (node, "v"), cases[i].number) << "case " << i;
    }

    // One node with awkward values, read through each typed reader in turn to show where their
    // answers differ.
    juce::ValueTree node ("n");
    node.setProperty ("big", 1.0e300, nullptr);
    node.setProperty ("float", 1.0e38, nullptr);
    node.setProperty ("negative", -1.0e300, nullptr);
    node.setProperty ("fraction", -6.9, nullptr);
    node.setProperty ("text", "yes", nullptr);
    node.setProperty ("nan", nan, nullptr);

    EXPECT_FALSE (Format::readFloatProperty (node, "big").has_value()) << "beyond the float range counts as not finite";
    // 1.0e38 still fits, since the largest float is about 3.4e38.
    EXPECT_EQ (Format::readFloatProperty (node, "float"), 1.0e38f);
    // Integers saturate at the ends of the int range, while the float reader above gives nothing
    // for the same value.
    EXPECT_EQ (Format::readIntegerProperty (node, "big"), std::numeric_limits<int>::max());
    EXPECT_EQ (Format::readIntegerProperty (node, "negative"), std::numeric_limits<int>::min());
    // The fraction is cut off towards zero: -6.9 gives -6, not -7.
    EXPECT_EQ (Format::readIntegerProperty (node, "fraction"), -6);
    EXPECT_FALSE (Format::readIntegerProperty (node, "nan").has_value());
    // The fallback and the clamp are separate steps: NaN counts as absent and gives the fallback
    // 4, whereas 1.0e300 is a number and is clamped to 128.
    EXPECT_EQ (Format::readClampedInt (node, "nan", 4, 1, 128), 4);
    EXPECT_EQ (Format::readClampedInt (node, "big", 4, 1, 128), 128);

    // Flags accept the word "yes", although it is no number.
    EXPECT_TRUE (Format::readBoolProperty (node, "text", false));
    EXPECT_TRUE (Format::readBoolProperty (node, "nan", true)) << "NaN is no flag: the fallback holds";
    EXPECT_FALSE (Format::readBoolProperty (node, "nan", false));
    // For a flag it is enough that the number is finite and not zero; that it is too large for a
    // float does not matter.
    EXPECT_TRUE (Format::readBoolProperty (node, "big", false));
    EXPECT_TRUE (Format::readBoolProperty (node, "missing", true));
}

TEST (ModulationStateFormat, SlotsOfOlderVersionsAndSourceIds)
{
    // Version 1 adds six to every slot, so 0 to 7 become 6 to 13. Version 2 leaves 0 and 1 alone
    // and adds four from 2 upwards, so 9 becomes 13. Version 3 keeps the slot. Negative slots stay
    // invalid as -1.
    EXPECT_EQ (Format::migrateSourceSlot (-1, 1), -1);
    EXPECT_EQ (Format::migrateSourceSlot (0, 1), 6);
    EXPECT_EQ (Format::migrateSourceSlot (7, 1), 13);
    EXPECT_EQ (Format::migrateSourceSlot (1, 2), 1);
    EXPECT_EQ (Format::migrateSourceSlot (2, 2), 6);
    EXPECT_EQ (Format::migrateSourceSlot (9, 2), 13);
    EXPECT_EQ (Format::migrateSourceSlot (9, 3), 9);
    EXPECT_EQ (Format::migrateSourceSlot (std::numeric_limits<int>::max(), 1), -1) << "no overflow on a huge stored slot";

    // Ids from 0 to 13 are accepted, also as text. Other numbers are refused and not clamped,
    // because clamping would move a source into a slot it never had.
    const std::vector<std::pair<juce::var, std::optional<int>>> sourceIds {
        { 0, 0 }, { 13, 13 }, { 14, {} }, { -3, {} }, { juce::var(), {} }, { "7", 7 }, { 1.0e300, {} },
        { std::numeric_limits<double>::quiet_NaN(), {} }, { "seven", {} }
    };

    for (size_t i = 0; i < sourceIds.size(); ++i)
    {
        juce::ValueTree source (ids::source);

        // A void value stands for a source that has no id property at all.
        if (! sourceIds[i].first.isVoid())
            source.setProperty (ids::id, sourceIds[i].first, nullptr);

        EXPECT_EQ (Format::readSourceId (source), sourceIds[i].second) << "case " << i;
    }

    // Going from index to parameter id and back must give the same index, which also proves that
    // no two targets share an id.
    for (int target = 0; target < EngineMath::numTargets; ++target)
        EXPECT_EQ (Format::findTarget (getModulationTargetInfo (target).parameterId), target);

    EXPECT_FALSE (Format::findTarget ("no_such_parameter").has_value());
}

TEST (ModulationStateFormat, UnusableTreesGiveTheDefaultState)
{
    // Most of these carry a source in slot 7, so accepting one by mistake would show up as a
    // result with slot 7 filled and slot 6 missing. The capital letter in "Modulators" shows that
    // the format text is compared by case.
    const std::vector<juce::ValueTree> unusable {
        juce::ValueTree(),
        fromXml (R"(<other format="modulators" version="3"/>)"),
        fromXml (R"(<modulation format="Modulators" version="3"><source id="7" type="random"/></modulation>)"),
        fromXml (R"(<modulation format="modulators" version="0"><source id="7" type="random"/></modulation>)"),
        fromXml (R"(<modulation format="modulators" version="4"><source id="7" type="random"/></modulation>)"),
        fromXml (R"(<modulation format="modulators"><source id="7" type="random"/></modulation>)"),
    };

    const auto expected = fromXml (defaultState);

    for (const auto& stored : unusable)
    {
        SCOPED_TRACE (describe (stored));
        const auto result = Format::normaliseState (stored);
        expectMatches (result, expected, "modulation");
        expectCanonical (result);
        // Comparing the full text covers what the short expected tree does not list.
        EXPECT_EQ (result.toXmlString(), Format::createDefaultState().toXmlString());
    }

    EXPECT_EQ (Format::normaliseState (fromXml (R"(<modulation format="modulators" version="3"/>)")).getNumChildren(), 6)
        << "an accepted tree without sources keeps only the fixed ones";
}

TEST (ModulationStateFormat, StoredTreesOfEveryVersionBecomeCanonical)
{
    // Both trees are kept as XML; the expected one may leave out any property that the case is not
    // about.
    struct Case
    {
        const char* name;
        std::string stored;
        std::string expected;
    };

    // Ends inside the version attribute, so each case supplies the version number and the closing
    // quote itself.
    const std::string head = R"(<modulation format="modulators" version=")";

    // Steps combine, and their order matters. Route limits are read, clamped, then put in order:
    // min 5 becomes 1 and an infinite max counts as 0, giving 0 to 1. A name is trimmed, cut to 40
    // characters and trimmed again: 39 letters followed by " tail" would otherwise keep the blank
    // at position 40. In version 1, slot 8 would move to 14 and is dropped, while macro1 goes to
    // slot 2 whatever its id. An unlisted grid such as 24 becomes 0, but "banana" is no number and
    // gives the default 16.
    const std::vector<Case> cases {
        { "version 1 moves user slots up by six; fixed ids mean nothing",
          head + R"(1"><source id="0" type="random" name="first"/><source id="7" type="shape" name="last"/>)"
                 R"(<source id="8" type="random" name="dropped"/><source id="9" type="macro1" name="Mac"/></modulation>)",
          head + R"(3"><source id="0" type="macroX"/><source id="1" type="macroY"/><source id="2" type="macro1" name="Mac"/>)"
                 R"(<source id="3" type="macro2"/><source id="4" type="key"/><source id="5" type="velocity"/>)"
                 R"(<source id="6" type="random" name="first"/><source id="13" type="shape" name="last"><shape name="Rise"/></source></modulation>)" },

        { "version 2 moves user slots from 2 on up by four",
          head + R"(2"><source id="1" type="random" name="dropped"/><source id="2" type="random" name="six"/>)"
                 R"(<source id="9" type="shape" name="thirteen"/><source id="3" type="macro2" name="ok"/><source id="4" type="macro2" name="wrong id"/></modulation>)",
          head + "3\">" + R"(<source id="0" type="macroX"/><source id="1" type="macroY"/><source id="2" type="macro1"/>)"
                 R"(<source id="3" type="macro2" name="ok"/><source id="4" type="key"/><source id="5" type="velocity"/>)"
                 R"(<source id="6" type="random" name="six"/><source id="13" type="shape" name="thirteen"><shape name="Rise"/></source></modulation>)" },

        { "version 3 keeps slots; wrong fixed ids, user sources in fixed slots and second sources of a slot are dropped",
          head + R"(3"><source id="5" type="random" name="dropped"/><source id="3" type="key" name="dropped"/>)"
                 R"(<source id="8" type="shape" name="first"/><source id="8" type="random" name="second"/>)"
                 R"(<source id="4" type="key" name="Keys"/><source id="10" type="Random"/><route target="fracture_pan"/>)"
                 R"(<source type="random"/><source id="14" type="random"/></modulation>)",
          head + "3\">" + fixedSources.substr (0, fixedSources.find ("<source id=\"4\""))
                 + R"(<source id="4" type="key" name="Keys"/><source id="5" type="velocity"/>)"
                 R"(<source id="8" type="shape" name="first"><shape name="Rise"/></source></modulation>)" },

        { "names are trimmed and cut (never ending in white space); numbers are clamped, made finite and held at single precision; "
          "a property holding no number counts as absent",
          head + R"(3"><source id="6" type="shape" name="  Wobble  " hz="0" phase="400" wraps="0" division="-3" grid="24"/>)"
                 R"(<source id="7" type="random" name="abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij" hz="100" wraps="500" division="25" grid="32" smooth="7"/>)"
                 R"(<source id="8" type="random" hz="nan" wraps="lots" smooth="-1" phase="90" loop="off"/>)"
                 R"(<source id="9" type="shape" hz="0.3" phase="-5" grid="banana" division="2.9"/>)"
                 R"(<source id="10" type="random" name=" abcdefghijabcdefghijabcdefghijabcdefghi tail"/></modulation>)",
          head + "3\">" + fixedSources
                 + R"(<source id="6" type="shape" name="Wobble" hz="0.01" phase="360" wraps="1" division="0" grid="0"><shape name="Rise"/></source>)"
                   R"(<source id="7" type="random" name="abcdefghijabcdefghijabcdefghijabcdefghij" hz="40" wraps="128" division="18" grid="32" smooth="1"/>)"
                   R"(<source id="8" type="random" hz="1" wraps="4" smooth="0"/>)"
                   R"(<source id="9" type="shape" hz="0.30000001192092896" phase="0" grid="16" division="2"><shape name="Rise"/></source>)"
                   R"(<source id="10" type="random" name="abcdefghijabcdefghijabcdefghijabcdefghi"/></modulation>)" },

        { "texts keep only the values of their kind; fixed sources never evolve",
          head + R"(3"><source id="0" type="macroX" trigger="note" evolution="1" linked="1"/>)"
                 R"(<source id="6" type="shape" trigger="cyclic" loop="pingpong" advance="wrap" evolution="true" linked="1" sync="yes"/>)"
                 R"(<source id="7" type="random" trigger="off" advance="Wrap" evolution="1" step="1"/></modulation>)",
          head + "3\">" + R"(<source id="0" type="macroX" trigger="note" evolution="0" linked="1"/>)" + fixedSources.substr (fixedSources.find ("<source id=\"1\""))
                 + R"(<source id="6" type="shape" trigger="off" loop="pingpong" advance="wrap" evolution="1" linked="0" sync="1"><shape name="Rise"/></source>)"
                   R"(<source id="7" type="random" trigger="grain" advance="lifetime" evolution="1" step="1"/></modulation>)" },

        { "routes are ordered, clamped to their depth and checked against the catalogue",
          head + R"(3"><source id="6" type="random">)"
                 R"(<route target="material_1_pan" min="0.9" max="-0.2"/>)"
                 R"(<route target="material_1_probe" min="0.3" max="0.8" unipolar="0"/>)"
                 R"(<route target="material_1_magnify" min="0.3" max="0.8" unipolar="1" inverted="1" bypassed="1"/>)"
                 R"(<route target="fracture_density" min="5" max="inf"/>)"
                 R"(<route target="material_1_tune" min="-30"/>)"
                 R"(<route target="material_2_tune" min="-60" max="1e300"/>)"
                 R"(<route target="not_a_parameter" min="0.5"/>)"
                 R"(<route target="fracture_pan" min="0.1" max="0.2"/><route target="fracture_pan" min="0.7" max="0.8"/>)"
                 R"(<other target="fracture_width"/><route target="fracture_width" min="0.5"/>)"
                 R"(</source></modulation>)",
          head + "3\">" + fixedSources
                 + R"(<source id="6" type="random">)"
                   R"(<route target="material_1_probe" min="0" max="0.8" unipolar="0" inverted="0" bypassed="0"/>)"
                   R"(<route target="material_1_magnify" min="0.3" max="0.8" unipolar="1" inverted="1" bypassed="1"/>)"
                   R"(<route target="material_1_tune" min="-30" max="0"/>)"
                   R"(<route target="material_1_pan" min="-0.2" max="0.9"/>)"
                   R"(<route target="material_2_tune" min="-48" max="0"/>)"
                   R"(<route target="fracture_density" min="0" max="1"/>)"
                   R"(<route target="fracture_pan" min="0.1" max="0.2"/>)"
                   R"(</source></modulation>)" },

        { "shapes: a shape source always has one, a random source only when stored, named Probability",
          head + R"(3"><source id="6" type="random"><shape name="Mine"><point x="0" y="0.2"/><point x="1" y="0.8"/></shape></source>)"
                 R"(<source id="7" type="shape" shapeLibraryKey="user:wave"><shape name="Wave"><point x="1" y="1"/><point x="0" y="0"/><point x="0.5" y="0.25" bend="9"/></shape></source>)"
                 R"(<source id="8" type="shape"><shape><point x="0.5" y="0.5"/></shape></source>)"
                 R"(<source id="2" type="macro1"><shape name="Mine"/></source></modulation>)",
          head + "3\">" + fixedSources
                 + R"(<source id="6" type="random"><shape name="Probability" version="1"><point x="0" y="0.2"/><point x="1" y="0.8"/></shape></source>)"
                   R"(<source id="7" type="shape" shapeLibraryKey="user:wave"><shape name="Wave"><point x="0" y="0" bend="0" handleX="0.5"/>)"
                   R"(<point x="0.5" y="0.25" bend="0.375"/><point x="1" y="1" bend="0" handleX="0.5"/></shape></source>)"
                   R"(<source id="8" type="shape"><shape name="Rise"><point x="0" y="0"/><point x="1" y="1"/></shape></source></modulation>)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto stored = fromXml (c.stored);
        // Catches a typing mistake in the XML of the case itself, which would otherwise look like
        // a fallback to the default state.
        ASSERT_TRUE (stored.isValid());
        // Copies of a ValueTree share the same data, so a change made during normalising would
        // reach the caller's tree. The text taken here is compared again at the end.
        const auto storedText = stored.toXmlString();

        const auto result = Format::normaliseState (stored);
        // The three checks complement each other: the values of this case, then the general rules
        // for every property, then that a second pass changes nothing.
        expectMatches (result, fromXml (c.expected), "modulation");
        expectCanonical (result);
        expectStable (result);
        EXPECT_EQ (stored.toXmlString(), storedText) << "the stored tree is left as it was";
    }
}

TEST (ModulationStateFormat, DefaultSourcesAndTheDefaultState)
{
    // Slot 9 is a user slot. The result must already have the full property list and a shape
    // child, without passing through normaliseState.
    const auto shape = Format::createDefaultSource (9, ModulatorKind::shape);
    EXPECT_EQ (propertyNames (shape), expectedSourceProperties ("shape", shape));
    ASSERT_EQ (shape.getNumChildren(), 1);
    EXPECT_EQ (shape.getChild (0)[ids::name].toString(), "Rise");
    ShapeCurve rise;
    // Reads the points back from the tree and compares them with the default curve, so the stored
    // shape and the one used by a free slot cannot drift apart.
    EXPECT_EQ (domain::readShapePoints (shape.getChild (0)), rise.makeDefault());

    // A fixed source takes its trigger from the same texts as a random source and gets no shape
    // child.
    const auto key = Format::createDefaultSource (4, ModulatorKind::key);
    EXPECT_EQ ((int) key[ids::id], 4);
    EXPECT_EQ (key[ids::type].toString(), "key");
    EXPECT_EQ (key[ids::trigger].toString(), "grain");
    EXPECT_EQ (key.getNumChildren(), 0);

    const auto state = Format::createDefaultState();
    expectCanonical (state);
    expectMatches (state, fromXml (defaultState), "modulation");
    expectStable (state);
}

TEST (ModulationStateFormat, MirrorReadsTheSameRulesAsTheCanonicalForm)
{
    // Mixes valid texts with values that need repair, so that reading the raw tree gives the right
    // result only if it applies the same clamps and fallbacks as normalising.
    const auto stored = fromXml (R"(<modulation format="modulators" version="3">)"
                                 R"(<source id="6" type="shape" trigger="grain" loop="pingpong" hz="1e300" phase="-4" division="99")"
                                 R"( grid="8" step="1" evolution="1" advance="wrap" wraps="0" grainLength="0" bypassed="1" sync="1"/>)"
                                 R"(<source id="7" type="random" trigger="cyclic" smooth="0.5" linked="1" hz="abc"/></modulation>)");

    // Reads the same source twice, once raw with text values and once normalised with typed
    // values. It is child 6 in the normalised tree because the six fixed sources come first.
    for (const auto& source : { stored.getChild (0), Format::normaliseState (stored).getChild (6) })
    {
        const auto config = Format::readSourceSettings (source);
        EXPECT_TRUE (config.inUse);
        EXPECT_EQ (config.kind, ModulatorKind::shape);
        // Texts become positions in their list: "grain" is 2 in off, note, grain, and "pingpong"
        // is 2 in off, on, pingpong.
        EXPECT_EQ (config.shape.trigger, 2);
        EXPECT_EQ (config.shape.loop, 2);
        // 1e300 does not fit a float and counts as absent, so the default 1 applies instead of the
        // upper limit 40. The division 99 is an ordinary integer and is clamped to 18.
        EXPECT_EQ (config.shape.hz, 1.0f);
        EXPECT_EQ (config.shape.phase, 0.0f);
        EXPECT_EQ (config.shape.division, 18);
        EXPECT_EQ (config.shape.grid, 8);
        EXPECT_TRUE (config.shape.step);
        EXPECT_TRUE (config.shape.sync);
        EXPECT_TRUE (config.evolution.enabled);
        EXPECT_EQ (config.evolution.advance, 1);
        EXPECT_EQ (config.evolution.wraps, 1);
        EXPECT_FALSE (config.evolution.grainLength);
        EXPECT_TRUE (config.bypassed);
    }

    const auto random = Format::readSourceSettings (stored.getChild (1));
    EXPECT_EQ (random.kind, ModulatorKind::random);
    // For a random source 2 means "cyclic", as the order is grain, note, cyclic; the same number
    // means "grain" for a shape.
    EXPECT_EQ (random.random.trigger, 2);
    EXPECT_EQ (random.random.smooth, 0.5f);
    EXPECT_TRUE (random.random.linked);
    EXPECT_EQ (random.random.hz, 1.0f) << "text in a number reads as missing";
    EXPECT_EQ (random.shape.grid, 16);

    // A random source without a stored shape reads as a level curve at 0.5, not as the rising ramp
    // that shapes start from.
    const auto flat = Format::readSourceCurve (stored.getChild (1), ModulatorKind::random);
    EXPECT_EQ (flat.evaluate (0.0f), 0.5f);
    EXPECT_EQ (flat.evaluate (1.0f), 0.5f);

    // An invalid tree reads as a slot that is not in use.
    EXPECT_FALSE (Format::readSourceSettings ({}).inUse);
    // The kind text is compared by case, and an unknown one falls back to random here. Normalising
    // is stricter and drops a source of type "Random" altogether.
    EXPECT_EQ (Format::readSourceSettings (fromXml (R"(<source type="Random"/>)")).kind, ModulatorKind::random);
    EXPECT_EQ (Format::readSourceSettings (fromXml (R"(<source type="velocity" evolution="1"/>)")).kind, ModulatorKind::velocity);
    // Evolution is ignored for fixed sources even when the stored flag is set.
    EXPECT_FALSE (Format::readSourceSettings (fromXml (R"(<source type="velocity" evolution="1"/>)")).evolution.enabled);

    // Route values read for the mirror are those the canonical form would keep.
    const auto route = fromXml (R"(<route target="material_1_tune" min="nan" max="-99" unipolar="0"/>)");
    const auto values = Format::readRouteValues (route, 16);
    // NaN counts as 0 and -99 is clamped to -48, which leaves min above max; putting them in order
    // gives -48 to 0. Zero is already at the edge, so the bipolar rule changes nothing.
    EXPECT_EQ (values.range, (ModulationRange { -48.0f, 0.0f }));
    EXPECT_FALSE (values.unipolar);

    // With no route to read, both ends are 0 and the route counts as unipolar.
    const auto missing = Format::readRouteValues ({}, 16);
    EXPECT_EQ (missing.range, (ModulationRange { 0.0f, 0.0f }));
    EXPECT_TRUE (missing.unipolar);
}

TEST (ModulationStateFormat, HostileTreeIsRepairedAndBounded)
{
    // The fixed seed makes every run build the same tree, so a failure can be repeated.
    juce::Random random (1234);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // Covers each way a number can go wrong: not finite, too large for a float or an int, text, an
    // array, a fraction and values out of range.
    const std::vector<juce::var> hostileNumbers { nan, inf, -inf, 1.0e300, -1.0e300, "text", "1e999", "", "12abc",
                                                  juce::var (juce::StringArray { "a" }), 3.7, -5, 1000000 };
    const std::vector<juce::String> types { "random", "shape", "macroX", "macroY", "macro1", "macro2", "key", "velocity", "Random", "" };
    const juce::Identifier numericProperties[] = { ids::id, ids::hz, ids::phase, ids::smooth, ids::division, ids::wraps,
                                                   ids::grid, ids::sync, ids::step, ids::evolution, ids::bypassed, ids::linked };

    // Returns a reference into the list, so the lists must outlive the use of the result. The
    // modulo-free draw stays within the list because nextInt excludes its upper bound.
    auto pick = [&random] (const auto& values) -> const auto& { return values[(size_t) random.nextInt ((int) values.size())]; };

    juce::ValueTree stored (ids::modulation);
    stored.setProperty (ids::format, "modulators", nullptr);
    // The version is stored as text here and must still be accepted; otherwise the default state
    // would come back and the checks on the huge source would fail.
    stored.setProperty (ids::version, "3", nullptr);

    const auto& catalogue = getModulationTargetCatalogue();

    for (int i = 0; i < 3000; ++i)
    {
        // About one child in ten has the wrong node type and must be passed over.
        juce::ValueTree source (random.nextInt (10) == 0 ? juce::Identifier ("route") : ids::source);
        source.setProperty (ids::type, pick (types), nullptr);

        // Half of the values are plain integers from -3 to 19, so that some sources do land in
        // valid slots instead of all being thrown away.
        for (const auto& name : numericProperties)
            source.setProperty (name, random.nextBool() ? pick (hostileNumbers) : juce::var (random.nextInt ({ -3, 20 })), nullptr);

        for (int r = 0; r < 40; ++r)
        {
            juce::ValueTree route (random.nextInt (8) == 0 ? ids::point : ids::route);
            route.setProperty (ids::target, random.nextInt (6) == 0 ? juce::String ("nonsense") : catalogue[(size_t) random.nextInt (114)].parameterId, nullptr);
            route.setProperty (ids::min, pick (hostileNumbers), nullptr);
            // Random limits between -100 and 100 go past the depth of 48 on tune targets and often
            // have min above max.
            route.setProperty (ids::max, random.nextBool() ? pick (hostileNumbers) : juce::var (random.nextDouble() * 200.0 - 100.0), nullptr);
            route.setProperty (ids::unipolar, pick (hostileNumbers), nullptr);
            route.setProperty (ids::inverted, pick (hostileNumbers), nullptr);
            source.appendChild (route, nullptr);
        }

        stored.appendChild (source, nullptr);
    }

    // One huge source in every user slot's way: a 10 MB name, 100000 points, thousands of routes.
    const auto hugeName = juce::String::repeatedString ("ab ", 3500000);
    juce::ValueTree huge (ids::source);
    huge.setProperty (ids::id, 6, nullptr);
    huge.setProperty (ids::type, "shape", nullptr);
    huge.setProperty (ids::name, "   " + hugeName, nullptr);
    // A number where text belongs; the result must still hold a string here.
    huge.setProperty (ids::shapeLibraryKey, nan, nullptr);
    huge.setProperty (ids::hz, hugeName, nullptr);
    huge.setProperty (ids::trigger, nan, nullptr);

    juce::ValueTree points (ids::shape);

    for (int i = 0; i < 100000; ++i)
    {
        // Coordinates run from -1 to 2 and arrive unsorted, with NaN, text or infinity mixed in at
        // steps of 7, 5 and 3, so that the bad values fall together in varying combinations.
        juce::ValueTree point (ids::point);
        point.setProperty (ids::x, i % 7 == 0 ? juce::var (nan) : juce::var (random.nextDouble() * 3.0 - 1.0), nullptr);
        point.setProperty (ids::y, i % 5 == 0 ? juce::var ("high") : juce::var (random.nextDouble() * 3.0 - 1.0), nullptr);
        point.setProperty (ids::bend, i % 3 == 0 ? juce::var (inf) : juce::var (random.nextDouble() * 10.0 - 5.0), nullptr);
        point.setProperty (ids::handleX, 1.0e300, nullptr);
        points.appendChild (point, nullptr);
    }

    huge.appendChild (points, nullptr);

    for (int r = 0; r < 5000; ++r)
    {
        // 5000 routes over 114 targets name each target at least 43 times, of which one may
        // remain. Both forms of min and the text in max are unusable as floats and read as 0.
        juce::ValueTree route (ids::route);
        route.setProperty (ids::target, catalogue[(size_t) (r % 114)].parameterId, nullptr);
        route.setProperty (ids::min, r % 2 == 0 ? juce::var (nan) : juce::var (-1.0e300), nullptr);
        route.setProperty (ids::max, hugeName.substring (0, 1000), nullptr);
        huge.appendChild (route, nullptr);
    }

    // Inserted in front because the first source of a slot wins; placed at the end it could lose
    // slot 6 to one of the random sources.
    stored.addChild (huge, 0, nullptr);

    const auto result = Format::normaliseState (stored);
    expectCanonical (result);

    const auto first = result.getChildWithProperty (ids::id, 6);
    ASSERT_TRUE (first.isValid());
    EXPECT_EQ (first[ids::type].toString(), "shape");
    // Repeats the steps of the name rule on the input: the first 40 characters are thirteen times
    // "ab " and then "a".
    EXPECT_EQ (first[ids::name].toString(), hugeName.trim().substring (0, Format::maxNameLength).trimEnd());
    EXPECT_EQ (first[ids::hz], juce::var (1.0));
    EXPECT_EQ (first.getNumChildren(), 1 + EngineMath::numTargets) << "one shape and one route per target";

    // Child 0 is the shape, so the routes start at 1.
    for (int child = 1; child < first.getNumChildren(); ++child)
        EXPECT_EQ (first.getChild (child)[ids::min], juce::var (0.0));

    // Normalising again changes nothing; the result stays small whatever came in.
    EXPECT_EQ (Format::normaliseState (result).toXmlString(), result.toXmlString());
    // The input holds more than ten million characters in one name alone, so staying below a
    // million shows that names, points and routes were all cut down.
    EXPECT_LT (result.toXmlString().length(), 1000000);
}

TEST (ModulationStateFormat, NormalisesOnSeveralThreadsAtOnce)
{
    // Uses version 2 input with a shape and routes, so that migration, curve reading and the
    // catalogue lookup all run on each thread.
    const auto stored = fromXml (R"(<modulation format="modulators" version="2">)"
                                 R"(<source id="2" type="shape" name="Wave" hz="3"><shape><point x="0" y="1"/><point x="1" y="0"/></shape>)"
                                 R"(<route target="fracture_pan" min="-0.5" max="0.5" unipolar="0"/></source>)"
                                 R"(<source id="3" type="random"><route target="material_3_tune" min="-60"/></source></modulation>)");
    // Computed on one thread before the workers start, as the reference for all of them.
    const auto expected = Format::normaliseState (stored).toXmlString();

    // Sized in advance, so that the references given to the workers stay valid; growing the vector
    // later would move the strings.
    std::vector<juce::String> results (4);
    std::vector<std::thread> workers;

    // Each worker writes only to its own string and shares nothing but the stored tree, which it
    // only reads. Capturing the loop reference binds to the element itself, not to the loop
    // variable.
    for (auto& result : results)
        workers.emplace_back ([&stored, &result]
        {
            for (int i = 0; i < 50; ++i)
                result = Format::normaliseState (stored).toXmlString();
        });

    // All workers must have finished before their results are read, and a std::thread that is
    // destroyed without being joined ends the program.
    for (auto& worker : workers)
        worker.join();

    for (const auto& result : results)
        EXPECT_EQ (result, expected);
}
