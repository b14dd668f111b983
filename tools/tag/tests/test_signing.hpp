#pragma once

// Real Authenticode signatures for the tool's tests: a small PKI made with OpenSSL in the
// scratch folder, and osslsigncode (as the build signs) to sign fixture images with it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecove::tag_tool::tool_tests {

using Bytes = std::vector<std::uint8_t>;

// Who signs.
enum class Signer {
    CodeSigning,     // a code-signing certificate issued by the root
    SelfSigned,      // a self-signed code-signing certificate that no root issued
    ServerAuthOnly,  // issued by the root, for TLS servers only
    Tagged,          // issued by the root for code signing, with an (empty) installer tag in it
};

struct Pki {
    std::filesystem::path root;          // the root certificate (PEM)
    std::filesystem::path signer_chain;  // the signer's certificate, then the root (PEM)
    std::filesystem::path signer_key;    // PEM
};

// Certificates and keys in dir/name-*; each call makes a new root.
Pki make_pki(const std::filesystem::path& dir, std::string_view name, Signer signer = Signer::CodeSigning);

// osslsigncode, or "" when the build found none.
std::string osslsigncode();

// image signed by osslsigncode with the given digest ("sha256", "sha1", "sha384", "sha512",
// "md5"); nest adds a signature to an already signed image. Fails the test (and returns {})
// when signing fails.
Bytes sign(const Bytes& image, const Pki& pki, const std::filesystem::path& dir, std::string_view hash = "sha256",
           bool nest = false);

}  // namespace brindlecove::tag_tool::tool_tests
