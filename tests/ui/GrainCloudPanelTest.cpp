/*
 * Exercises a GrainCloudPanel against a real processor's modulation model, calling its handlers
 * directly rather than through a window. Text typed into a marker goes label, model, undo history;
 * a change in the model comes back to the label only once deliver() runs the notification hub, so
 * tests that expect a refresh call bind() first and deliver() after the change. The highlight
 * takes a separate path, from the bound ModulationSelection to the markers. Presses on markers,
 * knobs and sliders end in onMacroSelected, which the fixture records in `picked`, in order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "support/TestEnvironment.h"
#include "ui/editor/GrainCloudPanel.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
using namespace test;
using MacroAxis = GrainCloudPanel::MacroAxis;

/** The panel at its performance-view size, with a real processor's modulation model. */
struct GrainCloudPanelTest : ::testing::Test
{
    GrainCloudPanelTest()
    {
        panel.setBounds (0, 0, 296, 219);
        panel.onMacroSelected = [this] (MacroAxis axis) { picked.push_back (axis); };
    }

    // Popup menus belong to the whole application, not to the panel, so one left open by a right
    // press would otherwise live on into the next test.
    ~GrainCloudPanelTest() override { juce::PopupMenu::dismissAllActiveMenus(); }

    // Connects the markers to the model and the selection, then empties the undo history so that a
    // test sees only the undo steps of its own edits.
    void bind()
    {
        panel.bindMacroNames (model, selection);
        undoManager.clearUndoHistory();
    }

    /** Delivers the notification hub's pending changes now. */
    void deliver() { model.getNotifications().timerCallback(); }

    /** The user finishing an edit of marker i's name with the given text. */
    void typeName (int i, const juce::String& text)
    {
        // The synchronous notification runs the label's change handling before this returns, so
        // callers can check the label and the model on the next line.
        panel.macroMarkers[(size_t) i].label.setText (text, juce::sendNotificationSync);
    }

    // Label::getText() gives the stored text by default, not what is in an open editor, so this
    // stays meaningful while a name is being edited.
    juce::String shownName (int i) const { return panel.macroMarkers[(size_t) i].label.getText(); }

    ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    ModulationModel& model = processor.getModulationModel();
    juce::UndoManager& undoManager = processor.getUndoManager();
    // Declared before the panel, and so destroyed after it: the panel is bound to this selection
    // and to the processor's model and must go first.
    ModulationSelection selection;
    GrainCloudPanel panel;
    std::vector<MacroAxis> picked;
};

TEST_F (GrainCloudPanelTest, TheLayoutFollowsThePanelSize)
{
    // The pieces tile the panel without gaps. Across: a 4 px margin, the Y slider to 24, the view
    // to 272, the meter to 292. Down: the view from 30 to 187, the markers to 199, the X slider to
    // 219, the panel's bottom edge. The four markers fill x 32 to 264 in steps of 58, so a change
    // to one size moves its neighbours.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (panel.macroMarkers[(size_t) i].getBounds(), juce::Rectangle<int> (32 + 58 * i, 187, 58, 12)) << i;

    EXPECT_EQ (panel.macroXSlider.getBounds(), juce::Rectangle<int> (31, 199, 234, 20));
    EXPECT_EQ (panel.macroYSlider.getBounds(), juce::Rectangle<int> (4, 40, 20, 147));
    EXPECT_EQ (panel.outputMeter.getBounds(), juce::Rectangle<int> (272, 40, 20, 147));
    EXPECT_EQ (panel.cloudView.getBounds(), juce::Rectangle<int> (24, 30, 248, 157));
    EXPECT_EQ (panel.panWidthBar.getBounds(), juce::Rectangle<int> (28, 10, 240, 20));

    // The knob dials sit at the height between the bar's two rails, one at each side.
    const auto m1 = panel.dialCentreOf (panel.macro1Knob), m2 = panel.dialCentreOf (panel.macro2Knob);
    // The two dials mirror each other, with centres 13.5 px in from the left and right edges.
    EXPECT_NEAR (m1.x, 13.5f, 0.5f);
    EXPECT_NEAR (m2.x, 296.0f - 13.5f, 0.5f);
    EXPECT_NEAR (m1.y, 18.5f, 0.5f);
    EXPECT_EQ (panel.macro1Knob.getWidth(), 38);
    EXPECT_EQ (panel.macro1Knob.getHeight(), 34);

    panel.setBounds (0, 0, 10, 10);
    EXPECT_EQ (panel.cloudView.getWidth(), 0) << "a tiny panel gives empty areas, not negative ones";
    EXPECT_EQ (panel.cloudView.getHeight(), 0);
}

