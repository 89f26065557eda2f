#include "ConformanceFixtures.h"

#include <algorithm>
#include <thread>

namespace varnock::host
{
using namespace varnock::mcp;

namespace
{
    using Arguments = std::map<juce::String, juce::String>;

    //==============================================================================
    /** A 1x1 red PNG. */
    juce::MemoryBlock redPixelPng()
    {
        juce::MemoryOutputStream bytes;
        juce::Base64::convertFromBase64 (bytes, "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mP4z8AAAAMBAQD3A0FDAAAAAElFTkSuQmCC");
        return bytes.getMemoryBlock();
    }

    /** A WAV file of eight samples of silence: 8 kHz, mono, 8-bit PCM. */
    juce::MemoryBlock silentWav()
    {
        constexpr int samples = 8;
        juce::MemoryOutputStream bytes;
        bytes.write ("RIFF", 4);
        bytes.writeInt (36 + samples);
        bytes.write ("WAVEfmt ", 8);
        bytes.writeInt (16);        // size of the format chunk
        bytes.writeShort (1);       // PCM
        bytes.writeShort (1);       // channels
        bytes.writeInt (8000);      // sample rate
        bytes.writeInt (8000);      // bytes a second
        bytes.writeShort (1);       // bytes a frame
        bytes.writeShort (8);       // bits a sample
        bytes.write ("data", 4);
        bytes.writeInt (samples);
        bytes.writeRepeatedByte ((juce::uint8) 0x80, samples);
        return bytes.getMemoryBlock();
    }

    ResourceContents textItem (const juce::String& uri, const juce::String& text, const juce::String& mimeType = "text/plain")
    {
        auto item = ResourceContents::text (text, mimeType);
        item.uri = uri;
        return item;
    }

    //==============================================================================
    /** Every structured fixture answers {"text": ...}. MCP clients accept only object output
        schemas, so the structure is declared rather than left open with anySchema(). */
    Operation fixtureTool (const juce::String& name, const juce::String& description)
    {
        Operation operation;
        operation.name = name;
        operation.description = description;
        operation.inputSchema = schema (object ({}), array ({}));
        operation.requiredCapabilities = Capability::read;
        return operation;
    }

    Operation answering (const juce::String& name, const juce::String& description, const juce::String& text)
    {
        auto operation = fixtureTool (name, description);
        operation.outputSchema = schema (object ({ { "text", stringSchema() } }), array ({ "text" }));
        operation.handler = [text] (const juce::var&, Context&) { return object ({ { "text", text } }); };
        return operation;
    }

    Operation answeringWith (const juce::String& name, const juce::String& description, std::function<ToolResult()> result)
    {
        auto operation = fixtureTool (name, description);
        operation.contentHandler = [result] (const juce::var&, Context&) { return result(); };
        return operation;
    }

    ToolResult resultOf (std::vector<Content> content)
    {
        ToolResult result;
        result.content = std::move (content);
        return result;
    }

    /** The input schema that the suite's json-schema-2020-12 scenario looks for in tools/list,
        member for member. */
    juce::var contactSchema()
    {
        const auto required = [] (const char* name) { return object ({ { "required", array ({ name }) } }); };
        const auto address = object ({ { "$anchor", "addressDef" }, { "type", "object" },
                                       { "properties", object ({ { "street", object ({ { "type", "string" } }) },
                                                                 { "city", object ({ { "type", "string" } }) } }) } });
        return object ({
            { "$schema", "https://json-schema.org/draft/2020-12/schema" },
            { "type", "object" },
            { "$defs", object ({ { "address", address } }) },
            { "properties", object ({ { "name", object ({ { "type", "string" } }) },
                                      { "address", object ({ { "$ref", "#/$defs/address" } }) },
                                      { "contactMethod", object ({ { "type", "string" }, { "enum", array ({ "phone", "email" }) } }) },
                                      { "phone", object ({ { "type", "string" } }) },
                                      { "email", object ({ { "type", "string" } }) } }) },
            { "allOf", array ({ object ({ { "anyOf", array ({ required ("phone"), required ("email") }) } }) }) },
            { "if", object ({ { "properties", object ({ { "contactMethod", object ({ { "const", "phone" } }) } }) },
                              { "required", array ({ "contactMethod" }) } }) },
            { "then", required ("phone") },
            { "else", required ("email") },
            { "additionalProperties", false },
        });
    }

