# Wildcard matching with many stars: the time grows with the lengths, not with
# the number of ways the stars could split the text.
cvn_benchmark(glob_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/glob.cpp LIBS CorvenalSystem)
