cvn_fuzzer(zun_config SOURCE ${CMAKE_CURRENT_LIST_DIR}/zun_config.cpp LIBS ZunConfig
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/zun_config)
