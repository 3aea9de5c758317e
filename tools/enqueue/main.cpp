// vexamund-enqueue [-t] [-f FROM] [-i] [-oX...] [--outbox DIR] [--] [RECIPIENT...]
//
// A sendmail stand-in for mail programs: the message on standard input goes
// into the vexamund-maild outbox; the service sends it later. Options
// sendmail front ends pass (-i, -oi, -oem, -odb, -B8BITMIME, -F name, -N, -R,
// -V, -v, -bm) are accepted and have no effect: input is always read to its
// end, a lone "." does not end it.
#include <tools/enqueue/EnqueueCommand.h>

#include <kit/support/CommandLine.h>

#include <cstdio>
#include <sysexits.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    EnqueueCommand::Options options;
    CommandLine commandLine {"Queue a message for vexamund-maild to send (sendmail compatible)", "vexamund-enqueue",
                             VEXAMUND_VERSION};
    CLI::App& app = commandLine.App();
    bool ignoredFlag = false;
    std::vector<std::string> ignored;
    std::string mode;
    app.add_flag("-t", options.from_headers, "Recipients from the To, Cc and Bcc fields as well");
    app.add_option("-f,-r", options.sender, "Envelope sender address");
    app.add_flag("-i,-v", ignoredFlag, "Accepted for compatibility (input is always read to its end)");
    app.add_option("-o,-B,-F,-N,-R,-V", ignored, "Accepted for compatibility, no effect")->allow_extra_args(false);
    app.add_option("-b", mode, "Mode; only -bm (the default: deliver mail) is supported")->check(CLI::IsMember({"m"}));
    app.add_option("--outbox", options.outbox, "Outbox directory");
    app.add_option("recipients", options.recipients, "Recipient addresses");
    if (std::optional<int> status = commandLine.Parse(argc, argv, EX_USAGE))
        return *status;
    return EnqueueCommand::Run(options, STDIN_FILENO);
}
