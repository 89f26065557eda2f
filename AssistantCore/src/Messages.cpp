// The wording the assistant panel shows: service errors as sentences, advice for what to try,
// progress lines for tool calls and the reasoning-effort levels of a model.

#include <AssistantCore.h>

namespace varnock::assistant
{

namespace
{
    /** A "What to try:" rule: it applies when the lower-cased message contains one of the
        phrases or the code is one of the codes. */
    struct AdviceRule
    {
        std::initializer_list<const char*> phrases;
        std::initializer_list<int> codes;
        const char* advice;
    };

    // First match wins: the rules on the message's words come before those on the code, so a
    // refusal that names the approved folders gets the folder advice.
    const AdviceRule adviceRules[] = {
        { { "usage limit" }, {},
          "Open Account and settings, then Usage to check your allowance and reset time. Choose Resume unfinished after the limit resets." },
        { { "plan usage" }, {},
          "Open Account and settings, then Usage to check this account's app access and plan eligibility. Enable access if available, then sign in again." },
        { { "approved folders" }, {},
          "Open Account and settings, add the needed folder under Approved folders, choose Remember access, then choose Resume unfinished." },
        { {}, { mcp::codes::notPermitted },
          "Choose the access level needed for this task in the panel (Edit permits creating and configuring objects), then choose Resume unfinished. Script execution also needs Advanced execution in settings." },
        { {}, { mcp::codes::authenticationRequired },
          "The assistant's local access was revoked or expired. Reconnect the selected provider in Account and settings, then review the access level." },
        { {}, { mcp::codes::projectChangedMeanwhile, mcp::codes::projectChanged },
          "The project changed while the assistant was working. Choose Resume unfinished; the assistant will inspect the current objects and retry remaining changes without duplicating completed work." },
        { { "incompatible target", "target container" }, {},
          "The selected object cannot be used for that connection. Choose Resume unfinished so the assistant can inspect the target setting and find a compatible object. If you intended a specific target, name it in a follow-up message." },
        { { "effort" }, {},
          "Set Effort to Auto or choose a supported level for this model, then choose Resume unfinished." },
        { { "sign in", "authorize" }, {},
          "Use the selected provider's sign-in action in Account and settings. Your saved conversations will still be available." },
        { { "network", "connect", "unavailable" }, {},
          "Check your internet connection and use Reconnect in the panel (or Refresh models in settings), then retry. Your saved sign-in and conversations are kept." },
        { { "conversation is full", "conversation request is full" }, {},
          "Start a new conversation from History and describe the work that remains." },
        { { "limit before verifying", "stopped making progress" }, {},
          "Read the saved progress summary, then choose Resume unfinished. The assistant will inspect completed changes and continue the remaining checklist. If the same step keeps failing, copy the conversation to Codex with that step." },
    };

    constexpr auto fallbackAdvice =
        "Choose Resume unfinished to inspect saved changes and retry the remaining work. If the same problem returns, use Copy conversation and paste it into Codex with the unfinished step from the progress summary.";

    bool applies (const AdviceRule& rule, const juce::String& lowerMessage, int code)
    {
        for (auto phrase : rule.phrases)
            if (lowerMessage.contains (phrase))
                return true;

        for (auto ruleCode : rule.codes)
            if (code == ruleCode)
                return true;

        return false;
    }

    juce::String adviceFor (const juce::String& message, int code)
    {
        const auto lowerMessage = message.toLowerCase();

        for (const auto& rule : adviceRules)
            if (applies (rule, lowerMessage, code))
                return rule.advice;

        return fallbackAdvice;
    }

    //==============================================================================
    enum class NameMatch { exact, contains, startsWith };

    struct ActivityRow
    {
        NameMatch match;
        const char* pattern;
        const char* line;
    };

    // Tried in order after "varnock_batch", "assistant_task" and "varnock_create".
    const ActivityRow activityRows[] = {
        { NameMatch::exact, "varnock_browse", "Exploring the project..." },
        { NameMatch::exact, "varnock_search", "Exploring the project..." },
        { NameMatch::exact, "varnock_types", "Exploring the project..." },
        { NameMatch::exact, "varnock_inspect", "Inspecting project settings..." },
        { NameMatch::exact, "varnock_add_controllable", "Configuring values and ranges..." },
        { NameMatch::exact, "varnock_set_range", "Configuring values and ranges..." },
        { NameMatch::exact, "varnock_set_value", "Configuring project settings..." },
        { NameMatch::exact, "varnock_rename", "Configuring project settings..." },
        { NameMatch::exact, "varnock_move", "Configuring project settings..." },
        { NameMatch::exact, "varnock_remove", "Removing project objects..." },
        { NameMatch::contains, "command", "Setting up actions..." },
        { NameMatch::startsWith, "timeline_", "Setting up the sequence..." },
        { NameMatch::contains, "diagnostic", "Checking project health..." },
        { NameMatch::contains, "script", "Working on scripts..." },
        { NameMatch::contains, "save", "Saving the project..." },
        { NameMatch::exact, "quillmore_new", "Starting a new project..." },
        { NameMatch::exact, "quillmore_project", "Inspecting the project..." },
    };

