/*
 * Feeds hand-written preset XML to validatePresetState and checks its two outcomes: a refusal with
 * an exact message, or a new tree in canonical form. Two tables drive most of the work, one of
 * damaged input with the expected message, the other of acceptable input with a check on the
 * returned tree. The small builder functions wrap fragments in a root or modulation node of a
 * chosen version, so a case spells out only the part it is about. Accepted results also pass
 * through common checks of shape and are validated a second time.
 */
#include <gtest/gtest.h>

#include <functional>

#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "state/PresetValidation.h"
#include "support/TestEnvironment.h"

namespace nalvo
{
namespace
{
namespace mids = MaterialTreeIds;

class PresetValidation : public ::testing::Test
{
protected:
    // Declared before the processor, so it is built first and destroyed last, and the processor
    // spends its whole life inside the test environment.
    test::ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;

    // Text that isn't XML records a failure of its own here. Otherwise a slip in a table entry
    // would yield an invalid tree and could pass for a refusal.
    juce::ValueTree validate (const juce::String& xml, juce::String& error)
    {
        auto parsed = juce::parseXML (xml);
        EXPECT_NE (parsed, nullptr) << xml;
        return parsed != nullptr ? processor.validatePresetState (juce::ValueTree::fromXml (*parsed), error) : juce::ValueTree();
    }

    // Looks the parameter up by id, so it doesn't depend on child order. A missing node reads as 0
    // after the failure is recorded, which matters for cases that expect 0.
    static double value (const juce::ValueTree& state, const juce::String& id)
    {
        const auto node = state.getChildWithProperty ("id", id);
        EXPECT_TRUE (node.isValid()) << id;
        return (double) node.getProperty ("value");
    }

