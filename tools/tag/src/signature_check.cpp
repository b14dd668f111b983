#include "signature_check.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "openssl_owned.hpp"

#include "tag/byte_cursor.hpp"
#include "tag/installer_error.hpp"

namespace brindlecove::tag_tool {

namespace {

// The list only: the certificates in it belong to the signature.
void free_list(STACK_OF(X509) * certificates) { sk_X509_free(certificates); }

constexpr char kTagExtensionOid[] = "1.3.6.1.4.1.11129.2.1.999";

// The library's own configuration file and modules are not wanted: the tool works the same on
// every server.
void initialise() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

// OpenSSL's reason for the last failure, as the innermost cause.
Error openssl_error(const std::string& context) {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_peek_last_error_data(&data, &flags);
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::string text = reason != nullptr ? reason : "unknown error";
    // A chain failure carries the verifier's own reason ("Verify error:unable to get local issuer
    // certificate") as data.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') text += " (" + std::string(data) + ")";
    ERR_clear_error();
    return Error(text).context(context);
}

Error refused(const InstallerError& error) { return Error(error.text()); }

std::string signature_name(const AuthenticodeSignature& signature, std::size_t index) {
    if (!signature.nested) return "the Authenticode signature";
    return "nested signature " + std::to_string(index);
}

const EVP_MD* digest_of(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::Sha1: return EVP_sha1();
        case DigestAlgorithm::Sha256: return EVP_sha256();
        case DigestAlgorithm::Sha384: return EVP_sha384();
        case DigestAlgorithm::Sha512: return EVP_sha512();
    }
    return nullptr;
}

Result<std::span<const std::uint8_t>> range_of(std::span<const std::uint8_t> image, const ImageRange& range) {
    const auto bytes = byte_range(image, range.start, range.end);
    if (!bytes) return std::unexpected(refused(InstallerError::template_error("invalid PE offset")));
    return *bytes;
}

// The image digest over the ranges the signature covers.
Result<std::vector<std::uint8_t>> image_digest(std::span<const std::uint8_t> image,
                                               const std::array<ImageRange, 3>& ranges, DigestAlgorithm algorithm) {
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), digest_of(algorithm), nullptr) != 1) {
        return std::unexpected(openssl_error("computing the image digest"));
    }
    for (const ImageRange& range : ranges) {
        auto bytes = range_of(image, range);
        if (!bytes) return std::unexpected(bytes.error());
        if (EVP_DigestUpdate(context.get(), bytes->data(), bytes->size()) != 1) {
            return std::unexpected(openssl_error("computing the image digest"));
        }
    }
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
        return std::unexpected(openssl_error("computing the image digest"));
    }
    digest.resize(size);
    return digest;
}

bool carries_tag(X509* certificate) {
    Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(kTagExtensionOid, 1));
    return oid && X509_get_ext_by_OBJ(certificate, oid.get(), -1) >= 0;
}

// The signature as OpenSSL reads it, without the certificates that carry an installer tag: the
// metadata certificate is self-signed, its key thrown away, and vouches for nothing, so it is
// neither a signer nor a link of a chain.
Result<Owned<PKCS7, PKCS7_free>> parse_signature(std::span<const std::uint8_t> image,
                                                  const AuthenticodeSignature& signature, const std::string& name) {
    auto der = range_of(image, signature.content_info);
    if (!der) return std::unexpected(der.error());
    if (der->size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
        return std::unexpected(Error("too large").context("reading " + name));
    }
    const unsigned char* cursor = der->data();
    Owned<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der->size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) {
        return std::unexpected(openssl_error("reading " + name));
    }
    STACK_OF(X509)* certificates = p7->d.sign->cert;
    for (int i = certificates != nullptr ? sk_X509_num(certificates) - 1 : -1; i >= 0; --i) {
        if (carries_tag(sk_X509_value(certificates, i))) X509_free(sk_X509_delete(certificates, i));
    }
    return p7;
}

