// URI templates: expansion as RFC 6570 gives it for levels 1 to 3, the templates parse refuses,
// matching clients' URIs (positions, query items, decoding, values that could leave their
// segment, ambiguity, bounds) and the round trip of random values through expand and match.

#include <UriTemplate.h>

#include <McpCore.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

using varnock::mcp::detail::UriTemplate;
using Values = UriTemplate::Values;

namespace
{
    juce::String utf8 (const char* text)
    {
        return juce::String::fromUTF8 (text);
    }

    using Pairs = std::vector<std::pair<const char*, const char*>>;

    Values valuesOf (const Pairs& pairs)
    {
        Values values;

        for (const auto& [name, value] : pairs)
            values.emplace (name, utf8 (value));

        return values;
    }

    /** The values as one line, so that a failure shows both sides whole. */
    std::string describe (const std::optional<Values>& values)
    {
        if (! values.has_value())
            return "no match";

        juce::String text ("{");

        for (const auto& [name, value] : *values)
            text << (text.length() > 1 ? ", " : "") << name << "=\"" << value << "\"";

        return (text + "}").toStdString();
    }

    UriTemplate parsed (const char* text)
    {
        auto result = UriTemplate::parse (utf8 (text));

        if (! result.has_value())
            throw std::runtime_error (std::string ("not a template: ") + text);

        return std::move (*result);
    }

    /** The variables of RFC 6570's examples that levels 1 to 3 can expand; undef has none. */
    const Values rfcValues = valuesOf ({ { "var", "value" }, { "hello", "Hello World!" }, { "half", "50%" },
                                         { "empty", "" }, { "who", "fred" }, { "base", "http://example.com/home/" },
                                         { "path", "/foo/bar" }, { "x", "1024" }, { "y", "768" }, { "v", "6" },
                                         { "dub", "me/too" } });
}

//==============================================================================
TEST (UriTemplate, ExpandsTheExamplesOfLevelsOneToThree)
{
    struct ExpansionCase { const char* uriTemplate; const char* expected; };

    const ExpansionCase cases[] = {
        // simple
        { "{var}", "value" }, { "{hello}", "Hello%20World%21" }, { "{half}", "50%25" },
        { "O{empty}X", "OX" }, { "O{undef}X", "OX" }, { "{x,y}", "1024,768" }, { "map?{x,y}", "map?1024,768" },
        { "{x,hello,y}", "1024,Hello%20World%21,768" }, { "?{x,empty}", "?1024," },
        { "?{x,undef}", "?1024" }, { "?{undef,y}", "?768" },
        // reserved
        { "{+var}", "value" }, { "{+hello}", "Hello%20World!" }, { "{+half}", "50%25" },
        { "{base}index", "http%3A%2F%2Fexample.com%2Fhome%2Findex" }, { "{+base}index", "http://example.com/home/index" },
        { "O{+empty}X", "OX" }, { "O{+undef}X", "OX" }, { "{+path}/here", "/foo/bar/here" },
        { "here?ref={+path}", "here?ref=/foo/bar" }, { "up{+path}{var}/here", "up/foo/barvalue/here" },
        { "{+x,hello,y}", "1024,Hello%20World!,768" }, { "{+path,x}/here", "/foo/bar,1024/here" },
        // fragment
        { "{#var}", "#value" }, { "X{#var}", "X#value" }, { "{#hello}", "#Hello%20World!" }, { "{#half}", "#50%25" },
        { "foo{#empty}", "foo#" }, { "foo{#undef}", "foo" }, { "{#x,hello,y}", "#1024,Hello%20World!,768" },
        { "{#path,x}/here", "#/foo/bar,1024/here" },
        // label
        { "{.who}", ".fred" }, { "{.half,who}", ".50%25.fred" }, { "X{.var}", "X.value" }, { "X{.x,y}", "X.1024.768" },
        { "X{.empty}", "X." }, { "X{.undef}", "X" },
        // path segments
        { "{/who}", "/fred" }, { "{/half,who}", "/50%25/fred" }, { "{/who,dub}", "/fred/me%2Ftoo" },
        { "{/var}", "/value" }, { "{/var,empty}", "/value/" }, { "{/var,undef}", "/value" },
        { "{/var,x}/here", "/value/1024/here" },
        // path parameters
        { "{;who}", ";who=fred" }, { "{;half}", ";half=50%25" }, { "{;empty}", ";empty" },
        { "{;v,empty,who}", ";v=6;empty;who=fred" }, { "{;v,bar,who}", ";v=6;who=fred" }, { "{;x,y}", ";x=1024;y=768" },
        { "{;x,y,empty}", ";x=1024;y=768;empty" }, { "{;x,y,undef}", ";x=1024;y=768" },
        // form query and its continuation
        { "{?who}", "?who=fred" }, { "{?half}", "?half=50%25" }, { "{?x,y}", "?x=1024&y=768" },
        { "{?x,y,empty}", "?x=1024&y=768&empty=" }, { "{?x,y,undef}", "?x=1024&y=768" }, { "{?undef}", "" },
        { "{&who}", "&who=fred" }, { "{&half}", "&half=50%25" }, { "?fixed=yes{&x}", "?fixed=yes&x=1024" },
        { "{&x,y,empty}", "&x=1024&y=768&empty=" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uriTemplate);
        EXPECT_EQ (parsed (c.uriTemplate).expand (rfcValues), utf8 (c.expected));
    }
}