    void addContentTools (Registry& registry)
    {
        registry.add (answeringWith ("test_image_content", "Returns a PNG image",
                                     [] { return resultOf ({ Content::image (redPixelPng(), "image/png") }); }));
        registry.add (answeringWith ("test_audio_content", "Returns a WAV sound",
                                     [] { return resultOf ({ Content::audio (silentWav(), "audio/wav") }); }));
        registry.add (answeringWith ("test_embedded_resource", "Returns an embedded text resource", [] {
            return resultOf ({ Content::embedded (textItem ("test://embedded-resource", "This is an embedded resource content.")) });
        }));
        registry.add (answeringWith ("test_multiple_content_types", "Returns text, an image and an embedded resource", [] {
            return resultOf ({ Content::text ("Multiple content types test:"),
                               Content::image (redPixelPng(), "image/png"),
                               Content::embedded (textItem ("test://mixed-content-resource", R"({"test":"data","value":123})", "application/json")) });
        }));
        registry.add (answeringWith ("test_error_handling", "Always fails with an error result",
                                     [] { return ToolResult::error ("This tool intentionally returns an error for testing"); }));

        auto schemaTool = answering ("json_schema_2020_12_tool", "Tool with JSON Schema 2020-12 features", "Contact recorded");
        schemaTool.inputSchema = contactSchema();
        registry.add (schemaTool);
    }

    /** A structured fixture that tells its client something in three steps, 50 ms apart as
        the suite's scenarios ask, so that the notices reach the client one by one while the
        call runs. */
    Operation tellingInSteps (const juce::String& name, const juce::String& description, const juce::String& text,
                              std::function<void (int step, const Context&)> tell)
    {
        auto operation = answering (name, description, text);
        operation.handler = [text, tell] (const juce::var&, Context& context)
        {
            for (int step = 0; step < 3; ++step)
            {
                if (step > 0)
                {
                    std::this_thread::sleep_for (std::chrono::milliseconds (50));
                    context.check();
                }

                tell (step, context);
            }

            return object ({ { "text", text } });
        };
        return operation;
    }

    /** The suite counts the progress of one tool and the log messages of two: one it calls in
        a session after logging/setLevel, one it calls stateless without a level, when no
        message may come. */
    void addNoticeTools (Registry& registry)
    {
        registry.add (tellingInSteps ("test_tool_with_progress", "Reports progress 0, 50 and 100 of 100", "Progress tool completed",
                                      [] (int step, const Context& context) { context.progress (step * 50, 100); }));

        const auto logThreeLines = [] (int step, const Context& context)
        {
            const char* const lines[] = { "Tool execution started", "Tool processing data", "Tool execution completed" };
            context.log (LogLevel::info, lines[step]);
        };

        for (const auto* name : { "test_logging_tool", "test_tool_with_logging" })
            registry.add (tellingInSteps (name, "Logs three messages at the info level", "Logging tool completed", logThreeLines));

        registry.setLogging (true);

        // Ends its stream at once; the client resumes it with Last-Event-ID for the answer.
        auto reconnection = answering ("test_reconnection", "Ends its event stream mid-call; resume it for the answer", "Reconnection completed");
        reconnection.handler = [] (const juce::var&, Context& context)
        {
            context.endStreamForNow();
            return object ({ { "text", "Reconnection completed" } });
        };
        registry.add (reconnection);
    }

    /** Tools that change the tool or prompt list as they run, so that clients are told. */
    void addListChangingTools (Registry& registry)
    {
        registry.add (answeringWith ("test_trigger_tool_change", "Adds or replaces test_added_tool", [&registry] {
            registry.replace (answering ("test_added_tool", "Added by test_trigger_tool_change", "Added tool"));
            return resultOf ({ Content::text ("Tool list changed") });
        }));
        registry.add (answeringWith ("test_trigger_prompt_change", "Adds or replaces test_added_prompt", [&registry] {
            registry.replace (Prompt { "test_added_prompt", "Added by test_trigger_prompt_change", "An added prompt." });
            return resultOf ({ Content::text ("Prompt list changed") });
        }));
    }

    //==============================================================================
    /** A requested schema of one required member of the type, as the suite's questions ask. */
    juce::var formOf (const juce::String& member, const juce::String& type)
    {
        return object ({ { "type", "object" }, { "properties", object ({ { member, object ({ { "type", type } }) } }) },
                         { "required", array ({ member }) } });
    }

