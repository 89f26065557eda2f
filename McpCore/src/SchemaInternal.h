// Library-private parts of tool schemas: a schema read once into the form that validation
// walks, in the small dialect or in JSON Schema 2020-12. Included only by McpCore's own
// sources (and its white-box tests).

#pragma once

#include "JsonInternal.h"

#include <memory>
#include <typeinfo>

namespace varnock::mcp::detail
{

struct SchemaNode;

/** The value's DynamicObject, or null. JSON parsing and the schema builders make exactly
    this class, which a comparison of type identities recognises at a fraction of the cost
    of a dynamic_cast: validation asks this of every schema and object it meets. */
inline juce::DynamicObject* objectOf (const juce::var& value)
{
    auto* held = value.getObject();

    if (held != nullptr && typeid (*held) == typeid (juce::DynamicObject))
        return static_cast<juce::DynamicObject*> (held);

    return value.getDynamicObject();
}

/** NamedValueSet::getVarPointer written where it can be inlined: schemas and arguments
    have a handful of members, and the out-of-line call costs more than the scan. */
inline const juce::var* findValue (const juce::NamedValueSet& members, const juce::Identifier& name)
{
    for (const auto& member : members)
        if (member.name == name)
            return &member.value;

    return nullptr;
}

/** The Identifier of a required name, found as the reader finds member names, so that
    reading a schema on many threads does not queue on JUCE's string pool. The empty name
    is JUCE's null Identifier, which is what an empty member name is, made without the
    assertion that empty text raises. */
inline juce::Identifier identifierOf (const juce::String& name)
{
    return name.isEmpty() ? juce::Identifier() : memberName (name.toRawUTF8());
}

/** Where the value being validated sits: a chain of frames on the stack, one per member
    or element descended into. Its text is built only when a violation is reported, so a
    valid value costs no path text at all. */
class Location
{
public:
    explicit Location (const juce::String& rootIn) : root (&rootIn) {}
    Location (const Location& parentIn, const juce::Identifier& memberIn) : parent (&parentIn), member (&memberIn) {}
    Location (const Location& parentIn, int elementIn) : parent (&parentIn), element (elementIn) {}

    juce::String text() const
    {
        if (parent == nullptr)
            return *root;

        if (member != nullptr)
            return parent->text() + "." + member->toString();

        return parent->text() + "[" + juce::String (element) + "]";
    }

private:
    const Location* parent = nullptr;
    const juce::String* root = nullptr;
    const juce::Identifier* member = nullptr;
    int element = 0;
};

/** Throws the one kind of validation error: the value's path and what is wrong with it. */
[[noreturn]] inline void reject (const Location& location, const juce::String& problem)
{
    throw Error (codes::invalidParams, location.text() + ": " + problem, {});
}

/** A JSON Schema 2020-12 schema (one whose top-level "$schema" names that dialect), read
    once: every subschema, reference and pattern ready, or the first reason to refuse it.
    Reading never throws; check throws the refusal, or validates. check may run on several
    threads at once. */
class Schema2020
{
public:
    /** True for an object whose "$schema" is the 2020-12 meta-schema's URI (with or
        without an empty fragment). */
    static bool isDeclaredBy (const juce::var& schema);

    Schema2020 (const juce::var& schema, int depth);
    ~Schema2020();

    /** Throws Error -32603 with the reason the schema is refused, if it is. */
    void throwIfRefused() const;

    /** Throws the refusal, or Error -32602 for the value's first violation. */
    void check (const juce::var& value, const Location& location) const;

    struct Document;

private:
    std::unique_ptr<const Document> document;
    juce::String refusal;
    int depth;
};

/** A schema read once, for validation that starts at the given depth, into a tree that checks
    values without looking anything up in the schema again: its types, bounds and enum values
    are ready, its member names are Identifiers.

    Reading never throws. A part of a dialect schema that validate would refuse on reaching it
    (not an object, or nested beyond the depth limit) is kept as such and refused when a value
    reaches it, so check gives exactly what validate gives with the same schema and depth,
    errors and their order included; a 2020-12 schema that checkSchema refuses is refused
    whole by every check, with checkSchema's error. The tree shares the schema's values rather
    than copying them, but changing the schema afterwards does not change the tree.

    check may run on several threads at once.
*/
class PreparedSchema
{
public:
    PreparedSchema (const juce::var& schema, int depth);
    ~PreparedSchema();

    PreparedSchema (PreparedSchema&&) noexcept;
    PreparedSchema& operator= (PreparedSchema&&) noexcept;

    /** validate (schema, value, path, depth) for the schema and depth this was made from. */
    void check (const juce::var& value, const juce::String& path) const;

private:
    std::unique_ptr<const SchemaNode> root;
    std::unique_ptr<const Schema2020> modern;
};

} // namespace varnock::mcp::detail
