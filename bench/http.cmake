# End-to-end load run of the receipt route (bench/receipt_load.sh): a
# discarding printer and the generator of the posted receipt.
add_executable(receipt_sink receipt_sink.cc)
target_link_libraries(receipt_sink PRIVATE Boost::headers Threads::Threads)
add_executable(receipt_doc receipt_doc.cc)
target_link_libraries(receipt_doc PRIVATE varnel_receipt_gen)
