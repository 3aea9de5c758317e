// BFile: a regular file opened for reading and/or writing.
#pragma once

#include <kit/storage/BNode.h>
#include <kit/support/SupportDefs.h>

#include <fcntl.h>

constexpr uint32 B_READ_ONLY = O_RDONLY;
constexpr uint32 B_WRITE_ONLY = O_WRONLY;
constexpr uint32 B_READ_WRITE = O_RDWR;
constexpr uint32 B_CREATE_FILE = O_CREAT;
constexpr uint32 B_ERASE_FILE = O_TRUNC;
constexpr uint32 B_FAIL_IF_EXISTS = O_EXCL;
constexpr uint32 B_OPEN_AT_END = O_APPEND;

class BFile : public BNode {
public:
    BFile();
    BFile(const entry_ref* ref, uint32 openMode);
    BFile(const char* path, uint32 openMode);
    ~BFile() override;

    // openMode: B_READ_ONLY etc., or'ed with B_CREATE_FILE...; files are
    // created with mode 0600.
    status_t SetTo(const entry_ref* ref, uint32 openMode);
    status_t SetTo(const char* path, uint32 openMode);

    ssize_t Read(void* buffer, size_t size);
    ssize_t Write(const void* buffer, size_t size);
    // Return bytes transferred, or a negative status.
    ssize_t ReadAt(off_t position, void* buffer, size_t size) const;
    ssize_t WriteAt(off_t position, const void* buffer, size_t size);
    status_t GetSize(off_t* size) const;
    status_t Sync();

    int FileDescriptor() const { return fFd; }

private:
    int fFd = -1;
};
