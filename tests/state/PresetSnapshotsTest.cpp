/*
 * Exercises the snapshot that holds a complete processor state, along with the presentation and
 * fingerprints used to name it and to tell whether it was edited. capturePresetSnapshot reads
 * parameters, modulation, slots, presentation and notices out of the processor, and
 * applyPresetSnapshot puts them back. An undo action holds one snapshot from before and one from
 * after a change. The last test fixes what such an action costs, which a JUCE undo manager uses to
 * limit its history.
 */
#include <gtest/gtest.h>

#include "plugin/params/ParameterIds.h"
#include "state/MaterialFixture.h"
#include "state/PresetUndoAction.h"

namespace nalvo
{
namespace
{
class PresetSnapshots : public test::MaterialFixture
{
protected:
    // parseXML returns null for malformed text and the result is dereferenced unchecked, so
    // callers must pass well-formed XML.
    juce::ValueTree parse (const juce::String& xml) { return juce::ValueTree::fromXml (*juce::parseXML (xml)); }
};

TEST_F (PresetSnapshots, PresentationNames)
{
    const auto revision = processor->getPresentationRevision();
    // With neither file nor name the init name is used. The revision has to grow even though a
    // fresh instance already shows that name.
    processor->setPresetPresentation ({}, "fp", {});
    EXPECT_EQ (processor->getPresetPresentation().name, "INIT MATERIAL STUDY");
    EXPECT_GT (processor->getPresentationRevision(), revision);

    // Only the last extension is cut off, so the inner dot of Dark.Pad survives.
    const auto dark = file ("Dark.Pad.nvpreset");
    processor->setPresetPresentation (dark, "fp", {});
    EXPECT_EQ (processor->getPresetPresentation().name, "Dark.Pad");
    EXPECT_EQ (processor->getPresetPresentation().file, dark);
    EXPECT_EQ (processor->getPresetPresentation().cleanFingerprint, "fp");

    processor->setPresetPresentation (dark, "fp", "Given");
    EXPECT_EQ (processor->getPresetPresentation().name, "Given");
}

// A new instance must already store a matching fingerprint, or it would count as modified before
// the first edit.
TEST_F (PresetSnapshots, AFreshInstanceIsTheCleanInitPreset)
{
    const auto presentation = processor->getPresetPresentation();
    EXPECT_EQ (presentation.name, "INIT MATERIAL STUDY");
    EXPECT_EQ (presentation.file, juce::File());
    EXPECT_EQ (presentation.cleanFingerprint, processor->createStateFingerprint());
    // Fingerprints are compared as whole strings, so the XML header and the CRLF line end are part
    // of their form.
    EXPECT_TRUE (presentation.cleanFingerprint.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
}

TEST_F (PresetSnapshots, FingerprintsIgnoreHowAStateWasWritten)
{
    const auto a = parse ("<PARAMETERS version=\"19\"><PARAM id=\"fracture_density\" value=\"0.25\"/></PARAMETERS>");
    // Other property order, other number text, stored defaults, foreign extras.
    const auto b = parse ("<PARAMETERS kind=\"nalvo-preset\" version=\"19.0\"><PARAM value=\" 2.5e-1 \" id=\"fracture_density\"/>"
                          "<materials><material index=\"3\" loaded=\"0\" path=\"/x.wav\"/></materials>"
                          "<modulation format=\"modulators\"/></PARAMETERS>");
    const auto fingerprint = processor->createTreeFingerprint (a);
    // Refused trees give an empty fingerprint, so two of them would compare equal. This check
    // rules that out before the comparison below.
    EXPECT_FALSE (fingerprint.isEmpty());
    // The number text 2.5e-1 with blanks is 0.25, the path of an unloaded slot is dropped, and a
    // modulation node without sources equals having none.
    EXPECT_EQ (processor->createTreeFingerprint (b), fingerprint);

    const auto changed = parse ("<PARAMETERS version=\"19\"><PARAM id=\"fracture_density\" value=\"0.3\"/></PARAMETERS>");
    EXPECT_NE (processor->createTreeFingerprint (changed), fingerprint);

    EXPECT_EQ (processor->createTreeFingerprint (parse ("<PARAMETERS version=\"12\"/>")), "");
    EXPECT_EQ (processor->createTreeFingerprint ({}), "");

    // The live state's fingerprint is that of its own tree.
    EXPECT_EQ (processor->createStateFingerprint(), processor->createTreeFingerprint (processor->createStateTree()));
}

// Taking a notice empties it, so a second read gets nothing. The two are kept apart: taking the
// first leaves the recovery notice in place.
TEST_F (PresetSnapshots, NoticesAreTakenOnce)
{
    auto snapshot = processor->capturePresetSnapshot();
    snapshot.missingMediaNotice = "missing";
    snapshot.recoveryNotice = "recovered";
    processor->applyPresetSnapshot (snapshot, false);

    EXPECT_EQ (processor->takeMissingMediaNotice(), "missing");
    EXPECT_EQ (processor->takeMissingMediaNotice(), "");
    EXPECT_EQ (processor->takeRecoveryNotice(), "recovered");
    EXPECT_EQ (processor->takeRecoveryNotice(), "");
}

TEST_F (PresetSnapshots, ApplyingAndCapturingAgainGivesTheSameState)
{
    const auto wav = test::writeWav (environment.folder(), "A.wav");
    auto snapshot = processor->capturePresetSnapshot();
    snapshot.slots[1] = test::loadedSlot (wav);
    snapshot.slots[1].playbackState = 1;
    // Slot 1 has audio and slot 4 has only a reference, so both kinds of occupied slot go through
    // the round trip.
    snapshot.slots[4] = test::missingSlot ("/gone/B.wav");
    // 0.125 has an exact float form, so converting between double and float can't disturb the
    // exact tree comparison below.
    snapshot.parameters.getChildWithProperty ("id", params::ids::fracture_density).setProperty ("value", 0.125, nullptr);
    snapshot.presentation = { file ("P.nvpreset"), "clean", "P" };
    snapshot.missingMediaNotice = "m";
    snapshot.recoveryNotice = "r";

    processor->applyPresetSnapshot (snapshot, true);
    const auto again = processor->capturePresetSnapshot();

    EXPECT_TRUE (again.parameters.isEquivalentTo (snapshot.parameters));
    // ValueTree's equality tests identity, whereas the parameters above need only have equal
    // content.
    EXPECT_EQ (again.modulation, snapshot.modulation); // the very tree object
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ (again.slots[i].material, snapshot.slots[i].material) << i;
        EXPECT_EQ (again.slots[i].displayName, snapshot.slots[i].displayName) << i;
        EXPECT_EQ (again.slots[i].playbackState, snapshot.slots[i].playbackState) << i;
        EXPECT_EQ (again.slots[i].hasReference, snapshot.slots[i].hasReference) << i;
    }
    EXPECT_EQ (again.presentation.file, snapshot.presentation.file);
    EXPECT_EQ (again.presentation.cleanFingerprint, "clean");
    EXPECT_EQ (again.presentation.name, "P");
    EXPECT_EQ (again.missingMediaNotice, "m");
    EXPECT_EQ (again.recoveryNotice, "r");
}

TEST_F (PresetSnapshots, UndoStepSizeCountsTextsAndMaterialsAndIsCapped)
{
    auto before = processor->capturePresetSnapshot();
    before.presentation.cleanFingerprint = "12345";
    before.missingMediaNotice = "abc";
    // A snapshot costs the UTF-8 bytes of its two trees and of its texts, here 5 for the
    // fingerprint and 3 for the notice. The preset's name adds nothing.
    const auto expected = (std::int64_t) before.parameters.toXmlString().getNumBytesAsUTF8()
                        + (std::int64_t) before.modulation.toXmlString().getNumBytesAsUTF8() + 5 + 3;
    EXPECT_EQ (before.getSizeInUnits(), expected);

    auto after = before;
    after.slots[0] = test::loadedSlot (file ("A.wav"), test::makeMaterial (1000));
    EXPECT_EQ (after.getSizeInUnits(), expected + materialCostInUnits (after.slots[0]));

    // The step is charged for both snapshots and for the action object itself.
    NalvoAudioProcessor::PresetUndoAction small (*processor, before, after);
    EXPECT_EQ ((std::int64_t) small.getSizeInUnits(),
               before.getSizeInUnits() + after.getSizeInUnits() + (std::int64_t) sizeof (NalvoAudioProcessor::PresetUndoAction));

    // A material both pictures hold is counted once.
    before.slots = after.slots;
    NalvoAudioProcessor::PresetUndoAction shared (*processor, before, after);
    EXPECT_EQ ((std::int64_t) shared.getSizeInUnits(),
               2 * expected + materialCostInUnits (after.slots[0]) + (std::int64_t) sizeof (NalvoAudioProcessor::PresetUndoAction));

    // Twelve distinct 6-million-frame materials cost far more than the cap (referred to, not
    // allocated: only sizes are read).
    static float dummy[1] {};
    // Both channels point at the same single float, so the buffers claim a length they don't have.
    // No code reached from here may read the samples.
    float* channels[] = { dummy, dummy };
    for (auto* snapshot : { &before, &after })
    {
        for (auto& slot : snapshot->slots)
        {
            // Each slot needs its own material, as a shared one is counted once. At four bytes a
            // sample, two channels of 6,000,000 frames make 48,000,000 bytes, and twelve of these
            // make 576,000,000, which is above the cap.
            auto large = std::make_shared<PreparedMaterial>();
            large->asset = new domain::MaterialAsset();
            large->asset->buffer.setDataToReferTo (channels, 2, 6000000);
            slot = test::loadedSlot (file ("L.wav"), large);
        }
    }
    NalvoAudioProcessor::PresetUndoAction huge (*processor, before, after);
    // The size is an int, so a 64-bit sum has to be limited before it is returned. The cap is 2 to
    // the power of 29, minus 1, and four such steps still add up to less than the largest int.
    EXPECT_EQ (huge.getSizeInUnits(), 536870911);
}
} // namespace
} // namespace nalvo
