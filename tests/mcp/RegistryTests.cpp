// The registry: registration refusals that leave it unchanged, template matching and decoding,
// paging, descriptor hints, and tool calls with their executing context on every way out.

#include <McpCore.h>
#include <JsonText.h>
#include <ErrorOutcome.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace varnock::mcp;
using varnock::test::jsonText;
using varnock::test::outcomeOf;

namespace
{
    // Text that does not parse gives a void value, not an exception, so a slip in a literal shows
    // up as a failed expectation further on.
    juce::var json (const juce::String& text)
    {
        return juce::JSON::parse (text);
    }

    /** A tool with open schemas whose handler returns {"ok": true}. */
    Operation tool (const juce::String& name, unsigned requiredCapabilities = 0)
    {
        Operation operation;
        operation.name = name;
        operation.inputSchema = openObjectSchema();
        operation.outputSchema = openObjectSchema();
        operation.requiredCapabilities = requiredCapabilities;
        operation.handler = [] (const juce::var&, Context&) { return object ({ { "ok", true } }); };
        return operation;
    }

    // The reader returns the captured content at each read. Name and description are made from the
    // URI, so that a listing shows which resource an entry came from.
    Resource resource (const juce::String& uri, juce::var content = "fixed")
    {
        return { uri, "name of " + uri, "about " + uri, [content] (Context&) { return content; } };
    }

    // The reader returns its own template text beside the value it received. A test can thus tell
    // both which template matched and what decoding made of the segment.
    ResourceTemplate resourceTemplate (const juce::String& uriTemplate)
    {
        return { uriTemplate, "name", "about",
                 [uriTemplate] (const juce::String& value, Context&) { return array ({ uriTemplate, value }); } };
    }

    // Pads to three digits so that text order equals number order: 7 becomes "tool-007". Without
    // the zeros "tool-10" would sort before "tool-9", and the paging test could not predict its
    // pages.
    juce::String numbered (const juce::String& stem, int i)
    {
        return stem + juce::String (i).paddedLeft ('0', 3);
    }

    /** A registry with one of everything, so a refused registration shows as any change. */
    std::string snapshot (const Registry& registry)
    {
        // Reads the first page of each listing, which holds all entries as long as a test
        // registers no more than 100 of a kind.
        return jsonText (array ({ registry.tools (""), registry.resources (""), registry.resourceTemplates (""),
                                  registry.prompts ("") }));
    }

    // Works on the registry directly, without a protocol session. The helpers turn a call or read
    // into "ok" or "code message", while tests that need an error's data catch it themselves.
    class RegistryTest : public ::testing::Test
    {
    protected:
        RegistryTest()
        {
            // Full access keeps the capability check out of the way. Tests of a refused profile
            // build a context of their own.
            context.grant.access = Access::full;
        }

        // The result of the call is thrown away. A test that cares about it calls the registry
        // itself.
        std::string called (const juce::String& name, const juce::var& arguments)
        {
            return outcomeOf ([&] { registry.call (name, arguments, context); });
        }

        std::string readOutcome (const juce::String& uri)
        {
            return outcomeOf ([&] { registry.read (uri, context); });
        }

        /** What a template reader received for the URI, or the error of the read. */
        std::string templateValueFor (const juce::String& uri)
        {
            try
            {
                // The text of the first item is the JSON array written by resourceTemplate(),
                // [template, value]. Index 1 picks the value that the reader was given.
                return juce::JSON::parse (registry.read (uri, context)["contents"][0]["text"].toString())[1]
                    .toString().toStdString();
            }
            catch (const Error& e)
            {
                // Written in the form of outcomeOf, so that one table can hold decoded values and
                // errors side by side.
                return std::to_string (e.code) + " " + e.what();
            }
        }

        // Declared before the context, which is built from it. Setting the flag later in a test
        // cancels the context already made. The infinite deadline does not pass.
        std::atomic<bool> cancelled { false };
        Context context { cancelled, std::numeric_limits<double>::infinity() };
        Registry registry;
    };
}

