// QueueMessage: puts one small message for bob@vx.test into the outbox at
// `outbox` (made if missing), as vexamund-enqueue would. The message file
// is written into `dir` first. Fails the calling test on any error.
#pragma once

#include <tests/support/TempDir.h>

#include <string>

void QueueMessage(const TempDir& dir, const std::string& outbox, const std::string& subject = "s");
