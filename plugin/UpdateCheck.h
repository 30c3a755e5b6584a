#pragma once

#include <functional>
#include <memory>

#include <juce_core/juce_core.h>

namespace juce
{
class Component;
}

namespace nalvo
{
class NalvoModalDialog;

/** The outcome of one JSON request: `statusCode` 0 when no connection was made,
    `json` void when no body was parsed. */
struct JsonResponse
{
    int statusCode = 0;
    juce::var json;
};

/** A Semantic Versioning text split into its core and pre-release identifiers. */
struct ParsedVersion
{
    juce::StringArray core;
    juce::StringArray preRelease;
};

/** One HTTP GET that follows no redirects. */
struct HttpReply
{
    int statusCode = 0;
    juce::StringPairArray headers;
    std::unique_ptr<juce::InputStream> body; // null when no stream opened
};

using HttpOpener = std::function<HttpReply (const juce::URL&)>;

/** Lets another thread abort the request in progress, including a blocking connect. */
class RequestCancellation
{
public:
    void cancel();
    bool isCancelled() const noexcept { return cancelled.load(); }

    /** Registers the open connection; false (and nothing registered) once cancelled. */
    bool attach (juce::WebInputStream& stream);
    void detach (juce::WebInputStream& stream);

private:
    juce::CriticalSection lock;
    juce::WebInputStream* active = nullptr;
    std::atomic<bool> cancelled { false };
};

/** The framework's web stream with the update request's method, headers and time-out.
    With a cancellation, the connection can be aborted from another thread. */
HttpOpener makeNetworkOpener (RequestCancellation* cancellation = nullptr);

/** GETs a JSON document over HTTPS. Blocking: background threads only. Anything that
    does not begin with "https://" is refused without a request, and so is a redirect
    that leaves https; at most 3 redirects are followed. */
JsonResponse requestJson (const juce::String& address);

/** The same through `open`; `shouldStop` ends the work early with an empty response. */
JsonResponse requestJson (const juce::String& address, const HttpOpener& open,
                          const std::function<bool()>& shouldStop = {});

/** Reads the body in pieces of 1024 bytes and parses it as UTF-8 JSON. The body is
    dropped (void) as soon as more than 1 MiB has arrived, more than 15 s have passed
    by `clockMs` since reading began, or `shouldStop` answers true. */
juce::var readJsonBody (juce::InputStream& body, const std::function<bool()>& shouldStop = {},
                        const std::function<double()>& clockMs = {});

/** The once-per-process check for a newer release, run on a thread of its own. */
class UpdateCheck
{
public:
    struct Result
    {
        bool updateAvailable = false;
        juce::String latestVersion; // the cleaned remote version; empty unless updateAvailable
    };

    using JsonRequester = std::function<JsonResponse (const juce::String& address)>;

    static constexpr const char* currentVersion = "1.0.0";
    static constexpr const char* documentPath = "/nalvo/downloads/latest.json";
    static constexpr int requestTimeoutMs = 15000;
    static constexpr int maxRedirects = 3;
    static constexpr int maxBodyBytes = 1048576;
    static constexpr int readChunkBytes = 1024;

    /** Starts the check on its thread the first time it is called; later calls do nothing.
        The thread is cancelled and joined when the framework shuts down (before the module
        is unloaded). */
    static void start();

    /** A copy of the stored result; (false, empty) until the check has finished. */
    static Result latestResult();

    /** Blocking. Asks `shouldCheck` first (no request when it answers false), then requests
        the update document under `serviceAddress` and compares its "version" with
        currentVersion. Every failure gives (false, empty). */
    static Result fetchLatestVersion (const juce::String& serviceAddress, const std::function<bool()>& shouldCheck = {},
                                      const JsonRequester& request = {});

    /** The document's address: the service address without a trailing slash, then documentPath. */
    static juce::String documentAddress (const juce::String& serviceAddress);

    static juce::String cleanVersionText (const juce::String& text);
    static bool parseVersion (const juce::String& text, ParsedVersion& parsed);
    static bool isNumericIdentifier (const juce::String& text);

    /** True when `candidate` has higher Semantic Versioning 2.0.0 precedence than
        `reference`; false when either does not parse. */
    static bool isNewerVersion (const juce::String& candidate, const juce::String& reference);

    static juce::String noticeMessage (const juce::String& latestVersion);

    /** The update notice, shown over `editor` at most once per process. Does nothing unless
        `checkForUpdatesOnStartup` is on and `result` offers a version. Sets `noticeOpen`,
        shows the dialog with "OK" (which calls `onNoticeClosed`), a link to the product page
        when there is one, and the checkbox "Check for updates on startup" (which calls
        `onCheckForUpdatesChanged`). The callbacks must hold only weak references to the
        editor. Returns the dialog, or null when nothing was shown. */
    static NalvoModalDialog* showUpdateIfNeeded (juce::Component& editor, const Result& result,
                                                 bool checkForUpdatesOnStartup, bool& noticeOpen,
                                                 const juce::String& productPageAddress,
                                                 std::function<void()> onNoticeClosed,
                                                 std::function<void (bool)> onCheckForUpdatesChanged);
};
} // namespace nalvo
