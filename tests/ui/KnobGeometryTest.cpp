/*
 * Compares knob layout, angle mapping, text roles and the shadow cache with fixed expected
 * numbers. The table tests build a new knob for each row, apply the setters, give the component
 * its bounds, and then read the geometry back, so rows share no state. The shadow tests draw into
 * an off-screen image, because painting is what fills the cache they inspect. They also depend on
 * a module-wide switch, which a scope guard sets and puts back so that one test cannot influence
 * the next.
 */
#include <gtest/gtest.h>

#include "ui/kit/KnobFace.h"
#include "ui/kit/NalvoControlKnobContinuous.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
constexpr float pi = juce::MathConstants<float>::pi;

// Placement counts row by row through a three by three grid: column is placement % 3 and row is
// placement / 3. The expected box is in the knob's own coordinates.
struct ContentCase
{
    int sizeClass, placement, width, height;
    juce::Rectangle<int> expected;
};

TEST (KnobGeometryTest, ContentBoxFollowsSizeClassAndPlacement)
{
    // In a 200x150 component the 104x116 box leaves 96x34 spare. The middle cell takes half of
    // each (48, 17), and the right column or bottom row takes all of it (96 or 34). A component
    // smaller than the box clamps the box first, so a width of 50 leaves no horizontal spare,
    // while the height still gives y = 200 - 116 = 84.
    const ContentCase cases[] = {
        { 2, 0, 104, 116, { 0, 0, 104, 116 } },  // exact size: placement does not matter
        { 2, 8, 104, 116, { 0, 0, 104, 116 } },
        { 2, 4, 200, 150, { 48, 17, 104, 116 } }, // centred, integer halves
        { 2, 0, 200, 150, { 0, 0, 104, 116 } },
        { 2, 2, 200, 150, { 96, 0, 104, 116 } },
        { 2, 6, 200, 150, { 0, 34, 104, 116 } },
        { 2, 8, 200, 150, { 96, 34, 104, 116 } },
        { 2, 9, 200, 150, { 48, 17, 104, 116 } },  // off the grid: centred
        { 2, -1, 200, 150, { 48, 17, 104, 116 } },
        { 1, 4, 61, 69, { 0, 0, 60, 68 } },        // one spare pixel halves to 0
        { 0, 4, 38, 52, { 0, 0, 38, 52 } },
        { 7, 4, 68, 76, { 0, 0, 68, 76 } },        // "other" row
        { 2, 8, 50, 200, { 0, 84, 50, 116 } },     // clamped width, bottom row
        { 2, 4, 50, 60, { 0, 0, 50, 60 } },        // smaller both ways: the whole component
    };

    for (const auto& c : cases)
    {
        NalvoControlKnobContinuous knob ("Gain");
        knob.setSizeClass (c.sizeClass);
        knob.setPlacement (c.placement);
        knob.setSize (c.width, c.height);
        EXPECT_EQ (knob.getContentBounds(), c.expected)
            << "size " << c.sizeClass << " placement " << c.placement << " in " << c.width << "x" << c.height;
    }
}

// The factor scales the shorter side of the dial box to the diameter, and the gap is added to the
// radius to reach the ring.
struct GeometryCase
{
    int sizeClass, labelPosition;
    juce::Rectangle<float> dialBox;
    float dialFactor, ringGap;
    juce::Rectangle<int> labelStrip;
    juce::Rectangle<int> sliderBounds;
};

