/*
 * Turns one decoded request into one call on the account store or the mail sessions and packs the
 * result into a reply. The handler keeps no state between requests beyond its two references.
 */
#include <mailservice/server/RequestHandler.h>

#include <mailservice/common/Log.h>

#include <cerrno>

RequestHandler::RequestHandler(AccountStore& accounts, MailSessions& sessions)
    : accounts_(accounts), sessions_(sessions)
{
}

mailwire::Reply RequestHandler::Handle(const mailwire::Request& request)
{
    mailwire::Reply reply;
    reply.op = request.op;
    switch (request.op) {
    case mailwire::kCount: reply.count = accounts_.Count(); break;
    case mailwire::kGet: reply.status = accounts_.Get(request.index, reply.account.get()); break;
    case mailwire::kSet:
        reply.status = accounts_.Set(request.index, *request.account, request.save);
        // Logged whatever the status is, so a refused SET shows too; the names are the client's
        // text and pass through Log::Printable first.
        Log::Line("set account %d (%s@%s)%s: status %d", request.index,
                  Log::Printable(request.account->pop_name).c_str(), Log::Printable(request.account->pop_host).c_str(),
                  request.save ? ", to be saved" : "", reply.status);
        break;
    case mailwire::kCheck: {
        // The one place a check's report becomes the wire's reply.
        const FetchReport report = sessions_.Check();
        // The count is copied even when the status is an error.
        reply.status = report.status;
        reply.count = report.delivered;
        break;
    }
    case mailwire::kSend: reply.status = sessions_.Send().status; break;
    default:
        reply.status = EINVAL; // the decoder lets no other op through
        break;
    }
    return reply;
}