// PKCS7_verify over the content the signer's messageDigest covers: the value of
// SpcIndirectDataContent, without its own tag and length.
Result<void> verify_signature(std::span<const std::uint8_t> image, const AuthenticodeSignature& signature,
                              const std::string& name, X509_STORE* store, int flags) {
    auto p7 = parse_signature(image, signature, name);
    if (!p7) return std::unexpected(p7.error());
    auto content = range_of(image, signature.indirect_data);
    if (!content) return std::unexpected(content.error());
    if (content->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(Error("too large").context("reading " + name));
    }
    Owned<BIO, BIO_free> data(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
    if (!data) return std::unexpected(openssl_error("reading " + name));
    if (PKCS7_verify(p7->get(), nullptr, store, data.get(), nullptr, flags) != 1) {
        return std::unexpected(openssl_error(name + " does not verify"));
    }
    if ((flags & PKCS7_NOVERIFY) != 0) return {};

    // Windows takes a signer whose certificate allows code signing (or names no usage at all).
    Owned<STACK_OF(X509), free_list> signers(PKCS7_get0_signers(p7->get(), nullptr, 0));
    if (!signers) return std::unexpected(openssl_error(name + " does not verify"));
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        if ((X509_get_extended_key_usage(sk_X509_value(signers.get(), i)) & XKU_CODE_SIGN) == 0) {
            return std::unexpected(Error("the signer's certificate is not for code signing").context(name + " does not verify"));
        }
    }
    return {};
}

// The roots of ca_file. One that carries an installer tag is refused: it is a metadata
// certificate taken from a template, not a root.
Result<Owned<X509_STORE, X509_STORE_free>> load_roots(const std::string& ca_file) {
    const std::string context = "reading " + ca_file;
    Owned<BIO, BIO_free> file(BIO_new_file(ca_file.c_str(), "r"));
    if (!file) return std::unexpected(openssl_error(context));
    Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    if (!store) return std::unexpected(openssl_error(context));
    int count = 0;
    while (true) {
        Owned<X509, X509_free> root(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
        if (!root) break;
        if (carries_tag(root.get())) {
            return std::unexpected(
                Error("holds an installer metadata certificate, which vouches for nothing").context(context));
        }
        if (X509_STORE_add_cert(store.get(), root.get()) != 1) return std::unexpected(openssl_error(context));
        ++count;
    }
    // The loop ends at the end of the file (a "no start line" error) or at a damaged certificate.
    const unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
        return std::unexpected(openssl_error(context));
    }
    ERR_clear_error();
    if (count == 0) return std::unexpected(Error("no PEM certificate in it").context(context));
    // Code-signing certificates are not S/MIME ones; the usage is checked for each signer instead.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

}  // namespace

Result<SignatureSummary> check_signatures(std::span<const std::uint8_t> image) {
    initialise();
    SignatureSummary summary;
    auto signatures = read_authenticode_signatures(image);
    if (!signatures) return std::unexpected(refused(signatures.error()));
    if (signatures->empty()) return summary;
    summary.signed_image = true;
    auto ranges = authenticode_hashed_ranges(image);
    if (!ranges) return std::unexpected(refused(ranges.error()));

    Owned<X509_STORE, X509_STORE_free> no_roots(X509_STORE_new());
    if (!no_roots) return std::unexpected(openssl_error("checking the signature"));
    for (std::size_t i = 0; i < signatures->size(); ++i) {
        const AuthenticodeSignature& signature = (*signatures)[i];
        const std::string name = signature_name(signature, i);
        auto computed = image_digest(image, *ranges, signature.algorithm);
        if (!computed) return std::unexpected(computed.error());
        auto held = range_of(image, signature.digest);
        if (!held) return std::unexpected(held.error());
        if (!std::ranges::equal(*computed, *held)) {
            return std::unexpected(Error("the file does not match " + name + ": its " +
                                         std::string(digest_algorithm_name(signature.algorithm)) +
                                         " digest differs (changed after signing; Windows refuses to run it)"));
        }
        if (auto verified = verify_signature(image, signature, name, no_roots.get(), PKCS7_NOVERIFY); !verified) {
            return std::unexpected(verified.error());
        }
        summary.algorithms.push_back(signature.algorithm);
    }
    return summary;
}

Result<void> check_signature_chains(std::span<const std::uint8_t> image, const std::string& ca_file) {
    initialise();
    auto store = load_roots(ca_file);
    if (!store) return std::unexpected(store.error());
    auto signatures = read_authenticode_signatures(image);
    if (!signatures) return std::unexpected(refused(signatures.error()));
    if (signatures->empty()) return std::unexpected(refused(InstallerError::template_error("missing Authenticode signature")));
    for (std::size_t i = 0; i < signatures->size(); ++i) {
        const AuthenticodeSignature& signature = (*signatures)[i];
        if (auto verified = verify_signature(image, signature, signature_name(signature, i), store->get(), 0);
            !verified) {
            return std::unexpected(verified.error());
        }
    }
    return {};
}

std::string crypto_library_version() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace brindlecove::tag_tool
