// Content blocks, resource contents and tool results: what the host builds with the
// factories, and the checks that turn it into what is sent, so that a block built wrongly is
// an error that names the fault rather than an answer that a client cannot read.

#include "JsonInternal.h"
#include "RegistryInternal.h"

namespace varnock::mcp
{

using detail::setWhenGiven;

namespace
{
    [[noreturn]] void refuseBlock (const juce::String& problem)
    {
        throw Error (codes::internalError, "Invalid content block: " + problem, {});
    }

    [[noreturn]] void refuseContents (const juce::String& problem)
    {
        throw Error (codes::internalError, "Invalid resource contents: " + problem, {});
    }

    bool isNonEmptyText (const juce::var& value)
    {
        return value.isString() && value.toString().isNotEmpty();
    }

    /** A member that MCP defines as an object, when it is there at all. */
    bool isAbsentOrObject (const juce::var& holder, const juce::Identifier& member)
    {
        const auto& value = holder[member];
        return value.isVoid() || value.getDynamicObject() != nullptr;
    }

    juce::String base64Of (const juce::MemoryBlock& bytes)
    {
        return juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
    }

    /** {uri, mimeType, text | blob, _meta} as the host's contents say, unchecked. */
    juce::var itemOf (const ResourceContents& contents, const juce::String& uri, const juce::String& mimeType)
    {
        auto item = object ({ { "uri"_member, uri } });
        setWhenGiven (item, "mimeType"_member, mimeType);

        if (const auto* text = std::get_if<juce::String> (&contents.data))
            item.getDynamicObject()->setProperty ("text"_member, *text);
        else
            item.getDynamicObject()->setProperty ("blob"_member, base64Of (std::get<juce::MemoryBlock> (contents.data)));

        setWhenGiven (item, "_meta"_member, contents.meta);
        return item;
    }

    /** The problem with an item of contents, or an empty string when there is none. */
    juce::String problemOfItem (const juce::var& item)
    {
        if (item.getDynamicObject() == nullptr)                                     return "not an object";
        if (! isNonEmptyText (item["uri"_member]))                                  return "an item without a URI";

        const auto hasText = item["text"_member].isString();
        const auto hasBlob = item["blob"_member].isString();

        if (hasText == hasBlob)                                                     return "an item needs text or a blob";
        if (hasBlob && ! isNonEmptyText (item["mimeType"_member]))                  return "bytes without a MIME type";
        if (! isAbsentOrObject (item, "_meta"_member))                              return "_meta must be an object";
        return {};
    }

    juce::String problemOfMedia (const juce::var& block, const char* kind)
    {
        if (! block["data"_member].isString())              return juce::String (kind) + " without data";
        if (! isNonEmptyText (block["mimeType"_member]))    return juce::String (kind) + " without a MIME type";
        return {};
    }

    juce::String problemOfKind (const juce::var& block)
    {
        const auto type = detail::textOf (block["type"_member]);

        if (type == "text")
            return block["text"_member].isString() ? juce::String() : "text without text";

        if (type == "image" || type == "audio")
            return problemOfMedia (block, type.toRawUTF8());

        if (type == "resource_link")
        {
            if (! isNonEmptyText (block["uri"_member]))     return "resource link without a URI";
            if (! isNonEmptyText (block["name"_member]))    return "resource link without a name";
            return {};
        }

        if (type == "resource")
        {
            const auto problem = problemOfItem (block["resource"_member]);
            return problem.isEmpty() ? problem : "embedded resource: " + problem;
        }

        return "unknown type \"" + type + "\"";
    }

    /** The bytes that the texts and base64 of a sent block or item take in an answer. */
    size_t bulkOf (const juce::var& sent)
    {
        size_t bytes = 0;

        for (const auto* member : { &"text"_member, &"data"_member, &"blob"_member })
            if (sent[*member].isString())
                bytes += sent[*member].toString().getNumBytesAsUTF8();

        if (sent["resource"_member].getDynamicObject() != nullptr)
            bytes += bulkOf (sent["resource"_member]);

        return bytes;
    }

    Content media (const char* type, const juce::MemoryBlock& bytes, const juce::String& mimeType)
    {
        return Content::raw (object ({ { "type"_member, type }, { "data"_member, base64Of (bytes) }, { "mimeType"_member, mimeType } }));
    }

