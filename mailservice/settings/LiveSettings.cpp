/*
 * Keeps one parsed settings snapshot and replaces it when the file on disk differs from the one
 * last read. Load reads first and must succeed; after that Current takes the mutex, stats the file
 * and hands the stamp to ReloadLocked when it changed or was too recent to rely on. ReloadLocked
 * parses into a fresh object and swaps the shared pointer only for new, valid content, so
 * snapshots already handed out stay as they were.
 */
#include <mailservice/settings/LiveSettings.h>

#include <mailservice/common/Log.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/stat.h>

namespace {

int64_t Nanoseconds(const timespec& t)
{
    // The cast comes before the product so that it is computed in 64 bits even where time_t is
    // narrower.
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void LogNotices(const Settings& settings)
{
    for (const std::string& notice : settings.notices)
        Log::Line("settings: %s", Log::Printable(notice).c_str());
}

} // namespace

bool LiveSettings::Stamp::operator==(const Stamp& other) const
{
    // An editor that saves by renaming a new file into place shows in ino; an edit whose mtime was
    // put back still shows in ctime.
    return error == other.error && dev == other.dev && ino == other.ino && size == other.size &&
           mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
}

LiveSettings::LiveSettings(std::string path, bool must_exist, Settings::CaFileCheck check_ca_file)
    : path_(std::move(path)), must_exist_(must_exist), check_ca_file_(check_ca_file)
{
}

LiveSettings::Stamp LiveSettings::StatFile() const
{
    Stamp stamp;
    struct stat st { };
    if (stat(path_.c_str(), &st) != 0) {
        // The other fields stay 0, so two failures with the same errno compare equal and a file
        // that stays missing is not loaded at each call.
        stamp.error = errno;
        return stamp;
    }
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime_ns = Nanoseconds(st.st_mtim);
    stamp.ctime_ns = Nanoseconds(st.st_ctim);
    return stamp;
}

bool LiveSettings::Racy(const Stamp& stamp)
{
    if (stamp.error != 0)
        return false;
    // For a file changed at 100.0 s, a stamp judged at 101.5 s is racy (1.5 s is below kRacyNs)
    // and one judged at 102.0 s is not.
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // A clock set back makes every stamp look recent: read again, which
    // costs a parse and changes nothing when the content is the same.
    return Nanoseconds(now) - std::max(stamp.mtime_ns, stamp.ctime_ns) < kRacyNs;
}

Result<void> LiveSettings::Load()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The stat before the read: an edit between the two is seen next time.
    const Stamp stamp = StatFile();
    Result<Settings> loaded = Settings::Load(path_, must_exist_, check_ca_file_);
    if (!loaded.ok())
        return Result<void>::Fail(loaded.status(), loaded.message());
    seen_ = stamp;
    racy_ = Racy(stamp);
    current_ = std::make_shared<const Settings>(std::move(loaded.value()));
    LogNotices(*current_);
    return Result<void>::Ok();
}

std::shared_ptr<const Settings> LiveSettings::Current()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Stamp stamp = StatFile();
    if (current_ != nullptr && (!(stamp == seen_) || racy_))
        ReloadLocked(stamp);
    return current_;
}

void LiveSettings::ReloadLocked(const Stamp& stamp)
{
    // Recorded before the load can fail, so a broken file is not parsed at every call once its
    // stamp is old enough.
    seen_ = stamp;
    racy_ = Racy(stamp);
    Result<Settings> loaded = Settings::Load(path_, must_exist_, check_ca_file_);
    if (!loaded.ok()) {
        if (loaded.message() != last_error_) {
            Log::Line("settings: %s; the settings read before stay in force until the file is mended",
                      Log::Printable(loaded.message()).c_str());
            last_error_ = loaded.message();
        }
        return;
    }
    const bool mended = !last_error_.empty();
    last_error_.clear();
    if (loaded.value().content_hash == current_->content_hash) {
        if (mended)
            Log::Line("settings: %s can be read again; the settings in force stay as they are",
                      Log::Printable(path_).c_str());
        return; // touched, or put back as it was
    }
    Settings next = std::move(loaded.value());
    // next keeps the new content_hash even when state_dir is put back, so this message is not
    // repeated for the same content.
    if (next.state_dir != current_->state_dir) {
        Log::Line("settings: state_dir changes when the service starts again; until then it stays %s",
                  Log::Printable(current_->state_dir).c_str());
        next.state_dir = current_->state_dir;
    }
    if (next.content_hash == 0)
        Log::Line("settings: %s is gone: every setting has its default from now on", Log::Printable(path_).c_str());
    else
        Log::Line("settings: %s changed: read again, in force from now on", Log::Printable(path_).c_str());
    current_ = std::make_shared<const Settings>(std::move(next));
    LogNotices(*current_);
}
