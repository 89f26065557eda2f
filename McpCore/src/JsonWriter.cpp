// The JSON writer: the text JUCE's JSON::toString makes (with U+0007 as JSON writes it),
// written straight into one buffer instead of a stream of Strings, token by token.

#include "JsonInternal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <typeinfo>

namespace varnock::mcp::detail
{

namespace
{
    constexpr int indentStep = 2;

    /** A thread keeps the buffer of its last answer for the next one, unless that answer was
        larger than any message may be: one huge resource should not stay in every thread. */
    constexpr size_t retainedBufferBytes = (size_t) limits::payloadBytes * 2;

    /** JUCE's text of a value with its "\\a" escapes written as JSON has them. */
    void appendWithJsonEscapes (std::string& output, std::string_view jucesText)
    {
        // A backslash in JUCE's text always starts a two-character escape (a backslash of the
        // value is written doubled), so the escapes can be read in pairs from the left.
        for (size_t i = 0; i < jucesText.size(); ++i)
        {
            if (jucesText[i] == '\\' && i + 1 < jucesText.size())
            {
                ++i;
                output += jucesText[i] == 'a' ? std::string_view ("\\u0007") : jucesText.substr (i - 1, 2);
            }
            else
            {
                output += jucesText[i];
            }
        }
    }

    class Writer
    {
    public:
        Writer (std::string& outputIn, bool allOnOneLineIn, int decimalPlacesIn)
            : output (outputIn), allOnOneLine (allOnOneLineIn), decimalPlaces (decimalPlacesIn)
        {
        }

        void write (const juce::var& value, int indent)
        {
            if (value.isString())                    writeQuoted (value.toString().toRawUTF8());
            else if (value.isVoid())                 output += "null";
            else if (value.isUndefined())            output += "undefined";
            else if (value.isBool())                 output += static_cast<bool> (value) ? "true" : "false";
            else if (value.isInt())                  writeInteger ((int) value);
            else if (value.isInt64())                writeInteger ((juce::int64) value);
            else if (value.isDouble())               writeDouble (value);
            else if (value.isArray())                writeArray (*value.getArray(), indent);
            else if (value.isObject())               writeObject (value.getObject(), indent);
            else                                     output += value.toString().toRawUTF8();   // "Method", or a block's base64 text
        }

    private:
        std::string& output;
        const bool allOnOneLine;
        const int decimalPlaces;

        template <typename Integer>
        void writeInteger (Integer number)
        {
            std::array<char, 24> digits {};
            const auto end = std::to_chars (digits.data(), digits.data() + digits.size(), number).ptr;
            output.append (digits.data(), (size_t) (end - digits.data()));
        }

        // Doubles keep JUCE's own text (up to 17 significant digits, whole ones with ".0"),
        // non-finite ones are null; JUCE 7.0.5 ignores the decimal places it is given. Its
        // text of a whole number between 1e-5 and 1e6 is the printf "%.1f" of it, which is
        // written here without the stream and the String that JUCE makes of every double.
        void writeDouble (const juce::var& value)
        {
            const auto number = static_cast<double> (value);

            if (! std::isfinite (number))
            {
                output += "null";
            }
            else if (isWholeAndWithinJucesFixedForm (number))
            {
                writeInteger ((int) number);
                output += ".0";
            }
            else
            {
                output += value.toString().toRawUTF8();
            }
        }

        static bool isWholeAndWithinJucesFixedForm (double number)
        {
            const auto magnitude = std::abs (number);
            return magnitude > 1.0e-5 && magnitude < 1.0e6 && (double) (int) number == number;
        }

        void writeArray (const juce::Array<juce::var>& items, int indent)
        {
            output += '[';

            if (! items.isEmpty())
            {
                startLines();

                for (int i = 0; i < items.size(); ++i)
                {
                    indentLine (indent + indentStep);
                    write (items.getReference (i), indent + indentStep);
                    endItem (i == items.size() - 1);
                }

                indentLine (indent);
            }

            output += ']';
        }

        // One comparison of types finds a plain DynamicObject (getDynamicObject's dynamic_cast
        // took 7 % of the time of writing a tools/list answer).
        void writeObject (juce::ReferenceCountedObject* object, int indent)
        {
            if (object == nullptr)
                return;   // an object var may hold none, which JUCE writes as nothing

            if (typeid (*object) == typeid (juce::DynamicObject))
                writeMembers (*static_cast<juce::DynamicObject*> (object), indent);
            else if (auto* subclass = dynamic_cast<juce::DynamicObject*> (object))
                writeThroughJuce (*subclass, indent);

            // JUCE writes nothing for any other kind of object.
        }

