# The administration routes against the real server on loopback.
varnel_add_test(admin_api_test.cc varnel_core varnel_fake_printer varnel_test_http)
varnel_add_test(admin_remote_test.cc varnel_core)
