#pragma once

#include <array>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "ui/editor/GrainDisplayStore.h"
#include "ui/fx/FxCompressorPanel.h"
#include "ui/fx/FxDelayPanel.h"
#include "ui/fx/FxEqPanel.h"
#include "ui/fx/FxFilterPanel.h"
#include "ui/fx/FxSpacePanel.h"
#include "ui/kit/PanelFrame.h"

namespace nalvo
{
/** The effects chain: the five effect panels side by side in signal order. Dragging an effect's
    enable toggle sideways previews a new order; the drop writes it to "fx_chain_order" as one
    host gesture. Effect ids: 0 Filter, 1 EQ, 2 Delay, 3 Space, 4 Compressor. Message thread only. */
class FxPanel : public PanelFrame
{
public:
    using Order = std::array<int, 5>;

    struct EffectEntry
    {
        juce::Component* panel = nullptr;
        int preferredWidth = 0;
    };

    static constexpr int chainWidth = 522;
    static constexpr int gap = 5;

    FxPanel (juce::AudioProcessorValueTreeState& parameters, ModulationModel& model, ModulationSelection& selection);
    ~FxPanel() override;

    /** Hands the frame's modulation values to every binding of the five panels. */
    void setModulationDisplay (const ModulationDisplayTable& table);

    void dragEffect (int effectId, const juce::MouseEvent& event);
    void dropEffect (juce::Point<float> position);
    void applyChainOrder (float value);

    /** The factorial-base index of an order of the five effects, 0..119. */
    static int encodeChainOrder (const Order& order) noexcept;

    const Order& getEffectOrder() const noexcept { return effectOrder; }
    const Order& getPreviewOrder() const noexcept { return previewOrder; }
    int getDraggedEffect() const noexcept { return draggedEffect; }
    juce::Component& panelFor (int effectId) const { return *effects[(size_t) effectId].panel; }

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

private:
    juce::AudioProcessorValueTreeState& parameters;
    Order effectOrder { 0, 1, 2, 3, 4 };
    Order previewOrder { 0, 1, 2, 3, 4 };
    int draggedEffect = -1;

public:
    FX_Filter filterPanel;
    FX_Eq eqPanel;
    FX_Delay delayPanel;
    FX_Space spacePanel;
    FX_Limiter compressorPanel;

private:
    std::array<EffectEntry, 5> effects;
    std::unique_ptr<juce::ParameterAttachment> chainOrderAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FxPanel)
};
} // namespace nalvo
