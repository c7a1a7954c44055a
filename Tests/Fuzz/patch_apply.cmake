cvn_fuzzer(patch_apply SOURCE ${CMAKE_CURRENT_LIST_DIR}/patch_apply.cpp LIBS CorvenalUtil
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/patch_apply)
