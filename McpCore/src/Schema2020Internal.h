// JSON Schema 2020-12 for tool schemas that declare it: the core, applicator, unevaluated
// and validation vocabularies, read once into a graph of nodes ($ref resolved, patterns
// compiled, bounds read exactly) and then evaluated against each value, collecting the
// evaluated members and elements only where an unevaluated* keyword needs them.
//
// What the Schema2020 sources share: reading (Schema2020Reading.cpp, with the URIs and
// pointers of Schema2020References.cpp) makes the nodes, checking (Schema2020Checking.cpp)
// walks them, and both compare values as Schema2020Values.cpp does. Included only by them.

#pragma once

#include "SchemaInternal.h"

#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace varnock::mcp::detail
{

namespace schema2020
{
    /** Schemas applied within one another while a value is checked, in place or to the
        value's members and elements: bounds the stack however a $ref recurses. */
    constexpr int evaluationDepthLimit = 512;

    [[noreturn]] inline void exceedNesting()
    {
        throw Error (codes::invalidParams, "Arguments exceed nesting limit", {});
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

    inline std::optional<Number> numberOf (const juce::var& value)
    {
        if (value.isInt() || value.isInt64())
            return Number { true, (juce::int64) value, 0 };

        if (value.isDouble())
            return Number { false, 0, (double) value };

        return std::nullopt;
    }

    /** Finite numbers only. */
    int compare (const Number& a, const Number& b);

    /** Integers exactly; a double by the remainder of an integer divisor, or else by whether
        its quotient is whole (0.3 is therefore no multiple of 0.1: their doubles are not). */
    bool isMultiple (const Number& value, const Number& divisor);

    //==============================================================================
    enum class Kind { null, boolean, number, string, array, object, other };

    inline Kind kindOf (const juce::var& value)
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
    bool jsonEqual (const juce::var& a, const juce::var& b, int level);

    /** Pairs are compared only among elements of equal hash. */
    bool hasDuplicates (const juce::Array<juce::var>& elements);

    //==============================================================================
    /** A reference without its fragment, resolved against a base without one, as URIs
        resolve: enough for the $id and $ref values of one document. */
    juce::String resolveUri (const juce::String& reference, const juce::String& base);

    /** Percent-decoded text, or nothing when the bytes it names are not well-formed UTF-8. */
    std::optional<juce::String> percentDecoded (const juce::String& text);

    /** The value a JSON pointer (with its leading "/") names in the document, or null. */
    const juce::var* pointedTo (const juce::var& document, const juce::String& pointer);

    //==============================================================================
    /** An ECMA-262 pattern, searched for anywhere in a text of characters (not bytes). It is
        compiled in libstdc++'s polynomial mode (back-references are refused), led by
        "^[\s\S]*" so that a single pass finds a match at any position: time grows with the
        text's length times the pattern's, and the stack with the pattern alone. */
    class Pattern
    {
    public:
        static std::shared_ptr<const Pattern> compile (const juce::String& source);

        explicit Pattern (std::wregex searchIn) : search (std::move (searchIn)) {}

        /** Throws Error -32602 for text longer than the limit. */
        bool isFoundIn (const juce::String& text, const Location& location) const;

    private:
        static std::wstring wideText (const juce::String& text);

        std::wregex search;
    };

    //==============================================================================
    enum TypeBits : unsigned
    {
        nullType = 1, booleanType = 2, objectType = 4, arrayType = 8, numberType = 16, stringType = 32, integerType = 64
    };

    inline unsigned typeBitsOf (const juce::var& value)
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
    struct Patterned { std::shared_ptr<const schema2020::Pattern> pattern; const Node* schema; };
    struct Dependency { juce::Identifier name; std::vector<juce::Identifier> required; };

    bool isBoolean = false;
    bool verdict = true;                        /**< of a boolean schema */

    unsigned types = 0;                         /**< TypeBits; 0 when type is absent */
    juce::String typeText;                      /**< as the message names it */
    std::optional<std::vector<juce::var>> enumeration;
    std::optional<juce::var> constant;

    std::optional<schema2020::Number> multipleOf, maximum, exclusiveMaximum, minimum, exclusiveMinimum;
    juce::String multipleOfText;

    std::optional<juce::int64> maxLength, minLength;
    std::shared_ptr<const schema2020::Pattern> pattern;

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
            || (types & (schema2020::numberType | schema2020::integerType)) != 0;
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

namespace schema2020
{
    using Node = Schema2020Node;
}

} // namespace varnock::mcp::detail
