// MailDefs: what the mail kit's five calls and the service have in common
// besides the frames: the service's status codes and its account record.
// MailKit.h, the calls' own header, includes it.
#pragma once

#include <cstddef>
#include <cstdint>

// Service status codes.
constexpr int32_t B_MAIL_NO_DAEMON = static_cast<int32_t>(0x80008000);      // service not reachable
constexpr int32_t B_MAIL_UNKNOWN_USER = static_cast<int32_t>(0x80008001);   // USER refused
constexpr int32_t B_MAIL_WRONG_PASSWORD = static_cast<int32_t>(0x80008002); // PASS/AUTH refused
constexpr int32_t B_MAIL_UNKNOWN_HOST = static_cast<int32_t>(0x80008003);   // no such host, or nobody listening
constexpr int32_t B_MAIL_ACCESS_ERROR = static_cast<int32_t>(0x80008004);   // TLS, protocol or any other server error

// The service's 400-byte account record. Every text field is NUL-terminated
// within its width. The password field is a secret: never log or show it,
// and keep the record in an AccountRecord (AccountRecord.h), which wipes it.
struct mail_pop_account {
    char pop_name[32];     // POP login name
    char pop_password[32]; // POP password (secret)
    char pop_host[64];     // server: name, name:port, [v6]:port, pop3s://..., pop3://...
    char real_name[128];   // the user's full name
    char reply_to[128];    // reply-to address for sent mail
    int32_t days;          // four service settings, kept and returned as given;
    int32_t interval;      // they do not change what a check does
    int32_t port;
    int32_t auth_method;
};

static_assert(sizeof(mail_pop_account) == 400, "mail_pop_account is 400 bytes");
static_assert(offsetof(mail_pop_account, pop_name) == 0);
static_assert(offsetof(mail_pop_account, pop_password) == 32);
static_assert(offsetof(mail_pop_account, pop_host) == 64);
static_assert(offsetof(mail_pop_account, real_name) == 128);
static_assert(offsetof(mail_pop_account, reply_to) == 256);
static_assert(offsetof(mail_pop_account, days) == 384);
static_assert(offsetof(mail_pop_account, interval) == 388);
static_assert(offsetof(mail_pop_account, port) == 392);
static_assert(offsetof(mail_pop_account, auth_method) == 396);
