cvn_fuzzer(elf_symbols SOURCE ${CMAKE_CURRENT_LIST_DIR}/elf_symbols.cpp LIBS CorvenalSystem
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/elf_symbols)
