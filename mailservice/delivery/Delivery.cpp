#include <mailservice/delivery/Delivery.h>

#include <unistd.h>

namespace {

const char kMaildirStep[] = "cannot write to the Maildir";
const char kRecordStep[] = "cannot update the delivery record";

} // namespace

Delivery::Delivery(MaildirWriter& maildir, UidlLedger& record, UidlLedger& digests, size_t writers)
    : maildir_(maildir), record_(record), digests_(digests), journal_(record.path()), writers_(writers)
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
    Abort();
    digest_ = std::make_unique<HeaderDigest>();
    if (writers_ > 0) {
        buffering_ = true; // a file only once it outgrows kPooledBytes, or by a writer
        return 0;
    }
    return maildir_.Begin();
}

int Delivery::Write(const char* data, size_t n)
{
    if (digest_)
        digest_->Feed(data, n);
    if (buffering_) {
        if (buffer_.size() + n <= kPooledBytes) {
            buffer_.append(data, n);
            buffered_bytes_ += n;
            return 0;
        }
        // Too large to hold: it streams to its file from here.
        buffering_ = false;
        int rc = maildir_.Begin();
        if (rc == 0)
            rc = maildir_.Write(buffer_.data(), buffer_.size());
        std::string().swap(buffer_);
        buffered_bytes_ = 0;
        if (rc != 0)
            return rc;
    }
    return maildir_.Write(data, n);
}

void Delivery::Abort()
{
    maildir_.Abort();
    digest_.reset();
    buffering_ = false;
    buffer_.clear();
    buffered_bytes_ = 0;
}

int Delivery::Prepare(Ref uidl, std::string* digest_key)
{
    digest_key->clear();
    int rc = 0;
    // The record is ready before the message enters new/: between the two,
    // a killed service would leave a delivery unrecorded.
    if (uidl != kNoUidl && ((rc = record_.PrepareAppend()) != 0 || (rc = journal_.Prepare()) != 0)) {
        failed_step_ = kRecordStep;
        return rc;
    }
    // Without a usable UIDL, the header digest stands in (best effort: a
    // digest that is not recorded only lets the message come twice).
    if (uidl == kNoUidl && digest_) {
        const std::string hex = digest_->Hex();
        for (size_t k = 1; !hex.empty() && digest_key->empty(); ++k) {
            std::string key = hex + "." + std::to_string(k);
            bool taken = digests_.Contains(key);
            for (const Pending& p : pending_)
                taken = taken || p.digest_key == key;
            if (!taken)
                *digest_key = key;
        }
        if (!digest_key->empty() && (digests_.PrepareAppend() != 0 || journal_.Prepare() != 0))
            digest_key->clear();
    }
    return 0;
}

int Delivery::Deliver(Token token, Ref uidl)
{
    if (job_failed_.load()) {
        // A writer failed: nothing more is delivered.
        Abort();
        return Collect();
    }
    std::string digest_key;
    int rc = Prepare(uidl, &digest_key);
    if (rc != 0) {
        Abort();
        return rc;
    }
    digest_.reset();
    if (buffering_) {
        Job& job = jobs_.emplace_back();
        job.text = std::move(buffer_);
        buffer_ = std::string();
        buffering_ = false;
        buffered_bytes_ = 0;
        if (uidl != kNoUidl)
            job.record_line = UidlLedger::Line(record_.Uidl(uidl));
        if (!digest_key.empty())
            job.digest_line = UidlLedger::Line(digest_key);
        pending_.push_back({token, uidl, std::move(digest_key), &job, job.text.size()});
        if (!pool_)
            pool_ = std::make_unique<WriterPool>(writers_, kQueued);
        pool_->Submit([this, j = &job] { RunJob(j); });
        return 0;
    }
    // On this thread: no writer may use the records meanwhile.
    if (pool_)
        pool_->Drain();
    bool announced = true;
    rc = maildir_.Commit([&](const std::string& name) {
        const int r = Announce(uidl != kNoUidl ? record_.Uidl(uidl) : std::string_view(), digest_key,
                               maildir_.message_bytes(), name);
        announced = r == 0;
        return r;
    });
    if (rc != 0) {
        failed_step_ = announced ? kMaildirStep : kRecordStep;
        return rc; // the writer dropped it from tmp/; nothing in new/
    }
    if (!digest_key.empty() && digests_.Append(digest_key) == 0)
        digest_key_[token] = digest_key;
    if (uidl != kNoUidl && (rc = record_.Append(uidl)) != 0) {
        // Unrecorded, the message would be delivered again by the next
        // session. No DELE has gone out for it: take it back out of new/.
        Retract();
        failed_step_ = kRecordStep;
        return rc;
    }
    maildir_.Settle();
    pending_.push_back({token, uidl, std::string(), nullptr, maildir_.message_bytes()});
    delivered_ += 1;
    delivered_bytes_ += maildir_.message_bytes();
    return 0;
}

