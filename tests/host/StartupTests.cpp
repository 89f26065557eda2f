// Starting the example host: its command line, and the bridge credential it keeps in the
// protected record store.

#include "HostTesting.h"

#include <AssistantCore.h>
#include <JsonText.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace varnock::test
{
namespace
{
    // Compared with the whole of standard error, so adding or renaming an option in the host means
    // changing this text as well.
    const std::string usage =
        "Usage: quillmore-example-host --store DIRECTORY [--port N] [--access read-only|edit|extended|full]"
        " [--folder DIRECTORY]... [--deadline-ms N] [--keepalive-ms N] [--read-timeout-ms N] [--max-connections N]"
        " [--resume-window-ms N] [--conformance-fixtures]\n";

    std::string storeLine (const juce::File& store, bool issued)
    {
        // The two endings tell whether the host kept the stored credential or made a new one; the
        // startup test compares this with the first line of output.
        return "Credential store: " + store.getFullPathName().toStdString()
             + (issued ? " (a new bridge credential was issued)" : " (the bridge credential in it is still valid)") + "\n";
    }

    std::string toolNames (const HostProcess& host)
    {
        // The session is opened and then used with the same token, so it is read once and passed
        // to both requests.
        const auto token = host.token();
        const auto session = openSession (host.port(), token);
        const auto body = split (roundTrip (host.port(), postRequest (host.port(), token, message (2, "tools/list"), sessionHeaders (session)))).body;
        const auto tools = mcp::parseBounded (juce::String (body))["result"]["tools"];
        juce::StringArray names;

        // Names are joined in the order the host lists them, without sorting, so the expected
        // strings fix that order too. The loop needs a successful answer, since getArray gives a
        // null pointer for anything that is not an array.
        for (const auto& tool : *tools.getArray())
            names.add (tool["name"].toString());

        return names.joinIntoString (" ").toStdString();
    }
}

TEST (HostStartup, RefusesABadCommandLineWithItsUsage)
{
    // The empty list lacks the required --store, and the third row ends before the value of
    // --port. 65536 is one above the highest port number, and a deadline of 0 ms is refused as
    // well. Each of the rows after the second has a store, so only the other argument can be at
    // fault.
    const std::vector<std::string> cases[] = {
        {},
        { "--port", "1" },
        { "--store", "/tmp/x", "--port" },
        { "--store", "/tmp/x", "--port", "65536" },
        { "--store", "/tmp/x", "--port", "-1" },
        { "--store", "/tmp/x", "--access", "admin" },
        { "--store", "/tmp/x", "--deadline-ms", "0" },
        { "--store", "/tmp/x", "--help", "me" },
    };

    for (const auto& arguments : cases)
    {
        // Runs the program directly, because a host that refuses its arguments ends before it
        // serves anything.
        BridgeProcess host (VARNOCK_HOST_EXECUTABLE, arguments);
        EXPECT_EQ (host.waitForExit(), 2);
        EXPECT_EQ (host.errorText(), usage);
        EXPECT_EQ (host.unreadOutput(), "");
    }
}

TEST (HostStartup, KeepsAValidBridgeCredentialAndReplacesAnyOther)
{
    // A void record means that the store is left as the previous run wrote it.
    struct Case { const char* name; juce::var record; bool issued; };
    // The rows share one store and run in order, and the first must stay first: it needs the
    // untouched record of the run before the loop. The unknown token has 64 characters like a real
    // one, so its length cannot be what gives it away.
    const Case cases[] = {
        { "a valid record from the last run", {}, false },
        { "a token the credential store does not know", mcp::object ({ { "token", juce::String::repeatedString ("ab", 32) } }), true },
        { "a record without a token", mcp::object ({}), true },
        { "a record that is not a JSON object", "not an object", true },
    };
    TempDirectory folder;
    const auto store = folder.child ("store");
    // The temporary host is gone at the end of this statement, so the loop starts with a store
    // that holds a valid record and that no host is using.
    auto previous = HostProcess ({}, store).token();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // Written before this row's host starts, since the host is expected to judge the record at
        // startup.
        if (! c.record.isVoid())
            assistant::ProtectedStore (store).write ("bridge-credential", c.record);

        HostProcess host ({}, store);
        const auto token = host.token();
        const auto output = host.output();

        // Takes the first line with its newline. If there is no newline at all, npos + 1 wraps to
        // 0 and the empty text fails the comparison.
        EXPECT_EQ (output.substr (0, output.find ('\n') + 1), storeLine (store, c.issued));
        // Ties the message to the fact: the token must differ from the last one exactly when the
        // host says it issued a new one.
        EXPECT_EQ (token != previous, c.issued);
        EXPECT_EQ (token.size(), 64u);
        // The credential itself must not appear in what the host prints.
        EXPECT_EQ (output.find (token), std::string::npos);
        previous = token;
    }
}

