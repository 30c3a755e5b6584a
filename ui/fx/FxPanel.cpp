/*
 * Arranges the effect panels by the chain-order parameter and lets the mouse rearrange them. After
 * construction effectOrder changes only in applyChainOrder, which the parameter attachment calls,
 * while previewOrder follows the mouse during a drag. The panels' toggles feed dragEffect, and
 * their release feeds dropEffect, which encodes the preview and writes it to the parameter; the
 * accepted order comes back through applyChainOrder. draggedEffect is -1 outside a drag, and
 * resized and paintOverChildren read it to pick the layout and the outline.
 */
#include "ui/fx/FxPanel.h"

#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"
#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
FxPanel::FxPanel (juce::AudioProcessorValueTreeState& tree, ModulationModel& model, ModulationSelection& selection)
    : PanelFrame ("FxPanel"),
      parameters (tree),
      filterPanel (tree, &model, &selection),
      eqPanel (tree, &model, &selection),
      delayPanel (tree, &model, &selection),
      spacePanel (tree, &model, &selection),
      compressorPanel (tree, &model, &selection)
{
    // The array index is the effect id, so these entries must keep their places whatever order is
    // shown. The widths and four gaps fill the chain exactly: 100 + 114 + 100 + 92 + 96 + 4 * 5 =
    // 522.
    effects = { { { &filterPanel, 100 }, { &eqPanel, 114 }, { &delayPanel, 100 }, { &spacePanel, 92 },
                  { &compressorPanel, 96 } } };

    for (int effectId = 0; effectId < 5; ++effectId)
    {
        auto& panel = *effects[(size_t) effectId].panel;
        addAndMakeVisible (panel);

        for (auto* child : panel.getChildren())
        {
            if (auto* toggle = dynamic_cast<NalvoEffectGlyphToggleButton*> (child))
            {
                toggle->setTooltip (toggle->getTooltip() + " Drag to reorder FX; click to enable/bypass.");
                toggle->onDrag = [this, effectId] (const juce::MouseEvent& e) { dragEffect (effectId, e); };
                toggle->onDragEnd = [this] (const juce::MouseEvent& e) { dropEffect (e.getEventRelativeTo (this).position); };
            }
        }
    }

    if (auto* parameter = parameters.getParameter (params::ids::fx_chain_order))
    {
        chainOrderAttachment = std::make_unique<juce::ParameterAttachment> (
            *parameter, [this] (float value) { applyChainOrder (value); }, parameters.undoManager);
        // Runs applyChainOrder once, so the stored order is in place before the first drag.
        chainOrderAttachment->sendInitialUpdate();
    }
}

FxPanel::~FxPanel()
{
    // Stops parameter callbacks into applyChainOrder before the rest of the panel is torn down.
    chainOrderAttachment.reset();
}

void FxPanel::setModulationDisplay (const ModulationDisplayTable& table)
{
    for (auto& binding : filterPanel.bindings)
        binding->applyDisplayValues (table);
    for (auto& binding : eqPanel.bindings)
        binding->applyDisplayValues (table);
    for (auto& binding : delayPanel.bindings)
        binding->applyDisplayValues (table);
    for (auto& binding : delayPanel.timeBindings)
        if (binding != nullptr)
            binding->applyDisplayValues (table);
    for (auto& binding : spacePanel.bindings)
        binding->applyDisplayValues (table);
    for (auto& binding : compressorPanel.bindings)
        binding->applyDisplayValues (table);
}

// For each of the first four positions, counts the later ids that are smaller and weights the
// count by 4!, 3!, 2! or 1!. The identity order gives 0, { 1, 0, 2, 3, 4 } gives 24, and the full
// reversal gives 4 * 24 + 3 * 6 + 2 * 2 + 1 = 119. The order must hold each id once.
int FxPanel::encodeChainOrder (const Order& order) noexcept
{
    static constexpr int weights[] { 24, 6, 2, 1 };
    int index = 0;

    for (size_t j = 0; j < 4; ++j)
    {
        int smallerLater = 0;

        for (size_t k = j + 1; k < order.size(); ++k)
            smallerLater += order[k] < order[j] ? 1 : 0;

        index += weights[j] * smallerLater;
    }

    return index;
}