//==============================================================================
TEST_F (RegistryTest, RefusedRegistrationsLeaveTheRegistryUnchanged)
{
    // One entry of each kind is in place before the snapshot, so each kind has a name or text that
    // a second registration can collide with.
    registry.add (tool ("taken"));
    registry.add (resource ("res://taken"));
    registry.add (resourceTemplate ("res://items/{id}"));
    registry.add (Prompt { "taken", "d", "t" });
    const auto before = snapshot (registry);

    auto noHandler = tool ("fresh");
    noHandler.handler = nullptr;
    auto voidOutput = tool ("fresh");
    voidOutput.outputSchema = juce::var();
    auto badInput = tool ("fresh");
    badInput.inputSchema = json (R"({"type": "string", "format": "email"})");
    // This tool has two faults, a taken name and a void input schema. The expected message fixes
    // which check comes first.
    auto takenWithBadSchema = tool ("taken");
    takenWithBadSchema.inputSchema = juce::var();
    auto noReader = resource ("res://fresh");
    noReader.reader = nullptr;

    // Holds the registration as a function, because the cases call different overloads of add()
    // and must run one at a time between snapshots.
    struct Case { const char* name; std::function<void()> add; std::string outcome; };

    const Case cases[] = {
        { "an operation without a handler", [&] { registry.add (noHandler); },
          "-32603 Tool \"fresh\": has neither handler nor contentHandler; set exactly one" },
        { "a second operation of a name", [&] { registry.add (tool ("taken")); },
          "-32603 Tool \"taken\": a tool of this name is already registered" },
        { "the duplicate is found before the schemas", [&] { registry.add (takenWithBadSchema); },
          "-32603 Tool \"taken\": a tool of this name is already registered" },
        { "an operation whose output schema is void", [&] { registry.add (voidOutput); },
          "-32603 Tool \"fresh\": outputSchema is missing (only a tool with a contentHandler may leave it void)" },
        { "an operation whose input schema leaves the dialect", [&] { registry.add (badInput); },
          "-32603 Tool \"fresh\": inputSchema: Unsupported schema keyword: format" },
        { "a resource without a reader", [&] { registry.add (noReader); },
          "-32603 Resource \"res://fresh\": has neither reader nor contentsReader; set exactly one" },
        { "a second resource of a URI", [&] { registry.add (resource ("res://taken")); },
          "-32603 Resource \"res://taken\": a resource of this URI is already registered" },
        { "a second template of a text", [&] { registry.add (resourceTemplate ("res://items/{id}")); },
          "-32603 Resource template \"res://items/{id}\": a template of this text is already registered" },
        { "a second prompt of a name", [&] { registry.add (Prompt { "taken", "other", "other" }); },
          "-32603 Prompt \"taken\": a prompt of this name is already registered" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (outcomeOf (c.add), c.outcome);
        // Compared after each refusal, not once at the end, so that a leftover entry is reported
        // with the case that made it.
        EXPECT_EQ (snapshot (registry), before);
    }
}

TEST_F (RegistryTest, TemplateForms)
{
    struct Case { const char* name; juce::String text; std::string outcome; };

    // These are the rules for a template with a plain reader: a prefix ending in "/", then one
    // named variable at the end. Where a text breaks several rules the expected message shows
    // which one is reported: "{i{d}" counts as two variables, not as a bad name.
    const Case cases[] = {
        { "a prefix and one variable", "res://items/{id}", "ok" },
        { "letters, digits and underscores", "res://other/{Item_2}", "ok" },
        { "the shortest prefix", "/{x}", "ok" },
        { "no prefix", "{id}", "-32603 Resource template \"{id}\": the {variable} must follow a prefix ending in \"/\"" },
        { "text after the variable", "res://items/{id}/x",
          "-32603 Resource template \"res://items/{id}/x\": a reader's template must end with its {variable}; "
          "a contentsReader takes variables anywhere" },
        { "two variables", "res://more/{a}{b}",
          "-32603 Resource template \"res://more/{a}{b}\": a reader's template takes one {variable}; a contentsReader takes several" },
        { "an empty variable", "res://items/{}", "-32603 Resource template \"res://items/{}\": the {variable} has no name" },
        { "a hyphen in the variable", "res://items/{a-b}",
          "-32603 Resource template \"res://items/{a-b}\": the variable name \"a-b\" may hold only letters, digits and underscores" },
        { "a prefix without a closing slash", "res://items{id}",
          "-32603 Resource template \"res://items{id}\": the {variable} must follow a prefix ending in \"/\"" },
        { "no variable at all", "res://items/id", "-32603 Resource template \"res://items/id\": a reader's template needs one {variable}" },
        { "an unclosed variable", "res://items/{id", "-32603 Resource template \"res://items/{id\": the {variable} is not closed" },
        { "a second opening brace inside", "res://items/{i{d}",
          "-32603 Resource template \"res://items/{i{d}\": a reader's template takes one {variable}; a contentsReader takes several" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Accepted templates stay registered while the loop goes on. The texts in the table
        // therefore differ, or a later case would meet the duplicate error instead of its own.
        EXPECT_EQ (outcomeOf ([&] { registry.add (resourceTemplate (c.text)); }), c.outcome);
    }

    // The text is a valid form that the table has not used, so the missing reader is the one fault
    // left to report.
    auto noReader = resourceTemplate ("res://fine/{id}");
    noReader.reader = nullptr;
    EXPECT_EQ (outcomeOf ([&] { registry.add (noReader); }),
               "-32603 Resource template \"res://fine/{id}\": has neither reader nor contentsReader; set exactly one");
}

//==============================================================================
TEST_F (RegistryTest, TemplateValuesAreOneSegmentTestedBeforeDecoding)
{
    registry.add (resourceTemplate ("res://items/{id}"));

    struct Case { const char* name; juce::String uri; std::string outcome; };

    const std::string unknown = "-32004 Unknown resource";

    // The segment test looks at the raw text and decoding follows. "a%2Fb" therefore holds no
    // slash when tested and reaches the reader as "a/b", while "a/b" is refused. This differs from
    // a contentsReader's template, which refuses an encoded slash. The NUL case is the exception
    // here, refused for what it would decode to.
    const Case cases[] = {
        { "a plain value", "res://items/42", "42" },
        { "percent escapes are decoded", "res://items/a%20b", "a b" },
        { "a plus is a space", "res://items/a+b", "a b" },
        { "UTF-8 escapes decode to one character", "res://items/caf%C3%A9", "caf\xc3\xa9" },
        { "an escaped slash passes the segment test", "res://items/a%2Fb", "a/b" },
        { "an empty value", "res://items/", unknown },
        { "two segments", "res://items/a/b", unknown },
        { "a query", "res://items/a?x", unknown },
        { "a fragment", "res://items/a#x", unknown },
        { "an escaped NUL would cut the value short", "res://items/a%00b", unknown },
        { "another prefix", "res://item/a", unknown },
        { "the prefix is case-sensitive", "RES://items/a", unknown },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A decoded value and an error arrive in the same string form, so the refusals need no
        // separate branch.
        EXPECT_EQ (templateValueFor (c.uri), c.outcome);
    }
}

TEST_F (RegistryTest, BrokenEscapesNeverCrashAReader)
{
    // One template serves all the URIs, whose last segment is a broken or incomplete escape, or
    // bytes that are not UTF-8.
    registry.add (resourceTemplate ("res://items/{id}"));

    for (auto* uri : { "res://items/%", "res://items/%zz", "res://items/%ff%fe", "res://items/%C3", "res://items/%0" })
    {
        SCOPED_TRACE (uri);
        // The test asks that the read ends normally. It does not fix what value the reader
        // receives for such text.
        EXPECT_EQ (readOutcome (uri), "ok");
    }
}

TEST_F (RegistryTest, TemplatesAreTriedInAscendingOrderUntilOneMatches)
{
    registry.add (resourceTemplate ("res://a/{x}"));
    registry.add (resourceTemplate ("res://a/b/{y}"));

    // "res://a/b/{y}" sorts first ('b' < '{'); where its value is not one segment the next is tried.
    EXPECT_EQ (jsonText (json (registry.read ("res://a/b/c", context)["contents"][0]["text"])),
               R"(["res://a/b/{y}", "c"])");
    EXPECT_EQ (jsonText (json (registry.read ("res://a/zz", context)["contents"][0]["text"])),
               R"(["res://a/{x}", "zz"])");
    // Both templates fail here: {y} would be "c/d" and {x} would be "b/c/d". The read ends as
    // unknown once no template is left.
    EXPECT_EQ (readOutcome ("res://a/b/c/d"), "-32004 Unknown resource");
}

TEST_F (RegistryTest, AResourceWinsOverAMatchingTemplate)
{
    // The template would accept "fixed" as its value, so both entries fit the URI. The answer
    // shows that exact URIs are looked up before templates.
    registry.add (resourceTemplate ("res://items/{id}"));
    registry.add (resource ("res://items/fixed", object ({ { "from", "resource" } })));

    EXPECT_EQ (jsonText (json (registry.read ("res://items/fixed", context)["contents"][0]["text"])),
               R"({"from": "resource"})");
}

TEST_F (RegistryTest, ReadResultCarriesTheRequestedUriAndMultiLineJson)
{
    registry.add (resourceTemplate ("res://items/{id}"));
    // In binary, 0.1 + 0.2 is slightly more than 0.3. The expected text shows that numbers are
    // written rounded, as 0.3, and not with all their digits.
    registry.add (resource ("res://doc", object ({ { "a", 1 }, { "b", 0.1 + 0.2 } })));

    EXPECT_EQ (jsonText (registry.read ("res://doc", context)),
               R"({"contents": [{"uri": "res://doc", "mimeType": "application/json", )"
               R"("text": "{\r\n  \"a\": 1,\r\n  \"b\": 0.3\r\n}"}]})");
    // The answer repeats the URI as the client wrote it, escape included, although the reader was
    // given "a b". A client can thus match the contents with its request.
    EXPECT_EQ (registry.read ("res://items/a%20b", context)["contents"][0]["uri"].toString(), "res://items/a%20b");
    // Checked after two reads, from a resource and from a template: neither leaves a context
    // behind.
    EXPECT_EQ (registry.executingContext(), nullptr);
}

TEST_F (RegistryTest, ReadChecksTheContextBeforeAnyReader)
{
    auto readerRan = false;
    registry.add (Resource { "res://doc", "n", "d", [&] (Context&) { readerRan = true; return juce::var(); } });

    // A bit set beforehand, to see whether a read clears it. It does not: a read adds its own bit,
    // while a top-level call starts from zero.
    context.requestedCapabilities = Capability::edit;
    cancelled = true;

    EXPECT_EQ (readOutcome ("res://doc"), "-32800 Request cancelled");
    // An unknown URI also reports the cancellation, so the context is consulted before the lookup.
    EXPECT_EQ (readOutcome ("res://nothing"), "-32800 Request cancelled");
    EXPECT_FALSE (readerRan);
    // The read capability is recorded although the request was refused.
    EXPECT_EQ (context.requestedCapabilities, (unsigned) (Capability::edit | Capability::read));
}

TEST_F (RegistryTest, ReaderErrorsPassThroughUnchanged)
{
    // The lambda states its return type because its body only throws, so the type could not be
    // deduced as juce::var.
    registry.add (Resource { "res://gone", "n", "d", [] (Context&) -> juce::var
                             { throw Error (-32005, "Project changed", object ({ { "why", 1 } })); } });

    try
    {
        // The call is wrapped in try instead of outcomeOf, since the error's data has to be
        // compared too, and FAIL() catches the case where nothing is thrown.
        registry.read ("res://gone", context);
        FAIL() << "the reader's error was swallowed";
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, -32005);
        EXPECT_STREQ (e.what(), "Project changed");
        EXPECT_EQ (jsonText (e.data), R"({"why": 1})");
    }
}

//==============================================================================
TEST_F (RegistryTest, PromptReturnsOneUserMessage)
{
    // The braces in the text must arrive untouched: a prompt's text is not a template, although it
    // looks like one here.
    registry.add (Prompt { "review", "Review the project", "Please review {this}." });

    EXPECT_EQ (jsonText (registry.prompt ("review", {}, context)),
               R"({"description": "Review the project", "messages": [{"role": "user", )"
               R"("content": {"type": "text", "text": "Please review {this}."}}]})");
    // Names are matched with their case, so "Review" does not find "review".
    EXPECT_EQ (outcomeOf ([&] { registry.prompt ("Review", {}, context); }), "-32602 Unknown prompt");
}

TEST_F (RegistryTest, ListingItemsHaveTheirMembersInOrder)
{
    registry.add (resource ("res://doc"));
    registry.add (resourceTemplate ("res://items/{id}"));
    registry.add (Prompt { "review", "Review it", "text" });

    // JSON text is compared whole, which fixes the order of the members and not just their
    // presence. The MIME type was not set by the helper; application/json is what a plain reader's
    // entry shows.
    EXPECT_EQ (jsonText (registry.resources ("")),
               R"({"resources": [{"uri": "res://doc", "name": "name of res://doc", "description": "about res://doc", )"
               R"("mimeType": "application/json"}]})");
    EXPECT_EQ (jsonText (registry.resourceTemplates ("")),
               R"({"resourceTemplates": [{"uriTemplate": "res://items/{id}", "name": "name", "description": "about", )"
               R"("mimeType": "application/json"}]})");
    EXPECT_EQ (jsonText (registry.prompts ("")), R"({"prompts": [{"name": "review", "description": "Review it"}]})");
    // No tool was registered, and the listing still has its member with an empty array, so a
    // client need not test for its absence.
    EXPECT_EQ (jsonText (registry.tools ("")), R"({"tools": []})");
}

TEST_F (RegistryTest, EveryListingPagesByOneHundred)
{
    // Describes one kind of listing by functions, so that the same steps check all four. The key
    // function predicts which key stands at a position after sorting.
    struct Listing
    {
        // Serves both as the trace text and as the member of the page that holds the entries, so
        // it must equal the protocol's word.
        const char* name;
        const char* keyMember;
        std::function<void (int)> addEntry;
        std::function<juce::var (const juce::String&)> page;
        std::function<juce::String (int)> key;
    };

    // The registry is shared by the four kinds. Entries of one kind do not show in the listings of
    // another, so the counts in the loop hold for each kind by itself.
    const Listing listings[] = {
        { "tools", "name", [&] (int i) { registry.add (tool (numbered ("tool-", i))); },
          [&] (const juce::String& c) { return registry.tools (c); }, [] (int i) { return numbered ("tool-", i); } },
        { "resources", "uri", [&] (int i) { registry.add (resource (numbered ("res://r", i))); },
          [&] (const juce::String& c) { return registry.resources (c); }, [] (int i) { return numbered ("res://r", i); } },
        { "resourceTemplates", "uriTemplate", [&] (int i) { registry.add (resourceTemplate (numbered ("res://t", i) + "/{v}")); },
          [&] (const juce::String& c) { return registry.resourceTemplates (c); },
          [] (int i) { return numbered ("res://t", i) + "/{v}"; } },
        { "prompts", "name", [&] (int i) { registry.add (Prompt { numbered ("prompt-", i), "d", "t" }); },
          [&] (const juce::String& c) { return registry.prompts (c); }, [] (int i) { return numbered ("prompt-", i); } },
    };

    for (const auto& listing : listings)
    {
        SCOPED_TRACE (listing.name);

        // Added in reverse so that the order comes from the keys, not from registration.
        for (int i = 99; i >= 0; --i)
            listing.addEntry (i);

        // Exactly 100 entries are the edge: the page is full and nothing follows. A cursor here
        // would send a client to fetch an empty page.
        const auto exactlyOnePage = listing.page ("");
        EXPECT_EQ (exactlyOnePage[listing.name].size(), 100);
        EXPECT_FALSE (exactlyOnePage.hasProperty ("nextCursor"));

        // Brings the total to 250, which must split into pages of 100, 100 and 50.
        for (int i = 249; i >= 100; --i)
            listing.addEntry (i);

        const auto first = listing.page ("");
        ASSERT_EQ (first[listing.name].size(), 100);
        // The cursor is the last key of the page, number 99, and the next page begins after it, at
        // number 100. No entry is repeated or skipped.
        EXPECT_EQ (first["nextCursor"].toString(), listing.key (99));
        EXPECT_EQ (first[listing.name][0][listing.keyMember].toString(), listing.key (0));

        const auto second = listing.page (first["nextCursor"]);
        EXPECT_EQ (second[listing.name].size(), 100);
        EXPECT_EQ (second[listing.name][0][listing.keyMember].toString(), listing.key (100));
        EXPECT_EQ (second["nextCursor"].toString(), listing.key (199));

        const auto third = listing.page (second["nextCursor"]);
        EXPECT_EQ (third[listing.name].size(), 50);
        EXPECT_FALSE (third.hasProperty ("nextCursor"));

        // "~" sorts after all the keys used here, so it stands for a cursor past the end. The
        // answer is an empty page without a cursor, not an error.
        EXPECT_EQ (jsonText (listing.page ("~")), "{\"" + std::string (listing.name) + "\": []}");
    }
}

TEST_F (RegistryTest, CursorsNeedNotBeKeysAndKeysSortByCodePoint)
{
    // The names are added out of order and include an upper-case letter and one beyond ASCII,
    // which a sort by language or without case would place differently.
    for (auto* name : { "b", "B", "a", "\xc3\xa9", "a1" })
        registry.add (tool (juce::String::fromUTF8 (name)));

    const auto names = [&] (const juce::String& cursor)
    {
        // The page is held in a local value because the loop below walks an array that belongs to
        // it.
        const auto page = registry.tools (cursor);
        juce::StringArray result;

        for (const auto& item : *page["tools"].getArray())
            result.add (item["name"].toString());

        return result.joinIntoString (",").toStdString();
    };

    // By code point: B is 66, a is 97, b is 98 and the accented e is 233. "a" comes before "a1"
    // because it is a prefix of it.
    EXPECT_EQ (names (""), "B,a,a1,b,\xc3\xa9");
    // "a0" is not a registered name. The page starts at the first key greater than the cursor, so
    // a client's cursor still works after its tool was removed.
    EXPECT_EQ (names ("a0"), "a1,b,\xc3\xa9");
    // The cursor's own entry is left out, which is what lets the last key of one page serve as the
    // start of the next.
    EXPECT_EQ (names ("a1"), "b,\xc3\xa9");
    EXPECT_EQ (names ("z"), "\xc3\xa9");
}

TEST_F (RegistryTest, ToolPagesAreNewWhileTheirEntriesAreTheToolsDescriptors)
{
    // Registered before "read" but expected after it, as the listing is sorted by name.
    auto rename = tool ("rename", Capability::edit);
    rename.description = "Renames an item";
    registry.add (rename);
    registry.add (tool ("read", Capability::read));
    const auto listed = jsonText (registry.tools (""));

    EXPECT_EQ (listed, jsonText (object ({ { "tools", array ({ tool ("read", Capability::read).descriptor(),
                                                                 rename.descriptor() }) } })));

    // Changes the page and its array as a caller might when completing an answer. The next listing
    // must not show it, so both have to be made anew for each request. The entries themselves are
    // not changed here.
    auto page = registry.tools ("");
    page.getDynamicObject()->setProperty ("resultType", "complete");
    page["tools"].getArray()->add (object ({ { "name", "added by the caller" } }));

    EXPECT_EQ (jsonText (registry.tools ("")), listed);
}

//==============================================================================
TEST (OperationDescriptor, HintsFollowCapabilitiesAndReversibility)
{
    struct Case { const char* name; unsigned capabilities; bool reversible; bool readOnly; bool destructive; };

    // 1 is read, 2 is edit and 3 is both. The read-only hint needs exactly read: neither 0 nor 2
    // gives it. The destructive hint is set when a tool is neither read-only nor reversible, so 3
    // without reversible is destructive and 3 with it is not.
    const Case cases[] = {
        { "read alone is read-only", 1, false, true, false },
        { "read alone stays read-only when reversible", 1, true, true, false },
        { "an irreversible edit is destructive", 3, false, false, true },
        { "a reversible edit is neither", 3, true, false, false },
        { "no capability and irreversible is destructive", 0, false, false, true },
        { "no capability and reversible is neither", 0, true, false, false },
        { "edit without read is not read-only", 2, false, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto operation = tool ("t", c.capabilities);
        operation.reversible = c.reversible;
        // Read from the descriptor, since the hints are derived there from the two fields set
        // above and not stored in the operation.
        const auto annotations = operation.descriptor()["annotations"];

        EXPECT_EQ ((bool) annotations["readOnlyHint"], c.readOnly);
        EXPECT_EQ ((bool) annotations["destructiveHint"], c.destructive);
    }
}

TEST (OperationDescriptor, HasSixMembersInOrderAndSharesTheSchemas)
{
    auto operation = tool ("rename", Capability::read | Capability::edit);
    operation.description = "Renames an item";
    // stringSchema() brings a maxLength of 16384 and schema() closes the object to other
    // properties. Both show in the expected text although they are not written here.
    operation.inputSchema = schema (object ({ { "to", stringSchema() } }), array ({ "to" }));
    operation.outputSchema = anySchema();
    operation.reversible = true;
    operation.openWorld = true;

    const auto descriptor = operation.descriptor();

    // Title and icons were not set and must not appear. The capabilities are sent as a number,
    // read 1 and edit 2 together 3.
    EXPECT_EQ (jsonText (descriptor),
               R"({"name": "rename", "description": "Renames an item", "inputSchema": {"type": "object", )"
               R"("properties": {"to": {"type": "string", "maxLength": 16384}}, "required": ["to"], )"
               R"("additionalProperties": false}, "outputSchema": {}, "annotations": {"readOnlyHint": false, )"
               R"("destructiveHint": false, "openWorldHint": true}, "_meta": {")" + std::string (vendorPrefix)
               + R"(/requiredCapabilities": 3, ")" + vendorPrefix + R"(/reversible": true}})");
    // Compares pointers, not contents: the descriptor refers to the operation's own schema object.
    // A change made through the descriptor would therefore change the tool's schema too.
    EXPECT_EQ (descriptor["inputSchema"].getDynamicObject(), operation.inputSchema.getDynamicObject());
}

