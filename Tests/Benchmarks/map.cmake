# Insert and look up text keys in the digest map, beside std::unordered_map.
cvn_benchmark(map_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/map.cpp LIBS CorvenalUtil)
