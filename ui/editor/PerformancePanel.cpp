/*
 * Stacks five child panels and passes calls from outside on to the panel concerned; the lights,
 * sprites, callbacks and slot states are handed to those children, not kept here. Each frame runs
 * through updateFrame(), which advances the selector and the cloud with one shared time. Layout
 * takes two passes: layoutFor() cuts the height into strips, then resized() fits the fracture
 * engine panel to its knobs and gives the cloud what remains. endGestures() has to run while the
 * controls still exist.
 */
#include "ui/editor/PerformancePanel.h"

namespace nalvo
{
PerformancePanel::PerformancePanel() : PanelFrame ("PerformancePanel")
{
    // The dial reaches below the selector's own bounds, into the fracture engine panel.
    selectorPanel.setExtraHeight (15);
    selectorPanel.resized();
    selectorPanel.repaint();
    selectorPanel.setTooltip ("Dotted arc: stationary trigger spacing, clockwise from lower left to lower right. "
                              "One second, or one bar in Sync. Brightness shows chance; spread shows scatter. "
                              "Large LEDs show layer activity.");

    addAndMakeVisible (setupPanel);
    addAndMakeVisible (headerPanel);
    addAndMakeVisible (selectorPanel);
    addAndMakeVisible (fractureEnginePanel);
    addAndMakeVisible (grainCloudPanel);
}

PerformancePanel::~PerformancePanel() = default;

bool PerformancePanel::updateFrame()
{
    // Both children get this one clock reading, so lights and sprites age by the same time within
    // a frame.
    return updateFrame (juce::Time::getMillisecondCounterHiRes());
}

bool PerformancePanel::updateFrame (double nowMs)
{
    const bool lightsMoved = selectorPanel.updateFrame (nowMs);
    // The cloud call stands left of the || on purpose: with lightsMoved first, short-circuiting
    // would skip retiring sprites in each frame where a light is still fading.
    return grainCloudPanel.cloudView.retireExpiredSprites (nowMs) || lightsMoved;
}

void PerformancePanel::addTrigger (const GrainCloudView::Trigger& trigger)
{
    grainCloudPanel.cloudView.addTrigger (trigger);
}

void PerformancePanel::flashLayerLed (int layer, float durationMs)
{
    if (layer < 0 || layer >= numLayers)
        return;

    // Short requests are lengthened so the flash can be seen: 50 ms becomes 220 ms, while 400 ms
    // stays 400.
    selectorPanel.flashLayer (layer, (double) juce::jmax (durationMs, 220.0f));
}

void PerformancePanel::setLayerSelectionCallback (std::function<void (int)> callback)
{
    selectorPanel.onLayerSelected = std::move (callback);
}

void PerformancePanel::setLayerActionCallback (std::function<void (int, LayerAction)> callback)
{
    selectorPanel.onLayerAction = std::move (callback);
}

void PerformancePanel::setLoadedLayers (const std::array<bool, numLayers>& loaded, const std::array<bool, numLayers>& missing)
{
    selectorPanel.setLoadedLayers (loaded, missing);
}

void PerformancePanel::setLayerPlaybackStates (const std::array<int, numLayers>& states)
{
    selectorPanel.setLayerStates (states);
}

void PerformancePanel::endGestures()
{
    // Every gesture the host has seen begin must end before the controls disappear.
    auto& fracture = fractureEnginePanel;
    auto& scheduler = fracture.schedulerControls;

    grainCloudPanel.endGestures();
    selectorPanel.endGestures();

    // The knobs are listed by hand, so a knob added to either panel must be added here too or its
    // open gesture is not ended.
    for (auto* knob : { &fracture.probeKnob, &fracture.magnifyKnob, &fracture.fragmentKnob, &fracture.pitchKnob,
                        &scheduler.densityKnob, &scheduler.characterKnob })
        knob->endGestures();

    fracture.directionControl.slider.endPendingDrag();
    fracture.envelopeControl.endDrag();
}

PerformancePanel::Layout PerformancePanel::layoutFor (int w, int h) noexcept
{
    // Worked example for h = 600: setup 0 to 26, header 28 to 97, selector 102 to 321, fracture
    // engine 321 to 492, and the cloud gets 600 - 492 - 6 = 102 pixels.
    Layout layout;
    int y = 0;

    // Each strip takes at most what is left below the previous one.
    const auto take = [&] (int height)
    {
        // The inner jmax keeps the upper limit from going negative. With h = 50 the header gets
        // the last 22 pixels and the strips after it come out empty instead of running past the
        // bottom.
        const int taken = juce::jlimit (0, juce::jmax (0, h - y), height);
        const juce::Rectangle<int> area { 0, y, w, taken };
        y += taken;
        return area;
    };

    layout.setup = take (26);
    take (2);
    layout.header = take (69);
    take (5);
    layout.selector = take (219);
    layout.fractureEngine = take (171);
    layout.grainCloud = { 0, y, w, juce::jmax (0, h - y - 6) };
    return layout;
}

void PerformancePanel::resized()
{
    auto layout = layoutFor (getWidth(), getHeight());
    setupPanel.setBounds (layout.setup);
    headerPanel.setBounds (layout.header);
    selectorPanel.setBounds (layout.selector);
    // This first height lets the panel place its knobs, whose positions the fitting below reads.
    fractureEnginePanel.setBounds (layout.fractureEngine);

    // The fracture engine panel ends just below the value texts of its lowest knobs.
    if (! layout.fractureEngine.isEmpty())
    {
        const auto bottomOf = [this] (const NalvoControlKnobBase& knob)
        {
            // The text bounds are in the knob's own coordinates; converting them gives a bottom
            // edge that can serve directly as the panel's height.
            return fractureEnginePanel.getLocalArea (&knob, knob.getValueTextBounds()).getBottom();
        };

        const int fitted = juce::jmax (bottomOf (fractureEnginePanel.magnifyKnob), bottomOf (fractureEnginePanel.pitchKnob)) + 1;
        // The fitted height may exceed or fall short of the first 171 pixels, but not reach below
        // this panel's bottom edge.
        const int available = juce::jmax (0, getHeight() - layout.fractureEngine.getY());
        layout.fractureEngine.setHeight (juce::jlimit (0, available, fitted));
        fractureEnginePanel.setBounds (layout.fractureEngine);
    }

    // The "Drone" button lines up with the "Probe" knob's dial below it.
    const auto& probe = fractureEnginePanel.probeKnob;
    // The conversion passes through the positions of both panels, so it comes after their bounds
    // are set.
    const auto probeCentre = selectorPanel.getLocalPoint (&probe, probe.getKnobGeometry().centre);
    selectorPanel.setDroneButtonEdge (probeCentre.x);

    // The cloud starts at the fitted bottom edge, not at the top that layoutFor() worked out for
    // it, and leaves 6 pixels free below.
    const int top = layout.fractureEngine.getBottom();
    grainCloudPanel.setBounds (0, top, getWidth(), juce::jmax (0, getHeight() - top - 6));
}
} // namespace nalvo
