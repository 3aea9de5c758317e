// LiveSettings: the service's settings file, read again when it changes.
//
// Current() is asked before each check and send. It looks at the file
// (one stat) and reads it again when the stat differs from the last one
// seen, or when the file changed so recently that a second edit within the
// file system's clock tick could hide behind an unchanged stat. A file
// whose content is what is in force (only touched) changes nothing. A file
// that no longer loads (a syntax error, a bad value, a ca_file that is
// gone, a --config file that was removed) leaves the settings in force as
// they are, with the error in the log, once for each error. When the
// default file is removed, the defaults are in force, as at a start
// without it.
//
// state_dir takes effect only when the service starts (the account list
// lives there): a change of it is logged and the old one stays in force.
//
// The notices of a file (Settings::notices: keys that no longer do
// anything) are logged each time it is put in force: at start, and after
// each change.
//
// Thread-safe. Each caller gets a snapshot that no reload changes while it
// holds it, so one check runs with one set of settings from start to end
// while another thread's call reads the file again.
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/settings/Settings.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

class LiveSettings {
public:
    // The file to follow, as Settings::Load takes it.
    LiveSettings(std::string path, bool must_exist, Settings::CaFileCheck check_ca_file);

    // The first read, at start: an error here is for the caller to report
    // (the service does not start). Must succeed before Current() is used.
    Result<void> Load();

    // The settings in force, read again first when the file changed.
    std::shared_ptr<const Settings> Current();

    const std::string& path() const { return path_; }

    // A change this recent (ns) is read again at the next call, whatever
    // the stat says: file times advance in ticks of the kernel's clock.
    static constexpr int64_t kRacyNs = 2'000'000'000;

private:
    struct Stamp {
        int error = 0; // errno of the stat (ENOENT: no file)
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtime_ns = 0;
        int64_t ctime_ns = 0;
        bool operator==(const Stamp& other) const;
    };
    Stamp StatFile() const;
    // Whether `stamp` is too recent to stand for the content read after it.
    static bool Racy(const Stamp& stamp);
    void ReloadLocked(const Stamp& stamp);

    const std::string path_;
    const bool must_exist_;
    const Settings::CaFileCheck check_ca_file_;
    std::mutex mutex_;
    std::shared_ptr<const Settings> current_;
    Stamp seen_;
    bool racy_ = false;
    std::string last_error_; // the error last logged; empty once a read works again
};
