cvn_fuzzer(exe_section SOURCE ${CMAKE_CURRENT_LIST_DIR}/exe_section.cpp LIBS Version
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/exe_section)
