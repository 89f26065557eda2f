// Every refusal of a registration, each with its exact code and message: the entry named by its
// key and the rule it broke, so that a host with many entries finds the one it built wrongly.

#include <McpCore.h>
#include <ErrorOutcome.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using namespace varnock::mcp;
using varnock::test::outcomeOf;

namespace
{
    juce::var json (const juce::String& text)
    {
        return juce::JSON::parse (text);
    }

    Operation tool (const juce::String& name)
    {
        Operation operation;
        operation.name = name;
        operation.inputSchema = openObjectSchema();
        operation.outputSchema = openObjectSchema();
        operation.handler = [] (const juce::var&, Context&) { return object ({}); };
        return operation;
    }

    Operation withInput (Operation operation, juce::var inputSchema)
    {
        operation.inputSchema = std::move (inputSchema);
        return operation;
    }

    Operation withOutput (Operation operation, juce::var outputSchema)
    {
        operation.outputSchema = std::move (outputSchema);
        return operation;
    }

    Operation withDeadline (Operation operation, double deadlineMs)
    {
        operation.deadlineMs = deadlineMs;
        return operation;
    }

    Operation withBothHandlers (Operation operation)
    {
        operation.contentHandler = [] (const juce::var&, Context&) { return ToolResult {}; };
        return operation;
    }

    Operation withoutHandler (Operation operation)
    {
        operation.handler = nullptr;
        return operation;
    }

    Resource resource (const juce::String& uri)
    {
        return { uri, "name", "about", [] (Context&) { return juce::var ("fixed"); } };
    }

    ResourceTemplate oneValueTemplate (const juce::String& uriTemplate)
    {
        return { uriTemplate, "name", "about", [] (const juce::String& value, Context&) { return juce::var (value); } };
    }

    ResourceTemplate contentsTemplate (const juce::String& uriTemplate)
    {
        ResourceTemplate resourceTemplate;
        resourceTemplate.uriTemplate = uriTemplate;
        resourceTemplate.contentsReader = [] (const std::map<juce::String, juce::String>&, Context&)
        {
            return std::vector<ResourceContents> { ResourceContents::text ("x") };
        };
        return resourceTemplate;
    }

    Prompt prompt (const juce::String& name, std::vector<PromptArgument> arguments = {})
    {
        Prompt made { name, "about", "text" };
        made.arguments = std::move (arguments);
        return made;
    }

    const char* const objectMembers = "Object schemas must declare properties, required, and additionalProperties";
}

