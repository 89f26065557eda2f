// HTTP admission: Host and Origin before the credential, the bearer token, the transport
// checks that answer without a body, the JSON-RPC envelope, and the conversion of every
// failure into a status and an error body that echoes only ids it may.

#include "ProtocolTesting.h"

#include <JsonText.h>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    // Outcomes in the form `errorOf` gives them: HTTP status, JSON-RPC code, message. Success
    // reads "200 ok" and an answer without content reads like "405 no body", so one string
    // comparison checks status and error together.
    const std::string hostRefused = "403 -32003 Host is not permitted";
    const std::string originRefused = "403 -32003 Origin is not permitted";
    const std::string unauthenticated = "401 -32001 Authentication required";
    const std::string invalidRequest = "400 -32600 Invalid request";

    // An offset of 1 yields the neighbouring port, which has to be refused even though the rest of
    // the Host or Origin is right.
    juce::String portText (int offset = 0)
    {
        return juce::String (testPort + offset);
    }

    /** Text of exactly `bytes` UTF-8 bytes made of `piece`s after `head`, for size limits. */
    juce::String paddedTo (const juce::String& head, const juce::String& piece, int bytes)
    {
        // `head` must not be longer than `bytes`, because nothing here shortens it, and `piece`
        // must not be empty, because its size is a divisor. With a 5-byte head, a 3-byte piece and
        // a target of 15, 10 bytes are missing: three pieces give 9 and a single "x" fills the
        // last one.
        const auto missing = bytes - (int) head.getNumBytesAsUTF8();
        const auto pieceBytes = (int) piece.getNumBytesAsUTF8();
        return head + juce::String::repeatedString (piece, missing / pieceBytes) + juce::String::repeatedString ("x", missing % pieceBytes);
    }

    // The tests below start from a request that would be answered with 200 and change only the
    // fields under test, so a refusal can be traced to those fields.
    class ProtocolAdmission : public ProtocolTest
    {
    protected:
        /** A stateless ping that passes every later check: admission alone decides its fate. */
        HttpRequest ping() const { return statelessPost (1, "ping"); }
    };
}

//==============================================================================
TEST_F (ProtocolAdmission, HostAndOriginMustNameTheLoopbackListener)
{
    struct Case { const char* name; juce::String host; juce::String origin; std::string outcome; };

    // An empty origin stands for a request without that header and is admitted, while an empty
    // host is not. The comparison is exact: capitals, a trailing space or a trailing slash are
    // enough for a refusal. The Cyrillic literal is split after `\xbe` because a hex escape takes
    // in all hex digits that follow, and the "ca" of "calhost" would become part of it. In the
    // last row both headers are wrong, so the message shows which one is judged first.
    const Case cases[] = {
        { "the address with the port", "127.0.0.1:" + portText(), "", "200 ok" },
        { "the name with the port", "localhost:" + portText(), "", "200 ok" },
        { "the address without a port", "127.0.0.1", "", hostRefused },
        { "the name in capitals", "LOCALHOST:" + portText(), "", hostRefused },
        { "another port", "localhost:" + portText (1), "", hostRefused },
        { "a trailing space", "localhost:" + portText() + " ", "", hostRefused },
        { "a line break and another header", "localhost:" + portText() + "\r\nX-Evil: 1", "", hostRefused },
        { "a Cyrillic o", juce::String::fromUTF8 ("l\xd0\xbe" "calhost:") + portText(), "", hostRefused },
        { "a rebound public name", "attacker.example:" + portText(), "", hostRefused },
        { "no Host at all", "", "", hostRefused },
        { "the loopback origin by name", "localhost:" + portText(), "http://localhost:" + portText(), "200 ok" },
        { "the loopback origin by address", "localhost:" + portText(), "http://127.0.0.1:" + portText(), "200 ok" },
        { "an origin with a trailing slash", "localhost:" + portText(), "http://localhost:" + portText() + "/", originRefused },
        { "an https origin", "localhost:" + portText(), "https://localhost:" + portText(), originRefused },
        { "an origin on another port", "localhost:" + portText(), "http://localhost:" + portText (1), originRefused },
        { "the opaque origin", "localhost:" + portText(), "null", originRefused },
        { "a web page's origin", "localhost:" + portText(), "http://attacker.example", originRefused },
        { "Host is judged before Origin", "attacker.example", "http://attacker.example", hostRefused },
    };

    for (const auto& c : cases)
    {
        // The row's name is added to a failure message, since the failing line is the same for the
        // whole table.
        SCOPED_TRACE (c.name);
        auto request = ping();
        request.host = c.host;
        request.origin = c.origin;
        // `EXPECT_EQ` rather than `ASSERT_EQ`, so that a failing row does not keep the later ones
        // from running.
        EXPECT_EQ (errorOf (send (request)), c.outcome);
    }
}

