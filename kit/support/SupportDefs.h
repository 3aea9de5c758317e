// Basic types and status codes shared by every kit.
//
// A status_t is 0 (B_OK) for success. Failures are errno values (positive),
// so strerror() gives their text; B_ERROR (-1) is a failure without a more
// precise cause.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

typedef int32 status_t;
typedef uint32 type_code;
typedef int32 thread_id;
typedef int32 team_id;
typedef int32 port_id;

constexpr status_t B_OK = 0;
constexpr status_t B_NO_ERROR = 0;
constexpr status_t B_ERROR = -1;
constexpr status_t B_BAD_VALUE = EINVAL;
constexpr status_t B_NO_MEMORY = ENOMEM;
constexpr status_t B_ENTRY_NOT_FOUND = ENOENT;
constexpr status_t B_NAME_NOT_FOUND = ENOENT;
constexpr status_t B_BAD_INDEX = ERANGE;
constexpr status_t B_BAD_TYPE = EPROTOTYPE;
constexpr status_t B_NO_INIT = ENXIO;
constexpr status_t B_NOT_ALLOWED = EPERM;
constexpr status_t B_PERMISSION_DENIED = EACCES;
constexpr status_t B_NOT_SUPPORTED = ENOTSUP;
constexpr status_t B_BUSY = EBUSY;
constexpr status_t B_TIMED_OUT = ETIMEDOUT;
constexpr status_t B_BAD_DATA = EBADMSG;

// Four-character codes: the first character is the most significant byte.
constexpr type_code B_ANY_TYPE = 'ANYT';
constexpr type_code B_STRING_TYPE = 'CSTR';
constexpr type_code B_INT32_TYPE = 'LONG';
constexpr type_code B_INT64_TYPE = 'LLNG';
constexpr type_code B_BOOL_TYPE = 'BOOL';
constexpr type_code B_FLOAT_TYPE = 'FLOT';
constexpr type_code B_DOUBLE_TYPE = 'DBLE';
constexpr type_code B_REF_TYPE = 'RREF';
constexpr type_code B_RAW_TYPE = 'RAWT';
constexpr type_code B_MESSAGE_TYPE = 'MSGG';
constexpr type_code B_MIME_STRING_TYPE = 'MIMS';
// Field type codes travel in flattened messages: their numbers never change.
static_assert(B_STRING_TYPE == 0x43535452, "'CSTR' is C S T R, most significant byte first");
static_assert(B_INT32_TYPE == 0x4C4F4E47, "'LONG' is L O N G, most significant byte first");

constexpr size_t B_FILE_NAME_LENGTH = 256;
constexpr size_t B_PATH_NAME_LENGTH = 1024;
constexpr size_t B_MIME_TYPE_LENGTH = 240;
constexpr size_t B_ATTR_NAME_LENGTH = 256;
static_assert(B_FILE_NAME_LENGTH == 256, "a leaf name's buffer");
static_assert(B_MIME_TYPE_LENGTH == 240, "a file type's buffer");
