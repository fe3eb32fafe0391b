# The built-in word list is compiled in, enciphered: the generator runs at
# build time and is not part of the package.
set(_ban_data_src ${CMAKE_CURRENT_BINARY_DIR}/generated/_ban_data.cpp)
add_custom_command(
  OUTPUT ${_ban_data_src}
  COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/gen_ban_data.py
          ${CMAKE_CURRENT_LIST_DIR}/words.txt ${_ban_data_src}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_ban_data.py ${CMAKE_CURRENT_LIST_DIR}/words.txt
  COMMENT "Generating the built-in word list module"
  VERBATIM)
vorpix_maybe(_ban_data vorpix._ban_data ${_ban_data_src})
