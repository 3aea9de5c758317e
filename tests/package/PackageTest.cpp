// The Debian package as a user gets it: built with the README's commands on
// a tree that has only the packages of `scripts/install-deps --build`
// (GoogleTest and Google Benchmark hidden from CMake), inspected and
// unpacked with dpkg-deb, its programs run from the unpacked tree against a
// private Dovecot, by root and by a user who is not root; and the systemd
// user units that `cmake --install` writes, checked with systemd-analyze.
#include <tests/package/DebianPackage.h>

#include <tests/e2e/ProgramRun.h>
#include <tests/support/Connectable.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/MailService.h>
#include <tests/support/MissingTool.h>
#include <tests/support/OtherUser.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <kit/storage/BFile.h>
#include <kit/storage/BResources.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char kSignature[] = "application/x-vnd.qel.vexamund";

std::string RealPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

// The value of `key` in a unit file ("" when it has none).
std::string UnitValue(const std::string& unit, const std::string& key)
{
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return std::string();
}

bool OnPath(const std::string& program)
{
    return !DebianPackage::Which(program).empty();
}

class PackageTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fMissing = DebianPackage::MissingTools();
        if (!fMissing.empty())
            return;
        fWork = new TempDir("vx-package-");
        fPackage = new DebianPackage(fWork->File("build"), fWork->File("out"));
        if (fPackage->error().empty())
            fUnpackError = fPackage->Unpack(fWork->File("root"));
        fRoot = RealPath(fWork->File("root"));
    }

    static void TearDownTestSuite()
    {
        delete fPackage;
        fPackage = nullptr;
        delete fWork;
        fWork = nullptr;
    }

    void SetUp() override
    {
        VX_REQUIRE_INSTALLED(fMissing.empty(), fMissing.substr(fMissing.empty() ? 0 : 1)
                                                   << ", to build and inspect the package,");
        ASSERT_TRUE(fPackage->error().empty()) << fPackage->error();
        ASSERT_TRUE(fUnpackError.empty()) << fUnpackError;
    }

    static std::string Root(const std::string& path) { return fRoot + path; }

    static inline std::string fMissing;
    static inline TempDir* fWork = nullptr;
    static inline DebianPackage* fPackage = nullptr;
    static inline std::string fUnpackError;
    static inline std::string fRoot;
};

TEST_F(PackageTest, IsNamedForVersionAndArchitecture)
{
    ProgramResult arch = DebianPackage::Run({"dpkg", "--print-architecture"});
    ASSERT_EQ(arch.status, 0) << arch.err;
    std::string architecture = arch.out.substr(0, arch.out.find('\n'));
    EXPECT_EQ(fPackage->FileName(), "vexamund_" VX_VERSION "_" + architecture + ".deb");
    EXPECT_EQ(fPackage->Field("Package"), "vexamund");
    EXPECT_EQ(fPackage->Field("Version"), VX_VERSION);
}

// The README's build needs only the --build set: without GoogleTest and
// Google Benchmark it configures (the suite's set-up), leaves the tests and
// the benchmarks out, and builds and packages the programs.
TEST_F(PackageTest, IsBuiltWithoutGoogleTestOrGoogleBenchmark)
{
    const std::string build = fPackage->BuildDirectory();
    const std::string cache = TempDir::Read(build + "/CMakeCache.txt");
    EXPECT_NE(cache.find("\nVEXAMUND_TESTS:BOOL=OFF\n"), std::string::npos);
    EXPECT_NE(cache.find("\nVEXAMUND_BENCH:BOOL=OFF\n"), std::string::npos);
    struct stat st { };
    EXPECT_NE(stat((build + "/tests").c_str(), &st), 0) << "the tests were configured";
    EXPECT_NE(stat((build + "/bench").c_str(), &st), 0) << "the benchmarks were configured";
    const std::string commands = TempDir::Read(build + "/compile_commands.json");
    ASSERT_NE(commands.find("/app/Appl.cpp"), std::string::npos) << "no compile commands";
    for (const char* word : {"gtest", "gmock", "benchmark", VX_SOURCE_DIR "/tests/", VX_SOURCE_DIR "/bench/"})
        EXPECT_EQ(commands.find(word), std::string::npos) << word << " in a compile command";
}

