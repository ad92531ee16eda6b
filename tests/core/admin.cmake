# Administration routes: local-access rule, configuration API, run log, ping.
varnel_add_test(local_access_test.cc varnel_core)
varnel_add_test(log_api_test.cc varnel_core)
varnel_add_test(config_api_test.cc varnel_core)
varnel_add_test(ping_api_test.cc varnel_core)
