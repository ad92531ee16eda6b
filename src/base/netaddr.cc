// IP address parsing and host/port splitting.
