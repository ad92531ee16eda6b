add_library(varnel_test_http STATIC http_client.cc)
target_include_directories(varnel_test_http PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(varnel_test_http PUBLIC varnel_http varnel_base)

add_executable(varnel_test_server test_server.cc)
target_link_libraries(varnel_test_server PRIVATE varnel_core)
