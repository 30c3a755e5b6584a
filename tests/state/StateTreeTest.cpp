/*
 * Checks the state tree that a NalvoAudioProcessor produces and the way a preset snapshot is
 * applied to it. The fixture sets parameters in real units, and the tests compare those live
 * values with the ones stored in the tree. The two can differ on purpose, as with equaliser bands
 * that are out of order. The stateRestoreActive flag matters in both directions: one test raises
 * it by hand, another checks that it is down again after applying.
 */
#include <gtest/gtest.h>

#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "state/MaterialReferences.h"
#include "support/TestEnvironment.h"

namespace nalvo
{
namespace
{
// The environment is declared before the processor, so it is set up first and torn down last.
class StateTree : public ::testing::Test
{
protected:
    test::ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;

    juce::RangedAudioParameter& param (const juce::String& id) { return *processor.getParameterState().getParameter (id); }
    // A parameter keeps a normalised value from 0 to 1, so it is converted before being compared
    // with units such as hertz or milliseconds.
    float real (const juce::String& id) { return param (id).convertFrom0to1 (param (id).getValue()); }
    // Takes a real value and normalises it first, because the notifying setter expects 0 to 1.
    // Listeners run as on a change made by the host.
    void setReal (const juce::String& id, float v) { param (id).setValueNotifyingHost (param (id).convertTo0to1 (v)); }

    // An id that is not in the tree reads as 0, so compare against values other than 0 to notice a
    // missing entry.
    static double stored (const juce::ValueTree& tree, const juce::String& id)
    {
        return (double) tree.getChildWithProperty ("id", id).getProperty ("value");
    }
};

TEST_F (StateTree, FreshInstance)
{
    const auto tree = processor.createStateTree();
    ASSERT_TRUE (tree.isValid());
    EXPECT_TRUE (tree.hasType ("PARAMETERS"));
    ASSERT_EQ (tree.getNumProperties(), 1);
    EXPECT_EQ ((int) tree.getProperty ("version"), 19);

    // 161 parameters, then one materials node at index 161 and one modulation node at index 162.
    // Adding a parameter shifts all three numbers.
    ASSERT_EQ (tree.getNumChildren(), 163);
    int index = 0;
    for (auto* p : processor.getParameters())
    {
        const auto node = tree.getChild (index++);
        ASSERT_TRUE (node.hasType ("PARAM"));
        const auto& ranged = dynamic_cast<juce::RangedAudioParameter&> (*p);
        EXPECT_EQ (node.getProperty ("id").toString(), ranged.getParameterID());
        EXPECT_EQ (node.getPropertyName (0).toString(), "id");
        EXPECT_EQ (node.getPropertyName (1).toString(), "value");
    }
    EXPECT_EQ (index, 161);

    const auto materials = tree.getChild (161);
    ASSERT_TRUE (materials.hasType ("materials"));
    ASSERT_EQ (materials.getNumChildren(), 6);
    for (int i = 0; i < 6; ++i)
    {
        const auto node = materials.getChild (i);
        EXPECT_EQ ((int) node.getProperty ("index"), i);
        EXPECT_FALSE ((bool) node.getProperty ("loaded"));
        EXPECT_EQ (node.getProperty ("displayName").toString(), "Drop sample");
    }

    // Normalising an empty state yields the default modulation, so a fresh instance must store
    // exactly that.
    EXPECT_TRUE (tree.getChild (162).isEquivalentTo (ModulationModel::normaliseState ({})));
}

TEST_F (StateTree, StoresTheOrderedEqFrequencies)
{
    // Raw band values out of order, as a host may leave them before the processor reorders.
    processor.stateRestoreActive = true;
    setReal (params::eqBandFrequencyId (0), 5000.0f);
    setReal (params::eqBandFrequencyId (1), 1000.0f);
    setReal (params::eqBandFrequencyId (2), 300.0f);
    processor.syncEqFrequencies();
    processor.stateRestoreActive = false;
    // Confirms that the raw parameters are still out of order. Without this the test could pass on
    // values that had already been corrected: the tree must hold 1000 for all three bands while
    // the parameters keep 5000, 1000 and 300.
    ASSERT_GT (real (params::eqBandFrequencyId (0)), real (params::eqBandFrequencyId (1)));

    const auto tree = processor.createStateTree();
    for (int band = 0; band < 3; ++band)
        EXPECT_NEAR (stored (tree, params::eqBandFrequencyId (band)), 1000.0, 0.5) << band;
}

// The link is switched on before the snapshot is taken, so it is part of what gets applied. The
// left and right values then differ on purpose, to reveal any copying between the sides.
TEST_F (StateTree, ApplyingAListSkipsWhatIsNotAParameterAndHoldsTheListenerOff)
{
    setReal (params::ids::fx_delay_link, 1.0f);
    auto snapshot = processor.capturePresetSnapshot();
    auto& list = snapshot.parameters;

    list.getChildWithProperty ("id", params::ids::fx_delay_time_left).setProperty ("value", 5.0, nullptr);
    list.getChildWithProperty ("id", params::ids::fx_delay_time_right).setProperty ("value", 2.0, nullptr);
    list.getChildWithProperty ("id", params::ids::fx_delay_time_left_ms).setProperty ("value", 250.0, nullptr);
    list.getChildWithProperty ("id", params::ids::fx_delay_time_right_ms).setProperty ("value", 1200.0, nullptr);
    list.getChildWithProperty ("id", params::ids::fracture_density).setProperty ("value", 0.25, nullptr);

    // Two entries that must be passed over: a parameter node with an unknown id, and a node of
    // another type with a known id. The second comes after the real density entry, so applying it
    // would turn 0.25 into 0.75.
    juce::ValueTree unknown ("PARAM");
    unknown.setProperty ("id", "no_such_parameter", nullptr).setProperty ("value", 1.0, nullptr);
    list.appendChild (unknown, nullptr);
    juce::ValueTree other ("OTHER");
    other.setProperty ("id", params::ids::fracture_density, nullptr).setProperty ("value", 0.75, nullptr);
    list.appendChild (other, nullptr);

    processor.applyPresetSnapshot (snapshot, false);

    EXPECT_NEAR (real (params::ids::fracture_density), 0.25f, 1.0e-6f);
    // With the link on, the listener would have copied the left side to the right.
    EXPECT_EQ (real (params::ids::fx_delay_time_right), 2.0f);
    EXPECT_NEAR (real (params::ids::fx_delay_time_right_ms), 1200.0f, 0.5f);
    // The linked values must follow the left side, 5 and 250 ms, even though the listener made no
    // copy.
    EXPECT_EQ (processor.getLinkedDelayDivision(), 5);
    EXPECT_NEAR (processor.getLinkedDelayMs(), 250.0f, 0.5f);
    EXPECT_FALSE (processor.stateRestoreActive.load());

    // The parameter tree holds the applied values too, so flushing it records nothing later.
    const auto tree = processor.getParameterState().copyState();
    EXPECT_NEAR ((double) tree.getChildWithProperty ("id", params::ids::fracture_density).getProperty ("value"), 0.25, 1.0e-6);
}
} // namespace
} // namespace nalvo