    /** sampling/createMessage params: one user message of text. */
    juce::var samplingOf (const juce::String& text, int maxTokens)
    {
        const auto content = object ({ { "type", "text" }, { "text", text } });
        return object ({ { "messages", array ({ object ({ { "role", "user" }, { "content", content } }) }) }, { "maxTokens", maxTokens } });
    }

    /** What the client's elicitation answer said, as the suite's scenarios look for it. */
    juce::String elicited (const juce::var& answer)
    {
        return "action=" + answer["action"].toString() + ", content=" + toCompactJson (answer["content"]);
    }

    /** A fixture whose text block its handler makes from the client's answers; it asks
        the same questions, in the same order, each time it runs. */
    Operation askingTool (const juce::String& name, const juce::String& description,
                          std::function<juce::String (const juce::var& arguments, Context&)> ask)
    {
        auto operation = fixtureTool (name, description);
        operation.contentHandler = [ask] (const juce::var& arguments, Context& context)
        { return resultOf ({ Content::text (ask (arguments, context)) }); };
        return operation;
    }

    /** The schema of the elicitation that offers a default for every primitive type. */
    juce::var defaultsForm()
    {
        const auto field = [] (const char* type, const juce::var& value) { return object ({ { "type", type }, { "default", value } }); };
        auto status = field ("string", "active");
        status.getDynamicObject()->setProperty ("enum", array ({ "active", "inactive", "pending" }));
        return object ({ { "type", "object" },
                         { "properties", object ({ { "name", field ("string", "John Doe") }, { "age", field ("integer", 30) },
                                                   { "score", field ("number", 95.5) }, { "status", status },
                                                   { "verified", field ("boolean", true) } }) } });
    }

    /** The schema of the elicitation that offers every kind of enum: untitled and titled, single
        and multiple choice, and the legacy enumNames. */
    juce::var enumsForm()
    {
        const auto titled = [] (const char* noun)
        {
            const auto choice = [noun] (const char* value, const char* ordinal)
            { return object ({ { "const", value }, { "title", juce::String (ordinal) + " " + noun } }); };
            return array ({ choice ("value1", "First"), choice ("value2", "Second"), choice ("value3", "Third") });
        };
        const auto options = object ({ { "type", "string" }, { "enum", array ({ "option1", "option2", "option3" }) } });
        return object ({ { "type", "object" },
                         { "properties", object ({
                             { "untitledSingle", options },
                             { "titledSingle", object ({ { "type", "string" }, { "oneOf", titled ("Option") } }) },
                             { "legacyEnum", object ({ { "type", "string" }, { "enum", array ({ "opt1", "opt2", "opt3" }) },
                                                       { "enumNames", array ({ "Option One", "Option Two", "Option Three" }) } }) },
                             { "untitledMulti", object ({ { "type", "array" }, { "items", options } }) },
                             { "titledMulti", object ({ { "type", "array" }, { "items", object ({ { "anyOf", titled ("Choice") } }) } }) } }) } });
    }

    juce::var withArgument (const char* name)
    {
        return schema (object ({ { name, stringSchema() } }), array ({ name }));
    }

    /** The tools the suite calls in a session, where the question goes out on the call's stream. */
    void addSessionAskingTools (Registry& registry)
    {
        auto sampling = askingTool ("test_sampling", "Asks the client's model the prompt it is given", [] (const juce::var& arguments, Context& context)
        {
            const auto answer = context.ask (ClientRequest::sampling ("prompt", samplingOf (arguments["prompt"], 100)));
            return "LLM response: " + answer["content"]["text"].toString();
        });
        sampling.inputSchema = withArgument ("prompt");
        registry.add (sampling);

        auto elicitation = askingTool ("test_elicitation", "Asks the user for a user name and an email address", [] (const juce::var& arguments, Context& context)
        {
            const auto describe = [] (const char* text) { return object ({ { "type", "string" }, { "description", text } }); };
            const auto form = object ({ { "type", "object" },
                                        { "properties", object ({ { "username", describe ("User's response") }, { "email", describe ("User's email address") } }) },
                                        { "required", array ({ "username", "email" }) } });
            return "User response: " + elicited (context.ask (ClientRequest::elicitation ("user", arguments["message"], form)));
        });
        elicitation.inputSchema = withArgument ("message");
        registry.add (elicitation);

        const auto elicitingForm = [] (const juce::String& name, const juce::String& description, const juce::var& form)
        {
            return askingTool (name, description, [form] (const juce::var&, Context& context)
            { return "Elicitation completed: " + elicited (context.ask (ClientRequest::elicitation ("form", "Please review the form", form))); });
        };
        registry.add (elicitingForm ("test_elicitation_sep1034_defaults", "Asks with a default for every primitive type", defaultsForm()));
        registry.add (elicitingForm ("test_elicitation_sep1330_enums", "Asks with every kind of enum", enumsForm()));
    }

