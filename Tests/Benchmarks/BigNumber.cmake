find_package(OpenSSL REQUIRED)
cvn_benchmark(BigNumber_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/BigNumberBench.cpp LIBS CorvenalUtil OpenSSL::Crypto)
