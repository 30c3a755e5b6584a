/*
 * Drives a macro modulation view over a real processor, without a window, and checks its knobs,
 * names, source selection and MIDI input strip. Input enters through mouse handlers, synchronous
 * control notifications or the model; results are read back from parameters, model, selection and
 * painted pixels. Name changes made in the model reach the labels through the notification hub, so
 * those tests call deliver() before they read a label. The paint tests draw the strip into an
 * image and compare held keys with unheld ones.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KitTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "support/ParameterHost.h"
#include "support/AllocationCounter.h"
#include "support/TestEnvironment.h"
#include "ui/modulation/MacroModulationView.h"

namespace nalvo
{
namespace
{
using namespace test;

struct MacroViewTest : ::testing::Test
{
    MacroViewTest()
    {
        // Built in the constructor body, once the processor, its references and the selection
        // exist.
        view = std::make_unique<MacroModulationView> (parameters, model, selection);
        view->setBounds (0, 0, 400, 140);
        // Empties the history after setup, so a test that lists the undo descriptions sees only
        // its own edits.
        undoManager.clearUndoHistory();
    }

    ~MacroViewTest() override
    {
        // The view goes first, while the model and parameters it was built on still live; messages
        // left in the queue then run before the processor is destroyed.
        view.reset();
        pumpMessages();
    }

    // Gives the normalised value, 0 to 1. The id must exist in the tree, as the lookup result is
    // dereferenced unchecked.
    float parameterValue (const char* id) { return parameters.getParameter (id)->getValue(); }

    /** Delivers the notification hub's pending changes now. */
    void deliver() { model.getNotifications().timerCallback(); }

    ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    // The references point into the processor, so it has to stay declared above them.
    ModulationModel& model = processor.getModulationModel();
    juce::AudioProcessorValueTreeState& parameters = processor.getParameterState();
    juce::UndoManager& undoManager = processor.getUndoManager();
    ModulationSelection selection;
    // Declared last, so it can never outlive the selection or the processor.
    std::unique_ptr<MacroModulationView> view;
};

TEST_F (MacroViewTest, KnobsAreTiedToTheirParametersAndResetToTheirDefaults)
{
    struct Case
    {
        int index;
        const char* id;
        float reset;
    };

    for (const auto& c : { Case { 0, "grain_cloud_x", 0.5f }, Case { 1, "grain_cloud_y", 0.5f }, Case { 2, "macro_1", 0.0f },
                           Case { 3, "macro_2", 0.0f } })
    {
        ASSERT_TRUE (view->hasAttachment (c.index)) << c.id;
        auto& slider = view->getKnob (c.index).slider;

        // A synchronous notification runs the listeners inside the call, so the parameter can be
        // read on the next line.
        slider.setValue (0.8, juce::sendNotificationSync);
        EXPECT_NEAR (parameterValue (c.id), 0.8f, 1e-4f) << c.id;

        EXPECT_TRUE (slider.isDoubleClickReturnEnabled());
        // Applies the double-click value by hand instead of simulating the click; X and Y return
        // to their centre, the macros to zero.
        slider.setValue (slider.getDoubleClickReturnValue(), juce::sendNotificationSync);
        EXPECT_NEAR (parameterValue (c.id), c.reset, 1e-4f) << c.id;
    }

    EXPECT_EQ (view->getKnob (0).getName(), "Macro X");
    EXPECT_EQ (view->getKnob (3).getName(), "Macro M2");
}

TEST_F (MacroViewTest, ATreeWithoutTheParametersLeavesFreeKnobsThatShowPercent)
{
    // The tree holds one unrelated parameter, so the knobs find nothing to attach to.
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "other", 1 }, "Other", 0.0f, 1.0f, 0.0f));
    ParameterHost other (std::move (layout));
    auto& bare = other.parameters;

    MacroModulationView unbound (bare, model, selection);
    auto& slider = unbound.getKnob (0).slider;
    EXPECT_FALSE (unbound.hasAttachment (0));
    slider.setValue (0.5, juce::sendNotificationSync);
    // With no parameter to supply the text, the knob formats its own value: 0.5 reads as 50.0%.
    EXPECT_EQ (slider.getTextFromValue (slider.getValue()), "50.0%");
    EXPECT_EQ (slider.getDoubleClickReturnValue(), 0.5);
    EXPECT_EQ (unbound.getKnob (2).slider.getDoubleClickReturnValue(), 0.0);
}

