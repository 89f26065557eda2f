#include "HttpWire.h"

#include <map>

namespace varnock::mcp::http
{
namespace
{
    const std::string lineEnd ("\r\n");

    HeadReading refused (int status)
    {
        HeadReading reading;
        reading.outcome = HeadReading::Outcome::refused;
        reading.status = status;
        return reading;
    }

    /** A NUL would cut the text short where JUCE reads it (a token followed by "\0junk"
        would pass for the token), and a CR or LF that does not end a line would split a field
        where a proxy in front of us might not (RFC 9112 section 2.2). */
    bool holdsOnlyWholeLines (const std::string& head)
    {
        for (size_t i = 0; i < head.size(); ++i)
        {
            const auto c = head[i];

            if (c == '\0')
                return false;

            if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n'))
                return false;

            if (c == '\n' && (i == 0 || head[i - 1] != '\r'))
                return false;
        }

        return true;
    }

    std::vector<std::string> linesOf (const std::string& head)
    {
        std::vector<std::string> lines;

        for (size_t start = 0;;)
        {
            const auto end = head.find (lineEnd, start);
            lines.push_back (head.substr (start, end == std::string::npos ? std::string::npos : end - start));

            if (end == std::string::npos)
                return lines;

            start = end + lineEnd.size();
        }
    }

    /** "METHOD TARGET VERSION", single spaces. */
    std::optional<std::array<std::string, 3>> requestLineOf (const std::string& line)
    {
        const auto first = line.find (' ');
        const auto second = first == std::string::npos ? first : line.find (' ', first + 1);

        if (second == std::string::npos || line.find (' ', second + 1) != std::string::npos || first == 0 || second == first + 1)
            return std::nullopt;

        return std::array<std::string, 3> { line.substr (0, first), line.substr (first + 1, second - first - 1), line.substr (second + 1) };
    }

    struct Fields
    {
        juce::StringPairArray values;   // names compared without regard to case, as HTTP defines
        bool malformed = false;
    };

    Fields fieldsOf (const std::vector<std::string>& lines)
    {
        Fields fields;

        for (size_t i = 1; i < lines.size(); ++i)
        {
            const auto line = juce::String::fromUTF8 (lines[i].data(), (int) lines[i].size());
            const auto colon = line.indexOfChar (':');
            const auto name = line.substring (0, colon);

            // Folded lines and names with white space are how requests get smuggled past proxies.
            if (colon <= 0 || name.containsAnyOf (" \t") || fields.values.containsKey (name))
                fields.malformed = true;

            fields.values.set (name, line.substring (colon + 1).trim());
        }

        return fields;
    }

    /** Content-Length as a count of bytes: digits only; -1 when malformed. */
    juce::int64 contentLength (const juce::String& text)
    {
        if (text.isEmpty() || text.length() > 18 || ! text.containsOnly ("0123456789"))
            return -1;

        return text.getLargeIntValue();
    }

    /** HTTP/1.1 keeps a connection open unless the request says "close"; HTTP/1.0 only when
        it asks for "keep-alive". */
    bool allowsAnother (const std::string& version, const juce::String& connectionField)
    {
        auto options = juce::StringArray::fromTokens (connectionField.toLowerCase(), ",", {});
        options.trim();

        return ! options.contains ("close") && (version == "HTTP/1.1" || options.contains ("keep-alive"));
    }

    HttpRequest requestOf (const std::string& method, const juce::StringPairArray& fields)
    {
        HttpRequest request;
        request.method = juce::String (method);
        request.host = fields["Host"];
        request.origin = fields["Origin"];
        request.authorization = fields["Authorization"];
        request.protocolVersion = fields["MCP-Protocol-Version"];
        request.sessionId = fields["Mcp-Session-Id"];
        request.methodHeader = fields["Mcp-Method"];
        request.nameHeader = fields["Mcp-Name"];
        request.contentType = fields["Content-Type"];
        request.accept = fields["Accept"];
        return request;
    }

