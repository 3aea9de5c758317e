/*
 * Hands argv to CLI11 and turns its parse exceptions into an exit status.
 */
#include <kit/support/CommandLine.h>

CommandLine::CommandLine(const std::string& description, const std::string& name, const std::string& version)
    : fApp(description, name)
{
    fApp.set_version_flag("--version", name + " " + version);
}

std::optional<int> CommandLine::Parse(int argc, char** argv, int usageStatus)
{
    // The help and version exceptions derive from ParseError, so they must be caught first, or
    // --help would return usageStatus.
    try {
        fApp.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return fApp.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return fApp.exit(e);
    } catch (const CLI::ParseError& e) {
        fApp.exit(e);
        return usageStatus;
    }
    return std::nullopt;
}
