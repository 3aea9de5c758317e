#include "Keyring.h"

#include "Log.h"

#include <MailKit.h>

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
    bool TimedOut() const { return timed_out_; }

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

Result<SecretString> Keyring::Lookup(const std::string& user, const std::string& host, int timeout_s,
                                     const std::string& kind)
{
    // libsecret gives no error both for a missing item and for a locked
    // keyring whose unlock prompt could not be shown or was dismissed.
    const char* how = kind.empty() ? "(store it with: vexamund-account set NAME --keyring)"
                                   : "(sign in with: vexamund-account oauth NAME)";
    auto missing = [&] {
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR,
                                          Who(user, host, kind) +
                                              ": there is none, or the keyring is locked and was not unlocked " + how);
    };

    // Every item of the account; then the one of this kind. A password is
    // the item of kind "password", or one without a kind (stored by hand
    // with secret-tool, or before items had kinds), never another kind's.
    GList* items = nullptr;
    {
        Call call(timeout_s);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
        secret_password_search(Schema(), flags, call.cancellable(), &Call::Done, &call, "service", "vexamund", "user",
                               user.c_str(), "host", host.c_str(), nullptr);
        items = secret_password_search_finish(call.Wait(), call.error());
        call.Release();
        if (*call.error() != nullptr)
            return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, Who(user, host, kind) + ": " + call.Why());
    }
    SecretRetrievable* chosen = nullptr;
    int rank = 0; // 2: the kind asked for; 1: a password without a kind
    for (GList* at = items; at != nullptr; at = at->next) {
        auto* item = static_cast<SecretRetrievable*>(at->data);
        GHashTable* attributes = secret_retrievable_get_attributes(item);
        const auto* found = static_cast<const char*>(g_hash_table_lookup(attributes, "kind"));
        const std::string itemKind = found != nullptr ? found : "";
        g_hash_table_unref(attributes);
        const int itemRank =
            itemKind == (kind.empty() ? "password" : kind) ? 2 : (kind.empty() && itemKind.empty() ? 1 : 0);
        if (itemRank > rank) {
            rank = itemRank;
            chosen = item;
        }
    }
    if (chosen == nullptr) {
        g_list_free_full(items, g_object_unref);
        return missing();
    }

    Call call(timeout_s);
    secret_retrievable_retrieve_secret(chosen, call.cancellable(), &Call::Done, &call);
    SecretValue* value = secret_retrievable_retrieve_secret_finish(chosen, call.Wait(), call.error());
    call.Release();
    g_list_free_full(items, g_object_unref);
    if (value == nullptr) {
        if (call.TimedOut())
            return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, Who(user, host, kind) + ": " + call.Why());
        return missing(); // a locked item has no secret to give
    }
    const gchar* bytes = secret_value_get_text(value);
    SecretString text(bytes != nullptr ? bytes : "");
    secret_value_unref(value); // libsecret keeps its copy in memory it wipes
    if (text.empty())
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, Who(user, host, kind) + ": the stored secret is empty");
    return Result<SecretString>::Ok(std::move(text));
}

Result<bool> Keyring::Store(const std::string& user, const std::string& host, std::string_view secret, int timeout_s,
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
        return Result<bool>::Fail(B_MAIL_ACCESS_ERROR, Who(user, host, kind) + ": cannot store it: " + call.Why());
    return Result<bool>::Ok(true);
}
