#include "Delivery.h"

#include <unistd.h>

Delivery::Delivery(MaildirWriter& maildir, UidlLedger& record, UidlLedger& digests)
    : maildir_(maildir), record_(record), digests_(digests)
{
}

Delivery::~Delivery()
{
    Close();
}

void Delivery::RetainListed()
{
    if (record_.RetainListed())
        pruned_ = true;
}

bool Delivery::LoadRecordedDigests()
{
    earlier_.clear();
    digests_.ForEachRecorded([this](std::string_view key) {
        earlier_[std::string(key.substr(0, key.find('.')))].push_back(std::string(key));
    });
    return !earlier_.empty();
}

bool Delivery::MatchRecorded(Token token, const std::string& hex)
{
    auto it = hex.empty() ? earlier_.end() : earlier_.find(hex);
    if (it == earlier_.end() || it->second.empty())
        return false;
    digest_key_[token] = it->second.back();
    it->second.pop_back();
    return true;
}

void Delivery::DropUnmatchedDigests()
{
    for (auto& [hex, keys] : earlier_) {
        for (const std::string& key : keys) {
            digests_.Remove(key);
            digests_dirty_ = true;
        }
        keys.clear();
    }
}

int Delivery::Begin()
{
    digest_ = std::make_unique<HeaderDigest>();
    return maildir_.Begin();
}

int Delivery::Write(const char* data, size_t n)
{
    int rc = maildir_.Write(data, n);
    if (rc == 0 && digest_)
        digest_->Feed(data, n);
    return rc;
}

void Delivery::Abort()
{
    maildir_.Abort();
    digest_.reset();
}

int Delivery::Deliver(Token token, Ref uidl)
{
    const bool keyed = uidl != kNoUidl;
    int rc = 0;
    // The record is ready before the message enters new/: between the two,
    // a killed service would leave a delivery unrecorded.
    if (keyed && (rc = record_.PrepareAppend()) != 0) {
        Abort();
        failed_step_ = "cannot update the delivery record";
        return rc;
    }
    // Without a usable UIDL, the header digest stands in (best effort: a
    // digest that is not recorded only lets the message come twice).
    std::string digest_key;
    if (!keyed && digest_) {
        const std::string hex = digest_->Hex();
        for (size_t k = 1; !hex.empty() && digest_key.empty(); ++k) {
            std::string key = hex + "." + std::to_string(k);
            if (!digests_.Contains(key))
                digest_key = key;
        }
        if (!digest_key.empty() && digests_.PrepareAppend() != 0)
            digest_key.clear();
    }
    digest_.reset();
    rc = maildir_.Commit();
    if (rc != 0) {
        failed_step_ = "cannot write to the Maildir";
        return rc;   // the writer dropped it from tmp/; nothing in new/
    }
    if (!digest_key.empty() && digests_.Append(digest_key) == 0)
        digest_key_[token] = digest_key;
    if (keyed && (rc = record_.Append(uidl)) != 0) {
        // Unrecorded, the message would be delivered again by the next
        // session. No DELE has gone out for it: take it back out of new/.
        Retract();
        failed_step_ = "cannot update the delivery record";
        return rc;
    }
    maildir_.Settle();
    pending_.push_back({token, keyed});
    return 0;
}

void Delivery::Retract()
{
    ::unlink(maildir_.last_path().c_str());
    maildir_.Settle();
    maildir_.SyncNew();
}

int Delivery::MakeDurable(std::vector<Token>* deletable)
{
    if (pending_.empty())
        return 0;
    int rc = maildir_.SyncNew();
    if (rc != 0) {
        failed_step_ = "cannot write to the Maildir";
        return rc;
    }
    bool any_recorded = false;
    for (const Pending& p : pending_)
        any_recorded = any_recorded || p.recorded;
    if (any_recorded && (rc = record_.Sync()) != 0) {
        failed_step_ = "cannot update the delivery record";
        return rc;
    }
    digests_.Sync();   // a lost digest can only make a message come twice
    for (const Pending& p : pending_)
        deletable->push_back(p.token);
    pending_.clear();
    return 0;
}

void Delivery::Deleted(Token token, Ref uidl)
{
    deleted_.emplace_back(token, uidl);
}

void Delivery::Committed()
{
    bool removed = false;
    for (const auto& [token, uidl] : deleted_) {
        if (uidl != kNoUidl) {
            record_.Remove(uidl);
            removed = true;
        }
        auto it = digest_key_.find(token);
        if (it != digest_key_.end()) {
            digests_.Remove(it->second);
            digests_dirty_ = true;
            digest_key_.erase(it);
        }
    }
    deleted_.clear();
    if (removed || pruned_)
        record_.Save();
    if (digests_dirty_)
        digests_.Save();
    pruned_ = false;
    digests_dirty_ = false;
}

void Delivery::Close()
{
    Abort();
    if (pending_.empty())
        return;
    // Each step on its own: no DELE goes out for these any more, so a
    // failure here only lets a message come twice.
    maildir_.SyncNew();
    record_.Sync();
    digests_.Sync();
    pending_.clear();
}
