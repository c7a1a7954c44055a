cvn_fuzzer(kalvo_tables SOURCE ${CMAKE_CURRENT_LIST_DIR}/kalvo_tables.cpp LIBS CorvenalKalvo
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/kalvo_tables)
