cvn_fuzzer(launch_options SOURCE ${CMAKE_CURRENT_LIST_DIR}/launch_options.cpp LIBS Bootstrapper
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/launch_options)
