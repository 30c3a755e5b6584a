#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/EngineSnapshots.h"
#include "engine/PreparedMaterial.h"
#include "state/MaterialMarkers.h"
#include "ui/kit/LiveCanvas.h"

namespace nalvo
{
struct GrainDisplayStore;

/** The waveform and marker editor of the workbench: bar overview with the trim window, a
    zoomed envelope of the trimmed part, the probe and the region grains read, the layer's live
    grains, the onset markers and the threshold and spacing handles. Owns no processor state:
    every edit leaves through the five callbacks and the workbench writes it. Message thread only. */
class MaterialWaveformWindow : public juce::Component, public juce::SettableTooltipClient
{
public:
    /** The probe and magnify values of the shown layer, from the workbench. */
    struct ProbeView
    {
        float base = 0.5f, live = 0.5f, liveLow = 0.5f, liveHigh = 0.5f;
        float magnify = 0.5f, magnifyLow = 0.5f, magnifyHigh = 0.5f;

        bool operator== (const ProbeView& o) const noexcept
        {
            return base == o.base && live == o.live && liveLow == o.liveLow && liveHigh == o.liveHigh
                   && magnify == o.magnify && magnifyLow == o.magnifyLow && magnifyHigh == o.magnifyHigh;
        }
        bool operator!= (const ProbeView& o) const noexcept { return ! operator== (o); }
    };

    enum class DragMode : int { none = 0, trimStart, trimEnd, probe, marker, threshold, spacing };

    struct Layout
    {
        juce::Rectangle<int> frame, waveform, overview, markerLane, handleColumn;
    };

    MaterialWaveformWindow();

    std::function<void (const domain::MaterialMarkerState&, bool newUndoStep)> onMarkersChanged;

    void setMaterial (const domain::MaterialMarkerState& newMarkers, std::shared_ptr<const PreparedMaterial> newMaterial);
    void setPeaks (std::vector<float> minimum, std::vector<float> maximum);
    void setTrimAndProbe (float start, float end, const ProbeView& view);
    void setMaterialLength (int frames);
    void setHasMaterial (bool);
    void setMissing (bool);
    void setBypassed (bool);
    /** Per frame: the layer's grains and probe display record. */
    void setGrainDisplay (GrainDisplayStore& store, int layer);
    /** Forgets the grain display store (the workbench switched layers). */
    void clearGrainDisplay() noexcept { grainDisplay = nullptr; }

    Layout getLayout() const;
    juce::String getTooltip() override;

    void setOnTrimChanged (std::function<void (float, float)> f) { onTrimChanged = std::move (f); }
    void setOnProbeChanged (std::function<void (float)> f) { onProbeChanged = std::move (f); }
    void setOnEmptyClicked (std::function<void()> f) { onEmptyClicked = std::move (f); }
    void setOnEditStarted (std::function<void()> f) { onEditStarted = std::move (f); }
    /** Called on the release of every press that started an edit. */
    void setOnEditEnded (std::function<void()> f) { onEditEnded = std::move (f); }
    void setOnMarkersChanged (std::function<void (const domain::MaterialMarkerState&, bool)> f) { onMarkersChanged = std::move (f); }

    // Read by the workbench and tests.
    bool getHasMaterial() const noexcept { return hasMaterial; }
    bool isMissing() const noexcept { return missing; }
    bool isBypassed() const noexcept { return bypassed; }
    float getPeak() const noexcept { return peak; }
    float getTrimStart() const noexcept { return trimStart; }
    float getTrimEnd() const noexcept { return trimEnd; }
    const ProbeView& getProbeView() const noexcept { return probeView; }
    int getMaterialLength() const noexcept { return materialLength; }
    const domain::MaterialMarkerState& getMarkers() const noexcept { return markers; }
    const domain::MaterialMarkerSnapshot& getMarkerSnapshot() const noexcept { return markerSnapshot; }

    // Mappings of the current layout and state.
    double positionAt (float x) const;
    int markerIndexAt (float x) const;
    float relativeProbePosition (float v) const;
    float liveProbePosition() const;
    /** The (low, high) of one column of the overviews, zoomed to the trim window or over the whole material. */
    std::pair<float, float> columnMinMax (int column, int columns, bool zoomed) const;

    /** What the marker menu's answer does; stale generations and 0 do nothing. */
    void handleMarkerMenuResult (int id, std::uint64_t generation);

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

private:
    void paintProbeRegion (juce::Graphics&, const Layout&);
    void paintEnvelope (juce::Graphics&, const Layout&);
    void paintOverview (juce::Graphics&, const Layout&);
    void paintStaticLayer (juce::Graphics&, const Layout&);
    void paintUnderGrains (juce::Graphics&, const Layout&);
    void paintOverGrains (juce::Graphics&, const Layout&);
    void paintProbe (juce::Graphics&, const Layout&);
    /** The shown layer's grain marks that reach into `area`, blended into the canvas. */
    void paintGrains (const Layout&, juce::Rectangle<int> area);
    void paintMarkersAndHandles (juce::Graphics&, const Layout&);
    bool showsWaveform() const noexcept;

