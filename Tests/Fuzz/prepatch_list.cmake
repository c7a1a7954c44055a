cvn_fuzzer(prepatch_list SOURCE ${CMAKE_CURRENT_LIST_DIR}/prepatch_list.cpp LIBS Glint
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/prepatch_list)
