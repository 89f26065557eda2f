// Library-private parts of the JSON floor, included only by McpCore's own sources (and by
// AssistantCore's, which share its checks).

#pragma once

#include <McpCore.h>

#include <string>
#include <string_view>
#include <unordered_map>

namespace varnock::mcp::detail
{

// Public in McpCore.h; the library's own checks call it from here too.
using mcp::isWellFormedUtf8;

/** The documented depth rule: true when more than limits::nestingDepth brackets are open at
    once outside double-quoted strings, anywhere in the text (trailing text included); the
    count is not clamped, so closing brackets may take it below zero. */
bool exceedsNestingLimit (std::string_view utf8);

/** Reads untrusted UTF-8 text as parseBounded does, without its payload limit; see the
    opening comment of JsonReader.cpp for what it accepts and builds. Throws Error -32600
    "JSON nesting limit exceeded" or -32700 "Parse error". */
juce::var readJson (std::string_view utf8);

/** The Identifier of a member name. Names that every message holds, and names this thread
    has met lately, are found without JUCE's string-pool lock; only other names take it. The
    reference is valid until this thread's next call. */
const juce::Identifier& memberName (std::string_view name);

/** The Identifier of a member name that every message holds or that this thread has met
    lately, found without a lock; nullptr for any other name. Valid until this thread next
    calls memberName or rememberMemberNames. */
const juce::Identifier* findMemberName (std::string_view name);

/** Names that findMemberName did not find, by their UTF-8 text, each to be given its
    Identifier by poolMemberNames. */
using NewMemberNames = std::unordered_map<std::string, juce::Identifier>;

/** Gives each of the names its Identifier from JUCE's string pool. The pool keeps its strings
    in one sorted array and takes one lock for each name: the names go in once each and in
    ascending order, so that none of them moves another, and the pool's unreferenced strings
    are collected first whenever many names have been pooled since they last were. */
void poolMemberNames (NewMemberNames& names);

/** Lets this thread find the pooled names again for a while (see findMemberName). */
void rememberMemberNames (const NewMemberNames& names);

/** parseBounded without the payload limit, for the library's own files, which may outgrow
    1 MiB: everything else applies, with the same errors. */
juce::var parseWithinNesting (const juce::String& text);

/** parseBounded for a String known to hold well-formed UTF-8, such as one made from checked
    bytes: its bytes are then just those before the terminator, which spares the walk through
    its characters that counting them otherwise takes. Same errors, same values. */
juce::var parseWellFormedBounded (const juce::String& text);

/** The text of JUCE's JSON writer (JSON::toString), byte for byte, except for the one escape
    it writes that JSON lacks: U+0007 as "\\a", which every strict reader refuses, parseBounded
    included (such text would make an answer unreadable to MCP clients and a stored file
    unreadable to us); this writes "\\u0007". It writes into one buffer that each thread keeps
    for its next text, without JUCE's stream of Strings (see JsonWriter.cpp). */
juce::String writeJson (const juce::var& value, bool allOnOneLine, int decimalPlaces);

/** A member's value as text, as JUCE converts it, except that an object or an array has no
    text: JUCE would give "Object 0x…" with the object's memory address, or "[Array]", and
    neither belongs in a message, in what the user reads or in an account key (the address
    even changes from run to run). */
inline juce::String textOf (const juce::var& value)
{
    return value.isObject() ? juce::String() : value.toString();   // isObject() holds for arrays too
}

} // namespace varnock::mcp::detail

namespace varnock::mcp
{

/** A member name as the library's own code spells it, "jsonrpc"_member: the memberName of the
    text. The names the library reads and writes on every request are all in the recurring
    table, so unlike juce::Identifier ("jsonrpc") this takes no lock and searches no pool. */
inline const juce::Identifier& operator""_member (const char* text, size_t length)
{
    return detail::memberName ({ text, length });
}

} // namespace varnock::mcp
