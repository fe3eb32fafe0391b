vorpix_maybe(wordguard vorpix.wordguard ${CMAKE_CURRENT_LIST_DIR}/wordguard.cpp)
