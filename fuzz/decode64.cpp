// Fuzz target for decode64, the strict base64url decoder that identity tokens go through.
// Properties:
//   1. decode64 accepts exactly the texts of 1 to 131,072 characters from A-Z, a-z, 0-9, '-'
//      and '_' whose length does not leave a remainder of 1 when divided by 4; everything else
//      is refused with Error -32030 "Invalid base64url encoding" and void data, nothing else;
//   2. an accepted text gives 3 bytes for every 4 characters (and 1 or 2 for a tail of 2 or 3);
//   3. base64url of the decoded bytes decodes to the same bytes, and base64url of the input's
//      own bytes decodes back to them.
// Input bytes that are not UTF-8 cannot reach decode64 inside a juce::String and are left out.

#include <AssistantCore.h>

#include <cstdlib>
#include <cstring>

using namespace varnock;

namespace
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    bool acceptable (const juce::String& text)
    {
        return text.isNotEmpty() && text.length() <= 131072 && text.length() % 4 != 1
            && text.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    }

    bool sameBytes (const juce::MemoryBlock& block, const void* data, size_t size)
    {
        return block.getSize() == size && (size == 0 || std::memcmp (block.getData(), data, size) == 0);
    }

    void checkDecoding (const juce::String& text)
    {
        try
        {
            const auto decoded = assistant::decode64 (text);
            require (acceptable (text));
            require (decoded.getSize() == static_cast<size_t> (text.length()) * 3 / 4);

            if (decoded.getSize() > 0)
                require (assistant::decode64 (assistant::base64url (decoded.getData(), decoded.getSize())) == decoded);
        }
        catch (const mcp::Error& e)
        {
            require (! acceptable (text));
            require (e.code == -32030 && std::strcmp (e.what(), "Invalid base64url encoding") == 0 && e.data.isVoid());
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > 0 && size <= 98304)
        require (sameBytes (assistant::decode64 (assistant::base64url (data, size)), data, size));

    const auto* text = reinterpret_cast<const char*> (data);

    if (! varnock::mcp::isWellFormedUtf8 ({ text, size }))
        return 0;

    checkDecoding (juce::String::fromUTF8 (text, static_cast<int> (size)));
    return 0;
}