    /** A copy of the block with one member set, so that a block shared by results stays as it is. */
    juce::var withMember (const juce::var& block, const juce::Identifier& member, const juce::var& value)
    {
        auto copy = block.clone();

        if (auto* members = copy.getDynamicObject())
            members->setProperty (member, value);

        return copy;
    }
}

//==============================================================================
ResourceContents ResourceContents::text (juce::String text, juce::String mimeType)
{
    return { {}, std::move (mimeType), std::move (text), {} };
}

ResourceContents ResourceContents::blob (juce::MemoryBlock bytes, juce::String mimeType)
{
    return { {}, std::move (mimeType), std::move (bytes), {} };
}

//==============================================================================
Content Content::text (const juce::String& text)
{
    return raw (object ({ { "type"_member, "text" }, { "text"_member, text } }));
}

Content Content::image (const juce::MemoryBlock& bytes, const juce::String& mimeType)
{
    return media ("image", bytes, mimeType);
}

Content Content::audio (const juce::MemoryBlock& bytes, const juce::String& mimeType)
{
    return media ("audio", bytes, mimeType);
}

Content Content::resourceLink (const juce::String& uri, const juce::String& name, const juce::String& mimeType)
{
    auto block = object ({ { "type"_member, "resource_link" }, { "uri"_member, uri }, { "name"_member, name } });
    setWhenGiven (block, "mimeType"_member, mimeType);
    return raw (block);
}

Content Content::embedded (const ResourceContents& contents)
{
    return raw (object ({ { "type"_member, "resource" }, { "resource"_member, itemOf (contents, contents.uri, contents.mimeType) } }));
}

Content Content::raw (juce::var block)
{
    return Content (std::move (block));
}

Content Content::withAnnotations (const juce::var& annotations) const
{
    return Content (withMember (block, "annotations"_member, annotations));
}

Content Content::withMeta (const juce::var& meta) const
{
    return Content (withMember (block, "_meta"_member, meta));
}

//==============================================================================
ToolResult ToolResult::error (const juce::String& text)
{
    ToolResult result;
    result.content.push_back (Content::text (text));
    result.isError = true;
    return result;
}

//==============================================================================
const juce::var& detail::checkedBlock (const Content& content)
{
    const auto& block = content.toVar();

    if (block.getDynamicObject() == nullptr)
        refuseBlock ("not an object");

    auto problem = problemOfKind (block);

    if (problem.isEmpty() && ! isAbsentOrObject (block, "annotations"_member))
        problem = "annotations must be an object";

    if (problem.isEmpty() && ! isAbsentOrObject (block, "_meta"_member))
        problem = "_meta must be an object";

    if (problem.isNotEmpty())
        refuseBlock (problem);

    return block;
}

juce::var detail::contentsItem (const ResourceContents& contents, const juce::String& readUri, const juce::String& mimeType)
{
    auto item = itemOf (contents, contents.uri.isNotEmpty() ? contents.uri : readUri,
                        contents.mimeType.isNotEmpty() ? contents.mimeType : mimeType);
    const auto problem = problemOfItem (item);

    if (problem.isNotEmpty())
        refuseContents (problem);

    return item;
}

void detail::checkAnswerFits (const juce::Array<juce::var>& sent, const char* message)
{
    size_t bytes = 0;

    for (const auto& each : sent)
        bytes += bulkOf (each);

    if (bytes > (size_t) limits::payloadBytes)
        throw Error (codes::internalError, message, {});
}

void detail::setWhenGiven (juce::var& holder, const juce::Identifier& member, const juce::var& value)
{
    if (! value.isVoid() && ! (value.isString() && value.toString().isEmpty()))
        holder.getDynamicObject()->setProperty (member, value);
}

juce::var detail::iconsOf (const juce::Array<Icon>& icons)
{
    juce::Array<juce::var> listed;

    for (const auto& icon : icons)
    {
        auto entry = object ({ { "src"_member, icon.src } });
        setWhenGiven (entry, "mimeType"_member, icon.mimeType);

        if (! icon.sizes.isEmpty())
        {
            juce::Array<juce::var> sizes;

            for (const auto& size : icon.sizes)
                sizes.add (size);

            entry.getDynamicObject()->setProperty ("sizes"_member, std::move (sizes));
        }

        setWhenGiven (entry, "theme"_member, icon.theme);
        listed.add (std::move (entry));
    }

    return listed;
}

} // namespace varnock::mcp
