// The editor's layer commands: toggles turned into playback states, selection and load results.
#include "MaterialFixture.h"

#include "plugin/params/ParameterIds.h"
#include "state/LayerEditingController.h"

namespace nalvo::test
{
namespace
{
// Fixture pairing one controller with the processor that MaterialFixture supplies. It logs each
// layer selection the controller announces, so a test can check both that a command moved the
// selection and that it stayed quiet.
class LayerEditing : public MaterialFixture
{
protected:
    void SetUp() override
    {
        controller.onLayerSelected = [this] (LayerId layer) { selections.push_back (layer.index); };
    }

    bool act (int layer, LayerAction action)
    {
        // Clearing first means an empty text after a failed call shows that this call wrote
        // nothing, not that an earlier message is gone.
        error = {};
        return controller.performLayerAction (layer, action, error);
    }

    LayerEditingController controller { *processor };
    std::vector<int> selections;
    juce::String error;
};

TEST_F (LayerEditing, SoloTogglesAndSelectsTheSoloLayer)
{
    install ({ { 1, loadedSlot (file ("a.wav")) }, { 2, loadedSlot (file ("b.wav")) }, { 4, loadedSlot (file ("c.wav")) } });
    controller.selectLayer (2);
    // The manual selection above is logged too, so it is dropped to leave only what solo
    // announces.
    selections.clear();

    ASSERT_TRUE (act (2, LayerAction::solo));
    // Solo puts 3 on layer 2 and 2 (muted) on the other loaded layers, 1 and 4; the empty layers
    // 0, 3 and 5 stay at 0. Toggling again returns all six to 0.
    EXPECT_EQ (states(), (std::array<int, 6> { 0, 2, 3, 0, 2, 0 }));
    ASSERT_TRUE (act (2, LayerAction::solo));
    EXPECT_EQ (states(), (std::array<int, 6> { 0, 0, 0, 0, 0, 0 }));
    // Layer 2 was already selected, so neither toggle announces a selection.
    EXPECT_TRUE (selections.empty());

    controller.selectLayer (1);
    selections.clear();
    ASSERT_TRUE (act (4, LayerAction::solo));
    EXPECT_EQ (selections, std::vector<int> { 4 });
    EXPECT_EQ (controller.selectedLayer, 4);
}

TEST_F (LayerEditing, BypassOfAMutedLayerBypassesItAndAgainReturnsItToMuted)
{
    install ({ { 0, loadedSlot (file ("a.wav")) }, { 3, loadedSlot (file ("b.wav")) } });
    ASSERT_TRUE (act (0, LayerAction::solo));
    // Soloing layer 0 has muted layer 3, which is the starting point this test needs.
    ASSERT_EQ (processor->getPlaybackState (3), 2);

    ASSERT_TRUE (act (3, LayerAction::bypass));
    EXPECT_EQ (processor->getPlaybackState (3), 1);
    ASSERT_TRUE (act (3, LayerAction::bypass));
    // Leaving bypass gives 2 rather than 0, because layer 0 is still soloed.
    EXPECT_EQ (processor->getPlaybackState (3), 2);
    EXPECT_EQ (processor->getPlaybackState (0), 3);
}

TEST_F (LayerEditing, EmptyLayersFailSilentlyAndMissingOnesCanBeBypassedButNotCopied)
{
    install ({ { 5, missingSlot ("/nowhere/gone.wav") } });

    EXPECT_FALSE (act (0, LayerAction::bypass));
    // Failing on an empty layer leaves the text empty, so callers cannot count on a message with
    // each false result.
    EXPECT_EQ (error, juce::String());
    EXPECT_FALSE (act (0, static_cast<LayerAction> (9)));
    EXPECT_EQ (error, juce::String());

    EXPECT_TRUE (act (5, static_cast<LayerAction> (9)));   // unknown actions bypass
    // A slot whose file is missing still takes a playback state, unlike an empty one; copying it
    // is refused with a message.
    EXPECT_EQ (processor->getPlaybackState (5), 1);
    EXPECT_FALSE (act (5, LayerAction::copyLayer));
    EXPECT_EQ (error, "No loaded layer to copy.");
}

TEST_F (LayerEditing, ClipboardCommandsPassTheProcessorsResults)
{
    install ({ { 0, loadedSlot (file ("a.wav")) } });
    EXPECT_FALSE (controller.canPasteMaterial());

    EXPECT_FALSE (act (1, LayerAction::pasteMaterial));
    EXPECT_EQ (error, "No copied material or invalid layer.");
    ASSERT_TRUE (act (0, LayerAction::copyMaterial));
    EXPECT_TRUE (controller.canPasteMaterial());
    ASSERT_TRUE (act (1, LayerAction::pasteMaterial));
    ASSERT_TRUE (act (0, LayerAction::copyLayer));
    ASSERT_TRUE (act (2, LayerAction::pasteLayer));
    // The source is cleared only after both pastes, so the checks below show that the pasted
    // layers keep their material without it.
    ASSERT_TRUE (act (0, LayerAction::clear));
    EXPECT_EQ (processor->getMaterialSlot (0).material, nullptr);
    EXPECT_NE (processor->getMaterialSlot (1).material, nullptr);
    EXPECT_NE (processor->getMaterialSlot (2).material, nullptr);

    std::optional<std::pair<bool, juce::String>> reported;
    // Index 6 is one past the last layer, 5. The result arrives before the call returns, so no
    // message loop has to run.
    controller.performLayerActionAsync (6, LayerAction::clear, [&] (bool ok, const juce::String& text) { reported = { ok, text }; });
    ASSERT_TRUE (reported.has_value());
    EXPECT_FALSE (reported->first);
    EXPECT_EQ (reported->second, "Invalid material index.");
}

TEST_F (LayerEditing, DroppedFilesSelectTheLayerBeforeTheLoadEvenWhenItFails)
{
    std::optional<std::pair<bool, juce::String>> reported;
    controller.loadFilesAsync (LayerId { 3 }, { file ("absent.wav") },
                               [&] (bool ok, const juce::String& text) { reported = { ok, text }; });
    // Checked before the message loop is pumped, so the selection cannot depend on the load's
    // outcome.
    EXPECT_EQ (selections, std::vector<int> { 3 });

    // The load result comes through the message loop, and the callback writes to a local by
    // reference, so the test must wait here.
    ASSERT_TRUE (pumpUntil ([&] { return reported.has_value(); }));
    EXPECT_FALSE (reported->first);
    EXPECT_TRUE (reported->second.startsWith ("Sample file does not exist: "));

    // Without the reset, the previous result would satisfy the next has_value() check. An empty
    // file list is answered within the call itself.
    reported.reset();
    controller.loadFilesAsync (LayerId { 3 }, {}, [&] (bool ok, const juce::String& text) { reported = { ok, text }; });
    ASSERT_TRUE (reported.has_value());
    EXPECT_EQ (reported->second, "No valid material target or files.");

    reported.reset();
    controller.loadFilesAsync (LayerId { 3 }, { writeWav (environment.folder(), "ok.wav") },
                               [&] (bool ok, const juce::String& text) { reported = { ok, text }; });
    ASSERT_TRUE (pumpUntil ([&] { return reported.has_value(); }));
    EXPECT_TRUE (reported->first) << reported->second;
    EXPECT_EQ (processor->getMaterialSlot (3).displayName, "ok.wav");
}

// Both loads target layer 1, and the second starts before the message loop has run, so only its
// callback may fire.
TEST_F (LayerEditing, ASupersededLoadReportsNothing)
{
    int calls = 0;
    controller.loadFilesAsync (LayerId { 1 }, { writeWav (environment.folder(), "a.wav") }, [&] (bool, const juce::String&) { ++calls; });
    std::optional<bool> second;
    controller.loadFilesAsync (LayerId { 1 }, { writeWav (environment.folder(), "b.wav") }, [&] (bool ok, const juce::String&) { second = ok; });

    ASSERT_TRUE (pumpUntil ([&] { return second.has_value(); }));
    // Another 50 ms of dispatching gives a late callback from the first load the chance to be
    // counted.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (calls, 0);
    EXPECT_TRUE (*second);
}

TEST_F (LayerEditing, AWorkbenchDragIsOneStepNamedAfterTheLayer)
{
    controller.beginMaterialEdit (LayerId { 0 });
    controller.beginMaterialEdit (LayerId { 6 });   // not a layer: ignored
    auto* start = processor->getParameterState().getParameter (params::materialStartId (0));
    start->setValueNotifyingHost (0.3f);
    (void) processor->getParameterState().copyState();

    // JUCE's copyState() flushes pending parameter values into the state tree, so the change is in
    // the history by now. Layer index 0 is shown as 1, and the ignored call for layer 6 has not
    // altered the name.
    EXPECT_EQ (history().getUndoDescription(), "Adjust Material 1");
}
} // namespace
} // namespace nalvo::test
