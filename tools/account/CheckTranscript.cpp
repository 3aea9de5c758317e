/*
 * Turns the events of one mail session into lines on the given stream, each callback printing its
 * part as it happens. Some also leave state behind: the TLS result decides whether the
 * capabilities are followed by a plaintext notice, so it has to arrive first, and an accepted
 * login is remembered for the caller to ask about afterwards. The stream is borrowed; nothing here
 * closes it.
 */
#include <tools/account/CheckTranscript.h>

void CheckTranscript::Connected(const std::string& address)
{
    fprintf(fOut, "connected to %s\n", address.empty() ? "(address unknown)" : address.c_str());
}

void CheckTranscript::Tls(const TlsPeer& peer)
{
    // A version alone is not enough: a handshake that broke off can have one too, and it must not
    // suppress the plaintext notice in Capabilities.
    fTls = !peer.version.empty() && peer.finished;
    if (!peer.version.empty())
        fprintf(fOut, "TLS: %s, cipher %s%s\n", peer.version.c_str(), peer.cipher.c_str(),
                peer.finished ? "" : " (the handshake broke off)");
    else
        fprintf(fOut, "TLS: no secure connection was set up\n");
    if (peer.has_certificate) {
        fprintf(fOut, "certificate subject: %s\n", peer.subject.c_str());
        fprintf(fOut, "certificate issuer: %s\n", peer.issuer.c_str());
        std::string names;
        for (const std::string& name : peer.names)
            names += (names.empty() ? "" : ", ") + name;
        fprintf(fOut, "certificate names: %s\n", names.empty() ? "(none)" : names.c_str());
        fprintf(fOut, "certificate expires: %s\n", peer.expires.c_str());
    }
    // A peer with neither trust nor a problem text gets no verdict line.
    if (peer.trusted)
        fprintf(fOut, "certificate: trusted\n");
    else if (!peer.problem.empty())
        fprintf(fOut, "certificate: refused: %s\n", peer.problem.c_str());
}

void CheckTranscript::Sent(const std::string& line)
{
    fprintf(fOut, "C: %s\n", line.c_str());
}

void CheckTranscript::Received(const std::string& line)
{
    fprintf(fOut, "S: %s\n", line.c_str());
}

void CheckTranscript::Capabilities(const std::set<std::string>& caps, const std::set<std::string>& sasl)
{
    std::string text;
    // The set is sorted, so the names come out in byte order, not in the order the server sent
    // them.
    for (const std::string& cap : caps)
        text += (text.empty() ? "" : " ") + cap;
    fprintf(fOut, "capabilities: %s\n", text.empty() ? "(none: the server does not answer CAPA)" : text.c_str());
    if (!sasl.empty()) {
        std::string mechanisms;
        for (const std::string& m : sasl)
            mechanisms += (mechanisms.empty() ? "" : " ") + m;
        fprintf(fOut, "login mechanisms offered: %s\n", mechanisms.c_str());
    }
    // The session tells the capabilities just before it logs in.
    const bool imap = caps.count("IMAP4REV1") != 0 || caps.count("IMAP4REV2") != 0;
    if (!fTls)
        fprintf(fOut,
                "TLS: none: the server does not offer %s; the login goes without TLS "
                "(allow_plaintext = true, loopback)\n",
                imap ? "STARTTLS" : "STLS");
    // An empty set proves nothing about UIDL, so the note needs at least one other capability to
    // be present. UIDL is a POP3 command, so IMAP servers are left out.
    if (!imap && !caps.empty() && caps.count("UIDL") == 0)
        fprintf(fOut, "note: the server does not offer UIDL: keep_on_server cannot work with it "
                      "(each check would fetch the same mail again)\n");
}

void CheckTranscript::LoggedIn(const std::string& mechanism)
{
    fLoggedIn = true;
    fprintf(fOut, "login: accepted with %s\n", mechanism.c_str());
}

void CheckTranscript::Mailbox(uint64_t messages, uint64_t octets)
{
    fprintf(fOut, "mailbox: %llu message%s, %llu octets\n", static_cast<unsigned long long>(messages),
            messages == 1 ? "" : "s", static_cast<unsigned long long>(octets));
}
