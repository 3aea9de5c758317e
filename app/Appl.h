// app: the application object. At start-up it opens the message window and
// posts itself 'Poll'; handling that runs one poll cycle, after which it
// asks itself to quit.
#pragma once

#include <kit/app/BApplication.h>

class MessageWindow;

constexpr uint32 kPollMessage = 'Poll';
// Other programs post this code: its number never changes (the first
// character in the most significant byte).
static_assert(kPollMessage == 0x506F6C6C, "'Poll' is P o l l, most significant byte first");
extern const char* const kApplicationSignature;

class app : public BApplication {
public:
    app();
    ~app() override;

    void MessageReceived(BMessage* message) override;
    bool QuitRequested() override;
    void RefsReceived(BMessage* message) override;

    // One poll cycle: every account file in the Accounts directory
    // (AccountsLocation: beside the executable when its directory is the
    // user's own, else $XDG_CONFIG_HOME/vexamund/Accounts) is installed and
    // checked, then queued mail is sent with the account named "Default".
    // Runs on the application thread.
    void Poll();

private:
    MessageWindow* window; // owned
};
