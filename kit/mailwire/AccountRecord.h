// AccountRecord: the one owner of a mail_pop_account, the service's 400-byte
// account record, which holds a password.
//
// The record's bytes are overwritten with zeros, in a way the compiler keeps,
// when the holder goes, on Reset(), and when it is moved from, so a password
// does not linger in a freed heap block, a stack frame or a vector's old
// buffer. A holder cannot be copied: a second copy of a password is made on
// purpose, from the record (`AccountRecord copy(*record)`), and that copy has
// an owner too. get() gives the record's address to the five mail calls:
//
//     AccountRecord record;
//     int32_t status = get_pop_account(record.get(), 0);
//
// The holder is the record and nothing else (the same 400 bytes at the same
// address), so a frame or a file can be encoded from it directly. Not
// thread-safe: one owner, one thread at a time.
#pragma once

#include <kit/mailwire/MailDefs.h>

#include <type_traits>

class AccountRecord {
public:
    // A record of zeros: every text empty, every setting 0.
    AccountRecord() = default;
    // A copy of `record`, which stays its owner's.
    explicit AccountRecord(const mail_pop_account& record) : record_(record) { }
    ~AccountRecord() { Reset(); }

    AccountRecord(const AccountRecord&) = delete;
    AccountRecord& operator=(const AccountRecord&) = delete;
    // A move copies the 400 bytes and wipes the source, which is then a
    // record of zeros.
    AccountRecord(AccountRecord&& other) noexcept;
    AccountRecord& operator=(AccountRecord&& other) noexcept;

    // Replaces the record with a copy of `record` (every one of the 400
    // bytes is overwritten, so nothing of the old record stays).
    AccountRecord& operator=(const mail_pop_account& record);

    // Wipes the record: every byte zero.
    void Reset() { Wipe(record_); }

    mail_pop_account* get() { return &record_; }
    const mail_pop_account* get() const { return &record_; }
    mail_pop_account& operator*() { return record_; }
    const mail_pop_account& operator*() const { return record_; }
    mail_pop_account* operator->() { return &record_; }
    const mail_pop_account* operator->() const { return &record_; }

    // Wipes a record that is owned elsewhere: for a class that is itself a
    // mail_pop_account (the utility's Account) and wipes it when it goes.
    static void Wipe(mail_pop_account& record);

private:
    mail_pop_account record_ {};
};

static_assert(sizeof(AccountRecord) == sizeof(mail_pop_account), "AccountRecord is the record and nothing else");
static_assert(std::is_standard_layout_v<AccountRecord>);
static_assert(std::is_nothrow_move_constructible_v<AccountRecord>, "a vector of records moves them as it grows");
