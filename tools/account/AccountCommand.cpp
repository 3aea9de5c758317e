/*
 * Turns one vexamund-account command line into one action on the account files and an exit status.
 * Main fills a single Options, settles the Accounts directory, checks the account name and calls
 * the function of the parsed subcommand. Helpers hand back an error text that is empty on success,
 * and the subcommand functions turn such a text into a status through Fail or Usage. Passwords
 * come in through ReadPassword alone, after the other arguments have been checked, and go either
 * to the keyring or into the account file.
 */
#include <tools/account/AccountCommand.h>

#include <tools/account/AccountCheck.h>
#include <tools/account/AccountDirectory.h>
#include <tools/account/AccountField.h>
#include <tools/account/AccountFile.h>
#include <tools/account/OAuth2SignIn.h>
#include <tools/account/PasswordPrompt.h>

#include <kit/support/Secret.h>
#include <mailservice/common/Pop3Host.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/secrets/Keyring.h>
#include <mailservice/settings/Settings.h>

#include <kit/support/CommandLine.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// Filled by the parser in Main. Several subcommands write to the same fields (name, config,
// passwordStdin, keyring), which works because exactly one subcommand is accepted per run.
struct Options {
    std::string dir;
    std::string name;
    std::string user, host, realName, replyTo;
    std::string field;
    std::string value;
    // Taken from the option's count after parsing, since an empty value alone cannot tell --value
    // "" (store an empty text) from no --value at all.
    bool valueGiven = false;
    bool passwordStdin = false;
    bool keyring = false;
    bool noBrowser = false;
    std::string config;
};

// A keyring that asks to be unlocked waits for the user this long.
constexpr int kKeyringTimeout = 120;

// Returns the status as well as printing, so a caller can end with return Fail(text). It is meant
// for refused values and for work that did not succeed.
int Fail(const std::string& message)
{
    fprintf(stderr, "vexamund-account: %s\n", message.c_str());
    return AccountCommand::kFailure;
}

// The counterpart for a command line that cannot be run as given, such as an unknown field or a
// missing --value; the different status lets a script tell the two apart.
int Usage(const std::string& message)
{
    fprintf(stderr, "vexamund-account: %s\n", message.c_str());
    return AccountCommand::kUsage;
}

// Reads the password as the options say; empty on success.
std::string ReadPassword(const Options& options, PasswordPrompt* secret)
{
    // Both sources report trouble as text and leave the password in the caller's object, so the
    // rules below hold wherever it came from.
    std::string error = options.passwordStdin ? secret->ReadLine(STDIN_FILENO)
                                              : secret->ReadFromTerminal("Password for " + options.name + ": ", true);
    if (!error.empty())
        return error;
    if (options.keyring) {
        // The keyring holds secrets of any length; the file holds none.
        if (secret->size() == 0)
            return "an empty password cannot go into the keyring";
        // The limit here is PasswordPrompt's capacity, not the 31 bytes of the file's password
        // field: a size of kCapacity - 1 passes, kCapacity is refused.
        if (secret->size() >= PasswordPrompt::kCapacity)
            return "the password is longer than " + std::to_string(PasswordPrompt::kCapacity - 1) + " characters";
        return std::string();
    }
    // A password bound for the file must fit its field: 31 bytes pass, 32 are refused, and so are
    // NUL, CR and LF. An empty one passes here, unlike on the keyring path.
    return AccountField::Password().Check(secret->data(), secret->size());
}

// Puts the password into the keyring under the account's user and host.
std::string StoreInKeyring(const std::string& user, const std::string& host, const PasswordPrompt& password)
{
    std::string secret(password.data(), password.size());
    Result<void> stored = Keyring::Store(user, host, secret, kKeyringTimeout);
    // The copy made for the call is wiped before the result is looked at, so it is erased whether
    // or not the keyring took it.
    WipeSecret(secret);
    if (!stored.ok())
        return stored.message();
    // The entry repeats the very strings passed to Store, since user and host are what the secret
    // is filed under.
    printf("The password for %s@%s is in the keyring. vexamund-maild uses it with this entry in its settings:\n"
           "[[account]]\nuser = \"%s\"\nhost = \"%s\"\nkeyring = true\n"
           "With the entry in %s, the next check uses it: the service reads that file again when it has "
           "changed (no restart), and looks the password up in the keyring at each check.\n",
           user.c_str(), host.c_str(), user.c_str(), host.c_str(), Settings::DefaultPath().c_str());
    return std::string();
}

