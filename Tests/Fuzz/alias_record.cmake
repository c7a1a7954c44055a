cvn_fuzzer(alias_record SOURCE ${CMAKE_CURRENT_LIST_DIR}/alias_record.cpp LIBS CorvenalPlatform
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/alias_record)
