#pragma once

#include <array>
#include <memory>
#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/EngineSnapshots.h"
#include "engine/ShapeCurve.h"
#include "modulation/ModulationModel.h"
#include "state/ShapeLibrary.h"
#include "ui/editor/GrainDisplayStore.h"
#include "ui/kit/LibraryItemSelector.h"
#include "ui/kit/LiveCanvas.h"
#include "ui/kit/SettingWidgets.h"
#include "ui/modulation/ModulationSelection.h"

namespace nalvo
{
/** The shape settings a shape view reads and writes back whole. */
using ShapeTimingSettings = domain::ShapeSettings;

/** The graphical editor of a modulation shape: 2 to 64 points over the unit square.

    Shape mode edits the selected source while it is a shape source and shows its live position
    (or, in evolution mode, the phases of the sounding grains). Probability mode edits a random
    source's probability curve, drawn rotated (value bottom to top, weight left to right over
    the left half of the plot) so that it lines up with the random view's history plot.

    Every change goes through the model inside a named undo step; a point drag is previewed and
    written once on release. Message thread only.

    Construction: `ShapeModulationView (model, selection, libraryRoot, probabilityMode)`. The
    Mod Engine panel passes `domain::getUserLibraryRoot()` and false; the random view passes the
    same root and true. The view listens to the selection by itself. */
class ShapeModulationView : public juce::Component, public ModulationSelection::Listener
{
public:
    enum class DragMode
    {
        none,
        point,
        bend,
        draw
    };

    /** Grid cell counts by Grid field position. */
    static constexpr std::array<int, 5> gridTable { 0, 4, 8, 16, 32 };

    ShapeModulationView (ModulationModel& model, ModulationSelection& selection, juce::File libraryRoot,
                         bool probabilityMode);
    ~ShapeModulationView() override;

    void selectedSourceChanged() override;

    /** Frame refresh: the selected source's display entry (value already advanced to now), or an
        entry of position -1 when no source is selected. */
    void setLiveValue (const ModulatorDisplaySnapshot::Entry& entry);

    /** Frame refresh: the control panel's remembered grains; the array must outlive the view's
        next paint (the store is a member of the control panel). */
    void updateGrainIndicator (const std::array<GrainDisplaySlot, GrainDisplayStore::numSlots>& entries);

    void refreshFromModel();
    bool canEdit() const;
    void cancelEdit();

    // Shape presets (shape mode).
    void showPresetMenu();
    void stepPreset (int steps);
    void savePreset();
    void importPreset();
    void recallShapeFile (const juce::File& file);
    void recallShape (const ShapeFileRecord& record);
    /** The file of the record the source's library key points to, or none. */
    juce::File currentShapeKey() const;

    /** What "Save..." captured before its chooser opened. */
    struct SaveRequest
    {
        ModulatorHandle handle;
        ShapeCurve curve;
        int grid = 16;
        bool step = false;
    };

    /** The file "Save..." proposes: the default shape folder and the shape name as a legal file name. */
    juce::File proposedSaveFile() const;
    /** The chooser's answer to "Save...": writes the file, then names the shape after it. */
    void completeSave (const juce::File& chosen, const SaveRequest& request);
    /** The chooser's answer to "Import...": copies the file into the library and recalls it. */
    void completeImport (const juce::File& chosen, ModulatorHandle handle);

    /** Writes a flat step over the grid cell holding u; false (curve unchanged) for grid 0 or
        when the result would need more than 64 points. */
    static bool setStepValue (ShapeCurve& curve, float u, float value, int grid);

    // Geometry, in the view's pixels.
    juce::Point<float> curveToScreen (float x, float y) const noexcept;
    float positionAlong (juce::Point<float> p, bool snap) const noexcept;
    float levelAt (juce::Point<float> p) const noexcept;
    juce::Rectangle<float> getPlotArea() const noexcept { return { x0, y0, plotW, plotH }; }
    /** The bend handle of segment i of a curve, in curve units. */
    static juce::Point<float> bendHandleOf (const ShapeCurve& curve, int i) noexcept;
    bool isCurvedSegment (const ShapeCurve& curve, int i) const noexcept;
    int findPointAt (juce::Point<float> p) const;
    int findBendHandleAt (juce::Point<float> p) const;
    int findSegmentAt (juce::Point<float> p) const;