// Advice only: it goes to standard error and changes neither the exit status nor what is printed
// on standard output.
void WarnIfReadableByOthers(const AccountFile& file, const std::string& name)
{
    int mode = file.Mode();
    // Mode() gives -1 when the file cannot be examined, and -1 & 077 is not zero, hence the sign
    // test first. The mask covers group and others: 0644 & 077 is 044 and warns, 0600 & 077 is 0
    // and does not.
    if (mode >= 0 && (mode & 077) != 0)
        fprintf(stderr,
                "vexamund-account: warning: account file %s can be read by others (mode %04o); "
                "run: chmod 600 '%s'\n",
                name.c_str(), static_cast<unsigned>(mode), file.Path().c_str());
}

// Empty when `value` can be stored in `field`; else the message. Host and
// user name are checked with the service's own rules, so what is stored
// here is what the service accepts.
std::string ValueProblem(const AccountField& field, const std::string& value)
{
    // Width and characters come first, so a host of more than 63 bytes is refused before Parse
    // sees it.
    if (std::string error = field.Check(value); !error.empty())
        return error;
    // key is a const char*, so it is wrapped in a std::string to compare the text; a bare == with
    // the literal would compare addresses. real-name and reply-to match neither test and have no
    // rule beyond field.Check.
    if (std::string(field.key) == "host") {
        if (Result<Pop3Host> parsed = Pop3Host::Parse(value); !parsed.ok())
            return "bad host: " + parsed.message() +
                   " (forms: name, name:port, [IPv6]:port, pop3s://name[:port] for TLS, "
                   "pop3://name[:port] for STLS, imaps://name[:port] or imap://name[:port] for IMAP)";
    }
    if (std::string(field.key) == "user") {
        if (Result<void> user = MailFetcher::CheckUser(value); !user.ok())
            return "bad user name: " + user.message();
    }
    return std::string();
}

// Goes from checks to changes: the values, the directory, an existing file, the password, then the
// storing. A refused value therefore leaves no directory behind, and nobody types a password for a
// name already taken.
int Add(const AccountDirectory& directory, const Options& options)
{
    // The keys must be ones that AccountField::All() knows, because the loop below dereferences
    // what ByKey returns and Create finds each value by the same key. The password is not among
    // them; it travels separately.
    std::map<std::string, std::string> values = {
        {"user", options.user}, {"host", options.host}, {"real-name", options.realName}, {"reply-to", options.replyTo}};
    // A std::map walks its keys in order, so with several bad values the one reported is the first
    // of host, real-name, reply-to, user.
    for (const auto& [key, value] : values) {
        if (std::string error = ValueProblem(*AccountField::ByKey(key), value); !error.empty())
            return Fail(error);
    }
    if (std::string error = directory.Ensure(); !error.empty())
        return Fail(error);
    AccountFile file(directory.PathOf(options.name));
    // This early look spares the user a pointless prompt. It is not what prevents overwriting:
    // Create looks again, and its link() refuses a taken name.
    if (access(file.Path().c_str(), F_OK) == 0)
        return Fail("account " + options.name + " already exists in " + directory.Path());

    PasswordPrompt password;
    if (std::string error = ReadPassword(options, &password); !error.empty())
        return Fail(error);
    if (options.keyring) {
        // The keyring comes first: when it refuses, no account file has been made yet and the same
        // add can be run again.
        if (std::string error = StoreInKeyring(options.user, options.host, password); !error.empty())
            return Fail(error);
        // The password attribute is still written, with length 0, so the file carries the same
        // five fields as any other account made here.
        if (std::string error = AccountFile::Create(file.Path(), values, "", 0); !error.empty())
            return Fail(error);
        return AccountCommand::kOk;
    }
    if (std::string error = AccountFile::Create(file.Path(), values, password.data(), password.size()); !error.empty())
        return Fail(error);
    return AccountCommand::kOk;
}

