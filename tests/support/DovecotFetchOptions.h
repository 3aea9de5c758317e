// DovecotFetchOptions: what a test's session with its DovecotServer is told:
// the Maildir (`maildir` under `local`) and the state directory in the
// test's own directory, the server's CA trusted, and limits a loaded machine
// keeps within (10 s to connect, 30 s for any one read or write). A test
// that needs another setting sets it on the options it gets.
//
// Its own library (vx_dovecotfetch), so that the other support files do
// not see the service's rooms.
#pragma once

#include <mailservice/line/FetchOptions.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/TempDir.h>

#include <string>

FetchOptions DovecotFetchOptions(const DovecotServer& server, const TempDir& local,
                                 const std::string& maildir = "Maildir");
