// JSON Schema 2020-12 for tool schemas that declare it: the core, applicator, unevaluated
// and validation vocabularies, read once into a graph of nodes ($ref resolved, patterns
// compiled, bounds read exactly) and then evaluated against each value, collecting the
// evaluated members and elements only where an unevaluated* keyword needs them.

#include "SchemaInternal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnock::mcp::detail
{

namespace
{
    /** Subschemas nest at most this many levels below the top, and a chain of schemas applied
        to one value in place (through $ref, allOf, not, if and the like) is at most this long. */
    constexpr int nestingLimit = 64;

    /** Schemas applied within one another while a value is checked, in place or to the
        value's members and elements: bounds the stack however a $ref recurses. */
    constexpr int evaluationDepthLimit = 512;

    /** A pattern is matched only against text of at most this many characters. */
    constexpr int patternTextLimit = 4096;

    /** Schemas applied while one value is checked: this many, and then as many more for each
        member or element the value holds as recursion through $ref under anyOf or oneOf could
        need without going exponential. */
    constexpr juce::int64 baseBudget = 1000000;
    constexpr juce::int64 budgetPerValue = 256;

    const char* const metaSchemaUri = "https://json-schema.org/draft/2020-12/schema";

    [[noreturn]] void refuse (const juce::String& problem)
    {
        throw Error (codes::internalError, problem, {});
    }

    [[noreturn]] void refuseValue (const juce::String& keyword)
    {
        refuse ("Invalid schema keyword value: " + keyword);
    }

    [[noreturn]] void exceedNesting()
    {
        throw Error (codes::invalidParams, "Arguments exceed nesting limit", {});
    }

    bool isMetaSchema (const juce::var& declared)
    {
        return declared.isString() && (declared.toString() == metaSchemaUri
                                       || declared.toString() == juce::String (metaSchemaUri) + "#");
    }

    //==============================================================================
    /** A JSON number as parsed: an integer exactly, or a double. */
    struct Number
    {
        bool integral = false;
        juce::int64 whole = 0;
        double real = 0;

        double approximate() const { return integral ? (double) whole : real; }
        bool isFinite() const { return integral || std::isfinite (real); }
        bool isWhole() const { return integral || (std::isfinite (real) && real == std::floor (real)); }
    };

    std::optional<Number> numberOf (const juce::var& value)
    {
        if (value.isInt() || value.isInt64())
            return Number { true, (juce::int64) value, 0 };

        if (value.isDouble())
            return Number { false, 0, (double) value };

        return std::nullopt;
    }

    int sign (double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

    /** An integer against a finite double, exactly: the double's whole part is within int64
        when the two are close, and its fraction then decides. */
    int compareExactly (juce::int64 i, double d)
    {
        constexpr double twoTo63 = 9223372036854775808.0;

        if (d >= twoTo63)
            return -1;

        if (d < -twoTo63)
            return 1;

        const auto truncated = (juce::int64) d;

        if (i != truncated)
            return i < truncated ? -1 : 1;

        return -sign (d - (double) truncated);
    }

    /** Finite numbers only. */
    int compare (const Number& a, const Number& b)
    {
        if (a.integral && b.integral)
            return a.whole < b.whole ? -1 : (a.whole > b.whole ? 1 : 0);

        if (a.integral)
            return compareExactly (a.whole, b.real);

        if (b.integral)
            return -compareExactly (b.whole, a.real);

        return sign (a.real - b.real);
    }

    bool equalNumbers (const Number& a, const Number& b)
    {
        if (! a.isFinite() || ! b.isFinite())
            return a.approximate() == b.approximate();

        return compare (a, b) == 0;
    }

    /** Integers exactly; a double by the remainder of an integer divisor, or else by whether
        its quotient is whole (0.3 is therefore no multiple of 0.1: their doubles are not). */
    bool isMultiple (const Number& value, const Number& divisor)
    {
        if (divisor.integral)
            return value.integral ? value.whole % divisor.whole == 0
                                  : std::fmod (value.real, (double) divisor.whole) == 0;

        const auto quotient = value.approximate() / divisor.real;

        if (! std::isfinite (quotient))
            return std::fmod (value.approximate(), divisor.real) == 0;

        return quotient == std::floor (quotient);
    }

    //==============================================================================
    enum class Kind { null, boolean, number, string, array, object, other };

    Kind kindOf (const juce::var& value)
    {
        if (value.isVoid() || value.isUndefined()) return Kind::null;
        if (value.isBool())                        return Kind::boolean;
        if (value.isInt() || value.isInt64() || value.isDouble()) return Kind::number;
        if (value.isString())                      return Kind::string;
        if (value.isArray())                       return Kind::array;   // before objects: arrays are objects too
        if (objectOf (value) != nullptr)           return Kind::object;
        return Kind::other;
    }

    /** JSON equality: numbers by value (1 equals 1.0), objects whatever their member order. */
    bool jsonEqual (const juce::var& a, const juce::var& b, int level)
    {
        if (level > evaluationDepthLimit)
            exceedNesting();

        const auto kind = kindOf (a);

        if (kind != kindOf (b))
            return false;

        switch (kind)
        {
            case Kind::null:    return true;
            case Kind::boolean: return (bool) a == (bool) b;
            case Kind::number:  return equalNumbers (*numberOf (a), *numberOf (b));
            case Kind::string:  return a.toString() == b.toString();
            case Kind::array:
            {
                const auto& x = *a.getArray();
                const auto& y = *b.getArray();

                if (x.size() != y.size())
                    return false;

                for (int i = 0; i < x.size(); ++i)
                    if (! jsonEqual (x.getReference (i), y.getReference (i), level + 1))
                        return false;

                return true;
            }
            case Kind::object:
            {
                const auto& x = objectOf (a)->getProperties();
                const auto& y = objectOf (b)->getProperties();

                if (x.size() != y.size())
                    return false;

                for (const auto& member : x)
                {
                    const auto* other = findValue (y, member.name);

                    if (other == nullptr || ! jsonEqual (member.value, *other, level + 1))
                        return false;
                }

                return true;
            }
            case Kind::other:   return false;
        }

        return false;
    }

    size_t mix (size_t seed, size_t value)
    {
        return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }

    /** A hash that equal values share (jsonEqual's equality), for finding duplicates. */
    size_t hashOf (const juce::var& value, int level)
    {
        if (level > evaluationDepthLimit)
            exceedNesting();

        const auto kind = kindOf (value);
        auto seed = (size_t) kind;

        switch (kind)
        {
            case Kind::null:
            case Kind::other:   return seed;
            case Kind::boolean: return mix (seed, (bool) value ? 1 : 0);
            case Kind::number:
            {
                const auto n = *numberOf (value);

                if (n.integral)
                    return mix (seed, std::hash<juce::int64>() (n.whole));

                if (n.isWhole() && std::abs (n.real) < 9.2e18)
                    return mix (seed, std::hash<juce::int64>() ((juce::int64) n.real));

                return mix (seed, std::hash<double>() (n.real));
            }
            case Kind::string:
                return mix (seed, std::hash<std::string_view>() (value.toString().toRawUTF8()));
            case Kind::array:
                for (const auto& element : *value.getArray())
                    seed = mix (seed, hashOf (element, level + 1));

                return seed;
            case Kind::object:
            {
                size_t members = 0;   // a sum, so that member order does not count

                for (const auto& member : objectOf (value)->getProperties())
                    members += mix (std::hash<std::string_view>() (member.name.toString().toRawUTF8()),
                                    hashOf (member.value, level + 1));

                return mix (seed, members);
            }
        }

        return seed;
    }

    /** Pairs are compared only among elements of equal hash. */
    bool hasDuplicates (const juce::Array<juce::var>& elements)
    {
        std::vector<std::pair<size_t, int>> hashes;
        hashes.reserve ((size_t) elements.size());

        for (int i = 0; i < elements.size(); ++i)
            hashes.emplace_back (hashOf (elements.getReference (i), 0), i);

        std::sort (hashes.begin(), hashes.end());

        for (size_t first = 0; first < hashes.size(); ++first)
            for (auto second = first + 1; second < hashes.size() && hashes[second].first == hashes[first].first; ++second)
                if (jsonEqual (elements.getReference (hashes[first].second), elements.getReference (hashes[second].second), 0))
                    return true;

        return false;
    }

    //==============================================================================
    /** An ECMA-262 pattern, searched for anywhere in a text of characters (not bytes). It is
        compiled in libstdc++'s polynomial mode (back-references are refused), led by
        "^[\s\S]*" so that a single pass finds a match at any position: time grows with the
        text's length times the pattern's, and the stack with the pattern alone. */
    class Pattern
    {
    public:
        static std::shared_ptr<const Pattern> compile (const juce::String& source)
        {
            try
            {
                const auto flags = std::regex_constants::ECMAScript | std::regex_constants::__polynomial;
                std::wregex alone (wideText (source), flags);   // the source must be a pattern on its own
                return std::make_shared<const Pattern> (std::wregex (L"^[\\s\\S]*(?:" + wideText (source) + L")", flags));
            }
            catch (const std::regex_error&)
            {
                return nullptr;
            }
        }

        explicit Pattern (std::wregex searchIn) : search (std::move (searchIn)) {}

        /** Throws Error -32602 for text longer than the limit. */
        bool isFoundIn (const juce::String& text, const Location& location) const
        {
            thread_local std::wstring characters;
            characters.clear();

            for (auto p = text.getCharPointer(); ! p.isEmpty();)
            {
                if (characters.size() >= (size_t) patternTextLimit)
                    reject (location, "text too long to match a pattern (over " + juce::String (patternTextLimit) + " characters)");

                characters.push_back ((wchar_t) p.getAndAdvance());
            }

            return std::regex_search (characters, search);
        }

    private:
        static std::wstring wideText (const juce::String& text)
        {
            std::wstring result;

            for (auto p = text.getCharPointer(); ! p.isEmpty();)
                result.push_back ((wchar_t) p.getAndAdvance());

            return result;
        }

        std::wregex search;
    };

    //==============================================================================
    enum TypeBits : unsigned
    {
        nullType = 1, booleanType = 2, objectType = 4, arrayType = 8, numberType = 16, stringType = 32, integerType = 64
    };

    unsigned typeBit (const juce::String& name)
    {
        static const std::map<juce::String, unsigned> names {
            { "null", nullType }, { "boolean", booleanType }, { "object", objectType }, { "array", arrayType },
            { "number", numberType }, { "string", stringType }, { "integer", integerType }
        };

        const auto found = names.find (name);
        return found != names.end() ? found->second : 0;
    }

    unsigned typeBitsOf (const juce::var& value)
    {
        switch (kindOf (value))
        {
            case Kind::null:    return nullType;
            case Kind::boolean: return booleanType;
            case Kind::number:  return numberOf (value)->isWhole() ? numberType | integerType : numberType;
            case Kind::string:  return stringType;
            case Kind::array:   return arrayType;
            case Kind::object:  return objectType;
            case Kind::other:   return 0;
        }

        return 0;
    }
}

//==============================================================================
/** One schema of the document: a boolean schema, or an object's keywords read into what
    evaluation compares. Links to other nodes are plain pointers into the document. */
struct Schema2020Node
{
    using Node = Schema2020Node;

    struct Named { juce::Identifier name; const Node* schema; };
    struct Patterned { std::shared_ptr<const Pattern> pattern; const Node* schema; };
    struct Dependency { juce::Identifier name; std::vector<juce::Identifier> required; };

    bool isBoolean = false;
    bool verdict = true;                        /**< of a boolean schema */

    unsigned types = 0;                         /**< TypeBits; 0 when type is absent */
    juce::String typeText;                      /**< as the message names it */
    std::optional<std::vector<juce::var>> enumeration;
    std::optional<juce::var> constant;

    std::optional<Number> multipleOf, maximum, exclusiveMaximum, minimum, exclusiveMinimum;
    juce::String multipleOfText;

    std::optional<juce::int64> maxLength, minLength;
    std::shared_ptr<const Pattern> pattern;

    std::optional<juce::int64> maxItems, minItems, maxContains, minContains;
    bool uniqueItems = false;
    std::vector<const Node*> prefixItems;
    const Node* items = nullptr;
    const Node* contains = nullptr;

    std::optional<juce::int64> maxProperties, minProperties;
    std::vector<juce::Identifier> required;
    std::vector<Dependency> dependentRequired;
    std::vector<Named> properties;
    std::vector<Patterned> patternProperties;
    const Node* additionalProperties = nullptr;
    const Node* propertyNames = nullptr;
    std::vector<Named> dependentSchemas;

    juce::String referenceText;
    const Node* reference = nullptr;
    std::vector<const Node*> allOf, anyOf, oneOf;
    const Node* negated = nullptr;
    const Node* condition = nullptr;
    const Node* whenTrue = nullptr;
    const Node* whenFalse = nullptr;

    const Node* unevaluatedItems = nullptr;
    const Node* unevaluatedProperties = nullptr;

    bool checksNumbers() const
    {
        return multipleOf || maximum || exclusiveMaximum || minimum || exclusiveMinimum
            || (types & (numberType | integerType)) != 0;
    }

    bool checksStrings() const { return maxLength || minLength || pattern != nullptr; }

    bool checksArrays() const
    {
        return maxItems || minItems || uniqueItems || ! prefixItems.empty() || items != nullptr
            || contains != nullptr || unevaluatedItems != nullptr;
    }

    bool checksObjects() const
    {
        return maxProperties || minProperties || ! required.empty() || ! dependentRequired.empty()
            || ! properties.empty() || ! patternProperties.empty() || additionalProperties != nullptr
            || propertyNames != nullptr || ! dependentSchemas.empty() || unevaluatedProperties != nullptr;
    }

    /** The nodes applied to the same value as this one. */
    template <typename Visit>
    void forEachInPlace (Visit&& visit) const
    {
        for (const auto* node : { reference, negated, condition, whenTrue, whenFalse })
            if (node != nullptr)
                visit (*node);

        for (const auto* list : { &allOf, &anyOf, &oneOf })
            for (const auto* node : *list)
                visit (*node);

        for (const auto& dependency : dependentSchemas)
            visit (*dependency.schema);
    }
};

struct Schema2020::Document
{
    std::deque<Schema2020Node> nodes;   // a deque keeps the nodes where they are as it grows
    const Schema2020Node* root = nullptr;
};

namespace
{
    using Node = Schema2020Node;

    //==============================================================================
    bool hasScheme (const juce::String& uri)
    {
        const auto colon = uri.indexOfChar (':');
        return colon > 0 && uri.substring (0, colon).containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")
            && juce::CharacterFunctions::isLetter (uri[0]);
    }

    juce::String withoutDotSegments (const juce::String& path)
    {
        juce::StringArray kept;
        auto segments = juce::StringArray::fromTokens (path, "/", "");

        for (int i = 0; i < segments.size(); ++i)
        {
            const auto& segment = segments[i];
            const auto isLast = i == segments.size() - 1;

            if (segment == "..")
            {
                if (kept.size() > 1)
                    kept.remove (kept.size() - 1);

                if (isLast)
                    kept.add ({});
            }
            else if (segment == ".")
            {
                if (isLast)
                    kept.add ({});
            }
            else
            {
                kept.add (segment);
            }
        }

        return kept.joinIntoString ("/");
    }

    /** A reference without its fragment, resolved against a base without one, as URIs
        resolve: enough for the $id and $ref values of one document. */
    juce::String resolveUri (const juce::String& reference, const juce::String& base)
    {
        if (reference.isEmpty())
            return base;

        if (hasScheme (reference) || base.isEmpty())
            return reference;

        const auto scheme = base.upToFirstOccurrenceOf (":", true, false);

        if (reference.startsWith ("//"))
            return scheme + reference;

        const auto rest = base.fromFirstOccurrenceOf (":", false, false);
        const auto authority = rest.startsWith ("//") ? "//" + rest.substring (2).upToFirstOccurrenceOf ("/", false, false)
                                                      : juce::String();
        const auto path = rest.substring (authority.length()).upToFirstOccurrenceOf ("?", false, false);

        if (reference.startsWith ("?"))
            return scheme + authority + path + reference;

        if (reference.startsWith ("/"))
            return scheme + authority + withoutDotSegments (reference);

        const auto directory = path.containsChar ('/') ? path.upToLastOccurrenceOf ("/", true, false)
                                                       : juce::String (authority.isEmpty() ? "" : "/");
        return scheme + authority + withoutDotSegments (directory + reference);
    }

    /** Percent-decoded text, or nothing when the bytes it names are not well-formed UTF-8. */
    std::optional<juce::String> percentDecoded (const juce::String& text)
    {
        juce::MemoryOutputStream bytes;

        const auto length = text.length();

        for (int i = 0; i < length; ++i)
        {
            const auto high = i + 1 < length ? juce::CharacterFunctions::getHexDigitValue (text[i + 1]) : -1;
            const auto low = i + 2 < length ? juce::CharacterFunctions::getHexDigitValue (text[i + 2]) : -1;

            if (text[i] == '%' && high >= 0 && low >= 0)
            {
                bytes.writeByte ((char) (high * 16 + low));
                i += 2;
            }
            else
            {
                bytes << juce::String::charToString (text[i]);
            }
        }

        const std::string_view utf8 (static_cast<const char*> (bytes.getData()), bytes.getDataSize());

        if (! isWellFormedUtf8 (utf8))
            return std::nullopt;

        return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
    }

    const juce::var* pointedTo (const juce::var& document, const juce::String& pointer)
    {
        const auto* here = &document;
        auto tokens = juce::StringArray::fromTokens (pointer.substring (1), "/", "");

        for (auto token : tokens)
        {
            token = token.replace ("~1", "/").replace ("~0", "~");

            if (const auto* elements = here->getArray())
            {
                const auto isIndex = token.isNotEmpty() && token.containsOnly ("0123456789")
                                  && (token == "0" || ! token.startsWith ("0")) && token.length() < 10;

                if (! isIndex || token.getIntValue() >= elements->size())
                    return nullptr;

                here = &elements->getReference (token.getIntValue());
            }
            else if (auto* members = objectOf (*here))
            {
                here = nullptr;

                for (const auto& member : members->getProperties())
                    if (member.name.toString() == token)
                        here = &member.value;

                if (here == nullptr)
                    return nullptr;
            }
            else
            {
                return nullptr;
            }
        }

        return here;
    }

    //==============================================================================
    enum class Keyword
    {
        schema, id, ref, anchor, defs, annotationText, annotationFlag, annotationList, annotationAny, contentSchema,
        type, enumeration, constant, multipleOf, maximum, exclusiveMaximum, minimum, exclusiveMinimum,
        maxLength, minLength, pattern, maxItems, minItems, uniqueItems, maxContains, minContains,
        maxProperties, minProperties, required, dependentRequired,
        prefixItems, items, contains, properties, patternProperties, additionalProperties, propertyNames,
        dependentSchemas, allOf, anyOf, oneOf, negated, condition, whenTrue, whenFalse,
        unevaluatedItems, unevaluatedProperties, unsupported, unknown
    };

    Keyword keywordNamed (const juce::String& name)
    {
        static const std::map<juce::String, Keyword> keywords {
            { "$schema", Keyword::schema }, { "$id", Keyword::id }, { "$ref", Keyword::ref },
            { "$anchor", Keyword::anchor }, { "$defs", Keyword::defs },
            { "$comment", Keyword::annotationText }, { "title", Keyword::annotationText },
            { "description", Keyword::annotationText }, { "format", Keyword::annotationText },
            { "contentEncoding", Keyword::annotationText }, { "contentMediaType", Keyword::annotationText },
            { "deprecated", Keyword::annotationFlag }, { "readOnly", Keyword::annotationFlag },
            { "writeOnly", Keyword::annotationFlag }, { "examples", Keyword::annotationList },
            { "default", Keyword::annotationAny }, { "contentSchema", Keyword::contentSchema },
            { "type", Keyword::type }, { "enum", Keyword::enumeration }, { "const", Keyword::constant },
            { "multipleOf", Keyword::multipleOf }, { "maximum", Keyword::maximum },
            { "exclusiveMaximum", Keyword::exclusiveMaximum }, { "minimum", Keyword::minimum },
            { "exclusiveMinimum", Keyword::exclusiveMinimum }, { "maxLength", Keyword::maxLength },
            { "minLength", Keyword::minLength }, { "pattern", Keyword::pattern }, { "maxItems", Keyword::maxItems },
            { "minItems", Keyword::minItems }, { "uniqueItems", Keyword::uniqueItems },
            { "maxContains", Keyword::maxContains }, { "minContains", Keyword::minContains },
            { "maxProperties", Keyword::maxProperties }, { "minProperties", Keyword::minProperties },
            { "required", Keyword::required }, { "dependentRequired", Keyword::dependentRequired },
            { "prefixItems", Keyword::prefixItems }, { "items", Keyword::items }, { "contains", Keyword::contains },
            { "properties", Keyword::properties }, { "patternProperties", Keyword::patternProperties },
            { "additionalProperties", Keyword::additionalProperties }, { "propertyNames", Keyword::propertyNames },
            { "dependentSchemas", Keyword::dependentSchemas }, { "allOf", Keyword::allOf }, { "anyOf", Keyword::anyOf },
            { "oneOf", Keyword::oneOf }, { "not", Keyword::negated }, { "if", Keyword::condition },
            { "then", Keyword::whenTrue }, { "else", Keyword::whenFalse },
            { "unevaluatedItems", Keyword::unevaluatedItems }, { "unevaluatedProperties", Keyword::unevaluatedProperties },
            // Known, and not evaluated here: refused rather than skipped. The last two are
            // assertions of earlier drafts that 2020-12 replaced.
            { "$dynamicRef", Keyword::unsupported }, { "$dynamicAnchor", Keyword::unsupported },
            { "$recursiveRef", Keyword::unsupported }, { "$recursiveAnchor", Keyword::unsupported },
            { "$vocabulary", Keyword::unsupported }, { "additionalItems", Keyword::unsupported },
            { "dependencies", Keyword::unsupported }
        };

        const auto found = keywords.find (name);
        return found != keywords.end() ? found->second : Keyword::unknown;
    }

    bool isSchemaValue (const juce::var& value)
    {
        return value.isBool() || (objectOf (value) != nullptr && ! value.isArray());
    }

    /** A count bound: a non-negative whole number (2.0 included), capped to int64. */
    std::optional<juce::int64> countOf (const juce::var& value)
    {
        const auto n = numberOf (value);

        if (! n || ! n->isWhole() || compare (*n, Number { true, 0, 0 }) < 0)
            return std::nullopt;

        if (n->integral)
            return n->whole;

        return n->real >= 9.2e18 ? std::numeric_limits<juce::int64>::max() : (juce::int64) n->real;
    }

    //==============================================================================
    /** Reads a document's schemas into nodes, then resolves their references and checks the
        graph for loops. Throws Error -32603 with the first problem. */
    class Reader
    {
    public:
        explicit Reader (Schema2020::Document& documentIn) : document (documentIn) {}

        void readDocument (const juce::var& schema, int depth)
        {
            document.root = &read (schema, "$schema", {}, depth);

            for (size_t i = 0; i < pending.size(); ++i)   // resolving may read more schemas, and add to the list
                resolve (pending[i]);

            checkInPlaceChains();
        }

    private:
        struct Pending { Node* node; juce::String base; };
        struct Resource { const juce::var* schema; Node* node; };

        Node& read (const juce::var& schema, const juce::String& keyword, const juce::String& baseIn, int level)
        {
            if (level > nestingLimit)
                refuse ("Schema exceeds nesting limit");

            if (! isSchemaValue (schema))
                refuseValue (keyword);

            auto& node = document.nodes.emplace_back();

            if (schema.isBool())
            {
                node.isBoolean = true;
                node.verdict = (bool) schema;
                return node;
            }

            const auto& members = objectOf (schema)->getProperties();
            readIn.emplace (objectOf (schema), &node);
            const auto base = identify (schema, members, baseIn, node);

            for (const auto& member : members)
                readKeyword (node, member.name.toString(), member.value, base, level);

            return node;
        }

        /** The schema's base URI: its $id, resolved against the base around it, which makes
            it a resource that references can name. */
        juce::String identify (const juce::var& schema, const juce::NamedValueSet& members, const juce::String& baseIn, Node& node)
        {
            auto base = baseIn;

            if (const auto* id = findValue (members, "$id"_member))
            {
                if (! id->isString() || id->toString().fromFirstOccurrenceOf ("#", false, false).isNotEmpty())
                    refuseValue ("$id");

                base = resolveUri (id->toString().upToFirstOccurrenceOf ("#", false, false), baseIn);

                if (resources.count (base) > 0 && base != baseIn)
                    refuseValue ("$id");
            }

            if (resources.count (base) == 0)
                resources.emplace (base, Resource { &schema, &node });

            if (const auto* anchor = findValue (members, "$anchor"_member))
            {
                const auto name = anchor->toString();
                const auto isName = anchor->isString() && name.isNotEmpty()
                                 && (juce::CharacterFunctions::isLetter (name[0]) || name[0] == '_')
                                 && name.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.");

                if (! isName || ! anchors.emplace (base + "#" + name, &node).second)
                    refuseValue ("$anchor");
            }

            return base;
        }

        const Node* subschema (const juce::var& value, const juce::String& keyword, const juce::String& base, int level)
        {
            return &read (value, keyword, base, level + 1);
        }

        std::vector<const Node*> subschemaList (const juce::var& value, const juce::String& keyword,
                                                const juce::String& base, int level)
        {
            const auto* list = value.getArray();

            if (list == nullptr || list->isEmpty())
                refuseValue (keyword);

            std::vector<const Node*> nodes;

            for (const auto& element : *list)
                nodes.push_back (subschema (element, keyword, base, level));

            return nodes;
        }

        const juce::NamedValueSet& membersOf (const juce::var& value, const juce::String& keyword)
        {
            if (value.isArray() || objectOf (value) == nullptr)
                refuseValue (keyword);

            return objectOf (value)->getProperties();
        }

        std::vector<Node::Named> namedSubschemas (const juce::var& value, const juce::String& keyword,
                                                  const juce::String& base, int level)
        {
            std::vector<Node::Named> named;

            for (const auto& member : membersOf (value, keyword))
                named.push_back ({ member.name, subschema (member.value, keyword, base, level) });

            return named;
        }

        static std::vector<juce::Identifier> names (const juce::var& value, const juce::String& keyword)
        {
            const auto* list = value.getArray();

            if (list == nullptr)
                refuseValue (keyword);

            std::vector<juce::Identifier> result;

            for (const auto& name : *list)
            {
                if (! name.isString())
                    refuseValue (keyword);

                result.push_back (identifierOf (name.toString()));
            }

            return result;
        }

        static Number number (const juce::var& value, const juce::String& keyword)
        {
            const auto n = numberOf (value);

            if (! n || ! n->isFinite())
                refuseValue (keyword);

            return *n;
        }

        static juce::int64 count (const juce::var& value, const juce::String& keyword)
        {
            const auto n = countOf (value);

            if (! n)
                refuseValue (keyword);

            return *n;
        }

        static std::shared_ptr<const Pattern> pattern (const juce::var& value, const juce::String& keyword)
        {
            auto compiled = value.isString() ? Pattern::compile (value.toString()) : nullptr;

            if (compiled == nullptr)
                refuseValue (keyword);

            return compiled;
        }

        void readType (Node& node, const juce::var& value)
        {
            const auto single = [] (const juce::var& name) { return name.isString() ? typeBit (name.toString()) : 0u; };
            juce::StringArray named;

            if (const auto* list = value.getArray())
            {
                for (const auto& name : *list)
                {
                    const auto bit = single (name);

                    if (bit == 0 || (node.types & bit) != 0)
                        refuseValue ("type");

                    node.types |= bit;
                    named.add (name.toString());
                }
            }
            else
            {
                node.types = single (value);
                named.add (value.toString());
            }

            if (node.types == 0)
                refuseValue ("type");

            node.typeText = named.joinIntoString (" or ");
        }

        void readKeyword (Node& node, const juce::String& name, const juce::var& value, const juce::String& base, int level)
        {
            switch (keywordNamed (name))
            {
                case Keyword::schema:
                    if (! isMetaSchema (value))
                        refuse ("Unsupported schema keyword: " + name);
                    break;
                case Keyword::id:
                case Keyword::anchor:
                case Keyword::annotationAny:
                case Keyword::unknown:          break;
                case Keyword::unsupported:      refuse ("Unsupported schema keyword: " + name);
                case Keyword::ref:
                    if (! value.isString())
                        refuseValue (name);
                    node.referenceText = value.toString();
                    pending.push_back ({ &node, base });
                    break;
                case Keyword::defs:             namedSubschemas (value, name, base, level); break;
                case Keyword::annotationText:   if (! value.isString()) refuseValue (name); break;
                case Keyword::annotationFlag:   if (! value.isBool()) refuseValue (name); break;
                case Keyword::annotationList:   if (! value.isArray()) refuseValue (name); break;
                case Keyword::contentSchema:    subschema (value, name, base, level); break;
                case Keyword::type:             readType (node, value); break;
                case Keyword::enumeration:
                    if (const auto* values = value.getArray())
                        node.enumeration.emplace (values->begin(), values->end());
                    else
                        refuseValue (name);
                    break;
                case Keyword::constant:         node.constant = value; break;
                case Keyword::multipleOf:
                    node.multipleOf = number (value, name);
                    node.multipleOfText = value.toString();
                    if (compare (*node.multipleOf, Number { true, 0, 0 }) <= 0)
                        refuseValue (name);
                    break;
                case Keyword::maximum:          node.maximum = number (value, name); break;
                case Keyword::exclusiveMaximum: node.exclusiveMaximum = number (value, name); break;
                case Keyword::minimum:          node.minimum = number (value, name); break;
                case Keyword::exclusiveMinimum: node.exclusiveMinimum = number (value, name); break;
                case Keyword::maxLength:        node.maxLength = count (value, name); break;
                case Keyword::minLength:        node.minLength = count (value, name); break;
                case Keyword::pattern:          node.pattern = pattern (value, name); break;
                case Keyword::maxItems:         node.maxItems = count (value, name); break;
                case Keyword::minItems:         node.minItems = count (value, name); break;
                case Keyword::uniqueItems:
                    if (! value.isBool())
                        refuseValue (name);
                    node.uniqueItems = (bool) value;
                    break;
                case Keyword::maxContains:      node.maxContains = count (value, name); break;
                case Keyword::minContains:      node.minContains = count (value, name); break;
                case Keyword::maxProperties:    node.maxProperties = count (value, name); break;
                case Keyword::minProperties:    node.minProperties = count (value, name); break;
                case Keyword::required:         node.required = names (value, name); break;
                case Keyword::dependentRequired:
                    for (const auto& member : membersOf (value, name))
                        node.dependentRequired.push_back ({ member.name, names (member.value, name) });
                    break;
                case Keyword::prefixItems:      node.prefixItems = subschemaList (value, name, base, level); break;
                case Keyword::items:            node.items = subschema (value, name, base, level); break;
                case Keyword::contains:         node.contains = subschema (value, name, base, level); break;
                case Keyword::properties:       node.properties = namedSubschemas (value, name, base, level); break;
                case Keyword::patternProperties:
                    for (const auto& member : membersOf (value, name))
                        node.patternProperties.push_back ({ pattern (member.name.toString(), name),
                                                            subschema (member.value, name, base, level) });
                    break;
                case Keyword::additionalProperties: node.additionalProperties = subschema (value, name, base, level); break;
                case Keyword::propertyNames:    node.propertyNames = subschema (value, name, base, level); break;
                case Keyword::dependentSchemas: node.dependentSchemas = namedSubschemas (value, name, base, level); break;
                case Keyword::allOf:            node.allOf = subschemaList (value, name, base, level); break;
                case Keyword::anyOf:            node.anyOf = subschemaList (value, name, base, level); break;
                case Keyword::oneOf:            node.oneOf = subschemaList (value, name, base, level); break;
                case Keyword::negated:          node.negated = subschema (value, name, base, level); break;
                case Keyword::condition:        node.condition = subschema (value, name, base, level); break;
                case Keyword::whenTrue:         node.whenTrue = subschema (value, name, base, level); break;
                case Keyword::whenFalse:        node.whenFalse = subschema (value, name, base, level); break;
                case Keyword::unevaluatedItems: node.unevaluatedItems = subschema (value, name, base, level); break;
                case Keyword::unevaluatedProperties:
                    node.unevaluatedProperties = subschema (value, name, base, level);
                    break;
            }
        }

        //==============================================================================
        void resolve (const Pending& reference)
        {
            const auto& text = reference.node->referenceText;
            const auto unresolvable = [&text] { refuse ("Unresolvable schema reference: " + text); };
            const auto uri = resolveUri (text.upToFirstOccurrenceOf ("#", false, false), reference.base);
            const auto resource = resources.find (uri);
            const auto fragment = percentDecoded (text.fromFirstOccurrenceOf ("#", false, false));

            if (resource == resources.end() || ! fragment)
                unresolvable();

            if (fragment->isEmpty())
            {
                reference.node->reference = resource->second.node;
            }
            else if (fragment->startsWithChar ('/'))
            {
                const auto* target = pointedTo (*resource->second.schema, *fragment);

                if (target == nullptr || ! isSchemaValue (*target))
                    unresolvable();

                reference.node->reference = nodeFor (*target, uri);
            }
            else
            {
                const auto anchor = anchors.find (uri + "#" + *fragment);

                if (anchor == anchors.end())
                    unresolvable();

                reference.node->reference = anchor->second;
            }
        }

        /** The node read from the schema the pointer names, or a new one read from it when
            it sits where no schema was read (under a keyword this reader does not know). */
        const Node* nodeFor (const juce::var& target, const juce::String& base)
        {
            if (auto* object = objectOf (target))
                if (const auto found = readIn.find (object); found != readIn.end())
                    return found->second;

            return &read (target, "$ref", base, 0);
        }

        //==============================================================================
        /** Refuses a loop of schemas applied in place (one that would apply itself to the same
            value again without descending into it) and chains longer than the nesting limit. */
        void checkInPlaceChains()
        {
            std::unordered_map<const Node*, int> heights;   // -1 while on the current chain

            for (const auto& node : document.nodes)
                heightOf (node, heights, 0);
        }

        int heightOf (const Node& node, std::unordered_map<const Node*, int>& heights, int chainLength)
        {
            if (chainLength > nestingLimit)
                refuse ("Schema exceeds nesting limit");

            const auto [entry, isNew] = heights.emplace (&node, -1);

            if (! isNew)
            {
                if (entry->second < 0)
                    refuse ("Schema reference loop: " + loopReference (node));

                return entry->second;
            }

            chain.push_back (&node);
            int height = 0;
            node.forEachInPlace ([&] (const Node& next) { height = std::max (height, heightOf (next, heights, chainLength + 1) + 1); });
            chain.pop_back();

            heights[&node] = height;
            return height;
        }

        /** The reference that closes the loop back to this node. */
        juce::String loopReference (const Node& start) const
        {
            for (auto link = chain.rbegin(); link != chain.rend(); ++link)
            {
                if ((*link)->reference != nullptr)
                    return (*link)->referenceText;

                if (*link == &start)
                    break;
            }

            return start.referenceText;
        }

        Schema2020::Document& document;
        std::vector<Pending> pending;
        std::map<juce::String, Resource> resources;
        std::map<juce::String, const Node*> anchors;
        std::unordered_map<const juce::DynamicObject*, const Node*> readIn;
        std::vector<const Node*> chain;
    };

    //==============================================================================
    /** The members of an object or the elements of an array that schemas applied to one
        value have evaluated successfully, for unevaluatedProperties and unevaluatedItems. */
    class Marks
    {
    public:
        explicit Marks (int sizeIn) : size (sizeIn) {}

        int count() const { return size; }
        bool has (int i) const { return all || (! marked.empty() && marked[(size_t) i]); }
        void markAll() { all = true; }

        void mark (int i)
        {
            if (all)
                return;

            if (marked.empty())
                marked.resize ((size_t) size);

            marked[(size_t) i] = true;
        }

        void merge (const Marks& other)
        {
            if (other.all)
                all = true;
            else
                for (int i = 0; i < (int) other.marked.size(); ++i)
                    if (other.marked[(size_t) i])
                        mark (i);
        }

    private:
        int size;
        bool all = false;
        std::vector<bool> marked;
    };

    int sizeOf (const juce::var& value)
    {
        if (const auto* elements = value.getArray())
            return elements->size();

        if (auto* object = objectOf (value))
            return object->getProperties().size();

        return 0;
    }

    juce::int64 valuesIn (const juce::var& value, int level)
    {
        juce::int64 total = 1;

        if (level < evaluationDepthLimit)
        {
            if (const auto* elements = value.getArray())
                for (const auto& element : *elements)
                    total += valuesIn (element, level + 1);
            else if (auto* object = objectOf (value))
                for (const auto& member : object->getProperties())
                    total += valuesIn (member.value, level + 1);
        }

        return total;
    }

    //==============================================================================
    /** One value's check against the document: the evaluation's depth and budget, and the
        rules of each keyword. Every apply returns whether the value is valid; when `report`
        is set it throws the first violation instead of returning false (anyOf, oneOf, not,
        if, contains and propertyNames ask without reporting, and report for themselves). */
    class Evaluation
    {
    public:
        Evaluation (const juce::var& valueIn, int depthIn) : value (valueIn), depth (depthIn) {}

        bool apply (const Node& node, const juce::var& instance, const Location& location, bool report, Marks* marks)
        {
            if (node.isBoolean)
                return node.verdict || fail (report, location, "value not permitted");

            const Entered entered (*this, location);
            std::optional<Marks> own;
            const auto needsOwn = node.unevaluatedItems != nullptr || node.unevaluatedProperties != nullptr;

            if (needsOwn && (instance.isArray() || objectOf (instance) != nullptr))
                own.emplace (sizeOf (instance));

            auto* collected = own ? &*own : marks;

            if (! (checkValue (node, instance, location, report)
                   && checkContainer (node, instance, location, report, collected)
                   && checkInPlace (node, instance, location, report, collected)
                   && checkUnevaluated (node, instance, location, report, collected)))
                return false;

            if (own && marks != nullptr)
                marks->merge (*own);

            return true;
        }

    private:
        /** Counts a schema applied, on the way in, and its depth for as long as it applies. */
        struct Entered
        {
            Entered (Evaluation& evaluationIn, const Location& location) : evaluation (evaluationIn)
            {
                if (++evaluation.depth > evaluationDepthLimit)
                    exceedNesting();

                if (--evaluation.budget < 0)
                    evaluation.extendBudget (location);
            }

            ~Entered() { --evaluation.depth; }

            Evaluation& evaluation;
        };

        void extendBudget (const Location& location)
        {
            if (extended)
                reject (location, "value too costly to check against the schema");

            extended = true;
            budget += budgetPerValue * valuesIn (value, 0);
        }

        static bool fail (bool report, const Location& location, const juce::String& problem)
        {
            if (report)
                reject (location, problem);

            return false;
        }

        //==============================================================================
        bool checkValue (const Node& node, const juce::var& instance, const Location& location, bool report)
        {
            if (node.types != 0 && (node.types & typeBitsOf (instance)) == 0)
                return fail (report, location, "expected " + node.typeText);

            if (node.enumeration && std::none_of (node.enumeration->begin(), node.enumeration->end(),
                                                  [&] (const juce::var& v) { return jsonEqual (v, instance, 0); }))
                return fail (report, location, "unsupported value");

            if (node.constant && ! jsonEqual (*node.constant, instance, 0))
                return fail (report, location, "unsupported value");

            if (node.checksNumbers())
                if (const auto n = numberOf (instance))
                    return checkNumber (node, *n, location, report);

            if (node.checksStrings() && instance.isString())
                return checkString (node, instance.toString(), location, report);

            return true;
        }

        static bool checkNumber (const Node& node, const Number& n, const Location& location, bool report)
        {
            const auto outside = ! n.isFinite()
                              || (node.maximum && compare (n, *node.maximum) > 0)
                              || (node.exclusiveMaximum && compare (n, *node.exclusiveMaximum) >= 0)
                              || (node.minimum && compare (n, *node.minimum) < 0)
                              || (node.exclusiveMinimum && compare (n, *node.exclusiveMinimum) <= 0);

            if (outside)
                return fail (report, location, "number outside permitted range");

            if (node.multipleOf && ! isMultiple (n, *node.multipleOf))
                return fail (report, location, "not a multiple of " + node.multipleOfText);

            return true;
        }

        static bool outside (juce::int64 size, const std::optional<juce::int64>& lower, const std::optional<juce::int64>& upper)
        {
            return (lower && size < *lower) || (upper && size > *upper);
        }

        static bool checkString (const Node& node, const juce::String& text, const Location& location, bool report)
        {
            if ((node.minLength || node.maxLength) && outside (text.length(), node.minLength, node.maxLength))
                return fail (report, location, "string length outside permitted range");

            if (node.pattern != nullptr && ! node.pattern->isFoundIn (text, location))
                return fail (report, location, "does not match pattern");

            return true;
        }

        bool checkContainer (const Node& node, const juce::var& instance, const Location& location, bool report, Marks* marks)
        {
            if (const auto* elements = instance.getArray())
                return ! node.checksArrays() || checkArray (node, *elements, location, report, marks);

            if (auto* object = objectOf (instance))
                return ! node.checksObjects() || checkObject (node, instance, object->getProperties(), location, report, marks);

            return true;
        }

        //==============================================================================
        /** A `false` schema for an element reads as an item that should not be there. */
        bool applyToElement (const Node& schema, const juce::var& element, const Location& location, bool report)
        {
            if (schema.isBoolean && ! schema.verdict)
                return fail (report, location, "unexpected item");

            return apply (schema, element, location, report, nullptr);
        }

        bool checkArray (const Node& node, const juce::Array<juce::var>& elements, const Location& location, bool report, Marks* marks)
        {
            const auto size = elements.size();

            if (outside (size, node.minItems, node.maxItems))
                return fail (report, location, "array size outside permitted range");

            if (node.uniqueItems && hasDuplicates (elements))
                return fail (report, location, "duplicate items");

            const auto prefix = std::min (size, (int) node.prefixItems.size());

            for (int i = 0; i < prefix; ++i)
            {
                if (! applyToElement (*node.prefixItems[(size_t) i], elements.getReference (i), Location (location, i), report))
                    return false;

                if (marks != nullptr)
                    marks->mark (i);
            }

            if (node.items != nullptr)
            {
                for (int i = prefix; i < size; ++i)
                    if (! applyToElement (*node.items, elements.getReference (i), Location (location, i), report))
                        return false;

                if (marks != nullptr)
                    marks->markAll();
            }

            return node.contains == nullptr || checkContains (node, elements, location, report, marks);
        }

        bool checkContains (const Node& node, const juce::Array<juce::var>& elements, const Location& location, bool report, Marks* marks)
        {
            const auto least = node.minContains.value_or (1);
            juce::int64 matching = 0;

            for (int i = 0; i < elements.size(); ++i)
            {
                if (! apply (*node.contains, elements.getReference (i), Location (location, i), false, nullptr))
                    continue;

                ++matching;

                if (marks != nullptr)
                    marks->mark (i);
                else if (matching >= least && ! node.maxContains)
                    return true;
            }

            if (matching < least)
                return fail (report, location, "too few items match contains");

            if (node.maxContains && matching > *node.maxContains)
                return fail (report, location, "too many items match contains");

            return true;
        }

        //==============================================================================
        bool checkObject (const Node& node, const juce::var& instance, const juce::NamedValueSet& members,
                          const Location& location, bool report, Marks* marks)
        {
            if (outside (members.size(), node.minProperties, node.maxProperties))
                return fail (report, location, "object size outside permitted range");

            for (const auto& name : node.required)
                if (findValue (members, name) == nullptr)
                    return fail (report, location, "missing " + name.toString());

            for (const auto& dependency : node.dependentRequired)
                if (findValue (members, dependency.name) != nullptr)
                    for (const auto& name : dependency.required)
                        if (findValue (members, name) == nullptr)
                            return fail (report, location, "missing " + name.toString());

            if (node.propertyNames != nullptr)
                for (const auto& member : members)
                    if (! apply (*node.propertyNames, member.name.toString(), location, false, nullptr))
                        return fail (report, location, "invalid property name " + member.name.toString());

            auto index = 0;

            for (const auto& member : members)
                if (! checkMember (node, member.name, member.value, location, report, index++, marks))
                    return false;

            for (const auto& dependency : node.dependentSchemas)
                if (findValue (members, dependency.name) != nullptr
                    && ! apply (*dependency.schema, instance, location, report, marks))
                    return false;

            return true;
        }

        /** properties, patternProperties and additionalProperties for one member. */
        bool checkMember (const Node& node, const juce::Identifier& name, const juce::var& memberValue,
                          const Location& location, bool report, int index, Marks* marks)
        {
            const Location here (location, name);
            auto evaluated = false;

            for (const auto& property : node.properties)
            {
                if (property.name == name)
                {
                    if (! apply (*property.schema, memberValue, here, report, nullptr))
                        return false;

                    evaluated = true;
                }
            }

            for (const auto& patterned : node.patternProperties)
            {
                if (patterned.pattern->isFoundIn (name.toString(), location))
                {
                    if (! apply (*patterned.schema, memberValue, here, report, nullptr))
                        return false;

                    evaluated = true;
                }
            }

            if (! evaluated && node.additionalProperties != nullptr)
            {
                if (! applyToMember (*node.additionalProperties, name, memberValue, location, report))
                    return false;

                evaluated = true;
            }

            if (evaluated && marks != nullptr)
                marks->mark (index);

            return true;
        }

        /** A `false` schema for a member reads as a member that should not be there. */
        bool applyToMember (const Node& schema, const juce::Identifier& name, const juce::var& memberValue,
                            const Location& location, bool report)
        {
            if (schema.isBoolean && ! schema.verdict)
                return fail (report, location, "unknown property " + name.toString());

            return apply (schema, memberValue, Location (location, name), report, nullptr);
        }

        //==============================================================================
        bool checkInPlace (const Node& node, const juce::var& instance, const Location& location, bool report, Marks* marks)
        {
            if (node.reference != nullptr && ! apply (*node.reference, instance, location, report, marks))
                return false;

            for (const auto* schema : node.allOf)
                if (! apply (*schema, instance, location, report, marks))
                    return false;

            if (! node.anyOf.empty() && ! checkAnyOf (node.anyOf, instance, location, marks))
                return fail (report, location, "does not match any of anyOf");

            if (! node.oneOf.empty())
                if (const auto matching = countOneOf (node.oneOf, instance, location, marks); matching != 1)
                    return fail (report, location, matching == 0 ? juce::String ("matches none of oneOf")
                                                                 : "matches " + juce::String (matching) + " of oneOf");

            if (node.negated != nullptr && apply (*node.negated, instance, location, false, nullptr))
                return fail (report, location, "matches a schema it must not");

            if (node.condition != nullptr && (node.whenTrue != nullptr || node.whenFalse != nullptr || marks != nullptr))
            {
                const auto* branch = applyMerged (*node.condition, instance, location, marks) ? node.whenTrue : node.whenFalse;

                if (branch != nullptr && ! apply (*branch, instance, location, report, marks))
                    return false;
            }

            return true;
        }

        /** Applies a schema without reporting, and adds what it evaluated to the marks when
            it is valid (the marks of a schema that fails count for nothing). */
        bool applyMerged (const Node& schema, const juce::var& instance, const Location& location, Marks* marks)
        {
            if (marks == nullptr)
                return apply (schema, instance, location, false, nullptr);

            Marks trial (marks->count());

            if (! apply (schema, instance, location, false, &trial))
                return false;

            marks->merge (trial);
            return true;
        }

        /** Every branch is tried when the marks count, since each valid one adds to them. */
        bool checkAnyOf (const std::vector<const Node*>& branches, const juce::var& instance, const Location& location, Marks* marks)
        {
            auto any = false;

            for (const auto* branch : branches)
            {
                if (applyMerged (*branch, instance, location, marks))
                {
                    any = true;

                    if (marks == nullptr)
                        break;
                }
            }

            return any;
        }

        int countOneOf (const std::vector<const Node*>& branches, const juce::var& instance, const Location& location, Marks* marks)
        {
            std::optional<Marks> chosen;
            auto matching = 0;

            for (const auto* branch : branches)
            {
                std::optional<Marks> trial;

                if (marks != nullptr)
                    trial.emplace (marks->count());

                if (apply (*branch, instance, location, false, trial ? &*trial : nullptr) && ++matching == 1)
                    chosen = std::move (trial);
            }

            if (matching == 1 && chosen)
                marks->merge (*chosen);

            return matching;
        }

        //==============================================================================
        /** The members or elements that nothing else evaluated; once applied to them, all are
            evaluated. */
        bool checkUnevaluated (const Node& node, const juce::var& instance, const Location& location, bool report, Marks* marks)
        {
            if (const auto* elements = instance.getArray())
            {
                if (node.unevaluatedItems == nullptr)
                    return true;

                for (int i = 0; i < elements->size(); ++i)
                    if (! marks->has (i) && ! applyToElement (*node.unevaluatedItems, elements->getReference (i),
                                                              Location (location, i), report))
                        return false;
            }
            else if (auto* object = objectOf (instance))
            {
                if (node.unevaluatedProperties == nullptr)
                    return true;

                auto index = 0;

                for (const auto& member : object->getProperties())
                    if (! marks->has (index++) && ! applyToMember (*node.unevaluatedProperties, member.name, member.value,
                                                                   location, report))
                        return false;
            }
            else
            {
                return true;
            }

            marks->markAll();
            return true;
        }

        const juce::var& value;
        int depth;
        juce::int64 budget = baseBudget;
        bool extended = false;
    };
}

//==============================================================================
bool Schema2020::isDeclaredBy (const juce::var& schema)
{
    auto* object = objectOf (schema);

    if (object == nullptr || schema.isArray())
        return false;

    static const juce::Identifier schemaKeyword = "$schema"_member;   // once: every validate asks
    const auto* declared = findValue (object->getProperties(), schemaKeyword);
    return declared != nullptr && isMetaSchema (*declared);
}

Schema2020::Schema2020 (const juce::var& schema, int depthIn) : depth (depthIn)
{
    auto read = std::make_unique<Document>();

    try
    {
        Reader (*read).readDocument (schema, depth);
        document = std::move (read);
    }
    catch (const Error& e)
    {
        refusal = e.what();
    }
}

Schema2020::~Schema2020() = default;

void Schema2020::throwIfRefused() const
{
    if (document == nullptr)
        refuse (refusal);
}

void Schema2020::check (const juce::var& value, const Location& location) const
{
    throwIfRefused();
    Evaluation (value, depth).apply (*document->root, value, location, true, nullptr);
}

} // namespace varnock::mcp::detail
