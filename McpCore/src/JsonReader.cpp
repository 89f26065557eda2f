/*  The one reader of untrusted JSON text: it checks the text and builds its juce::var in a
    single pass.

    What it accepts: optional JSON whitespace (space, tab, LF, CR), then nothing at all (a void
    value) or one object or array of strict RFC 8259 JSON, nested at most limits::nestingDepth
    levels, then any text that is well-formed UTF-8 and does not open more than
    limits::nestingDepth brackets outside double-quoted strings (it is not read further). On
    top of RFC 8259 it refuses what this system has never accepted:
     - an empty member name, and the escape \u0000 anywhere;
     - an integer part beyond 9223372036854775807 (in doubles too), an exponent of more than
       nine significant digits, and a number beyond the range of doubles.

    What it builds: objects as DynamicObjects whose members keep the position where their name
    first appeared and the value it was last given (ObjectMembers says when a later value equal
    to the kept one leaves it in place, and how names that escape surrogates are told apart);
    integers as int when their magnitude is below 2^31 and as int64 otherwise (so -2147483648
    is an int64, as JUCE's parser made it); numbers with a fraction or an exponent as the
    double nearest to them; strings with each escaped surrogate pair joined into the character
    it encodes and any other escaped surrogate read as U+FFFD.

    Refusals: -32600 "JSON nesting limit exceeded" when the whole text opens more than
    limits::nestingDepth brackets outside strings at once (counted however malformed the text
    is, so depth is always the first complaint), otherwise -32700 "Parse error". Recursion
    stops at the nesting limit; every loop advances through the text, and an object's members
    are kept one per name through a table, so time is linear in the text. Names this thread
    has not met are pooled together once the text is accepted (see poolMemberNames), the one
    step whose cost also grows with what JUCE's string pool holds.
*/

