#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/NalvoTheme.h"

// Comparing drawn pictures with reference captures in tests/ui/data. Run with
// NALVO_WRITE_PICTURES=1 to write the references from the current code instead.
namespace nalvo::test
{
struct PictureCase
{
    nalvoui::ThemeId theme;
    int percent;
};

inline std::string caseName (const PictureCase& c)
{
    return std::string (c.theme == nalvoui::ThemeId::amber ? "amber" : "emerald") + "-" + std::to_string (c.percent);
}

inline juce::File pictureFolder()
{
    const auto* data = std::getenv ("NALVO_TEST_DATA");
    return juce::File (data != nullptr ? data : "").getSiblingFile ("ui").getChildFile ("data");
}

inline bool writingPictures() { return std::getenv ("NALVO_WRITE_PICTURES") != nullptr; }

/** The reference picture stored under a file name; while writing pictures, stores this one
    in its place first. */
inline juce::Image referenceFor (const juce::Image& picture, const juce::String& fileName)
{
    const auto file = pictureFolder().getChildFile (fileName);
    if (writingPictures())
    {
        file.deleteFile();
        juce::FileOutputStream out (file);
        EXPECT_TRUE (out.openedOk() && juce::PNGImageFormat().writeImageToStream (picture, out)) << file.getFullPathName();
    }
    return juce::ImageFileFormat::loadFrom (file);
}

/** How far a region of a picture is from the reference: the largest channel difference and
    the share of pixels that differ by more than rounding does. Blending a translucent stroke
    in another order (through a cached layer) moves a channel by up to about 8 of 255. */
struct Difference
{
    int largest = 0;
    double shareOff = 0.0;
};

inline Difference compare (const juce::Image& picture, const juce::Image& reference, juce::Rectangle<int> area)
{
    const juce::Image::BitmapData a (picture, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData b (reference, juce::Image::BitmapData::readOnly);
    area = area.getIntersection (picture.getBounds()).getIntersection (reference.getBounds());
    Difference d;
    long off = 0;

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelColour (x, y), q = b.getPixelColour (x, y);
            const int diff = juce::jmax (std::abs (p.getRed() - q.getRed()), std::abs (p.getGreen() - q.getGreen()),
                                         std::abs (p.getBlue() - q.getBlue()));
            d.largest = juce::jmax (d.largest, diff);
            off += diff > 12 ? 1 : 0;
        }

    d.shareOff = area.isEmpty() ? 0.0 : (double) off / (double) area.getWidth() / (double) area.getHeight();
    return d;
}

/** The tolerance of the reference pictures: rounding in scaled drawing may move an edge pixel
    a little; a changed shape or colour moves many pixels far. */
inline void expectCloseToReference (const Difference& d, const std::string& name)
{
    EXPECT_LE (d.shareOff, 0.002) << name << ": " << d.shareOff * 100.0 << " % of pixels off, largest " << d.largest;
    EXPECT_LE (d.largest, 96) << name;
}
} // namespace nalvo::test