    // State, for the hosting panel and tests.
    bool isProbabilityMode() const noexcept { return probabilityMode; }
    const ShapeCurve& getShape() const noexcept { return shape; }
    const ShapeCurve& getPreviewShape() const noexcept { return previewShape; }
    bool isPreviewActive() const noexcept { return previewActive; }
    const ShapeTimingSettings& getSettings() const noexcept { return settings; }
    const juce::String& getShapeName() const noexcept { return shapeName; }
    std::optional<ModulatorHandle> getSelectedHandle() const noexcept { return selectedSource; }
    std::optional<float> getLivePosition() const noexcept { return livePosition; }
    bool areGrainsShown() const noexcept { return grainsShown; }
    DragMode getDragMode() const noexcept { return dragMode; }
    ShapeLibrary& getLibrary() noexcept { return library; }
    LibraryItemSelector& getPresetSelector() noexcept { return presetSelector; }
    NalvoSettingAction& getDrawButton() noexcept { return drawButton; }
    NalvoSettingAction& getResetButton() noexcept { return resetButton; }
    NalvoSettingValue& getGridField() noexcept { return gridField; }

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    bool hitTest (int x, int y) override;
    void paint (juce::Graphics&) override;
    void resized() override;

private:
    bool insidePlot (juce::Point<float> p, float margin) const noexcept;
    bool qualifies (const GrainDisplaySlot& slot, const domain::ModulatorConfig& config) const;
    void applyLiveEdit (ShapeCurve& curve);
    void drawStepsTo (juce::Point<float> p);
    void repaintLiveMarker (std::optional<float> position);
    void resetProbability();
    void toggleDrawMode();
    void gridDragStarted();
    void gridValueChanged();
    void gridDragEnded();
    void writeShape (const juce::String& undoName, ShapeCurve& curve);
    std::optional<domain::ModulatorConfig> selectedConfig() const;
    void paintStaticLayer (juce::Graphics&, const ShapeCurve& curve);
    void paintCurve (juce::Graphics&, const ShapeCurve& curve);
    /** The grain or live positions, blended into the canvas. */
    void paintPositions();
    void showError (const juce::String& title, const juce::String& message);
    /** The callbacks of menus and choosers run only while the view still edits this handle. */
    static ShapeModulationView* stillEditing (juce::Component::SafePointer<ShapeModulationView> view,
                                              ModulatorHandle handle);

    LibraryItemSelector presetSelector { "Shape preset name" };
    const bool probabilityMode;
    NalvoSettingAction resetButton { "Probability" };
    ModulationModel& model;
    ModulationSelection& selection;
    ShapeLibrary library;
    ModulationNotifications::Subscription sourceSubscription;
    std::optional<ModulatorHandle> selectedSource;
    std::optional<ModulatorHandle> editHandle;
    ShapeTimingSettings settings;
    ShapeCurve shape;
    ShapeCurve dragStartShape;
    ShapeCurve previewShape;
    bool previewActive = false;
    std::optional<ModulatorHandle> gridEditHandle;
    DragMode dragMode = DragMode::none;
    int dragIndex = -1;
    juce::Point<float> pressPosition, lastDrawPosition;
    float x0 = 0.0f, y0 = 0.0f, plotW = 0.0f, plotH = 0.0f;
    juce::Path curvePath;
    juce::Path curveFillPath;   // probability mode: curvePath closed along the left edge
    ShapeCurve cachedShape;
    juce::Rectangle<float> cachedPlotArea;
    // The frame, grid and curve as last drawn, and what they were drawn for.
    LiveCanvas canvas;
    juce::Image staticLayer;
    ShapeCurve layerShape;
    juce::Rectangle<float> layerPlotArea;
    int layerGrid = -1;
    std::array<juce::Colour, 3> layerColours {};
    juce::String shapeName;
    std::optional<float> livePosition;
    const std::array<GrainDisplaySlot, GrainDisplayStore::numSlots>* grains = nullptr;
    bool grainsShown = false;
    NalvoSettingAction drawButton { "Draw" };
    NalvoSettingValue gridField { "Grid" };
    std::unique_ptr<juce::FileChooser> fileChooser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShapeModulationView)
};
} // namespace nalvo