    const char* reasonPhrase (int status)
    {
        switch (status)
        {
            case 200: return "OK";
            case 202: return "Accepted";
            case 204: return "No Content";
            case 400: return "Bad Request";
            case 401: return "Unauthorized";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 405: return "Method Not Allowed";
            case 406: return "Not Acceptable";
            case 408: return "Request Timeout";
            case 411: return "Length Required";
            case 413: return "Content Too Large";
            case 415: return "Unsupported Media Type";
            case 429: return "Too Many Requests";
            case 431: return "Request Header Fields Too Large";
            case 503: return "Service Unavailable";
            default:  return "Internal Server Error";
        }
    }
}

//==============================================================================
HeadReading readHead (const std::string& received)
{
    const auto end = received.find ("\r\n\r\n");

    if (end == std::string::npos)
        return received.size() > headBytes ? refused (431) : HeadReading {};

    if (end > headBytes)
        return refused (431);

    const auto head = received.substr (0, end);

    if (! holdsOnlyWholeLines (head) || ! utf8Text (head.data(), head.size()))
        return refused (400);

    const auto lines = linesOf (head);
    const auto requestLine = requestLineOf (lines.front());
    const auto fields = fieldsOf (lines);

    if (! requestLine || ((*requestLine)[2] != "HTTP/1.1" && (*requestLine)[2] != "HTTP/1.0") || fields.malformed)
        return refused (400);

    if ((*requestLine)[1] != "/mcp")
        return refused (404);

    if (fields.values.containsKey ("Transfer-Encoding"))
        return refused (411);

    const auto length = fields.values.containsKey ("Content-Length") ? contentLength (fields.values["Content-Length"]) : 0;

    if (length < 0)
        return refused (400);

    if (length > limits::payloadBytes)
        return refused (413);

    HeadReading reading;
    reading.outcome = HeadReading::Outcome::head;
    reading.request = requestOf ((*requestLine)[0], fields.values);
    reading.length = end + 4;
    reading.bodyBytes = (size_t) length;
    reading.allowsAnother = allowsAnother ((*requestLine)[2], fields.values["Connection"]);
    reading.expectsContinue = fields.values["Expect"].equalsIgnoreCase ("100-continue");
    return reading;
}

std::optional<juce::String> utf8Text (const char* bytes, size_t size)
{
    // Strictly well-formed, not just what JUCE's own check lets through: JUCE sizes a copy of
    // its text by the characters it decodes, so a String holding an overlong form overruns
    // its buffer when a substring of it is made.
    if (! isWellFormedUtf8 ({ bytes, size }))
        return std::nullopt;

    return juce::String::fromUTF8 (bytes, (int) size);
}

std::string jsonText (const juce::var& message)
{
    return message.isVoid() ? std::string() : toCompactJson (message).toStdString();
}

std::string plainAnswer (int status, const std::string& body, const juce::String& sessionId, bool keepOpen)
{
    std::string head = "HTTP/1.1 " + std::to_string (status) + " " + reasonPhrase (status) + "\r\n";

    if (! body.empty())
        head += "Content-Type: application/json\r\n";

    if (sessionId.isNotEmpty())
        head += "Mcp-Session-Id: " + sessionId.toStdString() + "\r\n";

    if (status == 405)
        head += "Allow: GET, POST, DELETE\r\n";

    // A 204 answer carries no body and, by HTTP's rules, no Content-Length either.
    if (status != 204)
        head += "Content-Length: " + std::to_string (body.size()) + "\r\n";

    // HTTP/1.1 peers would assume keep-alive without the field; HTTP/1.0 peers need it said.
    return head + (keepOpen ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n") + body;
}

std::string refusal (int status)
{
    return plainAnswer (status, {}, {}, false);
}

std::string continueAnswer()
{
    return "HTTP/1.1 100 Continue\r\n\r\n";
}

std::string streamHead()
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

std::string event (const std::string& messageText)
{
    return "event: message\ndata: " + messageText + "\n\n";
}

std::string keepAlive()
{
    return ": keep-alive\n\n";
}
}