TEST_F (GrainCloudPanelTest, ConstructionConfiguresTheControls)
{
    EXPECT_EQ (panel.getName(), "Grain cloud");
    EXPECT_EQ (panel.name, "GrainCloudPanel");
    EXPECT_EQ (panel.macro1Knob.slider.getName(), "M1");
    EXPECT_EQ (panel.macro1Knob.getLabelPosition(), 2);
    EXPECT_EQ (panel.macro2Knob.getSizeClass(), 0);
    EXPECT_EQ (panel.macro1Knob.slider.getTextFromValue (0.5), "50.0%");
    EXPECT_EQ (panel.macroMarkers[2].label.getName(), "Macro M1 name");
    EXPECT_EQ (panel.macroMarkers[0].macroTag, "X");
    EXPECT_EQ (panel.cloudView.getTooltip(), "Grain cloud: drag the dot to move Macro X and Y together.");

    EXPECT_EQ (panel.macroXSlider.getValue(), 0.5);
    EXPECT_EQ (panel.macroXSlider.getDoubleClickReturnValue(), 0.5);
    EXPECT_EQ (panel.macroYSlider.getDoubleClickReturnValue(), 0.5);
    EXPECT_EQ (panel.globalWidthSlider.getValue(), 1.0);
    EXPECT_EQ (panel.globalWidthSlider.getDoubleClickReturnValue(), 1.0) << "width returns to 100 %";
    EXPECT_EQ (panel.globalPanSlider.getDoubleClickReturnValue(), 0.0);
    EXPECT_EQ (panel.globalWidthSlider.getMaximum(), 2.0);
    EXPECT_EQ (panel.globalPanSlider.getMinimum(), -1.0);

    // A slider without a parent is not on screen or painted, but still holds its value, range and
    // double-click default.
    EXPECT_EQ (panel.globalWidthSlider.getParentComponent(), nullptr) << "the hidden carriers are never added";
    EXPECT_EQ (panel.globalPanSlider.getParentComponent(), nullptr);
    // Child order is paint order, with a lower index further back: the bar lies over the cloud
    // view and the meter over the Y slider.
    EXPECT_LT (panel.getIndexOfChildComponent (&panel.cloudView), panel.getIndexOfChildComponent (&panel.panWidthBar));
    EXPECT_LT (panel.getIndexOfChildComponent (&panel.macroYSlider), panel.getIndexOfChildComponent (&panel.outputMeter));
}

TEST_F (GrainCloudPanelTest, UnboundMarkersShowTheirTagOnlyAndStillPickTheirMacro)
{
    for (const auto& marker : panel.macroMarkers)
    {
        EXPECT_TRUE (marker.label.getText().isEmpty());
        EXPECT_FALSE (marker.selected);
    }

    // Marker indices follow the order X, Y, M1, M2, so index 3 must report M2. The later edit of
    // marker 1 adds no pick of its own.
    panel.macroMarkers[3].mouseDown (mouseEvent (panel.macroMarkers[3], { 2.0f, 2.0f }, leftButton));
    typeName (1, "drift");
    EXPECT_EQ (shownName (1), "DRIFT") << "before binding an edit changes only the label";
    EXPECT_EQ (model.getModulatorName (1), "Y");
    EXPECT_EQ (picked, std::vector<MacroAxis> { MacroAxis::M2 });
}

TEST_F (GrainCloudPanelTest, RenamingAMacroStoresItsFirstTenLettersInUpperCase)
{
    bind();
    EXPECT_TRUE (shownName (0).isEmpty()) << "an unnamed macro shows an empty name";

    // Twelve letters go in and ten come out. The label is already cut and in upper case before
    // deliver(), so the edit corrects the label itself and does not wait for the model's
    // notification.
    typeName (0, "abcdefghijkl");
    EXPECT_EQ (shownName (0), "ABCDEFGHIJ");
    EXPECT_EQ (model.getModulatorName (0), "ABCDEFGHIJ");
    // A single entry means that the cut and the change of case did not add an undo step of their
    // own.
    EXPECT_EQ (undoManager.getUndoDescriptions(), juce::StringArray ("Rename Modulator"));

    deliver();
    EXPECT_EQ (shownName (0), "ABCDEFGHIJ");

    // The model stores "X" as a real name. The label hides it because marker 0 already shows X as
    // its tag, and it would otherwise read X twice.
    typeName (0, "x");
    EXPECT_EQ (model.getModulatorName (0), "X");
    deliver();
    EXPECT_TRUE (shownName (0).isEmpty()) << "a name equal to the tag shows as no name";
}

