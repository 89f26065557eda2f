#include "HttpWire.h"

#include <cctype>
#include <cstring>
#include <unordered_map>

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

    /** The field values by name, names in lower case; a name given twice, one that is not a
        token, or more than headFields fields make the head malformed. */
    struct Fields
    {
        std::unordered_map<std::string, juce::String> values;
        int refusal = 0;

        juce::String operator[] (const std::string& lowerCaseName) const
        {
            const auto found = values.find (lowerCaseName);
            return found == values.end() ? juce::String() : found->second;
        }

        bool contains (const std::string& lowerCaseName) const { return values.count (lowerCaseName) != 0; }
    };

    /** RFC 9110 section 5.6.2: the characters of a token. */
    bool isTokenCharacter (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || (c != '\0' && std::strchr ("!#$%&'*+-.^_`|~", c) != nullptr);
    }

    /** The name in lower case, or nothing when it is empty or not a token: folded lines and
        names with white space are how requests get smuggled past proxies, and JUCE would match
        non-ASCII letters of a name without regard to case ("ſ" as "s"). */
    std::optional<std::string> fieldName (const std::string& line, size_t colon)
    {
        if (colon == 0 || colon == std::string::npos)
            return std::nullopt;

        std::string name (line, 0, colon);

        for (auto& c : name)
        {
            if (! isTokenCharacter (c))
                return std::nullopt;

            c = (char) std::tolower ((unsigned char) c);
        }

        return name;
    }

    Fields fieldsOf (const std::vector<std::string>& lines)
    {
        Fields fields;

        if (lines.size() - 1 > headFields)
        {
            fields.refusal = 431;
            return fields;
        }

        for (size_t i = 1; i < lines.size(); ++i)
        {
            const auto& line = lines[i];
            const auto colon = line.find (':');
            const auto name = fieldName (line, colon);

            // The head is well-formed UTF-8 and the colon is ASCII, so the value is too.
            if (! name || ! fields.values.emplace (*name, juce::String::fromUTF8 (line.data() + colon + 1,
                                                                                 (int) (line.size() - colon - 1)).trim()).second)
            {
                fields.refusal = 400;
                return fields;
            }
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

    HttpRequest requestOf (const std::string& method, const Fields& fields)
    {
        HttpRequest request;
        request.method = juce::String (method);
        request.host = fields["host"];
        request.origin = fields["origin"];
        request.authorization = fields["authorization"];
        request.protocolVersion = fields["mcp-protocol-version"];
        request.sessionId = fields["mcp-session-id"];
        request.methodHeader = fields["mcp-method"];
        request.nameHeader = fields["mcp-name"];
        request.contentType = fields["content-type"];
        request.accept = fields["accept"];
        request.lastEventId = fields["last-event-id"];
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
HeadReading readHead (const std::string& received, size_t searched)
{
    // The empty line may have begun in the bytes already searched.
    const auto from = searched < headEndBytes ? 0 : searched - (headEndBytes - 1);
    const auto end = received.find ("\r\n\r\n", from);

    if (end == std::string::npos)
    {
        if (received.size() > headBytes)
            return refused (431);

        HeadReading reading;
        reading.searched = received.size();
        return reading;
    }

    if (end > headBytes)
        return refused (431);

    const auto head = received.substr (0, end);

    if (! holdsOnlyWholeLines (head) || ! isWellFormedUtf8 (head))
        return refused (400);

    const auto lines = linesOf (head);
    const auto requestLine = requestLineOf (lines.front());
    const auto fields = fieldsOf (lines);

    if (fields.refusal != 0)
        return refused (fields.refusal);

    if (! requestLine || ((*requestLine)[2] != "HTTP/1.1" && (*requestLine)[2] != "HTTP/1.0"))
        return refused (400);

    if ((*requestLine)[1] != "/mcp")
        return refused (404);

    if (fields.contains ("transfer-encoding"))
        return refused (411);

    const auto length = fields.contains ("content-length") ? contentLength (fields["content-length"]) : 0;

    if (length < 0)
        return refused (400);

    if (length > limits::payloadBytes)
        return refused (413);

    HeadReading reading;
    reading.outcome = HeadReading::Outcome::head;
    reading.request = requestOf ((*requestLine)[0], fields);
    reading.length = end + headEndBytes;
    reading.bodyBytes = (size_t) length;
    reading.allowsAnother = allowsAnother ((*requestLine)[2], fields["connection"]);
    reading.expectsContinue = fields["expect"].equalsIgnoreCase ("100-continue");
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

std::string numberedEvent (const std::string& id, const std::string& messageText)
{
    return "id: " + id + "\n" + event (messageText);
}

std::string primingEvent (const std::string& id, int retryMs)
{
    return "id: " + id + "\nretry: " + std::to_string (retryMs) + "\ndata: \n\n";
}

std::string keepAlive()
{
    return ": keep-alive\n\n";
}
}
