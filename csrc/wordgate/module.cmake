vorpix_maybe(wordgate vorpix.wordgate ${CMAKE_CURRENT_LIST_DIR}/wordgate.cpp)
