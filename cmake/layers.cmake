# fieldmend_layer(NAME [PUBLIC deps...] [PRIVATE deps...])
#
# A static library fieldmend_NAME from NAME/*.cpp. Its headers are included as
# "NAME/file.h" through an include folder that holds only NAME, so a file sees the
# headers of its own layer and of the layers it links, and an include against the
# direction of the layers fails to compile.
function(fieldmend_layer name)
  cmake_parse_arguments(LAYER "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${name}/*.cpp)
  add_library(fieldmend_${name} STATIC ${sources})
  set(include_root ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${include_root})
  if(NOT EXISTS ${include_root}/${name})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${name} ${include_root}/${name} SYMBOLIC)
  endif()
  target_include_directories(fieldmend_${name} PUBLIC ${include_root})
  target_link_libraries(fieldmend_${name} PUBLIC ${LAYER_PUBLIC} PRIVATE ${LAYER_PRIVATE})
endfunction()
