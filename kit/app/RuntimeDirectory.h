// RuntimeDirectory: the per-user directory where the kit keeps launch locks
// and the sockets through which other programs reach a running application.
#pragma once

#include <kit/support/SupportDefs.h>

#include <string>

// $XDG_RUNTIME_DIR/vexamund when XDG_RUNTIME_DIR is an absolute path to a
// directory, else /tmp/vexamund-<uid> (the effective uid). The environment
// is read on every call; nothing is created.
std::string RuntimeDirectoryPath();

// The same directory, made 0700 when missing. Empty when it cannot be made,
// or when it is a link, someone else's, or open to others (never trusted,
// never changed).
std::string PrepareRuntimeDirectory();

// The socket on which the running application with this signature takes
// messages from other programs: RuntimeDirectoryPath()/app-<hash>.sock.
std::string ApplicationSocketPath(const std::string& signature);

// 64-bit FNV-1a of the text; names files keyed on a signature or path.
uint64 NameHash(const std::string& text);
