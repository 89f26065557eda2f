// Library-private parts of resource templates: a URI template (RFC 6570, levels 1 to 3) read
// once, that matches URIs from clients and expands values. Included only by McpCore's own
// sources (and its white-box tests and fuzz target).

#pragma once

#include <McpCore.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::mcp::detail
{

/** A URI template (RFC 6570, levels 1 to 3) read once, that tells the values of its variables
    in a URI from a client and makes URIs of values.

    Templates: literal text and expressions of one or more comma-separated variables, each
    expression with one of the operators of levels 1 to 3: {var} (simple), {+var} (reserved),
    {#var} (fragment), {.var} (label), {/var} (path segments), {;var} (path parameters),
    {?x,y} (form query) and {&x} (query continuation). A variable's name is letters, digits
    and "_", with single dots between them. parse gives nothing for any other text: level-4
    modifiers (":3", "*"), the reserved operators = , ! @ |, unbalanced braces, empty
    expressions or names, a name written in percent-escapes, a variable used twice, a literal
    holding a character that RFC 6570 keeps out of literals (controls, space, " ' % < > \ ^ `
    { | }) or any non-ASCII character (whose form in a URI, raw or escaped, would be
    ambiguous), and templates longer than maxTemplateBytes or with more than maxExpressions
    expressions or maxVariables variables.

    Matching. A URI matches when the template expands to it with a value for every variable
    of the operators other than ? and &, and a value for any of the query variables (? and &)
    in template order: a query variable that is absent is left out of the result. Each value
    is non-empty, and of its characters' raw text:
    - {+var} holds anything but "?" and "#"; {#var} holds anything;
    - the others hold neither "/", "?" nor "#", nor their operator's separators: "," for
      {var}, "." for {.var}, ";" and "=" for {;var}, "&" and "=" for {?var} and {&var}.
    No value holds controls, space, " < > \ ^ ` { | } (none of which a URI holds raw), and a
    "%" only as the start of an escape of two hex digits. Literals compare byte for byte.

    Where a URI can be split into values in more than one way ({a}.{b} with "x.y.z",
    {+a}/{b}, {a}{b}), the earlier variable takes the shortest value that lets the rest of
    the URI match ({a} = "x", {b} = "y.z"), and a query variable is taken as present rather
    than absent where either would match.

    Every value is then percent-decoded, and the URI does not match when a value's escapes
    decode to a NUL (which would end the value early), to bytes that are not strictly UTF-8
    (strictUtf8Text: overlong forms such as %C0%AF among them), or, for a variable of any
    operator but + and #, to text that holds "/" or is "." or "..": such a value could leave
    its segment when the host builds a path of it. URIs longer than maxUriBytes, or whose
    bytes are not strictly UTF-8, never match. Matching takes time and memory in proportion
    to the URI's length times the template's length, whatever the URI, and does not recurse.

    Expansion follows RFC 6570 section 3.2 for each operator: a variable without a value is
    undefined and is left out with its separator, and an expression none of whose variables
    has a value gives nothing, not even its prefix; an empty value is kept ({;x} gives ";x",
    {?x} gives "?x=").
    Characters outside the unreserved set are percent-encoded in UTF-8; {+var} and {#var}
    also keep reserved characters and existing escapes (%XX) as they are.

    So match (expand (values)) gives the values back when every variable of the operators
    other than ? and & has a non-empty value that matching accepts and each value's
    expansion cannot be read as a longer or shorter one: no raw "?" or "#" in a {+var}
    value, no "%" in {+var} or {#var} values, nothing in a value's expansion that begins the
    text following it in the template.

    A UriTemplate is immutable; match and expand may run on several threads at once.

    @code
    const auto uriTemplate = UriTemplate::parse ("project://layers/{id}/thumbnail");
    const auto values = uriTemplate->match ("project://layers/7%20b/thumbnail");   // { id: "7 b" }
    @endcode
*/
class UriTemplate
{
public:
    using Values = std::map<juce::String, juce::String>;

    static constexpr size_t maxTemplateBytes = 1024;
    static constexpr int maxExpressions = 32;
    static constexpr int maxVariables = 64;
    static constexpr size_t maxUriBytes = 8192;

    /** The template this text spells, or nothing when it is not one this class reads (see
        the class's description). */
    static std::optional<UriTemplate> parse (const juce::String& text);

    /** The template's variables in order of first appearance, each once. */
    const juce::StringArray& variables() const noexcept { return names; }

    /** The percent-decoded value of every variable that the URI gives one, when the URI is one
        this template expands to (see the class's description), else nothing. */
    std::optional<Values> match (const juce::String& uri) const;

    /** The URI the template makes of these values, encoded as RFC 6570 says for each operator;
        a variable without a value is undefined, and values of names not in the template are
        ignored. */
    juce::String expand (const Values& values) const;

private:
    enum class Operator { simple, reserved, fragment, label, pathSegment, pathParameter, formQuery, queryContinuation };

    /** Literal text, or an expression's operator and variables (indices into names). */
    struct Piece
    {
        std::string literal;
        Operator op = Operator::simple;
        std::vector<int> variables;
    };

    /** One state of the automaton that matching runs: text consumes its bytes, a unit one
        character or escape of its variable's value, loop and choice consume nothing and go
        to next where the rest can match from there, else to alternative. */
    struct State
    {
        enum class Kind { text, unit, loop, choice, accept };

        Kind kind;
        std::string text;
        int variable = -1;
        int next = -1;
        int alternative = -1;

        bool consumes() const noexcept { return kind == Kind::text || kind == Kind::unit; }
    };

    UriTemplate() = default;

    bool addExpression (std::string_view body);
    void addValueStates (int variable, const std::string& before);
    void addQueryStates (const Piece& expression);
    void compile();
    std::optional<size_t> consumedAt (const State& state, std::string_view uri, size_t position) const;
    std::vector<bool> reachability (std::string_view uri) const;
    std::optional<Values> valuesOf (std::string_view uri, const std::vector<size_t>& starts,
                                    const std::vector<size_t>& ends) const;

    juce::StringArray names;
    std::vector<Operator> operatorOf;   // by variable
    std::vector<Piece> pieces;
    std::vector<State> states;
};

} // namespace varnock::mcp::detail
