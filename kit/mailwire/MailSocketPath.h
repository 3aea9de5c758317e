// MailSocketPath: where the five mail calls and vexamund-maild meet.
#pragma once

#include <string>

// $VEXAMUND_MAIL_SOCKET if set and not empty, else
// $XDG_RUNTIME_DIR/vexamund/mail.sock when XDG_RUNTIME_DIR is an absolute
// path, else /tmp/vexamund-<uid>/mail.sock (uid: the effective uid).
// The environment is read on every call.
std::string MailSocketPath();

// True when the path came from neither VEXAMUND_MAIL_SOCKET nor an explicit
// choice, i.e. its directory is vexamund's own and must be kept private.
bool MailSocketPathIsDefault();
