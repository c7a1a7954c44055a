cvn_fuzzer(partial_file SOURCE ${CMAKE_CURRENT_LIST_DIR}/partial_file.cpp LIBS CorvenalStreaming
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/partial_file)
