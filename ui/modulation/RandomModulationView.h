#pragma once

#include <array>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/ModulationActivityQueue.h"
#include "modulation/ModulationModel.h"
#include "ui/kit/LiveCanvas.h"
#include "ui/modulation/ModulationSelection.h"
#include "ui/modulation/ShapeModulationView.h"

namespace nalvo
{
/** One value draw of a modulator on its targets, as the engine's activity queue hands it over:
    engine time, slot, the slot's configuration revision (its restart count), target mask and
    the drawn value per target (-1..1). */
using RandomDrawRecord = ModulationActivityEvent;

/** The last two seconds of what the random modulators drew, per target, scrolling from now at
    the right to two seconds ago at the left, with the probability editor laid over the left half
    of the same plot.

    The editor's frame refresh calls `advanceClock` once per frame, then `appendDraw` for each
    record it drained from the engine. One ring per slot keeps filling whatever is selected, so a
    newly selected source shows its recent past at once. Message thread only.

    Construction: `RandomModulationView (model, selection)`; the probability editor uses the user
    library root. */
class RandomModulationView : public juce::Component, public ModulationSelection::Listener
{
public:
    static constexpr int ringSize = 512;
    static constexpr double windowSeconds = 2.0;

    struct DrawHistoryRing
    {
        struct Entry
        {
            RandomDrawRecord record;
            double time = 0.0;   // seconds on the view's clock
        };

        std::array<Entry, ringSize> entries {};
        std::uint64_t head = 0;
        std::uint64_t count = 0;
        std::uint32_t revision = 0;

        const Entry& oldest (std::uint64_t offset = 0) const noexcept
        {
            return entries[(size_t) ((head + ringSize - count + offset) % ringSize)];
        }
    };

    RandomModulationView (ModulationModel& model, ModulationSelection& selection);
    ~RandomModulationView() override;

    void selectedSourceChanged() override;
    void focusedTargetChanged() override;

    /** Once per frame, before the queue is drained: the engine's rendered time and the message
        thread's high-resolution clock, both in seconds. */
    void advanceClock (double engineTime, double nowSeconds);
    /** One drained record; records of an old configuration, a bypassed or free slot, or older
        than the window are dropped. */
    void appendDraw (const RandomDrawRecord& record, double nowSeconds);
    void resetHistoryIfConfigChanged (int slot);
    void repaintPlot();

    const DrawHistoryRing& getRing (int slot) const noexcept { return history->at ((size_t) slot); }
    double getDisplayNow() const noexcept { return displayNow; }
    ShapeModulationView& getProbabilityEditor() noexcept { return probabilityEditor; }
    juce::Rectangle<float> getPlotArea() const noexcept;

    /** Where an entry lands in the plot for target T of the selected source. */
    float xForTime (double time) const noexcept;
    float yForValue (float value, bool unipolar) const noexcept;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    /** What the frame layer was drawn for. */
    struct LayerKey
    {
        int slot = -1, focused = -1;
        bool unipolarLabels = false;
        std::array<juce::Colour, 3> colours {};

        bool operator== (const LayerKey& o) const noexcept
        {
            return slot == o.slot && focused == o.focused && unipolarLabels == o.unipolarLabels && colours == o.colours;
        }
        bool operator!= (const LayerKey& o) const noexcept { return ! operator== (o); }
    };

    /** A polyline added to the canvas's open shape piece by piece, each piece squared off by
        half the width where it meets the next. */
    struct TraceStroke
    {
        LiveCanvas& canvas;
        float width;
        juce::Point<float> tail, head;
        int points = 0;
        bool interior = false;

        void lineTo (juce::Point<float>);
        void finish();
        void piece (juce::Point<float> a, juce::Point<float> b, bool extendStart, bool extendEnd);
    };

    void paintFrame (juce::Graphics&, bool unipolarLabels);
    void paintTraces (std::optional<domain::ModulatorId> slot, std::optional<ModulationTarget> focused);
    void paintTrace (const DrawHistoryRing& ring, ModulationTarget target, bool focused, bool lineMode, bool smooth,
                     bool unipolar);

    ModulationModel& model;
    ModulationSelection& selection;
    ShapeModulationView probabilityEditor;
    std::unique_ptr<std::array<DrawHistoryRing, numModulatorSlots>> history;
    std::array<ModulationNotifications::Subscription, numModulatorSlots> slotSubscriptions;
    ModulationNotifications::Subscription globalSubscription;
    ModulationNotifications::Subscription targetSubscription;
    double displayNow = 0.0;
    double anchorEngineTime = 0.0;
    double anchorClock = 0.0;
    bool hasTimeBase = false;
    LiveCanvas canvas;
    juce::Image frameLayer;
    LayerKey frameKey;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RandomModulationView)
};
} // namespace nalvo
