#include <app/Appl.h>

#include <app/Account.h>
#include <app/MessageWindow.h>
#include <app/SetupHints.h>

#include <kit/app/BMessage.h>
#include <kit/storage/AccountsLocation.h>
#include <kit/storage/BDirectory.h>
#include <kit/storage/BEntry.h>
#include <kit/storage/BNode.h>
#include <kit/storage/BNodeInfo.h>
#include <kit/storage/BPath.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <unistd.h>

const char* const kApplicationSignature = "application/x-vnd.qel.vexamund";

namespace {

// How far the cycle is, for the stop signals' handler: once the closing
// report is out a stop request ends nothing but the exit under way.
enum CycleState : int { kCycleRunning, kCycleClosing, kCycleOver };
std::atomic<int> gCycleState {kCycleRunning};
static_assert(std::atomic<int>::is_always_lock_free);

// How long a stop request on another thread waits for the closing report
// that is being written (a reader that takes no output holds it up).
constexpr long kClosingWaitMs = 2000;

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, signo);
    return set;
}

} // namespace

app::app() : BApplication(kApplicationSignature), window(nullptr)
{
    // A second copy opens nothing; main says so and leaves.
    if (InitCheck() != B_OK)
        return;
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
    case kPollMessage: Poll(); break;
    default: BApplication::MessageReceived(message); break;
    }
}

bool app::QuitRequested()
{
    return true;
}

void app::RefsReceived(BMessage*) { }

void app::Poll()
{
    Account* sender = nullptr;

    app_info info;
    if (GetAppInfo(&info) == B_OK) {
        BEntry executable(&info.ref, false);
        BPath path;
        BPath folder;
        // Beside the executable when its directory is the user's own, else
        // the user's $XDG_CONFIG_HOME/vexamund/Accounts (AccountsLocation).
        if (executable.GetPath(&path) == B_OK &&
            folder.SetTo(AccountsLocation::For(path.Path(), geteuid()).c_str()) == B_OK) {
            printf("Accounts Path is: %s\n", folder.Path());
            fflush(stdout);

            BDirectory accounts(folder.Path());
            int32 remaining = accounts.CountEntries();
            int32 polled = 0;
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
                        polled++;
                    }
                }
                remaining--;
            }
            if (polled == 0)
                SetupHints::NoAccounts(folder.Path(), accounts.InitCheck());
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
    // The closing report and the state that says it is out go together:
    // the stop signals wait on this thread meanwhile, and a handler on
    // another thread waits for the state.
    sigset_t stops = StopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    gCycleState = kCycleClosing;
    sender->Message(closing, kInfoMessage);
    gCycleState = kCycleOver;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    delete sender;
    if (MailError)
        SetupHints::NoMailService();

    PostMessage(B_QUIT_REQUESTED);
}

namespace {

// A stop request (the session ends, Ctrl-C, kill) ends the utility at once;
// the mail service finishes on its own what it has started. The last line
// on standard output says that the cycle did not finish; then the signal's
// default action ends the process, so its status tells the signal. Once the
// closing report is out the cycle is complete: the process ends at once with
// status 0 and no further line.
void StopOnSignal(int signo)
{
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (gCycleState.load() == kCycleClosing) {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= kClosingWaitMs)
            break;
        timespec pause {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (gCycleState.load() == kCycleOver) {
        BApplication::RemoveFilesBeforeSignalEnd();
        _exit(0);
    }
    const char* line = signo == SIGTERM  ? "Poll cycle stopped by SIGTERM.\n"
                       : signo == SIGINT ? "Poll cycle stopped by SIGINT.\n"
                                         : "Poll cycle stopped by SIGHUP.\n";
    // Only async-signal-safe calls here; reports are flushed as they are
    // printed, so this line comes after every one of them.
    ssize_t ignored = write(STDOUT_FILENO, line, strlen(line));
    (void)ignored;
    BApplication::RemoveFilesBeforeSignalEnd(); // the launch lock, the report socket
    raise(signo);                               // blocked until this returns; the handler is reset by then
}

void StopCleanlyOnSignals()
{
    struct sigaction action { };
    action.sa_handler = StopOnSignal;
    action.sa_flags = SA_RESETHAND;
    action.sa_mask = StopSignals();
    for (int signo : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signo, &action, nullptr);
}

} // namespace

// A copy of this executable already runs its cycle: one line on standard
// error, and the launch counts as done (status 0).
static int ReportRunningCopy(const app& application)
{
    std::string program = "vexamund";
    app_info info;
    if (application.GetAppInfo(&info) == B_OK && info.ref.IsSet())
        program = info.ref.name;
    if (application.RunningTeam() > 0)
        fprintf(stderr, "%s: already running (pid %ld); not starting a second poll cycle\n", program.c_str(),
                static_cast<long>(application.RunningTeam()));
    else
        fprintf(stderr, "%s: already running; not starting a second poll cycle\n", program.c_str());
    return 0;
}

int main(int, char**)
{
    // A reader that has gone (`vexamund | head -1`) must not end the cycle:
    // the lines it misses still reach the window.
    signal(SIGPIPE, SIG_IGN);
    StopCleanlyOnSignals();
    app* application = new app();
    if (application->InitCheck() == B_ALREADY_RUNNING) {
        int status = ReportRunningCopy(*application);
        delete application;
        return status;
    }
    application->Run();
    // Takes the window down and gives the launch lock back.
    delete application;
    return 0;
}
