/*
 * Copies byte by byte without looking back, so an existing "\r\n" becomes "\r\r\n".
 */
#include <tests/support/Crlf.h>

std::string ToCrlf(const std::string& lf)
{
    std::string out;
    out.reserve(lf.size() + lf.size() / 20);
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}
