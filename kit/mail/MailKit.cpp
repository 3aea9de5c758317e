// The five mail calls: each opens one connection to vexamund-maild, sends one
// request and closes. See MailKit.h for the contract, MailWire.h for frames.
#include <MailKit.h>

#include <MailConnection.h>
#include <MailSocketPath.h>
#include <MailWire.h>

#include <cerrno>

namespace {

// One request, one reply. Returns 0 with *reply filled, or B_MAIL_NO_DAEMON.
int32_t Call(const mailwire::Request& request, mailwire::Reply* reply, bool wait_forever) {
    MailConnection connection;
    int32_t status = connection.Open(MailSocketPath(), MailSocketPathIsDefault());
    if (status != 0) return status;
    return connection.Exchange(request, reply, wait_forever);
}

}  // namespace

int32_t count_pop_accounts() {
    mailwire::Request request;
    request.op = mailwire::kCount;
    mailwire::Reply reply;
    if (Call(request, &reply, false) != 0 || reply.status != 0 || reply.count < 0) return 0;
    return reply.count;
}

int32_t get_pop_account(mail_pop_account* account, int32_t index) {
    if (account == nullptr) return EINVAL;
    mailwire::Request request;
    request.op = mailwire::kGet;
    request.index = index;
    mailwire::Reply reply;
    int32_t status = Call(request, &reply, false);
    if (status == 0) status = reply.status;
    if (status == 0) *account = reply.account;
    mailwire::Wipe(&reply.account, sizeof reply.account);
    return status;
}

int32_t set_pop_account(mail_pop_account* account, int32_t index, bool save) {
    // A record the service would refuse as a bad frame is the caller's
    // mistake, not a missing service: say so without sending it.
    if (account == nullptr || !mailwire::IsTerminated(*account)) return EINVAL;
    mailwire::Request request;
    request.op = mailwire::kSet;
    request.index = index;
    request.save = save;
    request.account = *account;
    mailwire::Reply reply;
    int32_t status = Call(request, &reply, false);
    mailwire::Wipe(&request.account, sizeof request.account);
    return status != 0 ? status : reply.status;
}

int32_t check_for_mail(int32_t* count) {
    mailwire::Request request;
    request.op = mailwire::kCheck;
    mailwire::Reply reply;
    int32_t status = Call(request, &reply, true);
    if (status != 0) return status;
    if (count != nullptr) *count = reply.count;
    return reply.status;
}

int32_t send_queued_mail() {
    mailwire::Request request;
    request.op = mailwire::kSend;
    mailwire::Reply reply;
    int32_t status = Call(request, &reply, true);
    return status != 0 ? status : reply.status;
}
