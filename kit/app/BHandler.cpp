/*
 * Gives handlers a stored name and ignores unhandled messages.
 */
#include <kit/app/BHandler.h>

// A null name must not reach std::string's constructor.
BHandler::BHandler(const char* name) : fName(name ? name : "") { }

BHandler::~BHandler() = default;

void BHandler::MessageReceived(BMessage*) { }