        // Unlike an empty array, an empty object spans two lines in the multi-line layout, as
        // JUCE writes it.
        void writeMembers (juce::DynamicObject& object, int indent)
        {
            const auto& members = object.getProperties();
            output += '{';
            startLines();

            for (const auto& member : members)
            {
                indentLine (indent + indentStep);
                writeQuoted (member.name.getCharPointer().getAddress());
                output += ": ";
                write (member.value, indent + indentStep);
                endItem (&member == members.end() - 1);
            }

            indentLine (indent);
            output += '}';
        }

        /** A subclass may write itself its own way (DynamicObject::writeAsJSON is virtual). */
        void writeThroughJuce (juce::DynamicObject& object, int indent)
        {
            juce::MemoryOutputStream written;
            object.writeAsJSON (written, indent, allOnOneLine, decimalPlaces);
            appendWithJsonEscapes (output, { static_cast<const char*> (written.getData()), written.getDataSize() });
        }

        void startLines()
        {
            if (! allOnOneLine)
                output += "\r\n";
        }

        void indentLine (int spaces)
        {
            if (! allOnOneLine)
                output.append ((size_t) spaces, ' ');
        }

        void endItem (bool last)
        {
            if (! last)
                output += allOnOneLine ? ", " : ",\r\n";
            else
                startLines();
        }

        /** The text between double quotes, character by character as JUCE reads and escapes
            it: a run of printable ASCII is copied at once, other bytes are read with JUCE's
            own UTF-8 reading (which a String of malformed bytes also goes through) and
            written as escapes, U+10000 and above as a pair of UTF-16 surrogates. */
        void writeQuoted (const char* text)
        {
            output += '"';

            for (;;)
            {
                auto* run = text;

                while (isPlainAscii ((unsigned char) *text))
                    ++text;

                output.append (run, (size_t) (text - run));

                juce::CharPointer_UTF8 reading (text);
                const auto c = reading.getAndAdvance();
                text = reading.getAddress();

                if (c == 0)
                    break;

                writeCharacter (c);
            }

            output += '"';
        }

        static bool isPlainAscii (unsigned char byte)
        {
            return byte >= 32 && byte < 127 && byte != '"' && byte != '\\';
        }

        void writeCharacter (juce::juce_wchar c)
        {
            switch (c)
            {
                case '"':  output += "\\\""; return;
                case '\\': output += "\\\\"; return;
                case '\b': output += "\\b"; return;
                case '\f': output += "\\f"; return;
                case '\t': output += "\\t"; return;
                case '\r': output += "\\r"; return;
                case '\n': output += "\\n"; return;
                default: break;
            }

            if (c >= 32 && c < 127)
            {
                output += (char) c;
            }
            else if (c >= 0x10000)
            {
                const auto offset = (juce::uint32) c - 0x10000;
                writeEscape ((juce::uint16) (0xd800 + (offset >> 10)));
                writeEscape ((juce::uint16) (0xdc00 + (offset & 0x3ff)));
            }
            else
            {
                writeEscape ((juce::uint16) c);
            }
        }

        void writeEscape (juce::uint16 unit)
        {
            static constexpr char hexDigits[] = "0123456789abcdef";
            const char escape[] = { '\\', 'u', hexDigits[unit >> 12], hexDigits[(unit >> 8) & 0xf],
                                    hexDigits[(unit >> 4) & 0xf], hexDigits[unit & 0xf] };
            output.append (escape, sizeof (escape));
        }
    };
}

juce::String writeJson (const juce::var& value, bool allOnOneLine, int decimalPlaces)
{
    // The buffer is taken from the thread, not borrowed: a subclass's writeAsJSON that writes
    // JSON of its own finds none there and makes its own.
    thread_local std::string spare;
    auto buffer = std::move (spare);
    buffer.clear();

    Writer (buffer, allOnOneLine, decimalPlaces).write (value, 0);
    juce::String written (juce::CharPointer_UTF8 (buffer.data()), juce::CharPointer_UTF8 (buffer.data() + buffer.size()));

    if (buffer.capacity() <= retainedBufferBytes)
        spare = std::move (buffer);

    return written;
}

} // namespace varnock::mcp::detail
