cvn_fuzzer(kalvo_delta SOURCE ${CMAKE_CURRENT_LIST_DIR}/kalvo_delta.cpp LIBS CorvenalKalvo
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/kalvo_delta)
