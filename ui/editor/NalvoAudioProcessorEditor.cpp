#include "ui/editor/NalvoAudioProcessorEditor.h"

#include <cmath>

#include "plugin/DebugLog.h"
#include "plugin/EmbeddedImages.h"
#include "plugin/NalvoAudioProcessor.h"
#include "ui/kit/NalvoOverlayHost.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
int countLoadedLayers (NalvoAudioProcessor& processor, int n)
{
    int count = 0;

    for (int i = 0; i < juce::jmin (n, NalvoAudioProcessor::numLayers); ++i)
        if (processor.getMaterialSlot (i).isLoaded())
            ++count;

    return count;
}

int loadedLayerCount (NalvoAudioProcessor& processor)
{
    return juce::jmax (1, countLoadedLayers (processor, NalvoAudioProcessor::numLayers));
}

juce::Array<NalvoAudioProcessorEditor*>& NalvoAudioProcessorEditor::getOpenEditors()
{
    static juce::Array<NalvoAudioProcessorEditor*> openEditors;
    return openEditors;
}

//==============================================================================
NalvoAudioProcessorEditor::NalvoAudioProcessorEditor (NalvoAudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      processor (p),
      layerEditingController (p),
      targetHighlight (p.getModulationModel(), modulationSelection),
      presetFileController (p),
      presetsListing (domain::getUserLibraryRoot()),
      materialsListing (domain::getUserLibraryRoot())
{
    tooltipWindow.tooltipsEnabled = true;

    // A second window follows the first one's appearance and update choice, not the file.
    settings = UserSettings::load (UserSettings::getSettingsFile());

    if (auto& open = getOpenEditors(); ! open.isEmpty())
    {
        const auto& first = open.getFirst()->settings;
        settings.theme = first.theme;
        settings.metalFramesEnabled = first.metalFramesEnabled;
        settings.cutoutFramesEnabled = first.cutoutFramesEnabled;
        settings.knobShadowsEnabled = first.knobShadowsEnabled;
        settings.checkForUpdatesOnStartup = first.checkForUpdatesOnStartup;
    }

    nalvoui::metalFramesEnabled = settings.metalFramesEnabled;
    nalvoui::cutoutFramesEnabled = settings.cutoutFramesEnabled;
    nalvoui::knobShadowsEnabled = settings.knobShadowsEnabled;

    loadEditorImages();
    applyTheme (settings.theme);
    writeDebugLog ("Editor constructed");

    performancePanel = std::make_unique<PerformancePanel>();
    addAndMakeVisible (*performancePanel);
    presetsListing.rebuild (LibraryContent::presets);
    materialsListing.rebuild (LibraryContent::materials);
    tooltipWindow.tooltipsEnabled = settings.tooltipsEnabled;

    controlPanel = std::make_unique<ControlPanel> (processor.getParameterState(), processor, modulationSelection);
    addAndMakeVisible (*controlPanel);

    installPanelCallbacks();

    addChildComponent (targetHighlight);
    targetHighlight.hideHighlight();
    targetHighlight.attachTo (*this);
    getProperties().set (nalvoui::discoveryMutedProperty, false);

    setOpaque (true);
    setResizable (true, false);
    setResizeLimits (686, 514, 1828, 1370);

    if (auto* limits = getConstrainer())
        limits->setFixedAspectRatio (1828.0 / 1370.0);

    setInterfaceScale ((float) juce::jlimit (UserSettings::minimumScalePercent, UserSettings::maximumScalePercent,
                                             settings.editorScalePercent)
                           / 100.0f,
                       false);

    processor.flushPendingHistoryClear();
    setWantsKeyboardFocus (true);

    // Draws queued while no editor was open are stale.
    auto& engine = processor.getEngine();
    engine.getModulationActivityQueue().drain ([] (const auto&) noexcept {}, (int) ModulationActivityQueue::capacity);
    engine.displayEnabled = true;
    processor.setMeteringActive (true);

    applyAnimationRefreshSetting (settings.playheadRefreshHz);

    getOpenEditors().add (this);
    applyInstanceColour();

    startTimer (housekeepingTimer, 33);
}

NalvoAudioProcessorEditor::~NalvoAudioProcessorEditor()
{
    getOpenEditors().removeFirstMatchingValue (this);

    stopTimer (housekeepingTimer);
    frameCallback = {};
    stopTimer (statusTimer);
    stopTimer (controlPanelTimer);

    if (performancePanel != nullptr)
        performancePanel->endGestures();

    processor.getEngine().displayEnabled = false;
    processor.setMeteringActive (false);

    processor.flushPendingHistoryClear();
    writeDebugLog ("Editor destroyed");
}

void NalvoAudioProcessorEditor::installPanelCallbacks()
{
    performancePanel->getHeaderPanel().setOnToggleControlPanel ([this] { toggleControlPanel(); });

    // The layer controller selects layers itself too (after a solo, or a load into a layer).
    layerEditingController.onLayerSelected = [this] (LayerId layer)
    {
        if (controlPanel != nullptr)
            controlPanel->selectLayer (layer.index);
    };

    controlPanel->setSelectionRequestCallback ([this] (int layer) { requestLayerSelection (layer); });
}

void NalvoAudioProcessorEditor::requestLayerSelection (int layer)
{
    if (layer < 0 || layer >= NalvoAudioProcessor::numLayers || layer == layerEditingController.selectedLayer)
        return;

    layerEditingController.selectedLayer = layer;

    if (layerEditingController.onLayerSelected)
        layerEditingController.onLayerSelected (LayerId { layer });
}

//==============================================================================
// Scale and layout

void NalvoAudioProcessorEditor::setInterfaceScalePercent (int percent)
{
    const auto clamped = juce::jlimit (UserSettings::minimumScalePercent, UserSettings::maximumScalePercent, percent);
    setInterfaceScale ((float) clamped / 100.0f, false);
}

float NalvoAudioProcessorEditor::getCurrentScale() const
{
    if (forcedScale > 0.0f)
        return forcedScale;

    const auto designW = (float) getDesignWidth();
    const auto p = (float) settings.editorScalePercent / 100.0f;

    if (getWidth() == juce::roundToInt (designW * p) && getHeight() == juce::roundToInt ((float) designHeight * p))
        return p;

    const auto hs = (float) getHeight() / (float) designHeight;
    const auto ws = (float) getWidth() / designW;

    if (std::abs ((float) getWidth() - designW * hs) <= 1.0f)
        return hs;

    return juce::jmin (hs, ws);
}

float NalvoAudioProcessorEditor::updateScaleLimits()
{
    const auto designW = (float) getDesignWidth();
    auto s = maximumScale;
    const auto area = getUsableDisplayArea();

    if (area.getWidth() > 0.0f && area.getHeight() > 0.0f)
    {
        const auto hs = juce::jmax (1.0f, std::floor (area.getHeight())) / (float) designHeight;
        const auto ws = juce::jmax (1.0f, std::floor (area.getWidth())) / designW;
        s = juce::jmin (hs, ws, maximumScale);
    }

    const auto m = juce::jmin (s, minimumScale);

    if (auto* limits = getConstrainer())
    {
        const int minW = juce::jmax (1, juce::roundToInt (designW * m));
        const int minH = juce::jmax (1, juce::roundToInt ((float) designHeight * m));
        const int maxW = juce::jmax (minW, juce::jmax (1, juce::roundToInt (designW * s)));
        const int maxH = juce::jmax (minH, juce::jmax (1, juce::roundToInt ((float) designHeight * s)));
        limits->setSizeLimits (minW, minH, maxW, maxH);
        limits->setFixedAspectRatio ((double) designW / (double) designHeight);
    }

    return s;
}

juce::Rectangle<float> NalvoAudioProcessorEditor::getUsableDisplayArea() const
{
    auto& desktop = juce::Desktop::getInstance();
    const juce::Displays::Display* display = nullptr;

    if (getPeer() != nullptr)
    {
        display = desktop.getDisplays().getDisplayForRect (getScreenBounds());
    }
    else
    {
        auto mouse = desktop.getMainMouseSource().getScreenPosition();

        if (const auto globalScale = desktop.getGlobalScaleFactor(); globalScale != 1.0f)
            mouse /= globalScale;

        display = desktop.getDisplays().getDisplayForPoint (mouse.roundToInt());
    }

    if (display == nullptr)
        return {};

    auto area = display->userArea.toFloat();
    const auto* top = getTopLevelComponent();
    float dw = 16.0f, dh = 48.0f;

    if (auto* peer = top->getPeer())
    {
        dw = (float) juce::jmax (0, top->getScreenBounds().getWidth() - getScreenBounds().getWidth());
        dh = (float) juce::jmax (0, top->getScreenBounds().getHeight() - getScreenBounds().getHeight());

        if (const auto frame = peer->getFrameSizeIfPresent())
        {
            const auto topScale = juce::Component::getApproximateScaleFactorForComponent (top);
            dw += (float) (frame->getLeft() + frame->getRight()) * topScale;
            dh += (float) (frame->getTop() + frame->getBottom()) * topScale;
        }

        if (dynamic_cast<const juce::ResizableWindow*> (top) == nullptr)
        {
            dw = juce::jmax (dw, 16.0f);
            dh = juce::jmax (dh, 48.0f);
        }
    }

    area.setSize (juce::jmax (1.0f, area.getWidth() - dw), juce::jmax (1.0f, area.getHeight() - dh));
    return getLocalArea (nullptr, area);
}

void NalvoAudioProcessorEditor::setInterfaceScale (float scale, bool keepRightEdge)
{
    const auto s = juce::jmin (updateScaleLimits(), scale);
    const juce::ScopedValueSetter<float> forced (forcedScale, s);

    // The children are placed for the new scale before the size changes.
    resized();

    const int w = juce::roundToInt ((float) getDesignWidth() * s);
    const int h = juce::roundToInt ((float) designHeight * s);

    if (auto* window = dynamic_cast<juce::ResizableWindow*> (getTopLevelComponent());
        keepRightEdge && window != nullptr && window->isOnDesktop())
    {
        const int d = w - getWidth();
        const auto bounds = window->getBounds();
        window->setBounds (bounds.getX() - d, bounds.getY(), juce::jmax (0, bounds.getWidth() + d), bounds.getHeight());
    }

    setBounds (getX(), getY(), w, h);
    keepWindowOnScreen();
    repaint();
}

void NalvoAudioProcessorEditor::keepWindowOnScreen()
{
    auto* window = dynamic_cast<juce::ResizableWindow*> (getTopLevelComponent());

    if (window == nullptr || ! window->isOnDesktop())
        return;

    const auto r = window->getScreenBounds();
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (r);

    if (display == nullptr)
        return;

    const auto u = display->userArea;
    juce::BorderSize<int> border;

    if (auto* peer = window->getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            border = *frame;

    const int x = border.getLeft()
                  + juce::jlimit (u.getX(), juce::jmax (u.getX(), u.getRight() - border.getLeftAndRight() - r.getWidth()),
                                  r.getX() - border.getLeft());
    const int y = border.getTop()
                  + juce::jlimit (u.getY(), juce::jmax (u.getY(), u.getBottom() - border.getTopAndBottom() - r.getHeight()),
                                  r.getY() - border.getTop());
    window->setBounds (x, y, r.getWidth(), r.getHeight());
}

void NalvoAudioProcessorEditor::placeScaled (juce::Component& component, juce::Rectangle<float> designBounds)
{
    component.setTransform ({});

    const auto bx = designBounds.getX() - (controlPanelShown ? 0.0f : (float) controlPanelDesignWidth);
    const auto by = designBounds.getY();
    const int px = juce::roundToInt (bx), py = juce::roundToInt (by);

    component.setBounds (px, py, juce::roundToInt (designBounds.getWidth()), juce::roundToInt (designBounds.getHeight()));

    // A zero-sized editor (before its first resize) would give a singular transform.
    if (const auto s = getCurrentScale(); s > 0.0f)
        component.setTransform (juce::AffineTransform (s, 0.0f, (bx - (float) px) * s, 0.0f, s, (by - (float) py) * s));
}

void NalvoAudioProcessorEditor::resized()
{
    targetHighlight.setBounds (getLocalBounds());

    if (controlPanel != nullptr)
        placeScaled (*controlPanel, controlPanelDesignBounds);

    if (performancePanel != nullptr)
        placeScaled (*performancePanel, performancePanelDesignBounds);

    for (auto* child : getChildren())
        if (dynamic_cast<NalvoFullWidthOverlay*> (child) != nullptr)
            placeScaled (*child, overlayDesignBounds);
}

void NalvoAudioProcessorEditor::checkWindowSize()
{
    if (! isShowing() || controlPanelTransitionPending)
        return;

    updateScaleLimits();

    if (auto* limits = getConstrainer();
        limits != nullptr && (limits->getMaximumWidth() < getWidth() || limits->getMaximumHeight() < getHeight()))
        setInterfaceScale (getCurrentScale(), false);
}

//==============================================================================
// Folding the control panel

void NalvoAudioProcessorEditor::setControlPanelWanted (bool wanted)
{
    controlPanelWanted = wanted;

    // A running transition picks the new wish up on its next tick.
    if (controlPanelTransitionPending || wanted == controlPanelShown)
        return;

    if (controlPanel != nullptr)
        controlPanel->setVisible (false);

    controlPanelTransitionPending = true;
    controlPanelResizePending = true;
    repaint();
    startTimer (controlPanelTimer, 40);
}

void NalvoAudioProcessorEditor::stepControlPanelTransition()
{
    if (controlPanelResizePending || controlPanelWanted != controlPanelShown)
    {
        const auto s = getCurrentScale();
        controlPanelResizePending = false;
        controlPanelShown = controlPanelWanted;

        if (performancePanel != nullptr)
            performancePanel->getHeaderPanel().setControlPanelShown (controlPanelShown);

        setInterfaceScale (s, true);
    }
    else
    {
        stopTimer (controlPanelTimer);
        controlPanelTransitionPending = false;

        if (controlPanel != nullptr)
            controlPanel->setVisible (controlPanelShown);
    }

    repaint();
}

void NalvoAudioProcessorEditor::childrenChanged()
{
    if (controlPanelShown && ! controlPanelTransitionPending)
        return;

    const auto& children = getChildren();
    const bool overlayShown = std::any_of (children.begin(), children.end(), [] (auto* child)
                                           { return dynamic_cast<NalvoFullWidthOverlay*> (child) != nullptr; });

    if (! overlayShown)
        return;

    // An overlay covers the whole 914-unit canvas, so the control panel unfolds at once.
    const auto s = getCurrentScale();
    stopTimer (controlPanelTimer);
    controlPanelShown = true;
    controlPanelWanted = true;
    controlPanelTransitionPending = false;
    controlPanelResizePending = false;

    if (performancePanel != nullptr)
        performancePanel->getHeaderPanel().setControlPanelShown (true);

    setInterfaceScale (s, true);

    if (controlPanel != nullptr)
        controlPanel->setVisible (true);
}

//==============================================================================
// Timers and the frame callback

void NalvoAudioProcessorEditor::timerCallback (int timerId)
{
    switch (timerId)
    {
        case housekeepingTimer: checkWindowSize(); break;
        case controlPanelTimer: stepControlPanelTransition(); break;
        default: break;
    }
}

void NalvoAudioProcessorEditor::applyAnimationRefreshSetting (int hz)
{
    const int rate = hz == 30 ? 30 : 60;
    settings.playheadRefreshHz = rate;
    processor.getEngine().playheadRefreshHz = rate;
    nextFrameDue = 0.0;

    if (frameCallback.isEmpty())
        frameCallback = juce::VBlankAttachment (this, [this] { handleDisplayFrame(); });
}

void NalvoAudioProcessorEditor::handleDisplayFrame()
{
    if (! isShowing())
    {
        nextFrameDue = 0.0;
        return;
    }

    // The framework gives no frame time here; the high-resolution counter stands in for it.
    const auto t = juce::Time::getMillisecondCounterHiRes() * 0.001;
    const auto period = 1.0 / (double) settings.playheadRefreshHz;

    if (nextFrameDue > t + 0.1 * period)
        return;

    if (nextFrameDue == 0.0)
        nextFrameDue = t;

    // A late frame moves the due time on by whole periods; it never runs twice to catch up.
    nextFrameDue += (std::floor (juce::jmax (0.0, t - nextFrameDue) / period) + 1.0) * period;

    refreshPerformanceView();
}

void NalvoAudioProcessorEditor::refreshPerformanceView()
{
    if (performancePanel != nullptr)
        performancePanel->updateFrame();
}

//==============================================================================
// Appearance

void NalvoAudioProcessorEditor::applyTheme (int themeId)
{
    nalvoui::applyThemePalette (static_cast<nalvoui::ThemeId> (themeId));
    settings.theme = themeId;

    for (auto* editor : getOpenEditors())
    {
        editor->settings.theme = themeId;
        editor->settings.metalFramesEnabled = settings.metalFramesEnabled;
        editor->settings.cutoutFramesEnabled = settings.cutoutFramesEnabled;
        editor->settings.knobShadowsEnabled = settings.knobShadowsEnabled;
        editor->sendLookAndFeelChange();
        editor->repaint();
    }

    repaint();
}

void NalvoAudioProcessorEditor::applyInstanceColour()
{
    getProperties().set (nalvoui::instanceColourProperty, processor.getInstanceColour());
    sendLookAndFeelChange();
    repaint();
}

void NalvoAudioProcessorEditor::loadEditorImages()
{
    underlayImage = juce::ImageCache::getFromMemory (BinaryData::nalvo_overlay_layer_2_png,
                                                     BinaryData::nalvo_overlay_layer_2_pngSize);
    overlayImage = juce::ImageCache::getFromMemory (BinaryData::nalvo_overlay_layer_4_png,
                                                    BinaryData::nalvo_overlay_layer_4_pngSize);
    frontPlateImage = {};

    if (juce::File::isAbsolutePath (settings.frontplatePngPath))
        frontPlateImage = juce::ImageFileFormat::loadFrom (juce::File (settings.frontplatePngPath));

    if (! frontPlateImage.isValid())
    {
        frontPlateImage = juce::ImageCache::getFromMemory (BinaryData::nalvo_dual_metal_frontplate_1828x1370_2_png,
                                                           BinaryData::nalvo_dual_metal_frontplate_1828x1370_2_pngSize);
        // So that the next save drops a path that does not load.
        settings.frontplatePngPath = {};
    }
}

void NalvoAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (nalvoui::background);

    const auto s = getCurrentScale();
    const auto shift = controlPanelShown ? 0.0f : (float) controlPanelDesignWidth;
    g.addTransform (juce::AffineTransform::scale (s).translated (-shift * s, 0.0f));

    const auto canvas = overlayDesignBounds;
    juce::ColourGradient plate (juce::Colour (0xff141413), 0.0f, 0.0f, juce::Colour (0xff0a0b0b), 0.0f, canvas.getHeight(), false);
    plate.addColour (0.28, juce::Colour (0xff101111));
    plate.addColour (0.72, juce::Colour (0xff0c0d0d));
    g.setGradientFill (plate);
    g.fillRect (canvas);

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 13));

    for (int y = 2; y < designHeight; y += 4)
        g.fillRect (0.0f, (float) y, canvas.getWidth(), 1.0f);

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 107));
    g.drawRect (juce::Rectangle<float> (1.0f, 1.0f, 912.0f, 683.0f), 1.0f);

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 33));
    g.fillRect (0.0f, 0.0f, canvas.getWidth(), 1.0f);

    if (settings.pngFrontplateEnabled && frontPlateImage.isValid())
        g.drawImage (frontPlateImage, canvas, juce::RectanglePlacement::stretchToFit);

    if (underlayImage.isValid())
        g.drawImage (underlayImage, canvas, juce::RectanglePlacement::stretchToFit);
}

void NalvoAudioProcessorEditor::paintOverChildren (juce::Graphics& g)
{
    const auto s = getCurrentScale();

    if (overlayImage.isValid())
    {
        juce::Graphics::ScopedSaveState saved (g);
        const auto shift = controlPanelShown ? 0.0f : (float) controlPanelDesignWidth;
        g.addTransform (juce::AffineTransform::scale (s).translated (-shift * s, 0.0f));
        g.setOpacity (1.0f);
        g.drawImage (overlayImage, overlayDesignBounds, juce::RectanglePlacement::stretchToFit);
    }

    // During an unfold the window is already wide while the panel is still hidden.
    if (controlPanelTransitionPending && controlPanelShown)
    {
        g.setColour (juce::Colours::black);
        g.fillRect (0, 0, juce::roundToInt ((float) controlPanelDesignWidth * s), getHeight());
    }
}
} // namespace nalvo
