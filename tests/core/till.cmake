# Unit tests of the till-facing routes: receipts, Telegram copies, labels.
varnel_add_test(tspl01_test.cc varnel_core)
varnel_add_test(tspl02_test.cc varnel_core)
varnel_add_test(epos_test.cc varnel_core varnel_fake_printer)
varnel_add_test(telegram_test.cc varnel_core)
