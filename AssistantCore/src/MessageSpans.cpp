// Cuts an assistant message into styled runs for the panel, in one pass over its UTF-8 bytes.
// Everything the pass recognises (tags, backticks, prefixes, labels, sentence ends) is ASCII,
// so it compares bytes and steps whole characters only where a character is copied or
// judged as white space.

#include <AssistantCore.h>

#include <string>
#include <string_view>

namespace varnock::assistant
{

namespace
{
    enum Style { plain = 0, attention = 1, error = 2 };

    struct Tag
    {
        std::string_view text;
        Style style;
    };

    const Tag tags[] = { { "<error>", error }, { "<warning>", attention }, { "</error>", plain }, { "</warning>", plain } };

    struct SentencePrefix
    {
        std::string_view text;
        Style style;
    };

    const SentencePrefix sentencePrefixes[] = { { "Error:", error }, { "Failed:", error }, { "Attention:", attention }, { "Warning:", attention } };

    const std::string_view labels[] = { "What to try:", "Next step:", "Needs your input:", "Remaining:" };

    bool startsWith (std::string_view rest, std::string_view text)
    {
        return rest.substr (0, text.size()) == text;
    }

    bool startsWithIgnoringCase (std::string_view rest, std::string_view text)
    {
        if (rest.size() < text.size())
            return false;

        for (size_t i = 0; i < text.size(); ++i)
            if (juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) rest[i])
                != juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) text[i]))
                return false;

        return true;
    }

    /** The length of a sentence that starts at the front of rest: up to and including its
        first ".", "!" or "?", or up to (without) its first line feed, or all of rest. */
    size_t sentenceLength (std::string_view rest)
    {
        const auto end = rest.find_first_of (".!?\n");

        if (end == std::string_view::npos)
            return rest.size();

        return rest[end] == '\n' ? end : end + 1;
    }

    /** Collects runs as UTF-8 bytes, so a long run grows by amortised appends. */
    class Runs
    {
    public:
        void append (std::string_view bytes, Style style)
        {
            if (runs.empty() || runs.back().style != style)
                runs.push_back ({ {}, style });

            runs.back().bytes.append (bytes);
        }

        std::vector<MessageSpan> spans() const
        {
            std::vector<MessageSpan> result;
            result.reserve (runs.size());

            for (const auto& run : runs)
                result.push_back ({ juce::String::fromUTF8 (run.bytes.data(), (int) run.bytes.size()), run.style });

            return result;
        }

    private:
        struct Run
        {
            std::string bytes;
            Style style;
        };

        std::vector<Run> runs;
    };

    class SpanScanner
    {
    public:
        explicit SpanScanner (const juce::String& message)
            : text (message.toRawUTF8(), message.getNumBytesAsUTF8())
        {
        }

        std::vector<MessageSpan> scan()
        {
            while (position < text.size())
                step();

            return runs.spans();
        }

    private:
        void step()
        {
            const auto rest = text.substr (position);

            if (rest.front() == '`')
            {
                inCode = ! inCode;
                take (1, tagStyle);
            }
            else if (inCode || ! (takeTag (rest) || (mayHighlight() && (takeSentence (rest) || takeLabel (rest)))))
            {
                takeCharacter();
            }
        }

        bool takeTag (std::string_view rest)
        {
            for (const auto& tag : tags)
            {
                if (startsWith (rest, tag.text))
                {
                    tagStyle = tag.style;
                    skip (tag.text.size());
                    return true;
                }
            }

            return false;
        }

        bool mayHighlight() const
        {
            return tagStyle == plain && (position == 0 || juce::CharacterFunctions::isWhitespace (previousCharacter));
        }

        bool takeSentence (std::string_view rest)
        {
            for (const auto& prefix : sentencePrefixes)
            {
                if (startsWithIgnoringCase (rest, prefix.text))
                {
                    take (sentenceLength (rest), prefix.style);
                    return true;
                }
            }

            return false;
        }

        bool takeLabel (std::string_view rest)
        {
            for (const auto label : labels)
            {
                if (startsWithIgnoringCase (rest, label))
                {
                    take (label.size(), attention);
                    return true;
                }
            }

            return false;
        }

        void takeCharacter()
        {
            auto next = juce::CharPointer_UTF8 (text.data() + position);
            ++next;
            take ((size_t) (next.getAddress() - (text.data() + position)), tagStyle);
        }

        /** Appends the next `size` bytes, which end on a character boundary, in this style. */
        void take (size_t size, Style style)
        {
            runs.append (text.substr (position, size), style);
            skip (size);
        }

        void skip (size_t size)
        {
            position += size;
            previousCharacter = lastCharacterBefore (position);
        }

        /** Steps back over at most three continuation bytes, so even malformed text costs
            constant time per step. */
        juce::juce_wchar lastCharacterBefore (size_t end) const
        {
            auto start = end - 1;

            while (start > 0 && end - start < 4 && (((unsigned char) text[start]) & 0xc0) == 0x80)
                --start;

            return juce::CharPointer_UTF8 (text.data() + start).getAndAdvance();
        }

        std::string_view text;
        size_t position = 0;
        juce::juce_wchar previousCharacter = 0;
        Style tagStyle = plain;
        bool inCode = false;
        Runs runs;
    };
}

std::vector<MessageSpan> messageSpans (const juce::String& message)
{
    return SpanScanner (message).scan();
}

} // namespace varnock::assistant
