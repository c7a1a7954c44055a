cvn_fuzzer(signature_key SOURCE ${CMAKE_CURRENT_LIST_DIR}/signature_key.cpp LIBS CorvenalKalvo
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/signature_key)