int List(const AccountDirectory& directory)
{
    // Only a missing directory gets the notice and status 0; other trouble is left to Names to
    // report.
    if (access(directory.Path().c_str(), F_OK) != 0 && errno == ENOENT) {
        // Nothing to list, but not silently: a first run looks here.
        fprintf(stderr,
                "vexamund-account: there is no Accounts directory at %s yet; the first account makes it: "
                "vexamund-account add NAME --user USER --host HOST\n",
                directory.Path().c_str());
        return AccountCommand::kOk;
    }
    std::string error;
    std::vector<std::string> names = directory.Names(&error);
    if (!error.empty())
        return Fail(error);
    for (const std::string& name : names) {
        AccountFile file(directory.PathOf(name));
        // Whatever reason CheckIsAccount gives, the entry is passed over in silence, so a stray
        // file without the account type does not spoil the listing.
        if (!file.CheckIsAccount().empty())
            continue; // not an account file
        WarnIfReadableByOthers(file, name);
        // The tab separates the columns reliably for names made by this tool: CheckName allows
        // spaces in a name but refuses control characters.
        printf("%s\t%s@%s\n", name.c_str(), file.Read(*AccountField::ByKey("user")).c_str(),
               file.Read(*AccountField::ByKey("host")).c_str());
    }
    return AccountCommand::kOk;
}

// The named account file, or a message why there is none.
std::string OpenAccount(const AccountDirectory& directory, const std::string& name, AccountFile* file)
{
    *file = AccountFile(directory.PathOf(name));
    // access() follows links, so a link whose target is gone counts as no account. CheckIsAccount
    // would notice a missing file too, but its message gives only the path, not the account and
    // the directory.
    if (access(file->Path().c_str(), F_OK) != 0)
        return "no account named " + name + " in " + directory.Path();
    return file->CheckIsAccount();
}

int Show(const AccountDirectory& directory, const Options& options)
{
    // Starts with an empty path because OpenAccount assigns the real one; the object is of use
    // only when the returned text is empty.
    AccountFile file("");
    if (std::string error = OpenAccount(directory, options.name, &file); !error.empty())
        return Fail(error);
    WarnIfReadableByOthers(file, options.name);
    printf("name: %s\n", options.name.c_str());
    // Fields come out in the order of AccountField::All(), so a row added there is shown without a
    // change here. For a secret one only its presence is told.
    for (const AccountField& field : AccountField::All()) {
        if (field.secret)
            printf("%s: %s\n", field.key, file.HasPassword() ? "(set)" : "(empty)");
        else
            printf("%s: %s\n", field.key, file.Read(field).c_str());
    }
    return AccountCommand::kOk;
}

int Check(const AccountDirectory& directory, const Options& options)
{
    AccountFile file("");
    if (std::string error = OpenAccount(directory, options.name, &file); !error.empty())
        return Fail(error);
    WarnIfReadableByOthers(file, options.name);
    // The status passes through unchanged: 0 and 1 mean the same there as kOk and kFailure here.
    return AccountCheck::Run(options.name, file, options.config);
}

// Makes sure that the account exists and has the account type; the settings file and the sign-in
// itself are left to OAuth2SignIn, whose result becomes the exit status.
int SignIn(const AccountDirectory& directory, const Options& options)
{
    AccountFile file("");
    if (std::string error = OpenAccount(directory, options.name, &file); !error.empty())
        return Fail(error);
    return OAuth2SignIn::Run(options.name, file, options.config, options.noBrowser);
}

