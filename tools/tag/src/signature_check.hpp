#pragma once

// The Authenticode checks of the operator's tool, through OpenSSL's libcrypto: does the file
// still match what its signatures hold, and, on request, do the signers chain to a given root.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "tag/authenticode.hpp"

namespace brindlecove::tag_tool {

struct SignatureSummary {
    bool signed_image = false;                // false: no certificate table
    std::vector<DigestAlgorithm> algorithms;  // the outer signature's first, then the nested ones'
};

// For each signature (the outer one of the first Authenticode entry and those nested in it):
// the image digest computed over the file equals the one the signature holds, and the signer's
// signature over it verifies with the signer's certificate as the signature carries it. No chain
// is checked. A certificate that carries an installer tag is never taken as a signer. An image
// without a certificate table passes with signed_image false.
Result<SignatureSummary> check_signatures(std::span<const std::uint8_t> image);

// For each signature: its signer chains, through the certificates the signature carries (those
// with an installer tag left out), to a certificate of ca_file (PEM, one or more), at the present
// time, and may sign code. A timestamp is not taken into account. Call after check_signatures.
Result<void> check_signature_chains(std::span<const std::uint8_t> image, const std::string& ca_file);

// "OpenSSL 3.0.19 27 Jan 2026": the library the tool carries.
std::string crypto_library_version();

}  // namespace brindlecove::tag_tool