int Delivery::Announce(std::string_view uidl, std::string_view digest_key, uint64_t size, const std::string& name) const
{
    if (!uidl.empty())
        return journal_.Write(DeliveryJournal::Line(DeliveryJournal::Kind::kUidl, uidl, size, name));
    if (!digest_key.empty())
        journal_.Write(DeliveryJournal::Line(DeliveryJournal::Kind::kDigest, digest_key, size, name));
    return 0;
}

// On a writer's thread: steps 2 to 4, touching only the job, the Maildir's
// thread-safe calls, the journal's Write and the records' WriteLine.
void Delivery::RunJob(Job* job)
{
    auto key = [](const std::string& line) {
        return line.empty() ? std::string_view() : std::string_view(line).substr(0, line.size() - 1);
    };
    MaildirWriter::Linked linked;
    bool announced = true;
    int rc = maildir_.WriteWhole(job->text.data(), job->text.size(), &linked, [&](const std::string& name) {
        const int r = Announce(key(job->record_line), key(job->digest_line), job->text.size(), name);
        announced = r == 0;
        return r;
    });
    std::string().swap(job->text);
    if (rc != 0) {
        job->rc = rc;
        job->step = announced ? kMaildirStep : kRecordStep;
        job_failed_ = true;
        return;
    }
    if (!job->digest_line.empty())
        job->digest_written = digests_.WriteLine(job->digest_line) == 0;
    if (!job->record_line.empty() && (rc = record_.WriteLine(job->record_line)) != 0) {
        ::unlink(linked.path.c_str());
        MaildirWriter::Settle(linked);
        maildir_.SyncNew();
        job->rc = rc;
        job->step = kRecordStep;
        job_failed_ = true;
        return;
    }
    MaildirWriter::Settle(linked);
}

int Delivery::Collect()
{
    if (!pool_)
        return 0;
    pool_->Drain();
    job_failed_ = false;
    int first = 0;
    std::vector<Pending> kept;
    kept.reserve(pending_.size());
    for (Pending& p : pending_) {
        Job* job = p.job;
        if (job == nullptr) {
            kept.push_back(std::move(p));
            continue;
        }
        if (!job->digest_line.empty() && !job->digest_written)
            digests_.WriteFailed();
        if (job->rc != 0) {
            if (first == 0) {
                first = job->rc;
                failed_step_ = job->step;
            }
            if (job->step == kRecordStep)
                record_.WriteFailed();
            continue;
        }
        if (p.uidl != kNoUidl)
            record_.Written(p.uidl);
        if (job->digest_written && digests_.Written(p.digest_key) == 0)
            digest_key_[p.token] = p.digest_key;
        p.job = nullptr;
        delivered_ += 1;
        delivered_bytes_ += p.bytes;
        kept.push_back(std::move(p));
    }
    pending_ = std::move(kept);
    jobs_.clear();
    return first;
}

void Delivery::Retract()
{
    ::unlink(maildir_.last_path().c_str());
    maildir_.Settle();
    maildir_.SyncNew();
}

int Delivery::MakeDurable(std::vector<Token>* deletable)
{
    int rc = Collect();
    if (rc != 0)
        return rc;
    if (pending_.empty())
        return 0;
    rc = maildir_.SyncNew();
    if (rc != 0) {
        failed_step_ = kMaildirStep;
        return rc;
    }
    bool any_recorded = false;
    for (const Pending& p : pending_)
        any_recorded = any_recorded || p.uidl != kNoUidl;
    if (any_recorded && (rc = record_.Sync()) != 0) {
        failed_step_ = kRecordStep;
        return rc;
    }
    digests_.Sync(); // a lost digest can only make a message come twice
    // Every line of the journal is now covered by a durable record line or
    // names a message that is not in new/. Left unemptied, its lines would
    // only record again messages that are in the Maildir.
    journal_.Clear();
    for (const Pending& p : pending_)
        deletable->push_back(p.token);
    pending_.clear();
    return 0;
}

void Delivery::Deleted(Token token, Ref uidl)
{
    deleted_count_++;
    if (uidl != kNoUidl)
        deleted_uidls_.push_back(uidl);
    // A digest key is made when the message is delivered or matched, so
    // before its DELE; tokens are message indexes (below a million).
    if (digest_key_.count(token) != 0)
        deleted_digests_.push_back(static_cast<uint32_t>(token));
}

void Delivery::Committed()
{
    bool removed = false;
    for (Ref uidl : deleted_uidls_) {
        record_.Remove(uidl);
        removed = true;
    }
    for (uint32_t token : deleted_digests_) {
        auto it = digest_key_.find(token);
        if (it != digest_key_.end()) {
            digests_.Remove(it->second);
            digests_dirty_ = true;
            digest_key_.erase(it);
        }
    }
    deleted_uidls_.clear();
    deleted_digests_.clear();
    deleted_count_ = 0;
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
    Collect();
    if (!pending_.empty()) {
        // Each step on its own: no DELE goes out for these any more, so a
        // failure here only lets a message come twice.
        maildir_.SyncNew();
        record_.Sync();
        digests_.Sync();
        pending_.clear();
    }
    // Every writer is done and each message in new/ has its record line
    // written: nothing is left for the journal to tell.
    journal_.Remove();
}
