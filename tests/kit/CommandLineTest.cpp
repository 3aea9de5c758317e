/*
 * Runs a CLI11-based parser over a table of argument lists and checks the status it returns
 * together with everything it prints. ParseAs builds a new parser for each list, captures both
 * output streams around the single Parse call and hands back the results in a Parsed, which the
 * test compares with the table. An empty status means that parsing went through and the program
 * carries on; a value is the code to exit with.
 */
#include <kit/support/CommandLine.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 77; // not one of CLI11's own exit codes

struct Parsed {
    std::optional<int> status;
    std::string out, err, name;
};

// A program with one option (--name, required in subcommand "greet") and
// one flag, parsed from `args`.
Parsed ParseAs(std::vector<std::string> args)
{
    CommandLine commandLine {"Greets someone", "vx-greet", "1.2.3"};
    CLI::App& app = commandLine.App();
    Parsed parsed;
    bool loud = false;
    app.add_option("--name", parsed.name, "Whom to greet");
    app.add_flag("--loud", loud, "Shout");
    CLI::App* greet = app.add_subcommand("greet", "Greet once");
    // WHO and --name write to the same string, so Parsed needs one name field whichever way the
    // name was given.
    greet->add_option("WHO", parsed.name, "Whom")->required();

    // Insert before any address is taken below, since growing the vector can move its strings. The
    // program name becomes argv[0], so {"--name", "Ada"} gives argc 3.
    args.insert(args.begin(), "vx-greet");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // Ends argv as main's is ended; argc comes from args.size() and so doesn't count it.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    parsed.status = commandLine.Parse(static_cast<int>(args.size()), argv.data(), kUsage);
    parsed.out = ::testing::internal::GetCapturedStdout();
    parsed.err = ::testing::internal::GetCapturedStderr();
    return parsed;
}

} // namespace

TEST(CommandLine, HelpVersionAndErrorsEndTheProgramAlike)
{
    const std::string kHint = "Run with --help for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::optional<int> status;
        std::string outStart; // stdout starts with this
        std::string err;      // all of stderr
    } cases[] = {
        {{}, std::nullopt, "", ""},
        {{"--name", "Ada", "--loud"}, std::nullopt, "", ""},
        {{"--help"}, 0, "Greets someone\nUsage: vx-greet [OPTIONS] [SUBCOMMAND]\n", ""},
        {{"-h"}, 0, "Greets someone\nUsage: vx-greet [OPTIONS] [SUBCOMMAND]\n", ""},
        {{"--help", "--frobnicate"}, 0, "Greets someone\n", ""},
        {{"greet", "--help"}, 0, "Greet once\nUsage: vx-greet greet [OPTIONS] WHO\n", ""},
        {{"--version"}, 0, "vx-greet 1.2.3\n", ""},
        {{"--frobnicate"}, kUsage, "", "The following argument was not expected: --frobnicate\n" + kHint},
        {{"--name"}, kUsage, "", "--name: 1 required TEXT missing\n" + kHint},
        {{"greet"}, kUsage, "", "WHO is required\n" + kHint},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args)
            shown += " " + arg;
        Parsed parsed = ParseAs(c.args);
        EXPECT_EQ(parsed.status, c.status) << shown;
        // Every string starts with an empty prefix, so the prefix check would accept any output
        // here; silence has to be compared exactly.
        if (c.outStart.empty()) {
            EXPECT_EQ(parsed.out, "") << shown;
        } else {
            EXPECT_EQ(parsed.out.substr(0, c.outStart.size()), c.outStart) << shown << "\n" << parsed.out;
        }
        EXPECT_EQ(parsed.err, c.err) << shown;
    }
    EXPECT_EQ(ParseAs({"--name", "Ada"}).name, "Ada");
    EXPECT_EQ(ParseAs({"--version"}).out, "vx-greet 1.2.3\n");
}
