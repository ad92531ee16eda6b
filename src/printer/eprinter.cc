// Printer interfaces and the configuration file.