TEST (OperationDescriptor, HighCapabilityBitsStayUnsigned)
{
    // The highest of 32 bits. Passed on as a signed int it would read -2147483648, so the number
    // has to be widened before it becomes a juce::var.
    const auto meta = tool ("t", 0x80000000u).descriptor()["_meta"];

    EXPECT_EQ (jsonText (meta[juce::Identifier (juce::String (vendorPrefix) + "/requiredCapabilities")]), "2147483648");
}

//==============================================================================
TEST_F (RegistryTest, CallValidatesAroundTheHandler)
{
    // Counts the runs, which tells a refusal before the handler from one after it.
    auto handlerRuns = 0;
    auto operation = tool ("rename", Capability::edit);
    operation.inputSchema = schema (object ({ { "to", stringSchema() } }), array ({ "to" }));
    operation.outputSchema = schema (object ({ { "renamed", json (R"({"type": "boolean"})") } }), array ({ "renamed" }));
    operation.handler = [&] (const juce::var& arguments, Context&)
    {
        ++handlerRuns;
        // The argument chooses the outcome: "bad result" returns the text "yes" where the output
        // schema asks for a boolean, and other names return a valid result.
        return arguments["to"] == "bad result" ? object ({ { "renamed", "yes" } }) : object ({ { "renamed", true } });
    };
    registry.add (operation);

    EXPECT_EQ (jsonText (registry.call ("rename", json (R"({"to": "b"})"), context)), R"({"renamed": true})");
    EXPECT_EQ (called ("rename", json ("{}")), "-32602 $: missing to");
    EXPECT_EQ (called ("rename", json (R"({"to": 1})")), "-32602 $.to: expected string");
    EXPECT_EQ (called ("rename", juce::var()), "-32602 $: expected object");
    EXPECT_EQ (called ("renam", json ("{}")), "-32602 Unknown tool: renam");
    // Of the five calls so far only the first reached the handler. Wrong arguments and an unknown
    // name must stop before it, as the handler may change the host's data.
    EXPECT_EQ (handlerRuns, 1);

    try
    {
        registry.call ("rename", json (R"({"to": "bad result"})"), context);
        FAIL() << "an invalid result was returned";
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, -32603);
        EXPECT_STREQ (e.what(), "Provider returned an invalid result");
        // The handler has already run when its result is refused. The data says so, since a caller
        // that simply repeats the call might apply the change twice.
        EXPECT_EQ (jsonText (e.data), R"({"operation": "rename", "mayHaveExecuted": true})");
    }

    // The refused result also counts as a run, which is why the error's data may not deny it.
    EXPECT_EQ (handlerRuns, 2);
}

