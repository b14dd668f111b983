#pragma once

// What the Authenticode signature of a PE image says about the image, for the operator's tools:
// the digest algorithm and the image digest that each signature holds, and the ranges of the
// image that the digest covers. Walks the structures only; computing the digest and checking
// the signature belong to a cryptography library, which this library does not carry.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "installer_error.hpp"

namespace brindlecove {

enum class DigestAlgorithm { Sha1, Sha256, Sha384, Sha512 };

// "SHA-256" and so on.
std::string_view digest_algorithm_name(DigestAlgorithm algorithm);
std::size_t digest_size(DigestAlgorithm algorithm);

// The bytes [start, end) of the image.
struct ImageRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const ImageRange&) const = default;
};

// One signature: the outer one of the first Authenticode entry, or one nested in it.
struct AuthenticodeSignature {
    ImageRange content_info;   // the whole PKCS#7 ContentInfo
    ImageRange indirect_data;  // the value of SpcIndirectDataContent (what the signer's messageDigest covers)
    DigestAlgorithm algorithm = DigestAlgorithm::Sha256;
    ImageRange digest;         // the image digest the signature holds
    bool nested = false;
};

// The image digest covers the file before the certificate table, without the optional header's
// CheckSum and the certificate table's directory entry: three ranges, in file order. For a
// signed image only (an image without a certificate table fails with "missing Authenticode
// signature").
std::expected<std::array<ImageRange, 3>, InstallerError> authenticode_hashed_ranges(
    std::span<const std::uint8_t> image);

// The signature of the first Authenticode entry of the certificate table, then the signatures
// nested in it (the unsigned attribute 1.3.6.1.4.1.311.2.4.1 of its signer), in order. An image
// without a certificate table gives an empty list. A signature that is not for a PE image or
// names a digest algorithm other than SHA-1, SHA-256, SHA-384 or SHA-512 is refused.
std::expected<std::vector<AuthenticodeSignature>, InstallerError> read_authenticode_signatures(
    std::span<const std::uint8_t> image);

}  // namespace brindlecove
