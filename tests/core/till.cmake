# Unit tests of the till-facing routes: receipts, Telegram copies, labels.
varnel_add_test(tspl01_test.cc varnel_core)
