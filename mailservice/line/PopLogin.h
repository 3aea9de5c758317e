#pragma once

#include <kit/support/Secret.h>

#include <string>

// One account's login. `password` is a secret: it is sent only over TLS (or
// plaintext to loopback with allow_plaintext) and never copied into a report;
// it wipes itself when the login goes, and a login is moved, never copied.
struct PopLogin {
    std::string user;
    SecretString password;
    std::string host;
};
