#include <mailservice/smtp/SmtpTransfer.h>

#include <mailservice/common/Log.h>
#include <mailservice/common/SecretCut.h>
#include <mailservice/smtp/SmtpUpload.h>

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>

namespace {

constexpr const char* kSystemCaDir = "/etc/ssl/certs";

// What the session said last, from libcurl's protocol trace: the verb of
// the last command we sent (never its arguments: AUTH carries secrets) and
// the server's reply lines since then, as raw bytes, at most `cap` of them
// (the secret is cut from them before they are made printable).
struct Trace {
    char verb[5] = "";
    std::string reply;
    size_t cap = 0;
    bool spoke = false;    // any command or reply at all: the server was reached
    bool quitting = false; // QUIT went out: what follows is not the message's fate
};

struct Upload {
    SmtpUpload* message;
    int error = 0;
    bool done = false; // the read reached the end of the message
    Trace* trace;
};

size_t ReadMessage(char* buffer, size_t size, size_t count, void* user)
{
    Upload* upload = static_cast<Upload*>(user);
    ssize_t n = upload->message->Read(buffer, size * count);
    if (n < 0) {
        upload->error = upload->message->error();
        return CURL_READFUNC_ABORT;
    }
    if (n == 0 && !upload->done) {
        // What the server says from here on answers the final ".".
        upload->done = true;
        upload->trace->reply.clear();
    }
    return static_cast<size_t>(n);
}

int OnTrace(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    Trace* trace = static_cast<Trace*>(user);
    if (trace->quitting)
        return 0;
    if (type == CURLINFO_HEADER_OUT && size >= 4 && memcmp(data, "QUIT", 4) == 0) {
        trace->quitting = true;
    } else if (type == CURLINFO_HEADER_OUT) {
        trace->spoke = true;
        size_t n = 0;
        for (; n < 4 && n < size && data[n] >= 'A' && data[n] <= 'Z'; n++)
            trace->verb[n] = data[n];
        trace->verb[n] = 0;
        trace->reply.clear();
    } else if (type == CURLINFO_HEADER_IN) {
        trace->spoke = true;
        for (size_t i = 0; i < size && trace->reply.size() < trace->cap; i++) {
            char c = data[i];
            if (c == '\r')
                continue;
            trace->reply += c == '\n' ? ' ' : c;
        }
    }
    return 0;
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

SmtpTransfer::SmtpTransfer(Config config) : fConfig(std::move(config))
{
    GlobalInit();
    fCurl = curl_easy_init();
}

void SmtpTransfer::DropConnection()
{
    // Shut the socket first, so the handle's clean-up cannot wait for a
    // QUIT reply from a server that is out of step or silent.
    CURL* curl = static_cast<CURL*>(fCurl);
    if (!curl)
        return;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD)
        shutdown(socket, SHUT_RDWR);
    curl_easy_cleanup(curl);
    fCurl = curl_easy_init();
}

SmtpTransfer::~SmtpTransfer()
{
    if (fCurl)
        curl_easy_cleanup(static_cast<CURL*>(fCurl));
}

SmtpTransfer::Attempt SmtpTransfer::Send(const std::string& sender, const std::vector<std::string>& recipients,
                                         SmtpUpload& message)
{
    Attempt result;
    CURL* curl = static_cast<CURL*>(fCurl);
    if (!curl) {
        result.outcome = Outcome::kLocalError;
        result.local_error = ENOMEM;
        result.detail = "libcurl could not be set up";
        return result;
    }

    curl_slist* rcpts = nullptr;
    for (const std::string& r : recipients)
        rcpts = curl_slist_append(rcpts, r.c_str());
    Trace trace;
    // Enough that a secret starting anywhere in the shown part is kept whole.
    trace.cap = kMaxReply + fConfig.password.size();
    Upload upload {&message, 0, false, &trace};
    char error[CURL_ERROR_SIZE] = "";

    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, fConfig.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_USE_SSL,
                     fConfig.require_tls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!fConfig.ca_file.empty()) {
        // Our bundle in addition to the system's hashed certificate folder.
        curl_easy_setopt(curl, CURLOPT_CAINFO, fConfig.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, kSystemCaDir);
    }
    const bool bearer = fConfig.mechanism == "XOAUTH2" || fConfig.mechanism == "OAUTHBEARER";
    std::string loginOptions = fConfig.mechanism.empty() ? std::string() : "AUTH=" + fConfig.mechanism;
    if (!fConfig.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, fConfig.user.c_str());
        curl_easy_setopt(curl, bearer ? CURLOPT_XOAUTH2_BEARER : CURLOPT_PASSWORD, fConfig.password.c_str());
        if (!loginOptions.empty())
            curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, loginOptions.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(fConfig.connect_timeout_s));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(fConfig.io_timeout_s));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(fConfig.io_timeout_s));
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, sender.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpts);
    // A recipient the server refuses fails the whole message (the default;
    // said out loud here because it is what keeps such a message queued).
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 0L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadMessage);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, OnTrace);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &trace);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);

    CURLcode code = curl_easy_perform(curl);
    // Nothing of ours stays behind in the handle between messages.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_slist_free_all(rcpts);

    result.detail = error[0] ? error : curl_easy_strerror(code);
    // A server may echo what it was sent: the secret goes before anything
    // is made printable or cut short.
    SecretCut::From(result.detail, fConfig.password.View());
    SecretCut::From(trace.reply, fConfig.password.View());
    result.detail = Log::Printable(result.detail);
    result.reply = Trimmed(Log::Printable(trace.reply, kMaxReply));
    WipeSecret(trace.reply);
    // The code of the last reply (its first line's three digits).
    const std::string& reply = result.reply;
    if (reply.size() >= 3 && isdigit(static_cast<unsigned char>(reply[0])) &&
        isdigit(static_cast<unsigned char>(reply[1])) && isdigit(static_cast<unsigned char>(reply[2])))
        result.reply_code = (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
    const std::string verb = trace.verb;
    // The last command was DATA and the whole message was read out: the
    // reply in hand (if any) is the one to the final ".".
    result.data_sent = verb == "DATA" && upload.done;
    switch (code) {
    case CURLE_OK:
        result.outcome = Outcome::kSent;
        result.detail = "accepted";
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: result.outcome = Outcome::kUnreachable; break;
    case CURLE_OPERATION_TIMEDOUT:
        // Not a word from the server: the connect itself timed out.
        result.outcome = trace.spoke ? Outcome::kTimedOut : Outcome::kUnreachable;
        result.detail =
            (trace.spoke ? "timed out waiting for the server (" : "timed out connecting (") + result.detail + ")";
        break;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR: result.outcome = Outcome::kLoginDenied; break;
    // The cause is curl's; what to set is ours. Not the message's
    // fault: it stays queued.
    case CURLE_PEER_FAILED_VERIFICATION:
        result.outcome = Outcome::kFailed;
        result.detail += ": add its CA with ca_file, or set smtp to the name its certificate holds";
        break;
    case CURLE_USE_SSL_FAILED:
        result.outcome = Outcome::kFailed;
        result.detail += fConfig.loopback ? ": the server offers no STARTTLS; for a server on this machine without "
                                            "TLS set allow_plaintext = true (or use its TLS port with smtps://host)"
                                          : ": the server offers no STARTTLS; use its TLS port with smtps://host (465)";
        break;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
        if (upload.error) {
            result.outcome = Outcome::kLocalError;
            result.local_error = upload.error;
            break;
        }
        [[fallthrough]];
    default:
        if (result.reply_code >= 500 && result.reply_code <= 599 && result.reply_code != 530 &&
            (verb == "MAIL" || verb == "RCPT" || verb == "DATA"))
            result.outcome = Outcome::kRefused;
        else
            result.outcome = Outcome::kFailed;
        break;
    }
    if (result.outcome != Outcome::kSent)
        DropConnection();
    return result;
}
