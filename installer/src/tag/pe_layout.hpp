#pragma once

// The structures on the way from a PE image to the certificates of its Authenticode signature,
// as offsets into the image. Shared by the tag reader and the template writer; every read is
// bounds-checked and failures carry the container's messages.

#include <cstdint>
#include <expected>
#include <span>

#include "der.hpp"
#include "installer_error.hpp"

namespace brindlecove {

// The optional header's magic: PE32 and PE32+.
inline constexpr std::uint16_t kPe32Magic = 0x010B;
inline constexpr std::uint16_t kPe32PlusMagic = 0x020B;

struct PeHeaders {
    std::uint64_t checksum_offset = 0;     // the optional header's CheckSum field
    std::uint64_t security_entry = 0;      // data directory entry 4 (offset, size)
    std::uint64_t directory_end = 0;       // end of that entry (d + 40)
    std::uint64_t table_start = 0;         // 0 when the image has no certificate table
};

// One WIN_CERTIFICATE entry.
struct CertificateEntry {
    std::uint64_t start = 0;          // the dwLength field
    std::uint64_t content_start = 0;  // the certificate bytes [content_start, end)
    std::uint64_t end = 0;            // start + dwLength
    std::uint64_t padded_end = 0;     // end rounded up to 8: where the next entry starts
    bool authenticode = false;        // revision 2, PKCS#7 signed data
};

// The path from an entry's bytes down to its certificate set.
struct SignedDataPath {
    DerElement envelope;      // ContentInfo SEQUENCE
    DerElement content;       // [0] of the ContentInfo
    DerElement signed_data;   // SignedData SEQUENCE
    DerElement certificates;  // [0] certificate set
};

std::expected<PeHeaders, InstallerError> read_pe_headers(std::span<const std::uint8_t> image);

// The entry at offset p of a certificate table that ends the image, checked for length and
// alignment padding; the next entry starts at its padded_end.
std::expected<CertificateEntry, InstallerError> read_certificate_entry(std::span<const std::uint8_t> image,
                                                                      std::uint64_t p);

std::expected<SignedDataPath, InstallerError> read_signed_data(std::span<const std::uint8_t> image,
                                                               const CertificateEntry& entry);

}  // namespace brindlecove