TEST_F (GrainCloudPanelTest, ModelChangesRefreshTheMarkerUnlessItIsBeingEdited)
{
    bind();
    model.renameModulator (2, "wobble");
    deliver();
    EXPECT_EQ (shownName (2), "WOBBLE");

    undoManager.undo();
    // Delivers again on each check while messages are pumped, so the test holds whether the undone
    // name reaches the hub at once or through the message loop.
    pumpMessagesUntil ([this]
    {
        deliver();
        return shownName (2).isEmpty();
    });
    EXPECT_TRUE (shownName (2).isEmpty()) << "undo brings the automatic name back";

    auto& label = panel.macroMarkers[3].label;
    label.showEditor();
    ASSERT_TRUE (label.isBeingEdited());
    model.renameModulator (3, "other");
    deliver();
    EXPECT_TRUE (shownName (3).isEmpty()) << "the user's edit is not overwritten";
    // True discards the editor's contents, so closing it does not rename the macro.
    label.hideEditor (true);
}

TEST_F (GrainCloudPanelTest, TheSelectedMacroSourceIsHighlighted)
{
    bind();
    EXPECT_FALSE (panel.macroMarkers[0].selected) << "the default selection is a user slot";

    struct Case
    {
        std::optional<domain::ModulatorId> source;
        int highlighted;
    };

    // The cases run on one panel, so each starts from the highlight left by the one before: 2 to 0
    // must clear marker 2, source 6 lies outside the four macros and clears them all, and 3 must
    // light up again after an empty selection.
    for (const auto& c : { Case { 2, 2 }, Case { 0, 0 }, Case { 6, -1 }, Case { std::nullopt, -1 }, Case { 3, 3 } })
    {
        selection.setSelectedSource (c.source);

        for (int i = 0; i < 4; ++i)
        {
            const auto& marker = panel.macroMarkers[(size_t) i];
            EXPECT_EQ (marker.selected, i == c.highlighted) << i;
            // The text colour has to change along with the flag; checking `selected` alone would
            // miss a marker that was not recoloured.
            const auto expected = i == c.highlighted ? nalvoui::accentColourFor (&marker, nalvoui::modulation)
                                                     : nalvoui::text.withAlpha (0.68f);
            EXPECT_EQ (marker.label.findColour (juce::Label::textColourId), expected) << i;
        }
    }
}

TEST_F (GrainCloudPanelTest, BindingAgainLeavesThePreviousSelection)
{
    bind();
    // A local that ends with the test body, while the panel lives until the fixture is destroyed.
    // The panel must therefore be bound elsewhere before this scope closes.
    ModulationSelection other;
    panel.bindMacroNames (model, other);

    // Sets the selection the panel has just left, so marker 1 must stay dark. The value is kept,
    // and it is what lights marker 1 once the panel is bound here again.
    selection.setSelectedSource (1);
    EXPECT_FALSE (panel.macroMarkers[1].selected);
    other.setSelectedSource (1);
    EXPECT_TRUE (panel.macroMarkers[1].selected);

    // Back to the first one, which lets go of `other` before it goes.
    panel.bindMacroNames (model, selection);
    other.setSelectedSource (3);
    EXPECT_TRUE (panel.macroMarkers[1].selected);
    EXPECT_FALSE (panel.macroMarkers[3].selected);
}

TEST_F (GrainCloudPanelTest, KnobAndSliderPressesPickTheirMacro)
{
    auto& knob = panel.macro1Knob;
    const juce::Point<float> p { 10.0f, 10.0f };

    panel.mouseDown (gestureEvent (knob.slider, p, rightButton, p));
    EXPECT_TRUE (picked.empty()) << "a right click on M1 selects nothing";

    // One handler receives presses from three places: the slider inside M1, the M2 knob as a
    // whole, and the panel's own background. The first two pick their macro and the third picks
    // nothing.
    panel.mouseDown (gestureEvent (knob.slider, p, leftButton, p));
    panel.mouseDown (gestureEvent (panel.macro2Knob, p, leftButton, p));
    panel.mouseDown (gestureEvent (panel, p, leftButton, p));
    EXPECT_EQ (picked, (std::vector<MacroAxis> { MacroAxis::M1, MacroAxis::M2 }));

    // The press still reaches the knob, whose drag changes its value.
    const double before = knob.slider.getValue();
    // Calling the slider's own handlers skips mouse listeners, so this drag adds nothing to
    // `picked`. Moving 40 px up is a smaller y and raises the value.
    knob.slider.mouseDown (gestureEvent (knob.slider, p, leftButton, p));
    knob.slider.mouseDrag (gestureEvent (knob.slider, p - juce::Point<float> (0.0f, 40.0f), leftButton, p, 1, true));
    knob.slider.mouseUp (gestureEvent (knob.slider, p, {}, p));
    EXPECT_GT (knob.slider.getValue(), before);

    panel.macroXSlider.mouseDown (gestureEvent (panel.macroXSlider, p, leftButton, p));
    panel.macroXSlider.mouseUp (gestureEvent (panel.macroXSlider, p, {}, p));
    panel.macroYSlider.mouseDown (gestureEvent (panel.macroYSlider, p, rightButton, p));
    juce::PopupMenu::dismissAllActiveMenus();
    // Only the left press on X was added; the right press on Y picks nothing, as on the knobs.
    EXPECT_EQ (picked, (std::vector<MacroAxis> { MacroAxis::M1, MacroAxis::M2, MacroAxis::X }));

    panel.onMacroSelected = nullptr;
    panel.mouseDown (gestureEvent (knob.slider, p, leftButton, p));   // a plain click, nothing to call
}

