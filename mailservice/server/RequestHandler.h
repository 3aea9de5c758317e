// RequestHandler: turns one decoded request into its reply.
//
// The request comes from a checked peer (same uid) and a validated frame,
// but its index is still the client's word: it is range-checked here by the
// store. Logs one line per SET (account as user@host, never the password);
// CHECK and SEND are logged by MailSessions.
#pragma once

#include <mailservice/server/AccountStore.h>
#include <mailservice/server/MailSessions.h>

#include <kit/mailwire/MailWire.h>

class RequestHandler {
public:
    // Keeps references: both must outlive this object.
    RequestHandler(AccountStore& accounts, MailSessions& sessions);

    // May block for a whole mail session (CHECK, SEND). Thread-safe.
    mailwire::Reply Handle(const mailwire::Request& request);

private:
    AccountStore& accounts_;
    MailSessions& sessions_;
};