// Debian's hardening flags (dpkg-buildflags, hardening=+all) reach every
// program: position-independent, bound at start, the stack protector, and
// fortified libc calls.
TEST_F(PackageTest, ProgramsAreBuiltWithDebiansHardeningFlags)
{
    for (const char* program :
         {"vexamund", "vexamund-maild", "vexamund-account", "vexamund-enqueue", "vexamund-report"}) {
        SCOPED_TRACE(program);
        const std::string path = Root(std::string("/usr/bin/") + program);
        ProgramResult header = DebianPackage::Run({"readelf", "-h", "-d", "-W", path});
        ASSERT_EQ(header.status, 0) << header.err;
        EXPECT_NE(header.out.find("DYN (Position-Independent Executable file)"), std::string::npos) << header.out;
        EXPECT_NE(header.out.find("(FLAGS)              BIND_NOW"), std::string::npos) << header.out;
        EXPECT_NE(header.out.find("Flags: NOW PIE"), std::string::npos) << header.out;
        ProgramResult symbols = DebianPackage::Run({"readelf", "--dyn-syms", "-W", path});
        ASSERT_EQ(symbols.status, 0) << symbols.err;
        int protector = 0;
        int fortified = 0; // __memcpy_chk, __snprintf_chk, ...
        std::istringstream lines(symbols.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" __stack_chk_fail@") != std::string::npos)
                protector++;
            else if (line.find("_chk@") != std::string::npos)
                fortified++;
        }
        EXPECT_EQ(protector, 1) << "no stack protector";
        EXPECT_GT(fortified, 0) << "no fortified call";
    }
}

TEST_F(PackageTest, HoldsEveryFileWhereDebianKeepsIt)
{
    std::set<std::string> paths = fPackage->Paths();
    const char* expected[] = {
        "/usr/bin/vexamund",
        "/usr/bin/vexamund-maild",
        "/usr/bin/vexamund-account",
        "/usr/bin/vexamund-enqueue",
        "/usr/bin/vexamund-report",
        "/usr/share/man/man1/vexamund.1.gz",
        "/usr/share/man/man1/vexamund-maild.1.gz",
        "/usr/share/man/man1/vexamund-account.1.gz",
        "/usr/share/man/man1/vexamund-enqueue.1.gz",
        "/usr/share/man/man1/vexamund-report.1.gz",
        "/usr/share/man/man5/vexamund-maild.toml.5.gz",
        "/usr/share/applications/vexamund.desktop",
        "/usr/share/icons/hicolor/16x16/apps/vexamund.png",
        "/usr/share/icons/hicolor/32x32/apps/vexamund.png",
        "/usr/share/icons/hicolor/16x16/mimetypes/application-x-vnd.qel.vexamund.account.png",
        "/usr/share/icons/hicolor/32x32/mimetypes/application-x-vnd.qel.vexamund.account.png",
        "/usr/share/mime/packages/vexamund-account.xml",
        "/usr/lib/systemd/user/vexamund-maild.service",
        "/usr/lib/systemd/user/vexamund.service",
        "/usr/lib/systemd/user/vexamund.timer",
        "/usr/share/doc/vexamund/copyright",
        "/usr/share/doc/vexamund/changelog.gz",
    };
    for (const char* path : expected)
        EXPECT_EQ(paths.count(path), 1u) << path << " is not in the package";
    for (const std::string& path : paths) {
        EXPECT_TRUE(path == "/usr" || path.rfind("/usr/", 0) == 0) << path << " is outside /usr";
        EXPECT_NE(path.rfind("/usr/local", 0), 0u) << path;
    }
    for (const char* program :
         {"vexamund", "vexamund-maild", "vexamund-account", "vexamund-enqueue", "vexamund-report"}) {
        struct stat st { };
        ASSERT_EQ(stat(Root(std::string("/usr/bin/") + program).c_str(), &st), 0) << program;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << program;
    }
}

