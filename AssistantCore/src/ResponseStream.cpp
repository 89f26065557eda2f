// Reads the hosted model service's streamed response: server-sent-event framing over chunks
// split anywhere, then one JSON event at a time (text deltas, completed items, the completed
// response, failures).

#include <AssistantCore.h>

#include "JsonMember.h"

#include <string_view>

namespace varnock::assistant
{

using mcp::Error;
using detail::textOf;

namespace
{
    constexpr uint64_t streamLimitBytes = 4 * 1024 * 1024;
    constexpr size_t eventLimitBytes = 1024 * 1024;
    constexpr int highestOutputIndex = 127;
    constexpr int errorDetailCharacters = 1000;

    // Named once: making an Identifier from text looks it up in JUCE's shared pool under a lock,
    // which would cost more than the rest of a small delta event.
    const juce::Identifier typeName ("type"), deltaName ("delta");

    const juce::StringArray retryableServiceCodes { "server_error", "internal_error", "rate_limit_exceeded", "overloaded", "service_unavailable" };

    bool isObject (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr;
    }

    //==============================================================================
    /** The object that describes a failure: the response's error, else the event's, else the
        event itself. */
    juce::var errorObjectOf (const juce::var& event)
    {
        const auto responseError = event["response"]["error"];

        if (isObject (responseError))
            return responseError;

        const auto eventError = event["error"];
        return isObject (eventError) ? eventError : event;
    }

    juce::String detailOf (const juce::String& serviceMessage)
    {
        return serviceMessage.replaceCharacters ("\r\n", "  ").trim().substring (0, errorDetailCharacters);
    }

    Error serviceFailure (const juce::var& event)
    {
        const auto failure = errorObjectOf (event);
        const auto code = textOf (failure["code"]);
        const auto detail = detailOf (textOf (failure["message"]));

        auto text = usageError (code);

        // The plan-sharing sentences say all there is; the service's own words would only repeat them.
        if (detail.isNotEmpty() && ! code.startsWith ("subscription_sharing_"))
            text << " " << detail;

        const auto retryable = code.isEmpty() || retryableServiceCodes.contains (code);
        return Error (mcp::codes::assistantFailure, text, mcp::object ({ { "errorCode", code }, { "retryable", retryable } }));
    }

    Error retryableFailure (const juce::String& message)
    {
        return Error (mcp::codes::assistantFailure, message, mcp::object ({ { "retryable", true } }));
    }

    //==============================================================================
    bool isOutputIndex (const juce::var& index)
    {
        return index.isInt() && (int) index >= 0 && (int) index <= highestOutputIndex;
    }

    bool hasText (const juce::var& value)
    {
        return value.toString().isNotEmpty();
    }

    /** The output elements with their compact text, written once each for the merge. */
    struct WrittenOutput
    {
        juce::Array<juce::var>& elements;
        juce::StringArray texts;
    };

    /** An item completed during the stream is already in the output when an element has its
        id or call id, or is the same value written out. */
    bool isPresent (const juce::var& item, const juce::String& itemText, const WrittenOutput& output)
    {
        const auto id = item["id"];
        const auto callId = item["call_id"];

        for (int i = 0; i < output.elements.size(); ++i)
        {
            const auto& element = output.elements.getReference (i);

            if ((hasText (id) && id == element["id"])
                || (hasText (callId) && callId == element["call_id"])
                || itemText == output.texts[i])
                return true;
        }

        return false;
    }

    /** Appends, in index order, each item that the completed response's output lacks. */
    void mergeItems (juce::Array<juce::var>& elements, const std::map<int, juce::var>& items)
    {
        WrittenOutput output { elements, {} };

        for (const auto& element : elements)
            output.texts.add (mcp::toCompactJson (element));

        for (const auto& entry : items)
        {
            const auto itemText = mcp::toCompactJson (entry.second);

            if (! isPresent (entry.second, itemText, output))
            {
                elements.add (entry.second);
                output.texts.add (itemText);
            }
        }
    }

    /** A deep copy of the completed response's output with the missing items appended. */
    juce::var completedOutput (const juce::var& event, const std::map<int, juce::var>& items)
    {
        const auto responseOutput = event["response"]["output"];

        if (! responseOutput.isArray())
            throw Error (mcp::codes::assistantFailure, "Invalid completed response", {});

        auto output = responseOutput.clone();
        mergeItems (*output.getArray(), items);
        return output;
    }

