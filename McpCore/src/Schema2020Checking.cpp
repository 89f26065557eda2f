// Checking a value against a JSON Schema 2020-12 schema's nodes: each keyword's rule, the
// members and elements evaluated so far where an unevaluated* keyword needs them, and the
// budget of schemas applied that keeps recursion through $ref from going exponential.

#include "Schema2020Internal.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace varnock::mcp::detail::schema2020
{

namespace
{
    /** Schemas applied while one value is checked: this many, and then as many more for each
        member or element the value holds as recursion through $ref under anyOf or oneOf could
        need without going exponential. */
    constexpr juce::int64 baseBudget = 1000000;
    constexpr juce::int64 budgetPerValue = 256;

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

} // namespace varnock::mcp::detail::schema2020

namespace varnock::mcp::detail
{

//==============================================================================
void Schema2020::check (const juce::var& value, const Location& location) const
{
    throwIfRefused();
    schema2020::Evaluation (value, depth).apply (*document->root, value, location, true, nullptr);
}

} // namespace varnock::mcp::detail
