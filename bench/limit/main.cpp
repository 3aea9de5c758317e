// vx-bench-limit: the bounds a POP3 client can reach here.
//
// Fetch: fetches and deletes every message of one POP3 mailbox over
// implicit TLS as fast as a plain pipelined reader can, into a Maildir.
//
//   vx-bench-limit --port PORT --user NAME --ca FILE --maildir DIR
//                  [--address 127.0.0.1] [--name localhost] [--writers N] < password
//
// --writers N (N > 1): the parallel limit, N threads writing message files.
// Prints "delivered N bytes B".
//
// Poll: checks each account named in FILE (one user name a line), one
// after another, doing the least a client must do per account (see
// LimitPoll.h), and leaves the mail on the server.
//
//   vx-bench-limit --port PORT --ca FILE --poll-users FILE
//                  [--address 127.0.0.1] [--name localhost] < password
//
// Prints "polled N accounts, M messages, R resumed, pipelining yes|no, TLSv1.x".
//
// The password (the same for every account) is the first line of standard
// input. Exits 0, or prints why and exits 1 (2 for a bad command line).
#include <bench/limit/LimitFetch.h>
#include <bench/limit/LimitPoll.h>
#include <bench/limit/TlsClient.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

int Usage()
{
    std::fputs("usage: vx-bench-limit --port PORT --user NAME --ca FILE --maildir DIR "
               "[--address A] [--name N] [--writers N] < password\n"
               "       vx-bench-limit --port PORT --ca FILE --poll-users FILE [--address A] [--name N] < password\n",
               stderr);
    return 2;
}

int Poll(std::map<std::string, std::string>& args, const std::string& password)
{
    std::ifstream list(args["--poll-users"]);
    if (!list) {
        std::fprintf(stderr, "vx-bench-limit: cannot read %s\n", args["--poll-users"].c_str());
        return 1;
    }
    std::vector<std::string> users;
    for (std::string user; std::getline(list, user);)
        if (!user.empty())
            users.push_back(user);

    TlsContext context;
    std::string error;
    if (!context.Load(args["--ca"], &error)) {
        std::fprintf(stderr, "vx-bench-limit: %s\n", error.c_str());
        return 1;
    }
    LimitPoll poll(context, args["--address"], static_cast<uint16_t>(std::atoi(args["--port"].c_str())),
                   args["--name"]);
    for (const std::string& user : users) {
        if (!poll.Check(user, password)) {
            std::fprintf(stderr, "vx-bench-limit: %s\n", poll.error().c_str());
            return 1;
        }
    }
    std::printf("polled %zu accounts, %llu messages, %zu resumed, pipelining %s, %s\n", poll.checked(),
                static_cast<unsigned long long>(poll.messages()), poll.resumed(), poll.pipelining() ? "yes" : "no",
                poll.protocol().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A server that closes first must not end the program on a write.
    std::signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::string> args {{"--address", "127.0.0.1"}, {"--name", "localhost"}, {"--writers", "1"}};
    for (int i = 1; i + 1 < argc; i += 2)
        args[argv[i]] = argv[i + 1];
    if (argc % 2 == 0)
        return Usage();
    const bool poll = !args["--poll-users"].empty();
    for (const char* key : {"--port", "--ca"})
        if (args[key].empty())
            return Usage();
    if (!poll && (args["--user"].empty() || args["--maildir"].empty()))
        return Usage();
    std::string password;
    std::getline(std::cin, password);

    if (poll) {
        int code = Poll(args, password);
        std::fill(password.begin(), password.end(), '\0');
        return code;
    }

    TlsClient tls;
    if (!tls.Connect(args["--address"], static_cast<uint16_t>(std::atoi(args["--port"].c_str())), args["--name"],
                     args["--ca"])) {
        std::fprintf(stderr, "vx-bench-limit: %s\n", tls.error().c_str());
        return 1;
    }
    LimitFetch fetch(tls, args["--maildir"], static_cast<size_t>(std::max(1, std::atoi(args["--writers"].c_str()))));
    bool ok = fetch.Run(args["--user"], password);
    std::fill(password.begin(), password.end(), '\0');
    if (!ok) {
        std::fprintf(stderr, "vx-bench-limit: %s\n", fetch.error().c_str());
        return 1;
    }
    std::printf("delivered %zu bytes %llu\n", fetch.messages(), static_cast<unsigned long long>(fetch.bytes()));
    return 0;
}