TEST (KnobGeometryTest, DialLabelStripAndSliderAtPreferredSize)
{
    // The dial box loses one pixel at each side and the strip height plus two pixels vertically.
    // Size 2 gives 116 - 12 - 2 = 102 and size 0 gives 52 - 10 - 2 = 40. Label position 1 puts the
    // strip below the dial, 0 puts it above and 2 has none, which leaves 116 - 2 = 114. In each
    // row the slider covers exactly the dial box.
    const GeometryCase cases[] = {
        { 2, 1, { 1, 3, 102, 102 }, 0.88f, 3.4f, { 0, 102, 104, 12 }, { 1, 3, 102, 102 } },
        { 2, 0, { 1, 13, 102, 102 }, 0.88f, 3.4f, { 0, -1, 104, 12 }, { 1, 13, 102, 102 } },
        { 2, 2, { 1, 1, 102, 114 }, 0.88f, 3.4f, {}, { 1, 1, 102, 114 } },
        { 1, 1, { 1, 3, 58, 54 }, 0.76f, 2.8f, { 0, 54, 60, 12 }, { 1, 3, 58, 54 } },
        { 0, 1, { 1, 3, 36, 40 }, 0.68f, 2.0f, { 0, 40, 38, 10 }, { 1, 3, 36, 40 } },
        { 0, 0, { 1, 11, 36, 40 }, 0.68f, 2.0f, { 0, -1, 38, 10 }, { 1, 11, 36, 40 } },
        { 5, 1, { 1, 3, 66, 62 }, 0.68f, 2.0f, { 0, 62, 68, 12 }, { 1, 3, 66, 62 } },
    };

    for (const auto& c : cases)
    {
        NalvoControlKnobContinuous knob ("Gain");
        knob.setSizeClass (c.sizeClass);
        knob.setLabelPosition (c.labelPosition);
        // The preferred size depends on the size class, so it is read only after the setters have
        // run.
        knob.setBounds (knob.getPreferredSize());

        const auto g = knob.getKnobGeometry();
        // For the first row this is 102 * 0.88 = 89.76, so the radius is 44.88 and the ring sits
        // at 48.28.
        const auto expectedDiameter = juce::jmin (c.dialBox.getWidth(), c.dialBox.getHeight()) * c.dialFactor;
        SCOPED_TRACE ("size " + std::to_string (c.sizeClass) + " label " + std::to_string (c.labelPosition));
        EXPECT_EQ (g.contentBox, knob.getContentBounds().toFloat());
        EXPECT_EQ (g.dialBox, c.dialBox);
        EXPECT_FLOAT_EQ (g.diameter, expectedDiameter);
        EXPECT_FLOAT_EQ (g.radius, expectedDiameter / 2.0f);
        EXPECT_FLOAT_EQ (g.ringRadius, expectedDiameter / 2.0f + c.ringGap);
        EXPECT_EQ (g.centre, c.dialBox.getCentre());
        // Classes 0 and 5 expect both flags to be false, so "not large" must not be read as
        // "medium".
        EXPECT_EQ (g.isLarge, c.sizeClass == 2);
        EXPECT_EQ (g.isMedium, c.sizeClass == 1);
        EXPECT_EQ (knob.getValueTextBounds(), c.labelStrip);
        EXPECT_EQ (knob.slider.getBounds(), c.sliderBounds);
    }
}

TEST (KnobGeometryTest, LabelStripIsClampedToASmallBox)
{
    NalvoControlKnobContinuous knob ("Gain");
    knob.setSize (104, 8);
    // The strip shrinks from 12 to the 8 pixels available, and its top is height - strip - 2 = 8 -
    // 8 - 2 = -2. The same subtraction would make the dial height negative, so it stops at 0.
    EXPECT_EQ (knob.getValueTextBounds(), juce::Rectangle<int> (0, -2, 104, 8));
    EXPECT_FLOAT_EQ (knob.getKnobGeometry().dialBox.getHeight(), 0.0f);
}

TEST (KnobGeometryTest, LayoutSettersRelayTheSlider)
{
    // The component bounds stay at 104x116 from here on. Each setter therefore has to lay out the
    // slider itself, as no resize will do it.
    NalvoControlKnobContinuous knob ("Gain");
    knob.setSize (104, 116);
    knob.setLabelPosition (0);
    EXPECT_EQ (knob.slider.getBounds(), juce::Rectangle<int> (1, 13, 102, 102));
    knob.setSizeClass (0);
    // The 38x52 box leaves 66x64 spare, and half of that is (33, 32). The slider then starts a
    // further (1, 11) inside the box, at (34, 43).
    EXPECT_EQ (knob.getContentBounds(), juce::Rectangle<int> (33, 32, 38, 52));
    EXPECT_EQ (knob.slider.getBounds(), juce::Rectangle<int> (34, 43, 36, 40));
    knob.setPlacement (0);
    EXPECT_EQ (knob.slider.getBounds(), juce::Rectangle<int> (1, 11, 36, 40));
}

