/*
 * Builds an account record from three texts, copying each into its fixed-width field.
 */
#include <tests/support/PopAccount.h>

#include <cstring>

namespace {

template<size_t N> void Fill(char (&field)[N], const std::string& text)
{
    std::strncpy(field, text.c_str(), N - 1);
}

} // namespace

mail_pop_account PopAccount(const std::string& user, const std::string& password, const std::string& host)
{
    // Zeroed first, because Fill never writes a field's last byte.
    mail_pop_account account {};
    Fill(account.pop_name, user);
    Fill(account.pop_password, password);
    Fill(account.pop_host, host);
    return account;
}
