// Event streams: opening a listen stream, what the host asks while a stream is open, and the
// messages it sends on one.
// Receives subscriptions/listen requests from the method layer.

#include "ProtocolInternal.h"
#include "Tasks.h"

namespace varnock::mcp
{

namespace
{
    constexpr int listenLimit = 32;

    /** The resourceSubscriptions of a listen request: absent (void), or an array of at most
        32 URIs, each a string naming a resource the grant may read now. */
    void checkListenUris (const juce::var& uris, const Registry& registry, Context& context)
    {
        if (uris.isVoid())
            return;

        if (! uris.isArray() || uris.size() > listenLimit)
            throw Error (codes::invalidParams, "Invalid resource subscriptions", {});

        for (const auto& uri : *uris.getArray())
        {
            if (! uri.isString())
                throw Error (codes::invalidParams, "Invalid resource URI", {});

            registry.read (uri.toString(), context);
        }
    }

    juce::var streamFilter (const juce::var& uris)
    {
        return object ({ { "resourceSubscriptions"_member, uris } });
    }

    /** Each list a client may be told has changed: its bit, the notification's method and the
        flag of a listen request that asks for it. */
    struct ListNotice
    {
        Registry::List list;
        const char* method;
        const char* listenFlag;
    };

    constexpr ListNotice listNotices[] = {
        { Registry::toolList,     "notifications/tools/list_changed",     "toolsListChanged" },
        { Registry::resourceList, "notifications/resources/list_changed", "resourcesListChanged" },
        { Registry::promptList,   "notifications/prompts/list_changed",   "promptsListChanged" },
    };

    /** The filter of a listen stream: its resources, and the list flags it set to true. */
    juce::var listenFilter (const juce::var& notifications, const juce::var& uris)
    {
        auto filter = streamFilter (uris.isVoid() ? array ({}) : uris.clone());

        for (const auto& notice : listNotices)
            if (notifications[notice.listenFlag].isBool() && (bool) notifications[notice.listenFlag])
                filter.getDynamicObject()->setProperty (notice.listenFlag, true);

        return filter;
    }

    /** A message on a listen stream names the listen request it belongs to. */
    juce::var streamNotification (const juce::String& method, juce::var params, const HttpResponse& stream)
    {
        if (stream.listen)
            params.getDynamicObject()->setProperty ("_meta"_member, object ({ { juce::String (mcpMetaPrefix) + "/subscriptionId",
                                                                         stream.requestId } }));

        return detail::notification (method, std::move (params));
    }
}

//==============================================================================
juce::var detail::sessionFilter (const juce::StringArray& subscriptions)
{
    juce::Array<juce::var> uris;

    for (const auto& uri : subscriptions)
        uris.add (uri);

    return streamFilter (std::move (uris));
}

//==============================================================================
void Protocol::openListenStream (detail::Exchange& exchange) const
{
    const auto& notifications = exchange.params["notifications"_member];

    if (notifications.getDynamicObject() == nullptr)
        throw Error (codes::invalidParams, "Missing notification filters", {});

    const auto& uris = notifications["resourceSubscriptions"_member];
    checkListenUris (uris, registry, exchange.context);

    auto& response = exchange.response;
    response.filters = listenFilter (notifications, uris);

    if (registry.offersTasks() && ! notifications["taskIds"_member].isVoid())
        response.filters.getDynamicObject()->setProperty ("taskIds"_member, listenedTasks (exchange, notifications["taskIds"_member]));

    response.stream = true;
    response.listen = true;
    response.requestId = exchange.responseId;
}

/** The tasks of a listen request's taskIds that are its credential's: at most 32 strings, from
    a client that declares the tasks extension. */
juce::var Protocol::listenedTasks (const detail::Exchange& exchange, const juce::var& taskIds) const
{
    if (! takesTasks (exchange))
        throw detail::missingTasksExtension();

    if (! taskIds.isArray() || taskIds.size() > listenLimit)
        throw Error (codes::invalidParams, "Invalid task ids", {});

    juce::Array<juce::var> held;

    for (const auto& taskId : *taskIds.getArray())
    {
        if (! taskId.isString())
            throw Error (codes::invalidParams, "Invalid task ids", {});

        if (tasks->holds (taskId.toString(), exchange.context.grant.digest))
            held.addIfNotAlreadyThere (taskId);
    }

    return held;
}

/** A stateless stream stands on its credential alone; a session stream also needs its
    session, still this credential's and still initialized. */
Grant Protocol::streamGrant (const HttpRequest& request) const
{
    auto grant = permissions.authenticate (detail::bearerToken (request.authorization));

    if (request.protocolVersion == detail::statelessVersion)
        return grant;

    if (! sessionStands (request.sessionId, grant.digest))
        throw Error (codes::authenticationRequired, "Session expired", {});

    return grant;
}

bool Protocol::sessionStands (const juce::String& sessionId, const juce::String& digest) const
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto found = sessions.find (sessionId);
    return found != sessions.end() && found->second.digest == digest && found->second.initialized;
}

