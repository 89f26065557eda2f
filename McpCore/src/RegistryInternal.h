// Library-private parts of the registry: its entries as one snapshot, a tool as the registry
// keeps it, and the checks that turn content the host built into what is sent. Included only
// by McpCore's own sources.

#pragma once

#include "SchemaInternal.h"
#include "UriTemplate.h"

#include <atomic>
#include <map>
#include <memory>

namespace varnock::mcp::detail
{

/** A tool as the registry keeps it: the operation, with its tools/list entry and its schemas
    as validation walks them, all made once when the tool is added, and whether it has been
    taken out of the registry since. */
struct RegisteredTool
{
    explicit RegisteredTool (Operation operationIn);

    /** Throws Error -32602 "Unknown tool: " + name once the tool has been retired: a call
        that found it before it was removed or replaced passes this just before it begins. */
    void checkStillOffered() const;

    /** From now on checkStillOffered throws. */
    void retire() const;

    const Operation operation;
    const juce::var descriptor;
    const PreparedSchema input, output;

private:
    mutable std::atomic<bool> retired { false };
};

/** A resource template with the form its URI matching uses: an RFC 6570 template for a
    contentsReader, nothing for today's prefix-and-one-variable form. */
struct RegisteredTemplate
{
    ResourceTemplate resourceTemplate;
    std::optional<UriTemplate> pattern;
};

/** Everything the registry holds at one moment. Changes copy it, change the copy and swap it
    in, so readers keep the snapshot they took for as long as they use it. */
struct RegistryEntries
{
    std::map<juce::String, std::shared_ptr<const RegisteredTool>> tools;
    std::map<juce::String, std::shared_ptr<const Resource>> resources;
    std::map<juce::String, std::shared_ptr<const RegisteredTemplate>> templates;
    std::map<juce::String, std::shared_ptr<const Prompt>> prompts;
};

/** The MIME type of what a JSON reader gives. */
inline constexpr const char* jsonMimeType = "application/json";

/** Sets the member only when it has something to say (not void, not empty text): MCP leaves
    optional members out rather than sending them empty. */
void setWhenGiven (juce::var& holder, const juce::Identifier& member, const juce::var& value);

/** The block as it is sent, or Error -32603 "Invalid content block: " and what is wrong. */
const juce::var& checkedBlock (const Content& content);

/** One item of a read's contents as it is sent, {uri, mimeType, text | blob, _meta}: the
    item's own URI or else the one read, its MIME type or else the resource's. Throws Error
    -32603 "Invalid resource contents: " and what is wrong. */
juce::var contentsItem (const ResourceContents& contents, const juce::String& readUri, const juce::String& mimeType);

/** Throws Error -32603 with the message when the text and base64 of these blocks or items
    would not fit one answer of the 1 MiB the bridge accepts. */
void checkAnswerFits (const juce::Array<juce::var>& sent, const char* message);

/** The icons of an entry as they are listed. */
juce::var iconsOf (const juce::Array<Icon>& icons);

} // namespace varnock::mcp::detail
