cvn_fuzzer(agent_answers SOURCE ${CMAKE_CURRENT_LIST_DIR}/agent_answers.cpp LIBS Engine
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/agent_answers)
