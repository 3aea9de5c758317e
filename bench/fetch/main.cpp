// vx-bench-fetch: installs one account in vexamund-maild and checks it once,
// through the five mail calls.
//
//   vx-bench-fetch --user NAME --host HOST < password
//
// The password is read from standard input (first line) so it never shows in
// a process listing. The service is found as the five calls find it
// ($VEXAMUND_MAIL_SOCKET, ...). Prints "delivered N" and exits 0 when
// check_for_mail returned 0; otherwise prints the status in hex and exits 1.
// Exit 2 for a bad command line.
#include <kit/mail/MailKit.h>
#include <kit/mailwire/AccountRecord.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

bool CopyField(char* field, size_t width, const std::string& value)
{
    if (value.size() >= width)
        return false;
    std::memcpy(field, value.c_str(), value.size() + 1);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string user, host;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--user")
            user = argv[i + 1];
        else if (flag == "--host")
            host = argv[i + 1];
        else {
            std::fprintf(stderr, "vx-bench-fetch: unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }
    if (user.empty() || host.empty() || argc % 2 == 0) {
        std::fputs("usage: vx-bench-fetch --user NAME --host HOST < password\n", stderr);
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);

    AccountRecord account;
    bool fits = CopyField(account->pop_name, sizeof account->pop_name, user) &&
                CopyField(account->pop_host, sizeof account->pop_host, host) &&
                CopyField(account->pop_password, sizeof account->pop_password, password) &&
                CopyField(account->real_name, sizeof account->real_name, "Bench " + user) &&
                CopyField(account->reply_to, sizeof account->reply_to, user + "@bench.invalid");
    std::fill(password.begin(), password.end(), '\0');
    if (!fits) {
        std::fputs("vx-bench-fetch: a field is too long for the account record\n", stderr);
        return 2;
    }
    account->interval = 900;

    int32_t status = set_pop_account(account.get(), 0, true);
    account.Reset();
    if (status != 0) {
        std::fprintf(stderr, "vx-bench-fetch: set_pop_account: 0x%08x\n", static_cast<unsigned>(status));
        return 1;
    }
    int32_t count = 0;
    status = check_for_mail(&count);
    if (status != 0) {
        std::fprintf(stderr, "vx-bench-fetch: check_for_mail: 0x%08x\n", static_cast<unsigned>(status));
        return 1;
    }
    std::printf("delivered %d\n", count);
    return 0;
}