#include "JsonInternal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace varnock::mcp::detail
{

namespace
{
    bool isDigit (char c)              { return c >= '0' && c <= '9'; }
    bool isJsonWhitespace (char c)     { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    int hexDigitValue (char c)
    {
        if (isDigit (c))            return c - '0';
        if (c >= 'a' && c <= 'f')   return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')   return c - 'A' + 10;
        return -1;
    }

    constexpr std::uint64_t eachByte (unsigned char b)   { return 0x0101010101010101ull * b; }

    /** A mask with the high bit set in each byte of `eight` that is below `bound` (at most
        0x80); bytes above the lowest flagged one may be flagged falsely, so only the lowest
        one counts. */
    std::uint64_t bytesBelow (std::uint64_t eight, unsigned char bound)
    {
        return (eight - eachByte (bound)) & ~eight & eachByte (0x80);
    }

    std::uint64_t bytesEqualTo (std::uint64_t eight, unsigned char value)
    {
        return bytesBelow (eight ^ eachByte (value), 1);
    }

    /** How many bytes from `bytes` on are ASCII, looked at eight at a time: most text is
        ASCII throughout, and this is where a check of its encoding spends its time. */
    size_t asciiRunLength (const unsigned char* bytes, size_t available)
    {
        size_t length = 0;

        for (std::uint64_t eight = 0; length + sizeof (eight) <= available; length += sizeof (eight))
        {
            std::memcpy (&eight, bytes + length, sizeof (eight));

            if ((eight & eachByte (0x80)) != 0)
                break;
        }

        while (length < available && bytes[length] < 0x80)
            ++length;

        return length;
    }

    /** How many bytes from `bytes` on can be copied into a string as they stand: ASCII other
        than a quote, a backslash or a control character. Eight at a time, as above. */
    size_t plainStringRunLength (const unsigned char* bytes, size_t available)
    {
        size_t length = 0;

        for (std::uint64_t eight = 0; length + sizeof (eight) <= available; length += sizeof (eight))
        {
            std::memcpy (&eight, bytes + length, sizeof (eight));
            const auto stops = bytesBelow (eight, 0x20) | bytesEqualTo (eight, '"') | bytesEqualTo (eight, '\\') | (eight & eachByte (0x80));

            if (stops != 0)
                return length + (size_t) __builtin_ctzll (stops) / 8;   // bytes are in memory order on our little-endian targets
        }

        while (length < available && bytes[length] >= 0x20 && bytes[length] < 0x80 && bytes[length] != '"' && bytes[length] != '\\')
            ++length;

        return length;
    }

    /** The length of the well-formed UTF-8 sequence whose lead byte, beyond ASCII, starts
        `available` bytes from the end, or 0 when there is none: the range of the first
        continuation byte excludes overlong forms, surrogates and code points beyond U+10FFFF;
        later continuation bytes are 0x80-0xbf. */
    size_t multiByteSequenceLength (const unsigned char* bytes, size_t available)
    {
        const auto lead = bytes[0];
        unsigned char low = 0x80, high = 0xbf;
        size_t length = 0;

        if (lead >= 0xc2 && lead <= 0xdf)      length = 2;
        else if (lead == 0xe0)                 { length = 3; low = 0xa0; }
        else if (lead == 0xed)                 { length = 3; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef) length = 3;
        else if (lead == 0xf0)                 { length = 4; low = 0x90; }
        else if (lead == 0xf4)                 { length = 4; high = 0x8f; }
        else if (lead >= 0xf1 && lead <= 0xf3) length = 4;
        else                                   return 0;

        if (available < length || bytes[1] < low || bytes[1] > high)
            return 0;

        for (size_t k = 2; k < length; ++k)
            if (bytes[k] < 0x80 || bytes[k] > 0xbf)
                return 0;

        return length;
    }

    void appendUtf8 (std::string& out, std::uint32_t c)
    {
        if (c < 0x80)
        {
            out += (char) c;
        }
        else if (c < 0x800)
        {
            out += (char) (0xc0 | (c >> 6));
            out += (char) (0x80 | (c & 0x3f));
        }
        else if (c < 0x10000)
        {
            out += (char) (0xe0 | (c >> 12));
            out += (char) (0x80 | ((c >> 6) & 0x3f));
            out += (char) (0x80 | (c & 0x3f));
        }
        else
        {
            out += (char) (0xf0 | (c >> 18));
            out += (char) (0x80 | ((c >> 12) & 0x3f));
            out += (char) (0x80 | ((c >> 6) & 0x3f));
            out += (char) (0x80 | (c & 0x3f));
        }
    }

    bool isHighSurrogate (std::uint32_t c)   { return c >= 0xd800 && c <= 0xdbff; }
    bool isLowSurrogate (std::uint32_t c)    { return c >= 0xdc00 && c <= 0xdfff; }
    bool isSurrogate (std::uint32_t c)       { return c >= 0xd800 && c <= 0xdfff; }

    juce::String stringOf (const char* start, const char* end)
    {
        // The UTF-8 pointer pair makes JUCE copy the bytes as they stand, without decoding them.
        return start == end ? juce::String() : juce::String (juce::CharPointer_UTF8 (start), juce::CharPointer_UTF8 (end));
    }

    juce::String stringOf (const std::string& bytes)
    {
        return stringOf (bytes.data(), bytes.data() + bytes.size());
    }

    /** Thrown inside the reader at the first byte that is not accepted; which Error that
        becomes depends on the whole text, so it is decided once, where reading began. */
    struct NotAccepted {};

    //==============================================================================
    /** The parts of one number literal, as spans of the text. */
    struct NumberLiteral
    {
        std::string_view whole, integer, fraction, exponent;
        bool negative = false, negativeExponent = false;

        bool isInteger() const    { return whole.size() == integer.size() + (negative ? 1 : 0); }

        /** Integer parts have always been gathered in a signed 64-bit value, doubles' too, and
            exponents in at most nine significant digits; longer ones are refused. */
        bool isWithinTheAccumulatorLimits() const
        {
            static constexpr std::string_view largestInteger = "9223372036854775807";
            constexpr size_t exponentDigits = 9;

            const auto fitsInteger = integer.size() < largestInteger.size()
                                  || (integer.size() == largestInteger.size() && integer <= largestInteger);
            const auto exponentStart = std::min (exponent.find_first_not_of ('0'), exponent.size());

            return fitsInteger && exponent.size() - exponentStart <= exponentDigits;
        }

        juce::var integerValue() const
        {
            std::int64_t magnitude = 0;

            for (const auto c : integer)
                magnitude = magnitude * 10 + (c - '0');

            const auto value = negative ? -magnitude : magnitude;

            if ((magnitude >> 31) != 0)
                return juce::var ((juce::int64) value);

            return juce::var ((int) value);
        }

        /** The nearest double; beyond the range of doubles there is no JSON for the value. */
        juce::var doubleValue() const
        {
            double value = 0;

            if (std::from_chars (whole.data(), whole.data() + whole.size(), value).ec == std::errc())
                return value;

            // Out of range: below the smallest subnormal, which is zero, or beyond the largest double.
            if (! isAtLeastOne())
                return negative ? -0.0 : 0.0;

            throw NotAccepted();
        }

    private:
        /** True when the first significant digit stands at or above the units. */
        bool isAtLeastOne() const
        {
            const auto firstInInteger = integer.find_first_not_of ('0');
            const auto firstInFraction = fraction.find_first_not_of ('0');

            if (firstInInteger == std::string_view::npos && firstInFraction == std::string_view::npos)
                return false;

            const auto powerOfFirst = firstInInteger != std::string_view::npos
                                        ? (std::int64_t) (integer.size() - firstInInteger) - 1
                                        : -(std::int64_t) firstInFraction - 1;
            return powerOfFirst + writtenExponent() >= 0;
        }

        std::int64_t writtenExponent() const
        {
            std::int64_t value = 0;

            for (const auto c : exponent)
                value = std::min<std::int64_t> (value * 10 + (c - '0'), 1'000'000'000'000);

            return negativeExponent ? -value : value;
        }
    };

    //==============================================================================
    /** How a string's escaped surrogates are decoded. Values and member names join pairs; a
        member name that holds escaped surrogates is also read with each one apart, as a
        second key for the object (see ObjectMembers). */
    enum class Surrogates { join, keepApart };

    /** NamedValueSet adds a member only through set(), which first looks through every member
        it has, so that filled that way an object of n members costs n²/2 comparisons. Its one
        data member is the Array of its members, whose address a standard-layout class shares,
        so the reader, which keeps one member per name itself, hands them to that Array. */
    juce::Array<juce::NamedValueSet::NamedValue>& membersOf (juce::NamedValueSet& set)
    {
        using Members = juce::Array<juce::NamedValueSet::NamedValue>;
        static_assert (std::is_standard_layout_v<juce::NamedValueSet> && sizeof (juce::NamedValueSet) == sizeof (Members));
        return *reinterpret_cast<Members*> (&set);
    }

    /** A member read, before it is in its object. */
    struct Member
    {
        Member (const juce::Identifier* nameIn, const std::string* apartKeyIn, juce::var&& valueIn) noexcept
            : name (nameIn), apartKey (apartKeyIn), value (std::move (valueIn))
        {
        }

        /** In the recurring table or this thread's cache, which stay as they are while a text is
            read, or in the document's new names, null until they are pooled: the same for every
            member of the document with the same name, and for no other. */
        const juce::Identifier* name;
        const std::string* apartKey;   // the name with its escaped surrogates apart, or nullptr when it escapes none
        juce::var value;

        const void* repeatKey() const    { return apartKey != nullptr ? static_cast<const void*> (apartKey) : name; }
        bool waitsForItsName() const     { return name->isNull(); }
    };

    /** Where the member kept for each key of one object is, for objects too large to look
        through: open addressing over at least twice as many slots as members, so that keeping
        one member per name takes time in step with the members. */
    class KeptPositions
    {
    public:
        static constexpr size_t none = ~(size_t) 0;

        void reset (size_t members)
        {
            auto bits = 5;

            while ((size_t { 1 } << bits) < 2 * members)
                ++bits;

            shift = 64 - bits;
            slots.assign (size_t { 1 } << bits, {});
        }

        /** The position kept for `key`, or `none` after noting `position` for it. At most half
            the slots are ever taken, so the probe meets a free one. */
        size_t findOrKeep (const void* key, size_t position)
        {
            const auto mask = slots.size() - 1;

            for (auto slot = firstSlotOf (key);; slot = (slot + 1) & mask)
            {
                if (slots[slot].key == key)
                    return slots[slot].position;

                if (slots[slot].key == nullptr)
                {
                    slots[slot] = { key, position };
                    return none;
                }
            }
        }

    private:
        /** The top bits of the key times 2^64 over the golden ratio: keys are addresses, whose
            low bits are much alike. */
        size_t firstSlotOf (const void* key) const
        {
            return (size_t) (((std::uint64_t) (std::uintptr_t) key * 0x9e3779b97f4a7c15ull) >> shift);
        }

        struct Slot
        {
            const void* key = nullptr;
            size_t position = 0;
        };

        std::vector<Slot> slots;
        int shift = 64;
    };

    /** The members of the objects being read, innermost last, and of those whose names wait for
        the pool. When a name repeats, the member keeps the position where the name first
        appeared, and a repeat's value replaces the kept one as NamedValueSet::set does: unless
        the two are equalsWithSameType ({"a": 0.0, "a": -0.0} keeps 0.0).

        An object one of whose names holds an escaped surrogate reads as it did when JUCE's
        parser read it and a second pass mended its surrogates: JUCE read each escape as a
        character of its own, so names that only differ in how they escape a character were
        different members, mended afterwards in member order. From the first such name on, the
        members are kept by their names with the escapes apart, a repeat's value replacing the
        kept one outright; then they are kept again by their mended names. */
    class ObjectMembers
    {
    public:
        ObjectMembers()    { members.reserve (16); }

        /** Where the members of an object whose reading starts now will begin. */
        size_t size() const    { return members.size(); }

        void add (const juce::Identifier* name, const std::string* apartKey, juce::var&& value)
        {
            members.emplace_back (name, apartKey, std::move (value));
        }

        /** Gives the members read from `first` on, one per name, to `object`, or keeps them
            until the document's new names have their Identifiers when one of them is new. */
        void complete (juce::DynamicObject& object, size_t first)
        {
            const auto begin = members.begin() + (std::ptrdiff_t) first;
            const auto firstApart = (size_t) (std::find_if (begin, members.end(), [] (const Member& m) { return m.apartKey != nullptr; }) - members.begin());
            auto end = keepOnePerKey (first, members.size(), [] (const Member& m) { return m.repeatKey(); }, firstApart);

            if (firstApart < members.size())
                end = keepOnePerKey (first, end, [] (const Member& m) { return static_cast<const void*> (m.name); }, end);

            const auto kept = members.begin() + (std::ptrdiff_t) end;

            if (std::any_of (begin, kept, [] (const Member& m) { return m.waitsForItsName(); }))
                waiting.push_back ({ &object, { std::make_move_iterator (begin), std::make_move_iterator (kept) } });
            else
                give (object, begin, kept);

            members.erase (begin, members.end());
        }

        /** Once the new names have their Identifiers, before this thread's cache takes any:
            gives the objects that waited their members. */
        void completeWaiting()
        {
            for (auto& object : waiting)
                give (*object.object, object.members.begin(), object.members.end());

            waiting.clear();
        }

    private:
        static constexpr size_t membersLookedThrough = 16;

        /** Keeps one member per key of those from `first` to `end`, in place; returns where
            the kept ones end. From `replacedOutrightFrom` on, a repeat's value replaces the
            kept one even when the two are equalsWithSameType. */
        template <typename KeyOf>
        size_t keepOnePerKey (size_t first, size_t end, KeyOf keyOf, size_t replacedOutrightFrom)
        {
            const auto looksThrough = end - first <= membersLookedThrough;

            if (! looksThrough)
                positions.reset (end - first);

            auto kept = first;

            for (auto i = first; i < end; ++i)
            {
                const auto key = keyOf (members[i]);
                const auto found = looksThrough ? positionAmong (first, kept, key, keyOf) : positions.findOrKeep (key, kept);

                if (found == KeptPositions::none)
                {
                    if (kept != i)   // a var moved onto itself would release its own value
                        members[kept] = std::move (members[i]);

                    ++kept;
                }
                else if (i >= replacedOutrightFrom || ! members[found].value.equalsWithSameType (members[i].value))
                {
                    members[found].value = std::move (members[i].value);
                }
            }

            return kept;
        }

        template <typename KeyOf>
        size_t positionAmong (size_t first, size_t end, const void* key, KeyOf keyOf) const
        {
            for (auto i = first; i < end; ++i)
                if (keyOf (members[i]) == key)
                    return i;

            return KeptPositions::none;
        }

        template <typename Iterator>
        static void give (juce::DynamicObject& object, Iterator begin, Iterator end)
        {
            auto& kept = membersOf (object.getProperties());
            kept.ensureStorageAllocated ((int) (end - begin));

            for (auto member = begin; member != end; ++member)
                kept.add (juce::NamedValueSet::NamedValue (*member->name, std::move (member->value)));
        }

        struct WaitingObject
        {
            juce::DynamicObject::Ptr object;   // held, as a later repeat of its name may drop it from the value
            std::vector<Member> members;
        };

        std::vector<Member> members;
        std::vector<WaitingObject> waiting;
        KeptPositions positions;
    };

    //==============================================================================
    /** Reads the first value of the text and builds it. Each read function starts at the
        first byte of what it reads and ends just after it; any refusal throws NotAccepted. */
    class Reader
    {
    public:
        explicit Reader (std::string_view textIn) : text (textIn) {}

        /** The first value, or void when the text is blank. */
        juce::var readFirstValue()
        {
            skipWhitespace();

            if (atEnd())
                return {};

            if (peek() != '{' && peek() != '[')
                throw NotAccepted();

            return readValue (0);
        }

        /** Where reading stopped: after the first value once readFirstValue() returned. */
        size_t position() const    { return at; }

        /** Once the whole text is accepted: gives the names this thread did not know their
            Identifiers, and the objects that waited for them their members. */
        void completeObjectsWithNewNames()
        {
            if (newNames.empty())
                return;

            poolMemberNames (newNames);
            objects.completeWaiting();
            rememberMemberNames (newNames);
        }

    private:
        char peek() const          { return atEnd() ? '\0' : text[at]; }
        bool atEnd() const         { return at >= text.size(); }

        bool take (char c)
        {
            if (peek() != c)
                return false;

            ++at;
            return true;
        }

        void expect (char c)
        {
            if (! take (c))
                throw NotAccepted();
        }

        void skipWhitespace()
        {
            while (at < text.size() && isJsonWhitespace (text[at]))
                ++at;
        }

        const unsigned char* bytesAt (size_t position) const
        {
            return reinterpret_cast<const unsigned char*> (text.data() + position);
        }

        juce::var readValue (int depth)
        {
            switch (peek())
            {
                case '{':  return readObject (depth + 1);
                case '[':  return readArray (depth + 1);
                case '"':  return readString();
                case 't':  readWord ("true");   return true;
                case 'f':  readWord ("false");  return false;
                case 'n':  readWord ("null");   return {};
                default:   return readNumber();
            }
        }

        /** Opens an array or an object at `depth`: past the limit the text is refused here,
            before anything deeper is read. */
        void open (int depth)
        {
            ++at;

            if (depth > limits::nestingDepth)
                throw NotAccepted();

            skipWhitespace();
        }

        juce::var readArray (int depth)
        {
            open (depth);
            juce::Array<juce::var> items;

            if (! take (']'))
            {
                do
                {
                    skipWhitespace();
                    items.add (readValue (depth));
                    skipWhitespace();
                }
                while (take (','));

                expect (']');
            }

            return juce::var (std::move (items));
        }

        juce::var readObject (int depth)
        {
            open (depth);
            auto* object = new juce::DynamicObject();
            juce::var result (object);

            if (take ('}'))
                return result;

            const auto firstMember = objects.size();

            do
            {
                skipWhitespace();
                readMember (depth);
                skipWhitespace();
            }
            while (take (','));

            expect ('}');
            objects.complete (*object, firstMember);
            return result;
        }

        void readMember (int depth)
        {
            if (peek() != '"')
                throw NotAccepted();

            const auto nameStart = at;
            const auto* name = identifierOf (readNameText());
            const auto* apartKey = surrogatesSeen ? &*apartKeys.insert (decodeApart (nameStart, at)).first : nullptr;

            skipWhitespace();
            expect (':');
            skipWhitespace();
            objects.add (name, apartKey, readValue (depth));
        }

        /** The Identifier of a name, where this thread knows it without the pool, or else the
            document's entry for it, which waits for the pool until the whole text is accepted,
            so that a refused text pools nothing. */
        const juce::Identifier* identifierOf (std::string_view name)
        {
            if (const auto* known = findMemberName (name))
                return known;

            return &newNames.try_emplace (std::string (name)).first->second;
        }

        /** The name with its escaped surrogates apart, as the key ObjectMembers keeps it by. */
        std::string decodeApart (size_t nameStart, size_t nameEnd)
        {
            std::string key;

            for (auto position = nameStart + 1; position < nameEnd - 1;)
                position = decodeStep (position, key, Surrogates::keepApart);

            return key;
        }

        /** How many bytes from `position` on stand in a string as they are: ASCII other than
            a quote, a backslash or a control character, and well-formed multi-byte sequences. */
        size_t verbatimRunLength (size_t position) const
        {
            auto end = position;

            for (;;)
            {
                end += plainStringRunLength (bytesAt (end), text.size() - end);

                if (end >= text.size() || (unsigned char) text[end] < 0x80)
                    return end - position;

                const auto length = multiByteSequenceLength (bytesAt (end), text.size() - end);

                if (length == 0)
                    return end - position;

                end += length;
            }
        }

        /** The text of a member name: a span of the text, or of `decoded` when the name has
            escapes, until the next string is read. Empty names have never been accepted. */
        std::string_view readNameText()
        {
            surrogatesSeen = false;
            const auto start = ++at;
            at += verbatimRunLength (at);

            if (take ('"'))
            {
                if (at - 1 == start)
                    throw NotAccepted();

                return text.substr (start, at - 1 - start);
            }

            decoded.assign (text.data() + start, at - start);
            decodeRestOfString (Surrogates::join);
            return decoded;
        }

        juce::var readString()
        {
            const auto start = ++at;
            at += verbatimRunLength (at);

            if (take ('"'))
                return stringOf (text.data() + start, text.data() + at - 1);

            decoded.assign (text.data() + start, at - start);
            decodeRestOfString (Surrogates::join);
            return stringOf (decoded);
        }

        /** Appends the rest of a string to `decoded` and steps past its closing quote. */
        void decodeRestOfString (Surrogates surrogates)
        {
            for (;;)
            {
                const auto run = verbatimRunLength (at);
                decoded.append (text.data() + at, run);
                at += run;

                if (take ('"'))
                    return;

                at = decodeStep (at, decoded, surrogates);
            }
        }

        /** Decodes the one character or escape at `position` of a string, appending it to
            `out`; returns where the next one starts. Refuses the closing quote, so callers
            look for that first. */
        size_t decodeStep (size_t position, std::string& out, Surrogates surrogates)
        {
            if (position >= text.size())
                throw NotAccepted();

            const auto c = (unsigned char) text[position];

            if (c >= 0x80)
            {
                const auto length = multiByteSequenceLength (bytesAt (position), text.size() - position);

                if (length == 0)
                    throw NotAccepted();

                out.append (text.data() + position, length);
                return position + length;
            }

            if (c == '\\')
                return decodeEscape (position + 1, out, surrogates);

            if (c < 0x20 || c == '"')
                throw NotAccepted();

            out += (char) c;
            return position + 1;
        }

        size_t decodeEscape (size_t position, std::string& out, Surrogates surrogates)
        {
            static constexpr std::string_view escaped = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            const auto c = position < text.size() ? text[position] : '\0';

            if (c == 'u')
                return decodeUnicodeEscape (position + 1, out, surrogates);

            const auto which = escaped.find (c);

            if (c == '\0' || which == std::string_view::npos)
                throw NotAccepted();

            out += meant[which];
            return position + 1;
        }

        /** The code unit of the four hex digits at `position`, or -1 when they are not there. */
        std::int32_t codeUnitAt (size_t position) const
        {
            if (position + 4 > text.size())
                return -1;

            std::int32_t unit = 0;

            for (size_t i = 0; i < 4; ++i)
            {
                const auto digit = hexDigitValue (text[position + i]);

                if (digit < 0)
                    return -1;

                unit = unit * 16 + digit;
            }

            return unit;
        }

        size_t decodeUnicodeEscape (size_t position, std::string& out, Surrogates surrogates)
        {
            const auto unit = codeUnitAt (position);

            if (unit <= 0)   // \u0000 has never been accepted
                throw NotAccepted();

            position += 4;

            if (! isSurrogate ((std::uint32_t) unit))
            {
                appendUtf8 (out, (std::uint32_t) unit);
                return position;
            }

            surrogatesSeen = true;

            if (surrogates == Surrogates::keepApart)
            {
                appendUtf8 (out, (std::uint32_t) unit);
                return position;
            }

            const auto next = text.substr (position, 2) == "\\u" ? codeUnitAt (position + 2) : -1;

            if (isHighSurrogate ((std::uint32_t) unit) && next >= 0 && isLowSurrogate ((std::uint32_t) next))
            {
                appendUtf8 (out, 0x10000 + (((std::uint32_t) unit - 0xd800) << 10) + ((std::uint32_t) next - 0xdc00));
                return position + 6;
            }

            appendUtf8 (out, 0xfffd);
            return position;
        }

        void readWord (std::string_view word)
        {
            if (text.substr (at, word.size()) != word)
                throw NotAccepted();

            at += word.size();
        }

        std::string_view readDigits()
        {
            const auto start = at;

            while (at < text.size() && isDigit (text[at]))
                ++at;

            if (at == start)
                throw NotAccepted();

            return text.substr (start, at - start);
        }

        juce::var readNumber()
        {
            NumberLiteral literal;
            const auto start = at;
            literal.negative = take ('-');

            if (peek() == '0')
                literal.integer = text.substr (at++, 1);
            else if (peek() >= '1' && peek() <= '9')
                literal.integer = readDigits();
            else
                throw NotAccepted();

            if (take ('.'))
                literal.fraction = readDigits();

            if (take ('e') || take ('E'))
            {
                literal.negativeExponent = take ('-');

                if (! literal.negativeExponent)
                    take ('+');

                literal.exponent = readDigits();
            }

            literal.whole = text.substr (start, at - start);

            if (! literal.isWithinTheAccumulatorLimits())
                throw NotAccepted();

            return literal.isInteger() ? literal.integerValue() : literal.doubleValue();
        }

        std::string_view text;
        size_t at = 0;
        std::string decoded;          // reused by every string that has escapes or ends the text
        bool surrogatesSeen = false;  // since the last name began: whether it escapes a surrogate
        ObjectMembers objects;
        NewMemberNames newNames;                    // node-based, so members point at their entries
        std::unordered_set<std::string> apartKeys;  // likewise
    };
}

//==============================================================================
// Within a first value that is strict JSON, this count is exactly the depth the reader reaches.
bool exceedsNestingLimit (std::string_view text)
{
    auto inString = false;
    auto escaped = false;
    auto depth = 0;

    for (const auto c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > limits::nestingDepth)
                return true;
        }
        else if (c == ']' || c == '}')
        {
            --depth;
        }
    }

    return false;
}

