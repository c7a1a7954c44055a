cvn_benchmark(kalvo_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kalvo.cpp LIBS CorvenalKalvo)
