/*
 * Checks how the user settings are read from and written to their XML file. Most tests write a
 * small file into a temporary folder, load it and compare the record with the defaults or with a
 * table. The rules they fix are that an unusable file gives the defaults, that a bad single value
 * is repaired without losing the rest, and that saving repairs values as well. The last tests
 * cover failed writes and the choice of the file's location.
 */
#include <gtest/gtest.h>

#include "plugin/UserSettings.h"
#include "support/TestEnvironment.h"

namespace nalvo
{
// GoogleTest finds this by the argument's namespace when a comparison of two records fails, so it
// has to stand in nalvo itself and not in the unnamed namespace below. The seven switches are
// printed as a row of digits; the defaults read 1111011, where the 0 is metalFramesEnabled.
void PrintTo (const UserSettings& s, std::ostream* os)
{
    *os << "{theme " << s.theme << ", scale " << s.editorScalePercent << ", switches " << s.tooltipsEnabled
        << s.tutorialOnStartup << s.checkForUpdatesOnStartup << s.pngFrontplateEnabled << s.metalFramesEnabled
        << s.cutoutFramesEnabled << s.knobShadowsEnabled << ", plate \"" << s.frontplatePngPath << "\", refresh "
        << s.playheadRefreshHz << ", service \"" << s.updateServiceAddress << "\", page \"" << s.productPageAddress
        << "\"}";
}

namespace
{
class UserSettingsTest : public ::testing::Test
{
protected:
    // Must stay above the file, because members are initialised in the order of declaration and
    // the file's path is taken from this folder.
    test::ScopedTestEnvironment environment;
    juce::File file = environment.folder().getChildFile ("settings.xml");

    // Replaces the whole file, so nothing from an earlier call in the same test carries over.
    UserSettings loadText (const juce::String& xmlText)
    {
        // An ASSERT cannot be used here, since it returns without a value and this function has to
        // return a record.
        EXPECT_TRUE (file.replaceWithText (xmlText));
        return UserSettings::load (file);
    }

