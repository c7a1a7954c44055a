cvn_fuzzer(kalvo_signature SOURCE ${CMAKE_CURRENT_LIST_DIR}/kalvo_signature.cpp LIBS CorvenalKalvo
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/kalvo_signature)
