# The plug-in modules and the module list the framework host reads.
#
# quillon_add_module(<name>
#                    SOURCES <files...>
#                    [RESOURCES <manifest>]        dialogs, scripts, layouts, images (TavResources)
#                    [ASSETS <files...>]           copied into <output>/Asset/
#                    [TESTS <dir>]                 every *Test.cpp of <dir>: the program <name>Tests
#                    [LIBS <libs...>]              further libraries of the module
#                    [OUTPUT_DIRECTORY <dir>]      default: the programs' folder (build/bin)
#                    [UNLISTED])                   kept out of "FrameworkV3.xml" and the installation
#
# builds lib<name>.so, which exports KesEntry (KesComponentEntry.h), carries the project's
# version stamp and, with RESOURCES, exports its resource table as "KesModuleResources" so
# that the host can register it with the toolkit under the module's name. The sources are
# compiled once into the object library <name>Objects, which both the module and its tests
# link (add compile definitions there). Listed modules are written into
# <programs' folder>/FrameworkV3.xml with their paths relative to it, so the build tree runs
# as installed, and they install with their assets at the same place relative to the
# installed programs (QUILLON_INSTALL_DIR), so the installed list holds there too.
include_guard(GLOBAL)
include(TavResources)

set_property(GLOBAL PROPERTY QUILLON_LISTED_MODULES "")

function(quillon_add_module name)
  cmake_parse_arguments(arg "UNLISTED" "RESOURCES;TESTS;OUTPUT_DIRECTORY" "SOURCES;ASSETS;LIBS"
                        ${ARGN})
  set(output ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  if(arg_OUTPUT_DIRECTORY)
    set(output ${arg_OUTPUT_DIRECTORY})
  endif()

  set(objects ${name}Objects)
  add_library(${objects} OBJECT ${arg_SOURCES})
  target_link_libraries(${objects} PUBLIC KesFrameworkV3 ${arg_LIBS})
  if(arg_RESOURCES)
    target_link_libraries(${objects} PUBLIC TavFoundation)
    tav_add_resources(${objects} MANIFEST ${arg_RESOURCES})
    set(export ${CMAKE_CURRENT_BINARY_DIR}/${name}_module_resources.cpp)
    file(CONFIGURE OUTPUT ${export} CONTENT
"// Generated for module ${name}; do not edit.
#include \"TavResources.h\"

// The module's resource table, which the framework host registers under the module's name.
extern \"C\" __attribute__((visibility(\"default\"))) const void* KesModuleResources() {
  return tavCurrentModule();
}
" @ONLY)
    target_sources(${objects} PRIVATE ${export})
  endif()

  add_library(${name} MODULE)
  target_link_libraries(${name} PRIVATE ${objects})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${output})
  quillon_stamp_version(${name})

  if(arg_ASSETS)
    add_custom_command(TARGET ${name} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${output}/Asset
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${arg_ASSETS} ${output}/Asset/
                       VERBATIM)
  endif()

  if(arg_TESTS)
    quillon_add_tests(${name}Tests DIR ${arg_TESTS} LIBS ${objects})
  endif()

  if(NOT arg_UNLISTED)
    set(file "${CMAKE_SHARED_MODULE_PREFIX}${name}${CMAKE_SHARED_MODULE_SUFFIX}")
    file(RELATIVE_PATH path ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${output}/${file})
    set_property(GLOBAL APPEND PROPERTY QUILLON_LISTED_MODULES "${name}|${path}")
    file(RELATIVE_PATH folder ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${output})
    install(TARGETS ${name} LIBRARY DESTINATION ${QUILLON_INSTALL_DIR}/${folder})
    if(arg_ASSETS)
      install(FILES ${arg_ASSETS} DESTINATION ${QUILLON_INSTALL_DIR}/${folder}/Asset)
    endif()
  endif()
endfunction()

# Writes the programs' "FrameworkV3.xml" once every module is declared.
function(quillon_write_module_list)
  get_property(modules GLOBAL PROPERTY QUILLON_LISTED_MODULES)
  set(lines "")
  foreach(module IN LISTS modules)
    string(REPLACE "|" ";" parts "${module}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    string(APPEND lines "  <module name=\"${name}\" path=\"${path}\"/>\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/FrameworkV3.xml
       CONTENT "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<framework>\n${lines}</framework>\n" @ONLY)
  file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/Asset)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quillon_write_module_list)