juce::var Protocol::streamFilters (const HttpRequest& request) const
{
    return sessionFilters (request.sessionId);
}

juce::var Protocol::sessionFilters (const juce::String& sessionId) const
{
    juce::StringArray subscriptions;

    {
        const std::lock_guard<std::mutex> guard (lock);
        const auto found = sessions.find (sessionId);

        if (found != sessions.end())
            subscriptions = found->second.subscriptions;
    }

    return detail::sessionFilter (subscriptions);
}

void Protocol::attachEventStream (const detail::Exchange& exchange) const
{
    auto& response = exchange.response;

    if (response.stream)
        response.eventStream = std::make_shared<const EventStream> (*this, response, exchange.context.grant.digest,
                                                                    exchange.stateless ? juce::String() : exchange.request.sessionId);
}

//==============================================================================
EventStream::EventStream (const Protocol& protocolIn, HttpResponse openedIn, juce::String credentialIn, juce::String sessionIdIn)
    : protocol (protocolIn), opened (std::move (openedIn)), digest (std::move (credentialIn)), sessionId (std::move (sessionIdIn))
{
}

bool EventStream::stands() const
{
    if (! protocol.permissions.accepts (digest))
        return false;

    return opened.listen || protocol.sessionStands (sessionId, digest);
}

juce::var EventStream::opening() const
{
    return opened.listen ? Protocol::listenAcknowledged (opened) : juce::var();
}

juce::Array<juce::var> EventStream::updates (const juce::StringArray& changed) const
{
    // A listen stream keeps the filters it was opened with; a session's may change meanwhile.
    const auto filters = opened.listen ? opened.filters : protocol.sessionFilters (sessionId);
    const auto* watched = filters["resourceSubscriptions"_member].getArray();
    juce::Array<juce::var> messages;

    for (const auto& uri : changed)
        if (watched != nullptr && watched->contains (uri))
            messages.add (Protocol::resourceUpdated (uri, opened));

    return messages;
}

juce::Array<juce::var> EventStream::listChanges (unsigned lists) const
{
    juce::Array<juce::var> messages;

    for (const auto& notice : listNotices)
        if ((lists & notice.list) != 0 && (! opened.listen || opened.filters.hasProperty (notice.listenFlag)))
            messages.add (streamNotification (notice.method, object ({}), opened));

    return messages;
}

//==============================================================================
juce::var Protocol::resourceUpdated (const juce::String& uri, const HttpResponse& stream)
{
    return streamNotification ("notifications/resources/updated", object ({ { "uri"_member, uri } }), stream);
}

juce::var Protocol::listenAcknowledged (const HttpResponse& stream)
{
    auto params = object ({});

    if (stream.filters.hasProperty ("taskIds"_member))
        params.getDynamicObject()->setProperty ("notifications"_member, object ({ { "taskIds"_member, stream.filters["taskIds"_member] } }));

    return streamNotification ("notifications/subscriptions/acknowledged", std::move (params), stream);
}

void Protocol::setTaskListener (std::function<void (const juce::String& taskId)> listener)
{
    tasks->listener = std::move (listener);
}

juce::Array<juce::var> EventStream::taskStatuses (const juce::StringArray& changedTasks) const
{
    const auto* listened = opened.filters["taskIds"_member].getArray();
    juce::Array<juce::var> messages;

    for (const auto& taskId : changedTasks)
        if (listened != nullptr && listened->contains (taskId))
            if (auto task = protocol.tasks->find (taskId, digest); ! task.isVoid())
                messages.add (streamNotification ("notifications/tasks", std::move (task), opened));

    return messages;
}

} // namespace varnock::mcp
