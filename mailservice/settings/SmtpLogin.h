// SmtpLogin: whose credentials the SMTP upload logs in with. The settings
// file's smtp_login key is read into it (and checked) in one place, the
// settings parser; everything after that works with the enum.
#pragma once

enum class SmtpLogin {
    kAccount,  // "account": the Default account's user name and password
    kNone,     // "none": no AUTH at all
    kSettings, // "settings": smtp_user and smtp_password of the settings
};
