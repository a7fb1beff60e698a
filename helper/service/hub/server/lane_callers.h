#pragma once

#include "pure/route_table.h"
#include "server/connection_table.h"

namespace orvalink::hub {

// Whom the lanes count the starts and stops of `ticket`'s connection for (Request::caller): the
// connection itself, or, when a task would wait for a lane's thread, the process at its other
// end, as the system's table of TCP connections names it, so that a caller gets one share of the
// lanes however many connections it opens. Where the system names no owners (Wine), or no longer
// has the connection, the connection is a caller of its own. The process is looked up once per
// connection, on a thread of its own; one read of the table answers for every connection
// admitted before it.
LaneCallerOf LaneCallerOfConnection(std::shared_ptr<ConnectionTicket> ticket);

}  // namespace orvalink::hub
