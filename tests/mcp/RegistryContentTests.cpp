// What the registry offers beyond JSON, as a client meets it through the protocol: tool results
// with content blocks and failures of their own, resources of text or bytes, templates with
// several variables, prompts with arguments, completions and the capabilities that announce
// them, each with the exact shape a client reads and the error that names a fault the host made.

#include "ProtocolTesting.h"

#include <ErrorOutcome.h>
#include <JsonText.h>

#include <cstring>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    // strlen sets the size, so the closing zero is not part of the block: "PNG" gives 3 bytes. A
    // text with a NUL inside would end there.
    juce::MemoryBlock bytesOf (const char* text)
    {
        return { text, std::strlen (text) };
    }

    // A void structured value, the default, stands for a result without structure. Tests pass an
    // object to get structuredContent.
    ToolResult blocks (std::vector<Content> content, juce::var structured = {})
    {
        ToolResult result;
        result.content = std::move (content);
        result.structured = std::move (structured);
        return result;
    }

    // The output schema stays void, which a content tool may leave so. A test that wants
    // structured results checked sets outputSchema on the returned operation before it registers
    // it. The open input schema takes an empty arguments object, the default of called().
    Operation contentTool (const juce::String& name, std::function<ToolResult (const juce::var&, Context&)> handler)
    {
        Operation operation;
        operation.name = name;
        operation.inputSchema = openObjectSchema();
        operation.contentHandler = std::move (handler);
        return operation;
    }

    /** A tool whose one result is fixed. */
    Operation returning (const juce::String& name, ToolResult result)
    {
        // The result is captured by value because the handler outlives this function's parameters;
        // repeated calls answer with copies of the same result.
        return contentTool (name, [result] (const juce::var&, Context&) { return result; });
    }

    // The URI doubles as the name, which shows in listings. The MIME type is left as a new
    // Resource has it, so a test of the fallback type must set it on the returned resource.
    Resource contentsResource (const juce::String& uri, std::vector<ResourceContents> contents)
    {
        Resource resource;
        resource.uri = uri;
        resource.name = uri;
        resource.contentsReader = [contents] (Context&) { return contents; };
        return resource;
    }

    /** Answers with the values it was given, so a test sees what matching made of a URI. */
    ResourceTemplate echoingTemplate (const juce::String& text)
    {
        // The template's text is also its name, while the description stays empty and no completer
        // is set. Tests that need completion add one to the returned template.
        ResourceTemplate resourceTemplate;
        resourceTemplate.uriTemplate = text;
        resourceTemplate.name = text;
        resourceTemplate.contentsReader = [] (const std::map<juce::String, juce::String>& values, Context&)
        {
            juce::StringArray pairs;

            // A std::map iterates in key order, so the pairs come out sorted by variable name
            // whatever their place in the template: id=12 stands before name=colour.
            for (const auto& [name, value] : values)
                pairs.add (name + "=" + value);

            // The item carries neither a URI nor a MIME type of its own, so the registry has to
            // fill in what it sends for them.
            return std::vector<ResourceContents> { ResourceContents::text (pairs.joinIntoString (";")) };
        };
        return resourceTemplate;
    }

    // Builds a completer that filters a fixed list by what the client has typed. With no total
    // given the registry supplies its own count; a given total and hasMore are passed on as the
    // completer's word.
    Completer suggesting (juce::StringArray values, std::optional<int> total = {}, bool hasMore = false)
    {
        // Capture is by value since the returned function outlives the parameters. The prefix test
        // is case-sensitive, and an empty typed value matches the whole list, as the "counted"
        // prompt shows.
        return [=] (const CompletionRequest& request, Context&)
        {
            Completion completion;

            for (const auto& value : values)
                if (value.startsWith (request.value))
                    completion.values.add (value);

            completion.total = total;
            completion.hasMore = hasMore;
            return completion;
        };
    }

    // Drives the registry through a real protocol session: a test registers content, then one of
    // the helpers sends a request and returns a single string to compare. Success and failure
    // share that string form, so tables of cases can mix both.
    class OfferedContent : public ProtocolTest
    {
    protected:
        // The base class is built before the session member, so openSession() can use what
        // ProtocolTest sets up. The session is therefore open before the body of a test registers
        // anything.
        OfferedContent() : session (openSession()) {}

        /** The result of a request on the fixture's session as compact JSON, or its error as
            "code message". */
        std::string result (const juce::String& method, const juce::var& params)
        {
            // The id is 1 for all requests, which is enough because a request's answer is taken
            // before the next one is sent.
            const auto answer = send (sessionPost (session, rpc (1, method, params)));
            const auto& error = answer.body["error"];

            // A missing member of a juce::var object reads as void, so a void "error" means that
            // the answer holds a result.
            if (! error.isVoid())
                return error["code"].toString().toStdString() + " " + error["message"].toString().toStdString();

            return jsonText (answer.body["result"]);
        }

        // A tool that fails with its own result comes back here as JSON with "isError": true. The
        // "code message" form appears only when the protocol itself answers with an error.
        std::string called (const juce::String& name, const juce::var& arguments = object ({}))
        {
            return result ("tools/call", object ({ { "name", name }, { "arguments", arguments } }));
        }

        std::string read (const juce::String& uri)
        {
            return result ("resources/read", object ({ { "uri", uri } }));
        }

        // Void arguments stand for a request that supplies none. The required-argument check must
        // then report the missing name, not the wrong shape.
        std::string prompted (const juce::String& name, const juce::var& arguments)
        {
            return result ("prompts/get", object ({ { "name", name }, { "arguments", arguments } }));
        }

        // The reference comes from promptReference or templateReference. The chosen values are
        // those of the other arguments already settled, which a completer may use to narrow its
        // suggestions.
        std::string completed (const juce::var& reference, const juce::String& argument, const juce::String& value,
                               const juce::var& chosen = {})
        {
            auto params = object ({ { "ref", reference }, { "argument", object ({ { "name", argument }, { "value", value } }) } });

            // The context member is left out when nothing is chosen, so the plain cases also prove
            // that a request without it is accepted.
            if (! chosen.isVoid())
                params.getDynamicObject()->setProperty ("context", object ({ { "arguments", chosen } }));

            return result ("completion/complete", params);
        }

        // Asks the protocol object directly, not the session's opening answer. The text therefore
        // reflects registrations, removals and setChangeable calls made after the session opened.
        std::string capabilities()
        {
            return jsonText (protocol.capabilities());
        }

        const juce::String session;
    };

    juce::var promptReference (const juce::String& name)
    {
        return object ({ { "type", "ref/prompt" }, { "name", name } });
    }

    // The "uri" member holds the template's text with its braces, not an expanded URI. The
    // registry compares it with registered texts, so a variable of another name makes the template
    // unknown.
    juce::var templateReference (const juce::String& text)
    {
        return object ({ { "type", "ref/resource" }, { "uri", text } });
    }
}