TEST_F (ProtocolAdmission, RefusalsBeforeTheBodyIsReadCarryANullId)
{
    // The body of this ping holds id 1. The null in the expected answer therefore shows that the
    // id was not taken from the body.
    auto request = ping();
    request.host = "attacker.example";

    EXPECT_EQ (answerOf (send (request)),
               R"(403 {"jsonrpc": "2.0", "id": null, "error": {"code": -32003, "message": "Host is not permitted"}})");
}

TEST_F (ProtocolAdmission, AFieldThatIsNotUtf8IsRefusedBeforeAnyIsRead)
{
    // String::fromUTF8 leaves each of these values malformed (some it cuts off, as a listener
    // would find out the hard way), and a lead byte that swallows the next byte is how JUCE's
    // string functions come to read past the terminator.
    const auto malformed = [] (const char* bytes) { return juce::String::fromUTF8 (bytes); };
    // One answer serves for all fields. A wrong host would otherwise give 403 and a wrong token
    // 401, so a 400 in those rows shows that the encoding check runs before either of them.
    const auto refused = std::string (R"(400 {"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid request"}})");

    // The pointer to member lets one loop put the malformed value into a different field for each
    // row, leaving the other fields of the ping valid.
    struct Case { const char* field; juce::String HttpRequest::* member; juce::String value; };

    // The values cover different ways to break UTF-8: bytes that never occur in it (`\xff`,
    // `\xfe`), sequences cut short (`\xe2\x82`, `\xf0\x9f`, a lone `\xf4` or `\xc3`), an overlong
    // form (`\xc0\xaf`) and an encoded surrogate (`\xed\xa0\x80`). The body row is a complete ping
    // with id 1 before the bad bytes, and still the answer has a null id.
    const Case cases[] = {
        { "method", &HttpRequest::method, malformed ("POST\xff") },
        { "host", &HttpRequest::host, malformed ("127.0.0.1:\xe2\x82") },
        { "origin", &HttpRequest::origin, malformed ("http://\xc0\xafx") },
        { "authorization", &HttpRequest::authorization, malformed ("Bearer \xf4") },
        { "protocolVersion", &HttpRequest::protocolVersion, malformed ("2025-11-25\xf0\x9f") },
        { "sessionId", &HttpRequest::sessionId, malformed ("\xfe") },
        { "methodHeader", &HttpRequest::methodHeader, malformed ("tools/call\xed\xa0\x80") },
        { "nameHeader", &HttpRequest::nameHeader, malformed ("\xff") },
        { "contentType", &HttpRequest::contentType, malformed ("application/json\xc3") },
        { "accept", &HttpRequest::accept, malformed ("\xfe*/*") },
        { "body", &HttpRequest::body, malformed ("{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"}\xed\xa0\x80") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.field);
        auto request = ping();
        // Member access binds tighter than `.*`, so this is `request.*(c.member)`: the row picks
        // the field, and the request supplies the object.
        request.*c.member = c.value;
        EXPECT_EQ (answerOf (send (request)), refused);
    }
}

TEST_F (ProtocolAdmission, OriginIsJudgedBeforeTheCredential)
{
    // Both the origin and the token are wrong. Judged the other way round, this request would get
    // the 401 for its token instead of the 403.
    auto request = ping();
    request.origin = "http://attacker.example";
    request.authorization = "Bearer wrong";

    EXPECT_EQ (errorOf (send (request)), originRefused);
}

TEST_F (ProtocolAdmission, OnlyABearerTokenOfAStoredCredentialIsAdmitted)
{
    // The token is taken from a credential that did exist, so its form is right and only the
    // revocation can be the cause of the refusal.
    const auto revoked = permissions.create ("revoked", Access::full, false, {});
    permissions.revoke (revoked.grant.id);

    struct Case { const char* name; juce::String authorization; std::string outcome; };

    // The refusals share one message, so a client cannot tell a malformed token from a revoked or
    // missing one. The length rows sit on both sides of the 64 characters of a token. The
    // line-break row keeps the length at 64 by replacing the last character, so a length check
    // alone would let it through; the row beyond ASCII has 64 characters but 128 bytes.
    const Case cases[] = {
        { "the issued token", "Bearer " + full.token, "200 ok" },
        { "the scheme in lower case", "bearer " + full.token, unauthenticated },
        { "two spaces after the scheme", "Bearer  " + full.token, unauthenticated },
        { "another scheme", "Basic " + full.token, unauthenticated },
        { "a 63-character token", "Bearer " + full.token.dropLastCharacters (1), unauthenticated },
        { "a 65-character token", "Bearer " + full.token + "0", unauthenticated },
        { "the token in capitals", "Bearer " + full.token.toUpperCase(), unauthenticated },
        { "a line break in place of the last character", "Bearer " + full.token.dropLastCharacters (1) + "\n", unauthenticated },
        { "64 characters beyond ASCII", "Bearer " + juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 64), unauthenticated },
        { "a revoked credential", "Bearer " + revoked.token, unauthenticated },
        { "the scheme alone", "Bearer ", unauthenticated },
        { "no Authorization at all", "", unauthenticated },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto request = ping();
        request.authorization = c.authorization;
        EXPECT_EQ (errorOf (send (request)), c.outcome);
    }
}

