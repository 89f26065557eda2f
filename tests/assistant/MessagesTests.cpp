// The assistant panel's wording: service error sentences, advice rules in their order,
// error tags, styled runs of a message, tool progress lines and reasoning-effort levels.

#include <AssistantCore.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnock;
using namespace varnock::assistant;

namespace
{
    // These three sentences serve as expected results of usageError and again as input to
    // actionableError, so the advice rules are tested against the exact wording users get.
    // Rewording one can change which rule matches: planUsageSentence, for example, contains
    // "unavailable", a word that on its own leads to rule 10.
    const juce::String usageLimitSentence = "ChatGPT app usage limit reached. Review ChatGPT Settings > Usage or wait for your limit to reset.";
    const juce::String planUsageSentence = "ChatGPT plan usage is unavailable for this account. Review app access in ChatGPT Settings > Usage.";
    const juce::String contextSentence = "This conversation is full for the selected model. Start a new conversation with the saved progress summary.";

    // The index is the rule number used in the ActionableError table, and the null at index 0
    // makes the numbering start at 1. Inserting a sentence in the middle shifts the later numbers,
    // including the literal advice[10] in the ErrorFragment test. Index 13 is the advice for
    // messages that match none of the other rules.
    const char* const advice[] = {
        nullptr,
        "Open Account and settings, then Usage to check your allowance and reset time. Choose Resume unfinished after the limit resets.",
        "Open Account and settings, then Usage to check this account's app access and plan eligibility. Enable access if available, then sign in again.",
        "Open Account and settings, add the needed folder under Approved folders, choose Remember access, then choose Resume unfinished.",
        "Choose the access level needed for this task in the panel (Edit permits creating and configuring objects), then choose Resume unfinished. Script execution also needs Advanced execution in settings.",
        "The assistant's local access was revoked or expired. Reconnect the selected provider in Account and settings, then review the access level.",
        "The project changed while the assistant was working. Choose Resume unfinished; the assistant will inspect the current objects and retry remaining changes without duplicating completed work.",
        "The selected object cannot be used for that connection. Choose Resume unfinished so the assistant can inspect the target setting and find a compatible object. If you intended a specific target, name it in a follow-up message.",
        "Set Effort to Auto or choose a supported level for this model, then choose Resume unfinished.",
        "Use the selected provider's sign-in action in Account and settings. Your saved conversations will still be available.",
        "Check your internet connection and use Reconnect in the panel (or Refresh models in settings), then retry. Your saved sign-in and conversations are kept.",
        "Start a new conversation from History and describe the work that remains.",
        "Read the saved progress summary, then choose Resume unfinished. The assistant will inspect completed changes and continue the remaining checklist. If the same step keeps failing, copy the conversation to Codex with that step.",
        "Choose Resume unfinished to inspect saved changes and retry the remaining work. If the same problem returns, use Copy conversation and paste it into Codex with the unfinished step from the progress summary.",
    };

    /** Spans written as "style:«text»" one after another, so a table states them in one line. */
    std::string spansOf (const juce::String& message)
    {
        // Spans are joined without a separator, so the way a message is split shows too:
        // "0:«a»0:«b»" differs from "0:«ab»". An empty result means there were no spans at all,
        // because a single empty span would be written as "0:«»".
        std::string written;

        for (const auto& span : messageSpans (message))
            written += std::to_string (span.style) + ":«" + span.text.toStdString() + "»";

        return written;
    }

    // Without arguments the "arguments" member is still present but holds a void value, as for the
    // rename and browse operations in the batch table.
    juce::var operation (const juce::String& name, const juce::var& arguments = {})
    {
        return mcp::object ({ { "name", name }, { "arguments", arguments } });
    }

    // Builds the arguments of a batch call, an object whose "operations" member is the array.
    // Passing the result to operation() gives a batch nested inside a batch.
    juce::var batchOf (std::initializer_list<juce::var> operations)
    {
        return mcp::object ({ { "operations", mcp::array (operations) } });
    }

    // Joining keeps the order of the levels under test. A model without levels gives an empty list
    // and so an empty string, which is what "" means in the table.
    std::string effortsOf (const juce::String& model)
    {
        return reasoningEfforts (model).joinIntoString (",").toStdString();
    }
}

//==============================================================================
TEST (UsageError, KnownCodesHaveTheirOwnSentenceOthersAreNamed)
{
    struct Case { const char* code; juce::String sentence; };
    // Codes are compared with their case: "Context_Length_Exceeded" misses the known code and is
    // quoted in the general sentence. With an empty code the parentheses go too, so no "()" is
    // shown.
    const Case cases[] = {
        { "subscription_sharing_usage_limit_exceeded", usageLimitSentence },
        { "subscription_sharing_usage_unavailable", planUsageSentence },
        { "context_length_exceeded", contextSentence },
        { "server_error", "ChatGPT couldn't complete the request (server_error)." },
        { "Context_Length_Exceeded", "ChatGPT couldn't complete the request (Context_Length_Exceeded)." },
        { "", "ChatGPT couldn't complete the request." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.code);
        // An EXPECT rather than an ASSERT lets the remaining rows run after a failure, and the
        // trace names the row that failed.
        EXPECT_EQ (usageError (c.code), c.sentence);
    }
}