// add() reads each schema once for all later calls: every keyword must be read there as
// validate reads it, to the same first violation, for the arguments and for the result.
TEST_F (RegistryTest, CallsAreCheckedAsValidateChecksThemForEveryKeyword)
{
    // The outcome is written for validate() on the arguments. What a refused result should report
    // is worked out from it by the lambda below the table.
    struct Case { const char* name; juce::var schema; juce::var value; std::string outcome; };

    // Built to separate the checks: "reads" has the right length but is not listed, and "read" is
    // listed but has 4 characters where 5 are needed. Description, title and default must be
    // accepted and have no effect on the check.
    const auto modes = json (R"({"type": "string", "enum": ["read", "write"], "minLength": 5, "maxLength": 5,
                                 "description": "d", "title": "t", "default": "read"})");
    const auto gain = json (R"({"type": "number", "minimum": -96.5, "maximum": 12})");
    // These bounds do not fit in 32 bits, so reading them as int would spoil them. The value one
    // above the maximum must still be told apart from it.
    const auto wide = object ({ { "type", "integer" }, { "minimum", (juce::int64) -10000000000 },
                                { "maximum", (juce::int64) 10000000000 } });
    // The size bounds are fractions on purpose. They are read as int, 1.5 as 1 and 2.5 as 2, so
    // one element passes and three do not. Compared as fractions, a single element would be too
    // few.
    const auto pairs = json (R"({"type": "array", "minItems": 1.5, "maxItems": 2.5, "items": {"type": "object",
                                 "properties": {"x": {"type": "integer"}, "y": {"type": "null"}}, "required": ["x"],
                                 "additionalProperties": false}})");
    const auto open = json (R"({"type": "object", "properties": {"a": {"type": "boolean"}}, "required": [],
                                "additionalProperties": true})");
    // Only a host can make the empty name, which JSON text never carries here.
    const juce::Identifier empty;
    // The property's name is the empty text. Messages then end oddly but correctly: "missing "
    // with nothing after it, and "$." as the path of the member.
    const auto emptyName = schema (object ({ { empty, integerSchema (0, 9) } }), array ({ "" }));
    // The required names are listed against the order of the properties. With both missing the
    // message names b, so the order of the required list decides.
    const auto twoRequired = schema (object ({ { "a", stringSchema() }, { "b", stringSchema() } }), array ({ "b", "a" }));

    // Several values break more than one rule, because the first violation reported is part of
    // what must agree. An enum compares as juce::var does, so the number 1 equals the text "1".
    // Members are checked in the order of the value, which puts $.b before $.a.
    const Case cases[] = {
        { "listed text of the right length", modes, "write", "ok" },
        { "the type before the enum", modes, 5, "-32602 $: expected string" },
        { "the enum before the length", modes, "reads", "-32602 $: unsupported value" },
        { "the length after the enum", modes, "read", "-32602 $: string length outside permitted range" },
        { "an enum compares as var does", json (R"({"type": "integer", "enum": ["1", 2.0]})"), 1, "ok" },
        { "an enum of numbers", json (R"({"type": "integer", "enum": ["1", 2.0]})"), 2, "ok" },
        { "a value no enum entry equals", json (R"({"type": "integer", "enum": ["1", 2.0]})"), 3,
          "-32602 $: unsupported value" },
        { "a fractional minimum", gain, -96.5, "ok" },
        { "below a fractional minimum", gain, -96.6, "-32602 $: number outside permitted range" },
        { "an integer maximum for a double", gain, 12.25, "-32602 $: number outside permitted range" },
        { "64-bit bounds", wide, (juce::int64) -10000000000, "ok" },
        { "beyond 64-bit bounds", wide, (juce::int64) 10000000001, "-32602 $: number outside permitted range" },
        { "a whole double is an integer", wide, 3.0, "ok" },
        { "a fraction is not an integer", wide, 3.5, "-32602 $: expected integer" },
        { "size bounds read as int", pairs, json (R"([{"x": 1}])"), "ok" },
        { "up to the upper size bound", pairs, json (R"([{"x": 1}, {"x": 2, "y": null}])"), "ok" },
        { "above a fractional size bound", pairs, json (R"([{"x": 1}, {"x": 2}, {"x": 3}])"),
          "-32602 $: array size outside permitted range" },
        { "below the size", pairs, json ("[]"), "-32602 $: array size outside permitted range" },
        { "an element's member", pairs, json (R"([{"x": 1}, {"x": 2, "y": 0}])"), "-32602 $[1].y: expected null" },
        { "an element's missing member", pairs, json (R"([{"y": null}])"), "-32602 $[0]: missing x" },
        { "an element's unknown member", pairs, json (R"([{"x": 1, "z": 1}])"), "-32602 $[0]: unknown property z" },
        { "an open object keeps checking its properties", open, json (R"({"b": 1, "a": "no"})"),
          "-32602 $.a: expected boolean" },
        { "an open object takes other members", open, json (R"({"b": 1, "a": true})"), "ok" },
        { "a boolean", json (R"({"type": "boolean"})"), false, "ok" },
        { "the empty name", emptyName, object ({ { empty, 1 } }), "ok" },
        { "the empty name missing", emptyName, json ("{}"), "-32602 $: missing " },
        { "the empty name in a path", emptyName, object ({ { empty, "x" } }), "-32602 $.: expected integer" },
        { "required names in their own order", twoRequired, json ("{}"), "-32602 $: missing b" },
        { "required before the members", twoRequired, json (R"({"a": 1})"), "-32602 $: missing b" },
        { "the members in the value's order", twoRequired, json (R"({"b": 1, "a": 2})"), "-32602 $.b: expected string" },
        { "an array is not an object", twoRequired, json ("[]"), "-32602 $: expected object" },
    };

    // A result that breaks its schema gets one fixed message whatever the violation was. Its
    // detail is dropped, so only "ok" passes through unchanged.
    const auto returned = [] (const std::string& outcome)
    {
        return outcome == "ok" ? outcome : "-32603 Provider returned an invalid result";
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // The case's name is part of the tool's name, since all the tools stay in one registry and
        // a repeated name would be refused.
        auto checksArguments = tool ("arguments-" + juce::String (c.name));
        checksArguments.inputSchema = c.schema;
        auto checksResult = tool ("result-" + juce::String (c.name));
        // The value under test is passed in as arguments and echoed by the handler. The input must
        // therefore accept any type, or the call would fail before the result was checked.
        checksResult.inputSchema = anySchema();
        checksResult.outputSchema = c.schema;
        checksResult.handler = [] (const juce::var& arguments, Context&) { return arguments; };
        registry.add (checksArguments);
        registry.add (checksResult);

        // Three ways to the same rules: validate() reads the schema directly, prevalidate() uses
        // the form that add() prepared for the arguments, and call() the one for the result. A
        // keyword that add() reads differently fails one of the last two.
        EXPECT_EQ (outcomeOf ([&] { validate (c.schema, c.value, "$", 0); }), c.outcome);
        EXPECT_EQ (outcomeOf ([&] { registry.prevalidate (checksArguments.name, c.value, context); }), c.outcome);
        EXPECT_EQ (called (checksResult.name, c.value), returned (c.outcome));
    }
}

