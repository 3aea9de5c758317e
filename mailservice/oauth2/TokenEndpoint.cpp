/*
 * Builds a percent-encoded form and sends it in one blocking POST through a libcurl handle made
 * for that call. libcurl drives the exchange through three callbacks: Collect gathers the body in
 * a Sink, CountHeader adds up header bytes and Progress decides whether to go on, the last two
 * sharing one Watch on Post's stack. A callback that gives up leaves a flag behind, and Post turns
 * the flags into the failure text once the transfer is over. An HTTP error status still counts as
 * an answer, so callers must look at http_status.
 */
#include <mailservice/oauth2/TokenEndpoint.h>

#include <mailservice/common/Log.h>
#include <mailservice/settings/OAuth2Settings.h>

#include <kit/mailwire/MailDefs.h>

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace {

constexpr const char* kSystemCaDir = "/etc/ssl/certs";

void GlobalInit()
{
    // Sets libcurl up before the first handle exists, and once only, even when several threads
    // post at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string body;
    bool too_large = false;
};

// Returning anything but n makes libcurl end the transfer with a write error. The size is checked
// before appending, so body stays within kMaxAnswer: with 65000 bytes held, a chunk of 600 is
// refused, as 65600 is above 65536.
size_t Collect(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->body.size() + n > TokenEndpoint::kMaxAnswer) {
        sink->too_large = true;
        return 0; // ends the transfer
    }
    if (sink->body.capacity() < TokenEndpoint::kMaxAnswer)
        sink->body.reserve(TokenEndpoint::kMaxAnswer); // one buffer, so no partial copy is freed unwiped
    sink->body.append(data, n);
    return n;
}

// What the progress callback watches: the stop request, and the time since
// the server last sent a byte. libcurl calls it at least once a second,
// also while nothing moves.
struct Watch {
    const StopSignal* stop = nullptr;
    std::chrono::seconds silence_limit {0};
    bool asked = false;      // the form has started to go out: the connection is up
    size_t header_bytes = 0; // of the answer's header lines so far
    curl_off_t received = 0; // header and body bytes at the last look
    std::chrono::steady_clock::time_point last_news;
    // Both end the transfer with the same libcurl code; these flags let Post tell them apart.
    bool stopped = false;
    bool silent = false;
};

// A nonzero return aborts the transfer. The stop request is looked at first, so it also works
// while the connection is still being made.
int Progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* watch = static_cast<Watch*>(user);
    if (watch->stop != nullptr && watch->stop->raised()) {
        watch->stopped = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!watch->asked) {
        // Until then connect_timeout is the limit (it includes the TLS handshake).
        if (ulnow == 0)
            return 0;
        // The silence clock starts with the first bytes sent. Without this, last_news would still
        // be the clock's epoch and the first look could already exceed the limit.
        watch->asked = true;
        watch->last_news = now;
    }
    // dlnow counts the body only, so the header bytes are added. With a limit of 60 s and the last
    // news at second 10, the first call from second 70 on aborts.
    const curl_off_t received = dlnow + static_cast<curl_off_t>(watch->header_bytes);
    if (received != watch->received) {
        watch->received = received;
        watch->last_news = now;
    } else if (now - watch->last_news >= watch->silence_limit) {
        watch->silent = true;
        return 1;
    }
    return 0;
}

// The answer's header lines count as news from the server; their text is
// not kept.
size_t CountHeader(char*, size_t size, size_t count, void* user)
{
    // As in Collect, any other return value would end the transfer.
    static_cast<Watch*>(user)->header_bytes += size * count;
    return size * count;
}

