cvn_fuzzer(kalvo_read SOURCE ${CMAKE_CURRENT_LIST_DIR}/kalvo_read.cpp LIBS CorvenalKalvo
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/kalvo_read)
