# The per-thread fast paths (every file operation takes them) beside C++ thread_local,
# and an uncontended recursive mutex beside std::recursive_mutex.
cvn_benchmark(thread_local_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_local.cpp LIBS CorvenalSystem)
