#include "test_signing.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "tag/tag_writer.hpp"

namespace brindlecove::tag_tool::tool_tests {

namespace {

namespace fs = std::filesystem;

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("making the test PKI: ") + what);
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
}

void add_tag_extension(X509* certificate) {
    const std::vector<std::uint8_t> buffer = template_tag_buffer();
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.11129.2.1.999", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    require(oid != nullptr && value != nullptr &&
                ASN1_OCTET_STRING_set(value, buffer.data(), static_cast<int>(buffer.size())) == 1,
            "tag extension");
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "tag extension");
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
}

// A certificate for key, issued by issuer (itself when null); serial numbers only need to differ
// within one PKI.
Certificate make_certificate(const char* name, EVP_PKEY* key, X509* issuer, long serial) {
    Certificate certificate(X509_new());
    require(certificate && X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name), -1,
                                       -1, 0) == 1,
            "name");
    require(X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1,
            "issuer");
    require(X509_set_pubkey(certificate.get(), key) == 1, "key");
    add_extension(certificate.get(), issuer != nullptr ? issuer : certificate.get(), NID_subject_key_identifier, "hash");
    return certificate;
}

void sign_certificate(X509* certificate, EVP_PKEY* key) {
    require(X509_sign(certificate, key, EVP_sha256()) > 0, "signature");
}

void write_pem(const fs::path& path, std::initializer_list<X509*> certificates) {
    FILE* file = std::fopen(path.c_str(), "w");
    require(file != nullptr, "writing a certificate");
    for (X509* certificate : certificates) require(PEM_write_X509(file, certificate) == 1, "writing a certificate");
    std::fclose(file);
}

void write_key(const fs::path& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    require(file != nullptr && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key");
    std::fclose(file);
}

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Pki make_pki(const fs::path& dir, std::string_view name, Signer signer) {
    // P-256 keys: made in well under a millisecond, and Authenticode takes ECDSA.
    Key root_key(EVP_EC_gen("P-256"));
    Key signer_key(EVP_EC_gen("P-256"));
    require(root_key && signer_key, "keys");

    // Names of their own: a chain is built by names, and tests give the roots of two PKIs at once.
    const std::string root_name = "Brindlecove tag tool test root " + std::string(name);
    const std::string signer_name = "Brindlecove tag tool test signer " + std::string(name);
    Certificate root = make_certificate(root_name.c_str(), root_key.get(), nullptr, 1);
    add_extension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    sign_certificate(root.get(), root_key.get());

    const bool self_signed = signer == Signer::SelfSigned;
    Certificate leaf = make_certificate(signer_name.c_str(), signer_key.get(),
                                        self_signed ? nullptr : root.get(), 2);
    add_extension(leaf.get(), self_signed ? leaf.get() : root.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.get(), self_signed ? leaf.get() : root.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(leaf.get(), self_signed ? leaf.get() : root.get(), NID_ext_key_usage,
                  signer == Signer::ServerAuthOnly ? "serverAuth" : "codeSigning");
    if (signer == Signer::Tagged) add_tag_extension(leaf.get());
    sign_certificate(leaf.get(), self_signed ? signer_key.get() : root_key.get());

    const std::string prefix = std::string(name) + "-";
    Pki pki{dir / (prefix + "root.pem"), dir / (prefix + "chain.pem"), dir / (prefix + "key.pem")};
    write_pem(pki.root, {root.get()});
    if (self_signed) {
        write_pem(pki.signer_chain, {leaf.get()});
    } else {
        write_pem(pki.signer_chain, {leaf.get(), root.get()});
    }
    write_key(pki.signer_key, signer_key.get());
    return pki;
}

std::string osslsigncode() { return BRINDLECOVE_OSSLSIGNCODE; }

Bytes sign(const Bytes& image, const Pki& pki, const fs::path& dir, std::string_view hash, bool nest) {
    static int count = 0;
    const fs::path in = dir / ("to-sign-" + std::to_string(count) + ".exe");
    const fs::path out = dir / ("signed-" + std::to_string(count++) + ".exe");
    {
        std::ofstream file(in, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    const std::string command = "'" + osslsigncode() + "' sign " + (nest ? "-nest " : "") + "-h " + std::string(hash) +
                                " -certs '" + pki.signer_chain.string() + "' -key '" + pki.signer_key.string() +
                                "' -in '" + in.string() + "' -out '" + out.string() + "' >'" + out.string() +
                                ".log' 2>&1";
    const int status = std::system(command.c_str());
    if (status != 0) {
        const Bytes log = read_bytes(fs::path(out.string() + ".log"));
        ADD_FAILURE() << "osslsigncode failed: " << std::string(log.begin(), log.end());
        return {};
    }
    Bytes signed_bytes = read_bytes(out);
    fs::remove(in);
    fs::remove(out);
    fs::remove(fs::path(out.string() + ".log"));
    return signed_bytes;
}

}  // namespace brindlecove::tag_tool::tool_tests
