/*
 * Swaps the stdout pointer for a custom stream whose writes land in Write(), and swaps it back on
 * destruction.
 */
#include <tests/support/StdoutProbe.h>

StdoutProbe::StdoutProbe(std::function<void(const std::string&)> onWrite) : fOnWrite(std::move(onWrite))
{
    cookie_io_functions_t functions {};
    functions.write = &StdoutProbe::Write;
    FILE* probe = fopencookie(this, "w", functions);
    if (probe == nullptr)
        return; // stdout stays as it was; Text() stays empty
    setvbuf(probe, nullptr, _IOLBF, 0);
    // Text buffered earlier goes to the old stream first.
    fflush(stdout);
    fSaved = stdout;
    stdout = probe;
}

StdoutProbe::~StdoutProbe()
{
    if (fSaved == nullptr)
        return;
    // Closing flushes the rest through Write(), while the members it uses still exist.
    fclose(stdout);
    stdout = fSaved;
}

ssize_t StdoutProbe::Write(void* self, const char* data, size_t size)
{
    auto* probe = static_cast<StdoutProbe*>(self);
    std::string written(data, size);
    probe->fText += written;
    if (probe->fOnWrite)
        probe->fOnWrite(written);
    return static_cast<ssize_t>(size);
}
