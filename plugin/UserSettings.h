#pragma once

#include <juce_core/juce_core.h>

namespace nalvo
{
/** The per-user settings record, stored whole in one small XML file that every
    instance in every host shares. A plain value: callers copy it, load and save
    read and write the file with no cache and no lock (message thread). */
struct UserSettings
{
    int theme = 1; // 1 amber, 2 emerald
    int editorScalePercent = 100; // 75..200
    bool tooltipsEnabled = true;
    bool tutorialOnStartup = true;
    bool checkForUpdatesOnStartup = true;
    bool pngFrontplateEnabled = true;
    bool metalFramesEnabled = false;
    bool cutoutFramesEnabled = true;
    bool knobShadowsEnabled = true;
    juce::String frontplatePngPath; // empty for none
    int playheadRefreshHz = 60; // 30 or 60

    /** Base address of the update service ("https://..."); empty means no update request is made. */
    juce::String updateServiceAddress;
    /** Product page that the update notice links to. */
    juce::String productPageAddress;

    bool operator== (const UserSettings&) const = default;

    static constexpr int minimumScalePercent = 75;
    static constexpr int maximumScalePercent = 200;

    /** `NALVO_SETTINGS_FILE` when set and not empty, else "settings.xml" in the
        application folder. Evaluated at each call. */
    static juce::File getSettingsFile();

    /** The folder "Nalvo" inside the user's application-data folder. Not created here. */
    static juce::File getApplicationFolder();

    /** Reads the file; anything missing, unreadable or foreign gives the defaults. Never fails. */
    static UserSettings load (const juce::File& file);

    /** Writes the whole file, creating its folder first. Returns false when either step fails. */
    static bool save (const UserSettings& settings, const juce::File& file);
};
} // namespace nalvo
