cvn_fuzzer(bignum_forms SOURCE ${CMAKE_CURRENT_LIST_DIR}/bignum_forms.cpp LIBS CorvenalUtil
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/bignum_forms)
