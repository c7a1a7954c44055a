cvn_fuzzer(plist_parse SOURCE ${CMAKE_CURRENT_LIST_DIR}/plist_parse.cpp LIBS CorvenalPlatform
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/plist_parse)