// OpenAccount also checks the file type, so a file in the directory that is not an account is
// refused rather than deleted.
int Remove(const AccountDirectory& directory, const Options& options)
{
    AccountFile file("");
    if (std::string error = OpenAccount(directory, options.name, &file); !error.empty())
        return Fail(error);
    // The directory entry goes; a link's target is left alone.
    if (unlink(file.Path().c_str()) != 0)
        return Fail("cannot remove " + file.Path() + ": " + strerror(errno));
    return AccountCommand::kOk;
}

// Has two paths: --keyring moves the password and returns early, otherwise a FIELD is needed. On
// both, argument mistakes are reported before the account is opened, so they give the usage status
// whether or not the account exists.
int Set(const AccountDirectory& directory, const Options& options)
{
    if (options.keyring) {
        // FIELD may be left out with --keyring, so "set NAME --keyring" and "set NAME password
        // --keyring" do the same, while "set NAME user --keyring" is a usage error.
        if (!options.field.empty() && options.field != "password")
            return Usage("--keyring only goes with the password");
        if (options.valueGiven)
            return Usage("the password is never taken from the command line; "
                         "type it when asked, or pass it on standard input with --password-stdin");
        AccountFile file("");
        if (std::string error = OpenAccount(directory, options.name, &file); !error.empty())
            return Fail(error);
        PasswordPrompt password;
        if (std::string error = ReadPassword(options, &password); !error.empty())
            return Fail(error);
        // The secret is filed under the user and host that the file holds at this moment, not
        // under anything from the command line.
        std::string user = file.Read(*AccountField::ByKey("user"));
        std::string host = file.Read(*AccountField::ByKey("host"));
        if (std::string error = StoreInKeyring(user, host, password); !error.empty())
            return Fail(error);
        // Emptied only after the keyring has taken the password; in the other order a refusal by
        // the keyring would leave the account with no password at all.
        if (std::string error = file.Write(AccountField::Password(), "", 0); !error.empty())
            return Fail(error);
        return AccountCommand::kOk;
    }
    if (options.field.empty())
        return Usage("set needs a FIELD (user, host, real-name, reply-to or password), or --keyring");
    const AccountField* field = AccountField::ByKey(options.field);
    if (field == nullptr)
        return Usage("unknown field " + options.field + "; one of user, host, real-name, reply-to, password");
    // These three tests leave two valid forms: the password without --value, or another field with
    // --value and without --password-stdin.
    if (field->secret && options.valueGiven)
        return Usage("the password is never taken from the command line; "
                     "type it when asked, or pass it on standard input with --password-stdin");
    if (!field->secret && !options.valueGiven)
        return Usage(std::string("set ") + field->key + " needs --value");
    if (!field->secret && options.passwordStdin)
        return Usage("--password-stdin only goes with the password field");

    AccountFile file("");
    if (std::string error = OpenAccount(directory, options.name, &file); !error.empty())
        return Fail(error);
    // ReadPassword has already applied the field's limits, as options.keyring is false on this
    // path, so ValueProblem is not needed.
    if (field->secret) {
        PasswordPrompt password;
        if (std::string error = ReadPassword(options, &password); !error.empty())
            return Fail(error);
        if (std::string error = file.Write(*field, password.data(), password.size()); !error.empty())
            return Fail(error);
        return AccountCommand::kOk;
    }
    // Write stores whatever it is given, so the old value is replaced only once the new one has
    // passed this check.
    if (std::string error = ValueProblem(*field, options.value); !error.empty())
        return Fail(error);
    if (std::string error = file.Write(*field, options.value.data(), options.value.size()); !error.empty())
        return Fail(error);
    return AccountCommand::kOk;
}

} // namespace

