/*
 * Checks the pictures compiled into the binary: which names the lookup knows, that it hands out
 * the right bytes, and that those bytes decode to usable images. Only the tutorial pages can be
 * found by name; the panel pictures are reached through their own symbols. The size and
 * transparency checks matter because the plate and its overlays have to fit on top of each other.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <juce_graphics/juce_graphics.h>

#include "plugin/EmbeddedImages.h"

namespace nalvo
{
namespace
{
// The eight bytes that every PNG file begins with.
constexpr unsigned char pngSignature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

bool startsWithPngSignature (const char* data, int size)
{
    // The null check has to come first, as memcmp must not get a null pointer. The size must
    // exceed the signature, so data made of the signature alone fails.
    return data != nullptr && size > (int) sizeof (pngSignature) && std::memcmp (data, pngSignature, sizeof (pngSignature)) == 0;
}

TEST (EmbeddedImagesTest, NamedResourcesAreTheFiveTutorialPagesInOrder)
{
    // The names are the file names turned into C++ identifiers: hyphens vanish, the dot becomes an
    // underscore, and one is put in front because an identifier can't begin with a digit. So
    // "04-grain-cloud.png" becomes "_04graincloud_png".
    const char* names[] = { "_01modulation_png", "_02workbench_png", "_03fracture_png", "_04graincloud_png",
                            "_05conduit_png" };
    const char* files[] = { "01-modulation.png", "02-workbench.png", "03-fracture.png", "04-grain-cloud.png",
                            "05-conduit.png" };

    // These stop the test on a mismatch, since the loop below would otherwise index past the end.
    ASSERT_EQ (BinaryData::resourceNames.size(), 5u);
    ASSERT_EQ (BinaryData::resourceFileNames.size(), 5u);

    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_STREQ (BinaryData::resourceNames[i], names[i]);
        EXPECT_STREQ (BinaryData::resourceFileNames[i], files[i]);
    }
}

TEST (EmbeddedImagesTest, LookupFindsOnlyResourceNames)
{
    // Set to -1 before each lookup, so that a 0 afterwards proves the failed lookup wrote the
    // size.
    int size = -1;
    EXPECT_EQ (BinaryData::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);

    size = -1;
    EXPECT_EQ (BinaryData::getNamedResource ("", size), nullptr);
    EXPECT_EQ (size, 0);

    size = -1;
    const auto* fracture = BinaryData::getNamedResource ("_03fracture_png", size);
    // Compares addresses: the lookup must return the embedded data itself, not a copy that someone
    // would have to free.
    EXPECT_EQ (fracture, BinaryData::_03fracture_png);
    EXPECT_EQ (size, BinaryData::_03fracture_pngSize);
    EXPECT_TRUE (startsWithPngSignature (fracture, size));

    // Neither a file name nor a panel picture is a resource name.
    for (const char* other : { "03-fracture.png", "_03fracture", "nalvo_overlay_layer_2_png",
                               "grain_cloud_reticle_alpha_png", "nalvo_dual_metal_frontplate_1828x1370_2_png" })
    {
        size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (other, size), nullptr) << other;
        EXPECT_EQ (size, 0) << other;
    }
}

juce::Image decode (const char* data, int size)
{
    // The format is recognised from the data, and a failure gives an invalid image, which callers
    // test with isValid.
    return juce::ImageFileFormat::loadFrom (data, (size_t) size);
}

TEST (EmbeddedImagesTest, EveryEmbeddedPictureDecodes)
{
    for (const auto* name : BinaryData::resourceNames)
    {
        int size = 0;
        const auto* data = BinaryData::getNamedResource (name, size);
        // Stops at the first bad resource, so the decoder isn't handed null or foreign data.
        ASSERT_TRUE (startsWithPngSignature (data, size)) << name;
        EXPECT_TRUE (decode (data, size).isValid()) << name;
    }

    const auto plate = decode (BinaryData::nalvo_dual_metal_frontplate_1828x1370_2_png,
                               BinaryData::nalvo_dual_metal_frontplate_1828x1370_2_pngSize);
    ASSERT_TRUE (plate.isValid());
    EXPECT_EQ (plate.getWidth(), 1828);
    EXPECT_EQ (plate.getHeight(), 1370);

    // Both overlays need the plate's exact size to line up with it. The pixel tested further down
    // is the centre: 1828 / 2 = 914 and 1370 / 2 = 685.
    for (auto [data, size] : { std::pair { BinaryData::nalvo_overlay_layer_2_png, BinaryData::nalvo_overlay_layer_2_pngSize },
                               std::pair { BinaryData::nalvo_overlay_layer_4_png, BinaryData::nalvo_overlay_layer_4_pngSize } })
    {
        const auto overlay = decode (data, size);
        ASSERT_TRUE (overlay.isValid());
        EXPECT_EQ (overlay.getWidth(), 1828);
        EXPECT_EQ (overlay.getHeight(), 1370);
        EXPECT_TRUE (overlay.hasAlphaChannel());
        // The overlay is drawn over the controls: its middle must be clear.
        EXPECT_EQ (overlay.getPixelAt (914, 685).getAlpha(), 0);
    }

    const auto reticle = decode (BinaryData::grain_cloud_reticle_alpha_png, BinaryData::grain_cloud_reticle_alpha_pngSize);
    ASSERT_TRUE (reticle.isValid());
    EXPECT_TRUE (reticle.hasAlphaChannel());
}
} // namespace
} // namespace nalvo
