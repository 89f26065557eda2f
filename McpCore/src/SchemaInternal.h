// Library-private parts of tool schemas: a schema read once into the form that validation
// walks. Included only by McpCore's own sources (and its white-box tests).

#pragma once

#include <McpCore.h>

#include <memory>

namespace varnock::mcp::detail
{

struct SchemaNode;

/** A schema read once, for validation that starts at the given depth, into a tree that checks
    values without looking anything up in the schema again: its types, bounds and enum values
    are ready, its member names are Identifiers.

    Reading never throws. A part of the schema that validate would refuse on reaching it (not
    an object, or nested beyond the depth limit) is kept as such and refused when a value
    reaches it, so check gives exactly what validate gives with the same schema and depth,
    errors and their order included. The tree shares the schema's values rather than copying
    them, but changing the schema afterwards does not change the tree.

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
};

} // namespace varnock::mcp::detail