int AccountCommand::Main(int argc, char** argv)
{
    Options options;
    CommandLine commandLine {"Manage vexamund's account files", "vexamund-account", VEXAMUND_VERSION};
    CLI::App& app = commandLine.App();
    app.require_subcommand(1);
    app.add_option("--dir", options.dir,
                   "The Accounts directory (default: vexamund's, beside it when its directory is yours, "
                   "else $XDG_CONFIG_HOME/vexamund/Accounts)");
    // Subcommands hand options they do not know (--dir) back to the main
    // command, so --dir may come before or after the subcommand.
    app.fallthrough();

    CLI::App* add = app.add_subcommand("add", "Create an account file");
    add->add_option("NAME", options.name, "Account name (the file name; \"Default\" sends the queued mail)")
        ->required();
    add->add_option("--user", options.user, "User name on the POP server")->required();
    add->add_option("--host", options.host, "POP server host")->required();
    add->add_option("--real-name", options.realName, "Your name");
    add->add_option("--reply-to", options.replyTo, "Reply-to address");
    add->add_flag("--password-stdin", options.passwordStdin, "Read the password from the first line of standard input");
    add->add_flag("--keyring", options.keyring, "Keep the password in the desktop keyring, not in the file");

    CLI::App* list = app.add_subcommand("list", "List the accounts (never shows passwords)");

    CLI::App* show = app.add_subcommand("show", "Show one account (never shows the password)");
    show->add_option("NAME", options.name, "Account name")->required();

    CLI::App* check = app.add_subcommand(
        "check", "Log in to the account's server and show how it went (reads nothing, deletes nothing)");
    check->add_option("NAME", options.name, "Account name")->required();
    check->add_option("--config", options.config,
                      "The mail service's settings file (default: ~/.config/vexamund/maild.toml)");

    CLI::App* oauth = app.add_subcommand(
        "oauth", "Sign in to the account's OAuth2 provider once and keep the refresh token in the keyring");
    oauth->add_option("NAME", options.name, "Account name")->required();
    oauth->add_option("--config", options.config,
                      "The mail service's settings file (default: ~/.config/vexamund/maild.toml)");
    oauth->add_flag("--no-browser", options.noBrowser, "Only print the address to open; do not start a browser");

    CLI::App* remove = app.add_subcommand("remove", "Remove an account file");
    remove->add_option("NAME", options.name, "Account name")->required();

    CLI::App* set = app.add_subcommand("set", "Change one setting of an account");
    set->add_option("NAME", options.name, "Account name")->required();
    set->add_option("FIELD", options.field, "user, host, real-name, reply-to or password");
    // The option object is kept because its count, read after parsing, is what sets valueGiven.
    CLI::Option* value = set->add_option("--value", options.value, "The new value (not for the password)");
    set->add_flag("--password-stdin", options.passwordStdin, "Read the password from the first line of standard input");
    set->add_flag("--keyring", options.keyring,
                  "Move the password into the desktop keyring (asked anew) and empty it in the file");

    // A status here ends the run at once; an empty optional means the options are filled and the
    // work can begin.
    if (std::optional<int> status = commandLine.Parse(argc, argv, kUsage))
        return *status;
    options.valueGiven = value->count() > 0;

    std::string dir = options.dir;
    // An empty --dir counts as none given and falls back to the default as well.
    if (dir.empty()) {
        dir = AccountDirectory::DefaultPath();
        if (dir.empty())
            return Fail("cannot find the Accounts directory (no /proc/self/exe, or no home directory); use --dir");
    }
    AccountDirectory directory(dir);

    try {
        // list goes first because it takes no NAME: options.name is empty then, and CheckName
        // would refuse it.
        if (list->parsed())
            return List(directory);
        // Must come before any subcommand builds a path from the name: PathOf only joins with a
        // slash, so "../x" would point outside the Accounts directory.
        if (std::string error = AccountDirectory::CheckName(options.name); !error.empty())
            return Usage(error);
        if (add->parsed())
            return Add(directory, options);
        if (show->parsed())
            return Show(directory, options);
        if (remove->parsed())
            return Remove(directory, options);
        if (check->parsed())
            return Check(directory, options);
        if (oauth->parsed())
            return SignIn(directory, options);
        if (set->parsed())
            return Set(directory, options);
    } catch (const std::exception& e) {
        return Fail(std::string("unexpected failure: ") + e.what());
    }
    // require_subcommand(1) already rules this out; the line gives the function a status on its
    // last path too.
    return Usage("no command given");
}
