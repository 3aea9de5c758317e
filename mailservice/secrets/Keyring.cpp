#include <mailservice/secrets/Keyring.h>

#include <mailservice/common/Log.h>

#include <kit/mailwire/MailDefs.h>

#include <glib-unix.h>
#include <libsecret/secret.h>

#include <cstring>

namespace {

const SecretSchema* Schema()
{
    // Matched by the attributes alone, so that items stored by other tools
    // (secret-tool) are found as well.
    static const SecretSchema schema = {"org.vexamund.Account",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"host", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// One asynchronous libsecret call, driven on a main context of this thread
// and cancelled when the time is up or the stop request comes (stop may be
// null). Wait() returns once libsecret has called back, which a cancelled
// call does at once, so nothing of the call outlives the object.
class Call {
public:
    explicit Call(int timeout_s, const StopSignal* stop = nullptr)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new())
    {
        g_main_context_push_thread_default(context_);
        timeout_ = g_timeout_source_new_seconds(static_cast<guint>(timeout_s));
        g_source_set_callback(
            timeout_,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Call*>(data);
                self->timed_out_ = true;
                g_cancellable_cancel(self->cancellable_);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timeout_, context_);
        if (stop != nullptr) {
            stop_ = stop;
            // Its descriptor stays readable once raised; without one, the
            // flag is looked at every few milliseconds.
            if (stop->fd() >= 0) {
                stop_source_ = g_unix_fd_source_new(stop->fd(), G_IO_IN);
                GUnixFDSourceFunc readable = [](gint, GIOCondition, gpointer data) -> gboolean {
                    return static_cast<Call*>(data)->LookAtStop();
                };
                g_source_set_callback(stop_source_, G_SOURCE_FUNC(readable), this, nullptr);
            } else {
                stop_source_ = g_timeout_source_new(10);
                g_source_set_callback(
                    stop_source_, [](gpointer data) -> gboolean { return static_cast<Call*>(data)->LookAtStop(); },
                    this, nullptr);
            }
            g_source_attach(stop_source_, context_);
        }
    }
    ~Call()
    {
        if (stop_source_ != nullptr) {
            g_source_destroy(stop_source_);
            g_source_unref(stop_source_);
        }
        g_source_destroy(timeout_);
        g_source_unref(timeout_);
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        if (error_ != nullptr)
            g_error_free(error_);
    }

    GCancellable* cancellable() const { return cancellable_; }
    // The stop source's callback: once the request is there, the call is
    // cancelled (libsecret then calls back at once) and the source goes.
    gboolean LookAtStop()
    {
        if (!stop_->raised())
            return G_SOURCE_CONTINUE;
        stopped_ = true;
        g_cancellable_cancel(cancellable_);
        return G_SOURCE_REMOVE;
    }
    static void Done(GObject*, GAsyncResult* result, gpointer data)
    {
        auto* self = static_cast<Call*>(data);
        self->result_ = G_ASYNC_RESULT(g_object_ref(result));
        self->done_ = true;
    }
    // Runs the context until Done; returns the result (owned by the call).
    GAsyncResult* Wait()
    {
        while (!done_)
            g_main_context_iteration(context_, TRUE);
        return result_;
    }
    GError** error() { return &error_; }

    // The failure text for a finished call.
    std::string Why() const
    {
        if (stopped_)
            return StopSignal::kStopped;
        if (timed_out_)
            return "no answer from the keyring (is it locked, with nobody to unlock it?)";
        return error_ != nullptr ? error_->message : "unknown error";
    }
    void Release()
    {
        if (result_ != nullptr)
            g_object_unref(result_);
        result_ = nullptr;
    }

private:
    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timeout_ = nullptr;
    const StopSignal* stop_ = nullptr;
    GSource* stop_source_ = nullptr;
    GAsyncResult* result_ = nullptr;
    GError* error_ = nullptr;
    bool done_ = false;
    bool timed_out_ = false;
    bool stopped_ = false;
};

std::string Who(const std::string& user, const std::string& host, const std::string& kind)
{
    return std::string(kind.empty() ? "keyring item" : "keyring item (" + kind + ")") + " for " + Log::Printable(user) +
           "@" + Log::Printable(host);
}

} // namespace

namespace {

// The secret of the item with exactly these attributes' values (others
// may have more), or null; *why says why not when the keyring failed or
// the stop request came (then the keyring is not asked at all).
gchar* LookupOne(const std::string& user, const std::string& host, const char* kind, int timeout_s,
                 const StopSignal* stop, std::string* why)
{
    if (stop != nullptr && stop->raised()) {
        *why = StopSignal::kStopped;
        return nullptr;
    }
    Call call(timeout_s, stop);
    if (kind == nullptr)
        secret_password_lookup(Schema(), call.cancellable(), &Call::Done, &call, "service", "vexamund", "user",
                               user.c_str(), "host", host.c_str(), nullptr);
    else
        secret_password_lookup(Schema(), call.cancellable(), &Call::Done, &call, "service", "vexamund", "user",
                               user.c_str(), "host", host.c_str(), "kind", kind, nullptr);
    gchar* secret = secret_password_lookup_finish(call.Wait(), call.error());
    call.Release();
    if (secret == nullptr && *call.error() != nullptr)
        *why = call.Why();
    return secret;
}

} // namespace

Result<SecretString> Keyring::Lookup(const std::string& user, const std::string& host, int timeout_s,
                                     const std::string& kind, const StopSignal* stop)
{
    std::string why;
    auto failed = [&] {
        // libsecret gives no error both for a missing item and for a locked
        // keyring whose unlock prompt could not be shown or was dismissed.
        const char* how = kind.empty() ? "(store it with: vexamund-account set NAME --keyring)"
                                       : "(sign in with: vexamund-account oauth NAME)";
        if (why.empty())
            why = std::string("there is none, or the keyring is locked and was not unlocked ") + how;
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, Who(user, host, kind) + ": " + why);
    };

