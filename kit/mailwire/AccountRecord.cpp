#include <kit/mailwire/AccountRecord.h>

#include <kit/support/Secret.h>

AccountRecord::AccountRecord(AccountRecord&& other) noexcept : record_(other.record_)
{
    other.Reset();
}

AccountRecord& AccountRecord::operator=(AccountRecord&& other) noexcept
{
    if (this != &other) {
        record_ = other.record_;
        other.Reset();
    }
    return *this;
}

AccountRecord& AccountRecord::operator=(const mail_pop_account& record)
{
    // The record has no padding (MailDefs.h pins its 400 bytes), so a
    // member-wise copy writes every byte of the old one.
    record_ = record;
    return *this;
}

void AccountRecord::Wipe(mail_pop_account& record)
{
    WipeBytes(&record, sizeof record);
}
