# Fake network printers (loopback TCP listeners recording what they get),
# shared by the printer tests and the integration tests.
add_library(varnel_fake_printer STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_printer.cc)
target_include_directories(varnel_fake_printer PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(varnel_fake_printer PUBLIC varnel_base)