/** Counts the gestures of a slider. */
struct DragCounter : juce::Slider::Listener
{
    void sliderValueChanged (juce::Slider*) override {}
    void sliderDragStarted (juce::Slider*) override { ++started; }
    void sliderDragEnded (juce::Slider*) override { ++ended; }
    // A gesture is open while `started` is ahead of `ended`; equal counts mean that none was left
    // hanging.
    int started = 0, ended = 0;
};

TEST_F (GrainCloudPanelTest, EndGesturesClosesTheCloudDotAndMacroSliderDrags)
{
    DragCounter xCount, yCount;
    panel.macroXSlider.addListener (&xCount);
    panel.macroYSlider.addListener (&yCount);

    // One pointer drives one gesture at a time: first the cloud's dot, then the X slider.
    auto& handle = panel.cloudView.getHandle();
    const juce::Point<float> centre { 9.0f, 9.0f };
    // The dot drives both axes, so one press opens a drag on both sliders.
    handle.mouseDown (gestureEvent (handle, centre, leftButton, centre));
    EXPECT_EQ (xCount.started, 1);
    EXPECT_EQ (yCount.started, 1);

    // No mouse-up is sent before this call, so the two end counts come from endGestures() alone.
    panel.endGestures();
    EXPECT_EQ (xCount.ended, 1);
    EXPECT_EQ (yCount.ended, 1);
    EXPECT_FALSE (panel.cloudView.isHandleGestureOpen (0) || panel.cloudView.isHandleGestureOpen (1));

    const juce::Point<float> p { 50.0f, 10.0f };
    panel.macroXSlider.mouseDown (gestureEvent (panel.macroXSlider, p, leftButton, p));
    panel.macroXSlider.mouseDrag (gestureEvent (panel.macroXSlider, p + juce::Point<float> (20.0f, 0.0f), leftButton, p, 1, true));
    EXPECT_EQ (xCount.started, 2);

    panel.endGestures();
    EXPECT_EQ (xCount.ended, 2) << "the slider's own drag ended too";

    // Safe to repeat: ending twice would send a drag end without a matching start, and the counts
    // would go past 2 and 1.
    panel.endGestures();
    EXPECT_EQ (xCount.ended, 2) << "a second call has nothing left to end";
    EXPECT_EQ (yCount.ended, 1);

    // The counters are locals and the sliders outlive them, so they are taken off before they go
    // out of scope.
    panel.macroXSlider.removeListener (&xCount);
    panel.macroYSlider.removeListener (&yCount);
}

TEST_F (GrainCloudPanelTest, PaintingLeavesTheBottomCornersOpenAndFramesTheView)
{
    // The image starts fully transparent, so alpha 0 at a pixel means that nothing at all was
    // painted there.
    juce::Image image (juce::Image::ARGB, 296, 219, true);
    {
        juce::Graphics g (image);
        panel.paintEntireComponent (g, false);
    }

    // Pixel (5, 214) lies left of the X slider, which starts at x 31; (100, 3) lies above the bar,
    // which starts at y 10; (150, 100) is well inside the cloud view.
    EXPECT_EQ (image.getPixelAt (5, 214).getAlpha(), 0) << "the bottom left corner stays unpainted";
    EXPECT_EQ (image.getPixelAt (100, 3).getAlpha(), 0) << "so does the strip above the bar, beside its tab";
    EXPECT_EQ (image.getPixelAt (150, 100).getAlpha(), 255) << "the view is opaque";
}
} // namespace
} // namespace nalvo