    // Goes by position, which is sure to equal the slot index only in a canonical tree.
    static juce::ValueTree material (const juce::ValueTree& state, int index)
    {
        return state.getChildWithName (mids::materials).getChild (index);
    }
};

/** A current-schema tree around the given children. */
juce::String state (const juce::String& children, const juce::String& version = "19")
{
    // The version is passed as text, so a case can also give a number such as 1e300 that fits no
    // schema.
    return "<PARAMETERS version=\"" + version + "\">" + children + "</PARAMETERS>";
}

// This version belongs to the modulation node and is counted apart from the schema version on the
// root.
juce::String modulation (const juce::String& sources, const juce::String& version = "3")
{
    return "<modulation format=\"modulators\" version=\"" + version + "\">" + sources + "</modulation>";
}

TEST_F (PresetValidation, StructuralDamageIsRefusedWithItsOneMessage)
{
    struct Case
    {
        const char* what;
        juce::String xml;
        juce::String message;
    };

    // Schemas 15 and 20 lie just outside the accepted range; 16 and 17 are taken and upgraded in
    // the second table. A missing version gets the same text.
    const auto unsupported = juce::String ("Unsupported preset version. This beta requires schema 19.");
    // The offending id follows this prefix, and a node without an id leaves it bare. Values must
    // be complete finite numbers, so 0.5x, nan and 1e999 are refused and not read in part or
    // clamped.
    const auto param = juce::String ("Invalid or duplicate parameter: ");
    // Indexes must be whole, lie between 0 and 5 and appear once. An index of 1.5 is refused and
    // not cut down to a valid slot.
    const auto slot = juce::String ("Invalid or duplicate material slot.");
    // Which slots a kind may use depends on the modulation version. A shape in slot 1 is refused
    // under version 2, while slot 2 is accepted in the second table; under version 3 slot 5 is
    // refused, while slot 6 gets far enough to have its routes checked. Kinds must match exactly,
    // so a capital or a trailing blank fails. Two macroX sources with equal ids fail here, but
    // with ids 0 and 3 the repeated axis has its own message.
    const auto modulator = juce::String ("Invalid or duplicate modulator.");
    // Targets are matched by exact id, so capitals and the display name are refused. One source
    // may name a target once, but two sources may share it, as the second table shows.
    const auto target = juce::String ("Invalid or duplicate modulation target: ");
    // Leaves the material and materials elements open; the case that uses it closes them after its
    // markers.
    const auto markersHead = juce::String ("<materials><material index=\"0\" loaded=\"1\">");

    // The cases go from the root inwards: schema, parameters, slots with their markers, then
    // modulation.
    const Case cases[] = {
        { "foreign root", "<STATE version=\"19\"/>", "Preset state is invalid." },
        { "schema 15", state ({}, "15"), unsupported },
        { "schema 20", state ({}, "20"), unsupported },
        { "no version", "<PARAMETERS/>", unsupported },
        { "huge version", state ({}, "1e300"), unsupported },
        { "letters as value", state ("<PARAM id=\"fracture_density\" value=\"abc\"/>"), param + "fracture_density" },
        { "value with unit", state ("<PARAM id=\"fracture_density\" value=\"0.5x\"/>"), param + "fracture_density" },
        { "nan value", state ("<PARAM id=\"fracture_density\" value=\"nan\"/>"), param + "fracture_density" },
        { "overflowing value", state ("<PARAM id=\"fracture_density\" value=\"1e999\"/>"), param + "fracture_density" },
        { "unknown id", state ("<PARAM id=\"nope\" value=\"1\"/>"), param + "nope" },
        { "id in capitals", state ("<PARAM id=\"FRACTURE_DENSITY\" value=\"1\"/>"), param + "FRACTURE_DENSITY" },
        { "missing id", state ("<PARAM value=\"1\"/>"), param },
        { "repeated id", state ("<PARAM id=\"fracture_density\" value=\"0.1\"/><PARAM id=\"fracture_density\" value=\"0.2\"/>"),
          param + "fracture_density" },
        { "repeated index", state ("<materials><material index=\"2\"/><material index=\"2\"/></materials>"), slot },
        { "fractional index", state ("<materials><material index=\"1.5\"/></materials>"), slot },
        { "index 6", state ("<materials><material index=\"6\"/></materials>"), slot },
        { "index -1", state ("<materials><material index=\"-1\"/></materials>"), slot },
        { "no index", state ("<materials><material loaded=\"1\"/></materials>"), slot },
        { "foreign slot node", state ("<materials><slot index=\"0\"/></materials>"), slot },
        { "bad markers", state (markersHead + "<markers version=\"2\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\"/></material></materials>"),
          "Invalid material markers." },
        { "markers of an unloaded slot", state ("<materials><material index=\"1\" loaded=\"0\"><markers/></material></materials>"),
          "Invalid material markers." },
        { "foreign format", state ("<modulation format=\"other\" version=\"3\"/>"), "Invalid modulation state." },
        { "modulation version 4", state (modulation ({}, "4")), "Invalid modulation state." },
        { "non-source child", state (modulation ("<route target=\"fracture_probe\"/>")), modulator },
        { "v2 shape in slot 1", state (modulation ("<source type=\"shape\" id=\"1\"/>", "2")), modulator },
        { "v3 shape in slot 5", state (modulation ("<source type=\"shape\" id=\"5\"/>")), modulator },
        { "v3 slot 14", state (modulation ("<source type=\"random\" id=\"14\"/>")), modulator },
        { "v1 slot 8", state (modulation ("<source type=\"random\" id=\"8\"/>", "1")), modulator },
        { "v2 key source", state (modulation ("<source type=\"key\" id=\"4\"/>", "2")), modulator },
        { "v3 macro1 off its slot", state (modulation ("<source type=\"macro1\" id=\"3\"/>")), modulator },
        { "kind in other case", state (modulation ("<source type=\"Shape\" id=\"6\"/>")), modulator },
        { "kind with trailing blank", state (modulation ("<source type=\"shape \" id=\"6\"/>")), modulator },
        { "fractional id", state (modulation ("<source type=\"shape\" id=\"6.5\"/>")), modulator },
        { "repeated id", state (modulation ("<source type=\"shape\" id=\"6\"/><source type=\"random\" id=\"6\"/>")), modulator },
        { "v1 macro axis twice, equal ids", state (modulation ("<source type=\"macroX\" id=\"1\"/><source type=\"macroX\" id=\"1\"/>", "1")),
          modulator },
        { "v1 macro axis twice", state (modulation ("<source type=\"macroX\" id=\"0\"/><source type=\"macroX\" id=\"3\"/>", "1")),
          "Duplicate macro axis." },
        { "route twice", state (modulation ("<source type=\"shape\" id=\"6\"><route target=\"fracture_probe\"/>"
                                            "<route target=\"fracture_probe\"/></source>")),
          target + "fracture_probe" },
        { "target in capitals", state (modulation ("<source type=\"shape\" id=\"6\"><route target=\"FRACTURE_PROBE\"/></source>")),
          target + "FRACTURE_PROBE" },
        { "target by display name", state (modulation ("<source type=\"shape\" id=\"6\"><route target=\"Fracture / Probe\"/></source>")),
          target + "Fracture / Probe" },
        { "route without target", state (modulation ("<source type=\"shape\" id=\"6\"><route/></source>")), target },
    };

    for (const auto& c : cases)
    {
        // Starts with text, so a refusal that forgets to write its message fails the comparison.
        juce::String error = "stale";
        const auto result = validate (c.xml, error);
        EXPECT_FALSE (result.isValid()) << c.what;
        EXPECT_EQ (error, c.message) << c.what;
    }
}

// Covers what validation puts right without complaint: values out of range or between steps, older
// schemas, settings that have moved, and nodes that are absent.
TEST_F (PresetValidation, AcceptedTreesComeBackCanonical)
{
    struct Case
    {
        const char* what;
        juce::String xml;
        // The fixed signature lets the generic lambdas of the table, with or without captures, be
        // stored in one field.
        std::function<void (const juce::ValueTree&)> check;
    };

    // Its range has steps, so the expected value for 3.4 is taken from the range itself and not
    // written down here.
    auto& stepped = *processor.getParameterState().getParameter (params::ids::fx_delay_time_left);
    auto& density = *processor.getParameterState().getParameter (params::ids::fracture_density);
    // 1e300 is finite as a double but too large for a float, so it has to be limited to this end
    // of the range and must not turn into infinity.
    const auto densityMax = (double) density.getNormalisableRange().end;

    // Under schema 16 a blank or absent fragment_unified becomes 0, while an explicit 1 is kept. A
    // number padded with blanks is still a number. fx_compressor_auto_gain falls back to 0 when no
    // compressor model is given, but keeps its 1 in the later case that has one.
    const Case cases[] = {
        { "schema 16 without the fragment switch", state ("<PARAM id=\"fragment_unified\" value=\"\"/>", "16"),
          [&] (const auto& s) { EXPECT_EQ (value (s, params::ids::fragment_unified), 0.0); } },
        { "schema 16, switch absent", state ({}, "16"),
          [&] (const auto& s) { EXPECT_EQ (value (s, params::ids::fragment_unified), 0.0); } },
        { "schema 16 with the switch on", state ("<PARAM id=\"fragment_unified\" value=\"1\"/>", "16"),
          [&] (const auto& s) { EXPECT_EQ (value (s, params::ids::fragment_unified), 1.0); } },
        { "schema 17", state ({}, "17"), [] (const auto& s) { EXPECT_EQ ((int) s.getProperty ("version"), 19); } },
        { "above the maximum", state ("<PARAM id=\"fracture_density\" value=\"1e300\"/>"),
          [&] (const auto& s) { EXPECT_EQ (value (s, params::ids::fracture_density), densityMax); } },
        { "between steps", state ("<PARAM id=\"fx_delay_time_left\" value=\" 3.4 \"/>"),
          [&] (const auto& s) { EXPECT_EQ (value (s, params::ids::fx_delay_time_left),
                                           stepped.getNormalisableRange().snapToLegalValue (3.4f)); } },
        { "no compressor model", state ("<PARAM id=\"fx_compressor_auto_gain\" value=\"1\"/>"),
          [&] (const auto& s) { EXPECT_EQ (value (s, params::ids::fx_compressor_auto_gain), 0.0); } },
        { "limit moves to the output limiter",
          state ("<PARAM id=\"fx_limiter_limit\" value=\"1\"/><PARAM id=\"fx_limiter_enabled\" value=\"1\"/>"
                 "<PARAM id=\"fx_limiter_threshold\" value=\"-3\"/>"),
          [&] (const auto& s)
          {
              // With no compressor model given, a limiter with its limit switch on is moved: the
              // output limiter is enabled and takes the threshold of -3 as its ceiling. The effect
              // limiter is switched off, or both would be active.
              EXPECT_EQ (value (s, params::ids::output_limiter_enabled), 1.0);
              EXPECT_NEAR (value (s, params::ids::output_limiter_ceiling), -3.0, 1.0e-6);
              EXPECT_EQ (value (s, params::ids::fx_limiter_enabled), 0.0);
          } },
        { "limit stays with a compressor model",
          state ("<PARAM id=\"fx_compressor_model\" value=\"1\"/><PARAM id=\"fx_limiter_limit\" value=\"1\"/>"
                 "<PARAM id=\"fx_limiter_enabled\" value=\"1\"/><PARAM id=\"fx_compressor_auto_gain\" value=\"1\"/>"),
          [&] (const auto& s)
          {
              // With a compressor model in the input, the limiter and the auto gain stay as saved.
              // The model's own value still changes, from 1 to 0.
              EXPECT_EQ (value (s, params::ids::fx_compressor_model), 0.0);
              EXPECT_EQ (value (s, params::ids::fx_limiter_enabled), 1.0);
              EXPECT_EQ (value (s, params::ids::fx_compressor_auto_gain), 1.0);
          } },
        { "no filter model", state ({}), [&] (const auto& s) { EXPECT_EQ (value (s, params::ids::fx_filter_model), 1.0); } },
        { "EQ out of order",
          state ("<PARAM id=\"fx_eq_1_frequency\" value=\"5000\"/><PARAM id=\"fx_eq_2_frequency\" value=\"1000\"/>"
                 "<PARAM id=\"fx_eq_3_frequency\" value=\"300\"/>"),
          [&] (const auto& s)
          {
              // Bands must not fall in frequency from one to the next. Saved as 5000, 1000 and
              // 300, all three end at 1000, so the outer bands meet the middle one and are not
              // swapped. The tolerance leaves room for float rounding.
              for (int band = 0; band < 3; ++band)
                  EXPECT_NEAR (value (s, params::eqBandFrequencyId (band)), 1000.0, 0.01) << band;
          } },
        { "EQ absent", state ({}),
          [&] (const auto& s)
          {
              // Each absent band gets its own default, and these already rise, so the ordering
              // rule leaves them alone.
              EXPECT_NEAR (value (s, params::eqBandFrequencyId (0)), 80.0, 0.01);
              EXPECT_NEAR (value (s, params::eqBandFrequencyId (1)), 1000.0, 0.01);
              EXPECT_NEAR (value (s, params::eqBandFrequencyId (2)), 8000.0, 0.01);
          } },
        { "one material", state ("<materials><material index=\"4\" loaded=\"1\" path=\"/a.wav\" displayName=\"A\"/></materials>"),
          [&] (const auto& s)
          {
              // The input names slot 4 alone, but the result lists all six, so the node moves from
              // the first position to the fifth. A failed assertion leaves only this lambda, not
              // the whole test.
              ASSERT_EQ (s.getChildWithName (mids::materials).getNumChildren(), 6);
              for (int i = 0; i < 6; ++i)
              {
                  EXPECT_EQ ((int) material (s, i).getProperty (mids::index), i);
                  EXPECT_EQ ((bool) material (s, i).getProperty (mids::loaded), i == 4);
              }
              EXPECT_EQ (material (s, 4).getProperty (mids::path).toString(), "/a.wav");
              EXPECT_EQ (material (s, 0).getProperty (mids::displayName).toString(), "Drop sample");
          } },
        { "unloaded slot keeps nothing",
          state ("<materials><material index=\"1\" loaded=\"0\" path=\"/a.wav\" displayName=\"A\" libraryKey=\"k\" playbackState=\"3\"/>"
                 "<material index=\"2\" loaded=\"1\" playbackState=\"7\" colour=\"red\"><extra/></material></materials>"),
          [&] (const auto& s)
          {
              // Slot 1 was saved as not loaded, so its path, library key, name and playback state
              // all fall back to those of an empty slot.
              EXPECT_EQ (material (s, 1).getProperty (mids::path).toString(), "");
              EXPECT_EQ (material (s, 1).getProperty (mids::libraryKey).toString(), "");
              EXPECT_EQ (material (s, 1).getProperty (mids::displayName).toString(), "Drop sample");
              EXPECT_EQ ((int) material (s, 1).getProperty (mids::playbackState), 0);
              // Slot 2 is loaded, so its flaws are repaired and not refused: playback state 7
              // becomes 0, the missing name becomes the placeholder, and the foreign attribute and
              // child go.
              EXPECT_EQ ((int) material (s, 2).getProperty (mids::playbackState), 0);
              EXPECT_EQ (material (s, 2).getProperty (mids::displayName).toString(), "Drop sample");
              EXPECT_FALSE (material (s, 2).hasProperty ("colour"));
              EXPECT_EQ (material (s, 2).getNumChildren(), 0);
          } },
        { "markers sorted, default markers dropped",
          state ("<materials><material index=\"0\" loaded=\"1\"><markers version=\"1\" threshold=\"0.5\" enabled=\"1\" fragmentLocked=\"0\">"
                 "<point position=\"0.5\" automatic=\"0\"/><point position=\"0.25\" automatic=\"1\"/></markers></material>"
                 "<material index=\"1\" loaded=\"1\"><markers version=\"1\" threshold=\"1\" enabled=\"1\" fragmentLocked=\"0\"/></material>"
                 "</materials>"),
          [&] (const auto& s)
          {
              // The points were written as 0.5, then 0.25, and must come back in rising order.
              // Both numbers are exact in binary, so no tolerance is needed.
              const auto markers = material (s, 0).getChildWithName (mids::markers);
              ASSERT_EQ (markers.getNumChildren(), 2);
              EXPECT_EQ ((double) markers.getChild (0).getProperty (mids::position), 0.25);
              // Slot 1's markers have no points and hold only default settings, so the node is
              // left out altogether.
              EXPECT_EQ (material (s, 1).getNumChildren(), 0);
          } },
        { "v2 shape in slot 2 and routes to one target from two sources",
          state (modulation ("<source type=\"shape\" id=\"2\"><route target=\"fracture_probe\"/></source>"
                             "<source type=\"random\" id=\"3\"><route target=\"fracture_probe\"/><other/></source>"
                             "<source type=\"macroX\" id=\"0\"/>",
                             "2")),
          [&] (const auto& s) { EXPECT_EQ ((int) s.getChildWithName ("modulation").getProperty ("version"), 3); } },
        { "v3 macro1 in its slot", state (modulation ("<source type=\"macro1\" id=\"2\"/>")), [] (const auto&) {} },
        { "foreign root content is dropped",
          "<PARAMETERS version=\"19\" kind=\"host-state\" name=\"N\"><instanceAppearance version=\"1\" colourId=\"3\"/></PARAMETERS>",
          [&] (const auto& s)
          {
              // Only version survives on the root. The kind and name that savePreset adds to a
              // file are not part of the state and must not reach the fingerprint.
              EXPECT_EQ (s.getNumProperties(), 1);
              EXPECT_FALSE (s.getChildWithName ("instanceAppearance").isValid());
          } },
    };

    for (const auto& c : cases)
    {
        // The expectations inside check don't all name their case, so the trace adds it to their
        // failures.
        SCOPED_TRACE (c.what);
        // Success has to clear text left by an earlier call.
        juce::String error = "stale";
        const auto result = validate (c.xml, error);
        // Failure here ends the whole test, because the checks below make no sense on an invalid
        // tree.
        ASSERT_TRUE (result.isValid()) << error;
        EXPECT_EQ (error, "");

        // The canonical shape: version alone on the root, every parameter in order, six slots, modulation last.
        EXPECT_EQ (result.getNumProperties(), 1);
        EXPECT_EQ (result.getPropertyName (0).toString(), "version");
        // 161 parameter nodes come first, then the materials at position 161 and the modulation at
        // 162, which makes 163 children. A change in the number of parameters moves all of these.
        ASSERT_EQ (result.getNumChildren(), 161 + 2);
        EXPECT_TRUE (result.getChild (161).hasType (mids::materials));
        EXPECT_TRUE (result.getChild (162).hasType ("modulation"));

        // Canonical trees are fixed points.
        juce::String again;
        // A second pass must change nothing, so no migration may act twice. The result has an
        // entry for each parameter, fx_compressor_model included, so a rule that acts on a missing
        // entry finds nothing to do.
        EXPECT_TRUE (processor.validatePresetState (result, again).isEquivalentTo (result));

        // Comes last, as the material helper relies on the positions established above.
        c.check (result);
    }
}

// Schema 16 input has to be upgraded to 19, so validation that worked in place would be noticed
// here.
TEST_F (PresetValidation, TheInputIsNeverChanged)
{
    auto parsed = juce::parseXML (state ("<PARAM id=\"fracture_density\" value=\"7\"/>", "16"));
    const auto input = juce::ValueTree::fromXml (*parsed);
    // ValueTree objects share their data when copied, and const doesn't prevent a change through
    // another copy. Only createCopy gives a separate tree that would reveal a write to the input.
    const auto before = input.createCopy();

    juce::String error;
    ASSERT_TRUE (processor.validatePresetState (input, error).isValid());
    EXPECT_TRUE (input.isEquivalentTo (before));
}
} // namespace
} // namespace nalvo
