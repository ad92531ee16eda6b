# Raster pipeline benchmarks on generated receipts.
add_library(varnel_receipt_gen STATIC receipt_gen.cc)
target_link_libraries(varnel_receipt_gen PUBLIC varnel_raster)
target_include_directories(varnel_receipt_gen PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
varnel_add_bench(raster_bench.cc varnel_raster varnel_receipt_gen)
