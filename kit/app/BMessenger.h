// BMessenger: posts a message to a running application of this user, found
// by its signature, from any program.
//
// The application must listen (BApplication::ListenForMessages). Before
// anything is sent the messenger checks its peer: the runtime directory
// must be private to this user (lstat, no link), the socket must be this
// user's, and the process at the other end must run as this user
// (SO_PEERCRED). Every wait is bounded by kMessageFrameTimeoutMs.
#pragma once

#include <kit/support/SupportDefs.h>

#include <string>

class BMessage;

class BMessenger {
public:
    explicit BMessenger(const char* signature);

    // Sends a copy of the message and waits for the application's answer.
    // B_OK once it was posted to the application's target looper;
    // B_NAME_NOT_FOUND when no application with that signature listens;
    // B_NOT_ALLOWED when the socket, its directory or its peer belongs to
    // someone else (Problem() then names the path and the owner);
    // B_TIMED_OUT; B_BAD_VALUE for a message too large to send; or the
    // status the application answered (B_BAD_DATA: it refused the bytes).
    status_t SendMessage(const BMessage* message);
    status_t SendMessage(uint32 what);

    // What was wrong with the peer after B_NOT_ALLOWED (empty otherwise).
    const std::string& Problem() const { return fProblem; }
    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
    std::string fProblem;
};
