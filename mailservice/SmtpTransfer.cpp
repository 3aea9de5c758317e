/*
 * Sends mail through one libcurl handle that lives as long as its object. Send() clears the
 * handle's options, sets them again from fConfig and blocks in curl_easy_perform, while libcurl
 * pulls the message text through ReadMessage. The curl code, the read error kept in Upload and the
 * connect time then decide the Outcome. Calls on one object share the handle, so they must not
 * overlap.
 */
#include <SmtpTransfer.h>

#include <WireMessage.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kSystemCaDir = "/etc/ssl/certs";

struct Upload {
    WireMessage* message;
    int error = 0;
};

// Returning 0 tells libcurl that the message is complete, so a failed read must abort instead, or
// a cut-off message would be sent as whole. The message's error is kept in Upload because libcurl
// reports only a code of its own.
size_t ReadMessage(char* buffer, size_t size, size_t count, void* user)
{
    Upload* upload = static_cast<Upload*>(user);
    ssize_t n = upload->message->Read(buffer, size * count);
    if (n < 0) {
        upload->error = upload->message->error();
        return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(n);
}

// libcurl's global setup has to be finished before the first handle is made; call_once makes
// constructors running in parallel wait for it.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

SmtpTransfer::SmtpTransfer(Config config) : fConfig(std::move(config))
{
    GlobalInit();
    fCurl = curl_easy_init();
}

SmtpTransfer::~SmtpTransfer()
{
    if (fCurl)
        curl_easy_cleanup(static_cast<CURL*>(fCurl));
    // A plain memset just before destruction could be optimized away; explicit_bzero is not.
    explicit_bzero(fConfig.password.data(), fConfig.password.size());
}

SmtpTransfer::Result SmtpTransfer::Send(const std::string& sender,
                                        const std::vector<std::string>& recipients,
                                        WireMessage& message)
{
    Result result;
    CURL* curl = static_cast<CURL*>(fCurl);
    // The constructor cannot return an error, so a handle that could not be made is reported here,
    // on every call.
    if (!curl) {
        result.outcome = Outcome::kLocalError;
        result.local_error = ENOMEM;
        result.detail = "libcurl could not be set up";
        return result;
    }

    curl_slist* rcpts = nullptr;
    for (const std::string& r : recipients)
        rcpts = curl_slist_append(rcpts, r.c_str());
    Upload upload{&message};
    char error[CURL_ERROR_SIZE] = "";

    // Resets the options only: open connections stay in the handle, which is what lets the next
    // message reuse one.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, fConfig.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // CURLUSESSL_ALL fails the transfer when TLS cannot be had, while CURLUSESSL_TRY carries on in
    // plain text.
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
        // The same config field goes to a different option for the token mechanisms; "XOAUTH2"
        // sets the bearer token and, below, the login option "AUTH=XOAUTH2".
        curl_easy_setopt(curl, bearer ? CURLOPT_XOAUTH2_BEARER : CURLOPT_PASSWORD, fConfig.password.c_str());
        if (!loginOptions.empty())
            curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, loginOptions.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(fConfig.connect_timeout_s));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(fConfig.io_timeout_s));
    // Less than 1 byte a second for io_timeout_s seconds ends the transfer as timed out. There is
    // no limit on the total time, so a large message on a slow line can still finish.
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

    CURLcode code = curl_easy_perform(curl);
    curl_off_t connectTime = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime);
    // Nothing of ours stays behind in the handle between messages.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, nullptr);
    // The buffer is a local of this call and the handle outlives it, so libcurl must not keep the
    // pointer.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // libcurl uses the list without copying it, so it is freed only after the transfer and after
    // the handle has let go of it.
    curl_slist_free_all(rcpts);

    result.detail = error[0] ? error : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OK:
            result.outcome = Outcome::kSent;
            result.detail = "accepted";
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            result.outcome = Outcome::kUnreachable;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            // A connect time of 0 means no connection was completed. If connecting took 40 ms, the
            // value is 40000 microseconds, and a later stall counts as kRefused.
            result.outcome = connectTime == 0 ? Outcome::kUnreachable : Outcome::kRefused;
            break;
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
            result.outcome = Outcome::kLoginDenied;
            break;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_READ_ERROR:
            // Only an error recorded by ReadMessage is a local one; without it the same curl codes
            // fall through to kRefused.
            if (upload.error) {
                result.outcome = Outcome::kLocalError;
                result.local_error = upload.error;
                break;
            }
            [[fallthrough]];
        default:
            result.outcome = Outcome::kRefused;
            break;
    }
    return result;
}