TEST_F (MacroViewTest, ALongLowerCaseNameIsStoredAsItsFirstTenCharactersInUpperCase)
{
    auto& label = view->getNameLabel (2);
    // Fourteen characters go in; the space counts as one of the ten that stay.
    label.setText ("wobbly texture", juce::sendNotificationSync);

    EXPECT_EQ (label.getText(), "WOBBLY TEX");
    EXPECT_EQ (model.getModulatorName (2), "WOBBLY TEX");
    // Comparing the whole list also proves that one rename makes exactly one undo step.
    EXPECT_EQ (undoManager.getUndoDescriptions(), juce::StringArray ("Rename Modulator"));

    // An empty name brings the automatic one back, and the label shows nothing for it.
    label.setText ("   ", juce::sendNotificationSync);
    // Three spaces count as an empty name, so slot 2 falls back to M1.
    deliver();
    EXPECT_EQ (model.getModulatorName (2), "M1");
    EXPECT_EQ (label.getText(), "");
}

TEST_F (MacroViewTest, NamesFollowTheModelAlsoAfterUndo)
{
    // Renames through the model rather than the label, so the label can only learn of it from the
    // hub.
    model.renameModulator (0, "Sweep");
    deliver();
    EXPECT_EQ (view->getNameLabel (0).getText(), "SWEEP");

    undoManager.undo();
    // Pumping before delivery lets anything the undo posted run first.
    pumpMessages();
    deliver();
    EXPECT_EQ (model.getModulatorName (0), "X");
    EXPECT_EQ (view->getNameLabel (0).getText(), "") << "the default name X shows an empty label";
}

TEST_F (MacroViewTest, NameEditorKeepsUpperCaseTenCharactersAndTheCaret)
{
    juce::TextEditor editor;
    editor.setText ("abcdefghijkl", false);
    // The caret stands behind the twelfth character and must move back to 10, the end of the
    // shortened text.
    editor.setCaretPosition (12);
    MacroModulationView::enforceNameFormat (editor);
    EXPECT_EQ (editor.getText(), "ABCDEFGHIJ");
    EXPECT_EQ (editor.getCaretPosition(), 10);

    editor.setText ("ab", false);
    // A caret inside the text must survive the replacement, or typing in the middle of a name
    // would jump.
    editor.setCaretPosition (1);
    MacroModulationView::enforceNameFormat (editor);
    EXPECT_EQ (editor.getText(), "AB");
    EXPECT_EQ (editor.getCaretPosition(), 1);
}

TEST_F (MacroViewTest, ClicksSelectTheirSource)
{
    auto& knob = view->getKnob (1);
    // The view receives the event with the child as its component, which is what ties the click to
    // source 1.
    view->mouseDown (mouseEvent (knob.slider, { 5.0f, 5.0f }, leftButton));
    EXPECT_EQ (selection.getSelectedSource(), 1);

    auto& label = view->getNameLabel (3);
    view->mouseDown (mouseEvent (label, { 2.0f, 2.0f }, leftButton));
    EXPECT_EQ (selection.getSelectedSource(), 3);

    std::optional<domain::ModulatorId> asked;
    // Once a callback is set, the view only reports the id, and the selection stays at 3 from the
    // click before.
    view->onSourceSelected = [&asked] (domain::ModulatorId id) { asked = id; };
    view->mouseDown (mouseEvent (view->getKnob (0).slider, { 5.0f, 5.0f }, leftButton));
    EXPECT_EQ (asked, 0);
    EXPECT_EQ (selection.getSelectedSource(), 3) << "the panel's callback replaces the direct change";
}

TEST_F (MacroViewTest, TheRightmost46PixelsOfTheStripSelectVelocity)
{
    auto& inputs = view->getInputs();
    ASSERT_EQ (inputs.getWidth(), 400);

    struct Case
    {
        float x;
        juce::ModifierKeys mods;
        std::optional<domain::ModulatorId> expected;
    };

    // The strip is 400 wide, so velocity starts at 400 - 46 = 354: x 353 still selects source 4, x
    // 354 selects 5.
    for (const auto& c : { Case { 353.0f, leftButton, 4 }, Case { 354.0f, leftButton, 5 }, Case { 399.0f, leftButton, 5 },
                           Case { 10.0f, leftButton, 4 } })
    {
        // Starts from a source that neither part of the strip selects, so a click that did nothing
        // would show.
        selection.setSelectedSource (6);
        inputs.mouseDown (mouseEvent (inputs, { c.x, 10.0f }, c.mods));
        EXPECT_EQ (selection.getSelectedSource(), c.expected) << c.x;
        EXPECT_EQ (inputs.selectedSlot, *c.expected);
    }

    selection.setSelectedSource (6);
    inputs.mouseDown (mouseEvent (inputs, { 10.0f, 10.0f }, rightButton));
    EXPECT_EQ (selection.getSelectedSource(), 6) << "the right button does nothing";
}

