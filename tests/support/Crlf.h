// ToCrlf: a message written with LF line ends, as a test writes it, with
// CRLF ones, as an MTA stores it and as it travels (DovecotServer::AddMessage,
// what an SMTP server receives). Every LF gets a CR before it, a lone CR
// stays as it is.
#pragma once

#include <string>

std::string ToCrlf(const std::string& lf);
