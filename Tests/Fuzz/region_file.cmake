cvn_fuzzer(region_file SOURCE ${CMAKE_CURRENT_LIST_DIR}/region_file.cpp LIBS Bootstrapper
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/region_file)
