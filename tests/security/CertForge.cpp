/*
 * Builds a P-256 key and a certificate in memory, signs it, and only then writes both as PEM, so
 * an earlier failure leaves the output paths untouched. The signer is the new key itself or the
 * CA, whose files are read anew on each such call. The object keeps only the two CA paths: a bad
 * path shows up in Make, not in the constructor, and self-signed certificates need no CA. Served
 * needs no object and asks a running server instead.
 */
#include <tests/security/CertForge.h>

#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <unistd.h>
#include <memory>
#include <sys/stat.h>

namespace {

template<typename T, void (*F)(T*)> struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

Key ReadKey(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    // A file that does not parse gives null, just like one that does not open.
    Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

Cert ReadCert(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

} // namespace

CertForge::CertForge(std::string ca_cert, std::string ca_key) : ca_cert_(std::move(ca_cert)), ca_key_(std::move(ca_key))
{
}

bool CertForge::Make(const Spec& spec, const std::string& cert_out, const std::string& key_out,
                     std::string* error) const
{
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert) {
        *error = "cannot make a key";
        return false;
    }
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    // The serial comes from the output path, masked to 31 bits so that it is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                     static_cast<long>(std::hash<std::string> {}(cert_out)&0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.valid_from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.valid_until_s);
    X509_set_pubkey(cert.get(), key.get());

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.data()),
                               static_cast<int>(spec.common_name.size()), -1, 0);
    if (!spec.dns_name.empty()) {
        // Ownership moves inward: `dns` takes `text`, `names` takes `dns`, so the single free
        // below releases all three. The certificate gets its own encoded copy.
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        GENERAL_NAME* dns = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, spec.dns_name.data(), static_cast<int>(spec.dns_name.size())); // NULs kept
        GENERAL_NAME_set0_value(dns, GEN_DNS, text);
        sk_GENERAL_NAME_push(names, dns);
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }

    Key ca_key;
    Cert ca_cert;
    if (spec.self_signed) {
        X509_set_issuer_name(cert.get(), name);
    } else {
        ca_key = ReadKey(ca_key_);
        ca_cert = ReadCert(ca_cert_);
        if (!ca_key || !ca_cert) {
            *error = "cannot read the CA from " + ca_cert_ + " and " + ca_key_;
            return false;
        }
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
    }
    // Signing comes last because the signature covers every field set above.
    if (X509_sign(cert.get(), spec.self_signed ? key.get() : ca_key.get(), EVP_sha256()) == 0) {
        *error = "cannot sign";
        return false;
    }

    std::FILE* k = std::fopen(key_out.c_str(), "w");
    if (k == nullptr) {
        *error = "cannot write " + key_out;
        return false;
    }
    ::chmod(key_out.c_str(), 0600);
    PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    std::FILE* c = std::fopen(cert_out.c_str(), "w");
    if (c == nullptr) {
        *error = "cannot write " + cert_out;
        return false;
    }
    PEM_write_X509(c, cert.get());
    std::fclose(c);
    return true;
}

std::string CertForge::Served(unsigned port, const std::string& work_dir)
{
    const std::string out = work_dir + "/served.pem";
    ::unlink(out.c_str());
    // Empty stdin makes s_client quit after the handshake. With no server there is no certificate
    // to convert, so the file ends up empty.
    Subprocess::Run({"sh", "-c",
                     "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                         " </dev/null 2>/dev/null | openssl x509 -outform PEM > " + out});
    return TempDir::Read(out);
}
