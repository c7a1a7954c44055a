cvn_fuzzer(kalvo_open SOURCE ${CMAKE_CURRENT_LIST_DIR}/kalvo_open.cpp LIBS CorvenalKalvo
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/kalvo_open)
