/*
 * Reads and writes the settings record as attributes of a single XML element. Loading starts from
 * a default record and fills it in only once the root element is recognised, so each early return
 * hands back pure defaults. Saving builds the whole element anew from the record it is given. Both
 * directions share one table for the boolean fields and one clamp for the scale, which keeps them
 * in step.
 */
#include "plugin/UserSettings.h"

#include <limits>

#include "state/UntrustedXml.h"

namespace nalvo
{
namespace
{
constexpr const char* rootTag = "NalvoSettings";

// Ties a stored attribute name to the member it fills. The name is the key in existing files:
// after a rename, load no longer finds the old value and keeps the default.
struct Switch
{
    const char* name;
    bool UserSettings::*field;
};

// One row here is enough for a new boolean setting, because load and save both loop over this
// table.
constexpr Switch switches[] = { { "tooltipsEnabled", &UserSettings::tooltipsEnabled },
                                { "tutorialOnStartup", &UserSettings::tutorialOnStartup },
                                { "checkForUpdatesOnStartup", &UserSettings::checkForUpdatesOnStartup },
                                { "pngFrontplateEnabled", &UserSettings::pngFrontplateEnabled },
                                { "metalFramesEnabled", &UserSettings::metalFramesEnabled },
                                { "cutoutFramesEnabled", &UserSettings::cutoutFramesEnabled },
                                { "knobShadowsEnabled", &UserSettings::knobShadowsEnabled } };

/** The leading integer of the text, as the framework's getIntValue reads it (text that is
    no number gives 0), but saturating instead of overflowing on absurdly long digit runs. */
int readInteger (const juce::String& text)
{
    auto p = text.getCharPointer().findEndOfWhitespace();
    bool negative = false;

    if (*p == '-' || *p == '+')
        negative = (p.getAndAdvance() == '-');

    juce::int64 value = 0;

    while (juce::CharacterFunctions::isDigit (*p))
    {
        value = value * 10 + (p.getAndAdvance() - '0');

        // Stopping here keeps the 64-bit value from overflowing, and one past the int maximum
        // serves both signs: "99999999999" ends at 2147483648, which is limited to 2147483647 when
        // positive and is exactly the int minimum when negated.
        if (value > std::numeric_limits<int>::max())
        {
            value = (juce::int64) std::numeric_limits<int>::max() + 1;
            break;
        }
    }

    value = negative ? -value : value;
    return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                               (juce::int64) std::numeric_limits<int>::max(), value);
}

int clampScale (int percent)
{
    return juce::jlimit (UserSettings::minimumScalePercent, UserSettings::maximumScalePercent, percent);
}
} // namespace

juce::File UserSettings::getApplicationFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Nalvo");
}

juce::File UserSettings::getSettingsFile()
{
    const auto overridePath = juce::SystemStats::getEnvironmentVariable ("NALVO_SETTINGS_FILE", {});

    // A relative override is resolved against the current working directory, while an absolute
    // path is taken as it stands.
    if (overridePath.isNotEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (overridePath);

    return getApplicationFolder().getChildFile ("settings.xml");
}

UserSettings UserSettings::load (const juce::File& file)
{
    UserSettings settings;

    if (! file.existsAsFile())
        return settings;

    const auto xml = parseUntrustedXml (file);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (rootTag))
        return settings;

    // The field's present value is passed as the fallback, so a missing attribute leaves the
    // default alone.
    for (const auto& s : switches)
        settings.*s.field = xml->getBoolAttribute (s.name, settings.*s.field);

    settings.frontplatePngPath = xml->getStringAttribute ("frontplatePngPath");

    // "amber", a foreign name or no attribute all give the default amber.
    settings.theme = xml->getStringAttribute ("theme").equalsIgnoreCase ("emerald") ? 2 : 1;

    // Without the presence check a missing attribute would read as 0 and clamp to 75 instead of
    // keeping 100. Text that is present but no number does become 75, and "500" becomes 200.
    if (xml->hasAttribute ("editorScalePercent"))
        settings.editorScalePercent = clampScale (readInteger (xml->getStringAttribute ("editorScalePercent")));

    // Only 30 is kept as it is; 59 or 120 becomes 60.
    if (xml->hasAttribute ("playheadRefreshHz"))
        settings.playheadRefreshHz = readInteger (xml->getStringAttribute ("playheadRefreshHz")) == 30 ? 30 : 60;

    settings.updateServiceAddress = xml->getStringAttribute ("updateServiceAddress");
    settings.productPageAddress = xml->getStringAttribute ("productPageAddress");
    return settings;
}

bool UserSettings::save (const UserSettings& settings, const juce::File& file)
{
    // Also succeeds when the folder already exists.
    if (! file.getParentDirectory().createDirectory().wasOk())
        return false;

    juce::XmlElement xml (rootTag);
    xml.setAttribute ("version", 1);

    for (const auto& s : switches)
        xml.setAttribute (s.name, settings.*s.field ? "1" : "0");

    xml.setAttribute ("frontplatePngPath", settings.frontplatePngPath);
    // Odd values are normalised on the way out too: theme 3 is written as "amber" and a scale of
    // 20 as 75.
    xml.setAttribute ("theme", settings.theme == 2 ? "emerald" : "amber");
    xml.setAttribute ("editorScalePercent", clampScale (settings.editorScalePercent));
    xml.setAttribute ("playheadRefreshHz", settings.playheadRefreshHz == 30 ? "30" : "60");
    xml.setAttribute ("updateServiceAddress", settings.updateServiceAddress);
    xml.setAttribute ("productPageAddress", settings.productPageAddress);

    return xml.writeTo (file);
}
} // namespace nalvo
