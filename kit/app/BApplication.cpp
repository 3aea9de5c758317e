#include <kit/app/BApplication.h>

#include <kit/app/BMessage.h>
#include <kit/app/MessageListener.h>
#include <kit/app/RuntimeDirectory.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

BApplication* be_app = nullptr;

app_info::app_info() : thread(-1), team(-1), port(-1), flags(0), ref(), signature {} { }

namespace {

// A file of the live application object, copied where a signal handler
// may read it: written before `held` is set, `held` cleared before the
// file is removed in the ordinary way.
struct HeldFile {
    volatile sig_atomic_t held = 0;
    char path[PATH_MAX] = {};
    dev_t device = 0;
    ino_t inode = 0;
};
HeldFile gHeldLock;
HeldFile gHeldSocket;

void Hold(HeldFile& file, const std::string& path)
{
    struct stat st;
    if (path.size() >= sizeof file.path || lstat(path.c_str(), &st) != 0)
        return;
    memcpy(file.path, path.c_str(), path.size() + 1);
    file.device = st.st_dev;
    file.inode = st.st_ino;
    std::atomic_signal_fence(std::memory_order_release); // the copy first, then the flag
    file.held = 1;
}

void Release(HeldFile& file)
{
    file.held = 0;
}

// Async-signal-safe: lstat and unlink only; a file replaced meanwhile is
// someone else's and stays.
void RemoveHeld(HeldFile& file)
{
    if (!file.held)
        return;
    file.held = 0;
    struct stat st;
    if (lstat(file.path, &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode)
        unlink(file.path);
}

// The executable's resolved path, or an empty string.
std::string ExecutablePath()
{
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(length));
}

std::string LockDirectory()
{
    return PrepareRuntimeDirectory();
}

std::string LeafOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

BApplication::BApplication(const char* signature) : BApplication(signature, B_SINGLE_LAUNCH) { }

BApplication::BApplication(const char* signature, uint32 launchFlags)
    : BLooper(signature), fSignature(signature ? signature : ""), fLaunchFlags(launchFlags)
{
    be_app = this;
    if ((fLaunchFlags & B_MULTIPLE_LAUNCH) == 0)
        TakeLaunchLock();
}

BApplication::~BApplication()
{
    // Each file is removed before a stop signal's handler is told to leave
    // it: a signal in between finds it gone (or another's) and leaves it.
    fListener.reset();
    Release(gHeldSocket);
    if (fLaunchLockFd >= 0) {
        // Removed while still held: a copy that opened this file meanwhile
        // finds it unlinked once it holds it, and takes a fresh one.
        unlink(fLaunchLockPath.c_str());
        Release(gHeldLock);
        close(fLaunchLockFd);
    }
    if (be_app == this)
        be_app = nullptr;
}

void BApplication::TakeLaunchLock()
{
    // Single launch: one running copy per executable file and signature. The
    // lock file's name is keyed on both, so copies of the executable
    // elsewhere never wait on each other.
    std::string exe = ExecutablePath();
    std::string program = exe.empty() ? std::string("application") : LeafOf(exe);
    std::string dir = LockDirectory();
    if (exe.empty() || dir.empty()) {
        fprintf(stderr, "%s: cannot set up the launch lock; starting anyway\n", program.c_str());
        return;
    }
    char name[64];
    snprintf(name, sizeof name, "/launch-%016llx.lock",
             static_cast<unsigned long long>(NameHash(exe + '\n' + fSignature)));
    std::string lockPath = dir + name;

    // A holder removes the file as it ends; the lock counts only when the
    // file held is still the one at the path. Bounded: each retry means a
    // copy ended meanwhile.
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            fprintf(stderr, "%s: cannot open the launch lock %s: %s; starting anyway\n", program.c_str(),
                    lockPath.c_str(), strerror(errno));
            return;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            if (error != EWOULDBLOCK) {
                fprintf(stderr, "%s: cannot take the launch lock %s: %s; starting anyway\n", program.c_str(),
                        lockPath.c_str(), strerror(error));
                close(fd);
                return;
            }
            char text[32] = {};
            ssize_t got = pread(fd, text, sizeof text - 1, 0);
            close(fd);
            long pid = got > 0 ? strtol(text, nullptr, 10) : 0;
            fInitStatus = B_ALREADY_RUNNING;
            fRunningTeam = pid > 0 && pid <= INT32_MAX ? static_cast<team_id>(pid) : -1;
            return;
        }
        struct stat held, current;
        if (fstat(fd, &held) != 0 || lstat(lockPath.c_str(), &current) != 0 || held.st_dev != current.st_dev ||
            held.st_ino != current.st_ino) {
            close(fd); // removed by the copy that just ended
            continue;
        }
        // Holding it: leave our pid for a second copy to name.
        std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) < 0) {
            // The pid is only informative.
        }
        fLaunchLockFd = fd;
        fLaunchLockPath = lockPath;
        Hold(gHeldLock, lockPath);
        return;
    }
    fprintf(stderr, "%s: cannot take the launch lock %s: it keeps changing; starting anyway\n", program.c_str(),
            lockPath.c_str());
}

