// Never built with the rest (see CMakeLists.txt): the settings room reaching
// into the POP3 room, which it does not link.
#include <mailservice/pop3/Pop3Reader.h>
#include <mailservice/settings/Settings.h>

int vx_room_probe()
{
    return 0;
}
