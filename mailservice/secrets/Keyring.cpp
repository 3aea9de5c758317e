#include <mailservice/secrets/Keyring.h>

#include <mailservice/common/Log.h>

#include <kit/mailwire/MailDefs.h>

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
// and cancelled when the time is up.
class Call {
public:
    explicit Call(int timeout_s) : context_(g_main_context_new()), cancellable_(g_cancellable_new())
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
    }
    ~Call()
    {
        g_source_destroy(timeout_);
        g_source_unref(timeout_);
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        if (error_ != nullptr)
            g_error_free(error_);
    }

    GCancellable* cancellable() const { return cancellable_; }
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
    GAsyncResult* result_ = nullptr;
    GError* error_ = nullptr;
    bool done_ = false;
    bool timed_out_ = false;
};

std::string Who(const std::string& user, const std::string& host, const std::string& kind)
{
    return std::string(kind.empty() ? "keyring item" : "keyring item (" + kind + ")") + " for " + Log::Printable(user) +
           "@" + Log::Printable(host);
}

} // namespace

namespace {

// The secret of the item with exactly these attributes' values (others
// may have more), or null; *why says why not when the keyring failed.
gchar* LookupOne(const std::string& user, const std::string& host, const char* kind, int timeout_s, std::string* why)
{
    Call call(timeout_s);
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
                                     const std::string& kind)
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

    gchar* secret = LookupOne(user, host, kind.empty() ? "password" : kind.c_str(), timeout_s, &why);
    if (secret == nullptr && kind.empty() && why.empty()) {
        // A password stored without a kind (by hand, or by an older
        // version). A search by service, user and host may find the
        // refresh token as well: that is never taken for the password.
        secret = LookupOne(user, host, nullptr, timeout_s, &why);
        if (secret != nullptr) {
            std::string ignored;
            gchar* token = LookupOne(user, host, "oauth2", timeout_s, &ignored);
            const bool isToken = token != nullptr && std::strcmp(token, secret) == 0;
            if (token != nullptr)
                secret_password_free(token);
            if (isToken) {
                secret_password_free(secret);
                secret = nullptr;
            }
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
