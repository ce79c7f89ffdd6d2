/*
 * Makes one EC key and a certificate signed with that same key, then writes the two as PEM files.
 * Every field and the alternative name go in before X509_sign, since the signature covers them. A
 * failed check throws, and the owning pointers release whatever was built so far.
 */
#include "support/tls_files.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

// The deleter is a captureless lambda type, so it holds no state, and a null pointer is not passed
// to Free.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("cannot make the test certificate: ") + what);
}

void write_pem(const std::filesystem::path& path, const std::function<int(std::FILE*)>& write) {
    // The file is closed on leaving the function, also when the write check throws.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    check(file != nullptr, "open");
    check(write(file.get()) == 1, "write");
}

}  // namespace

TlsFiles write_self_signed_certificate(const std::filesystem::path& dir) {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    Owned<X509, X509_free> cert(X509_new());
    check(cert != nullptr, "certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // Using the subject as issuer is what makes the certificate its own root.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients that check the host compare an IP address with an IP entry here, not with a DNS
    // name.
    Owned<X509_EXTENSION, X509_EXTENSION_free> alt_name(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1"));
    check(alt_name != nullptr, "alternative name");
    X509_add_ext(cert.get(), alt_name.get(), -1);
    // The result is the signature's length, hence the test for a positive value.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    TlsFiles files{dir / "cert.pem", dir / "key.pem"};
    write_pem(files.certificate, [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); });
    write_pem(files.key, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

}  // namespace testing_support
