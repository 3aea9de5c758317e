// FetchOptionsFor: the fetch options the settings stand for, what every check
// starts from: the service's own (MailSessions) and vexamund-account check's.
// Each caller then adds what belongs to the account it checks (its
// [[account]] entry's maildir, keep_on_server, auth, folder) and its own
// stop request and transcript.
//
// It sits in a room of its own, between settings/ and pop3/, so that neither
// of the two needs the other and a tool needs nothing of the server.
#pragma once

#include <mailservice/line/FetchOptions.h>
#include <mailservice/settings/Settings.h>

FetchOptions FetchOptionsFor(const Settings& settings);
