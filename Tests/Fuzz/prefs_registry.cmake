cvn_fuzzer(prefs_registry SOURCE ${CMAKE_CURRENT_LIST_DIR}/prefs_registry.cpp LIBS Version
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/prefs_registry)
