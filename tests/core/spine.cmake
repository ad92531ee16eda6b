varnel_add_test(runlog_test.cc varnel_core)
varnel_add_test(service_test.cc varnel_core varnel_test_http)