    void dragTrim (float x);
    void dragProbe (float x);
    void dragThreshold (float y);
    void dragSpacing (float y);
    void suppressAutomaticNear (double position);
    void notifyMarkersChanged (bool newUndoStep);
    void showMarkerMenu();
    void reapplyAutomaticMarkers();

    float baseX (const Layout&) const;
    float liveX (const Layout&) const;
    int trimX (const Layout&, float fraction) const;
    /** Where a grain's mark stands over the waveform; NaN outside the trim. */
    float grainX (juce::Rectangle<int> waveform, float position) const;

    bool hasMaterial = false;
    bool missing = false;
    GrainDisplayStore* grainDisplay = nullptr;
    int shownLayer = -1;
    /** Per sixty-fourth of the waveform's width, a signature of last frame's grain marks that
        reach into it (0 where none does). */
    static constexpr int grainBinCount = 64;
    std::array<std::uint64_t, grainBinCount> grainSignatures {};

public:
    bool grainsShown = false;

private:
    /** The envelope and the bar overview with its trim handles, drawn at the device's pixel
        scale and kept until the peaks, trim, size, scale or colours change: a frame of moving
        grains and probe only blends it in. */
    struct StaticLayer
    {
        juce::Image image;
        float scale = 0.0f;
        juce::Rectangle<int> bounds;
        float trimStart = 0.0f, trimEnd = 0.0f;
        std::array<juce::Colour, 4> colours {};
        bool valid = false;
    };
    StaticLayer staticLayer;

    /** What the layers under and over the grain marks were drawn for, but the markers. */
    struct LayerKey
    {
        float scale = 0.0f;
        juce::Rectangle<int> bounds;
        float live = 0.0f;
        ProbeView probeView;
        float trimStart = 0.0f, trimEnd = 0.0f, peak = 0.0f;
        std::uint64_t peaksRevision = 0;
        int materialLength = 0;
        bool hasMaterial = false, missing = false, bypassed = false;
        DragMode dragMode = DragMode::none;
        std::array<juce::Colour, 5> colours {};

        bool operator== (const LayerKey& o) const noexcept
        {
            return scale == o.scale && bounds == o.bounds && live == o.live && probeView == o.probeView
                   && trimStart == o.trimStart && trimEnd == o.trimEnd && peak == o.peak && peaksRevision == o.peaksRevision
                   && materialLength == o.materialLength && hasMaterial == o.hasMaterial && missing == o.missing
                   && bypassed == o.bypassed && dragMode == o.dragMode && colours == o.colours;
        }
        bool operator!= (const LayerKey& o) const noexcept { return ! operator== (o); }
    };
    LayerKey currentLayerKey (float scale) const;

    /** The window's picture inside its frame, where every pixel is opaque, as an opaque child:
        a frame's repaint of the grain marks inside it draws neither the window's clear ring
        nor the panels behind it. It takes no mouse events; the window paints it. */
    struct Interior : juce::Component
    {
        explicit Interior (MaterialWaveformWindow& w) : window (w)
        {
            setOpaque (true);
            setInterceptsMouseClicks (false, false);
            setAccessible (false);
        }

        void paint (juce::Graphics& g) override
        {
            g.setOrigin (-getPosition());
            window.paint (g);
            g.setOrigin (getPosition());
        }

        MaterialWaveformWindow& window;
    };
    Interior interior { *this };

    struct GrainLayers
    {
        juce::Image underGrains, overGrains;
        LayerKey key;
        domain::MaterialMarkerState markers;
        domain::MaterialMarkerSnapshot markerSnapshot;
        bool valid = false;
    };
    GrainLayers layers;
    LiveCanvas canvas;
    std::uint64_t peaksRevision = 0;
    bool bypassed = false;
    std::vector<float> minimumPeaks, maximumPeaks;
    float peak = 0.0f;
    float trimStart = 0.0f, trimEnd = 1.0f;

public:
    LayerProbeDisplay layerProbeDisplay {};

private:
    ProbeView probeView {};
    int materialLength = 0;
    std::function<void (float, float)> onTrimChanged;
    std::function<void (float)> onProbeChanged;
    std::function<void()> onEmptyClicked;
    std::function<void()> onEditStarted;
    std::function<void()> onEditEnded;

public:
    DragMode dragMode = DragMode::none;

private:
    int dragOriginX = 0;
    float dragStartBase = 0.5f, dragStartLive = 0.5f;
    juce::Point<float> pressPosition;
    domain::MaterialMarkerState markers;
    domain::MaterialMarkerSnapshot markerSnapshot;
    std::shared_ptr<const PreparedMaterial> material;

public:
    std::uint64_t menuGeneration = 0;

private:
    int draggedMarker = -1;
    bool firstDragStep = true;
};
} // namespace nalvo
