/*
 * The sizes and positions of the editor's two large panels are checked in exact units, along with
 * how they handle layer numbers. Some tests call the static layoutFor() with a size alone,
 * including sizes far too small for the design; others build a panel, resize it and read where its
 * children ended up. The last test places a ControlPanel inside a plain component that stands in
 * for the editor, because drop positions are given in the parent's coordinates.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "support/TestEnvironment.h"
#include "ui/editor/ControlPanel.h"
#include "ui/editor/PerformancePanel.h"

namespace nalvo::test
{
using R = juce::Rectangle<int>;

TEST (ControlPanelLayout, DesignSizeAndShortPanel)
{
    // Six units stay free on either side, 582 - 12 = 570. Downwards, 202 + 10 + 263 + 6 + 182 =
    // 663 leaves 4 at the bottom.
    const auto design = ControlPanel::layoutFor (582, 667);
    EXPECT_EQ (design.workbench, R (6, 0, 570, 202));
    EXPECT_EQ (design.modEngine, R (6, 212, 570, 263));
    EXPECT_EQ (design.fx, R (6, 481, 570, 182));

    // Too short for more than the workbench: nothing is left for the gap or the other two.
    const auto shortPanel = ControlPanel::layoutFor (582, 100);
    // The bottom margin of 4 is still taken off: 100 - 4 = 96.
    EXPECT_EQ (shortPanel.workbench.getHeight(), 96);
    EXPECT_EQ (shortPanel.modEngine.getHeight(), 0);
    EXPECT_EQ (shortPanel.fx.getHeight(), 0);

    // Both sides are smaller than their margins, and the sizes stop at 0 instead of turning
    // negative.
    const auto empty = ControlPanel::layoutFor (4, 2);
    EXPECT_EQ (empty.workbench, R (6, 0, 0, 0));
}

TEST (PerformancePanelLayout, ShortPanelGivesEverythingToTheSetupBar)
{
    // The setup bar is 26 high in the full design, so 20 units are not even enough for it.
    const auto layout = PerformancePanel::layoutFor (296, 20);
    EXPECT_EQ (layout.setup, R (0, 0, 296, 20));

    for (const auto& area : { layout.header, layout.selector, layout.fractureEngine, layout.grainCloud })
        EXPECT_EQ (area.getHeight(), 0);
}

TEST (PerformancePanelLayout, DesignSizeStacksThePanels)
{
    PerformancePanel panel;
    panel.setSize (296, 667);

    EXPECT_EQ (panel.getSetupPanel().getBounds(), R (0, 0, 296, 26));
    EXPECT_EQ (panel.getHeaderPanel().getBounds(), R (0, 28, 296, 69));
    EXPECT_EQ (panel.getSelectorPanel().getBounds(), R (0, 102, 296, 219));

    // The fracture engine panel ends one unit below its lowest knob text; the cloud follows
    // directly and leaves 6 units free at the bottom.
    auto& fracture = panel.getFractureEnginePanel();
    EXPECT_EQ (fracture.getY(), 321);
    const auto textBottom = [&] (const NalvoControlKnobBase& knob)
    { return fracture.getLocalArea (&knob, knob.getValueTextBounds()).getBottom(); };
    // Text height depends on the font, so the expected height is derived from the knobs
    // themselves. The wide limits below catch text bounds that are far off, which this comparison
    // alone would accept.
    EXPECT_EQ (fracture.getHeight(), juce::jmax (textBottom (fracture.magnifyKnob), textBottom (fracture.pitchKnob)) + 1);
    EXPECT_GT (fracture.getHeight(), 100);
    EXPECT_LE (fracture.getHeight(), 200);

    auto& cloud = panel.getGrainCloudPanel();
    EXPECT_EQ (cloud.getY(), fracture.getBottom());
    EXPECT_EQ (cloud.getBottom(), 661);
}

TEST (PerformancePanelLayout, DroneButtonLinesUpWithTheProbeKnob)
{
    PerformancePanel panel;
    auto& selector = panel.getSelectorPanel();
    auto& probe = panel.getFractureEnginePanel().probeKnob;

    // The design width and one and a half times that width, so that the alignment is shown to
    // follow the panel's size.
    for (const auto width : { 296, 444 })
    {
        panel.setSize (width, 667);
        const float probeX = selector.getLocalPoint (&probe, probe.getKnobGeometry().centre).x;

        EXPECT_FLOAT_EQ (selector.getDroneButtonEdge(), probeX) << width;
        // Component bounds are whole numbers, so the button's edge is the rounded knob centre.
        EXPECT_EQ (selector.droneButton.getRight(), juce::roundToInt (probeX)) << width;
        // The side inset keeps the knob, and so the button, inside the panel.
        EXPECT_GE (selector.droneButton.getX(), 0) << width;
    }
}

TEST (PerformancePanelLayout, FlashOutsideTheLayersIsIgnored)
{
    PerformancePanel panel;
    panel.flashLayerLed (6, 500.0f);
    panel.flashLayerLed (-1, 500.0f);

    for (int layer = 0; layer < PerformancePanel::numLayers; ++layer)
        EXPECT_EQ (panel.getSelectorPanel().getLedLevel (layer), 0.0f);

    // A valid layer lights fully at once, which shows that the zeros above come from the range
    // check.
    panel.flashLayerLed (2, 100.0f);
    EXPECT_EQ (panel.getSelectorPanel().getLedLevel (2), 1.0f);
}

TEST (ControlPanelLayers, SelectionAndDropTargeting)
{
    ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    ModulationSelection selection;
    juce::Component editor;
    // Declared after everything it refers to and after its parent, so it is destroyed first.
    ControlPanel panel (processor.getParameterState(), processor, selection);
    editor.setSize (914, 685);
    editor.addAndMakeVisible (panel);
    panel.setBounds (9, 9, 582, 667);

    std::vector<int> requests;
    panel.setSelectionRequestCallback ([&] (int layer) { requests.push_back (layer); });
    panel.requestLayerSelection (4);
    EXPECT_EQ (requests, std::vector<int> { 4 });

    panel.selectLayer (2);
    // There is no layer 9, so the call is ignored and the earlier selection stays.
    panel.selectLayer (9);
    EXPECT_EQ (panel.getSelectedLayer(), 2);

    // Editor coordinates: the workbench starts at (15, 9); the FX section is inside the panel
    // but not a drop target.
    EXPECT_EQ (panel.findDropLayerAt ({ 20, 20 }), 2);
    EXPECT_EQ (panel.findDropLayerAt ({ 20, 600 }), -1);
    // To the right of the panel, which ends at x = 9 + 582 = 591.
    EXPECT_EQ (panel.findDropLayerAt ({ 700, 20 }), -1);
}
} // namespace nalvo::test