    // Writes a file with this one attribute, which leaves the others missing and so at their
    // defaults. Going through XmlElement also escapes the value.
    UserSettings loadAttribute (const juce::String& name, const juce::String& value)
    {
        juce::XmlElement xml ("NalvoSettings");
        xml.setAttribute (name, value);
        return loadText (xml.toString());
    }
};

TEST_F (UserSettingsTest, DefaultsAreThoseOfAFreshRecord)
{
    // Nothing is loaded here: these are the values of the record itself, which the other tests use
    // as their reference for missing or unusable input.
    const UserSettings s;
    EXPECT_EQ (s.theme, 1);
    EXPECT_EQ (s.editorScalePercent, 100);
    EXPECT_TRUE (s.tooltipsEnabled);
    EXPECT_TRUE (s.tutorialOnStartup);
    EXPECT_TRUE (s.checkForUpdatesOnStartup);
    EXPECT_TRUE (s.pngFrontplateEnabled);
    EXPECT_FALSE (s.metalFramesEnabled);
    EXPECT_TRUE (s.cutoutFramesEnabled);
    EXPECT_TRUE (s.knobShadowsEnabled);
    EXPECT_TRUE (s.frontplatePngPath.isEmpty());
    EXPECT_EQ (s.playheadRefreshHz, 60);
    // A fresh install asks no update service.
    EXPECT_TRUE (s.updateServiceAddress.isEmpty());
    EXPECT_TRUE (s.productPageAddress.isEmpty());
}

TEST_F (UserSettingsTest, UnusableFilesGiveTheDefaults)
{
    // The whole record is compared, so a file that is refused must not leave even one of its
    // values behind.
    const UserSettings defaults;

    EXPECT_EQ (UserSettings::load (environment.folder().getChildFile ("missing.xml")), defaults);
    EXPECT_EQ (UserSettings::load (environment.folder()), defaults); // a folder, not a file
    EXPECT_EQ (loadText ("editorScalePercent=150"), defaults); // not XML
    // The value lacks its quotes. Each of the broken files asks for 150 where the default is 100,
    // so reading it anyway would be noticed.
    EXPECT_EQ (loadText ("<NalvoSettings editorScalePercent=150/>"), defaults); // malformed
    // Well-formed XML with a usable attribute; the root's name alone makes it a foreign file.
    EXPECT_EQ (loadText ("<OtherSettings editorScalePercent=\"150\"/>"), defaults);
    EXPECT_EQ (loadText (""), defaults);
}

TEST_F (UserSettingsTest, RootNameIsComparedWithoutCase)
{
    // Both files hold a value other than the default, so a root that was not recognised would show
    // as 100 or as theme 1.
    EXPECT_EQ (loadText ("<nalvosettings editorScalePercent=\"150\"/>").editorScalePercent, 150);
    EXPECT_EQ (loadText ("<NALVOSETTINGS theme=\"emerald\"/>").theme, 2);
}

struct IntCase
{
    const char* attribute;
    const char* text; // nullptr: attribute missing
    // The value after the repair, which for a missing attribute is the default.
    int expected;
};

TEST_F (UserSettingsTest, NumbersAndThemeAreRepairedOnRead)
{
    // Scale is clamped to 75 to 200. Text without a number counts as too small, so "abc" gives 75
    // while a missing attribute gives the default of 100. The refresh rate is not clamped but
    // chosen: 30 stays, and 45 becomes 60. For the theme, "emerald" in either case gives 2 and
    // unknown names give 1.
    const IntCase cases[] = {
        { "editorScalePercent", "120", 120 },
        { "editorScalePercent", "50", 75 },
        { "editorScalePercent", "250", 200 },
        { "editorScalePercent", "abc", 75 },
        { "editorScalePercent", "-300", 75 },
        { "editorScalePercent", " 130", 130 },
        { "editorScalePercent", "99999999999999999999999", 200 },
        { "editorScalePercent", nullptr, 100 },
        { "playheadRefreshHz", "30", 30 },
        { "playheadRefreshHz", "45", 60 },
        { "playheadRefreshHz", "60", 60 },
        { "playheadRefreshHz", "abc", 60 },
        { "playheadRefreshHz", nullptr, 60 },
        { "theme", "emerald", 2 },
        { "theme", "EMERALD", 2 },
        { "theme", "Amber", 1 },
        { "theme", "blue", 1 },
        { "theme", nullptr, 1 },
    };

    for (const auto& c : cases)
    {
        // A null text must not reach loadAttribute(), which would write the attribute; a bare root
        // is how a missing one looks.
        const auto s = c.text != nullptr ? loadAttribute (c.attribute, c.text) : loadText ("<NalvoSettings/>");
        const juce::String name (c.attribute);
        // Attributes other than these two names fall through to the scale, so a new kind of row
        // needs its own branch here.
        const int actual = name == "theme" ? s.theme : name == "playheadRefreshHz" ? s.playheadRefreshHz
                                                                                    : s.editorScalePercent;
        EXPECT_EQ (actual, c.expected) << c.attribute << " = " << (c.text != nullptr ? c.text : "(missing)");
    }
}

struct SwitchCase
{
    const char* text;
    bool expected;
};

TEST_F (UserSettingsTest, SwitchesFollowTheFrameworkBooleanRule)
{
    // JUCE looks at the first character after leading spaces: 1, t or y in either case means true.
    // That is why "on" is false, and why an attribute that is present but empty is false and does
    // not fall back to the default.
    const SwitchCase cases[] = { { "1", true },  { "yes", true }, { "true", true }, { "  Y", true }, { "T", true },
                                 { "0", false }, { "no", false }, { "false", false }, { "", false }, { "on", false } };

    for (const auto& c : cases)
    {
        // One switch that defaults to off and one that defaults to on.
        EXPECT_EQ (loadAttribute ("metalFramesEnabled", c.text).metalFramesEnabled, c.expected) << c.text;
        // Together the two switches make sure that the text decides. With one alone, a result that
        // merely equals the default would pass for half of the rows.
        EXPECT_EQ (loadAttribute ("tooltipsEnabled", c.text).tooltipsEnabled, c.expected) << c.text;
    }

    // A missing attribute is the case where the two switches differ, each keeping its own default.
    const auto missing = loadText ("<NalvoSettings/>");
    EXPECT_FALSE (missing.metalFramesEnabled);
    EXPECT_TRUE (missing.tooltipsEnabled);
}

TEST_F (UserSettingsTest, SaveAndLoadRoundTrip)
{
    // Each field gets a value other than its default, so a field forgotten in saving or loading
    // breaks the comparison. A new setting should be added here as well.
    UserSettings s;
    s.theme = 2;
    s.editorScalePercent = 150;
    s.tooltipsEnabled = false;
    s.tutorialOnStartup = false;
    s.checkForUpdatesOnStartup = false;
    s.pngFrontplateEnabled = false;
    s.metalFramesEnabled = true;
    s.cutoutFramesEnabled = false;
    s.knobShadowsEnabled = false;
    // The ampersand and the quotes have to be escaped in the XML and come back unchanged.
    s.frontplatePngPath = "/tmp/plate with spaces & \"quotes\".png";
    s.playheadRefreshHz = 30;
    s.updateServiceAddress = "https://updates.example.org";
    s.productPageAddress = "https://example.org/nalvo";

    // Neither "a" nor "b" exists yet, so saving has to create the folders first.
    const auto nested = environment.folder().getChildFile ("a/b/settings.xml");
    ASSERT_TRUE (UserSettings::save (s, nested));
    EXPECT_EQ (UserSettings::load (nested), s);

    // Saving the defaults over the changed record must bring every field back; an attribute left
    // over from the first save would show.
    ASSERT_TRUE (UserSettings::save (UserSettings(), nested)); // the whole file is replaced
    EXPECT_EQ (UserSettings::load (nested), UserSettings());
}

TEST_F (UserSettingsTest, WrittenFileHasTheAttributesInOrderAndClampedValues)
{
    UserSettings s;
    // The three values are out of range in memory. Saving writes 300 as 200, 45 as 60 and theme 7
    // as "amber", so a file never holds what loading would have to repair.
    s.editorScalePercent = 300;
    s.playheadRefreshHz = 45;
    s.theme = 7;
    ASSERT_TRUE (UserSettings::save (s, file));

    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    // The file has Windows line ends, whatever the platform.
    EXPECT_TRUE (text.contains ("\r\n"));

    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "NalvoSettings");

