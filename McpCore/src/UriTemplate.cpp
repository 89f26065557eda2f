// URI templates for resource templates: reading a template, matching a client's URI by one
// pass over a small automaton, and expansion as RFC 6570 gives it for levels 1 to 3.

#include "UriTemplate.h"

#include <algorithm>
#include <cstring>

namespace varnock::mcp::detail
{

namespace
{
    const char* const hexDigits = "0123456789ABCDEF";

    bool isAlphaNumeric (unsigned char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    bool isUnreserved (unsigned char c)
    {
        return isAlphaNumeric (c) || c == '-' || c == '.' || c == '_' || c == '~';
    }

    bool isReserved (unsigned char c)
    {
        return c != 0 && std::strchr (":/?#[]@!$&'()*+,;=", c) != nullptr;
    }

    int hexValue (char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool isEscapeAt (std::string_view text, size_t position)
    {
        return position + 2 < text.size() && text[position] == '%'
            && hexValue (text[position + 1]) >= 0 && hexValue (text[position + 2]) >= 0;
    }

    /** RFC 6570's literals, less "%": an escape in a literal would have to match its raw
        form too. */
    bool isLiteralCharacter (unsigned char c)
    {
        return c > 0x20 && c < 0x7f && std::strchr ("\"'%<>\\^`{|}", c) == nullptr;
    }

    bool isNameCharacter (char c)
    {
        return isAlphaNumeric (static_cast<unsigned char> (c)) || c == '_';
    }

    bool isVariableName (std::string_view name)
    {
        if (name.empty() || name.front() == '.' || name.back() == '.' || name.find ("..") != std::string_view::npos)
            return false;

        return std::all_of (name.begin(), name.end(), [] (char c) { return c == '.' || isNameCharacter (c); });
    }

    /** The bytes of the UTF-8 sequence this lead byte begins; 0 for a continuation byte. */
    size_t sequenceLength (unsigned char lead)
    {
        return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    }

    std::string_view bytesOf (const juce::String& text)
    {
        return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
    }

    //==============================================================================
    /** What each operator makes of its variables, after RFC 6570's table of expansion rules. */
    struct OperatorRules
    {
        const char* first;
        const char* separator;
        bool named;
        const char* ifEmpty;
        bool allowReserved;
        const char* excluded;   // raw characters its values may not hold
    };

    const OperatorRules& rulesOf (int op)
    {
        static const OperatorRules rules[] = {
            { "",  ",", false, "",  false, "/?#," },    // simple
            { "",  ",", false, "",  true,  "?#" },      // reserved
            { "#", ",", false, "",  true,  "" },        // fragment
            { ".", ".", false, "",  false, "/?#." },    // label
            { "/", "/", false, "",  false, "/?#" },     // path segments
            { ";", ";", true,  "",  false, "/?#;=" },   // path parameters
            { "?", "&", true,  "=", false, "/?#&=" },   // form query
            { "&", "&", true,  "=", false, "/?#&=" },   // query continuation
        };

        return rules[op];
    }

    int operatorNumber (char c)
    {
        const char* const operators = "+#./;?&";
        const auto* found = c != 0 ? std::strchr (operators, c) : nullptr;
        return found != nullptr ? static_cast<int> (found - operators) + 1 : 0;
    }

    /** ? and &, the last two operators, whose variables may be absent. */
    bool isQuery (int op)
    {
        return op >= operatorNumber ('?');
    }

    /** A URI's character that a value may hold raw: RFC 3986's unreserved and reserved
        characters, and any non-ASCII character, less the operator's exclusions. */
    bool holdsRaw (const OperatorRules& rules, unsigned char c)
    {
        return (isUnreserved (c) || isReserved (c)) && std::strchr (rules.excluded, c) == nullptr;
    }

    /** The bytes of the one character or escape of a value at this position, or 0 when none
        of the operator's values may hold what is there. */
    size_t unitLength (std::string_view uri, size_t position, const OperatorRules& rules)
    {
        if (position >= uri.size())
            return 0;

        const auto c = static_cast<unsigned char> (uri[position]);

        if (c == '%')
            return isEscapeAt (uri, position) ? 3 : 0;

        if (c >= 0x80)
            return sequenceLength (c);

        return holdsRaw (rules, c) ? 1 : 0;
    }

    void appendEncoded (std::string& out, std::string_view value, bool allowReserved)
    {
        for (size_t i = 0; i < value.size(); ++i)
        {
            const auto c = static_cast<unsigned char> (value[i]);

            if (isUnreserved (c) || (allowReserved && (isReserved (c) || isEscapeAt (value, i))))
            {
                out += static_cast<char> (c);
            }
            else
            {
                out += '%';
                out += hexDigits[c >> 4];
                out += hexDigits[c & 15];
            }
        }
    }

    /** The value with its escapes decoded (unitLength has seen that each is whole). */
    std::string decoded (std::string_view raw)
    {
        std::string bytes;

        for (size_t i = 0; i < raw.size(); ++i)
        {
            if (raw[i] == '%')
            {
                bytes += static_cast<char> (hexValue (raw[i + 1]) * 16 + hexValue (raw[i + 2]));
                i += 2;
            }
            else
            {
                bytes += raw[i];
            }
        }

        return bytes;
    }

    bool couldLeaveItsSegment (const juce::String& value)
    {
        return value.containsChar ('/') || value == "." || value == "..";
    }
}

//==============================================================================
std::optional<UriTemplate> UriTemplate::parse (const juce::String& text)
{
    const auto bytes = bytesOf (text);

    if (bytes.size() > maxTemplateBytes || ! isWellFormedUtf8 (bytes))
        return {};

    UriTemplate result;

    for (size_t position = 0; position < bytes.size();)
    {
        if (bytes[position] == '{')
        {
            const auto close = bytes.find ('}', position);

            if (close == std::string_view::npos || ! result.addExpression (bytes.substr (position + 1, close - position - 1)))
                return {};

            position = close + 1;
            continue;
        }

        const auto end = std::min (bytes.find ('{', position), bytes.size());
        const auto literal = bytes.substr (position, end - position);

        if (! std::all_of (literal.begin(), literal.end(), [] (char c) { return isLiteralCharacter (static_cast<unsigned char> (c)); }))
            return {};

        result.pieces.push_back ({ std::string (literal), Operator::simple, {} });
        position = end;
    }

    result.compile();
    return result;
}

bool UriTemplate::addExpression (std::string_view body)
{
    const auto op = body.empty() ? 0 : operatorNumber (body.front());
    const auto list = body.substr (op > 0 ? 1 : 0);
    const auto expressions = std::count_if (pieces.begin(), pieces.end(), [] (const Piece& p) { return ! p.variables.empty(); });

    if (list.empty() || expressions >= maxExpressions)
        return false;

    Piece expression { {}, static_cast<Operator> (op), {} };

    for (size_t start = 0; start <= list.size();)
    {
        const auto comma = std::min (list.find (',', start), list.size());
        const auto name = juce::String::fromUTF8 (list.data() + start, static_cast<int> (comma - start));

        if (! isVariableName (list.substr (start, comma - start)) || names.contains (name) || names.size() >= maxVariables)
            return false;

        expression.variables.push_back (names.size());
        names.add (name);
        operatorOf.push_back (expression.op);
        start = comma + 1;
    }

    pieces.push_back (std::move (expression));
    return true;
}

//==============================================================================
/* The automaton's states are laid out so that every transition that consumes nothing goes to
   a later state or to one that consumes: one backward pass per position then settles them all. */
void UriTemplate::compile()
{
    for (const auto& piece : pieces)
    {
        if (piece.variables.empty())
        {
            states.push_back ({ State::Kind::text, piece.literal, -1, static_cast<int> (states.size()) + 1 });
            continue;
        }

        if (isQuery (static_cast<int> (piece.op)))
        {
            addQueryStates (piece);
            continue;
        }

        const auto& rules = rulesOf (static_cast<int> (piece.op));

        for (size_t i = 0; i < piece.variables.size(); ++i)
        {
            const auto variable = piece.variables[i];
            const auto name = rules.named ? names[variable].toStdString() + "=" : std::string();
            addValueStates (variable, (i == 0 ? rules.first : rules.separator) + name);
        }
    }

    states.push_back ({ State::Kind::accept, {} });
}

/** Text before the value (when there is any), then one character or escape, then a loop that
    leaves as soon as the rest can match (the shortest value) or takes one more. */
void UriTemplate::addValueStates (int variable, const std::string& before)
{
    if (! before.empty())
        states.push_back ({ State::Kind::text, before, -1, static_cast<int> (states.size()) + 1 });

    const auto unit = static_cast<int> (states.size());
    states.push_back ({ State::Kind::unit, {}, variable, unit + 1 });
    states.push_back ({ State::Kind::loop, {}, variable, unit + 2, unit });
}

/** Each variable of a query expression is an optional "name=value" item, written after "?"
    when it is the first of a form query's items to be present, else after "&". Its states:
    [choice with no item yet][choice after an item]["?name="]["&name="][unit][loop]. */
void UriTemplate::addQueryStates (const Piece& expression)
{
    constexpr int width = 6;
    const auto base = static_cast<int> (states.size());
    const auto count = static_cast<int> (expression.variables.size());
    const auto exit = base + count * width;
    const auto continuation = expression.op == Operator::queryContinuation;

    for (int i = 0; i < count; ++i)
    {
        const auto at = base + i * width;
        const auto after = i + 1 < count ? at + width : exit;
        const auto variable = expression.variables[static_cast<size_t> (i)];
        const auto name = names[variable].toStdString() + "=";

        states.push_back ({ State::Kind::choice, {}, variable, at + (continuation ? 3 : 2), after });
        states.push_back ({ State::Kind::choice, {}, variable, at + 3, after == exit ? exit : after + 1 });
        states.push_back ({ State::Kind::text, "?" + name, -1, at + 4 });
        states.push_back ({ State::Kind::text, "&" + name, -1, at + 4 });
        states.push_back ({ State::Kind::unit, {}, variable, at + 5 });
        states.push_back ({ State::Kind::loop, {}, variable, after == exit ? exit : after + 1, at + 4 });
    }
}

//==============================================================================
std::optional<size_t> UriTemplate::consumedAt (const State& state, std::string_view uri, size_t position) const
{
    if (state.kind == State::Kind::text)
        return uri.substr (position).substr (0, state.text.size()) == state.text ? std::optional<size_t> (state.text.size()) : std::nullopt;

    const auto& rules = rulesOf (static_cast<int> (operatorOf[static_cast<size_t> (state.variable)]));
    const auto length = unitLength (uri, position, rules);
    return length > 0 ? std::optional<size_t> (length) : std::nullopt;
}

/** Whether the rest of the URI from each position can be matched from each state: entry
    position * states + state. */
std::vector<bool> UriTemplate::reachability (std::string_view uri) const
{
    const auto count = states.size();
    std::vector<bool> reachable ((uri.size() + 1) * count, false);
    const auto at = [&] (size_t position, int state) { return reachable[position * count + static_cast<size_t> (state)]; };

    for (auto position = uri.size() + 1; position-- > 0;)
    {
        const auto row = position * count;

        for (size_t s = 0; s < count; ++s)
            if (states[s].consumes())
                if (const auto length = consumedAt (states[s], uri, position))
                    reachable[row + s] = at (position + *length, states[s].next);

        for (auto s = count; s-- > 0;)
        {
            if (states[s].kind == State::Kind::accept)
                reachable[row + s] = position == uri.size();
            else if (! states[s].consumes())
                reachable[row + s] = at (position, states[s].next) || at (position, states[s].alternative);
        }
    }

    return reachable;
}

std::optional<UriTemplate::Values> UriTemplate::match (const juce::String& uri) const
{
    const auto bytes = bytesOf (uri);

    if (bytes.size() > maxUriBytes || ! isWellFormedUtf8 (bytes))
        return {};

    const auto reachable = reachability (bytes);
    const auto at = [&] (size_t position, int state) { return reachable[position * states.size() + static_cast<size_t> (state)]; };

    if (! at (0, 0))
        return {};

    std::vector<size_t> starts (static_cast<size_t> (names.size()), std::string_view::npos), ends (starts);
    size_t position = 0;

    // Every state on the way can reach the end; each step consumes bytes or goes to a later state.
    for (auto s = 0; states[static_cast<size_t> (s)].kind != State::Kind::accept;)
    {
        const auto& state = states[static_cast<size_t> (s)];

        if (! state.consumes())
        {
            s = at (position, state.next) ? state.next : state.alternative;
            continue;
        }

        const auto length = *consumedAt (state, bytes, position);

        if (state.kind == State::Kind::unit)
        {
            const auto variable = static_cast<size_t> (state.variable);
            starts[variable] = std::min (starts[variable], position);
            ends[variable] = position + length;
        }

        position += length;
        s = state.next;
    }

    return valuesOf (bytes, starts, ends);
}

std::optional<UriTemplate::Values> UriTemplate::valuesOf (std::string_view uri, const std::vector<size_t>& starts,
                                                            const std::vector<size_t>& ends) const
{
    Values values;

    for (int i = 0; i < names.size(); ++i)
    {
        const auto index = static_cast<size_t> (i);

        if (starts[index] == std::string_view::npos)
            continue;

        // strictUtf8Text refuses an escaped NUL too, which would end the value early.
        const auto text = strictUtf8Text (decoded (uri.substr (starts[index], ends[index] - starts[index])));
        const auto mayHoldSlashes = operatorOf[index] == Operator::reserved || operatorOf[index] == Operator::fragment;

        if (! text.has_value() || (! mayHoldSlashes && couldLeaveItsSegment (*text)))
            return {};

        values.emplace (names[i], *text);
    }

    return values;
}

//==============================================================================
juce::String UriTemplate::expand (const Values& values) const
{
    std::string out;

    for (const auto& piece : pieces)
    {
        if (piece.variables.empty())
        {
            out += piece.literal;
            continue;
        }

        const auto& rules = rulesOf (static_cast<int> (piece.op));
        auto defined = 0;

        for (const auto variable : piece.variables)
        {
            const auto found = values.find (names[variable]);

            if (found == values.end())
                continue;

            out += defined++ == 0 ? rules.first : rules.separator;
            const auto value = bytesOf (found->second);

            if (rules.named)
                out += names[variable].toStdString() + (value.empty() ? rules.ifEmpty : "=");

            appendEncoded (out, value, rules.allowReserved);
        }
    }

    return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
}

} // namespace varnock::mcp::detail