TEST_F (RegistryTest, ArgumentsOfAnyDepthNeverExhaustTheStack)
{
    // One empty array wrapped 9999 times, 10000 levels in all. A check that called itself for each
    // level of the value could run out of stack.
    auto deep = array ({});

    for (int level = 1; level < 10000; ++level)
        deep = array ({ deep });

    auto operation = tool ("store");
    // The two properties lead the deep value along different paths: a schema that accepts
    // anything, and a list whose items must be strings.
    operation.inputSchema = schema (object ({ { "payload", anySchema() },
                                              { "list", json (R"({"type": "array", "items": {"type": "string"}})") } }),
                                    array ({}));
    registry.add (operation);

    EXPECT_EQ (called ("store", object ({ { "payload", deep } })), "ok");
    // The list's first element is an array and not a string, so the check ends at depth one
    // without looking further in.
    EXPECT_EQ (called ("store", object ({ { "list", deep } })), "-32602 $.list[0]: expected string");
    // The unknown name is reason enough to refuse, so the value behind it need not be examined.
    EXPECT_EQ (called ("store", object ({ { "other", deep } })), "-32602 $: unknown property other");
}

TEST_F (RegistryTest, CallConsultsTheContextBeforeTheArgumentsAndTheHandler)
{
    std::vector<std::string> steps;
    // Needs two capabilities, so that a profile which lacks them can be refused and both bits can
    // be looked for in the context afterwards.
    auto operation = tool ("script", Capability::edit | Capability::advanced);
    operation.inputSchema = schema (object ({ { "code", stringSchema() } }), array ({ "code" }));
    // Validator and handler only leave a mark. An empty list at the end proves that no case got as
    // far as either.
    operation.validator = [&] (const juce::var&, const Context&) { steps.push_back ("validator"); };
    operation.handler = [&] (const juce::var&, Context&) { steps.push_back ("handler"); return object ({}); };
    registry.add (operation);

    struct Case { const char* name; bool cancelled; double deadline; Access access; std::string outcome; };

    // One millisecond in the past on the high-resolution counter, the clock this deadline is meant
    // to be compared with.
    const auto passed = juce::Time::getMillisecondCounterHiRes() - 1.0;
    const auto never = std::numeric_limits<double>::infinity();

    const Case cases[] = {
        { "cancelled", true, never, Access::full, "-32800 Request cancelled" },
        { "past its deadline", false, passed, Access::full, "-32002 Request deadline exceeded" },
        { "a profile without the capabilities", false, never, Access::extended,
          "-32003 Access profile does not permit this operation" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case has a flag and a context of its own. The flag is declared first, because the
        // context is built from it and must not outlive it.
        std::atomic<bool> flag { c.cancelled };
        Context request (flag, c.deadline);
        request.grant.access = c.access;

        // The arguments lack "code": only a context consulted first reports the context's error.
        EXPECT_EQ (outcomeOf ([&] { registry.call ("script", json ("{}"), request); }), c.outcome);
        // The tool's capabilities are recorded even when the call is refused, so the context tells
        // what the request would have needed.
        EXPECT_EQ (request.requestedCapabilities, (unsigned) (Capability::edit | Capability::advanced));
    }

    EXPECT_TRUE (steps.empty()) << "neither the validator nor the handler ran";
}

TEST_F (RegistryTest, TheValidatorRunsAfterTheSchemaAndBeforeTheHandler)
{
    // Records the order of the steps over three calls, of which the schema, the validator and
    // nothing refuse one each.
    std::vector<std::string> steps;
    auto operation = tool ("move");
    operation.inputSchema = schema (object ({ { "to", stringSchema() } }), array ({ "to" }));
    operation.validator = [&] (const juce::var& arguments, const Context&)
    {
        steps.push_back ("validator");

        // An empty text satisfies stringSchema(), so this rule belongs to the validator. Its error
        // reaches the caller with its own code and message.
        if (arguments["to"] == "")
            throw Error (-32602, "Destination is empty", {});
    };
    operation.handler = [&] (const juce::var&, Context&) { steps.push_back ("handler"); return object ({}); };
    registry.add (operation);

    EXPECT_EQ (called ("move", json ("{}")), "-32602 $: missing to");
    EXPECT_EQ (called ("move", json (R"({"to": ""})")), "-32602 Destination is empty");
    EXPECT_EQ (called ("move", json (R"({"to": "x"})")), "ok");
    // Three calls leave three marks: none for the missing "to", one for the empty text, and two
    // for "x". The validator can therefore rely on arguments that fit the schema.
    EXPECT_EQ (steps, (std::vector<std::string> { "validator", "validator", "handler" }));
}

TEST_F (RegistryTest, HandlerExceptionsPassThroughUnchanged)
{
    // Uses the code that the registry itself gives for wrong arguments. The message and data show
    // that the handler's error is passed on and not replaced by one of the registry's.
    auto invalid = tool ("invalid");
    invalid.handler = [] (const juce::var&, Context&) -> juce::var
    { throw Error (-32602, "Item 7 does not exist", object ({ { "item", 7 } })); };
    auto broken = tool ("broken");
    broken.handler = [] (const juce::var&, Context&) -> juce::var { throw std::logic_error ("host bug"); };
    registry.add (invalid);
    registry.add (broken);

    try
    {
        registry.call ("invalid", json ("{}"), context);
        FAIL() << "the handler's error was swallowed";
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, -32602);
        EXPECT_STREQ (e.what(), "Item 7 does not exist");
        EXPECT_EQ (jsonText (e.data), R"({"item": 7})");
    }

    // An exception that is not an Error keeps its type as well, so the caller of call() must be
    // ready for exceptions of other types.
    EXPECT_THROW (registry.call ("broken", json ("{}"), context), std::logic_error);
}

