#pragma once

#include <functional>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "state/LayerEditingController.h"
#include "state/MaterialSlot.h"
#include "ui/kit/LibraryItemSelector.h"
#include "ui/kit/NalvoModulationKnob.h"
#include "ui/kit/PanelFrame.h"
#include "ui/kit/SettingWidgets.h"
#include "ui/workbench/MaterialLayerOrnament.h"
#include "ui/workbench/MaterialLockButton.h"
#include "ui/workbench/MaterialWaveformWindow.h"
#include "ui/workbench/MaterialWorkbenchBindings.h"

namespace nalvo
{
class NalvoAudioProcessor;
class ModulationModel;
class ModulationSelection;

/** The per-layer material editor at the top of the control panel: layer strip, waveform and
    marker editor, Probe and Mag knobs with their locks, the material selector with Clear and
    ten layer setting fields. It reads the shown layer from the processor, writes the layer's
    parameters through its bindings and asks the editor for everything else through its
    callbacks. Message thread only. */
class MaterialWorkbenchPanel : public PanelFrame
{
public:
    /** What the workbench asks of the editor; an empty member is skipped. */
    struct Callbacks
    {
        std::function<void (LayerId)> openMaterialChooser;
        std::function<void (LayerId, LayerAction)> requestLayerAction;
        std::function<void (LayerId)> beginMaterialEdit;
        std::function<void (LayerId, LibraryItemSelector&)> showLibraryMenu;
        std::function<void (LayerId, int step)> stepMaterial;
        std::function<bool (LayerId, const domain::MaterialMarkerState&, const std::shared_ptr<const PreparedMaterial>&,
                            bool newUndoStep)> commitMarkers;
    };

    MaterialWorkbenchPanel (juce::AudioProcessorValueTreeState& parameters, const NalvoAudioProcessor& processor,
                            ModulationModel& model, ModulationSelection& selection, Callbacks callbacks);
    ~MaterialWorkbenchPanel() override;

    /** Shows another layer: rebinds every control and reloads the displays. */
    void bindLayer (LayerId newLayer);
    /** Re-reads the shown layer's material state and updates every display. */
    void refreshFromProcessor();

    juce::Rectangle<int> getBodyBounds() const;
    LayerId getLayer() const noexcept { return layer; }

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Asks the owner to show another layer. */
    std::function<void (int layer)> onLayerSelected;

    MaterialLayerOrnament ornament;

private:
    const NalvoAudioProcessor& processor;

public:
    LayerId layer;
    MaterialWaveformWindow waveformWindow;

    // The widgets are open to the owner's layout and to tests; the panel alone drives them.
    NalvoModulationKnob probeKnob { "Probe", 0 };
    NalvoModulationKnob magnifyKnob { "Mag", 0 };
    MaterialLockButton probeMarkerLock { "Probe Marker Lock" };
    MaterialLockButton fragmentLengthLock { "Fragment Length Lock" };
    LibraryItemSelector materialSelector { "Material selector" };
    NalvoSettingValue gainField { "Gain" };
    NalvoSettingValue rootField { "Root" };
    NalvoSettingAction loopAction { "Loop" };
    NalvoSettingValue fragmentField { "Fragment" };
    NalvoSettingValue pitchField { "Pitch" };
    NalvoSettingShape shapeField;
    NalvoSettingValue fadeInField { "Fade In" };
    NalvoSettingValue fadeOutField { "Fade Out" };
    NalvoSettingValue panField { "Pan" };
    NalvoSettingValue directionField { "Direction" };
    NalvoSettingAction clearAction { "Clear" };
    juce::Rectangle<int> fieldStripBounds;
    juce::Slider trimStartSlider, trimEndSlider;
    juce::ComboBox playStyleBox;
    MaterialWorkbenchBindings bindings;

    /** Ends every gesture still open on the panel's controls, before their attachments go. */
    void endGestures();

    /** The text conversions of the layer fields; the fragment texts depend on the fragment lock. */
    static juce::String rootText (double value);
    static juce::String pitchText (double value);
    static juce::String fadeText (double value);
    static juce::String fragmentText (double value, bool fragmentLock);
    static double fragmentValue (const juce::String& text, bool fragmentLock);

private:
    void syncTrimAndProbe();
    void handleLockClicked (bool fragmentLock);
    void showActionMenu (NalvoSettingAction& button, std::function<void()> action);
    void showLoopMenu();
    void installTextConversions();
    /** The marker sections inside the trim for the current probe and trim values. */
    int sectionCount (const domain::MaterialMarkerState& markers) const;

    /** The host gestures of a trim or probe drag in the waveform window. */
    std::vector<std::unique_ptr<juce::Slider::ScopedDragNotification>> waveformGestures;
    bool syncing = false;
    bool fragmentLockShown = false;
    std::shared_ptr<const PreparedMaterial> currentMaterial;
    int shownRevision = 0;
    Callbacks callbacks;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MaterialWorkbenchPanel)
};
} // namespace nalvo
