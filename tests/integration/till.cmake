# The till-facing routes against the real server, fake printers and relay.
varnel_add_test(till_routes_test.cc varnel_core varnel_fake_printer varnel_fake_relay varnel_test_http)
