// Message codes the kit itself knows.
#pragma once

#include <kit/support/SupportDefs.h>

constexpr uint32 B_QUIT_REQUESTED = '_QRQ';
constexpr uint32 B_REFS_RECEIVED = '_RRC';
constexpr uint32 B_SIMPLE_DATA = 'DATA';
constexpr uint32 B_READY_TO_RUN = '_RTR';

// Launch flags (the application's 'APPF' resource).
constexpr uint32 B_SINGLE_LAUNCH = 0x0;
constexpr uint32 B_MULTIPLE_LAUNCH = 0x1;
constexpr uint32 B_EXCLUSIVE_LAUNCH = 0x2;

// BApplication::InitCheck when another copy of a single-launch application
// already runs.
constexpr status_t B_ALREADY_RUNNING = EALREADY;
