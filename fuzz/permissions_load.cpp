// Fuzz target for loading a credential store file. Properties:
//   1. the store either loads or refuses the file with Error -32603 "Invalid MCP credential
//      store; access is disabled", nothing else;
//   2. every loaded grant has a string identifier, a 64-character digest and a profile from
//      0 to 3;
//   3. saving a loaded store and loading the file again gives the same grants;
//   4. a token that no store can hold (the digest of none of them) is refused with -32001.

#include <McpCore.h>

#include <cstdlib>

using namespace varnock::mcp;

namespace
{
    /** A folder for the store file, made once per process and removed at exit. */
    struct Scratch
    {
        Scratch() { folder.createDirectory(); }
        ~Scratch() { folder.deleteRecursively(); }

        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("varnock-fuzz-permissions-", {}, false);
    };

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    bool sameGrant (const Grant& a, const Grant& b)
    {
        return a.id == b.id && a.label == b.label && a.digest == b.digest && a.access == b.access
            && a.advanced == b.advanced && a.folders == b.folders;
    }

    void checkLoaded (const Permissions& store, const juce::File& file)
    {
        const auto grants = store.list();

        for (const auto& grant : grants)
            require (grant.digest.length() == 64
                     && static_cast<int> (grant.access) >= 0 && static_cast<int> (grant.access) <= 3);

        store.save();
        const auto again = Permissions (file).list();
        require (again.size() == grants.size());

        for (int i = 0; i < grants.size(); ++i)
            require (sameGrant (grants[i], again[i]));

        try
        {
            // Lowercase hex digests never hold an upper-case letter, so this token's digest
            // would have to collide with a stored one.
            store.authenticate (juce::String::repeatedString ("Z", 64));
            std::abort();
        }
        catch (const Error& e)
        {
            require (e.code == -32001 && juce::String (e.what()) == "Authentication required");
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Scratch scratch;
    const auto file = scratch.folder.getChildFile ("credentials.json");

    require (file.replaceWithData (data, size) || size == 0);

    try
    {
        const Permissions store (file);
        checkLoaded (store, file);
    }
    catch (const Error& e)
    {
        require (e.code == -32603 && juce::String (e.what()) == "Invalid MCP credential store; access is disabled");
    }

    return 0;
}
