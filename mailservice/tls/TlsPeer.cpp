/*
 * Turns the state of an OpenSSL connection into text for logs and error messages. Describe()
 * gathers protocol, cipher and certificate fields, and asks Problem() for the reason when
 * verification failed. Both find the certificate through Leaf(), which also works after a refused
 * handshake, and format it with the same helpers. Nothing is changed on the connection, and the
 * results are copies that stay valid after it is closed.
 */
#include <mailservice/tls/TlsPeer.h>

#include <mailservice/common/Log.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <ctime>

namespace {

constexpr size_t kMaxText = 200;
// Counts the entries looked at, not the names returned: in a certificate with 25 entries the last
// five are ignored, and an e-mail or URI entry among the first 20 uses up a place.
constexpr int kMaxNames = 20;

std::string NameText(const X509_NAME* name)
{
    if (name == nullptr)
        return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return {};
    // Without ASN1_STRFLGS_ESC_MSB, UTF-8 letters in a name stay as they are instead of becoming
    // \XX escapes. Log::Printable() then handles the result.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text must be copied before BIO_free().
    std::string text(data, n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(bio);
    return Log::Printable(text, kMaxText);
}

std::string TimeText(const ASN1_TIME* t)
{
    tm when {};
    // The null test matters: ASN1_TIME_to_tm() takes a null time to mean the current time, which
    // would be shown as the certificate's date.
    if (t == nullptr || ASN1_TIME_to_tm(t, &when) != 1)
        return {};
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &when);
    return buf;
}

std::vector<std::string> AltNames(X509* cert)
{
    std::vector<std::string> names;
    // Null when the extension is absent or cannot be decoded; both give an empty list. Otherwise
    // the decoded list is ours to free.
    auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (list == nullptr)
        return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(list) && i < kMaxNames; ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(list, i);
        if (gn->type == GEN_DNS) {
            const ASN1_IA5STRING* s = gn->d.dNSName;
            names.push_back("DNS:" + Log::Printable(std::string_view(reinterpret_cast<const char*>(s->data),
                                                                     static_cast<size_t>(s->length)),
                                                    kMaxText));
        } else if (gn->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* s = gn->d.iPAddress;
            // An address that is neither 4 nor 16 bytes long is shown as "IP:?".
            char text[INET6_ADDRSTRLEN] = "?";
            if (s->length == 4)
                inet_ntop(AF_INET, s->data, text, sizeof text);
            else if (s->length == 16)
                inet_ntop(AF_INET6, s->data, text, sizeof text);
            names.push_back(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(list);
    return names;
}

// The server's own certificate: after a good handshake the verified peer,
// after a refused one the first of the chain the server sent.
X509* Leaf(SSL* ssl)
{
    // Both calls return borrowed pointers that live as long as the SSL's own state, so callers
    // must not free the result.
    if (X509* peer = SSL_get0_peer_certificate(ssl))
        return peer;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (chain != nullptr && sk_X509_num(chain) > 0)
        return sk_X509_value(chain, 0);
    return nullptr;
}

std::string Joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

} // namespace

// A null `ssl`, as TlsStream::peer() passes for a plain or closed connection, gives a TlsPeer with
// nothing but its defaults.
TlsPeer TlsPeer::Describe(SSL* ssl, const std::string& host)
{
    TlsPeer peer;
    if (ssl == nullptr)
        return peer;
    // A handshake refused at the certificate has agreed on these already.
    peer.finished = SSL_is_init_finished(ssl) == 1;
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl); cipher != nullptr || peer.finished) {
        peer.version = SSL_get_version(ssl);
        if (cipher != nullptr)
            peer.cipher = SSL_CIPHER_get_name(cipher);
    }
    if (X509* cert = Leaf(ssl)) {
        peer.has_certificate = true;
        peer.subject = NameText(X509_get_subject_name(cert));
        peer.issuer = NameText(X509_get_issuer_name(cert));
        peer.names = AltNames(cert);
        peer.expires = TimeText(X509_get0_notAfter(cert));
    }
    peer.problem = Problem(ssl, host);
    // An empty problem alone is not enough: the verify result is X509_V_OK before any check has
    // run, and Leaf() also accepts a certificate that was merely sent.
    peer.trusted = peer.problem.empty() && SSL_get0_peer_certificate(ssl) != nullptr;
    return peer;
}

std::string TlsPeer::Problem(SSL* ssl, const std::string& host)
{
    long result = SSL_get_verify_result(ssl);
    X509* cert = Leaf(ssl);
    // OpenSSL reports X509_V_OK as well when there was no certificate to check, so that case gets
    // its own message.
    if (result == X509_V_OK)
        return cert != nullptr ? std::string() : "server sent no certificate for " + host;
    const std::string prefix = "certificate for " + host + " not trusted";
    switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return prefix + " (self-signed): add its CA with ca_file";
    // In these four cases the chain does not reach a trusted CA, so they share one remedy. The
    // text names the issuer given in the server's own certificate.
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return prefix + " (issued by " +
               (cert != nullptr ? NameText(X509_get_issuer_name(cert)) : std::string("an unknown CA")) +
               ", a CA this machine does not trust): add that CA with ca_file";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return prefix + " (expired " + (cert != nullptr ? TimeText(X509_get0_notAfter(cert)) : std::string()) +
               "): the server's certificate must be renewed, or this machine's clock is wrong";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return prefix + " (not valid before " +
               (cert != nullptr ? TimeText(X509_get0_notBefore(cert)) : std::string()) +
               "): check this machine's clock";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        // Lists only the DNS and IP entries; a certificate without any gives "other names".
        std::string names = cert != nullptr ? Joined(AltNames(cert)) : std::string();
        return prefix + " (it is for " + (names.empty() ? std::string("other names") : names) +
               "): set the account's host to a name the certificate holds";
    }
    default: return prefix + " (" + X509_verify_cert_error_string(result) + ")";
    }
}