thread_id BApplication::Run()
{
    if (fInitStatus != B_OK)
        return -fInitStatus;
    if (!ClaimStart())
        return -B_BUSY;
    ReadyToRun();
    Loop();
    fListener.reset(); // removes the socket, then the handler forgets it
    Release(gHeldSocket);

    // The loop has ended: take every window down with it.
    std::vector<BLooper*> windows;
    {
        std::lock_guard<std::mutex> lock(fWindowsMutex);
        windows = fWindows;
    }
    for (BLooper* window : windows)
        window->Quit();
    return Thread();
}

void BApplication::Quit()
{
    BLooper::Quit();
}

void BApplication::DispatchMessage(BMessage* message, BHandler* handler)
{
    if (message->what == B_REFS_RECEIVED) {
        RefsReceived(message);
        return;
    }
    BLooper::DispatchMessage(message, handler);
}

void BApplication::RefsReceived(BMessage*) { }

status_t BApplication::GetAppInfo(app_info* info) const
{
    if (info == nullptr)
        return B_BAD_VALUE;
    std::string exe = ExecutablePath();
    if (exe.empty())
        return errno != 0 ? errno : B_ERROR;
    app_info result;
    if (status_t status = get_ref_for_path(exe.c_str(), &result.ref); status != B_OK)
        return status;
    result.team = static_cast<team_id>(getpid());
    thread_id thread = Thread();
    result.thread = thread > 0 ? thread : static_cast<thread_id>(getpid());
    result.port = -1;
    result.flags = fLaunchFlags;
    size_t length = std::min(fSignature.size(), B_MIME_TYPE_LENGTH - 1);
    memcpy(result.signature, fSignature.data(), length);
    result.signature[length] = '\0';
    *info = result;
    return B_OK;
}

void BApplication::RegisterWindow(BLooper* window)
{
    if (window == nullptr)
        return;
    std::lock_guard<std::mutex> lock(fWindowsMutex);
    if (std::find(fWindows.begin(), fWindows.end(), window) == fWindows.end())
        fWindows.push_back(window);
}

void BApplication::UnregisterWindow(BLooper* window)
{
    std::lock_guard<std::mutex> lock(fWindowsMutex);
    fWindows.erase(std::remove(fWindows.begin(), fWindows.end(), window), fWindows.end());
}

int32 BApplication::CountWindows() const
{
    std::lock_guard<std::mutex> lock(fWindowsMutex);
    return static_cast<int32>(fWindows.size());
}

status_t BApplication::ListenForMessages(BLooper* target)
{
    if (target == nullptr)
        return B_BAD_VALUE;
    if (fListener)
        return B_BUSY;
    auto listener = std::make_unique<MessageListener>(fSignature, target);
    status_t status = listener->Start();
    if (status == B_OK) {
        Hold(gHeldSocket, listener->Path());
        fListener = std::move(listener);
    }
    return status;
}

void BApplication::RemoveFilesBeforeSignalEnd()
{
    RemoveHeld(gHeldSocket);
    RemoveHeld(gHeldLock);
}
