#include "metadata_certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <string>

#include "openssl_owned.hpp"

namespace brindlecove::tag_tool {

namespace {

// OpenSSL's reason for the last failure, with what we were doing.
Error openssl_error(const char* step) {
    // Takes the oldest queued entry; zero means the queue was empty.
    const unsigned long code = ERR_get_error();
    std::string reason = code != 0 ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown error"
                                   : "unknown error";
    // Drops the remaining entries, so that a later failure does not report a stale reason.
    ERR_clear_error();
    return Error(reason).context(std::string("creating the metadata certificate: ") + step);
}

// Parses value as OpenSSL configuration text. X509_add_ext appends a copy, so the local extension
// is still freed here.
bool add_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

}  // namespace

Result<std::vector<std::uint8_t>> metadata_certificate(std::span<const std::uint8_t> tag_buffer) {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(openssl_error("key"));
    Owned<X509, X509_free> certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
        return std::unexpected(openssl_error("version"));
    }

    // A random positive serial of 127 bits.
    std::array<unsigned char, 16> serial_bytes{};
    if (RAND_bytes(serial_bytes.data(), serial_bytes.size()) != 1) return std::unexpected(openssl_error("serial"));
    // BN_bin2bn reads big-endian, so this is the sign bit of the DER integer: 0xC3 becomes 0x43,
    // and no padding byte is needed.
    serial_bytes[0] &= 0x7F;
    Owned<BIGNUM, BN_free> serial(BN_bin2bn(serial_bytes.data(), serial_bytes.size(), nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))) {
        return std::unexpected(openssl_error("serial"));
    }

    // No meaningful validity: the certificate vouches for nothing (RFC 5280's "no expiration").
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), "20000101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), "99991231235959Z") != 1) {
        return std::unexpected(openssl_error("validity"));
    }

    // This points into the certificate, so it is not freed. The entry must be in place before the
    // name is copied to the issuer, which makes the two equal.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(kMetadataCommonName), -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1 || X509_set_pubkey(certificate.get(), key.get()) != 1) {
        return std::unexpected(openssl_error("subject"));
    }

    X509V3_CTX context;
    // Subject and issuer are the same certificate. "hash" digests its public key, so the key has
    // to be set before this.
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    if (!add_extension(certificate.get(), &context, NID_subject_key_identifier, "hash") ||
        !add_extension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE")) {
        return std::unexpected(openssl_error("extensions"));
    }

    // extnValue holds the buffer's bytes directly: the reader takes the OCTET STRING's content.
    Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(kTagExtensionOid, 1));
    Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
    if (!oid || !value ||
        ASN1_OCTET_STRING_set(value.get(), tag_buffer.data(), static_cast<int>(tag_buffer.size())) != 1) {
        return std::unexpected(openssl_error("tag extension"));
    }
    // The 0 marks the extension non-critical, so software that does not know the OID may ignore
    // it.
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
    if (!extension || X509_add_ext(certificate.get(), extension.get(), -1) != 1) {
        return std::unexpected(openssl_error("tag extension"));
    }

    // Returns the signature's length on success, hence the test against 0 and not 1.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return std::unexpected(openssl_error("signature"));

    const int size = i2d_X509(certificate.get(), nullptr);
    if (size <= 0) return std::unexpected(openssl_error("encoding"));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    // i2d_X509 moves the pointer past what it wrote, so it gets a copy.
    unsigned char* out = der.data();
    if (i2d_X509(certificate.get(), &out) != size) return std::unexpected(openssl_error("encoding"));
    return der;
}

}  // namespace brindlecove::tag_tool
