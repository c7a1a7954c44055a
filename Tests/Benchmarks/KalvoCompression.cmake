find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
cvn_benchmark(KalvoCompression_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KalvoCompressionBench.cpp
  LIBS CorvenalKalvo ZLIB::ZLIB BZip2::BZip2 LzmaSdk)
