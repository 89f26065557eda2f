// Questions a call puts to its client while it runs (elicitation, sampling, roots): the
// requests as MCP spells them, the capability each needs, and Context::ask, which checks what
// the client declared before the protocol's way of asking in the request's mode takes over.

#include "JsonInternal.h"

namespace varnock::mcp
{

ClientRequest ClientRequest::elicitation (const juce::String& key, const juce::String& message, const juce::var& requestedSchema)
{
    return { key, "elicitation/create", object ({ { "message"_member, message }, { "requestedSchema"_member, requestedSchema } }) };
}

ClientRequest ClientRequest::elicitationUrl (const juce::String& key, const juce::String& message, const juce::String& url,
                                             const juce::String& elicitationId)
{
    return { key, "elicitation/create", object ({ { "mode"_member, "url" }, { "message"_member, message }, { "url"_member, url },
                                                  { "elicitationId"_member, elicitationId } }) };
}

ClientRequest ClientRequest::sampling (const juce::String& key, const juce::var& params)
{
    return { key, "sampling/createMessage", params };
}

ClientRequest ClientRequest::roots (const juce::String& key)
{
    return { key, "roots/list", object ({}) };
}

juce::String ClientRequest::capability() const
{
    if (method == "elicitation/create")       return "elicitation";
    if (method == "sampling/createMessage")   return "sampling";
    if (method == "roots/list")               return "roots";
    return {};
}

juce::var ClientRequest::requiredCapabilities() const
{
    const auto needsUrlMode = method == "elicitation/create" && params["mode"_member] == "url";
    return object ({ { capability(), needsUrlMode ? object ({ { "url"_member, object ({}) } }) : object ({}) } });
}

namespace
{
    /** True when what the client declared holds every member of what is needed, at every level. */
    bool declares (const juce::var& declared, const juce::var& needed)
    {
        auto* declaredMembers = declared.getDynamicObject();

        if (declaredMembers == nullptr)
            return false;

        for (const auto& member : needed.getDynamicObject()->getProperties())
            if (! declaredMembers->hasProperty (member.name) || ! declares (declaredMembers->getProperty (member.name), member.value))
                return false;

        return true;
    }
}

//==============================================================================
bool Context::clientSupports (const juce::String& capability) const
{
    return capability.isNotEmpty() && clientCapabilities.getDynamicObject() != nullptr
        && clientCapabilities.getDynamicObject()->hasProperty (capability);
}

std::map<juce::String, juce::var> Context::ask (const std::vector<ClientRequest>& requests) const
{
    juce::StringArray keys;

    for (const auto& request : requests)
    {
        if (! keys.addIfNotAlreadyThere (request.key))
            throw Error (codes::internalError, "A client request key is given twice: " + request.key, {});

        if (request.capability().isEmpty())
            throw Error (codes::internalError, "Unknown client request: " + request.method, {});

        if (request.key.isEmpty())
            throw Error (codes::internalError, "A client request needs a key", {});

        if (! declares (clientCapabilities, request.requiredCapabilities()))
            throw Error (codes::missingClientCapability, "Missing required client capability",
                         object ({ { "requiredCapabilities", request.requiredCapabilities() } }));
    }

    if (askClient == nullptr)
        throw Error (codes::internalError, "The client cannot be asked from here", {});

    check();
    return askClient (requests);
}

juce::var Context::ask (const ClientRequest& request) const
{
    return ask (std::vector<ClientRequest> { request }).at (request.key);
}

} // namespace varnock::mcp