TEST_F(PackageTest, DependsOnTheLibrariesItsProgramsUse)
{
    // Computed by dpkg-shlibdeps from the programs, so each library they
    // link appears with a version.
    std::string depends = fPackage->Field("Depends");
    for (const char* library : {"libc6 (>=", "libssl3 (>=", "libcurl4 (>=", "libsdl2-2.0-0 (>=",
                                "libsdl2-ttf-2.0-0 (>=", "libfontconfig1 (>=", "libtomlplusplus3 (>="})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " missing from: " << depends;
}

TEST_F(PackageTest, LintianFindsNoErrorOrWarningAndNoMissingHardening)
{
    ASSERT_TRUE(OnPath("lintian")) << "lintian is not installed (scripts/install-deps installs it)";
    // lintian leaves a cache file in its TMPDIR; it goes with this directory.
    TempDir scratch("vx-lintian-");
    ProgramResult r = ProgramRun({DebianPackage::Which("lintian"), "--pedantic", "--display-info", fPackage->File()})
                          .Env("TMPDIR", scratch.path())
                          .Wait(240);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
        // hardening-no-bindnow, hardening-no-fortify-functions, hardening-no-pie, ...
        EXPECT_EQ(line.find(": hardening-"), std::string::npos) << line;
        if (!line.empty())
            std::printf("lintian: %s\n", line.c_str());
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(PackageTest, ProgramsAreStrippedAndVexamundKeepsItsResources)
{
    const std::string vexamund = Root("/usr/bin/vexamund");
    for (const char* program :
         {"vexamund", "vexamund-maild", "vexamund-account", "vexamund-enqueue", "vexamund-report"}) {
        ProgramResult sections = DebianPackage::Run({"readelf", "-S", "-W", Root(std::string("/usr/bin/") + program)});
        ASSERT_EQ(sections.status, 0) << sections.err;
        EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << program << " is not stripped";
        EXPECT_EQ(sections.out.find(".comment"), std::string::npos) << program << " keeps .comment";
    }
    BFile file(vexamund.c_str(), B_READ_ONLY);
    ASSERT_EQ(file.InitCheck(), B_OK);
    BResources resources;
    ASSERT_EQ(resources.SetTo(&file), B_OK) << "the packaged vexamund lost its resource block";
    size_t size = 0;
    const void* signature = resources.FindResource('MIMS', "BEOS:APP_SIG", &size);
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(signature), size), std::string(kSignature, sizeof kSignature));
    EXPECT_TRUE(resources.HasResource('ICON', "BEOS:L:STD_ICON"));
}

TEST_F(PackageTest, UnitsRunThePackagedProgramsAndCheckEveryQuarterHour)
{
    std::string maild = TempDir::Read(Root("/usr/lib/systemd/user/vexamund-maild.service"));
    std::string service = TempDir::Read(Root("/usr/lib/systemd/user/vexamund.service"));
    std::string timer = TempDir::Read(Root("/usr/lib/systemd/user/vexamund.timer"));
    EXPECT_EQ(UnitValue(maild, "ExecStart"), "/usr/bin/vexamund-maild");
    // Restarted after a failure, but not after bad settings (2) or a second
    // instance (3), where a restart cannot help; stopped with SIGTERM, which
    // ends a running check within seconds.
    EXPECT_EQ(UnitValue(maild, "Restart"), "on-failure");
    EXPECT_EQ(UnitValue(maild, "RestartPreventExitStatus"), "2 3");
    EXPECT_EQ(UnitValue(maild, "KillSignal"), "SIGTERM");
    EXPECT_EQ(UnitValue(service, "ExecStart"), "/usr/bin/vexamund");
    EXPECT_EQ(UnitValue(service, "Type"), "oneshot");
    EXPECT_EQ(UnitValue(service, "Environment"), "VEXAMUND_HEADLESS=1");
    EXPECT_EQ(UnitValue(service, "Wants"), "vexamund-maild.service");
    EXPECT_EQ(UnitValue(timer, "OnCalendar"), "*:0/15");
    EXPECT_EQ(UnitValue(timer, "Persistent"), "true");
    EXPECT_EQ(UnitValue(timer, "Unit"), "vexamund.service");
}

