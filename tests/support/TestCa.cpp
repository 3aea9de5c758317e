/*
 * Makes EC keys and X.509 certificates with OpenSSL and stores them as PEM files. The constructor,
 * Issue(), SelfSigned() and Forge() describe a certificate in a Draft and pass it to Make(), which
 * generates a key, fills in the certificate, signs it and hands both to Write(). Issue() and
 * Forge() read the CA back from the files the constructor wrote, so those must still be there.
 * Errors travel as strings, empty meaning success: DieUnless() turns one into an abort, while
 * Forge() returns it to its caller.
 */
#include <tests/support/TestCa.h>

#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// The free function is part of the type, so a unique_ptr needs no deleter argument and always
// releases with the OpenSSL call that matches T.
template<typename T, void (*F)(T*)> struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Null both when the file cannot be opened and when it holds no readable key, so callers need one
// check.
Key ReadKey(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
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

// The key as unencrypted PKCS#8 PEM in a file made 0600, the certificate
// as PEM; false with *error set when either cannot be written.
bool Write(const Key& key, const Cert& cert, const std::string& cert_out, const std::string& key_out,
           std::string* error)
{
    // The mode given to open() counts only when the file is created; the fchmod below tightens one
    // that already existed, before any key bytes go in.
    const int fd = ::open(key_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::FILE* k = fd >= 0 && ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, "w") : nullptr;
    if (k == nullptr) {
        // Without a FILE the descriptor is still ours to close; once fdopen succeeds, fclose
        // closes it.
        if (fd >= 0)
            ::close(fd);
        *error = "cannot write " + key_out;
        return false;
    }
    const bool key_written = PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so that it runs even after a failed write. Its result matters too:
    // buffered bytes may reach the file only here.
    if (std::fclose(k) != 0 || !key_written) {
        *error = "cannot write " + key_out;
        return false;
    }
    std::FILE* c = std::fopen(cert_out.c_str(), "w");
    if (c == nullptr) {
        *error = "cannot write " + cert_out;
        return false;
    }
    const bool cert_written = PEM_write_X509(c, cert.get()) == 1;
    if (std::fclose(c) != 0 || !cert_written) {
        *error = "cannot write " + cert_out;
        return false;
    }
    return true;
}

// One extension in the openssl configuration file's terms ("critical,
// CA:TRUE"), `issuer` and `subject` in view for the key identifiers.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    // "hash" is computed from the subject's public key and "keyid" is taken from the issuer's key
    // identifier, so Make() must set the public key before it adds extensions.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext appends (-1) a copy, so the extension is freed here whether or not it was
    // added.
    const bool added = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// subjectAltName with one DNS name, its bytes as they are (NULs kept).
void AddDnsName(X509* cert, const std::string& dns_name)
{
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // The explicit length is what keeps embedded NULs: "localhost\0.evil" goes in as 15 bytes, not
    // 9.
    ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size()));
    // Ownership moves inward: dns takes text, names takes dns, so freeing names releases the three
    // of them. The certificate gets its own encoded copy.
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, dns);
    X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
}

struct Extension {
    int nid;
    std::string value;
};

// What one certificate says.
struct Draft {
    std::string common_name; // its bytes as they are
    // How OpenSSL reads the bytes of common_name: UTF-8 here, while Forge() picks MBSTRING_ASC,
    // one character per byte.
    int name_type = MBSTRING_UTF8;
    long serial = 0; // 0: a random 159-bit one, as the openssl tool gives
    long valid_from_s = 0;
    // Both limits are seconds relative to now; this default is 172800, two days ahead. A negative
    // value lies in the past, which is how an expired certificate is made.
    long valid_until_s = 2 * 86400;
    std::vector<Extension> extensions;
    std::string dns_name; // not empty: a subjectAltName of this DNS name alone
};

// A new key and a certificate as `draft` says, signed by `issuer` and its
// key (null: self-signed), written to `cert_out` and `key_out`; empty on
// success, else what failed.
std::string Make(const Draft& draft, X509* issuer, EVP_PKEY* issuer_key, const std::string& cert_out,
                 const std::string& key_out)
{
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
    if (!key || !cert || !serial)
        return "cannot make a key";
    // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    const bool numbered = draft.serial != 0 ? BN_set_word(serial.get(), static_cast<BN_ULONG>(draft.serial)) == 1
                                            : BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1;
    // Writes into the serial number the certificate already owns, so there is no result to free.
    if (!numbered || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
        return "cannot set the serial number";
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), draft.valid_from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), draft.valid_until_s);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", draft.name_type,
                               reinterpret_cast<const unsigned char*>(draft.common_name.data()),
                               static_cast<int>(draft.common_name.size()), -1, 0);
    // With no issuer the certificate acts as its own signer: the issuer name is copied from its
    // subject, which therefore has to be filled in above.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (!draft.dns_name.empty())
        AddDnsName(cert.get(), draft.dns_name);
    for (const Extension& extension : draft.extensions) {
        if (!AddExtension(cert.get(), signer, extension.nid, extension.value))
            return "cannot add " + extension.value;
    }
    // Signing comes last because the signature covers everything set before it. Without an issuer
    // key the new key signs its own certificate.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256()) == 0)
        return "cannot sign";
    std::string error;
    return Write(key, cert, cert_out, key_out, &error) ? std::string() : error;
}

