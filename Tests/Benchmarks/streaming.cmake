cvn_benchmark(streaming_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamingBench.cpp LIBS CorvenalStreaming)
target_include_directories(streaming_bench PRIVATE ${CMAKE_SOURCE_DIR}/Tests)
target_compile_definitions(streaming_bench PRIVATE
  CVN_BLOCK_SCRIPT="${CMAKE_SOURCE_DIR}/Tests/Source/Packages/Streaming/make_blocks.py")