//==============================================================================
TEST (ActionableError, FirstMatchingRuleGivesTheAdvice)
{
    struct Case { juce::String message; int code; int rule; };
    // The same message is paired with different codes to pin the order of the rules.
    // contextSentence gets rule 11 with -32030 but rule 4 with -32003, because the code test comes
    // before the words for a full conversation. The folder message with -32003 gets rule 3, so its
    // words are tested before that code. "Reasoning EFFORT" shows that the case of the words does
    // not matter.
    const Case cases[] = {
        { usageLimitSentence, -32030, 1 },
        { usageLimitSentence, -32003, 1 },
        { planUsageSentence, -32030, 2 },                                  // before rule 10's "unavailable"
        { contextSentence, -32030, 11 },
        { contextSentence, -32003, 4 },                                    // the code rule comes first
        { "Path is outside the approved folders", -32003, 3 },             // words before the code
        { "Access profile does not permit this operation", -32003, 4 },
        { "Access profile does not permit this operation", -32602, 13 },
        { "Authentication required", -32001, 5 },
        { "Resource changed", -32006, 6 },
        { "Resource changed", -32005, 6 },
        { "Incompatible target for the link", -32602, 7 },
        { "Not a Target Container", -32602, 7 },
        { "Reasoning EFFORT not supported", -32602, 8 },
        { "Please sign in again", -32030, 9 },
        { "Could not authorize the request", -32030, 9 },
        { "Sign in failed: network down", -32030, 9 },                     // rule 9 before rule 10
        { "Network error", -32030, 10 },
        { "Reconnect needed", -32030, 10 },
        { "Service unavailable", -32030, 10 },
        { "The conversation request is full", -32030, 11 },
        { "Reached the step limit before verifying", -32030, 12 },
        { "The assistant stopped making progress", -32030, 12 },
        { "Something odd", -32603, 13 },
        { "", 0, 13 },
    };

    for (const auto& c : cases)
    {
        // Several messages appear in more than one row, so the trace needs the code as well to
        // identify a row.
        SCOPED_TRACE (c.message + " / " + juce::String (c.code));
        // The original message stays whole at the front, followed by a blank line and the advice.
        // errorFragment depends on that blank line to tell the error from the advice.
        EXPECT_EQ (actionableError (c.message, c.code), c.message + "\n\nWhat to try: " + advice[c.rule]);
    }
}

TEST (ActionableError, CancellationAndExistingAdviceAreLeftUnchanged)
{
    // Code -32800 is tested before the wording, since this sentence gets rule 1 under other codes.
    EXPECT_EQ (actionableError (usageLimitSentence, -32800), usageLimitSentence);
    EXPECT_EQ (actionableError ("Request cancelled", -32800), "Request cancelled");
    // Text that already holds advice is returned as it is, although -32003 would otherwise select
    // rule 4.
    EXPECT_EQ (actionableError ("Stopped.\n\nWhat to try: wait", -32003), "Stopped.\n\nWhat to try: wait");

    // Applying the function twice must equal applying it once, so an error that passes through two
    // layers does not collect a second block of advice.
    const auto once = actionableError ("Network error", -32000);
    EXPECT_EQ (actionableError (once, -32000), once);
}

//==============================================================================
TEST (ErrorFragment, TagsWrapOnlyTheFirstParagraph)
{
    // The closing tag goes before the first blank line, or at the end when there is none. A single
    // line feed does not end the paragraph: "A\nB\n\nC\n\nD" is closed after B, and the second
    // blank line is left alone.
    EXPECT_EQ (errorFragment ("Whole message"), "<error>Whole message</error>");
    EXPECT_EQ (errorFragment ("A\n\nB"), "<error>A</error>\n\nB");
    EXPECT_EQ (errorFragment ("A\nB\n\nC\n\nD"), "<error>A\nB</error>\n\nC\n\nD");
    EXPECT_EQ (errorFragment (""), "<error></error>");
    // The two functions work in sequence here: advice is added first, then the tags, which leaves
    // the advice outside the error styling.
    EXPECT_EQ (errorFragment (actionableError ("Network error", -32000)),
               "<error>Network error</error>\n\nWhat to try: " + juce::String (advice[10]));
}

