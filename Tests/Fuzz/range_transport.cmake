find_package(OpenSSL REQUIRED)
cvn_fuzzer(range_transport SOURCE ${CMAKE_CURRENT_LIST_DIR}/range_transport.cpp LIBS CorvenalStreaming OpenSSL::Crypto
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/range_transport)
