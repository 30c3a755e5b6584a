#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/ContextButton.h"
#include "ui/kit/LibraryItemSelector.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/PanelFrame.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
/** The bar at the top of the performance view: the settings gear (painted by the panel), the
    preset selector and the undo and redo buttons. The gear opens the settings menu; every
    choice goes out through a callback that the editor fills, and an empty callback makes its
    choice do nothing beyond the tick change. The panel keeps only the menu's ticks, which the
    editor keeps equal to its settings. Message thread only. */
class SetupPanel : public PanelFrame, public juce::TooltipClient
{
public:
    /** Settings menu result ids. */
    enum MenuId
    {
        amberThemeId = 1,
        emeraldThemeId = 2,
        saveSettingsId = 10,
        tooltipsId = 12,
        tutorialOnStartupId = 13,
        openTutorialId = 14,
        checkForUpdatesId = 15,
        showManualId = 16,
        versionId = 20,
        firstScaleId = 100, // 100..105: 75, 100, 125, 150, 175, 200 %
        refresh30HzId = 200,
        refresh60HzId = 201
    };

    static constexpr int scalePercents[] = { 75, 100, 125, 150, 175, 200 };

    struct Layout
    {
        juce::Rectangle<int> frame, settingsButton, selector, undoButton, redoButton;
    };

    SetupPanel();
    ~SetupPanel() override;

    std::function<void (bool)> onTooltipsChanged;
    std::function<void (bool)> onTutorialOnStartupChanged;
    std::function<void()> onOpenTutorial;
    std::function<void()> onShowManual;

    LibraryItemSelector presetSelector { "Preset selector" };
    NalvoHistoryButton undoButton { 0 };
    NalvoHistoryButton redoButton { 1 };

    std::function<void (nalvoui::ThemeId)> onThemeChosen;
    std::function<void (int)> onScaleChosen;
    std::function<void (int)> onRefreshRateChosen;
    std::function<void (bool)> onCheckForUpdatesChanged;
    std::function<void()> onSaveSettings;

    void setOnTooltipsChanged (std::function<void (bool)> f) { onTooltipsChanged = std::move (f); }
    void setOnTutorialOnStartupChanged (std::function<void (bool)> f) { onTutorialOnStartupChanged = std::move (f); }
    void setOnOpenTutorial (std::function<void()> f) { onOpenTutorial = std::move (f); }
    void setOnShowManual (std::function<void()> f) { onShowManual = std::move (f); }
    void setOnThemeChosen (std::function<void (nalvoui::ThemeId)> f) { onThemeChosen = std::move (f); }
    void setOnScaleChosen (std::function<void (int)> f) { onScaleChosen = std::move (f); }
    void setOnRefreshRateChosen (std::function<void (int)> f) { onRefreshRateChosen = std::move (f); }
    void setOnCheckForUpdatesChanged (std::function<void (bool)> f) { onCheckForUpdatesChanged = std::move (f); }
    void setOnSaveSettings (std::function<void()> f) { onSaveSettings = std::move (f); }
    void setOnUndo (std::function<void()> f) { undoButton.onClick = std::move (f); }
    void setOnRedo (std::function<void()> f) { redoButton.onClick = std::move (f); }
    void setOnPresetMenuRequested (std::function<void()> f) { presetSelector.onMenuRequested = std::move (f); }
    void setOnPresetSaveRequested (std::function<void()> f) { presetSelector.onButtonClicked = std::move (f); }
    void setOnPresetStep (std::function<void (int)> f) { presetSelector.onStep = std::move (f); }

    // The menu's ticks; the editor writes them from its settings.
    void setScalePercent (int percent) { scalePercent = percent; }
    /** The menu's percentage nearest to a scale (1.0 is 100 %). */
    static int nearestScalePercent (float scale) noexcept;
    int getScalePercent() const noexcept { return scalePercent; }
    void setRefreshRate (int hz) { refreshRate = hz; }
    int getRefreshRate() const noexcept { return refreshRate; }
    void setTooltipsTick (bool ticked) { tooltipsTick = ticked; }
    bool getTooltipsTick() const noexcept { return tooltipsTick; }
    void setTutorialOnStartupTick (bool ticked) { tutorialOnStartupTick = ticked; }
    bool getTutorialOnStartupTick() const noexcept { return tutorialOnStartupTick; }
    void setCheckForUpdatesTick (bool ticked) { checkForUpdatesTick = ticked; }
    bool getCheckForUpdatesTick() const noexcept { return checkForUpdatesTick; }

    /** Enables the history buttons and puts the step names into their tooltips. */
    void setHistoryState (bool canUndo, bool canRedo, const juce::String& undoName, const juce::String& redoName);

    /** The preset selector's text and modified mark. */
    void setPresetName (const juce::String& presetName, bool modified);

    /** The settings menu as it would show now. */
    StylizedMenu buildSettingsMenu() const;
    /** Shows the settings menu at a point in the top-level component's coordinates. */
    void showSettingsMenu (juce::Point<int> topLevelPosition);
    /** Carries out one menu choice; 0 (dismissed) and unknown ids do nothing. */
    void handleSettingsMenuResult (int id);

    Layout getLayout() const;

    juce::String getTooltip() override;

    void resized() override;
    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;

private:
    int scalePercent = 100;
    int refreshRate = 60;
    bool tooltipsTick = true;
    bool tutorialOnStartupTick = true;
    bool checkForUpdatesTick = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SetupPanel)
};
} // namespace nalvo
