#include "support/tls_authority.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {
namespace {

// A named deleter, not a lambda in decltype: clang gives every use of such
// an alias a type of its own, so one Owned<X509, X509_free> would not be
// another.
template <class T, void (*Free)(T*)>
struct FreeWith {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("cannot make the test authority: ") + what);
}

// `write` returns 1 on success, as the PEM_write functions do. When fopen fails, the unique_ptr
// holds null and does not call fclose.
void write_pem(const std::filesystem::path& path, const std::function<int(std::FILE*)>& write) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    check(file != nullptr, "open");
    check(write(file.get()) == 1, "write");
}

// The context tells OpenSSL where derived values come from: "hash" is computed from the key of
// `cert`, "keyid:always" is copied from `issuer`. For the root, both are the same certificate.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension != nullptr, value);
    // X509_add_ext stores a copy, so `extension` still frees its own; -1 appends.
    check(X509_add_ext(cert, extension.get(), -1) == 1, value);
}

// The result has no issuer, extensions or signature yet: the caller adds them, the signature last.
// `key` stays the caller's.
Owned<X509, X509_free> new_certificate(EVP_PKEY* key, long serial, const char* common_name) {
    Owned<X509, X509_free> cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts a minute back, so a clock slightly behind does not find the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return cert;
}

}  // namespace

SignedServerFiles write_ca_signed_certificate(const std::filesystem::path& dir, const char* common_name) {
    Owned<EVP_PKEY, EVP_PKEY_free> ca_key(EVP_EC_gen("P-256"));
    check(ca_key != nullptr, "root key");
    Owned<X509, X509_free> ca = new_certificate(ca_key.get(), 1, common_name);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be on the root before the server certificate asks for its authority key identifier,
    // which is copied from here.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, hence > 0 and not == 1. It covers the extensions, so
    // they must all be there by now.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "root signature");

    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "server key");
    Owned<X509, X509_free> cert = new_certificate(key.get(), 2, "127.0.0.1");
    // Chain building matches this name with the root's subject.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    SignedServerFiles files{dir / "ca.pem", dir / "server-cert.pem", dir / "server-key.pem"};
    write_pem(files.ca_certificate, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
    write_pem(files.certificate, [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); });
    write_pem(files.key, [&](std::FILE* f) {
        // No cipher and no password: the key is written unencrypted, so a server loads it without
        // a prompt.
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

}  // namespace testing_support
