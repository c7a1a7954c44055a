cvn_fuzzer(control_file SOURCE ${CMAKE_CURRENT_LIST_DIR}/control_file.cpp LIBS Bootstrapper
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/control_file)