    void deliverOutputText (const juce::Array<juce::var>& output, const std::function<void (const juce::String&)>& onText)
    {
        for (const auto& element : output)
        {
            if (element["type"].toString() != "message")
                continue;

            if (const auto* content = element["content"].getArray())
                for (const auto& part : *content)
                    if (part["type"].toString() == "output_text")
                        onText (textOf (part["text"]));
        }
    }

    void keepCompletedItem (std::map<int, juce::var>& items, const juce::var& event)
    {
        const auto item = event["item"];
        const auto index = event["output_index"];

        if (! isObject (item) || ! isOutputIndex (index))
            throw Error (mcp::codes::assistantFailure, "Invalid completed response item", {});

        items[(int) index] = item.clone();
    }

    /** The event data as text, refused like any text that is not JSON when it is not
        well-formed UTF-8: JUCE strings read past the end of malformed bytes. */
    juce::String eventText (const std::string& data)
    {
        if (! mcp::detail::isWellFormedUtf8 (data))
            throw Error (mcp::codes::parseError, "Parse error", {});

        return juce::String::fromUTF8 (data.data(), (int) data.size());
    }
}

//==============================================================================
void ResponseStream::push (const void* data, size_t size, const std::function<void (const juce::String&)>& onText)
{
    received += size;

    if (received > streamLimitBytes)
        throw Error (mcp::codes::assistantFailure, "Response exceeds the assistant stream limit", {});

    lineBuffer.append (static_cast<const char*> (data), size);

    // Lines are taken from the front by moving `consumed`; the buffer is cut once at the end,
    // so a chunk of many short lines costs one move of its remainder.
    // Earlier bytes hold no line feed, so only the new ones are searched for the first.
    size_t consumed = 0;

    for (auto lineFeed = lineBuffer.find ('\n', lineBuffer.size() - size); lineFeed != std::string::npos; lineFeed = lineBuffer.find ('\n', consumed))
    {
        auto line = std::string_view (lineBuffer).substr (consumed, lineFeed - consumed);
        consumed = lineFeed + 1;

        if (! line.empty() && line.back() == '\r')
            line.remove_suffix (1);

        if (line.empty())
        {
            event (onText);
        }
        else if (line.substr (0, 5) == "data:")
        {
            if (! eventData.empty())
                eventData += '\n';

            line.remove_prefix (5);

            if (! line.empty() && line.front() == ' ')
                line.remove_prefix (1);

            eventData.append (line);
        }

        if (eventData.size() + (lineBuffer.size() - consumed) > eventLimitBytes)
            throw Error (mcp::codes::assistantFailure, "Response event exceeds payload limit", {});
    }

    lineBuffer.erase (0, consumed);
}

void ResponseStream::event (const std::function<void (const juce::String&)>& onText)
{
    if (eventData.empty())
        return;

    const auto text = eventText (eventData);
    eventData.clear();

    if (text == "[DONE]")
        return;

    const auto parsed = mcp::detail::parseWellFormedBounded (text);
    const auto type = parsed[typeName].toString();

    if (observer)
        observer (parsed);

    if (completed)
        throw Error (mcp::codes::assistantFailure, "Unexpected event after response completion", {});

    if (type == "response.output_text.delta")
    {
        streamedText = true;
        onText (textOf (parsed[deltaName]));
    }
    else if (type == "response.output_item.done")
    {
        keepCompletedItem (items, parsed);
    }
    else if (type == "response.completed")
    {
        output = completedOutput (parsed, items);
        completed = true;

        if (! streamedText)
            deliverOutputText (*output.getArray(), onText);
    }
    else if (type == "response.failed" || type == "error")
    {
        throw serviceFailure (parsed);
    }
    else if (type == "response.incomplete")
    {
        throw retryableFailure ("ChatGPT response is incomplete. Review activity before retrying.");
    }
}

void ResponseStream::finish() const
{
    if (! completed)
        throw retryableFailure ("ChatGPT stream interrupted before completion. Review activity before retrying.");
}

} // namespace varnock::assistant
