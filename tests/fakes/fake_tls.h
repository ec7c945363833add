// Throw-away TLS identities for the service fakes: a test CA made in memory
// (an EC P-256 key, valid for two days) and a server certificate it issues for
// 127.0.0.1, localhost and the real https host names of the cloud services.
// The CA's certificate is written to a file of its own, which connections
// trust through their CA-file seam while libcurl's connect-to entries send
// the real host names to the fake on loopback. Nothing here touches the
// system's trust store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

struct x509_st;
struct evp_pkey_st;

namespace orbisk_test {

// The https host names the cloud fakes answer for (Google, Microsoft,
// Dropbox, Box and the hosted service's hosts; wildcards where a service
// uses several).
const std::vector<std::string>& cloud_host_names();

class TestCertificateAuthority {
public:
    // A CA and a server certificate for 127.0.0.1, localhost and `names`.
    explicit TestCertificateAuthority(const std::vector<std::string>& names = cloud_host_names());
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The CA certificate (PEM) in a file that lives as long as this object.
    const std::string& ca_file() const { return ca_file_; }
    // The server's certificate and key; owned here.
    x509_st* server_certificate() const { return server_cert_; }
    evp_pkey_st* server_key() const { return server_key_; }

    // One authority per test program: made on first use, valid for the
    // program's life.
    static const TestCertificateAuthority& shared();

private:
    TempDir dir_;
    std::string ca_file_;
    x509_st* ca_cert_ = nullptr;
    evp_pkey_st* ca_key_ = nullptr;
    x509_st* server_cert_ = nullptr;
    evp_pkey_st* server_key_ = nullptr;
};

} // namespace orbisk_test
