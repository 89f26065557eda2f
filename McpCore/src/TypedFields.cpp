// Typed tools: the schemas that a struct's field list makes, the refinements that narrow a
// field's own schema, and the names of enums. The conversions themselves are templates in
// McpCore.h; what they read has passed validation against the schemas made here.

#include "SchemaInternal.h"

namespace varnock::mcp::detail
{

namespace
{
    /** The dialect's nesting limit, as checkSchema applies it below the top. */
    constexpr int typedDepthLimit = 24;

    [[noreturn]] void refuseTypedField (const juce::String& path, const juce::String& problem)
    {
        throw Error (codes::internalError, "Invalid typed field " + path + ": " + problem, {});
    }

    bool accepts (const juce::var& schema, const juce::var& value)
    {
        try
        {
            validate (schema, value, "$", 0);
            return true;
        }
        catch (const Error&)
        {
            return false;
        }
    }

    /** A refinement's bound may narrow the type's own bound, never widen it: what validation
        lets through must still fit the member. */
    void checkNarrows (const juce::var& derived, const juce::Identifier& bound, const juce::var& given,
                       bool isLower, const juce::String& path)
    {
        const auto* own = findValue (objectOf (derived)->getProperties(), bound);

        if (own == nullptr)
            return;

        if (isLower && (double) given < (double) *own)
            refuseTypedField (path, "minimum below what the field's type holds");

        if (! isLower && (double) given > (double) *own)
            refuseTypedField (path, "maximum above what the field's type holds");
    }

    juce::var refinedSchema (const juce::var& derived, const juce::var& refinement, const juce::String& path);

    void refineMember (juce::DynamicObject& result, const juce::var& derived, const juce::NamedValueSet::NamedValue& member,
                       const juce::String& path)
    {
        const auto name = member.name.toString();

        if (name == "type")
            return;

        if (name == "properties" || name == "required" || name == "additionalProperties")
            refuseTypedField (path, "a struct's members come from its fields, not a refinement");

        if (name == "minimum" || name == "maximum")
            checkNarrows (derived, member.name, member.value, name == "minimum", path);

        if (name == "items" && derived.hasProperty ("items"))
            result.setProperty (member.name, refinedSchema (derived["items"], member.value, path + "[]"));
        else
            result.setProperty (member.name, member.value);
    }

    /** The field's own schema with the refinement's keywords added, which only narrow it. */
    juce::var refinedSchema (const juce::var& derived, const juce::var& refinement, const juce::String& path)
    {
        if (refinement.isVoid())
            return derived;

        auto* given = objectOf (refinement);

        if (given == nullptr)
            refuseTypedField (path, "refinement is not a schema");

        const auto ownType = derived["type"].toString();

        // A juce::var member holds whatever the refinement lets through, as it came.
        if (ownType.isEmpty())
            return refinement;

        const auto* givenType = findValue (given->getProperties(), "type");

        if (givenType != nullptr && givenType->toString() != ownType)
            refuseTypedField (path, "refinement of type " + givenType->toString() + " for a field of type " + ownType);

        auto result = derived.clone();

        for (const auto& member : given->getProperties())
            refineMember (*result.getDynamicObject(), derived, member, path);

        if (const auto* values = refinement["enum"].getArray())
            for (const auto& value : *values)
                if (! accepts (derived, value))
                    refuseTypedField (path, "enum value outside the field's type: " + toCompactJson (value));

        if (result.hasProperty ("default") && ! accepts (result, result["default"]))
            refuseTypedField (path, "default outside the field's schema: " + toCompactJson (result["default"]));

        return result;
    }
}

//==============================================================================
juce::String fieldPath (const juce::String& parent, const juce::String& name)
{
    return parent + "." + name;
}

void checkTypedDepth (const juce::String& path, int depth)
{
    if (depth > typedDepthLimit)
        refuseTypedField (path, "nests deeper than the 24 levels a schema may");
}

juce::var structSchema (const std::vector<TypedField>& fields, const juce::String& path, int depth)
{
    auto built = schemas::object();
    juce::StringArray named;

    for (const auto& field : fields)
    {
        if (field.name.isEmpty())
            refuseTypedField (path, "a field needs a name");

        const auto here = fieldPath (path, field.name);

        if (named.contains (field.name))
            refuseTypedField (here, "name given twice");

        named.add (field.name);
        checkTypedDepth (here, depth + 1);
        const auto schema = refinedSchema (field.schema (here, depth + 1), field.refinement, here);

        if (field.isOptional)
            built.optional (field.name, schema, field.description);
        else
            built.required (field.name, schema, field.description);
    }

    return built;
}

juce::var enumSchema (const juce::StringArray& names, const juce::StringArray& namesOfRepeatedValues,
                      const juce::String& path)
{
    if (names.isEmpty())
        refuseTypedField (path, "an enum needs at least one name");

    for (int i = 1; i < names.size(); ++i)
        if (names.indexOf (names[i]) < i)
            refuseTypedField (path, "enum name given twice: " + names[i]);

    if (! namesOfRepeatedValues.isEmpty())
        refuseTypedField (path, "enum value named twice: " + namesOfRepeatedValues[0]);

    return schemas::oneOf (names);
}

juce::StringArray enumeratorNames (const char* list)
{
    juce::StringArray names;
    names.addTokens (juce::String (juce::CharPointer_UTF8 (list)), ",", {});
    names.trim();
    names.removeEmptyStrings();
    return names;
}

} // namespace varnock::mcp::detail
