/*
 * Lays out and paints the bar with the gear, the preset selector and the history buttons, and runs
 * the settings menu behind the gear. One layout calculation serves resized, paint and mouseDown,
 * so the painted gear and its click area match. A click on the gear builds a menu from the current
 * ticks and shows it asynchronously; the chosen id comes back to handleSettingsMenuResult, which
 * updates ticks and calls the matching callback. The ticks are read afresh for each menu, so
 * changes by the editor appear the next time it opens.
 */
#include "ui/editor/SetupPanel.h"

#include "plugin/UpdateCheck.h"
#include "ui/kit/KitIcons.h"

namespace nalvo
{
SetupPanel::SetupPanel() : PanelFrame ("SetupPanel")
{
    presetSelector.showButton = true;
    presetSelector.repaint();
    presetSelector.compact = true;
    presetSelector.repaint();
    // Placeholder, shown without the modified mark until setPresetName replaces it.
    presetSelector.setText ("INIT MATERIAL STUDY", false);
    presetSelector.setTooltip ("Choose or manage presets.");

    // The gear is painted and is not a child component, so clicks on it reach this panel's
    // mouseDown.
    addAndMakeVisible (presetSelector);
    addAndMakeVisible (undoButton);
    addAndMakeVisible (redoButton);
}

SetupPanel::~SetupPanel() = default;

juce::String SetupPanel::getTooltip()
{
    return "Setup: shared theme, interface scale, animation refresh rate, tooltips and settings.";
}

void SetupPanel::setHistoryState (bool canUndo, bool canRedo, const juce::String& undoName,
                                  const juce::String& redoName)
{
    // A step named Cut gives "Undo Cut" and an empty name gives plain "Undo". When the action is
    // unavailable the step name is ignored.
    auto tip = [] (bool can, const juce::String& verb, const juce::String& stepName, const char* nothing)
    {
        if (! can)
            return juce::String (nothing);

        return stepName.isEmpty() ? verb : verb + " " + stepName;
    };

    undoButton.setEnabled (canUndo);
    undoButton.setTooltip (tip (canUndo, "Undo", undoName, "Nothing to undo"));
    redoButton.setEnabled (canRedo);
    redoButton.setTooltip (tip (canRedo, "Redo", redoName, "Nothing to redo"));
}

void SetupPanel::setPresetName (const juce::String& presetName, bool modified)
{
    presetSelector.setText (presetName, modified);
}

//==============================================================================
SetupPanel::Layout SetupPanel::getLayout() const
{
    const int w = getWidth(), h = getHeight();
    // Compact applies below a width of 478 or a height of 40.
    const bool compact = juce::jmax (0, w - 58) < 420 || h < 40;

    Layout layout;
    layout.frame = { 29, compact ? 1 : 7, juce::jmax (0, w - 58), juce::jmax (0, h - (compact ? 2 : 14)) };

    const int m = juce::jmax (0, layout.frame.getHeight() - (compact ? 6 : 12));
    const int size = juce::jmin (compact ? 18 : 24, m);
    // Centres the content height m in the frame: frame top plus half the margin is 1 + 3 = 4 when
    // compact and 7 + 6 = 13 otherwise. A change to one of these numbers needs the others changed
    // with it.
    const int top = compact ? 4 : 13;
    const int buttonTop = top + (m - size) / 2;
    const int inset = compact ? 2 : 8;
    const int innerLeft = layout.frame.getX() + inset;
    // The width budget that take draws from, so the order of the calls decides who goes short:
    // gear, redo and undo are served first and the selector gets the rest, down to zero. At 1000
    // by 60 it starts at 926 and ends at 837, with the gear at x 37, the selector from 68 to 905,
    // undo at 912 and redo at 939.
    int remaining = juce::jmax (0, layout.frame.getWidth() - 2 * inset);
    const int innerRight = innerLeft + remaining;

    // Each piece takes what it wants of what is left; a button with a smaller share is
    // centred on that share.
    auto take = [&remaining] (int wanted)
    {
        const int share = juce::jlimit (0, remaining, wanted);
        remaining -= share;
        return share;
    };
    // The button keeps its full size: a share of 10 for a size of 24 starts it 7 pixels left of
    // the share.
    auto button = [&] (int shareX, int share) { return juce::Rectangle<int> (shareX + (share - size) / 2, buttonTop, size, size); };

    const int settingsShare = take (size);
    layout.settingsButton = button (innerLeft, settingsShare);
    const int selectorX = innerLeft + settingsShare + take (compact ? 1 : 7);

    // Works inwards from the right edge, which is why redo is placed before undo.
    int right = innerRight;
    const int redoShare = take (size);
    right -= redoShare;
    layout.redoButton = button (right, redoShare);
    right -= take (compact ? 2 : 3);
    const int undoShare = take (size);
    right -= undoShare;
    layout.undoButton = button (right, undoShare);
    // Reserves the gap between the selector and undo; what matters here is that remaining shrinks
    // before the selector uses it.
    take (compact ? 1 : 7);

    layout.selector = { selectorX, top, remaining, m };
    return layout;
}

void SetupPanel::resized()
{
    const auto layout = getLayout();
    presetSelector.setBounds (layout.selector);
    undoButton.setBounds (layout.undoButton);
    redoButton.setBounds (layout.redoButton);
}

void SetupPanel::paint (juce::Graphics& g)
{
    const auto layout = getLayout();
    const auto frame = layout.frame.toFloat();

    g.setColour (nalvoui::background);
    g.fillRoundedRectangle (frame, 2.0f);
    g.setColour (nalvoui::outline);
    // The stroke is centred on its path, so an inset of 0.25 keeps the 0.5 line inside the frame.
    // The limits stop an empty frame from giving a negative size.
    g.drawRoundedRectangle (frame.getX() + 0.25f, frame.getY() + 0.25f, juce::jmax (0.0f, frame.getWidth() - 0.5f),
                            juce::jmax (0.0f, frame.getHeight() - 0.5f), 2.0f, 0.5f);

    nalvoui::drawIcon (this, g, layout.settingsButton, nalvoui::gearIcon, {});
}

void SetupPanel::mouseDown (const juce::MouseEvent& e)
{
    if (! getLayout().settingsButton.contains (e.getPosition()))
        return;

    // showSettingsMenu expects top-level coordinates and turns them into screen coordinates
    // itself.
    auto* top = getTopLevelComponent();
    showSettingsMenu (top->getLocalPoint (this, e.getPosition()));
}

//==============================================================================
int SetupPanel::nearestScalePercent (float scale) noexcept
{
    int nearest = scalePercents[0];

    // The strict comparison lets the smaller percentage win a tie: 1.125 lies 12.5 from both 100
    // and 125 and gives 100. Scales outside the table end at 75 or 200.
    for (const int percent : scalePercents)
        if (std::abs ((float) percent - scale * 100.0f) < std::abs ((float) nearest - scale * 100.0f))
            nearest = percent;

    return nearest;
}

StylizedMenu SetupPanel::buildSettingsMenu() const
{
    StylizedMenu theme;
    // The theme tick comes from the global current theme and not from a field of this panel,
    // because the theme is shared by all instances.
    theme.addItem (amberThemeId, "Amber", true, nalvoui::currentTheme == nalvoui::ThemeId::amber);
    theme.addItem (emeraldThemeId, "Emerald", true, nalvoui::currentTheme == nalvoui::ThemeId::emerald);

    StylizedMenu scale;
    // Ids run in step with scalePercents: entry 2 gets id 102 and shows 125%, and the result
    // handler subtracts firstScaleId to get back to the entry. A scalePercent that is not in the
    // table leaves every entry unticked.
    for (int i = 0; i < (int) std::size (scalePercents); ++i)
        scale.addItem (firstScaleId + i, juce::String (scalePercents[i]) + "%", true, scalePercents[i] == scalePercent);

    StylizedMenu refresh;
    refresh.addItem (refresh30HzId, "30 Hz", true, refreshRate == 30);
    refresh.addItem (refresh60HzId, "60 Hz", true, refreshRate == 60);

    StylizedMenu menu;
    menu.addSubMenu ("Theme (all instances)", theme, true);
    menu.addSubMenu ("Scale", scale, true);
    menu.addSubMenu ("Animation Refresh Rate", refresh, true);
    menu.addItem (tooltipsId, "Tooltips", true, tooltipsTick);
    menu.addItem (tutorialOnStartupId, "Tutorial on startup", true, tutorialOnStartupTick);
    menu.addItem (openTutorialId, "Open tutorial...", true, false);
    menu.addItem (showManualId, "Show Manual", true, false);
    menu.addItem (checkForUpdatesId, "Check for updates on startup", true, checkForUpdatesTick);
    menu.addSeparator();
    menu.addItem (saveSettingsId, "Save Settings", true, false);
    menu.addSeparator();
    // Disabled, so it is a label and cannot be chosen.
    menu.addItem (versionId, "Version v" + juce::String (UpdateCheck::currentVersion), false, false);
    return menu;
}

void SetupPanel::showSettingsMenu (juce::Point<int> topLevelPosition)
{
    const auto screenPosition = getTopLevelComponent()->localPointToGlobal (topLevelPosition);
    // The menu outlives this call, and the panel may be deleted while it is open; the pointer then
    // becomes null and the result is dropped.
    juce::Component::SafePointer<SetupPanel> safeThis (this);

    buildSettingsMenu().showMenuAsync (StylizedMenu::optionsFor (this, screenPosition), [safeThis] (int result)
    {
        if (safeThis != nullptr)
            safeThis->handleSettingsMenuResult (result);
    });
}

void SetupPanel::handleSettingsMenuResult (int id)
{
    // Flips the tick before the callback runs, so the callback gets the new state and the panel's
    // getter already agrees with it.
    auto invertAndReport = [] (bool& tick, const std::function<void (bool)>& callback)
    {
        tick = ! tick;

        if (callback)
            callback (tick);
    };

    if (id == amberThemeId || id == emeraldThemeId)
    {
        // The menu id itself becomes the theme, so amberThemeId and emeraldThemeId must keep the
        // numeric values of the matching ThemeId entries.
        if (onThemeChosen)
            onThemeChosen (static_cast<nalvoui::ThemeId> (id));
    }
    else if (id >= firstScaleId && id < firstScaleId + (int) std::size (scalePercents))
    {
        // The tick follows only when the editor stores the new scale.
        if (onScaleChosen)
            onScaleChosen (scalePercents[id - firstScaleId]);
    }
    else if (id == refresh30HzId || id == refresh60HzId)
    {
        // Unlike the scale, the rate is stored here at once, so the tick moves even without a
        // callback. Choosing the current rate again still reports it.
        refreshRate = id == refresh30HzId ? 30 : 60;

        if (onRefreshRateChosen)
            onRefreshRateChosen (refreshRate);
    }
    else if (id == tooltipsId)
        invertAndReport (tooltipsTick, onTooltipsChanged);
    else if (id == tutorialOnStartupId)
        invertAndReport (tutorialOnStartupTick, onTutorialOnStartupChanged);
    else if (id == checkForUpdatesId)
        invertAndReport (checkForUpdatesTick, onCheckForUpdatesChanged);
    else if (id == openTutorialId)
    {
        if (onOpenTutorial)
            onOpenTutorial();
    }
    else if (id == showManualId)
    {
        if (onShowManual)
            onShowManual();
    }
    else if (id == saveSettingsId)
    {
        if (onSaveSettings)
            onSaveSettings();
    }
}
} // namespace nalvo