//==============================================================================
TEST_F (RegistryTest, ExecutingContextIsRestoredOnEveryWayOut)
{
    // Filled from inside the handler, because the executing context is set only while a call runs.
    Context* seenInside = nullptr;
    auto fine = tool ("fine");
    fine.handler = [&] (const juce::var&, Context&) { seenInside = Registry::executingContext(); return object ({}); };
    auto throwing = tool ("throwing");
    throwing.handler = [] (const juce::var&, Context&) -> juce::var { throw std::runtime_error ("boom"); };
    auto invalidResult = tool ("invalidResult");
    // The number 1 breaks the open object schema that tool() sets for the output, so this call
    // fails after its handler has returned.
    invalidResult.handler = [] (const juce::var&, Context&) { return juce::var (1); };
    registry.add (fine);
    registry.add (throwing);
    registry.add (invalidResult);

    // Makes sure the starting point is clean: executingContext() is static, so a pointer left by
    // an earlier call would show here.
    ASSERT_EQ (Registry::executingContext(), nullptr);

    registry.call ("fine", json ("{}"), context);
    // The handler sees the caller's own context object, not a copy, so what it records there is
    // visible after the call.
    EXPECT_EQ (seenInside, &context);
    EXPECT_EQ (Registry::executingContext(), nullptr);

    // The exception leaves call() through its stack, so restoring the pointer must not depend on a
    // normal return.
    EXPECT_THROW (registry.call ("throwing", json ("{}"), context), std::runtime_error);
    EXPECT_EQ (Registry::executingContext(), nullptr);

    struct Case { const char* way; const char* name; juce::var arguments; std::string outcome; };

    // One case fails after the handler has run, one on its arguments and one at the lookup of the
    // name. All have to leave the pointer as they found it.
    const Case cases[] = {
        { "a result that breaks its schema", "invalidResult", json ("{}"), "-32603 Provider returned an invalid result" },
        { "arguments that break their schema", "fine", juce::var(), "-32602 $: expected object" },
        { "an unknown tool", "missing", json ("{}"), "-32602 Unknown tool: missing" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.way);
        EXPECT_EQ (called (c.name, c.arguments), c.outcome);
        EXPECT_EQ (Registry::executingContext(), nullptr);
    }
}

