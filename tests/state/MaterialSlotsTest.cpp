// The six slots as the editor reads them, the solo rules and what the engine is handed.
#include "MaterialFixture.h"

#include <cmath>

#include "plugin/params/ParameterIds.h"
#include "state/LibraryRoots.h"

namespace nalvo::test
{
namespace
{
using MaterialSlots = MaterialFixture;

// "Drop sample" is the name the view gives an empty slot. It separates an empty slot from an index
// out of range, whose view has an empty name.
TEST_F (MaterialSlots, EverySlotStartsEmptyAndNamedDropSample)
{
    for (int i = 0; i < 6; ++i)
    {
        const auto view = processor->getMaterialSlotView (i);
        EXPECT_EQ (view.displayName, "Drop sample");
        EXPECT_EQ (view.material, nullptr);
        EXPECT_FALSE (view.preparing || view.missing);
    }
    EXPECT_FALSE (processor->hasMaterialClipboard());
    EXPECT_FALSE (processor->hasLayerClipboard());
}

TEST_F (MaterialSlots, IndicesOutsideTheSixLayersGiveDefaultsAndChangeNothing)
{
    install ({ { 0, loadedSlot (file ("a.wav")) } });
    // Taken after the install, so the getters below are all that could move it.
    const auto revision = processor->getMaterialStateRevision();

    EXPECT_EQ (processor->getMaterialSlot (6).material, nullptr);
    EXPECT_EQ (processor->getMaterialSlot (6).displayName, juce::String());
    EXPECT_EQ (processor->getMaterialSlotView (-1).displayName, juce::String());
    EXPECT_EQ (processor->getMaterialSlotView (-1).markers, domain::MaterialMarkerState {});
    EXPECT_EQ (processor->getMaterialSourceFile (7), juce::File());
    EXPECT_EQ (processor->getPlaybackState (-1), 0);
    EXPECT_EQ (processor->getMaterialStateRevision(), revision);
}

// One row of the solo table. States are 0 normal, 1 bypassed, 2 muted by another layer's solo and
// 3 solo. Only the occupied layers are installed with their initial state; the others stay empty
// and read as 0.
struct SoloCase
{
    const char* name;
    std::vector<int> occupied;
    std::array<int, 6> initial;
    std::vector<std::pair<int, int>> requests;   // layer, requested state
    std::array<int, 6> expected;
};

TEST_F (MaterialSlots, PlaybackStatesFollowTheSoloRules)
{
    // In the first row, solo on layer 2 turns layer 0 from 0 to 2, while layer 1 keeps its bypass.
    // Repeating the request in the second row releases the solo: layer 0 returns to 0 and layer 1
    // is still 1.
    const std::vector<SoloCase> cases {
        { "solo with a bypassed layer", { 0, 1, 2 }, { 0, 1, 0, 0, 0, 0 }, { { 2, 3 } }, { 2, 1, 3, 0, 0, 0 } },
        { "solo pressed again releases", { 0, 1, 2 }, { 0, 1, 0, 0, 0, 0 }, { { 2, 3 }, { 2, 3 } }, { 0, 1, 0, 0, 0, 0 } },
        { "solo moves to another layer", { 0, 4 }, { 0, 0, 0, 0, 0, 0 }, { { 0, 3 }, { 4, 3 } }, { 2, 0, 0, 0, 3, 0 } },
        { "normal on a muted layer stays muted", { 0, 1 }, { 0, 0, 0, 0, 0, 0 }, { { 0, 3 }, { 1, 0 } }, { 3, 2, 0, 0, 0, 0 } },
        { "a state above 3 is normal", { 0, 1 }, { 0, 0, 0, 0, 0, 0 }, { { 0, 3 }, { 1, 7 } }, { 3, 2, 0, 0, 0, 0 } },
        { "leaving solo by bypass releases the others", { 0, 1, 2 }, { 0, 0, 0, 0, 0, 0 }, { { 0, 3 }, { 0, 1 } }, { 1, 0, 0, 0, 0, 0 } },
        { "solo leaves empty layers alone", { 3 }, { 0, 0, 0, 0, 0, 0 }, { { 3, 3 } }, { 0, 0, 0, 3, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        // A new processor for each row keeps the states of one row out of the next.
        processor = std::make_unique<NalvoAudioProcessor>();
        for (auto layer : c.occupied)
        {
            // Odd layers hold missing files, so the table also shows that the solo rules count a
            // missing material as occupied.
            auto slot = layer % 2 == 0 ? loadedSlot (file ("m.wav")) : missingSlot ("/nowhere/m.wav");
            slot.playbackState = c.initial[(size_t) layer];
            install ({ { layer, slot } });
        }

        for (const auto& [layer, state] : c.requests)
        {
            juce::String error;
            ASSERT_TRUE (processor->changeMaterialState (layer, state, error)) << c.name << ": " << error;
        }

        EXPECT_EQ (states(), c.expected) << c.name;
    }
}

// A playback state stored in a slot without material has no effect: it reads as 0, and asking for
// a change is refused with a message.
TEST_F (MaterialSlots, StatesOfEmptySlotsReadAsNormal)
{
    auto slot = MaterialSlot {};
    slot.playbackState = 3;
    install ({ { 2, slot } });
    EXPECT_EQ (processor->getPlaybackState (2), 0);

    juce::String error;
    EXPECT_FALSE (processor->changeMaterialState (2, 3, error));
    EXPECT_EQ (error, "No material in this slot.");
}

// Each layer is judged by its own stored state. Layer 0 sounds next to the solo on layer 3 because
// its state is 0; muting for a solo must already be stored as 2 before the set is built.
TEST (EngineLayerSetOfSlots, OnlyLoadedNormalOrSoloLayersSound)
{
    std::array<MaterialSlot, 6> slots;
    const auto stateFor = std::array<int, 6> { 0, 1, 2, 3, 0, 3 };
    for (int i = 0; i < 4; ++i)
    {
        slots[(size_t) i] = loadedSlot (juce::File ("/tmp/x.wav"));
        slots[(size_t) i].playbackState = stateFor[(size_t) i];
    }
    slots[4] = missingSlot ("/nowhere/gone.wav");   // normal, but nothing to play
    slots[5].playbackState = 3;                     // empty, even when marked solo

    const auto set = NalvoAudioProcessor::makeEngineLayerSet (slots);

    EXPECT_EQ (set.audible, (std::array<bool, 6> { true, false, false, true, false, false }));
    // Silent layers still hand over their audio: bypassed layer 1 and muted layer 2 keep their
    // asset and differ only in the audible flag.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (set.materials[(size_t) i], slots[(size_t) i].material->asset);
    EXPECT_EQ (set.materials[4], nullptr);
    EXPECT_EQ (set.materials[5], nullptr);
}

TEST (EngineLayerSetOfSlots, PublishesTheFirst512MarkersSortedWithTheFlags)
{
    std::array<MaterialSlot, 6> slots;
    auto& markers = slots[0].markers;
    // Positions are stored in descending order, from 599/600 down to 0. The first 512 end at (599
    // - 511) / 600 = 88/600, so the cut is made before sorting; sorting first would put 0 at the
    // front.
    for (int i = 0; i < 600; ++i)
        markers.points.push_back ({ (599 - i) / 600.0, i % 2 == 0 });
    markers.enabled = false;
    markers.fragmentLocked = true;

    // The slot has markers but no material, and its markers are published all the same.
    const auto snapshot = NalvoAudioProcessor::makeEngineLayerSet (slots).markers.layers[0];

    ASSERT_EQ (snapshot.count, 512);
    EXPECT_EQ (snapshot.positions[0], 88 / 600.0);     // the smallest of the first 512 stored
    EXPECT_EQ (snapshot.positions[511], 599 / 600.0);
    EXPECT_TRUE (std::is_sorted (snapshot.positions.begin(), snapshot.positions.begin() + 512));
    EXPECT_FALSE (snapshot.enabled);
    EXPECT_TRUE (snapshot.fragmentLock);
}

TEST (MarkerStateEquality, ComparesEveryFieldExactly)
{
    domain::MaterialMarkerState a;
    a.points = { { 0.25, true } };
    auto b = a;
    EXPECT_EQ (a, b);

    b.points[0].automatic = false;
    EXPECT_NE (a, b);

    b = a;
    b.suppressed = { 0.5 };
    EXPECT_NE (a, b);

    b = a;
    b.threshold = std::nanf ("");
    // With a NaN threshold a state differs even from itself, because the floats are compared by
    // value.
    EXPECT_NE (b, b);
}

// A loaded slot gives the file it was loaded from. Otherwise a key that leads to a file comes
// first, and then the path, provided it is absolute.
TEST_F (MaterialSlots, ViewsResolveTheSourceFileFromFileKeyOrPath)
{
    const auto libraryFile = writeWav (domain::getUserLibraryRoot().getChildFile ("materials"), "keyed.wav");

    auto keyed = missingSlot ("/elsewhere/keyed.wav");
    keyed.libraryKey = domain::libraryKeyForFile (libraryFile);
    auto byPath = missingSlot ("/elsewhere/path.wav");
    auto relative = missingSlot ("relative/path.wav");
    auto unknownKey = missingSlot ("/elsewhere/fallback.wav");
    // From materials/not-there, three steps up end one level above the library root. The view uses
    // the stored path instead.
    unknownKey.libraryKey = "materials/not-there/../../../escape.wav";

    install ({ { 0, loadedSlot (file ("direct.wav")) }, { 1, keyed }, { 2, byPath }, { 3, relative }, { 4, unknownKey } });

    const auto views = processor->getMaterialSlotViews();
    EXPECT_EQ (views[0].sourceFile, file ("direct.wav"));
    EXPECT_EQ (views[1].sourceFile, libraryFile);
    EXPECT_EQ (views[2].sourceFile, juce::File ("/elsewhere/path.wav"));
    EXPECT_EQ (views[3].sourceFile, juce::File());
    EXPECT_EQ (views[4].sourceFile, juce::File ("/elsewhere/fallback.wav"));
    // Missing means that no audio is loaded, not that the file is gone: slot 1 is missing although
    // its key leads to an existing file. An empty slot is not missing.
    EXPECT_TRUE (views[1].missing);
    EXPECT_FALSE (views[0].missing);
    EXPECT_FALSE (views[5].missing);
}

TEST_F (MaterialSlots, LayerParametersRoundTripInTheirBlockOrder)
{
    // Starting from the captured block leaves the values that are not set here as they were.
    auto values = processor->captureLayerParameters (3);
    values[0] = 0.25f;    // start
    values[1] = 0.75f;    // end
    values[5] = -7.0f;    // tune
    values[13] = 500.0f;  // fragment
    processor->setLayerParameters (3, values);

    const auto read = processor->captureLayerParameters (3);
    EXPECT_FLOAT_EQ (read[0], 0.25f);
    EXPECT_FLOAT_EQ (read[1], 0.75f);
    EXPECT_NEAR (read[5], -7.0f, 0.01f);
    EXPECT_NEAR (read[13], 500.0f, 0.5f);
    EXPECT_FLOAT_EQ (processor->getParameterState().getRawParameterValue (params::materialTuneId (3))->load(), read[5]);
    // Layer 2 must not follow, which would show a block written to the wrong layer.
    EXPECT_NE (processor->captureLayerParameters (2)[5], read[5]);
}

// The revision follows the identity of the material, not the rest of the slot. A copy with other
// markers shares the same material and keeps the number.
TEST_F (MaterialSlots, SlotRevisionMovesOnlyWhenTheMaterialChanges)
{
    const auto slot = loadedSlot (file ("a.wav"));
    install ({ { 1, slot } });
    const auto revision = processor->getMaterialSlotView (1).revision;

    auto renamed = slot;
    renamed.markers.enabled = false;
    install ({ { 1, renamed } });
    EXPECT_EQ (processor->getMaterialSlotView (1).revision, revision);

    // The same path is loaded again, but as a new material object, so the revision moves by one.
    install ({ { 1, loadedSlot (file ("a.wav")) } });
    EXPECT_EQ (processor->getMaterialSlotView (1).revision, revision + 1);
}
} // namespace
} // namespace nalvo::test
