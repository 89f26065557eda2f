// Reading a JSON Schema 2020-12 schema into its nodes, once, when a tool is registered: every
// keyword's value checked and read (bounds exactly, patterns compiled), $id and $anchor
// recorded, each $ref resolved to its node, and loops of schemas applied in place refused.
// The first problem refuses the whole schema.

#include "Schema2020Internal.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

namespace varnock::mcp::detail::schema2020
{

namespace
{
    /** Subschemas nest at most this many levels below the top, and a chain of schemas applied
        to one value in place (through $ref, allOf, not, if and the like) is at most this long. */
    constexpr int nestingLimit = 64;

    const char* const metaSchemaUri = "https://json-schema.org/draft/2020-12/schema";

    [[noreturn]] void refuse (const juce::String& problem)
    {
        throw Error (codes::internalError, problem, {});
    }

    [[noreturn]] void refuseValue (const juce::String& keyword)
    {
        refuse ("Invalid schema keyword value: " + keyword);
    }

    bool isMetaSchema (const juce::var& declared)
    {
        return declared.isString() && (declared.toString() == metaSchemaUri
                                       || declared.toString() == juce::String (metaSchemaUri) + "#");
    }

    unsigned typeBit (const juce::String& name)
    {
        static const std::map<juce::String, unsigned> names {
            { "null", nullType }, { "boolean", booleanType }, { "object", objectType }, { "array", arrayType },
            { "number", numberType }, { "string", stringType }, { "integer", integerType }
        };

        const auto found = names.find (name);
        return found != names.end() ? found->second : 0;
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
}

} // namespace varnock::mcp::detail::schema2020

namespace varnock::mcp::detail
{

//==============================================================================
bool Schema2020::isDeclaredBy (const juce::var& schema)
{
    auto* object = objectOf (schema);

    if (object == nullptr || schema.isArray())
        return false;

    static const juce::Identifier schemaKeyword = "$schema"_member;   // once: every validate asks
    const auto* declared = findValue (object->getProperties(), schemaKeyword);
    return declared != nullptr && schema2020::isMetaSchema (*declared);
}

Schema2020::Schema2020 (const juce::var& schema, int depthIn) : depth (depthIn)
{
    auto read = std::make_unique<Document>();

    try
    {
        schema2020::Reader (*read).readDocument (schema, depth);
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
        schema2020::refuse (refusal);
}

} // namespace varnock::mcp::detail
