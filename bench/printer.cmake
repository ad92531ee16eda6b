# Printer output benchmarks: one page through safeWrite to a loopback fake printer.
varnel_add_bench(printer_bench.cc varnel_printer varnel_fake_printer varnel_receipt_gen)
