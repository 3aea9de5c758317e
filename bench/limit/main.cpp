// vx-bench-limit: fetches and deletes every message of one POP3 mailbox
// over implicit TLS as fast as a plain pipelined reader can, into a Maildir.
//
//   vx-bench-limit --port PORT --user NAME --ca FILE --maildir DIR
//                  [--address 127.0.0.1] [--name localhost] [--writers N] < password
//
// --writers N (N > 1): the parallel limit, N threads writing message files.
//
// The password is the first line of standard input. Prints
// "delivered N bytes B" and exits 0, or prints why and exits 1 (2 for a bad
// command line).
#include "LimitFetch.h"
#include "TlsClient.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

int main(int argc, char** argv)
{
    std::map<std::string, std::string> args {{"--address", "127.0.0.1"}, {"--name", "localhost"}, {"--writers", "1"}};
    for (int i = 1; i + 1 < argc; i += 2)
        args[argv[i]] = argv[i + 1];
    for (const char* key : {"--port", "--user", "--ca", "--maildir"}) {
        if (args[key].empty() || argc % 2 == 0) {
            std::fputs("usage: vx-bench-limit --port PORT --user NAME --ca FILE --maildir DIR "
                       "[--address A] [--name N] [--writers N] < password\n",
                       stderr);
            return 2;
        }
    }
    std::string password;
    std::getline(std::cin, password);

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