TEST_F (ProtocolAdmission, TheContextReceivesTheGrantOfTheCredential)
{
    // `grant` holds what the context was given during the latest `send`, which makes the result of
    // authentication visible to the test.
    send (post (rpc (1, "ping"), reader.token));
    EXPECT_EQ (grant.id, reader.grant.id);
    EXPECT_EQ (grant.access, Access::readOnly);

    // A request that fails authentication leaves the context's grant as it was.
    auto refused = post (rpc (1, "ping"), "x");
    send (refused);
    // An empty id, not the reader's from the first request: the refused request must not show the
    // grant of an earlier one.
    EXPECT_EQ (grant.id, juce::String());
}

TEST_F (ProtocolAdmission, AnUnknownHttpMethodIsRefusedOnlyAfterAuthentication)
{
    auto request = ping();
    request.method = "PUT";
    EXPECT_EQ (answerOf (send (request)), "405 no body");

    // The method is still PUT, but the answer changes from 405 to 401. A client without a valid
    // token thus does not learn which methods are served.
    request.authorization = "Bearer " + juce::String::repeatedString ("0", 64);
    EXPECT_EQ (errorOf (send (request)), unauthenticated);
}

TEST_F (ProtocolAdmission, TransportRefusalsAreAnsweredWithoutABody)
{
    // One byte over the limit, and not JSON either, so a 413 also shows that the size is checked
    // before any parsing.
    const auto oversized = paddedTo ({}, "x", limits::payloadBytes + 1);

    // Four neighbouring members have the same type, so values given in the wrong order would still
    // compile. The rows must keep to method, content type, accept, body.
    struct Case
    {
        const char* name;
        juce::String method, contentType, accept, body;
        std::string outcome;
    };

    const auto json = juce::String ("application/json");
    const auto both = juce::String ("application/json, text/event-stream");
    // A valid body for the rows that test another field, so that it cannot be the cause of their
    // refusal.
    const auto body = ping().body;

    // Rows with two faults fix the order of the checks: method, size, media type, Accept. For
    // instance, text/plain with an Accept of JSON alone gives 415, not 406. The size limit holds
    // for GET and DELETE as well. The media type is the trimmed text before a semicolon, compared
    // with case, so " application/json ;x" passes and "Application/JSON" does not. Accept must
    // name both types, in either order; the wildcard does not stand in for them.
    const Case cases[] = {
        { "a PATCH", "PATCH", json, both, body, "405 no body" },
        { "a POST in lower case", "post", json, both, body, "405 no body" },
        { "no method at all", "", json, both, body, "405 no body" },
        { "the method is judged before the size", "PUT", json, both, oversized, "405 no body" },
        { "a POST over the size limit", "POST", json, both, oversized, "413 no body" },
        { "a GET over the size limit", "GET", {}, {}, oversized, "413 no body" },
        { "a DELETE over the size limit", "DELETE", {}, {}, oversized, "413 no body" },
        { "the size is judged before the media type", "POST", "text/plain", both, oversized, "413 no body" },
        { "a text media type", "POST", "text/plain", both, body, "415 no body" },
        { "the media type in capitals", "POST", "Application/JSON", both, body, "415 no body" },
        { "a longer media type", "POST", "application/json-seq", both, body, "415 no body" },
        { "no Content-Type", "POST", {}, both, body, "415 no body" },
        { "a line break after the type and another header", "POST", "application/json\r\nX-Evil: 1", both, body, "415 no body" },
        { "the media type is judged before Accept", "POST", "text/plain", json, body, "415 no body" },
        { "JSON alone is accepted", "POST", json, json, body, "406 no body" },
        { "an event stream alone is accepted", "POST", json, "text/event-stream", body, "406 no body" },
        { "anything is accepted", "POST", json, "*/*", body, "406 no body" },
        { "no Accept", "POST", json, {}, body, "406 no body" },
        { "a charset parameter", "POST", "application/json; charset=utf-8", both, body, "200 ok" },
        { "white space around the media type", "POST", " application/json ;x", both, body, "200 ok" },
        { "both types in the other order with weights", "POST", json, "text/event-stream;q=0.5, application/json", body, "200 ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Host and credential stay those of the valid ping, so each row gets past admission and
        // reaches the transport checks.
        auto request = ping();
        request.method = c.method;
        request.contentType = c.contentType;
        request.accept = c.accept;
        request.body = c.body;
        EXPECT_EQ (errorOf (send (request)), c.outcome);
    }
}

TEST_F (ProtocolAdmission, ABodyOfExactlyOneMebibyteIsRead)
{
    auto request = ping();
    // The closing brace is dropped and a string member is left open, so padding can go inside the
    // JSON and the body still parses. The success below also shows that an unknown member of the
    // envelope is tolerated.
    const auto head = request.body.dropLastCharacters (1) + ", \"pad\": \"";
    // The quote and brace that close the JSON take two bytes, hence padding to the limit minus 2.
    // Below, padding to the limit minus 1 ends one byte over it.
    request.body = paddedTo (head, "x", limits::payloadBytes - 2) + "\"}";
    // Asserted because the answer would say nothing about the limit if the body had another size.
    ASSERT_EQ ((int) request.body.getNumBytesAsUTF8(), limits::payloadBytes);

    EXPECT_EQ (errorOf (send (request)), "200 ok");

    // Characters beyond ASCII count by their bytes: fewer characters than the limit, one byte more.
    request.body = paddedTo (head, juce::String::fromUTF8 ("\xe2\x82\xac"), limits::payloadBytes - 1) + "\"}";
    ASSERT_EQ ((int) request.body.getNumBytesAsUTF8(), limits::payloadBytes + 1);
    // The euro sign takes three bytes but counts as one character in `length()`. A check that
    // counted characters would let this body pass, so this condition is what gives the 413 below
    // its meaning.
    ASSERT_LT (request.body.length(), limits::payloadBytes);

    EXPECT_EQ (answerOf (send (request)), "413 no body");
}

TEST_F (ProtocolAdmission, TheEnvelopeMustBeAJsonRpcRequestOrNotification)
{
    // An array nested 33 deep and well formed, so the depth is the only thing that can stop the
    // parser.
    const auto deep = juce::String::repeatedString ("[", 33) + juce::String::repeatedString ("]", 33);

    struct Case { const char* name; juce::String body; std::string answer; };

    // `id` is inserted as JSON text, not as a plain value: a string id has to bring its own
    // quotes, as in `"\"a\""`, while 7 or null stand as they are.
    const auto refusal = [] (const char* id, const char* code, const char* message)
    {
        // The first literal is made a `std::string` because `+` cannot join two character
        // pointers.
        return std::string ("400 {\"jsonrpc\": \"2.0\", \"id\": ") + id + ", \"error\": {\"code\": " + code
             + ", \"message\": \"" + message + "\"}}";
    };

    // An id is echoed only if it is an integer or a string and the body could be parsed;
    // fractional, null, boolean and object ids come back as null. 10000000000 does not fit into 32
    // bits and must return unchanged. Empty bodies and arrays are invalid requests, whereas broken
    // JSON and a bare string are parse errors. The last row puts 32 arrays into the params object,
    // which itself lies inside the request object, and its valid id 1 is not echoed.
    const Case cases[] = {
        { "an empty body", "", refusal ("null", "-32600", "Invalid request") },
        { "white space only", " \r\n ", refusal ("null", "-32600", "Invalid request") },
        { "an array", "[]", refusal ("null", "-32600", "Invalid request") },
        { "a batch", R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])", refusal ("null", "-32600", "Invalid request") },
        { "a method that is a number", R"({"jsonrpc": "2.0", "method": 5})", refusal ("null", "-32600", "Invalid request") },
        { "a fractional id", R"({"jsonrpc": "2.0", "id": 1.5, "method": "ping"})", refusal ("null", "-32600", "Invalid request") },
        { "a null id", R"({"jsonrpc": "2.0", "id": null, "method": "ping"})", refusal ("null", "-32600", "Invalid request") },
        { "a boolean id", R"({"jsonrpc": "2.0", "id": true, "method": "ping"})", refusal ("null", "-32600", "Invalid request") },
        { "an object id", R"({"jsonrpc": "2.0", "id": {"a": 1}, "method": "ping"})", refusal ("null", "-32600", "Invalid request") },
        { "version 1.0 echoes its integer id", R"({"jsonrpc": "1.0", "id": 7, "method": "ping"})", refusal ("7", "-32600", "Invalid request") },
        { "no version echoes its string id", R"({"id": "a", "method": "ping"})", refusal ("\"a\"", "-32600", "Invalid request") },
        { "params as an array", R"({"jsonrpc": "2.0", "id": 10000000000, "method": "ping", "params": []})",
          refusal ("10000000000", "-32600", "Invalid request") },
        { "params as null", R"({"jsonrpc": "2.0", "id": -3, "method": "ping", "params": null})", refusal ("-3", "-32600", "Invalid request") },
        { "no method", R"({"jsonrpc": "2.0", "id": 2})", refusal ("2", "-32600", "Invalid request") },
        { "not JSON", "{\"jsonrpc\": ", refusal ("null", "-32700", "Parse error") },
        { "a bare string", "\"ping\"", refusal ("null", "-32700", "Parse error") },
        { "33 levels of nesting", deep, refusal ("null", "-32600", "JSON nesting limit exceeded") },
        { "33 levels inside the params", R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"a": )"
                                             + juce::String::repeatedString ("[", 32) + juce::String::repeatedString ("]", 32) + "}}",
          refusal ("null", "-32600", "JSON nesting limit exceeded") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (answerOf (send (post (c.body))), c.answer);
    }
}

