vorpix_maybe(wordguard vorpix.wordguard ${CMAKE_CURRENT_LIST_DIR}/wordguard.cpp)

# The character tables of ucd.hpp, made from the build interpreter's Unicode
# data and from published data files (build requirements); the generator is
# not part of the package.
if(TARGET vorpix_wordguard)
  set(_ucd_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/wordguard)
  add_custom_command(
    OUTPUT ${_ucd_dir}/ucd_data.hpp
    COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/gen_ucd.py ${_ucd_dir}/ucd_data.hpp
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_ucd.py
    COMMENT "Generating the character tables of wordguard"
    VERBATIM)
  add_custom_target(vorpix_wordguard_ucd DEPENDS ${_ucd_dir}/ucd_data.hpp)
  add_dependencies(vorpix_wordguard vorpix_wordguard_ucd)
  target_include_directories(vorpix_wordguard PRIVATE ${_ucd_dir} ${CMAKE_CURRENT_LIST_DIR})
endif()
