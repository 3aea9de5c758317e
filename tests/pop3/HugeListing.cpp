/*
 * Builds both sides of one mailbox: the server's scripted replies and the client's record of
 * deliveries. Both count messages from 1 and take their ids from UidlOf, so for equal counts the
 * record names exactly what the UIDL reply lists.
 */
#include <tests/pop3/HugeListing.h>

#include <mailservice/delivery/UidlLedger.h>

#include <cstdio>

std::string HugeListing::UidlOf(size_t n)
{
    char buf[40];
    // The second half is n itself, which keeps ids distinct whatever the first half is; n = 1
    // gives "9e3779b100000001".
    std::snprintf(buf, sizeof buf, "%08zx%08zx", n * 2654435761u % 0xffffffffu, n);
    return buf;
}

std::map<std::string, std::string> HugeListing::Answers(size_t count)
{
    std::string list = "+OK\r\n", uidl = "+OK\r\n";
    for (size_t n = 1; n <= count; ++n) {
        const std::string number = std::to_string(n);
        list += number + " 1000\r\n";
        uidl += number + " " + UidlOf(n) + "\r\n";
    }
    list += ".\r\n";
    uidl += ".\r\n";
    return {{"CAPA", "+OK\r\nUIDL\r\nPIPELINING\r\nUSER\r\n.\r\n"},
            {"USER", "+OK\r\n"},
            {"PASS", "+OK\r\n"},
            {"LIST", std::move(list)},
            {"UIDL", std::move(uidl)},
            {"RETR", "-ERR not here\r\n"},
            {"DELE", "+OK\r\n"},
            {"QUIT", "+OK bye\r\n"}};
}

int HugeListing::WriteRecord(const std::string& state_dir, const std::string& account_key, size_t count)
{
    // The ledger itself writes it, in its own format.
    UidlLedger record(state_dir, account_key);
    int rc = record.Open();
    // The first failure ends the loop, and its code is returned without saving.
    for (size_t n = 1; rc == 0 && n <= count; ++n)
        rc = record.Written(UidlOf(n));
    return rc != 0 ? rc : record.Save();
}
