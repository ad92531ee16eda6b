// Run log.
