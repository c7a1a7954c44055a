cvn_fuzzer(agent_discovery SOURCE ${CMAKE_CURRENT_LIST_DIR}/agent_discovery.cpp LIBS BootstrapperAgent
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/agent_discovery)