TEST (UriTemplate, ExpansionEncodesUtf8AndKeepsEscapesOnlyWhereReservedCharactersPass)
{
    struct ExpansionCase { const char* uriTemplate; const char* expected; };

    const ExpansionCase cases[] = {
        { "{a}", "caf%C3%A9%20%E2%82%AC" },
        { "{+a}", "caf%C3%A9%20%E2%82%AC" },
        { "{b}", "%2541%25zz%2F%F0%9F%98%80" },
        { "{+b}", "%41%25zz/%F0%9F%98%80" },
        { "{#b}", "#%41%25zz/%F0%9F%98%80" },
        { "{?a,b}", "?a=caf%C3%A9%20%E2%82%AC&b=%2541%25zz%2F%F0%9F%98%80" },
        { "x{/a,b}", "x/caf%C3%A9%20%E2%82%AC/%2541%25zz%2F%F0%9F%98%80" },
    };

    const auto values = valuesOf ({ { "a", "caf\xc3\xa9 \xe2\x82\xac" }, { "b", "%41%zz/\xf0\x9f\x98\x80" }, { "unused", "u" } });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uriTemplate);
        EXPECT_EQ (parsed (c.uriTemplate).expand (values), utf8 (c.expected));
    }
}

//==============================================================================
TEST (UriTemplate, ParseRefusesWhatItCannotMatch)
{
    const std::string longest (UriTemplate::maxTemplateBytes - 2, 'a');
    const auto expressions = [] (int count, const char* shape)
    {
        std::string text;

        for (int i = 0; i < count; ++i)
            text += juce::String::formatted (shape, i, i).toStdString();

        return text;
    };

    struct ParseCase { std::string text; bool accepted; };

    const ParseCase cases[] = {
        { "", true }, { "plain://text", true }, { "{a}", true }, { "{a_1.b.c}", true },
        { "x{+a}{#b}{.c}{/d}{;e}{?f}{&g}", true }, { "!#$&()*+,-./:;=?@[]_~", true },
        { "{" + longest + "}", true }, { "{" + longest + "}x", false },
        { expressions (UriTemplate::maxExpressions, "/{v%d}"), true },
        { expressions (UriTemplate::maxExpressions + 1, "/{v%d}"), false },
        { "{" + expressions (UriTemplate::maxVariables - 1, "v%d,") + "last}", true },
        { "{" + expressions (UriTemplate::maxVariables, "v%d,") + "last}", false },
        // level 4, reserved operators, malformed expressions and names
        { "{var:3}", false }, { "{var*}", false }, { "{/list*}", false }, { "{=a}", false }, { "{,a}", false },
        { "{!a}", false }, { "{@a}", false }, { "{|a}", false }, { "{a", false }, { "a}", false }, { "{a{b}}", false },
        { "{}", false }, { "{+}", false }, { "{a,}", false }, { "{a,,b}", false }, { "{.a.}", false },
        { "{a..b}", false }, { "{.a}", true }, { "{%41}", false }, { "{a b}", false }, { "{a-b}", false },
        // a variable used twice
        { "{a,a}", false }, { "{a}/{a}", false }, { "{.a}{/a}", false }, { "{a}/{A}", true },
        // literals RFC 6570 refuses, and non-ASCII ones
        { "x y{a}", false }, { "x\"{a}", false }, { "x'{a}", false }, { "x%20{a}", false }, { "x<{a}", false },
        { "x>{a}", false }, { "x\\{a}", false }, { "x^{a}", false }, { "x`{a}", false }, { "x|{a}", false },
        { "x\t{a}", false }, { "x\x7f{a}", false }, { "caf\xc3\xa9/{a}", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (UriTemplate::parse (utf8 (c.text.c_str())).has_value(), c.accepted);
    }
}

TEST (UriTemplate, VariablesAreListedInOrderOfAppearance)
{
    EXPECT_EQ (parsed ("s://{b}/{+a}{?c,d}{&e}").variables(), juce::StringArray ({ "b", "a", "c", "d", "e" }));
    EXPECT_TRUE (parsed ("s://plain").variables().isEmpty());
}

//==============================================================================
TEST (UriTemplate, MatchesOnlyUrisTheTemplateExpandsTo)
{
    struct MatchCase { const char* name; const char* uriTemplate; const char* uri; bool matches; Pairs values; };

    const MatchCase cases[] = {
        { "one segment", "test://template/{id}/data", "test://template/123/data", true, { { "id", "123" } } },
        { "escapes decoded", "project://layers/{id}/thumbnail", "project://layers/7%20b%2c/thumbnail", true, { { "id", "7 b," } } },
        { "escaped UTF-8", "project://layers/{id}/thumbnail", "project://layers/caf%C3%A9/thumbnail", true, { { "id", "caf\xc3\xa9" } } },
        { "raw UTF-8", "project://layers/{id}/thumbnail", "project://layers/caf\xc3\xa9\xf0\x9f\x98\x80/thumbnail", true, { { "id", "caf\xc3\xa9\xf0\x9f\x98\x80" } } },
        { "raw sub-delimiters", "test://{id}", "test://a:b@c!$&'()*+;=", true, { { "id", "a:b@c!$&'()*+;=" } } },
        { "empty value", "test://template/{id}/data", "test://template//data", false, {} },
        { "literal differs", "test://template/{id}/data", "test://template/1/date", false, {} },
        { "literal case differs", "test://template/{id}/data", "TEST://template/1/data", false, {} },
        { "trailing text", "test://template/{id}/data", "test://template/1/data/", false, {} },
        { "no literal text", "", "", true, {} },
        // raw characters a value may not hold
        { "simple raw slash", "test://template/{id}/data", "test://template/1/2/data", false, {} },
        { "simple raw question mark", "test://{id}", "test://a?b", false, {} },
        { "simple raw hash", "test://{id}", "test://a#b", false, {} },
        { "simple raw comma", "test://{id}", "test://a,b", false, {} },
        { "raw space", "test://{id}", "test://a b", false, {} },
        { "raw brace", "test://{id}", "test://a{b}", false, {} },
        { "raw quote", "test://{+id}", "test://a\"b", false, {} },
        { "label raw dot", "file{.ext}", "file.tar.gz", false, {} },
        { "param raw equals", "m{;x,y}", "m;x=1=2;y=3", false, {} },
        { "param raw semicolon", "m{;x}", "m;x=1;2", false, {} },
        { "query raw ampersand", "s{?q}", "s?q=a&b", false, {} },
        { "query raw equals", "s{?q}", "s?q=a=b", false, {} },
        // escapes
        { "escape cut short", "test://{id}", "test://a%4", false, {} },
        { "escape at the end", "test://{id}", "test://a%", false, {} },
        { "escape not hex", "test://{id}", "test://a%zz", false, {} },
        { "escape half hex", "test://{id}/x", "test://a%4g/x", false, {} },
        { "escaped NUL", "project://layers/{id}/thumbnail", "project://layers/a%00b/thumbnail", false, {} },
        { "escaped NUL reserved", "file:///{+path}", "file:///a%00", false, {} },
        { "overlong slash", "project://layers/{id}/thumbnail", "project://layers/%C0%AF/thumbnail", false, {} },
        { "overlong NUL", "test://{id}", "test://%C0%80", false, {} },
        { "lone continuation byte", "test://{id}", "test://%80", false, {} },
        { "lead byte cut short", "test://{id}/x", "test://%C3/x", false, {} },
        { "escaped surrogate", "test://{+id}", "test://%ED%A0%80", false, {} },
        { "escape split by literal", "test://{a}x{b}", "test://%C3x%A9", false, {} },
        // values that could leave their segment
        { "escaped slash", "test://template/{id}/data", "test://template/a%2Fb/data", false, {} },
        { "escaped slash lower case", "test://template/{id}/data", "test://template/a%2fb/data", false, {} },
        { "dot", "project://layers/{id}/thumbnail", "project://layers/./thumbnail", false, {} },
        { "dot dot", "project://layers/{id}/thumbnail", "project://layers/../thumbnail", false, {} },
        { "escaped dot dot", "project://layers/{id}/thumbnail", "project://layers/%2E%2e/thumbnail", false, {} },
        { "three dots", "project://layers/{id}/thumbnail", "project://layers/.../thumbnail", true, { { "id", "..." } } },
        { "dot in a name", "project://layers/{id}/thumbnail", "project://layers/.a/thumbnail", true, { { "id", ".a" } } },
        { "label escaped dot", "file{.ext}", "file.%2E", false, {} },
        { "path segment dot dot", "x{/a}", "x/..", false, {} },
        { "query dot dot", "s{?q}", "s?q=..", false, {} },
        { "query escaped slash", "s{?q}", "s?q=%2F", false, {} },
        // reserved and fragment
        { "reserved slashes", "file:///{+path}", "file:///a/b/c", true, { { "path", "a/b/c" } } },
        { "reserved dot dot", "file:///{+path}", "file:///..", true, { { "path", ".." } } },
        { "reserved escaped slash", "file:///{+path}", "file:///a%2Fb", true, { { "path", "a/b" } } },
        { "reserved raw question mark", "file:///{+path}", "file:///a?b", false, {} },
        { "reserved raw hash", "file:///{+path}", "file:///a#b", false, {} },
        { "reserved before a literal", "file:///{+path}/meta", "file:///a/meta/b/meta", true, { { "path", "a/meta/b" } } },
        { "reserved then query", "file:///{+path}{?rev}", "file:///a/b?rev=3", true, { { "path", "a/b" }, { "rev", "3" } } },
        { "fragment holds anything", "doc{#section}", "doc#a/b?c#d", true, { { "section", "a/b?c#d" } } },
        { "fragment required", "doc{#section}", "doc", false, {} },
        // operators with several variables, each required
        { "simple list", "x/{a},{b}", "x/1,2", true, { { "a", "1" }, { "b", "2" } } },
        { "label list", "X{.a,b}", "X.1.2", true, { { "a", "1" }, { "b", "2" } } },
        { "path list", "x{/a,b}", "x/p/q", true, { { "a", "p" }, { "b", "q" } } },
        { "path list short", "x{/a,b}", "x/p", false, {} },
        { "params", "m{;x,y}", "m;x=1;y=2", true, { { "x", "1" }, { "y", "2" } } },
        { "params out of order", "m{;x,y}", "m;y=2;x=1", false, {} },
        { "param without value", "m{;x,y}", "m;x;y=2", false, {} },
        // query items: any may be absent, those present in template order
        { "query both", "s{?q,lang}", "s?q=a&lang=en", true, { { "q", "a" }, { "lang", "en" } } },
        { "query second only", "s{?q,lang}", "s?lang=en", true, { { "lang", "en" } } },
        { "query none", "s{?q,lang}", "s", true, {} },
        { "query out of order", "s{?q,lang}", "s?lang=en&q=a", false, {} },
        { "query empty value", "s{?q}", "s?q=", false, {} },
        { "query unknown item", "s{?q}", "s?q=a&x=1", false, {} },
        { "query escaped ampersand", "s{?q}", "s?q=a%26b", true, { { "q", "a&b" } } },
        { "query continuation", "s?fixed=yes{&x}", "s?fixed=yes&x=1", true, { { "x", "1" } } },
        { "query continuation absent", "s?fixed=yes{&x}", "s?fixed=yes", true, {} },
        { "continuation after an absent form query", "s{?x}{&y}", "s&y=1", true, { { "y", "1" } } },
        { "query is not the name's prefix", "s{?x,xy}", "s?xy=1", true, { { "xy", "1" } } },
        // more than one split: earlier variables take the shortest values
        { "shortest first", "{a}.{b}", "x.y.z", true, { { "a", "x" }, { "b", "y.z" } } },
        { "adjacent variables", "{a}{b}", "xyz", true, { { "a", "x" }, { "b", "yz" } } },
        { "reserved list", "{+a,b}", "x,y,z", true, { { "a", "x" }, { "b", "y,z" } } },
        { "reserved then segment", "{+a}/{b}", "p/q/r", true, { { "a", "p/q" }, { "b", "r" } } },
        { "simple then query items", "s/{a}{&x,y}", "s/A&x=X&y=Y", true, { { "a", "A" }, { "x", "X" }, { "y", "Y" } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto expected = c.matches ? std::optional<Values> (valuesOf (c.values)) : std::nullopt;
        EXPECT_EQ (describe (parsed (c.uriTemplate).match (utf8 (c.uri))), describe (expected));
    }
}

TEST (UriTemplate, UrisBeyondEightKibibytesNeverMatch)
{
    const auto uriTemplate = parsed ("x/{+a}");
    const auto uriOf = [] (size_t bytes) { return juce::String (std::string ("x/") + std::string (bytes - 2, 'a')); };

    EXPECT_EQ (uriTemplate.match (uriOf (UriTemplate::maxUriBytes))->at ("a").length(), 8190);
    EXPECT_FALSE (uriTemplate.match (uriOf (UriTemplate::maxUriBytes + 1)).has_value());
}

TEST (UriTemplate, ManyWaysToSplitAreSettledInOnePass)
{
    // Backtracking would try every split of 8 KiB of "x" among 32 variables.
    std::string text;

    for (int i = 0; i < UriTemplate::maxExpressions; ++i)
        text += "{v" + std::to_string (i) + "}x";

    const auto uriTemplate = parsed (text.c_str());
    const auto values = uriTemplate.match (juce::String (std::string (UriTemplate::maxUriBytes, 'x')));

    ASSERT_TRUE (values.has_value());
    EXPECT_EQ (values->at ("v0"), "x");
    EXPECT_EQ (values->at ("v31").length(), static_cast<int> (UriTemplate::maxUriBytes) - 63);
    EXPECT_FALSE (uriTemplate.match (juce::String (std::string (UriTemplate::maxUriBytes - 1, 'x') + "y")).has_value());
}

//==============================================================================
namespace
{
    /** Characters a random value is made of: ASCII punctuation and letters, and a few of two,
        three and four bytes in UTF-8. */
    const std::vector<juce::String>& valueCharacters()
    {
        static const auto characters = []
        {
            std::vector<juce::String> all;

            for (char c = 0x20; c < 0x7f; ++c)
                all.push_back (juce::String::charToString (c));

            for (const auto* text : { "\xc3\xa9", "\xc2\xa0", "\xe2\x82\xac", "\xe4\xb8\xad", "\xef\xbf\xbd", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf" })
                all.push_back (utf8 (text));

            return all;
        }();

        return characters;
    }

    /** A random non-empty value of characters not in excluded, and not "." or "..". */
    juce::String randomValue (std::mt19937& random, const char* excluded)
    {
        const auto& characters = valueCharacters();
        std::uniform_int_distribution<size_t> pick (0, characters.size() - 1), length (1, 8);

        for (;;)
        {
            juce::String value;

            for (auto n = length (random); n > 0;)
                if (const auto& c = characters[pick (random)]; ! juce::String (excluded).contains (c))
                    value += c, --n;

            if (value != "." && value != "..")
                return value;
        }
    }
}

TEST (UriTemplate, RandomValuesComeBackFromTheirExpansion)
{
    // Each variable is followed by a character its expansion never holds raw, so that every
    // URI splits one way. {+var} values hold no "?" or "#" (kept raw, and refused raw) and no
    // "%" (an escape in them is kept as it is).
    struct Variable { const char* excluded; bool optional; };
    struct PropertyCase { const char* uriTemplate; std::vector<Variable> variables; };

    const Variable simple { "/", false }, label { "/.", false }, reserved { "?#%", false }, fragment { "%", false }, query { "/", true };

    const PropertyCase cases[] = {
        { "test://template/{id}/data", { simple } },
        { "project://{layer}/{id}:{kind}", { simple, simple, simple } },
        { "file:///{+path}?rev={rev}", { reserved, simple } },
        { "x{.a,b}{/c,d}{;e,f}{?g,h}{&i}{#j}", { label, label, simple, simple, simple, simple, query, query, query, fragment } },
        { "{x,y}!{+z}", { simple, simple, reserved } },
    };

    std::mt19937 random (6570);

    for (const auto& c : cases)
    {
        const auto uriTemplate = parsed (c.uriTemplate);
        ASSERT_EQ (static_cast<size_t> (uriTemplate.variables().size()), c.variables.size());

        for (int round = 0; round < 200; ++round)
        {
            Values values;

            for (size_t i = 0; i < c.variables.size(); ++i)
                if (! c.variables[i].optional || random() % 3 != 0)
                    values.emplace (uriTemplate.variables()[static_cast<int> (i)], randomValue (random, c.variables[i].excluded));

            const auto uri = uriTemplate.expand (values);
            SCOPED_TRACE (c.uriTemplate + juce::String (" ") + uri);
            EXPECT_EQ (describe (uriTemplate.match (uri)), describe (values));
        }
    }
}