TEST_F (ProtocolAdmission, GetAndDeleteBodiesAreNotRead)
{
    const auto session = openSession();

    // The body would be a parse error in a POST. Here it has to make no difference to the outcome.
    auto request = sessionRequest ("GET", session, full.token);
    request.body = "this is not JSON";
    EXPECT_EQ (send (request).status, 200);

    // DELETE comes second because it ends the session, which the GET still needs.
    request.method = "DELETE";
    EXPECT_EQ (answerOf (send (request)), "204 no body");
}

TEST_F (ProtocolAdmission, ErrorsBecomeStatusesByCode)
{
    // `id` is a `juce::var` so that string and integer ids can share the table; each must return
    // with its own type, "r" in quotes and 4 without.
    struct Case { const char* name; juce::var id; juce::String method; juce::var params; juce::String token; std::string answer; };

    // The code decides the status: -32003 becomes 403 and -32602 becomes 400. The message and data
    // of a protocol error reach the client, but an exception of another kind yields only a fixed
    // text, so internal details stay out of the answer.
    const Case cases[] = {
        { "a refused access profile is 403", "r", "resources/read", object ({ { "uri", "res://drafts" } }), reader.token,
          R"(403 {"jsonrpc": "2.0", "id": "r", "error": {"code": -32003, "message": "Access profile does not permit this operation"}})" },
        { "any other code is 400, with its data", 4, "tools/call", object ({ { "name", "rejects" } }), full.token,
          R"(400 {"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": "Amount too large", "data": {"maximum": 3}}})" },
        { "another exception is 500 without its text", 5, "tools/call", object ({ { "name", "crashes" } }), full.token,
          R"(500 {"jsonrpc": "2.0", "id": 5, "error": {"code": -32603, "message": "Internal error"}})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto request = statelessPost (c.id, c.method, c.params);
        // Replaces the credential that `statelessPost` put in, because the refused profile can
        // only be shown with the reader's token.
        request.authorization = "Bearer " + c.token;
        EXPECT_EQ (answerOf (send (request)), c.answer);
    }
}

TEST_F (ProtocolAdmission, OnlyExceptionsOutsideTheStandardHierarchyLeaveDispatch)
{
    Operation thrower;
    thrower.name = "throws a number";
    thrower.inputSchema = openObjectSchema();
    thrower.outputSchema = openObjectSchema();
    // An `int` does not derive from `std::exception`, so handlers for that hierarchy do not match
    // it. The return type is spelled out because a body that only throws would be deduced as
    // returning void.
    thrower.handler = [] (const juce::var&, Context&) -> juce::var { throw 42; };
    registry.add (thrower);

    EXPECT_THROW (send (statelessPost (1, "tools/call", object ({ { "name", "throws a number" } }))), int);
}

TEST_F (ProtocolAdmission, HostileRequestsLeaveSessionsAndCredentialsAsTheyWere)
{
    const auto session = openSession();
    // Gives the unsubscribe requests below something they could remove if one of them got through.
    send (sessionPost (session, rpc (1, "resources/subscribe", object ({ { "uri", "res://notes" } }))));
    const auto otherSession = openSession (reader.token);
    // The state is recorded after all setup and before the first hostile request; a session opened
    // later would make the comparisons fail.
    const auto sessionsBefore = sessionTable();
    const auto credentialsBefore = permissions.list().size();
    // The stored text is compared as well as the number of credentials, since a credential could
    // be altered without changing the count.
    const auto storeBefore = directory.child ("credentials.json").loadFileAsString();

    struct Case { const char* name; HttpRequest request; std::string outcome; };

    // A correct unsubscribe for an existing session, in which only the token belongs to someone
    // else.
    auto foreignPost = sessionPost (session, rpc (2, "resources/unsubscribe", object ({ { "uri", "res://notes" } })));
    foreignPost.authorization = "Bearer " + reader.token;
    auto lineBreakInVersion = sessionPost (session, rpc (3, "ping"), "2025-11-25\r\nX-Evil: 1");
    auto lineBreakInSession = sessionPost (session + "\r\n", rpc (4, "ping"));
    // One character is exchanged for another, so the id keeps its length in characters but grows
    // by one byte.
    auto nonAsciiSession = sessionPost (juce::String::fromUTF8 ("\xc3\xa9") + session.substring (1), rpc (5, "ping"));
    auto unauthenticatedDelete = sessionRequest ("DELETE", session, "nope");
    unauthenticatedDelete.authorization = "Bearer nope";
    auto wrongHostDelete = sessionRequest ("DELETE", session, full.token);
    wrongHostDelete.host = "attacker.example:" + portText();
    // The padding is white space after complete JSON, so the body would still be a working
    // unsubscribe if its size were not checked. With a piece of one byte there is no remainder,
    // and `paddedTo` adds no "x" that would break the JSON.
    auto oversizedSubscribe = sessionPost (session, paddedTo (rpc (6, "resources/unsubscribe", object ({ { "uri", "res://notes" } })), " ",
                                                              limits::payloadBytes + 1));

    // A session of another credential is answered with the same 404 as an id that does not exist,
    // so the answer does not reveal that the session is there.
    const Case cases[] = {
        { "another credential's POST", foreignPost, "404 no body" },
        { "another credential's GET", sessionRequest ("GET", session, reader.token), "404 no body" },
        { "another credential's DELETE", sessionRequest ("DELETE", session, reader.token), "404 no body" },
        { "a DELETE without a valid token", unauthenticatedDelete, unauthenticated },
        { "a DELETE from a foreign Host", wrongHostDelete, hostRefused },
        { "an oversized unsubscribe", oversizedSubscribe, "413 no body" },
        { "a version header with a line break", lineBreakInVersion, "400 -32022 Unsupported protocol version" },
        { "a session id with a line break", lineBreakInSession, "404 no body" },
        { "a session id beyond ASCII", nonAsciiSession, "404 no body" },
        { "a session id of the other session's owner", sessionRequest ("DELETE", otherSession, full.token), "404 no body" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (errorOf (send (c.request)), c.outcome);
        // Checked after each request and not once at the end, so that the trace names the request
        // that changed something.
        EXPECT_EQ (sessionTable(), sessionsBefore);
        EXPECT_EQ (permissions.list().size(), credentialsBefore);
        EXPECT_EQ (directory.child ("credentials.json").loadFileAsString(), storeBefore);
    }
}

TEST_F (ProtocolAdmission, AnUnsupportedVersionEchoesWhatWasSentAsJsonText)
{
    // The body is a valid ping with id 1. The id is echoed in the answer, so the version is judged
    // after the envelope has been parsed.
    auto request = post (rpc (1, "ping"));
    request.protocolVersion = juce::String::fromUTF8 ("2025-11-25\r\n\xc3\xa9");

    EXPECT_EQ (answerOf (send (request)),
               "400 {\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": {\"code\": -32022, \"message\": \"Unsupported protocol version\", "
               "\"data\": {\"supported\": [\"2026-07-28\", \"2025-11-25\", \"2025-06-18\"], \"requested\": \"2025-11-25\\r\\n\\u00e9\"}}}");
}
