cvn_fuzzer(restore_point SOURCE ${CMAKE_CURRENT_LIST_DIR}/restore_point.cpp LIBS CorvenalKalvo
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/restore_point)
