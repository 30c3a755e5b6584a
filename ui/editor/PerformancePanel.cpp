#include "ui/editor/PerformancePanel.h"

namespace nalvo
{
PerformancePanel::PerformancePanel() : PanelFrame ("PerformancePanel")
{
    setupPanel.setComponentID ("SetupPanel");
    selectorPanel.setComponentID ("SelectorPanel");
    fractureEnginePanel.setComponentID ("FractureEnginePanel");
    grainCloudPanel.setComponentID ("GrainCloudPanel");

    addAndMakeVisible (setupPanel);
    addAndMakeVisible (headerPanel);
    addAndMakeVisible (selectorPanel);
    addAndMakeVisible (fractureEnginePanel);
    addAndMakeVisible (grainCloudPanel);
}

PerformancePanel::~PerformancePanel() = default;

// The frames standing in for the selector and the grain cloud have no animations and no
// gestures yet; the header has neither.
void PerformancePanel::updateFrame() {}

void PerformancePanel::endGestures() {}

PerformancePanel::Layout PerformancePanel::layoutFor (int w, int h) noexcept
{
    Layout layout;
    int y = 0;

    // Each strip takes at most what is left below the previous one.
    const auto take = [&] (int height)
    {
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
    const auto layout = layoutFor (getWidth(), getHeight());
    setupPanel.setBounds (layout.setup);
    headerPanel.setBounds (layout.header);
    selectorPanel.setBounds (layout.selector);
    fractureEnginePanel.setBounds (layout.fractureEngine);
    grainCloudPanel.setBounds (layout.grainCloud);
}
} // namespace nalvo
