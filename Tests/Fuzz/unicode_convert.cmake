cvn_fuzzer(unicode_convert SOURCE ${CMAKE_CURRENT_LIST_DIR}/unicode_convert.cpp LIBS CorvenalSystem
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/unicode_convert)
