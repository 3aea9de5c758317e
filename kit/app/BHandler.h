// BHandler: an object that handles messages.
#pragma once

#include <kit/support/SupportDefs.h>

#include <string>

class BLooper;
class BMessage;

class BHandler {
public:
    explicit BHandler(const char* name = nullptr);
    virtual ~BHandler();

    BHandler(const BHandler&) = delete;
    BHandler& operator=(const BHandler&) = delete;

    // The default does nothing with the message.
    virtual void MessageReceived(BMessage* message);

    const char* Name() const { return fName.c_str(); }
    BLooper* Looper() const { return fLooper; }

private:
    friend class BLooper;
    std::string fName;
    BLooper* fLooper = nullptr;
};
