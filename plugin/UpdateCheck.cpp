/*
 * Asks a web service once per process run for the latest version and offers a notice if it is
 * newer than the running one. UpdateCheck::start creates a service whose low-priority thread runs
 * fetchLatestVersion, which goes through requestJson, the network opener and readJsonBody and then
 * compares the version texts. The result is stored under a lock, where latestResult picks it up
 * for showUpdateIfNeeded. Shutdown cancels the active stream before it joins the thread, so a
 * stream has to be attached before it connects and detached before it is deleted.
 */
#include "plugin/UpdateCheck.h"

#include <juce_events/juce_events.h>

#include "plugin/UserSettings.h"
#include "ui/kit/NalvoModalDialog.h"

namespace nalvo
{
namespace
{
// Compared case-sensitively, both with the first address and with every redirect target.
constexpr const char* httpsPrefix = "https://";

// Other 3xx codes, such as 304, count as final answers and are not followed.
bool isRedirectStatus (int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/** The target of a Location header, resolved against the address that answered with it. */
juce::String resolveLocation (const juce::String& base, const juce::String& location)
{
    if (location.contains ("://"))
        return location;

    // The scheme keeps its "://", and the origin is scheme plus host without a trailing slash.
    const auto scheme = base.upToFirstOccurrenceOf ("://", true, false);
    const auto afterScheme = base.fromFirstOccurrenceOf ("://", false, false);
    const auto origin = scheme + afterScheme.upToFirstOccurrenceOf ("/", false, false);

    // Must be tested before the single slash, which would match too and put the new host behind
    // the old one as a path. Only "https:" is taken from the base here.
    if (location.startsWith ("//"))
        return scheme.upToFirstOccurrenceOf ("//", false, false) + location;

    if (location.startsWithChar ('/'))
        return origin + location;

    // A relative name replaces the last path segment: "/a/b.json?x=1" becomes "/a/", then the name
    // follows. The query is cut first so that a slash inside it is not taken for the last one. A
    // base without a path is padded to "/", or the name would run into the host.
    const auto path = afterScheme.fromFirstOccurrenceOf ("/", true, false).upToFirstOccurrenceOf ("?", false, false);
    return origin + path.upToLastOccurrenceOf ("/", true, false).paddedLeft ('/', 1) + location;
}

/** A web stream that leaves the cancellation's reach before it is deleted. */
class NetworkBody final : public juce::InputStream
{
public:
    // Expects a stream that is already attached. The cancellation may be null; otherwise it has to
    // outlive this object.
    NetworkBody (std::unique_ptr<juce::WebInputStream> streamToUse, RequestCancellation* cancellationToUse)
        : stream (std::move (streamToUse)), cancellation (cancellationToUse)
    {
    }

    ~NetworkBody() override
    {
        // Runs before the stream member is destroyed. As detach and cancel share a lock, cancel
        // can't reach a stream that is being deleted.
        if (cancellation != nullptr)
            cancellation->detach (*stream);
    }

    juce::int64 getTotalLength() override { return stream->getTotalLength(); }
    bool isExhausted() override { return stream->isExhausted(); }
    int read (void* destBuffer, int maxBytesToRead) override { return stream->read (destBuffer, maxBytesToRead); }
    juce::int64 getPosition() override { return stream->getPosition(); }
    bool setPosition (juce::int64 newPosition) override { return stream->setPosition (newPosition); }

private:
    std::unique_ptr<juce::WebInputStream> stream;
    RequestCancellation* cancellation;
};

// The test for empty text is needed because containsOnly accepts an empty string.
bool isAllDigits (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789");
}

/** Splits at every dot, empty pieces included ("" gives one empty piece). */
juce::StringArray splitAtDots (const juce::String& text)
{
    juce::StringArray pieces;
    int start = 0;

    for (;;)
    {
        const int dot = text.indexOfChar (start, '.');

        if (dot < 0)
        {
            // The rest is added even if empty, so "1.2." gives "1", "2" and "", and parseVersion
            // can reject it.
            pieces.add (text.substring (start));
            return pieces;
        }

        pieces.add (text.substring (start, dot));
        start = dot + 1;
    }
}

//==============================================================================
std::atomic<bool> noticeShown { false };

/** The process-wide state of the check: started once, its result, and the thread that
    computes it. Deleted when the framework shuts down, which cancels and joins the thread. */
class UpdateService final : private juce::DeletedAtShutdown
{
public:
    static UpdateService* get (bool createIfMissing);
    static void deleteInstance();

    // The job is joined first because its thread writes into this object. The instance lock is
    // taken only afterwards, so callers of get don't wait for the join.
    ~UpdateService() override
    {
        if (job != nullptr)
            job->cancelAndJoin();

        const juce::ScopedLock sl (instanceLock());

        if (instance == this)
            instance = nullptr;
    }

    // Runs at most one check per service: started stays set after the job ends, and the lock keeps
    // two simultaneous callers from creating two jobs.
    void start()
    {
        const juce::ScopedLock sl (lock);

        if (started)
            return;

        started = true;
        job = std::make_unique<Job> (*this);
        job->startThread (juce::Thread::Priority::low);
    }

    // Returns a copy; until the job has stored its outcome this is the default result.
    UpdateCheck::Result latest() const
    {
        const juce::ScopedLock sl (lock);
        return result;
    }

private:
    UpdateService() = default;

    class Job final : public juce::Thread
    {
    public:
        explicit Job (UpdateService& ownerToUse) : juce::Thread ("Nalvo update check"), owner (ownerToUse) {}

        void run() override
        {
            // The settings are loaded on this thread, so the caller of start doesn't wait for the
            // file.
            const auto settingsFile = UserSettings::getSettingsFile();
            const auto address = UserSettings::load (settingsFile).updateServiceAddress;
            const auto stop = [this] { return threadShouldExit() || cancellation.isCancelled(); };

            const auto outcome = UpdateCheck::fetchLatestVersion (
                address,
                [settingsFile, stop] { return ! stop() && UserSettings::load (settingsFile).checkForUpdatesOnStartup; },
                [this, stop] (const juce::String& document)
                { return requestJson (document, makeNetworkOpener (&cancellation), stop); });

            // A stopped run may have seen only part of an answer, so its outcome is discarded.
            if (! stop())
            {
                const juce::ScopedLock sl (owner.lock);
                owner.result = outcome;
            }
        }

        // The order matters: cancelling the stream ends a blocking network call, which the exit
        // flag alone can't do because it is only polled between steps. The wait has no time limit,
        // so the thread is finished when this returns.
        void cancelAndJoin()
        {
            cancellation.cancel();
            signalThreadShouldExit();
            waitForThreadToExit (-1);
        }

    private:
        UpdateService& owner;
        RequestCancellation cancellation;
    };

    // Guards only the instance pointer; the fields of the service have their own lock.
    static juce::CriticalSection& instanceLock()
    {
        // Never destroyed: the unload guard below still takes it while statics are torn down.
        static auto* l = new juce::CriticalSection();
        return *l;
    }

    static inline UpdateService* instance = nullptr;

    juce::CriticalSection lock;
    bool started = false;
    UpdateCheck::Result result;
    // Declared last and so destroyed first, while the lock and result its thread used still exist.
    std::unique_ptr<Job> job;
};

UpdateService* UpdateService::get (bool createIfMissing)
{
    const juce::ScopedLock sl (instanceLock());

    // The DeletedAtShutdown base registers the new object, so the framework owns it unless
    // deleteInstance comes first.
    if (instance == nullptr && createIfMissing)
        instance = new UpdateService();

    return instance;
}

// The pointer is copied and the lock released before the delete, since the destructor waits for
// the job and would otherwise block every caller of get meanwhile. Without a service this deletes
// null, which does nothing.
void UpdateService::deleteInstance()
{
    UpdateService* service = nullptr;

    {
        const juce::ScopedLock sl (instanceLock());
        service = instance;
    }

    delete service;
}

/** Joins a check that is still running if the module is unloaded without the framework's
    shutdown having deleted the service. */
struct UnloadGuard
{
    ~UnloadGuard() { UpdateService::deleteInstance(); }
} unloadGuard;
} // namespace

//==============================================================================
void RequestCancellation::cancel()
{
    // Held during the call on the stream as well, so detach, and with it the deletion of the
    // stream, waits until the cancel is done.
    const juce::ScopedLock sl (lock);
    cancelled = true;

    if (active != nullptr)
        active->cancel();
}

// Registers the one stream that cancel can reach. False means that cancel came first, and the
// caller must not connect.
bool RequestCancellation::attach (juce::WebInputStream& stream)
{
    const juce::ScopedLock sl (lock);

    if (cancelled)
        return false;

    active = &stream;
    return true;
}

void RequestCancellation::detach (juce::WebInputStream& stream)
{
    const juce::ScopedLock sl (lock);

    // A late detach leaves a newer stream registered.
    if (active == &stream)
        active = nullptr;
}

// The opener and the bodies it returns keep the raw pointer, so the cancellation must outlive
// them. With null the request can't be cancelled.
HttpOpener makeNetworkOpener (RequestCancellation* cancellation)
{
    return [cancellation] (const juce::URL& url)
    {
        HttpReply reply;
        auto stream = std::make_unique<juce::WebInputStream> (url, false);
        stream->withExtraHeaders ("Accept: application/json\r\nUser-Agent: NALVO\r\n")
            .withCustomRequestCommand ("GET")
            .withConnectionTimeout (UpdateCheck::requestTimeoutMs)
            .withNumRedirectsToFollow (0); // followed by requestJson, which checks every hop

        // Attached before connect so that a cancel can interrupt the connecting too. On refusal
        // the reply has no body, and the stream needs no detach as it was not registered.
        if (cancellation != nullptr && ! cancellation->attach (*stream))
            return reply;

        const bool connected = stream->connect (nullptr);
        // Status and headers are read before the stream moves into the body; after that the local
        // pointer is null.
        reply.statusCode = juce::jmax (0, stream->getStatusCode());
        reply.headers = stream->getResponseHeaders();

        // On success the body takes over the stream and the duty to detach it. On failure the
        // stream dies at the end of this function, so it is detached here.
        if (connected)
            reply.body = std::make_unique<NetworkBody> (std::move (stream), cancellation);
        else if (cancellation != nullptr)
            cancellation->detach (*stream);

        return reply;
    };
}

JsonResponse requestJson (const juce::String& address)
{
    return requestJson (address, makeNetworkOpener());
}

// Follows redirects itself so that each hop is checked for https and for a stop request. A refused
// address or a stop gives a default response; otherwise the status is that of the last hop, and
// the JSON is void if there was no readable body.
JsonResponse requestJson (const juce::String& address, const HttpOpener& open, const std::function<bool()>& shouldStop)
{
    JsonResponse response;

    if (! address.startsWith (httpsPrefix))
        return response;

    auto current = address;

    // Counts redirects already followed: with a limit of N, up to N + 1 requests are made.
    for (int redirects = 0;; ++redirects)
    {
        if (shouldStop && shouldStop())
            return {};

        auto reply = open (juce::URL (current));
        response.statusCode = reply.statusCode;

        if (isRedirectStatus (reply.statusCode))
        {
            const auto location = reply.headers.getValue ("Location", {}).trim();
            // The location has been copied, so the reply can go. This detaches and deletes the old
            // stream before the next one is opened.
            reply = {};

            if (redirects >= UpdateCheck::maxRedirects || location.isEmpty())
                return response;

            current = resolveLocation (current, location);

            // Checked after resolving, so a redirect to plain http ends the request whichever form
            // the header used.
            if (! current.startsWith (httpsPrefix))
                return {};

            continue;
        }

        // The body is read for error statuses too; judging the status is left to the caller.
        if (reply.body != nullptr)
            response.json = readJsonBody (*reply.body, shouldStop);

        return response;
    }
}

// Collects the body in chunks and parses it only when reading has ended. A stop, too much data,
// too much time or invalid UTF-8 gives a void value. The clock is optional and replaces the system
// counter.
juce::var readJsonBody (juce::InputStream& body, const std::function<bool()>& shouldStop,
                        const std::function<double()>& clockMs)
{
    const auto now = [&clockMs] { return clockMs ? clockMs() : juce::Time::getMillisecondCounterHiRes(); };
    const double began = now();

    juce::MemoryBlock data;
    char buffer[UpdateCheck::readChunkBytes];

    while (! body.isExhausted())
    {
        if (shouldStop && shouldStop())
            return {};

        const int bytesRead = body.read (buffer, (int) sizeof (buffer));

        // A failed read ends the loop like a normal end, so text cut short reaches the parser,
        // which returns a void value if it is incomplete.
        if (bytesRead <= 0)
            break;

        data.append (buffer, (size_t) bytesRead);

        // The time counts from the start of the body, so a server that sends a few bytes at a time
        // can't hold the thread indefinitely. The size is tested after appending: a body of
        // exactly the maximum passes, and the excess held is at most one chunk.
        if (data.getSize() > (size_t) UpdateCheck::maxBodyBytes || now() - began > UpdateCheck::requestTimeoutMs)
            return {};
    }

    const auto* text = static_cast<const char*> (data.getData());

    if (! juce::CharPointer_UTF8::isValidString (text, (int) data.getSize()))
        return {};

    return juce::JSON::parse (juce::String::fromUTF8 (text, (int) data.getSize()));
}

//==============================================================================
void UpdateCheck::start()
{
    if (auto* service = UpdateService::get (true))
        service->start();
}

UpdateCheck::Result UpdateCheck::latestResult()
{
    // Asking for the result does not create a service, so before start or after shutdown the
    // answer is an empty result.
    if (auto* service = UpdateService::get (false))
        return service->latest();

    return {};
}

juce::String UpdateCheck::documentAddress (const juce::String& serviceAddress)
{
    // Trimmed first, because a trailing space would hide the slashes from the loop.
    auto base = serviceAddress.trim();

    while (base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);

    return base + documentPath;
}

UpdateCheck::Result UpdateCheck::fetchLatestVersion (const juce::String& serviceAddress,
                                                     const std::function<bool()>& shouldCheck,
                                                     const JsonRequester& request)
{
    // Asked once, before any network access; a null callback means yes.
    if (shouldCheck && ! shouldCheck())
        return {};

    const auto document = documentAddress (serviceAddress);
    const auto response = request ? request (document) : requestJson (document);

    const auto& property = response.json.getProperty ("version", {});
    // A version given as a JSON number counts as empty text, which parseVersion rejects.
    const auto version = cleanVersionText (property.isString() ? property.toString() : juce::String());

    // A version in the body of an error answer is ignored, as is one that equals the current
    // version or can't be parsed.
    if (response.statusCode == 200 && isNewerVersion (version, currentVersion))
        return { true, version };

    return {};
}

// Turns "v1.2.3-45" into "1.2.3" and leaves "1.2.3-beta.2" as it is. Without this the 45 would be
// read as a pre-release and rank below 1.2.3. Only the part after the last dash is examined, so
// "1.2.3-rc-7" becomes "1.2.3-rc".
juce::String UpdateCheck::cleanVersionText (const juce::String& text)
{
    const auto cleaned = text.startsWithChar ('v') ? text.substring (1) : text;
    const int k = cleaned.lastIndexOfChar ('-');

    if (k >= 0)
    {
        const auto suffix = cleaned.substring (k + 1);

        // A numeric build suffix is dropped; one with a leading zero makes the text unusable.
        if (isAllDigits (suffix))
            return suffix.startsWithChar ('0') ? juce::String() : cleaned.substring (0, k);
    }

    return cleaned;
}

// Accepts "0" but not "01". Nine digits give at most 999999999, which fits an int, so callers can
// use getIntValue without overflow.
bool UpdateCheck::isNumericIdentifier (const juce::String& text)
{
    const int length = text.length();
    return length >= 1 && length <= 9 && isAllDigits (text) && (length == 1 || ! text.startsWithChar ('0'));
}

// Accepts three numbers with an optional leading "v", a pre-release after a dash and build text
// after a plus. The output is written only on success.
bool UpdateCheck::parseVersion (const juce::String& text, ParsedVersion& parsed)
{
    if (text.isEmpty() || text.length() > 128)
        return false;

    auto rest = text.startsWithChar ('v') ? text.substring (1) : text;
    // The build text is cut before the dash is looked for; otherwise the dash in "1.2.3+a-b" would
    // seem to start a pre-release. It has no part in the comparison.
    rest = rest.upToFirstOccurrenceOf ("+", false, false);

    // The first dash separates, so "1.2.3-rc-1" has the single pre-release identifier "rc-1".
    const int dash = rest.indexOfChar ('-');
    const auto core = splitAtDots (dash >= 0 ? rest.substring (0, dash) : rest);

    if (core.size() != 3)
        return false;

    for (const auto& identifier : core)
        if (! isNumericIdentifier (identifier))
            return false;

    juce::StringArray preRelease;

    if (dash >= 0)
    {
        const auto preReleaseText = rest.substring (dash + 1);

        if (preReleaseText.isEmpty())
            return false;

        preRelease = splitAtDots (preReleaseText);

        for (const auto& identifier : preRelease)
        {
            if (identifier.isEmpty()
                || ! identifier.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-"))
                return false;

            // "rc.1" passes and "rc.01" fails, so two different numeric identifiers always differ
            // in value too.
            if (isAllDigits (identifier) && ! isNumericIdentifier (identifier))
                return false;
        }
    }

    parsed.core = core;
    parsed.preRelease = preRelease;
    return true;
}

// True only if the candidate is strictly newer. If either text can't be parsed the answer is
// false, so a malformed version leads to no notice.
bool UpdateCheck::isNewerVersion (const juce::String& candidate, const juce::String& reference)
{
    ParsedVersion a, b;

    if (! parseVersion (candidate, a) || ! parseVersion (reference, b))
        return false;

    for (int i = 0; i < 3; ++i)
    {
        // Compared as numbers: 1.10.0 is newer than 1.9.0, though as text it would sort lower.
        const int x = a.core[i].getIntValue(); // at most 9 digits: fits
        const int y = b.core[i].getIntValue();

        if (x != y)
            return x > y;
    }

    // With equal numbers a release outranks its pre-releases: 1.2.0 is newer than 1.2.0-rc, not
    // the reverse. Two plain releases are equal, so the answer is false.
    if (a.preRelease.isEmpty() || b.preRelease.isEmpty())
        return a.preRelease.isEmpty() && ! b.preRelease.isEmpty();

    const int shared = juce::jmin (a.preRelease.size(), b.preRelease.size());

    for (int i = 0; i < shared; ++i)
    {
        const auto& x = a.preRelease[i];
        const auto& y = b.preRelease[i];

        if (x == y)
            continue;

        const bool xNumeric = isAllDigits (x);
        const bool yNumeric = isAllDigits (y);

        // "rc.10" is newer than "rc.9" because 10 > 9.
        if (xNumeric && yNumeric)
            return x.getIntValue() > y.getIntValue();

        if (xNumeric != yNumeric)
            return yNumeric; // digits-only identifiers rank below the others

        // Compares by character code, so upper case sorts before lower case.
        return x.compare (y) > 0;
    }

    // If all shared identifiers match, the longer list wins: "rc.1.1" is newer than "rc.1". Equal
    // lists give false.
    return a.preRelease.size() > b.preRelease.size();
}

juce::String UpdateCheck::noticeMessage (const juce::String& latestVersion)
{
    return "to download the latest version: " + latestVersion + "\n(current version: " + currentVersion + ")";
}

// Returns the open dialog, or null if no notice is due.
NalvoModalDialog* UpdateCheck::showUpdateIfNeeded (juce::Component& editor, const Result& result,
                                                   bool checkForUpdatesOnStartup, bool& noticeOpen,
                                                   const juce::String& productPageAddress,
                                                   std::function<void()> onNoticeClosed,
                                                   std::function<void (bool)> onCheckForUpdatesChanged)
{
    // The exchange must stay last: it runs only if a notice is really due. Placed earlier, a call
    // made before the result arrived would use up the one notice that all editors in the process
    // share.
    if (! checkForUpdatesOnStartup || ! result.updateAvailable || result.latestVersion.isEmpty()
        || noticeShown.exchange (true))
        return nullptr;

    // Only set here; the caller learns through onNoticeClosed when the notice is gone.
    noticeOpen = true;

    auto* dialog = NalvoModalDialog::showAsync (editor, "Update available!", noticeMessage (result.latestVersion), { "OK" },
                                                [onNoticeClosed = std::move (onNoticeClosed)] (int)
                                                {
                                                    if (onNoticeClosed)
                                                        onNoticeClosed();
                                                },
                                                false, 0);

    // Without a product page there is nothing to link to.
    if (productPageAddress.isNotEmpty())
        dialog->setLink (productPageAddress, "Visit " + productPageAddress);

    // The setting is known to be true here, since the first test returned otherwise.
    dialog->setCheckbox ("Check for updates on startup", checkForUpdatesOnStartup, std::move (onCheckForUpdatesChanged));
    return dialog;
}
} // namespace nalvo
