// Fuzz target for verifyIdentity: the input is the token, checked against a fixed key set (the
// 2048-bit keys of the checked-in fixtures standard.jwt and e3.jwt, two keys sharing one kid,
// a key for encryption) for the client "client-app" at 1700000000. Properties:
//   1. nothing leaves but Error with void data and one of the codes and messages that
//      verification and its building blocks document;
//   2. a token that verifies carries claims that pass every documented test: the issuer, the
//      client as audience, a subject, an expiry after now and the nonce.
// Input bytes that are not UTF-8 cannot reach verifyIdentity inside a juce::String and are left out.

#include <AssistantCore.h>

#include <cstdlib>
#include <set>
#include <string>

using namespace varnock;

namespace
{
    constexpr double now = 1700000000;

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    const char* const standardModulus =
        "tz69P56KSx2azHaP_duY2S5zQomxSrBVu6g8M7jYtA2ShD11kMz4A46QJmPy8i3pjYVB6_pHzEIvFB3cn5n-oD"
        "a7d9Vg1h95gw6NGSrFMATBiUzWZaheCBt3xDpbQRJKNYg4bXipCbBw2V9SDWpXMJAqm3AcptDsGK-7QhHSIfiU"
        "DJrZbswLatKIfpB3a9V4AzRHs-SgrwyP04cBKOmvLCjE39PA1QpycTLwuXtbB6PsFhM10YlhgNExNGR5yLnn1A"
        "i6ucoEoV667k3z4d_zYb__HKIT4G303D-BSSj86s_gmQAp1hCJEuy63v_DerZ9NwUwupapKtf_1BwU6YZemw";

    const char* const exponent3Modulus =
        "sX02yy78f3Ycs89G-Of4bTXjg2UJW8JuMeZPIIK_MCmP9Nedj6TW2Ufb4_6Ot_eQSd_3yNq6B_irT9zgXNp-Qb"
        "S8l3K1G8YVrlklJwQ4Qzt_E91eOMTSrFy5MuONfJWNH2UTiJkGDhl1lKpbZ-vhmIuLgFrK-5PO9tTv_tJOGlOb"
        "3OepzKlL7FwsIdlnic6vRkOAx6w-wunA3eDsl6POet-ne_mVGeCRjMHEYe3iuEw7oUiP5M2-Sp9Qwd5rowAdhz"
        "c17YJbJhgq2wLxYqiL2_58qoIyaV75gd56L8CISn3OIdRJ5d3DjX70r9wZdEQSUHsfbFQPExUJe3-xhwmj6Q";

    juce::var rsaKey (const char* kid, const char* modulus, const char* exponent)
    {
        return mcp::object ({ { "kty", "RSA" }, { "kid", kid }, { "n", modulus }, { "e", exponent } });
    }

    juce::var keySet()
    {
        auto forEncryption = rsaKey ("enc", exponent3Modulus, "Aw");
        forEncryption.getDynamicObject()->setProperty ("use", "enc");

        return mcp::object ({ { "keys", mcp::array ({ rsaKey ("standard-key", standardModulus, "AQAB"),
                                                      rsaKey ("e3-key", exponent3Modulus, "Aw"),
                                                      rsaKey ("twin", exponent3Modulus, "Aw"),
                                                      rsaKey ("twin", exponent3Modulus, "Aw"),
                                                      forEncryption }) } });
    }

    const std::set<std::string> documentedErrors {
        "-32030 Invalid identity token",
        "-32030 Unsupported identity signature",
        "-32030 Ambiguous signing key",
        "-32030 Unknown identity signing key",
        "-32030 Invalid RSA identity signature",
        "-32030 Identity signature verification failed",
        "-32030 Identity token issuer verification failed",
        "-32030 Identity token audience verification failed",
        "-32030 Identity token has no account subject",
        "-32030 Identity token has expired",
        "-32030 Identity token clock verification failed",
        "-32030 Identity token nonce verification failed",
        "-32030 Invalid base64url encoding",
        "-32700 Parse error",
        "-32600 Payload limit exceeded",
        "-32600 JSON nesting limit exceeded",
    };

    void requireValidClaims (const juce::var& claims)
    {
        const auto& audience = claims["aud"];
        require (claims["iss"].toString() == assistant::identityIssuer);
        require (audience.toString() == "client-app" || (audience.isArray() && audience.getArray()->contains ("client-app")));
        require (claims["sub"].toString().isNotEmpty());
        require (static_cast<double> (claims["exp"]) > now);
        require (claims["nonce"].toString() == "n-1");
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const auto keys = keySet();
    const auto* text = reinterpret_cast<const char*> (data);

    if (! varnock::mcp::isWellFormedUtf8 ({ text, size }))
        return 0;

    try
    {
        requireValidClaims (assistant::verifyIdentity (juce::String::fromUTF8 (text, static_cast<int> (size)), keys,
                                                       "client-app", "n-1", now));
    }
    catch (const mcp::Error& e)
    {
        require (e.data.isVoid() && documentedErrors.count (std::to_string (e.code) + " " + e.what()) == 1);
    }

    return 0;
}