    /** The three questions of different kinds that the suite expects in one round. */
    std::vector<ClientRequest> questionsOfEveryKind()
    {
        return { ClientRequest::elicitation ("user_name", "What is your name?", formOf ("name", "string")),
                 ClientRequest::sampling ("greeting", samplingOf ("Generate a greeting", 50)),
                 ClientRequest::roots ("client_roots") };
    }

    juce::String answersText (const std::map<juce::String, juce::var>& answers)
    {
        auto all = object ({});
        for (const auto& [key, answer] : answers)
            all.getDynamicObject()->setProperty (key, answer);
        return "Answers: " + toCompactJson (all);
    }

    /** The tools the suite calls stateless, where a question ends the round input_required and
        the retry carries the answers; they run as well in a session. */
    void addRoundTools (Registry& registry)
    {
        registry.add (askingTool ("test_input_required_result_elicitation", "Asks the user's name", [] (const juce::var&, Context& context)
        {
            const auto answer = context.ask (ClientRequest::elicitation ("user_name", "What is your name?", formOf ("name", "string")));
            return "Hello, " + answer["content"]["name"].toString() + "!";
        }));
        registry.add (askingTool ("test_input_required_result_sampling", "Asks the client's model a question", [] (const juce::var&, Context& context)
        {
            return context.ask (ClientRequest::sampling ("capital_question", samplingOf ("What is the capital of France?", 100)))["content"]["text"].toString();
        }));
        registry.add (askingTool ("test_input_required_result_list_roots", "Asks the client's roots", [] (const juce::var&, Context& context)
        {
            juce::StringArray uris;
            const auto roots = context.ask (ClientRequest::roots ("client_roots"))["roots"];
            for (int i = 0; i < roots.size(); ++i)
                uris.add (roots[i]["uri"].toString());
            return "Client roots: " + uris.joinIntoString (", ");
        }));

        // Its answer says that the requestState came back intact: the answers it carries would
        // not have reached the handler otherwise.
        const auto confirming = [] (const juce::String& name)
        {
            return askingTool (name, "Asks for a confirmation", [] (const juce::var&, Context& context)
            {
                const auto answer = context.ask (ClientRequest::elicitation ("confirm", "Please confirm", formOf ("ok", "boolean")));
                return "state-ok: " + elicited (answer);
            });
        };
        registry.add (confirming ("test_input_required_result_request_state"));
        registry.add (confirming ("test_input_required_result_tampered_state"));

        registry.add (askingTool ("test_input_required_result_multiple_inputs", "Asks three questions of different kinds at once",
                                  [] (const juce::var&, Context& context) { return answersText (context.ask (questionsOfEveryKind())); }));
        registry.add (askingTool ("test_input_required_result_multi_round", "Asks two questions, one after the other", [] (const juce::var&, Context& context)
        {
            const auto name = context.ask (ClientRequest::elicitation ("step1", "Step 1: What is your name?", formOf ("name", "string")));
            const auto colour = context.ask (ClientRequest::elicitation ("step2", "Step 2: What is your favorite color?", formOf ("color", "string")));
            return name["content"]["name"].toString() + " likes " + colour["content"]["color"].toString();
        }));
        registry.add (askingTool ("test_input_required_result_capabilities", "Asks only what the client declared it can answer",
                                  [] (const juce::var&, Context& context) -> juce::String
        {
            auto questions = questionsOfEveryKind();
            questions.erase (std::remove_if (questions.begin(), questions.end(),
                                             [&] (const ClientRequest& question) { return ! context.clientSupports (question.capability()); }),
                             questions.end());

            if (questions.empty())
                return "Asked nothing: the client declared none of elicitation, sampling and roots";

            return answersText (context.ask (questions));
        }));
        registry.add (askingTool ("test_missing_capability", "Asks the client's model, so needs a client that declared sampling",
                                  [] (const juce::var&, Context& context)
        { return context.ask (ClientRequest::sampling ("question", samplingOf ("Say hello", 20)))["content"]["text"].toString(); }));

        // Stateless, its question must end the round rather than go out on the answer's stream.
        registry.add (askingTool ("test_streaming_elicitation", "Asks the user a question while it runs", [] (const juce::var&, Context& context)
        { return "Elicitation completed: " + elicited (context.ask (ClientRequest::elicitation ("answer", "Are you there?", formOf ("here", "boolean")))); }));
    }

