// Message codes the kit itself knows.
#pragma once

#include <kit/support/SupportDefs.h>

constexpr uint32 B_QUIT_REQUESTED = '_QRQ';
constexpr uint32 B_REFS_RECEIVED = '_RRC';
constexpr uint32 B_SIMPLE_DATA = 'DATA';
constexpr uint32 B_READY_TO_RUN = '_RTR';
// The numbers other programs share (the first character in the most
// significant byte).
static_assert(B_QUIT_REQUESTED == 0x5F515251, "'_QRQ' is _ Q R Q, most significant byte first");
static_assert(B_REFS_RECEIVED == 0x5F525243, "'_RRC' is _ R R C, most significant byte first");
static_assert(B_SIMPLE_DATA == 0x44415441, "'DATA' is D A T A, most significant byte first");

// Launch flags (the application's 'APPF' resource).
constexpr uint32 B_SINGLE_LAUNCH = 0x0;
constexpr uint32 B_MULTIPLE_LAUNCH = 0x1;
constexpr uint32 B_EXCLUSIVE_LAUNCH = 0x2;

// BApplication::InitCheck when another copy of a single-launch application
// already runs.
constexpr status_t B_ALREADY_RUNNING = EALREADY;
