cvn_fuzzer(version_strings SOURCE ${CMAKE_CURRENT_LIST_DIR}/version_strings.cpp LIBS Version
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/version_strings)