TEST_F (MacroViewTest, HeldKeysLightTheirWhiteKeys)
{
    auto& inputs = view->getInputs();
    KeyStateSnapshot keys;
    keys.keyDown[60] = true;
    keys.keyDown[64] = true;
    keys.lastNote = 64;
    keys.lastVelocity = 1.0f;
    inputs.setKeyState (keys);

    EXPECT_FALSE (MacroModulationView::MidiInputs::isBlackKey (60));
    EXPECT_FALSE (MacroModulationView::MidiInputs::isBlackKey (64));
    EXPECT_TRUE (inputs.getKeyState().keyDown[60] && inputs.getKeyState().keyDown[64]);

    // C4 and E4 sit two white keys apart, at white keys 35 and 37 of 75.
    const auto c4 = MacroModulationView::MidiInputs::keyBounds (60, 75.0f, 28.0f);
    const auto e4 = MacroModulationView::MidiInputs::keyBounds (64, 75.0f, 28.0f);
    // At a width of 75 each white key is 1 wide and the keyboard starts at x 1, so key 35 lies at
    // 36 and key 37 at 38.
    EXPECT_FLOAT_EQ (c4.getX(), 36.0f);
    EXPECT_FLOAT_EQ (e4.getX(), 38.0f);
    EXPECT_FLOAT_EQ (MacroModulationView::MidiInputs::keyBounds (127, 75.0f, 28.0f).getRight(), 76.0f)
        << "the 75 white keys fill the keyboard";

    juce::Image image (juce::Image::ARGB, 400, 30, true);
    {
        // The context closes with this block, so the drawing is finished before pixels are read.
        juce::Graphics g (image);
        inputs.paintEntireComponent (g, false);
    }
    // The keys get what the 46 pixel velocity box and a one pixel margin on either side leave: 352
    // pixels, about 4.7 for each white key.
    const int kw = 400 - 46 - 2;
    const auto litAt = [&] (int note)
    {
        const auto key = MacroModulationView::MidiInputs::keyBounds (note, (float) kw, 28.0f);
        return image.getPixelAt ((int) key.getCentreX(), 25);
    };
    EXPECT_EQ (litAt (60), litAt (64));
    EXPECT_NE (litAt (60), litAt (62)) << "D4 is not held";
}

// The keys and the velocity change with the notes played, while the display runs: painting
// a change must not touch the heap once the first paint at a size drew the frame.
TEST_F (MacroViewTest, KeyChangesPaintWithoutTheHeap)
{
    auto& inputs = view->getInputs();
    inputs.setBounds (0, 0, 400, 30);
    const int kw = 400 - 46 - 2;

    for (const float scale : { 1.0f, 2.0f })
    {
        juce::Image image (juce::Image::ARGB, (int) (400 * scale), (int) (30 * scale), true);
        // One context serves every paint at this scale, so creating it is not part of the counted
        // allocations.
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        const auto pixelAt = [&] (float x, float y) { return image.getPixelAt ((int) (x * scale), (int) (y * scale)); };
        const auto keyPixel = [&] (int note)
        {
            const auto key = MacroModulationView::MidiInputs::keyBounds (note, (float) kw, 28.0f);
            return pixelAt (key.getCentreX(), key.getY() + key.getHeight() * 0.8f);
        };
        // The velocity box's number, as a string of its pixels.
        const auto numberArea = [&]
        {
            std::string pixels;
            // Half-unit steps visit each pixel once at scale 2 and repeat pixels at scale 1. The
            // range stays inside the velocity box, which begins at 354.
            for (float x = 356.0f; x < 398.0f; x += 0.5f)
                for (float y = 11.0f; y < 28.0f; y += 0.5f)
                    pixels += pixelAt (x, y).getBrightness() > 0.5f ? '#' : '.';
            return pixels;
        };

        // The silent paint builds the frame and supplies the unlit references: 62 for a white key,
        // 63 for a black one.
        inputs.setKeyState ({});
        inputs.paint (g);
        const auto unlitWhite = keyPixel (62), unlitBlack = keyPixel (63);
        const auto silentNumber = numberArea();

        KeyStateSnapshot keys;
        // One white and one black key go down together, so both ways of lighting a key are painted
        // in the counted call.
        keys.keyDown[60] = keys.keyDown[61] = true;
        keys.lastNote = 61;
        keys.lastVelocity = 1.0f;
        inputs.setKeyState (keys);
        // Only the paint is counted; setting the key state stays outside the measurement.
        EXPECT_EQ (countAllocations ([&] { inputs.paint (g); }), 0) << scale;
        EXPECT_NE (keyPixel (60), unlitWhite) << scale;
        EXPECT_NE (keyPixel (61), unlitBlack) << scale;
        EXPECT_NE (numberArea(), silentNumber) << "the velocity 127 replaced 0";

        // Releasing 61 while 60 stays held shows that a repaint restores the dark key without
        // clearing its lit neighbour.
        keys.keyDown[61] = false;
        inputs.setKeyState (keys);
        EXPECT_EQ (countAllocations ([&] { inputs.paint (g); }), 0) << scale;
        EXPECT_EQ (keyPixel (61), unlitBlack) << "a released key goes dark";
        EXPECT_NE (keyPixel (60), unlitWhite);
    }
}
} // namespace
} // namespace nalvo
