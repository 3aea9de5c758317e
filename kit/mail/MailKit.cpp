// The five mail calls: each sends one request to vexamund-maild and waits for
// its reply. See MailKit.h for the contract, MailWire.h for frames.
//
// One connection serves every call of the process (a poll cycle makes two
// calls per account): it is checked once, when it is opened, and opened
// again when the socket path or the effective uid changes, the service has
// closed it, or the process has forked since.
#include <kit/mail/MailKit.h>

#include <kit/mail/MailConnection.h>
#include <kit/mailwire/MailSocketPath.h>
#include <kit/mailwire/MailWire.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

struct SharedConnection {
    std::mutex lock;
    MailConnection connection;
    std::string path;
    bool private_dir = false;
    pid_t pid = 0;  // 0: no connection fit for a request
    uid_t euid = 0; // the identity its service was checked against
};

// Never destroyed: a call made while the process exits still finds it; the
// descriptor closes with the process.
SharedConnection& Shared()
{
    static SharedConnection* shared = new SharedConnection;
    return *shared;
}

// One request, one reply. Returns 0 with *reply filled, or B_MAIL_NO_DAEMON.
int32_t Call(const mailwire::Request& request, mailwire::Reply* reply, bool wait_forever)
{
    SharedConnection& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    const std::string path = MailSocketPath();
    const bool private_dir = MailSocketPathIsDefault();
    bool reused = shared.pid == getpid() && shared.euid == geteuid() && shared.path == path &&
                  shared.private_dir == private_dir && shared.connection.Idle();
    if (!reused) {
        shared.pid = 0;
        int32_t status = shared.connection.Open(path, private_dir);
        if (status != 0)
            return status;
        shared.pid = getpid();
        shared.euid = geteuid();
        shared.path = path;
        shared.private_dir = private_dir;
    }
    int32_t status = shared.connection.Exchange(request, reply, wait_forever);
    // A connection kept from an earlier call may be closed by the service
    // just as the request goes out; it then never read the request, so one
    // more try on a fresh connection asks nothing twice.
    if (status != 0 && reused && shared.connection.Unanswered()) {
        shared.pid = 0;
        status = shared.connection.Open(path, private_dir);
        if (status != 0)
            return status;
        shared.pid = getpid();
        status = shared.connection.Exchange(request, reply, wait_forever);
    }
    if (status != 0)
        shared.pid = 0; // not fit for another request
    return status;
}

} // namespace

int32_t count_pop_accounts()
{
    mailwire::Request request;
    request.op = mailwire::kCount;
    mailwire::Reply reply;
    if (Call(request, &reply, false) != 0 || reply.status != 0 || reply.count < 0)
        return 0;
    return reply.count;
}

int32_t get_pop_account(mail_pop_account* account, int32_t index)
{
    if (account == nullptr)
        return EINVAL;
    mailwire::Request request;
    request.op = mailwire::kGet;
    request.index = index;
    mailwire::Reply reply;
    int32_t status = Call(request, &reply, false);
    if (status == 0)
        status = reply.status;
    if (status == 0)
        *account = *reply.account;
    return status;
}

int32_t set_pop_account(mail_pop_account* account, int32_t index, bool save)
{
    // A record the service would refuse as a bad frame is the caller's
    // mistake, not a missing service: say so without sending it.
    if (account == nullptr || !mailwire::IsTerminated(*account))
        return EINVAL;
    mailwire::Request request;
    request.op = mailwire::kSet;
    request.index = index;
    request.save = save;
    request.account = *account;
    mailwire::Reply reply;
    int32_t status = Call(request, &reply, false);
    return status != 0 ? status : reply.status;
}

int32_t check_for_mail(int32_t* count)
{
    mailwire::Request request;
    request.op = mailwire::kCheck;
    mailwire::Reply reply;
    int32_t status = Call(request, &reply, true);
    if (status != 0)
        return status;
    if (count != nullptr)
        *count = reply.count;
    return reply.status;
}

int32_t send_queued_mail()
{
    mailwire::Request request;
    request.op = mailwire::kSend;
    mailwire::Reply reply;
    int32_t status = Call(request, &reply, true);
    return status != 0 ? status : reply.status;
}
