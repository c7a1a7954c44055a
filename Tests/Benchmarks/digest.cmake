# MD5 and SHA-1 throughput beside OpenSSL's EVP digests in the same run.
find_package(OpenSSL REQUIRED)
cvn_benchmark(digest_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/digest.cpp LIBS CorvenalUtil OpenSSL::Crypto)
