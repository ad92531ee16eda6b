varnel_add_bench(core_bench.cc varnel_core)