TEST_F (RegistryTest, NestedCallsAccumulateIntoTheOuterContextAndRestoreIt)
{
    // Takes the executing context at three moments: inside the nested call, after it has returned,
    // and after another nested call has failed.
    std::vector<Context*> seen;
    auto inner = tool ("inner", Capability::read);
    inner.handler = [&] (const juce::var&, Context&) { seen.push_back (Registry::executingContext()); return object ({}); };
    auto failing = tool ("failing", Capability::files);
    failing.handler = [] (const juce::var&, Context&) -> juce::var { throw Error (-32006, "Project closed", {}); };
    auto outer = tool ("outer", Capability::edit);
    // The outer handler passes its own context on to the nested calls, which is what lets them add
    // to the same accumulators.
    outer.handler = [&] (const juce::var&, Context& ctx)
    {
        ctx.requireFile (juce::File ("/tmp/outer.txt"));
        registry.call ("inner", json ("{}"), ctx);
        seen.push_back (Registry::executingContext());
        // The nested error is caught here, so the outer call goes on and succeeds. The entry that
        // follows shows that the pointer went back to the outer context and not to null.
        EXPECT_EQ (outcomeOf ([&] { registry.call ("failing", json ("{}"), ctx); }), "-32006 Project closed");
        seen.push_back (Registry::executingContext());
        return object ({});
    };
    registry.add (inner);
    registry.add (failing);
    registry.add (outer);

    // Leftovers of an earlier request, which the outer call must clear. If they stayed, this
    // request would seem to have needed more than it did.
    context.requestedCapabilities = Capability::advanced;
    context.approvedFiles.add ("/stale");

    registry.call ("outer", json ("{}"), context);

    // The nested calls share one context, so all three entries are equal. A null at the second or
    // third place would mean that a nested call had cleared the pointer.
    EXPECT_EQ (seen, (std::vector<Context*> { &context, &context, &context }));
    EXPECT_EQ (Registry::executingContext(), nullptr);
    // Edit comes from the outer tool, read and files from the nested ones, the failed one
    // included. The advanced bit set before the call is gone.
    EXPECT_EQ (context.requestedCapabilities, (unsigned) (Capability::edit | Capability::read | Capability::files));
    // The file approved before the nested calls is still there, so a nested call does not reset
    // the accumulators, while "/stale" was cleared at the start.
    EXPECT_EQ (context.approvedFiles, juce::StringArray ("/tmp/outer.txt"));
}

