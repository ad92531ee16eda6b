# The fake HTTPS relay: a loopback server that records requests and answers
# from a script. Linked by the tgsend tests and the integration tests.
find_package(OpenSSL REQUIRED)
add_library(varnel_fake_relay STATIC "${CMAKE_CURRENT_LIST_DIR}/fake_relay.cc")
target_include_directories(varnel_fake_relay PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(varnel_fake_relay PUBLIC varnel_base Boost::headers OpenSSL::SSL OpenSSL::Crypto)