namespace
{
    Error refusalOf (std::string_view utf8)
    {
        if (exceedsNestingLimit (utf8))
            return Error (codes::invalidRequest, "JSON nesting limit exceeded", {});

        return Error (codes::parseError, "Parse error", {});
    }
}

juce::var readJson (std::string_view utf8)
{
    Reader reader (utf8);
    juce::var value;

    try
    {
        value = reader.readFirstValue();
    }
    catch (const NotAccepted&)
    {
        throw refusalOf (utf8);
    }

    // The first value is balanced and within the limit, so only the text after it can still
    // open too many brackets or hold malformed UTF-8.
    const auto rest = utf8.substr (reader.position());

    if (exceedsNestingLimit (rest) || ! isWellFormedUtf8 (rest))
        throw refusalOf (rest);

    reader.completeObjectsWithNewNames();
    return value;
}

} // namespace varnock::mcp::detail

//==============================================================================
namespace varnock::mcp
{

bool isWellFormedUtf8 (std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text.data());

    for (size_t i = 0; i < text.size();)
    {
        if (bytes[i] < 0x80)
        {
            i += detail::asciiRunLength (bytes + i, text.size() - i);
            continue;
        }

        const auto length = detail::multiByteSequenceLength (bytes + i, text.size() - i);

        if (length == 0)
            return false;

        i += length;
    }

    return true;
}

} // namespace varnock::mcp
