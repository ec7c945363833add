// The throw-away test CA and server certificates of the TLS fakes (OpenSSL).
#include "fakes/fake_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace orbisk_test {

namespace {

// The caller owns the returned key; the authority keeps its two keys as members and frees them in
// its destructor.
EVP_PKEY* make_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("cannot make a test key");
    return key;
}

// The subject and issuer in the context let OpenSSL compute values from keywords: "hash" is
// derived from the subject's public key and "keyid" from the issuer's key identifier. The
// certificate therefore needs its public key set before this call, and the extension must be added
// before signing because the signature covers it.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("cannot make a certificate extension");
    // Position -1 appends. X509_add_ext stores a copy, so the local extension still has to be
    // freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                       long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour in the past keeps a small clock difference from making the certificate not
    // yet valid. The end is 2 * 24 * 3600 = 172800 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // Without an issuer the certificate names itself as issuer, which is what the self-signed CA
    // needs.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    (void)issuer_key;
    return cert;
}

} // namespace

const std::vector<std::string>& cloud_host_names() {
    static const std::vector<std::string> names = {
        // Google
        "www.googleapis.com", "oauth2.googleapis.com", "accounts.google.com", "*.googleusercontent.com",
        // Microsoft
        "graph.microsoft.com", "login.microsoftonline.com", "login.live.com", "api.onedrive.com",
        "*.sharepoint.com", "*.1drv.com", "*.files.1drv.com", "my.microsoftpersonalcontent.com",
        // Dropbox
        "api.dropboxapi.com", "content.dropboxapi.com", "api.dropbox.com", "www.dropbox.com",
        // Box
        "api.box.com", "upload.box.com", "dl.boxcloud.com", "app.box.com",
        // Amazon's cloud drive
        "api.amazon.com", "*.amazon.com",
        // The hosted storage service
        "app.quorvane.com",
    };
    return names;
}

TestCertificateAuthority::TestCertificateAuthority(const std::vector<std::string>& names) {
    ca_key_ = make_key();
    ca_cert_ = make_certificate(ca_key_, "Orbisk test CA", nullptr, nullptr, 1);
    add_extension(ca_cert_, ca_cert_, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca_cert_, ca_cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    // This must be in place before the server certificate is extended: "keyid:always" there copies
    // this identifier and fails when the issuer has none.
    add_extension(ca_cert_, ca_cert_, NID_subject_key_identifier, "hash");
    if (X509_sign(ca_cert_, ca_key_, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test CA");

    server_key_ = make_key();
    // Serial 2 differs from the CA's own 1, as serials under one issuer must be unique.
    server_cert_ = make_certificate(server_key_, "127.0.0.1", ca_cert_, ca_key_, 2);
    std::string alt = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& name : names) alt += ",DNS:" + name;
    add_extension(server_cert_, ca_cert_, NID_subject_alt_name, alt);
    add_extension(server_cert_, ca_cert_, NID_basic_constraints, "CA:FALSE");
    add_extension(server_cert_, ca_cert_, NID_ext_key_usage, "serverAuth");
    add_extension(server_cert_, ca_cert_, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(server_cert_, ca_key_, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test server");

    ca_file_ = dir_.str() + "/ca.pem";
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write the test CA");
    // The certificate alone goes to disk; the CA's private key stays in memory.
    PEM_write_X509(out, ca_cert_);
    std::fclose(out);
}

TestCertificateAuthority::~TestCertificateAuthority() {
    X509_free(server_cert_);
    EVP_PKEY_free(server_key_);
    X509_free(ca_cert_);
    EVP_PKEY_free(ca_key_);
}

const TestCertificateAuthority& TestCertificateAuthority::shared() {
    static const TestCertificateAuthority authority;
    return authority;
}

} // namespace orbisk_test
