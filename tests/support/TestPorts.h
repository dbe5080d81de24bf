#pragma once

#include "platform/Socket.h"

// Picks a free loopback port and keeps it bound without listening; returns 0 on failure. Both
// this socket and a listener reuse addresses, so a listener (in this process or another) can
// still bind and listen on the port, while the system hands the number to no other socket (port
// 0 binds and outgoing connections of the other tests running meanwhile): a port closed and
// reused later could be taken in between. Keep Reservation open until the port is done with.
inline int ReservePort(krx::platform::TListenSocket& Reservation) {
    if (!Reservation.Create() || !Reservation.Bind("127.0.0.1", "0")) {
        return 0;
    }
    return Reservation.LocalPort();
}
