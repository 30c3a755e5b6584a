/*
 * Checks the update check from the bottom up: comparing and cleaning version texts, turning a
 * service reply into a result, the HTTP request with its redirects and size limit, and last the
 * notice an editor shows. No test needs a network, because the fetcher, the HTTP opener, the stop
 * question and the clock are passed in as functions that the tests replace with scripted ones.
 * ScriptedServer plays the remote side and records what was asked of it. The notice is limited to
 * one per process, so the tests in this binary share that state and just one of them may bring the
 * notice up.
 */
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/UpdateCheck.h"
#include "plugin/UserSettings.h"
#include "support/TestEnvironment.h"
#include "ui/kit/NalvoModalDialog.h"
#include "ui/kit/NalvoOverlayHost.h"

namespace nalvo
{
namespace
{
//==============================================================================
// Version rules

struct NewerCase
{
    // The text that might be newer. It is passed first to isNewerVersion(), so swapping the two
    // fields would invert the meaning of the table.
    const char* candidate;
    const char* reference;
    // Expected answer to "candidate is strictly newer than reference"; equal versions give false.
    bool newer;
};

TEST (UpdateCheckVersionTest, PrecedenceFollowsSemanticVersioning)
{
    // Pre-release parts are compared one by one. Numeric parts compare as numbers, so "11" beats
    // "2" although it sorts first as text, and a word beats a number, so "alpha" beats "1". When
    // one list is the start of the other, the longer one wins, so "alpha.1" beats "alpha". A text
    // that does not parse gives false on either side, so "garbage" neither offers an update nor is
    // replaced by one.
    const NewerCase cases[] = {
        { "1.0.1", "1.0.0", true },
        { "1.0.0", "1.0.0", false },
        { "0.9.9", "1.0.0", false },
        { "1.10.0", "1.9.0", true }, // numbers, not texts
        { "2.0.0", "1.99.99", true },
        { "1.0.0", "1.0.0-rc.1", true },
        { "1.0.0-rc.1", "1.0.0", false },
        { "1.0.0-alpha.1", "1.0.0-alpha", true },
        { "1.0.0-alpha", "1.0.0-alpha.1", false },
        { "1.0.0-11", "1.0.0-2", true },
        { "1.0.0-2", "1.0.0-11", false },
        { "1.0.0-alpha", "1.0.0-1", true },
        { "1.0.0-1", "1.0.0-alpha", false },
        { "1.0.0-beta", "1.0.0-alpha.beta", true },
        { "1.0.0-rc.1", "1.0.0-beta.11", true },
        { "1.0.0-alpha", "1.0.0-alpha", false },
        { "1.2.0-rc.1", "1.0.0", true },
        { "1.2.0+build.7", "1.1.9", true },
        { "1.0.0+build.7", "1.0.0", false }, // build metadata has no precedence
        { "v1.0.1", "1.0.0", true },
        { "V1.0.1", "1.0.0", false },
        { "garbage", "1.0.0", false },
        { "1.0.1", "garbage", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (UpdateCheck::isNewerVersion (c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
}

TEST (UpdateCheckVersionTest, ParseAcceptsOnlyWellFormedVersions)
{
    // These sit on the edges of the grammar: a lone "0" is a legal pre-release part, a hyphen may
    // stand inside a part as in "x-y", and nine digits is the longest number shown to pass.
    for (const char* valid : { "1.2.3", "0.0.0", "v1.2.3", "1.2.3-rc.1", "1.2.3-0", "1.2.3-x-y.7", "1.2.3+build.7",
                               "1.2.3-beta+exp.sha.5114f85", "999999999.0.0" })
    {
        ParsedVersion parsed;
        EXPECT_TRUE (UpdateCheck::parseVersion (valid, parsed)) << valid;
    }

    // The prefix has 6 characters and the padding 123, which makes 129. The text is otherwise well
    // formed, so its length is the one reason left to refuse it.
    const auto tooLong = "1.2.3-" + juce::String::repeatedString ("a", 123);
    ASSERT_EQ (tooLong.length(), 129);

    // Near misses of the accepted forms: "1.2.3-01" has a leading zero where "1.2.3-0" is fine,
    // ten digits fail where nine pass, and a capital V or a leading space is not stripped.
    for (const auto& invalid : juce::StringArray { "", "1.02.0", "1.2", "1.2.3.4", "1..2", "1.2.", "1234567890.0.0", "V1.2.3",
                                        "1.2.3-", "1.2.3-rc..1", "1.2.3-01", "1.2.3-rc_1", "a.b.c", " 1.2.3", "-1.2.3",
                                        tooLong })
    {
        ParsedVersion parsed;
        EXPECT_FALSE (UpdateCheck::parseVersion (invalid, parsed)) << invalid;
    }

    ParsedVersion parsed;
    // The parts checked below have no meaning after a failed parse, so a failure ends the test
    // here.
    ASSERT_TRUE (UpdateCheck::parseVersion ("v1.20.3-rc.1+build", parsed));
    // The parts stay texts, without the leading v. The build metadata after the plus sign appears
    // in neither list, which is why it cannot affect precedence.
    EXPECT_EQ (parsed.core, juce::StringArray ({ "1", "20", "3" }));
    EXPECT_EQ (parsed.preRelease, juce::StringArray ({ "rc", "1" }));
}

TEST (UpdateCheckVersionTest, NumericIdentifiers)
{
    // A numeric identifier is "0" or up to nine digits without a leading zero. Nine digits always
    // fit a 32-bit int, since 999999999 is below 2147483647; the ten digits in the list below are
    // refused.
    for (const char* yes : { "0", "7", "10", "123456789" })
        EXPECT_TRUE (UpdateCheck::isNumericIdentifier (yes)) << yes;

    for (const char* no : { "", "01", "00", "1234567890", "1a", "-1", " 1" })
        EXPECT_FALSE (UpdateCheck::isNumericIdentifier (no)) << no;
}

TEST (UpdateCheckVersionTest, CleaningDropsALeadingVAndANumericBuildSuffix)
{
    // The cut is made at the last hyphen, and just when a valid number follows it: "1.2.0-rc-2"
    // loses "-2" and keeps "-rc". An empty suffix is not a number, so "1.2.0-" stays as it is. A
    // suffix with a leading zero, as in "1.2.0-045", empties the whole text, so nothing is left to
    // offer.
    const std::pair<const char*, const char*> cases[] = {
        { "v1.2.0", "1.2.0" },
        { "V1.2.0", "V1.2.0" },
        { "1.2.0-45", "1.2.0" },
        { "1.2.0-045", "" },
        { "1.2.0-rc.1", "1.2.0-rc.1" },
        { "1.2.0-rc-2", "1.2.0-rc" },
        { "1.2.0-", "1.2.0-" },
        { "v", "" },
        { "", "" },
    };

    for (const auto& [in, out] : cases)
        EXPECT_EQ (UpdateCheck::cleanVersionText (in), juce::String (out)) << in;
}

//==============================================================================
// Fetching the document

TEST (UpdateCheckFetchTest, RemoteVersionDecidesTheResult)
{
    struct Case
    {
        // Status handed to the code under test together with the body; the row with 0 stands for a
        // request that got no answer.
        int status;
        // Parsed before the fetch sees it, so "not json" reaches the fetch as a void value and not
        // as text.
        const char* body;
        bool available;
        // Expected cleaned version; it is empty in the rows that offer no update.
        const char* version;
    };

    // The replies are measured against a running version of 1.0.0. The version is cleaned before
    // it is compared and returned, so "1.2.0-45" is offered as "1.2.0". A version that is a JSON
    // number is refused, and a 404 is refused even though its body names a newer version.
    const Case cases[] = {
        { 200, R"({"version":"1.0.1"})", true, "1.0.1" },
        { 200, R"({"version":"1.0.0"})", false, "" },
        { 200, R"({"version":"0.9.9"})", false, "" },
        { 200, R"({"version":"v1.2.0"})", true, "1.2.0" },
        { 200, R"({"version":"1.2.0-45"})", true, "1.2.0" },
        { 200, R"({"version":"1.2.0-045"})", false, "" },
        { 200, R"({"version":"1.2.0-rc.1"})", true, "1.2.0-rc.1" },
        { 200, R"({"version":"V1.2.0"})", false, "" },
        { 200, R"({"version":120})", false, "" },
        { 200, R"({"latest":"2.0.0"})", false, "" },
        { 200, "not json", false, "" },
        { 404, R"({"version":"2.0.0"})", false, "" },
        { 0, "", false, "" },
    };

    for (const auto& c : cases)
    {
        juce::String requested;
        // The service address ends in a slash and the expected request still has a single one
        // before "nalvo". The empty second argument means that there is no switch to ask, so the
        // request goes ahead.
        const auto result = UpdateCheck::fetchLatestVersion ("https://updates.example.org/", {},
                                                             [&] (const juce::String& address)
                                                             {
                                                                 // Kept so that the address can be checked after the
                                                                 // fetch; the reply itself does not depend on it.
                                                                 requested = address;
                                                                 return JsonResponse { c.status, juce::JSON::parse (c.body) };
                                                             });
        EXPECT_EQ (requested, "https://updates.example.org/nalvo/downloads/latest.json");
        EXPECT_EQ (result.updateAvailable, c.available) << c.status << " " << c.body;
        EXPECT_EQ (result.latestVersion, juce::String (c.version)) << c.status << " " << c.body;
    }
}

TEST (UpdateCheckFetchTest, SwitchedOffBeforeTheRequestMeansNoRequest)
{
    int requests = 0;
    // The second argument is the switch, and false means off. The fetcher would offer 9.0.0, so an
    // empty result together with a count of zero shows that the switch was asked before the
    // fetcher and not after it.
    const auto result = UpdateCheck::fetchLatestVersion ("https://updates.example.org", [] { return false; },
                                                         [&] (const juce::String&)
                                                         {
                                                             ++requests;
                                                             return JsonResponse { 200, juce::JSON::parse (R"({"version":"9.0.0"})") };
                                                         });
    EXPECT_EQ (requests, 0);
    EXPECT_FALSE (result.updateAvailable);
    EXPECT_TRUE (result.latestVersion.isEmpty());
}

/** Answers each request from a script of replies and records the addresses asked for. */
struct ScriptedServer
{
    struct Reply
    {
        int status;
        // Becomes the Location header; when it is empty, the reply carries no such header.
        juce::String location;
        juce::String body;
    };

    explicit ScriptedServer (std::vector<Reply> script) : replies (std::move (script)) {}

    // Needs at least one entry, because the opener always picks a reply, even for the first
    // request.
    std::vector<Reply> replies;
    // Doubles as the position in the script: its size after adding the current address tells which
    // reply is due.
    juce::StringArray requested;

    // The returned function holds a pointer to this object, so the server must stay alive and in
    // place for as long as the request may call it.
    HttpOpener opener()
    {
        return [this] (const juce::URL& url)
        {
            // Added before the reply is chosen, so the first request finds a size of 1 and takes
            // reply 0.
            requested.add (url.toString (true));
            // Once the script has run out, its last reply is repeated. A script of one redirect
            // therefore redirects without end, which the redirect limit test relies on.
            const auto& r = replies[juce::jmin ((size_t) requested.size() - 1, replies.size() - 1)];
            HttpReply reply;
            reply.statusCode = r.status;

            if (r.location.isNotEmpty())
                reply.headers.set ("Location", r.location);

            // The last argument makes the stream keep its own copy of the bytes, so the reply does
            // not depend on the script's string.
            reply.body = std::make_unique<juce::MemoryInputStream> (r.body.toRawUTF8(), r.body.getNumBytesAsUTF8(), true);
            return reply;
        };
    }
};

TEST (UpdateCheckRequestTest, OnlyHttpsAddressesAreRequested)
{
    for (const char* address : { "http://updates.example.org/latest.json", "HTTPS://updates.example.org/latest.json",
                                 "ftp://updates.example.org/latest.json", "/nalvo/downloads/latest.json", "" })
    {
        // A good reply stands ready, so a request that slipped through would show up as status 200
        // and a version as well as in the recorded addresses.
        ScriptedServer server ({ { 200, {}, R"({"version":"2.0.0"})" } });
        const auto response = requestJson (address, server.opener());
        EXPECT_TRUE (server.requested.isEmpty()) << address;
        // Status 0 with a void value is how a request that was never made looks to the caller.
        EXPECT_EQ (response.statusCode, 0) << address;
        EXPECT_TRUE (response.json.isVoid()) << address;
    }

    // The real network path refuses the same way, without opening anything.
    EXPECT_EQ (requestJson ("http://127.0.0.1:9/latest.json").statusCode, 0);

    // A fresh install has no service address: its document address is not https either.
    EXPECT_FALSE (UpdateCheck::documentAddress (UserSettings().updateServiceAddress).startsWith ("https://"));
}

TEST (UpdateCheckRequestTest, RedirectsStayOnHttpsAndAreLimited)
{
    {
        // A Location that starts with a slash replaces the whole path and keeps scheme and host,
        // so "/nalvo/latest.json" becomes "/moved/latest.json" on the same server.
        ScriptedServer server ({ { 302, "/moved/latest.json", {} }, { 200, {}, R"({"version":"2.0.0"})" } });
        const auto response = requestJson ("https://updates.example.org/nalvo/latest.json", server.opener());
        EXPECT_EQ (server.requested, juce::StringArray ({ "https://updates.example.org/nalvo/latest.json",
                                                          "https://updates.example.org/moved/latest.json" }));
        EXPECT_EQ (response.statusCode, 200);
        EXPECT_EQ (response.json.getProperty ("version", {}).toString(), "2.0.0");
    }
    {
        // The second reply would succeed if it were fetched. The refusal gives status 0 and not
        // the 301 that was received, so a caller sees it as a failed request.
        ScriptedServer server ({ { 301, "http://updates.example.org/latest.json", {} }, { 200, {}, R"({"version":"2.0.0"})" } });
        const auto response = requestJson ("https://updates.example.org/latest.json", server.opener());
        EXPECT_EQ (server.requested.size(), 1); // the plain-http target is never asked
        EXPECT_EQ (response.statusCode, 0);
        EXPECT_TRUE (response.json.isVoid());
    }
    {
        // The single reply repeats, so the redirects never end by themselves. When the limit is
        // reached, the last redirect's status comes back without a body value, unlike a refused
        // target, which gives 0.
        ScriptedServer server ({ { 307, "https://mirror.example.org/latest.json", {} } });
        const auto response = requestJson ("https://updates.example.org/latest.json", server.opener());
        EXPECT_EQ (server.requested.size(), 4); // the first request and three redirects
        EXPECT_EQ (response.statusCode, 307);
        EXPECT_TRUE (response.json.isVoid());
    }
}

TEST (UpdateCheckRequestTest, StoppingAbandonsTheRequest)
{
    ScriptedServer server ({ { 200, {}, R"({"version":"2.0.0"})" } });
    // The stop question is asked before the first address is opened. Its sense is the opposite of
    // the switch given to fetchLatestVersion(): here true means give up.
    const auto response = requestJson ("https://updates.example.org/latest.json", server.opener(), [] { return true; });
    EXPECT_TRUE (server.requested.isEmpty());
    EXPECT_EQ (response.statusCode, 0);
}

// Fills a valid document up to the wanted size. The head has 30 characters and the tail 2, so 5000
// bytes need 4968 times "x"; the text is plain ASCII, which makes characters and bytes the same
// count. Sizes below 32 must not be asked for, because the unsigned subtraction would wrap.
juce::String jsonOfExactSize (size_t bytes)
{
    const juce::String head = R"({"version":"2.0.0","padding":")";
    const juce::String tail = "\"}";
    return head + juce::String::repeatedString ("x", (int) (bytes - (size_t) (head.length() + tail.length()))) + tail;
}

TEST (UpdateCheckRequestTest, BodyLimits)
{
    {
        // A body of exactly the limit is still read and parsed; one byte more, in the next block,
        // is refused.
        const auto body = jsonOfExactSize ((size_t) UpdateCheck::maxBodyBytes);
        ASSERT_EQ (body.getNumBytesAsUTF8(), (size_t) UpdateCheck::maxBodyBytes);
        // The stream reads the string's own memory here, so the string has to be declared first
        // and outlive it.
        juce::MemoryInputStream stream (body.toRawUTF8(), body.getNumBytesAsUTF8(), false);
        EXPECT_EQ (readJsonBody (stream).getProperty ("version", {}).toString(), "2.0.0");
    }
    {
        const auto body = jsonOfExactSize ((size_t) UpdateCheck::maxBodyBytes + 1);
        juce::MemoryInputStream stream (body.toRawUTF8(), body.getNumBytesAsUTF8(), false);
        // The document is well formed, so the void value comes from its size. A body over the
        // limit is dropped as a whole, not cut and parsed.
        EXPECT_TRUE (readJsonBody (stream).isVoid());
    }
    {
        // A body that arrives too slowly is dropped: each piece takes 4 s on this clock.
        const auto body = jsonOfExactSize (5000);
        juce::MemoryInputStream stream (body.toRawUTF8(), body.getNumBytesAsUTF8(), false);
        // The clock goes forward on each reading: 4000 ms, then 8000 ms, and so on. The body is
        // well formed, so time is what ends the read, and the test does not have to wait.
        double now = 0.0;
        EXPECT_TRUE (readJsonBody (stream, {}, [&now] { return now += 4000.0; }).isVoid());
    }
    {
        // The 11 bytes end right after the colon, as if the connection had broken off before the
        // value.
        juce::MemoryInputStream stream ("{\"version\":", 11, false);
        EXPECT_TRUE (readJsonBody (stream).isVoid());
    }
    {
        // 0xc3 opens a two-byte character, but 0x28 cannot continue one. The quotes would make it
        // a JSON string otherwise, so the encoding is what gets it refused.
        const char invalidUtf8[] = { '"', (char) 0xc3, (char) 0x28, '"' };
        juce::MemoryInputStream stream (invalidUtf8, sizeof (invalidUtf8), false);
        EXPECT_TRUE (readJsonBody (stream).isVoid());
    }
}

//==============================================================================
// Start and notice

void pumpMessagesUntil (const std::function<bool()>& done)
{
    // Gives up after 200 rounds of 5 ms, about one second, without reporting it, so callers have
    // to check the condition again. The condition is tested before each round, and one that
    // already holds dispatches nothing.
    for (int i = 0; i < 200 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

// Looks at direct children and not at deeper ones. The cast also accepts derived types, so asking
// for juce::Button finds any kind of button, and an empty text takes the first match. The result
// is null when nothing fits.
template <typename ButtonType>
ButtonType* findChild (juce::Component& parent, const juce::String& text = {})
{
    for (auto* child : parent.getChildren())
        if (auto* b = dynamic_cast<ButtonType*> (child); b != nullptr && (text.isEmpty() || b->getButtonText() == text))
            return b;

    return nullptr;
}

TEST (UpdateCheckServiceTest, StartsOnceAndMakesNoRequestWithoutAnAddress)
{
    test::ScopedTestEnvironment environment;
    // Default settings hold an empty service address, so the started check has nowhere to ask.
    ASSERT_TRUE (UserSettings::save (UserSettings(), UserSettings::getSettingsFile()));

    // The second call must be harmless, as when a second instance of the plug-in opens in the same
    // process.
    UpdateCheck::start();
    UpdateCheck::start();

    // Whatever the thread has got to, there is no update to offer.
    const auto result = UpdateCheck::latestResult();
    EXPECT_FALSE (result.updateAvailable);
    EXPECT_TRUE (result.latestVersion.isEmpty());
}

TEST (UpdateCheckNoticeTest, ShownOncePerProcessWithLinkAndCheckbox)
{
    juce::Component editor;
    editor.setSize (914, 685);
    // Handed over by reference and set by the check when its notice opens; each editor has its
    // own.
    bool noticeOpen = false;
    int closed = 0;
    std::vector<bool> toggles;
    const UpdateCheck::Result offer { true, "1.2.0" };
    // The calls through this helper share one editor, one open flag and one pair of callbacks, so
    // the refused calls below would leave traces that the later checks can see.
    const auto show = [&] (const UpdateCheck::Result& result, bool setting)
    {
        return UpdateCheck::showUpdateIfNeeded (editor, result, setting, noticeOpen, "https://example.org/nalvo",
                                                [&closed] { ++closed; },
                                                [&toggles] (bool on) { toggles.push_back (on); });
    };

    // Nothing to show, or the user does not want it: no notice, and the one notice is not used up.
    EXPECT_EQ (show (offer, false), nullptr);
    EXPECT_EQ (show ({ false, {} }, true), nullptr);
    // An offer without a version text counts as no offer, even with the available flag set.
    EXPECT_EQ (show ({ true, {} }, true), nullptr);
    EXPECT_FALSE (noticeOpen);

    // Works just once per process. Another test in this binary that showed the notice earlier
    // would make this call return null.
    auto* dialog = show (offer, true);
    ASSERT_NE (dialog, nullptr);
    EXPECT_TRUE (noticeOpen);
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), dialog);
    EXPECT_EQ (dialog->getName(), "Update available!");
    // 1.0.0 is the running version that the fetch cases above are measured against too.
    EXPECT_EQ (UpdateCheck::noticeMessage ("1.2.0"), "to download the latest version: 1.2.0\n(current version: 1.0.0)");

    auto* link = findChild<juce::HyperlinkButton> (*dialog);
    ASSERT_NE (link, nullptr);
    EXPECT_EQ (link->getButtonText(), "Visit https://example.org/nalvo");
    EXPECT_EQ (link->getURL().toString (false), "https://example.org/nalvo");

    auto* checkbox = findChild<juce::ToggleButton> (*dialog, "Check for updates on startup");
    ASSERT_NE (checkbox, nullptr);
    // The box starts ticked because the notice is shown only while the setting is on.
    EXPECT_TRUE (checkbox->getToggleState());
    // triggerClick() posts a message and returns at once, so the message loop has to run before
    // the callback can arrive.
    checkbox->triggerClick();
    pumpMessagesUntil ([&] { return ! toggles.empty(); });
    // One entry, and it is false: the click turned the ticked box off and was reported once.
    EXPECT_EQ (toggles, std::vector<bool> { false });

    // A second editor (or a later poll) does not show it again.
    juce::Component otherEditor;
    otherEditor.setSize (914, 685);
    bool otherOpen = false;
    // This editor's own flag is false, so the refusal comes from what the process remembers and
    // not from the flag.
    EXPECT_EQ (UpdateCheck::showUpdateIfNeeded (otherEditor, offer, true, otherOpen, {}, {}, {}), nullptr);
    EXPECT_FALSE (otherOpen);

    // Asked for by the base class, because the concrete type of the dialog's button does not
    // matter here.
    auto* ok = findChild<juce::Button> (*dialog, "OK");
    ASSERT_NE (ok, nullptr);
    ok->triggerClick();
    // Waits for both the callback and the removal of the overlay, so the test does not depend on
    // which comes first.
    pumpMessagesUntil ([&] { return closed > 0 && NalvoOverlayHost::findTopOverlay (editor) == nullptr; });
    EXPECT_EQ (closed, 1);
    EXPECT_EQ (NalvoOverlayHost::findTopOverlay (editor), nullptr);
}
} // namespace
} // namespace nalvo
