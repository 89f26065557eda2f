#include "HttpExchange.h"

namespace varnock::mcp
{
HttpExchange::HttpExchange (const ServerSettings& settingsIn, const Protocol& protocolIn, BodyBudget& budgetIn, double now)
    : settings (settingsIn), protocol (protocolIn), budget (budgetIn), deadline (now + settingsIn.readTimeoutMs)
{
}

HttpExchange::~HttpExchange()
{
    releaseBody();
}

//==============================================================================
size_t HttpExchange::room() const
{
    if (hungUp || mustClose)
        return 0;

    // While lingering, what the peer still sends is read only to be dropped, up to a bound.
    if (isLingering)
        return dropped < http::requestBytes ? http::requestBytes - dropped : 0;

    if (waitsForBudget())
        return 0;

    // A head's worth until the head has been read, then exactly the rest of the request.
    const auto limit = current == Phase::readingBody ? head.length + head.bodyBytes : lookAheadBytes;
    return received.size() < limit ? limit - received.size() : 0;
}

void HttpExchange::receive (const char* bytes, size_t count)
{
    if (isLingering)
        dropped += count;
    else
        received.append (bytes, count);
}

void HttpExchange::peerClosed()
{
    hungUp = true;
}

std::optional<ArrivedRequest> HttpExchange::next (double now)
{
    // Nobody would read the answer of a request that comes after the hang-up.
    if (hungUp || mustClose)
        return std::nullopt;

    if (current == Phase::awaiting)
    {
        // A client that sends requests and reads no answers is served no more until it reads.
        if (received.empty() || unsent.size() >= (size_t) settings.maxUnsentAnswerBytes)
            return std::nullopt;

        current = Phase::readingHead;
        deadline = now + settings.readTimeoutMs;
        headSearched = 0;
    }

    if (current == Phase::readingHead)
        readHead (now);

    return current == Phase::readingBody ? readBody (now) : std::nullopt;
}

void HttpExchange::readHead (double now)
{
    auto reading = http::readHead (received, headSearched);

    if (reading.outcome == http::HeadReading::Outcome::incomplete)
    {
        headSearched = reading.searched;
        return;
    }

    if (reading.outcome == http::HeadReading::Outcome::refused)
        return refuse (reading.status, now);

    // Who the client is and whether it may come in is known from the head: a refused
    // request's body is never read, let alone parsed.
    auto admitted = protocol.admitHead (reading.request);

    if (const auto* refusal = std::get_if<HttpResponse> (&admitted))
        return refuseWith (refusal->status, http::jsonText (refusal->body), now);

    admission.emplace (std::get<AdmittedHead> (std::move (admitted)));
    head = std::move (reading);
    continueSent = false;
    bodyCounted = false;
    current = Phase::readingBody;
}

/** A large body is read only once its credential's budget holds it, whole: bodies read in
    part could hold the whole budget with none of them able to end. */
bool HttpExchange::countBody()
{
    if (head.bodyBytes <= BodyBudget::uncountedBytes)
        return bodyCounted = true;

    if (! budget.take (admission->grant().digest, head.bodyBytes))
        return false;

    countedBytes = head.bodyBytes;

    // Grown piece by piece, the buffer would double past a large body, to twice its size.
    received.reserve (head.length + head.bodyBytes);
    return bodyCounted = true;
}

std::optional<ArrivedRequest> HttpExchange::readBody (double now)
{
    if (! bodyCounted && ! countBody())
        return std::nullopt;

    const auto requestEnd = head.length + head.bodyBytes;

    if (received.size() < requestEnd)
    {
        // curl and others hold back a larger body until the server says it wants it.
        if (head.expectsContinue && ! continueSent)
        {
            continueSent = true;
            send (http::continueAnswer(), now);
        }

        return std::nullopt;
    }

    auto body = http::utf8Text (received.data() + head.length, head.bodyBytes);

    if (! body)
    {
        refuse (400, now);
        return std::nullopt;
    }

    ArrivedRequest arrived { head.request, std::move (*admission), countedBytes };
    arrived.request.body = std::move (*body);
    admission.reset();
    countedBytes = 0;

    // A new buffer, not an erase: the connection must not keep a large body's capacity while
    // idle. Nor an assignment, which copies a short rest into the old buffer and keeps it.
    std::string (received, requestEnd).swap (received);
    current = Phase::running;
    streamHeadSent = false;
    return arrived;
}

//==============================================================================
/** A body that will not arrive gives back what it held of the budget. */
void HttpExchange::releaseBody()
{
    if (countedBytes != 0)
        budget.give (admission->grant().digest, countedBytes);

    countedBytes = 0;
}

void HttpExchange::refuse (int status, double now)
{
    refuseWith (status, {}, now);
}

void HttpExchange::refuseWith (int status, const std::string& body, double now)
{
    releaseBody();
    head.allowsAnother = false;
    lingerAfterWrite = true;
    finishPlain (status, body, {}, now);
}

bool HttpExchange::switchIsDue (double arrived, double now) const
{
    return current == Phase::running && ! streamHeadSent && now - arrived >= settings.switchToStreamMs;
}

void HttpExchange::switchToStream (double now)
{
    streamHeadSent = true;
    nextKeepAlive = now + settings.keepAliveMs;
    send (http::streamHead(), now);
}

void HttpExchange::answer (const HttpResponse& response, const std::string& bodyText, double now)
{
    if (! streamHeadSent)
        return finishPlain (response.status, bodyText, response.sessionId, now);

    // The status line went out as 200 with the stream head; the answer is its last event.
    finishStream (bodyText.empty() ? std::string() : http::event (bodyText), now);
}

void HttpExchange::finishStream (const std::string& events, double now)
{
    current = Phase::closing;
    send (events, now);
}

void HttpExchange::resumeStream (const std::string& missed, double now)
{
    current = Phase::streaming;
    streamHeadSent = true;
    nextKeepAlive = now + settings.keepAliveMs;
    send (http::streamHead() + missed, now);
}

void HttpExchange::openStream (std::shared_ptr<const EventStream> opened, double now)
{
    auto opening = streamHeadSent ? std::string() : http::streamHead();
    const auto first = opened->opening();

    if (! first.isVoid())
        opening += http::event (http::jsonText (first));

    current = Phase::streaming;
    streamHeadSent = true;
    openedStream = std::move (opened);
    nextKeepAlive = now + settings.keepAliveMs;
    send (opening, now);
}

void HttpExchange::sendEvents (const std::string& events, double now)
{
    send (events, now);
}

void HttpExchange::sendNotices (const std::string& events, bool holdRequest, double now)
{
    if (holdRequest || unsent.size() + events.size() <= (size_t) settings.maxUnsentStreamBytes)
        send (events, now);
}

void HttpExchange::stop()
{
    serverStopping = true;
}

void HttpExchange::finishPlain (int status, const std::string& body, const juce::String& sessionId, double now)
{
    const auto keepOpen = head.allowsAnother && ! serverStopping;
    current = keepOpen ? Phase::awaiting : Phase::closing;
    deadline = now + settings.idleTimeoutMs;
    send (http::plainAnswer (status, body, sessionId, keepOpen), now);
}

void HttpExchange::send (const std::string& bytes, double now)
{
    if (unsent.empty())
        lastProgress = now;

    unsent += bytes;

    // A stream whose client reads nothing must not grow without end.
    if (current == Phase::streaming && unsent.size() > (size_t) settings.maxUnsentStreamBytes)
        mustClose = true;
}

//==============================================================================
void HttpExchange::tick (double now)
{
    if (! unsent.empty() && now - lastProgress > writeStallMs)
    {
        mustClose = true;
        return;
    }

    switch (current)
    {
        case Phase::awaiting:
            // An idle connection is not a request gone slow: it ends without an answer, for a
            // 408 could cross a request that the client is sending at that moment. One whose
            // next request waits for its answers to be read is left to the write stall.
            if (now > deadline && received.empty())
                mustClose = true;
            break;

        case Phase::readingHead:
        case Phase::readingBody:
            if (now > deadline)
                refuse (408, now);
            break;

        case Phase::running:
        case Phase::streaming:
            if (streamHeadSent && now >= nextKeepAlive)
                keepAlive (now);
            break;

        case Phase::closing:
            if (isLingering && now > deadline)
                mustClose = true;
            break;
    }
}

/** A stream, switched call or open stream, idle since its last event gets a comment line; an
    open stream that no longer stands (its credential or session gone) is closed instead. */
void HttpExchange::keepAlive (double now)
{
    if (openedStream != nullptr && ! openedStream->stands())
    {
        mustClose = true;
        return;
    }

    nextKeepAlive = now + settings.keepAliveMs;
    send (http::keepAlive(), now);
}

//==============================================================================
void HttpExchange::sent (size_t count, double now)
{
    unsent.erase (0, count);

    // A stream that once had a backlog lives on: it must not keep the backlog's room.
    if (unsent.empty() && unsent.capacity() > lookAheadBytes)
        std::string().swap (unsent);

    if (count > 0)
        lastProgress = now;
}

HttpExchange::Ending HttpExchange::ending() const
{
    // A client that goes away takes its call and its stream with it: nobody could read them.
    if (mustClose || (hungUp && (current != Phase::closing || isLingering)) || (isLingering && room() == 0))
        return Ending::close;

    if (current != Phase::closing || ! unsent.empty() || isLingering)
        return Ending::none;

    // A peer that closed after its last request has left only the end of the stream, which
    // resets nothing; one that sent more is given time to read the answer first.
    return ! lingerAfterWrite && received.empty() ? Ending::close : Ending::shutdownAndLinger;
}

void HttpExchange::lingering (double now)
{
    isLingering = true;
    std::string().swap (received);
    deadline = now + lingerMs;
}

int HttpExchange::roomRank() const
{
    if (current == Phase::closing && (lingerAfterWrite || isLingering))
        return 1;

    return current == Phase::awaiting || current == Phase::readingHead ? 2 : 0;
}
}
