// Service start and stop.