    //==============================================================================
    /** Waits that long, looking at the call's cancellation every 10 ms, as long work would. */
    void workFor (double seconds, const Context& context)
    {
        const auto until = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;

        while (juce::Time::getMillisecondCounterHiRes() < until)
        {
            context.check();
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }

    Operation taskTool (const juce::String& name, const juce::String& description, TaskSupport support,
                        std::function<juce::String (const juce::var& arguments, Context&)> work)
    {
        auto operation = askingTool (name, description, std::move (work));
        operation.taskSupport = support;
        return operation;
    }

    /** The tools of the suite's task scenarios: one that never runs as a task, and tasks that
        finish, fail either way, ask their client, or ask before they begin. */
    void addTaskTools (Registry& registry)
    {
        auto greet = askingTool ("greet", "Greets by name, never as a task",
                                 [] (const juce::var& arguments, Context&) { return "Hello, " + arguments["name"].toString() + "!"; });
        greet.inputSchema = withArgument ("name");
        registry.add (greet);

        auto slowCompute = taskTool ("slow_compute", "Works for the seconds it is given", TaskSupport::optional,
                                     [] (const juce::var& arguments, Context& context)
        {
            workFor ((double) arguments["seconds"], context);
            return "Computed " + arguments["label"].toString() + " after " + arguments["seconds"].toString() + " s";
        });
        slowCompute.inputSchema = schema (object ({ { "seconds", object ({ { "type", "number" }, { "minimum", 0 }, { "maximum", 600 } }) },
                                                    { "label", stringSchema() } }),
                                          array ({ "seconds" }));
        registry.add (slowCompute);

        auto failingJob = fixtureTool ("failing_job", "Fails after a second, as the tool's own error");
        failingJob.taskSupport = TaskSupport::required;
        failingJob.contentHandler = [] (const juce::var&, Context& context)
        {
            workFor (1.0, context);
            return ToolResult::error ("The job failed");
        };
        registry.add (failingJob);

        registry.add (taskTool ("protocol_error_job", "Fails with an internal error", TaskSupport::optional,
                                [] (const juce::var&, Context&) -> juce::String { throw std::runtime_error ("the job broke"); }));

        auto confirmDelete = taskTool ("confirm_delete", "Asks before it deletes the file", TaskSupport::optional,
                                       [] (const juce::var& arguments, Context& context)
        {
            const auto answer = context.ask (ClientRequest::elicitation ("confirm", "Delete " + arguments["filename"].toString() + "?",
                                                                         formOf ("confirm", "boolean")));
            return (answer["content"]["confirm"] ? "Deleted " : "Kept ") + arguments["filename"].toString();
        });
        confirmDelete.inputSchema = withArgument ("filename");
        registry.add (confirmDelete);

        registry.add (taskTool ("multi_input", "Asks two questions at once", TaskSupport::optional,
                                [] (const juce::var&, Context& context)
        {
            return answersText (context.ask ({ ClientRequest::elicitation ("name", "What is your name?", formOf ("name", "string")),
                                               ClientRequest::elicitation ("confirm", "Shall I go on?", formOf ("confirm", "boolean")) }));
        }));

        // Asks in input_required rounds first, and becomes a task only once it has the answer.
        auto askingFirst = taskTool ("test_tool_with_task", "Asks the user's name, then greets as a task", TaskSupport::required,
                                     [] (const juce::var&, Context& context)
        {
            const auto name = context.ask (ClientRequest::elicitation ("user_name", "What is your name?", formOf ("name", "string")));
            context.beginTask();
            workFor (0.2, context);
            return "Hello, " + name["content"]["name"].toString() + "!";
        });
        askingFirst.asksBeforeTask = true;
        registry.add (askingFirst);
    }

    //==============================================================================
    /** The candidates that begin with what the user has typed: a completer's suggestions. */
    Completion startingWith (const juce::String& typed, const juce::StringArray& candidates)
    {
        Completion completion;
        for (const auto& candidate : candidates)
            if (candidate.startsWith (typed))
                completion.values.add (candidate);
        return completion;
    }

    void addResources (Registry& registry)
    {
        const auto fixed = [] (const juce::String& uri, const juce::String& name, const juce::String& mimeType, ResourceContents item)
        {
            Resource resource;
            resource.uri = uri;
            resource.name = name;
            resource.description = name;
            resource.mimeType = mimeType;
            resource.contentsReader = [item] (Context&) { return std::vector<ResourceContents> { item }; };
            return resource;
        };
        registry.add (fixed ("test://static-text", "Static text resource", "text/plain",
                             ResourceContents::text ("This is the content of the static text resource.")));
        registry.add (fixed ("test://static-binary", "Static binary resource", "image/png",
                             ResourceContents::blob (redPixelPng(), "image/png")));

        Resource watched;
        watched.uri = "test://watched-resource";
        watched.name = "Watched resource";
        watched.description = watched.name;
        watched.reader = [] (Context&) { return object ({ { "text", "Watched resource content" } }); };
        registry.add (watched);

        ResourceTemplate data;
        data.uriTemplate = "test://template/{id}/data";
        data.name = "Template resource";
        data.description = "The data of one item, by its id";
        data.mimeType = "application/json";
        data.contentsReader = [] (const Arguments& values, Context&)
        {
            const auto id = values.at ("id");
            return std::vector<ResourceContents> { ResourceContents::text (
                toCompactJson (object ({ { "id", id }, { "templateTest", true }, { "data", "Data for ID: " + id } })), "application/json") };
        };
        data.completer = [] (const CompletionRequest& request, Context&) { return startingWith (request.value, { "123", "456", "789" }); };
        registry.add (data);
    }

    //==============================================================================
    Prompt promptWith (const juce::String& name, const juce::String& description, std::vector<PromptArgument> arguments,
                       std::function<std::vector<PromptMessage> (const Arguments&)> messages)
    {
        Prompt prompt;
        prompt.name = name;
        prompt.description = description;
        prompt.arguments = std::move (arguments);
        prompt.getter = [messages] (const Arguments& given, Context&) { return PromptResult { {}, messages (given) }; };
        return prompt;
    }

    void addPrompts (Registry& registry)
    {
        registry.add (Prompt { "test_simple_prompt", "A simple prompt without arguments", "This is a simple prompt for testing." });

        auto withArguments = promptWith ("test_prompt_with_arguments", "A prompt with two required arguments",
                                         { { "arg1", {}, "First test argument", true }, { "arg2", {}, "Second test argument", true } },
                                         [] (const Arguments& given) -> std::vector<PromptMessage> {
            return { { "user", Content::text ("Prompt with arguments: arg1='" + given.at ("arg1") + "', arg2='" + given.at ("arg2") + "'") } };
        });
        withArguments.completer = [] (const CompletionRequest& request, Context&)
        {
            return startingWith (request.value, request.argument == "arg1" ? juce::StringArray { "paris", "park", "party", "testValue1" } : juce::StringArray());
        };
        registry.add (withArguments);

        registry.add (promptWith ("test_prompt_with_embedded_resource", "A prompt that embeds the resource it is given",
                                  { { "resourceUri", {}, "URI of the resource to embed", true } },
                                  [] (const Arguments& given) -> std::vector<PromptMessage> {
            return { { "user", Content::embedded (textItem (given.at ("resourceUri"), "Embedded resource content for testing.")) },
                     { "user", Content::text ("Please process the embedded resource above.") } };
        }));
        Prompt asking;
        asking.name = "test_input_required_result_prompt";
        asking.description = "A prompt that asks the user for its context";
        asking.getter = [] (const Arguments&, Context& context)
        {
            const auto answer = context.ask (ClientRequest::elicitation ("user_context", "What context should the prompt use?", formOf ("context", "string")));
            return PromptResult { {}, { { "user", Content::text ("Use this context: " + answer["content"]["context"].toString()) } } };
        };
        registry.add (asking);

        registry.add (promptWith ("test_prompt_with_image", "A prompt with an image", {}, [] (const Arguments&) -> std::vector<PromptMessage> {
            return { { "user", Content::image (redPixelPng(), "image/png") },
                     { "user", Content::text ("Please analyze the image above.") } };
        }));
    }
}

void registerConformanceFixtures (Registry& registry)
{
    registry.add (answering ("test_simple_text", "Returns a simple text result", "This is a simple text response for testing."));
    addSessionAskingTools (registry);
    addRoundTools (registry);
    addTaskTools (registry);
    addNoticeTools (registry);
    addContentTools (registry);
    addListChangingTools (registry);
    addResources (registry);
    addPrompts (registry);
    registry.setChangeable (registry.changeable() | Registry::toolList | Registry::promptList);
}
}