//==============================================================================
TEST (MessageSpans, TagsBackticksPrefixesAndLabels)
{
    struct Case { const char* message; const char* spans; };
    // Style 0 is plain text, 1 a warning or label and 2 an error. Tags are taken out of the text,
    // while backticks turn tags and prefixes into plain text. A prefix must start the message or
    // follow white space, and it styles up to the end of its sentence or line; a label is styled
    // just up to its colon. "Error: a. Warning: b." therefore gives three spans: the error
    // sentence, a plain space and the warning sentence.
    const Case cases[] = {
        { "", "" },
        { "plain words", "0:«plain words»" },
        { "<error>Bad</error> thing", "2:«Bad»0:« thing»" },
        { "See `<error>` here", "0:«See `<error>` here»" },
        { "<error>a `b` c", "2:«a `b` c»" },                                   // never closed
        { "x<warning>y</warning>z", "0:«x»1:«y»0:«z»" },
        { "<error>a</warning>b", "2:«a»0:«b»" },
        { "<ERROR>a", "0:«<ERROR>a»" },
        { "Error: it failed. Retry", "2:«Error: it failed.»0:« Retry»" },
        { "xError: a", "0:«xError: a»" },
        { "warning: low disk\nok", "1:«warning: low disk»0:«\nok»" },
        { "FAILED: no! more", "2:«FAILED: no!»0:« more»" },
        { "Attention: sure? yes", "1:«Attention: sure?»0:« yes»" },
        { "ok\tError: to the end", "0:«ok\t»2:«Error: to the end»" },
        { "Error: a. Warning: b.", "2:«Error: a.»0:« »1:«Warning: b.»" },
        { "`Error: x`", "0:«`Error: x`»" },
        { "Next step: run it", "1:«Next step:»0:« run it»" },
        { "NEXT STEP: run it", "1:«NEXT STEP:»0:« run it»" },
        { "a What to try: b", "0:«a »1:«What to try:»0:« b»" },
        { "Needs your input: x Remaining: y", "1:«Needs your input:»0:« x »1:«Remaining:»0:« y»" },
        { "<warning>Error: x</warning>", "1:«Error: x»" },
        { "<error>x</error>Error: y", "2:«x»0:«Error: y»" },                 // after '>', not white space
        { "</error>Error: y", "0:«Error: y»" },
        { "Error: a <warning>b. c", "2:«Error: a <warning>b.»0:« c»" },       // a sentence keeps tag text
        { "Next step:Next step:", "1:«Next step:»0:«Next step:»" },       // after ':', not white space
        { "caf\xc3\xa9 Error: \xe2\x82\xac.", "0:«caf\xc3\xa9 »2:«Error: \xe2\x82\xac.»" },
        { "caf\xc3\xa9" "Error: x", "0:«caf\xc3\xa9" "Error: x»" },
        { "done\nNext step: x\r\nWarning: y", "0:«done\n»1:«Next step:»0:« x\r\n»1:«Warning: y»" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        // The table holds UTF-8 bytes, so the conversion is explicit; juce::String's plain char
        // pointer constructor is meant for ASCII. In the last "café" rows this also checks that
        // spans are cut between characters and not inside one. One literal there is split before
        // "Error" because E is a hex digit and would otherwise be read into the \xa9 escape.
        EXPECT_EQ (spansOf (juce::String::fromUTF8 (c.message)), c.spans);
    }
}

//==============================================================================
TEST (ActivityForTool, NamesAndFragmentsInOrder)
{
    struct Case { const char* name; const char* line; };
    // Some rows would fit two lines and so pin the order: "timeline_save" is a sequence before it
    // is a save, and "diagnostic_script" is a health check before it is a script.
    // "my_timeline_add" gets the general line because "timeline" counts at the start of a name.
    // "Varnock_Browse" shows that case matters for tool names.
    const Case cases[] = {
        { "assistant_task", "Checking requested work..." },
        { "varnock_browse", "Exploring the project..." },
        { "varnock_search", "Exploring the project..." },
        { "varnock_types", "Exploring the project..." },
        { "varnock_inspect", "Inspecting project settings..." },
        { "varnock_add_controllable", "Configuring values and ranges..." },
        { "varnock_set_range", "Configuring values and ranges..." },
        { "varnock_set_value", "Configuring project settings..." },
        { "varnock_rename", "Configuring project settings..." },
        { "varnock_move", "Configuring project settings..." },
        { "varnock_remove", "Removing project objects..." },
        { "run_command", "Setting up actions..." },
        { "timeline_add", "Setting up the sequence..." },
        { "my_timeline_add", "Working on your project..." },
        { "timeline_save", "Setting up the sequence..." },
        { "diagnostic_script", "Checking project health..." },
        { "edit_script", "Working on scripts..." },
        { "save_all", "Saving the project..." },
        { "quillmore_new", "Starting a new project..." },
        { "quillmore_project", "Inspecting the project..." },
        { "Varnock_Browse", "Working on your project..." },
        { "", "Working on your project..." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (activityForTool (c.name, {}), c.line);
    }
}

TEST (ActivityForTool, CreationIsNamedByTheObjectType)
{
    struct Case { juce::var type; const char* line; };
    // The type is searched for fragments regardless of case, in a fixed order: preset and sequence
    // come before trigger, so "SequenceTrigger" creates a sequence. The type is held as a var so
    // that the last row can pass a void value, which gets the same general line as an empty
    // string.
    const Case cases[] = {
        { "Trigger Preset", "Creating presets..." },
        { "SequenceTrigger", "Creating sequences..." },
        { "Trigger", "Creating triggers..." },
        { "Action", "Setting up actions..." },
        { "Consequence", "Creating sequences..." },                // "sequence" is tested first
        { "Custom Variables", "Configuring custom variables..." },
        { "custom", "Creating project objects..." },
        { "", "Creating project objects..." },
        { {}, "Creating project objects..." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type.toString());
        EXPECT_EQ (activityForTool ("varnock_create", mcp::object ({ { "type", c.type } })), c.line);
    }

    // Arguments that are an array have no "type" member to look up, so even an array holding
    // "Trigger" falls back to the general line instead of failing.
    EXPECT_EQ (activityForTool ("varnock_create", mcp::array ({ "Trigger" })), "Creating project objects...");
}

TEST (ActivityForTool, BatchIsNamedByItsMostTellingOperation)
{
    const auto createTrigger = operation ("varnock_create", mcp::object ({ { "type", "Trigger" } }));

    struct Case { const char* name; juce::var arguments; const char* line; };
    // An operation's line is used at once when it is decisive; otherwise the first line found is
    // kept as a fallback. In the first row the rename offers "Configuring project settings...",
    // but the create after it decides. In the third row the browse is passed over and run_command
    // decides before the create is reached. Nested batches are skipped without looking inside, so
    // a batch holding nothing else gets the grouped line.
    const Case cases[] = {
        { "decisive create after a rename", batchOf ({ operation ("varnock_rename"), createTrigger }), "Creating triggers..." },
        { "first line when none decides", batchOf ({ operation ("varnock_rename"), operation ("varnock_move") }), "Configuring project settings..." },
        { "decisive command", batchOf ({ operation ("varnock_browse"), operation ("run_command"), createTrigger }), "Setting up actions..." },
        { "decisive add_controllable", batchOf ({ operation ("varnock_remove"), operation ("varnock_add_controllable") }), "Configuring values and ranges..." },
        { "nested batch skipped", batchOf ({ operation ("varnock_batch", batchOf ({ createTrigger })), operation ("varnock_inspect") }), "Inspecting project settings..." },
        { "only a nested batch", batchOf ({ operation ("varnock_batch", batchOf ({ createTrigger })) }), "Applying grouped changes..." },
        { "no operations", batchOf ({}), "Applying grouped changes..." },
        { "operations not an array", mcp::object ({ { "operations", "varnock_create" } }), "Applying grouped changes..." },
        { "no arguments", {}, "Applying grouped changes..." },
        { "unnamed operation", batchOf ({ mcp::object ({}) }), "Working on your project..." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (activityForTool ("varnock_batch", c.arguments), c.line);
    }
}

//==============================================================================
TEST (ReasoningEfforts, LevelsByModelName)
{
    struct Case { const char* model; const char* efforts; };
    // The family sets the levels, but some variants have none: "gpt-5.5" has four while
    // "gpt-5.5-pro" and "gpt-5.5-chat" have an empty list. "-mini" does not decide by itself,
    // since "o4-mini" has levels and "o3-mini" has none. Names are matched with their case, so
    // "GPT-5" is unknown.
    const Case cases[] = {
        { "gpt-6", "low,medium,high,xhigh,max" },
        { "gpt-5.6-mini", "low,medium,high,xhigh,max" },
        { "gpt-5.5", "low,medium,high,xhigh" },
        { "gpt-5.4-mini", "low,medium,high,xhigh" },
        { "gpt-5", "low,medium,high" },
        { "gpt-5-mini", "low,medium,high" },
        { "gpt-5.1-codex", "low,medium,high" },
        { "o3", "low,medium,high" },
        { "o4-mini", "low,medium,high" },
        { "o3-mini", "" },
        { "gpt-5.5-pro", "" },
        { "gpt-6-pro-preview", "" },
        { "gpt-5.5-chat", "" },
        { "gpt-4o", "" },
        { "GPT-5", "" },
        { "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.model);
        EXPECT_EQ (effortsOf (c.model), c.efforts);
    }
}