//==============================================================================
TEST (RegistrationRefusals, NameTheEntryAndTheRuleItBreaks)
{
    Registry registry;
    registry.add (tool ("taken"));
    registry.add (resource ("res://taken"));
    registry.add (oneValueTemplate ("res://taken/{id}"));
    registry.add (prompt ("taken"));

    auto readerless = resource ("res://x");
    readerless.reader = nullptr;
    auto twoReaders = resource ("res://x");
    twoReaders.contentsReader = [] (Context&) { return std::vector<ResourceContents> {}; };
    auto readerlessTemplate = oneValueTemplate ("res://x/{id}");
    readerlessTemplate.reader = nullptr;
    auto twoReadersTemplate = contentsTemplate ("res://x/{id}");
    twoReadersTemplate.reader = [] (const juce::String&, Context&) { return juce::var(); };

    struct Case { const char* name; std::function<void()> registers; std::string outcome; };

    const Case cases[] = {
        // Tools
        { "both handlers", [&] { registry.add (withBothHandlers (tool ("export"))); },
          "-32603 Tool \"export\": has both handler and contentHandler; set exactly one" },
        { "no handler", [&] { registry.add (withoutHandler (tool ("export"))); },
          "-32603 Tool \"export\": has neither handler nor contentHandler; set exactly one" },
        { "a replacement is checked too", [&] { registry.replace (withoutHandler (tool ("taken"))); },
          "-32603 Tool \"taken\": has neither handler nor contentHandler; set exactly one" },
        { "a taken name", [&] { registry.add (tool ("taken")); },
          "-32603 Tool \"taken\": a tool of this name is already registered" },
        { "an empty name is named as empty", [&] { registry.add (withoutHandler (tool (""))); },
          "-32603 Tool \"\": has neither handler nor contentHandler; set exactly one" },
        { "no input schema", [&] { registry.add (withInput (tool ("export"), {})); },
          "-32603 Tool \"export\": inputSchema is missing" },
        { "an input schema that is an array", [&] { registry.add (withInput (tool ("export"), json ("[]"))); },
          "-32603 Tool \"export\": inputSchema must be a schema object" },
        { "an input schema that is text", [&] { registry.add (withInput (tool ("export"), "object")); },
          "-32603 Tool \"export\": inputSchema must be a schema object" },
        { "a keyword outside the dialect", [&] { registry.add (withInput (tool ("export"), json (R"({"type": "string", "format": "email"})"))); },
          "-32603 Tool \"export\": inputSchema: Unsupported schema keyword: format" },
        { "an object schema without its members", [&] { registry.add (withInput (tool ("export"), json (R"({"type": "object"})"))); },
          std::string ("-32603 Tool \"export\": inputSchema: ") + objectMembers },
        { "a property that is no schema", [&] {
              registry.add (withInput (tool ("export"), schema (object ({ { "a", array ({}) } }), array ({})))); },
          "-32603 Tool \"export\": inputSchema: Invalid operation schema" },
        { "a required property not declared", [&] {
              registry.add (withInput (tool ("export"), schema (object ({}), array ({ "a" })))); },
          "-32603 Tool \"export\": inputSchema: Invalid required property" },
        { "no type", [&] { registry.add (withInput (tool ("export"), json (R"({"description": "x"})"))); },
          "-32603 Tool \"export\": inputSchema: A schema must declare a supported type" },
        { "a bound that is no number", [&] { registry.add (withInput (tool ("export"), json (R"({"type": "string", "maxLength": "9"})"))); },
          "-32603 Tool \"export\": inputSchema: Invalid schema keyword value: maxLength" },
        { "a 2020-12 reference to nothing", [&] {
              registry.add (withInput (tool ("export"), json (R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "$ref": "#/$defs/none"})"))); },
          "-32603 Tool \"export\": inputSchema: Unresolvable schema reference: #/$defs/none" },
        { "a handler without an output schema", [&] { registry.add (withOutput (tool ("export"), {})); },
          "-32603 Tool \"export\": outputSchema is missing (only a tool with a contentHandler may leave it void)" },
        { "an output schema that is an array", [&] { registry.add (withOutput (tool ("export"), json ("[]"))); },
          "-32603 Tool \"export\": outputSchema must be a schema object" },
        { "a deadline of zero", [&] { registry.add (withDeadline (tool ("export"), 0.0)); },
          "-32603 Tool \"export\": deadlineMs must be above 0 (infinity for no limit)" },
        { "a deadline in the past", [&] { registry.add (withDeadline (tool ("export"), -1.0)); },
          "-32603 Tool \"export\": deadlineMs must be above 0 (infinity for no limit)" },
        { "a deadline that is not a number", [&] { registry.add (withDeadline (tool ("export"), std::nan (""))); },
          "-32603 Tool \"export\": deadlineMs must be above 0 (infinity for no limit)" },
        { "an output schema outside the dialect", [&] { registry.add (withOutput (tool ("export"), json (R"({"type": "date"})"))); },
          "-32603 Tool \"export\": outputSchema: A schema must declare a supported type" },

        // Resources
        { "a resource without a reader", [&] { registry.add (readerless); },
          "-32603 Resource \"res://x\": has neither reader nor contentsReader; set exactly one" },
        { "a resource with both readers", [&] { registry.add (twoReaders); },
          "-32603 Resource \"res://x\": has both reader and contentsReader; set exactly one" },
        { "a taken URI", [&] { registry.add (resource ("res://taken")); },
          "-32603 Resource \"res://taken\": a resource of this URI is already registered" },

        // Resource templates
        { "a template without a reader", [&] { registry.add (readerlessTemplate); },
          "-32603 Resource template \"res://x/{id}\": has neither reader nor contentsReader; set exactly one" },
        { "a template with both readers", [&] { registry.add (twoReadersTemplate); },
          "-32603 Resource template \"res://x/{id}\": has both reader and contentsReader; set exactly one" },
        { "a taken template", [&] { registry.add (oneValueTemplate ("res://taken/{id}")); },
          "-32603 Resource template \"res://taken/{id}\": a template of this text is already registered" },
        { "a reader's template without a variable", [&] { registry.add (oneValueTemplate ("res://x")); },
          "-32603 Resource template \"res://x\": a reader's template needs one {variable}" },
        { "a reader's template of two variables", [&] { registry.add (oneValueTemplate ("res://x/{a}/{b}")); },
          "-32603 Resource template \"res://x/{a}/{b}\": a reader's template takes one {variable}; a contentsReader takes several" },
        { "an unclosed variable", [&] { registry.add (oneValueTemplate ("res://x/{id")); },
          "-32603 Resource template \"res://x/{id\": the {variable} is not closed" },
        { "a variable before the end", [&] { registry.add (oneValueTemplate ("project://{id}/x")); },
          "-32603 Resource template \"project://{id}/x\": a reader's template must end with its {variable}; "
          "a contentsReader takes variables anywhere" },
        { "a variable without a name", [&] { registry.add (oneValueTemplate ("res://x/{}")); },
          "-32603 Resource template \"res://x/{}\": the {variable} has no name" },
        { "a variable name of other characters", [&] { registry.add (oneValueTemplate ("res://x/{a.b}")); },
          "-32603 Resource template \"res://x/{a.b}\": the variable name \"a.b\" may hold only letters, digits and underscores" },
        { "a prefix without its slash", [&] { registry.add (oneValueTemplate ("res://x{id}")); },
          "-32603 Resource template \"res://x{id}\": the {variable} must follow a prefix ending in \"/\"" },
        { "a contentsReader's template that RFC 6570 does not read", [&] { registry.add (contentsTemplate ("res://x/{id*}")); },
          "-32603 Resource template \"res://x/{id*}\": not a URI template of RFC 6570 levels 1 to 3 that a contentsReader can match" },

        // Prompts
        { "an argument without a name", [&] { registry.add (prompt ("review", { { "object", {}, {} }, { "", {}, {} } })); },
          "-32603 Prompt \"review\": an argument has no name" },
        { "an argument declared twice", [&] { registry.add (prompt ("review", { { "object", {}, {} }, { "object", {}, {} } })); },
          "-32603 Prompt \"review\": argument \"object\" is declared twice" },
        { "a taken prompt name", [&] { registry.add (prompt ("taken")); },
          "-32603 Prompt \"taken\": a prompt of this name is already registered" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (outcomeOf (c.registers), c.outcome);
    }
}

TEST (RegistrationRefusals, AContentToolMayDeclareNoOutputSchemaButNotABrokenOne)
{
    Registry registry;
    auto content = withoutHandler (tool ("render"));
    content.contentHandler = [] (const juce::var&, Context&) { return ToolResult {}; };
    content.outputSchema = juce::var();
    EXPECT_EQ (outcomeOf ([&] { registry.add (content); }), "ok");

    content.outputSchema = json (R"({"type": "object"})");
    EXPECT_EQ (outcomeOf ([&] { registry.replace (content); }), std::string ("-32603 Tool \"render\": outputSchema: ") + objectMembers);
}