    bool matches (const ActivityRow& row, const juce::String& name)
    {
        switch (row.match)
        {
            case NameMatch::exact:      return name == row.pattern;
            case NameMatch::contains:   return name.contains (row.pattern);
            case NameMatch::startsWith: return name.startsWith (row.pattern);
        }

        return false;
    }

    juce::String creationActivity (const juce::var& arguments)
    {
        const auto type = arguments["type"].toString().toLowerCase();

        if (type.contains ("preset"))
            return "Creating presets...";

        if (type.contains ("sequence"))
            return "Creating sequences...";

        if (type.contains ("trigger"))
            return "Creating triggers...";

        if (type.contains ("action") || type.contains ("consequence"))
            return "Setting up actions...";

        if (type.contains ("custom") && type.contains ("var"))
            return "Configuring custom variables...";

        return "Creating project objects...";
    }

    bool isDecisiveOperation (const juce::String& name)
    {
        return name == "varnock_create" || name == "varnock_add_controllable" || name.contains ("command");
    }

    // The operations are not searched for nested batches, so the recursion is one level deep
    // whatever the arguments hold.
    juce::String batchActivity (const juce::var& arguments)
    {
        juce::String first;

        if (const auto* operations = arguments["operations"].getArray())
        {
            for (const auto& operation : *operations)
            {
                const auto name = operation["name"].toString();

                if (name == "varnock_batch")
                    continue;

                const auto line = activityForTool (name, operation["arguments"]);

                if (isDecisiveOperation (name))
                    return line;

                if (first.isEmpty())
                    first = line;
            }
        }

        return first.isNotEmpty() ? first : juce::String ("Applying grouped changes...");
    }
}

//==============================================================================
juce::String usageError (const juce::String& code)
{
    if (code == "subscription_sharing_usage_limit_exceeded")
        return "ChatGPT app usage limit reached. Review ChatGPT Settings > Usage or wait for your limit to reset.";

    if (code == "subscription_sharing_usage_unavailable")
        return "ChatGPT plan usage is unavailable for this account. Review app access in ChatGPT Settings > Usage.";

    if (code == "context_length_exceeded")
        return "This conversation is full for the selected model. Start a new conversation with the saved progress summary.";

    const juce::String sentence ("ChatGPT couldn't complete the request");
    return code.isEmpty() ? sentence + "." : sentence + " (" + code + ").";
}

juce::String actionableError (const juce::String& message, int code)
{
    if (message.contains ("What to try:") || code == mcp::codes::requestCancelled)
        return message;

    return message + "\n\nWhat to try: " + adviceFor (message, code);
}

juce::String errorFragment (const juce::String& message)
{
    const auto blankLine = message.indexOf ("\n\n");
    const auto end = blankLine >= 0 ? blankLine : message.length();
    return "<error>" + message.substring (0, end) + "</error>" + message.substring (end);
}

juce::String activityForTool (const juce::String& name, const juce::var& arguments)
{
    if (name == "varnock_batch")
        return batchActivity (arguments);

    if (name == "assistant_task")
        return "Checking requested work...";

    if (name == "varnock_create")
        return creationActivity (arguments);

    for (const auto& row : activityRows)
        if (matches (row, name))
            return row.line;

    return "Working on your project...";
}

juce::StringArray reasoningEfforts (const juce::String& model)
{
    if (model.contains ("chat") || model.endsWith ("-pro") || model.contains ("-pro-"))
        return {};

    if (model.startsWith ("gpt-6") || model.startsWith ("gpt-5.6"))
        return { "low", "medium", "high", "xhigh", "max" };

    if (model.startsWith ("gpt-5.5") || model.startsWith ("gpt-5.4"))
        return { "low", "medium", "high", "xhigh" };

    if (model.startsWith ("gpt-5") || model == "o3" || model == "o4-mini")
        return { "low", "medium", "high" };

    return {};
}

} // namespace varnock::assistant
