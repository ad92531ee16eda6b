// TCP client sockets: connect with a time-out, writes with deadlines.
