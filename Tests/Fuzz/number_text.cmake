cvn_fuzzer(number_text SOURCE ${CMAKE_CURRENT_LIST_DIR}/number_text.cpp LIBS Numeric CorvenalStreaming
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/number_text)
