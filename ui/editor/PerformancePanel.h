#pragma once

#include <array>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/editor/FractureEnginePanel.h"
#include "ui/editor/GrainCloudPanel.h"
#include "ui/editor/HeaderPanel.h"
#include "ui/editor/SelectorPanel.h"
#include "ui/editor/SetupPanel.h"
#include "ui/kit/PanelFrame.h"

namespace nalvo
{
/** The right-hand panel of the editor, from top to bottom: the setup bar, the header, the
    material selector, the fracture engine and the grain cloud. It owns them and lays them out;
    the editor installs its callbacks in them through the accessors and feeds them every frame.
    Message thread only. */
class PerformancePanel : public PanelFrame
{
public:
    static constexpr int numLayers = SelectorPanel::numSlots;

    PerformancePanel();
    ~PerformancePanel() override;

    SetupPanel& getSetupPanel() noexcept { return setupPanel; }
    HeaderPanel& getHeaderPanel() noexcept { return headerPanel; }
    SelectorPanel& getSelectorPanel() noexcept { return selectorPanel; }
    FractureEnginePanel& getFractureEnginePanel() noexcept { return fractureEnginePanel; }
    GrainCloudPanel& getGrainCloudPanel() noexcept { return grainCloudPanel; }

    /** Once per display frame: the selector's lights fade and expired cloud sprites go.
        Returns whether a light or a sprite is still moving. */
    bool updateFrame();
    bool updateFrame (double nowMs);

    /** One grain start for the grain cloud's sprites. */
    void addTrigger (const GrainCloudView::Trigger& trigger);
    /** Flashes a layer's light for at least 220 ms; layers outside 0..5 are ignored. */
    void flashLayerLed (int layer, float durationMs);

    void setLayerSelectionCallback (std::function<void (int)> callback);
    void setLayerActionCallback (std::function<void (int, LayerAction)> callback);

    /** Hand the slots' states to the selector, which repaints only when something changed. */
    void setLoadedLayers (const std::array<bool, numLayers>& loaded, const std::array<bool, numLayers>& missing);
    void setLayerPlaybackStates (const std::array<int, numLayers>& states);

    /** Ends every drag gesture still open in the performance view, so that no host gesture
        outlives the controls; the editor calls it before it lets go of its attachments. */
    void endGestures();

    /** Where the five panels go in a performance panel of the given size, with the fracture
        engine panel at its first height (171) before it is fitted to its knobs. */
    struct Layout
    {
        juce::Rectangle<int> setup, header, selector, fractureEngine, grainCloud;
    };
    static Layout layoutFor (int width, int height) noexcept;

    void resized() override;

private:
    SetupPanel setupPanel;
    HeaderPanel headerPanel;
    SelectorPanel selectorPanel;
    FractureEnginePanel fractureEnginePanel;
    GrainCloudPanel grainCloudPanel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PerformancePanel)
};
} // namespace nalvo