    gchar* secret = LookupOne(user, host, kind.empty() ? "password" : kind.c_str(), timeout_s, stop, &why);
    if (secret == nullptr && kind.empty() && why.empty()) {
        // A password stored without a kind (by hand, or by an older
        // version). A search by service, user and host may find the
        // refresh token as well: that is never taken for the password.
        secret = LookupOne(user, host, nullptr, timeout_s, stop, &why);
        if (secret != nullptr) {
            std::string tokenWhy;
            gchar* token = LookupOne(user, host, "oauth2", timeout_s, stop, &tokenWhy);
            const bool isToken = token != nullptr && std::strcmp(token, secret) == 0;
            if (token != nullptr)
                secret_password_free(token);
            // A keyring that fails this one lookup still gave the password;
            // a stop request leaves it unproven, so it is not taken.
            const bool stopped = token == nullptr && tokenWhy == StopSignal::kStopped;
            if (isToken || stopped) {
                secret_password_free(secret);
                secret = nullptr;
            }
            if (stopped)
                why = tokenWhy;
        }
    }
    if (secret == nullptr)
        return failed();
    SecretString text(secret);
    secret_password_free(secret); // wipes libsecret's copy
    if (text.empty())
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, Who(user, host, kind) + ": the stored secret is empty");
    return Result<SecretString>::Ok(std::move(text));
}

Result<void> Keyring::Store(const std::string& user, const std::string& host, std::string_view secret, int timeout_s,
                            const std::string& kind)
{
    Call call(timeout_s);
    std::string label = (kind.empty() ? "Vexamund: " : "Vexamund OAuth2: ") + user + "@" + host;
    // Each kind replaces only its own item (the keyring replaces any item
    // that has all the attributes given).
    const std::string itemKind = kind.empty() ? "password" : kind;
    // libsecret wants a terminated text: a copy that wipes itself.
    SecretString text(secret);
    secret_password_store(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), call.cancellable(),
                          &Call::Done, &call, "service", "vexamund", "user", user.c_str(), "host", host.c_str(), "kind",
                          itemKind.c_str(), nullptr);
    gboolean stored = secret_password_store_finish(call.Wait(), call.error());
    call.Release();
    if (!stored)
        return Result<void>::Fail(B_MAIL_ACCESS_ERROR, Who(user, host, kind) + ": cannot store it: " + call.Why());
    return Result<void>::Ok();
}
