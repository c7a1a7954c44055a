cvn_fuzzer(patch_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/patch_reply.cpp LIBS Version
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/patch_reply)