//==============================================================================
TEST_F (OfferedContent, EachKindOfBlockIsSentAsClientsReadIt)
{
    // The blocks cover optional members present and absent: a link without a MIME type sends no
    // mimeType. Bytes travel as base64, so the 3 bytes of "PNG" become "UE5H" and the 4 of "RIFF"
    // need padding, "UklGRg==". Annotations come before _meta.
    const struct { Content block; const char* sent; } cases[] = {
        { Content::text ("hi"), R"({"type": "text", "text": "hi"})" },
        { Content::image (bytesOf ("PNG"), "image/png"), R"({"type": "image", "data": "UE5H", "mimeType": "image/png"})" },
        { Content::audio (bytesOf ("RIFF"), "audio/wav"), R"({"type": "audio", "data": "UklGRg==", "mimeType": "audio/wav"})" },
        { Content::resourceLink ("doc://a", "a"), R"({"type": "resource_link", "uri": "doc://a", "name": "a"})" },
        { Content::resourceLink ("doc://a", "a", "text/plain"), R"({"type": "resource_link", "uri": "doc://a", "name": "a", "mimeType": "text/plain"})" },
        { Content::embedded ({ "doc://t", "text/markdown", juce::String ("# T"), {} }),
          R"({"type": "resource", "resource": {"uri": "doc://t", "mimeType": "text/markdown", "text": "# T"}})" },
        { Content::embedded ({ "doc://b", "application/octet-stream", bytesOf ("\x01\x02"), object ({ { "k", 1 } }) }),
          R"({"type": "resource", "resource": {"uri": "doc://b", "mimeType": "application/octet-stream", "blob": "AQI=", "_meta": {"k": 1}}})" },
        { Content::text ("x").withAnnotations (object ({ { "audience", array ({ "user" }) }, { "priority", 0.5 } })).withMeta (object ({ { "m", true } })),
          R"({"type": "text", "text": "x", "annotations": {"audience": ["user"], "priority": 0.5}, "_meta": {"m": true}})" },
        { Content::raw (object ({ { "type", "text" }, { "text", "raw" } })), R"({"type": "text", "text": "raw"})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sent);
        // replace() registers the tool on the first pass and swaps it on the later ones. add()
        // would refuse the second pass, since the name is taken by then.
        registry.replace (returning ("shows", blocks ({ c.block })));
        EXPECT_EQ (called ("shows"), std::string (R"({"content": [)") + c.sent + R"(], "isError": false})");
    }
}

TEST_F (OfferedContent, ContentSitsBesideStructureOrStandsForIt)
{
    // The tool gives both blocks and structure, so the client must get the host's own text beside
    // the structure, not a JSON rendering of it.
    auto declared = returning ("both", blocks ({ Content::text ("a picture") }, object ({ { "width", 4 } })));
    // The width must lie between 1 and 10: the 4 above passes, while the 40 set further down
    // breaks the schema.
    declared.outputSchema = schema (object ({ { "width", integerSchema (1, 10) } }), array ({ "width" }));
    registry.add (declared);
    // With no blocks at all, the structure is written as multi-line JSON into one text block, so a
    // client that reads only content still gets the data.
    registry.add (returning ("structure only", blocks ({}, object ({ { "n", 1 } }))));

    EXPECT_EQ (called ("both"), R"({"content": [{"type": "text", "text": "a picture"}], "structuredContent": {"width": 4}, "isError": false})");
    EXPECT_EQ (called ("structure only"),
               R"({"content": [{"type": "text", "text": "{\r\n  \"n\": 1\r\n}"}], "structuredContent": {"n": 1}, "isError": false})");

    // A structure that breaks the output schema replaces the whole result: the text "too wide" is
    // not sent. The client sees a tool result with isError, not a protocol error, unlike a wrongly
    // built block.
    declared.contentHandler = [] (const juce::var&, Context&) { return blocks ({ Content::text ("too wide") }, object ({ { "width", 40 } })); };
    registry.replace (declared);
    EXPECT_EQ (called ("both"), R"({"content": [{"type": "text", "text": "Provider returned an invalid result"}], "isError": true})");
}

TEST_F (OfferedContent, AResultWithoutStructureHasNoStructuredContent)
{
    // structuredContent is an object or absent: clients refuse a result with a null one.
    Operation nothing;
    // A plain handler must declare an output schema, so anySchema() is used here to let the void
    // value pass the check.
    nothing.name = "returns nothing";
    nothing.inputSchema = openObjectSchema();
    nothing.outputSchema = anySchema();
    nothing.handler = [] (const juce::var&, Context&) { return juce::var(); };
    registry.add (nothing);
    // An empty ToolResult has neither blocks nor structure and must look to the client exactly
    // like a plain handler's void value.
    registry.add (returning ("content nothing", ToolResult {}));

    for (const auto* name : { "returns nothing", "content nothing" })
        EXPECT_EQ (called (name), R"({"content": [{"type": "text", "text": "null"}], "isError": false})") << name;
}

TEST_F (OfferedContent, AToolMayFailWithItsOwnResult)
{
    auto failed = ToolResult::error ("Layer 9 does not exist; the document has 3 layers");
    // The structure lacks the "name" that the output schema requires. A successful result of this
    // shape would be refused, so its arrival proves that isError skips the check.
    failed.structured = object ({ { "layers", 3 } });
    auto checked = returning ("fails politely", failed);
    checked.outputSchema = schema (object ({ { "name", stringSchema() } }), array ({ "name" }));
    registry.add (checked);

    // The output schema is not asked of a failure.
    EXPECT_EQ (called ("fails politely"),
               R"({"content": [{"type": "text", "text": "Layer 9 does not exist; the document has 3 layers"}], )"
               R"("structuredContent": {"layers": 3}, "isError": true})");
}

TEST_F (OfferedContent, BlocksBuiltWronglyAreTheHostsFaultNamedExactly)
{
    // The cases pair a block with the text that names its fault. An empty string counts as
    // missing, both for a MIME type and for a link's URI or name. An empty array is refused as
    // _meta, because the rule asks for an object and not merely for something without entries.
    const struct { Content block; const char* error; } cases[] = {
        { Content::image (bytesOf ("PNG"), ""), "-32603 Invalid content block: image without a MIME type" },
        { Content::audio (bytesOf ("RIFF"), {}), "-32603 Invalid content block: audio without a MIME type" },
        { Content::resourceLink ("", "a"), "-32603 Invalid content block: resource link without a URI" },
        { Content::resourceLink ("doc://a", ""), "-32603 Invalid content block: resource link without a name" },
        { Content::embedded (ResourceContents::text ("no uri")), "-32603 Invalid content block: embedded resource: an item without a URI" },
        { Content::embedded ({ "doc://b", "", bytesOf ("x"), {} }), "-32603 Invalid content block: embedded resource: bytes without a MIME type" },
        { Content::raw (object ({ { "type", "video" } })), "-32603 Invalid content block: unknown type \"video\"" },
        { Content::raw (object ({ { "text", "no type" } })), "-32603 Invalid content block: unknown type \"\"" },
        { Content::raw ("just text"), "-32603 Invalid content block: not an object" },
        { Content::raw (object ({ { "type", "text" } })), "-32603 Invalid content block: text without text" },
        { Content::text ("x").withAnnotations ("loud"), "-32603 Invalid content block: annotations must be an object" },
        { Content::text ("x").withMeta (array ({})), "-32603 Invalid content block: _meta must be an object" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.error);
        // A good block stands before the bad one, so the check has to look past the first. One
        // wrong block turns the whole call into a -32603 error, and the good one is not sent.
        registry.replace (returning ("builds wrongly", blocks ({ Content::text ("fine"), c.block })));
        EXPECT_EQ (called ("builds wrongly"), c.error);
    }
}

TEST_F (OfferedContent, AResultOverTheAnswerLimitIsRefused)
{
    // The raw picture is 819200 bytes, below the limit of 1048576. Base64 writes 4 characters for
    // each 3 bytes or part of them, 273067 * 4 = 1092268, which is above it. The limit thus
    // applies to the answer as sent.
    juce::MemoryBlock picture (800 * 1024, true);   // base64 makes it over 1 MiB
    registry.add (returning ("huge", blocks ({ Content::image (picture, "image/png") })));

    EXPECT_EQ (called ("huge"), "-32603 Tool result exceeds the 1 MiB answer limit");
}

TEST_F (OfferedContent, ToolsListTheirTitleIconsAndExplicitHints)
{
    // Shows how the descriptor joins values derived from capabilities with those set by the host.
    // The tool's title and the annotation's title are separate members, and both are sent.
    auto shown = returning ("render", blocks ({ Content::text ("done") }));
    shown.title = "Render the document";
    shown.description = "Renders";
    shown.requiredCapabilities = Capability::read;
    shown.annotations.title = "Render";
    // idempotentHint is sent when the host sets it: "wipe" below leaves it alone and its
    // annotations lack the member. openWorldHint appears for both tools, as false when not set.
    shown.annotations.idempotent = true;
    shown.annotations.openWorld = true;
    shown.icons.add ({ "https://example.com/r.png", "image/png", { "48x48", "any" }, "dark" });
    registry.add (shown);

    auto destructive = returning ("wipe", blocks ({}));
    // Read alone would give readOnlyHint true and destructiveHint false. The two explicit
    // annotations must win over the derived values.
    destructive.requiredCapabilities = Capability::read;
    destructive.annotations.destructive = true;
    destructive.annotations.readOnly = false;
    registry.add (destructive);

    // No outputSchema member appears, since a content tool left it void. The capability number 1
    // is the value of Capability::read.
    EXPECT_EQ (jsonText (registry.find ("render").descriptor()),
               R"({"name": "render", "title": "Render the document", "description": "Renders", "inputSchema": {"type": "object", )"
               R"("properties": {}, "required": [], "additionalProperties": true}, "annotations": {"title": "Render", )"
               R"("readOnlyHint": true, "destructiveHint": false, "idempotentHint": true, "openWorldHint": true}, )"
               R"("icons": [{"src": "https://example.com/r.png", "mimeType": "image/png", "sizes": ["48x48", "any"], "theme": "dark"}], )"
               R"("_meta": {"com.quillmore/requiredCapabilities": 1, "com.quillmore/reversible": false}})");
    EXPECT_EQ (jsonText (registry.find ("wipe").descriptor()["annotations"]),
               R"({"readOnlyHint": false, "destructiveHint": true, "openWorldHint": false})");
}

TEST_F (OfferedContent, AToolNeedsExactlyOneHandler)
{
    // The three tools are spoiled one way each: a handler beside the content handler, no handler
    // at all, and a plain handler whose output schema is still void from contentTool.
    auto both = returning ("both", blocks ({}));
    both.handler = [] (const juce::var&, Context&) { return juce::var(); };
    auto neither = returning ("neither", blocks ({}));
    neither.contentHandler = nullptr;
    auto undeclared = returning ("plain", blocks ({}));
    undeclared.contentHandler = nullptr;
    undeclared.handler = [] (const juce::var&, Context&) { return juce::var(); };

    // add() throws at registration, so a host learns of the mistake at once and not from a
    // client's first call.
    EXPECT_EQ (outcomeOf ([&] { registry.add (both); }), "-32603 Tool \"both\": has both handler and contentHandler; set exactly one");
    EXPECT_EQ (outcomeOf ([&] { registry.add (neither); }), "-32603 Tool \"neither\": has neither handler nor contentHandler; set exactly one");
    // Only a content tool may declare no output schema.
    EXPECT_EQ (outcomeOf ([&] { registry.add (undeclared); }),
               "-32603 Tool \"plain\": outputSchema is missing (only a tool with a contentHandler may leave it void)");
}

//==============================================================================
TEST_F (OfferedContent, ResourcesReadAsTextOrBytesWithTheirOwnTypes)
{
    // The item names its own type, which is the one sent, though the resource itself declares none
    // here.
    registry.add (contentsResource ("doc://readme", { ResourceContents::text ("# Read me", "text/markdown") }));
    registry.add (contentsResource ("doc://logo", { ResourceContents::blob (bytesOf ("\x89PNG"), "image/png") }));

    auto table = contentsResource ("doc://table", { { {}, "", juce::String ("a,b"), {} }, { "doc://table/2", "text/plain", juce::String ("b"), {} } });
    table.mimeType = "text/csv";
    registry.add (table);

    EXPECT_EQ (read ("doc://readme"), R"({"contents": [{"uri": "doc://readme", "mimeType": "text/markdown", "text": "# Read me"}]})");
    EXPECT_EQ (read ("doc://logo"), R"({"contents": [{"uri": "doc://logo", "mimeType": "image/png", "blob": "iVBORw=="}]})");
    // An item without a MIME type of its own takes the resource's; one without a URI the one read.
    EXPECT_EQ (read ("doc://table"), R"({"contents": [{"uri": "doc://table", "mimeType": "text/csv", "text": "a,b"}, )"
                                     R"({"uri": "doc://table/2", "mimeType": "text/plain", "text": "b"}]})");
}

TEST_F (OfferedContent, ResourceContentsReadWronglyAreNamed)
{
    // An empty list is a fault of the host and not an empty resource. The blob of 800 KiB stays
    // under the limit as bytes but passes it once written as base64, so the size rule gets its own
    // message after the shape rules.
    const struct { std::vector<ResourceContents> contents; const char* error; } cases[] = {
        { {}, "-32603 Invalid resource contents: none" },
        { { ResourceContents::blob (bytesOf ("x"), "") }, "-32603 Invalid resource contents: bytes without a MIME type" },
        { { { "doc://x", "text/plain", juce::String ("x"), "meta" } }, "-32603 Invalid resource contents: _meta must be an object" },
        { { ResourceContents::blob (juce::MemoryBlock (800 * 1024, true), "image/png") }, "-32603 Resource contents exceed the 1 MiB answer limit" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.error);
        // The same URI serves all the cases, so replace() is needed where add() would report a
        // duplicate.
        registry.replace (contentsResource ("doc://wrong", c.contents));
        EXPECT_EQ (read ("doc://wrong"), c.error);
    }
}

TEST_F (OfferedContent, ListingsShowWhatTheHostDeclaresAndJsonReadersStayAsTheyWere)
{
    // Sets each optional member that the listing entry below expects, so their order and spelling
    // are fixed by one comparison.
    auto logo = contentsResource ("doc://logo", { ResourceContents::blob (bytesOf ("x"), "image/png") });
    logo.title = "Logo";
    logo.description = "The logo";
    logo.mimeType = "image/png";
    logo.size = 1;
    logo.annotations = object ({ { "audience", array ({ "user" }) } });
    // Only the icon's source is given. The empty type, sizes and theme must be left out of the
    // entry, not sent as empty values.
    logo.icons.add ({ "data:image/png;base64,AA==", {}, {}, {} });
    registry.add (logo);

    // This resource uses the JSON reader, the fourth member, instead of a contentsReader. Its
    // declared MIME type has to reach both the listing and the read.
    Resource notes { "doc://notes", "Notes", "JSON notes", [] (Context&) { return object ({ { "n", 1 } }); } };
    notes.mimeType = "application/vnd.notes+json";
    registry.add (notes);

    auto resources = protocol.capabilities().isObject() ? result ("resources/list", object ({})) : std::string();
    // The listing is searched for the entry's text, not compared whole, so other entries and their
    // places do not matter. The whole listing is printed when the search fails.
    EXPECT_NE (resources.find (R"({"uri": "doc://logo", "name": "doc://logo", "title": "Logo", "description": "The logo", )"
                               R"("mimeType": "image/png", "size": 1, "annotations": {"audience": ["user"]}, )"
                               R"("icons": [{"src": "data:image/png;base64,AA=="}]})"), std::string::npos) << resources;
    EXPECT_NE (resources.find (R"({"uri": "doc://notes", "name": "Notes", "description": "JSON notes", "mimeType": "application/vnd.notes+json"})"),
               std::string::npos) << resources;
    // What a JSON reader returns is sent as multi-line text with \r\n line ends, here labelled
    // with the resource's own type.
    EXPECT_EQ (read ("doc://notes"), R"({"contents": [{"uri": "doc://notes", "mimeType": "application/vnd.notes+json", "text": "{\r\n  \"n\": 1\r\n}"}]})");
}

//==============================================================================
TEST_F (OfferedContent, TemplatesWithSeveralVariablesMatchAnywhereInTheUri)
{
    // These are plain {variables}, of one segment, in the middle and at the end of a URI; the
    // {+path} form takes slashes as well, so one value can span several segments.
    registry.add (echoingTemplate ("project://layers/{id}/thumbnail"));
    registry.add (echoingTemplate ("project://objects/{id}/properties/{name}"));
    registry.add (echoingTemplate ("file:///{+path}"));

    // Escapes are decoded before the segment rules apply, so %2F and %2E%2E are refused like "/"
    // and "..". %C0%AF is not valid UTF-8, and %00 would put a NUL in the value. A URI must match
    // to its end, so "/more" after the template fails.
    const struct { const char* uri; const char* outcome; } cases[] = {
        { "project://layers/7/thumbnail", "id=7" },
        { "project://layers/7%20b/thumbnail", "id=7 b" },
        { "project://objects/12/properties/colour", "id=12;name=colour" },
        { "file:///notes/2027/plan.md", "path=notes/2027/plan.md" },
        // A one-segment variable holds no "/" (encoded or not) and is not a dot segment.
        { "project://layers/a/b/thumbnail", "-32004 Unknown resource" },
        { "project://layers/a%2Fb/thumbnail", "-32004 Unknown resource" },
        { "project://layers/../thumbnail", "-32004 Unknown resource" },
        { "project://layers/%2E%2E/thumbnail", "-32004 Unknown resource" },
        { "project://layers/a%00/thumbnail", "-32004 Unknown resource" },
        { "project://layers/%C0%AF/thumbnail", "-32004 Unknown resource" },
        { "project://layers/7/thumbnail/more", "-32004 Unknown resource" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uri);
        const auto outcome = read (c.uri);
        const auto answer = juce::JSON::parse (juce::String (outcome));
        // An error such as "-32004 Unknown resource" does not parse as an object and is compared
        // as it stands. A success is reduced to the text of its first item, the pairs written by
        // echoingTemplate.
        EXPECT_EQ (answer.isObject() ? answer["contents"][0]["text"].toString().toStdString() : outcome, c.outcome);
    }

    EXPECT_EQ (result ("resources/templates/list", object ({})),
               R"({"resourceTemplates": [{"uriTemplate": "file:///{+path}", "name": "file:///{+path}", "description": ""}, )"
               R"({"uriTemplate": "project://layers/{id}/thumbnail", "name": "project://layers/{id}/thumbnail", "description": ""}, )"
               R"({"uriTemplate": "project://objects/{id}/properties/{name}", "name": "project://objects/{id}/properties/{name}", "description": ""}, )"
               R"({"uriTemplate": "res://items/{id}", "name": "Items", "description": "One item", "mimeType": "application/json"}]})");
}

TEST_F (OfferedContent, ATemplateMustSuitItsReader)
{
    // The brace is not closed, so no reader of several variables could match the text.
    auto unreadable = echoingTemplate ("project://{id");
    // A plain reader receives one string, so its variable must end the template. The same text is
    // accepted above with a contentsReader, which receives a map of names and values.
    auto oneValueInTheMiddle = ResourceTemplate { "project://layers/{id}/thumbnail", "t", "", [] (const juce::String&, Context&) { return juce::var(); } };
    auto both = echoingTemplate ("project://{id}");
    both.reader = [] (const juce::String&, Context&) { return juce::var(); };

    const std::pair<ResourceTemplate*, std::string> refusals[] = {
        { &unreadable, "-32603 Resource template \"project://{id\": not a URI template of RFC 6570 levels 1 to 3 that a contentsReader can match" },
        { &oneValueInTheMiddle, "-32603 Resource template \"project://layers/{id}/thumbnail\": a reader's template must end with its "
                                "{variable}; a contentsReader takes variables anywhere" },
        { &both, "-32603 Resource template \"project://{id}\": has both reader and contentsReader; set exactly one" },
    };

    for (const auto& [refused, outcome] : refusals)
        EXPECT_EQ (outcomeOf ([&] { registry.add (*refused); }), outcome) << refused->uriTemplate;
}

//==============================================================================
TEST_F (OfferedContent, PromptsCheckTheirArgumentsBeforeTheGetterRuns)
{
    // Counts the getter's runs over the whole test, so that refused requests can be shown not to
    // have reached it.
    auto gets = 0;
    Prompt review;
    review.name = "review";
    review.title = "Review";
    review.description = "Reviews an object";
    // One required argument has all its members, and one optional argument has a name alone. The
    // listing at the end shows which members are then left out.
    review.arguments = { { "object", "Object", "Which object", true }, { "style", {}, {}, false } };
    review.getter = [&gets] (const std::map<juce::String, juce::String>& arguments, Context&)
    {
        ++gets;
        juce::StringArray given;

        for (const auto& [name, value] : arguments)
            given.add (name + "=" + value);

        // The empty description makes the answer fall back on the prompt's own, "Reviews an
        // object".
        return PromptResult { {}, { { "user", Content::text ("Review " + given.joinIntoString (", ")) },
                                    { "assistant", Content::embedded ({ "project://objects/1", "application/json", juce::String ("{}"), {} }) } } };
    };
    registry.add (review);

    // The undeclared argument is dropped without an error, and the absent "style" is not passed as
    // an empty value: the getter sees object=7 and nothing else.
    EXPECT_EQ (prompted ("review", object ({ { "object", "7" }, { "undeclared", "x" } })),
               R"({"description": "Reviews an object", "messages": [{"role": "user", "content": {"type": "text", "text": "Review object=7"}}, )"
               R"({"role": "assistant", "content": {"type": "resource", "resource": {"uri": "project://objects/1", "mimeType": "application/json", "text": "{}"}}}]})");

    // A number is refused, not converted to text, and an optional argument is checked for its type
    // as soon as it is given.
    const struct { juce::var arguments; const char* error; } refused[] = {
        { juce::var(), "-32602 Missing required argument: object" },
        { object ({ { "style", "short" } }), "-32602 Missing required argument: object" },
        { object ({ { "object", 7 } }), "-32602 Prompt argument must be a string: object" },
        { object ({ { "object", "7" }, { "style", array ({}) } }), "-32602 Prompt argument must be a string: style" },
    };

    for (const auto& c : refused)
        EXPECT_EQ (prompted ("review", c.arguments), c.error);

    // One accepted request and four refused ones: the getter must have run for the first alone.
    EXPECT_EQ (gets, 1);
    EXPECT_EQ (result ("prompts/list", object ({})),
               R"({"prompts": [{"name": "greet", "description": "Greets"}, {"name": "review", "title": "Review", "description": "Reviews an object", "arguments": [)"
               R"({"name": "object", "title": "Object", "description": "Which object", "required": true}, {"name": "style", "required": false}]}]})");
}

TEST_F (OfferedContent, PromptMessagesBuiltWronglyAreNamed)
{
    // The content of a message obeys the rules of a tool's blocks and reports a fault in the same
    // words, without naming the message.
    const struct { PromptMessage message; const char* error; } cases[] = {
        { { "system", Content::text ("x") }, "-32603 Invalid prompt message: role must be user or assistant, not \"system\"" },
        { { "user", Content::image (bytesOf ("x"), "") }, "-32603 Invalid content block: image without a MIME type" },
    };

    for (const auto& c : cases)
    {
        Prompt prompt;
        prompt.name = "wrong";
        // The message is copied into the getter, so the stored prompt does not depend on the
        // loop's case.
        prompt.getter = [message = c.message] (const std::map<juce::String, juce::String>&, Context&) { return PromptResult { "d", { message } }; };
        registry.replace (prompt);
        EXPECT_EQ (prompted ("wrong", {}), c.error);
    }

    Prompt unnamed;
    // This fault lies in the declaration, so add() finds it, while the wrong messages above show
    // only when the getter runs.
    unnamed.name = "unnamed argument";
    unnamed.arguments = { { "", {}, {}, true } };
    EXPECT_EQ (outcomeOf ([&] { registry.add (unnamed); }), "-32603 Prompt \"unnamed argument\": an argument has no name");
}

//==============================================================================
TEST_F (OfferedContent, CompletionsAreOfferedOnlyWhenSomethingCompletes)
{
    // Kept for the comparison at the end: taking the last completer away must bring back exactly
    // this text.
    const auto without = capabilities();
    EXPECT_EQ (without, R"({"tools": {}, "resources": {"subscribe": true}, "prompts": {}})");
    // While nothing completes, the method itself is unknown. The answer is therefore -32601, and
    // not the -32602 for an unknown prompt.
    EXPECT_EQ (completed (promptReference ("p"), "a", ""), "-32601 Method not found");

    Prompt prompt;
    prompt.name = "p";
    prompt.arguments = { { "a", {}, {}, true } };
    prompt.completer = suggesting ({ "red", "green", "grey" });
    registry.add (prompt);

    EXPECT_EQ (capabilities(), R"({"tools": {}, "resources": {"subscribe": true}, "prompts": {}, "completions": {}})");
    // "gr" leaves "green" and "grey" of the three words. The completer gave no total, so the
    // registry counts the values it got: 2.
    EXPECT_EQ (completed (promptReference ("p"), "a", "gr"), R"({"completion": {"values": ["green", "grey"], "total": 2, "hasMore": false}})");

    registry.removePrompt ("p");
    EXPECT_EQ (capabilities(), without);
}

TEST_F (OfferedContent, CompletionsSeeWhatIsChosenAndSendAtMostOneHundred)
{
    // Receives a copy of the request, so its parts can be checked after the call has returned.
    CompletionRequest asked;
    auto variables = echoingTemplate ("project://objects/{id}/properties/{name}");
    variables.completer = [&asked] (const CompletionRequest& request, Context&)
    {
        asked = request;
        Completion completion;

        // The completer offers 150 values and sets neither total nor hasMore. The registry cuts
        // the list to v0 to v99 and derives total 150 and hasMore true from what it cut.
        for (int i = 0; i < 150; ++i)
            completion.values.add ("v" + juce::String (i));

        return completion;
    };
    registry.add (variables);

    const auto answer = juce::JSON::parse (juce::String (completed (templateReference ("project://objects/{id}/properties/{name}"), "name", "v",
                                                                    object ({ { "id", "12" } }))));
    EXPECT_EQ (answer["completion"]["values"].size(), 100);
    EXPECT_EQ (answer["completion"]["values"][99].toString(), "v99");
    EXPECT_EQ (jsonText (answer["completion"]["total"]), "150");
    EXPECT_EQ (jsonText (answer["completion"]["hasMore"]), "true");
    EXPECT_EQ (asked.argument, "name");
    EXPECT_EQ (asked.value, "v");
    // The value chosen for the other variable arrives under its name. at() throws if the entry is
    // missing, which fails the test.
    EXPECT_EQ (asked.chosen.at ("id"), "12");

    Prompt prompt;
    prompt.name = "counted";
    prompt.arguments = { { "a", {}, {}, false } };
    // A completer may know of more than it returns: its total of 40 and its hasMore are sent
    // unchanged beside a single value.
    prompt.completer = suggesting ({ "one" }, 40, true);
    registry.add (prompt);
    EXPECT_EQ (completed (promptReference ("counted"), "a", ""), R"({"completion": {"values": ["one"], "total": 40, "hasMore": true}})");
}

TEST_F (OfferedContent, CompletionRequestsAreOutsideInputAndRefusedExactly)
{
    Prompt prompt;
    prompt.name = "p";
    prompt.arguments = { { "a", {}, {}, false } };
    // Without a completer somewhere in the registry, all the cases would end as "Method not found"
    // before their own fault was looked at.
    prompt.completer = suggesting ({ "x" });
    registry.add (prompt);
    // This template has no completer. Its known variable therefore gets an empty completion with
    // total 0, while an unknown variable is still an error.
    registry.add (echoingTemplate ("project://layers/{id}/thumbnail"));

    // 65 chosen values are too many. The object is built in a loop because its members need
    // different names.
    juce::DynamicObject::Ptr tooMany (new juce::DynamicObject());

    for (int i = 0; i < 65; ++i)
        tooMany->setProperty ("k" + juce::String (i), "v");

    const auto refused = "-32602 Invalid completion request";
    // The first cases are well formed but name something unknown, and their errors say what. The
    // last ones have a wrong shape or size, such as a value of 4097 characters or a chosen value
    // that is a number, and share one message.
    const struct { juce::var reference; juce::String argument; juce::String value; juce::var chosen; std::string outcome; } cases[] = {
        { promptReference ("nothing"), "a", "", {}, "-32602 Unknown prompt" },
        { promptReference ("p"), "b", "", {}, "-32602 Unknown argument: b" },
        { templateReference ("project://layers/{other}/thumbnail"), "id", "", {}, "-32602 Unknown resource template" },
        { templateReference ("project://layers/{id}/thumbnail"), "name", "", {}, "-32602 Unknown argument: name" },
        { templateReference ("project://layers/{id}/thumbnail"), "id", "", {}, R"({"completion": {"values": [], "total": 0, "hasMore": false}})" },
        { object ({ { "type", "ref/tool" }, { "name", "p" } }), "a", "", {}, refused },
        { "ref/prompt", "a", "", {}, refused },
        { promptReference ("p"), "a", juce::String ("x").repeatedString ("x", 4097), {}, refused },
        { promptReference ("p"), "a", "", juce::var (tooMany.get()), refused },
        { promptReference ("p"), "a", "", object ({ { "a", 1 } }), refused },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.outcome);
        EXPECT_EQ (completed (c.reference, c.argument, c.value, c.chosen), c.outcome);
    }

    // A request without its "argument" member gets the same refusal as a malformed one. It is sent
    // through result(), since completed() fills that member in.
    EXPECT_EQ (result ("completion/complete", object ({ { "ref", promptReference ("p") } })), refused);
}

TEST_F (OfferedContent, ChangeableListsAreAnnounced)
{
    // The argument is a mask of lists whose changes are announced. Resources keep "subscribe"
    // whatever the mask holds.
    registry.setChangeable (Registry::toolList | Registry::promptList);
    EXPECT_EQ (capabilities(), R"({"tools": {"listChanged": true}, "resources": {"subscribe": true}, "prompts": {"listChanged": true}})");

    // The new mask replaces the old one: tools and prompts lose their listChanged when
    // resourceList is set alone.
    registry.setChangeable (Registry::resourceList);
    EXPECT_EQ (capabilities(), R"({"tools": {}, "resources": {"subscribe": true, "listChanged": true}, "prompts": {}})");
}