// The host part of an allowed address, for error texts.
std::string HostOf(const std::string& url)
{
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    return Log::Printable(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

} // namespace

SecretString TokenEndpoint::Form(const std::vector<std::pair<std::string_view, std::string_view>>& pairs)
{
    // Escaped by hand (RFC 3986 unreserved characters kept): curl_easy_escape
    // would leave copies of the secrets in memory we cannot wipe.
    static const char hex[] = "0123456789ABCDEF";
    // The upper bound: three characters for each value byte, plus '=' and '&'. For code and "a b"
    // that is 4 + 2 + 9 = 15, of which "code=a%20b" uses 10. Reserved up front, text never moves
    // and leaves no partial copy of a secret in freed memory.
    size_t size = 0;
    for (const auto& [name, value] : pairs)
        size += name.size() + 2 + 3 * value.size();
    std::string text;
    text.reserve(size);
    for (const auto& [name, value] : pairs) {
        if (!text.empty())
            text += '&';
        text.append(name);
        text += '=';
        for (unsigned char c : value) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~') {
                text += static_cast<char>(c);
            } else {
                text += '%';
                // c is unsigned, so both indexes stay within 0 to 15 for bytes from 0x80 up too; a
                // space (0x20) becomes "%20".
                text += hex[c >> 4];
                text += hex[c & 15];
            }
        }
    }
    SecretString form;
    form.Assign(text);
    return form;
}

Result<TokenEndpoint::Answer> TokenEndpoint::Post(const std::string& url, const SecretString& form,
                                                  const Options& options)
{
    if (Result<void> allowed = OAuth2Settings::AllowedUrl(url); !allowed.ok())
        return Result<Answer>::Fail(B_MAIL_ACCESS_ERROR,
                                    "token endpoint " + Log::Printable(url) + ": " + allowed.message());
    // Only these two spellings allow plain HTTP; with any other, libcurl is held to https.
    const bool plain = url.compare(0, 5, "http:") == 0 || url.compare(0, 5, "HTTP:") == 0;
    const std::string host = HostOf(url);

    GlobalInit();
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return Result<Answer>::Fail(B_MAIL_ACCESS_ERROR, "token endpoint " + host + ": cannot start libcurl");
    char error[CURL_ERROR_SIZE] = {0};
    Sink sink;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
    // A redirect would take the form and its secrets to an address AllowedUrl has not checked; a
    // 3xx comes back as the answer's status instead.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl also takes proxies from the environment; a plain loopback POST would hand the form
    // to such a proxy in clear text.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
    // Keeps libcurl from using signals for its time limits, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 also demands that the certificate names this host; the peer check alone would accept a
    // trusted certificate issued for another one.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options.ca_file.empty()) {
        // Our bundle in addition to the system's hashed certificate folder.
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, kSystemCaDir);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout_s));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.connect_timeout_s + options.io_timeout_s));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "vexamund");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so form must stay unchanged until curl_easy_perform returns.
    // The size is given separately, so libcurl need not measure the text.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.View().size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // Progress is off by default in libcurl; without this line neither the stop request nor the
    // silence limit would take effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    Watch watch;
    watch.stop = options.stop;
    watch.silence_limit = std::chrono::seconds(options.io_timeout_s);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CountHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &watch);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The status has to be read before the handle goes, and the header list may be freed only once
    // the handle no longer uses it.
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    Answer answer;
    answer.http_status = status;
    answer.body.Assign(sink.body);
    if (code == CURLE_OK)
        return Result<Answer>::Ok(std::move(answer));

    std::string what;
    // The flags come before libcurl's code, which for these three cases only says that a callback
    // ended the transfer.
    if (sink.too_large)
        what = "its answer is larger than " + std::to_string(kMaxAnswer / 1024) + " KiB";
    else if (watch.stopped)
        what = "stopped before it answered";
    else if (watch.silent)
        what = "no progress for " + std::to_string(options.io_timeout_s) + " s (io_timeout)";
    else if (code == CURLE_OPERATION_TIMEDOUT)
        what = "no whole answer in time (connect_timeout " + std::to_string(options.connect_timeout_s) +
               " s + io_timeout " + std::to_string(options.io_timeout_s) + " s)";
    else if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE)
        what = "certificate not trusted (" + Log::Printable(error[0] ? error : curl_easy_strerror(code)) +
               "): add its CA with ca_file";
    else
        what = Log::Printable(error[0] ? error : curl_easy_strerror(code));
    return Result<Answer>::Fail(B_MAIL_ACCESS_ERROR, "token endpoint " + host + ": " + what);
}
