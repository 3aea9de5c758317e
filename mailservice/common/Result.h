// Result<T>: a value, or a failure made of a status code and a message.
// Result<void>: the same for a call that gives nothing back but success.
//
// The one error shape at the mail service's room boundaries (DEVELOPERS.md,
// "Errors"). The message is for a human (a log line or a start-up error) and
// never holds a secret. The status is 0 only for success; failures carry an
// errno value or one of the service codes from MailDefs.h. Both are
// [[nodiscard]]: a caller that means to drop one says so with (void).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

template<typename T> class [[nodiscard]] Result {
public:
    static Result Ok(T value)
    {
        Result r;
        r.value_ = std::move(value);
        return r;
    }
    static Result Fail(int32_t status, std::string message)
    {
        Result r;
        r.status_ = status != 0 ? status : -1;
        r.message_ = std::move(message);
        return r;
    }

    bool ok() const { return status_ == 0; }
    int32_t status() const { return status_; }
    const std::string& message() const { return message_; }
    // Only when ok().
    T& value() { return *value_; }
    const T& value() const { return *value_; }

private:
    Result() = default;
    int32_t status_ = 0;
    std::string message_;
    std::optional<T> value_;
};

template<> class [[nodiscard]] Result<void> {
public:
    static Result Ok() { return Result(); }
    static Result Fail(int32_t status, std::string message)
    {
        Result r;
        r.status_ = status != 0 ? status : -1;
        r.message_ = std::move(message);
        return r;
    }

    bool ok() const { return status_ == 0; }
    int32_t status() const { return status_; }
    const std::string& message() const { return message_; }

private:
    Result() = default;
    int32_t status_ = 0;
    std::string message_;
};