TEST_F(PackageTest, UnpackedProgramsCheckMailFromDovecot)
{
    ProgramResult version = DebianPackage::Run({Root("/usr/bin/vexamund-maild"), "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "vexamund-maild " VX_VERSION "\n");

    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    dovecot.AddMessage("alice", "From: bob@example.test\r\nSubject: packaged\r\n\r\nHello.\r\n");
    const std::string host = "127.0.0.1:" + std::to_string(dovecot.pop3s_port());

    // Run by root, who owns the directory of the unpacked programs: the
    // packaged vexamund-account puts the file beside itself, where the
    // packaged vexamund looks.
    ProgramResult added = ProgramRun({Root("/usr/bin/vexamund-account"), "add", "Default", "--user", "alice", "--host",
                                      host, "--password-stdin"})
                              .Input("alice-secret\n")
                              .Wait(30);
    ASSERT_EQ(added.status, 0) << added.err;

    TempDir serviceDir("vx-package-maild-");
    MailService::Options options;
    options.program = Root("/usr/bin/vexamund-maild");
    options.caFile = dovecot.ca_file();
    MailService service(serviceDir.path(), options);
    ASSERT_TRUE(service.Start());

    ProgramResult run = ProgramRun({Root("/usr/bin/vexamund")})
                            .Env("VEXAMUND_MAIL_SOCKET", service.Socket())
                            .Env("VEXAMUND_HEADLESS", "1")
                            .Unset("DISPLAY")
                            .Unset("WAYLAND_DISPLAY")
                            .Wait(120);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Accounts Path is: " + Root("/usr/bin/Accounts") +
                           "\n"
                           "Polling alice@" +
                           host +
                           "....\n"
                           "Sending queued mail with alice@" +
                           host +
                           ".\n"
                           "Finished..\n")
        << "service log:\n"
        << TempDir::Read(service.Log());
    EXPECT_EQ(service.CountDelivered(), 1);
    EXPECT_EQ(dovecot.CountMessages("alice"), 0u);
}

// A user who is not root, with the packaged programs only, as the README
// says: settings in ~/.config/vexamund/maild.toml, the service started as
// it is installed, an account added, one poll cycle. /usr/bin is root's, so
// the account goes into the user's own ~/.config/vexamund/Accounts.
constexpr uid_t kUser = 64021; // no other test runs as this uid

// The program at `argv` run as kUser in a session of its own: its home, its
// runtime directory, no display, no desktop bus, no variable of ours.
ProgramRun AsTheUser(std::vector<std::string> argv, const std::string& home, const std::string& runtime)
{
    ProgramRun run(std::move(argv));
    run.AsUser(kUser)
        .Env("HOME", home)
        .Env("XDG_RUNTIME_DIR", runtime)
        .Env("USER", "vx-user")
        .Env("LOGNAME", "vx-user");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "TMPDIR",
                             "VEXAMUND_MAIL_SOCKET", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
        run.Unset(name);
    return run;
}

// Gives `path` and everything below it to kUser.
void GiveToTheUser(const std::string& path)
{
    ASSERT_EQ(lchown(path.c_str(), kUser, kUser), 0) << path;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        ASSERT_EQ(lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
}

TEST_F(PackageTest, AUserWhoIsNotRootAddsAnAccountAndFetchesMailWithThePackagedPrograms)
{
    if (!OtherUser::Available())
        GTEST_SKIP() << "needs root to run the packaged programs as another user";
    ASSERT_EQ(chmod(fWork->path().c_str(), 0711), 0);
    if (!OtherUser::CanReach(kUser, Root("/usr/bin/vexamund")))
        GTEST_SKIP() << "another uid cannot reach " << fRoot << " (a private TMPDIR above it?)";

    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    dovecot.AddMessage("alice", "From: bob@example.test\r\nSubject: packaged, as a user\r\n\r\nHello.\r\n");
    const std::string host = "127.0.0.1:" + std::to_string(dovecot.pop3s_port());

    TempDir session("vx-package-user-");
    ASSERT_EQ(chmod(session.path().c_str(), 0711), 0);
    const std::string home = RealPath(session.path()) + "/home";
    const std::string runtime = RealPath(session.path()) + "/run";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // The server's certificate is signed by a CA of the test's own.
    const std::string ca = home + "/dovecot-ca.pem";
    std::filesystem::copy_file(dovecot.ca_file(), ca);
    std::filesystem::create_directories(home + "/.config/vexamund");
    {
        std::FILE* settings = std::fopen((home + "/.config/vexamund/maild.toml").c_str(), "w");
        ASSERT_NE(settings, nullptr);
        std::fprintf(settings, "ca_file = \"%s\"\n", ca.c_str());
        std::fclose(settings);
    }
    ASSERT_NO_FATAL_FAILURE(GiveToTheUser(home));
    ASSERT_NO_FATAL_FAILURE(GiveToTheUser(runtime));

    // What root's directory beside the programs holds stays as it is.
    const std::vector<std::string> besideBefore = TempDir::Names(Root("/usr/bin/Accounts"));

    // The service, as the packaged unit starts it: no options.
    std::atomic<int> maildPid {0};
    std::atomic<bool> maildEnded {false};
    ProgramResult maild;
    std::thread service([&] {
        maild = AsTheUser({Root("/usr/bin/vexamund-maild")}, home, runtime).Pid(&maildPid).Wait(240);
        maildEnded = true;
    });
    // Stops the service whatever happens below (SIGTERM, as systemd does).
    struct StopService {
        std::atomic<int>& pid;
        std::atomic<bool>& ended;
        std::thread& thread;
        ~StopService()
        {
            WaitUntil([&] { return pid.load() > 0 || ended.load(); }, std::chrono::seconds(30));
            if (!ended.load() && pid.load() > 0)
                kill(pid.load(), SIGTERM);
            thread.join();
        }
    } stop {maildPid, maildEnded, service};
    const std::string socket = runtime + "/vexamund/mail.sock";
    ASSERT_TRUE(WaitUntil(
        [&] {
            return maildEnded.load() || OtherUser::Run(kUser, [&socket] { return Connectable(socket) ? 0 : 1; }) == 0;
        },
        std::chrono::seconds(30)))
        << "the packaged vexamund-maild does not serve " << socket;
    ASSERT_FALSE(maildEnded.load()) << "vexamund-maild ended: " << maild.err;

    ProgramResult added = AsTheUser({Root("/usr/bin/vexamund-account"), "add", "Default", "--user", "alice", "--host",
                                     host, "--password-stdin"},
                                    home, runtime)
                              .Input("alice-secret\n")
                              .Wait(30);
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    ProgramResult listed = AsTheUser({Root("/usr/bin/vexamund-account"), "list"}, home, runtime).Wait(30);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "Default\talice@" + host + "\n");

    ProgramResult run = AsTheUser({Root("/usr/bin/vexamund")}, home, runtime).Env("VEXAMUND_HEADLESS", "1").Wait(120);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string accounts = home + "/.config/vexamund/Accounts";
    EXPECT_EQ(run.out, "Accounts Path is: " + accounts + "\nPolling alice@" + host +
                           "....\nSending queued mail with alice@" + host + ".\nFinished..\n");

    // The user's own directory, private from the start, holds the account.
    struct stat st { };
    ASSERT_EQ(stat(accounts.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((accounts + "/Default").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(TempDir::Names(Root("/usr/bin/Accounts")), besideBefore);

    // The mail is in the user's ~/Maildir and gone from the server.
    const std::vector<std::string> delivered = TempDir::Names(home + "/Maildir/new");
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_EQ(stat((home + "/Maildir/new/" + delivered[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_NE(TempDir::Read(home + "/Maildir/new/" + delivered[0]).find("Subject: packaged, as a user"),
              std::string::npos);
    EXPECT_EQ(dovecot.CountMessages("alice"), 0u);

    kill(maildPid.load(), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return maildEnded.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(maild.status, 0) << maild.err;
    EXPECT_EQ(maild.err.find("alice-secret"), std::string::npos);
}

// `cmake --install --prefix ~/.local`: the units name the installed
// programs by absolute path and land where the user manager looks.
TEST(InstalledUnits, StartTheInstalledProgramsFromWhereSystemdLooks)
{
    VX_REQUIRE_INSTALLED(OnPath("systemd-analyze"), "systemd-analyze, to verify the units,");
    TempDir work("vx-units-");
    const std::string home = RealPath(work.path()) + "/home";
    const std::string prefix = home + "/.local";
    ProgramResult installed =
        ProgramRun({VX_CMAKE, "--install", VX_BUILD_DIR, "--prefix", prefix}).Env("HOME", home).Wait(300);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    const std::string units = prefix + "/share/systemd/user";
    // The user manager looks in ~/.local by itself; for any other prefix the
    // install names the command that makes the units known.
    const std::string link = "systemctl --user link ";
    EXPECT_EQ(installed.out.find(link), std::string::npos) << installed.out;
    const std::string other = work.File("opt");
    ProgramResult elsewhere =
        ProgramRun({VX_CMAKE, "--install", VX_BUILD_DIR, "--prefix", other}).Env("HOME", home).Wait(300);
    ASSERT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;
    const std::string otherUnits = other + "/share/systemd/user/";
    EXPECT_NE(elsewhere.out.find(link + otherUnits + "vexamund-maild.service " + otherUnits + "vexamund.service " +
                                 otherUnits + "vexamund.timer\n"),
              std::string::npos)
        << elsewhere.out;
    EXPECT_EQ(UnitValue(TempDir::Read(units + "/vexamund-maild.service"), "ExecStart"), prefix + "/bin/vexamund-maild");
    EXPECT_EQ(UnitValue(TempDir::Read(units + "/vexamund.service"), "ExecStart"), prefix + "/bin/vexamund");

    // The user manager of this HOME searches that directory. systemd-analyze
    // works without a running manager; it only needs a runtime directory.
    const std::string runtime = work.File("run");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    auto analyze = [&](std::vector<std::string> args) {
        std::vector<std::string> argv {DebianPackage::Which("systemd-analyze"), "--user"};
        argv.insert(argv.end(), args.begin(), args.end());
        return ProgramRun(argv)
            .Env("HOME", home)
            .Env("XDG_RUNTIME_DIR", runtime)
            .Env("MANPATH", prefix + "/share/man")
            .Env("TZ", "UTC")
            .Unset("XDG_DATA_HOME")
            .Unset("XDG_CONFIG_HOME")
            .Unset("XDG_DATA_DIRS")
            .Wait(60);
    };
    ProgramResult paths = analyze({"unit-paths"});
    ASSERT_EQ(paths.status, 0) << paths.err;
    EXPECT_NE(("\n" + paths.out).find("\n" + units + "\n"), std::string::npos) << paths.out;

    // verify loads each unit, checks that every ExecStart program exists
    // and is executable, and that the man pages of Documentation= open.
    ProgramResult verified =
        analyze({"verify", units + "/vexamund-maild.service", units + "/vexamund.service", units + "/vexamund.timer"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");

    // Every 15 minutes: the next three times the timer's calendar names.
    std::string calendar = UnitValue(TempDir::Read(units + "/vexamund.timer"), "OnCalendar");
    ProgramResult next = analyze({"calendar", "--iterations=3", calendar});
    ASSERT_EQ(next.status, 0) << next.err;
    std::vector<time_t> times;
    std::istringstream lines(next.out);
    for (std::string line; std::getline(lines, line);) {
        // "    Next elapse: Fri 2026-12-18 16:30:00 UTC", "       Iter. #2: ..."
        if (line.find("Next elapse: ") == std::string::npos && line.find("Iter. #") == std::string::npos)
            continue;
        struct tm t { };
        ASSERT_NE(strptime(line.c_str() + line.find(": ") + 2, "%a %Y-%m-%d %H:%M:%S", &t), nullptr) << line;
        times.push_back(timegm(&t));
    }
    ASSERT_EQ(times.size(), 3u) << next.out;
    EXPECT_EQ(times[1] - times[0], 15 * 60);
    EXPECT_EQ(times[2] - times[1], 15 * 60);
}

} // namespace
