varnel_add_test(process_test.cc varnel_base varnel_test_http)
target_compile_definitions(process_test PRIVATE VARNEL_BINARY="$<TARGET_FILE:varnel>")
add_dependencies(process_test varnel)