TEST (HostStartup, RecordOthersCanReadIsAFaultNotSomethingToOverwrite)
{
    TempDirectory folder;
    const auto store = folder.child ("store");
    HostProcess ({}, store).stop();
    // The first run has created the record. Mode 0644 adds read permission for the group and for
    // others, while the contents stay valid, so only the permissions can cause the refusal.
    ASSERT_EQ (::chmod (store.getChildFile ("bridge-credential.private").getFullPathName().toRawUTF8(), 0644), 0);

    BridgeProcess host (VARNOCK_HOST_EXECUTABLE, { "--store", store.getFullPathName().toStdString() });
    // The host must stop here instead of issuing a new credential, which would hide that others
    // could read the old one.
    EXPECT_EQ (host.waitForExit(), 2);
    EXPECT_EQ (host.errorText(), "quillmore-example-host: Assistant record permissions must be owner-only\n");
}

TEST (HostStartup, ConformanceFixturesAreOfferedOnlyWhenAskedFor)
{
    EXPECT_EQ (toolNames (HostProcess()),
               "add_macro busy_interface count_slowly create_object draw_project export_project list_objects read_file remove_object "
               "rename_object set_value");
    EXPECT_EQ (toolNames (HostProcess ({ "--conformance-fixtures" })),
               "add_macro busy_interface confirm_delete count_slowly create_object draw_project export_project failing_job greet "
               "json_schema_2020_12_tool list_objects multi_input protocol_error_job read_file remove_object rename_object set_value "
               "slow_compute test_audio_content test_elicitation test_elicitation_sep1034_defaults "
               "test_elicitation_sep1330_enums test_embedded_resource test_error_handling test_image_content "
               "test_input_required_result_capabilities test_input_required_result_elicitation test_input_required_result_list_roots "
               "test_input_required_result_multi_round test_input_required_result_multiple_inputs test_input_required_result_request_state "
               "test_input_required_result_sampling test_input_required_result_tampered_state test_logging_tool test_missing_capability "
               "test_multiple_content_types test_reconnection test_sampling test_simple_text test_streaming_elicitation "
               "test_tool_with_logging test_tool_with_progress test_tool_with_task test_trigger_prompt_change test_trigger_tool_change");
}

TEST (HostStartup, ServesOnTheAskedPortAndRefusesOneInUse)
{
    HostProcess first;
    const auto port = std::to_string (first.port());

    TempDirectory folder;
    // The second host gets a store of its own, so the port is the only thing the two compete for.
    BridgeProcess second (VARNOCK_HOST_EXECUTABLE, { "--store", folder.child ("store").getFullPathName().toStdString(), "--port", port });
    EXPECT_EQ (second.waitForExit(), 2);
    EXPECT_EQ (second.errorText(), "quillmore-example-host: Cannot listen on 127.0.0.1: Address already in use\n");

    ASSERT_EQ (first.stop(), 0);
    // Starting again on the same number shows both that --port is honoured and that the stopped
    // host has released the port.
    EXPECT_EQ (HostProcess ({ "--port", port }).port(), std::stoi (port));
}
}
