// Fuzz target for messageSpans, on any text that JUCE holds as a string (inputs that are not
// well-formed UTF-8 are left out: a juce::String cannot hold them). Properties:
//   1. it returns and throws nothing;
//   2. every span has text and a style of 0, 1 or 2, and adjacent spans differ in style;
//   3. for a message without ":" (so no prefix or label, whose sentence keeps any tag text
//      it runs over), the spans' texts together are the message without the tags it
//      recognises: the four <error>, <warning>, </error> and </warning> tags outside backtick
//      quotes; nothing else is added, dropped or moved;
//   4. a message without any of those tags keeps style 0 wherever no prefix or label can
//      start: text without "<", ":" or backticks is one plain span.

#include <AssistantCore.h>

#include <JsonInternal.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace varnock;

namespace
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    /** The message as it should read on screen: recognised tags dropped, code quotes kept. */
    std::string withoutTags (std::string_view message)
    {
        const std::string_view tags[] = { "<error>", "<warning>", "</error>", "</warning>" };
        std::string shown;
        auto inCode = false;

        for (size_t at = 0; at < message.size();)
        {
            if (message[at] == '`')
                inCode = ! inCode;

            auto skipped = false;

            for (const auto tag : tags)
            {
                if (! inCode && message.substr (at, tag.size()) == tag)
                {
                    at += tag.size();
                    skipped = true;
                    break;
                }
            }

            if (! skipped)
                shown += message[at++];
        }

        return shown;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string_view bytes (reinterpret_cast<const char*> (data), size);

    if (! mcp::detail::isWellFormedUtf8 (bytes) || bytes.find ('\0') != std::string_view::npos)
        return 0;

    const auto message = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    const auto spans = assistant::messageSpans (message);

    std::string shown;

    for (size_t i = 0; i < spans.size(); ++i)
    {
        require (spans[i].text.isNotEmpty());
        require (spans[i].style >= 0 && spans[i].style <= 2);
        require (i == 0 || spans[i].style != spans[i - 1].style);
        shown += spans[i].text.toStdString();
    }

    if (bytes.find (':') == std::string_view::npos)
        require (shown == withoutTags (bytes));

    if (bytes.find_first_of ("<:`") == std::string_view::npos)
        require (spans.size() == (bytes.empty() ? 0u : 1u) && (spans.empty() || spans[0].style == 0));

    return 0;
}
