// ScramChallenge: the "+ " line a SCRAM server answers
// "AUTH SCRAM-... <client-first>" with (RFC 5802 5.1): the client's nonce
// with a server part behind it, a fixed salt, and i=`count` as given (any
// text, so that a test can send what no real server would). "-ERR" when
// the line holds no nonce. For a ScriptedPop3Server responder.
#pragma once

#include <string>

std::string ScramChallenge(const std::string& auth_line, const std::string& count);