TEST (KnobGeometryTest, SteppedPositions)
{
    struct Case { float value; int steps; float shown; };
    // Steps counts positions, not intervals: the value is rounded to a multiple of 1 / (steps -
    // 1). For 0.26 with 3 steps, 0.52 rounds to 1 and gives 0.5, and exact halves go up, so 0.25
    // lands there too. Zero steps passes the value through, and one step leaves only position 0.
    const Case cases[] = {
        { 0.37f, 0, 0.37f }, { 0.37f, 1, 0.0f }, { 0.9f, 1, 0.0f },
        { 0.24f, 2, 0.0f },  { 0.5f, 2, 1.0f },  { 0.26f, 3, 0.5f },
        { 0.25f, 3, 0.5f },  { 0.2f, 5, 0.25f }, { 1.0f, 5, 1.0f },
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (NalvoControlKnobBase::steppedPosition (c.value, c.steps), c.shown)
            << c.value << " with " << c.steps << " steps";
}

TEST (KnobGeometryTest, AngleForPosition)
{
    struct Case { int arcMode; float centre, position, angle; };
    // The arc starts at 1.25 pi and spans 1.5 pi. Mode 0 spreads the position evenly over it. Mode
    // 1 pins the centre to 2 pi and scales each side on its own: with centre 0.25, position 0.625
    // is (0.625 - 0.25) / 0.75 = half of the right side, so 2 pi + 0.375 pi. A centre at either
    // end leaves one side with no width, which must not lead to a division by zero.
    const Case cases[] = {
        { 0, 0.5f, 0.0f, 1.25f * pi }, { 0, 0.5f, 1.0f, 2.75f * pi }, { 0, 0.5f, 0.5f, 2.0f * pi },
        { 1, 0.5f, 0.0f, 1.25f * pi }, { 1, 0.5f, 0.25f, 1.625f * pi }, { 1, 0.5f, 0.5f, 2.0f * pi },
        { 1, 0.5f, 0.75f, 2.375f * pi }, { 1, 0.5f, 1.0f, 2.75f * pi },
        { 1, 0.25f, 0.25f, 2.0f * pi }, { 1, 0.25f, 0.625f, 2.375f * pi },
        // Centre at the minimum: the minimum sits at the start, everything above on the right half.
        { 1, 0.0f, 0.0f, 1.25f * pi }, { 1, 0.0f, 0.5f, 2.375f * pi }, { 1, 0.0f, 1.0f, 2.75f * pi },
        // Centre at the maximum: everything above it at the end.
        { 1, 1.0f, 0.5f, 1.625f * pi }, { 1, 0.99995f, 1.0f, 2.75f * pi },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (nalvoui::angleForPosition (c.position, c.arcMode, c.centre), c.angle, 1.0e-5f)
            << "mode " << c.arcMode << " centre " << c.centre << " position " << c.position;
}

TEST (KnobGeometryTest, ContinuousKnobAngleFollowsShownValue)
{
    NalvoControlKnobContinuous knob ("Gain");
    knob.slider.setRange (0.0, 1.0);
    knob.slider.setValue (0.5, juce::sendNotificationSync);
    EXPECT_NEAR (knob.valueToAngle(), 2.0f * pi, 1.0e-5f);

    // With a single position the pointer rests at the start of the arc, although the slider was
    // set to 0.5.
    knob.setStepCount (1);
    EXPECT_NEAR (knob.valueToAngle(), 1.25f * pi, 1.0e-5f);

    knob.setStepCount (3);
    // 0.3 rounds to the middle of three positions, so the angle is that of 0.5.
    knob.slider.setValue (0.3, juce::sendNotificationSync);
    EXPECT_NEAR (knob.valueToAngle(), 2.0f * pi, 1.0e-5f);
}

TEST (KnobGeometryTest, ModulationKnobArcCentreAndSplit)
{
    NalvoModulationKnob knob ("Pan", 1);
    knob.slider.setRange (-1.0, 1.0);
    // A result of 0.75 on a range of -1 to 1 means that the initial centre value is 0.5, since
    // (0.5 + 1) / 2 = 0.75.
    EXPECT_FLOAT_EQ (knob.getArcCentre(), 0.75f) << "the centre value is in parameter units";
    knob.setArcCentreValue (-1.0f);
    EXPECT_FLOAT_EQ (knob.getArcCentre(), 0.0f);
    // 3.0 lies beyond the range and would map to 2, so the result is held at 1.
    knob.setArcCentreValue (3.0f);
    EXPECT_FLOAT_EQ (knob.getArcCentre(), 1.0f);

    knob.setArcCentreValue (0.0f);
    // Setting a slider to the value it already has sends no notification, so the detour through
    // 0.5 makes the move to 0 a real change.
    knob.slider.setValue (0.5, juce::sendNotificationSync);
    knob.slider.setValue (0.0, juce::sendNotificationSync);
    EXPECT_TRUE (knob.isSplitAngle (knob.valueToAngle()));
    knob.slider.setValue (1.0, juce::sendNotificationSync);
    EXPECT_NEAR (knob.valueToAngle(), 2.75f * pi, 1.0e-5f);
    EXPECT_FALSE (knob.isSplitAngle (knob.valueToAngle()));

    NalvoModulationKnob plain ("Gain", 0);
    plain.slider.setRange (0.0, 1.0);
    plain.slider.setValue (0.5, juce::sendNotificationSync);
    // The angle is 2 pi here as well, but an evenly spread arc has no split, so the arc mode
    // decides and not the angle alone.
    EXPECT_FALSE (plain.isSplitAngle (plain.valueToAngle()));
}

TEST (KnobGeometryTest, TextRoles)
{
    // A fatal check, because the lines below index up to 18 and would read past the end of a
    // shorter table.
    ASSERT_EQ (nalvoui::textRoles.size(), 19u);
    EXPECT_STREQ (nalvoui::textRoles[3].key, "knobLabel");
    EXPECT_STREQ (nalvoui::textRoles[4].displayName, "Compact knob label");
    EXPECT_STREQ (nalvoui::textRoles[18].key, "statusBody");

    const auto label = nalvoui::textRoleFont (nalvoui::TextRoleId::knobLabel);
    EXPECT_FLOAT_EQ (label.getHeight(), 10.0f);
    EXPECT_TRUE (label.isBold());
    const auto headline = nalvoui::textRoleFont (17);
    EXPECT_FLOAT_EQ (headline.getHeight(), 24.0f);
    EXPECT_TRUE (headline.isBold());
    EXPECT_FALSE (nalvoui::textRoleFont (0).isBold());
    EXPECT_FALSE (nalvoui::isValidTextRole (19));
    EXPECT_FALSE (nalvoui::isValidTextRole (-1));
}

/** Restores the module-wide shadow switch. */
struct ShadowSwitch
{
    // The initialiser list saves the old value before the body overwrites it. Nested guards unwind
    // in reverse order, so the outermost value comes back last.
    explicit ShadowSwitch (bool on) : saved (nalvoui::knobShadowsEnabled) { nalvoui::knobShadowsEnabled = on; }
    ~ShadowSwitch() { nalvoui::knobShadowsEnabled = saved; }
    bool saved;
};

// Scaling the context as well as the image makes the component see the pixel density of a
// high-resolution display while its own bounds stay the same.
void paintAtScale (juce::Component& c, float scale)
{
    juce::Image image (juce::Image::ARGB, juce::roundToInt (c.getWidth() * scale), juce::roundToInt (c.getHeight() * scale),
                       true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (scale));
    c.paintEntireComponent (g, false);
}

TEST (KnobGeometryTest, ShadowIsCachedPerDiameterAndScale)
{
    ShadowSwitch on (true);
    NalvoControlKnobContinuous knob ("Gain");
    knob.setSize (104, 116);

    paintAtScale (knob, 1.0f);
    // Bound by reference, so the checks after each later paint see the current cache and not a
    // snapshot.
    const auto& cache = knob.getShadowCache();
    ASSERT_TRUE (cache.image.isValid());
    const float D = knob.getKnobGeometry().diameter;
    // The image is 28 units wider than the dial: 28 + 89.76 = 117.76 gives 118 pixels. At scale 2
    // the product 235.52 is rounded up to 236, so rounding has to come after scaling.
    EXPECT_EQ (cache.image.getWidth(), (int) std::ceil (28.0f + D));
    EXPECT_FLOAT_EQ (cache.scale, 1.0f);

    const auto firstPixels = cache.image.getPixelData();
    paintAtScale (knob, 1.0f);
    // Compares the identity of the pixel storage, since a redrawn shadow of the same size would
    // look equal.
    EXPECT_EQ (cache.image.getPixelData(), firstPixels) << "same key: the image is reused";

    paintAtScale (knob, 2.0f);
    EXPECT_FLOAT_EQ (cache.scale, 2.0f);
    EXPECT_EQ (cache.image.getWidth(), (int) std::ceil ((28.0f + D) * 2.0f));

    // Only the diameter changes here and the scale stays at 2, so this covers the other half of
    // the cache key.
    knob.setSizeClass (1);
    paintAtScale (knob, 2.0f);
    EXPECT_FLOAT_EQ (cache.diameter, knob.getKnobGeometry().diameter);
}

TEST (KnobGeometryTest, NoShadowWhenSwitchedOffOrWithoutDiameter)
{
    {
        // The inner scope restores the switch before the second half turns it on.
        ShadowSwitch off (false);
        NalvoControlKnobContinuous knob ("Gain");
        knob.setSize (104, 116);
        paintAtScale (knob, 1.0f);
        EXPECT_FALSE (knob.getShadowCache().image.isValid());
    }

    // Shadows are on, so an empty cache below can only come from the zero diameter.
    ShadowSwitch on (true);
    NalvoModulationKnob empty ("Empty", 1);
    empty.setSize (0, 0);
    EXPECT_FLOAT_EQ (empty.getKnobGeometry().diameter, 0.0f);
    // An image needs a size of its own here, because one derived from a 0x0 component would have
    // no pixels.
    juce::Image image (juce::Image::ARGB, 4, 4, true);
    juce::Graphics g (image);
    empty.paint (g);
    EXPECT_FALSE (empty.getShadowCache().image.isValid());
}

TEST (KnobGeometryTest, EveryKnobPaintsInEverySizeAndLabelPosition)
{
    // There are no expectations below: the test passes when every combination paints without a
    // crash. Class 3 stands for values outside 0 to 2, and scale 1.5 brings in fractional pixel
    // sizes.
    ShadowSwitch on (true);

    for (int sizeClass : { 0, 1, 2, 3 })
        for (int labelPosition : { 0, 1, 2 })
            for (int arcMode : { 0, 1 })
            {
                NalvoModulationKnob knob ("Depth", arcMode);
                knob.setSizeClass (sizeClass);
                knob.setLabelPosition (labelPosition);
                knob.setBounds (knob.getPreferredSize());
                knob.slider.setRange (0.0, 1.0);
                knob.slider.setValue (0.7, juce::sendNotificationSync);
                knob.setModulationRange (1.0f, 1.0f);
                knob.setDepth (0.3f);
                paintAtScale (knob, 1.5f);

                NalvoControlKnobContinuous plain ("Gain");
                plain.setSizeClass (sizeClass);
                plain.setLabelPosition (labelPosition);
                plain.setBounds (plain.getPreferredSize());
                paintAtScale (plain, 1.0f);
            }
}
} // namespace
} // namespace nalvo