    // "version" comes first and belongs to the file format, not to the record. The order is part
    // of what is checked, so a new attribute has to be entered here at the place where it is
    // written.
    const juce::StringArray expectedOrder { "version", "tooltipsEnabled", "tutorialOnStartup",
                                            "checkForUpdatesOnStartup", "pngFrontplateEnabled", "metalFramesEnabled",
                                            "cutoutFramesEnabled", "knobShadowsEnabled", "frontplatePngPath", "theme",
                                            "editorScalePercent", "playheadRefreshHz", "updateServiceAddress",
                                            "productPageAddress" };
    ASSERT_EQ (xml->getNumAttributes(), expectedOrder.size());

    for (int i = 0; i < expectedOrder.size(); ++i)
        EXPECT_EQ (xml->getAttributeName (i), expectedOrder[i]);

    EXPECT_EQ (xml->getStringAttribute ("version"), "1");
    // Switches are written as 1 and 0, which the boolean rule tested above reads back.
    EXPECT_EQ (xml->getStringAttribute ("tooltipsEnabled"), "1");
    EXPECT_EQ (xml->getStringAttribute ("metalFramesEnabled"), "0");
    EXPECT_EQ (xml->getStringAttribute ("theme"), "amber");
    EXPECT_EQ (xml->getStringAttribute ("editorScalePercent"), "200");
    EXPECT_EQ (xml->getStringAttribute ("playheadRefreshHz"), "60");
}

TEST_F (UserSettingsTest, UnwritableLocationReportsFailure)
{
    // A regular file where the folder should be: neither the folder nor the file can exist.
    const auto blocker = environment.folder().getChildFile ("blocker");
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));

    EXPECT_FALSE (UserSettings::save (UserSettings(), blocker.getChildFile ("settings.xml")));
    EXPECT_FALSE (UserSettings::save (UserSettings(), blocker.getChildFile ("deeper/settings.xml")));
    // A failed save must not delete or overwrite the file that stands in its way.
    EXPECT_EQ (blocker.loadFileAsString(), "not a folder");

    // The path names a folder with content: the file cannot replace it.
    const auto folder = environment.folder().getChildFile ("taken");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    // The content keeps the folder from being treated as an empty one that could simply be
    // removed.
    ASSERT_TRUE (folder.getChildFile ("content.txt").replaceWithText ("kept"));
    EXPECT_FALSE (UserSettings::save (UserSettings(), folder));
}

TEST_F (UserSettingsTest, SettingsFileComesFromTheEnvironmentWhenSet)
{
    // The test environment points the variable at this file, which keeps the tests away from the
    // real settings.
    EXPECT_EQ (UserSettings::getSettingsFile(), file);

    // A variable that is set but empty counts as not set and does not lead to an empty path.
    test::ScopedTestEnvironment::set ("NALVO_SETTINGS_FILE", "");
    // This is the user's real location, so the test just compares the paths and neither reads nor
    // writes there.
    const auto fallback = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                              .getChildFile ("Nalvo")
                              .getChildFile ("settings.xml");
    EXPECT_EQ (UserSettings::getSettingsFile(), fallback);

    unsetenv ("NALVO_SETTINGS_FILE");
    EXPECT_EQ (UserSettings::getSettingsFile(), fallback);
}
} // namespace
} // namespace nalvo
