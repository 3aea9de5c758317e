// LiveSettings: the settings file read again when it changes, a broken edit
// that keeps what is in force, and snapshots that no reload changes.
#include <mailservice/settings/LiveSettings.h>
#include <mailservice/tls/TlsClientContext.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class LiveSettingsTest : public ::testing::Test {
protected:
    std::string Write(const std::string& text) { return dir_.Write("maild.toml", text); }
    // Current(), with what it logged in *log (without the lines' prefix).
    std::shared_ptr<const Settings> Current(LiveSettings& live, std::string* log)
    {
        testing::internal::CaptureStderr();
        std::shared_ptr<const Settings> s = live.Current();
        *log = testing::internal::GetCapturedStderr();
        const std::string prefix = "vexamund-maild: ";
        for (size_t at = 0; (at = log->find(prefix, at)) != std::string::npos;)
            log->erase(at, prefix.size());
        return s;
    }

    TempDir dir_ {"vx-live-settings-"};
};

TEST_F(LiveSettingsTest, AnEditIsInForceAtTheNextCallAndABrokenOneKeepsTheSettings)
{
    const std::string path = Write("io_timeout = 11\n");
    LiveSettings live(path, true, TlsClientContext::CheckCaFile);
    ASSERT_TRUE(live.Load().ok());
    std::string log;
    std::shared_ptr<const Settings> first = Current(live, &log);
    EXPECT_EQ(first->io_timeout_s, 11);
    EXPECT_EQ(log, "");

    // Same size, within the same clock tick as the first write: the stat
    // alone may not tell them apart.
    Write("io_timeout = 12\n");
    std::shared_ptr<const Settings> second = Current(live, &log);
    EXPECT_EQ(second->io_timeout_s, 12);
    EXPECT_EQ(log, "settings: " + path + " changed: read again, in force from now on\n");
    EXPECT_EQ(first->io_timeout_s, 11) << "a snapshot changed under its holder";

    const struct {
        const char* what;
        std::string text;
        std::string error;
    } broken[] = {
        {"syntax", "io_timeout = = 13\n", path + ":1: "},
        {"value", "io_timeout = 0\n", path + ":1: key 'io_timeout': "},
        {"unknown key", "colour = 1\nio_timeout = 13\n", path + ":1: key 'colour': unknown key"},
        {"entry", "io_timeout = 13\n[[account]]\nuser = \"a\"\nhost = \"h:0\"\n", path + ":4: key 'account.host'"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.what);
        Write(c.text);
        std::shared_ptr<const Settings> kept = Current(live, &log);
        EXPECT_EQ(kept.get(), second.get());
        EXPECT_EQ(log.rfind("settings: " + c.error, 0), 0u) << log;
        EXPECT_NE(log.find("; the settings read before stay in force until the file is mended\n"), std::string::npos)
            << log;
        // Said once, not at every check.
        EXPECT_EQ(Current(live, &log).get(), second.get());
        EXPECT_EQ(log, "");
    }

    // Put back as it was: nothing changes, and the log says it reads again.
    Write("io_timeout = 12\n");
    EXPECT_EQ(Current(live, &log).get(), second.get());
    EXPECT_EQ(log, "settings: " + path + " can be read again; the settings in force stay as they are\n");

    // Replaced by a new file (as editors save), with a state_dir of its own:
    // everything but the state_dir is in force.
    const std::string other = dir_.Write("new.toml", "io_timeout = 14\nstate_dir = \"" + dir_.File("other") + "\"\n");
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    std::shared_ptr<const Settings> third = Current(live, &log);
    EXPECT_EQ(third->io_timeout_s, 14);
    EXPECT_EQ(third->state_dir, first->state_dir);
    EXPECT_EQ(log, "settings: state_dir changes when the service starts again; until then it stays " +
                       first->state_dir + "\nsettings: " + path + " changed: read again, in force from now on\n");
}

TEST_F(LiveSettingsTest, TheDefaultFileRemovedMeansTheDefaultsAndAGivenOneKeepsTheSettings)
{
    for (bool must_exist : {false, true}) {
        SCOPED_TRACE(must_exist ? "--config FILE" : "the default path");
        const std::string path = Write("io_timeout = 21\n");
        LiveSettings live(path, must_exist, TlsClientContext::CheckCaFile);
        ASSERT_TRUE(live.Load().ok());
        std::string log;
        ASSERT_EQ(Current(live, &log)->io_timeout_s, 21);
        ASSERT_EQ(unlink(path.c_str()), 0);
        std::shared_ptr<const Settings> after = Current(live, &log);
        if (must_exist) {
            EXPECT_EQ(after->io_timeout_s, 21);
            EXPECT_NE(log.find(path + ": cannot read settings: No such file or directory; the settings read before "
                                      "stay in force"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(after->io_timeout_s, Settings::Defaults().io_timeout_s);
            EXPECT_EQ(log, "settings: " + path + " is gone: every setting has its default from now on\n");
        }
    }
}

// A check holds one snapshot from start to end while other threads read
// the file again: every snapshot is one version of the file, whole.
TEST_F(LiveSettingsTest, SnapshotsAreWholeWhileTheFileChangesBesideThem)
{
    auto version = [](int n) {
        return "io_timeout = " + std::to_string(n) + "\nconnect_timeout = " + std::to_string(n) +
               "\ncheck_timeout = " + std::to_string(n) + "\n";
    };
    const std::string path = Write(version(1));
    LiveSettings live(path, true, TlsClientContext::CheckCaFile);
    ASSERT_TRUE(live.Load().ok());
    std::atomic<bool> done {false};
    std::atomic<int> torn {0};
    testing::internal::CaptureStderr(); // the reload lines
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                std::shared_ptr<const Settings> s = live.Current();
                const int n = s->io_timeout_s;
                if (s->connect_timeout_s != n || s->check_timeout_s != n)
                    ++torn;
            }
        });
    }
    constexpr int kVersions = 200;
    for (int n = 2; n <= kVersions; ++n) {
        // Written whole under another name and moved in, as editors save.
        const std::string next = dir_.Write("next.toml", version(n));
        ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
    }
    // The last version is seen by the next call, whoever makes it.
    EXPECT_EQ(live.Current()->io_timeout_s, kVersions);
    done = true;
    for (std::thread& t : readers)
        t.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