// What a server certificate for `name` carries.
Draft ServerDraft(const std::string& name, const std::string& extra_san)
{
    Draft draft;
    draft.common_name = name;
    draft.extensions = {{NID_basic_constraints, "critical, CA:FALSE"},
                        {NID_key_usage, "critical, digitalSignature, keyEncipherment"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, "DNS:" + name + (extra_san.empty() ? "" : ", " + extra_san)},
                        {NID_subject_key_identifier, "hash"}};
    return draft;
}

// Takes an error string as Make() returns it: empty means success and does nothing, anything else
// is printed with `what` and aborts.
void DieUnless(const std::string& error, const std::string& what)
{
    if (!error.empty()) {
        std::fprintf(stderr, "TestCa: %s: %s\n", what.c_str(), error.c_str());
        std::abort();
    }
}

} // namespace

TestCa::TestCa(std::string dir) : dir_(std::move(dir))
{
    ca_cert_ = dir_ + "/ca.pem";
    ca_key_ = dir_ + "/ca.key";
    Draft ca;
    ca.common_name = "Vexamund Test CA";
    // CA:TRUE and keyCertSign are what let a verifier accept this certificate as an issuer. The
    // subject key identifier is needed by Issue(), whose leaves refer to it.
    ca.extensions = {{NID_basic_constraints, "critical, CA:TRUE"},
                     {NID_key_usage, "critical, keyCertSign, cRLSign"},
                     {NID_subject_key_identifier, "hash"}};
    DieUnless(Make(ca, nullptr, nullptr, ca_cert_, ca_key_), "the CA in " + dir_);
}

TestCa::Pair TestCa::Issue(const std::string& stem, const std::string& name, const std::string& extra_san) const
{
    Pair pair {dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
    Key key = ReadKey(ca_key_);
    Cert cert = ReadCert(ca_cert_);
    if (!key || !cert)
        DieUnless("cannot read " + ca_cert_ + " and " + ca_key_, stem);
    Draft draft = ServerDraft(name, extra_san);
    // Added here and not in ServerDraft(), which SelfSigned() shares. "always" makes the extension
    // fail if the CA has no key identifier to copy.
    draft.extensions.push_back({NID_authority_key_identifier, "keyid:always"});
    DieUnless(Make(draft, cert.get(), key.get(), pair.cert, pair.key), stem);
    return pair;
}

TestCa::Pair TestCa::SelfSigned(const std::string& stem, const std::string& name, const std::string& extra_san) const
{
    Pair pair {dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
    DieUnless(Make(ServerDraft(name, extra_san), nullptr, nullptr, pair.cert, pair.key), stem);
    return pair;
}

bool TestCa::Forge(const Leaf& leaf, const std::string& cert_out, const std::string& key_out, std::string* error) const
{
    Draft draft;
    draft.common_name = leaf.common_name;
    draft.name_type = MBSTRING_ASC;
    // Derived from the output path, so forged files with different names normally get different
    // serials. The mask keeps the low 31 bits, so the value is never negative: a hash ending in
    // 0x80000005 gives 5. A result of 0 makes Make() choose a random serial.
    draft.serial = static_cast<long>(std::hash<std::string> {}(cert_out)&0x7fffffff);
    draft.valid_from_s = leaf.valid_from_s;
    draft.valid_until_s = leaf.valid_until_s;
    draft.dns_name = leaf.dns_name;
    Key key;
    Cert cert;
    // For a self-signed leaf both pointers stay null, which Make() takes as the request to sign
    // with the new key.
    if (!leaf.self_signed) {
        key = ReadKey(ca_key_);
        cert = ReadCert(ca_cert_);
        if (!key || !cert) {
            *error = "cannot read the CA from " + ca_cert_ + " and " + ca_key_;
            return false;
        }
    }
    *error = Make(draft, cert.get(), key.get(), cert_out, key_out);
    return error->empty();
}

std::string TestCa::Served(unsigned port, const std::string& work_dir)
{
    const std::string out = work_dir + "/served.pem";
    ::unlink(out.c_str());
    // The empty stdin makes s_client finish after the handshake instead of waiting for input; the
    // second openssl picks the certificate out of its output.
    Subprocess::Run({"sh", "-c",
                     "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                         " </dev/null 2>/dev/null | openssl x509 -outform PEM > " + out});
    return TempDir::Read(out);
}
