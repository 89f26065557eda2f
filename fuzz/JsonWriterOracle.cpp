/*
 * Turns a stream of bytes into a juce::var and writes a var as JSON with JUCE's own writer, so
 * that another writer's text can be compared with it. valueFromBytes draws a kind, then hands over
 * to the helpers for numbers, strings and objects; arrays and objects call back into it with one
 * level less to spend. They all advance the same ByteSource, so a value depends on the order of
 * the draws, and the same bytes give the same value again.
 */
#include "JsonWriterOracle.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace varnock::fuzz::jsonWriterOracle
{

juce::String writeThroughJuce (const juce::var& value, bool allOnOneLine, int decimalPlaces)
{
    const auto written = juce::JSON::toString (value, allOnOneLine, decimalPlaces);

    // JUCE writes character 7 as "\a", which is not a JSON escape. This test also matches an
    // escaped backslash followed by the letter a, which the loop below leaves as it is.
    if (! written.contains ("\\a"))
        return written;

    const std::string_view text (written.toRawUTF8());
    std::string repaired;

    for (size_t i = 0; i < text.size(); ++i)
    {
        // Escapes are consumed two characters at a time. In `\\a` the two backslashes go together
        // and the a is copied as a plain letter, where a search and replace would damage it.
        if (text[i] == '\\' && i + 1 < text.size())
        {
            ++i;
            repaired += text[i] == 'a' ? std::string_view ("\\u0007") : std::string_view (text.data() + i - 1, 2);
        }
        else
        {
            repaired += text[i];
        }
    }

    return juce::String::fromUTF8 (repaired.data(), (int) repaired.size());
}

std::uint8_t ByteSource::next() noexcept
{
    // Zeros end the generation: a zero count makes no items, and a zero kind is a void value.
    if (size == 0)
        return 0;

    --size;
    return *data++;
}

namespace
{
    template <typename Number>
    Number numberFrom (ByteSource& bytes)
    {
        // The bytes keep the order they were drawn in, so the number they form depends on the
        // host's byte order.
        unsigned char raw[sizeof (Number)];

        for (auto& byte : raw)
            byte = bytes.next();

        Number number;
        std::memcpy (&number, raw, sizeof (Number));
        return number;
    }

    /** A code point's bytes as JUCE's UTF-8 writing makes them, surrogates included. */
    void appendUtf8 (std::string& text, juce::juce_wchar c)
    {
        // Zero-filled, so the appended text ends after the bytes written. A c of 0 would append
        // nothing; the callers here start at 1 or above.
        char encoded[8] = {};
        juce::CharPointer_UTF8 writing (encoded);
        writing.write (c);
        text += encoded;
    }

    juce::String stringFrom (ByteSource& bytes)
    {
        static constexpr juce::juce_wchar awkward[] = { '"', '\\', '/', 7, 8, 9, 10, 12, 13, 1, 31, 0x7f, 0x80, 0xff,
                                                        0x7ff, 0x800, 0xfeff, 0xfffe, 0xffff, 0xd7ff, 0xe000,
                                                        0x10000, 0x1f600, 0x10ffff };
        std::string text;

        // Counts pieces, 0 to 11, not characters: the default piece alone adds twelve.
        for (auto length = bytes.next() % 12; length > 0; --length)
        {
            const auto which = bytes.next();

            switch (which % 8)
            {
                // Reuses the byte that chose the case, giving printable ASCII: 192 % 95 is 2, so
                // 192 adds character 34, a double quote.
                case 0:  text += (char) (32 + which % 95); break;
                case 1:  appendUtf8 (text, awkward[bytes.next() % std::size (awkward)]); break;
                case 2:  appendUtf8 (text, 1 + (juce::juce_wchar) (bytes.next() % 0x7f)); break;
                // The remainder is taken before the addition, so this spans 0x80 to 0xffff.
                case 3:  appendUtf8 (text, 0x80 + (juce::juce_wchar) numberFrom<std::uint16_t> (bytes) % 0xff80); break;
                case 4:  appendUtf8 (text, 0xd800 + (juce::juce_wchar) numberFrom<std::uint16_t> (bytes) % 0x800); break;
                case 5:  appendUtf8 (text, 0x10000 + (juce::juce_wchar) (numberFrom<std::uint32_t> (bytes) % 0x100000)); break;
                case 6:  text += (char) (0x80 + bytes.next() % 0x80); break;   // a stray byte of malformed UTF-8
                default: text += "plain text, "; break;
            }
        }

        // Made from the bytes as they are (a String of malformed UTF-8 too), never decoded.
        return juce::String (juce::CharPointer_UTF8 (text.data()), juce::CharPointer_UTF8 (text.data() + text.size()));
    }

    double doubleFrom (ByteSource& bytes)
    {
        static constexpr double awkward[] = { 0.0, -0.0, 1.0, -1.0, 0.1 + 0.2, 1.0e-5, 1.0e-5 * 1.0000001, 1.0e6, 999999.99,
                                              1.0e21, 1.0e-7, 123456789.125, 2147483647.0, 2147483648.0, -2147483649.0,
                                              9007199254740993.0, std::numeric_limits<double>::max(),
                                              std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                              std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity() };

        switch (bytes.next() % 4)
        {
            case 0:  return awkward[bytes.next() % std::size (awkward)];
            case 1:  return numberFrom<double> (bytes);   // any bit pattern
            // A whole number scaled down by up to 23 places: 12345 with an exponent of 3 gives
            // 12.345.
            case 2:  return numberFrom<std::int32_t> (bytes) / std::pow (10.0, bytes.next() % 24);
            default: return (double) numberFrom<std::int16_t> (bytes) * std::pow (10.0, (int) (bytes.next() % 48) - 24);
        }
    }

    struct OtherObject : juce::ReferenceCountedObject {};

    /** A DynamicObject that writes itself its own way, as a subclass may. */
    struct AnnotatedObject : juce::DynamicObject
    {
        void writeAsJSON (juce::OutputStream& out, int indent, bool allOnOneLine, int decimalPlaces) override
        {
            // The marker shows whether a writer calls this override or walks the properties
            // itself.
            out << "/* annotated */ ";
            juce::DynamicObject::writeAsJSON (out, indent, allOnOneLine, decimalPlaces);
        }
    };

    juce::var otherKindFrom (ByteSource& bytes)
    {
        switch (bytes.next() % 3)
        {
            case 0:  return juce::var (juce::var::NativeFunction ([] (const juce::var::NativeFunctionArgs&) { return juce::var(); }));
            case 1:  { const auto block = stringFrom (bytes); return juce::var (juce::MemoryBlock (block.toRawUTF8(), block.getNumBytesAsUTF8())); }
            default: return juce::var (new OtherObject());
        }
    }

    juce::var objectFrom (ByteSource& bytes, int maximumDepth, juce::DynamicObject* object)
    {
        // Takes ownership before any member is made, so `object` must be freshly allocated.
        juce::var result (object);

        for (auto members = bytes.next() % 6; members > 0; --members)
        {
            // Drawn in its own statement, since the order in which call arguments are evaluated is
            // not fixed. A repeated name replaces the earlier member.
            auto name = stringFrom (bytes);
            object->setProperty (name.isEmpty() ? juce::String ("k") : name, valueFromBytes (bytes, maximumDepth - 1));
        }

        return result;
    }
}

juce::var valueFromBytes (ByteSource& bytes, int maximumDepth)
{
    // With no depth left only kinds 0 to 8 remain, none of which nests, so the recursion stops.
    // Byte 23 picks kind 9 while depth remains, but kind 5 at the bottom.
    const auto kind = bytes.next() % (maximumDepth > 0 ? 14 : 9);

    switch (kind)
    {
        case 0:  return {};
        case 1:  return juce::var::undefined();
        case 2:  return bytes.next() % 2 == 0;
        case 3:  return numberFrom<int> (bytes);
        case 4:  return bytes.next() % 2 == 0 ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
        case 5:  return (juce::int64) numberFrom<std::int64_t> (bytes);
        case 6:  return bytes.next() % 2 == 0 ? std::numeric_limits<juce::int64>::min() : std::numeric_limits<juce::int64>::max();
        case 7:  return doubleFrom (bytes);
        case 8:  return stringFrom (bytes);
        case 9:  return otherKindFrom (bytes);
        case 10: return objectFrom (bytes, maximumDepth, bytes.next() % 8 == 0 ? new AnnotatedObject() : new juce::DynamicObject());
        case 11:
        case 12: return objectFrom (bytes, maximumDepth, new juce::DynamicObject());
        default:
        {
            juce::Array<juce::var> items;

            for (auto count = bytes.next() % 6; count > 0; --count)
                items.add (valueFromBytes (bytes, maximumDepth - 1));

            return items;
        }
    }
}

} // namespace varnock::fuzz::jsonWriterOracle
