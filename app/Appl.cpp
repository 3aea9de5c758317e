#include "Appl.h"

#include "Account.h"
#include "MessageWindow.h"

#include <BDirectory.h>
#include <BEntry.h>
#include <BMessage.h>
#include <BNode.h>
#include <BNodeInfo.h>
#include <BPath.h>

#include <cstdio>
#include <cstring>

const char* const kApplicationSignature = "application/x-vnd.qel.vexamund";

app::app()
    : BApplication(kApplicationSignature),
      window(nullptr)
{
    window = new MessageWindow("Vexamund");
    PollMessages = window;
    // Other programs post their reports and 'clrM' to the window too. A
    // second copy finds the socket taken and leaves it to the first.
    if (status_t status = ListenForMessages(window); status != B_OK && status != B_BUSY)
        fprintf(stderr, "vexamund: other programs cannot report to this window: %s\n", strerror(status));
    window->Show();
    PostMessage(kPollMessage);
}

app::~app()
{
    if (window != nullptr) {
        window->Quit();
        delete window;
    }
}

void app::MessageReceived(BMessage* message)
{
    switch (message->what) {
        case kPollMessage:
            Poll();
            break;
        default:
            BApplication::MessageReceived(message);
            break;
    }
}

bool app::QuitRequested()
{
    return true;
}

void app::RefsReceived(BMessage*)
{
}

void app::Poll()
{
    Account* sender = nullptr;

    app_info info;
    if (GetAppInfo(&info) == B_OK) {
        BEntry executable(&info.ref, false);
        BPath path;
        BPath folder;
        if (executable.GetPath(&path) == B_OK && path.GetParent(&folder) == B_OK
            && folder.Append("Accounts", false) == B_OK) {
            printf("Accounts Path is: %s\n", folder.Path());
            fflush(stdout);

            BDirectory accounts(folder.Path());
            int32 remaining = accounts.CountEntries();
            while (remaining > 0 && !MailError) {
                BEntry entry;
                entry_ref ref;
                if (accounts.GetNextEntry(&entry, true) == B_OK && entry.GetRef(&ref) == B_OK) {
                    BNode node(&ref);
                    BNodeInfo nodeInfo(&node);
                    char type[B_MIME_TYPE_LENGTH];
                    if (nodeInfo.GetType(type) == B_OK && strcmp(type, kAccountFileType) == 0) {
                        char name[B_FILE_NAME_LENGTH];
                        if (entry.GetName(name) == B_OK && strcmp(name, "Default") == 0) {
                            delete sender;
                            sender = new Account(&ref);
                        }
                        Account account(&ref);
                        account.Poll();
                    }
                }
                remaining--;
            }
        }
    }

    const char* closing;
    if (sender != nullptr) {
        sender->Set(0);
        if (!MailError) {
            sender->Message("Sending queued mail with %s@%s", kInfoMessage);
            status_t status = send_queued_mail();
            if (status != B_OK)
                sender->Error(status);
        }
        closing = "Finished.";
    } else {
        sender = new Account(0L);
        closing = "No Account named 'Default' to send mail with.";
    }
    sender->Message(closing, kInfoMessage);
    delete sender;

    PostMessage(B_QUIT_REQUESTED);
}

int main(int, char**)
{
    // The application object lives to the end of the process.
    app* application = new app();
    application->Run();
    return 0;
}