TEST_F (RegistryTest, ATopLevelCallResetsTheAccumulatorsEvenForAnUnknownTool)
{
    // Values from an earlier request. Since the unknown name fails at the lookup, they can be gone
    // afterwards only if the reset comes before it.
    context.requestedCapabilities = Capability::edit;
    context.approvedFiles.add ("/stale");

    EXPECT_EQ (called ("missing", json ("{}")), "-32602 Unknown tool: missing");
    EXPECT_EQ (context.requestedCapabilities, 0u);
    EXPECT_TRUE (context.approvedFiles.isEmpty());
}

TEST_F (RegistryTest, PrevalidateChecksWithoutRunningOrResetting)
{
    auto handlerRan = false;
    // Starts as a pointer that is not null, so the null expected at the end proves both that the
    // validator ran and that it saw no executing context.
    Context* seenByValidator = &context;
    auto operation = tool ("rename", Capability::edit);
    operation.inputSchema = schema (object ({ { "to", stringSchema() } }), array ({ "to" }));
    operation.validator = [&] (const juce::var&, const Context&) { seenByValidator = Registry::executingContext(); };
    operation.handler = [&] (const juce::var&, Context&) { handlerRan = true; return object ({}); };
    registry.add (operation);

    // Must survive, because prevalidate() adds the tool's capability to what is there and does not
    // start anew as a top-level call does.
    context.requestedCapabilities = Capability::files;
    // prevalidate() is given a const context and still records capabilities in it, so const here
    // does not mean that the accumulators stay as they are.
    const Context& readOnlyView = context;

    // Arguments and names are checked with the same messages as in a call, but success has no
    // result, as nothing was executed.
    EXPECT_EQ (outcomeOf ([&] { registry.prevalidate ("rename", json (R"({"to": "x"})"), readOnlyView); }), "ok");
    EXPECT_EQ (outcomeOf ([&] { registry.prevalidate ("rename", json ("{}"), readOnlyView); }), "-32602 $: missing to");
    EXPECT_EQ (outcomeOf ([&] { registry.prevalidate ("other", json ("{}"), readOnlyView); }), "-32602 Unknown tool: other");
    EXPECT_FALSE (handlerRan);
    EXPECT_EQ (seenByValidator, nullptr);
    // Files was there before and edit was added by the tool's checks. Repeated checks, and the one
    // for an unknown tool, leave both bits in place.
    EXPECT_EQ (context.requestedCapabilities, (unsigned) (Capability::files | Capability::edit));
}