void FxPanel::dragEffect (int effectId, const juce::MouseEvent& event)
{
    // The toggle moves along with the previewed layout, so the mouse is measured against this
    // panel instead.
    const float mx = event.getEventRelativeTo (this).position.x;

    if (draggedEffect < 0)
    {
        draggedEffect = effectId;
        previewOrder = effectOrder;
        repaint();
    }

    // Another toggle's drag is ignored while one effect is already being moved.
    if (draggedEffect != effectId)
        return;

    // Where the dragged effect goes: after every other panel whose centre the mouse has passed.
    Order candidate {};
    int passed = 0;

    for (const int other : effectOrder)
    {
        if (other == effectId)
            continue;

        const auto bounds = effects[(size_t) other].panel->getBounds();

        if (mx > (float) (bounds.getX() + bounds.getWidth() / 2))
            ++passed;
    }

    // Rebuilds the order from effectOrder with the dragged id inserted at index passed. Dragging 0
    // out of { 0, 1, 2, 3, 4 } past the centres of 1 and 2 gives passed = 2 and { 1, 2, 0, 3, 4 }.
    size_t next = 0;

    for (const int other : effectOrder)
    {
        if (other == effectId)
            continue;

        if ((int) next == passed)
            candidate[next++] = effectId;

        candidate[next++] = other;
    }

    // With all four others passed, the loop never meets the insertion point and stops at 4, so the
    // dragged effect goes last.
    if (next == 4)
        candidate[4] = effectId;

    if (candidate != previewOrder)
    {
        previewOrder = candidate;
        resized();
        repaint();
    }
}

void FxPanel::dropEffect (juce::Point<float> position)
{
    if (draggedEffect < 0)
        return;

    const Order dropped = previewOrder;
    // Cleared before the parameter is written, so that any layout from here on uses effectOrder.
    draggedEffect = -1;

    const bool inside = position.x >= 0.0f && position.y >= 0.0f && position.x < (float) getWidth()
                        && position.y < (float) getHeight();

    // A release outside the panel cancels the move: nothing is written, and resized below restores
    // the old layout.
    if (inside && dropped != effectOrder && chainOrderAttachment != nullptr)
    {
        (void) parameters.copyState();
        chainOrderAttachment->setValueAsCompleteGesture ((float) encodeChainOrder (dropped));
    }

    resized();
    repaint();
}

// A change from the host or an undo during a drag ends that drag; the next drag event starts a new
// preview from the new order.
void FxPanel::applyChainOrder (float value)
{
    effectOrder = params::decodeFxChainOrder (juce::roundToInt (value));
    previewOrder = effectOrder;
    draggedEffect = -1;
    resized();
    repaint();
}

void FxPanel::paint (juce::Graphics& g)
{
    nalvoui::drawSectionFrame (this, g, { 0, 0, getWidth(), 24 }, "FX Section", 0.35f);
}

void FxPanel::paintOverChildren (juce::Graphics& g)
{
    PanelFrame::paintOverChildren (g);

    if (draggedEffect < 0)
        return;

    const auto b = effects[(size_t) draggedEffect].panel->getBounds();
    // The cast selects the 0..255 overload of withAlpha, so 166 is about 65 % opacity.
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha ((juce::uint8) 166));
    g.drawRoundedRectangle ((float) b.getX() + 1.0f, (float) b.getY() + 1.0f, (float) juce::jmax (b.getWidth() - 2, 0),
                            136.0f, 3.0f, 1.0f);
}

void FxPanel::resized()
{
    const int width = juce::jmin (getWidth(), chainWidth);
    const int header = juce::jmin (getHeight(), 26);
    int x = (getWidth() - width) / 2;
    int remaining = width;

    // When space is short, the panels at the end of the order shrink first, down to zero width. At
    // full width the last panel gets the remaining 96 and a step of 0, so no gap trails it.
    for (const int effectId : draggedEffect >= 0 ? previewOrder : effectOrder)
    {
        const int w = juce::jmin (effects[(size_t) effectId].preferredWidth, remaining);
        const int step = juce::jmin (gap, remaining - w);
        effects[(size_t) effectId].panel->setBounds (x, header, w, getHeight() - header);
        x += w + step;
        remaining -= w + step;
    }
}
} // namespace nalvo
